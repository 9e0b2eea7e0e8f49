#include "foundation/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/faultinjection.h"

namespace qorvel {
namespace {

class PlatformTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* Base = std::getenv("QORVEL_TEST_TMP");
    std::string Root = Base && *Base ? Base : "/tmp";
    ::mkdir(Root.c_str(), 0777);
    std::string Tpl = Root + "/platformXXXXXX";
    ASSERT_NE(::mkdtemp(Tpl.data()), nullptr);
    Dir = Tpl + "/";
  }
  void TearDown() override {
    std::string Cmd = "rm -rf '" + Dir + "'";
    ASSERT_EQ(std::system(Cmd.c_str()), 0);
  }
  std::string Path(const std::string& Name) const { return Dir + Name; }
  void Put(const std::string& Name, const std::string& Text) const {
    std::ofstream(Path(Name), std::ios::binary) << Text;
  }
  std::string Get(const std::string& Name) const {
    std::ifstream F(Path(Name), std::ios::binary);
    std::stringstream S;
    S << F.rdbuf();
    return S.str();
  }

  std::string Dir;
};

TEST_F(PlatformTest, RangeLocksConflictBetweenHandlesAndThroughTheSameHandle) {
  Put("t.dat", "x");
  int32_t A = OSFileOpen(Path("t.dat"), false, false);
  int32_t B = OSFileOpen(Path("t.dat"), true, false);  // read-only handles lock too
  ASSERT_GE(A, 0);
  ASSERT_GE(B, 0);
  EXPECT_TRUE(OSFileLock(A, 100, 10));
  EXPECT_FALSE(OSFileLock(B, 105, 1));    // another handle of this process
  EXPECT_FALSE(OSFileLock(A, 109, 5));    // the same handle
  EXPECT_TRUE(OSFileLock(B, 110, 5));     // adjacent range
  EXPECT_FALSE(OSFileUnlock(A, 100, 5));  // part of a granted range
  EXPECT_FALSE(OSFileUnlock(A, 100, 15));
  EXPECT_FALSE(OSFileUnlock(B, 100, 10)); // granted to the other handle
  EXPECT_FALSE(OSFileUnlock(A, 200, 1));  // never granted
  EXPECT_TRUE(OSFileUnlock(A, 100, 10));
  EXPECT_FALSE(OSFileUnlock(A, 100, 10));
  EXPECT_TRUE(OSFileLock(B, 100, 10));
  // The unlock of one range leaves the handle's neighbouring range held.
  EXPECT_TRUE(OSFileUnlock(B, 110, 5));
  EXPECT_FALSE(OSFileLock(A, 100, 1));
  EXPECT_TRUE(OSFileLock(A, 110, 5));

  // 64-bit offsets up to the top of the large-file layout; empty, negative
  // and share-byte ranges are refused.
  EXPECT_TRUE(OSFileLock(A, INT64_C(0x7FFFFFFFFFFFFFFF), 1));
  EXPECT_TRUE(OSFileLock(A, INT64_C(0x7FFFFFFFFFFF0000), 0xFFFF));
  EXPECT_FALSE(OSFileLock(B, INT64_C(0x7FFFFFFFFFFF8000), 1));
  EXPECT_TRUE(OSFileLock(B, INT64_C(0xFFFFFFFF), 1));
  EXPECT_FALSE(OSFileLock(A, INT64_C(0x7FFFFFFFFFFFFFFF), 2));
  EXPECT_FALSE(OSFileLock(A, 0, 0));
  EXPECT_FALSE(OSFileLock(A, -1, 1));
  EXPECT_FALSE(OSFileLock(A, OSShareLockByte - 1, 2));
  EXPECT_FALSE(OSFileLock(-5, 0, 1));
  EXPECT_EQ(OSLastNativeError(), QORVEL_OSEBADF);

  // Closing a handle releases its ranges for the other.
  EXPECT_TRUE(OSFileClose(A));
  EXPECT_TRUE(OSFileLock(B, INT64_C(0x7FFFFFFFFFFF0000), 0xFFFF));
  EXPECT_TRUE(OSFileClose(B));
  EXPECT_FALSE(OSFileClose(B));
}

// Many ranges held at once, taken and given back in scattered order through
// two handles: a new range meets exactly the held ones it overlaps, the
// gaps between them stay free, and an unlock gives back only its own range.
TEST_F(PlatformTest, ManyHeldRangesConflictOnlyWhereTheyOverlap) {
  Put("t.dat", "x");
  const int32_t H[2] = {OSFileOpen(Path("t.dat"), false, false), OSFileOpen(Path("t.dat"), false, false)};
  ASSERT_GE(H[0], 0);
  ASSERT_GE(H[1], 0);
  constexpr int64_t Count = 500, Base = INT64_C(0x100000000);
  // Range K is bytes Base + 10K .. Base + 10K + 4, held through handle K % 2.
  auto First = [](int64_t K) { return Base + 10 * K; };
  auto Scattered = [](int64_t I) { return (I * 211) % Count; };
  for (int64_t I = 0; I < Count; ++I) ASSERT_TRUE(OSFileLock(H[Scattered(I) % 2], First(Scattered(I)), 5));
  auto Free = [&](int64_t From, int64_t Length) {
    for (int64_t K = 0; K < Count; ++K)
      if (First(K) <= From + Length - 1 && From <= First(K) + 4) return false;
    return true;
  };
  // Inside, across either end, around, and in the gaps, at both ends of
  // the held area and within it.
  const int64_t Cases[][2] = {{0, 1},  {0, 5},  {-2, 3}, {4, 1}, {4, 7},     {-1, 1},
                              {5, 5},  {6, 3},  {5, 16}, {-5, 5}, {-100, 100}, {-3, 11}};
  for (int64_t K : {int64_t(0), int64_t(1), int64_t(250), Count - 1})
    for (const auto& C : Cases)
      for (int32_t Handle : H) {
        const int64_t From = First(K) + C[0];
        const bool Granted = OSFileLock(Handle, From, C[1]);
        EXPECT_EQ(Granted, Free(From, C[1])) << K << " " << C[0] << "+" << C[1];
        if (Granted) {
          EXPECT_TRUE(OSFileUnlock(Handle, From, C[1]));
        }
      }
  // Only the granting handle gives a range back, and only whole.
  EXPECT_FALSE(OSFileUnlock(H[1], First(2), 5));
  EXPECT_FALSE(OSFileUnlock(H[0], First(2), 4));
  EXPECT_FALSE(OSFileUnlock(H[0], First(2) + 1, 4));
  EXPECT_FALSE(OSFileUnlock(H[0], First(2), 15));
  for (int64_t I = 0; I < Count; I += 2) ASSERT_TRUE(OSFileUnlock(H[Scattered(I) % 2], First(Scattered(I)), 5));
  for (int64_t I = 0; I < Count; ++I)
    EXPECT_EQ(OSFileLock(H[0], First(Scattered(I)) + 2, 1), I % 2 == 0) << I;
  // A close gives back every range of its handle and none of the other's.
  EXPECT_TRUE(OSFileClose(H[1]));
  std::vector<bool> Kept(Count, false);
  for (int64_t I = 1; I < Count; I += 2) Kept[size_t(Scattered(I))] = true;
  for (int64_t K = 0; K < Count; ++K)
    EXPECT_EQ(OSFileLock(H[0], First(K) + 4, 1), !(Kept[size_t(K)] && K % 2 == 0)) << K;
  EXPECT_TRUE(OSFileClose(H[0]));
}

