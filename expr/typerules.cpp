// The type algebra of the expression language: which data types each
// operator, predicate, assignment and CAST accepts, the result types of the
// binary operators, and the wording of the type, kind and general errors.
#include <initializer_list>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"

namespace qorvel {

namespace typesets {
// The sets come in pairs, one of data types and one of subtypes, and hold the codes that TypeNames
// lists, for example 1 for String and 3 for BLOB. Subtype 0 is the plain form. A new type or
// subtype must be added to each set that should accept it, or the checks refuse it.
const TDataTypeSet AllTypes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 18};
const TSubTypeSet AllSubTypes{0, 21, 22, 26, 29, 31, 50};
// All types except Boolean (4), and all subtypes except Graphic (26), because neither has an order
// for > and <.
const TDataTypeSet OrderableTypes{1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 15, 18};
const TSubTypeSet OrderableSubTypes{0, 21, 22, 29, 31, 50};
const TDataTypeSet StringTypes{1};
const TSubTypeSet StringSubTypes{0, 31, 50};
const TDataTypeSet StringBlobTypes{1, 3};
const TSubTypeSet StringBlobSubTypes{0, 22, 31, 50};
// A Memo is a BLOB with subtype 22, so this pair differs from BlobTypes only in its subtypes.
const TDataTypeSet MemoTypes{3};
const TSubTypeSet MemoSubTypes{22};
const TDataTypeSet BlobTypes{3};
const TSubTypeSet BlobSubTypes{0, 22, 26};
// Boolean and the integer types, but not Float or BCD. BooleanTypes further down is the strict
// form that AND, OR and NOT use.
const TDataTypeSet BooleanLikeTypes{4, 5, 6, 12, 18};
const TSubTypeSet BooleanLikeSubTypes{0, 29};
const TDataTypeSet IntegerTypes{5, 6, 12, 18};
const TSubTypeSet IntegerSubTypes{0, 29};
const TDataTypeSet NumericTypes{5, 6, 7, 8, 12, 18};
const TSubTypeSet NumericSubTypes{0, 21, 29};
const TDataTypeSet NumericBooleanTypes{4, 5, 6, 7, 8, 12, 18};
const TSubTypeSet NumericBooleanSubTypes{0, 21, 29};
// Date and Timestamp may be compared with each other. Time has a pair of its own because it
// matches only Time.
const TDataTypeSet DateTimestampTypes{2, 11};
const TSubTypeSet DateTimestampSubTypes{0};
const TDataTypeSet TimeTypes{10};
const TSubTypeSet TimeSubTypes{0};
const TDataTypeSet DateTimeTypes{2, 10, 11};
const TSubTypeSet DateTimeSubTypes{0};
const TDataTypeSet BytesTypes{9, 15};
const TSubTypeSet BytesSubTypes{0};
const TDataTypeSet StringNumericDateTimeTypes{1, 2, 5, 6, 7, 8, 10, 11, 12, 18};
const TSubTypeSet StringNumericDateTimeSubTypes{0, 21, 29, 31, 50};
const TDataTypeSet NumericDateTimeTypes{2, 5, 6, 7, 8, 10, 11, 12, 18};
const TSubTypeSet NumericDateTimeSubTypes{0, 21, 29};
// Leaves out Boolean, Bytes and VarBytes. SubtractableTypes also drops strings and BLOBs, as +
// joins texts but - has no meaning for them.
const TDataTypeSet AddableTypes{1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 18};
const TSubTypeSet AddableSubTypes{0, 21, 22, 29, 31, 50};
const TDataTypeSet SubtractableTypes{2, 5, 6, 7, 8, 10, 11, 12, 18};
const TSubTypeSet SubtractableSubTypes{0, 21, 29};
// Accepts no typed operand at all. Only an untyped one gets through, and only where the caller
// allows unknown types.
const TDataTypeSet NoTypes{};
const TSubTypeSet NoSubTypes{};
}  // namespace typesets

using namespace typesets;

