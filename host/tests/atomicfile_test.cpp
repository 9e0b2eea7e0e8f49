/*
 * Runs ReplaceFileAtomically against real files in a temporary folder and checks contents, mode
 * and what else is left in the folder. The fixture gives each test an empty folder and one target
 * path in it, so an entry count of 1 means that only the target remains.
 */
#include "host/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qorvel {
namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& File) {
  std::ifstream In(File, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

class AtomicFile : public testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder; a
    // leftover from an earlier run is removed first.
    Dir = fs::temp_directory_path() / ("qorvel-atomic-" + std::to_string(::getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Target = Dir / "f";
  }
  void TearDown() override { fs::remove_all(Dir); }
  size_t Entries() const { return size_t(std::distance(fs::directory_iterator(Dir), fs::directory_iterator())); }
  fs::path Dir, Target;
};

TEST_F(AtomicFile, ReplacesTheFileWithItsModeAndLeavesNothingBeside) {
  ReplaceFileAtomically(Target, 0600, "old", 3);
  ReplaceFileAtomically(Target, 0600, "new contents", 12);
  EXPECT_EQ(Contents(Target), "new contents");
  struct stat St {};
  ASSERT_EQ(::stat(Target.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFile, AFailedWriteLeavesTheOldFileAndNoTemporaryOne) {
  ReplaceFileAtomically(Target, 0600, "old", 3);
  try {
    // The callback writes part of the data before it fails, so there is an unfinished file to
    // clean up. It reports failure by returning false with errno set, and that errno must arrive
    // as the exception's code.
    ReplaceFileAtomically(Target, 0600, [](int Fd) {
      (void)!::write(Fd, "part", 4);
      errno = ENOSPC;
      return false;
    });
    FAIL() << "no error";
  } catch (const std::system_error& E) {
    EXPECT_EQ(E.code().value(), ENOSPC);
    EXPECT_NE(std::string(E.what()).find("write " + Target.string()), std::string::npos) << E.what();
  }
  EXPECT_EQ(Contents(Target), "old");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFile, ALinkAtTheTemporaryNameIsNeverWrittenThrough) {
  // Someone who can write the folder plants a link where the temporary file
  // of this process would go: the write takes another name.
  const fs::path Victim = Dir / "victim";
  { std::ofstream(Victim) << "keep"; }
  // For process 42 the link is named "f.42.0.tmp".
  fs::create_symlink(Victim, Target.string() + "." + std::to_string(::getpid()) + ".0.tmp");
  ReplaceFileAtomically(Target, 0600, "new", 3);
  EXPECT_EQ(Contents(Target), "new");
  EXPECT_EQ(Contents(Victim), "keep");
}

}  // namespace
}  // namespace qorvel
