// The installer programs' jobs against a scratch registry: the search-path
// edit in every position and letter case, the options flag, and help files
// installed into and removed from both roots; then the built programs with
// real command lines.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/registry.h"
#include "host/tests/scratchregistry.h"
#include "installer/helpfiles.h"
#include "installer/keyremover.h"
#include "installer/progressform.h"

extern char** environ;

namespace qorvel {
namespace {

constexpr TRegistryRoot User = TRegistryRoot::HKEY_CURRENT_USER;
constexpr TRegistryRoot Machine = TRegistryRoot::HKEY_LOCAL_MACHINE;
const std::string PathKey = "Software\\Vendor\\IDE\\22.0\\Library";
const std::string OptionsKey = "Software\\Vendor\\IDE\\22.0\\Globals";
const std::string IdeKey = "Software\\Vendor\\IDE\\22.0";
const std::string HelpList = IdeKey + "\\Help\\HtmlHelp1Files";

class InstallerTest : public ScratchRegistryTest {
protected:
  // Runs one job as its program would, returning what it said on errors.
  template <typename F>
  std::string Run(F Job, std::vector<std::string> Args, const std::string& Image = "HelpImage") {
    TApplication App;
    TMainForm Form(Image);
    Form.FormCreate(App);
    std::ostringstream Diagnostics;
    Job(TProgramArguments(std::move(Args)), App, Form, Diagnostics);
    EXPECT_TRUE(App.Terminated());
    Progress = Form.ProgressLabel->Caption;
    return Diagnostics.str();
  }
  std::string RemoveKey(const std::vector<std::string>& Args) { return Run(RunKeyRemover, Args, "RepositoryImage"); }

  static void WriteFile(const std::string& Path, const std::string& Text) {
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    std::ofstream(Path, std::ios::binary) << Text;
  }
  static std::string ReadFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  }
  // An IDE installed at Dir/ide (RootDir as given), its help folder made,
  // its help lists under both roots, and the help file in Dir/src.
  void InstallIde(const std::string& RootDirSuffix = "/") {
    Put(Machine, IdeKey, "RootDir", Dir + "ide" + RootDirSuffix);
    std::filesystem::create_directories(Dir + "ide/help/doc");
    Put(Machine, HelpList, "Other", "/elsewhere/other.chm");
    Put(User, HelpList, "Other", "/elsewhere/other.chm");
    WriteFile(Dir + "src/qorvel.chm", "help text");
  }
  std::vector<std::string> HelpArgs(const std::string& FileName = "qorvel.chm") {
    return {"unused", "22.0", "QORVEL", Dir + "src", FileName, IdeKey};
  }
  std::string Target() const { return Dir + "ide/help/doc/qorvel.chm"; }

