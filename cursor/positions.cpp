// The order a cursor shows its table in (physical record order or one
// index), the key information of that index, and the moves of the position:
// to the ends, to the first or last visible entry, N entries on, onto a
// logical record number and back onto the current record after a change;
// and the record numbers and counts that follow from the position.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <new>

#include "cursor/datacursor.h"
#include "cursor/filters/filter.h"
#include "cursor/readlock.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "foundation/keys.h"
#include "foundation/localecompare.h"
#include "storage/datafile.h"
#include "storage/fieldhelpers.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

// GetRecordCount and GetPhysicalRecordNumber of a local cursor, for the
// steps that ask once per record and know the cursor to be local.
// A pending set counts as holding records until it is found empty (its
// count is only what it has met so far).
int32_t LocalRecordCount(const TDataCursor& C) {
  if (C.FiltersInEffect()) return C.GetFilterSetPending() ? std::max(C.FilterRecordCount(), 1) : C.FilterRecordCount();
  if (C.BeginSequenceNumber() <= 0 || C.EndSequenceNumber() <= 0) return 0;
  return WrapAdd(WrapSub(C.EndSequenceNumber(), C.BeginSequenceNumber()), 1);
}

int32_t LocalPhysicalRecordNumber(const TDataCursor& C) {
  if (LocalRecordCount(C) == 0) return 0;
  if (C.GetIsPhysicalNavigation()) return C.CurRecordNumber();
  if (!C.CurrentPage()) return 0;
  return C.CurrentPage().RecordNumberAt(C.CurKeyCounter());
}

bool NeighbourVisible(const TDataBitmap& Bits, int64_t N) {
  if (N < 1 || N > Bits.BitCount()) return false;
  return ((Bits.Words()[size_t(N - 1) >> 5] >> ((N - 1) & 31)) & 1u) != 0;
}

}  // namespace

// -- The copy of the current leaf --------------------------------------------------------------

void TCurrentPage::Fill() const {
  FPending = false;
  if (FBlank) {
    FBlank = false;
    FPage->Initialize(FBlankPos);
    FPage->SetNumber(FNumber);
    return;
  }
  FOwner->FillDeferredPage(*FPage, FNumber, FStamp, FCounter, FRecord);
}

int32_t TCurrentPage::PendingRecordNumberAt(int32_t KeyCounter) const {
  if (KeyCounter < 1 || KeyCounter > FKeys) return 0;
  Fill();
  // The page as it is now may hold fewer entries.
  if (KeyCounter > FPage->GetNumberOfKeys()) return 0;
  return FPage->GetRecordNumber(KeyCounter);
}

TPage* TCurrentPage::CachedPage() const {
  if (FBlank) return get();
  TBuffer* Cached = FNumber >= 1 ? FOwner->DataTable()->IndexFile().FindBuffer(FNumber) : nullptr;
  if (Cached == nullptr) return get();
  return static_cast<TPage*>(Cached);
}

void TDataCursor::FillDeferredPage(TPage& Copy, int32_t Number, int32_t IndexStamp, int32_t KeyCounter,
                                   int32_t RecordNumber) {
  // The cache's page, looked up as it stands: no use, no read, no change to
  // the cache's order or counts.
  TBuffer* Cached = Number >= 1 ? FDataTable->IndexFile().FindBuffer(Number) : nullptr;
  bool Made = false;
  if (Cached != nullptr) {
    Copy.Copy(*Cached);
    Made = true;
  } else {
    // The page left the cache since (its content is the file's): read again.
    TPage* Page = nullptr;
    try {
      if (Number >= 1 && Number <= GetPhysicalPagesUsed() && GetPage(Number, Page) && Page != nullptr) {
        Copy.Copy(*Page);
        Made = true;
      }
    } catch (...) {
      Made = false;
    }
    if (Page != nullptr) {
      try {
        PutPage(Page);
      } catch (...) {
      }
    }
  }
  if (!Made) {
    // Nothing to copy: a leaf without entries, of that number.
    Copy.Initialize(GetIsPhysicalNavigation() ? NullIndexDefinitionPos : FIndexPos);
    Copy.SetNumber(Number);
  }
  if (Made && IndexStamp == FDataTable->GetLastIndexUpdateStamp()) return;
  // The index changed since the position was taken (another cursor wrote
  // to it, or the cache was dropped): the copy holds the page as it is now,
  // and the cursor finds its place again on its next access. Meanwhile it
  // stands on its own record where the leaf still holds it (a key added or
  // taken away before it moved it along the leaf).
  FLastDataUpdateStamp = int32_t(uint32_t(FLastDataUpdateStamp) - 1u);
  if (!Made || KeyCounter != FCurKeyCounter || RecordNumber == 0 || FIndexPos == TextIndexSlot) return;
  const int32_t Keys = Copy.GetNumberOfKeys();
  if (KeyCounter >= 1 && KeyCounter <= Keys && Copy.GetRecordNumber(KeyCounter) == RecordNumber) return;
  for (int32_t K = 1; K <= Keys; ++K) {
    if (Copy.GetRecordNumber(K) != RecordNumber) continue;
    FSequenceNumber = WrapAdd(FSequenceNumber, WrapSub(K, KeyCounter));
    FCurKeyCounter = K;
    return;
  }
}

// -- Order -------------------------------------------------------------------------------------------

