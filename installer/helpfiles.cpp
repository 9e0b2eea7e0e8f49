/*
 * Installs or removes one help file of an IDE and its registry entries, driven by program
 * arguments. Both runs work out the target from the IDE key's RootDir under the local machine,
 * then handle the file, then the value under the local machine and the current user. Each shows
 * its progress in the form and ends by terminating the application, on early exits too.
 */
#include "installer/helpfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <system_error>

#include "host/atomicfile.h"
#include "host/registry.h"

namespace qorvel {

namespace {

constexpr TRegistryRoot Machine = TRegistryRoot::HKEY_LOCAL_MACHINE;
constexpr TRegistryRoot User = TRegistryRoot::HKEY_CURRENT_USER;
// Appended directly to the IDE key, hence the leading backslash.
constexpr const char* HelpListKey = "\\Help\\HtmlHelp1Files";

// An empty folder stays empty, so a name joined to it remains relative and does not turn into a
// path from the root.
std::string WithSeparator(const std::string& Folder) {
  return Folder.empty() || Folder.back() == '/' ? Folder : Folder + '/';
}

// Where the help file goes, from the IDE key's "RootDir" under the local
// machine; empty when the key or the value is missing.
std::string HelpTarget(const std::string& IdeKey, const std::string& FileName) {
  TRegistry Registry(Machine);
  if (IdeKey.empty() || !Registry.OpenKey(IdeKey, false)) return std::string();
  const std::string RootDir = Registry.ReadString("RootDir");
  if (RootDir.empty()) return std::string();
  return HelpFolder(RootDir) + "/" + FileName;
}

}  // namespace

bool IsBareFileName(const std::string& Name) {
  // The length 3 puts the zero byte into the searched set. Without separators the name stays a
  // direct entry of the folder it is joined to.
  return !Name.empty() && Name != "." && Name != ".." && Name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// "/ide" and "/ide/" both give "/ide/help/doc".
std::string HelpFolder(const std::string& RootDir) { return WithSeparator(RootDir) + "help/doc"; }

bool CopyFileReplacing(const std::string& Source, const std::string& Target) {
  const int In = ::open(Source.c_str(), O_RDONLY | O_CLOEXEC);
  if (In < 0) return false;
  bool Copied = true;
  try {
    // The callback fills the replacement through the descriptor it is given and returns true only
    // when the source was read to its end.
    ReplaceFileAtomically(Target, 0644, [In](int Out) {
      char Buffer[65536];
      for (;;) {
        const ssize_t N = ::read(In, Buffer, sizeof(Buffer));
        // A read interrupted by a signal is repeated; other errors end the copy.
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return N == 0;
        if (!WriteAllBytes(Out, Buffer, static_cast<size_t>(N))) return false;
      }
    });
  } catch (const std::system_error&) {
    // Swallowing the error here lets control reach the close below, so the source descriptor is
    // not leaked.
    Copied = false;
  }
  ::close(In);
  return Copied;
}

// Uses arguments 2 to 6, so the caller must supply them all.
void RunHelpInstaller(const TProgramArguments& Args, TApplication& App, TMainForm& Form, std::ostream& Diagnostics) {
  Form.ProgressLabel->Caption = "Installing the RAD IDE " + Args[2] + " HTML Help Files...";
  // Handles waiting messages so the new caption can appear before the work blocks the loop.
  App.ProcessMessages();
  try {
    const std::string ValueName = Args[3], SourceFolder = Args[4], FileName = Args[5], IdeKey = Args[6];
    if (!IsBareFileName(FileName)) {
      // The early returns skip the Terminate at the end, so each one has to call it itself.
      App.Terminate();
      return;
    }
    const std::string Target = HelpTarget(IdeKey, FileName);
    if (Target.empty()) {
      App.Terminate();
      return;
    }
    CopyFileReplacing(WithSeparator(SourceFolder) + FileName, Target);  // a failed copy still registers the file
    TRegistry Registry;
    for (const TRegistryRoot Root : {Machine, User}) {
      Registry.SetRootKey(Root);
      // The list key is not created here. When it is missing under the local machine, the loop
      // stops and the current user is not tried either.
      if (!Registry.OpenKey(IdeKey + HelpListKey, false)) break;
      Registry.WriteString(ValueName, Target);
      Registry.CloseKey();
    }
  } catch (const ERegistryError& E) {
    // A registry error is reported but not passed on, so the application still terminates. Entries
    // written before it stay.
    Diagnostics << "helpinstaller: " << E.Message() << '\n';
  }
  App.Terminate();
}

// Reads the same argument positions as the installer, leaving out the source folder in 4.
void RunHelpRemover(const TProgramArguments& Args, TApplication& App, TMainForm& Form, std::ostream& Diagnostics) {
  Form.ProgressLabel->Caption = "Uninstalling the RAD IDE " + Args[2] + " HTML Help Files...";
  App.ProcessMessages();
  try {
    const std::string ValueName = Args[3], FileName = Args[5], IdeKey = Args[6];
    if (!IsBareFileName(FileName)) {
      App.Terminate();
      return;
    }
    // The target is computed again, not read from the registered value, so RootDir must still be
    // what it was at installation for the same file to be found.
    const std::string Target = HelpTarget(IdeKey, FileName);
    if (Target.empty()) {
      App.Terminate();
      return;
    }
    ::unlink(Target.c_str());  // a file already gone is fine
    TRegistry Registry;
    for (const TRegistryRoot Root : {Machine, User}) {
      Registry.SetRootKey(Root);
      if (!Registry.OpenKey(IdeKey + HelpListKey, false)) break;
      // Runs even if the file could not be removed, as the result of unlink is not looked at.
      Registry.DeleteValue(ValueName);
      Registry.CloseKey();
    }
  } catch (const ERegistryError& E) {
    Diagnostics << "helpremover: " << E.Message() << '\n';
  }
  App.Terminate();
}

}  // namespace qorvel
