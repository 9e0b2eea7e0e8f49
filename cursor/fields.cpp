// Single field values inside record buffers, the lookups of field and index
// definitions, and bookmarks: taking, comparing and going back to them, the
// server's check that its cursor stands where its client believes, and
// positioning one cursor on another's record.
#include <algorithm>
#include <cstring>

#include "cursor/datacursor.h"
#include "cursor/readlock.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "foundation/localecompare.h"

namespace qorvel {

namespace {

// Tells the two field numbers whose values lie in the record header. They have no null flag in
// front of them, so reads take another path and writes skip them.
bool IsPseudoField(const TFieldDefinition& D) {
  return D.FieldNum == RecordIDFieldNum || D.FieldNum == RecordHashFieldNum;
}

// The lengths are compared first because the string comparison takes one length for both sides. A
// name that is merely the start of a longer one therefore does not match.
bool SameFieldName(const std::string& A, const std::string& B) {
  return A.size() == B.size() && OSCompareStrings(0, A.c_str(), B.c_str(), uint32_t(A.size()), true) == 0;
}

}  // namespace

// -- Field values ---------------------------------------------------------------------------------

bool TDataCursor::GetField(uint16_t FieldNum, const uint8_t* RecordBuffer, void* FieldBuffer, bool& IsBlank,
                           int32_t FieldBufferSize) {
  // The definition is dereferenced without a test because the lookup raises an error for an
  // unknown field and never returns null.
  InternalGetField(*GetFieldDefinition(FieldNum), FRecordSize, RecordBuffer, FieldBuffer, IsBlank, FieldBufferSize);
  return !IsBlank;
}

bool TDataCursor::GetPhysicalField(uint16_t FieldNum, const uint8_t* RecordBuffer, void* FieldBuffer, bool& IsBlank,
                                   int32_t FieldBufferSize) {
  // The definition and the record size both come from the physical layout. Mixing one with the
  // cursor's own layout would make the bounds check meaningless.
  InternalGetField(*GetPhysicalFieldDefinition(FieldNum), GetPhysicalRecordSize(), RecordBuffer, FieldBuffer,
                   IsBlank, FieldBufferSize);
  return !IsBlank;
}

void TDataCursor::PutField(uint16_t FieldNum, uint8_t* RecordBuffer, const void* FieldBuffer, bool WriteToExpressions,
                           bool BlobEmpty, int32_t FieldBufferSize) {
  InternalPutField(*GetFieldDefinition(FieldNum), FRecordSize, RecordBuffer, FieldBuffer, WriteToExpressions,
                   BlobEmpty, FieldBufferSize);
}

void TDataCursor::PutPhysicalField(uint16_t FieldNum, uint8_t* RecordBuffer, const void* FieldBuffer, bool BlobEmpty,
                                   int32_t FieldBufferSize) {
  // The fixed false means that a computed field is skipped on this path; only PutField can ask for
  // one to be stored.
  InternalPutField(*GetPhysicalFieldDefinition(FieldNum), GetPhysicalRecordSize(), RecordBuffer, FieldBuffer,
                   false, BlobEmpty, FieldBufferSize);
}

// A normal field is stored as one flag byte at Offset, zero for null, followed by its value. A
// null FieldBuffer asks only whether the field is blank, and a negative FieldBufferSize means the
// caller gives no size to check.
void TDataCursor::InternalGetField(const TFieldDefinition& Definition, int32_t RecordSize,
                                   const uint8_t* RecordBuffer, void* FieldBuffer, bool& IsBlank,
                                   int32_t FieldBufferSize) {
  const std::string Field = Definition.FieldName.Str();
  if (IsPseudoField(Definition)) {
    IsBlank = false;
    const int32_t Size = Definition.DataSize;
    // There is no flag byte here, so the value must end within the header without the extra byte
    // that other fields need.
    if (Definition.Offset + Size > int32_t(sizeof(TRecordHeader)))
      DataEngine()->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = GetProperDataDirectoryName(),
                                                    .TableName = GetProperTableName(), .FieldName = Field});
    if (FieldBuffer == nullptr) return;
    if (FieldBufferSize >= 0 && FieldBufferSize < Size)
      DataEngine()->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = GetProperDataDirectoryName(),
                                                    .TableName = GetProperTableName(), .FieldName = Field});
    std::memcpy(FieldBuffer, RecordBuffer + Definition.Offset, size_t(Size));
    return;
  }
  // A blob field keeps just 4 bytes in the record, whatever DataSize says.
  const int32_t Size = Definition.DataType == QORVEL_BLOB ? 4 : int32_t(Definition.DataSize);
  // A definition that places its value outside the record, or a caller's
  // buffer smaller than the value, would move bytes out of bounds.
  if (Definition.Offset < int32_t(sizeof(TRecordHeader)) || Definition.Offset + 1 + Size > RecordSize ||
      (FieldBuffer != nullptr && FieldBufferSize >= 0 && FieldBufferSize < Size))
    DataEngine()->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = GetProperDataDirectoryName(),
                                                  .TableName = GetProperTableName(), .FieldName = Field});
  IsBlank = RecordBuffer[Definition.Offset] == 0;
  // The bytes are copied even when the flag says null, so a caller must look at IsBlank before
  // using them.
  if (FieldBuffer != nullptr) std::memcpy(FieldBuffer, RecordBuffer + Definition.Offset + 1, size_t(Size));
}

