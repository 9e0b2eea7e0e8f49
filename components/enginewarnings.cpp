/*
 * Passes on the first warning of each kind to the installed handler or stderr, with one mutex
 * guarding the handler.
 */
#include "components/enginewarnings.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace qorvel {

namespace {

std::mutex& WarningSection() {
  static std::mutex Section;
  return Section;
}

TEngineWarningHandler& Handler() {
  static TEngineWarningHandler H;
  return H;
}

std::atomic<bool> Warned[static_cast<int>(TEngineWarning::Count)];

}  // namespace

TEngineWarningHandler SetEngineWarningHandler(TEngineWarningHandler NewHandler) {
  std::lock_guard Guard(WarningSection());
  TEngineWarningHandler Old = std::move(Handler());
  Handler() = std::move(NewHandler);
  return Old;
}

void WarnOnce(TEngineWarning Kind, const std::string& Message) {
  // Testing and marking are one atomic step, so of two simultaneous callers only one continues.
  if (Warned[static_cast<int>(Kind)].exchange(true)) return;
  std::lock_guard Guard(WarningSection());
  // Runs under a non-recursive mutex: the handler must not call SetEngineWarningHandler.
  if (Handler()) Handler()(Message);
  else std::fprintf(stderr, "qorvel: warning: %s\n", Message.c_str());
}

}  // namespace qorvel
