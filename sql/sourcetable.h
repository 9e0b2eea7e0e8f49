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

#include "expr/exptoken.h"
#include "foundation/records.h"
#include "host/object.h"

namespace qorvel {

class TDataCursor;
class TDataDirectory;
class TDataQuery;
class TSourceTable;

// A join from one source table to another: its type, the condition that
// leads to the target's matching rows, and the target. Until join filters
// exist, the condition is tested on each row of the target as it is read.
class TJoin {
public:
  TJoin(TSourceTable* Source, TJoinType JoinType, TExpToken* JoinTokens, TSourceTable* TargetTable)
      : FSourceTable(Source), FJoinType(JoinType), FJoinTokens(JoinTokens), FTargetTable(TargetTable) {}
  ~TJoin() { FreeExpressionTokens(FJoinTokens); }
  TJoin(const TJoin&) = delete;
  TJoin& operator=(const TJoin&) = delete;

  // Joins another condition to this one with AND.
  void AddJoinTokens(TExpToken* Tokens);
  // Positions the target on its first (Backward: last) row matching the source's current
  // row; a left outer join answers true without one (the target's cleared
  // row reads NULL).
  bool InitializeJoin(bool Backward);

  TSourceTable* FSourceTable;
  TJoinType FJoinType;
  TExpToken* FJoinTokens;  // owned
  TSourceTable* FTargetTable;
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
