// The type verifier of expression trees. This header holds its whole data
// model; the type rules (which types every operator, predicate, assignment
// and CAST accepts, the result types, and the wording of the type errors)
// are in typerules.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "expr/exptoken.h"
#include "foundation/records.h"
#include "host/object.h"

namespace qorvel {

// The column lookup of the verifier's owner: true when the column the node
// names exists, after setting the node's field number, source alias, data
// type, sub-type, size and decimals; false when there is no such column.
using pVerifyFieldCallback = bool (*)(void* ClientData, TExpToken* FieldToken);

// The table lookup of LASTAUTOINC and IDENT_CURRENT: asked with the field
// client data (for SQL the query the node belongs to) and the table name
// the function's argument holds, it attaches that table to the query (an
// extra source table) and answers the object that stands for it, which
// becomes the node's data source: the evaluator reads the table's last
// auto-increment value through it (TExpressionDataSource). nullptr leaves
// the node without a source; the function then gives 0.
using pVerifyTableCallback = TObject* (*)(void* ClientData, const std::string& TableName, TExpToken* FunctionToken);

// The type sets of the checks (data types; sub-types).
namespace typesets {
extern const TDataTypeSet AllTypes, OrderableTypes, StringTypes, StringBlobTypes, MemoTypes, BlobTypes,
    BooleanLikeTypes, IntegerTypes, NumericTypes, NumericBooleanTypes, DateTimestampTypes, TimeTypes,
    DateTimeTypes, BytesTypes, StringNumericDateTimeTypes, NumericDateTimeTypes, AddableTypes, SubtractableTypes,
    NoTypes;
extern const TSubTypeSet AllSubTypes, OrderableSubTypes, StringSubTypes, StringBlobSubTypes, MemoSubTypes,
    BlobSubTypes, BooleanLikeSubTypes, IntegerSubTypes, NumericSubTypes, NumericBooleanSubTypes,
    DateTimestampSubTypes, TimeSubTypes, DateTimeSubTypes, BytesSubTypes, StringNumericDateTimeSubTypes,
    NumericDateTimeSubTypes, AddableSubTypes, SubtractableSubTypes, NoSubTypes;
}  // namespace typesets

class TExpressionVerifier : public TObject {
public:
  explicit TExpressionVerifier(TObject* Owner) : FOwner(Owner) {}
  ~TExpressionVerifier() override = default;
  TExpressionVerifier(const TExpressionVerifier&) = delete;
  TExpressionVerifier& operator=(const TExpressionVerifier&) = delete;

  void SetFieldCallback(void* ClientData, pVerifyFieldCallback FieldCallback) {
    FFieldClientData = ClientData;
    FFieldCallback = FieldCallback;
  }
  // Sets the table lookup; it gets the field callback's client data.
  void SetTableCallback(pVerifyTableCallback TableCallback) { FTableCallback = TableCallback; }

  // ---- The walk ---------------------------------------------------------------
  // Types the whole tree from its root (which has no parent). With
  // TransformBooleans, Boolean- and integer-valued conditions become
  // comparisons with TRUE; with AllowUnknownTypes untyped nodes pass.
  void VerifyExpression(TExpToken* Expression, bool TransformBooleans, bool AllowUnknownTypes);
  // Sizes a CAST node or a column definition's type node by its data type.
  void VerifyDataTypeToken(TExpToken* ExpToken);
  // A string constant met by a Date, Time or Timestamp operand becomes a
  // value of that type.
  void VerifyDateTimeLiteral(TExpToken* LeftToken, TExpToken* RightToken);