bool TDataCursor::TakeKeyInformation() {
  // Physical order has none to take: it clears the information instead.
  if (FIndexPos >= FKeyInformation.size()) return false;
  const TKeyInformation* Kept = FKeyInformation[FIndexPos].get();
  // The definition is read where the same index file keeps it (a file made
  // anew at the same place holds its own definitions there).
  if (Kept == nullptr || Kept->IndexFile != &FDataTable->IndexFile() || Kept->LocaleID != FLocaleID ||
      Kept->FieldStamp != FDataTable->DataFile().GetFieldDefinitionStamp())
    return false;
  const TIndexDefinition& Definition = *Kept->Definition;
  // The definition's bytes that the information comes from: the name (its
  // length and first characters in one comparison), the key size, the
  // flags up to the field count, and each key field with its direction.
  const auto* Now = reinterpret_cast<const uint8_t*>(&Definition);
  const auto* Then = reinterpret_cast<const uint8_t*>(&Kept->Source);
  constexpr size_t NameHead = 16, NameSize = sizeof(Definition.IndexName);
  constexpr size_t Size = offsetof(TIndexDefinition, KeySize);
  constexpr size_t Flags = offsetof(TIndexDefinition, KeyDescending);
  constexpr size_t FlagsEnd = offsetof(TIndexDefinition, KeyFieldCount) + 1;
  constexpr size_t Statistics = offsetof(TIndexDefinition, NoKeyStatistics);
  static_assert(Flags < FlagsEnd && FlagsEnd - Flags == 5 && NameHead < NameSize);
  if (std::memcmp(Now, Then, NameHead) != 0 || std::memcmp(Now + Size, Then + Size, 2) != 0 ||
      std::memcmp(Now + Flags, Then + Flags, FlagsEnd - Flags) != 0 || Now[Statistics] != Then[Statistics])
    return false;
  if (Now[0] >= NameHead && std::memcmp(Now + NameHead, Then + NameHead, NameSize - NameHead) != 0) return false;
  // Equal flags: the field count is the kept one.
  const size_t Count = Kept->FieldCount;
  // The field definitions are the ones the information took (their stamp
  // is unchanged), so each key field number stands for the same field.
  for (size_t I = 0; I < Count; ++I) {
    const TKeyInformation::TField& Field = Kept->Fields[I];
    if (uint16_t(Definition.KeyFields[I]) != Field.Number ||
        (Definition.KeyDescendingFields[I] != 0) != Field.Descending)
      return false;
  }

  // The entries past the field count stay unset (as InternalUpdateKeyInformation keeps them): only those of
  // the last key past this one's are cleared.
  const size_t Used = std::min<size_t>(FKeyFieldCount, size_t(MaxKeyFields));
  if (Count < Used) {
    std::fill(FKeyFields.begin() + ptrdiff_t(Count), FKeyFields.begin() + ptrdiff_t(Used), uint16_t(0));
    std::fill(FKeyFieldDefinitions.begin() + ptrdiff_t(Count), FKeyFieldDefinitions.begin() + ptrdiff_t(Used),
              nullptr);
    std::fill(FKeyDescendingFields.begin() + ptrdiff_t(Count), FKeyDescendingFields.begin() + ptrdiff_t(Used),
              false);
  }
  FIndexName = Kept->Name;
  FKeySize = Kept->KeySize;
  FKeyFieldCount = uint8_t(Count);
  FKeyCompressionType = Kept->CompressionType;
  FKeyDescending = Kept->Descending;
  FKeyUnique = Kept->Unique;
  FKeyCaseInsensitive = Kept->CaseInsensitive;
  FNoKeyStatistics = Kept->NoStatistics;
  for (size_t I = 0; I < Count; ++I) {
    const TKeyInformation::TField& Field = Kept->Fields[I];
    FKeyFields[I] = Field.Number;
    FKeyFieldDefinitions[I] = Field.Definition;
    FKeyDescendingFields[I] = Field.Descending;
  }
  FKeyComparator = Kept->Comparator;
  return true;
}

void TDataCursor::InternalSetIndexPos(uint8_t Position) {
  if (Position == FIndexPos) return;
  FIndexPos = Position;
  // Writes switch indexes several times a record: the kept information of
  // the index, where it still holds, is taken without a call that sets up
  // the whole making of it.
  if (Position == PhysicalIndexPos)
    ClearKeyInformation();
  else if (!TakeKeyInformation())
    InternalUpdateKeyInformation();
  // Physical order walks the bitmap of visible records; an index order
  // without filters reads the tree itself.
  FFiltersInEffect = GetIsPhysicalNavigation();
  if (FCurrentPage) FCurrentPage.Initialize(GetIsPhysicalNavigation() ? NullIndexDefinitionPos : FIndexPos);
}

