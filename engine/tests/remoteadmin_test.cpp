// Remote administration calls against a scripted server on 127.0.0.1: the
// exact request items each call sends, the values it reads from a reply,
// the items that depend on the server's version, and error replies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/wire/adminitems.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/wire/wiremessage.h"
#include "engine/wire/wiresocket.h"
#include "foundation/datatypes.h"

namespace qorvel {
namespace {

// Bounds the wait for the connection and for each message, so a client that never calls cannot
// hang the server thread.
constexpr int32_t PeerTimeOut = 10000;  // milliseconds

// Item lists: the payload of a request as the client must send it, or the
// items of a scripted reply.
struct TItems {
  std::vector<std::vector<uint8_t>> List;
  // Copies the bytes, so the source may go away. It returns a reference to allow chaining. On a
  // temporary, the chain's result has to be copied within the same expression, as the tables below
  // do.
  TItems& Raw(const void* Bytes, size_t Size) {
    const auto* P = static_cast<const uint8_t*>(Bytes);
    List.emplace_back(P, P + Size);
    return *this;
  }
  // The item is just the characters, with no terminator; the length is added by Payload or by the
  // message class.
  TItems& Text(const std::string& S) { return Raw(S.data(), S.size()); }
  template <typename T>
  TItems& Val(T V) {
    // The item is the value's bytes as they lie in memory, so the type named at the call sets the
    // item's width. Val<uint8_t>(1) gives one byte and Val<uint32_t>(1) gives four.
    return Raw(&V, sizeof(V));
  }
  TItems& Names(const std::vector<std::string>& Names) {
    // A list travels as a four-byte count followed by one item for each name. An empty list is the
    // count alone.
    Val<int32_t>(static_cast<int32_t>(Names.size()));
    for (const std::string& N : Names) Text(N);
    return *this;
  }
  // The payload bytes: each item's 4-byte length, then its bytes.
  std::vector<uint8_t> Payload() const {
    std::vector<uint8_t> Bytes;
    for (const auto& Item : List) {
      const auto N = static_cast<uint32_t>(Item.size());
      // Lowest byte first: "bob" becomes 3, 0, 0, 0, 'b', 'o', 'b'. The framing is written out
      // here instead of using TWireMessage, so the client's bytes are compared with an independent
      // form.
      for (int I = 0; I < 4; ++I) Bytes.push_back(static_cast<uint8_t>(N >> (8 * I)));
      Bytes.insert(Bytes.end(), Item.begin(), Item.end());
    }
    return Bytes;
  }
  void PackInto(TWireMessage& W) const {
    // Replies take their framing from the message class, unlike Payload.
    for (const auto& Item : List) W.Pack(Item.data(), static_cast<int32_t>(Item.size()));
  }
};

struct TRequest {
  // An int, so that -1 for a failed receive cannot be confused with a 16-bit request code.
  int Code = -1;
  std::vector<uint8_t> Payload;
};

// One server connection speaking through the same message class.
struct TPeer {
  explicit TPeer(std::unique_ptr<TDataSocket> S) : Socket(std::move(S)), Wire(TWireSide::wsServer) {
    Wire.SetTimeOut(PeerTimeOut);
    Wire.SetCipher(&Cipher);
    // Stays on until the first reply has gone out; Reply switches it off.
    Wire.SetInitializingConnection(true);
  }
  TRequest Next() {
    TRequest R;
    if (Wire.Receive(*Socket) != woReceived) return R;
    Wire.BeginUnpack();
    R.Code = Wire.GetReceivedCode();
    const uint8_t* B = Wire.GetReceiveBuffer();
    // Copies the payload without moving the read position, so a script can still unpack the same
    // request from Wire after Next returns.
    R.Payload.assign(B + Wire.UnpackPos(), B + Wire.UnpackBound());
    return R;
  }
  // The result code is set before packing starts, and the items go between BeginPack and EndPack.
  // Without Items the reply carries the code alone, which is how a call with nothing to return is
  // answered.
  void Reply(uint16_t Result, const std::function<void(TWireMessage&)>& Items = {}) {
    Wire.SetResultCode(Result);
    Wire.BeginPack();
    if (Items) Items(Wire);
    Wire.EndPack();
    EXPECT_TRUE(Wire.Send(*Socket));
    // The first reply is the answer to the connect request. Login and everything after it
    // therefore run with the flag off.
    Wire.SetInitializingConnection(false);
    Wire.ShrinkBuffers();
  }
  // Plays the server's half of what Start triggers on the client: one connect request, then one
  // login. The login's contents are not looked at, and it is always accepted.
  void Accept(int64_t Version) {
    ASSERT_EQ(Next().Code, REQUEST_CONNECTPARAMS);
    Wire.SetPeerVersion(WireEngineVersion);
    Reply(0, [&](TWireMessage& M) {
      M.PackValue<int32_t>(7);
      M.PackValue<int64_t>(Version);
      // The number of items depends on the version. A 40800 server sends three: the first number,
      // its version and the edition text. From 42300 a number joins them, and from 43800 a closing
      // text.
      if (Version >= 42300) M.PackValue<int32_t>(1);
      M.PackString("QORVELEDITION");
      if (Version >= 43800) M.PackString("U-1");
    });
    // The errors this server sends carry what a server of its version
    // knows.
    Wire.SetPeerVersion(Version);
    ASSERT_EQ(Next().Code, REQUEST_LOGIN);
    Reply(0);
  }

  std::unique_ptr<TDataSocket> Socket;
  // Wire keeps a pointer to Cipher. Members are destroyed in reverse order, so Cipher has to be
  // declared before Wire to outlive it.
  TWireCipher Cipher;
  TWireMessage Wire;
};

class RemoteAdmin : public testing::Test {
protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which is read back for the session below, so test
    // runs side by side do not collide.
    ASSERT_TRUE(Listener.Open("127.0.0.1", 0)) << Listener.LastError();
    Session = std::make_unique<TDataSession>(&Engine);
    // Without this the session counts as local and its calls send nothing, as the RemoteAdminLocal
    // test shows.
    Session->SetIsRemote(true);
    Session->FPort = Listener.Port();
    Session->SetTimeOut(5);
    Session->SetUserName("Admin");
    Session->SetPassword("pw");
  }
  void TearDown() override {
    // The session goes first, while the server thread still holds its end of the connection open.
    // Only then is the thread released and joined. A thread that was never started is not
    // joinable, and one left unjoined would end the whole program in its destructor.
    Session.reset();
    if (Server.joinable()) {
      Release.set_value();
      Server.join();
    }
  }

