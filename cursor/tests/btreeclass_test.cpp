// The B-tree class on its own, over a table's index file and a comparator:
// the descent and its path on trees of 1 to 3 levels, a damaged tree
// raising the index corruption error, the check of a tree, and insertions,
// replacements and removals against a model of the keys.
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>

#include "cursor/btree/btree.h"
#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "foundation/keys.h"

namespace qorvel {
namespace {

class BTreeClassTest : public TCursorTest {
protected:
  static std::vector<uint8_t> IntKey(int32_t V) {
    std::vector<uint8_t> K(MaxKeySize);
    K[0] = 1;
    FlipIntegerBits(V, K.data() + 1);
    return K;
  }
  // Table Name (ByID over 1..Count) and its key's comparator; the
  // cursor only opens the table.
  void Open(const std::string& Name, int Count, int LeafKeys, int Fanout) {
    CreateTable(Db, Name, {MakeIndex("ByID", {{1}}, true)});
    Fill(Db, Name, Numbers(Count), LeafKeys, Fanout);
    Cursor.reset(NewCursor(Db, Name, true));
    Cursor->SetIndexName("ByID");
    Comparator = Cursor->KeyComparator();
    Tree = std::make_unique<TBTree>(*Cursor->DataTable(), uint8_t(1), Comparator, Cursor->KeySize(), true);
  }
  void TearDown() override {
    Tree.reset();
    Cursor.reset();
    TCursorTest::TearDown();
  }
  std::unique_ptr<TDataCursor> Cursor;
  TKeyComparator Comparator;
  std::unique_ptr<TBTree> Tree;
};

TEST_F(BTreeClassTest, FindDescendsToTheKeyOnEveryShape) {
  struct TCase {
    int Count, Leaf, Fanout, Levels;
  };
  for (const TCase Case : {TCase{3, 3, 3, 1}, TCase{9, 3, 3, 2}, TCase{20, 3, 3, 3}}) {
    Open("t" + std::to_string(Case.Levels), Case.Count, Case.Leaf, Case.Fanout);
    const uint16_t Length = Cursor->KeySize();
    int32_t LastLeaf = 0;
    for (int32_t V = 1; V <= Case.Count; ++V) {
      ASSERT_TRUE(Tree->Find(IntKey(V).data(), Length)) << V;
      ASSERT_EQ(int(Tree->PathLevels()), Case.Levels) << V;
      EXPECT_EQ(Tree->PathLevel(0).first, Tree->RootPageNumber());
      // The leaves are met in key order, each key on its entry there.
      const auto [Leaf, Entry] = Tree->PathLevel(uint8_t(Case.Levels - 1));
      if (Leaf != LastLeaf) {
        EXPECT_EQ(Entry, 1) << V;
      }
      LastLeaf = Leaf;
    }
    // Keys between, below and above the stored ones are absent; below every
    // key the descent takes entry 1 on each level, above every key the last.
    EXPECT_FALSE(Tree->Find(IntKey(0).data(), Length));
    for (uint8_t L = 0; L < Tree->PathLevels(); ++L) EXPECT_EQ(Tree->PathLevel(L).second, 1);
    EXPECT_FALSE(Tree->Find(IntKey(Case.Count + 1).data(), Length));
    for (uint8_t L = 0; L + 1 < Tree->PathLevels(); ++L) {
      TPage* Page = nullptr;
      ASSERT_TRUE(Cursor->DataTable()->GetPage(nullptr, 1, Tree->PathLevel(L).first, Page));
      EXPECT_EQ(Tree->PathLevel(L).second, Page->GetNumberOfKeys());
      Cursor->DataTable()->PutPage(Page);
    }
    Tree.reset();
    Cursor.reset();
  }
}

TEST_F(BTreeClassTest, ADamagedTreeRaisesTheIndexCorruptionError) {
  Open("t", 20, 3, 3);
  TDataTable* T = Cursor->DataTable();
  TPage* Root = nullptr;
  ASSERT_TRUE(T->GetPage(nullptr, 1, Tree->RootPageNumber(), Root));
  const int32_t Saved = Root->GetRecordNumber(1);
  const std::vector<uint8_t> Key = IntKey(1);
  for (const int32_t Child : {T->GetPhysicalPagesUsed() + 5, Tree->RootPageNumber()}) {
    Root->SetRecordNumber(1, Child);
    EXPECT_EQ(ErrorOf([&] { Tree->Find(Key.data(), Cursor->KeySize()); }), QORVEL_INDEXCORRUPT) << Child;
  }
  // An interior page naming itself: the level limit ends the descent.
  Root->SetRecordNumber(1, Saved);
  TPage* Inner = nullptr;
  ASSERT_TRUE(T->GetPage(nullptr, 1, Saved, Inner));
  const int32_t Leaf = Inner->GetRecordNumber(1);
  Inner->SetRecordNumber(1, Saved);
  EXPECT_EQ(ErrorOf([&] { Tree->Find(Key.data(), Cursor->KeySize()); }), QORVEL_INDEXCORRUPT);
  Inner->SetRecordNumber(1, Leaf);
  EXPECT_TRUE(Tree->Find(Key.data(), Cursor->KeySize()));
  T->PutPage(Inner);
  T->PutPage(Root);
}

// The check of a root leaf: its keys in order with their record numbers,
// and a key out of order named.
TEST_F(BTreeClassTest, TheCheckCollectsTheKeysAndNamesAKeyOutOfOrder) {
  Open("t", 3, 3, 3);
  std::vector<std::pair<std::vector<uint8_t>, int32_t>> Entries;
  TBTreeCheck Check = Tree->Check(&Entries);
  EXPECT_TRUE(Check.Sound()) << Check.Fault;
  EXPECT_EQ(Check.KeyCount, 3);
  EXPECT_EQ(Check.Levels, 1);
  ASSERT_EQ(Entries.size(), 3u);
  for (int32_t V = 1; V <= 3; ++V) {
    EXPECT_EQ(Entries[size_t(V - 1)].second, V);
    const std::vector<uint8_t> Key = IntKey(V);
    EXPECT_TRUE(std::equal(Key.begin(), Key.begin() + 5, Entries[size_t(V - 1)].first.begin())) << V;
  }
  TPage* Root = nullptr;
  ASSERT_TRUE(Cursor->DataTable()->GetPage(nullptr, 1, Tree->RootPageNumber(), Root));
  const std::vector<uint8_t> Second(Root->GetKey(2), Root->GetKey(2) + Cursor->KeySize());
  Root->UpdateKey(Root->GetKey(1), 2);
  Check = Tree->Check();
  EXPECT_EQ(Check.Fault, "page " + std::to_string(Tree->RootPageNumber()) + ": entry 2 out of order");
  Root->UpdateKey(Second.data(), 2);
  EXPECT_TRUE(Tree->Check().Sound());
  Cursor->DataTable()->PutPage(Root);
}

// Writes through the tree alone: the cursor opens the table and makes the
// keys; every insertion and removal goes to the tree, which is checked
// after each one and its leaves compared with a model of the keys.
class BTreeWriteTest : public TCursorTest {
protected:
  using TEntry = std::pair<std::vector<uint8_t>, int32_t>;
  static constexpr uint16_t TextLength = 100;
  // Keys of index Name of an empty table, with the write lock taken: ByID
  // over the integer, ByText and ByName over a text of 100 characters (nine
  // keys a page, for trees of three and four levels), ByName with the
  // record ID.
  void Open(const char* Name) {
    TFieldDefinition Fields[2] = {IntField(), MakeTableField(2, "Name", QORVEL_STRING, TextLength + 1, TextOffset)};
    Fields[1].Length = TextLength;
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    Definitions[1] = MakeIndex("ByID", {{1}}, true);
    Definitions[2] = MakeIndex("ByText", {{2}}, true);
    Definitions[2].KeySize = TextLength + 2;
    Definitions[3] = MakeIndex("ByName", {{2}}, false);
    Definitions[3].KeySize = TextLength + 2 + 4;
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    Close(Db, Db->CreateDataTable("w", 0, 1, 0, false, "", "tree table", 1024, 512, 0, 2, Fields, 3, Definitions,
                                  false, false, false));
    Cursor.reset(NewCursor(Db, "w", true));
    Cursor->SetIndexName(Name);
    Comparator = Cursor->KeyComparator();
    KeySize = Cursor->KeySize();
    Tree = std::make_unique<TBTree>(*Cursor->DataTable(), Cursor->IndexPos(), Comparator, KeySize, true);
    Tree->SetMemory(&Memory);
    Cursor->DataTable()->WriteLockTable();
  }
  void TearDown() override {
    if (Cursor) Cursor->DataTable()->WriteUnlockTable();
    Tree.reset();
    Cursor.reset();
    TCursorTest::TearDown();
  }
  TEntry Key(int32_t Value, int32_t RecordID) {
    std::vector<uint8_t> Record(TDataCursorTestPeer::RecordSize(*Cursor), 0);
    Record[IntOffset] = 1;
    std::memcpy(Record.data() + IntOffset + 1, &Value, 4);
    Record[TextOffset] = 1;
    const std::string Text = std::to_string(1000000000 + int64_t(Value)) + std::string(TextLength, 'q');
    std::memcpy(Record.data() + TextOffset + 1, Text.data(), TextLength);
    TDataCursor::PutRecordID(RecordID, Record.data());
    std::vector<uint8_t> K(MaxKeySize);
    Cursor->GetKeyValues(Record.data(), K.data());
    K.resize(KeySize);
    return {K, RecordID};
  }
  // The tree is sound and its leaves hold the model's keys in order.
  void Verify(const char* After) {
    std::vector<TEntry> Entries;
    const TBTreeCheck Check = Tree->Check(&Entries);
    ASSERT_TRUE(Check.Sound()) << After << ": " << Check.Fault;
    ASSERT_EQ(Entries.size(), Model.size()) << After;
    ASSERT_TRUE(std::equal(Entries.begin(), Entries.end(), Model.begin())) << After;
    if (Model.empty()) {
      EXPECT_EQ(Tree->RootPageNumber(), 0) << After;
    }
  }
  struct TKeyOrder {
    const TKeyComparator* Comparator;
    uint16_t Size;
    bool operator()(const TEntry& A, const TEntry& B) const {
      return Comparator->Compare(A.first.data(), B.first.data(), Size) < 0;
    }
  };
  std::unique_ptr<TDataCursor> Cursor;
  TKeyComparator Comparator;
  uint16_t KeySize = 0;
  TBTreeMemory Memory;
  std::unique_ptr<TBTree> Tree;
  std::multiset<TEntry, TKeyOrder> Model{TKeyOrder{&Comparator, 0}};
};

// Inserts in one order, then removals in another, down to an empty index:
// the tree splits up to new roots and merges, balances and shrinks back.
TEST_F(BTreeWriteTest, InsertsAndRemovalsInEveryOrderMatchTheModel) {
  enum class TOrder { Ascending, Descending, Random };
  struct TCase {
    const char* Index;
    TOrder Inserts, Removals;
    int32_t Values;  // drawn from 0 .. Values - 1 (few values: duplicates)
  };
  const TCase Cases[] = {
      {"ByID", TOrder::Ascending, TOrder::Ascending, 100000},
      {"ByID", TOrder::Descending, TOrder::Ascending, 100000},
      {"ByID", TOrder::Ascending, TOrder::Descending, 100000},
      {"ByID", TOrder::Random, TOrder::Random, 100000},
      {"ByText", TOrder::Random, TOrder::Random, 100000},
      {"ByText", TOrder::Descending, TOrder::Descending, 100000},
      {"ByName", TOrder::Random, TOrder::Random, 7},
      {"ByName", TOrder::Ascending, TOrder::Random, 3},
  };
  int Table = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Index) + " case " + std::to_string(Table));
    if (Table++ > 0) {
      TearDown();
      SetUp();
    }
    Model.clear();
    Memory = {};
    Open(Case.Index);
    Model = std::multiset<TEntry, TKeyOrder>(TKeyOrder{&Comparator, KeySize});
    std::mt19937 Random{uint32_t(Table)};
    const int32_t Count = 500;
    std::vector<TEntry> Keys;
    std::set<int32_t> Used;
    for (int32_t I = 0; I < Count; ++I) {
      int32_t Value = int32_t(Random() % uint32_t(Case.Values));
      if (Case.Index != std::string("ByName")) {
        while (!Used.insert(Value).second) Value = int32_t(Random() % uint32_t(Case.Values));
      }
      Keys.push_back(Key(Value, I + 1));
    }
    const auto Arrange = [&](TOrder Order) {
      if (Order == TOrder::Random) {
        std::shuffle(Keys.begin(), Keys.end(), Random);
        return;
      }
      std::sort(Keys.begin(), Keys.end(), TKeyOrder{&Comparator, KeySize});
      if (Order == TOrder::Descending) std::reverse(Keys.begin(), Keys.end());
    };
    Arrange(Case.Inserts);
    for (const TEntry& K : Keys) {
      Tree->Insert(K.first.data(), K.second);
      Model.insert(K);
      ASSERT_NO_FATAL_FAILURE(Verify("insert"));
    }
    EXPECT_GE(Tree->Check().Levels, Case.Index == std::string("ByID") ? 2 : 3);
    Arrange(Case.Removals);
    for (const TEntry& K : Keys) {
      Tree->RemoveKey(K.first.data());
      Model.erase(Model.find(K));
      ASSERT_NO_FATAL_FAILURE(Verify("removal"));
    }
  }
}

