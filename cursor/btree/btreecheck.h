// A full check of the B-tree of a cursor's current index: the order of keys
// within pages and along each level, separators equal to their child's
// first key, lower-key counts equal to the keys below them, neighbour links,
// page types and levels, and every page reached exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qorvel {

class TDataCursor;

struct TBTreeCheck {
  // Empty for a sound tree, else the first broken rule found.
  std::string Fault;
  int64_t KeyCount = 0;
  int32_t Levels = 0;
  int64_t PageCount = 0;
  bool Sound() const { return Fault.empty(); }
};

// Walks the tree level by level under the caller's table lock. With Entries
// the leaves' keys (FKeySize bytes each) and record numbers are collected
// in order.
TBTreeCheck CheckBTree(TDataCursor& Cursor,
                       std::vector<std::pair<std::vector<uint8_t>, int32_t>>* Entries = nullptr);

// Each leaf entry in order: its key (FKeySize bytes, valid during the call
// only) and its record number.
using TBTreeLeafVisitor = std::function<void(const uint8_t* Key, int32_t RecordNumber)>;
// The same check, handing each leaf entry to Visit instead of copying it.
TBTreeCheck CheckBTree(TDataCursor& Cursor, const TBTreeLeafVisitor& Visit);

}  // namespace qorvel