namespace {

bool IsIntegerType(uint8_t T) {
  return T == QORVEL_SMALLINT || T == QORVEL_INTEGER || T == QORVEL_WORD || T == QORVEL_LARGEINT;
}
// Leaves out LargeInt, so the result rules can tell sums that stay Integer from those that become
// LargeInt.
bool IsSmallIntegerType(uint8_t T) { return T == QORVEL_SMALLINT || T == QORVEL_INTEGER || T == QORVEL_WORD; }
bool IsNumericType(uint8_t T) { return NumericTypes.Contains(T); }
// Graphic and plain BLOB operands are not text here, although they share the data type of a Memo.
bool IsStringOrMemo(const TExpToken* T) {
  return T->FDataType == QORVEL_STRING || (T->FDataType == QORVEL_BLOB && T->FSubType == QORVEL_MEMO);
}

// Points at the sets defined above instead of copying them. Null pointers mean that the right
// operand is not to be checked, which is different from NoTypes, where it is checked and refused.
struct TPair {
  const TDataTypeSet* Types = nullptr;
  const TSubTypeSet* SubTypes = nullptr;
};

// The right-hand set of the equality rule; nullptr types when the left type
// selects nothing.
TPair EqualityRight(const TExpToken* Left, const TExpToken* Right) {
  const uint8_t T = Left->FDataType;
  // A string on the right is tested against strings alone. Anything else is tested against the
  // wider set, so "Name > 5" lists Memo and BLOB among the accepted types. Subtype 22 or 0 passes
  // for a BLOB, Graphic does not.
  if (IsStringOrMemo(Left)) {
    if (Right->FDataType == QORVEL_STRING) return {&StringTypes, &StringSubTypes};
    return {&StringBlobTypes, &StringBlobSubTypes};
  }
  switch (T) {
    // Memos returned above, so only Graphic and plain BLOB columns arrive here. They can be
    // compared with NULL and nothing else.
    case QORVEL_BLOB: return {&NoTypes, &NoSubTypes};
    case QORVEL_BOOLEAN: return {&BooleanLikeTypes, &BooleanLikeSubTypes};
    case QORVEL_SMALLINT:
    case QORVEL_INTEGER:
    case QORVEL_WORD:
    // Integers accept a Boolean on the right, while Float and BCD below do not: "Qty = Flag"
    // passes and "Rate = Flag" fails.
    case QORVEL_LARGEINT: return {&NumericBooleanTypes, &NumericBooleanSubTypes};
    case QORVEL_FLOAT:
    case QORVEL_BCD: return {&NumericTypes, &NumericSubTypes};
    case QORVEL_DATE:
    case QORVEL_TIMESTAMP: return {&DateTimestampTypes, &DateTimestampSubTypes};
    case QORVEL_TIME: return {&TimeTypes, &TimeSubTypes};
    case QORVEL_BYTES:
    case QORVEL_VARBYTES: return {&BytesTypes, &BytesSubTypes};
    // An untyped left operand, such as NULL, has data type 0 and ends here. With no set chosen,
    // "NULL = Pic" passes.
    default: return {};
  }
}

// A Date may lose a Date or a number of days, but not a Timestamp (11). The set for Timestamp
// below does contain Date (2), so only "Stamp - Born" is valid.
const TDataTypeSet SubDateTypes{2, 5, 6, 12, 18};
const TDataTypeSet SubTimeTypes{5, 6, 10, 12, 18};
const TDataTypeSet SubTimestampTypes{2, 5, 6, 10, 11, 12, 18};
const TSubTypeSet SubDateTimeSubTypes{0, 29};
// Each CAST set is chosen by the target type. Date does not take Time (10) and Time does not take
// Date (2), while Timestamp takes both.
const TDataTypeSet CastDateTypes{1, 2, 9, 11, 15};
const TDataTypeSet CastNumberTypes{1, 4, 5, 6, 7, 8, 9, 12, 15, 18};
// GUID (50) is missing here and in CastDateTimeSubTypes, so a GUID string cannot be cast to a
// number or a date, although its data type is String.
const TSubTypeSet CastNumberSubTypes{0, 21, 29, 31};
const TDataTypeSet CastTimeTypes{1, 9, 10, 11, 15};
const TDataTypeSet CastTimestampTypes{1, 2, 9, 10, 11, 15};
const TSubTypeSet CastDateTimeSubTypes{0, 31};
const TDataTypeSet BooleanTypes{4};
const TSubTypeSet BooleanSubTypes{0};

// The result type of one ordered pair, 0 when no rule covers it.
uint8_t ResultRule(TExpOperator Op, uint8_t L, uint8_t R) {
  // Comparisons, AND and OR give Boolean for any pair of types, even one the operators do not
  // accept. CheckBinaryTypes is what refuses bad operands.
  switch (Op) {
    case eoEQ:
    case eoNE:
    case eoGT:
    case eoLT:
    case eoGE:
    case eoLE:
    case eoAND:
    case eoOR:
      return QORVEL_BOOLEAN;
    default:
      break;
  }
  // MOD is left out, so Float and BCD operands get no result type from it. For the other four,
  // Float wins over every numeric type, and BCD stays BCD against integers.
  const bool Arith = Op == eoADD || Op == eoSUB || Op == eoMUL || Op == eoDIV;
  if (Arith && L == QORVEL_FLOAT && IsNumericType(R)) return QORVEL_FLOAT;
  if (Arith && L == QORVEL_BCD) {
    if (IsIntegerType(R) || R == QORVEL_BCD) return QORVEL_BCD;
    if (R == QORVEL_FLOAT) return QORVEL_FLOAT;
  }
  switch (Op) {
    case eoADD:
      if (L == QORVEL_STRING) {
        if (R == QORVEL_STRING) return QORVEL_STRING;
        if (R == QORVEL_BLOB) return QORVEL_BLOB;
      }
      if (L == QORVEL_BLOB && (R == QORVEL_STRING || R == QORVEL_BLOB)) return QORVEL_BLOB;
      // Adding an integer keeps the date or time type of the left operand. An integer on the left
      // is handled just below, where the type of the right operand is returned.
      if ((L == QORVEL_DATE || L == QORVEL_TIME || L == QORVEL_TIMESTAMP) && IsIntegerType(R)) return L;
      if (IsSmallIntegerType(L) || L == QORVEL_LARGEINT) {
        if (R == QORVEL_DATE || R == QORVEL_FLOAT || R == QORVEL_BCD || R == QORVEL_TIME || R == QORVEL_TIMESTAMP ||
            R == QORVEL_LARGEINT)
          return R;
        // Two small integers widen to Integer, so SmallInt + Word is Integer. LargeInt + SmallInt
        // stays LargeInt.
        if (IsSmallIntegerType(R)) return L == QORVEL_LARGEINT ? QORVEL_LARGEINT : QORVEL_INTEGER;
      }
      return 0;
    // Subtraction and multiplication share their numeric rules. The Op == eoSUB tests keep date
    // arithmetic out of multiplication.
    case eoSUB:
    case eoMUL:
      if (Op == eoSUB && L == QORVEL_DATE) {
        if (R == QORVEL_DATE) return QORVEL_INTEGER;
        if (IsIntegerType(R)) return QORVEL_DATE;
      }
      if (Op == eoSUB && L == QORVEL_TIME) {
        if (IsIntegerType(R)) return QORVEL_TIME;
        if (R == QORVEL_TIME) return QORVEL_INTEGER;
      }
      if (Op == eoSUB && L == QORVEL_TIMESTAMP) {
        // The difference of a Timestamp and any date or time is a Float, while Date - Date and
        // Time - Time give an Integer.
        if (R == QORVEL_DATE || R == QORVEL_TIME || R == QORVEL_TIMESTAMP) return QORVEL_FLOAT;
        if (IsIntegerType(R)) return QORVEL_TIMESTAMP;
      }
      if (IsSmallIntegerType(L)) {
        if (IsSmallIntegerType(R)) return QORVEL_INTEGER;
        if (R == QORVEL_FLOAT || R == QORVEL_BCD || R == QORVEL_LARGEINT) return R;
      }
      if (L == QORVEL_LARGEINT) {
        if (IsIntegerType(R)) return QORVEL_LARGEINT;
        if (R == QORVEL_FLOAT || R == QORVEL_BCD) return R;
      }
      return 0;
    case eoDIV:
      // Dividing two integers gives Float, not Integer, so "Qty / 2" keeps its fraction. Only a
      // BCD divisor makes the result BCD.
      if (IsIntegerType(L)) {
        if (R == QORVEL_SMALLINT || R == QORVEL_INTEGER || R == QORVEL_FLOAT || R == QORVEL_WORD ||
            R == QORVEL_LARGEINT)
          return QORVEL_FLOAT;
        if (R == QORVEL_BCD) return QORVEL_BCD;
      }
      return 0;
    case eoMOD:
      if (IsSmallIntegerType(L)) {
        if (IsSmallIntegerType(R)) return QORVEL_INTEGER;
        if (R == QORVEL_LARGEINT) return QORVEL_LARGEINT;
      }
      if (L == QORVEL_LARGEINT && IsIntegerType(R)) return QORVEL_LARGEINT;
      return 0;
    default:
      return 0;
  }
}

// A row is printed when both its codes are in the sets being described. Integer and AutoInc share
// data type 6 and differ only in subtype, so each needs its own row.
struct TTypeName {
  const char* Name;
  uint8_t DataType;
  uint8_t SubType;
};
// The order of the names in the messages.
const TTypeName TypeNames[] = {
    {"FixedChar", 1, 31}, {"GUID", 1, 50},    {"String", 1, 0},    {"Bytes", 9, 0},     {"VarBytes", 15, 0},
    {"Boolean", 4, 0},    {"SmallInt", 5, 0}, {"Word", 12, 0},     {"AutoInc", 6, 29},  {"Integer", 6, 0},
    {"LargeInt", 18, 0},  {"Currency", 7, 21}, {"Float", 7, 0},    {"BCD", 8, 0},       {"Date", 2, 0},
    {"Time", 10, 0},      {"Timestamp", 11, 0}, {"Memo", 3, 22},   {"Graphic", 3, 26},  {"BLOB", 3, 0},
};

}  // namespace

