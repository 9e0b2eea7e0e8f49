// Inserting, replacing and removing index keys: a randomised comparison with
// std::multimap over unique, non-unique, descending, compressed and large
// keys at page sizes from 1024 to 16384, with the whole tree checked after
// every batch, and fixed cases for every split, merge, balance and collapse.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cursor/btree/btreecheck.h"
#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"

namespace qorvel {
namespace {

enum class TKeyKind { Unique, NonUnique, Descending, Large, LargeNonUnique };

struct TTreeCase {
  const char* Name;
  int32_t PageSize;
  TKeyKind Kind;
  uint16_t TextLength;       // of the text field (large keys)
  uint8_t Compression;       // of the index
  int32_t ValueRange;        // values drawn from 0 .. ValueRange - 1
  bool NoKeyStatistics = false;
};

void PrintTo(const TTreeCase& Case, std::ostream* Out) { *Out << Case.Name; }

class BTreeMaintenanceTest : public TCursorTest {
protected:
  // A table of an integer and a text field of Length with one index of the
  // kind in slot 1, opened exclusively with the write lock taken.
  void Open(const TTreeCase& Case) {
    FCase = Case;
    TFieldDefinition Fields[2] = {IntField(),
                                  MakeTableField(2, "Name", QORVEL_STRING, Case.TextLength + 1, TextOffset)};
    Fields[1].Length = Case.TextLength;
    TIndexDefinition Index;
    Index.IndexName = "Keys";
    const bool Large = Case.Kind == TKeyKind::Large || Case.Kind == TKeyKind::LargeNonUnique;
    const bool Unique = Case.Kind == TKeyKind::Unique || Case.Kind == TKeyKind::Large;
    Index.KeyUnique = Unique ? 1 : 0;
    Index.KeyFieldCount = 1;
    Index.KeyFields[0] = Large ? 2 : 1;
    Index.KeyDescendingFields[0] = Case.Kind == TKeyKind::Descending ? 1 : 0;
    Index.KeySize = uint16_t((Large ? Case.TextLength + 2 : 5) + (Unique ? 0 : 4));
    Index.KeyCompressionType = Case.Compression;
    Index.NoKeyStatistics = Case.NoKeyStatistics ? 1 : 0;
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    Definitions[1] = Index;
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    TDataTable* T = Db->CreateDataTable("t", 0, 1, 0, false, "", "btree table", Case.PageSize, 512, 0, 2, Fields,
                                        1, Definitions, false, false, false);
    Close(Db, T);
    // The large cases go past what the header check lets a table have (keys
    // of more than a third of a page, fields of more than 512 characters) to
    // reach trees of two or three keys per page: the table is opened as a
    // structure change opens it, without the check.
    C = std::make_unique<TDataCursor>(Db, false);
    C->SetTableName("t");
    TDataCursorTestPeer::Exclusive(*C) = true;
    TDataCursorTestPeer::AlteringStructure(*C) = true;
    C->OpenCursor(false, false);
    TDataCursorTestPeer::AlteringStructure(*C) = false;
    TDataCursorTestPeer::DataTable(*C)->WriteLockTable();
    C->SetIndexName("Keys");
    Record.assign(TDataCursorTestPeer::RecordSize(*C), 0);
  }
  void TearDown() override {
    if (C) {
      TDataCursorTestPeer::DataTable(*C)->WriteUnlockTable();
      C.reset();
    }
    TCursorTest::TearDown();
  }

  std::vector<uint8_t> Key(int32_t Value, int32_t RecordID) {
    Record.assign(TDataCursorTestPeer::RecordSize(*C), 0);
    Record[IntOffset] = 1;
    std::memcpy(Record.data() + IntOffset + 1, &Value, 4);
    Record[TextOffset] = 1;
    // Zero-padded so that the text sorts as the number, filled up to the
    // field's length so that the keys are as large as it allows.
    char Digits[16];
    std::snprintf(Digits, sizeof Digits, "%09d", Value);
    std::string Text = std::string(Digits) + std::string(FCase.TextLength, 'q');
    // Short texts end in zeros, which trailing compression drops.
    if (Short && Short(Value)) Text = Digits;
    std::memcpy(Record.data() + TextOffset + 1, Text.data(), std::min<size_t>(Text.size(), FCase.TextLength));
    TDataCursor::PutRecordID(RecordID, Record.data());
    std::vector<uint8_t> K(MaxKeySize);
    C->GetKeyValues(Record.data(), K.data());
    return K;
  }

  // The model's order: the value (negated for descending keys), then the
  // record ID for non-unique keys.
  int64_t Order(int32_t Value) const { return FCase.Kind == TKeyKind::Descending ? -int64_t(Value) : Value; }
  bool Unique() const { return FCase.Kind == TKeyKind::Unique || FCase.Kind == TKeyKind::Large; }

