// The remote road of the cursor: a cursor of a remote session has no table
// files, so each operation becomes one request to the server's cursor of the
// same class (named by FRemoteID). The server answers with the results and
// the refreshed cursor state, or with callbacks that are served here while
// the request waits. A reply with several records is kept as a saved copy
// from which the following next or prior reads are answered.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "cursor/datacursor.h"
#include "cursor/filters/filter.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "expr/exptoken.h"
#include "expr/packedtokens.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "storage/blobbuffer.h"

namespace qorvel {

namespace {

// Callback replies of a server while a cursor request runs (the session
// itself answers the password and procedure-progress callbacks).
constexpr uint16_t CallbackFilterRecord = 1;
constexpr uint16_t CallbackProgress = 2;
constexpr uint16_t CallbackSteppedProgress = 4;
constexpr uint16_t CallbackLog = 5;
constexpr uint16_t CallbackDataLost = 6;
constexpr uint16_t CallbackCacheError = 8;

// Server versions that changed what a cursor reply or callback carries.
constexpr int64_t VersionCallbackCursorHandle = 44000;
constexpr int64_t VersionCacheErrorRetrying = 41900;
constexpr int64_t VersionFilterExecutionTime = 40600;
constexpr int64_t VersionFilterCostsFlag = 41100;
constexpr int64_t VersionOldTokenKinds = 40500;

constexpr int32_t ReplyHeaderSize = 27;
constexpr uint8_t BlobModeWrite = 2;
// SaveReceiveBuffer sets the first read offset to ReplyHeaderSize, so the struct must occupy
// exactly the 27 bytes that precede the first item; a padded struct would fail here at compile
// time.
static_assert(sizeof(TReplyHeader) == ReplyHeaderSize);

// Requests that never move the cursor: they keep FLastRequestHeader.
bool KeepsLastRequest(uint16_t Code) {
  // A request listed here can run between two next or prior reads without replacing the header
  // that Send keeps for the cursor. A code that changes the position must stay out of this list,
  // because records saved from an earlier position would then count as still current.
  switch (Code) {
    case REQUEST_FLUSHBUFFERS:
    case REQUEST_FLUSHOSBUFFERS:
    case REQUEST_UNLOCKTABLE:
    case REQUEST_UNLOCKRECORD:
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE:
    case REQUEST_GETDATAHEADER:
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_FREEALLBLOBS:
    case REQUEST_GETBLOB:
    case REQUEST_PUTBLOB:
    case REQUEST_TRUNCATEBLOB:
    case REQUEST_GETBLOBSIZE:
    case REQUEST_TEXTINDEXPARAMS:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER:
    // The answer to a callback is sent while another request is still being served, so it must not
    // take the place of that request's header.
    case REQUEST_CALLBACKRESPONSE:
      return true;
    default:
      return false;
  }
}

// Raises one of the two error codes on which DropOnMalformedReply disconnects. It is used for a
// reply whose counts, sizes or values do not fit, and it does not return, so the code after a
// failed check may rely on the check having passed.
[[noreturn]] void RaiseReplyError() { DataEngine()->RaiseError(QORVEL_UNCOMPRESS, {}); }

}  // namespace

// -- Framing ------------------------------------------------------------------------------------------

void TDataCursor::StartRemoteRequest() { GetDataSession()->StartRemoteRequest(); }
// Has to be reached on every path that follows StartRemoteRequest, which is why the callers catch
// everything, end the request and rethrow.
void TDataCursor::EndRemoteRequest() { GetDataSession()->EndRemoteRequest(); }
void TDataCursor::CheckForConnection() { GetDataSession()->CheckForConnection(true); }
TWireMessage& TDataCursor::RemoteWire() const { return GetDataSession()->Wire(); }
void TDataCursor::SetRequestCode(uint16_t Code) { GetDataSession()->SetRequestCode(Code); }
uint16_t TDataCursor::GetResultCode() const { return GetDataSession()->GetResultCode(); }
void TDataCursor::BeginPack() { GetDataSession()->BeginPack(); }
void TDataCursor::Pack(const void* Buffer, int32_t Size) { GetDataSession()->Pack(Buffer, Size); }
void TDataCursor::PackString(const std::string& Value) { GetDataSession()->PackString(Value); }
void TDataCursor::EndPack() { GetDataSession()->EndPack(); }

// Reads answered from the saved reply move the cursor on this side without telling the server. A
// request that depends on the current position therefore carries the bookmark and both end flags
// along. The order of the three items is part of the request format.
void TDataCursor::PackPosition() {
  Pack(FBookmarkBuffer.data(), GetBookmarkSize());
  PackBoolean(FBOF);
  PackBoolean(FEOF);
}

// Sends through the session and then copies the session's request header into the cursor, except
// for the codes in KeepsLastRequest. ReadMoreRecords later compares the last request code to
// decide whether the saved records still belong to the same direction of reading.
void TDataCursor::Send() {
  TDataSession* Session = GetDataSession();
  const uint16_t Code = Session->GetRequestCode();
  Session->Send();
  if (!KeepsLastRequest(Code)) FLastRequestHeader = Session->FLastRequestHeader;
}

// Waits for the final reply of a request. Each callback that arrives first is served and the wait
// goes on, so one request may pass through this loop many times. A callback type that
// ServeCallback does not know ends the wait with the callback result code still set.
void TDataCursor::Receive() {
  TDataSession* Session = GetDataSession();
  for (;;) {
    uint16_t CallbackType = 0;
    Session->Receive(CallbackType);
    if (Session->GetResultCode() != QORVEL_REMOTECALLBACK) return;
    if (!ServeCallback(CallbackType)) return;
  }
}

// Reads the items of one callback, runs the matching handler and, where the server expects one,
// sends an answer. The progress and log callbacks are one-way and send nothing back. Returns false
// only for an unknown type. The items must be unpacked in the order shown, since each read takes
// the next one.
bool TDataCursor::ServeCallback(uint16_t CallbackType) {
  TDataSession* Session = GetDataSession();
  TWireMessage& Wire = RemoteWire();
  try {
    switch (CallbackType) {
      case CallbackFilterRecord: {
        std::vector<uint8_t> Record(FRecordSize);
        const int32_t Length = Unpack(Record.data(), FRecordSize);
        const int32_t RecordNumber = UnpackValue<int32_t>();
        const int32_t Handle =
            GetRemoteEngineVersion() >= VersionCallbackCursorHandle ? UnpackValue<int32_t>() : FRemoteID;
        bool Answer = false;
        auto* Target = dynamic_cast<TDataCursor*>(FDataDirectory->FindCursorByRemoteID(Handle));
        // Without an open cursor under that handle the answer stays false, but it is still sent,
        // because the server waits for it.
        if (Target != nullptr && Target->FIsOpen) {
          // The asking cursor reads its own record size; what the item did
          // not carry stays zero.
          std::vector<uint8_t> Buffer(std::max<size_t>(Target->FRecordSize, 1), 0);
          // The sizes of the two cursors may differ. With 40 bytes received and a target record of
          // 60, the last 20 bytes stay zero; with 60 received and a target of 40, only the first
          // 40 are copied.
          std::memcpy(Buffer.data(), Record.data(), std::min<size_t>(size_t(Length), Target->FRecordSize));
          Session->CallDuringExchange([&] { Answer = Target->ExecuteCallbackFilter(Buffer.data(), RecordNumber); });
        }
        SetRequestCode(REQUEST_CALLBACKRESPONSE);
        BeginPack();
        PackBoolean(Answer);
        EndPack();
        Send();
        break;
      }
      case CallbackProgress: {
        const uint16_t PercentDone = UnpackValue<uint16_t>();
        Session->CallDuringExchange([&] { DoProgress(PercentDone); });
        break;
      }
      case CallbackSteppedProgress: {
        std::string Step;
        UnpackString(Step);
        const uint16_t PercentDone = UnpackValue<uint16_t>();
        Session->CallDuringExchange([&] { DoSteppedProgress(Step, PercentDone); });
        break;
      }
      case CallbackLog: {
        std::string Line;
        UnpackString(Line);
        Session->CallDuringExchange([&] { DoLog(Line); });
        break;
      }
      case CallbackDataLost: {
        const uint8_t Cause = UnpackValue<uint8_t>();
        std::string Context;
        UnpackString(Context);
        // Both flags arrive with values chosen by the server, and they go back as they stand after
        // the handler has run. Without a change by the handler, the server gets its own values
        // again.
        bool Continue = UnpackBoolean();
        bool StopAsking = UnpackBoolean();
        Session->CallDuringExchange([&] { DoDataLost(Cause, Context, Continue, StopAsking); });
        SetRequestCode(REQUEST_CALLBACKRESPONSE);
        BeginPack();
        PackBoolean(Continue);
        PackBoolean(StopAsking);
        EndPack();
        Send();
        break;
      }
      case CallbackCacheError: {
        std::vector<uint8_t> Record(FRecordSize), OldRecord(FRecordSize);
        Unpack(Record.data(), FRecordSize);
        Unpack(OldRecord.data(), FRecordSize);
        const int32_t RecordNumber = UnpackValue<int32_t>();
        const uint8_t OperationType = UnpackValue<uint8_t>();
        // The version test comes first on purpose: an older server sends no such item, and the
        // short circuit keeps UnpackBoolean from consuming the start of the exception that
        // follows.
        const bool Retrying = GetRemoteEngineVersion() >= VersionCacheErrorRetrying && UnpackBoolean();
        // The server's error, read whole, goes to this cursor's cache-error
        // callback, whose answer the server takes (without one: fail).
        uint8_t Response = 0;
        try {
          // UnpackException reports the error it has read by throwing it, so the normal way on is
          // through the catch below, where the error is handed to the callback as an argument.
          Wire.UnpackException(Session->GetRemoteLocation());
        } catch (const EQORVELEngineError& E) {
          Session->CallDuringExchange([&] {
            CacheError(RecordNumber, Record.data(), OldRecord.data(), E, OperationType, Retrying, Response);
          });
        }
        SetRequestCode(REQUEST_CALLBACKRESPONSE);
        BeginPack();
        PackValue<uint8_t>(Response);
        EndPack();
        Send();
        break;
      }
      default:
        return false;
    }
  } catch (const EQORVELEngineError& E) {
    // A callback the client cannot read also leaves the server waiting for
    // an answer that will not come.
    DropOnMalformedReply(E);
    throw;
  }
  return true;
}

void TDataCursor::SendReceive() {
  Send();
  Receive();
}

void TDataCursor::CheckForException() { GetDataSession()->CheckForException(); }

void TDataCursor::UnpackException() { RemoteWire().UnpackException(GetDataSession()->GetRemoteLocation()); }

// The returned length is that of the item. One that exceeds the capacity is an error, but a
// shorter one is accepted, so a caller that needs a full value must compare the length or use
// UnpackExactly.
int32_t TDataCursor::Unpack(void* Buffer, int32_t Capacity) {
  const int32_t Length = GetDataSession()->Unpack(Buffer, Capacity);
  if (Length > Capacity) RaiseReplyError();
  return Length;
}

int32_t TDataCursor::UnpackString(std::string& Value) { return GetDataSession()->UnpackString(Value); }

void TDataCursor::UnpackExactly(void* Buffer, int32_t Size) {
  if (Unpack(Buffer, Size) != Size) RaiseReplyError();
}

void TDataCursor::DropOnMalformedReply(const EQORVELEngineError& E) {
  // A reply out of step with its own sizes: the stream cannot be trusted
  // any further.
  if (E.ErrorCode == QORVEL_UNCOMPRESS || E.ErrorCode == QORVEL_HEADERCORRUPT) GetDataSession()->Disconnect();
}

// The common frame of most cursor requests: it packs the cursor's server handle, then the position
// if asked for, then the items of PackItems, and it calls ReadReply only after the server's result
// has been checked. State changed inside ReadReply is therefore left alone when the server refuses
// the request. Both callbacks may be empty. Errors end the request and reach the caller.
void TDataCursor::RemoteRequest(uint16_t Code, bool WithPosition, const std::function<void()>& PackItems,
                                const std::function<void()>& ReadReply) {
  StartRemoteRequest();
  bool Reading = false;
  try {
    CheckForConnection();
    SetRequestCode(Code);
    BeginPack();
    PackValue<int32_t>(FRemoteID);
    if (WithPosition) PackPosition();
    if (PackItems) PackItems();
    EndPack();
    SendReceive();
    CheckForException();
    // Separates an error the server reported from one met while reading its reply. Only the latter
    // may drop the connection, even if the server's own error happens to carry the same code.
    Reading = true;
    if (ReadReply) ReadReply();
  } catch (const EQORVELEngineError& E) {
    if (Reading) DropOnMalformedReply(E);
    EndRemoteRequest();
    throw;
  } catch (...) {
    EndRemoteRequest();
    throw;
  }
  EndRemoteRequest();
}

// -- Saved reply ----------------------------------------------------------------------------------------

void TDataCursor::ResizeLocalReceiveBuffer(int32_t Size) {
  // A size of zero or less drops the saved reply completely. Clearing the header and the offset as
  // well makes RemainingLocalReplySize return 0, so ReadMoreRecords asks the server again. The
  // shrink gives the memory back, which clear alone does not do.
  if (Size <= 0) {
    FLocalReceiveBuffer.clear();
    FLocalReceiveBuffer.shrink_to_fit();
    FLocalReceiveBufferSize = 0;
    FLocalReplyHeader = TReplyHeader{};
    FLocalUnpackPos = 0;
    return;
  }
  FLocalReceiveBuffer.resize(size_t(Size));
  FLocalReceiveBufferSize = Size;
}

// Copies the current reply out of the session's receive buffer, so that its records outlive the
// request. It has to run before EndRemoteRequest, since that buffer belongs to the session and
// serves its other requests too.
void TDataCursor::SaveReceiveBuffer() {
  TDataSession* Session = GetDataSession();
  // The reply as decoded: its header followed by the items.
  const int32_t Total = std::min(Session->Wire().ReceivedHeader().TotalSize, Session->GetReceiveBufferSize());
  if (Total < ReplyHeaderSize) RaiseReplyError();
  ResizeLocalReceiveBuffer(Total);
  std::memcpy(FLocalReceiveBuffer.data(), Session->GetReceiveBuffer(), size_t(Total));
  FLocalReplyHeader = ToReplyHeader(Session->Wire().ReceivedHeader());
  // The saved header takes the number of bytes really copied, not the size the reply announced, so
  // later bounds checks match the buffer.
  FLocalReplyHeader.TotalReplySize = Total;
  // The items start right behind the 27 header bytes.
  FLocalUnpackPos = ReplyHeaderSize;
}

int32_t TDataCursor::RemainingLocalReplySize() const {
  // Returns 0 both for a reply read to its end and for one that was dropped, so a caller need not
  // tell the two apart.
  return std::max(0, FLocalReplyHeader.TotalReplySize.Get() - FLocalUnpackPos);
}

// Lengths and positions are compared in 64 bits: a length the peer sent
// never wraps a bound.
int32_t TDataCursor::LocalUnpack(void* Buffer, int32_t Capacity) {
  const int64_t Total = std::min<int64_t>(FLocalReplyHeader.TotalReplySize.Get(), FLocalReceiveBufferSize);
  // An offset below the header size means that no reply is saved. The second test makes sure that
  // the four length bytes themselves lie inside the reply before they are read.
  if (FLocalUnpackPos < ReplyHeaderSize || Total < int64_t(FLocalUnpackPos) + 4) RaiseReplyError();
  int32_t Length = 0;
  // Each item is a little-endian 32-bit length followed by that many bytes. At offset 27 with a
  // length of 2, the length occupies 27 to 30, the value 31 and 32, and the next item starts at
  // 33.
  std::memcpy(&Length, FLocalReceiveBuffer.data() + FLocalUnpackPos, 4);
  Length = LEInt32(Length).Get();
  if (Length < 0 || Total < int64_t(FLocalUnpackPos) + 4 + Length) RaiseReplyError();
  // The capacity counts only when there is a buffer to fill; a null buffer passes over the item,
  // whatever its length. The offset moves only after all checks, so a failed read leaves it where
  // it was.
  if (Buffer != nullptr && Length > Capacity) RaiseReplyError();
  if (Buffer != nullptr && Length > 0)
    std::memcpy(Buffer, FLocalReceiveBuffer.data() + FLocalUnpackPos + 4, size_t(Length));
  FLocalUnpackPos += 4 + Length;
  return Length;
}

// Steps over one item without copying it. This keeps the following items in step when the value is
// not wanted.
int32_t TDataCursor::SkipLocalUnpack() { return LocalUnpack(nullptr, 0); }

void TDataCursor::LocalUnpackExactly(void* Buffer, int32_t Size) {
  if (LocalUnpack(Buffer, Size) != Size) RaiseReplyError();
}

// True when the next read has to go to the server: either the saved records are used up, or the
// last request was of another kind. A prior read after a next read thus fetches anew, since the
// saved records run in the wrong direction.
bool TDataCursor::ReadMoreRecords(uint16_t RequestCode) {
  return RemainingLocalReplySize() <= 0 || GetLastRequestCode() != RequestCode;
}

// -- Cursor state and table information ---------------------------------------------------------------

void TDataCursor::UnpackCursorInfo() {
  FSequenceNumber = UnpackValue<int32_t>();
  FCurRecordNumber = UnpackValue<int32_t>();
  FRecordCount = UnpackValue<int32_t>();
  UnpackVariableTableInfo();
  // The whole buffer is offered as capacity, not the current bookmark size, and a shorter bookmark
  // is accepted, because its length depends on the order the server's cursor is in.
  Unpack(FBookmarkBuffer.data(), int32_t(FBookmarkBuffer.size()));
  FBOF = UnpackBoolean();
  FEOF = UnpackBoolean();
}

void TDataCursor::LocalUnpackCursorInfo() {
  FSequenceNumber = LocalUnpackValue<int32_t>();
  FCurRecordNumber = LocalUnpackValue<int32_t>();
  FRecordCount = LocalUnpackValue<int32_t>();
  LocalUnpackVariableTableInfo();
  LocalUnpack(FBookmarkBuffer.data(), int32_t(FBookmarkBuffer.size()));
  // The flags are read as single bytes, and anything other than zero counts as true.
  FBOF = LocalUnpackValue<uint8_t>() != 0;
  FEOF = LocalUnpackValue<uint8_t>() != 0;
}

void TDataCursor::UnpackStaticTableInfo() { FDataTable->UnpackStaticTableInfo(); }

void TDataCursor::UnpackVariableTableInfo() { FDataTable->UnpackVariableTableInfo(); }

void TDataCursor::LocalUnpackVariableTableInfo() {
  // These four values are taken out of the saved reply here and handed to the table as arguments.
  // Their order has to match the layout the server packs, since the types alone would not reveal a
  // swap of two integers.
  const int32_t NumRecords = LocalUnpackValue<int32_t>();
  const int32_t LastAutoIncID = LocalUnpackValue<int32_t>();
  const double LastUpdated = LocalUnpackValue<double>();
  const int32_t RecordCount = LocalUnpackValue<int32_t>();
  FDataTable->LocalUnpackVariableTableInfo(NumRecords, LastAutoIncID, LastUpdated, RecordCount);
}

void TDataCursor::UnpackResultSetInfo() {
  // The server has already created this cursor, so its handle comes with the reply and
  // RemoteCreateCursor is not needed. The last two flags decide in RemoteOpenCursor whether static
  // table information is read, so they have to be set before that call.
  FRemoteID = UnpackValue<int32_t>();
  std::string Name;
  UnpackString(Name);
  SetTableName(Name);
  FExclusive = UnpackBoolean();
  FTemporary = UnpackBoolean();
  FResultSet = UnpackBoolean();
  FSourceTable = UnpackBoolean();
}

namespace {

// Bridges the verifier's plain function callback to the cursor. ClientData is the cursor that
// UnpackComputedFieldTree passes to SetFieldCallback, so the cast holds only for that
// registration.
bool VerifyComputedField(void* ClientData, TExpToken* Node) {
  return static_cast<TDataCursor*>(ClientData)->VerifyFilterFieldData(Node);
}

}  // namespace

// The tree of a computed column comes from the peer: it passes the same gate
// as a filter a server receives, the node check and a verification against
// this cursor's table, before anything evaluates it. Whatever it fails on is
// a reply the client does not take.
TExpToken* TDataCursor::UnpackComputedFieldTree(const uint8_t* Packed, int32_t Size) {
  const auto Verify = [this](TExpToken* Root) {
    TExpressionVerifier V(nullptr);
    V.FErrorCode = QORVEL_UNCOMPRESS;
    V.FErrorDBName = GetProperDataDirectoryName();
    V.FErrorTableName = FTableName;
    V.SetFieldCallback(this, VerifyComputedField);
    V.VerifyExpression(Root, false, true);
  };
  try {
    return UnpackCheckedExpressionTokens(Packed, Size, GetRemoteEngineVersion(), TParseOptions{pmAllowExtPredicates},
                                         Verify, QORVEL_UNCOMPRESS);
  } catch (const EQORVELEngineError& E) {
    // An error that already has the reply code passes through unchanged. Others are raised again
    // under that code with their message kept, because DropOnMalformedReply acts on the code
    // alone.
    if (E.ErrorCode == QORVEL_UNCOMPRESS) throw;
    DataEngine()->RaiseError(QORVEL_UNCOMPRESS, {.DatabaseName = GetProperDataDirectoryName(),
                                                 .TableName = FTableName,
                                                 .Message = E.ErrorMessage});
  }
}

void TDataCursor::UnpackResultSetFields() {
  const uint16_t Count = UnpackValue<uint16_t>();
  // Checked before the vector is sized, so that a count out of range costs no allocation.
  if (Count > MaxCursorFields) RaiseReplyError();
  std::vector<TFieldDefinition> Fields(Count);
  try {
    uint8_t Bytes[768];
    for (TFieldDefinition& Field : Fields) {
      UnpackExactly(Bytes, 768);
      Field = LoadFieldDefinition(Bytes);
      // A tree follows only for a computed column; for a plain one the next item is already the
      // next field definition.
      if (Field.ExpressionField == 0) continue;
      const int32_t Size = UnpackValue<int32_t>();
      // The size is compared with what is left of the reply before the buffer is allocated. A size
      // of 0 passes and leaves the field without a tree.
      if (Size < 0 || Size > RemoteWire().RemainingReplySize()) RaiseReplyError();
      std::vector<uint8_t> Packed(static_cast<size_t>(Size));
      UnpackExactly(Packed.data(), Size);
      if (Size > 0) Field.ExpressionTokens = UnpackComputedFieldTree(Packed.data(), Size);
    }
    // The cursor's copies take the trees over.
    SetFieldMapping(Count, Fields.data());
  } catch (...) {
    // Until SetFieldMapping has succeeded, the trees unpacked so far belong to this function.
    // Fields that were not reached still hold a null pointer and are passed over.
    for (TFieldDefinition& Field : Fields)
      if (Field.ExpressionTokens != nullptr) FreeExpressionTokens(Field.ExpressionTokens);
    throw;
  }
}

void TDataCursor::UnpackResultSetCursorInfo() {
  UnpackCursorInfo();
  const uint8_t Position = UnpackValue<uint8_t>();
  // Positions from 0 up to and including the index count are valid, besides the special
  // PhysicalIndexPos. With three indexes, 0 to 3 pass and 4 is refused.
  if (Position != PhysicalIndexPos && Position > GetIndexCount()) RaiseReplyError();
  InternalSetIndexPos(Position);
}

// The first callback filter that has a function decides alone, and later ones are not asked.
// Without such a filter the result is false, which is also what ServeCallback answers for an
// unknown cursor.
bool TDataCursor::ExecuteCallbackFilter(const uint8_t* RecordBuffer, int32_t RecordNumber) {
  for (TFilter* Filter : FFilters)
    if (Filter->FIsCallbackFilter && Filter->FCallbackFunction != nullptr)
      return Filter->FCallbackFunction(Filter->FClientData, this, FRecordSize, RecordBuffer, RecordNumber);
  return false;
}

int32_t TDataCursor::GetProgressPercent() const { return GetDataSession()->GetProgressPercent(); }
int64_t TDataCursor::GetRemoteEngineVersion() const { return FDataDirectory->RemoteEngineVersion(); }
int32_t TDataCursor::GetRemoteEngineBuildNumber() const { return FDataDirectory->RemoteEngineBuildNumber(); }

// -- Life ------------------------------------------------------------------------------------------------

void TDataCursor::RemoteCreateCursor() {
  // Does not go through RemoteRequest, because the first item here is the handle of the data
  // directory: the cursor has no handle of its own until this reply is read.
  StartRemoteRequest();
  try {
    CheckForConnection();
    SetRequestCode(REQUEST_CREATECURSOR);
    BeginPack();
    PackValue<int32_t>(FDataDirectory->FRemoteID);
    EndPack();
    SendReceive();
    CheckForException();
    try {
      // This handle identifies the cursor in all later requests. RemoteFreeCursor takes 0 to mean
      // that no server cursor exists.
      FRemoteID = UnpackValue<int32_t>();
    } catch (const EQORVELEngineError& E) {
      DropOnMalformedReply(E);
      throw;
    }
  } catch (...) {
    EndRemoteRequest();
    throw;
  }
  EndRemoteRequest();
}

// Opens the server's cursor, or adopts a reply the caller has already received, and then sets up
// the local state from the table. The request is ended only if it was started here; with
// NoRemoteCall that remains the caller's duty, on errors too.
void TDataCursor::RemoteOpenCursor(bool NoRemoteCall) {
  uint8_t Position = 0;
  // With NoRemoteCall the caller holds the reply (a statement's result) and
  // the request lock it was received under.
  if (!NoRemoteCall) StartRemoteRequest();
  try {
    if (!NoRemoteCall) {
      CheckForConnection();
      SetRequestCode(REQUEST_OPENCURSOR);
      BeginPack();
      PackValue<int32_t>(FRemoteID);
      PackString(FTableName);
      PackBoolean(FExclusive);
      PackBoolean(FReadOnly);
      EndPack();
      SendReceive();
      CheckForException();
    }
    try {
      // Later cursors of this process on the table share what the first
      // one received.
      if (FResultSet != FSourceTable || FDataTable->ClientUseCount() == 1) UnpackStaticTableInfo();
      // The table can only add the read-only state. A cursor the caller opened as read-only stays
      // so even if the table allows writing.
      if (FDataTable->ReadOnly()) FReadOnly = true;
      FMarkedReadOnly = FDataTable->MarkedReadOnly();
      if (FMarkedReadOnly) FReadOnly = true;
      UnpackCursorInfo();
      Position = UnpackValue<uint8_t>();
    } catch (const EQORVELEngineError& E) {
      DropOnMalformedReply(E);
      throw;
    }
  } catch (...) {
    if (!NoRemoteCall) EndRemoteRequest();
    throw;
  }
  if (!NoRemoteCall) EndRemoteRequest();
  // The field count and record size come from the table, so this has to follow the unpacking of
  // its static information. GetPhysicalFields and the index check come after that.
  FLocaleID = FDataTable->GetLocaleID();
  FFieldCount = FDataTable->GetFieldCount();
  FRecordSize = static_cast<uint16_t>(FDataTable->GetRecordSize());
  GetPhysicalFields();
  FFiltersInEffect = false;
  FRangeInEffect = false;
  if (Position != PhysicalIndexPos && Position > GetIndexCount()) RaiseReplyError();
  InternalSetIndexPos(Position);
}

void TDataCursor::RemoteCloseCursor() {
  if (!FResultSet) {
    // The local clean-up below has to run even if the connection is gone, so an error of the
    // request is swallowed. A result set sends no close request at all.
    try {
      RemoteRequest(REQUEST_CLOSECURSOR, false, {}, {});
    } catch (...) {
      // Closing completes on this side whatever the server answers.
    }
  }
  FreeAllBlobs(true, true);
  DropAllFilters();
  // Dropping the saved reply and the last request header together keeps a reopened cursor from
  // being served records of its former life.
  ResizeLocalReceiveBuffer(0);
  FLastRequestHeader = TRequestHeader{};
}

void TDataCursor::RemoteFreeCursor() {
  if (FResultSet || FRemoteID == 0) return;
  try {
    RemoteRequest(REQUEST_FREECURSOR, false, {}, {});
  } catch (...) {
    // The server frees the cursor with the session at the latest.
  }
}

void TDataCursor::RemoteRefresh() {
  RemoteRequest(REQUEST_REFRESH, true, {}, [this] { UnpackCursorInfo(); });
}

// -- Order and position ----------------------------------------------------------------------------------

void TDataCursor::RemoteSetIndexName(uint8_t Position, const std::string& IndexName) {
  RemoteRequest(
      REQUEST_SETINDEXNAME, true, [&] { PackString(IndexName); },
      [&] {
        // Reached only once the server has accepted the index, so a refused name leaves the local
        // order and range as they were. The server's state is unpacked last and therefore prevails
        // over what these local calls have set.
        CancelRange();
        InternalSetIndexPos(Position);
        CheckForActiveFilters();
        UnpackCursorInfo();
      });
}

// The target does not depend on where the cursor stands, so no position is sent; the same holds
// for the end, a record number and a bookmark.
void TDataCursor::RemoteSetToBegin() { RemoteRequest(REQUEST_SETTOBEGIN, false, {}, [this] { UnpackCursorInfo(); }); }

void TDataCursor::RemoteSetToEnd() { RemoteRequest(REQUEST_SETTOEND, false, {}, [this] { UnpackCursorInfo(); }); }

bool TDataCursor::RemoteSetToRecordNumber(int32_t Value) {
  RemoteRequest(
      REQUEST_SETTORECNO, false, [&] { PackValue<int32_t>(Value); }, [this] { UnpackCursorInfo(); });
  return true;
}

bool TDataCursor::RemoteSetToBookmark(const uint8_t* BookmarkBuffer, bool NearSet, bool SuppressChangeDetection) {
  bool Found = false;
  RemoteRequest(
      REQUEST_SETTOBOOKMARK, false,
      [&] {
        Pack(BookmarkBuffer, GetBookmarkSize());
        PackBoolean(NearSet);
        PackBoolean(SuppressChangeDetection);
      },
      [&] {
        Found = UnpackBoolean();
        UnpackCursorInfo();
      });
  return Found;
}

void TDataCursor::RemoteSetToDataCursor(TDataCursor& SourceDataCursor) {
  RemoteRequest(
      REQUEST_SETTOCURSOR, true,
      [&] {
        PackValue<int32_t>(SourceDataCursor.FRemoteID);
        // The source cursor may also have read ahead from its own saved reply, so its position on
        // this side is sent with its handle instead of relying on what the server remembers.
        SourceDataCursor.PackPosition();
      },
      [this] { UnpackCursorInfo(); });
}

// -- Records ------------------------------------------------------------------------------------------------

uint16_t TDataCursor::RemoteGetCurrentRecord(uint8_t* RecordBuffer, bool LockIt) {
  uint16_t Result = 0;
  RemoteRequest(
      REQUEST_GETCURRECORD, true,
      [&] {
        // The record item is always sent in full length, as zeros when the caller gives no buffer.
        // The temporary vector lives until the end of the statement and so outlasts the Pack call.
        if (RecordBuffer != nullptr)
          Pack(RecordBuffer, FRecordSize);
        else
          Pack(std::vector<uint8_t>(FRecordSize).data(), FRecordSize);
        PackBoolean(LockIt);
      },
      [&] {
        Result = UnpackValue<uint16_t>();
        UnpackCursorInfo();
        // The record is first received into a local buffer, so the caller's buffer is changed only
        // after the length has been checked. With a result other than 0 the item may be shorter,
        // and the caller gets a cleared record instead.
        std::vector<uint8_t> Record(FRecordSize);
        const int32_t Length = Unpack(Record.data(), FRecordSize);
        if (Result == 0 && Length != FRecordSize) RaiseReplyError();
        if (RecordBuffer != nullptr) {
          if (Result == 0)
            std::memcpy(RecordBuffer, Record.data(), FRecordSize);
          else
            ClearRecord(RecordBuffer);
        }
      });
  // Runs after the request has ended and uses the record number the reply has just refreshed, so
  // the noted lock belongs to the record that was returned.
  if (Result == 0 && LockIt && GetDataSession()->FLockProtocol == lpPessimistic) LockRecord(FCurRecordNumber);
  return Result;
}

// Differs from RemoteGetCurrentRecord in that a result other than 0 leaves the caller's buffer
// untouched instead of clearing it.
uint16_t TDataCursor::RemoteCloneCurrentRecord(uint8_t* RecordBuffer) {
  uint16_t Result = 0;
  RemoteRequest(REQUEST_CLONECURRECORD, true, {}, [&] {
    Result = UnpackValue<uint16_t>();
    UnpackCursorInfo();
    std::vector<uint8_t> Record(FRecordSize);
    const int32_t Length = Unpack(Record.data(), FRecordSize);
    if (Result == 0 && Length != FRecordSize) RaiseReplyError();
    if (RecordBuffer != nullptr && Result == 0) std::memcpy(RecordBuffer, Record.data(), FRecordSize);
  });
  // The clone's BLOB values come along as engine-owned buffers open for
  // writing, so that an insert of the clone writes them back.
  if (Result == 0 && RecordBuffer != nullptr && FDataTable->GetBlobFieldCount() > 0)
    for (uint16_t Pos = 1; Pos <= FFieldCount; ++Pos) {
      // Field positions start at 1. The first byte of a field tells whether it holds a value, so a
      // BLOB without one is skipped and costs no request. The loop runs after the clone request
      // has ended, because each OpenBlob is an operation of its own.
      const TFieldDefinition* Definition = GetFieldDefinitionByPos(Pos);
      if (Definition == nullptr || Definition->DataType != QORVEL_BLOB || RecordBuffer[Definition->Offset] == 0)
        continue;
      int32_t Size = 0;
      OpenBlob(Pos, RecordBuffer, BlobModeWrite, false, true, Size, false);
    }
  return Result;
}

// Answers from the saved reply while it lasts and otherwise fetches a new group. With
// FRecordsToRead at 50 and 50 records returned, the first call makes the request and the next 49
// calls in the same direction need none.
uint16_t TDataCursor::RemoteGetNextOrPriorRecord(uint16_t Code, uint8_t* RecordBuffer) {
  if (ReadMoreRecords(Code)) {
    StartRemoteRequest();
    try {
      CheckForConnection();
      SetRequestCode(Code);
      BeginPack();
      PackValue<int32_t>(FRemoteID);
      PackPosition();
      // At least one record is requested, so a setting of 0 or below behaves like 1.
      PackValue<int32_t>(std::max(1, FRecordsToRead));
      EndPack();
      SendReceive();
      // An error reply is never kept: the records of an earlier reply would
      // otherwise be read again as if they followed it.
      ResizeLocalReceiveBuffer(0);
      CheckForException();
      SaveReceiveBuffer();
    } catch (...) {
      EndRemoteRequest();
      throw;
    }
    EndRemoteRequest();
  }
  // Runs on both paths: the first record of a new reply is read from the saved copy just like the
  // later ones.
  return LocalUnpackRecord(RecordBuffer);
}

uint16_t TDataCursor::LocalUnpackRecord(uint8_t* RecordBuffer) {
  uint16_t Result = 0;
  try {
    // Each group in the saved reply consists of a result, the cursor state and a record item. The
    // record item is consumed even when it is not delivered, otherwise the next call would start
    // in the middle of a group.
    Result = LocalUnpackValue<uint16_t>();
    LocalUnpackCursorInfo();
    if (Result == 0 && RecordBuffer != nullptr) {
      LocalUnpackExactly(RecordBuffer, FRecordSize);
    } else {
      SkipLocalUnpack();
      if (RecordBuffer != nullptr) ClearRecord(RecordBuffer);
    }
  } catch (const EQORVELEngineError& E) {
    // A damaged group ends the saved reply, and the connection that
    // brought it.
    ResizeLocalReceiveBuffer(0);
    DropOnMalformedReply(E);
    throw;
  }
  return Result;
}

uint16_t TDataCursor::RemoteReadRecordBlock(uint16_t Code, const std::function<void()>& PackItems,
                                            int32_t& NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer) {
  // NumRecords is both input and output, so the wanted number is kept apart before the reply
  // overwrites it. A negative number counts as 0.
  const int32_t Wanted = std::max(0, NumRecords);
  uint16_t Result = 0;
  RemoteRequest(Code, false, PackItems,
                [&] { Result = UnpackRecordBlock(Wanted, NumRecords, RecordsBuffer, BookmarksBuffer); });
  return Result;
}

uint16_t TDataCursor::UnpackRecordBlock(int32_t Wanted, int32_t& NumRecords, uint8_t* RecordsBuffer,
                                        uint8_t* BookmarksBuffer) {
  const uint16_t Result = UnpackValue<uint16_t>();
  UnpackCursorInfo();
  const int32_t Count = UnpackValue<int32_t>();
  // The caller's buffers are sized for the wanted number, so a larger count from the server is
  // refused before anything is written to them.
  if (Count < 0 || Count > Wanted) RaiseReplyError();
  // Counted after the state: the bookmark size is that of the server's
  // current order.
  const int64_t RecordBytes = int64_t(Count) * FRecordSize;
  const int64_t BookmarkBytes = int64_t(Count) * GetBookmarkSize();
  constexpr int64_t Largest = std::numeric_limits<int32_t>::max();
  // The capacity follows the wanted number while the length must match the returned count. With 10
  // wanted, 3 returned and records of 100 bytes, the capacity is 1000 and the item must have
  // exactly 300 bytes. The products are formed in 64 bits and limited to what the 32-bit parameter
  // can hold.
  if (Unpack(RecordsBuffer, int32_t(std::min(Largest, int64_t(Wanted) * FRecordSize))) != RecordBytes)
    RaiseReplyError();
  if (Unpack(BookmarksBuffer, int32_t(std::min(Largest, int64_t(Wanted) * GetBookmarkSize()))) != BookmarkBytes)
    RaiseReplyError();
  // Set only after both items have passed, so on an error the caller's number is unchanged.
  NumRecords = Count;
  return Result;
}

void TDataCursor::RemoteRefreshRecordBlock(int32_t NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer) {
  const int32_t Count = std::max(0, NumRecords);
  const int32_t RecordBytes = int32_t(int64_t(Count) * FRecordSize);
  // Both buffers go out and are filled again by the reply. The sizes are fixed before the request,
  // and the reply has to bring back exactly the same number of bytes for each.
  const int32_t BookmarkBytes = int32_t(int64_t(Count) * GetBookmarkSize());
  RemoteRequest(
      REQUEST_REFRESHRECORDBLOCK, false,
      [&] {
        PackValue<int32_t>(Count);
        Pack(RecordsBuffer, RecordBytes);
        Pack(BookmarksBuffer, BookmarkBytes);
      },
      [&] {
        UnpackCursorInfo();
        UnpackExactly(RecordsBuffer, RecordBytes);
        UnpackExactly(BookmarksBuffer, BookmarkBytes);
      });
}

// -- Find, locate and ranges -------------------------------------------------------------------------------

bool TDataCursor::RemoteFind(const uint8_t* Key, int32_t SearchFieldCount, bool IsSoftSeek, uint16_t PartialLength,
                             uint8_t* NewRecordBuffer) {
  bool Found = false;
  RemoteRequest(
      REQUEST_FIND, true,
      [&] {
        // The key is sent in its full size whatever the number of search fields, so the caller has
        // to supply FKeySize bytes.
        Pack(Key, FKeySize);
        PackValue<int32_t>(SearchFieldCount);
        PackBoolean(IsSoftSeek);
        PackValue<uint16_t>(PartialLength);
        PackBoolean(NewRecordBuffer != nullptr);
      },
      [&] {
        Found = UnpackBoolean();
        UnpackCursorInfo();
        // The flag packed above tells the server whether to add the record, and the same pointer
        // decides here whether to read it. The record item is expected whether or not the key was
        // found.
        if (NewRecordBuffer != nullptr) UnpackExactly(NewRecordBuffer, FRecordSize);
      });
  return Found;
}

bool TDataCursor::RemoteLocate(uint16_t NumberOfFields, const uint16_t* Fields, const uint8_t* RecordBuffer,
                               bool IsCaseInsensitive, uint16_t LastPartialLength, uint8_t* NewRecordBuffer) {
  // The field list always travels as its full 128 slots.
  std::array<uint16_t, MaxKeyFields> FieldList{};
  // A field number count beyond the slots is cut to MaxKeyFields, so the copy below cannot run
  // past the array. Unused slots stay zero.
  const uint16_t Count = std::min<uint16_t>(NumberOfFields, MaxKeyFields);
  if (Fields != nullptr) std::copy(Fields, Fields + Count, FieldList.begin());
  bool Found = false;
  RemoteRequest(
      REQUEST_LOCATE, true,
      [&] {
        PackValue<uint16_t>(Count);
        Pack(FieldList.data(), int32_t(sizeof(FieldList)));
        Pack(RecordBuffer, FRecordSize);
        PackBoolean(IsCaseInsensitive);
        PackValue<uint16_t>(LastPartialLength);
        PackBoolean(NewRecordBuffer != nullptr);
      },
      [&] {
        Found = UnpackBoolean();
        UnpackCursorInfo();
        if (NewRecordBuffer != nullptr) UnpackExactly(NewRecordBuffer, FRecordSize);
      });
  return Found;
}

void TDataCursor::RemoteSetRange(const uint8_t* BeginKey, int32_t BeginFieldCount, const uint8_t* EndKey,
                                 int32_t EndFieldCount) {
  // Stands in for a missing begin or end key, so both key items always have FKeySize bytes and the
  // items behind them keep their places.
  const std::vector<uint8_t> Zero(FKeySize);
  RemoteRequest(
      REQUEST_SETRANGE, true,
      [&] {
        Pack(BeginKey != nullptr ? BeginKey : Zero.data(), FKeySize);
        PackValue<int32_t>(BeginFieldCount);
        Pack(EndKey != nullptr ? EndKey : Zero.data(), FKeySize);
        PackValue<int32_t>(EndFieldCount);
      },
      [this] {
        UnpackCursorInfo();
        // The range counts as in effect only after the server has accepted it and its state has
        // been read.
        FRangeInEffect = true;
      });
}

void TDataCursor::RemoteResetRange() {
  RemoteRequest(REQUEST_RESETRANGE, true, {}, [this] {
    CancelRange();
    UnpackCursorInfo();
  });
}

// -- Locks and buffers ---------------------------------------------------------------------------------------

void TDataCursor::RemoteLockRecord(int32_t RecordToLock) {
  // The server locks a remote record when the client reads it for an edit;
  // the client only notes it.
  FDataTable->LockRecord(RecordToLock == 0 ? FCurRecordNumber : RecordToLock);
}

// The server is asked first, so if that request fails, the note of the lock in the local table
// remains. With NoRemoteCall only the note is removed.
void TDataCursor::RemoteUnlockRecord(int32_t RecordToUnlock, bool NoRemoteCall) {
  if (!NoRemoteCall)
    RemoteRequest(REQUEST_UNLOCKRECORD, true, [&] { PackValue<int32_t>(RecordToUnlock); }, {});
  FDataTable->UnlockRecord(RecordToUnlock);
}

void TDataCursor::RemoteLockTable() {
  // The lock is noted in the local table only after the server has granted it; a refusal leaves by
  // exception before the next line.
  RemoteRequest(REQUEST_LOCKTABLE, false, {}, [this] { UnpackCursorInfo(); });
  FDataTable->LockTable();
}

void TDataCursor::RemoteUnlockTable() {
  RemoteRequest(REQUEST_UNLOCKTABLE, false, {}, {});
  FDataTable->UnlockTable();
}

// Serves the semaphore requests that differ only in their code: the number goes out and the
// server's yes or no comes back. A refusal is thus a false result, while other failures raise an
// error.
bool TDataCursor::RemoteSemaphore(uint16_t Code, int32_t Semaphore) {
  bool Result = false;
  RemoteRequest(
      Code, false, [&] { PackValue<int32_t>(Semaphore); }, [&] { Result = UnpackBoolean(); });
  return Result;
}

void TDataCursor::RemoteFlushBuffers(bool ForceFlush, bool AdjustBuffers, bool ForceDataHeader,
                                     bool ForceIndexHeader, bool ForceBlobHeader) {
  RemoteRequest(
      REQUEST_FLUSHBUFFERS, false,
      [&] {
        PackBoolean(ForceFlush);
        PackBoolean(AdjustBuffers);
        PackBoolean(ForceDataHeader);
        PackBoolean(ForceIndexHeader);
        PackBoolean(ForceBlobHeader);
      },
      {});
}

void TDataCursor::RemoteFlushOSBuffers() { RemoteRequest(REQUEST_FLUSHOSBUFFERS, false, {}, {}); }

int64_t TDataCursor::RemoteGetTableSize() {
  int64_t Size = 0;
  RemoteRequest(REQUEST_TABLESIZE, false, {}, [&] { Size = UnpackValue<int64_t>(); });
  return Size;
}

// -- Table information and structure --------------------------------------------------------------------

void TDataCursor::RemoteGetDataHeader(TDataHeader& Header) {
  RemoteRequest(
      REQUEST_GETDATAHEADER, false, [&] { PackString(FTableName); },
      [&] {
        uint8_t Bytes[sizeof(TDataHeader)];
        UnpackExactly(Bytes, int32_t(sizeof(Bytes)));
        LoadRecord(Header, Bytes);
        // The password item is part of the reply; a client never keeps it.
        std::string Password;
        UnpackString(Password);
        // A plain memset just before the string is destroyed could be removed by the optimizer;
        // explicit_bzero is guaranteed to write.
        if (!Password.empty()) explicit_bzero(Password.data(), Password.size());
      });
}

void TDataCursor::RemoteCreateTable(int32_t LocaleID, uint16_t UserMajorVersion, uint16_t UserMinorVersion,
                                    bool Encrypted, const std::string& Password, const std::string& Description,
                                    int32_t IndexPageSize, int32_t BlobBlockSize, int32_t LastAutoIncID,
                                    const TLocaleStringList* TextStopWords, const TByteSet& TextSpaceChars,
                                    const TByteSet& TextIncludeChars, bool OverwriteExisting, int32_t NumberOfFields,
                                    const TFieldDefinition* FieldDefinitions, int32_t NumberOfIndexes,
                                    const TIndexDefinition* IndexDefinitions) {
  RemoteRequest(
      REQUEST_CREATETABLE, false,
      [&] {
        PackString(FTableName);
        PackBoolean(FTemporary);
        PackValue<int32_t>(LocaleID);
        PackValue<uint16_t>(UserMajorVersion);
        PackValue<uint16_t>(UserMinorVersion);
        PackBoolean(Encrypted);
        PackString(Password);
        PackString(Description);
        PackValue<int32_t>(IndexPageSize);
        PackValue<int32_t>(BlobBlockSize);
        PackValue<int32_t>(LastAutoIncID);
        PackTextIndexParams(RemoteWire(), TextStopWords, TextSpaceChars, TextIncludeChars);
        PackBoolean(OverwriteExisting);
        PackValue<uint16_t>(uint16_t(NumberOfFields));
        uint8_t Bytes[768];
        for (int32_t F = 0; F < NumberOfFields; ++F) {
          StoreFieldDefinition(FieldDefinitions[F], Bytes);
          Pack(Bytes, 768);
        }
        PackValue<uint8_t>(uint8_t(NumberOfIndexes));
        // Runs up to and including NumberOfIndexes, because slot 0 is sent in addition to the
        // counted indexes. With a count of 2, slots 0, 1 and 2 travel, followed by the text index
        // slot, which is always sent. The caller's array therefore has to reach TextIndexSlot.
        for (int32_t I = 0; I <= NumberOfIndexes; ++I) {
          StoreRecord(IndexDefinitions[I], Bytes);
          Pack(Bytes, 768);
        }
        StoreRecord(IndexDefinitions[TextIndexSlot], Bytes);
        Pack(Bytes, 768);
      },
      {});
}

void TDataCursor::RemoteDeleteTable() {
  RemoteRequest(REQUEST_DELETETABLE, false, [&] { PackString(FTableName); }, {});
}

void TDataCursor::RemoteRenameTable(const std::string& NewTableName) {
  RemoteRequest(
      REQUEST_RENAMETABLE, false,
      [&] {
        PackString(FTableName);
        PackString(NewTableName);
      },
      {});
}

// -- Filters ------------------------------------------------------------------------------------------------

void TDataCursor::RemoteAddFilter(TFilter* Filter, bool UseExisting, bool CalculateCosts) {
  const int64_t Version = GetRemoteEngineVersion();
  if (Filter->FIsCallbackFilter) {
    RemoteRequest(
        REQUEST_ADDCALLBACKFILTER, false,
        [&] {
          PackBoolean(UseExisting);
          // Servers before 41100 expect one more byte ahead of the costs flag. Leaving it out
          // would shift the items for them, and sending it to newer ones would do the same there.
          if (Version < VersionFilterCostsFlag) PackValue<uint8_t>(0);
          PackBoolean(CalculateCosts);
        },
        [&] { Filter->FRemoteID = UnpackValue<int32_t>(); });
    return;
  }
  // An older server numbers the token kinds its own way; the client's tree
  // stays as it is.
  std::vector<uint8_t> Packed;
  PackExpressionTokens(Filter->FFilterTokens, Packed);
  if (Version <= VersionOldTokenKinds && !Packed.empty()) {
    TExpToken* Copy = nullptr;
    // Unpacking the packed bytes yields an independent copy of the tree. Only this copy is
    // translated and packed again, and it is freed on both the normal and the error path.
    UnpackExpressionTokens(Packed.data(), int32_t(Packed.size()), Copy);
    TranslateExpressionTokens(Copy);
    try {
      PackExpressionTokens(Copy, Packed);
    } catch (...) {
      FreeExpressionTokens(Copy);
      throw;
    }
    FreeExpressionTokens(Copy);
  }
  RemoteRequest(
      REQUEST_ADDEXPRFILTER, false,
      [&] {
        PackValue<int32_t>(int32_t(Packed.size()));
        Pack(Packed.data(), int32_t(Packed.size()));
        PackBoolean(Filter->FFreeFilterTokens);
        PackBoolean(UseExisting);
        if (Version < VersionFilterCostsFlag) PackValue<uint8_t>(0);
        PackBoolean(CalculateCosts);
      },
      [&] {
        Filter->FRemoteID = UnpackValue<int32_t>();
        const uint8_t Level = UnpackValue<uint8_t>();
        // The level is checked before the cast, so FOptimizeLevel never holds a value above
        // olFull.
        if (Level > uint8_t(olFull)) RaiseReplyError();
        Filter->FOptimizeLevel = TOptimizeLevel(Level);
      });
}

void TDataCursor::RemoteFilterRequest(uint16_t Code, int32_t ServerFilterID) {
  RemoteRequest(
      Code, true, [&] { PackValue<int32_t>(ServerFilterID); },
      [&] {
        // Only the reply to an activation has this leading item, and only from 40600 on. In the
        // other cases reading it would take the first bytes of the cursor state, so the previous
        // execution time is kept.
        if (Code == REQUEST_ACTIVATEFILTER && GetRemoteEngineVersion() >= VersionFilterExecutionTime)
          FFilterExecutionTime = UnpackValue<double>();
        UnpackCursorInfo();
      });
}

// -- BLOBs --------------------------------------------------------------------------------------------------

void TDataCursor::RemoteReadBlob(TBlobBuffer* Buffer) {
  // Block number 0 means that the field had no stored value, and then no size or data item is read
  // from the reply. Otherwise the size is checked against the rest of the reply before the buffer
  // is enlarged.
  if (Buffer->FBlockNumber != 0) {
    const int32_t Size = UnpackValue<int32_t>();
    if (Size < 0 || Size > RemoteWire().RemainingReplySize()) RaiseReplyError();
    Buffer->SetSize(Size);
    if (Size > 0) UnpackExactly(Buffer->Data(), Size);
  } else {
    Buffer->SetSize(0);
  }
  Buffer->FIsDirty = false;
}

void TDataCursor::RemoteOpenBlob(const TFieldDefinition* Definition, uint8_t* RecordBuffer, uint16_t FieldNum,
                                 uint8_t Mode, bool UsePhysicalFields, bool SystemBlob, int32_t& NewSize) {
  NewSize = 0;
  uint8_t* Field = RecordBuffer + Definition->Offset;
  int32_t Value = 0;
  // A BLOB field in the record holds a flag byte, then four bytes with the block number or a
  // handle, then four bytes with the signature. Both numbers are taken before the request, since
  // the handle bytes are overwritten at the end.
  std::memcpy(&Value, Field + 1, 4);
  Value = LEInt32(Value).Get();
  int32_t Signature = 0;
  std::memcpy(&Signature, Field + 5, 4);
  Signature = LEInt32(Signature).Get();
  // The buffer stays owned here until the request has succeeded. If the request throws, it is
  // freed and the caller's record is unchanged.
  auto Owned = std::make_unique<TBlobBuffer>(this);
  TBlobBuffer* Buffer = Owned.get();
  Buffer->FFieldDefinition = Definition;
  Buffer->FBlockNumber = Value;
  Buffer->FRecordNumber = GetRecordNo(RecordBuffer);
  Buffer->FOpenMode = Mode;
  Buffer->FEngineAllocated = SystemBlob;
  Buffer->FSignature = Signature;
  std::vector<uint8_t> Returned(FRecordSize);
  RemoteRequest(
      REQUEST_OPENBLOB, false,
      [&] {
        PackValue<uint16_t>(FieldNum);
        Pack(RecordBuffer, FRecordSize);
        PackValue<uint8_t>(Mode);
        PackBoolean(UsePhysicalFields);
        PackBoolean(SystemBlob);
      },
      [&] {
        UnpackExactly(Returned.data(), FRecordSize);
        int32_t ServerValue = 0;
        std::memcpy(&ServerValue, Returned.data() + Definition->Offset + 1, 4);
        ServerValue = LEInt32(ServerValue).Get();
        // The server marks an open BLOB by a negative handle in the returned record, so -7 becomes
        // remote ID 7. The smallest 32-bit value is refused because its negation does not fit.
        if (ServerValue >= 0 || ServerValue == std::numeric_limits<int32_t>::min()) RaiseReplyError();
        Buffer->FRemoteID = -ServerValue;
        RemoteReadBlob(Buffer);
      });
  Buffer->FIsDirty = false;
  Buffer->IncUseCount();
  NewSize = Buffer->Size();
  FBlobBuffers->AddObject(Owned.release(), false);
  // The caller's record gets the local buffer's handle, negated in the same way, and not the
  // server's. RemoteFreeBlob puts the server's handle back for its request.
  const int32_t Handle = -Buffer->Handle();
  std::memcpy(Field + 1, &Handle, 4);
  Field[0] = NewSize > 0 ? 1 : 0;
}

void TDataCursor::RemoteFreeBlob(TBlobBuffer* Buffer, const TFieldDefinition* Definition, uint8_t* RecordBuffer,
                                 uint16_t FieldNum, bool UsePhysicalFields, bool SystemBlob) {
  // Works on a copy, because the caller's record carries the local handle while the server knows
  // the BLOB only by its own. A remote ID of 7 is written as -7, the form in which RemoteOpenBlob
  // received it.
  std::vector<uint8_t> Record(RecordBuffer, RecordBuffer + FRecordSize);
  const int32_t ServerHandle = -Buffer->FRemoteID;
  std::memcpy(Record.data() + Definition->Offset + 1, &ServerHandle, 4);
  RemoteRequest(
      REQUEST_FREEBLOB, false,
      [&] {
        PackValue<uint16_t>(FieldNum);
        Pack(Record.data(), FRecordSize);
        PackBoolean(UsePhysicalFields);
        PackBoolean(SystemBlob);
      },
      {});
}

void TDataCursor::RemoteFreeAllBlobs(bool ForceFree) {
  RemoteRequest(REQUEST_FREEALLBLOBS, false, [&] { PackBoolean(ForceFree); }, {});
}

void TDataCursor::PackBlobWrite(TBlobBuffer* Buffer, bool WithValue) {
  PackValue<int32_t>(Buffer->FRemoteID);
  PackBoolean(Buffer->FEngineAllocated);
  // Without WithValue, or for an empty buffer, a size of 0 is sent and no data item follows, so
  // the reader must look at the size before expecting data.
  const int32_t Size = WithValue ? std::max(0, Buffer->Size()) : 0;
  PackValue<int32_t>(Size);
  if (Size > 0) Pack(Buffer->Data(), Size);
  Buffer->FIsDirty = false;
}

}  // namespace qorvel
