/*
 * Checks a cursor's current index by running TBTree's check on a temporary tree built from the
 * cursor's settings.
 */
#include "cursor/btree/btreecheck.h"

#include "cursor/btree/btree.h"
#include "cursor/datacursor.h"

namespace qorvel {

// Cursor descents stop at one limit and tree descents at the other, so both must call the same
// depth damaged.
static_assert(BTreeMaxLevels == MaxIndexLevels);

TBTreeCheck CheckBTree(TDataCursor& Cursor, std::vector<std::pair<std::vector<uint8_t>, int32_t>>* Entries) {
  return TBTree(*Cursor.DataTable(), Cursor.IndexPos(), Cursor.KeyComparator(), Cursor.KeySize(),
                !Cursor.NoKeyStatistics())
      .Check(Entries);
}

TBTreeCheck CheckBTree(TDataCursor& Cursor, const TBTreeLeafVisitor& Visit) {
  return TBTree(*Cursor.DataTable(), Cursor.IndexPos(), Cursor.KeyComparator(), Cursor.KeySize(),
                !Cursor.NoKeyStatistics())
      .Check(Visit);
}

}  // namespace qorvel
