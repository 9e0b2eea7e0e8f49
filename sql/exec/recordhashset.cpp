/*
 * Remembers the MD5 digests of the rows in a result table, so that duplicates are found without
 * searching the table. Seed loads the rows already there, Holds tests a candidate, and Added must
 * follow each stored row. The digests lie in an open-addressed array where an all-zero entry marks
 * a free slot. When the set is switched off, Holds searches the table with ExactFind instead.
 */
#include "sql/exec/recordhashset.h"

#include <algorithm>
#include <cassert>

#include "cursor/datacursor.h"
#include "foundation/datatypes.h"

namespace qorvel {

namespace {

size_t SlotOf(const TMD5Digest& Hash, size_t Mask) {
  // The digest is uniform already: its first words pick the slot.
  return (size_t(Hash.A) ^ (size_t(Hash.B) << 16)) & Mask;
}

bool Same(const TMD5Digest& X, const TMD5Digest& Y) { return std::memcmp(&X, &Y, sizeof(X)) == 0; }

bool IsZero(const TMD5Digest& X) { return (X.A | X.B | X.C | X.D) == 0; }

}  // namespace

size_t& TRecordHashSet::MaxHashes() {
  static size_t Limit = size_t(1) << 20;
  return Limit;
}

// Without an index the table finds no duplicate either: the set is not used.
TRecordHashSet::TRecordHashSet(TDataCursor& Result, bool Use)
    : FResult(Result), FUse(Use && !Result.GetIsPhysicalNavigation()) {}

bool TRecordHashSet::Find(const TMD5Digest& Hash, size_t& Slot) const {
  Slot = 0;
  if (IsZero(Hash)) return FHasZero;
  if (FSlots.empty()) return false;
  const size_t Mask = FSlots.size() - 1;
  for (Slot = SlotOf(Hash, Mask); !IsZero(FSlots[Slot]); Slot = (Slot + 1) & Mask)
    if (Same(FSlots[Slot], Hash)) return true;
  return false;
}

// The size stays a power of two, as the mask requires, and at least twice Count, so that a probe
// in Find meets a free slot. A Count of 1000 gives 2048.
void TRecordHashSet::Reserve(size_t Count) {
  size_t Size = 1024;
  while (Size < Count * 2) Size *= 2;
  if (Size <= FSlots.size()) return;
  std::vector<TMD5Digest> Old(Size, TMD5Digest{});
  Old.swap(FSlots);
  for (const TMD5Digest& Hash : Old)
    if (!IsZero(Hash)) {
      size_t Slot = 0;
      Find(Hash, Slot);
      FSlots[Slot] = Hash;
    }
}

void TRecordHashSet::Insert(const TMD5Digest& Hash) {
  if (!FUse) return;
  // At the limit the set is dropped for good, because an incomplete one would miss duplicates.
  if (FCount >= MaxHashes()) {
    FUse = false;
    FSlots = {};
    return;
  }
  size_t Slot = 0;
  if (Find(Hash, Slot)) return;
  ++FCount;
  // A zero digest would look like a free slot, so a flag stands for it.
  if (IsZero(Hash)) {
    FHasZero = true;
    return;
  }
  if (FCount * 2 > FSlots.size()) {
    Reserve(FCount);
    Find(Hash, Slot);
  }
  FSlots[Slot] = Hash;
}

void TRecordHashSet::Seed(uint8_t* Work) {
  if (!FUse) return;
  Reserve(std::min(size_t(std::max(FResult.GetRecordCount(), 0)), MaxHashes()));
  FResult.SetToBegin();
  while (FUse && FResult.GetNextRecord(Work) != QORVEL_EOF)
    if (TDataCursor::GetRecordStatus(Work) == 0) Insert(TDataCursor::GetRecordHash(Work));
}

bool TRecordHashSet::Holds(const uint8_t* Row, uint8_t* Found) {
  if (!FUse) return FResult.ExactFind(Row, Found);
  size_t Slot = 0;
  const bool Held = Find(TDataCursor::GetRecordHash(Row), Slot);
#ifndef NDEBUG
  assert(FResult.ExactFind(Row, Found) == Held);
#else
  (void)Found;
#endif
  return Held;
}

void TRecordHashSet::Added(const uint8_t* Row) { Insert(TDataCursor::GetRecordHash(Row)); }

}  // namespace qorvel
