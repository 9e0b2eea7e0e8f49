// Join filters: for each row of a join's source table the join condition
// becomes a filter on the target table's cursor in which the source's
// values are constants, linked to the expressions they came from so that
// the next source row only re-binds them (ResetFilter) instead of building
// the filter again. The parts of a join condition that cannot be such a
// filter move to the WHERE expression or to the target's join scan
// expression, tested on each candidate row.
#include <cstring>

#include "cursor/datacursor.h"
#include "cursor/filters/filter.h"
#include "expr/filterprep.h"
#include "foundation/textutils.h"
#include "sql/dataquery.h"

namespace qorvel {

namespace {

// InitializeJoin runs for each source row: it binds the join filter to that row and then positions
// the target on its first or last match. The first binding copies FJoinTokens into a filter tree
// through BuildNextJoinFilter; later ones reset the constants of the same filter. Those constants
// point back into FJoinTokens, so the condition has to outlive the filter. ReduceJoinExpression
// thins out the condition and belongs before the first filter is built, since it takes nodes away
// from the tokens. FlipJoinTokens and DependsUpon serve the turning and ordering of joins.
bool IsComparison(const TExpToken* Node) {
  return Node != nullptr && (Node->FTokenType == etBINARY || Node->FTokenType == etCOMPARE) &&
         Node->FTokenOperator >= eoEQ && Node->FTokenOperator <= eoLE;
}

bool IsAndOr(const TExpToken* Node) {
  return Node != nullptr && (Node->FTokenType == etBINARY || Node->FTokenType == etCOMPARE) &&
         (Node->FTokenOperator == eoAND || Node->FTokenOperator == eoOR);
}

bool IsNot(const TExpToken* Node) {
  return Node != nullptr && Node->FTokenType == etUNARY && Node->FTokenOperator == eoNOT;
}

// A whole side is judged by the one field token that GetFieldToken returns for it. The result is
// null for a side without columns and for a column not bound to a source table.
TSourceTable* TableOfColumns(TExpToken* Side) {
  TExpToken* Field = GetFieldToken(Side);
  return Field != nullptr ? dynamic_cast<TSourceTable*>(Field->FDataSource) : nullptr;
}

// Recognises the function form, whose column is the single argument; the unary form keeps it in
// FLeftExpToken and is handled by the caller below.
bool IsUpperOrLowerOfColumn(const TExpToken* Node, TExpOperator Operator) {
  return Node != nullptr && Node->FTokenOperator == Operator && Node->FLeftExpToken == nullptr &&
         Node->ArgumentCount() == 1 && Node->GetArgumentExpToken(0) != nullptr &&
         Node->GetArgumentExpToken(0)->FTokenType == etFIELD;
}

// Both sides must use the same folding: UPPER(a) = UPPER(b) qualifies, UPPER(a) = LOWER(b) does
// not.
bool BothUpperOrBothLower(const TExpToken* A, const TExpToken* B) {
  auto Either = [](const TExpToken* N, TExpOperator Op) {
    if (N == nullptr || N->FTokenOperator != Op) return false;
    if (N->FTokenType == etUNARY) return N->FLeftExpToken != nullptr && N->FLeftExpToken->FTokenType == etFIELD;
    return IsUpperOrLowerOfColumn(N, Op);
  };
  return (Either(A, eoUPPER) && Either(B, eoUPPER)) || (Either(A, eoLOWER) && Either(B, eoLOWER));
}

// A new node with Node's own fields and no links.
TExpToken* Shell(const TExpToken* Node) {
  auto* New = new TExpToken;
  // The links are cleared after the copy so that freeing the new node can never reach the children
  // of the original.
  New->Copy(*Node);
  New->FUpperExpToken = nullptr;
  New->FLeftExpToken = nullptr;
  New->FRightExpToken = nullptr;
  New->FArgumentExpTokens.clear();
  return New;
}

// Sets the link in both directions. The child is built before this is called, so when building
// throws, the slot is still null and the half-made parent can be freed.
void Attach(TExpToken* Parent, TExpToken*& Slot, TExpToken* Child) {
  Slot = Child;
  if (Child != nullptr) Child->FUpperExpToken = Parent;
}

}  // namespace

// ---- Life ----------------------------------------------------------------------------

TJoin::~TJoin() {
  try {
    FreeJoinFilterHandle();
  } catch (...) {
    // A destructor cannot report; the target's cursor drops its filters when
    // it closes.
  }
  // The tokens go last because the filter's constants refer to them through FParamExpToken.
  FreeExpressionTokens(FJoinTokens);
}

// The join takes ownership of the tokens and its destructor frees them. They come in as a root, so
// an old parent link is cut first.
void TJoin::AddJoinTokens(TExpToken* Tokens) {
  if (Tokens == nullptr) return;
  Tokens->FUpperExpToken = nullptr;
  AddTokens(FJoinTokens, Tokens);
}

void TJoin::FreeJoinFilterHandle() {
  if (FJoinFilterHandle == 0) return;
  // The handle is cleared before the drop, so a drop that throws is not tried again on the same
  // handle. The cursor is asked for the filter first because it may already have dropped it by
  // itself.
  const int32_t Handle = FJoinFilterHandle;
  FJoinFilterHandle = 0;
  if (FTargetTable != nullptr && FTargetTable->FDataCursor != nullptr &&
      FTargetTable->FDataCursor->FindFilter(Handle) != nullptr)
    FTargetTable->FDataCursor->DropFilter(Handle);
}

// ---- Turning a join around -------------------------------------------------------------

namespace {

// Goes down through unary and logical nodes to the comparisons and turns each one without changing
// its meaning: A.x < B.y becomes B.y > A.x. The operands of a comparison are not entered.
void FlipComparisons(TExpToken* Node) {
  if (Node == nullptr) return;
  if (Node->FTokenType == etUNARY) {
    FlipComparisons(Node->FLeftExpToken);
  } else if (IsComparison(Node)) {
    ReverseBinaryTokenOperator(Node);
  } else if (Node->FTokenType == etBINARY || Node->FTokenType == etCOMPARE) {
    FlipComparisons(Node->FLeftExpToken);
    FlipComparisons(Node->FRightExpToken);
  }
}

}  // namespace

void TJoin::FlipJoinTokens() { FlipComparisons(FJoinTokens); }

// Just the comparisons below NOT, AND and OR count; a function or argument-list condition reports
// no dependence. ParentTable must not be null, since a side without columns also gives null and
// would match it.
bool TJoin::DependsUponNode(const TExpToken* Node, const TSourceTable* ParentTable) const {
  if (Node == nullptr) return false;
  if (Node->FTokenType == etUNARY) return DependsUponNode(Node->FLeftExpToken, ParentTable);
  if (IsAndOr(Node))
    return DependsUponNode(Node->FLeftExpToken, ParentTable) || DependsUponNode(Node->FRightExpToken, ParentTable);
  if (IsComparison(Node))
    return TableOfColumns(Node->FLeftExpToken) == ParentTable || TableOfColumns(Node->FRightExpToken) == ParentTable;
  return false;
}

bool TJoin::DependsUpon(const TSourceTable* ParentTable) const {
  if (DependsUponNode(FJoinTokens, ParentTable)) return true;
  // A table further down may refer to ParentTable even when this join's own condition does not, so
  // the joins hanging from the target are searched as well.
  for (const auto& Join : FTargetTable->FJoins)
    if (Join->DependsUpon(ParentTable)) return true;
  return false;
}

// ---- The filter tree ------------------------------------------------------------------

TExpToken* TJoin::BuildNextJoinFilter(TExpToken* Node, void* ClientData, pEvaluateFieldCallback FieldCallback,
                                      int32_t LocaleID) {
  const auto Evaluate = [&](TExpToken* SubTree) {
    EvaluateExpressionToken(SubTree, nullptr, ClientData, FieldCallback, uint32_t(LocaleID));
  };
  // The value of X now, of Reference's type; Linked keeps X so that a
  // re-bind computes it again for the next source row.
  const auto Constant = [&](TExpToken* X, const TExpToken* Reference, bool Linked) {
    // Reference gives the type the value is compared in, normally that of the opposite column. The
    // constant is a new node, while X stays in the join condition.
    TExpToken* C = EvaluateConstant(Reference, X, Evaluate);
    if (Linked) C->FParamExpToken = X;
    return C;
  };
  const auto Ordinary = [&](TExpToken* X) { return BuildNextFilterExpression(X, Evaluate, false, true); };
  const auto FromTarget = [this](TExpToken* Side) { return TableOfColumns(Side) == FTargetTable; };
  if (Node == nullptr) return nullptr;

  // The operand is rebuilt because it may hold source columns that must become constants. A unary
  // node without columns falls through to the ordinary conversion.
  if (Node->FTokenType == etUNARY && ContainsFields(Node->FLeftExpToken)) {
    TExpToken* New = Shell(Node);
    try {
      Attach(New, New->FLeftExpToken, BuildNextJoinFilter(Node->FLeftExpToken, ClientData, FieldCallback, LocaleID));
    } catch (...) {
      // Frees the children attached so far together with the node; the original condition is not
      // touched.
      FreeExpressionTokens(New);
      throw;
    }
    return New;
  }
  // AND, OR and other binary nodes that are not comparisons keep their shape, and each side is
  // converted by itself.
  if ((Node->FTokenType == etBINARY || Node->FTokenType == etCOMPARE) && !IsComparison(Node)) {
    TExpToken* New = Shell(Node);
    try {
      Attach(New, New->FLeftExpToken, BuildNextJoinFilter(Node->FLeftExpToken, ClientData, FieldCallback, LocaleID));
      Attach(New, New->FRightExpToken,
             BuildNextJoinFilter(Node->FRightExpToken, ClientData, FieldCallback, LocaleID));
    } catch (...) {
      FreeExpressionTokens(New);
      throw;
    }
    return New;
  }
  if (IsComparison(Node)) {
    const bool LeftColumns = ContainsFields(Node->FLeftExpToken);
    const bool RightColumns = ContainsFields(Node->FRightExpToken);
    if (LeftColumns && RightColumns) {
      const bool LeftTarget = FromTarget(Node->FLeftExpToken);
      const bool RightTarget = FromTarget(Node->FRightExpToken);
      // Both sides come from the target, so nothing depends on the source row and no constant
      // needs re-binding.
      if (LeftTarget && RightTarget) return Ordinary(Node);
      TExpToken* New = Shell(Node);
      try {
        // This is the one arrangement that gives a target column compared with a source value, so
        // a comparison between the two tables must carry the target on its right. FlipJoinTokens
        // serves to restore that when the join is turned.
        if (RightTarget) {
          // Target column op source value, the operator mirrored to match.
          Attach(New, New->FLeftExpToken,
                 BuildNextJoinFilter(Node->FRightExpToken, ClientData, FieldCallback, LocaleID));
          Attach(New, New->FRightExpToken, Constant(Node->FLeftExpToken, Node->FRightExpToken, true));
          // The operands were already placed the other way round, so the operator alone has to
          // follow. S.a < T.b with S.a at 5 becomes T.b > 5.
          ReverseBinaryOperator(New);
          // Equal folding on both sides is marked as a case-insensitive comparison of the target
          // column.
          if (BothUpperOrBothLower(Node->FLeftExpToken, Node->FRightExpToken)) New->FCaseInsensitive = true;
        } else {
          Attach(New, New->FLeftExpToken, Constant(Node->FLeftExpToken, Node->FLeftExpToken, true));
          Attach(New, New->FRightExpToken, Constant(Node->FRightExpToken, Node->FLeftExpToken, true));
        }
      } catch (...) {
        FreeExpressionTokens(New);
        throw;
      }
      return New;
    }
    if (LeftColumns || RightColumns) {
      // This changes the join condition itself, not the copy: 5 < T.x becomes T.x > 5. The code
      // below can then rely on the columns being on the left.
      if (RightColumns) ReverseBinaryTokenOperator(Node);
      if (FromTarget(Node->FLeftExpToken)) return Ordinary(Node);
      TExpToken* New = Shell(Node);
      try {
        // The condition tests another table's column against a fixed value, so it is a plain yes
        // or no for the current source row: S.a > 5 with S.a at 7 becomes 7 > 5. The left constant
        // is linked for re-binding; the right one holds no column and never changes.
        Attach(New, New->FLeftExpToken, Constant(Node->FLeftExpToken, Node->FLeftExpToken, true));
        Attach(New, New->FRightExpToken, Constant(Node->FRightExpToken, Node->FLeftExpToken, false));
      } catch (...) {
        FreeExpressionTokens(New);
        throw;
      }
      return New;
    }
    return Ordinary(Node);
  }
  // The tested value is not the target's, so the whole list becomes constants. All take the type
  // of the first argument, and just those that contain columns are linked for the next source row.
  if (Node->FTokenType == etEXTBINARY && Node->ArgumentCount() > 0 && ContainsFields(Node->GetArgumentExpToken(0)) &&
      !FromTarget(Node->GetArgumentExpToken(0))) {
    TExpToken* New = Shell(Node);
    try {
      TExpToken* First = Node->GetArgumentExpToken(0);
      TExpToken* C0 = Constant(First, First, true);
      C0->FUpperExpToken = New;
      New->FArgumentExpTokens.push_back(C0);
      for (int32_t I = 1; I < Node->ArgumentCount(); ++I) {
        TExpToken* Argument = Node->GetArgumentExpToken(I);
        TExpToken* C = Constant(Argument, First, ContainsFields(Argument));
        C->FUpperExpToken = New;
        New->FArgumentExpTokens.push_back(C);
      }
    } catch (...) {
      FreeExpressionTokens(New);
      throw;
    }
    return New;
  }
  return Ordinary(Node);
}

TOptimizeLevel TJoin::GetLeftOuterJoinTokenOptimizeLevel(TExpToken* Condition) {
  TDataQuery* Query = FSourceTable->FDataQuery;
  // A trial tree, built with the values the source has now, lets the target's cursor judge how
  // well the condition could be optimised. It is never added as a filter, so it is freed here on
  // both paths.
  TExpToken* Tree =
      BuildNextJoinFilter(Condition, Query, &TDataQuery::EvaluateExpressionFieldData, Query->LocaleID());
  TOptimizeLevel Level = olNone;
  try {
    Level = FTargetTable->FDataCursor->GetExpressionOptimizeLevel(Tree, false);
  } catch (...) {
    FreeExpressionTokens(Tree);
    throw;
  }
  FreeExpressionTokens(Tree);
  return Level;
}

// ---- Building and re-binding ---------------------------------------------------------------

void TJoin::BuildJoinFilter() {
  // The condition may be empty because every part moved elsewhere; the target is then read without
  // a join filter.
  if (FJoinTokens == nullptr) return;
  TDataQuery* Query = FSourceTable->FDataQuery;
  TDataCursor* Cursor = FTargetTable->FDataCursor;
  // A filter dropped with all of the cursor's is built again.
  if (FJoinFilterHandle != 0 && Cursor->FindFilter(FJoinFilterHandle) == nullptr) FJoinFilterHandle = 0;
  // The filter exists, so its linked constants are computed again from the current source row. The
  // early return also keeps the plan text from being repeated for each row.
  if (FJoinFilterHandle != 0) {
    Cursor->ResetFilter(FJoinFilterHandle, nullptr, Query, &TDataQuery::EvaluateResetFieldData, Query->LocaleID());
    return;
  }
  TExpToken* Tree =
      BuildNextJoinFilter(FJoinTokens, Query, &TDataQuery::EvaluateExpressionFieldData, Query->LocaleID());
  int32_t Handle = 0;
  // The tree is handed over to the cursor and not freed here; from now on the join knows the
  // filter by its handle alone.
  Cursor->AddFilter(Query, nullptr, Tree, true, nullptr, true, Query->FJoinOptimizeCosts, false, false, Handle);
  FJoinFilterHandle = Handle;
  // The plan is written between adding and activating the filter, because the rewriting, level and
  // cost it reports are read from the added filter.
  if (Query->GeneratePlan()) {
    const TFilter* Filter = Cursor->FindFilter(Handle);
    const bool Rewritten = Filter != nullptr && Filter->FRewritten;
    const int32_t Level = Filter != nullptr ? int32_t(Filter->FOptimizeLevel) : int32_t(olNone);
    const int64_t Cost =
        Filter != nullptr && Filter->FFilterTokens != nullptr ? Filter->FFilterTokens->FOptimizeCost : 0;
    if (ContainsTextSearch(FJoinTokens)) {
      Query->Plan("NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any "
                  "I/O costs");
      Query->Plan("");
    }
    if (ContainsNots(FJoinTokens)) {
      Query->Plan("NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to "
                  "the need for an additional record scan to remove deleted records");
      Query->Plan("");
    }
    Query->Plan("The expression:");
    Query->Plan("");
    Query->Plan(BuildExpressionLiteral(FJoinTokens));
    Query->Plan("");
    std::string Line = std::string(Rewritten ? "has been rewritten and is " : "is ") + GetOptimizeLevelText(Level);
    if (Query->FJoinOptimizeCosts)
      Line += " and is estimated to cost " + std::to_string(Cost) + " bytes per candidate row";
    Query->Plan(Line);
    Query->Plan("");
  }
  // Activation happens once, after the build; the re-binding path above relies on it and does not
  // repeat it.
  Cursor->ActivateFilter(Handle);
}

// InitializeJoin calls this for each source row, so the flag is set on the first call with scan
// tokens, whether or not a plan is wanted.
void TJoin::GenerateJoinScanTokensPlan() {
  if (FTargetTable->FJoinScanTokens == nullptr || FScanTokensGenerated) return;
  TDataQuery* Query = FSourceTable->FDataQuery;
  if (Query->GeneratePlan()) {
    Query->Plan("The expression:");
    Query->Plan("");
    Query->Plan(BuildExpressionLiteral(FTargetTable->FJoinScanTokens));
    Query->Plan("");
    Query->Plan("is UN-OPTIMIZED");
    Query->Plan("");
  }
  FScanTokensGenerated = true;
}

bool TJoin::InitializeJoin(bool Backward) {
  FTargetTable->FActiveJoin = this;
  // The source stands on its cleared row (no row of an outer join): the
  // target has no row either, whatever its NULL columns would match.
  if (Backward ? FSourceTable->FBeginOfTable : FSourceTable->FEndOfTable) {
    // For a left outer join a cleared target still counts as a row, so true is returned and the
    // NULL columns pass on to joins further down. An inner join reports no row.
    FTargetTable->ClearToNullRow(Backward);
    return FJoinType == jtLeftOuter;
  }
  // The filter must hold this source row's values before the target is positioned, or the read
  // would find the matches of the previous row.
  BuildJoinFilter();
  GenerateJoinScanTokensPlan();
  const bool Found = Backward ? FTargetTable->LastRecordRead(FJoinType) : FTargetTable->FirstRecordRead(FJoinType);
  return Found || FJoinType == jtLeftOuter;
}

// ---- Reduction --------------------------------------------------------------------------------

void TJoin::ReduceJoinExpression() {
  if (FJoinTokens == nullptr) return;
  FJoinTokens->FUpperExpToken = nullptr;
  // The root slot is FJoinTokens itself, so when the entire condition moves away the member
  // becomes null and BuildJoinFilter has nothing to do.
  ReduceNextJoinToken(FJoinTokens, nullptr, false);
}

// Slot holds Node; a node that leaves is taken out of it (Slot becomes
// null) and handed to the WHERE or the target's scan expression.
bool TJoin::ReduceNextJoinToken(TExpToken*& Slot, TExpToken* Parent, bool InsideOr) {
  // The result tells the caller whether the node has left its slot. False means that something
  // remains there, though possibly a smaller tree than before.
  TExpToken* Node = Slot;
  if (Node == nullptr) return false;
  Node->FUpperExpToken = Parent;
  TDataQuery* Query = FSourceTable->FDataQuery;
  const bool IsRoot = Parent == nullptr;
  std::string Aliases;
  const bool Multiple = Query->ContainsMultipleDataSources(Aliases, Node);
  // Emptying the slot passes ownership on; a node left in both places would be freed twice.
  const auto Leave = [&Slot] {
    TExpToken* Taken = Slot;
    Slot = nullptr;
    Taken->FUpperExpToken = nullptr;
    return Taken;
  };
  const auto ToScan = [&] {
    FTargetTable->AddJoinScanTokens(Leave());
    return true;
  };
  const auto ToWhere = [&] {
    Query->AddWhereExpressionTokens(Leave());
    return true;
  };
  // A condition on the target alone: an inner join filters rows with it
  // like WHERE does; a left outer join must keep it (it decides which
  // target rows match), unless it cannot be optimised at all, when it is
  // tested per candidate row instead.
  const auto SingleTable = [&](bool& Moved) {
    // The return value says that the join type was handled, Moved whether the node went. Under an
    // OR it stays, because taking T.c > 5 out of X OR T.c > 5 would demand it of every row,
    // including those that X accepts.
    if (FJoinType == jtInner) {
      Moved = !InsideOr && ToWhere();
      return true;
    }
    if (FJoinType == jtLeftOuter) {
      // The order matters: the trial filter is built for a root condition outside an OR and not
      // for others. An arm of an AND therefore stays in a left outer join's filter.
      Moved = !InsideOr && IsRoot && GetLeftOuterJoinTokenOptimizeLevel(Node) == olNone && ToScan();
      return true;
    }
    return false;
  };
  bool Moved = false;
  if (IsNot(Node)) {
    if (Multiple) return ToScan();
    if (SingleTable(Moved)) return Moved;
    // Nothing of a single-table operand leaves a join of another type.
    ReduceNextJoinToken(Node->FLeftExpToken, Node, InsideOr);
    return false;
  }
  if (IsAndOr(Node)) {
    // An OR cannot be split between filter and scan, so it moves whole. An AND goes on to be
    // examined arm by arm.
    if (Node->FTokenOperator == eoOR && Multiple) return ToScan();
    if (!Query->ContainsJoins(Node->FLeftExpToken) && !Query->ContainsJoins(Node->FRightExpToken) &&
        SingleTable(Moved))
      return Moved;
    // Once below an OR, the mark stays set for all deeper levels, even through a nested AND.
    const bool Below = InsideOr || Node->FTokenOperator == eoOR;
    const bool LeftGone = ReduceNextJoinToken(Node->FLeftExpToken, Node, Below);
    const bool RightGone = ReduceNextJoinToken(Node->FRightExpToken, Node, Below);
    // Both arms now belong to other expressions and their slots are null, so just the empty
    // logical node is freed.
    if (LeftGone && RightGone) {
      FreeExpressionTokens(Slot);
      return true;
    }
    if (LeftGone || RightGone) {
      // The remaining arm takes the place of the AND. For X AND T.c > 5 in an inner join, where X
      // stays and the right arm went to WHERE, the slot ends up holding X. The arm's link is
      // cleared before the node is freed, or X would be freed with it.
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
    if (LeftColumns && RightColumns) return Multiple ? ToScan() : false;
    if (!LeftColumns && !RightColumns) return false;
    // Puts the column on the left for good, so 5 < T.x is kept, moved or shown in the plan as T.x
    // > 5.
    if (RightColumns) ReverseBinaryTokenOperator(Node);
    if (Multiple) return ToScan();
    // Both parts are needed: the join type must allow a move and the move must have taken place.
    // Otherwise the comparison stays in the join filter.
    return SingleTable(Moved) && Moved;
  }
  if (Node->FTokenType == etEXTBINARY || Node->FTokenType == etFUNC) {
    if (Multiple) return ToScan();
    return SingleTable(Moved) && Moved;
  }
  // Any other kind of node, such as a bare constant, stays in the join condition.
  return false;
}

}  // namespace qorvel
