#include "foundation/platform.h"
#include "foundation/ansicase.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <utility>

#include "foundation/syscalls.h"

namespace qorvel {

// ---------------------------------------------------------------------------
// Critical sections and events
// ---------------------------------------------------------------------------

struct TOSCriticalSection {
  alignas(std::recursive_mutex) unsigned char Storage[sizeof(std::recursive_mutex)];
  bool Live;
};

namespace {
std::recursive_mutex& MutexOf(TOSCriticalSection* Section) {
  return *std::launder(reinterpret_cast<std::recursive_mutex*>(Section->Storage));
}
}  // namespace

TOSCriticalSection* OSAllocCriticalSection() { return new TOSCriticalSection(); }

void OSInitializeCriticalSection(TOSCriticalSection* Section) {
  if (Section == nullptr || Section->Live) return;
  new (Section->Storage) std::recursive_mutex();
  Section->Live = true;
}

void OSEnterCriticalSection(TOSCriticalSection* Section) { MutexOf(Section).lock(); }

void OSLeaveCriticalSection(TOSCriticalSection* Section) { MutexOf(Section).unlock(); }

void OSDeleteCriticalSection(TOSCriticalSection* Section) {
  if (Section == nullptr || !Section->Live) return;
  MutexOf(Section).~recursive_mutex();
  Section->Live = false;
}

void OSDeAllocCriticalSection(TOSCriticalSection*& Section) {
  if (Section == nullptr) return;
  OSDeleteCriticalSection(Section);
  delete Section;
  Section = nullptr;
}

struct TOSEvent {
  std::mutex Mutex;
  std::condition_variable Signal;
  bool Signaled = false;
};

TOSEvent* OSAllocEvent() { return new TOSEvent(); }

bool OSSetEvent(TOSEvent* Event) {
  if (Event == nullptr) return false;
  {
    std::lock_guard<std::mutex> Guard(Event->Mutex);
    Event->Signaled = true;
  }
  Event->Signal.notify_one();
  return true;
}

int32_t OSWaitForEvent(TOSEvent* Event, uint32_t Milliseconds) {
  if (Event == nullptr) return OSWaitFailed;
  std::unique_lock<std::mutex> Guard(Event->Mutex);
  auto IsSet = [Event] { return Event->Signaled; };
  if (Milliseconds == OSInfinite)
    Event->Signal.wait(Guard, IsSet);
  else if (!Event->Signaled)
    Event->Signal.wait_for(Guard, std::chrono::milliseconds(Milliseconds), IsSet);
  if (!Event->Signaled) return OSWaitTimeout;
  Event->Signaled = false;  // auto-reset: one waiter takes the signal
  return OSWaitSignaled;
}

bool OSDeAllocEvent(TOSEvent*& Event) {
  if (Event == nullptr) return false;
  delete Event;
  Event = nullptr;
  return true;
}

void OSSleep(uint32_t Milliseconds) {
  if (Milliseconds == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

namespace {

// Records a failure. Opening, creating or deleting a folder as a file is
// refused as access is on the original platform.
void FailWith(int Errno) {
  if (Errno == EISDIR)
    SetLastOSError(QORVEL_OSEACCES, Errno);
  else
    SetLastOSErrno(Errno);
}

// A name the system can be given: not empty, no embedded zero.
bool ValidName(const std::string& Name) {
  if (Name.empty() || Name.find('\0') != std::string::npos) {
    SetLastOSErrno(ENOENT);
    return false;
  }
  return true;
}

unsigned char UpperFileChar(unsigned char C) { return AnsiUpperChar(C); }

bool HasWildcards(const std::string& Name) {
  size_t Slash = Name.rfind('/');
  size_t From = Slash == std::string::npos ? 0 : Slash + 1;
  return Name.find_first_of("*?", From) != std::string::npos;
}

// Splits "dir/pattern" into "dir/" (possibly empty) and "pattern".
void SplitPath(const std::string& Path, std::string& Folder, std::string& Rest) {
  size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos) {
    Folder.clear();
    Rest = Path;
  } else {
    Folder = Path.substr(0, Slash + 1);
    Rest = Path.substr(Slash + 1);
  }
}

bool GlobMatch(const unsigned char* N, size_t NLen, const unsigned char* P, size_t PLen) {
  size_t I = 0, J = 0, StarJ = SIZE_MAX, StarI = 0;
  while (I < NLen) {
    if (J < PLen && (P[J] == '?' || (P[J] != '*' && UpperFileChar(P[J]) == UpperFileChar(N[I])))) {
      ++I;
      ++J;
    } else if (J < PLen && P[J] == '*') {
      StarJ = J++;
      StarI = I;
    } else if (StarJ != SIZE_MAX) {
      J = StarJ + 1;
      I = ++StarI;
    } else {
      return false;
    }
  }
  while (J < PLen && P[J] == '*') ++J;
  return J == PLen;
}

// The first entry matching Name (a plain name, or a folder and a pattern):
// its status, following symbolic links.
bool FindFirst(const std::string& Name, struct stat& St) {
  if (Name.empty() || Name.find('\0') != std::string::npos) return false;
  if (!HasWildcards(Name)) return ::stat(Name.c_str(), &St) == 0;
  std::string Folder, Pattern;
  SplitPath(Name, Folder, Pattern);
  DIR* Dir = ::opendir(Folder.empty() ? "." : Folder.c_str());
  if (Dir == nullptr) return false;
  bool Found = false;
  while (struct dirent* Entry = ::readdir(Dir)) {
    const char* E = Entry->d_name;
    if (std::strcmp(E, ".") == 0 || std::strcmp(E, "..") == 0) continue;
    if (!OSMatchesMask(E, Pattern)) continue;
    if (::stat((Folder + E).c_str(), &St) == 0) {
      Found = true;
      break;
    }
  }
  ::closedir(Dir);
  return Found;
}

bool LocalTime(time_t Seconds, struct tm& Tm) { return ::localtime_r(&Seconds, &Tm) != nullptr; }

TDateTime ToDateTime(const struct tm& Tm, int MSec) {
  TDateTime D, T;
  if (!TryEncodeDate(Tm.tm_year + 1900, Tm.tm_mon + 1, Tm.tm_mday, D)) return 0;
  if (!TryEncodeTime(Tm.tm_hour, Tm.tm_min, Tm.tm_sec > 59 ? 59 : Tm.tm_sec, MSec, T)) return 0;
  return D < 0 ? D - T : D + T;
}

std::string TrimBlanks(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= ' ') ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= ' ') --E;
  return S.substr(B, E - B);
}

std::string WithoutExtension(const std::string& Name) {
  size_t Dot = Name.rfind('.');
  size_t Slash = Name.rfind('/');
  if (Dot == std::string::npos || (Slash != std::string::npos && Dot < Slash)) return Name;
  return Name.substr(0, Dot);
}

}  // namespace

