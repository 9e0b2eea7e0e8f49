// The table journal: a synced flush that fails before its journal is
// durable changes nothing in place and can be retried; one that fails after
// it is finished by the retry or by the next open; a damaged journal is
// dropped without touching the table; a journal the table has moved past is
// dropped; flushes without a sync make no journal. Blocks beyond the files'
// old ends go straight to the files: a crash at each step of such a flush
// leaves the table as before it or as after it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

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

  // Count new records (values 100, 101, ...) appended under the write lock
  // the caller holds, not yet flushed: enough to fill blocks past the
  // files' ends.
  static void AppendUnflushed(TDataTable* T, int32_t Count) {
    for (int32_t I = 0; I < Count; ++I) {
      TRecord* R = nullptr;
      ASSERT_TRUE(T->GetRecord(nullptr, T->GetPhysicalRecordsUsed() + 1, false, ReadAheadNone, R));
      R->SetID(T->GetNextRecordID());
      const int32_t Value = 100 + I;
      std::memcpy(R->Data() + ValueOffset, &Value, sizeof(Value));
      R->SetDirty(true);
      T->IncRecordCount();
      T->PutRecord(R);
    }
  }

  TDataDirectory* Db = nullptr;
};

// Enough for some 80 KB past the data file's end.
constexpr int32_t ManyRecords = 2000;

// One flush that appends many records, stopped at each of its steps: a
// failure that sticks from there on, then a power loss (what was not synced
// is gone), a process crash (it stays; the put-back is stopped too) or a
// torn write. The table that opens after is the one before the flush or
// the one after it, and its files are exactly as before when it is the one
// before.
TEST_F(TableJournalTest, ACrashAtEachStepOfAFlushWithBlocksPastTheEndLeavesItWholeOrAbsent) {
  enum TAfter { Lose, Keep, Tear };
  const auto Fresh = [&] {
    Db->DeleteDataTable("j");
    Close(Db, CreateTable(Db, "j", true));
    TDataTable* T = Open(Db, "j");
    Append(T, 1);
    Close(Db, T);
  };
  // The flush, failing for good from the Nth sync on (and, when kept, from
  // the second truncate on: the cut back of the blocks past the end).
  const auto CrashedFlush = [&](uint32_t Sync, TAfter After) {
    TDataTable* T = Open(Db, "j");
    std::string Journal;
    {
      TFaultInjector Faults;
      Faults.HoldUnsyncedWrites();
      Faults.FailNth(TSysCallKind::Sync, Sync, EIO, true);
      if (After == Keep) Faults.FailNth(TSysCallKind::Truncate, 2, EIO, true);
      T->WriteLockTable();
      AppendUnflushed(T, ManyRecords);
      EXPECT_EQ(ErrorOf([&] { T->FlushBuffers(false, false, false, false, false); }), QORVEL_WRITEERR);
      T->WriteUnlockTable();
      Journal = ReadFile(Dir + "j.jnl");
      if (After == Lose) Faults.DropUnsyncedWrites();
      if (After == Tear) Faults.GarbleUnsyncedWrites();
      Faults.Clear();
      Close(Db, T);
    }
    return Journal;
  };
  // Syncs: 1 the journal, then one for each file with blocks past its end,
  // then the files in place.
  TTableJournal::TParsed Parsed;
  {
    Fresh();
    const std::string Journal = CrashedFlush(2, Lose);
    ASSERT_TRUE(TTableJournal::Parse(reinterpret_cast<const uint8_t*>(Journal.data()), Journal.size(), Parsed));
  }
  std::set<int> DirectFiles;
  for (const auto& D : Parsed.Direct) DirectFiles.insert(D.Id);
  ASSERT_FALSE(DirectFiles.empty());
  const uint32_t InPlace = 2 + uint32_t(DirectFiles.size());
  struct TCase {
    const char* Step;
    uint32_t Sync;
    TAfter After;
    bool Done;  // the table opens as after the flush
  };
  const TCase Cases[] = {
      {"journal written, not synced", 1, Lose, false},
      {"journal written, not synced, kept", 1, Keep, false},
      {"new blocks written, not synced", 2, Lose, false},
      {"new blocks written, not synced, torn", 2, Tear, false},
      {"new blocks written, not synced, kept", 2, Keep, true},
      {"new blocks partly synced", InPlace - 1, Lose, false},
      {"new blocks synced, nothing in place", InPlace, Lose, true},
      {"new blocks synced, in place torn", InPlace, Tear, true},
      {"new blocks synced, in place kept", InPlace, Keep, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Step);
    Fresh();
    const auto Before = TableFiles();
    CrashedFlush(Case.Sync, Case.After);
    TDataTable* T = nullptr;
    ASSERT_EQ(ErrorOf([&] { T = Open(Db, "j"); }), 0);
    EXPECT_EQ(T->GetRecordCount(), Case.Done ? 1 + ManyRecords : 1);
    EXPECT_EQ(ValueOf(T, 1), 1);
    if (Case.Done) {
      EXPECT_EQ(ValueOf(T, 1 + ManyRecords), 100 + ManyRecords - 1);
    }
    EXPECT_EQ(std::filesystem::file_size(Dir + "j.jnl"), 0u);
    Close(Db, T);
    if (!Case.Done) {
      EXPECT_EQ(TableFiles(), Before);
    }
  }
}

