/*
 * Draws the random slot for read locks; draws of 0 and 1 both give slot 1.
 */
#include "storage/lockfile.h"

#include "host/random.h"

namespace qorvel {

uint16_t DrawLockSlot() {
  int32_t Slot = Random(65535);
  return static_cast<uint16_t>(Slot == 0 ? 1 : Slot);
}

}  // namespace qorvel
