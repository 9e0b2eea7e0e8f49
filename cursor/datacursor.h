// One cursor on one open table or result set of a database, local or remote.
// Components, the SQL engine and the database server drive tables only
// through it. A local cursor works on the shared table state of its table
// (TDataTable) and is the buffer cache's client for every block it asks for;
// a remote cursor forwards each operation to a cursor of the same class on
// the server, named by FRemoteID.
//
// This header holds the cursor's whole data model. The operations live in one
// source file per concern: open.cpp (life, naming, field definitions,
// callbacks, change detection), storageaccess.cpp (pages, records, blocks,
// free chains, record headers, computed fields), closedheader.cpp (the data
// header of an open or closed table), btreedescent.cpp (keys and descents),
// indexscan.cpp (searches and steps inside pages), positions.cpp (order,
// ends, skips, record numbers and counts).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cursor/btree/btree.h"
#include "cursor/btree/keycomparator.h"
#include "engine/files/cacheclient.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "foundation/bitmap.h"
#include "foundation/handleobjects.h"
#include "foundation/localestringlist.h"
#include "foundation/records.h"
#include "storage/datadirectory.h"
#include "storage/datatable.h"
#include "storage/page.h"
#include "storage/record.h"

namespace qorvel {

class TBlobBuffer;
class TBlock;
class EQORVELEngineError;
class TDataCursor;
class TExpToken;
class TExpressionParser;
class TExpressionVerifier;
class TFilter;
class TWireMessage;

// Callbacks of a cursor; a null function means none.
using pCursorSteppedProgressCallback = void (*)(void* ClientData, const std::string& Step, uint16_t PercentDone);
using pCursorLogCallback = void (*)(void* ClientData, const std::string& LogMessage);
using pCursorProgressCallback = void (*)(void* ClientData, uint16_t PercentDone);
using pCursorDataLostCallback = void (*)(void* ClientData, uint8_t Cause, const std::string& ContextInfo,
                                         bool& Continue, bool& StopAsking);
// Why a record is lost, as the data-lost callback is told (one byte).
enum TDataLossCause : uint8_t {
  dlUnknown = 0,
  dlKeyViolation = 1,
  dlValidityCheckFail = 2,
  dlFieldDeletion = 3,
  dlFieldConversion = 4,
};

// How a computed field's token tree is evaluated against a record: by the
// expression evaluator unless another evaluation is installed (tests); with
// none installed (null) computed fields stay null.
using pEvaluateFieldCallback = bool (*)(void* ClientData, uint8_t* RecordBuffer, TExpToken* FieldToken);
class TExpressionEvaluation {
public:
  virtual ~TExpressionEvaluation() = default;
  // Evaluates Tree, filling its field tokens through FieldCallback; the
  // result is in the root's value and null flag.
  virtual void EvaluateExpressionToken(TExpToken* Tree, uint8_t* RecordBuffer, void* ClientData,
                                       pEvaluateFieldCallback FieldCallback, int32_t LocaleID) = 0;
};
// The process's evaluation (null for none); returns the previous one.
TExpressionEvaluation* SetExpressionEvaluation(TExpressionEvaluation* Evaluation);
TExpressionEvaluation* GetExpressionEvaluation();
// Opens, reads and frees a BLOB value for a computed field: the BLOB code
// installs one; without it a present BLOB reads as empty.
class TCalculatedBlobReader {
public:
  virtual ~TCalculatedBlobReader() = default;
  virtual std::vector<uint8_t> ReadBlob(TDataCursor& Cursor, uint16_t FieldNum, const uint8_t* RecordBuffer) = 0;
};
TCalculatedBlobReader* SetCalculatedBlobReader(TCalculatedBlobReader* Reader);

// Navigation results that are not errors.
inline constexpr uint8_t DirectionNone = 0;
inline constexpr uint8_t DirectionForward = 1;
inline constexpr uint8_t DirectionBackward = 2;
inline constexpr uint8_t PhysicalIndexPos = 255;
inline constexpr int MaxIndexLevels = 64;
// Sequence numbers gathered from the counts of a damaged index may run past
// the int32 range; they wrap as unsigned numbers do instead.
inline int32_t WrapAdd(int32_t A, int32_t B) { return int32_t(uint32_t(A) + uint32_t(B)); }
inline int32_t WrapSub(int32_t A, int32_t B) { return int32_t(uint32_t(A) - uint32_t(B)); }
inline constexpr int MaxCursorFields = 1024;
inline constexpr size_t MaxTableName = 60;
// The scramble pair of the old (127-byte) data header's description and
// password; the upgrade of old tables reads them with the same pair.
inline constexpr uint8_t V123HeaderFirstSeed = 0x6B;
inline constexpr uint8_t V123HeaderSecondSeed = 0xD4;

// The cursor's current record. A delete leaves the cursor on the record
// after the one it took away, which the caller often never reads (the next
// step moves the cursor on): that record is then read only on first use.
// Every access through the holder reads a pending record first; a step that
// replaces the whole record takes it with ForWrite, which drops the pending
// read instead.
class TCurrentRecord {
public:
  explicit TCurrentRecord(TDataCursor* Owner) : FOwner(Owner) {}
  TCurrentRecord(const TCurrentRecord&) = delete;
  TCurrentRecord& operator=(const TCurrentRecord&) = delete;
  TCurrentRecord& operator=(std::unique_ptr<TRecord> Record) {
    FRecord = std::move(Record);
    FPending = 0;
    return *this;
  }
  void reset() {
    FRecord.reset();
    FPending = 0;
  }
  TRecord* get() const {
    if (FPending != 0) ReadPending();
    return FRecord.get();
  }
  TRecord* operator->() const { return get(); }
  TRecord& operator*() const { return *get(); }
  explicit operator bool() const { return FRecord != nullptr; }
  friend bool operator==(const TCurrentRecord& A, std::nullptr_t) { return A.FRecord == nullptr; }
  // The record to be overwritten whole: a pending read is dropped.
  TRecord* ForWrite() {
    FPending = 0;
    return FRecord.get();
  }
  // Record RecordNumber becomes the current record, read on first use.
  void Defer(int32_t RecordNumber) { FPending = RecordNumber; }
  bool Pending() const { return FPending != 0; }

private:
  void ReadPending() const;
  TDataCursor* FOwner;
  std::unique_ptr<TRecord> FRecord;
  mutable int32_t FPending = 0;
};

// The cursor's copy of the leaf its position stands on. Taking a position
// on a leaf of the cache names that page instead of copying it (after a
// write most steps never read the copy: the next write takes a new
// position): the holder keeps the page's number, its key count and the
// record number of the entry the position names, which answer the usual
// questions, and copies the page from the cache when anything else of it
// is first read. Until then the cache's page (read again from the file if
// it left the cache) is the one the copy would show while the index stamp
// stands as the holder kept it: a change of the index in between (another
// cursor's write, a transaction rolled back) raises it, and the copy then
// made holds the page as it stands, with the cursor kept on its own record
// and left to find its place again on its next access.
class TCurrentPage {
public:
  explicit TCurrentPage(TDataCursor* Owner) : FOwner(Owner) {}
  TCurrentPage(const TCurrentPage&) = delete;
  TCurrentPage& operator=(const TCurrentPage&) = delete;
  TCurrentPage& operator=(std::unique_ptr<TPage> Page) {
    FPage = std::move(Page);
    FPending = FBlank = false;
    return *this;
  }
  void reset() {
    FPage.reset();
    FPending = FBlank = false;
  }
  TPage* get() const {
    if (FPending) [[unlikely]]
      Fill();
    return FPage.get();
  }
  TPage* operator->() const { return get(); }
  TPage& operator*() const { return *get(); }
  explicit operator bool() const { return FPage != nullptr; }
  friend bool operator==(const TCurrentPage& A, std::nullptr_t) { return A.FPage == nullptr; }
  // The copy moved out whole, made first when it is still to be made.
  operator std::unique_ptr<TPage>() && {
    get();
    return std::move(FPage);
  }

  // The page's number and key count, and the record number of entry
  // KeyCounter (0 outside the entries), without making the copy for them.
  int32_t Number() const { return FPending ? FNumber : FPage->Number(); }
  int32_t NumberOfKeys() const { return FPending ? FKeys : FPage->GetNumberOfKeys(); }
  int32_t RecordNumberAt(int32_t KeyCounter) const {
    if (FPending) return KeyCounter == FCounter ? FRecord : PendingRecordNumberAt(KeyCounter);
    if (KeyCounter < 1 || KeyCounter > FPage->GetNumberOfKeys()) return 0;
    return FPage->GetRecordNumber(KeyCounter);
  }
  // Page (a leaf the caller holds from the cache) becomes the copy, made
  // when first read; KeyCounter is the entry the position stands on.
  void Defer(TPage& Page, int32_t KeyCounter, int32_t IndexStamp) {
    const int32_t Keys = Page.GetNumberOfKeys();
    DeferRead(Page.Number(), Keys, KeyCounter,
              KeyCounter >= 1 && KeyCounter <= Keys ? Page.GetRecordNumber(KeyCounter) : 0, IndexStamp);
  }
  // As Defer, from what the caller read of the page already: its number
  // and key count, and the record number of entry KeyCounter (0 outside the
  // entries).
  void DeferRead(int32_t Number, int32_t Keys, int32_t KeyCounter, int32_t Record, int32_t IndexStamp) {
    FNumber = Number;
    FKeys = Keys;
    FCounter = KeyCounter;
    FRecord = Record;
    FStamp = IndexStamp;
    FPending = true;
    FBlank = false;
  }
  bool Pending() const { return FPending; }
  // A page to read entries from that need not be the copy's (a guess each
  // use checks): while the copy is still to be made, the cache's page when
  // it holds it; the copy otherwise.
  TPage* Peek() const { return FPending ? CachedPage() : FPage.get(); }
  // The copy replaced whole, now (a copy still to be made is not).
  void CopyFrom(const TPage& Page) {
    FPending = FBlank = false;
    FPage->Copy(Page);
  }
  // As TPage::Initialize (the number stays), done when the page is first
  // read: a change of index does it twice a write, and the write's
  // position then takes another page.
  void Initialize(uint8_t DefinitionPos) {
    if (!FPending) FNumber = FPage->Number();
    FKeys = FCounter = FRecord = 0;
    FBlankPos = DefinitionPos;
    FPending = FBlank = true;
  }
  // The page object taken out without its contents (a copy still to be made
  // is forgotten): for a page that is set up afresh before it is read.
  std::unique_ptr<TPage> ReleaseUnread() {
    FPending = FBlank = false;
    return std::move(FPage);
  }

  // A copy still to be made, set aside with its page object and put back.
  struct TDeferred {
    bool Pending = false, Blank = false;
    uint8_t BlankPos = 0;
    int32_t Number = 0, Keys = 0, Counter = 0, Record = 0, Stamp = 0;
  };
  std::unique_ptr<TPage> SetAside(TDeferred& Deferred) {
    Deferred = {FPending, FBlank, FBlankPos, FNumber, FKeys, FCounter, FRecord, FStamp};
    FPending = FBlank = false;
    return std::move(FPage);
  }
  void PutBack(std::unique_ptr<TPage> Page, const TDeferred& Deferred) {
    FPage = std::move(Page);
    FPending = Deferred.Pending && FPage != nullptr;
    FBlank = FPending && Deferred.Blank;
    FBlankPos = Deferred.BlankPos;
    FNumber = Deferred.Number;
    FKeys = Deferred.Keys;
    FCounter = Deferred.Counter;
    FRecord = Deferred.Record;
    FStamp = Deferred.Stamp;
  }

private:
  void Fill() const;
  int32_t PendingRecordNumberAt(int32_t KeyCounter) const;
  TPage* CachedPage() const;
  TDataCursor* FOwner;
  std::unique_ptr<TPage> FPage;
  mutable bool FPending = false;
  // Pending as an empty page of the index at FBlankPos rather than a copy
  // of a cached one.
  mutable bool FBlank = false;
  uint8_t FBlankPos = 0;
  int32_t FNumber = 0, FKeys = 0, FCounter = 0, FRecord = 0, FStamp = 0;
};

class TDataCursor : public THandleObject, public TCacheClient, public TDirectoryCursor {
public:
  TDataCursor(TDataDirectory* Owner, bool NoRemoteCall);
  ~TDataCursor() override;
  TDataCursor(const TDataCursor&) = delete;
  TDataCursor& operator=(const TDataCursor&) = delete;

  // -- Life and naming (open.cpp) ----------------------------------------------------

  void Reset() override;
  void SetTableName(const std::string& Name);
  void SetErrorTableName(const std::string& Name);
  std::string GetProperTableName() const { return FErrorTableName.empty() ? FTableName : FErrorTableName; }
  std::string GetProperDataDirectoryName() const;
  TDataSession* GetDataSession() const { return FDataDirectory->DataSession(); }
  // Asked on every write: inline.
  bool GetIsRemote() const { return FDataDirectory->IsRemote(); }
  bool GetIsEncrypted() const;
  bool GetConnected() const;
  bool GetInTransaction() const { return FDataTable != nullptr && FDataTable->InTransaction(); }
  void OpenCursor(bool NoRemoteCall, bool InitializeOnly);
  void CloseCursor(bool FreeIfTemporary);
  void Refresh();
  void ForceRefresh();
  void GetPhysicalFields();
  void FreeFieldDefinitions();
  void FreeFilterKeys();
  bool SearchFilterKeys(const uint8_t* KeyBuffer, int32_t& Position);
  void SynchLastUpdateStamps();
  void CheckForCursorChanges();
  void CheckForChangeDetection();
  bool PerformChangeDetection();
  // Strict change detection: takes the table read lock and refreshes the
  // cursor on a change. ReadUnlockTable releases what it took.
  void ReadLockTable();
  void ReadUnlockTable();
  bool HasCallbackFilters() const;
  void CheckCallbacks(void* NewClientData) override;
  int32_t GetRemoteID() const override { return FRemoteID; }
  // After a rollback of the cursor's table: range, filters, counts and
  // position are found anew at once (positions.cpp).
  void TableRolledBack(TDataTable* Table) override;
  void DoProgress(uint16_t PercentDone);
  void DoSteppedProgress(const std::string& Step, uint16_t PercentDone);
  void DoLog(const std::string& LogMessage) override;
  void DoDataLost(uint8_t Cause, const std::string& ContextInfo, bool& Continue, bool& StopAsking);
  void SetSteppedProgressCallback(void* ClientData, pCursorSteppedProgressCallback Callback);
  void SetLogCallback(void* ClientData, pCursorLogCallback Callback);
  void SetProgressCallback(void* ClientData, pCursorProgressCallback Callback);
  void SetDataLostCallback(void* ClientData, pCursorDataLostCallback Callback);
  // The clear error of an operation whose remote form comes later.
  [[noreturn]] void RemoteNotAvailable(const char* Operation) const;
  [[noreturn]] void RaiseCursorError(uint16_t Code, const std::string& IndexName = "",
                                     const std::string& Message = "") const;

  // -- What the buffer cache asks (storageaccess.cpp) --------------------------------------

  bool GetStrictChangeDetection() override;
  bool InternalReadLockTable() override;
  int32_t GetNumReadAheadRecords(int32_t Count, uint8_t Direction) override;
  int32_t GetNumReadAheadBlocks(int32_t Count) override;

  // -- Storage access (storageaccess.cpp) -------------------------------------------------

