// Failing system calls: the Nth read, write, sync, truncate or lock of a
// workload fails, for N = 1 .. K. The workload creates a table, reads every
// road of another, appends to it (record, index keys, BLOB), rewrites its
// header, commits a transaction, backs both up, restores one and repairs the
// headers. Every failure must reach the caller as an engine error (or as the
// false answer of a backup, restore or repair); a workload that reports
// nothing must leave exactly what a run without failures leaves; and
// afterwards every table opens and checks clean or its error names the
// damage.
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cursor/tests/cursorpeer.h"
#include "cursor/tests/torturetable.h"
#include "engine/errors.h"
#include "foundation/faultinjection.h"

namespace qorvel {
namespace {

struct TStep {
  const char* Name;
  std::function<bool()> Run;  // false: the step reported a failure
};

class IOErrorTest : public TTortureTest {
protected:
  void SetUp() override {
    TTortureTest::SetUp();
    CreateTortureTable(Db, "t", 12);
    for (const char* E : {".dat", ".idx", ".blb"}) Pristine[E] = ReadWholeFile(Dir + "t" + E);
    Expected = RunClean();
  }

  void Reset() {
    if (Db->InTransaction()) EngineErrorOf([&] { Db->RollbackTransaction(false); });
    // Each case starts on a database object of its own: a lock that a
    // failed unlock left held goes with the old one's lock file.
    EngineErrorOf([&] { Session->CloseDataDirectory(Db, false); });
    Db = OpenDatabase(Session);
    Db->Locks()->SetLockFileRetriesForTest(2);
    for (const char* E : {".dat", ".idx", ".blb"}) {
      ::unlink((Dir + "w" + E).c_str());
      WriteWholeFile(Dir + "t" + E, Pristine[E]);
    }
    ::unlink((Dir + "t.bkp").c_str());
    // A journal a failed flush left belongs to the files just put back.
    ::unlink((Dir + "t.jnl").c_str());
    ::unlink((Dir + "w.jnl").c_str());
  }

  std::vector<TStep> Steps() {
    return {
        {"create", [&] {
           CreateEmptyTortureTable(Db, "w");
           std::unique_ptr<TDataCursor> C(NewCursor(Db, "w", true));
           AppendOne(*C, 7);
           C->CloseCursor(false);
           return true;
         }},
        {"read and append", [&] {
           Exercise(Db, "t", true);
           return true;
         }},
        {"header", [&] {
           std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
           C->UpdateDataHeader(C->GetLocaleID(), 2, 3, false, "", "rewritten", C->GetIndexPageSize(),
                               C->GetBlobBlockSize(), C->GetLastAutoIncID());
           C->CloseCursor(false);
           return true;
         }},
        {"transaction", [&] {
           std::unique_ptr<TDataCursor> C(NewCursor(Db, "t"));
           Db->StartTransaction(false, nullptr);
           try {
             AppendOne(*C, 2000);
             C->CloseCursor(false);
             Db->CommitTransaction(true, true, false);
           } catch (const EQORVELEngineError&) {
             C.reset();
             EngineErrorOf([&] { Db->RollbackTransaction(false); });
             throw;
           }
           return true;
         }},
        {"backup", [&] { return Db->Backup(Dir + "t.bkp", "", 1, {"t", "w"}, false, false); }},
        {"restore", [&] { return Db->Restore(Dir + "t.bkp", {"w"}, false, false); }},
        {"repair", [&] {
           std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
           bool Data = false, Index = false, Blob = false;
           TDataCursorTestPeer::DataTable(*C)->RepairHeaders(C.get(), false, Data, Index, Blob);
           C->CloseCursor(false);
           return Data && Index && Blob;
         }},
    };
  }

  // What the tables hold afterwards, as a user reads it.
  std::string Contents() {
    std::string Text = Exercise(Db, "t", false);
    if (access((Dir + "w.dat").c_str(), F_OK) == 0) Text += "w\n" + Exercise(Db, "w", false);
    return Text;
  }

  std::string RunClean() {
    Reset();
    for (TStep& S : Steps()) EXPECT_TRUE(S.Run()) << S.Name;
    EXPECT_EQ(CheckTable(Db, "t"), "");
    EXPECT_EQ(CheckTable(Db, "w"), "");
    return Contents();
  }

