// What the older table formats (format bytes 0 to 5) need beside their
// record layouts (foundation/records.h): the sizes of their file parts and
// the scramble pair of an encrypted old table's contents.
#pragma once

#include <cstdint>

namespace qorvel {

// The byte scramble of an encrypted old table's field definitions, records,
// index header, full-text parameter pages, BLOB header and BLOB blocks (the
// header text has a pair of its own, beside the cursor).
inline constexpr uint8_t V123DefinitionFirstSeed = 0x3C;
inline constexpr uint8_t V123DefinitionSecondSeed = 0xA7;

inline constexpr int32_t V123DataHeaderSize = 127;
inline constexpr int32_t V1FieldDefinitionSize = 265;    // formats 0-2
inline constexpr int32_t V123FieldDefinitionSize = 768;  // formats 3-5
inline constexpr int32_t V1IndexHeaderSize = 2560;       // formats 0-2
inline constexpr int32_t V23IndexHeaderSize = 4096;      // formats 3-5
inline constexpr int32_t V123BlobHeaderSize = 512;
inline constexpr int32_t V123BlockHeaderSize = 18;
// Full-text parameter pages of format 5: page n at n x 4096, the next
// page's number at byte 7.
inline constexpr int32_t V123TextPageSize = 4096;
inline constexpr int32_t V123TextPageNextOffset = 7;
inline constexpr int V123IndexEntries = 33;
inline constexpr int V123TextIndexEntry = 32;

// Formats 0-4 name a BLOB block by its byte position in the BLOB file;
// the current format numbers blocks from 1 after the 512-byte header.
inline int64_t OldBlobPositionToBlock(int64_t Position, int32_t OldBlockSize) {
  return Position > 0 ? (Position - V123BlobHeaderSize) / OldBlockSize + 1 : 0;
}

}  // namespace qorvel
