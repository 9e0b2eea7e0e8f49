// Next and prior records, record blocks and the read-ahead sizing.
#include <algorithm>
#include <cstring>
#include <string>
#include <memory>

#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"

namespace qorvel {
namespace {

class CursorNavigationTest : public TCursorTest {
protected:
  void SetUp() override {
    TCursorTest::SetUp();
    SavedBufferCount = DataEngine()->FMaxDataBufferCount;
    CreateTable(Db, "n", {MakeIndex("ByName", {{2}}, false)});
    Fill(Db, "n", Numbers(300), 8, 4);
    C.reset(NewCursor(Db, "n"));
  }
  // Tests that shrink the data cache get it back here.
  void TearDown() override {
    C.reset();
    DataEngine()->FMaxDataBufferCount = SavedBufferCount;
    TCursorTest::TearDown();
  }
  static int32_t IntOf(const uint8_t* Record) {
    int32_t V;
    std::memcpy(&V, Record + IntOffset + 1, 4);
    return V;
  }
  std::vector<int32_t> Forward() {
    std::vector<int32_t> Values;
    std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(*C));
    C->SetToBegin();
    while (C->GetNextRecord(R.data()) == 0) Values.push_back(IntOf(R.data()));
    return Values;
  }
  std::vector<int32_t> Backward() {
    std::vector<int32_t> Values;
    std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(*C));
    C->SetToEnd();
    while (C->GetPriorRecord(R.data()) == 0) Values.insert(Values.begin(), IntOf(R.data()));
    return Values;
  }
  std::unique_ptr<TDataCursor> C;
  int32_t SavedBufferCount = 0;
};

TEST_F(CursorNavigationTest, NextAndPriorVisitEveryRecordInEachOrder) {
  const uint8_t Orders[] = {0, 1, PhysicalIndexPos};
  for (uint8_t Pos : Orders) {
    C->SetIndexPos(Pos);
    const std::vector<int32_t> F = Forward();
    ASSERT_EQ(F.size(), 300u) << int(Pos);
    EXPECT_EQ(F, Backward()) << int(Pos);
    if (Pos == 0) {
      // The automatic primary index runs in record ID (= physical) order.
      C->SetIndexPos(PhysicalIndexPos);
      EXPECT_EQ(F, Forward());
    }
  }
  // At the ends: result codes, buffers zero-filled; a nil buffer only moves.
  C->SetIndexPos(1);
  C->SetToEnd();
  std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(*C), 0xAA);
  EXPECT_EQ(C->GetNextRecord(R.data()), QORVEL_EOF);
  EXPECT_EQ(R[IntOffset + 1], 0);
  C->SetToBegin();
  EXPECT_EQ(C->GetPriorRecord(nullptr), QORVEL_BOF);
  EXPECT_EQ(C->GetNextRecord(nullptr), 0);
  EXPECT_EQ(C->GetRecordNumber(), 1);
}

