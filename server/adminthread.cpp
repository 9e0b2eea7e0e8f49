/*
 * Carries an administration connection from its handshake to its end. A connect or reconnect
 * request ties the thread to a session and turns encryption on, a login gives that session a user,
 * and from then on HandleReceive passes other requests to DispatchAdmin while it holds the
 * session. Ping and logout are handled without acquiring it. Refused handshakes and logins are
 * answered and logged with their reason, and exceptions from a handler become error replies.
 */
#include "server/adminthread.h"

#include <strings.h>

#include <vector>

#include "engine/dataengine.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "server/configuration.h"
#include "server/dataserver.h"
#include "server/session.h"

namespace qorvel {

TAdminThread::TAdminThread(TQorvelDataServer& Server, const TConnectionSettings& Settings,
                           const std::atomic<bool>* Stop)
    : TBaseThread(Settings, Stop), FServer(Server) {}

// Drops the pointer before the session is disconnected. The session is disconnected rather than
// removed, which lets DoReconnect claim it later; handle 0 means there is none.
void TAdminThread::Reset() {
  FSession = nullptr;
  if (SessionHandle() != 0) FServer.Sessions().DisconnectAdminSession(SessionHandle());
}

std::string TAdminThread::LogUserName() const { return FSession != nullptr ? FSession->UserName() : std::string(); }

// Success without data: result code 0 and no items.
void TAdminThread::ReplyEmpty() {
  Wire().SetResultCode(0);
  Wire().BeginPack();
  Wire().EndPack();
}

// The first four codes must work without an acquired session, so they are sorted out before the
// lookup.
void TAdminThread::HandleReceive(uint16_t RequestCode, bool Callback) {
  switch (RequestCode) {
    case REQUEST_CONNECTPARAMS:
    case REQUEST_RECONNECT:
      HandleSessionRequest(Callback, [&] {
        return RequestCode == REQUEST_CONNECTPARAMS ? DoConnectionParams() : DoReconnect();
      });
      return;
    case REQUEST_PING:
      SetNoReply();
      return;
    case REQUEST_LOGOUT:
      DoLogout();
      return;
    default:
      break;
  }
  TAdminSession* Session = FServer.Sessions().AcquireAdminSession(SessionHandle(), !Callback);
  if (Session == nullptr) {
    DoInvalidRequest();
    return;
  }
  // Declared outside the try block, so the session is still held when the catch below reads its
  // user name.
  TSessionHold<TAdminSession> Hold(Session, !Callback, FSession);
  try {
    if (RequestCode == REQUEST_LOGIN) {
      DoLogin(*Session);
      return;
    }
    // The user test comes first and short-circuits: before a login no administration handler runs.
    if (Session->UserName().empty() || !DispatchAdmin(RequestCode, *Session)) DoInvalidRequest();
  } catch (const std::exception& E) {
    ProcessException(E, Session->UserName(), "");
  }
}

bool TAdminThread::DoConnectionParams() {
  FClientVersion = Wire().UnpackValue<int64_t>();
  FClientEncrypted = Wire().UnpackBoolean();
  ReadIdentity();
  Wire().SetPeerVersion(FClientVersion);
  // Integer division keeps the major version: 40900 / 10000 is 4 and passes, 39999 gives 3 and
  // 50000 gives 5, and both are refused.
  if (FClientVersion / 10000 != 4) {
    Refuse(QORVEL_REMOTEVERSION, TLogEventType::leVersionMismatch,
           "Admin connection rejected, incorrect client version");
    return false;
  }
  // Administration travels enciphered only, whatever the main port allows.
  if (!FClientEncrypted) {
    Refuse(QORVEL_REMOTEENCRYPTREQ, TLogEventType::leEncryptionMismatch,
           "Admin connection rejected, encrypted connection required");
    return false;
  }
  if (!FServer.ServerConfiguration().CheckIPAddress(FClientAddress)) {
    Refuse(QORVEL_REMOTEADDRESSBLOCK, TLogEventType::leAddressBlock, "Admin connection rejected, address is blocked");
    return false;
  }
  // The session comes back locked; the guard below unlocks it on each way out, also if packing the
  // reply throws.
  TAdminSession* Session = FServer.Sessions().ConnectAdminSession(this);
  struct TUnlock {
    TAdminSession* S;
    ~TUnlock() { S->Unlock(); }
  } Unlock{Session};
  PackSessionReply(Session->Handle(), Session->UserUniqueID());
  // The reply itself goes plain; enciphered from the next message on.
  Wire().SetEncrypted(true);
  LogEvent(TLogCategory::lcInformation, TLogEventType::leConnect, "Admin connection accepted");
  return true;
}

bool TAdminThread::DoReconnect() {
  int32_t Handle = 0;
  const TSessionIdentity Identity = ReadReconnect(Handle);
  if (!FClientEncrypted) {
    Refuse(QORVEL_REMOTEENCRYPTREQ, TLogEventType::leEncryptionMismatch,
           "Admin re-connection rejected, encrypted connection required");
    return false;
  }
  if (!FServer.ServerConfiguration().CheckIPAddress(FClientAddress)) {
    Refuse(QORVEL_REMOTEADDRESSBLOCK, TLogEventType::leAddressBlock,
           "Admin re-connection rejected, address is blocked");
    return false;
  }
  TAdminSession* Session = nullptr;
  if (!FServer.Sessions().ReconnectAdminSession(this, Handle, Identity, Session)) {
    Refuse(QORVEL_REMOTECONNECT, TLogEventType::leNoSession, "Admin re-connection rejected, session not found");
    return false;
  }
  // Only a logged-in session outlives its connection; a claim on one
  // without a user is a claim on someone else's handshake.
  const std::string User = Session->UserName();
  // Answered exactly like an unknown session, so the client cannot tell the two cases apart.
  if (User.empty()) {
    Refuse(QORVEL_REMOTECONNECT, TLogEventType::leNoSession, "Admin re-connection rejected, session not found");
    return false;
  }
  if (!FServer.ServerConfiguration().CheckUserMaxConnections(User)) {
    Refuse(QORVEL_REMOTEMAXCONNECT, TLogEventType::leMaxConnect,
           "Admin re-connection rejected, max user connections reached");
    return false;
  }
  ReplyEmpty();
  // Switched on after the reply is packed, as in DoConnectionParams.
  Wire().SetEncrypted(true);
  LogEvent(TLogCategory::lcInformation, TLogEventType::leReconnect, "Admin re-connection accepted", User);
  return true;
}

void TAdminThread::DoLogin(TAdminSession& Session) {
  TLoginBlock Login;
  if (!ReadLoginBlock(FServer.EncryptionPassword(), Login)) {
    Refuse(QORVEL_REMOTEINVLOGIN, TLogEventType::leInvalidLogin, "Invalid admin login");
    LoginFailed();
    return;
  }
  const std::string& User = Login.User;
  if (!Session.UserName().empty()) {
    // One login per session: a second would count the user twice.
    DoInvalidRequest();
    return;
  }
  // Comes before LoginUser, so a refused address does not get its password tested.
  if (!AdmitLogin(QORVEL_REMOTEINVLOGIN, "Admin login refused, too many failed logins from this address")) return;
  TServerConfiguration& Configuration = FServer.ServerConfiguration();
  if (User.empty() || !Configuration.LoginUser(User, Login.Password)) {
    Refuse(QORVEL_REMOTEINVLOGIN, TLogEventType::leInvalidLogin, "Invalid admin login", User);
    LoginFailed();
    return;
  }
  // The password was right, so this is no failed attempt, even if the user is then refused as no
  // administrator or over the limit.
  LoginSucceeded();
  if (!Configuration.CheckForAdministrator(User)) {
    Refuse(QORVEL_REMOTENOTADMIN, TLogEventType::leInvalidLogin, "Invalid admin login", User);
    return;
  }
  if (!Configuration.CheckUserMaxConnections(User)) {
    Refuse(QORVEL_REMOTEMAXCONNECT, TLogEventType::leMaxConnect,
           "Admin connection rejected, max user connections reached", User);
    return;
  }
  // Only now does the session get its user name, which is what opens DispatchAdmin to it.
  FServer.Sessions().LoginAdminSession(Session, User);
  ReplyEmpty();
  LogEvent(TLogCategory::lcInformation, TLogEventType::leLogin, "Admin login", User);
}

void TAdminThread::DoLogout() {
  // Removing the session ends this connection; a logout has no reply.
  SetNoReply();
  if (FSession != nullptr) {
    CloseConnection();
    return;
  }
  const int32_t Handle = SessionHandle();
  // With no session pointer set, the session is removed by its handle.
  if (Handle != 0) FServer.Sessions().RemoveAdminSession(Handle);
  SetCloseAfterSend(true);
}

}  // namespace qorvel
