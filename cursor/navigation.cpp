// Record-at-a-time navigation and the block reads that fill many records at
// once, with the read-ahead sizing that lets one disk read serve a run of
// navigation steps.
#include <algorithm>
#include <cstring>
#include <exception>

#include "cursor/datacursor.h"
#include "cursor/readlock.h"
#include "engine/wire/requestnames.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

// GetIsRemote, read inline: every navigation step asks it first.
bool IsRemote(const TDataCursor& Cursor) { return Cursor.DataDirectory()->IsRemote(); }

// VerifyCurrentRecord has nothing to check: no filters, or physical order
// (whose bitmap holds only visible records).
bool SettlesWithoutCheck(const TDataCursor& Cursor) {
  // With BOF and EOF both set there is no record to check, so that state counts as settled
  // whatever filters are in effect.
  return !Cursor.FiltersInEffect() || Cursor.GetIsPhysicalNavigation() || (Cursor.BOF() && Cursor.EOF_());
}

// A step whose caller takes no copy of the record leaves it to be read on
// first use where nothing can change the table in between (the cursor
// holds it exclusively, or a transaction does) and neither a filter nor a
// computed field reads it: a walk over keys (bookmarks) reads no record.
bool DefersStepRecord(const TDataCursor& Cursor, const uint8_t* RecordBuffer) {
  // The buffer must be null because a deferral produces no bytes: a caller that passes one needs
  // the record read now.
  return RecordBuffer == nullptr && !Cursor.FiltersInEffect() && !Cursor.HasExpressionFields() &&
         (Cursor.Exclusive() || Cursor.GetInTransaction());
}

// The refresh of a step, or its deferral as above: a record number outside
// the records in use is read (and refused) now.
bool RefreshStepRecord(TDataCursor& Cursor, uint8_t Direction, uint8_t* RecordBuffer) {
  // The result tells whether RecordBuffer was filled; on false, a caller with a buffer copies from
  // FCurrentRecord itself. A deferral can return false without losing a copy, since it happens
  // only with a null buffer.
  if (DefersStepRecord(Cursor, RecordBuffer) && !(Cursor.BOF() && Cursor.EOF_())) {
    const int32_t Number = Cursor.GetPhysicalRecordNumber();
    if (Number == 0) return false;
    // With 100 records in use, numbers 1 to 100 are deferred, while 101 or -1 falls through to the
    // real read below.
    if (Number > 0 && Number <= Cursor.DataTable()->GetPhysicalRecordsUsed()) {
      Cursor.CurrentRecord().Defer(Number);
      return false;
    }
  }
  return Cursor.RefreshCurrentRecord(Direction, RecordBuffer);
}

}  // namespace

// -- Read-ahead ------------------------------------------------------------------------------------

int32_t TDataCursor::CountSequentialPhysicalRecords(int32_t MaxCount, uint8_t Direction) const {
  // The result counts visible records, starting at 1 for the current one, and leaves out the
  // hidden ones it passes over. With MaxCount 8 and the cursor on record 5, bits 6 and 7 set, 8 to
  // 11 clear, 12 set and the rest clear, it returns 4: records 5, 6, 7 and 12.
  const TDataBitmap& Bits = *FFilterBitmap;
  const int32_t Last = Bits.BitCount();
  // A quarter of the request limits how far a run of hidden records may stretch before the count
  // stops, so that a thinly filled bitmap does not count as a sequential run.
  const int32_t Gap = MaxCount / 4;
  int32_t Count = 1;
  if (Direction == DirectionForward) {
    int32_t V = FCurRecordNumber + 1;
    while (Count < MaxCount && V >= 1 && V <= Last) {
      while (Count < MaxCount && V <= Last && Bits.BitSet(V)) {
        ++Count;
        ++V;
      }
      // The inner loop stopped on a clear bit, on the end of the bitmap or on a full count; this
      // moves past that position before the gap is measured.
      ++V;
      const int32_t G = V;
      while (Count < MaxCount && V <= Last && !Bits.BitSet(V) && V - G <= Gap) ++V;
      // Gap 2 bridges up to four clear bits: one is passed by the increment above, and the loop
      // takes three more, while V - G is 0, 1 and 2. If the next bit is clear too, or the bitmap
      // has ended, the run is over.
      if (!(V <= Last && Bits.BitSet(V))) break;
    }
    return Count;
  }
  // The backward walk mirrors the forward one, with record 1 as its limit. A current number that
  // leaves V outside 1 to Last skips the loop and gives 1.
  int32_t V = FCurRecordNumber - 1;
  while (Count < MaxCount && V >= 1 && V <= Last) {
    while (Count < MaxCount && V >= 1 && Bits.BitSet(V)) {
      ++Count;
      --V;
    }
    --V;
    const int32_t G = V;
    while (Count < MaxCount && V >= 1 && !Bits.BitSet(V) && G - V <= Gap) --V;
    if (!(V >= 1 && Bits.BitSet(V))) break;
  }
  return Count;
}

