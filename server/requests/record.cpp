// Record writes, buffers, refresh, bookmarks, find and locate, ranges, locks
// and semaphores, and the questions about a table by name.
#include <array>
#include <cstring>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "foundation/records.h"
#include "server/requests/requests.h"
#include "server/serverthread.h"
#include "server/session.h"
#include "storage/blobbuffer.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

// Carries out the requests that work on a cursor's records, such as writes, searches, ranges and
// locks, and answers a few questions about a table. ServeRecordRequest picks a handler by request
// code; the handler reads its items from the thread's wire in the order the request packs them,
// calls the cursor and then writes the reply. Handlers that depend on where the client stands
// settle the position before they act, through UnpackPosition or, for writes,
// VerifyBookmarkPosition. Where the client has to follow the cursor, the reply carries the cursor
// info. Failures leave a handler as exceptions, so its return tells nothing about success.
constexpr uint8_t RightInsert = 1;
constexpr uint8_t RightUpdate = 2;
constexpr uint8_t RightDelete = 3;

// A handle can name a cursor that has no table open. Handlers that need the table fetch their
// cursor here, so such a request is refused before any use of the table.
TDataCursor& OpenCursor(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  if (Cursor.DataTable() == nullptr) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  return Cursor;
}

// The wire carries no length for a record: the cursor's own record size decides how many bytes are
// taken, so the items after it are found only if both sides use the same record layout.
std::vector<uint8_t> UnpackRecord(const TRequest& R, const TDataCursor& Cursor) {
  std::vector<uint8_t> Record(Cursor.RecordSize());
  R.Wire().Unpack(Record.data(), static_cast<int32_t>(Record.size()));
  return Record;
}

// The BLOB values the client changed, each into the BLOB buffer that an
// earlier open gave it; the record's field then names the buffer, whose
// value the write stores.
void UnpackBlobBuffers(const TRequest& R, TDataCursor& Cursor, uint8_t* Record) {
  TWireMessage& W = R.Wire();
  const int32_t Count = W.UnpackValue<int32_t>();
  // Each entry takes more than one byte, so a count above the bytes left cannot be honest and is
  // refused before the loop starts.
  if (Count < 0 || Count > W.RemainingReplySize()) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
  for (int32_t I = 0; I < Count; ++I) {
    const int32_t Handle = W.UnpackValue<int32_t>();
    const bool EngineAllocated = W.UnpackBoolean();
    const int32_t Size = W.UnpackValue<int32_t>();
    TBlobBuffer* Buffer = Cursor.FindBlobBuffer(Handle);
    // The field definition is needed below to find the field's place in the record, so a buffer
    // without one is refused like an unknown handle.
    if (Buffer == nullptr || Buffer->FFieldDefinition == nullptr)
      DataEngine()->RaiseError(QORVEL_INVALIDBLOBHANDLE, {.TableName = Cursor.GetProperTableName()});
    // Checked before the buffer is sized, so a false length cannot make the server allocate more
    // than the request holds.
    if (Size < 0 || Size > W.RemainingReplySize()) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
    Buffer->FEngineAllocated = EngineAllocated;
    Buffer->SetSize(0);
    Buffer->SetSize(Size);
    if (Size > 0 && W.Unpack(Buffer->Data(), Size) != Size) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
    uint8_t* Field = Record + Buffer->FFieldDefinition->Offset;
    // The field holds a flag byte and then four bytes with the negated handle. For handle 7 and a
    // value of 20 bytes, Field[0] becomes 1 and the next four bytes hold -7; with a size of 0 the
    // flag is 0, but the handle is still stored.
    const int32_t Named = -Handle;
    std::memcpy(Field + 1, &Named, 4);
    Field[0] = Size > 0 ? 1 : 0;
    Buffer->FIsDirty = true;
  }
}

void ReplyCursorInfo(const TRequest& R, TDataCursor& Cursor) {
  R.BeginReply();
  PackCursorInfo(R.Wire(), Cursor);
  R.EndReply();
}