bool OSMatchesMask(const std::string& Name, const std::string& Mask) {
  auto N = reinterpret_cast<const unsigned char*>(Name.data());
  auto P = reinterpret_cast<const unsigned char*>(Mask.data());
  if (GlobMatch(N, Name.size(), P, Mask.size())) return true;
  // "name.*" also matches "name", as "*.*" matches every name.
  if (Mask.size() >= 2 && Mask.compare(Mask.size() - 2, 2, ".*") == 0 && Name.find('.') == std::string::npos)
    return GlobMatch(N, Name.size(), P, Mask.size() - 2);
  return false;
}

int32_t OSCompareFileNames(const std::string& Name1, const std::string& Name2) {
  size_t N = std::min(Name1.size(), Name2.size());
  for (size_t I = 0; I < N; ++I) {
    unsigned char A = UpperFileChar(static_cast<unsigned char>(Name1[I]));
    unsigned char B = UpperFileChar(static_cast<unsigned char>(Name2[I]));
    if (A != B) return A < B ? -1 : 1;
  }
  if (Name1.size() == Name2.size()) return 0;
  return Name1.size() < Name2.size() ? -1 : 1;
}

// ---------------------------------------------------------------------------
// Open files: handles, the per-file list of granted ranges, share modes
// ---------------------------------------------------------------------------