// ---------------------------------------------------------------------------

void TExpressionVerifier::CheckTypes(const TExpToken* E, const TDataTypeSet& ValidDataTypes,
                                     const TSubTypeSet& ValidSubTypes, bool AllowUnknownTypes) {
  // Type 0 marks an operand without a known type, such as NULL. This test must come first because
  // none of the sets contains 0.
  if (AllowUnknownTypes && E->FDataType == 0) return;
  // Type and subtype are tested separately, not as a pair, so a set cannot allow a subtype for one
  // of its types and refuse it for another. Where that matters, the caller chooses a narrower pair
  // first, as CheckStringTypes does.
  if (ValidDataTypes.Contains(E->FDataType) && ValidSubTypes.Contains(E->FSubType)) return;
  ExpectedTypesError(E, ValidDataTypes, ValidSubTypes);
}

void TExpressionVerifier::CheckStringTypes(const TExpToken* E, bool AU) {
  // The set follows from the operand itself, so the message for anything but a string names only
  // Memo: "UPPER(5)" reports "Expected NULL, Memo expression".
  if (E->FDataType == QORVEL_STRING)
    CheckTypes(E, StringTypes, StringSubTypes, AU);
  else
    CheckTypes(E, MemoTypes, MemoSubTypes, AU);
}
void TExpressionVerifier::CheckBlobTypes(const TExpToken* E, bool AU) { CheckTypes(E, BlobTypes, BlobSubTypes, AU); }
void TExpressionVerifier::CheckStringNumericDateTimeTypes(const TExpToken* E, bool AU) {
  CheckTypes(E, StringNumericDateTimeTypes, StringNumericDateTimeSubTypes, AU);
}
// Also accepts the integer types, unlike the operands of AND, OR and NOT, which must be Boolean.
void TExpressionVerifier::CheckBooleanTypes(const TExpToken* E, bool AU) {
  CheckTypes(E, BooleanLikeTypes, BooleanLikeSubTypes, AU);
}
void TExpressionVerifier::CheckNumericTypes(const TExpToken* E, bool AU) {
  CheckTypes(E, NumericTypes, NumericSubTypes, AU);
}
void TExpressionVerifier::CheckNumericDateTimeTypes(const TExpToken* E, bool AU) {
  CheckTypes(E, NumericDateTimeTypes, NumericDateTimeSubTypes, AU);
}
void TExpressionVerifier::CheckIntegerTypes(const TExpToken* E, bool AU) {
  CheckTypes(E, IntegerTypes, IntegerSubTypes, AU);
}
void TExpressionVerifier::CheckDateTimeTypes(const TExpToken* E, bool AU) {
  CheckTypes(E, DateTimeTypes, DateTimeSubTypes, AU);
}

