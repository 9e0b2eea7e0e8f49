/*
 * Checks the copy-stream format by writing engine files as streams and reading them back, mostly
 * in memory and in a few tests on disk. A level of 0 gives the bare bytes. Other levels give a
 * 16-byte marker, a level byte, then chunks of up to 65536 input bytes, each preceded by a 4-byte
 * compressed length. Most tests go through the fixture, whose helpers turn a string into a stream
 * and back, so expectations are plain string comparisons. The rest use engine files directly to
 * check positions, progress reports, and failures forced by injected errors or a full disk.
 */
#include "engine/files/copystream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/files/enginefile.h"
#include "engine/enginememory.h"
#include "foundation/faultinjection.h"
#include "filetest.h"

namespace qorvel {
namespace {

// Bytes that compress somewhat but not to nothing.
std::string Pattern(size_t Size, uint32_t Seed = 1) {
  // Every byte falls in 'a' to 'p', and the same seed gives the same text on every run. That lets
  // a test call Pattern again instead of keeping a copy.
  std::string S(Size, '\0');
  uint32_t X = Seed;
  for (size_t I = 0; I < Size; ++I) {
    X = X * 1103515245u + 12345u;
    S[I] = static_cast<char>((X >> 16) % 16 + 'a');
  }
  return S;
}

// Files made through Fill live in memory under "mem/" names, while disk tests build their names
// from Dir. Names must not collide within a test, so the stream helpers number theirs with Serial.
class TCopyStreamTest : public TFileTest {
protected:
  // An open in-memory engine file holding Contents.
  void Fill(TEngineFile& F, const std::string& Name, const std::string& Contents) {
    F.SetFileName(Name);
    F.SetInMemory(true);
    F.CreateFile();
    // The position is left after the last byte, so a caller that reads the file as a stream must
    // seek to 0 first.
    F.Write(Contents.data(), static_cast<int32_t>(Contents.size()));
  }
  static std::string ReadAll(TEngineFile& F) {
    std::string S(static_cast<size_t>(F.GetSize()), '\0');
    // Reading the whole file moves its position to the end, so a test that checks GetPos has to do
    // so before calling this or seek again.
    F.Seek(0, 0);
    F.Read(S.data(), static_cast<int32_t>(S.size()));
    return S;
  }
  // A stream of Source at the given level, as bytes.
  std::string StreamOf(const std::string& Source, uint8_t Level) {
    TEngineFile From, To;
    Fill(From, "mem/src" + std::to_string(Serial), Source);
    Fill(To, "mem/stream" + std::to_string(Serial++), "");
    // No seek is needed on From although Fill left it at its end: the round-trip tests expect
    // CopyTo to take the whole source.
    From.CopyTo(To, Level);
    return ReadAll(To);
  }
  // Reads Stream back with TotalBytes; the result, or the error code.
  std::string ReadBack(const std::string& Stream, int64_t TotalBytes, uint16_t* Code = nullptr) {
    TEngineFile In, Out;
    Fill(In, "mem/in" + std::to_string(Serial), Stream);
    Fill(Out, "mem/out" + std::to_string(Serial++), "");
    In.Seek(0, 0);
    // The code is 0 when nothing is raised. After an error the function still returns whatever Out
    // holds by then.
    uint16_t C = ErrorOf([&] { Out.CopyFrom(In, TotalBytes); });
    if (Code != nullptr) *Code = C;
    return ReadAll(Out);
  }
  int Serial = 0;
};

uint32_t Le32(const std::string& S, size_t At) {
  uint32_t V;
  // Copying the bytes avoids an unaligned read, since the first length sits at offset 17. The
  // caller must make sure that four bytes exist at At.
  std::memcpy(&V, S.data() + At, 4);
  return V;
}

// The input size of every chunk of a compressed stream.
std::vector<size_t> ChunkInputs(const std::string& Stream) {
  std::vector<size_t> Sizes;
  // Skips the 16-byte marker and the level byte. A compressed stream of an empty file ends right
  // here and yields no sizes.
  size_t At = 17;
  TDataEngine& E = *DataEngine();
  while (At + 4 <= Stream.size()) {
    uint32_t C = Le32(Stream, At);
    std::vector<uint8_t> Out;
    CopyStreamDecompress(E, reinterpret_cast<const uint8_t*>(Stream.data() + At + 4), static_cast<int32_t>(C), Out);
    Sizes.push_back(Out.size());
    At += 4 + C;
  }
  // The loop stops when fewer than four bytes remain, so this catches both leftover bytes and a
  // last length that runs past the end.
  EXPECT_EQ(At, Stream.size());
  return Sizes;
}

TEST_F(TCopyStreamTest, RoundTripsRawAndCompressed) {
  struct TCase {
    size_t Size;
    uint8_t Level;
    std::vector<size_t> Chunks;
  };
  // 150000 bytes split into 65536 + 65536 + 18928. 131072 is exactly two chunks and must not be
  // followed by an empty third one.
  const TCase Cases[] = {
      {150000, 6, {65536, 65536, 18928}}, {131072, 6, {65536, 65536}}, {0, 6, {}},
      {1000, 9, {1000}},                  {150000, 0, {}},             {0, 0, {}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Size << " bytes at level " << int(C.Level));
    std::string Source = Pattern(C.Size);
    std::string Stream = StreamOf(Source, C.Level);
    if (C.Level == 0) {
      EXPECT_EQ(Stream, Source);
    } else {
      ASSERT_GE(Stream.size(), 17u);
      EXPECT_EQ(std::memcmp(Stream.data(), CopyStreamMarker(), 16), 0);
      EXPECT_EQ(Stream[16], static_cast<char>(C.Level));
      EXPECT_EQ(ChunkInputs(Stream), C.Chunks);
    }
    EXPECT_EQ(ReadBack(Stream, static_cast<int64_t>(C.Size)), Source);
  }
}

// An application's own compression: the chunk's bytes reversed.
bool ReverseChunk(void* ClientData, const void* InBuffer, int32_t InBytes, void*& OutBuffer, int32_t& OutBytes) {
  ++*static_cast<int*>(ClientData);
  // The buffer is not freed here: it passes to the caller through OutBuffer, so it has to come
  // from the engine's allocator.
  OutBuffer = EngineGetMem(static_cast<size_t>(InBytes));
  std::reverse_copy(static_cast<const uint8_t*>(InBuffer), static_cast<const uint8_t*>(InBuffer) + InBytes,
                    static_cast<uint8_t*>(OutBuffer));
  OutBytes = InBytes;
  return true;
}

TEST_F(TCopyStreamTest, ChunksGoThroughTheCompressionHooks) {
  int Calls = 0;
  TDataEngine* E = DataEngine();
  // The compression hook has an extra level argument that ReverseChunk lacks, so the lambda drops
  // it. Reversing twice restores the data, which is why one function serves both directions.
  E->SetCompressCallback(&Calls, [](void* C, const void* In, int32_t N, uint8_t, void*& Out, int32_t& OutN) {
    return ReverseChunk(C, In, N, Out, OutN);
  });
  E->SetDecompressCallback(&Calls, ReverseChunk);
  std::string Source = Pattern(100000);
  std::string Stream = StreamOf(Source, 5);
  std::string Back = ReadBack(Stream, 100000);
  // The hooks are removed before the checks, because a failing ASSERT leaves the test at once and
  // Calls is a local variable they point to.
  E->SetCompressCallback(nullptr, nullptr);
  E->SetDecompressCallback(nullptr, nullptr);
  // 100000 bytes make two chunks, 65536 and 34464, each passing once through compression and once
  // through decompression.
  EXPECT_EQ(Calls, 4);
  ASSERT_EQ(Stream.size(), 17u + 4 + 65536 + 4 + 34464);
  // The first data byte of the stream is the last byte of the first chunk, which shows that the
  // hook's output was stored.
  EXPECT_EQ(Stream[17 + 4], Source[65535]);
  EXPECT_EQ(Back, Source);
}

TEST_F(TCopyStreamTest, StreamsInOneFileReadSkippedAndPositioned) {
  for (uint8_t Level : {uint8_t(0), uint8_t(6)}) {
    SCOPED_TRACE(int(Level));
    std::string First = Pattern(70000, 1), Second = Pattern(3000, 2);
    TEngineFile A, B, Backup, Out;
    Fill(A, "mem/a", First);
    Fill(B, "mem/b", Second);
    Fill(Backup, "mem/backup", "");
    A.CopyTo(Backup, Level);
    int64_t End1 = Backup.GetPos();
    B.CopyTo(Backup, Level);
    // Backup now holds two streams and four loose bytes. A raw stream carries no length, so only
    // the byte count given by the reader marks where it ends.
    Backup.Write("tail", 4);

    Fill(Out, "mem/out", "");
    Backup.Seek(0, 0);
    Out.CopyFrom(Backup, 70000);
    EXPECT_EQ(ReadAll(Out), First);
    EXPECT_EQ(Backup.GetPos(), End1);
    Backup.Seek(0, 0);
    Out.SkipFrom(Backup, 70000);
    EXPECT_EQ(Backup.GetPos(), End1);
    TEngineFile Out2;
    Fill(Out2, "mem/out2", "");
    Out2.CopyFrom(Backup, 3000);
    EXPECT_EQ(ReadAll(Out2), Second);
    char Tail[4];
    Backup.Read(Tail, 4);
    EXPECT_EQ(std::string(Tail, 4), "tail");
    for (TEngineFile* F : {&A, &B, &Backup, &Out, &Out2}) F->CloseFile();
    // The next level reuses the same names, so the files must be closed and deleted first.
    for (const char* N : {"mem/a", "mem/b", "mem/backup", "mem/out", "mem/out2"}) DataEngine()->DeleteFile(N, true);
  }

  // A compressed stream of 0 bytes has no chunk: what follows it is left for
  // the next reader.
  TEngineFile Empty, Two, Out3;
  Fill(Empty, "mem/empty", "");
  Fill(Two, "mem/two", "");
  Fill(Out3, "mem/out3", "");
  Empty.CopyTo(Two, 6);
  // The first four bytes would read as a chunk length of 5, so a reader that looked for a chunk
  // would move past 17. The explicit count of 8 is needed because of the embedded zeros.
  Two.Write("\x05\x00\x00\x00next", 8);
  Two.Seek(0, 0);
  Out3.CopyFrom(Two, 0);
  EXPECT_EQ(Two.GetPos(), 17);
  EXPECT_EQ(Out3.GetSize(), 0);
  Two.Seek(0, 0);
  Out3.SkipFrom(Two, 0);
  EXPECT_EQ(Two.GetPos(), 17);

  // A raw stream told more than it holds reads to the end of its file.
  TEngineFile Raw, Out;
  Fill(Raw, "mem/raw", Pattern(100000));
  Fill(Out, "mem/rawout", "");
  Raw.Seek(0, 0);
  // The count is above the 32-bit signed maximum of 2147483647, so it also shows that it is not
  // cut to 32 bits.
  Out.CopyFrom(Raw, INT64_C(3000000000));
  EXPECT_EQ(ReadAll(Out), Pattern(100000));
}

TEST_F(TCopyStreamTest, ProgressSteps) {
  std::vector<uint16_t> Reports;
  auto Callback = [](void* Data, const std::string& Name, uint16_t Percent) {
    EXPECT_EQ(Name, "mem/progress");
    static_cast<std::vector<uint16_t>*>(Data)->push_back(Percent);
    return true;
  };
  TEngineFile From, To;
  Fill(From, "mem/progress", Pattern(20 * 65536));
  Fill(To, "mem/progress.out", "");
  From.CopyTo(To, 1, &Reports, Callback, 10);
  // Each of the 20 chunks is 5 percent, so a step of 10 reports after every second chunk. The list
  // starts with 0 and expects 100 twice at the end.
  EXPECT_EQ(Reports, (std::vector<uint16_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 100}));
}

TEST_F(TCopyStreamTest, DamagedStreamsRaiseClearErrors) {
  std::string Source = Pattern(150000);
  std::string Stream = StreamOf(Source, 6);
  uint32_t C1 = Le32(Stream, 17);
  struct TCase {
    const char* What;
    std::string Bytes;
    uint16_t Code;
  };
  std::string Corrupt = Stream;
  Corrupt[17 + 4 + C1 / 2] ^= 0x55;
  std::string Huge = Stream;
  // One more than two full chunks of 65536.
  uint32_t Big = 131073;
  std::memcpy(Huge.data() + 17, &Big, 4);
  std::string BadMarker = Stream;
  BadMarker[0] ^= 1;
  // Streams that end too early give 9217, and those with impossible contents give 15002. In the
  // last case the length reads as 0x7f7f7f7f, far more than the bytes that follow.
  const TCase Cases[] = {
      {"level byte missing", Stream.substr(0, 16), 9217},
      {"cut inside a length", Stream.substr(0, 19), 9217},
      {"cut inside a chunk", Stream.substr(0, 17 + 4 + C1 - 1), 9217},
      {"garbled chunk", Corrupt, 15002},
      {"chunk larger than the read buffer", Huge, 15002},
      {"garbage after the marker", Stream.substr(0, 17) + std::string(1000, '\x7f'), 15002},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    uint16_t Code = 0;
    ReadBack(C.Bytes, 150000, &Code);
    EXPECT_EQ(Code, C.Code);
  }
  // Without the exact marker the bytes are a raw stream.
  uint16_t Code = 1;
  EXPECT_EQ(ReadBack(BadMarker, 100, &Code), BadMarker.substr(0, 100));
  EXPECT_EQ(Code, 0);
  // A stream cut at a chunk boundary is a shorter file, as when reading to
  // the end.
  EXPECT_EQ(ReadBack(Stream.substr(0, 17 + 4 + C1), 150000, &Code), Source.substr(0, 65536));
  EXPECT_EQ(Code, 0);
}

TEST_F(TCopyStreamTest, CopyToAndFromFilesOnDisk) {
  std::string Source = Pattern(200000);
  for (uint8_t Level : {uint8_t(0), uint8_t(3)}) {
    SCOPED_TRACE(int(Level));
    TEngineFile F;
    F.SetFileName(Dir + "table.idx");
    F.CreateFile();
    F.Write(Source.data(), static_cast<int32_t>(Source.size()));
    std::string Copy = Dir + "table.copy" + std::to_string(Level);
    F.CopyToFile(Copy, Level);
    EXPECT_EQ(ErrorOf([&] { F.CopyToFile(Copy, Level); }), 0) << "a copy without users is reused";
    F.Seek(0, 0);
    // Writing zero bytes at position 0 cuts the file to nothing, so the contents checked later can
    // only come from the copy.
    F.Write(nullptr, 0);
    EXPECT_EQ(F.GetSize(), 0);
    F.CopyFromFile(Copy);
    EXPECT_EQ(F.GetSize(), 200000);
    EXPECT_EQ(ReadAll(F), Source);
    EXPECT_EQ(ErrorOf([&] { F.CopyFromFile(Dir + "missing"); }), 11010);
    F.CloseFile();
    F.DeleteFile();
  }
}

// A raw stream between two disk files is copied inside the kernel where it
// can and by reads and writes where the kernel refuses: the same bytes, both
// positions after the stream, and the reports of a copy chunk by chunk.
TEST_F(TCopyStreamTest, RawStreamsBetweenDiskFiles) {
  const std::string Source = Pattern(20 * 65536);
  const int64_t Size = static_cast<int64_t>(Source.size());
  auto Callback = [](void* Data, const std::string&, uint16_t Percent) {
    static_cast<std::vector<uint16_t>*>(Data)->push_back(Percent);
    return true;
  };
  const std::vector<uint16_t> Steps = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 100};
  for (const bool Refused : {false, true}) {
    SCOPED_TRACE(Refused);
    TEngineFile From, Stream, Back;
    From.SetFileName(Dir + "source.dat");
    From.CreateFile();
    From.Write(Source.data(), static_cast<int32_t>(Size));
    Stream.SetFileName(Dir + "stream.bak");
    Stream.CreateFile();
    // Puts the stream at offset 4, so a copy that assumed it starts at 0 would fail the position
    // and content checks.
    Stream.Write("head", 4);
    Back.SetFileName(Dir + "back.dat");
    Back.CreateFile();
    std::vector<uint16_t> Written, Read;
    {
      TFaultInjector Faults;
      // Fails the first write-type call of the copy with EXDEV, the error Linux gives for a copy
      // across file systems. The copy must still finish with the same reports.
      if (Refused) Faults.FailNth(TSysCallKind::Write, 1, EXDEV);
      From.CopyTo(Stream, 0, &Written, Callback, 10);
      EXPECT_EQ(From.GetPos(), Size);
      EXPECT_EQ(Stream.GetPos(), 4 + Size);
      Stream.Write("tail", 4);
      // Armed only after "tail" is written, otherwise that write would take the failure meant for
      // CopyFrom.
      if (Refused) Faults.FailNth(TSysCallKind::Write, 1, ENOSYS);
      Stream.Seek(4, 0);
      Back.CopyFrom(Stream, Size, &Read, Callback, 10);
    }
    EXPECT_EQ(Written, Steps);
    EXPECT_EQ(Read, Steps);
    EXPECT_EQ(Stream.GetPos(), 4 + Size);
    EXPECT_EQ(ReadAll(Back), Source);
    char Tail[4];
    Stream.Seek(4 + Size, 0);
    Stream.Read(Tail, 4);
    EXPECT_EQ(std::string(Tail, 4), "tail");
    for (TEngineFile* F : {&From, &Stream, &Back}) {
      F->CloseFile();
      F->DeleteFile();
    }
  }
}