namespace {

struct TOpenFile;

// A granted range's first byte, as the key of the ranges map. A run of
// bytes that grows down by one byte (a transaction locking record after
// record: each record's byte lies just below the one before) lowers its
// key in place: the new first byte still lies above every range before it,
// so the map's order holds, and the node is neither unlinked nor relinked.
struct TRangeStart {
  mutable int64_t Value;
  TRangeStart(int64_t V) : Value(V) {}  // NOLINT: map keys convert from byte offsets
  operator int64_t() const { return Value; }  // NOLINT
};

struct TGrantedRange {
  int64_t Last;
  const TOpenFile* Owner;
  // Taken as single bytes with one call: each byte of the range is a lock
  // of its own (released alone or with its neighbours), kept as one entry
  // so that a run of thousands costs one entry, not one per byte.
  bool Bytes = false;
};

using TRangeMap = std::map<TRangeStart, TGrantedRange, std::less<>>;

// One disk file (device and inode) as this process sees it: the ranges
// granted through any of its handles. Two handles of one file see the same
// list, so they conflict with each other as they would between processes.
struct TFileLocks {
  dev_t Device;
  ino_t Inode;
  int32_t RefCount = 0;  // under RegistryMutex
  std::mutex Mutex;
  // Granted ranges by first byte, under Mutex. They never overlap, so the
  // only one that can overlap a new range is the last one starting at or
  // before the new range's last byte: a check is one ordered look-up, not a
  // scan of every lock a transaction holds.
  TRangeMap Ranges;
  // The node of the last range released alone, kept for the next grant: a
  // transaction that locks a record and lets it go at once (a refused edit)
  // reuses one node instead of allocating and freeing one per record.
  TRangeMap::node_type Spare;
};

struct TOpenFile {
  int Fd = -1;
  // The descriptor locks are taken through: Fd, or for a read-only handle a
  // second, writable description of the same file, because the system grants
  // write locks only through writable descriptors. When the file cannot be
  // opened for writing, LockFd is Fd and locks are taken as read locks (they
  // still conflict with every write lock).
  int LockFd = -1;
  bool WriteLocks = true;
  TFileLocks* Locks = nullptr;
};

std::mutex RegistryMutex;
std::map<std::pair<dev_t, ino_t>, TFileLocks*>& Registry() {
  static auto* R = new std::map<std::pair<dev_t, ino_t>, TFileLocks*>();
  return *R;
}

TFileLocks* AcquireFileLocks(dev_t Device, ino_t Inode) {
  std::lock_guard<std::mutex> Guard(RegistryMutex);
  TFileLocks*& Slot = Registry()[{Device, Inode}];
  if (Slot == nullptr) {
    Slot = new TFileLocks();
    Slot->Device = Device;
    Slot->Inode = Inode;
  }
  ++Slot->RefCount;
  return Slot;
}

void ReleaseFileLocks(TFileLocks* Locks) {
  std::lock_guard<std::mutex> Guard(RegistryMutex);
  if (--Locks->RefCount == 0) {
    Registry().erase({Locks->Device, Locks->Inode});
    delete Locks;
  }
}

// Handles are the descriptors themselves; this table maps them to their
// state without a lock on the way.
constexpr int HandleChunkBits = 10;
constexpr int HandleChunkSize = 1 << HandleChunkBits;
constexpr int HandleChunks = 4096;
std::atomic<std::atomic<TOpenFile*>*> HandleTable[HandleChunks];
std::mutex HandleTableMutex;

bool RegisterHandle(int Fd, TOpenFile* File) {
  if (Fd < 0 || Fd >= HandleChunkSize * HandleChunks) return false;
  auto& ChunkSlot = HandleTable[Fd >> HandleChunkBits];
  std::atomic<TOpenFile*>* Chunk = ChunkSlot.load(std::memory_order_acquire);
  if (Chunk == nullptr) {
    std::lock_guard<std::mutex> Guard(HandleTableMutex);
    Chunk = ChunkSlot.load(std::memory_order_acquire);
    if (Chunk == nullptr) {
      Chunk = new std::atomic<TOpenFile*>[HandleChunkSize]();
      ChunkSlot.store(Chunk, std::memory_order_release);
    }
  }
  Chunk[Fd & (HandleChunkSize - 1)].store(File, std::memory_order_release);
  return true;
}

TOpenFile* LookupHandle(int32_t Handle) {
  if (Handle < 0 || Handle >= HandleChunkSize * HandleChunks) return nullptr;
  std::atomic<TOpenFile*>* Chunk = HandleTable[Handle >> HandleChunkBits].load(std::memory_order_acquire);
  if (Chunk == nullptr) return nullptr;
  return Chunk[Handle & (HandleChunkSize - 1)].load(std::memory_order_acquire);
}

TOpenFile* UnregisterHandle(int32_t Handle) {
  if (Handle < 0 || Handle >= HandleChunkSize * HandleChunks) return nullptr;
  std::atomic<TOpenFile*>* Chunk = HandleTable[Handle >> HandleChunkBits].load(std::memory_order_acquire);
  if (Chunk == nullptr) return nullptr;
  return Chunk[Handle & (HandleChunkSize - 1)].exchange(nullptr, std::memory_order_acq_rel);
}

int SetLock(int Fd, short Type, int64_t Offset, int64_t Length) {
  struct flock L;
  std::memset(&L, 0, sizeof L);
  L.l_type = Type;
  L.l_whence = SEEK_SET;
  L.l_start = static_cast<off_t>(Offset);
  L.l_len = static_cast<off_t>(Length);
  return SysCalls.Lock(Fd, F_OFD_SETLK, &L);
}

void CloseQuietly(int Fd) {
  int Saved = errno;
  SysCalls.Close(Fd);
  errno = Saved;
}

// Whether any opener of the file holds its share byte. A file that cannot be
// opened for the probe (no read permission, a symbolic link) is not held by
// one of ours.
bool ShareByteHeld(const std::string& Name) {
  int Fd = SysCalls.Open(Name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
  if (Fd < 0) return false;
  bool Held = false;
  struct stat St;
  if (SysCalls.FStat(Fd, &St) == 0 && S_ISREG(St.st_mode)) {
    struct flock L;
    std::memset(&L, 0, sizeof L);
    L.l_type = F_WRLCK;
    L.l_whence = SEEK_SET;
    L.l_start = static_cast<off_t>(OSShareLockByte);
    L.l_len = 1;
    Held = SysCalls.Lock(Fd, F_OFD_GETLK, &L) == 0 && L.l_type != F_UNLCK;
  }
  CloseQuietly(Fd);
  return Held;
}

int32_t OpenFile(const std::string& Name, bool ReadOnly, bool Exclusive, bool Create, bool Temporary = false,
                 bool NoFollow = false) {
  if (!ValidName(Name)) return -1;
  int Flags = (ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | (Create ? O_CREAT : 0);
  // A temporary file is always new: nothing planted under its name (a file
  // or a link) is opened or followed.
  if (Create && Temporary) Flags |= O_EXCL | O_NOFOLLOW;
  if (NoFollow) Flags |= O_NOFOLLOW;
  int Fd;
  do Fd = SysCalls.Open(Name.c_str(), Flags, Create ? 0666 : 0);
  while (Fd < 0 && errno == EINTR);
  if (Fd < 0) {
    FailWith(errno);
    return -1;
  }
  struct stat St;
  if (SysCalls.FStat(Fd, &St) != 0) {
    FailWith(errno);
    CloseQuietly(Fd);
    return -1;
  }
  if (!S_ISREG(St.st_mode)) {
    // Folders, devices and pipes are not files of the engine.
    SetLastOSError(QORVEL_OSEACCES, S_ISDIR(St.st_mode) ? EISDIR : EACCES);
    CloseQuietly(Fd);
    return -1;
  }
  if (Fd >= HandleChunkSize * HandleChunks) {
    SetLastOSErrno(EMFILE);
    CloseQuietly(Fd);
    return -1;
  }

  auto* File = new TOpenFile();
  File->Fd = Fd;
  File->LockFd = Fd;
  if (ReadOnly) {
    int LockFd = SysCalls.Open(Name.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | (NoFollow ? O_NOFOLLOW : 0), 0);
    struct stat LSt;
    if (LockFd >= 0 && SysCalls.FStat(LockFd, &LSt) == 0 && LSt.st_dev == St.st_dev && LSt.st_ino == St.st_ino) {
      File->LockFd = LockFd;
    } else {
      if (LockFd >= 0) CloseQuietly(LockFd);
      File->WriteLocks = false;
    }
  }
  auto Discard = [File] {
    if (File->LockFd != File->Fd) CloseQuietly(File->LockFd);
    CloseQuietly(File->Fd);
    delete File;
  };

  // A descriptor that may only read cannot hold a write lock: an exclusive
  // open it could not enforce is refused, never weakened to a shared one.
  if ((Exclusive || Create) && !File->WriteLocks) {
    SetLastOSError(QORVEL_OSEACCES, EACCES);
    Discard();
    return -1;
  }
  // The share mode comes before any truncation, so that a create never
  // empties a file another opener holds.
  short ShareType = Exclusive || Create ? F_WRLCK : F_RDLCK;
  if (SetLock(File->LockFd, ShareType, OSShareLockByte, 1) != 0) {
    int E = errno;
    if (E == EAGAIN || E == EACCES)
      SetLastOSError(QORVEL_OSEACCES, E);
    else
      SetLastOSErrno(E);
    Discard();
    return -1;
  }
  if (Create && St.st_size != 0 && SysCalls.FTruncate(Fd, 0) != 0) {
    SetLastOSErrno(errno);
    Discard();
    return -1;
  }
  File->Locks = AcquireFileLocks(St.st_dev, St.st_ino);
  RegisterHandle(Fd, File);
  return Fd;
}

}  // namespace

int32_t OSFileOpen(const std::string& Name, bool ReadOnly, bool Exclusive, bool Temporary, bool Hidden) {
  (void)Temporary;
  (void)Hidden;
  return OpenFile(Name, ReadOnly, Exclusive, false);
}

int32_t OSFileOpenNoFollow(const std::string& Name, bool ReadOnly, bool Exclusive) {
  const int32_t Handle = OpenFile(Name, ReadOnly, Exclusive, false, false, true);
  // A link as the last part is refused as access to it.
  if (Handle < 0 && LastOSError().Errno == ELOOP) SetLastOSError(QORVEL_OSEACCES, ELOOP);
  return Handle;
}

int32_t OSFileCreate(const std::string& Name, bool Temporary, bool Hidden) {
  (void)Hidden;
  return OpenFile(Name, false, true, true, Temporary);
}

bool OSFileClose(int32_t Handle) {
  TOpenFile* File = UnregisterHandle(Handle);
  if (File == nullptr) {
    SetLastOSErrno(EBADF);
    return false;
  }
  int Result;
  int Errno = 0;
  {
    std::lock_guard<std::mutex> Guard(File->Locks->Mutex);
    auto& R = File->Locks->Ranges;
    for (auto It = R.begin(); It != R.end();) It = It->second.Owner == File ? R.erase(It) : std::next(It);
    if (File->LockFd != File->Fd) SysCalls.Close(File->LockFd);
    Result = SysCalls.Close(File->Fd);
    if (Result != 0) Errno = errno;
  }
  ReleaseFileLocks(File->Locks);
  delete File;
  // The descriptor is gone even when close reports a failure (EINTR, EIO).
  if (Result != 0) {
    SetLastOSErrno(Errno);
    return false;
  }
  return true;
}

namespace {

// Releases the bytes Offset .. Last, which ranges From .. To (checked to be
// File's, with no gap) hold; the ends of a run of bytes that reach beyond
// the span stay granted. Under the file's mutex.
bool ReleaseBytes(const TOpenFile* File, TRangeMap& R, TRangeMap::iterator From, TRangeMap::iterator To,
                  int64_t Offset, int64_t Last) {
  const int64_t ToLast = To->second.Last;
  // The piece after the span, made before anything is released so that a
  // failed allocation changes nothing.
  auto Tail = R.end();
  if (ToLast > Last) {
    try {
      Tail = R.emplace_hint(std::next(To), Last + 1, TGrantedRange{ToLast, File, true});
    } catch (const std::bad_alloc&) {
      SetLastOSErrno(ENOMEM);
      return false;
    }
  }
  if (SetLock(File->LockFd, F_UNLCK, Offset, Last - Offset + 1) != 0) {
    const int Errno = errno;
    if (Tail != R.end()) R.erase(Tail);
    SetLastOSErrno(Errno);
    return false;
  }
  auto End = std::next(To);
  if (From->first < Offset) {
    // The piece before the span stays.
    From->second.Last = Offset - 1;
    ++From;
  }
  R.erase(From, End);
  return true;
}

}  // namespace

namespace {

// One write lock over Length bytes from Offset; Bytes makes each byte a lock
// of its own (see TGrantedRange::Bytes).
bool LockRange(int32_t Handle, int64_t Offset, int64_t Length, bool Bytes) {
  TOpenFile* File = LookupHandle(Handle);
  if (File == nullptr) {
    SetLastOSErrno(EBADF);
    return false;
  }
  if (Offset < 0 || Length <= 0 || Length - 1 > INT64_MAX - Offset) {
    SetLastOSErrno(EINVAL);
    return false;
  }
  const int64_t Last = Offset + (Length - 1);
  if (Offset <= OSShareLockByte && OSShareLockByte <= Last) {
    SetLastOSErrno(EINVAL);
    return false;
  }
  // A read lock would not exclude another process's read lock: a file the
  // process may only read grants no range at all.
  if (!File->WriteLocks) {
    SetLastOSError(QORVEL_OSEACCES, EACCES);
    return false;
  }
  std::lock_guard<std::mutex> Guard(File->Locks->Mutex);
  auto& R = File->Locks->Ranges;
  auto After = R.upper_bound(Last);
  if (After != R.begin() && std::prev(After)->second.Last >= Offset) {
    SetLastOSErrno(EAGAIN);
    return false;
  }
  if (SetLock(File->LockFd, F_WRLCK, Offset, Length) != 0) {
    SetLastOSErrno(errno);
    return false;
  }
  // A byte is a lock of its own whether taken alone or in a run, so a
  // single byte or a run of bytes joins a neighbouring run of this handle's
  // bytes: a transaction that locks record after neighbouring record keeps
  // one entry, not one per record (no allocation, and look-ups stay short).
  // Ranges granted as one are never joined: they are released whole.
  if (Bytes || Length == 1) {
    const auto Joins = [&](TRangeMap::iterator It) {
      return It->second.Owner == File && (It->second.Bytes || It->first == It->second.Last);
    };
    const bool NextJoins = Last < INT64_MAX && After != R.end() && After->first == Last + 1 && Joins(After);
    if (After != R.begin()) {
      auto Before = std::prev(After);
      if (Before->second.Last == Offset - 1 && Joins(Before)) {
        Before->second.Bytes = true;
        Before->second.Last = NextJoins ? After->second.Last : Last;
        if (NextJoins) R.erase(After);
        return true;
      }
    }
    if (NextJoins) {
      // The run now starts lower. No range lies between the one before it
      // (which ends below Offset) and the run, so its key moves in place.
      After->first.Value = Offset;
      After->second.Bytes = true;
      return true;
    }
    Bytes = true;
  }
  auto& Spare = File->Locks->Spare;
  if (!Spare.empty()) {
    Spare.key() = Offset;
    Spare.mapped() = TGrantedRange{Last, File, Bytes};
    R.insert(After, std::move(Spare));
    return true;
  }
  try {
    R.emplace_hint(After, Offset, TGrantedRange{Last, File, Bytes});
  } catch (const std::bad_alloc&) {
    SetLock(File->LockFd, F_UNLCK, Offset, Length);
    SetLastOSErrno(ENOMEM);
    return false;
  }
  return true;
}

}  // namespace

bool OSFileSetShareMode(int32_t Handle, bool Exclusive) {
  TOpenFile* File = LookupHandle(Handle);
  if (File == nullptr) {
    SetLastOSErrno(EBADF);
    return false;
  }
  if (Exclusive && !File->WriteLocks) {
    SetLastOSError(QORVEL_OSEACCES, EACCES);
    return false;
  }
  // A lock of another type on the same bytes of the same description is
  // converted in place; a refused conversion leaves the old lock held.
  if (SetLock(File->LockFd, Exclusive ? F_WRLCK : F_RDLCK, OSShareLockByte, 1) != 0) {
    const int E = errno;
    if (E == EAGAIN || E == EACCES)
      SetLastOSError(QORVEL_OSEACCES, E);
    else
      SetLastOSErrno(E);
    return false;
  }
  return true;
}

bool OSFileLock(int32_t Handle, int64_t Offset, int64_t Length) { return LockRange(Handle, Offset, Length, false); }

bool OSFileLockBytes(int32_t Handle, int64_t Offset, int64_t Count) { return LockRange(Handle, Offset, Count, true); }

bool OSFileUnlock(int32_t Handle, int64_t Offset, int64_t Length) {
  TOpenFile* File = LookupHandle(Handle);
  if (File == nullptr) {
    SetLastOSErrno(EBADF);
    return false;
  }
  if (Length <= 0) {
    SetLastOSErrno(ENOLCK);
    return false;
  }
  std::lock_guard<std::mutex> Guard(File->Locks->Mutex);
  auto& R = File->Locks->Ranges;
  // The range holding Offset: a range granted as one must be released
  // whole, a byte of a run of bytes on its own.
  auto It = R.upper_bound(Offset);
  if (It == R.begin() || (--It)->second.Owner != File || It->second.Last < Offset ||
      (It->second.Bytes ? Length != 1 : It->first != Offset || It->second.Last - Offset != Length - 1)) {
    SetLastOSErrno(ENOLCK);
    return false;
  }
  if (!It->second.Bytes || It->first == It->second.Last) {
    if (SetLock(File->LockFd, F_UNLCK, Offset, Length) != 0) {
      SetLastOSErrno(errno);
      return false;
    }
    File->Locks->Spare = R.extract(It);
    return true;
  }
  return ReleaseBytes(File, R, It, It, Offset, Offset);
}

bool OSFileUnlockRun(int32_t Handle, int64_t Offset, int64_t Length) {
  TOpenFile* File = LookupHandle(Handle);
  if (File == nullptr) {
    SetLastOSErrno(EBADF);
    return false;
  }
  if (Offset < 0 || Length <= 0 || Length - 1 > INT64_MAX - Offset) {
    SetLastOSErrno(ENOLCK);
    return false;
  }
  const int64_t Last = Offset + (Length - 1);
  std::lock_guard<std::mutex> Guard(File->Locks->Mutex);
  auto& R = File->Locks->Ranges;
  auto From = R.upper_bound(Offset);
  if (From == R.begin()) {
    SetLastOSErrno(ENOLCK);
    return false;
  }
  --From;
  // Every byte must be this handle's, range after range with no gap; a
  // range granted as one lies wholly inside the span, a run of bytes may
  // reach beyond either end of it.
  auto To = From;
  for (int64_t Next = Offset;;) {
    if (To == R.end() || To->second.Owner != File || To->second.Last < Next ||
        (To->second.Bytes ? To->first > Next : To->first != Next || To->second.Last > Last)) {
      SetLastOSErrno(ENOLCK);
      return false;
    }
    if (To->second.Last >= Last) break;
    Next = To->second.Last + 1;
    ++To;
  }
  return ReleaseBytes(File, R, From, To, Offset, Last);
}

int64_t OSFileSeek(int32_t Handle, int64_t Distance, int32_t Origin) {
  int Whence;
  switch (Origin) {
    case 0: Whence = SEEK_SET; break;
    case 1: Whence = SEEK_CUR; break;
    case 2: Whence = SEEK_END; break;
    default: SetLastOSErrno(EINVAL); return -1;
  }
  off_t Pos = SysCalls.LSeek(Handle, static_cast<off_t>(Distance), Whence);
  if (Pos < 0) {
    SetLastOSErrno(errno);
    return -1;
  }
  return static_cast<int64_t>(Pos);
}

int32_t OSFileRead(int32_t Handle, void* Buffer, int32_t Count) {
  if (Count < 0 || (Buffer == nullptr && Count > 0)) {
    SetLastOSErrno(EINVAL);
    return -1;
  }
  auto* P = static_cast<char*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    ssize_t N = SysCalls.Read(Handle, P + Done, static_cast<size_t>(Count - Done));
    if (N < 0) {
      if (errno == EINTR) continue;
      SetLastOSErrno(errno);
      return -1;
    }
    if (N == 0) break;
    Done += static_cast<int32_t>(N);
  }
  return Done;
}

int32_t OSFileWrite(int32_t Handle, const void* Buffer, int32_t Count) {
  if (Count < 0 || (Buffer == nullptr && Count > 0)) {
    SetLastOSErrno(EINVAL);
    return -1;
  }
  auto* P = static_cast<const char*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    ssize_t N = SysCalls.Write(Handle, P + Done, static_cast<size_t>(Count - Done));
    if (N < 0) {
      if (errno == EINTR) continue;
      SetLastOSErrno(errno);
      return -1;
    }
    if (N == 0) {
      SetLastOSErrno(ENOSPC);
      return -1;
    }
    Done += static_cast<int32_t>(N);
  }
  return Done;
}

