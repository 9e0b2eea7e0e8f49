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

// A transaction's record locks: N one-byte locks taken in scattered order
// and all held, then given back lowest byte first, as a commit does. With
// Gap 0 the bytes are adjacent (the system merges them into one lock); with
// Gap 1 they lie apart, the worst shape, where the system's own list of the
// file's locks grows with N and each lock request walks it. The raw side
// makes the same calls without the platform layer's bookkeeping: the
// platform side staying with it at every N shows the bookkeeping adds
// O(log N) per lock; what grows with N on both sides is the system's list.
constexpr int64_t HeldBase = INT64_C(0x7FFFFFFF00000000);
int64_t HeldByte(int64_t I, int64_t N, int64_t Gap) { return HeldBase + ((I * 7919) % N) * (Gap + 1); }

void BM_HeldLocks_Raw(benchmark::State& State) {
  TBenchFile F;
  const int64_t N = State.range(0), Gap = State.range(1);
  struct flock L;
  std::memset(&L, 0, sizeof L);
  L.l_whence = SEEK_SET;
  L.l_len = 1;
  for (auto _ : State) {
    L.l_type = F_WRLCK;
    for (int64_t I = 0; I < N; ++I) {
      L.l_start = HeldByte(I, N, Gap);
      if (::fcntl(F.Handle, F_OFD_SETLK, &L) != 0) State.SkipWithError("lock");
    }
    L.l_type = F_UNLCK;
    for (int64_t K = 0; K < N; ++K) {
      L.l_start = HeldBase + K * (Gap + 1);
      if (::fcntl(F.Handle, F_OFD_SETLK, &L) != 0) State.SkipWithError("unlock");
    }
  }
  State.SetItemsProcessed(State.iterations() * N);
}
BENCHMARK(BM_HeldLocks_Raw)->ArgsProduct({{1000, 4000, 16000}, {0, 1}});

void BM_HeldLocks_Platform(benchmark::State& State) {
  TBenchFile F;
  const int64_t N = State.range(0), Gap = State.range(1);
  for (auto _ : State) {
    for (int64_t I = 0; I < N; ++I)
      if (!OSFileLock(F.Handle, HeldByte(I, N, Gap), 1)) State.SkipWithError("lock");
    for (int64_t K = 0; K < N; ++K)
      if (!OSFileUnlock(F.Handle, HeldBase + K * (Gap + 1), 1)) State.SkipWithError("unlock");
  }
  State.SetItemsProcessed(State.iterations() * N);
}
BENCHMARK(BM_HeldLocks_Platform)->ArgsProduct({{1000, 4000, 16000}, {0, 1}});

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
