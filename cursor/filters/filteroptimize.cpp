// Ratings of filter trees: per node how far B-tree indexes and the
// full-text index answer it, the records it is expected to yield and the
// bytes it costs to read; an AND gives up an index condition that costs
// more than scanning what its cheaper side found; and the rewrite that
// moves the best condition of an AND chain to the front.
#include <algorithm>
#include <cmath>

#include "cursor/datacursor.h"
#include "expr/exptoken.h"
#include "expr/filterprep.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

// Gives the cursor its index position back however the rating ends.
class TIndexPosKeeper {
public:
  // Notes position and flag before the rating switches indexes. Each recursive rating has a keeper
  // of its own, so a node finds the index as it was once its operands are rated.
  explicit TIndexPosKeeper(TDataCursor& Cursor)
      : FCursor(Cursor), FIndexPos(Cursor.IndexPos()), FFilters(Cursor.FiltersInEffect()) {}
  ~TIndexPosKeeper() {
    if (FCursor.IndexPos() != FIndexPos) FCursor.InternalSetIndexPos(FIndexPos);
    // Put back last, so that it overrules whatever the index switch did to the flag.
    FCursor.SetFiltersInEffect(FFilters);
  }
  // A copy would restore the position a second time, possibly after the cursor had moved on.
  TIndexPosKeeper(const TIndexPosKeeper&) = delete;
  TIndexPosKeeper& operator=(const TIndexPosKeeper&) = delete;

private:
  TDataCursor& FCursor;
  uint8_t FIndexPos;
  bool FFilters;
};

bool IsConstant(const TExpToken* Node) { return Node != nullptr && Node->FTokenType == etCONST; }

// The column a condition's operand names: the column itself, or the one
// inside UPPER/LOWER where folding is allowed (Folded then says so).
const TExpToken* ConditionColumn(const TExpToken* Operand, bool AllowFolded, bool& Folded) {
  // Set before any return, so the caller can read it even when no column is found.
  Folded = false;
  if (Operand == nullptr) return nullptr;
  if (Operand->FTokenType == etFIELD) return Operand;
  if (AllowFolded && IsCaseInsensitiveField(Operand)) {
    Folded = true;
    return Operand->FArgumentExpTokens[0];
  }
  return nullptr;
}

}  // namespace

// One indexed side is enough to narrow an AND, so full with none still gives partial.
TOptimizeLevel TDataCursor::EvaluateAndOptimizeLevels(TOptimizeLevel LeftLevel, TOptimizeLevel RightLevel) {
  if (LeftLevel == olFull && RightLevel == olFull) return olFull;
  if (LeftLevel == olNone && RightLevel == olNone) return olNone;
  return olPartial;
}

// An OR with one unindexed side must scan every record for that side anyway, so full with none
// gives none.
TOptimizeLevel TDataCursor::EvaluateOrOptimizeLevels(TOptimizeLevel LeftLevel, TOptimizeLevel RightLevel) {
  if (LeftLevel == olNone || RightLevel == olNone) return olNone;
  if (LeftLevel == olFull && RightLevel == olFull) return olFull;
  return olPartial;
}

