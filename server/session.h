// Server sessions. A session outlives the TCP connection bound to it: when
// a logged-in client's connection breaks, the session stays (dead) with its
// databases and cursors until the client reconnects or the sweep removes
// it. A database session owns an engine session; an administration session
// has none and stays out of counts and scans.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "foundation/handleobjects.h"
#include "host/datetime.h"
#include "host/object.h"

namespace qorvel {

class TSessionTable;
class TServerConfiguration;
class TDataSession;
class TDataDirectory;
class TDataCursor;
class TQueryStatement;

inline constexpr int32_t MaxSessionStatements = 2048;
inline constexpr int32_t MaxSessionCursors = 4096;

// What a session needs of the connection thread bound to it.
class TSessionConnection {
public:
  virtual ~TSessionConnection() = default;
  virtual std::string ClientAddress() const = 0;
  virtual std::string ClientProcess() const = 0;
  virtual int32_t ClientThread() const = 0;
  virtual bool ClientEncrypted() const = 0;
  virtual int64_t ClientVersion() const = 0;
  virtual int32_t ThreadID() const = 0;
  virtual void SetSessionHandle(int32_t Handle) = 0;
  // Closes the socket, so that a request running on it ends; callable from
  // any thread.
  virtual void CloseConnection() = 0;
};

class TBaseSession : public THandleObject {
public:
  // Registers itself in the table (locked when asked). Scans of the table
  // may meet the session while a derived constructor or destructor runs,
  // so what they ask of it is plain data fixed before it is registered,
  // never a virtual call.
  TBaseSession(TSessionTable& Table, bool AcquireLock, bool IncludeInScans = false);
  // Leaves the table, releasing its flag when ReleaseLockOnFree is set.
  ~TBaseSession() override;

  virtual void Connect(TSessionConnection* ConnectThread);
  virtual void Disconnect();
  virtual void DisplayConnect() {}
  virtual void DisplayReconnect() {}
  virtual void DisplayLogin() {}
  virtual void DisplayLogout() {}
  virtual void DisplayDisconnect() {}
  // Counted and listed as a database session.
  bool IncludeInScans() const { return FIncludeInScans; }

  void Lock(uint32_t WaitCount, uint32_t WaitTime);
  bool TryLock(uint32_t WaitCount, uint32_t WaitTime);
  void Unlock();
  // Closes the bound connection, when there is one.
  void CancelProgress();

  // Fields that other threads read (counts, information, identity checks)
  // are copied out under the session's field lock.
  bool Connected() const;
  TSessionConnection* Thread() const;
  TDateTime Created() const { return FCreated; }
  TDateTime LastConnected() const;
  bool IsEncrypted() const;
  std::string UserName() const;
  void SetUserName(const std::string& Value);
  std::string UserAddress() const;
  std::string LastAddress() const;
  const std::string& UserUniqueID() const { return FUserUniqueID; }
  std::string UserProcess() const;
  int32_t UserThread() const;
  // The client version of the connection that made the session.
  int64_t UserVersion() const;
  void SetReleaseLockOnFree(bool Value) { FReleaseLockOnFree = Value; }
  TSessionTable& Table() const { return FTable; }

protected:
  void CloseAndClear();

  TSessionTable& FTable;
  mutable std::mutex FFieldsSection;
  TDateTime FCreated;
  TDateTime FLastConnected;
  TSessionConnection* FThread = nullptr;
  const bool FIncludeInScans;
  std::string FUserName;
  std::string FUserAddress;
  std::string FLastAddress;
  std::string FUserUniqueID;
  std::string FUserProcess;
  int32_t FUserThread = 0;
  int64_t FUserVersion = 0;
  bool FIsEncrypted = false;
  bool FReleaseLockOnFree = false;
};

class TAdminSession : public TBaseSession {
public:
  using TBaseSession::TBaseSession;
};

// The hooks through which a database session tells the application of its
// connections (the server object routes them to the host).
class TSessionNotices {
public:
  virtual ~TSessionNotices() = default;
  virtual void SessionConnect(class TServerSession&) {}
  virtual void SessionReconnect(TServerSession&) {}
  virtual void SessionLogin(TServerSession&) {}
  virtual void SessionLogout(TServerSession&) {}
  virtual void SessionDisconnect(TServerSession&) {}
};

class TServerSession : public TBaseSession {
public:
  // Starts its engine session with its private directory in
  // TemporaryDirectory and installs the path and rights callbacks.
  TServerSession(TSessionTable& Table, bool AcquireLock, TServerConfiguration& Configuration,
                 TSessionNotices* Notices);
  ~TServerSession() override;

  void Connect(TSessionConnection* ConnectThread) override;
  void Disconnect() override;
  void DisplayConnect() override;
  void DisplayReconnect() override;
  void DisplayLogin() override;
  void DisplayLogout() override;
  void DisplayDisconnect() override;

  TDataSession* DataSession() const { return FDataSession; }

  // The application's object for this session, as its connect notice
  // answered it (a logout notice may change it). The session never owns or
  // frees it.
  TObject*& UserData() { return FUserData; }

  // The client's statements and cursors, by the handles later requests
  // name them with. A registered object belongs to the session: Remove
  // hands it back to the caller (who frees it), and the session frees what
  // is still registered when it ends, statements first, before its engine
  // session closes the databases they use. Add raises when the table is
  // full. The session's lock guards them: only the thread that holds it
  // touches them.
  int32_t AddQueryStatement(TQueryStatement* Statement);
  void RemoveQueryStatement(TQueryStatement* Statement);
  TQueryStatement* FindQueryStatement(int32_t Handle) const;
  int32_t AddDataCursor(TDataCursor* Cursor);
  void RemoveDataCursor(TDataCursor* Cursor);
  TDataCursor* FindDataCursor(int32_t Handle) const;
  // Whether the cursor is the result of one of the session's statements:
  // the statement frees it, never a cursor request.
  bool IsStatementResult(const TDataCursor* Cursor) const;
  // The client's own opens of a database. The statements and cursors made
  // on a database each hold it open too, so that it is freed only with the
  // last of them; a close the client did not open first is refused, never
  // taken from what they hold.
  void AddClientOpen(const TDataDirectory* DataDirectory);
  bool RemoveClientOpen(const TDataDirectory* DataDirectory);
  // The folder of the client process's in-memory database: its process
  // text with every character but letters, digits, '-' and '_' replaced, so
  // that no client names a folder of another process (or a pattern of
  // them).
  std::string MemoryFolder() const;
  // Deletes the files of that in-memory database that no table holds open.
  void RemoveOwnMemoryTables() const;

  // The engine session's open database with that handle; null when none.
  TDataDirectory* FindDataDirectory(int32_t Handle) const;

  // Raise 11288 when the database's rights lack the right (0 read .. 10
  // restore).
  void CheckRight(const TDataDirectory& DataDirectory, uint8_t Right) const;

  // The engine session's callbacks.
  static void GetPathCallback(void* ClientData, const std::string& DataDirectoryName, std::string& Path);
  static void GetRightsCallback(void* ClientData, const std::string& DataDirectoryName, uint32_t& Rights);
  static void CheckRightsCallback(void* ClientData, TDataDirectory* DataDirectory, uint8_t RightToCheck);

private:
  TServerConfiguration& FConfiguration;
  TSessionNotices* FNotices;
  TDataSession* FDataSession = nullptr;
  TObject* FUserData = nullptr;
  THandleObjects FQueryStatements{MaxSessionStatements, false};
  THandleObjects FDataCursors{MaxSessionCursors, false};
  std::map<const TDataDirectory*, int32_t> FClientOpens;
};

}  // namespace qorvel
