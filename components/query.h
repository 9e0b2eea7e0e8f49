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
#include "host/datalink.h"
#include "host/formimage.h"

namespace qorvel {

class TQueryStatement;

inline constexpr const char* SNoSQLStatement = "No SQL statement available";
inline constexpr const char* SCircularQueryLink = "Circular data links are not allowed";

enum class TAbortAction : uint8_t { aaContinue, aaRetry, aaAbort };

class TQORVELQuery;
using TQueryNotifyEvent = std::function<void(TQORVELQuery& Sender)>;
using TAbortErrorEvent = std::function<void(TQORVELQuery& Sender, const std::exception& E, TAbortAction& Action)>;
using TAbortProgressEvent = std::function<void(TObject& Sender, uint16_t PercentDone, bool& Abort)>;

// The script as a list of lines, with a notice after every change (once
// for a group of changes between BeginUpdate and EndUpdate). The lines are
// the text split at its line feeds, so that the text comes back byte for
// byte; a carriage return before a line feed stays at its line's end.
class QORVEL_API TQORVELSQLStrings {
public:
  int32_t Count() const { return int32_t(FLines.size()); }
  const std::string& Strings(int32_t Index) const { return FLines.at(size_t(Index)); }
  void Add(const std::string& Line);
  void Delete(int32_t Index);
  void Clear();
  std::string Text() const;
  void SetText(const std::string& Value);
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  bool empty() const { return FLines.empty() || (FLines.size() == 1 && FLines[0].empty()); }
  bool operator==(const TQORVELSQLStrings& Other) const { return FLines == Other.FLines; }
  std::function<void()> OnChange;

private:
  void Changed();

  std::vector<std::string> FLines;
  int FUpdateCount = 0;
  bool FPendingChange = false;
};

// The query's link to the master dataset whose fields give its unbound
// parameters their values: a move of the master reopens the query.
class QORVEL_API TQORVELQueryDataLink : public TDataLink {
public:
  explicit TQORVELQueryDataLink(TQORVELQuery& Query) : FQuery(Query) {}

protected:
  void ActiveChanged() override;
  void RecordChanged(TField* Field) override;
  void CheckBrowseMode() override;

private:
  TQORVELQuery& FQuery;
};

class QORVEL_API TQORVELQuery : public TQORVELDBDataSet, public IFormStreamable {
public:
  explicit TQORVELQuery(TComponent* Owner = nullptr);
  ~TQORVELQuery() override;
  std::string ClassName() const override { return "TQORVELQuery"; }

  // The script; every change disconnects (close and unprepare) and parses
  // the first statement again.
  TQORVELSQLStrings& SQL() { return FSQL; }
  const TQORVELSQLStrings& SQL() const { return FSQL; }
  // The same text again does nothing.
  void SetSQL(const std::string& Value);
  TQORVELParams& Params() { return FParams; }
  // Copies the values of same-named parameters; none are added or removed.
  void SetParams(TQORVELParams& Value) { FParams.AssignValues(Value); }
  TQORVELParam& ParamByName(const std::string& Name) { return FParams.ParamByName(Name); }
  uint16_t ParamCount() const { return uint16_t(FParams.Count()); }
  // The master data source; one whose dataset is this query is refused.
  TDataSource* DataSource() const { return FDataLink.DataSource(); }
  void SetDataSource(TDataSource* Value);
  // For each parameter named like a master field: that field, and this
  // query's field of the same name when it has one.
  void GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields);
  // Gives every unbound parameter the value of the master's field of its
  // name (an unknown name raises); the parameters stay unbound.
  void SetParamsFromCursor();
  // Reopens an open query on the master's current record.
  void RefreshParams();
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
  // The result table's locale for a SELECT; 0 otherwise or without a
  // statement.
  int32_t LocaleID() const;

  // Saves the open result into a table; nothing without a prepared
  // statement and an open result.
  void SaveToTable(const std::string& NewDatabaseName, const std::string& NewTableName);
  // Interchange on the open result (the dataset must be open).
  void ImportTable(const std::string& FileToImport, char Delimiter, bool ReadHeaders,
                   const std::vector<std::string>& FieldsToImport, const std::string& DateFormat,
                   const std::string& TimeFormat, char DecSeparator);
  void ExportTable(const std::string& ExportToFile, char Delimiter, bool WriteHeaders,
                   const std::vector<std::string>& FieldsToExport, const std::string& DateFormat,
                   const std::string& TimeFormat, char DecSeparator);
  void LoadFromStream(TStream& SourceStream);
  void SaveToStream(TStream& DestStream);
  const TSQLScriptCounters& ScriptCounters() const { return FCounters; }

  bool SetDBFlag(int Flag, bool Value) override;
  void Disconnect() override;

  // Form streaming: the settings that differ from their defaults, the
  // script, and the parameters as the "ParamData" collection (written when
  // there is at least one). The script is read before the parameters, which
  // the loading state keeps as they were streamed.
  void WriteProperties(TFormProperties& Properties) const override;
  void ReadProperty(const TFormProperty& Property) override;

  TQueryNotifyEvent OnGetParams, BeforeExecute, AfterExecute;
  TAbortErrorEvent OnQueryError;
  TAbortProgressEvent OnQueryProgress;
  TProgressEvent OnSaveProgress;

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
  bool UnparsedTextRemains() const { return size_t(FCounters.Pos) <= FSQLText.size(); }
  TDataCursor* CreateCursor();
  TDataCursor* GetQueryCursor();
  void RollbackOwnTransaction(bool TransactionMark);
  // Installs on the statement the relays its kind reports through (each
  // only when its event is assigned) and gives the three send flags.
  void InstallStatementRelays(uint8_t Kind, bool& SendProgress, bool& SendDataLost, bool& SendLog);
  void ResetStatementRelays();
  TDataCursor& OpenResult();
  static void QueryProgress(void* ClientData, uint16_t PercentDone, bool& Abort);
  static void SaveProgress(void* ClientData, uint16_t PercentDone);
  static void RelayStatementProgress(void* ClientData, uint16_t PercentDone);
  static void RelayStatementSteppedProgress(void* ClientData, const std::string& Step, uint16_t PercentDone);
  static void RelayStatementLog(void* ClientData, const std::string& LogMessage);
  static void RelayStatementDataLost(void* ClientData, uint8_t Cause, const std::string& ContextInfo, bool& Continue,
                                     bool& StopAsking);

  std::unique_ptr<TQueryStatement> FStmtHandle;
  std::vector<std::string> FPlan;
  TQORVELSQLStrings FSQL;
  // The script's text as the lines last changed it.
  std::string FSQLText;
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
  TQORVELQueryDataLink FDataLink{*this};
  // The events the running statement's relays call.
  TProgressEvent* FStatementProgress = nullptr;
  TDataSetSteppedProgressEvent* FStatementStepped = nullptr;
  TDataSetLogEvent* FStatementLog = nullptr;
};

}  // namespace qorvel
