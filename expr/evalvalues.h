// Reading and writing the stored forms of node values, shared by the
// evaluator's operators and functions. Value buffers are never smaller than
// MinValueBufferSize bytes, so every fixed-width value fits.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/dataengine.h"
#include "engine/errors.h"
#include "expr/evaluator.h"
#include "expr/int128.h"
#include "expr/exptoken.h"
#include "foundation/datatypes.h"
#include "foundation/numbers.h"
#include "host/datetime.h"
#include "host/sysutils.h"

namespace qorvel::evalvalues {

using qorvel::Int128;

// Trees of the parser and the unpacker stay within MaxExpressionDepth; the
// verifier's Boolean rewrite can add one level per condition on a path.
inline constexpr int32_t MaxWalkDepth = 2 * MaxExpressionDepth + 8;

inline bool IsInteger(uint8_t T) {
  return T == QORVEL_SMALLINT || T == QORVEL_INTEGER || T == QORVEL_WORD || T == QORVEL_LARGEINT;
}
inline bool IsText(uint8_t T) { return T == QORVEL_STRING || T == QORVEL_BLOB; }
inline bool IsBytes(uint8_t T) { return T == QORVEL_BYTES || T == QORVEL_VARBYTES; }

template <typename T>
T Get(const TExpToken* E) {
  T V;
  std::memcpy(&V, E->FValue, sizeof V);
  return V;
}

template <typename T>
void Put(TExpToken* E, T V) {
  std::memcpy(E->FValue, &V, sizeof V);
}

inline void PutBool(TExpToken* E, bool V) { Put<uint16_t>(E, V ? 1 : 0); }

inline int64_t ReadInteger(uint8_t DataType, const void* Buffer) {
  switch (DataType) {
    case QORVEL_SMALLINT: {
      int16_t V;
      std::memcpy(&V, Buffer, sizeof V);
      return V;
    }
    case QORVEL_WORD: {
      uint16_t V;
      std::memcpy(&V, Buffer, sizeof V);
      return V;
    }
    case QORVEL_INTEGER: {
      int32_t V;
      std::memcpy(&V, Buffer, sizeof V);
      return V;
    }
    case QORVEL_LARGEINT: {
      int64_t V;
      std::memcpy(&V, Buffer, sizeof V);
      return V;
    }
    default:
      return 0;
  }
}

inline int64_t GetInteger(const TExpToken* E) { return ReadInteger(E->FDataType, E->FValue); }
inline double GetFloat(const TExpToken* E) { return Get<double>(E); }
inline double GetNumber(const TExpToken* E) {
  return E->FDataType == QORVEL_FLOAT ? GetFloat(E) : static_cast<double>(GetInteger(E));
}

// A Float result outside the range of a double ends the evaluation with the
// runtime's floating-point error.
inline void CheckFloat(double V) {
  if (std::isfinite(V)) [[likely]]
    return;
  if (std::isnan(V)) throw EInvalidOp("Invalid floating point operation");
  if (std::isinf(V)) throw EOverflow("Floating point overflow");
}
inline void PutFloat(TExpToken* E, double V) {
  CheckFloat(V);
  Put<double>(E, V);
}

inline Currency GetCurrency(const TExpToken* E) {
  TBcd B;
  std::memcpy(&B, E->FValue, sizeof B);
  return TBCDToCurr(B);
}
inline void PutCurrency(TExpToken* E, Currency V, uint8_t Decimals) {
  const TBcd B = CurrToTBCD(V, Decimals > 4 ? 4 : Decimals);
  std::memcpy(E->FValue, &B, sizeof B);
}

// The low 64 bits: BCD arithmetic wraps like the integer arithmetic, once,
// after an exact computation.
inline Currency WrapCurrency(Int128 V) {
  return static_cast<Currency>(Low64(V));
}

// A / B rounded to the nearest integer, ties to even (B not 0).
inline Int128 DivideRounded(Int128 A, Int128 B) {
  if (B < 0) {
    A = -A;
    B = -B;
  }
  Int128 Q = A / B;
  Int128 R = A % B;
  if (R < 0) {
    R = -R;
    const Int128 Twice = 2 * R;
    if (Twice > B || (Twice == B && (Q % 2) != 0)) --Q;
  } else {
    const Int128 Twice = 2 * R;
    if (Twice > B || (Twice == B && (Q % 2) != 0)) ++Q;
  }
  return Q;
}

// The milliseconds of a date's midnight.
inline double DateMSecs(int32_t Day) { return static_cast<double>(Day) * static_cast<double>(MSecsPerDay); }

// Length of a node's text, never past its buffer.
inline size_t TextLength(const TExpToken* E) {
  if (!E->FValue) return 0;
  return strnlen(reinterpret_cast<const char*>(E->FValue), static_cast<size_t>(E->FValueBufferSize));
}

// The node's text, terminated within its buffer.
inline const char* TextOf(TExpToken* E) {
  if (E->FValue[E->FValueBufferSize - 1] == 0) return reinterpret_cast<const char*>(E->FValue);
  if (std::memchr(E->FValue, 0, static_cast<size_t>(E->FValueBufferSize)) == nullptr)
    E->ResizeValueBuffer(E->FValueBufferSize + 1);
  return reinterpret_cast<const char*>(E->FValue);
}

inline void ZeroValue(TExpToken* E) {
  int32_t N = E->FDataSize;
  if (N > E->FValueBufferSize) N = E->FValueBufferSize;
  if (N > 0) std::memset(E->FValue, 0, static_cast<size_t>(N));
}

[[noreturn, gnu::cold, gnu::noinline]] inline void RaiseValueTooLarge(const TExpToken* Node) {
  RaiseEvaluationError(Node, "Expression result larger than " + std::to_string(MaxValueSize) + " bytes");
}

}  // namespace qorvel::evalvalues
