// The syntactic half of TExpressionParser: eight precedence levels, the
// built-in vocabulary, custom functions, SQL type names, parameters and
// sub-selects. Every routine frees what it built when an error passes.
#include "expr/parser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/comparisons.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "foundation/ansicase.h"
#include "foundation/datatypes.h"
#include "foundation/textformats.h"
#include "foundation/textutils.h"

namespace qorvel {

namespace {

// Owns a partly built tree until it is handed on.
class TGuard {
public:
  explicit TGuard(TExpToken* Node = nullptr) : P(Node) {}
  ~TGuard() { FreeExpressionTokens(P); }
  TGuard(const TGuard&) = delete;
  TGuard& operator=(const TGuard&) = delete;
  TExpToken* operator->() const { return P; }
  TExpToken* Get() const { return P; }
  // Hands the tree over and leaves P null, so the destructor has nothing left to free. A caller
  // that ignores the result loses the tree.
  TExpToken* Release() { return std::exchange(P, nullptr); }
  // Public because the loops of the binary levels and ParseCase store a root here directly. Such
  // an assignment does not free the former tree, so P must be empty at that moment, by a Release
  // or because nothing was stored yet.
  TExpToken* P;
};

// Counts a scope in for as long as it lives. The destructor takes the count back on normal return
// and during an exception alike, so FDepth and FEntryDepth stay correct when an error passes
// through many levels.
class TCounter {
public:
  explicit TCounter(int32_t& Value) : FValue(Value) { ++FValue; }
  ~TCounter() { --FValue; }
  TCounter(const TCounter&) = delete;
  TCounter& operator=(const TCounter&) = delete;

private:
  int32_t& FValue;
};

// Takes away the permission for "*" and keeps all other options. The levels pass the narrowed set
// to right operands, arguments and parenthesised parts, so "*" can stand as a whole item but not
// inside a larger expression. The set is a copy; the caller's own options do not change.
TParseOptions Narrow(TParseOptions O) {
  O.Exclude(pmAllowAllFields);
  return O;
}

// A Size of 0 sets just the type. The table uses 0 where the name alone does not settle a size, as
// for LOWER or CONCAT.
void Preset(TExpToken* T, uint8_t DataType, int32_t Size) {
  T->FDataType = DataType;
  if (Size > 0) T->SetDataSize(Size);
}

// Appends Node to the argument list of Parent; frees it when that fails.
void Append(TExpToken* Parent, TExpToken* Node) {
  try {
    Parent->FArgumentExpTokens.push_back(Node);
  } catch (...) {
    FreeExpressionTokens(Node);
    throw;
  }
}

// Builds a NULL that has no token of its own in the text, so line, column and source object are
// not filled in here. The caller owns the node; ParseCase adds the source object itself.
TExpToken* NewNullConstant(const std::string& Literal) {
  TExpToken* T = new TExpToken;
  T->FTokenType = etCONST;
  T->FIsNull = true;
  T->FTokenLiteral = Literal;
  return T;
}

// The call syntaxes ParseFunction can read. In the notes L5 and L8 are the parser levels that read
// the argument, "KEYWORD|," means that either the keyword or a comma separates two arguments, and
// square brackets mark an optional part.
enum class TShape : uint8_t {
  Aggregate,
  One5,       // ( L5 )
  One8,       // ( L8 )
  Two5,       // ( L5 KEYWORD|, L5 )
  Two58,      // ( L5 KEYWORD|, L8 )
  Comma2,     // ( L5 , L5 ) with the expected-character error
  Round,      // ( L5 [ TO|, L8 ] )
  Substring,  // ( L5 FROM|, L5 [ FOR|, L5 ] )
  Replace,    // ( L5 WITH|, L5 IN|, L5 )
  Cast,
  Trim,
  AllTrim,
  Extract,
  Optional,  // [ ( ) ]
  Rand,
  If,
  IfNull,
  NullIf,
  Case,
  Coalesce,
};

// One row of the vocabulary. Keyword and Message are read for the shapes Two5 and Two58 and are
// null elsewhere, because the other shapes name their separators in ParseFunction. For Trim and
// Extract the operator is a starting value that parsing replaces with the one the text asks for.
struct TBuiltin {
  const char* Name;
  TShape Shape;
  TExpOperator Operator;
  uint8_t DataType;
  int32_t DataSize;
  const char* Keyword;
  const char* Message;
};

constexpr uint8_t S = QORVEL_STRING;
constexpr uint8_t I = QORVEL_INTEGER;
constexpr uint8_t F = QORVEL_FLOAT;
constexpr uint8_t L = QORVEL_LARGEINT;

// Synonyms such as CEIL and CEILING are separate rows with the same operator. Rows may stand in
// any order, since TBuiltinIndex sorts them, but names must be upper-case and unique for the
// search to work. ParseIdentifier looks here first, so a name added to the table can no longer
// begin an operand as a plain column name; it then needs brackets or quotes.
const TBuiltin Builtins[] = {
    {"SUM", TShape::Aggregate, eoSUM, 0, 0, nullptr, nullptr},
    {"RUNSUM", TShape::Aggregate, eoRUNSUM, 0, 0, nullptr, nullptr},
    {"AVG", TShape::Aggregate, eoAVG, 0, 0, nullptr, nullptr},
    {"STDDEV", TShape::Aggregate, eoSTDDEV, 0, 0, nullptr, nullptr},
    {"MIN", TShape::Aggregate, eoMIN, 0, 0, nullptr, nullptr},
    {"MAX", TShape::Aggregate, eoMAX, 0, 0, nullptr, nullptr},
    {"COUNT", TShape::Aggregate, eoCOUNT, 0, 0, nullptr, nullptr},
    {"LIST", TShape::Aggregate, eoLIST, 0, 0, nullptr, nullptr},
    {"LOWER", TShape::One5, eoLOWER, S, 0, nullptr, nullptr},
    {"LCASE", TShape::One5, eoLOWER, S, 0, nullptr, nullptr},
    {"UPPER", TShape::One5, eoUPPER, S, 0, nullptr, nullptr},
    {"UCASE", TShape::One5, eoUPPER, S, 0, nullptr, nullptr},
    {"LEFT", TShape::Two5, eoLEFT, S, 0, "FOR", "FOR or ,"},
    {"RIGHT", TShape::Two5, eoRIGHT, S, 0, "FOR", "FOR or ,"},
    {"REPEAT", TShape::Two5, eoREPEAT, S, 0, "FOR", "FOR or ,"},
    {"CONCAT", TShape::Two5, eoCONCAT, S, 0, "WITH", "WITH or ,"},
    {"LENGTH", TShape::One5, eoLENGTH, I, 4, nullptr, nullptr},
    {"SUBSTRING", TShape::Substring, eoSUBSTRING, S, 0, nullptr, nullptr},
    {"REPLACE", TShape::Replace, eoREPLACE, S, 0, nullptr, nullptr},
    {"POS", TShape::Two5, eoPOS, I, 4, "IN", "IN or ,"},
    {"POSITION", TShape::Two5, eoPOS, I, 4, "IN", "IN or ,"},
    {"OCCURS", TShape::Two5, eoOCCURS, I, 4, "IN", "IN or ,"},
    {"CAST", TShape::Cast, eoCAST, 0, 0, nullptr, nullptr},
    {"TRIM", TShape::Trim, eoTRIMBOTH, S, 0, nullptr, nullptr},
    {"ALLTRIM", TShape::AllTrim, eoTRIMBOTH, S, 0, nullptr, nullptr},
    {"LTRIM", TShape::AllTrim, eoTRIMLEADING, S, 0, nullptr, nullptr},
    {"RTRIM", TShape::AllTrim, eoTRIMTRAILING, S, 0, nullptr, nullptr},
    {"EXTRACT", TShape::Extract, eoEXTRACTYEAR, I, 4, nullptr, nullptr},
    {"YEARSFROMMSECS", TShape::One5, eoMSECSYEARS, I, 4, nullptr, nullptr},
    {"DAYSFROMMSECS", TShape::One5, eoMSECSDAYS, I, 4, nullptr, nullptr},
    {"HOURSFROMMSECS", TShape::One5, eoMSECSHOURS, I, 4, nullptr, nullptr},
    {"MINSFROMMSECS", TShape::One5, eoMSECSMINS, I, 4, nullptr, nullptr},
    {"SECSFROMMSECS", TShape::One5, eoMSECSSECS, I, 4, nullptr, nullptr},
    {"MSECSFROMMSECS", TShape::One5, eoMSECSMSECS, I, 4, nullptr, nullptr},
    {"ABS", TShape::One5, eoABS, 0, 0, nullptr, nullptr},
    {"ROUND", TShape::Round, eoROUND, 0, 0, nullptr, nullptr},
    {"MOD", TShape::Comma2, eoMOD, 0, 0, nullptr, nullptr},
    {"ACOS", TShape::One5, eoACOS, F, 8, nullptr, nullptr},
    {"ASIN", TShape::One5, eoASIN, F, 8, nullptr, nullptr},
    {"ATAN", TShape::One5, eoATAN, F, 8, nullptr, nullptr},
    {"ATAN2", TShape::Comma2, eoATAN2, F, 8, nullptr, nullptr},
    {"CEILING", TShape::One5, eoCEILING, L, 8, nullptr, nullptr},
    {"CEIL", TShape::One5, eoCEILING, L, 8, nullptr, nullptr},
    {"COS", TShape::One5, eoCOS, F, 8, nullptr, nullptr},
    {"COT", TShape::One5, eoCOT, F, 8, nullptr, nullptr},
    {"DEGREES", TShape::One5, eoDEGREES, F, 8, nullptr, nullptr},
    {"EXP", TShape::One5, eoEXP, F, 8, nullptr, nullptr},
    {"FLOOR", TShape::One5, eoFLOOR, L, 8, nullptr, nullptr},
    {"LOG", TShape::One5, eoLOG, F, 8, nullptr, nullptr},
    {"LOG10", TShape::One5, eoLOG10, F, 8, nullptr, nullptr},
    {"PI", TShape::Optional, eoPI, F, 8, nullptr, nullptr},
    {"POWER", TShape::Two5, eoPOWER, F, 8, "TO", "TO or ,"},
    {"RADIANS", TShape::One5, eoRADIANS, F, 8, nullptr, nullptr},
    {"RAND", TShape::Rand, eoRAND, F, 8, nullptr, nullptr},
    {"SIGN", TShape::One5, eoSIGN, I, 4, nullptr, nullptr},
    {"SIN", TShape::One5, eoSIN, F, 8, nullptr, nullptr},
    {"SQRT", TShape::One5, eoSQRT, F, 8, nullptr, nullptr},
    {"TAN", TShape::One5, eoTAN, F, 8, nullptr, nullptr},
    {"TRUNCATE", TShape::Round, eoTRUNCATE, 0, 0, nullptr, nullptr},
    {"TRUNC", TShape::Round, eoTRUNCATE, 0, 0, nullptr, nullptr},
    {"IF", TShape::If, eoIF, 0, 0, nullptr, nullptr},
    {"IFNULL", TShape::IfNull, eoIFNULL, 0, 0, nullptr, nullptr},
    {"NULLIF", TShape::NullIf, eoNULLIF, 0, 0, nullptr, nullptr},
    {"CASE", TShape::Case, eoCASE, 0, 0, nullptr, nullptr},
    {"COALESCE", TShape::Coalesce, eoCOALESCE, 0, 0, nullptr, nullptr},
    {"TEXTSEARCH", TShape::Two58, eoTEXTSEARCH, QORVEL_BOOLEAN, 0, "IN", "IN or ,"},
    {"TEXTOCCURS", TShape::Two58, eoTEXTOCCURS, QORVEL_WORD, 0, "IN", "IN or ,"},
    {"LASTAUTOINC", TShape::One8, eoLASTAUTOINC, I, 4, nullptr, nullptr},
    {"IDENT_CURRENT", TShape::One8, eoIDENTCURRENT, I, 4, nullptr, nullptr},
    {"CURRENT_DATE", TShape::Optional, eoCURDATE, QORVEL_DATE, 4, nullptr, nullptr},
    {"CURRENT_TIME", TShape::Optional, eoCURTIME, QORVEL_TIME, 4, nullptr, nullptr},
    {"CURRENT_TIMESTAMP", TShape::Optional, eoCURTIMESTAMP, QORVEL_TIMESTAMP, 8, nullptr, nullptr},
    {"CURRENT_GUID", TShape::Optional, eoCURGUID, S, 39, nullptr, nullptr},
};
constexpr int32_t BuiltinCount = static_cast<int32_t>(sizeof(Builtins) / sizeof(Builtins[0]));

// Compares a token with an upper-case keyword under the locale-0 case map.
int CompareWord(std::string_view Token, const char* Keyword) {
  const size_t N = std::strlen(Keyword);
  const size_t M = Token.size() < N ? Token.size() : N;
  for (size_t K = 0; K < M; ++K) {
    // Only the token is folded to upper case. The keyword is compared as it stands, so one written
    // with lower-case letters would never match.
    const uint8_t A = AnsiUpperChar(static_cast<uint8_t>(Token[K]));
    const uint8_t B = static_cast<uint8_t>(Keyword[K]);
    if (A != B) return A < B ? -1 : 1;
  }
  // When the common part is equal the shorter word sorts first, as with strcmp. CEIL against
  // CEILING agrees on 4 characters and gives -1 because 4 < 7. The binary search depends on this
  // order being the same one the index was sorted by.
  return Token.size() < N ? -1 : (Token.size() > N ? 1 : 0);
}

// Positions of the vocabulary in name order, for a binary search.
struct TBuiltinIndex {
  int32_t Order[BuiltinCount];
  TBuiltinIndex() {
    for (int32_t K = 0; K < BuiltinCount; ++K) Order[K] = K;
    std::sort(Order, Order + BuiltinCount,
              [](int32_t A, int32_t B) { return std::strcmp(Builtins[A].Name, Builtins[B].Name) < 0; });
  }
  // Returns the row number in Builtins, not the position in Order, or -1 when the word is not
  // built in. The comparison ignores case through CompareWord, so the sorted upper-case names can
  // be searched with the word as typed.
  int32_t Find(std::string_view Word) const {
    int32_t Lo = 0, Hi = BuiltinCount - 1;
    while (Lo <= Hi) {
      const int32_t Mid = (Lo + Hi) / 2;
      const int C = CompareWord(Word, Builtins[Order[Mid]].Name);
      if (C == 0) return Order[Mid];
      if (C < 0)
        Hi = Mid - 1;
      else
        Lo = Mid + 1;
    }
    return -1;
  }
};
const TBuiltinIndex BuiltinIndex;

// The order must follow the consecutive operators that begin at eoEXTRACTYEAR, because
// ParseFunction adds the index found here to that value: DAY is entry 3 and becomes eoEXTRACTYEAR
// + 3. The search loop there runs over a fixed 10 entries and has to change together with this
// list.
const char* const ExtractParts[] = {"YEAR",      "MONTH", "WEEK",   "DAY",    "DAYOFWEEK",
                                    "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND", "MSECOND"};

struct TTypeName {
  const char* Name;
  uint8_t DataType;
  int16_t SubType;  // -1: not set
  // What may follow the type name: Identity allows the word IDENTITY, Precision allows a
  // parenthesised pair and Length demands one parenthesised value.
  enum : uint8_t { None, Identity, Precision, Length } Arguments;
};
// The first matching row wins. A subtype of 0, as for VARCHAR and BLOB, is written into the token,
// while -1 leaves the token's subtype as it was.
const TTypeName TypeNames[] = {
    {"SMALLINT", QORVEL_SMALLINT, -1, TTypeName::None},
    {"WORD", QORVEL_WORD, -1, TTypeName::None},
    {"INTEGER", QORVEL_INTEGER, -1, TTypeName::Identity},
    {"INT", QORVEL_INTEGER, -1, TTypeName::Identity},
    {"LARGEINT", QORVEL_LARGEINT, -1, TTypeName::None},
    {"AUTOINC", QORVEL_INTEGER, QORVEL_AUTOINC, TTypeName::None},
    {"DECIMAL", QORVEL_BCD, -1, TTypeName::Precision},
    {"NUMERIC", QORVEL_BCD, -1, TTypeName::Precision},
    {"FLOAT", QORVEL_FLOAT, -1, TTypeName::Precision},
    {"MONEY", QORVEL_FLOAT, QORVEL_MONEY, TTypeName::None},
    {"CHARACTER", QORVEL_STRING, QORVEL_FIXEDCHAR, TTypeName::Length},
    {"CHAR", QORVEL_STRING, QORVEL_FIXEDCHAR, TTypeName::Length},
    {"VARCHAR", QORVEL_STRING, 0, TTypeName::Length},
    {"WIDECHAR", QORVEL_STRING, QORVEL_WIDECHAR, TTypeName::Length},
    {"GUID", QORVEL_STRING, QORVEL_GUID, TTypeName::None},
    {"BYTES", QORVEL_BYTES, -1, TTypeName::Length},
    {"BINARY", QORVEL_BYTES, -1, TTypeName::Length},
    {"VARBYTES", QORVEL_VARBYTES, -1, TTypeName::Length},
    {"VARBINARY", QORVEL_VARBYTES, -1, TTypeName::Length},
    {"DATE", QORVEL_DATE, -1, TTypeName::None},
    {"TIME", QORVEL_TIME, -1, TTypeName::None},
    {"TIMESTAMP", QORVEL_TIMESTAMP, -1, TTypeName::None},
    {"BOOLEAN", QORVEL_BOOLEAN, -1, TTypeName::None},
    {"BOOL", QORVEL_BOOLEAN, -1, TTypeName::None},
    {"BIT", QORVEL_BOOLEAN, -1, TTypeName::None},
    {"BLOB", QORVEL_BLOB, 0, TTypeName::None},
    {"LONGVARBINARY", QORVEL_BLOB, 0, TTypeName::None},
    {"LONGVARCHAR", QORVEL_BLOB, QORVEL_MEMO, TTypeName::None},
    {"MEMO", QORVEL_BLOB, QORVEL_MEMO, TTypeName::None},
    {"GRAPHIC", QORVEL_BLOB, QORVEL_GRAPHIC, TTypeName::None},
};

// Walks left, right and argument links with a list of its own instead of recursion, so a tall tree
// costs no call stack. A null root gives 0, which is what ParseCase gets when a CASE has no
// operand.
int64_t CountNodes(const TExpToken* Root) {
  int64_t Count = 0;
  std::vector<const TExpToken*> Pending;
  if (Root) Pending.push_back(Root);
  while (!Pending.empty()) {
    const TExpToken* Node = Pending.back();
    Pending.pop_back();
    ++Count;
    if (Node->FLeftExpToken) Pending.push_back(Node->FLeftExpToken);
    if (Node->FRightExpToken) Pending.push_back(Node->FRightExpToken);
    for (const TExpToken* A : Node->FArgumentExpTokens)
      if (A) Pending.push_back(A);
  }
  return Count;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries from outside

TExpToken* TExpressionParser::ParseExpression1(TParseOptions O) { return ParseEntry(TLevel::L1, O); }
TExpToken* TExpressionParser::ParseExpression2(TParseOptions O) { return ParseEntry(TLevel::L2, O); }
TExpToken* TExpressionParser::ParseExpression3(TParseOptions O) { return ParseEntry(TLevel::L3, O); }
TExpToken* TExpressionParser::ParseExpression4(TParseOptions O) { return ParseEntry(TLevel::L4, O); }
TExpToken* TExpressionParser::ParseExpression5(TParseOptions O) { return ParseEntry(TLevel::L5, O); }
TExpToken* TExpressionParser::ParseExpression6(TParseOptions O) { return ParseEntry(TLevel::L6, O); }
TExpToken* TExpressionParser::ParseExpression7(TParseOptions O) { return ParseEntry(TLevel::L7, O); }
TExpToken* TExpressionParser::ParseExpression8(TParseOptions O) { return ParseEntry(TLevel::L8, O); }

// Gives null when the parser's owner is not a statement. Parameters are then not listed and
// sub-selects are refused, while the rest of the grammar works unchanged.
TExpressionStatement* TExpressionParser::Statement() const { return dynamic_cast<TExpressionStatement*>(FOwner); }

// Common path of the eight public entries. Entries can nest, so only the outermost call, which
// finds FEntryDepth at 0, gathers the parameters of the finished tree. ParseSubSelect sets the
// depth to 0 for the time of a sub-query, which makes that query's expressions outermost calls
// too. The caller owns the returned tree.
TExpToken* TExpressionParser::ParseEntry(TLevel Level, TParseOptions O) {
  const bool Top = FEntryDepth == 0;
  TExpToken* Result = nullptr;
  try {
    // Declared inside the try block so that the depth is already back when the handler runs. Top
    // had to be read earlier, because this line changes the value it tests.
    TCounter Entry(FEntryDepth);
    Result = Parse(Level, O);
    if (Top) CollectParameters(Result);
  } catch (...) {
    // Result is still null when Parse itself failed, as the guards below freed their parts. It
    // holds a complete tree when CollectParameters raised the error, and that tree would otherwise
    // be lost.
    FreeExpressionTokens(Result);
    // The statement's list may hold nodes of trees that are gone now.
    if (Top)
      if (TExpressionStatement* Stmt = Statement()) {
        Stmt->ConstantParameters().clear();
        // Goes with the clearing of the list: the number is the highest one listed, and
        // CollectParameters uses it to decide whether new entries can simply be appended.
        FListedParameter = 0;
      }
    throw;
  }
  return Result;
}

// Lists the "?" nodes of a finished tree with the statement, in ascending parameter number. The
// list does not own the nodes, so the trees must outlive their use through it. Without a
// statement, or without a tree, nothing happens.
void TExpressionParser::CollectParameters(TExpToken* Root) {
  TExpressionStatement* Stmt = Statement();
  if (!Stmt || !Root) return;
  std::vector<TExpToken*> Found;
  std::vector<TExpToken*> Pending{Root};
  while (!Pending.empty()) {
    TExpToken* Node = Pending.back();
    Pending.pop_back();
    // Parse8 stores the number of a "?" in FLevel, counting up before it assigns, and that number
    // is what tells a parameter from an ordinary constant here.
    if (Node->FTokenType == etCONST && Node->FLevel > 0) Found.push_back(Node);
    // Arguments, right, left pushed in reverse so that they come out in order.
    for (auto It = Node->FArgumentExpTokens.rbegin(); It != Node->FArgumentExpTokens.rend(); ++It)
      if (*It) Pending.push_back(*It);
    if (Node->FRightExpToken) Pending.push_back(Node->FRightExpToken);
    if (Node->FLeftExpToken) Pending.push_back(Node->FLeftExpToken);
  }
  if (Found.empty()) return;
  auto ByNumber = [](const TExpToken* A, const TExpToken* B) { return A->FLevel < B->FLevel; };
  // Copies of one parameter share a number, and the stable sort keeps them in the order of the
  // tree walk. For CASE ? WHEN 1 THEN ? WHEN 2 THEN 5 END the sorted numbers are 1, 1, 2: the
  // first 1 and the 2 get listed, and the second 1 is chained behind the first.
  std::stable_sort(Found.begin(), Found.end(), ByNumber);
  // One entry per "?": the first node of a number is listed, the copies of
  // it that CASE made are chained behind it.
  std::vector<TExpToken*> Listed;
  TExpToken* Last = nullptr;
  for (TExpToken* Node : Found) {
    // Cleared before linking, so that the chain ends at the last copy whatever the node held
    // before.
    Node->FNextParameterCopy = nullptr;
    if (Listed.empty() || Listed.back()->FLevel != Node->FLevel) {
      Listed.push_back(Node);
    } else {
      Last->FNextParameterCopy = Node;
    }
    // Moves on for copies as well, so a third copy is hung behind the second instead of replacing
    // it behind the first.
    Last = Node;
  }
  Found.swap(Listed);
  std::vector<TExpToken*>& List = Stmt->ConstantParameters();
  // The listed nodes are only looked at when a sub-select's parameters came
  // first; they belong to trees of this statement that are still alive then.
  const bool InOrder = List.empty() || FListedParameter <= Found.front()->FLevel;
  // Found is sorted, so its last element has the highest number. The order test above needs the
  // old value and therefore has to come before this line.
  FListedParameter = std::max(FListedParameter, Found.back()->FLevel);
  // Remembers where the new entries start, so it must be taken before the insert. Both halves are
  // sorted, as the merge requires. In a = ? AND b IN (SELECT ... WHERE c = ?) the sub-select lists
  // number 2 first; the outer tree then brings 1, the test 2 <= 1 fails and the merge yields 1, 2.
  const auto Middle = static_cast<std::ptrdiff_t>(List.size());
  List.insert(List.end(), Found.begin(), Found.end());
  // A sub-select's parameters were listed before the outer tree finished.
  if (!InOrder) std::inplace_merge(List.begin(), List.begin() + Middle, List.end(), ByNumber);
}

// Internal dispatch for nested parts. It leaves FEntryDepth alone and gathers no parameters, so
// arguments must come through here and not through ParseEntry.
TExpToken* TExpressionParser::Parse(TLevel Level, TParseOptions O) {
  switch (Level) {
    case TLevel::L1: return Parse1(O);
    case TLevel::L2: return Parse2(O);
    case TLevel::L3: return Parse3(O);
    case TLevel::L4: return Parse4(O);
    case TLevel::L5: return Parse5(O);
    case TLevel::L6: return Parse6(O);
    case TLevel::L7: return Parse7(O);
    case TLevel::L8: return Parse8(O);
  }
  return nullptr;
}

// Bounds the height of the built tree, while FDepth bounds the nesting of the parser's own calls.
// Both are needed: a long chain such as a + b + c is read by a loop without deeper nesting, yet
// its tree grows by one level per operator.
void TExpressionParser::CheckHeight(int32_t Height) {
  if (Height > MaxExpressionDepth) InvalidExpressionError(false);
}

// Refuses "*", with or without a table name, as a left operand. The left side is parsed before its
// operator is seen, when "*" may still be a legal item, so Narrow cannot catch this case.
void TExpressionParser::CheckForAllFields(const TExpToken* ExpToken) {
  if (ExpToken && ExpToken->FTokenType == etFIELD && ExpToken->FFieldName == "*") InvalidExpressionError(true);
}

// Parses one argument, hands it to Node and raises Height to the tallest argument so far.
// FLastHeight must be read straight after the parse, because the next one overwrites it. The
// caller adds the level of the function node itself.
void TExpressionParser::AddArgument(TExpToken* Node, TLevel Level, TParseOptions O, int32_t& Height) {
  Append(Node, Parse(Level, O));
  Height = std::max(Height, FLastHeight);
}

// Lets both spellings through, so LEFT(x FOR 3) and LEFT(x, 3) give the same tree, and steps over
// the separator. Message is the text of the error when neither is found.
void TExpressionParser::Separator(std::string_view Keyword, std::string_view Message) {
  if (CheckTokenSymbol(Keyword) || CheckToken(',')) {
    NextToken();
    return;
  }
  ExpectedExpressionError(Message, false);
}

// ---------------------------------------------------------------------------
// Levels 1 to 7

TExpToken* TExpressionParser::Parse1(TParseOptions O) {
  // Levels 1, 2, 5 and 6 share this loop. The tree so far becomes the left operand of the next
  // operator, so a OR b OR c is read as (a OR b) OR c.
  TGuard Left(Parse2(O));
  int32_t Height = FLastHeight;
  while (CheckTokenSymbol("OR")) {
    CheckForAllFields(Left.Get());
    // The new node will be at least this high, so a chain that is too long is stopped before
    // another node is allocated.
    CheckHeight(Height + 1);
    MarkSaveToken();
    TGuard Node(GetNewExpToken());
    Node->FTokenType = etBINARY;
    Node->FTokenOperator = eoOR;
    Node->FDataType = QORVEL_BOOLEAN;
    // The left tree moves into the node before the right side is parsed. If that parse fails, the
    // node's guard frees both.
    Node->FLeftExpToken = Left.Release();
    NextToken();
    Node->FRightExpToken = Parse2(Narrow(O));
    // FLastHeight is the height of the right operand just parsed. For a OR b OR c the first round
    // gives max(1, 1) + 1 = 2 and the second max(2, 1) + 1 = 3.
    Height = std::max(Height, FLastHeight) + 1;
    CheckHeight(Height);
    Left.P = Node.Release();
  }
  FLastHeight = Height;
  return Left.Release();
}

// AND binds tighter than OR because Parse1 fetches its operands here: a OR b AND c becomes a OR (b
// AND c).
TExpToken* TExpressionParser::Parse2(TParseOptions O) {
  TGuard Left(Parse3(O));
  int32_t Height = FLastHeight;
  while (CheckTokenSymbol("AND")) {
    CheckForAllFields(Left.Get());
    CheckHeight(Height + 1);
    MarkSaveToken();
    TGuard Node(GetNewExpToken());
    Node->FTokenType = etBINARY;
    Node->FTokenOperator = eoAND;
    Node->FDataType = QORVEL_BOOLEAN;
    Node->FLeftExpToken = Left.Release();
    NextToken();
    Node->FRightExpToken = Parse3(Narrow(O));
    Height = std::max(Height, FLastHeight) + 1;
    CheckHeight(Height);
    Left.P = Node.Release();
  }
  FLastHeight = Height;
  return Left.Release();
}

// Handles NOT in front of an operand. It covers exactly one comparison or predicate, so NOT a = b
// is NOT (a = b), and NOT a AND b is (NOT a) AND b. Without NOT the call passes straight on to
// Parse4.
TExpToken* TExpressionParser::Parse3(TParseOptions O) {
  if (!CheckTokenSymbol("NOT")) return Parse4(O);
  MarkSaveToken();
  TGuard Node(GetNewExpToken());
  Node->FTokenType = etUNARY;
  Node->FTokenOperator = eoNOT;
  Node->FDataType = QORVEL_BOOLEAN;
  NextToken();
  Node->FLeftExpToken = Parse4(Narrow(O));
  FLastHeight += 1;
  CheckHeight(FLastHeight);
  return Node.Release();
}

// Reads an operand and at most one comparison or predicate behind it. There is no loop, so
// comparisons do not chain. The left side gets the full options, which lets a lone "*" through
// when nothing follows it.
TExpToken* TExpressionParser::Parse4(TParseOptions O) {
  TGuard Left(Parse5(O));
  const int32_t LeftHeight = FLastHeight;
  const TParseOptions N = Narrow(O);
  // BETWEEN, LIKE, IN, IS and their NOT forms need this option; the plain comparisons do not.
  const bool Ext = O.Contains(pmAllowExtPredicates);

  auto Comparison = [&](TExpOperator Operator) {
    CheckForAllFields(Left.Get());
    CheckHeight(LeftHeight + 1);
    MarkSaveToken();
    TGuard Node(GetNewExpToken());
    Node->FTokenType = etBINARY;
    Node->FTokenOperator = Operator;
    Node->FDataType = QORVEL_BOOLEAN;
    Node->FLeftExpToken = Left.Release();
    NextToken();
    // Two-character operators are two tokens, blanks between them allowed.
    TExpOperator Second = eoNOTDEFINED;
    // "<>" and "><" both mean not equal, "<=" and ">=" are joined as usual. "=<" is not an
    // operator: after "=" the "<" reaches Parse8, which expects an expression and raises the
    // error.
    if (Operator == eoLT) Second = CheckToken('>') ? eoNE : (CheckToken('=') ? eoLE : eoNOTDEFINED);
    if (Operator == eoGT) Second = CheckToken('<') ? eoNE : (CheckToken('=') ? eoGE : eoNOTDEFINED);
    if (Second != eoNOTDEFINED) {
      Node->FTokenOperator = Second;
      Node->FTokenLiteral = SaveTokenLiteralString();
      NextToken();
    }
    Node->FRightExpToken = Parse5(N);
    FLastHeight = std::max(LeftHeight, FLastHeight) + 1;
    CheckHeight(FLastHeight);
    return Node.Release();
  };

  if (CheckToken('=')) return Comparison(eoEQ);
  if (CheckToken('<')) return Comparison(eoLT);
  if (CheckToken('>')) return Comparison(eoGT);

  // This NOT stands behind an operand and belongs to the predicate, unlike the prefix NOT of
  // Parse3. A word other than BETWEEN, LIKE or IN is an error, so Operator has a value wherever it
  // is used.
  if (CheckTokenSymbol("NOT")) {
    CheckForAllFields(Left.Get());
    MarkSaveToken();
    NextToken();
    TExpOperator Operator;
    if (CheckTokenSymbol("BETWEEN"))
      Operator = eoNOTBETWEEN;
    else if (CheckTokenSymbol("LIKE"))
      Operator = eoNOTLIKE;
    else if (CheckTokenSymbol("IN"))
      Operator = eoNOTIN;
    else
      ExpectedExpressionError("expression", false);
    if (!Ext) InvalidExpressionError(true);
    return ParsePredicate(Left.Release(), Operator, O);
  }
  for (auto [Word, Operator] : {std::pair{"BETWEEN", eoBETWEEN}, std::pair{"LIKE", eoLIKE}, std::pair{"IN", eoIN}}) {
    if (!CheckTokenSymbol(Word)) continue;
    CheckForAllFields(Left.Get());
    if (!Ext) InvalidExpressionError(false);
    MarkSaveToken();
    return ParsePredicate(Left.Release(), Operator, O);
  }
  if (CheckTokenSymbol("IS")) {
    CheckForAllFields(Left.Get());
    MarkSaveToken();
    if (!Ext) InvalidExpressionError(true);
    CheckHeight(LeftHeight + 1);
    NextToken();
    // IS NULL is built as an ordinary comparison with a NULL constant on the right, eoEQ for IS
    // NULL and eoNE for IS NOT NULL.
    TExpOperator Operator = eoEQ;
    if (CheckTokenSymbol("NOT")) {
      NextToken();
      if (!CheckTokenSymbol("NULL")) ExpectedExpressionError("NULL", false);
      Operator = eoNE;
    } else if (!CheckTokenSymbol("NULL")) {
      ExpectedExpressionError("NULL or NOT", false);
    }
    TGuard Node(GetNewExpToken());
    Node->FTokenType = etBINARY;
    Node->FTokenOperator = Operator;
    Node->FDataType = QORVEL_BOOLEAN;
    Node->FLeftExpToken = Left.Release();
    Node->FRightExpToken = NewNullConstant("");
    NextToken();
    // The NULL constant has height 1, which never exceeds that of the left operand, so no maximum
    // is needed.
    FLastHeight = LeftHeight + 1;
    return Node.Release();
  }
  FLastHeight = LeftHeight;
  return Left.Release();
}

// The saved token is the predicate's first token, the current token its
// keyword (LIKE, BETWEEN or IN).
TExpToken* TExpressionParser::ParsePredicate(TExpToken* LeftOperand, TExpOperator Operator, TParseOptions O) {
  // Takes ownership at once, so the operand is freed even when the height check two lines on
  // raises an error.
  TGuard Left(LeftOperand);
  // Relies on nothing having been parsed since the left operand: FLastHeight still describes it. A
  // parse added before the call would break this.
  const int32_t LeftHeight = FLastHeight;
  CheckHeight(LeftHeight + 1);
  const TParseOptions N = Narrow(O);
  TGuard Node(GetNewExpToken());
  Node->FTokenType = etEXTBINARY;
  Node->FTokenOperator = Operator;
  Node->FDataType = QORVEL_BOOLEAN;
  // The tested operand is argument 0 and the rest follow in text order, so a BETWEEN 1 AND 9 holds
  // a, 1, 9 and a LIKE with ESCAPE holds three arguments as well.
  Append(Node.Get(), Left.Release());
  int32_t Height = LeftHeight;
  NextToken();
  switch (Operator) {
    case eoBETWEEN:
    case eoNOTBETWEEN:
      // The bounds are read at level 5, below AND, so the separating AND is not swallowed as a
      // logical operator. In a BETWEEN 1 AND 2 AND b the second AND is left for Parse2.
      AddArgument(Node.Get(), TLevel::L5, N, Height);
      ErrorIfNotSymbol("AND");
      NextToken();
      AddArgument(Node.Get(), TLevel::L5, N, Height);
      break;
    case eoLIKE:
    case eoNOTLIKE:
      AddArgument(Node.Get(), TLevel::L5, N, Height);
      if (CheckTokenSymbol("ESCAPE")) {
        NextToken();
        AddArgument(Node.Get(), TLevel::L8, N, Height);
      }
      break;
    default:  // IN, NOT IN
      ErrorIfNotSkipToken('(');
      if (CheckTokenSymbol("SELECT")) {
        // A sub-select gets an operator of its own, so that argument 1 is taken as a query and not
        // as the first value of a list.
        Node->FTokenOperator = Operator == eoIN ? eoSUBIN : eoNOTSUBIN;
        ParseSubSelect(Node.Get(), O);
      } else {
        do {
          // Runs at least once, so an empty list fails: Parse8 meets the ")" where it expects an
          // expression.
          AddArgument(Node.Get(), TLevel::L5, N, Height);
        } while (SkipToken(','));
      }
      ErrorIfNotSkipToken(')');
      break;
  }
  // Height was not raised for a sub-select. Its field node counts as a leaf and the expressions of
  // the query have their own limits.
  FLastHeight = Height + 1;
  CheckHeight(FLastHeight);
  return Node.Release();
}

void TExpressionParser::ParseSubSelect(TExpToken* Predicate, TParseOptions O) {
  if (!O.Contains(pmAllowSubSelects)) InvalidExpressionError(false);
  TExpressionStatement* Stmt = Statement();
  // Only a prepared statement can parse the sub-query.
  if (!Stmt) InvalidExpressionError(false);
  // Shares the counter of Parse8, and FDepth is not reset for the sub-query. Queries nested in
  // queries and the parentheses around them therefore draw on one limit.
  TCounter Nesting(FDepth);
  if (FDepth > MaxExpressionDepth) InvalidExpressionError(false);
  MarkSaveToken();
  TExpToken* Node = GetNewExpToken();
  Node->FTokenType = etFIELD;
  // Attached to the predicate before the query is created, so the caller's guard frees the node if
  // a later step fails.
  Predicate->SetArgumentExpToken(1, Node);
  TObject* Outer = FObjectContext;
  TObject* SubQuery = Stmt->NewSubQuery(Outer);
  Node->FSourceObject = SubQuery;
  const int32_t Entries = FEntryDepth;
  FObjectContext = SubQuery;
  FEntryDepth = 0;  // the sub-query's expressions are finished trees of their own
  try {
    Stmt->ParseSubQuery(*this, SubQuery, Outer);
  } catch (...) {
    FObjectContext = Outer;
    // Must happen on the error path too. The outer ParseEntry still takes one off this counter;
    // from 0 it would fall to -1, and the next entry would no longer see itself as the outermost
    // one.
    FEntryDepth = Entries;
    throw;
  }
  FObjectContext = Outer;
  FEntryDepth = Entries;
  Node->FTokenLiteral = Stmt->SubQueryStatementText(SubQuery);
}

TExpToken* TExpressionParser::Parse5(TParseOptions O) {
  TGuard Left(Parse6(O));
  int32_t Height = FLastHeight;
  while (CheckToken('+') || CheckToken('-') || CheckToken('|')) {
    CheckForAllFields(Left.Get());
    CheckHeight(Height + 1);
    MarkSaveToken();
    TGuard Node(GetNewExpToken());
    Node->FTokenType = etBINARY;
    // "+" and "||" share eoADD; for "||" the literal is replaced below with the text of both bars.
    Node->FTokenOperator = CheckToken('-') ? eoSUB : eoADD;
    // The left operand's type is a first value. It has to be read while Left still holds the tree,
    // since Release empties the guard.
    Node->FDataType = Left->FDataType;
    // Noted now because NextToken moves off the first bar, and a single "|" must be told from "||"
    // afterwards.
    const bool Concat = CheckToken('|');
    NextToken();
    if (Concat) {
      ErrorIfNotToken('|');
      Node->FTokenLiteral = SaveTokenLiteralString();
      NextToken();
    }
    Node->FLeftExpToken = Left.Release();
    Node->FRightExpToken = Parse6(Narrow(O));
    Height = std::max(Height, FLastHeight) + 1;
    CheckHeight(Height);
    Left.P = Node.Release();
  }
  FLastHeight = Height;
  return Left.Release();
}

TExpToken* TExpressionParser::Parse6(TParseOptions O) {
  TGuard Left(Parse7(O));
  int32_t Height = FLastHeight;
  // MOD behind an operand is an operator with left and right links. MOD(a, b) at the start of an
  // operand never gets here; Parse8 finds it in the vocabulary and builds a function node with
  // arguments.
  while (CheckToken('*') || CheckToken('/') || CheckTokenSymbol("MOD")) {
    CheckForAllFields(Left.Get());
    CheckHeight(Height + 1);
    MarkSaveToken();
    TGuard Node(GetNewExpToken());
    Node->FTokenType = etBINARY;
    Node->FTokenOperator = CheckToken('*') ? eoMUL : (CheckToken('/') ? eoDIV : eoMOD);
    Node->FDataType = Left->FDataType;
    Node->FLeftExpToken = Left.Release();
    NextToken();
    Node->FRightExpToken = Parse7(Narrow(O));
    Height = std::max(Height, FLastHeight) + 1;
    CheckHeight(Height);
    Left.P = Node.Release();
  }
  FLastHeight = Height;
  return Left.Release();
}

TExpToken* TExpressionParser::Parse7(TParseOptions O) {
  if (!CheckToken('+') && !CheckToken('-')) return Parse8(O);
  MarkSaveToken();
  TGuard Node(GetNewExpToken());
  Node->FTokenType = etUNARY;
  Node->FTokenOperator = CheckToken('-') ? eoMINUS : eoPLUS;
  NextToken();
  // The operand comes from Parse8, so a second sign is refused unless it is put in parentheses, as
  // in -(-5). The sign stays a node of its own and is not folded into the number.
  Node->FLeftExpToken = Parse8(Narrow(O));
  Node->FDataType = Node->FLeftExpToken->FDataType;
  Node->FTokenLiteral += Node->FLeftExpToken->FTokenLiteral;
  FLastHeight += 1;
  CheckHeight(FLastHeight);
  return Node.Release();
}

// ---------------------------------------------------------------------------
// Level 8

TExpToken* TExpressionParser::Parse8(TParseOptions O) {
  // Parentheses and function arguments return to the upper levels by way of this method, so
  // counting here limits how deep the parser's calls can nest.
  TCounter Nesting(FDepth);
  if (FDepth > MaxExpressionDepth) InvalidExpressionError(false);
  MarkSaveToken();
  // Height of a leaf. Branches that parse further operands overwrite it. Parentheses add no node,
  // so the inner height simply stays in place.
  FLastHeight = 1;
  switch (FToken) {
    case tkIdentifier:
      return ParseIdentifier(O);
    case tkBracketedName:
    case tkQuotedName:
      return ParseColumn(O);
    case tkString: {
      TGuard Node(GetNewExpToken());
      Node->FTokenType = etCONST;
      Node->FDataType = QORVEL_STRING;
      const std::string Value = TokenAsString();
      if (Value.empty()) {
        // An empty string literal becomes a NULL of type string.
        Node->FIsNull = true;
        Node->SetDataSize(1);
      } else {
        // The size includes the closing zero byte: 'abc' takes 4 bytes.
        Node->SetDataSize(static_cast<int32_t>(Value.size() + 1));
        std::memcpy(Node->FValue, Value.c_str(), Value.size() + 1);
      }
      NextToken();
      return Node.Release();
    }
    case tkCharCode:
      return ParseCharCode();
    case tkInteger:
    case tkDecimal:
      return ParseNumber();
    case '(': {
      NextToken();
      TGuard Inner(Parse1(Narrow(O)));
      ErrorIfNotSkipToken(')');
      return Inner.Release();
    }
    case '*': {
      if (!O.Contains(pmAllowAllFields)) InvalidExpressionError(false);
      TGuard Node(GetNewExpToken());
      Node->FTokenType = etFIELD;
      Node->FFieldName = "*";
      NextToken();
      return Node.Release();
    }
    case '?': {
      if (!O.Contains(pmAllowParameters)) InvalidExpressionError(false);
      TGuard Node(GetNewExpToken());
      Node->FTokenType = etCONST;
      Node->FIsNull = true;
      // Numbers follow the reading order of the text. The data type is left open, as a "?" says
      // nothing about it.
      Node->FLevel = ++FParameterCount;
      NextToken();
      return Node.Release();
    }
    default:
      ExpectedExpressionError("expression", false);
  }
}

TExpToken* TExpressionParser::ParseCharCode() {
  // The digits after "#": none, or a value above 255, is no character.
  int32_t Value = -1;
  for (const char* P = FTokenPtr + 1; P < FPtr; ++P) {
    Value = (Value < 0 ? 0 : Value) * 10 + (*P - '0');
    // Stops as soon as the value is too large, so a long row of digits cannot overflow. #65 gives
    // 65, while #300 runs through 3, 30 and 300, stops and is refused below. A bare "#" leaves
    // Value at -1.
    if (Value > 255) break;
  }
  if (Value < 0 || Value > 255) ExpectedExpressionError("character constant", false);
  TGuard Node(GetNewExpToken());
  Node->FTokenType = etCONST;
  Node->FDataType = QORVEL_STRING;
  Node->SetDataSize(2);
  Node->FValue[0] = static_cast<uint8_t>(Value);
  Node->FValue[1] = 0;
  NextToken();
  return Node.Release();
}

TExpToken* TExpressionParser::ParseNumber() {
  const std::string_view Text(FTokenPtr, static_cast<size_t>(FPtr - FTokenPtr));
  TGuard Node(GetNewExpToken());
  Node->FTokenType = etCONST;
  bool Done = false;
  if (FToken == tkInteger) {
    uint64_t Value = 0;
    bool Fits = true;
    for (char C : Text) {
      const uint64_t D = static_cast<uint64_t>(C - '0');
      // Tests before multiplying, so Value never passes INT64_MAX. With 922337203685477580 read so
      // far, a further 7 gives a limit of 922337203685477580 and still fits; an 8 gives
      // 922337203685477579 and does not.
      if (Value > (uint64_t(INT64_MAX) - D) / 10) {
        Fits = false;
        break;
      }
      Value = Value * 10 + D;
    }
    // 2147483647 becomes an INTEGER, 2147483648 a LARGEINT, and 9223372036854775808 falls through
    // to FLOAT. The sign is not seen here, so -2147483648 is a minus node above a LARGEINT.
    if (Fits && Value <= uint64_t(INT32_MAX)) {
      const int32_t V = static_cast<int32_t>(Value);
      Node->FDataType = QORVEL_INTEGER;
      Node->SetDataSize(4);
      std::memcpy(Node->FValue, &V, 4);
      Done = true;
    } else if (Fits) {
      const int64_t V = static_cast<int64_t>(Value);
      Node->FDataType = QORVEL_LARGEINT;
      Node->SetDataSize(8);
      std::memcpy(Node->FValue, &V, 8);
      Done = true;
    }
  }
  if (!Done) {
    double V = 0;
    bool Valid = true;
    // Reached for decimals and for integers too large for 64 bits. A conversion failure and a
    // result that is not finite both end in the same expression error.
    try {
      V = StrToAnsiFloat(Text);
    } catch (const EConvertError&) {
      Valid = false;
    }
    if (!Valid || !std::isfinite(V)) ExpectedExpressionError("numeric expression", false);
    Node->FDataType = QORVEL_FLOAT;
    Node->SetDataSize(8);
    std::memcpy(Node->FValue, &V, 8);
  }
  NextToken();
  return Node.Release();
}

// The order decides who owns a name: built-in functions, TRUE and FALSE, NULL, custom functions,
// then columns. A custom function cannot replace a built-in one, and a column hidden by an earlier
// group has to be written in brackets or quotes.
TExpToken* TExpressionParser::ParseIdentifier(TParseOptions O) {
  const std::string_view Word(FTokenPtr, static_cast<size_t>(FPtr - FTokenPtr));
  const int32_t Entry = BuiltinIndex.Find(Word);
  if (Entry >= 0) return ParseFunction(Entry, O);
  const bool True = CompareWord(Word, "TRUE") == 0;
  if (True || CompareWord(Word, "FALSE") == 0) {
    TGuard Node(GetNewExpToken());
    Node->FTokenType = etCONST;
    Node->FDataType = QORVEL_BOOLEAN;
    Node->SetDataSize(2);
    const uint16_t V = True ? 1 : 0;
    std::memcpy(Node->FValue, &V, 2);
    NextToken();
    return Node.Release();
  }
  if (CompareWord(Word, "NULL") == 0) {
    TGuard Node(GetNewExpToken());
    Node->FTokenType = etCONST;
    Node->FIsNull = true;
    NextToken();
    return Node.Release();
  }
  TDataEngine* Engine = DataEngine();
  if (Engine && Engine->FFunctionCount > 0)
    if (const TFunctionDefinition* Definition = Engine->GetFunctionDefinitionByName(std::string(Word)))
      return ParseCustomFunction(*Definition, O);
  return ParseColumn(O);
}

TExpToken* TExpressionParser::ParseColumn(TParseOptions O) {
  TGuard Node(GetNewExpToken());
  Node->FTokenType = etFIELD;
  Node->FFieldName = TrimBlanks(TokenAsString());
  NextToken();
  if (CheckToken('.')) {
    if (!O.Contains(pmAllowTableQualifier)) InvalidExpressionError(false);
    NextToken();
    if (CheckToken('*')) {
      if (!O.Contains(pmAllowAllFields)) InvalidExpressionError(false);
    } else if (!TokenIsSymbol()) {
      ExpectedExpressionError("identifier", false);
    }
    TDataEngine* Engine = DataEngine();
    // The first name was stored as a field name; the dot shows that it was the table. It must be
    // copied to the alias before the next line overwrites it. Path and extension are stripped,
    // with ".dat" assumed when there is no engine to ask.
    Node->FSourceAlias = StripFilePathAndExtension(Node->FFieldName, Engine ? Engine->FDataExtension : ".dat");
    Node->FFieldName = CheckToken('*') ? std::string("*") : TrimBlanks(TokenAsString());
    Node->FTokenLiteral = SaveTokenLiteralString();
    NextToken();
  }
  FLastHeight = 1;
  return Node.Release();
}

TExpToken* TExpressionParser::ParseCustomFunction(const TFunctionDefinition& Definition, TParseOptions O) {
  const TParseOptions N = Narrow(O);
  TGuard Node(GetNewExpToken());
  Node->FTokenType = etFUNC;
  Node->FTokenOperator = eoCUSTOMFUNC;
  Node->FDataType = Definition.ResultType;
  Node->FSubType = Definition.ResultSubType;
  // A result of 0 or less leaves the node's data size unset.
  const int32_t Size = GetDefaultDataSize(Definition.ResultType, Definition.ResultSubType);
  if (Size > 0) Node->SetDataSize(Size);
  NextToken();
  // The parentheses are required even for a function without parameters. The argument count must
  // match the definition exactly: a missing one fails at the comma, an extra one at the closing
  // parenthesis.
  ErrorIfNotSkipToken('(');
  int32_t Height = 0;
  for (int32_t K = 0; K < Definition.ParamCount; ++K) {
    if (K > 0) ErrorIfNotSkipToken(',');
    AddArgument(Node.Get(), TLevel::L1, N, Height);
  }
  ErrorIfNotSkipToken(')');
  FLastHeight = Height + 1;
  CheckHeight(FLastHeight);
  return Node.Release();
}

TExpToken* TExpressionParser::ParseFunction(int32_t Entry, TParseOptions O) {
  const TBuiltin& B = Builtins[Entry];
  // CASE leaves before a node is made, since it has no parentheses and builds a different tree.
  if (B.Shape == TShape::Case) return ParseCase(O);
  if (B.Shape == TShape::Aggregate && !O.Contains(pmAllowAggregates)) InvalidExpressionError(false);
  const TParseOptions N = Narrow(O);
  TGuard Node(GetNewExpToken());
  Node->FTokenType = etFUNC;
  Node->FTokenOperator = B.Operator;
  Preset(Node.Get(), B.DataType, B.DataSize);
  NextToken();
  int32_t Height = 0;
  TExpToken* T = Node.Get();

  if (B.Shape == TShape::Optional) {
    // PI and PI() are the same. Nothing is parsed between the parentheses, Height stays 0 and the
    // node counts as a leaf.
    if (SkipToken('(')) ErrorIfNotSkipToken(')');
  } else if (B.Shape == TShape::Rand) {
    if (SkipToken('(')) {
      if (!CheckToken(')')) {
        // RANGE is optional, so RAND(RANGE 10) and RAND(10) give the same tree; RAND and RAND()
        // carry no argument.
        if (CheckTokenSymbol("RANGE")) NextToken();
        AddArgument(T, TLevel::L5, N, Height);
      }
      ErrorIfNotSkipToken(')');
    }
  } else {
    ErrorIfNotSkipToken('(');
    switch (B.Shape) {
      case TShape::Aggregate: {
        TParseOptions A = N;
        if (B.Operator == eoCOUNT) {
          A = O;
          // Permits COUNT(*) even where the surrounding expression may not use "*". The other
          // aggregates keep the narrowed options.
          A.Include(pmAllowAllFields);
        }
        AddArgument(T, TLevel::L5, A, Height);
        if (B.Operator == eoLIST && SkipToken(',')) AddArgument(T, TLevel::L5, N, Height);
        break;
      }
      case TShape::One5:
        AddArgument(T, TLevel::L5, N, Height);
        break;
      case TShape::One8:
        AddArgument(T, TLevel::L8, N, Height);
        break;
      case TShape::Two5:
      case TShape::Two58:
        AddArgument(T, TLevel::L5, N, Height);
        Separator(B.Keyword, B.Message);
        AddArgument(T, B.Shape == TShape::Two5 ? TLevel::L5 : TLevel::L8, N, Height);
        break;
      case TShape::Comma2:
        AddArgument(T, TLevel::L5, N, Height);
        ErrorIfNotSkipToken(',');
        AddArgument(T, TLevel::L5, N, Height);
        break;
      case TShape::Round:
        AddArgument(T, TLevel::L5, N, Height);
        if (CheckTokenSymbol("TO") || CheckToken(',')) {
          NextToken();
          // Read at level 8, which takes no sign, so a negative second argument needs parentheses:
          // ROUND(x, (-2)).
          AddArgument(T, TLevel::L8, N, Height);
        }
        break;
      case TShape::Substring:
        AddArgument(T, TLevel::L5, N, Height);
        Separator("FROM", "FROM or ,");
        AddArgument(T, TLevel::L5, N, Height);
        if (CheckTokenSymbol("FOR") || CheckToken(',')) {
          NextToken();
          AddArgument(T, TLevel::L5, N, Height);
        }
        break;
      case TShape::Replace:
        AddArgument(T, TLevel::L5, N, Height);
        Separator("WITH", "WITH or ,");
        AddArgument(T, TLevel::L5, N, Height);
        Separator("IN", "IN or ,");
        AddArgument(T, TLevel::L5, N, Height);
        break;
      case TShape::Cast: {
        AddArgument(T, TLevel::L1, N, Height);
        Separator("AS", "AS or ,");
        // The value must already be argument 0, because the type parser writes its own values to
        // positions 1 and 2: CAST(x AS DECIMAL(10, 2)) holds x, 10, 2. The result type goes
        // straight into this node.
        ParseDataTypeExpression(T, N, false);
        Height = std::max(Height, FLastHeight);
        break;
      }
      case TShape::Trim: {
        if (CheckTokenSymbol("LEADING"))
          T->FTokenOperator = eoTRIMLEADING;
        else if (CheckTokenSymbol("TRAILING"))
          T->FTokenOperator = eoTRIMTRAILING;
        else if (CheckTokenSymbol("BOTH"))
          T->FTokenOperator = eoTRIMBOTH;
        else
          ExpectedExpressionError("LEADING, TRAILING, or BOTH", false);
        NextToken();
        // The character to trim comes first and the text second, the same order the AllTrim shape
        // builds.
        AddArgument(T, TLevel::L8, N, Height);
        Separator("FROM", "FROM or ,");
        AddArgument(T, TLevel::L5, N, Height);
        break;
      }
      case TShape::AllTrim: {
        // LTRIM(x) is built as if TRIM(LEADING ' ' FROM x) had been written. The blank is not in
        // the text, so it borrows the line and column of the function.
        TExpToken* Blank = new TExpToken;
        Blank->FTokenType = etCONST;
        Blank->FTokenLiteral = "' '";
        Blank->FDataType = QORVEL_STRING;
        Blank->FLine = T->FLine;
        Blank->FColumn = T->FColumn;
        Blank->FSourceObject = FObjectContext;
        Blank->SetDataSize(2);
        Blank->FValue[0] = ' ';
        Blank->FValue[1] = 0;
        Append(T, Blank);
        // The blank was made by hand and left no trace in FLastHeight, so its height is entered
        // here.
        Height = 1;
        AddArgument(T, TLevel::L5, N, Height);
        break;
      }
      case TShape::Extract: {
        int32_t Part = -1;
        for (int32_t K = 0; K < 10; ++K)
          if (CheckTokenSymbol(ExtractParts[K])) Part = K;
        if (Part < 0)
          ExpectedExpressionError(
              "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND", false);
        T->FTokenOperator = static_cast<TExpOperator>(eoEXTRACTYEAR + Part);
        NextToken();
        Separator("FROM", "FROM or ,");
        AddArgument(T, TLevel::L5, N, Height);
        break;
      }
      case TShape::If:
      case TShape::IfNull: {
        TParseOptions A = N;
        // IF accepts predicates such as LIKE or IS NULL in all three arguments even when the
        // caller's options lack them. IFNULL also takes three arguments but just inherits the
        // setting.
        if (B.Shape == TShape::If) A.Include(pmAllowExtPredicates);
        AddArgument(T, TLevel::L1, A, Height);
        Separator("THEN", "THEN or ,");
        AddArgument(T, TLevel::L1, A, Height);
        Separator("ELSE", "ELSE or ,");
        AddArgument(T, TLevel::L1, A, Height);
        break;
      }
      case TShape::NullIf:
        AddArgument(T, TLevel::L1, N, Height);
        if (!SkipToken(',')) ExpectedExpressionError(",", false);
        AddArgument(T, TLevel::L1, N, Height);
        break;
      case TShape::Coalesce:
        do {
          AddArgument(T, TLevel::L1, N, Height);
        } while (SkipToken(','));
        break;
      default:
        break;
    }
    ErrorIfNotSkipToken(')');
  }
  // One level above the tallest argument; without arguments the result is 1.
  FLastHeight = Height + 1;
  CheckHeight(FLastHeight);
  return Node.Release();
}

// Builds a node with two lists: argument 0 holds the conditions, argument 1 the results at the
// same positions plus one more for ELSE. CASE x WHEN 1 THEN 'a' ELSE 'b' END gives the conditions
// [x = 1] and the results ['a', 'b'].
TExpToken* TExpressionParser::ParseCase(TParseOptions O) {
  const TParseOptions N = Narrow(O);
  TGuard Node(GetNewExpToken());
  Node->FTokenType = etFUNC;
  Node->FTokenOperator = eoCASE;
  auto MakePart = [&](TExpOperator Operator) {
    TExpToken* Part = new TExpToken;
    Part->FTokenType = etFUNC;
    Part->FTokenOperator = Operator;
    Part->FLine = Node->FLine;
    Part->FColumn = Node->FColumn;
    Part->FSourceObject = FObjectContext;
    // The part belongs to Node from here on; the pointers kept in Options and Results are plain
    // views and need no guard.
    Append(Node.Get(), Part);
    return Part;
  };
  TExpToken* Options = MakePart(eoCASEOPTION);
  TExpToken* Results = MakePart(eoCASERESULT);
  NextToken();
  // Holds the operand of CASE x WHEN ... as a pattern. The tree receives copies, and the pattern
  // itself is freed when this method ends. It stays empty when WHEN follows CASE directly.
  TGuard Operand;
  int32_t OperandHeight = 0;
  if (!CheckTokenSymbol("WHEN")) {
    Operand.P = Parse1(N);
    OperandHeight = FLastHeight;
  }
  ErrorIfNotSymbol("WHEN");
  const int64_t OperandSize = CountNodes(Operand.Get());
  int32_t OptionHeight = 0, ResultHeight = 0;
  do {
    if (Operand.Get()) {
      // Every WHEN copies the operand: a budget in proportion to the text
      // keeps a short text from asking for a huge tree.
      FCopiedNodes += OperandSize;
      // Checked before the copy is made. FCopiedNodes is a member and adds up over all CASE
      // expressions the parser reads. With FSize 100 the limit is 1424, so an operand of 50 nodes
      // passes for 28 WHENs (1400) and fails at the 29th (1450).
      if (FCopiedNodes > 4 * static_cast<int64_t>(FSize) + 1024) InvalidExpressionError(false);
    }
    MarkSaveToken();
    NextToken();
    if (Operand.Get()) {
      TGuard Equal(GetNewExpToken());
      Equal->FTokenType = etBINARY;
      Equal->FTokenOperator = eoEQ;
      Equal->FTokenLiteral = "=";
      Equal->FDataType = QORVEL_BOOLEAN;
      Equal->FLeftExpToken = CopyExpressionTokens(Operand.Get());
      Equal->FRightExpToken = Parse1(N);
      // AddArgument is not used here, so the height of the comparison is worked out by hand: the
      // taller of operand and WHEN value, plus one for the "=" node.
      OptionHeight = std::max(OptionHeight, std::max(OperandHeight, FLastHeight) + 1);
      Append(Options, Equal.Release());
    } else {
      AddArgument(Options, TLevel::L1, N, OptionHeight);
    }
    ErrorIfNotSymbol("THEN");
    NextToken();
    AddArgument(Results, TLevel::L1, N, ResultHeight);
    // The 2 stands for the list node and the CASE node above it: a condition of height 2 makes a
    // CASE of height 4. Testing in each round stops a tree that is too tall early.
    CheckHeight(std::max(OptionHeight, ResultHeight) + 2);
  } while (CheckTokenSymbol("WHEN"));
  if (CheckTokenSymbol("ELSE")) {
    NextToken();
    AddArgument(Results, TLevel::L1, N, ResultHeight);
  } else {
    // Without ELSE a NULL is added, so the results are always one longer than the conditions.
    TExpToken* Null = NewNullConstant("NULL");
    Null->FSourceObject = FObjectContext;
    Append(Results, Null);
    ResultHeight = std::max(ResultHeight, 1);
  }
  ErrorIfNotSymbol("END");
  NextToken();
  FLastHeight = std::max(OptionHeight, ResultHeight) + 2;
  CheckHeight(FLastHeight);
  return Node.Release();
}

// Reads a type name with its arguments into FieldToken, which stays the caller's. With
// IgnoreMissing an unknown word returns false with the token not consumed and FieldToken
// untouched; otherwise it raises an error. On success FLastHeight is the height of the type's
// arguments, 0 when there are none.
bool TExpressionParser::ParseDataTypeExpression(TExpToken* FieldToken, TParseOptions O, bool IgnoreMissing) {
  const TTypeName* Type = nullptr;
  if (FToken == tkIdentifier)
    for (const TTypeName& T : TypeNames)
      if (CheckTokenSymbol(T.Name)) {
        Type = &T;
        break;
      }
  if (!Type) {
    if (IgnoreMissing) return false;
    ExpectedExpressionError("SQL data type", false);
  }
  const TParseOptions N = Narrow(O);
  FieldToken->FDataType = Type->DataType;
  if (Type->SubType >= 0) FieldToken->FSubType = static_cast<uint8_t>(Type->SubType);
  NextToken();
  int32_t Height = 0;
  // Index is fixed by meaning, not by what is already there: position 0 stays reserved for the
  // value of a CAST. The height check adds one for the node above.
  auto Argument = [&](int32_t Index) {
    TExpToken* A = Parse8(N);
    FieldToken->SetArgumentExpToken(Index, A);
    Height = std::max(Height, FLastHeight);
    CheckHeight(Height + 1);
  };
  switch (Type->Arguments) {
    case TTypeName::Identity:
      if (CheckTokenSymbol("IDENTITY")) {
        FieldToken->FSubType = QORVEL_AUTOINC;
        NextToken();
      }
      break;
    case TTypeName::Precision:
      // The pair is optional as a whole, but once opened it needs both values: DECIMAL is
      // accepted, DECIMAL(10) fails at the missing comma.
      if (SkipToken('(')) {
        Argument(1);
        ErrorIfNotSkipToken(',');
        Argument(2);
        ErrorIfNotSkipToken(')');
      }
      break;
    case TTypeName::Length:
      // The length is mandatory here, so VARCHAR without parentheses is an error.
      ErrorIfNotSkipToken('(');
      Argument(1);
      ErrorIfNotSkipToken(')');
      break;
    default:
      break;
  }
  FLastHeight = Height;
  return true;
}

}  // namespace qorvel
