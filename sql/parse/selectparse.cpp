// The SELECT grammar: columns, INTO, FROM with joins, WHERE, GROUP BY,
// HAVING, ORDER BY, the dialect's extensions (TOP, LOCALE, ENCRYPTED WITH,
// NOJOINOPTIMIZE, JOINOPTIMIZECOSTS) and the merges UNION, INTERSECT and
// EXCEPT. The clause order is fixed; each clause chooses the expression
// parser's options for its expressions.
#include <algorithm>
#include <cstring>

#include "engine/dataengine.h"
#include "engine/locales.h"
#include "expr/evaluator.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "foundation/numbers.h"
#include "host/numconv.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"

namespace qorvel {

namespace {

// Words that end a FROM table instead of naming it.
constexpr const char* SelectFromReserved =
    "EXCLUSIVE;LEFT;RIGHT;INNER;JOIN;WHERE;ORDER;GROUP;HAVING;TOP;RANGE;ENCRYPTED;LOCALE;NOJOINOPTIMIZE;"
    "UNION;INTERSECT;EXCEPT;";
// The plain SELECT list plus COMMIT, so that in an INSERT's SELECT a COMMIT after the last table
// stays unread instead of becoming its correlation name. The final word needs its ';' too, because
// ParseCorrelationName finds the end of each word by searching for one.
constexpr const char* InsertSelectFromReserved =
    "EXCLUSIVE;LEFT;RIGHT;INNER;JOIN;WHERE;ORDER;GROUP;HAVING;TOP;RANGE;ENCRYPTED;LOCALE;NOJOINOPTIMIZE;"
    "UNION;INTERSECT;EXCEPT;COMMIT;";
// Within a join a table is followed by its optional name, then EXCLUSIVE or ON, so only these two
// words need keeping from being read as that name.
constexpr const char* JoinTableReserved = "EXCLUSIVE;ON;";

// Looks at the top token only: true for SUM(X), false for SUM(X) / 2 and for null. The range test
// relies on the aggregate operators from eoSUM to eoSTDDEV being contiguous in their enumeration;
// eoLIST is tested on its own.
bool IsAggregateRoot(const TExpToken* T) {
  return T && T->FTokenType == etFUNC &&
         ((T->FTokenOperator >= eoSUM && T->FTokenOperator <= eoSTDDEV) || T->FTokenOperator == eoLIST);
}

}  // namespace

// Adds a table to the statement and returns a pointer that FSourceTables keeps owning. OutputOrder
// is shared by reference across the whole FROM clause and raised before use, so FROM A, B JOIN C
// ON ... numbers the tables 1, 2 and 3.
TSourceTable* TDataQuery::NewSourceTable(uint16_t& OutputOrder, bool WithPosition) {
  TExpressionParser& P = Parser();
  // Setting up and ordering the joins grows faster than the number of
  // tables: a statement beyond the limit is refused before it is planned.
  if (FSourceTables.size() >= MaxSourceTables)
    DataEngine()->RaiseError(P.FErrorCode,
                             TErrorContext{.DatabaseName = P.FErrorDBName,
                                           .TableName = P.FErrorTableName,
                                           .Message = "Maximum number of tables (" + std::to_string(MaxSourceTables) +
                                                      ") exceeded in " + P.FErrorContext,
                                           .Line = P.CurLine(),
                                           .Column = P.CurColumn()});
  FSourceTables.push_back(std::make_unique<TSourceTable>(this));
  TSourceTable* Table = FSourceTables.back().get();
  Table->FOutputOrder = ++OutputOrder;
  // The position is that of the current token, so callers create the table before they parse its
  // name; errors about the table can then point at the name.
  if (WithPosition) {
    Table->FLine = P.CurLine();
    Table->FColumn = P.CurColumn();
  }
  return Table;
}

// Entered from ParseQuery with SELECT already consumed. A merge child runs through the same
// routine but leaves ORDER BY, further merges and the end of the statement to the query that owns
// the merge.
void TDataQuery::ParseSelectQuery() {
  TExpressionParser& P = Parser();
  // SELECT @@IDENTITY has no FROM or other clauses: after the two signs and the word, only the end
  // of the statement may follow.
  if (P.CheckToken('@')) {
    P.NextToken();
    P.ErrorIfNotSkipToken('@');
    P.ErrorIfNotSymbol("IDENTITY");
    P.NextToken();
    FIdentityOnly = true;
    ParseTerm();
    return;
  }
  if (P.CheckTokenSymbol("ALL")) P.NextToken();
  if (P.CheckTokenSymbol("DISTINCT")) {
    P.NextToken();
    FDistinctResult = true;
  }
  do {
    // The column joins the list before it is parsed, so it already has an owner if a syntax error
    // leaves by exception.
    FResultFields.push_back(std::make_unique<TResultField>(this));
    ParseSelectColumnExpression(FResultFields.back().get());
  } while (P.SkipToken(','));
  if (FResultFields.size() == 1 && FResultFields[0]->FFieldName == "*")
    FSelectAllColumns = true;
  ParseInto();
  P.ErrorIfNotSymbol("FROM");
  P.NextToken();
  uint16_t OutputOrder = 0;
  uint16_t OpenParens = 0;
  // The list depends on where the SELECT stands, because a word that ends the table in one place
  // may be a valid correlation name in another.
  const char* Reserved = FSubSelectType == stInsertSelect ? InsertSelectFromReserved : SelectFromReserved;
  for (;;) {
    ParseFromEntry(OutputOrder, OpenParens, Reserved);
    if (!P.CheckToken(',')) break;
    P.NextToken();
    FJoinedResult = true;
  }
  ParseWhere();
  ParseGroupBy();
  ParseHaving();
  if (FMergeType == mtNone) ParseOrderBy();
  ParseSelectExtensions();
  // The parenthesis opened in ParseQuery closes here, before any merge word is looked for. In
  // (SELECT ...) UNION (SELECT ...) each query thus consumes its own pair.
  if (FUsingParentheses) P.ErrorIfNotSkipToken(')');
  if (FMergeType == mtNone) {
    // A written ORDER BY rules out a following merge, since ordering belongs after the last merged
    // query. The ordering added automatically to a sub-select does not count, so a sub-select can
    // still contain a UNION.
    if (!FOrderedResult || FAutoOrderedResult) ParseMerge();
    // Only a statement of its own must end here. A nested SELECT stops at a token that belongs to
    // the surrounding statement.
    if (FSubSelectType == stNone) ParseTerm();
  }
}

// Reads one comma-separated entry of FROM: opening parentheses, the first table and the chain of
// joins hanging on it. ParseJoins accepts the entry only once all its parentheses are closed, so
// OpenParens is 0 again when the next entry starts.
void TDataQuery::ParseFromEntry(uint16_t& OutputOrder, uint16_t& OpenParens, const char* Reserved) {
  TExpressionParser& P = Parser();
  ParseJoinLeftParens(OpenParens);
  TSourceTable* Table = NewSourceTable(OutputOrder, true);
  Table->SetTableName(ParseTableName());
  Table->FCorrelationName = ParseCorrelationName(Reserved);
  if (P.CheckTokenSymbol("EXCLUSIVE")) {
    P.NextToken();
    Table->FExclusive = true;
  }
  // Comes after both names are set, because the check is made on the finished table entry.
  CheckForDuplicateSourceTable(Table);
  ParseJoins(OutputOrder, OpenParens);
}

// Parses one column and sorts it into a plain column, a single aggregate call, an expression
// containing aggregates, or any other expression. The flags set on the query tell later steps
// which kinds of calculation the result needs.
void TDataQuery::ParseSelectColumnExpression(TResultField* Field) {
  TExpressionParser& P = Parser();
  P.MarkExpression();
  Field->FExpressionTokens = P.ParseExpression1(
      TParseOptions{pmAllowAggregates, pmAllowAllFields, pmAllowExtPredicates, pmAllowTableQualifier});
  // The result name may follow with or without AS. Without it, INTO and FROM are excluded because
  // they open the next clause: in SELECT A B FROM T, B names the column and FROM does not.
  if (P.CheckTokenSymbol("AS")) {
    P.NextToken();
    Field->FResultExpressionTokens = P.ParseExpression8(TParseOptions{pmAllowTableQualifier});
  } else if (P.TokenIsSymbol() && !P.CheckTokenSymbol("INTO") && !P.CheckTokenSymbol("FROM")) {
    Field->FResultExpressionTokens = P.ParseExpression8(TParseOptions{pmAllowTableQualifier});
  }
  Field->FExpressionLiteral = P.ExpressionAsString();
  TExpToken* Tree = Field->FExpressionTokens;
  if (Tree->FTokenType == etFIELD) {
    Field->FIsExpression = false;
    Field->FAliasName = Tree->FSourceAlias;
    CheckNameLength(Tree->FFieldName);
    Field->SetFieldName(Tree->FFieldName);
  } else if (GetAggregateToken(Tree)) {
    if (IsAggregateRoot(Tree)) {
      SetupAggregateResultField(Field);
    } else {
      // For SUM(X) / COUNT(*) the column stays an expression, while SUM(X) and COUNT(*) each get a
      // hidden column that delivers the operand's value.
      CreateAggregateResultFields(Tree);
      Field->FIsExpression = true;
      Field->FIsAggregateExpression = true;
      FHasExpressions = true;
      FHasAggregateCalcs = true;
    }
  } else {
    Field->FIsExpression = true;
    FHasExpressions = true;
  }
  // Done last so that a written name replaces the one SetupAggregateResultField derives from the
  // expression text.
  if (Field->FResultExpressionTokens) {
    Verifier().CheckFieldTokenType(Field->FResultExpressionTokens);
    CheckNameLength(Field->FResultExpressionTokens->FFieldName);
    Field->FResultName = Field->FResultExpressionTokens->FFieldName;
    Field->FAutoResultName = false;
  }
}

// An aggregate column: what it computes and over which column. Sizing the
// result column and its auxiliary count and sum columns is left to the
// result-column set-up.
void TDataQuery::SetupAggregateResultField(TResultField* Field) {
  TExpToken* Tree = Field->FExpressionTokens;
  TExpToken* Argument = Tree->ArgumentCount() > 0 ? Tree->GetArgumentExpToken(0) : nullptr;
  if (Argument != nullptr && GetAggregateToken(Argument) != nullptr)
    Verifier().GeneralError(Argument, "Invalid nesting of aggregate functions");
  switch (Tree->FTokenOperator) {
    case eoSUM:
      Field->FCalculationType = rcSum;
      break;
    case eoRUNSUM:
      Field->FCalculationType = rcRunSum;
      FHasRunSums = true;
      break;
    case eoCOUNT:
      Field->FCalculationType = rcCount;
      break;
    case eoMIN:
      Field->FCalculationType = rcMin;
      break;
    case eoMAX:
      Field->FCalculationType = rcMax;
      break;
    case eoAVG:
      Field->FCalculationType = rcAvg;
      FHasAvgs = true;
      break;
    case eoSTDDEV:
      Field->FCalculationType = rcStdDev;
      FHasStdDevs = true;
      break;
    // Reached for LIST, the one aggregate IsAggregateRoot accepts that has no case above. A new
    // operator placed in its range needs its own case here, or it would be computed as a list.
    default: {
      Field->FCalculationType = rcList;
      Field->FListSeparator = ",";
      // The separator is a constant text: evaluated once, here.
      if (TExpToken* Separator = Tree->ArgumentCount() > 1 ? Tree->GetArgumentExpToken(1) : nullptr) {
        EvaluateExpressionToken(Separator, nullptr, this, nullptr, uint32_t(FLocaleID));
        // A NULL separator keeps the comma. The text ends at the first zero byte or at the data
        // size, whichever comes first, and a negative size counts as 0.
        if (!Separator->FIsNull && Separator->Value() != nullptr)
          Field->FListSeparator =
              std::string(reinterpret_cast<const char*>(Separator->Value()),
                          strnlen(reinterpret_cast<const char*>(Separator->Value()), size_t(std::max(Separator->DataSize(), 0))));
      }
      break;
    }
  }
  // A plain column argument is read directly from its table, so no expression is needed; COUNT(*)
  // arrives here as a field named "*". Anything else, such as SUM(A * B), has to be calculated for
  // each row first.
  if (Argument && Argument->FTokenType == etFIELD) {
    Field->FIsExpression = false;
    Field->FAliasName = Argument->FSourceAlias;
    Field->FFieldName = Argument->FFieldName;
    Field->FCountAll = Argument->FFieldName == "*";
  } else {
    Field->FIsExpression = true;
    FHasExpressions = true;
  }
  // An existing name is kept; otherwise the text of the call serves as the name.
  if (Field->FResultName.empty()) Field->FResultName = Field->FExpressionLiteral;
  FHasAggregateCalcs = true;
}

// Every aggregate call inside an expression becomes a hidden column that
// the call stands for; a column outside every aggregate has no single value
// in a group.
void TDataQuery::CreateAggregateResultFields(TExpToken* Tree) {
  if (Tree == nullptr) return;
  switch (Tree->FTokenType) {
    case etUNARY:
      CreateAggregateResultFields(Tree->FLeftExpToken);
      return;
    case etBINARY:
    case etCOMPARE:
    case etEXTBINARY:
      CreateAggregateResultFields(Tree->FLeftExpToken);
      CreateAggregateResultFields(Tree->FRightExpToken);
      // These operators can carry arguments besides their two operands, and an aggregate may sit
      // in any of them.
      for (int32_t I = 0; I < Tree->ArgumentCount(); ++I) CreateAggregateResultFields(Tree->GetArgumentExpToken(I));
      return;
    case etFIELD:
      Verifier().GeneralError(Tree, "Invalid use of non-aggregated column in expression");
      return;
    case etFUNC:
      // The walk stops at an aggregate call. In SUM(X) + Y, X is therefore never visited and is
      // valid, while Y reaches the field case and is reported.
      if (IsAggregateRoot(Tree)) {
        auto Field = std::make_unique<TResultField>(this);
        Field->FIsHidden = true;
        // The hidden column gets its own copy of the tokens, while the original call stays in the
        // visible column's expression.
        Field->FExpressionTokens = CopyExpressionTokens(Tree);
        Field->FExpressionLiteral = Tree->FTokenLiteral;
        SetupAggregateResultField(Field.get());
        // The set-up has just named the column after its text; a hidden column must carry no name.
        Field->FResultName.clear();
        // Links the original call to the column that supplies its value. The raw pointer stays
        // valid after the move below, which transfers ownership but not the object. The pending
        // list keeps hidden columns out of FResultFields, whose count and order are those of the
        // written columns.
        FAggregateCalls.emplace_back(Tree, Field.get());
        FPendingHiddenFields.push_back(std::move(Field));
        return;
      }
      for (int32_t I = 0; I < Tree->ArgumentCount(); ++I) CreateAggregateResultFields(Tree->GetArgumentExpToken(I));
      return;
    default:
      return;
  }
}

// Reads joins until no join word follows. In ((A JOIN B ON x) JOIN C ON y) OpenParens starts at 2,
// falls to 1 after x and to 0 after y.
void TDataQuery::ParseJoins(uint16_t& OutputOrder, uint16_t& OpenParens) {
  TExpressionParser& P = Parser();
  auto AtJoinWord = [&P] {
    return P.CheckTokenSymbol("JOIN") || P.CheckTokenSymbol("INNER") || P.CheckTokenSymbol("LEFT") ||
           P.CheckTokenSymbol("RIGHT");
  };
  while (AtJoinWord()) {
    TJoinType Type = jtInner;
    if (P.CheckTokenSymbol("INNER")) {
      P.NextToken();
      P.ErrorIfNotSymbol("JOIN");
    } else if (P.CheckTokenSymbol("LEFT") || P.CheckTokenSymbol("RIGHT")) {
      Type = P.CheckTokenSymbol("LEFT") ? jtLeftOuter : jtRightOuter;
      P.NextToken();
      if (P.CheckTokenSymbol("OUTER")) P.NextToken();
      P.ErrorIfNotSymbol("JOIN");
    }
    // Every form, from bare JOIN to LEFT OUTER JOIN, has reached the word JOIN by now, so one step
    // consumes it for all.
    P.NextToken();
    FJoinedResult = true;
    TSourceTable* Table = NewSourceTable(OutputOrder, true);
    Table->SetTableName(ParseTableName());
    Table->FCorrelationName = ParseCorrelationName(JoinTableReserved);
    if (P.CheckTokenSymbol("EXCLUSIVE")) {
      P.NextToken();
      Table->FExclusive = true;
    }
    CheckForDuplicateSourceTable(Table);
    P.ErrorIfNotSymbol("ON");
    P.NextToken();
    auto Join = std::make_unique<TJoinExpression>();
    Join->FJoinType = Type;
    Join->FTargetTable = Table;
    Join->FJoinExpressionTokens = ParseJoinExpression();
    FJoinExpressions.push_back(std::move(Join));
    // Only parentheses opened inside this FROM entry are closed. A further ')' is left alone, as
    // it may end the enclosing query.
    while (OpenParens > 0 && P.CheckToken(')')) {
      P.NextToken();
      --OpenParens;
    }
  }
  if (P.CheckTokenSymbol("FULL")) P.InvalidExpressionError(false);
  if (OpenParens > 0) P.ExpectedTokenError(')');
}

// A join condition may use parameters, but neither aggregates nor sub-selects.
TExpToken* TDataQuery::ParseJoinExpression() {
  return Parser().ParseExpression1(TParseOptions{pmAllowExtPredicates, pmAllowParameters, pmAllowTableQualifier});
}

// Collects all merged queries as direct children of the first one: A UNION B EXCEPT C gives A two
// children, B and C, in written order.
void TDataQuery::ParseMerge() {
  TExpressionParser& P = Parser();
  bool Merged = false;
  for (;;) {
    TMergeType Type = mtNone;
    if (P.CheckTokenSymbol("UNION"))
      Type = mtUnion;
    else if (P.CheckTokenSymbol("INTERSECT"))
      Type = mtIntersect;
    else if (P.CheckTokenSymbol("EXCEPT"))
      Type = mtExcept;
    if (Type == mtNone) break;
    P.NextToken();
    if (P.CheckTokenSymbol("ALL")) {
      P.NextToken();
      // Relies on TMergeType listing each ALL variant directly after its plain kind. DISTINCT is
      // the default and changes nothing.
      Type = static_cast<TMergeType>(Type + 1);
    } else if (P.CheckTokenSymbol("DISTINCT")) {
      P.NextToken();
    }
    TDataQuery* Child = NewChildQuery();
    AddMergeQuery(Child);
    Child->FWantLiveResult = FWantLiveResult;
    // Must be set before the child is parsed, because ParseSelectQuery reads it to decide which
    // closing clauses to leave alone.
    Child->FMergeType = Type;
    ParseChildQuery(Child);
    Merged = true;
  }
  // ORDER BY after the last child applies to the merged result. A child reads its own extensions,
  // so in A UNION B TOP 5 the TOP belongs to B, while in A UNION B ORDER BY 1 TOP 5 it belongs to
  // this query.
  if (Merged) {
    ParseOrderBy();
    ParseSelectExtensions();
  }
}

void TDataQuery::ParseWhere() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("WHERE")) return;
  P.NextToken();
  FHasWhereExpression = true;
  FWhereExpressionTokens = ParseWhereExpression(true);
}

