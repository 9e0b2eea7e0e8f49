// A small table (an integer under a unique index, a string under a second
// one, a BLOB) whose data, index and BLOB files are replaced by arbitrary
// bytes (a 4-byte length and the data file, a 4-byte length and the index
// file, then the BLOB file) goes through verify, repair and verify again.
// Damage must become log lines or engine errors, never a crash or a hang;
// and once a repair has returned without a finding it could not fix, the
// verify after it finds the table sound.
//
// With QORVEL_REPAIR_FUZZ_SEED set to a file name the target writes the
// sound table there in its input form (the seed of the corpus) and exits.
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
#include "storage/indexfile.h"

using namespace qorvel;

namespace {

constexpr uint16_t IDOffset = 25;
constexpr uint16_t NameOffset = 30;
constexpr uint16_t NotesOffset = 42;

TIndexDefinition Index(const char* Name, uint16_t Field, uint16_t ValueSize, bool Unique) {
  TIndexDefinition D;
  D.IndexName = Name;
  D.KeyUnique = Unique ? 1 : 0;
  D.KeyFieldCount = 1;
  D.KeyFields[0] = Field;
  D.KeySize = uint16_t(ValueSize + 1 + (Unique ? 0 : 4));
  return D;
}

std::vector<uint8_t> ReadFile(const std::string& Name) {
  TEngineFile File;
  File.SetInMemory(true);
  File.SetFileName(Name);
  File.OpenFile();
  std::vector<uint8_t> Bytes(size_t(File.GetSize()));
  if (!Bytes.empty()) File.ReadAt(0, Bytes.data(), int32_t(Bytes.size()));
  File.CloseFile();
  return Bytes;
}

void PutFile(const std::string& Name, const uint8_t* Data, size_t Size) {
  TEngineFile File;
  File.SetInMemory(true);
  File.SetFileName(Name);
  if (File.Exists()) File.DeleteFile();
  File.CreateFile();
  if (Size > 0) File.WriteAt(0, Data, int32_t(Size));
  File.CloseFile();
}

// Whether a line of the run said that a finding could not be fixed (a
// header the repair cannot make whole): the table then stays unsound.
bool Unfixable = false;

// QORVEL_REPAIR_FUZZ_LOG set shows the lines (to study a finding).
void Log(void*, const std::string& Line) {
  static const bool Show = std::getenv("QORVEL_REPAIR_FUZZ_LOG") != nullptr;
  if (Show) std::fprintf(stderr, "%s\n", Line.c_str());
  static const std::string Cannot = ", error cannot be fixed";
  if (Line.size() >= Cannot.size() && Line.compare(Line.size() - Cannot.size(), Cannot.size(), Cannot) == 0)
    Unfixable = true;
}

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
    Definitions[0] = Index("", 1, 4, true);
    Definitions[1] = Index("ByName", 2, 11, false);
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    TDataTable* T = Db->CreateDataTable("fuzz", 0, 1, 0, false, "", "", 1024, 128, 0, 3, Fields, 1, Definitions,
                                        false, false, false);
    FileNames[0] = T->DataFile().FileName();
    FileNames[1] = T->IndexFile().FileName();
    FileNames[2] = T->BlobFile().FileName();
    Db->CloseDataTable(T, true, false, false, false);
    TDataCursor C(Db, false);
    C.SetTableName("fuzz");
    C.OpenCursor(false, false);
    for (int32_t I = 1; I <= 4; ++I) {
      std::vector<uint8_t> B(C.GetPhysicalRecordSize(), 0);
      const int32_t ID = 10 * I;
      B[IDOffset] = 1;
      std::memcpy(B.data() + IDOffset + 1, &ID, 4);
      B[NameOffset] = 1;
      B[NameOffset + 1] = uint8_t('a' + I % 2);
      const std::string Notes(size_t(90 * I), char('k' + I));
      int32_t Size = 0;
      C.OpenBlob(3, B.data(), 2, false, false, Size, false);
      C.PutBlob(3, B.data(), 0, Notes.data(), int32_t(Notes.size()), false);
      C.AppendRecord(B.data(), false, true, false, false, false);
      C.FreeAllBlobs(true, false);
    }
    C.CloseCursor(false);
    for (int I = 0; I < 3; ++I) Sound[I] = ReadFile(FileNames[I]);
  }

  // Runs RepairTable on a fresh closed cursor; false when it raised.
  bool Run(bool VerifyOnly, bool& Result) {
    TDataCursor C(Db, false);
    C.SetTableName("fuzz");
    C.SetExclusive(true);
    C.SetLogCallback(nullptr, Log);
    try {
      Result = C.RepairTable(VerifyOnly, false, false, false, false, false, true);
      return true;
    } catch (const EQORVELEngineError& E) {
      Log(nullptr, std::string("raised: ") + E.what());
      return false;
    } catch (const std::exception& E) {
      std::fprintf(stderr, "not an engine error: %s\n", E.what());
      std::abort();
    }
  }

  TDataSession* Session = nullptr;
  TDataDirectory* Db = nullptr;
  std::string FileNames[3];
  std::vector<uint8_t> Sound[3];
};

TFuzzTable& Table() {
  static TFuzzTable* Fuzz = new TFuzzTable();
  return *Fuzz;
}

void WriteSeed(const char* Path) {
  TFuzzTable& T = Table();
  std::FILE* Out = std::fopen(Path, "wb");
  if (Out == nullptr) std::abort();
  for (int I = 0; I < 3; ++I) {
    const uint32_t Length = uint32_t(T.Sound[I].size());
    if (I < 2) std::fwrite(&Length, 4, 1, Out);
    std::fwrite(T.Sound[I].data(), 1, T.Sound[I].size(), Out);
  }
  std::fclose(Out);
}

uint32_t TakeLength(const uint8_t*& Data, size_t& Size) {
  if (Size < 4) return 0;
  uint32_t Length;
  std::memcpy(&Length, Data, 4);
  Data += 4;
  Size -= 4;
  return uint32_t(std::min<size_t>(Length, Size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (const char* Seed = std::getenv("QORVEL_REPAIR_FUZZ_SEED")) {
    WriteSeed(Seed);
    std::exit(0);
  }
  TFuzzTable& T = Table();
  for (int I = 0; I < 3; ++I) {
    const size_t Length = I < 2 ? TakeLength(Data, Size) : Size;
    PutFile(T.FileNames[I], Data, Length);
    Data += Length;
    Size -= Length;
  }
  bool Sound = false;
  T.Run(true, Sound);
  bool Repaired = false;
  Unfixable = false;
  if (T.Run(false, Repaired) && !Unfixable) {
    bool After = false;
    if (!T.Run(true, After) || !After) {
      std::abort();
    }
  }
  return 0;
}
