// Arbitrary bytes as a form image: the reader must either read it or raise
// EReadError, never read out of bounds, recurse without limit or allocate by
// an unchecked count. What it reads, written again, gives back exactly the
// bytes it consumed. An image of a plain root is loaded too, with the table
// component the only class it may make, so that the table's own reader of
// its settings and stored definitions meets the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "components/table.h"
#include "host/classes.h"
#include "host/formimage.h"
#include "host/sysutils.h"

using namespace qorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 20)) return 0;
  static const bool Registered = [] {
    RegisterComponentClass("TQORVELTable", [](TComponent* Owner) { return new TQORVELTable(Owner); });
    return true;
  }();
  (void)Registered;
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
  if (Image.ClassName == "TComponent") {
    TComponent Root;
    In.SetPosition(0);
    try {
      Root.SetName(Image.Name);
      ReadComponentImage(In, Root);
    } catch (const EReadError&) {
    } catch (const EComponentError&) {
      // A component name that is no identifier, or taken: refused by the
      // components themselves before anything of theirs is read.
    }
  }
  return 0;
}
