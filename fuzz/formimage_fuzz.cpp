// Arbitrary bytes as a form image: the reader must either read it or raise
// EReadError, never read out of bounds, recurse without limit or allocate by
// an unchecked count. What it reads, written again, gives back exactly the
// bytes it consumed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/classes.h"
#include "host/formimage.h"

using namespace qorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 20)) return 0;
  TMemoryStream In;
  if (Size > 0) In.WriteBuffer(Data, static_cast<int32_t>(Size));
  In.SetPosition(0);
  TFormComponent Image;
  try {
    Image = ReadFormImage(In);
  } catch (const EReadError&) {
    return 0;
  }
  const int64_t Consumed = In.GetPosition();
  TMemoryStream Out;
  WriteFormImage(Out, Image);
  if (Out.GetSize() != Consumed || std::memcmp(Out.Data().data(), Data, static_cast<size_t>(Consumed)) != 0)
    __builtin_trap();
  return 0;
}