  // ---- Type checks (each raises the expected-types error) -------------------
  void CheckTypes(const TExpToken* ExpToken, const TDataTypeSet& ValidDataTypes, const TSubTypeSet& ValidSubTypes,
                  bool AllowUnknownTypes);
  void CheckStringTypes(const TExpToken* ExpToken, bool AllowUnknownTypes);
  void CheckBlobTypes(const TExpToken* ExpToken, bool AllowUnknownTypes);
  void CheckStringNumericDateTimeTypes(const TExpToken* ExpToken, bool AllowUnknownTypes);
  void CheckBooleanTypes(const TExpToken* ExpToken, bool AllowUnknownTypes);
  void CheckNumericTypes(const TExpToken* ExpToken, bool AllowUnknownTypes);
  void CheckNumericDateTimeTypes(const TExpToken* ExpToken, bool AllowUnknownTypes);
  void CheckIntegerTypes(const TExpToken* ExpToken, bool AllowUnknownTypes);
  void CheckDateTimeTypes(const TExpToken* ExpToken, bool AllowUnknownTypes);
  void CheckUnaryTypes(TExpOperator Operator, const TExpToken* LeftExpToken, bool AllowUnknownTypes);
  void CheckBinaryTypes(TExpOperator Operator, const TExpToken* LeftExpToken, const TExpToken* RightExpToken,
                        bool AllowUnknownTypes);
  void CheckArgumentTypes(const TExpToken* LeftExpToken, const TExpToken* RightExpToken, bool AllowUnknownTypes);
  void CheckCastTypes(const TExpToken* SourceToken, const TExpToken* DestToken, bool AllowUnknownTypes);

  // ---- Result types ------------------------------------------------------------
  static uint8_t GetUnaryResultDataType(TExpOperator Operator, uint8_t DataType);
  static uint8_t GetUnaryResultSubType(TExpOperator Operator, uint8_t DataType, uint8_t SubType);
  static uint8_t GetBinaryResultDataType(TExpOperator Operator, uint8_t LeftDataType, uint8_t RightDataType);
  static uint8_t GetBinaryResultSubType(TExpOperator Operator, uint8_t LeftDataType, uint8_t LeftSubType,
                                        uint8_t RightDataType, uint8_t RightSubType);

  // ---- Node kinds ----------------------------------------------------------------
  void CheckFieldTokenType(const TExpToken* ExpToken);
  void CheckConstantTokenType(const TExpToken* ExpToken);
  void CheckFieldConstantTokenType(const TExpToken* ExpToken);

  // ---- Errors (each raises) -----------------------------------------------------
  [[noreturn]] void ExpectedTypesError(const TExpToken* ExpToken, const TDataTypeSet& ExpectedDataTypes,
                                       const TSubTypeSet& ExpectedSubTypes);
  [[noreturn]] void ExpectedTokenTypesError(const TExpToken* ExpToken, TExpTokenTypeSet ExpectedTokenTypes);
  [[noreturn]] void ExpectedExpressionError(const TExpToken* ExpToken, const std::string& ExpectedExpression);
  [[noreturn]] void GeneralError(int32_t Line, int32_t Column, const std::string& ErrorMessage);
  [[noreturn]] void GeneralError(TExpToken* ExpToken, const std::string& ErrorMessage);

  // The lists of the messages: "NULL, SmallInt, Word, AutoInc, Integer, or
  // LargeInt" and "column name, or constant value".
  static std::string GetTypeLiterals(const TDataTypeSet& DataTypes, const TSubTypeSet& SubTypes);
  static std::string GetTokenTypeLiterals(TExpTokenTypeSet TokenTypes);
  static std::string AddLiteral(const std::string& Text, const std::string& Literal);

  TObject* FOwner = nullptr;
  uint16_t FErrorCode = 0;
  std::string FErrorDBName;
  std::string FErrorTableName;
  std::string FErrorContext;
  void* FFieldClientData = nullptr;
  pVerifyFieldCallback FFieldCallback = nullptr;
  pVerifyTableCallback FTableCallback = nullptr;

private:
  void VerifyNextToken(TExpToken* Node, TExpToken* Parent, bool TransformBooleans, bool AllowUnknownTypes,
                       int32_t Depth);
  void VerifyFunction(TExpToken* Node, bool TransformBooleans, bool AllowUnknownTypes, int32_t Depth);
  void VerifyMultipleExpressions(const std::string& Name, int32_t Index, TExpToken* Node, bool TransformBooleans);
  void TransformBooleanExpression(TExpToken* Node, bool TransformBooleans);
  [[noreturn]] void Raise(const std::string& Message, int32_t Line, int32_t Column);
};

}  // namespace qorvel
