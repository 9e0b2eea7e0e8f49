// The bytes of the configuration file: the plain body (counts and strings in
// list order), the packed form (zlib, then the cipher over whole 8-byte
// blocks) behind the 8-byte version, and the read-only legacy layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/configuration.h"

namespace qorvel {

// The plain body as this server writes it (every item of the current
// version).
std::vector<uint8_t> WriteConfigBody(const TConfigurationContents& Contents);

// Reads a plain body of a file of that version into empty Contents. A body
// that ends early leaves later fields at their defaults; a count is never
// trusted past the bytes that remain.
void ReadConfigBody(const uint8_t* Data, size_t Size, int64_t Version, TConfigurationContents& Contents);

// Reads the legacy layout (the bytes after the version); false when bytes
// are missing.
bool ReadLegacyConfigBody(const uint8_t* Data, size_t Size, TConfigurationContents& Contents);

// The legacy string scramble (its own inverse).
void LegacyScramble(std::string& S);

// The whole file: version, then the compressed and enciphered body. The
// cipher state comes from the engine's crypto service.
std::vector<uint8_t> PackConfigFile(const TConfigurationContents& Contents, void* CipherState);

// Reads a whole file into empty Contents; false when it is damaged or keyed
// with another password (nothing then is to be trusted). The body never
// inflates past MaxBodySize.
bool UnpackConfigFile(const std::vector<uint8_t>& File, void* CipherState, int32_t MaxBodySize,
                      TConfigurationContents& Contents);

}  // namespace qorvel
