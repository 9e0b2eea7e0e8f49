// Verification and repair of a table: the walk over headers, records,
// BLOB chains and indexes, the rebuild of the indexes and the header
// counters. Every count and number read from the damaged files is bounded
// by what the files can hold before it is used, so that no damage makes the
// walk run long, loop or allocate by a stored size.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cursor/btree/btreecheck.h"
#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "foundation/datatypes.h"
#include "foundation/textutils.h"
#include "host/datetime.h"
#include "host/dtformat.h"
#include "host/sysutils.h"
#include "maintenance/repairprogress.h"
#include "maintenance/repairrun.h"
#include "maintenance/tablefiles.h"
#include "storage/blobfile.h"
#include "storage/datafile.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

// Gives the wall-clock time in the host's own short date and long time formats; it stamps the
// start and completion lines of the log.
std::string LogTime() {
  const TFormatSettings& Settings = FormatSettings();
  return FormatDateTime(Settings.ShortDateFormat + " " + Settings.LongTimeFormat, Now(), Settings);
}

std::string RecordText(int32_t RecordNumber, int32_t RecordID) {
  return "physical record # " + std::to_string(RecordNumber) + " (logical record ID of " +
         std::to_string(RecordID) + ")";
}

// Copies through memcpy because a number inside a record follows a one-byte null flag, so its
// address need not be a multiple of 4.
int32_t Load32(const uint8_t* At) {
  int32_t V;
  std::memcpy(&V, At, 4);
  return V;
}
void Store32(int32_t V, uint8_t* At) { std::memcpy(At, &V, 4); }

// Records taken from the cache go back on every path.
class TRecordHold {
public:
  explicit TRecordHold(TDataCursor& Cursor) : FCursor(Cursor) {}
  ~TRecordHold() { Release(); }
  TRecordHold(const TRecordHold&) = delete;
  TRecordHold& operator=(const TRecordHold&) = delete;
  // Clearing Record makes a second call harmless: RepairRecord releases by hand before it resets
  // the index, and the destructor then finds nothing left to give back.
  void Release() {
    if (Record != nullptr) FCursor.PutRecord(Record);
    Record = nullptr;
  }
  // Null while nothing is held. GetRecord fills it in directly, so a hold must be released before
  // it is used for another record.
  TRecord* Record = nullptr;

private:
  TDataCursor& FCursor;
};

#ifndef NDEBUG
// Whether a record read past the cache holds what the cache reads of it.
bool CachedRecordAgrees(TDataCursor& Cursor, int32_t Number, const uint8_t* Bytes, int32_t Length) {
  // A record the cache cannot deliver leaves nothing to compare and counts as agreement; otherwise
  // length and bytes must both match.
  TRecordHold Hold(Cursor);
  if (!Cursor.GetRecord(Number, false, DirectionNone, Hold.Record, false)) return true;
  return Hold.Record->Size() == Length && std::memcmp(Hold.Record->Data(), Bytes, size_t(Length)) == 0;
}
#endif

}  // namespace

// -- Entry -------------------------------------------------------------------------------------------

