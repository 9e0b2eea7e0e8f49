// Filter preparation and the small tree rewrites of the optimisers.
//
// BuildNextFilterExpression makes a prepared copy of a verified filter tree:
// every column-free part is computed once and replaced by a constant of the
// type it is compared with, and equality of a column with a text constant
// becomes a compare node (etCOMPARE) carrying a partial length and a case
// flag, so that Name = 'Smi*', Name LIKE 'Smi%' and case-insensitive filters
// can be answered from index ranges. A folded constant that does not fit the
// type of what it is compared with is never clamped into a wrong comparison:
// the comparison becomes its exact bound (IntCol > 1.5 is IntCol >= 2), the
// constant comparison it always is (IntCol = 1.5 selects nothing), or keeps
// the constant in its own type (a comparison of mixed types).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "expr/exptoken.h"

namespace qorvel {

// Computes a column-free sub-tree in place: afterwards the sub-tree's root
// holds its value, null flag and type. In the engine this is the
// evaluator's tree walk with no record buffer and the caller's client data,
// field callback and locale; its errors pass through.
using TConstantEvaluator = std::function<void(TExpToken* SubTree)>;

// How a value converted to another native type.
enum class TConvertResult : uint8_t {
  Exact,     // the destination holds the same value
  Inexact,   // within range but rounded or truncated (1.5 to 1, a time stamp to its date)
  Clamped,   // outside the destination's range: the nearer limit was written
  NoRule,    // no conversion between the two types; the destination is unwritten
};

// Converts one value between native types (Boolean, SmallInt, Word,
// Integer, LargeInt, Float, BCD, Date, Timestamp). Invalid is cleared first
// and set when the value had to be clamped.
TConvertResult ConvertConstant(uint8_t SourceType, const void* SourceBuffer, uint8_t DestType, uint8_t DestDecimals,
                               void* DestBuffer, bool& Invalid);

// Evaluates SubTree once and returns a new constant node holding its value,
// converted to Reference's type, sub-type, size and decimals (unless the
// value is a string, is already of that type, or no conversion exists, when
// it keeps its own type). FInvalidValue is set when the value was clamped.
// Result, when given, tells how the conversion went (Exact when none was
// needed).
TExpToken* EvaluateConstant(const TExpToken* Reference, TExpToken* SubTree, const TConstantEvaluator& Evaluate,
                            TConvertResult* Result = nullptr);

// The prepared copy of a verified tree (nullptr for nullptr); the caller
// owns it and frees it with FreeExpressionTokens. The input is not changed.
// CaseInsensitive asks for case-insensitive equality of every column
// compared with a text constant; NoPartialCompare keeps a trailing '*' of
// such a constant as text. An error of the evaluation reaches the caller
// and no tree is handed back.
TExpToken* BuildNextFilterExpression(const TExpToken* ExpToken, const TConstantEvaluator& Evaluate,
                                     bool CaseInsensitive, bool NoPartialCompare);

// True when Text ends with the first character of WildCard ('*' or '%'),
// unescaped; Escape 0 means none.
bool EndsWithWildCard(const std::string& Text, const std::string& WildCard, char Escape);

// Mirrors a comparison so that its operands may change sides (> and <, >=
// and <= exchange; the rest stay).
void ReverseBinaryOperator(TExpToken* Node);
void ReverseBinaryTokens(TExpToken* Node);
// Both: 5 < X becomes X > 5.
void ReverseBinaryTokenOperator(TExpToken* Node);
// Exchanges the places of two nodes under different parents; each takes the
// other's side under the other's parent, and its parent link follows.
void SwitchTokens(TExpToken* A, TExpToken* B);
// Appends Condition to the AND chain held in Chain (an empty chain becomes
// the condition).
void AddTokens(TExpToken*& Chain, TExpToken* Condition);

bool ContainsFields(const TExpToken* Node);
bool ContainsFieldsOutsideAggregates(const TExpToken* Node);
bool ContainsConstants(const TExpToken* Node);
bool ContainsNots(const TExpToken* Node);
bool ContainsTextSearch(const TExpToken* Node);
bool ContainsAggregates(const TExpToken* Node);

// The readable text of a tree for plans and messages ("" for nullptr).
std::string BuildExpressionLiteral(const TExpToken* ExpToken);

// The SQL type text of a native type (CAST in BuildExpressionLiteral).
std::string FilterSQLTypeText(uint8_t DataType, uint8_t SubType, int32_t Size, int32_t Decimals);

}  // namespace qorvel
