// A cursor of a remote database against a scripted server cursor on
// 127.0.0.1: the request items each operation sends, the cursor state it
// takes from the reply, the batch of records kept from one next request,
// the callbacks served while a request waits, error replies and a dropped
// connection.
#include "cursor/tests/cursorpeer.h"
#include "cursor/tests/remotefixture.h"
#include "expr/packedtokens.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "host/sysutils.h"

namespace qorvel {
namespace {

// Runs a client cursor in the test's thread against a server lambda that the fixture runs beside
// it. The lambda reads one request at a time, checks or logs its items and packs a reply, and the
// test then looks at what the cursor took from it. Replies carry states built from a chosen
// number, so a value can be traced to the reply that brought it. Logs cross over through a promise
// or under a mutex. Most scripts end by answering whatever the closing cursor still sends. The
// result-set tests load replies straight into the session and need no server.
class RemoteCursorTest : public RemoteCursorFixture {};

// An item of any length (a packed filter tree).
constexpr size_t AnySize = size_t(-1);
// Gives the item lengths in a form that compares directly with Expected. Where AnySize is
// expected, a non-empty item is reported as AnySize and matches, but an empty one is reported as 0
// and fails. Items beyond the end of Expected keep their length, so a surplus item makes the
// vectors differ.
std::vector<size_t> Sizes(const TItems& Items, const std::vector<size_t>& Expected) {
  std::vector<size_t> S;
  for (size_t I = 0; I < Items.size(); ++I)
    S.push_back(I < Expected.size() && Expected[I] == AnySize && !Items[I].empty() ? AnySize : Items[I].size());
  return S;
}

TEST_F(RemoteCursorTest, OpenTakesTheTableAndTheCursorState) {
  StartServer([](TPeer& P, int) {
    P.AcceptOpen("table secret", true);
    // A second cursor of this process on the table gets no table
    // information: it shares the first one's.
    EXPECT_EQ(P.Next(), REQUEST_CREATECURSOR);
    P.Reply(0, [](TWireMessage& M) { M.PackValue<int32_t>(CursorHandle + 1); });
    EXPECT_EQ(P.Next(), REQUEST_OPENCURSOR);
    P.Reply(0, [](TWireMessage& M) {
      // The state for the second cursor has a bookmark of the name index's size, and the byte
      // after it is the active index position, here 1. The checks on Second further down read both
      // back.
      PackState(M, StateAt(2, NameKeySize));
      M.PackValue<uint8_t>(1);
    });
    TItems Rest;
    // Answers the close and free requests in whatever order the two cursors send them, and stops
    // at the first other code, which includes the result of a closed connection.
    for (int Code; (Code = P.Next()) == REQUEST_CLOSECURSOR || Code == REQUEST_FREECURSOR;) P.Reply(0);
  });
  TDataCursor* C = OpenCursor();
  EXPECT_EQ(TDataCursorTestPeer::RemoteID(*C), CursorHandle);
  EXPECT_EQ(TDataCursorTestPeer::FieldCount(*C), 3);
  EXPECT_EQ(TDataCursorTestPeer::RecordSize(*C), RecordSize);
  EXPECT_EQ(C->GetFieldDefinitionByPos(2)->FieldName.Str(), "Name");
  EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), 0);
  EXPECT_EQ(C->GetBookmarkSize(), PrimaryKeySize);
  // These five numbers come from StateAt(0) in the scripted open. The second cursor is opened with
  // StateAt(2) and reports 2, so the two cursors share table information but not their position.
  EXPECT_EQ(C->GetRecordNumber(), 0);
  EXPECT_EQ(C->GetPhysicalRecordNumber(), 1);
  EXPECT_EQ(C->GetRecordCount(), 3);
  EXPECT_EQ(C->GetTotalRecordCount(), 4);
  EXPECT_EQ(C->GetPhysicalRecordsUsed(), 5);
  EXPECT_EQ(C->GetLastAutoIncID(), 9);
  EXPECT_DOUBLE_EQ(C->GetLastUpdated(), 693594.0 + 45000.0);
  // The table is known to be encrypted, but a password the server sends
  // is never kept on the client.
  EXPECT_TRUE(C->GetEncrypted());
  EXPECT_EQ(C->GetPassword(), "");
  TDataCursor Second(Database, false);
  Second.SetTableName("customer");
  Second.OpenCursor(false, false);
  EXPECT_EQ(TDataCursorTestPeer::RemoteID(Second), CursorHandle + 1);
  EXPECT_EQ(TDataCursorTestPeer::FieldCount(Second), 3);
  EXPECT_EQ(TDataCursorTestPeer::IndexPos(Second), 1);
  EXPECT_EQ(Second.GetBookmarkSize(), NameKeySize);
  EXPECT_EQ(Second.GetRecordNumber(), 2);
  // Closes the first cursor while Second is still open; Second follows when the test's scope ends.
  // The shared table information therefore has to outlive the cursor that fetched it.
  Cursor.reset();  // 160, then 170
}

// One row per operation: what it sends after the cursor handle, what the
// server answers, and what the cursor must then show.
struct TOperation {
  const char* Name;
  uint16_t Code;
  // Lengths of the items after the cursor handle, in the order sent. AnySize stands for an item
  // whose length the test does not fix.
  std::vector<size_t> ItemSizes;
  // May be empty; the server then sends a success reply without items.
  std::function<void(TWireMessage&, int32_t Sequence)> Reply;
  // Makes the call and checks its effect. Sequence is 100 plus the row number, the same value the
  // server packs into that row's state, so a leftover state from an earlier row would not pass.
  std::function<void(TDataCursor&, int32_t Sequence)> Run;
};

