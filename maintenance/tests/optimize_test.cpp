// Optimize: the rebuilt table holds the same records (IDs, values, BLOBs) in
// the order of the chosen index, without the space of deleted ones, with or
// without backups; its guards; and a failure at any step of putting the new
// files in place leaves the old table or the new one whole under its name.
#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/faultinjection.h"
#include "maintenance/tests/maintenancefixture.h"

namespace qorvel {
namespace {

class OptimizeTest : public TMaintenanceTest {
protected:
  // Optimizes "t"; the progress reports it made go to Progress.
  int32_t Optimize(const std::string& Index, bool SuppressBackups, std::vector<uint16_t>* Progress = nullptr) {
    auto C = ClosedCursor(Db, "t");
    if (Progress != nullptr)
      C->SetProgressCallback(Progress, [](void* Data, uint16_t Percent) {
        static_cast<std::vector<uint16_t>*>(Data)->push_back(Percent);
      });
    return C->OptimizeTable(Index, SuppressBackups, false);
  }
  static std::vector<int32_t> Sorted(std::vector<int32_t> V) {
    std::sort(V.begin(), V.end());
    return V;
  }
};

TEST_F(OptimizeTest, RecordsFollowTheIndexAndDeletedSpaceIsGone) {
  CreateWornTable("t", 60);
  const TContents Before = Contents(Db, "t");
  ASSERT_NE(Before.Physical, Sorted(Before.Physical));
  const int64_t DataBefore = FileSize(Dir + "t.dat"), BlobBefore = FileSize(Dir + "t.blb");
  std::vector<uint16_t> Progress;
  EXPECT_EQ(Optimize("ByID", true, &Progress), int32_t(Before.ByID.size()));

  const TContents After = Contents(Db, "t");
  EXPECT_EQ(After.Physical, Sorted(Before.Physical));
  // Same IDs, values and BLOBs; the hash is computed afresh over the same bytes.
  ASSERT_EQ(After.ByID.size(), Before.ByID.size());
  for (const auto& [ID, Seen] : Before.ByID) {
    ASSERT_TRUE(After.ByID.count(ID)) << ID;
    EXPECT_EQ(After.ByID.at(ID).Value, Seen.Value);
    EXPECT_EQ(After.ByID.at(ID).Blob, Seen.Blob);
  }
  EXPECT_EQ(After.LastRecordID, Before.LastRecordID);
  EXPECT_EQ(After.LastAutoInc, Before.LastAutoInc);
  EXPECT_LT(FileSize(Dir + "t.dat"), DataBefore);
  EXPECT_LT(FileSize(Dir + "t.blb"), BlobBefore);
  EXPECT_EQ(CheckTable(Db, "t"), "");
  // Whole percents that only grow, ending at 100 once.
  ASSERT_FALSE(Progress.empty());
  EXPECT_TRUE(std::is_sorted(Progress.begin(), Progress.end()));
  EXPECT_EQ(Progress.back(), 100);
  EXPECT_EQ(std::count(Progress.begin(), Progress.end(), 100), 1);
  // Nothing is left behind in the scratch database or beside the table.
  EXPECT_TRUE(ScratchFiles().empty());
  EXPECT_FALSE(Exists(Dir + "t.dbk"));

  // Another index gives another order.
  Optimize("ByName", true);
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
  C->SetIndexName("ByName");
  const std::vector<int32_t> ByName = Walk(*C);
  C->CloseCursor(false);
  EXPECT_EQ(Contents(Db, "t").Physical, ByName);
}

TEST_F(OptimizeTest, BackupsAreKeptUnlessSuppressed) {
  for (const bool Suppress : {false, true}) {
    SCOPED_TRACE(Suppress);
    CreateWornTable("t", 20);
    std::map<std::string, std::string> Old;
    for (const char* E : {".dat", ".idx", ".blb"}) Old[E] = ReadWholeFile(Dir + "t" + E);
    Optimize("ByID", Suppress);
    const std::pair<const char*, const char*> Backups[] = {{".dbk", ".dat"}, {".ibk", ".idx"}, {".bbk", ".blb"}};
    for (const auto& [Backup, Of] : Backups) {
      EXPECT_EQ(Exists(Dir + "t" + Backup), !Suppress) << Backup;
      if (!Suppress) {
        EXPECT_EQ(ReadWholeFile(Dir + "t" + Backup), Old[Of]) << Backup;
      }
    }
    if (!Suppress) {
      // A second optimize replaces the backups with the files it replaced.
      for (const char* E : {".dat", ".idx", ".blb"}) Old[E] = ReadWholeFile(Dir + "t" + E);
      Optimize("ByName", false);
      for (const auto& [Backup, Of] : Backups) EXPECT_EQ(ReadWholeFile(Dir + "t" + Backup), Old[Of]) << Backup;
      for (const char* E : {".dbk", ".ibk", ".bbk"}) std::filesystem::remove(Dir + "t" + E);
    }
    EXPECT_EQ(CheckTable(Db, "t"), "");
  }
}

TEST_F(OptimizeTest, AnEmptyTableStaysEmptyWithItsCounters) {
  CreateWornTable("t", 6);
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
    for (int32_t ID : {1, 2, 4, 5, 1000}) ASSERT_TRUE(DeleteRow(*C, ID));
    C->CloseCursor(false);
  }
  const TContents Before = Contents(Db, "t");
  ASSERT_TRUE(Before.ByID.empty());
  std::vector<uint16_t> Progress;
  EXPECT_EQ(Optimize("ByID", true, &Progress), 0);
  EXPECT_EQ(Progress, std::vector<uint16_t>{100});
  const TContents After = Contents(Db, "t");
  EXPECT_TRUE(After.ByID.empty());
  EXPECT_EQ(After.LastRecordID, Before.LastRecordID);
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
  EXPECT_EQ(C->GetIndexCount(), 2);
  EXPECT_EQ(C->GetBlobFieldCount(), 1);
  C->SetIndexName("ByName");
  C->CloseCursor(false);
}

TEST_F(OptimizeTest, GuardsRefuseBeforeAnythingHappens) {
  CreateWornTable("t", 6);
  const std::string Data = ReadWholeFile(Dir + "t.dat");
  std::unique_ptr<TDataCursor> Open(NewCursor(Db, "t", true));
  EXPECT_EQ(EngineErrorOf([&] { Open->OptimizeTable("ByID", true, false); }), QORVEL_TABLEOPEN);
  Open->CloseCursor(false);
  auto Shared = ClosedCursor(Db, "t", false);
  EXPECT_EQ(EngineErrorOf([&] { Shared->OptimizeTable("ByID", true, false); }), QORVEL_NEEDEXCLACCESS);
  auto ReadOnly = ClosedCursor(Db, "t");
  TDataCursorTestPeer::ReadOnly(*ReadOnly) = true;
  EXPECT_EQ(EngineErrorOf([&] { ReadOnly->OptimizeTable("ByID", true, false); }), QORVEL_OSEACCES);
  // An index the table lacks is refused after the open, before the rebuild.
  auto Missing = ClosedCursor(Db, "t");
  EXPECT_NE(EngineErrorOf([&] { Missing->OptimizeTable("NoSuchIndex", true, false); }), 0);
  EXPECT_FALSE(TDataCursorTestPeer::IsOpen(*Missing));
  EXPECT_EQ(ReadWholeFile(Dir + "t.dat"), Data);
  EXPECT_TRUE(ScratchFiles().empty());
}

TEST_F(OptimizeTest, InMemoryTablesAreRebuiltInMemory) {
  TDataDirectory* Memory = OpenDatabase(Session, "Memory", " ");
  CreateEmptyTortureTable(Memory, "m");
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Memory, "m", true));
    for (int32_t ID : {5, 3, 9, 1}) AppendRow(*C, ID, 1);
    ASSERT_TRUE(DeleteRow(*C, 3));
    C->CloseCursor(false);
  }
  auto C = ClosedCursor(Memory, "m");
  EXPECT_EQ(C->OptimizeTable("ByID", true, false), 3);
  EXPECT_EQ(Contents(Memory, "m").Physical, (std::vector<int32_t>{1, 5, 9}));
  EXPECT_TRUE(ScratchFiles().empty());
}

