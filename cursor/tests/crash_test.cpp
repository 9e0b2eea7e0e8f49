// Simulated crashes: a child process appends, modifies and deletes records
// (with BLOBs) through the cursor, alone and in restricted and unrestricted
// transactions (some appending enough to write blocks straight past the
// files' ends), with forced flushing on. At a chosen write, sync or
// truncate it stops dead, and what it had not synced is dropped (a power
// loss before the write-back), kept (a process crash) or kept with the
// write under way torn in half. The parent then "restarts": the table opens
// (after the header repair when the open reports a damaged header) or the
// open names the damage; the reads and checks never fail otherwise. How
// often the committed transactions the child confirmed survive whole, and
// how often the checks find damage, is counted and printed. Synced flushes
// go through the table's journal, so no crash may lose a committed
// transaction or leave a table that does not open. When a crash leaves a
// journal to replay, the restart itself may crash inside the replay first
// (a second child that opens the table), and the next open finishes it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cursor/tests/cursorpeer.h"
#include "cursor/tests/torturetable.h"
#include "engine/errors.h"
#include "foundation/faultinjection.h"

namespace qorvel {
namespace {

enum class TCrashMode { Drop, Keep, Tear };
const char* ModeName(TCrashMode M) { return M == TCrashMode::Drop ? "drop" : M == TCrashMode::Keep ? "keep" : "tear"; }

// The child's crash point: the Nth write, sync or truncate from now.
struct TCrashPoint {
  uint32_t At = 0;
  uint32_t Calls = 0;
  TCrashMode Mode = TCrashMode::Drop;
  TFaultInjector* Injector = nullptr;
  TSysCalls Saved{};
};
TCrashPoint GCrash;

// True when this call is the one the crash strikes; the process is gone by
// then unless the write under way is to be torn first.
bool CrashHere() {
  if (++GCrash.Calls != GCrash.At) return false;
  if (GCrash.Mode == TCrashMode::Drop) GCrash.Injector->DropUnsyncedWrites();
  if (GCrash.Mode != TCrashMode::Tear) _exit(0);
  return true;
}

void InstallCrashPoint() {
  GCrash.Saved = SysCalls;
  SysCalls.PWrite = [](int Fd, const void* B, size_t N, off_t O) -> ssize_t {
    if (CrashHere()) {
      (void)!GCrash.Saved.PWrite(Fd, B, N / 2, O);
      _exit(0);
    }
    return GCrash.Saved.PWrite(Fd, B, N, O);
  };
  SysCalls.Write = [](int Fd, const void* B, size_t N) -> ssize_t {
    if (CrashHere()) {
      (void)!GCrash.Saved.Write(Fd, B, N / 2);
      _exit(0);
    }
    return GCrash.Saved.Write(Fd, B, N);
  };
  SysCalls.FSync = [](int Fd) {
    if (CrashHere()) _exit(0);
    return GCrash.Saved.FSync(Fd);
  };
  SysCalls.FTruncate = [](int Fd, off_t L) {
    if (CrashHere()) _exit(0);
    return GCrash.Saved.FTruncate(Fd, L);
  };
}

class CrashTest : public TTortureTest {
protected:
  void SetUp() override {
    TTortureTest::SetUp();
    CreateTortureTable(Db, "c", 12);
    for (const char* E : {".dat", ".idx", ".blb"}) Pristine[E] = ReadWholeFile(Dir + "c" + E);
  }