// Counts the blocks that hold the bytes from Offset to the end, rounding up. With a block size of
// 512 each block carries 494 bytes, so a length of 1000 takes 3 blocks from offset 0 and 2 from
// offset 500. An empty value, or an offset at or past the end, still gives 1.
int32_t TDataCursor::GetBlockCount(int32_t TotalLength, int32_t Offset) const {
  if (TotalLength <= 0 || Offset >= TotalLength) return 1;
  // The floor of 1 keeps the divisor positive for tiny block sizes, and the 64-bit type keeps the
  // rounding sum from overflowing on lengths near the 32-bit limit.
  const int64_t DataSize = std::max(1, FDataTable->GetBlobBlockSize() - 18);
  return int32_t((int64_t(TotalLength) - Offset + DataSize - 1) / DataSize);
}

// -- One record at a time ----------------------------------------------------------------------------

bool TDataCursor::StepWithinLeaf(int32_t Step, uint8_t* RecordBuffer) {
  // SkipIndexKeys' step onto the neighbouring key of the same leaf, with
  // the live leaf handed out rather than looked up; the read follows as
  // any step's does.
  if (FRangeInEffect || FFiltersInEffect || FSequenceNumber <= 0) return false;
  // Step must be 1 or -1: the key counter moves by Step itself, but the sequence number below
  // moves by one whatever its size. A false return before the state changes below leaves the
  // position as it was, so the caller can still take the ordinary route.
  const int32_t PageNumber = FCurrentPage.Number();
  if (PageNumber < 1 || PageNumber > FDataTable->GetPhysicalPagesUsed()) return false;
  TPage* Live = HandedOutPage(PageNumber);
  if (Live == nullptr) return false;
  const int32_t Keys = Live->GetNumberOfKeys();
  // The live page may hold fewer keys than when the cursor last stood on it; a counter of 9 on a
  // page that now has 5 keys is taken as 5.
  const int32_t KeyCounter = std::min<int32_t>(FCurKeyCounter, Keys);
  const bool Leaf = Live->IsLeaf();
  TIndexFile& Pages = FDataTable->IndexFile();
  // The neighbour must be on this same page. With 5 keys, a forward step is possible from counters
  // up to 4 and a backward one from 2 upwards; beyond that another page is needed.
  if (!Leaf || Keys == 0 || (Step > 0 ? KeyCounter >= Keys : KeyCounter <= 1)) {
    // A page that was handed out goes back on this path as well as on the successful one, or its
    // buffer would stay taken.
    Pages.PutBuffer(Live);
    return false;
  }
  FBOF = FEOF = false;
  FCurKeyCounter = KeyCounter + Step;
  // A copy still to be made is made from the page the step read.
  if (FCurrentPage.Pending())
    FCurrentPage.Defer(*Live, FCurKeyCounter, FDataTable->GetLastIndexUpdateStamp());
  else if (Live->IsDirty() || Keys != FCurrentPage->GetNumberOfKeys())
    FCurrentPage->Copy(*Live);
  // Live must not be touched after this line. The record read below works from the cursor's own
  // state, which has been brought up to date above.
  Pages.PutBuffer(Live);
  FSequenceNumber = Step > 0 ? WrapAdd(FSequenceNumber, 1) : WrapSub(FSequenceNumber, 1);
  // A false result means that the buffer was not filled, so the copy is made here from the current
  // record.
  if (!RefreshStepRecord(*this, Step > 0 ? DirectionForward : DirectionBackward, RecordBuffer) &&
      RecordBuffer != nullptr)
    std::memcpy(RecordBuffer, FCurrentRecord->Data(), FRecordSize);
  return true;
}