int32_t OSFileReadAt(int32_t Handle, void* Buffer, int32_t Count, int64_t Offset) {
  if (Count < 0 || Offset < 0 || Offset > INT64_MAX - Count || (Buffer == nullptr && Count > 0)) {
    SetLastOSErrno(EINVAL);
    return -1;
  }
  auto* P = static_cast<char*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    ssize_t N = SysCalls.PRead(Handle, P + Done, static_cast<size_t>(Count - Done), static_cast<off_t>(Offset + Done));
    if (N < 0) {
      if (errno == EINTR) continue;
      SetLastOSErrno(errno);
      return -1;
    }
    if (N == 0) break;
    Done += static_cast<int32_t>(N);
  }
  return Done;
}

int32_t OSFileWriteAt(int32_t Handle, const void* Buffer, int32_t Count, int64_t Offset) {
  if (Count < 0 || Offset < 0 || Offset > INT64_MAX - Count || (Buffer == nullptr && Count > 0)) {
    SetLastOSErrno(EINVAL);
    return -1;
  }
  auto* P = static_cast<const char*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    ssize_t N =
        SysCalls.PWrite(Handle, P + Done, static_cast<size_t>(Count - Done), static_cast<off_t>(Offset + Done));
    if (N < 0) {
      if (errno == EINTR) continue;
      SetLastOSErrno(errno);
      return -1;
    }
    if (N == 0) {
      SetLastOSErrno(ENOSPC);
      return -1;
    }
    Done += static_cast<int32_t>(N);
  }
  return Done;
}