bool TDataCursor::RepairTable(bool VerifyOnly, bool FixBlobSignatures, bool SendProgress, bool SendLog,
                              bool ForceIndexRebuild, bool RecoverDeletedRecords, bool SuppressBackups) {
  // The cursor must come in closed and exclusive, since the run opens and closes the table itself.
  // A verify writes nothing to the table, so a read-only cursor is refused for a repair alone.
  CheckTransaction();
  CheckNotOpen();
  CheckExclusive();
  if (!VerifyOnly) CheckNotReadOnly();
  if (GetIsRemote()) {
    bool Result = false;
    RemoteRepairTable(VerifyOnly, FixBlobSignatures, SendProgress, SendLog, ForceIndexRebuild, Result);
    return Result;
  }
  // Run carries the findings from pass to pass: the limits, the IDs and keys seen, the highest
  // values met, and the two verdicts Result and IndexesValid, which the passes clear but do not
  // set again.
  TRepairRun Run;
  Run.VerifyOnly = VerifyOnly;
  Run.FixBlobSignatures = FixBlobSignatures;
  // Recovering puts free slots back in use, and the indexes cannot be expected to hold their keys.
  // Comparing would be pointless, so recovery implies a full rebuild.
  Run.ForceRebuild = ForceIndexRebuild || RecoverDeletedRecords;
  Run.Recover = RecoverDeletedRecords;
  const std::string Name = GetProperTableName();
  const std::string Kind = VerifyOnly ? "Verification of table " : "Repair of table ";
  // Stands from before the open until after the close, and is taken back on both ways out of the
  // function.
  FRepairing = true;
  bool Locked = false;
  try {
    OpenCursor(false, false);
    // The files as they were stay beside the table before anything in
    // them changes.
    if (!VerifyOnly && !SuppressBackups) BackupTableFiles();
    // The lock comes after the backup and before the first change. Locked tells the handler at the
    // end whether there is still a lock to give back.
    if (!VerifyOnly) {
      WriteLockTable();
      Locked = true;
    }
    DoLog(Kind + Name + " started at " + LogTime());
    const int32_t Step = GetProgressPercent();
    {
      TSteppedProgress Headers(*this, VerifyOnly ? "Verifying headers" : "Repairing headers", Step);
      Headers.Report(0);
      // The header repair drops the free-record chain (the record pass
      // builds it anew), so the chain is followed first.
      Run.RecordLimit = RepairRecordLimit();
      RepairFreeChain(Run);
      // A mended header may show what was hidden behind the fault it had
      // (a field's length mended moves the fields after it): repair goes
      // over the headers again, a few times at most, until they are sound.
      for (int Pass = 1;; ++Pass) {
        bool DataValid = true, IndexValid = true, BlobValid = true;
        RepairHeaders(VerifyOnly, DataValid, IndexValid, BlobValid);
        // Result remembers that a fault was met, even if a later pass finds the headers sound. A
        // bad index header also rules out comparing keys and leads to a rebuild.
        if (!DataValid || !IndexValid || !BlobValid) Run.Result = false;
        if (!IndexValid) Run.IndexesValid = false;
        // A mended data header may lay the records out anew: the cursor
        // takes its fields and record size from the headers as written.
        if (!VerifyOnly && !DataValid) ReopenForRepair(Locked);
        // A verify changes nothing, so a second pass would only find the same again. A repair
        // stops at the first sound pass or after the third, so headers that never come out sound
        // cannot hold it here.
        if (VerifyOnly || (DataValid && IndexValid && BlobValid) || Pass == 3) break;
      }
      RepairTextParams(Run);
      Headers.Report(100);
    }
    RepairSelectIndex(PhysicalIndexPos);
    // The record pass chains every free record anew.
    if (!VerifyOnly) SetNextFreeRecordNumber(0);
    // HeaderN keeps the last record ID as the header had it, while N moves on as a verify gives
    // out substitute IDs. RepairCounters judges by both.
    Run.HeaderN = Run.N = GetLastRecordID();
    // Taken a second time because the header passes may have changed the record length, the field
    // count or the number of records used, on which the limit rests.
    Run.RecordLimit = RepairRecordLimit();
    FRecordIDList = std::make_unique<std::vector<int32_t>>();
    FRecordIDList->reserve(size_t(Run.RecordLimit));
    Run.SeenIDs.reserve(size_t(Run.RecordLimit));
    if (Run.IndexesValid && !Run.ForceRebuild) Run.PrepareKeyMerge(*this);
    // One bit for each block the BLOB file can hold. The bit count doubles as the highest valid
    // block number in RepairRecordBlobs.
    FBlockOffsetBitmap = std::make_unique<TDataBitmap>();
    if (GetBlobFieldCount() > 0) FBlockOffsetBitmap->SetBitCount(RepairBlockLimit());
    if (VerifyOnly) {
      // A verify reads each record and block once and changes none.
      TDataFile& Records = FDataTable->DataFile();
      Run.Records = std::make_unique<TUncachedBlocks>(Records, *FDataTable, GetEncrypted(),
                                                      Records.GetRecordLength(), Run.RecordLimit);
      const int32_t BlockSize = FDataTable->GetBlobBlockSize();
      // The block size comes from the table itself, so a size outside the allowed range gets no
      // uncached reader and Blocks stays null.
      if (GetBlobFieldCount() > 0 && BlockSize >= MinBlobBlockSize && BlockSize <= MaxBlobBlockSize)
        Run.Blocks = std::make_unique<TUncachedBlocks>(FDataTable->BlobFile(), *FDataTable, GetEncrypted(),
                                                       BlockSize, FBlockOffsetBitmap->BitCount());
    }
    // Hashing ahead works on records read past the cache, which exist in a verify only; a repair
    // hashes each record as it comes.
    if (Run.Records != nullptr) Run.PrepareHashAhead(*this, std::min(GetPhysicalRecordsUsed(), Run.RecordLimit));
    {
      TSteppedProgress Records(
          *this, VerifyOnly ? "Verifying record, index, and BLOB data" : "Repairing record, index, and BLOB data",
          Step);
      for (int32_t N = 1; N <= std::min(GetPhysicalRecordsUsed(), Run.RecordLimit); ++N) {
        RepairRecord(Run, N);
        Records.At(N, std::min(GetPhysicalRecordsUsed(), Run.RecordLimit));
      }
      Records.Finish();
    }
    // The IDs were gathered in physical order, but FindRecordID searches by halving and needs them
    // ascending.
    std::sort(FRecordIDList->begin(), FRecordIDList->end());
    // The index pass may itself clear IndexesValid, so whether to rebuild is decided after it. The
    // counters come last because a rebuild can delete records and lower the count they are checked
    // against.
    if (Run.IndexesValid && !Run.ForceRebuild) RepairIndexPass(Run);
    if (Run.ForceRebuild || !Run.IndexesValid) RepairRebuildIndexes(Run);
    RepairCounters(Run);
    DoLog(Kind + Name + " completed at " + LogTime());
    if (Locked) {
      // Changes are flushed while the write lock is still held. Locked is cleared before the
      // unlock, so that an unlock that throws is not tried a second time by the handler below.
      FlushBuffers(true, false, true, true, GetBlobFieldCount() > 0);
      Locked = false;
      WriteUnlockTable();
    }
    CloseCursor(false);
  } catch (...) {
    // Unlock and close are tried separately: a failing unlock must not keep the cursor open, and
    // neither may replace the error already on its way up.
    try {
      if (Locked) WriteUnlockTable();
    } catch (...) {
    }
    try {
      CloseCursor(false);
    } catch (...) {
    }
    FRepairing = false;
    FRecordIDList.reset();
    FBlockOffsetBitmap.reset();
    throw;
  }
  FRepairing = false;
  FRecordIDList.reset();
  FBlockOffsetBitmap.reset();
  return Run.Result;
}

// Closes and opens the table in mid-run so that the cursor takes its layout from the headers just
// written. Pending changes are flushed first. Locked follows the lock step by step, so
// RepairTable's handler knows the true state if the close or the open throws.
void TDataCursor::ReopenForRepair(bool& Locked) {
  FlushBuffers(true, false, true, true, GetBlobFieldCount() > 0);
  Locked = false;
  WriteUnlockTable();
  // Closing forgets the callbacks; the run goes on reporting.
  const auto Stepped = std::pair(FSteppedProgressCallback, FSteppedProgressClientData);
  const auto Logged = std::pair(FLogCallback, FLogClientData);
  const auto Progress = std::pair(FProgressCallback, FProgressClientData);
  const auto Lost = std::pair(FDataLostCallback, FDataLostClientData);
  CloseCursor(false);
  OpenCursor(false, false);
  // The setters take the client data first and the function second, the reverse of the order in
  // the saved pairs.
  SetSteppedProgressCallback(Stepped.second, Stepped.first);
  SetLogCallback(Logged.second, Logged.first);
  SetProgressCallback(Progress.second, Progress.first);
  SetDataLostCallback(Lost.second, Lost.first);
  WriteLockTable();
  Locked = true;
}

void TDataCursor::RepairHeaders(bool VerifyOnly, bool& DataValid, bool& IndexValid, bool& BlobValid) {
  FDataTable->RepairHeaders(this, VerifyOnly, DataValid, IndexValid, BlobValid);
}