// A step that takes no copy, on a cursor that holds its table, reads the
// record only when it is used: what is read then (after steps with and
// without a copy, within a leaf and across leaves, forwards and backwards)
// and what a delete after such a step removes is the record under the key
// the cursor stands on.
TEST_F(CursorNavigationTest, StepsWithoutACopyReadTheRecordTheyStandOn) {
  C.reset();
  C.reset(NewCursor(Db, "n", true));
  C->SetIndexPos(1);
  const std::vector<int32_t> Expected = Forward();
  ASSERT_EQ(Expected.size(), 300u);
  std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(*C)), Key(C->GetBookmarkSize()), Own(C->GetBookmarkSize());
  auto Check = [&](size_t At, bool Copied) {
    C->GetBookmark(Key.data());
    if (!Copied) {
      ASSERT_EQ(C->GetCurrentRecord(R.data(), false), 0);
    }
    EXPECT_EQ(IntOf(R.data()), Expected[At]) << At;
    // The key stood on is the one the record read builds.
    C->GetKeyValues(R.data(), Own.data());
    EXPECT_EQ(0, std::memcmp(Key.data(), Own.data(), Key.size())) << At;
  };
  C->SetToBegin();
  for (size_t I = 0; I < Expected.size(); ++I) {
    const bool Copy = I % 5 == 4;
    ASSERT_EQ(C->GetNextRecord(Copy ? R.data() : nullptr), 0);
    if (Copy || I % 3 == 0) Check(I, Copy);
  }
  EXPECT_EQ(C->GetNextRecord(nullptr), QORVEL_EOF);
  for (size_t I = Expected.size(); I-- > 0;) {
    const bool Copy = I % 7 == 1;
    ASSERT_EQ(C->GetPriorRecord(Copy ? R.data() : nullptr), 0);
    if (Copy || I % 4 == 0) Check(I, Copy);
  }
  EXPECT_EQ(C->GetPriorRecord(nullptr), QORVEL_BOF);

  // Ten steps on without a copy, then a delete of the record stood on.
  C->SetToBegin();
  for (int I = 0; I < 10; ++I) ASSERT_EQ(C->GetNextRecord(nullptr), 0);
  ASSERT_EQ(C->GetCurrentRecord(R.data(), false), 0);
  C->DeleteRecord(R.data(), false);
  std::vector<int32_t> Left = Expected;
  Left.erase(Left.begin() + 9);
  EXPECT_EQ(Forward(), Left);
  // A step without a copy, then one with, lands on the record after.
  C->SetToBegin();
  ASSERT_EQ(C->GetNextRecord(nullptr), 0);
  ASSERT_EQ(C->GetNextRecord(R.data()), 0);
  EXPECT_EQ(IntOf(R.data()), Left[1]);
}

// Physical order steps over the records its bitmap leaves out: at the
// ends, alone and in runs across the words of the bitmap.
TEST_F(CursorNavigationTest, PhysicalOrderStepsOverHiddenRecords) {
  C->SetIndexPos(PhysicalIndexPos);
  TDataBitmap& Bits = *TDataCursorTestPeer::FilterBitmap(*C);
  std::vector<int32_t> Hidden = {1, 2, 32, 33, 64, 65, 100, 300};
  for (int32_t R = 150; R <= 230; ++R) Hidden.push_back(R);
  for (int32_t R : Hidden) Bits.ClearBit(R);
  TDataCursorTestPeer::FilterRecordCount(*C) = Bits.TotalBitsSet();
  std::vector<int32_t> Expected, Ahead, Back;
  for (int32_t R = 1; R <= 300; ++R)
    if (Bits.BitSet(R)) Expected.push_back(R);
  C->SetToBegin();
  while (C->GetNextRecord(nullptr) == 0) Ahead.push_back(C->GetPhysicalRecordNumber());
  EXPECT_EQ(Ahead, Expected);
  C->SetToEnd();
  while (C->GetPriorRecord(nullptr) == 0) Back.insert(Back.begin(), C->GetPhysicalRecordNumber());
  EXPECT_EQ(Back, Expected);
}

std::string NameOf(const uint8_t* Record) {
  return std::string(reinterpret_cast<const char*>(Record + TextOffset + 1));
}

