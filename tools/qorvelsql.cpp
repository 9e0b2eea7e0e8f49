// Runs SQL on one database, statement by statement, and prints what each
// statement gives: result rows as aligned text (or comma-separated with
// --delimited), the rows a change affected and, with --plan, the plan.
// Errors go to standard error with their engine code and text; the first
// one ends the run with exit status 1.
//
// Usage: qorvelsql [--database FOLDER | --memory] [--delimited] [--plan] [FILE | -e SQL]
// Without FILE or -e the SQL comes from standard input; the database is the
// in-memory one unless --database names a folder.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "sql/resultrows.h"
#include "storage/datadirectory.h"
#include "tools/sqlshell.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: qorvelsql [--database FOLDER | --memory] [--delimited] [--plan] [FILE | -e SQL]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qorvel;
  std::string Folder, File, SQL;
  bool Memory = false, HaveSQL = false;
  TSqlShellOptions Options;
  for (int I = 1; I < argc; ++I) {
    const std::string A = argv[I];
    if (A == "--database" && I + 1 < argc && Folder.empty()) {
      Folder = argv[++I];
    } else if (A == "--memory") {
      Memory = true;
    } else if (A == "--delimited") {
      Options.Delimited = true;
    } else if (A == "--plan") {
      Options.Plan = true;
    } else if (A == "-e" && I + 1 < argc && !HaveSQL && File.empty()) {
      SQL = argv[++I];
      HaveSQL = true;
    } else if ((A == "-" || A.empty() || A[0] != '-') && !HaveSQL && File.empty()) {
      File = A;
    } else {
      return Usage();
    }
  }
  if (Memory && !Folder.empty()) return Usage();
  if (!HaveSQL) {
    std::stringstream Text;
    if (File.empty() || File == "-") {
      Text << std::cin.rdbuf();
    } else {
      std::ifstream In(File, std::ios::binary);
      if (!In) {
        std::fprintf(stderr, "qorvelsql: cannot read %s\n", File.c_str());
        return 1;
      }
      Text << In.rdbuf();
    }
    SQL = Text.str();
  }
  int Status = 0;
  try {
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    auto Session = std::make_unique<TDataSession>(DataEngine());
    // A folder path ends in '/', as the engine joins table names to it.
    if (!Folder.empty() && Folder.back() != '/') Folder += '/';
    auto* Db = static_cast<TDataDirectory*>(
        Folder.empty() ? Session->OpenDataDirectory("Memory", "", false, false, false)
                       : Session->OpenDataDirectory("qorvelsql", Folder, false, false, false));
    Status = RunSqlScript(Db, SQL, Options, std::cout, std::cerr);
    std::cout.flush();
    Session.reset();
  } catch (const EQORVELEngineError& E) {
    std::cerr << "qorvelsql: error " << ResultErrorText(E) << "\n";
    Status = 1;
  }
  return Status;
}
