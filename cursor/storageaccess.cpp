// Every page, record and block a cursor reaches goes through here, to its
// table's caches with the cursor as their client: the current index chooses
// the root, the free chains keep their rules, and computed fields are
// evaluated against a record.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "expr/evaluator.h"
#include "expr/exptoken.h"
#include "foundation/datatypes.h"
#include "storage/blobfile.h"
#include "storage/datafile.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

// Computed fields are evaluated by the expression language's evaluator
// unless a test installs its own.
class TEvaluatorEvaluation final : public TExpressionEvaluation {
public:
  void EvaluateExpressionToken(TExpToken* Tree, uint8_t* RecordBuffer, void* ClientData,
                               pEvaluateFieldCallback FieldCallback, int32_t LocaleID) override {
    qorvel::EvaluateExpressionToken(Tree, RecordBuffer, ClientData, FieldCallback, static_cast<uint32_t>(LocaleID));
  }
};
TEvaluatorEvaluation GEvaluatorEvaluation;

std::atomic<TExpressionEvaluation*> GEvaluation{&GEvaluatorEvaluation};
std::atomic<TCalculatedBlobReader*> GBlobReader{nullptr};

int32_t LoadInt32(const uint8_t* P) {
  int32_t V;
  std::memcpy(&V, P, 4);
  return V;
}
void StoreInt32(int32_t V, uint8_t* P) { std::memcpy(P, &V, 4); }

bool ReadCalculatedField(void* ClientData, uint8_t* RecordBuffer, TExpToken* Token) {
  return static_cast<TDataCursor*>(ClientData)->EvaluateCalculatedFieldData(RecordBuffer, Token);
}

// A BLOB column's value for an expression: read whole, memos with a closing
// 0 byte. Out of line, so that the reads of the other types stay small.
// Only the BLOB reader may come back into the field reads (a computed
// field it reads through): the guard covers it alone.
[[gnu::noinline]] void ReadBlobValue(TDataCursor& C, uint16_t FieldNum, uint8_t* RecordBuffer, TExpToken* Token,
                                     bool IsNull) {
  C.SetCalculatingFields(true);
  struct TClear {
    TDataCursor& Cursor;
    ~TClear() { Cursor.SetCalculatingFields(false); }
  } Clear{C};
  const bool Memo = Token->FSubType == QORVEL_MEMO;
  if (IsNull) {
    Token->SetDataSize(Memo ? 1 : 0);
    if (Memo) Token->Value()[0] = 0;
    return;
  }
  std::vector<uint8_t> Bytes;
  if (TCalculatedBlobReader* Reader = GBlobReader.load()) Bytes = Reader->ReadBlob(C, FieldNum, RecordBuffer);
  Token->SetDataSize(int32_t(Bytes.size()) + (Memo ? 1 : 0));
  if (!Bytes.empty()) std::memcpy(Token->Value(), Bytes.data(), Bytes.size());
  if (Memo) Token->Value()[Bytes.size()] = 0;
}

}  // namespace

TExpressionEvaluation* SetExpressionEvaluation(TExpressionEvaluation* Evaluation) {
  return GEvaluation.exchange(Evaluation);
}
TExpressionEvaluation* GetExpressionEvaluation() { return GEvaluation.load(); }
TCalculatedBlobReader* SetCalculatedBlobReader(TCalculatedBlobReader* Reader) { return GBlobReader.exchange(Reader); }

// -- The cache's questions ---------------------------------------------------------------------

bool TDataCursor::GetStrictChangeDetection() {
  TDataSession* S = GetDataSession();
  return S != nullptr && S->FStrictChangeDetection;
}

bool TDataCursor::InternalReadLockTable() {
  if (FExclusive || FMarkedReadOnly) return false;
  return FDataTable->ReadLockTable();
}

