// Tokenizer of delimited text for text import: quoted strings, plain
// values, field delimiters, line ends and the end of the text, with line
// and column counting and engine errors that name the import's context.
#pragma once

#include <cstdint>
#include <string>

#include "host/sysutils.h"

namespace qorvel {

// Raises an engine error with the context of a tokenizer failure; it must
// not return. The engine object installs its RaiseError here; until then
// EImportParserError is raised.
using TParserErrorHandler = void (*)(uint16_t ErrorCode, const std::string& DatabaseName,
                                     const std::string& TableName, const std::string& Message, int32_t Line,
                                     int32_t Column);
void SetParserErrorHandler(TParserErrorHandler Handler);
TParserErrorHandler GetParserErrorHandler();

// The error raised when no handler is installed (or a handler returns).
class EImportParserError : public Exception {
public:
  EImportParserError(uint16_t Code, std::string Database, std::string Table, const std::string& Msg, int32_t Line,
                     int32_t Column)
      : Exception(Msg), ErrorCode(Code), DatabaseName(std::move(Database)), TableName(std::move(Table)),
        ErrorLine(Line), ErrorColumn(Column) {}
  uint16_t ErrorCode;
  std::string DatabaseName;
  std::string TableName;
  int32_t ErrorLine;
  int32_t ErrorColumn;
};

// Token kinds besides the character that forms a token itself (0 end of
// text, 13, 10, the field delimiter).
constexpr char tkValue = 1;
constexpr char tkSingleQuoted = 3;
constexpr char tkDoubleQuoted = 4;

class TImportParser {
public:
  explicit TImportParser(void* Owner) : FOwner(Owner) {}
  virtual ~TImportParser();
  TImportParser(const TImportParser&) = delete;
  TImportParser& operator=(const TImportParser&) = delete;

  // Points the tokenizer at a null-terminated buffer that the caller keeps.
  void SetExpression(const char* Buffer);
  // Points the tokenizer at a new buffer that continues the text at the
  // start of a line: the line count goes on from where it stood.
  void ContinueExpression(const char* Buffer);
  // Counts a line; the caller calls it after each line-end token it consumes.
  void IncLine();
  void SkipBlanks();
  char NextToken();

  std::string TokenLiteralString() const;
  std::string TokenAsString() const;
  bool CheckTokenSymbol(const std::string& Text) const;
  bool CheckTokenString(const std::string& Text) const;
  bool CheckToken(char C) const { return FToken == C; }

  [[noreturn]] void ExpectedTokenError(char C);
  [[noreturn]] void ExpectedExpressionError(const std::string& What);
  [[noreturn]] void InvalidExpressionError();
  [[noreturn]] void InvalidError(const std::string& Message);

  void* Owner() const { return FOwner; }
  char FieldDelimiter() const { return FFieldDelimiter; }
  void SetFieldDelimiter(char C) { FFieldDelimiter = C; }
  uint16_t ErrorCode() const { return FErrorCode; }
  void SetErrorCode(uint16_t Code) { FErrorCode = Code; }
  const std::string& ErrorDBName() const { return FErrorDBName; }
  void SetErrorDBName(const std::string& S) { FErrorDBName = S; }
  const std::string& ErrorTableName() const { return FErrorTableName; }
  void SetErrorTableName(const std::string& S) { FErrorTableName = S; }
  const std::string& ErrorContext() const { return FErrorContext; }
  void SetErrorContext(const std::string& S) { FErrorContext = S; }
  int32_t CurLine() const { return FCurLine; }
  int32_t CurColumn() const;
  const char* TokenPtr() const { return FTokenPtr; }
  char Token() const { return FToken; }

private:
  [[noreturn]] void Raise(const std::string& Message);
  char TokenStart() const { return FTokenPtr ? *FTokenPtr : '\0'; }

  void* FOwner;
  char FFieldDelimiter = '\0';
  uint16_t FErrorCode = 0;
  std::string FErrorDBName;
  std::string FErrorTableName;
  std::string FErrorContext;
  const char* FExpression = nullptr;
  const char* FPtr = nullptr;
  const char* FTokenPtr = nullptr;
  char FToken = '\0';
  const char* FStringPtr = nullptr;
  int32_t FCurLine = 0;
  const char* FLinePtr = nullptr;
};

}  // namespace qorvel
