// Puts a running qorvelserver under load, churn, faults and hostile bytes,
// and checks what it keeps: every committed row, and flat thread,
// descriptor and memory counts.
//
//   qorvelstress MODE --port N [--admin-port N] [--address A] [--pid P] [options]
//
// Modes:
//   setup    (administration port) adds the user, the database "stress" on
//            --folder and the server settings the other modes rely on
//   load     --clients C --rows R [--sql-clients Q]: C clients at once
//            append, read, update and delete R rows each in transactions,
//            through remote cursors and (Q of them, half by default) remote
//            SQL statements; then every row is checked (none lost, none
//            doubled, every value as last written)
//   churn    --connections N: N sequential connections with login and
//            logout; the server's threads, descriptors and resident memory
//            (/proc/P) after them must match those before, within
//            --thread-cache threads and --rss-slack-mb
//   faults   connections reset mid-request, mid-reply and during a
//            callback; reconnects with the right, a wrong and an empty
//            identity; dead sessions swept and their locks freed; idle and
//            slow connections closed; the handshake cap
//   timeout  --folder CONFIG --seconds S: (server stopped) sets the
//            connection timeout in the configuration file CONFIG
//   slow     (after timeout) an idle connection closed after its timeout,
//            a first message that never ends closed at its deadline, and
//            silent peers held off by the handshake cap
//   work     --clients C --journal FILE: C clients commit rows until the
//            server goes away; each committed id is written to FILE
//   journal  --journal FILE: every id in FILE is in the table
//   hostile  --corpus DIR: the server reader's fuzz corpus over real
//            sockets, truncated frames, huge declared sizes, an inflation
//            bomb and garbage after a valid handshake; the server must
//            answer or close, keep serving, and stay within --max-rss-mb
//            more than it started with
//   soak     --seconds S: rounds of load and churn, printing the server's
//            memory, descriptors and threads after each round
//
// Passwords come from the environment: QORVEL_STRESS_PASSWORD (the stress
// user's), QORVEL_ADMIN_PASSWORD (the administrator's, for setup) and
// QORVEL_TRAFFIC_PASSWORD (the traffic cipher's). Every mode prints one
// line of figures and exits with 0 when its checks hold, 1 otherwise.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "engine/wire/wiresocket.h"
#include "foundation/md5.h"
#include "server/configuration.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char DatabaseName[] = "stress";
constexpr char TableName[] = "stress";
// Fields of the stress table (ID is its primary key).
constexpr uint16_t FieldID = 1, FieldClient = 2, FieldSeq = 3, FieldVal = 4;
// Ids of one client lie in a block of their own.
constexpr int32_t IdsPerClient = 1000000;

struct TOptions {
  std::string Mode;
  std::string Address = "127.0.0.1";
  int32_t Port = 0;
  int32_t AdminPort = 0;
  int Pid = 0;
  std::string User = "stress";
  std::string Folder;
  int32_t Clients = 200;
  int32_t Rows = 1000;
  int32_t Connections = 1000;
  int32_t ThreadCache = 10;
  int32_t RssSlackMb = 16;
  int32_t MaxRssMb = 256;
  int32_t Seconds = 3600;
  int32_t Every = 60;
  int32_t SqlClients = -1;  // -1: half the clients
  std::string Journal;
  std::string Corpus;
  std::string Password;
  std::string AdminPassword;
  std::string Traffic;
};

TOptions GOptions;

[[noreturn]] void Usage(const std::string& Why) {
  std::fprintf(stderr,
               "qorvelstress: %s\n"
               "usage: qorvelstress setup|load|churn|faults|timeout|slow|work|journal|hostile|soak --port N [--admin-port N]\n"
               "       [--address A] [--pid P] [--user U] [--folder F] [--clients C] [--rows R]\n"
               "       [--connections N] [--thread-cache N] [--rss-slack-mb N] [--max-rss-mb N]\n"
               "       [--seconds S] [--every S] [--journal FILE] [--corpus DIR] [--sql-clients N]\n",
               Why.c_str());
  std::exit(2);
}

int32_t Number(const std::string& Option, const std::string& Text, int32_t Low, int32_t High) {
  char* End = nullptr;
  errno = 0;
  const long Value = std::strtol(Text.c_str(), &End, 10);
  if (Text.empty() || *End != '\0' || errno != 0 || Value < Low || Value > High)
    Usage("bad value '" + Text + "' for " + Option);
  return static_cast<int32_t>(Value);
}

TOptions ParseArguments(int argc, char** argv) {
  if (argc < 2) Usage("no mode");
  TOptions O;
  O.Mode = argv[1];
  for (int I = 2; I < argc; ++I) {
    const std::string Option = argv[I];
    if (I + 1 >= argc) Usage("missing value after " + Option);
    const std::string Value = argv[++I];
    if (Option == "--port") O.Port = Number(Option, Value, 1, 65535);
    else if (Option == "--admin-port") O.AdminPort = Number(Option, Value, 1, 65535);
    else if (Option == "--address") O.Address = Value;
    else if (Option == "--pid") O.Pid = Number(Option, Value, 1, 1 << 30);
    else if (Option == "--user") O.User = Value;
    else if (Option == "--folder") O.Folder = Value;
    else if (Option == "--clients") O.Clients = Number(Option, Value, 1, 2000);
    else if (Option == "--rows") O.Rows = Number(Option, Value, 1, IdsPerClient);
    else if (Option == "--connections") O.Connections = Number(Option, Value, 1, 10000000);
    else if (Option == "--thread-cache") O.ThreadCache = Number(Option, Value, 0, 10000);
    else if (Option == "--rss-slack-mb") O.RssSlackMb = Number(Option, Value, 0, 1 << 20);
    else if (Option == "--max-rss-mb") O.MaxRssMb = Number(Option, Value, 1, 1 << 20);
    else if (Option == "--seconds") O.Seconds = Number(Option, Value, 1, 1 << 30);
    else if (Option == "--every") O.Every = Number(Option, Value, 1, 1 << 30);
    else if (Option == "--journal") O.Journal = Value;
    else if (Option == "--corpus") O.Corpus = Value;
    else if (Option == "--sql-clients") O.SqlClients = Number(Option, Value, 0, 2000);
    else Usage("unknown option " + Option);
  }
  if (O.Port == 0 && O.Mode != "timeout") Usage("--port is required");
  if (const char* P = std::getenv("QORVEL_STRESS_PASSWORD")) O.Password = P;
  if (const char* P = std::getenv("QORVEL_ADMIN_PASSWORD")) O.AdminPassword = P;
  if (const char* P = std::getenv("QORVEL_TRAFFIC_PASSWORD")) O.Traffic = P;
  if (O.Traffic.empty()) O.Traffic = WireDefaultEncryptPassword;
  return O;
}

uint16_t CodeOf(const std::exception& E) {
  if (const auto* Engine = dynamic_cast<const EQORVELEngineError*>(&E)) return Engine->ErrorCode;
  return 0;
}

// What the server process holds now, from /proc.
struct TProcessFigures {
  int32_t Threads = 0;
  int32_t Descriptors = 0;
  int64_t RssKb = 0;
};

TProcessFigures Figures(int Pid) {
  TProcessFigures F;
  if (Pid == 0) return F;
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(Status, Line)) {
    if (Line.rfind("Threads:", 0) == 0) F.Threads = std::atoi(Line.c_str() + 8);
    if (Line.rfind("VmRSS:", 0) == 0) F.RssKb = std::atoll(Line.c_str() + 6);
  }
  std::error_code Ignored;
  for (auto It = std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd", Ignored);
       It != std::filesystem::directory_iterator(); ++It)
    ++F.Descriptors;
  return F;
}

