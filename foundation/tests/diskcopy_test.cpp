#include "foundation/diskcopy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/oserror.h"
#include "foundation/platform.h"

namespace qorvel {
namespace {

class DiskCopyTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* Base = std::getenv("QORVEL_TEST_TMP");
    std::string Dir = std::string(Base ? Base : "/tmp") + "/diskcopyXXXXXX";
    ::mkdir(Base ? Base : "/tmp", 0777);
    ASSERT_NE(::mkdtemp(Dir.data()), nullptr);
    FDir = Dir + "/";
  }
  void TearDown() override {
    for (const char* N : {"src", "dst", "big"}) ::unlink((FDir + N).c_str());
    ::rmdir(FDir.c_str());
  }
  static void Write(const std::string& Path, const std::string& Data) {
    std::ofstream(Path, std::ios::binary) << Data;
  }
  static std::string Read(const std::string& Path) {
    std::ifstream F(Path, std::ios::binary);
    std::stringstream S;
    S << F.rdbuf();
    return S.str();
  }
  std::string FDir;
};

TEST_F(DiskCopyTest, CopiesAndAppendsWholeFiles) {
  std::string Data(65536 * 2 + 17, '\0');
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = static_cast<char>(I * 31);
  Write(FDir + "src", Data);
  Write(FDir + "dst", std::string(300000, 'x'));  // longer than the source: emptied first
  EXPECT_EQ(CopyDiskFile(FDir + "src", FDir + "dst"), 0);
  EXPECT_EQ(Read(FDir + "dst"), Data);
  EXPECT_EQ(AppendDiskFile(FDir + "src", FDir + "dst"), 0);
  EXPECT_EQ(Read(FDir + "dst"), Data + Data);
  ::unlink((FDir + "dst").c_str());
  EXPECT_EQ(AppendDiskFile(FDir + "src", FDir + "dst"), 0);  // created when absent
  EXPECT_EQ(Read(FDir + "dst"), Data);
  Write(FDir + "src", "");
  EXPECT_EQ(CopyDiskFile(FDir + "src", FDir + "dst"), 0);
  EXPECT_EQ(Read(FDir + "dst"), "");
}

TEST_F(DiskCopyTest, ReportsOpenFailures) {
  EXPECT_EQ(CopyDiskFile(FDir + "missing", FDir + "dst"), -1);
  EXPECT_EQ(LastOSError().Code, QORVEL_OSENOENT);
  EXPECT_EQ(::access((FDir + "dst").c_str(), F_OK), -1);  // nothing created
  Write(FDir + "src", "abc");
  EXPECT_EQ(CopyDiskFile(FDir + "src", FDir + "nodir/dst"), -1);
  EXPECT_EQ(LastOSError().Code, QORVEL_OSENOENT);
  // A file copied onto itself is refused by the share locks, not emptied.
  EXPECT_EQ(CopyDiskFile(FDir + "src", FDir + "src"), -1);
  EXPECT_EQ(LastOSError().Code, QORVEL_OSEACCES);
  EXPECT_EQ(Read(FDir + "src"), "abc");
}

// The source is taken exclusively: while anyone has it open (a writer that
// could tear the copy) the copy is refused and nothing is created.
TEST_F(DiskCopyTest, RefusesASourceThatIsOpen) {
  Write(FDir + "src", "abc");
  for (bool ReadOnly : {false, true}) {
    const int32_t Open = OSFileOpen(FDir + "src", ReadOnly, false);
    ASSERT_GE(Open, 0);
    EXPECT_EQ(CopyDiskFile(FDir + "src", FDir + "dst"), -1);
    EXPECT_EQ(LastOSError().Code, QORVEL_OSEACCES);
    EXPECT_EQ(AppendDiskFile(FDir + "src", FDir + "dst"), -1);
    EXPECT_EQ(::access((FDir + "dst").c_str(), F_OK), -1);
    EXPECT_TRUE(OSFileClose(Open));
  }
  EXPECT_EQ(AppendDiskFile(FDir + "src", FDir + "dst"), 0);
  EXPECT_EQ(Read(FDir + "dst"), "abc");
}

TEST_F(DiskCopyTest, ReportsAFailingWrite) {
  // A child with a file size limit: the write past it fails, and the copy
  // must say so instead of leaving a truncated copy behind as a success.
  Write(FDir + "big", std::string(200000, 'b'));
  pid_t Pid = ::fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit L{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &L);
    int32_t R = CopyDiskFile(FDir + "big", FDir + "dst");
    ::_exit(R == -1 && LastOSError().Code != 0 ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
}

}  // namespace
}  // namespace qorvel
