// The database server as the engine object sees it: an interface that the
// server subsystem implements, and the hook through which a server engine
// creates one. A build without the server subsystem installs no factory, and
// a server engine then refuses to start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/object.h"

namespace qorvel {

// The settings a server is created with (the server arguments of Initialize).
struct TDataServerSettings {
  std::string ServerName;
  std::string ServerDescription;
  std::string MainAddress;
  int32_t MainPort = 0;
  int32_t MainThreadCacheSize = 0;
  std::string AdminAddress;
  int32_t AdminPort = 0;
  int32_t AdminThreadCacheSize = 0;
  bool EncryptedOnly = false;
  std::string EncryptionPassword;
  std::string ConfigFileName;
  std::string ConfigPassword;
};

class TDataServer : public TObject {
public:
  // Stops the timers and listeners and writes the configuration.
  ~TDataServer() override = default;

  // The remote name of errors that the server administration raises.
  virtual const std::string& Name() const = 0;

  virtual void StartAdminServer() = 0;
  virtual void StopAdminServer() = 0;
  virtual void StartMainServer() = 0;
  virtual void StopMainServer() = 0;
};

// Creates a server, stopped; raises when it cannot be set up.
using TDataServerFactory = std::unique_ptr<TDataServer> (*)(const TDataServerSettings& Settings);

// Installs the factory (nullptr removes it). The server subsystem installs
// its own at start-up.
void SetDataServerFactory(TDataServerFactory Factory);
TDataServerFactory GetDataServerFactory();

}  // namespace qorvel