// An encrypted table is rebuilt with its own key: the result reads back the
// same, verifies, opens with the password and not without it, and none of
// its files (the scratch files moved into place) holds a value in the clear.
TEST_F(OptimizeTest, AnEncryptedTableIsRebuiltUnderItsOwnKey) {
  CreateSealedTable("t", 40);
  ASSERT_FALSE(FilesHoldText(Dir, "t", "Sealed"));
  const TContents Before = Contents(Db, "t");
  ASSERT_FALSE(Before.ByID.empty());
  EXPECT_EQ(Optimize("ByName", true), int32_t(Before.ByID.size()));
  const TContents After = Contents(Db, "t");
  ASSERT_EQ(After.ByID.size(), Before.ByID.size());
  for (const auto& [ID, Seen] : Before.ByID) {
    ASSERT_TRUE(After.ByID.count(ID)) << ID;
    EXPECT_EQ(After.ByID.at(ID).Text, Seen.Text);
    EXPECT_EQ(After.ByID.at(ID).Blob, Seen.Blob);
  }
  EXPECT_EQ(After.LastRecordID, Before.LastRecordID);
  EXPECT_EQ(CheckTable(Db, "t"), "");
  EXPECT_TRUE(Verifies(Db, "t"));
  EXPECT_FALSE(FilesHoldText(Dir, "t", "Sealed"));
  EXPECT_TRUE(ScratchFiles().empty());
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
    EXPECT_TRUE(C->GetEncrypted());
    C->CloseCursor(false);
  }
  Session->DeleteAllPasswords();
  EXPECT_EQ(EngineErrorOf([&] { NewCursor(Db, "t", false); }), QORVEL_NOTSUFFTABLERIGHTS);
}

