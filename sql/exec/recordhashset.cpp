#include "sql/exec/recordhashset.h"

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

}  // namespace

size_t& TRecordHashSet::MaxHashes() {
  static size_t Limit = size_t(1) << 20;
  return Limit;
}

// Without an index the table finds no duplicate either: the set is not used.
TRecordHashSet::TRecordHashSet(TDataCursor& Result, bool Use)
    : FResult(Result), FUse(Use && !Result.GetIsPhysicalNavigation()) {}

bool TRecordHashSet::Find(const TMD5Digest& Hash, size_t& Slot) const {
  if (FSlots.empty()) return false;
  const size_t Mask = FSlots.size() - 1;
  for (Slot = SlotOf(Hash, Mask); FTaken[Slot] != 0; Slot = (Slot + 1) & Mask)
    if (Same(FSlots[Slot], Hash)) return true;
  return false;
}

void TRecordHashSet::Grow() {
  std::vector<TMD5Digest> Old;
  std::vector<uint8_t> OldTaken;
  Old.swap(FSlots);
  OldTaken.swap(FTaken);
  const size_t Size = Old.empty() ? 1024 : Old.size() * 2;
  FSlots.assign(Size, TMD5Digest{});
  FTaken.assign(Size, 0);
  for (size_t I = 0; I < Old.size(); ++I)
    if (OldTaken[I] != 0) {
      size_t Slot = 0;
      Find(Old[I], Slot);
      FSlots[Slot] = Old[I];
      FTaken[Slot] = 1;
    }
}

void TRecordHashSet::Insert(const TMD5Digest& Hash) {
  if (!FUse) return;
  if (FCount >= MaxHashes()) {
    FUse = false;
    FSlots = {};
    FTaken = {};
    return;
  }
  if ((FCount + 1) * 2 > FSlots.size()) Grow();
  size_t Slot = 0;
  if (Find(Hash, Slot)) return;
  FSlots[Slot] = Hash;
  FTaken[Slot] = 1;
  ++FCount;
}

void TRecordHashSet::Seed(uint8_t* Work) {
  if (!FUse) return;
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
