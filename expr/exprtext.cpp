/*
 * Forwards the parser's text helpers to the foundation's text utilities, passing arguments and
 * results through unchanged.
 */
#include "expr/exprtext.h"

#include "foundation/textutils.h"

namespace qorvel {

std::string ExprStripCRLFs(const std::string& Text) { return StripCRLFs(Text); }

std::string ExprStripFilePathAndExtension(const std::string& Path, const std::string& Extension) {
  return StripFilePathAndExtension(Path, Extension);
}

}  // namespace qorvel
