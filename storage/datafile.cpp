/*
 * Keeps the data file of a table: a header, the block of field definitions after it, then records
 * of one fixed length, numbered from 1 and cached through TBufferedFile. An open reads the header
 * first, because the number of definitions, the encryption and the record length all come from it.
 * Changes to the header or the definitions are made in memory and marked dirty; WriteHeader and
 * WriteFields bring them to disk. A remote table fills the same header and definitions from a
 * server's reply instead. Deleted records form a chain that starts in the header, and record,
 * table and semaphore locks are byte ranges placed by the lock map.
 */
#include "storage/datafile.h"
#include "storage/headerio.h"
#include "storage/lockfile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "storage/record.h"
#include "storage/tablefileowner.h"

namespace qorvel {

// The version is judged first, so a file of another valid version is reported as old whatever its
// signature. A file of the current version passes with either of two signatures: the one this
// engine is set to, or the digest of the default one.
uint16_t CheckTableFileStamp(uint8_t VersionNum, const TMD5Digest& FileSignature) {
  if (VersionNum != TableVersionNum) return ValidVersion(VersionNum) ? QORVEL_OLDVERSION : QORVEL_BADSIGNATURE;
  if (!MD5DigestCompare(FileSignature, DataEngine()->FSignatureDigest) &&
      !MD5DigestCompare(FileSignature, MD5String(DefaultEngineSignature)))
    return QORVEL_BADSIGNATURE;
  return QORVEL_NONE;
}

namespace {

// The values a field definition keeps on disk; the rest is stored as zero.
template <class TFrom, class TTo>
void CopyStoredFieldValues(const TFrom& From, TTo& To) {
  // Serves both directions, from disk form to memory and back, so a value added here is both read
  // and written. FieldPos is not among them; the lookups fill it in.
  To.FieldNum = From.FieldNum;
  To.FieldName = From.FieldName;
  To.Description = From.Description;
  To.DataType = From.DataType;
  To.SubType = From.SubType;
  To.Length = From.Length;
  To.Decimals = From.Decimals;
  To.DataSize = From.DataSize;
  To.DataDecimals = From.DataDecimals;
  To.Offset = From.Offset;
  To.Required = From.Required;
  To.CharCase = From.CharCase;
  To.Minimum = From.Minimum;
  To.Maximum = From.Maximum;
  To.Default = From.Default;
  To.Compression = From.Compression;
  To.Hidden = From.Hidden;
}

// Counters wrap to 1 and not to 0 or a negative number: 2147483647 is followed by 1. The test
// comes before the addition because signed overflow is undefined.
int32_t NextCounter(int32_t Value) {
  return Value == std::numeric_limits<int32_t>::max() ? 1 : Value + 1;
}

}  // namespace

namespace {

// One counter for all data files of the process, so that two files, or two states of one file, do
// not get the same stamp.
std::atomic<uint64_t> LastFieldDefinitionStamp{0};

}  // namespace

// fetch_add answers the value before the addition, hence the + 1: the first stamp is 1, and 0 is
// not handed out. Relaxed order is enough, since the addition is atomic in any case and the stamp
// publishes no other data.
void TDataFile::NoteFieldDefinitionChange() {
  FFieldDefinitionStamp = LastFieldDefinitionStamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

TDataFile::TDataFile(TTableFileOwner& Owner) : TBufferedFile(&Owner), FOwner(Owner) {
  // A transaction's appended records may be spilled. (Index pages are not:
  // a page read back is set up for the index that asks for it, so a read by
  // page number alone, as a walk over every page makes, is sound only for
  // a page the cache holds.)
  SetSpillable(true);
  NoteFieldDefinitionChange();
  // The two built-in fields are described here and not in FFieldDefinitions: they are not counted
  // in FieldCount, take no slot in the stored block, and each lookup has to test for them
  // separately.
  FRecordIDField.FieldName = "RecordID";
  FRecordIDField.FieldNum = RecordIDFieldNum;
  FRecordIDField.DataType = QORVEL_INTEGER;
  FRecordIDField.DataSize = RecordIDSize;
  FRecordIDField.Offset = RecordIDOffset;
  FRecordHashField.FieldName = "RecordHash";
  FRecordHashField.FieldNum = RecordHashFieldNum;
  FRecordHashField.DataType = QORVEL_BYTES;
  FRecordHashField.SubType = 100;
  FRecordHashField.Length = RecordHashSize;
  FRecordHashField.DataSize = RecordHashSize;
  FRecordHashField.Offset = RecordHashOffset;
}

TDataFile::~TDataFile() {
  if (IsOpen()) {
    try {
      // Named with its class because virtual dispatch no longer reaches a derived class here. An
      // error is swallowed, since an exception leaving a destructor would end the process.
      TDataFile::CloseFile();
    } catch (...) {
    }
  }
  FreeFieldDefinitions();
}

std::string TDataFile::GetProperFileName() { return FOwner.GetTableName(); }

// -- Life of the file ------------------------------------------------------------

void TDataFile::CreateFile() {
  // Only the header in memory is prepared here, without fields; AddFields gives the table its
  // layout. IsDirty makes the next WriteHeader write even if nothing else changes.
  TBufferedFile::CreateFile();
  FreeFieldDefinitions();
  FHeader = TDataHeader{};
  FHeader.VersionNum = TableVersionNum;
  FHeader.FileSignature = DataEngine()->FSignatureDigest;
  // The number after the last record, so 1 stands for a table without records.
  FHeader.NextEndingRecord = 1;
  FHeader.IsDirty = 1;
}

void TDataFile::OpenFile() {
  TBufferedFile::OpenFile();
  try {
    FreeFieldDefinitions();
    FHeader = TDataHeader{};
    ReadHeader();
    // The stamp is checked before anything else in the header is relied on. The field count
    // follows, as it sizes the read of the definitions, and then the password digest, as
    // ReadFields decrypts with the owner's key.
    if (uint16_t Code = CheckTableFileStamp(FHeader.VersionNum, FHeader.FileSignature)) RaiseTableError(Code);
    if (FHeader.FieldCount > MaxFieldCount) RaiseTableError(QORVEL_HEADERCORRUPT);
    if (GetEncrypted()) FOwner.VerifyDigest(FHeader.Digest);
    ReadFields();
    // Comes last: the cache capacity is worked out from the record length, which is known only
    // once the header is read.
    InitializeBuffers();
  } catch (...) {
    // A failed open leaves neither definitions nor an open file behind, and the caller gets the
    // original error.
    FreeFieldDefinitions();
    TBufferedFile::CloseFile();
    throw;
  }
}

void TDataFile::CloseFile() {
  FreeFieldDefinitions();
  TBufferedFile::CloseFile();
}

// Empties the table but keeps its layout: the field and blob counts, record length, encryption and
// page sizes are not touched here. LastBlobSignature is left as well, so blob signatures go on
// from where they were.
void TDataFile::ClearHeader() {
  TBufferedFile::ClearHeader();
  FHeader.UpdateStamp = 0;
  FHeader.NextFreeRecord = 0;
  FHeader.NextEndingRecord = 1;
  FHeader.LastRecordID = 0;
  FHeader.LastAutoIncID = 0;
  FHeader.RecordCount = 0;
  SetDirty();
}

// -- Header ---------------------------------------------------------------------------

void TDataFile::ReadHeader() {
  uint8_t Bytes[sizeof(TDataHeader)];
  ReadAt(0, Bytes, sizeof(Bytes));
  TDataHeader Header;
  LoadRecord(Header, Bytes);
  // Blocks count from 1: a count below that is damage (a foreign or old file
  // is left to the stamp check of the open).
  if (Header.NextEndingRecord < 1 && CheckTableFileStamp(Header.VersionNum, Header.FileSignature) == QORVEL_NONE)
    RaiseTableError(QORVEL_HEADERCORRUPT);
  // Replaced only after the check above, so a damaged header on disk leaves the one in memory as
  // it was.
  FHeader = Header;
  // WriteHeader clears the flag only after storing the bytes, so the stored copy may still carry
  // it. What was just read equals the disk and has nothing to write.
  FHeader.IsDirty = 0;
}

// Answers whether anything was written. ForceHeader writes a header without changes too, and that
// also counts as an update, with a new stamp.
bool TDataFile::WriteHeader(bool ForceHeader) {
  if (FHeader.IsDirty == 0 && !ForceHeader) return false;
  FHeader.UpdateStamp = FHeader.UpdateStamp + 1u;
  FHeader.LastUpdated = Now() - LastUpdatedOffset;
  uint8_t Bytes[sizeof(TDataHeader)];
  StoreRecord(FHeader, Bytes);
  WriteAt(0, Bytes, sizeof(Bytes));
  FOwner.SetWrittenTo();
  // Cleared only after the write: if WriteAt raises, the header stays dirty and a later call tries
  // again.
  FHeader.IsDirty = 0;
  return true;
}

// Marks the table as changed without writing yet. The later WriteHeader raises the stamp once
// more, which does no harm, because CheckForChanges asks only whether it differs.
void TDataFile::UpdateHeaderStamp() {
  FHeader.UpdateStamp = FHeader.UpdateStamp + 1u;
  SetDirty();
  FOwner.SetWrittenTo();
}

// Compares the stamp in memory with the one on disk. The read replaces the whole header, so
// changes not yet written by WriteHeader are lost; call it only when there are none.
bool TDataFile::CheckForChanges() {
  uint32_t Stamp = FHeader.UpdateStamp;
  ReadHeader();
  return FHeader.UpdateStamp != Stamp;
}

// Sets the table's properties in memory. The field counts and the record length are not among
// them; AddFields works those out.
void TDataFile::UpdateHeader(int32_t NewLocaleID, uint16_t NewUserMajorVersion, uint16_t NewUserMinorVersion,
                             bool NewEncrypted, const TMD5Digest& NewDigest, const std::string& NewDescription,
                             int32_t NewIndexPageSize, int32_t NewBlobBlockSize, int32_t NewLastAutoIncID) {
  FHeader.LocaleID = NewLocaleID;
  FHeader.UserMajorVersion = NewUserMajorVersion;
  FHeader.UserMinorVersion = NewUserMinorVersion;
  FHeader.Encrypted = NewEncrypted ? 1 : 0;
  FHeader.Digest = NewDigest;
  FHeader.Description = NewDescription;
  FHeader.IndexPageSize = NewIndexPageSize;
  FHeader.BlobBlockSize = NewBlobBlockSize;
  FHeader.LastAutoIncID = NewLastAutoIncID;
  SetDirty();
}

void TDataFile::SetRecordCount(int32_t Value) {
  // An equal value does not make the header dirty, which spares a write and a new stamp that would
  // look like a change.
  if (FHeader.RecordCount != Value) {
    FHeader.RecordCount = Value;
    SetDirty();
  }
}

void TDataFile::IncRecordCount() {
  // Added as unsigned because signed overflow is undefined; a damaged count wraps instead.
  FHeader.RecordCount = static_cast<int32_t>(static_cast<uint32_t>(FHeader.RecordCount) + 1u);
  SetDirty();
}

void TDataFile::DecRecordCount() {
  FHeader.RecordCount = static_cast<int32_t>(static_cast<uint32_t>(FHeader.RecordCount) - 1u);
  SetDirty();
}

// Takes the next number and keeps it as the last one given: after ClearHeader, with LastRecordID
// 0, the first record gets 1.
int32_t TDataFile::GetNextRecordID() {
  FHeader.LastRecordID = NextCounter(FHeader.LastRecordID);
  SetDirty();
  return FHeader.LastRecordID;
}

void TDataFile::SetLastAutoIncID(int32_t Value) {
  if (FHeader.LastAutoIncID != Value) {
    FHeader.LastAutoIncID = Value;
    SetDirty();
  }
}

void TDataFile::SetLastBlobSignature(int32_t Value) {
  if (FHeader.LastBlobSignature != Value) {
    FHeader.LastBlobSignature = Value;
    SetDirty();
  }
}

int32_t TDataFile::GetNextBlobSignature() {
  FHeader.LastBlobSignature = NextCounter(FHeader.LastBlobSignature);
  SetDirty();
  return FHeader.LastBlobSignature;
}

// -- Free-record chain ---------------------------------------------------------------

void TDataFile::FreeRecord(TRecord& Record) {
  // Puts the record at the head of the free chain. With head 7, freeing record 12 makes 12 point
  // to 7 and the head become 12; a link of 0 ends the chain. The link must be set before the head
  // moves, or the old head would be lost. Record itself is changed only in its buffer here.
  int32_t Number = Record.Number();
  if (Number < 1 || Number >= FHeader.NextEndingRecord) CorruptError();
  Record.SetStatus(RecordFree);
  Record.SetNextFreeNumber(FHeader.NextFreeRecord);
  SetNextFreeRecordNumber(Number);
}

// Takes the head off the free chain and answers its number; Record must be that head, already
// read. With head 12 linking to 7, the answer is 12 and 7 becomes the head. The status of Record
// is left as it is.
int32_t TDataFile::ReuseFreeRecord(const TRecord& Record) {
  int32_t Head = FHeader.NextFreeRecord;
  if (Head < 1 || Head >= FHeader.NextEndingRecord || Record.Number() != Head) CorruptError();
  // A live head would be overwritten by the new record: the chain is broken.
  if (Record.GetStatus() != RecordFree) CorruptError();
  int32_t Next = Record.GetNextFreeNumber();
  // A link of 0 is the regular end of the chain. A link to itself would hand out the same record
  // again and again.
  if (Next < 0 || Next >= FHeader.NextEndingRecord || Next == Head) CorruptError();
  SetNextFreeRecordNumber(Next);
  return Head;
}

// -- Field definitions ---------------------------------------------------------------

void TDataFile::FreeFieldDefinitions() {
  // Frees the definitions that the lookups gave out pointers to. The new stamp lets a holder of
  // such a pointer notice that it is stale.
  for (auto& Definition : FFieldDefinitions) Definition.reset();
  NoteFieldDefinitionChange();
}

void TDataFile::AddFields(uint16_t FieldCount, const TFieldDefinition* Definitions) {
  if (FieldCount < 1 || FieldCount > MaxFieldCount) RaiseTableError(QORVEL_FLDLIMIT);
  // Built aside and moved in only after all limits are checked, so a refused layout leaves the
  // present fields and header untouched.
  std::array<std::unique_ptr<TFieldDefinition>, MaxFieldCount> NewDefinitions;
  int BlobFields = 0;
  int64_t Length = sizeof(TRecordHeader);
  for (int P = 0; P < FieldCount; ++P) {
    NewDefinitions[P] = std::make_unique<TFieldDefinition>(Definitions[P]);
    if (Definitions[P].DataType == QORVEL_BLOB) {
      if (BlobFields == MaxBlobFieldCount) RaiseTableError(QORVEL_BLOBLIMIT);
      ++BlobFields;
    }
    // A stored field takes one byte more than its data, for the null flag. Fields with
    // ExpressionField set take no room in the record.
    if (Definitions[P].ExpressionField == 0) Length += Definitions[P].DataSize + 1;
  }
  // Rounds up to a multiple of 8: 41 becomes 48, while 40 stays 40. The limit below is tested on
  // the rounded length.
  Length = (Length + 7) / 8 * 8;
  if (Length > MaxRecordLength) RaiseTableError(QORVEL_RECTOOBIG);
  FFieldDefinitions = std::move(NewDefinitions);
  NoteFieldDefinitionChange();
  FHeader.FieldCount = FieldCount;
  FHeader.BlobFieldCount = static_cast<uint16_t>(BlobFields);
  FHeader.RecordLength = static_cast<uint16_t>(Length);
  SetDirty();
  FFieldsAreDirty = true;
}

// Needs FHeader.RecordLength to be loaded already, as the field is checked against it.
void TDataFile::LoadStoredField(int32_t Pos, const uint8_t* Bytes) {
  TDiskFieldDefinition Stored;
  LoadRecord(Stored, Bytes);
  // Every stored field lies inside the record: its null-flag byte after the
  // record header, its value before the record's end.
  const int64_t End = int64_t{Stored.Offset} + 1 + Stored.DataSize;
  if (Stored.Offset < sizeof(TRecordHeader) || End > FHeader.RecordLength) {
    // Drops the fields loaded before this one too, so that no partly loaded table remains.
    FreeFieldDefinitions();
    RaiseTableError(QORVEL_HEADERCORRUPT);
  }
  auto Definition = std::make_unique<TFieldDefinition>();
  CopyStoredFieldValues(Stored, *Definition);
  FFieldDefinitions[static_cast<size_t>(Pos)] = std::move(Definition);
  NoteFieldDefinitionChange();
}

// The reply is read strictly in the order it was packed: header, then the password from peers new
// enough to send it, then one definition per field. Skipping or swapping a part would misread
// everything after it.
void TDataFile::UnpackStaticTableInfo(TWireMessage& Reply, std::string& PasswordText) {
  FreeFieldDefinitions();
  uint8_t Bytes[FieldDefinitionSize];
  // The same buffer takes the header first and each definition afterwards, so it must be large
  // enough for both.
  static_assert(sizeof(TDataHeader) <= FieldDefinitionSize);
  UnpackExactly(Reply, Bytes, sizeof(TDataHeader));
  TDataHeader Header;
  LoadRecord(Header, Bytes);
  // Checked before the header is taken over, since the count decides how many slots of the
  // definition array are filled.
  if (Header.FieldCount > MaxFieldCount || Header.NextEndingRecord < 1) RaiseTableError(QORVEL_HEADERCORRUPT);
  FHeader = Header;
  FHeader.IsDirty = 0;
  PasswordText.clear();
  if (Reply.PeerVersion() >= RemoteTablePasswordVersion) Reply.UnpackString(PasswordText);
  try {
    for (int32_t P = 0; P < FHeader.FieldCount; ++P) {
      UnpackExactly(Reply, Bytes, FieldDefinitionSize);
      LoadStoredField(P, Bytes);
    }
  } catch (...) {
    FreeFieldDefinitions();  // no table with part of its fields
    throw;
  }
  FFieldsAreDirty = false;
}

void TDataFile::UnpackVariableTableInfo(TWireMessage& Reply) {
  // Each value is read in a statement of its own: as arguments of one call they could be read in
  // any order.
  const int32_t NumRecords = Reply.UnpackValue<int32_t>();
  const int32_t LastAutoIncID = Reply.UnpackValue<int32_t>();
  const double LastUpdated = Reply.UnpackValue<double>();
  const int32_t RecordCount = Reply.UnpackValue<int32_t>();
  SetVariableTableInfo(NumRecords, LastAutoIncID, LastUpdated, RecordCount);
}

void TDataFile::SetVariableTableInfo(int32_t NumRecords, int32_t LastAutoIncID, TDateTime LastUpdated,
                                     int32_t RecordCount) {
  // The largest number is refused because one is added below, which would overflow.
  if (NumRecords < 0 || NumRecords == std::numeric_limits<int32_t>::max() || RecordCount < 0)
    RaiseTableError(QORVEL_HEADERCORRUPT);
  // The server sends the number of record blocks, the header keeps the number after the last: 500
  // becomes 501.
  FHeader.NextEndingRecord = NumRecords + 1;
  FHeader.LastAutoIncID = LastAutoIncID;
  FHeader.LastUpdated = LastUpdated - LastUpdatedOffset;
  FHeader.RecordCount = RecordCount;
}

void TDataFile::ReadFields() {
  const int32_t Count = std::min<int32_t>(FHeader.FieldCount, MaxFieldCount);
  std::vector<uint8_t> Bytes(static_cast<size_t>(Count) * FieldDefinitionSize);
  if (Count > 0) {
    ReadAt(DataHeaderSize, Bytes.data(), static_cast<int32_t>(Bytes.size()));
    // Decrypted in one piece over all definitions, just as WriteFields encrypts them.
    if (GetEncrypted()) FOwner.Decrypt(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  }
  FreeFieldDefinitions();
  for (int32_t P = 0; P < Count; ++P) {
    LoadStoredField(P, Bytes.data() + static_cast<size_t>(P) * FieldDefinitionSize);
  }
  FFieldsAreDirty = false;
}

// Writes the whole block of definitions if any of them changed, and answers whether it did.
bool TDataFile::WriteFields() {
  if (!FFieldsAreDirty) return false;
  const int32_t Count = std::min<int32_t>(FHeader.FieldCount, MaxFieldCount);
  std::vector<uint8_t> Bytes(static_cast<size_t>(Count) * FieldDefinitionSize, 0);
  for (int32_t P = 0; P < Count; ++P) {
    TDiskFieldDefinition Stored;
    // An empty slot is stored as a blank definition, so the ones after it keep their places.
    if (FFieldDefinitions[P]) CopyStoredFieldValues(*FFieldDefinitions[P], Stored);
    StoreRecord(Stored, Bytes.data() + static_cast<size_t>(P) * FieldDefinitionSize);
  }
  if (Count > 0) {
    if (GetEncrypted()) FOwner.Encrypt(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    WriteAt(DataHeaderSize, Bytes.data(), static_cast<int32_t>(Bytes.size()));
  }
  if (FOwner.GetForceBufferFlush()) Flush();
  // Cleared only after the write and the flush went through; after an error the definitions are
  // still due to be written.
  FFieldsAreDirty = false;
  return true;
}

// Searches by FieldNum, which need not match the position. FieldPos is not stored on disk, so it
// is set here on the way out, counting from 1. The definition stays owned by this file, and the
// pointer ends with the next FreeFieldDefinitions or AddFields.
TFieldDefinition* TDataFile::GetFieldDefinitionByNumber(uint16_t Number) {
  if (Number == RecordIDFieldNum) return &FRecordIDField;
  if (Number == RecordHashFieldNum) return &FRecordHashField;
  const int Count = std::min<int>(FHeader.FieldCount, MaxFieldCount);
  for (int P = 0; P < Count; ++P)
    if (FFieldDefinitions[P] && FFieldDefinitions[P]->FieldNum == Number) {
      FFieldDefinitions[P]->FieldPos = static_cast<uint16_t>(P + 1);
      return FFieldDefinitions[P].get();
    }
  return nullptr;
}

TFieldDefinition* TDataFile::GetFieldDefinitionByName(const std::string& Name) {
  // The built-in names are tested first, so they win over a table field of the same name.
  if (SameName(Name, "RecordID")) return &FRecordIDField;
  if (SameName(Name, "RecordHash")) return &FRecordHashField;
  const int Count = std::min<int>(FHeader.FieldCount, MaxFieldCount);
  for (int P = 0; P < Count; ++P)
    if (FFieldDefinitions[P] && SameName(FFieldDefinitions[P]->FieldName.Str(), Name)) {
      FFieldDefinitions[P]->FieldPos = static_cast<uint16_t>(P + 1);
      return FFieldDefinitions[P].get();
    }
  return nullptr;
}

// Answers the position of the field from 1, not its FieldNum: the third definition gives 3 even if
// its FieldNum is 9. Only the two built-in fields answer their fixed numbers. 0 means no such
// field.
uint16_t TDataFile::GetFieldNumber(const std::string& Name) {
  if (SameName(Name, "RecordID")) return RecordIDFieldNum;
  if (SameName(Name, "RecordHash")) return RecordHashFieldNum;
  const int Count = std::min<int>(FHeader.FieldCount, MaxFieldCount);
  for (int P = 0; P < Count; ++P)
    if (FFieldDefinitions[P] && SameName(FFieldDefinitions[P]->FieldName.Str(), Name))
      return static_cast<uint16_t>(P + 1);
  return 0;
}

// Changes a definition in place, so pointers to it stay valid. Data type, length, data size and
// offset are not taken over, because the records already stored depend on them. A position outside
// the fields is ignored without an error.
void TDataFile::UpdateFieldDefinitionByPos(uint16_t Pos, const TFieldDefinition& Definition) {
  if (Pos < 1 || Pos > std::min<int>(FHeader.FieldCount, MaxFieldCount) || !FFieldDefinitions[Pos - 1]) return;
  TFieldDefinition& Target = *FFieldDefinitions[Pos - 1];
  Target.FieldNum = Definition.FieldNum;
  Target.FieldName = Definition.FieldName;
  Target.SubType = Definition.SubType;
  Target.Description = Definition.Description;
  Target.Required = Definition.Required;
  Target.Minimum = Definition.Minimum;
  Target.Maximum = Definition.Maximum;
  Target.Default = Definition.Default;
  FFieldsAreDirty = true;
  NoteFieldDefinitionChange();
}

// -- Records and locks ------------------------------------------------------------------

int64_t TDataFile::GetRecordPosition(int32_t RecordNumber) const {
  // Records start after the header and all definitions, and count from 1: with a record length of
  // 48, record 3 lies 96 bytes after the first. The products are formed in 64 bits, since a large
  // table passes the 32-bit range.
  return DataHeaderSize + static_cast<int64_t>(FieldDefinitionSize) * FHeader.FieldCount +
         static_cast<int64_t>(RecordNumber - 1) * FHeader.RecordLength;
}

// A record's byte exists for records 1 to the engine's record limit and a
// semaphore's for 1 to its semaphore count; any other number would take a
// byte of another kind of lock and is refused.
// Single attempts; the offsets are those of the lock map, which the retrying
// lock objects of the shared table use too.
namespace {
bool ValidRecordLock(int32_t RecordNumber) {
  return RecordNumber >= 1 && RecordNumber <= DataEngine()->FRecordLockRange;
}
bool ValidSemaphore(int32_t Semaphore) { return Semaphore >= 1 && Semaphore <= DataEngine()->FSemaphoreLockRange; }
}  // namespace

bool TDataFile::LockRecord(int32_t RecordNumber) {
  // A number out of range answers false, the same as a lock that was not obtained; no error is
  // raised.
  if (!ValidRecordLock(RecordNumber)) return false;
  const TLockRange Byte = LockMap::RecordLockByte(*DataEngine(), static_cast<uint32_t>(RecordNumber));
  return LockRegion(Byte.Offset, Byte.Length, true);
}

bool TDataFile::UnlockRecord(int32_t RecordNumber) {
  if (!ValidRecordLock(RecordNumber)) return false;
  const TLockRange Byte = LockMap::RecordLockByte(*DataEngine(), static_cast<uint32_t>(RecordNumber));
  return LockRegion(Byte.Offset, Byte.Length, false);
}

bool TDataFile::UnlockRecordRun(int32_t First, int32_t Count) {
  // The sum is tested in 64 bits first; only then is First + (Count - 1) free of overflow for the
  // last test.
  if (Count <= 0 || int64_t(First) + (Count - 1) > INT32_MAX || !ValidRecordLock(First) ||
      !ValidRecordLock(First + (Count - 1)))
    return false;
  // Record bytes run downwards: the highest record has the lowest byte.
  const TLockRange Low = LockMap::RecordLockByte(*DataEngine(), static_cast<uint32_t>(First + (Count - 1)));
  // One byte per record: for records 10 to 14 the run starts at the byte of record 14 and covers 5
  // bytes up to that of record 10.
  return UnlockRegionRun(Low.Offset, Count);
}

bool TDataFile::LockRecordRun(int32_t First, int32_t Count) {
  if (Count <= 0 || int64_t(First) + (Count - 1) > INT32_MAX || !ValidRecordLock(First) ||
      !ValidRecordLock(First + (Count - 1)))
    return false;
  const TLockRange Low = LockMap::RecordLockByte(*DataEngine(), static_cast<uint32_t>(First + (Count - 1)));
  // Covers the same bytes as UnlockRecordRun for the same First and Count, so a run locked here
  // can be released there.
  return LockRegionBytes(Low.Offset, Count);
}

bool TDataFile::LockTable() {
  const TLockRange Region = LockMap::TableLockRegion(*DataEngine());
  return LockRegion(Region.Offset, Region.Length, true);
}

bool TDataFile::UnlockTable() {
  // The region is taken from the lock map again, so it matches the one LockTable locked.
  const TLockRange Region = LockMap::TableLockRegion(*DataEngine());
  return LockRegion(Region.Offset, Region.Length, false);
}

bool TDataFile::LockSemaphore(int32_t Semaphore) {
  if (!ValidSemaphore(Semaphore)) return false;
  const TLockRange Byte = LockMap::SemaphoreLockByte(*DataEngine(), static_cast<uint32_t>(Semaphore));
  return LockRegion(Byte.Offset, Byte.Length, true);
}

bool TDataFile::UnlockSemaphore(int32_t Semaphore) {
  if (!ValidSemaphore(Semaphore)) return false;
  const TLockRange Byte = LockMap::SemaphoreLockByte(*DataEngine(), static_cast<uint32_t>(Semaphore));
  return LockRegion(Byte.Offset, Byte.Length, false);
}

// -- Cache geometry -------------------------------------------------------------------------

std::unique_ptr<TBuffer> TDataFile::CreateBuffer() { return std::make_unique<TRecord>(*this); }

size_t TDataFile::PlacedBufferSize() { return sizeof(TRecord); }

inline TRecord::TRecord(TDataFile& Owner, uint8_t* Memory, int32_t Capacity)
    : TBuffer(&Owner, Memory, Capacity, Owner.GetBufferSize()) {}

// Builds the record in a slot the caller provides, which must have PlacedBufferSize bytes and the
// slots' alignment. Placement new allocates nothing, so the object must not be deleted, only
// destroyed in place.
TBuffer* TDataFile::CreatePlacedBuffer(void* Place, uint8_t* Memory, int32_t Capacity) {
  static_assert(alignof(TRecord) <= TBufferSlots::Alignment);
  return new (Place) TRecord(*this, Memory, Capacity);
}

int32_t TDataFile::GetReadAheadBuffers(TCacheClient* DataCursor, uint8_t Direction) {
  if (DataCursor == nullptr) return 1;
  // Keeps the cursor's wish between 1 and the cache's own limit: with a limit of 25, a wish of 100
  // gives 25 and a wish of 0 gives 1.
  return std::max(1, std::min(DataCursor->GetNumReadAheadRecords(FReadAheadBuffers, Direction), FReadAheadBuffers));
}

void TDataFile::CorruptError() { RaiseTableError(QORVEL_FILECORRUPT); }

void TDataFile::CheckMaxBuffers() {
  TDataEngine* E = DataEngine();
  int64_t Used = GetIOBlocksUsed();
  int64_t Size = GetHeaderSize() + Used * FHeader.RecordLength;
  // The record limit counts as full once it is reached, the file size only once it is exceeded.
  // Used is 64 bits wide, so the size does not overflow.
  if (Used >= E->FMaximumNumRecords || Size > E->FMaximumFileSize) RaiseTableError(QORVEL_TABLEFULL);
}

void TDataFile::IncNextBuffer() {
  // Takes one more block into the table. FreeRecord and ReuseFreeRecord accept only numbers below
  // this one.
  FHeader.NextEndingRecord = FHeader.NextEndingRecord + 1;
  SetDirty();
}

int32_t TDataFile::CalculateCapacity() {
  TDataEngine* E = DataEngine();
  // No fields are defined yet, so only the count limit can apply.
  if (FHeader.RecordLength == 0) return E->FMaxDataBufferCount;
  // A cached record costs its bytes plus its TRecord object. If both take 200 bytes and 100000 are
  // allowed, 500 fit, and a count limit of 300 would lower that to 300. At least one buffer
  // remains even when a single record exceeds the memory limit.
  int64_t BySize = E->FMaxDataBufferSize / (static_cast<int64_t>(FHeader.RecordLength) + sizeof(TRecord));
  return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(E->FMaxDataBufferCount, BySize)));
}

// A quarter of the cache, so that one read-ahead does not push out everything else: 300 buffers
// give 75, and 3 give 1 instead of 0.
int32_t TDataFile::CalculateReadAhead() { return std::max(CalculateCapacity() / 4, 1); }

}  // namespace qorvel
