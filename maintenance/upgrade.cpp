// The upgrade of a closed table written in an older format (format bytes 0
// to 5) to the current one. Each of the table's files is converted into a
// new file beside it; only when all of them are complete do they take the
// table's names, the old files staying under the upgrade extensions. A
// repair then builds the indexes, which the upgrade leaves empty.
//
// The old files may be damaged: every count, length, offset and reference
// read from them is bounded by what the file holds before it is used, and
// a file that does not hold together raises the engine's corruption error
// for it before anything of the table changed.
#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/errors.h"
#include "engine/files/enginefile.h"
#include "engine/locales.h"
#include "engine/passwords.h"
#include "engine/wire/requestnames.h"
#include "foundation/datatypes.h"
#include "foundation/md5.h"
#include "foundation/numbers.h"
#include "foundation/platform.h"
#include "foundation/records.h"
#include "foundation/textformats.h"
#include "host/datetime.h"
#include "host/dtformat.h"
#include "host/numconv.h"
#include "host/sysutils.h"
#include "maintenance/oldformats.h"
#include "maintenance/tablefiles.h"
#include "storage/blobfile.h"
#include "storage/indexfile.h"
#include "storage/tablefileowner.h"

namespace qorvel {

namespace {

// Rewrites a table's data, index and BLOB files from formats 0 to 5 into format 6. UpgradeTable
// drives the run, and the steps share a TUpgradeRun that holds the open files, the checked header
// values and the move of each field. The order is fixed by what the steps need: the data header
// gives the block size, the definitions give the field moves, and a repacked BLOB file gives the
// block map that the records need. Then the files trade names and a repair runs. An exception
// before that trade destroys the run, and TUpgradeFile then removes the new files.
const std::string LatestVersion = "latest table version ";

std::string LogTime() {
  const TFormatSettings& Settings = FormatSettings();
  return FormatDateTime(Settings.ShortDateFormat + " " + Settings.LongTimeFormat, Now(), Settings);
}

// Copied byte by byte because the values in old records and blocks need not lie on a 4-byte
// boundary.
int32_t Load32(const uint8_t* At) {
  int32_t V;
  std::memcpy(&V, At, 4);
  return V;
}
void Store32(int32_t V, uint8_t* At) { std::memcpy(At, &V, 4); }

// The characters of a short-string field of the old header, unscrambled
// when the table is encrypted (the length byte is stored in the clear).
std::string OldHeaderText(const uint8_t* Field, size_t Capacity, bool Encrypted) {
  // Room for the length byte and the 255 characters it can count at most.
  uint8_t Bytes[256];
  std::memcpy(Bytes, Field, Capacity + 1);
  // The whole field is unscrambled and not just its used part; the length byte in front is left
  // out.
  if (Encrypted) V123DecryptBuffer(Bytes + 1, uint32_t(Capacity), V123HeaderFirstSeed, V123HeaderSecondSeed);
  // A damaged length is cut to the field: a length byte of 200 in a field of 50 gives 50
  // characters.
  const size_t Length = std::min<size_t>(Bytes[0], Capacity);
  return std::string(reinterpret_cast<const char*>(Bytes + 1), Length);
}

bool SameText(const std::string& A, const char* B) { return SameName(A, B); }

// An old file of the table, opened exclusively, or the new file that takes
// its place. A new file is deleted again unless it was kept.
class TUpgradeFile {
public:
  // Names the file without touching it; OpenOld or Create must follow.
  TUpgradeFile(const std::string& Name, bool InMemory) {
    FFile.SetFileName(Name);
    FFile.SetInMemory(InMemory);
  }
  // This is what undoes a failed upgrade: as the run is destroyed, new files not marked by Keep
  // are deleted. Old files have FCreated false and are merely closed.
  ~TUpgradeFile() {
    try {
      Close();
      if (FCreated && !FKept) FFile.DeleteFile();
    } catch (...) {
      // A file that cannot be cleaned up stays behind under its temporary name.
    }
  }
  TUpgradeFile(const TUpgradeFile&) = delete;
  TUpgradeFile& operator=(const TUpgradeFile&) = delete;

  // The size is taken once. The exclusive open keeps it valid for the later calls of Holds.
  void OpenOld() {
    FFile.SetExclusive(true);
    FFile.OpenFile();
    FSize = FFile.GetSize();
  }
  // FCreated is set after the file exists, so a failed creation does not lead the destructor to
  // delete a file this object did not make.
  void Create() {
    FFile.SetExclusive(true);
    FFile.CreateFile();
    FCreated = true;
  }
  void Close() {
    if (FFile.IsOpen()) FFile.CloseFile();
  }
  // Whether Count bytes at Position lie inside the file.
  bool Holds(int64_t Position, int64_t Count) const { return Position >= 0 && Count >= 0 && Position + Count <= FSize; }
  void Read(int64_t Position, void* Buffer, int32_t Count) { FFile.ReadAt(Position, Buffer, Count); }
  // Writing at a position does not move the end that Append uses.
  void Write(int64_t Position, const void* Buffer, int32_t Count) { FFile.WriteAt(Position, Buffer, Count); }
  // Writes what Pending holds at the file's end, then empties it.
  void Append(std::vector<uint8_t>& Pending) {
    if (!Pending.empty()) FFile.WriteAt(FEnd, Pending.data(), int32_t(Pending.size()));
    FEnd += int64_t(Pending.size());
    Pending.clear();
  }
  // Call this after writing a file's head and before the first Append, which would otherwise write
  // at position 0.
  void SetEnd(int64_t End) { FEnd = End; }
  // The new file is flushed before its close, so its content is handed to the disk before the file
  // takes a table's name.
  void Finish() {
    FFile.Flush();
    FFile.CloseFile();
  }
  void Keep() { FKept = true; }
  int64_t Size() const { return FSize; }
  const std::string& Name() const { return FFile.FileName(); }

private:
  TEngineFile FFile;
  int64_t FSize = 0;
  int64_t FEnd = 0;
  bool FCreated = false;
  bool FKept = false;
};

// The thread's format settings replaced by a locale's defaults while the
// old default and range texts are read, and put back on every path.
class TLocaleSettingsSwap {
public:
  // The lock comes first, so that the settings saved are those in force once no other holder can
  // change them. The destructor goes the opposite way: restore, then unlock.
  TLocaleSettingsSwap(TDataEngine& Engine, int32_t LocaleID) : FEngine(Engine) {
    FEngine.LockLocaleSettings();
    TDataLocaleList::GetLocaleSettings(FSaved);
    TFormatSettings Settings;
    TDataLocaleList::GetDefaultLocaleSettings(LocaleID, Settings);
    TDataLocaleList::SetLocaleSettings(Settings);
  }
  ~TLocaleSettingsSwap() {
    TDataLocaleList::SetLocaleSettings(FSaved);
    FEngine.UnlockLocaleSettings();
  }
  TLocaleSettingsSwap(const TLocaleSettingsSwap&) = delete;
  TLocaleSettingsSwap& operator=(const TLocaleSettingsSwap&) = delete;

private:
  TDataEngine& FEngine;
  TFormatSettings FSaved;
};

// How one field's value lies in the old record and moves to the new one.
enum class TValueMove { Copy, OldBlob, SignedBlob, OldBcd, AutoInc };

// Offsets count from the start of the record. A span includes the flag byte in front of the value,
// except the old span of an AutoInc field, which has no such byte.
struct TFieldMove {
  TValueMove Move = TValueMove::Copy;
  int32_t OldOffset = 0;
  int32_t OldSpan = 0;
  int32_t NewOffset = 0;
  int32_t NewSpan = 0;
  uint8_t Decimals = 0;
};

}  // namespace

// Everything one upgrade run holds: the old files, the new ones and what
// the old data file's header and definitions said.
struct TDataCursor::TUpgradeRun {
  explicit TUpgradeRun(TDataCursor& Cursor) : C(Cursor), E(*DataEngine()) {}

