// The SELECT executors: each walks the joined rows of the source tables,
// drops the rows that fail the scan conditions, builds one result record
// per row and appends it (plain rows), drops it as a duplicate (DISTINCT),
// folds it into its group (GROUP BY) or into the one row of aggregates.
// Grouping folds the rows into the groups' rows held in memory (TGroupRows),
// found by their key in the result's group index where they are not held;
// DISTINCT finds the duplicate by the hashes of the rows kept
// (TRecordHashSet, which mirrors the table's hash index).
#include <cstring>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/datasession.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "sql/dataquery.h"
#include "sql/exec/grouprows.h"
#include "sql/exec/recordhashset.h"

namespace qorvel {

namespace {

// Appends as the executors do: the keys of a fresh result need no checks.
void AppendResultRow(TDataCursor& R, uint8_t* Row, bool RefreshFilter, bool SetRecordHash) {
  R.AppendRecord(Row, RefreshFilter, SetRecordHash, true, true, false);
}

// Reads the master in the index that keeps the ORDER BY for one scan and
// gives it back its own index afterwards, also on failure.
class TMasterIndexScope {
public:
  TMasterIndexScope(TDataCursor& Master, bool Use, uint8_t IndexPos) : FMaster(Master), FOld(Master.IndexPos()) {
    if (Use) FMaster.SetIndexPos(IndexPos);
  }
  ~TMasterIndexScope() {
    try {
      FMaster.SetIndexPos(FOld);
    } catch (...) {
      // A destructor cannot report; the cursor keeps the scan's index.
    }
  }
  TMasterIndexScope(const TMasterIndexScope&) = delete;
  TMasterIndexScope& operator=(const TMasterIndexScope&) = delete;

private:
  TDataCursor& FMaster;
  uint8_t FOld;
};

// A result in record-ID order filled from one table keeps the record IDs
// of its source rows: its rows then follow the table's own order and name
// the records they came from. The cursor numbers its appends again after
// the fill, also on failure.
class TSourceRecordIDsScope {
public:
  TSourceRecordIDsScope(TDataCursor& Result, size_t SourceCount)
      : FResult(Result), FOld(Result.SuppressRecordIDs()) {
    const TIndexDefinition& Primary = Result.GetIndexDefinition(0);
    FKeep = SourceCount == 1 && Primary.KeyFieldCount == 1 && Primary.KeyFields[0] == RecordIDFieldNum;
    if (FKeep) FResult.SetSuppressRecordIDs(true);
  }
  ~TSourceRecordIDsScope() { FResult.SetSuppressRecordIDs(FOld); }
  TSourceRecordIDsScope(const TSourceRecordIDsScope&) = delete;
  TSourceRecordIDsScope& operator=(const TSourceRecordIDsScope&) = delete;
  // The built row takes the ID of the source row it was made from.
  void Stamp(const uint8_t* SourceRow, uint8_t* Built) const {
    if (FKeep) TDataCursor::PutRecordID(TDataCursor::GetRecordID(SourceRow), Built);
  }

private:
  TDataCursor& FResult;
  bool FOld;
  bool FKeep = false;
};

// A result row's BLOB values stay open after the row is written (an
// application frees its own); the executors' rows are done with once
// written or dropped. Left open, a value would be written again, or its
// chain put into the next row's record, with the next write.
void FreeRowBlobs(TDataCursor& R) {
  if (R.GetBlobFieldCount() > 0) R.FreeAllBlobs(true, false);
}

}  // namespace

bool TDataQuery::HitMaxRows(int32_t Count) const {
  if (FMaxNumOfRows >= 0 && Count >= FMaxNumOfRows) return true;
  return FTopRows >= 0 && FMergeQueries.empty() && !FHavingResult && !FGroupedResult && !FDistinctResult &&
         (!FOrderedResult || FOrderByExistingIndex) && Count == FTopRows;
}

void TDataQuery::FreeSourceBlobs() {
  if (!FHasBlobFields) return;
  for (const auto& Table : FSourceTables) {
    TDataCursor* C = Table->FDataCursor;
    if (C == nullptr || C->GetBlobFieldCount() == 0) continue;
    C->UpdateBlobBlocks(Table->FCurRecordBuffer.get(), false, false);
    C->FreeAllBlobs(true, false);
  }
}

bool TDataQuery::ScanRows(uint8_t* RecordBuffer, const std::function<void(uint8_t*)>& OwnStep) {
  TDataCursor& Master = *MasterSourceTable()->FDataCursor;
  const int32_t Total = std::max(Master.GetRecordCount(), 1);
  int32_t Noted = -1, Visited = 1, Reported = 0, Taken = 0;
  const int32_t Step = std::max(ProgressPercent(), 1);
  bool Abort = false;
  for (bool Got = FirstRecordRead(); Got && !Abort; Got = NextRecordRead()) {
    const int32_t Physical = Master.GetPhysicalRecordNumber();
    if (Physical != Noted) {
      Noted = Physical;
      const int32_t Percent = int32_t(int64_t(Visited) * 100 / Total);
      if (Percent >= Reported + Step) {
        AbortProgress(uint16_t(std::min(Percent, 100)), Abort);
        Reported = Percent;
      }
      ++Visited;
    }
    if (Abort) break;
    if (FScanExpressionTokens != nullptr && !EvaluateScanExpression()) continue;
    if (FTempScanExpressionTokens != nullptr && !EvaluateTempScanExpression()) continue;
    FResultTable->InitRecord(RecordBuffer);
    PopulateResultRecord(RecordBuffer);
    if (FHasExpressions) EvaluateResultFields(RecordBuffer);
    if (HitMaxRows(Taken)) break;
    OwnStep(RecordBuffer);
    ++Taken;
    FreeSourceBlobs();
  }
  if (!Abort && Reported != 100) AbortProgress(100, Abort);
  return !Abort;
}

void TDataQuery::AddTopRow(uint8_t* RecordBuffer, uint8_t* WorkBuffer) {
  TDataCursor& R = *FResultTable;
  const uint8_t Index = R.IndexPos();
  R.SetIndexPos(0);
  try {
    if (R.GetRecordCount() < FTopRows) {
      AppendResultRow(R, RecordBuffer, true, true);
    } else {
      // The row goes in when it sorts before the last of the kept rows.
      R.CompareFind(RecordBuffer, int32_t(FOrderByFields.size()));
      const bool Found = R.GetRecordCount() > 0 && R.GetRecordNumber() <= FTopRows;
      if (Found) {
        AppendResultRow(R, RecordBuffer, true, true);
        R.SetToEnd();
        if (R.GetPriorRecord(WorkBuffer) != QORVEL_BOF) R.DeleteRecord(WorkBuffer, true);
      }
    }
  } catch (...) {
    R.SetIndexPos(Index);
    throw;
  }
  R.SetIndexPos(Index);
}

bool TDataQuery::ExecuteSelectQuery() {
  TDataCursor& R = *FResultTable;
  std::vector<uint8_t> Row(size_t(R.RecordSize())), Work(size_t(R.RecordSize()));
  TMasterIndexScope Order(*MasterSourceTable()->FDataCursor, FOrderByExistingIndex, FOrderByIndexPos);
  const TSourceRecordIDsScope IDs(R, FSourceTables.size());
  const TSourceTable* Master = MasterSourceTable();
  const bool Appends = FTopRows < 0 || !FMergeQueries.empty() || FOrderByExistingIndex;
  return ScanRows(Row.data(), [&](uint8_t* Built) {
    IDs.Stamp(Master->FCurRecordBuffer.get(), Built);
    if (Appends)
      AppendResultRow(R, Built, false, true);
    else
      AddTopRow(Built, Work.data());
    FreeRowBlobs(R);
  });
}

bool TDataQuery::ExecuteDistinctSelectQuery() {
  TDataCursor& R = *FResultTable;
  std::vector<uint8_t> Row(size_t(R.RecordSize())), Work(size_t(R.RecordSize()));
  TMasterIndexScope Order(*MasterSourceTable()->FDataCursor, FOrderByExistingIndex, FOrderByIndexPos);
  const TSourceRecordIDsScope IDs(R, FSourceTables.size());
  const TSourceTable* Master = MasterSourceTable();
  const bool TopHere = FTopRows >= 0 && !FOrderByExistingIndex && FMergeQueries.empty();
  // The kept top rows lose their last row as better ones come: the set of
  // hashes serves only a result that is appended to.
  TRecordHashSet Hashes(R, !TopHere && R.GetRecordCount() == 0);
  const bool Done = ScanRows(Row.data(), [&](uint8_t* Built) {
    IDs.Stamp(Master->FCurRecordBuffer.get(), Built);
    TDataCursor::PutRecordHash(R.CalcRecordHash(Built), Built);
    if (!Hashes.Holds(Built, Work.data())) {
      if (TopHere) {
        AddTopRow(Built, Work.data());
      } else {
        AppendResultRow(R, Built, true, false);
        Hashes.Added(Built);
      }
    }
    FreeRowBlobs(R);
  });
  if (!FMergeQueries.empty() || FTopRows < 0)
    R.SetIndexPos(0);
  else
    TrimToTopRows();
  return Done;
}

bool TDataQuery::ExecuteGroupedSelectQuery() {
  TDataCursor& R = *FResultTable;
  const size_t Size = size_t(R.RecordSize());
  std::vector<uint8_t> Row(Size), Group(Size);
  TGroupRows Held(R);
  const bool Done = ScanRows(Row.data(), [&](uint8_t* Built) {
    if (uint8_t* Kept = Held.Find(Built)) {
      GroupRecords(Built, Kept);
    } else if (R.ExactFind(Built, Group.data())) {
      GroupRecords(Built, Group.data());
      R.ModifyRecord(Group.data(), false, false, true);
    } else {
      AppendResultRow(R, Built, true, true);
      Held.Hold(Built);
    }
    FreeRowBlobs(R);
  });
  // Also the groups of an aborted scan keep the rows folded so far.
  Held.WriteBack();
  if (!Done) return false;
  const uint8_t GroupIndex = R.IndexPos();
  if (FHasRunSums) {
    R.SetIndexPos(0);
    std::vector<uint8_t> Sum(Size);
    R.InitRecord(Sum.data());
    bool First = true;
    R.SetToBegin();
    while (R.GetNextRecord(Group.data()) != QORVEL_EOF) {
      if (First)
        InitializeRunSum(Group.data(), Sum.data());
      else
        RunSumRecords(Group.data(), Sum.data());
      First = false;
      R.ModifyRecord(Group.data(), false, false, true);
    }
    R.SetIndexPos(GroupIndex);
  }
  if (FHasAggregateCalcs || FHasAvgs || FHasStdDevs) {
    R.SetToBegin();
    while (R.GetNextRecord(Group.data()) != QORVEL_EOF) {
      if (FHasAvgs || FHasStdDevs) CalculateGroupRecord(Group.data());
      if (FHasAggregateCalcs) EvaluateAggregateResultFields(Group.data());
      R.ModifyRecord(Group.data(), false, false, true);
      FreeRowBlobs(R);
    }
  }
  if (FHavingResult && FHavingExpressionTokens != nullptr)
    DeleteRowsWhere([&](const uint8_t* Candidate) {
      std::memcpy(Group.data(), Candidate, Size);
      return !HavingRecord(Group.data());
    });
  if (!FMergeQueries.empty() || FTopRows < 0)
    R.SetIndexPos(0);
  else
    TrimToTopRows();
  return true;
}

bool TDataQuery::ExecuteSingleRowSelectQuery() {
  TDataCursor& R = *FResultTable;
  const size_t Size = size_t(R.RecordSize());
  std::vector<uint8_t> Row(Size), Sum(Size);
  R.InitRecord(Sum.data());
  bool Done = true;
  // The shortcuts read the master cursor as its filters leave it: a
  // condition still tested row by row rules them out.
  if (FSimpleFunctionResult && FScanExpressionTokens == nullptr && FTempScanExpressionTokens == nullptr) {
    bool Abort = false;
    ExecuteSimpleFunction(Sum.data());
    AbortProgress(100, Abort);
    Done = !Abort;
  } else {
    bool First = true;
    Done = ScanRows(Row.data(), [&](uint8_t* Built) {
      if (First)
        std::memcpy(Sum.data(), Built, Size);
      else
        GroupRecords(Built, Sum.data());
      First = false;
    });
    if (First)
      for (const auto& F : FResultFields)
        if (F->FCalculationType == rcCount) {
          const int32_t Zero = 0;
          R.PutField(F->FResultNum, Sum.data(), &Zero, false, false);
        }
  }
  if (!Done) return false;
  if (FHasAvgs || FHasStdDevs) CalculateGroupRecord(Sum.data());
  if (FHasAggregateCalcs) EvaluateAggregateResultFields(Sum.data());
  AppendResultRow(R, Sum.data(), true, true);
  return true;
}

// COUNT(*) from the record count; MIN and MAX from the first row with a
// value at the right end of an index on the column.
void TDataQuery::ExecuteSimpleFunction(uint8_t* RecordBuffer) {
  TSourceTable& Master = *MasterSourceTable();
  TDataCursor& C = *Master.FDataCursor;
  const TResultField& F = *FResultFields.front();
  if (F.FCalculationType == rcCount) {
    const int32_t Count = C.GetRecordCount();
    FResultTable->PutField(F.FResultNum, RecordBuffer, &Count, false, false);
    return;
  }
  const uint8_t OldIndex = C.IndexPos();
  C.SetIndexPos(FSimpleFunctionIndexPos);
  try {
    const bool Descending = C.GetIndexDefinition(FSimpleFunctionIndexPos).KeyDescendingFields[0] != 0;
    const bool Forward = (F.FCalculationType == rcMin) != Descending;
    uint8_t* Source = Master.FCurRecordBuffer.get();
    std::vector<uint8_t> Value(size_t(C.GetPhysicalFieldDefinition(F.FFieldNum)->DataSize) + 8);
    if (Forward)
      C.SetToBegin();
    else
      C.SetToEnd();
    while ((Forward ? C.GetNextRecord(Source) : C.GetPriorRecord(Source)) != (Forward ? QORVEL_EOF : QORVEL_BOF)) {
      bool Blank = true;
      C.GetPhysicalField(F.FFieldNum, Source, Value.data(), Blank, int32_t(Value.size()));
      if (Blank) continue;
      PopulateResultRecord(RecordBuffer);
      if (FHasExpressions) EvaluateResultFields(RecordBuffer);
      break;
    }
    FreeSourceBlobs();
  } catch (...) {
    C.SetIndexPos(OldIndex);
    throw;
  }
  C.SetIndexPos(OldIndex);
}

bool TDataQuery::ExecuteIdentityQuery() {
  TDataCursor& R = *FResultTable;
  std::vector<uint8_t> Row(size_t(R.RecordSize()));
  R.InitRecord(Row.data());
  const auto Last = int32_t(DataSession()->FSessionLastAutoInc);
  R.PutField(1, Row.data(), &Last, false, false);
  AppendResultRow(R, Row.data(), false, true);
  return true;
}

}  // namespace qorvel
