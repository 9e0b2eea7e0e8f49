// The main port's requests beyond the session level: each code goes to the
// family of handlers that serves it, with the session already looked up,
// locked and logged in.
#pragma once

#include <cstdint>

namespace qorvel {

class TServerThread;
class TServerSession;

// False: no handler serves the code (the caller answers 11308).
bool DispatchMainRequest(TServerThread& Thread, uint16_t RequestCode, TServerSession& Session);

}  // namespace qorvel
