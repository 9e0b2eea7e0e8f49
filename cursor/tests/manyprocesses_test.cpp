// Many processes on one table: 8 forked children each append, modify and
// delete records of their own (with BLOBs) on a shared table with two
// indexes, under record locks and in restricted and unrestricted
// transactions, and read the others' records on the way. At the end no
// record is lost or duplicated, every index holds exactly the records,
// every record is whole, and no process ever read a torn one.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cursor/tests/cursorpeer.h"
#include "cursor/tests/torturetable.h"
#include "engine/errors.h"

namespace qorvel {
namespace {

constexpr int Processes = 8;

// Lock refusals and changes under a reader's feet: the operation starts over.
bool Passing(uint16_t Code) {
  switch (Code) {
    case QORVEL_READLOCK:
    case QORVEL_WRITELOCK:
    case QORVEL_TRANSLOCK:
    case QORVEL_LOCKED:
    case QORVEL_RECLOCKFAILED:
    case QORVEL_LOCKREADLOCK:
    case QORVEL_LOCKWRITELOCK:
    case QORVEL_KEYORRECDELETED:
      return true;
    default:
      return false;
  }
}

class ManyProcessesTest : public TTortureTest {
protected:
  void SetUp() override {
    TTortureTest::SetUp();
    CreateTortureTable(Db, "m", 8);
  }

