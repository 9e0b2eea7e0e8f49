// The platform layer: the one place where storage, locking and environment
// code meets the operating system. Free functions with fixed contracts; none
// of them raises an engine error. File functions report failure by -1 or
// false and record the translated error as the thread's last OS error
// (foundation/oserror.h), which the engine object reads.
//
// Files on Linux keep the sharing rules the engine relies on:
//  - share modes are a lock on the sentinel byte 2^62: a shared open holds a
//    read lock on it, an exclusive open or a create a write lock; a refused
//    share lock is 11013;
//  - a create never truncates a file that another opener holds;
//  - byte-range locks never wait and conflict between any two handles, in
//    this process or another, and through the same handle; an unlock must
//    name a range that was granted exactly so, through the same handle;
//  - delete and rename refuse a file that an opener holds; a rename never
//    replaces an existing file.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/lockword.h"
#include "foundation/oserror.h"
#include "host/datetime.h"

namespace qorvel {

// ---------------------------------------------------------------------------
// Critical sections, events, interlocked operations
// ---------------------------------------------------------------------------

// An opaque block for one re-entrant critical section.
struct TOSCriticalSection;

TOSCriticalSection* OSAllocCriticalSection();
void OSInitializeCriticalSection(TOSCriticalSection* Section);
void OSEnterCriticalSection(TOSCriticalSection* Section);
void OSLeaveCriticalSection(TOSCriticalSection* Section);
void OSDeleteCriticalSection(TOSCriticalSection* Section);
void OSDeAllocCriticalSection(TOSCriticalSection*& Section);

// A re-entrant critical section as an object (usable with std::lock_guard).
class TCriticalSection {
public:
  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  void lock() { FMutex.lock(); }
  void unlock() { FMutex.unlock(); }

private:
  std::recursive_mutex FMutex;
};

// Atomically stores NewValue when Target equals Comparand; returns the value
// Target held before.
inline int32_t OSLockedCompareExchange(std::atomic<int32_t>& Target, int32_t NewValue, int32_t Comparand) {
  Target.compare_exchange_strong(Comparand, NewValue, std::memory_order_seq_cst);
  return Comparand;
}
inline int32_t OSLockedCompareExchange(int32_t& Target, int32_t NewValue, int32_t Comparand) {
  std::atomic_ref<int32_t>(Target).compare_exchange_strong(Comparand, NewValue, std::memory_order_seq_cst);
  return Comparand;
}
// Atomically adds (subtracts) one; returns the new value (wrapping).
inline int32_t OSLockedIncrement(std::atomic<int32_t>& Target) {
  return static_cast<int32_t>(static_cast<uint32_t>(Target.fetch_add(1)) + 1u);
}
inline int32_t OSLockedIncrement(int32_t& Target) {
  return static_cast<int32_t>(static_cast<uint32_t>(std::atomic_ref<int32_t>(Target).fetch_add(1)) + 1u);
}
inline int32_t OSLockedDecrement(std::atomic<int32_t>& Target) {
  return static_cast<int32_t>(static_cast<uint32_t>(Target.fetch_sub(1)) - 1u);
}
inline int32_t OSLockedDecrement(int32_t& Target) {
  return static_cast<int32_t>(static_cast<uint32_t>(std::atomic_ref<int32_t>(Target).fetch_sub(1)) - 1u);
}

// An unnamed auto-reset event: a set wakes one waiter and resets itself.
struct TOSEvent;

// Results of OSWaitForEvent.
constexpr int32_t OSWaitSignaled = 1;
constexpr int32_t OSWaitAbandoned = 0;
constexpr int32_t OSWaitTimeout = 2;
constexpr int32_t OSWaitFailed = 3;
// Milliseconds that mean "no deadline".
constexpr uint32_t OSInfinite = 0xFFFFFFFFu;

// Creates an event, not signalled.
TOSEvent* OSAllocEvent();
bool OSSetEvent(TOSEvent* Event);
// 1 signalled, 2 timeout, 3 failure (a null event).
int32_t OSWaitForEvent(TOSEvent* Event, uint32_t Milliseconds);
// Frees the event and sets the reference to null; false for a null event.
bool OSDeAllocEvent(TOSEvent*& Event);

// Sleeps (0 yields the processor).
void OSSleep(uint32_t Milliseconds);

// ---------------------------------------------------------------------------
// Locale identifiers and path characters
// ---------------------------------------------------------------------------

constexpr uint32_t OSLocaleID(uint16_t Language, uint16_t Sort) {
  return (static_cast<uint32_t>(Sort) << 16) | Language;
}
constexpr uint16_t OSLanguageID(uint8_t Primary, uint8_t Sub) {
  return static_cast<uint16_t>((static_cast<uint32_t>(Sub) << 10) | Primary);
}
constexpr uint16_t OSPrimaryLanguageID(uint32_t Language) { return static_cast<uint16_t>(Language & 0x3FFu); }
constexpr uint16_t OSSubLanguageID(uint32_t Language) {
  return static_cast<uint16_t>((Language & 0xFFFFu) >> 10);
}

// The path separator is '/' on this platform (what the engine calls the
// backslash is the separator).
inline std::string OSBackSlash() { return "/"; }
inline std::string OSForwardSlash() { return "/"; }
inline std::string OSColon() { return ":"; }
inline std::string OSExtSeparator() { return "."; }

// ---------------------------------------------------------------------------
// Directories and identity
// ---------------------------------------------------------------------------

std::string OSGetCurrentDirectory();
// $TMPDIR when it names a folder, else /tmp; with a trailing '/'.
std::string OSGetTempDirectory();
// The system configuration folder ("/etc").
std::string OSGetWindowsDirectory();
// The system library folder ("/usr/lib").
std::string OSGetSystemDirectory();
// The user's data folder ($XDG_DATA_HOME, else ~/.local/share); not created.
std::string OSGetAppDataDirectory();
// The machine-wide data folder ("/var/lib").
std::string OSGetCommonDataDirectory();
// The host name, at most 15 characters.
std::string OSGetComputerName();
// The effective user's login name, at most 255 characters.
std::string OSGetUserName();
uint32_t OSGetProcessID();
uint32_t OSGetThreadID();

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

// The byte whose lock carries an opener's share mode.
constexpr int64_t OSShareLockByte = INT64_C(0x4000000000000000);

// 1 read-only, 0 writable, -1 missing (last error 11010).
int32_t OSFileAttr(const std::string& Name, bool IsHidden = false);
// The packed local date-time (date high 16 bits, time low 16 bits) of the
// last write of the first match of Name (a name or a mask); -1 when nothing
// matches, the match is a folder or its date cannot be packed (before 1980).
int32_t OSFileAge(const std::string& Name, bool IsHidden = false);
// True when a file (not a folder; hidden files count) matches Name.
bool OSFileExists(const std::string& Name, bool IsHidden = false);
// The existing file that Name (a folder and a plain name, no mask) names
// when file names compare case-insensitively: Name itself when it exists,
// else the folder's file whose name equals it but for letter case (the
// lowest in byte order when several do), else "". One pass over the folder.
std::string OSFindFileIgnoringCase(const std::string& Name);
// The same for several names of one folder at once: a name that exists as
// it stands stays. When one of the first Deciding names does not, a single
// pass over the folder resolves every missing name as above; without that
// pass a missing name becomes "".
void OSFindFilesIgnoringCase(std::vector<std::string>& Names, size_t Deciding);
// A name in Directory, <process id>_<n><Extension> (Extension includes its
// dot), that nothing holds on disk and that this process has not handed out
// before (within a round of the 16-bit counter); no file is created. "" when
// the folder is missing or no name is free (the last error tells why).
std::string OSTempFileName(const std::string& Directory, const std::string& Extension);

// Opens an existing file; the handle or -1. Exclusive refuses (and is refused
// by) every other opener. Temporary and Hidden have no effect on this platform.
int32_t OSFileOpen(const std::string& Name, bool ReadOnly, bool Exclusive, bool Temporary = false,
                   bool Hidden = false);
// As OSFileOpen, but a symbolic link as the last part of Name is refused
// (11013) rather than followed.
int32_t OSFileOpenNoFollow(const std::string& Name, bool ReadOnly, bool Exclusive);
// Creates a file, or empties an existing one that no other opener holds, for
// reading and writing without sharing; the handle or -1. A temporary file
// must be new: an existing file (11013) or link under its name is refused.
int32_t OSFileCreate(const std::string& Name, bool Temporary = false, bool Hidden = false);
bool OSFileClose(int32_t Handle);
bool OSFileDelete(const std::string& Name);
bool OSFileRename(const std::string& OldName, const std::string& NewName);
// Puts the file OldName in NewName's place in one step, replacing what is
// there (a link is replaced, never followed); refused (11013) while an
// opener holds either file.
bool OSFileReplace(const std::string& OldName, const std::string& NewName);

// Turns the share mode of an open handle to exclusive use (Exclusive) or
// back to shared use, without waiting; false, the mode as it was, when
// another open file description (of any process) holds the file. While a
// handle is exclusive no other opener comes in.
bool OSFileSetShareMode(int32_t Handle, bool Exclusive);

// Locks Length bytes from Offset without waiting; false when any byte of the
// range is locked through any handle (also this one), or when the range is
// empty, negative or covers the share byte.
bool OSFileLock(int32_t Handle, int64_t Offset, int64_t Length);
// Locks Count bytes from Offset with one system call, each byte granted as
// a one-byte range of its own (released alone or in runs); false, nothing
// granted, as for OSFileLock.
bool OSFileLockBytes(int32_t Handle, int64_t Offset, int64_t Count);
// Releases a range granted through this handle with this offset and length.
bool OSFileUnlock(int32_t Handle, int64_t Offset, int64_t Length);
// Releases, with one system call, neighbouring ranges granted through this
// handle that together cover exactly Length bytes from Offset (the system
// holds them as one lock already); false, nothing released, when a byte of
// the span is not so held.
bool OSFileUnlockRun(int32_t Handle, int64_t Offset, int64_t Length);
// True when a range granted through any handle of this process on the file
// overlaps Length bytes from Offset (a lock refused while none does is held
// by another process).
bool OSFileLockedHere(int32_t Handle, int64_t Offset, int64_t Length);

// Origin: 0 start, 1 current, 2 end. The new position, -1 on failure.
int64_t OSFileSeek(int32_t Handle, int64_t Distance, int32_t Origin);
// Bytes read (fewer at the end of the file) or -1.
int32_t OSFileRead(int32_t Handle, void* Buffer, int32_t Count);
// Bytes written (all of them) or -1.
int32_t OSFileWrite(int32_t Handle, const void* Buffer, int32_t Count);
// Positioned forms: they neither use nor move the handle's position.
int32_t OSFileReadAt(int32_t Handle, void* Buffer, int32_t Count, int64_t Offset);
int32_t OSFileWriteAt(int32_t Handle, const void* Buffer, int32_t Count, int64_t Offset);
// Copies Count bytes from one file to another at the given offsets, neither
// handle's position moving: inside the kernel (copy_file_range) while
// KernelCopy is set, else by positioned reads and writes through Buffer.
// A kernel or file system that refuses the copy (EXDEV, EINVAL, ENOSYS,
// EOPNOTSUPP) clears KernelCopy, so that a caller copying in pieces asks only
// once. The bytes copied, fewer than Count only where the source ends; -1 on
// failure, WriteFailed telling whether the target's side failed (a failed
// kernel copy counts as the target's). A short write is a failure.
int64_t OSFileCopyAt(int32_t FromHandle, int64_t FromOffset, int32_t ToHandle, int64_t ToOffset, int64_t Count,
                     void* Buffer, int32_t BufferSize, bool& KernelCopy, bool& WriteFailed);
// Starts writing Count bytes at Offset out to the disk without waiting, so
// that a later flush has less left to do; it makes nothing durable. A file
// system that cannot clears Supported and succeeds; false on a failure.
bool OSFileStartWriteBack(int32_t Handle, int64_t Offset, int64_t Count, bool& Supported);
// Cuts or extends the file at the handle's position.
bool OSSetEndOfFile(int32_t Handle);
// Cuts or extends the file to Size bytes; the handle's position is unchanged.
bool OSSetEndOfFileAt(int32_t Handle, int64_t Size);
// The size of the file behind a handle, -1 on failure; the position is unchanged.
int64_t OSFileSizeOf(int32_t Handle);
bool OSFileFlush(int32_t Handle);
// The device and inode of the file behind a handle: what identifies one disk
// file whatever name it was opened under. False for a handle that is not open.
bool OSFileIdentity(int32_t Handle, uint64_t& Device, uint64_t& Inode);

// Clears List and adds the name of every ordinary file matching Mask (a
// folder part and a pattern of '*' and '?', compared without regard to case);
// without its extension unless IncludeExtensions. Hidden files (a leading
// '.'), devices, sockets and folders are not listed.
void OSListFiles(std::vector<std::string>& List, const std::string& Mask, bool IncludeExtensions);
// Deletes every file OSListFiles lists for Mask; failures are ignored.
void OSDeleteFiles(const std::string& Mask);
// The size of the first match, or 0.
int64_t OSSizeOfFile(const std::string& Name);
// The last write time of the first match as a local date-time, or 0.
TDateTime OSTimeStampOfFile(const std::string& Name);

// True when Name matches the pattern Mask ('*', '?'; without regard to case;
// a trailing ".*" also matches names without an extension).
bool OSMatchesMask(const std::string& Name, const std::string& Mask);
// Case-insensitive comparison of two file names: -1, 0 or 1.
int32_t OSCompareFileNames(const std::string& Name1, const std::string& Name2);

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// The thread's last system error (the errno value).
int32_t OSLastError();
int32_t OSLastSocketError();
// The thread's last system error as an engine code (11010..11047).
int32_t OSLastNativeError();

// ---------------------------------------------------------------------------
// Environment, time, GUIDs
// ---------------------------------------------------------------------------

// The kernel version as a fixed-point number with four decimals
// (major.minor; 6.1 is 61000).
int64_t OSGetVersion();
// The platform identifier: 2 (never the old consumer line).
int32_t OSGetPlatform();
// Milliseconds since system start, wrapping at 2^32.
uint32_t OSGetTickCount();
constexpr uint32_t OSCalcElapsedTime(uint32_t Start, uint32_t Stop) { return Stop - Start; }
// The current UTC date and time (millisecond precision).
TDateTime OSUTCDateTime();

struct TOSGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
};
// A new random (version 4) GUID.
TOSGUID OSCreateGUID();
// The braced 38-character form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string OSGUIDToString(const TOSGUID& GUID);
std::string OSCreateGUIDString();

// ---------------------------------------------------------------------------
// Heap buffers
// ---------------------------------------------------------------------------

// Grows (zero-filling), shrinks (only when Shrink) or frees (NewSize <= 0) a
// heap buffer; raises std::bad_alloc when memory runs out.
void ResizeBuffer(int32_t NewSize, void*& Buffer, int32_t& Size, bool Shrink);
// Value rounded up to a multiple of BlockSize.
constexpr int64_t BlockOffset(int64_t Value, int64_t BlockSize) {
  if (BlockSize <= 0) return Value;
  int64_t Rem = Value % BlockSize;
  if (Rem == 0) return Value;
  return Rem > 0 ? Value + (BlockSize - Rem) : Value - Rem;
}

}  // namespace qorvel
