// The remote roads of the record writes and of index creation and removal
// against a scripted server cursor on 127.0.0.1: the request items each
// sends, the cursor state and table definitions the client takes from the
// reply, the BLOB values that travel inside a write, the lock notes of an
// edit, and error replies.
#include "cursor/tests/cursorpeer.h"
#include "cursor/tests/remotefixture.h"

#include <algorithm>

namespace qorvel {
namespace {

class RemoteWriteTest : public RemoteCursorFixture {};

std::vector<size_t> Sizes(const TItems& Items) {
  std::vector<size_t> S;
  for (const auto& Item : Items) S.push_back(Item.size());
  return S;
}
int32_t Int32Of(const std::vector<uint8_t>& Item) {
  int32_t V = 0;
  std::memcpy(&V, Item.data(), std::min<size_t>(4, Item.size()));
  return V;
}
std::string TextOf(const std::vector<uint8_t>& Item) { return std::string(Item.begin(), Item.end()); }

// One scripted answer per request, in order: the result code and the reply
// items. The requests the server saw are kept by their order.
struct TAnswer {
  uint16_t Result = 0;
  std::function<void(TWireMessage&)> Build;
};
TAnswer StateReply(int32_t Sequence, uint16_t BookmarkSize = PrimaryKeySize) {
  return {0, [=](TWireMessage& M) { PackState(M, StateAt(Sequence, BookmarkSize)); }};
}
TAnswer ErrorReply(uint16_t Code, const std::string& IndexName) {
  return {Code, [=](TWireMessage& M) {
            TWireErrorInfo Info;
            Info.TableName = "customer";
            Info.IndexName = IndexName;
            M.PackErrorItems(Info);
          }};
}
TAnswer RecordReply(int32_t Sequence) {
  return {0, [=](TWireMessage& M) {
            M.PackValue<uint16_t>(0);
            PackState(M, StateAt(Sequence));
            M.Pack(Record(0x5A).data(), RecordSize);
          }};
}
// The reply to opening the BLOB field of a record without a value: the
// record with the server's negated handle.
TAnswer OpenBlobReply(int32_t ServerHandle) {
  return {0, [=](TWireMessage& M) {
            std::vector<uint8_t> R = Record(0);
            const int32_t Negated = -ServerHandle;
            std::memcpy(R.data() + BlobOffset + 1, &Negated, 4);
            M.Pack(R.data(), RecordSize);
          }};
}

struct TRequest {
  int Code = 0;
  TItems Items;  // after the cursor handle
};

class RemoteWriteScriptTest : public RemoteWriteTest {
protected:
  void Serve(std::vector<TAnswer> Answers, int64_t Version = WireEngineVersion) {
    FAnswers = std::move(Answers);
    StartServer(
        [this](TPeer& P, int) {
      P.AcceptOpen();
      for (size_t Row = 0;; ++Row) {
        TItems Rest;
        const int Code = P.NextOnCursor(Rest);
        if (Code < 0 || Code == REQUEST_CLOSECURSOR || Code == REQUEST_FREECURSOR) {
          if (Code > 0) P.Reply(0);
          if (Code == REQUEST_FREECURSOR || Code < 0) return;
          --Row;
          continue;
        }
        {
          std::lock_guard<std::mutex> G(FLock);
          FSeen.push_back({Code, Rest});
        }
        const TAnswer A = Row < FAnswers.size() ? FAnswers[Row] : TAnswer{};
        P.Reply(A.Result, A.Build);
      }
        },
        1, Version);
  }
  TRequest Seen(size_t Row) {
    std::lock_guard<std::mutex> G(FLock);
    return Row < FSeen.size() ? FSeen[Row] : TRequest{};
  }
  size_t SeenCount() {
    std::lock_guard<std::mutex> G(FLock);
    return FSeen.size();
  }
  static size_t OpenBuffers(TDataCursor& C) {
    size_t N = 0;
    int32_t Handle = 0;
    THandleObject* Object = nullptr;
    while (TDataCursorTestPeer::BlobBuffers(C)->NextObject(Handle, Object)) ++N;
    return N;
  }
  static TBlobBuffer* OnlyBuffer(TDataCursor& C) {
    int32_t Handle = 0;
    THandleObject* Object = nullptr;
    return TDataCursorTestPeer::BlobBuffers(C)->NextObject(Handle, Object) ? static_cast<TBlobBuffer*>(Object)
                                                                           : nullptr;
  }

