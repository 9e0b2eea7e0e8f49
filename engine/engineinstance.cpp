/*
 * Ties the engine object's lifetime to its owning instance, and raises engine errors through a
 * replaceable routine held in one atomic pointer.
 */
#include "engine/engineinstance.h"

#include <atomic>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/wire/wiremessage.h"

namespace qorvel {

// The settings start at the values the engine object starts with.
TQORVELEngineInstance::TQORVELEngineInstance()
    : FHandle(new TDataEngine),
      FEngineSignature(FHandle->FSignature),
      FServerEncryptionPassword(WireDefaultEncryptPassword),
      FServerConfigFileName("hubsvc.scf"),
      FServerConfigPassword(WireDefaultEncryptPassword) {}

TQORVELEngineInstance::~TQORVELEngineInstance() {
  delete FHandle;
  FHandle = nullptr;
}

namespace {

// A function-local static, so it is ready even when a routine is installed during static
// initialisation.
std::atomic<TQORVELErrorRoutine>& ErrorRoutine() {
  static std::atomic<TQORVELErrorRoutine> Routine{nullptr};
  return Routine;
}

}  // namespace

void SetQORVELErrorRoutine(TQORVELErrorRoutine Routine) { ErrorRoutine().store(Routine); }

void QORVELError(uint16_t ErrorCode) {
  // Loaded once, so the pointer tested is the one called.
  if (const TQORVELErrorRoutine Routine = ErrorRoutine().load()) Routine(ErrorCode);
  throw EQORVELEngineError(ErrorCode);
}

}  // namespace qorvel