// The rows run in order on one cursor and depend on each other: the unlock needs the lock before
// it, the filter rows need the filters added earlier, and freeing the BLOB needs it opened. The
// server finds its row by counting requests, so a row must cause exactly one. The clone is the
// exception: it sends two, and the row after it stands for the second. A new row must keep this
// count or all later rows are answered with the wrong reply.
TEST_F(RemoteCursorTest, OperationsSendTheirItemsAndTakeTheCursorState) {
  const size_t B = PrimaryKeySize, N = NameKeySize;
  auto StateOnly = [](TWireMessage& M, int32_t S) { PackState(M, StateAt(S)); };
  // The order is fixed by how the client unpacks: the result code, then the state, then the
  // record. The find and locate replies put a found flag in place of the result code.
  auto ResultStateRecord = [](TWireMessage& M, int32_t S) {
    M.PackValue<uint16_t>(0);
    PackState(M, StateAt(S));
    M.Pack(Record(0x5A).data(), RecordSize);
  };
  auto FoundStateRecord = [](TWireMessage& M, int32_t S) {
    M.PackBoolean(true);
    PackState(M, StateAt(S));
    M.Pack(Record(0x3C).data(), RecordSize);
  };
  // Answers a request for three records with two and the end-of-file code, so a short block is
  // tested along with the normal path.
  auto Block = [](TWireMessage& M, int32_t S) {
    M.PackValue<uint16_t>(QORVEL_EOF);
    PackState(M, StateAt(S));
    M.PackValue<int32_t>(2);
    std::vector<uint8_t> Records = Record(0x21);
    const std::vector<uint8_t> Second = Record(0x22);
    Records.insert(Records.end(), Second.begin(), Second.end());
    M.Pack(Records.data(), int32_t(Records.size()));
    const std::vector<uint8_t> Bookmarks(2 * PrimaryKeySize, 0x44);
    M.Pack(Bookmarks.data(), int32_t(Bookmarks.size()));
  };
  // StateAt(S) sets the record number to S, the physical number to S + 1 and the bookmark bytes to
  // S. Row 3, for example, must show 103, 104 and a bookmark that starts with 103.
  auto ExpectState = [](TDataCursor& C, int32_t S) {
    EXPECT_EQ(C.GetRecordNumber(), S);
    EXPECT_EQ(C.GetPhysicalRecordNumber(), S + 1);
    EXPECT_EQ(TDataCursorTestPeer::BookmarkBuffer(C)[0], uint8_t(S));
  };
  // Count goes in as 3, the room in the buffers, and comes back as 2, the number delivered.
  // Probing the second record, the last byte of the second bookmark and the empty third slot shows
  // that the copies have the right length and stop in time.
  auto ExpectBlock = [](TDataCursor& C, uint16_t Code) {
    std::vector<uint8_t> Records(3 * RecordSize), Bookmarks(3 * PrimaryKeySize);
    int32_t Count = 3;
    uint16_t Result = 0;
    switch (Code) {
      case REQUEST_READFIRSTRECORDBLOCK:
        Result = C.ReadFirstRecordBlock(Count, Records.data(), Bookmarks.data());
        break;
      case REQUEST_READLASTRECORDBLOCK:
        Result = C.ReadLastRecordBlock(Count, Records.data(), Bookmarks.data());
        break;
      case REQUEST_READABSOLUTERECORDBLOCK:
        Result = C.ReadAbsoluteRecordBlock(2, Count, Records.data(), Bookmarks.data());
        break;
      default: {
        const std::vector<uint8_t> Bookmark(PrimaryKeySize, 7);
        Result = C.ReadBookmarkRecordBlock(2, Bookmark.data(), true, Count, Records.data(), Bookmarks.data());
      }
    }
    EXPECT_EQ(Result, QORVEL_EOF);
    EXPECT_EQ(Count, 2);
    EXPECT_EQ(Records[RecordSize + 1], 0x22);
    EXPECT_EQ(Bookmarks[2 * PrimaryKeySize - 1], 0x44);
    EXPECT_EQ(Records[2 * RecordSize + 1], 0);  // the third slot untouched
  };
  // Filter handles filled in by the two rows that add filters and used by later rows, so they have
  // to live outside the table.
  int32_t ExprFilter = 0, CallbackFilter = 0;
  // One record buffer for both BLOB rows. Opening changes the descriptor in it and freeing puts
  // the block number back, so the free must be given the same buffer as the open.
  std::vector<uint8_t> BlobRecord = Record(0);
  BlobRecord[BlobOffset] = 1;
  BlobRecord[BlobOffset + 1] = 3;  // first block 3
  const std::vector<TOperation> Operations = {
      {"set to begin",
       REQUEST_SETTOBEGIN,
       {},
       StateOnly,
       [&](TDataCursor& C, int32_t S) {
         C.SetToBegin();
         ExpectState(C, S);
       }},
      {"set to end",
       REQUEST_SETTOEND,
       {},
       StateOnly,
       [&](TDataCursor& C, int32_t S) {
         C.SetToEnd();
         ExpectState(C, S);
       }},
      {"set to record number",
       REQUEST_SETTORECNO,
       {4},
       StateOnly,
       [&](TDataCursor& C, int32_t S) {
         EXPECT_TRUE(C.SetToRecordNumber(2));
         ExpectState(C, S);
       }},
      {"refresh",
       REQUEST_REFRESH,
       {B, 1, 1},
       StateOnly,
       [&](TDataCursor& C, int32_t S) {
         // The three items are the position prefix: the client's bookmark and two one-byte items.
         // It tells the server where the client stands, and rows whose sizes begin with B, 1, 1
         // send it too.
         C.Refresh();
         ExpectState(C, S);
       }},
      {"current record, locked",
       REQUEST_GETCURRECORD,
       {B, 1, 1, RecordSize, 1},
       ResultStateRecord,
       [&](TDataCursor& C, int32_t S) {
         std::vector<uint8_t> R(RecordSize);
         EXPECT_EQ(C.GetCurrentRecord(R.data(), true), 0);
         EXPECT_EQ(R[1], 0x5A);
         ExpectState(C, S);
         EXPECT_TRUE(C.RecordIsLocked());  // pessimistic: the client notes the server's lock
       }},
      {"unlock record",
       REQUEST_UNLOCKRECORD,
       {B, 1, 1, 4},
       {},
       [&](TDataCursor& C, int32_t) {
         // Relies on the lock noted by the row before. The reply has no state, so the position is
         // not checked here.
         C.UnlockRecord(TDataCursorTestPeer::CurRecordNumber(C), false);
         EXPECT_FALSE(C.RecordIsLocked());
       }},
      {"clone record",
       REQUEST_CLONECURRECORD,
       {B, 1, 1},
       [](TWireMessage& M, int32_t S) {
         // The reply ends in a descriptor with its flag set and block 4. That makes the client
         // open the BLOB at once, which is the request the next row expects.
         M.PackValue<uint16_t>(0);
         PackState(M, StateAt(S));
         std::vector<uint8_t> R = Record(0x5A);
         std::fill(R.begin() + BlobOffset, R.end(), 0);
         R[BlobOffset] = 1;
         R[BlobOffset + 1] = 4;  // a BLOB in block 4
         M.Pack(R.data(), RecordSize);
       },
       [&](TDataCursor& C, int32_t S) {
         std::vector<uint8_t> R(RecordSize);
         EXPECT_EQ(C.CloneCurrentRecord(R.data()), 0);
         EXPECT_EQ(R[30], 0x5A);
         // Still this row's state: the BLOB reply that arrived in between carries a record, a size
         // and the value, but no state.
         ExpectState(C, S);
         // Its BLOB came with it, engine-owned and open for writing.
         int32_t Size = 0;
         C.GetBlobSize(3, R.data(), Size, false);
         EXPECT_EQ(Size, 2);
         // With these arguments the buffers are dropped on the client alone. A request sent here
         // would take the place of the bookmark row and shift all that follow.
         C.FreeAllBlobs(false, true);
         EXPECT_FALSE(C.ValidBlobHandle(3, R.data(), false));
       }},
      {"clone's BLOB",
       REQUEST_OPENBLOB,
       {2, RecordSize, 1, 1, 1},
       [](TWireMessage& M, int32_t) {
         // The server answers with its own handle in the place of the block number, then the size,
         // then the bytes of the value.
         std::vector<uint8_t> R = Record(0);
         const int32_t ServerHandle = -8;
         std::memcpy(R.data() + BlobOffset + 1, &ServerHandle, 4);
         M.Pack(R.data(), RecordSize);
         M.PackValue<int32_t>(2);
         M.Pack("ok", 2);
       },
       [&](TDataCursor&, int32_t) {}},
      {"set to bookmark",
       REQUEST_SETTOBOOKMARK,
       {B, 1, 1},
       [](TWireMessage& M, int32_t S) {
         M.PackBoolean(true);
         PackState(M, StateAt(S));
       },
       [&](TDataCursor& C, int32_t S) {
         const std::vector<uint8_t> Bookmark(PrimaryKeySize, 3);
         EXPECT_TRUE(C.SetToBookmark(Bookmark.data(), true, false));
         ExpectState(C, S);
       }},
      {"set to cursor",
       REQUEST_SETTOCURSOR,
       {B, 1, 1, 4, B, 1, 1},
       StateOnly,
       [&](TDataCursor& C, int32_t S) {
         // The cursor is its own source here, so the position appears twice in the request, once
         // for the cursor being moved and once for the one it moves to.
         C.SetToDataCursor(C);
         ExpectState(C, S);
       }},
      {"find a key",
       REQUEST_FIND,
       {B, 1, 1, B, 4, 1, 2, 1},
       FoundStateRecord,
       [&](TDataCursor& C, int32_t S) {
         const std::vector<uint8_t> Key(PrimaryKeySize, 1);
         std::vector<uint8_t> R(RecordSize);
         EXPECT_TRUE(C.Find(true, Key.data(), 1, false, 0, R.data()));
         EXPECT_EQ(R[5], 0x3C);
         ExpectState(C, S);
       }},
      {"locate",
       REQUEST_LOCATE,
       {B, 1, 1, 2, 256, RecordSize, 1, 2, 1},
       FoundStateRecord,
       [&](TDataCursor& C, int32_t S) {
         // One field number is passed, yet the request has an item of 256 bytes after the 2-byte
         // count: that item has a fixed size, and the count tells how much of it is in use.
         const uint16_t Fields[1] = {2};
         std::vector<uint8_t> Search(RecordSize), R(RecordSize);
         EXPECT_TRUE(C.Locate(1, Fields, Search.data(), true, 0, R.data()));
         EXPECT_EQ(R[5], 0x3C);
         ExpectState(C, S);
       }},
      {"set range",
       REQUEST_SETRANGE,
       {B, 1, 1, B, 4, B, 4},
       StateOnly,
       [&](TDataCursor& C, int32_t S) {
         const std::vector<uint8_t> Low(PrimaryKeySize, 1), High(PrimaryKeySize, 9);
         C.SetRange(true, Low.data(), 1, High.data(), 1);
         EXPECT_TRUE(TDataCursorTestPeer::RangeInEffect(C));
         ExpectState(C, S);
       }},
      {"reset range",
       REQUEST_RESETRANGE,
       {B, 1, 1},
       StateOnly,
       [&](TDataCursor& C, int32_t S) {
         // Clears the range that the row before put into effect; the client's own flag has to
         // follow, not just the server's position.
         C.ResetRange();
         EXPECT_FALSE(TDataCursorTestPeer::RangeInEffect(C));
         ExpectState(C, S);
       }},
      {"lock table",
       REQUEST_LOCKTABLE,
       {},
       StateOnly,
       [&](TDataCursor& C, int32_t S) {
         C.LockTable();
         EXPECT_TRUE(C.TableIsLocked());
         ExpectState(C, S);
       }},
      {"unlock table",
       REQUEST_UNLOCKTABLE,
       {},
       {},
       [&](TDataCursor& C, int32_t) {
         C.UnlockTable();
         EXPECT_FALSE(C.TableIsLocked());
       }},
      {"lock semaphore",
       REQUEST_LOCKSEMAPHORE,
       {4},
       [](TWireMessage& M, int32_t) { M.PackBoolean(true); },
       [&](TDataCursor& C, int32_t) { EXPECT_TRUE(C.LockSemaphore(3)); }},
      {"unlock semaphore",
       REQUEST_UNLOCKSEMAPHORE,
       {4},
       [](TWireMessage& M, int32_t) { M.PackBoolean(false); },
       [&](TDataCursor& C, int32_t) { EXPECT_FALSE(C.UnlockSemaphore(3)); }},
      {"flush buffers",
       REQUEST_FLUSHBUFFERS,
       {1, 1, 1, 1, 1},
       {},
       [&](TDataCursor& C, int32_t) { C.FlushBuffers(true, false, true, false, true); }},
      {"flush OS buffers", REQUEST_FLUSHOSBUFFERS, {}, {}, [&](TDataCursor& C, int32_t) { C.FlushOSBuffers(); }},
      {"table size",
       REQUEST_TABLESIZE,
       {},
       [](TWireMessage& M, int32_t) { M.PackValue<int64_t>(123456789012); },
       [&](TDataCursor& C, int32_t) { EXPECT_EQ(C.GetTableSize(), 123456789012); }},
      {"text-index parameters",
       REQUEST_TEXTINDEXPARAMS,
       {},
       [](TWireMessage& M, int32_t) {
         // The stop words come as a count and that many strings, followed by the space characters
         // and the include characters as one string each.
         M.PackValue<int32_t>(2);
         M.PackString("THE");
         M.PackString("AND");
         M.PackString(" ,");
         M.PackString("_");
       },
       [&](TDataCursor& C, int32_t) {
         TLocaleStringList& Words = C.GetTextStopWords();
         ASSERT_EQ(Words.Count(), 2);
         // THE was sent first, but AND stands at position 0: the list keeps its words sorted,
         // whatever order the server uses.
         EXPECT_EQ(Words.Strings(0), "AND");
         EXPECT_TRUE(C.GetTextSpaceChars().Contains(uint8_t(',')));
         EXPECT_FALSE(C.GetTextSpaceChars().Contains(uint8_t('_')));
         EXPECT_TRUE(C.GetTextIncludeChars().Contains(uint8_t('_')));
       }},
      {"first block",
       REQUEST_READFIRSTRECORDBLOCK,
       {4},
       Block,
       [&](TDataCursor& C, int32_t) { ExpectBlock(C, REQUEST_READFIRSTRECORDBLOCK); }},
      {"last block",
       REQUEST_READLASTRECORDBLOCK,
       {4},
       Block,
       [&](TDataCursor& C, int32_t) { ExpectBlock(C, REQUEST_READLASTRECORDBLOCK); }},
      {"absolute block",
       REQUEST_READABSOLUTERECORDBLOCK,
       {4, 4},
       Block,
       [&](TDataCursor& C, int32_t) { ExpectBlock(C, REQUEST_READABSOLUTERECORDBLOCK); }},
      {"bookmark block",
       REQUEST_READBOOKMARKRECORDBLOCK,
       {4, B, 1, 4},
       Block,
       [&](TDataCursor& C, int32_t) { ExpectBlock(C, REQUEST_READBOOKMARKRECORDBLOCK); }},
      {"refresh block",
       REQUEST_REFRESHRECORDBLOCK,
       {4, 2 * RecordSize, 2 * B},
       [](TWireMessage& M, int32_t S) {
         PackState(M, StateAt(S));
         std::vector<uint8_t> Records = Record(0x66);
         const std::vector<uint8_t> Second = Record(0x67);
         Records.insert(Records.end(), Second.begin(), Second.end());
         M.Pack(Records.data(), int32_t(Records.size()));
         const std::vector<uint8_t> Bookmarks(2 * PrimaryKeySize, 0x55);
         M.Pack(Bookmarks.data(), int32_t(Bookmarks.size()));
       },
       [&](TDataCursor& C, int32_t S) {
         // Both buffers start out zeroed, so the 0x67 and 0x55 found below were copied from the
         // reply. Unlike the block reads, this reply has no result code or count.
         std::vector<uint8_t> Records(2 * RecordSize), Bookmarks(2 * PrimaryKeySize);
         C.RefreshRecordBlock(2, Records.data(), Bookmarks.data());
         EXPECT_EQ(Records[RecordSize + 1], 0x67);
         EXPECT_EQ(Bookmarks[0], 0x55);
         ExpectState(C, S);
       }},
      {"expression filter",
       REQUEST_ADDEXPRFILTER,
       {4, AnySize, 1, 1, 1},
       [](TWireMessage& M, int32_t) {
         M.PackValue<int32_t>(55);
         M.PackValue<uint8_t>(olFull);
       },
       [&](TDataCursor& C, int32_t) {
         // The expression goes out as a packed tree, whose length the test leaves open. The reply
         // brings the server's ID for the filter and its optimization level, and the filter has to
         // remember that ID beside its local handle.
         const std::string Text = "ID > 2";
         C.AddFilter(nullptr, &Text, nullptr, false, nullptr, false, true, false, false, ExprFilter);
         EXPECT_EQ(C.FindFilter(ExprFilter)->FRemoteID, 55);
         EXPECT_EQ(C.GetFilterOptimizeLevel(), olFull);
       }},
      {"callback filter",
       REQUEST_ADDCALLBACKFILTER,
       {1, 1},
       [](TWireMessage& M, int32_t) { M.PackValue<int32_t>(56); },
       [&](TDataCursor& C, int32_t) {
         // A function cannot be sent, so the request holds two flags and the reply just an ID. No
         // optimization level comes back, and the filter stays at olNone.
         C.AddFilter(nullptr, nullptr, nullptr, false,
                     [](void*, TDataCursor*, uint16_t, const uint8_t*, int32_t) { return true; }, true, false, false,
                     false, CallbackFilter);
         EXPECT_EQ(C.FindFilter(CallbackFilter)->FRemoteID, 56);
         EXPECT_EQ(C.FindFilter(CallbackFilter)->FOptimizeLevel, olNone);
       }},
      {"activate filter",
       REQUEST_ACTIVATEFILTER,
       {B, 1, 1, 4},
       [](TWireMessage& M, int32_t S) {
         // The execution time comes before the state; the matching deactivate reply has the state
         // alone.
         M.PackValue<double>(0.25);
         PackState(M, StateAt(S));
       },
       [&](TDataCursor& C, int32_t S) {
         C.ActivateFilter(ExprFilter);
         EXPECT_DOUBLE_EQ(TDataCursorTestPeer::FilterExecutionTime(C), 0.25);
         ExpectState(C, S);
       }},
      {"deactivate filter",
       REQUEST_DEACTIVATEFILTER,
       {B, 1, 1, 4},
       StateOnly,
       [&](TDataCursor& C, int32_t S) {
         C.DeactivateFilter(ExprFilter);
         ExpectState(C, S);
       }},
      {"drop filter",
       REQUEST_DROPFILTER,
       {B, 1, 1, 4},
       StateOnly,
       [&](TDataCursor& C, int32_t S) {
         C.DropFilter(ExprFilter);
         // The callback filter is the one left. The next row drops it through handle 0, which
         // stands for all filters.
         EXPECT_EQ(TDataCursorTestPeer::Filters(C).size(), 1u);
         ExpectState(C, S);
       }},
      {"drop all filters",
       REQUEST_DROPFILTER,
       {B, 1, 1, 4},
       StateOnly,
       [&](TDataCursor& C, int32_t S) {
         C.DropFilter(0);
         EXPECT_TRUE(TDataCursorTestPeer::Filters(C).empty());
         ExpectState(C, S);
       }},
      {"open BLOB",
       REQUEST_OPENBLOB,
       {2, RecordSize, 1, 1, 1},
       [](TWireMessage& M, int32_t) {
         std::vector<uint8_t> R = Record(0);
         // The client has to keep this handle, since the server knows the open BLOB by it. The
         // check after the rows finds it again in the free request.
         const int32_t ServerHandle = -9;
         std::memcpy(R.data() + BlobOffset + 1, &ServerHandle, 4);
         M.Pack(R.data(), RecordSize);
         M.PackValue<int32_t>(5);
         M.Pack("hello", 5);
       },
       [&](TDataCursor& C, int32_t) {
         int32_t Size = 0;
         // Opening brings the whole value into a local buffer, so the GetBlob below is answered
         // without another request and the row still counts as one.
         C.OpenBlob(3, BlobRecord.data(), 1, false, false, Size, false);
         EXPECT_EQ(Size, 5);
         char Text[5] = {};
         int32_t Read = 0;
         C.GetBlob(3, BlobRecord.data(), 0, Text, 5, Read, false);
         EXPECT_EQ(std::string(Text, size_t(Read)), "hello");
       }},
      {"free BLOB",
       REQUEST_FREEBLOB,
       {2, RecordSize, 1, 1},
       {},
       [&](TDataCursor& C, int32_t) {
         C.FreeBlob(3, BlobRecord.data(), false, false);
         EXPECT_EQ(BlobRecord[BlobOffset + 1], 3);  // the block number is back
       }},
      {"free all BLOBs", REQUEST_FREEALLBLOBS, {1}, {}, [&](TDataCursor& C, int32_t) { C.FreeAllBlobs(true, false); }},
      {"index by name",
       REQUEST_SETINDEXNAME,
       {B, 1, 1, 6},
       [](TWireMessage& M, int32_t S) { PackState(M, StateAt(S, NameKeySize)); },
       [&](TDataCursor& C, int32_t S) {
         // The reply has no index position, so the client works out position 1 from the name. The
         // request still carries a bookmark of the primary key's size because the old index is
         // active when it is sent; the next row shows the change to the name key's size.
         C.SetIndexName("byname");
         EXPECT_EQ(TDataCursorTestPeer::IndexPos(C), 1);
         EXPECT_EQ(C.GetBookmarkSize(), NameKeySize);
         ExpectState(C, S);
       }},
      {"refresh under the new index",
       REQUEST_REFRESH,
       {N, 1, 1},
       [](TWireMessage& M, int32_t S) { PackState(M, StateAt(S, NameKeySize)); },
       [&](TDataCursor& C, int32_t S) {
         C.Refresh();
         ExpectState(C, S);
       }},
  };

  // The server thread writes Seen and the test thread reads it. An entry is stored before its
  // reply goes out, so it is there once the call has returned.
  std::mutex Lock;
  std::map<int32_t, std::pair<int, TItems>> Seen;  // by row: code and items
  StartServer([&](TPeer& P, int) {
    P.AcceptOpen();
    for (int32_t Row = 0;; ++Row) {
      TItems Rest;
      const int Code = P.NextOnCursor(Rest);
      // Closing requests are caught before the log, so they never show up as rows. The lambda
      // returns after the free or when the connection is gone.
      if (Code < 0 || Code == REQUEST_CLOSECURSOR || Code == REQUEST_FREECURSOR) {
        if (Code > 0) P.Reply(0);
        if (Code == REQUEST_FREECURSOR || Code < 0) return;
        continue;
      }
      {
        std::lock_guard<std::mutex> G(Lock);
        Seen[Row] = {Code, Rest};
      }
      // The clamp keeps the index inside the table if a request arrives after the last row; it is
      // then answered like the last one.
      const auto& Op = Operations[size_t(std::min<int32_t>(Row, int32_t(Operations.size()) - 1))];
      P.Reply(0, [&](TWireMessage& M) {
        if (Op.Reply) Op.Reply(M, 100 + Row);
      });
    }
  });
  TDataCursor* C = OpenCursor();
  for (size_t Row = 0; Row < Operations.size(); ++Row) {
    SCOPED_TRACE(Operations[Row].Name);
    Operations[Row].Run(*C, int32_t(100 + Row));
    // Taken after Run, not before: the server needs this lock to log the request before it
    // replies, and holding it during the call would leave both sides waiting for each other.
    std::lock_guard<std::mutex> G(Lock);
    ASSERT_EQ(Seen[int32_t(Row)].first, Operations[Row].Code);
    EXPECT_EQ(Sizes(Seen[int32_t(Row)].second, Operations[Row].ItemSizes), Operations[Row].ItemSizes);
  }
  // The position prefix is the bookmark the server reported last, and a
  // freed BLOB is named by the server's handle.
  std::lock_guard<std::mutex> G(Lock);
  // Row 3 is the refresh. Its bookmark is filled with 102, the state given to row 2, so the client
  // sends the position it was last told.
  EXPECT_EQ(Seen[3].second[0], std::vector<uint8_t>(PrimaryKeySize, 102));
  for (const auto& [Row, Request] : Seen) {
    if (Request.first != REQUEST_FREEBLOB) continue;
    int32_t Handle = 0;
    // Item 1 of the free request is the record, with the handle just after the descriptor's flag
    // byte. It must be the -9 from the open reply and not the client's own handle.
    std::memcpy(&Handle, Request.second[1].data() + BlobOffset + 1, 4);
    EXPECT_EQ(Handle, -9);
  }
}