// A scan that stands inside a leaf goes on over what the leaf holds after
// a write, in both directions: another cursor adds a key beside the
// reader's and deletes the next one; or the reader itself (exclusive) adds
// the key without refreshing, which leaves its count of keys one short
// (a backward scan then ran out of numbers before the first key and stood
// on it for ever).
TEST_F(CursorNavigationTest, ScanGoesOnOverALeafThatWasWritten) {
  for (const bool Ahead : {true, false})
    for (const bool Self : {false, true}) {
      SCOPED_TRACE(std::string(Ahead ? "forward" : "backward") + (Self ? " self" : " other"));
      TearDown();
      SetUp();
      if (Self) {
        C.reset();
        C.reset(NewCursor(Db, "n", true));
      }
      std::unique_ptr<TDataCursor> Owned(Self ? nullptr : NewCursor(Db, "n"));
      TDataCursor* Writer = Self ? C.get() : Owned.get();
      C->SetIndexPos(1);
      Writer->SetIndexPos(1);
      std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(*C));
      auto Step = [&] { return Ahead ? C->GetNextRecord(R.data()) : C->GetPriorRecord(R.data()); };
      if (Ahead)
        C->SetToBegin();
      else
        C->SetToEnd();
      for (int I = 0; I < 4; ++I) ASSERT_EQ(Step(), 0);
      const std::string Here = NameOf(R.data());
      ASSERT_EQ(Step(), 0);
      const std::string Gone = NameOf(R.data());
      ASSERT_EQ(Ahead ? C->GetPriorRecord(R.data()) : C->GetNextRecord(R.data()), 0);
      ASSERT_EQ(NameOf(R.data()), Here);
      // A key next to the reader's in its leaf; the one after it gone.
      std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*Writer), 0);
      Writer->InitRecord(B.data());
      const std::string Added = Ahead ? Here + "!" : Here.substr(0, Here.size() - 1) + char(Here.back() - 1) + "~";
      WriteRow(B.data(), {false, 1000, Added});
      Writer->AppendRecord(B.data(), !Self, true, false, false, false);
      if (!Self) {
        std::vector<uint8_t> Probe(TDataCursorTestPeer::RecordSize(*Writer), 0);
        WriteRow(Probe.data(), {false, 0, Gone});
        ASSERT_TRUE(Writer->Find(false, Probe.data(), 1, false, 0, B.data()));
        ASSERT_EQ(Writer->GetCurrentRecord(B.data(), false), 0);
        Writer->DeleteRecord(B.data(), true);
      }
      std::vector<std::string> Expected, Seen;
      // Bounded: a scan that stands still must fail, not hang.
      while (Seen.size() <= 400 && Step() == 0) Seen.push_back(NameOf(R.data()));
      if (Self) C.reset();
      // What a fresh walk shows beyond the reader's key.
      std::unique_ptr<TDataCursor> Fresh(NewCursor(Db, "n"));
      Fresh->SetIndexPos(1);
      std::vector<uint8_t> F(TDataCursorTestPeer::RecordSize(*Fresh));
      if (Ahead) {
        Fresh->SetToBegin();
        while (Fresh->GetNextRecord(F.data()) == 0)
          if (NameOf(F.data()) > Here) Expected.push_back(NameOf(F.data()));
      } else {
        Fresh->SetToEnd();
        while (Fresh->GetPriorRecord(F.data()) == 0)
          if (NameOf(F.data()) < Here) Expected.push_back(NameOf(F.data()));
      }
      ASSERT_EQ(Expected.size(), Self ? 297u : 296u);
      EXPECT_EQ(Expected.front(), Added);
      EXPECT_EQ(Seen, Expected);
      Fresh.reset();
    }
}

