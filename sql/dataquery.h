// The query object: one parsed SQL statement and everything the engine
// derives from it while it is planned and executed. This header holds its
// whole data model and the parse records the parser fills; the machinery
// lives in one file per concern:
//   sql/dataquery.cpp            life, release of every group, plan lines,
//                                rights and the statement kinds' texts
//   sql/parse/querystart.cpp     the opening keywords and the shared routines
//   sql/parse/selectparse.cpp    SELECT with joins, merges and extensions
//   sql/parse/aliases.cpp        the alias analysis of conditions
//   sql/parse/modifyparse.cpp    INSERT, UPDATE and DELETE
//   sql/parse/ddlparse.cpp       data definition and maintenance statements
//   sql/queryexec.cpp            preparation and execution
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/hooks.h"
#include "expr/evaluator.h"
#include "expr/exptoken.h"
#include "foundation/records.h"
#include "host/object.h"
#include "sql/sourcetable.h"

namespace qorvel {

class TDataCursor;
class TDataDirectory;
class TDataSession;
class TExpressionParser;
class TExpressionVerifier;
class TLocaleStringList;
class TQueryStatement;
class TDataQuery;

// Statement kinds, as the SQL trigger is told them (engine/hooks.h).
inline constexpr uint8_t qtSelect = SQLStatementSelect;
inline constexpr uint8_t qtInsert = SQLStatementInsert;
inline constexpr uint8_t qtUpdate = SQLStatementUpdate;
inline constexpr uint8_t qtDelete = SQLStatementDelete;
inline constexpr uint8_t qtCreateTable = SQLStatementCreateTable;
inline constexpr uint8_t qtAlterTable = SQLStatementAlterTable;
inline constexpr uint8_t qtEmptyTable = SQLStatementEmptyTable;
inline constexpr uint8_t qtOptimizeTable = SQLStatementOptimizeTable;
inline constexpr uint8_t qtExportTable = SQLStatementExportTable;
inline constexpr uint8_t qtImportTable = SQLStatementImportTable;
inline constexpr uint8_t qtVerifyTable = SQLStatementVerifyTable;
inline constexpr uint8_t qtRepairTable = SQLStatementRepairTable;
inline constexpr uint8_t qtUpgradeTable = SQLStatementUpgradeTable;
inline constexpr uint8_t qtDropTable = SQLStatementDropTable;
inline constexpr uint8_t qtRenameTable = SQLStatementRenameTable;
inline constexpr uint8_t qtCreateIndex = SQLStatementCreateIndex;
inline constexpr uint8_t qtDropIndex = SQLStatementDropIndex;
inline constexpr uint8_t qtStartTransaction = SQLStatementStartTransaction;
inline constexpr uint8_t qtRollback = SQLStatementRollbackTransaction;
inline constexpr uint8_t qtCommit = SQLStatementCommitTransaction;
inline constexpr uint8_t qtBackup = SQLStatementBackup;
inline constexpr uint8_t qtRestore = SQLStatementRestore;

// Database rights, by ordinal (bit n of a rights mask).
enum TDatabaseRight : uint8_t {
  drRead,
  drInsert,
  drUpdate,
  drDelete,
  drCreate,
  drAlter,
  drDrop,
  drRename,
  drMaintain,
  drBackup,
  drRestore
};


// The longest statement text the parser takes, and the longest name (table,
// correlation, column or index name) in it.
inline constexpr size_t MaxStatementLength = 16 * 1024 * 1024;
inline constexpr size_t MaxSQLNameLength = 255;
// The longest file name of EXPORT and IMPORT (a path).
inline constexpr size_t MaxSQLFileNameLength = 4096;
// The deepest IN (SELECT ...) nesting: each nested query keeps its own
// statement text, so that memory grows with text times depth.
inline constexpr int32_t MaxSubQueryDepth = 64;
// The most source tables one SELECT (or one member of a set operation) joins.
inline constexpr size_t MaxSourceTables = 256;

// ---- Parse records ------------------------------------------------------------
// Each belongs to the query that created it and frees the trees it holds.

struct TResultField {
  explicit TResultField(TDataQuery* Query) : FDataQuery(Query) {}
  ~TResultField();
  TResultField(const TResultField&) = delete;
  TResultField& operator=(const TResultField&) = delete;
  // Also names the result column when it has no name yet (never "*").
  void SetFieldName(const std::string& Value);