// Neighbouring ranges of one handle go back with one call, but only when
// they cover the span exactly; otherwise nothing is released.
TEST_F(PlatformTest, RunsOfNeighbouringRangesGoBackWhole) {
  Put("t.dat", "x");
  const int32_t A = OSFileOpen(Path("t.dat"), false, false), B = OSFileOpen(Path("t.dat"), false, false);
  ASSERT_GE(A, 0);
  ASSERT_GE(B, 0);
  // A holds 100..109 as ten one-byte ranges and 110..119 as one; B holds 120.
  for (int64_t Byte = 100; Byte < 110; ++Byte) ASSERT_TRUE(OSFileLock(A, Byte, 1));
  ASSERT_TRUE(OSFileLock(A, 110, 10));
  ASSERT_TRUE(OSFileLock(B, 120, 1));
  ASSERT_TRUE(OSFileLock(A, 130, 1));
  const int64_t Refused[][2] = {
      {99, 5},    // starts before the held bytes
      {105, 6},   // ends on the first byte of the ten-byte range
      {100, 15},  // ends inside the ten-byte range
      {100, 21},  // reaches B's byte
      {100, 31},  // crosses the gap to 130
      {120, 1},   // B's byte
      {0, 0},     // empty
  };
  for (const auto& R : Refused) EXPECT_FALSE(OSFileUnlockRun(A, R[0], R[1])) << R[0] << "+" << R[1];
  // Nothing of A's was released by the refusals.
  for (int64_t Byte : {int64_t(100), int64_t(105), int64_t(115), int64_t(130)})
    EXPECT_FALSE(OSFileLock(B, Byte, 1)) << Byte;
  EXPECT_TRUE(OSFileUnlockRun(A, 102, 3));   // part of the run, whole ranges
  EXPECT_TRUE(OSFileLock(B, 103, 1));
  EXPECT_TRUE(OSFileUnlockRun(A, 105, 15));  // the rest, up to B's byte
  EXPECT_TRUE(OSFileUnlockRun(A, 100, 2));
  EXPECT_TRUE(OSFileLock(B, 100, 3));
  EXPECT_TRUE(OSFileLock(B, 105, 15));
  EXPECT_TRUE(OSFileUnlockRun(A, 130, 1));
  EXPECT_FALSE(OSFileUnlockRun(-3, 100, 1));
  EXPECT_TRUE(OSFileClose(A));
  EXPECT_TRUE(OSFileClose(B));
}

// Bytes taken with one call are each granted on their own: released
// alone, in runs or at close; a span that meets a granted byte is refused
// whole.
TEST_F(PlatformTest, BytesLockedTogetherAreGrantedOneByOne) {
  Put("t.dat", "x");
  const int32_t A = OSFileOpen(Path("t.dat"), false, false), B = OSFileOpen(Path("t.dat"), false, false);
  ASSERT_GE(A, 0);
  ASSERT_GE(B, 0);
  ASSERT_TRUE(OSFileLock(B, 120, 1));
  const int64_t Refused[][2] = {{110, 20}, {120, 1}, {115, 6}, {100, 0}, {-1, 5}, {OSShareLockByte - 2, 4}};
  for (const auto& R : Refused) EXPECT_FALSE(OSFileLockBytes(A, R[0], R[1])) << R[0] << "+" << R[1];
  EXPECT_FALSE(OSFileLockBytes(-3, 100, 1));
  // The refusals took nothing.
  EXPECT_TRUE(OSFileLock(B, 110, 10));
  EXPECT_TRUE(OSFileUnlock(B, 110, 10));
  ASSERT_TRUE(OSFileLockBytes(A, 100, 20));
  for (int64_t Byte : {int64_t(100), int64_t(107), int64_t(119)}) EXPECT_FALSE(OSFileLock(B, Byte, 1)) << Byte;
  EXPECT_FALSE(OSFileLock(A, 105, 1));
  EXPECT_FALSE(OSFileUnlock(A, 100, 20));  // not granted as one range
  EXPECT_TRUE(OSFileUnlock(A, 107, 1));
  EXPECT_TRUE(OSFileLock(B, 107, 1));
  EXPECT_TRUE(OSFileUnlockRun(A, 100, 7));
  EXPECT_TRUE(OSFileLock(B, 100, 7));
  EXPECT_FALSE(OSFileLock(B, 108, 1));
  EXPECT_TRUE(OSFileClose(A));
  EXPECT_TRUE(OSFileLock(B, 108, 12));
  EXPECT_TRUE(OSFileClose(B));
}

