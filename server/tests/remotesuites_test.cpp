// The remote cursor's operations against a real server, side by side with
// the same operations on a local cursor: each test runs once on a cursor of
// the server's database through a remote session and once on a cursor of
// the same folder opened locally, with the same expectations, so whatever
// the wire changes shows as a difference.
#include "mainrequestfixture.h"
#include "storage/tests/databasefixture.h"

namespace qorvel {
namespace {

using namespace servertest;

// These numbers are used both when SetUp defines the table and in each later access by field, so
// the two uses must stay in step.
constexpr uint16_t FieldID = 1, FieldName = 2, FieldNotes = 3;

// Holds one row of the starting table; SetUp passes each to Append, which leaves the BLOB alone
// when Notes is null.
struct TRow {
  int32_t ID;
  const char* Name;
  const char* Notes;  // null: no BLOB value
};
// The names sort in a different order than the IDs: alpha, bravo, charlie, delta, echo, foxtrot
// gives the IDs 2, 4, 6, 1, 3, 5. A list of IDs therefore tells which index a walk followed. The
// tests spell out their expected IDs and counts, so a change here has to be carried into them.
const TRow Rows[] = {{1, "delta", "first note"}, {2, "alpha", nullptr}, {3, "echo", "third"},
                     {4, "bravo", nullptr},      {5, "foxtrot", "x"},   {6, "charlie", nullptr}};

// The parameter picks the side: true runs a test through a remote session, false on the folder
// itself. The test bodies never look at it, which keeps the expectations identical for both.
class RemoteSuitesTest : public MainRequestTest, public testing::WithParamInterface<bool> {
protected:
  // Builds the table through a local directory whichever side is tested, then opens Database for
  // the side under test. Both sides thus start from a table made in the same way.
  void SetUp() override {
    MainRequestTest::SetUp();
    auto* D = static_cast<TDataDirectory*>(Local->OpenDataDirectory("setup", Folder, false, false, true));
    TFieldDefinition Name = MakeTableField(FieldName, "Name", QORVEL_STRING, 11, 30);
    // Make relies on this length: it cuts names at 10 bytes, and the text buffers have 11 to leave
    // room for the closing zero.
    Name.Length = 10;
    TFieldDefinition Fields[3] = {MakeTableField(FieldID, "ID", QORVEL_INTEGER, 4, 25), Name,
                                  MakeTableField(FieldNotes, "Notes", QORVEL_BLOB, 8, 42)};
    D->CloseDataTable(D->CreateDataTable("customer", 0, 1, 0, false, "", "customers", 1024, 512, 0, 3, Fields, 0,
                                         {}, false, false, false),
                      true, false, false, false);
    TDataCursor C(D, false);
    C.SetTableName("customer");
    // The indexes are added while the table is held exclusively; the tests open the same table
    // again afterwards, mostly shared.
    C.SetExclusive(true);
    C.OpenCursor(false, false);
    TIndexDefinition ByID;
    ByID.KeyFieldCount = 1;
    ByID.KeyFields[0] = FieldID;
    // Uniqueness of the ID is what makes the second append of ID 3 fail with a key violation in
    // the write test.
    ByID.KeyUnique = 1;
    C.AddPrimaryIndex(ByID, false, false, false);
    TIndexDefinition ByName;
    ByName.IndexName = "ByName";
    ByName.KeyFieldCount = 1;
    ByName.KeyFields[0] = FieldName;
    C.AddSecondaryIndex(ByName, false, false, false);
    // The rows go in after both indexes exist, so these appends also have to enter each row in
    // ByName.
    for (const TRow& R : Rows) Append(C, R.ID, R.Name, R.Notes);
    // Ends the exclusive use before a test opens the table through Database.
    C.CloseCursor(false);
    if (GetParam()) {
      Database = OpenRemote(LoggedIn());
    } else {
      Database = static_cast<TDataDirectory*>(Local->OpenDataDirectory("here", Folder, false, false, true));
    }
  }
  void TearDown() override {
    // The cursors were built on Database, so they are destroyed before the base fixture takes its
    // own things down.
    Cursors.clear();
    MainRequestTest::TearDown();
  }

