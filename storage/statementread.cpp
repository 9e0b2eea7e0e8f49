/*
 * Nested holds share one depth count in the session, and the hold that brings it back to zero ends
 * the statement read of each table listed there.
 */
#include "storage/statementread.h"

#include <exception>
#include <utility>
#include <vector>

#include "engine/datasession.h"
#include "storage/datatable.h"

namespace qorvel {

TStatementReadHold::TStatementReadHold(TDataSession* Session) {
  if (Session == nullptr || !Session->FStrictChangeDetection || Session->FIsRemote) return;
  FSession = Session;
  ++FSession->FStatementReadDepth;
}

TStatementReadHold::~TStatementReadHold() { Finish(false); }

void TStatementReadHold::Release() { Finish(true); }

void TStatementReadHold::Finish(bool Report) {
  TDataSession* S = std::exchange(FSession, nullptr);
  // FSession is null by now, so the destructor after Release does nothing; an inner hold takes the
  // depth from 2 to 1 and stops here.
  if (S == nullptr || --S->FStatementReadDepth > 0) return;
  std::vector<TDataTable*> Tables = std::move(S->FStatementReadTables);
  S->FStatementReadTables.clear();
  std::exception_ptr Failure;
  for (TDataTable* T : Tables) {
    try {
      T->EndStatementRead();
    } catch (...) {
      if (!Failure) Failure = std::current_exception();
    }
  }
  if (Failure && Report) std::rethrow_exception(Failure);
}

}  // namespace qorvel