// Sub-selects are allowed only when the caller asks for them; aggregates are not accepted in
// either case, as they belong in HAVING.
TExpToken* TDataQuery::ParseWhereExpression(bool AllowSubSelects) {
  TParseOptions Options{pmAllowExtPredicates, pmAllowParameters, pmAllowTableQualifier};
  if (AllowSubSelects)
    Options = TParseOptions{pmAllowExtPredicates, pmAllowParameters, pmAllowSubSelects, pmAllowTableQualifier};
  return Parser().ParseExpression1(Options);
}

void TDataQuery::ParseGroupBy() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("GROUP")) return;
  P.NextToken();
  P.ErrorIfNotSymbol("BY");
  P.NextToken();
  FGroupedResult = true;
  do {
    FGroupByFields.push_back(std::make_unique<TGroupByField>(this));
    ParseGroupByFieldExpression(FGroupByFields.back().get());
  } while (P.SkipToken(','));
}

// An item is either a column name or the number of a column, which fill FFieldName and FFieldNum
// respectively.
void TDataQuery::ParseGroupByFieldExpression(TGroupByField* Field) {
  TExpressionParser& P = Parser();
  P.MarkExpression();
  Field->FExpressionTokens = P.ParseExpression8(TParseOptions{pmAllowTableQualifier});
  Field->FExpressionLiteral = P.ExpressionAsString();
  TExpToken* T = Field->FExpressionTokens;
  Verifier().CheckFieldConstantTokenType(T);
  if (T->FTokenType == etFIELD) {
    Field->FAliasName = T->FSourceAlias;
    CheckNameLength(T->FFieldName);
    Field->FFieldName = T->FFieldName;
  } else {
    Verifier().CheckIntegerTypes(T, false);
    int32_t Number = 0;
    // The range is checked before the cast to 16 bits: 65535 passes, while 65536 is refused
    // because the cast would turn it into 0.
    if (!TryStrToInt(T->FTokenLiteral, Number) || Number < 0 || Number > 0xFFFF)
      Verifier().ExpectedExpressionError(T, "Integer");
    Field->FFieldNum = static_cast<uint16_t>(Number);
  }
}