  // The child's workload; each committed transaction's marker ID goes to
  // Out once the commit has returned.
  void Workload(uint64_t Seed, int Out) {
    TChildDatabase Child(Dir);
    Child.Session->FForceBufferFlush = true;
    TDataDirectory* D = Child.Db;
    std::unique_ptr<TDataCursor> C(NewCursor(D, "c"));
    TTortureRandom Random(Seed);
    std::vector<int32_t> Plain;  // records the workload may change
    for (int32_t I = 1; I <= 12; ++I) Plain.push_back(I);
    int32_t NextID = 100;
    for (int Step = 0; Step < 60; ++Step) {
      const uint64_t Kind = Random.Below(10);
      const bool Transaction = Kind >= 7;
      const bool Restricted = Kind == 9;
      const std::vector<std::string> Tables = {"c"};
      if (Transaction) D->StartTransaction(false, Restricted ? &Tables : nullptr);
      // Now and then a transaction appends enough BLOB blocks that its
      // commit writes them straight past the file's end.
      if (Transaction && Random.Below(4) == 0) {
        for (int Row = 0; Row < 40; ++Row) {
          AppendRow(*C, NextID, 0);
          Plain.push_back(NextID++);
        }
      }
      for (int Op = 0; Op < (Transaction ? 3 : 1); ++Op) {
        const uint64_t What = Random.Below(3);
        if (What == 0 || Plain.size() < 4) {
          AppendRow(*C, NextID, 0);
          Plain.push_back(NextID++);
        } else if (What == 1) {
          ModifyRow(*C, Plain[Random.Below(Plain.size())], int32_t(Random.Below(50)));
        } else {
          const size_t At = size_t(Random.Below(Plain.size()));
          DeleteRow(*C, Plain[At]);
          Plain.erase(Plain.begin() + long(At));
        }
      }
      if (Transaction) {
        const int32_t Marker = 1000000 + Step;
        AppendRow(*C, Marker, Step);
        D->CommitTransaction(false, true, false);
        if (write(Out, &Marker, sizeof Marker) != sizeof Marker) _exit(2);
      }
    }
    C->CloseCursor(false);
  }

  // A restart that crashes at call At of its open (the journal's replay),
  // in Mode; true when it crashed.
  bool CrashingRestart(uint32_t At, TCrashMode Mode, const std::vector<std::string>& Names = {"c"}) {
    const pid_t Pid = fork();
    if (Pid == 0) {
      {
        TDataEngine* E = DataEngine();
        std::lock_guard<std::recursive_mutex> Guard(E->FPhysicalFileListSection);
        E->FreePhysicalFiles();
      }
      TFaultInjector Injector;
      Injector.HoldUnsyncedWrites();
      GCrash = TCrashPoint{At, 0, Mode, &Injector, {}};
      InstallCrashPoint();
      try {
        TChildDatabase Child(Dir);
        for (const std::string& Name : Names) {
          std::unique_ptr<TDataCursor> C(NewCursor(Child.Db, Name));
          C->CloseCursor(false);
        }
      } catch (...) {
        _exit(3);
      }
      _exit(1);
    }
    int Status = 0;
    waitpid(Pid, &Status, 0);
    return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  }

