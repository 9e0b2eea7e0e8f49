/*
 * Converts between text and integers, doubles, scaled currency integers and packed BCD digits. The
 * Try functions do the parsing and answer bad input with false, leaving the output value
 * untouched; their raising counterparts call them and turn false into EConvertError. Float and
 * currency reading share SplitNumber, which checks the syntax and hands back digit runs, so both
 * accept the same syntax and differ in how the digits become a value. Currency and integer parsing
 * build an unsigned magnitude and negate it at the end, which keeps the most negative value
 * reachable.
 */
#include "host/numconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qorvel {

namespace {

// Joins three pieces instead of formatting, so a percent sign inside S is copied as it stands. Fmt
// must contain %s.
[[noreturn]] void RaiseConvert(const char* Fmt, std::string_view S) {
  std::string Msg;
  const char* P = std::strstr(Fmt, "%s");
  Msg.append(Fmt, static_cast<size_t>(P - Fmt));
  Msg.append(S);
  Msg.append(P + 2);
  throw EConvertError(std::move(Msg));
}

constexpr uint64_t Pow10U[20] = {1ULL,
                                 10ULL,
                                 100ULL,
                                 1000ULL,
                                 10000ULL,
                                 100000ULL,
                                 1000000ULL,
                                 10000000ULL,
                                 100000000ULL,
                                 1000000000ULL,
                                 10000000000ULL,
                                 100000000000ULL,
                                 1000000000000ULL,
                                 10000000000000ULL,
                                 100000000000000ULL,
                                 1000000000000000ULL,
                                 10000000000000000ULL,
                                 100000000000000000ULL,
                                 1000000000000000000ULL,
                                 10000000000000000000ULL};

// Parses blanks, sign and digits into a magnitude no larger than Limit.
bool ParseDecimal(std::string_view S, uint64_t Limit, bool& Negative, uint64_t& Magnitude) noexcept {
  const char* P = S.data();
  const char* End = P + S.size();
  while (P < End && *P == ' ') ++P;
  Negative = false;
  if (P < End && (*P == '-' || *P == '+')) Negative = *P++ == '-';
  if (P == End) return false;
  while (End - P > 1 && *P == '0') ++P;  // leading zeros do not count
  // At most 19 digits fit 64 bits unchecked; 20 would exceed every limit.
  if (End - P > 19) return false;
  // Nineteen nines are below 2^64, so the sum cannot wrap and one comparison with Limit at the end
  // is enough.
  uint64_t M = 0;
  for (; P < End; ++P) {
    // Characters below '0' wrap to huge unsigned values, so the one test rejects both sides of the
    // digit range, trailing blanks included.
    unsigned D = static_cast<unsigned char>(*P) - static_cast<unsigned>('0');
    if (D > 9) return false;
    M = M * 10 + D;
  }
  if (M > Limit) return false;
  Magnitude = M;
  return true;
}

}  // namespace

bool TryStrToInt(std::string_view S, int32_t& Value) noexcept {
  bool Neg;
  uint64_t M;
  if (!ParseDecimal(S, 2147483648ULL, Neg, M)) return false;
  if (!Neg && M > 2147483647ULL) return false;
  // Negating in unsigned arithmetic avoids signed overflow: for "-2147483648" M is 2^31, 0 - M is
  // 2^31 again, and the cast gives INT32_MIN.
  Value = static_cast<int32_t>(Neg ? 0U - static_cast<uint32_t>(M) : static_cast<uint32_t>(M));
  return true;
}

bool TryStrToInt64(std::string_view S, int64_t& Value) noexcept {
  bool Neg;
  uint64_t M;
  if (!ParseDecimal(S, 9223372036854775808ULL, Neg, M)) return false;
  if (!Neg && M > 9223372036854775807ULL) return false;
  Value = static_cast<int64_t>(Neg ? 0ULL - M : M);
  return true;
}

int32_t StrToInt(std::string_view S) {
  int32_t V;
  if (!TryStrToInt(S, V)) RaiseConvert("'%s' is not a valid integer value", S);
  return V;
}

