// Event types of the data-access components. Sender is the component that
// fires the event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/records.h"
#include "host/object.h"

namespace qorvel {

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TPasswordEvent = std::function<void(TObject* Sender, bool& Continue)>;
using TLoginEvent = std::function<void(TObject* Sender, std::string& UserName, std::string& Password, bool& Continue)>;
using TTimeoutEvent = std::function<void(TObject* Sender, bool& StayConnected)>;
using TSendReceiveProgressEvent = std::function<void(TObject* Sender, int32_t NumBytes, uint16_t PercentDone)>;
// The 1567-byte trace record of the engine session, as it is.
using TTraceRecord = TDataTraceRecord;
using TTraceEvent = std::function<void(TObject* Sender, const TTraceRecord& TraceRecord)>;
using TReconnectEvent = std::function<void(TObject* Sender, bool& Continue, bool& StopAsking)>;
using TProcedureProgressEvent =
    std::function<void(TObject* Sender, const std::string& Status, uint16_t PercentDone, bool& Abort)>;
using TSteppedProgressEvent = std::function<void(TObject* Sender, const std::string& Step, uint16_t PercentDone)>;
using TLogEvent = std::function<void(TObject* Sender, const std::string& LogMessage)>;

}  // namespace qorvel
