// A small variant value of the host framework, as parameters hold it: empty
// (unassigned), null, or one scalar or 8-bit text. Currency is the host's
// 64-bit value times 10000; dates are TDateTime.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <string>

#include "host/datetime.h"
#include "host/numconv.h"

namespace qorvel {

enum class TVarType : uint8_t {
  varEmpty, varNull, varSmallint, varInteger, varDouble, varCurrency, varDate,
  varString, varBoolean, varByte, varWord, varLongWord, varInt64
};

class QORVEL_API Variant {
public:
  Variant() = default;
  static Variant Null() { Variant V; V.FType = TVarType::varNull; return V; }
  static Variant FromSmallint(int16_t X) { return Int(TVarType::varSmallint, X); }
  static Variant FromInteger(int32_t X) { return Int(TVarType::varInteger, X); }
  static Variant FromWord(uint16_t X) { return Int(TVarType::varWord, X); }
  static Variant FromInt64(int64_t X) { return Int(TVarType::varInt64, X); }
  static Variant FromBoolean(bool X) { return Int(TVarType::varBoolean, X ? 1 : 0); }
  static Variant FromCurrency(Currency X) { return Int(TVarType::varCurrency, X); }
  static Variant FromDouble(double X) { Variant V; V.FType = TVarType::varDouble; V.FDouble = X; return V; }
  static Variant FromDate(TDateTime X) { Variant V; V.FType = TVarType::varDate; V.FDouble = X; return V; }
  static Variant FromString(std::string S) {
    Variant V; V.FType = TVarType::varString; V.FString = std::move(S); return V;
  }

  TVarType Type() const { return FType; }
  bool IsEmpty() const { return FType == TVarType::varEmpty; }
  bool IsNull() const { return FType == TVarType::varNull; }
  bool IsEmptyOrNull() const { return IsEmpty() || IsNull(); }

  // Conversions; empty and null give 0, false or the empty text. A text that
  // does not convert raises EConvertError.
  int64_t AsInt64() const;
  double AsDouble() const;
  Currency AsCurrency() const;
  bool AsBoolean() const;
  std::string AsString() const;

  bool operator==(const Variant& O) const {
    return FType == O.FType && FInt == O.FInt && FDouble == O.FDouble && FString == O.FString;
  }

private:
  static Variant Int(TVarType T, int64_t X) { Variant V; V.FType = T; V.FInt = X; return V; }

  TVarType FType = TVarType::varEmpty;
  int64_t FInt = 0;
  double FDouble = 0;
  std::string FString;
};

}  // namespace qorvel
