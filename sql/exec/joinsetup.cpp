// Join set-up at preparation: the default links between consecutive FROM
// tables, the JOIN ... ON clauses attached to the tables they lead from,
// the verification of the WHERE, HAVING, scan and join conditions, and the
// ordering of the source tables as the nested loop reads them.
#include <algorithm>
#include <cstdint>

#include "cursor/datacursor.h"
#include "expr/filterprep.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "sql/dataquery.h"

namespace qorvel {

namespace {

// The range test relies on the comparison operators standing side by side in TExpOperator, from
// eoEQ to eoLE. An operator declared between those two would be taken for a comparison throughout
// the reductions.
bool IsComparison(const TExpToken* Node) {
  return Node != nullptr && (Node->FTokenType == etBINARY || Node->FTokenType == etCOMPARE) &&
         Node->FTokenOperator >= eoEQ && Node->FTokenOperator <= eoLE;
}

bool IsAndOr(const TExpToken* Node) {
  return Node != nullptr && (Node->FTokenType == etBINARY || Node->FTokenType == etCOMPARE) &&
         (Node->FTokenOperator == eoAND || Node->FTokenOperator == eoOR);
}

bool IsConstantNode(const TExpToken* Node) { return Node != nullptr && Node->FTokenType == etCONST; }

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

// Falls back to rcList for whatever is not named, so it is meaningful only after IsAggregateCall
// has accepted the operator. An aggregate added to that list but not here would be matched as a
// LIST result.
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
  // The tree may have been cut out of a larger one, so its link to the old parent is cleared
  // before it becomes part of this expression. A null tree has already returned and leaves both
  // the expression and its flag as they were.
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
  // The callback is set before each walk because WHERE and HAVING resolve their columns
  // differently, and a callback left from the previous expression would bind them by the wrong
  // rule.
  V.SetFieldCallback(this, FieldCallback);
  V.VerifyExpression(Node, true, AllowUnknownTypes);
  // The Boolean check follows the walk and has its own flag: HAVING lets unknown types through the
  // walk but not through here, while the other conditions use one setting for both.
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
  // Tables a, b, c get the links a to b and b to c. Writing the bound as Pos + 1 < size keeps an
  // empty list from wrapping the unsigned size below zero. These links carry no condition, and
  // ReduceDefaultJoins drops those that real joins replace.
  for (size_t Pos = 0; Pos + 1 < FSourceTables.size(); ++Pos)
    FSourceTables[Pos]->AddJoin(jtNone, nullptr, FSourceTables[Pos + 1].get());
}

// Finds the table a join condition leads from, which is some table other than the target, or null
// when the condition names none. It may also turn comparisons around on the way, so the tree can
// be changed even though the caller asks only for a table.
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
    // The condition can be tested only once all its tables have been read, so the later one wins.
    // For c.x = a.x AND c.y = b.y with target c and orders a 1, b 2, c 3, the halves give a and b,
    // and b is returned.
    if (Left != nullptr && Right != nullptr) return Left->FJoinOrder > Right->FJoinOrder ? Left : Right;
    return Left != nullptr ? Left : Right;
  }
  if (IsComparison(Node)) {
    const bool LeftColumns = ContainsFields(Node->FLeftExpToken);
    const bool RightColumns = ContainsFields(Node->FRightExpToken);
    if (LeftColumns && RightColumns) {
      TSourceTable* Left = TableOf(Node->FLeftExpToken);
      TSourceTable* Right = TableOf(Node->FRightExpToken);
      // A left table other than the target settles the matter without a look at the right one.
      // Otherwise the right table must be the source, and if that is the target too, or unknown,
      // the comparison links nothing.
      if (Left != nullptr && Left != TargetTable) return Left;
      if (Right == nullptr || Right == TargetTable) return nullptr;
      // The target's column goes to the right.
      if (Left == TargetTable) ReverseBinaryTokenOperator(Node);
      return Right;
    }
    // With columns on one side only, the search goes on inside that side. A plain column ends at
    // the final return with null, so c.x = 5 offers no source and leaves the choice to the other
    // half of an AND.
    if (LeftColumns) return GetJoinExpressionSourceTable(Node->FLeftExpToken, TargetTable);
    if (RightColumns) return GetJoinExpressionSourceTable(Node->FRightExpToken, TargetTable);
    return nullptr;
  }
  if (Node->FTokenType == etUNARY) return GetJoinExpressionSourceTable(Node->FLeftExpToken, TargetTable);
  if (Node->FTokenType == etEXTBINARY || Node->FTokenType == etFUNC) {
    const auto& Args = Node->FArgumentExpTokens;
    // A predicate of this kind links tables only if its first argument has a column and a later
    // one has too. With columns in the first argument alone the loop finds nothing and the result
    // is null.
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

// Tells whether each column in the tree belongs to a table read no later than JoinOrder. It also
// rebinds the columns it passes, so it is more than a test; the walk stops at the first failure
// and leaves the columns after it unbound. Unknown tables and unlisted token types count as
// failures.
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
      // The binding is renewed before the order is judged, so the column points to its table,
      // correlation name and field number even when the answer is false.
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
    // Verification comes before the search for the source table, so that search works on columns
    // the field callback has already seen.
    VerifyJoinExpression(Tokens, AllowUnknownTypes);
    TSourceTable* Source = GetJoinExpressionSourceTable(Tokens, Target);
    // A null source means the clause ties the target to no other table, as with ON b.x = 5. Source
    // is dereferenced right after this, so the code depends on GeneralError not returning.
    if (Source == nullptr)
      V.GeneralError(GetLeftMostToken(Tokens),
                     "JOIN clause expression for table " + Target->GetCorrelationName() + " is invalid");
    // The source must come strictly before the target, while the other columns may belong to any
    // table up to and including it. With orders a 1, b 2, c 3, a clause for b reading a.x = c.x
    // finds source a but fails, since c's 3 is above b's 2.
    if (Source->FJoinOrder >= Target->FJoinOrder || !CheckFieldsJoinOrder(Tokens, Target->FJoinOrder))
      V.GeneralError(GetLeftMostToken(Tokens), "Table correlation name " + Source->GetCorrelationName() +
                                                   " in JOIN clause " + "expression is invalid");
    // The clause lets go of the tree before the join receives it, so the two never both hold it. A
    // clause emptied this way is passed over by the null test above if the set-up runs again.
    Clause->FJoinExpressionTokens = nullptr;
    Source->AddJoin(Clause->FJoinType, Tokens, Target);
  }
}

