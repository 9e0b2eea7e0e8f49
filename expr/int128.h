// A signed 128-bit integer for the exact intermediates of currency and BCD
// arithmetic: the compiler's own where it has one, else a small two-word
// class with the same operators (32-bit builds).
#pragma once

#include <cstdint>

namespace qorvel {

// The two-word form; always compiled, so that 64-bit builds test it against
// the compiler's type.
class TPortableInt128 {
public:
  constexpr TPortableInt128() = default;
  constexpr TPortableInt128(int64_t V) : FLo(static_cast<uint64_t>(V)), FHi(V < 0 ? ~UINT64_C(0) : 0) {}
  constexpr TPortableInt128(int32_t V) : TPortableInt128(static_cast<int64_t>(V)) {}
  explicit constexpr operator int64_t() const { return static_cast<int64_t>(FLo); }

  friend uint64_t Low64(TPortableInt128 V) { return V.FLo; }

  friend TPortableInt128 operator+(TPortableInt128 A, TPortableInt128 B) {
    TPortableInt128 R;
    R.FLo = A.FLo + B.FLo;
    R.FHi = A.FHi + B.FHi + (R.FLo < A.FLo ? 1 : 0);
    return R;
  }
  friend TPortableInt128 operator-(TPortableInt128 A) { return TPortableInt128(0) - A; }
  friend TPortableInt128 operator-(TPortableInt128 A, TPortableInt128 B) {
    TPortableInt128 R;
    R.FLo = A.FLo - B.FLo;
    R.FHi = A.FHi - B.FHi - (A.FLo < B.FLo ? 1 : 0);
    return R;
  }
  friend TPortableInt128 operator*(TPortableInt128 A, TPortableInt128 B) {
    // Low 128 bits of the product, from 32-bit pieces.
    const uint32_t X[4] = {static_cast<uint32_t>(A.FLo), static_cast<uint32_t>(A.FLo >> 32),
                           static_cast<uint32_t>(A.FHi), static_cast<uint32_t>(A.FHi >> 32)};
    const uint32_t Y[4] = {static_cast<uint32_t>(B.FLo), static_cast<uint32_t>(B.FLo >> 32),
                           static_cast<uint32_t>(B.FHi), static_cast<uint32_t>(B.FHi >> 32)};
    uint32_t Z[4] = {};
    for (int I = 0; I < 4; ++I) {
      uint64_t Carry = 0;
      for (int J = 0; I + J < 4; ++J) {
        const uint64_t T = static_cast<uint64_t>(X[I]) * Y[J] + Z[I + J] + Carry;
        Z[I + J] = static_cast<uint32_t>(T);
        Carry = T >> 32;
      }
    }
    TPortableInt128 R;
    R.FLo = (static_cast<uint64_t>(Z[1]) << 32) | Z[0];
    R.FHi = (static_cast<uint64_t>(Z[3]) << 32) | Z[2];
    return R;
  }
  // Truncating division and its remainder (sign of the dividend).
  friend TPortableInt128 operator/(TPortableInt128 A, TPortableInt128 B) {
    TPortableInt128 Q, R;
    DivMod(A, B, Q, R);
    return Q;
  }
  friend TPortableInt128 operator%(TPortableInt128 A, TPortableInt128 B) {
    TPortableInt128 Q, R;
    DivMod(A, B, Q, R);
    return R;
  }
  TPortableInt128& operator++() { return *this = *this + 1; }
  TPortableInt128& operator--() { return *this = *this - 1; }

  friend bool operator==(TPortableInt128 A, TPortableInt128 B) { return A.FLo == B.FLo && A.FHi == B.FHi; }
  friend bool operator!=(TPortableInt128 A, TPortableInt128 B) { return !(A == B); }
  friend bool operator<(TPortableInt128 A, TPortableInt128 B) {
    const int64_t AH = static_cast<int64_t>(A.FHi), BH = static_cast<int64_t>(B.FHi);
    return AH != BH ? AH < BH : A.FLo < B.FLo;
  }
  friend bool operator>(TPortableInt128 A, TPortableInt128 B) { return B < A; }
  friend bool operator<=(TPortableInt128 A, TPortableInt128 B) { return !(B < A); }
  friend bool operator>=(TPortableInt128 A, TPortableInt128 B) { return !(A < B); }

private:
  bool Negative() const { return static_cast<int64_t>(FHi) < 0; }
  // Unsigned long division of magnitudes, one bit at a time (32-bit builds only).
  static void DivMod(TPortableInt128 A, TPortableInt128 B, TPortableInt128& Q, TPortableInt128& R) {
    const bool NA = A.Negative(), NB = B.Negative();
    if (NA) A = -A;
    if (NB) B = -B;
    TPortableInt128 Quotient, Rest;
    for (int I = 127; I >= 0; --I) {
      Rest.FHi = (Rest.FHi << 1) | (Rest.FLo >> 63);
      Rest.FLo = (Rest.FLo << 1) | (((I >= 64 ? A.FHi >> (I - 64) : A.FLo >> I)) & 1);
      if (!(Rest < B)) {
        Rest = Rest - B;
        if (I >= 64)
          Quotient.FHi |= UINT64_C(1) << (I - 64);
        else
          Quotient.FLo |= UINT64_C(1) << I;
      }
    }
    Q = NA != NB ? -Quotient : Quotient;
    R = NA ? -Rest : Rest;
  }

  uint64_t FLo = 0;
  uint64_t FHi = 0;
};

#if defined(__SIZEOF_INT128__)
using Int128 = __int128;
inline uint64_t Low64(Int128 V) { return static_cast<uint64_t>(static_cast<unsigned __int128>(V)); }
#else
using Int128 = TPortableInt128;
#endif

}  // namespace qorvel