int32_t TDataCursor::GetNumReadAheadRecords(int32_t Count, uint8_t Direction) {
  int32_t Wanted = Count;
  if (FWholeTablePass && Direction == DirectionForward)
    Wanted = Count;  // every record after this one is read next
  else if (!GetIsPhysicalNavigation() && FCurrentPage && FCurrentPage->GetNumberOfKeys() > 0 && FCurKeyCounter >= 1 &&
      FCurKeyCounter <= FCurrentPage->GetNumberOfKeys())
    Wanted = CountSequentialRecords(FCurrentPage.get(), Count, Direction, FCurKeyCounter);
  else if (GetIsPhysicalNavigation() && GetFilterSetPending() && Direction == DirectionForward)
    Wanted = Count;  // every record past a pending scan's frontier is read next
  else if (GetIsPhysicalNavigation() && FFilterBitmap)
    Wanted = CountSequentialPhysicalRecords(Count, Direction);
  const int32_t Result = std::max(FReadAheadRecords, std::min(Count, Wanted));
  ++FTotalReadAheads;
  FTotalSizeReadAheads += Result;
  return Result;
}

int32_t TDataCursor::GetNumReadAheadBlocks(int32_t Count) { return std::min(FReadAheadBlocks, Count); }

// -- Pages --------------------------------------------------------------------------------------

void TDataCursor::CheckPageNumber(int32_t PageNumber) const {
  if (PageNumber < 1 || PageNumber > FDataTable->GetPhysicalPagesUsed()) RaiseCursorError(QORVEL_INDEXCORRUPT);
}

int32_t TDataCursor::GetDataRootPageNumber() const { return FDataTable->GetDataRootPageNumber(TextIndexSlot); }
void TDataCursor::SetDataRootPageNumber(int32_t Value) { FDataTable->SetDataRootPageNumber(TextIndexSlot, Value); }

bool TDataCursor::GetPage(int32_t PageNumber, TPage*& Page) {
  // A descent takes a page or two per level for every key: the check and
  // the lookup go straight to the index file's cache, inlined here.
  TIndexFile& File = FDataTable->IndexFile();
  if (PageNumber < 1 || PageNumber > File.GetIOBlocksUsed()) [[unlikely]]
    RaiseCursorError(QORVEL_INDEXCORRUPT);
  TBuffer* Buffer = nullptr;
  const bool Got = File.GetBuffer(this, FIndexPos, PageNumber, false, ReadAheadNone, Buffer);
  Page = static_cast<TPage*>(Buffer);
  return Got;
}

bool TDataCursor::GetDataPage(int32_t PageNumber, TPage*& Page) {
  CheckPageNumber(PageNumber);
  return FDataTable->GetPage(this, TextIndexSlot, PageNumber, Page);
}

bool TDataCursor::GetRootPage(TPage*& Page, bool& Restart) {
  Page = nullptr;
  Restart = false;
  const int32_t Root = GetRootPageNumber();
  if (Root == 0) return false;
  if (!GetPage(Root, Page)) {
    Restart = true;
    return false;
  }
  const uint8_t Type = Page->GetPageType();
  if ((Type != PageTypeRoot && Type != PageTypeRootLeaf) || Page->GetNumberOfKeys() == 0) {
    PutPage(Page);
    Page = nullptr;
    RaiseCursorError(QORVEL_INDEXCORRUPT);
  }
  return true;
}

bool TDataCursor::GetDataRootPage(TPage*& Page) {
  // A change under the cursor drops the caches; the root number is read
  // anew. Another process can only change it so often.
  int Attempts = 0;
  for (;;) {
    NoteAttempt(Attempts);
    Page = nullptr;
    const int32_t Root = GetDataRootPageNumber();
    if (Root == 0) return false;
    if (!GetDataPage(Root, Page)) continue;
    if (Page->GetPageType() != PageTypeData) {
      PutPage(Page);
      Page = nullptr;
      RaiseCursorError(QORVEL_INDEXCORRUPT);
    }
    return true;
  }
}

// -- Free chains --------------------------------------------------------------------------------

bool TDataCursor::GetNextFreePage(TPage*& Page) {
  const int32_t Head = GetNextFreePageNumber();
  if (!FDataTable->GetPage(this, FIndexPos, Head, Page)) return false;
  SetNextFreePageNumber(Page->GetRightNumber());
  Page->Initialize(FIndexPos);
  return true;
}

