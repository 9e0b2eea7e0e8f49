// Full-text word index upkeep.
#include "cursor/datacursor.h"

namespace qorvel {

void TDataCursor::AddTextIndexes(uint8_t* /*RecordBuffer*/) {}

bool TDataCursor::ModifyTextIndexes(uint8_t* /*NewRecordBuffer*/, uint8_t* /*OldRecordBuffer*/) { return false; }

void TDataCursor::RemoveTextIndexes(uint8_t* /*RecordBuffer*/) {}

}  // namespace qorvel