  // Accepts one connection from a server of Version, logs it in and runs
  // Script; then connects and logs in the session.
  void Start(int64_t Version, std::function<void(TPeer&)> Script) {
    std::shared_future<void> Hold = Release.get_future().share();
    Server = std::thread([this, Version, Script, Hold] {
      std::unique_ptr<TDataSocket> S = Listener.Accept(PeerTimeOut);
      if (!S) {
        ADD_FAILURE() << "no connection";
        return;
      }
      TPeer Peer(std::move(S));
      Peer.Accept(Version);
      Script(Peer);
      // Keeps the peer's socket open after the script has ended, so the client does not see the
      // connection drop during its last checks. The time limit lets the thread finish even if
      // nobody releases it.
      Hold.wait_for(std::chrono::seconds(30));
    });
    // Both calls block on the replies given by TPeer::Accept, so the server thread has to be
    // running before them.
    Session->Connect();
    Session->Login();
  }

  // Returns the whole error, so that a test can look at its texts and names as well as its code.
  // Code 0 means that Action raised nothing.
  template <typename F>
  static EQORVELEngineError ErrorOf(F&& Action) {
    try {
      Action();
    } catch (const EQORVELEngineError& E) {
      return E;
    }
    return EQORVELEngineError(0);
  }

  // The session is given this engine's address, so the engine is declared first and destroyed
  // later.
  TDataEngine Engine;
  TDataListener Listener;
  std::unique_ptr<TDataSession> Session;
  std::thread Server;
  std::promise<void> Release;
};

using TStrings = std::vector<std::string>;

// One row describes both ends of a call: the server side sends Reply and records what arrived,
// which is then compared with Code and Request.
struct TCallCase {
  const char* Name;
  uint16_t Code;
  TItems Request;
  TItems Reply;
  std::function<void(TDataSession&)> Call;  // makes the call and checks what it read
};

TEventDays SomeDays() {
  // Indexes 0 and 6 match the first and last bytes of Days in ScheduleItems; the two have to be
  // changed together.
  TEventDays D{};
  D[0] = D[6] = true;
  return D;
}
TEventMonths SomeMonths() {
  // Indexes 1 and 11 match the set bytes of Months in ScheduleItems.
  TEventMonths M{};
  M[1] = M[11] = true;
  return M;
}
// Appends the schedule part shared by reading, adding and modifying an event. Neighbouring values
// of one type differ (45000 and 45100, 0.25 and 0.75, 15 and 3), so swapped fields would show. The
// day and month flags each travel as a single item, of 7 and 12 bytes.
TItems& ScheduleItems(TItems& I) {
  const std::vector<uint8_t> Days{1, 0, 0, 0, 0, 0, 1}, Months{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return I.Val<uint8_t>(5)
      .Val<double>(45000)
      .Val<double>(45100)
      .Val<double>(0.25)
      .Val<double>(0.75)
      .Val<uint16_t>(30)
      .Raw(Days.data(), Days.size())
      .Val<uint8_t>(15)
      .Val<uint8_t>(3)
      .Raw(Months.data(), Months.size());
}
TItems Items() { return TItems(); }

// The order of the rows matters: client and server walk the same list over one connection, and a
// reply is matched to its request by position only. A new row needs no change elsewhere, provided
// its call sends exactly one request.
std::vector<TCallCase> CallCases() {
  std::vector<TCallCase> C;
  // Users.
  C.push_back({"user names", REQUEST_GETUSERNAMES, Items(), Items().Names({"Admin", "bob"}), [](TDataSession& S) {
                 // The old entry must be gone afterwards: the call replaces the list and does not
                 // add to it.
                 TStrings L{"stale"};
                 S.GetRemoteUserNames(L);
                 EXPECT_EQ(L, (TStrings{"Admin", "bob"}));
               }});
  C.push_back({"user", REQUEST_GETUSER, Items().Text("bob"),
               Items().Text("hunter2").Text("Bob").Val<uint8_t>(1).Val<uint16_t>(7), [](TDataSession& S) {
                 // The reply does carry a password, "hunter2". The caller must end up with neither
                 // that nor the old value, but with an empty string.
                 std::string Password = "old", Description;
                 bool Admin = false;
                 uint16_t Max = 0;
                 S.GetRemoteUser("bob", Password, Description, Admin, Max);
                 EXPECT_EQ(Password, "") << "the password is never handed out";
                 EXPECT_EQ(Description, "Bob");
                 EXPECT_TRUE(Admin);
                 EXPECT_EQ(Max, 7);
               }});
  // The flag travels as one byte and the connection limit as two. The limit is the last item, and
  // servers too old to know it are not sent one.
  C.push_back({"add user", REQUEST_ADDUSER, Items().Text("bob").Text("pw1").Text("Bob").Val<uint8_t>(1).Val<uint16_t>(5),
               Items(), [](TDataSession& S) { S.AddRemoteUser("bob", "pw1", "Bob", true, 5); }});
  C.push_back({"modify user", REQUEST_MODIFYUSER,
               Items().Text("bob").Text("pw2").Text("B").Val<uint8_t>(0).Val<uint16_t>(300), Items(),
               [](TDataSession& S) { S.ModifyRemoteUser("bob", "pw2", "B", false, 300); }});
  C.push_back({"user password", 840, Items().Text("bob").Text("pw3"), Items(),
               [](TDataSession& S) { S.ModifyRemoteUserPassword("bob", "pw3"); }});
  C.push_back({"delete user", REQUEST_DELETEUSER, Items().Text("bob"), Items(),
               [](TDataSession& S) { S.DeleteRemoteUser("bob"); }});
  // Databases.
  C.push_back({"database names", REQUEST_GETDBNAMES, Items(), Items().Names({"Sales"}), [](TDataSession& S) {
                 TStrings L;
                 S.GetRemoteDatabaseNames(L);
                 EXPECT_EQ(L, (TStrings{"Sales"}));
               }});
  C.push_back({"database", REQUEST_GETDB, Items().Text("Sales"), Items().Text("Sales data").Text("/data/sales/"),
               [](TDataSession& S) {
                 std::string D, P;
                 S.GetRemoteDatabase("Sales", D, P);
                 EXPECT_EQ(D, "Sales data");
                 EXPECT_EQ(P, "/data/sales/");
               }});
  C.push_back({"add database", REQUEST_ADDDB, Items().Text("Sales").Text("d").Text("/p/"), Items(),
               [](TDataSession& S) { S.AddRemoteDatabase("Sales", "d", "/p/"); }});
  C.push_back({"modify database", REQUEST_MODIFYDB, Items().Text("Sales").Text("d2").Text("/q/"), Items(),
               [](TDataSession& S) { S.ModifyRemoteDatabase("Sales", "d2", "/q/"); }});
  C.push_back({"delete database", REQUEST_DELETEDB, Items().Text("Sales"), Items(),
               [](TDataSession& S) { S.DeleteRemoteDatabase("Sales"); }});
  C.push_back({"database users", REQUEST_GETDBUSERNAMES, Items().Text("Sales"), Items().Names({"ann", "bob"}),
               [](TDataSession& S) {
                 // Three old entries against two new names, so anything left over from the longer
                 // list would show.
                 TStrings L{"x", "y", "z"};
                 S.GetRemoteDatabaseUserNames("Sales", L);
                 EXPECT_EQ(L, (TStrings{"ann", "bob"}));
               }});
  C.push_back({"database user", REQUEST_GETDBUSER, Items().Text("Sales").Text("bob"), Items().Val<uint32_t>(0x7FF),
               [](TDataSession& S) {
                 // 0x7FF has its eleven lowest bits set, more than one byte can hold, so a mask
                 // cut to eight bits would fail.
                 uint32_t R = 0;
                 S.GetRemoteDatabaseUser("Sales", "bob", R);
                 EXPECT_EQ(R, 0x7FFu);
               }});
  C.push_back({"add database user", REQUEST_ADDDBUSER, Items().Text("Sales").Text("bob").Val<uint32_t>(3), Items(),
               [](TDataSession& S) { S.AddRemoteDatabaseUser("Sales", "bob", 3); }});
  C.push_back({"modify database user", REQUEST_MODIFYDBUSER, Items().Text("Sales").Text("bob").Val<uint32_t>(1),
               Items(), [](TDataSession& S) { S.ModifyRemoteDatabaseUser("Sales", "bob", 1); }});
  C.push_back({"delete database user", REQUEST_DELETEDBUSER, Items().Text("Sales").Text("bob"), Items(),
               [](TDataSession& S) { S.DeleteRemoteDatabaseUser("Sales", "bob"); }});
  // Procedures.
  C.push_back({"procedure names", REQUEST_GETPROCNAMES, Items(), Items().Names({}), [](TDataSession& S) {
                 // A count of 0 still has to empty the list.
                 TStrings L{"stale"};
                 S.GetRemoteProcedureNames(L);
                 EXPECT_TRUE(L.empty());
               }});
  C.push_back({"procedure", REQUEST_GETPROC, Items().Text("Tally"), Items().Text("Counts"), [](TDataSession& S) {
                 std::string D;
                 S.GetRemoteProcedure("Tally", D);
                 EXPECT_EQ(D, "Counts");
               }});
  C.push_back({"add procedure", REQUEST_ADDPROC, Items().Text("Tally").Text("Counts"), Items(),
               [](TDataSession& S) { S.AddRemoteProcedure("Tally", "Counts"); }});
  C.push_back({"modify procedure", REQUEST_MODIFYPROC, Items().Text("Tally").Text("C"), Items(),
               [](TDataSession& S) { S.ModifyRemoteProcedure("Tally", "C"); }});
  C.push_back({"delete procedure", REQUEST_DELETEPROC, Items().Text("Tally"), Items(),
               [](TDataSession& S) { S.DeleteRemoteProcedure("Tally"); }});
  C.push_back({"procedure users", REQUEST_GETPROCUSERNAMES, Items().Text("Tally"), Items().Names({"bob"}),
               [](TDataSession& S) {
                 TStrings L;
                 S.GetRemoteProcedureUserNames("Tally", L);
                 EXPECT_EQ(L, (TStrings{"bob"}));
               }});
  C.push_back({"procedure user", REQUEST_GETPROCUSER, Items().Text("Tally").Text("bob"), Items().Val<uint32_t>(1),
               [](TDataSession& S) {
                 uint32_t R = 0;
                 S.GetRemoteProcedureUser("Tally", "bob", R);
                 EXPECT_EQ(R, 1u);
               }});
  C.push_back({"add procedure user", REQUEST_ADDPROCUSER, Items().Text("Tally").Text("bob").Val<uint32_t>(1),
               Items(), [](TDataSession& S) { S.AddRemoteProcedureUser("Tally", "bob", 1); }});
  C.push_back({"modify procedure user", REQUEST_MODIFYPROCUSER, Items().Text("Tally").Text("bob").Val<uint32_t>(0),
               Items(), [](TDataSession& S) { S.ModifyRemoteProcedureUser("Tally", "bob", 0); }});
  C.push_back({"delete procedure user", REQUEST_DELETEPROCUSER, Items().Text("Tally").Text("bob"), Items(),
               [](TDataSession& S) { S.DeleteRemoteProcedureUser("Tally", "bob"); }});
  // Events.
  C.push_back({"event names", REQUEST_GETEVENTNAMES, Items(), Items().Names({"Nightly"}), [](TDataSession& S) {
                 TStrings L;
                 S.GetRemoteEventNames(L);
                 EXPECT_EQ(L, (TStrings{"Nightly"}));
               }});
  {
    // The reply is the description, the schedule and the time of the last run. It does not repeat
    // the event's name, which the caller already has.
    TItems Reply = Items().Text("Backup");
    ScheduleItems(Reply).Val<double>(45050.5);
    C.push_back({"event", REQUEST_GETEVENT, Items().Text("Nightly"), Reply, [](TDataSession& S) {
                   std::string D;
                   uint8_t RunType = 0, DayOfMonth = 0, DayOfWeek = 0;
                   TDateTime StartDate = 0, EndDate = 0, StartTime = 0, EndTime = 0, LastRun = 0;
                   uint16_t Interval = 0;
                   TEventDays Days{};
                   TEventMonths Months{};
                   S.GetRemoteEvent("Nightly", D, RunType, StartDate, EndDate, StartTime, EndTime, Interval, Days,
                                    DayOfMonth, DayOfWeek, Months, LastRun);
                   EXPECT_EQ(D, "Backup");
                   EXPECT_EQ(RunType, 5);
                   // Exact comparison of doubles works because these values are exact in binary
                   // and travel as raw bytes without any conversion.
                   EXPECT_EQ(StartDate, 45000);
                   EXPECT_EQ(EndDate, 45100);
                   EXPECT_EQ(StartTime, 0.25);
                   EXPECT_EQ(EndTime, 0.75);
                   EXPECT_EQ(Interval, 30);
                   EXPECT_EQ(Days, SomeDays());
                   EXPECT_EQ(DayOfMonth, 15);
                   EXPECT_EQ(DayOfWeek, 3);
                   EXPECT_EQ(Months, SomeMonths());
                   EXPECT_EQ(LastRun, 45050.5);
                 }});
  }
  {
    // Adding and modifying send identical items and differ only in the request code. The last run
    // is left out, as it is only ever read.
    TItems Request = Items().Text("Nightly").Text("Backup");
    ScheduleItems(Request);
    C.push_back({"add event", REQUEST_ADDEVENT, Request, Items(), [](TDataSession& S) {
                   S.AddRemoteEvent("Nightly", "Backup", 5, 45000, 45100, 0.25, 0.75, 30, SomeDays(), 15, 3,
                                    SomeMonths());
                 }});
    C.push_back({"modify event", REQUEST_MODIFYEVENT, Request, Items(), [](TDataSession& S) {
                   S.ModifyRemoteEvent("Nightly", "Backup", 5, 45000, 45100, 0.25, 0.75, 30, SomeDays(), 15, 3,
                                       SomeMonths());
                 }});
  }
  C.push_back({"delete event", REQUEST_DELETEEVENT, Items().Text("Nightly"), Items(),
               [](TDataSession& S) { S.DeleteRemoteEvent("Nightly"); }});
  // Settings, log, listeners.
  const TItems Config = Items()
                            .Val<uint8_t>(1)
                            .Val<uint16_t>(50)
                            .Val<uint16_t>(90)
                            .Val<uint16_t>(30)
                            .Val<uint16_t>(300)
                            .Val<uint16_t>(64)
                            .Text("/tmp/q/")
                            .Names({"10.0.0.*"})
                            .Names({"10.9.9.9", "10.9.9.8"});
  // The same item list is the reply here and the request of the next row, which ties both
  // directions to one layout.
  C.push_back({"config", REQUEST_GETCONFIG, Items(), Config, [](TDataSession& S) {
                 bool Deny = false;
                 uint16_t Max = 0, Timeout = 0, Interval = 0, Expires = 0, MaxDead = 0;
                 std::string Temp;
                 // This call appends to the two address lists, unlike the calls that fetch names.
                 // A caller who wants only the server's entries has to pass empty lists.
                 TStrings Auth{"kept"}, Block;
                 S.GetRemoteConfig(Deny, Max, Timeout, Interval, Expires, MaxDead, Temp, Auth, Block);
                 EXPECT_TRUE(Deny);
                 EXPECT_EQ(Max, 50);
                 EXPECT_EQ(Timeout, 90);
                 EXPECT_EQ(Interval, 30);
                 EXPECT_EQ(Expires, 300);
                 EXPECT_EQ(MaxDead, 64);
                 EXPECT_EQ(Temp, "/tmp/q/");
                 EXPECT_EQ(Auth, (TStrings{"kept", "10.0.0.*"})) << "added to, not cleared";
                 EXPECT_EQ(Block, (TStrings{"10.9.9.9", "10.9.9.8"}));
               }});
  C.push_back({"modify config", REQUEST_MODIFYCONFIG, Config, Items(), [](TDataSession& S) {
                 S.ModifyRemoteConfig(true, 50, 90, 30, 300, 64, "/tmp/q/", {"10.0.0.*"}, {"10.9.9.9", "10.9.9.8"});
               }});
  C.push_back({"log count", REQUEST_GETLOGCOUNT, Items(), Items().Val<int32_t>(12),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteLogCount(), 12); }});
  {
    // Cleared first, because the record travels as one item holding its raw memory, unset fields
    // included.
    TDataLogRecord Record{};
    Record.Category = 1;
    Record.Text = "Admin login";
    Record.ClientSession = 9;
    C.push_back({"log record", REQUEST_GETLOGRECORD, Items().Val<int32_t>(3), Items().Val(Record),
                 [](TDataSession& S) {
                   const TDataLogRecord R = S.GetRemoteLogRecord(3);
                   EXPECT_EQ(R.Category, 1);
                   EXPECT_EQ(R.Text.Str(), "Admin login");
                   EXPECT_EQ(R.ClientSession, 9);
                 }});
  }
  C.push_back({"start server", REQUEST_STARTSERVER, Items(), Items(), [](TDataSession& S) { S.StartRemoteServer(); }});
  C.push_back({"stop server", REQUEST_STOPSERVER, Items(), Items(), [](TDataSession& S) { S.StopRemoteServer(); }});
  C.push_back({"server name", REQUEST_GETSERVERNAME, Items(), Items().Text("Hub"),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteServerName(), "Hub"); }});
  C.push_back({"server description", REQUEST_GETSERVERDESC, Items(), Items().Text("The hub"),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteServerDescription(), "The hub"); }});
  // An empty text is an item of length 0 and reads back as an empty string, not as an error.
  C.push_back({"main address", REQUEST_GETMAINADDRESS, Items(), Items().Text(""),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteMainAddress(), ""); }});
  C.push_back({"main port", REQUEST_GETMAINPORT, Items(), Items().Val<int32_t>(12005),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteMainPort(), 12005); }});
  C.push_back({"main thread cache", REQUEST_GETMAINTHREADCACHESIZE, Items(), Items().Val<int32_t>(10),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteMainThreadCacheSize(), 10); }});
  C.push_back({"admin address", REQUEST_GETADMINADDRESS, Items(), Items().Text("10.0.0.1"),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteAdminAddress(), "10.0.0.1"); }});
  C.push_back({"admin port", REQUEST_GETADMINPORT, Items(), Items().Val<int32_t>(12006),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteAdminPort(), 12006); }});
  C.push_back({"admin thread cache", REQUEST_GETADMINTHREADCACHESIZE, Items(), Items().Val<int32_t>(2),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteAdminThreadCacheSize(), 2); }});
  // A negative value shows that the item is read as a signed 64-bit number and handed on
  // unchanged.
  C.push_back({"up time", REQUEST_GETUPTIME, Items(), Items().Val<int64_t>(-1),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteUpTime(), -1); }});
  C.push_back({"memory usage", REQUEST_GETMEMORYUSAGE, Items(), Items().Val<double>(0),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteMemoryUsage(), 0); }});
  C.push_back({"date-time", REQUEST_GETDATETIME, Items(), Items().Val<double>(45000.25),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteDateTime(), 45000.25); }});
  C.push_back({"UTC date-time", REQUEST_GETUTCDATETIME, Items(), Items().Val<double>(45000.125),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteUTCDateTime(), 45000.125); }});
  // Sessions.
  C.push_back({"sessions", REQUEST_GETSESSIONS, Items(), Items().Val<int32_t>(4),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteSessionCount(), 4); }});
  C.push_back({"connected sessions", REQUEST_GETCONNECTEDSESSIONS, Items(), Items().Val<int32_t>(3),
               [](TDataSession& S) { EXPECT_EQ(S.GetRemoteConnectedSessionCount(), 3); }});
  // The reply opens with a byte that says whether the session exists. Only after a 1 do the other
  // eight items follow: the id, two times, the user, an address, the encryption flag and the last
  // address.
  C.push_back({"session info", REQUEST_GETSESSIONINFO, Items().Val<int32_t>(1),
               Items()
                   .Val<uint8_t>(1)
                   .Val<int32_t>(17)
                   .Val<double>(45000.5)
                   .Val<double>(45000.75)
                   .Text("bob")
                   .Text("10.0.0.5")
                   .Val<uint8_t>(1)
                   .Text("10.0.0.6"),
               [](TDataSession& S) {
                 int32_t ID = 0;
                 TDateTime Created = 0, Last = 0;
                 std::string User, Address, LastAddress;
                 bool Encrypted = false;
                 EXPECT_TRUE(S.GetRemoteSessionInfo(1, ID, Created, Last, User, Address, Encrypted, LastAddress));
                 EXPECT_EQ(ID, 17);
                 EXPECT_EQ(Created, 45000.5);
                 EXPECT_EQ(Last, 45000.75);
                 EXPECT_EQ(User, "bob");
                 EXPECT_EQ(Address, "10.0.0.5");
                 EXPECT_TRUE(Encrypted);
                 EXPECT_EQ(LastAddress, "10.0.0.6");
               }});
  C.push_back({"session info past the last", REQUEST_GETSESSIONINFO, Items().Val<int32_t>(5),
               Items().Val<uint8_t>(0), [](TDataSession& S) {
                 // The reply is the single byte 0, so there is nothing to fill the outputs with.
                 // The odd starting values show that the call returns false and leaves them alone.
                 int32_t ID = -3;
                 TDateTime Created = 9, Last = 9;
                 std::string User = "u", Address = "a", LastAddress = "l";
                 bool Encrypted = true;
                 EXPECT_FALSE(S.GetRemoteSessionInfo(5, ID, Created, Last, User, Address, Encrypted, LastAddress));
                 EXPECT_EQ(ID, -3);
                 EXPECT_EQ(Created, 9);
                 EXPECT_EQ(User, "u");
                 EXPECT_TRUE(Encrypted);
               }});
  // The byte in the reply becomes the return value; the next row checks the 0 case.
  C.push_back({"disconnect session", REQUEST_DISCONNECTSESSION, Items().Val<int32_t>(17), Items().Val<uint8_t>(1),
               [](TDataSession& S) { EXPECT_TRUE(S.DisconnectRemoteSession(17)); }});
  C.push_back({"remove session", REQUEST_REMOVESESSION, Items().Val<int32_t>(18), Items().Val<uint8_t>(0),
               [](TDataSession& S) { EXPECT_FALSE(S.RemoveRemoteSession(18)); }});
  return C;
}

