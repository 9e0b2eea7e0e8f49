// Aggregates: the shape a value takes before it feeds an aggregate, the
// folding of a row into its group record, the finishing of AVG and STDDEV
// from their hidden count and sum columns, running sums and HAVING.
// Integer sums are checked: a sum that leaves its type raises the engine's
// SQL execution error instead of wrapping round.
#include <array>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cursor/datacursor.h"
#include "foundation/datatypes.h"
#include "foundation/localecompare.h"
#include "foundation/numbers.h"
#include "sql/dataquery.h"

namespace qorvel {

namespace {

// Values are copied in and out of record buffers with memcpy, so a buffer need not be aligned for
// T, and no typed pointer into raw bytes is ever formed here.
template <typename T>
T Load(const uint8_t* Buffer) {
  T Value{};
  std::memcpy(&Value, Buffer, sizeof(T));
  return Value;
}

template <typename T>
void Store(uint8_t* Buffer, T Value) {
  std::memcpy(Buffer, &Value, sizeof(T));
}

// DATE and TIME share the 32-bit layout of INTEGER. A BCD goes through Currency, an integer scaled
// by 10000, so 12.5 is held as 125000 and divided back. A type not listed is read as a double, so
// text must not be passed in.
double AsFloat(uint8_t DataType, const uint8_t* Buffer) {
  switch (DataType) {
    case QORVEL_SMALLINT: return Load<int16_t>(Buffer);
    case QORVEL_WORD: return Load<uint16_t>(Buffer);
    case QORVEL_INTEGER:
    case QORVEL_DATE:
    case QORVEL_TIME: return Load<int32_t>(Buffer);
    case QORVEL_LARGEINT: return double(Load<int64_t>(Buffer));
    case QORVEL_BCD: return double(TBCDToCurr(Load<TBcd>(Buffer))) / 10000.0;
    default: return Load<double>(Buffer);
  }
}

}  // namespace

TDataQuery::TResultValue TDataQuery::ReadResultValue(const uint8_t* RecordBuffer, uint16_t FieldNum) {
  TResultValue V;
  // Blank starts out true, so the value counts as NULL unless GetField clears the flag.
  bool Blank = true;
  FResultTable->GetField(FieldNum, RecordBuffer, V.Bytes.data(), Blank, int32_t(V.Bytes.size()));
  V.IsNull = Blank;
  return V;
}

// NULL is written by handing PutField a null data pointer; the bytes in Value are then ignored.
void TDataQuery::WriteResultValue(uint8_t* RecordBuffer, uint16_t FieldNum, const TResultValue& Value) {
  FResultTable->PutField(FieldNum, RecordBuffer, Value.IsNull ? nullptr : Value.Bytes.data(), false, false);
}

// Rewrites one field value in place, before it is stored, into the form that FoldValue adds up.
// The result can be wider than the source, so FieldBuffer needs room for 8 bytes even when
// DataType is a 16-bit type. DataType is the type of the value coming in, not of the result.
void TDataQuery::MassageCalculatedField(TResultCalculation Calculation, uint8_t DataType, uint8_t* FieldBuffer) {
  switch (Calculation) {
    case rcSum:
    case rcRunSum:
    case rcAvg:
      // Small integers are widened so that the checked sums have headroom: 20000 + 20000 leaves a
      // SMALLINT but fits in 32 bits. INTEGER moves to 64 bits for the same reason.
      if (DataType == QORVEL_SMALLINT)
        Store<int32_t>(FieldBuffer, Load<int16_t>(FieldBuffer));
      else if (DataType == QORVEL_WORD)
        Store<int32_t>(FieldBuffer, Load<uint16_t>(FieldBuffer));
      else if (DataType == QORVEL_INTEGER)
        Store<int64_t>(FieldBuffer, Load<int32_t>(FieldBuffer));
      break;
    // The main column of STDDEV collects squares, so 3 is stored as 9. The buffer is read as a
    // double whatever DataType says, so the value must already be a float here.
    case rcStdDev: {
      const double X = Load<double>(FieldBuffer);
      Store<double>(FieldBuffer, X * X);
      break;
    }
    case rcStdDevSum:
      Store<double>(FieldBuffer, AsFloat(DataType, FieldBuffer));
      break;
    // A count is folded as a sum of ones, so the value itself is replaced.
    case rcCount:
      Store<int32_t>(FieldBuffer, 1);
      break;
    default:
      break;
  }
}

// Group = Group (op) New for one calculation on values of DataType. A NULL
// group takes the new value as it is.
void TDataQuery::FoldValue(TResultCalculation Calculation, uint8_t DataType, uint8_t Decimals, TResultValue& Group,
                           const TResultValue& New, const std::string& ColumnName) {
  // A NULL input leaves the group alone, so a sum over nothing but NULLs stays NULL.
  if (New.IsNull) return;
  if (Group.IsNull) {
    Group = New;
    return;
  }
  uint8_t* G = Group.Bytes.data();
  const uint8_t* N = New.Bytes.data();
  auto Overflow = [&] { ExecuteError("Numeric overflow in the aggregate column " + ColumnName); };
  // The argument serves only to pick T. The sum is checked at exactly that width: for int16_t,
  // 32767 + 1 raises the error.
  auto Checked = [&]<typename T>(T) {
    T Sum{};
    if (__builtin_add_overflow(Load<T>(G), Load<T>(N), &Sum)) Overflow();
    Store<T>(G, Sum);
  };
  if (Calculation == rcMin || Calculation == rcMax) {
    // Order is negative, zero or positive as the group's value sorts before, equal to or after the
    // new one. On a tie the group keeps the value it has.
    int32_t Order = 0;
    if (DataType == QORVEL_STRING) {
      const auto* A = reinterpret_cast<const char*>(G);
      const auto* B = reinterpret_cast<const char*>(N);
      // strnlen stops at the end of the byte array, so text that fills it without a terminator is
      // not read past its end.
      Order = CompareLocaleText(uint32_t(FLocaleID), A, strnlen(A, Group.Bytes.size()), B,
                                strnlen(B, New.Bytes.size()), false);
    } else if (DataType == QORVEL_BOOLEAN) {
      // Any non-zero 16-bit value counts as true, so 1 and 0xFFFF compare equal.
      Order = int32_t(Load<uint16_t>(G) != 0) - int32_t(Load<uint16_t>(N) != 0);
    } else if (DataType == QORVEL_LARGEINT) {
      // Compared as integers because a double is exact only up to 2^53: 9007199254740992 and
      // 9007199254740993 would look the same as doubles.
      const int64_t A = Load<int64_t>(G), B = Load<int64_t>(N);
      Order = A < B ? -1 : A > B ? 1 : 0;
    } else if (DataType == QORVEL_BCD) {
      const Currency A = TBCDToCurr(Load<TBcd>(G)), B = TBCDToCurr(Load<TBcd>(N));
      Order = A < B ? -1 : A > B ? 1 : 0;
    } else {
      const double A = AsFloat(DataType, G), B = AsFloat(DataType, N);
      Order = A < B ? -1 : A > B ? 1 : 0;
    }
    if ((Calculation == rcMin && Order > 0) || (Calculation == rcMax && Order < 0)) Group = New;
    return;
  }
  // Counts are 32-bit whatever DataType says, so this test must come before the switch on the
  // type.
  if (Calculation == rcCount) {
    Checked(int32_t{});
    return;
  }
  // SUM, RUNSUM, AVG and the float sums of STDDEV.
  switch (DataType) {
    case QORVEL_SMALLINT: Checked(int16_t{}); break;
    case QORVEL_WORD: Checked(uint16_t{}); break;
    case QORVEL_INTEGER:
    case QORVEL_DATE:
    case QORVEL_TIME: Checked(int32_t{}); break;
    case QORVEL_LARGEINT: Checked(int64_t{}); break;
    case QORVEL_BCD: {
      // Added as scaled integers, so no binary rounding creeps in: 1.25 + 2.50 is 12500 + 25000 =
      // 37500, which is 3.75.
      Currency Sum = 0;
      if (__builtin_add_overflow(TBCDToCurr(Load<TBcd>(G)), TBCDToCurr(Load<TBcd>(N)), &Sum)) Overflow();
      Store<TBcd>(G, CurrToTBCD(Sum, Decimals));
      break;
    }
    default: {
      const double Sum = Load<double>(G) + Load<double>(N);
      if (!std::isfinite(Sum)) Overflow();
      Store<double>(G, Sum);
      break;
    }
  }
}

// Folds one row into its group, column by column. AVG keeps its sum in the result column and its
// count in FCountNum; STDDEV keeps the sum of squares in the result column, the plain sum in
// FSumNum and the count in FCountNum. CalculateGroupRecord later turns these into the final
// values.
void TDataQuery::GroupRecords(uint8_t* RecordBuffer, uint8_t* GroupRecordBuffer) {
  for (const auto& F : FResultFields) {
    if (F->FCalculationType == rcNone) continue;
    const uint16_t Num = F->FResultNum;
    if (F->FCalculationType == rcList) {
      AppendListValue(RecordBuffer, GroupRecordBuffer, *F);
      continue;
    }
    const TResultValue New = ReadResultValue(RecordBuffer, Num);
    TResultValue Group = ReadResultValue(GroupRecordBuffer, Num);
    FoldValue(F->FCalculationType == rcStdDev ? rcSum : F->FCalculationType, F->FResultDataType,
              F->FResultDataDecimals, Group, New, F->FResultName);
    // A NULL group count written back unchanged reads 0 from now on.
    if (F->FCalculationType == rcCount && Group.IsNull) {
      Group.IsNull = false;
      Store<int32_t>(Group.Bytes.data(), 0);
    }
    WriteResultValue(GroupRecordBuffer, Num, Group);
    if (F->FCalculationType == rcStdDev) {
      // The plain sum is folded as a float whatever the result type, since rcStdDevSum values are
      // stored as doubles.
      const TResultValue NewSum = ReadResultValue(RecordBuffer, F->FSumNum);
      TResultValue GroupSum = ReadResultValue(GroupRecordBuffer, F->FSumNum);
      FoldValue(rcSum, QORVEL_FLOAT, 0, GroupSum, NewSum, F->FResultName);
      WriteResultValue(GroupRecordBuffer, F->FSumNum, GroupSum);
    }
    // Only non-NULL values are counted, so NULLs do not pull an average down. A count that is
    // still NULL becomes 1 through FoldValue.
    if ((F->FCalculationType == rcAvg || F->FCalculationType == rcStdDev) && !New.IsNull) {
      TResultValue Count = ReadResultValue(GroupRecordBuffer, F->FCountNum);
      TResultValue One;
      One.IsNull = false;
      Store<int32_t>(One.Bytes.data(), 1);
      FoldValue(rcCount, QORVEL_INTEGER, 0, Count, One, F->FResultName);
      WriteResultValue(GroupRecordBuffer, F->FCountNum, Count);
    }
  }
}

void TDataQuery::AppendListValue(uint8_t* RecordBuffer, uint8_t* GroupRecordBuffer, const TResultField& Field) {
  constexpr uint8_t BlobModeWrite = 2;
  TDataCursor& R = *FResultTable;
  const uint16_t Num = Field.FResultNum;
  if (ReadResultValue(RecordBuffer, Num).IsNull) return;
  // The new row's memo is still open from its building.
  int32_t NewSize = 0;
  R.GetBlobSize(Num, RecordBuffer, NewSize, false);
  std::string Text(size_t(std::max(NewSize, 0)), '\0');
  int32_t Actual = 0;
  if (NewSize > 0) R.GetBlob(Num, RecordBuffer, 0, Text.data(), NewSize, Actual, false);
  R.FreeBlob(Num, RecordBuffer, false, false);
  // The text ends at its first zero byte, if it holds one.
  Text.resize(strnlen(Text.data(), Text.size()));
  int32_t GroupSize = 0;
  R.OpenBlob(Num, GroupRecordBuffer, BlobModeWrite, false, false, GroupSize, false);
  // The addition goes in at the old end of the group's memo. With the separator "," a group
  // holding "a" gets ",b" written at offset 1 and becomes "a,b".
  const std::string Added = Field.FListSeparator + Text;
  R.PutBlob(Num, GroupRecordBuffer, GroupSize, Added.data(), int32_t(Added.size()), false);
}

// Overwrites the sums with the finished results, so it must run once per group and after its last
// row; a second run would divide an average again.
void TDataQuery::CalculateGroupRecord(uint8_t* RecordBuffer) {
  for (const auto& F : FResultFields) {
    if (F->FCalculationType == rcAvg) {
      TResultValue Sum = ReadResultValue(RecordBuffer, F->FResultNum);
      if (Sum.IsNull) continue;
      const TResultValue CountValue = ReadResultValue(RecordBuffer, F->FCountNum);
      const int32_t N = CountValue.IsNull ? 0 : Load<int32_t>(CountValue.Bytes.data());
      uint8_t* S = Sum.Bytes.data();
      switch (F->FResultDataType) {
        // Integer averages truncate toward zero: 7 / 2 gives 3 and -7 / 2 gives -3.
        case QORVEL_INTEGER:
        case QORVEL_DATE:
        case QORVEL_TIME: Store<int32_t>(S, N == 0 ? 0 : Load<int32_t>(S) / N); break;
        case QORVEL_LARGEINT: Store<int64_t>(S, N == 0 ? 0 : Load<int64_t>(S) / N); break;
        case QORVEL_BCD: {
          const Currency Total = TBCDToCurr(Load<TBcd>(S));
          Currency Mean = 0;
          if (N != 0) {
            // Rounded to the nearest unit of the currency, halves to even.
            Mean = Total / N;
            const Currency Rest = Total % N;
            const Currency Twice = 2 * (Rest < 0 ? -Rest : Rest);
            // Division truncates toward zero, so rounding has to move away from zero. For -7 / 2
            // the mean is -3 and the rest -1; twice the rest equals 2 and -3 is odd, so the step
            // of -1 gives -4.
            const Currency Step = (Total < 0) != (N < 0) ? -1 : 1;
            if (Twice > std::abs(N) || (Twice == std::abs(N) && (Mean % 2) != 0)) Mean += Step;
          }
          Store<TBcd>(S, CurrToTBCD(Mean, F->FResultDataDecimals));
          break;
        }
        default: Store<double>(S, N == 0 ? 0.0 : Load<double>(S) / N); break;
      }
      WriteResultValue(RecordBuffer, F->FResultNum, Sum);
    } else if (F->FCalculationType == rcStdDev) {
      TResultValue Squares = ReadResultValue(RecordBuffer, F->FResultNum);
      if (Squares.IsNull) continue;
      const TResultValue SumValue = ReadResultValue(RecordBuffer, F->FSumNum);
      const TResultValue CountValue = ReadResultValue(RecordBuffer, F->FCountNum);
      const double S = SumValue.IsNull ? 0.0 : Load<double>(SumValue.Bytes.data());
      const int32_t N = CountValue.IsNull ? 0 : Load<int32_t>(CountValue.Bytes.data());
      const double Q = Load<double>(Squares.Bytes.data());
      // Rounding can leave a tiny negative spread for equal values.
      const double D = std::max(0.0, Q - (N == 0 ? 0.0 : S * S / N));
      // This is the sample deviation, dividing by N - 1. For 2, 4 and 6 the squares sum to 56 and
      // the values to 12: 56 - 144 / 3 = 8, 8 / 2 = 4, and the root is 2. A single value gives 0
      // instead of dividing by zero.
      Store<double>(Squares.Bytes.data(), N <= 1 ? 0.0 : std::sqrt(D / (N - 1)));
      WriteResultValue(RecordBuffer, F->FResultNum, Squares);
    }
  }
}

// Seeds the running sums from a row. A NULL leaves the field in SumBuffer as it was, so SumBuffer
// must be blank beforehand for the sum to start at a later row.
void TDataQuery::InitializeRunSum(uint8_t* RecordBuffer, uint8_t* SumBuffer) {
  for (const auto& F : FResultFields) {
    if (F->FCalculationType != rcRunSum) continue;
    const TResultValue V = ReadResultValue(RecordBuffer, F->FResultNum);
    if (!V.IsNull) WriteResultValue(SumBuffer, F->FResultNum, V);
  }
}

void TDataQuery::RunSumRecords(uint8_t* RecordBuffer, uint8_t* SumBuffer) {
  for (const auto& F : FResultFields) {
    if (F->FCalculationType != rcRunSum) continue;
    const TResultValue V = ReadResultValue(RecordBuffer, F->FResultNum);
    TResultValue Sum = ReadResultValue(SumBuffer, F->FResultNum);
    const bool HadSum = !Sum.IsNull;
    FoldValue(rcSum, F->FResultDataType, F->FResultDataDecimals, Sum, V, F->FResultName);
    WriteResultValue(SumBuffer, F->FResultNum, Sum);
    // Without an earlier sum the row's own value already is the running sum, or NULL. For 5, NULL,
    // 3 after seeding with 5, the rows show 5, 5 and 8.
    if (HadSum) WriteResultValue(RecordBuffer, F->FResultNum, Sum);
  }
}

bool TDataQuery::HavingRecord(uint8_t* RecordBuffer) { return EvaluateHavingExpression(RecordBuffer); }

}  // namespace qorvel
