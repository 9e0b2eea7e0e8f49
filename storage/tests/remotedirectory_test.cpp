// A remote database against a scripted server thread on 127.0.0.1: the
// requests it sends, the callbacks it takes while waiting, and the names it
// refuses before anything is sent.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "engine/wire/wiresocket.h"
#include "engine/passwords.h"
#include "storage/datadirectory.h"
#include "storage/tablelocks.h"

namespace qorvel {
namespace {

// Bounds the peer's wait for the client to connect as well as the wire's own timeout.
constexpr int32_t PeerTimeOut = 10000;  // milliseconds
// The peer hands this value out when the database is opened and then expects it as the first item
// of each database request in the script.
constexpr int32_t DatabaseHandle = 33;

// The server's end of one connection. An exchange is Next, then unpacking the items in the order
// the client packed them, then Reply. One request may get several replies: callbacks first, then
// the one with the final result.
struct TPeer {
  explicit TPeer(std::unique_ptr<TDataSocket> S) : Socket(std::move(S)), Wire(TWireSide::wsServer) {
    Wire.SetTimeOut(PeerTimeOut);
    Wire.SetCipher(&Cipher);
    // Stays set through the first Reply, which clears it only after sending.
    Wire.SetInitializingConnection(true);
  }
  // Returns -1 when no message is received, so the caller's comparison with a request code fails.
  // Otherwise the wire is left at the request's first item.
  int Next() {
    if (Wire.Receive(*Socket) != woReceived) return -1;
    Wire.BeginUnpack();
    return Wire.GetReceivedCode();
  }
  // The result code is set before packing starts, and Items runs between BeginPack and EndPack.
  // Without Items the reply carries the result alone.
  void Reply(uint16_t Result, const std::function<void(TWireMessage&)>& Items = {}) {
    Wire.SetResultCode(Result);
    Wire.BeginPack();
    if (Items) Items(Wire);
    Wire.EndPack();
    EXPECT_TRUE(Wire.Send(*Socket));
    Wire.SetInitializingConnection(false);
    Wire.ShrinkBuffers();
  }
  void AcceptHandshakeAndLogin() {
    ASSERT_EQ(Next(), REQUEST_CONNECTPARAMS);
    Wire.UnpackValue<int64_t>();
    // The client's encryption flag is applied before the reply is packed. The values around it are
    // unpacked merely to step over them.
    Wire.SetEncrypted(Wire.UnpackBoolean());
    std::string Process;
    Wire.UnpackString(Process);
    Wire.UnpackValue<uint32_t>();
    Reply(0, [](TWireMessage& M) {
      M.PackValue<int32_t>(7);
      M.PackValue<int64_t>(WireEngineVersion);
      M.PackValue<int32_t>(1);
      M.PackString("QORVELEDITION");
      M.PackString("U-1");
    });
    ASSERT_EQ(Next(), REQUEST_LOGIN);
    Reply(0);
  }
  // A request on the database: its code, after checking the handle.
  int NextOnDatabase() {
    const int Code = Next();
    // Unpacking the handle also moves the wire on to the request's own items. A wrong handle is
    // reported without stopping, and the code is still returned for the caller to check.
    EXPECT_EQ(Wire.UnpackValue<int32_t>(), DatabaseHandle) << Code;
    return Code;
  }