  std::string Progress;
};

TEST_F(InstallerTest, SearchPathLosesTheFolderInEveryPositionAndCaseOnly) {
  struct TCase {
    std::string Before, Folder, After;
  };
  const std::vector<TCase> Cases = {
      {"a;C:\\Lib;b;c:\\lib", "C:\\LIB", "a;b"},
      {"C:\\Lib;a;b", "c:\\lib", "a;b"},                           // first
      {"a;b;C:\\LIB\\", "C:\\Lib", "a;b"},                         // last, trailing separator
      {"a;c:\\lib", "C:\\Lib\\", "a"},                             // trailing separator in the argument
      {"C:\\Lib", "C:\\Lib", ""},                                  // only entry
      {"/opt/Qorvel/lib//;/opt/qorvel/libs;/opt", "/opt/qorvel/LIB", "/opt/qorvel/libs;/opt"},
      {"a;;C:\\Lib;;b", "C:\\Lib", "a;;;b"},                       // empty entries stay
      {"a;b;", "C:\\Lib", "a;b"},                                  // absent: only the trailing ';' goes
      {" C:\\Lib;C:\\Lib ;C:\\Lib2;C:\\Lib\\Sub", "C:\\Lib", " C:\\Lib;C:\\Lib ;C:\\Lib2;C:\\Lib\\Sub"},
      {"a;;b", "", "a;;b"},                                        // an empty folder names nothing
      {"/;a", "/", "a"},                                           // the root is a folder too
      {"\xe9t\xe9;b", "\xc9T\xc9", "b"},                           // letter case beyond ASCII
  };
  for (const TCase& C : Cases) {
    Put(User, PathKey, "Search Path", C.Before);
    EXPECT_EQ(RemoveKey({"Pascal", "22.0", C.Folder, PathKey}), "");
    EXPECT_EQ(Get(User, PathKey, "Search Path"), C.After) << C.Before << " - " << C.Folder;
  }
  EXPECT_EQ(Get(User, OptionsKey, "ForceEnvOptionsUpdate"), "<no key>");  // no fifth argument
  EXPECT_EQ(Progress, "Updating the Pascal IDE 22.0 Environment...");
}

TEST_F(InstallerTest, KeyRemoverOptionsFlagAndMissingKeys) {
  // A missing search-path key: nothing is written, not even the flag.
  Put(User, OptionsKey, "Other", "x");
  const std::string Before = HiveText(User);
  RemoveKey({"Pascal", "22.0", "C:\\Lib", PathKey, OptionsKey});
  EXPECT_EQ(HiveText(User), Before);
  RemoveKey({"Pascal", "22.0", "C:\\Lib", "", OptionsKey});  // no key at all
  EXPECT_EQ(HiveText(User), Before);

  // The key without the value: the value stays absent, the flag is set.
  Put(User, PathKey, "Browsing Path", "C:\\Lib");
  RemoveKey({"Pascal", "22.0", "C:\\Lib", PathKey, OptionsKey});
  EXPECT_EQ(Get(User, PathKey, "Search Path"), "<no value>");
  EXPECT_EQ(Get(User, PathKey, "Browsing Path"), "C:\\Lib");
  EXPECT_EQ(Get(User, OptionsKey, "ForceEnvOptionsUpdate"), "1");

  // A missing options key is not created; the search path is still edited.
  Put(User, PathKey, "Search Path", "C:\\Lib;a");
  RemoveKey({"Pascal", "22.0", "C:\\Lib", PathKey, "Software\\Missing"});
  EXPECT_EQ(Get(User, PathKey, "Search Path"), "a");
  EXPECT_FALSE(TRegistry(User).KeyExists("Software\\Missing"));

  // A damaged hive is described and left as it was.
  WriteHive(User, "garbage\n");
  EXPECT_NE(RemoveKey({"Pascal", "22.0", "C:\\Lib", PathKey}).find("is damaged at line 1"), std::string::npos);
  EXPECT_EQ(HiveText(User), "garbage\n");
}

TEST_F(InstallerTest, ProgressTexts) {
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"pascal", "Updating the Pascal IDE 9 Environment..."},
      {"CPPIDE", "Updating the C++ IDE 9 Environment..."},
      {"DSCppUni", "Updating the Developer Studio IDE 9 Environment..."},
      {"rspascalwin64uni", "Updating the RAD IDE 9 Environment..."},
      {"RSCpp", "Updating the RAD IDE 9 Environment..."},
      {"Basic", ""},
  };
  for (const auto& [Personality, Text] : Cases) EXPECT_EQ(KeyRemoverProgressText(Personality, "9"), Text);
  Run(RunHelpInstaller, {"", "9"});
  EXPECT_EQ(Progress, "Installing the RAD IDE 9 HTML Help Files...");
  Run(RunHelpRemover, {"", "9"});
  EXPECT_EQ(Progress, "Uninstalling the RAD IDE 9 HTML Help Files...");
}

TEST_F(InstallerTest, HelpFilesInstallAndRemoveInBothRoots) {
  for (const std::string Suffix : {"/", ""}) {  // RootDir with and without its trailing separator
    InstallIde(Suffix);
    EXPECT_EQ(Run(RunHelpInstaller, HelpArgs()), "");
    EXPECT_EQ(ReadFile(Target()), "help text");
    EXPECT_EQ(Get(Machine, HelpList, "qorvel"), Target());
    EXPECT_EQ(Get(User, HelpList, "QORVEL"), Target());
    EXPECT_EQ(Get(User, HelpList, "Other"), "/elsewhere/other.chm");

    WriteFile(Dir + "src/qorvel.chm", "newer help");  // a second install replaces the file
    Run(RunHelpInstaller, HelpArgs());
    EXPECT_EQ(ReadFile(Target()), "newer help");

    for (int Pass = 0; Pass < 2; ++Pass) {  // the second run finds nothing and ends normally
      EXPECT_EQ(Run(RunHelpRemover, HelpArgs()), "");
      EXPECT_FALSE(std::filesystem::exists(Target()));
      EXPECT_EQ(Get(Machine, HelpList, "QORVEL"), "<no value>");
      EXPECT_EQ(Get(User, HelpList, "QORVEL"), "<no value>");
      EXPECT_EQ(Get(User, HelpList, "Other"), "/elsewhere/other.chm");
    }
  }
}

