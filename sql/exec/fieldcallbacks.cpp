// The field callbacks the expression language is given for SQL trees: the
// verify callbacks resolve a column node to a source table or a result
// column and type it; the evaluate callbacks put the column's current value
// into the node. Also the small wrappers that evaluate a statement's scan,
// HAVING and value expressions.
#include <cstring>
#include <memory>
#include <vector>

#include "cursor/datacursor.h"
#include "expr/evaluator.h"
#include "foundation/datatypes.h"
#include "sql/dataquery.h"

namespace qorvel {

namespace {

// Columns go through two phases that share the expression token. A verify callback binds the node
// once, storing its field number, type and size and, for a source column, the table in
// FDataSource; an evaluate callback later uses that binding to load the current row's value, so
// verification has to come first. Source columns are read from their table's own FCurRecordBuffer,
// result columns from the record buffer handed to the evaluator. The wrappers at the end pair each
// kind of expression with the matching callback, and BooleanValue turns a condition's value into
// the answer.
constexpr uint8_t BlobModeRead = 1;

// A token that carries its own query in FSourceObject is resolved against that one, which is how a
// sub-select's column avoids being looked up in the outer statement. Otherwise ClientData is cast
// unchecked, so it must point to a TDataQuery.
TDataQuery* QueryOf(void* ClientData, TExpToken* Token) {
  if (auto* Own = dynamic_cast<TDataQuery*>(Token->FSourceObject)) return Own;
  return static_cast<TDataQuery*>(ClientData);
}

// The field FieldNum of RecordBuffer, read through Cursor's physical
// fields, into Token: a BLOB whole (a memo with its terminating zero), a
// string as its text and zero, any other type as stored.
void ReadFieldInto(TDataCursor& Cursor, uint8_t* RecordBuffer, TExpToken* Token) {
  const uint16_t FieldNum = Token->FFieldNumber;
  const TFieldDefinition* D = Cursor.GetPhysicalFieldDefinition(FieldNum);
  // A field number without a definition, or a table without a current row buffer, reads as NULL
  // rather than as an error.
  if (D == nullptr || RecordBuffer == nullptr) {
    Token->FIsNull = true;
    return;
  }
  bool IsBlank = true;
  if (D->DataType == QORVEL_BLOB) {
    const bool IsMemo = D->SubType == QORVEL_MEMO;
    // The 4 value bytes say whether there is a value at all.
    uint8_t Probe[4] = {};
    Cursor.GetPhysicalField(FieldNum, RecordBuffer, Probe, IsBlank, int32_t(sizeof(Probe)));
    if (IsBlank) {
      // A NULL memo still gets one byte holding zero, so its value can be read as empty text; a
      // NULL BLOB of another subtype gets size 0.
      Token->SetDataSize(IsMemo ? 1 : 0);
      if (IsMemo) Token->Value()[0] = 0;
      Token->FIsNull = true;
      return;
    }
    int32_t Size = 0;
    Cursor.OpenBlob(FieldNum, RecordBuffer, BlobModeRead, true, true, Size, false);
    try {
      // Size was filled in by OpenBlob. A memo of 10 bytes gets 11, and the terminator goes to
      // Value()[10].
      Token->SetDataSize(IsMemo ? Size + 1 : Size);
      int32_t Actual = 0;
      if (Size > 0) Cursor.GetBlob(FieldNum, RecordBuffer, 0, Token->Value(), Size, Actual, true);
      if (IsMemo) Token->Value()[Size] = 0;
    } catch (...) {
      // The BLOB opened above is freed on the failing path as well as on the normal one, before
      // the error goes on.
      Cursor.FreeBlob(FieldNum, RecordBuffer, true, true);
      throw;
    }
    Cursor.FreeBlob(FieldNum, RecordBuffer, true, true);
    Token->FIsNull = false;
    return;
  }
  if (D->DataType == QORVEL_STRING) {
    // One byte more than the field's width keeps a string that fills the field terminated. For a
    // width of 10 holding "abc", Work has 11 bytes, Length is 3 and the token's size becomes 4.
    std::vector<char> Work(size_t(D->DataSize) + 1, 0);
    Cursor.GetPhysicalField(FieldNum, RecordBuffer, Work.data(), IsBlank, int32_t(Work.size()));
    const size_t Length = strnlen(Work.data(), D->DataSize);
    Token->SetDataSize(int32_t(Length + 1));
    std::memcpy(Token->Value(), Work.data(), Length);
    Token->Value()[Length] = 0;
    Token->FIsNull = IsBlank;
    return;
  }
  Token->SetDataSize(D->DataSize);
  Cursor.GetPhysicalField(FieldNum, RecordBuffer, Token->Value(), IsBlank, Token->DataSize());
  Token->FIsNull = IsBlank;
}

void TakeDefinition(TExpToken* Token, const TFieldDefinition& D) {
  Token->FDataType = D.DataType;
  Token->FSubType = D.SubType;
  Token->SetDataSize(D.DataSize);
  Token->FDataDecimals = D.DataDecimals;
}

}  // namespace

// NULL counts as false, so a row whose condition is unknown is not accepted. The value is a 16-bit
// integer with nonzero as true; a shorter value is false too.
bool TDataQuery::BooleanValue(const TExpToken* Token) {
  if (Token == nullptr || Token->FIsNull || Token->Value() == nullptr || Token->DataSize() < 2) return false;
  uint16_t Value = 0;
  std::memcpy(&Value, Token->Value(), sizeof(Value));
  return Value != 0;
}

// ---- Verify callbacks ------------------------------------------------------------

bool TDataQuery::ResolveSourceField(TExpToken* Token) {
  uint16_t FieldNumber = 0;
  TSourceTable* Table = FindSourceTableForField(Token->FSourceAlias, Token->FFieldName, false, FieldNumber);
  if (Table == nullptr) return false;
  const TFieldDefinition* D = Table->FDataCursor->GetPhysicalFieldDefinition(FieldNumber);
  if (D == nullptr) return false;
  // The token is bound after both lookups have succeeded. FDataSource and FFieldNumber are what
  // EvaluateExpressionFieldData reads by, and the alias is replaced by the table's correlation
  // name, so an unqualified column becomes a qualified one.
  Token->FDataSource = Table;
  Token->FFieldNumber = FieldNumber;
  Token->FSourceAlias = Table->GetCorrelationName();
  TakeDefinition(Token, *D);
  return true;
}

bool TDataQuery::VerifyExpressionFieldData(void* ClientData, TExpToken* Token) {
  return QueryOf(ClientData, Token)->ResolveSourceField(Token);
}

// A column of a canned IN sub-select stands for that sub-select's first
// result column; every other column is a source table's.
bool TDataQuery::VerifyWhereExpressionFieldData(void* ClientData, TExpToken* Token) {
  auto* Query = static_cast<TDataQuery*>(ClientData);
  TDataQuery* Owner = QueryOf(ClientData, Token);
  const bool InSubSelect = Owner != Query && Owner->FSubSelectType == stSubSelect;
  // With a live result the sub-select's first result column is looked up, by its field name, in
  // the sub-select's own source tables. Otherwise the token is described from the result field
  // itself, and its number is a position in the result, not in a source table.
  if (!InSubSelect || Owner->FLiveResult) {
    if (InSubSelect && !Owner->FResultFields.empty()) Token->FFieldName = Owner->FResultFields.front()->FFieldName;
    return Owner->ResolveSourceField(Token);
  }
  if (Owner->FResultFields.empty()) return false;
  const TResultField* Field = Owner->FResultFields.front().get();
  Token->FSourceAlias = Field->FAliasName;
  Token->FFieldNumber = Field->FResultNum;
  Token->FFieldName = Field->FResultName;
  Token->FDataType = Field->FDataType;
  Token->FSubType = Field->FSubType;
  Token->SetDataSize(Field->FDataSize);
  Token->FDataDecimals = Field->FDataDecimals;
  return true;
}

bool TDataQuery::VerifyHavingExpressionFieldData(void* ClientData, TExpToken* Token) {
  // A column directly under an aggregate function is an input of that aggregate and is typed from
  // its source table. Any other column is accepted here unresolved;
  // VerifyHavingExpressionResultFieldData is the callback that binds a column to a result field.
  const TExpToken* Parent = Token->FUpperExpToken;
  if (Parent != nullptr && Parent->FTokenType == etFUNC && GetOperatorForAggregate(Parent->FTokenLiteral) != eoNOTDEFINED)
    return QueryOf(ClientData, Token)->ResolveSourceField(Token);
  return true;
}

bool TDataQuery::VerifyHavingExpressionResultFieldData(void* ClientData, TExpToken* Token) {
  TDataQuery* Query = QueryOf(ClientData, Token);
  uint16_t ResultNum = 0;
  TResultField* Field = Query->FindResultField(true, Token->FFieldName, Token->FSourceAlias, ResultNum);
  if (Field == nullptr) return false;
  // The number and the FResult types describe the column as the result table holds it, since
  // EvaluateResultFieldData reads HAVING values from there.
  Token->FFieldNumber = Field->FResultNum;
  Token->FSourceAlias = Field->FAliasName;
  Token->FDataType = Field->FResultDataType;
  Token->FSubType = Field->FResultSubType;
  Token->SetDataSize(Field->FResultDataSize);
  Token->FDataDecimals = Field->FResultDataDecimals;
  return true;
}

// ---- Evaluate callbacks ------------------------------------------------------------

bool TDataQuery::EvaluateExpressionFieldData(void* /*ClientData*/, uint8_t* /*RecordBuffer*/, TExpToken* Token) {
  // The record buffer argument is ignored because an expression may mix columns of several joined
  // tables, each with its own current row. An unbound token yields NULL and the callback still
  // reports success.
  auto* Table = dynamic_cast<TSourceTable*>(Token->FDataSource);
  if (Table == nullptr || Table->FDataCursor == nullptr) {
    Token->FIsNull = true;
    return true;
  }
  ReadFieldInto(*Table->FDataCursor, Table->FCurRecordBuffer.get(), Token);
  return true;
}

bool TDataQuery::EvaluateResetFieldData(void* ClientData, uint8_t* RecordBuffer, TExpToken* Token) {
  return EvaluateExpressionFieldData(ClientData, RecordBuffer, Token);
}

bool TDataQuery::EvaluateResultFieldData(void* ClientData, uint8_t* RecordBuffer, TExpToken* Token) {
  // ClientData alone decides whose result table is read; the token's own source object is not
  // consulted here.
  auto* Query = static_cast<TDataQuery*>(ClientData);
  if (Query == nullptr || Query->FResultTable == nullptr) {
    Token->FIsNull = true;
    return true;
  }
  ReadFieldInto(*Query->FResultTable, RecordBuffer, Token);
  return true;
}

// ---- Wrappers ----------------------------------------------------------------------

bool TDataQuery::EvaluateScanExpression() {
  EvaluateExpressionToken(FScanExpressionTokens, nullptr, this, &EvaluateExpressionFieldData, uint32_t(FLocaleID));
  return BooleanValue(FScanExpressionTokens);
}

bool TDataQuery::EvaluateTempScanExpression() {
  EvaluateExpressionToken(FTempScanExpressionTokens, nullptr, this, &EvaluateExpressionFieldData,
                          uint32_t(FLocaleID));
  return BooleanValue(FTempScanExpressionTokens);
}

bool TDataQuery::EvaluateHavingExpression(uint8_t* RecordBuffer) {
  EvaluateExpressionToken(FHavingExpressionTokens, RecordBuffer, this, &EvaluateResultFieldData,
                          uint32_t(FLocaleID));
  return BooleanValue(FHavingExpressionTokens);
}

void TDataQuery::EvaluateInsertValueExpression(TExpToken* Token) {
  // No field callback and no record buffer are passed, so the expression has no column values to
  // draw on.
  EvaluateExpressionToken(Token, nullptr, this, nullptr, uint32_t(FLocaleID));
}

void TDataQuery::EvaluateSubSelectInsertValueExpression(TDataQuery* SubQuery, uint8_t* RecordBuffer,
                                                        TExpToken* Token) {
  // SubQuery goes in as the client data so that columns are read from its result table, while the
  // locale stays that of the inserting statement.
  EvaluateExpressionToken(Token, RecordBuffer, SubQuery, &EvaluateResultFieldData, uint32_t(FLocaleID));
}

void TDataQuery::EvaluateUpdateValueExpression(TExpToken* Token) {
  EvaluateExpressionToken(Token, nullptr, this, &EvaluateExpressionFieldData, uint32_t(FLocaleID));
}

}  // namespace qorvel