// Runs of bytes from several calls, released in pieces that cut into them
// at either end, in their middle and across their borders: exactly the
// bytes named go back, each of the others stays held, and the refused
// releases change nothing.
TEST_F(PlatformTest, BytesLockedTogetherGoBackInAnyPieces) {
  Put("t.dat", "x");
  const int32_t A = OSFileOpen(Path("t.dat"), false, false), B = OSFileOpen(Path("t.dat"), false, false);
  ASSERT_GE(A, 0);
  ASSERT_GE(B, 0);
  // A: 100..115 and 116..147 in two calls, 148..151 as one range.
  ASSERT_TRUE(OSFileLockBytes(A, 100, 16));
  ASSERT_TRUE(OSFileLockBytes(A, 116, 32));
  ASSERT_TRUE(OSFileLock(A, 148, 4));
  std::vector<bool> Held(160, false);
  for (int64_t Byte = 100; Byte < 152; ++Byte) Held[size_t(Byte)] = true;
  const auto Release = [&](int64_t Offset, int64_t Length) {
    for (int64_t Byte = Offset; Byte < Offset + Length; ++Byte) Held[size_t(Byte)] = false;
  };
  struct TStep {
    int64_t Offset, Length;
    bool Run, Granted;
  };
  const TStep Steps[] = {
      {107, 1, false, true},   // a middle byte alone
      {107, 1, false, false},  // no longer held
      {100, 2, false, false},  // two bytes are not one range
      {100, 1, false, true},   // the first byte of a run
      {147, 1, false, true},   // the last byte of the second run
      {103, 6, true, false},   // meets the byte released before
      {110, 10, true, true},   // across the border of the two runs
      {101, 6, true, true},    // what is left of the first run's head
      {125, 30, true, false},  // beyond A's range at 148
      {130, 18, true, false},  // meets 147, released before
      {148, 2, false, false},  // part of a range granted as one
      {148, 4, false, true},   // the range granted as one
      {121, 5, true, true},    // a middle piece of the second run
  };
  for (const TStep& S : Steps) {
    const bool Done = S.Run ? OSFileUnlockRun(A, S.Offset, S.Length) : OSFileUnlock(A, S.Offset, S.Length);
    EXPECT_EQ(Done, S.Granted) << S.Offset << "+" << S.Length;
    if (Done) Release(S.Offset, S.Length);
    for (int64_t Byte = 98; Byte < 154; ++Byte)
      ASSERT_EQ(OSFileLock(B, Byte, 1), !Held[size_t(Byte)]) << "after " << S.Offset << "+" << S.Length << ": " << Byte;
    for (int64_t Byte = 98; Byte < 154; ++Byte) {
      if (Held[size_t(Byte)]) continue;
      ASSERT_TRUE(OSFileUnlock(B, Byte, 1)) << Byte;
    }
  }
  // The rest: 108..109, 120 and 126..146.
  EXPECT_TRUE(OSFileUnlockRun(A, 108, 2));
  EXPECT_TRUE(OSFileUnlockRun(A, 126, 21));
  EXPECT_TRUE(OSFileUnlock(A, 120, 1));
  EXPECT_TRUE(OSFileLock(B, 100, 52));
  EXPECT_TRUE(OSFileClose(A));
  EXPECT_TRUE(OSFileClose(B));
}

// Single bytes locked one call at a time next to each other (below, above,
// closing the gap between two runs, beside a run of bytes and beside a
// range granted as one) stay locks of their own: each goes back alone or
// with its neighbours, the range granted as one only whole, and the other
// handle finds exactly the bytes still held.
TEST_F(PlatformTest, NeighbouringSingleBytesStayLocksOfTheirOwn) {
  Put("t.dat", "x");
  const int32_t A = OSFileOpen(Path("t.dat"), false, false), B = OSFileOpen(Path("t.dat"), false, false);
  ASSERT_GE(A, 0);
  ASSERT_GE(B, 0);
  std::vector<bool> Held(140, false);
  const auto Take = [&](int64_t Offset, int64_t Length, bool Bytes) {
    ASSERT_TRUE(Bytes ? OSFileLockBytes(A, Offset, Length) : OSFileLock(A, Offset, Length)) << Offset;
    for (int64_t Byte = Offset; Byte < Offset + Length; ++Byte) Held[size_t(Byte)] = true;
  };
  Take(130, 4, false);                                   // one range: 130..133
  for (int64_t Byte = 110; Byte >= 105; --Byte) Take(Byte, 1, false);  // downwards
  for (int64_t Byte = 112; Byte <= 115; ++Byte) Take(Byte, 1, false);  // upwards
  Take(111, 1, false);                                   // closes the gap: 105..115
  Take(116, 4, true);                                    // a run of bytes above
  Take(129, 1, false);                                   // below the range
  Take(134, 1, false);                                   // above the range
  EXPECT_FALSE(OSFileLock(A, 108, 1));
  EXPECT_FALSE(OSFileLockBytes(A, 104, 2));
  struct TStep {
    int64_t Offset, Length;
    bool Run, Granted;
  };
  const TStep Steps[] = {
      {105, 2, false, false},  // two single bytes are not one range
      {108, 1, false, true},   // a middle byte alone
      {108, 1, false, false},  // no longer held
      {105, 1, false, true},   // the lowest
      {115, 1, false, true},   // between a single byte and a run of bytes
      {130, 1, false, false},  // part of the range granted as one
      {129, 6, true, true},    // the range with its neighbours
      {109, 6, true, true},    // across bytes that were taken apart
      {106, 3, true, false},   // meets 108, released before
      {106, 2, true, true},
      {116, 4, true, true},
  };
  for (const TStep& S : Steps) {
    const bool Done = S.Run ? OSFileUnlockRun(A, S.Offset, S.Length) : OSFileUnlock(A, S.Offset, S.Length);
    EXPECT_EQ(Done, S.Granted) << S.Offset << "+" << S.Length;
    if (Done)
      for (int64_t Byte = S.Offset; Byte < S.Offset + S.Length; ++Byte) Held[size_t(Byte)] = false;
    for (int64_t Byte = 100; Byte < 140; ++Byte) {
      ASSERT_EQ(OSFileLock(B, Byte, 1), !Held[size_t(Byte)]) << "after " << S.Offset << "+" << S.Length << ": " << Byte;
      if (!Held[size_t(Byte)]) {
        ASSERT_TRUE(OSFileUnlock(B, Byte, 1)) << Byte;
      }
    }
  }
  EXPECT_TRUE(OSFileLock(B, 100, 40));
  EXPECT_TRUE(OSFileClose(A));
  EXPECT_TRUE(OSFileClose(B));
}

// A lock released alone leaves its bookkeeping for the next grant: the
// entry then belongs to whichever handle and kind of lock took it.
TEST_F(PlatformTest, AReleasedLocksEntryServesTheNextGrantAsItsOwn) {
  Put("t.dat", "x");
  const int32_t A = OSFileOpen(Path("t.dat"), false, false), B = OSFileOpen(Path("t.dat"), false, false);
  ASSERT_GE(A, 0);
  ASSERT_GE(B, 0);
  ASSERT_TRUE(OSFileLock(A, 10, 1));
  ASSERT_TRUE(OSFileUnlock(A, 10, 1));
  ASSERT_TRUE(OSFileLock(B, 20, 10));       // one range, through the other handle
  EXPECT_FALSE(OSFileUnlock(A, 20, 10));    // not A's
  EXPECT_FALSE(OSFileLock(A, 25, 1));
  EXPECT_FALSE(OSFileUnlock(B, 20, 1));     // a range granted as one goes whole
  EXPECT_TRUE(OSFileLock(A, 10, 1));        // the byte released before is free
  EXPECT_TRUE(OSFileUnlock(B, 20, 10));
  EXPECT_TRUE(OSFileLock(A, 25, 1));        // the range is gone with its entry
  ASSERT_TRUE(OSFileUnlock(A, 10, 1));
  ASSERT_TRUE(OSFileLock(B, 9, 1));         // a single byte: joins its neighbours
  EXPECT_TRUE(OSFileLock(B, 8, 1));
  EXPECT_FALSE(OSFileLock(A, 8, 2));
  EXPECT_TRUE(OSFileUnlockRun(B, 8, 2));
  EXPECT_TRUE(OSFileLock(A, 8, 3));
  // A failed grant leaves the entry unused and the bytes free.
  EXPECT_FALSE(OSFileLock(B, 25, 1));
  EXPECT_TRUE(OSFileUnlock(A, 25, 1));
  EXPECT_TRUE(OSFileLock(B, 25, 1));
  EXPECT_TRUE(OSFileClose(A));
  EXPECT_TRUE(OSFileClose(B));
}

