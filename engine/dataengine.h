// The engine object: every engine-wide setting and limit, the byte-range lock
// layout derived from them, the signature, the last error and its context,
// the registries of open files and the list of engine sessions. Engine code
// reaches it through DataEngine().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "engine/files/filetypes.h"
#include "engine/hooks.h"
#include "engine/locales.h"
#include "engine/wire/server.h"
#include "engine/wire/serveradmin.h"
#include "foundation/md5.h"
#include "host/object.h"

namespace qorvel {

class TDataSession;

// The built-in engine signature. Engines that share table files, streams or
// connections must all use the same signature.
inline constexpr const char* DefaultEngineSignature = "QORVELDATA";

// Default of the engine's largest wire message: 64 MiB.
inline constexpr int32_t DefaultMaxMessageSize = 64 * 1024 * 1024;

// The hooks (engine/hooks.h) hold the custom function definitions and the
// callback pairs of enciphering, compression, full-text words, custom
// functions, triggers and errors; the server administration
// (engine/serveradmin.h) the facade of a server engine and the server's
// callbacks to the host.
class QORVEL_API TDataEngine : public TObject, public TEngineHooks, public TServerAdministration {
public:
  TDataEngine();
  ~TDataEngine() override;
  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;

  // Lifecycle. Initialize starts the engine: limits, lock layout and, in a
  // server engine, the database server. Reset shuts it down; settings, the
  // signature and the lock layout keep their values.
  void Initialize(const std::string& LockFile, const std::string& ServerName = "",
                  const std::string& ServerDescription = "", const std::string& ServerMainAddress = "",
                  int32_t ServerMainPort = 0, int32_t ServerMainThreadCacheSize = 0,
                  const std::string& ServerAdminAddress = "", int32_t ServerAdminPort = 0,
                  int32_t ServerAdminThreadCacheSize = 0, bool ServerEncryptedOnly = false,
                  const std::string& ServerEncryptionPassword = "", const std::string& ServerConfigFileName = "",
                  const std::string& ServerConfigPassword = "");
  void Reset();

  // Stores the signature and its MD5 digest.
  void SetSignature(const std::string& Signature);

  // Sections; every Lock is paired with its Unlock by the caller.
  void LockPhysicalFileList() { FPhysicalFileListSection.lock(); }
  void UnlockPhysicalFileList() { FPhysicalFileListSection.unlock(); }
  void LockMemoryFileList() { FMemoryFileListSection.lock(); }
  void UnlockMemoryFileList() { FMemoryFileListSection.unlock(); }
  void LockErrorInformation() { FErrorSection.lock(); }
  void UnlockErrorInformation() { FErrorSection.unlock(); }
  void LockLocaleSettings() { FLocaleSection.lock(); }
  void UnlockLocaleSettings() { FLocaleSection.unlock(); }
  void LockDataSessionList() { FDataSessionSection.lock(); }
  void UnlockDataSessionList() { FDataSessionSection.unlock(); }

  // The session list (engine/sessionlist.cpp), each under the session-list
  // section. CloseDataSession leaves a session that is not listed alone.
  TDataSession* StartDataSession();
  void CloseDataSession(TDataSession* Session);
  void FreeDataSessions();

  // Free every file object of a registry, last entry first. The caller holds
  // the registry's section.
  void FreePhysicalFiles();
  void FreeMemoryFiles();

  // Open-file registries (engine/fileregistry.cpp). IsMemory chooses the
  // in-memory registry. Results are a logical handle (1 or more), 0, or a
  // negative engine code; none of them raises an engine error.
  int32_t CreateFile(const std::string& Value, bool IsMemory, TBaseFile*& NewFile, bool IsTemporary,
                     bool IsHidden);
  // IsReadOnly: in, read-only wanted; out, the handle is read-only.
  int32_t OpenFile(const std::string& Value, bool IsMemory, TBaseFile*& NewFile, bool& IsMarkedReadOnly,
                   bool& IsReadOnly, bool IsExclusive, bool IsTemporary, bool IsHidden);
  int32_t CloseFile(TBaseFile* ExistingFile, bool IsMemory, int32_t FileHandle);
  int32_t RenameFile(const std::string& Value, bool IsMemory, const std::string& NewName);
  int32_t DeleteFile(const std::string& Value, bool IsMemory);
  bool FileExists(const std::string& Value, bool IsMemory, bool IsHidden);
  // Binary search; the caller holds the registry's section.
  bool FindFile(const std::string& Value, bool IsMemory, int32_t& IndexPos);
  void GetFileNames(bool IsMemory, const std::string& DirMask, bool IncludePath, bool IncludeExtensions,
                    std::vector<std::string>& List);
  std::string GetTempFileName(const std::string& TempDirectory, const std::string& Extension, bool IsMemory,
                              bool IsHidden);