void TDataCursor::InternalPutField(const TFieldDefinition& Definition, int32_t RecordSize, uint8_t* RecordBuffer,
                                   const void* FieldBuffer, bool WriteToExpressions, bool BlobEmpty,
                                   int32_t FieldBufferSize) {
  // Writes to these header fields are dropped without an error, and the expression fields are not
  // recalculated.
  if (IsPseudoField(Definition)) return;
  const bool Computed = Definition.ExpressionField != 0;
  if (Computed && !WriteToExpressions) return;
  const int32_t DataSize = Definition.DataSize;
  const int32_t Size = Definition.DataType == QORVEL_BLOB ? 4 : DataSize;
  // RaiseError does not return, so nothing after a call to this runs. Each call comes before the
  // record buffer is changed.
  auto Refuse = [&] {
    DataEngine()->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = GetProperDataDirectoryName(),
                                                  .TableName = GetProperTableName(),
                                                  .FieldName = Definition.FieldName.Str()});
  };
  // The one extra byte is the flag. With Offset 100 and Size 4 the flag is byte 100 and the value
  // bytes 101 to 104, so RecordSize must be at least 105.
  if (Definition.Offset < int32_t(sizeof(TRecordHeader)) || Definition.Offset + 1 + Size > RecordSize) Refuse();
  uint8_t* Flag = RecordBuffer + Definition.Offset;
  uint8_t* Data = Flag + 1;
  if (FieldBuffer != nullptr) {
    const auto* Source = static_cast<const uint8_t*>(FieldBuffer);
    switch (Definition.DataType) {
      case QORVEL_STRING: {
        // Clearing the whole field first leaves no remains of a longer earlier text behind a
        // shorter one, and keeps the last byte zero as terminator.
        std::memset(Data, 0, size_t(DataSize));
        // The text ends at its first zero byte, at the field's room for
        // DataSize - 1 characters, and at the end of the caller's buffer.
        size_t Limit = DataSize > 0 ? size_t(DataSize - 1) : 0;
        // A short caller's buffer just cuts the text here, while the other types refuse one.
        if (FieldBufferSize >= 0) Limit = std::min(Limit, size_t(FieldBufferSize));
        // With DataSize 11 and the text "ABC" plus two spaces, Limit is 10, the zero is found at 5
        // and Length is 5. The trimming below brings it to 3, or leaves it at 5 for
        // QORVEL_FIXEDCHAR.
        const void* Zero = std::memchr(Source, 0, Limit);
        size_t Length = Zero != nullptr ? size_t(static_cast<const uint8_t*>(Zero) - Source) : Limit;
        // A text of nothing but spaces shrinks to length 0 and is then flagged null, because the
        // flag follows the first stored byte. In a QORVEL_FIXEDCHAR field the spaces stay and the
        // value counts as not null.
        if (Definition.SubType != QORVEL_FIXEDCHAR)
          while (Length > 0 && Source[Length - 1] == ' ') --Length;
        std::memcpy(Data, Source, Length);
        // 1 folds to lower case and 2 to upper case, byte by byte through the locale's table, so
        // the length cannot change. Without a table the text is stored as given.
        if (Definition.CharCase == 1 || Definition.CharCase == 2) {
          const uint8_t* Table = Definition.CharCase == 1 ? LowerCaseTable(uint32_t(FLocaleID))
                                                           : UpperCaseTable(uint32_t(FLocaleID));
          if (Table != nullptr)
            for (size_t I = 0; I < Length; ++I) Data[I] = Table[Data[I]];
        }
        *Flag = Data[0] != 0 ? 1 : 0;
        break;
      }
      case QORVEL_BLOB: {
        if (FieldBufferSize >= 0 && FieldBufferSize < 4) Refuse();
        int32_t Value;
        std::memcpy(&Value, Source, 4);
        std::memcpy(Data, &Value, 4);
        // The 4 bytes are stored in every case, but the flag is set only for a negative value.
        // With zero or more it keeps the state it had before the call.
        if (Value < 0) *Flag = BlobEmpty ? 0 : 1;
        break;
      }
      case QORVEL_BOOLEAN: {
        if (FieldBufferSize >= 0 && FieldBufferSize < 2) Refuse();
        uint16_t Value;
        std::memcpy(&Value, Source, 2);
        // Any nonzero input is stored as 1, so 0xFFFF and 1 give identical bytes in the record.
        Value = Value != 0 ? 1 : 0;
        std::memset(Data, 0, size_t(DataSize));
        // The limit keeps a field with a DataSize of 1 from being overrun. It then gets the first
        // byte of Value, which holds the 1 on a little-endian machine.
        std::memcpy(Data, &Value, std::min<size_t>(2, size_t(DataSize)));
        *Flag = 1;
        break;
      }
      default:
        // Every other type is copied unchanged and marked not null, even when all its bytes are
        // zero.
        if (FieldBufferSize >= 0 && FieldBufferSize < DataSize) Refuse();
        std::memcpy(Data, Source, size_t(DataSize));
        *Flag = 1;
        break;
    }
  } else {
    // Setting a field to null clears its value too, except for a blob, whose 4 bytes stay in place
    // under a cleared flag.
    if (Definition.DataType != QORVEL_BLOB) std::memset(Data, 0, size_t(DataSize));
    *Flag = 0;
  }
  // Storing or clearing an ordinary field recalculates the expression fields of the same record.
  // Storing a computed one does not, so it starts no further round of calculation.
  if (!Computed) CalculateExpressionFields(RecordBuffer);
}