TEST_F(RemoteCursorTest, NextRecordsComeFromTheSavedReply) {
  std::promise<std::vector<int>> Codes;
  StartServer([&](TPeer& P, int) {
    P.AcceptOpen();
    std::vector<int> Seen;
    TItems Rest;
    Seen.push_back(P.NextOnCursor(Rest));
    int32_t Wanted = 0;
    // The last item of a next request is the number of records wanted, which is the 10 set through
    // RecordsToRead.
    std::memcpy(&Wanted, Rest.back().data(), 4);
    Seen.push_back(Wanted);
    P.Reply(0, [](TWireMessage& M) {
      for (int32_t I = 1; I <= 3; ++I) {
        M.PackValue<uint16_t>(0);
        PackState(M, StateAt(I));
        M.Pack(Record(uint8_t(I)).data(), RecordSize);
      }
      // Fewer records than asked for: three good ones, then an entry with the end-of-file code and
      // a zeroed record. The client must save this entry and report the end from it without asking
      // again.
      M.PackValue<uint16_t>(QORVEL_EOF);
      TState End = StateAt(4);
      End.Eof = true;
      PackState(M, End);
      M.Pack(Record(0).data(), RecordSize);
    });
    // An unlock between the reads keeps the saved records in use.
    Seen.push_back(P.NextOnCursor(Rest));
    P.Reply(0);
    // Reading backwards asks again, from the bookmark the client holds.
    Seen.push_back(P.NextOnCursor(Rest));
    // First byte of the bookmark in the position prefix. It is 4, from the state of the
    // end-of-file entry, so reading saved entries moves the client's bookmark along with them.
    Seen.push_back(Rest[0][0]);
    P.Reply(0, [](TWireMessage& M) {
      M.PackValue<uint16_t>(0);
      PackState(M, StateAt(3));
      M.Pack(Record(3).data(), RecordSize);
    });
    Codes.set_value(Seen);
    while (P.NextOnCursor(Rest) > 0) P.Reply(0);
  });
  TDataCursor* C = OpenCursor();
  TDataCursorTestPeer::RecordsToRead(*C) = 10;
  std::vector<uint8_t> R(RecordSize);
  EXPECT_EQ(C->GetNextRecord(R.data()), 0);
  EXPECT_EQ(R[1], 1);
  // Sends nothing here: the next code the server sees after the first read is the unlock.
  C->LockRecord(0);
  EXPECT_EQ(C->GetNextRecord(R.data()), 0);
  C->UnlockRecord(2, false);
  // The unlock did go to the server, but it does not replace the last request code. The saved
  // records stay valid for the reads that follow.
  EXPECT_EQ(C->GetLastRequestCode(), REQUEST_GETNEXTRECORD);
  // Without a buffer the cursor still moves on, to record 3; the record's bytes in the saved reply
  // have to be passed over so that the next entry is read from its start.
  EXPECT_EQ(C->GetNextRecord(nullptr), 0);
  EXPECT_EQ(C->GetRecordNumber(), 3);
  // The 0xFF filler shows that the end of file overwrites the caller's buffer with zeros and does
  // not just leave it alone.
  std::fill(R.begin(), R.end(), 0xFF);
  EXPECT_EQ(C->GetNextRecord(R.data()), QORVEL_EOF);
  EXPECT_EQ(R, std::vector<uint8_t>(RecordSize, 0));
  EXPECT_TRUE(TDataCursorTestPeer::EOF_(*C));
  EXPECT_EQ(C->GetPriorRecord(R.data()), 0);
  EXPECT_EQ(C->GetRecordNumber(), 3);
  EXPECT_EQ(Codes.get_future().get(),
            (std::vector<int>{REQUEST_GETNEXTRECORD, 10, REQUEST_UNLOCKRECORD, REQUEST_GETPRIORRECORD, 4}));
}