  std::unique_ptr<TDataSocket> Socket;
  // Wire keeps a pointer to this cipher. Declared before Wire, it is destroyed after it.
  TWireCipher Cipher;
  TWireMessage Wire;
};

// Both callbacks append to this one list, so a test can check the order in which progress and log
// lines arrive as well as their text.
struct TProgressLog {
  std::vector<std::string> Lines;
};
// Joins step and percent into one line: "customer.dat" and 50 become "customer.dat 50".
bool OnProgress(void* ClientData, const std::string& Step, uint16_t Percent) {
  static_cast<TProgressLog*>(ClientData)->Lines.push_back(Step + " " + std::to_string(Percent));
  return true;
}
bool OnLog(void* ClientData, const std::string& Line) {
  static_cast<TProgressLog*>(ClientData)->Lines.push_back("log " + Line);
  return true;
}

// The session runs in the test's thread while a scripted peer answers from Server's thread. Every
// request the client sends must come in the order the script expects.
class RemoteDirectoryTest : public testing::Test {
protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; the session is given the chosen one below.
    ASSERT_TRUE(Listener.Open("127.0.0.1", 0)) << Listener.LastError();
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Session->SetIsRemote(true);
    Session->FPort = Listener.Port();
    Session->SetTimeOut(1);
    Session->SetUserName("Admin");
    Session->SetPassword("pw");
  }
  // The session goes first, while the peer still holds its socket open. Release then ends the
  // peer's wait, and the join keeps the thread from outliving the fixture members it uses. Joining
  // before the release could block for up to 30 seconds.
  void TearDown() override {
    Session.reset();
    if (Server.joinable()) {
      Release.set_value();
      Server.join();
    }
    SetDataDirectoryFactory(nullptr);
  }
  // Call this at most once per test, since a promise gives out its future only once. The
  // connection, login and opening of "Sales" are handled here, so Script starts with the first
  // request after them.
  void StartServer(std::function<void(TPeer&)> Script) {
    std::shared_future<void> Hold = Release.get_future().share();
    Server = std::thread([this, Script, Hold] {
      std::unique_ptr<TDataSocket> S = Listener.Accept(PeerTimeOut);
      if (!S) {
        ADD_FAILURE() << "no connection";
        return;
      }
      TPeer Peer(std::move(S));
      Peer.AcceptHandshakeAndLogin();
      ASSERT_EQ(Peer.Next(), REQUEST_OPENDATADIR);
      std::string Name;
      Peer.Wire.UnpackString(Name);
      EXPECT_EQ(Name, "Sales");
      Peer.Reply(0, [](TWireMessage& M) {
        M.PackValue<int32_t>(DatabaseHandle);
        M.PackBoolean(false);
      });
      Script(Peer);
      // Keeps Peer, and with it the socket, alive after the script ends, until TearDown releases
      // it or 30 seconds pass.
      Hold.wait_for(std::chrono::seconds(30));
    });
  }
  // The order of these calls matches what the peer expects: handshake, login, then opening the
  // database.
  TDataDirectory* OpenDatabase() {
    Session->Connect();
    Session->Login();
    return static_cast<TDataDirectory*>(Session->OpenDataDirectory("Sales", "", false, false, false));
  }
  template <typename F>
  static uint16_t ErrorOf(F&& Action) {
    // Gives 0 when Action throws nothing. Exceptions of other types pass through to the test.
    try {
      Action();
    } catch (const EQORVELEngineError& E) {
      return E.ErrorCode;
    }
    return 0;
  }