  // One crash (and, with ReplayAt, one more inside the replay of the
  // journal it left); "" when the table came back as it must. Damaged
  // tells whether the check found (and reported) damage.
  std::string RunCase(uint64_t Seed, uint32_t At, TCrashMode Mode, uint32_t ReplayAt, TCrashMode ReplayMode,
                      bool& Crashed, bool& ReplayCrashed, bool& Damaged, bool& Repaired, bool& Unopenable,
                      bool& Lost) {
    for (const auto& [E, Bytes] : Pristine) WriteWholeFile(Dir + "c" + E, Bytes);
    ::unlink((Dir + "c.jnl").c_str());
    int Pipe[2];
    if (pipe(Pipe) != 0) return "no pipe";
    const pid_t Pid = fork();
    if (Pid == 0) {
      close(Pipe[0]);
      {
        TDataEngine* E = DataEngine();
        std::lock_guard<std::recursive_mutex> Guard(E->FPhysicalFileListSection);
        E->FreePhysicalFiles();
      }
      TFaultInjector Injector;
      Injector.HoldUnsyncedWrites();
      GCrash = TCrashPoint{At, 0, Mode, &Injector, {}};
      InstallCrashPoint();
      try {
        Workload(Seed, Pipe[1]);
      } catch (const EQORVELEngineError&) {
        _exit(3);
      } catch (...) {
        _exit(4);
      }
      _exit(1);  // the workload ended before the crash point
    }
    close(Pipe[1]);
    std::vector<int32_t> Committed;
    int32_t Marker;
    while (read(Pipe[0], &Marker, sizeof Marker) == sizeof Marker) Committed.push_back(Marker);
    close(Pipe[0]);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    if (!WIFEXITED(Status)) return "the child died by signal " + std::to_string(WTERMSIG(Status));
    const int Exit = WEXITSTATUS(Status);
    if (Exit >= 2) return "the workload failed before the crash (exit " + std::to_string(Exit) + ")";
    Crashed = Exit == 0;
    struct stat Journal;
    if (ReplayAt != 0 && ::stat((Dir + "c.jnl").c_str(), &Journal) == 0 && Journal.st_size > 0)
      ReplayCrashed = CrashingRestart(ReplayAt, ReplayMode);
    // The restart.
    std::string Fault;
    std::unique_ptr<TDataCursor> C;
    uint16_t OpenCode = EngineErrorOf([&] { C.reset(NewCursor(Db, "c")); });
    if (OpenCode == QORVEL_HEADERCORRUPT) {
      // The record slots a crash wrote past the header's count: the open
      // names the damage, and the header repair mends it.
      Repaired = true;
      const uint16_t RepairCode = EngineErrorOf([&] {
        std::unique_ptr<TDataCursor> R(new TDataCursor(Db, false));
        R->SetTableName("c");
        TDataCursorTestPeer::Exclusive(*R) = true;
        TDataCursorTestPeer::Repairing(*R) = true;
        R->OpenCursor(false, false);
        bool Data = false, Index = false, Blob = false;
        TDataCursorTestPeer::DataTable(*R)->RepairHeaders(R.get(), false, Data, Index, Blob);
        R->CloseCursor(false);
      });
      if (RepairCode != 0) return "the header repair fails: " + std::to_string(RepairCode);
      OpenCode = EngineErrorOf([&] { C.reset(NewCursor(Db, "c")); });
    }
    if (OpenCode == QORVEL_INDEXCORRUPT || OpenCode == QORVEL_HEADERCORRUPT || OpenCode == QORVEL_FILECORRUPT ||
        OpenCode == QORVEL_MEMOCORRUPT) {
      // Unopenable, but the error names the damage: the table repair's work.
      Unopenable = true;
      return "";
    }
    if (OpenCode != 0) return "the table does not open: " + std::to_string(OpenCode);
    const uint16_t ReadCode = EngineErrorOf([&] {
      for (int32_t ID : Committed) {
        std::vector<uint8_t> B;
        if (!FindRow(*C, ID, B) || !WholeRecord(*C, B)) {
          Lost = true;
          break;
        }
      }
      C->CloseCursor(false);
    });
    C.reset();
    if (!Fault.empty()) return Fault;
    std::string Check;
    const uint16_t CheckCode = EngineErrorOf([&] { Check = CheckTable(Db, "c"); });
    Damaged = ReadCode != 0 || CheckCode != 0 || !Check.empty();
    if (std::getenv("QORVEL_TORTURE_VERBOSE") && Damaged)
      std::fprintf(stderr, "damage: read %u check %u %s\n", ReadCode, CheckCode, Check.c_str());
    // A committed transaction that a read error hides is lost to its user.
    if (ReadCode != 0 && !Committed.empty()) Lost = true;
    return "";
  }

