// Splitting text into full-text index words, and the default full-text
// parameters (stop words, space and include characters).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/records.h"

namespace qorvel {

// Longest word kept; further characters of a word are dropped.
inline constexpr int32_t MaxTextIndexWordLength = 61;
// Occurrence counts saturate here.
inline constexpr intptr_t MaxTextIndexOccurrences = 65535;

// The word list a split fills: a sorted list that ignores duplicates under
// its own comparison (the locale string list). AddObject answers the index of
// the new item, or of the item already present (whose object it leaves
// alone); every item carries an integer object, held either as an integer or,
// in the string lists, as an address (Objects, SetObject).
template <class L>
concept TIntegerObjectList = requires(L& List, const std::string& S, int32_t Index, intptr_t Object) {
  List.Clear();
  { List.AddObject(S, Object) } -> std::convertible_to<int32_t>;
  { List.GetObject(Index) } -> std::convertible_to<intptr_t>;
  List.SetObject(Index, Object);
};
template <class L>
concept TAddressObjectList = requires(L& List, const std::string& S, int32_t Index, void* Object) {
  List.Clear();
  { List.AddObject(S, Object) } -> std::convertible_to<int32_t>;
  { List.Objects(Index) } -> std::convertible_to<void*>;
  List.SetObject(Index, Object);
};
template <class L>
concept TTextWordList = TIntegerObjectList<L> || TAddressObjectList<L>;

namespace textwords_detail {

template <TTextWordList L>
int32_t AddWord(L& List, const std::string& Word, intptr_t Object) {
  if constexpr (TIntegerObjectList<L>)
    return List.AddObject(Word, Object);
  else
    return List.AddObject(Word, reinterpret_cast<void*>(Object));
}
template <TTextWordList L>
intptr_t WordObject(L& List, int32_t Index) {
  if constexpr (TIntegerObjectList<L>)
    return static_cast<intptr_t>(List.GetObject(Index));
  else
    return reinterpret_cast<intptr_t>(List.Objects(Index));
}
template <TTextWordList L>
void SetWordObject(L& List, int32_t Index, intptr_t Object) {
  if constexpr (TIntegerObjectList<L>)
    List.SetObject(Index, Object);
  else
    List.SetObject(Index, reinterpret_cast<void*>(Object));
}

}  // namespace textwords_detail

// Codes 1 to 32 and * + , - . / : ; < = > \ and the backquote.
TCharSet DefaultTextIndexSpaceChars();
// 0-9, A-Z, a-z, the underscore and every code from 128 to 254.
TCharSet DefaultTextIndexIncludeChars();
// Appends the 22 default stop words in their fixed order.
void AppendDefaultStopWords(std::vector<std::string>& StopWords);

// The split itself. A word ends at a space character ('*' never ends one
// when PartialWords is set); include characters (and '*' with PartialWords)
// are word characters; any other character is skipped without ending the
// word. Each finished word is offered to Include(word) and, when it answers
// true, added: with Occurrences its object counts the occurrences (at most
// 65535), otherwise its object is the offset of its first word character.
// Words keep their case. A negative size is an empty buffer.
template <TTextWordList L, class TIncludeWord>
void SplitTextWords(const uint8_t* Buffer, int32_t BufferSize, L& WordList, const TCharSet& SpaceChars,
                    const TCharSet& IncludeChars, bool Occurrences, bool PartialWords, TIncludeWord&& Include) {
  WordList.Clear();
  std::string Word;
  Word.reserve(MaxTextIndexWordLength);
  intptr_t StartOffset = -1;

  auto FinishWord = [&] {
    if (!Word.empty()) {
      if (Include(static_cast<const std::string&>(Word))) {
        if (Occurrences) {
          const int32_t Index = textwords_detail::AddWord(WordList, Word, 0);
          const intptr_t Count = textwords_detail::WordObject(WordList, Index);
          textwords_detail::SetWordObject(WordList, Index,
                                          Count < MaxTextIndexOccurrences ? Count + 1 : MaxTextIndexOccurrences);
        } else {
          textwords_detail::AddWord(WordList, Word, StartOffset);
        }
      }
      Word.clear();
    }
    StartOffset = -1;
  };

  for (int32_t I = 0; I < BufferSize; ++I) {
    const uint8_t C = Buffer[I];
    const bool IsStar = C == '*';
    if (SpaceChars.Contains(C) && !(PartialWords && IsStar)) {
      FinishWord();
    } else if (IncludeChars.Contains(C) || (PartialWords && IsStar)) {
      if (static_cast<int32_t>(Word.size()) < MaxTextIndexWordLength) {
        if (Word.empty()) StartOffset = I;
        Word.push_back(static_cast<char>(C));
      }
    }
  }
  FinishWord();
}

}  // namespace qorvel
