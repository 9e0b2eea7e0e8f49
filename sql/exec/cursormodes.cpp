// How the SQL engine opens the cursors of its source and result tables.
#include "cursor/datacursor.h"

namespace qorvel {

void TDataCursor::SetSourceTableOpen(bool ReadOnly) {
  CheckNotOpen();
  FSourceTable = true;
  FReadOnly = ReadOnly;
}

void TDataCursor::SetResultTableOpen(bool Temporary) {
  CheckNotOpen();
  FExclusive = true;
  FTemporary = Temporary;
  FResultSet = true;
  FSuppressTriggers = true;
}

}  // namespace qorvel
