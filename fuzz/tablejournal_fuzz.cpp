// Arbitrary bytes as a table journal found at open: the parser must accept
// only a journal whose every entry and commit record check out, and must
// never read past the bytes, allocate by an unchecked length or loop.
#include <cstddef>
#include <cstdint>

#include "storage/tablejournal.h"

using namespace qorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TTableJournal::TParsed Parsed;
  if (!TTableJournal::Parse(Data, Size, Parsed)) return 0;
  size_t Total = 0;
  for (const TTableJournal::TImage& I : Parsed.Images) {
    if (I.Id >= TTableJournal::FileCount || I.Position < 0) __builtin_trap();
    Total += I.Bytes.size();
  }
  // The images came out of the bytes given.
  if (Total > Size) __builtin_trap();
  // A block written straight to its file lies past that file's old end.
  for (const TTableJournal::TDirect& D : Parsed.Direct) {
    if (D.Id >= TTableJournal::FileCount || Parsed.OldSize[D.Id] < 0 || D.Position < Parsed.OldSize[D.Id])
      __builtin_trap();
    if (D.Length == 0 || !Parsed.HasStamps) __builtin_trap();
  }
  return 0;
}