bool TDataCursor::GetNextFreeDataPage(TPage*& Page) {
  const int32_t Head = GetNextFreePageNumber();
  if (!FDataTable->GetPage(this, TextIndexSlot, Head, Page)) return false;
  SetNextFreePageNumber(Page->GetRightNumber());
  Page->Initialize(TextIndexSlot);
  return true;
}

void TDataCursor::SetNextFreePage(TPage* Page) {
  const int32_t Head = GetNextFreePageNumber();
  Page->SetRightNumber(Head == FDataTable->GetPhysicalPagesUsed() + 1 ? 0 : Head);
  Page->SetNumberOfKeys(0);
  SetNextFreePageNumber(Page->Number());
}

bool TDataCursor::GetNextFreeRecord(TRecord*& Record, bool* Fresh) {
  if (Fresh != nullptr) *Fresh = false;
  const int32_t Head = GetNextFreeRecordNumber();
  // With no free record in the chain the head is the new record at the end
  // of the file, which the cache makes without looking for it.
  TDataFile& File = FDataTable->DataFile();
  bool Made = false;
  if (Head == File.GetNextEndingRecord()) {
    TBuffer* Buffer = nullptr;
    const bool Got = File.GetEndBuffer(this, 0, Head, Buffer, &Made);
    Record = static_cast<TRecord*>(Buffer);
    if (!Got) return false;
  } else if (!FDataTable->GetRecord(this, Head, false, ReadAheadNone, Record)) {
    return false;
  }
  // A record made new is no free one: it links to nothing.
  SetNextFreeRecordNumber(Made ? 0 : Record->GetNextFreeNumber());
  if (Fresh != nullptr) *Fresh = Made;
  Record->SetOriginalNumber(Head);
  return true;
}

void TDataCursor::SetNextFreeRecord(TRecord* Record) {
  Record->SetStatus(RecordFree);
  if (FCachedUpdates) return;
  const int32_t Head = GetNextFreeRecordNumber();
  Record->SetNextFreeNumber(Head == FDataTable->GetPhysicalRecordsUsed() + 1 ? 0 : Head);
  SetNextFreeRecordNumber(Record->Number());
}

bool TDataCursor::GetNextFreeBlock(TBlock*& Block) {
  const int32_t Head = GetNextFreeBlockNumber();
  if (!GetBlock(Head, false, 1, Block)) return false;
  SetNextFreeBlockNumber(Block->GetNextNumber());
  Block->Initialize(0);
  return true;
}

// -- Records and blocks ---------------------------------------------------------------------------

bool TDataCursor::GetRecord(int32_t RecordNumber, bool ReadAhead, uint8_t Direction, TRecord*& Record, bool Stamp) {
  TBuffer* Buffer = nullptr;
  const bool Got = FDataTable->DataFile().GetBuffer(this, 0, RecordNumber, ReadAhead, Direction, Buffer);
  Record = static_cast<TRecord*>(Buffer);
  if (!Got) return false;
  if (Stamp && !FCachedUpdates && Record->GetStatus() != RecordFree) Record->SetOriginalNumber(RecordNumber);
  Record->SetSize(std::max<int32_t>(FRecordSize, Record->Size()));
  return true;
}