// The appended blocks are written once: the journal holds the headers and
// the blocks that existed, and only the place of the new ones.
TEST_F(TableJournalTest, BlocksPastTheEndStayOutOfTheJournal) {
  TDataTable* T = Open(Db, "j");
  Append(T, 1);
  const auto SizeBefore = std::filesystem::file_size(Dir + "j.dat");
  std::string Journal;
  {
    TFaultInjector Faults;
    Faults.HoldUnsyncedWrites();
    // The first sync in place fails for good: the journal stays committed.
    Faults.FailNth(TSysCallKind::Sync, 3, EIO, true);
    T->WriteLockTable();
    AppendUnflushed(T, ManyRecords);
    EXPECT_EQ(ErrorOf([&] { T->FlushBuffers(false, false, false, false, false); }), QORVEL_WRITEERR);
    T->WriteUnlockTable();
    Journal = ReadFile(Dir + "j.jnl");
    Faults.DropUnsyncedWrites();
    Faults.Clear();
  }
  Close(Db, T);
  TTableJournal::TParsed Parsed;
  ASSERT_TRUE(TTableJournal::Parse(reinterpret_cast<const uint8_t*>(Journal.data()), Journal.size(), Parsed));
  EXPECT_FALSE(Parsed.Direct.empty());
  EXPECT_EQ(Parsed.OldSize[0], int64_t(SizeBefore));
  uint64_t Direct = 0;
  for (const auto& D : Parsed.Direct) Direct += D.Length;
  const auto Grown = std::filesystem::file_size(Dir + "j.dat") - SizeBefore;
  EXPECT_GT(Direct, Grown / 2);
  EXPECT_LT(Journal.size(), Grown / 2) << "the journal holds the appended records again";
  // Damage to the journal is found as in any other.
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Journal.data());
  std::string Damaged = Journal;
  for (size_t At = 0; At < Damaged.size(); At += 7) {
    Damaged[At] = char(Damaged[At] ^ 0x10);
    ASSERT_FALSE(TTableJournal::Parse(reinterpret_cast<const uint8_t*>(Damaged.data()), Damaged.size(), Parsed))
        << "flip at " << At;
    Damaged[At] = Journal[At];
  }
  for (size_t Cut = 0; Cut < Journal.size(); Cut += 5) ASSERT_FALSE(TTableJournal::Parse(Bytes, Cut, Parsed));
  T = Open(Db, "j");
  EXPECT_EQ(T->GetRecordCount(), 1 + ManyRecords);
  Close(Db, T);
}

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

