// A scripted server cursor on 127.0.0.1 for the remote cursor tests: the
// handshake, login and database open, a table's open reply with its
// fields and indexes, the cursor state a server packs after an operation,
// and a fixture with a remote session and a cursor on "customer".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cursor/datacursor.h"
#include "cursor/filters/filter.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "engine/wire/wiresocket.h"
#include "foundation/datatypes.h"
#include "foundation/handleobjects.h"
#include "foundation/records.h"
#include "storage/blobbuffer.h"
#include "storage/datadirectory.h"
#include "storage/datatable.h"
#include "storage/tests/databasefixture.h"

namespace qorvel {
namespace {

// Plays both ends of a client/server conversation inside one test process: a thread answers
// requests over a loopback socket while the test thread drives a real session and cursor. A test
// first calls StartServer, whose thread wraps each accepted connection in a TPeer, then
// OpenCursor, whose requests must meet the replies in the order the peer expects them. The login
// steps are answered automatically on the first connection, but the script itself has to call
// AcceptOpen before it serves cursor requests. The sizes and handles below are shared by both
// ends, so packed replies and expected items stay in step.
constexpr int32_t PeerTimeOut = 10000;  // milliseconds
constexpr int32_t DatabaseHandle = 33;
constexpr int32_t CursorHandle = 77;
// Each field takes a flag byte plus its data: 25 + 1 + 4 = 30, 30 + 1 + 11 = 42, and 42 + 1 + 8 =
// 51.
constexpr uint16_t RecordSize = 51;  // header 25, integer at 25, text of 10 at 30, BLOB at 42
constexpr uint16_t BlobOffset = 42;
constexpr uint16_t PrimaryKeySize = 5;
// Text of 11 and its flag byte make 12, and the record ID adds 4. The primary key above is 4 + 1 =
// 5.
constexpr uint16_t NameKeySize = 16;

using TItems = std::vector<std::vector<uint8_t>>;

// Builds an index over a single field. Tests pass a KeySize of 0 when the client is expected to
// work out the size itself.
TIndexDefinition MakeIndexDefinition(const char* Name, uint16_t Field, bool Unique, uint16_t KeySize) {
  TIndexDefinition D;
  D.IndexName = Name;
  D.KeyUnique = Unique ? 1 : 0;
  D.KeyFieldCount = 1;
  D.KeyFields[0] = Field;
  D.KeySize = KeySize;
  return D;
}

// The cursor state a server packs after running an operation.
struct TState {
  int32_t Sequence = 1;
  int32_t RecordNumber = 1;
  int32_t Count = 3;
  int32_t Used = 5;
  int32_t LastAutoInc = 9;
  double LastUpdated = 693594.0 + 45000.0;
  int32_t Total = 4;
  // The length must equal the key size of the index the client's cursor is on, here the primary
  // index.
  std::vector<uint8_t> Bookmark = std::vector<uint8_t>(PrimaryKeySize, 0x11);
  bool Bof = false, Eof = false;
};
// The items carry no names, so their order and widths are the contract with the client; a swapped
// pair would be read as the wrong values.
void PackState(TWireMessage& M, const TState& S) {
  M.PackValue<int32_t>(S.Sequence);
  M.PackValue<int32_t>(S.RecordNumber);
  M.PackValue<int32_t>(S.Count);
  M.PackValue<int32_t>(S.Used);
  M.PackValue<int32_t>(S.LastAutoInc);
  M.PackValue<double>(S.LastUpdated);
  M.PackValue<int32_t>(S.Total);
  M.Pack(S.Bookmark.data(), int32_t(S.Bookmark.size()));
  M.PackBoolean(S.Bof);
  M.PackBoolean(S.Eof);
}
// Derives distinct values from one number so a test can tell which reply was applied: StateAt(101)
// gives sequence 101, record number 102 and five bookmark bytes of 101. The bookmark byte wraps
// above 255.
TState StateAt(int32_t Sequence, uint16_t BookmarkSize = PrimaryKeySize) {
  TState S;
  S.Sequence = Sequence;
  S.RecordNumber = Sequence + 1;
  S.Bookmark.assign(BookmarkSize, uint8_t(Sequence));
  return S;
}

std::vector<uint8_t> Record(uint8_t Fill) {
  std::vector<uint8_t> R(RecordSize, Fill);
  // Byte 0 stays zero whatever Fill is; the flag bytes of the fields do take Fill, so Record(0)
  // has a BLOB field without a value.
  R[0] = 0;
  return R;
}

// What the server says about the table when a cursor opens it.
void PackStaticInfo(TWireMessage& M, const std::string& Password, bool Encrypted) {
  M.PackBoolean(false);
  M.PackBoolean(false);
  TDataHeader H;
  H.VersionNum = 6;
  H.NextEndingRecord = 6;
  H.RecordLength = RecordSize;
  H.FieldCount = 3;
  H.BlobFieldCount = 1;
  H.Encrypted = Encrypted ? 1 : 0;
  H.Description = "remote table";
  H.BlobBlockSize = 512;
  H.IndexPageSize = 1024;
  // One scratch buffer serves all the blocks; headers send its first 512 bytes, definitions the
  // full 768.
  uint8_t Bytes[768] = {};
  StoreRecord(H, Bytes);
  M.Pack(Bytes, 512);
  M.PackString(Password);
  TFieldDefinition Text = MakeTableField(2, "Name", QORVEL_STRING, 11, 30);
  Text.Length = 10;
  // The number of definitions sent here has to match FieldCount in the header above.
  for (const TFieldDefinition& F :
       {MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25), Text, MakeTableField(3, "Notes", QORVEL_BLOB, 8, BlobOffset)}) {
    StoreFieldDefinition(F, Bytes);
    M.Pack(Bytes, 768);
  }
  TIndexHeader I;
  I.VersionNum = 6;
  // Counts secondary indexes without the primary one, so it is 1 although three definitions
  // follow: primary, ByName and a default one.
  I.IndexCount = 1;
  I.NextEndingPage = 1;
  // Clears what the field definitions left behind, so bytes StoreRecord does not write go out as
  // zero.
  std::memset(Bytes, 0, sizeof(Bytes));
  StoreRecord(I, Bytes);
  M.Pack(Bytes, 512);
  for (const TIndexDefinition& D : {MakeIndexDefinition("ByID", 1, true, PrimaryKeySize),
                                    MakeIndexDefinition("ByName", 2, false, NameKeySize), TIndexDefinition{}}) {
    StoreRecord(D, Bytes);
    M.Pack(Bytes, 768);
  }
  TBlobHeader Blob;
  Blob.NextEndingBlock = 1;
  std::memset(Bytes, 0, sizeof(Bytes));
  StoreRecord(Blob, Bytes);
  M.Pack(Bytes, 512);
}

struct TPeer {
  TPeer(std::unique_ptr<TDataSocket> S, int64_t Version)
      : Socket(std::move(S)), Wire(TWireSide::wsServer), FVersion(Version) {
    Wire.SetTimeOut(PeerTimeOut);
    // Wire is given the address of a sibling member, so a peer must stay where it was built;
    // StartServer keeps it behind a unique_ptr.
    Wire.SetCipher(&Cipher);
    Wire.SetInitializingConnection(true);
    // Independent of FVersion, which goes only into the handshake reply.
    Wire.SetPeerVersion(WireEngineVersion);
  }
  // Returns the request code with unpacking already begun, so callers can read items at once, or
  // -1 when nothing was received.
  int Next() {
    if (Wire.Receive(*Socket) != woReceived) return -1;
    Wire.BeginUnpack();
    return Wire.GetReceivedCode();
  }
  // Every item of the request after the code.
  TItems Items() {
    TItems All;
    std::vector<uint8_t> Buffer(70000);
    while (Wire.RemainingReplySize() > 0) {
      // N is the item's actual length, so each vector keeps the size that tests compare.
      const int32_t N = Wire.Unpack(Buffer.data(), int32_t(Buffer.size()));
      All.emplace_back(Buffer.begin(), Buffer.begin() + N);
    }
    return All;
  }
  // Build adds its items between BeginPack and EndPack and runs before this returns, so lambdas
  // may capture locals by reference. Without Build the reply is a bare result code.
  void Reply(uint16_t Result, const std::function<void(TWireMessage&)>& Build = {}) {
    Wire.SetResultCode(Result);
    Wire.BeginPack();
    if (Build) Build(Wire);
    Wire.EndPack();
    EXPECT_TRUE(Wire.Send(*Socket));
    // The first reply still goes out in the initializing state; the connection leaves it only
    // afterwards.
    Wire.SetInitializingConnection(false);
    Wire.ShrinkBuffers();
  }
  // Items are unpacked in the order the client packs them, even those whose values are ignored, to
  // reach the encryption flag.
  void AcceptHandshakeAndLogin() {
    ASSERT_EQ(Next(), REQUEST_CONNECTPARAMS);
    Wire.UnpackValue<int64_t>();
    Wire.SetEncrypted(Wire.UnpackBoolean());
    std::string Process;
    Wire.UnpackString(Process);
    Wire.UnpackValue<uint32_t>();
    Reply(0, [this](TWireMessage& M) {
      M.PackValue<int32_t>(7);
      // Lets a test pose as another server version; with 42400 the client omits the data-lost flag
      // from index builds.
      M.PackValue<int64_t>(FVersion);
      M.PackValue<int32_t>(1);
      M.PackString("QORVELEDITION");
      M.PackString("U-1");
    });
    ASSERT_EQ(Next(), REQUEST_LOGIN);
    Reply(0);
    ASSERT_EQ(Next(), REQUEST_OPENDATADIR);
    Reply(0, [](TWireMessage& M) {
      M.PackValue<int32_t>(DatabaseHandle);
      M.PackBoolean(false);
    });
  }
  // Creating and opening the cursor.
  void AcceptOpen(const std::string& Password = "", bool Encrypted = false) {
    ASSERT_EQ(Next(), REQUEST_CREATECURSOR);
    EXPECT_EQ(Wire.UnpackValue<int32_t>(), DatabaseHandle);
    Reply(0, [](TWireMessage& M) { M.PackValue<int32_t>(CursorHandle); });
    ASSERT_EQ(Next(), REQUEST_OPENCURSOR);
    EXPECT_EQ(Wire.UnpackValue<int32_t>(), CursorHandle);
    std::string Name;
    Wire.UnpackString(Name);
    EXPECT_EQ(Name, "customer");
    Wire.UnpackBoolean();
    Wire.UnpackBoolean();
    Reply(0, [&](TWireMessage& M) {
      PackStaticInfo(M, Password, Encrypted);
      PackState(M, StateAt(0));
      M.PackValue<uint8_t>(0);
    });
  }
  // The code of the next request after checking its cursor handle; its
  // other items in Rest.
  // A session freed at the end of a test logs out, which ends the script
  // as a closed connection does.
  int NextOnCursor(TItems& Rest) {
    const int Code = Next();
    if (Code < 0 || Code == REQUEST_LOGOUT) return -1;
    Rest = Items();
    EXPECT_FALSE(Rest.empty());
    if (!Rest.empty()) {
      int32_t Handle = 0;
      // Copies at most four bytes, so a short first item gives a failed comparison instead of a
      // read past its end.
      std::memcpy(&Handle, Rest[0].data(), std::min<size_t>(4, Rest[0].size()));
      EXPECT_EQ(Handle, CursorHandle) << Code;
      // With the handle removed, Rest[0] is the first item after it, which is how tests index
      // requests.
      Rest.erase(Rest.begin());
    }
    return Code;
  }