  TDataListener Listener;
  std::unique_ptr<TDataSession> Session;
  std::thread Server;
  std::promise<void> Release;
};

TEST_F(RemoteDirectoryTest, RequestsCarryTheDatabaseHandle) {
  std::promise<std::vector<std::string>> Seen;
  StartServer([&](TPeer& P) {
    std::vector<std::string> Items;
    // The client calls further down must produce exactly the script's sequence of requests.
    // Opening and closing the table has no step here, so a request sent for either would fail the
    // next comparison.
    ASSERT_EQ(P.NextOnDatabase(), REQUEST_GETTABLENAMES);
    // Progress and a log line while the list is made, then the list.
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      // Kind 4 carries a step and a percent and ends up in OnProgress; kind 5 below carries a
      // single line for OnLog.
      M.PackValue<uint16_t>(4);
      M.PackString("customer.dat");
      M.PackValue<uint16_t>(50);
    });
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(5);
      M.PackString("listed");
    });
    // A result of 0 ends the run of callbacks. The list is a count followed by that many names.
    P.Reply(0, [](TWireMessage& M) {
      M.PackValue<int32_t>(2);
      M.PackString("customer");
      M.PackString("orders");
    });
    ASSERT_EQ(P.NextOnDatabase(), REQUEST_TABLEEXISTS);
    std::string Name;
    P.Wire.UnpackString(Name);
    Items.push_back(Name);
    P.Reply(0, [](TWireMessage& M) { M.PackBoolean(true); });
    ASSERT_EQ(P.NextOnDatabase(), REQUEST_STARTTRANS);
    // The table list of a transaction is a count and then the names; the first start sends 1 and
    // "customer".
    const int32_t Count = P.Wire.UnpackValue<int32_t>();
    Items.push_back(std::to_string(Count));
    for (int32_t I = 0; I < Count; ++I) {
      P.Wire.UnpackString(Name);
      Items.push_back(Name);
    }
    P.Reply(0);
    ASSERT_EQ(P.NextOnDatabase(), REQUEST_COMMITTRANS);
    Items.push_back(std::to_string(P.Wire.UnpackValue<uint8_t>()));
    Items.push_back(std::to_string(P.Wire.UnpackValue<uint8_t>()));
    P.Reply(0);
    ASSERT_EQ(P.NextOnDatabase(), REQUEST_STARTTRANS);
    // Starting with a null list sends a count of 0 and no names.
    Items.push_back(std::to_string(P.Wire.UnpackValue<int32_t>()));
    P.Reply(0);
    ASSERT_EQ(P.NextOnDatabase(), REQUEST_ROLLBACKTRANS);
    P.Reply(0);
    // A list whose count is more than the reply holds is refused.
    ASSERT_EQ(P.NextOnDatabase(), REQUEST_GETTABLENAMES);
    // Announces a million names and packs none; the client must raise an error instead of reading
    // on.
    P.Reply(0, [](TWireMessage& M) { M.PackValue<int32_t>(1000000); });
    Seen.set_value(Items);
  });
  TDataDirectory* Db = OpenDatabase();
  ASSERT_NE(Db, nullptr);
  EXPECT_TRUE(Db->IsRemote());
  EXPECT_EQ(Db->FRemoteID, DatabaseHandle);
  EXPECT_EQ(Db->Locks(), nullptr);
  EXPECT_EQ(Db->GetProperDataDirectoryName(), "Sales");
  TProgressLog Log;
  Db->SetSteppedProgressCallback(&Log, OnProgress);
  Db->SetLogCallback(&Log, OnLog);
  std::vector<std::string> Names;
  // This single call takes both callback replies before it returns with the list.
  Db->ListTableNames(Names, false);
  EXPECT_EQ(Names, (std::vector<std::string>{"customer", "orders"}));
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"customer.dat 50", "log listed"})) << "remote steps pass unchanged";
  // The server is asked about the table of its database's folder alone.
  EXPECT_TRUE(Db->DataTableExists("sub/customer", false, false));
  EXPECT_FALSE(Db->DataTableExists("customer", true, false)) << "open only: nothing is sent";

  // A remote table opens no files.
  TDataTable* T = Db->OpenDataTable("customer", "customer", false, false, false, false, false, false);
  EXPECT_TRUE(T->IsOpen());
  EXPECT_FALSE(T->DataFile().IsOpen());
  // The folder part is dropped before sending: the server sees "customer".
  const std::vector<std::string> List = {"..\\customer"};
  Db->StartTransaction(false, &List);
  EXPECT_TRUE(T->InTransaction());
  Db->CommitTransaction(true, true, false);
  EXPECT_FALSE(Db->InTransaction());
  Db->StartTransaction(false, nullptr);
  Db->RollbackTransaction(false);
  Db->CloseDataTable(T, true, false, false, false);

  // Names that name no table never reach the server.
  EXPECT_EQ(ErrorOf([&] { Db->DataTableExists("a/..", false, false); }), QORVEL_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { Db->OpenDataTable("..", "..", false, false, false, false, false, false); }),
            QORVEL_OSEACCES);
  // Reaches the script's last step, which also shows that the refused names above sent nothing in
  // between.
  EXPECT_EQ(ErrorOf([&] { Db->ListTableNames(Names, false); }), QORVEL_REMOTECOMMLOST);
  EXPECT_FALSE(Session->FConnected) << "a malformed reply drops the connection";
  // In order: the name from the existence check, the count and name of the first transaction, the
  // two commit bytes, and the count of the second transaction. The get waits until the script has
  // handed its items over.
  EXPECT_EQ(Seen.get_future().get(), (std::vector<std::string>{"customer", "1", "customer", "1", "1", "0"}));
}

