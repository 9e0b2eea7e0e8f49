#include "server/maindispatch.h"

#include "server/requests/requests.h"

namespace qorvel {

bool DispatchMainRequest(TServerThread& Thread, uint16_t RequestCode, TServerSession& Session) {
  TRequest Request{Thread, Session};
  return ServeSessionRequest(Request, RequestCode) || ServeCursorRequest(Request, RequestCode) ||
         ServeRecordRequest(Request, RequestCode) || ServeRecordBlockRequest(Request, RequestCode) ||
         ServeBlobFilterRequest(Request, RequestCode) || ServeMaintenanceRequest(Request, RequestCode);
}

}  // namespace qorvel