// -- Definitions ----------------------------------------------------------------------------------

TFieldDefinition* TDataCursor::GetFieldDefinition(uint16_t FieldNum) {
  // Normally the number is used directly as a position, which avoids a search. On a local cursor
  // whose structure is being altered the two may differ, so the definitions are searched for the
  // number itself.
  if (GetIsRemote() || !FAlteringStructure) return GetFieldDefinitionByPos(FieldNum);
  return GetFieldDefinitionByNumber(FieldNum);
}

TFieldDefinition* TDataCursor::GetPhysicalFieldDefinition(uint16_t FieldNum) {
  if (GetIsRemote() || !FAlteringStructure) return GetPhysicalFieldDefinitionByPos(FieldNum);
  return GetPhysicalFieldDefinitionByNumber(FieldNum);
}

TFieldDefinition* TDataCursor::GetFieldDefinitionByNumber(uint16_t FieldNum) {
  // Empty slots are skipped, and the first definition with the number wins.
  for (uint16_t I = 0; I < FFieldCount && I < MaxCursorFields; ++I)
    if (FFieldDefinitions[I] && FFieldDefinitions[I]->FieldNum == FieldNum) return FFieldDefinitions[I].get();
  DataEngine()->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = GetProperDataDirectoryName(),
                                                .TableName = GetProperTableName(),
                                                .FieldName = std::to_string(FieldNum)});
}