  void Insert(int32_t Value, int32_t ID) {
    C->AddIndexKey(Key(Value, ID).data(), ID);
    auto It = Model.lower_bound(Order(Value));
    while (It != Model.end() && It->first == Order(Value) && It->second.second < ID) ++It;
    Model.emplace_hint(It, Order(Value), std::make_pair(Value, ID));
  }
  void Remove(std::multimap<int64_t, std::pair<int32_t, int32_t>>::iterator It) {
    C->RemoveIndexKey(Key(It->second.first, It->second.second).data());
    Model.erase(It);
  }

  // The tree is sound, holds the model's keys and record numbers in order,
  // and a sample of keys are found at their ranks.
  void Verify(std::mt19937& Random, int Samples) {
    std::vector<std::pair<std::vector<uint8_t>, int32_t>> Entries;
    const TBTreeCheck Check = CheckBTree(*C, &Entries);
    ASSERT_TRUE(Check.Sound()) << Check.Fault;
    ASSERT_EQ(Entries.size(), Model.size());
    // However few keys a page holds, pages of one entry do not pile up: the
    // height stays within a small multiple of the keys' logarithm.
    ASSERT_LE(Check.Levels, 2 + int32_t(2 * std::log2(double(Model.size()) + 1))) << Model.size() << " keys";
    size_t I = 0;
    for (const auto& [Order, Entry] : Model) {
      ASSERT_EQ(Entries[I].second, Entry.second) << I;
      const std::vector<uint8_t> K = Key(Entry.first, Entry.second);
      ASSERT_EQ(std::memcmp(Entries[I].first.data(), K.data(), TDataCursorTestPeer::KeySize(*C)), 0) << I;
      ++I;
    }
    if (Model.empty()) {
      EXPECT_EQ(C->GetRootPageNumber(), 0);
      return;
    }
    // Without key statistics there are no counts to number keys by.
    if (FCase.NoKeyStatistics) return;
    C->SetTotalRecordCount(int32_t(Model.size()));
    C->RefreshRangeAndFilters();
    ASSERT_EQ(C->GetRecordCount(), int32_t(Model.size()));
    for (int S = 0; S < Samples; ++S) {
      const size_t Rank = Random() % Model.size();
      auto It = std::next(Model.begin(), std::ptrdiff_t(Rank));
      ASSERT_TRUE(C->FindIndexKey(Key(It->second.first, It->second.second).data(), false, false));
      ASSERT_EQ(TDataCursorTestPeer::SequenceNumber(*C), int32_t(Rank + 1));
    }
  }

