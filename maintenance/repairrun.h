// What one verify or repair run keeps from record to record.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "cursor/datacursor.h"
#include "foundation/bitmap.h"
#include "maintenance/tablefiles.h"

namespace qorvel {

struct TDataCursor::TRepairRun {
  bool VerifyOnly = true;
  bool FixBlobSignatures = false;
  bool ForceRebuild = false;
  bool Recover = false;
  bool Result = true;
  bool IndexesValid = true;
  // The next record ID as the header had it, and as verify moves it on.
  int32_t HeaderN = 0;
  int32_t N = 0;
  int32_t MaxID = 0;
  int32_t MaxAuto = 0;
  int32_t Count = 0;
  int32_t RecordLimit = 0;
  // Membership of the IDs met so far (FRecordIDList is kept in meeting
  // order during the pass and sorted at its end, so that IDs out of order
  // cost no moves of the list).
  std::unordered_set<int32_t> SeenIDs;
  // Free records reached from the header's free-record chain.
  TDataBitmap InFreeChain;
  // Buffers of the record pass, kept from one record to the next.
  std::vector<uint8_t> Copy;
  std::vector<uint8_t> Key = std::vector<uint8_t>(MaxKeySize);
  // A verify's records and BLOB blocks read past the cache (null in a
  // repair, whose mends go to the cached buffers).
  std::unique_ptr<TUncachedBlocks> Records;
  std::unique_ptr<TUncachedBlocks> Blocks;

  const char* Fixed() const { return VerifyOnly ? "" : ", error fixed"; }
  const char* During() const { return VerifyOnly ? "verification" : "repair"; }
  const char* Continuing() const { return VerifyOnly ? "continuing with verification" : "continuing with repair"; }
};

}  // namespace qorvel
