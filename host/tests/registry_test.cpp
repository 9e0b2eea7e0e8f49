/*
 * Tests the registry store through its text hive files, in a scratch folder that the fixture makes
 * for each test. Some tests go through TRegistry and then inspect the file, others write a file by
 * hand and check how TRegistry reacts. Covered are name matching, odd bytes, absent keys, damaged
 * files and two processes writing at once.
 */
#include "host/registry.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/tests/scratchregistry.h"

namespace qorvel {
namespace {

constexpr TRegistryRoot User = TRegistryRoot::HKEY_CURRENT_USER;
constexpr TRegistryRoot Machine = TRegistryRoot::HKEY_LOCAL_MACHINE;

using RegistryStore = ScratchRegistryTest;

TEST_F(RegistryStore, NamesIgnoreCaseKeepTheirSpellingAndRoundTripOddBytes) {
  // Mixes characters the hive text uses itself, such as "=", "%" and brackets, with control bytes,
  // a zero byte and a byte above 127. The zero is added as a char because a literal would end
  // there.
  const std::string Odd = std::string("a=b;%20[x]\n\r\t\x7f") + '\0' + "\xe9nd";
  // The leading, doubled and trailing backslashes are dropped: this is the same key as
  // Software\Vendor\IDE.
  Put(User, "\\Software\\Vendor\\\\IDE\\", "Search Path", Odd);
  Put(User, "software\\VENDOR\\ide", "search path", Odd + "!");  // same key, same value
  Put(User, "Software\\Vendor\\IDE", "\xe9t\xe9", "accented");

  EXPECT_EQ(Get(User, "SOFTWARE\\vendor\\IDE", "SEARCH PATH"), Odd + "!");
  EXPECT_EQ(Get(User, "Software\\Vendor\\IDE", "\xc9T\xc9"), "accented");  // 1252 upper case
  EXPECT_EQ(Get(Machine, "Software\\Vendor\\IDE", "Search Path"), "<no key>");  // roots are apart

  TRegistry R(User);
  ASSERT_TRUE(R.OpenKey("Software\\Vendor\\IDE", false));
  EXPECT_EQ(R.CurrentPath(), "Software\\Vendor\\IDE");
  // The first spelling stays: the second write used "search path" and changed the value but not
  // the name.
  EXPECT_EQ(R.GetValueNames(), (std::vector<std::string>{"Search Path", "\xe9t\xe9"}));
  // Every key above a created one exists; the text reads back to itself.
  EXPECT_TRUE(R.KeyExists("software"));
  const std::string Text = HiveText(User);
  EXPECT_EQ(TRegistryHive::Parse(Text, "x").Serialize(), Text);
  // The stored value holds a zero byte, so its absence from the file shows that it was written as
  // an escape.
  EXPECT_EQ(Text.find('\0'), std::string::npos);
}

TEST_F(RegistryStore, MissingKeysAndValuesChangeNothing) {
  TRegistry R(User);
  EXPECT_FALSE(R.OpenKey("Software\\Missing", false));
  EXPECT_FALSE(std::filesystem::exists(RegistryHiveFile(User)));  // not even an empty hive
  EXPECT_THROW(R.WriteString("x", "y"), ERegistryError);            // no key open

  Put(User, "Software\\Kept", "A", "1");
  // The text is compared after the failed operations, so even a rewrite with different content
  // would be noticed.
  const std::string Before = HiveText(User);
  ASSERT_TRUE(R.OpenKey("Software\\Kept", false));
  EXPECT_FALSE(R.DeleteValue("B"));
  EXPECT_EQ(R.ReadString("B"), "");
  EXPECT_FALSE(R.OpenKey("Software\\Kept\\Deeper", false));
  EXPECT_EQ(HiveText(User), Before);

  ASSERT_TRUE(R.OpenKey("Software\\Kept", false));
  // Deleting ignores case as well: "a" removes the value stored as "A".
  EXPECT_TRUE(R.DeleteValue("a"));
  EXPECT_FALSE(R.ValueExists("A"));
  // Only the hive and its lock are left: the temporary files were renamed.
  std::vector<std::string> Files;
  for (const auto& E : std::filesystem::directory_iterator(Dir + "reg")) Files.push_back(E.path().filename());
  std::sort(Files.begin(), Files.end());
  EXPECT_EQ(Files, (std::vector<std::string>{"HKEY_CURRENT_USER.hive", "HKEY_CURRENT_USER.hive.lock"}));
}

TEST_F(RegistryStore, DamagedHivesAreReportedWithTheirLine) {
  const std::string H = "QORVEL registry hive 1\n";
  struct TCase {
    std::string Text;
    std::string Expected;
  };
  const std::vector<TCase> Cases = {
      {"QORVEL registry hive 2\n", "line 1: not a registry hive"},
      {H + "[A]\nx=1", "line 3: last line has no end"},
      {H + "x=1\n", "line 2: value before any key"},
      {H + "[A]\nno equals sign\n", "line 3: value line without '='"},
      {H + "[A\n", "line 2: key line without ']'"},
      {H + "[]\n", "line 2: malformed key path"},
      {H + "[A\\\\B]\n", "line 2: malformed key path"},
      {H + "[A]\n[a]\n", "line 3: key listed twice"},
      {H + "[A]\nx=1\nX=2\n", "line 4: value listed twice in its key"},
      {H + "[A]\nx=%4\n", "line 3: incomplete escape"},
      {H + "[A]\nx=%G0\n", "line 3: bad escape"},
      {H + "[A]\nx=a\tb\n", "line 3: unescaped control or reserved character"},
      {H + std::string(MaxHiveSize, '#'), "line 0: larger than"},
  };
  for (const TCase& C : Cases) {
    WriteHive(Machine, C.Text);
    TRegistry R(Machine);
    // The message has to be compared too, so the exception is caught here by hand.
    try {
      R.OpenKey("A", false);
      // Cuts the text, since one case is larger than MaxHiveSize.
      ADD_FAILURE() << "read: " << C.Text.substr(0, 60);
    } catch (const ERegistryError& E) {
      const std::string Message = E.Message();
      EXPECT_NE(Message.find("HKEY_LOCAL_MACHINE.hive is damaged at " + C.Expected), std::string::npos) << Message;
    }
  }
  // A damaged hive is never overwritten by a write that could not read it.
  WriteHive(Machine, H + "x=1\n");
  TRegistry R(Machine);
  // Passing true asks for the key to be created, which would need a write; the damaged file must
  // stay byte for byte as it was.
  EXPECT_THROW(R.OpenKey("B", true), ERegistryError);
  EXPECT_EQ(HiveText(Machine), H + "x=1\n");
}

// Two programs writing the same hive at once lose none of each other's
// values: each change reads, edits and replaces the hive under its lock.
TEST_F(RegistryStore, ConcurrentWritersKeepEveryValue) {
  constexpr int Writers = 2, Values = 40;
  // Creates the key beforehand, because the children open it without creating it. This value is
  // also the extra one in the final count: 2 * 40 + 1 = 81.
  Put(User, "Software\\Shared", "Seed", "0");
  std::vector<pid_t> Children;
  for (int W = 0; W < Writers; ++W) {
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      // The child must leave through _exit on each path. Returning or throwing would carry it on
      // into the test framework and the fixture's TearDown, which deletes the folder the other
      // processes still use.
      try {
        TRegistry R(User);
        if (!R.OpenKey("Software\\Shared", false)) ::_exit(1);
        // The names carry the writer's number, so the two children never write the same value and
        // a lost update shows as a missing name.
        for (int V = 0; V < Values; ++V) R.WriteString("W" + std::to_string(W) + "-" + std::to_string(V), "x");
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    Children.push_back(Child);
  }
  // Both writers must have ended before the values are counted; an exit code other than 0 means a
  // child could not open or write.
  for (const pid_t Child : Children) {
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  }
  TRegistry R(User);
  ASSERT_TRUE(R.OpenKey("Software\\Shared", false));
  EXPECT_EQ(R.GetValueNames().size(), size_t(Writers * Values + 1));
}

TEST_F(RegistryStore, TheFolderMustBeSet) {
  ::unsetenv(RegistryDirVariable);
  // Creating the object works without the folder; the error comes when a key is opened.
  TRegistry R;
  EXPECT_THROW(R.OpenKey("A", false), ERegistryError);
}

}  // namespace
}  // namespace qorvel
