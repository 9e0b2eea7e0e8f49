// The prepared literal search of LIKE '%literal%' against the C library's
// strstr (what the general matcher calls) and std::string_view::find, on
// the same texts: record-sized texts (number names, as the speed
// workloads' LIKE filters read them) and the worst shapes for a search
// that confirms candidates (a long run of one letter with a literal of
// that letter ending in another, and the same with the odd letter first).
// At start every side's answers are checked equal on every text. Each
// benchmark searches all texts of its shape once per iteration.
//
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving
// --benchmark_report_aggregates_only=true and compare the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/speedwork.h"
#include "foundation/literalsearch.h"

namespace qorvel {
namespace {

struct TShape {
  std::string Literal;
  std::vector<std::string> Texts;
};

TShape MakeShape(int Which) {
  TShape S;
  switch (Which) {
    case 0:  // record-sized texts, a literal some of them hold
      S.Literal = bench::NumberName(17);
      for (uint32_t I = 0; I < 50000; ++I) S.Texts.push_back(bench::NumberName(bench::Swizzle(I, 50000)));
      break;
    case 1:  // a run of one letter, the literal that letter with another at its end
      S.Literal = std::string(31, 'a') + "b";
      S.Texts.assign(8, std::string(100000, 'a'));
      break;
    default:  // the odd letter first
      S.Literal = "b" + std::string(31, 'a');
      S.Texts.assign(8, std::string(100000, 'a'));
      break;
  }
  return S;
}

const TShape& Shape(int Which) {
  static const TShape Shapes[] = {MakeShape(0), MakeShape(1), MakeShape(2)};
  return Shapes[Which];
}

int64_t Prepared(const TShape& S) {
  const TLiteralSearch Search(S.Literal);
  int64_t Found = 0;
  for (const std::string& T : S.Texts) Found += Search.In(T.data(), T.size());
  return Found;
}
int64_t Strstr(const TShape& S) {
  int64_t Found = 0;
  for (const std::string& T : S.Texts) Found += std::strstr(T.c_str(), S.Literal.c_str()) != nullptr;
  return Found;
}
int64_t Find(const TShape& S) {
  int64_t Found = 0;
  for (const std::string& T : S.Texts) Found += std::string_view(T).find(S.Literal) != std::string_view::npos;
  return Found;
}

void CheckEqual() {
  for (int W = 0; W < 3; ++W) {
    const TShape& S = Shape(W);
    const TLiteralSearch Search(S.Literal);
    for (const std::string& T : S.Texts) {
      const bool A = Search.In(T.data(), T.size());
      const bool B = std::strstr(T.c_str(), S.Literal.c_str()) != nullptr;
      const bool C = std::string_view(T).find(S.Literal) != std::string_view::npos;
      if (A != B || A != C) {
        std::fprintf(stderr, "literalsearch_bench: answers differ for %s\n", S.Literal.c_str());
        std::exit(1);
      }
    }
  }
}

template <int64_t (*Search)(const TShape&)>
void BM_Search(benchmark::State& State) {
  static const bool Checked = (CheckEqual(), true);
  static_cast<void>(Checked);
  const TShape& S = Shape(int(State.range(0)));
  for (auto _ : State) benchmark::DoNotOptimize(Search(S));
}

BENCHMARK(BM_Search<Prepared>)->Name("Prepared")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search<Strstr>)->Name("Strstr")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search<Find>)->Name("StringViewFind")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qorvel
