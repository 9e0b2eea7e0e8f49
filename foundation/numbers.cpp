/*
 * Rounds and truncates floats and currency amounts, converts amounts to and from BCD records and
 * the legacy decimal encoding, tests whether text is a valid literal, and scrambles bytes.
 * Encoding rounds first, writes fixed text, drops the point and appends the digit that counts the
 * decimals; decoding rebuilds the text and parses it with '.' whatever the locale. The type tests
 * run a parser and report only whether it succeeded. Apart from constant tables nothing is shared
 * between calls.
 */
#include "foundation/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/textformats.h"

namespace qorvel {

namespace {

// Indexed by the number of decimals, 0 to 20.
constexpr double Pow10D[21] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9, 1e10,
                               1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20};
// Indexed by the number of decimals dropped from a currency value, which is an integer count of
// ten-thousandths.
constexpr int64_t Pow10I[5] = {1, 10, 100, 1000, 10000};

// The scale factor: the power of ten in single precision, widened.
double ScaleFactor(uint8_t Decimals) {
  // Single precision holds powers of ten exactly up to 1e10; 1e11 becomes 99999997952, so results
  // with 11 or more decimals depend on this narrowing.
  return static_cast<double>(static_cast<float>(Pow10D[Decimals > 20 ? 20 : Decimals]));
}

}  // namespace

// Adds half a unit away from zero, then cuts: 1.25 with 1 decimal gives 12.5 + 0.5 = 13, so 1.3,
// and -2.5 with 0 decimals gives -3.
double RoundFloat(double X, uint8_t Decimals) {
  if (X == 0) return 0;
  if (Decimals == 0) return std::trunc(X > 0 ? X + 0.5 : X - 0.5);
  double S = ScaleFactor(Decimals);
  return (X > 0 ? std::trunc(X * S + 0.5) : std::trunc(X * S - 0.5)) / S;
}

double TruncateFloat(double X, uint8_t Decimals) {
  if (X == 0) return 0;
  if (Decimals == 0) return std::trunc(X);
  double S = ScaleFactor(Decimals);
  return std::trunc(X * S) / S;
}

Currency RoundCurr(Currency V, uint8_t Decimals) {
  if (V == 0 || Decimals >= 4) return V;
  // Keep V div q and round on the remainder: no product can overflow, and
  // the half-way test is exact for every value.
  const int64_t Q = Pow10I[4 - Decimals];
  // The remainder has the sign of V. For -1.2350 with 2 decimals V is -12350 and Q is 100: Kept is
  // -123, Rem is -50, and 50 * 2 >= 100 moves Kept to -124, so the result is -12400.
  int64_t Kept = V / Q, Rem = V % Q;
  if (Rem >= 0 ? Rem * 2 >= Q : -Rem * 2 >= Q) Kept += V > 0 ? 1 : -1;
  // Tested by division before multiplying, because signed overflow would be undefined.
  if (Kept > INT64_MAX / Q || Kept < INT64_MIN / Q) throw EOverflow("Currency value out of range");
  return Kept * Q;
}

// Integer division cuts toward zero: -12399 with 2 decimals becomes -12300.
Currency TruncateCurr(Currency V, uint8_t Decimals) {
  if (V == 0 || Decimals >= 4) return V;
  const int64_t Q = Pow10I[4 - Decimals];
  return V / Q * Q;
}

bool WithinBounds(int64_t V, int64_t Low, int64_t High) { return Low <= V && V <= High; }

// Rounded first, so no digits beyond the scale reach CurrToBCD.
TBcd CurrToTBCD(Currency V, uint8_t Decimals) {
  TBcd R;
  if (!CurrToBCD(RoundCurr(V, Decimals), R, 32, Decimals)) throw EOverflow("BCD value out of range");
  return R;
}

Currency TBCDToCurr(const TBcd& Bcd) {
  Currency V;
  if (!BCDToCurr(Bcd, V)) throw EOverflow("BCD value out of range");
  return V;
}

// 2 decimals give "##############0.00"; 0 decimals leave out the point.
std::string MakeBCDDisplayFormat(uint8_t Decimals) {
  std::string F = "##############0";
  if (Decimals > 0) {
    F += '.';
    F.append(Decimals, '0');
  }
  return F;
}

namespace {

// Fixed text with D decimals and no separator, then the digit D.
int64_t CompFromFixed(std::string Digits, uint8_t Decimals) {
  if (Decimals > 9) Decimals = 9;  // one digit holds the count
  Digits += static_cast<char>('0' + Decimals);
  return StrToInt64(Digits);
}

// The legacy value's digits with the point inserted, '.' as separator.
std::string CompToText(int64_t Value) {
  std::string S = IntToStr(Value);
  bool Negative = !S.empty() && S[0] == '-';
  // The sign is set aside so that padding zeros land between it and the digits.
  if (Negative) S.erase(0, 1);
  // The last digit is the count of decimals: 12502 splits into "1250" and 2, giving "12.50".
  size_t D = static_cast<size_t>(S.back() - '0');
  S.pop_back();
  // Pads when there are fewer digits than decimals: 53 is "5" with 3 decimals, so "005", then
  // ".005", then "0.005".
  if (S.size() < D) S.insert(0, D - S.size(), '0');
  if (D > 0) {
    S.insert(S.size() - D, 1, '.');
    if (S[0] == '.') S.insert(0, 1, '0');
  }
  if (Negative) S.insert(0, 1, '-');
  return S;
}

}  // namespace

