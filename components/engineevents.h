// The engine's callbacks turned into application events. The permanent
// callbacks (get-functions, record triggers, write errors, transaction and
// SQL triggers, the server's notices and questions) are registered once on the engine object and look for their handler on
// each call; the hooks (text-index filters, custom functions) are installed
// only while their event is assigned, so that the engine's own default
// applies otherwise. The Sender of every event is the engine instance.
//
// Handlers run inside the engine's write, transaction or statement: the
// record object they get is valid only for the call.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/admintypes.h"
#include "components/functions.h"
#include "components/params.h"
#include "components/recorddataset.h"
#include "engine/engineinstance.h"
#include "engine/wire/paramblock.h"
#include "host/variant.h"

namespace qorvel {

class TDataSession;
class TDataDirectory;
class TDataCursor;
class TQORVELSession;
class TQORVELDatabase;

enum class TSQLStatementType : uint8_t {
  stUnknown, stSelect, stInsert, stUpdate, stDelete, stCreateTable, stAlterTable, stEmptyTable, stOptimizeTable,
  stExportTable, stImportTable, stVerifyTable, stRepairTable, stUpgradeTable, stDropTable, stRenameTable,
  stCreateIndex, stDropIndex, stStartTransaction, stRollbackTransaction, stCommitTransaction, stBackup, stRestore
};
// The engine's statement kind as the component type; kinds outside 1-22
// are stUnknown.
TSQLStatementType SQLStatementTypeOf(uint8_t Kind);

enum class TDataAction : uint8_t { daFail, daAbort, daRetry };

// The longest text a custom function can give back for a result type other
// than a string or a BLOB: its value is converted in a 513-byte buffer.
inline constexpr size_t MaxCustomFunctionText = 512;

// Session and database arguments are the components that wrap the engine
// objects of the write: made on first use, kept with the engine session and
// the engine database and freed with them. A wrapper detaches, never
// closes, when it is deactivated.
using TTriggerEvent =
    std::function<void(TQORVELEngineInstance& Sender, TQORVELSession* TriggerSession,
                       TQORVELDatabase* TriggerDatabase, const std::string& TableName, TQORVELRecord& CurrentRecord)>;
using TErrorEvent = std::function<void(TQORVELEngineInstance& Sender, TQORVELSession* ErrorSession,
                                       TQORVELDatabase* ErrorDatabase, const std::string& TableName,
                                       TQORVELRecord& CurrentRecord, const std::exception& E, TDataAction& Action)>;
// Tables: the tables of a restricted transaction, nullptr for an
// unrestricted one.
using TStartTransactionEvent =
    std::function<void(TQORVELEngineInstance& Sender, TQORVELSession* TriggerSession,
                       TQORVELDatabase* TriggerDatabase, const std::vector<std::string>* Tables)>;
using TTransactionEvent = std::function<void(TQORVELEngineInstance& Sender, TQORVELSession* TriggerSession,
                                             TQORVELDatabase* TriggerDatabase)>;
using TSQLTriggerEvent = std::function<void(TQORVELEngineInstance& Sender, TQORVELSession* TriggerSession,
                                            TQORVELDatabase* TriggerDatabase, TSQLStatementType StatementType,
                                            const std::string& SQL, double ExecutionTime, int32_t RowsAffected)>;

// Server notices; they reach the application only in a server engine.
// UserData is the application's own object kept with a server session:
// what OnServerConnect leaves in it, until OnServerLogout changes it.
using TServerNotifyEvent = std::function<void(TQORVELEngineInstance& Sender)>;
using TServerLogEvent = std::function<void(TQORVELEngineInstance& Sender, const TLogRecord& LogRecord)>;
using TServerLogCountEvent = std::function<void(TQORVELEngineInstance& Sender, int32_t& LogCount)>;
// LogRecord arrives all zero; its texts must stay within their capacities.
using TServerLogRecordEvent =
    std::function<void(TQORVELEngineInstance& Sender, int32_t Number, TLogRecord& LogRecord)>;
using TServerConnectEvent = std::function<void(TQORVELEngineInstance& Sender, bool IsEncrypted,
                                               const std::string& ConnectAddress, TObject*& UserData)>;
using TServerReconnectEvent = std::function<void(TQORVELEngineInstance& Sender, bool IsEncrypted,
                                                 const std::string& ConnectAddress, TObject* UserData)>;
using TServerLoginEvent =
    std::function<void(TQORVELEngineInstance& Sender, const std::string& UserName, TObject* UserData)>;
using TServerLogoutEvent = std::function<void(TQORVELEngineInstance& Sender, TObject*& UserData)>;
using TServerDisconnectEvent = std::function<void(TQORVELEngineInstance& Sender, TObject* UserData,
                                                  const std::string& LastConnectAddress)>;
using TServerScheduledEventEvent =
    std::function<void(TQORVELEngineInstance& Sender, const std::string& EventName, bool& Completed)>;
// The inputs are in ServerSession.RemoteParams(); the handler leaves the
// outputs there.
using TServerProcedureEvent = std::function<void(TQORVELEngineInstance& Sender, TQORVELSession& ServerSession,
                                                 const std::string& ProcedureName)>;
using TTextIndexFilterEvent = std::function<void(TQORVELEngineInstance& Sender, const std::string& TableName,
                                                 const std::string& FieldName, std::string& TextToIndex)>;
using TTextIndexTokenFilterEvent =
    std::function<void(TQORVELEngineInstance& Sender, const std::string& TableName, const std::string& FieldName,
                       const std::string& TextIndexToken, bool& Include)>;
using TCustomFunctionEvent = std::function<void(TQORVELEngineInstance& Sender, const std::string& FunctionName,
                                                TQORVELParams& FunctionParams, Variant& Result)>;

// Buffers a handler hands back (cipher states, compressed or decompressed
// data) must come from the engine's memory (EngineGetMem), which frees them.
using TCryptoInitEvent = std::function<void(TQORVELEngineInstance& Sender, const void* Key, int32_t KeyLen,
                                            void*& OutData, int32_t& OutDataBytes)>;
using TCryptoBlockEvent = std::function<void(TQORVELEngineInstance& Sender, void* Data, void* BlockBuffer)>;
using TCryptoResetEvent = std::function<void(TQORVELEngineInstance& Sender, void* Data)>;
using TCompressEvent = std::function<void(TQORVELEngineInstance& Sender, const void* InBuffer, int32_t InBytes,
                                          uint8_t Level, void*& OutBuffer, int32_t& OutBytes)>;
using TDecompressEvent = std::function<void(TQORVELEngineInstance& Sender, const void* InBuffer, int32_t InBytes,
                                            void*& OutBuffer, int32_t& OutBytes)>;

class QORVEL_API TQORVELEngineEvents {
public:
  // Registers the permanent callbacks on the engine object.
  TQORVELEngineEvents();
  ~TQORVELEngineEvents();
  TQORVELEngineEvents(const TQORVELEngineEvents&) = delete;
  TQORVELEngineEvents& operator=(const TQORVELEngineEvents&) = delete;