std::string Text(const TProcessFigures& F) {
  return "threads " + std::to_string(F.Threads) + " fds " + std::to_string(F.Descriptors) + " rss " +
         std::to_string(F.RssKb / 1024) + " MB";
}

// Server-side threads finish a moment after the client has gone: the
// figures are read once they have settled.
TProcessFigures SettledFigures(int Pid) {
  TProcessFigures Last = Figures(Pid);
  for (int I = 0; I < 40; ++I) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const TProcessFigures Now_ = Figures(Pid);
    if (Now_.Threads == Last.Threads && Now_.Descriptors == Last.Descriptors) return Now_;
    Last = Now_;
  }
  return Last;
}

std::unique_ptr<TDataSession> NewSession(int32_t Port, const std::string& User, const std::string& Password,
                                         uint16_t TimeOutSeconds = 120) {
  auto S = std::make_unique<TDataSession>(DataEngine());
  S->SetIsRemote(true);
  S->FAddress = GOptions.Address;
  S->FPort = Port;
  S->SetTimeOut(TimeOutSeconds);
  S->SetEncryptPassword(GOptions.Traffic);
  // The administration port takes enciphered connections only.
  S->SetIsEncrypted(Port == GOptions.AdminPort);
  S->SetUserName(User);
  S->SetPassword(Password);
  return S;
}

std::atomic<int64_t> GConnectRetries{0};

// A connection refused because too many others are still in their
// handshake is tried again a moment later: the cap is the server's guard
// against slow peers, not a failure of this client.
void ConnectAndLogin(TDataSession& S, const std::string& User, const std::string& Password) {
  thread_local std::minstd_rand Random(static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  for (int Attempt = 0;; ++Attempt) {
    try {
      S.SetUserName(User);
      S.SetPassword(Password);
      S.Connect();
      S.Login();
      return;
    } catch (const EQORVELEngineError& E) {
      if (Attempt >= 400 || (E.ErrorCode != QORVEL_REMOTECONNECT && E.ErrorCode != QORVEL_REMOTECOMMLOST)) throw;
      ++GConnectRetries;
      S.Disconnect();
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + Random() % 50));
    }
  }
}

std::unique_ptr<TDataSession> LoggedIn() {
  auto S = NewSession(GOptions.Port, GOptions.User, GOptions.Password);
  ConnectAndLogin(*S, GOptions.User, GOptions.Password);
  return S;
}

TDataDirectory* OpenDatabase(TDataSession& S) {
  return static_cast<TDataDirectory*>(S.OpenDataDirectory(DatabaseName, "", false, false, true));
}

std::unique_ptr<TDataCursor> OpenTable(TDataDirectory* D) {
  auto C = std::make_unique<TDataCursor>(D, false);
  C->SetTableName(TableName);
  C->OpenCursor(false, false);
  return C;
}

int32_t IntField(TDataCursor& C, const std::vector<uint8_t>& Record, uint16_t Field) {
  int32_t V = 0;
  bool Blank = false;
  C.GetField(Field, Record.data(), &V, Blank, 4);
  return Blank ? -1 : V;
}

void PutInt(TDataCursor& C, std::vector<uint8_t>& Record, uint16_t Field, int32_t V) {
  C.PutField(Field, Record.data(), &V, false, false, 4);
}

// Finds the row with Id through the primary index; Record holds it after.
bool FindRow(TDataCursor& C, std::vector<uint8_t>& Record, int32_t Id) {
  std::vector<uint8_t> Key(C.RecordSize());
  C.InitRecord(Key.data());
  PutInt(C, Key, FieldID, Id);
  const uint16_t Fields[1] = {FieldID};
  return C.Locate(1, Fields, Key.data(), false, 0, Record.data());
}

// Every row of the table: id -> (how often, value).
std::map<int32_t, std::pair<int32_t, int32_t>> ReadAll(TDataCursor& C) {
  std::map<int32_t, std::pair<int32_t, int32_t>> Rows;
  std::vector<uint8_t> Record(C.RecordSize());
  C.SetToBegin();
  while (C.GetNextRecord(Record.data()) == 0) {
    auto& Row = Rows[IntField(C, Record, FieldID)];
    ++Row.first;
    Row.second = IntField(C, Record, FieldVal);
  }
  return Rows;
}

// --- setup ------------------------------------------------------------------

int Setup() {
  if (GOptions.AdminPort == 0 || GOptions.Folder.empty()) Usage("setup needs --admin-port and --folder");
  auto A = NewSession(GOptions.AdminPort, "Admin", GOptions.AdminPassword);
  A->Connect();
  A->Login();
  A->AddRemoteUser(GOptions.User, GOptions.Password, "stress clients", false, 4000);
  A->AddRemoteDatabase(DatabaseName, "stress rows", GOptions.Folder);
  A->AddRemoteDatabaseUser(DatabaseName, GOptions.User, TServerConfiguration::GetAdminRights());
  bool Deny = false;
  uint16_t MaxConnections, Timeout, DeadInterval, DeadExpires, MaxDead;
  std::string Temp;
  std::vector<std::string> Authorized, Blocked;
  A->GetRemoteConfig(Deny, MaxConnections, Timeout, DeadInterval, DeadExpires, MaxDead, Temp, Authorized, Blocked);
  // Dead sessions are looked at every second (from the next start); the
  // sessions the faults leave behind are then swept at once.
  A->ModifyRemoteConfig(false, 4000, Timeout, 1, DeadExpires, MaxDead, Temp, Authorized, Blocked);
  A->Logout();
  std::printf("qorvelstress setup: user %s, database %s on %s\n", GOptions.User.c_str(), DatabaseName,
              GOptions.Folder.c_str());
  return 0;
}

// --- load -------------------------------------------------------------------

// What one client believes the table holds of its rows.
struct TClientResult {
  std::map<int32_t, int32_t> Expected;  // id -> value
  int64_t Appends = 0, Reads = 0, Updates = 0, Deletes = 0, RolledBack = 0;
  int64_t KeyViolations = 0, Errors = 0;
  std::string FirstError;
};

void Fail(TClientResult& R, const std::string& What) {
  if (R.Errors++ == 0) R.FirstError = What;
}