// One handler serves the three writes because their items share one order: bookmark, BOF, EOF,
// record, the unlock flag for a modify, the refresh flag, and BLOB values except for a delete.
// ServeRecordRequest passes no other code, so the last branch of each choice means delete.
void DoWrite(const TRequest& R, uint16_t Code) {
  TDataCursor& Cursor = OpenCursor(R);
  // The right is checked before the rest of the request is read and before the cursor is touched,
  // so a refused write changes nothing.
  R.Session.CheckRight(*Cursor.DataDirectory(), Code == REQUEST_APPENDRECORD   ? RightInsert
                                                : Code == REQUEST_MODIFYRECORD ? RightUpdate
                                                                               : RightDelete);
  TWireMessage& W = R.Wire();
  std::vector<uint8_t> Bookmark(Cursor.GetBookmarkSize());
  W.Unpack(Bookmark.data(), static_cast<int32_t>(Bookmark.size()));
  const bool WasBOF = W.UnpackBoolean();
  const bool WasEOF = W.UnpackBoolean();
  std::vector<uint8_t> Record = UnpackRecord(R, Cursor);
  // The code is tested first so that the flag is unpacked for a modify alone. Unpacking it for an
  // append or a delete would consume the refresh flag instead.
  const bool Unlock = Code == REQUEST_MODIFYRECORD && W.UnpackBoolean();
  const bool Refresh = W.UnpackBoolean();
  // The cursor must stand where the client believes it stands before the record is written. The
  // BLOB values are read only after this, as they are the last items and go into the cursor's
  // buffers.
  Cursor.VerifyBookmarkPosition(Bookmark.data(), WasBOF, WasEOF);
  if (Code != REQUEST_DELETERECORD) UnpackBlobBuffers(R, Cursor, Record.data());
  if (Code == REQUEST_APPENDRECORD)
    Cursor.AppendRecord(Record.data(), Refresh, true, false, false, false);
  else if (Code == REQUEST_MODIFYRECORD)
    Cursor.ModifyRecord(Record.data(), Unlock, Refresh, false);
  else
    Cursor.DeleteRecord(Record.data(), Refresh);
  ReplyCursorInfo(R, Cursor);
}

void DoFlushBuffers(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  bool Flags[5];
  // A loop fixes the reading order. Unpacking inside the call's argument list would not, since C++
  // leaves the evaluation order of arguments open.
  for (bool& Flag : Flags) Flag = R.Wire().UnpackBoolean();
  Cursor.FlushBuffers(Flags[0], Flags[1], Flags[2], Flags[3], Flags[4]);
  R.EmptyReply();
}

void DoRefresh(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  UnpackPosition(R.Wire(), Cursor);
  Cursor.Refresh();
  ReplyCursorInfo(R, Cursor);
}

// Needs no UnpackPosition, since the bookmark sent is itself the target. The cursor is marked as
// synched whether or not the bookmark was found, and before its info is packed.
void DoSetToBookmark(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  std::vector<uint8_t> Bookmark(Cursor.GetBookmarkSize());
  R.Wire().Unpack(Bookmark.data(), static_cast<int32_t>(Bookmark.size()));
  const bool Near = R.Wire().UnpackBoolean();
  const bool SkipChangeDetection = R.Wire().UnpackBoolean();
  const bool Found = Cursor.SetToBookmark(Bookmark.data(), Near, SkipChangeDetection);
  Cursor.SetServerSynched(true);
  R.BeginReply();
  R.Wire().PackBoolean(Found);
  PackCursorInfo(R.Wire(), Cursor);
  R.EndReply();
}

// Shared by find and locate. A null Record leaves the record out of the reply; when one was asked
// for, its bytes follow even if Found is false, so the reply's layout depends on the request
// alone.
void ReplyFound(const TRequest& R, TDataCursor& Cursor, bool Found, const std::vector<uint8_t>* Record) {
  R.BeginReply();
  R.Wire().PackBoolean(Found);
  PackCursorInfo(R.Wire(), Cursor);
  if (Record != nullptr) R.Wire().Pack(Record->data(), static_cast<int32_t>(Record->size()));
  R.EndReply();
}

