// The engine instance that owns the process's engine object, and the routine
// that raises the engine error. The data-access components take these over:
// they decide when the instance exists and install their own error routine;
// callers keep calling EngineInstance, DataEngine and QORVELError.
#pragma once

#include <cstdint>

namespace qorvel {

class TDataEngine;

class TQORVELEngineInstance {
public:
  // Creates the engine object.
  TQORVELEngineInstance();
  // Frees the engine object (which resets it first).
  ~TQORVELEngineInstance();
  TQORVELEngineInstance(const TQORVELEngineInstance&) = delete;
  TQORVELEngineInstance& operator=(const TQORVELEngineInstance&) = delete;

  TDataEngine* FHandle = nullptr;
};

// The process's engine instance, created with the library's first use.
// Inline (one instance for the whole program all the same): the write paths
// ask for the engine's limits and callbacks on every record.
inline TQORVELEngineInstance* EngineInstance() {
  static TQORVELEngineInstance Instance;
  return &Instance;
}

// The process's engine object: the engine instance's FHandle.
inline TDataEngine* DataEngine() { return EngineInstance()->FHandle; }

// Raises the engine error for ErrorCode and must not return. It runs inside
// TDataEngine::RaiseError, which holds the error section and has stored the
// error's context.
using TQORVELErrorRoutine = void (*)(uint16_t ErrorCode);

// Replaces the error routine (nullptr restores the default, which throws
// EQORVELEngineError).
void SetQORVELErrorRoutine(TQORVELErrorRoutine Routine);

// Raises the engine error through the installed routine; if that returns,
// throws EQORVELEngineError itself.
[[noreturn]] void QORVELError(uint16_t ErrorCode);

}  // namespace qorvel