// A transaction over two tables commits as one: each table's journal
// names the commit file, and replays only while that file names it back.
TEST_F(TableJournalTest, ATwoTableCommitReplaysWhileItsCommitFileNamesBothJournals) {
  Close(Db, CreateTable(Db, "k", true));
  TDataTable* J = Open(Db, "j");
  TDataTable* K = Open(Db, "k");
  Append(J, 1);
  Append(K, 1);
  std::map<std::string, std::string> Crashed;
  {
    TFaultInjector Faults;
    Faults.HoldUnsyncedWrites();
    // Syncs: the two journals, the commit file, then the files in place.
    Faults.FailNth(TSysCallKind::Sync, 4, EIO, true);
    Db->StartTransaction(false, nullptr);
    Append(J, 2);
    Append(K, 2);
    EXPECT_EQ(ErrorOf([&] { Db->CommitTransaction(true, true, false); }), 0) << "committed once the file names both";
    Faults.DropUnsyncedWrites();
    for (const char* F : {"j.dat", "j.idx", "j.blb", "j.jnl", "j.jnt", "k.dat", "k.idx", "k.blb", "k.jnl"})
      Crashed[F] = ReadFile(Dir + F);
    Faults.Clear();
  }
  EXPECT_FALSE(std::filesystem::exists(Dir + "k.jnt")) << "the first table's commit file serves";
  // The commit failed in place: the next operation hears of it.
  ErrorOf([&] { Db->RollbackTransaction(false); });
  Close(Db, J);
  Close(Db, K);
  std::vector<TCommitPart> Parts;
  const std::string& CommitFile = Crashed["j.jnt"];
  ASSERT_TRUE(TTableJournal::ParseCommitFile(reinterpret_cast<const uint8_t*>(CommitFile.data()), CommitFile.size(),
                                             Parts));
  ASSERT_EQ(Parts.size(), 2u);
  EXPECT_EQ(Parts[0].Journal.substr(1), ".jnl");
  EXPECT_EQ(Parts[0].Size + Parts[1].Size, int64_t(Crashed["j.jnl"].size() + Crashed["k.jnl"].size()));
  for (size_t Cut = 0; Cut < CommitFile.size(); ++Cut)
    ASSERT_FALSE(TTableJournal::ParseCommitFile(reinterpret_cast<const uint8_t*>(CommitFile.data()), Cut, Parts));
  std::string Flipped = CommitFile;
  Flipped[10] = char(Flipped[10] ^ 1);
  struct TCase {
    const char* Name;
    std::string CommitFile;
    int32_t Records;
  };
  const TCase Cases[] = {
      {"named", CommitFile, 2},
      {"missing", "", 1},
      {"damaged", Flipped, 1},
      {"torn", CommitFile.substr(0, CommitFile.size() - 3), 1},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    for (const auto& [F, Bytes] : Crashed) WriteFile(Dir + F, Bytes);
    if (Case.CommitFile.empty()) std::filesystem::remove(Dir + "j.jnt");
    else WriteFile(Dir + "j.jnt", Case.CommitFile);
    // Each table decides on its own open, and both decide alike.
    for (const char* Name : {"k", "j"}) {
      TDataTable* T = Open(Db, Name);
      EXPECT_EQ(T->GetRecordCount(), Case.Records) << Name;
      EXPECT_EQ(ValueOf(T, 1), 1);
      if (Case.Records == 2) {
        EXPECT_EQ(ValueOf(T, 2), 2);
      }
      Close(Db, T);
      EXPECT_EQ(std::filesystem::file_size(Dir + Name + ".jnl"), 0u);
    }
  }
}

// A transaction over several tables that changes one of them commits it
// alone, exactly as before: no commit file.
TEST_F(TableJournalTest, ATransactionThatChangesOneTableWritesNoCommitFile) {
  Close(Db, CreateTable(Db, "k", true));
  TDataTable* J = Open(Db, "j");
  TDataTable* K = Open(Db, "k");
  Db->StartTransaction(false, nullptr);
  Append(J, 1);
  Db->CommitTransaction(true, true, false);
  EXPECT_FALSE(std::filesystem::exists(Dir + "j.jnt"));
  EXPECT_FALSE(std::filesystem::exists(Dir + "k.jnt"));
  Close(Db, J);
  Close(Db, K);
}

}  // namespace
}  // namespace qorvel