  TTreeCase FCase{};
  bool (*Short)(int32_t Value) = nullptr;
  std::unique_ptr<TDataCursor> C;
  std::vector<uint8_t> Record;
  std::multimap<int64_t, std::pair<int32_t, int32_t>> Model;
};

class BTreeRandomTest : public BTreeMaintenanceTest, public ::testing::WithParamInterface<TTreeCase> {};

int OperationCount() {
  const char* Text = std::getenv("QORVEL_BTREE_OPERATIONS");
  return Text != nullptr && std::atoi(Text) > 0 ? std::atoi(Text) : 4000;
}

TEST_P(BTreeRandomTest, MatchesMultimapThroughInsertsReplacesAndDeletes) {
  const TTreeCase Case = GetParam();
  Open(Case);
  std::mt19937 Random(20261219u + uint32_t(Case.PageSize) + uint32_t(Case.Kind));
  const int Operations = OperationCount();
  const int Batch = 250;
  int32_t NextID = 1;
  std::vector<int32_t> Present(size_t(Case.ValueRange), 0);
  for (int Done = 0; Done < Operations;) {
    // The tree grows over the first half, churns, then shrinks.
    const unsigned InsertShare = Done < Operations / 2 ? 80 : Done < Operations * 3 / 4 ? 50 : 25;
    for (int B = 0; B < Batch; ++B, ++Done) {
      const unsigned Pick = Random() % 100;
      if (Model.empty() || Pick < InsertShare) {
        const int32_t Value = int32_t(Random() % uint32_t(Case.ValueRange));
        if (Unique() && Present[size_t(Value)] > 0) continue;
        Insert(Value, NextID++);
        ++Present[size_t(Value)];
      } else {
        auto It = std::next(Model.begin(), std::ptrdiff_t(Random() % Model.size()));
        const int32_t Value = It->second.first, ID = It->second.second;
        if (Pick % 4 == 0) {
          // Replace the key of the same record.
          const int32_t NewValue = int32_t(Random() % uint32_t(Case.ValueRange));
          if (Unique() && Present[size_t(NewValue)] > 0) continue;
          C->UpdateIndexKey(Key(Value, ID).data(), Key(NewValue, ID).data(), ID);
          Model.erase(It);
          auto At = Model.lower_bound(Order(NewValue));
          while (At != Model.end() && At->first == Order(NewValue) && At->second.second < ID) ++At;
          Model.emplace_hint(At, Order(NewValue), std::make_pair(NewValue, ID));
          --Present[size_t(Value)];
          ++Present[size_t(NewValue)];
        } else {
          Remove(It);
          --Present[size_t(Value)];
        }
      }
    }
    Verify(Random, 20);
    if (HasFatalFailure()) return;
  }
  // Empty it completely: the index ends with no root page.
  while (!Model.empty()) Remove(std::next(Model.begin(), std::ptrdiff_t(Random() % Model.size())));
  Verify(Random, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BTreeRandomTest,
    ::testing::Values(TTreeCase{"Unique1024", 1024, TKeyKind::Unique, 10, 0, 100000},
                      TTreeCase{"NonUnique1024", 1024, TKeyKind::NonUnique, 10, 0, 50},
                      TTreeCase{"Descending2048", 2048, TKeyKind::Descending, 10, 0, 100000},
                      TTreeCase{"UniqueCompressed4096", 4096, TKeyKind::Unique, 10, KeyCompressionFull, 100000},
                      TTreeCase{"LargeTwoPerPage1024", 1024, TKeyKind::Large, 400, 0, 100000},
                      TTreeCase{"LargeThreePerPage1024", 1024, TKeyKind::Large, 300, 0, 100000},
                      TTreeCase{"LargeSixPerPage1024", 1024, TKeyKind::Large, 158, 0, 100000},
                      TTreeCase{"LargeNonUniqueCompressed1024", 1024, TKeyKind::LargeNonUnique, 300,
                                KeyCompressionFull, 40},
                      TTreeCase{"LargeThreePerPage16384", 16384, TKeyKind::Large, 4080, 0, 100000},
                      TTreeCase{"NonUnique16384", 16384, TKeyKind::NonUnique, 10, KeyCompressionDuplicate, 500},
                      TTreeCase{"LargeNoStatistics1024", 1024, TKeyKind::Large, 158, 0, 100000, true},
                      TTreeCase{"NoStatisticsCompressed8192", 8192, TKeyKind::NonUnique, 10, KeyCompressionFull, 300,
                                true}),
    [](const ::testing::TestParamInfo<TTreeCase>& Info) { return std::string(Info.param.Name); });

// A replacement that falls between the old key's neighbours takes its slot
// on the leaf; a longer replacement on a full compressed leaf splits it.
// Every value moves up twice, staying between its neighbours each time:
// the first move makes every short text a long one.
class BTreeReplaceTest : public BTreeMaintenanceTest, public ::testing::WithParamInterface<TTreeCase> {
protected:
  // Moves every key (value, ID) by Step in a shuffled order, in the tree
  // and in the model.
  void ReplaceAll(std::vector<std::pair<int32_t, int32_t>>& Keys, int32_t Step, std::mt19937& Random) {
    std::shuffle(Keys.begin(), Keys.end(), Random);
    for (auto& [Value, ID] : Keys) {
      C->UpdateIndexKey(Key(Value, ID).data(), Key(Value + Step, ID).data(), ID);
      auto It = Model.find(Order(Value));
      while (It->second.second != ID) ++It;
      Model.erase(It);
      Value += Step;
      auto At = Model.lower_bound(Order(Value));
      while (At != Model.end() && At->first == Order(Value) && At->second.second < ID) ++At;
      Model.emplace_hint(At, Order(Value), std::make_pair(Value, ID));
    }
  }
};

TEST_P(BTreeReplaceTest, AKeyReplacedBetweenItsNeighboursKeepsTheTreeSound) {
  Open(GetParam());
  // The first values' texts are short, which compression packs small.
  Short = [](int32_t Value) { return Value % 4 == 0; };
  std::mt19937 Random(7u + uint32_t(GetParam().PageSize));
  std::vector<std::pair<int32_t, int32_t>> Keys;  // value, ID
  for (int32_t I = 0; I < 600; ++I) {
    Insert(I * 4, I + 1);
    Keys.emplace_back(I * 4, I + 1);
  }
  Verify(Random, 20);
  ASSERT_FALSE(HasFatalFailure());
  for (const int32_t Step : {1, 1}) {
    ReplaceAll(Keys, Step, Random);
    Verify(Random, 50);
    ASSERT_FALSE(HasFatalFailure());
  }
}

// A replacement a few places from the old key, mostly on the same leaf
// (passing its neighbours, onto the leaf's last places, splitting a full
// one) and now and then on the next: every key moves by the same step in a
// pass, so that the values stay apart.
TEST_P(BTreeReplaceTest, AKeyReplacedAFewPlacesAwayKeepsTheTreeSound) {
  Open(GetParam());
  Short = [](int32_t Value) { return Value % 8 == 0; };
  std::mt19937 Random(11u + uint32_t(GetParam().PageSize));
  std::vector<std::pair<int32_t, int32_t>> Keys;  // value, ID
  for (int32_t I = 0; I < 600; ++I) {
    Insert(I * 4, I + 1);
    Keys.emplace_back(I * 4, I + 1);
  }
  for (const int32_t Step : {9, -7, 13}) {
    ReplaceAll(Keys, Step, Random);
    Verify(Random, 50);
    ASSERT_FALSE(HasFatalFailure()) << "step " << Step;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BTreeReplaceTest,
    ::testing::Values(TTreeCase{"Unique1024", 1024, TKeyKind::Unique, 10, 0, 0},
                      TTreeCase{"Descending2048", 2048, TKeyKind::Descending, 10, 0, 0},
                      TTreeCase{"DescendingCompressed1024", 1024, TKeyKind::Descending, 10, KeyCompressionFull, 0},
                      TTreeCase{"UniqueCompressed4096", 4096, TKeyKind::Unique, 10, KeyCompressionFull, 0},
                      TTreeCase{"LargeSixPerPage1024", 1024, TKeyKind::Large, 158, 0, 0},
                      TTreeCase{"LargeNonUniqueCompressed1024", 1024, TKeyKind::LargeNonUnique, 300,
                                KeyCompressionFull, 0}),
    [](const ::testing::TestParamInfo<TTreeCase>& Info) { return std::string(Info.param.Name); });

// Keys removed in runs (ascending, descending, every other key, one from
// each end), each run after a few inserts that take pages the last run
// freed: a removal that follows its neighbour meets the path the last one
// left, and one that does not, a path the tree has since left behind.
class BTreeRemovalRunTest : public BTreeMaintenanceTest, public ::testing::WithParamInterface<TTreeCase> {};

TEST_P(BTreeRemovalRunTest, KeysRemovedInRunsKeepTheTreeSound) {
  const TTreeCase Case = GetParam();
  Open(Case);
  std::mt19937 Random(31u + uint32_t(Case.PageSize));
  int32_t NextID = 1;
  for (int32_t V = 0; V < 1500; ++V) Insert(V * 3, NextID++);
  Verify(Random, 10);
  ASSERT_FALSE(HasFatalFailure());
  enum TRun { Ascending, Descending, EveryOther, BothEnds };
  for (int Round = 0; !Model.empty(); ++Round) {
    const TRun Run = TRun(Round % 4);
    const size_t Length = std::min<size_t>(Model.size(), 40 + Random() % 160);
    const size_t Start = Random() % (Model.size() - Length + 1);
    for (size_t I = 0; I < Length && !Model.empty(); ++I) {
      switch (Run) {
        case Ascending:
          Remove(std::next(Model.begin(), std::ptrdiff_t(std::min(Start, Model.size() - 1))));
          break;
        case Descending: {
          const size_t At = Start + Length - 1 - I;
          Remove(std::next(Model.begin(), std::ptrdiff_t(std::min(At, Model.size() - 1))));
          break;
        }
        case EveryOther:
          Remove(std::next(Model.begin(), std::ptrdiff_t(std::min(Start + I / 2, Model.size() - 1))));
          break;
        case BothEnds:
          Remove(I % 2 == 0 ? Model.begin() : std::prev(Model.end()));
          break;
      }
    }
    // New keys between the old ones, on pages the run may have freed.
    if (Round % 3 == 0)
      for (int I = 0; I < 20; ++I) {
        const int32_t Value = int32_t(Random() % 4500);
        if (Unique() && Model.count(Order(Value)) > 0) continue;
        Insert(Value, NextID++);
      }
    Verify(Random, 10);
    ASSERT_FALSE(HasFatalFailure()) << "round " << Round;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BTreeRemovalRunTest,
    ::testing::Values(TTreeCase{"Unique1024", 1024, TKeyKind::Unique, 10, 0, 0},
                      TTreeCase{"NonUnique1024", 1024, TKeyKind::NonUnique, 10, 0, 0},
                      TTreeCase{"Descending2048", 2048, TKeyKind::Descending, 10, 0, 0},
                      TTreeCase{"UniqueCompressed4096", 4096, TKeyKind::Unique, 10, KeyCompressionFull, 0},
                      TTreeCase{"LargeSixPerPage1024", 1024, TKeyKind::Large, 158, 0, 0},
                      TTreeCase{"LargeThreePerPage1024", 1024, TKeyKind::Large, 300, 0, 0}),
    [](const ::testing::TestParamInfo<TTreeCase>& Info) { return std::string(Info.param.Name); });

// Keys replaced by keys far from them: the removal drains the pages at one
// end of the tree (merges, balances, a new first key of a page, the root
// given up when one child is left) while the replacement's descent, offered
// the removal's path, splits pages at the other end. The keys move from the
// low end past the high end and back again, then to random places.
class BTreeFarReplaceTest : public BTreeMaintenanceTest, public ::testing::WithParamInterface<TTreeCase> {};

TEST_P(BTreeFarReplaceTest, KeysReplacedFarFromTheirPlaceKeepTheTreeSound) {
  const TTreeCase Case = GetParam();
  Open(Case);
  std::mt19937 Random(53u + uint32_t(Case.PageSize));
  const int32_t Count = 400;
  // Values stay positive, so that their texts sort as the numbers do.
  const int32_t Base = 1000;
  for (int32_t ID = 1; ID <= Count; ++ID) Insert(Base + ID * 2, ID);
  Verify(Random, 10);
  ASSERT_FALSE(HasFatalFailure());
  const auto Replace = [&](std::multimap<int64_t, std::pair<int32_t, int32_t>>::iterator It, int32_t NewValue) {
    const auto [Value, ID] = It->second;
    C->UpdateIndexKey(Key(Value, ID).data(), Key(NewValue, ID).data(), ID);
    Model.erase(It);
    auto At = Model.lower_bound(Order(NewValue));
    while (At != Model.end() && At->first == Order(NewValue) && At->second.second < ID) ++At;
    Model.emplace_hint(At, Order(NewValue), std::make_pair(NewValue, ID));
  };
  // Up: the lowest value each time becomes the highest; down: the reverse.
  int32_t High = Base + Count * 2, Low = Base;
  for (int Pass = 0; Pass < 2; ++Pass) {
    for (int32_t I = 0; I < Count; ++I) {
      const bool Up = Pass == 0;
      auto It = Case.Kind == TKeyKind::Descending ? (Up ? std::prev(Model.end()) : Model.begin())
                                                  : (Up ? Model.begin() : std::prev(Model.end()));
      Replace(It, Up ? ++High : --Low);
      if (I % 50 == 49) {
        Verify(Random, 5);
        ASSERT_FALSE(HasFatalFailure()) << "pass " << Pass << ", key " << I;
      }
    }
  }
  std::vector<bool> Taken(size_t(High - Low + 1), false);
  for (const auto& [Order, Entry] : Model) Taken[size_t(Entry.first - Low)] = true;
  for (int32_t I = 0; I < Count; ++I) {
    int32_t NewValue = Low + int32_t(Random() % uint32_t(High - Low + 1));
    if (Taken[size_t(NewValue - Low)]) continue;
    auto It = std::next(Model.begin(), std::ptrdiff_t(Random() % Model.size()));
    Taken[size_t(It->second.first - Low)] = false;
    Taken[size_t(NewValue - Low)] = true;
    Replace(It, NewValue);
  }
  Verify(Random, 20);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BTreeFarReplaceTest,
    ::testing::Values(TTreeCase{"Unique1024", 1024, TKeyKind::Unique, 10, 0, 0},
                      TTreeCase{"NonUnique1024", 1024, TKeyKind::NonUnique, 10, 0, 0},
                      TTreeCase{"Descending2048", 2048, TKeyKind::Descending, 10, 0, 0},
                      TTreeCase{"UniqueCompressed4096", 4096, TKeyKind::Unique, 10, KeyCompressionFull, 0},
                      TTreeCase{"LargeSixPerPage1024", 1024, TKeyKind::Large, 158, 0, 0},
                      TTreeCase{"LargeThreePerPage1024", 1024, TKeyKind::Large, 300, 0, 0},
                      TTreeCase{"LargeTwoPerPage1024", 1024, TKeyKind::Large, 400, 0, 0},
                      TTreeCase{"LargeNonUniqueCompressed1024", 1024, TKeyKind::LargeNonUnique, 300,
                                KeyCompressionFull, 0}),
    [](const ::testing::TestParamInfo<TTreeCase>& Info) { return std::string(Info.param.Name); });

// Fixed trees written page by page: leaves of the given keys, then per
// interior level the number of lower pages each page holds.
class BTreeShapeTest : public BTreeMaintenanceTest {
protected:
  struct TNode {
    int32_t Page;
    std::vector<uint8_t> First;
    int32_t Count;
  };
  std::vector<std::vector<TNode>> Levels;  // leaves first

  void Build(const std::vector<std::vector<int32_t>>& Leaves, const std::vector<std::vector<int>>& Groups) {
    TDataTable* T = TDataCursorTestPeer::DataTable(*C);
    const uint8_t Pos = TDataCursorTestPeer::IndexPos(*C);
    auto Link = [&](std::vector<TNode>& Level, uint8_t Type) {
      for (size_t I = 0; I < Level.size(); ++I) {
        TPage* P = nullptr;
        ASSERT_TRUE(T->GetPage(nullptr, Pos, Level[I].Page, P));
        P->SetPageType(Type);
        P->SetLeftNumber(I > 0 ? Level[I - 1].Page : 0);
        P->SetRightNumber(I + 1 < Level.size() ? Level[I + 1].Page : 0);
        P->RecalculateTotalCompressedSize();
        T->PutPage(P);
      }
    };
    std::vector<TNode> Level;
    for (const auto& Keys : Leaves) {
      TPage* P = NewPage(T, Pos);
      int32_t K = 0;
      P->SetPageType(PageTypeLeaf);
      for (int32_t V : Keys) {
        P->InsertKey(Key(V, V).data(), K);
        P->SetRecordNumber(K, V);
        P->CalculateCompressedSize(K, true, false);
        Insert0(V);
      }
      Level.push_back(
          {P->Number(), std::vector<uint8_t>(P->GetKey(1), P->GetKey(1) + TDataCursorTestPeer::KeySize(*C)), K});
      T->PutPage(P);
    }
    Levels.push_back(Level);
    Link(Levels.back(), Groups.empty() ? PageTypeRootLeaf : PageTypeLeaf);
    for (size_t G = 0; G < Groups.size(); ++G) {
      std::vector<TNode> Upper;
      size_t Next = 0;
      for (int Size : Groups[G]) {
        TPage* P = NewPage(T, Pos);
        P->SetPageType(PageTypeInterior);
        int32_t K = 0, Count = 0;
        for (int I = 0; I < Size; ++I, ++Next) {
          P->InsertKey(Level[Next].First.data(), K);
          P->SetRecordNumber(K, Level[Next].Page);
          P->SetLowerKeyCount(K, Level[Next].Count);
          Count += Level[Next].Count;
        }
        Upper.push_back({P->Number(), Level[Next - Size].First, Count});
        T->PutPage(P);
      }
      ASSERT_EQ(Next, Level.size());
      Level = Upper;
      Levels.push_back(Level);
      Link(Levels.back(), G + 1 == Groups.size() ? PageTypeRoot : PageTypeInterior);
    }
    ASSERT_EQ(Level.size(), 1u);
    C->SetRootPageNumber(Level[0].Page);
    const TBTreeCheck Check = CheckBTree(*C);
    ASSERT_TRUE(Check.Sound()) << Check.Fault;
  }
  void Insert0(int32_t V) { Model.emplace(V, std::make_pair(V, V)); }

  // Keys of leaves per level from the root down: the number of entries of
  // every page, level by level, walking the neighbour chains.
  std::vector<std::vector<int>> Shape() {
    std::vector<std::vector<int>> Result;
    int32_t First = C->GetRootPageNumber();
    while (First != 0) {
      std::vector<int> Row;
      int32_t Down = 0;
      bool Leaf = false;
      for (int32_t N = First; N != 0;) {
        TPage* P = C->GetMaintenancePage(N);
        Row.push_back(P->GetNumberOfKeys());
        Leaf = P->GetPageType() == PageTypeLeaf || P->GetPageType() == PageTypeRootLeaf;
        if (N == First && !Leaf) Down = P->GetRecordNumber(1);
        N = P->GetRightNumber();
        C->PutPage(P);
      }
      Result.push_back(Row);
      First = Leaf ? 0 : Down;
    }
    return Result;
  }
  uint8_t RootType() {
    TPage* P = C->GetMaintenancePage(C->GetRootPageNumber());
    const uint8_t Type = P->GetPageType();
    C->PutPage(P);
    return Type;
  }
  void Delete(int32_t V) {
    C->RemoveIndexKey(Key(V, V).data());
    Model.erase(V);
    std::mt19937 Random(1);
    Verify(Random, 5);
  }
  void Add(int32_t V) {
    Insert(V, V);
    std::mt19937 Random(1);
    Verify(Random, 5);
  }
  static std::vector<std::vector<int32_t>> OneKeyLeaves(int Count) {
    std::vector<std::vector<int32_t>> Leaves;
    for (int I = 1; I <= Count; ++I) Leaves.push_back({I * 10});
    return Leaves;
  }
};

// Keys of 160 bytes: six entries on every page of 1024 bytes, so interior
// pages under three entries are under-full.
const TTreeCase SixPerPage{"Six", 1024, TKeyKind::Large, 158, 0, 0};
// Keys of 302 bytes: three entries per page.
const TTreeCase ThreePerPage{"Three", 1024, TKeyKind::Large, 300, 0, 0};

TEST_F(BTreeShapeTest, FirstInsertMakesARootLeafAndOverflowSplitsIntoHalves) {
  Open(SixPerPage);
  EXPECT_EQ(C->GetRootPageNumber(), 0);
  Add(50);
  EXPECT_NE(C->GetRootPageNumber(), 0);
  EXPECT_EQ(RootType(), PageTypeRootLeaf);
  EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{1}}));
  for (int32_t V : {60, 70, 80, 90, 100}) Add(V);
  EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{6}}));
  // The seventh key overflows: 4 and 3 under a new root of two entries.
  Add(110);
  EXPECT_EQ(RootType(), PageTypeRoot);
  EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{2}, {4, 3}}));
  // A key below every key becomes the first of the leftmost leaf and of
  // every separator above it (the checker compares them).
  Add(5);
  EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{2}, {5, 3}}));
  TPage* Root = C->GetMaintenancePage(C->GetRootPageNumber());
  EXPECT_EQ(std::memcmp(Root->GetKey(1), Key(5, 5).data(), TDataCursorTestPeer::KeySize(*C)), 0);
  C->PutPage(Root);
}

