/*
 * Keeps one process-wide copy of the server options, from which the installed factory function
 * builds each database server.
 */
#include "server/serverfactory.h"

#include <mutex>

namespace qorvel {

namespace {

std::mutex GOptionsSection;
TServerOptions GOptions;

std::unique_ptr<TDataServer> MakeServer(const TDataServerSettings& Settings) {
  TServerOptions Options;
  {
    std::lock_guard Guard(GOptionsSection);
    Options = GOptions;
  }
  return std::make_unique<TQorvelDataServer>(Settings, Options);
}

}  // namespace

void InstallDataServerFactory(const TServerOptions& Options) {
  {
    std::lock_guard Guard(GOptionsSection);
    GOptions = Options;
  }
  // Set last, so the factory finds the options already stored.
  SetDataServerFactory(&MakeServer);
}

}  // namespace qorvel
