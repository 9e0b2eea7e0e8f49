// Cursor requests: create, open (with the table's structure for the
// session's first open of a table), close, free, order, moves, reads with
// read-ahead, and the table's full-text parameters.
#include <memory>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "foundation/localestringlist.h"
#include "foundation/records.h"
#include "server/requests/requests.h"
#include "server/serverthread.h"
#include "server/session.h"
#include "storage/datadirectory.h"
#include "storage/datafile.h"
#include "storage/datatable.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

constexpr uint8_t RightRead = 0;
// Insert, update and delete: without any of them every table of the
// database is read-only for the session.
constexpr uint32_t WriteRights = 0b1110;

void PackHeader(TWireMessage& Wire, const auto& Header) {
  uint8_t Bytes[sizeof(Header)];
  StoreRecord(Header, Bytes);
  Wire.Pack(Bytes, sizeof(Bytes));
}

}  // namespace

// The table's structure, as the client's table reads it. The password item
// stays empty: the server deciphers the table itself and a client never
// needs the secret.
void PackTableInfo(const TRequest& R, TDataCursor& Cursor) {
  TWireMessage& Wire = R.Wire();
  TDataTable& Table = *Cursor.DataTable();
  const bool MayWrite = (Cursor.DataDirectory()->ServerRights() & WriteRights) != 0;
  Wire.PackBoolean(MayWrite ? Table.ReadOnly() : true);
  Wire.PackBoolean(Table.MarkedReadOnly());
  TDataHeader Header;
  std::string Password;
  Cursor.GetDataHeader(Header, Password);
  PackHeader(Wire, Header);
  if (R.PeerVersion() >= RemoteTablePasswordVersion) Wire.PackString("");
  uint8_t Definition[FieldDefinitionSize];
  for (uint16_t Pos = 1; Pos <= Table.GetFieldCount(); ++Pos) {
    StoreFieldDefinition(*Table.GetFieldDefinitionByPos(Pos), Definition);
    Wire.Pack(Definition, sizeof(Definition));
  }
  TIndexHeader IndexHeader;
  Table.IndexFile().GetHeader(IndexHeader);
  PackHeader(Wire, IndexHeader);
  for (int Slot = 0; Slot <= IndexHeader.IndexCount; ++Slot) PackHeader(Wire, Table.GetIndexDefinition(Slot));
  PackHeader(Wire, Table.GetIndexDefinition(TextIndexSlot));
  // The client's table reads a BLOB header only when it has BLOB fields.
  if (Table.GetBlobFieldCount() > 0) {
    TBlobHeader BlobHeader;
    Table.BlobFile().GetHeader(BlobHeader);
    PackHeader(Wire, BlobHeader);
  }
}

