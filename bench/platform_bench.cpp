// The platform layer against the raw system calls it wraps: a byte-range
// lock and unlock (in-process granted list plus the system call), and 4 KiB
// positioned reads and writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform.h"

namespace {

using namespace qorvel;

std::string BenchFile() {
  const char* Base = std::getenv("TMPDIR");
  return std::string(Base && *Base ? Base : "/tmp") + "/qorvel_platform_bench_" + std::to_string(::getpid()) + ".dat";
}

constexpr int64_t LockOffset = INT64_C(0x7FFFFFFFFFFEF000);
constexpr int BlockSize = 4096;
constexpr int Blocks = 256;

struct TBenchFile {
  std::string Name = BenchFile();
  int32_t Handle = -1;
  TBenchFile() {
    Handle = OSFileCreate(Name);
    std::vector<char> Zero(BlockSize * Blocks, 'q');
    OSFileWrite(Handle, Zero.data(), static_cast<int32_t>(Zero.size()));
  }
  ~TBenchFile() {
    OSFileClose(Handle);
    ::unlink(Name.c_str());
  }
};

void BM_LockUnlock_Raw(benchmark::State& State) {
  TBenchFile F;
  struct flock L;
  std::memset(&L, 0, sizeof L);
  L.l_whence = SEEK_SET;
  L.l_start = LockOffset;
  L.l_len = 1;
  for (auto _ : State) {
    L.l_type = F_WRLCK;
    if (::fcntl(F.Handle, F_OFD_SETLK, &L) != 0) State.SkipWithError("lock");
    L.l_type = F_UNLCK;
    if (::fcntl(F.Handle, F_OFD_SETLK, &L) != 0) State.SkipWithError("unlock");
  }
}
BENCHMARK(BM_LockUnlock_Raw);

void BM_LockUnlock_Platform(benchmark::State& State) {
  TBenchFile F;
  for (auto _ : State) {
    if (!OSFileLock(F.Handle, LockOffset, 1)) State.SkipWithError("lock");
    if (!OSFileUnlock(F.Handle, LockOffset, 1)) State.SkipWithError("unlock");
  }
}
BENCHMARK(BM_LockUnlock_Platform);

void BM_ReadAt4K_Raw(benchmark::State& State) {
  TBenchFile F;
  char Buf[BlockSize];
  int64_t N = 0;
  for (auto _ : State) {
    off_t Off = static_cast<off_t>((N++ % Blocks) * BlockSize);
    if (::pread(F.Handle, Buf, BlockSize, Off) != BlockSize) State.SkipWithError("pread");
    benchmark::DoNotOptimize(Buf);
  }
  State.SetBytesProcessed(State.iterations() * BlockSize);
}
BENCHMARK(BM_ReadAt4K_Raw);

void BM_ReadAt4K_Platform(benchmark::State& State) {
  TBenchFile F;
  char Buf[BlockSize];
  int64_t N = 0;
  for (auto _ : State) {
    int64_t Off = (N++ % Blocks) * BlockSize;
    if (OSFileReadAt(F.Handle, Buf, BlockSize, Off) != BlockSize) State.SkipWithError("read");
    benchmark::DoNotOptimize(Buf);
  }
  State.SetBytesProcessed(State.iterations() * BlockSize);
}
BENCHMARK(BM_ReadAt4K_Platform);

void BM_WriteAt4K_Raw(benchmark::State& State) {
  TBenchFile F;
  char Buf[BlockSize];
  std::memset(Buf, 'w', sizeof Buf);
  int64_t N = 0;
  for (auto _ : State) {
    off_t Off = static_cast<off_t>((N++ % Blocks) * BlockSize);
    if (::pwrite(F.Handle, Buf, BlockSize, Off) != BlockSize) State.SkipWithError("pwrite");
  }
  State.SetBytesProcessed(State.iterations() * BlockSize);
}
BENCHMARK(BM_WriteAt4K_Raw);

void BM_WriteAt4K_Platform(benchmark::State& State) {
  TBenchFile F;
  char Buf[BlockSize];
  std::memset(Buf, 'w', sizeof Buf);
  int64_t N = 0;
  for (auto _ : State) {
    int64_t Off = (N++ % Blocks) * BlockSize;
    if (OSFileWriteAt(F.Handle, Buf, BlockSize, Off) != BlockSize) State.SkipWithError("write");
  }
  State.SetBytesProcessed(State.iterations() * BlockSize);
}
BENCHMARK(BM_WriteAt4K_Platform);

// The seek-then-read pair the buffered file layer issues.
void BM_SeekRead4K_Raw(benchmark::State& State) {
  TBenchFile F;
  char Buf[BlockSize];
  int64_t N = 0;
  for (auto _ : State) {
    off_t Off = static_cast<off_t>((N++ % Blocks) * BlockSize);
    if (::lseek(F.Handle, Off, SEEK_SET) != Off || ::read(F.Handle, Buf, BlockSize) != BlockSize)
      State.SkipWithError("read");
    benchmark::DoNotOptimize(Buf);
  }
}
BENCHMARK(BM_SeekRead4K_Raw);

void BM_SeekRead4K_Platform(benchmark::State& State) {
  TBenchFile F;
  char Buf[BlockSize];
  int64_t N = 0;
  for (auto _ : State) {
    int64_t Off = (N++ % Blocks) * BlockSize;
    if (OSFileSeek(F.Handle, Off, 0) != Off || OSFileRead(F.Handle, Buf, BlockSize) != BlockSize)
      State.SkipWithError("read");
    benchmark::DoNotOptimize(Buf);
  }
}
BENCHMARK(BM_SeekRead4K_Platform);

}  // namespace
