// The registry that installer programs and the design host edit: a store of
// keys, each holding named string values, with one text file (a hive) per
// root in the folder named by QORVEL_REGISTRY_DIR. Key and value names
// compare without regard to letter case (the fixed Windows-1252 mapping);
// they keep the case they were created with. Every change rewrites the
// hive through a temporary file that is synced and renamed over it, so a
// crash leaves the old hive or the new one, never a torn one.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "host/sysutils.h"

namespace qorvel {

// A damaged hive, a missing registry folder setting or a failed write.
class ERegistryError : public Exception { using Exception::Exception; };

enum class TRegistryRoot { HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE };
// A key opened with full access can be written; opening it fails for a
// user who may only read the root's hive.
enum class TRegistryAccess { KEY_READ, KEY_ALL_ACCESS };

// The environment variable that names the registry folder.
inline constexpr const char* RegistryDirVariable = "QORVEL_REGISTRY_DIR";
// A hive larger than this is refused as damaged rather than read.
inline constexpr size_t MaxHiveSize = 8u << 20;

// Key and value names folded for comparison.
std::string RegistryFold(const std::string& Name);
// A key path in normal form: segments split at '\', empty ones dropped,
// joined by single '\' ("\A\\B\" is "A\B").
std::string RegistryKeyPath(const std::string& Key);

// One hive in memory: keys by folded path, values by folded name, each
// remembering the name as written.
class TRegistryHive {
public:
  struct TValue {
    std::string Name;
    std::string Data;
  };
  struct TKey {
    std::string Path;
    std::map<std::string, TValue> Values;  // by folded name
  };

  // Reads a hive's text; ERegistryError names Source, the line and what is
  // wrong when the text is damaged.
  static TRegistryHive Parse(const std::string& Text, const std::string& Source);
  std::string Serialize() const;

  // A key exists when it was created or when a key below it exists.
  bool KeyExists(const std::string& Path) const;
  // Creates the key and every key above it.
  TKey& CreateKey(const std::string& Path);
  TKey* FindKey(const std::string& Path);
  const TKey* FindKey(const std::string& Path) const;

  const std::map<std::string, TKey>& Keys() const { return FKeys; }

private:
  std::map<std::string, TKey> FKeys;  // by folded path
};

// The file of a root's hive in the registry folder (ERegistryError when
// QORVEL_REGISTRY_DIR is not set).
std::string RegistryHiveFile(TRegistryRoot Root);
// Loads a root's hive; a missing file is an empty hive.
TRegistryHive LoadRegistryHive(TRegistryRoot Root);
// Whether this user can rewrite a root's hive (its folder, and the file
// when it exists, are writable).
bool RegistryHiveWritable(TRegistryRoot Root);
// Rewrites a root's hive atomically.
void SaveRegistryHive(TRegistryRoot Root, const TRegistryHive& Hive);

// Access to one open key at a time under a root, in the manner of the
// host's registry class. Reads load the hive afresh; each write loads it,
// changes it and saves it, so that edits by other programs in between are
// kept.
class TRegistry {
public:
  explicit TRegistry(TRegistryRoot Root = TRegistryRoot::HKEY_CURRENT_USER,
                     TRegistryAccess Access = TRegistryAccess::KEY_ALL_ACCESS)
      : FRoot(Root), FAccess(Access) {}

  TRegistryRoot RootKey() const { return FRoot; }
  // Changing the root closes the open key.
  void SetRootKey(TRegistryRoot Root);

  // Opens Key (relative to the root); a missing key is created only when
  // CanCreate is set, else the result is false and nothing changes. With
  // full access the result is also false when this user cannot write the
  // root's hive.
  bool OpenKey(const std::string& Key, bool CanCreate);
  void CloseKey();
  bool HasCurrentKey() const { return FOpen; }
  const std::string& CurrentPath() const { return FPath; }

  bool KeyExists(const std::string& Key) const;
  bool ValueExists(const std::string& Name) const;
  // The value's text; empty when the value does not exist.
  std::string ReadString(const std::string& Name) const;
  // ERegistryError when no key is open or the hive cannot be written.
  void WriteString(const std::string& Name, const std::string& Value);
  // False when the value did not exist (the hive is then left as it was).
  bool DeleteValue(const std::string& Name);
  std::vector<std::string> GetValueNames() const;

private:
  void RequireKey() const;

  TRegistryRoot FRoot;
  TRegistryAccess FAccess;
  bool FOpen = false;
  std::string FPath;
};

}  // namespace qorvel
