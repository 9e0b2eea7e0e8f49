#include "sql/exec/grouprows.h"

#include "cursor/datacursor.h"
#include "engine/errors.h"

namespace qorvel {

size_t& TGroupRows::MaxBytes() {
  static size_t Limit = size_t(32) << 20;
  return Limit;
}

TGroupRows::TGroupRows(TDataCursor& Result) : FResult(Result) {
  // Without an index the table finds no group either: nothing is held.
  if (Result.GetIsPhysicalNavigation()) return;
  const TIndexDefinition& Group = Result.GetIndexDefinition(Result.IndexPos());
  FRecordSize = size_t(Result.RecordSize());
  // A non-unique key ends in the record ID, which the group's rows differ by.
  const size_t IDBytes = Group.KeyUnique ? 0 : 4;
  if (Result.KeySize() <= IDBytes) return;
  FKeyLength = size_t(Result.KeySize()) - IDBytes;
  FUse = Result.GetRecordCount() == 0 && Result.GetBlobFieldCount() == 0 && Result.KeyComparator().OrdersAsBytes();
  FKey.assign(Result.KeySize(), 0);
}

std::string TGroupRows::KeyOf(const uint8_t* Row) {
  FResult.GetKeyValues(Row, FKey.data());
  return std::string(reinterpret_cast<const char*>(FKey.data()), FKeyLength);
}

uint8_t* TGroupRows::Find(const uint8_t* Built) {
  if (FIndex.empty()) return nullptr;
  const auto It = FIndex.find(KeyOf(Built));
  if (It == FIndex.end()) return nullptr;
  FFolded[It->second] = 1;
  return FRows[It->second].data();
}

void TGroupRows::Hold(const uint8_t* Built) {
  if (!FUse) return;
  std::string Key = KeyOf(Built);
  const size_t Cost = FRecordSize + Key.size() + 64;
  if (FBytes + Cost > MaxBytes()) {
    FUse = false;
    return;
  }
  std::vector<uint8_t> Row(FRecordSize);
  if (!FResult.ExactFind(Built, Row.data())) return;
  FBytes += Cost;
  FIndex.emplace(std::move(Key), FRows.size());
  FRows.push_back(std::move(Row));
  FFolded.push_back(0);
}

void TGroupRows::WriteBack() {
  std::vector<uint8_t> Work(FRecordSize);
  for (size_t I = 0; I < FRows.size(); ++I) {
    if (FFolded[I] == 0) continue;
    FFolded[I] = 0;
    uint8_t* Row = FRows[I].data();
    // The group's record, found by its key as each rewrite found it.
    if (!FResult.ExactFind(Row, Work.data())) FResult.RaiseCursorError(QORVEL_INDEXCORRUPT);
    FResult.ModifyRecord(Row, false, false, true);
  }
}

}  // namespace qorvel
