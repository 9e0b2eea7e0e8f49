// The table list of a lock file from arbitrary bytes: read into a database's
// lock object and then extended by a registration. A damaged list must raise
// an engine error, never crash, loop or allocate by an unchecked size.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "storage/directorylocks.h"

using namespace qorvel;

namespace {

class TFuzzDirectory : public TDataDirectoryLocksOwner {
public:
  std::string GetDirectory() override { return "fuzz/"; }
  bool GetInMemory() override { return true; }
  std::string GetProperDataDirectoryName() override { return "fuzz"; }
  void ListTableNames(std::vector<std::string>& TableNames) override { TableNames = {"first"}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TDataEngine* E = DataEngine();
  static const bool Started = [E] {
    E->Initialize("qorvel.lck");
    return true;
  }();
  (void)Started;
  TFuzzDirectory Owner;
  {
    TDataDirectoryLocks Locks(&Owner);
    Locks.Open();
    if (Locks.ReadOnly()) __builtin_trap();
    TEngineFile Raw;
    Raw.SetFileName("fuzz/qorvel.lck");
    Raw.SetInMemory(true);
    Raw.OpenFile();
    Raw.Seek(0, FileSeekFromStart);
    if (Size > 0) Raw.Write(Data, static_cast<int32_t>(Size));
    try {
      Locks.ReadDataTables();
      Locks.AddDataTable("added");
    } catch (const EQORVELEngineError&) {
    }
    if (Locks.DataTableLocksList().size() > static_cast<size_t>(MaxDataTables)) __builtin_trap();
    for (size_t I = 0; I < Locks.DataTableLocksList().size(); ++I)
      if (Locks.DataTableLocksList()[I]->TableID() != I + 1) __builtin_trap();
  }
  std::lock_guard<std::recursive_mutex> Guard(E->FMemoryFileListSection);
  E->FreeMemoryFiles();
  return 0;
}