TFieldDefinition* TDataCursor::GetFieldDefinitionByPos(uint16_t FieldIndex) {
  // Positions count from 1 while the array counts from 0, so position 5 is slot 4. Position 0, one
  // past the count and an empty slot all raise the error.
  if (FieldIndex >= 1 && FieldIndex <= FFieldCount && FieldIndex <= MaxCursorFields &&
      FFieldDefinitions[FieldIndex - 1])
    return FFieldDefinitions[FieldIndex - 1].get();
  DataEngine()->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = GetProperDataDirectoryName(),
                                                .TableName = GetProperTableName(),
                                                .FieldName = std::to_string(FieldIndex)});
}

TFieldDefinition* TDataCursor::GetFieldDefinitionByName(const std::string& NameOfField) {
  for (uint16_t I = 0; I < FFieldCount && I < MaxCursorFields; ++I)
    if (FFieldDefinitions[I] && SameFieldName(FFieldDefinitions[I]->FieldName.Str(), NameOfField))
      return FFieldDefinitions[I].get();
  DataEngine()->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = GetProperDataDirectoryName(),
                                                .TableName = GetProperTableName(), .FieldName = NameOfField});
}

// Searches as GetFieldDefinitionByName does but answers false where that raises, so it suits a
// name that may be absent.
bool TDataCursor::FieldExists(const std::string& NameOfField) {
  for (uint16_t I = 0; I < FFieldCount && I < MaxCursorFields; ++I)
    if (FFieldDefinitions[I] && SameFieldName(FFieldDefinitions[I]->FieldName.Str(), NameOfField)) return true;
  return false;
}

void TDataCursor::UpdateFieldDefinitionByPos(uint16_t FieldIndex, const TFieldDefinition& Buffer) {
  *GetFieldDefinitionByPos(FieldIndex) = Buffer;
}

TFieldDefinition* TDataCursor::GetPhysicalFieldDefinitionByNumber(uint16_t FieldNum) {
  // The table reports an unknown field with null. This method and the two after it turn that into
  // an error, so their callers can use the result unchecked.
  TFieldDefinition* D = FDataTable->GetFieldDefinitionByNumber(FieldNum);
  if (D == nullptr)
    DataEngine()->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = GetProperDataDirectoryName(),
                                                  .TableName = GetProperTableName(),
                                                  .FieldName = std::to_string(FieldNum)});
  return D;
}

TFieldDefinition* TDataCursor::GetPhysicalFieldDefinitionByPos(uint16_t FieldIndex) {
  TFieldDefinition* D = FDataTable->GetFieldDefinitionByPos(FieldIndex);
  if (D == nullptr)
    DataEngine()->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = GetProperDataDirectoryName(),
                                                  .TableName = GetProperTableName(),
                                                  .FieldName = std::to_string(FieldIndex)});
  return D;
}

TFieldDefinition* TDataCursor::GetPhysicalFieldDefinitionByName(const std::string& NameOfField) {
  TFieldDefinition* D = FDataTable->GetFieldDefinitionByName(NameOfField);
  if (D == nullptr)
    DataEngine()->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = GetProperDataDirectoryName(),
                                                  .TableName = GetProperTableName(), .FieldName = NameOfField});
  return D;
}

uint16_t TDataCursor::GetPhysicalFieldNumber(const std::string& NameOfField) {
  return GetPhysicalFieldDefinitionByName(NameOfField)->FieldNum;
}

void TDataCursor::UpdatePhysicalFieldDefinitionByPos(uint16_t FieldIndex, const TFieldDefinition& Buffer) {
  // Called only for its error on a bad position; the result is not needed.
  GetPhysicalFieldDefinitionByPos(FieldIndex);
  FDataTable->UpdateFieldDefinitionByPos(FieldIndex, Buffer);
}

TFieldDefinition* TDataCursor::GetPhysicalFieldDefinitionForFieldName(const std::string& NameOfField) {
  const TFieldDefinition* D = GetFieldDefinitionByName(NameOfField);
  // An OriginFieldNum of 0 means that no physical field stands behind the cursor's field. This is
  // the one definition lookup here that returns null, so callers must test for it; an unknown name
  // still raises.
  if (D->OriginFieldNum == 0) return nullptr;
  return GetPhysicalFieldDefinition(D->OriginFieldNum);
}

