#include "foundation/bitmap.h"

#include <algorithm>
#include <bit>

#include "host/sysutils.h"

namespace qorvel {

namespace {
constexpr int32_t MaxBitCount = INT32_MAX - 63;
}

void TDataBitmap::SetBitCount(int32_t Value) {
  if (Value < 0) Value = 0;
  if (Value > MaxBitCount) throw Exception("Bitmap size " + std::to_string(Value) + " too large");
  if (Value == FBitCount) return;
  const int32_t OldWords = FNumOfWords;
  FEdgeBits = Value % 32;
  FAllocatedBits = (Value + 31) / 32 * 32;
  FNumOfWords = FAllocatedBits / 32;
  if (Value == 0) {
    std::vector<uint32_t>().swap(FBitmap);
  } else {
    // Grown memory is zero; it is kept when the count shrinks. The storage
    // holds an even number of words so that searches can read word pairs.
    const size_t Needed = (static_cast<size_t>(FNumOfWords) + 1) & ~size_t(1);
    if (FBitmap.size() < Needed) FBitmap.resize(Needed, 0);
    if (Value < FBitCount) {
      // Clear what lies beyond the new count, so that the edge stays clear
      // and a later growth shows only clear bits.
      FBitmap[static_cast<size_t>(FNumOfWords) - 1] &= EdgeMask();
      std::fill(FBitmap.begin() + FNumOfWords, FBitmap.begin() + std::max(OldWords, FNumOfWords), 0u);
    }
  }
  FBitCount = Value;
}

bool TDataBitmap::BitSet(int32_t N) const {
  if (N <= 0 || N > FBitCount) return false;
  const uint32_t I = static_cast<uint32_t>(N - 1);
  return (FBitmap[I / 32] >> (I % 32) & 1u) != 0;
}

void TDataBitmap::SetBit(int32_t N) {
  if (N <= 0 || N > FBitCount) return;
  const uint32_t I = static_cast<uint32_t>(N - 1);
  FBitmap[I / 32] |= 1u << (I % 32);
}

void TDataBitmap::ClearBit(int32_t N) {
  if (N <= 0 || N > FBitCount) return;
  const uint32_t I = static_cast<uint32_t>(N - 1);
  FBitmap[I / 32] &= ~(1u << (I % 32));
}

int32_t TDataBitmap::TotalBitsSet() const {
  int32_t N = 0;
  for (int32_t I = 0; I < FNumOfWords; ++I) {
    const uint32_t W = FBitmap[static_cast<size_t>(I)];
    if (W == ~0u)
      N += 32;
    else if (W != 0)
      N += std::popcount(W);
  }
  return N;
}

template <bool SetBits>
bool TDataBitmap::NextBits(int32_t& Value, int32_t NumBits) const {
  if (NumBits <= 0) return false;
  const int64_t Start = Value < 0 ? 0 : Value;  // 0-based index of bit Value + 1
  if (Start >= FBitCount) return false;
  const size_t Pairs = (static_cast<size_t>(FBitCount) + 63) / 64;
  size_t K = static_cast<size_t>(Start) / 64;
  uint64_t W = SetBits ? Pair(K) : ~Pair(K);
  W &= ~uint64_t(0) << (Start % 64);
  if (NumBits == 1) {
    // Empty pairs are skipped whole; the first bit of the others is found at once.
    const uint32_t* Words = FBitmap.data();
    while (W == 0) {
      if (++K == Pairs) return false;
      W = SetBits ? PairAt(Words, K) : ~PairAt(Words, K);
    }
  } else {
    int32_t Remaining = NumBits;
    for (;;) {
      const int32_t C = W == ~uint64_t(0) ? 64 : (W == 0 ? 0 : std::popcount(W));
      if (C >= Remaining) break;
      Remaining -= C;
      if (++K == Pairs) return false;
      W = SetBits ? Pair(K) : ~Pair(K);
    }
    for (int32_t R = 1; R < Remaining; ++R) W &= W - 1;
  }
  const int64_t Pos = static_cast<int64_t>(K) * 64 + std::countr_zero(W);
  if (Pos >= FBitCount) return false;  // only the clear bits beyond the count
  Value = static_cast<int32_t>(Pos + 1);
  return true;
}

bool TDataBitmap::NextBitsSet(int32_t& Value, int32_t NumBits) const { return NextBits<true>(Value, NumBits); }

bool TDataBitmap::NextBitsClear(int32_t& Value, int32_t NumBits) const { return NextBits<false>(Value, NumBits); }

bool TDataBitmap::PriorBitsSet(int32_t& Value, int32_t NumBits) const {
  if (NumBits <= 0 || Value <= 1 || FBitCount == 0) return false;
  int64_t Start = static_cast<int64_t>(Value) - 2;  // 0-based index of bit Value - 1
  if (Start >= FBitCount) Start = FBitCount - 1;
  size_t K = static_cast<size_t>(Start) / 64;
  const int Top = static_cast<int>(Start % 64);
  uint64_t W = Pair(K) & (Top == 63 ? ~uint64_t(0) : (uint64_t(1) << (Top + 1)) - 1);
  int32_t Remaining = NumBits;
  for (;;) {
    const int32_t C = W == ~uint64_t(0) ? 64 : (W == 0 ? 0 : std::popcount(W));
    if (C >= Remaining) break;
    Remaining -= C;
    if (K == 0) return false;
    W = Pair(--K);
  }
  int Bit = 63 - std::countl_zero(W);
  for (int32_t R = 1; R < Remaining; ++R) {
    W &= ~(uint64_t(1) << Bit);
    Bit = 63 - std::countl_zero(W);
  }
  Value = static_cast<int32_t>(static_cast<int64_t>(K) * 64 + Bit + 1);
  return true;
}

template <typename Op>
void TDataBitmap::Combine(const TDataBitmap& Source, Op Fn) {
  const int32_t N = std::min(FNumOfWords, Source.FNumOfWords);
  for (int32_t I = 0; I < N; ++I) FBitmap[static_cast<size_t>(I)] = Fn(FBitmap[static_cast<size_t>(I)], Source.FBitmap[static_cast<size_t>(I)]);
  if (FNumOfWords > 0) FBitmap[static_cast<size_t>(FNumOfWords) - 1] &= EdgeMask();
}

void TDataBitmap::AndBits(const TDataBitmap& Source) {
  Combine(Source, [](uint32_t A, uint32_t B) { return A & B; });
}

void TDataBitmap::OrBits(const TDataBitmap& Source) {
  Combine(Source, [](uint32_t A, uint32_t B) { return A | B; });
}

void TDataBitmap::XorBits(const TDataBitmap& Source) {
  Combine(Source, [](uint32_t A, uint32_t B) { return A ^ B; });
}

void TDataBitmap::NotBits() {
  for (int32_t I = 0; I < FNumOfWords; ++I) FBitmap[static_cast<size_t>(I)] = ~FBitmap[static_cast<size_t>(I)];
  if (FNumOfWords > 0) FBitmap[static_cast<size_t>(FNumOfWords) - 1] &= EdgeMask();
}

void TDataBitmap::ClearBits() { std::fill(FBitmap.begin(), FBitmap.end(), 0u); }

void TDataBitmap::SetBits() {
  std::fill(FBitmap.begin(), FBitmap.begin() + FNumOfWords, ~0u);
  if (FNumOfWords > 0) FBitmap[static_cast<size_t>(FNumOfWords) - 1] &= EdgeMask();
}

void TDataBitmap::Assign(const TDataBitmap& Source) {
  if (&Source == this) return;
  SetBitCount(Source.FBitCount);
  std::copy(Source.FBitmap.begin(), Source.FBitmap.begin() + FNumOfWords, FBitmap.begin());
}

}  // namespace qorvel
