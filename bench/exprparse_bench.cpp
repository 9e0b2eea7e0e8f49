// Parsing 100,000 filter texts of 5 to 20 terms: tokens per second and
// allocations per token, against the lexer alone reading the same texts
// (what every parser has to pay), and the worst shapes the parser accepts
// (nesting and chains at the depth limit, a CASE with many branches, long
// literals), each of which must stay linear in its text.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "expr/parser.h"

namespace {

std::atomic<int64_t> News{0};

}  // namespace

// Counts every allocation made through operator new; the block comes from
// malloc and goes back to free, which the compiler cannot see as a pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t Size) {
  News.fetch_add(1, std::memory_order_relaxed);
  if (void* P = std::malloc(Size ? Size : 1)) return P;
  throw std::bad_alloc();
}
void operator delete(void* P) noexcept { std::free(P); }
void operator delete(void* P, size_t) noexcept { std::free(P); }
#pragma GCC diagnostic pop

namespace {

using namespace qorvel;

const TParseOptions Filter{pmAllowExtPredicates};

// One term: a comparison, a predicate or a function test.
std::string Term(std::mt19937& Rng) {
  static const char* const Columns[] = {"Name", "CustNo", "Price", "Qty", "City", "Born", "[Order Date]", "Notes"};
  const std::string C = Columns[Rng() % 8];
  switch (Rng() % 8) {
    case 0: return C + " = 'Smith'";
    case 1: return C + " > " + std::to_string(Rng() % 100000);
    case 2: return C + " <> " + std::to_string(Rng() % 1000) + ".25";
    case 3: return C + " LIKE 'ab%'";
    case 4: return C + " IN (1, 2, 3)";
    case 5: return C + " BETWEEN 10 AND 20";
    case 6: return "UPPER(" + C + ") = 'X'";
    default: return C + " * 2 + 1 >= Qty";
  }
}

struct TTexts {
  std::vector<std::string> Texts;
  int64_t Tokens = 0;
};

int64_t CountTokens(const std::vector<std::string>& Texts) {
  TExpressionParser P(nullptr);
  int64_t N = 0;
  for (const std::string& T : Texts) {
    P.SetExpression(T, 1, 1);
    while (P.NextToken() != tkEnd) ++N;
  }
  return N;
}

const TTexts& Filters() {
  static const TTexts T = [] {
    TTexts R;
    std::mt19937 Rng(42);
    R.Texts.reserve(100000);
    for (int I = 0; I < 100000; ++I) {
      const int Terms = 5 + static_cast<int>(Rng() % 16);
      std::string S = Term(Rng);
      for (int K = 1; K < Terms; ++K) S += (Rng() % 3 ? " AND " : " OR ") + Term(Rng);
      R.Texts.push_back(std::move(S));
    }
    R.Tokens = CountTokens(R.Texts);
    return R;
  }();
  return T;
}

std::string Repeat(const std::string& S, int N) {
  std::string R;
  for (int I = 0; I < N; ++I) R += S;
  return R;
}

// The worst shapes, each repeated so that every case reads about as many
// tokens as the others.
const TTexts& Worst(int Shape) {
  static std::vector<TTexts> All = [] {
    std::vector<TTexts> R(4);
    const std::string Shapes[] = {
        Repeat("(", 999) + "a" + Repeat(")", 999),
        "a" + Repeat(" + a", 998),
        "CASE Kind" + Repeat(" WHEN 1 THEN 'x'", 400) + " ELSE 'y' END",
        "Name = '" + std::string(60000, 'x') + "' OR Notes = '" + Repeat("it''s ", 2000) + "'",
    };
    for (int S = 0; S < 4; ++S) {
      R[S].Texts.assign(S == 3 ? 20 : 100, Shapes[S]);
      R[S].Tokens = CountTokens(R[S].Texts);
    }
    return R;
  }();
  return All[Shape];
}

int64_t CountNodes(const TExpToken* T) {
  if (!T) return 0;
  int64_t N = 1 + CountNodes(T->FLeftExpToken) + CountNodes(T->FRightExpToken);
  for (const TExpToken* A : T->FArgumentExpTokens) N += CountNodes(A);
  return N;
}

void Report(benchmark::State& State, const TTexts& T, int64_t Nodes, int64_t Allocs) {
  const double Tokens = static_cast<double>(T.Tokens) * static_cast<double>(State.iterations());
  State.counters["tokens_per_s"] = benchmark::Counter(Tokens, benchmark::Counter::kIsRate);
  // Allocations: operator new, plus the one value buffer each node holds.
  State.counters["allocs_per_token"] = static_cast<double>(Allocs + Nodes) / Tokens;
  State.counters["nodes_per_token"] = static_cast<double>(Nodes) / Tokens;
  State.counters["allocs_per_node"] = Nodes ? static_cast<double>(Allocs + Nodes) / static_cast<double>(Nodes) : 0;
}

void RunParse(benchmark::State& State, const TTexts& T) {
  TExpressionParser P(nullptr);
  P.FErrorCode = 10051;
  P.FErrorContext = "filter expression";
  int64_t Nodes = 0, Allocs = 0;
  // The trees must be whole and the texts read to their end.
  for (const std::string& S : T.Texts) {
    P.SetExpression(S, 1, 1);
    P.NextToken();
    TExpToken* Tree = P.ParseExpression1(Filter);
    if (!Tree || !P.CheckToken(tkEnd)) State.SkipWithError("a text did not parse");
    FreeExpressionTokens(Tree);
  }
  for (auto _ : State) {
    for (const std::string& S : T.Texts) {
      P.SetExpression(S, 1, 1);
      P.NextToken();
      const int64_t Before = News.load(std::memory_order_relaxed);
      TExpToken* Tree = P.ParseExpression1(Filter);
      Allocs += News.load(std::memory_order_relaxed) - Before;
      State.PauseTiming();
      Nodes += CountNodes(Tree);
      State.ResumeTiming();
      FreeExpressionTokens(Tree);
    }
  }
  Report(State, T, Nodes, Allocs);
}

void RunLex(benchmark::State& State, const TTexts& T) {
  TExpressionParser P(nullptr);
  for (auto _ : State) {
    int64_t N = 0;
    for (const std::string& S : T.Texts) {
      P.SetExpression(S, 1, 1);
      while (P.NextToken() != tkEnd) ++N;
    }
    if (N != T.Tokens) State.SkipWithError("token count differs");
    benchmark::DoNotOptimize(N);
  }
  Report(State, T, 0, 0);
}

void BM_ParseFilters(benchmark::State& State) { RunParse(State, Filters()); }
void BM_LexFilters(benchmark::State& State) { RunLex(State, Filters()); }
void BM_ParseWorst(benchmark::State& State) { RunParse(State, Worst(static_cast<int>(State.range(0)))); }
void BM_LexWorst(benchmark::State& State) { RunLex(State, Worst(static_cast<int>(State.range(0)))); }

}  // namespace

BENCHMARK(BM_ParseFilters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexFilters)->Unit(benchmark::kMillisecond);
// 0 nesting at the limit, 1 a chain at the limit, 2 CASE with 400 branches,
// 3 long string literals.
BENCHMARK(BM_ParseWorst)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexWorst)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
