// The evaluator: one walk over a verified tree per record, leaving each
// node's result in the node (value buffer, null flag and, for nodes that
// take over an operand's value, the type fields). Operators, comparisons,
// predicates and the NULL rules are in evaluator.cpp; the functions, CAST,
// EXTRACT and custom functions in functions.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "expr/exptoken.h"
#include "foundation/records.h"
#include "host/object.h"

namespace qorvel {

// Fills a column node for one record: its value (in the node's stored form
// and size) and FIsNull. The answer is not looked at; errors raised pass to
// the caller of the walk.
using pEvaluateFieldCallback = bool (*)(void* ClientData, uint8_t* RecordBuffer, TExpToken* FieldToken);

// The largest value an expression computes (64 MB): text results sized
// from counts (LEFT, RIGHT, SUBSTRING, REPEAT, REPLACE) and concatenations
// are sized in 64-bit arithmetic and refused beyond it with the expression
// error instead of taking memory without bound. Column values are not
// limited.
inline constexpr int64_t MaxValueSize = INT64_C(64) * 1024 * 1024;
// What the values of all nodes of one expression may hold together, as the
// verifier sizes them (256 MB): a larger expression is refused before it is
// evaluated.
inline constexpr int64_t MaxExpressionValuesSize = 4 * MaxValueSize;
// REPEAT takes a count of 32 bits; a larger one is refused, not cut.
inline constexpr const char* RepeatCountMessage = "REPEAT count must fit a 32-bit integer";

// A failure of the evaluation itself (a value past its limit, a count out
// of range, a floating-point error, lack of memory) is raised as the
// expression error 10051 with the message, at the node's line and column;
// the owner of the tree adds its table where it knows it.
[[noreturn]] void RaiseEvaluationError(const TExpToken* Node, const std::string& Message);
// Inside a handler: the exception being handled as the engine's error (an
// engine error passes unchanged), at Root's position.
[[noreturn]] void RaiseEvaluationFailure(const TExpToken* Root);
// Inside a handler, for the owner of a tree that evaluated it: an error of
// the evaluation itself (10051 without a table) is raised again with the
// owner's database and table; every other error passes unchanged.
[[noreturn]] void RaiseEvaluationErrorFor(const std::string& DatabaseName, const std::string& TableName);

// What TEXTSEARCH, TEXTOCCURS, LASTAUTOINC and IDENT_CURRENT need of the
// table behind a column node's data source (a table cursor, or the cursor
// of a query's source table).
class TExpressionDataSource {
public:
  virtual ~TExpressionDataSource() = default;
  virtual bool TextSearch(uint16_t FieldNum, const std::string& FieldName, const char* SearchText,
                          int32_t SearchLength, const char* Text, int32_t TextLength) = 0;
  virtual int32_t TextOccurs(uint16_t FieldNum, const std::string& FieldName, const char* SearchText,
                             int32_t SearchLength, const char* Text, int32_t TextLength) = 0;
  virtual int32_t GetLastAutoIncID() = 0;
  // The table name custom-function parameters are named after.
  virtual std::string DataSourceTableName() = 0;
};

// What IN (SELECT ...) needs of the sub-query behind its argument 1.
class TExpressionSubQuery {
public:
  virtual ~TExpressionSubQuery() = default;
  // Filters the sub-query's result to the rows whose column equals the
  // current value of Node's argument 0.
  virtual void BuildSubSelectFilter(TExpToken* Node) = 0;
  virtual int64_t GetRecordCount() = 0;
};

// What a planned step needs of the evaluation in progress.
struct TEvalContext {
  uint8_t* RecordBuffer;
  void* ClientData;
  pEvaluateFieldCallback FieldCallback;
  uint32_t LocaleID;
};

// Chooses each node's evaluation step once, after verification: operand
// types resolved, the operation's routine picked per node and a constant
// literal-prefix LIKE pattern measured, so evaluating a record does no type
// dispatch on those nodes. Nodes without a step (functions, text operations,
// anything uncommon) take the general walk. Linear in the tree.
void PlanExpressionTokens(TExpToken* Root);

// The walk with its depth (the functions' recursion keeps the limit).
void EvaluateNextToken(TExpToken* ExpToken, uint8_t* RecordBuffer, void* ClientData,
                       pEvaluateFieldCallback FieldCallback, uint32_t LocaleID, int32_t Depth);

// Evaluates the tree, through its plan where it has one (inline: it runs
// once per record). Whatever fails on the way reaches the caller as the
// engine's error.
inline void EvaluateExpressionToken(TExpToken* ExpToken, uint8_t* RecordBuffer, void* ClientData,
                                    pEvaluateFieldCallback FieldCallback, uint32_t LocaleID) {
  try {
    if (ExpToken && ExpToken->FEvalStep) {
      const TEvalContext Context{RecordBuffer, ClientData, FieldCallback, LocaleID};
      ExpToken->FEvalStep(ExpToken, Context, 0);
      return;
    }
    EvaluateNextToken(ExpToken, RecordBuffer, ClientData, FieldCallback, LocaleID, 0);
  } catch (...) {
    RaiseEvaluationFailure(ExpToken);
  }
}

void EvaluateUnary(TExpOperator Operator, TExpToken* Operand, TExpToken* Result);
void EvaluateBinary(TExpOperator Operator, TExpToken* Left, TExpToken* Right, TExpToken* Result, uint32_t LocaleID);
void EvaluateCompare(TExpOperator Operator, uint16_t PartialLength, bool CaseInsensitive, TExpToken* Left,
                     TExpToken* Right, TExpToken* Result, uint32_t LocaleID);

// BETWEEN and NOT BETWEEN once the three operands hold their values: the
// walk's two comparisons and the answer left in the node.
void FinishBetween(TExpToken* Node, TExpToken* Value, TExpToken* Low, TExpToken* High, uint32_t LocaleID);

// SQL LIKE of two texts (Escape 0 for none).
bool LikeValue(uint32_t LocaleID, const char* Value, const char* Pattern, char Escape);

// The value of a numeric buffer as a floating value (0 for other types).
double ConvertToExtended(uint8_t DataType, const void* Buffer);
// A 32-bit integer: SmallInt and Word widened, a LargeInt's low 32 bits;
// 0 for every other type (Float and BCD included).
int32_t ConvertToInteger(uint8_t DataType, const void* Buffer);

// A binary or comparison node's operation once both operands (present)
// hold their values: what the walk does after evaluating them.
void FinishOperatorNode(TExpToken* Node, uint32_t LocaleID);

// Functions (functions.cpp).
void EvaluateFunction(TExpToken* Node, uint8_t* RecordBuffer, void* ClientData, pEvaluateFieldCallback FieldCallback,
                      uint32_t LocaleID, int32_t Depth);
// Source's value in Target's type, sub-type, size and decimals.
void EvaluateExpression(TExpToken* Target, TExpToken* Source);
// The date part Target's operator names, from Source.
void EvaluateExtract(TExpToken* Source, TExpToken* Target);
void EvaluateCustomFunction(TExpToken* Node, uint8_t* RecordBuffer, void* ClientData,
                            pEvaluateFieldCallback FieldCallback, uint32_t LocaleID, int32_t Depth);

}  // namespace qorvel