// Binary search in the sorted ID list of the run. Position counts from 0 and, for an ID that is
// missing, is the place where it would stand: in 3, 5, 9 the ID 5 gives 1 and true, 6 gives 2 and
// false. Without a list the answer is false at 0.
bool TDataCursor::FindRecordID(int32_t RecordID, int32_t& Position) const {
  Position = 0;
  if (!FRecordIDList) return false;
  const auto At = std::lower_bound(FRecordIDList->begin(), FRecordIDList->end(), RecordID);
  Position = int32_t(At - FRecordIDList->begin());
  return At != FRecordIDList->end() && *At == RecordID;
}

// -- Bounds and helpers --------------------------------------------------------------------------------

int32_t TDataCursor::RepairRecordLimit() {
  // The highest record number that both the header and the file's size bear out. With 1000 bytes
  // after the header and records of 300 bytes the file holds 3, so the limit is 3 even if the
  // header claims 50 in use.
  const int64_t RecordLength = GetPhysicalRecordSize();
  const int64_t HeaderSize = DataHeaderSize + int64_t{FieldDefinitionSize} * GetPhysicalFieldCount();
  // The length is read from the table; zero would divide by zero below, and a negative one has no
  // meaning.
  if (RecordLength <= 0) return 0;
  const int64_t Size = FDataTable->DataFile().GetSize();
  const int64_t Records = Size > HeaderSize ? (Size - HeaderSize) / RecordLength : 0;
  // A negative count in the header becomes 0. The top is one short of the largest int32, so that a
  // loop running up to the limit can step past it without overflow.
  return int32_t(std::clamp<int64_t>(std::min<int64_t>(Records, GetPhysicalRecordsUsed()), 0, INT32_MAX - 1));
}

int32_t TDataCursor::RepairBlockLimit() {
  const int64_t BlockSize = FDataTable->GetBlobBlockSize();
  // With 0 as the limit no block number is valid, and RepairRecordBlobs reports any field that
  // names one.
  if (BlockSize <= 18 || !FDataTable->BlobFile().IsOpen()) return 0;
  const int64_t Size = FDataTable->BlobFile().GetSize();
  const int64_t Blocks = Size > BlobHeaderSize ? (Size - BlobHeaderSize) / BlockSize : 0;
  return int32_t(std::clamp<int64_t>(std::min<int64_t>(Blocks, GetPhysicalBlocksUsed()), 0, INT32_MAX - 1));
}

// Loads the key settings of Position even when the cursor stands on it
// already: a rebuild changes what stands behind a position.
void TDataCursor::RepairSelectIndex(uint8_t Position) {
  FIndexPos = NoIndexDefinitionPos;
  InternalSetIndexPos(Position);
}

// Copies the files through the table's own open handles, before the repair changes anything. A
// failure here ends the whole repair with the table as it was. The three arrays run in step: data,
// index, BLOB.
void TDataCursor::BackupTableFiles() {
  TDataEngine* E = DataEngine();
  TBufferedFile* Files[3] = {&FDataTable->DataFile(), &FDataTable->IndexFile(), &FDataTable->BlobFile()};
  const std::string Normal[3] = {E->FDataExtension, E->FIndexExtension, E->FBlobExtension};
  const std::string Backup[3] = {E->FDataBackupExtension, E->FIndexBackupExtension, E->FBlobBackupExtension};
  std::vector<uint8_t> Buffer(1 << 16);
  for (int I = 0; I < 3; ++I) {
    TBufferedFile& From = *Files[I];
    // A file that is not open, such as the BLOB file of a table without BLOB fields, has nothing
    // to back up.
    if (!From.IsOpen()) continue;
    std::string Root = From.FileName();
    // The extension is cut off by its length, not by looking for a dot, so dots within the table's
    // name stay.
    if (Root.size() >= Normal[I].size()) Root.resize(Root.size() - Normal[I].size());
    TEngineFile Copy;
    Copy.SetFileName(Root + Backup[I]);
    Copy.SetInMemory(From.InMemory());
    Copy.SetExclusive(true);
    // An older backup of the same name is replaced.
    if (Copy.Exists()) Copy.DeleteFile();
    Copy.CreateFile();
    try {
      const int64_t Size = From.GetSize();
      // Goes in pieces of up to 64 KB: a file of 150000 bytes is copied as 65536, 65536 and 18928.
      // An empty file takes no turn and leaves an empty backup.
      for (int64_t At = 0; At < Size;) {
        const int32_t Part = int32_t(std::min<int64_t>(int64_t(Buffer.size()), Size - At));
        From.ReadAt(At, Buffer.data(), Part);
        Copy.WriteAt(At, Buffer.data(), Part);
        At += Part;
      }
      Copy.Flush();
      Copy.CloseFile();
    } catch (...) {
      // A failing close gives way to the read or write error that led here.
      try {
        Copy.CloseFile();
      } catch (...) {
      }
      throw;
    }
  }
}

// -- Text-index parameters ----------------------------------------------------------------------------

void TDataCursor::RepairTextParams(TRepairRun& Run) {
  // Reading the parameters is the test itself: whatever exception it throws means that they cannot
  // be used.
  try {
    ReadTextIndexParams();
    FTextParamsRead = true;
    return;
  } catch (const std::exception&) {
  }
  DoLog(std::string("Invalid or corrupt text indexing parameters in index") + Run.Fixed());
  Run.Result = false;
  // Word keys depend on these parameters, so with the parameters lost the indexes cannot be relied
  // on. In a repair this leads to a rebuild, which makes the word keys anew under the defaults set
  // below.
  Run.IndexesValid = false;
  if (Run.VerifyOnly) {
    FTextParamsRead = true;
    return;
  }
  std::vector<std::string> Words;
  TByteSet Space, Include;
  TDataEngine::GetDefaultTextIndexParams(Words, Space, Include);
  TLocaleStringList StopWords;
  // The locale is set before the words go in, so the list handles them by the table's own language
  // rules from the start.
  StopWords.SetLocaleID(FLocaleID);
  for (const std::string& Word : Words) StopWords.Add(Word);
  SetTextIndexParams(&StopWords, Space, Include);
}

// -- Free-record chain --------------------------------------------------------------------------------