void TDataCursor::InternalUpdateKeyInformation() {
  // The entries past a key's field count are never set: only those of the
  // last key past the new one's need clearing (each write switches indexes
  // twice), and those the new key sets are set once.
  const size_t Used = std::min<size_t>(size_t(std::max<int>(FKeyFieldCount, 0)), size_t(MaxKeyFields));
  const auto ClearFrom = [&](size_t Count) {
    if (Count >= Used) return;
    std::fill(FKeyFields.begin() + ptrdiff_t(Count), FKeyFields.begin() + ptrdiff_t(Used), uint16_t(0));
    std::fill(FKeyFieldDefinitions.begin() + ptrdiff_t(Count), FKeyFieldDefinitions.begin() + ptrdiff_t(Used),
              nullptr);
    std::fill(FKeyDescendingFields.begin() + ptrdiff_t(Count), FKeyDescendingFields.begin() + ptrdiff_t(Used),
              false);
  };
  if (GetIsPhysicalNavigation()) {
    ClearKeyInformation();
    return;
  }
  const TIndexDefinition& Definition = FDataTable->GetIndexDefinition(FIndexPos);
  // The definition comes from the index file: its sizes bound every key
  // buffer of the cursor, so they are checked before anything uses them.
  if (Definition.KeySize > MaxKeySize || Definition.KeyFieldCount > MaxKeyFields) {
    ClearKeyInformation();
    RaiseCursorError(QORVEL_INDEXCORRUPT);
  }
  const size_t Count = Definition.KeyFieldCount;
  // The name is copied into the string's own storage (no string between).
  const std::string_view Name = Definition.IndexName.View();
  FIndexName.assign(Name.data(), Name.size());
  FKeySize = Definition.KeySize;
  FKeyFieldCount = uint8_t(Count);
  FKeyCompressionType = Definition.KeyCompressionType;
  FKeyDescending = Definition.KeyDescending != 0;
  FKeyUnique = Definition.KeyUnique != 0;
  FKeyCaseInsensitive = Definition.KeyCaseInsensitive != 0;
  FNoKeyStatistics = Definition.NoKeyStatistics != 0;
  ClearFrom(Count);
  // Until the key is whole (a damaged one raises below) its fields, as far
  // as they are set, are walked.
  FKeyComparator.MakeGeneral(KeyFieldsForComparator());
  int32_t Size = FKeyUnique ? 0 : 4;
  for (size_t I = 0; I < Count; ++I) {
    FKeyFields[I] = Definition.KeyFields[I];
    FKeyDescendingFields[I] = Definition.KeyDescendingFields[I] != 0;
    TFieldDefinition* Field = FDataTable->GetFieldDefinitionByNumber(FKeyFields[I]);
    FKeyFieldDefinitions[I] = Field;
    if (Field != nullptr) Size += GetIndexedSize(*Field) + 1;
    if (Field == nullptr && FIndexPos != TextIndexSlot) {
      // As a failed making always left it: what came before the missing
      // field set, nothing after it.
      std::fill(FKeyFields.begin() + ptrdiff_t(I) + 1, FKeyFields.begin() + ptrdiff_t(Count), uint16_t(0));
      std::fill(FKeyDescendingFields.begin() + ptrdiff_t(I) + 1, FKeyDescendingFields.begin() + ptrdiff_t(Count),
                false);
      std::fill(FKeyFieldDefinitions.begin() + ptrdiff_t(I) + 1, FKeyFieldDefinitions.begin() + ptrdiff_t(Count),
                nullptr);
      RaiseCursorError(QORVEL_INDEXCORRUPT);
    }
  }
  if (FIndexPos != TextIndexSlot && Size > FKeySize) RaiseCursorError(QORVEL_INDEXCORRUPT);
  FKeyComparator.Make(KeyFieldsForComparator(), FKeySize);
  // Keeping is a saving only: without the memory for it the switch stands.
  try {
    KeepKeyInformation(Definition);
  } catch (const std::bad_alloc&) {
    FKeyInformation[FIndexPos].reset();
  }
}

void TDataCursor::ClearKeyInformation() {
  const size_t Used = std::min<size_t>(FKeyFieldCount, size_t(MaxKeyFields));
  for (size_t I = 0; I < Used; ++I) {
    FKeyFields[I] = 0;
    FKeyFieldDefinitions[I] = nullptr;
    FKeyDescendingFields[I] = false;
  }
  FIndexName.clear();
  FKeySize = 0;
  FKeyFieldCount = 0;
  FKeyCompressionType = 0;
  FKeyDescending = FKeyUnique = FKeyCaseInsensitive = FNoKeyStatistics = false;
  FKeyComparator.Clear(&FLocaleID);
}

TKeyComparator::TKeyFields TDataCursor::KeyFieldsForComparator() const {
  return {FKeyFieldCount, FKeyFieldDefinitions.data(), FKeyDescendingFields.data(), &FLocaleID,
          FIndexPos == TextIndexSlot};
}

void TDataCursor::KeepKeyInformation(const TIndexDefinition& Definition) {
  if (FIndexPos >= FKeyInformation.size()) return;
  std::unique_ptr<TKeyInformation>& Slot = FKeyInformation[FIndexPos];
  if (Slot) Slot->IndexFile = nullptr;
  // A field the table does not have (the word index allows it) is looked
  // for again at every switch: one added since must be found.
  for (size_t I = 0; I < FKeyFieldCount; ++I)
    if (FKeyFieldDefinitions[I] == nullptr) return;
  if (!Slot) Slot = std::make_unique<TKeyInformation>();
  TKeyInformation& Kept = *Slot;
  Kept.Source = Definition;
  Kept.Name = FIndexName;
  Kept.KeySize = FKeySize;
  Kept.FieldCount = FKeyFieldCount;
  Kept.CompressionType = FKeyCompressionType;
  Kept.Descending = FKeyDescending;
  Kept.Unique = FKeyUnique;
  Kept.CaseInsensitive = FKeyCaseInsensitive;
  Kept.NoStatistics = FNoKeyStatistics;
  for (size_t I = 0; I < FKeyFieldCount; ++I) Kept.Fields[I] = {FKeyFieldDefinitions[I], FKeyFields[I], FKeyDescendingFields[I]};
  Kept.Comparator = FKeyComparator;
  Kept.LocaleID = FLocaleID;
  Kept.Definition = &Definition;
  Kept.FieldStamp = FDataTable->DataFile().GetFieldDefinitionStamp();
  Kept.IndexFile = &FDataTable->IndexFile();
}

void TDataCursor::SetIndexPos(uint8_t Position) {
  if (Position == FIndexPos) return;
  if (GetIsRemote()) RemoteNotAvailable("Changing the index of a cursor");
  if (Position != PhysicalIndexPos && Position > GetIndexCount()) RaiseCursorError(QORVEL_INVALIDINDEXNAME);
  UnderReadLock(*this, [&] {
    FRangeInEffect = false;
    InternalSetIndexPos(Position);
    CheckForActiveFilters();
    RefreshRangeAndFilters();
    RepositionCurrentRecord();
  });
}

void TDataCursor::SetIndexName(const std::string& IndexName) {
  if (!GetIsPhysicalNavigation() &&
      CompareLocaleText(0, IndexName.data(), IndexName.size(), FIndexName.data(), FIndexName.size(), true) == 0)
    return;
  const uint8_t Count = GetIndexCount();
  int Found = -1;
  for (int Pos = 0; Pos <= Count && Pos < TextIndexSlot; ++Pos) {
    const std::string Name = FDataTable->GetIndexDefinition(Pos).IndexName.Str();
    if (CompareLocaleText(0, IndexName.data(), IndexName.size(), Name.data(), Name.size(), true) == 0) {
      Found = Pos;
      break;
    }
  }
  if (Found < 0) RaiseCursorError(QORVEL_INVALIDINDEXNAME, IndexName);
  if (GetIsRemote()) {
    RemoteSetIndexName(uint8_t(Found), IndexName);
    return;
  }
  SetIndexPos(uint8_t(Found));
}

