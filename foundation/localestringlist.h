// A string list kept sorted by a locale's case-insensitive comparison,
// ignoring duplicates, with searches for wildcard items and prefixes. Word
// lists and stop-word lists of full-text indexes live in it.
#pragma once

#include <cstdint>
#include <string>

#include "host/stringlist.h"

namespace qorvel {

class TLocaleStringList : public TStringList {
public:
  // Sorted, ignoring duplicates, locale 0.
  TLocaleStringList();

  int32_t GetLocaleID() const { return FLocaleID; }
  // Sets the locale and re-sorts the items under it.
  void SetLocaleID(int32_t Value);

  bool Find(const std::string& S, int32_t& Index) override;
  void Sort() override;
  // As Find, but an item ending in "*" matches every text that begins with
  // the item's other characters.
  virtual bool FindUsingPartials(const std::string& S, int32_t& Index);
  // As Find, starting at Index, comparing at most PartialLength characters.
  virtual bool FindPartial(const std::string& S, int32_t& Index, uint16_t PartialLength);

protected:
  int32_t CompareStrings(const std::string& A, const std::string& B) const override;

private:
  int32_t FLocaleID = 0;
  // The common binary search; Compare(item, text) gives the order.
  template <typename TCompare>
  bool Search(int32_t Low, int32_t& Index, TCompare Compare);
};

}  // namespace qorvel
