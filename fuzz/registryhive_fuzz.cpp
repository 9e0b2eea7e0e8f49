// A registry hive's text made of arbitrary bytes. Whatever reads must write
// back to a text that reads to the same text again; nothing may crash, hang
// or grow past the hive's size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/registry.h"

using namespace qorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  try {
    const TRegistryHive Hive = TRegistryHive::Parse(Text, "fuzz");
    const std::string Once = Hive.Serialize();
    const std::string Twice = TRegistryHive::Parse(Once, "again").Serialize();
    if (Once != Twice) std::abort();
    for (const auto& [Folded, Key] : Hive.Keys())
      if (!Hive.KeyExists(Key.Path) || Hive.FindKey(Key.Path) != &Key) std::abort();
  } catch (const ERegistryError&) {
  }
  return 0;
}
