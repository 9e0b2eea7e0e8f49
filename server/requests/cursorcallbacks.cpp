/*
 * Connects the cursor's callbacks to the thread that serves the client. Each registration hands
 * the cursor this object as client data together with a static function, which casts the pointer
 * back and forwards the call to the thread. Progress and log relays only send, while the two
 * question relays return a decision through reference parameters. Data-lost outcomes also stay in
 * the object, where the handler can read them after the operation. The cursor holds a plain
 * pointer, so the object must outlive the operation.
 */
#include "server/requests/cursorcallbacks.h"

#include "cursor/datacursor.h"
#include "engine/wire/wiremessage.h"
#include "server/connectionthread.h"
#include "server/serverthread.h"

namespace qorvel {

namespace {

// The first client version whose cache-error callback carries the
// retrying flag.
constexpr int64_t VersionCacheErrorRetrying = 41900;

}  // namespace

TCursorCallbacks::TCursorCallbacks(TDataCursor& Cursor, TServerThread& Thread) : FCursor(Cursor), FThread(Thread) {}

// Also runs when the operation throws, so the cursor is not left with a pointer to a destroyed
// object. The cursor itself must still exist here.
TCursorCallbacks::~TCursorCallbacks() {
  FCursor.SetProgressCallback(nullptr, nullptr);
  FCursor.SetSteppedProgressCallback(nullptr, nullptr);
  FCursor.SetLogCallback(nullptr, nullptr);
  FCursor.SetDataLostCallback(nullptr, nullptr);
  FCursor.SetCacheErrorCallback(nullptr, nullptr);
}

void TCursorCallbacks::Progress(bool On) {
  FCursor.SetProgressCallback(On ? this : nullptr, On ? &SendProgress : nullptr);
}

void TCursorCallbacks::SteppedProgress(bool On) {
  FCursor.SetSteppedProgressCallback(On ? this : nullptr, On ? &SendSteppedProgress : nullptr);
}

void TCursorCallbacks::Log(bool On) { FCursor.SetLogCallback(On ? this : nullptr, On ? &SendLog : nullptr); }

void TCursorCallbacks::CacheErrors(bool On) {
  FCursor.SetCacheErrorCallback(On ? this : nullptr, On ? &AskCacheError : nullptr);
}

void TCursorCallbacks::DataLost(bool Ask) {
  // The relay is installed either way; this flag alone decides whether it asks the client or
  // refuses.
  FAskDataLost = Ask;
  FCursor.SetDataLostCallback(this, &AskDataLost);
}

void TCursorCallbacks::SendProgress(void* ClientData, uint16_t PercentDone) {
  static_cast<TCursorCallbacks*>(ClientData)->FThread.SendProgress(PercentDone);
}

void TCursorCallbacks::SendSteppedProgress(void* ClientData, const std::string& Step, uint16_t PercentDone) {
  static_cast<TCursorCallbacks*>(ClientData)->FThread.SendSteppedProgress(Step, PercentDone);
}

void TCursorCallbacks::SendLog(void* ClientData, const std::string& LogMessage) {
  static_cast<TCursorCallbacks*>(ClientData)->FThread.SendLog(LogMessage);
}

// The cause is stored first, so it is known even for a loss nobody answered. Without the flag the
// thread is not called at all. The outcome flags are never reset, so one refusal marks the whole
// operation as stopped.
void TCursorCallbacks::AskDataLost(void* ClientData, uint8_t Cause, const std::string& ContextInfo, bool& Continue,
                                   bool& StopAsking) {
  auto& Self = *static_cast<TCursorCallbacks*>(ClientData);
  Self.FLastCause = Cause;
  if (!Self.FAskDataLost || !Self.FThread.AskDataLost(Cause, ContextInfo, Continue, StopAsking)) {
    Continue = false;
    Self.FUnanswered = true;
  }
  // A client's own refusal sets only this flag; a missing answer sets FUnanswered too. An index
  // build uses the difference to choose between a key violation error and a plain abort.
  if (!Continue) Self.FStopped = true;
}

void TCursorCallbacks::AskCacheError(void* ClientData, int32_t RecordNumber, uint16_t RecordSize,
                                     uint8_t* RecordBuffer, uint8_t* OldRecordBuffer, const std::exception& E,
                                     uint8_t OperationType, bool Retrying, uint8_t& Response) {
  auto& Self = *static_cast<TCursorCallbacks*>(ClientData);
  // Without an answer the change fails with its own error.
  Response = 0;
  const int64_t Peer = Self.FThread.ClientVersion();
  if (Self.FThread.DoCallback(
          CallbackCachedUpdateError,
          [&](TWireMessage& W) {
            W.Pack(RecordBuffer, RecordSize);
            W.Pack(OldRecordBuffer, RecordSize);
            W.PackValue<int32_t>(RecordNumber);
            W.PackValue<uint8_t>(OperationType);
            // The flag shifts what follows: a 41899 client finds the exception right after the
            // operation type, a 41900 client finds the flag in between.
            if (Peer >= VersionCacheErrorRetrying) W.PackBoolean(Retrying);
            W.PackException(E);
          },
          true) != woReceived)
    return;
  // The answer is in the thread's wire message, so it is read only after woReceived; otherwise
  // Response keeps its 0.
  Response = Self.FThread.Wire().UnpackValue<uint8_t>();
}

}  // namespace qorvel