// A callback filter that keeps records whose first value byte is even.
bool EvenFilter(void* ClientData, TDataCursor*, uint16_t, const uint8_t* RecordBuffer, int32_t RecordNumber) {
  // ClientData must point to a vector of int32_t. The numbers logged here tell which callbacks got
  // as far as this function.
  static_cast<std::vector<int32_t>*>(ClientData)->push_back(RecordNumber);
  return RecordBuffer[26] % 2 == 0;
}
// Shared by the three callbacks below as their client data, so Lines also shows the order in which
// they were called.
struct TCallbackLog {
  std::vector<std::string> Lines;
};
void OnProgress(void* ClientData, uint16_t Percent) {
  static_cast<TCallbackLog*>(ClientData)->Lines.push_back("progress " + std::to_string(Percent));
}
void OnLog(void* ClientData, const std::string& Line) {
  static_cast<TCallbackLog*>(ClientData)->Lines.push_back("log " + Line);
}
void OnDataLost(void* ClientData, uint8_t Cause, const std::string& Context, bool& Continue, bool& StopAsking) {
  static_cast<TCallbackLog*>(ClientData)->Lines.push_back("lost " + std::to_string(Cause) + " " + Context);
  // The reverse of the true and false that the server sends, so the answer it gets back can be
  // told from an echo of its own values.
  Continue = false;
  StopAsking = true;
}

