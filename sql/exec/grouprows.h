// The rows of the groups a grouped SELECT has met, kept in memory while it
// folds its source rows into them and written to the result table once at
// the end, instead of found in the result's group index and rewritten for
// every source row. A group is known by the bytes of its key in the group
// index; the rows are held only where equal keys are equal bytes (an index
// that orders as its bytes) and the result has no BLOB column (whose
// values live outside the row). Each group's row is taken as the table
// gives it back after its append, so that the folds start from the bytes
// the table would give each time; the write of the folded row leaves the
// record as the chain of rewrites would.
//
// At most MaxBytes() of rows are held; the groups met past that are found
// and rewritten in the table row by row as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <map>
#include <vector>

namespace qorvel {

class TDataCursor;

class TGroupRows {
public:
  // 32 MB; tests lower it.
  static size_t& MaxBytes();

  // Result stands in its group index and holds no rows yet.
  explicit TGroupRows(TDataCursor& Result);
  TGroupRows(const TGroupRows&) = delete;
  TGroupRows& operator=(const TGroupRows&) = delete;

  // The held row of Built's group, to fold Built into, or null.
  uint8_t* Find(const uint8_t* Built);
  // Built's group was just appended: its row is held from now on, as the
  // table gives it back, while there is room.
  void Hold(const uint8_t* Built);
  // Writes every row folded since it was held back to its record.
  void WriteBack();

private:
  std::string KeyOf(const uint8_t* Row);

  TDataCursor& FResult;
  bool FUse = false;
  size_t FRecordSize = 0;
  size_t FKeyLength = 0;
  size_t FBytes = 0;
  std::vector<uint8_t> FKey;
  // Ordered, not hashed: the keys are the table's values, and a hash any
  // writer of the table can predict lets crafted keys collide, turning
  // every group's lookup into a scan of all groups.
  std::map<std::string, size_t> FIndex;
  std::vector<std::vector<uint8_t>> FRows;
  std::vector<uint8_t> FFolded;
};

}  // namespace qorvel