// Wherever the key that overflows a leaf goes in, the odd count splits the
// same way: the first page keeps the larger half.
TEST_F(BTreeShapeTest, AnOddSplitKeepsTheLargerHalfWhereverTheKeyGoesIn) {
  for (const int32_t V : {5, 55, 75, 95, 110}) {
    SCOPED_TRACE(V);
    Model.clear();
    if (C) {
      TDataCursorTestPeer::DataTable(*C)->WriteUnlockTable();
      C.reset();
      Db->DeleteDataTable("t");
    }
    Open(SixPerPage);
    for (int32_t K : {50, 60, 70, 80, 90, 100}) Add(K);
    Add(V);
    EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{2}, {4, 3}}));
  }
}

TEST_F(BTreeShapeTest, SmallKeyLeafSplitsAtOneHundredAndThirteen) {
  // 5-byte keys: 112 entries per leaf of 1024 bytes.
  Open({"Small", 1024, TKeyKind::Unique, 10, 0, 0});
  for (int32_t V = 1; V <= 112; ++V) Insert(V, V);
  std::mt19937 Random(1);
  Verify(Random, 10);
  EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{112}}));
  Add(113);
  EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{2}, {57, 56}}));
}

TEST_F(BTreeShapeTest, CompressedLeavesSplitIntoPagesThatFit) {
  // Keys that compress well at first and not at all later: a split by
  // count leaves the left page too full, so single entries move right.
  Open({"Compressed", 1024, TKeyKind::Large, 60, KeyCompressionFull, 0});
  std::mt19937 Random(3);
  for (int32_t V = 1; V <= 400; ++V) {
    Insert(V * 7919 % 100000, V);
    if (V % 25 == 0) Verify(Random, 5);
  }
  EXPECT_GT(Shape().size(), 1u);
}

