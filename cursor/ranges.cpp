// Ranges of the current index: the begin and end keys a cursor is
// restricted to, built from records or given as keys, and the sequence
// numbers of the first and last key inside them that the record counts and
// numbers go by.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "cursor/datacursor.h"
#include "cursor/readlock.h"
#include "engine/errors.h"

namespace qorvel {

// -- Ranges ----------------------------------------------------------------------------------------

namespace {

// One bound of SetRange: zeros without a buffer, else the given or built
// key, whose fields after the first FieldCount are filled toward the bound.
// Only the current key size counts: the bound buffers take that much.
void BuildRangeKey(TDataCursor& C, bool KeysProvided, const uint8_t* Buffer, int32_t FieldCount, bool High,
                   uint8_t* Key) {
  std::memset(Key, 0, C.KeySize());
  if (Buffer == nullptr) return;
  if (KeysProvided)
    std::memcpy(Key, Buffer, C.KeySize());
  else
    C.GetKeyValues(Buffer, Key);
  const bool Partial =
      (FieldCount <= 0 && !C.KeyUnique()) || (FieldCount > 0 && (FieldCount < C.KeyFieldCount() || !C.KeyUnique()));
  if (!Partial) return;
  const int32_t Count = FieldCount <= 0 ? C.KeyFieldCount() : FieldCount;
  const uint16_t Length = C.GetCompareLength(Count, 0);
  if (High)
    C.SetHighBytes(Key, Length);
  else
    C.SetLowBytes(Key, Length);
}

}  // namespace

void TDataCursor::SetRange(bool KeysProvided, const uint8_t* BeginBuffer, int32_t BeginFieldCount,
                           const uint8_t* EndBuffer, int32_t EndFieldCount) {
  if (GetIsRemote()) {
    std::vector<uint8_t> BeginKey(MaxKeySize), EndKey(MaxKeySize);
    if (BeginBuffer != nullptr) {
      if (KeysProvided)
        std::memcpy(BeginKey.data(), BeginBuffer, FKeySize);
      else
        GetKeyValues(BeginBuffer, BeginKey.data());
    }
    if (EndBuffer != nullptr) {
      if (KeysProvided)
        std::memcpy(EndKey.data(), EndBuffer, FKeySize);
      else
        GetKeyValues(EndBuffer, EndKey.data());
    }
    RemoteSetRange(BeginKey.data(), BeginFieldCount, EndKey.data(), EndFieldCount);
    return;
  }
  UnderReadLock(*this, [&] {
    // Set in full by each BuildRangeKey before it is read.
    std::array<uint8_t, MaxKeySize> Key;
    BuildRangeKey(*this, KeysProvided, BeginBuffer, BeginFieldCount, false, Key.data());
    SetBeginIndexRange(Key.data());
    BuildRangeKey(*this, KeysProvided, EndBuffer, EndFieldCount, true, Key.data());
    SetEndIndexRange(Key.data());
    ActivateRange();
    RefreshRangeAndFilters();
    RepositionCurrentRecord();
  });
}

void TDataCursor::ResetRange() {
  if (GetIsRemote()) {
    RemoteResetRange();
    return;
  }
  UnderReadLock(*this, [&] {
    CancelRange();
    RefreshRangeAndFilters();
    RepositionCurrentRecord();
  });
}

void TDataCursor::SetBeginIndexRange(const uint8_t* KeyBuffer) {
  std::fill(FBeginBuffer.begin(), FBeginBuffer.end(), 0);
  std::memcpy(FBeginBuffer.data(), KeyBuffer, FKeySize);
}

void TDataCursor::SetEndIndexRange(const uint8_t* KeyBuffer) {
  std::fill(FEndBuffer.begin(), FEndBuffer.end(), 0);
  std::memcpy(FEndBuffer.data(), KeyBuffer, FKeySize);
}

void TDataCursor::CancelRange() {
  if (!GetIsRemote()) {
    std::fill(FBeginBuffer.begin(), FBeginBuffer.end(), 0);
    std::fill(FEndBuffer.begin(), FEndBuffer.end(), 0);
    FBeginSequenceNumber = 1;
    FEndSequenceNumber = GetTotalRecordCount();
  }
  FRangeInEffect = false;
}

void TDataCursor::UpdateBoundedRange() {
  if (CompareKeys(FBeginBuffer.data(), FEndBuffer.data(), FKeySize) > 0) {
    FBeginSequenceNumber = FEndSequenceNumber = 0;
    return;
  }
  // Each bound: the sequence number of the first (last) key inside it, 0
  // when there is none; false when the table changed on the way.
  auto Bound = [&](bool Begin, int32_t& Result) -> bool {
    TPageHold Hold(*this);
    bool Restart = false;
    if (!GetRootPage(Hold.Page, Restart)) {
      Result = 0;
      return !Restart;
    }
    int32_t SequenceNumber = 1, KeyCounter = 1;
    FCurIndexLevel = 1;
    for (int Level = 1;; ++Level) {
      if (Begin)
        FirstRangeScan(Hold.Page, SequenceNumber, KeyCounter, FBeginBuffer.data());
      else
        LastRangeScan(Hold.Page, SequenceNumber, KeyCounter, FEndBuffer.data());
      if (Hold.Page->IsLeaf()) break;
      if (!DescendToChild(Hold.Page, KeyCounter, Level)) return false;
    }
    if (Begin && KeyBelowBegin(Hold.Page, KeyCounter)) {
      if (!GotoRightPage(Hold.Page, Restart, KeyCounter)) {
        Result = 0;
        return !Restart;
      }
      Result = KeyBelowBegin(Hold.Page, KeyCounter) ? 0 : WrapAdd(SequenceNumber, 1);
      return true;
    }
    if (!Begin && KeyAboveEnd(Hold.Page, KeyCounter)) {
      if (!GotoLeftPage(Hold.Page, Restart, KeyCounter)) {
        Result = 0;
        return !Restart;
      }
      Result = KeyAboveEnd(Hold.Page, KeyCounter) ? 0 : WrapSub(SequenceNumber, 1);
      return true;
    }
    Result = SequenceNumber;
    return true;
  };
  // The descents here leave the path of the cursor's own position as it was.
  const uint8_t Level = FCurIndexLevel;
  const auto Parents = FParentPages;
  const auto Counters = FIndexKeyCounters;
  struct TPathRestore {
    TDataCursor& C;
    const uint8_t& Level;
    const std::array<int32_t, MaxIndexLevels>& Parents;
    const std::array<int32_t, MaxIndexLevels>& Counters;
    ~TPathRestore() {
      C.FCurIndexLevel = Level;
      C.FParentPages = Parents;
      C.FIndexKeyCounters = Counters;
    }
  } Restore{*this, Level, Parents, Counters};
  int Attempts = 0;
  for (;;) {
    NoteAttempt(Attempts);
    int32_t Begin = 0, End = 0;
    if (!Bound(true, Begin) || !Bound(false, End)) continue;
    FBeginSequenceNumber = Begin;
    FEndSequenceNumber = End;
    return;
  }
}

}  // namespace qorvel
