// The main port's requests beyond the session level: each code goes to the
// family of handlers that serves it, with the session already looked up,
// locked and logged in.
#pragma once

#include <cstdint>

namespace qorvel {

class TServerThread;
class TServerSession;

// False: no handler serves the code (the caller answers 11308). Callback:
// the request arrived while a handler of this session waits for the
// client's answer; closing or freeing a database or cursor, and preparing,
// running, saving or freeing a statement are refused then, since the waiting
// handler may be working on it.
bool DispatchMainRequest(TServerThread& Thread, uint16_t RequestCode, TServerSession& Session, bool Callback);

}  // namespace qorvel
