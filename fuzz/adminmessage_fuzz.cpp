// Arbitrary bytes as what a client sends to the administration port: a real
// administration connection reads them off a socket, frames, deciphers,
// inflates and dispatches every message (handshake, reconnect, login,
// logout and, once an administrator is in, every administration request
// unpacks its items), and answers into the other end.
// Everything must end in a reply, an error reply or a closed connection,
// never a read or write out of bounds, a hang or an allocation by a size
// the bytes give.
//
// The input is a list of messages, each: one flag byte, a 16-bit length
// (little-endian), then that many bytes (fewer at the end of the input).
//   bit 0  put this engine's signature digest over bytes 0-15
//   bit 1  put the message's own length, rounded up to 8 (zero-padded),
//          into bytes 16-19
//   bit 2  encipher bytes 20 onward with the server's traffic cipher
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/wire/wiremessage.h"
#include "server/configuration.h"
#include "server/dataserver.h"
#include "server/adminthread.h"

using namespace qorvel;

namespace {

constexpr char TrafficPassword[] = "fuzz-traffic";

std::string GDir;

TQorvelDataServer& Server() {
  // One server for every run; it is never freed (the process ends), its
  // scratch folder goes at exit.
  static TQorvelDataServer* Instance = [] {
    char Template[] = "/tmp/adminmessage_fuzzXXXXXX";
    const char* Dir = mkdtemp(Template);
    if (Dir == nullptr) __builtin_trap();
    GDir = Dir;
    std::atexit([] {
      std::error_code Ignored;
      std::filesystem::remove_all(GDir, Ignored);
    });
    TDataServerSettings S;
    S.ServerName = "Fuzz";
    S.MainAddress = "127.0.0.1";
    S.ConfigFileName = std::string(Dir) + "/server";
    S.EncryptionPassword = TrafficPassword;
    TServerOptions O;
    O.MaxMessageSize = 1 << 20;
    O.DefaultsOnBadFile = true;
    O.LogSink = [](const TDataLogRecord&) {};
    auto* Made = new TQorvelDataServer(S, O);
    TServerConfiguration& C = Made->ServerConfiguration();
    C.AddUser("fuzz", "pw", "", true, 100);
    // Keep no dead session from one run to the next.
    bool Deny = false;
    uint16_t MaxConnect, Timeout, DeadInterval, DeadExpires, MaxDead;
    std::string Temp;
    std::vector<std::string> Auth, Block;
    C.GetServer(Deny, MaxConnect, Timeout, DeadInterval, DeadExpires, MaxDead, Temp, Auth, Block);
    C.ModifyServer(Deny, MaxConnect, Timeout, DeadInterval, DeadExpires, 0, Temp, Auth, Block);
    return Made;
  }();
  return *Instance;
}

std::vector<uint8_t> Messages(const uint8_t* Data, size_t Size) {
  static TWireCipher Cipher = [] {
    TWireCipher C;
    C.Initialize(TrafficPassword);
    return C;
  }();
  std::vector<uint8_t> Out;
  size_t At = 0;
  while (At + 3 <= Size) {
    const uint8_t Flags = Data[At];
    size_t Length = Data[At + 1] | static_cast<size_t>(Data[At + 2]) << 8;
    At += 3;
    if (Length > Size - At) Length = Size - At;
    std::vector<uint8_t> M(Data + At, Data + At + Length);
    At += Length;
    if ((Flags & 1) != 0 && M.size() >= 16) MD5DigestBytes(DataEngine()->FSignatureDigest, M.data());
    if ((Flags & 2) != 0 && M.size() >= 20) {
      M.resize((M.size() + 7) / 8 * 8, 0);
      const int32_t Total = static_cast<int32_t>(M.size());
      std::memcpy(M.data() + 16, &Total, 4);
    }
    if ((Flags & 4) != 0 && M.size() > 20) Cipher.Encrypt(M.data() + 20, static_cast<int32_t>(M.size() - 20));
    Out.insert(Out.end(), M.begin(), M.end());
  }
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TQorvelDataServer& Host = Server();
  const std::vector<uint8_t> Bytes = Messages(Data, Size);
  int Pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0) return 0;
  int Buffer = 1 << 20;
  ::setsockopt(Pair[0], SOL_SOCKET, SO_SNDBUF, &Buffer, sizeof Buffer);
  ::setsockopt(Pair[1], SOL_SOCKET, SO_RCVBUF, &Buffer, sizeof Buffer);
  ::setsockopt(Pair[1], SOL_SOCKET, SO_SNDBUF, &Buffer, sizeof Buffer);
  ::setsockopt(Pair[0], SOL_SOCKET, SO_RCVBUF, &Buffer, sizeof Buffer);
  // Whatever does not fit the socket's buffer at once is left out: the
  // connection is served on this thread after the client has said all.
  ::fcntl(Pair[0], F_SETFL, O_NONBLOCK);
  size_t Sent = 0;
  while (Sent < Bytes.size()) {
    const ssize_t N = ::send(Pair[0], Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL);
    if (N <= 0) break;
    Sent += static_cast<size_t>(N);
  }
  ::shutdown(Pair[0], SHUT_WR);
  TConnectionSettings Settings;
  Settings.TimeOutMs = 100;
  Settings.MaxMessageSize = 1 << 20;
  Settings.EncryptionPassword = TrafficPassword;
  {
    TAdminThread Thread(Host, Settings, nullptr);
    Thread.Serve(Pair[1], "127.0.0.1");
  }
  ::close(Pair[0]);
  ::close(Pair[1]);
  Host.Sessions().CheckForDeadServerSessions();
  return 0;
}
