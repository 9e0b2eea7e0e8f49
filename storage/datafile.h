// The data file of a table: its 512-byte header, the stored field
// definitions after it and the records after those, with the free-record
// chain, record IDs, the two pseudo fields and the record, table and
// semaphore lock bytes.
//
// Layout: header at 0 (never enciphered); FieldCount x 768 bytes of field
// definitions at 512 (one cipher unit); record n at
// 512 + 768 x FieldCount + (n - 1) x RecordLength (one cipher unit each).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/files/bufferedfile.h"
#include "engine/wire/wiremessage.h"
#include "foundation/records.h"
#include "host/datetime.h"

namespace qorvel {

class TTableFileOwner;
class TRecord;

inline constexpr uint8_t TableVersionNum = 6;
inline constexpr int MaxFieldCount = 1024;
inline constexpr int MaxBlobFieldCount = 256;
inline constexpr int32_t MaxRecordLength = 65534;
inline constexpr int32_t DataHeaderSize = 512;
inline constexpr int32_t FieldDefinitionSize = 768;
// LastUpdated holds the local date-time minus this many days.
inline constexpr double LastUpdatedOffset = 693594.0;
// Servers from this version on send a remote table's password text.
inline constexpr int64_t RemoteTablePasswordVersion = 41600;

// Record status flags.
inline constexpr uint8_t RecordLive = 0;
inline constexpr uint8_t RecordFree = 1;
inline constexpr uint8_t RecordCached = 3;

// The error code for a header's format number and signature: 0 when the
// file is of this engine's format and was stamped by this engine or one
// using the default signature; 12035 for an older known format; 12036 for
// anything else.
uint16_t CheckTableFileStamp(uint8_t VersionNum, const TMD5Digest& FileSignature);

class TDataFile final : public TBufferedFile {
public:
  explicit TDataFile(TTableFileOwner& Owner);
  ~TDataFile() override;

  // -- Life of the file -------------------------------------------------------------

  std::string GetProperFileName() override;
  // Creates the file and a fresh header: format 6, this engine's signature,
  // NextEndingRecord 1, dirty.
  void CreateFile() override;
  // Opens the file and reads the header and the field definitions; raises
  // 12035 or 12036 for a foreign file, 8961 for a header whose counts do not
  // fit, and the password error for an encrypted table without a match.
  void OpenFile() override;
  void CloseFile() override;
  // Cuts the file after the field definitions and resets the counters.
  void ClearHeader() override;

  // -- Header ---------------------------------------------------------------------------

  void ReadHeader() override;
  bool WriteHeader(bool ForceHeader) override;
  void UpdateHeaderStamp() override;
  bool CheckForChanges() override;
  // The consistency check of the header and the field definitions at open
  // (raises 8961, or 15878 for a locale that is not installed), and their
  // repair: one log line per finding through DataCursor, fixes only when
  // VerifyOnly is false, true when nothing was found (headercheck.cpp).
  void CheckHeader() override;
  bool RepairHeader(TCacheClient* DataCursor, bool VerifyOnly) override;
  void GetHeader(TDataHeader& Header) const { Header = FHeader; }
  int32_t GetLastUpdateStamp() override { return static_cast<int32_t>(FHeader.UpdateStamp.Get()); }
  void UpdateHeader(int32_t NewLocaleID, uint16_t NewUserMajorVersion, uint16_t NewUserMinorVersion,
                    bool NewEncrypted, const TMD5Digest& NewDigest, const std::string& NewDescription,
                    int32_t NewIndexPageSize, int32_t NewBlobBlockSize, int32_t NewLastAutoIncID);

  int32_t GetRecordCount() const { return FHeader.RecordCount; }
  void SetRecordCount(int32_t Value);
  void IncRecordCount();
  void DecRecordCount();
  int32_t GetLastRecordID() const { return FHeader.LastRecordID; }
  // Inline: every append moves it on.
  void SetLastRecordID(int32_t Value) {
    if (FHeader.LastRecordID != Value) {
      FHeader.LastRecordID = Value;
      SetDirty();
    }
  }
  int32_t GetNextRecordID();
  int32_t GetLastAutoIncID() const { return FHeader.LastAutoIncID; }
  void SetLastAutoIncID(int32_t Value);
  int32_t GetLastBlobSignature() const { return FHeader.LastBlobSignature; }
  void SetLastBlobSignature(int32_t Value);
  int32_t GetNextBlobSignature();
  // Inline: every append reads the head and moves it on.
  int32_t GetNextFreeRecordNumber() const {
    return FHeader.NextFreeRecord != 0 ? FHeader.NextFreeRecord : FHeader.NextEndingRecord;
  }
  void SetNextFreeRecordNumber(int32_t Value) {
    if (FHeader.NextFreeRecord != Value) {
      FHeader.NextFreeRecord = Value;
      SetDirty();
    }
  }
  uint16_t GetFieldCount() const { return FHeader.FieldCount; }
  uint16_t GetBlobFieldCount() const { return FHeader.BlobFieldCount; }
  int32_t GetBlobBlockSize() const { return FHeader.BlobBlockSize; }
  int32_t GetIndexPageSize() const { return FHeader.IndexPageSize; }
  int32_t GetLocaleID() const { return FHeader.LocaleID; }
  uint16_t GetUserMajorVersion() const { return FHeader.UserMajorVersion; }
  uint16_t GetUserMinorVersion() const { return FHeader.UserMinorVersion; }
  uint8_t GetVersionNum() const { return FHeader.VersionNum; }
  bool GetEncrypted() const { return FHeader.Encrypted != 0; }
  std::string GetDescription() const { return FHeader.Description.Str(); }
  TDateTime GetLastUpdated() const { return FHeader.LastUpdated + LastUpdatedOffset; }
  uint16_t GetRecordLength() const { return FHeader.RecordLength; }
  int32_t GetNextEndingRecord() const { return FHeader.NextEndingRecord; }

