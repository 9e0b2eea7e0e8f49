// Evaluating the filter  Price * Qty > 100 AND Name LIKE 'ab%'  over 1 M
// records through the expression tree and the field callback, against a
// hand-written loop doing the same test on the same records. Both count the
// matching records; the counts are checked equal before timing.
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/engineerror.h"
#include "engine/errors.h"
#include "expr/evaluator.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"

namespace {

using namespace qorvel;

constexpr int32_t RecordCount = 1000000;

struct TRecord {
  double Price;
  int32_t Qty;
  char Name[21];
};

const std::vector<TRecord>& Records() {
  static const std::vector<TRecord> R = [] {
    std::vector<TRecord> V(RecordCount);
    std::mt19937 Random(7);
    const char* Prefixes[] = {"ab", "ac", "ba", "abc", "xy", "a", "abz"};
    for (TRecord& T : V) {
      T.Price = static_cast<double>(Random() % 10000) / 100.0;
      T.Qty = static_cast<int32_t>(Random() % 10);
      std::memset(T.Name, 0, sizeof T.Name);
      std::snprintf(T.Name, sizeof T.Name, "%s%u", Prefixes[Random() % 7], static_cast<unsigned>(Random() % 100000));
    }
    return V;
  }();
  return R;
}

bool VerifyField(void*, TExpToken* F) {
  if (F->FFieldName == "Price") {
    F->FFieldNumber = 1;
    F->FDataType = QORVEL_FLOAT;
    F->SetDataSize(8);
  } else if (F->FFieldName == "Qty") {
    F->FFieldNumber = 2;
    F->FDataType = QORVEL_INTEGER;
    F->SetDataSize(4);
  } else if (F->FFieldName == "Name") {
    F->FFieldNumber = 3;
    F->FDataType = QORVEL_STRING;
    F->SetDataSize(21);
  } else {
    return false;
  }
  return true;
}

// What a cursor's field callback does: copy the field's stored bytes.
bool EvaluateField(void*, uint8_t* RecordBuffer, TExpToken* F) {
  const auto* R = reinterpret_cast<const TRecord*>(RecordBuffer);
  switch (F->FFieldNumber) {
    case 1:
      std::memcpy(F->FValue, &R->Price, 8);
      break;
    case 2:
      std::memcpy(F->FValue, &R->Qty, 4);
      break;
    default:
      std::memcpy(F->FValue, R->Name, sizeof R->Name);
      break;
  }
  F->FIsNull = false;
  return true;
}

const char* const Filters[] = {"Price * Qty > 100 AND Name LIKE 'ab%'", "Price * Qty > 100", "Name LIKE 'ab%'", "Qty > 5",
                               // the matcher's worst shape: many "%" that each fail late
                               "Name LIKE '%a%b%c%d%e%f%g%h%'"};

TExpToken* Prepare(int Which = 0) {
  TExpressionParser P(nullptr);
  P.FErrorCode = QORVEL_INVALIDFILTER;
  P.FErrorContext = "filter expression";
  P.SetExpression(Filters[Which], 1, 1);
  P.NextToken();
  TExpToken* T = P.ParseExpression1(TParseOptions{pmAllowExtPredicates});
  TExpressionVerifier V(nullptr);
  V.FErrorCode = QORVEL_INVALIDFILTER;
  V.FErrorContext = "filter expression";
  V.SetFieldCallback(nullptr, VerifyField);
  V.VerifyExpression(T, true, true);
  return T;
}

int64_t CountByTree(TExpToken* T) {
  int64_t Matches = 0;
  for (const TRecord& R : Records()) {
    EvaluateExpressionToken(T, reinterpret_cast<uint8_t*>(const_cast<TRecord*>(&R)), nullptr, EvaluateField, 0);
    uint16_t V;
    std::memcpy(&V, T->FValue, 2);
    Matches += V != 0;
  }
  return Matches;
}

int64_t CountByHand() {
  int64_t Matches = 0;
  for (const TRecord& R : Records()) Matches += R.Price * R.Qty > 100 && std::strncmp(R.Name, "ab", 2) == 0;
  return Matches;
}

void CheckEqual() {
  static const bool Checked = [] {
    TExpToken* T = Prepare();
    const int64_t A = CountByTree(T), B = CountByHand();
    FreeExpressionTokens(T);
    if (A != B || A == 0) {
      std::fprintf(stderr, "expreval_bench: tree counts %lld, hand-written loop %lld\n", static_cast<long long>(A),
                   static_cast<long long>(B));
      std::abort();
    }
    return true;
  }();
  (void)Checked;
}

void BM_FilterByTree(benchmark::State& State) {
  CheckEqual();
  TExpToken* T = Prepare(static_cast<int>(State.range(0)));
  for (auto _ : State) benchmark::DoNotOptimize(CountByTree(T));
  FreeExpressionTokens(T);
  State.SetItemsProcessed(State.iterations() * RecordCount);
}

void BM_FilterByHand(benchmark::State& State) {
  CheckEqual();
  for (auto _ : State) benchmark::DoNotOptimize(CountByHand());
  State.SetItemsProcessed(State.iterations() * RecordCount);
}

}  // namespace

// Argument 0 is the filter; 1 to 3 are its parts alone, to show where the
// time goes; 4 is the worst shape of LIKE.
BENCHMARK(BM_FilterByTree)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterByHand)->Unit(benchmark::kMillisecond);
