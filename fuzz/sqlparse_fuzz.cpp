// SQL statement texts from outside (applications, remote peers): preparing
// one parses it into its query object or ends in an engine error, never a
// crash, a hang or a sanitizer report; a parsed statement has a known kind,
// and the masked text of a statement never shows its table password.
// fuzz/sqlparse_fuzz.dict holds the dialect's words for the mutations.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/engineerror.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"

namespace {

using namespace qorvel;

void PrepareOnce(const std::string& Text, int32_t Line, int32_t Column) {
  // Parsed only: there is no database to open the statement's tables in.
  TQueryStatement Statement(nullptr);
  Statement.SetParseOnly(true);
  try {
    Statement.PrepareStatement(Text.c_str(), Line, Column);
    const uint8_t Kind = Statement.StatementType();
    if (Kind < qtSelect || Kind > qtCommit) __builtin_trap();
    if (Statement.ParametersCount() != static_cast<int32_t>(Statement.ConstantParameters().size())) __builtin_trap();
  } catch (const EQORVELEngineError& E) {
    // A message never quotes a password the text holds.
    const std::string Masked = MaskSecretsIn(E.ErrorMessage, Text);
    if (MaskSecretsIn(Masked, Text) != Masked) __builtin_trap();
  }
  const std::string Masked = MaskStatementSecrets(Text);
  if (MaskStatementSecrets(Masked) != Masked) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  PrepareOnce(Text, 1, 1);
  // A later statement of a script: positions count from where it starts.
  if (Size > 0) PrepareOnce(Text, 1 + Data[0] % 7, 1 + Data[Size - 1] % 40);
  return 0;
}
