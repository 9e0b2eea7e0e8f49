// The server's log entries: their category and event type, and the 416-byte
// record that carries one entry to the host's log handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/records.h"
#include "host/datetime.h"

namespace qorvel {

enum class TLogCategory : uint8_t { lcInformation, lcWarning, lcError };

enum class TLogEventType : uint8_t {
  leNone,
  leServerStart,
  leServerStop,
  leConnect,
  leReconnect,
  leDisconnect,
  leLogin,
  leLogout,
  leDeadSession,
  leNoSession,
  leAddressBlock,
  leMaxConnect,
  leInvalidLogin,
  leLoginDenied,
  leConfiguration,
  leScheduledEvent,
  leEncryptionMismatch,
  leVersionMismatch
};

// The version every entry of this server carries (4.43).
inline constexpr int64_t ServerLogVersion = 44300;

// Who an entry is about; empty for entries of the server itself.
struct TLogClient {
  int64_t Version = 0;
  std::string Address;
  bool Encrypted = false;
  std::string User;
  uint16_t Request = 0;
  std::string RequestName;
  int32_t Thread = 0;
  int32_t Session = 0;
};

// Texts longer than their slot are cut to it; a request without a name
// gets its constant name.
TDataLogRecord MakeLogRecord(TDateTime DateTime, TLogCategory Category, TLogEventType EventType,
                             const std::string& Text, const TLogClient* Client);

// Where a server part sends its entries without knowing the server object.
using TServerLogSink = std::function<void(TLogCategory, TLogEventType, const std::string& Text)>;

}  // namespace qorvel
