/*
 * Forwards text matching, trimming, searching and replacing to the foundation string routines;
 * only the length of a replaced text is worked out here, so that a caller can size Destination
 * before Replace.
 */
#include "expr/evaltext.h"

#include <cstring>

#include "foundation/textutils.h"

namespace qorvel::evaltext {

bool Like(uint32_t Locale, const char* Value, const char* Pattern, char Escape) {
  return LikeString(Locale, Value, Pattern, Escape);
}
void TrimBoth(char* Buffer, char Ch) { TrimString(Buffer, Ch); }
void TrimLeft(char* Buffer, char Ch) { LeftTrimString(Buffer, Ch); }
void TrimRight(char* Buffer, char Ch) { RightTrimString(Buffer, Ch); }
int32_t Pos(const char* Search, const char* Text) { return PosString(Search, Text); }
int32_t Occurs(const char* Search, const char* Text) { return OccursString(Search, Text); }
int64_t ReplaceSize(const char* Search, const char* Replacement, const char* Text) {
  // In 64 bits: the 32-bit size of the foundation routine can wrap.
  const int64_t L = static_cast<int64_t>(std::strlen(Text));
  const int64_t N = OccursString(Search, Text);
  if (N == 0) return L;
  // The difference may be negative. Replacing "-" by "::" in "a-b-c" gives 5 + 2 * (2 - 1) = 7,
  // terminator not counted.
  return L + N * (static_cast<int64_t>(std::strlen(Replacement)) - static_cast<int64_t>(std::strlen(Search)));
}
void Replace(const char* Search, const char* Replacement, const char* Source, char* Destination) {
  ReplaceString(Search, Replacement, Source, Destination);
}

}  // namespace qorvel::evaltext
