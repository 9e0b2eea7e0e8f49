// MD5 (RFC 1321): the digest behind every signature, password digest and
// record hash the engine stores or compares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/classes.h"

namespace qorvel {

// Byte i of the digest is byte i of the RFC 1321 output; the words are the
// RFC's state words in little-endian order.
struct TMD5Digest {
  uint32_t A = 0, B = 0, C = 0, D = 0;
};
static_assert(sizeof(TMD5Digest) == 16);
using pMD5Digest = TMD5Digest*;

TMD5Digest MD5Buffer(const void* Buffer, int32_t Count);
// The digests of Count buffers (at most MD5LaneCount) of Length bytes each,
// the same as MD5Buffer gives for each; taken side by side where the
// processor has 256-bit integer vectors.
inline constexpr int MD5LaneCount = 8;
void MD5Buffers(const uint8_t* const* Buffers, int Count, int32_t Length, TMD5Digest* Digests);
TMD5Digest MD5String(std::string_view S);
// The whole stream from position 0; the position is restored, also on an error.
TMD5Digest MD5Stream(TStream& Stream);
// Raises the stream errors (EFOpenError for a missing file).
TMD5Digest MD5File(const std::string& FileName);
// 32 upper-case hexadecimal digits, byte 0 first.
std::string MD5DigestToString(const TMD5Digest& Digest);
bool MD5DigestCompare(const TMD5Digest& Digest1, const TMD5Digest& Digest2);

// Compresses Count whole 64-byte blocks, then MoreCount more, into the four
// state words.
using TMD5Blocks = void (*)(uint32_t State[4], const uint8_t* Blocks, size_t Count, const uint8_t* More,
                            size_t MoreCount);
// Every block function of this build that this processor runs, the portable
// one first and the one the digests use last; MD5BufferWith digests through
// a given one (tests and benches hold them to the same digests).
std::vector<TMD5Blocks> MD5BlockFunctions();
TMD5Digest MD5BufferWith(TMD5Blocks Blocks, const void* Buffer, int32_t Count);

// The digest's 16 bytes in order.
inline void MD5DigestBytes(const TMD5Digest& Digest, uint8_t Out[16]) {
  const uint32_t W[4] = {Digest.A, Digest.B, Digest.C, Digest.D};
  for (int I = 0; I < 4; ++I)
    for (int J = 0; J < 4; ++J) Out[I * 4 + J] = static_cast<uint8_t>(W[I] >> (8 * J));
}

}  // namespace qorvel
