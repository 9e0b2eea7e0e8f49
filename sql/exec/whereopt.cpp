// WHERE conditions at execution: each piece that refers to one source table
// becomes a filter on that table's cursor or is tested on each candidate
// row; and the accumulation step of aggregate columns.
#include <cstring>

#include "cursor/datacursor.h"
#include "expr/filterprep.h"
#include "foundation/datatypes.h"
#include "foundation/localecompare.h"
#include "foundation/numbers.h"
#include "sql/dataquery.h"

namespace qorvel {

namespace {

// A copy's parent links still point into the tree it was copied from.
void LinkUpperTokens(TExpToken* Node, TExpToken* Parent) {
  if (Node == nullptr) return;
  Node->FUpperExpToken = Parent;
  LinkUpperTokens(Node->FLeftExpToken, Node);
  LinkUpperTokens(Node->FRightExpToken, Node);
  for (TExpToken* Argument : Node->FArgumentExpTokens) LinkUpperTokens(Argument, Node);
}

}  // namespace

void TDataQuery::ResetWhereState() {
  FWhereCostSet = false;
  FTotalWhereCost = 0;
  FreeExpressionTokens(FTempScanExpressionTokens);
  FHasTempScanExpressions = false;
}

void TDataQuery::GenerateWherePlan() {}

// Every condition is tested on each candidate row for now: the un-optimised
// pass defers the whole WHERE expression. A live result is the master's
// own cursor, so there it becomes the master's filter.
void TDataQuery::EvaluateWhereExpression(bool OptimizedPass) {
  if (FWhereExpressionTokens == nullptr || OptimizedPass) return;
  TExpToken* Copy = CopyExpressionTokens(FWhereExpressionTokens);
  LinkUpperTokens(Copy, nullptr);
  if ((FInPlaceResult || FLiveResult) && FSourceTables.size() == 1) {
    TDataCursor* Cursor = MasterSourceTable()->FDataCursor;
    const auto Evaluate = [this](TExpToken* SubTree) {
      EvaluateExpressionToken(SubTree, nullptr, this, &EvaluateExpressionFieldData, uint32_t(FLocaleID));
    };
    TExpToken* Tree = nullptr;
    try {
      Tree = BuildNextFilterExpression(Copy, Evaluate, false, true);
    } catch (...) {
      FreeExpressionTokens(Copy);
      throw;
    }
    FreeExpressionTokens(Copy);
    int32_t Handle = 0;
    Cursor->AddFilter(this, nullptr, Tree, true, nullptr, false, true, false, false, Handle);
    FWhereCostSet = true;
    Cursor->ActivateFilter(Handle);
    return;
  }
  AddTempScanTokens(Copy);
}

// ---- Aggregates -------------------------------------------------------------------------

namespace {

template <typename T>
T Load(const uint8_t* Buffer) {
  T Value;
  std::memcpy(&Value, Buffer, sizeof(T));
  return Value;
}

template <typename T>
void Store(uint8_t* Buffer, T Value) {
  std::memcpy(Buffer, &Value, sizeof(T));
}

bool Is32Bit(uint8_t DataType) {
  return DataType == QORVEL_DATE || DataType == QORVEL_INTEGER || DataType == QORVEL_TIME ||
         DataType == QORVEL_AUTOINC;
}

bool IsFloat(uint8_t DataType) { return DataType == QORVEL_FLOAT || DataType == QORVEL_TIMESTAMP; }

Currency BcdValue(const uint8_t* Buffer) {
  TBcd Bcd;
  std::memcpy(&Bcd, Buffer, sizeof(Bcd));
  return TBCDToCurr(Bcd);
}

void StoreBcd(uint8_t* Buffer, Currency Value, uint8_t Decimals) {
  const TBcd Bcd = CurrToTBCD(Value, Decimals);
  std::memcpy(Buffer, &Bcd, sizeof(Bcd));
}

}  // namespace

void TDataQuery::ProcessCalculation(TResultCalculation Calculation, uint8_t DataType, uint8_t Decimals,
                                    const uint8_t* ValueBuffer, uint8_t* AccumulatorBuffer,
                                    bool& AccumulatorIsNull) {
  // Sums wrap as the stored integer types do.
  auto Add = [&] {
    if (Is32Bit(DataType))
      Store<int32_t>(AccumulatorBuffer, int32_t(uint32_t(Load<int32_t>(AccumulatorBuffer)) +
                                                uint32_t(Load<int32_t>(ValueBuffer))));
    else if (IsFloat(DataType))
      Store<double>(AccumulatorBuffer, Load<double>(AccumulatorBuffer) + Load<double>(ValueBuffer));
    else if (DataType == QORVEL_BCD)
      StoreBcd(AccumulatorBuffer, BcdValue(AccumulatorBuffer) + BcdValue(ValueBuffer), Decimals);
    else if (DataType == QORVEL_LARGEINT)
      Store<int64_t>(AccumulatorBuffer, int64_t(uint64_t(Load<int64_t>(AccumulatorBuffer)) +
                                                uint64_t(Load<int64_t>(ValueBuffer))));
  };
  auto CopyValue = [&] {
    if (DataType == QORVEL_STRING)
      std::memcpy(AccumulatorBuffer, ValueBuffer, std::strlen(reinterpret_cast<const char*>(ValueBuffer)) + 1);
    else if (Is32Bit(DataType))
      std::memcpy(AccumulatorBuffer, ValueBuffer, 4);
    else if (IsFloat(DataType) || DataType == QORVEL_LARGEINT)
      std::memcpy(AccumulatorBuffer, ValueBuffer, 8);
    else if (DataType == QORVEL_BCD)
      std::memcpy(AccumulatorBuffer, ValueBuffer, sizeof(TBcd));
    else if (DataType == QORVEL_SMALLINT || DataType == QORVEL_WORD)
      std::memcpy(AccumulatorBuffer, ValueBuffer, 2);
  };
  // -1, 0 or 1: the value against the accumulator.
  auto Compare = [&]() -> int {
    auto Sign = [](auto A, auto B) { return A < B ? -1 : (A > B ? 1 : 0); };
    if (DataType == QORVEL_STRING)
      return OSCompareStrings(uint32_t(FLocaleID), reinterpret_cast<const char*>(ValueBuffer),
                              reinterpret_cast<const char*>(AccumulatorBuffer), 0, false);
    if (Is32Bit(DataType)) return Sign(Load<int32_t>(ValueBuffer), Load<int32_t>(AccumulatorBuffer));
    if (IsFloat(DataType)) return Sign(Load<double>(ValueBuffer), Load<double>(AccumulatorBuffer));
    if (DataType == QORVEL_LARGEINT) return Sign(Load<int64_t>(ValueBuffer), Load<int64_t>(AccumulatorBuffer));
    if (DataType == QORVEL_BCD) return Sign(BcdValue(ValueBuffer), BcdValue(AccumulatorBuffer));
    if (DataType == QORVEL_SMALLINT) return Sign(Load<int16_t>(ValueBuffer), Load<int16_t>(AccumulatorBuffer));
    if (DataType == QORVEL_WORD) return Sign(Load<uint16_t>(ValueBuffer), Load<uint16_t>(AccumulatorBuffer));
    return 0;
  };
  switch (Calculation) {
    case rcSum:
    case rcRunSum:
    case rcAvg:
      Add();
      break;
    case rcMin:
    case rcMax:
      if (AccumulatorIsNull || (Calculation == rcMin ? Compare() < 0 : Compare() > 0)) CopyValue();
      break;
    case rcStdDev: {
      double Value = 0;
      if (IsFloat(DataType))
        Value = Load<double>(ValueBuffer);
      else if (Is32Bit(DataType))
        Value = Load<int32_t>(ValueBuffer);
      else if (DataType == QORVEL_LARGEINT)
        Value = double(Load<int64_t>(ValueBuffer));
      else if (DataType == QORVEL_BCD)
        Value = double(BcdValue(ValueBuffer)) / 10000.0;
      else if (DataType == QORVEL_SMALLINT)
        Value = Load<int16_t>(ValueBuffer);
      else if (DataType == QORVEL_WORD)
        Value = Load<uint16_t>(ValueBuffer);
      Store<double>(AccumulatorBuffer, Load<double>(AccumulatorBuffer) + Value);
      break;
    }
    case rcCount:
      Store<int32_t>(AccumulatorBuffer, int32_t(uint32_t(Load<int32_t>(AccumulatorBuffer)) + 1u));
      break;
    default:
      break;
  }
  if (Calculation != rcNone && Calculation != rcStdDevSum && Calculation != rcList) AccumulatorIsNull = false;
}

}  // namespace qorvel