// Verify follows the chain from the header and notes its members; a link
// that leaves the file, reaches a record in use or one met before ends it
// as a finding. Repair builds the chain anew from the records the record
// pass finds free.
void TDataCursor::RepairFreeChain(TRepairRun& Run) {
  // Record numbers serve directly as bit numbers. Each member of the chain gets its bit, which
  // later lets a verify report free records that the chain never reaches.
  Run.InFreeChain.SetBitCount(Run.RecordLimit);
  // The chain may end in two ways: with 0, or with the number just after the last record in use.
  const int32_t End = GetPhysicalRecordsUsed() + 1;
  int32_t From = 0;
  int32_t Next = GetNextFreeRecordNumber();
  while (Next != 0 && Next != End) {
    // The range is tested first, so that BitSet is never asked about a number outside the bitmap.
    // The bit test ends loops: a chain 4, 7, 4 stops when 4 comes up again.
    bool Sound = Next >= 1 && Next <= Run.RecordLimit && !Run.InFreeChain.BitSet(Next);
    int32_t Link = 0;
    if (Sound) {
      TRecordHold Hold(*this);
      try {
        Sound = GetRecord(Next, false, DirectionNone, Hold.Record, false) && Hold.Record->GetStatus() == RecordFree;
        if (Sound) Link = Hold.Record->GetNextFreeNumber();
      } catch (const std::exception&) {
        // A record that cannot be read breaks the chain just as a wrong link does.
        Sound = false;
      }
    }
    if (!Sound) {
      // From is still 0 when the very first link is bad, which then stands in the header and not
      // in a record.
      DoLog("Invalid free record chain link to physical record # " + std::to_string(Next) +
            (From == 0 ? std::string(" in table header") : " from physical record # " + std::to_string(From)) +
            Run.Fixed());
      Run.Result = false;
      break;
    }
    Run.InFreeChain.SetBit(Next);
    From = Next;
    Next = Link;
  }
}

// -- Record pass -------------------------------------------------------------------------------------

void TDataCursor::RepairRecord(TRepairRun& Run, int32_t RecordNumber) {
  // Hold and ID live outside the try block: the record goes back even after an error, and the log
  // line can still name the ID if it had been read by then.
  TRecordHold Hold(*this);
  int32_t ID = 0;
  try {
    // A verify takes the record past the cache where it can.
    const uint8_t* Uncached = Run.Records != nullptr ? Run.UncachedRecord(*this, RecordNumber) : nullptr;
    // A null from UncachedRecord means the record could not be had past the cache, and the normal
    // read is tried before the record is given up as corrupt.
    if (Uncached == nullptr && !GetRecord(RecordNumber, false, DirectionNone, Hold.Record, false))
      RaiseCursorError(QORVEL_FILECORRUPT);
    // Null when the bytes came past the cache. That happens in a verify only, so the repair steps
    // below that need the cached record always have one.
    TRecord* Record = Hold.Record;
    const int32_t Held = Uncached != nullptr ? FDataTable->DataFile().GetRecordLength() : Record->Size();
    assert(Uncached == nullptr || CachedRecordAgrees(*this, RecordNumber, Uncached, Held));
    // A header whose fields do not fit its record length (verify leaves it
    // so) gives records that cannot be read by their fields.
    if (GetPhysicalRecordSize() != FRecordSize || Held < FRecordSize) RaiseCursorError(QORVEL_FILECORRUPT);
    const int32_t Size = std::min<int32_t>(Held, GetPhysicalRecordSize());
    // Verify works on a copy: what it gives the record lives in memory only.
    uint8_t* Data = Record != nullptr ? Record->Data() : nullptr;
    if (Run.VerifyOnly) {
      // The copy is zero-filled to at least the cursor's record size before the bytes go in, so
      // reads by field offset stay inside it.
      Run.Copy.assign(size_t(std::max<int32_t>(FRecordSize, Size)), 0);
      std::memcpy(Run.Copy.data(), Uncached != nullptr ? Uncached : Data, size_t(Size));
      Data = Run.Copy.data();
    }
    bool Marked = false;
    ID = GetRecordID(Data);
    int32_t NewID = ID;
    // A recovered slot counts as live from here on: its ID, checksum, BLOB fields and
    // auto-increment values are checked like those of any other record. In a verify this happens
    // to the copy.
    if (Run.Recover && GetRecordStatus(Data) == RecordFree) {
      PutRecordStatus(RecordLive, Data);
      Marked = true;
    }
    // The IDs of records in use: a free slot's ID names no record.
    if (GetRecordStatus(Data) == RecordLive) {
      // Zero is no valid ID, and of two records sharing one the first in physical order keeps it.
      // If records 1 and 5 both carry 12, record 5 gets a new ID.
      if (ID == 0 || Run.SeenIDs.count(ID) != 0) {
        DoLog("Record ID " + std::to_string(ID) + " for physical record # " + std::to_string(RecordNumber) +
              " is invalid" + Run.Fixed());
        Run.Result = false;
        if (Run.VerifyOnly) {
          // A verify counts on in Run.N and writes to its copy; a repair asks the cursor for the
          // next ID and marks the record for writing.
          Run.N = WrapIncInteger(Run.N);
          NewID = Run.N;
        } else {
          NewID = GetNextRecordID();
          Marked = true;
        }
        PutRecordID(NewID, Data);
      }
      Run.SeenIDs.insert(NewID);
      FRecordIDList->push_back(NewID);
      Run.MaxID = std::max(Run.MaxID, NewID);
    }
    // The test is for anything but live, so in a repair a slot with an unknown status joins the
    // free chain as well.
    if (GetRecordStatus(Data) != RecordLive) {
      if (GetRecordStatus(Data) == RecordFree && Run.VerifyOnly && !Run.InFreeChain.BitSet(RecordNumber)) {
        DoLog("Free physical record # " + std::to_string(RecordNumber) + " is not in the free record chain");
        Run.Result = false;
      }
      if (!Run.VerifyOnly) {
        SetNextFreeRecord(Record);
        Marked = true;
      }
      if (GetBlobFieldCount() > 0) RepairRecordBlobs(Run, RecordNumber, NewID, Data, Marked);
    } else {
      TMD5Digest Hash;
      // The hash computed ahead belongs to the bytes read past the cache, so it is used for those
      // alone. Otherwise, or if none is at hand, it is calculated here.
      if (Uncached == nullptr || !Run.AheadHashOf(RecordNumber, Hash)) Hash = CalcRecordHash(Data);
      assert(MD5DigestCompare(Hash, CalcRecordHash(Data)));
      // A repair cannot tell which byte went wrong. It takes the data as it stands and stores the
      // matching checksum, so the log line is the one trace of the damage.
      if (std::memcmp(&Hash, Data + RecordHashOffset, sizeof(Hash)) != 0) {
        DoLog("Checksum for " + RecordText(RecordNumber, NewID) +
              " is invalid and the data is most likely corrupted" + Run.Fixed());
        Run.Result = false;
        if (!Run.VerifyOnly) {
          PutRecordHash(Hash, Data);
          Marked = true;
        }
      }
      ++Run.Count;
      // After the first mismatch no more keys are examined, since one bad index has all of them
      // rebuilt. With KeyMerge the keys are just gathered here and compared in RepairIndexPass;
      // without it each key is looked up in the trees at once.
      if (!Run.ForceRebuild && Run.IndexesValid &&
          !(Run.KeyMerge ? Run.TakeKeys(*this, Data, RecordNumber) : RepairRecordKeys(Data, RecordNumber, Run.Key.data())))
        Run.IndexesValid = false;
      if (FHasAutoIncFields) {
        for (uint16_t F = 1; F <= GetPhysicalFieldCount(); ++F) {
          const TFieldDefinition* D = FDataTable->GetFieldDefinitionByPos(F);
          if (D == nullptr || D->DataType != QORVEL_INTEGER || D->SubType != QORVEL_AUTOINC) continue;
          // The value takes five bytes, a null flag and a 32-bit number, which must lie within the
          // record. Null fields do not count towards the highest value.
          if (D->Offset + 5 > Size || Data[D->Offset] == 0) continue;
          const int32_t Value = Load32(Data + D->Offset + 1);
          if (Value != 0) Run.MaxAuto = std::max(Run.MaxAuto, Value);
        }
      }
      // BLOB fields come before the word check, so that the check sees the references as they are
      // after mending.
      if (GetBlobFieldCount() > 0) RepairRecordBlobs(Run, RecordNumber, NewID, Data, Marked);
      if (!Run.ForceRebuild && Run.IndexesValid && HasTextIndex()) {
        // The word keys name the record by its number, which a stored record
        // need not carry: it is given here, as a read for the cursor would.
        PutRecordNo(RecordNumber, Data);
        bool Present = false;
        try {
          // An exception while checking leaves Present false and so counts as a missing key.
          Present = VerifyTextIndexes(Data);
        } catch (const std::exception&) {
        }
        if (!Present) Run.IndexesValid = false;
      }
    }
    if (Marked && !Run.VerifyOnly) Record->SetDirty(true);
  } catch (const std::exception& E) {
    // An error stays with its record: it is logged, Result turns false, and the walk goes on with
    // the next record.
    DoLog("Unexpected error '" + std::string(E.what()) + "' during " + Run.During() + " for " +
          RecordText(RecordNumber, ID) + ", " + Run.Continuing());
    Run.Result = false;
  }
  Hold.Release();
  try {
    // A key check may have been cut short with some index still selected, while the next record
    // expects physical order.
    RepairSelectIndex(PhysicalIndexPos);
  } catch (const std::exception&) {
  }
}

