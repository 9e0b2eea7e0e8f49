// Copy writes an open table's structure (indexes optional) and, when asked,
// its records into a table of any database. The new table is built under a
// temporary name in the target database and takes the target name only once
// it is complete, so that a table of that name is replaced whole or not at
// all.
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/comparisons.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/rights.h"
#include "maintenance/tablefiles.h"

namespace qorvel {

namespace {

// The create right's number in the rights bit set.
constexpr uint8_t CreateRight = 4;

bool IsSeparator(char C) { return C == '/' || C == '\\'; }

bool NamesMemory(const std::string& Name) {
  const std::string Trimmed = TrimBlanks(Name);
  return OSCompareFileNames(Trimmed, "Memory") == 0;
}

// A database the copy opened, closed again however the copy ends.
class TOpenedDatabase {
public:
  TOpenedDatabase(TDataSession* Session, const std::string& Name, const std::string& Path)
      : FSession(Session),
        FDatabase(static_cast<TDataDirectory*>(Session->OpenDataDirectory(Name, Path, false, false, true))) {}
  ~TOpenedDatabase() {
    try {
      FSession->CloseDataDirectory(FDatabase, false);
    } catch (...) {
    }
  }
  TOpenedDatabase(const TOpenedDatabase&) = delete;
  TOpenedDatabase& operator=(const TOpenedDatabase&) = delete;
  TDataDirectory* Get() const { return FDatabase; }

private:
  TDataSession* FSession;
  TDataDirectory* FDatabase;
};

}  // namespace

void TDataCursor::CopyTable(const std::string& TargetDatabaseName, const std::string& TargetTableName,
                            bool CopyIndexes, bool SendProgress, bool CopyData) {
  CheckTransaction();
  if (!FIsOpen) RaiseCursorError(QORVEL_NOCURRREC);
  if (GetIsRemote()) {
    RemoteCopyTable(TargetDatabaseName, TargetTableName, CopyIndexes, SendProgress, CopyData);
    return;
  }
  ReadLockTable();
  try {
    TDataSession* Session = GetDataSession();
    std::string Name = TargetDatabaseName;
    while (!Name.empty() && IsSeparator(Name.back())) Name.pop_back();
    std::unique_ptr<TOpenedDatabase> Opened;
    TDataDirectory* Database = FDataDirectory;
    if (Session->GetIsServer()) {
      // A client names a database of the server, never a folder.
      std::erase_if(Name, IsSeparator);
      if (!TrimBlanks(Name).empty()) {
        std::string Path;
        Session->DoGetPath(Name, Path);
        if (TrimBlanks(Path).empty() && !NamesMemory(Name))
          DataEngine()->RaiseError(QORVEL_REMOTEINVDB, {.DatabaseName = Name});
        Opened = std::make_unique<TOpenedDatabase>(Session, Name, Path);
        Database = Opened->Get();
      }
      // The create right is demanded whatever the host's check decides.
      uint32_t Rights = 0;
      Session->DoGetRights(Database->GetProperDataDirectoryName(), Rights);
      Database->SetServerRights(Rights);
      Session->DoCheckRights(Database, CreateRight);
      if (!IsRightSet(int32_t(Rights), CreateRight))
        DataEngine()->RaiseError(QORVEL_REMOTENOTAUTH, {.DatabaseName = Database->GetProperDataDirectoryName()});
    } else if (!TrimBlanks(Name).empty()) {
      if (NamesMemory(Name)) {
        std::string Path;
        Session->DoGetPath(Name, Path);
        Opened = std::make_unique<TOpenedDatabase>(Session, Name, Path);
      } else {
        Opened = std::make_unique<TOpenedDatabase>(Session, Name, Name);
      }
      Database = Opened->Get();
    }
    Database->CheckTableName(TargetTableName);
    const std::string FinalName = RequestTableName(TargetTableName, DataEngine()->FDataExtension);
    std::string NewName;
    bool Reached100 = false;
    {
      TDataCursor Target(Database, false);
      Target.SetTableName(Database->GetTempDataTableName());
      Target.SetErrorTableName(GetProperTableName());
      Target.FExclusive = true;
      NewName = Target.FTableName;
      std::vector<TIndexDefinition> Deferred;
      CreateTableLike(Target, CopyIndexes, true, CopyData, CopyData ? &Deferred : nullptr);
      if (CopyData) FillTableLike(Target, *Database, true, true, Deferred, Reached100);
    }
    try {
      // A target the database keeps open for nobody lets go of its files.
      if (Database->DataTableExists(FinalName, true, false)) Database->CloseUnusedDataTables();
      const TTableFiles Old = ExistingTableFiles(*Database, FinalName, false);
      TTableFiles Target = TableFilePaths(*Database, FinalName, false);
      for (size_t I = 0; I < 3; ++I)
        if (!Old[I].empty()) Target[I] = Old[I];
      const TTableFileMove Move{DataEngine(), Database->GetInMemory(), Database->GetDirectory(),
                                Database->GetProperDataDirectoryName(), FinalName};
      ReplaceTableFiles(Move, ExistingTableFiles(*Database, NewName, false), Old, Target, nullptr);
    } catch (...) {
      // The complete copy under its temporary name is of no use either.
      try {
        Database->DeleteDataTable(NewName);
      } catch (...) {
      }
      throw;
    }
  } catch (...) {
    FreeAllBlobs(true, true);
    ReadUnlockTable();
    throw;
  }
  ReadUnlockTable();
}

}  // namespace qorvel