// -- Bookmarks ------------------------------------------------------------------------------------

void TDataCursor::GetBookmark(uint8_t* BookmarkBuffer) {
  // A bookmark is the 4-byte record number under physical navigation and otherwise the FKeySize
  // bytes of the current index key. Nothing in it tells which, so it must be used under the same
  // order it was taken in.
  if (GetIsPhysicalNavigation()) {
    std::memcpy(BookmarkBuffer, &FCurRecordNumber, 4);
    return;
  }
  // Asked once per step by walks over keys: the directory's answer read
  // inline, the buffer written once.
  if (FDataDirectory->IsRemote()) {
    // A remote cursor copies its bookmark from its own buffer and does not look at an index page.
    std::memcpy(BookmarkBuffer, FBookmarkBuffer.data(), FKeySize);
    return;
  }
  // Key positions on a page count from 1. With no page, or a counter outside the page, the
  // bookmark becomes all zeros, so the buffer is filled in either case.
  if (FCurrentPage && FCurKeyCounter >= 1 && FCurKeyCounter <= FCurrentPage->GetNumberOfKeys())
    std::memcpy(BookmarkBuffer, FCurrentPage->GetKey(FCurKeyCounter), FKeySize);
  else
    std::memset(BookmarkBuffer, 0, FKeySize);
}

void TDataCursor::ClearBookmark(uint8_t* BookmarkBuffer) const { std::memset(BookmarkBuffer, 0, GetBookmarkSize()); }

int32_t TDataCursor::CompareBookmarks(const uint8_t* FirstBuffer, const uint8_t* SecondBuffer) const {
  // Record numbers are compared as signed integers, not byte by byte, since their bytes in memory
  // need not sort in numeric order.
  if (GetIsPhysicalNavigation()) {
    int32_t A, B;
    std::memcpy(&A, FirstBuffer, 4);
    std::memcpy(&B, SecondBuffer, 4);
    return CompareNumbers(A, B);
  }
  return CompareKeys(FirstBuffer, SecondBuffer, FKeySize);
}

bool TDataCursor::BookmarkShapeValid(const uint8_t* BookmarkBuffer) const {
  if (GetIsPhysicalNavigation()) {
    int32_t N;
    std::memcpy(&N, BookmarkBuffer, 4);
    // Record numbers start at 1, so a cleared bookmark fails here. Passing shows only that the
    // number is in range, not that the record still exists.
    return N >= 1 && N <= FDataTable->GetPhysicalRecordsUsed();
  }
  // Each key field opens with its null flag (0 or 1); a bookmark taken
  // under another index or table rarely keeps that shape.
  uint16_t Offset = 0;
  for (uint8_t I = 0; I < FKeyFieldCount; ++I) {
    if (Offset >= FKeySize) return false;
    const uint8_t FlagByte = BookmarkBuffer[Offset];
    if (FlagByte > 1) return false;
    const TFieldDefinition* D = FKeyFieldDefinitions[I];
    // Without the definition the place of the next flag is unknown, so the key is accepted on the
    // flags checked so far.
    if (D == nullptr) return true;
    // A QORVEL_BCD field takes 8 bytes in a key whatever its DataSize. For a 4-byte field followed
    // by a BCD one, the flags are at 0 and 5 and the key ends at 14.
    const uint16_t Indexed = D->DataType == QORVEL_BCD ? 8 : uint16_t(D->DataSize);
    Offset = uint16_t(Offset + Indexed + 1);
  }
  return true;
}

