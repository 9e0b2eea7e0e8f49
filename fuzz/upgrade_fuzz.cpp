// The small old-format table of the upgrade tests (one per format byte 0 to
// 5, plain or encrypted, with a BLOB block size that stays or one that
// grows) with the fuzzer's bytes laid over its data, index and BLOB files
// goes through the upgrade. Input: the format byte (mod 6), a flag byte
// (bit 0 encrypted, bit 1 the growing block size), then patches of [file mod 3] [offset, two
// bytes] [count] [count bytes], a count of 255 cutting the file at the
// offset instead. Damage must become an engine error, never a crash, a hang
// or a huge allocation; an upgrade that succeeds leaves a table that then
// verifies sound (unless its repair logged a finding it could not fix).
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
#include "maintenance/tests/oldtablewriter.h"
#include "storage/datadirectory.h"

using namespace qorvel;

namespace {

bool Unfixable = false;

void Log(void*, const std::string& Line) {
  static const bool Show = std::getenv("QORVEL_UPGRADE_FUZZ_LOG") != nullptr;
  if (Show) std::fprintf(stderr, "%s\n", Line.c_str());
  static const std::string Cannot = ", error cannot be fixed";
  if (Line.size() >= Cannot.size() && Line.compare(Line.size() - Cannot.size(), Cannot.size(), Cannot) == 0)
    Unfixable = true;
}

void PutFile(const std::string& Name, const std::vector<uint8_t>& Bytes) {
  TEngineFile File;
  File.SetInMemory(true);
  File.SetFileName(Name);
  if (File.Exists()) File.DeleteFile();
  File.CreateFile();
  if (!Bytes.empty()) File.WriteAt(0, Bytes.data(), int32_t(Bytes.size()));
  File.CloseFile();
}

void DropFile(const std::string& Name) {
  TEngineFile File;
  File.SetInMemory(true);
  File.SetFileName(Name);
  if (File.Exists()) File.DeleteFile();
}

struct TFuzzState {
  TFuzzState() {
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = new TDataSession(DataEngine());
    Session->AddPassword(OldTablePassword);
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Memory", " ", false, false, false));
    for (int V = 0; V < 6; ++V)
      for (int E = 0; E < 2; ++E)
        for (int G = 0; G < 2; ++G)
          Tables[V][E][G] = TOldTableWriter(uint8_t(V), E != 0, false, G != 0 ? 100 : OldTableBlockSize).Write();
    TDataEngine* En = DataEngine();
    const std::string Base = Db->GetDirectory() + "old";
    for (const std::string* Ext : {&En->FDataExtension, &En->FIndexExtension, &En->FBlobExtension,
                                   &En->FDataUpgradeExtension, &En->FIndexUpgradeExtension,
                                   &En->FBlobUpgradeExtension, &En->FDataBackupExtension,
                                   &En->FIndexBackupExtension, &En->FBlobBackupExtension})
      Names.push_back(Base + *Ext);
  }

  // Runs one operation on a fresh closed cursor of "old"; false when it raised.
  template <class TRun>
  bool Run(TRun Operation) {
    TDataCursor C(Db, false);
    C.SetTableName("old");
    C.SetExclusive(true);
    C.SetLogCallback(nullptr, Log);
    try {
      Operation(C);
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
  TOldTable Tables[6][2][2];
  std::vector<std::string> Names;
};

TFuzzState& State() {
  static TFuzzState* S = new TFuzzState();
  return *S;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  TFuzzState& S = State();
  TOldTable T = S.Tables[Data[0] % 6][Data[1] & 1][(Data[1] >> 1) & 1];
  Data += 2;
  Size -= 2;
  while (Size >= 4) {
    std::vector<uint8_t>& F = Data[0] % 3 == 0 ? T.Data : Data[0] % 3 == 1 ? T.Index : T.Blob;
    const size_t Offset = size_t(Data[1]) | size_t(Data[2]) << 8;
    const size_t Count = Data[3];
    Data += 4;
    Size -= 4;
    if (Count == 255) {
      if (Offset < F.size()) F.resize(Offset);
      continue;
    }
    const size_t Take = std::min(Count, Size);
    if (Offset + Take > F.size()) F.resize(Offset + Take, 0);
    std::memcpy(F.data() + Offset, Data, Take);
    Data += Take;
    Size -= Take;
  }
  for (const std::string& N : S.Names) DropFile(N);
  PutFile(S.Names[0], T.Data);
  PutFile(S.Names[1], T.Index);
  PutFile(S.Names[2], T.Blob);
  Unfixable = false;
  // A format byte made current or newer is only logged, the files untouched.
  const bool Old = T.Data.size() > 8 && T.Data[8] < 6;
  if (S.Run([](TDataCursor& C) { C.UpgradeTable(false, false); }) && Old && !Unfixable) {
    bool Sound = false;
    if (!S.Run([&](TDataCursor& C) { Sound = C.RepairTable(true, false, false, false, false, false); }) || !Sound)
      std::abort();
  }
  return 0;
}
