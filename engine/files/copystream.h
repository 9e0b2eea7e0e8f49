// The copy stream: a whole file copied as its bytes (level 0) or as a marker,
// a level byte and chunks {32-bit length, compressed data}, each chunk made
// from at most 65,536 bytes of the file. The operations themselves are
// members of TDataEngine (CopyToHandle, CopyFromHandle, SkipFromHandle,
// CopyToFile, CopyFromFile).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/md5.h"

namespace qorvel {

class TDataEngine;

// Bytes of source per chunk, and the largest chunk a reader accepts.
inline constexpr int32_t CopyStreamChunkSize = 65536;
inline constexpr int32_t CopyStreamReadBufferSize = 131072;
// Marker digest and level byte.
inline constexpr int32_t CopyStreamMarkerSize = 16;

// The marker: the MD5 digest of "QORVEL_COMP" as its 16 bytes.
const uint8_t* CopyStreamMarker();

// One chunk through the engine's compression. Out receives the compressed
// form; failure raises engine error 15001.
void CopyStreamCompress(TDataEngine& Engine, const uint8_t* In, int32_t InBytes, uint8_t Level,
                        std::vector<uint8_t>& Out);
// One chunk back; Out receives at most 65,536 bytes. Failure, or more output
// than one chunk can hold, raises engine error 15002.
void CopyStreamDecompress(TDataEngine& Engine, const uint8_t* In, int32_t InBytes, std::vector<uint8_t>& Out);

}  // namespace qorvel
