/*
 * Builds the new file under a scratch name, so that the switch to it is a single rename. Failed
 * steps leave their reason in errno, which Fail turns into an exception; up to the rename, the
 * lambda Abandon cleans up first. The overload for a memory block passes WriteAllBytes as its
 * Fill.
 */
#include "host/atomicfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qorvel {

namespace {

[[noreturn]] void Fail(int Error, const std::string& Step, const std::string& File) {
  throw std::system_error(Error, std::generic_category(), Step + " " + File);
}

}  // namespace

bool WriteAllBytes(int Fd, const void* Data, size_t Size) {
  const auto* Bytes = static_cast<const char*>(Data);
  while (Size > 0) {
    const ssize_t N = ::write(Fd, Bytes, Size);
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Bytes += N;
    Size -= static_cast<size_t>(N);
  }
  return true;
}

void ReplaceFileAtomically(const std::string& Target, mode_t Mode, const std::function<bool(int Fd)>& Fill) {
  std::string Temp;
  int Fd = -1;
  // Another writer of the same process id (a leftover of a crash, or a
  // second thread) holds a name: take the next.
  for (int Try = 0; Try < 100 && Fd < 0; ++Try) {
    // For Target "data/a.cfg", process 4711 and the second try this gives "data/a.cfg.4711.1.tmp".
    // It stays in Target's folder because rename cannot cross file systems.
    Temp = Target + "." + std::to_string(::getpid()) + "." + std::to_string(Try) + ".tmp";
    Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
    if (Fd < 0 && errno != EEXIST) break;
  }
  if (Fd < 0) Fail(errno, "create", Temp);
  auto Abandon = [&](const char* Step) {
    // Saved first, since close and unlink may overwrite errno.
    const int Error = errno;
    if (Fd >= 0) ::close(Fd);
    ::unlink(Temp.c_str());
    Fail(Error, Step, Temp);
  };
  if (!Fill(Fd)) Abandon("write");
  if (::fsync(Fd) != 0) Abandon("sync");
  const int Closed = ::close(Fd);
  // Cleared before the check, so that Abandon does not close the descriptor a second time.
  Fd = -1;
  if (Closed != 0) Abandon("close");
  if (::rename(Temp.c_str(), Target.c_str()) != 0) Abandon("rename over the old file");
  const size_t Slash = Target.rfind('/');
  // "a.cfg" gives ".", "/a.cfg" gives "/" and "/data/a.cfg" gives "/data".
  const std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Target.substr(0, Slash);
  const int DirFd = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the new contents are in place, although a failure still throws.
  if (DirFd < 0) Fail(errno, "open the folder", Dir);
  const int Synced = ::fsync(DirFd);
  const int SyncError = errno;
  ::close(DirFd);
  if (Synced != 0) Fail(SyncError, "sync the folder", Dir);
}

void ReplaceFileAtomically(const std::string& Target, mode_t Mode, const void* Data, size_t Size) {
  ReplaceFileAtomically(Target, Mode, [&](int Fd) { return WriteAllBytes(Fd, Data, Size); });
}

}  // namespace qorvel
