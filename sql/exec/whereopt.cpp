// WHERE conditions at execution: each piece that refers to one source table
// becomes a filter on that table's cursor or is tested on each candidate
// row; and the accumulation step of aggregate columns.
#include <cassert>
#include <cstring>

#include "cursor/datacursor.h"
#include "cursor/filters/filter.h"
#include "expr/filterprep.h"
#include "foundation/datatypes.h"
#include "foundation/localecompare.h"
#include "foundation/numbers.h"
#include "foundation/textutils.h"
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
  FOptimizedWherePassDone = false;
  // The set holds addresses of condition nodes. Once the tree is built anew, a stale address could
  // match another node and have that condition skipped.
  FIndexedWhereConditions.clear();
}

void TDataQuery::GenerateWherePlan() {
  if (!GeneratePlan()) return;
  Plan("WHERE Clause Execution");
  Plan(std::string(22, '-'));
  Plan("");
  if (FWhereExpressionTokens == nullptr) return;
  if (ContainsTextSearch(FWhereExpressionTokens)) {
    Plan("NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O costs");
    Plan("");
  }
  if (ContainsNots(FWhereExpressionTokens)) {
    Plan("NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the need "
         "for an additional record scan to remove deleted records");
    Plan("");
  }
}

// The optimised pass installs what indexes answer before the joins are
// re-ordered, so that the re-ordering compares filtered counts; the other
// pass decides about the rest.
void TDataQuery::EvaluateWhereExpression(bool OptimizedPass) {
  if (FWhereExpressionTokens != nullptr) EvaluateNextWhereExpression(OptimizedPass, FWhereExpressionTokens);
  // Set after the walk, so during the walk it still tells about the pass before. BuildWhereFilter
  // uses it that way to see whether an optimised pass has already installed the filters.
  FOptimizedWherePassDone = OptimizedPass;
}

void TDataQuery::EvaluateNextWhereExpression(bool OptimizedPass, TExpToken* Node) {
  if (Node == nullptr) return;
  std::string Aliases;
  // Splits the tree until each piece refers to one table: a.x = 1 AND b.y = 2 is mixed and goes
  // down both sides, and each half becomes a condition on its own table. Node types that the
  // switch does not name end the walk without a filter.
  const bool Mixed = ContainsMultipleDataSources(Aliases, Node);
  switch (Node->FTokenType) {
    case etUNARY:
      if (Mixed) return EvaluateNextWhereExpression(OptimizedPass, Node->FLeftExpToken);
      break;
    case etBINARY:
    case etCOMPARE:
      if (Mixed) {
        EvaluateNextWhereExpression(OptimizedPass, Node->FLeftExpToken);
        EvaluateNextWhereExpression(OptimizedPass, Node->FRightExpToken);
        return;
      }
      break;
    case etEXTBINARY:
      if (Mixed) ExecuteError("Internal error: table filter error");
      break;
    default:
      return;
  }
  TSourceTable* Table = FindSourceTable(Aliases);
  if (Table == nullptr)
    ExecuteError("Internal error: table correlation name " + Aliases + " referenced in WHERE clause is " +
                 "not defined in the FROM clause");
  BuildWhereFilter(OptimizedPass, Node, Table);
}

void TDataQuery::PlanWhereCondition(const TExpToken* Condition, const std::string& Line) {
  if (!GeneratePlan()) return;
  Plan("The expression:");
  Plan("");
  Plan(BuildExpressionLiteral(Condition));
  Plan("");
  Plan(Line);
  Plan("");
}

