// The lexical half of TExpressionParser: tokens, line and column counting,
// marks and the three error forms. Every scan stops at the text's closing
// NUL, so no token, comment or quote reads past the end of the text.
#include <cstring>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "expr/parser.h"
#include "foundation/ansicase.h"
#include "foundation/numbers.h"
#include "foundation/textutils.h"

namespace qorvel {

TExpressionParser::TExpressionParser(TObject* Owner) : FOwner(Owner) {}

TExpressionParser::~TExpressionParser() { FreeExpression(); }

// FSize is zero only while no text is loaded, because SetExpression counts the closing NUL: even
// an empty text gives FSize 1. The pointers look into FText, so they are dropped together with it;
// NextToken then answers tkEnd and the text functions return an empty string.
void TExpressionParser::FreeExpression() {
  if (FSize == 0) return;
  FText.clear();
  FText.shrink_to_fit();
  FExpression = FPtr = FTokenPtr = FStringPtr = FStatementPtr = FExpressionPtr = FLastPtr = FLinePtr = nullptr;
  FToken = tkEnd;
  FSize = 0;
  FCurLine = 0;
}

// Loads a text without reading a token: FToken stays tkEnd until the first NextToken. The old text
// is freed before the new one is copied, so ExpressionBuffer must not view this parser's own text.
// LineOffset and ColumnOffset give the position of the first character.
void TExpressionParser::SetExpression(std::string_view ExpressionBuffer, int32_t LineOffset, int32_t ColumnOffset) {
  FreeExpression();
  // The scans take the first NUL as the end, so the text is cut there to keep FSize and
  // GetExpression in step with them: six characters with a NUL at index 2 load as two characters
  // and FSize 3.
  const size_t Nul = ExpressionBuffer.find('\0');
  if (Nul != std::string_view::npos) ExpressionBuffer = ExpressionBuffer.substr(0, Nul);
  FText.assign(ExpressionBuffer);
  FSize = static_cast<int32_t>(FText.size() + 1);
  // Taken after the assign, which may move the characters; FText must stay unchanged while these
  // pointers are in use.
  FExpression = FText.c_str();
  FPtr = FTokenPtr = FStringPtr = FLinePtr = FExpression;
  FSaveTokenPtr = FSaveLinePtr = FExpression;
  FToken = tkEnd;
  FStatementPtr = FExpressionPtr = FLastPtr = nullptr;
  FCurLine = LineOffset;
  FCurSaveTokenLine = LineOffset;
  FColumnOffset = ColumnOffset;
  FParameterCount = 0;
  FCopiedNodes = 0;
  FListedParameter = 0;
}

std::string TExpressionParser::GetExpression() const { return FText; }

// ---------------------------------------------------------------------------

void TExpressionParser::CountLineEnd(const char*& P) {
  // P points at a character being skipped; a line end moves the line start.
  if (*P == '\r') {
    // CR LF is one line end: P moves on to the LF here and the shared step below passes it, so the
    // line is counted once. A lone CR or LF counts too.
    if (P[1] == '\n') ++P;
  } else if (*P != '\n') {
    ++P;
    return;
  }
  ++P;
  ++FCurLine;
  // The caller's column offset holds for the first line alone. With ColumnOffset 10, a token 3
  // characters into the first line is in column 13; after a line end the same distance gives
  // column 4.
  FColumnOffset = 1;
  FLinePtr = P;
}

// Takes each byte from 1 to 32 as a blank. Without the unsigned cast, a byte above 127 would be
// negative where char is signed and would be skipped as well.
void TExpressionParser::SkipBlanks() {
  if (!FPtr) return;
  while (*FPtr != '\0' && static_cast<unsigned char>(*FPtr) <= 32) CountLineEnd(FPtr);
}

void TExpressionParser::SkipComments() {
  if (!FPtr) return;
  // The current token's line: tokens never span a line end, so it is the
  // line of the read position before anything is skipped.
  const int32_t TokenLine = FCurLine;
  // CurColumn measures FTokenPtr, which still marks the previous token, from FLinePtr and
  // FColumnOffset, so both are kept along with the line number.
  const char* const TokenLinePtr = FLinePtr;
  const int32_t TokenColumnOffset = FColumnOffset;
  // Blanks and comments can alternate, so the loop ends when neither follows. A line comment stops
  // in front of its line end, and the next SkipBlanks counts it.
  for (;;) {
    SkipBlanks();
    if (FPtr[0] == '-' && FPtr[1] == '-') {
      while (*FPtr != '\0' && *FPtr != '\r' && *FPtr != '\n') ++FPtr;
    } else if (FPtr[0] == '/' && FPtr[1] == '*') {
      // Both opening characters are passed first, so that slash, star, slash is not taken as a
      // complete comment: its star cannot serve twice.
      FPtr += 2;
      while (*FPtr != '\0' && !(FPtr[0] == '*' && FPtr[1] == '/')) CountLineEnd(FPtr);
      if (*FPtr == '\0') {
        // The token before the comment stays current: the message quotes
        // the text from it to the end, at its line and column (the line
        // ends inside the comment are not counted for it).
        FCurLine = TokenLine;
        FLinePtr = TokenLinePtr;
        FColumnOffset = TokenColumnOffset;
        ExpectedTokenError('/');
      }
      FPtr += 2;
    } else {
      return;
    }
  }
}

// Reads one token: afterwards FTokenPtr is its start, FPtr the position just after it, and
// FLastPtr the end of the token before, ahead of blanks and comments. At the end of the text
// further calls give tkEnd again.
char TExpressionParser::NextToken() {
  if (!FPtr) return FToken = tkEnd;
  FLastPtr = FPtr;
  SkipComments();
  FTokenPtr = FPtr;
  const char* P = FPtr;
  const unsigned char C = static_cast<unsigned char>(*P);
  if (C == 0) return FToken = tkEnd;
  if (IsAlpha(C)) {
    ++P;
    while (IsAlphaNumeric(static_cast<unsigned char>(*P)) || IsNonLeading(static_cast<unsigned char>(*P))) ++P;
    FPtr = P;
    return FToken = tkIdentifier;
  }
  if (C == '[' || C == '\'' || C == '"') {
    const char Close = C == '[' ? ']' : static_cast<char>(C);
    FToken = C == '[' ? tkBracketedName : (C == '\'' ? tkString : tkQuotedName);
    ++P;
    for (;;) {
      if (*P == '\0' || *P == '\r' || *P == '\n') {
        FPtr = P - 1;  // on the last character before the line end; never before the opener
        if (FPtr < FTokenPtr) FPtr = FTokenPtr;
        ExpectedTokenError(Close);
      }
      if (*P == Close) {
        // Inside either kind of quotes, a doubled quote belongs to the text, but a bracketed name
        // ends at its first closing bracket. Thus 'it''s' is one token, while [a]] is the name [a]
        // followed by a single ].
        if (C != '[' && P[1] == Close) {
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
  if (C == '#') {
    ++P;
    while (IsNumeric(static_cast<unsigned char>(*P))) ++P;
    FPtr = P;
    return FToken = tkCharCode;
  }
  // Takes digits, E or e, a sign directly after an E and, if allowed, dots: 1.5E-3 is one token,
  // while 1-2 stops at the minus. P[-1] stays inside the text because each caller has passed a
  // character first.
  auto TakeExponentRun = [&P](bool AllowDot) {
    bool Taken = false;
    for (;;) {
      const char N = *P;
      if (IsNumeric(static_cast<unsigned char>(N)) || (AllowDot && N == '.') || N == 'E' || N == 'e') {
        ++P;
        Taken = true;
      } else if ((N == '+' || N == '-') && (P[-1] == 'E' || P[-1] == 'e')) {
        ++P;
        Taken = true;
      } else {
        return Taken;
      }
    }
  };
  if (IsNumeric(C)) {
    while (IsNumeric(static_cast<unsigned char>(*P))) ++P;
    // The leading digits are already passed, so the run takes something just when a dot or an E
    // follows: 12 is tkInteger, 12.5 and 12E3 are tkDecimal.
    FToken = TakeExponentRun(true) ? tkDecimal : tkInteger;
    FPtr = P;
    return FToken;
  }
  if (C == '.' && IsNumeric(static_cast<unsigned char>(P[1]))) {
    ++P;
    TakeExponentRun(false);
    FPtr = P;
    return FToken = tkDecimal;
  }
  // What is left is a token of one character, so an operator such as <= reaches the caller as <
  // and then =.
  FPtr = P + 1;
  return FToken = static_cast<char>(C);
}

std::string TExpressionParser::TokenLiteralString() const {
  if (!FTokenPtr || !FPtr || FPtr < FTokenPtr) return {};
  return std::string(FTokenPtr, static_cast<size_t>(FPtr - FTokenPtr));
}

std::string TExpressionParser::SaveTokenLiteralString() const {
  if (!FSaveTokenPtr || !FPtr || FPtr < FSaveTokenPtr) return {};
  return std::string(FSaveTokenPtr, static_cast<size_t>(FPtr - FSaveTokenPtr));
}

// Keeps one of two equal neighbouring quotes: for strings the enclosing quote alone, for names
// either kind. The string 'a""b' keeps both marks, while the name "a''b" becomes a'b. Each pair is
// passed whole, so four quotes in a row give two.
std::string TExpressionParser::Unquote(const char* Begin, const char* End, bool BothQuotes, char Quote) {
  std::string R;
  R.reserve(static_cast<size_t>(End - Begin));
  for (const char* P = Begin; P < End; ++P) {
    R.push_back(*P);
    const bool Doubled = P + 1 < End && P[1] == *P && (BothQuotes ? (*P == '\'' || *P == '"') : *P == Quote);
    if (Doubled) ++P;
  }
  return R;
}

std::string TExpressionParser::TokenAsString() const {
  if (!FTokenPtr || !FPtr || FPtr < FTokenPtr) return {};
  switch (FToken) {
    case tkBracketedName:
      return Unquote(FTokenPtr + 1, FPtr - 1, true, '\0');
    case tkString:
      return Unquote(FTokenPtr + 1, FPtr - 1, false, '\'');
    case tkQuotedName:
      return Unquote(FTokenPtr + 1, FPtr - 1, true, '\0');
    default:
      return TokenLiteralString();
  }
}

bool TExpressionParser::TokenIsSymbol() const {
  return FToken == tkIdentifier || FToken == tkBracketedName || FToken == tkQuotedName;
}

bool TExpressionParser::TokenIsString() const { return FToken == tkString; }

// Matches bare identifiers alone: a word in brackets or quotes is a name and is not taken for a
// keyword.
bool TExpressionParser::CheckTokenSymbol(std::string_view Value) const {
  if (FToken != tkIdentifier || FPtr < FTokenPtr) return false;
  return SameExpressionText(std::string_view(FTokenPtr, static_cast<size_t>(FPtr - FTokenPtr)), Value);
}

bool TExpressionParser::CheckTokenString(std::string_view Value) const {
  return FToken == tkString && SameExpressionText(TokenAsString(), Value);
}

bool TExpressionParser::SkipToken(char Value) {
  if (!CheckToken(Value)) return false;
  NextToken();
  return true;
}

void TExpressionParser::ErrorIfNotToken(char Value) {
  if (!CheckToken(Value)) ExpectedTokenError(Value);
}

void TExpressionParser::ErrorIfNotSkipToken(char Value) {
  ErrorIfNotToken(Value);
  NextToken();
}

void TExpressionParser::ErrorIfNotSymbol(std::string_view Value) {
  if (!CheckTokenSymbol(Value)) ExpectedExpressionError(Value, false);
}

// ---------------------------------------------------------------------------

std::string TExpressionParser::StatementAsString() const {
  // FLastPtr is the end of the token before the current one, so the token read ahead, with the
  // blanks and comments in front of it, stays out of the result.
  if (!FStatementPtr || !FLastPtr || FLastPtr < FStatementPtr) return {};
  return std::string(FStatementPtr, static_cast<size_t>(FLastPtr - FStatementPtr));
}

std::string TExpressionParser::ExpressionAsString() const {
  if (!FExpressionPtr || !FLastPtr || FLastPtr < FExpressionPtr) return {};
  return StripCRLFs(std::string(FExpressionPtr, static_cast<size_t>(FLastPtr - FExpressionPtr)));
}

// Must run while the wanted token is current. FCurLine and FLinePtr follow the read position, and
// they fit the token because it holds no line end.
void TExpressionParser::MarkSaveToken() {
  FSaveTokenPtr = FTokenPtr;
  FCurSaveTokenLine = FCurLine;
  FSaveLinePtr = FLinePtr;
}

int32_t TExpressionParser::CurColumn() const {
  if (!FTokenPtr || !FLinePtr) return FColumnOffset;
  return static_cast<int32_t>(FTokenPtr - FLinePtr) + FColumnOffset;
}

int32_t TExpressionParser::CurSaveTokenColumn() const {
  if (!FSaveTokenPtr || !FSaveLinePtr) return FColumnOffset;
  return static_cast<int32_t>(FSaveTokenPtr - FSaveLinePtr) + FColumnOffset;
}

// The literal runs from the saved token through the current one, so MarkSaveToken has to come
// first; line and column are those of the saved token. The caller owns the node.
TExpToken* TExpressionParser::GetNewExpToken() const {
  TExpToken* T = new TExpToken;
  T->FTokenLiteral = SaveTokenLiteralString();
  T->FLine = FCurSaveTokenLine;
  T->FColumn = CurSaveTokenColumn();
  T->FSourceObject = FObjectContext;
  return T;
}

// ---------------------------------------------------------------------------

void TExpressionParser::Raise(const std::string& Message, int32_t Line, int32_t Column) {
  // RaiseError does not return. The quote scan and the error forms below rely on that: with Saved
  // set, the second Raise is not reached.
  DataEngine()->RaiseError(FErrorCode, TErrorContext{.DatabaseName = FErrorDBName,
                                                     .TableName = FErrorTableName,
                                                     .Message = Message,
                                                     .Line = Line,
                                                     .Column = Column});
}

void TExpressionParser::ExpectedTokenError(char ExpectedToken) {
  const char First = TokenFirstChar();
  std::string Message;
  if (First == '\0' || First == '\n' || First == '\r')
    Message = std::string("Missing ") + ExpectedToken + " in " + FErrorContext;
  else
    Message = std::string("Expected ") + ExpectedToken + " but instead found " + TokenLiteralString() + " in " +
              FErrorContext;
  Raise(Message, FCurLine, CurColumn());
}

void TExpressionParser::ExpectedExpressionError(std::string_view ExpectedExpression, bool Saved) {
  std::string Message;
  if (TokenFirstChar() == '\0')
    Message = "Missing " + std::string(ExpectedExpression) + " in " + FErrorContext;
  else
    Message = "Expected " + std::string(ExpectedExpression) + " but instead found " +
              (Saved ? SaveTokenLiteralString() : TokenLiteralString()) + " in " + FErrorContext;
  if (Saved) Raise(Message, FCurSaveTokenLine, CurSaveTokenColumn());
  Raise(Message, FCurLine, CurColumn());
}

void TExpressionParser::InvalidExpressionError(bool Saved) {
  const std::string Message = "Invalid expression " + (Saved ? SaveTokenLiteralString() : TokenLiteralString()) +
                              " found  in " + FErrorContext;
  if (Saved) Raise(Message, FCurSaveTokenLine, CurSaveTokenColumn());
  Raise(Message, FCurLine, CurColumn());
}

}  // namespace qorvel
