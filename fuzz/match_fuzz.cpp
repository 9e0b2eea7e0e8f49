// Masks and LIKE patterns from outside: the matchers must finish on any input,
// the LIKE substring shortcut must agree with the general matcher, and the
// prepared literal search with a plain search for the pattern's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/literalsearch.h"
#include "foundation/textutils.h"

namespace {
bool ByteEqual(uint32_t, unsigned char A, unsigned char B) { return A == B; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const uint8_t Flags = Data[0];
  const char Escape = static_cast<char>(Data[1]);
  std::string Rest(reinterpret_cast<const char*>(Data + 2), Size - 2);
  // Value and pattern are separated by the first 0 byte.
  const size_t Split = Rest.find('\0');
  const std::string Value = Rest.substr(0, Split);
  const std::string Pattern = Split == std::string::npos ? std::string() : Rest.substr(Split + 1);
  const std::string PatternText = Pattern.substr(0, Pattern.find('\0'));

  (void)qorvel::MatchString(Value, Pattern, (Flags & 1) != 0, (Flags & 2) != 0 ? std::string(1, Escape) : "",
                            (Flags & 4) != 0);
  const char LikeEscape = (Flags & 8) != 0 ? Escape : '\0';
  const bool Fast = qorvel::LikeString(0, Value.c_str(), PatternText.c_str(), LikeEscape);
  const bool General = qorvel::LikeString(0, Value.c_str(), PatternText.c_str(), LikeEscape, ByteEqual);
  if (Fast != General) std::abort();
  const qorvel::TLiteralSearch Search(PatternText);
  if (Search.In(Value.data(), Value.size()) != (Value.find(PatternText) != std::string::npos)) std::abort();
  return 0;
}
