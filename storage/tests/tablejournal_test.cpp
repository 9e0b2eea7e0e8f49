// The table journal: a synced flush that fails before its journal is
// durable changes nothing in place and can be retried; one that fails after
// it is finished by the retry or by the next open; a damaged journal is
// dropped without touching the table; a journal the table has moved past is
// dropped; flushes without a sync make no journal.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "databasefixture.h"
#include "engine/engineerror.h"
#include "foundation/faultinjection.h"
#include "storage/tablejournal.h"

namespace qorvel {
namespace {

class TableJournalTest : public TDatabaseTest {
protected:
  void SetUp() override {
    TDatabaseTest::SetUp();
    Db = OpenDatabase(Session);
    Close(Db, CreateTable(Db, "j", true));
    Session->FForceBufferFlush = true;
  }

  std::map<std::string, std::string> TableFiles() {
    std::map<std::string, std::string> Files;
    for (const char* E : {".dat", ".idx", ".blb"}) Files[E] = ReadFile(Dir + "j" + E);
    return Files;
  }
  static std::string ReadFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  static void WriteFile(const std::string& Path, const std::string& Bytes) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), std::streamsize(Bytes.size()));
  }
  // Record 2 (and the index page that counts it) changed, not yet flushed.
  static void ChangeRecordTwo(TDataTable* T) {
    TRecord* R = nullptr;
    ASSERT_TRUE(T->GetRecord(nullptr, 2, false, ReadAheadNone, R));
    R->SetID(T->GetNextRecordID());
    const int32_t Value = 2;
    std::memcpy(R->Data() + ValueOffset, &Value, sizeof(Value));
    R->SetDirty(true);
    T->IncRecordCount();
    T->PutRecord(R);
  }
  // A table with record 1 on disk and a committed journal holding the flush
  // of record 2, which a crash kept from the files.
  std::string CommittedJournal() {
    TDataTable* T = Open(Db, "j");
    Append(T, 1);
    {
      TFaultInjector Faults;
      Faults.HoldUnsyncedWrites();
      // The sync in place fails, and so does the one that would make the
      // files as they were again: the journal stays committed.
      Faults.FailNth(TSysCallKind::Sync, 2, EIO, true);
      T->WriteLockTable();
      ChangeRecordTwo(T);
      EXPECT_EQ(ErrorOf([&] { T->FlushBuffers(false, false, false, false, false); }), QORVEL_WRITEERR);
      T->WriteUnlockTable();
      Faults.DropUnsyncedWrites();
    }
    Close(Db, T);
    return ReadFile(Dir + "j.jnl");
  }

  TDataDirectory* Db = nullptr;
};

TEST_F(TableJournalTest, FailedFlushStepsAreEngineErrorsAndTheRetryWritesEverything) {
  struct TCase {
    const char* Step;
    TSysCallKind Kind;
    uint32_t N;
    uint16_t Code;       // 0: the flush is done
    bool NamesJournal;   // the error names the journal
  };
  // A flush that fails leaves the files as they were: before its journal
  // is committed nothing in place has changed, after it what was written
  // in place is put back. One whose journal is left uncut is done.
  const TCase Cases[] = {
      {"stamp read", TSysCallKind::Read, 1, QORVEL_READERR, false},
      {"journal write", TSysCallKind::Write, 1, QORVEL_WRITEERR, true},
      {"journal cut", TSysCallKind::Truncate, 1, QORVEL_WRITEERR, true},
      {"journal sync", TSysCallKind::Sync, 1, QORVEL_WRITEERR, true},
      {"write in place", TSysCallKind::Write, 2, QORVEL_WRITEERR, false},
      {"sync in place", TSysCallKind::Sync, 2, QORVEL_WRITEERR, false},
      {"journal emptied", TSysCallKind::Truncate, 2, 0, false},
  };
  // An exclusive table writes the journal's images through its own open
  // files when the retry replays it.
  for (const bool Exclusive : {false, true})
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Step) + (Exclusive ? ", exclusive" : ", shared"));
    Close(Db, CreateTable(Db, "j", true));
    TDataTable* T = Open(Db, "j", Exclusive);
    Append(T, 1);
    const auto Before = TableFiles();
    T->WriteLockTable();
    ChangeRecordTwo(T);
    {
      TFaultInjector Faults;
      Faults.FailNth(Case.Kind, Case.N, Case.Kind == TSysCallKind::Write ? ENOSPC : EIO);
      try {
        T->FlushBuffers(false, false, false, false, false);
        EXPECT_EQ(Case.Code, 0) << "the flush reported nothing";
      } catch (const EQORVELEngineError& E) {
        EXPECT_EQ(E.ErrorCode, Case.Code);
        // The journal's own steps name the journal.
        if (Case.NamesJournal) {
          EXPECT_NE(E.ErrorTableName.find("j.jnl"), std::string::npos) << E.ErrorTableName;
        }
      }
    }
    if (Case.Code != 0) {
      EXPECT_EQ(TableFiles(), Before);
    }
    T->FlushBuffers(false, false, false, false, false);
    T->WriteUnlockTable();
    if (!Exclusive) {
      EXPECT_EQ(CountSeenByOther("j"), 2);
    }
    EXPECT_EQ(std::filesystem::file_size(Dir + "j.jnl"), 0u);
    Close(Db, T);
    TDataTable* Again = Open(Db, "j");
    EXPECT_EQ(Again->GetRecordCount(), 2);
    EXPECT_EQ(ValueOf(Again, 1), 1);
    EXPECT_EQ(ValueOf(Again, 2), 2);
    Close(Db, Again);
    Db->DeleteDataTable("j");
    EXPECT_FALSE(std::filesystem::exists(Dir + "j.jnl")) << "the journal goes with its table";
  }
}