// Rates the tree from the leaves up and stores level, count and cost in each node, where
// RewriteExpression later reads them. A condition rates above none only if the cursor can switch
// to a fitting index; every case left by break ends as a full scan.
TOptimizeLevel TDataCursor::GetExpressionOptimizeLevel(TExpToken* NextToken, bool CalculateCosts) {
  if (NextToken == nullptr) return olNone;
  if (GetIsRemote()) RemoteNotAvailable("Optimising a filter");
  TIndexPosKeeper Keep(*this);
  const int64_t R = std::max(FDataTable->GetPhysicalRecordsUsed(), 0);
  const int64_t S = FDataTable->GetRecordSize();
  TExpToken* T = NextToken;
  auto Rate = [&](TOptimizeLevel Level, int64_t Count, int64_t Cost) {
    T->FOptimizeLevel = Level;
    // Without cost calculation the count and cost in the node keep their former values, so only
    // the level may be read then.
    if (CalculateCosts) {
      // The sum of an OR can exceed 32 bits: two sides of 2000000000 give 4000000000, which is
      // stored as 2147483647.
      T->FOptimizeCount = int32_t(std::clamp<int64_t>(Count, INT32_MIN, INT32_MAX));
      T->FOptimizeCost = Cost;
    }
    return Level;
  };
  if (!ContainsFields(T)) return Rate(olFull, R, S * R);
  // The keys of the chosen index a range holds, and their bytes.
  auto Keys = [&](TExpOperator Op, const TExpToken* Column, const TExpToken* Constant, int32_t Partial,
                  const TExpToken* Second = nullptr) -> int64_t {
    // Without key statistics each index condition counts 0 keys and costs 0, so only the levels
    // tell conditions apart.
    if (!CalculateCosts || FNoKeyStatistics) return 0;
    if (!FKeepRatings) return GetOptimizationCount(Op, Column, Constant, Partial, Second);
    // The index position is part of the key, because the same column and constant can be counted
    // on different indexes. The index must therefore be chosen before this runs.
    const TKeptRating Key{Constant, Second, Partial, Column->FFieldNumber, FIndexPos, Op};
    if (const auto Kept = FKeptRatings.find(Key); Kept != FKeptRatings.end()) return Kept->second;
    const int64_t Count = GetOptimizationCount(Op, Column, Constant, Partial, Second);
    FKeptRatings.emplace(Key, Count);
    return Count;
  };
  auto KeyCost = [&](int64_t N) -> int64_t {
    const int64_t Bytes = int64_t(FKeySize) * N;
    // Adds 40 percent to the bare key bytes, or 30 percent for compressed keys. With 20-byte keys,
    // 100 of them cost 2000 + 800 = 2800, or 2600 compressed.
    return Bytes + int64_t(std::trunc(double(Bytes) * (FKeyCompressionType != 0 ? 0.3 : 0.4)));
  };
  const TExpOperator Op = T->FTokenOperator;
  switch (T->FTokenType) {
    case etUNARY: {
      if (Op != eoNOT && Op != eoMINUS && Op != eoPLUS) break;
      TExpToken* Operand = T->FLeftExpToken;
      const TOptimizeLevel Level = GetExpressionOptimizeLevel(Operand, CalculateCosts);
      if (Op != eoNOT) return Rate(Level, Operand->FOptimizeCount, Operand->FOptimizeCost);
      // A NOT over an unindexed operand adds a scan of its own. With 1000 records of 200 bytes and
      // an operand cost of 200000, the cost is 400000.
      if (Level == olNone) return Rate(olNone, R, Operand->FOptimizeCost + S * R);
      return Rate(olPartial, Operand->FOptimizeCount, Operand->FOptimizeCost + S * Operand->FOptimizeCount);
    }
    case etBINARY: {
      if (Op == eoAND || Op == eoOR) {
        TExpToken* L = T->FLeftExpToken;
        TExpToken* Rt = T->FRightExpToken;
        const TOptimizeLevel LeftLevel = GetExpressionOptimizeLevel(L, CalculateCosts);
        const TOptimizeLevel RightLevel = GetExpressionOptimizeLevel(Rt, CalculateCosts);
        if (!CalculateCosts)
          return Rate(Op == eoAND ? EvaluateAndOptimizeLevels(LeftLevel, RightLevel)
                                  : EvaluateOrOptimizeLevels(LeftLevel, RightLevel),
                      0, 0);
        if (Op == eoOR) {
          const TOptimizeLevel Level = EvaluateOrOptimizeLevels(LeftLevel, RightLevel);
          // Both sides are tested in the same pass, so the cost is one scan of the table and not
          // the sum of the sides.
          if (Level == olNone) return Rate(olNone, R, S * R);
          return Rate(Level, int64_t(L->FOptimizeCount) + Rt->FOptimizeCount, L->FOptimizeCost + Rt->FOptimizeCost);
        }
        // A side that costs more than scanning the records the cheaper side
        // found is scanned over those records instead.
        auto Demote = [&](TExpToken* Cheap, TExpToken* Dear) {
          // With 50 records of 200 bytes on the cheap side, a scan costs 10000. A dear side
          // costing 28000 is given up and becomes level none, count 50, cost 10000.
          if (int64_t(Cheap->FOptimizeCount) * S < Dear->FOptimizeCost) {
            Dear->FOptimizeLevel = olNone;
            Dear->FOptimizeCount = Cheap->FOptimizeCount;
            Dear->FOptimizeCost = int64_t(Dear->FOptimizeCount) * S;
          }
        };
        int64_t Cost;
        if (L->FOptimizeCost < Rt->FOptimizeCost) {
          Demote(L, Rt);
          Cost = L->FOptimizeCost + Rt->FOptimizeCost;
        } else if (Rt->FOptimizeCost < L->FOptimizeCost) {
          Demote(Rt, L);
          Cost = L->FOptimizeCost + Rt->FOptimizeCost;
        } else {
          // Equal costs demote neither side, and the cost is entered once.
          Cost = L->FOptimizeCost;
        }
        // Reads the levels from the nodes again, since a demotion may have changed them: full with
        // full becomes partial if one side was given up. An AND yields no more records than its
        // smaller side.
        return Rate(EvaluateAndOptimizeLevels(L->FOptimizeLevel, Rt->FOptimizeLevel),
                    std::min(L->FOptimizeCount, Rt->FOptimizeCount), Cost);
      }
      if (Op < eoEQ || Op > eoLE || !IsConstant(T->FRightExpToken)) break;
      if (IsTextSearchFunc(T->FLeftExpToken)) {
        const TExpToken* Search = T->FLeftExpToken;
        const TExpToken* Column = Search->GetArgumentExpToken(1);
        if (Column == nullptr || Column->FTokenType != etFIELD) break;
        const TIndexDefinition& Text = FDataTable->GetIndexDefinition(TextIndexSlot);
        bool Indexed = false;
        // The list of key fields ends at the first 0 or at the end of the array, whichever comes
        // first.
        for (size_t I = 0; I < sizeof(Text.KeyFields) / sizeof(Text.KeyFields[0]) && Text.KeyFields[I] != 0; ++I)
          Indexed = Indexed || Text.KeyFields[I] == Column->FFieldNumber;
        if (!Indexed) break;
        InternalSetIndexPos(TextIndexSlot);
        // Count and cost 0 make this the cheaper side of an AND against any condition with a cost
        // above 0, which is then demoted to testing the records found here.
        return Rate(olFull, 0, 0);
      }
      bool Folded = false;
      const TExpToken* Column = ConditionColumn(T->FLeftExpToken, T->FCaseInsensitive, Folded);
      // Switches the cursor to the index as well as testing for it, so it must come before the
      // keys are counted. The keeper undoes the switch on return.
      if (Column == nullptr || !ChangeToIndexForFields(Column->FFieldNumber, Folded, false)) break;
      const int64_t N = Keys(Op, Column, T->FRightExpToken, 0);
      return Rate(olFull, N, KeyCost(N));
    }
    case etCOMPARE: {
      if (!IsConstant(T->FRightExpToken)) break;
      bool Folded = false;
      const TExpToken* Column = ConditionColumn(T->FLeftExpToken, T->FCaseInsensitive, Folded);
      // Here a case-insensitive comparison asks for a folded index even when the column stands
      // without UPPER or LOWER.
      if (Column == nullptr || !ChangeToIndexForFields(Column->FFieldNumber, Folded || T->FCaseInsensitive, false))
        break;
      const int64_t N = Keys(Op, Column, T->FRightExpToken, T->FPartialLength);
      // A partial-length inequality is not settled by the keys alone, so reading the N records is
      // added to the key cost.
      if (Op == eoNE && T->FPartialLength != 0) return Rate(olPartial, N, KeyCost(N) + S * N);
      return Rate(olFull, N, KeyCost(N));
    }
    case etEXTBINARY: {
      const bool In = Op == eoIN || Op == eoNOTIN;
      const bool Between = Op == eoBETWEEN || Op == eoNOTBETWEEN;
      if (!In && !Between) break;
      const int32_t Count = T->ArgumentCount();
      // Argument 0 is the column and the rest are constants: at least one for IN, exactly two for
      // BETWEEN.
      if (Count < 2 || (Between && Count != 3)) break;
      bool AllConstant = true;
      for (int32_t I = 1; I < Count; ++I) AllConstant = AllConstant && IsConstant(T->GetArgumentExpToken(I));
      if (!AllConstant) break;
      bool Folded = false;
      const TExpToken* Column = ConditionColumn(T->GetArgumentExpToken(0), T->FCaseInsensitive, Folded);
      if (Column == nullptr || !ChangeToIndexForFields(Column->FFieldNumber, Folded, false)) break;
      int64_t N = 0;
      if (In) {
        // One count for each listed value: IN with values holding 3, 5 and 2 keys gives 10.
        for (int32_t I = 1; I < Count; ++I)
          N += Keys(Op == eoIN ? eoEQ : eoNE, Column, T->GetArgumentExpToken(I), 0);
      } else {
        // The smaller of the two open ranges is an upper bound for the closed one. If 900 keys lie
        // at or above the lower bound and 200 at or below the upper, the count is 200.
        N = std::min(Keys(eoGE, Column, T->GetArgumentExpToken(1), 0), Keys(eoLE, Column, T->GetArgumentExpToken(2), 0));
      }
      return Rate(olFull, N, KeyCost(N));
    }
    default: break;
  }
  return Rate(olNone, R, S * R);
}

