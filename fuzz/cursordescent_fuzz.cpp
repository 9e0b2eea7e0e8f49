// Walks a cursor over index pages of arbitrary bytes: the first byte picks
// the root page, the next four a search key and the moves, the rest fills
// the eight pages of the index file. Descents, ends, skips, record numbers
// and the subtree check must either finish or raise the index corruption
// error: never loop, crash or read outside a page.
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
#include "foundation/keys.h"
#include "storage/datadirectory.h"
#include "storage/indexfile.h"

using namespace qorvel;

namespace {

constexpr int32_t PageCount = 8;
constexpr int32_t PageSize = 1024;

// Built once, on the first input long enough, and reused, so the target has to replace the pages,
// root, record count and sequence range that an earlier input left.
struct TFuzzTable {
  TFuzzTable() {
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = new TDataSession(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Memory", " ", false, false, false));
    TFieldDefinition Field;
    Field.FieldNum = 1;
    Field.FieldName = "ID";
    Field.DataType = QORVEL_INTEGER;
    Field.DataSize = 4;
    Field.Offset = 25;
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    Definitions[1].IndexName = "ByID";
    Definitions[1].KeyUnique = 1;
    Definitions[1].KeyFieldCount = 1;
    Definitions[1].KeyFields[0] = 1;
    // One leading byte plus the four bytes of the integer, the layout the target builds in Key.
    Definitions[1].KeySize = 5;
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    TDataTable* T = Db->CreateDataTable("fuzz", 0, 1, 0, false, "", "", PageSize, 512, 0, 1, &Field, 1,
                                        Definitions, false, false, false);
    for (int32_t I = 1; I <= PageCount; ++I) {
      TPage* P = nullptr;
      if (!T->GetPage(nullptr, 1, I, P)) std::abort();
      // Marked while the page is still held, so that the flush after the loop has all eight pages
      // to write.
      P->SetDirty(true);
      T->PutPage(P);
    }
    T->FlushBuffers(false, true, true, false, false);
    Db->CloseDataTable(T, true, false, false, false);
    Cursor = new TDataCursor(Db, false);
    Cursor->SetTableName("fuzz");
    Cursor->SetExclusive(true);
    Cursor->OpenCursor(false, false);
    Cursor->SetIndexName("ByID");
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
  // Zeroed afresh for each input: 105 bytes fill the first 100 of 8192 and leave zeros after them,
  // not remains of the previous run.
  std::vector<uint8_t> Pages(size_t(PageCount) * PageSize, 0);
  std::memcpy(Pages.data(), Data + 5, std::min(Size - 5, Pages.size()));
  // Buffers go before the file is overwritten; a page cached from the last input would hide the
  // new bytes.
  T->FreeBuffers(false, false, false);
  T->IndexFile().WriteAt(T->IndexFile().GetHeaderSize(), Pages.data(), int32_t(Pages.size()));
  // Gives 0 to 8, so a byte of 9 yields root 0, which is none of the pages 1 to 8 made above.
  T->SetRootPageNumber(1, Data[0] % (PageCount + 1));
  T->SetRecordCount(1 + Data[1] % 64);
  C->SetBeginSequenceNumber(1);
  C->SetEndSequenceNumber(T->GetRecordCount());
  C->ResetIndexPosition();
  // Set again so that the moves start from the full range whatever the reset did to it.
  C->SetBeginSequenceNumber(1);
  C->SetEndSequenceNumber(T->GetRecordCount());
  uint8_t Key[MaxKeySize] = {1};
  FlipIntegerBits(int32_t(Data[2]) - 64, Key + 1);
  // Runs from -16 to 15; the second skip below uses the opposite sign.
  const int32_t Skip = int32_t(Data[3] % 32) - 16;
  try {
    // The calls share one try block, so the first corruption error ends the run and the later ones
    // are not reached.
    C->FindIndexKey(Key, (Data[4] & 1) != 0, (Data[4] & 2) != 0);
    C->SkipIndexKeys(Skip);
    C->GotoFirstIndexPosition();
    C->SkipIndexKeys(-Skip);
    C->GotoLastIndexPosition();
    // Reaches 0 to 69 while the record count is at most 64, so numbers outside the table are tried
    // too.
    C->GotoRecordNumber(Data[3] % 70);
    C->SearchIndexKeys(Key);
    C->FindExactIndexKey(Key);
    C->VerifyIndexKey(Key, 1);
    C->VerifyNextIndexPage(T->GetRootPageNumber(1), nullptr, T->GetRecordCount());
  } catch (const EQORVELEngineError& E) {
    if (E.ErrorCode != QORVEL_INDEXCORRUPT) std::abort();
  }
  return 0;
}