// Runs the whole table over one connection. The server thread records each request and answers it,
// and the comparison waits until all calls are done, so one wrong request does not upset the
// exchange of the others.
TEST_F(RemoteAdmin, EveryCallSendsItsItemsAndReadsItsReply) {
  const std::vector<TCallCase> Cases = CallCases();
  std::promise<std::vector<TRequest>> Seen;
  Start(WireEngineVersion, [&](TPeer& P) {
    std::vector<TRequest> All;
    for (const TCallCase& C : Cases) {
      All.push_back(P.Next());
      P.Reply(0, [&](TWireMessage& W) { C.Reply.PackInto(W); });
    }
    // Handing the list over through the promise also synchronises the threads: the test reads it
    // only after the last reply.
    Seen.set_value(All);
  });
  for (const TCallCase& C : Cases) {
    // Names the row in any failure reported from inside its Call function.
    SCOPED_TRACE(C.Name);
    C.Call(*Session);
  }
  const std::vector<TRequest> All = Seen.get_future().get();
  ASSERT_EQ(All.size(), Cases.size());
  for (size_t I = 0; I < Cases.size(); ++I) {
    EXPECT_EQ(All[I].Code, Cases[I].Code) << Cases[I].Name;
    // Compared byte for byte with the length prefixes, so a missing, extra or wrongly sized item
    // shows even when the values agree.
    EXPECT_EQ(All[I].Payload, Cases[I].Request.Payload()) << Cases[I].Name;
  }
  EXPECT_EQ(Session->GetRemoteEngineVersion(), "4.43 Build 1");
}

