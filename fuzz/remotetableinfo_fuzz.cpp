// Feeds arbitrary bytes to the client as a server's reply that describes a
// remote table: the data, index and BLOB files unpack their static parts and
// the data file its variable part. A malformed reply must raise an engine
// error, never crash, hang or allocate by an unchecked size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "engine/wire/wiremessage.h"
#include "storage/blobfile.h"
#include "storage/datafile.h"
#include "storage/indexfile.h"
#include "storage/tablefileowner.h"

using namespace qorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TWireMessage Reply(TWireSide::wsClient);
  Reply.SetMaxMessageSize(1 << 20);
  // The fuzzer writes the payload; the frame around it is ours, so that the
  // unpacking is reached on every input.
  TWireMessage Server(TWireSide::wsServer);
  Server.SetResultCode(0);
  Server.BeginPack();
  size_t Pos = 0;
  while (Pos < Size) {
    // Each item: one length byte (in units of 8 bytes, 0 meaning a 768-byte
    // definition) and that many bytes of the input.
    const size_t Want = Data[Pos] == 0 ? 768 : static_cast<size_t>(Data[Pos]) * 8;
    ++Pos;
    const size_t Take = Want < Size - Pos ? Want : Size - Pos;
    Server.Pack(Data + Pos, static_cast<int32_t>(Take));
    Pos += Take;
  }
  Server.EndPack();
  if (Reply.LoadMessage(Server.GetSendBuffer(), static_cast<size_t>(Server.SendSize())) != woReceived) return 0;
  TTableFileSettings Settings("fuzz", "fuzz");
  TDataFile DataFile(Settings);
  TIndexFile Index(Settings, DataFile);
  TBlobFile Blob(Settings, DataFile);
  try {
    Reply.BeginUnpack();
    std::string Password;
    DataFile.UnpackStaticTableInfo(Reply, Password);
    for (uint16_t P = 1; P <= DataFile.GetFieldCount(); ++P) DataFile.GetFieldDefinitionByPos(P);
    Index.UnpackStaticTableInfo(Reply);
    Blob.UnpackStaticTableInfo(Reply);
    DataFile.UnpackVariableTableInfo(Reply);
  } catch (const EQORVELEngineError&) {
  }
  return 0;
}
