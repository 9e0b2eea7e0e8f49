// Names the file layer shares with the engine object's declarations.
#pragma once

#include <cstdint>
#include <string>

namespace qorvel {

class TBaseFile;

// Progress of the copy operations: the caller's object, the file's name and
// the percentage done. The answer is not used.
using pCopyFileCallback = bool (*)(void* ClientData, const std::string& FileName, uint16_t PercentDone);

}  // namespace qorvel