// A failure of any system call while the table is rebuilt or its files
// move: the table under its name is the old one or the rebuilt one, whole,
// and no file of the move is left behind.
TEST_F(OptimizeTest, AFailureAtAnyStepLeavesOneWholeTable) {
  CreateWornTable("t", 24);
  const TContents Before = Contents(Db, "t");
  std::map<std::string, std::string> Pristine;
  for (const char* E : {".dat", ".idx", ".blb"}) Pristine[E] = ReadWholeFile(Dir + "t" + E);
  const std::vector<std::string> Listed = FilesIn(Dir);
  const std::pair<TSysCallKind, const char*> Kinds[] = {{TSysCallKind::Rename, "rename"},
                                                        {TSysCallKind::Sync, "sync"},
                                                        {TSysCallKind::Unlink, "unlink"},
                                                        {TSysCallKind::Open, "open"}};
  for (const bool Suppress : {true, false}) {
    for (const auto& [Kind, Name] : Kinds) {
      bool Completed = false;
      for (uint32_t N = 1; N < 400 && !Completed; ++N) {
        SCOPED_TRACE(std::string(Name) + " " + std::to_string(N) + (Suppress ? " suppressed" : " backups"));
        for (const auto& [E, Bytes] : Pristine) WriteWholeFile(Dir + "t" + E, Bytes);
        for (const char* E : {".dbk", ".ibk", ".bbk"}) std::filesystem::remove(Dir + "t" + E);
        uint16_t Error = 0;
        {
          TFaultInjector Faults;
          Faults.FailNth(Kind, N, EIO);
          Error = EngineErrorOf([&] { Optimize("ByID", Suppress); });
          Completed = Error == 0 && Faults.Calls(Kind) < N;
        }
        const TContents After = Contents(Db, "t");
        ASSERT_EQ(After.ByID.size(), Before.ByID.size());
        for (const auto& [ID, Seen] : Before.ByID) {
          ASSERT_TRUE(After.ByID.count(ID)) << ID;
          ASSERT_EQ(After.ByID.at(ID).Blob, Seen.Blob) << ID;
        }
        ASSERT_EQ(CheckTable(Db, "t"), "");
        const bool Rebuilt = After.Physical == Sorted(Before.Physical);
        ASSERT_TRUE(Rebuilt || After.Physical == Before.Physical);
        // A reported success is a rebuilt table; a table left as it was
        // was reported as a failure.
        ASSERT_TRUE(Error != 0 || Rebuilt);
        if (Rebuilt && !Suppress && Error == 0) {
          ASSERT_EQ(ReadWholeFile(Dir + "t.dbk"), Pristine[".dat"]);
        }
        // Nothing of the move stays beside the table but backups, except
        // the old files whose removal after the swap failed (reported).
        if (Rebuilt && Error != 0)
          for (const std::string& F : FilesIn(Dir))
            if (F.size() > 4 && F.compare(F.size() - 4, 4, ".tmv") == 0) std::filesystem::remove(Dir + F);
        std::vector<std::string> Now;
        for (const std::string& F : FilesIn(Dir))
          if (F.size() < 4 || (F.compare(F.size() - 4, 4, ".dbk") != 0 && F.compare(F.size() - 4, 4, ".ibk") != 0 &&
                               F.compare(F.size() - 4, 4, ".bbk") != 0))
            Now.push_back(F);
        ASSERT_EQ(Now, Listed);
        // What a failed build leaves in the scratch database is a whole
        // table or nothing; it is cleared for the next round.
        for (const std::string& F : FilesIn(Private)) std::filesystem::remove(Private + F);
      }
      EXPECT_TRUE(Completed) << Name;
    }
  }
}

