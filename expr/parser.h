// The expression parser: a lexer over one text at a time (shared with the
// SQL statement parser) and the recursive-descent parser that turns the
// tokens into a TExpToken tree. All of its state lives in the object, so
// parsers on different threads never meet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "expr/exptoken.h"
#include "foundation/records.h"
#include "host/object.h"

namespace qorvel {

class TExpressionParser;

// What the parser needs of a prepared SQL statement that owns it: the list
// that receives the "?" parameter nodes and the sub-queries of IN (SELECT).
// The statement class implements it; a parser whose owner does not accepts
// parameters without listing them and refuses sub-selects.
class TExpressionStatement {
public:
  virtual ~TExpressionStatement() = default;
  // The parameter nodes of the parsed trees, one per "?", in the order of
  // the text. A node's FLevel is the 1-based number of its "?". The copies
  // that CASE makes of its operand keep that number and are not listed: they
  // are chained behind the listed node (FNextParameterCopy), and
  // ShareParameterValue hands them the value bound to it.
  virtual std::vector<TExpToken*>& ConstantParameters() = 0;
  // A new query registered as a sub-query of Context (the parent owns it),
  // wanting a live result, with sub-select type stSubSelect.
  virtual TObject* NewSubQuery(TObject* Context) = 0;
  // Parses the sub-query's statement from Parser's current token, with
  // CallingQuery as the calling query; raises the parser's errors.
  virtual void ParseSubQuery(TExpressionParser& Parser, TObject* SubQuery, TObject* CallingQuery) = 0;
  // The statement text the sub-query kept.
  virtual std::string SubQueryStatementText(TObject* SubQuery) = 0;
};

// Token kinds besides the single characters, which are their own code.
inline constexpr char tkEnd = 0;
inline constexpr char tkIdentifier = 1;
inline constexpr char tkBracketedName = 2;
inline constexpr char tkString = 3;
inline constexpr char tkQuotedName = 4;
inline constexpr char tkCharCode = 5;
inline constexpr char tkInteger = 6;
inline constexpr char tkDecimal = 7;

class TExpressionParser : public TObject {
public:
  explicit TExpressionParser(TObject* Owner);
  ~TExpressionParser() override;
  TExpressionParser(const TExpressionParser&) = delete;
  TExpressionParser& operator=(const TExpressionParser&) = delete;

  // ---- Text -----------------------------------------------------------------
  void FreeExpression();
  // Copies the text up to its first NUL and restarts reading at its start.
  void SetExpression(std::string_view ExpressionBuffer, int32_t LineOffset, int32_t ColumnOffset);
  std::string GetExpression() const;

  // ---- Reading --------------------------------------------------------------
  void SkipBlanks();
  void SkipComments();
  char NextToken();
  std::string TokenLiteralString() const;
  std::string SaveTokenLiteralString() const;
  std::string TokenAsString() const;
  bool TokenIsSymbol() const;
  bool TokenIsString() const;
  bool CheckTokenSymbol(std::string_view Value) const;
  bool CheckTokenString(std::string_view Value) const;
  bool CheckToken(char Value) const { return FToken == Value; }
  bool SkipToken(char Value);
  void ErrorIfNotToken(char Value);
  void ErrorIfNotSkipToken(char Value);
  void ErrorIfNotSymbol(std::string_view Value);
  char Token() const { return FToken; }
  // Where the current token starts in the text, where the token before it
  // ended, and the text: a statement nested in another keeps its own text.
  size_t TokenOffset() const { return FTokenPtr && FExpression ? static_cast<size_t>(FTokenPtr - FExpression) : 0; }
  size_t LastTokenEndOffset() const { return FLastPtr && FExpression ? static_cast<size_t>(FLastPtr - FExpression) : 0; }
  std::string_view Text() const { return FText; }

  // ---- Marks and positions ----------------------------------------------------
  void MarkStatement() { FStatementPtr = FTokenPtr; }
  void MarkExpression() { FExpressionPtr = FTokenPtr; }
  std::string StatementAsString() const;
  std::string ExpressionAsString() const;
  void MarkSaveToken();
  int32_t CurLine() const { return FCurLine; }
  int32_t CurColumn() const;
  int32_t CurSaveTokenLine() const { return FCurSaveTokenLine; }
  int32_t CurSaveTokenColumn() const;
  TExpToken* GetNewExpToken() const;

  // ---- Errors (each raises) ---------------------------------------------------
  [[noreturn]] void ExpectedTokenError(char ExpectedToken);
  [[noreturn]] void ExpectedExpressionError(std::string_view ExpectedExpression, bool Saved);
  [[noreturn]] void InvalidExpressionError(bool Saved);

