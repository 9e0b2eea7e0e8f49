// Text helpers of the foundation library used by the parser, reached through
// a unit of their own: the text utilities' header cannot share a unit with
// the record definitions.
#pragma once

#include <string>

namespace qorvel {

std::string ExprStripCRLFs(const std::string& Text);
std::string ExprStripFilePathAndExtension(const std::string& Path, const std::string& Extension);

}  // namespace qorvel
