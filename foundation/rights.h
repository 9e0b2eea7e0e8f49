// Rights bit sets: a 32-bit integer, bit n holds right n.
#pragma once

#include <cstdint>

namespace qorvel {

inline bool IsRightSet(int32_t Rights, uint8_t Right) {
  return (static_cast<uint32_t>(Rights) >> (Right % 32u) & 1u) != 0;
}

inline void SetRight(int32_t& Rights, uint8_t Right, bool On) {
  const uint32_t Bit = 1u << (Right % 32u);
  uint32_t R = static_cast<uint32_t>(Rights);
  R = On ? (R | Bit) : (R & ~Bit);
  Rights = static_cast<int32_t>(R);
}

}  // namespace qorvel
