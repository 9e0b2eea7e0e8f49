// The engine instance that owns the process's engine object, and the routine
// that raises the engine error. The data-access components take these over:
// they decide when the instance exists and install their own error routine;
// callers keep calling EngineInstance, DataEngine and QORVELError.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qorvel {

class TDataEngine;
class TStringList;

enum class TEngineType : uint8_t { etClient, etServer };

// What the engine instance needs of a session component in its list; the
// session component implements it.
class QORVEL_API TRegisteredSession {
public:
  virtual ~TRegisteredSession() = default;
  virtual std::string RegisteredName() const = 0;
  // Wraps an engine session that an engine callback acquired: such a
  // session is left alone when the engine closes all sessions.
  virtual bool WrapsAcquiredSession() const = 0;
  virtual void DeactivateSession() = 0;
  virtual void MarkDefault() = 0;
};

class QORVEL_API TQORVELEngineInstance {
public:
  // Creates the engine object.
  TQORVELEngineInstance();
  // Frees the engine object (which resets it first).
  ~TQORVELEngineInstance();
  TQORVELEngineInstance(const TQORVELEngineInstance&) = delete;
  TQORVELEngineInstance& operator=(const TQORVELEngineInstance&) = delete;

  TDataEngine* FHandle = nullptr;

  // Settings, activation and the session list of the component layer:
  // components/engineinstance.cpp
  using TInstanceEvent = std::function<void(TQORVELEngineInstance& Sender)>;

  // Every setting back to its default, in the instance and in the engine
  // object; the event handlers are cleared.
  void Initialize();
  void Lock() { FSection.lock(); }
  void Unlock() { FSection.unlock(); }
  bool GetActive();
  void SetActive(bool Value);
  void CheckActive();
  void CheckInactive();

  // A setter given the current value does nothing; otherwise the settings
  // the engine object holds require an inactive engine.
  void SetEngineType(TEngineType Value);
  void SetEngineSignature(const std::string& Value);
  void SetLargeFileSupport(bool Value);
  void SetFilterRecordCounts(bool Value) { FFilterRecordCounts = Value; }
  void SetLockFileName(const std::string& Value);
  void SetMaxTableDataBufferSize(int32_t Value);
  void SetMaxTableDataBufferCount(int32_t Value);
  void SetMaxTableIndexBufferSize(int32_t Value);
  void SetMaxTableIndexBufferCount(int32_t Value);
  void SetMaxTableBlobBufferSize(int32_t Value);
  void SetMaxTableBlobBufferCount(int32_t Value);
  void SetTableDataExtension(const std::string& Value);
  void SetTableIndexExtension(const std::string& Value);
  void SetTableBlobExtension(const std::string& Value);
  void SetTableDataBackupExtension(const std::string& Value);
  void SetTableIndexBackupExtension(const std::string& Value);
  void SetTableBlobBackupExtension(const std::string& Value);
  void SetTableDataUpgradeExtension(const std::string& Value);
  void SetTableIndexUpgradeExtension(const std::string& Value);
  void SetTableBlobUpgradeExtension(const std::string& Value);
  void SetTableDataTempExtension(const std::string& Value);
  void SetTableIndexTempExtension(const std::string& Value);
  void SetTableBlobTempExtension(const std::string& Value);
  void SetCreateTempTablesInDatabase(bool Value);
  void SetTableFilterIndexThreshhold(uint8_t Value);
  void SetTableReadLockWaitTime(uint16_t Value);
  void SetTableReadLockRetryCount(uint16_t Value);
  void SetTableWriteLockWaitTime(uint16_t Value);
  void SetTableWriteLockRetryCount(uint16_t Value);
  void SetTableTransLockWaitTime(uint16_t Value);
  void SetTableTransLockRetryCount(uint16_t Value);
  void SetTableMaxReadLockCount(uint16_t Value);
  void SetServerName(const std::string& Value);
  void SetServerDescription(const std::string& Value);
  void SetServerMainAddress(const std::string& Value);
  void SetServerMainPort(int32_t Value);
  void SetServerMainThreadCacheSize(int32_t Value);
  void SetServerAdminAddress(const std::string& Value);
  void SetServerAdminPort(int32_t Value);
  void SetServerAdminThreadCacheSize(int32_t Value);
  void SetServerEncryptedOnly(bool Value);
  void SetServerEncryptionPassword(const std::string& Value);
  void SetServerConfigFileName(const std::string& Value);
  void SetServerConfigPassword(const std::string& Value);
  // Whether a built-in default password is still in force.
  bool UsesDefaultServerPasswords() const;

