#include "foundation/literalsearch.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorvel {

TLiteralSearch::TLiteralSearch(std::string_view Literal) : FLiteral(Literal), FFailure(Literal.size(), 0) {
  int32_t Border = 0;
  for (size_t I = 1; I < FLiteral.size(); ++I) {
    while (Border > 0 && FLiteral[I] != FLiteral[size_t(Border)]) Border = FFailure[size_t(Border) - 1];
    if (FLiteral[I] == FLiteral[size_t(Border)]) ++Border;
    FFailure[I] = Border;
  }
}

bool TLiteralSearch::InByTable(const char* Text, size_t Length, size_t Start) const {
  const size_t M = FLiteral.size();
  size_t Matched = 0;
  for (size_t I = Start; I < Length; ++I) {
    while (Matched > 0 && Text[I] != FLiteral[Matched]) Matched = size_t(FFailure[Matched - 1]);
    if (Text[I] == FLiteral[Matched] && ++Matched == M) return true;
  }
  return false;
}

// Candidates are the starts where the literal's first and last bytes both
// match; each is confirmed by comparing the bytes between. On most texts
// few starts pass that test, but a text and a literal made of one repeated
// byte pass it everywhere: past a budget of compared bytes in proportion to
// the text the search goes on by the failure table instead, so that no
// input makes it quadratic.
bool TLiteralSearch::In(const char* Text, size_t Length) const {
  const size_t M = FLiteral.size();
  if (M == 0) return true;
  if (Length < M) return false;
  const char First = FLiteral[0];
  if (M == 1) return std::memchr(Text, First, Length) != nullptr;
  const char Last = FLiteral[M - 1];
  const char* Middle = FLiteral.data() + 1;
  const size_t Inner = M - 2;
  const size_t Starts = Length - M + 1;  // candidate starts 0 .. Starts - 1
  size_t Budget = Length + 64;
  // Confirms the candidate at Start; false in Give when the budget is spent
  // (the search then goes on by the table from Start).
  bool Give = false;
  auto Confirm = [&](size_t Start) {
    if (Inner > Budget) {
      Give = true;
      return false;
    }
    Budget -= Inner;
    return std::memcmp(Text + Start + 1, Middle, Inner) == 0;
  };
  size_t I = 0;
#if defined(__SSE2__)
  const __m128i Firsts = _mm_set1_epi8(First);
  const __m128i Lasts = _mm_set1_epi8(Last);
  for (; I + 16 <= Starts; I += 16) {
    const __m128i A = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text + I));
    const __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text + I + M - 1));
    uint32_t Mask =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(A, Firsts), _mm_cmpeq_epi8(B, Lasts))));
    while (Mask != 0) {
      const size_t Start = I + size_t(__builtin_ctz(Mask));
      if (Confirm(Start)) return true;
      if (Give) return InByTable(Text, Length, Start);
      Mask &= Mask - 1;
    }
  }
#endif
  while (I < Starts) {
    const void* Found = std::memchr(Text + I, First, Starts - I);
    if (Found == nullptr) return false;
    const size_t Start = size_t(static_cast<const char*>(Found) - Text);
    if (Text[Start + M - 1] == Last) {
      if (Confirm(Start)) return true;
      if (Give) return InByTable(Text, Length, Start);
    }
    I = Start + 1;
  }
  return false;
}

}  // namespace qorvel
