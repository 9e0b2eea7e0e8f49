/*
 * Compares single characters and string lists through the locale comparison routines, and removes
 * a list item by its text.
 */
#include "foundation/listutils.h"

#include "foundation/localecompare.h"

namespace qorvel {

int32_t CompareChar(uint32_t Locale, char C1, char C2) { return OSCompareCharNoAccent(Locale, C1, C2); }

int32_t CompareMBCSChar(uint16_t Locale, const char* P1, const char* P2) {
  return OSCompareCharNoAccent(Locale, *P1, *P2);
}

bool CompareTStrings(uint32_t Locale, TStringList* A, TStringList* B) {
  if (A == nullptr || B == nullptr) return A == B;
  // Equal counts let one index serve both lists, and a difference in length is settled before any
  // text is compared.
  if (A->Count() != B->Count()) return false;
  for (int32_t I = 0; I < A->Count(); ++I)
    if (CompareLocaleText(Locale, A->Strings(I).data(), A->Strings(I).size(), B->Strings(I).data(),
                          B->Strings(I).size(), true) != 0)
      return false;
  return true;
}

bool RemoveFromTStrings(const std::string& Text, TStringList& List) {
  const int32_t Index = List.IndexOf(Text);
  if (Index < 0) return false;
  List.Delete(Index);
  return true;
}

}  // namespace qorvel