int64_t StrToInt64(std::string_view S) {
  int64_t V;
  if (!TryStrToInt64(S, V)) RaiseConvert("'%s' is not a valid integer value", S);
  return V;
}

std::string IntToStr(int64_t Value) {
  char Buf[24];
  auto R = std::to_chars(Buf, Buf + sizeof Buf, Value);
  return std::string(Buf, R.ptr);
}

// Works in three stages: take the shortest round-trip digits, reduce them to 15, then lay them out
// in fixed or scientific notation. NaN, infinities and zero leave early because the digit stage
// expects a finite positive value.
size_t FloatToText(char* Dest, double Value, char DecimalSeparator) noexcept {
  char* P = Dest;
  if (std::isnan(Value)) {
    std::memcpy(P, "NAN", 3);
    return 3;
  }
  if (std::isinf(Value)) {
    if (Value < 0) *P++ = '-';
    std::memcpy(P, "INF", 3);
    return static_cast<size_t>(P - Dest) + 3;
  }
  // Negative zero compares equal to zero, so it is written as 0 without a sign.
  if (Value == 0) {
    *P = '0';
    return 1;
  }
  if (Value < 0) {
    *P++ = '-';
    Value = -Value;
  }
  // Significant digits and decimal exponent, rounded to 15 digits. The
  // shortest round-trip form lies on the same side of every 15-digit
  // rounding boundary as the value itself, except when it sits exactly on
  // one (16 digits ending in 5): only then, and for subnormals, which carry
  // fewer bits than 15 digits, the exact rounding is asked for.
  char Sci[40];
  char Digits[24];
  size_t ND = 0;
  int Exp = 0;
  // Splits to_chars' scientific text into digits and exponent.
  auto Split = [&](std::to_chars_result R) {
    const char* E = static_cast<const char*>(std::memchr(Sci, 'e', static_cast<size_t>(R.ptr - Sci)));
    // "d" or "d.ddd": the first digit, then the ones after the point.
    Digits[0] = Sci[0];
    ND = 1;
    // In "1.5e+00" the 'e' is at index 3, so ND is 2; in "5e+00" it is at index 1 and ND stays 1.
    if (E - Sci > 2) {
      ND = static_cast<size_t>(E - Sci) - 1;
      std::memcpy(Digits + 1, Sci + 2, ND - 1);
    }
    const char* Q = E + 1;
    bool Neg = *Q == '-';
    if (*Q == '-' || *Q == '+') ++Q;
    Exp = 0;
    for (; Q < R.ptr; ++Q) Exp = Exp * 10 + (*Q - '0');
    if (Neg) Exp = -Exp;
  };
  const bool Subnormal = Value < 2.2250738585072014e-308;
  Split(std::to_chars(Sci, Sci + sizeof Sci, Value, std::chars_format::scientific));
  if (Subnormal || (ND == 16 && Digits[15] == '5')) {
    // Precision 14 counts the digits after the point, so 15 in total. The smallest subnormal has
    // the shortest form 5e-324 but leaves here as 4.94065645841247e-324.
    Split(std::to_chars(Sci, Sci + sizeof Sci, Value, std::chars_format::scientific, 14));
  } else if (ND > 15) {
    // The 16th digit alone decides, since a 16-digit form ending in 5 took the branch above. 0.1 +
    // 0.2 has the digits 30000000000000004; its 16th is 0, so the tail is dropped and trimming
    // leaves 0.3.
    bool Up = Digits[15] >= '5';
    ND = 15;
    if (Up) {
      size_t I = ND;
      while (I > 0 && Digits[I - 1] == '9') Digits[--I] = '0';
      // All 15 digits were nines and are zeros now, so the number became the next power of ten.
      // 999999999999999.9 turns into digit 1 with Exp 15, and because this precedes the choice of
      // notation it prints as 1E15.
      if (I == 0) {
        Digits[0] = '1';
        ++Exp;
      } else {
        ++Digits[I - 1];
      }
    }
  }
  while (ND > 1 && Digits[ND - 1] == '0') --ND;
  if (Exp >= -4 && Exp < 15) {
    if (Exp < 0) {
      *P++ = '0';
      *P++ = DecimalSeparator;
      for (int I = -1; I > Exp; --I) *P++ = '0';
      std::memcpy(P, Digits, ND);
      P += ND;
    } else {
      size_t IntDigits = static_cast<size_t>(Exp) + 1;
      // Places past the stored digits are zeros that trimming removed: 1500 has digits 15 and Exp
      // 3, so two zeros follow.
      for (size_t I = 0; I < IntDigits; ++I) *P++ = I < ND ? Digits[I] : '0';
      if (ND > IntDigits) {
        *P++ = DecimalSeparator;
        std::memcpy(P, Digits + IntDigits, ND - IntDigits);
        P += ND - IntDigits;
      }
    }
  } else {
    *P++ = Digits[0];
    if (ND > 1) {
      *P++ = DecimalSeparator;
      std::memcpy(P, Digits + 1, ND - 1);
      P += ND - 1;
    }
    *P++ = 'E';
    P = std::to_chars(P, P + 6, Exp).ptr;
  }
  return static_cast<size_t>(P - Dest);
}