  int32_t GetRootPageNumber() const { return FDataTable->GetRootPageNumber(FIndexPos); }
  void SetRootPageNumber(int32_t Value) { FDataTable->SetRootPageNumber(FIndexPos, Value); }
  int32_t GetDataRootPageNumber() const;
  void SetDataRootPageNumber(int32_t Value);
  // False when the table changed and the caller must start over. A page
  // number outside the index file raises the index corruption error.
  bool GetPage(int32_t PageNumber, TPage*& Page);
  bool GetDataPage(int32_t PageNumber, TPage*& Page);
  void PutPage(TPage* Page) { FDataTable->PutPage(Page); }
  void FreePage(std::unique_ptr<TPage>& Page) { Page.reset(); }
  std::unique_ptr<TPage> CreatePage() { return FDataTable->CreatePage(FIndexPos); }
  int32_t GetNextFreePageNumber() const { return FDataTable->GetNextFreePageNumber(); }
  void SetNextFreePageNumber(int32_t Value) { FDataTable->SetNextFreePageNumber(Value); }
  std::unique_ptr<TRecord> CreateRecord() { return FDataTable->CreateRecord(); }
  void FreeRecord(std::unique_ptr<TRecord>& Record) { Record.reset(); }
  void PutRecord(TRecord* Record) { FDataTable->PutRecord(Record); }
  int32_t GetNextFreeRecordNumber() const { return FDataTable->GetNextFreeRecordNumber(); }
  void SetNextFreeRecordNumber(int32_t Value) { FDataTable->SetNextFreeRecordNumber(Value); }
  int32_t GetNextFreeBlockNumber() const { return FDataTable->GetNextFreeBlockNumber(); }
  void SetNextFreeBlockNumber(int32_t Value) { FDataTable->SetNextFreeBlockNumber(Value); }
  void PutBlock(TBlock* Block) { FDataTable->PutBlock(Block); }
  int32_t GetLastRecordID() const { return FDataTable->GetLastRecordID(); }
  void SetLastRecordID(int32_t Value) { FDataTable->SetLastRecordID(Value); }
  int32_t GetNextRecordID() { return FDataTable->GetNextRecordID(); }
  void SetLastAutoIncID(int32_t Value) { FDataTable->SetLastAutoIncID(Value); }
  int32_t GetLastBlobSignature() const { return FDataTable->GetLastBlobSignature(); }
  void SetLastBlobSignature(int32_t Value) { FDataTable->SetLastBlobSignature(Value); }
  int32_t GetNextBlobSignature() { return FDataTable->GetNextBlobSignature(); }
  static uint8_t GetRecordStatus(const uint8_t* RecordBuffer) { return RecordBuffer[RecordStatusOffset]; }
  static void PutRecordStatus(uint8_t RecordStatus, uint8_t* RecordBuffer) {
    RecordBuffer[RecordStatusOffset] = RecordStatus;
  }
  // The record header's number, ID and hash, in the machine's order;
  // inline, as every write and read sets or reads them.
  static int32_t GetRecordNo(const uint8_t* RecordBuffer) { return LoadHeaderInt(RecordBuffer + RecordNumberOffset); }
  static void PutRecordNo(int32_t Value, uint8_t* RecordBuffer) {
    std::memcpy(RecordBuffer + RecordNumberOffset, &Value, sizeof(Value));
  }
  static int32_t GetRecordID(const uint8_t* RecordBuffer) { return LoadHeaderInt(RecordBuffer + RecordIDOffset); }
  static void PutRecordID(int32_t Value, uint8_t* RecordBuffer) {
    std::memcpy(RecordBuffer + RecordIDOffset, &Value, sizeof(Value));
  }
  static TMD5Digest GetRecordHash(const uint8_t* RecordBuffer) {
    TMD5Digest Hash;
    std::memcpy(&Hash, RecordBuffer + RecordHashOffset, sizeof(Hash));
    return Hash;
  }
  static void PutRecordHash(const TMD5Digest& Value, uint8_t* RecordBuffer) {
    std::memcpy(RecordBuffer + RecordHashOffset, &Value, sizeof(Value));
  }
  static int32_t LoadHeaderInt(const uint8_t* At) {
    int32_t Value;
    std::memcpy(&Value, At, 4);
    return Value;
  }
  int32_t GetBlobSignature(uint16_t FieldNum, const uint8_t* RecordBuffer, bool UsePhysicalFields);
  void PutBlobSignature(uint16_t FieldNum, uint8_t* RecordBuffer, int32_t BlobSignature, bool UsePhysicalFields);
  void ResetBlobNull(uint16_t FieldNum, uint8_t* RecordBuffer, bool UsePhysicalFields);
  void IncCurIndexLevel();
  void DecCurIndexLevel();
  int32_t GetIndexKeyCounter() const { return FIndexKeyCounters[FCurIndexLevel - 1]; }
  void SetIndexKeyCounter(int32_t Value) { FIndexKeyCounters[FCurIndexLevel - 1] = Value; }
  int32_t GetParentNumber() const { return FParentPages[FCurIndexLevel - 1]; }
  void SetParentNumber(int32_t Value) { FParentPages[FCurIndexLevel - 1] = Value; }
  void ClearIndexKeyCounters() { FIndexKeyCounters.fill(0); }
  void ClearParentNumbers() { FParentPages.fill(0); }
  int32_t GetBlobBlockBufferSize() const { return FDataTable->GetBlobBlockSize() - 18; }
  int32_t GetIndexPageBufferSize() const { return FDataTable->GetIndexPageSize() - 13; }
  bool GetRootPage(TPage*& Page, bool& Restart);
  bool GetDataRootPage(TPage*& Page);
  bool GetNextFreePage(TPage*& Page);
  bool GetNextFreeDataPage(TPage*& Page);
  void SetNextFreePage(TPage* Page);
  // Fresh, when given, tells whether the record was made new at the end of
  // the file (zeros but for its number's stamp).
  bool GetNextFreeRecord(TRecord*& Record, bool* Fresh = nullptr);
  void SetNextFreeRecord(TRecord* Record);
  bool GetNextFreeBlock(TBlock*& Block);
  bool GetRecord(int32_t RecordNumber, bool ReadAhead, uint8_t Direction, TRecord*& Record, bool Stamp);
  // The record of a navigation step in Direction (forward or backward),
  // stamped as GetRecord stamps it: from the buffers that the data cache
  // handed out for the steps ahead while they serve, else from GetRecord
  // (tried twice, as a change found on the way asks), which hands out the
  // buffers of the records the coming steps will read. False when both
  // tries found a change.
  bool GetStepRecord(int32_t RecordNumber, uint8_t Direction, TRecord*& Record);

private:
  // The buffers handed out for a cursor's coming steps: the record numbers
  // in the order the steps meet them (consecutive in physical order, a
  // leaf's entries in index order), the data cache's buffer of each, the
  // cache's token they hold under, and the entry of the last step. Runs
  // start short and grow while steps walk them to their end, so that steps
  // that jump about look up no more buffers than they use.
  static constexpr int32_t MinStepRun = 2;
  static constexpr int32_t MaxStepRun = 256;
  uint64_t FStepRunToken = 0;
  int32_t FStepRunCount = 0;
  int32_t FStepRunAt = 0;
  int32_t FStepRunWanted = MinStepRun;
  // +1 or -1 for consecutive numbers (a physical run lists only the
  // first), 0 for a list.
  int32_t FStepRunStride = 0;
  std::array<int32_t, MaxStepRun> FStepRunNumbers{};
  std::array<TBuffer*, MaxStepRun> FStepRunBuffers{};

public:
  void HandOutStepRecords(int32_t RecordNumber, uint8_t Direction);
  // The record from the handed-out buffers, taken and stamped as
  // GetStepRecord takes it; null when they do not hold it.
  TRecord* HandedOutRecord(int32_t RecordNumber);
  // A step of Step (+1 or -1) in physical order onto a visible record
  // whose buffer is handed out (a run walked to its end is followed by the
  // next one of cached buffers), taken as the current record and copied to
  // CopyTo when given; false, with nothing changed, when the step needs
  // the general path.
  bool StepPhysicalRun(int32_t Step, uint8_t* CopyTo);
  // RefreshCurrentRecord's end: the fetched record into FCurrentRecord (and
  // CopyTo), given back to the cache, computed fields evaluated.
  bool TakeCurrentRecord(TRecord* Record, uint8_t* CopyTo);

private:
  // The live leaf of the last step through the index, handed out by the
  // index cache under its token: the steps within the leaf read its change
  // flag and key count without looking the page up.
  TPage* FStepPage = nullptr;
  uint64_t FStepPageToken = 0;

public:
  void HandOutStepPage(TPage* Page);
  // The live leaf Number taken as GetPage takes a hit (PutPage gives it
  // back); null when the handed-out leaf is not that page any more.
  TPage* HandedOutPage(int32_t Number);
  bool GetBlock(int32_t BlockNumber, bool ReadAhead, int32_t BlocksWanted, TBlock*& Block);
  int32_t GetLastAutoIncID();
  int32_t GetBlobBlockSize();
  int32_t GetIndexPageSize();
  int32_t GetLocaleID();
  uint16_t GetUserMajorVersion();
  uint16_t GetUserMinorVersion();
  std::string GetVersionNum();
  void CalculateExpressionFields(uint8_t* RecordBuffer);
  bool EvaluateCalculatedFieldData(uint8_t* RecordBuffer, TExpToken* Token);

  // -- Headers (closedheader.cpp) -----------------------------------------------------------

  void GetDataHeader(TDataHeader& Header, std::string& Password);
  void UpdateDataHeader(int32_t NewLocaleID, uint16_t NewUserMajorVersion, uint16_t NewUserMinorVersion,
                        bool NewEncrypted, const std::string& NewPassword, const std::string& NewDescription,
                        int32_t NewIndexPageSize, int32_t NewBlobBlockSize, int32_t NewLastAutoIncID);
  void GetIndexHeader(TIndexHeader& Header) const;
  void GetBlobHeader(TBlobHeader& Header) const;

  // -- Keys and descents (btreedescent.cpp) ---------------------------------------------------

  void SetIndexDefinition(uint8_t CurIndexPos, const TIndexDefinition& Definition);
  void UpdateIndexDefinition(uint8_t CurIndexPos, const TIndexDefinition& Definition);
  bool IndexExists(const std::string& NewName) const { return FDataTable->IndexExists(NewName); }
  bool IsUniqueIndex(uint8_t CurIndexPos) const;
  int32_t CompareKeys(const uint8_t* Key1, const uint8_t* Key2, uint16_t Length) const {
    return FKeyComparator.Compare(Key1, Key2, Length);
  }
  // How the current index's keys compare, made with its key information.
  const TKeyComparator& KeyComparator() const { return FKeyComparator; }
  static int32_t ComparePlainKeys(const uint8_t* Key1, const uint8_t* Key2, size_t Length) {
    return TKeyComparator::ComparePlain(Key1, Key2, Length);
  }
  // Field by field: locale text, descending fields, the full-text layout.
  int32_t CompareFieldKeys(const uint8_t* Key1, const uint8_t* Key2, uint16_t Length) const {
    return FKeyComparator.CompareFields(Key1, Key2, Length);
  }
  static int32_t CompareNumbers(int32_t Value1, int32_t Value2) {
    return Value1 < Value2 ? -1 : (Value1 > Value2 ? 1 : 0);
  }
  int32_t CompareFilterKeys(const TFilterKeyBuffer& Key1, const TFilterKeyBuffer& Key2) const;
  bool FindIndexKey(const uint8_t* KeyBuffer, bool SoftSeek, bool KeepEnds);
  bool FindExactIndexKey(const uint8_t* KeyBuffer);
  bool FindFilterKey(const uint8_t* KeyBuffer, bool& Restart);
  bool SearchIndexKeys(const uint8_t* KeyBuffer);
  void GotoRecordNumber(int32_t Value);
  void GotoPhysicalRecordNumber(int32_t Value);

  // -- Scans inside pages (indexscan.cpp) --------------------------------------------------------