// A long scan steps through the cache's buffers handed out for the steps
// ahead; what happens to the records meanwhile shows as it would to a scan
// that looked each record up: another cursor's change to a record a few
// steps on, and the caches dropped under the scan, in every order and both
// directions.
TEST_F(CursorNavigationTest, ScanSeesChangesAheadAndOutlivesADroppedCache) {
  const uint8_t Orders[] = {PhysicalIndexPos, 0, 1};
  for (const uint8_t Pos : Orders)
    for (const bool Ahead : {true, false}) {
      SCOPED_TRACE(std::to_string(Pos) + (Ahead ? " forward" : " backward"));
      TearDown();
      SetUp();
      std::unique_ptr<TDataCursor> Writer(NewCursor(Db, "n"));
      C->SetIndexPos(Pos);
      Writer->SetIndexPos(PhysicalIndexPos);
      std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(*C));
      auto Step = [&] { return Ahead ? C->GetNextRecord(R.data()) : C->GetPriorRecord(R.data()); };
      if (Ahead)
        C->SetToBegin();
      else
        C->SetToEnd();
      std::vector<int32_t> Seen;
      for (int I = 0; I < 60; ++I) {
        ASSERT_EQ(Step(), 0);
        Seen.push_back(IntOf(R.data()));
      }
      // The record three steps on: what a fresh walk finds there, changed.
      std::vector<int32_t> Before;
      {
        std::unique_ptr<TDataCursor> Fresh(NewCursor(Db, "n"));
        Fresh->SetIndexPos(Pos);
        std::vector<uint8_t> F(TDataCursorTestPeer::RecordSize(*Fresh));
        if (Ahead) {
          Fresh->SetToBegin();
          while (Fresh->GetNextRecord(F.data()) == 0) Before.push_back(Fresh->GetPhysicalRecordNumber());
        } else {
          Fresh->SetToEnd();
          while (Fresh->GetPriorRecord(F.data()) == 0) Before.push_back(Fresh->GetPhysicalRecordNumber());
        }
      }
      ASSERT_EQ(Before.size(), 300u);
      const int32_t Target = Before[62];
      std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*Writer));
      uint8_t Mark[4];
      std::memcpy(Mark, &Target, 4);
      ASSERT_TRUE(Writer->SetToBookmark(Mark, false, false));
      ASSERT_EQ(Writer->GetCurrentRecord(B.data(), true), 0);
      const int32_t Changed = 5000;
      std::memcpy(B.data() + IntOffset + 1, &Changed, 4);
      Writer->ModifyRecord(B.data(), true, true, false);
      std::vector<int32_t> Numbers;
      while (Seen.size() < 400 && Step() == 0) {
        Seen.push_back(IntOf(R.data()));
        Numbers.push_back(C->GetPhysicalRecordNumber());
        if (Seen.size() == 150) C->FreeBuffers(false, false, false);
      }
      ASSERT_EQ(Seen.size(), 300u);
      EXPECT_EQ(std::vector<int32_t>(Before.begin() + 60, Before.end()), Numbers);
      EXPECT_EQ(Seen[62], Changed);
      EXPECT_EQ(std::count(Seen.begin(), Seen.end(), Changed), 1);
    }
}

// Blocks read one after another walk the records single steps walk, in
// every order and both directions, each slot with its record's bookmark.
TEST_F(CursorNavigationTest, BlockAfterBlockWalksWhatSingleStepsWalk) {
  const uint8_t Orders[] = {PhysicalIndexPos, 0, 1};
  for (const uint8_t Pos : Orders) {
    SCOPED_TRACE(int(Pos));
    C->SetIndexPos(Pos);
    const std::vector<int32_t> All = Forward();
    const uint16_t BS = C->GetBookmarkSize();
    constexpr int32_t Slots = 7;
    std::vector<uint8_t> Records(Slots * TDataCursorTestPeer::RecordSize(*C)), Marks(Slots * BS);
    std::vector<int32_t> Ahead, Back;
    auto Collect = [&](int32_t N, std::vector<int32_t>& Into) {
      for (int32_t I = 0; I < N; ++I) Into.push_back(IntOf(&Records[size_t(I) * TDataCursorTestPeer::RecordSize(*C)]));
    };
    std::unique_ptr<TDataCursor> Check(NewCursor(Db, "n"));
    Check->SetIndexPos(Pos);
    std::vector<uint8_t> Here(TDataCursorTestPeer::RecordSize(*C));
    int32_t N = Slots;
    uint16_t Result = C->ReadFirstRecordBlock(N, Records.data(), Marks.data());
    for (;;) {
      for (int32_t I = 0; I < N; ++I) {
        // The bookmark of a slot finds its record.
        ASSERT_TRUE(Check->SetToBookmark(&Marks[size_t(I) * BS], false, false));
        ASSERT_EQ(Check->GetCurrentRecord(Here.data(), false), 0);
        ASSERT_EQ(IntOf(Here.data()), IntOf(&Records[size_t(I) * TDataCursorTestPeer::RecordSize(*C)]));
      }
      Collect(N, Ahead);
      if (Result != 0) break;
      N = Slots;
      Result = C->ReadNextRecordBlock(N, Records.data(), Marks.data());
    }
    EXPECT_EQ(Result, QORVEL_EOF);
    EXPECT_EQ(Ahead, All);
    N = Slots;
    Result = C->ReadLastRecordBlock(N, Records.data(), Marks.data());
    for (;;) {
      std::vector<int32_t> Block;
      Collect(N, Block);
      Back.insert(Back.begin(), Block.begin(), Block.end());
      if (Result != 0) break;
      N = Slots;
      Result = C->ReadPriorRecordBlock(N, Records.data(), Marks.data());
    }
    EXPECT_EQ(Result, QORVEL_BOF);
    EXPECT_EQ(Back, All);
  }
}

