// A set of bits numbered from 1, kept in 32-bit words: bit n is bit
// (n - 1) mod 32 of word (n - 1) div 32. The bits of a partial last word
// beyond the count are always clear.
//
// A set over a large table that holds only a few bits, or all of them, is
// kept without its words: as the sorted list of its bits (up to
// SparseLimit of them) or as "every bit set". Clearing or filling the set,
// copying it and combining it then cost nothing per record slot; the words
// are written out when an operation needs them (Words(), a bit cleared in
// a full set, the list grown past its limit).
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <vector>

namespace qorvel {

class TDataBitmap {
public:
  TDataBitmap() = default;

  int32_t BitCount() const { return FBitCount; }
  // Grows with clear bits; shrinking clears the bits beyond the new count.
  void SetBitCount(int32_t Value);
  int32_t NumOfWords() const { return FNumOfWords; }
  int32_t EdgeBits() const { return FEdgeBits; }
  // The words themselves (NumOfWords of them); writes them out first when
  // the set is kept as a list or as full.
  const uint32_t* Words() const {
    MakeDense();
    return FBitmap.data();
  }
  // Whether the set is held in its words (else Words() writes them out).
  bool IsDense() const { return FForm == TForm::Dense; }
  // The most bits a set keeps as a list, and the most a list may hold when
  // a bit is inserted below its last one.
  static constexpr size_t SparseLimit = 1024;
  static constexpr size_t SparseInsertLimit = 64;

  // Numbers of 0 or less are clear and ignored; numbers above the count are
  // the caller's to avoid.
  bool BitSet(int32_t N) const {
    if (FForm != TForm::Dense) return ListedBitSet(N);
    if (N <= 0 || N > FBitCount) return false;
    const uint32_t I = static_cast<uint32_t>(N - 1);
    return (FBitmap[I / 32] >> (I % 32) & 1u) != 0;
  }
  void SetBit(int32_t N) {
    if (FForm != TForm::Dense) {
      SetListedBit(N);
      return;
    }
    if (N <= 0 || N > FBitCount) return;
    const uint32_t I = static_cast<uint32_t>(N - 1);
    FBitmap[I / 32] |= 1u << (I % 32);
  }
  void ClearBit(int32_t N) {
    if (FForm != TForm::Dense) {
      ClearListedBit(N);
      return;
    }
    if (N <= 0 || N > FBitCount) return;
    const uint32_t I = static_cast<uint32_t>(N - 1);
    FBitmap[I / 32] &= ~(1u << (I % 32));
  }
  int32_t TotalBitsSet() const;

  // Move Value to the NumBits-th set (clear) bit above it; false, Value
  // unchanged, when there are fewer. Start with 0.
  bool NextBitSet(int32_t& Value) const { return NextBitsSet(Value, 1); }
  bool NextBitsSet(int32_t& Value, int32_t NumBits) const;
  bool NextBitClear(int32_t& Value) const { return NextBitsClear(Value, 1); }
  bool NextBitsClear(int32_t& Value, int32_t NumBits) const;
  // Move Value to the NumBits-th set bit below it. Start with BitCount + 1.
  bool PriorBitSet(int32_t& Value) const { return PriorBitsSet(Value, 1); }
  bool PriorBitsSet(int32_t& Value, int32_t NumBits) const;

  // Word by word with a Source of the same count.
  void AndBits(const TDataBitmap& Source);
  void OrBits(const TDataBitmap& Source);
  void XorBits(const TDataBitmap& Source);
  void NotBits();
  void ClearBits();
  void SetBits();
  void Assign(const TDataBitmap& Source);

private:
  enum class TForm : uint8_t { Dense, Sparse, Full };
  // Writes the list or the full set out into the words. The value stays
  // the same, so it may run on a const set.
  void MakeDense() const;
  // BitSet and SetBit of the list and full forms.
  bool ListedBitSet(int32_t N) const;
  void SetListedBit(int32_t N);
  void ClearListedBit(int32_t N);
  // The counts of a set of Value bits (Value within bounds).
  void SetCounts(int32_t Value);
  template <bool SetBits>
  bool NextBits(int32_t& Value, int32_t NumBits) const;
  // The 64 bits of words 2k and 2k + 1 (the storage always has an even
  // number of words; a padding word stays zero).
  static uint64_t PairAt(const uint32_t* Words, size_t K) {
    if constexpr (std::endian::native == std::endian::little) {
      uint64_t W;
      std::memcpy(&W, Words + 2 * K, sizeof W);
      return W;
    } else {
      return uint64_t(Words[2 * K]) | (uint64_t(Words[2 * K + 1]) << 32);
    }
  }
  uint64_t Pair(size_t K) const { return PairAt(FBitmap.data(), K); }
  uint32_t EdgeMask() const { return FEdgeBits == 0 ? ~0u : (1u << FEdgeBits) - 1; }
  template <typename Op>
  void Combine(const TDataBitmap& Source, Op Fn);

  // In the dense form the storage holds an even number of words and every
  // bit beyond the count is clear; in the others its content is unused.
  mutable std::vector<uint32_t> FBitmap;
  // The set bits, ascending, in the sparse form.
  mutable std::vector<int32_t> FSparse;
  mutable TForm FForm = TForm::Dense;
  int32_t FBitCount = 0;
  int32_t FAllocatedBits = 0;
  int32_t FEdgeBits = 0;
  int32_t FNumOfWords = 0;
};

}  // namespace qorvel