TEST_F(InstallerTest, HelpFileNameMustBeBare) {
  InstallIde();
  WriteFile(Dir + "ide/help/x", "outside the help folder");
  WriteFile(Dir + "src/../x", "source outside");
  const std::string MachineBefore = HiveText(Machine), UserBefore = HiveText(User);
  for (const std::string& Name :
       std::vector<std::string>{"../x", "..", ".", "", "doc/x", "..\\x", std::string("x\0y", 3)}) {
    Run(RunHelpInstaller, HelpArgs(Name));
    Run(RunHelpRemover, HelpArgs(Name));
    EXPECT_EQ(ReadFile(Dir + "ide/help/x"), "outside the help folder") << Name;
    EXPECT_EQ(HiveText(Machine), MachineBefore) << Name;
    EXPECT_EQ(HiveText(User), UserBefore) << Name;
  }
  EXPECT_TRUE(IsBareFileName("qorvel.chm"));
  EXPECT_TRUE(IsBareFileName("..chm"));
}

TEST_F(InstallerTest, HelpJobsStopWhereTheyFail) {
  // No IDE key, or an empty RootDir: nothing happens.
  WriteFile(Dir + "src/qorvel.chm", "help text");
  Run(RunHelpInstaller, HelpArgs());
  EXPECT_FALSE(std::filesystem::exists(RegistryHiveFile(Machine)));
  Put(Machine, IdeKey, "RootDir", "");
  Put(Machine, HelpList, "Other", "x");
  const std::string Before = HiveText(Machine);
  Run(RunHelpInstaller, HelpArgs());
  EXPECT_EQ(HiveText(Machine), Before);

  // A help folder that does not exist: the copy fails, the lists are written.
  Put(Machine, IdeKey, "RootDir", Dir + "ide");
  Put(User, HelpList, "Other", "x");
  Run(RunHelpInstaller, HelpArgs());
  EXPECT_FALSE(std::filesystem::exists(Target()));
  EXPECT_EQ(Get(Machine, HelpList, "QORVEL"), Target());
  EXPECT_EQ(Get(User, HelpList, "QORVEL"), Target());

  // No help list under the local machine: the file is copied (installer) or
  // deleted (remover), and the current user is never touched.
  std::filesystem::create_directories(Dir + "ide/help/doc");
  std::filesystem::remove(RegistryHiveFile(Machine));
  Put(Machine, IdeKey, "RootDir", Dir + "ide");
  std::filesystem::remove(RegistryHiveFile(User));
  Put(User, HelpList, "Other", "x");
  const std::string UserBefore = HiveText(User);
  Run(RunHelpInstaller, HelpArgs());
  EXPECT_EQ(ReadFile(Target()), "help text");
  EXPECT_EQ(HiveText(User), UserBefore);
  Run(RunHelpRemover, HelpArgs());
  EXPECT_FALSE(std::filesystem::exists(Target()));
  EXPECT_EQ(HiveText(User), UserBefore);
}