// The version that a server reports when connecting decides which items the client sends and
// expects. A 40800 server knows no limit on a user's connections, so the client must neither send
// that item nor wait for it.
TEST_F(RemoteAdmin, AnOlderServerGetsNoMaximumConnections) {
  std::promise<std::vector<TRequest>> Seen;
  Start(40800, [&](TPeer& P) {
    std::vector<TRequest> All;
    All.push_back(P.Next());
    // Three items only: password, description and the administrator flag. The connection limit is
    // missing from the end.
    P.Reply(0, [](TWireMessage& W) {
      W.PackString("");
      W.PackString("Bob");
      W.PackBoolean(false);
    });
    All.push_back(P.Next());
    P.Reply(0);
    All.push_back(P.Next());
    P.Reply(0);
    // An error as a 4.08 server sends it: no line and column.
    All.push_back(P.Next());
    P.Reply(QORVEL_REMOTENOUSER, [](TWireMessage& W) {
      TWireErrorInfo Info;
      Info.UserName = "ann";
      W.PackErrorItems(Info);
    });
    Seen.set_value(All);
  });
  std::string Password, Description;
  bool Admin = true;
  // Starts at 0, so the 100 checked below must have been written by the client in place of the
  // missing item.
  uint16_t Max = 0;
  Session->GetRemoteUser("bob", Password, Description, Admin, Max);
  EXPECT_EQ(Description, "Bob");
  EXPECT_FALSE(Admin);
  EXPECT_EQ(Max, 100);
  // The 5 has nowhere to go with this server; the expected payload further down ends with the flag
  // byte.
  Session->AddRemoteUser("bob", "pw", "Bob", false, 5);
  Session->ModifyRemoteUser("bob", "pw", "Bob", true, 5);
  const EQORVELEngineError E = ErrorOf([&] { Session->DeleteRemoteUser("ann"); });
  EXPECT_EQ(E.ErrorCode, QORVEL_REMOTENOUSER);
  EXPECT_EQ(E.ErrorUserName, "ann");
  const std::vector<TRequest> All = Seen.get_future().get();
  // Requests are recorded in call order: 0 reads the user, 1 adds, 2 modifies and 3 deletes.
  EXPECT_EQ(All[1].Payload, Items().Text("bob").Text("pw").Text("Bob").Val<uint8_t>(0).Payload());
  EXPECT_EQ(All[2].Code, REQUEST_MODIFYUSER);
  EXPECT_EQ(All[2].Payload, Items().Text("bob").Text("pw").Text("Bob").Val<uint8_t>(1).Payload());
  // The text is built from the number that the server sent when connecting: 40800 reads as 4.08,
  // build 0.
  EXPECT_EQ(Session->GetRemoteEngineVersion(), "4.08 Build 0");
}