int64_t OSFileCopyAt(int32_t FromHandle, int64_t FromOffset, int32_t ToHandle, int64_t ToOffset, int64_t Count,
                     void* Buffer, int32_t BufferSize, bool& KernelCopy, bool& WriteFailed) {
  WriteFailed = false;
  if (Count < 0 || FromOffset < 0 || ToOffset < 0 || FromOffset > INT64_MAX - Count || ToOffset > INT64_MAX - Count ||
      Buffer == nullptr || BufferSize <= 0) {
    SetLastOSErrno(EINVAL);
    return -1;
  }
  int64_t Done = 0;
  while (Done < Count) {
    if (KernelCopy) {
      off_t In = static_cast<off_t>(FromOffset + Done);
      off_t Out = static_cast<off_t>(ToOffset + Done);
      // At most 1 GB a call: the count fits a 32-bit size_t.
      const size_t Want = static_cast<size_t>(std::min<int64_t>(Count - Done, INT64_C(1) << 30));
      const ssize_t N = SysCalls.CopyFileRange(FromHandle, &In, ToHandle, &Out, Want);
      if (N > 0) {
        Done += static_cast<int64_t>(N);
        continue;
      }
      if (N == 0) return Done;  // the source ends here
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        KernelCopy = false;
        continue;
      }
      WriteFailed = true;
      SetLastOSErrno(errno);
      return -1;
    }
    const int32_t Want = static_cast<int32_t>(std::min<int64_t>(Count - Done, BufferSize));
    const int32_t Got = OSFileReadAt(FromHandle, Buffer, Want, FromOffset + Done);
    if (Got < 0) return -1;
    if (Got == 0) return Done;
    if (OSFileWriteAt(ToHandle, Buffer, Got, ToOffset + Done) != Got) {
      WriteFailed = true;
      return -1;
    }
    Done += Got;
  }
  return Done;
}

bool OSFileStartWriteBack(int32_t Handle, int64_t Offset, int64_t Count, bool& Supported) {
  if (!Supported || Count <= 0) return true;
  if (Offset < 0 || Offset > INT64_MAX - Count) {
    SetLastOSErrno(EINVAL);
    return false;
  }
  int Result;
  do Result = SysCalls.StartWriteBack(Handle, static_cast<off_t>(Offset), static_cast<off_t>(Count));
  while (Result != 0 && errno == EINTR);
  if (Result == 0) return true;
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE) {
    Supported = false;
    return true;
  }
  SetLastOSErrno(errno);
  return false;
}

