// A remote database's requests travel through its session: every request
// runs under the session's request lock, checks the connection first and
// carries the server's handle of the database as its first item.
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

// Callback replies that a database handles itself while it waits.
constexpr uint16_t CallbackSteppedProgress = 4;
constexpr uint16_t CallbackLogMessage = 5;

}  // namespace

void TDataDirectory::StartRemoteRequest() { FDataSession->StartRemoteRequest(); }
void TDataDirectory::EndRemoteRequest() { FDataSession->EndRemoteRequest(); }
void TDataDirectory::SetRequestCode(uint16_t Code) { FDataSession->SetRequestCode(Code); }
void TDataDirectory::BeginPack() { FDataSession->BeginPack(); }
void TDataDirectory::Pack(const void* Buffer, int32_t Size) { FDataSession->Pack(Buffer, Size); }
void TDataDirectory::PackString(const std::string& Value) { FDataSession->PackString(Value); }
void TDataDirectory::EndPack() { FDataSession->EndPack(); }
void TDataDirectory::Send() { FDataSession->Send(); }
int32_t TDataDirectory::Unpack(void* Buffer, int32_t Size) { return FDataSession->Unpack(Buffer, Size); }
int32_t TDataDirectory::UnpackString(std::string& Value) { return FDataSession->UnpackString(Value); }
void TDataDirectory::CheckForConnection() { FDataSession->CheckForConnection(true); }
void TDataDirectory::CheckForException() { FDataSession->CheckForException(); }

void TDataDirectory::Receive() {
  for (;;) {
    uint16_t CallbackType = 0;
    FDataSession->Receive(CallbackType);
    if (FDataSession->GetResultCode() != QORVEL_REMOTECALLBACK) return;
    TWireMessage& Reply = FDataSession->Wire();
    if (CallbackType == CallbackSteppedProgress) {
      std::string StepText;
      Reply.UnpackString(StepText);
      const uint16_t PercentDone = Reply.UnpackValue<uint16_t>();
      DoSteppedProgress(StepText, PercentDone);
    } else if (CallbackType == CallbackLogMessage) {
      std::string LogMessage;
      Reply.UnpackString(LogMessage);
      DoLog(LogMessage);
    } else {
      return;
    }
  }
}

void TDataDirectory::SendReceive() {
  Send();
  Receive();
}

void TDataDirectory::BeginRequest(uint16_t Code) {
  CheckForConnection();
  SetRequestCode(Code);
  BeginPack();
  const int32_t RemoteID = FRemoteID;
  Pack(&RemoteID, sizeof(RemoteID));
}

}  // namespace qorvel