// A replacement lands where an insertion of it would, whether it stays
// beside its neighbours on the leaf or moves far; a missing key is refused
// before any change, and an emptied index takes keys again.
TEST_F(BTreeWriteTest, ReplacementsAndMissingKeys) {
  Open("ByID");
  Model = std::multiset<TEntry, TKeyOrder>(TKeyOrder{&Comparator, KeySize});
  EXPECT_EQ(ErrorOf([&] { Tree->RemoveKey(Key(5, 1).first.data()); }), QORVEL_INDEXCORRUPT);
  std::vector<int32_t> ValueOf(601);
  for (int32_t V = 0; V < 600; ++V) {
    ValueOf[size_t(V + 1)] = V * 10;
    const TEntry K = Key(V * 10, V + 1);
    Tree->Insert(K.first.data(), K.second);
    Model.insert(K);
  }
  ASSERT_NO_FATAL_FAILURE(Verify("inserts"));
  std::mt19937 Random(5);
  for (int Step = 0; Step < 400; ++Step) {
    auto It = std::next(Model.begin(), std::ptrdiff_t(Random() % Model.size()));
    const TEntry Old = *It;
    // Near moves mostly stay between the neighbours, far ones cross leaves.
    const int32_t Shift = Step % 2 == 0 ? 1 + int32_t(Random() % 8) : int32_t(Random() % 8000) - 4000;
    const int32_t Value = ValueOf[size_t(Old.second)] + Shift;
    const TEntry New = Key(Value, Old.second);
    if (Model.count(New) != 0) continue;
    ValueOf[size_t(Old.second)] = Value;
    EXPECT_TRUE(Tree->Remove(Old.first.data(), New.first.data(), New.second));
    Model.erase(It);
    Model.insert(New);
    ASSERT_NO_FATAL_FAILURE(Verify("replacement"));
  }
  const TBTreeCheck Before = Tree->Check();
  EXPECT_EQ(ErrorOf([&] { Tree->RemoveKey(Key(-7, 1).first.data()); }), QORVEL_INDEXCORRUPT);
  ASSERT_NO_FATAL_FAILURE(Verify("missing key"));
  EXPECT_EQ(Tree->Check().PageCount, Before.PageCount);
  while (!Model.empty()) {
    Tree->Remove(Model.begin()->first.data());
    Model.erase(Model.begin());
  }
  ASSERT_NO_FATAL_FAILURE(Verify("emptied"));
  const TEntry Again = Key(3, 9);
  Tree->Insert(Again.first.data(), Again.second);
  Model.insert(Again);
  ASSERT_NO_FATAL_FAILURE(Verify("again"));
}

}  // namespace
}  // namespace qorvel