// ---- Relations between the tables ---------------------------------------------------------

bool TDataQuery::IsTargetOfJoin(const TJoin* Join, const TSourceTable* Table) const {
  // The join passed in is left out of the search, so the question is whether some other real join
  // leads to the table. Default links do not count.
  for (const auto& Source : FSourceTables)
    for (const auto& Other : Source->FJoins)
      if (Other.get() != Join && Other->FJoinType != jtNone && Other->FTargetTable == Table) return true;
  return false;
}

bool TDataQuery::IsTargetOfInnerJoin(const TSourceTable* Table) const {
  for (const auto& Source : FSourceTables)
    for (const auto& Join : Source->FJoins)
      if (Join->FJoinType == jtInner && Join->FTargetTable == Table) return true;
  return false;
}

// The joins form a tree, so the climb ends after at most one step per table.
bool TDataQuery::IsTargetOfOuterJoin(TJoinType JoinType, const TSourceTable* Table) const {
  // The search climbs through inner joins only. With a LEFT OUTER JOIN b and b inner joined to c,
  // asking about c finds the inner join from b, then asks about b and finds the outer join, so c
  // counts as lying below it. Default links stop the climb.
  for (const auto& Source : FSourceTables)
    for (const auto& Join : Source->FJoins) {
      if (Join->FTargetTable != Table) continue;
      if (Join->FJoinType == JoinType) return true;
      if (Join->FJoinType == jtInner && Source.get() != Table && IsTargetOfOuterJoin(JoinType, Source.get()))
        return true;
    }
  return false;
}

TSourceTable* TDataQuery::GetParentTable(TJoinType JoinType, const TSourceTable* Table) const {
  for (const auto& Source : FSourceTables)
    if (Source->IsJoinedTo(JoinType, Table)) return Source.get();
  return nullptr;
}

TSourceTable* TDataQuery::GetDriverTable(TSourceTable* Table) const {
  // Climbs from parent to parent until none is left, preferring inner, then left outer, then right
  // outer joins. Default links are not followed, so a table tied by one of those alone is its own
  // driver. The step limit ends the loop should the links ever form a ring.
  for (size_t Steps = 0; Steps <= FSourceTables.size(); ++Steps) {
    TSourceTable* Parent = GetParentTable(jtInner, Table);
    if (Parent == nullptr) Parent = GetParentTable(jtLeftOuter, Table);
    if (Parent == nullptr) Parent = GetParentTable(jtRightOuter, Table);
    if (Parent == nullptr) return Table;
    Table = Parent;
  }
  return Table;
}

// Follows real joins downwards only, so a path from a to b says nothing about one from b to a. No
// visited tables are remembered: the recursion ends only because the joins form no ring, which
// ReduceNextWhereExpressionToken uses this very test to preserve.
bool TDataQuery::ValidPathExists(const TSourceTable* From, const TSourceTable* To) const {
  for (const auto& Join : From->FJoins) {
    if (Join->FJoinType == jtNone) continue;
    if (Join->FTargetTable == To || ValidPathExists(Join->FTargetTable, To)) return true;
  }
  return false;
}

