/*
 * Keeps a set of numbered bits in one of three forms: plain words, a sorted list of the set bits,
 * or a bare "all set" mark. Each operation first tries to finish in the list or full form, and
 * otherwise has MakeDense write out the words and works on those. The count fields hold in all
 * three forms, while the word storage has meaning only in the dense one and may hold stale data in
 * the others. Searches and counts read whole words without masking the end, so code that writes
 * words must leave the bits beyond the count clear.
 */
#include "foundation/bitmap.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include "host/sysutils.h"

namespace qorvel {

namespace {
// Leaves room for the rounding in SetCounts: Value + 31 and the rounded-up bit count both still
// fit in an int32_t.
constexpr int32_t MaxBitCount = INT32_MAX - 63;

// The bits of a word, without a call per word where the processor has no
// population count instruction.
int32_t CountBits(uint32_t W) {
  // Sums neighbouring fields in place: pairs, then nibbles, then bytes; the multiplication adds
  // the four bytes into the top one. For W = 0xFF the steps give 0xAA, 0x44, 0x08, then
  // 0x08080808, whose top byte is 8.
  W = W - ((W >> 1) & 0x55555555u);
  W = (W & 0x33333333u) + ((W >> 2) & 0x33333333u);
  W = (W + (W >> 4)) & 0x0F0F0F0Fu;
  return int32_t((W * 0x01010101u) >> 24);
}
}

// Sets only the numbers, not the storage or the form, so callers must bring those in line. A Value
// of 70 gives 3 words, 96 allocated bits and 6 edge bits; 0 edge bits means that the last word is
// used in full.
void TDataBitmap::SetCounts(int32_t Value) {
  FEdgeBits = Value % 32;
  FAllocatedBits = (Value + 31) / 32 * 32;
  FNumOfWords = FAllocatedBits / 32;
  FBitCount = Value;
}

void TDataBitmap::MakeDense() const {
  if (FForm == TForm::Dense) return;
  // Rounds up to an even number of words, 3 to 4 for example, because Pair reads two words at a
  // time.
  const size_t Needed = (static_cast<size_t>(FNumOfWords) + 1) & ~size_t(1);
  // Sized to the count, so that later growth adds zero words.
  FBitmap.resize(Needed);
  // The storage may still hold words from an earlier dense spell, and resize zeroes only what it
  // adds.
  std::fill(FBitmap.begin(), FBitmap.end(), 0u);
  if (FForm == TForm::Full) {
    std::fill(FBitmap.begin(), FBitmap.begin() + FNumOfWords, ~0u);
    if (FNumOfWords > 0) FBitmap[static_cast<size_t>(FNumOfWords) - 1] &= EdgeMask();
  } else {
    for (const int32_t N : FSparse) {
      const uint32_t I = static_cast<uint32_t>(N - 1);
      FBitmap[I / 32] |= 1u << (I % 32);
    }
  }
  // The list and the form change last, since the code above still reads both.
  FSparse.clear();
  FForm = TForm::Dense;
}

void TDataBitmap::SetBitCount(int32_t Value) {
  if (Value < 0) Value = 0;
  // Thrown before anything is changed, so the set keeps its old count and bits.
  if (Value > MaxBitCount) throw Exception("Bitmap size " + std::to_string(Value) + " too large");
  if (Value == FBitCount) return;
  // Grown bits are clear, which a full set cannot say without its words.
  if (FForm == TForm::Full && Value > FBitCount) MakeDense();
  if (FForm == TForm::Sparse) {
    // Shrinking drops the listed bits above the new count; when the set grows, this range is
    // empty.
    FSparse.erase(std::upper_bound(FSparse.begin(), FSparse.end(), Value), FSparse.end());
  }
  if (FForm != TForm::Dense) {
    SetCounts(Value);
    return;
  }
  // SetCounts overwrites FNumOfWords, and the old number is needed below to clear dropped words.
  // Going from 100 bits to 40 takes 4 words to 2: word 1 keeps its low 8 bits, words 2 and 3
  // become zero.
  const int32_t OldWords = FNumOfWords;
  SetCounts(Value);
  // With no words left there is no last word to mask, so this case must return before the edge is
  // cleared.
  if (Value == 0) {
    std::vector<uint32_t>().swap(FBitmap);
    return;
  }
  // Grown memory is zero; it is kept when the count shrinks. The storage
  // holds an even number of words so that searches can read word pairs.
  const size_t Needed = (static_cast<size_t>(FNumOfWords) + 1) & ~size_t(1);
  if (FBitmap.size() < Needed) FBitmap.resize(Needed, 0);
  // Clear what lies beyond the new count (the edge, and whole words when
  // it shrank), so that a later growth shows only clear bits.
  FBitmap[static_cast<size_t>(FNumOfWords) - 1] &= EdgeMask();
  if (OldWords > FNumOfWords)
    std::fill(FBitmap.begin() + FNumOfWords, FBitmap.begin() + OldWords, 0u);
}

bool TDataBitmap::ListedBitSet(int32_t N) const {
  if (N <= 0 || N > FBitCount) return false;
  if (FForm == TForm::Full) return true;
  return std::binary_search(FSparse.begin(), FSparse.end(), N);
}

void TDataBitmap::SetListedBit(int32_t N) {
  if (N <= 0 || N > FBitCount || FForm == TForm::Full) return;
  // One search answers both questions: whether N is listed already, and where it goes to keep the
  // list sorted and free of duplicates.
  const auto It = std::lower_bound(FSparse.begin(), FSparse.end(), N);
  if (It != FSparse.end() && *It == N) return;
  // Appends are cheap; an insertion moves the bits above it, so a list
  // met out of order goes over to the words while it is still short.
  if (FSparse.size() < (It == FSparse.end() ? SparseLimit : SparseInsertLimit)) {
    FSparse.insert(It, N);
    return;
  }
  // A list of 1024 bits gets here on its next append, a list of 64 already on a new bit below its
  // last one.
  MakeDense();
  const uint32_t I = static_cast<uint32_t>(N - 1);
  FBitmap[I / 32] |= 1u << (I % 32);
}

void TDataBitmap::ClearListedBit(int32_t N) {
  if (N <= 0 || N > FBitCount) return;
  if (FForm == TForm::Sparse) {
    const auto It = std::lower_bound(FSparse.begin(), FSparse.end(), N);
    if (It != FSparse.end() && *It == N) FSparse.erase(It);
    return;
  }
  // Only the full form gets this far; "all but one" can't be said without the words.
  MakeDense();
  const uint32_t I = static_cast<uint32_t>(N - 1);
  FBitmap[I / 32] &= ~(1u << (I % 32));
}

int32_t TDataBitmap::TotalBitsSet() const {
  if (FForm == TForm::Full) return FBitCount;
  // Correct only because the list never holds a number twice.
  if (FForm == TForm::Sparse) return static_cast<int32_t>(FSparse.size());
  // Mostly empty words are skipped eight at a time.
  const uint32_t* Words = FBitmap.data();
  const size_t Count = static_cast<size_t>(FNumOfWords);
  int32_t N = 0;
  size_t I = 0;
  for (; I + 8 <= Count; I += 8) {
    uint32_t Any = 0;
    for (size_t J = 0; J < 8; ++J) Any |= Words[I + J];
    if (Any == 0) continue;
    for (size_t J = 0; J < 8; ++J) N += CountBits(Words[I + J]);
  }
  for (; I < Count; ++I) N += CountBits(Words[I]);
  return N;
}

// Serves both search directions of meaning, set and clear, with one body. Value is written only on
// success, and the sums run in 64 bits so that Start + NumBits can't overflow.
template <bool SetBits>
bool TDataBitmap::NextBits(int32_t& Value, int32_t NumBits) const {
  if (NumBits <= 0) return false;
  const int64_t Start = Value < 0 ? 0 : Value;  // 0-based index of bit Value + 1
  if (Start >= FBitCount) return false;
  if (FForm == TForm::Full) {
    if (!SetBits || Start + NumBits > FBitCount) return false;
    Value = static_cast<int32_t>(Start + NumBits);
    return true;
  }
  if (FForm == TForm::Sparse) {
    auto It = std::upper_bound(FSparse.begin(), FSparse.end(), Start);
    if constexpr (SetBits) {
      const size_t At = static_cast<size_t>(It - FSparse.begin()) + static_cast<size_t>(NumBits) - 1;
      if (At >= FSparse.size()) return false;
      Value = FSparse[At];
      return true;
    } else {
      // The clear bits are the gaps between the listed ones.
      int64_t From = Start, Remaining = NumBits;
      // The end of the list acts as a listed bit just past the count. With bits 2 and 5 listed in
      // a set of 6, the third clear bit from 0 is found so: the gap before 2 holds one, leaving
      // two; the gap before 5 holds two, so Value becomes 2 + 2 = 4.
      for (;; ++It) {
        const int64_t Next = It == FSparse.end() ? int64_t(FBitCount) + 1 : *It;
        const int64_t Gap = Next - From - 1;
        if (Gap >= Remaining) {
          Value = static_cast<int32_t>(From + Remaining);
          return true;
        }
        if (It == FSparse.end()) return false;
        Remaining -= Gap;
        From = Next;
      }
    }
  }
  const size_t Pairs = (static_cast<size_t>(FBitCount) + 63) / 64;
  size_t K = static_cast<size_t>(Start) / 64;
  // Inverting the words turns the search for clear bits into one for set bits. Bits beyond the
  // count then look like hits, which the check against FBitCount at the end rejects.
  uint64_t W = SetBits ? Pair(K) : ~Pair(K);
  // Drops the bits up to and including Value, so that the search starts strictly above it.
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
      // Stops at the pair that holds the wanted bit. Remaining is at least 1 here, so W is not
      // zero when its lowest bit is taken below.
      if (C >= Remaining) break;
      Remaining -= C;
      if (++K == Pairs) return false;
      W = SetBits ? Pair(K) : ~Pair(K);
    }
    // Each step removes the lowest set bit. With W = 10110 in binary and Remaining 3, bits 1 and 2
    // go, bit 4 is left, and in the first pair Value becomes 5.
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
  if (FForm != TForm::Dense) {
    // A Value far above the count is cut back to the last bit. In a full set of 10, starting at 11
    // and asking for 3 bits gives 10 - 3 + 1 = 8.
    const int64_t Top = std::min<int64_t>(int64_t(Value) - 1, FBitCount);  // the highest bit looked at
    if (FForm == TForm::Full) {
      if (Top - NumBits + 1 < 1) return false;
      Value = static_cast<int32_t>(Top - NumBits + 1);
      return true;
    }
    // Below is how many listed bits lie at or under Top, so the wanted one stands NumBits places
    // before that point.
    const size_t Below = static_cast<size_t>(std::upper_bound(FSparse.begin(), FSparse.end(), Top) - FSparse.begin());
    if (Below < static_cast<size_t>(NumBits)) return false;
    Value = FSparse[Below - static_cast<size_t>(NumBits)];
    return true;
  }
  int64_t Start = static_cast<int64_t>(Value) - 2;  // 0-based index of bit Value - 1
  if (Start >= FBitCount) Start = FBitCount - 1;
  size_t K = static_cast<size_t>(Start) / 64;
  const int Top = static_cast<int>(Start % 64);
  // Keeps bits 0 to Top of the pair. Top 63 is handled apart because a shift by 64 is undefined.
  uint64_t W = Pair(K) & (Top == 63 ? ~uint64_t(0) : (uint64_t(1) << (Top + 1)) - 1);
  int32_t Remaining = NumBits;
  for (;;) {
    const int32_t C = W == ~uint64_t(0) ? 64 : (W == 0 ? 0 : std::popcount(W));
    if (C >= Remaining) break;
    Remaining -= C;
    // K is unsigned, so it must be tested before it is decremented.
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

// Combines only the words both sets have; further words of this set stay as they are. The final
// mask removes bits a longer Source may bring in beyond this count. Source keeps its value but
// goes over to the dense form.
template <typename Op>
void TDataBitmap::Combine(const TDataBitmap& Source, Op Fn) {
  MakeDense();
  Source.MakeDense();
  const int32_t N = std::min(FNumOfWords, Source.FNumOfWords);
  for (int32_t I = 0; I < N; ++I) FBitmap[static_cast<size_t>(I)] = Fn(FBitmap[static_cast<size_t>(I)], Source.FBitmap[static_cast<size_t>(I)]);
  if (FNumOfWords > 0) FBitmap[static_cast<size_t>(FNumOfWords) - 1] &= EdgeMask();
}

void TDataBitmap::AndBits(const TDataBitmap& Source) {
  if (&Source == this) return;
  // The shortcuts hold only for equal counts; otherwise a full Source, for instance, would not
  // cover every bit of this set.
  if (Source.FBitCount == FBitCount) {
    if (Source.FForm == TForm::Full) return;
    if (FForm == TForm::Full) {
      Assign(Source);
      return;
    }
    if (FForm == TForm::Sparse) {
      std::erase_if(FSparse, [&](int32_t N) { return !Source.BitSet(N); });
      return;
    }
    if (Source.FForm == TForm::Sparse) {
      // The few bits of the source that this set holds.
      std::vector<int32_t> Common;
      Common.reserve(Source.FSparse.size());
      // Walking the source list in order leaves Common sorted. BitSet still reads this set's
      // words, so the form may change only after the loop.
      for (const int32_t N : Source.FSparse)
        if (BitSet(N)) Common.push_back(N);
      FSparse.swap(Common);
      FForm = TForm::Sparse;
      return;
    }
  }
  Combine(Source, [](uint32_t A, uint32_t B) { return A & B; });
}

void TDataBitmap::OrBits(const TDataBitmap& Source) {
  if (&Source == this) return;
  if (Source.FBitCount == FBitCount) {
    if (FForm == TForm::Full) return;
    if (Source.FForm == TForm::Full) {
      SetBits();
      return;
    }
    if (Source.FForm == TForm::Sparse) {
      if (FForm == TForm::Sparse) {
        std::vector<int32_t> Union;
        Union.reserve(FSparse.size() + Source.FSparse.size());
        std::set_union(FSparse.begin(), FSparse.end(), Source.FSparse.begin(), Source.FSparse.end(),
                       std::back_inserter(Union));
        if (Union.size() <= SparseLimit) {
          FSparse.swap(Union);
          return;
        }
        // The union is too long for a list: this set's own bits are written out here, and the loop
        // below adds those of the source.
        MakeDense();
      }
      // This set is dense by now on either path, and equal counts put each listed bit within its
      // words.
      for (const int32_t N : Source.FSparse) {
        const uint32_t I = static_cast<uint32_t>(N - 1);
        FBitmap[I / 32] |= 1u << (I % 32);
      }
      return;
    }
  }
  Combine(Source, [](uint32_t A, uint32_t B) { return A | B; });
}

void TDataBitmap::XorBits(const TDataBitmap& Source) {
  Combine(Source, [](uint32_t A, uint32_t B) { return A ^ B; });
}

void TDataBitmap::NotBits() {
  if (FForm == TForm::Full) {
    ClearBits();
    return;
  }
  // An empty list and a full set are each other's complement, so neither needs its words.
  if (FForm == TForm::Sparse && FSparse.empty()) {
    SetBits();
    return;
  }
  MakeDense();
  for (int32_t I = 0; I < FNumOfWords; ++I) FBitmap[static_cast<size_t>(I)] = ~FBitmap[static_cast<size_t>(I)];
  // The inversion also set the unused bits of the last word; they must be cleared again or they
  // would be counted and found.
  if (FNumOfWords > 0) FBitmap[static_cast<size_t>(FNumOfWords) - 1] &= EdgeMask();
}

// Costs the same for a set of any size in words, as the word storage is left alone; MakeDense
// overwrites it before it is used again.
void TDataBitmap::ClearBits() {
  FSparse.clear();
  FForm = TForm::Sparse;
}

void TDataBitmap::SetBits() {
  FSparse.clear();
  FForm = TForm::Full;
}

// Takes over the count and the form of Source as well as its bits, so a list or full set is copied
// without touching any words.
void TDataBitmap::Assign(const TDataBitmap& Source) {
  if (&Source == this) return;
  SetCounts(Source.FBitCount);
  FForm = Source.FForm;
  FSparse.assign(Source.FSparse.begin(), Source.FSparse.end());
  if (FForm != TForm::Dense) return;
  const size_t Needed = (static_cast<size_t>(FNumOfWords) + 1) & ~size_t(1);
  FBitmap.resize(Needed);
  std::copy(Source.FBitmap.begin(), Source.FBitmap.begin() + FNumOfWords, FBitmap.begin());
  // The padding word of an odd count.
  std::fill(FBitmap.begin() + FNumOfWords, FBitmap.end(), 0u);
}

}  // namespace qorvel