bool OSSetEndOfFileAt(int32_t Handle, int64_t Size) {
  if (Size < 0) {
    SetLastOSErrno(EINVAL);
    return false;
  }
  if (SysCalls.FTruncate(Handle, static_cast<off_t>(Size)) != 0) {
    SetLastOSErrno(errno);
    return false;
  }
  return true;
}

int64_t OSFileSizeOf(int32_t Handle) {
  struct stat St;
  if (SysCalls.FStat(Handle, &St) != 0) {
    SetLastOSErrno(errno);
    return -1;
  }
  return static_cast<int64_t>(St.st_size);
}

bool OSSetEndOfFile(int32_t Handle) {
  off_t Pos = SysCalls.LSeek(Handle, 0, SEEK_CUR);
  if (Pos < 0 || SysCalls.FTruncate(Handle, Pos) != 0) {
    SetLastOSErrno(errno);
    return false;
  }
  return true;
}

bool OSFileFlush(int32_t Handle) {
  if (SysCalls.FSync(Handle) != 0) {
    SetLastOSErrno(errno);
    return false;
  }
  return true;
}

bool OSFileLockedHere(int32_t Handle, int64_t Offset, int64_t Length) {
  TOpenFile* File = LookupHandle(Handle);
  if (File == nullptr || Offset < 0 || Length <= 0 || Length - 1 > INT64_MAX - Offset) return false;
  const int64_t Last = Offset + (Length - 1);
  std::lock_guard<std::mutex> Guard(File->Locks->Mutex);
  const auto& R = File->Locks->Ranges;
  auto After = R.upper_bound(Last);
  return After != R.begin() && std::prev(After)->second.Last >= Offset;
}

bool OSFileIdentity(int32_t Handle, uint64_t& Device, uint64_t& Inode) {
  TOpenFile* File = LookupHandle(Handle);
  if (File == nullptr) {
    SetLastOSErrno(EBADF);
    return false;
  }
  Device = static_cast<uint64_t>(File->Locks->Device);
  Inode = static_cast<uint64_t>(File->Locks->Inode);
  return true;
}

bool OSFileDelete(const std::string& Name) {
  if (!ValidName(Name)) return false;
  if (ShareByteHeld(Name)) {
    SetLastOSError(QORVEL_OSEACCES, EBUSY);
    return false;
  }
  if (SysCalls.Unlink(Name.c_str()) != 0) {
    FailWith(errno);
    return false;
  }
  return true;
}

bool OSFileReplace(const std::string& OldName, const std::string& NewName) {
  if (!ValidName(OldName) || !ValidName(NewName)) return false;
  if (ShareByteHeld(OldName) || ShareByteHeld(NewName)) {
    SetLastOSError(QORVEL_OSEACCES, EBUSY);
    return false;
  }
  if (SysCalls.Rename(OldName.c_str(), NewName.c_str()) != 0) {
    SetLastOSErrno(errno);
    return false;
  }
  return true;
}