  std::map<std::string, std::string> Pristine;
};

// QORVEL_TORTURE_COUNT crashes from QORVEL_TORTURE_SEED (scripts/torture.sh
// runs 1,000): each picks a workload, a call to crash at and a mode.
TEST_F(CrashTest, EveryCrashLeavesAnOpenableTableOrNamedDamage) {
  const uint64_t Seed = TortureSeed();
  const uint64_t Count = TortureCount(48);
  int Crashes = 0, ReplayCrashes = 0, Damaged = 0, Repaired = 0, Unopenable = 0, LostCommits = 0, Failures = 0;
  std::map<std::string, int> ByMode;
  // QORVEL_TORTURE_FROM replays from that case on.
  const uint64_t From = TortureSetting("QORVEL_TORTURE_FROM", 0);
  for (uint64_t I = From; I < From + Count && Failures < 5; ++I) {
    TTortureRandom Random(Seed * 7919u + I);
    const uint64_t CaseSeed = Random.Next();
    const uint32_t At = uint32_t(1 + Random.Below(400));
    const TCrashMode Mode = TCrashMode(Random.Below(3));
    // Half the restarts that find a journal crash inside its replay.
    const uint32_t ReplayAt = Random.Below(2) == 0 ? 0 : uint32_t(1 + Random.Below(12));
    const TCrashMode ReplayMode = TCrashMode(Random.Below(3));
    bool Crashed = false, ReplayCrashed = false, Damage = false, Repair = false, Closed = false, Lost = false;
    const std::string Fault =
        RunCase(CaseSeed, At, Mode, ReplayAt, ReplayMode, Crashed, ReplayCrashed, Damage, Repair, Closed, Lost);
    if (Crashed) ++ByMode[std::string(ModeName(Mode)) + (Damage || Closed || Lost ? " damaged" : " sound")];
    if (!Fault.empty()) {
      ++Failures;
      ADD_FAILURE() << "case " << I << " (workload " << CaseSeed << ", crash at call " << At << ", "
                    << ModeName(Mode) << "): " << Fault;
    }
    Crashes += Crashed;
    ReplayCrashes += ReplayCrashed;
    Damaged += Damage;
    Repaired += Repair;
    Unopenable += Closed;
    LostCommits += Lost;
  }
  for (const auto& [Mode, N] : ByMode) std::printf("%s: %d\n", Mode.c_str(), N);
  std::printf("crashes that lost a committed transaction: %d\n", LostCommits);
  std::printf("%d crashes (%d more inside the replay of a journal): %d opened after the header repair, %d "
              "unopenable with the damage named, %d with damage the reads or checks reported\n",
              Crashes, ReplayCrashes, Repaired, Unopenable, Damaged);
  EXPECT_EQ(LostCommits, 0);
  EXPECT_EQ(Unopenable, 0);
}

// Two tables written in one transaction (unrestricted or restricted, now
// and then with enough BLOB blocks for a commit that writes straight past
// a file's end): whatever the crash, each transaction's marker row is in
// both tables or in neither, and every commit the child confirmed is in
// both.
class TwoTableCrashTest : public CrashTest {
protected:
  void SetUp() override {
    CrashTest::SetUp();
    CreateTortureTable(Db, "d", 12);
    for (const char* E : {".dat", ".idx", ".blb"}) PristineD[E] = ReadWholeFile(Dir + "d" + E);
  }

  void Workload(uint64_t Seed, int Out) {
    TChildDatabase Child(Dir);
    Child.Session->FForceBufferFlush = true;
    TDataDirectory* D = Child.Db;
    std::unique_ptr<TDataCursor> C(NewCursor(D, "c"));
    std::unique_ptr<TDataCursor> E(NewCursor(D, "d"));
    TTortureRandom Random(Seed);
    const std::vector<std::string> Tables = {"c", "d"};
    int32_t NextID = 100;
    for (int Step = 0; Step < 30; ++Step) {
      D->StartTransaction(false, Random.Below(2) == 0 ? &Tables : nullptr);
      if (Random.Below(4) == 0)
        for (int Row = 0; Row < 40; ++Row) AppendRow(Random.Below(2) == 0 ? *C : *E, NextID++, 0);
      const int32_t Marker = 1000000 + Step;
      AppendRow(*C, Marker, Step);
      AppendRow(*E, Marker, Step);
      D->CommitTransaction(false, true, false);
      if (write(Out, &Marker, sizeof Marker) != sizeof Marker) _exit(2);
    }
    C->CloseCursor(false);
    E->CloseCursor(false);
  }

