// The error operations of the engine object: raising an engine error with its
// context, the message of a code, and the pending operating-system and socket
// numbers.
#include <cstring>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "foundation/oserror.h"

namespace qorvel {
namespace {

// The numbers a failing operation leaves for its next RaiseError, per thread.
struct TPendingErrors {
  int32_t OSErrorNumber = 0;
  int32_t OSErrno = 0;
  int32_t SocketErrorNumber = 0;
};

TPendingErrors& Pending() {
  thread_local TPendingErrors State;
  return State;
}

}  // namespace

void TDataEngine::SetOSErrorNumber(int32_t Code, int32_t Errno) {
  Pending().OSErrorNumber = Code;
  Pending().OSErrno = Errno;
}

int32_t TDataEngine::OSErrorNumber() const { return Pending().OSErrorNumber; }

int32_t TDataEngine::PendingOSErrno() const { return Pending().OSErrno; }

void TDataEngine::SetSocketErrorNumber(int32_t Code) { Pending().SocketErrorNumber = Code; }

int32_t TDataEngine::SocketErrorNumber() const { return Pending().SocketErrorNumber; }

int32_t TDataEngine::OSError() {
  const TOSErrorState& Last = LastOSError();
  const int32_t Code = Last.Code != 0 ? Last.Code : TranslateErrno(Last.Errno);
  SetOSErrorNumber(Code, Last.Errno);
  return Code;
}

void TDataEngine::AssignErrorContexts(uint16_t ErrorNumber, int32_t OSErrorNumber, int32_t SocketErrorNumber,
                                      const std::string& RemoteName, const std::string& UserName,
                                      const std::string& DatabaseName, const std::string& TableName,
                                      const std::string& FieldName, const std::string& IndexName,
                                      const std::string& Message, const std::string& ProcedureName,
                                      const std::string& EventName, int32_t Line, int32_t Column,
                                      int32_t SessionID, int32_t OSErrno) {
  FLastErrorNumber = ErrorNumber;
  FLastOSErrorNumber = OSErrorNumber;
  FLastOSErrno = OSErrno;
  FLastSocketErrorNumber = SocketErrorNumber;
  FLastErrorRemoteName = RemoteName;
  FLastErrorUserName = UserName;
  FLastErrorDatabaseName = DatabaseName;
  FLastErrorTableName = TableName;
  FLastErrorFieldName = FieldName;
  FLastErrorIndexName = IndexName;
  FLastErrorMessage = Message;
  FLastErrorProcedureName = ProcedureName;
  FLastErrorEventName = EventName;
  FLastErrorLine = Line;
  FLastErrorColumn = Column;
  FLastErrorSessionID = SessionID;
}

void TDataEngine::ClearErrorContexts() {
  FLastErrorNumber = 0;
  FLastOSErrorNumber = 0;
  FLastOSErrno = 0;
  FLastSocketErrorNumber = 0;
  FLastErrorRemoteName.clear();
  FLastErrorUserName.clear();
  FLastErrorDatabaseName.clear();
  FLastErrorTableName.clear();
  FLastErrorFieldName.clear();
  FLastErrorIndexName.clear();
  FLastErrorMessage.clear();
  FLastErrorProcedureName.clear();
  FLastErrorEventName.clear();
  FLastErrorLine = 0;
  FLastErrorColumn = 0;
}

// Under the error section: the context of an error about to be raised,
// with the calling thread's pending system numbers, which it clears.
void TDataEngine::StoreErrorContext(uint16_t ErrorCode, const TErrorContext& C) {
  // Every part of the context is assigned: nothing of the last error stays.
  // A text is copied only where it differs (an error repeated row by row
  // brings the same context each time; most of its texts are empty).
  const auto Take = [](std::string& Field, const std::string& Value) {
    if (Field != Value) Field = Value;
  };
  TPendingErrors& P = Pending();
  FLastErrorNumber = ErrorCode;
  FLastOSErrorNumber = P.OSErrorNumber;
  FLastOSErrno = P.OSErrno;
  FLastSocketErrorNumber = P.SocketErrorNumber;
  Take(FLastErrorRemoteName, C.RemoteName);
  Take(FLastErrorUserName, C.UserName);
  Take(FLastErrorDatabaseName, C.DatabaseName);
  Take(FLastErrorTableName, C.TableName);
  Take(FLastErrorFieldName, C.FieldName);
  Take(FLastErrorIndexName, C.IndexName);
  Take(FLastErrorMessage, C.Message);
  Take(FLastErrorProcedureName, C.ProcedureName);
  Take(FLastErrorEventName, C.EventName);
  FLastErrorLine = C.Line;
  FLastErrorColumn = C.Column;
  FLastErrorSessionID = C.SessionID;
  P = TPendingErrors{};
}

void TDataEngine::RaiseError(uint16_t ErrorCode, const TErrorContext& C) {
  std::lock_guard<std::recursive_mutex> Guard(FErrorSection);
  StoreErrorContext(ErrorCode, C);
  // The exception copies the context while this thread still holds the
  // section; the guard releases it as the exception passes out. The error
  // routine builds it from the process's engine object; an engine object of
  // its own (a test's) builds it from itself.
  if (this != DataEngine()) throw EQORVELEngineError(ErrorCode, *this);
  QORVELError(ErrorCode);
}

void TDataEngine::RaiseError(uint16_t ErrorCode, const std::string& ErrorRemoteName,
                             const std::string& ErrorUserName, const std::string& ErrorDatabaseName,
                             const std::string& ErrorTableName, const std::string& ErrorFieldName,
                             const std::string& ErrorIndexName, const std::string& ErrorMessage,
                             const std::string& ErrorProcedureName, const std::string& ErrorScheduledEventName,
                             int32_t ErrorLine, int32_t ErrorColumn, int32_t ErrorSessionID) {
  RaiseError(ErrorCode, TErrorContext{ErrorRemoteName, ErrorUserName, ErrorDatabaseName, ErrorTableName,
                                      ErrorFieldName, ErrorIndexName, ErrorMessage, ErrorProcedureName,
                                      ErrorScheduledEventName, ErrorLine, ErrorColumn, ErrorSessionID});
}

std::string TDataEngine::GetErrorString(uint16_t ErrorCode) const {
  const TErrorEntry* Entry = FindErrorEntry(ErrorCode);
  if (!Entry || !Entry->Text) return UnknownErrorText;

  // Each placeholder takes the next field named in Fills; the context texts
  // are inserted as they are, never read as format.
  std::string Result;
  Result.reserve(std::strlen(Entry->Text) + 64);
  const char* Fill = Entry->Fills;
  const char* T = Entry->Text;
  while (*T) {
    // The text up to the next placeholder (to the end once Fills has no
    // field left) in one piece.
    const char* Place = nullptr;
    if (*Fill)
      for (Place = std::strchr(T, '%'); Place != nullptr && Place[1] != 's' && Place[1] != 'u';
           Place = std::strchr(Place + 1, '%')) {
      }
    const char* RunEnd = Place != nullptr ? Place : T + std::strlen(T);
    if (RunEnd > T) {
      Result.append(T, size_t(RunEnd - T));
      if (Result.size() > static_cast<size_t>(MaxErrorStringLength)) break;
    }
    if (Place == nullptr) break;
    switch (*Fill++) {
      case 'T': Result += FLastErrorTableName; break;
      case 'D': Result += FLastErrorDatabaseName; break;
      case 'R': Result += FLastErrorRemoteName; break;
      case 'F': Result += FLastErrorFieldName; break;
      case 'I': Result += FLastErrorIndexName; break;
      case 'U': Result += FLastErrorUserName; break;
      case 'P': Result += FLastErrorProcedureName; break;
      case 'E': Result += FLastErrorEventName; break;
      case 'M': Result += FLastErrorMessage; break;
      // Numbers print as unsigned 32-bit values.
      case 'L': Result += std::to_string(static_cast<uint32_t>(FLastErrorLine)); break;
      case 'C': Result += std::to_string(static_cast<uint32_t>(FLastErrorColumn)); break;
      case 'S': Result += std::to_string(static_cast<uint32_t>(FLastErrorSessionID)); break;
      case 'O': Result += std::to_string(static_cast<uint32_t>(FLastOSErrorNumber)); break;
      default: break;
    }
    T = Place + 2;
    if (Result.size() > static_cast<size_t>(MaxErrorStringLength)) break;
  }
  if (Result.size() > static_cast<size_t>(MaxErrorStringLength)) Result.resize(MaxErrorStringLength);
  return Result;
}

void TDataEngine::GetErrorString(uint16_t ErrorCode, char* Msg) const {
  const std::string Text = GetErrorString(ErrorCode);
  std::memcpy(Msg, Text.data(), Text.size());
  Msg[Text.size()] = '\0';
}

uint16_t TDataEngine::ConvertExceptionToCode(const std::exception& E) {
  if (const auto* EngineError = dynamic_cast<const EQORVELEngineError*>(&E)) return EngineError->ErrorCode;
  return static_cast<uint16_t>(QORVEL_OSUNKNOWN);
}

}  // namespace qorvel