// -- Rewriting AND chains --------------------------------------------------------------------------

TExpToken* TDataCursor::CompareCosts(TExpToken* LeftToken, TExpToken* RightToken, bool UseCosts) {
  if (UseCosts && LeftToken->FOptimizeCost != RightToken->FOptimizeCost) {
    const bool BothNone = LeftToken->FOptimizeLevel == olNone && RightToken->FOptimizeLevel == olNone;
    // A cheaper right side wins only if an index helps it or if neither side has one. An unindexed
    // condition thus never displaces an indexed one from the right.
    if (RightToken->FOptimizeCost < LeftToken->FOptimizeCost && (RightToken->FOptimizeLevel != olNone || BothNone))
      return RightToken;
    return LeftToken;
  }
  const TOptimizeLevel A = LeftToken->FOptimizeLevel, B = RightToken->FOptimizeLevel;
  // Decides by level when costs are equal or not used. On a tie the left side stays, so that equal
  // conditions are not reordered.
  if ((A == olNone && B != olNone) || (A == olPartial && B == olFull)) return RightToken;
  return LeftToken;
}

// Finds the best condition below an AND, setting parent links and levels on the way down. The
// parent's level must already be set. Any node other than an AND, an OR included, counts as one
// condition and is not entered.
TExpToken* TDataCursor::GetSmallestCost(TExpToken* UpperToken, TExpToken* NextToken, bool UseCosts) {
  NextToken->FUpperExpToken = UpperToken;
  NextToken->FLevel = UpperToken->FLevel + 1;
  if (NextToken->FTokenType != etBINARY || NextToken->FTokenOperator != eoAND) return NextToken;
  TExpToken* Left = GetSmallestCost(NextToken, NextToken->FLeftExpToken, UseCosts);
  TExpToken* Right = GetSmallestCost(NextToken, NextToken->FRightExpToken, UseCosts);
  return CompareCosts(Left, Right, UseCosts);
}

