// The host framework's field types and index options. The data-access
// components store and map field types as their one-byte ordinals (stored
// forms carry the ordinal), so the type is a plain byte with named values.
#pragma once

#include <cstdint>

namespace qorvel {

using TFieldType = uint8_t;

inline constexpr TFieldType ftUnknown = 0;
inline constexpr TFieldType ftString = 1;
inline constexpr TFieldType ftSmallint = 2;
inline constexpr TFieldType ftInteger = 3;
inline constexpr TFieldType ftWord = 4;
inline constexpr TFieldType ftBoolean = 5;
inline constexpr TFieldType ftFloat = 6;
inline constexpr TFieldType ftCurrency = 7;
inline constexpr TFieldType ftBCD = 8;
inline constexpr TFieldType ftDate = 9;
inline constexpr TFieldType ftTime = 10;
inline constexpr TFieldType ftDateTime = 11;
inline constexpr TFieldType ftBytes = 12;
inline constexpr TFieldType ftVarBytes = 13;
inline constexpr TFieldType ftAutoInc = 14;
inline constexpr TFieldType ftBlob = 15;
inline constexpr TFieldType ftMemo = 16;
inline constexpr TFieldType ftGraphic = 17;
inline constexpr TFieldType ftFmtMemo = 18;
inline constexpr TFieldType ftParadoxOle = 19;
inline constexpr TFieldType ftDBaseOle = 20;
inline constexpr TFieldType ftTypedBinary = 21;
inline constexpr TFieldType ftCursor = 22;
inline constexpr TFieldType ftFixedChar = 23;
inline constexpr TFieldType ftWideString = 24;
inline constexpr TFieldType ftLargeint = 25;
inline constexpr TFieldType ftADT = 26;
inline constexpr TFieldType ftArray = 27;
inline constexpr TFieldType ftReference = 28;
inline constexpr TFieldType ftDataSet = 29;
inline constexpr TFieldType ftOraBlob = 30;
inline constexpr TFieldType ftOraClob = 31;
inline constexpr TFieldType ftVariant = 32;
inline constexpr TFieldType ftInterface = 33;
inline constexpr TFieldType ftIDispatch = 34;
inline constexpr TFieldType ftGuid = 35;
// 36 to 51: later kinds without a meaning for the engine.
inline constexpr int FieldTypeCount = 52;

inline constexpr bool IsBlobFieldType(TFieldType T) { return T >= ftBlob && T <= ftTypedBinary; }

// Field attribute set (one byte): bit numbers.
inline constexpr uint8_t faReadonly = 1 << 1;
inline constexpr uint8_t faRequired = 1 << 2;
inline constexpr uint8_t faFixed = 1 << 5;

// Index option set (one byte): bit numbers.
inline constexpr uint8_t ixPrimary = 1 << 0;
inline constexpr uint8_t ixUnique = 1 << 1;
inline constexpr uint8_t ixDescending = 1 << 2;
inline constexpr uint8_t ixCaseInsensitive = 1 << 3;
inline constexpr uint8_t ixExpression = 1 << 4;

enum class TFieldCharCase : uint8_t { fcNoChange, fcLowerCase, fcUpperCase };

}  // namespace qorvel