// The parameter is the engine version the scripted server reports, on which the layout of the
// filter callback depends.
class RemoteCallbackTest : public RemoteCursorTest, public testing::WithParamInterface<int64_t> {};

TEST_P(RemoteCallbackTest, CallbacksAreAnsweredWhileARequestWaits) {
  const int64_t Version = GetParam();
  std::promise<std::vector<std::string>> Answers;
  StartServer(
      [&](TPeer& P, int) {
        P.AcceptOpen();
        std::vector<std::string> Seen;
        TItems Rest;
        EXPECT_EQ(P.NextOnCursor(Rest), REQUEST_SETTOBEGIN);
        // Sends one record for filtering and waits for the client's one-byte verdict. Byte 26 is
        // the one EvenFilter looks at: 4 gives a verdict of 1, and 5 gives 0.
        auto FilterRecord = [&](uint8_t Value, int32_t Number, int32_t Handle) {
          P.Reply(QORVEL_REMOTECALLBACK, [&](TWireMessage& M) {
            M.PackValue<uint16_t>(1);
            std::vector<uint8_t> R = Record(0);
            R[26] = Value;
            M.Pack(R.data(), RecordSize);
            M.PackValue<int32_t>(Number);
            // From 44000 on the callback ends with the handle of the cursor whose filters are
            // meant. Of the two versions tested, 44300 has this item and 43900 does not.
            if (Version >= 44000) M.PackValue<int32_t>(Handle);
          });
          EXPECT_EQ(P.Next(), REQUEST_CALLBACKRESPONSE);
          Seen.push_back("filter " + std::to_string(P.Wire.UnpackValue<uint8_t>()));
        };
        FilterRecord(4, 1, CursorHandle);
        FilterRecord(5, 2, CursorHandle);
        // A handle the client does not know still gets an answer, a 0, because the server is
        // waiting for one. EvenFilter is not called, so record 3 is missing from Asked.
        if (Version >= 44000) FilterRecord(4, 3, 999);  // no such cursor here
        // Progress and log callbacks are one-way. The server sends the next message at once, and
        // an answer from the client would be taken for the reply to the data-lost question.
        P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
          M.PackValue<uint16_t>(2);
          M.PackValue<uint16_t>(40);
        });
        P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
          M.PackValue<uint16_t>(5);
          M.PackString("halfway");
        });
        P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
          M.PackValue<uint16_t>(6);
          M.PackValue<uint8_t>(2);
          M.PackString("record 9");
          // The starting values of Continue and StopAsking, which the client hands to its callback
          // and returns as two bytes.
          M.PackBoolean(true);
          M.PackBoolean(false);
        });
        EXPECT_EQ(P.Next(), REQUEST_CALLBACKRESPONSE);
        const int Continue = P.Wire.UnpackValue<uint8_t>();
        const int StopAsking = P.Wire.UnpackValue<uint8_t>();
        Seen.push_back("lost " + std::to_string(Continue) + " " + std::to_string(StopAsking));
        P.Reply(0, [](TWireMessage& M) { PackState(M, StateAt(42)); });
        Answers.set_value(Seen);
        while (P.NextOnCursor(Rest) > 0) P.Reply(0);
      },
      1, Version);
  TDataCursor* C = OpenCursor();
  std::vector<int32_t> Asked;
  auto* Filter = new TFilter(C, "", nullptr, false, false, false, &Asked, EvenFilter);
  // Placed in the list directly, since AddFilter would send a request that this script does not
  // expect.
  TDataCursorTestPeer::Filters(*C).push_back(Filter);
  TCallbackLog Log;
  C->SetProgressCallback(&Log, OnProgress);
  C->SetLogCallback(&Log, OnLog);
  C->SetDataLostCallback(&Log, OnDataLost);
  // This single call takes in the whole exchange: it handles callbacks until a reply without the
  // callback code arrives and then applies that reply's state.
  C->SetToBegin();
  // The final reply's state is the operation's.
  EXPECT_EQ(C->GetRecordNumber(), 42);
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"progress 40", "log halfway", "lost 2 record 9"}));
  EXPECT_EQ(Asked, (std::vector<int32_t>{1, 2}));
  std::vector<std::string> Expected = {"filter 1", "filter 0"};
  if (Version >= 44000) Expected.push_back("filter 0");
  Expected.push_back("lost 0 1");
  EXPECT_EQ(Answers.get_future().get(), Expected);
  // The list is emptied before the delete, so the cursor is not left with a pointer to a freed
  // filter when it closes.
  TDataCursorTestPeer::Filters(*C).clear();
  delete Filter;
}

// Before 4.40 a filter-record callback names no cursor: it is the one that
// sent the request.
INSTANTIATE_TEST_SUITE_P(ServerVersions, RemoteCallbackTest, testing::Values(int64_t{43900}, int64_t{44300}));

TEST_F(RemoteCursorTest, ErrorRepliesRaiseTheServersError) {
  StartServer([&](TPeer& P, int) {
    P.AcceptOpen();
    TItems Rest;
    // An error reply with the server's context.
    EXPECT_EQ(P.NextOnCursor(Rest), REQUEST_SETINDEXNAME);
    P.Reply(QORVEL_INVALIDINDEXNAME, [](TWireMessage& M) {
      TWireErrorInfo Info;
      Info.TableName = "customer";
      Info.IndexName = "ByName";
      M.PackErrorItems(Info);
    });
    // A batch of records, then an error for the next batch: nothing of the
    // first batch is read again.
    EXPECT_EQ(P.NextOnCursor(Rest), REQUEST_GETNEXTRECORD);
    P.Reply(0, [](TWireMessage& M) {
      M.PackValue<uint16_t>(0);
      PackState(M, StateAt(1));
      M.Pack(Record(1).data(), RecordSize);
    });
    // RecordsToRead is 5 but the first reply held one record and no end of file, so the second
    // read finds nothing saved and must ask again.
    EXPECT_EQ(P.NextOnCursor(Rest), REQUEST_GETNEXTRECORD);
    P.Reply(QORVEL_RECLOCKFAILED, [](TWireMessage& M) { M.PackErrorItems(TWireErrorInfo{}); });
    while (P.NextOnCursor(Rest) > 0) P.Reply(0);
  });
  TDataCursor* C = OpenCursor();
  try {
    // The error text items travel in the reply, and the client raises them as an exception that
    // carries the index name as well as the code.
    C->SetIndexName("ByName");
    ADD_FAILURE() << "no error";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_INVALIDINDEXNAME);
    EXPECT_EQ(E.ErrorIndexName, "ByName");
  }
  EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), 0);  // nothing of the reply was applied
  TDataCursorTestPeer::RecordsToRead(*C) = 5;
  std::vector<uint8_t> R(RecordSize);
  EXPECT_EQ(C->GetNextRecord(R.data()), 0);
  EXPECT_EQ(ErrorOf([&] { C->GetNextRecord(R.data()); }), QORVEL_RECLOCKFAILED);
  // The failed request also discards the saved reply. Otherwise a later read could return the
  // first record a second time.
  EXPECT_EQ(C->RemainingLocalReplySize(), 0);
  EXPECT_TRUE(Session->FConnected);  // an error reply is a reply like any other
}

