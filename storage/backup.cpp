// Backup, backup information and restore of a database. A backup holds the
// database-wide transaction lock (no writer, readers go on) and copies each
// chosen table's files into one backup file as copy streams. A restore also
// holds the transaction-write lock (no reader either) and writes each
// requested table under temporary names first: the table's files are
// replaced only when every one of them is complete, so a short backup file
// or a full disk leaves the old table as it was. The names a backup file
// carries come from outside: only plain table file names are ever created,
// inside the database folder.
#include <filesystem>
#include <system_error>

#include "engine/comparisons.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "foundation/platform.h"
#include "host/dtformat.h"
#include "storage/backupfile.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

std::string WithoutFolder(const std::string& Name) {
  const size_t Slash = Name.find_last_of('/');
  return Slash == std::string::npos ? Name : Name.substr(Slash + 1);
}

bool EndsWithFileName(const std::string& Name, const std::string& Suffix) {
  return !Suffix.empty() && Name.size() >= Suffix.size() &&
         OSCompareFileNames(Name.substr(Name.size() - Suffix.size()), Suffix) == 0;
}

std::string WithoutExtension(const std::string& Name, const std::string& Extension) {
  return EndsWithFileName(Name, Extension) ? Name.substr(0, Name.size() - Extension.size()) : Name;
}

// The current local date and time as the log lines show it.
std::string LogTime() {
  const TFormatSettings& Settings = FormatSettings();
  return FormatDateTime(Settings.ShortDateFormat + " " + Settings.LongTimeFormat, Now(), Settings);
}

// What the copy streams report goes to the database's progress callback,
// under the name of the table file (a restore writes temporary files).
struct TCopyProgress {
  TDataDirectory* Database;
  std::string FileName;
};

bool OnCopyProgress(void* ClientData, const std::string&, uint16_t PercentDone) {
  auto* Progress = static_cast<TCopyProgress*>(ClientData);
  Progress->Database->DoSteppedProgress(Progress->FileName, PercentDone);
  return true;
}

// A file written by a restore, under its temporary name until the table is
// complete.
struct TRestoredFile {
  std::string Temp;
  std::string Final;
  std::string Aside;
};

void CloseQuietly(TEngineFile& File) {
  try {
    File.CloseFile();
  } catch (const EQORVELEngineError&) {
  }
}

// An existing file of the backup's name, opened exclusively to be written
// over in place; false when there is none, or none this process may write
// (the create then reports what stands in its way).
bool OpenExistingBackup(TEngineFile& File) {
  if (!File.Exists()) return false;
  File.SetExclusive(true);
  try {
    File.OpenFile();
  } catch (const EQORVELEngineError&) {
    return false;
  }
  if (!File.ReadOnly()) return true;
  CloseQuietly(File);
  return false;
}

}  // namespace

void TDataDirectory::CheckBackupPath(const std::string& BackupName) {
  if (FDataSession == nullptr || !FDataSession->GetIsServer()) return;
  namespace fs = std::filesystem;
  // The name as the file system resolves it: relative parts, ".." and
  // links of the folders that exist are followed before it is compared.
  auto Resolve = [](const std::string& Path) {
    std::error_code Error;
    fs::path Full = fs::weakly_canonical(fs::absolute(fs::path(Path), Error), Error);
    return Error ? fs::path() : Full.lexically_normal();
  };
  const fs::path File = Resolve(TrimBlanks(BackupName));
  if (!File.empty() && File.has_filename()) {
    std::vector<std::string> Folders = FBackupFolders;
    if (Folders.empty() && !GetInMemory() && !FDirectory.empty()) Folders.push_back(FDirectory);
    for (const std::string& Allowed : Folders) {
      const fs::path Folder = Resolve(Allowed);
      if (Folder.empty()) continue;
      const fs::path Parent = File.parent_path();
      // The file lies in the folder or below it.
      auto F = Folder.begin();
      auto P = Parent.begin();
      for (; F != Folder.end() && P != Parent.end() && *F == *P; ++F, ++P) {
      }
      while (F != Folder.end() && F->empty()) ++F;  // a trailing separator
      if (F == Folder.end()) return;
    }
  }
  DataEngine()->RaiseError(QORVEL_OSEACCES, {.DatabaseName = GetProperDataDirectoryName(), .TableName = BackupName});
}

