/*
 * Throws the abort exception and builds each thread's format settings on first use.
 */
#include "host/sysutils.h"

namespace qorvel {

void Abort() { throw EAbort("Operation aborted"); }

TFormatSettings& FormatSettings() {
  thread_local TFormatSettings Settings;
  return Settings;
}

}  // namespace qorvel