namespace {

void ReplyCursorInfo(const TRequest& R, TDataCursor& Cursor) {
  R.BeginReply();
  PackCursorInfo(R.Wire(), Cursor);
  R.EndReply();
}

void DoCreateCursor(const TRequest& R) {
  TDataDirectory& D = R.DataDirectory();
  auto Cursor = std::make_unique<TDataCursor>(&D, true);
  const int32_t Handle = R.Session.AddDataCursor(Cursor.get());
  Cursor.release();
  R.BeginReply();
  R.Wire().PackValue<int32_t>(Handle);
  R.EndReply();
}

void DoOpenCursor(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  R.Session.CheckRight(*Cursor.DataDirectory(), RightRead);
  std::string Name;
  R.Wire().UnpackString(Name);
  const bool Exclusive = R.Wire().UnpackBoolean();
  const bool ReadOnly = R.Wire().UnpackBoolean();
  Cursor.SetTableName(Name);
  Cursor.SetExclusive(Exclusive);
  Cursor.SetReadOnlyCursor(ReadOnly);
  Cursor.OpenCursor(true, false);
  Cursor.SetServerSynched(true);
  R.BeginReply();
  if (Cursor.DataTable()->ClientUseCount() == 1) PackTableInfo(R, Cursor);
  PackCursorInfo(R.Wire(), Cursor);
  R.Wire().PackValue<uint8_t>(Cursor.IndexPos());
  R.EndReply();
}

void DoCloseCursor(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  if (R.Session.IsStatementResult(&Cursor)) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  Cursor.CloseCursor(true);
  R.EmptyReply();
}

void DoFreeCursor(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  // A statement's result cursor belongs to its statement, which frees it.
  if (Cursor.ResultSet() || R.Session.IsStatementResult(&Cursor)) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  R.Session.RemoveDataCursor(&Cursor);
  delete &Cursor;
  R.EmptyReply();
}

void DoSetIndexName(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  UnpackPosition(R.Wire(), Cursor);
  std::string Name;
  R.Wire().UnpackString(Name);
  Cursor.SetIndexName(Name);
  ReplyCursorInfo(R, Cursor);
}

void DoMove(const TRequest& R, uint16_t Code) {
  TDataCursor& Cursor = R.Cursor();
  if (Cursor.DataTable() == nullptr) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  if (Code == REQUEST_SETTOBEGIN)
    Cursor.SetToBegin();
  else if (Code == REQUEST_SETTOEND)
    Cursor.SetToEnd();
  else
    Cursor.SetToRecordNumber(R.Wire().UnpackValue<int32_t>());
  Cursor.SetServerSynched(true);
  ReplyCursorInfo(R, Cursor);
}

void DoSetToDataCursor(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  UnpackPosition(R.Wire(), Cursor);
  TDataCursor& Source = R.Cursor();
  // The source's true client position, whatever the server read ahead.
  if (Source.DataTable() == nullptr) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  Source.SetServerSynched(false);
  UnpackPosition(R.Wire(), Source);
  Cursor.SetToDataCursor(Source);
  ReplyCursorInfo(R, Cursor);
}

void DoGetCurrentRecord(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  UnpackPosition(R.Wire(), Cursor);
  // The client's copy: its hash tells whether the record changed since.
  std::vector<uint8_t> Record(Cursor.RecordSize());
  R.Wire().Unpack(Record.data(), static_cast<int32_t>(Record.size()));
  const bool Lock = R.Wire().UnpackBoolean();
  const uint16_t Result = Cursor.GetCurrentRecord(Record.data(), Lock);
  if (Result != 0) Cursor.ClearRecord(Record.data());
  R.BeginReply();
  R.Wire().PackValue<uint16_t>(Result);
  PackCursorInfo(R.Wire(), Cursor);
  R.Wire().Pack(Record.data(), static_cast<int32_t>(Record.size()));
  R.EndReply();
}

void DoGetNextOrPriorRecord(const TRequest& R, uint16_t Code) {
  TDataCursor& Cursor = R.Cursor();
  UnpackPosition(R.Wire(), Cursor);
  const int32_t Count = R.Wire().UnpackValue<int32_t>();
  // Beyond the first record the server stands ahead of what the client
  // shows until its next positional request.
  if (Count > 1) Cursor.SetServerSynched(false);
  std::vector<uint8_t> Record(Cursor.RecordSize());
  R.BeginReply();
  for (int32_t I = 0; I < Count; ++I) {
    const uint16_t Result =
        Code == REQUEST_GETNEXTRECORD ? Cursor.GetNextRecord(Record.data()) : Cursor.GetPriorRecord(Record.data());
    if (Result != 0) Cursor.ClearRecord(Record.data());
    R.Wire().PackValue<uint16_t>(Result);
    PackCursorInfo(R.Wire(), Cursor);
    R.Wire().Pack(Record.data(), static_cast<int32_t>(Record.size()));
    if (Result != 0) break;
  }
  R.EndReply();
}

// The table's full-text parameters, the engine's defaults when it has none
// of its own.
void DoTextIndexParams(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  if (Cursor.DataTable() == nullptr) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  TLocaleStringList& StopWords = Cursor.GetTextStopWords();
  const TByteSet Space = Cursor.GetTextSpaceChars();
  const TByteSet Include = Cursor.GetTextIncludeChars();
  R.BeginReply();
  TDataCursor::PackTextIndexParams(R.Wire(), &StopWords, Space, Include);
  R.EndReply();
}

}  // namespace

bool ServeCursorRequest(const TRequest& R, uint16_t Code) {
  switch (Code) {
    case REQUEST_CREATECURSOR: DoCreateCursor(R); return true;
    case REQUEST_OPENCURSOR: DoOpenCursor(R); return true;
    case REQUEST_CLOSECURSOR: DoCloseCursor(R); return true;
    case REQUEST_FREECURSOR: DoFreeCursor(R); return true;
    case REQUEST_SETINDEXNAME: DoSetIndexName(R); return true;
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND:
    case REQUEST_SETTORECNO: DoMove(R, Code); return true;
    case REQUEST_SETTOCURSOR: DoSetToDataCursor(R); return true;
    case REQUEST_GETCURRECORD: DoGetCurrentRecord(R); return true;
    case REQUEST_GETNEXTRECORD:
    case REQUEST_GETPRIORRECORD: DoGetNextOrPriorRecord(R, Code); return true;
    case REQUEST_TEXTINDEXPARAMS: DoTextIndexParams(R); return true;
    default: return false;
  }
}

}  // namespace qorvel
