// Resource texts of the host framework's database errors (format strings:
// %s takes the name the error is about).
#pragma once

namespace qorvel {

inline constexpr const char* SUnknownFieldType = "Field '%s' is of an unknown type";
inline constexpr const char* SBadFieldType = "Field '%s' is of an unsupported type";
inline constexpr const char* SInvalidFieldSize = "Invalid field size";
inline constexpr const char* SFieldNameMissing = "Field name missing";
inline constexpr const char* SFieldNotFound = "Field '%s' not found";
inline constexpr const char* SIndexNotFound = "Index '%s' not found";
inline constexpr const char* SDuplicateIndexName = "Duplicate index name '%s'";
inline constexpr const char* SNoIndexForFields = "No index for fields '%s'";
inline constexpr const char* SParameterNotFound = "Parameter '%s' not found";
inline constexpr const char* STextTrue = "True";
inline constexpr const char* STextFalse = "False";

}  // namespace qorvel
