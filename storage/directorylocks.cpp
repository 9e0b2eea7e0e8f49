#include "storage/directorylocks.h"

#include <algorithm>
#include <exception>

#include "engine/files/basefile.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "engine/files/physicalfile.h"
#include "foundation/platform.h"

namespace qorvel {
namespace {

// The longest list a lock file can hold: 4 bytes of Size, then every table
// with the longest name.
constexpr int64_t MaxListSize = 4 + static_cast<int64_t>(MaxDataTables) * (MaxLockFileTableName + 1);


int32_t LoadInt32(const uint8_t* P) {
  uint32_t V = static_cast<uint32_t>(P[0]) | static_cast<uint32_t>(P[1]) << 8 | static_cast<uint32_t>(P[2]) << 16 |
               static_cast<uint32_t>(P[3]) << 24;
  return static_cast<int32_t>(V);
}

void StoreInt32(uint8_t* P, int32_t Value) {
  uint32_t V = static_cast<uint32_t>(Value);
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
  P[2] = static_cast<uint8_t>(V >> 16);
  P[3] = static_cast<uint8_t>(V >> 24);
}

}  // namespace

TDataDirectoryLocks::TDataDirectoryLocks(TDataDirectoryLocksOwner* Owner)
    : FDataDirectory(Owner), FLockFile(std::make_unique<TEngineFile>()) {}

TDataDirectoryLocks::~TDataDirectoryLocks() {
  FreeDataTableLocks();
  try {
    FLockFile->CloseFile();
  } catch (...) {
  }
  FLockFile.reset();
  ResizeLockFileBuffer(0);
}

std::string TDataDirectoryLocks::ProperDataDirectoryName() const {
  return FDataDirectory != nullptr ? FDataDirectory->GetProperDataDirectoryName() : std::string();
}

void TDataDirectoryLocks::RaiseDatabaseError(uint16_t Code) const {
  DataEngine()->RaiseError(Code, {.DatabaseName = ProperDataDirectoryName()});
}

void TDataDirectoryLocks::RaiseCorrupt() const {
  DataEngine()->RaiseError(QORVEL_HEADERCORRUPT,
                           {.DatabaseName = ProperDataDirectoryName(), .TableName = FLockFile->ProperFileName()});
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

void TDataDirectoryLocks::Open() {
  const bool InMemory = FDataDirectory->GetInMemory();
  FLockFile->SetFileName(FDataDirectory->GetDirectory() + DataEngine()->FLockFileName);
  FLockFile->SetInMemory(InMemory);
  FLockFile->SetHidden(true);
  const int32_t Retries = InMemory ? 32768 : 10;
  const uint32_t Wait = InMemory ? 5 : 100;

  // The first opener creates the file with the tables now in the folder. A
  // create that fails (another process created the file at the same moment)
  // is dropped; the file is then opened below. So is a failed write or sync
  // of the new list: a list cut short is found damaged below and written
  // anew (a failure of that is raised), and one written whole needs no sync,
  // since a lock file lost in a crash is made again from the folder.
  bool Populated = false;
  FLockFile->SetExclusive(true);
  for (int32_t Tries = 0; Tries < Retries + 1 && !FLockFile->Exists(); ++Tries) {
    try {
      FLockFile->CreateFile();
      FUpdateCount = 0;
      PopulateDataTables();
      WriteDataTables();
      FLockFile->CloseFile();
      Populated = true;
      break;
    } catch (const std::exception&) {
      FLockFile->CloseFile();
      FreeDataTableLocks();
      FUpdateCount = 0;
      OSSleep(Wait);
    }
  }
  FLockFile->SetExclusive(false);

  bool Damaged = false;
  for (int32_t Tries = 0; Tries < Retries + 1 && FLockFile->Exists(); ++Tries) {
    try {
      FLockFile->OpenFile();
      FReadOnly = FLockFile->MarkedReadOnly();
      if (FReadOnly) break;
      if (Populated) {
        // Between closing the new file and opening it again another process
        // may have created it afresh with its own listing of the folder: take
        // the list from the file, so that every opener has the same IDs.
        FreeDataTableLocks();
        FUpdateCount = 0;
        Populated = false;
      }
      ReadLockFile();
      try {
        Damaged = !TryReadDataTables();
      } catch (...) {
        try {
          ReadUnlockFile();
        } catch (...) {
        }
        throw;
      }
      ReadUnlockFile();
      break;
    } catch (const std::exception&) {
      FLockFile->CloseFile();
      FReadOnly = false;
      FreeDataTableLocks();
      FUpdateCount = 0;
      OSSleep(Wait);
    }
  }

  if (!FLockFile->Exists() || !FLockFile->IsOpen()) FReadOnly = true;
  if (!Damaged || FReadOnly) return;
  // A damaged list is no reason to retry, nor to fall back to a database
  // that cannot be written: it is made anew, or reported.
  WriteLockFile();
  try {
    if (!TryReadDataTables()) RebuildDataTables(true);
  } catch (...) {
    try {
      WriteUnlockFile();
    } catch (...) {
    }
    throw;
  }
  WriteUnlockFile();
}

// ---------------------------------------------------------------------------
// The table list
// ---------------------------------------------------------------------------

int32_t TDataDirectoryLocks::FindDataTable(const std::string& TableName) const {
  for (size_t I = 0; I < FDataTableLocksList.size(); ++I)
    if (OSCompareFileNames(FDataTableLocksList[I]->TableName(), TableName) == 0) return static_cast<int32_t>(I);
  return -1;
}

TDataTableLocks* TDataDirectoryLocks::AppendDataTable(const std::string& TableName) {
  auto Entry = std::make_unique<TDataTableLocks>(this);
  Entry->SetTableName(TableName);
  Entry->SetTableID(static_cast<uint32_t>(FDataTableLocksList.size() + 1));
  FDataTableLocksList.push_back(Entry.get());
  return Entry.release();
}

TDataTableLocks* TDataDirectoryLocks::AddDataTable(const std::string& TableName) {
  // The list stores at most 255 characters of a name; find and register by
  // what it stores, so that every process matches the same entry.
  const std::string Name = TableName.substr(0, std::min(TableName.size(), MaxLockFileTableName));
  WriteLockFile();
  TDataTableLocks* Result = nullptr;
  try {
    if (!TryReadDataTables()) RebuildDataTables(false);
    int32_t Index = FindDataTable(Name);
    if (Index >= 0) {
      Result = FDataTableLocksList[static_cast<size_t>(Index)];
    } else {
      CheckTableLimit();
      const uint32_t OldCount = FUpdateCount;
      Result = AppendDataTable(Name);
      try {
        WriteDataTables();
      } catch (...) {
        // The file may hold the new count with the old list: forget both so
        // that the next read takes the list as it is on disk.
        FDataTableLocksList.pop_back();
        delete Result;
        FUpdateCount = OldCount;
        throw;
      }
    }
  } catch (...) {
    try {
      WriteUnlockFile();
    } catch (...) {
    }
    throw;
  }
  WriteUnlockFile();
  return Result;
}

void TDataDirectoryLocks::CheckTableLimit() {
  if (FDataTableLocksList.size() >= static_cast<size_t>(MaxDataTables)) RaiseDatabaseError(QORVEL_DATABASEFULL);
}

void TDataDirectoryLocks::ReadDataTables() {
  if (!TryReadDataTables()) RaiseCorrupt();
}

bool TDataDirectoryLocks::TryReadDataTables() {
  if (FReadOnly) return true;
  TFileSection Section(*FLockFile);
  const int64_t FileSize = FLockFile->GetSize();
  if (FileSize < 8) return false;
  uint8_t Head[4];
  FLockFile->ReadAt(0, Head, 4);
  const int32_t Count = LoadInt32(Head);
  // Every write of the list stores a count from 1 up.
  if (Count <= 0) return false;
  if (static_cast<uint32_t>(Count) == FUpdateCount) return true;
  FLockFile->ReadAt(4, Head, 4);
  const int32_t Size = LoadInt32(Head);
  if (Size < 4 || Size > MaxListSize || 4 + int64_t{Size} > FileSize) return false;
  const size_t Length = static_cast<size_t>(Size) - 4;
  ResizeLockFileBuffer(static_cast<int32_t>(Length));
  // Decode only the entries this list does not have yet (the known ones are
  // stepped over), and take them only when the whole list is sound.
  std::vector<std::unique_ptr<TDataTableLocks>> Added;
  bool Sound = true;
  try {
    if (Length > 0) FLockFile->ReadAt(8, FLockFileBuffer.data(), static_cast<int32_t>(Length));
    size_t Pos = 0;
    size_t Entry = 0;
    while (Sound && Pos < Length) {
      const size_t EntrySize = static_cast<size_t>(FLockFileBuffer[Pos]) + 1;
      if (Entry >= static_cast<size_t>(MaxDataTables) || EntrySize > Length - Pos) {
        Sound = false;
        break;
      }
      if (Entry >= FDataTableLocksList.size()) {
        auto New = std::make_unique<TDataTableLocks>(this);
        New->Read(FLockFileBuffer.data() + Pos, EntrySize);
        New->SetTableID(static_cast<uint32_t>(Entry + 1));
        Added.push_back(std::move(New));
      }
      Pos += EntrySize;
      ++Entry;
    }
  } catch (...) {
    ResizeLockFileBuffer(0);
    throw;
  }
  ResizeLockFileBuffer(0);
  if (!Sound) return false;
  FDataTableLocksList.reserve(FDataTableLocksList.size() + Added.size());
  for (auto& New : Added) FDataTableLocksList.push_back(New.release());
  FUpdateCount = static_cast<uint32_t>(Count);
  return true;
}

void TDataDirectoryLocks::RebuildDataTables(bool FromFolder) {
  if (!TakeSoleUse()) RaiseCorrupt();
  try {
    if (FromFolder) PopulateDataTables();
    // The count goes on from the stored one, so that no opener that read
    // the list before it was damaged takes the new list for the old.
    uint8_t Head[4] = {};
    {
      TFileSection Section(*FLockFile);
      if (FLockFile->GetSize() >= 4) FLockFile->ReadAt(0, Head, 4);
    }
    const int32_t Stored = LoadInt32(Head);
    FUpdateCount = std::max(FUpdateCount, Stored > 0 ? static_cast<uint32_t>(Stored) : 0u);
    WriteDataTables();
  } catch (...) {
    try {
      EndSoleUse();
    } catch (...) {
    }
    throw;
  }
  EndSoleUse();
}

bool TDataDirectoryLocks::TakeSoleUse() {
  TBaseFile* File = FLockFile->BaseFile();
  // Another database object of this process may know entries this one does
  // not: only a single opener may write the list anew.
  if (File == nullptr || File->FUseCount != 1) return false;
  // An engine memory file is this process's alone.
  if (FLockFile->InMemory()) return true;
  auto* Disk = static_cast<TPhysicalFile*>(File);
  std::lock_guard<std::recursive_mutex> Guard(File->FFileSection);
  return Disk->FPhysicalHandle >= 0 && OSFileSetShareMode(Disk->FPhysicalHandle, true);
}

void TDataDirectoryLocks::EndSoleUse() {
  if (FLockFile->InMemory()) return;
  TBaseFile* File = FLockFile->BaseFile();
  auto* Disk = static_cast<TPhysicalFile*>(File);
  std::lock_guard<std::recursive_mutex> Guard(File->FFileSection);
  if (!OSFileSetShareMode(Disk->FPhysicalHandle, false)) RaiseDatabaseError(QORVEL_LOCKWRITEUNLOCK);
}

void TDataDirectoryLocks::WriteDataTables() {
  if (FReadOnly) return;
  TFileSection Section(*FLockFile);
  FUpdateCount = FUpdateCount >= 2147483647u ? 1 : FUpdateCount + 1;
  int32_t Size = 4;
  for (const TDataTableLocks* Entry : FDataTableLocksList) Size += static_cast<int32_t>(Entry->EntrySize());
  uint8_t Head[4];
  StoreInt32(Head, static_cast<int32_t>(FUpdateCount));
  FLockFile->WriteAt(0, Head, 4);
  ResizeLockFileBuffer(Size);
  try {
    StoreInt32(FLockFileBuffer.data(), Size);
    size_t Pos = 4;
    for (const TDataTableLocks* Entry : FDataTableLocksList) Pos += Entry->Write(FLockFileBuffer.data() + Pos);
    FLockFile->WriteAt(4, FLockFileBuffer.data(), Size);
  } catch (...) {
    ResizeLockFileBuffer(0);
    throw;
  }
  ResizeLockFileBuffer(0);
  FLockFile->Flush();
}

void TDataDirectoryLocks::PopulateDataTables() {
  FreeDataTableLocks();
  std::vector<std::string> Names;
  FDataDirectory->ListTableNames(Names);
  for (const std::string& Name : Names) {
    // Tables past the limit get no entry; registering one raises 9480.
    if (FDataTableLocksList.size() >= static_cast<size_t>(MaxDataTables)) break;
    AppendDataTable(Name);
  }
}

void TDataDirectoryLocks::FreeDataTableLocks() {
  while (!FDataTableLocksList.empty()) {
    delete FDataTableLocksList.back();
    FDataTableLocksList.pop_back();
  }
}

void TDataDirectoryLocks::ResizeLockFileBuffer(int32_t Size) {
  if (Size <= 0) {
    std::vector<uint8_t>().swap(FLockFileBuffer);
    FLockFileBufferSize = 0;
    return;
  }
  FLockFileBuffer.assign(static_cast<size_t>(Size), 0);
  FLockFileBufferSize = Size;
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

void TDataDirectoryLocks::LeaveHeld(int64_t Offset, int64_t Length) { FLeftHeld.push_back({Offset, Length}); }

TLockQueueFile TDataDirectoryLocks::QueueFile() {
  TBaseFile* File = FLockFile->BaseFile();
  if (File == nullptr || FLockFile->InMemory())
    return {~uint64_t{0}, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(File))};
  TLockQueueFile Result{~uint64_t{0}, 0};
  std::lock_guard<std::recursive_mutex> Guard(File->FFileSection);
  static_cast<TPhysicalFile*>(File)->GetIdentity(Result.Device, Result.Inode);
  return Result;
}

bool TDataDirectoryLocks::LockedHere(int64_t Offset, int64_t Length) {
  TBaseFile* File = FLockFile->BaseFile();
  // The locks of an in-memory file are this process's alone.
  if (File == nullptr || FLockFile->InMemory()) return true;
  std::lock_guard<std::recursive_mutex> Guard(File->FFileSection);
  const int32_t Handle = static_cast<TPhysicalFile*>(File)->FPhysicalHandle;
  return Handle >= 0 && OSFileLockedHere(Handle, Offset, Length);
}

void TDataDirectoryLocks::Released(int64_t Offset, int64_t Length) {
  if (LockQueueWaiters() > 0) LockQueueReleased(QueueFile(), {Offset, Length});
}

void TDataDirectoryLocks::ReleaseLeftHeld() {
  std::erase_if(FLeftHeld, [&](const TLockRange& R) {
    if (!FLockFile->LockRegion(R.Offset, R.Length, false)) return false;
    Released(R.Offset, R.Length);
    return true;
  });
}

// A reader waits only behind writers: its turn covers every byte its slot
// may fall on.
bool TDataDirectoryLocks::ReadLock(uint16_t& Slot, int64_t Base, uint16_t Retries, uint16_t Wait) {
  if (FReadOnly) {
    Slot = DrawLockSlot();
    return true;
  }
  if (!FLeftHeld.empty()) [[unlikely]]
    ReleaseLeftHeld();
  const TLockRange Slots{Base, MaxLockSlot};
  return QueuedRetryLock(
      QueueFile(), Slots, true, Retries, Wait,
      [&] {
        Slot = DrawLockSlot();
        return FLockFile->LockRegion(Base + Slot - 1, 1, true);
      },
      [&] { return LockedHere(Base + Slot - 1, 1); });
}

// A release that the system refuses changes nothing there: the lock is
// still held, by this object alone, and keeps others out. It is tried once
// more at once, so that a passing refusal holds nobody up.
bool TDataDirectoryLocks::ReadUnlock(uint16_t Slot, int64_t Base) {
  if (FReadOnly) return true;
  if (!FLockFile->LockRegion(Base + Slot - 1, 1, false) && !FLockFile->LockRegion(Base + Slot - 1, 1, false))
    return false;
  Released(Base + Slot - 1, 1);
  return true;
}

bool TDataDirectoryLocks::WriteLock(int64_t Offset, int64_t Length, uint16_t Retries, uint16_t Wait) {
  if (FReadOnly) return true;
  if (!FLeftHeld.empty()) [[unlikely]]
    ReleaseLeftHeld();
  return QueuedRetryLock(
      QueueFile(), {Offset, Length}, false, Retries, Wait,
      [&] { return FLockFile->LockRegion(Offset, Length, true); }, [&] { return LockedHere(Offset, Length); });
}

bool TDataDirectoryLocks::WriteUnlock(int64_t Offset, int64_t Length) {
  if (FReadOnly) return true;
  if (!FLockFile->LockRegion(Offset, Length, false) && !FLockFile->LockRegion(Offset, Length, false)) return false;
  Released(Offset, Length);
  return true;
}

void TDataDirectoryLocks::ReadLockFile() {
  if (!ReadLock(FLockSlot, LockMap::LockFileReadBase(*DataEngine()), FLockFileRetries, LockFileLockWaitTime))
    RaiseDatabaseError(QORVEL_LOCKREADLOCK);
}

void TDataDirectoryLocks::ReadUnlockFile() {
  const int64_t Base = LockMap::LockFileReadBase(*DataEngine());
  if (!ReadUnlock(FLockSlot, Base)) {
    LeaveHeld(Base + FLockSlot - 1, 1);
    RaiseDatabaseError(QORVEL_LOCKREADUNLOCK);
  }
}

void TDataDirectoryLocks::WriteLockFile() {
  const TLockRange Region = LockMap::LockFileWriteRegion(*DataEngine());
  if (!WriteLock(Region.Offset, Region.Length, FLockFileRetries, LockFileLockWaitTime))
    RaiseDatabaseError(QORVEL_LOCKWRITELOCK);
}

void TDataDirectoryLocks::WriteUnlockFile() {
  const TLockRange Region = LockMap::LockFileWriteRegion(*DataEngine());
  if (!WriteUnlock(Region.Offset, Region.Length)) {
    LeaveHeld(Region.Offset, Region.Length);
    RaiseDatabaseError(QORVEL_LOCKWRITEUNLOCK);
  }
}

void TDataDirectoryLocks::SetLockStateOfAll(TLockState State, bool Set) {
  if (Set) {
    for (TDataTableLocks* Entry : FDataTableLocksList) Entry->IncludeLockState(State);
  } else {
    for (size_t I = FDataTableLocksList.size(); I > 0; --I) FDataTableLocksList[I - 1]->ExcludeLockState(State);
  }
}

void TDataDirectoryLocks::TransLockDataDirectory() {
  const TDataEngine& E = *DataEngine();
  const TLockRange Region = LockMap::DirectoryTransRegion(E);
  if (!WriteLock(Region.Offset, Region.Length, E.FTransLockRetries, E.FTransLockWaitTime))
    RaiseDatabaseError(QORVEL_TRANSLOCK);
  SetLockStateOfAll(lsTransLocked, true);
}

// A directory-wide range that cannot be let go is left held, its tables no
// longer count as covered by it, and the next lock attempt of this object
// releases it first: otherwise every later transaction (and every write
// outside one, whose transaction byte lies inside the range) would collide
// with a lock of this very object.
void TDataDirectoryLocks::TransUnlockDataDirectory() {
  const TLockRange Region = LockMap::DirectoryTransRegion(*DataEngine());
  const bool Released = WriteUnlock(Region.Offset, Region.Length);
  SetLockStateOfAll(lsTransLocked, false);
  if (!Released) {
    LeaveHeld(Region.Offset, Region.Length);
    RaiseDatabaseError(QORVEL_TRANSUNLOCK);
  }
}

void TDataDirectoryLocks::TransWriteLockDataDirectory() {
  const TDataEngine& E = *DataEngine();
  const TLockRange Region = LockMap::DirectoryTransWriteRegion(E);
  if (!WriteLock(Region.Offset, Region.Length, E.FWriteLockRetries, E.FWriteLockWaitTime))
    RaiseDatabaseError(QORVEL_TRANSLOCK);
  SetLockStateOfAll(lsWriteLocked, true);
}

void TDataDirectoryLocks::TransWriteUnlockDataDirectory() {
  const TLockRange Region = LockMap::DirectoryTransWriteRegion(*DataEngine());
  const bool Released = WriteUnlock(Region.Offset, Region.Length);
  SetLockStateOfAll(lsWriteLocked, false);
  if (!Released) {
    LeaveHeld(Region.Offset, Region.Length);
    RaiseDatabaseError(QORVEL_TRANSUNLOCK);
  }
}

}  // namespace qorvel