// -- Backup --------------------------------------------------------------------------------------

bool TDataDirectory::Backup(const std::string& BackupName, const std::string& BackupDescription, uint8_t Compression,
                            const std::vector<std::string>& BackupTables, bool SendProgress, bool SendLog) {
  if (IsRemote()) return RemoteBackup(BackupName, BackupDescription, Compression, BackupTables, SendProgress, SendLog);
  CheckTransaction();
  TDataEngine* E = DataEngine();
  const std::string Database = GetProperDataDirectoryName();
  DoLog("Backup of database " + Database + " started at " + LogTime());
  bool Locked = false;
  try {
    CheckBackupPath(BackupName);
    FLocks->TransLockDataDirectory();
    Locked = true;
    TEngineFile File;
    File.SetFileName(BackupName);
    // An existing backup of the same name is written over where it lies and
    // cut to its new length at the end: emptying it first would free its
    // blocks and cached pages only to take them again.
    const bool Reused = OpenExistingBackup(File);
    if (!Reused) File.CreateFile();
    DoLog("Backup file " + BackupName + " created");
    try {
      // The signature is written last, once everything else is on the disk,
      // so that a backup that never ended (a crash) cannot pass for one; an
      // old backup loses its signature on the disk before any other of its
      // bytes changes, or a mix of old and new bytes could.
      if (Reused) {
        const uint8_t Unsigned[16] = {};
        File.WriteAt(0, Unsigned, sizeof(Unsigned));
        File.Flush();
      }
      TBackupHeader Header;
      Header.BackupDateTime = Now();
      Header.Description = BackupDescription;
      for (const std::string& Name : BackupTables) Header.TableNames.push_back(PlainTableName(Name, false));
      WriteBackupHeader(File, Header, false);
      for (size_t I = 0; I < BackupTables.size(); ++I) {
        const std::string& Name = Header.TableNames[I];
        DoLog("Starting backup of table " + Name);
        TDataTable* Table = OpenDataTable(BackupTables[I], BackupTables[I], false, false, false, false, false, true);
        try {
          // One file of the table: its head, then the file as a copy stream.
          auto Copy = [&](TEngineFile& Source, const char* Kind, bool IsData) {
            const std::string FileName = WithoutFolder(Source.FileName());
            const int64_t Size = Source.GetSize();
            if (IsData) WriteBackupDataHead(File, FileName, Table->GetBlobFieldCount(), Size);
            else WriteBackupFileHead(File, FileName, Size);
            DoLog("Backing up table " + Name + " (" + Kind + ") " + std::to_string(Size) + " bytes");
            TCopyProgress Progress{this, FileName};
            const int64_t Start = File.GetPos();
            Source.CopyTo(File, Compression, &Progress, OnCopyProgress, ProgressPercent());
            // A raw stream is read back by the size in its head: anything
            // else would shift every section after it.
            if (Compression == 0 && File.GetPos() - Start != Size)
              E->RaiseError(QORVEL_READERR, {.DatabaseName = Database, .TableName = Source.ProperFileName()});
          };
          Copy(Table->DataFile(), "data", true);
          Copy(Table->IndexFile(), "index", false);
          if (Table->GetBlobFieldCount() > 0) Copy(Table->BlobFile(), "BLOBs", false);
        } catch (...) {
          try {
            CloseDataTable(Table, false, false, false, false);
          } catch (const EQORVELEngineError&) {
          }
          throw;
        }
        DoLog("Backup of table " + Name + " completed");
        CloseDataTable(Table, false, false, false, false);
      }
      // What the system holds back of the file reaches the disk now: a full
      // disk found at this point is a failed backup too. Then the signature.
      File.Write(nullptr, 0);
      File.Flush();
      WriteBackupSignature(File);
      File.Flush();
      File.CloseFile();
    } catch (...) {
      CloseQuietly(File);
      E->DeleteFile(BackupName, false);
      throw;
    }
    DoLog("Backup of database " + Database + " completed at " + LogTime());
    Locked = false;
    FLocks->TransUnlockDataDirectory();
    return true;
  } catch (const EQORVELEngineError& Error) {
    if (Locked) {
      try {
        FLocks->TransUnlockDataDirectory();
      } catch (const EQORVELEngineError&) {
      }
    }
    DoLog("Error during backup of database " + Database + " - " + Error.Message());
    return false;
  }
}