// One client's work through a remote cursor: batches of ten appends in a
// transaction (every seventh batch, staggered over the clients, rolled back
// and written again), a
// repeated append that must meet the key violation, a read of a row
// written earlier, and in a second transaction an update of every third
// and a delete of every fifth row of the batch.
void CursorClient(int32_t Client, int32_t Rows, TClientResult& R) {
  try {
    std::unique_ptr<TDataSession> S = LoggedIn();
    TDataDirectory* D = OpenDatabase(*S);
    std::unique_ptr<TDataCursor> C = OpenTable(D);
    std::vector<uint8_t> Record(C->RecordSize()), Read(C->RecordSize());
    const int32_t Base = Client * IdsPerClient;
    auto Fill = [&](int32_t Seq, int32_t Val) {
      C->InitRecord(Record.data());
      PutInt(*C, Record, FieldID, Base + Seq);
      PutInt(*C, Record, FieldClient, Client);
      PutInt(*C, Record, FieldSeq, Seq);
      PutInt(*C, Record, FieldVal, Val);
    };
    for (int32_t First = 0; First < Rows; First += 10) {
      const int32_t Last = std::min(Rows, First + 10);
      const bool RollBack = (First / 10 + Client) % 7 == 3;
      for (int Pass = RollBack ? 0 : 1; Pass < 2; ++Pass) {
        D->StartTransaction(false, nullptr);
        for (int32_t Seq = First; Seq < Last; ++Seq) {
          Fill(Seq, Seq);
          C->AppendRecord(Record.data(), false, true, false, false, false);
          ++R.Appends;
        }
        if (Pass == 0) {
          D->RollbackTransaction(false);
          R.RolledBack += Last - First;
          for (int32_t Seq = First; Seq < Last; ++Seq)
            if (FindRow(*C, Read, Base + Seq)) Fail(R, "a rolled-back row is there: " + std::to_string(Base + Seq));
        } else {
          D->CommitTransaction(false, false, false);
          for (int32_t Seq = First; Seq < Last; ++Seq) R.Expected[Base + Seq] = Seq;
        }
      }
      // The same key again must be refused.
      Fill(First, -1);
      try {
        C->AppendRecord(Record.data(), false, true, false, false, false);
        Fail(R, "a duplicate key was accepted: " + std::to_string(Base + First));
      } catch (const EQORVELEngineError& E) {
        if (E.ErrorCode == QORVEL_KEYVIOL)
          ++R.KeyViolations;
        else
          Fail(R, std::string("duplicate append: ") + E.what());
      }
      // A row written before reads back as last written.
      const int32_t Probe = (First * 7919) % Last;
      ++R.Reads;
      const auto Wanted = R.Expected.find(Base + Probe);
      const bool Found = FindRow(*C, Read, Base + Probe);
      if (Found != (Wanted != R.Expected.end()) || (Found && IntField(*C, Read, FieldVal) != Wanted->second))
        Fail(R, "read of " + std::to_string(Base + Probe) + " differs");
      D->StartTransaction(false, nullptr);
      for (int32_t Seq = First; Seq < Last; ++Seq) {
        if (Seq % 5 == 4) {
          if (!FindRow(*C, Read, Base + Seq)) {
            Fail(R, "row to delete is missing: " + std::to_string(Base + Seq));
            continue;
          }
          C->DeleteRecord(Read.data(), false);
          ++R.Deletes;
          R.Expected.erase(Base + Seq);
        } else if (Seq % 3 == 0) {
          if (!FindRow(*C, Read, Base + Seq)) {
            Fail(R, "row to update is missing: " + std::to_string(Base + Seq));
            continue;
          }
          PutInt(*C, Read, FieldVal, Seq + IdsPerClient);
          C->ModifyRecord(Read.data(), false, false, false);
          ++R.Updates;
          R.Expected[Base + Seq] = Seq + IdsPerClient;
        }
      }
      D->CommitTransaction(false, false, false);
    }
    C.reset();
    S->Logout();
  } catch (const std::exception& E) {
    Fail(R, std::string("client ") + std::to_string(Client) + ": " + E.what());
  }
}

// One SQL statement on the server: prepared, run and freed; with Read,
// the first column of every result row goes there. The rows it changed.
int32_t RunSql(TDataDirectory* D, const std::string& Text, std::vector<int32_t>* Read = nullptr) {
  TQueryStatement S(D);
  S.PrepareStatement(Text.c_str(), 1, 1);
  TDataCursor* Result = nullptr;
  std::string Plan;
  S.ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
  if (Read != nullptr && Result != nullptr) {
    std::vector<uint8_t> Record(Result->RecordSize());
    Result->SetToBegin();
    while (Result->GetNextRecord(Record.data()) == 0) {
      int32_t V = 0;
      bool Blank = false;
      Result->GetField(1, Record.data(), &V, Blank, 4);
      Read->push_back(Blank ? -1 : V);
    }
  }
  return S.RowsAffected();
}

// The same work as a cursor client's, in remote SQL statements: INSERTs in
// a transaction (every seventh rolled back and written again), a repeated
// INSERT that must meet the key violation, a SELECT of a row written
// before, and UPDATEs and DELETEs in a second transaction.
void SqlClient(int32_t Client, int32_t Rows, TClientResult& R) {
  try {
    std::unique_ptr<TDataSession> S = LoggedIn();
    TDataDirectory* D = OpenDatabase(*S);
    const int32_t Base = Client * IdsPerClient;
    auto Insert = [&](int32_t Seq, int32_t Val) {
      return "INSERT INTO stress (ID, Client, Seq, Val) VALUES (" + std::to_string(Base + Seq) + ", " +
             std::to_string(Client) + ", " + std::to_string(Seq) + ", " + std::to_string(Val) + ")";
    };
    auto Select = [&](int32_t Id) {
      std::vector<int32_t> Values;
      RunSql(D, "SELECT Val FROM stress WHERE ID = " + std::to_string(Id), &Values);
      return Values;
    };
    for (int32_t First = 0; First < Rows; First += 10) {
      const int32_t Last = std::min(Rows, First + 10);
      const bool RollBack = (First / 10 + Client) % 7 == 3;
      for (int Pass = RollBack ? 0 : 1; Pass < 2; ++Pass) {
        RunSql(D, "START TRANSACTION");
        for (int32_t Seq = First; Seq < Last; ++Seq) {
          if (RunSql(D, Insert(Seq, Seq)) != 1) Fail(R, "an INSERT did not insert " + std::to_string(Base + Seq));
          ++R.Appends;
        }
        if (Pass == 0) {
          RunSql(D, "ROLLBACK");
          R.RolledBack += Last - First;
          for (int32_t Seq = First; Seq < Last; ++Seq)
            if (!Select(Base + Seq).empty()) Fail(R, "a rolled-back row is there: " + std::to_string(Base + Seq));
        } else {
          RunSql(D, "COMMIT");
          for (int32_t Seq = First; Seq < Last; ++Seq) R.Expected[Base + Seq] = Seq;
        }
      }
      try {
        RunSql(D, Insert(First, -1));
        Fail(R, "a duplicate key was accepted: " + std::to_string(Base + First));
      } catch (const EQORVELEngineError& E) {
        if (E.ErrorCode == QORVEL_KEYVIOL)
          ++R.KeyViolations;
        else
          Fail(R, std::string("duplicate INSERT: ") + E.what());
      }
      const int32_t Probe = (First * 7919) % Last;
      ++R.Reads;
      const auto Wanted = R.Expected.find(Base + Probe);
      const std::vector<int32_t> Got = Select(Base + Probe);
      if (Got.size() != (Wanted != R.Expected.end() ? 1u : 0u) || (!Got.empty() && Got[0] != Wanted->second))
        Fail(R, "SELECT of " + std::to_string(Base + Probe) + " differs");
      RunSql(D, "START TRANSACTION");
      for (int32_t Seq = First; Seq < Last; ++Seq) {
        const std::string Id = std::to_string(Base + Seq);
        if (Seq % 5 == 4) {
          if (RunSql(D, "DELETE FROM stress WHERE ID = " + Id) != 1) Fail(R, "a DELETE missed " + Id);
          ++R.Deletes;
          R.Expected.erase(Base + Seq);
        } else if (Seq % 3 == 0) {
          if (RunSql(D, "UPDATE stress SET Val = " + std::to_string(Seq + IdsPerClient) + " WHERE ID = " + Id) != 1)
            Fail(R, "an UPDATE missed " + Id);
          ++R.Updates;
          R.Expected[Base + Seq] = Seq + IdsPerClient;
        }
      }
      RunSql(D, "COMMIT");
    }
    S->Logout();
  } catch (const std::exception& E) {
    Fail(R, std::string("SQL client ") + std::to_string(Client) + ": " + E.what());
  }
}