std::string FloatToStr(double Value, const TFormatSettings& Settings) {
  char Buf[40];
  return std::string(Buf, FloatToText(Buf, Value, Settings.DecimalSeparator));
}

namespace {

// Splits float text into its parts; the digits and the position of the
// decimal point are left in the text for the caller.
struct TNumberText {
  bool Negative = false;
  std::string_view IntDigits, FracDigits;
  int64_t Exponent = 0;
};

// T must be freshly constructed, since an absent part keeps its default, and its views stay valid
// only as long as the text behind S. With '.' as Sep, "5." and ".5" are accepted but a lone "." is
// not.
bool SplitNumber(std::string_view S, char Sep, TNumberText& T) noexcept {
  size_t I = 0, N = S.size();
  while (I < N && S[I] == ' ') ++I;
  while (N > I && S[N - 1] == ' ') --N;
  if (I < N && (S[I] == '-' || S[I] == '+')) T.Negative = S[I++] == '-';
  size_t Start = I;
  while (I < N && S[I] >= '0' && S[I] <= '9') ++I;
  T.IntDigits = S.substr(Start, I - Start);
  if (I < N && S[I] == Sep) {
    Start = ++I;
    while (I < N && S[I] >= '0' && S[I] <= '9') ++I;
    T.FracDigits = S.substr(Start, I - Start);
  }
  if (T.IntDigits.empty() && T.FracDigits.empty()) return false;
  if (I < N && (S[I] == 'e' || S[I] == 'E')) {
    ++I;
    bool ENeg = false;
    if (I < N && (S[I] == '-' || S[I] == '+')) ENeg = S[I++] == '-';
    if (I == N) return false;
    // X stops growing at six digits, so an exponent of any length cannot overflow it; the
    // remaining digits are still consumed and checked.
    int64_t X = 0;
    for (; I < N && S[I] >= '0' && S[I] <= '9'; ++I)
      if (X < 100000) X = X * 10 + (S[I] - '0');
    T.Exponent = ENeg ? -X : X;
  }
  return I == N;
}

}  // namespace

