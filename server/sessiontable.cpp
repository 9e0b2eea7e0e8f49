/*
 * Keeps sessions in a handle table under two locks: a section over the whole table, held briefly,
 * and a flag per session, held while it is used. Lookups and scans enter the read section and try
 * the flag once; when it is busy they leave the section, sleep and search again from the handle.
 * Adding and removing take the write section. A wait that runs out raises the lock error, while
 * false stands for a missing handle or an identity that does not match.
 */
#include "server/sessiontable.h"

#include <chrono>
#include <thread>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/ansicase.h"
#include "server/session.h"

namespace qorvel {

namespace {

inline constexpr uint16_t QORVEL_SESSIONLOCK = 10243;

void SleepMs(uint32_t Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

bool SameText(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (AnsiUpperChar(static_cast<uint8_t>(A[I])) != AnsiUpperChar(static_cast<uint8_t>(B[I]))) return false;
  return true;
}

}  // namespace

TSessionTable::TSessionTable() : FSessions(MaxServerSessions, true) {}

TSessionTable::~TSessionTable() { FreeSessions(); }

void TSessionTable::SessionLockError(int32_t Handle) {
  TErrorContext Context;
  Context.SessionID = Handle;
  DataEngine()->RaiseError(QORVEL_SESSIONLOCK, Context);
}

bool TSessionTable::IdentityMatches(const TBaseSession& Session, const TSessionIdentity& Identity) {
  if (Identity.Version != 0 && Identity.Version != Session.UserVersion()) return false;
  if (!Identity.UniqueID.empty()) return SameText(Identity.UniqueID, Session.UserUniqueID());
  if (!Identity.Process.empty())
    return SameText(Identity.Process, Session.UserProcess()) && Identity.Thread == Session.UserThread();
  return true;
}

void TSessionTable::AddSession(TBaseSession* Session, bool AcquireLock) {
  WriteLockSessions();
  try {
    FSessions.AddObject(Session, AcquireLock);
  } catch (...) {
    // A full table raises while the write section is held. Leaving without this unlock would block
    // every other user of the table.
    WriteUnlockSessions();
    throw;
  }
  WriteUnlockSessions();
}

bool TSessionTable::RemoveSession(TBaseSession* Session, bool ReleaseLock) {
  WriteLockSessions();
  bool Removed = FSessions.RemoveObject(Session, ReleaseLock);
  WriteUnlockSessions();
  return Removed;
}

void TSessionTable::FreeSession(TBaseSession* Session, bool ReleaseLock) {
  // The write section is left again before the delete, because the destructor's own removal needs
  // it.
  RemoveSession(Session, ReleaseLock);
  delete Session;  // its own removal finds it gone
}

void TSessionTable::LockSession(TBaseSession* Session, uint32_t WaitCount, uint32_t WaitTime) {
  if (!TryLockSession(Session, WaitCount, WaitTime)) SessionLockError(Session->Handle());
}

bool TSessionTable::TryLockSession(TBaseSession* Session, uint32_t WaitCount, uint32_t WaitTime) {
  return FSessions.LockObject(Session, WaitCount, WaitTime);
}

void TSessionTable::UnlockSession(TBaseSession* Session) { FSessions.UnlockObject(Session); }

bool TSessionTable::FindSession(int32_t Handle, TBaseSession*& Session, bool AcquireLock, uint32_t WaitCount,
                                uint32_t WaitTime, bool CancelBusy, const TSessionIdentity& Identity) {
  Session = nullptr;
  for (uint32_t Tries = 0;;) {
    ReadLockSessions();
    // The handle is looked up afresh in each round, since the session may have been freed during
    // the sleep.
    auto* Found = static_cast<TBaseSession*>(FSessions.FindObject(Handle));
    if (Found == nullptr) {
      ReadUnlockSessions();
      return false;
    }
    if (!AcquireLock) {
      ReadUnlockSessions();
      Session = Found;
      return true;
    }
    // Taking the flag inside the read section leaves no gap in which another thread could remove
    // the session between finding and locking it.
    if (FSessions.LockObject(Found, 1, 0)) {
      ReadUnlockSessions();
      if (!IdentityMatches(*Found, Identity)) {
        UnlockSession(Found);
        return false;
      }
      Session = Found;
      return true;
    }
    if (CancelBusy && IdentityMatches(*Found, Identity)) Found->CancelProgress();
    ReadUnlockSessions();
    SleepMs(WaitTime);
    // WaitCount 3 and WaitTime 10 mean three tries and three sleeps, about 30 ms, before the
    // error.
    if (++Tries >= WaitCount) SessionLockError(Handle);
  }
}

bool TSessionTable::NextSession(int32_t& Handle, TBaseSession*& Session, int32_t ExcludeHandle, bool AcquireLock,
                                uint32_t WaitCount, uint32_t WaitTime) {
  for (uint32_t Tries = 0;;) {
    ReadLockSessions();
    // Handle itself changes only on success, so a retry starts from the same place even if the
    // busy session has gone.
    int32_t Next = Handle;
    THandleObject* Object = nullptr;
    if (!FSessions.NextObject(Next, Object)) {
      ReadUnlockSessions();
      return false;
    }
    auto* Found = static_cast<TBaseSession*>(Object);
    bool Locks = AcquireLock && Found->IncludeInScans() && Next != ExcludeHandle;
    if (!Locks || FSessions.LockObject(Found, 1, 0)) {
      ReadUnlockSessions();
      Handle = Next;
      Session = Found;
      return true;
    }
    ReadUnlockSessions();
    SleepMs(WaitTime);
    if (++Tries >= WaitCount) SessionLockError(Next);
  }
}

bool TSessionTable::NextSessionTryLock(int32_t& Handle, TBaseSession*& Session, bool& Locked) {
  ReadLockSessions();
  THandleObject* Object = nullptr;
  // Handle moves on even when the flag is busy, so the caller's loop passes that session instead
  // of meeting it again.
  bool Any = FSessions.NextObject(Handle, Object);
  if (Any) {
    Session = static_cast<TBaseSession*>(Object);
    Locked = FSessions.LockObject(Session, 1, 0);
  }
  ReadUnlockSessions();
  return Any;
}

void TSessionTable::FreeSessions() {
  for (;;) {
    // The search restarts at 0 because the session found last has left the table. The read section
    // must end before FreeSession, which takes the write section.
    int32_t Handle = 0;
    THandleObject* Object = nullptr;
    ReadLockSessions();
    bool Any = FSessions.NextObject(Handle, Object);
    ReadUnlockSessions();
    if (!Any) return;
    FreeSession(static_cast<TBaseSession*>(Object), false);
  }
}

}  // namespace qorvel
