// The B-tree class on its own, over a table's index file and a comparator:
// the descent and its path on trees of 1 to 3 levels, a damaged tree
// raising the index corruption error, and the check of a tree.
#include <algorithm>
#include <memory>

#include "cursor/btree/btree.h"
#include "cursor/tests/cursorfixture.h"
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

}  // namespace
}  // namespace qorvel
