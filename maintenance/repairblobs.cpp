// The BLOB side of verification and repair: one value's chain checked (and
// mended) block by block, and the space the BLOB file holds. Every block
// number is checked against the blocks the file holds, and every block is
// visited once (FBlockOffsetBitmap, or a bitmap of the walk), so that no
// damaged chain loops.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <string>

#include "cursor/datacursor.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "maintenance/repairrun.h"
#include "maintenance/tablefiles.h"
#include "storage/blobfile.h"

namespace qorvel {

namespace {

class TBlockHold {
public:
  explicit TBlockHold(TDataCursor& Cursor) : FCursor(Cursor) {}
  ~TBlockHold() { Release(); }
  TBlockHold(const TBlockHold&) = delete;
  TBlockHold& operator=(const TBlockHold&) = delete;
  void Release() {
    if (Block != nullptr) FCursor.PutBlock(Block);
    Block = nullptr;
  }
  TBlock* Block = nullptr;

private:
  TDataCursor& FCursor;
};

// One block of a chain walk: its number and header, and the cached block
// when it came through the cache.
struct TChainBlock {
  explicit TChainBlock(TDataCursor& Cursor) : Hold(Cursor) {}
  TBlockHold Hold;
  TBlockHeader Header{};
  int32_t Number = 0;
};

#ifndef NDEBUG
// Whether a header read past the cache is the one the cache reads.
bool CachedHeaderAgrees(TDataCursor& Cursor, int32_t Number, const TBlockHeader& Header) {
  TBlockHold Hold(Cursor);
  // A table changed by another process meanwhile leaves nothing to compare.
  if (!Cursor.GetBlock(Number, false, 1, Hold.Block)) return true;
  return std::memcmp(&Hold.Block->FHeader, &Header, sizeof(Header)) == 0;
}
#endif

}  // namespace

bool TDataCursor::RepairBlob(bool VerifyOnly, int32_t& FirstBlock, int32_t Signature, int32_t RecordNumber,
                             int32_t RecordID, bool FixBlobSignatures) {
  return RepairBlobChain(nullptr, VerifyOnly, FirstBlock, Signature, RecordNumber, RecordID, FixBlobSignatures);
}

bool TDataCursor::RepairBlobChain(TRepairRun* Run, bool VerifyOnly, int32_t& FirstBlock, int32_t Signature,
                                  int32_t RecordNumber, int32_t RecordID, bool FixBlobSignatures) {
  if (FirstBlock == 0) return true;
  TUncachedBlocks* Uncached = Run != nullptr ? Run->Blocks.get() : nullptr;
  // Made only for a finding: a sound chain costs no text.
  auto Report = [&](const char* What) {
    DoLog(What + (" for physical record # " + std::to_string(RecordNumber) + " (logical record ID of " +
                  std::to_string(RecordID) + ")" + (VerifyOnly ? "" : ", error fixed")));
  };
  TDataBitmap& Owned = *FBlockOffsetBitmap;
  const int32_t Blocks = Owned.BitCount();
  auto Drop = [&] {
    Report("Invalid BLOB offset in BLOB file");
    if (!VerifyOnly) FirstBlock = 0;
    return false;
  };
  if (FirstBlock < 1 || FirstBlock > Blocks) return Drop();
  // The walk reads block headers only. A verify takes them from the
  // uncached runs where those have the block; the cached block is where
  // repair's mends go.
  auto Load = [&](TChainBlock& Into, int32_t Number, bool ReadAhead, int32_t Ahead) {
    Into.Number = Number;
    if (const uint8_t* Bytes = Uncached != nullptr ? Uncached->Block(Number) : nullptr) {
      LoadRecord(Into.Header, Bytes);
      assert(CachedHeaderAgrees(*this, Number, Into.Header));
      return;
    }
    if (!GetBlock(Number, ReadAhead, Ahead, Into.Hold.Block)) RaiseCursorError(QORVEL_MEMOCORRUPT);
    Into.Header = Into.Hold.Block->FHeader;
  };
  const int32_t First = FirstBlock;
  TChainBlock Current(*this);
  Load(Current, First, false, 1);
  // A block of another chain is left as that chain has it, its signature
  // included.
  if (Owned.BitSet(First)) return Drop();
  if (int32_t(Current.Header.Signature) != Signature) {
    if (!FixBlobSignatures) return Drop();
    if (!VerifyOnly) Current.Hold.Block->SetSignature(Signature);
  }
  Owned.SetBit(First);
  const int64_t Total = int32_t(Current.Header.TotalLength);
  int64_t Done = 0;
  bool Sound = true;
  if (!VerifyOnly) Current.Hold.Block->SetPrevNumber(0);
  const int64_t Usable = GetBlobBlockBufferSize();
  if (Total > 0) {
    for (;;) {
      if (Done < Total) {
        const int64_t Wanted = std::min<int64_t>(Usable, Total - Done);
        if (uint16_t(Current.Header.Length) != Wanted) {
          Report("Invalid block size in BLOB file");
          Sound = false;
          if (!VerifyOnly) {
            Current.Hold.Block->SetLength(uint16_t(Wanted));
            Current.Header.Length = uint16_t(Wanted);
          }
        }
      }
      const int32_t Next = Current.Header.NextNumber;
      if (Next == 0) break;
      if (Next < 1 || Next > Blocks) {
        Report("Invalid intra-block pointer in BLOB file");
        Sound = false;
        if (!VerifyOnly) Current.Hold.Block->SetNextNumber(0);
        break;
      }
      if (Owned.BitSet(Next)) {
        Report("Recursive intra-block pointer in BLOB file");
        Sound = false;
        if (!VerifyOnly) Current.Hold.Block->SetNextNumber(0);
        break;
      }
      Owned.SetBit(Next);
      TChainBlock Following(*this);
      const int32_t Ahead = Total > Done ? GetBlockCount(int32_t(std::min<int64_t>(Total - Done, INT32_MAX)), 0) : 1;
      Load(Following, Next, true, std::clamp(Ahead, 1, Blocks));
      if (Done < Total) Done += uint16_t(Current.Header.Length);
      if (!VerifyOnly) Following.Hold.Block->SetPrevNumber(Current.Number);
      Current.Hold.Release();
      Current.Hold.Block = Following.Hold.Block;
      Following.Hold.Block = nullptr;
      Current.Header = Following.Header;
      Current.Number = Following.Number;
    }
    if (Done < Total) Done += uint16_t(Current.Header.Length);
  }
  Current.Hold.Release();
  if (Done != Total) {
    Report("BLOB size mismatch in BLOB file");
    Sound = false;
    if (!VerifyOnly) {
      if (!GetBlock(First, false, 1, Current.Hold.Block)) RaiseCursorError(QORVEL_MEMOCORRUPT);
      Current.Hold.Block->SetTotalLength(int32_t(std::min<int64_t>(Done, INT32_MAX)));
    }
  }
  return Sound;
}

int64_t TDataCursor::GetBlobSpaceUsed() {
  if (GetBlobFieldCount() == 0) return 0;
  const int64_t BlockSize = FDataTable->GetBlobBlockSize();
  const int64_t Usable = GetBlobBlockBufferSize();
  if (Usable <= 0) return 0;
  const int32_t Blocks = GetPhysicalBlocksUsed();
  int64_t Space = 0;
  const int32_t Records = GetPhysicalRecordsUsed();
  const int32_t Size = GetPhysicalRecordSize();
  for (int32_t N = 1; N <= Records; ++N) {
    TRecord* Record = nullptr;
    if (!GetRecord(N, true, DirectionForward, Record, false)) RaiseCursorError(QORVEL_FILECORRUPT);
    std::vector<int32_t> Firsts;
    for (uint16_t F = 1; F <= GetPhysicalFieldCount(); ++F) {
      const TFieldDefinition* D = FDataTable->GetFieldDefinitionByPos(F);
      if (D == nullptr || D->DataType != QORVEL_BLOB || D->Offset + 5 > Size) continue;
      const uint8_t* Field = Record->Data() + D->Offset;
      int32_t B;
      std::memcpy(&B, Field + 1, 4);
      if (Field[0] != 0 && B >= 1 && B <= Blocks) Firsts.push_back(B);
    }
    PutRecord(Record);
    for (const int32_t B : Firsts) {
      TBlockHold Hold(*this);
      if (!GetBlock(B, false, 1, Hold.Block)) RaiseCursorError(QORVEL_MEMOCORRUPT);
      const int64_t Length = std::max<int64_t>(Hold.Block->GetTotalLength(), 0);
      Space += BlockSize * ((Length + Usable - 1) / Usable);
    }
  }
  // The free chain, each block counted once however its links run.
  const int32_t End = Blocks + 1;
  TDataBitmap Seen;
  Seen.SetBitCount(Blocks);
  for (int32_t Next = GetNextFreeBlockNumber(); Next >= 1 && Next != End && Next <= Blocks && !Seen.BitSet(Next);) {
    Seen.SetBit(Next);
    Space += BlockSize;
    TBlockHold Hold(*this);
    if (!GetBlock(Next, false, 1, Hold.Block)) RaiseCursorError(QORVEL_MEMOCORRUPT);
    Next = Hold.Block->GetNextNumber();
  }
  return Space;
}

}  // namespace qorvel
