// The data-modification grammar: INSERT, UPDATE and DELETE with their
// target table, columns, values or source query, FROM list and the COMMIT
// INTERVAL / FLUSH clause.
#include "expr/parser.h"
#include "expr/verifier.h"
#include "engine/dataengine.h"
#include "foundation/platform.h"
#include "foundation/textutils.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"

namespace qorvel {

namespace {
// Turns the three modification statements into source tables plus, for INSERT and UPDATE, the
// lists FUpdateFields and FUpdateValues. Tokens are taken from one shared parser from left to
// right, so the order of the calls is the grammar itself. UPDATE and DELETE read their table lists
// in a similar loop, passing OutputOrder and OpenParens through the join parser, and then share
// the WHERE and closing clauses. The words in this string may follow a table name, so they are
// reserved and not taken as its correlation name.
constexpr const char* ModifyFromReserved = "EXCLUSIVE;LEFT;RIGHT;INNER;JOIN;WHERE;COMMIT;NOJOINOPTIMIZE;";
}  // namespace

void TDataQuery::ParseInsertQuery() {
  TExpressionParser& P = Parser();
  FWantLiveResult = true;
  P.ErrorIfNotSymbol("INTO");
  P.NextToken();
  uint16_t OutputOrder = 0;
  TSourceTable* Target = NewSourceTable(OutputOrder, true);
  Target->SetTableName(ParseTableName());
  // VALUES and SELECT are reserved because a bare table name may stand right before them.
  Target->FCorrelationName = ParseCorrelationName("EXCLUSIVE;VALUES;SELECT;");
  if (P.CheckTokenSymbol("EXCLUSIVE")) {
    P.NextToken();
    Target->FExclusive = true;
  }
  bool AllColumns = true;
  if (P.CheckToken('(')) {
    P.NextToken();
    // A parenthesis followed by SELECT does not open a column list, so the insert then covers all
    // columns.
    if (!P.CheckTokenSymbol("SELECT")) {
      AllColumns = false;
      do {
        FUpdateFields.push_back(std::make_unique<TUpdateField>(this));
        ParseUpdateColumnExpression(FUpdateFields.back().get());
      } while (P.SkipToken(','));
      P.ErrorIfNotSkipToken(')');
    }
  }
  if (AllColumns) {
    // A missing column list is stored as one field named "*". Its token is built by hand to have
    // the shape of a parsed field, so the list is not empty in this case either.
    auto All = std::make_unique<TUpdateField>(this);
    All->FFieldName = "*";
    All->FExpressionLiteral = "*";
    auto* Star = new TExpToken;
    Star->FTokenType = etFIELD;
    Star->FFieldName = "*";
    Star->FTokenLiteral = "*";
    All->FExpressionTokens = Star;
    FUpdateFields.push_back(std::move(All));
  }
  if (P.CheckTokenSymbol("VALUES")) {
    P.NextToken();
    P.ErrorIfNotSkipToken('(');
    do {
      // Values are kept in the order written. Their number is not compared with the number of
      // columns at this point.
      FUpdateValues.push_back(std::make_unique<TUpdateValue>(this));
      ParseUpdateValueExpression(FUpdateValues.back().get(), TParseOptions{pmAllowExtPredicates, pmAllowParameters});
    } while (P.SkipToken(','));
    P.ErrorIfNotSkipToken(')');
  } else if (P.CheckTokenSymbol("SELECT")) {
    TDataQuery* Child = NewChildQuery();
    AddSubQuery(Child);
    // The child's role is set before it is parsed, so it is already known while the SELECT is
    // read.
    Child->FSubSelectType = stInsertSelect;
    ParseChildQuery(Child);
  } else {
    P.ExpectedExpressionError("VALUES or SELECT", false);
  }
  ParseInsertExtensions();
  ParseTerm();
}

void TDataQuery::ParseUpdateQuery() {
  TExpressionParser& P = Parser();
  FWantLiveResult = true;
  // No keyword stands before the table name in an UPDATE, so the token is tested first to give a
  // message that names what is expected.
  if (!P.TokenIsSymbol()) P.ExpectedExpressionError("table name", false);
  uint16_t OutputOrder = 0;
  TSourceTable* Target = NewSourceTable(OutputOrder, true);
  Target->SetTableName(ParseTableName());
  Target->FCorrelationName = ParseCorrelationName("EXCLUSIVE;SET;");
  if (P.CheckTokenSymbol("EXCLUSIVE")) {
    P.NextToken();
    Target->FExclusive = true;
  }
  P.ErrorIfNotSymbol("SET");
  P.NextToken();
  // Each round adds one field and one value, so equal positions in the two lists belong together:
  // SET a = 1, b = 2 gives fields a, b and values 1, 2.
  do {
    FUpdateFields.push_back(std::make_unique<TUpdateField>(this));
    ParseUpdateColumnExpression(FUpdateFields.back().get());
    P.ErrorIfNotSkipToken('=');
    FUpdateValues.push_back(std::make_unique<TUpdateValue>(this));
    ParseUpdateValueExpression(FUpdateValues.back().get(),
                               TParseOptions{pmAllowExtPredicates, pmAllowParameters, pmAllowTableQualifier});
  } while (P.SkipToken(','));
  if (P.CheckTokenSymbol("FROM")) {
    P.NextToken();
    uint16_t OpenParens = 0;
    bool First = true;
    for (;;) {
      ParseJoinLeftParens(OpenParens);
      P.MarkSaveToken();
      TSourceTable* Entry = nullptr;
      if (First) {
        // The first entry names the target again; it makes no new table.
        const std::string Name = ParseTableName();
        if (OSCompareFileNames(StripFilePathAndExtension(Name, DataEngine()->FDataExtension),
                               Target->FTableName) != 0)
          P.ExpectedExpressionError("UPDATE table name", true);
        // The mark is moved on, so that a wrong correlation name is reported at its own place and
        // not at the table name.
        P.MarkSaveToken();
        const std::string Correlation = ParseCorrelationName(ModifyFromReserved);
        if (OSCompareFileNames(Correlation, Target->FCorrelationName) != 0)
          P.ExpectedExpressionError("UPDATE table correlation name", true);
        Entry = Target;
      } else {
        Entry = NewSourceTable(OutputOrder, true);
        Entry->SetTableName(ParseTableName());
        Entry->FCorrelationName = ParseCorrelationName(ModifyFromReserved);
      }
      if (P.CheckTokenSymbol("EXCLUSIVE")) {
        P.NextToken();
        Entry->FExclusive = true;
      }
      // The first entry is the target itself, already among the sources, so the check is for the
      // tables added here.
      if (!First) CheckForDuplicateSourceTable(Entry);
      ParseJoins(OutputOrder, OpenParens);
      First = false;
      if (!P.CheckToken(',')) break;
      P.NextToken();
      // Tables listed with commas make a joined result just as written joins may, even when no
      // JOIN word appears.
      FJoinedResult = true;
    }
  }
  ParseWhere();
  ParseUpdateExtensions();
  ParseTerm();
}

void TDataQuery::ParseDeleteQuery() {
  TExpressionParser& P = Parser();
  FWantLiveResult = true;
  P.ErrorIfNotSymbol("FROM");
  P.NextToken();
  uint16_t OutputOrder = 0;
  uint16_t OpenParens = 0;
  for (;;) {
    ParseJoinLeftParens(OpenParens);
    const std::string Name = ParseTableName();
    TSourceTable* Table = NewSourceTable(OutputOrder, false);
    Table->SetTableName(Name);
    Table->FCorrelationName = ParseCorrelationName(ModifyFromReserved);
    if (P.CheckTokenSymbol("EXCLUSIVE")) {
      P.NextToken();
      Table->FExclusive = true;
    }
    // Here the first table is checked as well, since DELETE creates all of its entries inside this
    // loop and has no target made beforehand.
    CheckForDuplicateSourceTable(Table);
    ParseJoins(OutputOrder, OpenParens);
    if (!P.CheckToken(',')) break;
    P.NextToken();
    FJoinedResult = true;
  }
  ParseWhere();
  ParseDeleteExtensions();
  ParseTerm();
}

void TDataQuery::ParseUpdateColumnExpression(TUpdateField* Field) {
  TExpressionParser& P = Parser();
  P.MarkExpression();
  // Reads a single operand, which leaves the '=' of a SET clause to the caller. A full expression
  // parse would take a = 1 as a comparison.
  Field->FExpressionTokens = P.ParseExpression8(TParseOptions{pmAllowTableQualifier});
  Verifier().CheckFieldTokenType(Field->FExpressionTokens);
  Field->FExpressionLiteral = P.ExpressionAsString();
  // A qualifier written before the column, as in o.Qty, is kept as the alias of the field.
  Field->FAliasName = Field->FExpressionTokens->FSourceAlias;
  CheckNameLength(Field->FExpressionTokens->FFieldName);
  Field->FFieldName = Field->FExpressionTokens->FFieldName;
}

void TDataQuery::ParseUpdateValueExpression(TUpdateValue* Value, TParseOptions Options) {
  TExpressionParser& P = Parser();
  P.MarkExpression();
  // Starts at the full expression level, so a value can be a calculation such as Qty * 2 + 1; the
  // comma or closing parenthesis after it is left for the caller.
  Value->FExpressionTokens = P.ParseExpression1(Options);
  Value->FExpressionLiteral = P.ExpressionAsString();
}

void TDataQuery::ParseCommitInterval() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("COMMIT")) return;
  P.NextToken();
  if (P.CheckTokenSymbol("INTERVAL")) {
    P.NextToken();
    // Marks the number before it is read, so the error below can point at it although the parser
    // has moved on.
    P.MarkSaveToken();
    FCommitInterval = ParseInteger();
    // Rows are committed every that many rows: fewer than one means nothing.
    if (FCommitInterval < 1) P.ExpectedExpressionError("Integer greater than 0", true);
    FCommitIntervalSet = true;
    if (P.CheckTokenSymbol("FLUSH")) {
      P.NextToken();
      FCommitFlush = true;
    }
  } else if (P.CheckTokenSymbol("FLUSH")) {
    P.NextToken();
    FCommitFlush = true;
  } else {
    P.ExpectedExpressionError("INTERVAL and/or FLUSH", false);
  }
}

void TDataQuery::ParseInsertExtensions() { ParseCommitInterval(); }

void TDataQuery::ParseUpdateExtensions() {
  // The commit clause has to come before the join options, because each is looked for once and in
  // this order.
  ParseCommitInterval();
  ParseNoJoinOptimize();
  ParseJoinOptimizeCosts();
}

void TDataQuery::ParseDeleteExtensions() { ParseUpdateExtensions(); }

}  // namespace qorvel