// Follows three requests on one connection: one refused with an error, one the server does not
// recognise, and one that succeeds. Each error has to be read completely, or the remains of it
// would spoil the next reply.
TEST_F(RemoteAdmin, ErrorAndInvalidRequestRepliesRaiseWithTheirTexts) {
  Start(WireEngineVersion, [&](TPeer& P) {
    EXPECT_EQ(P.Next().Code, REQUEST_GETUSER);
    P.Reply(QORVEL_REMOTENOUSER, [](TWireMessage& W) {
      TWireErrorInfo Info;
      Info.UserName = "ann";
      W.PackErrorItems(Info);
    });
    // A port that does not serve the request.
    EXPECT_EQ(P.Next().Code, REQUEST_GETMAINTHREADCACHESIZE);
    // Takes the place of Reply, because this message is packed whole by the one call and only
    // needs sending.
    P.Wire.PackInvalidRequest();
    EXPECT_TRUE(P.Wire.Send(*P.Socket));
    // The connection stays usable.
    EXPECT_EQ(P.Next().Code, REQUEST_GETSERVERNAME);
    P.Reply(0, [](TWireMessage& W) { W.PackString("Hub"); });
  });
  std::string Password = "p", Description = "d";
  bool Admin = true;
  uint16_t Max = 3;
  const EQORVELEngineError NoUser = ErrorOf([&] { Session->GetRemoteUser("ann", Password, Description, Admin, Max); });
  EXPECT_EQ(NoUser.ErrorCode, QORVEL_REMOTENOUSER);
  // The script fills in the user name alone, yet the error also names the server, by the address
  // the session connected to.
  EXPECT_EQ(NoUser.ErrorRemoteName, "127.0.0.1");
  // The whole text is pinned: the prefix, the error number, and the message with user and server
  // put in.
  EXPECT_STREQ(NoUser.what(),
               "QORVEL Engine Error # 11291 The user 'ann' does not exist on the database server at '127.0.0.1'");
  EXPECT_EQ(Description, "d") << "out parameters stay when the server refuses";
  EXPECT_EQ(Max, 3);

  const EQORVELEngineError Invalid = ErrorOf([&] { Session->GetRemoteMainThreadCacheSize(); });
  EXPECT_EQ(Invalid.ErrorCode, QORVEL_REMOTEINVREQUEST);
  EXPECT_STREQ(Invalid.what(),
               "QORVEL Engine Error # 11308 An invalid or unknown request was made to the database server at "
               "'127.0.0.1'");
  EXPECT_EQ(Session->GetRemoteServerName(), "Hub");
}

