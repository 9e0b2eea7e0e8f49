/*
 * Common steps of the request handlers: turning handles from the message into session objects,
 * framing replies, and moving text lists and cursor positions over the wire. Requests and replies
 * go through the thread's one wire message, and the handlers read their items before BeginReply.
 * Items carry no names here, so the order of the calls is the layout both sides must agree on.
 */
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/wire/wiremessage.h"
#include "server/requests/requests.h"
#include "server/serverthread.h"
#include "server/session.h"
#include "storage/datatable.h"

namespace qorvel {

TWireMessage& TRequest::Wire() const { return Thread.Wire(); }
int64_t TRequest::PeerVersion() const { return Thread.ClientVersion(); }

TDataDirectory& TRequest::DataDirectory() const {
  return TServerThread::FindDataDirectory(Session, Wire().UnpackValue<int32_t>());
}

// Each call consumes the next handle from the message, so a handler calls it once per cursor and
// keeps the reference; a request naming two cursors calls it twice, in wire order.
TDataCursor& TRequest::Cursor() const { return TServerThread::FindDataCursor(Session, Wire().UnpackValue<int32_t>()); }

void TRequest::BeginReply() const {
  Wire().SetResultCode(0);
  Wire().BeginPack();
}

void TRequest::EndReply() const { Wire().EndPack(); }

void TRequest::EmptyReply() const {
  BeginReply();
  EndReply();
}

std::vector<std::string> TRequest::UnpackTextList() const {
  const int32_t Count = Wire().UnpackValue<int32_t>();
  // Each text takes at least its length item.
  if (Count < 0 || Count > Wire().RemainingReplySize()) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
  // Allocated only after the count has passed the check, so a false count cannot demand a huge
  // list; a count of 0 yields an empty one.
  std::vector<std::string> Texts(static_cast<size_t>(Count));
  for (std::string& Text : Texts) Wire().UnpackString(Text);
  return Texts;
}

void TRequest::PackTextList(const std::vector<std::string>& Texts) const {
  Wire().PackValue<int32_t>(static_cast<int32_t>(Texts.size()));
  for (const std::string& Text : Texts) Wire().PackString(Text);
}

// Needs a cursor with an open table, since DataTable() is dereferenced unchecked.
void PackCursorInfo(TWireMessage& Wire, TDataCursor& Cursor) {
  TDataTable& Table = *Cursor.DataTable();
  Wire.PackValue<int32_t>(Cursor.GetRecordNumber());
  Wire.PackValue<int32_t>(Cursor.GetPhysicalRecordNumber());
  Wire.PackValue<int32_t>(Cursor.GetRecordCount());
  // One less than the next ending record: 11 is sent as 10.
  Wire.PackValue<int32_t>(Table.DataFile().GetNextEndingRecord() - 1);
  Wire.PackValue<int32_t>(Table.GetLastAutoIncID());
  Wire.PackValue<double>(Table.GetLastUpdated());
  Wire.PackValue<int32_t>(Cursor.GetTotalRecordCount());
  std::vector<uint8_t> Bookmark(Cursor.GetBookmarkSize());
  Cursor.GetBookmark(Bookmark.data());
  Wire.Pack(Bookmark.data(), static_cast<int32_t>(Bookmark.size()));
  Wire.PackBoolean(Cursor.BOF());
  Wire.PackBoolean(Cursor.EOF_());
}

void UnpackPosition(TWireMessage& Wire, TDataCursor& Cursor) {
  // Comes before any use of the cursor's bookmark size, and spares callers their own check for an
  // open table.
  if (Cursor.DataTable() == nullptr) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  // A shorter bookmark item leaves the rest cleared; a longer one is cut.
  std::vector<uint8_t> Bookmark(Cursor.GetBookmarkSize());
  Wire.Unpack(Bookmark.data(), static_cast<int32_t>(Bookmark.size()));
  const bool WasBOF = Wire.UnpackBoolean();
  const bool WasEOF = Wire.UnpackBoolean();
  Cursor.VerifyBookmarkPosition(Bookmark.data(), WasBOF, WasEOF);
}

}  // namespace qorvel
