// Arbitrary items for the table maintenance, interchange, stream and
// record-clone requests of a logged-in client: a real server connection
// whose session has logged in, opened database "db" and made cursor 1 on
// it; the database's table "t" (an integer, a text of 10 and a memo, three
// records) is made anew for every run. Every request must end in a reply,
// an error reply or a closed connection, never a read or write out of
// bounds, a hang or an allocation by a size the bytes give; the server's
// engine runs as a server's, so the files a request names stay within the
// database's folder.
//
// The input is a list of requests, each: a byte choosing the request code,
// a byte with the number of items, then per item a length byte and that
// many bytes (fewer at the end of the input). The cursor handle goes first
// in every request.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "engine/wire/wiresocket.h"
#include "server/configuration.h"
#include "server/dataserver.h"
#include "server/serverthread.h"
#include "storage/datadirectory.h"
#include "storage/indexfile.h"

using namespace qorvel;

namespace {

constexpr char TrafficPassword[] = "fuzz-traffic";

constexpr uint16_t Codes[] = {
    REQUEST_OPENCURSOR,     REQUEST_CLOSECURSOR,     REQUEST_GETNEXTRECORD,     REQUEST_CLONECURRECORD,
    REQUEST_CREATETABLE,    REQUEST_ALTERTABLE,      REQUEST_REPAIRTABLE,       REQUEST_UPGRADETABLE,
    REQUEST_EMPTYTABLE,     REQUEST_DELETETABLE,     REQUEST_RENAMETABLE,       REQUEST_OPTIMIZETABLE,
    REQUEST_COPYTABLE,      REQUEST_IMPORTTABLE,     REQUEST_EXPORTTABLE,       REQUEST_LOADFROMSTREAM,
    REQUEST_SAVETOSTREAM,   REQUEST_ADDPRIMARYINDEX, REQUEST_ADDSECONDARYINDEX, REQUEST_DELETEINDEX,
    REQUEST_DELETEALLINDEXES, REQUEST_CALLBACKRESPONSE,
};

struct THost {
  std::string Dir;
  std::string Folder;
  TQorvelDataServer* Server = nullptr;
  TDataDirectory* Local = nullptr;
};

THost& Host() {
  // One server for every run; it is never freed (the process ends), its
  // scratch folder goes at exit.
  static THost* Instance = [] {
    char Template[] = "/tmp/maintrequest_fuzzXXXXXX";
    const char* Made = mkdtemp(Template);
    if (Made == nullptr) __builtin_trap();
    auto* H = new THost;
    H->Dir = std::string(Made) + "/";
    H->Folder = H->Dir + "db/";
    std::filesystem::create_directories(H->Folder);
    std::atexit([] {
      std::error_code Ignored;
      std::filesystem::remove_all(Host().Dir, Ignored);
    });
    TDataServerSettings S;
    S.ServerName = "Fuzz";
    S.ConfigFileName = H->Dir + "server";
    S.EncryptionPassword = TrafficPassword;
    TServerOptions O;
    O.MaxMessageSize = 1 << 20;
    O.DefaultsOnBadFile = true;
    O.LogSink = [](const TDataLogRecord&) {};
    H->Server = new TQorvelDataServer(S, O);
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    TServerConfiguration& C = H->Server->ServerConfiguration();
    C.AddUser("fuzz", "pw", "", false, 100);
    bool DirectoryError = false;
    C.AddDatabase("db", "", H->Folder, DirectoryError);
    C.AddDatabaseUser("db", "fuzz", TServerConfiguration::GetAdminRights());
    // Keep no dead session from one run to the next.
    bool Deny = false;
    uint16_t MaxConnect, Timeout, DeadInterval, DeadExpires, MaxDead;
    std::string Temp;
    std::vector<std::string> Auth, Block;
    C.GetServer(Deny, MaxConnect, Timeout, DeadInterval, DeadExpires, MaxDead, Temp, Auth, Block);
    C.ModifyServer(Deny, MaxConnect, Timeout, DeadInterval, DeadExpires, 0, Temp, Auth, Block);
    H->Local = static_cast<TDataDirectory*>(
        DataEngine()->StartDataSession()->OpenDataDirectory("local", H->Folder, false, false, true));
    return H;
  }();
  return *Instance;
}

TFieldDefinition Field(uint16_t Num, const char* Name, uint8_t Type, uint16_t Size, uint16_t Length = 0) {
  TFieldDefinition F;
  F.FieldNum = Num;
  F.FieldName = Name;
  F.DataType = Type;
  F.DataSize = Size;
  F.Length = Length;
  return F;
}

void MakeTable(TDataDirectory* Database) {
  TDataCursor C(Database, false);
  C.SetTableName("t");
  C.SetExclusive(true);
  TFieldDefinition Fields[3] = {Field(1, "ID", QORVEL_INTEGER, 4), Field(2, "Name", QORVEL_STRING, 11, 10),
                                Field(3, "Notes", QORVEL_BLOB, 8)};
  Fields[2].SubType = QORVEL_MEMO;
  std::vector<TIndexDefinition> Indexes(IndexSlotCount);
  C.CreateTable(0, 1, 0, false, "", "t", 1024, 512, 0, nullptr, {}, {}, true, 3, Fields, 0, Indexes, true);
  std::vector<uint8_t> Record(C.RecordSize());
  for (int32_t ID = 1; ID <= 3; ++ID) {
    C.InitRecord(Record.data());
    C.PutField(1, Record.data(), &ID, false, false);
    C.PutField(2, Record.data(), ID == 2 ? "two" : "one", false, false);
    int32_t Size = 0;
    C.OpenBlob(3, Record.data(), 2, false, false, Size, false);
    C.PutBlob(3, Record.data(), 0, "memo", 4, false);
    C.AppendRecord(Record.data(), false, true, false, false, false);
    C.FreeAllBlobs(true, false);
  }
  C.CloseCursor(false);
}

void Send(TWireMessage& Wire, TDataSocket& Socket, uint16_t Code, const std::function<void(TWireMessage&)>& Items) {
  Wire.SetRequestCode(Code);
  Wire.BeginPack();
  Items(Wire);
  Wire.EndPack();
  Wire.Send(Socket);
  Wire.SetInitializingConnection(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  THost& H = Host();
  // The table is the host's own; the files a client names are confined
  // only on a server's engine.
  DataEngine()->FIsServer = false;
  try {
    MakeTable(H.Local);
  } catch (const std::exception&) {
    // A table a run left in some other state is made anew next time.
  }
  int Pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0) return 0;
  int Buffer = 1 << 20;
  for (int Side : Pair) {
    ::setsockopt(Side, SOL_SOCKET, SO_SNDBUF, &Buffer, sizeof Buffer);
    ::setsockopt(Side, SOL_SOCKET, SO_RCVBUF, &Buffer, sizeof Buffer);
  }
  // The client's socket shuts the connection down when it closes: it lives
  // until the server has served what it sent.
  TDataSocket Client(::dup(Pair[0]));
  {
    TWireMessage Wire{TWireSide::wsClient};
    Wire.SetTimeOut(1000);
    Wire.SetMaxMessageSize(1 << 20);
    Wire.SetInitializingConnection(true);
    Send(Wire, Client, REQUEST_CONNECTPARAMS, [](TWireMessage& M) {
      M.PackValue<int64_t>(WireEngineVersion);
      M.PackBoolean(false);
      M.PackString("FUZZHOST");
      M.PackValue<int32_t>(1);
    });
    std::vector<uint8_t> Block(16, 0);
    Block[0] = 4;
    std::memcpy(&Block[1], "fuzz", 4);
    Block[5] = 2;
    std::memcpy(&Block[6], "pw", 2);
    TWireCipher Cipher;
    Cipher.Initialize(TrafficPassword);
    Cipher.Encrypt(Block.data(), 16);
    Send(Wire, Client, REQUEST_LOGIN, [&](TWireMessage& M) {
      M.PackValue<int32_t>(16);
      M.Pack(Block.data(), 16);
    });
    Send(Wire, Client, REQUEST_OPENDATADIR, [](TWireMessage& M) {
      M.PackString("db");
      M.PackBoolean(false);
    });
    Send(Wire, Client, REQUEST_CREATECURSOR, [](TWireMessage& M) { M.PackValue<int32_t>(1); });
    size_t At = 0;
    while (At + 2 <= Size) {
      const uint16_t Code = Codes[Data[At] % (sizeof(Codes) / sizeof(Codes[0]))];
      const size_t Items = Data[At + 1];
      At += 2;
      Send(Wire, Client, Code, [&](TWireMessage& M) {
        if (Code != REQUEST_CALLBACKRESPONSE) M.PackValue<int32_t>(1);
        for (size_t I = 0; I < Items && At < Size; ++I) {
          size_t Length = Data[At++];
          if (Length > Size - At) Length = Size - At;
          M.Pack(Data + At, static_cast<int32_t>(Length));
          At += Length;
        }
      });
    }
  }
  ::shutdown(Pair[0], SHUT_WR);
  DataEngine()->FIsServer = true;
  TConnectionSettings Settings;
  Settings.TimeOutMs = 100;
  Settings.MaxMessageSize = 1 << 20;
  Settings.EncryptionPassword = TrafficPassword;
  {
    TServerThread Thread(*H.Server, Settings, nullptr);
    Thread.Serve(Pair[1], "127.0.0.1");
  }
  Client.Close();
  ::close(Pair[0]);
  ::close(Pair[1]);
  H.Server->Sessions().CheckForDeadServerSessions();
  return 0;
}