// The condition and the table pointers must turn together, so that Table1 still owns the left
// side. With a and b as the tables, a.x < b.y becomes b.y > a.x and Table1 becomes b.
void TDataQuery::ReverseJoin(TExpToken* Node, TSourceTable*& Table1, TSourceTable*& Table2) {
  ReverseBinaryTokenOperator(Node);
  std::swap(Table1, Table2);
}

// ---- Turning joins around ------------------------------------------------------------------

size_t TDataQuery::SourceTablePosition(const TSourceTable* Table) {
  for (size_t Pos = 0; Pos < FSourceTables.size(); ++Pos)
    if (FSourceTables[Pos].get() == Table) return Pos;
  ExecuteError("Internal error: join optimization error");
}

// Changes positions only; FJoinOrder is stale until SetJoinOrders runs. For a, b, c, d with Table1
// a and Table2 c, the swap gives c, b, a, d, while MoveBefore gives c, a, b, d and so keeps the
// tables between in order.
void TDataQuery::FlipJoin(TSourceTable* Table1, TSourceTable* Table2, bool MoveBefore) {
  const size_t Pos1 = SourceTablePosition(Table1);
  const size_t Pos2 = SourceTablePosition(Table2);
  if (!MoveBefore) {
    std::swap(FSourceTables[Pos1], FSourceTables[Pos2]);
    return;
  }
  // A table already in front stays there. This also keeps Pos1 valid below, because erasing at a
  // later position does not shift it.
  if (Pos2 < Pos1) return;
  std::unique_ptr<TSourceTable> Moved = std::move(FSourceTables[Pos2]);
  FSourceTables.erase(FSourceTables.begin() + std::ptrdiff_t(Pos2));
  FSourceTables.insert(FSourceTables.begin() + std::ptrdiff_t(Pos1), std::move(Moved));
}

// Makes Table the driver by turning round each link on the way up from it. From a to b to c, a
// call for c first turns a to b into b to a, then b to c into c to b; the positions go from a, b,
// c through b, a, c to c, b, a. Callers must renumber with SetJoinOrders afterwards.
void TDataQuery::FlipJoins(TJoinType JoinType, TSourceTable* Table) {
  TSourceTable* Parent = GetParentTable(JoinType, Table);
  // The way up may mix link types: a right outer flip can pass through inner joins, and either
  // kind of flip can pass through default links.
  if (Parent == nullptr && JoinType == jtRightOuter) Parent = GetParentTable(jtInner, Table);
  if (Parent == nullptr) Parent = GetParentTable(jtNone, Table);
  if (Parent == nullptr) return;
  // The parent is brought to the top first. Its join list is read only after this call, because
  // the recursion may have added the parent's own reversed link, and that link must be in the
  // count taken below.
  FlipJoins(JoinType, Parent);
  auto& ParentJoins = Parent->FJoins;
  const size_t ParentJoinCount = ParentJoins.size();
  auto It = std::find_if(ParentJoins.begin(), ParentJoins.end(),
                         [Table](const std::unique_ptr<TJoin>& J) { return J->FTargetTable == Table; });
  if (It == ParentJoins.end()) ExecuteError("Internal error: join optimization error");
  std::unique_ptr<TJoin> Join = std::move(*It);
  ParentJoins.erase(It);
  // The filter handle was made while the old target was the table being looked up, so it is given
  // up before the ends change places.
  Join->FreeJoinFilterHandle();
  Join->FSourceTable = Table;
  Join->FTargetTable = Parent;
  Join->FlipJoinTokens();
  // A right outer join keeps the rows of its target, and once that table drives the loop the same
  // result is a left outer join. The change of type also lets FlipRightOuterJoins come to an end,
  // as this join is no longer found there.
  if (Join->FJoinType == jtRightOuter) Join->FJoinType = jtLeftOuter;
  const size_t Position = Table->GetJoinPosition(Join.get());
  Table->FJoins.insert(Table->FJoins.begin() + std::ptrdiff_t(Position), std::move(Join));
  FlipJoin(Parent, Table, ParentJoinCount > 1);
  // When the parent has further targets, Table's own targets are pulled ahead of the parent as
  // well. With a joined to b and c, c joined to d, and order a, b, c, d, a flip for c first gives
  // c, a, b, d and then c, d, a, b.
  if (ParentJoinCount > 1)
    for (const auto& Other : Table->FJoins)
      if (Other->FTargetTable != Parent) FlipJoin(Parent, Other->FTargetTable, true);
}

