// The engine session: what one session of the data-access components works
// through. Started and closed by the engine object, which keeps the list of
// every session of the process.
#pragma once

#include "host/object.h"

namespace qorvel {

class TDataEngine;

class TDataSession : public TObject {
public:
  explicit TDataSession(TDataEngine* Owner) : FDataEngine(Owner) {}
  ~TDataSession() override = default;
  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  // Host event code runs inside the engine for this session (triggers, the
  // error hook, SQL triggers, server procedures).
  bool GetInsideEngine() const { return FInsideEngine; }
  void SetInsideEngine(bool Value) { FInsideEngine = Value; }

  TDataEngine* FDataEngine = nullptr;
  bool FInsideEngine = false;
};

}  // namespace qorvel
