// Building blocks of stored and sent records: numbers that sit at any byte
// offset inside a packed record, and the copies between records and raw
// byte buffers.
//
// A multi-byte field of a packed record is a TLE<T>: its bytes in
// little-endian order with alignment 1. It reads and assigns like a T, and
// since it is never misaligned, binding a reference to it (std::min, test
// macros, function arguments) is always sound, which a plain misaligned
// integer member of a packed struct is not.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <type_traits>

namespace qorvel {

static_assert(std::endian::native == std::endian::little,
              "stored records are little-endian and copied in host order");

template <typename T>
struct TLE {
  static_assert(std::is_arithmetic_v<T>);
  uint8_t Bytes[sizeof(T)] = {};

  constexpr TLE() = default;
  TLE(T Value) { std::memcpy(Bytes, &Value, sizeof(T)); }
  TLE& operator=(T Value) {
    std::memcpy(Bytes, &Value, sizeof(T));
    return *this;
  }
  T Get() const {
    T Value;
    std::memcpy(&Value, Bytes, sizeof(T));
    return Value;
  }
  operator T() const { return Get(); }

  TLE& operator+=(T V) { return *this = T(Get() + V); }
  TLE& operator-=(T V) { return *this = T(Get() - V); }
  TLE& operator++() { return *this = T(Get() + 1); }
  TLE& operator--() { return *this = T(Get() - 1); }
  T operator++(int) {
    T Old = Get();
    *this = T(Old + 1);
    return Old;
  }
  T operator--(int) {
    T Old = Get();
    *this = T(Old - 1);
    return Old;
  }

  friend std::ostream& operator<<(std::ostream& Out, const TLE& V) {
    if constexpr (sizeof(T) == 1)
      return Out << int(V.Get());
    else
      return Out << V.Get();
  }
};

using LEWord = TLE<uint16_t>;
using LEInt32 = TLE<int32_t>;
using LEUInt32 = TLE<uint32_t>;
using LEInt64 = TLE<int64_t>;
using LEDouble = TLE<double>;
static_assert(sizeof(LEWord) == 2 && alignof(LEWord) == 1);
static_assert(sizeof(LEInt32) == 4 && alignof(LEInt32) == 1);
static_assert(sizeof(LEUInt32) == 4 && alignof(LEUInt32) == 1);
static_assert(sizeof(LEInt64) == 8 && alignof(LEInt64) == 1);
static_assert(sizeof(LEDouble) == 8 && alignof(LEDouble) == 1);
static_assert(std::is_trivially_copyable_v<LEInt64>);

// Copies a trivially copyable record out of / into raw bytes.
template <typename T>
inline void LoadRecord(T& Dest, const void* Src) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(static_cast<void*>(&Dest), Src, sizeof(T));
}
template <typename T>
inline void StoreRecord(const T& Source, void* Dest) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(Dest, static_cast<const void*>(&Source), sizeof(T));
}
// Checked forms for buffers whose size came from a file or a peer: false
// (nothing copied) when the record does not lie wholly inside the buffer.
template <typename T>
inline bool LoadRecord(T& Dest, const void* Buffer, size_t BufferSize, size_t Offset) {
  if (Offset > BufferSize || BufferSize - Offset < sizeof(T)) return false;
  LoadRecord(Dest, static_cast<const uint8_t*>(Buffer) + Offset);
  return true;
}
template <typename T>
inline bool StoreRecord(const T& Source, void* Buffer, size_t BufferSize, size_t Offset) {
  if (Offset > BufferSize || BufferSize - Offset < sizeof(T)) return false;
  StoreRecord(Source, static_cast<uint8_t*>(Buffer) + Offset);
  return true;
}

}  // namespace qorvel