// With the syntax already checked, this rewrites the parts with '.' as separator and without a
// plus sign, which from_chars does not accept before a number, and leaves the rounding to
// from_chars.
bool TryStrToFloat(std::string_view S, double& Value, char DecimalSeparator) noexcept {
  TNumberText T;
  if (!SplitNumber(S, DecimalSeparator, T)) return false;
  // Rebuild in the form from_chars reads: digits, '.', digits, exponent.
  char Small[128];
  std::string Large;
  // The 16 spare characters cover a minus, an added zero, the point, the 'e' and the 12 offered to
  // to_chars for the exponent.
  size_t Need = T.IntDigits.size() + T.FracDigits.size() + 16;
  char* B = Small;
  if (Need > sizeof Small) {
    Large.resize(Need);
    B = Large.data();
  }
  char* P = B;
  if (T.Negative) *P++ = '-';
  if (T.IntDigits.empty()) *P++ = '0';
  std::memcpy(P, T.IntDigits.data(), T.IntDigits.size());
  P += T.IntDigits.size();
  if (!T.FracDigits.empty()) {
    *P++ = '.';
    std::memcpy(P, T.FracDigits.data(), T.FracDigits.size());
    P += T.FracDigits.size();
  }
  if (T.Exponent != 0) {
    *P++ = 'e';
    P = std::to_chars(P, P + 12, T.Exponent).ptr;
  }
  double V = 0;
  auto R = std::from_chars(B, P, V, std::chars_format::general);
  if (R.ptr != P) return false;
  if (R.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is not a valid value. The place of
    // the first non-zero digit tells the two apart.
    size_t IntLead = T.IntDigits.find_first_not_of('0');
    // Lead is the index of the first non-zero digit in the joined digits. "1e400" gives 1 + 400 -
    // 0 = 401 below, an overflow; "0.001e-400" gives 1 - 400 - 3 = -402, so it reads as zero with
    // its sign kept.
    int64_t Lead = IntLead != std::string_view::npos
                       ? static_cast<int64_t>(IntLead)
                       : static_cast<int64_t>(T.IntDigits.size() + std::min(T.FracDigits.find_first_not_of('0'),
                                                                           T.FracDigits.size()));
    if (static_cast<int64_t>(T.IntDigits.size()) + T.Exponent - Lead > 0) return false;
    V = T.Negative ? -0.0 : 0.0;
  } else if (R.ec != std::errc()) {
    return false;
  }
  Value = V;
  return true;
}

double StrToFloat(std::string_view S, const TFormatSettings& Settings) {
  double V;
  if (!TryStrToFloat(S, V, Settings.DecimalSeparator)) RaiseConvert("'%s' is not a valid floating point value", S);
  return V;
}

namespace {

// The magnitude of a currency value, safe for INT64_MIN.
uint64_t Magnitude(Currency V) { return V < 0 ? 0ULL - static_cast<uint64_t>(V) : static_cast<uint64_t>(V); }

}  // namespace

std::string CurrToStr(Currency Value, const TFormatSettings& Settings) {
  return CurrToStr(Value, Settings.DecimalSeparator);
}

std::string CurrToStr(Currency Value, char DecimalSeparator) {
  uint64_t M = Magnitude(Value);
  char Buf[32];
  char* P = Buf;
  if (Value < 0) *P++ = '-';
  P = std::to_chars(P, Buf + sizeof Buf, M / 10000).ptr;
  unsigned Frac = static_cast<unsigned>(M % 10000);
  if (Frac != 0) {
    *P++ = DecimalSeparator;
    char F[4] = {static_cast<char>('0' + Frac / 1000), static_cast<char>('0' + Frac / 100 % 10),
                 static_cast<char>('0' + Frac / 10 % 10), static_cast<char>('0' + Frac % 10)};
    // Frac is not zero here, so the trimming loop is sure to stop at a digit. A Frac of 5000 keeps
    // only "5", while 50 keeps "005".
    int Len = 4;
    while (F[Len - 1] == '0') --Len;
    std::memcpy(P, F, static_cast<size_t>(Len));
    P += Len;
  }
  return std::string(Buf, P);
}