// -- Backup information ----------------------------------------------------------------------------

bool TDataDirectory::BackupInfo(const std::string& BackupName, std::string& BackupDescription,
                                TDateTime& BackupDateTime, std::vector<std::string>& BackupTables) {
  if (IsRemote()) return RemoteBackupInfo(BackupName, BackupDescription, BackupDateTime, BackupTables);
  BackupTables.clear();
  try {
    CheckBackupPath(BackupName);
  } catch (const EQORVELEngineError&) {
    return false;
  }
  TBackupHeader Header;
  if (!ReadBackupInfo(BackupName, GetProperDataDirectoryName(), Header)) return false;
  BackupDescription = Header.Description;
  BackupDateTime = Header.BackupDateTime;
  BackupTables = std::move(Header.TableNames);
  return true;
}

// -- Restore ---------------------------------------------------------------------------------------

bool TDataDirectory::Restore(const std::string& BackupName, const std::vector<std::string>& BackupTables,
                             bool SendProgress, bool SendLog) {
  if (IsRemote()) return RemoteRestore(BackupName, BackupTables, SendProgress, SendLog);
  CheckTransaction();
  TDataEngine* E = DataEngine();
  const bool Memory = GetInMemory();
  const std::string Database = GetProperDataDirectoryName();
  DoLog("Restore of database " + Database + " started at " + LogTime());
  bool TransLocked = false;
  bool WriteLocked = false;
  std::vector<TRestoredFile> Files;
  // The temporary files of a table that is not replaced go again.
  auto DropTemporaryFiles = [&] {
    for (const TRestoredFile& F : Files) E->DeleteFile(F.Temp, Memory);
    Files.clear();
  };
  try {
    CheckBackupPath(BackupName);
    FLocks->TransLockDataDirectory();
    TransLocked = true;
    TEngineFile File;
    File.SetFileName(BackupName);
    File.SetExclusive(true);
    File.OpenFile();
    try {
      DoLog("Backup file " + BackupName + " read");
      // The region covers every table's read bytes: a read lock a statement
      // keeps goes first.
      for (TDataTable* T : FDataTableList) T->YieldStatementRead();
      FLocks->TransWriteLockDataDirectory();
      WriteLocked = true;
      const TBackupHeader Header = ReadBackupHeader(File, Database, BackupName);
      std::vector<std::string> Requested;
      for (const std::string& Name : BackupTables) Requested.push_back(PlainTableName(Name, false));
      auto IsRequested = [&](const std::string& Name) {
        for (const std::string& R : Requested)
          if (OSCompareFileNames(R, Name) == 0) return true;
        return false;
      };
      // One file of a requested table into a new temporary file.
      auto RestoreFile = [&](const TBackupFileHead& Head, const std::string& Name, const char* Kind) {
        TRestoredFile Restored;
        Restored.Final = FDirectory + Head.FileName;
        Restored.Temp = E->GetTempFileName(FDirectory, ".rst", Memory, false);
        if (Restored.Temp.empty()) RaiseDatabaseError(static_cast<uint16_t>(E->OSError()), Head.FileName);
        Files.push_back(Restored);
        TEngineFile Out;
        Out.SetInMemory(Memory);
        Out.SetFileName(Restored.Temp);
        Out.CreateFile();
        try {
          DoLog("Restoring table " + Name + " (" + Kind + ") " + std::to_string(Head.Size) + " bytes");
          TCopyProgress Progress{this, Head.FileName};
          Out.CopyFrom(File, Head.Size, &Progress, OnCopyProgress, ProgressPercent());
          // A stream that ends before its size is a short backup file.
          if (Out.GetSize() != Head.Size) E->RaiseError(QORVEL_READERR, {.DatabaseName = Database, .TableName = BackupName});
          Out.Flush();
          Out.CloseFile();
        } catch (...) {
          CloseQuietly(Out);
          throw;
        }
      };
      for (size_t I = 0; I < Header.TableNames.size(); ++I) {
        const TBackupFileHead Data = ReadBackupDataHead(File, Database, BackupName);
        const std::string Table = BackupFileTable(Data.FileName);
        const std::string Name = WithoutExtension(Data.FileName, E->FDataExtension);
        // A section whose data file is not a plain table file name is
        // reported and stepped over, whatever was asked for.
        const bool Wanted = !Table.empty() && IsRequested(Name);
        auto Refuse = [&](const std::string& FileName) {
          DoLog("Table file " + FileName + " in backup file " + BackupName + " is not a valid table file name, skipped");
        };
        if (Wanted) {
          DoLog("Starting restore of table " + Name);
          RestoreFile(Data, Name, "data");
        } else {
          if (Table.empty()) Refuse(Data.FileName);
          File.SkipFrom(File, Data.Size);
        }
        // The index and BLOB files must belong to the same table.
        bool Complete = Wanted;
        auto Next = [&](const char* Kind) {
          const TBackupFileHead Head = ReadBackupFileHead(File, Database, BackupName);
          if (Complete && BackupFileTable(Head.FileName) != Table) {
            Refuse(Head.FileName);
            Complete = false;
            DropTemporaryFiles();
          }
          if (Complete) RestoreFile(Head, Name, Kind);
          else File.SkipFrom(File, Head.Size);
        };
        Next("indexes");
        if (Data.BlobFieldCount > 0) Next("BLOBs");
        if (!Complete) continue;
        // Every file of the table is complete: the old files step aside,
        // the new ones take their names, and only then the old ones go. A
        // refusal on the way (a file open anywhere) puts the old ones back.
        size_t Moved = 0, Placed = 0;
        try {
          for (; Moved < Files.size(); ++Moved) {
            TRestoredFile& F = Files[Moved];
            if (!E->FileExists(F.Final, Memory, false)) continue;
            F.Aside = F.Temp + ".old";
            const int32_t Result = E->RenameFile(F.Final, Memory, F.Aside);
            if (Result < 0) {
              F.Aside.clear();
              RaiseDatabaseError(static_cast<uint16_t>(-Result), Name);
            }
          }
          for (; Placed < Files.size(); ++Placed) {
            const int32_t Result = E->RenameFile(Files[Placed].Temp, Memory, Files[Placed].Final);
            if (Result < 0) RaiseDatabaseError(static_cast<uint16_t>(-Result), Name);
          }
        } catch (...) {
          for (size_t J = 0; J < Placed; ++J) E->RenameFile(Files[J].Final, Memory, Files[J].Temp);
          for (size_t J = 0; J < Moved; ++J)
            if (!Files[J].Aside.empty()) E->RenameFile(Files[J].Aside, Memory, Files[J].Final);
          throw;
        }
        for (const TRestoredFile& F : Files)
          if (!F.Aside.empty()) E->DeleteFile(F.Aside, Memory);
        Files.clear();
        DoLog("Restore of table " + Name + " completed");
      }
    } catch (...) {
      DropTemporaryFiles();
      if (WriteLocked) {
        WriteLocked = false;
        try {
          FLocks->TransWriteUnlockDataDirectory();
        } catch (const EQORVELEngineError&) {
        }
      }
      CloseQuietly(File);
      throw;
    }
    WriteLocked = false;
    FLocks->TransWriteUnlockDataDirectory();
    File.CloseFile();
    DoLog("Restore of database " + Database + " completed at " + LogTime());
    TransLocked = false;
    FLocks->TransUnlockDataDirectory();
    return true;
  } catch (const EQORVELEngineError& Error) {
    DropTemporaryFiles();
    if (TransLocked) {
      try {
        FLocks->TransUnlockDataDirectory();
      } catch (const EQORVELEngineError&) {
      }
    }
    DoLog("Error during restore of database " + Database + " - " + Error.Message());
    return false;
  }
}