  // The outcome of failing the Nth call of Kind: "" when the engine
  // behaved, else what went wrong. Fired tells whether the failure struck.
  std::string RunCase(TSysCallKind Kind, uint32_t N, int Errno, bool& Fired, std::string& Reported) {
    Reset();
    Reported.clear();
    std::string Fault;
    {
      TFaultInjector Injector;
      Injector.FailNth(Kind, N, Errno);
      for (TStep& S : Steps()) {
        try {
          if (!S.Run()) Reported = std::string(S.Name) + ": reported false";
        } catch (const EQORVELEngineError& E) {
          Reported = std::string(S.Name) + ": " + std::to_string(E.ErrorCode);
        } catch (const std::exception& E) {
          Fault = std::string(S.Name) + " raised a non-engine error: " + E.what();
        }
        if (std::getenv("QORVEL_TORTURE_VERBOSE"))
          std::fprintf(stderr, "%ld step %s: %u calls, open %d: %s\n", long(time(nullptr)), S.Name, Injector.Calls(Kind), int(Db->HasOpenTables()), Reported.c_str());
        if (!Reported.empty() || !Fault.empty()) break;
      }
      Fired = Injector.Calls(Kind) >= N;
    }
    if (!Fault.empty()) return Fault;
    if (Db->InTransaction()) return "a transaction stays active";
    if (Db->HasOpenTables()) return "a table stays open";
    // Afterwards: the tables check clean, or an engine error names the
    // damage when the table is opened or read.
    for (const char* Table : {"t", "w"}) {
      if (std::string(Table) == "w" && access((Dir + "w.dat").c_str(), F_OK) != 0) continue;
      std::string Check;
      const uint16_t Code = EngineErrorOf([&] { Check = CheckTable(Db, Table); });
      if (Code != 0 || Check.empty()) continue;
      const uint16_t ReadCode = EngineErrorOf([&] { Exercise(Db, Table, false); });
      if (ReadCode == 0) return std::string("table ") + Table + " damaged unreported: " + Check;
      ++Named;
      if (std::getenv("QORVEL_TORTURE_VERBOSE"))
        std::fprintf(stderr, "named: %u (%s) table %s: %s, read %u\n", N, Reported.c_str(), Table, Check.c_str(),
                     ReadCode);
    }
    if (Fired && Reported.empty()) {
      std::string Now;
      const uint16_t Code = EngineErrorOf([&] { Now = Contents(); });
      if (Code != 0 || Now != Expected)
        return "a failure went unreported and changed the result" + (std::getenv("QORVEL_TORTURE_VERBOSE") ? ": " + std::to_string(Code) + "\n" + Now + "\nexpected\n" + Expected : std::string());
    }
    return "";
  }

  // Fails the Nth call of every kind for N = 1 .. K, until N passes the
  // calls the workload makes.
  void Sweep(uint32_t K) {
    struct TKind {
      const char* Name;
      TSysCallKind Kind;
      int Errno;
    };
    const TKind Kinds[] = {{"read", TSysCallKind::Read, EIO},         {"write", TSysCallKind::Write, ENOSPC},
                           {"sync", TSysCallKind::Sync, EIO},         {"truncate", TSysCallKind::Truncate, EIO},
                           {"lock", TSysCallKind::Lock, EAGAIN}};
    // QORVEL_TORTURE_KIND and QORVEL_TORTURE_FROM narrow the sweep to one
    // kind and a first N, to replay a case alone.
    const char* Only = std::getenv("QORVEL_TORTURE_KIND");
    const uint32_t From = uint32_t(std::max<uint64_t>(TortureSetting("QORVEL_TORTURE_FROM", 1), 1));
    for (const TKind& Kind : Kinds) {
      if (Only != nullptr && *Only != '\0' && std::string(Only) != Kind.Name) continue;
      int Failures = 0;
      uint32_t Struck = 0;
      for (uint32_t N = From; N < From + K && Failures < 5; ++N) {
        bool Fired = false;
        std::string Reported;
        const std::string Fault = RunCase(Kind.Kind, N, Kind.Errno, Fired, Reported);
        if (!Fault.empty()) {
          ++Failures;
          ADD_FAILURE() << Kind.Name << " " << N << " (" << Reported << "): " << Fault;
        }
        if (!Fired) break;
        ++Struck;
      }
      std::printf("%s: %u failures struck\n", Kind.Name, Struck);
    }
    std::printf("damaged tables named by their reads: %d\n", Named);
  }