  std::vector<TAnswer> FAnswers;
  std::mutex FLock;
  std::vector<TRequest> FSeen;
};

constexpr size_t B = PrimaryKeySize;

// The four writes without BLOB values: each sends the position, the record
// and its flags, the two that store BLOBs an empty list of pending values,
// and takes the cursor state back; a cancel sends the handle alone.
TEST_F(RemoteWriteScriptTest, WritesSendTheirItemsAndTakeTheCursorState) {
  Serve({StateReply(101), StateReply(102), StateReply(103), TAnswer{}});
  TDataCursor* C = OpenCursor();
  std::vector<uint8_t> R = Record(0x31);
  struct TRow {
    const char* Name;
    uint16_t Code;
    std::vector<size_t> ItemSizes;
    std::function<void()> Run;
    int32_t Sequence;  // the state taken from the reply; 0 none
  };
  const std::vector<TRow> Rows = {
      {"append", REQUEST_APPENDRECORD, {B, 1, 1, RecordSize, 1, 4},
       [&] { C->AppendRecord(R.data(), true, true, false, false, false); }, 101},
      {"modify", REQUEST_MODIFYRECORD, {B, 1, 1, RecordSize, 1, 1, 4},
       [&] { C->ModifyRecord(R.data(), false, true, false); }, 102},
      {"delete", REQUEST_DELETERECORD, {B, 1, 1, RecordSize, 1}, [&] { C->DeleteRecord(R.data(), false); }, 103},
      {"cancel", REQUEST_CANCELRECORD, {}, [&] { C->CancelRecord(); }, 0},
  };
  for (size_t Row = 0; Row < Rows.size(); ++Row) {
    SCOPED_TRACE(Rows[Row].Name);
    Rows[Row].Run();
    const TRequest Request = Seen(Row);
    ASSERT_EQ(Request.Code, Rows[Row].Code);
    EXPECT_EQ(Sizes(Request.Items), Rows[Row].ItemSizes);
    const int32_t S = Rows[Row].Sequence != 0 ? Rows[Row].Sequence : Rows[Row - 1].Sequence;
    EXPECT_EQ(C->GetRecordNumber(), S);
    EXPECT_EQ(C->GetPhysicalRecordNumber(), S + 1);
    EXPECT_EQ(TDataCursorTestPeer::BookmarkBuffer(*C)[0], uint8_t(S));
    EXPECT_EQ(C->GetTotalRecordCount(), 4);
  }
  // The position is the bookmark the server reported last; the record goes
  // as the caller holds it, the flags in their order.
  EXPECT_EQ(Seen(1).Items[0], std::vector<uint8_t>(B, 101));
  EXPECT_EQ(Seen(0).Items[3], Record(0x31));  // before the append numbered it
  EXPECT_EQ(Seen(0).Items[4], std::vector<uint8_t>{1});
  EXPECT_EQ(Int32Of(Seen(0).Items[5]), 0);
  EXPECT_EQ(Seen(1).Items[4], std::vector<uint8_t>{0});  // UnlockIt
  EXPECT_EQ(Seen(1).Items[5], std::vector<uint8_t>{1});  // RefreshFilter
  EXPECT_EQ(Seen(2).Items[4], std::vector<uint8_t>{0});
}

// An append hands the new record's number back in the caller's buffer, as
// a local append does: the physical number of the server's refreshed state.
TEST_F(RemoteWriteScriptTest, AnAppendPutsTheNewRecordNumberIntoTheBuffer) {
  Serve({StateReply(41)});
  TDataCursor* C = OpenCursor();
  std::vector<uint8_t> R = Record(0x31);
  C->AppendRecord(R.data(), false, true, false, false, false);
  EXPECT_EQ(C->GetRecordNo(R.data()), 42);
}

// Changed BLOB values travel inside the write. After an append the buffers
// the engine opened are freed on the client; a buffer the application
// opened stays open, clean; an emptied value goes without a value item.
TEST_F(RemoteWriteScriptTest, ChangedBlobsTravelInsideTheWrite) {
  Serve({OpenBlobReply(9), StateReply(101), OpenBlobReply(12), StateReply(102)});
  TDataCursor* C = OpenCursor();
  std::vector<uint8_t> R = Record(0);
  int32_t Size = 0;
  C->OpenBlob(3, R.data(), 2, false, true, Size, false);
  C->PutBlob(3, R.data(), 0, "hello world", 11, false);
  C->AppendRecord(R.data(), false, true, false, false, false);
  {
    const TItems Items = Seen(1).Items;
    ASSERT_EQ(Seen(1).Code, REQUEST_APPENDRECORD);
    EXPECT_EQ(Sizes(Items), (std::vector<size_t>{B, 1, 1, RecordSize, 1, 4, 4, 1, 4, 11}));
    EXPECT_EQ(Int32Of(Items[5]), 1);  // one pending value
    EXPECT_EQ(Int32Of(Items[6]), 9);  // named by the server's handle
    EXPECT_EQ(Items[7], std::vector<uint8_t>{1});
    EXPECT_EQ(Int32Of(Items[8]), 11);
    EXPECT_EQ(TextOf(Items[9]), "hello world");
  }
  EXPECT_EQ(OpenBuffers(*C), 0u);
  EXPECT_EQ(SeenCount(), 2u);  // freed without a request
  EXPECT_EQ(C->GetRecordNumber(), 101);

  std::vector<uint8_t> M = Record(0);
  M[BlobOffset] = 1;
  M[BlobOffset + 1] = 0;
  C->OpenBlob(3, M.data(), 2, false, false, Size, false);
  C->PutBlob(3, M.data(), 0, "abc", 3, false);
  C->TruncateBlob(3, M.data(), 0, false);
  C->ModifyRecord(M.data(), false, false, false);
  {
    const TItems Items = Seen(3).Items;
    ASSERT_EQ(Seen(3).Code, REQUEST_MODIFYRECORD);
    EXPECT_EQ(Sizes(Items), (std::vector<size_t>{B, 1, 1, RecordSize, 1, 1, 4, 4, 1, 4}));
    EXPECT_EQ(Int32Of(Items[7]), 12);
    EXPECT_EQ(Items[8], std::vector<uint8_t>{0});
    EXPECT_EQ(Int32Of(Items[9]), 0);
  }
  ASSERT_EQ(OpenBuffers(*C), 1u);
  EXPECT_FALSE(OnlyBuffer(*C)->FIsDirty);
  EXPECT_EQ(C->GetRecordNumber(), 102);
}

// A write the server refuses raises its error with the server's context
// and leaves the BLOB values pending, so that the write can be run again
// with them instead of storing the record without its new values.
TEST_F(RemoteWriteScriptTest, ARefusedWriteKeepsItsBlobValuesPending) {
  Serve({OpenBlobReply(9), ErrorReply(QORVEL_KEYVIOL, "ByID"), StateReply(101)});
  TDataCursor* C = OpenCursor();
  std::vector<uint8_t> R = Record(0);
  int32_t Size = 0;
  C->OpenBlob(3, R.data(), 2, false, true, Size, false);
  C->PutBlob(3, R.data(), 0, "hello", 5, false);
  try {
    C->AppendRecord(R.data(), false, true, false, false, false);
    ADD_FAILURE() << "no error";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_KEYVIOL);
    EXPECT_EQ(E.ErrorIndexName, "ByID");
  }
  EXPECT_EQ(C->GetRecordNumber(), 0);  // nothing of the reply was applied
  ASSERT_EQ(OpenBuffers(*C), 1u);
  EXPECT_TRUE(OnlyBuffer(*C)->FIsDirty);
  EXPECT_TRUE(Session->FConnected);
  C->AppendRecord(R.data(), false, true, false, false, false);
  const TItems Items = Seen(2).Items;
  ASSERT_EQ(Items.size(), 10u);
  EXPECT_EQ(Int32Of(Items[5]), 1);
  EXPECT_EQ(TextOf(Items[9]), "hello");
  EXPECT_EQ(OpenBuffers(*C), 0u);
}

// Under the pessimistic protocol the client notes the lock of an edit; a
// modify that asks for the unlock and a cancel drop the note (the server
// has released its lock), a modify without the unlock keeps it, and a
// cancel without an edit has nothing to drop.
TEST_F(RemoteWriteScriptTest, EditsDropTheLockNoteWithTheServersLock) {
  Serve({RecordReply(1), StateReply(1), StateReply(4), RecordReply(1), TAnswer{}, TAnswer{}});
  Session->FLockProtocol = lpPessimistic;
  TDataCursor* C = OpenCursor();
  std::vector<uint8_t> R(RecordSize);
  ASSERT_EQ(C->GetCurrentRecord(R.data(), true), 0);
  ASSERT_EQ(TDataCursorTestPeer::CurRecordNumber(*C), 2);
  EXPECT_TRUE(TDataCursorTestPeer::DataTable(*C)->RecordIsLocked(2));
  C->ModifyRecord(R.data(), false, false, false);
  EXPECT_TRUE(TDataCursorTestPeer::DataTable(*C)->RecordIsLocked(2));
  C->ModifyRecord(R.data(), true, false, false);
  EXPECT_EQ(Seen(2).Items[4], std::vector<uint8_t>{1});
  EXPECT_FALSE(TDataCursorTestPeer::DataTable(*C)->RecordIsLocked(2));
  EXPECT_EQ(TDataCursorTestPeer::CurRecordNumber(*C), 5);  // the state came after the unlock

  ASSERT_EQ(C->GetCurrentRecord(R.data(), true), 0);
  EXPECT_TRUE(TDataCursorTestPeer::DataTable(*C)->RecordIsLocked(2));
  C->CancelRecord();
  EXPECT_EQ(Seen(4).Code, REQUEST_CANCELRECORD);
  EXPECT_FALSE(TDataCursorTestPeer::DataTable(*C)->RecordIsLocked(2));
  C->CancelRecord();
  EXPECT_EQ(Seen(5).Code, REQUEST_CANCELRECORD);
  EXPECT_EQ(SeenCount(), 6u);  // no unlock request: the server released it
}

// Index creation and removal send the completed definition or the name,
// install the same change in the client's copy of the table's indexes and
// take the cursor state under the index the server left the cursor on.
TEST_F(RemoteWriteScriptTest, IndexChangesReachTheClientsDefinitions) {
  constexpr uint16_t NewPrimaryKey = 12;  // the text of 10 and its null flag
  Serve({StateReply(101), StateReply(102), StateReply(103), StateReply(104, NewPrimaryKey)});
  TDataCursor* C = OpenCursor(true);
  TIndexDefinition Second = MakeIndexDefinition("ByID2", 1, true, 0);
  Second.KeyFieldCount = 0;
  C->AddSecondaryIndex(Second, false, true, true);
  ASSERT_EQ(Seen(0).Code, REQUEST_ADDSECONDARYINDEX);
  EXPECT_EQ(Sizes(Seen(0).Items), (std::vector<size_t>{B, 1, 1, 768, 1, 1}));
  TIndexDefinition Sent;
  LoadRecord(Sent, Seen(0).Items[3].data());
  EXPECT_EQ(Sent.KeySize, 5);
  EXPECT_EQ(Sent.KeyFieldCount, 1);
  EXPECT_EQ(Sent.IndexName.Str(), "ByID2");
  EXPECT_EQ(C->GetIndexCount(), 2);
  EXPECT_EQ(C->GetIndexDefinition(2).IndexName.Str(), "ByID2");
  EXPECT_EQ(C->GetRecordNumber(), 101);

  C->DeleteIndex(" byid2 ");
  ASSERT_EQ(Seen(1).Code, REQUEST_DELETEINDEX);
  EXPECT_EQ(Sizes(Seen(1).Items), (std::vector<size_t>{B, 1, 1, 7}));
  EXPECT_EQ(TextOf(Seen(1).Items[3]), " byid2 ");
  EXPECT_EQ(C->GetIndexCount(), 1);
  EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), 0);
  EXPECT_EQ(C->GetRecordNumber(), 102);
  // A name no index has is refused before anything is sent.
  EXPECT_EQ(ErrorOf([&] { C->DeleteIndex("ByNothing"); }), QORVEL_INVALIDINDEXNAME);

  C->DeleteAllIndexes();
  ASSERT_EQ(Seen(2).Code, REQUEST_DELETEALLINDEXES);
  EXPECT_EQ(Sizes(Seen(2).Items), (std::vector<size_t>{B, 1, 1}));
  EXPECT_EQ(C->GetIndexCount(), 0);
  EXPECT_TRUE(C->GetAutoPrimaryIndex());
  EXPECT_EQ(C->GetRecordNumber(), 103);

  // A user primary index replaces the automatic one: the cursor on it
  // takes the new key's bookmark from the state.
  TIndexDefinition Primary = MakeIndexDefinition("", 2, true, 0);
  C->AddPrimaryIndex(Primary, false, false, false);
  ASSERT_EQ(Seen(3).Code, REQUEST_ADDPRIMARYINDEX);
  EXPECT_EQ(Sizes(Seen(3).Items), (std::vector<size_t>{B, 1, 1, 768, 1, 1}));
  EXPECT_EQ(Primary.KeySize, NewPrimaryKey);
  EXPECT_FALSE(C->GetAutoPrimaryIndex());
  EXPECT_EQ(C->GetBookmarkSize(), NewPrimaryKey);
  EXPECT_EQ(C->GetRecordNumber(), 104);
  EXPECT_EQ(TDataCursorTestPeer::BookmarkBuffer(*C)[NewPrimaryKey - 1], 104);
  EXPECT_TRUE(Session->FConnected);
}