  bool SearchScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& KeyCounter, uint16_t Length);
  bool FindScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& SequenceNumber, int32_t& KeyCounter,
                bool SoftSeek);
  bool FindRangeScan(TPage* Page, const uint8_t* KeyBuffer, const uint8_t* EndKey, int32_t& SequenceNumber,
                     int32_t& KeyCounter, bool SoftSeek);
  bool GotoRecordScan(TPage* Page, int32_t Value, int32_t& SequenceNumber, int32_t& KeyCounter);
  void FirstScan(TPage* Page, int32_t& SequenceNumber, int32_t& KeyCounter);
  void LastScan(TPage* Page, int32_t& SequenceNumber, int32_t& KeyCounter);
  void BeginScan(TPage* Page, int32_t& KeyCounter, const uint8_t* BeginKey);
  void EndScan(TPage* Page, int32_t& KeyCounter, const uint8_t* EndKey);
  void FirstRangeScan(TPage* Page, int32_t& SequenceNumber, int32_t& KeyCounter, const uint8_t* BeginKey);
  void LastRangeScan(TPage* Page, int32_t& SequenceNumber, int32_t& KeyCounter, const uint8_t* EndKey);
  // Steps work on the leaf they are given, which a step across leaves
  // replaces (the old one is given back to the cache).
  bool ScanForward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart, bool& Moved);
  bool ScanBackward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart, bool& Moved);
  bool RangeScanForward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart, bool& Moved);
  bool RangeScanBackward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart, bool& Moved);
  bool FilterScanForward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart, bool& Moved);
  bool FilterScanBackward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart,
                          bool& Moved);
  bool FilterRangeScanForward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart,
                              bool& Moved);
  bool FilterRangeScanBackward(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart,
                               bool& Moved);
  void FilterSetIndexedBits(TPage*& Page, TDataBitmap& Bitmap, const uint8_t* EndKey, int32_t& KeyCounter,
                            bool& Restart);
  int32_t CountSequentialRecords(TPage* Page, int32_t MaxCount, uint8_t Direction, int32_t KeyCounter);
  bool CheckForKeyViolation(const uint8_t* KeyBuffer) { return SearchIndexKeys(KeyBuffer); }
  [[noreturn]] void RaiseKeyViolationError() const;
  bool VerifyIndexKey(const uint8_t* KeyBuffer, int32_t RecordNumber);
  bool VerifyNextIndexPage(int32_t PageNumber, const uint8_t* ParentKey, int32_t ExpectedCount);

  // -- Order, position and numbers (positions.cpp) -------------------------------------------------

  uint8_t GetIndexCount() const { return FDataTable->GetIndexCount(); }
  void SetIndexCount(uint8_t Value) { FDataTable->SetIndexCount(Value); }
  bool GetAutoPrimaryIndex() const { return FDataTable->GetAutoPrimaryIndex(); }
  bool GetIsPhysicalNavigation() const { return FIndexPos == PhysicalIndexPos; }
  void InternalSetIndexPos(uint8_t Position);
  void SetIndexPos(uint8_t Position);
  void SetIndexName(const std::string& IndexName);
  void InternalUpdateKeyInformation();
  uint16_t GetBookmarkSize() const { return GetIsPhysicalNavigation() ? 4 : FKeySize; }
  void GetKeyValues(const uint8_t* RecordBuffer, uint8_t* KeyBuffer);
  void RepositionCurrentRecord();
  void RefreshRangeAndFilters();
  void VerifyCurrentRecord(uint8_t Direction);
  void CheckError(uint16_t ErrorCode, const std::string& ErrorMsg) const;
  void SetToBegin();
  void SetToEnd();
  bool SetToRecordNumber(int32_t Value);
  void ResetIndexPosition();
  void GotoFirstIndexPosition();
  void GotoLastIndexPosition();
  // The descent that both take once the index, not a bitmap or a key list,
  // decides the order.
  void GotoIndexEdge(bool Last);
  bool GotoLeftPage(TPage*& Page, bool& Restart, int32_t& KeyCounter);
  bool GotoRightPage(TPage*& Page, bool& Restart, int32_t& KeyCounter);
  bool CheckWithinRangeBounds(TPage*& Page, int32_t& SequenceNumber, int32_t& KeyCounter, bool& Restart);
  void VerifyPhysicalRecordPosition();
  void VerifyRecordPosition();
  void SkipIndexKeys(int32_t Count);
  int32_t GetRecordNumber() const;
  int32_t GetPhysicalRecordNumber();
  int32_t GetRecordCount() const;
  int32_t GetTotalRecordCount() const { return FDataTable->GetRecordCount(); }
  void SetTotalRecordCount(int32_t Value) { FDataTable->SetRecordCount(Value); }
  void IncTotalRecordCount() { FDataTable->IncRecordCount(); }
  void DecTotalRecordCount() { FDataTable->DecRecordCount(); }
  // Reads the record at the position into FCurrentRecord (nothing without
  // a position).
  void RefreshCurrentRecord(uint8_t Direction);
  // The same, and the record's FRecordSize bytes into CopyTo as well,
  // straight from the cache; false when it copied nothing. With CopyTo, for
  // a local cursor only (the navigation's own steps).
  bool RefreshCurrentRecord(uint8_t Direction, uint8_t* CopyTo);
  // The number of visible records the descents go by.
  int32_t LogicalRecordCount() const;
  // Physical order without filters: one bit per live record.
  void RebuildLiveRecordBitmap();

  // -- Fields, definitions and bookmarks (fields.cpp) ---------------------------------------------

  // Field values in record buffers. A given FieldBufferSize (>= 0) bounds
  // what is read from or written to the caller's buffer; a field whose value
  // does not fit it, or lies outside the record, is refused with 9985.
  bool GetField(uint16_t FieldNum, const uint8_t* RecordBuffer, void* FieldBuffer, bool& IsBlank,
                int32_t FieldBufferSize = -1);
  bool GetPhysicalField(uint16_t FieldNum, const uint8_t* RecordBuffer, void* FieldBuffer, bool& IsBlank,
                        int32_t FieldBufferSize = -1);
  void PutField(uint16_t FieldNum, uint8_t* RecordBuffer, const void* FieldBuffer, bool WriteToExpressions,
                bool BlobEmpty, int32_t FieldBufferSize = -1);
  void PutPhysicalField(uint16_t FieldNum, uint8_t* RecordBuffer, const void* FieldBuffer, bool BlobEmpty,
                        int32_t FieldBufferSize = -1);
  void InternalGetField(const TFieldDefinition& Definition, int32_t RecordSize, const uint8_t* RecordBuffer,
                        void* FieldBuffer, bool& IsBlank, int32_t FieldBufferSize);
  void InternalPutField(const TFieldDefinition& Definition, int32_t RecordSize, uint8_t* RecordBuffer,
                        const void* FieldBuffer, bool WriteToExpressions, bool BlobEmpty, int32_t FieldBufferSize);
  TFieldDefinition* GetFieldDefinition(uint16_t FieldNum);
  TFieldDefinition* GetPhysicalFieldDefinition(uint16_t FieldNum);
  TFieldDefinition* GetFieldDefinitionByNumber(uint16_t FieldNum);
  TFieldDefinition* GetFieldDefinitionByPos(uint16_t FieldIndex);
  TFieldDefinition* GetFieldDefinitionByName(const std::string& NameOfField);
  bool FieldExists(const std::string& NameOfField);
  void UpdateFieldDefinitionByPos(uint16_t FieldIndex, const TFieldDefinition& Buffer);
  TFieldDefinition* GetPhysicalFieldDefinitionByNumber(uint16_t FieldNum);
  TFieldDefinition* GetPhysicalFieldDefinitionByPos(uint16_t FieldIndex);
  TFieldDefinition* GetPhysicalFieldDefinitionByName(const std::string& NameOfField);
  uint16_t GetPhysicalFieldNumber(const std::string& NameOfField);
  void UpdatePhysicalFieldDefinitionByPos(uint16_t FieldIndex, const TFieldDefinition& Buffer);
  TIndexDefinition& GetIndexDefinition(uint8_t CurIndexPos) { return FDataTable->GetIndexDefinition(CurIndexPos); }
  int32_t GetPhysicalRecordSize() const { return FDataTable->GetRecordSize(); }
  uint16_t GetPhysicalFieldCount() const { return FDataTable->GetFieldCount(); }
  uint16_t GetBlobFieldCount() const { return FDataTable->GetBlobFieldCount(); }
  TFieldDefinition* GetPhysicalFieldDefinitionForFieldName(const std::string& NameOfField);
  // Bookmarks: GetBookmarkSize bytes.
  void GetBookmark(uint8_t* BookmarkBuffer);
  void ClearBookmark(uint8_t* BookmarkBuffer) const;
  int32_t CompareBookmarks(const uint8_t* FirstBuffer, const uint8_t* SecondBuffer) const;
  // False when the bookmark names no record of this table's current order
  // (a record number out of the file, a key of a damaged shape).
  bool SetToBookmark(const uint8_t* BookmarkBuffer, bool NearSet, bool SuppressChangeDetection);
  bool BookmarkShapeValid(const uint8_t* BookmarkBuffer) const;
  void VerifyBookmarkPosition(const uint8_t* BookmarkBuffer, bool WasBOF, bool WasEOF);
  void SetToDataCursor(TDataCursor& SourceDataCursor);

  // -- Record preparation and record hash (recordprep.cpp) ----------------------------------------

  enum TFieldExpressionType : uint8_t { feDefault, feMinimum, feMaximum };
  void ClearRecord(uint8_t* RecordBuffer) const { std::memset(RecordBuffer, 0, FRecordSize); }
  void InitRecord(uint8_t* RecordBuffer);
  void CheckRecordValidity(uint8_t* RecordBuffer);
  bool CheckField(const std::string& Bound, TFieldExpressionType Kind, const uint8_t* Value, uint8_t DataType);
  void SetAutoIncFields(uint8_t* RecordBuffer, bool Increment);
  // Inline: every append sets the new record's ID and then counts it.
  void SetRecordID(uint8_t* RecordBuffer, bool Increment) {
    if (Increment) {
      SetLastRecordID(std::max(GetLastRecordID(), GetRecordID(RecordBuffer)));
      return;
    }
    // The IDs wrap around to 1 after the largest.
    const int32_t Last = GetLastRecordID();
    if (!FSuppressRecordIDs) PutRecordID(Last == 2147483647 ? 1 : Last + 1, RecordBuffer);
  }
  TMD5Digest CalcRecordHash(const uint8_t* RecordBuffer);
  TMD5Digest CalcVisibleValuesHash(const uint8_t* RecordBuffer, int32_t Size);
  uint16_t GetCurrentRecord(uint8_t* RecordBuffer, bool LockIt);
  uint16_t CloneCurrentRecord(uint8_t* RecordBuffer);
  // The clone's private copy of the current record's BLOB of field FieldNum
  // (cursor position), left open for writing in RecordBuffer.
  void CloneBlob(uint16_t FieldNum, uint8_t* RecordBuffer);

  // -- Record navigation and record blocks (navigation.cpp) ---------------------------------------

  int32_t CountSequentialPhysicalRecords(int32_t MaxCount, uint8_t Direction) const;
  int32_t GetBlockCount(int32_t TotalLength, int32_t Offset) const;
  uint16_t GetNextRecord(uint8_t* RecordBuffer);
  uint16_t GetPriorRecord(uint8_t* RecordBuffer);
  // One step (Step +1 or -1) that the buffers handed out for a walk serve:
  // in physical order onto the neighbouring record when it is visible, in
  // index order onto the neighbouring key of the same leaf when no range
  // or filter tests it. It moves and reads as SkipIndexKeys and
  // RefreshCurrentRecord do, the record into RecordBuffer (when given);
  // false, with nothing changed, when the step needs the general path.
  bool StepWithinHandOut(int32_t Step, uint8_t* RecordBuffer) {
    if (GetIsPhysicalNavigation())
      return FFiltersInEffect && FFilterRecordCount > 0 && StepPhysicalRun(Step, RecordBuffer);
    return StepWithinLeaf(Step, RecordBuffer);
  }
  // Its index-order step.
  bool StepWithinLeaf(int32_t Step, uint8_t* RecordBuffer);
  // ReadUnlockTable at the end of every navigation step, its common case
  // inline: a cursor that holds its table exclusively, or whose table is
  // marked read-only, took no lock and only notes that it holds none.
  void EndRead() {
    if (FExclusive || FMarkedReadOnly)
      FHoldsReadLock = false;
    else
      ReadUnlockTable();
  }
  uint16_t PopulateRecordBlockForward(int32_t First, int32_t& Count, uint8_t* Records, uint8_t* Bookmarks);
  uint16_t PopulateRecordBlockBackward(int32_t& Count, uint8_t* Records, uint8_t* Bookmarks, bool Compact);
  uint16_t ReadFirstRecordBlock(int32_t& NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer);
  uint16_t ReadNextRecordBlock(int32_t& NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer);
  uint16_t ReadPriorRecordBlock(int32_t& NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer);
  uint16_t ReadLastRecordBlock(int32_t& NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer);
  uint16_t ReadAbsoluteRecordBlock(int32_t ReadOffset, int32_t& NumRecords, uint8_t* RecordsBuffer,
                                   uint8_t* BookmarksBuffer);
  uint16_t ReadBookmarkRecordBlock(int32_t ReadOffset, const uint8_t* BookmarkBuffer, bool ResetPosition,
                                   int32_t& NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer);
  void RefreshRecordBlock(int32_t NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer);
  // Record blocks a client sends (recordblocks.cpp). Each runs the write
  // path and reports each record's outcome in its record buffer's header
  // (status byte and record-number slot) instead of raising: 0 and the
  // physical number when written, 1 when deleted, 1 and 8708 when the
  // bookmark names no record, 2 and the error code when the write failed.
  // A parameter record holds, per field in position order, a presence flag
  // and the value (1 + DataSize bytes), or for a BLOB field a descriptor:
  // a flag byte, the value's length (int32) and the value's address.
  static constexpr size_t BlobParamDescriptorSize = 5 + sizeof(void*);
  // What the descriptor is on the wire: the address slot always 8 bytes
  // and always zero.
  static constexpr size_t WireBlobDescriptorSize = 13;
  void AddRecordBlock(int32_t& RecordsAdded, const uint8_t* ParamRecordBuffer, uint8_t* RecordBuffer,
                      uint8_t* BookmarkBuffer);
  void UpdateRecordBlock(int32_t& RecordsUpdated, const uint8_t* ParamRecordBuffer, uint8_t* RecordBuffer,
                         uint8_t* BookmarkBuffer);
  void DeleteRecordBlock(int32_t NumRecords, int32_t& RecordsDeleted, uint8_t* RecordsBuffer,
                         uint8_t* BookmarksBuffer);
  // The bytes of a parameter record over this cursor's fields.
  size_t GetParamRecordSize() const;

private:
  void FillFromParamRecord(const uint8_t* ParamRecordBuffer, uint8_t* RecordBuffer);
  void RemoteWriteRecordBlock(uint16_t Code, int32_t& Written, const uint8_t* ParamRecordBuffer,
                              uint8_t* RecordBuffer, uint8_t* BookmarkBuffer);
  void RemoteDeleteRecordBlock(int32_t NumRecords, int32_t& RecordsDeleted, uint8_t* RecordsBuffer,
                               const uint8_t* BookmarksBuffer);

