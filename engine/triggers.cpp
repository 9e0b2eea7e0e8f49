// Record, transaction and SQL triggers and the write-error hook.
#include "engine/datasession.h"
#include "engine/hooks.h"

namespace qorvel {

namespace {

// Marks the session as running host code inside the engine for the life of
// the guard; a mark that was already set stays set.
class TInsideEngineMark {
public:
  // Remembers the mark as it stood before this guard. In nested calls the inner guard sees true
  // and leaves it set on exit, and the outermost guard clears it. A null session is accepted and
  // turns both ends into no-ops.
  explicit TInsideEngineMark(TDataSession* Session)
      : FSession(Session), FWasInside(Session && Session->GetInsideEngine()) {
    if (FSession) FSession->SetInsideEngine(true);
  }
  ~TInsideEngineMark() {
    if (FSession && !FWasInside) FSession->SetInsideEngine(false);
  }
  // A copy would run the destructor a second time and could clear the mark while the callback is
  // still running.
  TInsideEngineMark(const TInsideEngineMark&) = delete;
  TInsideEngineMark& operator=(const TInsideEngineMark&) = delete;

private:
  TDataSession* FSession;
  bool FWasInside;
};

}  // namespace

// Stores the callback with the opaque pointer that Trigger hands back as its first argument. A
// null callback switches the hook off, since Trigger then returns at once.
void TEngineHooks::SetTriggerCallback(void* ClientData, pTriggerCallback Callback) {
  FTriggerClientData = ClientData;
  FTriggerCallback = Callback;
}

void TEngineHooks::SetErrorCallback(void* ClientData, pErrorCallback Callback) {
  FErrorClientData = ClientData;
  FErrorCallback = Callback;
}

void TEngineHooks::SetTransactionTriggerCallback(void* ClientData, pTransactionTriggerCallback Callback) {
  FTransactionTriggerClientData = ClientData;
  FTransactionTriggerCallback = Callback;
}

void TEngineHooks::SetSQLTriggerCallback(void* ClientData, pSQLTriggerCallback Callback) {
  FSQLTriggerClientData = ClientData;
  FSQLTriggerCallback = Callback;
}

// Forwards its arguments unchanged. The buffers are writable pointers, so a callback can alter the
// record bytes in place. The guard restores the mark even when the callback throws.
void TEngineHooks::Trigger(uint8_t TriggerType, TDataSession* DataSession, TDataDirectory* DataDirectory,
                           TDataCursor* DataCursor, int32_t RecordNumber, uint8_t* RecordBuffer,
                           uint8_t* OldRecordBuffer) {
  if (!FTriggerCallback) return;
  TInsideEngineMark Mark(DataSession);
  FTriggerCallback(FTriggerClientData, TriggerType, DataSession, DataDirectory, DataCursor, RecordNumber,
                   RecordBuffer, OldRecordBuffer);
}

// Response is passed by reference, so the host's answer lands directly in the caller's variable.
// Without a callback it keeps the value the caller gave it, which therefore has to be a usable
// default.
void TEngineHooks::Error(uint8_t ErrorType, TDataSession* DataSession, TDataDirectory* DataDirectory,
                         TDataCursor* DataCursor, int32_t RecordNumber, uint8_t* RecordBuffer,
                         const std::exception& E, uint8_t& Response) {
  if (!FErrorCallback) return;
  TInsideEngineMark Mark(DataSession);
  FErrorCallback(FErrorClientData, ErrorType, DataSession, DataDirectory, DataCursor, RecordNumber, RecordBuffer, E,
                 Response);
}

void TEngineHooks::TransactionTrigger(uint8_t TriggerType, TDataSession* DataSession, TDataDirectory* DataDirectory,
                                      const std::vector<std::string>* Tables) {
  if (!FTransactionTriggerCallback) return;
  TInsideEngineMark Mark(DataSession);
  FTransactionTriggerCallback(FTransactionTriggerClientData, TriggerType, DataSession, DataDirectory, Tables);
}

void TEngineHooks::SQLTrigger(TDataSession* DataSession, TDataDirectory* DataDirectory, uint8_t StatementType,
                              const std::string& SQL, double ExecutionTime, int32_t RowsAffected) {
  // Without a callback the cost is one pointer test, and the session mark is not touched.
  if (!FSQLTriggerCallback) return;
  TInsideEngineMark Mark(DataSession);
  FSQLTriggerCallback(FSQLTriggerClientData, DataSession, DataDirectory, StatementType, SQL, ExecutionTime,
                      RowsAffected);
}

}  // namespace qorvel