  TDataQuery* FDataQuery;
  TSourceTable* FSourceTable = nullptr;
  std::string FFieldName;
  uint16_t FFieldNum = 0;
  std::string FAliasName;
  uint8_t FDataType = 0, FSubType = 0;
  uint16_t FDataSize = 0;
  uint8_t FDataDecimals = 0;
  std::string FResultName;
  bool FAutoResultName = true;
  uint16_t FResultNum = 0;
  uint8_t FResultDataType = 0, FResultSubType = 0;
  uint16_t FResultDataSize = 0;
  uint8_t FResultDataDecimals = 0;
  bool FIsExpression = false;
  TResultCalculation FCalculationType = rcNone;
  uint16_t FCountNum = 0, FSumNum = 0;
  bool FCountAll = false;
  std::string FListSeparator;
  bool FIsHidden = false;
  bool FIsAggregateExpression = false;
  // A GROUP BY or DISTINCT key: its value is never cut to the column.
  bool FIsKey = false;
  std::string FExpressionLiteral;
  TExpToken* FExpressionTokens = nullptr;
  std::string FResultExpressionLiteral;
  TExpToken* FResultExpressionTokens = nullptr;
};

struct TOrderByField {
  explicit TOrderByField(TDataQuery* Query) : FDataQuery(Query) {}
  ~TOrderByField() { FreeExpressionTokens(FExpressionTokens); }
  TOrderByField(const TOrderByField&) = delete;
  TOrderByField& operator=(const TOrderByField&) = delete;
  TDataQuery* FDataQuery;
  std::string FFieldName, FAliasName;
  uint16_t FFieldNum = 0;
  bool FDescending = false;
  std::string FExpressionLiteral;
  TExpToken* FExpressionTokens = nullptr;
};

struct TGroupByField {
  explicit TGroupByField(TDataQuery* Query) : FDataQuery(Query) {}
  ~TGroupByField() { FreeExpressionTokens(FExpressionTokens); }
  TGroupByField(const TGroupByField&) = delete;
  TGroupByField& operator=(const TGroupByField&) = delete;
  TDataQuery* FDataQuery;
  std::string FFieldName, FAliasName;
  uint16_t FFieldNum = 0;
  std::string FExpressionLiteral;
  TExpToken* FExpressionTokens = nullptr;
};

struct TUpdateField {
  explicit TUpdateField(TDataQuery* Query) : FDataQuery(Query) {}
  ~TUpdateField() { FreeExpressionTokens(FExpressionTokens); }
  TUpdateField(const TUpdateField&) = delete;
  TUpdateField& operator=(const TUpdateField&) = delete;
  TDataQuery* FDataQuery;
  TSourceTable* FSourceTable = nullptr;
  std::string FFieldName;
  uint16_t FFieldNum = 0;
  std::string FAliasName;
  uint8_t FDataType = 0, FSubType = 0;
  uint16_t FDataSize = 0;
  uint8_t FDataDecimals = 0;
  std::string FExpressionLiteral;
  TExpToken* FExpressionTokens = nullptr;
};

struct TUpdateValue {
  explicit TUpdateValue(TDataQuery* Query) : FDataQuery(Query) {}
  ~TUpdateValue() { FreeExpressionTokens(FExpressionTokens); }
  TUpdateValue(const TUpdateValue&) = delete;
  TUpdateValue& operator=(const TUpdateValue&) = delete;
  TDataQuery* FDataQuery;
  std::string FExpressionLiteral;
  TExpToken* FExpressionTokens = nullptr;
};

struct TCreateField {
  explicit TCreateField(TDataQuery* Query) : FDataQuery(Query) {}
  ~TCreateField() {
    FreeExpressionTokens(FExpressionTokens);
    FreeExpressionTokens(FNewExpressionTokens);
  }
  TCreateField(const TCreateField&) = delete;
  TCreateField& operator=(const TCreateField&) = delete;
  TDataQuery* FDataQuery;
  std::string FFieldName, FNewFieldName;
  uint16_t FFieldNum = 0;
  uint8_t FDataType = 0, FSubType = 0;
  uint16_t FLength = 0;
  uint8_t FDecimals = 0;
  std::string FDescription;
  bool FDescriptionSet = false;
  bool FRequired = false, FRequiredSet = false;
  uint8_t FCharCase = 0;  // 0 no change, 1 lower, 2 upper
  bool FCharCaseSet = false;
  uint8_t FCompression = 0;
  bool FCompressionSet = false;
  std::string FMinimumValue;
  bool FMinimumValueSet = false;
  std::string FMaximumValue;
  bool FMaximumValueSet = false;
  std::string FDefaultValue;
  bool FDefaultValueSet = false;
  bool FAddField = false, FRedefineField = false, FDropField = false;
  uint16_t FAtPos = 0;
  std::string FExpressionLiteral;
  TExpToken* FExpressionTokens = nullptr;
  std::string FNewExpressionLiteral;
  TExpToken* FNewExpressionTokens = nullptr;
  bool FOnlyIfExists = false, FOnlyIfNotExists = false;
};

struct TCreateIndexField {
  explicit TCreateIndexField(TDataQuery* Query) : FDataQuery(Query) {}
  ~TCreateIndexField() { FreeExpressionTokens(FExpressionTokens); }
  TCreateIndexField(const TCreateIndexField&) = delete;
  TCreateIndexField& operator=(const TCreateIndexField&) = delete;
  TDataQuery* FDataQuery;
  std::string FFieldName;
  bool FDescending = false;
  std::string FExpressionLiteral;
  TExpToken* FExpressionTokens = nullptr;
};

struct TCreateIndex {
  explicit TCreateIndex(TDataQuery* Query) : FDataQuery(Query) {}
  TDataQuery* FDataQuery;
  std::string FIndexName;
  std::vector<std::unique_ptr<TCreateIndexField>> FFieldsList;
  bool FUnique = false, FCaseInsensitive = false;
  uint8_t FCompressionLevel = 0;  // 0 none, 1 duplicate bytes, 2 trailing bytes, 3 full
  bool FNoKeyStats = false;
  bool FAddIndex = false, FRedefineIndex = false, FDropIndex = false, FTextIndex = false;
  int32_t FLine = 0, FColumn = 0;
};

// One JOIN clause as parsed: its type, its ON condition and the table it
// joins in.
struct TJoinExpression {
  TJoinExpression() = default;
  ~TJoinExpression() { FreeExpressionTokens(FJoinExpressionTokens); }
  TJoinExpression(const TJoinExpression&) = delete;
  TJoinExpression& operator=(const TJoinExpression&) = delete;
  TJoinType FJoinType = jtNone;
  TExpToken* FJoinExpressionTokens = nullptr;
  TSourceTable* FTargetTable = nullptr;
};

// ---- The query ----------------------------------------------------------------

class TDataQuery : public TObject, public TExpressionSubQuery {
public:
  explicit TDataQuery(TQueryStatement* Owner);
  ~TDataQuery() override;
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  // ---- Parsing (sql/parse/) ---------------------------------------------------------
  void ParseQuery(TDataQuery* CallingQuery);
  void AddSubQuery(TDataQuery* Query);
  void AddMergeQuery(TDataQuery* Query);
  static std::string InternalStatementTypeToString(uint8_t StatementType);
  // The right a statement kind needs; false for the kinds that need none.
  static bool RequiredRight(uint8_t StatementType, TDatabaseRight& Right);

