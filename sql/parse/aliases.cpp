// The alias analysis that tells join conditions from filters: which source
// tables (by correlation name) a condition refers to. An alias set is a
// string of correlation names separated by ';'; empty means no source.
#include <algorithm>

#include "foundation/platform.h"
#include "foundation/textutils.h"
#include "sql/dataquery.h"

namespace qorvel {

namespace {

// Works out, for an expression tree, which sources it draws on and whether it joins them.
// ContainsMultipleDataSources walks a tree bottom-up and gathers its alias set, using
// EvaluateAliases to merge the sets of two subtrees; ContainsJoins finds the comparisons in a
// condition and merges the sets of their two sides to see whether they differ. Names are matched
// through OSCompareFileNames throughout, and longer sets are split and sorted so that they can be
// searched by halves.
std::vector<std::string> SortedAliases(const std::string& Set) {
  std::vector<std::string> List;
  StringToList(Set, ";", List);
  std::sort(List.begin(), List.end(),
            [](const std::string& A, const std::string& B) { return OSCompareFileNames(A, B) < 0; });
  return List;
}

bool FindAlias(const std::vector<std::string>& Sorted, const std::string& Name) {
  // The ordering here must stay the one SortedAliases sorts by, or the binary search misses names
  // that are present.
  return std::binary_search(Sorted.begin(), Sorted.end(), Name, [](const std::string& A, const std::string& B) {
    return OSCompareFileNames(A, B) < 0;
  });
}

bool AllFound(const std::vector<std::string>& Names, const std::vector<std::string>& In) {
  return std::all_of(Names.begin(), Names.end(), [&In](const std::string& N) { return FindAlias(In, N); });
}

bool IsComparison(const TExpToken* T) {
  switch (T->FTokenOperator) {
    case eoEQ:
    case eoNE:
    case eoGT:
    case eoLT:
    case eoGE:
    case eoLE:
      return true;
    default:
      return false;
  }
}

bool ContainsColumns(const TExpToken* T) { return GetFieldToken(const_cast<TExpToken*>(T)) != nullptr; }

}  // namespace

// Returns true when the two sides draw on different sources, false when one side is empty or their
// sources agree. "a" with "" gives false and "a"; "a" with "b" gives true and "a;b".
bool TDataQuery::EvaluateAliases(const std::string& Left, const std::string& Right, std::string& Combined) {
  Combined.clear();
  if (Left.empty() && Right.empty()) return false;
  if (Left.empty() || Right.empty()) {
    Combined = Left.empty() ? Right : Left;
    return false;
  }
  if (Left.find(';') == std::string::npos && Right.find(';') == std::string::npos) {
    if (OSCompareFileNames(Left, Right) == 0) {
      Combined = Left;
      return false;
    }
    Combined = Left + ";" + Right;
    return true;
  }
  const std::vector<std::string> L = SortedAliases(Left);
  const std::vector<std::string> R = SortedAliases(Right);
  bool Same = false;
  // With equal sizes a one-way check could be fooled by a repeated name: all of "a;a" is found in
  // "a;b", but not the reverse. With unequal sizes the smaller set need only lie within the
  // larger, so "a;b" and "a" count as the same.
  if (L.size() == R.size())
    Same = AllFound(L, R) && AllFound(R, L);
  else if (L.size() > R.size())
    Same = AllFound(R, L);
  else
    Same = AllFound(L, R);
  if (!Same) return true;
  Combined = L.size() >= R.size() ? Left : Right;
  return false;
}

bool TDataQuery::ContainsMultipleDataSources(std::string& Aliases, TExpToken* Tree) {
  Aliases.clear();
  if (!Tree) return false;
  switch (Tree->FTokenType) {
    case etUNARY:
      return ContainsMultipleDataSources(Aliases, Tree->FLeftExpToken);
    case etBINARY:
    case etCOMPARE: {
      std::string LeftSet, RightSet;
      const bool LeftMany = ContainsMultipleDataSources(LeftSet, Tree->FLeftExpToken);
      const bool RightMany = ContainsMultipleDataSources(RightSet, Tree->FRightExpToken);
      if (LeftMany || RightMany) return true;
      // A comparison of columns with columns is itself the join, so it reports both names through
      // Aliases but still returns false. For a.id = b.id the result is false with "a;b", and a
      // further AND a.x = 5 still fits that set.
      if (IsComparison(Tree) && ContainsColumns(Tree->FLeftExpToken) && ContainsColumns(Tree->FRightExpToken)) {
        EvaluateAliases(LeftSet, RightSet, Aliases);
        return false;
      }
      return EvaluateAliases(LeftSet, RightSet, Aliases);
    }
    case etEXTBINARY:
    case etFUNC: {
      if (Tree->FTokenOperator == eoSUBIN || Tree->FTokenOperator == eoNOTSUBIN) return true;
      std::string First;
      for (TExpToken* Argument : Tree->FArgumentExpTokens) {
        std::string Set;
        if (ContainsMultipleDataSources(Set, Argument)) return true;
        // Arguments without a source are passed over until one names a source; from then on First
        // carries the running set. It is a separate string because EvaluateAliases clears its
        // output before reading its inputs.
        if (First.empty()) {
          First = Set;
          Aliases = Set;
          continue;
        }
        if (EvaluateAliases(First, Set, Aliases)) return true;
        First = Aliases;
      }
      Aliases = First;
      return false;
    }
    case etFIELD:
    case etCONST:
      Aliases = Tree->FSourceAlias;
      return false;
    default:
      return false;
  }
}

bool TDataQuery::ContainsJoins(TExpToken* Tree) {
  if (!Tree) return false;
  std::string A, B, Combined;
  switch (Tree->FTokenType) {
    case etUNARY:
      return ContainsJoins(Tree->FLeftExpToken);
    case etBINARY:
    case etCOMPARE:
      if (Tree->FTokenOperator == eoAND || Tree->FTokenOperator == eoOR)
        return ContainsJoins(Tree->FLeftExpToken) || ContainsJoins(Tree->FRightExpToken);
      if (IsComparison(Tree) && ContainsColumns(Tree->FLeftExpToken) && ContainsColumns(Tree->FRightExpToken)) {
        // The return values are dropped on purpose of the test below: what decides is whether the
        // two alias sets differ.
        ContainsMultipleDataSources(A, Tree->FLeftExpToken);
        ContainsMultipleDataSources(B, Tree->FRightExpToken);
        return EvaluateAliases(A, B, Combined);
      }
      return false;
    case etEXTBINARY: {
      const auto& Args = Tree->FArgumentExpTokens;
      if (Args.empty() || !Args[0] || !ContainsColumns(Args[0])) return false;
      ContainsMultipleDataSources(A, Args[0]);
      // For LIKE the second argument alone is weighed against the first; the other operators of
      // this type try all later arguments and stop at the first that brings in another source.
      if (Tree->FTokenOperator == eoLIKE || Tree->FTokenOperator == eoNOTLIKE) {
        if (Args.size() < 2 || !Args[1] || !ContainsColumns(Args[1])) return false;
        ContainsMultipleDataSources(B, Args[1]);
        return EvaluateAliases(A, B, Combined);
      }
      for (size_t I = 1; I < Args.size(); ++I) {
        if (!Args[I] || !ContainsColumns(Args[I])) continue;
        ContainsMultipleDataSources(B, Args[I]);
        if (EvaluateAliases(A, B, Combined)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace qorvel