// Moves the best condition of the chain to the front, then treats each side as a chain of its own
// with levels starting again at 1. The result says whether anything moved.
bool TDataCursor::RewriteExpression(TExpToken* NextToken, bool UseCosts) {
  if (NextToken == nullptr) return false;
  NextToken->FLevel = 1;
  if (NextToken->FTokenType != etBINARY || NextToken->FTokenOperator != eoAND) return false;
  if (NextToken->FLeftExpToken == nullptr || NextToken->FRightExpToken == nullptr) return false;
  TExpToken* LeftBest = GetSmallestCost(NextToken, NextToken->FLeftExpToken, UseCosts);
  TExpToken* RightBest = GetSmallestCost(NextToken, NextToken->FRightExpToken, UseCosts);
  TExpToken* Best = CompareCosts(LeftBest, RightBest, UseCosts);
  bool Changed = false;
  if (Best == LeftBest) {
    // In (A AND B) AND C with A best, C sits one level higher. Switching A with C and then
    // reversing the root gives A AND (C AND B). If the right side's best is no higher, the root
    // stays and the recursion sorts the left side.
    if (RightBest->FLevel < LeftBest->FLevel) {
      SwitchTokens(LeftBest, RightBest);
      ReverseBinaryTokens(NextToken);
      Changed = true;
    }
  } else {
    // In A AND (B AND C) with C best, switching gives C AND (B AND A). If the left best is not the
    // higher one, as in (A AND B) AND C, reversing the root puts C in front.
    if (LeftBest->FLevel < RightBest->FLevel)
      SwitchTokens(LeftBest, RightBest);
    else
      ReverseBinaryTokens(NextToken);
    Changed = true;
  }
  // Both sides are rewritten before the results are joined, since a short-circuit in the return
  // would skip the right side once something had changed.
  const bool LeftChanged = RewriteExpression(NextToken->FLeftExpToken, UseCosts);
  const bool RightChanged = RewriteExpression(NextToken->FRightExpToken, UseCosts);
  return Changed || LeftChanged || RightChanged;
}

}  // namespace qorvel
