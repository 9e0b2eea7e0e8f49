// Expression texts from outside (filters, SQL from remote peers): parsing
// with every option and with none ends in a tree or an engine error, never a
// crash or a hang; a parsed tree copies, compares equal to its copy and is
// freed cleanly, and no parameter stays listed after a failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/engineerror.h"
#include "engine/errors.h"
#include "expr/parser.h"

namespace {

using namespace qorvel;

const TParseOptions All{pmAllowAggregates,  pmAllowAllFields,  pmAllowExtPredicates,
                        pmAllowParameters, pmAllowSubSelects, pmAllowTableQualifier};

struct TQuery : TObject {
  std::string Text;
  std::vector<TExpToken*> Trees;
  ~TQuery() override {
    for (TExpToken*& T : Trees) FreeExpressionTokens(T);
  }
};

// A statement that reads "SELECT expr FROM name [WHERE expr]" sub-queries.
class TStatement : public TObject, public TExpressionStatement {
public:
  std::vector<TExpToken*> Params;
  std::vector<std::unique_ptr<TQuery>> Queries;
  std::vector<TExpToken*>& ConstantParameters() override { return Params; }
  TObject* NewSubQuery(TObject*) override {
    Queries.push_back(std::make_unique<TQuery>());
    return Queries.back().get();
  }
  void ParseSubQuery(TExpressionParser& P, TObject* SubQuery, TObject*) override {
    auto* Q = static_cast<TQuery*>(SubQuery);
    P.MarkStatement();
    P.NextToken();
    Q->Trees.push_back(P.ParseExpression1(All));
    P.ErrorIfNotSymbol("FROM");
    P.NextToken();
    if (!P.TokenIsSymbol()) P.ExpectedExpressionError("table name", false);
    P.NextToken();
    if (P.CheckTokenSymbol("WHERE")) {
      P.NextToken();
      Q->Trees.push_back(P.ParseExpression1(All));
    }
    Q->Text = P.StatementAsString();
  }
  std::string SubQueryStatementText(TObject* SubQuery) override { return static_cast<TQuery*>(SubQuery)->Text; }
};

void ParseOnce(const std::string& Text, TParseOptions Options) {
  TStatement Statement;
  // The statement keeps its trees while it holds their parameters.
  std::vector<TExpToken*> Trees;
  TExpressionParser P(&Statement);
  P.FErrorCode = QORVEL_SQLPARSE;
  P.FErrorContext = "SQL statement";
  P.SetExpression(Text, 1, 1);
  try {
    P.NextToken();
    // A list of expressions, as a select list or VALUES would read them.
    for (int Guard = 0; Guard <= static_cast<int>(Text.size()); ++Guard) {
      TExpToken* T = P.ParseExpression1(Options);
      TExpToken* Copy = CopyExpressionTokens(T);
      if (!CompareExpressionTokens(T, Copy)) __builtin_trap();
      (void)GetFieldToken(T);
      (void)GetAggregateToken(T);
      (void)GetLeftMostToken(T);
      FreeExpressionTokens(Copy);
      Trees.push_back(T);
      if (!P.SkipToken(',')) break;
    }
    (void)P.TokenAsString();
    for (size_t K = 1; K < Statement.Params.size(); ++K)
      if (Statement.Params[K - 1]->FLevel > Statement.Params[K]->FLevel) __builtin_trap();
  } catch (const EQORVELEngineError&) {
  }
  // Whatever failed, every listed parameter is a node of a tree still held.
  std::set<const TExpToken*> Alive;
  std::vector<const TExpToken*> Pending(Trees.begin(), Trees.end());
  for (const auto& Q : Statement.Queries) Pending.insert(Pending.end(), Q->Trees.begin(), Q->Trees.end());
  while (!Pending.empty()) {
    const TExpToken* N = Pending.back();
    Pending.pop_back();
    if (!N) continue;
    Alive.insert(N);
    Pending.push_back(N->FLeftExpToken);
    Pending.push_back(N->FRightExpToken);
    Pending.insert(Pending.end(), N->FArgumentExpTokens.begin(), N->FArgumentExpTokens.end());
  }
  for (const TExpToken* Param : Statement.Params)
    if (!Alive.count(Param)) __builtin_trap();
  for (TExpToken*& T : Trees) FreeExpressionTokens(T);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  ParseOnce(Text, All);
  ParseOnce(Text, TParseOptions{});
  ParseOnce(Text, TParseOptions{pmAllowExtPredicates});
  return 0;
}
