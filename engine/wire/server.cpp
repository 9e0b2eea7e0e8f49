/*
 * Holds the one process-wide factory pointer, swapped and read atomically; it starts null and
 * replacing it leaves existing servers alone.
 */
#include "engine/wire/server.h"

#include <atomic>

namespace qorvel {
namespace {

std::atomic<TDataServerFactory>& Factory() {
  static std::atomic<TDataServerFactory> F{nullptr};
  return F;
}

}  // namespace

void SetDataServerFactory(TDataServerFactory NewFactory) { Factory().store(NewFactory); }

TDataServerFactory GetDataServerFactory() { return Factory().load(); }

}  // namespace qorvel
