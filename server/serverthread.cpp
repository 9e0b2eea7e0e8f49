/*
 * Serves the requests of one client connection. HandleReceive answers connect, reconnect, ping and
 * logout without acquiring a session first; for the rest it acquires the session behind the
 * connection's handle, insists on a logged-in user for everything but the login itself, and offers
 * what it does not handle to the main dispatcher and then to the handler in the server options.
 * While such a request runs, FSession points at its session, from which log entries take their
 * user name. Handlers reach the client in the middle of a request through the Send methods and
 * AskDataLost.
 */
#include "server/serverthread.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "server/configuration.h"
#include "server/dataserver.h"
#include "server/maindispatch.h"

namespace qorvel {

TServerThread::TServerThread(TQorvelDataServer& Server, const TConnectionSettings& Settings,
                             const std::atomic<bool>* Stop)
    : TBaseThread(Settings, Stop), FServer(Server) {}

// The three Find methods turn a handle sent by the client into a reference. They raise instead of
// returning null, so a handler needs no check of its own; the exception ends in the catch of
// HandleReceive.
TDataDirectory& TServerThread::FindDataDirectory(const TServerSession& Session, int32_t Handle) {
  TDataDirectory* Found = Session.FindDataDirectory(Handle);
  if (Found == nullptr) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  return *Found;
}

TQueryStatement& TServerThread::FindQueryStatement(const TServerSession& Session, int32_t Handle) {
  TQueryStatement* Found = Session.FindQueryStatement(Handle);
  if (Found == nullptr) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  return *Found;
}

TDataCursor& TServerThread::FindDataCursor(const TServerSession& Session, int32_t Handle) {
  TDataCursor* Found = Session.FindDataCursor(Handle);
  if (Found == nullptr) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  return *Found;
}

void TServerThread::LogInformation(const std::string& Text) {
  LogEvent(TLogCategory::lcInformation, TLogEventType::leNone, Text, LogUserName());
}

void TServerThread::SendProgress(uint16_t PercentDone) {
  DoCallback(CallbackProgress, [&](TWireMessage& W) { W.PackValue<uint16_t>(PercentDone); }, false);
}

void TServerThread::SendSteppedProgress(const std::string& StepText, uint16_t PercentDone) {
  DoCallback(
      CallbackSteppedProgress,
      [&](TWireMessage& W) {
        W.PackString(StepText);
        W.PackValue<uint16_t>(PercentDone);
      },
      false);
}

void TServerThread::SendLog(const std::string& LogMessage) {
  DoCallback(CallbackLog, [&](TWireMessage& W) { W.PackString(LogMessage); }, false);
}

// Continue and StopAsking go out with their current values, so the client sees the caller's
// defaults, and come back as the client's choice.
bool TServerThread::AskDataLost(uint8_t Cause, const std::string& ContextInfo, bool& Continue, bool& StopAsking) {
  const TWireOutcome Outcome = DoCallback(
      CallbackDataLost,
      [&](TWireMessage& W) {
        W.PackValue<uint8_t>(Cause);
        W.PackString(ContextInfo);
        W.PackBoolean(Continue);
        W.PackBoolean(StopAsking);
      },
      true);
  if (Outcome != woReceived) return false;
  // An answer cut short raises, which ends the operation too.
  const bool Answer = Wire().UnpackBoolean();
  // The values arrive in the order answer, stop asking. Continue is written last, so an answer
  // that lacks its second value raises with Continue still as the caller set it.
  StopAsking = Wire().UnpackBoolean();
  Continue = Answer;
  return true;
}

// ClientData must have been registered as a TServerThread pointer, because the cast from void
// cannot check it. The result is true even when the report could not be sent, so a lost client
// does not stop the operation here.
bool TServerThread::SteppedProgressCallback(void* ClientData, const std::string& StepText, uint16_t PercentDone) {
  static_cast<TServerThread*>(ClientData)->SendSteppedProgress(StepText, PercentDone);
  return true;
}

bool TServerThread::LogCallback(void* ClientData, const std::string& LogMessage) {
  static_cast<TServerThread*>(ClientData)->SendLog(LogMessage);
  return true;
}

// FSession is dropped first, so that LogUserName no longer reads a session this thread has let go.
// Handle 0 means the connection never got a session or has already lost it.
void TServerThread::Reset() {
  FSession = nullptr;
  if (SessionHandle() != 0) FServer.Sessions().DisconnectServerSession(SessionHandle());
}

std::string TServerThread::LogUserName() const { return FSession != nullptr ? FSession->UserName() : std::string(); }

void TServerThread::HandleReceive(uint16_t RequestCode, bool Callback) {
  switch (RequestCode) {
    case REQUEST_CONNECTPARAMS:
    case REQUEST_RECONNECT:
      HandleSessionRequest(Callback, [&] {
        return RequestCode == REQUEST_CONNECTPARAMS ? DoConnectionParams() : DoReconnect();
      });
      return;
    // A ping touches no session, so it is not held up by a lock on one.
    case REQUEST_PING:
      return;
    case REQUEST_LOGOUT:
      DoLogout();
      return;
    default:
      break;
  }
  // Inside a callback round trip this thread already holds the session.
  TServerSession* Session = FServer.Sessions().AcquireServerSession(SessionHandle(), !Callback);
  if (Session == nullptr) {
    DoInvalidRequest();
    return;
  }
  // Only a request that took the lock may give it back: for one nested in a callback the flag is
  // false, and the outer request keeps its lock.
  TSessionHold<TServerSession> Hold(Session, !Callback, FSession);
  try {
    if (RequestCode == REQUEST_LOGIN) {
      DoLogin(*Session);
      return;
    }
    // From here on a user is required. A session that has finished the handshake but not the login
    // can do nothing except log in.
    if (Session->UserName().empty()) {
      DoInvalidRequest();
      return;
    }
    if (RequestCode == REQUEST_SESSIONPARAMS) {
      DoSessionParams(*Session);
      return;
    }
    if (DispatchMainRequest(*this, RequestCode, *Session, Callback)) return;
    // The handler in the options comes last and may be empty; it sees only codes that the main
    // dispatcher turned down.
    const TServerRequestHandler& Requests = FServer.Options().Requests;
    if (!Requests || !Requests(*this, RequestCode, *Session, Callback)) DoInvalidRequest();
  } catch (const std::exception& E) {
    ProcessException(E, Session->UserName(), "");
  }
}

// Each check runs before a session is created, so a refused client leaves nothing behind in the
// session table. The fields must be unpacked in the order in which the client packed them.
bool TServerThread::DoConnectionParams() {
  FClientVersion = Wire().UnpackValue<int64_t>();
  FClientEncrypted = Wire().UnpackBoolean();
  ReadIdentity();
  Wire().SetPeerVersion(FClientVersion);
  TServerConfiguration& Configuration = FServer.ServerConfiguration();
  // Integer division leaves the major version: 44300 / 10000 is 4 and passes, as does 40000, while
  // 39999 gives 3 and 50000 gives 5, and both are refused.
  if (FClientVersion / 10000 != 4) {
    Refuse(QORVEL_REMOTEVERSION, TLogEventType::leVersionMismatch, "Connection rejected, incorrect client version");
    return false;
  }
  if (FServer.EncryptedOnly() && !FClientEncrypted) {
    Refuse(QORVEL_REMOTEENCRYPTREQ, TLogEventType::leEncryptionMismatch,
           "Connection rejected, encrypted connection required");
    return false;
  }
  if (!FServer.CheckMaxConnections()) {
    Refuse(QORVEL_REMOTEMAXCONNECT, TLogEventType::leMaxConnect, "Connection rejected, max connections reached");
    return false;
  }
  if (!Configuration.CheckIPAddress(FClientAddress)) {
    Refuse(QORVEL_REMOTEADDRESSBLOCK, TLogEventType::leAddressBlock, "Connection rejected, address is blocked");
    return false;
  }
  TServerSession* Session = FServer.Sessions().ConnectServerSession(this);
  // The new session comes back locked. The guard unlocks it on every way out, also when packing
  // the reply raises.
  struct TUnlock {
    TServerSession* S;
    ~TUnlock() { S->Unlock(); }
  } Unlock{Session};
  // The client keeps both values: the handle finds the session again on a reconnect, and the
  // unique id proves the claim to it.
  PackSessionReply(Session->Handle(), Session->UserUniqueID());
  // The reply itself goes plain; from the next message on the client's
  // choice holds both ways.
  Wire().SetEncrypted(FClientEncrypted);
  LogEvent(TLogCategory::lcInformation, TLogEventType::leConnect, "Connection accepted");
  return true;
}

bool TServerThread::DoReconnect() {
  int32_t Handle = 0;
  const TSessionIdentity Identity = ReadReconnect(Handle);
  TServerConfiguration& Configuration = FServer.ServerConfiguration();
  if (FServer.EncryptedOnly() && !FClientEncrypted) {
    Refuse(QORVEL_REMOTEENCRYPTREQ, TLogEventType::leEncryptionMismatch,
           "Re-connection rejected, encrypted connection required");
    return false;
  }
  if (!FServer.CheckMaxConnections()) {
    Refuse(QORVEL_REMOTEMAXCONNECT, TLogEventType::leMaxConnect, "Re-connection rejected, max connections reached");
    return false;
  }
  if (!Configuration.CheckIPAddress(FClientAddress)) {
    Refuse(QORVEL_REMOTEADDRESSBLOCK, TLogEventType::leAddressBlock, "Re-connection rejected, address is blocked");
    return false;
  }
  TServerSession* Session = nullptr;
  if (!FServer.Sessions().ReconnectServerSession(this, Handle, Identity, Session)) {
    Refuse(QORVEL_REMOTECONNECT, TLogEventType::leNoSession, "Re-connection rejected, session not found");
    return false;
  }
  // Only a logged-in session outlives its connection; a claim on one that
  // has no user yet is a claim on someone else's handshake.
  const std::string User = Session->UserName();
  if (User.empty()) {
    // Same code and text as for an unknown session, so the reply does not tell the two cases
    // apart.
    Refuse(QORVEL_REMOTECONNECT, TLogEventType::leNoSession, "Re-connection rejected, session not found");
    return false;
  }
  if (!Configuration.CheckUserMaxConnections(User)) {
    Refuse(QORVEL_REMOTEMAXCONNECT, TLogEventType::leMaxConnect, "Connection rejected, max user connections reached");
    return false;
  }
  // Result 0 with an empty body is the whole answer; the client already knows its handle and id.
  Wire().SetResultCode(0);
  Wire().BeginPack();
  Wire().EndPack();
  Wire().SetEncrypted(FClientEncrypted);
  LogEvent(TLogCategory::lcInformation, TLogEventType::leReconnect, "Re-connection accepted", User);
  return true;
}

void TServerThread::DoLogin(TServerSession& Session) {
  TLoginBlock Login;
  // A block that cannot be read counts as a failed login, with no user name to log.
  if (!ReadLoginBlock(FServer.EncryptionPassword(), Login)) {
    RefuseLogin({});
    return;
  }
  const std::string& User = Login.User;
  if (!Session.UserName().empty()) {
    // One login per session: a second would count the user twice.
    DoInvalidRequest();
    return;
  }
  // Comes before the password check, so while an address is held back even a correct password is
  // not tried.
  if (!AdmitLogin(QORVEL_REMOTEINVLOGIN, "Login refused, too many failed logins from this address")) {
    LimitLoginAttempts();
    return;
  }
  TServerConfiguration& Configuration = FServer.ServerConfiguration();
  // A general stop on logins says nothing about the password, so it is not counted as a failure.
  if (Configuration.DenyLogins()) {
    Refuse(QORVEL_REMOTENOLOGIN, TLogEventType::leLoginDenied, "Login denied", User);
    return;
  }
  // An empty name is refused without asking the configuration.
  if (User.empty() || !Configuration.LoginUser(User, Login.Password)) {
    RefuseLogin(User);
    return;
  }
  // The credentials were right, so this is noted before the connection limit is tested; a refusal
  // by that limit is not a failed login.
  LoginSucceeded();
  if (!Configuration.CheckUserMaxConnections(User)) {
    Refuse(QORVEL_REMOTEMAXCONNECT, TLogEventType::leMaxConnect, "Connection rejected, max user connections reached",
           User);
    return;
  }
  FServer.Sessions().LoginServerSession(Session, User);
  Wire().SetResultCode(0);
  Wire().BeginPack();
  Wire().EndPack();
  LogEvent(TLogCategory::lcInformation, TLogEventType::leLogin, "Login", User);
}

// The failure is counted before the limit is tested, so the third one closes the connection
// itself: the count goes from 2 to 3, and 3 >= 3. The close waits until the reply has been sent.
void TServerThread::RefuseLogin(const std::string& User) {
  Refuse(QORVEL_REMOTEINVLOGIN, TLogEventType::leInvalidLogin, "Invalid login", User);
  LoginFailed();
  LimitLoginAttempts();
}

void TServerThread::LimitLoginAttempts() {
  // A client gives up after three refusals; a peer that keeps trying on the
  // same connection is not one.
  if (LoginFailures() >= MaxLoginAttempts) SetCloseAfterSend(true);
}

void TServerThread::DoLogout() {
  // Removing the session closes this connection; a logout has no reply.
  SetNoReply();
  if (FSession != nullptr) {
    // Inside a callback round trip this thread holds the session: the
    // connection ends, and the request that waits lets the session go.
    CloseConnection();
    return;
  }
  // The handle is 0 when no session was ever made or it is already gone; then only the connection
  // ends.
  const int32_t Handle = SessionHandle();
  if (Handle != 0) FServer.Sessions().RemoveServerSession(Handle);
  SetCloseAfterSend(true);
}

void TServerThread::DoSessionParams(TServerSession& Session) {
  // All six values are read before the first is applied, so a message that ends early raises
  // without leaving the engine session half changed.
  const bool ForceBufferFlush = Wire().UnpackBoolean();
  const bool StrictChangeDetection = Wire().UnpackBoolean();
  const uint8_t LockRetries = Wire().UnpackValue<uint8_t>();
  const uint16_t LockWait = Wire().UnpackValue<uint16_t>();
  const uint8_t LockProtocol = Wire().UnpackValue<uint8_t>();
  const uint16_t Progress = Wire().UnpackValue<uint16_t>();
  TDataSession* Engine = Session.DataSession();
  Engine->SetForceBufferFlush(ForceBufferFlush);
  Engine->SetStrictChangeDetection(StrictChangeDetection);
  Engine->SetLockRetries(LockRetries);
  Engine->SetLockWait(LockWait);
  Engine->SetLockProtocol(LockProtocol);
  Engine->SetProgress(Progress);
  Wire().SetResultCode(0);
  Wire().BeginPack();
  Wire().EndPack();
}

}  // namespace qorvel