// A run of bytes growing down byte by byte until it meets another handle's
// range (and a range of its own granted as one): every byte stays found,
// held against the other handle and released on its own.
TEST_F(PlatformTest, ARunGrowingDownMeetsTheRangesBelowIt) {
  Put("t.dat", "x");
  const int32_t A = OSFileOpen(Path("t.dat"), false, false), B = OSFileOpen(Path("t.dat"), false, false);
  ASSERT_GE(A, 0);
  ASSERT_GE(B, 0);
  ASSERT_TRUE(OSFileLock(B, 40, 5));   // B: 40..44
  ASSERT_TRUE(OSFileLock(A, 30, 3));   // A, granted as one: 30..32
  for (int64_t Byte = 60; Byte >= 45; --Byte) ASSERT_TRUE(OSFileLock(A, Byte, 1)) << Byte;
  for (int64_t Byte = 39; Byte >= 33; --Byte) ASSERT_TRUE(OSFileLock(A, Byte, 1)) << Byte;
  for (int64_t Byte = 28; Byte <= 62; ++Byte) {
    const bool Free = Byte < 30 || Byte > 60;
    EXPECT_EQ(OSFileLock(B, Byte, 1), Free) << Byte;
    if (Free) {
      ASSERT_TRUE(OSFileUnlock(B, Byte, 1)) << Byte;
    }
  }
  EXPECT_FALSE(OSFileUnlock(A, 44, 1));          // B's
  EXPECT_FALSE(OSFileUnlockRun(A, 39, 7));       // crosses B's range
  EXPECT_TRUE(OSFileUnlock(A, 45, 1));           // the run's lowest byte above B
  EXPECT_TRUE(OSFileUnlock(A, 33, 1));           // the lowest below B
  EXPECT_TRUE(OSFileLock(B, 45, 1));
  EXPECT_TRUE(OSFileLock(B, 33, 1));
  EXPECT_TRUE(OSFileUnlockRun(A, 46, 15));
  EXPECT_TRUE(OSFileUnlockRun(A, 34, 6));
  EXPECT_TRUE(OSFileUnlock(A, 30, 3));
  EXPECT_TRUE(OSFileUnlock(B, 40, 5));
  EXPECT_FALSE(OSFileLock(A, 30, 30));           // B's two single bytes remain
  EXPECT_TRUE(OSFileUnlock(B, 45, 1));
  EXPECT_TRUE(OSFileUnlock(B, 33, 1));
  EXPECT_TRUE(OSFileLock(A, 30, 30));
  EXPECT_TRUE(OSFileClose(A));
  EXPECT_TRUE(OSFileClose(B));
}

TEST_F(PlatformTest, ThreadsSharingAHandleNeverHoldOneRangeTogether) {
  Put("t.dat", "x");
  int32_t H = OSFileOpen(Path("t.dat"), false, false);
  ASSERT_GE(H, 0);
  std::atomic<int32_t> Holders{0};
  std::atomic<bool> Overlap{false};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&] {
      for (int I = 0; I < 500; ++I) {
        if (!OSFileLock(H, 4096, 16)) continue;
        if (Holders.fetch_add(1) != 0) Overlap = true;
        Holders.fetch_sub(1);
        if (!OSFileUnlock(H, 4096, 16)) Overlap = true;
      }
    });
  for (auto& T : Threads) T.join();
  EXPECT_FALSE(Overlap.load());
  EXPECT_TRUE(OSFileLock(H, 4096, 16));
  EXPECT_TRUE(OSFileClose(H));
}

// A process that may only read a file gets a shared open, but neither an
// exclusive open nor a range lock: a read lock could not exclude a second such
// process, so the exclusion is refused rather than weakened. Run as a user
// without write permission (a child that drops root).
TEST_F(PlatformTest, ReadOnlyOpenerIsRefusedExclusionsItCannotHold) {
  Put("r.dat", "x");
  ASSERT_EQ(::chmod(Dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Path("r.dat").c_str(), 0444), 0);
  pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    int Fail = 0;
    int32_t H = OSFileOpen(Path("r.dat"), true, false);
    if (H < 0) ::_exit(11);
    if (OSFileLock(H, 100, 1) || OSLastNativeError() != QORVEL_OSEACCES) Fail |= 1;
    if (OSFileOpen(Path("r.dat"), true, true) >= 0 || OSLastNativeError() != QORVEL_OSEACCES) Fail |= 2;
    if (OSFileOpen(Path("r.dat"), false, true) >= 0) Fail |= 4;
    int32_t Second = OSFileOpen(Path("r.dat"), true, false);  // shared opens still meet
    if (Second < 0) Fail |= 8;
    OSFileClose(Second);
    if (!OSFileClose(H)) Fail |= 16;
    ::_exit(Fail);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
}

TEST_F(PlatformTest, ForkedChildIsRefusedWhatTheParentHolds) {
  Put("t.dat", "x");
  int Go[2], Done[2];
  ASSERT_EQ(::pipe(Go), 0);
  ASSERT_EQ(::pipe(Done), 0);
  pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    char C;
    if (::read(Go[0], &C, 1) != 1) ::_exit(10);
    int Fail = 0;
    int32_t H = OSFileOpen(Path("t.dat"), false, false);
    if (H < 0) ::_exit(11);
    if (OSFileLock(H, 1000, 10)) Fail |= 1;   // held by the parent
    if (!OSFileLock(H, 2000, 10)) Fail |= 2;  // free
    if (OSFileOpen(Path("t.dat"), false, true) >= 0 || OSLastNativeError() != QORVEL_OSEACCES) Fail |= 4;
    if (OSFileDelete(Path("t.dat"))) Fail |= 8;
    if (::write(Done[1], "d", 1) != 1) Fail |= 16;
    if (::read(Go[0], &C, 1) != 1) Fail |= 32;  // the parent has tried our range
    ::_exit(Fail);
  }
  int32_t H = OSFileOpen(Path("t.dat"), false, false);
  ASSERT_GE(H, 0);
  ASSERT_TRUE(OSFileLock(H, 1000, 10));
  ASSERT_EQ(::write(Go[1], "g", 1), 1);
  char C;
  ASSERT_EQ(::read(Done[0], &C, 1), 1);
  EXPECT_FALSE(OSFileLock(H, 2005, 1));  // held by the child
  ASSERT_EQ(::write(Go[1], "g", 1), 1);
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_TRUE(OSFileLock(H, 2005, 1));  // the child's exit released it
  EXPECT_TRUE(OSFileClose(H));
  for (int Fd : {Go[0], Go[1], Done[0], Done[1]}) ::close(Fd);
}