struct TLoadTotals {
  int32_t SqlClients = 0;
  int64_t Rows = 0, Lost = 0, Duplicated = 0, Unexpected = 0, WrongValue = 0;
  TClientResult Sum;
};

TLoadTotals RunLoad(int32_t Clients, int32_t Rows, bool Verbose) {
  std::vector<TClientResult> Results(Clients);
  std::vector<std::thread> Threads;
  const int32_t Sql = GOptions.SqlClients < 0 ? Clients / 2 : std::min(GOptions.SqlClients, Clients);
  for (int32_t I = 0; I < Clients; ++I)
    Threads.emplace_back(I < Clients - Sql ? CursorClient : SqlClient, I, Rows, std::ref(Results[I]));
  for (std::thread& T : Threads) T.join();

  TLoadTotals T;
  T.SqlClients = Sql;
  std::map<int32_t, int32_t> Expected;
  for (const TClientResult& R : Results) {
    Expected.insert(R.Expected.begin(), R.Expected.end());
    T.Sum.Appends += R.Appends;
    T.Sum.Reads += R.Reads;
    T.Sum.Updates += R.Updates;
    T.Sum.Deletes += R.Deletes;
    T.Sum.RolledBack += R.RolledBack;
    T.Sum.KeyViolations += R.KeyViolations;
    T.Sum.Errors += R.Errors;
    if (R.Errors != 0 && Verbose) std::fprintf(stderr, "qorvelstress: %s\n", R.FirstError.c_str());
  }
  std::unique_ptr<TDataSession> S = LoggedIn();
  std::unique_ptr<TDataCursor> C = OpenTable(OpenDatabase(*S));
  const auto Present = ReadAll(*C);
  for (const auto& [Id, Row] : Present) {
    if (Id / IdsPerClient >= Clients) continue;  // rows of other runs
    ++T.Rows;
    if (Row.first > 1) T.Duplicated += Row.first - 1;
    const auto It = Expected.find(Id);
    if (It == Expected.end())
      ++T.Unexpected;
    else if (It->second != Row.second)
      ++T.WrongValue;
  }
  for (const auto& [Id, Val] : Expected)
    if (Present.find(Id) == Present.end()) ++T.Lost;
  C.reset();
  S->Logout();
  return T;
}

// Deletes the rows of the load's clients, so that a soak round leaves the
// table as it found it.
void DeleteLoadRows(int32_t Clients) {
  std::unique_ptr<TDataSession> S = LoggedIn();
  std::unique_ptr<TDataCursor> C = OpenTable(OpenDatabase(*S));
  // Found first and deleted by key: a delete moves the cursor on, so
  // deleting during the walk would pass over every other row.
  std::vector<uint8_t> Record(C->RecordSize());
  for (const auto& [Id, Row] : ReadAll(*C))
    if (Id / IdsPerClient < Clients && FindRow(*C, Record, Id)) C->DeleteRecord(Record.data(), false);
  C.reset();
  S->Logout();
}

bool PrintLoad(const TLoadTotals& T, double Seconds) {
  std::printf(
      "qorvelstress load: %d clients (%d SQL) x %d rows in %.1f s: %lld appends, %lld reads, %lld updates, %lld deletes, "
      "%lld rolled back, %lld key violations (expected), %lld connect retries; checked %lld rows: %lld lost, "
      "%lld duplicated, %lld unexpected, %lld wrong values, %lld errors\n",
      GOptions.Clients, T.SqlClients, GOptions.Rows, Seconds, static_cast<long long>(T.Sum.Appends),
      static_cast<long long>(T.Sum.Reads), static_cast<long long>(T.Sum.Updates),
      static_cast<long long>(T.Sum.Deletes), static_cast<long long>(T.Sum.RolledBack),
      static_cast<long long>(T.Sum.KeyViolations), static_cast<long long>(GConnectRetries.load()),
      static_cast<long long>(T.Rows), static_cast<long long>(T.Lost), static_cast<long long>(T.Duplicated),
      static_cast<long long>(T.Unexpected), static_cast<long long>(T.WrongValue),
      static_cast<long long>(T.Sum.Errors));
  return T.Lost == 0 && T.Duplicated == 0 && T.Unexpected == 0 && T.WrongValue == 0 && T.Sum.Errors == 0 &&
         T.Sum.KeyViolations > 0;
}

int Load() {
  const auto Start = Clock::now();
  const TLoadTotals T = RunLoad(GOptions.Clients, GOptions.Rows, true);
  const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  return PrintLoad(T, Seconds) ? 0 : 1;
}

// --- churn ------------------------------------------------------------------

int64_t RunChurn(int32_t Connections) {
  int64_t Failed = 0;
  for (int32_t I = 0; I < Connections; ++I) {
    try {
      std::unique_ptr<TDataSession> S = LoggedIn();
      S->SetSessionParams();
      S->Logout();
    } catch (const std::exception& E) {
      if (Failed++ == 0) std::fprintf(stderr, "qorvelstress churn: %s\n", E.what());
    }
  }
  return Failed;
}

bool ChurnFlat(const TProcessFigures& Before, const TProcessFigures& After) {
  return After.Threads <= Before.Threads + GOptions.ThreadCache &&
         After.Descriptors <= Before.Descriptors + GOptions.ThreadCache &&
         After.RssKb <= Before.RssKb + int64_t{GOptions.RssSlackMb} * 1024;
}

int Churn() {
  if (GOptions.Pid == 0) Usage("churn needs --pid");
  // A first round fills the thread cache and the allocator's pools.
  RunChurn(std::min(GOptions.Connections, 50));
  const TProcessFigures Before = SettledFigures(GOptions.Pid);
  const auto Start = Clock::now();
  const int64_t Failed = RunChurn(GOptions.Connections);
  const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  const TProcessFigures After = SettledFigures(GOptions.Pid);
  const bool Flat = ChurnFlat(Before, After);
  std::printf("qorvelstress churn: %d connections in %.1f s, %lld failed; before: %s; after: %s; %s\n",
              GOptions.Connections, Seconds, static_cast<long long>(Failed), Text(Before).c_str(),
              Text(After).c_str(), Flat ? "flat" : "NOT flat");
  return Failed == 0 && Flat ? 0 : 1;
}

// --- raw connections --------------------------------------------------------

// A connection on the bare wire, for what a well-behaved client never does.
struct TRaw {
  TDataSocket Socket;
  TWireMessage Wire{TWireSide::wsClient};

  bool Open() {
    if (!Socket.Open("", GOptions.Address, static_cast<uint16_t>(GOptions.Port), "", 5000)) return false;
    Wire.SetTimeOut(10000);
    Wire.SetMaxMessageSize(64 << 20);
    Wire.SetInitializingConnection(true);
    return true;
  }
  bool SendAll(const std::vector<uint8_t>& Bytes) {
    size_t Sent = 0;
    while (Sent < Bytes.size()) {
      const ssize_t N = ::send(Socket.Handle(), Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL);
      if (N <= 0) return false;
      Sent += static_cast<size_t>(N);
    }
    return true;
  }
  // One request; its result code, 0xFFFF when no reply came.
  uint16_t Exchange(uint16_t Code, const std::function<void(TWireMessage&)>& Build = {}) {
    Wire.SetRequestCode(Code);
    Wire.BeginPack();
    if (Build) Build(Wire);
    Wire.EndPack();
    if (!Wire.Send(Socket)) return 0xFFFF;
    Wire.SetInitializingConnection(false);
    if (Wire.Receive(Socket) != woReceived) return 0xFFFF;
    try {
      Wire.BeginUnpack();
    } catch (const std::exception&) {
      return 0xFFFF;
    }
    return Wire.GetResultCode();
  }
  // Waits up to Ms for the server to end the connection; whatever it sends
  // meanwhile is read and dropped. True when it closed.
  bool ClosedWithin(int32_t Ms) {
    const auto Until = Clock::now() + std::chrono::milliseconds(Ms);
    uint8_t Buffer[4096];
    while (Clock::now() < Until) {
      const int32_t Left =
          static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Until - Clock::now()).count());
      if (!Socket.WaitForData(std::max(Left, 1))) continue;
      const ssize_t N = ::recv(Socket.Handle(), Buffer, sizeof Buffer, 0);
      if (N <= 0) return true;
    }
    return false;
  }
};