  // One crash (and maybe one inside the replay); "" when both tables came
  // back with every marker in both or in neither.
  std::string RunCase(uint64_t Seed, uint32_t At, TCrashMode Mode, uint32_t ReplayAt, TCrashMode ReplayMode,
                      bool& Crashed) {
    for (const auto& [E, Bytes] : Pristine) WriteWholeFile(Dir + "c" + E, Bytes);
    for (const auto& [E, Bytes] : PristineD) WriteWholeFile(Dir + "d" + E, Bytes);
    for (const char* F : {"c.jnl", "d.jnl", "c.jnt", "d.jnt"}) ::unlink((Dir + F).c_str());
    int Pipe[2];
    if (pipe(Pipe) != 0) return "no pipe";
    const pid_t Pid = fork();
    if (Pid == 0) {
      close(Pipe[0]);
      {
        TDataEngine* E = DataEngine();
        std::lock_guard<std::recursive_mutex> Guard(E->FPhysicalFileListSection);
        E->FreePhysicalFiles();
      }
      TFaultInjector Injector;
      Injector.HoldUnsyncedWrites();
      GCrash = TCrashPoint{At, 0, Mode, &Injector, {}};
      InstallCrashPoint();
      try {
        Workload(Seed, Pipe[1]);
      } catch (const EQORVELEngineError&) {
        _exit(3);
      } catch (...) {
        _exit(4);
      }
      _exit(1);
    }
    close(Pipe[1]);
    std::vector<int32_t> Committed;
    int32_t Marker;
    while (read(Pipe[0], &Marker, sizeof Marker) == sizeof Marker) Committed.push_back(Marker);
    close(Pipe[0]);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    if (!WIFEXITED(Status)) return "the child died by signal " + std::to_string(WTERMSIG(Status));
    const int Exit = WEXITSTATUS(Status);
    if (Exit >= 2) return "the workload failed before the crash (exit " + std::to_string(Exit) + ")";
    Crashed = Exit == 0;
    struct stat Journal;
    const bool Left = (::stat((Dir + "c.jnl").c_str(), &Journal) == 0 && Journal.st_size > 0) ||
                      (::stat((Dir + "d.jnl").c_str(), &Journal) == 0 && Journal.st_size > 0);
    if (ReplayAt != 0 && Left) CrashingRestart(ReplayAt, ReplayMode, {"d", "c"});
    std::unique_ptr<TDataCursor> C, E;
    if (const uint16_t Code = EngineErrorOf([&] { C.reset(NewCursor(Db, "c")); }); Code != 0)
      return "c does not open: " + std::to_string(Code);
    if (const uint16_t Code = EngineErrorOf([&] { E.reset(NewCursor(Db, "d")); }); Code != 0)
      return "d does not open: " + std::to_string(Code);
    std::string Fault;
    const uint16_t ReadCode = EngineErrorOf([&] {
      for (int32_t M = 1000000; M < 1000030 && Fault.empty(); ++M) {
        std::vector<uint8_t> B;
        const bool InC = FindRow(*C, M, B) && WholeRecord(*C, B);
        const bool InD = FindRow(*E, M, B) && WholeRecord(*E, B);
        const bool Confirmed = std::find(Committed.begin(), Committed.end(), M) != Committed.end();
        if (InC != InD) Fault = "marker " + std::to_string(M) + " is in one table only";
        else if (Confirmed && !InC) Fault = "committed marker " + std::to_string(M) + " is lost";
      }
      C->CloseCursor(false);
      E->CloseCursor(false);
    });
    if (ReadCode != 0) return "the reads fail: " + std::to_string(ReadCode);
    if (!Fault.empty()) return Fault;
    for (const char* Name : {"c", "d"}) {
      std::string Check;
      const uint16_t CheckCode = EngineErrorOf([&] { Check = CheckTable(Db, Name); });
      if (CheckCode != 0 || !Check.empty())
        return std::string(Name) + " is damaged: " + std::to_string(CheckCode) + " " + Check;
    }
    return "";
  }

  std::map<std::string, std::string> PristineD;
};

TEST_F(TwoTableCrashTest, EveryCrashLeavesEachTransactionInBothTablesOrInNeither) {
  const uint64_t Seed = TortureSeed();
  const uint64_t Count = TortureCount(24);
  const uint64_t From = TortureSetting("QORVEL_TORTURE_FROM", 0);
  int Crashes = 0, Failures = 0;
  for (uint64_t I = From; I < From + Count && Failures < 5; ++I) {
    TTortureRandom Random(Seed * 7727u + I);
    const uint64_t CaseSeed = Random.Next();
    const uint32_t At = uint32_t(1 + Random.Below(300));
    const TCrashMode Mode = TCrashMode(Random.Below(3));
    const uint32_t ReplayAt = Random.Below(2) == 0 ? 0 : uint32_t(1 + Random.Below(12));
    const TCrashMode ReplayMode = TCrashMode(Random.Below(3));
    bool Crashed = false;
    const std::string Fault = RunCase(CaseSeed, At, Mode, ReplayAt, ReplayMode, Crashed);
    Crashes += Crashed;
    if (!Fault.empty()) {
      ++Failures;
      ADD_FAILURE() << "case " << I << " (workload " << CaseSeed << ", crash at call " << At << ", "
                    << ModeName(Mode) << (ReplayAt != 0 ? ", then in the replay" : "") << "): " << Fault;
    }
  }
  std::printf("%d crashes over two tables\n", Crashes);
}

}  // namespace
}  // namespace qorvel