  TTriggerEvent BeforeInsertTrigger, AfterInsertTrigger, BeforeUpdateTrigger, AfterUpdateTrigger,
      BeforeDeleteTrigger, AfterDeleteTrigger;
  TErrorEvent OnInsertError, OnUpdateError, OnDeleteError;
  TStartTransactionEvent StartTransactionTrigger;
  TTransactionEvent CommitTrigger, RollbackTrigger;
  TSQLTriggerEvent SQLTrigger;

  TServerNotifyEvent OnServerStart, OnServerStop;
  TServerLogEvent OnServerLogEvent;
  TServerLogCountEvent OnServerLogCount;
  TServerLogRecordEvent OnServerLogRecord;
  TServerConnectEvent OnServerConnect;
  TServerReconnectEvent OnServerReconnect;
  TServerLoginEvent OnServerLogin;
  TServerLogoutEvent OnServerLogout;
  TServerDisconnectEvent OnServerDisconnect;
  TServerScheduledEventEvent OnServerScheduledEvent;
  TServerProcedureEvent OnServerProcedure;

  // The custom function declarations handed to the engine when it starts.
  TQORVELFunctions& Functions() { return FFunctions; }

  // Hooks: assigning installs the callback, clearing removes it.
  void SetOnTextIndexFilter(TTextIndexFilterEvent Value);
  void SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent Value);
  void SetOnCustomFunction(TCustomFunctionEvent Value);
  void SetOnCryptoInit(TCryptoInitEvent Value);
  void SetOnEncryptBlock(TCryptoBlockEvent Value);
  void SetOnDecryptBlock(TCryptoBlockEvent Value);
  void SetOnCryptoReset(TCryptoResetEvent Value);
  void SetOnCompress(TCompressEvent Value);
  void SetOnDecompress(TDecompressEvent Value);
  const TTextIndexFilterEvent& OnTextIndexFilter() const { return FOnTextIndexFilter; }
  const TTextIndexTokenFilterEvent& OnTextIndexTokenFilter() const { return FOnTextIndexTokenFilter; }
  const TCustomFunctionEvent& OnCustomFunction() const { return FOnCustomFunction; }

  // Every handler cleared and every hook removed.
  void Clear();
  // Installs (or removes) the permanent callbacks on the engine object: the
  // constructor installs them; again after something replaced them.
  void SetPermanentCallbacks(bool Install);

