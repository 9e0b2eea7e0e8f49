// Character and list comparisons under a locale, and list copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/stringlist.h"

namespace qorvel {

// Two characters under a locale, ignoring accents; -1, 0 or 1.
int32_t CompareChar(uint32_t Locale, char C1, char C2);
// The characters at two text positions. The engine's code pages are single
// byte, so the first bytes always decide.
int32_t CompareMBCSChar(uint16_t Locale, const char* P1, const char* P2);
// True when both lists hold the same texts in the same order, compared whole
// and case-insensitively under the locale. Two absent lists are equal; one
// absent list equals no list.
bool CompareTStrings(uint32_t Locale, TStringList* A, TStringList* B);
// Deletes the first item equal to Text by the list's own search.
bool RemoveFromTStrings(const std::string& Text, TStringList& List);

// Makes Destination an exact copy of Source: the same pointers and capacity.
template <class T>
void CopyList(const std::vector<T*>& Source, std::vector<T*>& Destination) {
  Destination.clear();
  Destination.reserve(Source.capacity());
  Destination.assign(Source.begin(), Source.end());
}

}  // namespace qorvel
