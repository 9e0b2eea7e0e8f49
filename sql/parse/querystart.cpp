// The first step of parsing a statement: which opening keywords make which
// statement kind, the error context the rest of the statement is reported
// in, and the routines every statement family shares (table names, the end
// of the statement, INTO, IF [NOT] EXISTS, nested queries).
//
// There is no keyword table: each clause compares the current token with
// the words it accepts, case-insensitively, and only bare identifiers count
// as words.
#include <cstring>

#include "engine/dataengine.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "foundation/ansicase.h"
#include "foundation/numbers.h"
#include "host/numconv.h"
#include "foundation/textutils.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"

namespace qorvel {

TExpressionParser& TDataQuery::Parser() const { return *FQueryStatement->ExpressionParser(); }
TExpressionVerifier& TDataQuery::Verifier() const { return *FQueryStatement->ExpressionVerifier(); }

void TDataQuery::SetErrorContext(const std::string& Context) {
  FErrorContext = Context;
  Parser().FErrorContext = Context;
  Verifier().FErrorContext = Context;
}

namespace {

struct TKindWord {
  const char* Word;
  uint8_t Kind;
};
// The words that open a statement of one kind and are followed by TABLE.
constexpr TKindWord TableStatements[] = {
    {"ALTER", qtAlterTable},     {"EMPTY", qtEmptyTable},     {"OPTIMIZE", qtOptimizeTable},
    {"EXPORT", qtExportTable},   {"IMPORT", qtImportTable},   {"VERIFY", qtVerifyTable},
    {"REPAIR", qtRepairTable},   {"UPGRADE", qtUpgradeTable}, {"RENAME", qtRenameTable},
};

std::string UpperText(std::string Text) {
  for (char& C : Text) C = static_cast<char>(AnsiUpperChar(static_cast<uint8_t>(C)));
  return Text;
}

}  // namespace

void TDataQuery::ParseQuery(TDataQuery* CallingQuery) {
  if (FIsOpen) return;
  FParentQuery = CallingQuery;
  size_t Start = 0;
  TExpressionParser& P = Parser();
  if (P.CheckToken('(')) {
    P.NextToken();
    Start = P.TokenOffset();
    P.MarkStatement();
    P.MarkExpression();
    FUsingParentheses = true;
    P.ErrorIfNotSymbol("SELECT");
    FQueryType = qtSelect;
  } else {
    Start = P.TokenOffset();
    P.MarkStatement();
    P.MarkExpression();
    if (P.CheckTokenSymbol("SELECT")) {
      FQueryType = qtSelect;
    } else if (P.CheckTokenSymbol("INSERT")) {
      FQueryType = qtInsert;
    } else if (P.CheckTokenSymbol("UPDATE")) {
      FQueryType = qtUpdate;
    } else if (P.CheckTokenSymbol("DELETE")) {
      FQueryType = qtDelete;
    } else if (P.CheckTokenSymbol("CREATE")) {
      P.NextToken();
      if (P.CheckTokenSymbol("TABLE")) {
        FQueryType = qtCreateTable;
      } else if (P.CheckTokenSymbol("INDEX")) {
        FQueryType = qtCreateIndex;
      } else if (P.CheckTokenSymbol("UNIQUE")) {
        FQueryType = qtCreateIndex;
        FUniqueIndex = true;
      } else if (P.CheckTokenSymbol("NOCASE")) {
        FQueryType = qtCreateIndex;
        FNoCaseIndex = true;
      } else {
        P.ExpectedExpressionError("TABLE, INDEX, UNIQUE, or NOCASE", false);
      }
    } else if (P.CheckTokenSymbol("DROP")) {
      P.NextToken();
      if (P.CheckTokenSymbol("TABLE"))
        FQueryType = qtDropTable;
      else if (P.CheckTokenSymbol("INDEX"))
        FQueryType = qtDropIndex;
      else
        P.ExpectedExpressionError("TABLE or INDEX", false);
    } else if (P.CheckTokenSymbol("START")) {
      P.NextToken();
      P.ErrorIfNotSymbol("TRANSACTION");
      FQueryType = qtStartTransaction;
    } else if (P.CheckTokenSymbol("ROLLBACK")) {
      FQueryType = qtRollback;
    } else if (P.CheckTokenSymbol("COMMIT")) {
      FQueryType = qtCommit;
    } else {
      for (const TKindWord& K : TableStatements)
        if (P.CheckTokenSymbol(K.Word)) {
          P.NextToken();
          P.ErrorIfNotSymbol("TABLE");
          FQueryType = K.Kind;
          break;
        }
      if (FQueryType == 0)
        P.ExpectedExpressionError(
            "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, "
            "VERIFY, REPAIR, UPGRADE, START, ROLLBACK, or COMMIT",
            false);
    }
  }
  P.NextToken();
  SetErrorContext(UpperText(StripCRLFs(P.StatementAsString())) + " SQL statement");
  switch (FQueryType) {
    case qtSelect:
      ParseSelectQuery();
      break;
    case qtInsert:
      ParseInsertQuery();
      break;
    case qtUpdate:
      ParseUpdateQuery();
      break;
    case qtDelete:
      ParseDeleteQuery();
      break;
    case qtCreateTable:
      ParseCreateTableQuery();
      break;
    case qtAlterTable:
      ParseAlterTableQuery();
      break;
    case qtCreateIndex:
      ParseCreateIndexQuery();
      break;
    case qtExportTable:
      ParseExportImportTableQuery(false);
      break;
    case qtImportTable:
      ParseExportImportTableQuery(true);
      break;
    case qtStartTransaction:
      ParseStartTransaction();
      break;
    case qtRollback:
      ParseRollbackTransaction();
      break;
    case qtCommit:
      ParseCommitTransaction();
      break;
    default:
      ParseSingleTableQuery();
      break;
  }
  // The parser's statement mark moved to each nested statement on the way.
  const size_t End = P.LastTokenEndOffset();
  // The text is shown (plans, messages, the sub-select's node) but never
  // used for a password: it keeps none.
  FStatementText = End > Start ? MaskStatementSecrets(std::string(P.Text().substr(Start, End - Start))) : std::string();
}

// ---------------------------------------------------------------------------
// Shared routines

void TDataQuery::CheckNameLength(const std::string& Name, size_t MaxLength) {
  if (Name.size() <= MaxLength) return;
  TExpressionParser& P = Parser();
  Verifier().GeneralError(P.CurLine(), P.CurColumn(), "Name longer than " + std::to_string(MaxLength) + " characters");
}

std::string TDataQuery::ParseName(std::string_view Expected, size_t MaxLength) {
  TExpressionParser& P = Parser();
  if (!P.TokenIsSymbol()) P.ExpectedExpressionError(Expected, false);
  std::string Name = P.TokenAsString();
  CheckNameLength(Name, MaxLength);
  P.NextToken();
  return Name;
}

std::string TDataQuery::ParseTableName() {
  TExpressionParser& P = Parser();
  std::string Name = ParseName("table name");
  if (P.CheckToken('\\')) {
    P.NextToken();
    Name += "\\" + ParseName("table name");
  }
  return Name;
}

std::string TDataQuery::ParseCorrelationName(const char* Reserved) {
  TExpressionParser& P = Parser();
  if (P.CheckTokenSymbol("AS")) {
    P.NextToken();
    return ParseName("table correlation name");
  }
  if (!P.TokenIsSymbol()) return {};
  if (P.Token() == tkIdentifier) {
    // Reserved: words each ended by ';'.
    for (const char* W = Reserved; *W;) {
      const char* End = std::strchr(W, ';');
      if (P.CheckTokenSymbol(std::string_view(W, static_cast<size_t>(End - W)))) return {};
      W = End + 1;
    }
  }
  return ParseName("table correlation name");
}

void TDataQuery::ParseTerm() {
  TExpressionParser& P = Parser();
  if (P.CheckToken(';')) {
    P.NextToken();
    return;
  }
  if (!P.CheckToken(tkEnd)) P.ExpectedExpressionError("end of statement", false);
}

void TDataQuery::ParseInto() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("INTO")) return;
  if (FParentQuery || FSubSelectType != stNone || FMergeType != mtNone) P.InvalidExpressionError(false);
  P.NextToken();
  FWantLiveResult = false;
  FResultTableName = ParseTableName();
}

