/*
 * Serves random numbers from one generator shared by all threads behind a mutex; without Randomize
 * the sequence is the same in each run.
 */
#include "host/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace qorvel {
namespace {

std::mutex& GeneratorLock() {
  static std::mutex Lock;
  return Lock;
}

std::mt19937& Generator() {
  static std::mt19937 Gen;
  return Gen;
}

}  // namespace

void Randomize() {
  const auto Now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  std::lock_guard<std::mutex> Guard(GeneratorLock());
  // The seed is 32 bits wide, so the clock's upper half is folded into the lower.
  Generator().seed(static_cast<std::mt19937::result_type>(static_cast<uint64_t>(Now) ^
                                                          (static_cast<uint64_t>(Now) >> 32)));
}

int32_t Random(int32_t Range) {
  if (Range <= 0) return 0;
  // Both bounds are inclusive, hence Range - 1.
  std::uniform_int_distribution<int32_t> Dist(0, Range - 1);
  std::lock_guard<std::mutex> Guard(GeneratorLock());
  return Dist(Generator());
}

}  // namespace qorvel
