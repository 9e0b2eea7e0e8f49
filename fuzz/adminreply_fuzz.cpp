// Arbitrary bytes as the items of an administration reply: the parameter
// block reader and the readers of name lists, server settings, event
// schedules and session information must either read or raise the engine
// error, never read or write out of bounds or allocate by an unchecked count.
//
// Byte 0 chooses the reader (modulo 6; 5 runs them all in turn); the rest is
// the reply's payload, framed here as a received message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/wire/adminitems.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/wire/paramblock.h"
#include "engine/wire/wiremessage.h"
#include "foundation/datatypes.h"

using namespace qorvel;

namespace {

void CheckBlock(uint16_t Count, const TParamDefinitionList& Definitions, const std::unique_ptr<uint8_t[]>& Record,
                int32_t BlobCount, const TParamBlobList& Blobs) {
  if (Definitions.size() != Count || Blobs.size() != static_cast<size_t>(BlobCount)) __builtin_trap();
  int64_t Next = 0;
  for (const auto& D : Definitions) {
    if (static_cast<uint16_t>(D->Offset) != Next) __builtin_trap();
    Next += static_cast<int32_t>(D->DataSize) + 1;
  }
  if ((Next > 0) != (Record != nullptr)) __builtin_trap();
  // Touch every byte of the record so that the sanitizer sees its bounds.
  volatile uint8_t Sum = 0;
  for (int64_t I = 0; I < Next; ++I) Sum = Sum + Record[static_cast<size_t>(I)];
  (void)Sum;
}

void Read(TWireMessage& M, int Reader) {
  switch (Reader) {
    case 0: {
      uint16_t Count = 0;
      TParamDefinitionList Definitions;
      std::unique_ptr<uint8_t[]> Record;
      int32_t BlobCount = 0;
      TParamBlobList Blobs;
      UnpackParameters(M, Count, Definitions, Record, BlobCount, Blobs);
      CheckBlock(Count, Definitions, Record, BlobCount, Blobs);
      break;
    }
    case 1: {
      std::vector<std::string> List;
      UnpackNameList(M, List);
      break;
    }
    case 2: UnpackServerConfig(M); break;
    case 3: UnpackEventSchedule(M); break;
    case 4: UnpackSessionInfo(M); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > (1u << 20)) return 0;
  const int Reader = Data[0] % 6;
  const size_t Payload = Size - 1;
  size_t Total = (WireHeaderSize + Payload + 7) / 8 * 8;
  if (Total < static_cast<size_t>(WireMinMessageSize)) Total = WireMinMessageSize;
  std::vector<uint8_t> Bytes(Total, 0);
  TWireHeader Header;
  MD5DigestBytes(DataEngine()->FSignatureDigest, Header.Signature);
  Header.TotalSize = static_cast<int32_t>(Total);
  Header.PayloadSize = static_cast<int32_t>(Payload);
  WriteWireHeader(Bytes.data(), Header);
  if (Payload > 0) std::memcpy(Bytes.data() + WireHeaderSize, Data + 1, Payload);

  TWireMessage M(TWireSide::wsClient);
  M.SetMaxMessageSize(1 << 21);
  if (M.LoadMessage(Bytes.data(), Bytes.size()) != woReceived) return 0;
  try {
    M.BeginUnpack();
    if (Reader < 5) {
      Read(M, Reader);
    } else {
      for (int R = 0; R < 5; ++R) Read(M, R);
    }
  } catch (const EQORVELEngineError&) {
  }
  return 0;
}