namespace {

[[gnu::always_inline]] inline void StampRecord(const TDataCursor& Cursor, int32_t RecordNumber, TRecord* Record) {
  if (!Cursor.CachedUpdates() && Record->GetStatus() != RecordFree) Record->SetOriginalNumber(RecordNumber);
  Record->SetSize(std::max<int32_t>(Cursor.RecordSize(), Record->Size()));
}

// The object and the bytes of a buffer a few steps on (beside each other
// in a cache slot: the object, rounded up to a line, then the record), so
// that the step that reaches it does not wait; a record past a few lines
// brings the rest along as it is read.
constexpr int32_t StepPrefetchDistance = 8;
void PrefetchBuffer(const TDataCursor& C, const TBuffer* Buffer) {
  const size_t Slot = (sizeof(TRecord) + 63) / 64 * 64 + size_t(C.RecordSize());
  const size_t Lines = std::min<size_t>((Slot + 63) / 64, 8);
  const uint8_t* Object = reinterpret_cast<const uint8_t*>(Buffer);
  for (size_t Line = 0; Line < Lines; ++Line) PrefetchLine(Object + 64 * Line);
}

// Size bytes from From into both To and Also, read once. To and Also may
// be the same memory; neither overlaps From.
[[gnu::always_inline]] inline void CopyToBoth(uint8_t* To, uint8_t* Also, const uint8_t* From, size_t Size) {
  constexpr size_t Chunk = 16;
  if (Size < Chunk) {
    std::memcpy(To, From, Size);
    std::memcpy(Also, From, Size);
    return;
  }
  uint8_t Bytes[Chunk];
  for (size_t At = 0; At + Chunk <= Size; At += Chunk) {
    std::memcpy(Bytes, From + At, Chunk);
    std::memcpy(To + At, Bytes, Chunk);
    std::memcpy(Also + At, Bytes, Chunk);
  }
  // The last chunk, overlapping the one before where Size is not a
  // multiple of it.
  std::memcpy(Bytes, From + Size - Chunk, Chunk);
  std::memcpy(To + Size - Chunk, Bytes, Chunk);
  std::memcpy(Also + Size - Chunk, Bytes, Chunk);
}

// HandedOutRecord's work, inlined into the steps that use it.
[[gnu::always_inline]] inline TRecord* RunRecord(TDataCursor& C, TDataFile& File, int32_t RecordNumber) {
  if (C.StepRunToken() != File.HandOutToken()) return nullptr;
  // The entry of this record: by its distance from the first in a run of
  // consecutive numbers (a physical step may pass over hidden records),
  // else the one after the last step's, or the last step's again.
  int64_t At;
  if (C.StepRunStride() != 0) {
    At = (int64_t(RecordNumber) - C.StepRunNumbers()[0]) * C.StepRunStride();
    if (At < 0 || At >= C.StepRunCount()) return nullptr;
  } else {
    At = int64_t(C.StepRunAt()) + 1;
    if (At >= C.StepRunCount() || C.StepRunNumbers()[size_t(At)] != RecordNumber) At = C.StepRunAt();
    if (At < 0 || At >= C.StepRunCount() || C.StepRunNumbers()[size_t(At)] != RecordNumber) return nullptr;
  }
  TBuffer* Buffer = C.StepRunBuffers()[size_t(At)];
  if (Buffer->Number() != RecordNumber) [[unlikely]]
    return nullptr;
  File.TakeHandedOut(Buffer);
  TRecord* Record = static_cast<TRecord*>(Buffer);
  StampRecord(C, RecordNumber, Record);
  C.SetStepRunAt(int32_t(At));
  if (At + StepPrefetchDistance < C.StepRunCount())
    PrefetchBuffer(C, C.StepRunBuffers()[size_t(At + StepPrefetchDistance)]);
  return Record;
}

// TakeCurrentRecord's work, inlined into the physical step.
[[gnu::always_inline]] inline bool TakeRecord(TDataCursor& C, TRecord* Record, uint8_t* CopyTo) {
  // The whole record is replaced: a pending read of it is dropped.
  TRecord* Current = C.CurrentRecord().ForWrite();
  const int32_t Count = std::min(Current->Size(), Record->Size());
  const int32_t RecordSize = C.RecordSize();
  if (CopyTo != nullptr && !C.HasExpressionFields() && Count >= RecordSize) [[likely]] {
    // The cursor's copy as TRecord takes one (the flag, the number, the
    // bytes both hold), its first FRecordSize bytes read once for both
    // copies.
    Current->SetDirty(Record->IsDirty());
    Current->SetNumber(Record->Number());
    CopyToBoth(Current->Data(), CopyTo, Record->Data(), size_t(RecordSize));
    if (Count > RecordSize) [[unlikely]]
      std::memcpy(Current->Data() + RecordSize, Record->Data() + RecordSize, size_t(Count - RecordSize));
    C.DataTable()->DataFile().PutBuffer(Record);
    return true;
  }
  if (CopyTo == nullptr && !C.HasExpressionFields() && Count >= RecordSize) [[likely]] {
    // The cursor's copy alone (a step that hands out no record), as
    // TRecord::Copy makes it.
    Current->SetDirty(Record->IsDirty());
    Current->SetNumber(Record->Number());
    std::memcpy(Current->Data(), Record->Data(), size_t(Count));
    C.DataTable()->DataFile().PutBuffer(Record);
    return false;
  }
  Current->Copy(*Record);
  // Both copies read the cached bytes: the caller's does not wait for the
  // cursor's to land.
  const bool Direct = CopyTo != nullptr && !C.HasExpressionFields() && C.CurrentRecord()->Size() >= RecordSize;
  if (Direct) std::memcpy(CopyTo, Record->Data(), size_t(RecordSize));
  C.PutRecord(Record);
  if (C.HasExpressionFields()) C.CalculateExpressionFields(C.CurrentRecord()->Data());
  if (CopyTo != nullptr && !Direct) std::memcpy(CopyTo, C.CurrentRecord()->Data(), size_t(RecordSize));
  return CopyTo != nullptr;
}

}  // namespace

