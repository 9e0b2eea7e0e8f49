// The write path's reuse of its own descents: the path a key check found is
// offered to the insertion, the path to the record a delete stands on to the
// removal, and either to the repositioning after the write. A hint is taken
// only where it is the entry a search would choose; these tests hold the
// cursor after every write to the position a descent without any hint finds,
// over splits, merges and root changes, and feed stale hints on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cursor/btree/btreecheck.h"
#include "cursor/datacursor.h"
#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/engineerror.h"

namespace qorvel {
namespace {

// What a caller of the cursor and its next step depend on.
struct TPosition {
  bool BOF = false, EOF_ = false;
  int32_t Page = 0, KeyCounter = 0, Sequence = 0, Record = 0;
  uint8_t Level = 0;
  std::vector<int32_t> Pages, Counters;
  std::vector<uint8_t> Current;
  bool operator==(const TPosition&) const = default;
};

TPosition PositionOf(TDataCursor& C) {
  TPosition P;
  P.BOF = TDataCursorTestPeer::BOF(C);
  P.EOF_ = TDataCursorTestPeer::EOF_(C);
  P.Page = TDataCursorTestPeer::CurrentPage(C)->Number();
  P.KeyCounter = TDataCursorTestPeer::CurKeyCounter(C);
  P.Sequence = TDataCursorTestPeer::SequenceNumber(C);
  P.Record = TDataCursorTestPeer::CurRecordNumber(C);
  P.Level = TDataCursorTestPeer::CurIndexLevel(C);
  P.Pages.assign(TDataCursorTestPeer::ParentPages(C).begin(),
                 TDataCursorTestPeer::ParentPages(C).begin() + TDataCursorTestPeer::CurIndexLevel(C));
  P.Counters.assign(TDataCursorTestPeer::IndexKeyCounters(C).begin(),
                    TDataCursorTestPeer::IndexKeyCounters(C).begin() + TDataCursorTestPeer::CurIndexLevel(C));
  P.Current.assign(TDataCursorTestPeer::CurrentRecord(C)->Data(),
                   TDataCursorTestPeer::CurrentRecord(C)->Data() + TDataCursorTestPeer::RecordSize(C));
  return P;
}

int32_t IdOf(const uint8_t* Record) {
  int32_t Id = 0;
  std::memcpy(&Id, Record + IntOffset + 1, 4);
  return Id;
}

class WritePathHintTest : public TCursorTest {
protected:
  // Slot 1 a unique integer index, slot 2 a non-unique text index (its long
  // keys give three levels with a few thousand records on 1 KiB pages).
  void SetUp() override {
    TCursorTest::SetUp();
    CreateTable(Db, "h", {MakeIndex("ByID", {{1}}, true), MakeIndex("ByName", {{2}}, false)});
    C.reset(NewCursor(Db, "h", true));
    Buffer.assign(TDataCursorTestPeer::RecordSize(*C), 0);
  }
  void TearDown() override {
    C.reset();
    TCursorTest::TearDown();
  }

  static std::string NameOf(int32_t Id) { return "n" + std::to_string(Id % 97) + "-" + std::to_string(Id); }

  // An append of a key already in the unique index is refused.
  void ExpectSecondRefused(int32_t Id) {
    std::fill(Buffer.begin(), Buffer.end(), 0);
    WriteRow(Buffer.data(), TRow{false, Id, "again"});
    try {
      C->AppendRecord(Buffer.data(), true, true, false, false, false);
      ADD_FAILURE() << "a second " << Id << " was taken";
    } catch (const EQORVELEngineError& E) {
      EXPECT_EQ(E.ErrorCode, QORVEL_KEYVIOL) << Id;
    }
  }

  void Append(int32_t Id) {
    std::fill(Buffer.begin(), Buffer.end(), 0);
    WriteRow(Buffer.data(), TRow{false, Id, NameOf(Id)});
    C->AppendRecord(Buffer.data(), true, true, false, false, false);
  }

  // The position a descent without a hint finds for the current record, as
  // the write path found it before it kept paths.
  TPosition Unhinted(const std::vector<uint8_t>& Record) {
    std::memcpy(TDataCursorTestPeer::CurrentRecord(*C)->Data(), Record.data(), TDataCursorTestPeer::RecordSize(*C));
    C->RepositionCurrentRecord();
    return PositionOf(*C);
  }