// Which file the Nth call of one write kind (write, truncate, sync) went
// to. Made after a fault injector and gone before it, so that the calls pass
// through here on their way to it and are counted alike.
class TWriteWitness {
public:
  TWriteWitness(TSysCallKind Kind, uint32_t N) : FInner(SysCalls), FKind(Kind), FN(N) {
    Self() = this;
    SysCalls.PWrite = [](int Fd, const void* B, size_t C, off_t O) -> ssize_t {
      Self()->Saw(TSysCallKind::Write, Fd);
      return Self()->FInner.PWrite(Fd, B, C, O);
    };
    SysCalls.Write = [](int Fd, const void* B, size_t C) -> ssize_t {
      Self()->Saw(TSysCallKind::Write, Fd);
      return Self()->FInner.Write(Fd, B, C);
    };
    SysCalls.CopyFileRange = [](int In, off_t* OIn, int Out, off_t* OOut, size_t C) -> ssize_t {
      Self()->Saw(TSysCallKind::Write, Out);
      return Self()->FInner.CopyFileRange(In, OIn, Out, OOut, C);
    };
    SysCalls.FTruncate = [](int Fd, off_t L) {
      Self()->Saw(TSysCallKind::Truncate, Fd);
      return Self()->FInner.FTruncate(Fd, L);
    };
    SysCalls.FSync = [](int Fd) {
      Self()->Saw(TSysCallKind::Sync, Fd);
      return Self()->FInner.FSync(Fd);
    };
  }
  ~TWriteWitness() {
    SysCalls = FInner;
    Self() = nullptr;
  }
  TWriteWitness(const TWriteWitness&) = delete;
  TWriteWitness& operator=(const TWriteWitness&) = delete;
  // The path of the file the Nth call went to; "" before it came.
  const std::string& Target() const { return FTarget; }

private:
  static TWriteWitness*& Self() {
    static TWriteWitness* W = nullptr;
    return W;
  }
  void Saw(TSysCallKind Kind, int Fd) {
    if (Kind != FKind || ++FCount != FN) return;
    std::error_code Error;
    FTarget = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(Fd), Error).string();
  }

  TSysCalls FInner;
  TSysCallKind FKind;
  uint32_t FN;
  uint32_t FCount = 0;
  std::string FTarget;
};

// A write, truncation or sync that fails while a table is optimized is
// reported, or the work it was part of is done again in full so that it
// leaves no trace. The one exception is the list in the scratch database's
// lock file when the file is made: a list its failed write cut short is
// found damaged as the file is opened and is written anew (a failure of that
// raises), and a list written whole whose sync failed is what a clean run
// leaves. A failure that persists is reported every time.
TEST_F(OptimizeTest, AFailedWriteIsReportedOrLeavesNoTrace) {
  CreateWornTable("t", 24);
  const TContents Before = Contents(Db, "t");
  std::map<std::string, std::string> Pristine;
  for (const char* E : {".dat", ".idx", ".blb"}) Pristine[E] = ReadWholeFile(Dir + "t" + E);
  const std::vector<std::string> Listed = FilesIn(Dir);
  auto Reset = [&] {
    for (const auto& [E, Bytes] : Pristine) WriteWholeFile(Dir + "t" + E, Bytes);
    for (const std::string& F : FilesIn(Dir))
      if (F.size() > 4 && F.compare(F.size() - 4, 4, ".tmv") == 0) std::filesystem::remove(Dir + F);
    for (const char* E : {".dbk", ".ibk", ".bbk"}) std::filesystem::remove(Dir + "t" + E);
    // The scratch database's lock file is made afresh in every run.
    for (const std::string& F : FilesIn(Private)) std::filesystem::remove(Private + F);
  };
  Reset();
  ASSERT_EQ(EngineErrorOf([&] { Optimize("ByID", false); }), 0);
  const std::string LockPath = std::filesystem::canonical(Private + "qorvel.lck").string();
  const std::string CleanLock = ReadWholeFile(LockPath);
  ASSERT_GE(CleanLock.size(), 8u);

  const struct {
    TSysCallKind Kind;
    const char* Name;
    bool Sticky;
  } Cases[] = {{TSysCallKind::Write, "write", false},
               {TSysCallKind::Write, "write from then on", true},
               {TSysCallKind::Truncate, "truncate", false},
               {TSysCallKind::Sync, "sync", false},
               {TSysCallKind::Sync, "sync from then on", true}};
  for (const auto& Case : Cases) {
    bool Completed = false;
    for (uint32_t N = 1; N < 400 && !Completed; ++N) {
      SCOPED_TRACE(std::string(Case.Name) + " " + std::to_string(N));
      Reset();
      uint16_t Error = 0;
      bool Reached = false;
      std::string Target;
      {
        TFaultInjector Faults;
        Faults.FailNth(Case.Kind, N, EIO, Case.Sticky);
        TWriteWitness Witness(Case.Kind, N);
        Error = EngineErrorOf([&] { Optimize("ByID", false); });
        Reached = Faults.Calls(Case.Kind) >= N;
        Target = Witness.Target();
      }
      Completed = !Reached && Error == 0;
      const TContents After = Contents(Db, "t");
      ASSERT_EQ(After.ByID.size(), Before.ByID.size());
      for (const auto& [ID, Seen] : Before.ByID) {
        ASSERT_TRUE(After.ByID.count(ID)) << ID;
        ASSERT_EQ(After.ByID.at(ID).Blob, Seen.Blob) << ID;
      }
      ASSERT_EQ(CheckTable(Db, "t"), "");
      const bool Rebuilt = After.Physical == Sorted(Before.Physical);
      ASSERT_TRUE(Rebuilt || After.Physical == Before.Physical);
      if (Error != 0 || !Reached) continue;
      // A success despite the failure: only the lock file's list, written
      // again whole (its update count may have moved on).
      ASSERT_FALSE(Case.Sticky) << Target;
      ASSERT_EQ(Target, LockPath);
      ASSERT_TRUE(Rebuilt);
      ASSERT_EQ(ReadWholeFile(Dir + "t.dbk"), Pristine[".dat"]);
      const std::string Lock = ReadWholeFile(LockPath);
      ASSERT_EQ(Lock.size(), CleanLock.size());
      ASSERT_NE(Lock.substr(0, 4), std::string(4, '\0'));
      ASSERT_EQ(Lock.substr(4), CleanLock.substr(4));
      // Nothing of the rebuild stays behind but the backups.
      std::vector<std::string> Now = FilesIn(Dir);
      std::erase_if(Now, [](const std::string& F) {
        return F == "t.dbk" || F == "t.ibk" || F == "t.bbk";
      });
      ASSERT_EQ(Now, Listed);
      ASSERT_TRUE(ScratchFiles().empty());
    }
    EXPECT_TRUE(Completed) << Case.Name;
  }
  Reset();
}

