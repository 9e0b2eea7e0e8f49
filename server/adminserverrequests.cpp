// The administration requests on the server itself: its settings, its log,
// the main listener and the database sessions.
#include <cstring>
#include <vector>

#include "engine/dataengine.h"
#include "engine/wire/adminitems.h"
#include "foundation/records.h"
#include "foundation/storedvalue.h"
#include "server/adminthread.h"
#include "server/configuration.h"
#include "server/dataserver.h"

namespace qorvel {

namespace {

// The shortest connection timeout the server accepts, in seconds.
constexpr uint16_t MinConnectTimeout = 60;

}  // namespace

void TAdminThread::DoModifyServer() {
  TServerConfigItems S = UnpackServerConfig(Wire());
  if (S.ConnectTimeout < MinConnectTimeout) S.ConnectTimeout = MinConnectTimeout;
  FServer.ServerConfiguration().ModifyServer(S.DenyLogins, S.MaxConnections, S.ConnectTimeout, S.DeadSessionInterval,
                                             S.DeadSessionExpires, S.MaxDeadSessions, S.TempDirectory,
                                             S.AuthorizedAddresses, S.BlockedAddresses);
  // A changed interval restarts the sweeps, an unchanged one leaves them
  // running, and 0 stops them until a later change.
  TThreadTimer& Timer = FServer.DeadSessionTimer();
  Timer.SetInterval(static_cast<uint32_t>(S.DeadSessionInterval) * 1000u);
  Timer.SetEnabled(true);
  ReplyEmpty();
}

void TAdminThread::DoGetServer() {
  TServerConfigItems S;
  FServer.ServerConfiguration().GetServer(S.DenyLogins, S.MaxConnections, S.ConnectTimeout, S.DeadSessionInterval,
                                          S.DeadSessionExpires, S.MaxDeadSessions, S.TempDirectory,
                                          S.AuthorizedAddresses, S.BlockedAddresses);
  Reply([&](TWireMessage& W) { PackServerConfig(W, S); });
}

void TAdminThread::DoGetLogCount() {
  const int32_t Count = DataEngine()->GetServerLogCount();
  Reply([&](TWireMessage& W) { W.PackValue<int32_t>(Count); });
}

void TAdminThread::DoGetLogRecord() {
  const int32_t Number = Wire().UnpackValue<int32_t>();
  const TDataLogRecord Record = DataEngine()->GetServerLogRecord(Number);
  uint8_t Bytes[sizeof(TDataLogRecord)];
  StoreRecord(Record, Bytes);
  Reply([&](TWireMessage& W) { W.Pack(Bytes, static_cast<int32_t>(sizeof(Bytes))); });
}

void TAdminThread::DoStartServer() {
  FServer.StartMainServer();
  ReplyEmpty();
}

void TAdminThread::DoStopServer() {
  FServer.StopMainServer();
  ReplyEmpty();
}

void TAdminThread::DoGetSessionInfo() {
  const int32_t Number = Wire().UnpackValue<int32_t>();
  TSessionInfoItems S;
  S.Found = FServer.GetServerSessionInfo(Number, S.SessionID, S.CreatedOn, S.LastConnectedOn, S.UserName,
                                         S.UserAddress, S.IsEncryptedSession, S.LastAddress);
  Reply([&](TWireMessage& W) { PackSessionInfo(W, S); });
}

// This thread holds its own session's lock for the request, so its own
// handle is answered here: looking it up would wait for that lock. It is
// never a database session anyway.
void TAdminThread::DoDisconnectSession() {
  const int32_t Handle = Wire().UnpackValue<int32_t>();
  const bool Found = Handle != SessionHandle() && FServer.DisconnectServerSession(Handle);
  Reply([&](TWireMessage& W) { W.PackBoolean(Found); });
}

void TAdminThread::DoRemoveSession() {
  const int32_t Handle = Wire().UnpackValue<int32_t>();
  const bool Found = Handle != SessionHandle() && FServer.RemoveServerSession(Handle);
  Reply([&](TWireMessage& W) { W.PackBoolean(Found); });
}

}  // namespace qorvel