void TDataQuery::BuildWhereFilter(bool OptimizedPass, TExpToken* Condition, TSourceTable* Table) {
  TDataCursor* Cursor = Table->FDataCursor;
  // The plan's lines are written only when a plan is asked for.
  const auto TableText = [Table] {
    return Table->FBareTableName + " table (" + Table->GetCorrelationName() + ")";
  };
  // Builds a fresh tree on each call. It belongs to this method until it is passed to Defer or
  // Install, and has to be freed on the other ways out.
  const auto Prepare = [&] {
    return BuildNextFilterExpression(
        Condition,
        [this](TExpToken* SubTree) {
          EvaluateExpressionToken(SubTree, nullptr, this, &EvaluateExpressionFieldData, uint32_t(FLocaleID));
        },
        false, true);
  };
  const auto Defer = [&](TExpToken* Tree, const auto& Line) {
    LinkUpperTokens(Tree, nullptr);
    AddTempScanTokens(Tree);
    if (GeneratePlan()) PlanWhereCondition(Condition, Line());
  };
  const auto OuterLine = [&] {
    return "will be applied to each candidate row in the result set as the result set is generated due to the " +
           TableText() + " being the target of an OUTER join";
  };
  const auto DeferredLine = [&](TOptimizeLevel Level) {
    return [&, Level] {
      return "is " + GetOptimizeLevelText(Level) + " and will be applied to each candidate row in the " +
             TableText() + " as the result set is generated";
    };
  };
  // Adds the filter (the tree is the cursor's from here on); false when it
  // was dropped again because a scan of its table costs more than the
  // optimised filters together.
  const auto Install = [&](TExpToken* Tree, bool WeighCost, TOptimizeLevel Level) {
    int32_t Handle = 0;
    Cursor->AddFilter(this, nullptr, Tree, true, nullptr, false, true, false, false, Handle);
    const TFilter* Filter = Cursor->FindFilter(Handle);
    const int64_t Cost = Filter->FFilterTokens != nullptr ? Filter->FFilterTokens->FOptimizeCost : 0;
    // The total covers the filters accepted so far. With a total of 800, a scan costing 1000 is
    // dropped and its condition tested row by row; one costing 600 is kept and raises the total to
    // 1400, so a later one costing 1000 would be kept too. While no cost is set, the first filter
    // is taken whatever it costs.
    if (WeighCost && FWhereCostSet && FTotalWhereCost < Cost) {
      Cursor->DropFilter(Handle, true);
      // The first tree belonged to the cursor and went with the filter, so a second one is
      // prepared for the row tests.
      Defer(Prepare(), DeferredLine(Level));
      return;
    }
    FWhereCostSet = true;
    FTotalWhereCost += Cost;
    const int64_t Count = Filter->FFilterTokens != nullptr ? Filter->FFilterTokens->FOptimizeCount : 0;
    if (GeneratePlan())
      PlanWhereCondition(Condition, std::string(Filter->FRewritten ? "has been rewritten and is " : "is ") +
                                        GetOptimizeLevelText(Filter->FOptimizeLevel) + ", covers " +
                                        std::to_string(Count) + " rows or index keys, costs " + std::to_string(Cost) +
                                        " bytes, and will be applied " + "to the " + TableText() + " before any joins");
    Cursor->ActivateFilter(Handle);
  };

  // A live result is the table's own cursor, and a single aggregate reads
  // the table once: every piece is a filter there, installed once per
  // execution.
  if (FInPlaceResult || FLiveResult || FSimpleFunctionResult) {
    // For a single aggregate, the second pass finds the filters already there and returns. Without
    // an optimised pass before it, it installs them itself.
    if (!OptimizedPass && FOptimizedWherePassDone && !(FInPlaceResult || FLiveResult)) return;
    Install(Prepare(), false, olNone);
    return;
  }
  // A piece an index answers is the optimised pass's alone: the other pass
  // would prepare it only to free it again.
  const bool Indexed = !OptimizedPass && FIndexedWhereConditions.count(Condition) != 0;
#ifdef NDEBUG
  // Builds with asserts prepare the piece again all the same, so that the assert below can check
  // that an index still answers it.
  if (Indexed) return;
#endif
  TExpToken* Tree = Prepare();
  TOptimizeLevel Level = olNone;
  try {
    // The tree is a plain pointer that nothing else owns yet, so a throw has to free it here
    // before it goes on.
    Level = Cursor->GetExpressionOptimizeLevel(Tree, false);
  } catch (...) {
    FreeExpressionTokens(Tree);
    throw;
  }
  assert(!Indexed || Level != olNone);
  // A condition on such a table must be tested on the joined row. With B.x = 5 as a filter on the
  // target of a left join, an outer row whose only B row has x = 3 would find no match and come
  // out with NULLs instead of being left out.
  const bool OuterTarget = FJoinedResult && IsTargetOfOuterJoin(jtLeftOuter, Table);
  if (Level != olNone) {
    if (!OptimizedPass) {
      FreeExpressionTokens(Tree);
      return;
    }
    // Remembered even when the piece is deferred, so that the other pass does not add it a second
    // time.
    FIndexedWhereConditions.insert(Condition);
    if (OuterTarget)
      Defer(Tree, OuterLine);
    else
      Install(Tree, false, Level);
    return;
  }
  if (OptimizedPass) {
    // No index answers the piece, so it is left to the other pass, which then knows the cost of
    // the filters installed in this one.
    FreeExpressionTokens(Tree);
  } else if (FJoinedResult && OuterTarget) {
    Defer(Tree, OuterLine);
  } else if (FJoinedResult) {
    Install(Tree, true, Level);
  } else {
    Defer(Tree, DeferredLine(Level));
  }
}