// A session that was not made remote needs no server. Calls that fetch names empty their list,
// calls that read one entry leave the outputs untouched, functions return zero, false or an empty
// string, and calls that change something return quietly.
TEST(RemoteAdminLocal, ALocalSessionSendsNothing) {
  TDataEngine Engine;
  TDataSession S(&Engine);
  TStrings List{"stale"};
  S.GetRemoteUserNames(List);
  EXPECT_TRUE(List.empty());
  List = {"stale"};
  S.GetRemoteDatabaseUserNames("Sales", List);
  EXPECT_TRUE(List.empty());
  List = {"stale"};
  S.GetRemoteEventNames(List);
  EXPECT_TRUE(List.empty());
  std::string Password = "p", Description = "d";
  bool Admin = true;
  uint16_t Max = 9;
  S.GetRemoteUser("bob", Password, Description, Admin, Max);
  EXPECT_EQ(Password, "p");
  EXPECT_EQ(Description, "d");
  EXPECT_EQ(Max, 9);
  uint32_t Rights = 5;
  S.GetRemoteDatabaseUser("Sales", "bob", Rights);
  EXPECT_EQ(Rights, 5u);
  bool Deny = true;
  uint16_t N = 4;
  std::string Temp = "t";
  TStrings Auth{"a"}, Block{"b"};
  // One variable serves for all five numeric outputs, since a local session is not expected to
  // write to them.
  S.GetRemoteConfig(Deny, N, N, N, N, N, Temp, Auth, Block);
  EXPECT_TRUE(Deny);
  EXPECT_EQ(Temp, "t");
  // The address lists keep their contents here, while the lists of names above were emptied.
  EXPECT_EQ(Auth, (TStrings{"a"}));
  S.AddRemoteUser("bob", "pw", "", false, 1);
  S.DeleteRemoteDatabase("Sales");
  S.StopRemoteServer();
  EXPECT_EQ(S.GetRemoteLogCount(), 0);
  EXPECT_EQ(S.GetRemoteServerName(), "");
  EXPECT_EQ(S.GetRemoteUpTime(), 0);
  EXPECT_EQ(S.GetRemoteUTCDateTime(), 0);
  EXPECT_FALSE(S.RemoveRemoteSession(1));
  EXPECT_EQ(S.GetRemoteEngineVersion(), "");
  const TDataLogRecord R = S.GetRemoteLogRecord(1);
  const auto* Bytes = reinterpret_cast<const uint8_t*>(&R);
  // Compares raw memory, so every byte of the record has to be zero. It also pins the record's
  // size at 416 bytes, which matters because the record crosses the wire as raw memory.
  EXPECT_EQ(std::vector<uint8_t>(Bytes, Bytes + sizeof(R)), std::vector<uint8_t>(416, 0));
  // The outputs start out filled, so the checks show that a procedure call resets them even when
  // it sends nothing.
  uint16_t OutCount = 3;
  TParamDefinitionList OutDefs;
  OutDefs.push_back(std::make_unique<TFieldDefinition>());
  std::unique_ptr<uint8_t[]> OutRecord = std::make_unique<uint8_t[]>(2);
  int32_t OutBlobCount = 1;
  TParamBlobList OutBlobs;
  S.CallRemoteProcedure("Tally", 0, nullptr, nullptr, OutCount, OutDefs, OutRecord, OutBlobCount, OutBlobs);
  EXPECT_EQ(OutCount, 0);
  EXPECT_TRUE(OutDefs.empty());
  EXPECT_EQ(OutRecord, nullptr);
  EXPECT_EQ(OutBlobCount, 0);
}