public:

  // -- Locks, buffers and table information (locks.cpp) -------------------------------------------

  void LockRecord(int32_t RecordToLock);
  void UnlockRecord(int32_t RecordToUnlock, bool NoRemoteCall);
  void LockTable();
  void UnlockTable();
  bool RecordIsLocked();
  bool TableIsLocked() const { return FDataTable->TableIsLocked(); }
  bool LockSemaphore(int32_t SemaphoreToLock);
  bool UnlockSemaphore(int32_t SemaphoreToUnlock);
  void WriteLockTable();
  void WriteUnlockTable();
  void FreeBuffers(bool AdjustBuffers, bool ReadHeaders, bool ReadIndexes);
  void FlushBuffers(bool ForceFlush, bool AdjustBuffers, bool ForceDataHeader, bool ForceIndexHeader,
                    bool ForceBlobHeader);
  void FlushOSBuffers();
  int64_t GetTableSize() const;
  int64_t GetDataFileSize() const { return FDataTable->GetDataFileSize(); }
  int64_t GetIndexFileSize() const { return FDataTable->GetIndexFileSize(); }
  int64_t GetBlobFileSize() const { return FDataTable->GetBlobFileSize(); }
  int32_t GetPhysicalRecordsUsed() const { return FDataTable->GetPhysicalRecordsUsed(); }
  int32_t GetPhysicalPagesUsed() const { return FDataTable->GetPhysicalPagesUsed(); }
  int32_t GetPhysicalBlocksUsed() const { return FDataTable->GetPhysicalBlocksUsed(); }
  std::string GetDescription();
  TDateTime GetLastUpdated();
  bool GetEncrypted();
  std::string GetPassword();
  uint8_t* GetCurrentRecordBuffer() const { return FCurrentRecord ? FCurrentRecord->Data() : nullptr; }

  // -- Structure checks; create, delete and rename (structure.cpp) --------------------------------

  // Every check raises on the first violation and normalises the caller's
  // definitions (names, lengths, sizes, offsets, key sizes) on the way.
  // Index definitions hold the primary index and the NumberOfIndexes
  // secondary ones from slot 0 on (fewer raise 9487), and the text index in
  // slot 31 when there are 32 of them; without it the table has no text
  // index.
  void VerifyStructureInformation(int32_t LocaleID, bool Encrypted, const std::string& Password,
                                  int32_t IndexPageSize, int32_t BlobBlockSize, int32_t LastAutoIncID,
                                  int32_t NumberOfFields, TFieldDefinition* FieldDefinitions, int32_t NumberOfIndexes,
                                  std::span<TIndexDefinition> IndexDefinitions, bool AllowExpressionFields);
  void VerifyFieldInformation(bool AssignOffsets, int32_t NumberOfFields, TFieldDefinition* FieldDefinitions,
                              bool AllowExpressionFields);
  void VerifyIndexInformation(int32_t LocaleID, int32_t IndexPageSize, int32_t NumberOfFields,
                              TFieldDefinition* FieldDefinitions, int32_t NumberOfIndexes,
                              std::span<TIndexDefinition> IndexDefinitions);
  int32_t GetMaxPageSize(int32_t NumberOfFields, TFieldDefinition* FieldDefinitions, int32_t NumberOfIndexes,
                         std::span<TIndexDefinition> IndexDefinitions);
  static bool FieldDefinitionHasChanged(const TFieldDefinition& Existing, const TFieldDefinition& New);
  bool IndexDefinitionHasChanged(const TIndexDefinition& Existing, const TIndexDefinition& New,
                                 int32_t NumberOfFields, const TFieldDefinition* FieldDefinitions);
  void ResetFieldNumbers();
  void ResetIndexFieldNumbers(TIndexDefinition& Definition);
  void SetFieldMapping(int32_t NumberOfFields, TFieldDefinition* FieldDefinitions);
  void SetDefaultFieldMapping();
  void CheckExclusive() const;
  void CheckNotReadOnly() const;
  void CheckNotOpen() const;
  void CheckTransaction();
  void CreateTable(int32_t LocaleID, uint16_t UserMajorVersion, uint16_t UserMinorVersion, bool Encrypted,
                   const std::string& Password, const std::string& Description, int32_t IndexPageSize,
                   int32_t BlobBlockSize, int32_t LastAutoIncID, const TLocaleStringList* TextStopWords,
                   const TByteSet& TextSpaceChars, const TByteSet& TextIncludeChars, bool OverwriteExisting,
                   int32_t NumberOfFields, TFieldDefinition* FieldDefinitions, int32_t NumberOfIndexes,
                   std::span<TIndexDefinition> IndexDefinitions, bool LeaveOpen, const TDataPassword* Key = nullptr);
  void DeleteTable();
  void RenameTable(const std::string& NewTableName);
  void InternalBackupTable();
  void InternalRestoreTable(TDataDirectory* TargetDataDirectory, const std::string& TargetTableName);
  void InternalBackupIndex(TDataDirectory* TempDataDirectory) { FDataTable->InternalBackupIndex(TempDataDirectory); }
  void InternalRestoreIndex(TDataDirectory* TempDataDirectory, bool RemoveOnly, bool RemoveBackup) {
    FDataTable->InternalRestoreIndex(TempDataDirectory, RemoveOnly, RemoveBackup);
  }

  // -- B-tree maintenance (btreemaintenance.cpp) --------------------------------------------------

  // The caller holds the table write lock and has built the key; a unique
  // index's duplicates are refused beforehand. Replacing or removing a key
  // that is not there raises the index corruption error before any change.
  // The work is the current index's TBTree's; these forward to it.
  void AddIndexKey(const uint8_t* KeyBuffer, int32_t RecordNumber);
  void UpdateIndexKey(const uint8_t* OldKeyBuffer, const uint8_t* NewKeyBuffer, int32_t RecordNumber);
  void RemoveIndexKey(const uint8_t* KeyBuffer);
  void BeginIndexKeyInsert(const uint8_t* KeyBuffer, int32_t RecordNumber);
  // The steps below work on the cursor's path (level, parents and entries)
  // as a descent left it.
  void InsertIndexKey(TPage* Page, const uint8_t* KeyBuffer, int32_t Number, int32_t LowerKeyCount);
  void SplitPage(TPage* Page, TPage* NewPage);
  void UpdateUpperIndexKeys(TPage* Page, const uint8_t* KeyBuffer);
  // With a Replacement the key is replaced by it (for RecordNumber): where
  // it falls between the removed key's neighbours on its leaf it takes the
  // removed key's slot there, else it goes in after the removal, which
  // still holds its pages. The answer tells whether a replacement was made.
  bool BeginIndexKeyDelete(const uint8_t* KeyBuffer, const uint8_t* Replacement = nullptr, int32_t RecordNumber = 0);
  void DeleteIndexKey(TPage* Page);
  void BalanceLeftPage(TPage* Page, TPage* LeftPage);
  void BalanceRightPage(TPage* Page, TPage* RightPage);
  void MergeLeftPage(TPage* Page, TPage* LeftPage);
  void MergeRightPage(TPage* Page, TPage* RightPage);
  void InsertScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& KeyCounter);
  void DeleteScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& KeyCounter);
  uint8_t* GetKey() { return FCurrentPage->GetKey(FCurKeyCounter); }
  // A page of the current index for the maintenance, read without the change
  // check (the write lock excludes other writers).
  TPage* GetMaintenancePage(int32_t PageNumber);
  // One descent for a key that is to go in: searches the current index for
  // KeyBuffer (taking the path hint where it fits, as the key search does)
  // and answers whether the key is there. Path keeps the pages of the descent
  // in use and, per level, the entry an insertion of the key takes; it is
  // usable for InsertAlongPath only when the key is absent. An empty index
  // or a change under the cursor leaves no path.
  bool SearchInsertPath(const uint8_t* KeyBuffer, TInsertPath& Path);
  // Inserts KeyBuffer (the key Path was searched for) along Path, which
  // SearchInsertPath kept under the write lock held since with no change of
  // this index in between; the pages go back in every case. A path that is
  // not usable, or kept for another index or root, gives the usual descent.
  void InsertAlongPath(const uint8_t* KeyBuffer, int32_t RecordNumber, TInsertPath& Path);
  // SearchScan over the whole key, for the insertion's descent.
  bool InsertPathScan(TPage* Page, const uint8_t* KeyBuffer, int32_t& KeyCounter);
  // What the tree of each index remembers between this cursor's writes.
  const std::array<TBTreeMemory, TextIndexSlot>& TreeMemory() const { return FTreeMemory; }
  // Offers Hint to the cursor's descents (an empty one ends the offer).
  void OfferPath(const TBTreeHint& Hint) {
    const uint8_t Levels = Hint.Levels < MaxIndexLevels ? Hint.Levels : uint8_t(MaxIndexLevels);
    for (size_t L = 0; L < Levels; ++L) {
      FHintPages[L] = Hint.Pages[L];
      FHintCounters[L] = Hint.Counters[L];
    }
    FHintLevels = Levels;
  }
  // The path an append's key took in the index at Pos (Levels from the
  // root, per level the page and the entry the key went in after): a key
  // appended after it in order takes the same path.
  void RememberAppendPath(uint8_t Pos, uint8_t Levels, const int32_t* Pages, const int32_t* Counters) {
    TBTreePath& Path = FTreeMemory[Pos].Append;
    Path.Keep(Levels, Pages, Counters);
    // The key went in right after the entry the path named on the leaf
    // (when the leaf is among the levels kept).
    if (Path.Levels > 0 && Path.Levels == Levels) Path.Counters[size_t(Path.Levels - 1)] += 1;
  }

private:
  // The current index's tree for a write: raising its errors as the cursor
  // does, offered the cursor's path hint, with the index's memory.
  TBTree WriteTree();
  // WriteTree on the cursor's path, whose current page is Page; the
  // entries the step changes go back into the cursor's path.
  TBTree PathTree(TPage* Page);
  void KeepPathEntries(const TBTree& Tree);
  std::array<TBTreeMemory, TextIndexSlot> FTreeMemory{};

public:
  // -- BLOB fields (blobs.cpp) --------------------------------------------------------------------

  // A BLOB field's 4 value bytes hold its first block number, or, while the
  // value is open, its handle negated.
  void OpenBlob(uint16_t FieldNum, uint8_t* RecordBuffer, uint8_t Mode, bool UsePhysicalFields, bool SystemBlob,
                int32_t& NewSize, bool NoRemoteCall);
  // OpenBlob without its change check, for callers already on the read road.
  void InternalOpenBlob(uint16_t FieldNum, uint8_t* RecordBuffer, uint8_t Mode, bool UsePhysicalFields,
                        bool SystemBlob, int32_t& NewSize);
  void FreeBlob(uint16_t FieldNum, uint8_t* RecordBuffer, bool UsePhysicalFields, bool SystemBlob);
  void GetBlob(uint16_t FieldNum, const uint8_t* RecordBuffer, int32_t Offset, void* Buffer, int32_t ReadBytes,
               int32_t& ActualBytes, bool UsePhysicalFields);
  void PutBlob(uint16_t FieldNum, uint8_t* RecordBuffer, int32_t Offset, const void* Buffer, int32_t WriteBytes,
               bool UsePhysicalFields);
  void TruncateBlob(uint16_t FieldNum, uint8_t* RecordBuffer, int32_t NewBytes, bool UsePhysicalFields);
  void GetBlobSize(uint16_t FieldNum, const uint8_t* RecordBuffer, int32_t& Size, bool UsePhysicalFields);
  bool ValidBlobHandle(uint16_t FieldNum, const uint8_t* RecordBuffer, bool UsePhysicalFields);
  int32_t VerifyBlobHandle(int32_t Handle) const;
  TBlobBuffer* FindBlobBuffer(int32_t Handle) const;
  void ReadBlob(TBlobBuffer* Buffer, bool& Changed);
  // Writes the value into new or free blocks; the chain it had is freed
  // only by UpdateBlobBlocks, once the record points at the new one.
  void WriteBlob(TBlobBuffer* Buffer);
  void RemoveBlob(TBlobBuffer* Buffer);
  bool FlushBlobBuffers();
  void UpdateBlobBlocks(uint8_t* RecordBuffer, bool ReuseBlockNumbers, bool UsePhysicalFields);
  void UpdateBlobSignatures(uint8_t* RecordBuffer, bool UsePhysicalFields);
  void CopyBlobBlocks(const uint8_t* SourceRecordBuffer, uint8_t* DestRecordBuffer, bool UsePhysicalFields);
  void DeleteAllBlobs(uint8_t* RecordBuffer);
  void CancelAllBlobs(uint8_t* RecordBuffer);
  void FreeAllBlobs(bool ForceFree, bool NoRemoteCall);
  void CreateBlobCopies(uint8_t* RecordBuffer, bool UsePhysicalFields);
  void FreeBlobCopies(uint8_t* RecordBuffer, bool UsePhysicalFields);
  // Gives the chains that written values replaced back to the free-block
  // chain (the signature of each first block cleared, so that a reader
  // still holding the old record sees the change); a chain whose first
  // block no longer carries its signature is another value's by now.
  void FreeReplacedBlobChains();
  // Installs the reader through which computed fields read BLOB values.
  static void InstallCalculatedBlobReader();

  // -- Filters (filters*.cpp) ---------------------------------------------------------------------

  // Index ranges for optimised conditions (filterranges.cpp). Keys are laid
  // out as the current index's keys; positions are byte offsets in them.
  bool ChangeToIndexForFields(uint16_t FieldNum, bool IsCaseInsensitive, bool AnyIndex);
  // The keys of the current index that satisfy Column Operator Constant
  // (BETWEEN takes its upper bound from SecondConstant). The position stays.
  int32_t GetOptimizationCount(TExpOperator Operator, const TExpToken* Column, const TExpToken* Constant,
                               int32_t PartialLength, const TExpToken* SecondConstant = nullptr);
  int32_t GetTextSearchOptimizationCount(uint16_t FieldNum, const std::string& FieldName,
                                         const std::string& SearchText, int32_t TextLength) const;
  void BuildRangeFromConstant(TExpOperator Operator, uint8_t DataType, int32_t IndexedSize, int32_t PartialLength,
                              uint8_t* LowKey, uint8_t* HighKey, bool IsNull, bool IncludeNulls);
  // The keys of the current index from LowKey to HighKey, both included,
  // whatever range or filter the cursor has. The position stays.
  int32_t CountIndexedRecords(const uint8_t* LowKey, const uint8_t* HighKey);
  // Replaces Key by the nearest key of the current index strictly above (or
  // below) it; false when there is none.
  bool NeighbourIndexKey(uint8_t* Key, bool Above);
  // Fill the key from byte Length to its end with the lowest / highest
  // values of the current index's key fields.
  void SetLowBytes(uint8_t* Key, int32_t Length) const { FillKeyBytes(Key, Length, false, false); }
  void SetHighBytes(uint8_t* Key, int32_t Length) const { FillKeyBytes(Key, Length, true, false); }
  // The lowest / highest possible key of the current index.
  void FillAllLowBytes(uint8_t* Key) const { FillKeyBytes(Key, 0, false, true); }
  void FillAllHighBytes(uint8_t* Key) const { FillKeyBytes(Key, 0, true, true); }
  // What the four above do: the bytes of Key from From on toward the low or
  // high end of the order, the flag bytes as a bound's (0x00 or 0xFF) or as
  // a whole key's (0 or 1).
  void FillKeyBytes(uint8_t* Key, int32_t From, bool High, bool Whole) const;
  void IncKeyBuffer(uint8_t* Key, uint8_t* Copy, uint8_t DataType, int32_t Length) const;
  void DecKeyBuffer(uint8_t* Key, uint8_t* Copy, uint8_t DataType, int32_t Length) const;
  void IncLastByte(uint8_t* Key, int32_t& Position, int32_t Length) const;
  void DecLastByte(uint8_t* Key, int32_t& Position, int32_t Length) const;
  uint8_t GetIndexFieldDataType(int32_t Position) const;
  bool GetIndexFieldDescending(int32_t Position) const;
  bool EqualToFirstChar(uint8_t Character) const;
  bool EqualToLastChar(uint8_t Character) const;
  uint8_t GetPriorChar(uint8_t Character) const;
  uint8_t GetNextChar(uint8_t Character) const;
  int32_t GetCharMapPos(uint8_t Character) const;

  // Ratings of filter trees (filteroptimize.cpp): how far indexes answer a
  // node, how many records it yields and what it costs in bytes to read.
  // The index position is restored afterwards, also on failure.
  TOptimizeLevel GetExpressionOptimizeLevel(TExpToken* NextToken, bool CalculateCosts);
  static TOptimizeLevel EvaluateAndOptimizeLevels(TOptimizeLevel LeftLevel, TOptimizeLevel RightLevel);
  static TOptimizeLevel EvaluateOrOptimizeLevels(TOptimizeLevel LeftLevel, TOptimizeLevel RightLevel);
  // Moves the best condition of an AND chain to its front; true when the
  // tree changed.
  static bool RewriteExpression(TExpToken* NextToken, bool UseCosts);
  static TExpToken* GetSmallestCost(TExpToken* UpperToken, TExpToken* NextToken, bool UseCosts);
  static TExpToken* CompareCosts(TExpToken* LeftToken, TExpToken* RightToken, bool UseCosts);
  // The key counts one rating of a tree took, kept while the rating after
  // its rewrite runs (the same conditions, moved about): the counts are
  // taken once. Active only between BeginKeptRatings and EndKeptRatings.
  // Each is found by its condition (the constants, nodes of the tree being
  // rated, the column and the index that counted it) through a hash, so
  // that a tree of many conditions (a long IN list) is rated in linear time.
  struct TKeptRating {
    const TExpToken* Constant;
    const TExpToken* Second;
    int32_t Partial;
    uint16_t FieldNum;
    uint8_t IndexPos;
    TExpOperator Op;
    bool operator==(const TKeptRating&) const = default;
  };
  struct TKeptRatingHash {
    size_t operator()(const TKeptRating& K) const {
      size_t H = std::hash<const void*>{}(K.Constant);
      H = H * 31 + std::hash<const void*>{}(K.Second);
      H = H * 31 + std::hash<int64_t>{}((int64_t(K.Partial) << 24) | (int64_t(K.FieldNum) << 8) | K.IndexPos);
      return H * 31 + size_t(K.Op);
    }
  };
  void BeginKeptRatings() {
    FKeptRatings.clear();
    FKeepRatings = true;
  }
  void EndKeptRatings() {
    FKeepRatings = false;
    FKeptRatings.clear();
  }

private:
  std::unordered_map<TKeptRating, int64_t, TKeptRatingHash> FKeptRatings;
  bool FKeepRatings = false;

