// The text-index parameters from arbitrary bytes: byte 0 picks the reader.
//   even: the rest fills the eight pages of an index file and byte 1 picks
//         the data root page of the parameter chain; ReadTextIndexParams must
//         finish or raise the index corruption error (8965).
//   odd:  the rest is cut into wire items (a length byte, then that many
//         bytes) and UnpackTextIndexParams reads them as a reply; it must
//         finish or raise the engine's wire error.
// Neither may loop, crash or read outside a page or the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/wire/wiremessage.h"
#include "foundation/datatypes.h"
#include "storage/datadirectory.h"
#include "storage/indexfile.h"

using namespace qorvel;

namespace {

constexpr int32_t PageCount = 8;
constexpr int32_t PageSize = 1024;

struct TFuzzTable {
  TFuzzTable() {
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = new TDataSession(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Memory", " ", false, false, false));
    TFieldDefinition Field;
    Field.FieldNum = 1;
    Field.FieldName = "Notes";
    Field.DataType = QORVEL_STRING;
    Field.DataSize = 21;
    Field.Length = 20;
    Field.Offset = 25;
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    Definitions[TextIndexSlot].KeyFieldCount = 1;
    Definitions[TextIndexSlot].KeyFields[0] = 1;
    TDataTable* T = Db->CreateDataTable("fuzz", 0, 1, 0, false, "", "", PageSize, 512, 0, 1, &Field, 0,
                                        Definitions, false, false, false);
    for (int32_t I = 1; I <= PageCount; ++I) {
      TPage* P = nullptr;
      if (!T->GetPage(nullptr, TextIndexSlot, I, P)) std::abort();
      P->SetDirty(true);
      T->PutPage(P);
    }
    T->FlushBuffers(false, true, true, false, false);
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

void ReadChain(TDataCursor* C, const uint8_t* Data, size_t Size) {
  TDataTable* T = C->DataTable();
  std::vector<uint8_t> Pages(size_t(PageCount) * PageSize, 0);
  std::memcpy(Pages.data(), Data + 1, std::min(Size - 1, Pages.size()));
  T->FreeBuffers(false, false, false);
  T->IndexFile().WriteAt(T->IndexFile().GetHeaderSize(), Pages.data(), int32_t(Pages.size()));
  T->SetDataRootPageNumber(TextIndexSlot, Data[0] % (PageCount + 1));
  try {
    C->ReadTextIndexParams();
  } catch (const EQORVELEngineError& E) {
    if (E.ErrorCode != QORVEL_INDEXCORRUPT) std::abort();
  }
}

void UnpackWire(TDataCursor* C, const uint8_t* Data, size_t Size) {
  TWireMessage Out(TWireSide::wsServer);
  Out.SetResultCode(0);
  Out.BeginPack();
  for (size_t Pos = 0; Pos < Size;) {
    const size_t Length = std::min<size_t>(Data[Pos], Size - Pos - 1);
    Out.Pack(Data + Pos + 1, int32_t(Length));
    Pos += 1 + Length;
  }
  Out.EndPack();
  TWireMessage In(TWireSide::wsClient);
  if (In.LoadMessage(Out.GetSendBuffer(), size_t(Out.SendSize())) != woReceived) std::abort();
  try {
    In.BeginUnpack();
    C->UnpackTextIndexParams(In);
  } catch (const EQORVELEngineError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  static TFuzzTable Fuzz;
  if ((Data[0] & 1) == 0)
    ReadChain(Fuzz.Cursor, Data + 1, Size - 1);
  else
    UnpackWire(Fuzz.Cursor, Data + 1, Size - 1);
  return 0;
}