TEST_F(PlatformTest, ShareModes) {
  enum TMode { Shared, SharedRO, Exclusive, ExclusiveRO, Create };
  auto Open = [&](TMode M) {
    switch (M) {
      case Shared: return OSFileOpen(Path("s.dat"), false, false);
      case SharedRO: return OSFileOpen(Path("s.dat"), true, false);
      case Exclusive: return OSFileOpen(Path("s.dat"), false, true);
      case ExclusiveRO: return OSFileOpen(Path("s.dat"), true, true);
      case Create: return OSFileCreate(Path("s.dat"));
    }
    return -1;
  };
  struct {
    TMode First, Second;
    bool SecondOpens;
  } Cases[] = {
      {Shared, Shared, true},         {Shared, SharedRO, true},      {Shared, Exclusive, false},
      {SharedRO, ExclusiveRO, false}, {Exclusive, Shared, false},    {ExclusiveRO, SharedRO, false},
      {Exclusive, Exclusive, false},  {Shared, Create, false},       {SharedRO, Create, false},
      {Create, SharedRO, false},      {Exclusive, Create, false},
  };
  for (const auto& T : Cases) {
    SCOPED_TRACE(::testing::Message() << T.First << " then " << T.Second);
    Put("s.dat", "content");
    int32_t A = Open(T.First);
    ASSERT_GE(A, 0);
    int32_t B = Open(T.Second);
    if (T.SecondOpens) {
      EXPECT_GE(B, 0);
      EXPECT_TRUE(OSFileClose(B));
    } else {
      EXPECT_EQ(B, -1);
      EXPECT_EQ(OSLastNativeError(), QORVEL_OSEACCES);
    }
    EXPECT_TRUE(OSFileClose(A));
    // A refused create never empties the file another opener holds.
    if (T.First != Create) {
      EXPECT_EQ(Get("s.dat"), "content");
    }
  }
  // Once the holder is gone, a create empties the file.
  int32_t C = OSFileCreate(Path("s.dat"));
  ASSERT_GE(C, 0);
  EXPECT_EQ(OSFileSeek(C, 0, 2), 0);
  EXPECT_TRUE(OSFileClose(C));
}

TEST_F(PlatformTest, MissingFilesAndFolders) {
  ::mkdir(Path("sub").c_str(), 0777);
  struct {
    const char* Name;
    int32_t Code;
  } Cases[] = {{"none.dat", QORVEL_OSENOENT}, {"nodir/none.dat", QORVEL_OSENOENT}, {"sub", QORVEL_OSEACCES}};
  for (const auto& T : Cases) {
    SCOPED_TRACE(T.Name);
    EXPECT_EQ(OSFileOpen(Path(T.Name), false, false), -1);
    EXPECT_EQ(OSLastNativeError(), T.Code);
    EXPECT_EQ(OSFileOpen(Path(T.Name), true, true), -1);
    EXPECT_EQ(OSLastNativeError(), T.Code);
    EXPECT_FALSE(OSFileExists(Path(T.Name)));
  }
  EXPECT_EQ(OSFileOpen(Path("none.dat"), false, false), -1);
  EXPECT_EQ(OSLastError(), ENOENT);
  EXPECT_EQ(OSFileAttr(Path("none.dat")), -1);
  EXPECT_EQ(OSLastNativeError(), QORVEL_OSENOENT);
  EXPECT_FALSE(OSFileDelete(Path("none.dat")));
  EXPECT_EQ(OSLastNativeError(), QORVEL_OSENOENT);
  EXPECT_FALSE(OSFileDelete(Path("sub")));
  EXPECT_EQ(OSLastNativeError(), QORVEL_OSEACCES);
  EXPECT_EQ(OSFileCreate(Path("sub")), -1);
  EXPECT_EQ(OSLastNativeError(), QORVEL_OSEACCES);
  EXPECT_EQ(OSFileCreate(Path("nodir/x.dat")), -1);
  EXPECT_EQ(OSLastNativeError(), QORVEL_OSENOENT);
}

TEST_F(PlatformTest, RenameNeverReplacesAndHeldFilesStay) {
  Put("a.dat", "A");
  Put("b.dat", "B");
  EXPECT_FALSE(OSFileRename(Path("a.dat"), Path("b.dat")));
  EXPECT_EQ(OSLastNativeError(), QORVEL_OSEACCES);
  EXPECT_EQ(Get("a.dat"), "A");
  EXPECT_EQ(Get("b.dat"), "B");
  EXPECT_TRUE(OSFileRename(Path("a.dat"), Path("c.dat")));
  EXPECT_FALSE(OSFileExists(Path("a.dat")));
  EXPECT_EQ(Get("c.dat"), "A");

  // Held files are neither renamed nor deleted, by shared or exclusive openers.
  for (bool Exclusive : {false, true}) {
    int32_t H = OSFileOpen(Path("c.dat"), true, Exclusive);
    ASSERT_GE(H, 0);
    EXPECT_FALSE(OSFileRename(Path("c.dat"), Path("d.dat")));
    EXPECT_EQ(OSLastNativeError(), QORVEL_OSEACCES);
    EXPECT_FALSE(OSFileDelete(Path("c.dat")));
    EXPECT_EQ(OSLastNativeError(), QORVEL_OSEACCES);
    EXPECT_TRUE(OSFileClose(H));
  }

  // A file system that refuses the no-replace flag: link and unlink keep the rule.
  {
    TFaultInjector Faults;
    Faults.FailNth(TSysCallKind::Rename, 1, EINVAL, true);
    EXPECT_FALSE(OSFileRename(Path("c.dat"), Path("b.dat")));
    EXPECT_EQ(Get("b.dat"), "B");
    EXPECT_TRUE(OSFileRename(Path("c.dat"), Path("d.dat")));
    EXPECT_EQ(Get("d.dat"), "A");
    EXPECT_FALSE(OSFileExists(Path("c.dat")));
  }
  EXPECT_TRUE(OSFileDelete(Path("d.dat")));
  EXPECT_FALSE(OSFileExists(Path("d.dat")));
}