int64_t FloatToComp(double X, uint8_t Decimals) {
  uint8_t D = Decimals > 9 ? 9 : Decimals;
  double R = RoundFloat(X, D);
  // The fixed text without its point; "0" when it cannot be written.
  char Buf[400];
  auto Res = std::to_chars(Buf, Buf + sizeof Buf, R, std::chars_format::fixed, D);
  // std::remove closes the gap left by the point and returns the new end: "12.50" becomes "1250",
  // and CompFromFixed makes it 12502.
  char* End = Res.ec == std::errc() ? std::remove(Buf, Res.ptr, '.') : Buf;
  if (End == Buf || (End == Buf + 1 && Buf[0] == '-')) {
    Buf[0] = '0';
    End = Buf + 1;
  }
  return CompFromFixed(std::string(Buf, End), D);
}

// Takes the same road as FloatToComp, but the rounding is in exact integers.
int64_t CurrToComp(Currency V, uint8_t Decimals) {
  uint8_t D = Decimals > 9 ? 9 : Decimals;
  std::string S = CurrToStrFixed(RoundCurr(V, D), D, '.');
  S.erase(std::remove(S.begin(), S.end(), '.'), S.end());
  return CompFromFixed(S, D);
}

double CompToFloat(int64_t Value) {
  double V;
  std::string S = CompToText(Value);
  if (!TryStrToFloat(S, V, '.')) throw EConvertError("'" + S + "' is not a valid floating point value");
  return V;
}

Currency CompToCurr(int64_t Value) {
  Currency V;
  std::string S = CompToText(Value);
  if (!TryStrToCurr(S, V, '.')) throw EConvertError("'" + S + "' is not a valid floating point value");
  return V;
}

std::string IntToString(int32_t Value) { return IntToStr(Value); }
std::string IntToString(int64_t Value) { return IntToStr(Value); }
int32_t StrToInteger(std::string_view S) { return StrToInt(S); }
std::string FloatToString(double Value) { return FloatToStr(Value, FormatSettings()); }

namespace {

// V is read only after the parse has succeeded.
bool IntIn(const std::string& S, int32_t Low, int32_t High) {
  int32_t V;
  return TryStrToInt(S, V) && V >= Low && V <= High;
}

template <typename F>
bool Accepts(F&& Parse) {
  // Only failures derived from Exception count as "not valid"; anything else passes through to the
  // caller.
  try {
    Parse();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

// The lower limit is -127, so "-128" is refused.
bool IsAChar(const std::string& S) { return IntIn(S, -127, 127); }
bool IsAByte(const std::string& S) { return IntIn(S, 0, 255); }
bool IsAWord(const std::string& S) { return IntIn(S, 0, 65535); }
bool IsASmallInt(const std::string& S) { return IntIn(S, -32768, 32767); }
bool IsAnInteger(const std::string& S) { return IntIn(S, INT32_MIN, INT32_MAX); }
bool IsALargeInt(const std::string& S) {
  int64_t V;
  return TryStrToInt64(S, V);
}
bool IsABoolean(const std::string& S) { return Accepts([&] { StrToAnsiBoolean(S); }); }
bool IsAFloat(const std::string& S) { return Accepts([&] { StrToAnsiFloat(S); }); }
bool IsABCD(const std::string& S) { return Accepts([&] { StrToAnsiCurr(S); }); }
bool IsADate(const std::string& S) { return Accepts([&] { StrToAnsiDate(S); }); }
bool IsATime(const std::string& S) { return Accepts([&] { StrToAnsiTime(S); }); }
bool IsADateTime(const std::string& S) { return Accepts([&] { StrToAnsiDateTime(S); }); }
bool IsADateNonAnsi(const std::string& S) { return Accepts([&] { StrToLocaleDate(S); }); }
bool IsATimeNonAnsi(const std::string& S) { return Accepts([&] { StrToLocaleTime(S); }); }
bool IsADateTimeNonAnsi(const std::string& S) { return Accepts([&] { StrToLocaleDateTime(S); }); }

// strchr also finds the terminator, so 0 must be excluded first. The blank itself is not in the
// list.
bool IsSpace(unsigned char C) { return C != 0 && std::strchr("*+,-./:;<=>\\`", C) != nullptr; }

void MBCSInc(bool MultiByte, const char*& P) {
  if (!MultiByte || *P != '\0') ++P;
}

// Works in place. Each byte is XORed with one key rising from FirstSeed and one falling from
// SecondSeed, both wrapping at 256: with seeds 1 and 2, byte 0 gets 1 ^ 2 = 3 and byte 3 gets 4 ^
// 255 = 251. The keys depend on position, so a buffer must be undone from the same start.
void V123EncryptBuffer(void* Buffer, uint32_t Length, uint8_t FirstSeed, uint8_t SecondSeed) {
  auto* B = static_cast<uint8_t*>(Buffer);
  for (uint32_t I = 0; I < Length; ++I)
    B[I] = static_cast<uint8_t>(B[I] ^ static_cast<uint8_t>(FirstSeed + I) ^ static_cast<uint8_t>(SecondSeed - I));
}

// XOR with the same keys restores the bytes, so both directions share one routine and need equal
// seeds.
void V123DecryptBuffer(void* Buffer, uint32_t Length, uint8_t FirstSeed, uint8_t SecondSeed) {
  V123EncryptBuffer(Buffer, Length, FirstSeed, SecondSeed);
}

}  // namespace qorvel