  // The reference stays good when a test opens more cursors: the vector may move its pointers as
  // it grows, but the cursors themselves stay where they are.
  TDataCursor& Open(bool Exclusive = false) {
    auto C = std::make_unique<TDataCursor>(Database, false);
    C->SetTableName("customer");
    C->SetExclusive(Exclusive);
    C->OpenCursor(false, false);
    Cursors.push_back(std::move(C));
    return *Cursors.back();
  }
  // Builds a record buffer that serves three uses: a row to append, a search key and a range
  // bound. For the last two, the field that does not matter is passed as 0 or as empty text.
  static std::vector<uint8_t> Make(TDataCursor& C, int32_t ID, const std::string& Name) {
    std::vector<uint8_t> R(C.RecordSize());
    C.InitRecord(R.data());
    C.PutField(FieldID, R.data(), &ID, false, false);
    // Eleven zeros with at most 10 bytes copied over them leave at least one zero at the end, even
    // for a name that is too long.
    char Text[11] = {};
    std::memcpy(Text, Name.data(), std::min<size_t>(Name.size(), 10));
    C.PutField(FieldName, R.data(), Text, false, false);
    return R;
  }
  // The BLOB is opened and filled against the record buffer first, and AppendRecord then stores
  // the record. With null Notes neither BLOB call is made.
  static void Append(TDataCursor& C, int32_t ID, const std::string& Name, const char* Notes) {
    std::vector<uint8_t> R = Make(C, ID, Name);
    if (Notes != nullptr) {
      int32_t Size = 0;
      C.OpenBlob(FieldNotes, R.data(), 2, false, true, Size, false);
      C.PutBlob(FieldNotes, R.data(), 0, Notes, static_cast<int32_t>(std::strlen(Notes)), false);
    }
    C.AppendRecord(R.data(), false, true, false, false, false);
  }
  // A blank ID comes back as -1, which no row uses, so it stands out in a list of IDs.
  static int32_t IDOf(TDataCursor& C, const uint8_t* R) {
    int32_t V = 0;
    bool Blank = false;
    C.GetField(FieldID, R, &V, Blank);
    return Blank ? -1 : V;
  }
  // Opening the BLOB yields its size, which sizes the text before the read. An empty value skips
  // the read, leaves Read at 0 and returns empty text. The final resize trims to the bytes really
  // delivered, so a short read shows as a shorter string.
  static std::string NotesOf(TDataCursor& C, std::vector<uint8_t>& R) {
    int32_t Size = 0;
    C.OpenBlob(FieldNotes, R.data(), 0, false, false, Size, false);
    std::string Text(static_cast<size_t>(Size), '\0');
    int32_t Read = 0;
    if (Size > 0) C.GetBlob(FieldNotes, R.data(), 0, Text.data(), Size, Read, false);
    C.FreeBlob(FieldNotes, R.data(), false, false);
    Text.resize(static_cast<size_t>(Read));
    return Text;
  }
  // The IDs from here to the end (forward) or the beginning (backward).
  static std::vector<int32_t> Walk(TDataCursor& C, bool Forward = true) {
    // The loop stops at the first result that is not 0, whatever it is; a failure halfway
    // therefore shows as a list that is too short, not as an error code.
    std::vector<int32_t> IDs;
    std::vector<uint8_t> R(C.RecordSize());
    while ((Forward ? C.GetNextRecord(R.data()) : C.GetPriorRecord(R.data())) == 0) IDs.push_back(IDOf(C, R.data()));
    return IDs;
  }
  // Starts before the first record, so the first step forward delivers it, and leaves the cursor
  // at the end. Callers that need a position must set it again.
  static std::vector<int32_t> All(TDataCursor& C) {
    C.SetToBegin();
    return Walk(C);
  }