TEST_F(BTreeShapeTest, CompressedSplitsMoveSingleEntriesUntilBothPagesFit) {
  // Three long keys and short ones fill a compressed leaf; a fourth long
  // key overflows it. Split by count, the half with the long keys does not
  // fit, so entries move one by one to the other page.
  const TTreeCase Case{"Moves", 1024, TKeyKind::Large, 255, KeyCompressionFull, 0};
  for (bool LongFirst : {true, false}) {
    SCOPED_TRACE(LongFirst ? "long keys first" : "long keys last");
    Model.clear();
    if (C) {
      TDataCursorTestPeer::DataTable(*C)->WriteUnlockTable();
      C.reset();
      Db->DeleteDataTable("t");
    }
    Open(Case);
    Short = LongFirst ? [](int32_t V) { return V >= 100; } : [](int32_t V) { return V < 100; };
    const int32_t LongBase = LongFirst ? 1 : 200, ShortBase = LongFirst ? 100 : 1;
    for (int32_t I = 0; I < 3; ++I) Insert(LongBase + I, LongBase + I);
    // Short keys while they surely fit.
    for (int32_t I = 0;; ++I) {
      TPage* Root = C->GetMaintenancePage(C->GetRootPageNumber());
      const int32_t Room = C->GetIndexPageBufferSize() - Root->GetCompressedSize();
      C->PutPage(Root);
      if (Room < 24) break;
      Insert(ShortBase + I, ShortBase + I);
    }
    std::mt19937 Random(1);
    Verify(Random, 5);
    const int N = int(Model.size()) + 1;
    ASSERT_GT(N, 12);
    ASSERT_EQ(Shape(), (std::vector<std::vector<int>>{{N - 1}}));
    Add(LongBase + 3);
    const auto S = Shape();
    ASSERT_EQ(S.size(), 2u);
    EXPECT_NE(S[1], (std::vector<int>{N - N / 2, N / 2}));
    EXPECT_EQ(S[1][0] + S[1][1], N);
  }
}

