// The remote forms of the delimited-text export and import: the server
// reads or writes the file, so the file name names one of the server's
// files. Progress the server reports reaches the client as callbacks of the
// same request.
#include <array>
#include <cstdint>
#include <string>

#include "cursor/datacursor.h"
#include "foundation/records.h"

namespace qorvel {

void TDataCursor::RemoteInterchange(uint16_t Code, const std::string& FileName, char Delimiter, uint16_t FieldCount,
                                    TFieldDefinition* const* FieldDefinitions, const std::string& DateFormat,
                                    const std::string& TimeFormat, char DecimalSeparator, bool HeaderFlag,
                                    bool ProgressFlag) {
  RemoteRequest(
      Code, true,
      [&] {
        PackString(FileName);
        PackValue<char>(Delimiter);
        PackValue<uint16_t>(FieldCount);
        for (uint16_t I = 0; I < FieldCount; ++I) {
          // The stored form of a definition, which carries no address; an
          // empty entry (a column the import skips) goes as zeros.
          std::array<uint8_t, sizeof(TDiskFieldDefinition)> Disk{};
          if (FieldDefinitions != nullptr && FieldDefinitions[I] != nullptr)
            StoreFieldDefinition(*FieldDefinitions[I], Disk.data());
          Pack(Disk.data(), int32_t(Disk.size()));
        }
        PackString(DateFormat);
        PackString(TimeFormat);
        PackValue<char>(DecimalSeparator);
        PackBoolean(HeaderFlag);
        PackBoolean(ProgressFlag);
      },
      [this] { UnpackCursorInfo(); });
}

}  // namespace qorvel
