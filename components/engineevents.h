// The engine's callbacks turned into application events. The permanent
// callbacks (record triggers, write errors, transaction and SQL triggers)
// are registered once on the engine object and look for their handler on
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
#include <string>
#include <vector>

#include "components/params.h"
#include "components/recorddataset.h"
#include "engine/engineinstance.h"
#include "host/variant.h"

namespace qorvel {

class TDataSession;
class TDataDirectory;
class TDataCursor;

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

// Session and database arguments are the engine objects of the write.
using TTriggerEvent =
    std::function<void(TQORVELEngineInstance& Sender, TDataSession* TriggerSession, TDataDirectory* TriggerDatabase,
                       const std::string& TableName, TQORVELRecord& CurrentRecord)>;
using TErrorEvent = std::function<void(TQORVELEngineInstance& Sender, TDataSession* ErrorSession,
                                       TDataDirectory* ErrorDatabase, const std::string& TableName,
                                       TQORVELRecord& CurrentRecord, const std::exception& E, TDataAction& Action)>;
// Tables: the tables of a restricted transaction, nullptr for an
// unrestricted one.
using TStartTransactionEvent =
    std::function<void(TQORVELEngineInstance& Sender, TDataSession* TriggerSession, TDataDirectory* TriggerDatabase,
                       const std::vector<std::string>* Tables)>;
using TTransactionEvent = std::function<void(TQORVELEngineInstance& Sender, TDataSession* TriggerSession,
                                             TDataDirectory* TriggerDatabase)>;
using TSQLTriggerEvent = std::function<void(TQORVELEngineInstance& Sender, TDataSession* TriggerSession,
                                            TDataDirectory* TriggerDatabase, TSQLStatementType StatementType,
                                            const std::string& SQL, double ExecutionTime, int32_t RowsAffected)>;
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

  // The record object kept with a cursor, made on first use.
  static TQORVELRecord& RecordObjectOf(TDataCursor& Cursor);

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
