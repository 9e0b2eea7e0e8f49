// A table that names objects by small integer handles (1 .. the maximum
// size), the lowest free handle first, with an optional write lock word per
// handle. The table itself takes no lock: one thread changes it at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/bitmap.h"
#include "foundation/lockword.h"

namespace qorvel {

// Base of every object kept in a handle table; handle 0: not registered.
class THandleObject {
public:
  THandleObject() = default;
  virtual ~THandleObject() = default;
  THandleObject(const THandleObject&) = delete;
  THandleObject& operator=(const THandleObject&) = delete;

  int32_t Handle() const { return FHandle; }
  void SetHandle(int32_t Value) { FHandle = Value; }

private:
  int32_t FHandle = 0;
};

class THandleObjects {
public:
  // MaximumSize handles; ObjectsAreLockable gives each handle a lock word.
  THandleObjects(int32_t MaximumSize, bool ObjectsAreLockable);
  virtual ~THandleObjects();  // FreeObjects
  THandleObjects(const THandleObjects&) = delete;
  THandleObjects& operator=(const THandleObjects&) = delete;

  int32_t MaximumSize() const { return FHandles.BitCount(); }

  // Registers Value under the lowest free handle and returns it. Raises
  // Exception "Handle objects container capacity (n) exceeded" when every
  // handle is in use, and "Cannot lock new handle object (h)" when the lock
  // asked for cannot be taken at once (the object stays registered).
  int32_t AddObject(THandleObject* Value, bool AcquireLock);
  // Registers Value under the handle it carries (when valid).
  void SetObject(THandleObject* Value);
  // Unregisters Value's handle; Value keeps its handle number.
  void ClearObject(THandleObject* Value);
  // Whether Value's handle was in use; Value's handle becomes 0.
  bool RemoveObject(THandleObject* Value, bool ReleaseLock);
  bool ObjectExists(int32_t Handle) const;
  THandleObject* FindObject(int32_t Handle) const;
  // Next handle in use above Handle (start with 0).
  bool NextObject(int32_t& Handle, THandleObject*& HandleObject) const;
  bool LockObject(THandleObject* Value, uint32_t WaitCount, uint32_t WaitTime);
  bool UnlockObject(THandleObject* Value);
  // Unregisters every object without freeing it.
  void ClearObjects();
  // Unregisters and frees every registered object, in handle order.
  void FreeObjects();

private:
  bool ValidHandle(int32_t Handle) const { return Handle >= 1 && Handle <= FHandles.BitCount(); }
  void Store(int32_t Handle, THandleObject* Value);

  TDataBitmap FHandles;
  bool FLockableObjects;
  bool FFreeing = false;
  std::vector<THandleObject*> FObjects;
  // One word per possible handle, allocated at once: other threads may wait
  // on a word while the table grows, so the words never move.
  std::unique_ptr<TLockWord[]> FObjectLocks;
  int32_t FNumObjects = 0;
  int32_t FObjectExpandCount;
};

}  // namespace qorvel
