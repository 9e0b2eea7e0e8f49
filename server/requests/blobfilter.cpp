// BLOB values opened into the server cursor's BLOB buffers and read or
// written there, and the filters of the server cursors: expression filters
// from packed token trees and callback filters that ask the client about
// each record.
#include <chrono>
#include <cstring>
#include <vector>

#include "cursor/datacursor.h"
#include "cursor/filters/filter.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "expr/exptoken.h"
#include "expr/packedtokens.h"
#include "server/requests/requests.h"
#include "server/serverthread.h"
#include "server/session.h"
#include "storage/blobbuffer.h"

namespace qorvel {

namespace {

// Peer versions at which a request or reply changes shape. The token tree is untranslated up to
// and including 40500, whereas the other three take effect at the version itself: a 40600 peer
// gets the execution time, a 40599 peer does not.
constexpr int64_t VersionOldTokenKinds = 40500;
constexpr int64_t VersionFilterExecutionTime = 40600;
constexpr int64_t VersionFilterCostsFlag = 41100;
constexpr int64_t VersionCallbackCursorHandle = 44000;

// Each request handler here takes its cursor through this check, so a cursor without a data table
// raises before any BLOB or filter item is unpacked.
TDataCursor& OpenCursor(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  if (Cursor.DataTable() == nullptr) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  return Cursor;
}

[[noreturn]] void RaiseBlobHandle(const TDataCursor& Cursor) {
  DataEngine()->RaiseError(QORVEL_INVALIDBLOBHANDLE, {.TableName = Cursor.GetProperTableName()});
}

// The position comes from the client and may match no field; that raises the BLOB handle error
// instead of returning a null definition. Physical selects which of the cursor's two field
// numberings applies.
const TFieldDefinition& BlobField(TDataCursor& Cursor, uint16_t FieldNum, bool Physical) {
  const TFieldDefinition* D =
      Physical ? Cursor.GetPhysicalFieldDefinitionByPos(FieldNum) : Cursor.GetFieldDefinitionByPos(FieldNum);
  if (D == nullptr) RaiseBlobHandle(Cursor);
  return *D;
}

// The items every BLOB request starts with.
struct TBlobRequest {
  uint16_t FieldNum = 0;
  // The request's own copy of the record. The cursor calls work on this copy, and open, put and
  // truncate send it back to the client.
  std::vector<uint8_t> Record;

