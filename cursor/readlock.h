// The bracket of a local read operation of a cursor: the change check
// before it (which takes the table read lock under strict change
// detection) and the release of that lock after it, also when it fails.
#pragma once

#include <type_traits>

#include "cursor/datacursor.h"

namespace qorvel {

// Runs Body under the table read lock and gives back what it returns. A
// cursor that holds its table exclusively, or whose table is marked
// read-only, neither locks nor refreshes: its check is skipped inline, as
// every navigation step comes through here.
template <class TBody>
std::invoke_result_t<TBody&> UnderReadLock(TDataCursor& Cursor, TBody&& Body) {
  using TResult = std::invoke_result_t<TBody&>;
  if (!Cursor.Exclusive() && !Cursor.MarkedReadOnly()) Cursor.CheckForChangeDetection();
  if constexpr (std::is_void_v<TResult>) {
    try {
      Body();
    } catch (...) {
      Cursor.EndRead();
      throw;
    }
    Cursor.EndRead();
  } else {
    TResult Result{};
    try {
      Result = Body();
    } catch (...) {
      Cursor.EndRead();
      throw;
    }
    Cursor.EndRead();
    return Result;
  }
}

}  // namespace qorvel