// -- Keys ----------------------------------------------------------------------------------------------

void TDataCursor::GetKeyValues(const uint8_t* RecordBuffer, uint8_t* KeyBuffer) {
  // A key of one integer field (the record-ID index every table has, an
  // index on a number), alone or with the record ID after it: the same
  // bytes as the walk below makes, without it.
  if (FKeyFieldCount == 1 && (FKeySize == 5 || FKeySize == 9)) {
    const TFieldDefinition* Field = FKeyFieldDefinitions[0];
    if (Field != nullptr && Field->DataType == QORVEL_INTEGER) {
      const bool Pseudo = Field->FieldNum == RecordIDFieldNum || Field->FieldNum == RecordHashFieldNum;
      std::array<uint8_t, 9> Key{};
      if (Pseudo || RecordBuffer[Field->Offset] != 0) {
        Key[0] = 1;
        int32_t Value;
        std::memcpy(&Value, RecordBuffer + Field->Offset + (Pseudo ? 0 : 1), 4);
        FlipIntegerBits(Value, Key.data() + 1);
      }
      if (FKeySize == 9) {
        if (!FKeyUnique) FlipIntegerBits(GetRecordID(RecordBuffer), Key.data() + 5);
        std::memcpy(KeyBuffer, Key.data(), 9);
      } else {
        std::memcpy(KeyBuffer, Key.data(), 5);
      }
      return;
    }
  }
  // A key of one text field (as cased), alone or with the record ID after
  // it: the same bytes as the walk below makes, each written once.
  if (FKeyFieldCount == 1 && !FKeyCaseInsensitive) {
    const TFieldDefinition* Field = FKeyFieldDefinitions[0];
    if (Field != nullptr && Field->DataType == QORVEL_STRING && Field->FieldNum != RecordIDFieldNum &&
        Field->FieldNum != RecordHashFieldNum && size_t(Field->DataSize) + 1 <= FKeySize) {
      const size_t Indexed = Field->DataSize;
      size_t Written = 0;
      if (RecordBuffer[Field->Offset] != 0) {
        const uint8_t* Value = RecordBuffer + Field->Offset + 1;
        const void* End = std::memchr(Value, 0, Indexed);
        const size_t Length = End != nullptr ? size_t(static_cast<const uint8_t*>(End) - Value) + 1 : Indexed;
        KeyBuffer[0] = 1;
        std::memcpy(KeyBuffer + 1, Value, Length);
        Written = Length + 1;
      }
      std::memset(KeyBuffer + Written, 0, FKeySize - Written);
      if (!FKeyUnique && Indexed + 5 <= FKeySize) FlipIntegerBits(GetRecordID(RecordBuffer), KeyBuffer + Indexed + 1);
      return;
    }
  }
  std::memset(KeyBuffer, 0, FKeySize);
  size_t Offset = 0;
  for (int I = 0; I < FKeyFieldCount; ++I) {
    const TFieldDefinition* Field = FKeyFieldDefinitions[size_t(I)];
    if (Field == nullptr) RaiseCursorError(QORVEL_INDEXCORRUPT);
    const size_t Indexed = size_t(GetIndexedSize(*Field));
    if (Offset + Indexed + 1 > FKeySize) RaiseCursorError(QORVEL_INDEXCORRUPT);
    const bool Pseudo = Field->FieldNum == RecordIDFieldNum || Field->FieldNum == RecordHashFieldNum;
    const bool Present = Pseudo || RecordBuffer[Field->Offset] != 0;
    if (Present) {
      KeyBuffer[Offset] = 1;
      const uint8_t* Value = RecordBuffer + Field->Offset + (Pseudo ? 0 : 1);
      PrepareDataForIndex(*Field, Value, KeyBuffer + Offset, FKeyCaseInsensitive, FLocaleID);
    }
    Offset += Indexed + 1;
  }
  if (!FKeyUnique && Offset + 4 <= FKeySize) FlipIntegerBits(GetRecordID(RecordBuffer), KeyBuffer + Offset);
}

// -- Refreshing -------------------------------------------------------------------------------------------

void TDataCursor::RefreshRangeAndFilters() {
  // The range's first and last sequence numbers; the whole index without one.
  UpdateRange();
  if (!FFiltersInEffect) return;
  if (std::any_of(FFilters.begin(), FFilters.end(), [](const TFilter* F) { return F->FIsActive; })) {
    UpdateAllFilters();
    RebuildFilterBitmap();
    RebuildFilterKeys();
  } else {
    RebuildLiveRecordBitmap();
  }
}

void TDataCursor::RebuildLiveRecordBitmap() {
  // The pass reads every record in order: its read-ahead follows the pass,
  // not the bitmap it is rebuilding (cleared until the pass has set it) or
  // the cursor's position.
  struct TPass {
    bool& Flag;
    ~TPass() { Flag = false; }
  } Pass{FWholeTablePass};
  FWholeTablePass = true;
  int Attempts = 0;
  for (;;) {
    NoteAttempt(Attempts);
    const int32_t Used = FDataTable->GetPhysicalRecordsUsed();
    FFilterBitmap->SetBitCount(std::max(Used, 0));
    FFilterBitmap->ClearBits();
    int32_t Count = 0;
    bool Restart = false;
    for (int32_t R = 1; R <= Used; ++R) {
      TRecord* Record = nullptr;
      if (!FDataTable->GetRecord(this, R, true, ReadAheadForward, Record)) {
        Restart = true;
        break;
      }
      const bool Live = Record->GetStatus() == RecordLive;
      PutRecord(Record);
      if (Live) {
        FFilterBitmap->SetBit(R);
        ++Count;
      }
    }
    if (Restart) continue;
    FFilterRecordCount = Count;
    return;
  }
}