// Keys are opened with full access: a user who may only read the local
// machine's hive stops before copying anything.
TEST_F(InstallerTest, ReadOnlyMachineHiveStopsTheHelpInstaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as an unprivileged user";
  InstallIde();
  const std::string MachineBefore = HiveText(Machine), UserBefore = HiveText(User);
  namespace fs = std::filesystem;
  for (const auto& E : fs::recursive_directory_iterator(Dir))
    fs::permissions(E.path(), E.is_directory() ? fs::perms(0755) : fs::perms(0644));
  fs::permissions(Dir, fs::perms(0755));
  fs::permissions(Dir + "ide/help/doc", fs::perms(0777));  // the copy itself would succeed
  fs::permissions(RegistryHiveFile(User), fs::perms(0666));
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    TRegistry Probe(Machine, TRegistryAccess::KEY_READ);
    try {
      if (!Probe.OpenKey(IdeKey, false)) ::_exit(3);  // the test tree is not reachable for this user
    } catch (...) {
      ::_exit(3);
    }
    TApplication App;
    TMainForm Form("HelpImage");
    std::ostringstream Diagnostics;
    RunHelpInstaller(TProgramArguments(HelpArgs()), App, Form, Diagnostics);
    ::_exit(App.Terminated() && Diagnostics.str().empty() ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  if (WEXITSTATUS(Status) == 3) GTEST_SKIP() << "the test folder is not readable by an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_FALSE(std::filesystem::exists(Target()));
  EXPECT_EQ(HiveText(Machine), MachineBefore);
  EXPECT_EQ(HiveText(User), UserBefore);
}

TEST(InstallerForm, ProgressWindowLayout) {
  TApplication App;
  App.Icon = "APPICON";
  TMainForm Form("RepositoryImage");
  Form.FormCreate(App);
  EXPECT_EQ(Form.BorderStyle, TFormBorderStyle::bsNone);
  EXPECT_FALSE(Form.BorderIcons);
  EXPECT_EQ(Form.FormStyle, TFormStyle::fsStayOnTop);
  EXPECT_EQ(Form.Position, TPosition::poScreenCenter);
  EXPECT_EQ(Form.ClientWidth, 421);
  EXPECT_EQ(Form.ClientHeight, 65);
  EXPECT_EQ(Form.FontName, "MS Sans Serif");
  EXPECT_EQ(Form.FontSize, 8);
  EXPECT_EQ(Form.Icon, "APPICON");
  auto Bounds = [&](const char* Name) {
    const TControl* C = Form.FindControl(Name);
    return C ? std::vector<int>{C->Left, C->Top, C->Width, C->Height} : std::vector<int>{};
  };
  EXPECT_EQ(Bounds("Bevel"), (std::vector<int>{0, 0, 421, 65}));
  EXPECT_EQ(Bounds("RepositoryImage"), (std::vector<int>{8, 8, 57, 49}));
  EXPECT_EQ(Bounds("ProgressLabel"), (std::vector<int>{80, 24, 329, 17}));
  EXPECT_EQ(Form.Bevel->Style, TBevelStyle::bsRaised);
  EXPECT_EQ(Form.Image->Picture, "APPICON");
  EXPECT_TRUE(Form.Image->Center);
  EXPECT_EQ(Form.ProgressLabel->Alignment, TAlignment::taCenter);
  EXPECT_TRUE(Form.ProgressLabel->WordWrap);
  EXPECT_FALSE(Form.ProgressLabel->AutoSize);
  EXPECT_EQ(Form.ProgressLabel->Caption, "");
}

// The built programs with real command lines.
class InstallerPrograms : public InstallerTest {
protected:
  int Spawn(std::string Program, std::vector<std::string> Args) {
    std::vector<char*> Argv{Program.data()};
    for (std::string& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    pid_t Pid = 0;
    if (posix_spawn(&Pid, Program.c_str(), nullptr, nullptr, Argv.data(), environ) != 0) return -1;
    int Status = 0;
    if (waitpid(Pid, &Status, 0) != Pid) return -1;
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }
};

TEST_F(InstallerPrograms, CommandLines) {
  if (std::getenv("QORVEL_TEST_EMULATED")) GTEST_SKIP() << "child programs do not start under the emulator";
  Put(User, PathKey, "Search Path", "a;/opt/qorvel/lib/;b");
  EXPECT_EQ(Spawn(QORVEL_KEYREMOVER, {"RSPascal", "22.0", "/OPT/qorvel/lib", PathKey, OptionsKey}), 0);
  EXPECT_EQ(Get(User, PathKey, "Search Path"), "a;b");
  EXPECT_EQ(Spawn(QORVEL_KEYREMOVER, {}), 0);  // no arguments: nothing to do, a normal end

  InstallIde();
  EXPECT_EQ(Spawn(QORVEL_HELPINSTALLER, HelpArgs()), 0);
  EXPECT_EQ(ReadFile(Target()), "help text");
  EXPECT_EQ(Get(User, HelpList, "QORVEL"), Target());
  EXPECT_EQ(Spawn(QORVEL_HELPREMOVER, HelpArgs()), 0);
  EXPECT_FALSE(std::filesystem::exists(Target()));
  EXPECT_EQ(Get(Machine, HelpList, "QORVEL"), "<no value>");
}

}  // namespace
}  // namespace qorvel