// Looks the record's key up in the primary index at position 0 and in each secondary one, stopping
// at the first that lacks it. An exception counts as a miss. Key must have room for the longest
// key; its contents are scratch.
bool TDataCursor::RepairRecordKeys(const uint8_t* Data, int32_t RecordNumber, uint8_t* Key) {
  bool Found = true;
  try {
    for (int P = 0; P <= GetIndexCount() && Found; ++P) {
      RepairSelectIndex(uint8_t(P));
      // A key size of 0 means that this position has no key to look for.
      if (FKeySize == 0) continue;
      GetKeyValues(Data, Key);
      Found = VerifyIndexKey(Key, RecordNumber);
    }
  } catch (const std::exception&) {
    Found = false;
  }
  RepairSelectIndex(PhysicalIndexPos);
  return Found;
}

// Checks each BLOB field's first block number and has the chain behind it checked. Data is the
// cached record in a repair and the private copy in a verify; Marked is set when the record needs
// writing.
void TDataCursor::RepairRecordBlobs(TRepairRun& Run, int32_t RecordNumber, int32_t RecordID, uint8_t* Data,
                                    bool& Marked) {
  const int32_t Blocks = FBlockOffsetBitmap->BitCount();
  const int32_t Size = GetPhysicalRecordSize();
  for (uint16_t F = 1; F <= GetPhysicalFieldCount(); ++F) {
    const TFieldDefinition* D = FDataTable->GetFieldDefinitionByPos(F);
    // A BLOB field takes nine bytes: the null flag, the first block number and the signature, four
    // bytes each for the last two.
    if (D == nullptr || D->DataType != QORVEL_BLOB || D->Offset + 9 > Size) continue;
    uint8_t* Field = Data + D->Offset;
    const int32_t Stored = Load32(Field + 1);
    int32_t B = Stored;
    // With 40 blocks in the file a stored 900 is out of range. A verify reports it; a repair sets
    // B to 0, and the code below then writes the 0 and clears the flag, which makes the field
    // null.
    if (B != 0 && (B < 0 || B > Blocks)) {
      DoLog("Invalid BLOB offset into BLOB file for physical record # " + std::to_string(RecordNumber) +
            (Run.VerifyOnly ? " (" : "(") + "logical record ID of " + std::to_string(RecordID) + ")" + Run.Fixed());
      Run.Result = false;
      if (!Run.VerifyOnly) B = 0;
    } else if (B != 0) {
      if (!RepairBlobChain(&Run, Run.VerifyOnly, B, GetBlobSignature(D->FieldNum, Data, true), RecordNumber,
                           RecordID, Run.FixBlobSignatures))
        Run.Result = false;
    } else if (Field[0] != 0) {
      // Here the flag claims a value although no block is named.
      DoLog("Invalid BLOB offset into BLOB file for physical record # " + std::to_string(RecordNumber) +
            (Run.VerifyOnly ? " (" : "(") + "logical record ID of " + std::to_string(RecordID) + ")" + Run.Fixed());
      Run.Result = false;
    }
    // Writes back when the block number changed, or when a flag stands without a block. An
    // untouched field does not mark the record.
    if (!Run.VerifyOnly && (B != Stored || (B == 0 && Field[0] != 0))) {
      Store32(B, Field + 1);
      if (B == 0) Field[0] = 0;
      Marked = true;
    }
  }
}