// -- Remote forms ----------------------------------------------------------------------------------

namespace {

void PackTableNames(TDataDirectory& Database, const std::vector<std::string>& Names) {
  const int32_t Count = static_cast<int32_t>(Names.size());
  Database.Pack(&Count, sizeof(Count));
  for (const std::string& Name : Names) Database.PackString(Name);
}

}  // namespace

bool TDataDirectory::RemoteBackup(const std::string& BackupName, const std::string& BackupDescription,
                                  uint8_t Compression, const std::vector<std::string>& BackupTables,
                                  bool SendProgress, bool SendLog) {
  bool Result = false;
  StartRemoteRequest();
  try {
    BeginRequest(REQUEST_BACKUP);
    PackString(BackupName);
    PackString(BackupDescription);
    Pack(&Compression, 1);
    PackTableNames(*this, BackupTables);
    const uint8_t Flags[2] = {SendProgress, SendLog};
    Pack(&Flags[0], 1);
    Pack(&Flags[1], 1);
    EndPack();
    SendReceive();
    CheckForException();
    Result = FDataSession->Wire().UnpackBoolean();
  } catch (...) {
    EndRemoteRequest();
    throw;
  }
  EndRemoteRequest();
  return Result;
}

bool TDataDirectory::RemoteBackupInfo(const std::string& BackupName, std::string& BackupDescription,
                                      TDateTime& BackupDateTime, std::vector<std::string>& BackupTables) {
  BackupTables.clear();
  bool Result = false;
  StartRemoteRequest();
  try {
    BeginRequest(REQUEST_BACKUPINFO);
    PackString(BackupName);
    EndPack();
    SendReceive();
    CheckForException();
    TWireMessage& Reply = FDataSession->Wire();
    Result = Reply.UnpackBoolean();
    if (!Result) {
      EndRemoteRequest();
      return false;
    }
    std::string Description;
    UnpackString(Description);
    double When = 0;
    Unpack(&When, sizeof(When));
    int32_t Count = 0;
    Unpack(&Count, sizeof(Count));
    // Each name takes at least its length item: a count beyond what the
    // reply holds is refused before anything is kept.
    if (Count < 0 || Count > Reply.RemainingReplySize()) {
      FDataSession->Disconnect();
      DataEngine()->RaiseError(QORVEL_REMOTECOMMLOST, {.RemoteName = FDataSession->GetRemoteLocation(),
                                                       .DatabaseName = GetProperDataDirectoryName()});
    }
    std::vector<std::string> Names;
    for (int32_t I = 0; I < Count; ++I) {
      std::string Name;
      UnpackString(Name);
      Names.push_back(std::move(Name));
    }
    BackupDescription = Description;
    BackupDateTime = When;
    BackupTables = std::move(Names);
  } catch (...) {
    EndRemoteRequest();
    throw;
  }
  EndRemoteRequest();
  return Result;
}

bool TDataDirectory::RemoteRestore(const std::string& BackupName, const std::vector<std::string>& BackupTables,
                                   bool SendProgress, bool SendLog) {
  bool Result = false;
  StartRemoteRequest();
  try {
    BeginRequest(REQUEST_RESTORE);
    PackString(BackupName);
    PackTableNames(*this, BackupTables);
    const uint8_t Flags[2] = {SendProgress, SendLog};
    Pack(&Flags[0], 1);
    Pack(&Flags[1], 1);
    EndPack();
    SendReceive();
    CheckForException();
    Result = FDataSession->Wire().UnpackBoolean();
  } catch (...) {
    EndRemoteRequest();
    throw;
  }
  EndRemoteRequest();
  return Result;
}

}  // namespace qorvel
