// Reads a copy stream (raw or compressed) from arbitrary bytes: copied out
// with a size, skipped, and copied out of a file of its own. Damaged streams
// must raise engine errors, never crash or run away.
#include <cstddef>
#include <cstdint>

#include "engine/files/basefile.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"

using namespace qorvel;

namespace {

void Run(TDataEngine& E, const uint8_t* Data, size_t Size) {
  TBaseFile* In = nullptr;
  TBaseFile* Out = nullptr;
  int32_t InHandle = E.CreateFile("fuzz/stream", true, In, false, false);
  int32_t OutHandle = E.CreateFile("fuzz/out", true, Out, false, false);
  if (InHandle <= 0 || OutHandle <= 0) return;
  In->Write(InHandle, Data, static_cast<int32_t>(Size));
  // The size the caller is told: taken from the input, kept small enough
  // that one run stays quick.
  int64_t Total = Size > 0 ? (static_cast<int64_t>(Data[0]) << 12) + 1 : 0;
  In->Seek(InHandle, 0, FileSeekFromStart);
  try {
    E.CopyFromHandle(Out, OutHandle, In, InHandle, Total);
  } catch (const EQORVELEngineError&) {
  }
  In->Seek(InHandle, 0, FileSeekFromStart);
  try {
    E.SkipFromHandle(In, InHandle, Total);
  } catch (const EQORVELEngineError&) {
  }
  E.CloseFile(In, true, InHandle);
  try {
    E.CopyFromFile(Out, OutHandle, true, "fuzz/stream");
  } catch (const EQORVELEngineError&) {
  }
  E.CloseFile(Out, true, OutHandle);
  E.DeleteFile("fuzz/stream", true);
  E.DeleteFile("fuzz/out", true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Run(*DataEngine(), Data, Size);
  return 0;
}
