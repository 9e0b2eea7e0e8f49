// The open-file registries of the engine object: one file object per name
// (per device and inode for disk files), every opener with its own logical
// handle. Each operation holds the registry's section throughout, so that a
// file object's own section is always taken after it.
#include <algorithm>
#include "foundation/ansicase.h"
#include <cstdlib>
#include <memory>
#include <mutex>

#include "engine/files/basefile.h"
#include "engine/comparisons.h"
#include "engine/dataengine.h"
#include "engine/files/physicalfile.h"
#include "foundation/platform.h"

namespace qorvel {

namespace {

constexpr int32_t ResultNotFound = -11010;
constexpr int32_t ResultInUse = -11013;

TBaseFile* Entry(const std::vector<TObject*>& List, size_t I) { return static_cast<TBaseFile*>(List[I]); }

// The position of a file object in its registry, or -1.
int32_t IndexOfFile(const std::vector<TObject*>& List, const TBaseFile* File) {
  for (size_t I = 0; I < List.size(); ++I)
    if (List[I] == File) return static_cast<int32_t>(I);
  return -1;
}

// Another registered disk file object with this device and inode.
TPhysicalFile* FindIdentity(const std::vector<TObject*>& List, const TPhysicalFile* Except, uint64_t Device,
                            uint64_t Inode) {
  for (size_t I = 0; I < List.size(); ++I) {
    auto* P = static_cast<TPhysicalFile*>(List[I]);
    if (P == Except) continue;
    uint64_t D, N;
    if (P->GetIdentity(D, N) && D == Device && N == Inode) return P;
  }
  return nullptr;
}

// Opens a registered file object for one more opener.
int32_t OpenRegistered(TBaseFile* File, bool IsReadOnly, bool IsExclusive, bool IsTemporary, bool IsHidden) {
  if (File->FUseCount == 0) {
    File->FExclusive = IsExclusive;
    File->FTemporary = IsTemporary;
    File->FHidden = IsHidden;
    File->FReadOnly = IsReadOnly;
    return File->Open();
  }
  if (File->FExclusive || IsExclusive) return ResultInUse;
  // One more logical handle on the operating-system handle that is already
  // open: FReadOnly keeps saying what that handle allows.
  return File->Open();
}

unsigned char FoldCase(unsigned char C) { return AnsiUpperChar(C); }

// '*' matches any run of characters; every other character itself, without
// regard to case. The whole name must match. Iterative, so a long mask of
// stars costs no recursion.
bool MatchMask(const std::string& Name, const std::string& Mask) {
  size_t N = 0, M = 0, StarM = std::string::npos, StarN = 0;
  while (N < Name.size()) {
    if (M < Mask.size() && Mask[M] == '*') {
      StarM = M++;
      StarN = N;
    } else if (M < Mask.size() &&
               FoldCase(static_cast<unsigned char>(Mask[M])) == FoldCase(static_cast<unsigned char>(Name[N]))) {
      ++M;
      ++N;
    } else if (StarM != std::string::npos) {
      M = StarM + 1;
      N = ++StarN;
    } else {
      return false;
    }
  }
  while (M < Mask.size() && Mask[M] == '*') ++M;
  return M == Mask.size();
}

// The folder part of a name, with its trailing separator ("" when none).
std::string ExtractFolder(const std::string& Name) {
  size_t P = Name.find_last_of('/');
  return P == std::string::npos ? std::string() : Name.substr(0, P + 1);
}

std::string ExtractName(const std::string& Name) {
  size_t P = Name.find_last_of('/');
  return P == std::string::npos ? Name : Name.substr(P + 1);
}

std::string StripExtension(const std::string& FileName) {
  size_t P = FileName.find_last_of('.');
  return P == std::string::npos ? FileName : FileName.substr(0, P);
}

}  // namespace

bool TDataEngine::FindFile(const std::string& Value, bool IsMemory, int32_t& IndexPos) {
  const std::vector<TObject*>& List = IsMemory ? FMemoryFileList : FPhysicalFileList;
  size_t Low = 0, High = List.size();
  while (Low < High) {
    size_t Mid = Low + (High - Low) / 2;
    int C = OSCompareFileNames(TrimBlanks(Entry(List, Mid)->FFileName), TrimBlanks(Value));
    if (C == 0) {
      IndexPos = static_cast<int32_t>(Mid);
      return true;
    }
    if (C < 0)
      Low = Mid + 1;
    else
      High = Mid;
  }
  IndexPos = static_cast<int32_t>(Low);
  return false;
}

int32_t TDataEngine::CreateFile(const std::string& Value, bool IsMemory, TBaseFile*& NewFile, bool IsTemporary,
                                bool IsHidden) {
  NewFile = nullptr;
  std::lock_guard<std::recursive_mutex> Guard(IsMemory ? FMemoryFileListSection : FPhysicalFileListSection);
  std::vector<TObject*>& List = IsMemory ? FMemoryFileList : FPhysicalFileList;
  int32_t Pos;
  if (FindFile(Value, IsMemory, Pos)) {
    TBaseFile* File = Entry(List, static_cast<size_t>(Pos));
    if (File->FUseCount > 0) return ResultInUse;
    File->FExclusive = true;
    File->FTemporary = IsTemporary;
    File->FHidden = IsHidden;
    File->FReadOnly = false;
    int32_t Result = File->CreateNew();
    if (Result > 0) NewFile = File;
    return Result;
  }
  std::unique_ptr<TBaseFile> File;
  if (IsMemory)
    File = std::make_unique<TMemoryFile>(this);
  else
    File = std::make_unique<TPhysicalFile>(this);
  File->FFileName = Value;
  File->FExclusive = true;
  File->FTemporary = IsTemporary;
  File->FHidden = IsHidden;
  int32_t Result = File->CreateNew();
  if (Result <= 0) return Result;
  if (!IsMemory) {
    // A registered object without users that names the same disk file under
    // another name would now describe a file that changed under it.
    uint64_t Device, Inode;
    auto* P = static_cast<TPhysicalFile*>(File.get());
    if (P->GetIdentity(Device, Inode)) {
      if (TPhysicalFile* Same = FindIdentity(List, P, Device, Inode); Same != nullptr && Same->FUseCount == 0) {
        List.erase(List.begin() + IndexOfFile(List, Same));
        delete Same;
        FindFile(Value, IsMemory, Pos);
      }
    }
  }
  List.insert(List.begin() + Pos, File.get());
  NewFile = File.release();
  return Result;
}

int32_t TDataEngine::OpenFile(const std::string& Value, bool IsMemory, TBaseFile*& NewFile, bool& IsMarkedReadOnly,
                              bool& IsReadOnly, bool IsExclusive, bool IsTemporary, bool IsHidden) {
  NewFile = nullptr;
  const bool WantReadOnly = IsReadOnly;
  std::lock_guard<std::recursive_mutex> Guard(IsMemory ? FMemoryFileListSection : FPhysicalFileListSection);
  std::vector<TObject*>& List = IsMemory ? FMemoryFileList : FPhysicalFileList;
  int32_t Result = ResultNotFound;
  TBaseFile* File = nullptr;
  int32_t Pos;
  if (FindFile(Value, IsMemory, Pos)) {
    File = Entry(List, static_cast<size_t>(Pos));
    Result = OpenRegistered(File, WantReadOnly, IsExclusive, IsTemporary, IsHidden);
  } else if (!IsMemory) {
    auto P = std::make_unique<TPhysicalFile>(this);
    P->FFileName = Value;
    P->FExclusive = IsExclusive;
    P->FTemporary = IsTemporary;
    P->FHidden = IsHidden;
    P->FReadOnly = WantReadOnly;
    Result = P->Open();
    if (Result > 0) {
      // The same disk file under another name (a link, another spelling of
      // the path) is the object already registered for it.
      uint64_t Device, Inode;
      TPhysicalFile* Same = nullptr;
      if (P->GetIdentity(Device, Inode)) Same = FindIdentity(List, P.get(), Device, Inode);
      if (Same != nullptr) {
        P.reset();
        File = Same;
        Result = OpenRegistered(Same, WantReadOnly, IsExclusive, IsTemporary, IsHidden);
      } else {
        List.insert(List.begin() + Pos, P.get());
        File = P.release();
      }
    }
  }
  if (Result > 0) {
    NewFile = File;
    IsMarkedReadOnly = File->FMarkedReadOnly;
    // What was really opened: a disk handle that allows reading only is
    // read-only for every opener, whatever it asked for.
    IsReadOnly = WantReadOnly || (!IsMemory && File->FReadOnly);
  }
  return Result;
}

int32_t TDataEngine::CloseFile(TBaseFile* ExistingFile, bool IsMemory, int32_t FileHandle) {
  std::lock_guard<std::recursive_mutex> Guard(IsMemory ? FMemoryFileListSection : FPhysicalFileListSection);
  std::vector<TObject*>& List = IsMemory ? FMemoryFileList : FPhysicalFileList;
  // Found by address before anything of the object is read: an object that
  // the registry no longer holds (freed by a reset) is never touched.
  int32_t Pos = IndexOfFile(List, ExistingFile);
  if (Pos < 0 || ExistingFile->FUseCount == 0) return ResultNotFound;
  const int32_t Closed = ExistingFile->Close(FileHandle);
  if (ExistingFile->FUseCount == 0 && (ExistingFile->FTemporary || !IsMemory)) {
    if (ExistingFile->FTemporary) ExistingFile->Delete();
    List.erase(List.begin() + Pos);
    delete ExistingFile;
  }
  return Closed < 0 ? Closed : 0;
}

int32_t TDataEngine::RenameFile(const std::string& Value, bool IsMemory, const std::string& NewName) {
  std::lock_guard<std::recursive_mutex> Guard(IsMemory ? FMemoryFileListSection : FPhysicalFileListSection);
  std::vector<TObject*>& List = IsMemory ? FMemoryFileList : FPhysicalFileList;
  int32_t Pos;
  // A new name that differs only in letter case names the file itself.
  if (FindFile(NewName, IsMemory, Pos) && OSCompareFileNames(TrimBlanks(NewName), TrimBlanks(Value)) != 0)
    return ResultInUse;
  if (FindFile(Value, IsMemory, Pos)) {
    TBaseFile* File = Entry(List, static_cast<size_t>(Pos));
    if (File->FUseCount > 0) return ResultInUse;
    int32_t Result = File->Rename(NewName);
    if (Result == 0) {
      List.erase(List.begin() + Pos);
      FindFile(NewName, IsMemory, Pos);
      List.insert(List.begin() + Pos, File);
    }
    return Result;
  }
  if (IsMemory) return ResultNotFound;
  TPhysicalFile Transient(this);
  Transient.FFileName = Value;
  return Transient.Rename(NewName);
}

int32_t TDataEngine::DeleteFile(const std::string& Value, bool IsMemory) {
  std::lock_guard<std::recursive_mutex> Guard(IsMemory ? FMemoryFileListSection : FPhysicalFileListSection);
  std::vector<TObject*>& List = IsMemory ? FMemoryFileList : FPhysicalFileList;
  int32_t Pos;
  if (FindFile(Value, IsMemory, Pos)) {
    TBaseFile* File = Entry(List, static_cast<size_t>(Pos));
    if (File->FUseCount > 0) return ResultInUse;
    int32_t Result = File->Delete();
    List.erase(List.begin() + Pos);
    delete File;
    return Result;
  }
  if (IsMemory) return ResultNotFound;
  TPhysicalFile Transient(this);
  Transient.FFileName = Value;
  return Transient.Delete();
}

bool TDataEngine::FileExists(const std::string& Value, bool IsMemory, bool IsHidden) {
  {
    std::lock_guard<std::recursive_mutex> Guard(IsMemory ? FMemoryFileListSection : FPhysicalFileListSection);
    int32_t Pos;
    if (FindFile(Value, IsMemory, Pos)) return true;
  }
  return !IsMemory && OSFileExists(Value, IsHidden);
}

void TDataEngine::GetFileNames(bool IsMemory, const std::string& DirMask, bool IncludePath, bool IncludeExtensions,
                               std::vector<std::string>& List) {
  List.clear();
  if (!IsMemory) {
    OSListFiles(List, DirMask, IncludeExtensions);
    return;
  }
  std::lock_guard<std::recursive_mutex> Guard(FMemoryFileListSection);
  for (size_t I = 0; I < FMemoryFileList.size(); ++I) {
    const std::string& Name = Entry(FMemoryFileList, I)->FFileName;
    if (!MatchMask(Name, DirMask)) continue;
    std::string File = ExtractName(Name);
    if (!IncludeExtensions) File = StripExtension(File);
    List.push_back(IncludePath ? ExtractFolder(Name) + File : File);
  }
}

std::string TDataEngine::GetTempFileName(const std::string& TempDirectory, const std::string& Extension,
                                         bool IsMemory, bool IsHidden) {
  if (!IsMemory) {
    // The platform hands out a name nothing holds on disk, with the process
    // id in it and never twice, and leaves no file behind; a name that the
    // registry still holds is passed over.
    for (int Attempt = 0; Attempt < 16; ++Attempt) {
      std::string Name = OSTempFileName(TempDirectory, Extension);
      if (Name.empty()) return Name;
      std::lock_guard<std::recursive_mutex> Guard(FPhysicalFileListSection);
      int32_t Pos;
      if (!FindFile(Name, false, Pos)) return Name;
    }
    return "";
  }
  std::string Dir = TempDirectory;
  if (!Dir.empty() && Dir.back() != '/') Dir += '/';
  std::string Prefix = std::to_string(std::llabs(static_cast<long long>(static_cast<int32_t>(OSGetThreadID()))));
  Prefix = Prefix.substr(0, 5);
  for (uint32_t Counter = 0; Counter <= 0xFFFF; ++Counter) {
    std::string Name = Dir + Prefix + std::to_string(Counter) + Extension;
    if (!FileExists(Name, true, IsHidden)) return Name;
  }
  return "";
}

}  // namespace qorvel
