/*
 * Builds the default space and include character sets and appends the default stop words to a
 * caller's list.
 */
#include "engine/textwords.h"

namespace qorvel {

TCharSet DefaultTextIndexSpaceChars() {
  TCharSet Set;
  // Code 0 is in neither default set, so SplitTextWords skips it without ending the word.
  Set.IncludeRange(1, 32);
  for (const char C : std::string_view("*+,-./:;<=>\\`")) Set.Include(static_cast<uint8_t>(C));
  return Set;
}

TCharSet DefaultTextIndexIncludeChars() {
  TCharSet Set;
  Set.IncludeRange('0', '9');
  Set.IncludeRange('A', 'Z');
  Set.IncludeRange('a', 'z');
  Set.Include('_');
  Set.IncludeRange(128, 254);
  return Set;
}

void AppendDefaultStopWords(std::vector<std::string>& StopWords) {
  StopWords.reserve(StopWords.size() + DefaultStopWords.size());
  for (const std::string_view Word : DefaultStopWords) StopWords.emplace_back(Word);
}

}  // namespace qorvel