  // ---- Alias analysis (sql/parse/aliases.cpp) -------------------------------------
  static bool EvaluateAliases(const std::string& Left, const std::string& Right, std::string& Combined);
  bool ContainsMultipleDataSources(std::string& Aliases, TExpToken* Tree);
  bool ContainsJoins(TExpToken* Tree);

  // ---- Preparation and execution (sql/queryexec.cpp) ---------------------------------
  void PrepareQuery();
  // False when a progress callback asked to abort.
  bool ExecuteQuery(TDataCursor*& ResultSet);
  void CheckResultRights(TDataDirectory* DataDirectory);
  // The rights a SELECT ... INTO needs on its target table's database.
  void CheckIntoRights(TDataDirectory* Database, const std::string& TableName);
  [[noreturn]] void ExecuteError(const std::string& ErrorMessage);
  void SaveResultToTable(const std::string& NewDataDirectoryName, const std::string& NewTableName,
                         bool SendProgress);

  // ---- Source tables and their reading (sql/exec/sourcetables.cpp) ---------------------
  void OpenSourceTables();
  void OpenExtraTables();
  void RefreshSourceTables();
  void RefreshExtraTables();
  void InitializeSourceRecordBuffers();
  // The nested loop over the source tables; true when a joined row is there.
  bool FirstRecordRead();
  bool LastRecordRead();
  bool NextRecordRead();
  bool PriorRecordRead();
  bool RefreshRecordRead();

  // ---- Expression field callbacks (sql/exec/fieldcallbacks.cpp) ---------------------------
  // Verify callbacks: false when the column does not exist.
  static bool VerifyExpressionFieldData(void* ClientData, TExpToken* Token);
  static bool VerifyWhereExpressionFieldData(void* ClientData, TExpToken* Token);
  static bool VerifyHavingExpressionFieldData(void* ClientData, TExpToken* Token);
  static bool VerifyHavingExpressionResultFieldData(void* ClientData, TExpToken* Token);
  // Evaluate callbacks: a source table's current row, or RecordBuffer of the
  // result cursor of the query given as client data.
  static bool EvaluateExpressionFieldData(void* ClientData, uint8_t* RecordBuffer, TExpToken* Token);
  static bool EvaluateResetFieldData(void* ClientData, uint8_t* RecordBuffer, TExpToken* Token);
  static bool EvaluateResultFieldData(void* ClientData, uint8_t* RecordBuffer, TExpToken* Token);
  // An evaluated condition: a value whose first 16 bits are not 0 (NULL is false).
  static bool BooleanValue(const TExpToken* Token);
  bool EvaluateScanExpression();
  bool EvaluateTempScanExpression();
  bool EvaluateHavingExpression(uint8_t* RecordBuffer);
  void EvaluateInsertValueExpression(TExpToken* Token);
  void EvaluateSubSelectInsertValueExpression(TDataQuery* SubQuery, uint8_t* RecordBuffer, TExpToken* Token);
  void EvaluateUpdateValueExpression(TExpToken* Token);

  // ---- Result columns (sql/exec/resultcolumns.cpp) -------------------------------------------
  // Name + "_" + ID, the name's end cut so that the whole has at most 60 characters.
  static std::string AppendUniqueFieldID(const std::string& Name, int32_t ID);
  // GivenName (its last 60 characters), else a name made from the field name
  // and the calculation; numbered on while it equals a pseudo field's name
  // or the name of a column before Field.
  std::string GetUniqueResultName(const std::string& FieldName, const std::string& GivenName,
                                  TResultCalculation Calculation, const TResultField* Field) const;
  TSourceTable* FindSourceTableForField(const std::string& Alias, const std::string& FieldName, bool AllowEmptyName,
                                        uint16_t& FieldNumber);
  TSourceTable* FindSourceTable(const std::string& Alias);
  TResultField* FindResultField(bool IncludeAggregates, const std::string& FieldName, const std::string& Alias,
                                uint16_t& ResultNum);

  // Expands the stars, types and names every column and checks the
  // aggregate and IN sub-query rules; raises on the first violation.
  void VerifyResultFields();
  void AddAllResultFields(TSourceTable* Table, size_t& Position, int32_t Line, int32_t Column);
  // Some column computes an aggregate and none is a plain column.
  bool CanReturnSingleRowResult() const;
  // Some source table is Table's table (folder and name).
  bool SameSourceTable(const TSourceTable* Table) const;

  // ---- Result shape (sql/exec/resultshape.cpp) -------------------------------------------------
  void VerifyOrderByFields();
  void VerifyGroupByFields();
  void VerifyDistinctFields();
  // Whether an index of the master keeps the ORDER BY (FOrderByExistingIndex,
  // FOrderByIndexPos), or the ORDER BY holds an expression.
  void CheckForLiveOrderBy();
  // The result can be the master table's own cursor.
  bool CanReturnLiveResult();
  bool CanReturnSimpleFunctionResult();
  // Gives the master cursor the result columns as its fields.
  void SetupLiveMapping();
  // Every source cursor drops its filters; reading starts afresh.
  void ResetAllSourceFilters();

  // ---- Result tables (sql/exec/resulttables.cpp) ---------------------------------------------
  // Opens the database of the result (or target) table and makes its cursor.
  void AssignResultTableParams();
  // Creates the result table from the verified columns and leaves it open.
  void CreateResultTable();