public:
  // Result sets of filters (filterresults.cpp): record bitmaps filled from
  // index ranges and record scans, and the sorted filter keys.
  // A callback filter: true keeps the record.
  using pFilterCallback = bool (*)(void* ClientData, TDataCursor* Cursor, uint16_t RecordSize,
                                   const uint8_t* RecordBuffer, int32_t RecordNumber);
  // With Keys, the walk also hands back each record number (4 bytes) and
  // key (FKeySize bytes) it met, up to MaxKeys of them; past that, none.
  void NavigateIndexedRecords(const uint8_t* LowKey, const uint8_t* HighKey, TDataBitmap& Bitmap,
                              std::vector<uint8_t>* Keys = nullptr, size_t MaxKeys = 0);
  // Evaluates the tree (or the callback) over every record slot, or under
  // an upper eoAND over the records whose bit is set. The table read lock
  // is given up and taken again every few records; when the table changed
  // meanwhile the scan starts over. A lock held on entry is held again at
  // the end; on failure it is released.
  void NavigateNonIndexedRecords(TDataBitmap& Bitmap, TExpToken* Node, TExpOperator UpperOperator,
                                 void* ClientData, pFilterCallback CallbackFunction);
  void NavigateNonDeletedRecords(TDataBitmap& Bitmap);
  bool EvaluateFilterForRecord(uint8_t* RecordBuffer, int32_t RecordNumber, TDataBitmap& Bitmap, TExpToken* Node,
                               void* ClientData, pFilterCallback CallbackFunction);
  bool EvaluateFilterFieldData(uint8_t* RecordBuffer, TExpToken* Node);
  void RebuildFilterKeys();
  // The combined set (range and active filters) and its upkeep: the write
  // path calls the Update/Delete operations after it wrote or deleted a
  // record, then RebuildFilterBitmap.
  void UpdateRangeBitmap();
  void UpdateAllFilters();
  void RebuildFilterBitmap();
  bool VerifyRecordInSet(int32_t RecordNumber, uint8_t* RecordBuffer);
  void UpdateRecordInBitmap(int32_t RecordNumber, uint8_t* RecordBuffer);
  void UpdateRecordFilterKey(int32_t RecordNumber, uint8_t* RecordBuffer, uint8_t* OldRecordBuffer);
  void DeleteRecordInBitmap(int32_t RecordNumber);
  void DeleteRecordFilterKey(uint8_t* RecordBuffer);

  // A set found as navigation reaches it (filterpending.cpp). A filter
  // activated alone, whose records can be told one by one in the cursor's
  // order, leaves its set pending: physical order evaluates the records
  // from the first slot on as far as the steps need (the bitmap holds the
  // members up to the frontier, nothing past it), an index order whose
  // filter is one key range of that index tells a member by its key. The
  // forward steps, the first record and the repositioning after the
  // activation work on that state; everything else that reads the set
  // completes it first.
  // Tries to leave the filter's set pending; false when it must be built.
  bool BeginPendingFilterSet(TFilter* Filter);
  // Builds the pending set as the activation would have (no-op without one).
  void CompleteFilterSet();
  // Forgets the pending set of a filter dropped, deactivated or rebuilt.
  void DiscardPendingFilterSet(const TFilter* Filter);
  bool GetFilterSetPending() const { return FPendingFilter != nullptr; }
  // Whether the visible set is known to be empty, without completing it
  // (a pending set may hold records it has not met yet).
  bool VisibleSetEmpty() const;
  // Physical order: the first member above Slot, evaluating records past
  // the frontier as needed; false when there is none (the set is then
  // complete).
  bool NextPendingSlot(int32_t& Slot);
  // Index order: whether a key of the cursor's index lies in the range.
  bool PendingKeyPasses(const uint8_t* Key) const;
  // Whether the set is a pending key range of the cursor's index.
  bool PendingKeysInEffect() const {
    return FPendingFilter != nullptr && FPendingByKeys && FIndexPos == FPendingIndexPos;
  }

  // The filter list (filterlist.cpp): up to 64 filters by handle, in
  // evaluation order; handle 0 stands for all of them.
  TExpToken* ParseFilter(const std::string& FilterText);
  void VerifyFilter(TExpToken* ExpToken);
  bool VerifyFilterFieldData(TExpToken* ExpToken);
  static void NormalizeFilter(TExpToken* ExpToken);
  void AddFilter(void* ClientData, const std::string* FilterExpr, TExpToken* NextToken, bool FreeTokens,
                 pFilterCallback FilterCallBack, bool UseExisting, bool CalculateCosts, bool CaseInsensitive,
                 bool NoPartialMatch, int32_t& FilterHandle);
  void InsertFilter(TFilter* Filter, bool UseExisting);
  TFilter* FindFilter(int32_t FilterHandle) const;
  void DeleteFilter(TFilter* Filter);
  void DropFilter(int32_t FilterHandle, bool NoRemoteCall = false);
  void ActivateFilter(int32_t FilterHandle);
  void DeactivateFilter(int32_t FilterHandle);
  void ResetFilter(int32_t FilterHandle, uint8_t* RecordBuffer, void* ClientData, pEvaluateFieldCallback FieldCallback,
                   int32_t LocaleID);
  void ActivateAllFilters();
  void DeactivateAllFilters();
  void DropAllFilters();
  void CheckForActiveFilters();
  // What activating, deactivating and dropping do locally once the flags
  // and the list are changed, under the table read lock the caller holds:
  // the range recomputed, the activated filter (null: all) evaluated, the
  // set recombined and the position found again in it.
  void EvaluateActivatedFilter(TFilter* Filter);
  void RecombineFilters();
  void UpdateFilter(TFilter* Filter);
  TOptimizeLevel GetFilterOptimizeLevel() const;

  // -- Find, locate and ranges (ranges.cpp) -------------------------------------------------------
  // The finds and locates are in find.cpp.
  // Makes a physical record the current record (zeroed when out of range).
  void SetCurrentRecord(int32_t RecNumber);
  // Whether the current record's key equals KeyBuffer over CompareLength bytes.
  bool CompareCurrentRecordToKey(const uint8_t* KeyBuffer, uint16_t CompareLength);
  // The number of leading key bytes that the first FieldCount key fields,
  // and PartialLength characters of the next one, take.
  uint16_t GetCompareLength(int32_t FieldCount, uint16_t PartialLength) const;
  bool Find(bool KeyProvided, const uint8_t* Buffer, int32_t SearchFieldCount, bool IsSoftSeek,
            uint16_t PartialLength, uint8_t* NewRecordBuffer);
  bool ExactFind(const uint8_t* Buffer, uint8_t* NewRecordBuffer);
  bool CompareFind(const uint8_t* Buffer, int32_t SearchFieldCount);
  bool Locate(uint16_t NumberOfFields, const uint16_t* Fields, const uint8_t* RecordBuffer, bool IsCaseInsensitive,
              uint16_t LastPartialLength, uint8_t* NewRecordBuffer);
  bool IndexLocate(uint8_t IndexPos, const uint8_t* RecordBuffer, int32_t SearchFieldCount, bool SoftSeek,
                   uint16_t PartialLength, uint8_t* NewRecordBuffer);
  bool FilterLocate(uint16_t NumberOfFields, const uint16_t* Fields, const uint8_t* RecordBuffer,
                    bool IsCaseInsensitive, uint16_t LastPartialLength, uint8_t* NewRecordBuffer);
  bool IndexAvailableForFields(uint16_t NumberOfFields, const uint16_t* Fields, bool IsCaseInsensitive,
                               bool MatchDescending, uint8_t& AvailableIndexPos) const;
  bool CompareIndexDefinitions(const TIndexDefinition& FirstIndexDefinition,
                               const TIndexDefinition& SecondIndexDefinition, bool PartialFieldsMatch,
                               bool DescendingFieldsMatch) const;
  void SetRange(bool KeysProvided, const uint8_t* BeginBuffer, int32_t BeginFieldCount, const uint8_t* EndBuffer,
                int32_t EndFieldCount);
  void ResetRange();
  void SetBeginIndexRange(const uint8_t* KeyBuffer);
  void SetEndIndexRange(const uint8_t* KeyBuffer);
  void ActivateRange() { FRangeInEffect = true; }
  void CancelRange();
  // Without a range in effect (every write refreshes it) the whole index,
  // inline; a range's bounds are looked up by UpdateBoundedRange.
  void UpdateRange() {
    if (GetIsPhysicalNavigation() || !FRangeInEffect || FFiltersInEffect) {
      FBeginSequenceNumber = 1;
      FEndSequenceNumber = GetTotalRecordCount();
      return;
    }
    UpdateBoundedRange();
  }
  void UpdateBoundedRange();

  // -- Record write path (writepath.cpp) ---------------------------------------------------------
  // Each write runs inside the engine's error event (fail, silent abort or
  // retry); a failed write leaves the table's records and indexes as they
  // were. RefreshFilter brings the range and filters in step with the
  // written record and finds it again.
  void AppendRecord(uint8_t* RecordBuffer, bool RefreshFilter, bool SetRecordHash, bool SkipKeyChecks,
                    bool SkipAutoInc, bool CopyRecordNo);
  void ModifyRecord(uint8_t* RecordBuffer, bool UnlockIt, bool RefreshFilter, bool SkipKeyChecks);
  void DeleteRecord(uint8_t* RecordBuffer, bool RefreshFilter);
  void CancelRecord();
  // The range and the filter results after one record was written or deleted.
  void RefreshRangeAndFilterUpdate(int32_t RecordUpdated, uint8_t* RecordBuffer, uint8_t* OldRecordBuffer);
  void RefreshRangeAndFilterDelete(int32_t RecordDeleted, uint8_t* RecordBuffer);
  // Reads the record that a delete left to be read on first use into the
  // current record (TCurrentRecord calls it).
  void ReadDeferredCurrentRecord(int32_t RecordNumber);

private:
  // The page a modify gives the cursor while its own leaf is set aside
  // (kept from one write to the next; closing the cursor frees it).
  std::unique_ptr<TPage> FSparePage;
  // The keys an append checked, one after the other (kept from one write to
  // the next so that a write does not allocate them).
  std::vector<uint8_t> FCheckedKeys;