void TDataQuery::ParseHaving() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("HAVING")) return;
  P.NextToken();
  FHasHavingExpression = true;
  FHavingResult = true;
  FHavingExpressionTokens = ParseHavingExpression();
}

// Unlike WHERE, this condition accepts aggregates, but no parameters or sub-selects.
TExpToken* TDataQuery::ParseHavingExpression() {
  return Parser().ParseExpression1(TParseOptions{pmAllowAggregates, pmAllowExtPredicates, pmAllowTableQualifier});
}

void TDataQuery::ParseOrderBy() {
  TExpressionParser& P = Parser();
  if (P.CheckTokenSymbol("ORDER")) {
    P.NextToken();
    P.ErrorIfNotSymbol("BY");
    P.NextToken();
    FOrderedResult = true;
    do {
      FOrderByFields.push_back(std::make_unique<TOrderByField>(this));
      ParseOrderByFieldExpression(FOrderByFields.back().get());
    } while (P.SkipToken(','));
    // NOCASE stands once after the last item and covers the whole ordering, whereas ASC and DESC
    // belong to single items.
    if (P.CheckTokenSymbol("NOCASE")) {
      P.NextToken();
      FOrderByCaseInsensitive = true;
    }
    return;
  }
  // With merges this routine runs twice for a sub-select, before and after them. The second test
  // keeps the later call from adding the automatic item again.
  if (FSubSelectType != stSubSelect || FAutoOrderedResult) return;
  // A sub-select's result is searched: it is ordered by its first column.
  FOrderedResult = true;
  FAutoOrderedResult = true;
  FOrderByCaseInsensitive = false;
  auto Item = std::make_unique<TOrderByField>(this);
  Item->FExpressionLiteral = "1";
  // Builds by hand what parsing ORDER BY 1 would give: a 4-byte integer constant whose text, type
  // and value agree, with the column number set to match.
  auto* One = new TExpToken;
  One->FTokenType = etCONST;
  One->FTokenLiteral = "1";
  One->FDataType = QORVEL_INTEGER;
  One->SetDataSize(4);
  const int32_t Value = 1;
  std::memcpy(One->Value(), &Value, sizeof(Value));
  Item->FExpressionTokens = One;
  Item->FFieldNum = 1;
  FOrderByFields.push_back(std::move(Item));
}