// Key sizes are checked before anything is sent; a server before 4.25 gets
// no data-lost flag; a build the server refuses changes no definition.
TEST_F(RemoteWriteScriptTest, IndexBuildsOnOlderServersAndRefusedBuilds) {
  Serve({ErrorReply(QORVEL_INDEXEXISTS, "ByName"), StateReply(101)}, 42400);
  TDataCursor* C = OpenCursor(true);
  TIndexDefinition Empty = MakeIndexDefinition("NoKeys", 0, false, 0);
  Empty.KeyFieldCount = 0;
  EXPECT_EQ(ErrorOf([&] { C->AddSecondaryIndex(Empty, false, false, true); }), QORVEL_INVALIDKEY);
  TIndexDefinition Named = MakeIndexDefinition("Other", 2, false, 0);
  EXPECT_EQ(ErrorOf([&] { C->AddSecondaryIndex(Named, false, true, true); }), QORVEL_INDEXEXISTS);
  EXPECT_EQ(C->GetIndexCount(), 1);
  C->AddSecondaryIndex(Named, false, true, true);
  EXPECT_EQ(Sizes(Seen(1).Items), (std::vector<size_t>{B, 1, 1, 768, 1}));
  EXPECT_EQ(C->GetIndexCount(), 2);
  EXPECT_EQ(C->GetIndexDefinition(2).KeySize, NameKeySize);  // 11 + 1 and the record ID
  EXPECT_EQ(SeenCount(), 2u);
}

}  // namespace
}  // namespace qorvel