void DoFind(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  UnpackPosition(R.Wire(), Cursor);
  // The buffer has room for the largest key, but only the active key size is on the wire; the
  // bytes beyond it stay zero.
  std::vector<uint8_t> Key(MaxKeySize);
  R.Wire().Unpack(Key.data(), Cursor.KeySize());
  const int32_t FieldCount = R.Wire().UnpackValue<int32_t>();
  const bool Nearest = R.Wire().UnpackBoolean();
  const uint16_t PartialLength = R.Wire().UnpackValue<uint16_t>();
  const bool WantRecord = R.Wire().UnpackBoolean();
  // Without a wanted record the vector is empty and the cursor gets a null pointer, so no record
  // is copied out.
  std::vector<uint8_t> Record(WantRecord ? Cursor.RecordSize() : 0);
  const bool Found =
      Cursor.Find(true, Key.data(), FieldCount, Nearest, PartialLength, WantRecord ? Record.data() : nullptr);
  ReplyFound(R, Cursor, Found, WantRecord ? &Record : nullptr);
}

void DoLocate(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  UnpackPosition(R.Wire(), Cursor);
  const uint16_t Count = R.Wire().UnpackValue<uint16_t>();
  std::array<uint16_t, MaxKeyFields> Fields{};
  // The whole array is on the wire whatever Count says: with 2 fields, the remaining MaxKeyFields
  // - 2 entries are still sent and must be consumed to reach the values.
  R.Wire().Unpack(Fields.data(), static_cast<int32_t>(sizeof(Fields)));
  if (Count > MaxKeyFields) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  // The values to search for come laid out as a full record, not as a packed list of the named
  // fields.
  std::vector<uint8_t> Values = UnpackRecord(R, Cursor);
  const bool CaseInsensitive = R.Wire().UnpackBoolean();
  const uint16_t PartialLength = R.Wire().UnpackValue<uint16_t>();
  const bool WantRecord = R.Wire().UnpackBoolean();
  std::vector<uint8_t> Record(WantRecord ? Cursor.RecordSize() : 0);
  const bool Found = Cursor.Locate(Count, Fields.data(), Values.data(), CaseInsensitive, PartialLength,
                                   WantRecord ? Record.data() : nullptr);
  ReplyFound(R, Cursor, Found, WantRecord ? &Record : nullptr);
}

// Each bound is a key image of the active key size followed by its field count, the begin bound
// first. The position is settled before the range changes what the cursor can reach.
void DoSetRange(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  UnpackPosition(R.Wire(), Cursor);
  std::vector<uint8_t> Begin(MaxKeySize), End(MaxKeySize);
  R.Wire().Unpack(Begin.data(), Cursor.KeySize());
  const int32_t BeginCount = R.Wire().UnpackValue<int32_t>();
  R.Wire().Unpack(End.data(), Cursor.KeySize());
  const int32_t EndCount = R.Wire().UnpackValue<int32_t>();
  Cursor.SetRange(true, Begin.data(), BeginCount, End.data(), EndCount);
  ReplyCursorInfo(R, Cursor);
}

void DoResetRange(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  UnpackPosition(R.Wire(), Cursor);
  Cursor.ResetRange();
  ReplyCursorInfo(R, Cursor);
}

void DoUnlockRecord(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  UnpackPosition(R.Wire(), Cursor);
  Cursor.UnlockRecord(R.Wire().UnpackValue<int32_t>(), true);
  R.EmptyReply();
}