public:
  // The entry of Page (at Level from the root) that the path hint names, when
  // it is exactly the entry a search of the page for KeyBuffer would choose;
  // 0 otherwise. FirstNotBelow asks for the soft seek's leaf rule (the equal
  // entry, else the first above, else the last), NoneIsFirst lets entry 1
  // stand for a key below every entry. Compared tells how that entry
  // compares with the key.
  int32_t HintedEntry(TPage* Page, int Level, const uint8_t* KeyBuffer, bool FirstNotBelow, bool NoneIsFirst,
                      int32_t& Compared) const;

  // -- Full-text indexes and their parameters (textindex.cpp) -------------------------------------
  // Word-index upkeep for the write path; no-ops while the table has no text-indexed field.
  // Index slot 31 holds one key per (field, word, record ID); the caller
  // holds the table write lock. Memo values come from the cursor's dirty
  // BLOB buffers (the new value, and the copy saved when it was opened).
  void AddTextIndexes(uint8_t* RecordBuffer);
  // Whether the table has a text-indexed field (the upkeep's own first
  // check, for a caller that skips the call without one).
  bool HasTextIndex() { return FDataTable != nullptr && GetIndexDefinition(TextIndexSlot).KeyFields[0] != 0; }
  // True when any key was added or removed.
  bool ModifyTextIndexes(uint8_t* NewRecordBuffer, uint8_t* OldRecordBuffer);
  void RemoveTextIndexes(uint8_t* RecordBuffer);
  // Takes back the word keys of a write that failed, also one that stopped
  // part-way: the written values' keys go (WrittenRecordBuffer nullptr for a
  // delete), except those the former values have, and the former values'
  // keys are there again (FormerRecordBuffer nullptr for an append).
  void UndoTextIndexes(uint8_t* WrittenRecordBuffer, uint8_t* FormerRecordBuffer);
  // Repair and alter: the keys of a stored record, memos read from the BLOB file.
  void CreateTextIndexes(uint8_t* RecordBuffer);
  // True when every key of the stored record is in the word index.
  bool VerifyTextIndexes(uint8_t* RecordBuffer);
  void AddTextKeyValues(uint16_t FieldNum, const std::string& FieldName, const void* Value, int32_t ValueSize,
                        int32_t RecordID, int32_t RecordNumber);
  bool ModifyTextKeyValues(uint16_t FieldNum, const std::string& FieldName, const void* NewValue, int32_t NewSize,
                           const void* OldValue, int32_t OldSize, int32_t NewRecordID, int32_t OldRecordID,
                           int32_t RecordNumber);
  // Removes the keys that are there (stop words included); true when any was.
  bool RemoveTextKeyValues(uint16_t FieldNum, const std::string& FieldName, const void* Value, int32_t ValueSize,
                           int32_t RecordID);
  bool VerifyTextKeyValues(uint16_t FieldNum, const std::string& FieldName, const void* Value, int32_t ValueSize,
                           int32_t RecordID, int32_t RecordNumber);
  bool IsTextIndexed(uint16_t FieldNum) const;
  // The 68-byte word-index key (the rest of MaxKeySize bytes zeroed).
  void BuildTextIndexKey(uint16_t FieldNum, const std::string& Word, int32_t RecordID, uint8_t* KeyBuffer) const;
  void CreateWordsList(const std::string& TableName, const std::string& FieldName, const void* WordBuffer,
                       int32_t WordBufferSize, TLocaleStringList& WordList, bool Occurrences, bool PartialWords);
  // TEXTSEARCH and TEXTOCCURS of one value; a search word ending in '*' is a prefix.
  bool TextSearch(uint16_t FieldNum, const std::string& FieldName, const char* SearchWordBuffer,
                  int32_t SearchWordBufferSize, const char* ValueWordBuffer, int32_t ValueWordBufferSize);
  int32_t TextOccurs(uint16_t FieldNum, const std::string& FieldName, const char* SearchWordBuffer,
                     int32_t SearchWordBufferSize, const char* ValueWordBuffer, int32_t ValueWordBufferSize);
  // What the expression evaluator asks of the table behind a column
  // (TEXTSEARCH, TEXTOCCURS, LASTAUTOINC): an object the cursor owns.
  TObject* GetExpressionDataSource();
  // The parameters: loaded once, written back by CloseCursor when changed.
  void GetTextIndexParams();
  // The page chain of slot 31's data root; a damaged chain raises 8965.
  void ReadTextIndexParams();
  void WriteTextIndexParams();
  // A null list clears the stop words.
  void SetTextIndexParams(const TLocaleStringList* StopWords, const TByteSet& SpaceChars,
                          const TByteSet& IncludeChars);
  TLocaleStringList& GetTextStopWords();
  TByteSet GetTextSpaceChars();
  TByteSet GetTextIncludeChars();
  // Wire form: the stop-word count (-1 for no list), one item per word,
  // then each set as the string of its member characters 1 to 255.
  static void PackTextIndexParams(TWireMessage& Message, const TLocaleStringList* StopWords,
                                  const TByteSet& SpaceChars, const TByteSet& IncludeChars);
  void UnpackTextIndexParams(TWireMessage& Message);

  // -- Index creation and removal (indexbuild.cpp) ------------------------------------------------
  // Builds run on the table held exclusively and outside a transaction;
  // they fill in the caller's KeyFieldCount and KeySize. A build either
  // completes or leaves the table and its indexes as they were.
  void AddPrimaryIndex(TIndexDefinition& NewIndexDefinition, bool SuppressKeyViolation, bool SendProgress,
                       bool SendDataLost);
  void AddSecondaryIndex(TIndexDefinition& NewIndexDefinition, bool SuppressKeyViolation, bool SendProgress,
                         bool SendDataLost);
  void InternalAddIndex(TIndexDefinition& Definition, bool Primary, bool SuppressKeyViolation, bool SendProgress,
                        bool SendDataLost);
  // Counts the key fields and sizes the key; raises 10026 for a key that is
  // empty or does not fit the key buffers or a third of a page.
  void CompleteIndexDefinition(TIndexDefinition& Definition, bool Primary);
  // Bytes of keys a build may hold to sort them and fill the pages
  // bottom-up; a larger build inserts its keys one by one.
  static size_t& IndexBuildMemoryLimit();
  void AddAutoPrimaryIndex();
  void RebuildMissingIndex();
  // Takes a record that a unique build refused out of the table and out of
  // every index but the one at CurIndexPos.
  void RemoveDuplicateRecord(TRecord* Record, uint8_t CurIndexPos);
  void DeleteIndex(const std::string& DeleteIndexName);
  void DeleteIndexByPos(uint8_t CurIndexPos, bool AddPrimaryIfNeeded, bool AdjustIndexDefinitions);
  void DeleteAllIndexes();
  // Frees the page and, for an interior page, its whole subtree.
  void DeleteNextIndexPage(int32_t PageNumber);
  std::string DumpIndex(uint8_t IndexPosToDump);
  void GetIndexSpaceStats(uint8_t IndexPosToCheck, int32_t& InternalCount, int64_t& InternalSpace,
                          int32_t& ExternalCount, int64_t& ExternalSpace, int64_t& KeyCount);
  void GetIndexFreeSpaceStats(uint8_t IndexPosToCheck, int32_t& InternalCount, int64_t& InternalSpace,
                              int32_t& ExternalCount, int64_t& ExternalSpace);

  // -- Remote requests (remote.cpp) ---------------------------------------------------------------
  // Every remote operation runs one request: the request lock, the cursor
  // handle, for position-dependent operations the bookmark, BOF and EOF
  // the server moves its cursor to, the operation's items, the reply with
  // the server's callbacks served meanwhile, and the error it may carry.
  void StartRemoteRequest();
  void EndRemoteRequest();
  void CheckForConnection();
  TWireMessage& RemoteWire() const;
  void SetRequestCode(uint16_t Code);
  uint16_t GetResultCode() const;
  void BeginPack();
  void Pack(const void* Buffer, int32_t Size);
  void PackString(const std::string& Value);
  template <typename T>
  void PackValue(const T& Value) {
    Pack(&Value, static_cast<int32_t>(sizeof(T)));
  }
  void PackBoolean(bool Value) { PackValue<uint8_t>(Value ? 1 : 0); }
  void PackPosition();
  void EndPack();
  // Requests that never move the cursor leave FLastRequestHeader as it was,
  // so that the records of a saved reply stay in use across them.
  void Send();
  void Receive();
  // Serves one callback of the server; false for a type that ends the wait.
  bool ServeCallback(uint16_t CallbackType);
  void SendReceive();
  void CheckForException();
  [[noreturn]] void UnpackException();
  // A reply that does not hold what it claims drops the connection.
  void DropOnMalformedReply(const EQORVELEngineError& E);
  // The next item of the session's reply into at most Capacity bytes; an
  // item longer than that raises 15002.
  int32_t Unpack(void* Buffer, int32_t Capacity);
  int32_t UnpackString(std::string& Value);
  // An item of exactly Size bytes, else 15002.
  void UnpackExactly(void* Buffer, int32_t Size);
  template <typename T>
  T UnpackValue() {
    T Value{};
    UnpackExactly(&Value, static_cast<int32_t>(sizeof(T)));
    return Value;
  }
  bool UnpackBoolean() { return UnpackValue<uint8_t>() != 0; }
  // The saved copy of a reply that holds several records.
  void SaveReceiveBuffer();
  int32_t LocalUnpack(void* Buffer, int32_t Capacity);
  int32_t SkipLocalUnpack();
  void LocalUnpackExactly(void* Buffer, int32_t Size);
  template <typename T>
  T LocalUnpackValue() {
    T Value{};
    LocalUnpackExactly(&Value, static_cast<int32_t>(sizeof(T)));
    return Value;
  }
  int32_t RemainingLocalReplySize() const;
  void ResizeLocalReceiveBuffer(int32_t Size);
  void UnpackCursorInfo();
  void LocalUnpackCursorInfo();
  void UnpackStaticTableInfo();
  void UnpackVariableTableInfo();
  void LocalUnpackVariableTableInfo();
  void UnpackResultSetInfo();
  void UnpackResultSetFields();
  // A computed column's packed tree from the server, unpacked, checked and
  // verified against the cursor's table (15002 when it is not acceptable).
  TExpToken* UnpackComputedFieldTree(const uint8_t* Packed, int32_t Size);
  void UnpackResultSetCursorInfo();
  uint16_t GetLastRequestCode() const { return FLastRequestHeader.RequestCode.Get(); }
  bool ExecuteCallbackFilter(const uint8_t* RecordBuffer, int32_t RecordNumber);
  int32_t GetProgressPercent() const;
  int64_t GetRemoteEngineVersion() const;
  int32_t GetRemoteEngineBuildNumber() const;
  // Whether a next or prior read needs a new request, or the saved reply
  // still holds records of a request with this very code.
  bool ReadMoreRecords(uint16_t RequestCode);
  // The whole calling sequence of one request.
  void RemoteRequest(uint16_t Code, bool WithPosition, const std::function<void()>& PackItems,
                     const std::function<void()>& ReadReply);
  // The remote roads of the cursor's operations.
  void RemoteCreateCursor();
  void RemoteOpenCursor(bool NoRemoteCall);
  void RemoteCloseCursor();
  void RemoteFreeCursor();
  void RemoteRefresh();
  void RemoteSetIndexName(uint8_t Position, const std::string& IndexName);
  void RemoteSetToBegin();
  void RemoteSetToEnd();
  bool RemoteSetToRecordNumber(int32_t Value);
  uint16_t RemoteGetCurrentRecord(uint8_t* RecordBuffer, bool LockIt);
  uint16_t RemoteCloneCurrentRecord(uint8_t* RecordBuffer);
  uint16_t RemoteGetNextOrPriorRecord(uint16_t Code, uint8_t* RecordBuffer);
  uint16_t RemoteReadRecordBlock(uint16_t Code, const std::function<void()>& PackItems, int32_t& NumRecords,
                                 uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer);
  // The readers of a batch reply: one record group of the saved reply, and
  // a record block of at most Wanted records from the session's reply.
  uint16_t LocalUnpackRecord(uint8_t* RecordBuffer);
  uint16_t UnpackRecordBlock(int32_t Wanted, int32_t& NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer);
  void RemoteRefreshRecordBlock(int32_t NumRecords, uint8_t* RecordsBuffer, uint8_t* BookmarksBuffer);
  bool RemoteSetToBookmark(const uint8_t* BookmarkBuffer, bool NearSet, bool SuppressChangeDetection);
  void RemoteSetToDataCursor(TDataCursor& SourceDataCursor);
  bool RemoteFind(const uint8_t* Key, int32_t SearchFieldCount, bool IsSoftSeek, uint16_t PartialLength,
                  uint8_t* NewRecordBuffer);
  bool RemoteLocate(uint16_t NumberOfFields, const uint16_t* Fields, const uint8_t* RecordBuffer,
                    bool IsCaseInsensitive, uint16_t LastPartialLength, uint8_t* NewRecordBuffer);
  void RemoteSetRange(const uint8_t* BeginKey, int32_t BeginFieldCount, const uint8_t* EndKey,
                      int32_t EndFieldCount);
  void RemoteResetRange();
  void RemoteLockRecord(int32_t RecordToLock);
  void RemoteUnlockRecord(int32_t RecordToUnlock, bool NoRemoteCall);
  void RemoteLockTable();
  void RemoteUnlockTable();
  bool RemoteSemaphore(uint16_t Code, int32_t Semaphore);
  void RemoteFlushBuffers(bool ForceFlush, bool AdjustBuffers, bool ForceDataHeader, bool ForceIndexHeader,
                          bool ForceBlobHeader);
  void RemoteFlushOSBuffers();
  int64_t RemoteGetTableSize();
  void RemoteGetDataHeader(TDataHeader& Header);
  void RemoteAddFilter(TFilter* Filter, bool UseExisting, bool CalculateCosts);
  void RemoteFilterRequest(uint16_t Code, int32_t ServerFilterID);
  void RemoteCreateTable(int32_t LocaleID, uint16_t UserMajorVersion, uint16_t UserMinorVersion, bool Encrypted,
                         const std::string& Password, const std::string& Description, int32_t IndexPageSize,
                         int32_t BlobBlockSize, int32_t LastAutoIncID, const TLocaleStringList* TextStopWords,
                         const TByteSet& TextSpaceChars, const TByteSet& TextIncludeChars, bool OverwriteExisting,
                         int32_t NumberOfFields, const TFieldDefinition* FieldDefinitions, int32_t NumberOfIndexes,
                         const TIndexDefinition* IndexDefinitions);
  void RemoteDeleteTable();
  void RemoteRenameTable(const std::string& NewTableName);
  // BLOBs: a remote buffer holds the value on the client and the server's
  // handle of the same value in FRemoteID.
  // A remote cursor's value of a stored BLOB: its size and bytes are the
  // next items of the reply the session holds (an open's reply, or the reply
  // a caller that opens with NoRemoteCall received). No block, no items.
  void RemoteReadBlob(TBlobBuffer* Buffer);
  void RemoteOpenBlob(const TFieldDefinition* Definition, uint8_t* RecordBuffer, uint16_t FieldNum, uint8_t Mode,
                      bool UsePhysicalFields, bool SystemBlob, int32_t& NewSize);
  void RemoteFreeBlob(TBlobBuffer* Buffer, const TFieldDefinition* Definition, uint8_t* RecordBuffer,
                      uint16_t FieldNum, bool UsePhysicalFields, bool SystemBlob);
  void RemoteFreeAllBlobs(bool ForceFree);
  // The pending value of a buffer in the request being built.
  void PackBlobWrite(TBlobBuffer* Buffer, bool WithValue);

private:
  // -- Data model -----------------------------------------------------------------------------

  // 1. Table identity and open flags.
  TDataDirectory* FDataDirectory;
  TDataTable* FDataTable = nullptr;
  int32_t FRemoteID = 0;
  std::string FTableName;
  std::string FErrorTableName;
  int32_t FLastDataUpdateStamp = 0;
  int32_t FLastIndexUpdateStamp = 0;
  int32_t FLastBlobUpdateStamp = 0;
  bool FIsOpen = false;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FMarkedReadOnly = false;
  bool FResultSet = false;
  bool FSourceTable = false;
  bool FTemporary = false;
  bool FSystemOpen = false;
  bool FCachedUpdates = false;
  bool FRepairing = false;
  bool FAlteringStructure = false;
  bool FSuppressRecordIDs = false;
  bool FSuppressTriggers = false;
  // 2. Record buffers.
  TCurrentRecord FCurrentRecord{this};
  std::unique_ptr<TRecord> FLastRecord;
  std::unique_ptr<TRecord> FScratchRecord;
  std::unique_ptr<TRecord> FHashRecord;
  // 3. Callbacks.
  pCursorSteppedProgressCallback FSteppedProgressCallback = nullptr;
  void* FSteppedProgressClientData = nullptr;
  pCursorLogCallback FLogCallback = nullptr;
  void* FLogClientData = nullptr;
  pCursorProgressCallback FProgressCallback = nullptr;
  void* FProgressClientData = nullptr;
  pCursorDataLostCallback FDataLostCallback = nullptr;
  void* FDataLostClientData = nullptr;
  // 4. Position and B-tree path.
  int32_t FSequenceNumber = 0;
  TCurrentPage FCurrentPage{this};
  int32_t FCurKeyCounter = 0;
  uint8_t FCurIndexLevel = 1;
  std::array<int32_t, MaxIndexLevels> FParentPages{};
  std::array<int32_t, MaxIndexLevels> FIndexKeyCounters{};
  int32_t FCurRecordNumber = 0;
  // A path through the current index that the write path offers its next
  // descent (one it found shortly before): per level from the root the page
  // and the entry chosen (FHintLevels 0 when there is none). The key search,
  // insertion and removal and the descent onto a key try that entry before
  // searching a page and take it only where it is the entry the search
  // would choose, so a path the tree has since left costs two comparisons
  // and nothing else.
  uint8_t FHintLevels = 0;
  std::array<int32_t, MaxIndexLevels> FHintPages{};
  std::array<int32_t, MaxIndexLevels> FHintCounters{};
  // 5. Index state.
  std::string FIndexName;
  uint8_t FIndexPos = NoIndexDefinitionPos;
  uint16_t FKeySize = 0;
  uint8_t FKeyFieldCount = 0;
  std::array<uint16_t, MaxKeyFields> FKeyFields{};
  uint8_t FKeyCompressionType = 0;
  bool FKeyDescending = false;
  bool FKeyUnique = false;
  bool FKeyCaseInsensitive = false;
  std::array<TFieldDefinition*, MaxKeyFields> FKeyFieldDefinitions{};
  std::array<bool, MaxKeyFields> FKeyDescendingFields{};
  bool FNoKeyStatistics = false;
  bool FEOF = false;
  bool FBOF = false;
  // 6. Range (with the filtered count of group 7).
  int32_t FBeginSequenceNumber = 0;
  int32_t FEndSequenceNumber = 0;
  int32_t FFilterRecordCount = 0;
  std::vector<uint8_t> FBeginBuffer = std::vector<uint8_t>(MaxKeySize);
  std::vector<uint8_t> FEndBuffer = std::vector<uint8_t>(MaxKeySize);
  bool FRangeInEffect = false;
  // 7. Filters.
  std::unique_ptr<TExpressionParser> FFilterExpressionParser;
  std::unique_ptr<TExpressionVerifier> FFilterExpressionVerifier;
  std::unique_ptr<THandleObjects> FFilterHandles;
  std::vector<TFilter*> FFilters;
  bool FFiltersInEffect = false;
  std::unique_ptr<TDataBitmap> FFilterBitmap;
  int32_t FFilterKeyIndexPos = -1;
  std::unique_ptr<std::vector<std::unique_ptr<TFilterKeyBuffer>>> FFilterKeys;
  int32_t FFilterKeyPos = 0;
  double FFilterExecutionTime = 0;
  std::unique_ptr<TDataBitmap> FRangeBitmap;
  // The pending set (filterpending.cpp): its filter (null when the set is
  // complete), for physical order the last slot evaluated, for an index
  // order the key range, and the table's stamps when it was begun.
  TFilter* FPendingFilter = nullptr;
  bool FPendingByKeys = false;
  // The key list was built by a completion that already saw the record
  // the write under way changed: that write's key upkeep is not repeated.
  bool FFilterKeysSawWrite = false;
  uint8_t FPendingIndexPos = 0;
  int32_t FPendingFrontier = 0;
  int32_t FPendingDataStamp = 0, FPendingIndexStamp = 0;
  std::vector<uint8_t> FPendingLow, FPendingHigh;
  // Where the last descent onto a pending key range's first member ended,
  // and the table's stamps then: a position still there is on it.
  bool FPendingFirstKnown = false;
  int32_t FPendingFirstPage = 0, FPendingFirstCounter = 0, FPendingFirstSequence = 0;
  int32_t FPendingFirstDataStamp = 0, FPendingFirstIndexStamp = 0;
  // 8. BLOB buffers.
  std::unique_ptr<THandleObjects> FBlobBuffers;
  // First blocks (with their signatures) of the chains that the record
  // write under way replaces, freed once the record points at the new ones.
  std::vector<std::pair<int32_t, int32_t>> FReplacedBlobChains;
  // The record buffer of the local write under way, whose fields name the
  // BLOB values it writes; values open on other record buffers stay out.
  const uint8_t* FBlobWriteRecord = nullptr;
  // 9. Field definitions (entry i - 1 for field i).
  std::array<std::unique_ptr<TFieldDefinition>, MaxCursorFields> FFieldDefinitions;
  int32_t FLocaleID = 0;
  const TDataLocaleCharMap* FCharMap = nullptr;
  uint16_t FFieldCount = 0;
  uint16_t FRecordSize = 0;
  bool FHasValidityChecks = false;
  bool FHasDefaultValues = false;
  bool FHasExpressionFields = false;
  bool FHasAutoIncFields = false;
  // A stored BLOB field among the cursor's fields since they were last
  // freed: without one, a write has no BLOB chain to carry over.
  bool FHasBlobFields = false;
  bool FCalculatingFields = false;
  // 10. Bookmark.
  std::array<uint8_t, MaxKeySize + 1> FBookmarkBuffer{};
  // 11. Remote state and saved reply.
  int32_t FRecordCount = 0;
  bool FServerSynched = true;
  TRequestHeader FLastRequestHeader{};
  int32_t FLocalUnpackPos = 0;
  TReplyHeader FLocalReplyHeader{};
  std::vector<uint8_t> FLocalReceiveBuffer;
  int32_t FLocalReceiveBufferSize = 0;
  // 12. Text-index parameters.
  std::unique_ptr<TLocaleStringList> FTextStopWords;
  TByteSet FTextSpaceChars{};
  TByteSet FTextIncludeChars{};
  bool FTextParamsDirty = false;
  bool FTextParamsRead = false;
  // The evaluator's view of this cursor (TExpressionDataSource), made on first use.
  std::unique_ptr<TObject> FExpressionDataSource;
  // 13. Read-ahead.
  int32_t FRecordsToRead = 1;
  int32_t FReadAheadRecords = 1;
  int32_t FReadAheadBlocks = 0;
  int32_t FTotalReadAheads = 0;
  int32_t FTotalSizeReadAheads = 0;
  // 14. Repair lists.
  std::unique_ptr<std::vector<int32_t>> FRecordIDList;
  std::unique_ptr<TDataBitmap> FBlockOffsetBitmap;
  // 15. Cached updates.
  std::unique_ptr<TObject> FCallbackRecordObject;
  TDataSession* FCacheDataSession = nullptr;
  TDataDirectory* FCacheDataDirectory = nullptr;
  TDataCursor* FCacheDataCursor = nullptr;
  void* FCacheErrorClientData = nullptr;
  void* FCacheErrorCallback = nullptr;
  std::unique_ptr<TObject> FCacheCallbackRecordObject;
  // 16. Change detection.
  bool FNoCursorChangeDetection = false;
  // Growth of large tables (positions.cpp, storageaccess.cpp): set while a
  // pass reads every record in physical order, so that its misses read
  // ahead as far as the cache allows.
  bool FWholeTablePass = false;