// NOT takes a Boolean only, while a sign takes any numeric type. Any other operator passes without
// a check.
void TExpressionVerifier::CheckUnaryTypes(TExpOperator Operator, const TExpToken* Left, bool AU) {
  if (Operator == eoNOT)
    CheckTypes(Left, BooleanTypes, BooleanSubTypes, AU);
  else if (Operator == eoMINUS || Operator == eoPLUS)
    CheckNumericTypes(Left, AU);
}

void TExpressionVerifier::CheckBinaryTypes(TExpOperator Op, const TExpToken* Left, const TExpToken* Right,
                                           bool AU) {
  // Starts without sets, so a left type that selects no rule leaves the right operand unchecked.
  // Each case checks the left operand first, which means that when both are wrong the left one is
  // reported.
  TPair RightSet;
  const uint8_t T = Left->FDataType;
  switch (Op) {
    case eoEQ:
    case eoNE:
      CheckTypes(Left, AllTypes, AllSubTypes, AU);
      RightSet = EqualityRight(Left, Right);
      break;
    case eoGT:
    case eoLT:
    case eoGE:
    case eoLE:
      CheckTypes(Left, OrderableTypes, OrderableSubTypes, AU);
      // Texts and dates follow the equality rule. Numbers do not, because equality would let an
      // integer meet a Boolean: "Qty = Flag" is valid, but "Qty > Flag" is refused. Graphic
      // columns were already refused by the check of the left operand.
      if (IsStringOrMemo(Left) || T == QORVEL_BLOB || T == QORVEL_DATE || T == QORVEL_TIMESTAMP ||
          T == QORVEL_TIME)
        RightSet = EqualityRight(Left, Right);
      else if (IsNumericType(T))
        RightSet = {&NumericTypes, &NumericSubTypes};
      else if (T == QORVEL_BYTES || T == QORVEL_VARBYTES)
        // Bytes order byte by byte: only against bytes.
        RightSet = {&BytesTypes, &BytesSubTypes};
      break;
    case eoAND:
    case eoOR:
      CheckTypes(Left, BooleanTypes, BooleanSubTypes, AU);
      // With an untyped left operand the right one is not checked, just as for the other
      // operators.
      if (T == QORVEL_BOOLEAN) RightSet = {&BooleanTypes, &BooleanSubTypes};
      break;
    case eoADD:
      CheckTypes(Left, AddableTypes, AddableSubTypes, AU);
      // Which operand is the date matters. A date on the left takes only integers, so "Born +
      // Rate" fails. An integer on the left takes any numeric, date or time type, so an integer
      // plus Born is valid.
      if (T == QORVEL_DATE || T == QORVEL_TIME || T == QORVEL_TIMESTAMP)
        RightSet = {&IntegerTypes, &IntegerSubTypes};
      else if (T == QORVEL_STRING || T == QORVEL_BLOB)
        RightSet = EqualityRight(Left, Right);
      else if (IsIntegerType(T))
        RightSet = {&SubtractableTypes, &SubtractableSubTypes};
      else if (T == QORVEL_FLOAT || T == QORVEL_BCD)
        RightSet = {&NumericTypes, &NumericSubTypes};
      break;
    case eoSUB:
      CheckTypes(Left, SubtractableTypes, SubtractableSubTypes, AU);
      // The date types each have their own right-hand set. A number on the left takes only
      // numbers, so a date cannot be subtracted from it.
      if (T == QORVEL_DATE)
        RightSet = {&SubDateTypes, &SubDateTimeSubTypes};
      else if (T == QORVEL_TIME)
        RightSet = {&SubTimeTypes, &SubDateTimeSubTypes};
      else if (T == QORVEL_TIMESTAMP)
        RightSet = {&SubTimestampTypes, &SubDateTimeSubTypes};
      else if (IsNumericType(T))
        RightSet = {&NumericTypes, &NumericSubTypes};
      break;
    case eoMUL:
    case eoDIV:
      CheckNumericTypes(Left, AU);
      if (IsNumericType(T)) RightSet = {&NumericTypes, &NumericSubTypes};
      break;
    case eoMOD:
      CheckIntegerTypes(Left, AU);
      if (IsIntegerType(T)) RightSet = {&IntegerTypes, &IntegerSubTypes};
      break;
    default:
      break;
  }
  // The single place where the right operand is checked, after the left one has passed.
  if (RightSet.Types) CheckTypes(Right, *RightSet.Types, *RightSet.SubTypes, AU);
}