void TDataQuery::FlipRightOuterJoins() {
  while (true) {
    TSourceTable* Target = nullptr;
    // One target is taken per round and the search then starts afresh, because the flip reorders
    // FSourceTables and would upset a loop still running over it.
    for (const auto& Table : FSourceTables)
      if (IsTargetOfOuterJoin(jtRightOuter, Table.get())) {
        Target = Table.get();
        break;
      }
    if (Target == nullptr) return;
    // In a data change the master table has to stay the driver. A flip for a target below it would
    // put another table on top, so the statement is refused instead.
    if (FQueryType != qtSelect && GetDriverTable(Target) == MasterSourceTable())
      Verifier().GeneralError(Target->FLine, Target->FColumn,
                              Target->FTableName + " table cannot be the " + "target of a RIGHT OUTER JOIN");
    FlipJoins(jtRightOuter, Target);
    SetJoinOrders();
  }
}

// ---- Order of the source tables ---------------------------------------------------------

void TDataQuery::SortJoinOrders() {
  // Brings positions into line with the numbers, the opposite of SetJoinOrders. The sort is stable
  // so that tables with equal numbers keep their present sequence.
  std::stable_sort(FSourceTables.begin(), FSourceTables.end(),
                   [](const std::unique_ptr<TSourceTable>& A, const std::unique_ptr<TSourceTable>& B) {
                     return A->FJoinOrder < B->FJoinOrder;
                   });
}

void TDataQuery::SetJoinOrders() {
  // Numbers start at 1, and order 1 marks the first table read. Positions are the authority here,
  // so any numbers set by hand beforehand are lost unless SortJoinOrders has applied them.
  for (size_t Pos = 0; Pos < FSourceTables.size(); ++Pos) FSourceTables[Pos]->FJoinOrder = uint16_t(Pos + 1);
}

void TDataQuery::ReduceDefaultJoins() {
  // Default links are not counted as rivals. With a default and an inner join both from a to b,
  // the default sees the inner one and goes, while the inner one sees no rival and stays.
  auto TargetedElsewhere = [this](const TJoin* Join) {
    for (const auto& Table : FSourceTables)
      for (const auto& Other : Table->FJoins)
        if (Other.get() != Join && Other->FJoinType != jtNone && Other->FTargetTable == Join->FTargetTable)
          return true;
    return false;
  };
  for (const auto& Table : FSourceTables) {
    auto& Joins = Table->FJoins;
    // Runs backwards so that erasing an entry does not shift those still to be visited.
    for (size_t Pos = Joins.size(); Pos-- > 0;) {
      TJoin* Join = Joins[Pos].get();
      if (TargetedElsewhere(Join)) {
        // Two real joins to one target cannot both be kept, as each table has a single parent in
        // the tree. That is reported, whereas a superseded default link is simply dropped.
        if (Join->FJoinType != jtNone)
          Verifier().GeneralError(GetLeftMostToken(Join->FJoinTokens),
                                  "Table correlation name " + Join->FTargetTable->GetCorrelationName() +
                                      " is the target of multiple " + "join conditions in the WHERE or JOIN clause");
        Joins.erase(Joins.begin() + std::ptrdiff_t(Pos));
      } else if (Join->FJoinType == jtNone && Join->FTargetTable->FJoinOrder == 1) {
        // The table with order 1 is read first, so a default link that would place it under
        // another table has no use.
        Joins.erase(Joins.begin() + std::ptrdiff_t(Pos));
      }
    }
  }
}

// ---- Reductions ------------------------------------------------------------------------

// After the reduction the WHERE expression holds only conditions on one
// table each, joined by AND: a comparison between two tables becomes an
// inner join, and whatever mixes tables otherwise is tested on each
// candidate row (the scan expression).
void TDataQuery::ReduceWhereExpression() {
  if (FWhereExpressionTokens == nullptr) return;
  FWhereExpressionTokens->FUpperExpToken = nullptr;
  // The member itself is passed as the slot, so the walk can replace the root or empty it. An
  // empty root afterwards means every condition has moved elsewhere, and the flag is lowered to
  // match.
  ReduceNextWhereExpressionToken(FWhereExpressionTokens, nullptr);
  if (FWhereExpressionTokens == nullptr) FHasWhereExpression = false;
}