std::string CurrToStrFixed(Currency Value, int Decimals, char DecimalSeparator) {
  if (Decimals < 0) Decimals = 0;
  uint64_t M = Magnitude(Value);
  if (Decimals < 4) {
    // For 12350 and two decimals Q is 100, M becomes 123 and Rem 50, which rounds up to 1.24. For
    // 12345 Rem is 45 and the text is 1.23.
    uint64_t Q = Pow10U[4 - Decimals];
    uint64_t Rem = M % Q;
    M /= Q;
    if (Rem * 2 >= Q) ++M;  // half away from zero on the magnitude
  }
  int Frac = Decimals < 4 ? Decimals : 4;
  uint64_t IntPart = M / Pow10U[Frac], FracPart = M % Pow10U[Frac];
  std::string S;
  // Tested after rounding, so -0.0004 with two decimals reads 0.00 and not -0.00.
  if (Value < 0 && M != 0) S += '-';
  char Buf[24];
  S.append(Buf, std::to_chars(Buf, Buf + sizeof Buf, IntPart).ptr);
  if (Decimals > 0) {
    S += DecimalSeparator;
    for (int I = Frac - 1; I >= 0; --I) S += static_cast<char>('0' + FracPart / Pow10U[I] % 10);
    S.append(static_cast<size_t>(Decimals - Frac), '0');
  }
  return S;
}

// Works on the decimal digits and not through a double, so no binary rounding enters. In "1.23456"
// Point is 1, the first five digits give 12345, and the next digit, 6, rounds that to 12346, which
// stands for 1.2346.
bool TryStrToCurr(std::string_view S, Currency& Value, char DecimalSeparator) noexcept {
  TNumberText T;
  if (!SplitNumber(S, DecimalSeparator, T)) return false;
  // The digits as one run with the decimal point after IntDigits + Exponent;
  // keep 4 decimals and round on the first dropped digit.
  int64_t Point = static_cast<int64_t>(T.IntDigits.size()) + T.Exponent;
  int64_t Total = static_cast<int64_t>(T.IntDigits.size() + T.FracDigits.size());
  // Zeros outside the run supply the padding when the exponent moves the point past either end.
  // For "5e-5" Point is -4: no digit is kept, index 0 holds the rounding digit 5, and M becomes 1.
  auto DigitAt = [&](int64_t I) -> unsigned {
    if (I < 0 || I >= Total) return 0;
    size_t U = static_cast<size_t>(I);
    char C = U < T.IntDigits.size() ? T.IntDigits[U] : T.FracDigits[U - T.IntDigits.size()];
    return static_cast<unsigned>(C - '0');
  };
  uint64_t M = 0;
  const uint64_t Limit = T.Negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  int64_t First = 0;
  while (First < Total && First < Point + 4 && DigitAt(First) == 0) ++First;
  if (Point + 4 - First > 19) return false;  // more than 19 digits before the cut
  for (int64_t I = First; I < Point + 4; ++I) {
    unsigned D = DigitAt(I);
    // The same as asking whether M * 10 + D exceeds Limit, arranged so that the test itself cannot
    // overflow.
    if (M > (Limit - D) / 10) return false;
    M = M * 10 + D;
  }
  if (DigitAt(Point + 4) >= 5) {
    if (M == Limit) return false;
    ++M;
  }
  Value = static_cast<Currency>(T.Negative ? 0ULL - M : M);
  return true;
}

Currency StrToCurr(std::string_view S, const TFormatSettings& Settings) {
  Currency V;
  if (!TryStrToCurr(S, V, Settings.DecimalSeparator)) RaiseConvert("'%s' is not a valid floating point value", S);
  return V;
}

namespace {

unsigned Nibble(const TBcd& B, int I) {
  uint8_t Byte = B.Fraction[I / 2];
  return (I % 2 == 0) ? static_cast<unsigned>(Byte >> 4) : static_cast<unsigned>(Byte & 0x0F);
}

}  // namespace