void TExpressionVerifier::CheckArgumentTypes(const TExpToken* Left, const TExpToken* Right, bool AU) {
  // Left sets the standard that Right has to match. For a custom function the left side stands for
  // the declared parameter, so an Integer parameter also accepts Boolean and Float arguments.
  CheckTypes(Left, AllTypes, AllSubTypes, AU);
  TPair RightSet;
  switch (Left->FDataType) {
    case QORVEL_STRING:
      RightSet = Right->FDataType == QORVEL_STRING ? TPair{&StringTypes, &StringSubTypes}
                                                  : TPair{&StringBlobTypes, &StringBlobSubTypes};
      break;
    case QORVEL_BLOB:
      // Here the rules part from equality. A Memo takes a string or another Memo but no plain
      // BLOB, and a Graphic or plain BLOB takes any kind of BLOB, where equality would accept only
      // NULL.
      if (Left->FSubType == QORVEL_MEMO)
        RightSet = Right->FDataType == QORVEL_STRING ? TPair{&StringTypes, &StringSubTypes}
                                                    : TPair{&MemoTypes, &MemoSubTypes};
      else
        RightSet = {&BlobTypes, &BlobSubTypes};
      break;
    default:
      RightSet = EqualityRight(Left, Right);
      break;
  }
  if (RightSet.Types) CheckTypes(Right, *RightSet.Types, *RightSet.SubTypes, AU);
}

