// Native data type codes and sub-types: the DataType and SubType bytes of a
// field definition, shared by records, keys, conversions, the wire and SQL.
#pragma once

#include <cstdint>

namespace qorvel {

constexpr uint8_t QORVEL_STRING = 1;
constexpr uint8_t QORVEL_DATE = 2;
constexpr uint8_t QORVEL_BLOB = 3;
constexpr uint8_t QORVEL_BOOLEAN = 4;
constexpr uint8_t QORVEL_SMALLINT = 5;
constexpr uint8_t QORVEL_INTEGER = 6;
constexpr uint8_t QORVEL_FLOAT = 7;
constexpr uint8_t QORVEL_BCD = 8;
constexpr uint8_t QORVEL_BYTES = 9;
constexpr uint8_t QORVEL_TIME = 10;
constexpr uint8_t QORVEL_TIMESTAMP = 11;
constexpr uint8_t QORVEL_WORD = 12;
constexpr uint8_t QORVEL_VARBYTES = 15;
constexpr uint8_t QORVEL_LARGEINT = 18;

constexpr uint8_t QORVEL_NOSUBTYPE = 0;
constexpr uint8_t QORVEL_MONEY = 21;      // float
constexpr uint8_t QORVEL_MEMO = 22;       // BLOB
constexpr uint8_t QORVEL_GRAPHIC = 26;    // BLOB
constexpr uint8_t QORVEL_AUTOINC = 29;    // integer
constexpr uint8_t QORVEL_FIXEDCHAR = 31;  // string
constexpr uint8_t QORVEL_WIDECHAR = 32;   // string
constexpr uint8_t QORVEL_GUID = 50;       // string
constexpr uint8_t QORVEL_RECORDHASH = 100; // bytes (pseudo field only)

}  // namespace qorvel
