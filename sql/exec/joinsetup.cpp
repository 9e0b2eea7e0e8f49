// Join set-up at preparation: the default links between consecutive FROM
// tables, the JOIN ... ON clauses attached to the tables they lead from,
// the verification of the WHERE, HAVING, scan and join conditions, and the
// ordering of the source tables as the nested loop reads them.
#include <algorithm>

#include "cursor/datacursor.h"
#include "expr/filterprep.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "sql/dataquery.h"

namespace qorvel {

namespace {

bool IsComparison(const TExpToken* Node) {
  return Node != nullptr && (Node->FTokenType == etBINARY || Node->FTokenType == etCOMPARE) &&
         Node->FTokenOperator >= eoEQ && Node->FTokenOperator <= eoLE;
}

bool IsAndOr(const TExpToken* Node) {
  return Node != nullptr && (Node->FTokenType == etBINARY || Node->FTokenType == etCOMPARE) &&
         (Node->FTokenOperator == eoAND || Node->FTokenOperator == eoOR);
}

bool IsAggregateCall(const TExpToken* Node) {
  if (Node == nullptr || Node->FTokenType != etFUNC) return false;
  switch (Node->FTokenOperator) {
    case eoSUM:
    case eoRUNSUM:
    case eoCOUNT:
    case eoMIN:
    case eoMAX:
    case eoAVG:
    case eoSTDDEV:
    case eoLIST:
      return true;
    default:
      return false;
  }
}

TResultCalculation CalculationOf(TExpOperator Operator) {
  switch (Operator) {
    case eoSUM:
      return rcSum;
    case eoRUNSUM:
      return rcRunSum;
    case eoCOUNT:
      return rcCount;
    case eoMIN:
      return rcMin;
    case eoMAX:
      return rcMax;
    case eoAVG:
      return rcAvg;
    case eoSTDDEV:
      return rcStdDev;
    default:
      return rcList;
  }
}

}  // namespace

// ---- Conditions ANDed onto the query's expressions ----------------------------------

void TDataQuery::AddWhereExpressionTokens(TExpToken* NextToken) {
  if (NextToken == nullptr) return;
  NextToken->FUpperExpToken = nullptr;
  AddTokens(FWhereExpressionTokens, NextToken);
  FHasWhereExpression = true;
}

void TDataQuery::AddScanTokens(TExpToken* NextToken) {
  if (NextToken == nullptr) return;
  NextToken->FUpperExpToken = nullptr;
  AddTokens(FScanExpressionTokens, NextToken);
  FHasScanExpressions = true;
}

void TDataQuery::AddTempScanTokens(TExpToken* NextToken) {
  if (NextToken == nullptr) return;
  NextToken->FUpperExpToken = nullptr;
  AddTokens(FTempScanExpressionTokens, NextToken);
  FHasTempScanExpressions = true;
}

// ---- Verification ------------------------------------------------------------------------

void TDataQuery::VerifyBooleanExpression(TExpToken* Node, bool (*FieldCallback)(void*, TExpToken*),
                                         bool AllowUnknownTypes, bool AllowUnknownResult) {
  if (Node == nullptr) return;
  TExpressionVerifier& V = Verifier();
  V.SetFieldCallback(this, FieldCallback);
  V.VerifyExpression(Node, true, AllowUnknownTypes);
  V.CheckBooleanTypes(Node, AllowUnknownResult);
}

void TDataQuery::VerifyWhereExpression(bool AllowUnknownTypes) {
  VerifyBooleanExpression(FWhereExpressionTokens, &VerifyWhereExpressionFieldData, AllowUnknownTypes,
                          AllowUnknownTypes);
}

void TDataQuery::VerifyScanExpression(bool AllowUnknownTypes) {
  VerifyBooleanExpression(FScanExpressionTokens, &VerifyWhereExpressionFieldData, AllowUnknownTypes,
                          AllowUnknownTypes);
}

void TDataQuery::VerifyJoinExpression(TExpToken* Node, bool AllowUnknownTypes) {
  VerifyBooleanExpression(Node, &VerifyWhereExpressionFieldData, AllowUnknownTypes, AllowUnknownTypes);
}

// Types not settled yet (aggregates of the first pass) pass the walk, never
// the Boolean check.
void TDataQuery::VerifyHavingExpression(bool SecondPass) {
  VerifyBooleanExpression(FHavingExpressionTokens,
                          SecondPass ? &VerifyHavingExpressionResultFieldData : &VerifyHavingExpressionFieldData,
                          true, false);
}

void TDataQuery::VerifyJoins(bool AllowUnknownTypes) {
  for (const auto& Table : FSourceTables)
    for (const auto& Join : Table->FJoins)
      if (Join->FJoinTokens != nullptr) VerifyJoinExpression(Join->FJoinTokens, AllowUnknownTypes);
}

// ---- Default joins and JOIN clauses -----------------------------------------------------

void TDataQuery::SetupDefaultJoins() {
  for (size_t Pos = 0; Pos + 1 < FSourceTables.size(); ++Pos)
    FSourceTables[Pos]->AddJoin(jtNone, nullptr, FSourceTables[Pos + 1].get());
}

TSourceTable* TDataQuery::GetJoinExpressionSourceTable(TExpToken* Node, TSourceTable* TargetTable) {
  if (Node == nullptr) return nullptr;
  auto TableOf = [this](TExpToken* Side) -> TSourceTable* {
    TExpToken* Field = GetFieldToken(Side);
    if (Field == nullptr) return nullptr;
    uint16_t FieldNumber = 0;
    return FindSourceTableForField(Field->FSourceAlias, Field->FFieldName, false, FieldNumber);
  };
  if (IsAndOr(Node)) {
    TSourceTable* Left = GetJoinExpressionSourceTable(Node->FLeftExpToken, TargetTable);
    TSourceTable* Right = GetJoinExpressionSourceTable(Node->FRightExpToken, TargetTable);
    if (Left != nullptr && Right != nullptr) return Left->FJoinOrder > Right->FJoinOrder ? Left : Right;
    return Left != nullptr ? Left : Right;
  }
  if (IsComparison(Node)) {
    const bool LeftColumns = ContainsFields(Node->FLeftExpToken);
    const bool RightColumns = ContainsFields(Node->FRightExpToken);
    if (LeftColumns && RightColumns) {
      TSourceTable* Left = TableOf(Node->FLeftExpToken);
      TSourceTable* Right = TableOf(Node->FRightExpToken);
      if (Left != nullptr && Left != TargetTable) return Left;
      if (Right == nullptr || Right == TargetTable) return nullptr;
      // The target's column goes to the right.
      if (Left == TargetTable) ReverseBinaryTokenOperator(Node);
      return Right;
    }
    if (LeftColumns) return GetJoinExpressionSourceTable(Node->FLeftExpToken, TargetTable);
    if (RightColumns) return GetJoinExpressionSourceTable(Node->FRightExpToken, TargetTable);
    return nullptr;
  }
  if (Node->FTokenType == etUNARY) return GetJoinExpressionSourceTable(Node->FLeftExpToken, TargetTable);
  if (Node->FTokenType == etEXTBINARY || Node->FTokenType == etFUNC) {
    const auto& Args = Node->FArgumentExpTokens;
    if (Args.empty() || !ContainsFields(Args[0])) return nullptr;
    TSourceTable* First = TableOf(Args[0]);
    for (size_t I = 1; I < Args.size(); ++I) {
      if (!ContainsFields(Args[I])) continue;
      if (First != nullptr && First != TargetTable) return First;
      TSourceTable* Other = TableOf(Args[I]);
      if (Other != nullptr && Other != TargetTable) return Other;
    }
    return nullptr;
  }
  return nullptr;
}

bool TDataQuery::CheckFieldsJoinOrder(TExpToken* Node, uint16_t JoinOrder) {
  if (Node == nullptr) return true;
  switch (Node->FTokenType) {
    case etUNARY:
      return CheckFieldsJoinOrder(Node->FLeftExpToken, JoinOrder);
    case etBINARY:
    case etCOMPARE:
      return CheckFieldsJoinOrder(Node->FLeftExpToken, JoinOrder) &&
             CheckFieldsJoinOrder(Node->FRightExpToken, JoinOrder);
    case etEXTBINARY:
    case etFUNC:
      for (TExpToken* Argument : Node->FArgumentExpTokens)
        if (!CheckFieldsJoinOrder(Argument, JoinOrder)) return false;
      return true;
    case etCONST:
      return true;
    case etFIELD: {
      // A column of an enclosing canned sub-select is that query's value.
      if (auto* Owner = dynamic_cast<TDataQuery*>(Node->FSourceObject))
        if (Owner != this && Owner->FSubSelectType == stSubSelect && !Owner->FLiveResult) return true;
      uint16_t FieldNumber = 0;
      TSourceTable* Table = FindSourceTableForField(Node->FSourceAlias, Node->FFieldName, false, FieldNumber);
      if (Table == nullptr) return false;
      Node->FDataSource = Table;
      Node->FSourceAlias = Table->GetCorrelationName();
      Node->FFieldNumber = FieldNumber;
      return Table->FJoinOrder <= JoinOrder;
    }
    default:
      return false;
  }
}

void TDataQuery::SetupJoinExpressions(bool AllowUnknownTypes) {
  TExpressionVerifier& V = Verifier();
  for (const auto& Clause : FJoinExpressions) {
    TExpToken* Tokens = Clause->FJoinExpressionTokens;
    TSourceTable* Target = Clause->FTargetTable;
    if (Tokens == nullptr) continue;
    VerifyJoinExpression(Tokens, AllowUnknownTypes);
    TSourceTable* Source = GetJoinExpressionSourceTable(Tokens, Target);
    if (Source == nullptr)
      V.GeneralError(GetLeftMostToken(Tokens),
                     "JOIN clause expression for table " + Target->GetCorrelationName() + " is invalid");
    if (Source->FJoinOrder >= Target->FJoinOrder || !CheckFieldsJoinOrder(Tokens, Target->FJoinOrder))
      V.GeneralError(GetLeftMostToken(Tokens), "Table correlation name " + Source->GetCorrelationName() +
                                                   " in JOIN clause " + "expression is invalid");
    Clause->FJoinExpressionTokens = nullptr;
    Source->AddJoin(Clause->FJoinType, Tokens, Target);
  }
}

// Right outer joins are read as the nested loop finds them until the
// re-rooting of their chains exists.
void TDataQuery::FlipRightOuterJoins() {}

// ---- Order of the source tables ---------------------------------------------------------

void TDataQuery::SortJoinOrders() {
  std::stable_sort(FSourceTables.begin(), FSourceTables.end(),
                   [](const std::unique_ptr<TSourceTable>& A, const std::unique_ptr<TSourceTable>& B) {
                     return A->FJoinOrder < B->FJoinOrder;
                   });
}

void TDataQuery::SetJoinOrders() {
  for (size_t Pos = 0; Pos < FSourceTables.size(); ++Pos) FSourceTables[Pos]->FJoinOrder = uint16_t(Pos + 1);
}

void TDataQuery::ReduceDefaultJoins() {
  auto TargetedElsewhere = [this](const TJoin* Join) {
    for (const auto& Table : FSourceTables)
      for (const auto& Other : Table->FJoins)
        if (Other.get() != Join && Other->FJoinType != jtNone && Other->FTargetTable == Join->FTargetTable)
          return true;
    return false;
  };
  for (const auto& Table : FSourceTables) {
    auto& Joins = Table->FJoins;
    for (size_t Pos = Joins.size(); Pos-- > 0;) {
      TJoin* Join = Joins[Pos].get();
      if (TargetedElsewhere(Join)) {
        if (Join->FJoinType != jtNone)
          Verifier().GeneralError(GetLeftMostToken(Join->FJoinTokens),
                                  "Table correlation name " + Join->FTargetTable->GetCorrelationName() +
                                      " is the target of multiple " + "join conditions in the WHERE or JOIN clause");
        Joins.erase(Joins.begin() + std::ptrdiff_t(Pos));
      } else if (Join->FJoinType == jtNone && Join->FTargetTable->FJoinOrder == 1) {
        Joins.erase(Joins.begin() + std::ptrdiff_t(Pos));
      }
    }
  }
}

// ---- Reductions ------------------------------------------------------------------------

// Conditions between tables stay in the WHERE expression and are tested on
// each candidate row until they become joins.
void TDataQuery::ReduceWhereExpression() {}

void TDataQuery::ReduceJoins() {}

void TDataQuery::ReduceHavingExpression() { ReduceNextHavingExpressionToken(FHavingExpressionTokens); }

void TDataQuery::ReduceNextHavingExpressionToken(TExpToken* Node) {
  if (Node == nullptr) return;
  switch (Node->FTokenType) {
    case etUNARY:
      ReduceNextHavingExpressionToken(Node->FLeftExpToken);
      return;
    case etBINARY:
    case etCOMPARE:
      ReduceNextHavingExpressionToken(Node->FLeftExpToken);
      ReduceNextHavingExpressionToken(Node->FRightExpToken);
      return;
    case etFUNC:
      break;
    default:
      return;
  }
  if (!IsAggregateCall(Node)) {
    for (TExpToken* Argument : Node->FArgumentExpTokens) ReduceNextHavingExpressionToken(Argument);
    return;
  }
  const TResultCalculation Calculation = CalculationOf(Node->FTokenOperator);
  const TResultField* Found = nullptr;
  auto Matches = [&](const TResultField* Field) {
    if (Field->FCalculationType != Calculation || Field->FExpressionTokens == nullptr) return false;
    return CompareExpressionTokens(Field->FExpressionTokens, Node) ||
           SameExpressionText(BuildExpressionLiteral(Field->FExpressionTokens), BuildExpressionLiteral(Node));
  };
  for (const auto& Field : FResultFields)
    if (Found == nullptr && Matches(Field.get())) Found = Field.get();
  for (const TResultField* Field : FHiddenResultFields)
    if (Found == nullptr && Field != nullptr && Matches(Field)) Found = Field;
  if (Found == nullptr) Verifier().GeneralError(Node, "Expression in HAVING clause not found in source columns");
  for (TExpToken*& Argument : Node->FArgumentExpTokens) FreeExpressionTokens(Argument);
  Node->FArgumentExpTokens.clear();
  Node->FTokenType = etFIELD;
  Node->FTokenOperator = eoFIELD;
  Node->FFunctionDefinition = nullptr;
  Node->FEvalStep = nullptr;
  Node->FFieldName = Found->FResultName;
  Node->FSourceAlias.clear();
  Node->FFieldNumber = Found->FResultNum;
  Node->FDataType = Found->FResultDataType;
  Node->FSubType = Found->FResultSubType;
  Node->SetDataSize(Found->FResultDataSize);
  Node->FDataDecimals = Found->FResultDataDecimals;
}

// ---- Ordering at execution -----------------------------------------------------------------

// The joins run in the order set up until the cost ordering exists.
void TDataQuery::ProcessJoins() {}

}  // namespace qorvel