// Returns 0 with the cursor on the next record, or QORVEL_EOF. RecordBuffer may be null, which
// moves the cursor without a copy and may leave the record unread until it is used.
uint16_t TDataCursor::GetNextRecord(uint8_t* RecordBuffer) {
  if (IsRemote(*this)) return RemoteGetNextOrPriorRecord(REQUEST_GETNEXTRECORD, RecordBuffer);
  return UnderReadLock(*this, [&]() -> uint16_t {
    if (!FBOF && !FEOF && StepWithinHandOut(1, RecordBuffer)) return 0;
    // Before the first record, the next one is the first in index order, so the cursor is placed
    // there instead of being moved on by one key.
    if (FBOF)
      GotoFirstIndexPosition();
    else
      SkipIndexKeys(1);
    // The caller's copy comes along with the cursor's, unless the filter
    // check moves on to another record.
    bool Copied = RefreshStepRecord(*this, DirectionForward, RecordBuffer);
    if (!SettlesWithoutCheck(*this)) {
      VerifyCurrentRecord(DirectionForward);
      Copied = false;
    }
    // The end is tested after the filter check, because that check may itself run off the end
    // while looking for a visible record. The buffer is cleared so that the caller does not keep
    // the previous record's bytes.
    if (FEOF) {
      if (RecordBuffer != nullptr) ClearRecord(RecordBuffer);
      return QORVEL_EOF;
    }
    if (RecordBuffer != nullptr && !Copied) std::memcpy(RecordBuffer, FCurrentRecord->Data(), FRecordSize);
    return 0;
  });
}

// The mirror of GetNextRecord: from EOF it starts at the last key, the filter check searches
// backwards, and running out gives QORVEL_BOF with a cleared buffer.
uint16_t TDataCursor::GetPriorRecord(uint8_t* RecordBuffer) {
  if (IsRemote(*this)) return RemoteGetNextOrPriorRecord(REQUEST_GETPRIORRECORD, RecordBuffer);
  return UnderReadLock(*this, [&]() -> uint16_t {
    if (!FBOF && !FEOF && StepWithinHandOut(-1, RecordBuffer)) return 0;
    if (FEOF)
      GotoLastIndexPosition();
    else
      SkipIndexKeys(-1);
    // The caller's copy comes along with the cursor's, unless the filter
    // check moves on to another record.
    bool Copied = RefreshStepRecord(*this, DirectionBackward, RecordBuffer);
    if (!SettlesWithoutCheck(*this)) {
      VerifyCurrentRecord(DirectionBackward);
      Copied = false;
    }
    if (FBOF) {
      if (RecordBuffer != nullptr) ClearRecord(RecordBuffer);
      return QORVEL_BOF;
    }
    if (RecordBuffer != nullptr && !Copied) std::memcpy(RecordBuffer, FCurrentRecord->Data(), FRecordSize);
    return 0;
  });
}

// -- Blocks --------------------------------------------------------------------------------------------