  // Wire items are read in order, so this must run before a handler unpacks its own items. The
  // record's length is taken from the cursor, not from the message.
  TBlobRequest(const TRequest& R, const TDataCursor& Cursor)
      : FieldNum(R.Wire().UnpackValue<uint16_t>()), Record(Cursor.RecordSize()) {
    R.Wire().Unpack(Record.data(), static_cast<int32_t>(Record.size()));
  }
};

void DoOpenBlob(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  TBlobRequest B(R, Cursor);
  const uint8_t Mode = R.Wire().UnpackValue<uint8_t>();
  const bool Physical = R.Wire().UnpackBoolean();
  R.Wire().UnpackBoolean();  // the client's own engine-allocated flag
  int32_t Size = 0;
  Cursor.OpenBlob(B.FieldNum, B.Record.data(), Mode, Physical, false, Size, true);
  int32_t Value = 0;
  // Once opened, the field holds a four-byte number after its first byte, and a negative one names
  // the BLOB buffer: -3 leads to FindBlobBuffer(3). Zero, a positive number or an unknown buffer
  // raises the handle error. The bytes are copied because the offset need not be aligned for an
  // integer.
  std::memcpy(&Value, B.Record.data() + BlobField(Cursor, B.FieldNum, Physical).Offset + 1, 4);
  TBlobBuffer* Buffer = Value < 0 ? Cursor.FindBlobBuffer(-Value) : nullptr;
  if (Buffer == nullptr) RaiseBlobHandle(Cursor);
  // Keeps Pack within the buffer: a reported size of 500 with a buffer of 200 sends 200 bytes.
  Size = std::clamp(Size, 0, Buffer->Size());
  // Begun only now that the open and the buffer lookup have succeeded, so an error they raise
  // finds no half-packed reply.
  R.BeginReply();
  R.Wire().Pack(B.Record.data(), static_cast<int32_t>(B.Record.size()));
  R.Wire().PackValue<int32_t>(Size);
  R.Wire().Pack(Buffer->Data(), Size);
  R.EndReply();
}

void DoFreeBlob(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  TBlobRequest B(R, Cursor);
  const bool Physical = R.Wire().UnpackBoolean();
  R.Wire().UnpackBoolean();
  Cursor.FreeBlob(B.FieldNum, B.Record.data(), Physical, false);
  R.EmptyReply();
}

void DoGetBlob(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  TBlobRequest B(R, Cursor);
  const int32_t Offset = R.Wire().UnpackValue<int32_t>();
  const int32_t Length = R.Wire().UnpackValue<int32_t>();
  const bool Physical = R.Wire().UnpackBoolean();
  // The buffer is never larger than the value itself.
  int32_t Size = 0;
  Cursor.GetBlobSize(B.FieldNum, B.Record.data(), Size, Physical);
  // The client's length is capped by the value's size before anything is allocated: asking for
  // 1,000,000 bytes of a 300-byte value allocates 300, and a negative length allocates nothing.
  std::vector<uint8_t> Bytes(static_cast<size_t>(std::clamp(Length, 0, std::max(Size, 0))));
  int32_t Read = 0;
  // A negative offset or an empty buffer skips the read, and the client gets a count of 0 rather
  // than an error.
  if (!Bytes.empty() && Offset >= 0)
    Cursor.GetBlob(B.FieldNum, B.Record.data(), Offset, Bytes.data(), static_cast<int32_t>(Bytes.size()), Read,
                   Physical);
  Read = std::clamp(Read, 0, static_cast<int32_t>(Bytes.size()));
  R.BeginReply();
  R.Wire().PackValue<int32_t>(Read);
  R.Wire().Pack(Bytes.data(), Read);
  R.EndReply();
}

void DoPutBlob(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  TBlobRequest B(R, Cursor);
  const int32_t Offset = R.Wire().UnpackValue<int32_t>();
  const int32_t Length = R.Wire().UnpackValue<int32_t>();
  // Checked before the vector is sized by it, so a negative length or one beyond what the message
  // still holds raises instead of being allocated.
  if (Length < 0 || Length > R.Wire().RemainingReplySize()) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
  std::vector<uint8_t> Bytes(static_cast<size_t>(Length));
  if (R.Wire().Unpack(Bytes.data(), Length) != Length) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
  // This flag follows the BLOB's bytes in the message, so it can be read only after them.
  const bool Physical = R.Wire().UnpackBoolean();
  Cursor.PutBlob(B.FieldNum, B.Record.data(), Offset, Bytes.data(), Length, Physical);
  R.BeginReply();
  R.Wire().Pack(B.Record.data(), static_cast<int32_t>(B.Record.size()));
  R.EndReply();
}

void DoTruncateBlob(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  TBlobRequest B(R, Cursor);
  const int32_t Size = R.Wire().UnpackValue<int32_t>();
  const bool Physical = R.Wire().UnpackBoolean();
  Cursor.TruncateBlob(B.FieldNum, B.Record.data(), Size, Physical);
  R.BeginReply();
  R.Wire().Pack(B.Record.data(), static_cast<int32_t>(B.Record.size()));
  R.EndReply();
}

void DoGetBlobSize(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  TBlobRequest B(R, Cursor);
  const bool Physical = R.Wire().UnpackBoolean();
  int32_t Size = 0;
  Cursor.GetBlobSize(B.FieldNum, B.Record.data(), Size, Physical);
  R.BeginReply();
  R.Wire().PackValue<int32_t>(Size);
  R.EndReply();
}

// The session is the filter's client data: a client that reconnects is
// served by another thread, and the filter asks whichever thread serves
// the session's request now.
bool FilterCallback(void* ClientData, TDataCursor* Cursor, uint16_t RecordSize, const uint8_t* RecordBuffer,
                    int32_t RecordNumber) {
  auto* Session = static_cast<TServerSession*>(ClientData);
  // The cast gives null both when the session has no thread and when its thread is of another
  // type; with nobody to ask, the record does not pass.
  auto* Thread = dynamic_cast<TServerThread*>(Session->Thread());
  if (Thread == nullptr) return false;
  const int32_t Handle = Cursor->Handle();
  bool Passes = false;
  const TWireOutcome Outcome = Thread->DoCallback(
      CallbackFilterRecord,
      [&](TWireMessage& W) {
        W.Pack(RecordBuffer, RecordSize);
        W.PackValue<int32_t>(RecordNumber);
        if (Thread->ClientVersion() >= VersionCallbackCursorHandle) W.PackValue<int32_t>(Handle);
      },
      true);
  // The answer is read only when one was received; any other outcome leaves the record filtered
  // out.
  if (Outcome == woReceived) Passes = Thread->Wire().UnpackBoolean();
  return Passes;
}

void DoAddFilter(const TRequest& R, uint16_t Code) {
  TDataCursor& Cursor = OpenCursor(R);
  TWireMessage& W = R.Wire();
  TExpToken* Tree = nullptr;
  struct TTreeHold {
    TExpToken*& Tree;
    // Hold refers to the variable Tree itself, so it frees whatever Tree points to on leaving: the
    // unpacked tree when a later step raises, or a null pointer once the tree has been handed
    // over.
    ~TTreeHold() { FreeExpressionTokens(Tree); }
  } Hold{Tree};
  if (Code == REQUEST_ADDEXPRFILTER) {
    const int32_t Size = W.UnpackValue<int32_t>();
    if (Size < 0 || Size > W.RemainingReplySize()) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
    std::vector<uint8_t> Packed(static_cast<size_t>(Size));
    if (W.Unpack(Packed.data(), Size) != Size) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
    UnpackExpressionTokens(Packed.data(), Size, Tree);
    if (R.PeerVersion() <= VersionOldTokenKinds) UntranslateExpressionTokens(Tree);
    W.UnpackBoolean();  // the client's free-tokens flag: the server's filter always owns its tree
  }
  // A callback filter request carries no tree, so its items start here.
  const bool UseExisting = W.UnpackBoolean();
  if (R.PeerVersion() < VersionFilterCostsFlag) W.SkipUnpack();
  const bool CalculateCosts = W.UnpackBoolean();
  int32_t Handle = 0;
  if (Code == REQUEST_ADDEXPRFILTER) {
    TExpToken* Owned = Tree;
    // Cleared before the call, so that Hold cannot free a tree the filter already owns, even when
    // AddFilter raises.
    Tree = nullptr;
    Cursor.AddFilter(nullptr, nullptr, Owned, true, nullptr, UseExisting, CalculateCosts, false, false, Handle);
  } else {
    // FilterCallback casts this pointer back to TServerSession, so the two must change together.
    Cursor.AddFilter(&R.Session, nullptr, nullptr, false, &FilterCallback, UseExisting, CalculateCosts, false,
                     false, Handle);
  }
  R.BeginReply();
  W.PackValue<int32_t>(Handle);
  // Only expression filters report an optimize level; it is 0 when the handle finds no filter.
  if (Code == REQUEST_ADDEXPRFILTER) {
    const TFilter* Filter = Cursor.FindFilter(Handle);
    W.PackValue<uint8_t>(Filter != nullptr ? static_cast<uint8_t>(Filter->FOptimizeLevel) : 0);
  }
  R.EndReply();
}

void DoFilterChange(const TRequest& R, uint16_t Code) {
  TDataCursor& Cursor = OpenCursor(R);
  // The position items come before the handle in the message.
  UnpackPosition(R.Wire(), Cursor);
  const int32_t Handle = R.Wire().UnpackValue<int32_t>();
  double Seconds = 0;
  if (Code == REQUEST_DROPFILTER) {
    Cursor.DropFilter(Handle, true);
  } else if (Code == REQUEST_ACTIVATEFILTER) {
    // A steady clock is unaffected by changes to the system time. The result is whole milliseconds
    // given as seconds, so 1,250 ms becomes 1.25 and anything under 1 ms becomes 0.
    const auto Start = std::chrono::steady_clock::now();
    Cursor.ActivateFilter(Handle);
    const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
    Seconds = static_cast<double>(Took.count()) / 1000.0;
  } else {
    Cursor.DeactivateFilter(Handle);
  }
  R.BeginReply();
  // The time precedes the cursor information, so a peer that does not expect it would read the
  // rest of the reply wrongly.
  if (Code == REQUEST_ACTIVATEFILTER && R.PeerVersion() >= VersionFilterExecutionTime)
    R.Wire().PackValue<double>(Seconds);
  PackCursorInfo(R.Wire(), Cursor);
  R.EndReply();
}

}  // namespace

// True means that the code belongs here and its handler has replied; failures leave as exceptions.
// For other codes nothing is unpacked, so the next family finds the request untouched.
bool ServeBlobFilterRequest(const TRequest& R, uint16_t Code) {
  switch (Code) {
    case REQUEST_OPENBLOB: DoOpenBlob(R); return true;
    case REQUEST_FREEBLOB: DoFreeBlob(R); return true;
    case REQUEST_FREEALLBLOBS: {
      TDataCursor& Cursor = OpenCursor(R);
      Cursor.FreeAllBlobs(R.Wire().UnpackBoolean(), true);
      R.EmptyReply();
      return true;
    }
    case REQUEST_GETBLOB: DoGetBlob(R); return true;
    case REQUEST_PUTBLOB: DoPutBlob(R); return true;
    case REQUEST_TRUNCATEBLOB: DoTruncateBlob(R); return true;
    case REQUEST_GETBLOBSIZE: DoGetBlobSize(R); return true;
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER: DoAddFilter(R, Code); return true;
    case REQUEST_DROPFILTER:
    case REQUEST_ACTIVATEFILTER:
    case REQUEST_DEACTIVATEFILTER: DoFilterChange(R, Code); return true;
    default: return false;
  }
}

}  // namespace qorvel