struct TTraceText {
  std::string All;
};
void OnTrace(void* ClientData, const TDataTraceRecord& R) {
  const auto* B = reinterpret_cast<const char*>(&R);
  // Takes each record's whole memory, zero bytes included, so a password in any field, or behind a
  // terminator, would be found by the search.
  static_cast<TTraceText*>(ClientData)->All.append(B, sizeof(R));
}

bool Holds(const uint8_t* Buffer, int32_t Size, const std::string& Text) {
  // The string is built with an explicit length, because the buffer contains zero bytes that would
  // otherwise end the search early.
  return std::string(reinterpret_cast<const char*>(Buffer), static_cast<size_t>(Size)).find(Text) !=
         std::string::npos;
}

// Sends three passwords and receives one, then searches the send buffer, the receive buffer and
// the recorded trace for them. The buffer is checked straight after each call, before another
// request can overwrite the traces.
TEST_F(RemoteAdmin, PasswordsLeaveNoCopyInTheBuffersOrTheTrace) {
  std::promise<TStrings> Received;
  Start(WireEngineVersion, [&](TPeer& P) {
    TStrings Got;
    for (int I = 0; I < 3; ++I) {
      P.Next();
      std::string User, Password;
      // Next left the read position at the first item, so the user name and then the password can
      // be unpacked here.
      P.Wire.UnpackString(User);
      P.Wire.UnpackString(Password);
      Got.push_back(Password);
      P.Reply(0);
    }
    P.Next();
    P.Reply(0, [](TWireMessage& W) {
      // The fourth request is answered with a stored password, which puts a secret into the
      // client's receive buffer.
      W.PackString("stored-secret");
      W.PackString("Bob");
      W.PackBoolean(false);
      W.PackValue<uint16_t>(1);
    });
    Received.set_value(Got);
  });
  TTraceText Trace;
  Session->FTracing = true;
  Session->SetTraceCallback(&Trace, OnTrace);
  const int32_t Size = Session->Wire().SendBufferSize();
  Session->AddRemoteUser("bob", "secret-860", "Bob", false, 1);
  EXPECT_FALSE(Holds(Session->GetSendBuffer(), Size, "secret-860"));
  Session->ModifyRemoteUser("bob", "secret-870", "Bob", false, 1);
  EXPECT_FALSE(Holds(Session->GetSendBuffer(), Size, "secret-870"));
  Session->ModifyRemoteUserPassword("bob", "secret-840");
  EXPECT_FALSE(Holds(Session->GetSendBuffer(), Size, "secret-840"));
  std::string Password, Description;
  bool Admin = false;
  uint16_t Max = 0;
  Session->GetRemoteUser("bob", Password, Description, Admin, Max);
  EXPECT_EQ(Password, "");
  EXPECT_FALSE(Holds(Session->GetReceiveBuffer(), Session->GetReceiveBufferSize(), "stored-secret"));
  // The server did get the real passwords, so they were removed from the buffer after sending and
  // not before.
  EXPECT_EQ(Received.get_future().get(), (TStrings{"secret-860", "secret-870", "secret-840"}));
  // Without this, the next check would also pass if no trace had been recorded at all.
  EXPECT_FALSE(Trace.All.empty());
  // The common part "secret" covers the three passwords sent as well as the one received.
  EXPECT_EQ(Trace.All.find("secret"), std::string::npos);
  Session->SetTraceCallback(nullptr, nullptr);  // the log goes before the session
}

