// The SQL type text for BuildExpressionLiteral, in a unit of its own: the
// text utilities' header cannot share a unit with the record definitions.
#include <cstdint>
#include <string>

#include "foundation/textutils.h"

namespace qorvel {

std::string FilterSQLTypeText(uint8_t DataType, uint8_t SubType, int32_t Size, int32_t Decimals) {
  return NativeDataTypeToSQLString(DataType, SubType, Size, Decimals);
}

}  // namespace qorvel