// Replies whose items do not fit the cursor's buffers: each is refused with
// 15002 and drops the connection; the next request reconnects.
// A host callback that raises while a request waits drops the connection:
// the replies the server still sends for that request (or the answer it
// waits for) would otherwise meet the next request. The callback's
// exception reaches the caller, and the next request reconnects and reads
// its own reply.
TEST_F(RemoteCursorTest, ACallbackThatRaisesDropsTheConnection) {
  using TBuild = std::function<void(TWireMessage&)>;
  // One row per kind of callback that runs host code here: 2, 4 and 5 are one-way, while 6 would
  // need an answer that the raising callback never gives.
  const std::vector<std::pair<const char*, TBuild>> Callbacks = {
      {"progress",
       [](TWireMessage& M) {
         M.PackValue<uint16_t>(2);
         M.PackValue<uint16_t>(40);
       }},
      {"stepped progress",
       [](TWireMessage& M) {
         M.PackValue<uint16_t>(4);
         M.PackString("indexes");
         M.PackValue<uint16_t>(40);
       }},
      {"log",
       [](TWireMessage& M) {
         M.PackValue<uint16_t>(5);
         M.PackString("halfway");
       }},
      {"data lost",
       [](TWireMessage& M) {
         M.PackValue<uint16_t>(6);
         M.PackValue<uint8_t>(2);
         M.PackString("record 9");
         M.PackBoolean(true);
         M.PackBoolean(false);
       }},
  };
  const int Rows = int(Callbacks.size());
  StartServer(
      [&](TPeer& P, int I) {
        // Each connection serves one row. The first also opens the cursor; the later ones start
        // with a reconnect, which keeps the cursor's handle, so no second open is needed.
        if (I == 0) {
          P.AcceptOpen();
        } else {
          EXPECT_EQ(P.Next(), REQUEST_RECONNECT);
          P.Reply(0);
        }
        TItems Rest;
        if (I == Rows) {
          EXPECT_EQ(P.NextOnCursor(Rest), REQUEST_SETTOEND);
          P.Reply(0, [](TWireMessage& M) { PackState(M, StateAt(7)); });
          return;
        }
        EXPECT_EQ(P.NextOnCursor(Rest), REQUEST_SETTOBEGIN);
        P.Reply(QORVEL_REMOTECALLBACK, Callbacks[size_t(I)].second);
        // What the server sends next for this request, never to be read (the
        // client may have gone already).
        P.Wire.SetResultCode(0);
        P.Wire.BeginPack();
        // 42 is not the 7 that the last connection sends. If the client took this leftover for the
        // reply to a later request, the record number at the end would give it away.
        PackState(P.Wire, StateAt(42));
        P.Wire.EndPack();
        (void)P.Wire.Send(*P.Socket);
        P.Wire.ShrinkBuffers();
      },
      Rows + 1);
  // Four rows drop four connections, and the fifth serves the SetToEnd that proves the cursor is
  // still usable.
  TDataCursor* C = OpenCursor();
  // Abort raises EAbort, which the loop below expects to reach the caller unchanged.
  C->SetProgressCallback(nullptr, [](void*, uint16_t) { Abort(); });
  C->SetSteppedProgressCallback(nullptr, [](void*, const std::string&, uint16_t) { Abort(); });
  C->SetLogCallback(nullptr, [](void*, const std::string&) { Abort(); });
  C->SetDataLostCallback(nullptr, [](void*, uint8_t, const std::string&, bool&, bool&) { Abort(); });
  for (int I = 0; I < Rows; ++I) {
    SCOPED_TRACE(Callbacks[size_t(I)].first);
    EXPECT_THROW(C->SetToBegin(), EAbort);
    EXPECT_FALSE(Session->FConnected);
  }
  C->SetToEnd();
  EXPECT_EQ(C->GetRecordNumber(), 7);
  TDataCursorTestPeer::ResultSet(*C) = true;  // no server left to close it
}

TEST_F(RemoteCursorTest, DamagedRepliesDropTheConnection) {
  using TAnswer = std::function<void(TWireMessage&)>;
  // The state's bookmark is two bytes longer than MaxKeySize, so it cannot fit any cursor's
  // buffer. It is used for a next request, whose reply is saved first, and for a current-record
  // request, whose reply is not.
  auto LongBookmark = [](TWireMessage& M) {
    M.PackValue<uint16_t>(0);
    TState S = StateAt(2);
    S.Bookmark.assign(MaxKeySize + 2, 1);  // more than any bookmark
    PackState(M, S);
    M.Pack(Record(2).data(), RecordSize);
  };
  const std::vector<std::pair<uint16_t, TAnswer>> Damaged = {
      {REQUEST_GETNEXTRECORD, LongBookmark},
      {REQUEST_GETNEXTRECORD,
       [](TWireMessage& M) {
         M.PackValue<uint16_t>(0);
         PackState(M, StateAt(2));
         std::vector<uint8_t> Long = Record(2);
         Long.push_back(0);  // one byte more than a record
         M.Pack(Long.data(), int32_t(Long.size()));
       }},
      {REQUEST_GETCURRECORD, LongBookmark},
      {REQUEST_READNEXTRECORDBLOCK,
       [](TWireMessage& M) {
         M.PackValue<uint16_t>(0);
         PackState(M, StateAt(2));
         // The caller has room for one record. A client that trusted the 3 would write past both
         // buffers, and the 5-byte bookmark item does not fit the count either.
         M.PackValue<int32_t>(3);  // more records than asked for
         M.Pack(Record(2).data(), RecordSize);
         M.Pack(Record(2).data(), 5);
       }},
      // A callback the client cannot read: the server would wait for its
      // answer.
      {REQUEST_SETTOBEGIN,
       [](TWireMessage& M) {
         // Replaces the result code 0 that Reply was given, so that the message counts as a
         // callback. Its record is one byte too long to be read.
         M.SetResultCode(QORVEL_REMOTECALLBACK);
         M.PackValue<uint16_t>(1);
         const std::vector<uint8_t> Long(RecordSize + 1, 0);
         M.Pack(Long.data(), int32_t(Long.size()));
         M.PackValue<int32_t>(1);
         M.PackValue<int32_t>(CursorHandle);
       }},
  };
  StartServer(
      [&](TPeer& P, int I) {
        if (I == 0) {
          P.AcceptOpen();
        } else {
          EXPECT_EQ(P.Next(), REQUEST_RECONNECT);
          P.Reply(0);
        }
        TItems Rest;
        EXPECT_EQ(P.NextOnCursor(Rest), Damaged[size_t(I)].first);
        P.Reply(0, Damaged[size_t(I)].second);
      },
      int(Damaged.size()));
  TDataCursor* C = OpenCursor();
  TDataCursorTestPeer::RecordsToRead(*C) = 5;
  std::vector<uint8_t> R(RecordSize);
  std::vector<uint8_t> Records(RecordSize), Bookmarks(PrimaryKeySize);
  int32_t Count = 1;
  const std::vector<std::function<void()>> Calls = {
      [&] { C->GetNextRecord(R.data()); },
      [&] { C->GetNextRecord(R.data()); },
      [&] { C->GetCurrentRecord(R.data(), false); },
      [&] { C->ReadNextRecordBlock(Count, Records.data(), Bookmarks.data()); },
      [&] { C->SetToBegin(); },
  };
  for (size_t I = 0; I < Calls.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(ErrorOf(Calls[I]), QORVEL_UNCOMPRESS);
    EXPECT_FALSE(Session->FConnected);
  }
  // The refused block reply did not reach the caller's count, which is still the 1 passed in and
  // not the 3 sent.
  EXPECT_EQ(Count, 1);
  TDataCursorTestPeer::ResultSet(*C) = true;  // no server left to close it
}

TEST_F(RemoteCursorTest, SavedReplyReadsStayInsideTheReply) {
  StartServer([](TPeer& P, int) {
    P.AcceptOpen();
    TItems Rest;
    while (P.NextOnCursor(Rest) > 0) P.Reply(0);
  });
  TDataCursor* C = OpenCursor();
  // A saved reply of one 4-byte item, then an item whose length runs past
  // the end.
  C->ResizeLocalReceiveBuffer(27 + 8 + 4);
  std::vector<uint8_t>& Bytes = TDataCursorTestPeer::LocalReceiveBuffer(*C);
  // Close to the largest signed 32-bit value: 39 plus this number no longer fits, so a bounds
  // check that adds the length to the position could wrap and let it through.
  const int32_t Four = 4, Huge = 0x7FFFFFF0;
  std::memcpy(Bytes.data() + 27, &Four, 4);
  std::memcpy(Bytes.data() + 31, "abcd", 4);
  std::memcpy(Bytes.data() + 35, &Huge, 4);
  TDataCursorTestPeer::LocalReplyHeader(*C).TotalReplySize = 27 + 8 + 4;
  TDataCursorTestPeer::LocalUnpackPos(*C) = 27;
  uint8_t Small[2];
  // A refused read leaves the position where it was, which is why the next call can still read the
  // same item into a buffer that is large enough.
  EXPECT_EQ(ErrorOf([&] { C->LocalUnpack(Small, 2); }), QORVEL_UNCOMPRESS);  // does not fit
  uint8_t Fits[4];
  EXPECT_EQ(C->LocalUnpack(Fits, 4), 4);
  EXPECT_EQ(std::memcmp(Fits, "abcd", 4), 0);
  // 39 minus 35: just the second length is left, with none of the bytes it announces.
  EXPECT_EQ(C->RemainingLocalReplySize(), 4);
  EXPECT_EQ(ErrorOf([&] { C->SkipLocalUnpack(); }), QORVEL_UNCOMPRESS);
  // At 39 the reply is used up, so even the 4-byte length cannot be read.
  TDataCursorTestPeer::LocalUnpackPos(*C) = 39;
  EXPECT_EQ(ErrorOf([&] { C->SkipLocalUnpack(); }), QORVEL_UNCOMPRESS);  // past the end
  EXPECT_EQ(C->GetProgressPercent(), 5);                                  // the default 20 steps
}