  // -- Free-record chain ---------------------------------------------------------------

  // A deleted record joins the head of the chain: status free, linked to
  // the old head; the caller counts the record out and writes it.
  void FreeRecord(TRecord& Record);
  // Unlinks the head of the chain for reuse and answers its number. Record
  // must hold record NextFreeRecord as read from the file: a head that is
  // not marked free, or whose link leaves the file or points at itself, is a
  // broken chain and raises 8962 before anything changes.
  int32_t ReuseFreeRecord(const TRecord& Record);

  // -- Field definitions ---------------------------------------------------------------

  void AddFields(uint16_t FieldCount, const TFieldDefinition* Definitions);
  void ReadFields();
  bool WriteFields();
  void FreeFieldDefinitions();
  // A stored definition at position Pos (0-based), checked against the record.
  void LoadStoredField(int32_t Pos, const uint8_t* Bytes);
  // Inline: a filter scan looks a field up by position per record.
  TFieldDefinition* GetFieldDefinitionByPos(uint16_t Pos) {
    if (Pos == RecordIDFieldNum) return &FRecordIDField;
    if (Pos == RecordHashFieldNum) return &FRecordHashField;
    if (Pos < 1 || Pos > std::min<int>(FHeader.FieldCount, MaxFieldCount)) return nullptr;
    return FFieldDefinitions[Pos - 1].get();
  }
  TFieldDefinition* GetFieldDefinitionByNumber(uint16_t Number);
  TFieldDefinition* GetFieldDefinitionByName(const std::string& Name);
  uint16_t GetFieldNumber(const std::string& Name);
  void UpdateFieldDefinitionByPos(uint16_t Pos, const TFieldDefinition& Definition);
  bool FieldsAreDirty() const { return FFieldsAreDirty; }
  // Changes whenever a field definition object is made, freed or changed
  // here; never the same for two sets of definitions in the process, so a
  // copy of anything taken from them holds while it stands.
  uint64_t GetFieldDefinitionStamp() const { return FFieldDefinitionStamp; }

  // -- Remote tables: filled from a reply, never from a file --------------------------------

  // The data header, from 4.16 on the text that initialises the table's
  // password (handed back), then the stored field definitions.
  void UnpackStaticTableInfo(TWireMessage& Reply, std::string& PasswordText);
  // The number of records in the file, LastAutoIncID, the last-updated
  // date-time and RecordCount.
  void UnpackVariableTableInfo(TWireMessage& Reply);
  // The same four values from a cursor's local copy of a reply.
  void SetVariableTableInfo(int32_t NumRecords, int32_t LastAutoIncID, TDateTime LastUpdated, int32_t RecordCount);

  // -- Records and locks ------------------------------------------------------------------

  // The file position of record n (1-based).
  int64_t GetRecordPosition(int32_t RecordNumber) const;
  bool LockRecord(int32_t RecordNumber);
  bool UnlockRecord(int32_t RecordNumber);
  // Records First .. First + Count - 1, each locked on its own, released
  // with one call; false, none released, when the file cannot.
  bool UnlockRecordRun(int32_t First, int32_t Count);
  // Records First .. First + Count - 1 locked with one call, each on its own
  // as by LockRecord; false, none locked, when a byte is held or the file
  // cannot.
  bool LockRecordRun(int32_t First, int32_t Count);
  bool LockTable();
  bool UnlockTable();
  bool LockSemaphore(int32_t Semaphore);
  bool UnlockSemaphore(int32_t Semaphore);

  // -- Cache geometry -------------------------------------------------------------------------

  std::unique_ptr<TBuffer> CreateBuffer() override;
  // Records live in the cache's slots, each beside its bytes.
  size_t PlacedBufferSize() override;
  TBuffer* CreatePlacedBuffer(void* Place, uint8_t* Memory, int32_t Capacity) override;
  [[noreturn]] void CorruptError() override;
  void CheckMaxBuffers() override;
  void IncNextBuffer() override;
  int32_t CalculateCapacity() override;
  int32_t CalculateReadAhead() override;
  int32_t GetIOBlockSize() override { return FHeader.RecordLength; }
  int32_t GetBufferSize() override { return FHeader.RecordLength; }
  int32_t GetHeaderSize() override { return DataHeaderSize + FieldDefinitionSize * FHeader.FieldCount; }
  int32_t GetIOBlocksUsed() override { return FHeader.NextEndingRecord - 1; }
  int32_t GetMRUBuffers() override { return 4; }
  int32_t GetBufferExpand() override { return 64; }
  // As many records as the cursor wants to read ahead, within the cache's
  // read-ahead limit.
  int32_t GetReadAheadBuffers(TCacheClient* DataCursor, uint8_t Direction) override;

  TTableFileOwner& Owner() { return FOwner; }
  // Raises Code with the database and table names.
  [[noreturn]] void RaiseTableError(uint16_t Code) { TBufferedFile::RaiseTableError(Code); }

  TDataHeader FHeader;
  bool FFieldsAreDirty = false;
  uint64_t FFieldDefinitionStamp = 0;
  void NoteFieldDefinitionChange();
  std::array<std::unique_ptr<TFieldDefinition>, MaxFieldCount> FFieldDefinitions;
  TFieldDefinition FRecordIDField;
  TFieldDefinition FRecordHashField;

private:
  void SetDirty() { FHeader.IsDirty = 1; }
  // A positioned transfer under the file's section.

  TTableFileOwner& FOwner;
};

}  // namespace qorvel