  // ---- Parsing ------------------------------------------------------------------
  // Each reads from the current token and returns a new tree that the caller
  // owns; on an error the partial tree is freed first. A call from outside
  // hands the "?" nodes of its finished tree to the owning statement, and
  // empties the statement's list when it fails.
  TExpToken* ParseExpression1(TParseOptions ParseOptions);
  TExpToken* ParseExpression2(TParseOptions ParseOptions);
  TExpToken* ParseExpression3(TParseOptions ParseOptions);
  TExpToken* ParseExpression4(TParseOptions ParseOptions);
  TExpToken* ParseExpression5(TParseOptions ParseOptions);
  TExpToken* ParseExpression6(TParseOptions ParseOptions);
  TExpToken* ParseExpression7(TParseOptions ParseOptions);
  TExpToken* ParseExpression8(TParseOptions ParseOptions);
  // A SQL type name into FieldToken (type, sub-type, length or precision as
  // argument 1, scale as argument 2). False when the current token names no
  // type and IgnoreMissing.
  bool ParseDataTypeExpression(TExpToken* FieldToken, TParseOptions ParseOptions, bool IgnoreMissing);
  void CheckForAllFields(const TExpToken* ExpToken);

  // ---- Configuration --------------------------------------------------------
  TObject* Owner() const { return FOwner; }
  uint16_t FErrorCode = 0;
  std::string FErrorDBName;
  std::string FErrorTableName;
  std::string FErrorContext;
  TObject* FObjectContext = nullptr;

private:
  enum class TLevel : uint8_t { L1, L2, L3, L4, L5, L6, L7, L8 };
  TExpToken* ParseEntry(TLevel Level, TParseOptions Options);
  TExpToken* Parse(TLevel Level, TParseOptions Options);
  TExpToken* Parse1(TParseOptions O);
  TExpToken* Parse2(TParseOptions O);
  TExpToken* Parse3(TParseOptions O);
  TExpToken* Parse4(TParseOptions O);
  TExpToken* Parse5(TParseOptions O);
  TExpToken* Parse6(TParseOptions O);
  TExpToken* Parse7(TParseOptions O);
  TExpToken* Parse8(TParseOptions O);
  TExpToken* ParsePredicate(TExpToken* Left, TExpOperator Operator, TParseOptions O);
  void ParseSubSelect(TExpToken* Predicate, TParseOptions O);
  TExpToken* ParseIdentifier(TParseOptions O);
  TExpToken* ParseColumn(TParseOptions O);
  TExpToken* ParseFunction(int32_t Entry, TParseOptions O);
  TExpToken* ParseCustomFunction(const TFunctionDefinition& Definition, TParseOptions O);
  TExpToken* ParseCase(TParseOptions O);
  TExpToken* ParseNumber();
  TExpToken* ParseCharCode();
  // Adds an argument parsed at Level to Node and keeps the height of Node.
  void AddArgument(TExpToken* Node, TLevel Level, TParseOptions O, int32_t& Height);
  void Separator(std::string_view Keyword, std::string_view Message);
  // Raises the invalid-expression error at the current token when a node of
  // this height would be deeper than any walk accepts.
  void CheckHeight(int32_t Height);
  TExpressionStatement* Statement() const;
  void CollectParameters(TExpToken* Root);

  char TokenFirstChar() const { return FTokenPtr ? *FTokenPtr : '\0'; }
  void CountLineEnd(const char*& P);
  [[noreturn]] void Raise(const std::string& Message, int32_t Line, int32_t Column);
  static std::string Unquote(const char* Begin, const char* End, bool BothQuotes, char Quote);

  TObject* FOwner = nullptr;
  int32_t FSize = 0;
  std::string FText;  // the text copy, NUL-terminated by the string
  const char* FExpression = nullptr;
  const char* FPtr = nullptr;
  const char* FTokenPtr = nullptr;
  const char* FSaveTokenPtr = nullptr;
  char FToken = tkEnd;
  const char* FStringPtr = nullptr;
  const char* FStatementPtr = nullptr;
  const char* FExpressionPtr = nullptr;
  const char* FLastPtr = nullptr;
  int32_t FCurLine = 0;
  const char* FLinePtr = nullptr;
  int32_t FCurSaveTokenLine = 0;
  const char* FSaveLinePtr = nullptr;
  int32_t FColumnOffset = 0;

  // Parse state: nesting of primaries and sub-selects, height of the tree
  // the last routine returned, outside calls under way, "?" read so far
  // (all counted from SetExpression).
  int32_t FDepth = 0;
  int32_t FLastHeight = 0;
  int32_t FEntryDepth = 0;
  int32_t FParameterCount = 0;
  int64_t FCopiedNodes = 0;      // nodes CASE copied from its operands
  int32_t FListedParameter = 0;  // highest "?" number handed to the statement
};

}  // namespace qorvel
