// Walks a BLOB chain through a BLOB file of arbitrary bytes: the first two
// bytes choose the block size and the first block, the rest is the file.
// Every damaged chain must raise an engine error, never loop, crash or
// allocate by the lengths it claims.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "storage/blobbuffer.h"
#include "storage/blobfile.h"
#include "storage/datafile.h"
#include "storage/tablefileowner.h"

using namespace qorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const std::string Name = "fuzz/chain.blb";
  {
    TEngineFile File;
    File.SetInMemory(true);
    File.SetFileName(Name);
    File.CreateFile();
    if (Size > 2) File.Write(Data + 2, static_cast<int32_t>(Size - 2));
    File.CloseFile();
  }
  static TTableFileSettings Settings("fuzz", "fuzz");
  TDataFile DataFile(Settings);
  DataFile.FHeader.BlobBlockSize = 64 << (Data[0] % 5);
  try {
    TBlobFile Blob(Settings, DataFile);
    Blob.SetInMemory(true);
    Blob.SetFileName(Name);
    // The header as it is: no format checks, so that every chain is walked.
    Blob.TBufferedFile::OpenFile();
    Blob.ReadHeader();
    Blob.InitializeBuffers();
    TBlobBlocks Blocks(Blob, nullptr);
    const int32_t First = 1 + Data[1] % 4;
    if (First <= Blob.GetIOBlocksUsed()) {
      TBlock* Block = Blocks.GetBlock(First, 0);
      const int32_t Signature = Block->GetSignature();
      Blocks.PutBlock(Block);
      std::vector<uint8_t> Stored;
      ReadBlobChain(Blocks, First, Signature, Stored);
    }
    Blob.CloseFile();
  } catch (const EQORVELEngineError&) {
  }
  DataEngine()->DeleteFile(Name, true);
  return 0;
}
