// Delimited import text: the tokenizer never reads past the buffer and ends
// every text with token 0 or an import error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  std::string Text(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  qorvel::TImportParser P(nullptr);
  P.SetFieldDelimiter(static_cast<char>(Data[0]));
  P.SetErrorContext("fuzz");
  P.SetExpression(Text.c_str());
  try {
    for (size_t Guard = 0; Guard <= Text.size() + 1; ++Guard) {
      char K = P.NextToken();
      (void)P.TokenAsString();
      (void)P.CurColumn();
      if (K == 0) return 0;
      if (K == '\n') P.IncLine();
    }
    __builtin_trap();  // every call consumes at least one character
  } catch (const qorvel::EImportParserError&) {
  }
  return 0;
}