  // ---- Joins and WHERE optimisation (sql/exec/joinsetup.cpp, joins.cpp, whereopt.cpp, subselect.cpp) ----
  // Preparation (joinsetup.cpp), in the order a SELECT runs them:
  // SetupDefaultJoins; SetupJoinExpressions(true); FlipRightOuterJoins;
  // with WHERE VerifyWhereExpression(true) and ReduceWhereExpression; with
  // HAVING VerifyHavingExpression(false), ReduceHavingExpression,
  // VerifyHavingExpression(true); SortJoinOrders; SetJoinOrders;
  // ReduceDefaultJoins; with a scan expression VerifyScanExpression(true);
  // when joined VerifyJoins(true), ReduceJoins and ReduceWhereExpression
  // again. UPDATE and DELETE reduce the WHERE expression before verifying it.
  void SetupDefaultJoins();
  void SetupJoinExpressions(bool AllowUnknownTypes);
  void FlipRightOuterJoins();
  void VerifyWhereExpression(bool AllowUnknownTypes);
  void ReduceWhereExpression();
  void VerifyHavingExpression(bool SecondPass);
  void ReduceHavingExpression();
  void SortJoinOrders();
  void SetJoinOrders();
  void ReduceDefaultJoins();
  void VerifyScanExpression(bool AllowUnknownTypes);
  void VerifyJoins(bool AllowUnknownTypes);
  void ReduceJoins();
  // AND a condition onto the WHERE, scan or per-execution scan expression.
  void AddWhereExpressionTokens(TExpToken* NextToken);
  void AddScanTokens(TExpToken* NextToken);
  void AddTempScanTokens(TExpToken* NextToken);
  // Execution: for a live result GenerateWherePlan and
  // EvaluateWhereExpression(false); for a canned one GenerateWherePlan,
  // EvaluateWhereExpression(true), ProcessJoins (joined and not ordered by
  // an existing index), EvaluateWhereExpression(false). Before each
  // execution clear the per-execution WHERE state (ResetWhereState) and
  // drop the source filters (ResetAllSourceFilters).
  void ProcessJoins();
  void GenerateWherePlan();
  void EvaluateWhereExpression(bool OptimizedPass);
  void ResetWhereState();
  // Folds one value into an aggregate accumulator (ValueBuffer and
  // AccumulatorBuffer in the record layout of DataType).
  void ProcessCalculation(TResultCalculation Calculation, uint8_t DataType, uint8_t Decimals,
                          const uint8_t* ValueBuffer, uint8_t* AccumulatorBuffer, bool& AccumulatorIsNull);
  // IN (SELECT ...) on this (sub-)query's result table (subselect.cpp).
  void BuildSubSelectFilter(TExpToken* NextToken) override;
  int64_t GetRecordCount() override;

private:
  friend class TJoin;
  TSourceTable* GetJoinExpressionSourceTable(TExpToken* Node, TSourceTable* TargetTable);
  bool CheckFieldsJoinOrder(TExpToken* Node, uint16_t JoinOrder);
  void VerifyJoinExpression(TExpToken* Node, bool AllowUnknownTypes);
  void VerifyBooleanExpression(TExpToken* Node, bool (*FieldCallback)(void*, TExpToken*), bool AllowUnknownTypes,
                               bool AllowUnknownResult);
  void ReduceNextHavingExpressionToken(TExpToken* Node);
  // True when the node in Slot left the WHERE expression (Slot is then null).
  bool ReduceNextWhereExpressionToken(TExpToken*& Slot, TExpToken* Parent);
  static void ReverseJoin(TExpToken* Node, TSourceTable*& Table1, TSourceTable*& Table2);
  bool ValidPathExists(const TSourceTable* From, const TSourceTable* To) const;
  // Some typed join other than Join targets Table.
  bool IsTargetOfJoin(const TJoin* Join, const TSourceTable* Table) const;
  bool IsTargetOfInnerJoin(const TSourceTable* Table) const;
  // Table, or one of its ancestors along inner joins, is the target of a
  // join of JoinType.
  bool IsTargetOfOuterJoin(TJoinType JoinType, const TSourceTable* Table) const;
  TSourceTable* GetParentTable(TJoinType JoinType, const TSourceTable* Table) const;
  TSourceTable* GetDriverTable(TSourceTable* Table) const;
  // Makes Table the root of the join chain that leads to it.
  void FlipJoins(TJoinType JoinType, TSourceTable* Table);
  void FlipJoin(TSourceTable* Table1, TSourceTable* Table2, bool MoveBefore);
  size_t SourceTablePosition(const TSourceTable* Table);
  TOptimizeLevel CalculateJoinOptimizeLevels();
  // With JOINOPTIMIZECOSTS: the bytes the loop nest is estimated to read,
  // each join's cost per source row times its source's visible rows.
  int64_t EstimatedJoinCost() const;
  TSourceTable* FindDriverCandidate();
  bool CanOptimizeJoins();
  TSourceTable* OptimizeJoins();
  void UnOptimizeJoins(TSourceTable* MasterTable);
  bool CheckJoinOrders();
  std::string GetJoinsPlan();
  void EvaluateNextWhereExpression(bool OptimizedPass, TExpToken* Node);
  void BuildWhereFilter(bool OptimizedPass, TExpToken* Condition, TSourceTable* Table);
  void PlanWhereCondition(const TExpToken* Condition, const std::string& Line);

public:
  // ---- SELECT preparation and plan (sql/queryexec.cpp) ----------------------------------------
  void PrepareSelectQuery();
  bool ExecuteSelectStatement();
  void WritePlanHeader();
  void WritePlanFooter();
  void WriteCannedResultPlan();
  void WriteOrderIndexPlan(uint8_t IndexPos);
  // The first column whose tree equals Token's tree, or nothing.
  TResultField* FindResultAggregateFieldForExpression(const TExpToken* Token);
  // Replaces each aggregate call of an expression over aggregates by a
  // column of its hidden aggregate column, read on the finished group.
  void VerifyAggregateResultFields(TExpToken* Token);
  // The column counts and types of UNION, INTERSECT and EXCEPT members.
  void VerifyMergeResultFields();
  int32_t VisibleResultFieldCount() const;

