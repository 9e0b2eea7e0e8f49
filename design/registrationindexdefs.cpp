/*
 * Creates, clears and fills index definitions where the full type is included, so that holders
 * need just its forward declaration.
 */
#include "design/registrationparts.h"
#include "host/definitions.h"

namespace qorvel {

TIndexDefsPtr NewIndexDefs() {
  return TIndexDefsPtr(new TIndexDefs(), [](TIndexDefs* Defs) { delete Defs; });
}

void ClearIndexDefs(TIndexDefs& Defs) { Defs.Clear(); }

void AddIndexDef(TIndexDefs& Defs, const std::string& Name, const std::string& Fields, uint8_t Options) {
  Defs.Add(Name, Fields, Options);
}

}  // namespace qorvel
