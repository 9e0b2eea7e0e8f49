/*
 * Cuts delimited import text into quoted strings, bare values, delimiters and line breaks, one
 * token per NextToken call. The parser holds only pointers into the caller's null-terminated
 * buffer, which must stay alive and unchanged while tokens are read. The text and check methods
 * look at the current token, so they come after NextToken. NextToken returns line breaks without
 * counting them; IncLine does that, and error positions depend on it. The error methods all end in
 * Raise, which throws.
 */
#include "foundation/tokenizer.h"

#include <atomic>

#include "foundation/localecompare.h"

namespace qorvel {

namespace {

std::atomic<TParserErrorHandler> ErrorHandler{nullptr};

// Reduces each doubled Quote to one.
std::string ReduceQuotes(const char* B, const char* E, char Quote) {
  std::string R;
  for (const char* P = B; P < E; ++P) {
    R += *P;
    // The second quote of a pair is skipped, so three in a row give two, and so do four.
    if (*P == Quote && P + 1 < E && P[1] == Quote) ++P;
  }
  return R;
}

bool SameText(const std::string& A, const std::string& B) {
  return CompareLocaleText(0, A.data(), A.size(), B.data(), B.size(), true) == 0;
}

}  // namespace

void SetParserErrorHandler(TParserErrorHandler Handler) { ErrorHandler.store(Handler); }
TParserErrorHandler GetParserErrorHandler() { return ErrorHandler.load(); }

TImportParser::~TImportParser() {
  FExpression = FPtr = FTokenPtr = FStringPtr = FLinePtr = nullptr;
  FToken = '\0';
}

void TImportParser::SetExpression(const char* Buffer) {
  FExpression = FPtr = FTokenPtr = FStringPtr = FLinePtr = Buffer;
  FToken = '\0';
  FCurLine = 1;
}

// FCurLine is kept, so line numbers run on from the previous buffer, while columns restart at this
// one.
void TImportParser::ContinueExpression(const char* Buffer) {
  FExpression = FPtr = FTokenPtr = FStringPtr = FLinePtr = Buffer;
  FToken = '\0';
}

// Call it right after the line-break token is read: FPtr then stands just behind the break, at
// column 1 of the new line.
void TImportParser::IncLine() {
  ++FCurLine;
  FLinePtr = FPtr;
}

void TImportParser::SkipBlanks() {
  if (!FPtr) return;
  while (*FPtr == ' ') ++FPtr;
}

char TImportParser::NextToken() {
  if (!FPtr) {
    FToken = '\0';
    return FToken;
  }
  SkipBlanks();
  FTokenPtr = FPtr;
  char C = *FPtr;
  if (C == '\'' || C == '"') {
    FToken = C == '\'' ? tkSingleQuoted : tkDoubleQuoted;
    const char* P = FPtr + 1;
    for (;;) {
      char D = *P;
      if (D == '\0' || D == '\n' || D == '\r') {
        // The scan stops before the closing quote: the message shows the
        // string up to the character before the one that stopped it.
        FPtr = P - 1;
        ExpectedTokenError(C);
      }
      if (D == C) {
        // A doubled quote is content: 'a''b' is one token, which TokenAsString gives as a'b.
        if (P[1] == C) {
          P += 2;
          continue;
        }
        ++P;
        break;
      }
      ++P;
    }
    FPtr = FStringPtr = P;
    return FToken;
  }
  auto IsStop = [this](char D) { return D == '\0' || D == '\n' || D == '\r' || D == FFieldDelimiter; };
  if (IsStop(C)) {
    FToken = C;
    // The terminator is not stepped over, so further calls keep returning it.
    if (C != '\0') ++FPtr;
    return FToken;
  }
  // Quotes inside a bare value do not end it, and blanks before the delimiter stay part of it.
  FToken = tkValue;
  while (!IsStop(*FPtr)) ++FPtr;
  return FToken;
}

std::string TImportParser::TokenLiteralString() const {
  if (!FTokenPtr || FPtr < FTokenPtr) return std::string();
  return std::string(FTokenPtr, FPtr);
}

std::string TImportParser::TokenAsString() const {
  if (!FTokenPtr) return std::string();
  if (FToken == tkSingleQuoted || FToken == tkDoubleQuoted)
    return ReduceQuotes(FTokenPtr + 1, FStringPtr - 1, *FTokenPtr);
  std::string Once = ReduceQuotes(FTokenPtr, FPtr, '\'');
  return ReduceQuotes(Once.data(), Once.data() + Once.size(), '"');
}

bool TImportParser::CheckTokenSymbol(const std::string& Text) const {
  return FToken == tkValue && SameText(TokenAsString(), Text);
}

bool TImportParser::CheckTokenString(const std::string& Text) const {
  return (FToken == tkSingleQuoted || FToken == tkDoubleQuoted) && SameText(TokenAsString(), Text);
}

int32_t TImportParser::CurColumn() const {
  if (!FTokenPtr || !FLinePtr) return 1;
  return static_cast<int32_t>(FTokenPtr - FLinePtr) + 1;
}

// Never returns, which NextToken relies on to leave its scan loop: if the handler comes back, the
// exception is thrown anyway.
void TImportParser::Raise(const std::string& Message) {
  if (TParserErrorHandler H = ErrorHandler.load())
    H(FErrorCode, FErrorDBName, FErrorTableName, Message, FCurLine, CurColumn());
  throw EImportParserError(FErrorCode, FErrorDBName, FErrorTableName, Message, FCurLine, CurColumn());
}

void TImportParser::ExpectedTokenError(char C) {
  char S = TokenStart();
  if (S == '\0' || S == '\n' || S == '\r') Raise(std::string("Missing ") + C + " in " + FErrorContext);
  Raise(std::string("Expected ") + C + " but instead found " + TokenLiteralString() + " in " + FErrorContext);
}

void TImportParser::ExpectedExpressionError(const std::string& What) {
  // Unlike in ExpectedTokenError, a line break does not count as missing here.
  if (TokenStart() == '\0') Raise("Missing " + What + " in " + FErrorContext);
  Raise("Expected " + What + " but instead found " + TokenLiteralString() + " in " + FErrorContext);
}

void TImportParser::InvalidExpressionError() {
  Raise("Invalid expression " + TokenLiteralString() + " found  in " + FErrorContext);
}

void TImportParser::InvalidError(const std::string& Message) { Raise(Message + " in " + FErrorContext); }

}  // namespace qorvel