TEST_F(RemoteCursorTest, ClosedTablesAnswerFromTheServer) {
  std::promise<std::vector<int>> Codes;
  StartServer([&](TPeer& P, int) {
    P.AcceptOpen();
    std::vector<int> Seen;
    TItems Rest;
    // A header reply is the 512-byte block followed by the password string. The client has to take
    // the string off the wire although it gives callers an empty one.
    auto Header = [&](TWireMessage& M) {
      TDataHeader H;
      H.VersionNum = 6;
      H.Encrypted = 1;
      H.Description = "closed";
      uint8_t Bytes[512] = {};
      StoreRecord(H, Bytes);
      M.Pack(Bytes, 512);
      M.PackString("secret");
    };
    for (int Code; (Code = P.NextOnCursor(Rest)) > 0;) {
      Seen.push_back(Code);
      if (Code == REQUEST_GETDATAHEADER || Code == REQUEST_RENAMETABLE || Code == REQUEST_DELETETABLE) {
        std::string Name(Rest[0].begin(), Rest[0].end());
        EXPECT_EQ(Name, "customer");
      }
      // For the create the number of items is logged right after its code, which puts the 21 at
      // the end of the expected list.
      if (Code == REQUEST_CREATETABLE) Seen.push_back(int(Rest.size()));
      if (Code == REQUEST_GETDATAHEADER)
        P.Reply(0, Header);
      else
        P.Reply(0);
      // The create is the last scripted call; leaving the loop fulfils the promise that the test
      // waits on.
      if (Code == REQUEST_CREATETABLE) break;
    }
    Codes.set_value(Seen);
    while (P.NextOnCursor(Rest) > 0) P.Reply(0);
  });
  TDataCursor* C = OpenCursor();
  C->CloseCursor(false);
  // With the table closed there is no information in memory, so this and the two checks below cost
  // one header request each.
  EXPECT_EQ(C->GetDescription(), "closed");
  EXPECT_TRUE(C->GetEncrypted());
  EXPECT_EQ(C->GetPassword(), "");  // read from the reply, never handed out
  C->RenameTable("client");
  // Sets the name again after the rename, because the delete must name customer, which the server
  // checks.
  C->SetTableName("customer");
  C->DeleteTable();
  TFieldDefinition Fields[2] = {MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25),
                                MakeTableField(2, "Name", QORVEL_STRING, 11, 30)};
  Fields[1].Length = 10;
  // The index list has a place for each of the 32 slots. Just the first and the text-index slot
  // are filled; the others stay as constructed.
  std::vector<TIndexDefinition> Indexes(32);
  Indexes[0] = MakeIndexDefinition("ByID", 1, true, PrimaryKeySize);
  Indexes[TextIndexSlot].IndexName = "Sys Text";
  Indexes[TextIndexSlot].KeySize = 68;
  Indexes[TextIndexSlot].KeyCompressionType = 3;
  Indexes[TextIndexSlot].NoKeyStatistics = 1;
  TDataCursorTestPeer::Exclusive(*C) = true;
  C->CreateTable(0, 1, 0, false, "", "made remotely", 1024, 512, 0, nullptr, TByteSet{}, TByteSet{' '}, true, 2,
                 Fields, 0, Indexes, false);
  // Creating the table does not open it.
  EXPECT_FALSE(TDataCursorTestPeer::IsOpen(*C));
  // Description, encrypted flag and password read the header; rename and
  // delete prove it first. The create carries 21 items after the handle
  // (from the table name to the slot-31 index).
  EXPECT_EQ(Codes.get_future().get(),
            (std::vector<int>{REQUEST_CLOSECURSOR, REQUEST_GETDATAHEADER, REQUEST_GETDATAHEADER,
                              REQUEST_GETDATAHEADER, REQUEST_GETDATAHEADER, REQUEST_RENAMETABLE,
                              REQUEST_GETDATAHEADER, REQUEST_DELETETABLE, REQUEST_CREATETABLE, 21}));
}

// A statement's reply names its result set's server cursor and carries the
// table, the result's fields and the cursor state; no request is sent.
TEST_F(RemoteCursorTest, ResultSetsAreReadFromTheStatementsReply) {
  Database = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Sales", "", false, true, false));
  // Packs a message as a server would and loads it into the session's wire buffer. BeginUnpack
  // sets the position to the first item, so the cursor's unpack methods can start right away.
  auto Deliver = [&](const std::function<void(TWireMessage&)>& Build) {
    TWireMessage Server(TWireSide::wsServer);
    Server.SetResultCode(0);
    Server.BeginPack();
    Build(Server);
    Server.EndPack();
    ASSERT_EQ(Session->Wire().LoadMessage(Server.GetSendBuffer(), size_t(Server.SendSize())), woReceived);
    Session->Wire().BeginUnpack();
  };
  // Packs a field count and two definitions of 768 bytes. With DamagedTree the second one is
  // marked as an expression field, which makes the client read a tree after it, and gets six bytes
  // that are no valid tree.
  auto PackFields = [](TWireMessage& M, bool DamagedTree) {
    M.PackValue<uint16_t>(2);
    uint8_t Bytes[768];
    StoreFieldDefinition(MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25), Bytes);
    M.Pack(Bytes, 768);
    TFieldDefinition Computed = MakeTableField(2, "Twice", QORVEL_INTEGER, 4, 30);
    Computed.ExpressionField = DamagedTree ? 1 : 0;
    StoreFieldDefinition(Computed, Bytes);
    M.Pack(Bytes, 768);
    if (DamagedTree) {
      M.PackValue<int32_t>(6);
      M.Pack("\1\2\3\4\5\6", 6);
    }
  };
  Cursor = std::make_unique<TDataCursor>(Database, true);
  // One reply consumed in stages: the unpack of the information and the open take the part up to
  // the first index position, then the fields are read, and last the second state and index
  // position. Nothing rewinds in between, so the calls must keep this order.
  Deliver([&](TWireMessage& M) {
    M.PackValue<int32_t>(91);
    M.PackString("result");
    M.PackBoolean(false);
    M.PackBoolean(true);
    M.PackBoolean(true);
    M.PackBoolean(false);
    PackStaticInfo(M, "", false);
    PackState(M, StateAt(0));
    M.PackValue<uint8_t>(0);
    PackFields(M, false);
    PackState(M, StateAt(7));
    M.PackValue<uint8_t>(PhysicalIndexPos);
  });
  TDataCursor* C = Cursor.get();
  C->UnpackResultSetInfo();
  EXPECT_EQ(TDataCursorTestPeer::RemoteID(*C), 91);
  EXPECT_EQ(TDataCursorTestPeer::TableName(*C), "result");
  EXPECT_TRUE(TDataCursorTestPeer::Temporary(*C) && TDataCursorTestPeer::ResultSet(*C) &&
              !TDataCursorTestPeer::SourceTable(*C));
  C->OpenCursor(true, false);
  C->UnpackResultSetFields();
  EXPECT_EQ(TDataCursorTestPeer::FieldCount(*C), 2);
  EXPECT_EQ(C->GetFieldDefinitionByPos(2)->FieldName.Str(), "Twice");
  C->UnpackResultSetCursorInfo();
  // 7 is from the second state in the reply; the first one, StateAt(0), only served the open.
  EXPECT_EQ(C->GetRecordNumber(), 7);
  EXPECT_TRUE(C->GetIsPhysicalNavigation());
  // A computed field whose packed tree does not unpack is refused, and the
  // cursor keeps its fields.
  Deliver([&](TWireMessage& M) { PackFields(M, true); });
  EXPECT_EQ(ErrorOf([&] { C->UnpackResultSetFields(); }), QORVEL_UNCOMPRESS);
  EXPECT_EQ(C->GetFieldDefinitionByPos(2)->FieldName.Str(), "Twice");
}

// A result-set cursor read from a statement's reply, without a server: what
// it is handed next comes from replies loaded into the session as a caller
// that holds one would have it.
class RemoteHeldReplyTest : public RemoteCursorFixture {
protected:
  // Stands in for the network: the message is packed on the server's side and loaded into the
  // session, ready to be unpacked from its first item.
  void Deliver(const std::function<void(TWireMessage&)>& Build) {
    TWireMessage Server(TWireSide::wsServer);
    Server.SetResultCode(0);
    Server.BeginPack();
    Build(Server);
    Server.EndPack();
    ASSERT_EQ(Session->Wire().LoadMessage(Server.GetSendBuffer(), size_t(Server.SendSize())), woReceived);
    Session->Wire().BeginUnpack();
  }
  // Returns an open cursor that Cursor owns. It reads the first part of a statement's reply; the
  // tests deliver the rest themselves when they need it.
  TDataCursor* OpenResultSet() {
    Session->FRemoteEngineVersion = WireEngineVersion;  // as a handshake would have left it
    Database = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Sales", "", false, true, false));
    Cursor = std::make_unique<TDataCursor>(Database, true);
    Deliver([&](TWireMessage& M) {
      M.PackValue<int32_t>(91);
      M.PackString("result");
      M.PackBoolean(false);
      M.PackBoolean(true);
      M.PackBoolean(true);
      M.PackBoolean(false);
      PackStaticInfo(M, "", false);
      PackState(M, StateAt(0));
      M.PackValue<uint8_t>(0);
    });
    Cursor->UnpackResultSetInfo();
    Cursor->OpenCursor(true, false);
    return Cursor.get();
  }
  // The packed tree of an expression as a server sends it: verified on its
  // side, where every column is an integer numbered 9.
  static std::vector<uint8_t> PackedTree(const std::string& Text, TParseOptions Options) {
    TExpressionParser P(nullptr);
    P.SetExpression(Text, 1, 1);
    P.NextToken();
    TExpToken* Root = P.ParseExpression1(Options);
    TExpressionVerifier V(nullptr);
    // Accepts any column name and gives it number 9, so even a column the table lacks passes on
    // the server's side. A refusal can then come from the client alone, and a column number other
    // than 9 shows that the client assigned its own.
    V.SetFieldCallback(nullptr, [](void*, TExpToken* Field) {
      Field->FFieldNumber = 9;
      Field->FDataType = QORVEL_INTEGER;
      Field->SetDataSize(4);
      return true;
    });
    V.VerifyExpression(Root, false, false);
    std::vector<uint8_t> Packed;
    PackExpressionTokens(Root, Packed);
    // The packed bytes stand on their own, so the tree can be freed before they are returned.
    FreeExpressionTokens(Root);
    return Packed;
  }
};

