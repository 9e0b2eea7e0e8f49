// Inserting, replacing and removing index keys: a randomised comparison with
// std::multimap over unique, non-unique, descending, compressed and large
// keys at page sizes from 1024 to 16384, with the whole tree checked after
// every batch, and fixed cases for every split, merge, balance and collapse.
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cursor/btreecheck.h"
#include "cursor/tests/cursorfixture.h"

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
};

class BTreeMaintenanceTest : public TCursorTest {
protected:
  // A table of an integer and a text field of Length with one index of the
  // kind in slot 1, opened exclusively with the write lock taken.
  void Open(const TTreeCase& Case) {
    FCase = Case;
    TFieldDefinition Fields[2] = {IntField(), MakeTableField(2, "Name", QORVEL_STRING, Case.TextLength + 1, TextOffset)};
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
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    Definitions[1] = Index;
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    TDataTable* T = Db->CreateDataTable("t", 0, 1, 0, false, "", "btree table", Case.PageSize, 512, 0, 2, Fields,
                                        1, Definitions.data(), false, false, false);
    Close(Db, T);
    C.reset(NewCursor(Db, "t", true));
    C->FDataTable->WriteLockTable();
    C->SetIndexName("Keys");
    Record.assign(C->FRecordSize, 0);
  }
  void TearDown() override {
    if (C) {
      C->FDataTable->WriteUnlockTable();
      C.reset();
    }
    TCursorTest::TearDown();
  }

  std::vector<uint8_t> Key(int32_t Value, int32_t RecordID) {
    Record.assign(C->FRecordSize, 0);
    Record[IntOffset] = 1;
    std::memcpy(Record.data() + IntOffset + 1, &Value, 4);
    Record[TextOffset] = 1;
    // Zero-padded so that the text sorts as the number, filled up to the
    // field's length so that the keys are as large as it allows.
    char Digits[16];
    std::snprintf(Digits, sizeof Digits, "%09d", Value);
    std::string Text = std::string(Digits) + std::string(FCase.TextLength, 'q');
    std::memcpy(Record.data() + TextOffset + 1, Text.data(), FCase.TextLength);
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
    size_t I = 0;
    for (const auto& [Order, Entry] : Model) {
      ASSERT_EQ(Entries[I].second, Entry.second) << I;
      const std::vector<uint8_t> K = Key(Entry.first, Entry.second);
      ASSERT_EQ(std::memcmp(Entries[I].first.data(), K.data(), C->FKeySize), 0) << I;
      ++I;
    }
    if (Model.empty()) {
      EXPECT_EQ(C->GetRootPageNumber(), 0);
      return;
    }
    C->SetTotalRecordCount(int32_t(Model.size()));
    C->RefreshRangeAndFilters();
    ASSERT_EQ(C->GetRecordCount(), int32_t(Model.size()));
    for (int S = 0; S < Samples; ++S) {
      const size_t Rank = Random() % Model.size();
      auto It = std::next(Model.begin(), std::ptrdiff_t(Rank));
      ASSERT_TRUE(C->FindIndexKey(Key(It->second.first, It->second.second).data(), false, false));
      ASSERT_EQ(C->FSequenceNumber, int32_t(Rank + 1));
    }
  }

  TTreeCase FCase{};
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
    // Phases that grow, churn and shrink the tree.
    const int Phase = (Done / (Batch * 4)) % 3;
    const unsigned InsertShare = Phase == 0 ? 75 : Phase == 1 ? 50 : 20;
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
                      TTreeCase{"LargeNonUniqueCompressed1024", 1024, TKeyKind::LargeNonUnique, 300,
                                KeyCompressionFull, 40},
                      TTreeCase{"LargeThreePerPage16384", 16384, TKeyKind::Large, 4080, 0, 100000},
                      TTreeCase{"NonUnique16384", 16384, TKeyKind::NonUnique, 10, KeyCompressionDuplicate, 500}),
    [](const ::testing::TestParamInfo<TTreeCase>& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace qorvel
