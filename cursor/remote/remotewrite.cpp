// The remote roads of the record writes and of index creation and removal.
// The server's cursor runs the operation on its own table; the client sends
// what it holds (the position, the record, the BLOB values it changed) and
// takes the cursor state back.
#include "cursor/remote/remotewrite.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/datasession.h"
#include "engine/wire/requestnames.h"
#include "foundation/handleobjects.h"
#include "foundation/records.h"
#include "storage/blobbuffer.h"
#include "storage/datatable.h"
#include "storage/page.h"

namespace qorvel {

namespace {

constexpr uint8_t BlobModeCopy = 3;
// Servers before this version take no data-lost flag with an index build.
constexpr int64_t DataLostFlagVersion = 42500;

bool Pessimistic(const TDataCursor& C) {
  const TDataSession* S = C.GetDataSession();
  return S != nullptr && S->FLockProtocol == lpPessimistic;
}

// Packing a BLOB value into a request marks its buffer clean. When the
// request then fails, the server has stored nothing, so the values become
// pending again for the write that is retried; otherwise they would be lost.
class TPendingBlobs {
public:
  explicit TPendingBlobs(TDataCursor& C) {
    int32_t Handle = 0;
    THandleObject* Object = nullptr;
    while (C.BlobBuffers()->NextObject(Handle, Object)) {
      auto* Buffer = static_cast<TBlobBuffer*>(Object);
      if (Buffer->FIsDirty && Buffer->FOpenMode != BlobModeCopy) FBuffers.push_back(Buffer);
    }
  }
  void Restore() {
    for (TBlobBuffer* Buffer : FBuffers) Buffer->FIsDirty = true;
  }

private:
  std::vector<TBlobBuffer*> FBuffers;
};

// Under the pessimistic protocol the client notes the lock it took for an
// edit; the server has released its own, so the note goes too. A record the
// client never noted (no edit began here) has nothing to drop.
void DropLockNote(TDataCursor& C) {
  if (!Pessimistic(C) || C.CurRecordNumber() <= 0) return;
  if (!C.DataTable()->RecordIsLocked(C.CurRecordNumber())) return;
  C.UnlockRecord(C.CurRecordNumber(), true);
}

void RemoteRecordWrite(TDataCursor& C, uint16_t Code, const std::function<void()>& PackItems,
                       const std::function<void()>& ReadReply) {
  TPendingBlobs Pending(C);
  try {
    C.RemoteRequest(Code, true, PackItems, ReadReply);
  } catch (...) {
    Pending.Restore();
    throw;
  }
}

}  // namespace

void RemoteAppendRecord(TDataCursor& C, uint8_t* RecordBuffer, bool RefreshFilter) {
  RemoteRecordWrite(
      C, REQUEST_APPENDRECORD,
      [&] {
        C.Pack(RecordBuffer, C.RecordSize());
        C.PackBoolean(RefreshFilter);
        C.FlushBlobBuffers();
      },
      [&] {
        // The server holds the values now: the buffers the engine opened
        // for this record are done with, the application's stay open.
        if (C.GetBlobFieldCount() > 0) C.FreeAllBlobs(false, true);
        C.UnpackCursorInfo();
        // The server's cursor stands on the new record: its physical number
        // goes back to the caller, as a local append leaves it.
        C.PutRecordNo(C.CurRecordNumber(), RecordBuffer);
      });
}

void RemoteModifyRecord(TDataCursor& C, uint8_t* RecordBuffer, bool UnlockIt, bool RefreshFilter) {
  RemoteRecordWrite(
      C, REQUEST_MODIFYRECORD,
      [&] {
        C.Pack(RecordBuffer, C.RecordSize());
        C.PackBoolean(UnlockIt);
        C.PackBoolean(RefreshFilter);
        C.FlushBlobBuffers();
      },
      [&] {
        if (UnlockIt) DropLockNote(C);
        C.UnpackCursorInfo();
      });
}

void RemoteDeleteRecord(TDataCursor& C, uint8_t* RecordBuffer, bool RefreshFilter) {
  C.RemoteRequest(
      REQUEST_DELETERECORD, true,
      [&] {
        C.Pack(RecordBuffer, C.RecordSize());
        C.PackBoolean(RefreshFilter);
      },
      [&] { C.UnpackCursorInfo(); });
}

void RemoteCancelRecord(TDataCursor& C) {
  C.RemoteRequest(REQUEST_CANCELRECORD, false, {}, {});
  DropLockNote(C);
}

void RemoteAddIndex(TDataCursor& C, const TIndexDefinition& Definition, bool Primary, bool SendProgress,
                    bool SendDataLost) {
  const uint8_t Current = C.IndexPos();
  C.RemoteRequest(
      Primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX, true,
      [&] {
        uint8_t Bytes[sizeof(TIndexDefinition)];
        StoreRecord(Definition, Bytes);
        C.Pack(Bytes, int32_t(sizeof(Bytes)));
        C.PackBoolean(SendProgress);
        if (C.GetRemoteEngineVersion() >= DataLostFlagVersion) C.PackBoolean(SendDataLost);
      },
      [&] {
        if (Primary)
          C.DataTable()->AddPrimaryIndex(Definition);
        else
          C.DataTable()->AddSecondaryIndex(Definition);
        // The server ends a build on the index it started from, with the
        // range cancelled. That index's key (and so the bookmark the state
        // carries) changes when a user primary index replaces the automatic
        // one, so its key information is taken anew before the state.
        C.CancelRange();
        C.ForgetIndexPos();
        C.InternalSetIndexPos(Current);
        C.CheckForActiveFilters();
        C.UnpackCursorInfo();
      });
}

void RemoteDeleteIndex(TDataCursor& C, uint8_t Position, const std::string& IndexName) {
  C.RemoteRequest(
      REQUEST_DELETEINDEX, true, [&] { C.PackString(IndexName); },
      [&] {
        C.CancelRange();
        C.DeleteIndexByPos(Position, true, true);
        C.ForgetIndexPos();
        C.InternalSetIndexPos(0);
        C.CheckForActiveFilters();
        C.UnpackCursorInfo();
      });
}

void RemoteDeleteAllIndexes(TDataCursor& C) {
  C.RemoteRequest(REQUEST_DELETEALLINDEXES, true, {}, [&] {
    C.CancelRange();
    for (int P = C.GetIndexCount(); P >= 0; --P) C.DeleteIndexByPos(uint8_t(P), true, true);
    C.ForgetIndexPos();
    C.InternalSetIndexPos(0);
    C.CheckForActiveFilters();
    C.UnpackCursorInfo();
  });
}

}  // namespace qorvel
