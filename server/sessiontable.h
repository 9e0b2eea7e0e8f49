// The server's table of sessions: handles from 1 (the lowest free first),
// a lock flag per entry that a connection thread holds while it serves a
// request of that session, and a reader-writer section over the table.
//
// Lock order: a session's flag may be taken while the table is held for
// reading, with a single try; nobody waits for a flag while holding the
// table, so the read section is always released before a sleep.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/handleobjects.h"
#include "foundation/rwsection.h"

namespace qorvel {

class TBaseSession;

inline constexpr int32_t MaxServerSessions = 4096;
// A request waits up to 3,000 tries 10 ms apart for its session.
inline constexpr uint32_t SessionWaitCount = 3000;
inline constexpr uint32_t SessionWaitTime = 10;
// Readers of the table sleep 1 ms between tries, writers 2 ms.
inline constexpr uint32_t SessionsReadWait = 1;
inline constexpr uint32_t SessionsWriteWait = 2;

// Who a client says it is when it asks for a session back. The unique id
// wins when given; else the process and thread; with neither, anyone (a
// reconnect refuses that itself). A version other than 0 must be the one
// the session was made with.
struct TSessionIdentity {
  std::string UniqueID;
  std::string Process;
  int32_t Thread = 0;
  int64_t Version = 0;
};

class TSessionTable {
public:
  TSessionTable();
  ~TSessionTable();
  TSessionTable(const TSessionTable&) = delete;
  TSessionTable& operator=(const TSessionTable&) = delete;

  void ReadLockSessions() { FSection.BeginRead(SessionsReadWait); }
  void ReadUnlockSessions() { FSection.EndRead(); }
  void WriteLockSessions() { FSection.BeginWrite(SessionsWriteWait); }
  void WriteUnlockSessions() { FSection.EndWrite(); }

  // Registers the session under the lowest free handle, its flag taken with
  // one try when asked. A full table raises the table's capacity error.
  void AddSession(TBaseSession* Session, bool AcquireLock);
  bool RemoveSession(TBaseSession* Session, bool ReleaseLock);
  // Takes the session out of the table, then frees it: scans of other
  // threads never meet a session that is half destroyed.
  void FreeSession(TBaseSession* Session, bool ReleaseLock);

  // Raises 10243 with the session's handle after WaitCount tries.
  void LockSession(TBaseSession* Session, uint32_t WaitCount, uint32_t WaitTime);
  bool TryLockSession(TBaseSession* Session, uint32_t WaitCount, uint32_t WaitTime);
  void UnlockSession(TBaseSession* Session);

  // Looks a handle up; with AcquireLock the session comes back locked and
  // must match Identity (a mismatch is false at once). While another
  // thread holds it, CancelBusy closes that holder's connection (when the
  // identity matches) so that its request ends; after WaitCount tries 10243.
  bool FindSession(int32_t Handle, TBaseSession*& Session, bool AcquireLock, uint32_t WaitCount, uint32_t WaitTime,
                   bool CancelBusy, const TSessionIdentity& Identity);

  // The first session above Handle. Sessions left out of scans come back
  // unlocked; others locked when AcquireLock (unless ExcludeHandle), else
  // 10243 after WaitCount tries. Handle becomes the found handle.
  bool NextSession(int32_t& Handle, TBaseSession*& Session, int32_t ExcludeHandle, bool AcquireLock,
                   uint32_t WaitCount, uint32_t WaitTime);

  // The first session above Handle, its lock tried once under the table's
  // read section; Locked tells whether it was taken. Never waits.
  bool NextSessionTryLock(int32_t& Handle, TBaseSession*& Session, bool& Locked);

  // Frees every session (the server's end, every other thread joined).
  void FreeSessions();

private:
  [[noreturn]] static void SessionLockError(int32_t Handle);
  static bool IdentityMatches(const TBaseSession& Session, const TSessionIdentity& Identity);

  THandleObjects FSessions;
  TReadWriteSection FSection;
};

}  // namespace qorvel
