#include <sys/stat.h>

#include <functional>
#include <memory>

#include "locktest.h"
#include "storage/recordlocks.h"

namespace qorvel {
namespace {

constexpr TLockRange Free{-1, -1};

// Every lock-file byte of the layout, from the lowest table region to the top.
TLockRange LayoutSpan(const TDataEngine& E) {
  const int64_t Low = E.FWriteLockByte - E.FTransWriteLockRange;
  return {Low, E.FFileLockByte - Low};
}

// ---------------------------------------------------------------------------
// The lock map as another process sees it
// ---------------------------------------------------------------------------

class TLockMapTest : public TLockTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    TLockTest::SetUp();
    UseLayout(GetParam());
  }
};

// Each held lock shows in the child as exactly its range, and the bytes just
// outside it are free.
void ExpectSeen(const std::string& FileName, const std::vector<TLockRange>& Held) {
  std::vector<TLockRange> Probes;
  for (const TLockRange& H : Held) {
    Probes.push_back(H);
    Probes.push_back({H.Offset - 1, 1});
    Probes.push_back({H.Offset + H.Length, 1});
  }
  std::vector<TLockRange> Seen = ProbeFromChild(FileName, Probes);
  ASSERT_EQ(Seen.size(), Probes.size());
  for (size_t I = 0; I < Held.size(); ++I) {
    EXPECT_EQ(Seen[3 * I], Held[I]) << "lock " << I << " at " << Held[I].Offset;
    EXPECT_EQ(Seen[3 * I + 1], Free) << "below lock " << I;
    EXPECT_EQ(Seen[3 * I + 2], Free) << "above lock " << I;
  }
}

TEST_P(TLockMapTest, LockFileBytesSeenFromAnotherProcess) {
  const TDataEngine& E = *DataEngine();
  const int64_t F = E.FFileLockByte;
  ASSERT_EQ(F, GetParam() ? INT64_C(0x7FFFFFFFFFFFFFFF) : INT64_C(0xFFFFFFFF));
  const std::string LockName = Dir + "qorvel.lck";

  Owner.Tables = {"one", "two", "three"};
  TDataDirectoryLocks Locks(&Owner);
  Locks.Open();
  ASSERT_FALSE(Locks.ReadOnly());
  ASSERT_EQ(Locks.DataTableLocksList().size(), 3u);
  TDataTableLocks& One = *Locks.DataTableLocksList()[0];
  TDataTableLocks& Two = *Locks.DataTableLocksList()[1];
  TDataTableLocks& Three = *Locks.DataTableLocksList()[2];
  TDataTableLocks Last(&Locks);
  Last.SetTableID(4096);
  Last.SetTableName("last");

  // Table reads, a write outside a transaction (transaction byte and region)
  // and a restricted transaction, written out in the figures of the layout.
  Locks.ReadLockFile();
  EXPECT_TRUE(Two.ReadLock());
  EXPECT_TRUE(One.WriteLock(true));
  EXPECT_TRUE(Three.TransLock());
  EXPECT_TRUE(Last.ReadLock());
  const int64_t LockFileSlot = [&] {
    // The lock-file read slot is private; find it from the child's view of
    // the lock-file region.
    std::vector<TLockRange> Seen = ProbeFromChild(LockName, {{F - 65535, 65535}});
    return Seen.empty() ? -1 : Seen[0].Offset;
  }();
  ASSERT_GE(LockFileSlot, F - 65535);
  ASSERT_LE(LockFileSlot, F - 2);
  ExpectSeen(LockName, {
                           {LockFileSlot, 1},
                           {F - 69631 - 65535 * 2 + Two.ReadLockSlot() - 1, 1},
                           {F - 65535 - 1, 1},
                           {F - 69631 - 65535, 65535},
                           {F - 65535 - 3, 1},
                           {F - 69631 - 65535 * 4096 + Last.ReadLockSlot() - 1, 1},
                       });
  Locks.ReadUnlockFile();
  EXPECT_EQ(ProbeFromChild(LockName, {{F - 65535, 65535}}), std::vector<TLockRange>{Free});
  Two.ReadUnlock();
  One.WriteUnlock(true);
  Three.TransUnlock();
  Last.ReadUnlock();
  EXPECT_TRUE(One.LockStates().Empty() && Two.LockStates().Empty() && Three.LockStates().Empty());

  // The whole-database ranges lie side by side (and the kernel reports
  // adjacent ranges of one holder as one), so each is checked alone.
  struct TWhole {
    std::function<void()> Lock, Unlock;
    TLockRange Range;
  };
  const TWhole Whole[] = {
      {[&] { Locks.WriteLockFile(); }, [&] { Locks.WriteUnlockFile(); }, {F - 65535, 65535}},
      {[&] { Locks.TransLockDataDirectory(); }, [&] { Locks.TransUnlockDataDirectory(); }, {F - 69631, 4096}},
      {[&] { Locks.TransWriteLockDataDirectory(); }, [&] { Locks.TransWriteUnlockDataDirectory(); },
       {F - 69631 - 268431360, 268431360}},
  };
  for (const TWhole& W : Whole) {
    W.Lock();
    ExpectSeen(LockName, {W.Range});
    W.Unlock();
  }
  Locks.TransLockDataDirectory();
  Locks.TransWriteLockDataDirectory();
  EXPECT_EQ(One.LockStates(), (TLockStates{lsTransLocked, lsWriteLocked}));
  Locks.TransWriteUnlockDataDirectory();
  Locks.TransUnlockDataDirectory();
  EXPECT_TRUE(One.LockStates().Empty());
  EXPECT_EQ(ProbeFromChild(LockName, {LayoutSpan(E)}), std::vector<TLockRange>{Free});
}

