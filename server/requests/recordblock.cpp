// Record blocks: many records and their bookmarks in one exchange, read
// from an end, a record number, a bookmark or on from the current
// position; refreshed; and written from value lists or deleted by
// bookmark.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "server/requests/requests.h"
#include "server/serverthread.h"
#include "server/session.h"
#include "storage/datadirectory.h"
#include "foundation/datatypes.h"

namespace qorvel {

namespace {

// Moves many records between client and server in one exchange. ServeRecordBlockRequest sends each
// code to a handler that reads its items, makes one block call on the cursor and replies with the
// cursor info and the outcome. Reads, refreshes and deletes share TBlocks, which checks the
// requested count and holds records and bookmarks in two parallel buffers. Adds and updates
// instead turn a list of field values into a parameter record that points at BLOB values kept in
// local buffers. Rights are checked for the writes and deletes before their items are read.
constexpr uint8_t RightInsert = 1;
constexpr uint8_t RightUpdate = 2;
constexpr uint8_t RightDelete = 3;

// Decides which of two entry layouts DoWriteBlock reads: plain data of a fixed size, or a
// descriptor followed by a value of varying length.
bool IsBlobField(const TFieldDefinition& D) { return D.DataType == QORVEL_BLOB; }

// Refuses a cursor without an open table, since the record, bookmark and field sizes used by the
// handlers come from that table.
TDataCursor& OpenCursor(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  if (Cursor.DataTable() == nullptr) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  return Cursor;
}

// Both blocks of Count entries. A negative count reads nothing; one whose
// blocks could not be addressed is refused. For blocks the request itself
// carries, the count must match what the rest of the payload holds.
struct TBlocks {
  TBlocks(const TDataCursor& Cursor, int32_t Count, bool Carried, const TWireMessage& Wire)
      : RecordSize(Cursor.RecordSize()), BookmarkSize(Cursor.GetBookmarkSize()) {
    // Must come before the multiplication: the sizes are unsigned, so a negative count would turn
    // into a huge number.
    if (Count < 0) Count = 0;
    // Computed in 64 bits so the check itself does not wrap. For 1000 records of 200 bytes with
    // 24-byte bookmarks it gives 224000; since the sum of both blocks stays within int32_t, the
    // later casts of each block's size fit too.
    const int64_t Bytes = int64_t(Count) * (RecordSize + BookmarkSize);
    if (Bytes > std::numeric_limits<int32_t>::max() || (Carried && Bytes > Wire.RemainingReplySize()))
      DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
    // The parameter hides the member of the same name, so this-> is needed to keep the corrected
    // count.
    this->Count = Count;
    Records.resize(size_t(Count) * RecordSize);
    Bookmarks.resize(size_t(Count) * BookmarkSize);
  }
  void Unpack(TWireMessage& Wire) {
    Wire.Unpack(Records.data(), int32_t(Records.size()));
    Wire.Unpack(Bookmarks.data(), int32_t(Bookmarks.size()));
  }
  int32_t Count = 0;
  size_t RecordSize;
  size_t BookmarkSize;
  std::vector<uint8_t> Records;
  std::vector<uint8_t> Bookmarks;
};

void DoRead(const TRequest& R, uint16_t Code) {
  TDataCursor& Cursor = OpenCursor(R);
  TWireMessage& W = R.Wire();
  int32_t Offset = 0;
  std::vector<uint8_t> Bookmark;
  bool Restore = false;
  // The items before the count differ by code: an absolute read sends an offset; a bookmark read
  // sends an offset, a bookmark and the restore flag; the other reads send nothing. They must be
  // consumed first, or the count would be read from the wrong bytes.
  if (Code == REQUEST_READABSOLUTERECORDBLOCK) Offset = W.UnpackValue<int32_t>();
  if (Code == REQUEST_READBOOKMARKRECORDBLOCK) {
    Offset = W.UnpackValue<int32_t>();
    Bookmark.resize(Cursor.GetBookmarkSize());
    W.Unpack(Bookmark.data(), int32_t(Bookmark.size()));
    Restore = W.UnpackBoolean();
  }
  // Carried is false because a read request brings only the count, so the bytes left in it say
  // nothing about the size of the blocks to return.
  TBlocks Blocks(Cursor, W.UnpackValue<int32_t>(), false, W);
  int32_t Count = Blocks.Count;
  uint8_t* Records = Blocks.Records.data();
  uint8_t* Bookmarks = Blocks.Bookmarks.data();
  uint16_t Result = 0;
  switch (Code) {
    case REQUEST_READFIRSTRECORDBLOCK: Result = Cursor.ReadFirstRecordBlock(Count, Records, Bookmarks); break;
    case REQUEST_READNEXTRECORDBLOCK: Result = Cursor.ReadNextRecordBlock(Count, Records, Bookmarks); break;
    case REQUEST_READPRIORRECORDBLOCK: Result = Cursor.ReadPriorRecordBlock(Count, Records, Bookmarks); break;
    case REQUEST_READLASTRECORDBLOCK: Result = Cursor.ReadLastRecordBlock(Count, Records, Bookmarks); break;
    case REQUEST_READABSOLUTERECORDBLOCK:
      Result = Cursor.ReadAbsoluteRecordBlock(Offset, Count, Records, Bookmarks);
      break;
    default:
      Result = Cursor.ReadBookmarkRecordBlock(Offset, Bookmark.data(), Restore, Count, Records, Bookmarks);
      break;
  }
  // The buffers hold Blocks.Count entries, so the count left by the read is kept within that
  // before it sizes the reply. If 50 were asked for and 12 came back, 12 entries of each block are
  // packed.
  Count = std::clamp(Count, 0, Blocks.Count);
  R.BeginReply();
  // The read's result code travels as an item of the reply instead of being raised, so records
  // that were read still reach the client along with it.
  W.PackValue<uint16_t>(Result);
  PackCursorInfo(W, Cursor);
  W.PackValue<int32_t>(Count);
  W.Pack(Records, int32_t(size_t(Count) * Blocks.RecordSize));
  W.Pack(Bookmarks, int32_t(size_t(Count) * Blocks.BookmarkSize));
  R.EndReply();
}

// The client's blocks are refreshed in place and returned whole. The reply carries no count,
// because it has as many entries as the request; a negative count is treated as zero and gives
// empty blocks.
void DoRefreshBlock(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  TWireMessage& W = R.Wire();
  TBlocks Blocks(Cursor, W.UnpackValue<int32_t>(), true, W);
  Blocks.Unpack(W);
  Cursor.RefreshRecordBlock(Blocks.Count, Blocks.Records.data(), Blocks.Bookmarks.data());
  R.BeginReply();
  PackCursorInfo(W, Cursor);
  W.Pack(Blocks.Records.data(), int32_t(Blocks.Records.size()));
  W.Pack(Blocks.Bookmarks.data(), int32_t(Blocks.Bookmarks.size()));
  R.EndReply();
}

void DoDeleteBlock(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  R.Session.CheckRight(*Cursor.DataDirectory(), RightDelete);
  TWireMessage& W = R.Wire();
  TBlocks Blocks(Cursor, W.UnpackValue<int32_t>(), true, W);
  Blocks.Unpack(W);
  // Reported apart from the block count, since fewer records may be deleted than were sent. The
  // records go back in full either way, without their bookmarks.
  int32_t Deleted = 0;
  Cursor.DeleteRecordBlock(Blocks.Count, Deleted, Blocks.Records.data(), Blocks.Bookmarks.data());
  R.BeginReply();
  PackCursorInfo(W, Cursor);
  W.PackValue<int32_t>(Deleted);
  W.Pack(Blocks.Records.data(), int32_t(Blocks.Records.size()));
  R.EndReply();
}

// The value list becomes the engine's parameter record: each entry as it
// came, a BLOB entry with the address of a server buffer holding the value
// in place of the sender's address.
void DoWriteBlock(const TRequest& R, uint16_t Code) {
  TDataCursor& Cursor = OpenCursor(R);
  R.Session.CheckRight(*Cursor.DataDirectory(), Code == REQUEST_ADDRECORDBLOCK ? RightInsert : RightUpdate);
  TWireMessage& W = R.Wire();
  std::vector<uint8_t> Record(Cursor.RecordSize());
  std::vector<uint8_t> Bookmark(Cursor.GetBookmarkSize());
  W.Unpack(Record.data(), int32_t(Record.size()));
  W.Unpack(Bookmark.data(), int32_t(Bookmark.size()));
  // Sized by the cursor for the server's own layout, in which a BLOB entry has a different size
  // from its descriptor on the wire.
  std::vector<uint8_t> Params(Cursor.GetParamRecordSize());
  // Owns the BLOB values whose addresses are written into Params, so it must live until the add or
  // update call has returned.
  std::vector<std::vector<uint8_t>> Values;
  Values.reserve(Cursor.FieldCount());
  uint8_t* P = Params.data();
  // Field positions start at 1. Entries have no names or numbers on the wire, so the order of
  // positions alone matches each value to its field.
  for (uint16_t Pos = 1; Pos <= Cursor.FieldCount(); ++Pos) {
    const TFieldDefinition& D = *Cursor.GetFieldDefinitionByPos(Pos);
    if (!IsBlobField(D)) {
      // A plain entry is one leading byte plus the data: a field with DataSize 4 takes 5 bytes,
      // both on the wire and in Params.
      W.Unpack(P, 1 + D.DataSize);
      P += size_t(1) + D.DataSize;
      continue;
    }
    uint8_t Descriptor[TDataCursor::WireBlobDescriptorSize] = {};
    W.Unpack(Descriptor, int32_t(sizeof(Descriptor)));
    int32_t Length = 0;
    // The length follows the descriptor's first byte. What comes after it is the sender's address,
    // which means nothing in this process and is never used.
    std::memcpy(&Length, Descriptor + 1, 4);
    if (Length < 0 || Length > W.RemainingReplySize()) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
    std::vector<uint8_t>& Value = Values.emplace_back(size_t(Length));
    if (W.Unpack(Value.data(), Length) != Length) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
    const uint8_t* Address = Value.data();
    P[0] = Descriptor[0];
    std::memcpy(P + 1, &Length, 4);
    // The entry becomes the leading byte, the length at offset 1 and the server address at offset
    // 5. memcpy is used because these offsets need not be aligned for an integer or a pointer.
    std::memcpy(P + 5, &Address, sizeof(Address));
    P += TDataCursor::BlobParamDescriptorSize;
  }
  int32_t Written = 0;
  if (Code == REQUEST_ADDRECORDBLOCK)
    Cursor.AddRecordBlock(Written, Params.data(), Record.data(), Bookmark.data());
  else
    Cursor.UpdateRecordBlock(Written, Params.data(), Record.data(), Bookmark.data());
  // The record and bookmark buffers passed to the cursor are sent back after the call, so the
  // client gets whatever the write left in them.
  R.BeginReply();
  PackCursorInfo(W, Cursor);
  W.PackValue<int32_t>(Written);
  W.Pack(Record.data(), int32_t(Record.size()));
  W.Pack(Bookmark.data(), int32_t(Bookmark.size()));
  R.EndReply();
}

}  // namespace

// Returns false for a foreign code before touching the wire. DoRead relies on this list: its
// default branch treats any code it does not name as a bookmark read.
bool ServeRecordBlockRequest(const TRequest& R, uint16_t Code) {
  switch (Code) {
    case REQUEST_READFIRSTRECORDBLOCK:
    case REQUEST_READNEXTRECORDBLOCK:
    case REQUEST_READPRIORRECORDBLOCK:
    case REQUEST_READLASTRECORDBLOCK:
    case REQUEST_READABSOLUTERECORDBLOCK:
    case REQUEST_READBOOKMARKRECORDBLOCK: DoRead(R, Code); return true;
    case REQUEST_REFRESHRECORDBLOCK: DoRefreshBlock(R); return true;
    case REQUEST_ADDRECORDBLOCK:
    case REQUEST_UPDATERECORDBLOCK: DoWriteBlock(R, Code); return true;
    case REQUEST_DELETERECORDBLOCK: DoDeleteBlock(R); return true;
    default: return false;
  }
}

}  // namespace qorvel
