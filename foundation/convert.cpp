/*
 * Converts a typed value in place: the source bytes in the buffer are replaced by the same value
 * in the destination type's stored form. ConvertExpression first settles the pairs that need no
 * decoding, then picks a From... helper by source type, and that helper picks the result by
 * destination type. Because source and result share the buffer, a helper must have read or parsed
 * the whole source before its first store. Helpers answer false without having written anything,
 * and ConvertExpression then zero-fills the destination. Currency values, scaled by 10000, are the
 * bridge to and from BCD.
 */
#include "foundation/convert.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "foundation/datatypes.h"
#include "foundation/numbers.h"
#include "foundation/textformats.h"

namespace qorvel {

namespace {

// Boolean is not counted here although it is also stored as a 16-bit word; its conversions have
// branches of their own.
bool IsIntegerType(uint8_t T) {
  return T == QORVEL_SMALLINT || T == QORVEL_INTEGER || T == QORVEL_WORD || T == QORVEL_LARGEINT;
}
bool IsBytesType(uint8_t T) { return T == QORVEL_BYTES || T == QORVEL_VARBYTES; }

// Copying with memcpy lets the value sit at any address in the buffer; a pointer cast would need
// alignment and break the aliasing rules.
template <typename T>
T Load(const uint8_t* B) {
  T V;
  std::memcpy(&V, B, sizeof V);
  return V;
}

template <typename T>
void Store(uint8_t* B, T V) {
  std::memcpy(B, &V, sizeof V);
}

// An integer of any integer type, widened to 64 bits.
int64_t LoadInteger(uint8_t Type, const uint8_t* B) {
  switch (Type) {
    case QORVEL_SMALLINT: return Load<int16_t>(B);
    case QORVEL_INTEGER: return Load<int32_t>(B);
    case QORVEL_WORD: return Load<uint16_t>(B);
    // Stands for LARGEINT; callers pass integer types only, so no other code arrives here.
    default: return Load<int64_t>(B);
  }
}

// Cut to the destination's width, keeping the low bits.
void StoreInteger(uint8_t Type, uint8_t* B, int64_t V) {
  // Going through unsigned makes the cut plain modulo arithmetic: 70000 (0x11170) stored as a WORD
  // becomes 0x1170, that is 4464, and -1 becomes 65535.
  uint64_t U = static_cast<uint64_t>(V);
  switch (Type) {
    case QORVEL_SMALLINT:
    case QORVEL_WORD: Store<uint16_t>(B, static_cast<uint16_t>(U)); break;
    case QORVEL_INTEGER: Store<uint32_t>(B, static_cast<uint32_t>(U)); break;
    default: Store<uint64_t>(B, U); break;
  }
}

// Writes Len + 1 bytes without a bound of its own, so the caller's buffer must have the room. Text
// must not lie inside B, since memcpy forbids overlap.
void StoreText(uint8_t* B, const char* Text, size_t Len) {
  std::memcpy(B, Text, Len);
  B[Len] = 0;
}

void StoreText(uint8_t* B, const std::string& S) { StoreText(B, S.data(), S.size()); }

// V is scaled by 10000, so 10000 means 1. The whole TBcd is written whatever Decimals is.
void StoreBCD(uint8_t* B, Currency V, uint8_t Decimals) {
  TBcd R = CurrToTBCD(V, Decimals);
  std::memcpy(B, &R, sizeof R);
}

Currency LoadBCD(const uint8_t* B) {
  TBcd R;
  std::memcpy(&R, B, sizeof R);
  return TBCDToCurr(R);
}

// The source text: up to its terminator, never beyond the source size.
std::string_view LoadText(const uint8_t* B, uint16_t Size) {
  const char* P = reinterpret_cast<const char*>(B);
  // The search stops at Size, so text that fills its field without a terminator is taken whole.
  const void* Z = std::memchr(P, 0, Size);
  return std::string_view(P, Z ? static_cast<size_t>(static_cast<const char*>(Z) - P) : Size);
}

bool FromString(uint8_t* B, uint16_t SourceSize, uint8_t DestType, uint8_t DestDecimals) {
  // S points into B itself, so it is valid only until the first store. Each case below finishes
  // parsing before Store runs, because the parse is an argument of the call.
  std::string_view S = LoadText(B, SourceSize);
  switch (DestType) {
    case QORVEL_DATE: Store<int32_t>(B, DateTimeToStoredDate(StrToAnsiDate(S))); return true;
    case QORVEL_TIME: Store<int32_t>(B, DateTimeToStoredTime(StrToAnsiTime(S))); return true;
    case QORVEL_TIMESTAMP: Store<double>(B, DateTimeToStoredTimeStamp(StrToAnsiDateTime(S))); return true;
    // Text gives 1 for true, while numeric sources give 0xFFFF. Readers must therefore test for
    // nonzero, as FromBoolean does, and not compare with one value.
    case QORVEL_BOOLEAN: Store<uint16_t>(B, VerifyWordBool(StrToAnsiBoolean(S) ? 1 : 0)); return true;
    case QORVEL_SMALLINT:
    case QORVEL_WORD: Store<uint16_t>(B, static_cast<uint16_t>(static_cast<uint32_t>(StrToInteger(S)))); return true;
    case QORVEL_INTEGER: Store<int32_t>(B, StrToInteger(S)); return true;
    case QORVEL_LARGEINT: Store<int64_t>(B, StrToInt64(S)); return true;
    case QORVEL_FLOAT: Store<double>(B, StrToAnsiFloat(S)); return true;
    case QORVEL_BCD: StoreBCD(B, StrToCurr(S, FormatSettings()), DestDecimals); return true;
    case QORVEL_BYTES:
    case QORVEL_VARBYTES: return true;  // the bytes stay as they stand
    default: return false;
  }
}

bool FromDateTime(uint8_t SourceType, uint8_t* B, uint8_t DestType) {
  // Being a double, this keeps the day product out of 32-bit arithmetic, which would overflow from
  // day 25 on (25 * 86400000 exceeds 2147483647).
  constexpr double MSecsPerDayD = MSecsPerDay;
  if (SourceType == QORVEL_DATE) {
    int32_t Day = Load<int32_t>(B);
    if (DestType == QORVEL_STRING) StoreText(B, AnsiDateToStr(StoredDateToDateTime(Day)));
    else if (DestType == QORVEL_TIMESTAMP) Store<double>(B, Day * MSecsPerDayD);
    else return false;
    return true;
  }
  if (SourceType == QORVEL_TIME) {
    // A time has no day, so its timestamp takes the current date from Now(); the same input gives
    // another result tomorrow.
    int32_t MSecs = Load<int32_t>(B);
    if (DestType == QORVEL_STRING) StoreText(B, AnsiTimeToStr(StoredTimeToDateTime(MSecs), true));
    else if (DestType == QORVEL_TIMESTAMP)
      Store<double>(B, DateTimeToStoredDate(std::floor(Now())) * MSecsPerDayD + MSecs);
    else return false;
    return true;
  }
  // Timestamp, rounded to whole milliseconds.
  double TS = Load<double>(B);
  int32_t Day = 0, MSecs = 0;
  // Date and time results each take one half of the split, and the text is built from the halves
  // put together again, so all three agree on the rounded value.
  SplitStoredTimeStamp(TS, Day, MSecs);
  if (DestType == QORVEL_STRING)
    StoreText(B, AnsiDateTimeToStr(StoredTimeStampToDateTime(static_cast<double>(Day) * MSecsPerDayD + MSecs), true));
  else if (DestType == QORVEL_DATE) Store<int32_t>(B, Day);
  else if (DestType == QORVEL_TIME) Store<int32_t>(B, MSecs);
  else return false;
  return true;
}

bool FromBoolean(uint8_t* B, uint8_t DestType, uint8_t DestDecimals) {
  bool V = Load<uint16_t>(B) != 0;
  if (DestType == QORVEL_STRING) StoreText(B, AnsiBooleanToStr(V));
  else if (IsIntegerType(DestType)) StoreInteger(DestType, B, V ? 1 : 0);
  else if (DestType == QORVEL_FLOAT) Store<double>(B, V ? 1.0 : 0.0);
  else if (DestType == QORVEL_BCD) StoreBCD(B, V ? 10000 : 0, DestDecimals);
  else return false;
  return true;
}

bool FromInteger(uint8_t SourceType, uint8_t* B, uint8_t DestType, uint8_t DestDecimals) {
  int64_t V = LoadInteger(SourceType, B);
  if (DestType == QORVEL_STRING) {
    // The longest 64-bit value, -9223372036854775808, has 20 characters, so to_chars cannot run
    // out of room. It writes no terminator; StoreText adds it.
    char Buf[24];
    char* End = std::to_chars(Buf, Buf + sizeof Buf, V).ptr;
    StoreText(B, Buf, static_cast<size_t>(End - Buf));
  } else if (DestType == QORVEL_BOOLEAN) {
    Store<uint16_t>(B, V != 0 ? 0xFFFF : 0);
  } else if (IsIntegerType(DestType)) {
    StoreInteger(DestType, B, V);
  } else if (DestType == QORVEL_FLOAT) {
    Store<double>(B, static_cast<double>(V));
  } else if (DestType == QORVEL_BCD) {
    // The currency product wraps in 64 bits, as the engine has always done.
    StoreBCD(B, static_cast<Currency>(static_cast<uint64_t>(V) * 10000U), DestDecimals);
  } else {
    return false;
  }
  return true;
}

bool FromFloat(uint8_t* B, uint8_t DestType, uint8_t DestDecimals) {
  double V = Load<double>(B);
  if (DestType == QORVEL_STRING) {
    char Buf[40];
    // The decimal point is fixed here, whereas BCD text uses the separator from FormatSettings().
    StoreText(B, Buf, FloatToText(Buf, V, '.'));
  } else if (DestType == QORVEL_BOOLEAN) {
    // NaN compares unequal to 0, so it counts as true.
    Store<uint16_t>(B, V != 0 ? 0xFFFF : 0);
  } else if (IsIntegerType(DestType)) {
    StoreInteger(DestType, B, TruncToInt64(V));
  } else if (DestType == QORVEL_BCD) {
    StoreBCD(B, RoundToInt64(V * 10000), DestDecimals);
  } else {
    return false;
  }
  return true;
}

bool FromBCD(uint8_t* B, uint8_t SourceDecimals, uint8_t DestType) {
  // Unsupported destinations are turned away before the BCD is decoded.
  if (DestType != QORVEL_STRING && DestType != QORVEL_BOOLEAN && !IsIntegerType(DestType) && DestType != QORVEL_FLOAT)
    return false;
  // An integer result drops the fraction toward zero: 1.9999 is held as 19999, and 19999 / 10000
  // gives 1.
  Currency V = LoadBCD(B);
  if (DestType == QORVEL_STRING) StoreText(B, CurrToStrFixed(V, SourceDecimals, FormatSettings().DecimalSeparator));
  else if (DestType == QORVEL_BOOLEAN) Store<uint16_t>(B, V != 0 ? 0xFFFF : 0);
  else if (DestType == QORVEL_FLOAT) Store<double>(B, static_cast<double>(V) / 10000.0);
  else StoreInteger(DestType, B, V / 10000);
  return true;
}

}  // namespace

bool ConvertExpression(uint8_t SourceType, uint16_t SourceSize, uint8_t SourceDecimals, uint8_t DestType,
                       uint16_t DestSize, uint8_t DestDecimals, void* Buffer) {
  auto* B = static_cast<uint8_t*>(Buffer);
  if (SourceType == DestType) {
    // Shortens the text by ending it at the destination's last byte: with DestSize 11, B[10]
    // becomes 0 and at most 10 characters remain. A DestSize of 0 would index before the buffer,
    // hence the test.
    if (SourceType == QORVEL_STRING && DestSize < SourceSize && DestSize > 0) B[DestSize - 1] = 0;
    // A BCD value takes the destination's scale.
    if (SourceType == QORVEL_BCD && SourceDecimals != DestDecimals) StoreBCD(B, LoadBCD(B), DestDecimals);
    return true;
  }
  // A fixed-width value becomes raw bytes as it stands.
  if (IsBytesType(DestType) && (SourceType == QORVEL_DATE || SourceType == QORVEL_BOOLEAN ||
                                IsIntegerType(SourceType) || SourceType == QORVEL_FLOAT ||
                                SourceType == QORVEL_BCD || SourceType == QORVEL_TIME ||
                                SourceType == QORVEL_TIMESTAMP))
    return true;
  bool Done;
  switch (SourceType) {
    case QORVEL_STRING: Done = FromString(B, SourceSize, DestType, DestDecimals); break;
    case QORVEL_DATE:
    case QORVEL_TIME:
    case QORVEL_TIMESTAMP: Done = FromDateTime(SourceType, B, DestType); break;
    case QORVEL_BOOLEAN: Done = FromBoolean(B, DestType, DestDecimals); break;
    case QORVEL_SMALLINT:
    case QORVEL_INTEGER:
    case QORVEL_WORD:
    case QORVEL_LARGEINT: Done = FromInteger(SourceType, B, DestType, DestDecimals); break;
    case QORVEL_FLOAT: Done = FromFloat(B, DestType, DestDecimals); break;
    case QORVEL_BCD: Done = FromBCD(B, SourceDecimals, DestType); break;
    case QORVEL_BYTES:
    case QORVEL_VARBYTES:
      if (DestType == QORVEL_BLOB) {
        Done = false;
        break;
      }
      // Raw bytes are kept as they stand for every destination except BLOB; a shorter destination
      // gets a zero in its last byte, which ends it when it is read as text.
      if (DestSize < SourceSize && DestSize > 0) B[DestSize - 1] = 0;
      return true;
    default: return true;  // a source that is not converted here
  }
  // The buffer still holds the source value at this point, so it is cleared over the destination's
  // size rather than left to be read as the wrong type.
  if (!Done) std::memset(B, 0, DestSize);
  return Done;
}

}  // namespace qorvel
