// What the cursor itself reaches of cached updates: freeing the copy (its
// cursor and with it the temporary table, the in-memory database and the
// private session), which closing a cursor does, and the cache-error
// callback, which the remote callback loop serves.
#include <exception>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"

namespace qorvel {

void TDataCursor::FreeCachedUpdates() {
  std::exception_ptr Failure;
  if (FCacheDataCursor != nullptr) {
    TDataCursor* Copy = FCacheDataCursor;
    FCacheDataCursor = nullptr;
    try {
      Copy->CloseCursor(true);
    } catch (...) {
      Failure = std::current_exception();
    }
    delete Copy;
  }
  if (FCacheDataDirectory != nullptr) {
    TDataDirectory* Database = FCacheDataDirectory;
    FCacheDataDirectory = nullptr;
    try {
      if (FCacheDataSession != nullptr) FCacheDataSession->CloseDataDirectory(Database, false);
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
    }
  }
  if (FCacheDataSession != nullptr) {
    TDataSession* Session = FCacheDataSession;
    FCacheDataSession = nullptr;
    DataEngine()->CloseDataSession(Session);
  }
  if (Failure) std::rethrow_exception(Failure);
}

void TDataCursor::SetCacheErrorCallback(void* ClientData, pCacheErrorCallback Callback) {
  FCacheErrorClientData = ClientData;
  FCacheErrorCallback = reinterpret_cast<void*>(Callback);
}

void TDataCursor::CacheError(int32_t RecordNumber, uint8_t* RecordBuffer, uint8_t* OldRecordBuffer,
                             const std::exception& E, uint8_t OperationType, bool Retrying, uint8_t& Response) {
  Response = 0;
  // The BLOB copies made for the old record go whatever the callback does
  // (a remote cursor's buffers hold the server's values, none of its own).
  auto FreeCopies = [&] {
    if (FDataTable != nullptr && !GetIsRemote() && GetBlobFieldCount() > 0) FreeBlobCopies(OldRecordBuffer, false);
  };
  try {
    if (FCacheErrorCallback != nullptr)
      reinterpret_cast<pCacheErrorCallback>(FCacheErrorCallback)(FCacheErrorClientData, RecordNumber, FRecordSize,
                                                                 RecordBuffer, OldRecordBuffer, E, OperationType,
                                                                 Retrying, Response);
  } catch (...) {
    FreeCopies();
    throw;
  }
  FreeCopies();
}

}  // namespace qorvel