uint16_t TDataCursor::PopulateRecordBlockForward(int32_t First, int32_t& Count, uint8_t* Records,
                                                 uint8_t* Bookmarks) {
  // Slots are numbered from 1. Count comes in as the last slot to fill and goes out as the last
  // slot filled, so with First above 1 it includes the slots before First. Both buffers must be
  // non-null and have room for the incoming Count.
  const uint16_t BookmarkSize = GetBookmarkSize();
  const int32_t Slots = Count;
  uint16_t Result = 0;
  int32_t Filled = First - 1;
  for (int32_t Slot = First; Slot <= Slots; ++Slot) {
    uint8_t* Record = Records + size_t(Slot - 1) * FRecordSize;
    uint8_t* Bookmark = Bookmarks + size_t(Slot - 1) * BookmarkSize;
    // The quick step has to fill Record itself, as the loop goes on without a copy of its own.
    if (!FBOF && !FEOF && StepWithinHandOut(1, Record)) {
      GetBookmark(Bookmark);
      Filled = Slot;
      continue;
    }
    // A cursor already at the end takes no step; the FEOF test below then closes the block.
    if (FBOF)
      GotoFirstIndexPosition();
    else if (!FEOF)
      SkipIndexKeys(1);
    bool Copied = RefreshCurrentRecord(DirectionForward, Record);
    if (!SettlesWithoutCheck(*this)) {
      VerifyCurrentRecord(DirectionForward);
      Copied = false;
    }
    // If 10 slots are asked for and 4 records remain, slots 1 to 4 are filled, slot 5 is cleared,
    // slots 6 to 10 are left untouched and Count becomes 4.
    if (FEOF) {
      ClearRecord(Record);
      ClearBookmark(Bookmark);
      Result = QORVEL_EOF;
      break;
    }
    if (!Copied) std::memcpy(Record, FCurrentRecord->Data(), FRecordSize);
    GetBookmark(Bookmark);
    Filled = Slot;
  }
  Count = std::max(Filled, 0);
  return Result;
}

uint16_t TDataCursor::PopulateRecordBlockBackward(int32_t& Count, uint8_t* Records, uint8_t* Bookmarks,
                                                  bool Compact) {
  // Fills from the highest slot down, so that the records stand in index order although they are
  // read in reverse. Count returns how many were filled; without Compact they stay in the top
  // slots.
  const uint16_t BookmarkSize = GetBookmarkSize();
  const int32_t Slots = Count;
  uint16_t Result = 0;
  // One past the last slot stands for nothing filled, which makes Filled 0 when the first step
  // already meets the beginning.
  int32_t Lowest = Slots + 1;
  for (int32_t Slot = Slots; Slot >= 1; --Slot) {
    uint8_t* Record = Records + size_t(Slot - 1) * FRecordSize;
    uint8_t* Bookmark = Bookmarks + size_t(Slot - 1) * BookmarkSize;
    if (!FBOF && !FEOF && StepWithinHandOut(-1, Record)) {
      GetBookmark(Bookmark);
      Lowest = Slot;
      continue;
    }
    if (FEOF)
      GotoLastIndexPosition();
    else if (!FBOF)
      SkipIndexKeys(-1);
    bool Copied = RefreshCurrentRecord(DirectionBackward, Record);
    if (!SettlesWithoutCheck(*this)) {
      VerifyCurrentRecord(DirectionBackward);
      Copied = false;
    }
    if (FBOF) {
      ClearRecord(Record);
      ClearBookmark(Bookmark);
      Result = QORVEL_BOF;
      break;
    }
    if (!Copied) std::memcpy(Record, FCurrentRecord->Data(), FRecordSize);
    GetBookmark(Bookmark);
    Lowest = Slot;
  }
  const int32_t Filled = Slots - Lowest + 1;
  // With 10 slots and 4 records found, Lowest is 7 and slots 7 to 10 move down to 1 to 4. The
  // ranges can overlap, as when 7 of 10 are filled, hence memmove. Slots above Count keep stale
  // bytes.
  if (Compact && Filled > 0 && Lowest > 1) {
    std::memmove(Records, Records + size_t(Lowest - 1) * FRecordSize, size_t(Filled) * FRecordSize);
    std::memmove(Bookmarks, Bookmarks + size_t(Lowest - 1) * BookmarkSize, size_t(Filled) * BookmarkSize);
  }
  Count = Filled;
  return Result;
}

