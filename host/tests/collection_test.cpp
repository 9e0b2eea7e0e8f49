// Collections and the definition collections built on them.
#include "host/collection.h"

#include <gtest/gtest.h>

#include "host/definitions.h"

namespace qorvel {
namespace {

// Assign takes over only Text, and only when the source casts to TNamed; other sources go to the
// base class.
struct TNamed : TCollectionItem {
  using TCollectionItem::TCollectionItem;
  std::string ClassName() const override { return "TNamed"; }
  void Assign(const TPersistent& Source) override {
    if (auto* N = dynamic_cast<const TNamed*>(&Source)) Text = N->Text;
    else TCollectionItem::Assign(Source);
  }
  std::string Text;
};

// The factory makes each added item a TNamed, which is what lets At use a static_cast. Overriding
// Update turns change notices into a number the tests can compare.
struct TCounting : TCollection {
  TCounting() : TCollection([](TCollection* C) -> TCollectionItem* { return new TNamed(C); }) {}
  void Update(TCollectionItem*) override { ++Updates; }
  TNamed* At(int I) const { return static_cast<TNamed*>(Items(I)); }
  int Updates = 0;
};

TEST(HostCollection, ItemsKeepOrderIdsAndOwnership) {
  TCounting C;
  auto* A = static_cast<TNamed*>(C.Add());
  // IDs follow creation while indexes follow position: A is made first and keeps ID 0, but
  // inserting B at 0 gives B index 0 and ID 1.
  auto* B = static_cast<TNamed*>(C.Insert(0));
  A->Text = "a";
  B->Text = "b";
  EXPECT_EQ(C.Count(), 2);
  EXPECT_EQ(B->Index(), 0);
  EXPECT_EQ(A->ID(), 0);
  EXPECT_EQ(B->ID(), 1);
  EXPECT_EQ(C.FindItemID(1), B);
  A->SetIndex(0);
  EXPECT_EQ(C.At(0), A);
  // With two items the last valid index is 1, so 2 is refused for moving and reading. Insert is
  // tried with 3, past even the place after the last item.
  EXPECT_THROW(A->SetIndex(2), EListError);
  EXPECT_THROW(C.Items(2), EListError);
  EXPECT_THROW(C.Insert(3), EListError);

  // An item freed by its own leaves the list; one moved joins the other.
  TCounting D;
  B->SetCollection(&D);
  EXPECT_EQ(C.Count(), 1);
  EXPECT_EQ(D.At(0)->Text, "b");
  delete A;
  EXPECT_EQ(C.Count(), 0);
  EXPECT_EQ(D.FindItemID(1), nullptr);  // IDs belong to the collection that gave them
}

TEST(HostCollection, AssignCopiesItemsAndUpdatesOnceInBrackets) {
  TCounting Source, Dest;
  static_cast<TNamed*>(Source.Add())->Text = "x";
  static_cast<TNamed*>(Source.Add())->Text = "y";
  // The item already in Dest shows that Assign replaces the contents: appending would give a count
  // of 3, not 2.
  Dest.Add();
  // Drops whatever Add counted, so the 1 expected below comes from Assign alone.
  Dest.Updates = 0;
  Dest.Assign(Source);
  ASSERT_EQ(Dest.Count(), 2);
  EXPECT_EQ(Dest.At(1)->Text, "y");
  EXPECT_EQ(Dest.Updates, 1);
  // Delete and Add inside the bracket leave the counter at 1; EndUpdate then raises it once to 2,
  // not once for each change.
  Dest.BeginUpdate();
  Dest.Delete(0);
  Dest.Add();
  EXPECT_EQ(Dest.Updates, 1);
  Dest.EndUpdate();
  EXPECT_EQ(Dest.Updates, 2);
  TFieldDefs Other;
  Other.Add("F", ftInteger);
  EXPECT_THROW(Dest.Assign(Other), EConvertError);  // items of another class
}

TEST(HostDefinitions, FieldAndIndexListsCheckNamesAndFindKeys) {
  TFieldDefs F;
  F.Add("ID", ftInteger, 0, true);
  F.Add("Name", ftString, 30);
  EXPECT_THROW(F.Add("name", ftString, 10), EDatabaseError);
  EXPECT_THROW(F.Add("", ftString, 10), EDatabaseError);
  EXPECT_THROW(F.Add("Bad", 52), EDatabaseError);
  EXPECT_EQ(F.Count(), 2);  // the refused one was not kept
  // FieldNo counts from 1, so the field at index 1 has number 2.
  EXPECT_EQ(F.Find("NAME")->FieldNo(), 2);
  EXPECT_TRUE(F.Find("id")->Required());
  EXPECT_THROW(F.Find("Other"), EDatabaseError);

  TIndexDefs I;
  I.Add("ByName", "Name;ID", 0);
  I.Add("", "ID", ixPrimary | ixUnique);
  I.Add("ByNameCI", "Name", ixCaseInsensitive);
  // "id" matches the index whose field list starts with ID, not "Name;ID", where ID comes second.
  // "Name" finds that one by its leading field, and passing true selects the case-insensitive
  // index instead.
  EXPECT_EQ(I.GetIndexForFields("id", false), I.Items(1));
  EXPECT_EQ(I.GetIndexForFields("Name", false), I.Items(0));
  EXPECT_EQ(I.GetIndexForFields("Name", true), I.Items(2));
  EXPECT_EQ(I.GetIndexForFields("Nam", false), nullptr);  // a whole field, not a prefix of one
  EXPECT_THROW(I.Add("byname", "ID", 0), EDatabaseError);

  // Round trip through form image items.
  std::vector<TFormProperties> Items;
  F.WriteTo(Items);
  TFieldDefs G;
  G.ReadFrom(Items);
  ASSERT_EQ(G.Count(), 2);
  EXPECT_EQ(G.Items(1)->Size(), 30);
  EXPECT_EQ(G.Items(1)->DataType(), ftString);
  EXPECT_TRUE(G.Items(0)->Required());
  // The vector is reused, so the field items must go before the index items are written.
  Items.clear();
  I.WriteTo(Items);
  TIndexDefs J;
  J.ReadFrom(Items);
  EXPECT_EQ(J.Items(1)->Options(), ixPrimary | ixUnique);
  EXPECT_EQ(J.Items(0)->Fields(), "Name;ID");
}

}  // namespace
}  // namespace qorvel
