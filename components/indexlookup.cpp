/*
 * Searches the list twice, so an exact match anywhere wins over an earlier index that only starts
 * with the fields: with "Name;City" listed before "Name", a request for "Name" gets the second.
 * The result points into Indexes and is valid only while that vector stays unchanged.
 */
#include "components/indexlookup.h"

#include <algorithm>
#include <cctype>

#include "host/fieldtypes.h"

namespace qorvel {

namespace {

bool SameTextPrefix(const std::string& S, const std::string& Prefix) {
  return S.size() >= Prefix.size() &&
         std::equal(Prefix.begin(), Prefix.end(), S.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
         });
}

}  // namespace

const TIndexDescription* GetIndexForFields(const std::vector<TIndexDescription>& Indexes, const std::string& Fields,
                                           bool CaseInsensitive) {
  auto Candidate = [&](const TIndexDescription& I) {
    return !(I.Options & ixExpression) && (!CaseInsensitive || (I.Options & ixCaseInsensitive));
  };
  for (const TIndexDescription& I : Indexes)
    if (Candidate(I) && I.Fields.size() == Fields.size() && SameTextPrefix(I.Fields, Fields)) return &I;
  // The length comparison runs before the subscript, which is therefore read only when I.Fields is
  // longer than Fields.
  for (const TIndexDescription& I : Indexes)
    if (Candidate(I) && SameTextPrefix(I.Fields, Fields) &&
        (I.Fields.size() == Fields.size() || I.Fields[Fields.size()] == ';'))
      return &I;
  return nullptr;
}

}  // namespace qorvel