  // Copy streams (engine/copystream.cpp). Failures raise engine errors; the
  // create or open of CopyToFile and CopyFromFile returns its negative code.
  int32_t CopyToHandle(TBaseFile* FromFile, int32_t FromHandle, TBaseFile* ToFile, int32_t ToHandle,
                       uint8_t Compression, void* ClientData = nullptr, pCopyFileCallback CopyFileCallback = nullptr,
                       uint16_t ProgressPercent = 0);
  int32_t CopyFromHandle(TBaseFile* ToFile, int32_t ToHandle, TBaseFile* FromFile, int32_t FromHandle,
                         int64_t TotalBytes, void* ClientData = nullptr, pCopyFileCallback CopyFileCallback = nullptr,
                         uint16_t ProgressPercent = 0);
  int32_t SkipFromHandle(TBaseFile* FromFile, int32_t FromHandle, int64_t TotalBytes);
  int32_t CopyToFile(TBaseFile* FromFile, int32_t FromHandle, bool ToIsMemory, const std::string& ToName,
                     uint8_t Compression, void* ClientData = nullptr, pCopyFileCallback CopyFileCallback = nullptr,
                     uint16_t ProgressPercent = 0);
  int32_t CopyFromFile(TBaseFile* ToFile, int32_t ToHandle, bool FromIsMemory, const std::string& FromName,
                       void* ClientData = nullptr, pCopyFileCallback CopyFileCallback = nullptr,
                       uint16_t ProgressPercent = 0);

  // Errors. RaiseError stores the context under the error section, with the
  // calling thread's pending operating-system and socket numbers, clears
  // those, and raises EQORVELEngineError; it never returns.
  [[noreturn]] void RaiseError(uint16_t ErrorCode, const TErrorContext& Context = {});
  [[noreturn]] void RaiseError(uint16_t ErrorCode, const std::string& ErrorRemoteName,
                               const std::string& ErrorUserName, const std::string& ErrorDatabaseName,
                               const std::string& ErrorTableName, const std::string& ErrorFieldName,
                               const std::string& ErrorIndexName, const std::string& ErrorMessage,
                               const std::string& ErrorProcedureName, const std::string& ErrorScheduledEventName,
                               int32_t ErrorLine, int32_t ErrorColumn, int32_t ErrorSessionID);
  void StoreErrorContext(uint16_t ErrorCode, const TErrorContext& Context);
  void AssignErrorContexts(uint16_t ErrorNumber, int32_t OSErrorNumber, int32_t SocketErrorNumber,
                           const std::string& RemoteName, const std::string& UserName,
                           const std::string& DatabaseName, const std::string& TableName,
                           const std::string& FieldName, const std::string& IndexName, const std::string& Message,
                           const std::string& ProcedureName, const std::string& EventName, int32_t Line,
                           int32_t Column, int32_t SessionID, int32_t OSErrno = 0);
  void ClearErrorContexts();
  // The message of a code filled from the last-error fields, at most 254
  // characters. Msg receives it zero-terminated and must hold 255 bytes.
  void GetErrorString(uint16_t ErrorCode, char* Msg) const;
  std::string GetErrorString(uint16_t ErrorCode) const;
  // Translates the calling thread's last platform error into an engine code,
  // makes it the thread's pending operating-system number (with its errno
  // value) and returns it.
  int32_t OSError();
  // The code of an engine error; 11047 for any other exception.
  static uint16_t ConvertExceptionToCode(const std::exception& E);

  // The calling thread's pending numbers, consumed by its next RaiseError.
  // They are per thread so that one thread's failure never lands in the
  // error another thread raises.
  void SetOSErrorNumber(int32_t Code, int32_t Errno = 0);
  int32_t OSErrorNumber() const;
  int32_t PendingOSErrno() const;
  void SetSocketErrorNumber(int32_t Code);
  int32_t SocketErrorNumber() const;

  // State.
  bool FInitialized = false;
  // Read by the server's threads, set by whoever makes the engine a
  // server's (and by tests around a running server).
  std::atomic<bool> FIsServer{false};
  std::recursive_mutex FLocaleSection;
  bool FIsWindows95 = false;  // never on this platform
  std::unique_ptr<TDataServer> FServer;
  std::recursive_mutex FErrorSection;

