// The fixed case mapping of locale 0 (Windows-1252): a-z, 0xE0-0xFE except
// 0xF7, 0x9A->0x8A, 0x9C->0x8C, 0x9E->0x8E, 0xFF->0x9F; lower-casing is the
// inverse. It decides the order of case-insensitive keys on disk and the
// matching of file and table names, so it never changes.
#pragma once

#include <array>
#include <cstdint>

namespace qorvel {

struct TAnsiCaseTables {
  std::array<uint8_t, 256> Upper{};
  std::array<uint8_t, 256> Lower{};
  constexpr TAnsiCaseTables() {
    for (int I = 0; I < 256; ++I) Upper[I] = Lower[I] = static_cast<uint8_t>(I);
    auto Pair = [this](int L, int U) {
      Upper[L] = static_cast<uint8_t>(U);
      Lower[U] = static_cast<uint8_t>(L);
    };
    for (int C = 'a'; C <= 'z'; ++C) Pair(C, C - 32);
    for (int C = 0xE0; C <= 0xFE; ++C)
      if (C != 0xF7) Pair(C, C - 32);
    Pair(0x9A, 0x8A);
    Pair(0x9C, 0x8C);
    Pair(0x9E, 0x8E);
    Pair(0xFF, 0x9F);
  }
};
inline constexpr TAnsiCaseTables AnsiCase;

constexpr uint8_t AnsiUpperChar(uint8_t C) { return AnsiCase.Upper[C]; }
constexpr uint8_t AnsiLowerChar(uint8_t C) { return AnsiCase.Lower[C]; }

}  // namespace qorvel
