#include "engine/dataengine.h"

#include "foundation/tokenizer.h"

#include "host/random.h"
#include "host/sysutils.h"

namespace qorvel {

namespace {
// Tokenizer failures of delimited-text imports become engine errors.
[[noreturn]] void RaiseParserError(uint16_t ErrorCode, const std::string& DatabaseName, const std::string& TableName,
                                   const std::string& Message, int32_t Line, int32_t Column) {
  DataEngine()->RaiseError(ErrorCode, {.DatabaseName = DatabaseName,
                                       .TableName = TableName,
                                       .Message = Message,
                                       .Line = Line,
                                       .Column = Column});
}
}  // namespace

TDataEngine::TDataEngine() {
  SetSignature(DefaultEngineSignature);
  SetParserErrorHandler(RaiseParserError);
}

TDataEngine::~TDataEngine() {
  // The server, sessions and file objects go with Reset; the lists and
  // sections are members and go with the object.
  Reset();
}

void TDataEngine::SetSignature(const std::string& Signature) {
  FSignature = Signature;
  FSignatureDigest = MD5String(FSignature);
}

void TDataEngine::Initialize(const std::string& LockFile, const std::string& ServerName,
                             const std::string& ServerDescription, const std::string& ServerMainAddress,
                             int32_t ServerMainPort, int32_t ServerMainThreadCacheSize,
                             const std::string& ServerAdminAddress, int32_t ServerAdminPort,
                             int32_t ServerAdminThreadCacheSize, bool ServerEncryptedOnly,
                             const std::string& ServerEncryptionPassword, const std::string& ServerConfigFileName,
                             const std::string& ServerConfigPassword) {
  PopulateLocales();

  // The lock protocol draws its slots from the process's generator.
  Randomize();

  FIsWindows95 = false;
  FLockFileName = LockFile;

  if (FLargeFileSupport) {
    FMaximumFileSize = 128000000000LL;
    FMaximumNumRecords = 1000000000;
    FFileLockByte = 0x7FFFFFFFFFFFFFFFLL;
  } else {
    FMaximumFileSize = 4000000000LL;
    FMaximumNumRecords = 200000000;
    FFileLockByte = 0xFFFFFFFFLL;
  }
  FRecordLockByte = FFileLockByte;

  // Lock-file layout from the top down: the lock-file slots, one transaction
  // byte per table ID, then the per-table read/write regions, which share one
  // base so that a table's read slots and its write region are the same bytes.
  // Data files: one byte per record below the top, then the semaphores.
  FFileLockRange = 0xFFFF;
  FTransLockRange = 0x1000;
  FReadLockRange = 0xFFFF;
  FWriteLockRange = 0xFFFF;
  FTransWriteLockRange = FWriteLockRange << 12;
  FRecordLockRange = FMaximumNumRecords;
  FTransLockByte = FFileLockByte - FFileLockRange;
  FReadLockByte = FTransLockByte - FTransLockRange;
  FWriteLockByte = FReadLockByte;
  FTransWriteLockByte = FReadLockByte;
  FSemaphoreLockByte = FRecordLockByte - FRecordLockRange;
  FSemaphoreLockRange = 1024;

  GetFunctions();

  if (FIsServer && !FServer) {
    const TDataServerFactory Factory = GetDataServerFactory();
    if (!Factory)
      throw EDatabaseError("Cannot start a server engine: no database server is available in this engine");
    const TDataServerSettings Settings{ServerName,
                                       ServerDescription,
                                       ServerMainAddress,
                                       ServerMainPort,
                                       ServerMainThreadCacheSize,
                                       ServerAdminAddress,
                                       ServerAdminPort,
                                       ServerAdminThreadCacheSize,
                                       ServerEncryptedOnly,
                                       ServerEncryptionPassword,
                                       ServerConfigFileName,
                                       ServerConfigPassword};
    std::unique_ptr<TDataServer> Server = Factory(Settings);
    if (!Server)
      throw EDatabaseError("Cannot start a server engine: the database server could not be created");
    FServer = std::move(Server);
  }

  FInitialized = true;
}

void TDataEngine::Reset() {
  // Freeing the server stops its timers and listeners and writes its
  // configuration.
  FServer.reset();

  FreeDataSessions();
  FreeFunctions();

  {
    std::lock_guard<std::recursive_mutex> Guard(FPhysicalFileListSection);
    FreePhysicalFiles();
  }
  {
    std::lock_guard<std::recursive_mutex> Guard(FMemoryFileListSection);
    FreeMemoryFiles();
  }

  FreeLocales();

  FInitialized = false;
}

namespace {

void FreeFileList(std::vector<TObject*>& List) {
  while (!List.empty()) {
    TObject* Last = List.back();
    List.pop_back();
    delete Last;
  }
}

}  // namespace

void TDataEngine::FreePhysicalFiles() { FreeFileList(FPhysicalFileList); }

void TDataEngine::FreeMemoryFiles() { FreeFileList(FMemoryFileList); }

}  // namespace qorvel