// A semaphore that cannot be had is an ordinary answer: the cursor's result goes back as a
// boolean, and only a missing table is refused here.
void DoSemaphore(const TRequest& R, uint16_t Code) {
  TDataCursor& Cursor = OpenCursor(R);
  const int32_t Semaphore = R.Wire().UnpackValue<int32_t>();
  const bool Result =
      Code == REQUEST_LOCKSEMAPHORE ? Cursor.LockSemaphore(Semaphore) : Cursor.UnlockSemaphore(Semaphore);
  R.BeginReply();
  R.Wire().PackBoolean(Result);
  R.EndReply();
}

// The password item stays empty: a client never receives a table's secret.
void DoGetDataHeader(const TRequest& R) {
  // Uses the cursor directly instead of OpenCursor, because the header is read by table name and
  // needs no open table.
  TDataCursor& Cursor = R.Cursor();
  std::string Name;
  R.Wire().UnpackString(Name);
  Cursor.SetTableName(Name);
  TDataHeader Header;
  std::string Password;
  Cursor.GetDataHeader(Header, Password);
  // The cursor hands the password out along with the header, so the local copy is wiped at once;
  // explicit_bzero is used because a plain memset before destruction may be optimized away.
  if (!Password.empty()) explicit_bzero(Password.data(), Password.size());
  uint8_t Bytes[sizeof(TDataHeader)];
  StoreRecord(Header, Bytes);
  R.BeginReply();
  R.Wire().Pack(Bytes, sizeof(Bytes));
  R.Wire().PackString("");
  R.EndReply();
}

// Works from a database directory rather than a cursor, so the question can be asked without
// opening the table.
void DoTableExists(const TRequest& R) {
  TDataDirectory& D = R.DataDirectory();
  std::string Name;
  R.Wire().UnpackString(Name);
  const bool Exists = D.DataTableExists(Name, false, false);
  R.BeginReply();
  R.Wire().PackBoolean(Exists);
  R.EndReply();
}

void DoTableSize(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  R.BeginReply();
  R.Wire().PackValue<int64_t>(Cursor.GetTableSize());
  R.EndReply();
}

}  // namespace

// True means the request was handled and its reply written. False comes before anything is read
// from the wire, so the caller can still offer the request to another family.
bool ServeRecordRequest(const TRequest& R, uint16_t Code) {
  switch (Code) {
    case REQUEST_APPENDRECORD:
    case REQUEST_MODIFYRECORD:
    case REQUEST_DELETERECORD: DoWrite(R, Code); return true;
    case REQUEST_CANCELRECORD:
      OpenCursor(R).CancelRecord();
      R.EmptyReply();
      return true;
    case REQUEST_FLUSHBUFFERS: DoFlushBuffers(R); return true;
    case REQUEST_FLUSHOSBUFFERS:
      OpenCursor(R).FlushOSBuffers();
      R.EmptyReply();
      return true;
    case REQUEST_REFRESH: DoRefresh(R); return true;
    case REQUEST_SETTOBOOKMARK: DoSetToBookmark(R); return true;
    case REQUEST_FIND: DoFind(R); return true;
    case REQUEST_LOCATE: DoLocate(R); return true;
    case REQUEST_SETRANGE: DoSetRange(R); return true;
    case REQUEST_RESETRANGE: DoResetRange(R); return true;
    // The braces give the reference its own scope; without them the later case labels would jump
    // past its initialization, which C++ rejects.
    case REQUEST_LOCKTABLE: {
      TDataCursor& Cursor = OpenCursor(R);
      Cursor.LockTable();
      ReplyCursorInfo(R, Cursor);
      return true;
    }
    case REQUEST_UNLOCKTABLE:
      OpenCursor(R).UnlockTable();
      R.EmptyReply();
      return true;
    case REQUEST_UNLOCKRECORD: DoUnlockRecord(R); return true;
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE: DoSemaphore(R, Code); return true;
    case REQUEST_GETDATAHEADER: DoGetDataHeader(R); return true;
    case REQUEST_TABLEEXISTS: DoTableExists(R); return true;
    case REQUEST_TABLESIZE: DoTableSize(R); return true;
    default: return false;
  }
}

}  // namespace qorvel