// The scratch database on another file system: the new files are copied
// into the table's folder (and synced there) rather than renamed; a failed
// copy leaves the old table.
TEST_F(OptimizeTest, FilesCrossFileSystemsByCopy) {
  CreateWornTable("t", 24);
  const TContents Before = Contents(Db, "t");
  std::map<std::string, std::string> Pristine;
  for (const char* E : {".dat", ".idx", ".blb"}) Pristine[E] = ReadWholeFile(Dir + "t" + E);
  // The first move out of the private folder meets EXDEV; the copy (one
  // kernel copy) is the last write of a run (counted on a second run, once
  // the scratch database's lock file exists).
  uint32_t Writes = 0;
  for (int Run = 0; Run < 2; ++Run) {
    for (const auto& [E, Bytes] : Pristine) WriteWholeFile(Dir + "t" + E, Bytes);
    TFaultInjector Faults;
    Faults.FailNth(TSysCallKind::Rename, 1, EXDEV);
    EXPECT_EQ(EngineErrorOf([&] { Optimize("ByID", true); }), 0);
    Writes = Faults.Calls(TSysCallKind::Write);
  }
  EXPECT_EQ(Contents(Db, "t").Physical, Sorted(Before.Physical));
  EXPECT_TRUE(ScratchFiles().empty());
  EXPECT_EQ(CheckTable(Db, "t"), "");
  for (const uint32_t Failing : {Writes}) {
    SCOPED_TRACE(Failing);
    for (const auto& [E, Bytes] : Pristine) WriteWholeFile(Dir + "t" + E, Bytes);
    {
      TFaultInjector Faults;
      Faults.FailNth(TSysCallKind::Rename, 1, EXDEV);
      Faults.FailNth(TSysCallKind::Write, Failing, ENOSPC);
      EXPECT_NE(EngineErrorOf([&] { Optimize("ByID", true); }), 0);
    }
    const TContents After = Contents(Db, "t");
    EXPECT_EQ(After.Physical, Before.Physical);
    EXPECT_EQ(CheckTable(Db, "t"), "");
    for (const std::string& F : FilesIn(Dir)) EXPECT_EQ(F.find(".tmv"), std::string::npos) << F;
    for (const std::string& F : FilesIn(Private)) std::filesystem::remove(Private + F);
  }
}

}  // namespace
}  // namespace qorvel
