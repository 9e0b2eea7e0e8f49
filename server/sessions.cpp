/*
 * Creates, hands out, reconnects, ends and counts the sessions held in one session table, for
 * database and administration connections alike. Private templates do the work common to both
 * kinds: they find a handle, take the session's flag and use dynamic_cast to reject a session of
 * the other kind, giving its flag back. A new session is returned with its flag still held, while
 * reconnecting and ending release the flag or free the session before they return. Ending and
 * sweeping free sessions through one helper that logs a failure instead of passing it on, so one
 * bad session does not stop the rest.
 */
#include "server/sessions.h"

#include <chrono>
#include <cmath>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineinstance.h"
#include "server/configuration.h"

namespace qorvel {

TServerSessions::TServerSessions(TServerConfiguration& Configuration, TSessionNotices* Notices, TSessionLogSink Log)
    : FConfiguration(Configuration), FNotices(Notices), FLog(std::move(Log)) {}

TServerSessions::~TServerSessions() { FTable.FreeSessions(); }

void TServerSessions::Log(TLogCategory Category, TLogEventType Type, const std::string& Text,
                          const TLogClient& Client) {
  if (FLog) FLog(Category, Type, Text, Client);
}

// Without a connection thread the version, encryption and thread fields keep their defaults. The
// address is the last known one, so it can still be given for a session that has lost its
// connection.
TLogClient TServerSessions::ClientOf(const TBaseSession& Session) const {
  TLogClient C;
  if (TSessionConnection* Thread = Session.Thread()) {
    C.Version = Thread->ClientVersion();
    C.Encrypted = Thread->ClientEncrypted();
    C.Thread = Thread->ThreadID();
  }
  C.Address = Session.LastAddress();
  C.User = Session.UserName();
  C.Session = Session.Handle();
  return C;
}

TServerSession* TServerSessions::ConnectServerSession(TSessionConnection* SessionThread) {
  auto* Session = new TServerSession(FTable, true, FConfiguration, FNotices);
  try {
    Session->SetUserName("");
    Session->Connect(SessionThread);
    Session->DisplayConnect();
  } catch (...) {
    // The session already sits in the table with its flag held, so a failed connect must take it
    // out and release the flag. Otherwise the entry would use up a handle that no caller knows.
    FTable.FreeSession(Session, true);
    throw;
  }
  return Session;
}

TAdminSession* TServerSessions::ConnectAdminSession(TSessionConnection* SessionThread) {
  auto* Session = new TAdminSession(FTable, true);
  try {
    Session->Connect(SessionThread);
  } catch (...) {
    FTable.FreeSession(Session, true);
    throw;
  }
  return Session;
}

template <typename TSession>
TSession* TServerSessions::AcquireSession(int32_t Handle, bool AcquireLock) {
  TBaseSession* Found = nullptr;
  // The empty identity matches any session, and CancelBusy is false, so a request waits for the
  // one before it instead of cutting it off. With the standard 3000 tries 10 ms apart that is
  // about 30 seconds, after which the lock error is raised; nullptr means an unknown handle or the
  // wrong kind.
  if (!FTable.FindSession(Handle, Found, AcquireLock, SessionWaitCount, SessionWaitTime, false, {})) return nullptr;
  auto* Session = dynamic_cast<TSession*>(Found);
  if (Session == nullptr && AcquireLock) FTable.UnlockSession(Found);
  return Session;
}

TServerSession* TServerSessions::AcquireServerSession(int32_t Handle, bool AcquireLock) {
  return AcquireSession<TServerSession>(Handle, AcquireLock);
}
TAdminSession* TServerSessions::AcquireAdminSession(int32_t Handle, bool AcquireLock) {
  return AcquireSession<TAdminSession>(Handle, AcquireLock);
}

template <typename TSession>
bool TServerSessions::ReconnectSession(TSessionConnection* SessionThread, int32_t Handle,
                                       const TSessionIdentity& Identity, TSession*& Session) {
  Session = nullptr;
  // A claim that names neither the session's id nor its process would
  // match any session: refused.
  if (Handle == 0 || (Identity.UniqueID.empty() && Identity.Process.empty())) return false;
  TBaseSession* Found = nullptr;
  if (!FTable.FindSession(Handle, Found, true, SessionWaitCount, SessionWaitTime, true, Identity)) return false;
  auto* Typed = dynamic_cast<TSession*>(Found);
  if (Typed == nullptr) {
    FTable.UnlockSession(Found);
    return false;
  }
  try {
    // The branch is compiled for database sessions alone, so TAdminSession needs no DataSession.
    // It runs before Connect: if it throws, the session has not yet been given the new connection.
    if constexpr (std::is_same_v<TSession, TServerSession>) Typed->DataSession()->CheckCallbacks(SessionThread);
    Typed->Connect(SessionThread);
    Typed->DisplayReconnect();
  } catch (...) {
    // Unlike a failed first connect, a failed reconnect keeps the session. Just the flag is given
    // back, so that a later attempt or the sweep can take it.
    FTable.UnlockSession(Found);
    throw;
  }
  FTable.UnlockSession(Found);
  Session = Typed;
  return true;
}

bool TServerSessions::ReconnectServerSession(TSessionConnection* SessionThread, int32_t Handle,
                                             const TSessionIdentity& Identity, TServerSession*& Session) {
  return ReconnectSession(SessionThread, Handle, Identity, Session);
}
bool TServerSessions::ReconnectAdminSession(TSessionConnection* SessionThread, int32_t Handle,
                                            const TSessionIdentity& Identity, TAdminSession*& Session) {
  return ReconnectSession(SessionThread, Handle, Identity, Session);
}

void TServerSessions::LoginServerSession(TServerSession& Session, const std::string& User) {
  Session.SetUserName(User);
  // User "bob" on handle 7 gives the name "bob_7". The handle keeps two sessions of the same user
  // apart.
  Session.DataSession()->FName = User + "_" + std::to_string(Session.Handle());
  Session.DataSession()->SetUserName(User);
  Session.DisplayLogin();
}

void TServerSessions::LoginAdminSession(TAdminSession& Session, const std::string& User) { Session.SetUserName(User); }

// Client is filled by the caller beforehand, because the session can no longer be asked for its
// details once freeing has begun. A std::exception ends here as a log entry such as "Internal
// error removing session [message]".
void TServerSessions::FreeSession(TBaseSession* Session, const TLogClient& Client, TLogEventType Type,
                                  const char* What) {
  try {
    FTable.FreeSession(Session, true);
  } catch (const std::exception& E) {
    TLogClient Kept = Client;
    Kept.Version = 0;
    Log(TLogCategory::lcError, Type, std::string(What) + " [" + E.what() + "]", Kept);
  }
}

template <typename TSession>
bool TServerSessions::EndSession(int32_t Handle, bool Remove, const char* ClosedText, const char* LogoutText) {
  if (Handle == 0) return false;
  TBaseSession* Found = nullptr;
  // The empty identity lets the caller end a session without proving who it is, and CancelBusy
  // makes a busy holder give way. If the flag still does not come free, the lock error is raised
  // instead of false being returned.
  if (!FTable.FindSession(Handle, Found, true, SessionWaitCount, SessionWaitTime, true, {})) return false;
  auto* Session = dynamic_cast<TSession*>(Found);
  if (Session == nullptr) {
    FTable.UnlockSession(Found);
    return false;
  }
  // Both copies are taken before the name is cleared and the connection dropped, since the log
  // entries and the freeing below still need them.
  TLogClient Client = ClientOf(*Session);
  const std::string User = Session->UserName();
  if (Session->Connected()) {
    Log(TLogCategory::lcInformation, TLogEventType::leDisconnect, ClosedText, Client);
    if (!User.empty()) {
      // Reached for a connected session only. A disconnect followed by a remove therefore reports
      // the user once, on the disconnect, and the remove takes the branch below.
      FConfiguration.DisconnectUser(User);
      if (Remove) Log(TLogCategory::lcInformation, TLogEventType::leLogout, LogoutText, Client);
    }
  } else if (Remove && !User.empty()) {
    TLogClient NoAddress;
    NoAddress.User = User;
    NoAddress.Session = Handle;
    Log(TLogCategory::lcInformation, TLogEventType::leLogout, LogoutText, NoAddress);
  }
  if (Remove) Session->SetUserName("");
  Session->Disconnect();
  // Both arms settle the flag: freeing releases it with the entry, the other arm unlocks. Session
  // must not be touched after this, as it may be gone.
  if (Remove || Session->UserName().empty()) {
    FreeSession(Session, Client, TLogEventType::leDisconnect, "Internal error removing session");
  } else {
    FTable.UnlockSession(Session);  // stays as a dead session
  }
  return true;
}

bool TServerSessions::DisconnectServerSession(int32_t Handle) {
  return EndSession<TServerSession>(Handle, false, "Connection closed", "Logout");
}
bool TServerSessions::RemoveServerSession(int32_t Handle) {
  return EndSession<TServerSession>(Handle, true, "Connection closed", "Logout");
}
bool TServerSessions::DisconnectAdminSession(int32_t Handle) {
  return EndSession<TAdminSession>(Handle, false, "Admin connection closed", "Admin logout");
}
bool TServerSessions::RemoveAdminSession(int32_t Handle) {
  return EndSession<TAdminSession>(Handle, true, "Admin connection closed", "Admin logout");
}

int32_t TServerSessions::GetServerSessionCount() {
  int32_t Count = 0, Handle = 0;
  TBaseSession* Session = nullptr;
  // The table is held for reading through the scan: no session comes or
  // goes meanwhile, so the pointers stay valid.
  FTable.ReadLockSessions();
  // Handle 0 lies below the first handle, so the scan starts at the beginning. NextSession enters
  // the read section again inside this one, so the section has to allow nested reads. With
  // AcquireLock false it never waits, and the two zero wait arguments go unused.
  while (FTable.NextSession(Handle, Session, 0, false, 0, 0))
    if (Session->IncludeInScans()) ++Count;
  FTable.ReadUnlockSessions();
  return Count;
}

int32_t TServerSessions::GetConnectedServerSessionCount() {
  int32_t Count = 0, Handle = 0;
  TBaseSession* Session = nullptr;
  FTable.ReadLockSessions();
  while (FTable.NextSession(Handle, Session, 0, false, 0, 0))
    if (Session->IncludeInScans() && Session->Connected()) ++Count;
  FTable.ReadUnlockSessions();
  return Count;
}

bool TServerSessions::GetServerSessionInfo(int32_t SessionNum, int32_t& SessionID, TDateTime& CreatedOn,
                                           TDateTime& LastConnectedOn, std::string& SessionUserName,
                                           std::string& SessionUserAddress, bool& IsEncryptedSession,
                                           std::string& LastUserAddress) {
  int32_t Handle = 0, Seen = 0;
  TBaseSession* Session = nullptr;
  FTable.ReadLockSessions();
  while (FTable.NextSession(Handle, Session, 0, false, 0, 0)) {
    // SessionNum is a position counted from 1, not a handle, and skipped sessions do not raise
    // Seen. With handles 2, 5 and 9 where 5 is left out of scans, number 2 is handle 9. Zero or a
    // number past the end returns false with the outputs untouched.
    if (!Session->IncludeInScans() || ++Seen != SessionNum) continue;
    SessionID = Session->Handle();
    CreatedOn = Session->Created();
    LastConnectedOn = Session->LastConnected();
    SessionUserName = Session->UserName();
    SessionUserAddress = Session->UserAddress();
    IsEncryptedSession = Session->IsEncrypted();
    LastUserAddress = Session->LastAddress();
    FTable.ReadUnlockSessions();
    return true;
  }
  FTable.ReadUnlockSessions();
  return false;
}

void TServerSessions::RemoveAllMemoryTables() {
  std::vector<std::string> Files;
  try {
    DataEngine()->GetFileNames(true, "*", true, true, Files);
  } catch (const std::exception&) {
    return;
  }
  for (const auto& Name : Files) {
    // Each file has its own try, so one that cannot be deleted does not keep the others.
    try {
      DataEngine()->DeleteFile(Name, true);
    } catch (const std::exception&) {
      // a file still open stays
    }
  }
}

void TServerSessions::CheckForDeadServerSessions() { SweepDeadServerSessions(false); }

void TServerSessions::RemoveDeadServerSessions() { SweepDeadServerSessions(true); }

void TServerSessions::SweepDeadServerSessions(bool Every) {
  // The count is taken before the sweep, so when a sweep removes the last session, the memory
  // tables go at the next one. The write section keeps AddSession out while they are deleted.
  if (GetServerSessionCount() == 0) {
    FTable.WriteLockSessions();
    RemoveAllMemoryTables();
    FTable.WriteUnlockSessions();
    return;
  }
  const uint16_t MaxDead = FConfiguration.MaxDeadSessions();
  const uint16_t Expires = FConfiguration.DeadSessionExpires();
  const TDateTime Now_ = Now();
  int32_t Handle = 0, Dead = 0;
  TBaseSession* Found = nullptr;
  bool Locked = false;
  // Each step looks for the next handle above the current one, so freeing the session just found
  // does not disturb the walk.
  while (FTable.NextSessionTryLock(Handle, Found, Locked)) {
    // A busy session is being served: it is not dead, and the sweep never
    // waits for it.
    if (!Locked) continue;
    auto* Session = dynamic_cast<TServerSession*>(Found);
    if (Session == nullptr) {
      FTable.UnlockSession(Found);
      continue;
    }
    if (Session->Connected()) {
      FTable.UnlockSession(Session);
      continue;
    }
    ++Dead;
    const double AgeSeconds = (Now_ - Session->LastConnected()) * 86400.0;
    // With a limit of 8, the ninth dead session in handle order and those after it go, while the
    // first eight stay unless they are too old.
    const bool TooMany = Every || Dead > MaxDead;
    // Date values count days, hence the 86400 seconds above. With a limit of 600, an age of 600.9
    // is floored to 600 and stays, and 601 goes; a limit of 0 turns the age test off.
    const bool TooOld = Expires != 0 && std::floor(AgeSeconds) > Expires;
    if (!TooMany && !TooOld) {
      FTable.UnlockSession(Session);
      continue;
    }
    TLogClient Client;
    Client.Address = Session->LastAddress();
    Client.User = Session->UserName();
    Client.Session = Session->Handle();
    Session->DisplayLogout();
    Log(TLogCategory::lcWarning, TLogEventType::leDeadSession, "Dead session removed", Client);
    FreeSession(Session, Client, TLogEventType::leDeadSession, "Internal error removing dead session");
  }
}

}  // namespace qorvel
