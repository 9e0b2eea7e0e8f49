// What a flush has overwritten in the files of one table: the bytes that
// stood there before and each file's size before the flush, so that a flush
// that fails part way can put the table back exactly as it was. A commit
// that fails is then followed by a retry or a rollback that both find the
// table as the last commit left it, and no other process ever reads the
// half of a commit.
//
// Only bytes that existed before the flush are kept: blocks appended past
// a file's old end cost nothing but the cut back to it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/files/enginefile.h"

namespace qorvel {

// The writes a flush made or took, as the cache needs them to queue again
// the blocks and headers of a flush that did not finish.
class TFlushedWrites {
public:
  virtual ~TFlushedWrites() = default;
  // Whether a write of file Id started at Position (its header at 0).
  virtual bool Captured(int Id, int64_t Position) const = 0;
  // The block numbers that the writes of file Id from HeaderSize on cover.
  virtual std::vector<int32_t> CapturedBlocks(int Id, int64_t HeaderSize, int64_t BlockSize) const = 0;
};

// The block numbers that writes of Length bytes at Position cover, for
// blocks of BlockSize after HeaderSize; appended to Blocks.
void AddCoveredBlocks(int64_t Position, int64_t Length, int64_t HeaderSize, int64_t BlockSize,
                      std::vector<int32_t>& Blocks);

class TTableUndo : public TWriteCapture, public TFlushedWrites {
public:
  static constexpr int FileCount = 3;

  TTableUndo() = default;
  TTableUndo(const TTableUndo&) = delete;
  TTableUndo& operator=(const TTableUndo&) = delete;

  // From Begin to End the positioned writes of Files[0 .. 2] (a null entry
  // for a file not open) go to the files as before, each after the bytes it
  // overwrites have been kept.
  void Begin(TEngineFile* const* Files);
  void End();
  void Capture(TEngineFile& File, int64_t Position, const void* Buffer, int32_t NumBytes) override;
  // Keeps what a write of NumBytes at Position into File (file Id) is about
  // to overwrite, and the file's size before the flush once a write reaches
  // past it; 0 bytes cut the file there, and what the cut drops is kept.
  void Save(int Id, TEngineFile& File, int64_t Position, int32_t NumBytes);
  // Tells the size File (file Id) had before the flush, when the caller
  // knows it already: a write beyond it then reads nothing back, and a
  // restore cuts the file to it even when the first write starts past it.
  void KnowSize(int Id, TEngineFile& File, int64_t Size);

  bool Empty() const { return FChanges.empty(); }
  bool Captured(int Id, int64_t Position) const override;
  std::vector<int32_t> CapturedBlocks(int Id, int64_t HeaderSize, int64_t BlockSize) const override;

  // Writes back what was kept, the newest first (so that the bytes from
  // before the first write are the last ones written), cuts each file back
  // to its old size and, with Sync, syncs each one (the bytes put back
  // before any cut). What was kept stays until Discard, so that a restore
  // that fails can be tried again.
  void Restore(bool Sync);
  void Discard();

private:
  struct TChange {
    uint8_t Id;
    int64_t Position;
    int64_t Length;  // of the write (0: a cut)
    // The bytes read back: left unset before the read fills them.
    std::unique_ptr<uint8_t[]> Old;
    int32_t OldSize = 0;
  };
  TEngineFile* FFiles[FileCount] = {};
  int64_t FOldSize[FileCount] = {-1, -1, -1};
  std::vector<TChange> FChanges;
};

}  // namespace qorvel
