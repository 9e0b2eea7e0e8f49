// A reader-writer lock that spins on one lock word: any number of readers or
// one writer. A thread that holds it for reading must not ask for writing.
#pragma once

#include <cstdint>

#include "foundation/lockword.h"

namespace qorvel {

class TReadWriteSection {
public:
  // Wait (WaitTime ms between tries; 0 yields) while a writer holds it.
  bool BeginRead(uint32_t WaitTime) { return ReadLock(FValue, UINT32_MAX, WaitTime); }
  bool EndRead() { return ReadUnlock(FValue); }
  // Wait until there is neither reader nor writer.
  bool BeginWrite(uint32_t WaitTime) { return WriteLock(FValue, UINT32_MAX, WaitTime); }
  bool EndWrite() { return WriteUnlock(FValue); }

private:
  TLockWord FValue{0};
};

}  // namespace qorvel
