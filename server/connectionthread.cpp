/*
 * Runs one connection from its first message to its end. Serve works on a duplicated descriptor
 * and resets the per-connection fields, then loops: ProcessReceive unpacks a message, Dispatch
 * runs the virtual HandleReceive, and the packed reply is sent. DoCallback can interrupt a handler
 * to ask the client something; ReceiveCallback then runs a smaller loop of the same kind inside
 * that handler. Both loops share one FWire, so the pending reply is saved and restored around a
 * callback. Session requests, logins and refusals build on these steps through the protected
 * helpers.
 */
#include "server/connectionthread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "engine/engineerror.h"
#include "engine/errors.h"

namespace qorvel {

namespace {

// Lowest client versions that get or send the later fields. A client of version 42500 gets the
// build number (42500 >= 42300) but no unique id (42500 < 43800).
constexpr int64_t VersionBuildNumber = 42300;
constexpr int64_t VersionUniqueID = 43800;
constexpr int32_t ServerBuildNumber = 1;
constexpr char ServerEdition[] = "QORVELEDITION";

}  // namespace

void TBaseThread::HandleSessionRequest(bool Callback, const std::function<bool()>& Bind) {
  // The initializing flag falls once a reply has been sent, so a later connect request fails here,
  // as does one for a thread that already has a session or one served during a callback.
  if (!FWire.InitializingConnection() || SessionHandle() != 0 || Callback) {
    DoInvalidRequest();
    return;
  }
  bool Keep = false;
  try {
    Keep = Bind();
  } catch (const std::exception& E) {
    // Keep is still false after an exception, so the error reply goes out and the connection then
    // ends.
    ProcessException(E, "", "");
  }
  if (!Keep) SetCloseAfterSend(true);
}

// Text goes to the log only; the client sees just Code and an empty body. The connection stays
// open unless the caller also asks for it to close.
void TBaseThread::Refuse(uint16_t Code, TLogEventType Type, const char* Text, const std::string& UserName) {
  LogEvent(TLogCategory::lcWarning, Type, Text, UserName);
  FWire.SetResultCode(Code);
  FWire.BeginPack();
  FWire.EndPack();
}

TBaseThread::TLoginBlock::~TLoginBlock() {
  // explicit_bzero is used because the compiler may drop a plain memset on memory that is about to
  // be freed.
  if (!Password.empty()) explicit_bzero(Password.data(), Password.size());
}

bool TBaseThread::ReadLoginBlock(const std::string& TrafficPassword, TLoginBlock& Login) {
  TWireMessage& W = Wire();
  const int32_t Size = W.UnpackValue<int32_t>();
  // The size comes from the client, so it is checked before it decides an allocation: 0, 12 or
  // more bytes than the message still holds are refused, while 8 or 16 can pass.
  if (Size <= 0 || Size % 8 != 0 || Size > W.RemainingReplySize()) return false;
  std::vector<uint8_t> Block(static_cast<size_t>(Size));
  // Declared after Block, so its destructor runs first, while the bytes still exist. It covers the
  // early returns as well as the normal one.
  struct TWipeBlock {
    std::vector<uint8_t>& Bytes;
    ~TWipeBlock() { explicit_bzero(Bytes.data(), Bytes.size()); }
  } Wipe{Block};
  if (W.Unpack(Block.data(), Size) != Size) return false;
  TWireCipher Cipher;
  Cipher.Initialize(TrafficPassword);
  Cipher.Decrypt(Block.data(), Size);
  const size_t UserLength = Block[0];
  const size_t PasswordAt = 1 + UserLength;
  // For user "bob" and password "xyz" the bytes are 3, b, o, b, 3, x, y, z: PasswordAt is 4 and 4
  // + 1 + 3 = 8 just fits. The first test must come first, since it keeps the read of
  // Block[PasswordAt] inside the block. Bytes left after the password are ignored.
  if (PasswordAt >= Block.size() || PasswordAt + 1 + Block[PasswordAt] > Block.size()) return false;
  Login.User.assign(reinterpret_cast<const char*>(Block.data() + 1), UserLength);
  Login.Password.assign(reinterpret_cast<const char*>(Block.data() + PasswordAt + 1), Block[PasswordAt]);
  return true;
}

bool TBaseThread::AdmitLogin(uint16_t Refusal, const char* Text) {
  if (FSettings.Logins == nullptr) return true;
  const TLoginLimiter::TVerdict Verdict = FSettings.Logins->Attempt(FClientAddress);
  // A lockout raises only this connection's count; the limiter's Failed is not called, as no
  // password was checked.
  if (Verdict.LockedOut) {
    ++FLoginFailures;
    Refuse(Refusal, TLogEventType::leInvalidLogin, Text);
    return false;
  }
  // The wait is cut short when the server stops or the client goes.
  const auto Until = TLoginLimiter::TClock::now() + std::chrono::milliseconds(Verdict.DelayMs);
  while (TLoginLimiter::TClock::now() < Until) {
    if (Stopped()) {
      Refuse(Refusal, TLogEventType::leInvalidLogin, Text);
      return false;
    }
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - TLoginLimiter::TClock::now());
    // Sleeping at most 20 ms at a time lets the loop test Stopped again soon, even when the whole
    // delay is long.
    std::this_thread::sleep_for(std::min(Left, std::chrono::milliseconds(20)));
  }
  return true;
}

