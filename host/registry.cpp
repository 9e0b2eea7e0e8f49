/*
 * Keeps a registry as one text file per root, in a folder named by an environment variable. An
 * open key is just a remembered path: each read loads and parses the hive afresh, so changes by
 * other programs are seen. Writers take THiveLock, load, change the hive in memory and save it, in
 * that order, so that no update made in between is lost. Keys and values are looked up by
 * upper-cased names while the original spelling is stored beside them.
 */
#include "host/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "host/atomicfile.h"

namespace qorvel {

namespace {

// The hive's text: a header line, then for each key a line "[path]" and a
// line "name=data" for each of its values. Bytes that would break a line
// apart (controls, '%', '=', '[', ']') are written as %XX.
constexpr const char* HiveHeader = "QORVEL registry hive 1";

// The fixed Windows-1252 upper-case mapping that the engine's locale 0 uses;
// host code cannot reach the engine's table, and names here must fold the
// same way file and table names do.
constexpr std::array<uint8_t, 256> MakeUpperTable() {
  std::array<uint8_t, 256> T{};
  for (int I = 0; I < 256; ++I) T[I] = static_cast<uint8_t>(I);
  for (int C = 'a'; C <= 'z'; ++C) T[C] = static_cast<uint8_t>(C - 32);
  // 0xF7 is the division sign, which has no upper-case partner although it sits among the accented
  // letters. The assignments after the loop are letters whose capitals do not lie 32 below.
  for (int C = 0xE0; C <= 0xFE; ++C)
    if (C != 0xF7) T[C] = static_cast<uint8_t>(C - 32);
  T[0x9A] = 0x8A;
  T[0x9C] = 0x8C;
  T[0x9E] = 0x8E;
  T[0xFF] = 0x9F;
  return T;
}
constexpr std::array<uint8_t, 256> UpperTable = MakeUpperTable();

// Writer and reader share this test. Adding a character to it makes existing hives that contain it
// bare fail as damaged. Bytes from 0x80 up and the backslash are written as they are.
bool NeedsEscape(unsigned char C) { return C < 0x20 || C == 0x7F || C == '%' || C == '=' || C == '[' || C == ']'; }

void AppendEscaped(std::string& Out, const std::string& Text) {
  static const char Hex[] = "0123456789ABCDEF";
  for (const char Ch : Text) {
    const auto C = static_cast<unsigned char>(Ch);
    if (NeedsEscape(C)) {
      Out += '%';
      Out += Hex[C >> 4];
      Out += Hex[C & 15];
    } else {
      Out += Ch;
    }
  }
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

[[noreturn]] void Damaged(const std::string& Source, size_t Line, const std::string& What) {
  throw ERegistryError("Registry hive " + Source + " is damaged at line " + std::to_string(Line) + ": " + What);
}

// Decodes an escaped field; a bare byte that should have been escaped or a
// bad escape is damage.
std::string Unescape(const char* Begin, const char* End, const std::string& Source, size_t Line) {
  std::string Out;
  Out.reserve(static_cast<size_t>(End - Begin));
  for (const char* P = Begin; P < End; ++P) {
    const auto C = static_cast<unsigned char>(*P);
    if (C == '%') {
      // An escape takes three characters, so this check must come before P[1] and P[2] are read.
      if (End - P < 3) Damaged(Source, Line, "incomplete escape");
      const int Hi = HexDigit(P[1]), Lo = HexDigit(P[2]);
      if (Hi < 0 || Lo < 0) Damaged(Source, Line, "bad escape");
      Out += static_cast<char>(Hi * 16 + Lo);
      P += 2;
    } else if (NeedsEscape(C)) {
      Damaged(Source, Line, "unescaped control or reserved character");
    } else {
      Out += static_cast<char>(C);
    }
  }
  return Out;
}

std::string RegistryDir() {
  const char* Dir = std::getenv(RegistryDirVariable);
  if (!Dir || !*Dir) throw ERegistryError(std::string("The registry folder is not set (") + RegistryDirVariable + ")");
  std::string D = Dir;
  // The slash at the end lets callers append a file name and later recover the folder by cutting
  // at the last slash.
  if (D.back() != '/') D += '/';
  return D;
}

std::string ErrnoText(int Error) { return std::strerror(Error); }

// Serialises the read-change-write of one hive between processes: a write
// lock on the first byte of a lock file beside it, tried without blocking
// and retried with a sleep for a few seconds.
class THiveLock {
public:
  // The lock sits on a separate file because saving replaces the hive by a rename, which would
  // leave a lock on the old file. It belongs to the open file description, so two THiveLock
  // objects exclude each other even within one process; taking a second one for the same root
  // while holding the first waits and then throws.
  explicit THiveLock(TRegistryRoot Root) {
    const std::string File = RegistryHiveFile(Root) + ".lock";
    const std::string Dir = File.substr(0, File.rfind('/') + 1);
    if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw ERegistryError("Cannot create registry folder " + Dir + ": " + ErrnoText(errno));
    FFd = ::open(File.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (FFd < 0) throw ERegistryError("Cannot open registry lock " + File + ": " + ErrnoText(errno));
    // The braces zero the structure; this kind of lock requires l_pid to be 0.
    struct flock Lock {};
    Lock.l_type = F_WRLCK;
    Lock.l_whence = SEEK_SET;
    Lock.l_start = 0;
    Lock.l_len = 1;
    // Up to 500 sleeps of 10 ms, about five seconds. An interrupted call is retried like a held
    // lock; other errors end the loop at once.
    for (int Try = 0;; ++Try) {
      if (::fcntl(FFd, F_OFD_SETLK, &Lock) == 0) return;
      // Saved before close, which may change errno. The descriptor is closed by hand because the
      // destructor does not run when a constructor throws.
      const int Error = errno;
      if ((Error != EAGAIN && Error != EACCES && Error != EINTR) || Try >= LockTries) {
        ::close(FFd);
        throw ERegistryError("Cannot lock registry hive " + File + ": " +
                             (Try >= LockTries ? std::string("held by another program") : ErrnoText(Error)));
      }
      ::usleep(LockSleepMicroseconds);
    }
  }
  ~THiveLock() { ::close(FFd); }  // closing the description lets the lock go
  THiveLock(const THiveLock&) = delete;
  THiveLock& operator=(const THiveLock&) = delete;

private:
  static constexpr int LockTries = 500;
  static constexpr useconds_t LockSleepMicroseconds = 10000;
  int FFd = -1;
};

}  // namespace

std::string RegistryFold(const std::string& Name) {
  std::string Out = Name;
  for (char& C : Out) C = static_cast<char>(UpperTable[static_cast<unsigned char>(C)]);
  return Out;
}

// Drops empty parts, so "\Software\\App\" becomes "Software\App" and a path of backslashes alone
// becomes empty, which stands for the root. Applying it twice changes nothing, and Parse uses that
// to recognise a well-formed path.
std::string RegistryKeyPath(const std::string& Key) {
  std::string Out;
  size_t I = 0;
  while (I < Key.size()) {
    const size_t J = Key.find('\\', I);
    const size_t End = J == std::string::npos ? Key.size() : J;
    if (End > I) {
      if (!Out.empty()) Out += '\\';
      Out.append(Key, I, End - I);
    }
    I = End + 1;
  }
  return Out;
}

// --- The hive in memory ---

TRegistryHive TRegistryHive::Parse(const std::string& Text, const std::string& Source) {
  if (Text.size() > MaxHiveSize) Damaged(Source, 0, "larger than " + std::to_string(MaxHiveSize) + " bytes");
  TRegistryHive Hive;
  if (Text.empty()) return Hive;  // a hive that was never written holds nothing
  TKey* Current = nullptr;
  size_t Line = 0;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    ++Line;
    size_t Eol = Text.find('\n', Pos);
    // Serialize ends each line with a newline, so a last line without one points to a file that
    // was cut short.
    if (Eol == std::string::npos) Damaged(Source, Line, "last line has no end");
    const char* B = Text.data() + Pos;
    const char* E = Text.data() + Eol;
    Pos = Eol + 1;
    if (Line == 1) {
      if (std::string(B, E) != HiveHeader) Damaged(Source, Line, "not a registry hive");
      continue;
    }
    // A name that starts with '[' is stored as %5B, so a bare bracket here can only open a key
    // line.
    if (B < E && *B == '[') {
      if (E - B < 2 || E[-1] != ']') Damaged(Source, Line, "key line without ']'");
      const std::string Path = Unescape(B + 1, E - 1, Source, Line);
      if (Path.empty() || Path != RegistryKeyPath(Path)) Damaged(Source, Line, "malformed key path");
      // The comparison is on folded names, so "[App]" and "[APP]" count as the same key listed
      // twice.
      auto [It, Added] = Hive.FKeys.try_emplace(RegistryFold(Path));
      if (!Added) Damaged(Source, Line, "key listed twice");
      It->second.Path = Path;
      Current = &It->second;
      continue;
    }
    // The first '=' is the divider, since one inside a name is escaped; a second bare one is
    // rejected when the data is decoded. A blank line has no '=' and counts as damage, while
    // "=data" is a value with an empty name.
    const char* Eq = static_cast<const char*>(std::memchr(B, '=', static_cast<size_t>(E - B)));
    if (!Eq) Damaged(Source, Line, "value line without '='");
    if (!Current) Damaged(Source, Line, "value before any key");
    TValue V{Unescape(B, Eq, Source, Line), Unescape(Eq + 1, E, Source, Line)};
    auto [It, Added] = Current->Values.try_emplace(RegistryFold(V.Name), std::move(V));
    if (!Added) Damaged(Source, Line, "value listed twice in its key");
  }
  return Hive;
}

// Writes the stored spelling in the order of the folded names, so the same content gives the same
// text. An empty hive is the header line alone.
std::string TRegistryHive::Serialize() const {
  std::string Out = HiveHeader;
  Out += '\n';
  for (const auto& [Folded, Key] : FKeys) {
    Out += '[';
    AppendEscaped(Out, Key.Path);
    Out += "]\n";
    for (const auto& [FoldedName, V] : Key.Values) {
      AppendEscaped(Out, V.Name);
      Out += '=';
      AppendEscaped(Out, V.Data);
      Out += '\n';
    }
  }
  return Out;
}

bool TRegistryHive::KeyExists(const std::string& Path) const {
  const std::string P = RegistryKeyPath(Path);
  if (P.empty()) return true;  // the root itself
  const std::string F = RegistryFold(P);
  if (FKeys.count(F)) return true;
  // A key also exists when only something below it is listed: "A\B" implies "A". lower_bound finds
  // the first name not less than "A\", and the backslash keeps "AB" from matching.
  const std::string Below = F + '\\';
  auto It = FKeys.lower_bound(Below);
  return It != FKeys.end() && It->first.compare(0, Below.size(), Below) == 0;
}

// Adds each missing ancestor as well: "A\B\C" creates "A", "A\B" and "A\B\C". Keys already present
// keep their stored spelling.
TRegistryHive::TKey& TRegistryHive::CreateKey(const std::string& Path) {
  const std::string P = RegistryKeyPath(Path);
  if (P.empty()) throw ERegistryError("A registry key needs a name");
  TKey* Key = nullptr;
  size_t I = 0;
  while (I <= P.size()) {
    const size_t J = P.find('\\', I);
    const size_t End = J == std::string::npos ? P.size() : J;
    const std::string Prefix = P.substr(0, End);
    auto [It, Added] = FKeys.try_emplace(RegistryFold(Prefix));
    if (Added) It->second.Path = Prefix;
    Key = &It->second;
    I = End + 1;
  }
  return *Key;
}

// Finds only keys listed in their own right, so a parent that KeyExists infers from its children
// gives null here. The pointer leads into this hive and must not outlive it.
TRegistryHive::TKey* TRegistryHive::FindKey(const std::string& Path) {
  auto It = FKeys.find(RegistryFold(RegistryKeyPath(Path)));
  return It == FKeys.end() ? nullptr : &It->second;
}

const TRegistryHive::TKey* TRegistryHive::FindKey(const std::string& Path) const {
  auto It = FKeys.find(RegistryFold(RegistryKeyPath(Path)));
  return It == FKeys.end() ? nullptr : &It->second;
}

// --- Hive files ---

std::string RegistryHiveFile(TRegistryRoot Root) {
  return RegistryDir() +
         (Root == TRegistryRoot::HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE.hive" : "HKEY_CURRENT_USER.hive");
}

// Takes no lock, relying on saves to replace the file in one step. A missing file is an empty
// hive, not an error.
TRegistryHive LoadRegistryHive(TRegistryRoot Root) {
  const std::string File = RegistryHiveFile(Root);
  const int Fd = ::open(File.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    if (errno == ENOENT) return TRegistryHive();
    throw ERegistryError("Cannot open registry hive " + File + ": " + ErrnoText(errno));
  }
  // Read at most one byte past the limit, so that an oversized (or growing)
  // file is refused without reading it whole.
  std::string Text;
  char Buffer[65536];
  int Error = 0;
  for (;;) {
    const ssize_t N = ::read(Fd, Buffer, sizeof(Buffer));
    if (N < 0) {
      if (errno == EINTR) continue;
      Error = errno;
      break;
    }
    if (N == 0) break;
    Text.append(Buffer, static_cast<size_t>(N));
    // Stops with the block that passes the limit; Parse then refuses the text by its size.
    if (Text.size() > MaxHiveSize) break;
  }
  ::close(Fd);
  if (Error) throw ERegistryError("Cannot read registry hive " + File + ": " + ErrnoText(Error));
  return TRegistryHive::Parse(Text, File);
}

// Asks with the effective user's rights and creates nothing. The answer holds only for this
// moment, so a later save can still fail.
bool RegistryHiveWritable(TRegistryRoot Root) {
  const std::string File = RegistryHiveFile(Root);
  const std::string Dir = File.substr(0, File.rfind('/') + 1);
  if (::faccessat(AT_FDCWD, File.c_str(), W_OK, AT_EACCESS) == 0) {
    // The file is replaced by a rename, which needs the folder too.
    return ::faccessat(AT_FDCWD, Dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  }
  if (errno != ENOENT) return false;
  // No hive yet: the folder (or, when it is missing, its parent) must let
  // us create it.
  if (::faccessat(AT_FDCWD, Dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return true;
  if (errno != ENOENT) return false;
  // The trailing slash goes first, so "/a/b/" yields "/a/" and a relative "reg/" yields the
  // current folder. One level up is enough because mkdir creates a single level.
  std::string Parent = Dir.substr(0, Dir.size() - 1);
  Parent = Parent.substr(0, Parent.rfind('/') + 1);
  if (Parent.empty()) Parent = ".";
  return ::faccessat(AT_FDCWD, Parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Does not lock by itself: the caller must hold THiveLock from before its load until this returns,
// or it may overwrite another program's change.
void SaveRegistryHive(TRegistryRoot Root, const TRegistryHive& Hive) {
  const std::string File = RegistryHiveFile(Root);
  const std::string Dir = File.substr(0, File.rfind('/') + 1);
  if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw ERegistryError("Cannot create registry folder " + Dir + ": " + ErrnoText(errno));
  const std::string Text = Hive.Serialize();
  try {
    ReplaceFileAtomically(File, 0600, Text.data(), Text.size());
  } catch (const std::system_error& E) {
    throw ERegistryError("Cannot save registry hive " + File + ": " + E.what());
  }
}

// --- Registry access ---

void TRegistry::SetRootKey(TRegistryRoot Root) {
  // An open path belongs to the old root and would otherwise be looked up in the new one.
  CloseKey();
  FRoot = Root;
}

// Closes the current key first, so after a failed or throwing call no key is open. Key is taken
// from the root, not relative to the key that was open.
bool TRegistry::OpenKey(const std::string& Key, bool CanCreate) {
  CloseKey();
  const std::string Path = RegistryKeyPath(Key);
  if (!CanCreate) {
    const TRegistryHive Hive = LoadRegistryHive(FRoot);
    if (FAccess == TRegistryAccess::KEY_ALL_ACCESS && !RegistryHiveWritable(FRoot)) return false;
    if (!Hive.KeyExists(Path)) return false;
    FOpen = true;
    FPath = Path;
    return true;
  }
  if (FAccess == TRegistryAccess::KEY_ALL_ACCESS && !RegistryHiveWritable(FRoot)) {
    LoadRegistryHive(FRoot);  // a damaged hive is still reported as such
    return false;
  }
  // Taken before the hive is loaded, so the existence check and the save see the same state. The
  // write check comes earlier because the lock itself creates files.
  THiveLock Lock(FRoot);
  TRegistryHive Hive = LoadRegistryHive(FRoot);
  if (!Hive.KeyExists(Path)) {
    Hive.CreateKey(Path);
    SaveRegistryHive(FRoot, Hive);
  }
  FOpen = true;
  FPath = Path;
  return true;
}

void TRegistry::CloseKey() {
  FOpen = false;
  FPath.clear();
}

bool TRegistry::KeyExists(const std::string& Key) const { return LoadRegistryHive(FRoot).KeyExists(Key); }

void TRegistry::RequireKey() const {
  if (!FOpen) throw ERegistryError("No registry key is open");
}

bool TRegistry::ValueExists(const std::string& Name) const {
  RequireKey();
  const TRegistryHive Hive = LoadRegistryHive(FRoot);
  const TRegistryHive::TKey* Key = Hive.FindKey(FPath);
  return Key && Key->Values.count(RegistryFold(Name));
}

// A missing key or value reads as empty text; ValueExists tells that apart from a stored empty
// string.
std::string TRegistry::ReadString(const std::string& Name) const {
  RequireKey();
  const TRegistryHive Hive = LoadRegistryHive(FRoot);
  const TRegistryHive::TKey* Key = Hive.FindKey(FPath);
  if (!Key) return std::string();
  auto It = Key->Values.find(RegistryFold(Name));
  return It == Key->Values.end() ? std::string() : It->second.Data;
}

void TRegistry::WriteString(const std::string& Name, const std::string& Value) {
  RequireKey();
  if (FPath.empty()) throw ERegistryError("Values cannot be written at the root of the registry");
  THiveLock Lock(FRoot);
  TRegistryHive Hive = LoadRegistryHive(FRoot);
  if (FPath.empty()) throw ERegistryError("Values cannot be written at the root of the registry");
  // A key that another program removed since it was opened comes back: the
  // caller opened it and means to write there.
  TRegistryHive::TKey& Key = Hive.CreateKey(FPath);
  // Names that differ only in case are one value: an existing entry keeps its first spelling and
  // only its data changes.
  auto [It, Added] = Key.Values.try_emplace(RegistryFold(Name), TRegistryHive::TValue{Name, Value});
  if (!Added) It->second.Data = Value;
  SaveRegistryHive(FRoot, Hive);
}

bool TRegistry::DeleteValue(const std::string& Name) {
  RequireKey();
  THiveLock Lock(FRoot);
  TRegistryHive Hive = LoadRegistryHive(FRoot);
  TRegistryHive::TKey* Key = Hive.FindKey(FPath);
  // Nothing is saved when there was nothing to remove. The key stays even after its last value is
  // gone.
  if (!Key || Key->Values.erase(RegistryFold(Name)) == 0) return false;
  SaveRegistryHive(FRoot, Hive);
  return true;
}

std::vector<std::string> TRegistry::GetValueNames() const {
  RequireKey();
  std::vector<std::string> Names;
  const TRegistryHive Hive = LoadRegistryHive(FRoot);
  if (const TRegistryHive::TKey* Key = Hive.FindKey(FPath))
    for (const auto& [Folded, V] : Key->Values) Names.push_back(V.Name);
  return Names;
}

}  // namespace qorvel
