/*
 * Converts a variant to the type a caller asks for, switching on the stored type. Integers,
 * booleans and currency share the integer field, doubles and dates share the floating one, and
 * text is parsed on demand. Conversions without a case of their own fall back on one another, such
 * as currency going through the double conversion.
 */
#include "host/variant.h"

#include <cmath>
#include <string>

#include "host/sysutils.h"

namespace qorvel {

int64_t Variant::AsInt64() const {
  switch (FType) {
    case TVarType::varEmpty: case TVarType::varNull: return 0;
    case TVarType::varDouble: case TVarType::varDate: {
      // The limit lies just below the 64-bit maximum of about 9.223e18, so the rounding below
      // cannot overflow; NaN and infinities are refused too.
      if (!std::isfinite(FDouble) || std::fabs(FDouble) > 9.2e18) throw EOverflow("Variant overflow");
      // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
      return static_cast<int64_t>(std::llround(FDouble));
    }
    // Currency is cut, not rounded: a stored 19999, which is 1.9999, gives 1.
    case TVarType::varCurrency: return FInt / 10000;
    case TVarType::varString: {
      int64_t V = 0;
      if (!TryStrToInt64(FString, V)) throw EConvertError("'" + FString + "' is not a valid integer value");
      return V;
    }
    default: return FInt;
  }
}

double Variant::AsDouble() const {
  switch (FType) {
    case TVarType::varEmpty: case TVarType::varNull: return 0;
    case TVarType::varDouble: case TVarType::varDate: return FDouble;
    case TVarType::varCurrency: return static_cast<double>(FInt) / 10000.0;
    case TVarType::varString: {
      double V = 0;
      if (!TryStrToFloat(FString, V, FormatSettings().DecimalSeparator))
        throw EConvertError("'" + FString + "' is not a valid floating point value");
      return V;
    }
    default: return static_cast<double>(FInt);
  }
}

Currency Variant::AsCurrency() const {
  switch (FType) {
    case TVarType::varCurrency: return FInt;
    case TVarType::varString: {
      Currency V = 0;
      if (!TryStrToCurr(FString, V, FormatSettings().DecimalSeparator))
        throw EConvertError("'" + FString + "' is not a valid currency value");
      return V;
    }
    default: {
      // Scales to the currency unit, so 1.5 becomes 15000. Integers pass through double here, so
      // very large ones can lose their last digits before the range check.
      double D = AsDouble() * 10000.0;
      if (!std::isfinite(D) || std::fabs(D) > 9.2e18) throw EOverflow("Variant overflow");
      return static_cast<Currency>(std::llround(D));
    }
  }
}

bool Variant::AsBoolean() const {
  switch (FType) {
    case TVarType::varDouble: case TVarType::varDate: return FDouble != 0;
    case TVarType::varString:
      // Only these spellings are words; other text must parse as an integer, so "TRUE" raises
      // EConvertError.
      if (FString == "True" || FString == "true") return true;
      if (FString == "False" || FString == "false") return false;
      return AsInt64() != 0;
    // Empty and null leave FInt at 0 and give false. Currency is tested unscaled, so 0.0001 is
    // true although AsInt64 gives 0.
    default: return FInt != 0;
  }
}

std::string Variant::AsString() const {
  switch (FType) {
    case TVarType::varEmpty: case TVarType::varNull: return {};
    case TVarType::varString: return FString;
    case TVarType::varBoolean: return FInt ? "True" : "False";
    case TVarType::varCurrency: return CurrToStr(FInt);
    // A date comes out as its day number, not as a calendar date.
    case TVarType::varDouble: case TVarType::varDate: return FloatToStr(FDouble);
    default: return std::to_string(FInt);
  }
}

}  // namespace qorvel
