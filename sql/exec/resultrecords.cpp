// Result records and set operations: one result record built from the
// current joined row (the plain columns copied, the expression columns
// evaluated, the values that feed aggregates shaped for them), and the
// merge of the members of UNION, INTERSECT and EXCEPT into the first
// query's result, left to right, through a temporary index on the record
// hash.
#include <cstring>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/errors.h"
#include "expr/evaluator.h"
#include "foundation/convert.h"
#include "foundation/datatypes.h"
#include "sql/dataquery.h"

namespace qorvel {

namespace {

// Fills the records of the result table and then combines whole result tables.
// PopulateResultRecord and EvaluateResultFields write different fields of the same buffer, and
// both send their non-BLOB values through PutCalculatedValue, or PutAbsentValue for NULL.
// EvaluateAggregateResultFields works from the result record itself, so the aggregate columns must
// hold their values by then. ExecuteMerge takes the members in list order, rebuilds each of their
// live rows in this query's layout and appends, marks or deletes rows of FResultTable. The cursor
// and its current index are shared by all these steps, so each step that selects an index or sets
// a range has to put it back.
constexpr uint8_t BlobModeRead = 1;
constexpr uint8_t BlobModeWrite = 2;
constexpr uint16_t RecordHashKey = 0xFFFE;
// The terminator of a full-length string is written at this index, so the byte array of
// TResultValue must hold at least one byte more.
constexpr int32_t MaxValueBytes = 512;

std::vector<uint8_t> ReadWholeBlob(TDataCursor& Cursor, uint16_t FieldNum, uint8_t* RecordBuffer, bool Physical) {
  int32_t Size = 0;
  Cursor.OpenBlob(FieldNum, RecordBuffer, BlobModeRead, Physical, false, Size, false);
  std::vector<uint8_t> Bytes(size_t(Size > 0 ? Size : 0));
  try {
    int32_t Actual = 0;
    if (Size > 0) Cursor.GetBlob(FieldNum, RecordBuffer, 0, Bytes.data(), Size, Actual, Physical);
    // Cuts the buffer to the bytes really read, which may be fewer than the size reported on
    // opening. A size of 0 or less gives an empty vector.
    Bytes.resize(size_t(Actual > 0 ? Actual : 0));
  } catch (...) {
    Cursor.FreeBlob(FieldNum, RecordBuffer, Physical, false);
    throw;
  }
  Cursor.FreeBlob(FieldNum, RecordBuffer, Physical, false);
  return Bytes;
}

void WriteWholeBlob(TDataCursor& Cursor, uint16_t FieldNum, uint8_t* RecordBuffer, const void* Bytes, size_t Size) {
  int32_t Old = 0;
  Cursor.OpenBlob(FieldNum, RecordBuffer, BlobModeWrite, false, false, Old, false);
  // Old content has to go first: writing 3 bytes over 10 would otherwise leave the last 7 in
  // place. With Size 0 the truncated BLOB is the result.
  Cursor.TruncateBlob(FieldNum, RecordBuffer, 0, false);
  if (Size > 0) Cursor.PutBlob(FieldNum, RecordBuffer, 0, Bytes, int32_t(Size), false);
}

// Only the NULL flag matters, and the few bytes read into Probe are thrown away. Physical must
// match the numbering of FieldNum: source rows use physical numbers, member results do not.
bool IsBlobNull(TDataCursor& Cursor, uint16_t FieldNum, const uint8_t* RecordBuffer, bool Physical) {
  uint8_t Probe[4] = {};
  bool Blank = true;
  if (Physical)
    Cursor.GetPhysicalField(FieldNum, RecordBuffer, Probe, Blank, int32_t(sizeof(Probe)));
  else
    Cursor.GetField(FieldNum, RecordBuffer, Probe, Blank, int32_t(sizeof(Probe)));
  return Blank;
}

}  // namespace

// A present value of source type DataType into its column, shaped by the
// column's calculation, with the hidden count and sum columns of AVG and
// STDDEV.
void TDataQuery::PutCalculatedValue(const TResultField& Field, uint8_t DataType, TResultValue& Value,
                                    uint8_t* RecordBuffer) {
  // The count written beside a present value. NULL values go to PutAbsentValue instead, so they
  // add no 1 to the hidden count.
  const auto One = [] {
    TResultValue V;
    V.IsNull = false;
    const int32_t Unit = 1;
    std::memcpy(V.Bytes.data(), &Unit, sizeof(Unit));
    return V;
  };
  switch (Field.FCalculationType) {
    case rcAvg:
      MassageCalculatedField(rcAvg, DataType, Value.Bytes.data());
      WriteResultValue(RecordBuffer, Field.FResultNum, Value);
      WriteResultValue(RecordBuffer, Field.FCountNum, One());
      break;
    case rcStdDev:
      MassageCalculatedField(rcStdDevSum, DataType, Value.Bytes.data());
      WriteResultValue(RecordBuffer, Field.FSumNum, Value);
      // Works on the bytes the first call left behind, which is why the type is now QORVEL_FLOAT
      // and not DataType. The sum must be written before this call changes Value again.
      MassageCalculatedField(rcStdDev, QORVEL_FLOAT, Value.Bytes.data());
      WriteResultValue(RecordBuffer, Field.FResultNum, Value);
      WriteResultValue(RecordBuffer, Field.FCountNum, One());
      break;
    default:
      MassageCalculatedField(Field.FCalculationType, DataType, Value.Bytes.data());
      WriteResultValue(RecordBuffer, Field.FResultNum, Value);
      break;
  }
}

// An absent value: NULL, except that a count starts at 0, so that a group
// whose only value is NULL counts 0 rows.
void TDataQuery::PutAbsentValue(const TResultField& Field, uint8_t* RecordBuffer) {
  // Relies on a new TResultValue being NULL. Only the column itself is written, so the hidden
  // count and sum columns of AVG and STDDEV receive nothing for an absent value.
  TResultValue V;
  if (Field.FCalculationType == rcCount) {
    V.IsNull = false;
    const int32_t Zero = 0;
    std::memcpy(V.Bytes.data(), &Zero, sizeof(Zero));
  }
  WriteResultValue(RecordBuffer, Field.FResultNum, V);
}

void TDataQuery::PopulateResultRecord(uint8_t* RecordBuffer) {
  for (const auto& F : FResultFields) {
    // Expressions are left to EvaluateResultFields, which skips the plain columns in turn.
    if (F->FIsExpression) continue;
    TSourceTable* Table = F->FSourceTable;
    TDataCursor& Source = *Table->FDataCursor;
    uint8_t* Row = Table->FCurRecordBuffer.get();
    const TFieldDefinition* D = Source.GetPhysicalFieldDefinition(F->FFieldNum);
    if (D == nullptr) {
      // A pseudo field of the record header.
      TResultValue V;
      V.IsNull = false;
      const int32_t ID = TDataCursor::GetRecordID(Row);
      std::memcpy(V.Bytes.data(), &ID, sizeof(ID));
      if (F->FCalculationType == rcNone)
        WriteResultValue(RecordBuffer, F->FResultNum, V);
      else
        PutCalculatedValue(*F, QORVEL_INTEGER, V, RecordBuffer);
      continue;
    }
    if (D->DataType == QORVEL_BLOB) {
      // COUNT(*) may have borrowed this column, and its row counts even where the BLOB is NULL.
      if (IsBlobNull(Source, F->FFieldNum, Row, true) && !F->FCountAll) {
        PutAbsentValue(*F, RecordBuffer);
        continue;
      }
      if (F->FResultDataType == QORVEL_BLOB) {
        const std::vector<uint8_t> Bytes = ReadWholeBlob(Source, F->FFieldNum, Row, true);
        WriteWholeBlob(*FResultTable, F->FResultNum, RecordBuffer, Bytes.data(), Bytes.size());
      } else {
        TResultValue V;
        V.IsNull = false;
        PutCalculatedValue(*F, QORVEL_INTEGER, V, RecordBuffer);  // COUNT of a BLOB column
      }
      continue;
    }
    // The value is read straight into the result value where it fits in
    // all but its last byte, else through a buffer of its own and cut.
    TResultValue V;
    const size_t Width = size_t(D->DataSize) + 8;
    bool Blank = true;
    if (Width < V.Bytes.size()) {
      Source.GetPhysicalField(F->FFieldNum, Row, V.Bytes.data(), Blank, int32_t(Width));
    } else {
      std::vector<uint8_t> Work(Width, 0);
      Source.GetPhysicalField(F->FFieldNum, Row, Work.data(), Blank, int32_t(Work.size()));
      // In this branch Work is at least as large as V.Bytes, so the copy cannot read past its end.
      std::memcpy(V.Bytes.data(), Work.data(), V.Bytes.size() - 1);
    }
    if (Blank && !F->FCountAll) {
      PutAbsentValue(*F, RecordBuffer);
      continue;
    }
    V.IsNull = false;
    // Ends a string that was cut: of 600 characters the first 512 remain.
    if (D->DataType == QORVEL_STRING) V.Bytes[MaxValueBytes] = 0;
    if (F->FResultDataType == QORVEL_BLOB) {
      const auto* Text = reinterpret_cast<const char*>(V.Bytes.data());
      // The text goes into the BLOB without its terminator, and the bound stops the search at the
      // end of the array.
      WriteWholeBlob(*FResultTable, F->FResultNum, RecordBuffer, Text, strnlen(Text, V.Bytes.size()));
      continue;
    }
    PutCalculatedValue(*F, D->DataType, V, RecordBuffer);
  }
}

void TDataQuery::EvaluateResultFields(uint8_t* RecordBuffer) {
  for (const auto& F : FResultFields) {
    if (!F->FIsExpression || F->FIsAggregateExpression || F->FExpressionTokens == nullptr) continue;
    TExpToken* Tree = F->FExpressionTokens;
    // For an aggregate only the argument is evaluated, since the row supplies a value and not the
    // finished result. The condition matches the one by which VerifyResultFields chose the source
    // type.
    if (F->FCalculationType != rcNone && Tree->FTokenType == etFUNC && Tree->ArgumentCount() > 0)
      Tree = Tree->GetArgumentExpToken(0);
    EvaluateExpressionToken(Tree, nullptr, this, &EvaluateExpressionFieldData, uint32_t(FLocaleID));
    if (F->FResultDataType == QORVEL_BLOB) {
      if (Tree->FIsNull) {
        PutAbsentValue(*F, RecordBuffer);
        continue;
      }
      size_t Size = size_t(std::max(Tree->DataSize(), 0));
      // Text ends at its first zero byte, while other BLOB data may contain zeros and keeps its
      // full size.
      if (Tree->FDataType == QORVEL_STRING || (Tree->FDataType == QORVEL_BLOB && Tree->FSubType == QORVEL_MEMO))
        Size = strnlen(reinterpret_cast<const char*>(Tree->Value()), Size);
      WriteWholeBlob(*FResultTable, F->FResultNum, RecordBuffer, Tree->Value(), Size);
      continue;
    }
    if (Tree->FIsNull) {
      PutAbsentValue(*F, RecordBuffer);
      continue;
    }
    TResultValue V;
    V.IsNull = false;
    const int32_t Size = std::min(std::max(Tree->DataSize(), 0), MaxValueBytes);
    // A key cut to its column would put values that differ only beyond
    // the cut into one group (or one DISTINCT row).
    if (F->FIsKey && Tree->FDataType == QORVEL_STRING && Tree->Value() != nullptr && F->FResultDataSize > 0 &&
        strnlen(reinterpret_cast<const char*>(Tree->Value()), size_t(std::max(Tree->DataSize(), 0))) >
            size_t(F->FResultDataSize - 1))
      ExecuteError("Value of the key column " + F->FResultName + " longer than " +
                   std::to_string(F->FResultDataSize - 1) + " characters");
    if (Size > 0 && Tree->Value() != nullptr) std::memcpy(V.Bytes.data(), Tree->Value(), size_t(Size));
    PutCalculatedValue(*F, Tree->FDataType, V, RecordBuffer);
  }
}

// The aggregate calls in these trees were turned into field references by
// VerifyAggregateResultFields. RecordBuffer is therefore input as well as output: hidden columns
// are read from it and the finished expression is written back.
void TDataQuery::EvaluateAggregateResultFields(uint8_t* RecordBuffer) {
  for (const auto& F : FResultFields) {
    if (!F->FIsAggregateExpression || F->FExpressionTokens == nullptr) continue;
    TExpToken* Tree = F->FExpressionTokens;
    EvaluateExpressionToken(Tree, RecordBuffer, this, &EvaluateResultFieldData, uint32_t(FLocaleID));
    if (F->FResultDataType == QORVEL_BLOB) {
      if (Tree->FIsNull) continue;
      size_t Size = size_t(std::max(Tree->DataSize(), 0));
      // The data size of text includes the terminator, which the BLOB does not store: "abc" with
      // size 4 is written as 3 bytes.
      if (Tree->FDataType == QORVEL_STRING || Tree->FSubType == QORVEL_MEMO) Size = Size > 0 ? Size - 1 : 0;
      WriteWholeBlob(*FResultTable, F->FResultNum, RecordBuffer, Tree->Value(), Size);
      continue;
    }
    TResultValue V;
    V.IsNull = Tree->FIsNull;
    const int32_t Size = std::min(std::max(Tree->DataSize(), 0), MaxValueBytes);
    if (!V.IsNull && Size > 0) std::memcpy(V.Bytes.data(), Tree->Value(), size_t(Size));
    WriteResultValue(RecordBuffer, F->FResultNum, V);
  }
}

// ---- Set operations ----------------------------------------------------------------

void TDataQuery::AddMergeIndex(TMergeType MergeType) {
  TIndexDefinition D;
  D.IndexName = "Merge";
  D.KeyFields[0] = RecordHashKey;
  D.KeyDescendingFields[0] = 0;
  D.KeyFieldCount = 1;
  // The forms without ALL treat equal rows as one, so their index is unique. The ALL forms need
  // every duplicate kept, because they match rows one by one.
  D.KeyUnique = (MergeType == mtUnion || MergeType == mtIntersect || MergeType == mtExcept) ? 1 : 0;
  D.KeyCompressionType = 1;
  D.NoKeyStatistics = 1;
  FResultTable->AddSecondaryIndex(D, true, false, false);
  // Makes the new index current, so that ExactFind and SetRange in ExecuteMerge search by the
  // record hash.
  FResultTable->SetIndexName("Merge");
}

void TDataQuery::RemoveMergeIndex() {
  TDataCursor& R = *FResultTable;
  // Looking for the index first makes the call harmless when none was added, as for a plain chain
  // of UNION ALL or after an early error. Index 0 is selected before the delete because the merge
  // index may be the current one.
  for (uint8_t Pos = 1; Pos <= R.GetIndexCount(); ++Pos)
    if (R.GetIndexDefinition(Pos).IndexName.Str() == "Merge") {
      R.SetIndexPos(0);
      R.DeleteIndex("Merge");
      break;
    }
  R.SetIndexPos(0);
}

void TDataQuery::BuildMergeRecord(TDataQuery& Member, uint8_t* MemberRecord, uint8_t* RecordBuffer) {
  TDataCursor& R = *FResultTable;
  TDataCursor& M = *Member.FResultTable;
  // The same buffer is used for every member row, so values of the row before must be cleared.
  // This matters for BLOB columns, where a NULL is simply skipped.
  R.InitRecord(RecordBuffer);
  const int32_t Count = Member.VisibleResultFieldCount();
  for (int32_t K = 0; K < Count; ++K) {
    const TResultField& Own = *FResultFields[size_t(K)];
    const TResultField& Other = *Member.FResultFields[size_t(K)];
    // Equals the column's own FResultNum, since visible fields come first and are numbered from 1.
    const auto Num = uint16_t(K + 1);
    const TFieldDefinition* Target = R.GetFieldDefinition(Own.FResultNum);
    const TFieldDefinition* From = M.GetFieldDefinition(Other.FResultNum);
    if (From->DataType == QORVEL_BLOB || Target->DataType == QORVEL_BLOB) {
      if (From->DataType != Target->DataType)
        ExecuteError("Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT operation");
      if (IsBlobNull(M, Other.FResultNum, MemberRecord, false)) continue;
      const std::vector<uint8_t> Bytes = ReadWholeBlob(M, Other.FResultNum, MemberRecord, false);
      WriteWholeBlob(R, Num, RecordBuffer, Bytes.data(), Bytes.size());
      continue;
    }
    // The conversion happens in place, so the buffer must take the larger of the two sizes, with
    // spare room.
    std::vector<uint8_t> Work(size_t(std::max<int32_t>(From->DataSize, Target->DataSize)) + 520, 0);
    bool Blank = true;
    M.GetField(Other.FResultNum, MemberRecord, Work.data(), Blank, int32_t(Work.size()));
    if (Blank) {
      R.PutField(Num, RecordBuffer, nullptr, false, false);
      continue;
    }
    // A difference in size alone is enough to convert, even where the types agree.
    if (From->DataType != Target->DataType || From->DataSize != Target->DataSize) {
      bool Converted = false;
      try {
        Converted = ConvertExpression(From->DataType, From->DataSize, From->DataDecimals, Target->DataType,
                                      Target->DataSize, Target->DataDecimals, Work.data());
      } catch (const std::exception&) {
        Converted = false;
      }
      if (!Converted)
        ExecuteError("Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT operation");
      // A string may fill the whole target. With a size of 11, byte 10 becomes the terminator and
      // 10 characters remain.
      if (Target->DataType == QORVEL_STRING && Target->DataSize > 0) Work[size_t(Target->DataSize) - 1] = 0;
    }
    R.PutField(Num, RecordBuffer, Work.data(), false, false);
  }
}

void TDataQuery::ExecuteMerge() {
  // A query without members leaves here, so its row limit is not applied by this method.
  if (FMergeQueries.empty()) return;
  TDataCursor& R = *FResultTable;
  R.Refresh();
  const size_t Size = size_t(R.RecordSize());
  std::vector<uint8_t> Built(Size), Found(Size), MemberRow;
  // INTERSECT uses the last physical column as a mark: NULL means that no row of the current
  // member has matched yet.
  const uint16_t MarkNum = R.GetPhysicalFieldCount();
  auto MarkIsNull = [&](const uint8_t* Row) {
    bool Blank = true;
    uint16_t Mark = 0;
    R.GetField(MarkNum, Row, &Mark, Blank, int32_t(sizeof(Mark)));
    return Blank;
  };
  auto SetMark = [&](uint8_t* Row, bool On) {
    const uint16_t Mark = 1;
    R.PutField(MarkNum, Row, On ? &Mark : nullptr, false, false);
    R.ModifyRecord(Row, false, true, false);
  };
  auto IsIntersect = [](TMergeType T) { return T == mtIntersect || T == mtIntersectAll; };
  const TMergeType LastType = FMergeQueries.back()->FMergeType;
  try {
    for (size_t I = 0; I < FMergeQueries.size(); ++I) {
      TDataQuery& Member = *FMergeQueries[I];
      const TMergeType Type = Member.FMergeType;
      // A UNION ALL member looks nothing up, so it can do without the index. The index is still
      // built for it when the last member is of another type.
      const bool Indexed = !(Type == mtUnionAll && LastType == mtUnionAll);
      if (Indexed) AddMergeIndex(Type);
      TDataCursor& M = *Member.FResultTable;
      // Members can have different record sizes, so the buffer is fitted to each one.
      MemberRow.assign(size_t(M.RecordSize()), 0);
      M.SetToBegin();
      while (M.GetNextRecord(MemberRow.data()) != QORVEL_EOF) {
        if (TDataCursor::GetRecordStatus(MemberRow.data()) != 0) continue;
        BuildMergeRecord(Member, MemberRow.data(), Built.data());
        if (Type == mtUnionAll) {
          R.AppendRecord(Built.data(), true, true, true, true, false);
          continue;
        }
        // The hash is the whole key of the merge index, so it has to be in the record before
        // ExactFind can use it.
        TDataCursor::PutRecordHash(R.CalcRecordHash(Built.data()), Built.data());
        const bool Exists = R.ExactFind(Built.data(), Found.data());
        switch (Type) {
          case mtUnion:
            // Appended rows are found by later lookups, so duplicates within the member are
            // dropped as well.
            if (!Exists) R.AppendRecord(Built.data(), true, false, true, true, false);
            break;
          case mtIntersect:
            if (Exists && MarkIsNull(Found.data())) SetMark(Found.data(), true);
            break;
          case mtIntersectAll:
            if (Exists) {
              // Both ends of the range are the same hash, so the walk sees only the equal rows.
              // Each member row marks one that is still unmarked: with 3 equal rows here and 2 in
              // the member, 2 are marked and the third is deleted afterwards.
              R.SetRange(false, Built.data(), 1, Built.data(), 1);
              try {
                R.SetToBegin();
                while (R.GetNextRecord(Found.data()) != QORVEL_EOF)
                  if (MarkIsNull(Found.data())) {
                    SetMark(Found.data(), true);
                    break;
                  }
              } catch (...) {
                // The range has to go on this path too, as it would hide the other rows from
                // whatever uses the cursor next.
                R.ResetRange();
                throw;
              }
              R.ResetRange();
            }
            break;
          default:  // EXCEPT and EXCEPT ALL: one row for each member row
            // With EXCEPT ALL, 3 equal rows here and 2 in the member leave 1. With EXCEPT the
            // unique index leaves one row for each hash, so the first match removes it.
            if (Exists) R.DeleteRecord(Found.data(), true);
            break;
        }
      }
      M.FreeAllBlobs(true, false);
      if (IsIntersect(Type)) {
        // The rows without a mark must be sought in the whole table, so the walk leaves the merge
        // index.
        R.SetIndexPos(0);
        DeleteRowsWhere([&](const uint8_t* Row) { return MarkIsNull(Row); });
        if (I + 1 < FMergeQueries.size() && IsIntersect(FMergeQueries[I + 1]->FMergeType)) {
          R.SetToBegin();
          while (R.GetNextRecord(Found.data()) != QORVEL_EOF) SetMark(Found.data(), false);
        }
      }
      RemoveMergeIndex();
    }
  } catch (...) {
    try {
      RemoveMergeIndex();
    } catch (...) {
      // The first error is the one to report.
    }
    throw;
  }
  // The limit applies to the combined result, so it must wait for the last member. A negative
  // FTopRows means no limit.
  if (FTopRows >= 0) TrimToTopRows();
}

// Two passes: a delete moves the cursor on to the next key, so deleting
// while walking would skip the row after each deleted one.
void TDataQuery::DeleteRowsWhere(const std::function<bool(const uint8_t*)>& Condition) {
  TDataCursor& R = *FResultTable;
  std::vector<uint8_t> Row(size_t(R.RecordSize()));
  const size_t MarkSize = R.GetBookmarkSize();
  std::vector<uint8_t> Marks;
  R.SetToBegin();
  while (R.GetNextRecord(Row.data()) != QORVEL_EOF)
    if (Condition(Row.data())) {
      // The bookmarks lie one after another in a single array, MarkSize bytes each, and the second
      // pass steps through it by that size.
      Marks.resize(Marks.size() + MarkSize);
      R.GetBookmark(Marks.data() + Marks.size() - MarkSize);
    }
  for (size_t At = 0; At < Marks.size(); At += MarkSize)
    if (R.SetToBookmark(Marks.data() + At, false, true) && R.GetCurrentRecord(Row.data(), false) == 0)
      R.DeleteRecord(Row.data(), true);
}

void TDataQuery::TrimToTopRows() {
  TDataCursor& R = *FResultTable;
  std::vector<uint8_t> Row(size_t(R.RecordSize()));
  R.SetIndexPos(0);
  // Rows go from the end of index 0: with 5 rows and a limit of 3, the last two are deleted, and a
  // limit of 0 empties the table. The caller must exclude negative limits, which no row count
  // could satisfy.
  while (R.GetRecordCount() > FTopRows) {
    R.SetToEnd();
    // Ends the loop if no row can be reached although the count is still above the limit.
    if (R.GetPriorRecord(Row.data()) == QORVEL_BOF) break;
    R.DeleteRecord(Row.data(), true);
  }
}

}  // namespace qorvel