// Returns true when the whole subtree has left Slot and false when something stays. Slot refers to
// the pointer in the parent, which lets a node be replaced by its surviving half. Conditions that
// leave go either to a join or to the scan expression.
bool TDataQuery::ReduceNextWhereExpressionToken(TExpToken*& Slot, TExpToken* Parent) {
  TExpToken* Node = Slot;
  if (Node == nullptr) return false;
  Node->FUpperExpToken = Parent;
  // Detaches the subtree without freeing it. The slot must be emptied, or freeing the parent node
  // later would take along a tree that a join or the scan expression now holds.
  const auto Leave = [&Slot] {
    TExpToken* Taken = Slot;
    Slot = nullptr;
    Taken->FUpperExpToken = nullptr;
    return Taken;
  };
  const auto ToScan = [&] {
    AddScanTokens(Leave());
    return true;
  };
  std::string Aliases;
  if (Node->FTokenType == etUNARY && Node->FTokenOperator == eoNOT) {
    // A negation that spans tables moves as a whole, because its parts cannot be pulled out
    // singly: NOT (p AND q) is not the same as NOT p AND NOT q.
    if (ContainsMultipleDataSources(Aliases, Node) || ContainsJoins(Node->FLeftExpToken)) return ToScan();
    // Nothing of an operand on one table leaves.
    ReduceNextWhereExpressionToken(Node->FLeftExpToken, Node);
    return false;
  }
  if (IsAndOr(Node)) {
    // Taking one branch out of an OR would turn it into an AND, so a.x = 1 OR b.y = 2 goes to the
    // scan in one piece. The halves of an AND can be placed independently.
    if (Node->FTokenOperator == eoOR && (ContainsMultipleDataSources(Aliases, Node) ||
                                         ContainsJoins(Node->FLeftExpToken) || ContainsJoins(Node->FRightExpToken)))
      return ToScan();
    const bool LeftGone = ReduceNextWhereExpressionToken(Node->FLeftExpToken, Node);
    // Both halves are reduced before either result is looked at; joining the two calls with &&
    // would leave the right half untouched whenever the left one stayed.
    const bool RightGone = ReduceNextWhereExpressionToken(Node->FRightExpToken, Node);
    if (LeftGone && RightGone) {
      FreeExpressionTokens(Slot);
      return true;
    }
    if (LeftGone || RightGone) {
      // The surviving half takes the place of the AND. In a.x = b.x AND a.y > 5 the left half
      // becomes a join and a.y > 5 moves up. It is unhooked from the node first, so that freeing
      // the node does not free it as well.
      TExpToken* Remaining = LeftGone ? Node->FRightExpToken : Node->FLeftExpToken;
      (LeftGone ? Node->FRightExpToken : Node->FLeftExpToken) = nullptr;
      FreeExpressionTokens(Slot);
      Slot = Remaining;
      Remaining->FUpperExpToken = Parent;
    }
    return false;
  }
  if (IsComparison(Node)) {
    const bool LeftColumns = ContainsFields(Node->FLeftExpToken);
    const bool RightColumns = ContainsFields(Node->FRightExpToken);
    if (LeftColumns && RightColumns) {
      std::string LeftAliases, RightAliases;
      // A side such as a.x + b.x draws on two tables and cannot be one end of a link between a
      // pair, so the comparison is tested on the candidate row.
      if (ContainsMultipleDataSources(LeftAliases, Node->FLeftExpToken) ||
          ContainsMultipleDataSources(RightAliases, Node->FRightExpToken))
        return ToScan();
      TExpToken* LeftField = GetFieldToken(Node->FLeftExpToken);
      TExpToken* RightField = GetFieldToken(Node->FRightExpToken);
      uint16_t Unused = 0;
      TSourceTable* T1 = FindSourceTableForField(LeftField->FSourceAlias, LeftField->FFieldName, false, Unused);
      TSourceTable* T2 = FindSourceTableForField(RightField->FSourceAlias, RightField->FFieldName, false, Unused);
      if (T1 == nullptr || T2 == nullptr) {
        // A column of an enclosing query is a value here, as a constant is.
        const auto Outer = [this](const TExpToken* Field) {
          auto* Owner = dynamic_cast<TDataQuery*>(Field->FSourceObject);
          return Owner != nullptr && Owner != this;
        };
        if (Outer(LeftField) || Outer(RightField)) return false;
        ExecuteError("Internal error: cannot validate table correlation names involved in join");
      }
      if (T1 == T2) return false;
      // Puts the earlier table on the left, so the join leads forward in reading order: with a
      // before b, b.id = a.id becomes a.id = b.id and T1 is a.
      if (T2->FJoinOrder < T1->FJoinOrder) ReverseJoin(Node, T1, T2);
      if (!T1->IsJoinedTo(jtInner, T2)) {
        // A WHERE condition must not be merged into an outer join's ON condition. There it would
        // only decide which rows match and still let unmatched ones through with nulls, whereas
        // WHERE has to reject them.
        if (T1->IsJoinedTo(jtLeftOuter, T2) || T2->IsJoinedTo(jtLeftOuter, T1)) return ToScan();
        if (T2->IsJoinedTo(jtInner, T1)) {
          ReverseJoin(Node, T1, T2);
        } else if (IsTargetOfInnerJoin(T2)) {
          // T2 already has an inner parent and a table may have only one. Turning the link round
          // is the way out, but not if T1 already leads down to T2, which would close a ring, or
          // if T1 has an inner parent too; the scan then takes the condition.
          if (ValidPathExists(T1, T2) || IsTargetOfInnerJoin(T1)) return ToScan();
          if (FQueryType == qtSelect || T1->FJoinOrder != 1) {
            // The earlier table becomes the target of the later one.
            ReverseJoin(Node, T1, T2);
            // After the swap T1 is the later table, and T2 must be read after it. With orders a 1,
            // b 2, c 3 and a already joined to c, the condition b.x = c.y becomes a join from c to
            // b, and b gets order 4.
            T2->FJoinOrder = uint16_t(T1->FJoinOrder + 1);
            T2->BumpJoinOrders();
          } else {
            // In a data change the first table must not become a target. The links above T2 are
            // turned round instead, which frees T2 from its parent so that T1 can lead to it.
            FlipJoins(jtInner, T2);
            SetJoinOrders();
          }
        }
      }
      // The target's side must be free of constants. With a read before b, a.x = b.y + 1 goes to
      // the scan, while a.x + 1 = b.y can still become a join.
      if (!IsConstantNode(Node->FRightExpToken) && ContainsConstants(Node->FRightExpToken)) return ToScan();
      TExpToken* Taken = Leave();
      T1->AddJoin(jtInner, Taken, T2);
      FJoinedResult = true;
      return true;
    }
    if (!LeftColumns && !RightColumns) return false;
    // The column side goes to the left, so 5 < a.x becomes a.x > 5. Conditions left in the WHERE
    // expression then have one shape, column first and value second.
    if (RightColumns) ReverseBinaryTokenOperator(Node);
    std::string SideAliases;
    if (ContainsMultipleDataSources(SideAliases, Node->FLeftExpToken)) return ToScan();
    return false;
  }
  if ((Node->FTokenType == etEXTBINARY || Node->FTokenType == etFUNC) && ContainsMultipleDataSources(Aliases, Node))
    return ToScan();
  return false;
}