TRecord* TDataCursor::HandedOutRecord(int32_t RecordNumber) {
  return RunRecord(*this, FDataTable->DataFile(), RecordNumber);
}

bool TDataCursor::TakeCurrentRecord(TRecord* Record, uint8_t* CopyTo) { return TakeRecord(*this, Record, CopyTo); }

bool TDataCursor::StepPhysicalRun(int32_t Step, uint8_t* CopyTo) {
  const int64_t Number = int64_t(FCurRecordNumber) + Step;
  const TDataBitmap& Bits = *FFilterBitmap;
  TDataFile& File = FDataTable->DataFile();
  // The data file's own count, called directly: the step reads it for
  // every record.
  if (Number < 1 || Number > Bits.BitCount() || Number > File.TDataFile::GetIOBlocksUsed() ||
      !Bits.BitSet(int32_t(Number)))
    return false;
  TRecord* Record = RunRecord(*this, File, int32_t(Number));
  if (Record == nullptr) [[unlikely]] {
    // The record just past a run of consecutive numbers that the steps
    // walked to its end: the next run is handed out here when its first
    // buffer is cached, rather than after the general path's lookup. A
    // record that is not cached is read (with read-ahead) by that path.
    const bool WalkedToEnd = FStepRunToken == File.HandOutToken() && FStepRunStride == Step && FStepRunCount > 0 &&
                             FStepRunAt == FStepRunCount - 1 &&
                             Number == int64_t(FStepRunNumbers[0]) + int64_t(FStepRunCount) * Step;
    if (!WalkedToEnd || File.FindBuffer(int32_t(Number)) == nullptr) return false;
    HandOutStepRecords(int32_t(Number), Step > 0 ? DirectionForward : DirectionBackward);
    Record = RunRecord(*this, File, int32_t(Number));
    if (Record == nullptr) return false;
  }
  // The index slot of the record as far on in the next run as this one is
  // in its own, once per line of slots: the next run's lookups then find
  // them cached, fetched at the pace of the steps.
  if ((FStepRunAt & 3) == 0) File.PrefetchIndexSlot(int32_t(uint32_t(Number) + uint32_t(FStepRunCount * Step)));
  FCurRecordNumber = int32_t(Number);
  FBOF = FEOF = false;
  TakeRecord(*this, Record, CopyTo);
  return true;
}

bool TDataCursor::GetStepRecord(int32_t RecordNumber, uint8_t Direction, TRecord*& Record) {
  Record = HandedOutRecord(RecordNumber);
  if (Record != nullptr) return true;
  if (!GetRecord(RecordNumber, true, Direction, Record, true) && !GetRecord(RecordNumber, true, Direction, Record, true))
    return false;
  HandOutStepRecords(RecordNumber, Direction);
  return true;
}

