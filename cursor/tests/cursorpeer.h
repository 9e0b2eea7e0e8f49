// The tests' way into a cursor's data model: one function per field a test
// reads or sets, each a reference to that field of cursor C.
#pragma once

#include "cursor/datacursor.h"

namespace qorvel {

// Hands out live references into a cursor, so that a test can inspect its state or force one
// directly. A write through such a reference runs none of the cursor's own logic: fields that
// depend on the written one keep their old values until the test sets them too or calls the method
// that rebuilds them. The class keeps no state of its own, and a reference is good only as long as
// cursor C exists.
class TDataCursorTestPeer {
public:
  static bool& AlteringStructure(TDataCursor& C) { return C.FAlteringStructure; }
  // The filter tests compare just the first KeySize bytes of this and of EndBuffer with their own
  // keys, whose vectors are MaxKeySize long whatever the index.
  static std::vector<uint8_t>& BeginBuffer(TDataCursor& C) { return C.FBeginBuffer; }
  static int32_t& BeginSequenceNumber(TDataCursor& C) { return C.FBeginSequenceNumber; }
  // The reference is to the owning pointer itself, so assigning or resetting through it destroys
  // the object held until then. The same goes for the other unique_ptr fields below.
  static std::unique_ptr<THandleObjects>& BlobBuffers(TDataCursor& C) { return C.FBlobBuffers; }
  static bool& BOF(TDataCursor& C) { return C.FBOF; }
  static std::array<uint8_t, MaxKeySize + 1>& BookmarkBuffer(TDataCursor& C) { return C.FBookmarkBuffer; }
  static bool& CachedUpdates(TDataCursor& C) { return C.FCachedUpdates; }
  static bool& CalculatingFields(TDataCursor& C) { return C.FCalculatingFields; }
  // The pointer can be redirected, but the map behind it is const. Entries stand in collation
  // order: 0 is the lowest character, 255 the highest, and GetCharMapPos of entry 17 gives back
  // 17.
  static const TDataLocaleCharMap*& CharMap(TDataCursor& C) { return C.FCharMap; }
  static uint8_t& CurIndexLevel(TDataCursor& C) { return C.FCurIndexLevel; }
  static int32_t& CurKeyCounter(TDataCursor& C) { return C.FCurKeyCounter; }
  static int32_t& CurRecordNumber(TDataCursor& C) { return C.FCurRecordNumber; }
  static TCurrentPage& CurrentPage(TDataCursor& C) { return C.FCurrentPage; }
  static TCurrentRecord& CurrentRecord(TDataCursor& C) { return C.FCurrentRecord; }
  static TDataTable*& DataTable(TDataCursor& C) { return C.FDataTable; }
  static std::vector<uint8_t>& EndBuffer(TDataCursor& C) { return C.FEndBuffer; }
  static int32_t& EndSequenceNumber(TDataCursor& C) { return C.FEndSequenceNumber; }
  // The trailing underscore is needed because EOF is a macro of <cstdio>, which would replace the
  // function's name.
  static bool& EOF_(TDataCursor& C) { return C.FEOF; }
  static bool& Exclusive(TDataCursor& C) { return C.FExclusive; }
  static uint16_t& FieldCount(TDataCursor& C) { return C.FFieldCount; }
  static std::array<std::unique_ptr<TFieldDefinition>, MaxCursorFields>& FieldDefinitions(TDataCursor& C) {
    return C.FFieldDefinitions;
  }
  static std::unique_ptr<TDataBitmap>& FilterBitmap(TDataCursor& C) { return C.FFilterBitmap; }
  static double& FilterExecutionTime(TDataCursor& C) { return C.FFilterExecutionTime; }
  static int32_t& FilterKeyIndexPos(TDataCursor& C) { return C.FFilterKeyIndexPos; }
  // Check the outer pointer before using the list: when no key list applies, it may be null or
  // point to an empty vector.
  static std::unique_ptr<std::vector<std::unique_ptr<TFilterKeyBuffer>>>& FilterKeys(TDataCursor& C) {
    return C.FFilterKeys;
  }
  // Kept apart from the bitmap, so a test that sets bits by hand must set this as well.
  // RebuildFilterKeys goes by the selected share: with 3000 slots, 30 records (1 %) get a key list
  // and 31 do not.
  static int32_t& FilterRecordCount(TDataCursor& C) { return C.FFilterRecordCount; }
  // Holds plain pointers. A test that pushes a filter of its own has to take it out of the list
  // before freeing it, or the cursor is left with a dangling pointer.
  static std::vector<TFilter*>& Filters(TDataCursor& C) { return C.FFilters; }
  // Setting this by hand evaluates no filter; bitmap, count and keys stay as they were.
  static bool& FiltersInEffect(TDataCursor& C) { return C.FFiltersInEffect; }
  static bool& HasExpressionFields(TDataCursor& C) { return C.FHasExpressionFields; }
  static std::array<int32_t, MaxIndexLevels>& HintCounters(TDataCursor& C) { return C.FHintCounters; }
  static uint8_t& HintLevels(TDataCursor& C) { return C.FHintLevels; }
  static std::array<int32_t, MaxIndexLevels>& HintPages(TDataCursor& C) { return C.FHintPages; }
  static std::array<int32_t, MaxIndexLevels>& IndexKeyCounters(TDataCursor& C) { return C.FIndexKeyCounters; }
  static std::string& IndexName(TDataCursor& C) { return C.FIndexName; }
  // A uint8_t prints as a character in a stream, so cast it to int to get a readable failure
  // message.
  static uint8_t& IndexPos(TDataCursor& C) { return C.FIndexPos; }
  static bool& IsOpen(TDataCursor& C) { return C.FIsOpen; }
  // Valid subscripts run from 0 to TextIndexSlot - 1; the full-text index at TextIndexSlot has no
  // entry.
  static std::array<TBTreeMemory, TextIndexSlot>& TreeMemory(TDataCursor& C) { return C.FTreeMemory; }
  // Forgets the insertion pages every index of C kept.
  static void ForgetKeptInsertPages(TDataCursor& C) {
    // Iterates by reference, since a copy would leave the cursor's own entries untouched.
    for (TBTreeMemory& Memory : C.FTreeMemory) {
      Memory.Token = 0;
      Memory.KeptLevels = 0;
      Memory.Edge = false;
      // Assigning {} resets the whole array of pages. Only the four members named here are
      // cleared, so a member added to TBTreeMemory has to be added here too if it describes kept
      // pages.
      Memory.Pages = {};
    }
  }
  static bool& KeyCaseInsensitive(TDataCursor& C) { return C.FKeyCaseInsensitive; }
  static std::array<bool, MaxKeyFields>& KeyDescendingFields(TDataCursor& C) { return C.FKeyDescendingFields; }
  static uint8_t& KeyFieldCount(TDataCursor& C) { return C.FKeyFieldCount; }
  static std::array<TFieldDefinition*, MaxKeyFields>& KeyFieldDefinitions(TDataCursor& C) {
    return C.FKeyFieldDefinitions;
  }
  static std::array<uint16_t, MaxKeyFields>& KeyFields(TDataCursor& C) { return C.FKeyFields; }
  static uint16_t& KeySize(TDataCursor& C) { return C.FKeySize; }
  static bool& KeyUnique(TDataCursor& C) { return C.FKeyUnique; }
  static int32_t& LastDataUpdateStamp(TDataCursor& C) { return C.FLastDataUpdateStamp; }
  static std::unique_ptr<TRecord>& LastRecord(TDataCursor& C) { return C.FLastRecord; }
  static int32_t& LocaleID(TDataCursor& C) { return C.FLocaleID; }
  static std::vector<uint8_t>& LocalReceiveBuffer(TDataCursor& C) { return C.FLocalReceiveBuffer; }
  static TReplyHeader& LocalReplyHeader(TDataCursor& C) { return C.FLocalReplyHeader; }
  static int32_t& LocalUnpackPos(TDataCursor& C) { return C.FLocalUnpackPos; }
  static std::array<int32_t, MaxIndexLevels>& ParentPages(TDataCursor& C) { return C.FParentPages; }
  static void*& ProgressClientData(TDataCursor& C) { return C.FProgressClientData; }
  static bool& RangeInEffect(TDataCursor& C) { return C.FRangeInEffect; }
  static int32_t& ReadAheadRecords(TDataCursor& C) { return C.FReadAheadRecords; }
  static bool& ReadOnly(TDataCursor& C) { return C.FReadOnly; }
  // Tests size their record buffers by this, so read it from the open cursor instead of adding up
  // field sizes.
  static uint16_t& RecordSize(TDataCursor& C) { return C.FRecordSize; }
  static int32_t& RecordsToRead(TDataCursor& C) { return C.FRecordsToRead; }
  static int32_t& RemoteID(TDataCursor& C) { return C.FRemoteID; }
  static bool& Repairing(TDataCursor& C) { return C.FRepairing; }
  static bool& ResultSet(TDataCursor& C) { return C.FResultSet; }
  static int32_t& SequenceNumber(TDataCursor& C) { return C.FSequenceNumber; }
  static bool& ServerSynched(TDataCursor& C) { return C.FServerSynched; }
  static bool& SourceTable(TDataCursor& C) { return C.FSourceTable; }
  static bool& SuppressTriggers(TDataCursor& C) { return C.FSuppressTriggers; }
  static std::string& TableName(TDataCursor& C) { return C.FTableName; }
  static bool& Temporary(TDataCursor& C) { return C.FTemporary; }
  static TByteSet& TextIncludeChars(TDataCursor& C) { return C.FTextIncludeChars; }
  static bool& TextParamsDirty(TDataCursor& C) { return C.FTextParamsDirty; }
  static bool& TextParamsRead(TDataCursor& C) { return C.FTextParamsRead; }
  static TByteSet& TextSpaceChars(TDataCursor& C) { return C.FTextSpaceChars; }
  static std::unique_ptr<TLocaleStringList>& TextStopWords(TDataCursor& C) { return C.FTextStopWords; }
  static int32_t& TotalReadAheads(TDataCursor& C) { return C.FTotalReadAheads; }
};

}  // namespace qorvel
