// x [NOT] IN (SELECT col ...): the sub-query runs once into its result
// table; each test puts (or re-binds) a filter on that table that keeps the
// rows whose column equals the outer value, and asks whether any is left.
// NOT IN filters for the same rows; the evaluator negates the answer.
#include "cursor/datacursor.h"
#include "cursor/filters/filter.h"
#include "expr/filterprep.h"
#include "foundation/textutils.h"
#include "sql/dataquery.h"

namespace qorvel {

namespace {

// Argument 1 (the result column) = the constant of argument 0, linked to
// argument 0 so that a re-bind evaluates the outer value again.
TExpToken* BuildNextSubSelectFilter(TExpToken* Node, void* ClientData, pEvaluateFieldCallback FieldCallback,
                                    int32_t LocaleID) {
  TExpToken* Outer = Node->GetArgumentExpToken(0);
  TExpToken* Column = Node->GetArgumentExpToken(1);
  const auto Evaluate = [&](TExpToken* SubTree) {
    EvaluateExpressionToken(SubTree, nullptr, ClientData, FieldCallback, uint32_t(LocaleID));
  };
  TExpToken* Constant = EvaluateConstant(Column, Outer, Evaluate);
  Constant->FParamExpToken = Outer;
  auto* Tree = new TExpToken;
  Tree->Copy(*Node);
  Tree->FArgumentExpTokens.clear();
  Tree->FUpperExpToken = nullptr;
  Tree->FSourceObject = nullptr;
  Tree->FTokenType = etBINARY;
  Tree->FTokenOperator = eoEQ;
  Tree->FTokenLiteral.clear();
  Tree->FLeftExpToken = CopyExpressionTokens(Column);
  Tree->FLeftExpToken->FUpperExpToken = Tree;
  Tree->FRightExpToken = Constant;
  Constant->FUpperExpToken = Tree;
  return Tree;
}

}  // namespace

void TDataQuery::BuildSubSelectFilter(TExpToken* NextToken) {
  if (FResultTable == nullptr) ExecuteError("Internal error: sub-query has no result");
  // A filter dropped with all of the result's is built again.
  if (FSubSelectFilterHandle != 0 && FResultTable->FindFilter(FSubSelectFilterHandle) == nullptr)
    FSubSelectFilterHandle = 0;
  if (FSubSelectFilterHandle != 0) {
    FResultTable->ResetFilter(FSubSelectFilterHandle, nullptr, this, &EvaluateResetFieldData, FLocaleID);
    return;
  }
  TExpToken* Tree = BuildNextSubSelectFilter(NextToken, this, &EvaluateExpressionFieldData, FLocaleID);
  int32_t Handle = 0;
  FResultTable->AddFilter(this, nullptr, Tree, true, nullptr, true, true, false, false, Handle);
  FSubSelectFilterHandle = Handle;
  if (GeneratePlan()) {
    const TFilter* Filter = FResultTable->FindFilter(Handle);
    const bool Rewritten = Filter != nullptr && Filter->FRewritten;
    const int32_t Level = Filter != nullptr ? int32_t(Filter->FOptimizeLevel) : int32_t(olNone);
    const int64_t Cost =
        Filter != nullptr && Filter->FFilterTokens != nullptr ? Filter->FFilterTokens->FOptimizeCost : 0;
    Plan("Sub-Query Execution");
    Plan("-------------------");
    Plan("");
    Plan("The expression:");
    Plan("");
    Plan(BuildExpressionLiteral(NextToken));
    Plan("");
    Plan(std::string(Rewritten ? "has been rewritten and is " : "is ") + GetOptimizeLevelText(Level) +
         " and is estimated to cost " + std::to_string(Cost) + " bytes per candidate row");
    Plan("");
  }
  FResultTable->ActivateFilter(Handle);
}

int64_t TDataQuery::GetRecordCount() { return FResultTable != nullptr ? FResultTable->GetRecordCount() : 0; }

}  // namespace qorvel
