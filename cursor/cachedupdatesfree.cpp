// Freeing the copy of cached updates: its cursor (and with it the temporary
// table), the in-memory database and the private session, each only where
// it exists. Closing a cursor calls it, so it lives beside the cursor.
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

}  // namespace qorvel
