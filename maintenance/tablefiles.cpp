/*
 * Locates a table's three files, opens the scratch database a rebuild works in, throttles progress
 * reports, swaps finished files into place and reads blocks in runs past the cache. Position 0, 1
 * and 2 mean data, index and BLOB in each file array, so the arrays are walked in step. The file
 * helpers report trouble through the pending system error, which has to survive any cleanup until
 * it is raised. The swap runs in stages whose counters tell its handler how much to undo.
 */
#include "maintenance/tablefiles.h"

#include <algorithm>
#include <vector>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/oserror.h"
#include "foundation/platform.h"
#include "engine/files/bufferedfile.h"
#include "storage/datadirectory.h"
#include "storage/tablefileowner.h"

namespace qorvel {

namespace {

std::array<const std::string*, 3> Extensions(bool Backup) {
  TDataEngine* E = DataEngine();
  if (Backup) return {&E->FDataBackupExtension, &E->FIndexBackupExtension, &E->FBlobBackupExtension};
  return {&E->FDataExtension, &E->FIndexExtension, &E->FBlobExtension};
}

// A failure of the move, raised with the pending system error.
[[noreturn]] void Fail(const TTableFileMove& Move, int32_t Code) {
  // Engine calls return negated codes, so callers pass -Result; a code of zero or less is raised
  // as the unknown system error.
  Move.Engine->RaiseError(static_cast<uint16_t>(Code > 0 ? Code : QORVEL_OSUNKNOWN),
                          {.DatabaseName = Move.DatabaseName, .TableName = Move.TableName});
}

[[noreturn]] void FailOS(const TTableFileMove& Move) { Fail(Move, OSLastNativeError()); }

// Makes a disk file's contents durable.
void SyncFile(const TTableFileMove& Move, const std::string& Name) {
  const int32_t Handle = OSFileOpen(Name, false, true);
  if (Handle < 0) FailOS(Move);
  if (!OSFileFlush(Handle)) {
    // Closing may overwrite the pending error, so the flush's error is saved and put back for
    // FailOS to read.
    const TOSErrorState Error = LastOSError();
    OSFileClose(Handle);
    SetLastOSError(Error.Code, Error.Errno);
    FailOS(Move);
  }
  if (!OSFileClose(Handle)) FailOS(Move);
}

// Copies the disk file From into the new file To and syncs it: the move of
// a file to another file system. A failure leaves no file To.
void CopyAcross(const TTableFileMove& Move, const std::string& From, const std::string& To) {
  const int32_t In = OSFileOpen(From, true, true);
  if (In < 0) FailOS(Move);
  const int32_t Out = OSFileCreate(To, true);
  if (Out < 0) {
    const TOSErrorState Error = LastOSError();
    OSFileClose(In);
    SetLastOSError(Error.Code, Error.Errno);
    FailOS(Move);
  }
  bool Failed = false;
  const int64_t Size = OSFileSizeOf(In);
  if (Size < 0) Failed = true;
  std::vector<uint8_t> Buffer(size_t{1} << 16);
  bool KernelCopy = true, WriteFailed = false;
  for (int64_t At = 0; !Failed && At < Size;) {
    // A short copy is no failure: the next turn goes on from At, the same offset in both files.
    const int64_t Count = OSFileCopyAt(In, At, Out, At, std::min<int64_t>(Size - At, int64_t{1} << 24),
                                       Buffer.data(), int32_t(Buffer.size()), KernelCopy, WriteFailed);
    if (Count <= 0) {
      // A source that ends before its size is as much a failure.
      if (Count == 0) SetLastOSError(QORVEL_OSUNKNOWN, 0);
      Failed = true;
    } else {
      At += Count;
    }
  }
  if (!Failed && !OSFileFlush(Out)) Failed = true;
  const TOSErrorState Error = LastOSError();
  if (!OSFileClose(Out) && !Failed) Failed = true;
  OSFileClose(In);
  if (Failed) {
    // When only the close of Out failed, the earlier snapshot may hold no code, so the current
    // error is taken. Either way it is held across the delete, which could replace it.
    const TOSErrorState First = Error.Code != 0 ? Error : LastOSError();
    OSFileDelete(To);
    SetLastOSError(First.Code, First.Errno);
    FailOS(Move);
  }
}

// A name in Folder that nothing holds, for a file on its way.
std::string TransitName(const TTableFileMove& Move) {
  const std::string Name = Move.Engine->GetTempFileName(Move.Folder, ".tmv", Move.InMemory, false);
  if (Name.empty()) FailOS(Move);
  return Name;
}

}  // namespace

TTableFiles TableFilePaths(TDataDirectory& Database, const std::string& TableName, bool Backup) {
  const auto Ext = Extensions(Backup);
  TTableFiles Files;
  // No separator is added here, so the directory has to end with one.
  for (size_t I = 0; I < 3; ++I) Files[I] = Database.GetDirectory() + TableName + *Ext[I];
  return Files;
}

TTableFiles ExistingTableFiles(TDataDirectory& Database, const std::string& TableName, bool Backup) {
  TTableFiles Files = TableFilePaths(Database, TableName, Backup);
  TDataEngine* E = DataEngine();
  if (Database.GetInMemory()) {
    for (std::string& F : Files)
      if (!E->FileExists(F, true, false)) F.clear();
    return Files;
  }
  std::vector<std::string> Names(Files.begin(), Files.end());
  // The vector's entries are copied back afterwards, so a name may come out in other letter case
  // than the one built above.
  Database.FindTableFiles(Names, 3);
  std::copy(Names.begin(), Names.end(), Files.begin());
  return Files;
}

// -- Scratch database -------------------------------------------------------------------------------

TScratchDatabase::TScratchDatabase(TDataDirectory& Database) : FSession(Database.DataSession()) {
  std::string Name = "Scratch", Path;
  if (Database.GetInMemory())
    Name = "Memory";
  else if (DataEngine()->FTempTablesInDataDirectory)
    Path = Database.GetDirectory();
  else
    Path = FSession->GetPrivateDirectory();
  FDatabase = static_cast<TDataDirectory*>(FSession->OpenDataDirectory(Name, Path, false, false, false));
}

TScratchDatabase::~TScratchDatabase() {
  // Destructors are noexcept by default, so an exception leaving this one would end the program.
  try {
    if (FDatabase != nullptr) FSession->CloseDataDirectory(FDatabase, false);
  } catch (...) {
    // A close that fails leaves the database to the session's end.
  }
}

// -- Progress ---------------------------------------------------------------------------------------

void TWalkProgress::Passed(int32_t Done) {
  if (FTotal <= 0) return;
  // Widened before multiplying: 30,000,000 items done times 100 is 3,000,000,000, more than 32
  // bits hold. With 250 items and step 10, item 24 gives 9 and is silent, item 25 gives 10 and
  // reports.
  const int32_t Percent = int32_t(int64_t(Done) * 100 / FTotal);
  if (Percent >= FLast + FStep) {
    FLast = std::min(Percent, 100);
    FReported = true;
    FReport(uint16_t(FLast));
  }
}

void TWalkProgress::Finish() {
  // A walk over no items gets no report from Passed but still gets its 100 here; a second call
  // sends nothing.
  if (FReported && FLast == 100) return;
  FLast = 100;
  FReported = true;
  FReport(100);
}

// -- Moving the files into place ----------------------------------------------------------------------

void ReplaceTableFiles(const TTableFileMove& Move, const TTableFiles& New, const TTableFiles& Old,
                       const TTableFiles& Target, const TTableFiles* Backup) {
  TDataEngine* E = Move.Engine;
  const bool Memory = Move.InMemory;
  // Per file: where the new file waits, whether it was copied there (its
  // original then stays until the end), and where the old file stepped aside.
  TTableFiles Staged, Aside;
  std::array<bool, 3> Copied{};
  // Declared outside the try so the handler can read them. Each counts the positions its stage has
  // finished, empty ones included.
  size_t StagedCount = 0, AsideCount = 0, Placed = 0;
  auto Rename = [&](const std::string& From, const std::string& To) {
    const int32_t Result = E->RenameFile(From, Memory, To);
    if (Result < 0) Fail(Move, -Result);
  };
  try {
    // 1. The new files into the folder under names of their own, durable.
    for (; StagedCount < 3; ++StagedCount) {
      const size_t I = StagedCount;
      if (New[I].empty()) continue;
      // Recorded before the rename and cleared if that fails, so a name left here tells the
      // handler there may be something to undo.
      Staged[I] = TransitName(Move);
      const int32_t Result = E->RenameFile(New[I], Memory, Staged[I]);
      if (Result == -QORVEL_OSENOTSAM && !Memory) {
        // The original stays in place during a copy, so undoing it means deleting the staged file
        // instead of renaming it back.
        CopyAcross(Move, New[I], Staged[I]);
        Copied[I] = true;
      } else if (Result < 0) {
        Staged[I].clear();
        Fail(Move, -Result);
      } else if (!Memory) {
        SyncFile(Move, Staged[I]);
      }
    }
    // 2. The old files step aside, 3. the new ones take the table's names.
    for (; AsideCount < 3; ++AsideCount) {
      const size_t I = AsideCount;
      if (Old[I].empty()) continue;
      Aside[I] = TransitName(Move);
      const int32_t Result = E->RenameFile(Old[I], Memory, Aside[I]);
      if (Result < 0) {
        Aside[I].clear();
        Fail(Move, -Result);
      }
    }
    // If a rename fails, Placed still names that position, so the handler treats the file as
    // staged, not placed.
    for (; Placed < 3; ++Placed)
      if (!Staged[Placed].empty()) Rename(Staged[Placed], Target[Placed]);
  } catch (...) {
    // Everything back, last step first; the first failure is the one to report.
    auto Quietly = [&](const std::string& From, const std::string& To) {
      if (!From.empty()) E->RenameFile(From, Memory, To);
    };
    // The new files must give up the table's names before the old ones return to them, as Old and
    // Target may be the same paths.
    for (size_t I = Placed; I-- > 0;) Quietly(Staged[I].empty() ? "" : Target[I], Staged[I]);
    for (size_t I = AsideCount; I-- > 0;) Quietly(Aside[I], Old[I]);
    // The position in progress is included, because its file may already have moved when the sync
    // failed: with StagedCount 1, positions 1 and 0 are undone.
    for (size_t I = StagedCount + (StagedCount < 3 ? 1 : 0); I-- > 0;) {
      if (Staged[I].empty()) continue;
      if (Copied[I])
        E->DeleteFile(Staged[I], Memory);
      else
        E->RenameFile(Staged[I], Memory, New[I]);
    }
    throw;
  }
  // The new table holds the table's names: the old files go, or become the
  // backups, and the originals of copied files go.
  for (size_t I = 0; I < 3; ++I)
    if (Copied[I]) E->DeleteFile(New[I], Memory);
  // From here failures are raised without undoing anything, since the new files already hold the
  // names. All three older backups go first, even where the old table has no such file, so a stale
  // BLOB backup cannot end up beside a newer data backup.
  if (Backup != nullptr)
    for (const std::string& F : *Backup)
      if (E->FileExists(F, Memory, false)) {
        const int32_t Result = E->DeleteFile(F, Memory);
        if (Result < 0) Fail(Move, -Result);
      }
  for (size_t I = 0; I < 3; ++I) {
    if (Aside[I].empty()) continue;
    if (Backup != nullptr) {
      Rename(Aside[I], (*Backup)[I]);
    } else {
      const int32_t Result = E->DeleteFile(Aside[I], Memory);
      if (Result < 0) Fail(Move, -Result);
    }
  }
}

TUncachedBlocks::TUncachedBlocks(TBufferedFile& File, TTableFileOwner& Owner, bool Encrypted, int32_t CipherBytes,
                                 int32_t Limit)
    : FFile(File), FOwner(Owner), FEncrypted(Encrypted), FCipherBytes(CipherBytes), FLimit(Limit) {
  FBlockSize = File.GetIOBlockSize();
  // Returning early leaves FRunBlocks at 0, which makes every Block call answer null.
  if (FBlockSize <= 0 || FCipherBytes < 0 || FCipherBytes > FBlockSize || FLimit < 1) return;
  // Blocks of 4096 bytes give runs of 16; a block larger than 64 KB gives runs of one.
  FRunBlocks = std::max<int32_t>(1, RunBytes / FBlockSize);
}

const uint8_t* TUncachedBlocks::Block(int32_t Number, int32_t Wanted) {
  // The cache is asked on each call, even inside the current run, because a block may have been
  // cached after the run was read.
  if (FRunBlocks == 0 || Number < 1 || Number > FLimit || FFile.FindBuffer(Number) != nullptr) return nullptr;
  if (Number < FRunFirst || Number >= FRunFirst + FRunCount) {
    FRunFirst = Number;
    FRunCount = 0;
    // With Limit 100 and runs of 16, starting at block 95 reads at most 6 blocks.
    const int32_t Count = std::min<int32_t>({FRunBlocks, std::max<int32_t>(Wanted, 1), FLimit - Number + 1});
    FRun.resize(size_t(Count) * size_t(FBlockSize));
    try {
      // Blocks count from 1 and follow the header: with a 512-byte header and 4096-byte blocks,
      // block 3 starts at 8704.
      const int64_t Position = int64_t(FFile.GetHeaderSize()) + (int64_t(Number) - 1) * FBlockSize;
      const int32_t Got = FFile.ReadAt(Position, FRun.data(), int32_t(FRun.size()), true);
      // Only whole blocks count, so 10,000 bytes read at 4096 a block make 2; asking for the next
      // one starts a new run.
      FRunCount = std::max<int32_t>(Got, 0) / FBlockSize;
    } catch (...) {
      FRunCount = 0;
    }
    if (FRunCount == 0) return nullptr;
  }
  const uint8_t* Bytes = FRun.data() + size_t(Number - FRunFirst) * size_t(FBlockSize);
  if (!FEncrypted) return Bytes;
  // Decryption works on a copy, as the run must keep its cipher bytes: a block asked for twice
  // would otherwise be decrypted twice.
  FPlain.assign(Bytes, Bytes + FBlockSize);
  try {
    FOwner.Decrypt(FPlain.data(), FCipherBytes);
  } catch (...) {
    return nullptr;
  }
  return FPlain.data();
}

}  // namespace qorvel
