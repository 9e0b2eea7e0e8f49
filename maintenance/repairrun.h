// What one verify or repair run keeps from record to record.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "cursor/datacursor.h"
#include "foundation/bitmap.h"
#include "foundation/md5.h"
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

  // -- Record hashes side by side ---------------------------------------------------
  // A verify of a table whose hash covers every byte after the record
  // header (no BLOB or hidden fields) copies the records it reads past the
  // cache MD5LaneCount at a time and takes their hashes together
  // (MD5Buffers); each record's pass takes its copy and hash from here.
  bool HashAhead = false;
  int32_t AheadFirst = 0, AheadCount = 0, AheadLast = 0, AheadLength = 0;
  std::vector<uint8_t> Ahead;  // MD5LaneCount records of AheadLength bytes
  bool AheadHas[MD5LaneCount] = {};
  TMD5Digest AheadHash[MD5LaneCount];
  // Sets HashAhead where it applies; Last is the pass's last record.
  void PrepareHashAhead(TDataCursor& Cursor, int32_t Last);
  // Record Number's bytes read past the cache, or null (as Records gives
  // them).
  const uint8_t* UncachedRecord(TDataCursor& Cursor, int32_t Number);
  // The hash of record Number's bytes from UncachedRecord, where taken.
  bool AheadHashOf(int32_t Number, TMD5Digest& Hash) const;

  // -- Record keys against the index leaves ----------------------------------------
  // The record pass keeps each record's key of every index by its physical
  // number, and the index pass walks each tree's leaves once, in order,
  // matching every entry against the key its record gave: no descent per
  // record and index. A sound tree that holds as many entries as there are
  // records, each naming a different record with that record's key, holds
  // every record's key, which is what a lookup for each would have shown.
  // Used while the keys fit KeyMergeBudget (else each record's keys are
  // looked up as it is met).
  static constexpr uint64_t KeyMergeBudget = uint64_t(64) << 20;
  bool KeyMerge = false;
  struct TIndexKeys {
    uint16_t KeySize = 0;
    std::vector<uint8_t> Keys;  // KeySize bytes for each record number from 1
  };
  std::vector<TIndexKeys> IndexKeys;  // by index position
  std::vector<uint8_t> KeyTaken;      // by record number: 1 once its keys are kept
  int32_t KeysTaken = 0;
  // Sets KeyMerge when every index's keys fit the budget, and makes room.
  void PrepareKeyMerge(TDataCursor& Cursor);
  // Keeps the keys of record RecordNumber (Data); false when they cannot
  // be made.
  bool TakeKeys(TDataCursor& Cursor, const uint8_t* Data, int32_t RecordNumber);
  // Whether the tree of the cursor's index (at Position) is sound and holds
  // exactly the kept keys; without kept keys for it (KeyMerge off, or a
  // key of no bytes) the tree alone is checked and each record's key was
  // looked up in the record pass.
  bool IndexHoldsKeys(TDataCursor& Cursor, uint8_t Position);

  const char* Fixed() const { return VerifyOnly ? "" : ", error fixed"; }
  const char* During() const { return VerifyOnly ? "verification" : "repair"; }
  const char* Continuing() const { return VerifyOnly ? "continuing with verification" : "continuing with repair"; }
};

}  // namespace qorvel
