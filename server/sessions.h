// The server's session operations: connect, reconnect, login, disconnect
// and remove for database and administration sessions, counts and
// information for administrators, and the sweep that removes dead sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/serverlog.h"
#include "server/session.h"
#include "server/sessiontable.h"

namespace qorvel {

class TServerConfiguration;

// An entry about a session: category, type, text and the client details.
using TSessionLogSink =
    std::function<void(TLogCategory, TLogEventType, const std::string& Text, const TLogClient& Client)>;

// The dead-session sweep waits for no session: it takes a session's lock
// with a single try and passes over one that is busy.
class TServerSessions {
public:
  TServerSessions(TServerConfiguration& Configuration, TSessionNotices* Notices, TSessionLogSink Log);
  ~TServerSessions();

  TSessionTable& Table() { return FTable; }

  // A new session for a new connection, returned locked; the caller
  // unlocks it after its reply.
  TServerSession* ConnectServerSession(TSessionConnection* SessionThread);
  TAdminSession* ConnectAdminSession(TSessionConnection* SessionThread);
  // The session of a request; nullptr when the handle is not a session of
  // that kind (a session of the other kind is unlocked again).
  TServerSession* AcquireServerSession(int32_t Handle, bool AcquireLock);
  TAdminSession* AcquireAdminSession(int32_t Handle, bool AcquireLock);
  // The client must prove its identity; the old holder of a busy session
  // is cancelled. Comes back unlocked.
  bool ReconnectServerSession(TSessionConnection* SessionThread, int32_t Handle, const TSessionIdentity& Identity,
                              TServerSession*& Session);
  bool ReconnectAdminSession(TSessionConnection* SessionThread, int32_t Handle, const TSessionIdentity& Identity,
                             TAdminSession*& Session);
  void LoginServerSession(TServerSession& Session, const std::string& User);
  void LoginAdminSession(TAdminSession& Session, const std::string& User);
  // A connection ends: a session without user is freed, one with a user
  // stays as a dead session.
  bool DisconnectServerSession(int32_t Handle);
  bool DisconnectAdminSession(int32_t Handle);
  // The client logs out or an administrator removes it: always freed.
  bool RemoveServerSession(int32_t Handle);
  bool RemoveAdminSession(int32_t Handle);

  int32_t GetServerSessionCount();
  int32_t GetConnectedServerSessionCount();
  bool GetServerSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn,
                            TDateTime& LastConnectedOn, std::string& SessionUserName,
                            std::string& SessionUserAddress, bool& IsEncryptedSession, std::string& LastUserAddress);

  // Removes dead database sessions past MaxDeadSessions (in handle order)
  // or older than DeadSessionExpires seconds; with no database session
  // left, deletes every in-memory table.
  void CheckForDeadServerSessions();
  // Removes every dead database session now, for a server that is going
  // away: none of them will be reconnected.
  void RemoveDeadServerSessions();
  void RemoveAllMemoryTables();

private:
  template <typename TSession>
  TSession* AcquireSession(int32_t Handle, bool AcquireLock);
  template <typename TSession>
  bool ReconnectSession(TSessionConnection* SessionThread, int32_t Handle, const TSessionIdentity& Identity,
                        TSession*& Session);
  template <typename TSession>
  bool EndSession(int32_t Handle, bool Remove, const char* ClosedText, const char* LogoutText);
  void FreeSession(TBaseSession* Session, const TLogClient& Client, TLogEventType Type, const char* What);
  // Every: each dead session, whatever the limits.
  void SweepDeadServerSessions(bool Every);
  TLogClient ClientOf(const TBaseSession& Session) const;
  void Log(TLogCategory Category, TLogEventType Type, const std::string& Text, const TLogClient& Client);

  TServerConfiguration& FConfiguration;
  TSessionNotices* FNotices;
  TSessionLogSink FLog;
  TSessionTable FTable;
};

}  // namespace qorvel