  // One child's work; its live records (ID and version) go to its model
  // file. Answers an exit code: 0, or 10 + the failure's kind.
  int Child(int Index, uint64_t Seed, int Operations) {
    TChildDatabase Child(Dir);
    TDataDirectory* D = Child.Db;
    TTortureRandom Random(Seed * 31 + uint64_t(Index));
    std::unique_ptr<TDataCursor> C;
    // The open reads the headers under the table read lock, which a writer
    // may hold for a moment.
    for (int Attempt = 0; !C; ++Attempt) {
      try {
        C.reset(NewCursor(D, "m"));
      } catch (const EQORVELEngineError& E) {
        if (!Passing(E.ErrorCode) || Attempt > 2000) throw;
        std::this_thread::sleep_for(std::chrono::microseconds(200 + Random.Below(800)));
      }
    }
    std::map<int32_t, int32_t> Mine;
    int32_t Next = (Index + 1) * 1000000;
    std::FILE* Log = std::fopen((Dir + "log" + std::to_string(Index)).c_str(), "w");
    for (int Op = 0; Op < Operations; ++Op) {
      const uint64_t Kind = Random.Below(20);
      // What the operation would change, applied to the model only once it
      // is written (or committed).
      std::map<int32_t, int32_t> After = Mine;
      for (int Attempt = 0;; ++Attempt) {
        After = Mine;
        const bool Transaction = Kind >= 17;
        bool Began = false;
        try {
          if (Kind < 3) {
            // Reads a few of everyone's records: each must be whole.
            C->SetIndexName(Random.Below(2) == 0 ? "ByID" : "ByName");
            C->SetToBegin();
            std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(*C));
            const int Steps = int(1 + Random.Below(6));
            for (int S = 0; S < Steps && C->GetNextRecord(Rec.data()) == 0; ++S)
              if (!WholeRecord(*C, Rec)) {
                std::fprintf(Log, "torn record %d\n", IntOf(Rec.data()));
                std::fclose(Log);
                return 11;
              }
            break;
          }
          if (Transaction) {
            const std::vector<std::string> Tables = {"m"};
            D->StartTransaction(false, Kind == 19 ? &Tables : nullptr);
            Began = true;
          }
          for (int Part = 0; Part < (Transaction ? 2 : 1); ++Part) {
            const uint64_t What = Random.Below(10);
            if (What < 5 || After.size() < 3) {
              AppendRow(*C, Next, 0);
              After[Next] = 0;
              ++Next;
            } else if (What < 8) {
              auto It = std::next(After.begin(), long(Random.Below(After.size())));
              const int32_t Version = It->second + 1;
              if (!ModifyRow(*C, It->first, Version)) throw std::runtime_error("own record gone");
              It->second = Version;
            } else {
              auto It = std::next(After.begin(), long(Random.Below(After.size())));
              if (!DeleteRow(*C, It->first)) throw std::runtime_error("own record gone");
              After.erase(It);
            }
          }
          if (Began) D->CommitTransaction(false, true, false);
          Mine = After;
          break;
        } catch (const EQORVELEngineError& E) {
          if (Began) EngineErrorOf([&] { D->RollbackTransaction(false); });
          if (!Passing(E.ErrorCode) || Attempt > 2000) {
            std::fprintf(Log, "operation %d failed: %u %s\n", Op, E.ErrorCode, E.what());
            std::fclose(Log);
            return 12;
          }
          std::fprintf(Log, "op %d kind %d attempt %d: %u\n", Op, int(Kind), Attempt, E.ErrorCode);
          // The records a failed write left are as they were: start over.
          std::this_thread::sleep_for(std::chrono::microseconds(200 + Random.Below(800)));
        } catch (const std::exception& E) {
          std::fprintf(Log, "operation %d: %s\n", Op, E.what());
          std::fclose(Log);
          return 13;
        }
      }
    }
    C->CloseCursor(false);
    std::fclose(Log);
    std::ofstream Out(Dir + "model" + std::to_string(Index));
    for (const auto& [ID, Version] : Mine) Out << ID << ' ' << Version << '\n';
    return Out.good() ? 0 : 14;
  }
};

// QORVEL_TORTURE_COUNT operations per process (scripts/torture.sh runs
// 10,000).
TEST_F(ManyProcessesTest, NothingLostOrDuplicated) {
  const uint64_t Seed = TortureSeed();
  const int Operations = int(TortureCount(60));
  std::vector<pid_t> Children;
  for (int I = 0; I < Processes; ++I) {
    const pid_t Pid = fork();
    if (Pid == 0) {
      {
        TDataEngine* E = DataEngine();
        std::lock_guard<std::recursive_mutex> Guard(E->FPhysicalFileListSection);
        E->FreePhysicalFiles();
      }
      int Code = 15;
      try {
        Code = Child(I, Seed, Operations);
      } catch (const std::exception& E) {
        std::ofstream(Dir + "log" + std::to_string(I), std::ios::app) << "outside an operation: " << E.what() << '\n';
      }
      _exit(Code);
    }
    Children.push_back(Pid);
  }
  for (int I = 0; I < Processes; ++I) {
    int Status = 0;
    waitpid(Children[size_t(I)], &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
        << "process " << I << " ended with " << Status << ": " << ReadWholeFile(Dir + "log" + std::to_string(I));
  }
  // The records every process says it left, and the 8 the table began with.
  std::map<int32_t, std::string> Expected;
  for (int32_t ID = 1; ID <= 8; ++ID) Expected[ID] = NameOf(ID);
  for (int I = 0; I < Processes; ++I) {
    std::ifstream In(Dir + "model" + std::to_string(I));
    int32_t ID, Version;
    while (In >> ID >> Version) Expected[ID] = "v" + std::to_string(Version);
  }
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "m"));
  std::map<int32_t, std::string> Found;
  std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(*C));
  C->SetIndexName("ByID");
  C->SetToBegin();
  while (C->GetNextRecord(Rec.data()) == 0) {
    const int32_t ID = IntOf(Rec.data());
    EXPECT_TRUE(Found.emplace(ID, TextOf(Rec.data())).second) << "record " << ID << " twice";
    EXPECT_TRUE(WholeRecord(*C, Rec)) << "record " << ID << " torn";
  }
  C->CloseCursor(false);
  EXPECT_EQ(Found.size(), Expected.size());
  std::string Differences;
  for (const auto& [ID, Text] : Found)
    if (!Expected.count(ID) || Expected[ID] != Text) Differences += " table " + std::to_string(ID) + "=" + Text;
  for (const auto& [ID, Text] : Expected)
    if (!Found.count(ID)) Differences += " lost " + std::to_string(ID) + "=" + Text;
  EXPECT_EQ(Differences, "") << "the table's records differ from what the processes wrote";
  if (!Differences.empty() && std::getenv("QORVEL_TORTURE_VERBOSE"))
    for (int I = 0; I < Processes; ++I) std::printf("log %d:\n%s", I, ReadWholeFile(Dir + "log" + std::to_string(I)).c_str());
  EXPECT_EQ(CheckTable(Db, "m"), "");
  std::printf("%d processes x %d operations: %zu records\n", Processes, Operations, Found.size());
}

}  // namespace
}  // namespace qorvel
