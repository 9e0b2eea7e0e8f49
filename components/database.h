// The database component: one database of a session component, a folder
// of tables, the in-memory database "Memory" or a database a server offers
// by name. It connects an engine database in its session's engine session
// and adds transactions, backup and restore with their events, one-call
// statement execution and the count of datasets that share it.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <string>
#include <vector>

#include "components/componentevents.h"
#include "components/params.h"
#include "host/component.h"
#include "host/datetime.h"
#include "host/formimage.h"
#include "host/stringlist.h"

namespace qorvel {

class TDataDirectory;
class TQORVELSession;

// What a database needs of a dataset registered with it: to be closed and
// unregistered when the database disconnects.
class QORVEL_API TDatabaseClient {
public:
  virtual ~TDatabaseClient() = default;
  // Closes the dataset and calls UnRegisterClient.
  virtual void Disconnect() = 0;
  // The database is going away while the client still counts on it (its
  // Disconnect left some use held): the client must forget it.
  virtual void ForgetDatabase() {}
};

class QORVEL_API TQORVELDatabase : public TComponent, public IFormStreamable {
public:
  explicit TQORVELDatabase(TComponent* Owner = nullptr);
  ~TQORVELDatabase() override;

  std::string ClassName() const override { return "TQORVELDatabase"; }

  std::string EngineVersion() const { return "4.43 Build 1"; }
  void SetEngineVersion(const std::string&) {}

  // The connection.
  bool Connected() const { return FHandle != nullptr; }
  void SetConnected(bool Value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
  void RegisterClient(TDatabaseClient* Client);
  void UnRegisterClient(TDatabaseClient* Client);
  int DataSetCount() const { return static_cast<int>(FClients.size()); }
  TDatabaseClient* DataSets(int Index) const;
  TDatabaseClient* GetDataSet(int Index) const { return DataSets(Index); }
  void CloseDataSets();

  // Names and folders. A '\' in a name is the separator, as '/'.
  const std::string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::string& Value);
  const std::string& Directory() const { return FDirectory; }
  void SetDirectory(const std::string& Value);
  const std::string& RemoteDatabase() const { return FRemoteDatabase; }
  void SetRemoteDatabase(const std::string& Value);
  bool KeepConnection() const { return FKeepConnection; }
  void SetKeepConnection(bool Value);
  bool KeepTablesOpen() const { return FKeepTablesOpen; }
  void SetKeepTablesOpen(bool Value);
  const std::string& SessionName() const { return FSessionName; }
  void SetSessionName(const std::string& Value);

  TSteppedProgressEvent OnBackupProgress, OnRestoreProgress;
  TLogEvent OnBackupLog, OnRestoreLog;
  TNotifyEvent OnStartTransaction, OnCommit, OnRollback;

  TDataDirectory* Handle() const { return FHandle; }
  bool InTransaction() const;
  TQORVELSession* Session() const { return FSession; }
  bool Temporary() const { return FTemporary; }
  void SetTemporary(bool Value) { FTemporary = Value; }
  int32_t RefCount() const { return FRefCount; }

  // Runs one SQL statement on this database with the given parameters (or
  // none) and returns the rows it affected.
  int32_t Execute(const std::string& SQL, TQORVELParams* Params = nullptr);
  // Tables: nullptr for every open table.
  void StartTransaction(const std::vector<std::string>* Tables = nullptr);
  void Commit(bool ForceFlush = true);
  void Rollback();
  bool Backup(const std::string& BackupName, const std::string& BackupDescription, uint8_t Compression,
              const TStringList& BackupTables);
  bool BackupInfo(const std::string& BackupName, std::string& BackupDescription, TDateTime& BackupDateTime,
                  TStringList& BackupTables);
  bool Restore(const std::string& BackupName, const TStringList& BackupTables);

  void ValidateName(const std::string& Name);
  void SetHandle(TDataDirectory* Value);
  void CheckActive() const;
  void CheckInactive() const;
  void CheckDatabaseName() const;
  void CheckSessionName(bool Required);

  // The session is going away: close and bind to the default session (or
  // to none when the going session is the default one).
  void SessionRemoved(TQORVELSession* Gone);

  void WriteProperties(TFormProperties& Properties) const override;
  void ReadProperty(const TFormProperty& Property) override;

protected:
  void Loaded() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  friend class TQORVELSession;
  void DoConnect();
  void DoDisconnect();
  void BindTo(TQORVELSession* NewSession);

  bool FKeepConnection = true;
  bool FKeepTablesOpen = false;
  bool FTemporary = false;
  int32_t FRefCount = 0;
  bool FAcquiredHandle = false;
  TDataDirectory* FHandle = nullptr;
  TQORVELSession* FSession = nullptr;
  std::string FSessionName, FDatabaseName, FDirectory, FRemoteDatabase;
  std::vector<TDatabaseClient*> FClients;
  bool FStreamedConnected = false;
};

inline constexpr char SDatabaseOpen[] = "Cannot perform this operation on an open database";
inline constexpr char SDatabaseClosed[] = "Cannot perform this operation on a closed database";

// Names: '\' becomes '/'; a name with a drive colon or a separator has a
// directory part; "Memory" (any case, separators around it ignored) names
// the in-memory database.
QORVEL_API std::string NormalizeDatabasePath(const std::string& Value);
QORVEL_API bool HasDirectoryPart(const std::string& Name);
QORVEL_API bool IsMemoryDatabaseName(const std::string& Name);
// Without leading and trailing separators.
QORVEL_API std::string StripSeparators(const std::string& Name);

}  // namespace qorvel
