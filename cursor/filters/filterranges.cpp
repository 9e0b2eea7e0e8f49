// Index ranges for optimised filter conditions: the choice of an index whose
// first key field is the condition's column, the pair of keys (lowest and
// highest satisfying key) for each operator, the counts the optimiser rates
// conditions by, and the key helpers that fill key tails and step a key to
// its neighbour in the index's order (descending fields and the collation
// of the table's locale included).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/errors.h"
#include "expr/exptoken.h"
#include "foundation/datatypes.h"
#include "foundation/listutils.h"
#include "storage/fieldhelpers.h"
#include "storage/indexfile.h"
#include "storage/page.h"

namespace qorvel {

namespace {

// Full-text keys: flag, field number (2 bytes), word (61 bytes), record ID.
constexpr int32_t TextWordStart = 3;
constexpr int32_t TextWordEnd = 63;
constexpr int32_t TextRecordStart = 64;
// The raw word bytes of a full-text key (flag and field number).
constexpr uint8_t TextRawType = 12;

uint8_t MapChar(const TDataLocaleCharMap* Map, int Position) {
  return Map != nullptr ? uint8_t((*Map)[size_t(Position)]) : uint8_t(Position);
}

// One step of a key can walk a whole collation map (characters collating
// equal) for every byte of a field; past this many steps the key is the
// nearest the map gives.
constexpr int MaxCollationSteps = 256 * 8;

// Keeps the cursor's range and filter state while a count descends
// without them.
class TCountState {
public:
  explicit TCountState(TDataCursor& Cursor)
      : FCursor(Cursor),
        FBegin(Cursor.BeginSequenceNumber()),
        FEnd(Cursor.EndSequenceNumber()),
        FFilterCount(Cursor.FilterRecordCount()),
        FRange(Cursor.RangeInEffect()),
        FFilters(Cursor.FiltersInEffect()) {}
  ~TCountState() {
    FCursor.SetBeginSequenceNumber(FBegin);
    FCursor.SetEndSequenceNumber(FEnd);
    FCursor.SetFilterRecordCount(FFilterCount);
    FCursor.SetRangeInEffect(FRange);
    FCursor.SetFiltersInEffect(FFilters);
  }
  TCountState(const TCountState&) = delete;
  TCountState& operator=(const TCountState&) = delete;

private:
  TDataCursor& FCursor;
  int32_t FBegin, FEnd, FFilterCount;
  bool FRange, FFilters;
};

// The sequence number of the first key of the current index at or above
// Key (above it when Strict), the key count + 1 when there is none: one
// descent that sums the key counts on its way, as the search onto a key
// does, but leaves the cursor's position and descent path alone. False
// when the tree changed under it.
// With HighKey, a range that ends on the leaf the descent reaches is
// counted there: PastHigh gets the number of the first key above HighKey
// and Local says so.
bool FirstKeyOrdinal(TDataCursor& C, const uint8_t* Key, bool Strict, int32_t& Ordinal,
                     const uint8_t* HighKey = nullptr, int32_t* PastHigh = nullptr, bool* Local = nullptr) {
  const auto Parents = C.ParentPages();
  const auto Counters = C.IndexKeyCounters();
  const uint8_t Level0 = C.CurIndexLevel();
  struct TRestore {
    TDataCursor& C;
    const decltype(Parents)& P;
    const decltype(Counters)& K;
    uint8_t L;
    ~TRestore() {
      C.ParentPages() = P;
      C.IndexKeyCounters() = K;
      C.SetCurIndexLevel(L);
    }
  } Restore{C, Parents, Counters, Level0};
  TPageHold Hold(C);
  bool Restart = false;
  if (!C.GetRootPage(Hold.Page, Restart)) {
    Ordinal = 1;
    return !Restart;
  }
  C.SetCurIndexLevel(1);
  int32_t SequenceNumber = 1, KeyCounter = 1;
  for (int Level = 1;; ++Level) {
    C.FindScan(Hold.Page, Key, SequenceNumber, KeyCounter, true);
    if (Hold.Page->IsLeaf()) break;
    if (!C.DescendToChild(Hold.Page, KeyCounter, Level)) return false;
  }
  // Numbers on a leaf run one per entry from its first key's.
  const int32_t LeafFirst = WrapSub(SequenceNumber, KeyCounter - 1);
  // The leaf's entry is the key itself, the first above it, or its last
  // entry when every one lies below (the next key is then the next leaf's
  // first, one number on).
  const int32_t Compared = C.CompareKeys(Hold.Page->GetKey(KeyCounter), Key, C.KeySize());
  if (Compared < 0 || (Strict && Compared == 0)) SequenceNumber = WrapAdd(SequenceNumber, 1);
  Ordinal = SequenceNumber;
  // A range that ends on the same leaf is counted there.
  if (HighKey != nullptr && PastHigh != nullptr && Local != nullptr) {
    TPage* Leaf = Hold.Page;
    const int32_t Count = Leaf->GetNumberOfKeys();
    if (Count >= 1 && C.CompareKeys(Leaf->GetKey(Count), HighKey, C.KeySize()) > 0) {
      // The leaf's first key's number, then the first key above HighKey.
      int32_t High = LeafFirst, At = 1;
      C.FindScan(Leaf, HighKey, High, At, true);
      if (C.CompareKeys(Leaf->GetKey(At), HighKey, C.KeySize()) <= 0) High = WrapAdd(High, 1);
      *PastHigh = High;
      *Local = true;
    }
  }
  return true;
}

}  // namespace

// -- Choice of index ------------------------------------------------------------------------------

bool TDataCursor::ChangeToIndexForFields(uint16_t FieldNum, bool IsCaseInsensitive, bool AnyIndex) {
  const TFieldDefinition* Field = FDataTable->GetFieldDefinitionByNumber(FieldNum);
  const bool IsString = Field != nullptr && Field->DataType == QORVEL_STRING;
  const int Count = std::min<int>(GetIndexCount(), TextIndexSlot - 1);
  int Best = -1;
  uint16_t BestSize = 0;
  for (int Pos = 0; Pos <= Count; ++Pos) {
    const TIndexDefinition& Definition = FDataTable->GetIndexDefinition(Pos);
    if (Definition.KeyFieldCount == 0 || Definition.KeyFields[0] != FieldNum) continue;
    if (!AnyIndex && (Definition.KeyCaseInsensitive != 0) != IsCaseInsensitive && IsString) continue;
    if (Best < 0 || Definition.KeySize < BestSize) {
      Best = Pos;
      BestSize = Definition.KeySize;
    }
  }
  if (Best < 0) return false;
  InternalSetIndexPos(uint8_t(Best));
  return true;
}

// -- Counts -----------------------------------------------------------------------------------------

int32_t TDataCursor::CountIndexedRecords(const uint8_t* LowKey, const uint8_t* HighKey) {
  if (GetIsRemote()) RemoteNotAvailable("Counting index keys");
  if (GetIsPhysicalNavigation() || FKeySize == 0) return 0;
  if (CompareKeys(LowKey, HighKey, FKeySize) > 0) return 0;
  TCountState Keep(*this);
  FRangeInEffect = false;
  FFiltersInEffect = false;
  FBeginSequenceNumber = 1;
  FEndSequenceNumber = GetTotalRecordCount();
  if (FEndSequenceNumber <= 0) return 0;
  // The numbers of the first key at or above LowKey and of the first above
  // HighKey: the keys in between are the range's. A range that ends on the
  // leaf where it starts takes one descent, a longer one two. The cursor
  // stays on its record (rating a filter that is only added must not move
  // it).
  int Attempts = 0;
  for (;;) {
    NoteAttempt(Attempts);
    int32_t First = 0, Past = 0;
    bool Local = false;
    if (!FirstKeyOrdinal(*this, LowKey, false, First, HighKey, &Past, &Local)) continue;
    if (!Local && !FirstKeyOrdinal(*this, HighKey, true, Past)) continue;
    return Past > First ? int32_t(std::min<int64_t>(int64_t(Past) - First, INT32_MAX)) : 0;
  }
}

int32_t TDataCursor::GetOptimizationCount(TExpOperator Operator, const TExpToken* Column, const TExpToken* Constant,
                                          int32_t PartialLength, const TExpToken* SecondConstant) {
  if (GetIsRemote()) RemoteNotAvailable("Optimising a filter");
  if (GetIsPhysicalNavigation() || Column == nullptr) return 0;
  const TFieldDefinition* Field = FDataTable->GetFieldDefinitionByNumber(Column->FFieldNumber);
  if (Field == nullptr) return 0;
  const uint8_t DataType = Field->DataType;
  const int32_t IndexedSize = GetIndexedSize(*Field);
  if (IndexedSize == 0) return 0;
  const bool IsString = DataType == QORVEL_STRING;
  PartialLength = std::clamp(PartialLength, 0, IndexedSize - 1);
  auto Prepare = [&](const TExpToken* Value, uint8_t* Key) {
    std::memset(Key, 0, MaxKeySize);
    if (Value == nullptr || Value->FIsNull || Value->Value() == nullptr) return false;
    Key[0] = 1;
    PrepareDataForIndex(*Field, Value->Value(), Key, FKeyCaseInsensitive, FLocaleID);
    return true;
  };
  // Only a key's own bytes are ever read: the rest of the buffers is left
  // as it comes (Prepare clears a whole buffer).
  std::array<uint8_t, MaxKeySize> Low, High;
  std::memset(High.data(), 0, FKeySize);
  const bool IsNull = !Prepare(Constant, Low.data());
  if (IsNull && ((!IsString && (Operator == eoGT || Operator == eoLT)) || (IsString && Operator == eoLT))) return 0;
  if (Operator == eoBETWEEN || Operator == eoNOTBETWEEN) {
    if (IsNull || !Prepare(SecondConstant, High.data())) return 0;
    BuildRangeFromConstant(Operator, DataType, IndexedSize, PartialLength, Low.data(), High.data(), false, false);
    const int32_t Between = CountIndexedRecords(Low.data(), High.data());
    return Operator == eoBETWEEN ? Between : std::max(0, FDataTable->GetPhysicalRecordsUsed() - Between);
  }
  if (Operator == eoNE && !IsNull) {
    if (PartialLength != 0) {
      BuildRangeFromConstant(eoNE, DataType, IndexedSize, PartialLength, Low.data(), High.data(), false, false);
      return std::max(0, FDataTable->GetPhysicalRecordsUsed() - CountIndexedRecords(Low.data(), High.data()));
    }
    std::array<uint8_t, MaxKeySize> Low2 = Low, High2{};
    BuildRangeFromConstant(eoLT, DataType, IndexedSize, 0, Low.data(), High.data(), false, true);
    BuildRangeFromConstant(eoGT, DataType, IndexedSize, 0, Low2.data(), High2.data(), false, true);
    return CountIndexedRecords(Low.data(), High.data()) + CountIndexedRecords(Low2.data(), High2.data());
  }
  BuildRangeFromConstant(Operator, DataType, IndexedSize, PartialLength, Low.data(), High.data(), IsNull, false);
  return CountIndexedRecords(Low.data(), High.data());
}

int32_t TDataCursor::GetTextSearchOptimizationCount(uint16_t, const std::string&, const std::string&,
                                                    int32_t) const {
  // Text searches carry no statistics.
  return 0;
}

// -- Ranges ------------------------------------------------------------------------------------------

void TDataCursor::BuildRangeFromConstant(TExpOperator Operator, uint8_t DataType, int32_t IndexedSize,
                                         int32_t PartialLength, uint8_t* LowKey, uint8_t* HighKey, bool IsNull,
                                         bool IncludeNulls) {
  // Scratch of the key steps, which copy the key into it first.
  std::array<uint8_t, MaxKeySize> Copy;
  const int32_t Step = PartialLength != 0 ? PartialLength + 1 : IndexedSize;
  const bool IsString = DataType == QORVEL_STRING;
  const bool Descending = GetIndexFieldDescending(0);
  if (!IsString && IsNull && (Operator == eoGE || Operator == eoLE)) Operator = eoEQ;
  // A locale collates text on several levels ("Ab" < "AB" < "abc"), so no
  // byte step of a text gives its neighbour. The neighbours of c are c
  // itself with the highest tail (just above every key of text c) and with
  // the lowest tail (just below them).
  const bool Collated = IsString && FLocaleID != 0;
  bool LowTailHigh = false, HighTailLow = false;
  switch (Operator) {
    case eoBETWEEN:
    case eoNOTBETWEEN:
      if (Descending) std::swap_ranges(LowKey, LowKey + FKeySize, HighKey);
      break;
    case eoGT:
    case eoLT:
    case eoGE:
    case eoLE: {
      if (Descending) {
        Operator = Operator == eoGT ? eoLT : Operator == eoLT ? eoGT : Operator == eoGE ? eoLE : eoGE;
      }
      if (Operator == eoGT) {
        if (IsNull && !Descending) LowKey[0] = 1;
        if (!IsNull && Collated)
          LowTailHigh = true;
        else if (!IsNull)
          IncKeyBuffer(LowKey, Copy.data(), DataType, Step);
      } else if (Operator == eoLT) {
        if (IsNull && Descending) LowKey[0] = 1;
        if (!IsNull && Collated)
          HighTailLow = true;
        else if (!IsNull)
          DecKeyBuffer(LowKey, Copy.data(), DataType, Step);
      }
      if (Operator == eoLT || Operator == eoLE) {
        std::memcpy(HighKey, LowKey, FKeySize);
        FillAllLowBytes(LowKey);
      } else {
        FillAllHighBytes(HighKey);
      }
      if (!IncludeNulls && !IsString &&
          (Operator == eoGT || Operator == eoLT || ((Operator == eoGE || Operator == eoLE) && !IsNull)))
        LowKey[0] = HighKey[0] = 1;
      break;
    }
    case eoEQ:
    case eoNE:
      std::memcpy(HighKey, LowKey, FKeySize);
      if (Operator == eoNE && IsNull) LowKey[0] = HighKey[0] = 1;
      break;
    default: break;
  }
  const int32_t Tail = IsNull ? 1 : PartialLength == 0 ? IndexedSize + 1 : PartialLength + 1;
  if (LowTailHigh)
    SetHighBytes(LowKey, Tail);
  else
    SetLowBytes(LowKey, Tail);
  if (HighTailLow)
    SetLowBytes(HighKey, Tail);
  else
    SetHighBytes(HighKey, Tail);
  // A unique index on the text alone has no tail to lift the bound past the
  // keys of text c: the bound becomes the index's own neighbour of c (the
  // range is built and used at once, under the same read lock).
  if ((LowTailHigh || HighTailLow) && Tail >= FKeySize) {
    if (!NeighbourIndexKey(LowTailHigh ? LowKey : HighKey, LowTailHigh)) {
      FillAllHighBytes(LowKey);
      FillAllLowBytes(HighKey);
    }
  }
}

bool TDataCursor::NeighbourIndexKey(uint8_t* Key, bool Above) {
  if (GetIsPhysicalNavigation() || FKeySize == 0) return false;
  int Attempts = 0;
  for (;;) {
    NoteAttempt(Attempts);
    TPageHold Hold(*this);
    bool Restart = false;
    if (!GetRootPage(Hold.Page, Restart)) {
      if (Restart) continue;
      return false;
    }
    int32_t KeyCounter = 1;
    for (int Level = 1;; ++Level) {
      BeginScan(Hold.Page, KeyCounter, Key);
      if (Hold.Page->IsLeaf()) break;
      if (!DescendToChild(Hold.Page, KeyCounter, Level)) {
        Restart = true;
        break;
      }
    }
    if (Restart) continue;
    if (Hold.Page->GetNumberOfKeys() == 0) return false;
    // The leaf entry is the key itself, else the first above it, else the
    // leaf's last entry; step over the entries on the wrong side of Key.
    for (;;) {
      const int32_t Compared = CompareKeys(Hold.Page->GetKey(KeyCounter), Key, FKeySize);
      if (Above ? Compared > 0 : Compared < 0) break;
      if (Above) {
        if (KeyCounter < Hold.Page->GetNumberOfKeys()) {
          ++KeyCounter;
          continue;
        }
        if (GotoRightPage(Hold.Page, Restart, KeyCounter)) continue;
      } else {
        if (KeyCounter > 1) {
          --KeyCounter;
          continue;
        }
        if (GotoLeftPage(Hold.Page, Restart, KeyCounter)) continue;
      }
      if (Restart) break;
      return false;
    }
    if (Restart) continue;
    std::memcpy(Key, Hold.Page->GetKey(KeyCounter), FKeySize);
    return true;
  }
}

// -- Key tails --------------------------------------------------------------------------------------

// Each byte of a key field toward one end of the current index's order: the
// text bytes of a string field take the first (or last) character of the
// collation map, every other byte 0x00 (or 0xFF), a descending field the
// other way round; the record ID after the fields 0x00 (or 0xFF). A flag
// byte holds 0 or 1 and compares as a plain byte, whatever its field's
// type, so it takes a plain byte too: a tail's bound 0x00 or 0xFF, a whole
// key's (Whole) the flag itself, 0 or 1, as a key made from a record holds.
void TDataCursor::FillKeyBytes(uint8_t* Key, int32_t From, bool High, bool Whole) const {
  const uint8_t Edge = High ? 0xFF : 0x00;
  const uint8_t LowChar = MapChar(FCharMap, 0);
  const uint8_t HighChar = MapChar(FCharMap, 255);
  if (FIndexPos == TextIndexSlot) {
    if (Whole) std::memset(Key, Edge, TextWordStart);
    const uint8_t EdgeChar = High ? HighChar : LowChar;
    for (int32_t P = From == 0 ? TextWordStart : From + 2; P <= TextWordEnd; ++P) Key[P] = EdgeChar;
    for (int32_t P = TextRecordStart; P < FKeySize; ++P) Key[P] = Edge;
    return;
  }
  const uint8_t FlagUp = Whole ? 1 : 0xFF;
  int32_t Start = 0;
  for (int F = 0; F < FKeyFieldCount; ++F) {
    const TFieldDefinition* Field = FKeyFieldDefinitions[size_t(F)];
    if (Field == nullptr) RaiseCursorError(QORVEL_INDEXCORRUPT);
    const int32_t End = Start + 1 + GetIndexedSize(*Field);
    if (End > FKeySize) RaiseCursorError(QORVEL_INDEXCORRUPT);
    // Up: toward the high bytes, as the high end of an ascending field and
    // the low end of a descending one lie.
    const bool Up = High != FKeyDescendingFields[size_t(F)];
    if (Start >= From) Key[Start] = Up ? FlagUp : 0x00;
    const uint8_t Fill = Field->DataType == QORVEL_STRING ? (Up ? HighChar : LowChar) : (Up ? 0xFF : 0x00);
    for (int32_t P = std::max(Start + 1, From); P < End; ++P) Key[P] = Fill;
    Start = End;
  }
  for (int32_t P = std::max(Start, From); P < FKeySize; ++P) Key[P] = Edge;
}

// -- Steps ---------------------------------------------------------------------------------------------

void TDataCursor::IncKeyBuffer(uint8_t* Key, uint8_t* Copy, uint8_t DataType, int32_t Length) const {
  const bool IsString = DataType == QORVEL_STRING;
  std::memcpy(Copy, Key, FKeySize);
  if (!IsString || FLocaleID == 0) {
    int32_t Position = IsString ? Length - 1 : Length;
    IncLastByte(Key, Position, IsString ? Length : Length + 1);
    return;
  }
  for (int Steps = 0; Steps < MaxCollationSteps; ++Steps) {
    int32_t At = Length - 1;
    IncLastByte(Key, At, Length);
    if (CompareKeys(Key, Copy, FKeySize) > 0) return;
  }
}

void TDataCursor::DecKeyBuffer(uint8_t* Key, uint8_t* Copy, uint8_t DataType, int32_t Length) const {
  const bool IsString = DataType == QORVEL_STRING;
  std::memcpy(Copy, Key, FKeySize);
  if (!IsString || FLocaleID == 0) {
    int32_t Position = IsString ? Length - 1 : Length;
    DecLastByte(Key, Position, IsString ? Length : Length + 1);
    return;
  }
  for (int Steps = 0; Steps < MaxCollationSteps; ++Steps) {
    int32_t At = Length - 1;
    DecLastByte(Key, At, Length);
    if (CompareKeys(Key, Copy, FKeySize) < 0) return;
  }
}

void TDataCursor::IncLastByte(uint8_t* Key, int32_t& Position, int32_t Length) const {
  auto IsStringAt = [&](int32_t P) { return GetIndexFieldDataType(P) == QORVEL_STRING; };
  while (Position > 0) {
    const bool Descending = GetIndexFieldDescending(Position);
    const bool IsString = IsStringAt(Position);
    uint8_t& B = Key[Position];
    if (!Descending && !IsString) {
      if (B < 0xFF) break;
      B = 0x00;
    } else if (!Descending) {
      if (!EqualToLastChar(B)) break;
      B = MapChar(FCharMap, 0);
    } else if (!IsString) {
      if (B > 0x00) break;
      B = 0xFF;
    } else {
      if (!EqualToFirstChar(B)) break;
      B = MapChar(FCharMap, 255);
    }
    --Position;
  }
  const bool Descending = GetIndexFieldDescending(Position);
  const bool IsString = IsStringAt(Position);
  uint8_t& B = Key[Position];
  if (!Descending && IsString) {
    if (EqualToLastChar(B))
      SetHighBytes(Key, Length);
    else
      B = GetNextChar(B);
  } else if (!Descending) {
    if (B < 0xFF)
      ++B;
    else
      std::memset(Key, 0xFF, size_t(Length));
  } else if (IsString) {
    if (EqualToFirstChar(B))
      SetLowBytes(Key, Length);
    else
      B = GetPriorChar(B);
  } else {
    if (B > 0x00)
      --B;
    else
      std::memset(Key, 0x00, size_t(Length));
  }
}

void TDataCursor::DecLastByte(uint8_t* Key, int32_t& Position, int32_t Length) const {
  auto IsStringAt = [&](int32_t P) { return GetIndexFieldDataType(P) == QORVEL_STRING; };
  while (Position > 0) {
    const bool Descending = GetIndexFieldDescending(Position);
    const bool IsString = IsStringAt(Position);
    uint8_t& B = Key[Position];
    if (!Descending && !IsString) {
      if (B > 0x00) break;
      B = 0xFF;
    } else if (!Descending) {
      if (!EqualToFirstChar(B)) break;
      B = MapChar(FCharMap, 255);
    } else if (!IsString) {
      if (B < 0xFF) break;
      B = 0x00;
    } else {
      if (!EqualToLastChar(B)) break;
      B = MapChar(FCharMap, 0);
    }
    --Position;
  }
  const bool Descending = GetIndexFieldDescending(Position);
  const bool IsString = IsStringAt(Position);
  uint8_t& B = Key[Position];
  if (!Descending && IsString) {
    if (EqualToFirstChar(B))
      SetLowBytes(Key, Length);
    else
      B = GetPriorChar(B);
  } else if (!Descending) {
    if (B > 0x00)
      --B;
    else
      std::memset(Key, 0x00, size_t(Length));
  } else if (IsString) {
    if (EqualToLastChar(B))
      SetHighBytes(Key, Length);
    else
      B = GetNextChar(B);
  } else {
    if (B < 0xFF)
      ++B;
    else
      std::memset(Key, 0xFF, size_t(Length));
  }
}

// -- Key layout --------------------------------------------------------------------------------------

uint8_t TDataCursor::GetIndexFieldDataType(int32_t Position) const {
  if (FIndexPos == TextIndexSlot) {
    if (Position < 0) return 0;
    if (Position < TextWordStart) return TextRawType;
    if (Position <= TextWordEnd) return QORVEL_STRING;
    if (Position < TextRecordStart + 4) return QORVEL_INTEGER;
    return 0;
  }
  int32_t Start = 0;
  for (int F = 0; F < FKeyFieldCount; ++F) {
    const TFieldDefinition* Field = FKeyFieldDefinitions[size_t(F)];
    if (Field == nullptr) return 0;
    const int32_t End = Start + 1 + GetIndexedSize(*Field);
    if (Position >= Start && Position < End) return Field->DataType;
    Start = End;
  }
  return 0;
}

bool TDataCursor::GetIndexFieldDescending(int32_t Position) const {
  if (FIndexPos == TextIndexSlot) return false;
  int32_t Start = 0;
  for (int F = 0; F < FKeyFieldCount; ++F) {
    const TFieldDefinition* Field = FKeyFieldDefinitions[size_t(F)];
    if (Field == nullptr) return false;
    const int32_t End = Start + 1 + GetIndexedSize(*Field);
    if (Position >= Start && Position < End) return FKeyDescendingFields[size_t(F)];
    Start = End;
  }
  return false;
}

// -- Collation map -------------------------------------------------------------------------------------

bool TDataCursor::EqualToFirstChar(uint8_t Character) const {
  return CompareChar(uint32_t(FLocaleID), char(Character), char(MapChar(FCharMap, 0))) == 0;
}

bool TDataCursor::EqualToLastChar(uint8_t Character) const {
  return CompareChar(uint32_t(FLocaleID), char(Character), char(MapChar(FCharMap, 255))) == 0;
}

int32_t TDataCursor::GetCharMapPos(uint8_t Character) const {
  for (int P = 0; P < 256; ++P)
    if (MapChar(FCharMap, P) == Character) return P;
  return 0;
}

uint8_t TDataCursor::GetNextChar(uint8_t Character) const {
  for (int P = GetCharMapPos(Character) + 1; P < 256; ++P) {
    const uint8_t C = MapChar(FCharMap, P);
    if (CompareChar(uint32_t(FLocaleID), char(C), char(Character)) != 0) return C;
  }
  return MapChar(FCharMap, 255);
}

uint8_t TDataCursor::GetPriorChar(uint8_t Character) const {
  for (int P = GetCharMapPos(Character) - 1; P >= 0; --P) {
    const uint8_t C = MapChar(FCharMap, P);
    if (CompareChar(uint32_t(FLocaleID), char(C), char(Character)) != 0) return C;
  }
  return MapChar(FCharMap, 0);
}

}  // namespace qorvel
