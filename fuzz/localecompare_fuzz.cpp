// Locale comparison of arbitrary bytes: never reads past the texts, and the
// result is antisymmetric and agrees between the counted and
// null-terminated forms.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/collationdata.h"
#include "foundation/localecompare.h"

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
  if (Locale && qorvel::CompareLocaleText(Locale, A.data(), A.size(), B.data(), B.size(), Ci) != X) __builtin_trap();
  if (qorvel::OSCompareStrings(Locale, A.c_str(), B.c_str(), 1000000, Ci) != X) __builtin_trap();
  std::string U = A;
  qorvel::OSUpperString(Locale, U);
  if (U.size() != A.size()) __builtin_trap();
  return 0;
}
