// The connection of a remote session: connect and handshake, login,
// reconnect, the request lock, sending and receiving with timeouts and the
// callback replies the session answers itself, pings, trace records, logout.
//
// Every wait on the socket has a deadline (the session's timeout), so a peer
// that stops answering costs a thread at most that long. The login password
// is wiped as soon as the login is over and never goes into a trace record or
// an error context.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "foundation/platform.h"
#include "host/datetime.h"
#include "host/sysutils.h"

namespace qorvel {

namespace {

// Lowest FRemoteEngineVersion for which each optional part of the protocol is used. A peer
// reporting 43000, for example, sends a build number in its handshake reply but no unique ID.
constexpr int64_t VersionBuildNumber = 42300;
constexpr int64_t VersionUniqueID = 43800;
constexpr int64_t VersionMemoryTables = 42000;

// Callback types the session answers inside Receive.
constexpr uint16_t CallbackPassword = 0;
constexpr uint16_t CallbackProcedureProgress = 7;

// Zeroes the bytes before the string is emptied, since clear() alone only drops the length.
// explicit_bzero is used because a plain memset on a buffer that is about to be discarded may be
// optimised away.
void Wipe(std::string& Text) {
  if (!Text.empty()) explicit_bzero(Text.data(), Text.size());
  Text.clear();
}

// Unsigned subtraction keeps the result right across one wrap of the tick counter: a start of
// 0xFFFFFFF0 and a present count of 0x10 give 0x20, or 32 ticks.
uint32_t TicksSince(uint32_t Start) { return OSGetTickCount() - Start; }

// Removes the progress reporters of one send or receive on every path: they
// refer to the caller's frame.
struct TProgressScope {
  explicit TProgressScope(TWireMessage& Wire) : FWire(Wire) {}
  ~TProgressScope() {
    FWire.SetSendProgress({});
    FWire.SetReceiveProgress({});
  }
  // Not copyable, because the destructor of a copy would clear the reporters while the original
  // exchange still uses them.
  TProgressScope(const TProgressScope&) = delete;
  TProgressScope& operator=(const TProgressScope&) = delete;
  TWireMessage& FWire;
};

}  // namespace

// --- The ping thread ---

TPingThread::TPingThread(TDataSession* Owner) : FDataSession(Owner), FEvent(OSAllocEvent()) {
  // Started in the body rather than the initialiser list, so FEvent and the other members are
  // initialised before Execute touches them.
  FThread = std::thread([this] { Execute(); });
}

// The order matters: the thread is told to stop, then joined, and only then is the event it waits
// on released. The join lasts as long as a ping that is already under way.
TPingThread::~TPingThread() {
  Terminate();
  if (FThread.joinable()) FThread.join();
  OSDeAllocEvent(FEvent);
}

void TPingThread::Ping() { OSSetEvent(FEvent); }

void TPingThread::Terminate() {
  // Set before the event is signalled, so that the woken loop sees the flag and leaves instead of
  // sending one more ping.
  FTerminated = true;
  OSSetEvent(FEvent);
}

void TPingThread::Execute() {
  while (!FTerminated) {
    // Woken by the ping timer or by Terminate; the ping itself has the
    // session's deadline on every socket wait.
    if (OSWaitForEvent(FEvent, OSInfinite) != OSWaitSignaled) break;
    if (FTerminated) break;
    FDataSession->SendPing();
  }
}

// --- Connection ---

void TDataSession::ConfigureWire() {
  FWire.SetCompression(FCompression);
  FWire.SetPeerVersion(FRemoteEngineVersion != 0 ? FRemoteEngineVersion : WireEngineVersion);
  FWire.SetCipher(FEncryptData.get());
  FWire.SetEncrypted(FIsEncrypted);
  FWire.SetInitializingConnection(FInitializingConnection);
  // Seconds become milliseconds. SetTimeOut accepts at most 65535, which gives 65,535,000 and fits
  // in an int32_t.
  FWire.SetTimeOut(static_cast<int32_t>(FTimeOut) * 1000);
  FWire.SetMaxMessageSize(FDataEngine->FMaxMessageSize);
}

// Closes the connection and raises Code. The socket error has to be read first, because Disconnect
// destroys FSocket. Callers count on this not returning: they carry on as if the failed condition
// could not hold.
void TDataSession::FailConnection(uint16_t Code, const std::string& UserName) {
  if (FSocket && FSocket->LastError() != 0) FDataEngine->SetSocketErrorNumber(FSocket->LastError());
  Disconnect();
  FDataEngine->RaiseError(Code, {.RemoteName = GetRemoteLocation(), .UserName = UserName});
}

bool TDataSession::OpenSocket() {
  FSocket = std::make_unique<TDataSocket>();
  // A host name, when given, is what the session is known by; it wins over
  // the address.
  const std::string Address = FHost.empty() ? FAddress : std::string();
  const int32_t TimeoutMs = static_cast<int32_t>(FTimeOut) * 1000;
  // Checked before the cast to uint16_t, which would otherwise turn 65536 into port 0. The callers
  // handle false like any other failed open.
  if (FPort < 0 || FPort > 65535) return false;
  return FSocket->Open(FHost, Address, static_cast<uint16_t>(FPort), FService, TimeoutMs);
}

// Starts a new remote session: what was learned from an earlier server is forgotten, the socket is
// opened, the cipher is built and the handshake is run. Does nothing when already connected.
// Reconnect, in contrast, keeps the remote identity and the cipher.
void TDataSession::Connect() {
  if (FConnected) return;
  FReconnectStopAsking = false;
  const uint32_t Start = OSGetTickCount();
  FRemoteID = 0;
  FRemoteUniqueID.clear();
  FRemoteEngineVersion = 0;
  FRemoteEngineBuildNumber = 0;
  if (!OpenSocket()) FailConnection(QORVEL_REMOTECONNECT);
  // Must be set before the handshake. InternalSend and Receive refuse to work without it, and
  // CheckForConnection in SetConnectionParams would try to reconnect.
  FConnected = true;
  Trace(teConnect, TicksSince(Start));
  try {
    FEncryptData.reset();
    FEncryptDigest = MD5String(FEncryptPassword);
    auto Cipher = std::make_unique<TWireCipher>();
    Cipher->Initialize(FEncryptPassword);
    FEncryptData = std::move(Cipher);
  } catch (...) {
    FailConnection(QORVEL_REMOTECONNECT);
  }
  // Passed to FWire by ConfigureWire, so it has to cover the whole handshake and be cleared on the
  // failure path too; otherwise later requests would still be marked as part of a handshake.
  FInitializingConnection = true;
  try {
    SetConnectionParams();
  } catch (...) {
    FInitializingConnection = false;
    throw;
  }
  FInitializingConnection = false;
}

// Used by both connect and reconnect so that the identity has one form. Computer name and process
// ID are joined without a separator, so HOST and 1234 give HOST1234; the thread ID follows as a
// separate value.
void TDataSession::PackProcessIdentity() {
  PackString(OSGetComputerName() + std::to_string(OSGetProcessID()));
  FWire.PackValue<uint32_t>(OSGetThreadID());
}

void TDataSession::SetConnectionParams() {
  std::lock_guard<std::recursive_mutex> Guard(FSessionLock);
  CheckForConnection(true);
  SetRequestCode(REQUEST_CONNECTPARAMS);
  BeginPack();
  FWire.PackValue<int64_t>(WireEngineVersion);
  FWire.PackBoolean(FIsEncrypted);
  PackProcessIdentity();
  EndPack();
  SendReceive();
  if (GetResultCode() != 0) FailConnection(GetResultCode());
  try {
    // The items must be read in the order they were packed, and the version comes before those
    // that depend on it. Edition is not used further, but has to be unpacked to reach the unique
    // ID behind it.
    FRemoteID = FWire.UnpackValue<int32_t>();
    FRemoteEngineVersion = FWire.UnpackValue<int64_t>();
    FRemoteEngineBuildNumber = FRemoteEngineVersion >= VersionBuildNumber ? FWire.UnpackValue<int32_t>() : 0;
    std::string Edition;
    UnpackString(Edition);
    if (FRemoteEngineVersion >= VersionUniqueID) UnpackString(FRemoteUniqueID);
  } catch (...) {
    // A handshake reply without its items is not a server we can talk to.
    FailConnection(QORVEL_REMOTECONNECT);
  }
  FWire.ShrinkBuffers();
}

// Opens a new socket for the existing remote session. FRemoteID and FRemoteUniqueID are left as
// they are because SetReconnectionParams sends them to identify that session.
void TDataSession::Reconnect() {
  if (FConnected) return;
  const uint32_t Start = OSGetTickCount();
  if (!OpenSocket()) FailConnection(QORVEL_REMOTECONNECT);
  FConnected = true;
  Trace(teReconnect, TicksSince(Start));
  FInitializingConnection = true;
  try {
    SetReconnectionParams();
  } catch (...) {
    FInitializingConnection = false;
    throw;
  }
  FInitializingConnection = false;
}

void TDataSession::SetReconnectionParams() {
  CheckForConnection(true);
  // The request that was packed before the connection dropped goes again
  // unchanged after the reconnect.
  FWire.SaveReply();
  // EndPack overwrites FLastRequestHeader with the reconnect request, so the header of the
  // interrupted request is put back afterwards, on success and on failure alike.
  const TRequestHeader SavedHeader = FLastRequestHeader;
  uint16_t Result = 0;
  try {
    SetRequestCode(REQUEST_RECONNECT);
    BeginPack();
    FWire.PackValue<int64_t>(WireEngineVersion);
    FWire.PackValue<int32_t>(FRemoteID);
    FWire.PackBoolean(FIsEncrypted);
    PackProcessIdentity();
    if (FRemoteEngineVersion >= VersionUniqueID) PackString(FRemoteUniqueID);
    EndPack();
    SendReceive();
    // Taken before RestoreReply, while the answer to the reconnect request is still the current
    // reply. It is judged only after the saved state is back in place.
    Result = GetResultCode();
  } catch (...) {
    FWire.RestoreReply();
    FLastRequestHeader = SavedHeader;
    throw;
  }
  FWire.RestoreReply();
  FLastRequestHeader = SavedHeader;
  if (Result != 0) FailConnection(Result);
}

// Returns false and leaves both flags untouched when no callback is set, so the caller's defaults
// decide.
bool TDataSession::CheckReconnect(bool& Continue, bool& StopAsking) {
  if (!FReconnectCallback) return false;
  FReconnectCallback(FReconnectClientData, Continue, StopAsking);
  return true;
}

// Asks the application before reconnecting; without a callback it reconnects straight away. If the
// callback declines and also sets StopAsking, the flag survives the Abort, and later calls abort
// without asking until Connect clears it.
void TDataSession::HandleReconnect() {
  if (FReconnectStopAsking) Abort();
  bool Continue = true;
  CheckReconnect(Continue, FReconnectStopAsking);
  if (!Continue) Abort();
  FReconnectStopAsking = false;
  Reconnect();
}

// Makes sure there is a connection before a request is packed. SendPing passes false, so a ping
// reconnects without calling the reconnect callback.
void TDataSession::CheckForConnection(bool Interactive) {
  if (FConnected) return;
  if (Interactive)
    HandleReconnect();
  else
    Reconnect();
}

// Can be called repeatedly, and with the session lock already held, as the mutex is recursive.
// FLoggedIn is left alone: a dropped connection does not end the remote session, which Reconnect
// can take up again.
void TDataSession::Disconnect() {
  std::lock_guard<std::recursive_mutex> Guard(FSessionLock);
  if (FConnected) {
    const uint32_t Start = OSGetTickCount();
    if (FSocket) FSocket->Close();
    FConnected = false;
    Trace(teDisconnect, TicksSince(Start));
  }
  FSocket.reset();
}

bool TDataSession::SocketConnected() const { return FSocket && FSocket->Connected(); }

bool TDataSession::WaitForData(int32_t Timeout) { return FSocket && FSocket->WaitForData(Timeout); }

int32_t TDataSession::SendBuffer(const void* Buffer, int32_t Count) {
  return FSocket ? FSocket->SendBuffer(Buffer, Count) : -1;
}

int32_t TDataSession::ReceiveBuffer(void* Buffer, int32_t Count) {
  return FSocket ? FSocket->ReceiveBuffer(Buffer, Count) : -1;
}

// --- Login and logout ---

bool TDataSession::DoLogin() {
  if (!FLoginCallback) return false;
  return FLoginCallback(FLoginClientData, FUserName, FPassword);
}

void TDataSession::SetPassword(const std::string& Value) {
  // Wiped before the assignment, which might otherwise move to a new buffer and release the old
  // one with the former password still in it. Value must therefore not refer to FPassword itself.
  Wipe(FPassword);
  FPassword = Value;
}

// Tries the stored name and password first if both are present, then asks the login callback.
// Three rejections by the server end it, the stored pair counting as one of them. Any other error
// code fails at once. The connection must already be open, because Send does not reconnect.
void TDataSession::Login() {
  int Attempts = 0;
  bool UseStored = !FUserName.empty() && !FPassword.empty();
  for (;;) {
    if (!UseStored && !DoLogin()) {
      Wipe(FPassword);
      Disconnect();
      Abort();
    }
    UseStored = false;
    const size_t UserLength = FUserName.size();
    const size_t PasswordLength = FPassword.size();
    // Two length bytes plus both texts, rounded up to a multiple of 8. A 5-byte name and an 8-byte
    // password need 15 bytes and give 16; the last byte stays zero.
    const size_t Size = (UserLength + PasswordLength + 2 + 7) / 8 * 8;
    if (Size > static_cast<size_t>(FWire.MaxMessageSize())) {
      Wipe(FPassword);
      FailConnection(QORVEL_REMOTEINVLOGIN, FUserName);
    }
    std::vector<uint8_t> Block(Size, 0);
    // Each length is stored in a single byte, so a longer text is cut to its first 255 bytes. Size
    // was computed from the full lengths, so the copies below always fit in the block.
    const size_t UserBytes = std::min<size_t>(UserLength, 255);
    const size_t PasswordBytes = std::min<size_t>(PasswordLength, 255);
    Block[0] = static_cast<uint8_t>(UserBytes);
    std::memcpy(Block.data() + 1, FUserName.data(), UserBytes);
    Block[1 + UserBytes] = static_cast<uint8_t>(PasswordBytes);
    std::memcpy(Block.data() + 2 + UserBytes, FPassword.data(), PasswordBytes);
    if (FEncryptData)
      FEncryptData->Encrypt(Block.data(), static_cast<int32_t>(Size));
    else
      TWireCipher().Encrypt(Block.data(), static_cast<int32_t>(Size));
    uint16_t Result = 0;
    try {
      SetRequestCode(REQUEST_LOGIN);
      BeginPack();
      FWire.PackValue<int32_t>(static_cast<int32_t>(Size));
      Pack(Block.data(), static_cast<int32_t>(Size));
      explicit_bzero(Block.data(), Block.size());
      EndPack();
      Send();
      // The enciphered block stays in the send buffer no longer than needed.
      explicit_bzero(GetSendBuffer(), static_cast<size_t>(FWire.SendBufferSize()));
      uint16_t CallbackType = 0;
      Receive(CallbackType);
      Result = GetResultCode();
    } catch (...) {
      explicit_bzero(Block.data(), Block.size());
      Wipe(FPassword);
      throw;
    }
    FWire.ShrinkBuffers();
    if (Result == 0) break;
    if (Result != QORVEL_REMOTEINVLOGIN) {
      Wipe(FPassword);
      FailConnection(Result, FUserName);
    }
    // After a rejection both fields are emptied, and as UseStored is already false, the next round
    // has to get them from the login callback.
    Wipe(FPassword);
    FUserName.clear();
    if (++Attempts >= 3) FailConnection(QORVEL_REMOTEINVLOGIN);
  }
  // Reconnects re-attach by session handle; the password is not needed
  // again and is not kept.
  Wipe(FPassword);
  FLoggedIn = true;
  StartPinging();
}

void TDataSession::Logout() { SendLogout(true); }

// Tells the server that the session ends, without waiting for a reply. With MayReconnect a failed
// send is repeated once over a new connection; without it, only the present connection is tried.
// If nothing could be sent, FLoggedIn stays true.
void TDataSession::SendLogout(bool MayReconnect) {
  if (!FLoggedIn) return;
  // Has to come before the lock is taken. StopPinging joins the ping thread, and a ping in
  // progress may itself be waiting for the session lock, so joining with the lock held would
  // deadlock.
  StopPinging();
  StartRemoteRequest();
  try {
    if (MayReconnect) CheckForConnection(true);
    SetRequestCode(REQUEST_LOGOUT);
    BeginPack();
    EndPack();
    bool Sent = InternalSend();
    if (!Sent && MayReconnect) {
      Disconnect();
      HandleReconnect();
      Sent = InternalSend();
    }
    if (Sent) {
      FLoggedIn = false;
      Disconnect();
    }
  } catch (...) {
    // A logout never fails for the caller; a session the server could not
    // be told about stays there as a dead one until its dead-session check.
  }
  EndRemoteRequest();
}

void TDataSession::SetSessionParams() {
  // Outside the try block, so that the handler unlocks only a lock that was really taken. The
  // other requests here follow the same pattern.
  StartRemoteRequest();
  try {
    SetRequestCode(REQUEST_SESSIONPARAMS);
    BeginPack();
    FWire.PackBoolean(FForceBufferFlush);
    FWire.PackBoolean(FStrictChangeDetection);
    FWire.PackValue<uint8_t>(FLockRetries);
    FWire.PackValue<uint16_t>(FLockWait);
    FWire.PackValue<uint8_t>(FLockProtocol);
    FWire.PackValue<uint16_t>(FProgress);
    EndPack();
    SendReceive();
    CheckForException();
  } catch (...) {
    EndRemoteRequest();
    throw;
  }
  EndRemoteRequest();
}

void TDataSession::RemoveAllRemoteMemoryTables() {
  // Older servers are left alone: the call simply returns without sending anything.
  if (FRemoteEngineVersion < VersionMemoryTables) return;
  StartRemoteRequest();
  try {
    CheckForConnection(true);
    SetRequestCode(REQUEST_DELALLMEMTABLES);
    BeginPack();
    PackString(OSGetComputerName());
    EndPack();
    SendReceive();
    CheckForException();
  } catch (...) {
    EndRemoteRequest();
    throw;
  }
  EndRemoteRequest();
}

// --- Requests ---

void TDataSession::StartRemoteRequest() { FSessionLock.lock(); }

// The buffers are shrunk while the lock is still held, since FWire is shared by all requests of
// the session, pings included.
void TDataSession::EndRemoteRequest() {
  FWire.ShrinkBuffers();
  FSessionLock.unlock();
}

// Finishes a request after the current settings have been handed to FWire, and keeps a copy of its
// header. Every BeginPack needs this call before the message is sent.
void TDataSession::EndPack() {
  ConfigureWire();
  FWire.EndPack();
  FLastRequestHeader = ToRequestHeader(FWire.SentHeader());
}

// Reports only when the percentage has grown by at least GetProgressPercent() since the last
// report. With a step of 5 and a last report at 10, 14 is skipped and 15 is reported. A negative
// LastPercent means nothing was reported yet, so the first call always goes through. A total of 0
// counts as 100 percent.
void TDataSession::ReportProgress(bool Sending, int64_t Done, int64_t Total, int32_t& LastPercent) {
  const int32_t Percent = Total > 0 ? static_cast<int32_t>(Done * 100 / Total) : 100;
  if (LastPercent >= 0 && Percent - LastPercent < GetProgressPercent()) return;
  LastPercent = Percent;
  if (Sending)
    DoSendProgress(static_cast<int32_t>(Done), Percent);
  else
    DoReceiveProgress(static_cast<int32_t>(Done), Percent);
}

// Sends the packed request and returns false, rather than raising, when there is no connection or
// the send fails. That lets SendLogout and SendPing reconnect and try again; Send turns the same
// result into an exception.
bool TDataSession::InternalSend() {
  if (!FSocket || !FConnected) return false;
  // Every reply answers the request sent just before it: bytes that are
  // already there before a request goes are no answer to it (a reply sent
  // twice, or one for a request that was given up). Taken as this request's
  // reply they would report what the server never said, so the connection
  // is not trusted any further.
  if (FSocket->HasPendingBytes()) {
    Disconnect();
    return false;
  }
  ConfigureWire();
  const bool Report = !FPinging && FSendCallback;
  int32_t LastPercent = -1;
  // Declared after LastPercent and so destroyed before it: the reporter that refers to LastPercent
  // is gone before the variable is.
  TProgressScope Scope(FWire);
  if (Report) {
    DoSendProgress(0, 0);
    LastPercent = 0;
    FWire.SetSendProgress([this, &LastPercent](int64_t Done, int64_t Total) {
      // The final step is left out here, because the 100 percent report is made once, after the
      // send has succeeded.
      if (Done < Total) ReportProgress(true, Done, Total, LastPercent);
    });
  } else {
    FWire.SetSendProgress({});
  }
  const uint32_t Start = OSGetTickCount();
  bool Sent = false;
  // A progress callback that raises part way leaves half a request behind.
  CallDuringExchange([&] { Sent = FWire.Send(*FSocket); });
  FWire.SetSendProgress({});
  if (!Sent) {
    if (FSocket->LastError() != 0) FDataEngine->SetSocketErrorNumber(FSocket->LastError());
    return false;
  }
  if (Report) CallDuringExchange([&] { DoSendProgress(FWire.SendSize(), 100); });
  Trace(teRequest, TicksSince(Start));
  return true;
}

void TDataSession::Send() {
  if (!InternalSend()) FailConnection(QORVEL_REMOTECOMMLOST);
}

// Reads replies until one is meant for the caller, answering password and procedure progress
// callbacks itself along the way. CallbackType is set only when the result code is
// QORVEL_REMOTECALLBACK, so check the code first: the 0 that callers start with equals
// CallbackPassword. For other callback types it returns with the rest of the message still to be
// unpacked.
void TDataSession::Receive(uint16_t& CallbackType) {
  for (;;) {
    if (!FSocket || !FConnected) FailConnection(QORVEL_REMOTECOMMLOST);
    ConfigureWire();
    const bool Report = !FPinging && FReceiveCallback;
    int32_t LastPercent = -1;
    TProgressScope Scope(FWire);
    if (Report)
      FWire.SetReceiveProgress([this, &LastPercent](int64_t Done, int64_t Total) {
        if (Done < Total) ReportProgress(false, Done, Total, LastPercent);
      });
    else
      FWire.SetReceiveProgress({});
    // Taken anew in each round, so the traced time covers this one reply and not earlier timeouts
    // or callbacks.
    const uint32_t Start = OSGetTickCount();
    const TWireOutcome Outcome = FWire.Receive(*FSocket);
    FWire.SetReceiveProgress({});
    if (Outcome == woNoData) {
      bool StayConnected = false;
      bool Asked = false;
      // StayConnected starts as false, so a timeout callback has to ask explicitly for more
      // waiting. If it does, the loop waits again with a fresh deadline; with no callback set, the
      // timeout counts as a lost connection.
      CallDuringExchange([&] { Asked = DoTimeout(StayConnected); });
      if (!Asked) FailConnection(QORVEL_REMOTECOMMLOST);
      if (!StayConnected) {
        Disconnect();
        Abort();
      }
      continue;
    }
    if (Outcome != woReceived) FailConnection(QORVEL_REMOTECOMMLOST);
    const int32_t WireSize = FWire.ReceivedHeader().TotalSize;
    if (Report) CallDuringExchange([&] { DoReceiveProgress(WireSize, 100); });
    try {
      FWire.BeginUnpack();
    } catch (...) {
      // A reply that does not decode leaves the stream out of step.
      FailConnection(QORVEL_REMOTECOMMLOST);
    }
    FReplyHeader = ToReplyHeader(FWire.ReceivedHeader());
    if (FTracing && FTraceCallback) {
      TDataTraceRecord Record;
      Record.EventType = teReply;
      Record.ElapsedTime = TicksSince(Start);
      Record.RemoteReplyResultID = GetResultCode();
      Record.RemoteReplyResultName = TranslateErrorConstant(GetResultCode());
      Record.RemoteReplySize = WireSize;
      DoTrace(Record);
    }
    if (GetResultCode() != QORVEL_REMOTECALLBACK) return;
    CallbackType = FWire.UnpackValue<uint16_t>();
    if (CallbackType == CallbackPassword) {
      bool Answer = false;
      CallDuringExchange([&] { Answer = AskForPassword(); });
      SetRequestCode(REQUEST_CALLBACKRESPONSE);
      BeginPack();
      FWire.PackBoolean(Answer);
      EndPack();
      Send();
    } else if (CallbackType == CallbackProcedureProgress) {
      std::string Status;
      UnpackString(Status);
      const uint16_t PercentDone = FWire.UnpackValue<uint16_t>();
      // The server's flag is the starting value handed to the progress handler, and whatever it
      // holds afterwards goes back as the answer.
      bool AbortFlag = FWire.UnpackBoolean();
      CallDuringExchange([&] { DoProcedureProgress(Status, PercentDone, AbortFlag); });
      SetRequestCode(REQUEST_CALLBACKRESPONSE);
      BeginPack();
      FWire.PackBoolean(AbortFlag);
      EndPack();
      Send();
    } else {
      return;
    }
  }
}

void TDataSession::SendReceive() {
  Send();
  uint16_t CallbackType = 0;
  Receive(CallbackType);
}

void TDataSession::CheckForException() { FWire.CheckForException(GetRemoteLocation()); }

// --- Pinging ---

void TDataSession::SetPing(bool Value) {
  if (Value == FPing) return;
  FPing = Value;
  if (Value)
    StartPinging();
  else
    StopPinging();
}

void TDataSession::SetPingInterval(uint16_t Value) {
  if (Value == FPingInterval) return;
  FPingInterval = Value;
  // Restarts a running timer and thread with the new interval. When not logged in, or with pinging
  // off, StartPinging returns at once and the value waits for the next start.
  StartPinging();
}

// Needs both a login and FPing, so it can be called whenever either changes. The thread is created
// before the timer is enabled, so the first tick finds it there.
void TDataSession::StartPinging() {
  if (!FLoggedIn || !FPing) return;
  if (FPingThread) StopPinging();
  FPingThread = std::make_unique<TPingThread>(this);
  FPingTimer->SetOnTimer([this](TThreadTimer* Sender) { PingTimerTimer(Sender); });
  // An interval of 0 is raised to 1 second, so the timer is never set to 0 milliseconds.
  FPingTimer->SetInterval(std::max<uint32_t>(1, FPingInterval) * 1000u);
  FPingTimer->SetEnabled(true);
}

// The timer is switched off first so that it stops waking a thread that is about to go. Resetting
// FPingThread joins it, so do not call this from the ping thread, nor while holding the session
// lock. FPinging is cleared because a tick may have set it for a ping that was never sent.
void TDataSession::StopPinging() {
  if (FPingTimer) FPingTimer->SetEnabled(false);
  if (FPingThread) FPingThread.reset();
  FPinging = false;
}

void TDataSession::PingTimerTimer(TThreadTimer*) {
  // Drops the tick if the previous ping is still outstanding, so pings do not pile up behind a
  // long request. SendPing clears the flag when it is done.
  if (FPinging.exchange(true)) return;
  if (FPingThread) FPingThread->Ping();
}

// Runs on the ping thread and takes the session lock like any other request, so it never falls in
// the middle of another exchange. After a failed send it reconnects and tries once more. No reply
// is read.
void TDataSession::SendPing() {
  FPinging = true;
  StartRemoteRequest();
  try {
    CheckForConnection(false);
    SetRequestCode(REQUEST_PING);
    BeginPack();
    EndPack();
    if (!InternalSend()) {
      Disconnect();
      Reconnect();
      InternalSend();
    }
  } catch (...) {
    // A failed ping shows up at the next request, which reconnects.
  }
  EndRemoteRequest();
  FPinging = false;
}

// --- Settings of the connection ---

void TDataSession::SetCompression(uint8_t Value) { FCompression = std::min<uint8_t>(Value, 9); }

void TDataSession::SetTimeOut(uint16_t Seconds) { FTimeOut = Seconds; }

// --- Callbacks ---

void TDataSession::SetLoginCallback(void* ClientData, pLoginCallback Callback) {
  FLoginClientData = ClientData;
  FLoginCallback = Callback;
}

void TDataSession::SetTimeoutCallback(void* ClientData, pTimeoutCallback Callback) {
  FTimeoutClientData = ClientData;
  FTimeoutCallback = Callback;
}

void TDataSession::SetSendCallback(void* ClientData, pSendReceiveCallback Callback) {
  FSendClientData = ClientData;
  FSendCallback = Callback;
}

void TDataSession::SetReceiveCallback(void* ClientData, pSendReceiveCallback Callback) {
  FReceiveClientData = ClientData;
  FReceiveCallback = Callback;
}

void TDataSession::SetTraceCallback(void* ClientData, pTraceCallback Callback) {
  FTraceClientData = ClientData;
  FTraceCallback = Callback;
}

void TDataSession::SetReconnectCallback(void* ClientData, pReconnectCallback Callback) {
  FReconnectClientData = ClientData;
  FReconnectCallback = Callback;
}

// The return value tells whether anyone was asked; the answer itself is in StayConnected.
bool TDataSession::DoTimeout(bool& StayConnected) {
  if (!FTimeoutCallback) return false;
  FTimeoutCallback(FTimeoutClientData, StayConnected);
  return true;
}

void TDataSession::DoSendProgress(int32_t NumBytes, int32_t PercentDone) {
  if (FSendCallback) FSendCallback(FSendClientData, NumBytes, PercentDone);
}

void TDataSession::DoReceiveProgress(int32_t NumBytes, int32_t PercentDone) {
  if (FReceiveCallback) FReceiveCallback(FReceiveClientData, NumBytes, PercentDone);
}

// Adds the time and the connection's settings to a record whose event fields the caller has filled
// in, then passes it to the callback.
void TDataSession::DoTrace(TDataTraceRecord& TraceRecord) {
  if (!FTracing || !FTraceCallback) return;
  TraceRecord.DateTime = Now();
  TraceRecord.RemoteEncryption = FIsEncrypted ? 1 : 0;
  TraceRecord.RemoteCompression = FCompression;
  TraceRecord.RemoteHost = FHost;
  TraceRecord.RemoteAddress = FAddress;
  TraceRecord.RemotePort = FPort;
  TraceRecord.RemoteService = FService;
  TraceRecord.RemoteUser = FUserName;
  try {
    FTraceCallback(FTraceClientData, TraceRecord);
  } catch (...) {
    // Tracing never breaks the traffic it watches.
  }
}

void TDataSession::Trace(TTraceEventType EventType, uint32_t ElapsedTime) {
  // Tested here as well as in DoTrace, to avoid building a record that nobody would receive.
  if (!FTracing || !FTraceCallback) return;
  TDataTraceRecord Record;
  Record.EventType = EventType;
  Record.ElapsedTime = ElapsedTime;
  // Only request events take fields from the sent header; for connect, reconnect and disconnect it
  // would describe an unrelated message.
  if (EventType == teRequest) {
    Record.RemoteRequestID = FWire.SentHeader().Code;
    Record.RemoteRequestName = TranslateRequestConstant(FWire.SentHeader().Code);
    Record.RemoteRequestSize = FWire.SentHeader().TotalSize;
  }
  DoTrace(Record);
}

// Replaces the client data of the callbacks handled below, but only where a callback is set, and
// then passes the new value on to the session's open directories.
void TDataSession::CheckCallbacks(void* NewClientData) {
  if (FLoginCallback) FLoginClientData = NewClientData;
  if (FSendCallback) FSendClientData = NewClientData;
  if (FReceiveCallback) FReceiveClientData = NewClientData;
  if (FTraceCallback) FTraceClientData = NewClientData;
  if (FReconnectCallback) FReconnectClientData = NewClientData;
  if (FProcedureProgressCallback) FProcedureProgressClientData = NewClientData;
  // While FInsideEngine is set, the saved password callback gets the new data and
  // FPasswordClientData is left as it is.
  if (FInsideEngine) {
    if (FSavedPasswordCallback) FSavedPasswordClientData = NewClientData;
  } else if (FPasswordCallback) {
    FPasswordClientData = NewClientData;
  }
  int32_t Handle = 0;
  THandleObject* Object = nullptr;
  while (FDataDirectories.NextObject(Handle, Object))
    static_cast<TSessionDataDirectory*>(Object)->CheckCallbacks(NewClientData);
}

}  // namespace qorvel