bool TDataCursor::SetToBookmark(const uint8_t* BookmarkBuffer, bool NearSet, bool SuppressChangeDetection) {
  if (GetIsRemote()) return RemoteSetToBookmark(BookmarkBuffer, NearSet, SuppressChangeDetection);
  // Tested before any lock or movement, so a refused bookmark leaves the cursor where it was.
  if (!BookmarkShapeValid(BookmarkBuffer)) return false;
  bool Result = false;
  auto Body = [&] {
    if (GetIsPhysicalNavigation()) {
      int32_t N;
      std::memcpy(&N, BookmarkBuffer, 4);
      GotoPhysicalRecordNumber(N);
    } else {
      // The search result is not used; whether the bookmark was reached is decided below, after
      // the record has been refreshed and verified.
      FindIndexKey(BookmarkBuffer, NearSet, false);
    }
    RefreshCurrentRecord(DirectionForward);
    VerifyCurrentRecord(DirectionForward);
    // A near search reports success wherever the cursor ends up, even at the beginning or end of
    // the file.
    if (NearSet) {
      Result = true;
      return;
    }
    if (FBOF || FEOF) return;
    // The bookmark is taken again because refreshing and verifying may leave the cursor on another
    // record than the one asked for. Only an equal bookmark counts as an exact hit.
    std::array<uint8_t, MaxKeySize + 1> Now{};
    GetBookmark(Now.data());
    Result = CompareBookmarks(Now.data(), BookmarkBuffer) == 0;
  };
  // Without its own change detection it runs inside a caller's, whose
  // table read lock stays the caller's to release.
  if (SuppressChangeDetection) {
    Body();
  } else {
    UnderReadLock(*this, Body);
  }
  return Result;
}

void TDataCursor::VerifyBookmarkPosition(const uint8_t* BookmarkBuffer, bool WasBOF, bool WasEOF) {
  // The check runs once for each time the flag is found cleared; later calls return at once and
  // ignore their arguments.
  if (FServerSynched) return;
  FBOF = WasBOF;
  FEOF = WasEOF;
  try {
    std::array<uint8_t, MaxKeySize + 1> Own{};
    GetBookmark(Own.data());
    // The cursor moves only if the positions differ. The near search lets it settle close by when
    // the client's record is gone, and its result is not needed.
    if (CompareBookmarks(Own.data(), BookmarkBuffer) != 0) SetToBookmark(BookmarkBuffer, true, false);
  } catch (...) {
    // The flag is set on failure too, so the next call does not repeat the check; the error still
    // reaches the caller.
    FServerSynched = true;
    throw;
  }
  FServerSynched = true;
}

void TDataCursor::SetToDataCursor(TDataCursor& SourceDataCursor) {
  if (GetIsRemote()) {
    RemoteSetToDataCursor(SourceDataCursor);
    return;
  }
  // Failure is only noted inside the locked body. The error is raised at the end, once
  // UnderReadLock has returned.
  bool Found = false;
  UnderReadLock(*this, [&] {
    const uint8_t* Source = SourceDataCursor.FCurrentRecord ? SourceDataCursor.FCurrentRecord->Data() : nullptr;
    // A source without a record buffer, or at both ends at once and so empty, gives nothing to
    // search for and ends in the not-found error.
    if (Source == nullptr || (SourceDataCursor.FBOF && SourceDataCursor.FEOF)) return;
    if (GetIsPhysicalNavigation()) {
      GotoPhysicalRecordNumber(SourceDataCursor.GetPhysicalRecordNumber());
      RefreshCurrentRecord(DirectionNone);
      VerifyCurrentRecord(DirectionNone);
      // The record at that number may no longer be the same one, so the record IDs must agree as
      // well.
      Found = !FBOF && !FEOF && GetRecordID(FCurrentRecord->Data()) == GetRecordID(Source);
      return;
    }
    std::vector<uint8_t> Key(MaxKeySize + 1), Current(MaxKeySize + 1);
    // The key is built by this cursor from the source's record rather than copied from the
    // source's bookmark, so the source may be sorted by another index.
    GetKeyValues(Source, Key.data());
    const bool Searched = FindIndexKey(Key.data(), false, false);
    RefreshCurrentRecord(DirectionNone);
    VerifyCurrentRecord(DirectionNone);
    if (!Searched || FBOF || FEOF) return;
    // The key of the record actually reached is built anew and compared, since the refresh may
    // have moved the cursor after a successful search.
    GetKeyValues(FCurrentRecord->Data(), Current.data());
    Found = CompareKeys(Current.data(), Key.data(), FKeySize) == 0;
  });
  if (!Found) RaiseCursorError(QORVEL_RECNOTFOUND);
}

}  // namespace qorvel
