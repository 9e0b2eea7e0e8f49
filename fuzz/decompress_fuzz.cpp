// Decompression of arbitrary bytes through the engine's hook: the first two
// bytes choose the output bound (up to 64 KiB), the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineerror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace qorvel;
  if (Size < 2) return 0;
  const int32_t MaxOut = int32_t(Data[0]) << 8 | Data[1];
  try {
    const std::vector<uint8_t> Out = DataEngine()->DecompressBuffer(Data + 2, int32_t(Size - 2), MaxOut);
    if (Out.size() > size_t(MaxOut)) __builtin_trap();
  } catch (const EQORVELEngineError& E) {
    if (E.ErrorCode != QORVEL_UNCOMPRESS) __builtin_trap();
  }
  return 0;
}