  // ---- SELECT executors (sql/exec/selectexec.cpp) ---------------------------------------------
  bool ExecuteSelectQuery();
  bool ExecuteDistinctSelectQuery();
  bool ExecuteGroupedSelectQuery();
  bool ExecuteSingleRowSelectQuery();
  bool ExecuteIdentityQuery();
  bool HitMaxRows(int32_t Count) const;
  // Keeps the best FTopRows rows of the ORDER BY index.
  void AddTopRow(uint8_t* RecordBuffer, uint8_t* WorkBuffer);
  void FreeSourceBlobs();

  // ---- Aggregates (sql/exec/aggregates.cpp) ----------------------------------------------------
  // One value of a result record in its stored form.
  struct TResultValue {
    bool IsNull = true;
    std::array<uint8_t, 528> Bytes{};
  };
  void MassageCalculatedField(TResultCalculation Calculation, uint8_t DataType, uint8_t* FieldBuffer);
  void GroupRecords(uint8_t* RecordBuffer, uint8_t* GroupRecordBuffer);
  void CalculateGroupRecord(uint8_t* RecordBuffer);
  void InitializeRunSum(uint8_t* RecordBuffer, uint8_t* SumBuffer);
  void RunSumRecords(uint8_t* RecordBuffer, uint8_t* SumBuffer);
  bool HavingRecord(uint8_t* RecordBuffer);

  // ---- Result records and set operations (sql/exec/resultrecords.cpp) ------------------------
  void PopulateResultRecord(uint8_t* RecordBuffer);
  void EvaluateResultFields(uint8_t* RecordBuffer);
  void EvaluateAggregateResultFields(uint8_t* RecordBuffer);
  void ExecuteMerge();
  void AddMergeIndex(TMergeType MergeType);
  void RemoveMergeIndex();

private:
  bool ScanRows(uint8_t* RecordBuffer, const std::function<void(uint8_t*)>& OwnStep);
  void ExecuteSimpleFunction(uint8_t* RecordBuffer);
  TResultValue ReadResultValue(const uint8_t* RecordBuffer, uint16_t FieldNum);
  void WriteResultValue(uint8_t* RecordBuffer, uint16_t FieldNum, const TResultValue& Value);
  void FoldValue(TResultCalculation Calculation, uint8_t DataType, uint8_t Decimals, TResultValue& Group,
                 const TResultValue& New, const std::string& ColumnName);
  void AppendListValue(uint8_t* RecordBuffer, uint8_t* GroupRecordBuffer, const TResultField& Field);
  // Value is the caller's scratch: it is massaged in place.
  void PutCalculatedValue(const TResultField& Field, uint8_t DataType, TResultValue& Value, uint8_t* RecordBuffer);
  void PutAbsentValue(const TResultField& Field, uint8_t* RecordBuffer);
  void BuildMergeRecord(TDataQuery& Member, uint8_t* MemberRecord, uint8_t* RecordBuffer);
  void DeleteRowsWhere(const std::function<bool(const uint8_t*)>& Condition);
  void TrimToTopRows();

public:
  // ---- Data definition and maintenance (sql/exec/ddlstatements.cpp) ----
  // Kinds CREATE TABLE to DROP INDEX: preparation builds the definitions,
  // execution calls one maintenance operation of the target cursor.
  void PrepareDefinitionQuery();
  void ExecuteDefinitionQuery();
  void PrepareCreateTableQuery();
  void PrepareCreateIndexQuery();
  void PrepareAlterTableQuery();
  void PrepareEmptyTableQuery();
  void PrepareOptimizeTableQuery();
  void PrepareExportTableQuery();
  void PrepareImportTableQuery();
  void PrepareVerifyTableQuery();
  void PrepareRepairTableQuery();
  void PrepareUpgradeTableQuery();
  void PrepareDropTableQuery();
  void PrepareRenameTableQuery();
  void PrepareDropIndexQuery();
  void ExecuteCreateTableQuery();
  void ExecuteAlterTableQuery();
  void ExecuteEmptyTableQuery();
  void ExecuteOptimizeTableQuery();
  void ExecuteExportTableQuery();
  void ExecuteImportTableQuery();
  void ExecuteVerifyTableQuery();
  void ExecuteRepairTableQuery();
  void ExecuteUpgradeTableQuery();
  void ExecuteDropTableQuery();
  void ExecuteRenameTableQuery();
  void ExecuteCreateIndexQuery();
  void ExecuteDropIndexQuery();

  // ---- Data modification (sql/exec/modifystatements.cpp) ----
  // INSERT, UPDATE and DELETE; outside a caller's transaction their rows
  // are written in an implicit transaction on the target, committed every
  // FCommitInterval rows. The executors return false when progress asked
  // to stop.
  void PrepareModifyQuery();
  bool ExecuteModifyQuery();
  void PrepareInsertQuery();
  void PrepareUpdateQuery();
  void PrepareDeleteQuery();
  bool ExecuteInsertQuery();
  bool ExecuteSubSelectInsertQuery();
  bool ExecuteUpdateQuery();
  bool ExecuteDeleteQuery();
  void SetCursorChangeDetection(bool On);
  void AddAllUpdateFields(TSourceTable* Table, int32_t Line, int32_t Column);
  void VerifyUpdateFields(bool AllowAllColumns);
  void VerifyUpdateValues(bool AcceptUntypedParameters);
  void ProcessSubSelectUpdateValues();

