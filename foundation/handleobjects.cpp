/*
 * Keeps a bitmap of handles in use beside a vector of object pointers indexed by handle, and the
 * two change together: the bit decides whether a handle is registered, the slot holds the pointer.
 * Adding an object takes a clear bit, stores the pointer and writes the handle into the object,
 * where later calls read it back to find the bit, slot and lock word. Objects still registered
 * when the table is destroyed are deleted with it, so removing or clearing one leaves its deletion
 * to the caller.
 */
#include "foundation/handleobjects.h"

#include <string>

#include "host/sysutils.h"

namespace qorvel {

THandleObjects::THandleObjects(int32_t MaximumSize, bool ObjectsAreLockable)
    : FLockableObjects(ObjectsAreLockable), FObjectExpandCount(MaximumSize / 16 > 0 ? MaximumSize / 16 : 1) {
  FHandles.SetBitCount(MaximumSize);
  if (FLockableObjects) {
    // Handles start at 1 and index the words directly, so a maximum of 100 needs 101 words, with
    // word 0 left unused.
    const size_t Words = static_cast<size_t>(FHandles.BitCount()) + 1;
    FObjectLocks = std::make_unique<TLockWord[]>(Words);
    for (size_t I = 0; I < Words; ++I) FObjectLocks[I].store(0, std::memory_order_relaxed);
  }
}

THandleObjects::~THandleObjects() { FreeObjects(); }

void THandleObjects::Store(int32_t Handle, THandleObject* Value) {
  if (FNumObjects < Handle + 1) FNumObjects = Handle + 1;
  if (FObjects.size() < static_cast<size_t>(FNumObjects)) {
    // Grown by whole steps of a sixteenth of the maximum size.
    const size_t Step = static_cast<size_t>(FObjectExpandCount);
    // Rounds up to whole steps: with a maximum size of 100 the step is 6, so storing handle 7
    // needs 8 slots and allocates 12.
    FObjects.resize((static_cast<size_t>(FNumObjects) + Step - 1) / Step * Step, nullptr);
  }
  FObjects[static_cast<size_t>(Handle)] = Value;
}

int32_t THandleObjects::AddObject(THandleObject* Value, bool AcquireLock) {
  int32_t Handle = 0;
  if (!FHandles.NextBitClear(Handle))
    throw Exception("Handle objects container capacity (" + std::to_string(FHandles.BitCount()) + ") exceeded");
  FHandles.SetBit(Handle);
  if (static_cast<size_t>(Handle) < FObjects.size()) {
    THandleObject* Old = FObjects[static_cast<size_t>(Handle)];
    if (Old != nullptr && Old != Value) {
      FObjects[static_cast<size_t>(Handle)] = nullptr;
      delete Old;
    }
  }
  Store(Handle, Value);
  Value->SetHandle(Handle);
  if (AcquireLock && FLockableObjects && !LockObject(Value, 1, 0))
    throw Exception("Cannot lock new handle object (" + std::to_string(Handle) + ")");
  return Handle;
}

// Another object already stored under that handle is overwritten without being deleted.
void THandleObjects::SetObject(THandleObject* Value) {
  const int32_t Handle = Value->Handle();
  if (!ValidHandle(Handle)) return;
  FHandles.SetBit(Handle);
  Store(Handle, Value);
}

// Leaves the lock word as it is; since the object keeps its number, SetObject can put it back
// under the same handle.
void THandleObjects::ClearObject(THandleObject* Value) {
  const int32_t Handle = Value->Handle();
  if (!ValidHandle(Handle)) return;
  FHandles.ClearBit(Handle);
  if (static_cast<size_t>(Handle) < FObjects.size()) FObjects[static_cast<size_t>(Handle)] = nullptr;
}

bool THandleObjects::RemoveObject(THandleObject* Value, bool ReleaseLock) {
  const int32_t Handle = Value->Handle();
  if (Handle == 0) return false;
  bool Result = false;
  if (ValidHandle(Handle) && FHandles.BitSet(Handle)) {
    Result = true;
    FHandles.ClearBit(Handle);
    if (static_cast<size_t>(Handle) < FObjects.size()) FObjects[static_cast<size_t>(Handle)] = nullptr;
    // While FreeObjects runs the lock words stay untouched, even when an object's destructor calls
    // back here.
    if (!FFreeing && ReleaseLock && FLockableObjects) WriteUnlock(FObjectLocks[static_cast<size_t>(Handle)]);
  }
  Value->SetHandle(0);
  return Result;
}

bool THandleObjects::ObjectExists(int32_t Handle) const { return ValidHandle(Handle) && FHandles.BitSet(Handle); }

THandleObject* THandleObjects::FindObject(int32_t Handle) const {
  if (!ObjectExists(Handle) || static_cast<size_t>(Handle) >= FObjects.size()) return nullptr;
  return FObjects[static_cast<size_t>(Handle)];
}

bool THandleObjects::NextObject(int32_t& Handle, THandleObject*& HandleObject) const {
  int32_t H = Handle;
  if (FHandles.NextBitSet(H)) {
    Handle = H;
    HandleObject = FindObject(H);
    return true;
  }
  HandleObject = nullptr;
  return false;
}

bool THandleObjects::LockObject(THandleObject* Value, uint32_t WaitCount, uint32_t WaitTime) {
  if (!FLockableObjects || !ValidHandle(Value->Handle())) return false;
  return WriteLock(FObjectLocks[static_cast<size_t>(Value->Handle())], WaitCount, WaitTime);
}

bool THandleObjects::UnlockObject(THandleObject* Value) {
  const int32_t Handle = Value->Handle();
  // Every valid handle has its lock word; the count of stored objects is
  // not consulted, since it changes under the container's owner's lock,
  // which an unlock does not take.
  if (!FLockableObjects || !ValidHandle(Handle)) return false;
  return WriteUnlock(FObjectLocks[static_cast<size_t>(Handle)]);
}

void THandleObjects::ClearObjects() {
  int32_t Handle = 0;
  THandleObject* Obj;
  while (NextObject(Handle, Obj)) {
    // Clearing the current bit does not disturb the walk, since the next search goes on above
    // Handle.
    FHandles.ClearBit(Handle);
    if (static_cast<size_t>(Handle) < FObjects.size()) FObjects[static_cast<size_t>(Handle)] = nullptr;
  }
}

void THandleObjects::FreeObjects() {
  FFreeing = true;
  try {
    int32_t Handle = 0;
    THandleObject* Obj;
    while (NextObject(Handle, Obj)) {
      // Unregistered before the delete, so a destructor that calls RemoveObject finds its bit
      // clear and gets false, and FindObject no longer returns the dying object.
      FHandles.ClearBit(Handle);
      if (static_cast<size_t>(Handle) < FObjects.size()) FObjects[static_cast<size_t>(Handle)] = nullptr;
      delete Obj;
    }
  } catch (...) {
    FFreeing = false;
    throw;
  }
  FFreeing = false;
}

}  // namespace qorvel
