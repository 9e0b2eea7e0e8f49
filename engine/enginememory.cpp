/*
 * Wraps the C heap so that a failed request becomes std::bad_alloc.
 */
#include "engine/enginememory.h"

#include <cstdlib>
#include <new>

namespace qorvel {

void* EngineGetMem(size_t Size) {
  void* Block = std::malloc(Size ? Size : 1);
  if (!Block) throw std::bad_alloc();
  return Block;
}

void* EngineAllocMem(size_t Size) {
  void* Block = std::calloc(Size ? Size : 1, 1);
  if (!Block) throw std::bad_alloc();
  return Block;
}

void* EngineReallocMem(void* Block, size_t Size) {
  // Asks for 1 byte instead of 0, because realloc with size 0 may free the block and answer
  // nullptr.
  void* NewBlock = std::realloc(Block, Size ? Size : 1);
  if (!NewBlock) throw std::bad_alloc();
  return NewBlock;
}

void EngineFreeMem(void* Block) { std::free(Block); }

}  // namespace qorvel
