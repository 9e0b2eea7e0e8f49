// What a cursor operation reports while it runs (progress, stepped
// progress, log lines, data-lost questions, changes a stream load could not
// apply), relayed to the client of the request as callback replies. One
// object per request: it installs on the cursor what the request asks for
// and takes every callback off again when the request ends, so that no
// later operation reaches a connection that may be gone by then.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace qorvel {

class TDataCursor;
class TServerThread;

class TCursorCallbacks {
public:
  TCursorCallbacks(TDataCursor& Cursor, TServerThread& Thread);
  ~TCursorCallbacks();
  TCursorCallbacks(const TCursorCallbacks&) = delete;
  TCursorCallbacks& operator=(const TCursorCallbacks&) = delete;

  // Each installs its relay when On and clears the cursor's callback
  // otherwise. None of them waits for the client but the data-lost and
  // cache-error questions.
  void Progress(bool On);
  void SteppedProgress(bool On);
  void Log(bool On);
  void CacheErrors(bool On);
  // Ask: each loss goes to the client, whose answer decides; a question
  // that gets no answer (no reply in time, a broken connection, a request
  // served inside another callback) stops the operation. Without Ask a
  // relay is still installed where the engine would otherwise accept a
  // loss silently: it refuses every loss.
  void DataLost(bool Ask);

  // A loss stopped the operation: the client answered so, or nobody did.
  bool Stopped() const { return FStopped; }
  bool Unanswered() const { return FUnanswered; }
  // The cause of the last loss asked about (a TDataLossCause value).
  uint8_t LastCause() const { return FLastCause; }

private:
  static void SendProgress(void* ClientData, uint16_t PercentDone);
  static void SendSteppedProgress(void* ClientData, const std::string& Step, uint16_t PercentDone);
  static void SendLog(void* ClientData, const std::string& LogMessage);
  static void AskDataLost(void* ClientData, uint8_t Cause, const std::string& ContextInfo, bool& Continue,
                          bool& StopAsking);
  static void AskCacheError(void* ClientData, int32_t RecordNumber, uint16_t RecordSize, uint8_t* RecordBuffer,
                            uint8_t* OldRecordBuffer, const std::exception& E, uint8_t OperationType, bool Retrying,
                            uint8_t& Response);

  TDataCursor& FCursor;
  TServerThread& FThread;
  bool FAskDataLost = false;
  bool FStopped = false;
  bool FUnanswered = false;
  uint8_t FLastCause = 0;
};

}  // namespace qorvel
