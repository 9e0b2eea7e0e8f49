// Opens a data, index or BLOB file made of arbitrary bytes (the first byte
// chooses which) and reads what the header points at: the field
// definitions, the first record, page or BLOB chain. Damaged files must raise
// engine errors, never crash, hang or allocate by an unchecked size.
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
#include "storage/indexfile.h"
#include "storage/page.h"
#include "storage/record.h"
#include "storage/tablefileowner.h"

using namespace qorvel;

namespace {

// Stores the bytes as an in-memory file. Its contents outlive File and are found again by name,
// which is how Run reads them back; with Size 0 the file is created and left empty.
void PutFile(const std::string& Name, const uint8_t* Data, size_t Size) {
  TEngineFile File;
  File.SetInMemory(true);
  File.SetFileName(Name);
  File.CreateFile();
  if (Size > 0) File.Write(Data, static_cast<int32_t>(Size));
  File.CloseFile();
}

void Run(uint8_t Kind, const uint8_t* Data, size_t Size) {
  const std::string Name = "fuzz/table.bin";
  PutFile(Name, Data, Size);
  TTableFileSettings Settings("fuzz", "fuzz");
  Settings.SetPassword("fuzz");
  TDataFile DataFile(Settings);
  // Only case 0 opens the data file. For an index or BLOB file its header is never read, so the
  // two sizes are set by hand first.
  DataFile.FHeader.IndexPageSize = 1024;
  DataFile.FHeader.BlobBlockSize = 512;
  try {
    // A first byte of 5 gives 2, the BLOB case.
    switch (Kind % 3) {
      case 0: {
        DataFile.SetInMemory(true);
        DataFile.SetFileName(Name);
        DataFile.OpenFile();
        for (uint16_t P = 1; P <= DataFile.GetFieldCount(); ++P) DataFile.GetFieldDefinitionByPos(P);
        TBuffer* Record = nullptr;
        // A record is asked for only when the header claims blocks in use; a buffer obtained goes
        // back through PutBuffer before the file is closed.
        if (DataFile.GetIOBlocksUsed() > 0 && DataFile.GetBuffer(nullptr, 0, 1, true, ReadAheadForward, Record)) {
          static_cast<TRecord*>(Record)->GetStatus();
          DataFile.PutBuffer(Record);
        }
        DataFile.CloseFile();
        break;
      }
      case 1: {
        TIndexFile Index(Settings, DataFile);
        Index.SetInMemory(true);
        Index.SetFileName(Name);
        Index.OpenFile();
        TBuffer* Page = nullptr;
        const int32_t Root = Index.GetRootPageNumber(0);
        if (Root > 0 && Index.GetBuffer(nullptr, 0, Root, false, ReadAheadNone, Page)) Index.PutBuffer(Page);
        Index.CloseFile();
        break;
      }
      default: {
        TBlobFile Blob(Settings, DataFile);
        Blob.SetInMemory(true);
        Blob.SetFileName(Name);
        Blob.OpenFile();
        TBlobBlocks Blocks(Blob, nullptr);
        if (Blob.GetIOBlocksUsed() > 0) {
          TBlock* First = Blocks.GetBlock(1, 0);
          // Taken while the block is still held, since PutBlock gives it back; the chain is then
          // read under the signature the file itself carries.
          int32_t Signature = First->GetSignature();
          Blocks.PutBlock(First);
          std::vector<uint8_t> Stored;
          ReadBlobChain(Blocks, 1, Signature, Stored);
        }
        Blob.CloseFile();
        break;
      }
    }
  } catch (const EQORVELEngineError&) {
  }
  // Placed after the catch, so the file is also removed when an engine error cuts the reading
  // short, and the next input can create the name again.
  DataEngine()->DeleteFile(Name, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  DataEngine()->FMaximumFileSize = 4000000000LL;
  DataEngine()->FMaximumNumRecords = 200000000;
  Run(Data[0], Data + 1, Size - 1);
  return 0;
}
