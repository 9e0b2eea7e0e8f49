// Packed expression trees and filter preparation on the shapes a peer can
// send: a typical filter of 10 terms, a wide IN list of 10,000 values, and
// the deepest trees the parser builds (a NOT chain and a left-deep AND chain
// at the depth limit). Each operation is set against a plain deep copy of
// the same tree (CopyExpressionTokens), the least any rebuild of a tree
// costs; all must stay linear in the tree.
//
//   cmake --preset release && cmake --build --preset release -j 5 --target exprpack_bench
//   build/release/bench/exprpack_bench --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "expr/filterprep.h"
#include "expr/packedtokens.h"
#include "expr/parser.h"

namespace {

using namespace qorvel;

TExpToken* Parse(const std::string& Text) {
  TExpressionParser P(nullptr);
  P.FErrorCode = QORVEL_INVALIDFILTER;
  P.FErrorContext = "filter expression";
  P.SetExpression(Text, 1, 1);
  P.NextToken();
  return P.ParseExpression1(TParseOptions{pmAllowExtPredicates});
}

std::string Shape(int Index) {
  std::string S;
  switch (Index) {
    case 0:
      S = "Name = 'Smith' AND CustNo > 1000 AND Price <> 12.25 AND City LIKE 'ab%' AND Qty IN (1, 2, 3) AND "
          "Born BETWEEN 10 AND 20 AND UPPER(Name) = 'X' AND Qty * 2 + 1 >= Price AND NOT (Notes = 'a') AND "
          "LEFT(City, 2) = 'Sm'";
      break;
    case 1:
      S = "CustNo IN (0";
      for (int I = 1; I < 10000; ++I) S += ", " + std::to_string(I);
      S += ")";
      break;
    case 2:
      for (int I = 0; I < 997; ++I) S += "NOT (";
      S += "a = 1";
      S += std::string(997, ')');
      break;
    default:
      S = "a = 0";
      for (int I = 1; I < 998; ++I) S += " AND a = " + std::to_string(I);
      break;
  }
  return S;
}

const char* const ShapeNames[] = {"filter10", "in10000", "notchain1000", "andchain1000"};

int64_t CountNodes(const TExpToken* T) {
  if (!T) return 0;
  int64_t N = 1 + CountNodes(T->FLeftExpToken) + CountNodes(T->FRightExpToken);
  for (const TExpToken* A : T->FArgumentExpTokens) N += CountNodes(A);
  return N;
}

struct TData {
  TExpToken* Tree = nullptr;
  std::vector<uint8_t> Packed;
  int64_t Nodes = 0;
};

const TData& Data(int Index) {
  static TData Shapes[4];
  TData& D = Shapes[Index];
  if (!D.Tree) {
    D.Tree = Parse(Shape(Index));
    PackExpressionTokens(D.Tree, D.Packed);
    D.Nodes = CountNodes(D.Tree);
    // Both sides must give the same tree before anything is timed.
    TExpToken* A = UnpackFilterExpression(D.Packed.data(), static_cast<int32_t>(D.Packed.size()), 44300, nullptr);
    TExpToken* B = CopyExpressionTokens(D.Tree);
    if (!CompareExpressionTokens(A, D.Tree) || !CompareExpressionTokens(B, D.Tree)) std::abort();
    FreeExpressionTokens(A);
    FreeExpressionTokens(B);
  }
  return D;
}

void Count(benchmark::State& State, const TData& D) {
  State.SetItemsProcessed(State.iterations() * D.Nodes);
  State.SetBytesProcessed(State.iterations() * static_cast<int64_t>(D.Packed.size()));
  State.SetLabel(ShapeNames[State.range(0)]);
}

void BM_CopyBaseline(benchmark::State& State) {
  const TData& D = Data(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    TExpToken* T = CopyExpressionTokens(D.Tree);
    benchmark::DoNotOptimize(T);
    FreeExpressionTokens(T);
  }
  Count(State, D);
}

void BM_Pack(benchmark::State& State) {
  const TData& D = Data(static_cast<int>(State.range(0)));
  std::vector<uint8_t> Buffer;
  for (auto _ : State) {
    benchmark::DoNotOptimize(PackExpressionTokens(D.Tree, Buffer));
  }
  Count(State, D);
}

void BM_UnpackChecked(benchmark::State& State) {
  const TData& D = Data(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    TExpToken* T = UnpackFilterExpression(D.Packed.data(), static_cast<int32_t>(D.Packed.size()), 44300, nullptr);
    benchmark::DoNotOptimize(T);
    FreeExpressionTokens(T);
  }
  Count(State, D);
}

void BM_Prepare(benchmark::State& State) {
  const TData& D = Data(static_cast<int>(State.range(0)));
  const TConstantEvaluator Evaluate = [](TExpToken*) {};
  for (auto _ : State) {
    TExpToken* T = BuildNextFilterExpression(D.Tree, Evaluate, false, false);
    benchmark::DoNotOptimize(T);
    FreeExpressionTokens(T);
  }
  Count(State, D);
}

}  // namespace

BENCHMARK(BM_CopyBaseline)->DenseRange(0, 3);
BENCHMARK(BM_Pack)->DenseRange(0, 3);
BENCHMARK(BM_UnpackChecked)->DenseRange(0, 3);
BENCHMARK(BM_Prepare)->DenseRange(0, 3);