  // ---- Transaction statements (sql/exec/transactionstatements.cpp) ----
  void ExecuteStartTransactionQuery();
  void ExecuteRollbackQuery();
  void ExecuteCommitQuery();

private:
  // Definition lists: FFieldDefinitions is 1-based (slot 0 empty).
  void ResetDefinitions();
  void AppendFieldDefinition(const TFieldDefinition& Definition, size_t Position);
  void RemoveFieldDefinition(size_t Position);
  size_t FindFieldDefinition(const std::string& Name) const;
  std::vector<TFieldDefinition> FieldDefinitionArray() const;
  std::vector<TIndexDefinition> IndexDefinitionArray() const;
  // A key column's field number, from the table when given, else from the
  // definitions being built.
  uint16_t ResolveIndexColumn(const TCreateIndexField& Column, TDataCursor* Table);
  TIndexDefinition IndexDefinitionFromEntry(const TCreateIndex& Entry, TDataCursor* Table);
  TIndexDefinition TextIndexDefinition(const TCreateIndex& Entry);
  bool TextIndexSettingsGiven() const;
  std::unique_ptr<TLocaleStringList> StatementStopWords() const;
  // Sets the target cursor up; false when IF EXISTS finds no table.
  bool SetupMaintenanceTarget(bool Exclusive);
  void InstallDataLostCallback();
  void ExecuteInterchangeQuery(bool Import);
  void ExecuteRepairQuery(uint8_t Kind);
  // The implicit transaction and progress of one modification run.
  struct TModifyRun;
  void BeginModifyRun(TModifyRun& Run);
  // One more row written; false when progress asked to stop.
  void ModifyRowWritten(TModifyRun& Run);
  bool ModifyProgress(TModifyRun& Run);
  void EndModifyRun(TModifyRun& Run, bool Aborted);
  void FailModifyRun(TModifyRun& Run);
  // Puts the evaluated Value into Column of Record on the target cursor.
  void AssignUpdateValue(TDataCursor& Target, uint8_t* Record, const TUpdateField& Column, const TExpToken& Value,
                         bool Update);
  // UPDATE and DELETE: the joins and conditions of their source tables.
  void PrepareTargetConditions();
  void VerifyModifyParameters();
  void ApplyTargetConditions();
  bool UpdateRowQualifies();
  void WriteScanExpressionPlan();

public:

  // ---- Callbacks relayed to the statement ----------------------------------------------
  void AbortProgress(uint16_t PercentDone, bool& Abort);
  void Progress(uint16_t PercentDone);
  void SteppedProgress(const std::string& Step, uint16_t PercentDone);
  void DataLost(uint8_t Cause, const std::string& ContextInfo, bool& Continue, bool& StopAsking);
  void Log(const std::string& LogMessage);
  // Appends one plan entry, wrapped at 80 columns.
  void Plan(const std::string& Message);
  static std::string WrapPlanText(const std::string& Message);

  // ---- Release of each group ---------------------------------------------------------
  void FreeResultTable();
  void FreeResultFields();
  void FreeUpdateFields();
  void FreeUpdateValues();
  void FreeCreateFields();
  void FreeCreateIndexes();
  void FreeFieldDefinitions();
  void FreeIndexDefinitions();
  void FreeSourceTables();
  void FreeExtraTables();
  void FreeJoinExpressions();
  void FreeOrderByFields();
  void FreeGroupByFields();
  void FreeSubQueries();
  void FreeMergeQueries();

  // ---- Properties ----------------------------------------------------------------------
  TQueryStatement* QueryStatement() const { return FQueryStatement; }
  TDataQuery* ParentQuery() const { return FParentQuery; }
  uint8_t QueryType() const { return FQueryType; }
  bool IsOpen() const { return FIsOpen; }
  bool IsLiveResult() const { return FLiveResult; }
  bool InPlaceResult() const { return FInPlaceResult; }
  double ExecutionTime() const { return FExecutionTime; }
  int32_t RowsAffected() const { return FRowsAffected; }
  int32_t LocaleID() const { return FLocaleID; }
  // The statement's own text, table passwords masked.
  const std::string& StatementText() const { return FStatementText; }
  const std::vector<std::string>* TransactionTables() const { return FTransactionTables.get(); }
  TSubSelectType SubSelectType() const { return FSubSelectType; }
  void SetSubSelectType(TSubSelectType Value) { FSubSelectType = Value; }
  TMergeType MergeType() const { return FMergeType; }
  void SetMergeType(TMergeType Value) { FMergeType = Value; }
  int32_t MaxNumOfRows() const { return FMaxNumOfRows; }
  void SetMaxNumOfRows(int32_t Value) { FMaxNumOfRows = Value; }
  bool WantLiveResult() const { return FWantLiveResult; }
  void SetWantLiveResult(bool Value) { FWantLiveResult = Value; }
  bool SelectAllColumns() const { return FSelectAllColumns; }
  void SetSelectAllColumns(bool Value) { FSelectAllColumns = Value; }
  TDataCursor* ResultTable() const { return FResultTable; }
  void SetResultTable(TDataCursor* Value) { FResultTable = Value; }
  bool UsingParentheses() const { return FUsingParentheses; }
  void SetUsingParentheses(bool Value) { FUsingParentheses = Value; }
  const std::string& ResultTableName() const { return FResultTableName; }
  TSourceTable* MasterSourceTable() const { return FSourceTables.empty() ? nullptr : FSourceTables.front().get(); }
  TDataSession* DataSession() const;
  TDataDirectory* DataDirectory() const;
  bool GeneratePlan() const;
  int32_t ProgressPercent() const;
  void CheckForDuplicateSourceTable(const TSourceTable* Table);
  int32_t SubQueryDepth() const { return FSubQueryDepth; }
  void SetSubQueryDepth(int32_t Value) { FSubQueryDepth = Value; }

private:
  friend class TDataQueryTestPeer;