void TDataCursor::RepositionCurrentRecord() {
  if (GetIsPhysicalNavigation()) {
    FSequenceNumber = 0;
    VerifyPhysicalRecordPosition();
  } else {
    VerifyRecordPosition();
  }
  RefreshCurrentRecord(DirectionNone);
  VerifyCurrentRecord(DirectionNone);
}

void TDataCursor::RefreshCurrentRecord(uint8_t Direction) { RefreshCurrentRecord(Direction, nullptr); }

bool TDataCursor::RefreshCurrentRecord(uint8_t Direction, uint8_t* CopyTo) {
  if (FBOF && FEOF) return false;
  // A caller that passes CopyTo is a local navigation step.
  const int32_t RecordNumber =
      CopyTo != nullptr || !GetIsRemote() ? LocalPhysicalRecordNumber(*this) : FCurRecordNumber;
  if (RecordNumber == 0) return false;
  if (RecordNumber < 0 || RecordNumber > FDataTable->GetPhysicalRecordsUsed()) RaiseCursorError(QORVEL_INDEXCORRUPT);
  TRecord* Record = nullptr;
  if (Direction == DirectionForward || Direction == DirectionBackward) {
    // A step of a walk: from the buffers handed out for the steps ahead.
    if (!GetStepRecord(RecordNumber, Direction, Record)) return false;
  } else if (!GetRecord(RecordNumber, true, Direction, Record, true) &&
             !GetRecord(RecordNumber, true, Direction, Record, true)) {
    // A change found on the way dropped the caches; the second read holds
    // the lock and reads what is there now.
    return false;
  }
  return TakeCurrentRecord(Record, CopyTo);
}

void TDataCursor::VerifyCurrentRecord(uint8_t Direction) {
  if (!FFiltersInEffect || GetIsPhysicalNavigation() || (FBOF && FEOF)) return;
  if (RecordPasses(FCurrentPage.get(), FCurKeyCounter)) return;
  const int32_t Step = Direction == DirectionBackward ? -1 : 1;
  SkipIndexKeys(Step);
  if ((Step > 0 && FEOF) || (Step < 0 && FBOF)) {
    const bool Eof = FEOF, Bof = FBOF;
    SkipIndexKeys(-Step);
    FEOF = Eof;
    FBOF = Bof;
  }
  RefreshCurrentRecord(Direction);
}

void TDataCursor::CheckError(uint16_t ErrorCode, const std::string& ErrorMsg) const {
  if (ErrorCode != 0) RaiseCursorError(ErrorCode, "", ErrorMsg);
}

// -- Ends -------------------------------------------------------------------------------------------------

void TDataCursor::SetToBegin() {
  if (GetIsRemote()) {
    RemoteSetToBegin();
    return;
  }
  UnderReadLock(*this, [&] {
    GotoFirstIndexPosition();
    RefreshCurrentRecord(DirectionForward);
    VerifyCurrentRecord(DirectionForward);
    SkipIndexKeys(-1);
    RefreshCurrentRecord(DirectionBackward);
    VerifyCurrentRecord(DirectionBackward);
  });
}

void TDataCursor::SetToEnd() {
  if (GetIsRemote()) {
    RemoteSetToEnd();
    return;
  }
  UnderReadLock(*this, [&] {
    GotoLastIndexPosition();
    RefreshCurrentRecord(DirectionBackward);
    VerifyCurrentRecord(DirectionBackward);
    SkipIndexKeys(1);
    RefreshCurrentRecord(DirectionForward);
    VerifyCurrentRecord(DirectionForward);
  });
}

bool TDataCursor::SetToRecordNumber(int32_t Value) {
  if (GetIsRemote()) return RemoteSetToRecordNumber(Value);
  UnderReadLock(*this, [&] {
    GotoRecordNumber(Value);
    RefreshCurrentRecord(DirectionForward);
    VerifyCurrentRecord(DirectionForward);
  });
  return GetRecordNumber() == Value;
}

void TDataCursor::ResetIndexPosition() {
  FSequenceNumber = FBeginSequenceNumber = FEndSequenceNumber = FFilterRecordCount = 0;
  FBOF = true;
  FEOF = true;
  if (FCurrentPage) FCurrentPage.Initialize(GetIsPhysicalNavigation() ? NullIndexDefinitionPos : FIndexPos);
  FCurKeyCounter = 0;
  FCurRecordNumber = 0;
  FFilterKeyPos = 0;
}

bool TDataCursor::GotoRightPage(TPage*& Page, bool& Restart, int32_t& KeyCounter) {
  Restart = false;
  const int32_t Right = Page->GetRightNumber();
  if (Right == 0) return false;
  CheckPageNumber(Right);
  TPage* Sibling = nullptr;
  if (!GetPage(Right, Sibling)) {
    PutPage(Page);
    Page = nullptr;
    Restart = true;
    return false;
  }
  PutPage(Page);
  Page = Sibling;
  if (!Page->IsLeaf() || Page->GetNumberOfKeys() == 0) {
    PutPage(Page);
    Page = nullptr;
    Restart = true;
    return false;
  }
  KeyCounter = 1;
  return true;
}

bool TDataCursor::GotoLeftPage(TPage*& Page, bool& Restart, int32_t& KeyCounter) {
  Restart = false;
  const int32_t Left = Page->GetLeftNumber();
  if (Left == 0) return false;
  CheckPageNumber(Left);
  TPage* Sibling = nullptr;
  if (!GetPage(Left, Sibling)) {
    PutPage(Page);
    Page = nullptr;
    Restart = true;
    return false;
  }
  PutPage(Page);
  Page = Sibling;
  if (!Page->IsLeaf() || Page->GetNumberOfKeys() == 0) {
    PutPage(Page);
    Page = nullptr;
    Restart = true;
    return false;
  }
  KeyCounter = Page->GetNumberOfKeys();
  return true;
}

