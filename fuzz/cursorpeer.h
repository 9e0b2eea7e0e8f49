// The fuzz targets' way into a cursor's data model: one function per field a
// target resets between runs, each a reference to that field of cursor C.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "cursor/datacursor.h"

namespace qorvel {

class TDataCursorFuzzPeer {
public:
  static std::vector<std::pair<int32_t, int32_t>>& ReplacedBlobChains(TDataCursor& C) { return C.FReplacedBlobChains; }
};

}  // namespace qorvel