void PackHandshake(TWireMessage& M) {
  M.PackValue<int64_t>(WireEngineVersion);
  M.PackBoolean(false);
  M.PackString("STRESSHOST");
  M.PackValue<int32_t>(1);
}

std::vector<uint8_t> HandshakeBytes() {
  TWireMessage M(TWireSide::wsClient);
  M.SetRequestCode(REQUEST_CONNECTPARAMS);
  M.BeginPack();
  PackHandshake(M);
  M.EndPack();
  return std::vector<uint8_t>(M.GetSendBuffer(), M.GetSendBuffer() + M.SendSize());
}

// The session's connection is reset under it: the socket is swapped for an
// unconnected one (so that the session's descriptor stays valid) and the
// last reference to the connection goes with linger 0, which sends a reset.
// The session finds out on its next exchange.
void ResetConnection(int Descriptor) {
  linger L{1, 0};
  ::setsockopt(Descriptor, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  const int Spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Spare < 0 || ::dup3(Spare, Descriptor, O_CLOEXEC) < 0) throw std::runtime_error("cannot reset a connection");
  ::close(Spare);
}

std::set<int> SocketDescriptors() {
  std::set<int> Found;
  std::error_code Ignored;
  for (auto It = std::filesystem::directory_iterator("/proc/self/fd", Ignored);
       It != std::filesystem::directory_iterator(); ++It) {
    std::error_code E;
    const std::string Target = std::filesystem::read_symlink(It->path(), E).string();
    if (Target.rfind("socket:", 0) == 0) Found.insert(std::atoi(It->path().filename().c_str()));
  }
  return Found;
}

// A logged-in session and the descriptor of its connection (the modes that
// use it run one session at a time on this thread).
struct TTracked {
  std::unique_ptr<TDataSession> Session;
  int Descriptor = -1;
};

TTracked TrackedSession() {
  const std::set<int> Before = SocketDescriptors();
  TTracked T;
  T.Session = LoggedIn();
  for (int D : SocketDescriptors())
    if (Before.count(D) == 0) T.Descriptor = D;
  if (T.Descriptor < 0) throw std::runtime_error("the session's connection was not found");
  return T;
}

// --- faults -----------------------------------------------------------------

struct TFaults {
  int Passed = 0, Failed = 0;
  void Check(bool Ok, const std::string& What) {
    std::printf("qorvelstress faults: %-62s %s\n", What.c_str(), Ok ? "ok" : "FAILED");
    std::fflush(stdout);
    (Ok ? Passed : Failed)++;
  }
};

void ServerConfig(const std::function<void(uint16_t& Timeout, uint16_t& MaxDead)>& Change) {
  auto A = NewSession(GOptions.AdminPort, "Admin", GOptions.AdminPassword);
  A->Connect();
  A->Login();
  bool Deny = false;
  uint16_t MaxConnections, Timeout, DeadInterval, DeadExpires, MaxDead;
  std::string Temp;
  std::vector<std::string> Authorized, Blocked;
  A->GetRemoteConfig(Deny, MaxConnections, Timeout, DeadInterval, DeadExpires, MaxDead, Temp, Authorized, Blocked);
  Change(Timeout, MaxDead);
  A->ModifyRemoteConfig(Deny, MaxConnections, Timeout, DeadInterval, DeadExpires, MaxDead, Temp, Authorized,
                        Blocked);
  A->Logout();
}

int32_t SessionCount() {
  auto A = NewSession(GOptions.AdminPort, "Admin", GOptions.AdminPassword);
  A->Connect();
  A->Login();
  const int32_t Count = A->GetRemoteSessionCount();
  A->Logout();
  return Count;
}