  std::map<std::string, std::string> Pristine;
  std::string Expected;
  int Named = 0;  // cases whose damage the reads named
};

// A share lock refused once (another opener, a failing lock call) made the
// read-write open fall back to a read-only one: the table opened without an
// error and then dropped every write. The open now fails instead.
TEST_F(IOErrorTest, RefusedShareLockFailsTheOpen) {
  for (const int Errno : {EAGAIN, ENOLCK}) {
    SCOPED_TRACE(Errno);
    TFaultInjector Injector;
    Injector.FailNth(TSysCallKind::Lock, 1, Errno);
    TDataCursor* C = nullptr;
    const uint16_t Code = EngineErrorOf([&] { C = NewCursor(Db, "t", true); });
    EXPECT_NE(Code, 0);
    if (C != nullptr) {
      EXPECT_FALSE(TDataCursorTestPeer::ReadOnly(*C));
      delete C;
    }
    EXPECT_FALSE(Db->HasOpenTables());
  }
}

// A close whose writes fail reports the error and still closes the table's
// files; the table then stayed in the database's list as if open.
TEST_F(IOErrorTest, FailedCloseLeavesNoTableBehind) {
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
  C->UpdateDataHeader(C->GetLocaleID(), 4, 5, false, "", "pending", C->GetIndexPageSize(), C->GetBlobBlockSize(),
                      C->GetLastAutoIncID());
  {
    TFaultInjector Injector;
    Injector.FailNth(TSysCallKind::Write, 1, ENOSPC, true);
    EXPECT_NE(EngineErrorOf([&] { C->CloseCursor(false); }), 0);
  }
  EXPECT_FALSE(Db->HasOpenTables());
  C.reset();
  EXPECT_EQ(CheckTable(Db, "t"), "");
}

// A commit that fails at any of its writes, and the rollback after it,
// leave the table exactly as it was before the transaction: what the
// failed commit had written already is put back (unsynced commits wrote in
// place; synced ones may have begun writing their journal's images).
TEST_F(IOErrorTest, CommitFailingAtAnyWriteRollsBackToTheTableBefore) {
  struct TCase {
    const char* Name;
    bool Restricted;
    bool Synced;
  };
  const TCase Cases[] = {{"unrestricted, unsynced", false, false},
                         {"restricted, unsynced", true, false},
                         {"unrestricted, synced", false, true},
                         {"restricted, synced", true, true}};
  const std::vector<std::string> Tables{"t"};
  for (const TCase& Case : Cases) {
    uint32_t N = 1;
    for (;; ++N) {
      SCOPED_TRACE(std::string(Case.Name) + ", write " + std::to_string(N));
      Reset();
      const std::string Before = Contents();
      std::unique_ptr<TDataCursor> C(NewCursor(Db, "t"));
      Db->StartTransaction(false, Case.Restricted ? &Tables : nullptr);
      AppendRow(*C, 100, 1);
      AppendRow(*C, 101, 1);
      ASSERT_TRUE(ModifyRow(*C, 3, 2));
      ASSERT_TRUE(DeleteRow(*C, 5));
      uint16_t Code;
      {
        TFaultInjector Injector;
        Injector.FailNth(TSysCallKind::Write, N, ENOSPC);
        Code = EngineErrorOf([&] { Db->CommitTransaction(Case.Synced, true, false); });
      }
      if (Code == 0) break;
      EXPECT_EQ(Code, QORVEL_WRITEERR);
      EXPECT_EQ(EngineErrorOf([&] { Db->RollbackTransaction(false); }), 0);
      C.reset();
      std::string Check, After;
      EXPECT_EQ(EngineErrorOf([&] { Check = CheckTable(Db, "t"); }), 0);
      EXPECT_EQ(Check, "");
      EXPECT_EQ(EngineErrorOf([&] { After = Contents(); }), 0);
      EXPECT_EQ(After, Before);
      if (HasFailure()) break;
    }
    EXPECT_GT(N, 3u) << Case.Name << ": the commit made too few writes to test";
  }
}

// K from QORVEL_TORTURE_COUNT (scripts/torture.sh runs 500).
TEST_F(IOErrorTest, EveryFailedCallIsReported) { Sweep(uint32_t(TortureCount(40))); }

}  // namespace
}  // namespace qorvel
