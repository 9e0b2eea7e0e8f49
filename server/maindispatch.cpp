/*
 * Offers a main-port request to one family of handlers after another until one takes it, after
 * turning away certain codes during a callback.
 */
#include "server/maindispatch.h"

#include "engine/wire/requestnames.h"
#include "server/requests/requests.h"

namespace qorvel {

bool DispatchMainRequest(TServerThread& Thread, uint16_t RequestCode, TServerSession& Session, bool Callback) {
  // Tested before any family sees the code, so a refused request has none of its items unpacked
  // here.
  if (Callback && (RequestCode == REQUEST_CLOSEDATADIR || RequestCode == REQUEST_CLOSECURSOR ||
                   RequestCode == REQUEST_FREECURSOR || RequestCode == REQUEST_PREPARESTMT ||
                   RequestCode == REQUEST_EXECUTESTMT || RequestCode == REQUEST_FREESTMT ||
                   RequestCode == REQUEST_SAVERESULT))
    return false;
  TRequest Request{Thread, Session};
  // The chain stops at the first family that returns true.
  return ServeSessionRequest(Request, RequestCode) || ServeCursorRequest(Request, RequestCode) ||
         ServeRecordRequest(Request, RequestCode) || ServeRecordBlockRequest(Request, RequestCode) ||
         ServeBlobFilterRequest(Request, RequestCode) || ServeMaintenanceRequest(Request, RequestCode) ||
         ServeStatementRequest(Request, RequestCode) || ServeProcedureRequest(Request, RequestCode);
}

}  // namespace qorvel