template <typename F>
bool Eventually(F&& Condition, int32_t Ms = 10000) {
  const auto Until = Clock::now() + std::chrono::milliseconds(Ms);
  while (Clock::now() < Until) {
    if (Condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Condition();
}

// A fresh session can still log in and read the table.
bool ServerServes() {
  try {
    std::unique_ptr<TDataSession> S = LoggedIn();
    std::unique_ptr<TDataCursor> C = OpenTable(OpenDatabase(*S));
    C->GetRecordCount();
    C.reset();
    S->Logout();
    return true;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "qorvelstress: the server does not serve: %s\n", E.what());
    return false;
  }
}

// Rows the faults work on: ids past every load client's block.
constexpr int32_t FaultBase = 2000 * IdsPerClient;

void AppendRows(TDataCursor& C, int32_t First, int32_t Count) {
  std::vector<uint8_t> Record(C.RecordSize());
  for (int32_t I = 0; I < Count; ++I) {
    C.InitRecord(Record.data());
    PutInt(C, Record, FieldID, First + I);
    PutInt(C, Record, FieldClient, -1);
    PutInt(C, Record, FieldSeq, I);
    PutInt(C, Record, FieldVal, I);
    try {
      C.AppendRecord(Record.data(), false, true, false, false, false);
    } catch (const EQORVELEngineError& E) {
      if (E.ErrorCode != QORVEL_KEYVIOL) throw;  // there from an earlier run
    }
  }
}

void FaultsResets(TFaults& F) {
  // Rows enough that a block of them takes several reads to arrive.
  {
    std::unique_ptr<TDataSession> S = LoggedIn();
    std::unique_ptr<TDataCursor> C = OpenTable(OpenDatabase(*S));
    AppendRows(*C, FaultBase, 3000);
    C.reset();
    S->Logout();
  }
  const int32_t SessionsBefore = SessionCount();

  // Mid-request: half a message, then the reset.
  {
    TTracked T = TrackedSession();
    std::vector<uint8_t> Half = HandshakeBytes();
    const int32_t Declared = 1 << 16;
    std::memcpy(Half.data() + WireTotalSizeOffset, &Declared, 4);
    bool Sent = ::send(T.Descriptor, Half.data(), Half.size(), MSG_NOSIGNAL) > 0;
    ResetConnection(T.Descriptor);
    T.Session->Disconnect();
    F.Check(Sent && ServerServes(), "reset mid-request: the server serves on");
  }

  // Mid-reply: a block read whose reply is cut after its first bytes.
  {
    TTracked T = TrackedSession();
    TDataDirectory* D = OpenDatabase(*T.Session);
    std::unique_ptr<TDataCursor> C = OpenTable(D);
    static int GDescriptor = -1;
    static bool GCut = false;
    GDescriptor = T.Descriptor;
    GCut = false;
    T.Session->SetReceiveCallback(nullptr, [](void*, int32_t Done, int32_t Percent) {
      if (!GCut && Percent < 100 && Done > 0) {
        GCut = true;
        ResetConnection(GDescriptor);
      }
    });
    int32_t Count = 3000;
    std::vector<uint8_t> Records(static_cast<size_t>(Count) * C->RecordSize());
    std::vector<uint8_t> Bookmarks(static_cast<size_t>(Count) * C->GetBookmarkSize());
    bool Raised = false;
    try {
      C->ReadFirstRecordBlock(Count, Records.data(), Bookmarks.data());
    } catch (const std::exception&) {
      Raised = true;
    }
    T.Session->SetReceiveCallback(nullptr, nullptr);
    F.Check(GCut && (Raised || Count >= 0) && ServerServes(), "reset mid-reply: the server serves on");
    C.reset();
    T.Session->Disconnect();
  }

  // During a callback: the server asks for progress while it backs up,
  // and the connection goes at the first question. The backup's table
  // locks must not outlive it.
  {
    TTracked T = TrackedSession();
    TDataDirectory* D = OpenDatabase(*T.Session);
    static int GDescriptor = -1;
    static bool GCut = false;
    GDescriptor = T.Descriptor;
    GCut = false;
    D->SetSteppedProgressCallback(nullptr, [](void*, const std::string&, uint16_t) {
      if (!GCut) {
        GCut = true;
        ResetConnection(GDescriptor);
      }
      return true;
    });
    try {
      D->Backup(GOptions.Folder + "cut.bak", "cut", 0, {TableName}, true, false);
    } catch (const std::exception&) {
    }
    T.Session->Disconnect();
    bool Writable = false;
    try {
      std::unique_ptr<TDataSession> S = LoggedIn();
      std::unique_ptr<TDataCursor> C = OpenTable(OpenDatabase(*S));
      C->LockTable();
      C->UnlockTable();
      AppendRows(*C, FaultBase + 5000, 1);
      Writable = true;
      C.reset();
      S->Logout();
    } catch (const std::exception& E) {
      std::fprintf(stderr, "qorvelstress: after the cut backup: %s\n", E.what());
    }
    F.Check(GCut && Writable, "reset during a callback: the table is free again");
  }

  // The three cut sessions wait for their clients, and the server's
  // connection threads ended with them.
  F.Check(Eventually([&] { return SessionCount() <= SessionsBefore + 3; }), "cut sessions are kept as dead ones");
}

void FaultsReconnects(TFaults& F) {
  // The same position after a reset: the session comes back with its id
  // and its cursor where it was.
  {
    TTracked T = TrackedSession();
    std::unique_ptr<TDataCursor> C = OpenTable(OpenDatabase(*T.Session));
    std::vector<uint8_t> Record(C->RecordSize());
    const bool Found = FindRow(*C, Record, FaultBase + 1234);
    const int32_t Id = T.Session->FRemoteID;
    ResetConnection(T.Descriptor);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The request that meets the reset fails with the lost connection; the
    // next one reconnects.
    bool Same = false, Lost = false;
    for (int Attempt = 0; Attempt < 2 && !Same; ++Attempt) {
      try {
        Same = C->GetCurrentRecord(Record.data(), false) == 0 && IntField(*C, Record, FieldID) == FaultBase + 1234;
      } catch (const EQORVELEngineError& E) {
        if (E.ErrorCode != QORVEL_REMOTECOMMLOST || Lost)
          std::fprintf(stderr, "qorvelstress: after the reset: %s\n", E.what());
        Lost = true;
      }
    }
    F.Check(Found && Same && T.Session->FRemoteID == Id, "reconnect with the session id: same position");
    C.reset();
    T.Session->Logout();
  }
  // A wrong or empty identity is refused with 11280.
  {
    TTracked T = TrackedSession();
    const int32_t Id = T.Session->FRemoteID;
    const std::string UniqueID = T.Session->FRemoteUniqueID;
    ResetConnection(T.Descriptor);
    struct TCase {
      const char* Name;
      int32_t Handle;
      std::string UniqueID;
    } Cases[] = {
        {"reconnect with a wrong session id: 11280", Id + 7777, UniqueID},
        {"reconnect with a wrong unique id: 11280", Id, "{00000000-0000-4000-8000-000000000000}"},
        {"reconnect with an empty unique id: 11280", Id, ""},
        {"reconnect with no session: 11280", 0, ""},
    };
    for (const TCase& Case : Cases) {
      TRaw Raw;
      const bool Opened = Raw.Open();
      const uint16_t Code = Opened ? Raw.Exchange(REQUEST_RECONNECT,
                                                  [&](TWireMessage& M) {
                                                    M.PackValue<int64_t>(WireEngineVersion);
                                                    M.PackValue<int32_t>(Case.Handle);
                                                    M.PackBoolean(false);
                                                    M.PackString("STRESSHOST");
                                                    M.PackValue<int32_t>(1);
                                                    M.PackString(Case.UniqueID);
                                                  })
                                   : 0xFFFF;
      F.Check(Code == QORVEL_REMOTECONNECT && Raw.ClosedWithin(5000), Case.Name);
    }
    T.Session->Disconnect();
  }
}

void FaultsSweep(TFaults& F) {
  // A session that holds a table lock loses its connection for good; the
  // sweep removes it and the lock is free for the next one.
  TTracked T = TrackedSession();
  std::unique_ptr<TDataCursor> C = OpenTable(OpenDatabase(*T.Session));
  C->LockTable();
  ResetConnection(T.Descriptor);
  // The cursor and session are left as they are: their owner is gone.
  std::unique_ptr<TDataSession> Other = LoggedIn();
  std::unique_ptr<TDataCursor> B = OpenTable(OpenDatabase(*Other));
  bool LockedOut = false;
  try {
    B->LockTable();
    B->UnlockTable();
  } catch (const std::exception&) {
    LockedOut = true;
  }
  ServerConfig([](uint16_t&, uint16_t& MaxDead) { MaxDead = 0; });
  bool Freed = Eventually([&] {
    try {
      B->LockTable();
      B->UnlockTable();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  ServerConfig([](uint16_t&, uint16_t& MaxDead) { MaxDead = 64; });
  F.Check(LockedOut && Freed, "dead session swept: its table lock is free");
  B.reset();
  Other->Logout();
  // The orphaned session's cursor and session are freed locally without
  // any request reaching a server that no longer knows them.
  T.Session->Disconnect();
  C.reset();
  T.Session.reset();
}

// Runs on a server whose connection timeout is a few seconds (mode
// timeout, before it started): the administration port does not take one
// that short.
void FaultsSlow(TFaults& F, uint16_t TimeoutSeconds) {
  // An idle connection after its handshake, and one that never finishes
  // its first message.
  {
    TRaw Raw;
    const bool Ok = Raw.Open() && Raw.Exchange(REQUEST_CONNECTPARAMS, PackHandshake) == 0;
    const auto Start = Clock::now();
    const bool Closed = Ok && Raw.ClosedWithin(TimeoutSeconds * 1000 + 5000);
    const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
    F.Check(Closed && Seconds >= TimeoutSeconds - 0.5, "idle connection closed after its timeout (" + std::to_string(Seconds) + " s)");
  }
  {
    TRaw Raw;
    const std::vector<uint8_t> Bytes = HandshakeBytes();
    const bool Ok = Raw.Open() && Raw.SendAll(std::vector<uint8_t>(Bytes.begin(), Bytes.begin() + 10));
    F.Check(Ok && Raw.ClosedWithin(TimeoutSeconds * 1000 + 5000), "slow first message closed at its deadline");
  }
  // Silent peers fill the handshake cap; one more is closed at once, and
  // the server serves again once they are gone.
  {
    std::vector<std::unique_ptr<TRaw>> Silent;
    for (int I = 0; I < 16; ++I) {
      Silent.push_back(std::make_unique<TRaw>());
      Silent.back()->Open();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TRaw Extra;
    const bool Refused = Extra.Open() && Extra.ClosedWithin(1500);
    Silent.clear();
    F.Check(Refused && Eventually([] { return ServerServes(); }), "handshake cap: one more peer is closed at once");
  }
}

int Faults() {
  if (GOptions.AdminPort == 0 || GOptions.Folder.empty()) Usage("faults needs --admin-port and --folder");
  const auto Start = Clock::now();
  const TProcessFigures Before = SettledFigures(GOptions.Pid);
  TFaults F;
  try {
    if (GOptions.Mode == "slow") {
      FaultsSlow(F, static_cast<uint16_t>(GOptions.Seconds));
    } else {
      FaultsResets(F);
      FaultsReconnects(F);
      FaultsSweep(F);
    }
  } catch (const std::exception& E) {
    F.Check(false, std::string("unexpected: ") + E.what());
  }
  const TProcessFigures After = SettledFigures(GOptions.Pid);
  std::printf("qorvelstress faults: %d ok, %d failed in %.1f s; before: %s; after: %s\n", F.Passed, F.Failed,
              std::chrono::duration<double>(Clock::now() - Start).count(), Text(Before).c_str(),
              Text(After).c_str());
  return F.Failed == 0 ? 0 : 1;
}

// --- timeout (offline) -------------------------------------------------------

// Sets the connection timeout in the configuration file of a stopped
// server (its password from QORVEL_CONFIG_PASSWORD).
int SetTimeout(const std::string& File) {
  TConfigurationSettings Settings;
  Settings.FileName = File;
  if (const char* P = std::getenv("QORVEL_CONFIG_PASSWORD")) Settings.Password = P;
  TServerConfiguration Config(Settings, {});
  Config.ReadFromFile();
  bool Deny = false;
  uint16_t MaxConnections, Timeout, DeadInterval, DeadExpires, MaxDead;
  std::string Temp;
  std::vector<std::string> Authorized, Blocked;
  Config.GetServer(Deny, MaxConnections, Timeout, DeadInterval, DeadExpires, MaxDead, Temp, Authorized, Blocked);
  Config.ModifyServer(Deny, MaxConnections, static_cast<uint16_t>(GOptions.Seconds), DeadInterval, DeadExpires,
                      MaxDead, Temp, Authorized, Blocked);
  Config.WriteToFile();
  std::printf("qorvelstress timeout: %d s in %s\n", GOptions.Seconds, File.c_str());
  return 0;
}

// --- work and journal -------------------------------------------------------

constexpr int32_t WorkBase = 1000 * IdsPerClient;

int Work() {
  if (GOptions.Journal.empty()) Usage("work needs --journal");
  std::FILE* Journal = std::fopen(GOptions.Journal.c_str(), "w");
  if (Journal == nullptr) Usage("cannot write " + GOptions.Journal);
  std::mutex JournalSection;
  std::atomic<int64_t> Committed{0}, Errors{0};
  std::atomic<int32_t> Working{0};
  std::vector<std::thread> Threads;
  for (int32_t Client = 0; Client < GOptions.Clients; ++Client)
    Threads.emplace_back([&, Client] {
      try {
        std::unique_ptr<TDataSession> S = LoggedIn();
        TDataDirectory* D = OpenDatabase(*S);
        std::unique_ptr<TDataCursor> C = OpenTable(D);
        ++Working;
        std::vector<uint8_t> Record(C->RecordSize());
        for (int32_t Seq = 0;; Seq += 5) {
          D->StartTransaction(false, nullptr);
          for (int32_t I = Seq; I < Seq + 5; ++I) {
            C->InitRecord(Record.data());
            PutInt(*C, Record, FieldID, WorkBase + Client * 100000 + I);
            PutInt(*C, Record, FieldClient, Client);
            PutInt(*C, Record, FieldSeq, I);
            PutInt(*C, Record, FieldVal, I);
            C->AppendRecord(Record.data(), false, true, false, false, false);
          }
          D->CommitTransaction(false, false, false);
          std::lock_guard Guard(JournalSection);
          for (int32_t I = Seq; I < Seq + 5; ++I)
            std::fprintf(Journal, "%d\n", WorkBase + Client * 100000 + I);
          std::fflush(Journal);
          Committed += 5;
        }
      } catch (const std::exception& E) {
        // The server going away ends the work; anything else is an error.
        const uint16_t Code = CodeOf(E);
        if (Code != QORVEL_REMOTECOMMLOST && Code != QORVEL_REMOTECONNECT) {
          if (Errors++ == 0) std::fprintf(stderr, "qorvelstress work: %s\n", E.what());
        }
      }
    });
  for (std::thread& T : Threads) T.join();
  std::fclose(Journal);
  std::printf("qorvelstress work: %d clients committed %lld rows before the server went, %lld errors\n",
              GOptions.Clients, static_cast<long long>(Committed.load()), static_cast<long long>(Errors.load()));
  return Errors == 0 && Committed > 0 ? 0 : 1;
}

int JournalCheck() {
  if (GOptions.Journal.empty()) Usage("journal needs --journal");
  std::ifstream In(GOptions.Journal);
  std::vector<int32_t> Ids;
  for (int32_t Id; In >> Id;) Ids.push_back(Id);
  std::unique_ptr<TDataSession> S = LoggedIn();
  std::unique_ptr<TDataCursor> C = OpenTable(OpenDatabase(*S));
  const auto Present = ReadAll(*C);
  int64_t Missing = 0, Doubled = 0;
  for (int32_t Id : Ids) {
    const auto It = Present.find(Id);
    if (It == Present.end())
      ++Missing;
    else if (It->second.first > 1)
      ++Doubled;
  }
  C.reset();
  S->Logout();
  std::printf("qorvelstress journal: %zu committed rows, %lld missing, %lld doubled after the restart\n", Ids.size(),
              static_cast<long long>(Missing), static_cast<long long>(Doubled));
  return Missing == 0 && Doubled == 0 && !Ids.empty() ? 0 : 1;
}

// --- hostile ----------------------------------------------------------------

// A corpus file as the server reader's fuzz target reads it: messages of a
// flag byte, a 16-bit length and the bytes, with the signature, the size
// and the cipher put in as the flags ask.
std::vector<uint8_t> CorpusMessages(const std::vector<uint8_t>& Data) {
  static TWireCipher Cipher = [] {
    TWireCipher C;
    C.Initialize(GOptions.Traffic);
    return C;
  }();
  std::vector<uint8_t> Out;
  size_t At = 0;
  while (At + 3 <= Data.size()) {
    const uint8_t Flags = Data[At];
    size_t Length = Data[At + 1] | static_cast<size_t>(Data[At + 2]) << 8;
    At += 3;
    Length = std::min(Length, Data.size() - At);
    std::vector<uint8_t> M(Data.begin() + static_cast<std::ptrdiff_t>(At),
                           Data.begin() + static_cast<std::ptrdiff_t>(At + Length));
    At += Length;
    if ((Flags & 1) != 0 && M.size() >= 16) MD5DigestBytes(DataEngine()->FSignatureDigest, M.data());
    if ((Flags & 2) != 0 && M.size() >= 20) {
      M.resize((M.size() + 7) / 8 * 8, 0);
      const int32_t Total = static_cast<int32_t>(M.size());
      std::memcpy(M.data() + 16, &Total, 4);
    }
    if ((Flags & 4) != 0 && M.size() > 20) Cipher.Encrypt(M.data() + 20, static_cast<int32_t>(M.size() - 20));
    Out.insert(Out.end(), M.begin(), M.end());
  }
  return Out;
}

// Sends Bytes, ends the sending side and waits for the server to close:
// it must answer what it can and close, not hang and not crash.
bool Hostile(const std::vector<uint8_t>& Bytes, bool HalfClose = true) {
  TRaw Raw;
  if (!Raw.Open()) return false;
  Raw.SendAll(Bytes);  // the server may close before it has all
  if (HalfClose) ::shutdown(Raw.Socket.Handle(), SHUT_WR);
  return Raw.ClosedWithin(15000);
}

std::vector<uint8_t> WithTotal(std::vector<uint8_t> Bytes, int32_t Total) {
  std::memcpy(Bytes.data() + WireTotalSizeOffset, &Total, 4);
  return Bytes;
}

int HostileBytes() {
  if (GOptions.Pid == 0) Usage("hostile needs --pid");
  const TProcessFigures Before = SettledFigures(GOptions.Pid);
  int64_t Sent = 0, Hung = 0, Peak = Before.RssKb;
  auto Note = [&](bool Closed, const std::string& What) {
    ++Sent;
    if (!Closed) {
      ++Hung;
      std::fprintf(stderr, "qorvelstress hostile: no close after %s\n", What.c_str());
    }
    Peak = std::max(Peak, Figures(GOptions.Pid).RssKb);
  };
  if (!GOptions.Corpus.empty()) {
    std::vector<std::filesystem::path> Files;
    for (const auto& E : std::filesystem::directory_iterator(GOptions.Corpus))
      if (E.is_regular_file()) Files.push_back(E.path());
    std::sort(Files.begin(), Files.end());
    for (const auto& Path : Files) {
      std::ifstream In(Path, std::ios::binary);
      const std::vector<uint8_t> Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
      Note(Hostile(CorpusMessages(Data)), Path.filename().string());
    }
  }
  const std::vector<uint8_t> Handshake = HandshakeBytes();
  // Every cut of a valid first message.
  for (size_t Cut = 1; Cut < Handshake.size(); Cut += std::max<size_t>(1, Handshake.size() / 24))
    Note(Hostile(std::vector<uint8_t>(Handshake.begin(), Handshake.begin() + static_cast<std::ptrdiff_t>(Cut))),
         "a handshake cut at " + std::to_string(Cut));
  // Declared sizes the server must not allocate for.
  for (int32_t Total : {0x7FFFFFF8, 0x7FFFFFFF, -8, 24, 1 << 30, (1 << 24) + 8})
    Note(Hostile(WithTotal(Handshake, Total)), "a declared size of " + std::to_string(Total));
  // An inflation bomb: 32 MB of zeros in a few kilobytes.
  {
    TWireMessage M(TWireSide::wsClient);
    M.SetMaxMessageSize(64 << 20);
    M.SetCompression(9);
    M.SetPeerVersion(40000);
    M.SetRequestCode(REQUEST_CONNECTPARAMS);
    M.BeginPack();
    std::vector<uint8_t> Zeros(32 << 20, 0);
    M.Pack(Zeros.data(), static_cast<int32_t>(Zeros.size()));
    M.EndPack();
    const std::vector<uint8_t> Bomb(M.GetSendBuffer(), M.GetSendBuffer() + M.SendSize());
    for (int I = 0; I < 8; ++I) Note(Hostile(Bomb), "an inflation bomb");
  }
  // Garbage after a valid handshake, with and without a signature.
  {
    std::minstd_rand Random(42);
    for (int I = 0; I < 40; ++I) {
      TRaw Raw;
      bool Closed = false;
      if (Raw.Open() && Raw.Exchange(REQUEST_CONNECTPARAMS, PackHandshake) == 0) {
        std::vector<uint8_t> Garbage(64 + Random() % 4096);
        for (uint8_t& B : Garbage) B = static_cast<uint8_t>(Random());
        if (I % 2 == 0) MD5DigestBytes(DataEngine()->FSignatureDigest, Garbage.data());
        Raw.SendAll(Garbage);
        ::shutdown(Raw.Socket.Handle(), SHUT_WR);
        Closed = Raw.ClosedWithin(15000);
      }
      Note(Closed, "garbage after a handshake");
    }
  }
  const bool Serves = ServerServes();
  const TProcessFigures After = SettledFigures(GOptions.Pid);
  const bool Bounded = Peak <= Before.RssKb + int64_t{GOptions.MaxRssMb} * 1024;
  std::printf("qorvelstress hostile: %lld inputs, %lld without a close; peak rss %lld MB (started at %lld MB, "
              "limit +%d MB); the server %s; before: %s; after: %s\n",
              static_cast<long long>(Sent), static_cast<long long>(Hung), static_cast<long long>(Peak / 1024),
              static_cast<long long>(Before.RssKb / 1024), GOptions.MaxRssMb, Serves ? "serves on" : "DOES NOT SERVE",
              Text(Before).c_str(), Text(After).c_str());
  return Hung == 0 && Serves && Bounded ? 0 : 1;
}

// --- soak -------------------------------------------------------------------

int Soak() {
  if (GOptions.Pid == 0) Usage("soak needs --pid");
  const auto Start = Clock::now();
  auto Next = Start;
  int Round = 0, Bad = 0;
  // The load mode before the soak leaves its rows; each round writes the
  // same keys again.
  DeleteLoadRows(GOptions.Clients);
  std::printf("qorvelstress soak: start: %s\n", Text(Figures(GOptions.Pid)).c_str());
  while (Clock::now() - Start < std::chrono::seconds(GOptions.Seconds)) {
    const TLoadTotals T = RunLoad(GOptions.Clients, GOptions.Rows, true);
    DeleteLoadRows(GOptions.Clients);
    const int64_t Failed = RunChurn(std::min(GOptions.Connections, 200));
    ++Round;
    if (T.Lost + T.Duplicated + T.Unexpected + T.WrongValue + T.Sum.Errors + Failed != 0) ++Bad;
    if (Clock::now() >= Next) {
      std::printf("qorvelstress soak: %6.0f s round %d: %s; %d bad rounds\n",
                  std::chrono::duration<double>(Clock::now() - Start).count(), Round,
                  Text(Figures(GOptions.Pid)).c_str(), Bad);
      std::fflush(stdout);
      Next += std::chrono::seconds(GOptions.Every);
    }
  }
  std::printf("qorvelstress soak: %d rounds, %d bad; end: %s\n", Round, Bad, Text(Figures(GOptions.Pid)).c_str());
  return Bad == 0 ? 0 : 1;
}

int Run(int argc, char** argv) {
  GOptions = ParseArguments(argc, argv);
  DataEngine()->Initialize("qorvel.lck");
  InstallDataDirectoryFactory();
  const std::string& M = GOptions.Mode;
  if (M == "setup") return Setup();
  if (M == "load") return Load();
  if (M == "churn") return Churn();
  if (M == "faults" || M == "slow") return Faults();
  if (M == "timeout") return SetTimeout(GOptions.Folder);
  if (M == "work") return Work();
  if (M == "journal") return JournalCheck();
  if (M == "hostile") return HostileBytes();
  if (M == "soak") return Soak();
  Usage("unknown mode " + M);
}

}  // namespace
}  // namespace qorvel

int main(int argc, char** argv) {
  try {
    return qorvel::Run(argc, argv);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "qorvelstress: %s\n", E.what());
    return 1;
  }
}
