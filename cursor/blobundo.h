// The BLOB blocks that one record write touches, kept as they were, so that
// a write that fails can give the BLOB file back as it stood: every chain and
// the free chain. While one is alive, each block of the cursor's table that
// the cursor fetches on this thread is noted at its first fetch (a cursor is
// used by one thread at a time, and a thread writes one record at a time).
#pragma once

#include <cstdint>
#include <map>

#include "storage/blobfile.h"

namespace qorvel {

class TDataCursor;

class TBlobWriteUndo {
public:
  explicit TBlobWriteUndo(TDataCursor& Cursor);
  ~TBlobWriteUndo();
  TBlobWriteUndo(const TBlobWriteUndo&) = delete;
  TBlobWriteUndo& operator=(const TBlobWriteUndo&) = delete;

  // The noting stops once the write is done.
  void Stop();
  // Every noted block gets its header back and the free chain its head;
  // blocks the file grew by (they had nothing before) join the free chain.
  void TakeBack();

  // The hook of the cursor's block fetches: the undo in force for Cursor's
  // table on this thread, or null.
  static TBlobWriteUndo* For(const TDataCursor& Cursor);
  void Note(int32_t Number, const TBlock& Block);

private:
  TDataCursor& FCursor;
  TBlobWriteUndo* FOuter = nullptr;
  bool FActive = false;
  int32_t FFreeHead = 0;
  int32_t FBlocksUsed = 0;
  std::map<int32_t, TBlockHeader> FBlocks;
};

}  // namespace qorvel
