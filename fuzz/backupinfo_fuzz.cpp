// A backup file made of arbitrary bytes: its header read as a backup
// information request reads it, then its table sections walked as a
// restore walks them into a scratch folder (in memory): each section whose
// file names all belong to one valid table is copied, any other skipped.
// Damaged files must raise engine errors, never crash or hang, and nothing
// may be created outside the scratch folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "storage/backupfile.h"

using namespace qorvel;

namespace {

const std::string ScratchFolder = "scratch/";
// Larger streams are stepped over, so that one input cannot fill memory.
constexpr int64_t MaxCopiedSize = 1 << 20;

// The backup is a disk file, as for every database; its folder goes when
// the run ends.
const std::string& BackupName() {
  static const std::string Name = [] {
    static char Template[] = "/tmp/backupinfo_fuzzXXXXXX";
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

void Restore(TEngineFile& Backup, const TBackupFileHead& Head, const std::string& Table,
             std::vector<std::string>& Created) {
  if (Table.empty() || Head.Size > MaxCopiedSize) {
    Backup.SkipFrom(Backup, Head.Size);
    return;
  }
  const std::string Name = ScratchFolder + Head.FileName;
  if (Name.find('/', ScratchFolder.size()) != std::string::npos || Name.find("..") != std::string::npos)
    std::abort();  // a name that leaves the scratch folder
  TEngineFile Out;
  Out.SetInMemory(true);
  Out.SetFileName(Name);
  Out.CreateFile();
  Created.push_back(Name);
  try {
    Out.CopyFrom(Backup, Head.Size);
  } catch (...) {
    Out.CloseFile();
    throw;
  }
  Out.CloseFile();
}

void Walk(TEngineFile& Backup, std::vector<std::string>& Created) {
  const TBackupHeader Header = ReadBackupHeader(Backup, "fuzz", BackupName());
  for (size_t I = 0; I < Header.TableNames.size(); ++I) {
    const TBackupFileHead Data = ReadBackupDataHead(Backup, "fuzz", BackupName());
    const std::string Table = BackupFileTable(Data.FileName);
    Restore(Backup, Data, Table, Created);
    const TBackupFileHead Index = ReadBackupFileHead(Backup, "fuzz", BackupName());
    const bool Same = !Table.empty() && BackupFileTable(Index.FileName) == Table;
    Restore(Backup, Index, Same ? Table : std::string(), Created);
    if (Data.BlobFieldCount > 0) {
      const TBackupFileHead Blob = ReadBackupFileHead(Backup, "fuzz", BackupName());
      const bool SameBlob = Same && BackupFileTable(Blob.FileName) == Table;
      Restore(Backup, Blob, SameBlob ? Table : std::string(), Created);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  PutFile(Data, Size);
  TBackupHeader Info;
  ReadBackupInfo(BackupName(), "fuzz", Info);
  std::vector<std::string> Created;
  try {
    TEngineFile Backup;
    Backup.SetFileName(BackupName());
    Backup.OpenFile();
    try {
      Walk(Backup, Created);
    } catch (const EQORVELEngineError&) {
    }
    Backup.CloseFile();
  } catch (const EQORVELEngineError&) {
  }
  for (const std::string& Name : Created) DataEngine()->DeleteFile(Name, true);
  return 0;
}