void TDataCursor::HandOutStepPage(TPage* Page) {
  FStepPage = Page;
  FStepPageToken = FDataTable->IndexFile().HandOutToken();
}

TPage* TDataCursor::HandedOutPage(int32_t Number) {
  TIndexFile& File = FDataTable->IndexFile();
  if (FStepPage == nullptr || FStepPageToken != File.HandOutToken() || FStepPage->Number() != Number) return nullptr;
  File.TakeHandedOut(FStepPage);
  return FStepPage;
}

void TDataCursor::HandOutStepRecords(int32_t RecordNumber, uint8_t Direction) {
  TDataFile& File = FDataTable->DataFile();
  // A run walked to its end asks for a longer one; a run left early (the
  // steps jumped, or turned) for a short one.
  if (FStepRunToken != 0 && FStepRunCount > 0 && FStepRunAt == FStepRunCount - 1)
    FStepRunWanted = std::min(MaxStepRun, FStepRunWanted * 2);
  else
    FStepRunWanted = MinStepRun;
  const int32_t Step = Direction == DirectionBackward ? -1 : 1;
  int32_t Count = 0;
  if (GetIsPhysicalNavigation()) {
    const int32_t Used = FDataTable->GetPhysicalRecordsUsed();
    if (RecordNumber >= 1 && RecordNumber <= Used)
      Count = std::min(FStepRunWanted, Step > 0 ? Used - RecordNumber + 1 : RecordNumber);
    // The index slots of the next run are fetched by the steps through
    // this one, a line at a time (StepPhysicalRun): fetched all at once
    // here they would hold up this run's own lookups.
    FStepRunNumbers[0] = RecordNumber;
    FStepRunStride = Step;
  } else {
    // The entries of the cursor's copy of the leaf from the current one on
    // (the cache's page while the copy is still to be made); only their
    // record numbers matter, and each step checks its own.
    TPage* Page = FCurrentPage.Peek();
    const int32_t Keys = Page != nullptr ? Page->GetNumberOfKeys() : 0;
    FStepRunNumbers[size_t(Count++)] = RecordNumber;
    if (FCurKeyCounter >= 1 && FCurKeyCounter <= Keys && Page->GetRecordNumber(FCurKeyCounter) == RecordNumber) {
      int32_t K = FCurKeyCounter + Step;
      bool Consecutive = true;
      for (; Count < FStepRunWanted && K >= 1 && K <= Keys; K += Step) {
        const int32_t Number = Page->GetRecordNumber(K);
        Consecutive = Consecutive && int64_t(Number) == int64_t(RecordNumber) + int64_t(Count) * Step;
        FStepRunNumbers[size_t(Count++)] = Number;
      }
      // The index slots of the leaf's entries after the run (as many as the
      // next run may want); records that follow the keys share their lines.
      const int32_t Next = std::min(MaxStepRun, FStepRunWanted * 2);
      if (Consecutive && K >= 1 && K <= Keys) {
        File.PrefetchIndexRun(Page->GetRecordNumber(K), std::min(Next, Step > 0 ? Keys - K + 1 : K), Step);
      } else {
        for (int32_t Ahead = 0; Ahead < Next && K >= 1 && K <= Keys; K += Step, ++Ahead)
          File.PrefetchIndexSlot(Page->GetRecordNumber(K));
      }
      // Keys whose records follow each other are found as a physical run's.
      FStepRunStride = Consecutive ? Step : 0;
    } else {
      FStepRunStride = 0;
    }
  }
  FStepRunCount = FStepRunStride != 0 ? File.FindCachedRun(RecordNumber, Count, Step, FStepRunBuffers.data())
                                      : File.FindCachedBuffers(FStepRunNumbers.data(), Count, FStepRunBuffers.data());
  FStepRunAt = 0;
  FStepRunToken = FStepRunCount > 0 ? File.HandOutToken() : 0;
  for (int32_t K = 1; K <= StepPrefetchDistance && K < FStepRunCount; ++K)
    PrefetchBuffer(*this, FStepRunBuffers[size_t(K)]);
}

