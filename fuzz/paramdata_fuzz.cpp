// The two stored forms of a parameter list, made of arbitrary bytes: the
// older binary form, and a form image whose collection properties are read
// as the form-image collection of the items. Whatever was read then goes
// through the native buffers and back. A bad form must end in a read error
// or a database error, never a crash, a hang or a read past the buffer.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "components/params.h"
#include "engine/engineerror.h"
#include "host/classes.h"
#include "host/formimage.h"

using namespace qorvel;

namespace {

void RoundTrip(TQORVELParams& Params) {
  try {
    TNativeParamBuffer Buffer;
    const uint16_t N = Params.GetNativeBuffer(Buffer);
    const auto Definitions = Buffer.DefinitionPointers();
    TQORVELParams Back;
    Back.PutNativeBuffer(N, Definitions.data(), Buffer.RecordBuffer.data(), Buffer.RecordBuffer.size());
    std::vector<TFormProperties> Items;
    Back.WriteCollection(Items);
  } catch (const EDatabaseError&) {
  } catch (const EConvertError&) {
  }
}

}  // namespace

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
  RoundTrip(Params);
  Stream.SetPosition(0);
  try {
    const TFormComponent Image = ReadFormImage(Stream);
    for (const TFormProperty& P : Image.Properties.List) {
      if (P.Kind != TFormValueKind::fvCollection) continue;
      TQORVELParams Collection;
      try {
        Collection.ReadCollection(P.Items);
      } catch (const EReadError&) {
      } catch (const EDatabaseError&) {
      } catch (const EConvertError&) {
      }
      RoundTrip(Collection);
    }
  } catch (const EReadError&) {
  }
  return 0;
}
