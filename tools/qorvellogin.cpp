// Connects to a database server, logs in, sends the session settings and
// logs out: a check that a server answers its clients.
//
//   qorvellogin --port N [--address A] [--user U] [--encrypted]
//
// The passwords come from the environment, never from the command line:
// QORVEL_LOGIN_PASSWORD (the user's) and QORVEL_TRAFFIC_PASSWORD (the
// traffic cipher's; the built-in default when unset). Exits with 0 and
// prints "login ok" when every step worked.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineinstance.h"

namespace qorvel {
namespace {

[[noreturn]] void Usage(const std::string& Why) {
  std::fprintf(stderr, "qorvellogin: %s\nusage: qorvellogin --port N [--address A] [--user U] [--encrypted]\n",
               Why.c_str());
  std::exit(2);
}

int Run(int argc, char** argv) {
  std::string Address = "127.0.0.1", User = "Admin";
  long Port = -1;
  bool Encrypted = false;
  for (int I = 1; I < argc; ++I) {
    const std::string Option = argv[I];
    if (Option == "--encrypted") {
      Encrypted = true;
      continue;
    }
    if (I + 1 >= argc) Usage("missing value after " + Option);
    const std::string Value = argv[++I];
    if (Option == "--port") {
      char* End = nullptr;
      errno = 0;
      Port = std::strtol(Value.c_str(), &End, 10);
      if (Value.empty() || *End != '\0' || errno != 0 || Port < 1 || Port > 65535) Usage("bad port " + Value);
    } else if (Option == "--address") {
      Address = Value;
    } else if (Option == "--user") {
      User = Value;
    } else {
      Usage("unknown option " + Option);
    }
  }
  if (Port < 0) Usage("--port is required");
  const char* Password = std::getenv("QORVEL_LOGIN_PASSWORD");
  if (Password == nullptr) Usage("QORVEL_LOGIN_PASSWORD is not set");
  const char* Traffic = std::getenv("QORVEL_TRAFFIC_PASSWORD");

  auto Session = std::make_unique<TDataSession>(DataEngine());
  Session->SetIsRemote(true);
  Session->FAddress = Address;
  Session->FPort = static_cast<int32_t>(Port);
  Session->SetTimeOut(10);
  if (Traffic != nullptr) Session->SetEncryptPassword(Traffic);
  Session->SetIsEncrypted(Encrypted);
  Session->SetUserName(User);
  Session->SetPassword(Password);
  Session->Connect();
  Session->Login();
  Session->SetSessionParams();
  Session->Logout();
  std::printf("login ok\n");
  return 0;
}

}  // namespace
}  // namespace qorvel

int main(int argc, char** argv) {
  try {
    return qorvel::Run(argc, argv);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "qorvellogin: %s\n", E.what());
    return 1;
  }
}
