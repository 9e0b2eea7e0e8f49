// The dataset that runs SQL: a script of statements separated by
// semicolons, each prepared and run in turn with its own parameters; the
// result of a last SELECT becomes the dataset's cursor. Errors of the
// engine carry line and column counted from the start of the script.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/dataset.h"
#include "components/engineevents.h"
#include "components/params.h"

namespace qorvel {

class TQueryStatement;

inline constexpr const char* SNoSQLStatement = "No SQL statement available";

enum class TAbortAction : uint8_t { aaContinue, aaRetry, aaAbort };

class TQORVELQuery;
using TQueryNotifyEvent = std::function<void(TQORVELQuery& Sender)>;
using TAbortErrorEvent = std::function<void(TQORVELQuery& Sender, const std::exception& E, TAbortAction& Action)>;

class QORVEL_API TQORVELQuery : public TQORVELDBDataSet {
public:
  explicit TQORVELQuery(TComponent* Owner = nullptr);
  ~TQORVELQuery() override;
  std::string ClassName() const override { return "TQORVELQuery"; }

  const std::string& SQL() const { return FSQL; }
  // A different text disconnects (close and unprepare) and parses the
  // first statement again.
  void SetSQL(const std::string& Value);
  TQORVELParams& Params() { return FParams; }
  // Copies the values of same-named parameters; none are added or removed.
  void SetParams(TQORVELParams& Value) { FParams.AssignValues(Value); }
  TQORVELParam& ParamByName(const std::string& Name) { return FParams.ParamByName(Name); }
  uint16_t ParamCount() const { return uint16_t(FParams.Count()); }
  bool ParamCheck() const { return FParamCheck; }
  void SetParamCheck(bool Value) { FParamCheck = Value; }
  bool RequestLive() const { return FRequestLive; }
  void SetRequestLive(bool Value) { FRequestLive = Value; }
  int32_t MaxRowCount() const { return FMaxRowCount; }
  void SetMaxRowCount(int32_t Value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  bool GeneratePlan() const { return FGeneratePlan; }
  void SetGeneratePlan(bool Value) { FGeneratePlan = Value; }
  const std::vector<std::string>& Plan() const { return FPlan; }

  bool Prepared() const { return FStmtHandle != nullptr; }
  void SetPrepared(bool Value);
  void Prepare();
  void UnPrepare();
  // Runs the script; a last SELECT opens the dataset on its result.
  void ExecSQL();

  // The current statement as the engine gets it, references as "?".
  const std::string& Text() const { return FText; }
  TQueryStatement* StmtHandle() const { return FStmtHandle.get(); }
  bool ResultIsLive() const;
  TSQLStatementType SQLStatementType() const;
  std::string TableName() const;
  int32_t RowsAffected() const { return FRowsAffected; }
  double ExecutionTime() const { return FExecutionTime; }
  const TSQLScriptCounters& ScriptCounters() const { return FCounters; }

  bool SetDBFlag(int Flag, bool Value) override;
  void Disconnect() override;

  TQueryNotifyEvent OnGetParams, BeforeExecute, AfterExecute;
  TAbortErrorEvent OnQueryError;

protected:
  TDataCursor* CreateHandle() override;
  void DestroyHandle() override;
  bool GetCanModify() override { return TQORVELDBDataSet::GetCanModify() && !FReadOnly; }

private:
  // Prepares or frees the statement; opening calls it while the dataset
  // is already on its way to active.
  void InternalPrepare(bool Value);
  void QueryChanged();
  void ParseParams(bool Rebuild);
  bool UnparsedTextRemains() const { return size_t(FCounters.Pos) <= FSQL.size(); }
  TDataCursor* CreateCursor();
  TDataCursor* GetQueryCursor();
  void RollbackOwnTransaction(bool TransactionMark);

  std::unique_ptr<TQueryStatement> FStmtHandle;
  std::vector<std::string> FPlan;
  std::string FSQL;
  bool FGeneratePlan = false;
  TQORVELParams FParams;
  std::string FText;
  TSQLScriptCounters FCounters;
  TSQLScriptCounters FSaveCounters;
  bool FRequestLive = false;
  int32_t FMaxRowCount = -1;
  int32_t FRowsAffected = 0;
  double FExecutionTime = 0;
  bool FParamCheck = true;
  bool FReadOnly = false;
  TDataCursor* FExistingHandle = nullptr;
};

}  // namespace qorvel
