/*
 * RunKeyRemover shows the progress text, edits the search path value and then sets the reload
 * flag, ending the application whether or not a key opens or the registry reports an error. The
 * edit is plain string work: split at semicolons, compare entries as folded keys, join what is
 * left. One registry object serves both keys in turn, so the first is closed before the second is
 * opened.
 */
#include "installer/keyremover.h"

#include <ostream>

#include "host/registry.h"

namespace qorvel {

namespace {

bool IsSeparator(char C) { return C == '\\' || C == '/'; }

// A folder in the form in which two folders compare.
std::string FolderKey(const std::string& Folder) {
  // "C:\Lib\\" and "c:\lib" both come out as one key, because trailing separators are cut before
  // folding.
  size_t End = Folder.size();
  while (End > 1 && IsSeparator(Folder[End - 1])) --End;  // a lone separator is the root
  return RegistryFold(Folder.substr(0, End));
}

}  // namespace

std::string KeyRemoverProgressText(const std::string& Personality, const std::string& Version) {
  struct TGroup {
    std::vector<const char*> Personalities;
    const char* Ide;
  };
  static const TGroup Groups[] = {
      {{"Pascal"}, "Pascal IDE"},
      {{"CppIDE"}, "C++ IDE"},
      {{"DSPascal", "DSPascalUni", "DSCpp", "DSCppUni"}, "Developer Studio IDE"},
      {{"RSPascal", "RSPascalUni", "RSCpp", "RSCppUni", "RSPascalNet", "RSPascalWin32", "RSPascalWin32Uni",
        "RSCppWin32", "RSCppWin32Uni", "RSPascalWin64", "RSPascalWin64Uni", "RSCppWin64", "RSCppWin64Uni"},
       "RAD IDE"},
  };
  const std::string Key = RegistryFold(Personality);
  for (const TGroup& G : Groups)
    for (const char* P : G.Personalities)
      if (RegistryFold(P) == Key) return std::string("Updating the ") + G.Ide + " " + Version + " Environment...";
  return std::string();
}

bool SameFolder(const std::string& A, const std::string& B) { return FolderKey(A) == FolderKey(B); }

std::vector<std::string> SplitSearchPath(const std::string& Value) {
  std::vector<std::string> Entries;
  size_t Start = 0;
  for (;;) {
    const size_t Semi = Value.find(';', Start);
    // "a;;b;" gives "a", "" and "b": after the last semicolon Start equals the size, so nothing
    // more is added. An empty value gives no entries.
    if (Semi == std::string::npos) {
      if (Start < Value.size()) Entries.push_back(Value.substr(Start));
      return Entries;
    }
    Entries.push_back(Value.substr(Start, Semi - Start));
    Start = Semi + 1;
  }
}

std::string RemoveFromSearchPath(const std::string& Value, const std::string& Folder) {
  std::string Joined;
  // A flag rather than a test of Joined for emptiness: with ";a" the first entry is empty, and its
  // semicolon would be lost.
  bool First = true;
  for (const std::string& Entry : SplitSearchPath(Value)) {
    // Without the check for an empty Folder, the empty entry in "a;;b" would match and be dropped.
    if (!Folder.empty() && SameFolder(Entry, Folder)) continue;
    if (!First) Joined += ';';
    Joined += Entry;
    First = false;
  }
  return Joined;
}

void RunKeyRemover(const TProgramArguments& Args, TApplication& App, TMainForm& Form, std::ostream& Diagnostics) {
  Form.ProgressLabel->Caption = KeyRemoverProgressText(Args[1], Args[2]);
  App.ProcessMessages();
  try {
    const std::string Folder = Args[3], PathKey = Args[4], OptionsKey = Args[5];
    TRegistry Registry(TRegistryRoot::HKEY_CURRENT_USER);
    // An empty key would be the root itself, which holds no search path.
    if (PathKey.empty() || !Registry.OpenKey(PathKey, false)) {
      App.Terminate();
      return;
    }
    // An absent value stays absent: there is nothing to take out of it.
    if (Registry.ValueExists("Search Path"))
      Registry.WriteString("Search Path", RemoveFromSearchPath(Registry.ReadString("Search Path"), Folder));
    Registry.CloseKey();
    if (!OptionsKey.empty() && Registry.OpenKey(OptionsKey, false)) {
      Registry.WriteString("ForceEnvOptionsUpdate", "1");
      Registry.CloseKey();
    }
  } catch (const ERegistryError& E) {
    // A failed path edit lands here without reaching the flag, and the application still ends
    // below.
    Diagnostics << "keyremover: " << E.Message() << '\n';
  }
  App.Terminate();
}

}  // namespace qorvel