void TBaseThread::LoginFailed() {
  // The connection's own count rises even without a limiter. A later success clears the address in
  // the limiter but leaves this count as it is.
  ++FLoginFailures;
  if (FSettings.Logins != nullptr) FSettings.Logins->Failed(FClientAddress);
}

void TBaseThread::LoginSucceeded() {
  if (FSettings.Logins != nullptr) FSettings.Logins->Succeeded(FClientAddress);
}

void TBaseThread::ReadIdentity() {
  FWire.UnpackString(FClientProcess);
  FClientThread = FWire.UnpackValue<int32_t>();
}

// Items are unpacked in wire order. The version must be known before the end of the list, because
// it decides whether a unique id follows; reading one that an older client did not send would
// misread the message.
TSessionIdentity TBaseThread::ReadReconnect(int32_t& Handle) {
  FClientVersion = FWire.UnpackValue<int64_t>();
  Handle = FWire.UnpackValue<int32_t>();
  FClientEncrypted = FWire.UnpackBoolean();
  ReadIdentity();
  TSessionIdentity Identity;
  if (FClientVersion >= VersionUniqueID) FWire.UnpackString(Identity.UniqueID);
  Identity.Process = FClientProcess;
  Identity.Thread = FClientThread;
  Identity.Version = FClientVersion;
  FWire.SetPeerVersion(FClientVersion);
  return Identity;
}

// Relies on FClientVersion being set already. Older clients get a shorter reply, so the order of
// the items and both version tests are part of the protocol.
void TBaseThread::PackSessionReply(int32_t Handle, const std::string& UniqueID) {
  FWire.SetResultCode(0);
  FWire.BeginPack();
  FWire.PackValue<int32_t>(Handle);
  FWire.PackValue<int64_t>(WireEngineVersion);
  if (FClientVersion >= VersionBuildNumber) FWire.PackValue<int32_t>(ServerBuildNumber);
  FWire.PackString(ServerEdition);
  if (FClientVersion >= VersionUniqueID) FWire.PackString(UniqueID);
  FWire.EndPack();
}

TBaseThread::TBaseThread(const TConnectionSettings& Settings, const std::atomic<bool>* Stop)
    : FSettings(Settings),
      FStop(Stop),
      FThreadID(static_cast<int32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0x7FFFFFFF)) {
  FCipher.Initialize(FSettings.EncryptionPassword);
}

TBaseThread::~TBaseThread() = default;

void TBaseThread::CloseConnection() {
  // Shutting the socket down (not closing it) makes a read on another
  // thread return at once and leaves the descriptor to its owner.
  int Socket = FSocket.load();
  // FSocket is -1 outside Serve, and then there is nothing to shut down.
  if (Socket >= 0) ::shutdown(Socket, SHUT_RDWR);
}

void TBaseThread::HandleReceive(uint16_t /*RequestCode*/, bool /*Callback*/) { FWire.PackInvalidRequest(); }