TEST_F(PlatformTest, ReadWriteSeekAndEndOfFile) {
  int32_t H = OSFileCreate(Path("f.dat"));
  ASSERT_GE(H, 0);
  EXPECT_EQ(OSFileWrite(H, "0123456789", 10), 10);
  EXPECT_EQ(OSFileSeek(H, 0, 1), 10);
  EXPECT_EQ(OSFileSeek(H, -4, 2), 6);
  char Buf[16] = {};
  EXPECT_EQ(OSFileRead(H, Buf, 16), 4);  // fewer at the end
  EXPECT_EQ(std::string(Buf, 4), "6789");
  EXPECT_EQ(OSFileRead(H, Buf, 16), 0);
  EXPECT_EQ(OSFileWriteAt(H, "ab", 2, 2), 2);
  EXPECT_EQ(OSFileReadAt(H, Buf, 4, 1), 4);
  EXPECT_EQ(std::string(Buf, 4), "1ab4");
  EXPECT_EQ(OSFileSeek(H, 0, 1), 10);  // positioned calls keep the position
  EXPECT_EQ(OSFileSeek(H, 5, 0), 5);
  EXPECT_TRUE(OSSetEndOfFile(H));
  EXPECT_EQ(OSFileSeek(H, 0, 2), 5);
  EXPECT_EQ(OSFileSeek(H, 0, 7), -1);
  EXPECT_EQ(OSFileRead(H, Buf, -1), -1);
  // 64-bit positions, also in the 32-bit build.
  const int64_t Far = INT64_C(5000000000);
  EXPECT_EQ(OSFileSeek(H, Far, 0), Far);
  EXPECT_EQ(OSFileWrite(H, "z", 1), 1);
  EXPECT_EQ(OSFileSeek(H, 0, 2), Far + 1);
  EXPECT_EQ(OSFileReadAt(H, Buf, 1, Far), 1);
  EXPECT_EQ(Buf[0], 'z');
  EXPECT_TRUE(OSFileFlush(H));
  EXPECT_TRUE(OSFileClose(H));
  EXPECT_EQ(OSSizeOfFile(Path("f.dat")), Far + 1);

  int32_t R = OSFileOpen(Path("f.dat"), true, false);
  ASSERT_GE(R, 0);
  EXPECT_EQ(OSFileWrite(R, "x", 1), -1);  // a read-only handle
  EXPECT_EQ(OSLastNativeError(), QORVEL_OSEBADF);
  EXPECT_TRUE(OSFileClose(R));
}

