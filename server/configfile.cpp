// The configuration's life on disk: creation with the built-in settings, the
// password that keys the file, reading (refusing a damaged file unless told
// otherwise) and the atomic rewrite with its backup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "foundation/ansicase.h"
#include "host/atomicfile.h"
#include "host/sysutils.h"
#include "server/configbody.h"
#include "server/configuration.h"

namespace qorvel {

namespace {

// The size test must come first, as the subtraction would wrap for a shorter S. The comparison
// ignores letter case, so "X.SCF" ends with ".scf".
bool EndsWithText(const std::string& S, const std::string& Suffix) {
  return S.size() >= Suffix.size() && SameConfigName(S.substr(S.size() - Suffix.size()), Suffix);
}

// Control characters go along with the spaces. The unsigned cast keeps bytes of 128 and above,
// which a signed char would make negative and so trim.
std::string TrimSpaces(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= ' ') ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= ' ') --E;
  return S.substr(B, E - B);
}

// The result always ends in a slash. The error_code form does not raise on a missing directory,
// and the fallback also guarantees that back() has a character to look at.
std::string SystemTemporaryDirectory() {
  std::error_code Ignored;
  std::string Dir = std::filesystem::temp_directory_path(Ignored).string();
  if (Dir.empty()) Dir = "/tmp";
  if (Dir.back() != '/') Dir += '/';
  return Dir;
}

// errno must still be that of the failed call, so nothing that may set it can run before this.
std::string ErrnoText(const std::string& What, const std::string& Name) {
  return What + " " + Name + ": " + std::strerror(errno);
}

// Reads a whole file; false when it does not exist, raises when it cannot
// be read.
bool ReadWholeFile(const std::string& Name, std::vector<uint8_t>& Out) {
  int Fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    // Only a missing file counts as absent. Any other failure, such as denied access, raises, so
    // that ReadFromFile does not mistake an existing file for a first start and write over it.
    if (errno == ENOENT) return false;
    throw Exception(ErrnoText("Cannot open", Name));
  }
  Out.clear();
  uint8_t Chunk[65536];
  for (;;) {
    ssize_t N = ::read(Fd, Chunk, sizeof Chunk);
    if (N < 0) {
      if (errno == EINTR) continue;
      // The text is built before close, which may change errno.
      std::string Message = ErrnoText("Cannot read", Name);
      ::close(Fd);
      throw Exception(Message);
    }
    if (N == 0) break;
    Out.insert(Out.end(), Chunk, Chunk + N);
  }
  ::close(Fd);
  return true;
}

}  // namespace

TServerConfiguration::TServerConfiguration(const TConfigurationSettings& Settings, TServerLogSink Log)
    : FLog(std::move(Log)),
      FConfigFile(ConfigFileNameFor(Settings.FileName)),
      FDefaultAdminPassword(Settings.DefaultAdminPassword),
      FDefaultsOnBadFile(Settings.DefaultsOnBadFile),
      FMaxFileBodySize(Settings.MaxFileBodySize) {
  FContents.FTemporaryDirectory = SystemTemporaryDirectory();
  PublishSettings();
  // The key of the built-in password is set up first because SetPassword compares against
  // FPassword and returns early when both match; FData would then have no key.
  FPassword = DefaultConfigurationPassword;
  FDigest = MD5String(FPassword);
  uint8_t Key[16];
  MD5DigestBytes(FDigest, Key);
  FData = DataEngine()->NewCipherState(Key, 16);
  SetPassword(Settings.Password);
}

TServerConfiguration::~TServerConfiguration() {
  std::lock_guard Guard(FSection);
  FContents = TConfigurationContents();
}

// A blank name gives "hubsvc.scf", and " Main.SCF " gives "Main.scf".
std::string TServerConfiguration::ConfigFileNameFor(const std::string& Configured) {
  std::string Name = TrimSpaces(Configured);
  if (Name.empty()) Name = "hubsvc";
  // An extension ".scf" in any letter case becomes ".scf"; any other name
  // gets it appended.
  if (EndsWithText(Name, ".scf")) Name.resize(Name.size() - 4);
  return Name + ".scf";
}

std::string TServerConfiguration::BackupFileNameFor(const std::string& FileName) {
  if (EndsWithText(FileName, ".scf")) return FileName.substr(0, FileName.size() - 4) + ".scb";
  return FileName + ".scb";
}

void TServerConfiguration::Log(TLogCategory Category, const std::string& Text) {
  if (FLog) FLog(Category, TLogEventType::leConfiguration, Text);
}

