// The work of a connection thread: read one request message at a time,
// unpack it, let the dispatcher pack the reply, send it; any exception of a
// handler becomes an error reply and the connection stays open. A message
// that fails the framing checks (size, signature, payload, inflation) ends
// the connection. Requests without a handler get the unknown-request reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "engine/wire/wiremessage.h"
#include "server/loginlimiter.h"
#include "server/serverlog.h"
#include "server/session.h"
#include "server/sessiontable.h"

namespace qorvel {

struct TConnectionSettings {
  // How long a connection may stay silent, and the most time one message
  // may take to arrive once it has begun (milliseconds).
  int32_t TimeOutMs = 300000;
  // Largest message before and after inflation.
  int32_t MaxMessageSize = 16 * 1024 * 1024;
  std::string EncryptionPassword = WireDefaultEncryptPassword;
  // Connections that have not had their first reply yet are counted in
  // Handshaking (shared by the connections of one listener; null: no cap):
  // beyond MaxHandshaking a new connection is closed at once, and its first
  // message must come within HandshakeTimeOutMs. Slow or silent peers thus
  // cannot hold every thread.
  std::atomic<int32_t>* Handshaking = nullptr;
  int32_t MaxHandshaking = 16;
  int32_t HandshakeTimeOutMs = 10000;
  // The failed logins of the server's every port (null: no limits).
  TLoginLimiter* Logins = nullptr;
  // Where the connection's error entries go (none when empty).
  std::function<void(TLogCategory, TLogEventType, const std::string& Text, const TLogClient& Client)> Log;
};

// Callback types a server sends in the middle of a request.
inline constexpr uint16_t CallbackPassword = 0;
inline constexpr uint16_t CallbackFilterRecord = 1;
inline constexpr uint16_t CallbackProgress = 2;
inline constexpr uint16_t CallbackAbortProgress = 3;
inline constexpr uint16_t CallbackSteppedProgress = 4;
inline constexpr uint16_t CallbackLog = 5;
inline constexpr uint16_t CallbackDataLost = 6;
inline constexpr uint16_t CallbackProcedureProgress = 7;
inline constexpr uint16_t CallbackCachedUpdateError = 8;

// Makes Session the one a request works for, and releases its lock (when
// Locked) as the request ends, on every path.
template <class TSession>
struct TSessionHold {
  TSessionHold(TSession* Session, bool Locked, TSession*& Current)
      : FSession(Session), FLocked(Locked), FCurrent(Current), FPrevious(Current) {
    FCurrent = Session;
  }
  ~TSessionHold() {
    FCurrent = FPrevious;
    if (FLocked) FSession->Unlock();
  }
  TSessionHold(const TSessionHold&) = delete;
  TSessionHold& operator=(const TSessionHold&) = delete;
  TSession* FSession;
  bool FLocked;
  TSession*& FCurrent;
  TSession* FPrevious;
};

class TBaseThread : public TSessionConnection {
public:
  TBaseThread(const TConnectionSettings& Settings, const std::atomic<bool>* Stop);
  ~TBaseThread() override;

  // Serves the connection on Socket until it ends (the caller keeps and
  // closes its own descriptor).
  void Serve(int Socket, const std::string& RemoteAddress);

  // TSessionConnection
  std::string ClientAddress() const override { return FClientAddress; }
  std::string ClientProcess() const override { return FClientProcess; }
  int32_t ClientThread() const override { return FClientThread; }
  bool ClientEncrypted() const override { return FClientEncrypted; }
  int64_t ClientVersion() const override { return FClientVersion; }
  int32_t ThreadID() const override { return FThreadID; }
  void SetSessionHandle(int32_t Handle) override { FSessionHandle = Handle; }
  void CloseConnection() override;

  int32_t SessionHandle() const { return FSessionHandle; }
  TWireMessage& Wire() { return FWire; }
  void SetCloseAfterSend(bool Value) { FCloseAfterSend = Value; }
  // The request being handled gets no reply (its handler has ended the
  // connection, as a logout does).
  void SetNoReply() { FNoReply = true; }

  // A callback round trip, for handlers: the pending reply is kept, a
  // callback reply of Type with the items PackItems adds goes to the
  // client and, when an answer is wanted, the client's answer (request
  // 780) is read, its items then ready to unpack. Other requests of the
  // client that arrive meanwhile are served as they come. woReceived: the
  // answer is there; otherwise the caller takes its safe default. A
  // callback inside a request that is itself served during a round trip
  // is not sent (woNoData).
  TWireOutcome DoCallback(uint16_t Type, const std::function<void(TWireMessage&)>& PackItems, bool WantAnswer);

