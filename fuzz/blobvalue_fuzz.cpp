// Opens BLOB values through a cursor over a BLOB file of arbitrary bytes:
// the first byte picks the first block and the field (raw or compressed),
// the next four the signature the record holds, the rest fills the blocks
// after the file's header. Opening, reading, rewriting and freeing must
// either finish or raise an engine error: never crash, loop or allocate by
// the lengths the file claims.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "foundation/datatypes.h"
#include "fuzz/cursorpeer.h"
#include "storage/blobfile.h"
#include "storage/datadirectory.h"

using namespace qorvel;

namespace {

// Takes one BLOB value through open, read, write and update on a cursor that outlives the run.
// TFuzzTable builds the table once, with one record and eight blocks, and leaves the cursor open
// on it. LLVMFuzzerTestOneInput then overwrites those blocks from the input and forges a record
// buffer that points into them. Because table and cursor are shared, the header counters are set
// anew and the opened BLOBs freed in each run.
constexpr int32_t BlockCount = 8;
constexpr int32_t BlockSize = 128;

struct TFuzzTable {
  TFuzzTable() {
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = new TDataSession(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Memory", " ", false, false, false));
    TFieldDefinition Fields[2];
    for (uint16_t I = 0; I < 2; ++I) {
      Fields[I].FieldNum = uint16_t(I + 1);
      Fields[I].FieldName = I == 0 ? "Raw" : "Packed";
      Fields[I].DataType = QORVEL_BLOB;
      Fields[I].DataSize = 8;
      // A field takes nine bytes, one flag byte plus DataSize 8, so the two start at 25 and 34.
      // The fuzz function repeats both offsets as literals, which must change together with this
      // line.
      Fields[I].Offset = uint16_t(25 + 9 * I);
    }
    Fields[1].Compression = 6;
    TDataTable* T = Db->CreateDataTable("fuzz", 0, 1, 0, false, "", "", 1024, BlockSize, 0, 2, Fields, 0,
                                        {}, false, false, false);
    TRecord* R = nullptr;
    if (!T->GetRecord(nullptr, 1, false, ReadAheadNone, R)) std::abort();
    R->SetID(T->GetNextRecordID());
    R->SetDirty(true);
    T->PutRecord(R);
    for (int32_t I = 1; I <= BlockCount; ++I) {
      TBlock* B = nullptr;
      if (!T->GetBlock(nullptr, I, false, 0, B)) std::abort();
      B->SetLength(1);
      T->PutBlock(B);
    }
    T->FlushBuffers(false, true, true, true, false);
    Db->CloseDataTable(T, true, false, false, false);
    Cursor = new TDataCursor(Db, false);
    Cursor->SetTableName("fuzz");
    Cursor->SetExclusive(true);
    Cursor->OpenCursor(false, false);
  }
  TDataSession* Session = nullptr;
  TDataDirectory* Db = nullptr;
  TDataCursor* Cursor = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 5) return 0;
  static TFuzzTable Fuzz;
  TDataCursor* C = Fuzz.Cursor;
  TDataTable* T = C->DataTable();
  std::vector<uint8_t> Blocks(size_t(BlockCount) * BlockSize, 0);
  std::memcpy(Blocks.data(), Data + 5, std::min(Size - 5, Blocks.size()));
  // Blocks still buffered from an earlier run would hide the bytes written to the file next, so
  // the buffers go first.
  T->FreeBuffers(false, false, false);
  T->BlobFile().WriteAt(BlobHeaderSize, Blocks.data(), int32_t(Blocks.size()));
  T->BlobFile().FHeader.NextEndingBlock = BlockCount + 1;
  T->BlobFile().FHeader.NextFreeBlock = (Data[0] >> 5) % (BlockCount + 1);
  const uint16_t FieldNum = (Data[0] & 0x10) != 0 ? 2 : 1;
  const uint16_t Offset = FieldNum == 1 ? 25 : 34;
  std::vector<uint8_t> Record(C->RecordSize(), 0);
  TDataCursor::PutRecordNo(1, Record.data());
  Record[Offset] = 1;
  // Gives 0 to 9, so numbers just outside blocks 1 to 8 are tried too. The same byte sets the
  // field and the free block: 0x35 is 53, which gives first block 3, the field at offset 34 and
  // free block 1.
  const int32_t First = Data[0] % (BlockCount + 2);
  std::memcpy(Record.data() + Offset + 1, &First, 4);
  std::memcpy(Record.data() + Offset + 5, Data + 1, 4);
  try {
    int32_t NewSize = 0;
    C->OpenBlob(FieldNum, Record.data(), 2, false, true, NewSize, false);
    // NewSize comes from opening a damaged value, so the read buffer is capped at 65536 bytes.
    std::vector<uint8_t> Out(size_t(std::min(NewSize, 1 << 16)));
    int32_t Actual = 0;
    C->GetBlob(FieldNum, Record.data(), 0, Out.data(), int32_t(Out.size()), Actual, false);
    const uint8_t More[3] = {1, 2, 3};
    C->PutBlob(FieldNum, Record.data(), Actual, More, 3, false);
    C->UpdateBlobSignatures(Record.data(), false);
    C->FlushBlobBuffers();
    C->UpdateBlobBlocks(Record.data(), false, false);
  } catch (const EQORVELEngineError&) {
  }
  // Stands after the try block so that it also runs when an engine error cut the sequence short;
  // the next input uses the same cursor.
  C->FreeAllBlobs(true, true);
  TDataCursorFuzzPeer::ReplacedBlobChains(*C).clear();
  return 0;
}