// ---- Aggregates -------------------------------------------------------------------------

namespace {

// A field may lie at an odd offset in a record buffer, so the bytes are copied; reading through a
// cast pointer could be misaligned and would break the aliasing rules.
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

// Dates and times are held as 32-bit integers here, so they share the integer paths for sums,
// comparisons and copies.
bool Is32Bit(uint8_t DataType) {
  return DataType == QORVEL_DATE || DataType == QORVEL_INTEGER || DataType == QORVEL_TIME ||
         DataType == QORVEL_AUTOINC;
}

bool IsFloat(uint8_t DataType) { return DataType == QORVEL_FLOAT || DataType == QORVEL_TIMESTAMP; }

// Goes through Currency, a count of ten-thousandths, so sums and comparisons of BCD values work to
// four decimals.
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

// Folds one value into the accumulator of a result column. The value is not tested for NULL: each
// call counts as one value. Sums add to what the accumulator holds without looking at
// AccumulatorIsNull, so it must start as zeros. For rcAvg only the sum is gathered here; the
// division is not part of this method.
void TDataQuery::ProcessCalculation(TResultCalculation Calculation, uint8_t DataType, uint8_t Decimals,
                                    const uint8_t* ValueBuffer, uint8_t* AccumulatorBuffer,
                                    bool& AccumulatorIsNull) {
  // Sums wrap as the stored integer types do.
  auto Add = [&] {
    // Adding as unsigned keeps the wrap defined: 2147483647 + 1 gives -2147483648, where signed
    // overflow would be undefined behaviour.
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
    // Compares rather than subtracts, as the difference of two far-apart integers could overflow
    // and turn the sign.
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
      // The null test comes first, so the first value is taken without comparing it to an
      // accumulator that holds none yet. MIN over 7, 3 and 5 copies 7, then 3, and passes over 5.
      if (AccumulatorIsNull || (Calculation == rcMin ? Compare() < 0 : Compare() > 0)) CopyValue();
      break;
    // Gathers the plain sum as a double whatever the column's type, so the accumulator needs eight
    // bytes even for a 16-bit column. A BCD 12.5 arrives as Currency 125000 and is divided back to
    // 12.5.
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
  // Comes after the switch because rcMin and rcMax need the old state. The three kinds left out
  // store nothing here, so their null state stays as it was.
  if (Calculation != rcNone && Calculation != rcStdDevSum && Calculation != rcList) AccumulatorIsNull = false;
}

}  // namespace qorvel
