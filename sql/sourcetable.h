// One table of a statement: a table of FROM or of a JOIN, the target of a
// data change, or an extra table of LASTAUTOINC() and IDENT_CURRENT(). The
// parser leaves its name (with the database prefix split off), its
// correlation name and where it stands in the text and in the output order;
// opening gives it its own database reference, cursor and record buffer,
// and planning gives it the joins that lead from it to other tables. The
// reading of a joined statement is a nested loop from the first table
// (sql/exec/sourcetables.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expr/evaluator.h"
#include "expr/exptoken.h"
#include "foundation/records.h"
#include "host/object.h"

namespace qorvel {

class TDataCursor;
class TDataDirectory;
class TDataQuery;
class TSourceTable;

// A join from one source table to another: its type, the condition that
// leads to the target's matching rows, and the target. For each row of the
// source the condition becomes a filter on the target's cursor with the
// source's values bound in as constants; the next row re-binds the same
// filter (sql/exec/joins.cpp).
class TJoin {
public:
  TJoin(TSourceTable* Source, TJoinType JoinType, TExpToken* JoinTokens, TSourceTable* TargetTable)
      : FSourceTable(Source), FJoinType(JoinType), FJoinTokens(JoinTokens), FTargetTable(TargetTable) {}
  // Drops the join filter from the target's cursor.
  ~TJoin();
  TJoin(const TJoin&) = delete;
  TJoin& operator=(const TJoin&) = delete;

  // Joins another condition to this one with AND.
  void AddJoinTokens(TExpToken* Tokens);
  // Mirrors every comparison, for a join turned around.
  void FlipJoinTokens();
  // Moves what does not belong in the join filter to the WHERE expression
  // or to the target's join scan expression.
  void ReduceJoinExpression();
  // The level Condition would have as a join filter on the target.
  TOptimizeLevel GetLeftOuterJoinTokenOptimizeLevel(TExpToken* Condition);
  // Whether this join, or one below its target, refers to ParentTable.
  bool DependsUpon(const TSourceTable* ParentTable) const;
  void FreeJoinFilterHandle();
  // Builds and activates the join filter, or re-binds it to the source's
  // current row.
  void BuildJoinFilter();
  // The filter tree for the target: only target columns remain; source
  // values are constants linked to what they were computed from.
  TExpToken* BuildNextJoinFilter(TExpToken* Node, void* ClientData, pEvaluateFieldCallback FieldCallback,
                                 int32_t LocaleID);
  // Prepares the join for the source's current row and positions the target
  // on its first (Backward: last) matching row; a left outer join answers
  // true without one (the target's cleared row reads NULL).
  bool InitializeJoin(bool Backward);
  void GenerateJoinScanTokensPlan();

  TSourceTable* FSourceTable;
  TJoinType FJoinType;
  TExpToken* FJoinTokens;  // owned
  TSourceTable* FTargetTable;
  int32_t FJoinFilterHandle = 0;
  TOptimizeLevel FJoinOptimizeLevel = olNone;
  // Bytes read per source row, as the last rating with costs found it.
  int64_t FJoinOptimizeCost = 0;
  bool FScanTokensGenerated = false;

private:
  bool ReduceNextJoinToken(TExpToken*& Slot, TExpToken* Parent, bool InsideOr);
  bool DependsUponNode(const TExpToken* Node, const TSourceTable* ParentTable) const;
};

class TSourceTable : public TObject {
public:
  explicit TSourceTable(TDataQuery* Query) : FDataQuery(Query) {}
  ~TSourceTable() override;
  TSourceTable(const TSourceTable&) = delete;
  TSourceTable& operator=(const TSourceTable&) = delete;

  // "Memory\orders" names table orders of database Memory; the name as
  // written stays in FTableName. Ignored once the cursor is open.
  void SetTableName(const std::string& Value);
  // The correlation name, or the table name when none was given.
  const std::string& GetCorrelationName() const { return FCorrelationName.empty() ? FBareTableName : FCorrelationName; }

  // ---- Opening (sql/exec/sourcetables.cpp) ----------------------------------------
  // Opens the table's database and its cursor, read-only unless WantLive.
  void Open(void* ClientData, bool WantLive);
  // The physical field number of that name, 0 when absent.
  uint16_t FindField(const std::string& SourceFieldName) const;
  // The first physical field's name and number.
  std::string FindFirstFieldName(uint16_t& FieldNumber) const;
  // A zero-filled buffer of the cursor's record size.
  void InitializeCurRecordBuffer();
  void FreeCurRecordBuffer();

  // ---- Joins ------------------------------------------------------------------------
  void FreeJoins();
  void AddJoin(TJoinType NewJoinType, TExpToken* NextJoinToken, TSourceTable* NewTargetTable);
  void BumpJoinOrders();
  bool IsJoinedTo(TJoinType NewJoinType, const TSourceTable* NewTargetTable) const;
  TJoin* GetJoin(TJoinType NewJoinType, const TSourceTable* NewTargetTable) const;
  // Joins a condition that no join serves to the table's row test with AND.
  void AddJoinScanTokens(TExpToken* NextJoinToken);
  // 1-based position of the last join of this table whose target Join
  // depends upon, 0 when none.
  size_t GetJoinPosition(const TJoin* Join) const;
  // No row: the cursor at its end (Backward: its beginning) and every
  // column NULL, here and in every table joined below.
  void ClearToNullRow(bool Backward);

  // ---- Reading one table: the next row that passes the row tests --------------------
  void FirstRecord();
  void LastRecord();
  void NextRecord();
  void PriorRecord();
  void RefreshRecord();

  // ---- The nested loop: true when a joined row is available ---------------------------
  bool FirstRecordRead(TJoinType JoinType);
  bool LastRecordRead(TJoinType JoinType);
  bool NextRecordRead();
  bool PriorRecordRead();
  bool RefreshRecordRead();
  bool PriorJoinReadNext(int32_t JoinPos);
  bool PriorJoinReadPrior(int32_t JoinPos);

  // Parser's view
  TDataQuery* FDataQuery;
  uint16_t FOutputOrder = 0;
  std::string FTableName;
  std::string FDataDirectoryName;
  std::string FBareTableName;
  std::string FCorrelationName;
  bool FExclusive = false;
  int32_t FLine = 0, FColumn = 0;

  // Opened and read
  TDataDirectory* FDataDirectory = nullptr;  // a use of the session's database, released by the destructor
  TDataCursor* FDataCursor = nullptr;        // owned
  uint16_t FJoinOrder = 0;
  uint16_t FRecordSize = 0;
  std::unique_ptr<uint8_t[]> FCurRecordBuffer;
  std::vector<std::unique_ptr<TJoin>> FJoins;
  bool FBeginOfTable = false, FEndOfTable = false;
  TExpToken* FJoinScanTokens = nullptr;  // owned
  // The join that leads to this table while its rows are read for it; its
  // condition is part of the row test.
  TJoin* FActiveJoin = nullptr;

private:
  void ReadNextRecords();
  void ReadPriorRecords();
  bool RowQualifies();
  bool EvaluateJoinScanExpression(TExpToken* Tokens);
  // Initialises the joins in order until one fails; the last answer.
  bool InitializeJoinsUntilFailure(bool Backward);
  bool InitializeAllJoins(bool Backward);
  bool IsMaster() const;
};

}  // namespace qorvel
