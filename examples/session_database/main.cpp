// Opens the default session and a database on a folder, and runs
// statements in it: a transaction started and committed through SQL.
//
//   session_database <folder>
#include <qorvel/qorvel.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  using namespace qorvel;
  try {
    TQORVELSession* S = Session();  // made when the library was loaded
    if (S == nullptr || S->SessionName() != "Default") {
      std::fprintf(stderr, "no default session\n");
      return 1;
    }
    TQORVELDatabase Db;
    Db.SetDatabaseName("Example");
    Db.SetDirectory(argv[1]);
    Db.Open();
    Db.Execute("START TRANSACTION");
    const bool Started = Db.InTransaction();
    Db.Execute("COMMIT");
    if (!Started || Db.InTransaction()) {
      std::fprintf(stderr, "the transaction did not run\n");
      return 1;
    }
    std::printf("session %s, database %s in %s: transaction started and committed\n", S->SessionName().c_str(),
                Db.DatabaseName().c_str(), Db.Directory().c_str());
  } catch (const EQORVELEngineError& E) {
    std::fprintf(stderr, "engine error %u: %s\n", static_cast<unsigned>(E.ErrorCode), E.what());
    return 1;
  } catch (const Exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
  return 0;
}
