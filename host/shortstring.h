// Length-prefixed strings of fixed capacity as they stand in stored records:
// a length byte (0..N) followed by N character bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qorvel {

template <size_t N>
struct TShortString {
  static_assert(N >= 1 && N <= 255);
  uint8_t Len = 0;
  char Chars[N] = {};

  static constexpr size_t Capacity = N;

  // Stores at most N bytes; the bytes past the length are zeroed.
  void Assign(std::string_view S) {
    size_t L = std::min(S.size(), N);
    Len = static_cast<uint8_t>(L);
    std::memcpy(Chars, S.data(), L);
    std::memset(Chars + L, 0, N - L);
  }
  TShortString& operator=(std::string_view S) {
    Assign(S);
    return *this;
  }
  // A length byte above the capacity (damaged data) is read as the capacity.
  size_t Length() const { return std::min<size_t>(Len, N); }
  std::string Str() const { return std::string(Chars, Length()); }
  std::string_view View() const { return std::string_view(Chars, Length()); }
  bool Empty() const { return Length() == 0; }
};

// Short-string helpers on raw record bytes (offset of the length byte).
inline std::string ReadShortString(const uint8_t* P, size_t Capacity) {
  size_t L = std::min<size_t>(P[0], Capacity);
  return std::string(reinterpret_cast<const char*>(P + 1), L);
}
inline void WriteShortString(uint8_t* P, size_t Capacity, std::string_view S) {
  size_t L = std::min(S.size(), Capacity);
  P[0] = static_cast<uint8_t>(L);
  std::memcpy(P + 1, S.data(), L);
  std::memset(P + 1 + L, 0, Capacity - L);
}

}  // namespace qorvel