void TDataQuery::ReduceJoins() {
  for (const auto& Table : FSourceTables)
    for (const auto& Join : Table->FJoins) Join->ReduceJoinExpression();
}

void TDataQuery::ReduceHavingExpression() { ReduceNextHavingExpressionToken(FHavingExpressionTokens); }

// Turns each aggregate call it reaches into a reference to the result column that computes it.
// With SUM(qty) AS total selected, HAVING SUM(qty) > 10 ends up comparing the column total with
// 10.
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
    // An ordinary function may wrap an aggregate, as in ABS(SUM(x)), so its arguments are searched
    // and the call itself stays.
    for (TExpToken* Argument : Node->FArgumentExpTokens) ReduceNextHavingExpressionToken(Argument);
    return;
  }
  const TResultCalculation Calculation = CalculationOf(Node->FTokenOperator);
  const TResultField* Found = nullptr;
  auto Matches = [&](const TResultField* Field) {
    if (Field->FCalculationType != Calculation || Field->FExpressionTokens == nullptr) return false;
    // Equal trees or equal text will do, once the kind of calculation agrees. Selected columns are
    // searched before hidden ones, and the first match is kept.
    return CompareExpressionTokens(Field->FExpressionTokens, Node) ||
           SameExpressionText(BuildExpressionLiteral(Field->FExpressionTokens), BuildExpressionLiteral(Node));
  };
  for (const auto& Field : FResultFields)
    if (Found == nullptr && Matches(Field.get())) Found = Field.get();
  for (const TResultField* Field : FHiddenResultFields)
    if (Found == nullptr && Field != nullptr && Matches(Field)) Found = Field;
  if (Found == nullptr) Verifier().GeneralError(Node, "Expression in HAVING clause not found in source columns");
  // The node is rewritten in place, so the parent's pointer to it stays valid. Arguments, function
  // definition and evaluation step belong to the former call and are cleared, and the source alias
  // goes because the name now refers to a result column.
  for (TExpToken*& Argument : Node->FArgumentExpTokens) FreeExpressionTokens(Argument);
  Node->FArgumentExpTokens.clear();
  Node->FTokenType = etFIELD;
  Node->FTokenOperator = eoFIELD;
  Node->FFunctionDefinition = nullptr;
  Node->FEvalStep = nullptr;
  Node->FTokenLiteral = Found->FResultName;
  Node->FFieldName = Found->FResultName;
  Node->FSourceAlias.clear();
  Node->FFieldNumber = Found->FResultNum;
  Node->FDataType = Found->FResultDataType;
  Node->FSubType = Found->FResultSubType;
  Node->SetDataSize(Found->FResultDataSize);
  Node->FDataDecimals = Found->FResultDataDecimals;
}

// ---- Ordering at execution -----------------------------------------------------------------

