// Holds an engine file's section across a seek and the transfer after it.
#pragma once

#include "engine/enginefile.h"

namespace qorvel {

class TFileSection {
public:
  explicit TFileSection(TEngineFile& File) : FFile(File) { FFile.LockFile(); }
  ~TFileSection() { FFile.UnlockFile(); }
  TFileSection(const TFileSection&) = delete;
  TFileSection& operator=(const TFileSection&) = delete;

private:
  TEngineFile& FFile;
};

}  // namespace qorvel