  void ExpectSoundIndexes(const std::string& Step) {
    const uint8_t Saved = TDataCursorTestPeer::IndexPos(*C);
    for (uint8_t Pos = 0; Pos <= C->GetIndexCount(); ++Pos) {
      C->InternalSetIndexPos(Pos);
      const TBTreeCheck Check = CheckBTree(*C);
      EXPECT_TRUE(Check.Sound()) << Step << ", index " << int(Pos) << ": " << Check.Fault;
    }
    C->InternalSetIndexPos(Saved);
  }

  std::unique_ptr<TDataCursor> C;
  std::vector<uint8_t> Buffer;
};

struct TOrderCase {
  const char* Name;
  uint8_t IndexPos;
  int Order;  // 0 ascending, 1 descending, 2 shuffled
};

void PrintTo(const TOrderCase& Case, std::ostream* Out) { *Out << Case.Name; }

class WritePathHintOrderTest : public WritePathHintTest, public ::testing::WithParamInterface<TOrderCase> {};

std::vector<int32_t> Ids(int Order, int32_t Count, uint32_t Seed) {
  std::vector<int32_t> V(static_cast<size_t>(Count));
  std::iota(V.begin(), V.end(), 1);
  if (Order == 1) std::reverse(V.begin(), V.end());
  if (Order == 2) std::shuffle(V.begin(), V.end(), std::mt19937(Seed));
  return V;
}

TEST_P(WritePathHintOrderTest, EveryWriteEndsWhereAnUnhintedDescentDoes) {
  const TOrderCase& Case = GetParam();
  constexpr int32_t Count = 1800;
  C->SetIndexPos(Case.IndexPos);
  Db->StartTransaction(false, nullptr);
  for (int32_t Id : Ids(Case.Order, Count, 7)) {
    Append(Id);
    ASSERT_EQ(IdOf(TDataCursorTestPeer::CurrentRecord(*C)->Data()), Id);
    const TPosition After = PositionOf(*C);
    ASSERT_EQ(After, Unhinted(After.Current)) << "after appending " << Id;
  }
  EXPECT_GE(int(TDataCursorTestPeer::CurIndexLevel(*C)), Case.IndexPos == 2 ? 3 : 2);
  ExpectSoundIndexes("appends");
  // The key check is offered the last append's path: a key already there,
  // at its end or far from it, is still refused.
  for (const int32_t Id : {Count, 1, Count / 2}) {
    ExpectSecondRefused(Id);
  }
  EXPECT_EQ(C->GetRecordCount(), Count);

  // Deletes found by key, from the ends and the middle of leaves; the cursor
  // moves on to the next key (the last one at the end).
  std::vector<uint8_t> Probe(TDataCursorTestPeer::RecordSize(*C), 0), Deleted(TDataCursorTestPeer::RecordSize(*C), 0);
  for (int32_t Id : Ids(Case.Order == 2 ? 2 : 1 - Case.Order, Count, 11)) {
    C->SetIndexPos(1);
    WriteRow(Probe.data(), TRow{false, Id, ""});
    ASSERT_TRUE(C->Find(false, Probe.data(), 1, false, 0, Buffer.data())) << Id;
    C->SetIndexPos(Case.IndexPos);
    std::memcpy(Deleted.data(), TDataCursorTestPeer::CurrentRecord(*C)->Data(), TDataCursorTestPeer::RecordSize(*C));
    C->DeleteRecord(Buffer.data(), true);
    if (C->GetRecordCount() == 0) break;
    const TPosition After = PositionOf(*C);
    ASSERT_EQ(After, Unhinted(Deleted)) << "after deleting " << Id;
    // What the caller sees stays in step as well: the neighbours are there.
    if (Id % 61 == 0 && !TDataCursorTestPeer::EOF_(*C)) {
      const int32_t Here = IdOf(After.Current.data());
      if (C->GetNextRecord(Buffer.data()) == 0) {
        EXPECT_NE(IdOf(Buffer.data()), Here);
      }
      ASSERT_EQ(C->GetPriorRecord(Buffer.data()), 0);
      EXPECT_EQ(IdOf(Buffer.data()), Here);
    }
  }
  EXPECT_EQ(C->GetRecordCount(), 0);
  ExpectSoundIndexes("deletes");
  Db->CommitTransaction(false, true, false);
}

INSTANTIATE_TEST_SUITE_P(Orders, WritePathHintOrderTest,
                         ::testing::Values(TOrderCase{"PrimaryAscending", 0, 0}, TOrderCase{"UniqueShuffled", 1, 2},
                                           TOrderCase{"UniqueDescending", 1, 1},
                                           TOrderCase{"TextShuffled", 2, 2}, TOrderCase{"TextAscending", 2, 0}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A tree built with three keys a leaf and three entries an interior page
// has six levels: an append's path there is longer than the short paths the
// write path copies as one block, and still ends where a descent does.
TEST_F(WritePathHintTest, AppendsToADeepTreeEndWhereAnUnhintedDescentDoes) {
  CreateTable(Db, "deep", {MakeIndex("ByID", {{1}}, true), MakeIndex("ByName", {{2}}, false)});
  Fill(Db, "deep", Numbers(300));
  C.reset(NewCursor(Db, "deep", true));
  Buffer.assign(TDataCursorTestPeer::RecordSize(*C), 0);
  int32_t Id = 300;
  for (const uint8_t Pos : {0, 1, 2}) {
    C->SetIndexPos(Pos);
    Db->StartTransaction(false, nullptr);
    for (int I = 0; I < 20; ++I) {
      Append(++Id);
      ASSERT_EQ(IdOf(TDataCursorTestPeer::CurrentRecord(*C)->Data()), Id);
      const TPosition After = PositionOf(*C);
      EXPECT_GT(int(After.Level), 4) << "index " << int(Pos);
      ASSERT_EQ(After, Unhinted(After.Current)) << "index " << int(Pos) << ", after appending " << Id;
    }
    Db->CommitTransaction(false, true, false);
  }
  // Every record once, in key order.
  C->SetIndexPos(1);
  C->SetToBegin();
  int32_t Seen = 0;
  while (C->GetNextRecord(Buffer.data()) == 0) ASSERT_EQ(IdOf(Buffer.data()), ++Seen);
  EXPECT_EQ(Seen, 360);
}

// The rules a hinted entry must meet, on one leaf of the unique index: each
// case names the key (an entry's value, or between, below or above them)
// and the entry the hint offers.
TEST_F(WritePathHintTest, AHintIsTakenOnlyWhereTheSearchWouldChooseIt) {
  Db->StartTransaction(false, nullptr);
  for (int32_t Id = 10; Id <= 60; Id += 10) Append(Id);  // one root leaf: 10 .. 60
  C->SetIndexPos(1);
  C->SetToBegin();
  ASSERT_EQ(C->GetNextRecord(Buffer.data()), 0);
  TPage* Leaf = TDataCursorTestPeer::CurrentPage(*C).get();
  ASSERT_EQ(Leaf->GetNumberOfKeys(), 6);
  struct TCase {
    int32_t Key, Hint;
    bool FirstNotBelow, NoneIsFirst;
    int32_t Expected;
  };
  const TCase Cases[] = {
      {30, 3, false, false, 3}, {30, 2, false, false, 0}, {30, 4, false, false, 0},  // an equal entry
      {35, 3, false, false, 3}, {35, 4, false, false, 0},                            // between: the one below
      {65, 6, false, false, 6}, {65, 9, false, false, 6},                            // above all (9 is past the end)
      {5, 1, false, false, 0},  {5, 1, false, true, 1},                              // below all
      {30, 3, true, false, 3},  {35, 4, true, false, 4}, {35, 3, true, false, 0},    // the soft seek's leaf
      {65, 6, true, false, 6},  {5, 1, true, false, 1},  {5, 2, true, false, 0},
  };
  std::vector<uint8_t> Record(TDataCursorTestPeer::RecordSize(*C), 0), Key(MaxKeySize, 0);
  for (const TCase& Case : Cases) {
    WriteRow(Record.data(), TRow{false, Case.Key, ""});
    C->GetKeyValues(Record.data(), Key.data());
    TDataCursorTestPeer::HintLevels(*C) = 1;
    TDataCursorTestPeer::HintPages(*C)[0] = Leaf->Number();
    TDataCursorTestPeer::HintCounters(*C)[0] = Case.Hint;
    int32_t Compared = 7;
    EXPECT_EQ(C->HintedEntry(Leaf, 1, Key.data(), Case.FirstNotBelow, Case.NoneIsFirst, Compared), Case.Expected)
        << "key " << Case.Key << ", hint " << Case.Hint;
    // Another page, or a level the hint does not reach, is never hinted.
    TDataCursorTestPeer::HintPages(*C)[0] = Leaf->Number() + 1;
    EXPECT_EQ(C->HintedEntry(Leaf, 1, Key.data(), Case.FirstNotBelow, Case.NoneIsFirst, Compared), 0);
    TDataCursorTestPeer::HintPages(*C)[0] = Leaf->Number();
    EXPECT_EQ(C->HintedEntry(Leaf, 2, Key.data(), Case.FirstNotBelow, Case.NoneIsFirst, Compared), 0);
  }
  TDataCursorTestPeer::HintLevels(*C) = 0;
  Db->CommitTransaction(false, true, false);
}

// Hints that name the wrong entries (as after another change of the tree)
// change nothing: the descent onto a key and the key maintenance give what
// they give without one.
TEST_F(WritePathHintTest, StaleHintsChangeNothing) {
  Db->StartTransaction(false, nullptr);
  for (int32_t Id = 2; Id <= 1600; Id += 2) Append(Id);
  C->SetIndexPos(1);
  TDataCursorTestPeer::DataTable(*C)->WriteLockTable();
  std::mt19937 Random(3);
  std::vector<uint8_t> Record(TDataCursorTestPeer::RecordSize(*C), 0), Key(MaxKeySize, 0);
  for (int32_t Value : {1, 2, 3, 400, 401, 799, 800, 1599, 1600, 1601}) {
    WriteRow(Record.data(), TRow{false, Value, ""});
    C->GetKeyValues(Record.data(), Key.data());
    for (const bool Soft : {true, false}) {
      TDataCursorTestPeer::HintLevels(*C) = 0;
      const bool Found = C->FindIndexKey(Key.data(), Soft, false);
      const TPosition Reference = PositionOf(*C);
      for (int Variant = 0; Variant < 4; ++Variant) {
        TDataCursorTestPeer::HintLevels(*C) = Reference.Level;
        for (size_t L = 0; L < Reference.Pages.size(); ++L) {
          const int32_t Shift = Variant == 0 ? 0 : Variant == 1 ? -1 : Variant == 2 ? 1 : int32_t(Random() % 9) - 4;
          TDataCursorTestPeer::HintPages(*C)[L] = Reference.Pages[L];
          TDataCursorTestPeer::HintCounters(*C)[L] = Reference.Counters[L] + Shift;
        }
        EXPECT_EQ(C->FindIndexKey(Key.data(), Soft, false), Found) << Value;
        EXPECT_EQ(PositionOf(*C), Reference) << "key " << Value << ", variant " << Variant;
      }
    }
  }
  // Insertions and removals of keys beside the hinted ones keep the tree
  // exact.
  for (int32_t Value = 1; Value <= 1601; Value += 40) {
    WriteRow(Record.data(), TRow{false, Value, ""});
    C->GetKeyValues(Record.data(), Key.data());
    TDataCursorTestPeer::HintLevels(*C) = TDataCursorTestPeer::CurIndexLevel(*C);
    for (size_t L = 0; L < TDataCursorTestPeer::CurIndexLevel(*C); ++L)
      TDataCursorTestPeer::HintCounters(*C)[L] = int32_t(Random() % 40);
    C->AddIndexKey(Key.data(), 100000 + Value);
    TDataCursorTestPeer::HintLevels(*C) = TDataCursorTestPeer::CurIndexLevel(*C);
    C->RemoveIndexKey(Key.data());
  }
  TDataCursorTestPeer::HintLevels(*C) = 0;
  const TBTreeCheck Check = CheckBTree(*C);
  EXPECT_TRUE(Check.Sound()) << Check.Fault;
  EXPECT_EQ(Check.KeyCount, 800);
  TDataCursorTestPeer::DataTable(*C)->WriteUnlockTable();
  Db->CommitTransaction(false, true, false);
}

// An append inserts each key along the path its key check kept. The same
// keys, given in the order an append adds them to a second table through
// the usual descent (no hint, no kept path), give the same pages, entry by
// entry: the kept path changes how the place is found, never the place.
// Refused keys (the other keys' paths were held by then) and appends without
// key checks come between; every page goes back to the cache, and the table
// reads back sound.
class WritePathKeptPathTest : public WritePathHintTest, public ::testing::WithParamInterface<TOrderCase> {};

void ExpectSamePages(TDataCursor& A, TDataCursor& B, const std::string& Step) {
  for (uint8_t Pos = 0; Pos <= A.GetIndexCount(); ++Pos) {
    A.InternalSetIndexPos(Pos);
    B.InternalSetIndexPos(Pos);
    ASSERT_EQ(A.GetRootPageNumber(), B.GetRootPageNumber()) << Step << ", index " << int(Pos);
  }
  ASSERT_EQ(A.GetPhysicalPagesUsed(), B.GetPhysicalPagesUsed()) << Step;
  for (int32_t Number = 1; Number <= A.GetPhysicalPagesUsed(); ++Number) {
    TPageHold PA(A), PB(B);
    PA.Page = A.GetMaintenancePage(Number);
    PB.Page = B.GetMaintenancePage(Number);
    // Held by this loop only: no write kept a page in use.
    EXPECT_EQ(PA.Page->UseCount(), 1) << Step << ", page " << Number;
    const TPage& X = *PA.Page;
    TPage& Y = *PB.Page;
    const std::string Where = Step + ", page " + std::to_string(Number);
    ASSERT_EQ(PA.Page->GetPageType(), Y.GetPageType()) << Where;
    ASSERT_EQ(PA.Page->GetNumberOfKeys(), Y.GetNumberOfKeys()) << Where;
    EXPECT_EQ(PA.Page->GetLeftNumber(), Y.GetLeftNumber()) << Where;
    EXPECT_EQ(PA.Page->GetRightNumber(), Y.GetRightNumber()) << Where;
    EXPECT_EQ(PA.Page->GetCompressedSize(), Y.GetCompressedSize()) << Where;
    ASSERT_EQ(X.FKeySize, Y.FKeySize) << Where;
    for (int32_t E = 1; E <= PA.Page->GetNumberOfKeys(); ++E) {
      ASSERT_EQ(std::memcmp(PA.Page->GetKey(E), Y.GetKey(E), X.FKeySize), 0) << Where << ", entry " << E;
      ASSERT_EQ(PA.Page->GetRecordNumber(E), Y.GetRecordNumber(E)) << Where << ", entry " << E;
      ASSERT_EQ(PA.Page->GetLowerKeyCount(E), Y.GetLowerKeyCount(E)) << Where << ", entry " << E;
    }
  }
}

TEST_P(WritePathKeptPathTest, AKeptPathPutsEveryKeyWhereTheUsualDescentDoes) {
  const TOrderCase& Case = GetParam();
  CreateTable(Db, "r", {MakeIndex("ByID", {{1}}, true), MakeIndex("ByName", {{2}}, false)});
  std::unique_ptr<TDataCursor> R(NewCursor(Db, "r", true));
  C->SetIndexPos(Case.IndexPos);
  Db->StartTransaction(false, nullptr);
  TDataCursorTestPeer::DataTable(*R)->WriteLockTable();
  std::vector<uint8_t> Key(MaxKeySize, 0);
  // The keys of the record the cursor stands on, others first and the
  // cursor's own index last, as the append adds them.
  const auto Mirror = [&] {
    const uint8_t* Record = TDataCursorTestPeer::CurrentRecord(*C)->Data();
    const auto Add = [&](int Pos) {
      R->InternalSetIndexPos(uint8_t(Pos));
      R->GetKeyValues(Record, Key.data());
      R->AddIndexKey(Key.data(), TDataCursorTestPeer::CurRecordNumber(*C));
    };
    for (int Pos = C->GetIndexCount(); Pos >= 0; --Pos)
      if (Pos != Case.IndexPos) Add(Pos);
    Add(Case.IndexPos);
  };
  int32_t Count = 0, Step = 0;
  for (int32_t Id : Ids(Case.Order, 1800, 5)) {
    Append(Id);
    Mirror();
    ++Count;
    if (++Step % 101 != 0) continue;
    ExpectSecondRefused(Id);
    WriteRow(Buffer.data(), TRow{false, Id + 100000, "unchecked"});
    C->AppendRecord(Buffer.data(), true, true, true, false, false);
    Mirror();
    ++Count;
  }
  EXPECT_GE(int(TDataCursorTestPeer::CurIndexLevel(*C)), Case.IndexPos == 2 ? 3 : 2);
  ExpectSamePages(*C, *R, Case.Name);
  TDataCursorTestPeer::DataTable(*R)->WriteUnlockTable();
  Db->CommitTransaction(false, true, false);
  R.reset();
  C.reset();
  C.reset(NewCursor(Db, "h", true));
  for (uint8_t Pos = 0; Pos <= C->GetIndexCount(); ++Pos) {
    C->InternalSetIndexPos(Pos);
    const TBTreeCheck Check = CheckBTree(*C);
    EXPECT_TRUE(Check.Sound()) << "index " << int(Pos) << ": " << Check.Fault;
    EXPECT_EQ(Check.KeyCount, Count) << "index " << int(Pos);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, WritePathKeptPathTest,
                         ::testing::Values(TOrderCase{"PrimaryAscending", 0, 0}, TOrderCase{"UniqueShuffled", 1, 2},
                                           TOrderCase{"UniqueDescending", 1, 1}, TOrderCase{"TextShuffled", 2, 2}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace qorvel