uint16_t TDataCursor::ReadFirstRecordBlock(int32_t& NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer) {
  if (GetIsRemote())
    return RemoteReadRecordBlock(
        REQUEST_READFIRSTRECORDBLOCK, [&] { PackValue<int32_t>(NumRecords); }, NumRecords, RecordsBuffer,
        BookmarksBuffer);
  return UnderReadLock(*this, [&] {
    // The fill moves before it reads, so the cursor is first taken one step back from the first
    // key; otherwise the block would begin with the second record.
    GotoFirstIndexPosition();
    SkipIndexKeys(-1);
    return PopulateRecordBlockForward(1, NumRecords, RecordsBuffer, BookmarksBuffer);
  });
}

// Continues from wherever the cursor stands: the first slot receives the record after the current
// one, and the cursor ends on the last one read.
uint16_t TDataCursor::ReadNextRecordBlock(int32_t& NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer) {
  if (GetIsRemote())
    return RemoteReadRecordBlock(
        REQUEST_READNEXTRECORDBLOCK, [&] { PackValue<int32_t>(NumRecords); }, NumRecords, RecordsBuffer,
        BookmarksBuffer);
  return UnderReadLock(
      *this, [&] { return PopulateRecordBlockForward(1, NumRecords, RecordsBuffer, BookmarksBuffer); });
}

// The block ends with the record just before the current one. A short block is moved to the front
// of the buffers, so callers can read from slot 1 in either direction.
uint16_t TDataCursor::ReadPriorRecordBlock(int32_t& NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer) {
  if (GetIsRemote())
    return RemoteReadRecordBlock(
        REQUEST_READPRIORRECORDBLOCK, [&] { PackValue<int32_t>(NumRecords); }, NumRecords, RecordsBuffer,
        BookmarksBuffer);
  return UnderReadLock(
      *this, [&] { return PopulateRecordBlockBackward(NumRecords, RecordsBuffer, BookmarksBuffer, true); });
}

uint16_t TDataCursor::ReadLastRecordBlock(int32_t& NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer) {
  if (GetIsRemote())
    return RemoteReadRecordBlock(
        REQUEST_READLASTRECORDBLOCK, [&] { PackValue<int32_t>(NumRecords); }, NumRecords, RecordsBuffer,
        BookmarksBuffer);
  return UnderReadLock(*this, [&] {
    // One step beyond the last key makes the backward fill begin with the last record itself.
    GotoLastIndexPosition();
    SkipIndexKeys(1);
    return PopulateRecordBlockBackward(NumRecords, RecordsBuffer, BookmarksBuffer, true);
  });
}

uint16_t TDataCursor::ReadAbsoluteRecordBlock(int32_t ReadOffset, int32_t& NumRecords, uint8_t* RecordsBuffer,
                                              uint8_t* BookmarksBuffer) {
  if (GetIsRemote())
    return RemoteReadRecordBlock(
        REQUEST_READABSOLUTERECORDBLOCK,
        [&] {
          PackValue<int32_t>(ReadOffset);
          PackValue<int32_t>(NumRecords);
        },
        NumRecords, RecordsBuffer, BookmarksBuffer);
  return UnderReadLock(*this, [&] {
    // ReadOffset is the 1-based number of the first record wanted. Each branch aims one position
    // before it, because the fill steps forward before reading.
    if (ReadOffset <= 1) {
      GotoFirstIndexPosition();
      SkipIndexKeys(-1);
    } else if (FResultSet && FSourceTable) {
      const int32_t Count = GetRecordCount();
      // The walk starts from the nearer end. With 100 records, offset 10 skips 8 keys from the
      // first to reach 9, and offset 80 skips 21 back from the last to reach 79.
      if (ReadOffset <= Count / 2) {
        GotoFirstIndexPosition();
        SkipIndexKeys(ReadOffset - 2);
      } else {
        GotoLastIndexPosition();
        SkipIndexKeys(-(Count - ReadOffset + 1));
      }
    } else {
      GotoRecordNumber(ReadOffset - 1);
    }
    return PopulateRecordBlockForward(1, NumRecords, RecordsBuffer, BookmarksBuffer);
  });
}