// -- Index pass and rebuild ---------------------------------------------------------------------------

void TDataCursor::RepairIndexPass(TRepairRun& Run) {
  const uint8_t Secondaries = GetIndexCount();
  TSteppedProgress Progress(*this, Run.VerifyOnly ? "Verifying index data" : "Repairing index data",
                            GetProgressPercent());
  for (uint8_t Pos = 0; Pos <= Secondaries; ++Pos) {
    // Once one index has failed the others are passed over, because the rebuild replaces them all;
    // the loop then runs on for the progress alone.
    if (Run.IndexesValid && Run.Count > 0) {
      try {
        RepairSelectIndex(Pos);
        if (!Run.IndexHoldsKeys(*this, Pos)) Run.IndexesValid = false;
      } catch (const std::exception&) {
        Run.IndexesValid = false;
      }
    }
    // Without secondary indexes the total would be 0, so no steps are reported.
    if (Secondaries > 0) Progress.At(Pos, Secondaries);
  }
  RepairSelectIndex(PhysicalIndexPos);
  if (Secondaries > 0) Progress.Finish();
}

// Sets up a window of several records that are read together, so that their MD5 hashes can be
// computed side by side. This works only where the hash covers one unbroken stretch of bytes of
// the same length in each record.
void TDataCursor::TRepairRun::PrepareHashAhead(TDataCursor& Cursor, int32_t Last) {
  constexpr int32_t Header = int32_t(sizeof(TRecordHeader));
  const int32_t Length = Cursor.FDataTable->DataFile().GetRecordLength();
  const int32_t Size = Cursor.GetPhysicalRecordSize();
  // CalcRecordHash digests the bytes after the header as they are for such
  // a record; the others leave fields out.
  HashAhead = Cursor.GetBlobFieldCount() == 0 && !Cursor.FResultSet && Size > Header && Size == Cursor.FRecordSize &&
              Length >= Size && Last > 0;
  if (!HashAhead) return;
  AheadLength = Length;
  AheadLast = Last;
  // A count of 0 is an empty window, so the first request fills it.
  AheadFirst = AheadCount = 0;
  Ahead.assign(size_t(MD5LaneCount) * size_t(Length), 0);
}

// Gives the bytes of a record read past the cache, or null if they could not be had. With hashing
// ahead they lie in the window, so the pointer holds until a number outside the window is asked
// for.
const uint8_t* TDataCursor::TRepairRun::UncachedRecord(TDataCursor& Cursor, int32_t Number) {
  if (!HashAhead) return Records->Block(Number);
  if (Number < AheadFirst || Number >= AheadFirst + AheadCount) {
    constexpr int32_t Header = int32_t(sizeof(TRecordHeader));
    AheadFirst = Number;
    // The last window may be short: with eight lanes, say, and 20 as the last record, a request
    // for 17 takes in 17 to 20.
    AheadCount = std::clamp(AheadLast - Number + 1, 1, MD5LaneCount);
    const uint8_t* Lanes[MD5LaneCount];
    int Taken[MD5LaneCount];
    int Count = 0;
    for (int32_t K = 0; K < AheadCount; ++K) {
      const uint8_t* Bytes = Records->Block(Number + K, AheadLast - (Number + K) + 1);
      AheadHas[K] = Bytes != nullptr;
      if (Bytes == nullptr) continue;
      uint8_t* Slot = Ahead.data() + size_t(K) * size_t(AheadLength);
      // Each record is copied to a slot of its own, so that the lanes do not depend on what the
      // next Block call does with its buffer.
      std::memcpy(Slot, Bytes, size_t(AheadLength));
      Lanes[Count] = Slot + Header;
      // Lanes has no gaps, though the window may. If the second of four records is unreadable,
      // lanes 0, 1, 2 stand for slots 0, 2, 3, and Taken leads each digest back to its slot.
      Taken[Count++] = K;
    }
    TMD5Digest Digests[MD5LaneCount];
    MD5Buffers(Lanes, Count, Cursor.GetPhysicalRecordSize() - Header, Digests);
    for (int L = 0; L < Count; ++L) AheadHash[Taken[L]] = Digests[L];
  }
  const int32_t K = Number - AheadFirst;
  return AheadHas[K] ? Ahead.data() + size_t(K) * size_t(AheadLength) : nullptr;
}

// False when the record lies outside the window or could not be read; the caller then calculates
// the hash itself.
bool TDataCursor::TRepairRun::AheadHashOf(int32_t Number, TMD5Digest& Hash) const {
  if (!HashAhead || Number < AheadFirst || Number >= AheadFirst + AheadCount || !AheadHas[Number - AheadFirst])
    return false;
  Hash = AheadHash[Number - AheadFirst];
  return true;
}

