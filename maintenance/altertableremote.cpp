// The remote form of alter table: one request with every argument; the
// server runs the local form on its cursor, and its progress and data-lost
// questions reach the client as callbacks of the same request.
#include "cursor/datacursor.h"
#include "engine/wire/requestnames.h"

namespace qorvel {

void TDataCursor::RemoteAlterTable(int32_t LocaleID, uint16_t UserMajorVersion, uint16_t UserMinorVersion,
                                   bool Encrypted, const std::string& Password, const std::string& Description,
                                   int32_t IndexPageSize, int32_t BlobBlockSize, int32_t LastAutoIncID,
                                   const TLocaleStringList* TextStopWords, const TByteSet& TextSpaceChars,
                                   const TByteSet& TextIncludeChars, bool SuppressBackups, bool SendProgress,
                                   bool SendDataLost, int32_t NumberOfFields, const TFieldDefinition* FieldDefinitions,
                                   int32_t NumberOfIndexes, std::span<const TIndexDefinition> IndexDefinitions) {
  RemoteRequest(
      REQUEST_ALTERTABLE, false,
      [&] {
        PackString(FTableName);
        PackValue<int32_t>(LocaleID);
        PackValue<uint16_t>(UserMajorVersion);
        PackValue<uint16_t>(UserMinorVersion);
        PackBoolean(Encrypted);
        PackString(Password);
        PackString(Description);
        PackValue<int32_t>(IndexPageSize);
        PackValue<int32_t>(BlobBlockSize);
        PackValue<int32_t>(LastAutoIncID);
        PackTextIndexParams(RemoteWire(), TextStopWords, TextSpaceChars, TextIncludeChars);
        PackBoolean(SuppressBackups);
        PackBoolean(SendProgress);
        PackBoolean(SendDataLost);
        PackValue<uint16_t>(uint16_t(NumberOfFields));
        uint8_t Bytes[768];
        for (int32_t F = 0; F < NumberOfFields; ++F) {
          StoreFieldDefinition(FieldDefinitions[F], Bytes);
          Pack(Bytes, 768);
        }
        PackValue<uint8_t>(uint8_t(NumberOfIndexes));
        for (int32_t I = 0; I <= NumberOfIndexes; ++I) {
          StoreRecord(IndexDefinitions[size_t(I)], Bytes);
          Pack(Bytes, 768);
        }
        // Without a text slot the table gets none.
        StoreRecord(IndexDefinitions.size() > size_t{TextIndexSlot} ? IndexDefinitions[TextIndexSlot]
                                                                    : TDataTable::DefaultTextIndexDefinition(),
                    Bytes);
        Pack(Bytes, 768);
      },
      {});
}

}  // namespace qorvel
