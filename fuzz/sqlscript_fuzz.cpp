// SQL scripts and logic-test files: the script splitter hands out pieces of
// the script at the places it reports, and the logic-file reader ends with
// records whose lines lie inside the text; neither reads past the buffer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sql/tests/logictest.h"
#include "tools/sqlshell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  int32_t Lines = 1;
  for (char C : Text) Lines += C == '\n';
  int32_t LastLine = 0;
  for (const qorvel::TSqlScriptStatement& S : qorvel::SplitSqlScript(Text)) {
    if (S.Text.empty() || Text.find(S.Text) == std::string_view::npos) __builtin_trap();
    if (S.Line < LastLine || S.Line > Lines || S.Column < 1) __builtin_trap();
    LastLine = S.Line;
  }
  LastLine = 0;
  for (const qorvel::TLogicRecord& R : qorvel::ReadLogicRecords(Text)) {
    if (R.Line < LastLine || R.Line > Lines) __builtin_trap();
    if (R.Kind == qorvel::TLogicRecord::Bad && R.Problem.empty()) __builtin_trap();
    LastLine = R.Line;
  }
  return 0;
}