// Makes room for each record's key in each index, so that the record pass can gather keys and the
// index pass compare them in one walk of each tree. If that is impossible or too large, KeyMerge
// stays false and RepairRecordKeys does the work by lookups.
void TDataCursor::TRepairRun::PrepareKeyMerge(TDataCursor& Cursor) {
  KeyMerge = false;
  IndexKeys.clear();
  KeyTaken.clear();
  KeysTaken = 0;
  if (RecordLimit <= 0) return;
  try {
    const uint8_t Indexes = Cursor.GetIndexCount();
    if (Indexes >= TextIndexSlot) return;
    // Adds up the need before anything is allocated. For 1000 records and keys of 20 and 12 bytes
    // that is 1001 + 20000 + 12000 = 33001 bytes, held against the budget.
    uint64_t Bytes = uint64_t(RecordLimit) + 1;
    std::vector<uint16_t> Sizes;
    for (uint8_t P = 0; P <= Indexes; ++P) {
      Cursor.RepairSelectIndex(P);
      Sizes.push_back(Cursor.FKeySize);
      Bytes += uint64_t(RecordLimit) * Cursor.FKeySize;
    }
    Cursor.RepairSelectIndex(PhysicalIndexPos);
    if (Bytes > KeyMergeBudget) return;
    IndexKeys.resize(Sizes.size());
    for (size_t P = 0; P < Sizes.size(); ++P) {
      IndexKeys[P].KeySize = Sizes[P];
      IndexKeys[P].Keys.resize(size_t(RecordLimit) * Sizes[P]);
    }
    // Record numbers start at 1, so entry 0 stays unused. KeyMerge is set last, once all the
    // memory is there; a failed allocation lands in the handler and falls back to lookups.
    KeyTaken.assign(size_t(RecordLimit) + 1, 0);
    KeyMerge = true;
  } catch (const std::exception&) {
    // The lookups record by record report what is wrong as before.
    IndexKeys.clear();
    KeyTaken.clear();
    try {
      Cursor.RepairSelectIndex(PhysicalIndexPos);
    } catch (const std::exception&) {
    }
  }
}

// Stores the record's key for each index at its fixed place. False means that a key could not be
// made or the number was out of range or already taken, and the caller then treats the indexes as
// invalid.
bool TDataCursor::TRepairRun::TakeKeys(TDataCursor& Cursor, const uint8_t* Data, int32_t RecordNumber) {
  if (RecordNumber < 1 || RecordNumber > RecordLimit || KeyTaken[size_t(RecordNumber)] != 0) return false;
  bool Made = true;
  try {
    for (size_t P = 0; P < IndexKeys.size() && Made; ++P) {
      TIndexKeys& Index = IndexKeys[P];
      if (Index.KeySize == 0) continue;
      Cursor.RepairSelectIndex(uint8_t(P));
      // The slots were sized by the earlier key size; a different one now would write into the
      // neighbouring record's key.
      if (Cursor.FKeySize != Index.KeySize) {
        Made = false;
        break;
      }
      // The place follows from the record number: with 20-byte keys, record 3 starts at byte 40.
      Cursor.GetKeyValues(Data, Index.Keys.data() + size_t(RecordNumber - 1) * Index.KeySize);
    }
  } catch (const std::exception&) {
    Made = false;
  }
  Cursor.RepairSelectIndex(PhysicalIndexPos);
  if (!Made) return false;
  // Set only after every key was made, so a record with half its keys is not counted as gathered.
  KeyTaken[size_t(RecordNumber)] = 1;
  ++KeysTaken;
  return true;
}

// Expects the index at Position to be selected already. It holds the right keys when its tree is
// sound and its entries match the live records one for one.
bool TDataCursor::TRepairRun::IndexHoldsKeys(TDataCursor& Cursor, uint8_t Position) {
  const bool Kept = KeyMerge && Position < IndexKeys.size() && IndexKeys[Position].KeySize != 0 &&
                    IndexKeys[Position].KeySize == Cursor.FKeySize;
  if (!Kept) {
    // The page walk reads what the records asked of the tree; the full
    // check first makes sure that the tree is one (each page met once,
    // keys in order, links and levels sound), so that the walk ends, and
    // that it holds no key more than the records.
    const TBTreeCheck Check = CheckBTree(Cursor);
    return Check.Sound() && Check.KeyCount == Count &&
           Cursor.VerifyNextIndexPage(Cursor.GetRootPageNumber(), nullptr, Count);
  }
  const TIndexKeys& Index = IndexKeys[Position];
  const auto KeyOf = [&](int32_t Number) { return Index.Keys.data() + size_t(Number - 1) * Index.KeySize; };
  // Each leaf entry names a record met in the record pass, none twice,
  // with the key that record gave.
  std::vector<uint8_t> Met(KeyTaken.size(), 0);
  // Unless a key was gathered for every live record, the comparison below proves nothing.
  bool Match = KeysTaken == Count;
  const TBTreeCheck Check = CheckBTree(Cursor, [&](const uint8_t* Key, int32_t Number) {
    if (!Match) return;
    // Number comes from an index page and may be anything, so its range is tested before it is
    // used as a subscript.
    if (Number < 1 || Number > RecordLimit || KeyTaken[size_t(Number)] == 0 || Met[size_t(Number)] != 0) {
      Match = false;
      return;
    }
    Met[size_t(Number)] = 1;
    if (Cursor.CompareKeys(Key, KeyOf(Number), Index.KeySize) != 0) Match = false;
  });
  // Together these conditions leave no gap: there are as many entries as live records, none names
  // a record twice, and each has its record's key, so no record can lack its entry. For three
  // records, entries 1, 2, 2 fail at the repeat and entries 1, 2 on the count.
  const bool Holds = Check.Sound() && Check.KeyCount == Count && Match;
#ifndef NDEBUG
  // The plain road: the page walk and a lookup of each record's key.
  bool Plain = Check.Sound() && Check.KeyCount == Count && KeysTaken == Count;
  try {
    Plain = Plain && Cursor.VerifyNextIndexPage(Cursor.GetRootPageNumber(), nullptr, Count);
    for (int32_t N = 1; Plain && N <= RecordLimit; ++N)
      if (KeyTaken[size_t(N)] != 0) Plain = Cursor.VerifyIndexKey(KeyOf(N), N);
  } catch (const std::exception&) {
    Plain = false;
  }
  assert(Plain == Holds);
#endif
  return Holds;
}

