// The engine's memory: blocks that one side allocates and the other frees
// (compressed and decompressed buffers, cipher states, custom function
// definitions, filtered index texts) all come from here, so that an
// application's hooks and the engine agree on how to release them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qorvel {

// Raises std::bad_alloc when the memory is not there. A size of 0 still
// answers a block that EngineFreeMem accepts.
void* EngineGetMem(size_t Size);
// Zero-filled.
void* EngineAllocMem(size_t Size);
// Grows or shrinks a block (nullptr allocates); raises std::bad_alloc and
// leaves the block alone when the memory is not there.
void* EngineReallocMem(void* Block, size_t Size);
// Accepts nullptr.
void EngineFreeMem(void* Block);

struct TEngineMemDeleter {
  void operator()(void* Block) const { EngineFreeMem(Block); }
};
// Holds a block until it is released or handed on.
using TEngineMemPtr = std::unique_ptr<uint8_t, TEngineMemDeleter>;

}  // namespace qorvel
