// The older binary form of a stored parameter list, made of arbitrary
// bytes, read into a parameter list; whatever was read then goes through
// the native buffers and back. A bad form must end in a read error or a
// database error, never a crash, a hang or a read past the buffer.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "components/params.h"
#include "engine/engineerror.h"
#include "host/classes.h"

using namespace qorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 20)) return 0;
  TMemoryStream Stream;
  if (Size > 0) Stream.WriteBuffer(Data, static_cast<int32_t>(Size));
  Stream.SetPosition(0);
  TQORVELParams Params;
  try {
    Params.ReadBinaryData(Stream);
  } catch (const EReadError&) {
  } catch (const EDatabaseError&) {
  } catch (const EConvertError&) {
  }
  try {
    TNativeParamBuffer Buffer;
    const uint16_t N = Params.GetNativeBuffer(Buffer);
    const auto Definitions = Buffer.DefinitionPointers();
    TQORVELParams Back;
    Back.PutNativeBuffer(N, Definitions.data(), Buffer.RecordBuffer.data(), Buffer.RecordBuffer.size());
  } catch (const EDatabaseError&) {
  } catch (const EConvertError&) {
  }
  return 0;
}