// A copy of a stored BLOB for a callback opens without a request: its value
// is read from the reply the caller holds; a field without blocks needs
// none; a reply that does not carry the value leaves no buffer behind.
TEST_F(RemoteHeldReplyTest, ACopyOfAStoredBlobTakesItsValueFromTheHeldReply) {
  TDataCursor* C = OpenResultSet();
  std::vector<uint8_t> R = Record(0);
  R[BlobOffset] = 1;
  R[BlobOffset + 1] = 4;  // first block 4
  R[BlobOffset + 5] = 0x77;  // its signature
  Deliver([](TWireMessage& M) {
    M.PackValue<int32_t>(5);
    M.Pack("hello", 5);
  });
  // Takes the size and the bytes from the delivered reply and puts a local handle into the
  // record's descriptor in place of block 4.
  C->CreateBlobCopies(R.data(), false);
  ASSERT_TRUE(C->ValidBlobHandle(3, R.data(), false));
  int32_t Size = 0;
  C->GetBlobSize(3, R.data(), Size, false);
  EXPECT_EQ(Size, 5);
  char Text[8] = {};
  int32_t Read = 0;
  C->GetBlob(3, R.data(), 0, Text, 8, Read, false);
  EXPECT_EQ(std::string(Text, size_t(Read)), "hello");
  int32_t Negated = 0;
  std::memcpy(&Negated, R.data() + BlobOffset + 1, 4);
  const TBlobBuffer* Copy = C->FindBlobBuffer(C->VerifyBlobHandle(Negated));
  EXPECT_EQ(Copy->FOpenMode, 3);
  EXPECT_EQ(Copy->FSignature, 0x77);
  // No server handle belongs to the copy, since no open request was made for it; freeing it is a
  // local matter.
  EXPECT_EQ(Copy->FRemoteID, 0);
  C->FreeBlobCopies(R.data(), false);
  EXPECT_EQ(R[BlobOffset + 1], 4);  // the block number is back
  EXPECT_FALSE(C->ValidBlobHandle(3, R.data(), false));

  std::vector<uint8_t> Empty = Record(0);
  // No reply is delivered for this call. The field's flag is 0, so the copy is an empty value and
  // nothing is read from the wire.
  C->CreateBlobCopies(Empty.data(), false);
  C->GetBlobSize(3, Empty.data(), Size, false);
  EXPECT_EQ(Size, 0);
  C->FreeBlobCopies(Empty.data(), false);

  Deliver([](TWireMessage& M) { M.PackValue<int32_t>(9); });  // a size without its bytes
  EXPECT_EQ(ErrorOf([&] { C->CreateBlobCopies(R.data(), false); }), QORVEL_UNCOMPRESS);
  // After the failure the descriptor holds block 4 again, not the handle of a buffer that no
  // longer exists, so the record can be used as before.
  EXPECT_EQ(R[BlobOffset + 1], 4);
  EXPECT_FALSE(C->ValidBlobHandle(3, R.data(), false));
}

// The tree of a computed column passes the gate of a filter a server
// receives: the node check and a verification against the cursor's table
// (which numbers and types its columns). A tree that fails either is a
// reply the client refuses, and the cursor keeps its fields.
TEST_F(RemoteHeldReplyTest, ComputedColumnTreesAreCheckedAndVerified) {
  TDataCursor* C = OpenResultSet();
  // Extra adds zero bytes behind the tree and counts them in the packed length, so they belong to
  // the item and are not stray data after it.
  auto PackFields = [](TWireMessage& M, const std::vector<uint8_t>& Tree, size_t Extra) {
    M.PackValue<uint16_t>(2);
    uint8_t Bytes[768];
    StoreFieldDefinition(MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25), Bytes);
    M.Pack(Bytes, 768);
    TFieldDefinition Computed = MakeTableField(2, "Twice", QORVEL_INTEGER, 4, 30);
    Computed.ExpressionField = 1;
    StoreFieldDefinition(Computed, Bytes);
    M.Pack(Bytes, 768);
    std::vector<uint8_t> Packed = Tree;
    Packed.resize(Packed.size() + Extra, 0);
    M.PackValue<int32_t>(int32_t(Packed.size()));
    M.Pack(Packed.data(), int32_t(Packed.size()));
  };
  Deliver([&](TWireMessage& M) { PackFields(M, PackedTree("ID * 2", TParseOptions{}), 0); });
  C->UnpackResultSetFields();
  // Kept to compare the pointer itself after each refused reply: the cursor must hold on to this
  // very tree, not to a rebuilt one.
  const TExpToken* Root = C->GetFieldDefinitionByPos(2)->ExpressionTokens;
  ASSERT_NE(Root, nullptr);
  ASSERT_NE(Root->FLeftExpToken, nullptr);
  EXPECT_EQ(Root->FLeftExpToken->FFieldNumber, 1);  // numbered by this table
  EXPECT_EQ(Root->FLeftExpToken->FDataType, QORVEL_INTEGER);

  struct TCase {
    const char* Name;
    std::vector<uint8_t> Tree;
    size_t Extra;
  };
  // These reach different checks: the first fails to find its column, the second is a valid
  // expression of a kind not allowed here, and the third unpacks but does not use up its item.
  const std::vector<TCase> Refused = {
      {"a column the table lacks", PackedTree("Nope * 2", TParseOptions{}), 0},
      {"an aggregate", PackedTree("SUM(ID)", TParseOptions{pmAllowAggregates}), 0},
      {"bytes after the tree", PackedTree("ID * 2", TParseOptions{}), 3},
  };
  for (const TCase& Case : Refused) {
    SCOPED_TRACE(Case.Name);
    Deliver([&](TWireMessage& M) { PackFields(M, Case.Tree, Case.Extra); });
    EXPECT_EQ(ErrorOf([&] { C->UnpackResultSetFields(); }), QORVEL_UNCOMPRESS);
    EXPECT_EQ(C->GetFieldDefinitionByPos(2)->ExpressionTokens, Root);
  }
}

// The request that was under way when the connection broke is not repeated by the client. It
// raises, and the caller's next request is the one that connects again.
TEST_F(RemoteCursorTest, ADroppedConnectionReconnectsForTheNextRequest) {
  std::promise<std::vector<int>> Codes;
  StartServer(
      [&](TPeer& P, int I) {
        if (I == 0) {
          P.AcceptOpen();
          TItems Rest;
          EXPECT_EQ(P.NextOnCursor(Rest), REQUEST_SETTOEND);
          P.Socket->Close();  // dropped before the reply
          return;
        }
        std::vector<int> Seen;
        // The second connection starts with the reconnect, before any cursor request, and the
        // cursor keeps the handle from its first open.
        Seen.push_back(P.Next());
        P.Reply(0);
        TItems Rest;
        Seen.push_back(P.NextOnCursor(Rest));
        P.Reply(0, [](TWireMessage& M) {
          TState S = StateAt(3);
          S.Eof = true;
          PackState(M, S);
        });
        Codes.set_value(Seen);
        while (P.NextOnCursor(Rest) > 0) P.Reply(0);
      },
      2);
  TDataCursor* C = OpenCursor();
  // The server has read the request by the time it closes, so the client cannot know whether it
  // was carried out; the caller gets an error and decides.
  EXPECT_EQ(ErrorOf([&] { C->SetToEnd(); }), QORVEL_REMOTECOMMLOST);
  EXPECT_FALSE(Session->FConnected);
  C->SetToEnd();
  EXPECT_TRUE(TDataCursorTestPeer::EOF_(*C));
  EXPECT_EQ(C->GetRecordNumber(), 3);
  EXPECT_EQ(Codes.get_future().get(), (std::vector<int>{REQUEST_RECONNECT, REQUEST_SETTOEND}));
}

}  // namespace
}  // namespace qorvel