bool TDataCursor::GetBlock(int32_t BlockNumber, bool ReadAhead, int32_t BlocksWanted, TBlock*& Block) {
  FReadAheadBlocks = BlocksWanted;
  return FDataTable->GetBlock(this, BlockNumber, ReadAhead, ReadAheadForward, Block);
}

// -- Record headers and BLOB signatures --------------------------------------------------------------


namespace {

const TFieldDefinition* BlobField(TDataCursor& Cursor, uint16_t FieldNum, bool UsePhysicalFields) {
  const TFieldDefinition* Definition = nullptr;
  if (UsePhysicalFields)
    Definition = Cursor.DataTable()->GetFieldDefinitionByNumber(FieldNum);
  else if (FieldNum >= 1 && FieldNum <= Cursor.FieldCount())
    Definition = Cursor.FieldDefinitions()[FieldNum - 1].get();
  if (Definition == nullptr) Cursor.RaiseCursorError(QORVEL_INVALIDFIELDNAME);
  return Definition;
}

}  // namespace

int32_t TDataCursor::GetBlobSignature(uint16_t FieldNum, const uint8_t* RecordBuffer, bool UsePhysicalFields) {
  return LoadInt32(RecordBuffer + BlobField(*this, FieldNum, UsePhysicalFields)->Offset + 5);
}
void TDataCursor::PutBlobSignature(uint16_t FieldNum, uint8_t* RecordBuffer, int32_t BlobSignature,
                                   bool UsePhysicalFields) {
  StoreInt32(BlobSignature, RecordBuffer + BlobField(*this, FieldNum, UsePhysicalFields)->Offset + 5);
}
void TDataCursor::ResetBlobNull(uint16_t FieldNum, uint8_t* RecordBuffer, bool UsePhysicalFields) {
  RecordBuffer[BlobField(*this, FieldNum, UsePhysicalFields)->Offset] = 1;
}

void TDataCursor::IncCurIndexLevel() {
  if (FCurIndexLevel >= MaxIndexLevels) RaiseCursorError(QORVEL_INDEXCORRUPT);
  ++FCurIndexLevel;
}
void TDataCursor::DecCurIndexLevel() {
  if (FCurIndexLevel > 1) --FCurIndexLevel;
}

// -- Header values, open or closed -----------------------------------------------------------------

namespace {

TDataHeader ClosedHeader(TDataCursor& Cursor) {
  TDataHeader Header;
  std::string Password;
  Cursor.GetDataHeader(Header, Password);
  return Header;
}

}  // namespace

int32_t TDataCursor::GetLastAutoIncID() {
  return FIsOpen ? FDataTable->GetLastAutoIncID() : int32_t(ClosedHeader(*this).LastAutoIncID);
}
int32_t TDataCursor::GetBlobBlockSize() {
  return FIsOpen ? FDataTable->GetBlobBlockSize() : int32_t(ClosedHeader(*this).BlobBlockSize);
}
int32_t TDataCursor::GetIndexPageSize() {
  return FIsOpen ? FDataTable->GetIndexPageSize() : int32_t(ClosedHeader(*this).IndexPageSize);
}
int32_t TDataCursor::GetLocaleID() { return FIsOpen ? FLocaleID : int32_t(ClosedHeader(*this).LocaleID); }
uint16_t TDataCursor::GetUserMajorVersion() {
  return FIsOpen ? FDataTable->GetUserMajorVersion() : uint16_t(ClosedHeader(*this).UserMajorVersion);
}
uint16_t TDataCursor::GetUserMinorVersion() {
  return FIsOpen ? FDataTable->GetUserMinorVersion() : uint16_t(ClosedHeader(*this).UserMinorVersion);
}
std::string TDataCursor::GetVersionNum() {
  return VersionToStr(FIsOpen ? FDataTable->GetVersionNum() : ClosedHeader(*this).VersionNum);
}

// -- Computed fields ---------------------------------------------------------------------------------