  template <typename TEntry>
  void VerifyColumnList(std::vector<std::unique_ptr<TEntry>>& Entries, const std::string& Clause);
  // Types a column node from the source table that has the column.
  bool ResolveSourceField(TExpToken* Token);
  TExpressionParser& Parser() const;
  TExpressionVerifier& Verifier() const;
  void SetErrorContext(const std::string& Context);

  // Shared routines (sql/parse/querystart.cpp).
  std::string ParseTableName();
  // A correlation name after a table: AS and a name, or a name that is not
  // one of Reserved (a list of words, each ended by ';').
  std::string ParseCorrelationName(const char* Reserved);
  std::string ParseName(std::string_view Expected, size_t MaxLength = MaxSQLNameLength);
  void CheckNameLength(const std::string& Name, size_t MaxLength = MaxSQLNameLength);
  void ParseTerm();
  void ParseInto();
  void ParseJoinLeftParens(uint16_t& OpenParens);
  void ParseIfExists();
  void ParseIfNotExists();
  int32_t ParseInteger();
  TDataQuery* NewChildQuery();
  void ParseChildQuery(TDataQuery* Child);

  // SELECT (sql/parse/selectparse.cpp).
  void ParseSelectQuery();
  void ParseSelectColumnExpression(TResultField* Field);
  void ParseFromEntry(uint16_t& OutputOrder, uint16_t& OpenParens, const char* Reserved);
  void ParseJoins(uint16_t& OutputOrder, uint16_t& OpenParens);
  TExpToken* ParseJoinExpression();
  void ParseMerge();
  void ParseWhere();
  TExpToken* ParseWhereExpression(bool AllowSubSelects);
  void ParseGroupBy();
  void ParseGroupByFieldExpression(TGroupByField* Field);
  void ParseHaving();
  TExpToken* ParseHavingExpression();
  void ParseOrderBy();
  void ParseOrderByFieldExpression(TOrderByField* Field);
  void ParseSelectExtensions();
  void ParseTop();
  void ParseLocale();
  void ParseEncrypted();
  void ParseNoJoinOptimize();
  void ParseJoinOptimizeCosts();
  void SetupAggregateResultField(TResultField* Field);
  void CreateAggregateResultFields(TExpToken* Tree);
  TSourceTable* NewSourceTable(uint16_t& OutputOrder, bool WithPosition);

  // INSERT, UPDATE, DELETE (sql/parse/modifyparse.cpp).
  void ParseInsertQuery();
  void ParseUpdateQuery();
  void ParseDeleteQuery();
  void ParseUpdateColumnExpression(TUpdateField* Field);
  void ParseUpdateValueExpression(TUpdateValue* Value, TParseOptions Options);
  void ParseCommitInterval();
  void ParseInsertExtensions();
  void ParseUpdateExtensions();
  void ParseDeleteExtensions();

  // Data definition and maintenance (sql/parse/ddlparse.cpp).
  void ParseCreateTableQuery();
  void ParseAlterTableQuery();
  void ParseCreateIndexQuery();
  void ParseSingleTableQuery();
  void ParseExportImportTableQuery(bool Import);
  void ParseStartTransaction();
  void ParseRollbackTransaction();
  void ParseCommitTransaction();
  void ParseCreateColumnExpression(TCreateField* Field, bool RequireType);
  void ParseCreateColumnAttributes(TCreateField* Field);
  std::string ParseValidityCheck(TFieldExpressionType ExpressionType);
  void ParsePrimaryKeyClause(TCreateIndex* Index);
  void ParseIndexAttributes(TCreateIndex* Index);
  void ParseIndexFields(TCreateIndex* Index);
  void ParseIndexCompression(TCreateIndex* Index);
  void ParseIndexStatistics(TCreateIndex* Index);
  void ParseCreateIndexFieldExpression(TCreateIndexField* Field);
  void ParseCreateTableExtensions();
  void ParseAlterTableExtensions();
  void ParseTableExtensions(bool Alter);
  void ParseTextIndex();
  void ParseDescription();
  void ParseIndexPageSize();
  void ParseBlobBlockSize();
  void ParseUserVersion();
  void ParseLastAutoInc();
  void ParseNoBackup();
  std::string ParseConstantTextExpression();
  void ParseDelimiter();
  char ParseConstantCharExpression();
  void ParseHeaders();
  void ParseFields();
  void ParseFormats();