struct TProgressLog {
  std::string Status;
  uint16_t Percent = 0;
};
// Keeps copies for the test to read later and leaves the flag in the last parameter as it came.
void OnProcedureProgress(void* ClientData, const std::string& Status, uint16_t Percent, bool&) {
  auto* Log = static_cast<TProgressLog*>(ClientData);
  Log->Status = Status;
  Log->Percent = Percent;
}

TFieldDefinition Param(const char* Name, uint8_t DataType, uint16_t DataSize, uint16_t Offset) {
  TFieldDefinition D;
  D.FieldName = Name;
  D.DataType = DataType;
  D.DataSize = DataSize;
  D.Offset = Offset;
  return D;
}

// One client call covers two exchanges. The server first answers the procedure request with
// progress, the client runs its callback and sends a response, and only then does the server send
// the result with the parameters.
TEST_F(RemoteAdmin, ServerProceduresTakeAndGiveParameters) {
  std::promise<std::string> Seen;
  Start(WireEngineVersion, [&](TPeer& P) {
    EXPECT_EQ(P.Next().Code, REQUEST_PROCEDURE);
    std::string Name;
    // The procedure's name is the first item, and the parameter block begins right after it.
    P.Wire.UnpackString(Name);
    uint16_t Count = 0;
    TParamDefinitionList Defs;
    std::unique_ptr<uint8_t[]> Record;
    int32_t BlobCount = 0;
    TParamBlobList Blobs;
    UnpackParameters(P.Wire, Count, Defs, Record, BlobCount, Blobs);
    int32_t N = 0;
    // The value lies one byte past the slot's offset, behind the flag.
    std::memcpy(&N, &Record[Defs[0]->Offset + 1], 4);
    // The BLOB bytes have no terminator, so the length of 4 is given explicitly.
    Seen.set_value(Name + " " + std::to_string(Count) + " " + std::to_string(N) + " " +
                   std::string(reinterpret_cast<const char*>(Blobs[0].get()), 4));
    // Progress first, then the result: the input doubled, and the BLOB.
    P.Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& W) {
      W.PackValue<uint16_t>(7);
      W.PackString("half way");
      W.PackValue<uint16_t>(50);
      W.PackBoolean(false);
    });
    // The client answers a progress message with a request of its own. It has to be taken off the
    // connection before the result is sent.
    EXPECT_EQ(P.Next().Code, REQUEST_CALLBACKRESPONSE);
    N *= 2;
    std::memcpy(&Record[Defs[0]->Offset + 1], &N, 4);
    const auto Pointers = ParamDefinitionPointers(Defs);
    // Record holds the addresses that UnpackParameters wrote for the BLOB, and packing reads the
    // bytes through them. Blobs must therefore stay alive until this reply has been packed.
    P.Reply(0, [&](TWireMessage& W) { PackParameters(W, Count, Pointers.data(), Record.get()); });
  });
  TProgressLog Progress;
  Session->SetProcedureProgressCallback(&Progress, OnProcedureProgress);
  const std::string Blob = "blob";
  std::vector<uint8_t> In(32, 0);
  // The integer takes bytes 0 to 4, so the BLOB slot starts at 5, with its length from 6 and its
  // address from 10.
  const TFieldDefinition Defs[] = {Param("n", QORVEL_INTEGER, 4, 0), Param("b", QORVEL_BLOB, ParamBlobSlotSize, 5)};
  const TFieldDefinition* Pointers[] = {&Defs[0], &Defs[1]};
  In[0] = 1;
  const int32_t N = 21;
  std::memcpy(&In[1], &N, 4);
  In[5] = 1;
  const int32_t Length = 4;
  std::memcpy(&In[6], &Length, 4);
  // The record stores only this address, so Blob has to live until the call has packed its bytes.
  const char* Address = Blob.data();
  std::memcpy(&In[10], &Address, sizeof(void*));

  uint16_t OutCount = 0;
  TParamDefinitionList OutDefs;
  std::unique_ptr<uint8_t[]> OutRecord;
  int32_t OutBlobCount = 0;
  TParamBlobList OutBlobs;
  // Returns only after the final reply, having called the progress callback on the way.
  Session->CallRemoteProcedure("Tally", 2, Pointers, In.data(), OutCount, OutDefs, OutRecord, OutBlobCount, OutBlobs);
  EXPECT_EQ(Seen.get_future().get(), "Tally 2 21 blob");
  EXPECT_EQ(Progress.Status, "half way");
  EXPECT_EQ(Progress.Percent, 50);
  ASSERT_EQ(OutCount, 2);
  int32_t Doubled = 0;
  std::memcpy(&Doubled, &OutRecord[OutDefs[0]->Offset + 1], 4);
  // The 21 sent was doubled by the script, so the value comes from the reply and not from the
  // input record.
  EXPECT_EQ(Doubled, 42);
  ASSERT_EQ(OutBlobCount, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(OutBlobs[0].get()), 4), "blob");
}

}  // namespace
}  // namespace qorvel