void TDataCursor::CalculateExpressionFields(uint8_t* RecordBuffer) {
  if (!FHasExpressionFields || FCalculatingFields) return;
  TExpressionEvaluation* Evaluation = GetExpressionEvaluation();
  for (uint16_t I = 1; I <= FFieldCount; ++I) {
    TFieldDefinition* Definition = FFieldDefinitions[I - 1].get();
    if (Definition == nullptr || Definition->ExpressionField == 0 || Definition->ExpressionTokens == nullptr)
      continue;
    TExpToken* Root = Definition->ExpressionTokens;
    bool IsNull = true;
    if (Evaluation != nullptr) {
      Evaluation->EvaluateExpressionToken(Root, RecordBuffer, this, ReadCalculatedField, FLocaleID);
      IsNull = Root->FIsNull;
    }
    // The computed value goes where the field's definition puts it: a null
    // flag and at most DataSize value bytes, inside the record buffer.
    const int32_t Offset = Definition->Offset;
    const int32_t Size = Definition->DataSize;
    if (Offset < 0 || Offset + 1 + Size > FRecordSize) RaiseCursorError(QORVEL_FILECORRUPT);
    std::memset(RecordBuffer + Offset + 1, 0, size_t(Size));
    RecordBuffer[Offset] = IsNull ? 0 : 1;
    if (!IsNull && Root->Value() != nullptr)
      std::memcpy(RecordBuffer + Offset + 1, Root->Value(), size_t(std::min(Size, Root->DataSize())));
  }
}

bool TDataCursor::EvaluateCalculatedFieldData(uint8_t* RecordBuffer, TExpToken* Token) {
  if (FCalculatingFields) return true;
  // Field numbers are mostly the fields' positions: the search by number
  // (once per field and record of a filter scan) runs only where they
  // differ, and the position it would note is noted here.
  const uint16_t Number = Token->FFieldNumber;
  TFieldDefinition* Definition = FDataTable->GetFieldDefinitionByPos(Number);
  if (Definition == nullptr || Definition->FieldNum != Number) [[unlikely]]
    Definition = FDataTable->GetFieldDefinitionByNumber(Number);
  else if (Number != RecordIDFieldNum && Number != RecordHashFieldNum && Definition->FieldPos != Number) [[unlikely]]
    Definition->FieldPos = Number;
  if (Definition == nullptr) [[unlikely]]
    RaiseCursorError(QORVEL_INVALIDFIELDNAME);
  // The record ID and hash stand in the record's header: always present,
  // their bytes at the offset itself with no null flag before them.
  const bool Pseudo = Number == RecordIDFieldNum || Number == RecordHashFieldNum;
  const int32_t Offset = Definition->Offset;
  const int32_t Size = Definition->DataSize;
  const int32_t ValueAt = Pseudo ? Offset : Offset + 1;
  if (Offset < 0 || ValueAt + Size > FDataTable->GetRecordSize()) [[unlikely]]
    RaiseCursorError(QORVEL_FILECORRUPT);
  const bool IsNull = !Pseudo && RecordBuffer[Offset] == 0;
  const uint8_t* From = RecordBuffer + ValueAt;
  switch (Token->FDataType) {
    case QORVEL_BLOB:
      ReadBlobValue(*this, Definition->FieldNum, RecordBuffer, Token, IsNull);
      break;
    case QORVEL_STRING: {
      const char* Text = reinterpret_cast<const char*>(From);
      const size_t Length = IsNull ? 0 : strnlen(Text, size_t(Size));
      Token->SetDataSize(int32_t(Length) + 1);
      if (Length > 0) std::memcpy(Token->Value(), Text, Length);
      Token->Value()[Length] = 0;
      break;
    }
    default:
      Token->SetDataSize(Size);
      // The common widths as single moves.
      switch (Size) {
        case 2: std::memcpy(Token->Value(), From, 2); break;
        case 4: std::memcpy(Token->Value(), From, 4); break;
        case 8: std::memcpy(Token->Value(), From, 8); break;
        default:
          if (Size > 0) std::memcpy(Token->Value(), From, size_t(Size));
          break;
      }
      break;
  }
  Token->FIsNull = IsNull;
  return true;
}

}  // namespace qorvel