bool TDataCursor::CheckWithinRangeBounds(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter,
                                         bool& Restart) {
  Restart = false;
  const bool AboveHigh = KeyAboveEnd(Page, KeyCounter);
  const bool BelowLow = KeyBelowBegin(Page, KeyCounter);
  if (!AboveHigh && !BelowLow) return true;
  const int32_t SiblingNumber = AboveHigh ? Page->GetLeftNumber() : Page->GetRightNumber();
  if (SiblingNumber == 0) return false;
  CheckPageNumber(SiblingNumber);
  TPage* Sibling = nullptr;
  if (!GetPage(SiblingNumber, Sibling)) {
    Restart = true;
    return false;
  }
  if (!Sibling->IsLeaf() || Sibling->GetNumberOfKeys() == 0) {
    PutPage(Sibling);
    Restart = true;
    return false;
  }
  if (AboveHigh) {
    const int32_t Last = Sibling->GetNumberOfKeys();
    if (!KeyAboveEnd(Sibling, Last)) {
      SequenceNumber = WrapSub(SequenceNumber, 1);
      PutPage(Page);
      Page = Sibling;
      KeyCounter = Last;
      return !KeyBelowBegin(Page, KeyCounter);
    }
  } else if (!KeyBelowBegin(Sibling, 1)) {
    SequenceNumber = WrapAdd(SequenceNumber, 1);
    PutPage(Page);
    Page = Sibling;
    KeyCounter = 1;
    return !KeyAboveEnd(Page, KeyCounter);
  }
  PutPage(Sibling);
  return false;
}

namespace {

bool HasFilterKeys(const TDataCursor& C) {
  return C.FiltersInEffect() && C.FilterKeys() && !C.FilterKeys()->empty() && C.FilterKeyIndexPos() == C.IndexPos();
}

}  // namespace

// Descends to the first (or last) key of the index, within the range when
// one is in effect, and on to the nearest key the filters pass.
void TDataCursor::GotoIndexEdge(bool Last) {
  if (VisibleSetEmpty()) {
    ResetIndexPosition();
    return;
  }
  int Attempts = 0;
  for (;;) {
    NoteAttempt(Attempts);
    TPageHold Hold(*this);
    bool Restart = false;
    if (!GetRootPage(Hold.Page, Restart)) {
      if (Restart) continue;
      ResetIndexPosition();
      return;
    }
    int32_t SequenceNumber = 1, KeyCounter = 1;
    bool Changed = false;
    // A pending key range's first member lies at or after its first key.
    const bool FromLow = !Last && !FRangeInEffect && PendingKeysInEffect();
    for (int Level = 1;; ++Level) {
      if (FRangeInEffect && Last)
        LastRangeScan(Hold.Page, SequenceNumber, KeyCounter, FEndBuffer.data());
      else if (FRangeInEffect)
        FirstRangeScan(Hold.Page, SequenceNumber, KeyCounter, FBeginBuffer.data());
      else if (FromLow)
        FirstRangeScan(Hold.Page, SequenceNumber, KeyCounter, FPendingLow.data());
      else if (Last)
        LastScan(Hold.Page, SequenceNumber, KeyCounter);
      else
        FirstScan(Hold.Page, SequenceNumber, KeyCounter);
      if (Hold.Page->IsLeaf()) break;
      if (!DescendToChild(Hold.Page, KeyCounter, Level)) {
        Changed = true;
        break;
      }
    }
    if (Changed) continue;
    bool Moved = false;
    if (FRangeInEffect) {
      if (!CheckWithinRangeBounds(Hold.Page, SequenceNumber, KeyCounter, Restart)) {
        if (Restart) continue;
        ResetIndexPosition();
        return;
      }
      if (FFiltersInEffect && !RecordPasses(Hold.Page, KeyCounter) &&
          !(Last ? FilterRangeScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved)
                 : FilterRangeScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved))) {
        if (Restart || Hold.Page == nullptr) continue;
        ResetIndexPosition();
        return;
      }
    } else if (FFiltersInEffect && !RecordPasses(Hold.Page, KeyCounter) &&
               !(Last ? FilterScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved)
                      : FilterScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved))) {
      if (Restart || Hold.Page == nullptr) continue;
      ResetIndexPosition();
      return;
    }
    TakePosition(Hold.Page, KeyCounter, SequenceNumber, false);
    return;
  }
}

void TDataCursor::GotoFirstIndexPosition() {
  if (GetIsPhysicalNavigation()) {
    int32_t First = 0;
    if (GetFilterSetPending() ? NextPendingSlot(First) : FFilterRecordCount > 0 && FFilterBitmap->NextBitSet(First)) {
      FBOF = FEOF = false;
      FSequenceNumber = 0;
      FCurRecordNumber = First;
    } else {
      ResetIndexPosition();
    }
    return;
  }
  if (HasFilterKeys(*this)) {
    bool Restart = true;
    bool Found = false;
    int Attempts = 0;
    while (Restart) {
      NoteAttempt(Attempts);
      Found = FindFilterKey(FFilterKeys->front()->KeyBuffer, Restart);
    }
    if (!Found) {
      ResetIndexPosition();
      return;
    }
    FBOF = FEOF = false;
    FFilterKeyPos = 0;
    return;
  }
  // The first member of a pending key range that the last descent here
  // found, while the table stands as it did then, is where the cursor
  // stands when it has not moved since (the step from BOF after SetToBegin).
  const bool Pending = PendingKeysInEffect() && !FRangeInEffect;
  if (Pending && FPendingFirstKnown && !(FBOF && FEOF) && FCurrentPage && FCurrentPage.Number() == FPendingFirstPage &&
      FCurKeyCounter == FPendingFirstCounter && FSequenceNumber == FPendingFirstSequence &&
      FDataTable->GetLastDataUpdateStamp() == FPendingFirstDataStamp &&
      FDataTable->GetLastIndexUpdateStamp() == FPendingFirstIndexStamp) {
    FBOF = FEOF = false;
    return;
  }
  GotoIndexEdge(false);
  FPendingFirstKnown = Pending && !(FBOF && FEOF) && FCurrentPage;
  if (FPendingFirstKnown) {
    FPendingFirstPage = FCurrentPage.Number();
    FPendingFirstCounter = FCurKeyCounter;
    FPendingFirstSequence = FSequenceNumber;
    FPendingFirstDataStamp = FDataTable->GetLastDataUpdateStamp();
    FPendingFirstIndexStamp = FDataTable->GetLastIndexUpdateStamp();
  }
}

