// Record blocks: one inserted record, one updated record or a run of deleted
// records that a client sends in one request. The ordinary write path does
// the work; every failure of a record becomes that record's result in its
// buffer's header, so that the client learns which records were written.
#include <cstring>
#include <exception>
#include <vector>

#include "cursor/datacursor.h"
#include "cursor/readlock.h"
#include "engine/engineerror.h"
#include "engine/wire/requestnames.h"
#include "foundation/datatypes.h"
#include "foundation/oserror.h"

namespace qorvel {

namespace {

// The status byte goes into a record's header. StatusDeleted covers two cases: a record this
// request deleted, and one whose bookmark was not found. In the second case ReportResult also puts
// QORVEL_KEYORRECDELETED in the record number slot.
constexpr uint8_t StatusWritten = 0;
constexpr uint8_t StatusDeleted = 1;
constexpr uint8_t StatusFailed = 2;
constexpr uint8_t BlobModeWrite = 2;

// The code a failed record reports: an engine error's own, any other
// failure as the unknown system error.
int32_t FailureCode(std::exception_ptr Failure) {
  // The type behind an exception_ptr shows only when it is thrown again. Both handlers return, so
  // the failure ends here as a plain code.
  try {
    std::rethrow_exception(Failure);
  } catch (const EQORVELEngineError& E) {
    return E.ErrorCode;
  } catch (...) {
    return QORVEL_OSUNKNOWN;
  }
}

// The header has no field of its own for an error, so the code travels in the record number slot.
// Where the buffer is also cleared, the clearing has to come first.
void ReportResult(uint8_t* RecordBuffer, uint8_t Status, int32_t Slot) {
  TDataCursor::PutRecordStatus(Status, RecordBuffer);
  TDataCursor::PutRecordNo(Slot, RecordBuffer);
}

bool IsBlobField(const TFieldDefinition& D) { return D.DataType == QORVEL_BLOB; }

}  // namespace

// Size of a parameter record: the fields in order without gaps, a BLOB as a fixed-size descriptor,
// any other field as one flag byte plus its data. Two non-BLOB fields of 4 and 10 bytes give 5 +
// 11 = 16. FillFromParamRecord and RemoteWriteRecordBlock walk with the same strides, so the three
// must change together.
size_t TDataCursor::GetParamRecordSize() const {
  size_t Size = 0;
  for (uint16_t I = 0; I < FFieldCount; ++I) {
    const TFieldDefinition& D = *FFieldDefinitions[I];
    Size += IsBlobField(D) ? BlobParamDescriptorSize : size_t(1) + D.DataSize;
  }
  return Size;
}

void TDataCursor::FillFromParamRecord(const uint8_t* ParamRecordBuffer, uint8_t* RecordBuffer) {
  const uint8_t* P = ParamRecordBuffer;
  for (uint16_t Pos = 1; Pos <= FFieldCount; ++Pos) {
    const TFieldDefinition& D = *GetFieldDefinitionByPos(Pos);
    if (IsBlobField(D)) {
      int32_t Length = 0;
      const uint8_t* Value = nullptr;
      // The descriptor is a flag byte, the length at offset 1 and the value's address at offset 5.
      // Neither offset is aligned for its type, hence the copies.
      std::memcpy(&Length, P + 1, 4);
      std::memcpy(&Value, P + 5, sizeof(Value));
      // P moves on before the computed field is skipped, otherwise the next field would be read
      // from this descriptor.
      P += BlobParamDescriptorSize;
      // A computed BLOB has no value of its own to write.
      if (D.ExpressionField != 0) continue;
      int32_t NewSize = 0;
      OpenBlob(Pos, RecordBuffer, BlobModeWrite, false, false, NewSize, false);
      // Emptied first because a null or zero-length value never reaches PutBlob, and the old
      // contents would then stay.
      TruncateBlob(Pos, RecordBuffer, 0, false);
      if (Length > 0 && Value != nullptr) PutBlob(Pos, RecordBuffer, 0, Value, Length, false);
      continue;
    }
    // A zero flag byte hands PutField a null pointer in place of the data.
    PutField(Pos, RecordBuffer, P[0] != 0 ? P + 1 : nullptr, false, false, D.DataSize);
    P += size_t(1) + D.DataSize;
  }
}

void TDataCursor::AddRecordBlock(int32_t& RecordsAdded, const uint8_t* ParamRecordBuffer, uint8_t* RecordBuffer,
                                 uint8_t* BookmarkBuffer) {
  RecordsAdded = 0;
  if (GetIsRemote()) {
    RemoteWriteRecordBlock(REQUEST_ADDRECORDBLOCK, RecordsAdded, ParamRecordBuffer, RecordBuffer, BookmarkBuffer);
    return;
  }
  UnderReadLock(*this, [&] {
    try {
      FillFromParamRecord(ParamRecordBuffer, RecordBuffer);
      AppendRecord(RecordBuffer, true, true, false, false, false);
      PutRecordStatus(StatusWritten, RecordBuffer);
      GetBookmark(BookmarkBuffer);
      RecordsAdded = 1;
    } catch (...) {
      // The code is taken before the cleanup, and a failure of CancelRecord is swallowed, so the
      // client sees the reason the write failed.
      const int32_t Code = FailureCode(std::current_exception());
      try {
        CancelRecord();
      } catch (...) {
      }
      ReportResult(RecordBuffer, StatusFailed, Code);
    }
    // Reached after success and failure alike, since the handler above doesn't rethrow.
    CancelAllBlobs(RecordBuffer);
  });
}

void TDataCursor::UpdateRecordBlock(int32_t& RecordsUpdated, const uint8_t* ParamRecordBuffer, uint8_t* RecordBuffer,
                                    uint8_t* BookmarkBuffer) {
  RecordsUpdated = 0;
  if (GetIsRemote()) {
    RemoteWriteRecordBlock(REQUEST_UPDATERECORDBLOCK, RecordsUpdated, ParamRecordBuffer, RecordBuffer,
                           BookmarkBuffer);
    return;
  }
  UnderReadLock(*this, [&] {
    // Nothing is locked or being edited yet, so there is nothing to cancel. The return leaves only
    // the lambda, and UnderReadLock still ends the read.
    if (!SetToBookmark(BookmarkBuffer, false, true)) {
      ClearRecord(RecordBuffer);
      ReportResult(RecordBuffer, StatusDeleted, QORVEL_KEYORRECDELETED);
      return;
    }
    try {
      // Locks the record and refuses it when it changed since the client
      // read it (the hash in RecordBuffer is the client's).
      const uint16_t Result = GetCurrentRecord(RecordBuffer, true);
      // A nonzero result means the cursor stands on no record. Raising it sends this case to the
      // same report as a refused lock or a changed record.
      if (Result != 0) RaiseCursorError(Result);
      // Entered only once GetCurrentRecord has filled RecordBuffer with the current record, which
      // the parameters then overwrite. A refusal before that skips CancelRecord.
      try {
        FillFromParamRecord(ParamRecordBuffer, RecordBuffer);
        ModifyRecord(RecordBuffer, true, true, false);
        PutRecordStatus(StatusWritten, RecordBuffer);
        GetBookmark(BookmarkBuffer);
        RecordsUpdated = 1;
      } catch (...) {
        // Ends the edit and its record lock before the result is set.
        try {
          CancelRecord();
        } catch (...) {
        }
        CancelAllBlobs(RecordBuffer);
        throw;
      }
      CancelAllBlobs(RecordBuffer);
    } catch (...) {
      ReportResult(RecordBuffer, StatusFailed, FailureCode(std::current_exception()));
    }
  });
}

void TDataCursor::DeleteRecordBlock(int32_t NumRecords, int32_t& RecordsDeleted, uint8_t* RecordsBuffer,
                                    uint8_t* BookmarksBuffer) {
  RecordsDeleted = 0;
  if (NumRecords <= 0) return;
  if (GetIsRemote()) {
    RemoteDeleteRecordBlock(NumRecords, RecordsDeleted, RecordsBuffer, BookmarksBuffer);
    return;
  }
  UnderReadLock(*this, [&] {
    const size_t BookmarkSize = GetBookmarkSize();
    // Each record stands alone: a missing bookmark or a failed delete marks its own buffer and the
    // loop goes on. With three records and the second one gone, RecordsDeleted ends at 2.
    for (int32_t I = 0; I < NumRecords; ++I) {
      // The offset is computed in size_t, as record 100000 at 40000 bytes each lies at 4000000000,
      // beyond int32_t.
      uint8_t* Record = RecordsBuffer + size_t(I) * FRecordSize;
      const uint8_t* Bookmark = BookmarksBuffer + size_t(I) * BookmarkSize;
      if (!SetToBookmark(Bookmark, false, true)) {
        ClearRecord(Record);
        ReportResult(Record, StatusDeleted, QORVEL_KEYORRECDELETED);
        continue;
      }
      try {
        DeleteRecord(Record, true);
        SkipIndexKeys(-1);
        PutRecordStatus(StatusDeleted, Record);
        ++RecordsDeleted;
      } catch (...) {
        ReportResult(Record, StatusFailed, FailureCode(std::current_exception()));
      }
    }
  });
}

// -- Remote forms ---------------------------------------------------------------------------------------------

void TDataCursor::RemoteWriteRecordBlock(uint16_t Code, int32_t& Written, const uint8_t* ParamRecordBuffer,
                                         uint8_t* RecordBuffer, uint8_t* BookmarkBuffer) {
  const int32_t BookmarkSize = GetBookmarkSize();
  RemoteRequest(
      Code, false,
      [&] {
        Pack(RecordBuffer, FRecordSize);
        Pack(BookmarkBuffer, BookmarkSize);
        const uint8_t* P = ParamRecordBuffer;
        for (uint16_t Pos = 1; Pos <= FFieldCount; ++Pos) {
          const TFieldDefinition& D = *GetFieldDefinitionByPos(Pos);
          if (!IsBlobField(D)) {
            Pack(P, int32_t(1 + D.DataSize));
            P += size_t(1) + D.DataSize;
            continue;
          }
          // The address is this process's: the peer gets the flag and the
          // length, zeros where the address stands, and the value itself.
          int32_t Length = 0;
          const uint8_t* Value = nullptr;
          std::memcpy(&Length, P + 1, 4);
          std::memcpy(&Value, P + 5, sizeof(Value));
          P += BlobParamDescriptorSize;
          // The length sent must equal the bytes that follow. A null address or negative length
          // becomes 0, so the descriptor announces no value and none is packed.
          if (Value == nullptr || Length < 0) Length = 0;
          uint8_t Descriptor[WireBlobDescriptorSize] = {};
          // P already points past the descriptor, so the flag is fetched from its start.
          Descriptor[0] = *(P - BlobParamDescriptorSize);
          std::memcpy(Descriptor + 1, &Length, 4);
          Pack(Descriptor, int32_t(sizeof(Descriptor)));
          Pack(Value, Length);
        }
      },
      [&] {
        // The reply is read in a fixed order: cursor info, count, record, bookmark. The record's
        // header brings back the status and any error code.
        UnpackCursorInfo();
        Written = UnpackValue<int32_t>();
        UnpackExactly(RecordBuffer, FRecordSize);
        UnpackExactly(BookmarkBuffer, BookmarkSize);
      });
}

void TDataCursor::RemoteDeleteRecordBlock(int32_t NumRecords, int32_t& RecordsDeleted, uint8_t* RecordsBuffer,
                                          const uint8_t* BookmarksBuffer) {
  const int32_t RecordBytes = int32_t(int64_t(NumRecords) * FRecordSize);
  const int32_t BookmarkBytes = int32_t(int64_t(NumRecords) * GetBookmarkSize());
  RemoteRequest(
      REQUEST_DELETERECORDBLOCK, false,
      [&] {
        PackValue<int32_t>(NumRecords);
        Pack(RecordsBuffer, RecordBytes);
        Pack(BookmarksBuffer, BookmarkBytes);
      },
      [&] {
        UnpackCursorInfo();
        RecordsDeleted = UnpackValue<int32_t>();
        // Only the records return, carrying their results in their headers; the bookmarks are sent
        // but never read back.
        UnpackExactly(RecordsBuffer, RecordBytes);
      });
}

}  // namespace qorvel