// A copy between files at given offsets, inside the kernel or, where the
// kernel refuses, by reads and writes (the refusal is asked only once); a
// source that ends early gives fewer bytes; a failure says which side failed.
// Neither handle's position moves.
TEST_F(PlatformTest, CopiesBetweenFilesAtOffsets) {
  std::string Source(300000, '\0');
  for (size_t I = 0; I < Source.size(); ++I) Source[I] = static_cast<char>(I * 7 % 251);
  Put("s.dat", Source);
  constexpr TSysCallKind None = TSysCallKind::Count;
  struct {
    const char* Name;
    TSysCallKind Kind;
    int Errno;
    bool Sticky;
    int64_t Count;
    int64_t Result;
    bool KernelAfter;
    bool WriteFailed;
  } Cases[] = {
      {"kernel copy", None, 0, false, 200000, 200000, true, false},
      {"source ends early", None, 0, false, 400000, 299000, true, false},
      {"kernel refuses", TSysCallKind::Write, EXDEV, false, 200000, 200000, false, false},
      {"file system refuses", TSysCallKind::Write, EOPNOTSUPP, false, 400000, 299000, false, false},
      {"disk full", TSysCallKind::Write, ENOSPC, false, 200000, -1, true, true},
      {"refused, then the write fails", TSysCallKind::Write, EINVAL, true, 200000, -1, false, true},
      {"refused, then the read fails", TSysCallKind::Read, EIO, false, 200000, -1, false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Put("t.dat", std::string(60, 'x'));
    int32_t From = OSFileOpen(Path("s.dat"), true, false);
    int32_t To = OSFileOpen(Path("t.dat"), false, false);
    ASSERT_GE(From, 0);
    ASSERT_GE(To, 0);
    int64_t Result;
    bool KernelCopy = true, WriteFailed = false;
    char Buffer[4096];
    {
      TFaultInjector Faults;
      if (C.Kind != None) Faults.FailNth(C.Kind, 1, C.Errno, C.Sticky);
      // A read failure needs the copy through the buffer first.
      if (C.Kind == TSysCallKind::Read) Faults.FailNth(TSysCallKind::Write, 1, ENOSYS);
      Result = OSFileCopyAt(From, 1000, To, 50, C.Count, Buffer, sizeof(Buffer), KernelCopy, WriteFailed);
    }
    EXPECT_EQ(Result, C.Result);
    EXPECT_EQ(KernelCopy, C.KernelAfter);
    EXPECT_EQ(WriteFailed, C.WriteFailed);
    EXPECT_EQ(OSFileSeek(From, 0, 1), 0);
    EXPECT_EQ(OSFileSeek(To, 0, 1), 0);
    EXPECT_TRUE(OSFileClose(From));
    EXPECT_TRUE(OSFileClose(To));
    if (Result >= 0) {
      EXPECT_EQ(Get("t.dat"), std::string(50, 'x') + Source.substr(1000, static_cast<size_t>(Result)));
    }
  }
}

TEST_F(PlatformTest, InjectedFailuresReportTheMappedCode) {
  struct {
    TSysCallKind Kind;
    int Errno;
    int32_t Code;
  } Cases[] = {
      {TSysCallKind::Write, EIO, QORVEL_OSUNKNOWN},
      {TSysCallKind::Read, EBADF, QORVEL_OSEBADF},
      {TSysCallKind::Sync, EROFS, QORVEL_OSEACCES},
      {TSysCallKind::Seek, ESPIPE, QORVEL_OSUNKNOWN},
      {TSysCallKind::Lock, ENOMEM, QORVEL_OSENOMEM},
      {TSysCallKind::Open, EMFILE, QORVEL_OSEMFILE},
  };
  Put("f.dat", "");
  for (const auto& T : Cases) {
    SCOPED_TRACE(static_cast<int>(T.Kind));
    int32_t H = OSFileOpen(Path("f.dat"), false, false);
    ASSERT_GE(H, 0);
    TFaultInjector Faults;
    Faults.FailNth(T.Kind, 2, T.Errno);
    char Buf[4] = {};
    bool FirstOk = false, SecondFailed = false;
    switch (T.Kind) {
      case TSysCallKind::Write:
        FirstOk = OSFileWriteAt(H, "abcd", 4, 0) == 4;
        SecondFailed = OSFileWrite(H, "abcd", 4) == -1;
        break;
      case TSysCallKind::Read:
        FirstOk = OSFileReadAt(H, Buf, 4, 0) >= 0;
        SecondFailed = OSFileRead(H, Buf, 4) == -1;
        break;
      case TSysCallKind::Sync:
        FirstOk = OSFileFlush(H);
        SecondFailed = !OSFileFlush(H);
        break;
      case TSysCallKind::Seek:
        FirstOk = OSFileSeek(H, 2, 0) == 2;
        SecondFailed = OSFileSeek(H, 0, 2) == -1;
        break;
      case TSysCallKind::Lock:
        FirstOk = OSFileLock(H, 0, 1);
        SecondFailed = !OSFileLock(H, 10, 1);
        break;
      case TSysCallKind::Open: {
        int32_t Other = OSFileOpen(Path("f.dat"), false, false);
        FirstOk = Other >= 0;
        OSFileClose(Other);
        SecondFailed = OSFileOpen(Path("f.dat"), false, false) == -1;
        break;
      }
      default: break;
    }
    EXPECT_TRUE(FirstOk);
    EXPECT_TRUE(SecondFailed);
    EXPECT_EQ(OSLastNativeError(), T.Code);
    EXPECT_EQ(OSLastError(), T.Errno);
    if (T.Kind == TSysCallKind::Lock) {
      EXPECT_TRUE(OSFileLock(H, 10, 1));  // a failed lock left nothing granted
      EXPECT_TRUE(OSFileUnlock(H, 10, 1));
      EXPECT_TRUE(OSFileUnlock(H, 0, 1));
    }
    EXPECT_TRUE(OSFileClose(H));
  }
}

TEST_F(PlatformTest, UnsyncedWritesCanBeDropped) {
  int32_t H = OSFileCreate(Path("f.dat"));
  ASSERT_GE(H, 0);
  TFaultInjector Faults;
  Faults.HoldUnsyncedWrites();
  ASSERT_EQ(OSFileWrite(H, "durable", 7), 7);
  ASSERT_TRUE(OSFileFlush(H));
  ASSERT_EQ(OSFileWriteAt(H, "LOST", 4, 2), 4);
  ASSERT_EQ(OSFileWriteAt(H, "tail", 4, 7), 4);
  ASSERT_TRUE(OSFileSeek(H, 3, 0) == 3 && OSSetEndOfFile(H));
  EXPECT_TRUE(OSFileClose(H));
  Faults.DropUnsyncedWrites();
  EXPECT_EQ(Get("f.dat"), "durable");

  // Garbling leaves the synced bytes and spoils the unsynced ones.
  H = OSFileOpen(Path("f.dat"), false, false);
  ASSERT_GE(H, 0);
  Faults.HoldUnsyncedWrites();
  ASSERT_EQ(OSFileWriteAt(H, "XY", 2, 7), 2);
  Faults.GarbleUnsyncedWrites();
  std::string Text = Get("f.dat");
  ASSERT_EQ(Text.size(), 9u);
  EXPECT_EQ(Text.substr(0, 7), "durable");
  EXPECT_NE(Text.substr(7), "XY");
  EXPECT_TRUE(OSFileClose(H));
}

TEST_F(PlatformTest, FindFileIgnoringCase) {
  Put("Customer.DAT", "1");
  Put("CUSTOMER.dat", "2");
  Put("orders.dat", "3");
  ::mkdir(Path("Folder.dat").c_str(), 0777);
  struct TCase {
    const char* Name;
    const char* Found;
  };
  for (const TCase& C : {TCase{"orders.dat", "orders.dat"}, TCase{"ORDERS.DAT", "orders.dat"},
                         TCase{"customer.dat", "CUSTOMER.dat"}, TCase{"Customer.DAT", "Customer.DAT"},
                         TCase{"customers.dat", ""}, TCase{"folder.dat", ""}, TCase{"Folder.dat", ""},
                         TCase{"order?.dat", ""}, TCase{"", ""}}) {
    const std::string Expected = *C.Found == '\0' ? "" : Path(C.Found);
    EXPECT_EQ(OSFindFileIgnoringCase(Path(C.Name)), Expected) << C.Name;
  }
  EXPECT_EQ(OSFindFileIgnoringCase(Path("missing/") + "a.dat"), "");

  // Several names at once: a missing one of the first Deciding names calls
  // for the one pass, which resolves every missing name.
  Put("orders.IDX", "4");
  std::vector<std::string> Names = {Path("ORDERS.dat"), Path("ORDERS.idx"), Path("ORDERS.blb")};
  OSFindFilesIgnoringCase(Names, 2);
  EXPECT_EQ(Names, (std::vector<std::string>{Path("orders.dat"), Path("orders.IDX"), ""}));
  Names = {Path("orders.dat"), Path("ORDERS.IDX")};
  OSFindFilesIgnoringCase(Names, 1);
  EXPECT_EQ(Names, (std::vector<std::string>{Path("orders.dat"), ""})) << "no pass when the deciding names exist";
}

TEST_F(PlatformTest, FileQueriesAndListing) {
  Put("One.DAT", "1");
  Put("two.dat", "22");
  Put("three.idx", "333");
  Put(".hidden.dat", "h");
  Put("noext", "n");
  ::mkdir(Path("folder.dat").c_str(), 0777);
  std::vector<std::string> L;
  OSListFiles(L, Path("*.dat"), true);
  EXPECT_EQ(L, (std::vector<std::string>{"One.DAT", "two.dat"}));
  OSListFiles(L, Path("*.dat"), false);
  EXPECT_EQ(L, (std::vector<std::string>{"One", "two"}));
  OSListFiles(L, Path("*.*"), true);
  EXPECT_EQ(L.size(), 4u);  // noext too
  OSListFiles(L, Path("t?o.*"), true);
  EXPECT_EQ(L, (std::vector<std::string>{"two.dat"}));

  EXPECT_TRUE(OSFileExists(Path(".hidden.dat")));
  EXPECT_FALSE(OSFileExists(Path("folder.dat")));
  EXPECT_EQ(OSFileAge(Path("folder.dat")), -1);
  EXPECT_NE(OSFileAge(Path("two.dat")), -1);
  EXPECT_TRUE(OSFileExists(Path("*.idx")));
  EXPECT_EQ(OSSizeOfFile(Path("three.idx")), 3);
  EXPECT_EQ(OSSizeOfFile(Path("*.idx")), 3);
  EXPECT_EQ(OSSizeOfFile(Path("missing")), 0);
  EXPECT_NEAR(OSTimeStampOfFile(Path("two.dat")), Now(), 1.0 / 24);
  EXPECT_EQ(OSTimeStampOfFile(Path("missing")), 0);
  EXPECT_EQ(OSFileAttr(Path("two.dat")), 0);
  ::chmod(Path("two.dat").c_str(), 0444);
  EXPECT_EQ(OSFileAttr(Path("two.dat")), 1);

  // A file dated before 1980 has no packed age, yet it exists.
  struct timeval Old[2] = {{86400, 0}, {86400, 0}};
  ASSERT_EQ(::utimes(Path("noext").c_str(), Old), 0);
  EXPECT_EQ(OSFileAge(Path("noext")), -1);
  EXPECT_TRUE(OSFileExists(Path("noext")));

  OSDeleteFiles(Path("*.DAT"));
  EXPECT_FALSE(OSFileExists(Path("One.DAT")));
  EXPECT_FALSE(OSFileExists(Path("two.dat")));
  EXPECT_TRUE(OSFileExists(Path(".hidden.dat")));
  EXPECT_TRUE(OSFileExists(Path("three.idx")));

  EXPECT_EQ(OSCompareFileNames("Table.DAT", "table.dat"), 0);
  EXPECT_EQ(OSCompareFileNames("abc", "ABD"), -1);
  EXPECT_EQ(OSCompareFileNames("\xE9t\xE9", "\xC9T\xC9"), 0);
  EXPECT_EQ(OSCompareFileNames("abcd", "abc"), 1);
}

TEST_F(PlatformTest, TempFileNamesAreReservedWithoutFilesAndNeverReused) {
  std::string Pid = std::to_string(OSGetProcessID());
  std::string NoSlash = Dir.substr(0, Dir.size() - 1);
  std::string First = OSTempFileName(NoSlash, ".tmp");
  EXPECT_EQ(First, Dir + Pid + "_0.tmp");
  EXPECT_FALSE(OSFileExists(First));  // nothing is left on disk
  std::string Second = OSTempFileName(Dir, ".tmp");
  EXPECT_EQ(Second, Dir + Pid + "_1.tmp");  // the first is not handed out again
  // A planted symbolic link is passed over, never followed.
  ASSERT_EQ(::symlink("/nonexistent-target", (Dir + Pid + "_0.x").c_str()), 0);
  EXPECT_EQ(OSTempFileName(Dir, ".x"), Dir + Pid + "_1.x");
  EXPECT_EQ(OSTempFileName(Dir + "missing", ".tmp"), "");
  EXPECT_EQ(OSLastNativeError(), QORVEL_OSENOENT);
}

// A temporary file is created new or not at all: neither a file nor a link
// planted under its name is emptied or followed.
TEST_F(PlatformTest, TemporaryCreatesRefuseWhatIsAlreadyThere) {
  Put("t.tmp", "keep");
  EXPECT_EQ(OSFileCreate(Path("t.tmp"), true), -1);
  EXPECT_EQ(OSLastNativeError(), QORVEL_OSEACCES);
  EXPECT_EQ(Get("t.tmp"), "keep");
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("l.tmp").c_str()), 0);
  EXPECT_EQ(OSFileCreate(Path("l.tmp"), true), -1);
  EXPECT_FALSE(OSFileExists(Path("target")));
  int32_t H = OSFileCreate(Path("new.tmp"), true);
  ASSERT_GE(H, 0);
  EXPECT_TRUE(OSFileClose(H));
  H = OSFileCreate(Path("t.tmp"), false);  // an ordinary create empties
  ASSERT_GE(H, 0);
  EXPECT_TRUE(OSFileClose(H));
  EXPECT_EQ(Get("t.tmp"), "");
}