TEST_F(CursorNavigationTest, BlocksFillInAscendingOrderFromEveryStart) {
  C->SetIndexPos(1);
  const std::vector<int32_t> All = Forward();
  const uint16_t BS = C->GetBookmarkSize();
  std::vector<uint8_t> Records(10 * TDataCursorTestPeer::RecordSize(*C)), Marks(10 * BS);
  int32_t N = 10;
  EXPECT_EQ(C->ReadFirstRecordBlock(N, Records.data(), Marks.data()), 0);
  ASSERT_EQ(N, 10);
  for (int I = 0; I < 10; ++I) EXPECT_EQ(IntOf(&Records[I * TDataCursorTestPeer::RecordSize(*C)]), All[I]);
  N = 10;
  EXPECT_EQ(C->ReadNextRecordBlock(N, Records.data(), Marks.data()), 0);
  EXPECT_EQ(IntOf(Records.data()), All[10]);
  N = 10;
  EXPECT_EQ(C->ReadLastRecordBlock(N, Records.data(), Marks.data()), 0);
  EXPECT_EQ(IntOf(&Records[9 * TDataCursorTestPeer::RecordSize(*C)]), All[299]);
  EXPECT_EQ(IntOf(Records.data()), All[290]);
  // Only 4 records before the position: count 4, slots 1-4 ascending.
  ASSERT_TRUE(C->SetToRecordNumber(5));
  N = 10;
  EXPECT_EQ(C->ReadPriorRecordBlock(N, Records.data(), Marks.data()), QORVEL_BOF);
  ASSERT_EQ(N, 4);
  for (int I = 0; I < 4; ++I) EXPECT_EQ(IntOf(&Records[I * TDataCursorTestPeer::RecordSize(*C)]), All[I]);
  for (int32_t Offset : {1, 2, 150, 299}) {
    N = 10;
    C->ReadAbsoluteRecordBlock(Offset, N, Records.data(), Marks.data());
    ASSERT_GE(N, 1) << Offset;
    EXPECT_EQ(IntOf(Records.data()), All[Offset - 1]) << Offset;
  }
  // From a bookmark: the block begins ReadOffset records after it.
  ASSERT_TRUE(C->SetToRecordNumber(20));
  std::vector<uint8_t> Mark(BS);
  C->GetBookmark(Mark.data());
  C->SetToBegin();
  N = 5;
  EXPECT_EQ(C->ReadBookmarkRecordBlock(3, Mark.data(), true, N, Records.data(), Marks.data()), 0);
  EXPECT_EQ(N, 5);
  EXPECT_EQ(IntOf(Records.data()), All[22]);
  EXPECT_EQ(C->GetRecordNumber(), 20);
  std::vector<uint8_t> Unknown(BS, 0);
  Unknown[0] = 1;
  std::memset(Unknown.data() + 1, 0x7A, 10);
  N = 5;
  EXPECT_EQ(C->ReadBookmarkRecordBlock(1, Unknown.data(), false, N, Records.data(), Marks.data()), QORVEL_EOF);
  EXPECT_EQ(N, 0);
}