// A write that runs out of room must fail the copy, not report success.
TEST_F(TCopyStreamTest, FullDiskRaisesTheWriteError) {
  std::string Mount = Dir + "small/";
  std::filesystem::create_directories(Mount);
  // Mounting usually needs privileges, so failure is expected on ordinary accounts and leads to
  // the child process below. The 64k file system cannot hold the 1 MiB source.
  bool Mounted = mount("tmpfs", Mount.c_str(), "tmpfs", 0, "size=64k") == 0;
  std::string Source = Pattern(1 << 20);
  auto Copy = [&]() -> uint16_t {
    TEngineFile From;
    // The source stays in memory so that only the destination meets the size limit.
    From.SetFileName("mem/full.src");
    From.SetInMemory(true);
    From.CreateFile();
    From.Write(Source.data(), static_cast<int32_t>(Source.size()));
    TEngineFile To;
    To.SetFileName(Mount + "full.dat");
    To.CreateFile();
    return ErrorOf([&] { From.CopyTo(To, 0); });
  };
  if (Mounted) {
    uint16_t Code = Copy();
    // Unmounts before the check, so the mount does not outlive a failed expectation.
    umount2(Mount.c_str(), MNT_DETACH);
    EXPECT_EQ(Code, 9218);
    return;
  }
  // No mount here: a file-size limit in a child process does the same.
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // By default this signal kills the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the copy can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit Limit = {65536, 65536};
    if (setrlimit(RLIMIT_FSIZE, &Limit) != 0) _exit(2);
    // The exit status carries the result to the parent: 0 for the expected error, 1 for any other
    // outcome, 2 when the limit could not be set. _exit keeps the child from running the test
    // program's own exit handlers.
    _exit(Copy() == 9218 ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  if (WEXITSTATUS(Status) == 2) GTEST_SKIP() << "neither a tmpfs mount nor a file-size limit is available";
  EXPECT_EQ(WEXITSTATUS(Status), 0);
}

}  // namespace
}  // namespace qorvel