  TDataCursor& C;
  TDataEngine& E;
  std::string Name;
  bool InMemory = false;
  // The format byte of the old file; while the conversion steps run it lies between 0 and 5.
  uint8_t Version = 0;
  bool Encrypted = false;
  TDataPassword* Password = nullptr;
  TV123DataHeader Old;
  TDataHeader Header;
  TBlobHeader BlobHeader;
  // The number of record places in the old file, free ones included. They are numbered from 1.
  int32_t Slots = 0;
  int32_t OldBlockSize = 0;
  int32_t NewBlockSize = 0;
  // The whole blocks that fit into the old file by its size, whatever its header claims. It is the
  // upper bound for block numbers and stays 0 for a table without BLOB fields.
  int32_t OldBlockCount = 0;
  std::vector<TFieldDefinition> Fields;
  // Runs parallel to Fields: the same index means the same field.
  std::vector<TFieldMove> Moves;
  int32_t NewRecordLength = 0;
  std::unique_ptr<TUpgradeFile> OldData, OldIndex, OldBlob;
  std::unique_ptr<TUpgradeFile> NewData, NewIndex, NewBlob;
  // When the block size grows, the chains are packed into the new blocks
  // anew: the new first block of each old first block a record names.
  std::vector<int32_t> BlockMap;

