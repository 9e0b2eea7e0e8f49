// Arbitrary bytes as a received wire message: the frame checks, deciphering,
// inflation and every unpack call must either work or raise the engine
// error, never read or write out of bounds.
//
// Byte 0 of the input chooses how the rest is taken:
//   bit 0  put this engine's signature digest over bytes 0-15
//   bit 1  put the input's own length (rounded down to 8) into bytes 16-19
//   bit 2  the connection is enciphered
//   bit 3  read as the server (requests) instead of the client (replies)
//   bit 4  the peer is older than 4.09 (no error positions)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/wire/wiremessage.h"

using namespace qorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const uint8_t Mode = Data[0];
  std::vector<uint8_t> Bytes(Data + 1, Data + Size);
  if ((Mode & 1) != 0 && Bytes.size() >= 16) MD5DigestBytes(DataEngine()->FSignatureDigest, Bytes.data());
  if ((Mode & 2) != 0 && Bytes.size() >= 20) {
    Bytes.resize(Bytes.size() / 8 * 8);
    const int32_t Total = static_cast<int32_t>(Bytes.size());
    std::memcpy(Bytes.data() + 16, &Total, 4);
  }
  static TWireCipher Cipher;
  TWireMessage M((Mode & 8) != 0 ? TWireSide::wsServer : TWireSide::wsClient);
  M.SetMaxMessageSize(1 << 20);
  M.SetCipher(&Cipher);
  M.SetEncrypted((Mode & 4) != 0);
  M.SetPeerVersion((Mode & 16) != 0 ? 40800 : WireEngineVersion);
  if (M.LoadMessage(Bytes.data(), Bytes.size()) != woReceived) return 0;
  try {
    M.BeginUnpack();
    if (M.UnpackBound() > M.ReceiveBufferSize()) __builtin_trap();
    if (M.GetResultCode() != 0 && (Mode & 8) == 0 && !M.IsCallbackReply()) {
      M.UnpackErrorItems();
      return 0;
    }
    // Walk the items with every reader in turn.
    uint8_t Small[8];
    std::string Text;
    for (int I = 0; M.RemainingReplySize() > 0; ++I) {
      switch (I % 5) {
        case 0: M.Unpack(Small, sizeof(Small)); break;
        case 1: M.UnpackString(Text); break;
        case 2: M.SkipUnpack(); break;
        case 3: M.UnpackValue<int32_t>(); break;
        case 4: M.UnpackWithZeroSlot(Small, sizeof(Small), 4, 4); break;
      }
    }
  } catch (const EQORVELEngineError&) {
  }
  return 0;
}
