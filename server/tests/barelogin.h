// The login block a client sends, for tests that speak the bare wire.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/wire/wiremessage.h"

namespace qorvel::servertest {

// User and password, each after its length byte, padded to whole cipher
// blocks and enciphered with the traffic password.
inline std::vector<uint8_t> LoginBlock(const std::string& User, const std::string& Password,
                                       const std::string& TrafficPassword) {
  std::vector<uint8_t> Block((User.size() + Password.size() + 2 + 7) / 8 * 8, 0);
  Block[0] = static_cast<uint8_t>(User.size());
  std::memcpy(Block.data() + 1, User.data(), User.size());
  Block[1 + User.size()] = static_cast<uint8_t>(Password.size());
  std::memcpy(Block.data() + 2 + User.size(), Password.data(), Password.size());
  TWireCipher Cipher;
  Cipher.Initialize(TrafficPassword);
  Cipher.Encrypt(Block.data(), static_cast<int32_t>(Block.size()));
  return Block;
}

}  // namespace qorvel::servertest