  // Formats up to 4 refer to a BLOB block by its byte position in the file, format 5 by its
  // number.
  bool OldBlobRefs() const { return Version <= 4; }
  // Without BLOB fields OldBlockSize stays 0 and this is true, so callers ask for an old BLOB file
  // as well.
  bool Repack() const { return NewBlockSize != OldBlockSize; }
  // The records start right behind the definitions, whose size depends on the format.
  int64_t RecordsAt() const {
    const int32_t DefinitionSize = Version <= 2 ? V1FieldDefinitionSize : V123FieldDefinitionSize;
    return V123DataHeaderSize + int64_t(Header.FieldCount) * DefinitionSize;
  }
  // The first block of a record's BLOB in the old file (0 for none).
  int32_t OldFirstBlock(int32_t Stored) {
    if (OldBlobRefs()) return BlockOf(Stored, QORVEL_FILECORRUPT);
    // In format 5 a number outside the file's blocks counts as no BLOB, whereas a bad position in
    // an older format raises an error.
    return Stored >= 1 && Stored <= OldBlockCount ? Stored : 0;
  }
  // The first block of a record's BLOB in the new file.
  int32_t NewFirstBlock(int32_t Stored) {
    // When the size stays, blocks keep their numbers and at most a position has to be turned into
    // a number. Otherwise the map from RepackBlobFile decides, so that step must have run before.
    if (!Repack()) return OldBlobRefs() ? BlockOf(Stored, QORVEL_FILECORRUPT) : Stored;
    return BlockMap[size_t(OldFirstBlock(Stored))];
  }
  // A link of an old block header as a block number of the old file.
  int32_t OldLink(int32_t Stored) {
    if (OldBlobRefs()) return BlockOf(Stored, QORVEL_MEMOCORRUPT);
    // Unlike a record's reference, a link out of range inside the BLOB file is an error.
    if (Stored < 0 || Stored > OldBlockCount) C.RaiseCursorError(QORVEL_MEMOCORRUPT);
    return Stored;
  }
  int32_t Step() const { return C.GetProgressPercent(); }
  // Encrypts in place with the password's data, so the buffer must not be read as plain data
  // afterwards. For a table without encryption it does nothing.
  void Encipher(void* Buffer, int32_t Size) {
    if (Encrypted) E.Encrypt(Password->FData, Buffer, Size);
  }
  static void Unscramble(void* Buffer, uint32_t Size, bool Encrypted) {
    if (Encrypted) V123DecryptBuffer(Buffer, Size, V123DefinitionFirstSeed, V123DefinitionSecondSeed);
  }
  // A BLOB block position of the old file as a block number; a position
  // outside the blocks the old file holds is damage.
  int32_t BlockOf(int32_t Position, uint16_t Code) {
    // Zero stands for no block, both as a link and as a record's reference.
    if (Position == 0) return 0;
    if (Position < V123BlobHeaderSize || OldBlockCount == 0) C.RaiseCursorError(Code);
    // Block 1 begins right behind the file's header. The number is checked in 64 bits before it is
    // narrowed.
    const int64_t Block = OldBlobPositionToBlock(Position, OldBlockSize);
    if (Block < 1 || Block > OldBlockCount) C.RaiseCursorError(Code);
    return int32_t(Block);
  }
  std::unique_ptr<TUpgradeFile> NewFile(const std::string& Extension) {
    // The file is made in the database's folder, where it will later take the table's name.
    const std::string Temp = E.GetTempFileName(C.FDataDirectory->GetDirectory(), Extension, InMemory, false);
    if (Temp.empty()) C.RaiseCursorError(QORVEL_OSUNKNOWN);
    auto File = std::make_unique<TUpgradeFile>(Temp, InMemory);
    File->Create();
    return File;
  }
};

// -- Entry -------------------------------------------------------------------------------------------

void TDataCursor::UpgradeTable(bool SendProgress, bool SendLog) {
  // These checks come before the remote branch, so a cursor in the wrong state sends no request.
  CheckTransaction();
  CheckNotOpen();
  CheckExclusive();
  CheckNotReadOnly();
  if (GetIsRemote()) {
    RemoteUpgradeTable(SendProgress, SendLog);
    return;
  }
  TUpgradeRun Run(*this);
  Run.Name = GetProperTableName();
  Run.InMemory = FDataDirectory->GetInMemory();
  const TTableFiles Existing = ExistingTableFiles(*FDataDirectory, FTableName, false);
  // The entries are data, index and BLOB file in this order, empty where the file does not exist.
  // Without a data file the table's regular path is tried.
  const std::string DataName = Existing[0].empty() ? TableFilePaths(*FDataDirectory, FTableName, false)[0]
                                                    : Existing[0];
  Run.OldData = std::make_unique<TUpgradeFile>(DataName, Run.InMemory);
  Run.OldData->OpenOld();
  uint8_t Bytes[V123DataHeaderSize] = {};
  // A file too short for the old header is refused before the read.
  if (!Run.OldData->Holds(0, V123DataHeaderSize)) RaiseCursorError(QORVEL_BADSIGNATURE);
  Run.OldData->Read(0, Bytes, V123DataHeaderSize);
  // The offset comes from the current header's layout and is applied to an old header, so the
  // version byte must keep its place in both.
  Run.Version = Bytes[offsetof(TDataHeader, VersionNum)];
  const std::string Current = VersionToStr(6);
  // A table already at this format, or beyond it below, ends with a log line and no error, before
  // anything is written.
  if (Run.Version == 6) {
    DoLog(Run.Name + " is already at the highest " + "table version of " + Current + ", upgrade aborted");
    return;
  }
  if (Run.Version > 6) {
    DoLog(Run.Name + " is already at a higher " + "table version then the current engine version" +
          ", upgrade aborted");
    return;
  }
  LoadRecord(Run.Old, Bytes);
  DoLog("Upgrade of table " + Run.Name + " to version " + Current + " started at " + LogTime());
  Run.Encrypted = Run.Old.Encrypted != 0;
  if (Run.Encrypted) {
    TDataSession* S = GetDataSession();
    const std::string Candidate = OldHeaderText(Bytes + offsetof(TV123DataHeader, Password), 15, true);
    if (S == nullptr) RaiseCursorError(QORVEL_NOTSUFFTABLERIGHTS);
    // The table's password comes from its own header. The session is asked until it knows that
    // password; a declined question ends the upgrade.
    while (!S->CheckForPassword(Candidate))
      if (!S->AskForPassword()) RaiseCursorError(QORVEL_NOTSUFFTABLERIGHTS);
    Run.Password = S->GetDataPassword(Candidate);
    if (Run.Password == nullptr) RaiseCursorError(QORVEL_NOTSUFFTABLERIGHTS);
  }
  // The password must be known by now, because the new header stores its digest.
  UpgradeDataHeader(Run, Bytes);
  // A missing index file is accepted and simply not converted, whereas a missing BLOB file is an
  // error once the header counts BLOB fields.
  if (!Existing[1].empty()) {
    Run.OldIndex = std::make_unique<TUpgradeFile>(Existing[1], Run.InMemory);
    Run.OldIndex->OpenOld();
  }
  if (Run.Header.BlobFieldCount > 0) {
    if (Existing[2].empty()) RaiseCursorError(QORVEL_MEMOCORRUPT);
    Run.OldBlob = std::make_unique<TUpgradeFile>(Existing[2], Run.InMemory);
    Run.OldBlob->OpenOld();
    // A remainder shorter than a block is not counted, and a file shorter than its header gives 0.
    // UpgradeDataHeader has made sure that the block size is above zero.
    Run.OldBlockCount = int32_t(std::min<int64_t>(
        std::max<int64_t>(Run.OldBlob->Size() - V123BlobHeaderSize, 0) / Run.OldBlockSize, INT32_MAX));
    UpgradeBlobHeader(Run);
  }
  UpgradeFieldDefinitions(Run);
  // Repacking needs the field moves to find the references in the records, and the records need
  // its block map; it therefore stands between the two. Blocks of unchanged size can wait until
  // after the index.
  if (Run.OldBlob && Run.Repack()) RepackBlobFile(Run);
  UpgradeRecords(Run);
  if (Run.OldIndex) UpgradeIndexFile(Run);
  if (Run.OldBlob && !Run.Repack()) UpgradeBlobFile(Run);

  // Every new file is complete: the old ones step aside under the upgrade
  // extensions (older upgrade files of the table replaced) and the new ones
  // take the table's names, all or none.
  Run.OldData->Close();
  // The old files were opened exclusively and must be closed before they are renamed.
  if (Run.OldIndex) Run.OldIndex->Close();
  if (Run.OldBlob) Run.OldBlob->Close();
  TTableFiles New, Old, Upgrade;
  const std::string Base = FDataDirectory->GetDirectory() + FTableName;
  const std::string* Extensions[3] = {&Run.E.FDataUpgradeExtension, &Run.E.FIndexUpgradeExtension,
                                      &Run.E.FBlobUpgradeExtension};
  // Made and Replaced run parallel, and a new file exists where its old one was opened, so a
  // non-null entry in Made has its partner. Places left empty are files the table does not have.
  TUpgradeFile* Made[3] = {Run.NewData.get(), Run.NewIndex.get(), Run.NewBlob.get()};
  TUpgradeFile* Replaced[3] = {Run.OldData.get(), Run.OldIndex.get(), Run.OldBlob.get()};
  for (size_t I = 0; I < 3; ++I) {
    if (Made[I] == nullptr) continue;
    New[I] = Made[I]->Name();
    Old[I] = Replaced[I]->Name();
    Upgrade[I] = Base + *Extensions[I];
  }
  const TTableFileMove Move{&Run.E, Run.InMemory, FDataDirectory->GetDirectory(), GetProperDataDirectoryName(),
                            Run.Name};
  ReplaceTableFiles(Move, New, Old, TableFilePaths(*FDataDirectory, FTableName, false), &Upgrade);
  // Marked after the exchange succeeded: if it raises, the destructors still remove the new files.
  for (TUpgradeFile* F : Made)
    if (F != nullptr) F->Keep();

  // The upgraded files hold empty indexes and BLOB blocks whose signatures
  // the records gave anew: the repair builds the one and mends the other.
  // The repair's close forgets the callbacks; the last line still goes out.
  const auto Logged = std::pair(FLogCallback, FLogClientData);
  RepairTable(false, true, SendProgress, SendLog, false, false, true);
  SetLogCallback(Logged.second, Logged.first);
  DoLog("Upgrade of table " + Run.Name + " to version " + Current + " completed at " + LogTime());
  // The callbacks and their data belong to the caller and are dropped once the last line is out.
  SetSteppedProgressCallback(nullptr, nullptr);
  SetLogCallback(nullptr, nullptr);
}

// -- Data header -------------------------------------------------------------------------------------

void TDataCursor::UpgradeDataHeader(TUpgradeRun& Run, const uint8_t* Bytes) {
  const TV123DataHeader& Old = Run.Old;
  TDataHeader& H = Run.Header;
  // The checks below follow the file from front to back, since the size of the definitions must
  // hold before the place of the records can be computed.
  const int32_t FieldCount = Old.FieldCount;
  const int32_t DefinitionSize = Run.Version <= 2 ? V1FieldDefinitionSize : V123FieldDefinitionSize;
  if (FieldCount < 1 || FieldCount > MaxFieldCount || Old.BlobFieldCount > FieldCount)
    RaiseCursorError(QORVEL_HEADERCORRUPT);
  const int64_t RecordsAt = V123DataHeaderSize + int64_t(FieldCount) * DefinitionSize;
  if (!Run.OldData->Holds(0, RecordsAt)) RaiseCursorError(QORVEL_HEADERCORRUPT);
  const int32_t Ending = Old.NextEndingRecord;
  const int32_t RecordLength = Old.RecordLength;
  // The lower bound on the record length also keeps ForEachOldRecord from dividing by zero.
  if (Ending < 1 || RecordLength < int32_t(sizeof(TV123RecordHeader))) RaiseCursorError(QORVEL_HEADERCORRUPT);
  // The stored number is one past the last record: 11 means 10 record places.
  Run.Slots = Ending - 1;
  if (!Run.OldData->Holds(RecordsAt, int64_t(Run.Slots) * RecordLength)) RaiseCursorError(QORVEL_HEADERCORRUPT);
  // Zero means that no record is free.
  const int32_t NextFree = Old.NextFreeRecord;
  if (NextFree < 0 || NextFree > Run.Slots) RaiseCursorError(QORVEL_HEADERCORRUPT);
  if (Old.BlobFieldCount > 0) {
    Run.OldBlockSize = Old.BlobBlockSize;
    if (Run.OldBlockSize <= V123BlockHeaderSize || Run.OldBlockSize > MaxBlobBlockSize)
      RaiseCursorError(QORVEL_HEADERCORRUPT);
    // Rounded up to a multiple of 8: 511 becomes 512, and 512 stays, before the lower limit
    // applies. A size that changes here makes Repack true.
    Run.NewBlockSize = std::max((Run.OldBlockSize + 7) / 8 * 8, MinBlobBlockSize);
  } else {
    // Without BLOB fields no stored block depends on the size, so an odd value is brought into
    // range and not treated as damage.
    Run.NewBlockSize = std::clamp((int32_t(Old.BlobBlockSize) + 7) / 8 * 8, MinBlobBlockSize, MaxBlobBlockSize);
  }
  H.UpdateStamp = uint32_t(int32_t(Old.UpdateStamp));
  H.VersionNum = 6;
  H.FileSignature = Run.E.FSignatureDigest;
  H.NextFreeRecord = NextFree;
  // Records keep their numbers through the upgrade, so the head of the free list and the end carry
  // over unchanged.
  H.NextEndingRecord = Ending;
  H.LastRecordID = int32_t(Old.LastRecordID);
  // The auto-increment counter starts from the old header's last record ID.
  H.LastAutoIncID = int32_t(Old.LastRecordID);
  // The old count is not carried over.
  H.RecordCount = 0;
  H.FieldCount = uint16_t(FieldCount);
  H.BlobFieldCount = uint16_t(Old.BlobFieldCount);
  H.BlobBlockSize = Run.NewBlockSize;
  H.IndexPageSize = 4096;
  if (Run.Version <= 3) {
    // Formats up to 3 get new signatures in UpgradeRecords, numbered across all record places.
    // With 2 BLOB fields and 10 places the last one is 20, which is the value stored here. The
    // limit check also keeps the signatures computed there within 32 bits.
    const int64_t Signatures = int64_t(Old.BlobFieldCount) * Run.Slots;
    if (Signatures > INT32_MAX) RaiseCursorError(QORVEL_HEADERCORRUPT);
    H.LastBlobSignature = int32_t(Signatures);
  } else {
    H.LastBlobSignature = int32_t(Old.LastBlobSignature);
  }
  H.LastUpdated = double(Old.LastUpdated);
  H.Description = OldHeaderText(Bytes + offsetof(TV123DataHeader, Description), 50, Run.Encrypted);
  H.Encrypted = Run.Encrypted ? 1 : 0;
  if (Run.Encrypted) H.Digest = Run.Password->EncryptedDigest();
  // UpgradeFieldDefinitions reads this locale again to understand the old default and range texts.
  H.LocaleID = int32_t(OSLocaleID(uint16_t(Old.LanguageID), uint16_t(Old.SortID)));
  H.UserMajorVersion = uint16_t(Old.UserMajorVersion);
  H.UserMinorVersion = uint16_t(Old.UserMinorVersion);
}

// -- Field definitions -------------------------------------------------------------------------------

void TDataCursor::UpgradeFieldDefinitions(TUpgradeRun& Run) {
  const int32_t Count = Run.Header.FieldCount;
  const bool V1 = Run.Version <= 2;
  const int32_t Size = V1 ? V1FieldDefinitionSize : V123FieldDefinitionSize;
  std::vector<uint8_t> Bytes(size_t(Count) * size_t(Size));
  Run.OldData->Read(V123DataHeaderSize, Bytes.data(), int32_t(Bytes.size()));
  // Formats up to 3 scrambled the definitions with a 16-bit length.
  const uint32_t Scrambled = Run.Version <= 3 ? uint32_t(Bytes.size()) % 65536u : uint32_t(Bytes.size());
  TUpgradeRun::Unscramble(Bytes.data(), Scrambled, Run.Encrypted);

  struct TOldTexts {
    std::string Minimum, Maximum, Default;
  };
  // The texts wait here because they can be converted after the loop, once under one change of the
  // locale settings.
  std::vector<TOldTexts> Texts(static_cast<size_t>(Count));
  Run.Fields.assign(size_t(Count), TFieldDefinition());
  Run.Moves.assign(size_t(Count), TFieldMove());
  const int32_t OldLength = Run.Old.RecordLength;
  int32_t BlobFields = 0;
  for (int32_t I = 0; I < Count; ++I) {
    const uint8_t* At = Bytes.data() + size_t(I) * size_t(Size);
    TFieldDefinition& D = Run.Fields[size_t(I)];
    TFieldMove& M = Run.Moves[size_t(I)];
    uint8_t OldDecimals = 0, OldDataDecimals = 0;
    // The two layouts differ. The shorter one gives no separate data decimals and no character
    // case, so its single decimals value serves for both purposes.
    if (V1) {
      TV1FieldDefinition O;
      LoadRecord(O, At);
      D.FieldNum = uint16_t(O.FieldNum);
      D.FieldName = O.FieldName.Str();
      D.Description = O.Description.Str();
      D.DataType = O.DataType;
      D.SubType = O.SubType;
      D.Length = O.Length;
      D.Decimals = O.Decimals;
      D.Required = O.Required;
      M.OldOffset = O.Offset;
      OldDecimals = OldDataDecimals = O.Decimals;
      Texts[size_t(I)] = {O.Minimum.Str(), O.Maximum.Str(), O.Default.Str()};
    } else {
      TV123FieldDefinition O;
      LoadRecord(O, At);
      D.FieldNum = uint16_t(O.FieldNum);
      D.FieldName = O.FieldName.Str();
      D.Description = O.Description.Str();
      D.DataType = O.DataType;
      D.SubType = O.SubType;
      D.Length = O.Length;
      D.Decimals = O.Decimals;
      D.Required = O.Required;
      // Format 3 shares this layout, but its value is not used.
      D.CharCase = Run.Version >= 4 ? O.CharCase : 0;
      M.OldOffset = O.Offset;
      OldDecimals = O.Decimals;
      OldDataDecimals = O.DataDecimals;
      Texts[size_t(I)] = {O.Minimum.Str(), O.Maximum.Str(), O.Default.Str()};
    }
    // A type for which no size is known is damage. This comes before the size is computed from
    // that type.
    if (GetDefaultDataSize(D.DataType, D.SubType) == 0) RaiseCursorError(QORVEL_HEADERCORRUPT);
    D.Compression = 0;
    // An unknown BLOB subtype is no damage; the field becomes a plain BLOB.
    if (D.DataType == QORVEL_BLOB && D.SubType != 0 && D.SubType != QORVEL_MEMO && D.SubType != QORVEL_GRAPHIC)
      D.SubType = 0;
    // Size and decimals are worked out from the type and length and not taken from the old file.
    UpdateFieldSize(D);
    UpdateFieldDecimals(D);
    if (D.DataSize == 0) RaiseCursorError(QORVEL_HEADERCORRUPT);
    // Where the value lies in the old record.
    M.NewSpan = int32_t(D.DataSize) + 1;
    // The old span is the flag byte and a 4-byte reference, 5 in all; from format 4 on a 4-byte
    // signature follows, which makes 9.
    if (D.DataType == QORVEL_BLOB) {
      ++BlobFields;
      M.Move = Run.Version <= 3 ? TValueMove::OldBlob : TValueMove::SignedBlob;
      M.OldSpan = Run.Version <= 3 ? 5 : 9;
    } else if (D.DataType == QORVEL_BCD && Run.Version <= 4) {
      // Up to format 4 the value is an 8-byte scaled integer behind its flag byte, 9 bytes in all.
      // UpgradeRecords turns it into a TBcd.
      M.Move = TValueMove::OldBcd;
      M.OldSpan = 9;
      M.Decimals = Run.Version <= 2 ? OldDecimals : OldDataDecimals;
      if (M.Decimals > 32) RaiseCursorError(QORVEL_HEADERCORRUPT);
    } else if (D.DataType == QORVEL_INTEGER && D.SubType == QORVEL_AUTOINC) {
      // The old record stores this value without a flag byte, so the span is the bare data size.
      M.Move = TValueMove::AutoInc;
      M.OldSpan = int32_t(D.DataSize);
    } else {
      M.OldSpan = M.NewSpan;
    }
    // UpgradeRecords and RepackBlobFile read at these offsets without further checks, so a field
    // reaching into the record header or past the record's end must be stopped here.
    if (M.OldOffset < int32_t(sizeof(TV123RecordHeader)) || M.OldOffset + M.OldSpan > OldLength)
      RaiseCursorError(QORVEL_HEADERCORRUPT);
  }
  // The header's count decided whether a BLOB file was opened and enters the signatures, so the
  // definitions have to agree with it.
  if (BlobFields != Run.Header.BlobFieldCount) RaiseCursorError(QORVEL_HEADERCORRUPT);

  // The old range and default texts were written in the table's locale;
  // they are kept in the locale-neutral forms.
  if (Run.Version <= 4) {
    // The block limits how long the settings are replaced and locked. ConvertExpressionToAnsi
    // reads the thread's settings, so it has to run inside. Format 5 texts are used as they are.
    TLocaleSettingsSwap Swap(Run.E, Run.Header.LocaleID);
    for (int32_t I = 0; I < Count; ++I) {
      TOldTexts& T = Texts[size_t(I)];
      const uint8_t Type = Run.Fields[size_t(I)].DataType;
      T.Minimum = ConvertExpressionToAnsi(T.Minimum, Type);
      T.Maximum = ConvertExpressionToAnsi(T.Maximum, Type);
      T.Default = ConvertExpressionToAnsi(T.Default, Type);
    }
  }

  TWalkProgress Progress(Count, Run.Step(), [&](uint16_t Percent) {
    DoSteppedProgress("Upgrading field definitions for " + Run.Name, Percent);
  });
  // The new fields are packed one after the other in definition order, each with its flag byte: a
  // field of 20 data bytes puts the next one 21 bytes further on.
  int32_t Offset = int32_t(sizeof(TRecordHeader));
  for (int32_t I = 0; I < Count; ++I) {
    TFieldDefinition& D = Run.Fields[size_t(I)];
    D.Minimum = Texts[size_t(I)].Minimum;
    D.Maximum = Texts[size_t(I)].Maximum;
    D.Default = Texts[size_t(I)].Default;
    const std::string FieldName = D.FieldName.Str();
    // These two names are reserved, so a field called RecordID becomes _RecordID, cut to 60
    // characters. The log tells the user, whose queries may still use the old name.
    if (SameText(FieldName, "RecordID") || SameText(FieldName, "RecordHash")) {
      const std::string Renamed = ("_" + FieldName).substr(0, 60);
      D.FieldName = Renamed;
      DoLog("Field name '" + FieldName + "'" + " is a reserved field name and has been changed to " + "'" +
            Renamed + "'");
    }
    D.Offset = uint16_t(Offset);
    Run.Moves[size_t(I)].NewOffset = Offset;
    Offset += int32_t(D.DataSize) + 1;
    // Offsets and the record length are stored in 16 bits. A limit of 65528 leaves the length
    // within them even after the rounding below.
    if (Offset > 0xFFF8) RaiseCursorError(QORVEL_HEADERCORRUPT);
    Progress.Passed(I + 1);
  }
  // Rounded up to a multiple of 8: fields ending at 101 give a length of 104.
  Run.NewRecordLength = (Offset + 7) / 8 * 8;
  Run.Header.RecordLength = uint16_t(Run.NewRecordLength);

  // The new data file is not created until the definitions have passed their checks.
  Run.NewData = Run.NewFile(Run.E.FDataTempExtension);
  uint8_t HeaderBytes[sizeof(TDataHeader)];
  StoreRecord(Run.Header, HeaderBytes);
  // This header is written as it is, even for an encrypted table; the definitions and records
  // behind it are encrypted.
  Run.NewData->Write(0, HeaderBytes, int32_t(sizeof(HeaderBytes)));
  std::vector<uint8_t> Stored(size_t(Count) * sizeof(TDiskFieldDefinition));
  for (int32_t I = 0; I < Count; ++I)
    StoreFieldDefinition(Run.Fields[size_t(I)], Stored.data() + size_t(I) * sizeof(TDiskFieldDefinition));
  Run.Encipher(Stored.data(), int32_t(Stored.size()));
  Run.NewData->Write(int64_t(sizeof(TDataHeader)), Stored.data(), int32_t(Stored.size()));
  // The records follow the definitions directly; Append continues from here.
  Run.NewData->SetEnd(int64_t(sizeof(TDataHeader)) + int64_t(Stored.size()));
  Progress.Finish();
  DoLog("Field definitions of " + Run.Name + " upgraded to " + LatestVersion + VersionToStr(6));
}

// -- Records -----------------------------------------------------------------------------------------

void TDataCursor::ForEachOldRecord(TUpgradeRun& Run, const std::function<void(int32_t, uint8_t*)>& Visit) {
  const int32_t OldLength = Run.Old.RecordLength;
  // Old records are read in runs of about this many bytes.
  constexpr int64_t Chunk = 1 << 18;
  // A record longer than the chunk is still read, one at a time.
  const int32_t PerRead = int32_t(std::max<int64_t>(1, Chunk / OldLength));
  std::vector<uint8_t> In;
  // With records of 1000 bytes a read takes 262 of them, so 500 places need one batch of 262 and
  // one of 238.
  for (int32_t First = 1; First <= Run.Slots; First += PerRead) {
    const int32_t Batch = std::min(PerRead, Run.Slots - First + 1);
    In.resize(size_t(Batch) * size_t(OldLength));
    Run.OldData->Read(Run.RecordsAt() + int64_t(First - 1) * OldLength, In.data(), int32_t(In.size()));
    for (int32_t B = 0; B < Batch; ++B) {
      uint8_t* OldRecord = In.data() + size_t(B) * size_t(OldLength);
      // Records are unscrambled one by one, each from its own start. Visit gets the number,
      // counted from 1, and a pointer that holds until it returns.
      TUpgradeRun::Unscramble(OldRecord, uint32_t(OldLength), Run.Encrypted);
      Visit(First + B, OldRecord);
    }
  }
}

void TDataCursor::UpgradeRecords(TUpgradeRun& Run) {
  const int32_t NewLength = Run.NewRecordLength;
  const int32_t Count = Run.Header.FieldCount;
  const int32_t BlobCount = Run.Header.BlobFieldCount;
  // New records are written in runs of about this many bytes.
  constexpr int64_t Chunk = 1 << 18;
  std::vector<uint8_t> Out, Work(static_cast<size_t>(NewLength));
  // Out is written once it reaches the chunk size, so this reserve covers its largest content and
  // the resize below need not move it.
  Out.reserve(size_t(Chunk) + size_t(NewLength));
  TWalkProgress Progress(Run.Slots, Run.Step(), [&](uint16_t Percent) {
    DoSteppedProgress("Upgrading records for " + Run.Name, Percent);
  });
  ForEachOldRecord(Run, [&](int32_t Slot, uint8_t* OldRecord) {
    const size_t At = Out.size();
    // The bytes start as zeros, so the padding at the end of the record has a fixed content.
    Out.resize(At + size_t(NewLength), 0);
    uint8_t* New = Out.data() + At;
    // Free places are converted like used ones, which keeps the record numbers unchanged.
    std::memcpy(New, OldRecord, sizeof(TV123RecordHeader));
    // Counts the record's BLOB fields from 1 in definition order, for the signatures below.
    int32_t BlobK = 0;
    for (int32_t I = 0; I < Count; ++I) {
      const TFieldMove& M = Run.Moves[size_t(I)];
      const uint8_t* From = OldRecord + M.OldOffset;
      uint8_t* To = New + M.NewOffset;
      switch (M.Move) {
        case TValueMove::Copy:
          std::memcpy(To, From, size_t(M.OldSpan));
          break;
        case TValueMove::OldBlob:
        case TValueMove::SignedBlob: {
          ++BlobK;
          To[0] = From[0];
          // The flag byte is kept, the reference becomes a block number of the new file, and the
          // signature follows it in the next 4 bytes.
          Store32(Run.NewFirstBlock(Load32(From + 1)), To + 1);
          // Without a stored signature one is computed: record 3 with 2 BLOB fields gives its
          // second field (3 - 1) * 2 + 2 = 6. No two fields of the table get the same number.
          const int32_t Signature = M.Move == TValueMove::OldBlob
                                        ? int32_t(int64_t(Slot - 1) * BlobCount + BlobK)
                                        : Load32(From + 5);
          Store32(Signature, To + 5);
          break;
        }
        case TValueMove::OldBcd: {
          To[0] = From[0];
          int64_t Raw;
          std::memcpy(&Raw, From + 1, 8);
          TBcd Bcd;
          try {
            // A value that does not fit the field's decimals is taken as damage to the data file.
            Bcd = CurrToTBCD(Currency(Raw), M.Decimals);
          } catch (const EOverflow&) {
            RaiseCursorError(QORVEL_FILECORRUPT);
          }
          std::memcpy(To + 1, &Bcd, sizeof(Bcd));
          break;
        }
        case TValueMove::AutoInc:
          // The new format has a flag byte here that the old record lacks, so the value is marked
          // as present and moved up by one byte.
          To[0] = 1;
          std::memcpy(To + 1, From, size_t(M.OldSpan));
          break;
      }
    }
    // The hash is taken from the plain record and put into it before the encryption, which turns
    // the whole record unreadable in place.
    TMD5Digest Hash;
    CalcUpgradeRecordHash(Hash, New, Work.data(), NewLength, Count, Run.Fields.data());
    PutRecordHash(Hash, New);
    Run.Encipher(New, NewLength);
    Progress.Passed(Slot);
    if (int64_t(Out.size()) >= Chunk) Run.NewData->Append(Out);
  });
  // Writes the records left over from the last chunk; with nothing left it changes nothing.
  Run.NewData->Append(Out);
  Run.NewData->Finish();
  Progress.Finish();
  DoLog(std::to_string(Run.Slots) + " records of " + Run.Name + " upgraded to " + LatestVersion + VersionToStr(6));
}

void TDataCursor::CalcUpgradeRecordHash(TMD5Digest& Digest, const uint8_t* Record, uint8_t* Work,
                                        int32_t RecordLength, int32_t FieldCount, const TFieldDefinition* Fields) {
  constexpr int32_t Header = int32_t(sizeof(TRecordHeader));
  // The digest runs over a copy in which skipped fields stay zero, so they cannot influence it
  // whatever the record holds in their place.
  std::memset(Work, 0, size_t(RecordLength));
  for (int32_t I = 0; I < FieldCount; ++I) {
    const TFieldDefinition& D = Fields[I];
    // BLOB fields hold references and signatures that this upgrade itself may change, so they stay
    // out of the hash, as do hidden fields.
    if (D.DataType == QORVEL_BLOB || D.Hidden != 0) continue;
    const int32_t Offset = D.Offset, Length = int32_t(D.DataSize) + 1;
    if (Offset < Header || Offset + Length > RecordLength) continue;
    std::memcpy(Work + Offset, Record + Offset, size_t(Length));
  }
  // The record header is left out of the digest.
  Digest = MD5Buffer(Work + Header, std::max(RecordLength - Header, 0));
}

// -- Index file --------------------------------------------------------------------------------------

void TDataCursor::UpgradeIndexFile(TUpgradeRun& Run) {
  // The header comes in two layouts. Both are brought into the same new definitions, so the code
  // behind the loop need not tell them apart except where noted.
  const bool V1 = Run.Version <= 2;
  const int32_t OldSize = V1 ? V1IndexHeaderSize : V23IndexHeaderSize;
  TUpgradeFile& OldFile = *Run.OldIndex;
  if (!OldFile.Holds(0, OldSize)) RaiseCursorError(QORVEL_INDEXCORRUPT);
  std::vector<uint8_t> Bytes(static_cast<size_t>(OldSize));
  OldFile.Read(0, Bytes.data(), OldSize);
  TUpgradeRun::Unscramble(Bytes.data(), uint32_t(OldSize), Run.Encrypted);
  auto V1Header = std::make_unique<TV1IndexHeader>();
  auto V23Header = std::make_unique<TV23IndexHeader>();
  if (V1)
    LoadRecord(*V1Header, Bytes.data());
  else
    LoadRecord(*V23Header, Bytes.data());
  const int32_t IndexCount = V1 ? V1Header->IndexCount : V23Header->IndexCount;
  // The count covers the secondary indexes. Entry 0 is the primary one, so the loop below runs to
  // IndexCount inclusive and this check bounds it.
  if (IndexCount > MaxSecondaryIndexes) RaiseCursorError(QORVEL_INDEXCORRUPT);
  const int32_t FieldCount = Run.Header.FieldCount;
  // A key has at most 16 fields. Each must be a field of the table or the special number that
  // stands for the record ID.
  auto CheckKeyFields = [&](int32_t KeyFieldCount, const TOldKeyFields& KeyFields) {
    if (KeyFieldCount > 16) RaiseCursorError(QORVEL_INDEXCORRUPT);
    for (int32_t K = 0; K < KeyFieldCount; ++K) {
      const uint16_t F = KeyFields[K];
      if ((F < 1 || F > FieldCount) && F != RecordIDFieldNum) RaiseCursorError(QORVEL_INDEXCORRUPT);
    }
  };

  TIndexHeader Header;
  Header.UpdateStamp = uint32_t(V1 ? int32_t(V1Header->UpdateStamp) : int32_t(V23Header->UpdateStamp));
  Header.VersionNum = 6;
  Header.FileSignature = Run.E.FSignatureDigest;
  // The file starts without pages; the first one to be used will be number 1.
  Header.NextFreePage = 0;
  Header.NextEndingPage = 1;
  Header.IndexCount = uint8_t(IndexCount);
  // Slots that no old entry fills keep their default definition and are written like the others.
  std::vector<TIndexDefinition> Definitions(IndexSlotCount);
  TWalkProgress Progress(IndexCount, Run.Step(), [&](uint16_t Percent) {
    DoSteppedProgress("Upgrading index definitions for " + Run.Name, Percent);
  });
  for (int32_t Entry = 0; Entry <= IndexCount; ++Entry) {
    TIndexDefinition& D = Definitions[size_t(Entry)];
    if (V1) {
      const TV1IndexDefinition& O = V1Header->IndexesList[Entry];
      CheckKeyFields(O.KeyFieldCount, O.KeyFields);
      D.IndexName = O.IndexName.Str();
      D.KeySize = O.KeySize;
      D.KeyDescending = O.KeyDescending;
      D.KeyCaseInsensitive = O.KeyCaseInsensitive;
      D.KeyUnique = O.KeyUnique;
      D.KeyCompressionType = 0;
      D.KeyFieldCount = O.KeyFieldCount;
      for (int K = 0; K < 16; ++K) D.KeyFields[K] = uint16_t(O.KeyFields[K]);
    } else {
      const TV23IndexDefinition& O = V23Header->IndexesList[Entry];
      CheckKeyFields(O.KeyFieldCount, O.KeyFields);
      D.IndexName = O.IndexName.Str();
      D.KeySize = uint16_t(O.KeySize);
      D.KeyDescending = O.KeyDescending;
      D.KeyCaseInsensitive = O.KeyCaseInsensitive;
      D.KeyUnique = O.KeyUnique;
      D.KeyCompressionType = O.KeyCompressionType;
      D.KeyFieldCount = O.KeyFieldCount;
      for (int K = 0; K < 16; ++K) D.KeyFields[K] = uint16_t(O.KeyFields[K]);
    }
    // The old definition has one direction for the whole key; the new one keeps a direction per
    // field, and all of them take the old value.
    std::memset(D.KeyDescendingFields, D.KeyDescending, sizeof(D.KeyDescendingFields));
    D.NoKeyStatistics = 0;
    D.IndexChanged = 0;
    D.RemoveIndex = 0;
    // Entry 0 does not count, because the total given to the progress is the number of secondary
    // indexes.
    if (Entry > 0) Progress.Passed(Entry);
  }
  if (!V1) {
    // A table without a primary index gets a unique one over the record ID, replacing whatever
    // entry 0 held.
    if (V23Header->NoPrimaryIndex != 0) {
      TIndexDefinition& P = Definitions[0];
      P = TIndexDefinition();
      P.KeyUnique = 1;
      P.KeyFieldCount = 1;
      P.KeyFields[0] = RecordIDFieldNum;
      P.KeySize = 5;
    }
    // The text index has its own slot in the new file. Its fields are taken over from format 5
    // alone; formats 3 and 4 leave it without key fields.
    TIndexDefinition& T = Definitions[TextIndexSlot];
    T = TIndexDefinition();
    T.IndexName = "Sys Text";
    T.KeySize = 68;
    T.KeyCompressionType = 3;
    T.NoKeyStatistics = 1;
    if (Run.Version == 5) {
      const TV23IndexDefinition& O = V23Header->IndexesList[V123TextIndexEntry];
      CheckKeyFields(O.KeyFieldCount, O.KeyFields);
      T.KeyFieldCount = O.KeyFieldCount;
      for (int K = 0; K < 16; ++K) T.KeyFields[K] = uint16_t(O.KeyFields[K]);
    }
  }

  // The text-index parameters of format 5 move to the first pages after
  // the new definitions.
  std::vector<std::vector<uint8_t>> TextPages;
  if (Run.Version == 5 && V23Header->IndexesList[V123TextIndexEntry].DataRootPage != 0) {
    // Page numbers count whole pages from the start of the file, so a page below this limit lies
    // in the file completely.
    const int64_t PageLimit = OldFile.Size() / V123TextPageSize;
    std::unordered_set<int32_t> Seen;
    for (int32_t Page = V23Header->IndexesList[V123TextIndexEntry].DataRootPage; Page != 0;) {
      // The set of visited pages ends a chain that leads back into itself, which would otherwise
      // be read for ever.
      if (Page < 1 || Page >= PageLimit || !Seen.insert(Page).second) RaiseCursorError(QORVEL_INDEXCORRUPT);
      std::vector<uint8_t> P(V123TextPageSize);
      OldFile.Read(int64_t(Page) * V123TextPageSize, P.data(), V123TextPageSize);
      TUpgradeRun::Unscramble(P.data(), uint32_t(V123TextPageSize), Run.Encrypted);
      // The link is readable only after the page was unscrambled, and it must be taken before the
      // page is moved away.
      Page = Load32(P.data() + V123TextPageNextOffset);
      TextPages.push_back(std::move(P));
    }
  }

  Run.NewIndex = Run.NewFile(Run.E.FIndexTempExtension);
  std::vector<uint8_t> Stored(static_cast<size_t>(IndexDefinitionsSize));
  for (int I = 0; I < IndexSlotCount; ++I)
    StoreRecord(Definitions[size_t(I)], Stored.data() + size_t(I) * sizeof(TIndexDefinition));
  Run.Encipher(Stored.data(), IndexDefinitionsSize);
  // The definitions go first and the header last, because the header's page numbers are settled
  // after the text pages.
  Run.NewIndex->Write(IndexHeaderSize, Stored.data(), IndexDefinitionsSize);
  Progress.Finish();
  DoLog("Index definitions of " + Run.Name + " upgraded to " + LatestVersion + VersionToStr(6));
  for (size_t N = 0; N < TextPages.size(); ++N) {
    std::vector<uint8_t>& P = TextPages[N];
    // Pages are numbered anew in chain order. Three pages become 1, 2 and 3 with the links 2, 3
    // and 0; the link must be set before the page is encrypted.
    Store32(N + 1 < TextPages.size() ? int32_t(N + 2) : 0, P.data() + V123TextPageNextOffset);
    Run.Encipher(P.data(), V123TextPageSize);
    Run.NewIndex->Write(IndexFileHeaderSize + int64_t(N) * V123TextPageSize, P.data(), V123TextPageSize);
  }
  if (!TextPages.empty()) {
    // For three text pages the root is page 1 and the next page to be given out is 4.
    Header.DataRootPages[TextIndexSlot] = 1;
    Header.NextEndingPage = int32_t(TextPages.size()) + 1;
  }
  uint8_t HeaderBytes[sizeof(TIndexHeader)];
  StoreRecord(Header, HeaderBytes);
  Run.Encipher(HeaderBytes, int32_t(sizeof(HeaderBytes)));
  Run.NewIndex->Write(0, HeaderBytes, int32_t(sizeof(HeaderBytes)));
  Run.NewIndex->Finish();
}

// -- BLOB file ---------------------------------------------------------------------------------------

void TDataCursor::UpgradeBlobHeader(TUpgradeRun& Run) {
  TUpgradeFile& OldFile = *Run.OldBlob;
  if (!OldFile.Holds(0, V123BlobHeaderSize)) RaiseCursorError(QORVEL_MEMOCORRUPT);
  uint8_t Bytes[V123BlobHeaderSize];
  OldFile.Read(0, Bytes, V123BlobHeaderSize);
  // The fields, positions and limits below can be read once the header is unscrambled.
  TUpgradeRun::Unscramble(Bytes, V123BlobHeaderSize, Run.Encrypted);
  TV123BlobHeader Old;
  LoadRecord(Old, Bytes);
  TBlobHeader& Header = Run.BlobHeader;
  Header.UpdateStamp = uint32_t(int32_t(Old.UpdateStamp));
  Header.VersionNum = 6;
  Header.FileSignature = Run.E.FSignatureDigest;
  int32_t Ending = Old.NextEndingBlock, Free = Old.NextFreeBlock;
  if (Run.OldBlobRefs()) {
    // The ending position is that of the block after the last one.
    if (Ending < V123BlobHeaderSize) RaiseCursorError(QORVEL_MEMOCORRUPT);
    // From here on both values are block numbers whatever the format, so one check serves for all.
    Ending = int32_t(OldBlobPositionToBlock(Ending, Run.OldBlockSize));
    Free = Run.BlockOf(Free, QORVEL_MEMOCORRUPT);
  }
  // The last used block must lie in the file and the first free one below the end. This bounds the
  // loops over the blocks in UpgradeBlobFile.
  if (Ending < 1 || Ending - 1 > Run.OldBlockCount || Free < 0 || Free >= Ending) RaiseCursorError(QORVEL_MEMOCORRUPT);
  // RepackBlobFile replaces these two values with its own in the header it writes.
  Header.NextFreeBlock = Free;
  Header.NextEndingBlock = Ending;
}

// Used when the block size stays the same: blocks are copied in place order and keep their
// numbers, free ones included, so the references in the records need no map.
void TDataCursor::UpgradeBlobFile(TUpgradeRun& Run) {
  TUpgradeFile& OldFile = *Run.OldBlob;
  const TBlobHeader& Header = Run.BlobHeader;
  const int32_t Ending = Header.NextEndingBlock;
  DoLog("BLOB header of " + Run.Name + " upgraded to " + LatestVersion + VersionToStr(6));
  Run.NewBlob = Run.NewFile(Run.E.FBlobTempExtension);
  uint8_t HeaderBytes[sizeof(TBlobHeader)];
  TBlobHeader Stored = Header;
  StoreRecord(Stored, HeaderBytes);
  Run.Encipher(HeaderBytes, int32_t(sizeof(HeaderBytes)));
  Run.NewBlob->Write(0, HeaderBytes, int32_t(sizeof(HeaderBytes)));
  // The blocks are appended right behind the header.
  Run.NewBlob->SetEnd(int64_t(sizeof(HeaderBytes)));

  const int32_t Blocks = Ending - 1;
  const int32_t OldSize = Run.OldBlockSize, NewSize = Run.NewBlockSize;
  constexpr int64_t Chunk = 1 << 18;
  const int32_t PerRead = int32_t(std::max<int64_t>(1, Chunk / OldSize));
  std::vector<uint8_t> In, Out;
  TWalkProgress Progress(Blocks, Run.Step(), [&](uint16_t Percent) {
    DoSteppedProgress("Upgrading BLOB blocks for " + Run.Name, Percent);
  });
  for (int32_t First = 1; First <= Blocks; First += PerRead) {
    const int32_t Batch = std::min(PerRead, Blocks - First + 1);
    In.resize(size_t(Batch) * size_t(OldSize));
    OldFile.Read(V123BlobHeaderSize + int64_t(First - 1) * OldSize, In.data(), int32_t(In.size()));
    for (int32_t B = 0; B < Batch; ++B) {
      uint8_t* Block = In.data() + size_t(B) * size_t(OldSize);
      // A block's header and its content were scrambled separately, so the two calls must not be
      // joined into one.
      TUpgradeRun::Unscramble(Block, V123BlockHeaderSize, Run.Encrypted);
      TUpgradeRun::Unscramble(Block + V123BlockHeaderSize, uint32_t(OldSize - V123BlockHeaderSize), Run.Encrypted);
      const size_t At = Out.size();
      Out.resize(At + size_t(NewSize), 0);
      uint8_t* New = Out.data() + At;
      // Header and content keep their layout; just the links may need another form.
      std::memcpy(New, Block, size_t(OldSize));
      if (Run.OldBlobRefs()) {
        // The first 4 bytes link to the previous block and the next 4 to the following one.
        // Positions become numbers here, before the block is encrypted.
        Store32(Run.BlockOf(Load32(Block), QORVEL_MEMOCORRUPT), New);
        Store32(Run.BlockOf(Load32(Block + 4), QORVEL_MEMOCORRUPT), New + 4);
      }
      Run.Encipher(New, NewSize);
      Progress.Passed(First + B);
    }
    if (int64_t(Out.size()) >= Chunk) Run.NewBlob->Append(Out);
  }
  Run.NewBlob->Append(Out);
  Run.NewBlob->Finish();
  Progress.Finish();
  DoLog(std::to_string(Blocks) + " BLOB blocks of " + Run.Name + " upgraded to " + LatestVersion +
        VersionToStr(6));
}

// A block size that grows (an old size not a multiple of 8) leaves the old
// blocks' contents short of what the new blocks hold: every chain a record
// names is read whole and written again into as many new blocks as it
// needs, one chain after the other. A block is read for one chain only, so
// the work stays linear in the old file however its links run. Free
// blocks are not carried over.
void TDataCursor::RepackBlobFile(TUpgradeRun& Run) {
  const size_t Blocks = size_t(Run.OldBlockCount);
  // Entry 0 collects the empty references of the records and is not visited, as the loop over the
  // heads begins at 1.
  std::vector<bool> Heads(Blocks + 1, false);
  const int32_t Count = Run.Header.FieldCount;
  // This extra pass over the records finds the first blocks. It has to finish before the chains
  // are rewritten, since UpgradeRecords needs the full map.
  ForEachOldRecord(Run, [&](int32_t, uint8_t* OldRecord) {
    for (int32_t I = 0; I < Count; ++I)
      if (Run.Fields[size_t(I)].DataType == QORVEL_BLOB)
        Heads[size_t(Run.OldFirstBlock(Load32(OldRecord + Run.Moves[size_t(I)].OldOffset + 1)))] = true;
  });
  const int32_t OldSize = Run.OldBlockSize, NewSize = Run.NewBlockSize;
  const int32_t OldUsable = OldSize - V123BlockHeaderSize, NewUsable = NewSize - V123BlockHeaderSize;
  Run.BlockMap.assign(Blocks + 1, 0);
  Run.NewBlob = Run.NewFile(Run.E.FBlobTempExtension);
  // Leaves room for the header, which is written last, when the number of blocks is known.
  Run.NewBlob->SetEnd(int64_t(sizeof(TBlobHeader)));
  constexpr int64_t Chunk = 1 << 18;
  std::vector<bool> Read(Blocks + 1, false);
  std::vector<uint8_t> Block(static_cast<size_t>(OldSize)), Value, Out;
  int32_t NextNew = 1;
  TWalkProgress Progress(int32_t(Blocks), Run.Step(), [&](uint16_t Percent) {
    DoSteppedProgress("Upgrading BLOB blocks for " + Run.Name, Percent);
  });
  for (size_t Head = 1; Head <= Blocks; ++Head) {
    // A head that an earlier chain already ran through is not read again and keeps 0 in the map.
    if (!Heads[Head] || Read[Head]) continue;
    Value.clear();
    TBlockHeader First;
    // Follows the links until the chain ends or meets a block that was read before, so a chain
    // that runs in a circle ends too.
    for (int32_t N = int32_t(Head); N != 0 && !Read[size_t(N)];) {
      Read[size_t(N)] = true;
      Run.OldBlob->Read(V123BlobHeaderSize + int64_t(N - 1) * OldSize, Block.data(), OldSize);
      TUpgradeRun::Unscramble(Block.data(), V123BlockHeaderSize, Run.Encrypted);
      TUpgradeRun::Unscramble(Block.data() + V123BlockHeaderSize, uint32_t(OldUsable), Run.Encrypted);
      TBlockHeader H;
      LoadRecord(H, Block.data());
      // The signature and the total length are taken from the chain's first block.
      if (N == int32_t(Head)) First = H;
      // A stored length beyond the block's room is cut, so the copy below stays inside the block.
      const int32_t Length = std::min<int32_t>(H.Length, OldUsable);
      Value.insert(Value.end(), Block.begin() + V123BlockHeaderSize, Block.begin() + V123BlockHeaderSize + Length);
      N = Run.OldLink(H.NextNumber);
    }
    // A total length shorter than the collected bytes cuts them. A negative one is ignored, and a
    // longer one adds nothing.
    if (int64_t(First.TotalLength) >= 0 && size_t(int32_t(First.TotalLength)) < Value.size())
      Value.resize(size_t(int32_t(First.TotalLength)));
    // Rounded up: 1000 bytes at 490 usable bytes per block need 3 blocks. An empty value still
    // gets one, so the reference in the record has a block to name.
    const int32_t Needed = std::max<int32_t>(1, int32_t((Value.size() + size_t(NewUsable) - 1) / size_t(NewUsable)));
    Run.BlockMap[Head] = NextNew;
    for (int32_t K = 0; K < Needed; ++K) {
      const size_t At = Out.size();
      Out.resize(At + size_t(NewSize), 0);
      TBlockHeader H;
      // A chain's new blocks follow each other. Starting at 7 with three blocks, the previous
      // links are 0, 7 and 8 and the next links 8, 9 and 0.
      H.PrevNumber = K == 0 ? 0 : NextNew + K - 1;
      H.NextNumber = K + 1 < Needed ? NextNew + K + 1 : 0;
      const size_t From = size_t(K) * size_t(NewUsable);
      // The inner minimum keeps the unsigned subtraction from wrapping; an empty value gives a
      // length of 0.
      const size_t Length = std::min(Value.size() - std::min(From, Value.size()), size_t(NewUsable));
      H.Length = uint16_t(Length);
      H.Signature = int32_t(First.Signature);
      // The first block alone carries the total length; the others hold 0.
      H.TotalLength = K == 0 ? int32_t(Value.size()) : 0;
      StoreRecord(H, Out.data() + At);
      if (Length > 0) std::memcpy(Out.data() + At + V123BlockHeaderSize, Value.data() + From, Length);
      Run.Encipher(Out.data() + At, NewSize);
    }
    NextNew += Needed;
    Progress.Passed(int32_t(Head));
    if (int64_t(Out.size()) >= Chunk) Run.NewBlob->Append(Out);
  }
  Run.NewBlob->Append(Out);
  TBlobHeader Header = Run.BlobHeader;
  // The chains lie without gaps, so there is no free block and the end is the next unused number.
  Header.NextFreeBlock = 0;
  Header.NextEndingBlock = NextNew;
  uint8_t HeaderBytes[sizeof(TBlobHeader)];
  StoreRecord(Header, HeaderBytes);
  Run.Encipher(HeaderBytes, int32_t(sizeof(HeaderBytes)));
  Run.NewBlob->Write(0, HeaderBytes, int32_t(sizeof(HeaderBytes)));
  Run.NewBlob->Finish();
  Progress.Finish();
  DoLog("BLOB header of " + Run.Name + " upgraded to " + LatestVersion + VersionToStr(6));
  DoLog(std::to_string(Blocks) + " BLOB blocks of " + Run.Name + " upgraded to " + LatestVersion +
        VersionToStr(6));
}

// -- Old range and default texts ---------------------------------------------------------------------

std::string TDataCursor::ConvertExpressionToAnsi(const std::string& Expression, uint8_t DataType) {
  // Must run while the table's locale settings are in force, since it parses with the thread's
  // current ones. A text that cannot be read as the field's type comes back unchanged and is not
  // an error.
  if (Expression.empty()) return Expression;
  const TFormatSettings& Settings = FormatSettings();
  // The locale parsers report a bad text by an exception; this turns it into a false so that the
  // next form can be tried.
  auto Try = [](auto Parse) -> bool {
    try {
      Parse();
      return true;
    } catch (const Exception&) {
      return false;
    }
  };
  TDateTime Value = 0;
  switch (DataType) {
    case QORVEL_DATE:
      // The old word for the current day becomes its standard SQL counterpart. It is compared
      // before parsing, as it is not a date itself.
      if (SameText(Expression, "DATE")) return "CURRENT_DATE";
      if (Try([&] { Value = StrToLocaleDate(Expression); })) return AnsiDateToStr(Value);
      return Expression;
    case QORVEL_FLOAT: {
      double F = 0;
      if (TryStrToFloat(Expression, F, Settings.DecimalSeparator)) return AnsiFloatToStr(F);
      return Expression;
    }
    case QORVEL_BCD: {
      Currency V = 0;
      if (TryStrToCurr(Expression, V, Settings.DecimalSeparator)) return AnsiCurrToStr(V);
      return Expression;
    }
    case QORVEL_TIME:
      if (SameText(Expression, "TIME")) return "CURRENT_TIME";
      if (Try([&] { Value = StrToLocaleTime(Expression); })) return AnsiTimeToStr(Value, true);
      return Expression;
    case QORVEL_TIMESTAMP:
      if (SameText(Expression, "NOW")) return "CURRENT_TIMESTAMP";
      if (SameText(Expression, "DATE")) return "CURRENT_DATE";
      if (SameText(Expression, "TIME")) return "CURRENT_TIME";
      // The full date and time is tried first, then a date alone, then a time alone, and the
      // result keeps the form that matched.
      if (Try([&] { Value = StrToLocaleDateTime(Expression); })) return AnsiDateTimeToStr(Value, true);
      if (Try([&] { Value = StrToLocaleDate(Expression); })) return AnsiDateToStr(Value);
      if (Try([&] { Value = StrToLocaleTime(Expression); })) return AnsiTimeToStr(Value, true);
      return Expression;
    default:
      return Expression;
  }
}

// -- Remote ------------------------------------------------------------------------------------------

void TDataCursor::RemoteUpgradeTable(bool SendProgress, bool SendLog) {
  // The table is closed, so the request carries its name. The server must unpack the three values
  // in this order, and the empty last argument means that the answer brings nothing to unpack.
  RemoteRequest(
      REQUEST_UPGRADETABLE, false,
      [&] {
        PackString(FTableName);
        PackBoolean(SendProgress);
        PackBoolean(SendLog);
      },
      {});
}

}  // namespace qorvel