TEST_F(BTreeShapeTest, LeafRemovalsNeverMergeAndTheLastKeyEmptiesTheIndex) {
  Open(SixPerPage);
  Build({{10, 20, 30}, {40, 50, 60}, {70}}, {{3}});
  Delete(40);
  Delete(50);
  EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{3}, {3, 1, 1}}));
  // The last key of a leaf takes the leaf and its parent entry with it.
  Delete(60);
  EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{2}, {3, 1}}));
  for (int32_t V : {10, 20, 30, 70}) Delete(V);
  EXPECT_EQ(C->GetRootPageNumber(), 0);
}

TEST_F(BTreeShapeTest, UnderFullInteriorPagesMergeOrBalanceWithTheirSiblings) {
  struct TCase {
    const char* Name;
    std::vector<int> Groups;
    int32_t Removed;
    std::vector<int> After;
  };
  const std::vector<TCase> Cases = {
      // The last child uses its left sibling: full, so the two are balanced
      // with the larger half on the left.
      {"BalanceLeft", {5, 3}, 80, {4, 3}},
      // Room on the left: merged into it.
      {"MergeLeftMiddle", {3, 3, 3}, 50, {5, 3}},
      // The first child uses its right sibling, which gets the larger half.
      {"BalanceRight", {3, 5}, 10, {3, 4}},
      {"MergeRight", {3, 3, 3}, 10, {5, 3}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Model.clear();
    Levels.clear();
    if (C) {
      TDataCursorTestPeer::DataTable(*C)->WriteUnlockTable();
      C.reset();
      Db->DeleteDataTable("t");
    }
    Open(SixPerPage);
    int Leaves = 0;
    for (int G : Case.Groups) Leaves += G;
    Build(OneKeyLeaves(Leaves), {Case.Groups, {int(Case.Groups.size())}});
    Delete(Case.Removed);
    const auto S = Shape();
    ASSERT_EQ(S.size(), 3u);
    EXPECT_EQ(S[1], Case.After);
  }
}

TEST_F(BTreeShapeTest, ARootLeftWithOneEntryCollapsesIntoItsChild) {
  // Six per page: a merge leaves the root one entry; its child becomes an
  // interior root.
  Open(SixPerPage);
  Build(OneKeyLeaves(6), {{3, 3}, {2}});
  Delete(40);
  EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{5}, {1, 1, 1, 1, 1}}));
  EXPECT_EQ(RootType(), PageTypeRoot);
  // Down to one leaf: the leaf becomes the root leaf.
  for (int32_t V : {10, 20, 30, 50}) Delete(V);
  EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{1}}));
  EXPECT_EQ(RootType(), PageTypeRootLeaf);
}