void TBaseThread::LogEvent(TLogCategory Category, TLogEventType Type, const std::string& Text,
                           const std::string& UserName) {
  if (!FSettings.Log) return;
  TLogClient Client;
  Client.Version = FClientVersion;
  Client.Address = FClientAddress;
  Client.Encrypted = FClientEncrypted;
  Client.User = UserName;
  Client.Request = FWire.GetReceivedCode();
  Client.Thread = FThreadID;
  Client.Session = FSessionHandle;
  FSettings.Log(Category, Type, Text, Client);
}

void TBaseThread::LogException(const std::exception& E, const std::string& UserName,
                               const std::string& AdditionalInfo) {
  // The record errors of everyday work are the client's business.
  if (const auto* Engine = dynamic_cast<const EQORVELEngineError*>(&E)) {
    // These errors skip the log only; ProcessException still sends them to the client.
    switch (Engine->ErrorCode) {
      case QORVEL_KEYVIOL:
      case QORVEL_KEYORRECDELETED:
      case QORVEL_NOCURRREC:
      case QORVEL_RECNOTFOUND:
        return;
      default:
        break;
    }
  }
  std::string Text = std::string("Engine error [") + E.what() + "]";
  if (!AdditionalInfo.empty()) Text += " Additional info [" + AdditionalInfo + "]";
  LogEvent(TLogCategory::lcError, TLogEventType::leNone, Text, UserName);
}

void TBaseThread::ProcessException(const std::exception& E, const std::string& UserName,
                                   const std::string& AdditionalInfo) {
  LogException(E, UserName, AdditionalInfo);
  FWire.SetResultCode(TWireMessage::ExceptionResultCode(E));
  FWire.BeginPack();
  FWire.PackException(E);
  FWire.EndPack();
}

bool TBaseThread::Stopped() const {
  return (FStop != nullptr && FStop->load()) || FConnection == nullptr || !FConnection->Connected();
}

void TBaseThread::Serve(int Socket, const std::string& RemoteAddress) {
  std::atomic<int32_t>* Handshaking = FSettings.Handshaking;
  // fetch_add returns the count before this connection. With a cap of 16 the sixteenth sees 15 and
  // goes on; the seventeenth sees 16, takes its own count back and leaves.
  if (Handshaking != nullptr && Handshaking->fetch_add(1) >= FSettings.MaxHandshaking) {
    Handshaking->fetch_sub(1);
    return;
  }
  // Clearing the pointer makes a second call harmless, so the count drops exactly once however
  // Serve ends. The pointer also tells the loop whether the first exchange is still to come.
  auto HandshakeDone = [&] {
    if (Handshaking != nullptr) Handshaking->fetch_sub(1);
    Handshaking = nullptr;
  };
  int Own = ::dup(Socket);
  if (Own < 0) {
    HandshakeDone();
    return;
  }
  TDataSocket Connection(Own);
  FConnection = &Connection;
  FSocket = Own;
  FClientAddress = RemoteAddress;
  FClientProcess.clear();
  FClientThread = 0;
  FClientEncrypted = false;
  FClientVersion = 0;
  FSessionHandle = 0;
  FCloseAfterSend = false;
  FCallbackDepth = 0;
  FLoginFailures = 0;
  // With the default settings the first message has 10 seconds instead of 300; the longer limit is
  // set after the first exchange.
  FWire.SetTimeOut(Handshaking != nullptr ? std::min(FSettings.HandshakeTimeOutMs, FSettings.TimeOutMs)
                                          : FSettings.TimeOutMs);
  FWire.SetMaxMessageSize(FSettings.MaxMessageSize);
  FWire.SetCipher(&FCipher);
  FWire.SetEncrypted(false);
  FWire.SetPeerVersion(WireEngineVersion);
  FWire.SetInitializingConnection(true);
  FWire.SetStopFlag(FStop);
  try {
    while (Connection.Connected() && (FStop == nullptr || !FStop->load())) {
      if (FWire.Receive(Connection) != woReceived) break;  // silent too long, closed, or malformed
      bool Continue = ProcessReceive(Connection);
      if (Handshaking != nullptr) {
        HandshakeDone();
        FWire.SetTimeOut(FSettings.TimeOutMs);
      }
      if (!Continue) break;
    }
  } catch (const std::exception& E) {
    LogEvent(TLogCategory::lcError, TLogEventType::leNone, std::string("Internal error [") + E.what() + "]");
  }
  // Needed when the loop ended before a first message was processed; otherwise it does nothing.
  HandshakeDone();
  try {
    // Reset has its own try block so that an exception from it cannot skip the clearing below.
    // FConnection would otherwise keep pointing at the local Connection after the return.
    Reset();
  } catch (const std::exception& E) {
    LogEvent(TLogCategory::lcError, TLogEventType::leNone, std::string("Internal error [") + E.what() + "]");
  }
  FSocket = -1;
  FConnection = nullptr;
  FWire.ShrinkBuffers();
}