TOptimizeLevel TDataQuery::CalculateJoinOptimizeLevels() {
  // Starts from olFull, so a query whose joins carry no conditions counts as fully optimised, and
  // each join's level is then combined into the total. The level and cost are also stored on each
  // join, where EstimatedJoinCost reads the cost.
  TOptimizeLevel Level = olFull;
  for (const auto& Table : FSourceTables)
    for (const auto& Join : Table->FJoins) {
      if (Join->FJoinTokens == nullptr) continue;
      // The filter tree exists only for this estimate and is freed on both the normal and the
      // failing path. Its cost must be read before it is freed.
      TExpToken* Tree =
          Join->BuildNextJoinFilter(Join->FJoinTokens, this, &EvaluateExpressionFieldData, FLocaleID);
      TOptimizeLevel JoinLevel = olNone;
      try {
        JoinLevel = Join->FTargetTable->FDataCursor->GetExpressionOptimizeLevel(Tree, FJoinOptimizeCosts);
      } catch (...) {
        FreeExpressionTokens(Tree);
        throw;
      }
      Join->FJoinOptimizeCost = FJoinOptimizeCosts ? Tree->FOptimizeCost : 0;
      FreeExpressionTokens(Tree);
      Join->FJoinOptimizeLevel = JoinLevel;
      Level = TDataCursor::EvaluateAndOptimizeLevels(Level, JoinLevel);
    }
  return Level;
}

// Row counts times costs per row exceed 32 bits for tables of ordinary
// size (100,000 rows against a scan of 100,000 more); the sum saturates
// rather than wrap.
int64_t TDataQuery::EstimatedJoinCost() const {
  int64_t Total = 0;
  for (const auto& Table : FSourceTables) {
    const int64_t Rows = Table->FDataCursor->GetRecordCount();
    for (const auto& Join : Table->FJoins) {
      if (Join->FJoinTokens == nullptr) continue;
      int64_t Cost = 0;
      // Each join adds the source table's row count times its cost per row. An order whose sum
      // overflows gets the largest value, and so loses to any declared order with a smaller cost.
      if (__builtin_mul_overflow(Rows, Join->FJoinOptimizeCost, &Cost) ||
          __builtin_add_overflow(Total, Cost, &Total))
        return INT64_MAX;
    }
  }
  return Total;
}

// The smallest table (visible rows, after the optimised WHERE filters) that
// could drive the loop: the target of an inner join not below an outer
// join, not tried yet; for a data change never the changed table or one
// below it.
TSourceTable* TDataQuery::FindDriverCandidate() {
  TSourceTable* Master = MasterSourceTable();
  TSourceTable* Best = nullptr;
  int64_t BestCount = 0;
  for (const auto& Entry : FSourceTables) {
    TSourceTable* Table = Entry.get();
    const bool Change = FQueryType != qtSelect;
    if (Change && Table == Master) continue;
    if (!IsTargetOfInnerJoin(Table)) continue;
    TSourceTable* Parent = GetParentTable(jtInner, Table);
    // Making this table the driver would also turn the links above its parent, and an outer join
    // among them cannot change direction without changing the result.
    if (Parent != nullptr && IsTargetOfOuterJoin(jtLeftOuter, Parent)) continue;
    if (Change && GetDriverTable(Table) == Master) continue;
    // Without this, ProcessJoins would be offered the same smallest table again after rejecting
    // it.
    if (std::find(FLastSmallestTable.begin(), FLastSmallestTable.end(), Table) != FLastSmallestTable.end()) continue;
    const int64_t Count = Table->FDataCursor->GetRecordCount();
    if (Best == nullptr || Count < BestCount) {
      Best = Table;
      BestCount = Count;
    }
  }
  // A candidate needs strictly fewer rows than the present driver; an equal count does not justify
  // a new order.
  if (Best == nullptr || Best == Master || BestCount >= int64_t(Master->FDataCursor->GetRecordCount())) return nullptr;
  return Best;
}

bool TDataQuery::CanOptimizeJoins() {
  if (FNoJoinOptimizations) return false;
  // FlipJoins turns the conditions held by the joins but not the scan conditions held by a table,
  // so one such condition rules out reordering.
  for (const auto& Table : FSourceTables)
    if (Table->FJoinScanTokens != nullptr) return false;
  return FindDriverCandidate() != nullptr;
}

// Returns the driver as it was before the flip, which the caller must keep to be able to undo it
// with UnOptimizeJoins.
TSourceTable* TDataQuery::OptimizeJoins() {
  TSourceTable* Master = MasterSourceTable();
  if (TSourceTable* Candidate = FindDriverCandidate()) {
    FlipJoins(jtInner, Candidate);
    SetJoinOrders();
  }
  return Master;
}

