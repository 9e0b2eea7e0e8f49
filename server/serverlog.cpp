/*
 * Fills one log record from an event and, when there is one, the client it concerns; without a
 * client the client fields keep the record's initial values.
 */
#include "server/serverlog.h"

#include "engine/wire/requestnames.h"

namespace qorvel {

TDataLogRecord MakeLogRecord(TDateTime DateTime, TLogCategory Category, TLogEventType EventType,
                             const std::string& Text, const TLogClient* Client) {
  TDataLogRecord R;
  R.DateTime = DateTime;
  R.Category = static_cast<uint8_t>(Category);
  R.EventType = static_cast<uint8_t>(EventType);
  R.Text.Assign(Text);
  R.ServerVersion = ServerLogVersion;
  if (Client != nullptr) {
    R.ClientVersion = Client->Version;
    R.ClientAddress.Assign(Client->Address);
    R.ClientEncrypted = Client->Encrypted ? 1 : 0;
    R.ClientUser.Assign(Client->User);
    R.ClientRequest = Client->Request;
    // A given name wins. An empty name with request 0 stays empty, since 0 means no request to
    // name.
    R.ClientRequestName.Assign(Client->RequestName.empty() && Client->Request != 0
                                   ? TranslateRequestConstant(Client->Request)
                                   : Client->RequestName);
    R.ClientThread = Client->Thread;
    R.ClientSession = Client->Session;
  }
  return R;
}

}  // namespace qorvel