// Works like a GROUP BY item, with the same 0 to 65535 limit on column numbers, plus an optional
// direction that is ascending unless DESC is written.
void TDataQuery::ParseOrderByFieldExpression(TOrderByField* Field) {
  TExpressionParser& P = Parser();
  P.MarkExpression();
  Field->FExpressionTokens = P.ParseExpression8(TParseOptions{pmAllowTableQualifier});
  if (P.CheckTokenSymbol("ASC") || P.CheckTokenSymbol("ASCENDING")) {
    P.NextToken();
  } else if (P.CheckTokenSymbol("DESC") || P.CheckTokenSymbol("DESCENDING")) {
    P.NextToken();
    Field->FDescending = true;
  }
  Field->FExpressionLiteral = P.ExpressionAsString();
  TExpToken* T = Field->FExpressionTokens;
  Verifier().CheckFieldConstantTokenType(T);
  if (T->FTokenType == etFIELD) {
    Field->FAliasName = T->FSourceAlias;
    CheckNameLength(T->FFieldName);
    Field->FFieldName = T->FFieldName;
  } else {
    Verifier().CheckIntegerTypes(T, false);
    int32_t Number = 0;
    if (!TryStrToInt(T->FTokenLiteral, Number) || Number < 0 || Number > 0xFFFF)
      Verifier().ExpectedExpressionError(T, "Integer");
    Field->FFieldNum = static_cast<uint16_t>(Number);
  }
}