void TDataQuery::ParseJoinLeftParens(uint16_t& OpenParens) {
  TExpressionParser& P = Parser();
  while (P.CheckToken('(')) {
    P.NextToken();
    ++OpenParens;
  }
}

void TDataQuery::ParseIfExists() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("IF")) return;
  P.NextToken();
  P.ErrorIfNotSymbol("EXISTS");
  P.NextToken();
  FOnlyIfExists = true;
}

void TDataQuery::ParseIfNotExists() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("IF")) return;
  P.NextToken();
  P.ErrorIfNotSymbol("NOT");
  P.NextToken();
  P.ErrorIfNotSymbol("EXISTS");
  P.NextToken();
  FOnlyIfNotExists = true;
}

int32_t TDataQuery::ParseInteger() {
  TExpressionParser& P = Parser();
  // A literal beyond 32 bits is the same fault as no integer at all.
  int32_t Value = 0;
  if (!P.CheckToken(tkInteger) || !TryStrToInt(P.TokenLiteralString(), Value))
    P.ExpectedExpressionError("Integer", false);
  P.NextToken();
  return Value;
}

// A query nested in this one (a merge child or the SELECT of INSERT), made
// on the same statement.
TDataQuery* TDataQuery::NewChildQuery() {
  auto* Child = new TDataQuery(FQueryStatement);
  Child->FWantLiveResult = true;
  Child->FSubQueryDepth = FSubQueryDepth;
  return Child;
}

// Parses Child from the current token with Child as the parser's object
// context and this query as the calling one; the context and the error
// context come back also when the child fails.
void TDataQuery::ParseChildQuery(TDataQuery* Child) {
  TExpressionParser& P = Parser();
  TObject* Saved = P.FObjectContext;
  const std::string SavedContext = FErrorContext;
  P.FObjectContext = Child;
  try {
    Child->ParseQuery(this);
  } catch (...) {
    P.FObjectContext = Saved;
    SetErrorContext(SavedContext);
    throw;
  }
  P.FObjectContext = Saved;
  SetErrorContext(SavedContext);
}

}  // namespace qorvel
