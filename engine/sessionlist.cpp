// The list of every engine session of the process.
#include <algorithm>
#include <memory>

#include "engine/dataengine.h"
#include "engine/datasession.h"

namespace qorvel {

TDataSession* TDataEngine::StartDataSession() {
  std::lock_guard<std::recursive_mutex> Guard(FDataSessionSection);
  // The unique_ptr frees the session if push_back throws; after release the list's raw pointer
  // stands for ownership.
  auto Session = std::make_unique<TDataSession>(this);
  FDataSessionList.push_back(Session.get());
  return Session.release();
}

void TDataEngine::CloseDataSession(TDataSession* Session) {
  std::lock_guard<std::recursive_mutex> Guard(FDataSessionSection);
  const auto It = std::find(FDataSessionList.begin(), FDataSessionList.end(), Session);
  // A pointer not listed, such as null or an already closed session, is ignored and never
  // dereferenced.
  if (It == FDataSessionList.end()) return;
  FDataSessionList.erase(It);
  delete Session;
}

void TDataEngine::FreeDataSessions() {
  std::lock_guard<std::recursive_mutex> Guard(FDataSessionSection);
  while (!FDataSessionList.empty()) {
    TDataSession* Last = FDataSessionList.back();
    // Unlisted before its delete, so the list never holds a session being destroyed.
    FDataSessionList.pop_back();
    delete Last;
  }
}

}  // namespace qorvel