// Dest only supplies the target type. Strings, BLOBs and bytes as targets reach the default case
// and accept any source, because only numbers, Booleans, dates and times restrict what can be
// converted to them.
void TExpressionVerifier::CheckCastTypes(const TExpToken* Source, const TExpToken* Dest, bool AU) {
  CheckTypes(Dest, AllTypes, AllSubTypes, AU);
  switch (Dest->FDataType) {
    case QORVEL_DATE:
      CheckTypes(Source, CastDateTypes, CastDateTimeSubTypes, AU);
      break;
    case QORVEL_BOOLEAN:
    case QORVEL_SMALLINT:
    case QORVEL_INTEGER:
    case QORVEL_FLOAT:
    case QORVEL_BCD:
    case QORVEL_WORD:
    case QORVEL_LARGEINT:
      // Dates, times and BLOBs are absent from this set, so a date cannot be cast straight to a
      // number.
      CheckTypes(Source, CastNumberTypes, CastNumberSubTypes, AU);
      break;
    case QORVEL_TIME:
      CheckTypes(Source, CastTimeTypes, CastDateTimeSubTypes, AU);
      break;
    case QORVEL_TIMESTAMP:
      CheckTypes(Source, CastTimestampTypes, CastDateTimeSubTypes, AU);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------

uint8_t TExpressionVerifier::GetUnaryResultDataType(TExpOperator Operator, uint8_t DataType) {
  // NOT gives Boolean whatever it is applied to, and a sign keeps the type. The 0 at the end means
  // that no rule exists.
  if (Operator == eoNOT) return QORVEL_BOOLEAN;
  if (Operator == eoMINUS || Operator == eoPLUS) return DataType;
  return 0;
}

// A sign keeps the subtype, so a negated Currency value stays Currency.
uint8_t TExpressionVerifier::GetUnaryResultSubType(TExpOperator Operator, uint8_t, uint8_t SubType) {
  return Operator == eoMINUS || Operator == eoPLUS ? SubType : 0;
}

uint8_t TExpressionVerifier::GetBinaryResultDataType(TExpOperator Operator, uint8_t Left, uint8_t Right) {
  // The rules are written for one order, and the swapped pair is tried when the first gives 0:
  // Integer * BCD matches directly, Date + Integer either way round. The swap also applies to
  // minus, so Integer - Date yields Date here. CheckBinaryTypes has to refuse such operands, as
  // this function does not judge their order.
  if (uint8_t R = ResultRule(Operator, Left, Right)) return R;
  return ResultRule(Operator, Right, Left);
}

uint8_t TExpressionVerifier::GetBinaryResultSubType(TExpOperator Operator, uint8_t LeftDataType,
                                                    uint8_t LeftSubType, uint8_t RightDataType,
                                                    uint8_t RightSubType) {
  switch (Operator) {
    case eoADD:
      // Strings and BLOBs return before the Currency test below. String + String has no subtype,
      // and a sum with a BLOB on either side is a Memo.
      if (LeftDataType == QORVEL_STRING) return RightDataType == QORVEL_BLOB ? QORVEL_MEMO : 0;
      if (LeftDataType == QORVEL_BLOB) return QORVEL_MEMO;
      [[fallthrough]];
    case eoMUL:
      // Currency on the right is enough by itself. Currency on the left also needs a numeric right
      // operand or one without a subtype, so Price * Qty stays Currency.
      if (RightSubType == QORVEL_MONEY ||
          (LeftSubType == QORVEL_MONEY && (IsNumericType(RightDataType) || RightSubType == 0)))
        return QORVEL_MONEY;
      return 0;
    case eoSUB:
    case eoDIV:
      // Stricter than for + and *: with Currency on the left, the right operand must be numeric.
      if (RightSubType == QORVEL_MONEY || (LeftSubType == QORVEL_MONEY && IsNumericType(RightDataType)))
        return QORVEL_MONEY;
      return 0;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------

void TExpressionVerifier::CheckFieldTokenType(const TExpToken* E) {
  // The three kind checks look only at the kind of the token, never at its data type, so they also
  // work on tokens that have no type yet.
  if (E->FTokenType != etFIELD) ExpectedTokenTypesError(E, TExpTokenTypeSet{etFIELD});
}
void TExpressionVerifier::CheckConstantTokenType(const TExpToken* E) {
  if (E->FTokenType != etCONST) ExpectedTokenTypesError(E, TExpTokenTypeSet{etCONST});
}
void TExpressionVerifier::CheckFieldConstantTokenType(const TExpToken* E) {
  if (E->FTokenType != etFIELD && E->FTokenType != etCONST) ExpectedTokenTypesError(E, TExpTokenTypeSet{etFIELD, etCONST});
}

std::string TExpressionVerifier::AddLiteral(const std::string& Text, const std::string& Literal) {
  return Text.empty() ? Literal : Text + ", " + Literal;
}

std::string TExpressionVerifier::GetTypeLiterals(const TDataTypeSet& DataTypes, const TSubTypeSet& SubTypes) {
  std::string Text = "NULL";
  // Last holds each name back until the next one is found, so the final name can be given an "or".
  // For Bytes and VarBytes, Text grows from "NULL" to "NULL, Bytes", and the end adds ", or
  // VarBytes".
  std::string Last;
  int32_t Count = 0;
  for (const TTypeName& N : TypeNames) {
    if (!DataTypes.Contains(N.DataType) || !SubTypes.Contains(N.SubType)) continue;
    if (!Last.empty()) Text = AddLiteral(Text, Last);
    Last = N.Name;
    ++Count;
  }
  // A single name follows NULL with a plain comma, as in "NULL, Boolean". With no match at all,
  // the text stays "NULL".
  if (Count == 1) Text = AddLiteral(Text, Last);
  if (Count > 1) Text += ", or " + Last;
  return Text;
}

std::string TExpressionVerifier::GetTokenTypeLiterals(TExpTokenTypeSet TokenTypes) {
  static constexpr std::pair<TExpTokenType, const char*> Kinds[] = {
      {etUNARY, "unary operator"},  {etBINARY, "binary operator"}, {etCOMPARE, "compare operator"},
      {etEXTBINARY, "extended binary operator"}, {etFIELD, "column name"}, {etCONST, "constant value"},
      {etFUNC, "function name"}};
  std::string Text, Last;
  int32_t Count = 0;
  for (const auto& [Kind, Name] : Kinds) {
    if (!TokenTypes.Contains(Kind)) continue;
    if (!Last.empty()) Text = AddLiteral(Text, Last);
    Last = Name;
    ++Count;
  }
  // Unlike the type list, this one has no leading NULL, so a single name is returned alone. Two
  // give "column name, or constant value", and an empty set gives an empty text.
  if (Count == 1) return Last;
  if (Count > 1) Text += ", or " + Last;
  return Text;
}

// The errors built below all pass through here, so they carry the code, database and table names
// set on this verifier. Callers add FErrorContext to the message themselves.
void TExpressionVerifier::Raise(const std::string& Message, int32_t Line, int32_t Column) {
  DataEngine()->RaiseError(FErrorCode, TErrorContext{.DatabaseName = FErrorDBName,
                                                     .TableName = FErrorTableName,
                                                     .Message = Message,
                                                     .Line = Line,
                                                     .Column = Column});
}

void TExpressionVerifier::ExpectedTypesError(const TExpToken* E, const TDataTypeSet& ExpectedDataTypes,
                                             const TSubTypeSet& ExpectedSubTypes) {
  // The literal of the token is quoted as it stands, so a string constant appears with its quotes,
  // and the position is that of the offending operand rather than of the operator.
  Raise("Expected " + GetTypeLiterals(ExpectedDataTypes, ExpectedSubTypes) + " expression but instead found " +
            E->FTokenLiteral + " in " + FErrorContext,
        E->FLine, E->FColumn);
}

void TExpressionVerifier::ExpectedTokenTypesError(const TExpToken* E, TExpTokenTypeSet ExpectedTokenTypes) {
  Raise("Expected " + GetTokenTypeLiterals(ExpectedTokenTypes) + " but instead found " + E->FTokenLiteral +
            " in " + FErrorContext,
        E->FLine, E->FColumn);
}

// For expectations that are neither a type nor a token kind; the caller supplies the wording, such
// as "aggregate".
void TExpressionVerifier::ExpectedExpressionError(const TExpToken* E, const std::string& ExpectedExpression) {
  Raise("Expected " + ExpectedExpression + " but instead found " + E->FTokenLiteral + " in " + FErrorContext,
        E->FLine, E->FColumn);
}

void TExpressionVerifier::GeneralError(int32_t Line, int32_t Column, const std::string& ErrorMessage) {
  Raise(ErrorMessage + " in " + FErrorContext, Line, Column);
}

void TExpressionVerifier::GeneralError(TExpToken* E, const std::string& ErrorMessage) {
  // The position comes from the token that GetLeftMostToken finds, not from E itself: for Qty +
  // Rate split over two lines it is that of Rate. If there is none, the error stands at 0:0.
  const TExpToken* At = GetLeftMostToken(E);
  Raise(ErrorMessage + " in " + FErrorContext, At ? At->FLine : 0, At ? At->FColumn : 0);
}

}  // namespace qorvel
