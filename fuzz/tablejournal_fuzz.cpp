// Arbitrary bytes as a table journal found at open, and as the commit file
// of a commit over several tables: the parsers must accept only a journal
// whose every entry and commit record check out (a commit file whose
// checksum holds), and must never read past the bytes, allocate by an
// unchecked length or loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/tablejournal.h"

using namespace qorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::vector<TCommitPart> Parts;
  if (TTableJournal::ParseCommitFile(Data, Size, Parts)) {
    size_t Names = 0;
    for (const TCommitPart& P : Parts) {
      if (P.Journal.empty() || P.Journal.find('/') != std::string::npos || P.Size < 0) __builtin_trap();
      Names += P.Journal.size();
    }
    if (Names > Size) __builtin_trap();
  }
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