void TDataCursor::GotoLastIndexPosition() {
  // The last member is found from the whole set.
  CompleteFilterSet();
  if (GetIsPhysicalNavigation()) {
    int32_t Last = FFilterBitmap->BitCount() + 1;
    if (FFilterRecordCount > 0 && FFilterBitmap->PriorBitSet(Last)) {
      FBOF = FEOF = false;
      FSequenceNumber = 0;
      FCurRecordNumber = Last;
    } else {
      ResetIndexPosition();
    }
    return;
  }
  if (HasFilterKeys(*this)) {
    bool Restart = true;
    bool Found = false;
    int Attempts = 0;
    while (Restart) {
      NoteAttempt(Attempts);
      Found = FindFilterKey(FFilterKeys->back()->KeyBuffer, Restart);
    }
    if (!Found) {
      ResetIndexPosition();
      return;
    }
    FBOF = FEOF = false;
    FFilterKeyPos = int32_t(FFilterKeys->size()) - 1;
    return;
  }
  GotoIndexEdge(true);
}

void TDataCursor::VerifyPhysicalRecordPosition() {
  if (VisibleSetEmpty()) {
    ResetIndexPosition();
    return;
  }
  int32_t Record = std::max(FCurRecordNumber, 1) - 1;
  // The nearest member at or after the record, else (the set is then
  // complete) the nearest before it.
  if (GetFilterSetPending()) {
    if (NextPendingSlot(Record)) {
      FCurRecordNumber = Record;
      return;
    }
    Record = std::max(FCurRecordNumber, 1) - 1;
  }
  if (FFilterBitmap->NextBitSet(Record)) {
    FCurRecordNumber = Record;
    return;
  }
  Record = std::min(FCurRecordNumber, FFilterBitmap->BitCount()) + 1;
  if (FFilterBitmap->PriorBitSet(Record))
    FCurRecordNumber = Record;
  else
    ResetIndexPosition();
}

void TDataCursor::VerifyRecordPosition() {
  if (VisibleSetEmpty()) {
    ResetIndexPosition();
    return;
  }
  std::array<uint8_t, MaxKeySize> Key;
  GetKeyValues(FCurrentRecord->Data(), Key.data());
  FindIndexKey(Key.data(), true, false);
}

// -- Skips --------------------------------------------------------------------------------------------

