// One prepared SQL statement of one open database. A local statement parses,
// plans and executes its text through its own parser, verifier and query;
// a remote statement has the server do all of that and keeps only a
// client-side cursor on the server's result. The local road is in
// sql/querystatement.cpp, the remote road in sql/statementremote.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expr/parser.h"
#include "foundation/handleobjects.h"
#include "foundation/records.h"
#include "host/object.h"
#include "storage/datadirectory.h"

namespace qorvel {

class TDataCursor;
class TDataQuery;
class TDataSession;
class TExpressionVerifier;
class TExpToken;

using pAbortProgressCallback = void (*)(void* ClientData, uint16_t PercentDone, bool& Abort);
using pProgressCallback = void (*)(void* ClientData, uint16_t PercentDone);
using pStatementSteppedProgressCallback = void (*)(void* ClientData, const std::string& Step, uint16_t PercentDone);
using pDataLostCallback = void (*)(void* ClientData, uint8_t Cause, const std::string& ContextInfo, bool& Continue,
                                   bool& StopAsking);
using pStatementLogCallback = void (*)(void* ClientData, const std::string& LogMessage);

// Callback types of a server's callback reply while a statement runs.
inline constexpr uint16_t cbProgress = 2;
inline constexpr uint16_t cbAbortProgress = 3;
inline constexpr uint16_t cbSteppedProgress = 4;
inline constexpr uint16_t cbLog = 5;
inline constexpr uint16_t cbDataLost = 6;

class TQueryStatement : public TObject,
                        public THandleObject,
                        public TExpressionStatement,
                        public TDirectoryStatement {
public:
  explicit TQueryStatement(TDataDirectory* Owner);
  ~TQueryStatement() override;
  TQueryStatement(const TQueryStatement&) = delete;
  TQueryStatement& operator=(const TQueryStatement&) = delete;

  void Reset() override;
  void CheckCallbacks(void* NewClientData) override;

  void PrepareStatement(const char* SQLText, int32_t SQLLineOffset, int32_t SQLColumnOffset);
  void ExecuteStatement(TDataCursor*& ResultSet, uint16_t ParamCount, const TFieldDefinition* const* ParamDefinitions,
                        const uint8_t* RecordBuffer, bool GenPlan, std::string& PlanText, bool SendProgress,
                        bool SendDataLost, bool SendLog);
  void SetStatementParameters(uint16_t ParamCount, const TFieldDefinition* const* ParamDefinitions,
                              const uint8_t* RecordBuffer);
  void PackParameters(uint16_t ParamCount, const TFieldDefinition* const* ParamDefinitions,
                      const uint8_t* RecordBuffer);
  void SaveResultToTable(const std::string& NewDataDirectoryName, const std::string& NewTableName, bool SendProgress);

  void SetAbortProgressCallback(void* ClientData, pAbortProgressCallback Callback);
  void SetProgressCallback(void* ClientData, pProgressCallback Callback);
  void SetSteppedProgressCallback(void* ClientData, pStatementSteppedProgressCallback Callback);
  void SetDataLostCallback(void* ClientData, pDataLostCallback Callback);
  // Whether the application asks about lost data; without it a maintenance
  // operation refuses the loss rather than accepting it unseen.
  bool HasDataLostCallback() const { return FDataLostCallback != nullptr; }
  void SetLogCallback(void* ClientData, pStatementLogCallback Callback);
  void DoAbortProgress(uint16_t PercentDone, bool& Abort);
  void DoProgress(uint16_t PercentDone);
  void DoSteppedProgress(const std::string& Step, uint16_t PercentDone);
  void DoDataLost(uint8_t Cause, const std::string& ContextInfo, bool& Continue, bool& StopAsking);
  void DoLog(const std::string& LogMessage);

  [[noreturn]] void ExecuteError(const std::string& ErrorMessage);
  void SetMaxNumOfRows(int32_t Value);
  TDataCursor* GetResultTable() const;
  int32_t GetLocaleID() const;

  // ---- What the expression parser asks of its owner ------------------------------------
  std::vector<TExpToken*>& ConstantParameters() override { return FConstantParameters; }
  TObject* NewSubQuery(TObject* Context) override;
  void ParseSubQuery(TExpressionParser& Parser, TObject* SubQuery, TObject* CallingQuery) override;
  std::string SubQueryStatementText(TObject* SubQuery) override;

  // ---- Properties ------------------------------------------------------------------------
  TExpressionParser* ExpressionParser() const { return FExpressionParser.get(); }
  TExpressionVerifier* ExpressionVerifier() const { return FExpressionVerifier.get(); }
  int32_t ParametersCount() const { return FParametersCount; }
  TDataDirectory* DataDirectory() const { return FDataDirectory; }
  TDataQuery* DataQuery() const { return FDataQuery.get(); }
  TDataSession* DataSession() const;
  uint8_t StatementType() const { return FStatementType; }
  double ExecutionTime() const { return FExecutionTime; }
  bool WantLiveResult() const { return FWantLiveResult; }
  void SetWantLiveResult(bool Value) { FWantLiveResult = Value; }
  int32_t MaxNumOfRows() const { return FMaxNumOfRows; }
  bool IsLiveResult() const { return FIsLiveResult; }
  bool InPlaceResult() const { return FInplaceResult; }
  bool SelectAllColumns() const { return FSelectAllColumns; }
  const std::string& TableName() const { return FTableName; }
  int32_t RowsAffected() const { return FRowsAffected; }
  int32_t RemoteID() const { return FRemoteID; }
  bool GeneratePlan() const { return FGeneratePlan; }
  // A statement parsed to be looked at, not run: preparation checks the
  // statement's right and stops before it opens any table.
  bool ParseOnly() const { return FParseOnly; }
  void SetParseOnly(bool Value) { FParseOnly = Value; }
  const std::vector<std::string>& Plan() const { return FPlan; }
  void AddPlanEntry(const std::string& Entry) { FPlan.push_back(Entry); }
  std::string ProperDataDirectoryName() const;
  bool IsRemote() const;
  int32_t ProgressPercent() const;
  int64_t RemoteEngineVersion() const;
  // The text the statement was prepared with, each table password in it
  // replaced by '********': what the SQL trigger, the plan and messages see.
  const std::string& MaskedSQLText() const { return FMaskedSQLText; }

private:
  friend class TQueryStatementTestPeer;

  void LocalPrepareStatement(const char* SQLText, int32_t SQLLineOffset, int32_t SQLColumnOffset);
  void LocalExecuteStatement(TDataCursor*& ResultSet, uint16_t ParamCount,
                             const TFieldDefinition* const* ParamDefinitions, const uint8_t* RecordBuffer,
                             bool GenPlan, std::string& PlanText);
  void CreateLocalParts();
  void FreeLocalParts();

  // The remote road (sql/statementremote.cpp).
  void RemoteCreate();
  void RemoteReset();
  void RemotePrepareStatement(const char* SQLText, int32_t SQLLineOffset, int32_t SQLColumnOffset);
  void RemoteExecuteStatement(TDataCursor*& ResultSet, uint16_t ParamCount,
                              const TFieldDefinition* const* ParamDefinitions, const uint8_t* RecordBuffer,
                              bool GenPlan, std::string& PlanText, bool SendProgress, bool SendDataLost,
                              bool SendLog);
  void RemoteSaveResultToTable(const std::string& NewDataDirectoryName, const std::string& NewTableName,
                               bool SendProgress);
  void StartRemoteRequest();
  void EndRemoteRequest();
  void CheckForConnection();
  void SetRequestCode(uint16_t Code);
  void BeginPack();
  void Pack(const void* Buffer, int32_t Size);
  void PackString(const std::string& Value);
  void EndPack();
  void Send();
  void Receive();
  void SendReceive();
  void Unpack(void* Buffer, int32_t Size);
  void UnpackString(std::string& Value);
  void CheckForException();
  void CreateRemoteResultTable();
  void ResetRemoteResultTable();
  void FreeRemoteResultTable();

  TDataDirectory* FDataDirectory = nullptr;
  int32_t FRemoteID = 0;
  std::unique_ptr<TExpressionParser> FExpressionParser;
  std::unique_ptr<TExpressionVerifier> FExpressionVerifier;
  std::unique_ptr<TDataQuery> FDataQuery;
  int32_t FParametersCount = 0;
  std::vector<TExpToken*> FConstantParameters;
  void* FAbortProgressClientData = nullptr;
  pAbortProgressCallback FAbortProgressCallback = nullptr;
  void* FProgressClientData = nullptr;
  pProgressCallback FProgressCallback = nullptr;
  void* FSteppedProgressClientData = nullptr;
  pStatementSteppedProgressCallback FSteppedProgressCallback = nullptr;
  pDataLostCallback FDataLostCallback = nullptr;
  void* FDataLostClientData = nullptr;
  void* FLogClientData = nullptr;
  pStatementLogCallback FLogCallback = nullptr;
  uint8_t FStatementType = 0;
  double FExecutionTime = 0;
  bool FWantLiveResult = false;
  int32_t FMaxNumOfRows = -1;
  bool FIsLiveResult = false;
  bool FInplaceResult = false;
  bool FSelectAllColumns = false;
  std::string FTableName;
  int32_t FRowsAffected = 0;
  std::string FRemoteResultDataDirectoryName;
  TDataDirectory* FRemoteResultDataDirectory = nullptr;
  TDataCursor* FRemoteResultTable = nullptr;
  bool FGeneratePlan = false;
  bool FParseOnly = false;
  std::vector<std::string> FPlan;
  // The prepared text with its table passwords masked.
  std::string FMaskedSQLText;
};

// What a table password of a statement text is shown as.
inline const std::string MaskedSecret = "'********'";
// The text with every string that follows ENCRYPTED (WITH), a table
// password, or PASSWORD replaced by MaskedSecret: the one form in which a
// statement's text is shown, logged or passed on.
std::string MaskStatementSecrets(const std::string& SQLText);
// Message with every password of SQLText in it replaced by MaskedSecret.
std::string MaskSecretsIn(const std::string& Message, const std::string& SQLText);

}  // namespace qorvel
