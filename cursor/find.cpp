// The public searches of a cursor: finding a key of the current index
// exactly, by a prefix of its fields or the nearest one; the merges' exact
// and comparing finds; locating the first record whose listed fields equal
// given values, through the index that leads with those fields or else
// through a temporary filter. The compare lengths here serve the ranges
// too.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "cursor/datacursor.h"
#include "cursor/filters/filter.h"
#include "cursor/readlock.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "expr/exptoken.h"
#include "foundation/datatypes.h"
#include "foundation/localecompare.h"
#include "storage/fieldhelpers.h"

namespace qorvel {

namespace {

bool HasPosition(const TDataCursor& C) { return !(C.BOF() && C.EOF_()); }

// Room for the longest key, left unset: every user writes the current
// index's FKeySize bytes (GetKeyValues clears them first) before anything
// reads them, and nothing reads beyond. A search is called once per lookup,
// so it takes no heap block nor clears 4 KiB it does not use.
struct TKeyScratch {
  uint8_t* data() { return Bytes; }
  uint8_t Bytes[MaxKeySize];
};

// The key of the entry the cursor stands on, null without one.
const uint8_t* PositionKey(const TDataCursor& C) {
  if (!HasPosition(C) || !C.CurrentPage() || C.CurKeyCounter() < 1 ||
      C.CurKeyCounter() > C.CurrentPage()->GetNumberOfKeys())
    return nullptr;
  return C.CurrentPage()->GetKey(C.CurKeyCounter());
}

// Without a visible record the current record reads as zeros.
void ClearCurrentRecordWithoutPosition(TDataCursor& C) {
  if (HasPosition(C)) return;
  C.CurrentRecord()->SetSize(C.RecordSize());
  std::memset(C.CurrentRecord()->Data(), 0, C.RecordSize());
}

void CopyCurrentRecord(TDataCursor& C, uint8_t* NewRecordBuffer) {
  if (NewRecordBuffer != nullptr) std::memcpy(NewRecordBuffer, C.CurrentRecord()->Data(), C.RecordSize());
}

// Reads the record under the position; at EOF goes back onto the last
// visible record. A lookup of one whole key (PointLookup) reads just the
// record: it hands out no run of the records after it, which a walk from
// there hands out on its first step.
void ReadFoundRecord(TDataCursor& C, bool PointLookup = false) {
  C.RefreshCurrentRecord(PointLookup ? DirectionNone : DirectionForward);
  C.VerifyCurrentRecord(DirectionForward);
  if (C.EOF_()) {
    C.GotoLastIndexPosition();
    C.RefreshCurrentRecord(DirectionBackward);
    C.VerifyCurrentRecord(DirectionBackward);
  }
  ClearCurrentRecordWithoutPosition(C);
}

// The whole position of a cursor, to come back to after a search that
// found nothing elsewhere.
class TSavedPosition {
public:
  explicit TSavedPosition(TDataCursor& C)
      : FCursor(C),
        FPage(std::move(C.CurrentPage())),
        FRecord(C.CreateRecord()),
        FKeyCounter(C.CurKeyCounter()),
        FSequenceNumber(C.SequenceNumber()),
        FRecordNumber(C.CurRecordNumber()),
        FFilterKeyPos(C.FilterKeyPos()),
        FIndexLevel(C.CurIndexLevel()),
        FParents(C.ParentPages()),
        FCounters(C.IndexKeyCounters()),
        FBOF(C.BOF()),
        FEOF(C.EOF_()) {
    C.CurrentPage() = C.DataTable()->CreatePage(C.GetIsPhysicalNavigation() ? NullIndexDefinitionPos : C.IndexPos());
    C.CurrentPage()->Copy(*FPage);
    // A mapping's computed fields make the current record longer than the
    // table's: the saved copy keeps them as well.
    FRecord->SetSize(C.CurrentRecord()->Size());
    FRecord->Copy(*C.CurrentRecord());
  }
  void Restore() {
    TDataCursor& C = FCursor;
    C.CurrentPage() = std::move(FPage);
    C.CurrentRecord()->Copy(*FRecord);
    C.SetCurKeyCounter(FKeyCounter);
    C.SetSequenceNumber(FSequenceNumber);
    C.SetCurRecordNumber(FRecordNumber);
    C.SetFilterKeyPos(FFilterKeyPos);
    C.SetCurIndexLevel(FIndexLevel);
    C.ParentPages() = FParents;
    C.IndexKeyCounters() = FCounters;
    C.SetBOF(FBOF);
    C.SetEOF(FEOF);
  }

private:
  TDataCursor& FCursor;
  std::unique_ptr<TPage> FPage;
  std::unique_ptr<TRecord> FRecord;
  int32_t FKeyCounter, FSequenceNumber, FRecordNumber, FFilterKeyPos;
  uint8_t FIndexLevel;
  std::array<int32_t, MaxIndexLevels> FParents, FCounters;
  bool FBOF, FEOF;
};

// A constant node holding the record's value of a field (null when the
// record's null flag is 0).
TExpToken* MakeConstant(const TFieldDefinition& Field, const uint8_t* RecordBuffer, int32_t RecordSize) {
  auto* Node = new TExpToken;
  Node->FTokenType = etCONST;
  Node->FTokenOperator = eoCONST;
  Node->FDataType = Field.DataType;
  Node->FSubType = Field.SubType;
  Node->FDataDecimals = Field.DataDecimals;
  if (Field.FieldNum == RecordIDFieldNum || Field.FieldNum == RecordHashFieldNum) {
    const bool ID = Field.FieldNum == RecordIDFieldNum;
    const int32_t Size = ID ? RecordIDSize : RecordHashSize;
    Node->SetDataSize(Size);
    std::memcpy(Node->Value(), RecordBuffer + (ID ? RecordIDOffset : RecordHashOffset), size_t(Size));
    return Node;
  }
  const int32_t Offset = Field.Offset, Size = Field.DataSize;
  if (Offset < 0 || Offset + 1 + Size > RecordSize) {
    delete Node;
    DataEngine()->RaiseError(QORVEL_FILECORRUPT, TErrorContext{});
  }
  Node->FIsNull = RecordBuffer[Offset] == 0;
  if (Field.DataType == QORVEL_STRING) {
    const char* Text = reinterpret_cast<const char*>(RecordBuffer + Offset + 1);
    const size_t Length = Node->FIsNull ? 0 : strnlen(Text, size_t(Size));
    Node->SetDataSize(int32_t(Length) + 1);
    if (Length > 0) std::memcpy(Node->Value(), Text, Length);
    Node->Value()[Length] = 0;
  } else {
    Node->SetDataSize(std::max(Size, 1));
    std::memset(Node->Value(), 0, size_t(std::max(Size, 1)));
    if (!Node->FIsNull && Size > 0) std::memcpy(Node->Value(), RecordBuffer + Offset + 1, size_t(Size));
  }
  return Node;
}

// Field = value for every listed field, joined by AND from the left.
TExpToken* BuildLocateCondition(TDataCursor& C, uint16_t NumberOfFields, const uint16_t* Fields,
                                const uint8_t* RecordBuffer, bool IsCaseInsensitive, uint16_t LastPartialLength) {
  TExpToken* Tree = nullptr;
  try {
    for (uint16_t I = 0; I < NumberOfFields; ++I) {
      const TFieldDefinition* Field = C.DataTable()->GetFieldDefinitionByNumber(Fields[I]);
      if (Field == nullptr) C.RaiseCursorError(QORVEL_INVALIDFIELDNAME);
      auto* Compare = new TExpToken;
      Compare->FTokenType = etCOMPARE;
      Compare->FTokenOperator = eoEQ;
      Compare->FTokenLiteral = "=";
      Compare->FDataType = QORVEL_BOOLEAN;
      Compare->SetDataSize(2);
      Compare->FCaseInsensitive = IsCaseInsensitive;
      if (Field->DataType == QORVEL_STRING && I + 1 == NumberOfFields) Compare->FPartialLength = LastPartialLength;
      if (Tree == nullptr) {
        Tree = Compare;
      } else {
        auto* And = new TExpToken;
        And->FTokenType = etBINARY;
        And->FTokenOperator = eoAND;
        And->FTokenLiteral = "AND";
        And->FDataType = QORVEL_BOOLEAN;
        And->SetDataSize(2);
        And->FLeftExpToken = Tree;
        Tree->FUpperExpToken = And;
        And->FRightExpToken = Compare;
        Compare->FUpperExpToken = And;
        Tree = And;
      }
      auto* Column = new TExpToken;
      Column->FTokenType = etFIELD;
      Column->FTokenOperator = eoFIELD;
      Column->FFieldName = Field->FieldName.Str();
      Column->FFieldNumber = Field->FieldNum;
      Column->FDataType = Field->DataType;
      Column->FSubType = Field->SubType;
      Column->FDataDecimals = Field->DataDecimals;
      Column->SetDataSize(std::max<int32_t>(Field->DataSize, 1));
      Compare->FLeftExpToken = Column;
      Column->FUpperExpToken = Compare;
      TExpToken* Constant = MakeConstant(*Field, RecordBuffer, C.RecordSize());
      Compare->FRightExpToken = Constant;
      Constant->FUpperExpToken = Compare;
    }
  } catch (...) {
    FreeExpressionTokens(Tree);
    throw;
  }
  return Tree;
}

struct TTreeHold {
  TExpToken* Tree = nullptr;
  ~TTreeHold() { FreeExpressionTokens(Tree); }
};

}  // namespace

// -- Current record --------------------------------------------------------------------------------

void TDataCursor::SetCurrentRecord(int32_t RecNumber) {
  FCurrentRecord->SetSize(FRecordSize);
  if (RecNumber <= 0 || RecNumber > FDataTable->GetPhysicalRecordsUsed()) {
    FCurrentRecord->SetNumber(0);
    std::memset(FCurrentRecord->Data(), 0, FRecordSize);
  } else {
    FCurRecordNumber = RecNumber;
    TRecord* Record = nullptr;
    if (GetRecord(RecNumber, true, DirectionForward, Record, true) ||
        GetRecord(RecNumber, true, DirectionForward, Record, true)) {
      FCurrentRecord->Copy(*Record);
      PutRecord(Record);
    }
    FBOF = FEOF = false;
  }
  CalculateExpressionFields(FCurrentRecord->Data());
}

bool TDataCursor::CompareCurrentRecordToKey(const uint8_t* KeyBuffer, uint16_t CompareLength) {
  if (!HasPosition(*this)) return false;
  TKeyScratch Key;
  GetKeyValues(FCurrentRecord->Data(), Key.data());
  return CompareKeys(KeyBuffer, Key.data(), std::min<uint16_t>(CompareLength, FKeySize)) == 0;
}

// -- Keys ------------------------------------------------------------------------------------------

uint16_t TDataCursor::GetCompareLength(int32_t FieldCount, uint16_t PartialLength) const {
  const int32_t Count = std::clamp<int32_t>(FieldCount, 0, FKeyFieldCount);
  size_t Length = 0;
  for (int32_t I = 0; I < Count; ++I) {
    const TFieldDefinition* Field = FKeyFieldDefinitions[size_t(I)];
    if (Field == nullptr) RaiseCursorError(QORVEL_INDEXCORRUPT);
    Length += size_t(GetIndexedSize(*Field)) + 1;
  }
  if (PartialLength != 0 && Count < FKeyFieldCount) {
    const TFieldDefinition* Field = FKeyFieldDefinitions[size_t(Count)];
    if (Field == nullptr) RaiseCursorError(QORVEL_INDEXCORRUPT);
    Length += std::min<size_t>(PartialLength, size_t(GetIndexedSize(*Field))) + 1;
  }
  return uint16_t(std::min<size_t>(Length, FKeySize));
}

// -- Find ------------------------------------------------------------------------------------------

namespace {

// The search of Find and IndexLocate on the current index; Length gets the
// compare length of a partial search (0 for a full one).
bool SearchKey(TDataCursor& C, uint8_t* Key, int32_t SearchFieldCount, bool SoftSeek, uint16_t PartialLength,
               uint16_t& Length) {
  Length = 0;
  const bool Partial = (SearchFieldCount >= 1 && SearchFieldCount < C.KeyFieldCount()) || !C.KeyUnique() ||
                       (SearchFieldCount <= 0 && PartialLength != 0);
  if (!Partial) return C.FindIndexKey(Key, SoftSeek, false);
  int32_t Count = std::max(SearchFieldCount, 0);
  if (!C.KeyUnique() && Count == 0 && PartialLength == 0) Count = C.KeyFieldCount();
  Length = C.GetCompareLength(Count, PartialLength);
  C.SetLowBytes(Key, Length);
  C.FindIndexKey(Key, true, false);
  const uint8_t* Here = PositionKey(C);
  if (C.GetRecordCount() == 0 || Here == nullptr) return false;
  if (C.CompareKeys(Here, Key, Length) == 0) return true;
  // A collation of several levels orders by letters before case, so keys
  // that agree with a text prefix except for case lie together and the
  // exact prefix need not come first among them ("Ban" < "banana" <
  // "Banana"). Walk that run to its first exact match; without one, stand
  // where the search landed.
  if (C.LocaleID() == 0 || C.KeyCaseInsensitive() || C.IndexPos() == TextIndexSlot || PartialLength == 0 ||
      Count >= C.KeyFieldCount())
    return false;
  const TFieldDefinition* Field = C.KeyFieldDefinitions()[size_t(Count)];
  if (Field == nullptr || Field->DataType != QORVEL_STRING) return false;
  const uint16_t Whole = C.GetCompareLength(Count, 0);
  if (Whole >= Length) return false;
  const size_t TextLimit = size_t(Length - Whole - 1);
  auto SameLetters = [&](const uint8_t* At) {
    if ((Whole != 0 && C.CompareKeys(At, Key, Whole) != 0) || At[Whole] != Key[Whole]) return false;
    const char* A = reinterpret_cast<const char*>(At + Whole + 1);
    const char* B = reinterpret_cast<const char*>(Key + Whole + 1);
    return CompareLocaleText(uint32_t(C.LocaleID()), A, strnlen(A, TextLimit), B, strnlen(B, TextLimit), true) == 0;
  };
  bool Moved = false;
  while (!C.EOF_() && SameLetters(Here)) {
    const uint8_t* Before = Here;
    const int32_t SequenceBefore = C.SequenceNumber(), FilterKeyBefore = C.FilterKeyPos();
    C.SkipIndexKeys(1);
    Moved = true;
    Here = PositionKey(C);
    if (C.EOF_() || Here == nullptr) break;
    if (Here == Before && C.SequenceNumber() == SequenceBefore && C.FilterKeyPos() == FilterKeyBefore) break;
    if (C.CompareKeys(Here, Key, Length) == 0) return true;
  }
  if (Moved) C.FindIndexKey(Key, true, false);
  return false;
}

}  // namespace

bool TDataCursor::Find(bool KeyProvided, const uint8_t* Buffer, int32_t SearchFieldCount, bool IsSoftSeek,
                       uint16_t PartialLength, uint8_t* NewRecordBuffer) {
  if (Buffer == nullptr) return false;
  if (GetIsRemote()) {
    std::vector<uint8_t> Key(MaxKeySize);
    if (KeyProvided)
      std::memcpy(Key.data(), Buffer, FKeySize);
    else
      GetKeyValues(Buffer, Key.data());
    return RemoteFind(Key.data(), SearchFieldCount, IsSoftSeek, PartialLength, NewRecordBuffer);
  }
  bool Found = false;
  UnderReadLock(*this, [&] {
    // Physical order has no key to search by.
    if (GetIsPhysicalNavigation()) return;
    CompleteFilterSet();
    TKeyScratch Key;
    if (KeyProvided)
      std::memcpy(Key.data(), Buffer, FKeySize);
    else
      GetKeyValues(Buffer, Key.data());
    uint16_t Length = 0;
    Found = SearchKey(*this, Key.data(), SearchFieldCount, IsSoftSeek, PartialLength, Length);
    ReadFoundRecord(*this, Found && !IsSoftSeek && Length == 0);
    if (Found && !IsSoftSeek) Found = CompareCurrentRecordToKey(Key.data(), Length != 0 ? Length : FKeySize);
    CopyCurrentRecord(*this, NewRecordBuffer);
  });
  return Found;
}

bool TDataCursor::ExactFind(const uint8_t* Buffer, uint8_t* NewRecordBuffer) {
  if (Buffer == nullptr || GetIsPhysicalNavigation()) return false;
  if (GetIsRemote()) RemoteNotAvailable("Finding a key");
  TKeyScratch Key;
  GetKeyValues(Buffer, Key.data());
  if (!FindExactIndexKey(Key.data())) return false;
  RefreshCurrentRecord(DirectionNone);
  CopyCurrentRecord(*this, NewRecordBuffer);
  return true;
}

bool TDataCursor::CompareFind(const uint8_t* Buffer, int32_t SearchFieldCount) {
  if (Buffer == nullptr || GetIsPhysicalNavigation()) return false;
  if (GetIsRemote()) RemoteNotAvailable("Finding a key");
  TKeyScratch Key;
  GetKeyValues(Buffer, Key.data());
  bool Result;
  if (SearchFieldCount >= 1 && SearchFieldCount < FKeyFieldCount) {
    const uint16_t Length = GetCompareLength(SearchFieldCount, 0);
    SetLowBytes(Key.data(), Length);
    FindIndexKey(Key.data(), true, false);
    const uint8_t* Here = PositionKey(*this);
    Result = GetRecordCount() != 0 && Here != nullptr && CompareKeys(Here, Key.data(), Length) <= 0;
  } else {
    Result = FindIndexKey(Key.data(), true, false);
  }
  if (FEOF) GotoLastIndexPosition();
  RefreshCurrentRecord(DirectionNone);
  ClearCurrentRecordWithoutPosition(*this);
  return Result;
}

// -- Locate ----------------------------------------------------------------------------------------

bool TDataCursor::Locate(uint16_t NumberOfFields, const uint16_t* Fields, const uint8_t* RecordBuffer,
                         bool IsCaseInsensitive, uint16_t LastPartialLength, uint8_t* NewRecordBuffer) {
  if (RecordBuffer == nullptr) return false;
  if (GetIsRemote())
    return RemoteLocate(NumberOfFields, Fields, RecordBuffer, IsCaseInsensitive, LastPartialLength, NewRecordBuffer);
  if (Fields == nullptr || NumberOfFields == 0 || NumberOfFields > MaxKeyFields)
    RaiseCursorError(QORVEL_INVALIDFIELDNAME);
  for (uint16_t I = 0; I < NumberOfFields; ++I)
    if (FDataTable->GetFieldDefinitionByNumber(Fields[I]) == nullptr) RaiseCursorError(QORVEL_INVALIDFIELDNAME);
  // A partial length only shortens a text compare.
  const TFieldDefinition* Last = FDataTable->GetFieldDefinitionByNumber(Fields[NumberOfFields - 1]);
  if (Last->DataType != QORVEL_STRING) LastPartialLength = 0;
  bool Found = false;
  UnderReadLock(*this, [&] {
    CompleteFilterSet();
    uint8_t Position = 0;
    const bool Available = IndexAvailableForFields(NumberOfFields, Fields, IsCaseInsensitive, false, Position);
    if (!Available || (FRangeInEffect && Position != FIndexPos))
      Found = FilterLocate(NumberOfFields, Fields, RecordBuffer, IsCaseInsensitive, LastPartialLength,
                           NewRecordBuffer);
    else if (LastPartialLength != 0)
      Found = IndexLocate(Position, RecordBuffer, NumberOfFields - 1, false, LastPartialLength, NewRecordBuffer);
    else
      Found = IndexLocate(Position, RecordBuffer, NumberOfFields, false, 0, NewRecordBuffer);
  });
  return Found;
}

bool TDataCursor::IndexLocate(uint8_t IndexPos, const uint8_t* RecordBuffer, int32_t SearchFieldCount,
                              bool SoftSeek, uint16_t PartialLength, uint8_t* NewRecordBuffer) {
  const uint8_t Remembered = FIndexPos;
  const bool Filters = FFiltersInEffect;
  const bool Elsewhere = IndexPos != Remembered;
  // A search in another index loses the position here; a miss comes back
  // to it.
  std::unique_ptr<TSavedPosition> Saved;
  if (Elsewhere) Saved = std::make_unique<TSavedPosition>(*this);
  auto SwitchBack = [&] {
    InternalSetIndexPos(Remembered);
    FFiltersInEffect = Filters;
  };
  TKeyScratch Key;
  uint16_t Length = 0;
  bool Found = false;
  int32_t PhysicalRecord = 0;
  try {
    InternalSetIndexPos(IndexPos);
    // The visible set does not depend on the order it is searched in.
    FFiltersInEffect = Filters;
    GetKeyValues(RecordBuffer, Key.data());
    Found = SearchKey(*this, Key.data(), SearchFieldCount, SoftSeek, PartialLength, Length);
    ReadFoundRecord(*this);
    if (Found && !Elsewhere) Found = CompareCurrentRecordToKey(Key.data(), Length != 0 ? Length : FKeySize);
    PhysicalRecord = GetPhysicalRecordNumber();
  } catch (...) {
    SwitchBack();
    if (Saved) Saved->Restore();
    throw;
  }
  SwitchBack();
  if (Elsewhere && Found) {
    if (GetIsPhysicalNavigation()) {
      FCurRecordNumber = PhysicalRecord;
      FSequenceNumber = 0;
      FBOF = FEOF = false;
      Found = PhysicalRecord >= 1 && PhysicalRecord <= FFilterBitmap->BitCount() &&
              FFilterBitmap->BitSet(PhysicalRecord);
    } else {
      TKeyScratch Here;
      GetKeyValues(FCurrentRecord->Data(), Here.data());
      FindIndexKey(Here.data(), true, false);
      const uint8_t* At = PositionKey(*this);
      Found = At != nullptr && CompareKeys(At, Here.data(), FKeySize) == 0;
    }
  }
  if (Elsewhere && !Found) Saved->Restore();
  if (Found) CopyCurrentRecord(*this, NewRecordBuffer);
  return Found;
}

bool TDataCursor::FilterLocate(uint16_t NumberOfFields, const uint16_t* Fields, const uint8_t* RecordBuffer,
                               bool IsCaseInsensitive, uint16_t LastPartialLength, uint8_t* NewRecordBuffer) {
  TTreeHold Condition;
  Condition.Tree =
      BuildLocateCondition(*this, NumberOfFields, Fields, RecordBuffer, IsCaseInsensitive, LastPartialLength);
  TSavedPosition Saved(*this);
  // The condition becomes a temporary filter on top of the active ones, so
  // that each of its comparisons is answered from an index of its column
  // where there is one (case-insensitively or by a prefix as asked), and
  // the rest by a pass over the records the others left. The tree stays
  // this function's.
  int32_t Handle = 0;
  AddFilter(nullptr, nullptr, Condition.Tree, false, nullptr, true, true, IsCaseInsensitive, false, Handle);
  TFilter* Temporary = FindFilter(Handle);
  auto DropTemporary = [&] {
    DeleteFilter(Temporary);
    delete Temporary;
    CheckForActiveFilters();
  };
  bool Found = false;
  try {
    Temporary->Activate();
    CheckForActiveFilters();
    EvaluateActivatedFilter(Temporary);
    // The first record of the current order that the filtered cursor shows.
    if (!VisibleSetEmpty()) {
      GotoFirstIndexPosition();
      if (HasPosition(*this)) {
        FBOF = FEOF = false;
        RefreshCurrentRecord(DirectionForward);
        VerifyCurrentRecord(DirectionForward);
        Found = HasPosition(*this) && !FEOF;
      }
    }
    DropTemporary();
    Temporary = nullptr;
    RecombineFilters();
  } catch (...) {
    if (Temporary != nullptr) DropTemporary();
    try {
      RecombineFilters();
    } catch (...) {
      // The set is in no known state: the next access refreshes the cursor.
      FLastDataUpdateStamp = int32_t(uint32_t(FLastDataUpdateStamp) - 1u);
    }
    Saved.Restore();
    throw;
  }
  if (!Found) {
    Saved.Restore();
    return false;
  }
  FBOF = FEOF = false;
  CopyCurrentRecord(*this, NewRecordBuffer);
  return true;
}

bool TDataCursor::IndexAvailableForFields(uint16_t NumberOfFields, const uint16_t* Fields, bool IsCaseInsensitive,
                                          bool MatchDescending, uint8_t& AvailableIndexPos) const {
  if (Fields == nullptr || NumberOfFields == 0 || NumberOfFields > MaxKeyFields) return false;
  TIndexDefinition Wanted;
  Wanted.KeyFieldCount = uint8_t(NumberOfFields);
  Wanted.KeyCaseInsensitive = IsCaseInsensitive ? 1 : 0;
  for (uint16_t I = 0; I < NumberOfFields; ++I) Wanted.KeyFields[I] = Fields[I];
  const uint8_t Count = GetIndexCount();
  for (int Pos = 0; Pos <= Count && Pos < TextIndexSlot; ++Pos) {
    const TIndexDefinition& Definition = FDataTable->GetIndexDefinition(uint8_t(Pos));
    if (Definition.KeyFieldCount == 0) continue;
    if (CompareIndexDefinitions(Wanted, Definition, true, MatchDescending)) {
      AvailableIndexPos = uint8_t(Pos);
      return true;
    }
  }
  return false;
}

bool TDataCursor::CompareIndexDefinitions(const TIndexDefinition& FirstIndexDefinition,
                                          const TIndexDefinition& SecondIndexDefinition, bool PartialFieldsMatch,
                                          bool DescendingFieldsMatch) const {
  const TIndexDefinition& A = FirstIndexDefinition;
  const TIndexDefinition& B = SecondIndexDefinition;
  if (!PartialFieldsMatch && A.KeyFieldCount != B.KeyFieldCount) return false;
  if (A.KeyFieldCount > B.KeyFieldCount) return false;
  if (DescendingFieldsMatch && (A.KeyDescending != 0) != (B.KeyDescending != 0)) return false;
  bool HasText = false;
  int Count = 0;
  while (Count < MaxKeyFields && uint16_t(A.KeyFields[Count]) != 0) ++Count;
  for (int I = 0; I < Count; ++I) {
    const TFieldDefinition* Field = FDataTable->GetFieldDefinitionByNumber(uint16_t(A.KeyFields[I]));
    if (Field != nullptr && Field->DataType == QORVEL_STRING) HasText = true;
  }
  if (HasText && (A.KeyCaseInsensitive != 0) != (B.KeyCaseInsensitive != 0)) return false;
  for (int I = 0; I < Count; ++I) {
    if (uint16_t(A.KeyFields[I]) != uint16_t(B.KeyFields[I])) return false;
    if (DescendingFieldsMatch && (A.KeyDescendingFields[I] != 0) != (B.KeyDescendingFields[I] != 0)) return false;
  }
  return true;
}

}  // namespace qorvel