  // The record object kept with a cursor, made on first use.
  static TQORVELRecord& RecordObjectOf(TDataCursor& Cursor);
  // The session component kept with an engine session, and the database
  // component (owned by that session component) kept with an engine
  // database, each made on first use.
  static TQORVELSession* SessionObjectOf(TDataSession* DataSession);
  static TQORVELDatabase* DatabaseObjectOf(TDataSession* DataSession, TDataDirectory* DataDirectory);
  // Raises a clear error when a text of a log record that a handler filled
  // claims more bytes than its field holds.
  static void CheckLogRecord(const TLogRecord& LogRecord);

  // Turns a custom function's result into the engine's value: a new buffer
  // from the engine's memory (nullptr and size 0 for NULL).
  static void CustomFunctionResult(const std::string& FunctionName, const Variant& Result, uint8_t ResultDataType,
                                   uint8_t ResultSubType, int32_t& ResultSize, void*& ResultBuffer);

private:
  static bool DoTrigger(void* ClientData, uint8_t TriggerType, TDataSession* DataSession,
                        TDataDirectory* DataDirectory, TDataCursor* DataCursor, int32_t RecordNumber,
                        uint8_t* RecordBuffer, uint8_t* OldRecordBuffer);
  static bool DoError(void* ClientData, uint8_t ErrorType, TDataSession* DataSession, TDataDirectory* DataDirectory,
                      TDataCursor* DataCursor, int32_t RecordNumber, uint8_t* RecordBuffer, const std::exception& E,
                      uint8_t& Response);
  static bool DoTransactionTrigger(void* ClientData, uint8_t TriggerType, TDataSession* DataSession,
                                   TDataDirectory* DataDirectory, const std::vector<std::string>* Tables);
  static bool DoSQLTrigger(void* ClientData, TDataSession* DataSession, TDataDirectory* DataDirectory,
                           uint8_t StatementType, const std::string& SQL, double ExecutionTime, int32_t RowsAffected);
  static bool DoTextIndexFilter(void* ClientData, const std::string& TableName, const std::string& FieldName,
                                std::string& TextToIndex);
  static bool DoTextIndexTokenFilter(void* ClientData, const std::string& TableName, const std::string& FieldName,
                                     const std::string& TextIndexToken, bool& Include);
  static bool DoCustomFunction(void* ClientData, const std::string& FunctionName, uint16_t InParamCount,
                               const TFieldDefinition* const* InParamDefinitions, const uint8_t* InRecordBuffer,
                               uint8_t ResultDataType, uint8_t ResultSubType, int32_t& ResultSize,
                               void*& ResultBuffer);
  static bool DoGetFunctions(void* ClientData, uint16_t& FunctionCount, TFunctionDefinitions& Definitions);
  static void DoServerStart(void* ClientData);
  static void DoServerStop(void* ClientData);
  static void DoServerLogEvent(void* ClientData, const TDataLogRecord& LogRecord);
  static int32_t DoServerLogCount(void* ClientData);
  static void DoServerLogRecord(void* ClientData, int32_t Number, TDataLogRecord& LogRecord);
  static TObject* DoServerConnect(void* ClientData, bool IsEncrypted, const std::string& ConnectAddress);
  static void DoServerReconnect(void* ClientData, bool IsEncrypted, const std::string& ConnectAddress,
                                TObject* UserData);
  static void DoServerLogin(void* ClientData, const std::string& UserName, TObject* UserData);
  static void DoServerLogout(void* ClientData, TObject*& UserData);
  static void DoServerDisconnect(void* ClientData, TObject* UserData, const std::string& LastConnectAddress);
  static void DoServerScheduledEvent(void* ClientData, const std::string& EventName, bool& Completed);
  static void DoServerProcedure(void* ClientData, TDataSession* DataSession, const std::string& ProcedureName,
                                uint16_t InParamCount, const TFieldDefinition* const* InParamDefinitions,
                                const uint8_t* InRecordBuffer, uint16_t& OutParamCount,
                                TParamDefinitionList& OutParamDefinitions,
                                std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                                TParamBlobList& OutBlobBuffers);

  TQORVELFunctions FFunctions{EngineInstance()};
  TCryptoInitEvent FOnCryptoInit;
  TCryptoBlockEvent FOnEncryptBlock, FOnDecryptBlock;
  TCryptoResetEvent FOnCryptoReset;
  TCompressEvent FOnCompress;
  TDecompressEvent FOnDecompress;
  TTextIndexFilterEvent FOnTextIndexFilter;
  TTextIndexTokenFilterEvent FOnTextIndexTokenFilter;
  TCustomFunctionEvent FOnCustomFunction;
};

// The process's engine events, registered with the first use.
TQORVELEngineEvents& EngineEvents();

}  // namespace qorvel