bool OSFileRename(const std::string& OldName, const std::string& NewName) {
  if (!ValidName(OldName) || !ValidName(NewName)) return false;
  if (ShareByteHeld(OldName)) {
    SetLastOSError(QORVEL_OSEACCES, EBUSY);
    return false;
  }
  const char* Old = OldName.c_str();
  const char* New = NewName.c_str();
  if (SysCalls.RenameNoReplace(Old, New) == 0) return true;
  int E = errno;
  if (E != EINVAL && E != ENOSYS && E != EOPNOTSUPP) {
    SetLastOSErrno(E);
    return false;
  }
  // The file system refuses the no-replace flag: a new link fails when the
  // target exists, which keeps the rule.
  if (SysCalls.Link(Old, New) == 0) {
    if (SysCalls.Unlink(Old) != 0) {
      E = errno;
      SysCalls.Unlink(New);
      SetLastOSErrno(E);
      return false;
    }
    return true;
  }
  E = errno;
  if (E != EPERM && E != EOPNOTSUPP && E != EMLINK) {
    SetLastOSErrno(E);
    return false;
  }
  // No hard links here either (or a folder): check, then rename.
  struct stat St;
  if (::lstat(New, &St) == 0) {
    SetLastOSErrno(EEXIST);
    return false;
  }
  if (SysCalls.Rename(Old, New) != 0) {
    SetLastOSErrno(errno);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// File queries and folders
// ---------------------------------------------------------------------------

int32_t OSFileAttr(const std::string& Name, bool IsHidden) {
  (void)IsHidden;
  struct stat St;
  if (Name.empty() || Name.find('\0') != std::string::npos || ::stat(Name.c_str(), &St) != 0) {
    int E = Name.empty() || Name.find('\0') != std::string::npos ? ENOENT : errno;
    SetLastOSErrno(E == ENOTDIR ? ENOENT : E);
    return -1;
  }
  if ((St.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return 1;
  if (::faccessat(AT_FDCWD, Name.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS)) return 1;
  return 0;
}

int32_t OSFileAge(const std::string& Name, bool IsHidden) {
  (void)IsHidden;
  struct stat St;
  if (!FindFirst(Name, St) || S_ISDIR(St.st_mode)) return -1;
  struct tm Tm;
  if (!LocalTime(St.st_mtim.tv_sec, Tm)) return -1;
  int Year = Tm.tm_year + 1900;
  if (Year < 1980 || Year > 2107) return -1;
  uint32_t Date = (static_cast<uint32_t>(Year - 1980) << 9) | (static_cast<uint32_t>(Tm.tm_mon + 1) << 5) |
                  static_cast<uint32_t>(Tm.tm_mday);
  int Sec = Tm.tm_sec > 59 ? 59 : Tm.tm_sec;
  uint32_t Time = (static_cast<uint32_t>(Tm.tm_hour) << 11) | (static_cast<uint32_t>(Tm.tm_min) << 5) |
                  static_cast<uint32_t>(Sec / 2);
  return static_cast<int32_t>((Date << 16) | Time);
}

bool OSFileExists(const std::string& Name, bool IsHidden) {
  (void)IsHidden;
  // Existence does not hang on whether the date packs (files dated before
  // 1980 exist too).
  struct stat St;
  return FindFirst(Name, St) && !S_ISDIR(St.st_mode);
}

void OSFindFilesIgnoringCase(std::vector<std::string>& Names, size_t Deciding) {
  std::vector<size_t> Missing;
  bool Pass = false;
  for (size_t I = 0; I < Names.size(); ++I) {
    struct stat St;
    if (Names[I].empty() || Names[I].find('\0') != std::string::npos) {
      Names[I].clear();
    } else if (::stat(Names[I].c_str(), &St) == 0) {
      if (S_ISDIR(St.st_mode)) Names[I].clear();
    } else {
      Missing.push_back(I);
      if (I < Deciding) Pass = true;
    }
  }
  if (Missing.empty()) return;
  std::string Folder, Unused;
  SplitPath(Names[Missing[0]], Folder, Unused);
  std::vector<std::string> Plain(Missing.size()), Best(Missing.size());
  for (size_t K = 0; K < Missing.size(); ++K) {
    std::string Own;
    SplitPath(Names[Missing[K]], Own, Plain[K]);
    Names[Missing[K]].clear();
    if (Own != Folder) Plain[K].clear();  // one folder per pass
  }
  if (!Pass) return;
  DIR* Dir = ::opendir(Folder.empty() ? "." : Folder.c_str());
  if (Dir == nullptr) return;
  while (struct dirent* Entry = ::readdir(Dir)) {
    const char* E = Entry->d_name;
    const size_t Length = std::strlen(E);
    for (size_t K = 0; K < Missing.size(); ++K) {
      // The case mapping keeps lengths: only names of the same length can
      // match, and each entry is compared with the few names once.
      if (Plain[K].empty() || Length != Plain[K].size() || OSCompareFileNames(E, Plain[K]) != 0) continue;
      if (!Best[K].empty() && Best[K].compare(E) <= 0) continue;
      struct stat St;
      if (::stat((Folder + E).c_str(), &St) == 0 && !S_ISDIR(St.st_mode)) Best[K] = E;
    }
  }
  ::closedir(Dir);
  for (size_t K = 0; K < Missing.size(); ++K)
    if (!Best[K].empty()) Names[Missing[K]] = Folder + Best[K];
}

std::string OSFindFileIgnoringCase(const std::string& Name) {
  std::vector<std::string> Names{Name};
  OSFindFilesIgnoringCase(Names, 1);
  return Names[0];
}

std::string OSTempFileName(const std::string& Directory, const std::string& Extension) {
  std::string Dir = TrimBlanks(Directory);
  if (!Dir.empty() && Dir.back() != '/') Dir += '/';
  std::string Prefix = Dir + std::to_string(OSGetProcessID()) + "_";
  if (Prefix.find('\0') != std::string::npos || Extension.find('\0') != std::string::npos) {
    SetLastOSErrno(EINVAL);
    return "";
  }
  struct stat St;
  if (::stat(Dir.empty() ? "." : Dir.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) {
    SetLastOSErrno(errno == ENOTDIR || errno == 0 ? ENOENT : errno);
    return "";
  }
  // The process id keeps other processes off these names; inside the
  // process a name is reserved by handing it out only once per round of the
  // counter, so no file has to be left on disk to hold it. A name that
  // anything holds on disk (a file, a folder, a link, dangling or not) is
  // passed over.
  static std::mutex Section;
  static std::map<std::string, uint32_t> NextNumber;
  std::lock_guard<std::mutex> Guard(Section);
  uint32_t& Next = NextNumber[Prefix + '\0' + Extension];
  for (uint32_t Tries = 0; Tries <= 0xFFFF; ++Tries) {
    const uint32_t N = Next;
    Next = (Next + 1) & 0xFFFF;
    std::string Name = Prefix + std::to_string(N) + Extension;
    if (::lstat(Name.c_str(), &St) == 0) continue;
    if (errno != ENOENT) {
      SetLastOSErrno(errno);
      return "";
    }
    return Name;
  }
  SetLastOSErrno(EEXIST);
  return "";
}

void OSListFiles(std::vector<std::string>& List, const std::string& Mask, bool IncludeExtensions) {
  List.clear();
  if (Mask.find('\0') != std::string::npos) return;
  std::string Folder, Pattern;
  SplitPath(Mask, Folder, Pattern);
  DIR* Dir = ::opendir(Folder.empty() ? "." : Folder.c_str());
  if (Dir == nullptr) return;
  while (struct dirent* Entry = ::readdir(Dir)) {
    const char* E = Entry->d_name;
    if (E[0] == '.') continue;  // hidden files, "." and ".."
    if (!OSMatchesMask(E, Pattern)) continue;
    struct stat St;
    if (::stat((Folder + E).c_str(), &St) != 0 || !S_ISREG(St.st_mode)) continue;
    List.push_back(IncludeExtensions ? std::string(E) : WithoutExtension(E));
  }
  ::closedir(Dir);
  std::sort(List.begin(), List.end(), [](const std::string& A, const std::string& B) {
    int32_t C = OSCompareFileNames(A, B);
    return C != 0 ? C < 0 : A < B;
  });
}

void OSDeleteFiles(const std::string& Mask) {
  std::vector<std::string> Names;
  OSListFiles(Names, Mask, true);
  std::string Folder, Pattern;
  SplitPath(Mask, Folder, Pattern);
  for (const std::string& N : Names) OSFileDelete(Folder + N);
}

int64_t OSSizeOfFile(const std::string& Name) {
  struct stat St;
  if (!FindFirst(Name, St) || S_ISDIR(St.st_mode)) return 0;
  return static_cast<int64_t>(St.st_size);
}

TDateTime OSTimeStampOfFile(const std::string& Name) {
  struct stat St;
  struct tm Tm;
  if (!FindFirst(Name, St) || !LocalTime(St.st_mtim.tv_sec, Tm)) return 0;
  return ToDateTime(Tm, static_cast<int>(St.st_mtim.tv_nsec / 1000000));
}

namespace {

std::string EnvFolder(const char* Var) {
  const char* V = std::getenv(Var);
  if (V == nullptr || V[0] != '/') return "";
  struct stat St;
  if (::stat(V, &St) != 0 || !S_ISDIR(St.st_mode)) return "";
  return V;
}

bool PasswdEntry(std::string* Name, std::string* Home) {
  long Size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> Buf(Size > 0 ? static_cast<size_t>(Size) : 16384);
  struct passwd Pw, *Result = nullptr;
  while (::getpwuid_r(::geteuid(), &Pw, Buf.data(), Buf.size(), &Result) == ERANGE && Buf.size() < (1u << 20))
    Buf.resize(Buf.size() * 2);
  if (Result == nullptr) return false;
  if (Name) *Name = Pw.pw_name ? Pw.pw_name : "";
  if (Home) *Home = Pw.pw_dir ? Pw.pw_dir : "";
  return true;
}

}  // namespace

std::string OSGetCurrentDirectory() {
  std::vector<char> Buf(512);
  while (::getcwd(Buf.data(), Buf.size()) == nullptr) {
    if (errno != ERANGE || Buf.size() > (1u << 20)) {
      SetLastOSErrno(errno);
      return "";
    }
    Buf.resize(Buf.size() * 2);
  }
  return Buf.data();
}

std::string OSGetTempDirectory() {
  std::string Dir = EnvFolder("TMPDIR");
  if (Dir.empty()) Dir = "/tmp";
  if (Dir.back() != '/') Dir += '/';
  return Dir;
}

std::string OSGetWindowsDirectory() { return "/etc"; }

std::string OSGetSystemDirectory() { return "/usr/lib"; }

std::string OSGetAppDataDirectory() {
  const char* Xdg = std::getenv("XDG_DATA_HOME");
  if (Xdg != nullptr && Xdg[0] == '/') return Xdg;
  std::string Home;
  const char* H = std::getenv("HOME");
  if (H != nullptr && H[0] == '/')
    Home = H;
  else
    PasswdEntry(nullptr, &Home);
  if (Home.empty()) return "";
  if (Home.back() == '/') Home.pop_back();
  return Home + "/.local/share";
}

std::string OSGetCommonDataDirectory() { return "/var/lib"; }

std::string OSGetComputerName() {
  char Buf[256] = {};
  if (::gethostname(Buf, sizeof Buf - 1) != 0) {
    SetLastOSErrno(errno);
    return "";
  }
  std::string Name(Buf);
  size_t Dot = Name.find('.');
  if (Dot != std::string::npos) Name.resize(Dot);
  if (Name.size() > 15) Name.resize(15);
  return Name;
}

std::string OSGetUserName() {
  std::string Name;
  if (!PasswdEntry(&Name, nullptr) || Name.empty()) {
    const char* U = std::getenv("USER");
    Name = U ? U : "";
  }
  if (Name.size() > 255) Name.resize(255);
  return Name;
}

uint32_t OSGetProcessID() { return static_cast<uint32_t>(::getpid()); }

// Not cached: a forked child's thread has an identifier of its own.
uint32_t OSGetThreadID() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------
// Errors, environment, time, GUIDs, buffers
// ---------------------------------------------------------------------------

int32_t OSLastError() { return LastOSError().Errno; }

int32_t OSLastSocketError() { return LastOSError().Errno; }

int32_t OSLastNativeError() { return LastOSError().Code; }

int64_t OSGetVersion() {
  struct utsname U;
  if (::uname(&U) != 0) return 0;
  const char* P = U.release;
  int64_t Major = 0;
  while (*P >= '0' && *P <= '9' && Major < 100000) Major = Major * 10 + (*P++ - '0');
  while (*P >= '0' && *P <= '9') ++P;
  // The minor number is read back as decimals of the major one, as the text
  // "major.minor" is (6.1 -> 6.1000; 6.18 -> 6.1800), rounded to four places.
  int64_t Fraction = 0;
  if (*P == '.') {
    ++P;
    int Digits = 0;
    while (*P >= '0' && *P <= '9' && Digits < 4) {
      Fraction = Fraction * 10 + (*P++ - '0');
      ++Digits;
    }
    for (int I = Digits; I < 4; ++I) Fraction *= 10;
    if (*P >= '5' && *P <= '9') ++Fraction;
  }
  return Major * 10000 + Fraction;
}

int32_t OSGetPlatform() { return 2; }

uint32_t OSGetTickCount() {
  struct timespec Ts;
  ::clock_gettime(CLOCK_BOOTTIME, &Ts);
  uint64_t Ms = static_cast<uint64_t>(Ts.tv_sec) * 1000u + static_cast<uint64_t>(Ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(Ms);
}

TDateTime OSUTCDateTime() {
  struct timespec Ts;
  ::clock_gettime(CLOCK_REALTIME, &Ts);
  int64_t Ms = static_cast<int64_t>(Ts.tv_sec) * 1000 + Ts.tv_nsec / 1000000;
  int64_t Days = Ms / 86400000;
  int64_t Rest = Ms % 86400000;
  if (Rest < 0) {
    Rest += 86400000;
    --Days;
  }
  constexpr double UnixEpoch = 25569.0;  // 1970-01-01 as a date-time
  double D = UnixEpoch + static_cast<double>(Days);
  double T = static_cast<double>(Rest) / 86400000.0;
  return D < 0 ? D - T : D + T;
}

TOSGUID OSCreateGUID() {
  uint8_t Bytes[16];
  size_t Got = 0;
  while (Got < sizeof Bytes) {
    ssize_t N = ::getrandom(Bytes + Got, sizeof Bytes - Got, 0);
    if (N < 0) {
      if (errno == EINTR) continue;
      break;
    }
    Got += static_cast<size_t>(N);
  }
  if (Got < sizeof Bytes) {
    std::random_device Rd;
    for (size_t I = Got; I < sizeof Bytes; ++I) Bytes[I] = static_cast<uint8_t>(Rd());
  }
  TOSGUID G;
  std::memcpy(&G.D1, Bytes, 4);
  std::memcpy(&G.D2, Bytes + 4, 2);
  std::memcpy(&G.D3, Bytes + 6, 2);
  std::memcpy(G.D4, Bytes + 8, 8);
  G.D3 = static_cast<uint16_t>((G.D3 & 0x0FFFu) | 0x4000u);  // version 4 (random)
  G.D4[0] = static_cast<uint8_t>((G.D4[0] & 0x3Fu) | 0x80u);  // the standard variant
  return G;
}

std::string OSGUIDToString(const TOSGUID& G) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string S;
  S.reserve(38);
  auto Put = [&](uint64_t V, int Digits) {
    for (int I = Digits - 1; I >= 0; --I) S += Hex[(V >> (4 * I)) & 0xF];
  };
  S += '{';
  Put(G.D1, 8);
  S += '-';
  Put(G.D2, 4);
  S += '-';
  Put(G.D3, 4);
  S += '-';
  Put(G.D4[0], 2);
  Put(G.D4[1], 2);
  S += '-';
  for (int I = 2; I < 8; ++I) Put(G.D4[I], 2);
  S += '}';
  return S;
}

std::string OSCreateGUIDString() { return OSGUIDToString(OSCreateGUID()); }

void ResizeBuffer(int32_t NewSize, void*& Buffer, int32_t& Size, bool Shrink) {
  if (NewSize <= 0) {
    if (Size > 0) {
      std::free(Buffer);
      Buffer = nullptr;
    }
    Size = 0;
    return;
  }
  if (NewSize > Size) {
    void* P;
    if (Size <= 0 || Buffer == nullptr) {
      P = std::calloc(static_cast<size_t>(NewSize), 1);
    } else {
      P = std::realloc(Buffer, static_cast<size_t>(NewSize));
      if (P != nullptr) std::memset(static_cast<char*>(P) + Size, 0, static_cast<size_t>(NewSize - Size));
    }
    if (P == nullptr) throw std::bad_alloc();
    Buffer = P;
    Size = NewSize;
  } else if (NewSize < Size && Shrink) {
    void* P = std::realloc(Buffer, static_cast<size_t>(NewSize));
    if (P == nullptr) throw std::bad_alloc();
    Buffer = P;
    Size = NewSize;
  }
}

}  // namespace qorvel