  // Tree
  TQueryStatement* FQueryStatement = nullptr;
  TDataQuery* FParentQuery = nullptr;
  std::vector<std::unique_ptr<TDataQuery>> FSubQueries;
  std::vector<std::unique_ptr<TDataQuery>> FMergeQueries;
  // State
  bool FIsOpen = false;
  uint8_t FQueryType = 0;
  // WHERE optimisation: the optimised pass of this execution ran.
  bool FOptimizedWherePassDone = false;
  // SELECT execution: the hidden aggregate columns of expressions over
  // aggregates until they join FResultFields, and each aggregate call's
  // column.
  std::vector<std::unique_ptr<TResultField>> FPendingHiddenFields;
  std::vector<std::pair<const TExpToken*, TResultField*>> FAggregateCalls;
  // Index words
  bool FNoCaseIndex = false, FUniqueIndex = false, FUsingParentheses = false;
  // Counters
  double FExecutionTime = 0;
  bool FWantLiveResult = false;
  int32_t FRowsAffected = 0;
  int32_t FMaxNumOfRows = -1;
  // Result shape
  bool FDistinctResult = false, FHasAggregateCalcs = false, FHasAvgs = false, FHasStdDevs = false,
       FHasRunSums = false, FHasExpressions = false, FHasBlobExpressions = false, FHasScanExpressions = false,
       FHasTempScanExpressions = false, FJoinedResult = false, FNoJoinOptimizations = false,
       FJoinOptimizeCosts = false, FHasWhereExpression = false, FHasHavingExpression = false;
  // Ordering and grouping
  bool FOrderedResult = false, FAutoOrderedResult = false, FOrderByExistingIndex = false;
  uint8_t FOrderByIndexPos = 0;
  bool FOrderByContainsExpressions = false;
  std::vector<std::unique_ptr<TOrderByField>> FOrderByFields;
  bool FOrderByCaseInsensitive = false, FGroupedResult = false;
  std::vector<std::unique_ptr<TGroupByField>> FGroupByFields;
  bool FSingleRowResult = false, FSimpleFunctionResult = false;
  uint8_t FSimpleFunctionIndexPos = 0;
  bool FHavingResult = false;
  // Result kind
  bool FLiveResult = false, FInPlaceResult = false;
  TSubSelectType FSubSelectType = stNone;
  TMergeType FMergeType = mtNone;
  // Targets
  std::string FResultTableName, FNewResultTableName;
  bool FResultExclusive = false;
  std::string FResultIndexName, FResultFile;
  // Interchange
  char FDelimiter = 0;
  bool FHeaders = false;
  std::unique_ptr<std::vector<std::string>> FFields;
  std::string FDateFormat = "yyyy-mm-dd";
  std::string FTimeFormat = "hh:mm:ss.zzz ampm";
  char FDecSeparator = '.';
  bool FForceIndexRebuild = false;
  // Result
  TDataDirectory* FResultDataDirectory = nullptr;
  TDataCursor* FResultTable = nullptr;
  bool FHasBlobFields = false;
  // Sources and columns
  std::vector<std::unique_ptr<TSourceTable>> FSourceTables;
  std::vector<std::unique_ptr<TSourceTable>> FExtraTables;
  std::vector<TSourceTable*> FLastSmallestTable;
  std::vector<std::unique_ptr<TJoinExpression>> FJoinExpressions;
  std::vector<std::unique_ptr<TResultField>> FResultFields;
  std::vector<TResultField*> FHiddenResultFields;  // entries owned elsewhere
  std::vector<std::unique_ptr<TUpdateField>> FUpdateFields;
  std::vector<std::unique_ptr<TUpdateValue>> FUpdateValues;
  std::vector<std::unique_ptr<TCreateField>> FCreateFields;
  std::vector<std::unique_ptr<TCreateIndex>> FCreateIndexes;
  std::unique_ptr<TCreateIndex> FCreateTextIndex;
  // Conditions
  bool FWhereCostSet = false;
  int64_t FTotalWhereCost = 0;
  // The WHERE pieces the optimised pass of this execution found an index
  // for: the other pass leaves them alone without preparing them again.
  std::unordered_set<const TExpToken*> FIndexedWhereConditions;
  TExpToken* FWhereExpressionTokens = nullptr;
  TExpToken* FHavingExpressionTokens = nullptr;
  TExpToken* FScanExpressionTokens = nullptr;
  TExpToken* FTempScanExpressionTokens = nullptr;
  int32_t FSubSelectFilterHandle = 0;
  // Table options
  bool FEncrypted = false;
  std::string FEncryptionPassword;
  int32_t FLocaleID = 0;
  int32_t FIndexPageSize = 4096;
  int32_t FBlobBlockSize = 512;
  std::string FDescription;
  uint16_t FUserMajorVersion = 1, FUserMinorVersion = 0;
  int32_t FLastAutoInc = -1;
  bool FNoBackups = false;
  int32_t FCommitInterval = 0;
  bool FCommitFlush = false;
  bool FEncryptedSet = false, FLocaleIDSet = false, FIndexPageSizeSet = false, FBlobBlockSizeSet = false,
       FDescriptionSet = false, FUserMajorVersionSet = false, FUserMinorVersionSet = false,
       FCommitIntervalSet = false;
  // Row window
  int32_t FTopRows = -1, FRangeStart = -1, FRangeEnd = -1;
  // Existence words
  bool FOnlyIfExists = false, FOnlyIfNotExists = false;
  // Text index
  std::vector<std::string> FStopWords;
  bool FStopWordsSet = false;
  TCharSet FSpaceChars{};
  bool FSpaceCharsSet = false;
  TCharSet FIncludeChars{};
  bool FIncludeCharsSet = false;
  // Misc
  bool FSelectAllColumns = false;
  std::unique_ptr<std::vector<std::string>> FTransactionTables;
  // Structure
  uint16_t FFieldCount = 0;
  std::vector<std::unique_ptr<TFieldDefinition>> FFieldDefinitions;  // 1024 entries, numbered from 1
  uint8_t FIndexCount = 0;
  std::vector<std::unique_ptr<TIndexDefinition>> FIndexDefinitions;  // 32 entries
  // Text and flags
  std::string FStatementText;
  bool FIdentityOnly = false, FStructureAltered = false, FContainsNonCalcFields = false,
       FContainsCalcFields = false;
  // The correlation names of FSourceTables, for the duplicate check.
  struct TFileNameLess {
    bool operator()(const std::string& A, const std::string& B) const;
  };
  std::set<std::string, TFileNameLess> FSourceAliases;
  // How deep this query sits in IN (SELECT ...) nesting.
  int32_t FSubQueryDepth = 0;
  // The error context of the parser while this query's statement is read
  // ("SELECT SQL statement"), restored after a nested query.
  std::string FErrorContext;
};

}  // namespace qorvel