TEST_F(CursorNavigationTest, RefreshRecordBlockReportsEachSlot) {
  C->SetIndexPos(PhysicalIndexPos);
  std::vector<uint8_t> Records(3 * TDataCursorTestPeer::RecordSize(*C)), Marks(3 * 4);
  int32_t N = 3;
  C->ReadFirstRecordBlock(N, Records.data(), Marks.data());
  ASSERT_EQ(N, 3);
  const int32_t Missing = 999;
  std::memcpy(&Marks[4], &Missing, 4);
  C->RefreshRecordBlock(3, Records.data(), Marks.data());
  EXPECT_EQ(Records[0], 0);
  EXPECT_EQ(Records[TDataCursorTestPeer::RecordSize(*C)], 1);
  EXPECT_EQ(TDataCursor::GetRecordNo(&Records[TDataCursorTestPeer::RecordSize(*C)]), QORVEL_KEYORRECDELETED);
  EXPECT_EQ(Records[2 * TDataCursorTestPeer::RecordSize(*C)], 0);
  EXPECT_EQ(IntOf(&Records[2 * TDataCursorTestPeer::RecordSize(*C)]), Numbers(300)[2].Int);
}

// A long physical scan walks run after run of the cache's buffers. Through
// a cache that holds the whole table, and through one that holds a few
// dozen records (so that runs end early, and the scan's own reads evict
// what was handed out), with hidden records in blocks and alone where runs
// end, both directions meet every visible record once, in order.
TEST_F(CursorNavigationTest, LongPhysicalScansMeetEachVisibleRecordOnce) {
  TDataEngine* E = DataEngine();
  constexpr int32_t Rows = 1500;
  for (const int32_t Cache : {8192, 40}) {
    SCOPED_TRACE(Cache);
    E->FMaxDataBufferCount = Cache;
    const std::string Name = "long" + std::to_string(Cache);
    CreateTable(Db, Name, {});
    Fill(Db, Name, Numbers(Rows), 8, 4);
    std::unique_ptr<TDataCursor> L(NewCursor(Db, Name));
    L->SetIndexPos(PhysicalIndexPos);
    TDataBitmap& Bits = *TDataCursorTestPeer::FilterBitmap(*L);
    ASSERT_EQ(Bits.BitCount(), Rows);
    std::vector<int32_t> Hidden = {1, 2, 255, 256, 257, 511, 512, 700, 1023, 1024, 1025, Rows - 1, Rows};
    for (int32_t R = 300; R <= 340; ++R) Hidden.push_back(R);
    for (int32_t R = 900; R <= 1000; R += 3) Hidden.push_back(R);
    for (int32_t R : Hidden) Bits.ClearBit(R);
    TDataCursorTestPeer::FilterRecordCount(*L) = Bits.TotalBitsSet();
    std::vector<int32_t> Expected, ExpectedValues;
    const std::vector<TRow> All = Numbers(Rows);
    for (int32_t R = 1; R <= Rows; ++R)
      if (Bits.BitSet(R)) {
        Expected.push_back(R);
        ExpectedValues.push_back(All[size_t(R - 1)].Int);
      }
    std::vector<uint8_t> Buffer(TDataCursorTestPeer::RecordSize(*L));
    std::vector<int32_t> Ahead, AheadValues, Back, BackValues;
    L->SetToBegin();
    while (Ahead.size() <= size_t(Rows) && L->GetNextRecord(Buffer.data()) == 0) {
      Ahead.push_back(L->GetPhysicalRecordNumber());
      AheadValues.push_back(IntOf(Buffer.data()));
      ASSERT_EQ(IntOf(TDataCursorTestPeer::CurrentRecord(*L)->Data()), AheadValues.back());
    }
    EXPECT_EQ(Ahead, Expected);
    EXPECT_EQ(AheadValues, ExpectedValues);
    L->SetToEnd();
    while (Back.size() <= size_t(Rows) && L->GetPriorRecord(Buffer.data()) == 0) {
      Back.insert(Back.begin(), L->GetPhysicalRecordNumber());
      BackValues.insert(BackValues.begin(), IntOf(Buffer.data()));
    }
    EXPECT_EQ(Back, Expected);
    EXPECT_EQ(BackValues, ExpectedValues);
  }
}