TEST_F(BTreeShapeTest, OneEntryRootsOfLargeKeysCollapse) {
  // Three per page: an interior page is under-full only when empty, so a
  // root with one entry is not; it must still collapse, else it stays
  // behind as an interior root above a single page.
  Open(ThreePerPage);
  Build(OneKeyLeaves(3), {{2, 1}, {2}});
  Delete(30);
  EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{2}, {1, 1}}));
  EXPECT_EQ(RootType(), PageTypeRoot);
}

TEST_F(BTreeShapeTest, UnderFullPagesMergeOnlyWithSiblingsUnderTheSameParent) {
  // Root -> A (two interior pages), B (one interior page); removing the
  // last key below B's only child must not merge that child into its
  // cousin under A: B empties and goes, and the root collapses into A.
  Open(ThreePerPage);
  Build(OneKeyLeaves(5), {{2, 2, 1}, {2, 1}, {2}});
  Delete(50);
  EXPECT_EQ(Shape(), (std::vector<std::vector<int>>{{2}, {2, 2}, {1, 1, 1, 1}}));
  EXPECT_EQ(RootType(), PageTypeRoot);
  for (int32_t V : {10, 20, 30}) Delete(V);
  Delete(40);
  EXPECT_EQ(C->GetRootPageNumber(), 0);
}

