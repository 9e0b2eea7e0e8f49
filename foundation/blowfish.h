// Blowfish (16 rounds, the standard key schedule and tables) with the
// engine's own framing: one 8-byte block per call in CBC mode, the chain
// kept in the state. The default cipher of encrypted tables, wire messages
// and the server configuration file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorvel {

// The cipher state the engine hands around as an opaque 4184-byte block:
// its size and field order are fixed.
struct TBlowfishData {
  uint8_t InitBlock[8];       // the initialisation block
  uint8_t LastBlock[8];       // the CBC chaining block
  uint32_t SBoxM[4][256];
  uint32_t PBoxM[18];
};
static_assert(sizeof(TBlowfishData) == 4184);
static_assert(offsetof(TBlowfishData, InitBlock) == 0);
static_assert(offsetof(TBlowfishData, LastBlock) == 8);
static_assert(offsetof(TBlowfishData, SBoxM) == 16);
static_assert(offsetof(TBlowfishData, PBoxM) == 4112);
using pBlowfishData = TBlowfishData*;

// Keys Data with KeyLen bytes of Key; IV is 8 bytes or null (a zero block).
// A key must have at least one byte: with KeyLen <= 0 (or no key) the state
// is still set up (the schedule runs without key bytes, so it is a usable
// but unkeyed cipher) and the answer is false.
bool BFInit(TBlowfishData& Data, const void* Key, int32_t KeyLen, const void* IV);
// One CBC step on an 8-byte block; InBuffer and OutBuffer may be the same.
void BFEncrypt(TBlowfishData& Data, const void* InBuffer, void* OutBuffer);
void BFDecrypt(TBlowfishData& Data, const void* InBuffer, void* OutBuffer);
// Starts a new message: LastBlock := InitBlock.
void BFReset(TBlowfishData& Data);
// Self-test with the published vector (key 0123456789ABCDEF, plaintext
// 1111111111111111, ciphertext 61F9C3802281B096) on the raw block cipher.
bool BFTest();

}  // namespace qorvel