  // Session list (under the session lock).
  void AddSession(TRegisteredSession* Session);
  void RemoveSession(TRegisteredSession* Session);
  void CloseAllSessions();
  int GetSessionCount();
  TRegisteredSession* GetSession(int Index);
  // An empty name gives the default session (the first registered one).
  TRegisteredSession* FindSession(const std::string& Name);
  TRegisteredSession* GetSessionByName(const std::string& Name);
  void GetSessionNames(TStringList& List);
  // The lowest free number from 0, marked used; a negative number given
  // back is ignored.
  int32_t GetSessionNumber();
  void PutSessionNumber(int32_t Number);

  TInstanceEvent FOnStartup;
  TInstanceEvent FOnShutdown;

  std::recursive_mutex FSection;
  std::recursive_mutex FSessionSection;
  std::vector<TRegisteredSession*> FSessions;
  std::vector<bool> FSessionNumbers;
  TEngineType FEngineType = TEngineType::etClient;
  std::string FEngineSignature;
  bool FLargeFileSupport = false;
  bool FFilterRecordCounts = true;
  std::string FLockFileName = "qorvel.lck";
  int32_t FMaxTableDataBufferSize = 32768;
  int32_t FMaxTableDataBufferCount = 8192;
  int32_t FMaxTableIndexBufferSize = 65536;
  int32_t FMaxTableIndexBufferCount = 8192;
  int32_t FMaxTableBlobBufferSize = 32768;
  int32_t FMaxTableBlobBufferCount = 8192;
  std::string FTableDataExtension = ".dat";
  std::string FTableIndexExtension = ".idx";
  std::string FTableBlobExtension = ".blb";
  std::string FTableDataBackupExtension = ".dbk";
  std::string FTableIndexBackupExtension = ".ibk";
  std::string FTableBlobBackupExtension = ".bbk";
  std::string FTableDataUpgradeExtension = ".dup";
  std::string FTableIndexUpgradeExtension = ".iup";
  std::string FTableBlobUpgradeExtension = ".bup";
  std::string FTableDataTempExtension = ".dat";
  std::string FTableIndexTempExtension = ".idx";
  std::string FTableBlobTempExtension = ".blb";
  bool FCreateTempTablesInDatabase = false;
  uint8_t FTableFilterIndexThreshhold = 1;
  uint16_t FTableReadLockWaitTime = 3;
  uint16_t FTableReadLockRetryCount = 32768;
  uint16_t FTableWriteLockWaitTime = 3;
  uint16_t FTableWriteLockRetryCount = 32768;
  uint16_t FTableTransLockWaitTime = 3;
  uint16_t FTableTransLockRetryCount = 32768;
  uint16_t FTableMaxReadLockCount = 100;
  std::string FServerName = "HUBSVC";
  std::string FServerDescription = "QORVEL Database Server";
  std::string FServerMainAddress;
  int32_t FServerMainPort = 12005;
  int32_t FServerMainThreadCacheSize = 10;
  std::string FServerAdminAddress;
  int32_t FServerAdminPort = 12006;
  int32_t FServerAdminThreadCacheSize = 1;
  bool FServerEncryptedOnly = false;
  std::string FServerEncryptionPassword;
  std::string FServerConfigFileName;
  std::string FServerConfigPassword;
};

// The process's engine instance, created with the library's first use.
// Inline (one instance for the whole program all the same): the write paths
// ask for the engine's limits and callbacks on every record.
QORVEL_API inline TQORVELEngineInstance* EngineInstance() {
  static TQORVELEngineInstance Instance;
  return &Instance;
}

// The process's engine object: the engine instance's FHandle.
QORVEL_API inline TDataEngine* DataEngine() { return EngineInstance()->FHandle; }

// Raises the engine error for ErrorCode and must not return. It runs inside
// TDataEngine::RaiseError, which holds the error section and has stored the
// error's context.
using TQORVELErrorRoutine = void (*)(uint16_t ErrorCode);

// Replaces the error routine (nullptr restores the default, which throws
// EQORVELEngineError).
QORVEL_API void SetQORVELErrorRoutine(TQORVELErrorRoutine Routine);

// Raises the engine error through the installed routine; if that returns,
// throws EQORVELEngineError itself.
[[noreturn]] QORVEL_API void QORVELError(uint16_t ErrorCode);

}  // namespace qorvel
