// Runs the engine as a database server in the foreground.
//
//   qorvelserver --config FILE [--main-port N] [--admin-port N]
//                [--address A] [--secrets FILE]
//
// Log entries go to standard error. At start one line on standard output
// names the bound ports ("qorvelserver main-port N admin-port M"), so a
// script may ask for port 0 and learn which it got. SIGTERM or SIGINT stops
// the server: the listeners close, the sessions end, the configuration is
// written when it changed, and every thread is joined before exit.
//
// Secrets never come from the command line, where every user of the
// machine can read them. They come from the secrets file (lines KEY=VALUE;
// it must be a regular file that only its owner can read or write) or from
// the environment:
//   config-password   QORVEL_CONFIG_PASSWORD   key of the configuration file
//   traffic-password  QORVEL_TRAFFIC_PASSWORD  the traffic cipher's password
//   admin-password    QORVEL_ADMIN_PASSWORD    the administrator's password
//                                              when a new configuration is made
// A secret given in neither place keeps its built-in default, and the
// server warns about it at every start.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "server/dataserver.h"
#include "server/serverfactory.h"

namespace qorvel {
namespace {

struct TArguments {
  std::string Config;
  std::string Address = "0.0.0.0";
  int32_t MainPort = 12005;
  int32_t AdminPort = 12006;
  std::string Secrets;
};

[[noreturn]] void Usage(const std::string& Why) {
  std::fprintf(stderr,
               "qorvelserver: %s\n"
               "usage: qorvelserver --config FILE [--main-port N] [--admin-port N] [--address A] "
               "[--secrets FILE]\n",
               Why.c_str());
  std::exit(2);
}

int32_t Port(const std::string& Text) {
  char* End = nullptr;
  errno = 0;
  const long Value = std::strtol(Text.c_str(), &End, 10);
  if (Text.empty() || *End != '\0' || errno != 0 || Value < 0 || Value > 65535) Usage("bad port '" + Text + "'");
  return static_cast<int32_t>(Value);
}

TArguments ParseArguments(int argc, char** argv) {
  TArguments A;
  for (int I = 1; I < argc; ++I) {
    const std::string Option = argv[I];
    if (I + 1 >= argc) Usage("missing value after " + Option);
    const std::string Value = argv[++I];
    if (Option == "--config")
      A.Config = Value;
    else if (Option == "--main-port")
      A.MainPort = Port(Value);
    else if (Option == "--admin-port")
      A.AdminPort = Port(Value);
    else if (Option == "--address")
      A.Address = Value;
    else if (Option == "--secrets")
      A.Secrets = Value;
    else
      Usage("unknown option " + Option);
  }
  if (A.Config.empty()) Usage("--config is required");
  return A;
}

// KEY=VALUE lines; blank lines and lines starting with '#' are skipped.
std::map<std::string, std::string> ReadSecrets(const std::string& Name) {
  struct stat S;
  if (::stat(Name.c_str(), &S) != 0)
    throw std::runtime_error("cannot read the secrets file " + Name + ": " + std::strerror(errno));
  if (!S_ISREG(S.st_mode)) throw std::runtime_error("the secrets file " + Name + " is not a regular file");
  if ((S.st_mode & 077) != 0)
    throw std::runtime_error("the secrets file " + Name +
                             " may be read or written by other users; allow only its owner (chmod 600)");
  std::ifstream In(Name);
  if (!In) throw std::runtime_error("cannot read the secrets file " + Name);
  std::map<std::string, std::string> Values;
  std::string Line;
  int LineNumber = 0;
  while (std::getline(In, Line)) {
    ++LineNumber;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line.empty() || Line[0] == '#') continue;
    const size_t Equals = Line.find('=');
    const std::string Key = Line.substr(0, Equals);
    if (Equals == std::string::npos ||
        (Key != "config-password" && Key != "traffic-password" && Key != "admin-password"))
      throw std::runtime_error("the secrets file " + Name + " has a bad line " + std::to_string(LineNumber) +
                               " (the keys are config-password, traffic-password and admin-password)");
    Values[Key] = Line.substr(Equals + 1);
  }
  return Values;
}

std::string Secret(const std::map<std::string, std::string>& File, const char* Key, const char* Environment,
                   const std::string& Default) {
  auto It = File.find(Key);
  if (It != File.end()) return It->second;
  if (const char* Value = std::getenv(Environment)) return Value;
  return Default;
}

const char* CategoryName(uint8_t Category) {
  switch (Category) {
    case 0: return "info";
    case 1: return "warning";
    default: return "error";
  }
}

std::mutex GErrorSection;

void LogToStandardError(const TDataLogRecord& Record) {
  time_t Seconds = time(nullptr);
  tm Local;
  localtime_r(&Seconds, &Local);
  char Stamp[32];
  std::strftime(Stamp, sizeof Stamp, "%Y-%m-%d %H:%M:%S", &Local);
  std::string Line = std::string(Stamp) + " " + CategoryName(Record.Category) + ": " + Record.Text.Str();
  const std::string User = Record.ClientUser.Str(), Address = Record.ClientAddress.Str();
  if (!User.empty() || !Address.empty()) Line += " [" + User + (Address.empty() ? "" : "@" + Address) + "]";
  std::lock_guard Guard(GErrorSection);
  std::fprintf(stderr, "%s\n", Line.c_str());
  std::fflush(stderr);
}

int Run(int argc, char** argv) {
  const TArguments A = ParseArguments(argc, argv);
  std::map<std::string, std::string> File;
  if (!A.Secrets.empty()) File = ReadSecrets(A.Secrets);

  // Only this thread takes the stop signals: every thread made from here on
  // inherits the mask.
  sigset_t Stops;
  sigemptyset(&Stops);
  sigaddset(&Stops, SIGTERM);
  sigaddset(&Stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &Stops, nullptr);

  TServerOptions Options;
  Options.DefaultAdminPassword = Secret(File, "admin-password", "QORVEL_ADMIN_PASSWORD", BuiltInAdminPassword);
  Options.LogSink = LogToStandardError;
  InstallDataServerFactory(Options);
  const std::string ConfigPassword =
      Secret(File, "config-password", "QORVEL_CONFIG_PASSWORD", DefaultConfigurationPassword);
  const std::string TrafficPassword =
      Secret(File, "traffic-password", "QORVEL_TRAFFIC_PASSWORD", WireDefaultEncryptPassword);
  File.clear();

  TDataEngine* Engine = DataEngine();
  Engine->FIsServer = true;
  Engine->Initialize("qorvel.lck", "qorvelserver", "", A.Address, A.MainPort, 10, A.Address, A.AdminPort, 1, false,
                     TrafficPassword, A.Config, ConfigPassword);
  auto* Server = dynamic_cast<TQorvelDataServer*>(Engine->FServer.get());
  if (Server == nullptr) throw std::runtime_error("the engine did not start this server");
  Server->StartAdminServer();
  Server->StartMainServer();
  std::printf("qorvelserver main-port %d admin-port %d\n", Server->MainPort(), Server->AdminPort());
  std::fflush(stdout);

  int Signal = 0;
  sigwait(&Stops, &Signal);
  LogToStandardError([&] {
    TDataLogRecord R;
    R.Text.Assign(std::string("Stopping on ") + (Signal == SIGINT ? "SIGINT" : "SIGTERM"));
    return R;
  }());
  // Frees the server: both listeners stopped (sessions that can never be
  // served again removed meanwhile), sessions ended, configuration written,
  // threads joined.
  Engine->Reset();
  return 0;
}

}  // namespace
}  // namespace qorvel

int main(int argc, char** argv) {
  try {
    return qorvel::Run(argc, argv);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "qorvelserver: %s\n", E.what());
    return 1;
  }
}