// Bytes 12 34 50 with precision 5 and scale 2 give Keep 5 and M 12345; the two missing decimals
// multiply it to 1234500, which stands for 123.45.
bool BCDToCurr(const TBcd& Bcd, Currency& Value) noexcept {
  int Precision = Bcd.Precision;
  if (Precision == 0) {
    Value = 0;
    return true;
  }
  int Scale = Bcd.SignSpecialPlaces & 0x3F;
  bool Negative = (Bcd.SignSpecialPlaces & 0x80) != 0;
  if (Precision > 64 || Scale > Precision) return false;
  const uint64_t Limit = Negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  // Digits up to 4 decimals make the magnitude; the next one rounds.
  const int Keep = Precision - Scale + (Scale < 4 ? Scale : 4);
  // Every used nibble must be a digit.
  for (int I = 0; I < Precision / 2; ++I) {
    uint8_t B = Bcd.Fraction[I];
    if (B >= 0xA0 || (B & 0x0F) > 9) return false;
  }
  // With an odd precision the last byte carries one digit in its high half; the low half is not
  // part of the number and is not checked.
  if (Precision % 2 != 0 && Bcd.Fraction[Precision / 2] >= 0xA0) return false;
  int I = 0;
  while (I + 2 <= Keep && Bcd.Fraction[I / 2] == 0) I += 2;  // leading zero pairs
  uint64_t M = 0;
  bool Overflow = false;
  // Nineteen digits cannot wrap 64 bits, so the plain loop serves. Longer runs are checked at each
  // step, and a wrapped M no longer matters once Overflow is set.
  if (Keep - I <= 19) {
    for (; I < Keep; ++I) M = M * 10 + Nibble(Bcd, I);
  } else {
    for (; I < Keep; ++I) {
      Overflow |= __builtin_mul_overflow(M, 10U, &M);
      Overflow |= __builtin_add_overflow(M, Nibble(Bcd, I), &M);
    }
  }
  // Rounding and scaling up exclude each other: a digit is left over only when Scale is above 4,
  // and the multiplication runs only when it is below.
  unsigned RoundDigit = Keep < Precision ? Nibble(Bcd, Keep) : 0;
  for (int I = Scale; I < 4; ++I) Overflow |= __builtin_mul_overflow(M, 10U, &M);
  if (RoundDigit >= 5) Overflow |= __builtin_add_overflow(M, 1U, &M);
  if (Overflow || M > Limit) return false;
  Value = static_cast<Currency>(Negative ? 0ULL - M : M);
  return true;
}

bool CurrToBCD(Currency Value, TBcd& Bcd, int Precision, int Decimals) noexcept {
  if (Precision < 1 || Precision > 64 || Decimals < 0 || Decimals > 63 || Decimals > Precision) return false;
  uint64_t M = Magnitude(Value);
  if (Decimals < 4) M /= Pow10U[4 - Decimals];
  // Digits of M, then Decimals - 4 zeros when the scale exceeds 4.
  char Buf[24];
  char* End = std::to_chars(Buf, Buf + sizeof Buf, M).ptr;
  int Len = static_cast<int>(End - Buf);
  int Zeros = Decimals > 4 ? Decimals - 4 : 0;
  // Zero has no significant digits to place, so it fits even when the scale equals the precision.
  if (M == 0) Len = 0, Zeros = 0;
  if (Len + Zeros > Precision) return false;
  TBcd R;
  R.Precision = static_cast<uint8_t>(Precision);
  R.SignSpecialPlaces = static_cast<uint8_t>(Decimals | (Value < 0 && M != 0 ? 0x80 : 0));
  // Aligns the digits to the right: 123 with precision 6 starts at nibble 3 and gives the bytes 00
  // 01 23. The OR below needs Fraction to be zero beforehand.
  int Pos = Precision - Len - Zeros;
  for (int I = 0; I < Len; ++I, ++Pos) {
    uint8_t D = static_cast<uint8_t>(Buf[I] - '0');
    R.Fraction[Pos / 2] |= static_cast<uint8_t>(Pos % 2 == 0 ? D << 4 : D);
  }
  Bcd = R;
  return true;
}

// Casting a double outside the int64_t range is undefined in C++, hence the test first. Both
// bounds are powers of two and exact as doubles.
int64_t TruncToInt64(double Value) noexcept {
  // -2^63 <= Value < 2^63, NaN fails both comparisons.
  if (!(Value >= -9223372036854775808.0 && Value < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(Value);
}

// nearbyint follows the current rounding mode; under the default one 2.5 gives 2 and 3.5 gives 4.
int64_t RoundToInt64(double Value) noexcept { return TruncToInt64(std::nearbyint(Value)); }

}  // namespace qorvel
