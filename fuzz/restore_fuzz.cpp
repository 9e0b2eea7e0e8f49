// A backup file made of arbitrary bytes restored into the in-memory
// database: the tables its header lists (and a fixed name) are asked for.
// A damaged file must end in the restore's failure line, never a crash, a
// hang or an exception, and every file the restore leaves must lie in the
// database's own folder under a plain name.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/files/basefile.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "storage/datadirectory.h"

using namespace qorvel;

namespace {

const std::string& BackupName() {
  static const std::string Name = [] {
    static char Template[] = "/tmp/restore_fuzzXXXXXX";
    if (mkdtemp(Template) == nullptr) std::abort();
    std::atexit([] {
      unlink((std::string(Template) + "/fuzz.bak").c_str());
      rmdir(Template);
    });
    return std::string(Template) + "/fuzz.bak";
  }();
  return Name;
}

void PutFile(const uint8_t* Data, size_t Size) {
  TEngineFile File;
  File.SetFileName(BackupName());
  File.CreateFile();
  if (Size > 0) File.Write(Data, static_cast<int32_t>(Size));
  File.CloseFile();
}

TDataDirectory* Database() {
  static TDataSession* Session = [] {
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    DataEngine()->FTransLockRetries = 1;
    auto* S = new TDataSession(DataEngine());
    S->FLockRetries = 1;
    S->FLockWait = 1;
    return S;
  }();
  static auto* Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Memory", "", false, false, true));
  return Db;
}

bool Ignore(void*, const std::string&) { return true; }

// The in-memory files now, but the lock file.
std::vector<std::string> MemoryFiles() {
  TDataEngine* E = DataEngine();
  std::lock_guard<std::recursive_mutex> Guard(E->FMemoryFileListSection);
  std::vector<std::string> Names;
  for (TObject* Object : E->FMemoryFileList) {
    const std::string& Name = static_cast<TBaseFile*>(Object)->FFileName;
    if (Name != E->FLockFileName) Names.push_back(Name);
  }
  return Names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  PutFile(Data, Size);
  TDataDirectory* Db = Database();
  Db->SetLogCallback(nullptr, Ignore);
  std::string Description;
  TDateTime When = 0;
  std::vector<std::string> Tables;
  Db->BackupInfo(BackupName(), Description, When, Tables);
  Tables.push_back("x");
  try {
    Db->Restore(BackupName(), Tables, false, true);
  } catch (...) {
    std::abort();  // the restore reports every error in its result
  }
  for (const std::string& Name : MemoryFiles()) {
    // The in-memory database's folder is empty: a restored name holds no
    // separator and never climbs.
    if (Name.find('/') != std::string::npos || Name.find('\\') != std::string::npos ||
        Name.find("..") != std::string::npos || Name.empty() || Name[0] == '.')
      std::abort();
    DataEngine()->DeleteFile(Name, true);
  }
  return 0;
}