TEST_P(TLockMapTest, DataFileBytesSeenFromAnotherProcess) {
  const TDataEngine& E = *DataEngine();
  const int64_t R = E.FRecordLockByte;
  const int64_t Records = GetParam() ? 1000000000 : 200000000;
  ASSERT_EQ(E.FRecordLockRange, Records);
  const std::string DataName = Dir + "t.dat";

  TEngineFile DataFile;
  DataFile.SetFileName(DataName);
  DataFile.CreateFile();
  DataFile.CloseFile();
  DataFile.OpenFile();
  TDataFileLocks Locks(DataFile, "db", "t");

  // The last record's byte and the first semaphore's are neighbours: they are
  // checked in turn.
  ASSERT_TRUE(Locks.TryLockRecord(1));
  ASSERT_TRUE(Locks.TryLockRecord(static_cast<uint32_t>(Records)));
  ASSERT_TRUE(Locks.LockSemaphore(2, 0, 0));
  ASSERT_TRUE(Locks.LockSemaphore(1024, 0, 0));
  ExpectSeen(DataName, {{R - 1, 1}, {R - Records, 1}, {R - Records - 2, 1}, {R - Records - 1024, 1}});
  EXPECT_FALSE(Locks.TryLockTable());  // the table lock covers every record byte
  ASSERT_TRUE(Locks.UnlockRecord(static_cast<uint32_t>(Records)));
  ASSERT_TRUE(Locks.UnlockSemaphore(2));
  ASSERT_TRUE(Locks.LockSemaphore(1, 0, 0));
  ExpectSeen(DataName, {{R - Records - 1, 1}});
  ASSERT_TRUE(Locks.UnlockRecord(1));
  for (uint32_t M : {1u, 1024u}) ASSERT_TRUE(Locks.UnlockSemaphore(M));

  ASSERT_TRUE(Locks.TryLockTable());
  ExpectSeen(DataName, {{R - Records, Records}});
  EXPECT_FALSE(Locks.TryLockRecord(5));
  EXPECT_TRUE(Locks.LockSemaphore(5, 0, 0));  // semaphores conflict with nothing else
  EXPECT_TRUE(Locks.UnlockSemaphore(5));
  EXPECT_TRUE(Locks.UnlockTable());

  // Numbers whose bytes would fall outside their ranges are refused.
  EXPECT_FALSE(Locks.TryLockRecord(0));
  EXPECT_FALSE(Locks.TryLockRecord(static_cast<uint32_t>(Records + 1)));
  EXPECT_FALSE(Locks.LockSemaphore(0, 0, 0));
  EXPECT_FALSE(Locks.LockSemaphore(1025, 0, 0));
  EXPECT_EQ(ProbeFromChild(DataName, {{R - Records - 1024, Records + 1024}}), std::vector<TLockRange>{Free});
}

INSTANTIATE_TEST_SUITE_P(Locks, TLockMapTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "LargeFiles" : "SmallFiles"; });

}  // namespace
}  // namespace qorvel