TEST(PlatformPrimitivesTest, EdgeCases) {
  int32_t V = 5;
  EXPECT_EQ(OSLockedIncrement(V), 6);
  EXPECT_EQ(V, 6);
  V = 5;
  EXPECT_EQ(OSLockedDecrement(V), 4);
  EXPECT_EQ(V, 4);
  EXPECT_EQ(OSLockedCompareExchange(V, 9, 3), 4);
  EXPECT_EQ(V, 4);
  EXPECT_EQ(OSLockedCompareExchange(V, 9, 4), 4);
  EXPECT_EQ(V, 9);
  V = INT32_MAX;
  EXPECT_EQ(OSLockedIncrement(V), INT32_MIN);

  EXPECT_EQ(OSCalcElapsedTime(4294967290u, 5), 11u);
  EXPECT_EQ(BlockOffset(1000, 512), 1024);
  EXPECT_EQ(BlockOffset(1024, 512), 1024);
  EXPECT_EQ(OSLocaleID(0x0409, 1), 0x00010409u);
  EXPECT_EQ(OSLanguageID(0x09, 0x01), 0x0409);
  EXPECT_EQ(OSPrimaryLanguageID(0x0409), 0x09);
  EXPECT_EQ(OSSubLanguageID(0x0409), 0x01);

  void* Buf = nullptr;
  int32_t Size = 0;
  ResizeBuffer(100, Buf, Size, false);
  ASSERT_NE(Buf, nullptr);
  EXPECT_EQ(Size, 100);
  EXPECT_EQ(static_cast<unsigned char*>(Buf)[99], 0);
  ResizeBuffer(40, Buf, Size, false);
  EXPECT_EQ(Size, 100);
  ResizeBuffer(40, Buf, Size, true);
  EXPECT_EQ(Size, 40);
  ResizeBuffer(0, Buf, Size, false);
  EXPECT_EQ(Size, 0);
  EXPECT_EQ(Buf, nullptr);

  TOSEvent* E = OSAllocEvent();
  EXPECT_EQ(OSWaitForEvent(E, 0), OSWaitTimeout);
  EXPECT_TRUE(OSSetEvent(E));
  EXPECT_EQ(OSWaitForEvent(E, 0), OSWaitSignaled);
  EXPECT_EQ(OSWaitForEvent(E, 0), OSWaitTimeout);  // it reset itself
  std::thread Setter([E] { OSSetEvent(E); });
  EXPECT_EQ(OSWaitForEvent(E, OSInfinite), OSWaitSignaled);
  Setter.join();
  EXPECT_TRUE(OSDeAllocEvent(E));
  EXPECT_EQ(E, nullptr);
  EXPECT_EQ(OSWaitForEvent(E, 0), OSWaitFailed);

  TOSCriticalSection* S = OSAllocCriticalSection();
  OSInitializeCriticalSection(S);
  OSEnterCriticalSection(S);
  OSEnterCriticalSection(S);  // re-entrant
  OSLeaveCriticalSection(S);
  OSLeaveCriticalSection(S);
  OSDeAllocCriticalSection(S);
  EXPECT_EQ(S, nullptr);

  std::string G = OSCreateGUIDString();
  ASSERT_EQ(G.size(), 38u);
  EXPECT_EQ(G[0], '{');
  EXPECT_EQ(G[37], '}');
  for (size_t I : {9u, 14u, 19u, 24u}) EXPECT_EQ(G[I], '-');
  EXPECT_EQ(G[15], '4');
  EXPECT_NE(G, OSCreateGUIDString());

  EXPECT_GE(OSGetVersion(), 10000);
  EXPECT_NEAR(OSUTCDateTime(), Now(), 1.0);
  EXPECT_EQ(OSGetTempDirectory().back(), '/');
  EXPECT_LE(OSGetComputerName().size(), 15u);
  EXPECT_FALSE(OSGetUserName().empty());
  EXPECT_NE(OSGetThreadID(), 0u);
}

}  // namespace
}  // namespace qorvel
