// Locale comparison of arbitrary bytes: never reads past the texts, the
// result is antisymmetric, agrees between the counted and null-terminated
// forms, and is the one of the frozen earlier implementation (keys on disk
// are ordered by it).
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/collationdata.h"
#include "foundation/localecompare.h"
#include "foundation/tests/localecompare_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  uint32_t Locale = Data[0] == 0 ? 0 : qorvel::LocaleDefinitions[Data[0] % qorvel::LocaleDefinitionCount].ID;
  bool Ci = Data[1] & 1;
  std::string Rest(reinterpret_cast<const char*>(Data) + 2, Size - 2);
  size_t Cut = Rest.find('\xFF');
  if (Cut == std::string::npos) Cut = Rest.size() / 2;
  std::string A = Rest.substr(0, Cut), B = Rest.substr(Cut < Rest.size() ? Cut + 1 : Cut);
  A = A.c_str(), B = B.c_str();  // up to an embedded terminator
  int32_t X = qorvel::OSCompareStrings(Locale, A.c_str(), B.c_str(), 0, Ci);
  int32_t Y = qorvel::OSCompareStrings(Locale, B.c_str(), A.c_str(), 0, Ci);
  if (X != -Y) __builtin_trap();
  if (X != qorvel::reference::OSCompareStrings(Locale, A.c_str(), B.c_str(), 0, Ci)) __builtin_trap();
  if (qorvel::CompareLocaleText(Locale, A.data(), A.size(), B.data(), B.size(), Ci) !=
      qorvel::reference::CompareLocaleText(Locale, A.data(), A.size(), B.data(), B.size(), Ci))
    __builtin_trap();
  if (Locale && qorvel::CompareLocaleText(Locale, A.data(), A.size(), B.data(), B.size(), Ci) != X) __builtin_trap();
  if (qorvel::OSCompareStrings(Locale, A.c_str(), B.c_str(), 1000000, Ci) != X) __builtin_trap();
  std::string U = A;
  qorvel::OSUpperString(Locale, U);
  if (U.size() != A.size()) __builtin_trap();
  return 0;
}