  // The last raised error and its context (under FErrorSection).
  uint16_t FLastErrorNumber = 0;
  int32_t FLastOSErrorNumber = 0;
  int32_t FLastOSErrno = 0;  // the errno value behind FLastOSErrorNumber
  int32_t FLastSocketErrorNumber = 0;
  std::string FLastErrorRemoteName;
  std::string FLastErrorUserName;
  std::string FLastErrorDatabaseName;
  std::string FLastErrorTableName;
  std::string FLastErrorFieldName;
  std::string FLastErrorIndexName;
  std::string FLastErrorMessage;
  std::string FLastErrorProcedureName;
  std::string FLastErrorEventName;
  int32_t FLastErrorLine = 0;
  int32_t FLastErrorColumn = 0;
  int32_t FLastErrorSessionID = 0;

  // The locale list: built by Initialize and freed by Reset, read without a
  // lock in between.
  TDataLocaleList FLocaleList{this};
  void PopulateLocales() { FLocaleList.PopulateLocales(); }
  void FreeLocales() { FLocaleList.FreeLocales(); }

  // Limits and the byte-range lock layout, computed by Initialize.
  bool FLargeFileSupport = false;
  int64_t FMaximumFileSize = 0;
  int32_t FMaximumNumRecords = 0;
  std::string FLockFileName = "qorvel.lck";
  int64_t FFileLockByte = 0;
  int64_t FRecordLockByte = 0;
  int64_t FFileLockRange = 0;
  int64_t FTransLockRange = 0;
  int64_t FReadLockRange = 0;
  int64_t FWriteLockRange = 0;
  int64_t FTransWriteLockRange = 0;
  int64_t FRecordLockRange = 0;
  int64_t FTransLockByte = 0;
  int64_t FReadLockByte = 0;
  int64_t FWriteLockByte = 0;
  int64_t FTransWriteLockByte = 0;
  int64_t FSemaphoreLockByte = 0;
  int64_t FSemaphoreLockRange = 0;

  // Open-file registries; entries are the file layer's file objects.
  std::vector<TObject*> FPhysicalFileList;
  std::recursive_mutex FPhysicalFileListSection;
  std::vector<TObject*> FMemoryFileList;
  std::recursive_mutex FMemoryFileListSection;

  std::string FSignature;
  TMD5Digest FSignatureDigest;

  // File extensions.
  std::string FDataExtension = ".dat";
  std::string FIndexExtension = ".idx";
  std::string FBlobExtension = ".blb";
  std::string FDataBackupExtension = ".dbk";
  std::string FIndexBackupExtension = ".ibk";
  std::string FBlobBackupExtension = ".bbk";
  std::string FDataUpgradeExtension = ".dup";
  std::string FIndexUpgradeExtension = ".iup";
  std::string FBlobUpgradeExtension = ".bup";
  std::string FDataTempExtension = ".dat";
  std::string FIndexTempExtension = ".idx";
  std::string FBlobTempExtension = ".blb";
  bool FTempTablesInDataDirectory = false;

  // Buffer caches: most memory in bytes and most buffers per file kind.
  int32_t FMaxDataBufferSize = 32768;
  int32_t FMaxDataBufferCount = 8192;
  int32_t FMaxIndexBufferSize = 65536;
  int32_t FMaxIndexBufferCount = 8192;
  int32_t FMaxBlobBufferSize = 32768;
  int32_t FMaxBlobBufferCount = 8192;
  uint8_t FFilterIndexThreshhold = 1;

  // The largest message a remote connection takes from its peer or builds,
  // header and padding included, and the most a compressed payload may
  // inflate to; a larger one drops the connection with the lost-connection
  // error. It bounds what a server can make a client hold, and so also the
  // largest BLOB value or record block that travels in one message.
  int32_t FMaxMessageSize = DefaultMaxMessageSize;

  // Table lock waits (milliseconds between attempts) and retries.
  uint16_t FReadLockWaitTime = 3;
  uint16_t FReadLockRetries = 32768;
  uint16_t FWriteLockWaitTime = 3;
  uint16_t FWriteLockRetries = 32768;
  uint16_t FTransLockWaitTime = 3;
  uint16_t FTransLockRetries = 32768;
  uint16_t FMaxReadLockCount = 100;

  // Engine sessions.
  std::vector<TDataSession*> FDataSessionList;
  std::recursive_mutex FDataSessionSection;
};

}  // namespace qorvel