  TDataDirectory* Database = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> Cursors;
};

// testing::Bool() supplies false and true, and the lambda turns them into the suffixes Local and
// Remote in the test names.
INSTANTIATE_TEST_SUITE_P(LocalAndRemote, RemoteSuitesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& I) { return I.param ? "Remote" : "Local"; });

TEST_P(RemoteSuitesTest, NavigationIndexesBookmarksAndReadAhead) {
  TDataCursor& A = Open();
  EXPECT_EQ(A.GetRecordCount(), 6);
  // With six rows, 1 reads singly, 3 makes the end fall exactly on a batch boundary, and 10 asks
  // for more than there is.
  for (int32_t Ahead : {1, 3, 10}) {
    SCOPED_TRACE(Ahead);
    TDataCursorTestPeer::RecordsToRead(A) = Ahead;
    EXPECT_EQ(All(A), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    A.SetToEnd();
    EXPECT_EQ(Walk(A, false), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
  }
  A.SetIndexName("ByName");
  EXPECT_EQ(All(A), (std::vector<int32_t>{2, 4, 6, 1, 3, 5}));
  std::vector<uint8_t> R(A.RecordSize());
  // Record numbers count from 1 in the order of the active index: under ByName the third is
  // charlie, ID 6.
  ASSERT_TRUE(A.SetToRecordNumber(3));
  ASSERT_EQ(A.GetCurrentRecord(R.data(), false), 0);
  EXPECT_EQ(IDOf(A, R.data()), 6);
  std::vector<uint8_t> Mark(A.GetBookmarkSize());
  A.GetBookmark(Mark.data());
  // Moving away first makes sure that the bookmark, not the old position, brings the cursor back.
  A.SetToEnd();
  ASSERT_TRUE(A.SetToBookmark(Mark.data(), false, false));
  // The walk begins after the bookmarked record, so ID 6 itself is not in the list.
  EXPECT_EQ(Walk(A), (std::vector<int32_t>{1, 3, 5}));
  // A second cursor takes the first one's place, under its own index.
  TDataCursor& B = Open();
  // Place 4 under ByName is delta, ID 1, while place 4 in ID order is ID 4. Finding ID 1 in B
  // shows that the record was carried over and not its number.
  ASSERT_TRUE(A.SetToRecordNumber(4));
  B.SetToDataCursor(A);
  ASSERT_EQ(B.GetCurrentRecord(R.data(), false), 0);
  EXPECT_EQ(IDOf(B, R.data()), 1);
  A.SetIndexName("");
  EXPECT_EQ(All(A), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(EngineCode([&] { A.SetIndexName("ByNothing"); }), QORVEL_INVALIDINDEXNAME);
}

TEST_P(RemoteSuitesTest, FindsLocatesAndRanges) {
  TDataCursor& A = Open();
  std::vector<uint8_t> Found(A.RecordSize());
  std::vector<uint8_t> Key = Make(A, 4, "");
  ASSERT_TRUE(A.Find(false, Key.data(), 1, false, 0, Found.data()));
  EXPECT_EQ(IDOf(A, Found.data()), 4);
  Key = Make(A, 40, "");
  EXPECT_FALSE(A.Find(false, Key.data(), 1, false, 0, Found.data()));

  // Locate is given field numbers and searches names while the cursor is still in ID order.
  const uint16_t Fields[1] = {FieldName};
  std::vector<uint8_t> Search = Make(A, 0, "ECHO");
  ASSERT_TRUE(A.Locate(1, Fields, Search.data(), true, 0, Found.data()));
  EXPECT_EQ(IDOf(A, Found.data()), 3);
  EXPECT_FALSE(A.Locate(1, Fields, Search.data(), false, 0, nullptr)) << "letter case counts unless asked";
  // The 3 limits the comparison to three characters, so "fox" matches "foxtrot"; the calls above
  // pass 0 and compare whole names.
  Search = Make(A, 0, "fox");
  ASSERT_TRUE(A.Locate(1, Fields, Search.data(), false, 3, Found.data()));
  EXPECT_EQ(IDOf(A, Found.data()), 5);

  const std::vector<uint8_t> Low = Make(A, 2, ""), High = Make(A, 4, "");
  A.SetRange(false, Low.data(), 1, High.data(), 1);
  // Both bounds belong to the range, IDs 2, 3 and 4, and the record count follows the range.
  EXPECT_EQ(A.GetRecordCount(), 3);
  EXPECT_EQ(All(A), (std::vector<int32_t>{2, 3, 4}));
  A.ResetRange();
  EXPECT_EQ(A.GetRecordCount(), 6);
  A.SetIndexName("ByName");
  // The bounds are compared as whole names: bravo and charlie lie between "b" and "d", while delta
  // sorts after "d" and stays out.
  const std::vector<uint8_t> From = Make(A, 0, "b"), To = Make(A, 0, "d");
  A.SetRange(false, From.data(), 1, To.data(), 1);
  EXPECT_EQ(All(A), (std::vector<int32_t>{4, 6}));
}

TEST_P(RemoteSuitesTest, WritesWithBlobsInAndOutOfTransactions) {
  TDataCursor& A = Open();
  Append(A, 7, "golf", "seventh note");
  std::vector<uint8_t> R(A.RecordSize());
  std::vector<uint8_t> Key = Make(A, 7, "");
  ASSERT_TRUE(A.Find(false, Key.data(), 1, false, 0, R.data()));
  EXPECT_EQ(NotesOf(A, R), "seventh note");
  Key = Make(A, 1, "");
  ASSERT_TRUE(A.Find(false, Key.data(), 1, false, 0, R.data()));
  EXPECT_EQ(NotesOf(A, R), "first note");

  // A modify with a new BLOB value and a new name, then a delete.
  ASSERT_EQ(A.GetCurrentRecord(R.data(), false), 0);
  int32_t Size = 0;
  A.OpenBlob(FieldNotes, R.data(), 2, false, false, Size, false);
  EXPECT_EQ(Size, 10);
  // The old value has 10 bytes and the new one 7, so it is emptied first to leave no tail of the
  // old text behind.
  A.TruncateBlob(FieldNotes, R.data(), 0, false);
  A.PutBlob(FieldNotes, R.data(), 0, "changed", 7, false);
  char Name[11] = "zulu";
  A.PutField(FieldName, R.data(), Name, false, false);
  A.ModifyRecord(R.data(), false, false, false);
  Key = Make(A, 1, "");
  ASSERT_TRUE(A.Find(false, Key.data(), 1, false, 0, R.data()));
  EXPECT_EQ(NotesOf(A, R), "changed");
  Key = Make(A, 2, "");
  ASSERT_TRUE(A.Find(false, Key.data(), 1, false, 0, R.data()));
  A.DeleteRecord(R.data(), false);
  A.SetIndexName("ByName");
  // Row 1 is now zulu and moves from the middle to the end, golf comes just before it, and alpha,
  // ID 2, is gone.
  EXPECT_EQ(All(A), (std::vector<int32_t>{4, 6, 3, 5, 7, 1}));
  // ByName is the active index here, yet the duplicate ID is still refused.
  EXPECT_EQ(EngineCode([&] { Append(A, 3, "dup", nullptr); }), QORVEL_KEYVIOL);

  // A transaction that is rolled back leaves nothing; one committed stays.
  Database->StartTransaction(false, nullptr);
  Append(A, 8, "hotel", nullptr);
  // The first record under ByName is bravo, ID 4. One append and one delete keep the count at 6,
  // so the count alone cannot show whether the rollback worked; the list of IDs after it does,
  // with 4 back and 8 gone.
  A.SetToBegin();
  ASSERT_EQ(A.GetNextRecord(R.data()), 0);
  A.DeleteRecord(R.data(), false);
  EXPECT_EQ(A.GetRecordCount(), 6);
  Database->RollbackTransaction(false);
  A.SetIndexName("");
  EXPECT_EQ(All(A), (std::vector<int32_t>{1, 3, 4, 5, 6, 7}));
  Database->StartTransaction(false, nullptr);
  Append(A, 9, "india", "in a transaction");
  Database->CommitTransaction(false, true, false);
  EXPECT_EQ(All(A), (std::vector<int32_t>{1, 3, 4, 5, 6, 7, 9}));
  Key = Make(A, 9, "");
  ASSERT_TRUE(A.Find(false, Key.data(), 1, false, 0, R.data()));
  EXPECT_EQ(NotesOf(A, R), "in a transaction");

  // What the cursor wrote is in the files, for a cursor opened afresh.
  TDataCursor& Fresh = Open();
  EXPECT_EQ(All(Fresh), (std::vector<int32_t>{1, 3, 4, 5, 6, 7, 9}));
}

TEST_P(RemoteSuitesTest, RecordLocksTableLocksAndSemaphores) {
  TDataCursor& A = Open();
  std::vector<uint8_t> R(A.RecordSize());
  ASSERT_TRUE(A.SetToRecordNumber(2));
  // A lock is taken on the record as the caller last read it.
  ASSERT_EQ(A.GetCurrentRecord(R.data(), false), 0);
  ASSERT_EQ(A.GetCurrentRecord(R.data(), true), 0);
  EXPECT_TRUE(A.RecordIsLocked());
  // The second argument, false in the write test, is true here, and the modify gives up the record
  // lock as well. The buffer is written back unchanged, so the table keeps its contents.
  A.ModifyRecord(R.data(), true, false, false);
  EXPECT_FALSE(A.RecordIsLocked());
  A.LockTable();
  EXPECT_TRUE(A.TableIsLocked());
  A.UnlockTable();
  EXPECT_FALSE(A.TableIsLocked());
  EXPECT_TRUE(A.LockSemaphore(5));
  EXPECT_TRUE(A.UnlockSemaphore(5));
  A.Refresh();
  EXPECT_EQ(All(A), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_P(RemoteSuitesTest, RecordBlocksReadInIndexOrder) {
  TDataCursor& A = Open();
  A.SetIndexName("ByName");
  const size_t Size = A.RecordSize(), Mark = A.GetBookmarkSize();
  // Records and bookmarks lie packed one after another, with room for 8 of each; no Count passed
  // below may exceed that.
  std::vector<uint8_t> Records(8 * Size), Bookmarks(8 * Mark);
  // Reads whatever the last block call left in Records, so it has to run before the next one
  // overwrites it.
  auto IDs = [&](int32_t Count) {
    std::vector<int32_t> Out;
    for (int32_t I = 0; I < Count; ++I) Out.push_back(IDOf(A, Records.data() + I * Size));
    return Out;
  };
  // Count goes in as the number wanted and comes back as the number read, which is why it is set
  // anew before each call.
  int32_t Count = 4;
  EXPECT_EQ(A.ReadFirstRecordBlock(Count, Records.data(), Bookmarks.data()), 0);
  EXPECT_EQ(IDs(Count), (std::vector<int32_t>{2, 4, 6, 1}));
  // A copy of the second bookmark, that of ID 4, since the following reads reuse the buffer.
  const std::vector<uint8_t> Second(Bookmarks.begin() + Mark, Bookmarks.begin() + 2 * Mark);
  Count = 8;
  // Asking for 8 of 6 records reports the end of the file but still delivers the six.
  EXPECT_EQ(A.ReadFirstRecordBlock(Count, Records.data(), Bookmarks.data()), QORVEL_EOF);
  EXPECT_EQ(Count, 6);
  Count = 2;
  EXPECT_EQ(A.ReadLastRecordBlock(Count, Records.data(), Bookmarks.data()), 0);
  // The last block comes in forward order too, echo before foxtrot.
  EXPECT_EQ(IDs(Count), (std::vector<int32_t>{3, 5}));
  Count = 3;
  EXPECT_EQ(A.ReadAbsoluteRecordBlock(2, Count, Records.data(), Bookmarks.data()), 0);
  EXPECT_EQ(IDs(Count), (std::vector<int32_t>{4, 6, 1}));
  Count = 2;
  EXPECT_EQ(A.ReadBookmarkRecordBlock(1, Second.data(), true, Count, Records.data(), Bookmarks.data()), 0);
  // The block begins after the bookmarked ID 4, with 6 and 1.
  EXPECT_EQ(IDs(Count), (std::vector<int32_t>{6, 1}));

  int32_t Deleted = 0;
  // Deletes the two records still in the buffers from the read above, IDs 6 and 1; another read in
  // between would change which ones go.
  A.DeleteRecordBlock(2, Deleted, Records.data(), Bookmarks.data());
  EXPECT_EQ(Deleted, 2);
  A.RefreshRecordBlock(2, Records.data(), Bookmarks.data());
  int32_t Status = 0;
  // For a deleted record the refresh leaves a status code in the buffer, starting at its second
  // byte. That offset is not aligned for an int32_t, hence the memcpy.
  std::memcpy(&Status, Records.data() + 1, 4);
  EXPECT_EQ(Status, QORVEL_KEYORRECDELETED);
  EXPECT_EQ(All(A), (std::vector<int32_t>{2, 4, 3, 5}));
}

TEST_P(RemoteSuitesTest, ExpressionAndCallbackFilters) {
  TDataCursor& A = Open();
  const std::string Text = "ID > 2";
  int32_t Expression = 0, Callback = 0;
  A.AddFilter(nullptr, &Text, nullptr, false, nullptr, false, false, false, false, Expression);
  A.ActivateFilter(Expression);
  EXPECT_EQ(All(A), (std::vector<int32_t>{3, 4, 5, 6}));
  // Names before "d": the callback sees each record once per evaluation.
  A.AddFilter(nullptr, nullptr, nullptr, false,
              [](void*, TDataCursor* C, uint16_t, const uint8_t* Record, int32_t) {
                char Name[11] = {};
                bool Blank = false;
                C->GetField(FieldName, Record, Name, Blank);
                // Compares the first letter, so alpha, bravo and charlie pass and delta does not.
                return Name[0] < 'd';
              },
              false, false, false, false, Callback);
  A.ActivateFilter(Callback);
  // Active filters combine: IDs above 2 and names before "d" leave 4 and 6.
  EXPECT_EQ(All(A), (std::vector<int32_t>{4, 6}));
  // Deactivating keeps the filter and its handle, which is activated again further down; dropping
  // removes it.
  A.DeactivateFilter(Expression);
  EXPECT_EQ(All(A), (std::vector<int32_t>{2, 4, 6}));
  A.DropFilter(Callback);
  A.ActivateFilter(Expression);
  EXPECT_EQ(All(A), (std::vector<int32_t>{3, 4, 5, 6}));
  // A handle of 0 drops the filters as a whole: the expression was still active, and all six rows
  // are back.
  A.DropFilter(0);
  EXPECT_EQ(All(A), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_P(RemoteSuitesTest, IndexesAreDeletedOnAnExclusiveCursorAndTheTableAnswersQuestions) {
  TDataCursor& A = Open(true);
  // The count leaves out the primary index: the table has two indexes, and 1 stands for ByName.
  EXPECT_EQ(A.GetIndexCount(), 1);
  // The cursor uses the index once and leaves it again before the deletion, so the delete meets an
  // index that was in use but is no longer active.
  A.SetIndexName("ByName");
  A.SetIndexName("");
  A.DeleteIndex("ByName");
  EXPECT_EQ(A.GetIndexCount(), 0);
  EXPECT_EQ(EngineCode([&] { A.SetIndexName("ByName"); }), QORVEL_INVALIDINDEXNAME);
  EXPECT_EQ(All(A), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  TDataHeader Header;
  std::string Password;
  A.GetDataHeader(Header, Password);
  EXPECT_EQ(Header.RecordCount, 6);
  EXPECT_TRUE(Password.empty());
  EXPECT_TRUE(Database->DataTableExists("customer", false, false));
  EXPECT_FALSE(Database->DataTableExists("nobody", false, false));
  EXPECT_GT(A.GetTableSize(), 0);
}

}  // namespace
}  // namespace qorvel