  std::unique_ptr<TDataSocket> Socket;
  // Declared before Wire so that it outlives the message holding its address.
  TWireCipher Cipher;
  TWireMessage Wire;
  int64_t FVersion;
};

class RemoteCursorFixture : public testing::Test {
protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which the session is given below.
    ASSERT_TRUE(Listener.Open("127.0.0.1", 0)) << Listener.LastError();
    TDataEngine* E = DataEngine();
    E->FLargeFileSupport = false;
    E->Initialize("qorvel.lck");  // the lock layout bounds record locks
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Session->SetIsRemote(true);
    Session->FPort = Listener.Port();
    Session->SetTimeOut(5);
    Session->SetUserName("Admin");
    Session->SetPassword("pw");
  }
  void TearDown() override {
    // The cursor goes before its session, and both while the server thread still runs, since
    // freeing them can send requests that need an answer.
    Cursor.reset();
    Session.reset();
    // A test that never called StartServer has no thread to release or join.
    if (Server.joinable()) {
      Release.set_value();
      Server.join();
    }
    SetDataDirectoryFactory(nullptr);
  }
  // The server accepts Connections connections in turn and runs Script on
  // each (the first one after the handshake, login and database open).
  void StartServer(std::function<void(TPeer&, int)> Script, int Connections = 1, int64_t Version = WireEngineVersion) {
    std::shared_future<void> Hold = Release.get_future().share();
    Server = std::thread([this, Script, Hold, Connections, Version] {
      // Keeps every peer's socket open after its script ends, so the client does not see a closed
      // connection while the test is still checking.
      std::vector<std::unique_ptr<TPeer>> Kept;
      for (int I = 0; I < Connections; ++I) {
        std::unique_ptr<TDataSocket> S = Listener.Accept(PeerTimeOut);
        if (!S) {
          ADD_FAILURE() << "no connection " << I;
          return;
        }
        auto Peer = std::make_unique<TPeer>(std::move(S), Version);
        if (I == 0) Peer->AcceptHandshakeAndLogin();
        Script(*Peer, I);
        Kept.push_back(std::move(Peer));
      }
      // Waits for TearDown, but at most 30 seconds, so the thread ends even without the release.
      Hold.wait_for(std::chrono::seconds(30));
    });
  }
  // Blocks on the server's replies, so StartServer must have run. The fixture keeps ownership of
  // the returned cursor.
  TDataCursor* OpenCursor(bool Exclusive = false) {
    Session->Connect();
    Session->Login();
    Database = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Sales", "", false, false, false));
    Cursor = std::make_unique<TDataCursor>(Database, false);
    Cursor->SetTableName("customer");
    // Must be set before the open, which is when the mode is put to use.
    TDataCursorTestPeer::Exclusive(*Cursor) = Exclusive;
    Cursor->OpenCursor(false, false);
    return Cursor.get();
  }
  // Gives the engine error code, or 0 when Action finishes without one; exceptions of other types
  // pass through to the test.
  template <typename F>
  static uint16_t ErrorOf(F&& Action) {
    try {
      Action();
    } catch (const EQORVELEngineError& E) {
      return E.ErrorCode;
    }
    return 0;
  }

  TDataListener Listener;
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Database = nullptr;
  std::unique_ptr<TDataCursor> Cursor;
  std::thread Server;
  std::promise<void> Release;
};

}  // namespace
}  // namespace qorvel