public:
  // Alter table: maintenance/altertable.cpp (the remote form in maintenance/altertableremote.cpp)
  // Gives the closed table, held exclusively and writable, the new fields
  // (matched to the old ones by FieldNum), indexes (0..NumberOfIndexes and
  // the text slot 31) and settings, in the cheapest way: definitions only,
  // a rebuild of the changed indexes, or a copy of every record into a new
  // table that takes the old one's place (the old files kept as backups
  // unless suppressed). Records or values that cannot be carried over are
  // asked about through the data-lost callback; without one such a loss
  // raises its error unless AcceptDataLoss (a dropped field is always
  // accepted). An answer to stop leaves the table as it was and raises the
  // silent abort. An empty stop-word list pointer, an empty character set
  // or a last auto-increment value of -1 keep the table's own.
  void AlterTable(int32_t LocaleID, uint16_t UserMajorVersion, uint16_t UserMinorVersion, bool Encrypted,
                  const std::string& Password, const std::string& Description, int32_t IndexPageSize,
                  int32_t BlobBlockSize, int32_t LastAutoIncID, const TLocaleStringList* TextStopWords,
                  const TByteSet& TextSpaceChars, const TByteSet& TextIncludeChars, bool SuppressBackups,
                  bool SendProgress, bool SendDataLost, int32_t NumberOfFields, TFieldDefinition* FieldDefinitions,
                  int32_t NumberOfIndexes, std::span<TIndexDefinition> IndexDefinitions, bool AcceptDataLoss = false);
  void RemoteAlterTable(int32_t LocaleID, uint16_t UserMajorVersion, uint16_t UserMinorVersion, bool Encrypted,
                        const std::string& Password, const std::string& Description, int32_t IndexPageSize,
                        int32_t BlobBlockSize, int32_t LastAutoIncID, const TLocaleStringList* TextStopWords,
                        const TByteSet& TextSpaceChars, const TByteSet& TextIncludeChars, bool SuppressBackups,
                        bool SendProgress, bool SendDataLost, int32_t NumberOfFields,
                        const TFieldDefinition* FieldDefinitions, int32_t NumberOfIndexes,
                        std::span<const TIndexDefinition> IndexDefinitions);

private:
  struct TAlterRun;
  // Asks about one loss; false when the alteration is to stop. Failure is
  // the error raised when nobody may be asked.
  bool AlterDataLost(TAlterRun& Run, uint8_t Cause, const std::string& Context, const std::exception_ptr& Failure);
  void AlterDefinitions(TAlterRun& Run);
  void AlterIndexes(TAlterRun& Run);
  void AlterCopy(TAlterRun& Run);
  // One old record into the new table's record buffer; false when an
  // answer stopped the alteration.
  bool AlterConvertRecord(TAlterRun& Run, TDataCursor& Target, uint8_t* Source, uint8_t* Record);
  // Takes a record that a rebuilt unique index refused out of the table:
  // its keys out of every index that was not rebuilt (Rebuilt), its BLOBs
  // and words, its slot onto the free chain.
  void RemoveAlterDuplicate(TRecord* Record, const std::array<bool, IndexSlotCount>& Rebuilt);

public:

  // Optimize, copy and empty: maintenance/optimize.cpp (the copy in
  // maintenance/copytable.cpp, the remote forms in maintenance/remotemaintenance.cpp).
  // Rebuilds the closed table, held exclusively and writable, in the order
  // of index IndexName in a scratch database and puts the new files in the
  // place of the old ones, which stay as backup files unless suppressed; the
  // records copied (0 for a remote database). A failure leaves the table as
  // it was (or, once the new files hold its name, rebuilt).
  int32_t OptimizeTable(const std::string& IndexName, bool SuppressBackups, bool SendProgress);
  // Makes table TargetTableName of database TargetDatabaseName (a name or a
  // folder; empty: this table's) with this open table's structure, its
  // indexes when asked, and with CopyData its records; a table of that name
  // is replaced, its files only once the new ones are complete.
  void CopyTable(const std::string& TargetDatabaseName, const std::string& TargetTableName, bool CopyIndexes,
                 bool SendProgress, bool CopyData);
  // Every record of the open table, held exclusively and writable, goes.
  void EmptyTable();
  // Every index of the open table is emptied (repair builds them anew).
  void EmptyIndex();
  void RemoteOptimizeTable(const std::string& IndexName, bool SuppressBackups, bool SendProgress);
  void RemoteCopyTable(const std::string& TargetDatabaseName, const std::string& TargetTableName, bool CopyIndexes,
                       bool SendProgress, bool CopyData);
  void RemoteEmptyTable();
  // Creates Target's table (its name and database set, closed) with this
  // open table's settings, fields and, with CopyIndexes, indexes; ForCopy
  // drops hidden fields, makes computed fields stored and keeps only the
  // indexes whose fields remain. With Deferred the secondary indexes are
  // left out and handed back there, to be built once the records are in
  // (AddDeferredIndexes): one sorted build each instead of a key per record.
  void CreateTableLike(TDataCursor& Target, bool CopyIndexes, bool ForCopy, bool LeaveOpen,
                       std::vector<TIndexDefinition>* Deferred = nullptr);
  static void AddDeferredIndexes(TDataCursor& Target, std::vector<TIndexDefinition>& Deferred);
  // Appends every record of this cursor's order from its first position to
  // Target (open, in physical order, keeping record IDs, without triggers),
  // BLOB values included; ForCopy skips deleted records, evaluates computed
  // fields and keeps the record hashes. The records copied.
  int32_t CopyRecordsInto(TDataCursor& Target, bool ForCopy, bool& Reached100);
  // Fills Target (just made by CreateTableLike in Database under the name
  // it holds) with this cursor's records and the deferred indexes, carries
  // the auto-increment and record-ID counters over and closes it; with
  // EndProgress reports 100 when the copy did not. A failure deletes the
  // half-built table again. The records copied.
  int32_t FillTableLike(TDataCursor& Target, TDataDirectory& Database, bool ForCopy, bool EndProgress,
                        std::vector<TIndexDefinition>& Deferred, bool& Reached100);

  // Upgrade of older table versions: maintenance/upgrade.cpp
  // Converts the closed table, held exclusively and writable, from an older
  // format (format bytes 0 to 5) to the current one: each file is rebuilt
  // beside the old one, the new files take the table's names once all are
  // complete, the old ones stay under the upgrade extensions, and a repair
  // builds the indexes. A table already current (or newer) is only logged.
  // Damaged old files raise the corruption error of that file and leave the
  // table as it was.
  void UpgradeTable(bool SendProgress, bool SendLog);
  // The record hash of an upgraded record: the digest of the record from
  // byte 25 on with only the values of fields that are neither BLOBs nor
  // hidden (Work, RecordLength bytes, holds the copy).
  static void CalcUpgradeRecordHash(TMD5Digest& Digest, const uint8_t* Record, uint8_t* Work, int32_t RecordLength,
                                    int32_t FieldCount, const TFieldDefinition* Fields);
  // An old range or default text of a field of DataType, written in the
  // thread's locale, in its locale-neutral form (unchanged when it does not
  // parse).
  static std::string ConvertExpressionToAnsi(const std::string& Expression, uint8_t DataType);

private:
  struct TUpgradeRun;
  void RemoteUpgradeTable(bool SendProgress, bool SendLog);
  void UpgradeDataHeader(TUpgradeRun& Run, const uint8_t* Bytes);
  void UpgradeFieldDefinitions(TUpgradeRun& Run);
  void ForEachOldRecord(TUpgradeRun& Run, const std::function<void(int32_t, uint8_t*)>& Visit);
  void UpgradeRecords(TUpgradeRun& Run);
  void RepackBlobFile(TUpgradeRun& Run);
  void UpgradeIndexFile(TUpgradeRun& Run);
  void UpgradeBlobHeader(TUpgradeRun& Run);
  void UpgradeBlobFile(TUpgradeRun& Run);

public:
  // Verify and repair: maintenance/repair.cpp
  // RepairTable checks a closed table held exclusively (headers, text-index
  // parameters, record IDs, the free-record chain, hashes, BLOB chains,
  // index keys and pages, header counters), logging one line per finding;
  // unless VerifyOnly it fixes them, rebuilding every index when one is
  // wrong or ForceIndexRebuild asks. A repair first keeps the table's files
  // as they were under the backup extensions unless SuppressBackups. True
  // when nothing was found wrong.
  bool RepairTable(bool VerifyOnly, bool FixBlobSignatures, bool SendProgress, bool SendLog, bool ForceIndexRebuild,
                   bool RecoverDeletedRecords, bool SuppressBackups = false);
  void RepairHeaders(bool VerifyOnly, bool& DataValid, bool& IndexValid, bool& BlobValid);
  // Whether RecordID is in FRecordIDList; Position is its index there, else
  // where it would go.
  bool FindRecordID(int32_t RecordID, int32_t& Position) const;
  // Checks (and unless VerifyOnly mends) the chain from FirstBlock, marking
  // its blocks in FBlockOffsetBitmap; FirstBlock becomes 0 when the chain is
  // dropped. True when the chain is sound.
  bool RepairBlob(bool VerifyOnly, int32_t& FirstBlock, int32_t Signature, int32_t RecordNumber, int32_t RecordID,
                  bool FixBlobSignatures);
  // Bytes of the BLOB file in used and free blocks.
  int64_t GetBlobSpaceUsed();

private:
  struct TRepairRun;
  void RemoteRepairTable(bool VerifyOnly, bool FixBlobSignatures, bool SendProgress, bool SendLog,
                         bool ForceIndexRebuild, bool& Result);
  void BackupTableFiles();
  // Closes and opens the table again under the write lock, the callbacks
  // kept, so that the cursor follows headers a repair rewrote.
  void ReopenForRepair(bool& Locked);
  // What the files can hold, whatever their headers claim.
  int32_t RepairRecordLimit();
  int32_t RepairBlockLimit();
  void RepairSelectIndex(uint8_t Position);
  void RepairTextParams(TRepairRun& Run);
  void RepairFreeChain(TRepairRun& Run);
  void RepairRecord(TRepairRun& Run, int32_t RecordNumber);
  void RepairRecordBlobs(TRepairRun& Run, int32_t RecordNumber, int32_t RecordID, uint8_t* Data, bool& Marked);
  // RepairBlob, reading a verify's block headers past the cache where the
  // run has them (null: every block through the cache).
  bool RepairBlobChain(TRepairRun* Run, bool VerifyOnly, int32_t& FirstBlock, int32_t Signature,
                       int32_t RecordNumber, int32_t RecordID, bool FixBlobSignatures);
  bool RepairRecordKeys(const uint8_t* Data, int32_t RecordNumber, uint8_t* Key);
  void RepairIndexPass(TRepairRun& Run);
  void RepairRebuildIndexes(TRepairRun& Run);
  void RepairCounters(TRepairRun& Run);

public:
  // SQL source and result tables: sql/exec/cursormodes.cpp
  // Set before OpenCursor. A statement's source table opens as one (read-only
  // unless the result is live); a canned result table is exclusive, a result
  // set, without triggers, and temporary unless it was named by INTO.
  void SetSourceTableOpen(bool ReadOnly);
  void SetResultTableOpen(bool Temporary);

  // SQL data modification: sql/exec/modifystatements.cpp
  // While on, the cursor does not follow changes of its table, so that an
  // UPDATE's or DELETE's own reads of its target ignore its own writes.
  void SetNoCursorChangeDetection(bool On);

  // Delimited text: maintenance/textinterchange.cpp, maintenance/textinterchangeremote.cpp
  // One line per record, values in the order of the field list, ended by
  // CR LF. Export writes the cursor's records in its current order (within
  // its range and filters) to a new file that takes FileName only once it
  // is complete; import appends the file's lines as new records through the
  // write path. With HeaderFlag the first line holds the field names: the
  // export writes it, the import takes its field list from it (the caller
  // passes FieldCount 0 and gets the list back, its definitions freed and
  // the entries cleared at the end). An empty entry of an import's list
  // skips that column. The records exported or imported; 0 on a remote
  // cursor, whose server reads or writes the file. On a server's engine
  // session the file must lie in the database's folder.
  int32_t ExportTable(const std::string& FileName, char Delimiter, uint16_t FieldCount,
                      TFieldDefinition* const* FieldDefinitions, const std::string& DateFormat,
                      const std::string& TimeFormat, char DecimalSeparator, bool HeaderFlag, bool ProgressFlag);
  int32_t ImportTable(const std::string& FileName, char Delimiter, uint16_t& FieldCount,
                      TFieldDefinition** FieldDefinitions, const std::string& DateFormat,
                      const std::string& TimeFormat, char DecimalSeparator, bool HeaderFlag, bool ProgressFlag);

private:
  void RemoteInterchange(uint16_t Code, const std::string& FileName, char Delimiter, uint16_t FieldCount,
                         TFieldDefinition* const* FieldDefinitions, const std::string& DateFormat,
                         const std::string& TimeFormat, char DecimalSeparator, bool HeaderFlag, bool ProgressFlag);
  // The path an export or import uses for FileName: the caller's as it
  // stands locally; on a server's engine session a name inside the
  // database's folder (its folder resolved), after the rights the
  // operation needs were checked, else the access error.
  std::string InterchangeFilePath(const std::string& FileName, bool Writes);