void TDataQuery::UnOptimizeJoins(TSourceTable* MasterTable) {
  FlipJoins(jtInner, MasterTable);
  SetJoinOrders();
}

// Besides checking the new order, this rebinds the columns of the join conditions through
// CheckFieldsJoinOrder.
bool TDataQuery::CheckJoinOrders() {
  for (const auto& Table : FSourceTables)
    for (const auto& Join : Table->FJoins)
      if (Join->FJoinTokens != nullptr && !CheckFieldsJoinOrder(Join->FJoinTokens, Join->FTargetTable->FJoinOrder))
        return false;
  return true;
}

std::string TDataQuery::GetJoinsPlan() {
  const TSourceTable* Master = MasterSourceTable();
  std::string Text =
      "The driver table is the " + Master->FBareTableName + " table (" + Master->GetCorrelationName() + ")";
  for (const auto& Source : FSourceTables)
    for (const auto& Join : Source->FJoins) {
      const TSourceTable* Target = Join->FTargetTable;
      Text += "\r\n\r\n";
      Text += "The " + Source->FBareTableName + " table (" + Source->GetCorrelationName() + ") is joined to the " +
              Target->FBareTableName + " table (" + Target->GetCorrelationName();
      // A join without a condition is still not cartesian if its target holds a join scan
      // condition; when both exist, the plan shows them linked by AND.
      if (Join->FJoinType == jtNone || (Join->FJoinTokens == nullptr && Target->FJoinScanTokens == nullptr)) {
        Text += ") with a CARTESIAN JOIN";
        continue;
      }
      Text += std::string(") with the ") + (Join->FJoinType == jtLeftOuter ? "LEFT OUTER JOIN" : "INNER JOIN") +
              " expression:" + "\r\n\r\n";
      if (Join->FJoinTokens != nullptr) {
        Text += BuildExpressionLiteral(Join->FJoinTokens);
        if (Target->FJoinScanTokens != nullptr)
          Text += std::string(" ") + "AND" + " " + BuildExpressionLiteral(Target->FJoinScanTokens);
      } else {
        Text += BuildExpressionLiteral(Target->FJoinScanTokens);
      }
    }
  return Text;
}

// Tries each smaller table as the driver in turn and keeps the first order
// whose join filters are optimised no worse than the declared order's and,
// with JOINOPTIMIZECOSTS, whose estimated cost is no higher.
void TDataQuery::ProcessJoins() {
  // The baseline is taken before anything is flipped, and each attempt is measured against it, not
  // against the attempt before.
  const TOptimizeLevel Declared = CalculateJoinOptimizeLevels();
  const int64_t DeclaredCost = FJoinOptimizeCosts ? EstimatedJoinCost() : 0;
  if (GeneratePlan()) {
    Plan("Join Ordering");
    Plan("-------------");
    Plan("");
    Plan(GetJoinsPlan());
    Plan("");
    if (!FNoJoinOptimizations) {
      Plan("Optimizer will attempt to re-order the joins to a more optimal order");
      Plan("Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to leave the joins "
           "in their declared order");
      Plan("");
    }
  }
  FLastSmallestTable.clear();
  bool Attempted = false, Accepted = false;
  for (size_t Attempt = 0; Attempt < FSourceTables.size() && !Accepted; ++Attempt) {
    if (!CanOptimizeJoins()) break;
    Attempted = true;
    TSourceTable* OldMaster = OptimizeJoins();
    // After the flip the master is the table just tried. Recording it makes the next round pick
    // another candidate, and the loop allows at most one attempt per source table.
    FLastSmallestTable.push_back(MasterSourceTable());
    const TOptimizeLevel Level = CalculateJoinOptimizeLevels();
    // A declared level of olNone accepts any result, olPartial needs partial or full, and olFull
    // needs full. The cost is compared only when costs are in use.
    const bool NoWorse = (Declared == olNone || Level == olFull || (Declared == olPartial && Level == olPartial)) &&
                         (!FJoinOptimizeCosts || EstimatedJoinCost() <= DeclaredCost);
    if (NoWorse && CheckJoinOrders()) {
      Accepted = true;
    } else {
      // A refused order is flipped back at once, so the next candidate is again weighed against
      // the original driver.
      UnOptimizeJoins(OldMaster);
    }
  }
  if (!GeneratePlan()) return;
  if (Accepted) {
    Plan("Optimized Join Ordering");
    Plan("-----------------------");
    Plan("");
    Plan(GetJoinsPlan());
    Plan("");
  } else if (!Attempted && FNoJoinOptimizations) {
    Plan("The joins have not been attempted to be optimized due to the inclusion of the NOJOINOPTIMIZE clause");
    Plan("");
  } else {
    Plan("The joins are already in optimal order and cannot be optimized any further");
    Plan("");
  }
}

}  // namespace qorvel