TEST_F(BTreeShapeTest, MissingKeysAreRefusedWithoutChangingTheTree) {
  Open(SixPerPage);
  try {
    C->RemoveIndexKey(Key(10, 10).data());
    FAIL() << "removed from an empty index";
  } catch (const EQORVELEngineError& Error) {
    EXPECT_EQ(Error.ErrorCode, QORVEL_INDEXCORRUPT);
  }
  Build(OneKeyLeaves(6), {{3, 3}, {2}});
  for (int32_t Missing : {5, 15, 65}) {
    try {
      C->UpdateIndexKey(Key(Missing, Missing).data(), Key(99, 99).data(), 99);
      FAIL() << "replaced a missing key";
    } catch (const EQORVELEngineError& Error) {
      EXPECT_EQ(Error.ErrorCode, QORVEL_INDEXCORRUPT);
    }
    std::mt19937 Random(1);
    Verify(Random, 6);
  }
}

TEST_F(BTreeShapeTest, TheCheckerNamesEachBrokenRule) {
  struct TDamage {
    const char* Expected;
    void (*Apply)(TPage* Root, TPage* Leaf, TPage* Second);
  };
  const std::vector<TDamage> Damages = {
      {"keys below it", [](TPage* Root, TPage*, TPage*) { Root->SetLowerKeyCount(2, 9); }},
      {"separator", [](TPage* Root, TPage*, TPage*) { Root->GetKey(2)[40] ^= 1; }},
      {"right neighbour", [](TPage*, TPage* Leaf, TPage*) { Leaf->SetRightNumber(0); }},
      {"left neighbour", [](TPage*, TPage*, TPage* Second) { Second->SetLeftNumber(0); }},
      {"out of order", [](TPage*, TPage* Leaf, TPage*) { std::swap(Leaf->GetKey(2)[8], Leaf->GetKey(3)[8]); }},
      {"more than once", [](TPage* Root, TPage* Leaf, TPage*) { Root->SetRecordNumber(2, Leaf->Number()); }},
      {"type 2 at level 1", [](TPage* Root, TPage*, TPage*) { Root->SetPageType(PageTypeLeaf); }},
  };
  for (const TDamage& Damage : Damages) {
    SCOPED_TRACE(Damage.Expected);
    Model.clear();
    Levels.clear();
    if (C) {
      TDataCursorTestPeer::DataTable(*C)->WriteUnlockTable();
      C.reset();
      Db->DeleteDataTable("t");
    }
    Open(SixPerPage);
    Build({{10, 20, 30}, {40, 50}}, {{2}});
    TPage* Root = C->GetMaintenancePage(C->GetRootPageNumber());
    TPage* Leaf = C->GetMaintenancePage(Levels[0][0].Page);
    TPage* Second = C->GetMaintenancePage(Levels[0][1].Page);
    Damage.Apply(Root, Leaf, Second);
    const TBTreeCheck Check = CheckBTree(*C);
    EXPECT_NE(Check.Fault.find(Damage.Expected), std::string::npos) << Check.Fault;
    for (TPage* P : {Root, Leaf, Second}) C->PutPage(P);
  }
}

}  // namespace
}  // namespace qorvel
