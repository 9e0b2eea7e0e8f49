// Filters by expression and by callback, record search, locate and lookup.
#include <gtest/gtest.h>

#include <stdexcept>

#include "components/tests/datasetfixture.h"
#include "engine/engineinstance.h"

namespace qorvel {
namespace {

// IDs run from 1 to 300 and NewTable picks index ByID, so rows come in ID order; a name such as
// "n4" repeats at 4, 14, 24 and so on.
class DataSetFilters : public TDataSetTest {
protected:
  void SetUp() override {
    // The base call assigns Db, which CreatePeople needs.
    TDataSetTest::SetUp();
    CreatePeople(Db, "people", 300);
  }
  static int32_t Id(TQORVELTable& T) { return T.FieldByName("ID")->AsInteger(); }
};

TEST_F(DataSetFilters, ExpressionFilter) {
  TQORVELTable& T = NewTable();
  // Four buffers are fewer than the ten matching rows, so both walks have to fetch beyond what is
  // buffered.
  T.SetBufferCount(4);
  T.SetFilter("ID > 290");
  T.SetFilteredProperty(true);
  T.Open();
  EXPECT_EQ(WalkForward(T), Range(291, 300));
  EXPECT_EQ(WalkBackward(T), Reversed(Range(291, 300)));
  EXPECT_EQ(T.FilterRecordCount(), 10);

  // On an open table a new filter text takes effect without reopening.
  T.SetFilter("ID <= 3");
  EXPECT_EQ(WalkForward(T), Range(1, 3));
  // A text that does not parse keeps the filter in force.
  EXPECT_NE(EngineCode([&] { T.SetFilter("ID >"); }), 0);
  EXPECT_EQ(WalkForward(T), Range(1, 3));
  T.SetFilter("ID <= 3");

  T.SetFilteredProperty(false);
  EXPECT_EQ(T.RecordCount(), 300);
  // Find uses the filter for the search only.
  T.SetFilter("ID >= 100 and ID < 103");
  EXPECT_TRUE(T.FindFirst());
  EXPECT_EQ(Id(T), 100);
  EXPECT_TRUE(T.FindNext());
  EXPECT_EQ(Id(T), 101);
  EXPECT_TRUE(T.FindLast());
  EXPECT_EQ(Id(T), 102);
  // 102 is the last match, so this search fails and leaves the table on it; the unfiltered Next
  // then reaches 103, which the filter would have excluded.
  EXPECT_FALSE(T.FindNext());
  EXPECT_FALSE(T.Filtered());
  T.Next();
  EXPECT_EQ(Id(T), 103);
}

TEST_F(DataSetFilters, RecordCountFollowsTheEngineSetting) {
  TQORVELTable& T = NewTable();
  T.SetFilter("ID <= 10");
  T.SetFilteredProperty(true);
  T.Open();
  // The setting belongs to the shared engine instance, so it is put back at the end for the tests
  // that follow.
  const bool Saved = EngineInstance()->FFilterRecordCounts;
  EngineInstance()->FFilterRecordCounts = false;
  EXPECT_EQ(T.RecordCount(), 300);
  EXPECT_EQ(T.FilterRecordCount(), 10);
  EngineInstance()->FFilterRecordCounts = true;
  EXPECT_EQ(T.RecordCount(), 10);
  EngineInstance()->FFilterRecordCounts = Saved;
}

TEST_F(DataSetFilters, CallbackFilterJudgesTheRecordUnderTest) {
  TQORVELTable& T = NewTable();
  T.Open();
  T.SetFilteredProperty(true);
  int Calls = 0;
  // Assigning the handler on an open, filtered table already runs it, which is why Calls is
  // checked before the first walk. While it runs, the fields show the record being judged, not the
  // current one.
  T.SetOnFilterRecordProperty([&](TDataSet& D, bool& Accept) {
    ++Calls;
    EXPECT_EQ(D.State(), TDataSetState::dsFilter);
    Accept = D.FieldByName("ID")->AsInteger() % 50 == 0;
  });
  EXPECT_GT(Calls, 0);
  EXPECT_EQ(WalkForward(T), (std::vector<int32_t>{50, 100, 150, 200, 250, 300}));

  // Expression and callback together.
  T.SetFilter("ID > 120");
  // Both conditions must hold: of the multiples of 50, ID > 120 drops 50 and 100.
  EXPECT_EQ(WalkForward(T), (std::vector<int32_t>{150, 200, 250, 300}));

  // A handler that raises accepts the record as Accept stood.
  T.SetFilter("");
  // Accept is not touched before the throw, and all 300 rows pass, so it arrives as true.
  T.SetOnFilterRecordProperty([](TDataSet&, bool&) { throw std::runtime_error("handler fault"); });
  EXPECT_EQ(WalkForward(T).size(), 300u);
}

TEST_F(DataSetFilters, LocateAndLookup) {
  TQORVELTable& T = NewTable();
  T.Open();
  EXPECT_TRUE(T.Locate("ID", {Variant::FromInteger(77)}, 0));
  EXPECT_EQ(Id(T), 77);
  EXPECT_TRUE(T.Locate("Name", {Variant::FromString("N4")}, loCaseInsensitive));
  EXPECT_EQ(T.FieldByName("Name")->AsString(), "n4");
  // Values pair with the field names by position; 219 % 10 is 9, so row 219 satisfies both.
  EXPECT_TRUE(T.Locate("Name;ID", {Variant::FromString("n9"), Variant::FromInteger(219)}, 0));
  EXPECT_EQ(Id(T), 219);
  EXPECT_FALSE(T.Locate("ID", {Variant::FromInteger(5000)}, 0));
  EXPECT_EQ(Id(T), 219);
  // Without loPartialKey "n" must equal the whole name, and the stored names all have a digit
  // after it.
  EXPECT_FALSE(T.Locate("Name", {Variant::FromString("n")}, 0));
  EXPECT_TRUE(T.Locate("Name", {Variant::FromString("n")}, loPartialKey));
  // A partial key on a non-string last field compares whole values.
  EXPECT_TRUE(T.Locate("ID", {Variant::FromInteger(2)}, loPartialKey));
  EXPECT_EQ(Id(T), 2);
  // Back to a known row, so that the lookups below can be shown not to move it.
  EXPECT_TRUE(T.Locate("ID", {Variant::FromInteger(219)}, 0));

  EXPECT_EQ(T.Lookup("ID", {Variant::FromInteger(12)}, "Name").AsString(), "n2");
  EXPECT_TRUE(T.Lookup("ID", {Variant::FromInteger(5000)}, "Name").IsNull());
  EXPECT_EQ(Id(T), 219);  // lookup leaves the record as it was
  // Reaching 220 shows that the position in the index was kept too, not just the field values.
  T.Next();
  EXPECT_EQ(Id(T), 220);

  EXPECT_EQ(DatabaseMessage([&] { T.Locate("", {}, 0); }), SNoLocateFields);
  EXPECT_EQ(DatabaseMessage([&] { T.Locate("Notes", {Variant::FromString("x")}, 0); }),
            FormatName(SBlobLocateField, "Notes"));
  EXPECT_EQ(DatabaseMessage([&] { T.Locate("Nothing", {Variant::FromInteger(1)}, 0); }),
            FormatName(SFieldNotFound, "Nothing"));
}

}  // namespace
}  // namespace qorvel
