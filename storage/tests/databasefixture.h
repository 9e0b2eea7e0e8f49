// Databases on a scratch folder for the shared-table and database tests: an
// engine with short lock retries, sessions whose database list opens real
// databases, a small table, and a child process that runs a script of steps
// one at a time on the parent's word.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/tests/filetest.h"
#include "foundation/datatypes.h"
#include "storage/datadirectory.h"
#include "storage/record.h"

namespace qorvel {

inline TFieldDefinition MakeTableField(uint16_t Num, const char* Name, uint8_t DataType, uint16_t DataSize,
                                       uint16_t Offset) {
  TFieldDefinition F;
  F.FieldNum = Num;
  F.FieldName = Name;
  F.DataType = DataType;
  F.DataSize = DataSize;
  F.Offset = Offset;
  return F;
}

// Field 1 an integer at offset 25 (its null flag) and 26 (its value).
inline constexpr int32_t ValueOffset = 26;

class TDatabaseTest : public TFileTest {
protected:
  void SetUp() override {
    TFileTest::SetUp();
    TDataEngine* E = DataEngine();
    E->FLargeFileSupport = false;
    E->Initialize("qorvel.lck");
    E->FReadLockRetries = E->FWriteLockRetries = E->FTransLockRetries = 2;
    E->FReadLockWaitTime = E->FWriteLockWaitTime = E->FTransLockWaitTime = 1;
    InstallDataDirectoryFactory();
    Session = NewSession();
  }
  void TearDown() override {
    for (auto& S : Sessions) S.reset();
    TDataEngine* E = DataEngine();
    E->FReadLockRetries = E->FWriteLockRetries = E->FTransLockRetries = 32768;
    E->FReadLockWaitTime = E->FWriteLockWaitTime = E->FTransLockWaitTime = 3;
    SetDataDirectoryFactory(nullptr);
    TFileTest::TearDown();
  }

  TDataSession* NewSession() {
    Sessions.push_back(std::make_unique<TDataSession>(DataEngine()));
    TDataSession* S = Sessions.back().get();
    S->FLockRetries = 2;
    S->FLockWait = 1;
    return S;
  }
  // A database of the folder; CompareNames keeps two names of one folder
  // apart, so that a test gets two database objects of one folder.
  TDataDirectory* OpenDatabase(TDataSession* S, const std::string& Name = "db", const std::string& Path = "") {
    return static_cast<TDataDirectory*>(S->OpenDataDirectory(Name, Path.empty() ? Dir : Path, false, false, true));
  }

public:
  // Two fields (an integer and a BLOB when Blobs) and the default indexes.
  static TDataTable* CreateTable(TDataDirectory* Db, const std::string& Name, bool Blobs = false,
                                 int32_t LastAutoIncID = 0) {
    TFieldDefinition Fields[2] = {MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25),
                                  MakeTableField(2, "Notes", QORVEL_BLOB, 8, 30)};
    return Db->CreateDataTable(Name, 0, 1, 0, false, "", "test table", 1024, 512, LastAutoIncID, Blobs ? 2 : 1,
                               Fields, 0, {}, false, false, false);
  }
  static TDataTable* Open(TDataDirectory* Db, const std::string& Name, bool Exclusive = false) {
    return Db->OpenDataTable(Name, Name, Exclusive, false, false, false, false, false);
  }
  static void Close(TDataDirectory* Db, TDataTable* T) { Db->CloseDataTable(T, true, false, false, false); }

  // A new record holding Value at the end of the file, written at once
  // outside a transaction (under the table write lock, as a cursor writes).
  static void Append(TDataTable* T, int32_t Value) {
    T->WriteLockTable();
    TRecord* R = nullptr;
    ASSERT_TRUE(T->GetRecord(nullptr, T->GetPhysicalRecordsUsed() + 1, false, ReadAheadNone, R));
    R->SetID(T->GetNextRecordID());
    std::memcpy(R->Data() + ValueOffset, &Value, sizeof(Value));
    R->SetDirty(true);
    T->IncRecordCount();
    T->PutRecord(R);
    T->FlushBuffers(false, false, false, false, false);
    T->WriteUnlockTable();
  }
  static int32_t ValueOf(TDataTable* T, int32_t RecordNum) {
    TRecord* R = nullptr;
    EXPECT_TRUE(T->GetRecord(nullptr, RecordNum, false, ReadAheadNone, R));
    int32_t Value = 0;
    std::memcpy(&Value, R->Data() + ValueOffset, sizeof(Value));
    T->PutRecord(R);
    return Value;
  }
protected:
  // The record count another database object of this process reads now.
  int32_t CountSeenByOther(const std::string& Name) {
    TDataSession* S = NewSession();
    TDataDirectory* Db = OpenDatabase(S, "other");
    TDataTable* T = Open(Db, Name);
    const int32_t Count = T->GetRecordCount();
    Close(Db, T);
    S->CloseDataDirectory(Db, false);
    return Count;
  }

  TDataSession* Session = nullptr;
  std::vector<std::unique_ptr<TDataSession>> Sessions;
};

// A forked child that runs Steps one at a time: Next() lets it run the next
// one and answers that step's result (a step's engine error comes back as
// minus its code). The child opens every file itself.
class TChildScript {
public:
  using TStep = std::function<int()>;
  explicit TChildScript(std::vector<TStep> Steps) {
    if (pipe(FToChild) != 0 || pipe(FFromChild) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      close(FToChild[1]);
      close(FFromChild[0]);
      RunChild(Steps);
    }
    close(FToChild[0]);
    close(FFromChild[1]);
  }
  ~TChildScript() {
    close(FToChild[1]);
    close(FFromChild[0]);
    int Status = 0;
    if (FPid > 0) waitpid(FPid, &Status, 0);
  }
  int Next() {
    int32_t Go = 1, Result = -65536;
    if (write(FToChild[1], &Go, sizeof Go) != sizeof Go) return Result;
    if (read(FFromChild[0], &Result, sizeof Result) != sizeof Result) return -65536;
    return Result;
  }

private:
  [[noreturn]] void RunChild(std::vector<TStep>& Steps) {
    TDataEngine* E = DataEngine();
    {
      std::lock_guard<std::recursive_mutex> Guard(E->FPhysicalFileListSection);
      E->FreePhysicalFiles();
    }
    for (TStep& Step : Steps) {
      int32_t Go = 0;
      if (read(FToChild[0], &Go, sizeof Go) != sizeof Go) _exit(0);
      int32_t Result;
      try {
        Result = Step();
      } catch (const EQORVELEngineError& Error) {
        Result = -static_cast<int32_t>(Error.ErrorCode);
      } catch (...) {
        Result = -1;
      }
      if (write(FFromChild[1], &Result, sizeof Result) != sizeof Result) _exit(1);
    }
    _exit(0);
  }

  int FToChild[2] = {-1, -1};
  int FFromChild[2] = {-1, -1};
  pid_t FPid = -1;
};

// What a child step needs: its own session and database of the folder.
struct TChildDatabase {
  explicit TChildDatabase(const std::string& Dir) {
    Session = std::make_unique<TDataSession>(DataEngine());
    Session->FLockRetries = 2;
    Session->FLockWait = 1;
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("child", Dir, false, false, true));
  }
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  TDataTable* Table = nullptr;
};

}  // namespace qorvel
