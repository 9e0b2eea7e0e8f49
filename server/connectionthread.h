// The work of a connection thread: read one request message at a time,
// unpack it, let the dispatcher pack the reply, send it; any exception of a
// handler becomes an error reply and the connection stays open. A message
// that fails the framing checks (size, signature, payload, inflation) ends
// the connection. Requests without a handler get the unknown-request reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/wire/wiremessage.h"
#include "server/session.h"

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

protected:
  // Packs the whole reply of one request: result code, BeginPack, the
  // items, EndPack.
  virtual void HandleReceive(uint16_t RequestCode, bool Callback);
  // The connection has ended.
  virtual void Reset() {}

  std::string FClientAddress;
  std::string FClientProcess;
  int32_t FClientThread = 0;
  bool FClientEncrypted = false;
  int64_t FClientVersion = 0;

private:
  // False when the connection must end.
  bool ProcessReceive(TDataSocket& Socket);

  TConnectionSettings FSettings;
  const std::atomic<bool>* FStop;
  TWireCipher FCipher;
  TWireMessage FWire{TWireSide::wsServer};
  std::atomic<int32_t> FSessionHandle{0};
  std::atomic<int> FSocket{-1};
  bool FCloseAfterSend = false;
  int32_t FThreadID;
};

}  // namespace qorvel
