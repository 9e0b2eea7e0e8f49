// The record hashes that a result table's hash index holds, kept beside
// the index in memory while an executor is the only writer of the table
// and only appends to it (DISTINCT, UNION). Whether a built row is there
// already is then one probe of a hash table, not a descent of the index
// and a read of the record it finds. The index's key is the stored hash
// alone, so the two answer alike; a debug build asks the index as well and
// checks that they do.
//
// The set holds at most MaxHashes() hashes; past that it lets go of them
// and asks the index again, so that memory stays bounded by a constant
// however many rows the result grows to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/md5.h"

namespace qorvel {

class TDataCursor;

class TRecordHashSet {
public:
  // 1M hashes (34 MB of table at its fullest); tests lower it.
  static size_t& MaxHashes();

  // Result's current index is its hash index. Use false asks the index
  // for every row (the executor also deletes from the table, or the table
  // held rows before the set could see them).
  TRecordHashSet(TDataCursor& Result, bool Use);
  TRecordHashSet(const TRecordHashSet&) = delete;
  TRecordHashSet& operator=(const TRecordHashSet&) = delete;

  // Takes the stored hashes of the table's live rows, walking the table
  // in its current index; the cursor is left at its end. Before a unique
  // index on the hashes drops the duplicates the hashes are the same.
  void Seed(uint8_t* Work);
  // Whether the index holds the stored hash of Row. Found receives the row
  // found when the index is asked (only then).
  bool Holds(const uint8_t* Row, uint8_t* Found);
  // Row, with its stored hash, has just been appended.
  void Added(const uint8_t* Row);

private:
  // Open addressing with linear probing over a power-of-two table kept at
  // most half full. A free slot holds the digest of zeros; that digest
  // itself, should a record have it, is noted apart.
  void Insert(const TMD5Digest& Hash);
  bool Find(const TMD5Digest& Hash, size_t& Slot) const;
  // Room for Count hashes without growing.
  void Reserve(size_t Count);

  TDataCursor& FResult;
  bool FUse;
  size_t FCount = 0;
  bool FHasZero = false;
  std::vector<TMD5Digest> FSlots;
};

}  // namespace qorvel