// A flush whose sync in place fails puts back what it wrote and syncs it
// before the journal goes: a crash that then tears every write not synced
// finds the files as they were. The flush rewrites record 1 and the header
// in place, and so leaves the file's size as it was.
TEST_F(TableJournalTest, WhatAFailedFlushPutsBackIsDurable) {
  TDataTable* T = Open(Db, "j");
  Append(T, 1);
  const auto Before = TableFiles();
  {
    TFaultInjector Faults;
    Faults.HoldUnsyncedWrites();
    Faults.FailNth(TSysCallKind::Sync, 2, EIO);
    T->WriteLockTable();
    TRecord* R = nullptr;
    ASSERT_TRUE(T->GetRecord(nullptr, 1, false, ReadAheadNone, R));
    const int32_t Value = 5;
    std::memcpy(R->Data() + ValueOffset, &Value, sizeof(Value));
    R->SetDirty(true);
    T->PutRecord(R);
    EXPECT_EQ(ErrorOf([&] { T->FlushBuffers(false, false, false, false, false); }), QORVEL_WRITEERR);
    T->WriteUnlockTable();
    Faults.GarbleUnsyncedWrites();
  }
  EXPECT_EQ(TableFiles(), Before);
  EXPECT_EQ(std::filesystem::file_size(Dir + "j.jnl"), 0u);
  Close(Db, T);
}

TEST_F(TableJournalTest, EveryCutOrFlippedByteMakesTheJournalInvalid) {
  const std::string Journal = CommittedJournal();
  ASSERT_GT(Journal.size(), 100u);
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Journal.data());
  TTableJournal::TParsed Parsed;
  ASSERT_TRUE(TTableJournal::Parse(Bytes, Journal.size(), Parsed));
  EXPECT_TRUE(Parsed.HasStamps);
  EXPECT_EQ(Parsed.NewStamp, Parsed.OldStamp + 1);
  EXPECT_FALSE(Parsed.Images.empty());
  for (size_t Cut = 0; Cut < Journal.size(); ++Cut)
    ASSERT_FALSE(TTableJournal::Parse(Bytes, Cut, Parsed)) << "cut at " << Cut;
  std::string Damaged = Journal;
  for (size_t At = 0; At < Damaged.size(); ++At) {
    Damaged[At] = char(Damaged[At] ^ 0x10);
    ASSERT_FALSE(TTableJournal::Parse(reinterpret_cast<const uint8_t*>(Damaged.data()), Damaged.size(), Parsed))
        << "flip at " << At;
    Damaged[At] = Journal[At];
  }
}

TEST_F(TableJournalTest, OpenReplaysACommittedJournalAndDropsAnyOther) {
  const std::string Journal = CommittedJournal();
  const auto Crashed = TableFiles();
  struct TCase {
    const char* Name;
    std::string Bytes;
    int32_t Records;
  };
  std::string Flipped = Journal;
  Flipped[Journal.size() / 2] = char(Flipped[Journal.size() / 2] ^ 1);
  const TCase Cases[] = {
      {"torn", Journal.substr(0, Journal.size() - 1), 1},
      {"flipped", Flipped, 1},
      {"garbage", std::string(Journal.size(), '\x5a'), 1},
      {"committed", Journal, 2},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    for (const auto& [E, Bytes] : Crashed) WriteFile(Dir + "j" + E, Bytes);
    WriteFile(Dir + "j.jnl", Case.Bytes);
    TDataTable* T = Open(Db, "j");
    EXPECT_EQ(T->GetRecordCount(), Case.Records);
    EXPECT_EQ(ValueOf(T, 1), 1);
    if (Case.Records == 2) {
      EXPECT_EQ(ValueOf(T, 2), 2);
    }
    EXPECT_EQ(std::filesystem::file_size(Dir + "j.jnl"), 0u);
    Close(Db, T);
    if (Case.Records == 1) {
      EXPECT_EQ(TableFiles(), Crashed) << "a journal not replayed never touches the table";
    }
  }
  // The table moves on past the flush: the same journal, found again (an
  // emptying that a crash undid), is stale and dropped.
  TDataTable* T = Open(Db, "j");
  Append(T, 3);
  Close(Db, T);
  const auto Later = TableFiles();
  WriteFile(Dir + "j.jnl", Journal);
  T = Open(Db, "j");
  EXPECT_EQ(T->GetRecordCount(), 3);
  EXPECT_EQ(ValueOf(T, 3), 3);
  Close(Db, T);
  EXPECT_EQ(TableFiles(), Later);
}

TEST_F(TableJournalTest, UnsyncedFlushesWriteNoJournal) {
  Session->FForceBufferFlush = false;
  TDataTable* T = Open(Db, "j");
  Append(T, 1);
  Close(Db, T);
  EXPECT_FALSE(std::filesystem::exists(Dir + "j.jnl"));
}

TEST_F(TableJournalTest, RenameReplaysTheJournalUnderTheOldName) {
  const std::string Journal = CommittedJournal();
  ASSERT_FALSE(Journal.empty());
  Db->RenameDataTable("j", Db, "k", false);
  EXPECT_FALSE(std::filesystem::exists(Dir + "j.jnl"));
  TDataTable* T = Open(Db, "k");
  EXPECT_EQ(T->GetRecordCount(), 2);
  EXPECT_EQ(ValueOf(T, 2), 2);
  Close(Db, T);
}

}  // namespace
}  // namespace qorvel
