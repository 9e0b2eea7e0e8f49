// Delimited text import of a fuzzer-written file into a small table (an
// integer under a unique index, a string, a timestamp, a float, a BLOB).
// The first byte picks the options: bit 0 takes the field list from a
// header line, bits 1-2 the delimiter. Bad text must end in an engine
// error, never a crash, a hang or another exception; whatever was
// appended is a sound record the table counts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "foundation/datatypes.h"
#include "storage/datadirectory.h"

using namespace qorvel;

namespace {

// The table is created once and closed again; each run opens it through its own exclusive cursor
// and must leave it empty for the next.
struct TFuzzTable {
  TFuzzTable() {
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = new TDataSession(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Memory", " ", false, false, false));
    const char* Names[5] = {"ID", "Name", "Stamp", "Amount", "Notes"};
    const uint8_t Types[5] = {QORVEL_INTEGER, QORVEL_STRING, QORVEL_TIMESTAMP, QORVEL_FLOAT, QORVEL_BLOB};
    const uint16_t Sizes[5] = {4, 11, 8, 8, 8};
    TFieldDefinition Fields[5];
    uint16_t Offset = 25;
    for (int I = 0; I < 5; ++I) {
      Fields[I].FieldNum = uint16_t(I + 1);
      Fields[I].FieldName = Names[I];
      Fields[I].DataType = Types[I];
      Fields[I].DataSize = Sizes[I];
      Fields[I].Offset = Offset;
      // One extra byte per field puts the offsets at 25, 30, 42, 51 and 60.
      Offset = uint16_t(Offset + Sizes[I] + 1);
    }
    // One less than the field's DataSize of 11.
    Fields[1].Length = 10;
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0].KeyUnique = 1;
    Definitions[0].KeyFieldCount = 1;
    Definitions[0].KeyFields[0] = 1;
    Definitions[0].KeySize = 5;
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    TDataTable* T = Db->CreateDataTable("fuzz", 0, 1, 0, false, "", "", 1024, 128, 0, 5, Fields, 0, Definitions,
                                        false, false, false);
    Db->CloseDataTable(T, true, false, false, false);
    // A writable array, because mkdtemp replaces the X's in place; the unique folder keeps
    // parallel processes from overwriting each other's input.
    char Folder[] = "/tmp/qorvel-import-fuzz-XXXXXX";
    if (mkdtemp(Folder) == nullptr) std::abort();
    FileName = std::string(Folder) + "/input.txt";
  }

  TDataSession* Session = nullptr;
  TDataDirectory* Db = nullptr;
  std::string FileName;
};

TFuzzTable& Table() {
  static TFuzzTable* Fuzz = new TFuzzTable();
  return *Fuzz;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  TFuzzTable& T = Table();
  const uint8_t Options = Data[0];
  std::FILE* Out = std::fopen(T.FileName.c_str(), "wb");
  if (Out == nullptr) std::abort();
  // A lone option byte skips the write and leaves an empty file to import.
  if (Size > 1 && std::fwrite(Data + 1, 1, Size - 1, Out) != Size - 1) std::abort();
  // Buffered bytes may fail to reach the file only at the close, so its result counts as well.
  if (std::fclose(Out) != 0) std::abort();

  TDataCursor C(T.Db, false);
  C.SetTableName("fuzz");
  C.SetExclusive(true);
  C.OpenCursor(false, false);
  const bool Header = (Options & 1) != 0;
  const char Delimiters[4] = {',', ';', '\t', '|'};
  std::vector<TFieldDefinition*> Fields(MaxCursorFields, nullptr);
  uint16_t Count = 0;
  // With a header line Count stays 0 and the list holds only nulls; otherwise it names the table's
  // fields in order.
  if (!Header)
    for (uint16_t F = 1; F <= C.FieldCount(); ++F) Fields[Count++] = C.GetFieldDefinition(F);
  int32_t Imported = 0;
  try {
    // Options of 5 (binary 101) means a header line and delimiter 2, the tab.
    Imported = C.ImportTable(T.FileName, Delimiters[(Options >> 1) & 3], Count, Fields.data(), "yyyy-mm-dd",
                             "hh:mm:ss", '.', Header, false);
  } catch (const EQORVELEngineError&) {
  } catch (const std::exception& E) {
    std::fprintf(stderr, "not an engine error: %s\n", E.what());
    std::abort();
  }
  // After an engine error Imported is still 0, so this holds trivially; the scan below still
  // checks rows appended before the failure.
  if (Imported > C.GetRecordCount()) std::abort();
  std::vector<uint8_t> Rec(C.RecordSize());
  int32_t Seen = 0;
  // The scan ends at the first nonzero result, so a record that cannot be read leaves Seen short
  // of the table's count.
  C.SetToBegin();
  while (C.GetNextRecord(Rec.data()) == 0) ++Seen;
  if (Seen != C.GetRecordCount()) std::abort();
  // Rows left behind would clash with the next input's IDs in the unique index and spoil its
  // counts.
  C.EmptyTable();
  C.CloseCursor(false);
  return 0;
}
