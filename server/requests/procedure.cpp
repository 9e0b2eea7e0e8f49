// Server procedures: a client calls a procedure of the server's
// configuration by name; the application's procedure handler, which the
// server's engine registers, fills the output parameters and may report
// progress, which reaches the client as a callback it answers.
#include <memory>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/errors.h"
#include "engine/wire/paramblock.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "server/configuration.h"
#include "server/dataserver.h"
#include "server/requests/requests.h"
#include "server/serverthread.h"
#include "server/session.h"

namespace qorvel {

namespace {

constexpr uint16_t ErrorNoProcedure = 11300;
// The parameters a procedure call may carry.
constexpr uint16_t MaxProcedureParameters = 1024;

void ProcedureProgressCallback(void* ClientData, const std::string& Status, uint16_t PercentDone, bool& Abort) {
  auto& Thread = *static_cast<TServerThread*>(ClientData);
  const TWireOutcome Outcome = Thread.DoCallback(
      CallbackProcedureProgress,
      [&](TWireMessage& W) {
        W.PackString(Status);
        W.PackValue<uint16_t>(PercentDone);
        W.PackBoolean(Abort);
      },
      true);
  // A client that cannot be asked no longer waits for the outcome.
  Abort = Outcome != woReceived || Thread.Wire().UnpackBoolean();
}

void DoServerProcedure(const TRequest& R) {
  TWireMessage& W = R.Wire();
  std::string Name;
  W.UnpackString(Name);
  // A procedure the user may not call is, for that user, one that does not
  // exist.
  if (!R.Thread.Server().ServerConfiguration().CheckForProcedure(R.Session.UserName(), Name))
    DataEngine()->RaiseError(ErrorNoProcedure, {.ProcedureName = Name});
  uint16_t InCount = 0;
  TParamDefinitionList InDefinitions;
  std::unique_ptr<uint8_t[]> InRecord;
  int32_t InBlobCount = 0;
  TParamBlobList InBlobs;
  UnpackParameters(W, InCount, InDefinitions, InRecord, InBlobCount, InBlobs);
  if (InCount > MaxProcedureParameters) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  const std::vector<const TFieldDefinition*> InPointers = ParamDefinitionPointers(InDefinitions);

  uint16_t OutCount = 0;
  TParamDefinitionList OutDefinitions;
  std::unique_ptr<uint8_t[]> OutRecord;
  int32_t OutBlobCount = 0;
  TParamBlobList OutBlobs;
  TDataSession& Engine = *R.Session.DataSession();
  // The progress of this call goes to the client of this request only.
  Engine.SetProcedureProgressCallback(&R.Thread, ProcedureProgressCallback);
  struct TClear {
    TDataSession& Engine;
    ~TClear() { Engine.SetProcedureProgressCallback(nullptr, nullptr); }
  } Clear{Engine};
  Engine.ServerProcedure(Name, InCount, InPointers.data(), InRecord.get(), OutCount, OutDefinitions, OutRecord,
                         OutBlobCount, OutBlobs);
  // The handler may name more definitions than it filled in.
  if (OutRecord == nullptr || OutDefinitions.size() < OutCount) OutCount = 0;
  const std::vector<const TFieldDefinition*> OutPointers = ParamDefinitionPointers(OutDefinitions);
  R.BeginReply();
  PackParameters(W, OutCount, OutPointers.data(), OutRecord.get());
  R.EndReply();
}

}  // namespace

bool ServeProcedureRequest(const TRequest& R, uint16_t Code) {
  if (Code != REQUEST_PROCEDURE) return false;
  DoServerProcedure(R);
  return true;
}

}  // namespace qorvel
