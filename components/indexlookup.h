// Finding the index that serves a list of key fields.
#pragma once

#include <string>
#include <vector>

#include "components/typemaps.h"

namespace qorvel {

// The first index (not an expression index; case-insensitive when asked
// for) whose fields equal Fields ignoring case; failing that, the first
// whose fields begin with Fields followed by ";" (so "Name" matches an
// index on "Name;City" but not one on "NameLong"). None: nullptr.
const TIndexDescription* GetIndexForFields(const std::vector<TIndexDescription>& Indexes, const std::string& Fields,
                                           bool CaseInsensitive);

}  // namespace qorvel