public:
  // Descent helpers (btreedescent.cpp, indexscan.cpp).
  bool DescendToChild(TPage*& Page, int32_t Entry, int Level);
  bool KeyAboveEnd(TPage* Page, int32_t KeyCounter) const;
  bool KeyBelowBegin(TPage* Page, int32_t KeyCounter) const;
  bool RecordPasses(TPage* Page, int32_t KeyCounter) const;
  void TakePosition(TPage* Page, int32_t KeyCounter, int32_t SequenceNumber, bool Eof);
  // TCurrentPage's copy of leaf Number, made from the cache on first read;
  // IndexStamp, KeyCounter and RecordNumber are the index stamp, the entry
  // and its record number when the position was taken.
  void FillDeferredPage(TPage& Copy, int32_t Number, int32_t IndexStamp, int32_t KeyCounter, int32_t RecordNumber);
  void CheckPageNumber(int32_t PageNumber) const;
  // Counts one attempt of an operation that starts over when the table
  // changed under it. A change is seen once per read lock, so an operation
  // that keeps starting over stands on a damaged tree (an empty or foreign
  // sibling page looks like a change every time).
  void NoteAttempt(int& Attempts) const {
    if (++Attempts > 16) RaiseCursorError(QORVEL_INDEXCORRUPT);
  }

  // Binary table stream and cached updates: maintenance/tablestream*.cpp, maintenance/cachedupdates*.cpp
  // (FreeCachedUpdates and the callback in cursor/cachedupdatesstate.cpp: the cursor's own code calls them).
  // The stream: a signed header, the field entries, then the records. Mode
  // 0 writes the records of the cursor's order, 1 the same with each
  // record's header (number, ID, hash, status), 2 every changed slot of a
  // cache table in physical order. Buffer is made with ResizeBuffer to the
  // stream's exact size; the caller frees it.
  void SaveToStream(void*& Buffer, int32_t& BufferSize, uint8_t Mode, bool SendProgress);
  // Appends the stream's records (modes 0 and 1) or applies the changes it
  // carries (mode 2, inside one transaction of this cursor's database
  // unless one is active) to this cursor's table, fields matched by name
  // and converted. Every count and length the stream holds is bounded by
  // the bytes that remain; any inconsistency raises 11312.
  void LoadFromStream(const void* Buffer, int32_t BufferSize, uint8_t Mode, bool SendProgress,
                      bool SendCacheErrors);
  // A record the stream loader could not apply: Response 0 fails, 1 aborts
  // silently (the whole application taken back), 2 retries with the record
  // buffer as the callback left it, 3 leaves the record out and goes on. OperationType 0 append, 1 modify, 2 delete.
  using pCacheErrorCallback = void (*)(void* ClientData, int32_t RecordNumber, uint16_t RecordSize,
                                       uint8_t* RecordBuffer, uint8_t* OldRecordBuffer, const std::exception& E,
                                       uint8_t OperationType, bool Retrying, uint8_t& Response);
  // The copy (a temporary table of a private session's in-memory database),
  // made on first use and filled anew from this cursor every time.
  TDataCursor* GetCachedUpdatesCursor();
  void PopulateCachedUpdates();
  // On the copy only: its changed records applied to DestCursor's table.
  void ApplyCachedUpdatesToCursor(TDataCursor& DestCursor, bool SendErrors);
  void SetCacheErrorCallback(void* ClientData, pCacheErrorCallback Callback);
  void CacheError(int32_t RecordNumber, uint8_t* RecordBuffer, uint8_t* OldRecordBuffer, const std::exception& E,
                  uint8_t OperationType, bool Retrying, uint8_t& Response);
  void FreeCachedUpdates();

private:
  struct TStreamLoad;
  void RemoteSaveToStream(void*& Buffer, int32_t& BufferSize, uint8_t Mode, bool SendProgress);
  void RemoteLoadFromStream(const void* Buffer, int32_t BufferSize, uint8_t Mode, bool SendProgress,
                            bool SendCacheErrors);
  void LoadStreamRecords(TStreamLoad& Load);
  void ApplyStreamRecord(TStreamLoad& Load);
  void CreateCachedUpdatesCopy();
  void RestoreOrder(uint8_t IndexPos, bool RangeInEffect);

public:
  // -- Reached from outside the cursor --------------------------------------------------------
  // The benches, the fuzz targets and the helpers of the cursor's own source
  // files read the data model through these.
  int32_t BeginSequenceNumber() const { return FBeginSequenceNumber; }
  THandleObjects* BlobBuffers() const { return FBlobBuffers.get(); }
  bool BOF() const { return FBOF; }
  bool CachedUpdates() const { return FCachedUpdates; }
  bool CalculatingFields() const { return FCalculatingFields; }
  uint8_t CurIndexLevel() const { return FCurIndexLevel; }
  int32_t CurKeyCounter() const { return FCurKeyCounter; }
  int32_t CurRecordNumber() const { return FCurRecordNumber; }
  TDataDirectory* DataDirectory() const { return FDataDirectory; }
  TDataTable* DataTable() const { return FDataTable; }
  int32_t EndSequenceNumber() const { return FEndSequenceNumber; }
  bool EOF_() const { return FEOF; }
  bool Exclusive() const { return FExclusive; }
  uint16_t FieldCount() const { return FFieldCount; }
  const std::array<std::unique_ptr<TFieldDefinition>, MaxCursorFields>& FieldDefinitions() const {
    return FFieldDefinitions;
  }
  THandleObjects* FilterHandles() const { return FFilterHandles.get(); }
  int32_t FilterKeyIndexPos() const { return FFilterKeyIndexPos; }
  int32_t FilterKeyPos() const { return FFilterKeyPos; }
  std::vector<std::unique_ptr<TFilterKeyBuffer>>* FilterKeys() const { return FFilterKeys.get(); }
  int32_t FilterRecordCount() const { return FFilterRecordCount; }
  const std::vector<TFilter*>& Filters() const { return FFilters; }
  bool FiltersInEffect() const { return FFiltersInEffect; }
  bool HasExpressionFields() const { return FHasExpressionFields; }
  uint8_t HintLevels() const { return FHintLevels; }
  uint8_t IndexPos() const { return FIndexPos; }
  bool KeyCaseInsensitive() const { return FKeyCaseInsensitive; }
  const std::array<bool, MaxKeyFields>& KeyDescendingFields() const { return FKeyDescendingFields; }
  uint8_t KeyFieldCount() const { return FKeyFieldCount; }
  const std::array<TFieldDefinition*, MaxKeyFields>& KeyFieldDefinitions() const { return FKeyFieldDefinitions; }
  uint16_t KeySize() const { return FKeySize; }
  bool KeyUnique() const { return FKeyUnique; }
  int32_t LastDataUpdateStamp() const { return FLastDataUpdateStamp; }
  TRecord* LastRecord() const { return FLastRecord.get(); }
  int32_t LocaleID() const { return FLocaleID; }
  bool MarkedReadOnly() const { return FMarkedReadOnly; }
  bool NoKeyStatistics() const { return FNoKeyStatistics; }
  bool RangeInEffect() const { return FRangeInEffect; }
  uint16_t RecordSize() const { return FRecordSize; }
  bool ResultSet() const { return FResultSet; }
  int32_t SequenceNumber() const { return FSequenceNumber; }
  int32_t StepRunAt() const { return FStepRunAt; }
  const std::array<TBuffer*, MaxStepRun>& StepRunBuffers() const { return FStepRunBuffers; }
  int32_t StepRunCount() const { return FStepRunCount; }
  const std::array<int32_t, MaxStepRun>& StepRunNumbers() const { return FStepRunNumbers; }
  int32_t StepRunStride() const { return FStepRunStride; }
  uint64_t StepRunToken() const { return FStepRunToken; }
  bool SuppressTriggers() const { return FSuppressTriggers; }
  const std::string& TableName() const { return FTableName; }
  TLocaleStringList* TextStopWords() const { return FTextStopWords.get(); }
  // Set by the caller before OpenCursor (Exclusive, ResultSet), and by the
  // helpers of the write path, finds, filters and descents, which save and
  // restore the position and the filter state around their work.
  void SetBeginSequenceNumber(int32_t Value) { FBeginSequenceNumber = Value; }
  void SetBOF(bool Value) { FBOF = Value; }
  void SetCalculatingFields(bool Value) { FCalculatingFields = Value; }
  void SetCurIndexLevel(uint8_t Value) { FCurIndexLevel = Value; }
  void SetCurKeyCounter(int32_t Value) { FCurKeyCounter = Value; }
  void SetCurRecordNumber(int32_t Value) { FCurRecordNumber = Value; }
  void SetEndSequenceNumber(int32_t Value) { FEndSequenceNumber = Value; }
  void SetEOF(bool Value) { FEOF = Value; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  void SetFilterKeyPos(int32_t Value) { FFilterKeyPos = Value; }
  void SetFilterRecordCount(int32_t Value) { FFilterRecordCount = Value; }
  void SetFiltersInEffect(bool Value) { FFiltersInEffect = Value; }
  void SetHintLevels(uint8_t Value) { FHintLevels = Value; }
  void SetLastDataUpdateStamp(int32_t Value) { FLastDataUpdateStamp = Value; }
  void SetRangeInEffect(bool Value) { FRangeInEffect = Value; }
  void SetReadAheadBlocks(int32_t Value) { FReadAheadBlocks = Value; }
  void SetResultSet(bool Value) { FResultSet = Value; }
  void SetSequenceNumber(int32_t Value) { FSequenceNumber = Value; }
  void SetStepRunAt(int32_t Value) { FStepRunAt = Value; }
  // Appended records keep the record ID already in their buffer instead of
  // taking the next one: set for the length of one fill of a result whose
  // rows carry their source rows' IDs.
  bool SuppressRecordIDs() const { return FSuppressRecordIDs; }
  void SetSuppressRecordIDs(bool Value) { FSuppressRecordIDs = Value; }
  // Server requests: server/requests/cursor.cpp
  // Whether the server cursor stands where its client believes it stands
  // (the client's read-only wish for the next open: SetReadOnlyCursor).
  void SetServerSynched(bool Value) { FServerSynched = Value; }
  bool ServerSynched() const { return FServerSynched; }
  // A table that a client creates as temporary.
  void SetTemporary(bool Value) { FTemporary = Value; }
  // Forgets the index position, so that the next InternalSetIndexPos loads
  // the key settings anew even for the same index.
  void ForgetIndexPos() { FIndexPos = NoIndexDefinitionPos; }
  // The position's path, current page and record, the spare page and the
  // filter bitmap, which those helpers change in place.
  const TCurrentPage& CurrentPage() const { return FCurrentPage; }
  TCurrentPage& CurrentPage() { return FCurrentPage; }
  const TCurrentRecord& CurrentRecord() const { return FCurrentRecord; }
  TCurrentRecord& CurrentRecord() { return FCurrentRecord; }
  const std::unique_ptr<TDataBitmap>& FilterBitmap() const { return FFilterBitmap; }
  std::unique_ptr<TDataBitmap>& FilterBitmap() { return FFilterBitmap; }
  const std::array<int32_t, MaxIndexLevels>& IndexKeyCounters() const { return FIndexKeyCounters; }
  std::array<int32_t, MaxIndexLevels>& IndexKeyCounters() { return FIndexKeyCounters; }
  const std::array<int32_t, MaxIndexLevels>& ParentPages() const { return FParentPages; }
  std::array<int32_t, MaxIndexLevels>& ParentPages() { return FParentPages; }
  const std::unique_ptr<TPage>& SparePage() const { return FSparePage; }
  std::unique_ptr<TPage>& SparePage() { return FSparePage; }
  // Dataset access: components/dataset*.cpp
  // The read sizes a dataset hands its cursor, the write permission it
  // shows, and the time its last filter took to build.
  bool ReadOnlyCursor() const { return FReadOnly; }
  void SetReadOnlyCursor(bool Value) { FReadOnly = Value; }
  int32_t RecordsToRead() const { return FRecordsToRead; }
  void SetRecordsToRead(int32_t Value) { FRecordsToRead = Value; }
  int32_t ReadAheadRecords() const { return FReadAheadRecords; }
  void SetReadAheadRecords(int32_t Value) { FReadAheadRecords = Value; }
  double LastFilterExecutionTime() const { return FFilterExecutionTime; }
  // Engine events and the record object: components/engineevents.cpp
  // The record objects that trigger, write-error and cache-error events
  // keep with this cursor; the cursor frees them when it closes.
  TObject* CallbackRecordObject() const { return FCallbackRecordObject.get(); }
  void SetCallbackRecordObject(std::unique_ptr<TObject> Value) { FCallbackRecordObject = std::move(Value); }
  TObject* CacheCallbackRecordObject() const { return FCacheCallbackRecordObject.get(); }
  void SetCacheCallbackRecordObject(std::unique_ptr<TObject> Value) { FCacheCallbackRecordObject = std::move(Value); }
  friend class TDataCursorTestPeer;
  friend class TDataCursorFuzzPeer;

private:
  // This cursor took the table read lock under strict change detection;
  // closing releases it when an operation could not.
  bool FHoldsReadLock = false;
  // The order of the current index's keys, made with its key information
  // (over the key fields below and the locale).
  TKeyComparator FKeyComparator;
  TKeyComparator::TKeyFields KeyFieldsForComparator() const;
  // The key information of each index as a switch last made it, kept with
  // what it was made from: the index file and its definition as it then
  // stood, the stamp of the table's field definitions and the locale. A
  // switch whose index still shows all of them takes the kept information
  // rather than making it again. Every change (an index made, dropped or
  // redefined, fields restructured or read anew, by this cursor, another
  // one or after another process changed them) shows in what is compared,
  // so none of them needs to announce itself to the cursor.
  struct TKeyInformation {
    struct TField {
      TFieldDefinition* Definition;
      uint16_t Number;
      bool Descending;
    };
    const TIndexFile* IndexFile = nullptr;
    const TIndexDefinition* Definition = nullptr;
    uint64_t FieldStamp = 0;
    int32_t LocaleID = 0;
    TIndexDefinition Source{};
    std::string Name;
    uint16_t KeySize = 0;
    uint8_t FieldCount = 0;
    uint8_t CompressionType = 0;
    bool Descending = false, Unique = false, CaseInsensitive = false, NoStatistics = false;
    TKeyComparator Comparator;
    std::array<TField, MaxKeyFields> Fields{};
  };
  std::array<std::unique_ptr<TKeyInformation>, TextIndexSlot + 1> FKeyInformation;
  // Sets the key information from the kept one of the current index where
  // that still holds; false (nothing changed) otherwise.
  bool TakeKeyInformation();
  // No key: physical order, or a definition too damaged to use.
  void ClearKeyInformation();
  void KeepKeyInformation(const TIndexDefinition& Definition);
  bool FReset = false;
};

// Pages of a descent given back in every case, errors included.
class TPageHold {
public:
  explicit TPageHold(TDataCursor& Cursor) : FCursor(Cursor) {}
  ~TPageHold() { Release(); }
  TPageHold(const TPageHold&) = delete;
  TPageHold& operator=(const TPageHold&) = delete;
  void Release() {
    if (Page != nullptr) FCursor.PutPage(Page);
    Page = nullptr;
  }
  TPage* Page = nullptr;

private:
  TDataCursor& FCursor;
};

}  // namespace qorvel
