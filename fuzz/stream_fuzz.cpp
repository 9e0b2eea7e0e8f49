// LoadFromStream of arbitrary bytes into a small table (an integer under a
// unique index, a string, a BLOB) holding a few records. The first byte
// chooses the mode (its low two bits) and whether the engine's own
// signature digest replaces the next 16 bytes (bit 7), so that the fuzzer
// gets past the signature; the rest is the stream. A bad stream must end in
// an engine error, never a crash, a hang or a read past the buffer.
//
// With QORVEL_STREAM_FUZZ_SEED set to a folder the target writes the
// table's streams of modes 0 and 1 there in its input form (the seeds of
// the corpus) and exits.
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
#include "foundation/md5.h"
#include "foundation/platform.h"
#include "storage/datadirectory.h"
#include "storage/indexfile.h"

using namespace qorvel;

namespace {

constexpr uint16_t IDOffset = 25;
constexpr uint16_t NameOffset = 30;
constexpr uint16_t NotesOffset = 42;

struct TFuzzTable {
  TFuzzTable() {
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = new TDataSession(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Memory", " ", false, false, false));
    TFieldDefinition Fields[3];
    const char* Names[3] = {"ID", "Name", "Notes"};
    const uint8_t Types[3] = {QORVEL_INTEGER, QORVEL_STRING, QORVEL_BLOB};
    const uint16_t Sizes[3] = {4, 11, 8};
    const uint16_t Offsets[3] = {IDOffset, NameOffset, NotesOffset};
    for (int I = 0; I < 3; ++I) {
      Fields[I].FieldNum = uint16_t(I + 1);
      Fields[I].FieldName = Names[I];
      Fields[I].DataType = Types[I];
      Fields[I].DataSize = Sizes[I];
      Fields[I].Offset = Offsets[I];
    }
    Fields[1].Length = 10;
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    Definitions[1].IndexName = "ByID";
    Definitions[1].KeyUnique = 1;
    Definitions[1].KeyFieldCount = 1;
    Definitions[1].KeyFields[0] = 1;
    Definitions[1].KeySize = 5;
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    TDataTable* T = Db->CreateDataTable("fuzz", 0, 1, 0, false, "", "", 1024, 128, 0, 3, Fields, 1, Definitions,
                                        false, false, false);
    Db->CloseDataTable(T, true, false, false, false);
    Cursor = new TDataCursor(Db, false);
    Cursor->SetTableName("fuzz");
    Cursor->SetExclusive(true);
    Cursor->OpenCursor(false, false);
  }

  // The table back to its few records.
  void Reset() {
    Cursor->EmptyTable();
    for (int32_t I = 1; I <= 3; ++I) {
      std::vector<uint8_t> B(Cursor->GetPhysicalRecordSize(), 0);
      const int32_t ID = 10 * I;
      B[IDOffset] = 1;
      std::memcpy(B.data() + IDOffset + 1, &ID, 4);
      B[NameOffset] = 1;
      B[NameOffset + 1] = uint8_t('a' + I);
      const std::string Notes(size_t(70 * I), char('k' + I));
      int32_t Size = 0;
      Cursor->OpenBlob(3, B.data(), 2, false, false, Size, false);
      Cursor->PutBlob(3, B.data(), 0, Notes.data(), int32_t(Notes.size()), false);
      Cursor->AppendRecord(B.data(), false, true, false, false, false);
      Cursor->FreeAllBlobs(true, false);
    }
  }

  TDataSession* Session = nullptr;
  TDataDirectory* Db = nullptr;
  TDataCursor* Cursor = nullptr;
};

TFuzzTable& Table() {
  static TFuzzTable* Fuzz = new TFuzzTable();
  return *Fuzz;
}

void WriteSeeds(const std::string& Folder) {
  TFuzzTable& T = Table();
  T.Reset();
  for (uint8_t Mode = 0; Mode <= 1; ++Mode) {
    void* Buffer = nullptr;
    int32_t Size = 0;
    T.Cursor->SaveToStream(Buffer, Size, Mode, false);
    std::FILE* Out = std::fopen((Folder + "/mode" + std::to_string(Mode)).c_str(), "wb");
    if (Out == nullptr) std::abort();
    const uint8_t First = uint8_t(0x80 | Mode);
    std::fwrite(&First, 1, 1, Out);
    std::fwrite(Buffer, 1, size_t(Size), Out);
    std::fclose(Out);
    ResizeBuffer(0, Buffer, Size, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (const char* Seeds = std::getenv("QORVEL_STREAM_FUZZ_SEED")) {
    WriteSeeds(Seeds);
    std::exit(0);
  }
  if (Size < 1) return 0;
  TFuzzTable& T = Table();
  const uint8_t Mode = Data[0] & 3;
  // An exact heap copy: a read past the stream's end is seen.
  std::vector<uint8_t> Stream(Data + 1, Data + Size);
  if ((Data[0] & 0x80) != 0 && Stream.size() >= 16) MD5DigestBytes(DataEngine()->FSignatureDigest, Stream.data());
  try {
    T.Reset();
    T.Cursor->LoadFromStream(Stream.data(), int32_t(Stream.size()), Mode, false, false);
  } catch (const EQORVELEngineError&) {
  } catch (const std::exception& E) {
    std::fprintf(stderr, "not an engine error: %s\n", E.what());
    std::abort();
  }
  return 0;
}