// Each clause is tried once, in this order. TOP 10 LOCALE CODE 0 is accepted; with LOCALE first,
// TOP is left over and ParseTerm rejects it.
void TDataQuery::ParseSelectExtensions() {
  ParseTop();
  ParseLocale();
  ParseEncrypted();
  ParseNoJoinOptimize();
  ParseJoinOptimizeCosts();
}

void TDataQuery::ParseTop() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("TOP")) return;
  P.NextToken();
  FTopRows = ParseInteger();
}

// Accepts LOCALE CODE with a number or LOCALE with a constant's name; both forms end up as an ID
// in FLocaleID.
void TDataQuery::ParseLocale() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("LOCALE")) return;
  P.NextToken();
  if (P.CheckTokenSymbol("CODE")) {
    P.NextToken();
    if (!P.CheckToken(tkInteger)) P.ExpectedExpressionError("locale code", false);
    int32_t Code = 0;
    // Code 0 is accepted without consulting the locale list; any other code must be in it.
    if (!TryStrToInt(P.TokenLiteralString(), Code) || (Code != 0 && !TDataLocaleList::IsValidLocale(Code)))
      P.ExpectedExpressionError("locale code", false);
    FLocaleID = Code;
  } else {
    if (!P.TokenIsSymbol()) P.ExpectedExpressionError("locale constant", false);
    const std::string Name = P.TokenAsString();
    if (!DataEngine()->FLocaleList.IsValidLocaleConstant(Name)) P.ExpectedExpressionError("locale constant", false);
    FLocaleID = static_cast<int32_t>(DataEngine()->FLocaleList.ConvertLocaleConstantToID(Name));
  }
  // Both branches stop on the value itself, so it is consumed here. The flag records that the
  // clause was written, which the ID alone cannot show.
  P.NextToken();
  FLocaleIDSet = true;
}

void TDataQuery::ParseEncrypted() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("ENCRYPTED")) return;
  P.NextToken();
  P.ErrorIfNotSymbol("WITH");
  P.NextToken();
  if (!P.TokenIsString()) P.ExpectedExpressionError("String", false);
  FEncryptionPassword = P.TokenAsString();
  // An empty password leaves the result unencrypted, while FEncryptedSet still records that the
  // clause was given.
  FEncrypted = !FEncryptionPassword.empty();
  FEncryptedSet = true;
  P.NextToken();
}

void TDataQuery::ParseNoJoinOptimize() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("NOJOINOPTIMIZE")) return;
  P.NextToken();
  FNoJoinOptimizations = true;
}

void TDataQuery::ParseJoinOptimizeCosts() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("JOINOPTIMIZECOSTS")) return;
  P.NextToken();
  FJoinOptimizeCosts = true;
}

}  // namespace qorvel