// A remote table keeps what the server sends about it and does the lock
// bookkeeping of the client's cursors without touching any file.
TEST(RemoteTable, KeepsTheServersTableInformation) {
  // No server or socket takes part: a server-side message is packed by hand and loaded straight
  // into the session's wire.
  DataEngine()->Initialize("qorvel.lck");
  TDataSession Session(DataEngine());
  Session.SetIsRemote(true);
  InstallDataDirectoryFactory();
  auto* Db = static_cast<TDataDirectory*>(Session.OpenDataDirectory("Sales", "", false, true, false));
  // The factory is needed only until the directory exists, so it is removed at once and does not
  // leak into other tests.
  SetDataDirectoryFactory(nullptr);
  TDataTable* T = Db->OpenDataTable("customer", "customer", false, false, false, false, false, false);

  TDataHeader Data;
  Data.VersionNum = 6;
  // Matches the single field definition packed below.
  Data.FieldCount = 1;
  Data.BlobFieldCount = 1;
  Data.RecordLength = 40;
  Data.NextEndingRecord = 4;
  Data.RecordCount = 3;
  TFieldDefinition Field;
  Field.FieldNum = 1;
  Field.FieldName = "Notes";
  Field.DataType = QORVEL_BLOB;
  Field.DataSize = 8;
  Field.Offset = 25;
  TDiskFieldDefinition StoredField;
  StoredField.FieldNum = Field.FieldNum;
  StoredField.FieldName = Field.FieldName;
  StoredField.DataType = Field.DataType;
  StoredField.DataSize = Field.DataSize;
  StoredField.Offset = Field.Offset;
  TIndexHeader Index;
  Index.NextEndingPage = 3;
  TBlobHeader Blob;
  Blob.NextEndingBlock = 9;
  TWireMessage Server(TWireSide::wsServer);
  Server.SetSignatureDigests(DataEngine()->FSignatureDigest, MD5String(DefaultEngineSignature));
  Server.SetResultCode(0);
  Server.BeginPack();
  // Items carry no labels here, so the packing order must be the order in which
  // UnpackStaticTableInfo reads: two flags, table header, password, field, index header, two index
  // definitions, blob header.
  Server.PackBoolean(true);   // read-only
  Server.PackBoolean(false);  // not marked read-only
  uint8_t Bytes[768] = {};
  StoreRecord(Data, Bytes);
  Server.Pack(Bytes, sizeof(TDataHeader));
  Server.PackString("table secret");
  // All 768 bytes are sent, so the table header left in the buffer is cleared first; otherwise its
  // bytes could follow the stored definition.
  std::memset(Bytes, 0, sizeof Bytes);
  StoreRecord(StoredField, Bytes);
  Server.Pack(Bytes, 768);
  StoreRecord(Index, Bytes);
  Server.Pack(Bytes, sizeof(TIndexHeader));
  StoreRecord(TIndexFile::AutoPrimaryIndex(), Bytes);
  Server.Pack(Bytes, 768);
  StoreRecord(TIndexDefinition{}, Bytes);
  Server.Pack(Bytes, 768);
  StoreRecord(Blob, Bytes);
  Server.Pack(Bytes, sizeof(TBlobHeader));
  Server.EndPack();
  ASSERT_EQ(Session.Wire().LoadMessage(Server.GetSendBuffer(), static_cast<size_t>(Server.SendSize())), woReceived);
  Session.Wire().BeginUnpack();
  T->UnpackStaticTableInfo();

  EXPECT_TRUE(T->ReadOnly());
  EXPECT_FALSE(T->MarkedReadOnly());
  EXPECT_EQ(T->GetRecordCount(), 3);
  // The header stores the next free position, so the used count is one less: 4 gives 3 records, 3
  // gives 2 pages and 9 gives 8 blocks.
  EXPECT_EQ(T->GetPhysicalRecordsUsed(), 3);
  EXPECT_EQ(T->GetPhysicalPagesUsed(), 2);
  EXPECT_EQ(T->GetPhysicalBlocksUsed(), 8);
  EXPECT_EQ(T->GetFieldDefinitionByPos(1)->FieldName.Str(), "Notes");
  // Comes from the first of the two index definitions packed.
  EXPECT_TRUE(T->GetAutoPrimaryIndex());
  // The password item is read, but a client never keeps what a server sent.
  EXPECT_FALSE(T->DataPassword().ComparePassword("table secret"));
  EXPECT_EQ(T->DataPassword().FData, nullptr);
  // Later figures replace those of the header: the record count goes from 3 to 5.
  T->LocalUnpackVariableTableInfo(5, 77, 0, 5);
  EXPECT_EQ(T->GetRecordCount(), 5);
  EXPECT_EQ(T->GetLastAutoIncID(), 77);

  // Lock bookkeeping only.
  T->LockRecord(2);
  // The lock is remembered by the table itself, as there is no lock object behind it.
  EXPECT_TRUE(T->RecordIsLocked(2));
  EXPECT_EQ(T->DataTableLocks(), nullptr);
  // The table is closed before its directory, which must then report no open tables.
  Db->CloseDataTable(T, true, false, false, false);
  EXPECT_FALSE(Db->HasOpenTables());
  Session.CloseDataDirectory(Db, true);
}

}  // namespace
}  // namespace qorvel