// The MD5 text of the password becomes a 16-byte key for a new cipher state. Only memory changes:
// the file on disk keeps its former key until the next write.
void TServerConfiguration::SetPassword(const std::string& Password) {
  std::lock_guard Guard(FSection);
  // A letter-case variant of the current password keeps the current key.
  if (SameConfigName(Password, FPassword)) return;
  FPassword = Password;
  FDigest = MD5String(FPassword);
  uint8_t Key[16];
  MD5DigestBytes(FDigest, Key);
  FData = DataEngine()->NewCipherState(Key, 16);
  std::memset(Key, 0, sizeof Key);
}

std::string TServerConfiguration::Password() {
  std::lock_guard Guard(FSection);
  return FPassword;
}

// Leaves FIsDirty alone, so the caller decides whether the defaults reach the disk.
void TServerConfiguration::SetDefault() {
  std::lock_guard Guard(FSection);
  FContents = TConfigurationContents();
  // CheckIPAddress refuses an address that matches no pattern, so an empty list would shut
  // everyone out.
  FContents.FAuthorizedAddresses.push_back("*");
  FContents.FTemporaryDirectory = SystemTemporaryDirectory();
  TConfigUser Admin;
  Admin.FFullName = "Server Administrator";
  Admin.FPassword = FDefaultAdminPassword;
  Admin.FDescription =
      "Default Administrator - For security reasons please remove after establishing existing users and "
      "administrators";
  Admin.FAdministrator = true;
  FContents.FUsers.emplace("Admin", std::move(Admin));
  PublishSettings();
}

void TServerConfiguration::ReadFromFile() {
  std::lock_guard Guard(FSection);
  std::vector<uint8_t> File;
  bool Exists = false;
  bool Good = false;
  // Parsing fills a separate object, so a file that fails halfway never touches the live settings.
  TConfigurationContents Read;
  try {
    Exists = ReadWholeFile(FConfigFile, File);
    Good = Exists && UnpackConfigFile(File, FData.Data(), FMaxFileBodySize, Read);
  } catch (const std::exception&) {
    // A read error means the file is there but unusable, which must not lead into the first-start
    // branch.
    Exists = true;
  }
  std::fill(File.begin(), File.end(), 0);
  if (!Exists) {
    // First start: the defaults, written so that the file exists from now on.
    SetDefault();
    // WriteToFile does nothing unless this is set.
    FIsDirty = true;
    WriteToFile();
  } else if (Good) {
    FContents = std::move(Read);
    PublishSettings();
    FIsDirty = false;
  } else if (FDefaultsOnBadFile) {
    Log(TLogCategory::lcError, "Configuration file corrupted or invalid, server starting using default settings");
    SetDefault();
    // Not dirty, so the bad file stays on disk until a later change; WriteToFile then keeps it as
    // the backup.
    FIsDirty = false;
  } else {
    Log(TLogCategory::lcError, "Configuration file " + FConfigFile + " is corrupted, unreadable or keyed with another "
                                                                     "password; the server does not start");
    throw Exception("Configuration file " + FConfigFile +
                    " is corrupted, unreadable or keyed with another password");
  }
  WarnOnBuiltInSecrets();
}

void TServerConfiguration::WarnOnBuiltInSecrets() {
  if (FPassword == DefaultConfigurationPassword)
    Log(TLogCategory::lcWarning, "The configuration file is keyed with the built-in configuration password");
  for (const auto& [Name, User] : FContents.FUsers)
    if (User.FPassword == BuiltInAdminPassword)
      Log(TLogCategory::lcWarning, "User " + Name + " has the built-in default administrator password");
}

// The old file is saved byte for byte as the backup before the new one replaces it. Failures are
// logged and not raised, and FIsDirty stays set, so the next call tries again.
void TServerConfiguration::WriteToFile() {
  std::lock_guard Guard(FSection);
  if (!FIsDirty) return;
  try {
    std::vector<uint8_t> Old;
    if (ReadWholeFile(FConfigFile, Old)) ReplaceFileAtomically(BackupFileNameFor(FConfigFile), 0600, Old.data(), Old.size());
    std::vector<uint8_t> Bytes = PackConfigFile(FContents, FData.Data());
    ReplaceFileAtomically(FConfigFile, 0600, Bytes.data(), Bytes.size());
    FIsDirty = false;
  } catch (const std::exception& E) {
    Log(TLogCategory::lcError, std::string("Server could not save configuration file to disk - ") + E.what());
  }
}

void TServerConfiguration::CheckTemporaryDirectory() {
  std::lock_guard Guard(FSection);
  // A reference, so the assignment below changes the setting itself; it is neither marked dirty
  // nor written.
  std::string& Dir = FContents.FTemporaryDirectory;
  if (Dir.empty()) {
    Dir = SystemTemporaryDirectory();
    return;
  }
  std::error_code Error;
  if (!std::filesystem::is_directory(Dir, Error)) std::filesystem::create_directories(Dir, Error);
}

}  // namespace qorvel
