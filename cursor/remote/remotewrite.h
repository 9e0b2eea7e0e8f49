// The remote roads of the cursor's record writes and of index creation and
// removal: each runs as one request to the server's cursor, which does the
// work on its own table; the client keeps its copy of the table's
// definitions and its cursor state in step from the reply.
#pragma once

#include <cstdint>
#include <string>

#include "cursor/datacursor.h"

namespace qorvel {

void RemoteAppendRecord(TDataCursor& Cursor, uint8_t* RecordBuffer, bool RefreshFilter);
void RemoteModifyRecord(TDataCursor& Cursor, uint8_t* RecordBuffer, bool UnlockIt, bool RefreshFilter);
void RemoteDeleteRecord(TDataCursor& Cursor, uint8_t* RecordBuffer, bool RefreshFilter);
void RemoteCancelRecord(TDataCursor& Cursor);

// Definition is complete (key size and field count filled in).
void RemoteAddIndex(TDataCursor& Cursor, const TIndexDefinition& Definition, bool Primary, bool SendProgress,
                    bool SendDataLost);
void RemoteDeleteIndex(TDataCursor& Cursor, uint8_t Position, const std::string& IndexName);
void RemoteDeleteAllIndexes(TDataCursor& Cursor);

}  // namespace qorvel