// Going to physical order reads every record once to mark the live ones.
// Through a cache of a few dozen records that pass reads ahead as a scan
// does, not a record a read, wherever the cursor stood: nothing it needs
// is marked yet, and the cursor's position says nothing of where it reads.
TEST_F(CursorNavigationTest, GoingToPhysicalOrderReadsTheTableAhead) {
  TDataEngine* E = DataEngine();
  constexpr int32_t Rows = 1500;
  E->FMaxDataBufferCount = 40;
  CreateTable(Db, "passes", {});
  const std::vector<TRow> All = Numbers(Rows);
  Fill(Db, "passes", std::vector<TRow>(All.begin(), All.end() - 1), 8, 4);
  std::unique_ptr<TDataCursor> L(NewCursor(Db, "passes"));
  // The last record appended through the cursor, which stays on it.
  std::vector<uint8_t> Buffer(TDataCursorTestPeer::RecordSize(*L));
  L->InitRecord(Buffer.data());
  WriteRow(Buffer.data(), All.back());
  L->AppendRecord(Buffer.data(), true, true, false, false, false);
  const uint32_t Before = TDataCursorTestPeer::DataTable(*L)->GetDataReads();
  L->SetIndexPos(PhysicalIndexPos);
  const uint32_t Reads = TDataCursorTestPeer::DataTable(*L)->GetDataReads() - Before;
  EXPECT_EQ(TDataCursorTestPeer::FilterBitmap(*L)->TotalBitsSet(), Rows);
  EXPECT_GT(Reads, 0u);
  EXPECT_LT(Reads, uint32_t(Rows / 5));
  // What the pass read stands: the scan after it meets every record.
  L->SetToBegin();
  int32_t Seen = 0;
  while (Seen <= Rows && L->GetNextRecord(Buffer.data()) == 0) {
    ++Seen;
    ASSERT_EQ(L->GetPhysicalRecordNumber(), Seen);
  }
  EXPECT_EQ(Seen, Rows);
}

TEST_F(CursorNavigationTest, ReadAheadBridgesShortGapsInPhysicalOrder) {
  C->SetIndexPos(PhysicalIndexPos);
  TDataBitmap& Bits = *TDataCursorTestPeer::FilterBitmap(*C);
  ASSERT_EQ(Bits.BitCount(), 300);
  // Records 11-14 invisible: a gap of 4 is bridged with Max 40 (Max div 4
  // = 10), a gap of 20 (31-50) is not.
  for (int32_t R = 11; R <= 14; ++R) Bits.ClearBit(R);
  for (int32_t R = 31; R <= 50; ++R) Bits.ClearBit(R);
  TDataCursorTestPeer::CurRecordNumber(*C) = 1;
  EXPECT_EQ(C->CountSequentialPhysicalRecords(40, DirectionForward), 26);
  EXPECT_EQ(C->CountSequentialPhysicalRecords(8, DirectionForward), 8);
  TDataCursorTestPeer::CurRecordNumber(*C) = 20;
  EXPECT_EQ(C->CountSequentialPhysicalRecords(40, DirectionBackward), 16);
  TDataCursorTestPeer::CurRecordNumber(*C) = 300;
  EXPECT_EQ(C->CountSequentialPhysicalRecords(40, DirectionForward), 1);
  const int32_t Before = TDataCursorTestPeer::TotalReadAheads(*C);
  TDataCursorTestPeer::ReadAheadRecords(*C) = 50;
  EXPECT_EQ(C->GetNumReadAheadRecords(40, DirectionForward), 50);
  EXPECT_EQ(TDataCursorTestPeer::TotalReadAheads(*C), Before + 1);
  EXPECT_EQ(C->GetBlockCount(0, 0), 1);
  EXPECT_EQ(C->GetBlockCount(1000, 0), 3);
  EXPECT_EQ(C->GetBlockCount(1000, 1000), 1);
}

}  // namespace
}  // namespace qorvel
