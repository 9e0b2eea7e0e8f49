// Runs SQL logic-test files, each against a new database in a scratch
// folder (removed afterwards), and prints one line per failing record
// ("file:line: what") and a summary.
//
// Usage: qorvelsqltest FILE...
// Exits with 0 when every record passed, 1 when one failed, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "sql/tests/logictest.h"
#include "storage/datadirectory.h"

int main(int argc, char** argv) {
  using namespace qorvel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: qorvelsqltest FILE...\n");
    return 2;
  }
  const char* Base = std::getenv("TMPDIR");
  const std::string Root = Base != nullptr && *Base != '\0' ? Base : "/tmp";
  try {
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
  } catch (const EQORVELEngineError& E) {
    std::fprintf(stderr, "qorvelsqltest: the engine does not start: %u %s\n", unsigned(E.ErrorCode),
                 E.ErrorMessage.c_str());
    return 1;
  }
  TLogicReport Total;
  for (int I = 1; I < argc; ++I) {
    const TLogicReport R = RunLogicFile(argv[I], Root);
    for (const std::string& Line : R.Failures) std::printf("%s\n", Line.c_str());
    Total.Passed += R.Passed;
    Total.Failed += R.Failed;
    Total.Skipped += R.Skipped;
  }
  std::printf("%d files: %d passed, %d failed, %d skipped\n", argc - 1, Total.Passed, Total.Failed, Total.Skipped);
  return Total.Failed == 0 ? 0 : 1;
}