  // The error reply to a handler's exception, logged unless it is one of
  // the everyday record errors.
  void ProcessException(const std::exception& E, const std::string& UserName, const std::string& AdditionalInfo);
  void LogException(const std::exception& E, const std::string& UserName, const std::string& AdditionalInfo);
  // The 11308 reply.
  void DoInvalidRequest() { FWire.PackInvalidRequest(); }

protected:
  // Packs the whole reply of one request: result code, BeginPack, the
  // items, EndPack.
  virtual void HandleReceive(uint16_t RequestCode, bool Callback);
  // The connection has ended.
  virtual void Reset() {}
  // The user a failure that escapes a handler is logged with.
  virtual std::string LogUserName() const { return {}; }
  // A connect or reconnect request: only the first message of a connection
  // may bind it to a session (Bind answers whether it did); otherwise the
  // 11308 reply. A connection that was not bound ends after the reply.
  void HandleSessionRequest(bool Callback, const std::function<bool()>& Bind);
  // A refusal: logged as a warning, answered with Code and no items.
  void Refuse(uint16_t Code, TLogEventType Type, const char* Text, const std::string& UserName = {});
  // The client's process and thread, as the handshake and reconnect carry them.
  void ReadIdentity();
  // A reconnect's items: the client's version, the handle of the session it
  // names (Handle), its encryption wish and its identity.
  TSessionIdentity ReadReconnect(int32_t& Handle);
  // The reply of an accepted handshake or reconnect: the session's handle,
  // the engine's version, build and edition and the session's unique id,
  // each as the client's version expects them.
  void PackSessionReply(int32_t Handle, const std::string& UniqueID);
  // The user name and password of a login request. The block holding them
  // is always enciphered with the traffic password, whatever the traffic
  // does: a whole number of cipher blocks within the message, each text a
  // length byte and its bytes. False when it is malformed. The deciphered
  // block is wiped at once, the password when the login block goes.
  struct TLoginBlock {
    std::string User;
    std::string Password;
    TLoginBlock() = default;
    TLoginBlock(const TLoginBlock&) = delete;
    TLoginBlock& operator=(const TLoginBlock&) = delete;
    ~TLoginBlock();
  };
  bool ReadLoginBlock(const std::string& TrafficPassword, TLoginBlock& Login);
  // Before a login's password is checked: waits out the delay that the
  // client's address has earned by its failures. False when the address is
  // locked out (then the Refusal reply and entry are made, the failure
  // counted for this connection) or the connection ends meanwhile.
  bool AdmitLogin(uint16_t Refusal, const char* Text);
  // The outcome of a login that was checked: a failure counts for the
  // address and for this connection; a success clears the address.
  void LoginFailed();
  void LoginSucceeded();
  // Failed logins on this connection so far.
  int32_t LoginFailures() const { return FLoginFailures; }
  // An entry about this connection (no user unless given).
  void LogEvent(TLogCategory Category, TLogEventType Type, const std::string& Text, const std::string& UserName = {});

  std::string FClientAddress;
  std::string FClientProcess;
  int32_t FClientThread = 0;
  bool FClientEncrypted = false;
  int64_t FClientVersion = 0;

private:
  // False when the connection must end.
  bool ProcessReceive(TDataSocket& Socket);
  // Runs the handler of the received request; a failure becomes an error
  // reply. False when nothing may be sent (stopped or closed meanwhile).
  bool Dispatch(bool Callback);
  bool Stopped() const;
  // Waits for request 780, serving any other request meanwhile.
  TWireOutcome ReceiveCallback();

  TConnectionSettings FSettings;
  const std::atomic<bool>* FStop;
  TWireCipher FCipher;
  TWireMessage FWire{TWireSide::wsServer};
  std::atomic<int32_t> FSessionHandle{0};
  std::atomic<int> FSocket{-1};
  bool FCloseAfterSend = false;
  bool FNoReply = false;
  int32_t FCallbackDepth = 0;
  int32_t FLoginFailures = 0;
  TDataSocket* FConnection = nullptr;
  int32_t FThreadID;
};

}  // namespace qorvel