// Empties the index file and adds the keys of each record again in physical order. A verify merely
// reports the mismatch and returns.
void TDataCursor::RepairRebuildIndexes(TRepairRun& Run) {
  const bool Forced = Run.ForceRebuild;
  if (Run.VerifyOnly) {
    DoLog("Indexes do not match record data and are invalid");
    if (!Forced) Run.Result = false;
    return;
  }
  if (!Forced) DoLog("Indexes do not match record data and are invalid, starting to fix indexes");
  // The text-index parameters live in the file emptied next. RepairTextParams has read or replaced
  // them, and the dirty flag has them written back.
  FTextParamsDirty = true;
  FDataTable->EmptyIndex();
  const uint8_t Secondaries = GetIndexCount();
  const int32_t Used = std::min(GetPhysicalRecordsUsed(), Run.RecordLimit);
  TSteppedProgress Progress(*this, Forced ? "Rebuilding indexes" : "Repairing indexes", GetProgressPercent());
  std::vector<uint8_t> Key(MaxKeySize);
  for (int32_t N = 1; N <= Used; ++N) {
    TRecordHold Hold(*this);
    int32_t ID = 0;
    try {
      if (!GetRecord(N, false, DirectionNone, Hold.Record, false)) RaiseCursorError(QORVEL_FILECORRUPT);
      uint8_t* Data = Hold.Record->Data();
      ID = GetRecordID(Data);
      if (GetRecordStatus(Data) != RecordFree) {
        // The record's number goes on it for its word keys (and its BLOB
        // reads), as a read for the cursor would give it.
        PutRecordNo(N, Data);
        try {
          // All unique indexes are tested before the first key is added, so a record that fails
          // leaves no key behind in any of them. As records come in physical order, the first
          // holder of a key stays: if 2 and 9 share a primary key, 9 is deleted.
          for (uint8_t P = 0; P <= Secondaries; ++P) {
            if (!IsUniqueIndex(P)) continue;
            RepairSelectIndex(P);
            if (FKeySize == 0) continue;
            GetKeyValues(Data, Key.data());
            if (CheckForKeyViolation(Key.data())) RaiseKeyViolationError();
          }
          for (uint8_t P = 0; P <= Secondaries; ++P) {
            RepairSelectIndex(P);
            if (FKeySize == 0) continue;
            GetKeyValues(Data, Key.data());
            AddIndexKey(Key.data(), N);
          }
          RepairSelectIndex(PhysicalIndexPos);
          if (HasTextIndex()) CreateTextIndexes(Data);
        } catch (const EQORVELEngineError& E) {
          // Only a key violation costs the record its place; any other error goes to the outer
          // handler, which logs it and moves on.
          if (E.ErrorCode != QORVEL_KEYVIOL) throw;
          RepairSelectIndex(PhysicalIndexPos);
          DoLog("Error rebuilding index keys for " + RecordText(N, ID) + ", error fixed but physical record deleted");
          // The BLOB values are given up before the slot joins the free chain, while the record
          // still tells where they are.
          if (GetBlobFieldCount() > 0) {
            DeleteAllBlobs(Data);
            UpdateBlobSignatures(Data, true);
            FlushBlobBuffers();
            UpdateBlobBlocks(Data, false, true);
            FreeAllBlobs(false, true);
          }
          if (HasTextIndex()) RemoveTextIndexes(Data);
          SetNextFreeRecord(Hold.Record);
          Hold.Record->SetDirty(true);
          // The record no longer counts among those in use, as after any
          // delete.
          --Run.Count;
          DecTotalRecordCount();
        }
      }
    } catch (const std::exception& E) {
      DoLog("Unexpected error '" + std::string(E.what()) + "' during rebuild of index keys for " + RecordText(N, ID) +
            ", continuing with repair");
    }
    Hold.Release();
    try {
      RepairSelectIndex(PhysicalIndexPos);
    } catch (const std::exception&) {
    }
    Progress.At(N, Used);
  }
  Progress.Finish();
  // A rebuild that was asked for is no finding and leaves Result alone.
  if (!Forced) {
    DoLog("Invalid indexes fixed");
    Run.Result = false;
  }
}

// -- Header counters ----------------------------------------------------------------------------------

void TDataCursor::RepairCounters(TRepairRun& Run) {
  if (Run.VerifyOnly) {
    // N started from the header and moved on with each substitute ID, so it must not lie below the
    // highest ID met. The largest int32 is refused too, as no higher ID could follow.
    if (Run.N < Run.MaxID || Run.N == INT32_MAX) {
      DoLog("Invalid next available record ID of " + std::to_string(Run.N));
      Run.Result = false;
    }
  } else {
    const int32_t Last = GetLastRecordID();
    // HeaderN is tested for the largest value because Last may have moved on since, when the
    // record pass gave out new IDs. If the header says 40 and a record carries 57, the counter is
    // set to 57.
    if (Last < Run.MaxID || Run.HeaderN == INT32_MAX) {
      DoLog("Invalid next available record ID of " + std::to_string(Last) + ", error fixed");
      SetLastRecordID(Run.MaxID);
      Run.Result = false;
    }
  }
  const int32_t LastAuto = GetLastAutoIncID();
  // The same rule as for record IDs: the counter may not lie below the highest value stored in any
  // live record.
  if (LastAuto < Run.MaxAuto || LastAuto == INT32_MAX) {
    DoLog("Invalid next available auto-increment value of " + std::to_string(LastAuto) + Run.Fixed());
    if (!Run.VerifyOnly) SetLastAutoIncID(Run.MaxAuto);
    Run.Result = false;
  }
  const int32_t Total = GetTotalRecordCount();
  if (Total != Run.Count) {
    // After recovering, a different count is expected and logged in milder words, yet Result turns
    // false here as well.
    if (Run.Recover) {
      DoLog("Record count adjusted to reflect undeleted records");
      if (!Run.VerifyOnly) SetTotalRecordCount(Run.Count);
    } else {
      DoLog("Invalid total record count of " + std::to_string(Total) + Run.Fixed());
      if (!Run.VerifyOnly) SetTotalRecordCount(Run.Count);
    }
    Run.Result = false;
  }
}

// -- Remote ------------------------------------------------------------------------------------------

void TDataCursor::RemoteRepairTable(bool VerifyOnly, bool FixBlobSignatures, bool SendProgress, bool SendLog,
                                    bool ForceIndexRebuild, bool& Result) {
  // The server unpacks the values in the order packed here, so the order is part of the request's
  // format. What comes back is the verdict alone.
  RemoteRequest(
      REQUEST_REPAIRTABLE, false,
      [&] {
        PackString(FTableName);
        PackBoolean(VerifyOnly);
        PackBoolean(FixBlobSignatures);
        PackBoolean(SendProgress);
        PackBoolean(SendLog);
        PackBoolean(ForceIndexRebuild);
      },
      [&] { Result = UnpackBoolean(); });
}

}  // namespace qorvel