void TDataCursor::SkipIndexKeys(int32_t Count) {
  if (Count == 0) return;
  if (GetIsPhysicalNavigation()) {
    if (GetFilterSetPending() && Count > 0) {
      // Forward from a member: the next ones are found as they are met.
      int32_t Record = FCurRecordNumber;
      for (int32_t I = 0; I < Count; ++I) {
        if (!NextPendingSlot(Record)) {
          FBOF = false;
          FEOF = true;
          return;
        }
      }
      FCurRecordNumber = Record;
      FBOF = FEOF = false;
      return;
    }
    // Backward the members are all known: they lie before the frontier.
    if (!GetFilterSetPending() && FFilterRecordCount <= 0) {
      ResetIndexPosition();
      return;
    }
    int32_t Record = FCurRecordNumber;
    // A scan's neighbouring record is most often visible: its bit is read
    // before any search.
    if ((Count == 1 || Count == -1) && NeighbourVisible(*FFilterBitmap, int64_t(Record) + Count)) {
      FCurRecordNumber = Record + Count;
      FBOF = FEOF = false;
      return;
    }
    if (Count > 0) {
      if (FFilterBitmap->NextBitsSet(Record, Count)) {
        FCurRecordNumber = Record;
        FBOF = FEOF = false;
      } else {
        FBOF = false;
        FEOF = true;
      }
    } else if (FFilterBitmap->PriorBitsSet(Record, -(Count + 1) + 1)) {
      FCurRecordNumber = Record;
      FBOF = FEOF = false;
    } else {
      FBOF = true;
      FEOF = false;
    }
    return;
  }
  if (HasFilterKeys(*this)) {
    const int64_t Last = int64_t(FFilterKeys->size()) - 1;
    int64_t Target = int64_t(FFilterKeyPos) + Count;
    bool Bof = false, Eof = false;
    if (Target < 0) {
      Target = 0;
      Bof = true;
    } else if (Target > Last) {
      Target = Last;
      Eof = true;
    }
    bool Restart = true, Found = false;
    int Attempts = 0;
    while (Restart) {
      NoteAttempt(Attempts);
      Found = FindFilterKey((*FFilterKeys)[size_t(Target)]->KeyBuffer, Restart);
    }
    if (!Found) {
      ResetIndexPosition();
      return;
    }
    FBOF = Bof;
    FEOF = Eof;
    FFilterKeyPos = int32_t(Target);
    return;
  }
  if (FCurrentPage.Number() == 0) return;
  if (FSequenceNumber <= 0) {
    if (FBOF && FEOF) return;
    // A position whose count ran out below the first key (this cursor's own
    // write, not refreshed, shifted the keys before it): the current record
    // is found again, which counts anew, rather than the step standing still
    // for ever.
    VerifyRecordPosition();
    if ((FBOF && FEOF) || FSequenceNumber <= 0) return;
  }
  const bool Forward = Count > 0;
  const uint32_t Steps = Forward ? uint32_t(Count) : uint32_t(-int64_t(Count));
  int Attempts = 0;
  for (;;) {
    NoteAttempt(Attempts);
    TPageHold Hold(*this);
    const int32_t PageNumber = FCurrentPage.Number();
    CheckPageNumber(PageNumber);
    if (!FDataTable->GetPage(this, FIndexPos, PageNumber, Hold.Page)) {
      VerifyRecordPosition();
      if (FBOF && FEOF) return;
      continue;
    }
    const int32_t Keys = Hold.Page->GetNumberOfKeys();
    if (!Hold.Page->IsLeaf() || Keys == 0) {
      Hold.Release();
      VerifyRecordPosition();
      if (FBOF && FEOF) return;
      continue;
    }
    int32_t KeyCounter = std::min<int32_t>(FCurKeyCounter, Keys);
    const bool Range = FRangeInEffect, Filtered = FFiltersInEffect;
    // A scan's usual step, onto the neighbouring key of the same leaf with
    // neither range nor filters to test it against, ends as the steps below
    // end it, without their dispatch.
    if (Steps == 1 && !Range && !Filtered && (Forward ? KeyCounter < Keys : KeyCounter > 1)) {
      HandOutStepPage(Hold.Page);
      FBOF = FEOF = false;
      FCurKeyCounter = Forward ? KeyCounter + 1 : KeyCounter - 1;
      // A copy still to be made is made from the page the step read.
      if (FCurrentPage.Pending())
        FCurrentPage.Defer(*Hold.Page, FCurKeyCounter, FDataTable->GetLastIndexUpdateStamp());
      else if (Hold.Page->IsDirty() || Keys != FCurrentPage->GetNumberOfKeys())
        FCurrentPage->Copy(*Hold.Page);
      FSequenceNumber = Forward ? WrapAdd(FSequenceNumber, 1) : WrapSub(FSequenceNumber, 1);
      return;
    }
    int32_t SequenceNumber = FSequenceNumber;
    bool Restart = false, Moved = false, Bof = false, Eof = false, Ok = true;
    auto Step = [&](bool Ahead) {
      if (Ahead) {
        if (Range && Filtered) return FilterRangeScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
        if (Range) return RangeScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
        if (Filtered) return FilterScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
        return ScanForward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
      }
      if (Range && Filtered) return FilterRangeScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
      if (Range) return RangeScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
      if (Filtered) return FilterScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
      return ScanBackward(Hold.Page, SequenceNumber, KeyCounter, Restart, Moved);
    };
    bool ClearEnds = false;
    for (uint32_t I = 0; I < Steps; ++I) {
      if (Step(Forward)) {
        ClearEnds = true;
        continue;
      }
      if (Restart || Hold.Page == nullptr) break;
      // Off the end. A step that already stands on an entry outside the
      // visible set comes back onto the nearest visible one.
      if (Moved) {
        const bool Back = Step(!Forward);
        if (Restart || Hold.Page == nullptr) {
          Restart = true;
          break;
        }
        if (!Back) {
          Ok = false;
          break;
        }
      }
      if (Forward)
        Eof = true;
      else
        Bof = true;
      break;
    }
    if (Restart || Hold.Page == nullptr) {
      Hold.Release();
      VerifyRecordPosition();
      if (FBOF && FEOF) return;
      continue;
    }
    if (!Ok) {
      ResetIndexPosition();
      return;
    }
    if (ClearEnds || Bof || Eof) {
      FBOF = Bof;
      FEOF = Eof;
    }
    // The copy of a leaf the steps never left stays as it was: a change of
    // that page by another cursor raises the table's stamps, and the change
    // check before the next read copies the page again.
    if (FCurrentPage.Pending())
      FCurrentPage.Defer(*Hold.Page, KeyCounter, FDataTable->GetLastIndexUpdateStamp());
    else if (Hold.Page->Number() != FCurrentPage->Number() || Hold.Page->IsDirty() ||
             Hold.Page->GetNumberOfKeys() != FCurrentPage->GetNumberOfKeys())
      FCurrentPage->Copy(*Hold.Page);
    HandOutStepPage(Hold.Page);
    FCurKeyCounter = KeyCounter;
    FSequenceNumber = SequenceNumber;
    return;
  }
}

// -- Numbers ----------------------------------------------------------------------------------------------

int32_t TDataCursor::GetRecordNumber() const {
  if (GetIsRemote()) return FSequenceNumber;
  if (GetRecordCount() == 0 || FSequenceNumber <= 0) return 0;
  return WrapAdd(WrapSub(FSequenceNumber, FBeginSequenceNumber), 1);
}

int32_t TDataCursor::GetPhysicalRecordNumber() {
  if (GetIsRemote()) return FCurRecordNumber;
  return LocalPhysicalRecordNumber(*this);
}

int32_t TDataCursor::GetRecordCount() const {
  if (GetIsRemote()) return FRecordCount;
  // The count is that of the whole set.
  if (GetFilterSetPending()) const_cast<TDataCursor*>(this)->CompleteFilterSet();
  return LocalRecordCount(*this);
}

int32_t TDataCursor::LogicalRecordCount() const { return GetRecordCount(); }

void TDataCursor::TableRolledBack(TDataTable* Table) {
  if (Table != FDataTable || !FIsOpen || GetIsRemote()) return;
  // The counts, the range and the filter results describe the table as the
  // transaction left it: they are made anew now, not when the cursor next
  // moves (an exclusive cursor, which looks for no changes, never would).
  // The refresh is a read as any other, between the change check and the
  // release of the read lock; the check itself need not find the change.
  try {
    SynchLastUpdateStamps();
    UnderReadLock(*this, [&] { ForceRefresh(); });
  } catch (...) {
    // The next access refreshes the cursor.
    FLastDataUpdateStamp = int32_t(uint32_t(FLastDataUpdateStamp) - 1u);
  }
}

}  // namespace qorvel