uint16_t TDataCursor::ReadBookmarkRecordBlock(int32_t ReadOffset, const uint8_t* BookmarkBuffer,
                                              bool ResetPosition, int32_t& NumRecords, uint8_t* RecordsBuffer,
                                              uint8_t* BookmarksBuffer) {
  if (GetIsRemote())
    return RemoteReadRecordBlock(
        REQUEST_READBOOKMARKRECORDBLOCK,
        [&] {
          PackValue<int32_t>(ReadOffset);
          Pack(BookmarkBuffer, GetBookmarkSize());
          PackBoolean(ResetPosition);
          PackValue<int32_t>(NumRecords);
        },
        NumRecords, RecordsBuffer, BookmarksBuffer);
  // The bookmark is the caller's; a copy survives the slots being filled.
  std::vector<uint8_t> Bookmark(BookmarkBuffer, BookmarkBuffer + GetBookmarkSize());
  return UnderReadLock(*this, [&]() -> uint16_t {
    // A bookmark that cannot be found reports no records and leaves both buffers as they were.
    if (!SetToBookmark(Bookmark.data(), false, true)) {
      NumRecords = 0;
      return QORVEL_EOF;
    }
    // Offset 0 starts the block at the bookmarked record, 1 at the one after it and -5 five
    // records before it; the extra step back is made up by the fill's first move.
    SkipIndexKeys(ReadOffset - 1);
    // With FEOF still set the fill would take no step for its first slot.
    FEOF = false;
    const uint16_t Result = PopulateRecordBlockForward(1, NumRecords, RecordsBuffer, BookmarksBuffer);
    // Without the reset the cursor stays where the fill left it.
    if (ResetPosition) SetToBookmark(Bookmark.data(), true, true);
    return Result;
  });
}

void TDataCursor::RefreshRecordBlock(int32_t NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer) {
  if (GetIsRemote()) {
    RemoteRefreshRecordBlock(NumRecords, RecordsBuffer, BookmarksBuffer);
    return;
  }
  // Bookmarks are both input and output here: each slot's bookmark finds its record and is
  // rewritten once found. The cursor moves along and is not put back afterwards.
  const uint16_t BookmarkSize = GetBookmarkSize();
  UnderReadLock(*this, [&] {
    // Without strict change detection the block's read lock brings no check of the table's
    // headers, so one refresh is made for the whole block.
    if (!GetStrictChangeDetection()) Refresh();
    for (int32_t Slot = 1; Slot <= NumRecords; ++Slot) {
      uint8_t* Record = RecordsBuffer + size_t(Slot - 1) * FRecordSize;
      uint8_t* Bookmark = BookmarksBuffer + size_t(Slot - 1) * BookmarkSize;
      // Failures are caught slot by slot, so one unreadable record does not stop the others from
      // being refreshed.
      try {
        if (SetToBookmark(Bookmark, false, true)) {
          // The whole record is copied before its status is set, since the copy would overwrite
          // the status.
          std::memcpy(Record, FCurrentRecord->Data(), FRecordSize);
          PutRecordStatus(0, Record);
          GetBookmark(Bookmark);
        } else {
          ClearRecord(Record);
          // Status 0 marks a refreshed record, 1 one that is gone and 2 one that failed. For 1 and
          // 2 the record number field carries the error code instead of a number.
          PutRecordStatus(1, Record);
          PutRecordNo(QORVEL_KEYORRECDELETED, Record);
        }
      } catch (const EQORVELEngineError& E) {
        PutRecordStatus(2, Record);
        PutRecordNo(E.ErrorCode, Record);
      } catch (const std::exception&) {
        PutRecordStatus(2, Record);
        PutRecordNo(QORVEL_OSUNKNOWN, Record);
      }
    }
  });
}

}  // namespace qorvel