bool TBaseThread::Dispatch(bool Callback) {
  FNoReply = false;
  const uint16_t Code = FWire.GetReceivedCode();
  try {
    // Success is the starting point; a handler changes the code only to report something else.
    FWire.SetResultCode(0);
    HandleReceive(Code, Callback);
  } catch (const std::exception& E) {
    ProcessException(E, LogUserName(), "");
  }
  // A ping only keeps the connection alive: it has no reply.
  return !Stopped() && !FNoReply && Code != REQUEST_PING;
}

bool TBaseThread::ProcessReceive(TDataSocket& Socket) {
  try {
    FWire.BeginUnpack();
  } catch (const std::exception& E) {
    // The payload does not fit or does not inflate: the stream cannot be
    // trusted any further.
    LogException(E, "", "");
    LogEvent(TLogCategory::lcError, TLogEventType::leNone,
             std::string("Internal error processing request [") + E.what() + "]");
    return false;
  }
  // The reply uses the compression that the request's header named.
  FWire.SetCompression(FWire.ReceivedHeader().Compression);
  // Starts true so that a request without a reply, such as a ping, does not count as a failed send
  // and end the connection.
  bool Sent = true;
  if (Dispatch(false)) {
    Sent = FWire.Send(Socket);
    // Only the first exchange travels plain.
    FWire.SetInitializingConnection(false);
  }
  FWire.ShrinkBuffers();
  return Sent && !FCloseAfterSend && !Stopped();
}

// Runs inside a handler that waits for its answer. Requests served here are dispatched with
// Callback true, which makes HandleSessionRequest refuse to bind a session.
TWireOutcome TBaseThread::ReceiveCallback() {
  while (!Stopped()) {
    const TWireOutcome Outcome = FWire.Receive(*FConnection);
    if (Outcome != woReceived) return Outcome;
    try {
      FWire.BeginUnpack();
    } catch (const std::exception& E) {
      LogEvent(TLogCategory::lcError, TLogEventType::leNone,
               std::string("Internal error processing request [") + E.what() + "]");
      // The shutdown also makes the outer loop end once the waiting handler has returned.
      CloseConnection();
      return woFailed;
    }
    if (FWire.GetReceivedCode() == REQUEST_CALLBACKRESPONSE) return woReceived;
    // Another request of the same client while it is being asked: served
    // now (the session is already held by this thread).
    if (!Dispatch(true)) {
      // Dispatch answers false both for a stop and for a request without a reply. Only the stop
      // ends the wait; after a ping the loop goes on reading.
      if (Stopped()) return woNoData;
      continue;
    }
    if (!FWire.Send(*FConnection)) {
      CloseConnection();
      return woNoData;
    }
  }
  return woNoData;
}

TWireOutcome TBaseThread::DoCallback(uint16_t Type, const std::function<void(TWireMessage&)>& PackItems,
                                     bool WantAnswer) {
  if (FCallbackDepth > 0 || FConnection == nullptr) return woNoData;
  // The destructor restores the reply on the early return, after an answer and when PackItems
  // throws, so the handler can go on packing where it left off.
  struct TRoundTrip {
    TBaseThread& Thread;
    explicit TRoundTrip(TBaseThread& T) : Thread(T) {
      ++Thread.FCallbackDepth;
      Thread.FWire.SaveReply();
    }
    ~TRoundTrip() {
      Thread.FWire.RestoreReply();
      --Thread.FCallbackDepth;
    }
  } RoundTrip(*this);
  FWire.BeginCallback(Type);
  if (PackItems) PackItems(FWire);
  FWire.EndPack();
  if (!FWire.Send(*FConnection)) {
    CloseConnection();
    return woFailed;
  }
  // Without a wanted answer, woReceived means only that the callback was sent.
  return WantAnswer ? ReceiveCallback() : woReceived;
}

}  // namespace qorvel
