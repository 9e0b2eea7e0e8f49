// Adding an index to a table with records, rebuilding the automatic primary
// index, removing indexes and giving their pages back, and the text dump and
// space figures of an index.
//
// A build runs on a copy of the index file: it either ends with the new index
// complete over every record that stays in the table (but for records whose
// step failed and that the data-lost answer let stay without a key), or the
// copy goes back and the table is as it was. Records that a unique build has
// to drop are only noted while the keys go in and are removed once every
// record has been visited, so that stopping or failing on the way leaves the
// data file untouched.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "cursor/datacursor.h"
#include "cursor/remote/remotewrite.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "foundation/localecompare.h"

namespace qorvel {

namespace {

constexpr int32_t MaxKeyBytes = 4106;

bool IsInterior(uint8_t Type) { return Type == PageTypeRoot || Type == PageTypeInterior; }

std::string TrimBlanks(const std::string& S) {
  const size_t B = S.find_first_not_of(' ');
  if (B == std::string::npos) return {};
  const size_t E = S.find_last_not_of(' ');
  return S.substr(B, E - B + 1);
}

// Loads the key settings of Position even when the cursor stands on it
// already: the definition behind a position changes while indexes come and
// go.
void SelectIndex(TDataCursor& C, uint8_t Position) {
  C.ForgetIndexPos();
  C.InternalSetIndexPos(Position);
}

// The cursor goes back to Position afterwards, also when an error passes.
class TIndexPosHold {
public:
  TIndexPosHold(TDataCursor& Cursor, uint8_t Position) : FCursor(Cursor), FPosition(Position) {}
  ~TIndexPosHold() {
    try {
      SelectIndex(FCursor, FPosition);
    } catch (...) {
    }
  }
  TIndexPosHold(const TIndexPosHold&) = delete;
  TIndexPosHold& operator=(const TIndexPosHold&) = delete;

private:
  TDataCursor& FCursor;
  uint8_t FPosition;
};

// The table read lock for a walk over an index, unless the cursor holds the
// table alone.
class TReadLockHold {
public:
  explicit TReadLockHold(TDataCursor& Cursor) : FCursor(Cursor) {
    if (FCursor.Exclusive() || FCursor.MarkedReadOnly()) return;
    FCursor.DataTable()->ReadLockTable();
    FLocked = true;
  }
  ~TReadLockHold() {
    if (FLocked) FCursor.DataTable()->ReadUnlockTable();
  }
  TReadLockHold(const TReadLockHold&) = delete;
  TReadLockHold& operator=(const TReadLockHold&) = delete;

private:
  TDataCursor& FCursor;
  bool FLocked = false;
};

// One record slot read from the table, given back when it goes. The read
// goes through the cursor so that the cache reads ahead: a build visits the
// records in physical order, and without the cursor every record not in the
// cache yet would take a read of its own. Only a cursor that holds the
// table alone is passed: one that shares it would look for changes of
// others on the way, which a walk under a write lock must not meet.
class TRecordHold {
public:
  TRecordHold(TDataCursor& Cursor, int32_t Number) : FCursor(Cursor) {
    TCacheClient* Client = FCursor.Exclusive() ? &FCursor : nullptr;
    if (!FCursor.DataTable()->GetRecord(Client, Number, true, ReadAheadForward, Record) || Record == nullptr)
      FCursor.RaiseCursorError(QORVEL_INDEXCORRUPT);
  }
  ~TRecordHold() {
    if (Record != nullptr) FCursor.PutRecord(Record);
  }
  TRecordHold(const TRecordHold&) = delete;
  TRecordHold& operator=(const TRecordHold&) = delete;
  TRecord* Record = nullptr;

private:
  TDataCursor& FCursor;
};

// The records of a build in physical order. A record the cache holds comes
// from there (it may be newer than the file); the others are read from the
// file in runs of blocks into memory of the reader's own, so that a build,
// which reads each record once, neither makes a cache buffer per record
// nor pushes the cache's other blocks out. Anything else (a block past what
// the file holds, a read that fails) takes the cache's own road, with its
// checks and errors.
class TBuildReader {
public:
  explicit TBuildReader(TDataCursor& Cursor) : FCursor(Cursor), FFile(Cursor.DataTable()->DataFile()) {
    FBlockSize = FFile.GetIOBlockSize();
    FLength = FFile.GetRecordLength();
    FEncrypted = FFile.GetEncrypted();
    if (FBlockSize > 0 && FLength <= FBlockSize)
      FRunBlocks = std::max<int32_t>(1, int32_t(RunBytes / size_t(FBlockSize)));
  }
  TBuildReader(const TBuildReader&) = delete;
  TBuildReader& operator=(const TBuildReader&) = delete;

  // Whether record Number (of Used in all) is live, with its bytes in Data
  // while it is (until the next call or Forget).
  bool Live(int32_t Number, int32_t Used, const uint8_t*& Data) {
    if (TBuffer* Cached = FFile.FindBuffer(Number)) return Take(Cached->Data(), Cached->Size(), Data);
    if (const uint8_t* Block = FromRun(Number, Used)) {
      if (!FEncrypted) return Take(Block, FLength, Data);
      FPlain.assign(Block, Block + FLength);
      FFile.Owner().Decrypt(FPlain.data(), FLength);
      return Take(FPlain.data(), FLength, Data);
    }
    TRecordHold Hold(FCursor, Number);
    return Take(Hold.Record->Data(), Hold.Record->Size(), Data, &FPlain);
  }
  // What the run holds may be older than the table after a callback.
  void Forget() { FRunCount = 0; }

private:
  static constexpr size_t RunBytes = size_t(64) << 10;

  // Data is Bytes (a whole record), copied into Copy when given (its
  // source goes away).
  bool Take(const uint8_t* Bytes, int32_t Size, const uint8_t*& Data, std::vector<uint8_t>* Copy = nullptr) {
    if (Size < int32_t(sizeof(TRecordHeader)) || Size < FLength) FCursor.RaiseCursorError(QORVEL_INDEXCORRUPT);
    if (TDataCursor::GetRecordStatus(Bytes) == RecordFree) return false;
    if (Copy != nullptr) {
      Copy->assign(Bytes, Bytes + Size);
      Bytes = Copy->data();
    }
    Data = Bytes;
    return true;
  }
  // The block of Number from the current run, read anew when it lies
  // outside; null when the file does not hold it.
  const uint8_t* FromRun(int32_t Number, int32_t Used) {
    if (FRunBlocks == 0) return nullptr;
    if (Number < FRunFirst || Number >= FRunFirst + FRunCount) {
      FRunFirst = Number;
      FRunCount = 0;
      const int32_t Count = std::min<int32_t>(FRunBlocks, Used - Number + 1);
      if (Count < 1) return nullptr;
      FRun.resize(size_t(Count) * size_t(FBlockSize));
      try {
        const int64_t Position = int64_t(FFile.GetHeaderSize()) + (int64_t(Number) - 1) * FBlockSize;
        const int32_t Got = FFile.ReadAt(Position, FRun.data(), int32_t(FRun.size()), true);
        FRunCount = std::max<int32_t>(Got, 0) / FBlockSize;
      } catch (...) {
        FRunCount = 0;
      }
      if (FRunCount == 0) return nullptr;
    }
    return FRun.data() + size_t(Number - FRunFirst) * size_t(FBlockSize);
  }

  TDataCursor& FCursor;
  TDataFile& FFile;
  int32_t FBlockSize = 0;
  int32_t FLength = 0;
  bool FEncrypted = false;
  int32_t FRunBlocks = 0;
  int32_t FRunFirst = 0;
  int32_t FRunCount = 0;
  std::vector<uint8_t> FRun;
  std::vector<uint8_t> FPlain;
};

// The byte spans (offset, count) of the descending fields of the current
// index's keys when its keys compare field by field as bytes otherwise
// (no locale text, not the word index); empty when they do not, or when no
// field descends.
std::vector<std::pair<size_t, size_t>> DescendingSpans(const TDataCursor& C, size_t KeySize) {
  std::vector<std::pair<size_t, size_t>> Spans;
  if (C.IndexPos() == TextIndexSlot) return {};
  size_t P = 0;
  for (int F = 0; F < C.KeyFieldCount() && P < KeySize; ++F) {
    const TFieldDefinition* Definition = C.KeyFieldDefinitions()[size_t(F)];
    if (Definition == nullptr) return {};
    if (C.LocaleID() != 0 && Definition->DataType == QORVEL_STRING) return {};
    const size_t N = std::min(size_t(GetIndexedSize(*Definition)) + 1, KeySize - P);
    if (C.KeyDescendingFields()[size_t(F)]) Spans.emplace_back(P, N);
    P += N;
  }
  return Spans;
}

// The walk over every page of the current index reached from its root,
// each page once, children after their parent in entry order. Visit gets
// the page and its depth (1 for the root); a page reached twice, a page of
// the wrong type or a tree deeper than the level limit is a damaged index.
template <typename TVisit>
void WalkIndexPages(TDataCursor& C, int32_t Root, TVisit&& Visit) {
  std::unordered_set<int32_t> Seen;
  struct TStep {
    int32_t Page;
    int Level;
  };
  std::vector<TStep> Stack{{Root, 1}};
  while (!Stack.empty()) {
    const TStep Step = Stack.back();
    Stack.pop_back();
    if (!Seen.insert(Step.Page).second || Step.Level > MaxIndexLevels) C.RaiseCursorError(QORVEL_INDEXCORRUPT);
    TPageHold Hold(C);
    Hold.Page = C.GetMaintenancePage(Step.Page);
    const uint8_t Type = Hold.Page->GetPageType();
    const bool Fits = Step.Level == 1 ? (Type == PageTypeRoot || Type == PageTypeRootLeaf)
                                      : (Type == PageTypeInterior || Type == PageTypeLeaf);
    if (!Fits) C.RaiseCursorError(QORVEL_INDEXCORRUPT);
    Visit(Hold.Page, Step.Level);
    if (!IsInterior(Type)) continue;
    const int32_t N = Hold.Page->GetNumberOfKeys();
    for (int32_t K = N; K >= 1; --K) Stack.push_back({Hold.Page->GetRecordNumber(K), Step.Level + 1});
  }
}


// Inverts the bytes of the spans (offset, count) of every key of KeySize
// bytes in Keys, a word at a time through a mask of the key's bytes.
void FlipKeys(std::vector<uint8_t>& Keys, size_t KeySize, const std::vector<std::pair<size_t, size_t>>& Spans) {
  std::vector<uint8_t> Mask(KeySize, 0);
  for (const auto& [From, Count] : Spans) std::memset(Mask.data() + From, 0xFF, Count);
  const size_t Words = KeySize / 8;
  std::vector<uint64_t> WordMask(Words);
  for (size_t W = 0; W < Words; ++W) std::memcpy(&WordMask[W], Mask.data() + W * 8, 8);
  for (uint8_t *K = Keys.data(), *End = K + Keys.size(); K < End; K += KeySize) {
    for (size_t W = 0; W < Words; ++W) {
      uint64_t V;
      std::memcpy(&V, K + W * 8, 8);
      V ^= WordMask[W];
      std::memcpy(K + W * 8, &V, 8);
    }
    for (size_t B = Words * 8; B < KeySize; ++B) K[B] ^= Mask[B];
  }
}

// The 8 bytes of a key from At on as one number, the first byte the most
// significant, zeros past its end.
uint64_t KeyPrefix(const uint8_t* Key, size_t At, size_t KeySize) {
  if (At + 8 <= KeySize) {
    uint64_t V;
    std::memcpy(&V, Key + At, 8);
    if constexpr (std::endian::native == std::endian::little) V = __builtin_bswap64(V);
    return V;
  }
  uint64_t V = 0;
  for (size_t B = At; B < At + 8; ++B) V = (V << 8) | (B < KeySize ? Key[B] : 0);
  return V;
}

// A key's place and 8 of its bytes as a number.
struct TSortKey {
  uint64_t Prefix;
  int32_t Index;
};

// Items sorted by Prefix, those of equal Prefix by Index, when those of
// equal Prefix come in the order of Index: a long run byte by byte from the
// lowest (a stable pass per byte, one skipped where all items share the
// byte), a short one by comparisons.
void SortPrefixes(TSortKey* Items, size_t Count, std::vector<TSortKey>& Scratch) {
  constexpr size_t RadixFrom = 512;
  if (Count < RadixFrom) {
    std::sort(Items, Items + Count, [](const TSortKey& A, const TSortKey& B) {
      return A.Prefix != B.Prefix ? A.Prefix < B.Prefix : A.Index < B.Index;
    });
    return;
  }
  std::vector<std::array<uint32_t, 256>> Counts(8);
  for (auto& C : Counts) C.fill(0);
  for (size_t I = 0; I < Count; ++I) {
    const uint64_t P = Items[I].Prefix;
    for (size_t B = 0; B < 8; ++B) ++Counts[B][(P >> (8 * B)) & 0xFF];
  }
  Scratch.resize(Count);
  TSortKey* From = Items;
  TSortKey* To = Scratch.data();
  for (size_t B = 0; B < 8; ++B) {
    std::array<uint32_t, 256>& C = Counts[B];
    if (C[(From[0].Prefix >> (8 * B)) & 0xFF] == Count) continue;
    uint32_t Next = 0;
    for (uint32_t& N : C) {
      const uint32_t Here = N;
      N = Next;
      Next += Here;
    }
    for (size_t I = 0; I < Count; ++I) To[C[(From[I].Prefix >> (8 * B)) & 0xFF]++] = From[I];
    std::swap(From, To);
  }
  if (From != Items) std::copy(From, From + Count, Items);
}

// The places (0 .. Count - 1) of the Count keys of KeySize bytes at Base in
// the order of their bytes, equal keys in their places' order. The keys are
// sorted by 8 bytes at a time: first by the 8 bytes past those all keys
// share, then each run of keys equal so far by their next 8, and so on, so
// that the sorts read only the numbers beside the places, never the keys
// (whose bytes lie all over the memory); each key is read once per round
// that still finds it tied. A run keeps its places' order among equal
// numbers, as the next round's sort asks.
std::vector<int32_t> SortedPlainKeys(const uint8_t* Base, size_t Count, size_t KeySize) {
  size_t Shared = KeySize;
  for (size_t I = 1; I < Count && Shared > 0; ++I) {
    const uint8_t* K = Base + I * KeySize;
    size_t B = 0;
    while (B < Shared && K[B] == Base[B]) ++B;
    Shared = B;
  }
  std::vector<TSortKey> Sort(Count);
  for (size_t I = 0; I < Count; ++I) Sort[I] = {KeyPrefix(Base + I * KeySize, Shared, KeySize), int32_t(I)};
  struct TRun {
    size_t From, To, At;
  };
  std::vector<TRun> Runs;
  std::vector<TSortKey> Scratch;
  if (Count > 1 && Shared < KeySize) Runs.push_back({0, Count, Shared});
  while (!Runs.empty()) {
    const TRun Run = Runs.back();
    Runs.pop_back();
    SortPrefixes(Sort.data() + Run.From, Run.To - Run.From, Scratch);
    // Keys tied on these 8 bytes are sorted by their next 8, unless these
    // were their last.
    const size_t Next = Run.At + 8;
    if (Next >= KeySize) continue;
    for (size_t I = Run.From; I < Run.To;) {
      size_t J = I + 1;
      while (J < Run.To && Sort[J].Prefix == Sort[I].Prefix) ++J;
      if (J - I > 1) {
        for (size_t T = I; T < J; ++T)
          Sort[T].Prefix = KeyPrefix(Base + size_t(Sort[T].Index) * KeySize, Next, KeySize);
        Runs.push_back({I, J, Next});
      }
      I = J;
    }
  }
  std::vector<int32_t> Order(Count);
  for (size_t I = 0; I < Count; ++I) Order[I] = Sort[I].Index;
  return Order;
}

// Fills a new tree of the current index bottom-up from keys in key order:
// leaves as full as they go, each interior level spread evenly over as few
// pages as hold it, neighbours linked on every level, separators and
// lower-key counts from the level below. KeyAt(I) and NumberAt(I) give the
// I-th key and its record number.
template <typename TKeyAt, typename TNumberAt>
void LoadSortedKeys(TDataCursor& C, size_t Count, TKeyAt&& KeyAt, TNumberAt&& NumberAt) {
  if (Count == 0) return;
  struct TLevelEntry {
    std::vector<uint8_t> Key;
    int32_t Page;
    int32_t Count;
  };
  const size_t KeySize = C.KeySize();
  std::vector<TLevelEntry> Level;
  // The page being filled and its left neighbour, given back in every case.
  TPageHold Current(C), Left(C);
  auto Start = [&](uint8_t Type, const uint8_t* FirstKey) {
    Left.Release();
    Left.Page = Current.Page;
    Current.Page = nullptr;
    if (!C.GetNextFreePage(Current.Page) || Current.Page == nullptr) C.RaiseCursorError(QORVEL_INDEXCORRUPT);
    Current.Page->SetPageType(Type);
    Current.Page->SetDirty(true);
    if (Left.Page != nullptr) {
      Left.Page->SetRightNumber(Current.Page->Number());
      Current.Page->SetLeftNumber(Left.Page->Number());
      Left.Page->SetDirty(true);
    }
    Level.push_back({std::vector<uint8_t>(FirstKey, FirstKey + KeySize), Current.Page->Number(), 0});
  };
  for (size_t I = 0; I < Count; ++I) {
    // Sorted keys are read out of their gathering order: fetch ahead.
    if (I + 16 < Count) __builtin_prefetch(KeyAt(I + 16));
    const uint8_t* Key = KeyAt(I);
    if (Current.Page == nullptr) Start(PageTypeLeaf, Key);
    int32_t K = Current.Page->GetNumberOfKeys();
    Current.Page->InsertKey(Key, K);
    Current.Page->SetRecordNumber(K, NumberAt(I));
    Current.Page->CalculateCompressedSize(K, true, false);
    if (Current.Page->PageDataOverflowed() && K > 1) {
      Current.Page->CalculateCompressedSize(K, false, false);
      Current.Page->DeleteKey(K);
      Level.back().Count = Current.Page->GetNumberOfKeys();
      Start(PageTypeLeaf, Key);
      K = 0;
      Current.Page->InsertKey(Key, K);
      Current.Page->SetRecordNumber(K, NumberAt(I));
      Current.Page->CalculateCompressedSize(K, true, false);
    }
    Level.back().Count = Current.Page->GetNumberOfKeys();
  }
  if (Level.size() == 1) Current.Page->SetPageType(PageTypeRootLeaf);
  Current.Release();
  Left.Release();
  int Levels = 1;
  while (Level.size() > 1) {
    if (++Levels > MaxIndexLevels) C.RaiseCursorError(QORVEL_TABLEFULL);
    std::vector<TLevelEntry> Lower;
    Lower.swap(Level);
    // Entries of an interior page are all of one size.
    const size_t Capacity = size_t(C.GetIndexPageBufferSize()) / (KeySize + (C.NoKeyStatistics() ? 4 : 8));
    if (Capacity < 2) C.RaiseCursorError(QORVEL_TABLEFULL);
    const size_t Pages = (Lower.size() + Capacity - 1) / Capacity;
    const uint8_t Type = Pages == 1 ? PageTypeRoot : PageTypeInterior;
    size_t Next = 0;
    for (size_t P = 0; P < Pages; ++P) {
      const size_t Take = Lower.size() / Pages + (P < Lower.size() % Pages ? 1 : 0);
      Start(Type, Lower[Next].Key.data());
      int32_t Below = 0;
      for (size_t E = 0; E < Take; ++E, ++Next) {
        int32_t K = Current.Page->GetNumberOfKeys();
        Current.Page->InsertKey(Lower[Next].Key.data(), K);
        Current.Page->SetRecordNumber(K, Lower[Next].Page);
        Current.Page->SetLowerKeyCount(K, Lower[Next].Count);
        Below += Lower[Next].Count;
      }
      Level.back().Count = Below;
    }
    Current.Release();
    Left.Release();
  }
  C.SetRootPageNumber(Level.front().Page);
}
}  // namespace

// -- Building --------------------------------------------------------------------------------------

void TDataCursor::AddPrimaryIndex(TIndexDefinition& NewIndexDefinition, bool SuppressKeyViolation,
                                  bool SendProgress, bool SendDataLost) {
  InternalAddIndex(NewIndexDefinition, true, SuppressKeyViolation, SendProgress, SendDataLost);
}

void TDataCursor::AddSecondaryIndex(TIndexDefinition& NewIndexDefinition, bool SuppressKeyViolation,
                                    bool SendProgress, bool SendDataLost) {
  InternalAddIndex(NewIndexDefinition, false, SuppressKeyViolation, SendProgress, SendDataLost);
}

size_t& TDataCursor::IndexBuildMemoryLimit() {
  // A quarter of that in a 32-bit process, whose address space is small.
  static size_t Limit = sizeof(void*) >= 8 ? size_t(256) << 20 : size_t(64) << 20;
  return Limit;
}

void TDataCursor::CompleteIndexDefinition(TIndexDefinition& Definition, bool Primary) {
  const std::string Name = Primary ? std::string("Primary") : Definition.IndexName.Str();
  int32_t Count = 0, Size = 0;
  for (int K = 0; K < MaxKeyFields && Definition.KeyFields[K] != 0; ++K) {
    const uint16_t Number = Definition.KeyFields[K];
    ++Count;
    if (Number == RecordIDFieldNum) {
      Size += 5;
    } else if (Number == RecordHashFieldNum) {
      Size += 17;
    } else if (const TFieldDefinition* Field = FDataTable->GetFieldDefinitionByNumber(Number)) {
      Size += GetIndexedSize(*Field) + 1;
    }
    // An unknown field adds nothing here: installing the definition refuses
    // it with its own error.
  }
  // The record ID of a non-unique secondary key counts against the key
  // buffers too, so the limit applies to the final size. A key without
  // fields has nothing to order by, primary or not.
  const int32_t Final = Size + (!Primary && Definition.KeyUnique == 0 ? 4 : 0);
  if (Size == 0 || Final > MaxKeyBytes || Size > GetIndexPageBufferSize() / 3) {
    DataEngine()->RaiseError(QORVEL_INVALIDKEY, {.DatabaseName = GetProperDataDirectoryName(),
                                                 .TableName = GetProperTableName(),
                                                 .IndexName = Name});
  }
  Definition.KeyFieldCount = uint8_t(Count);
  Definition.KeySize = uint16_t(Final);
}

void TDataCursor::InternalAddIndex(TIndexDefinition& Definition, bool Primary, bool SuppressKeyViolation,
                                   bool SendProgress, bool SendDataLost) {
  (void)SendProgress;
  (void)SendDataLost;
  CheckTransaction();
  CheckExclusive();
  CheckNotReadOnly();
  CompleteIndexDefinition(Definition, Primary);
  if (GetIsRemote()) {
    RemoteAddIndex(*this, Definition, Primary, SendProgress, SendDataLost);
    return;
  }

  const uint8_t PreviousPos = FIndexPos;
  InternalBackupIndex(FDataDirectory);
  bool Continue = true;
  std::vector<int32_t> Duplicates;
  uint8_t NewPos = 0;
  bool Removing = false;
  try {
    if (Primary && GetAutoPrimaryIndex() && FDataTable->GetRootPageNumber(0) > 0) {
      // The user primary index replaces the automatic one: its pages go
      // back to the free chain rather than stay unreachable in the file.
      SelectIndex(*this, 0);
      DeleteNextIndexPage(GetRootPageNumber());
      SetRootPageNumber(0);
    }
    if (Primary)
      FDataTable->AddPrimaryIndex(Definition);
    else
      FDataTable->AddSecondaryIndex(Definition);
    NewPos = Primary ? 0 : GetIndexCount();
    SelectIndex(*this, NewPos);

    const int32_t Used = FDataTable->GetPhysicalRecordsUsed();
    if (Used > 0 && GetTotalRecordCount() > 0) {
      const int32_t Step = GetDataSession() != nullptr ? GetDataSession()->GetProgressPercent() : 100;
      const std::string ErrorIndexName = FIndexName.empty() ? std::string("Primary") : FIndexName;
      bool StopAsking = false;
      // A duplicate of a unique index: the record goes once the build is
      // through, unless an answer stops the build.
      auto Duplicate = [&](int32_t RecordNumber) {
        if (!SuppressKeyViolation && !StopAsking)
          DoDataLost(dlKeyViolation, ErrorIndexName, Continue, StopAsking);
        if (Continue) Duplicates.push_back(RecordNumber);
      };
      // The keys are sorted and loaded bottom-up when they fit the memory
      // a build may take, else inserted one by one.
      const size_t KeySize = FKeySize;
      // Per key: its bytes, its record number, its place in the order and
      // its sort entry, twice (a sort pass writes into a second set).
      bool Sorted = uint64_t(Used) * (KeySize + 40) <= IndexBuildMemoryLimit();
      std::vector<uint8_t> Keys;
      std::vector<int32_t> Numbers;
      if (Sorted) {
        try {
          Keys.reserve(size_t(Used) * KeySize);
          Numbers.reserve(size_t(Used));
        } catch (const std::bad_alloc&) {
          // Memory the process cannot spare: key by key needs none.
          Sorted = false;
          std::vector<uint8_t>().swap(Keys);
          std::vector<int32_t>().swap(Numbers);
        }
      }
      std::vector<uint8_t> Key(MaxKeySize);
      int32_t LastPercent = 0;
      bool Finished = true;
      TBuildReader Reader(*this);
      // A record whose step fails for any other reason than a duplicate
      // (it cannot be read, its key cannot go in) is asked about and, while
      // the build goes on, stays in the table without a key in the new
      // index.
      auto Failed = [&] {
        if (!StopAsking) DoDataLost(dlUnknown, std::string(), Continue, StopAsking);
        Reader.Forget();
      };
      for (int32_t R = 1; R <= Used; ++R) {
        bool Duplicated = false;
        try {
          const uint8_t* Data = nullptr;
          const bool Live = Reader.Live(R, Used, Data);
          if (Live) GetKeyValues(Data, Key.data());
          if (Live && Sorted) {
            Keys.insert(Keys.end(), Key.begin(), Key.begin() + std::ptrdiff_t(KeySize));
            Numbers.push_back(R);
          } else if (Live && FKeyUnique && CheckForKeyViolation(Key.data())) {
            Duplicated = true;
          } else if (Live) {
            AddIndexKey(Key.data(), R);
          }
        } catch (...) {
          Failed();
        }
        // Asked outside the step: what the callback raises ends the build.
        if (Duplicated) {
          Duplicate(R);
          Reader.Forget();
        }
        if (!Continue) {
          Finished = false;
          break;
        }
        const int32_t Percent = int32_t(int64_t(R) * 100 / Used);
        if (Percent >= LastPercent + Step) {
          DoProgress(uint16_t(Percent));
          LastPercent = Percent;
          Reader.Forget();
        }
      }
      if (Finished && LastPercent != 100) DoProgress(100);
      if (Sorted && Continue) {
        const uint8_t* Base = Keys.data();
        std::vector<int32_t> Order;
        // Equal keys keep their physical order: the first record of a
        // unique key stays, the later ones are its duplicates.
        // Without locale text a key's fields compare as bytes, a descending
        // one reversed: with those fields' bytes inverted (their order turns
        // over, each field being of fixed length) the keys sort as plain
        // bytes, and are inverted back after.
        const std::vector<std::pair<size_t, size_t>> Flipped = DescendingSpans(*this, KeySize);
        const bool Flip = !FKeyComparator.PlainBytes() && !Flipped.empty();
        if (FKeyComparator.PlainBytes() || Flip) {
          if (Flip) FlipKeys(Keys, KeySize, Flipped);
          Order = SortedPlainKeys(Base, Numbers.size(), KeySize);
          if (Flip) FlipKeys(Keys, KeySize, Flipped);
        } else {
          Order.resize(Numbers.size());
          for (size_t I = 0; I < Order.size(); ++I) Order[I] = int32_t(I);
          std::stable_sort(Order.begin(), Order.end(), [&](int32_t A, int32_t B) {
            return CompareKeys(Base + size_t(A) * KeySize, Base + size_t(B) * KeySize, uint16_t(KeySize)) < 0;
          });
        }
        if (FKeyUnique) {
          std::vector<int32_t> Later;
          for (size_t I = 1; I < Order.size(); ++I)
            if (CompareKeys(Base + size_t(Order[I - 1]) * KeySize, Base + size_t(Order[I]) * KeySize,
                            uint16_t(KeySize)) == 0)
              Later.push_back(Order[I]);
          // Asked in physical order, as the records come.
          std::sort(Later.begin(), Later.end());
          for (size_t I = 0; I < Later.size() && Continue; ++I) Duplicate(Numbers[size_t(Later[I])]);
          if (!Later.empty()) {
            std::vector<bool> Dropped(Numbers.size(), false);
            for (size_t I = 0; I < Duplicates.size(); ++I) {
              const auto It = std::lower_bound(Numbers.begin(), Numbers.end(), Duplicates[I]);
              Dropped[size_t(It - Numbers.begin())] = true;
            }
            Order.erase(std::remove_if(Order.begin(), Order.end(), [&](int32_t I) { return Dropped[size_t(I)]; }),
                        Order.end());
          }
        }
        if (Continue)
          LoadSortedKeys(
              *this, Order.size(), [&](size_t I) { return Base + size_t(Order[I]) * KeySize; },
              [&](size_t I) { return Numbers[size_t(Order[I])]; });
      }
    }

    if (Continue) {
      Removing = true;
      for (const int32_t R : Duplicates) {
        TRecordHold Hold(*this, R);
        RemoveDuplicateRecord(Hold.Record, NewPos);
      }
      InternalRestoreIndex(FDataDirectory, true, true);
    } else {
      InternalRestoreIndex(FDataDirectory, false, true);
      FreeBuffers(false, true, true);
    }
  } catch (...) {
    // Before the removals nothing but the index file changed: it goes back
    // as it was. A removal that fails leaves the finished index in place
    // (the records already removed are gone from every index) and keeps the
    // copy beside the table.
    if (!Removing) {
      try {
        InternalRestoreIndex(FDataDirectory, false, true);
        FreeBuffers(false, true, true);
      } catch (...) {
      }
    }
    try {
      CancelRange();
      SelectIndex(*this, PreviousPos <= GetIndexCount() || PreviousPos == PhysicalIndexPos ? PreviousPos : 0);
    } catch (...) {
    }
    throw;
  }
  CancelRange();
  SelectIndex(*this, PreviousPos <= GetIndexCount() || PreviousPos == PhysicalIndexPos ? PreviousPos : 0);
  CheckForActiveFilters();
  RefreshRangeAndFilters();
  SetToBegin();
}

void TDataCursor::RemoveDuplicateRecord(TRecord* Record, uint8_t CurIndexPos) {
  TIndexPosHold Restore(*this, FIndexPos);
  uint8_t* Data = Record->Data();
  std::vector<uint8_t> Key(MaxKeySize);
  // Every index but the one being built holds the record's keys (the new
  // one never took it), secondary indexes after a new primary index too.
  for (int P = 0; P <= GetIndexCount(); ++P) {
    if (P == CurIndexPos) continue;
    SelectIndex(*this, uint8_t(P));
    if (FKeySize == 0) continue;
    GetKeyValues(Data, Key.data());
    RemoveIndexKey(Key.data());
  }
  DecTotalRecordCount();
  if (GetBlobFieldCount() > 0) {
    DeleteAllBlobs(Data);
    RemoveTextIndexes(Data);
    UpdateBlobSignatures(Data, true);
    FlushBlobBuffers();
    UpdateBlobBlocks(Data, false, true);
    FreeAllBlobs(false, true);
  } else {
    RemoveTextIndexes(Data);
  }
  SetNextFreeRecord(Record);
  Record->SetDirty(true);
}

void TDataCursor::AddAutoPrimaryIndex() {
  if (GetIsRemote()) RemoteNotAvailable("Rebuilding an index");
  SelectIndex(*this, 0);
  // A rebuild replaces whatever tree the position still has.
  if (GetRootPageNumber() > 0) {
    DeleteNextIndexPage(GetRootPageNumber());
    SetRootPageNumber(0);
  }
  SetTotalRecordCount(0);
  const int32_t Used = FDataTable->GetPhysicalRecordsUsed();
  std::vector<uint8_t> Key(MaxKeySize);
  for (int32_t R = 1; R <= Used; ++R) {
    {
      TRecordHold Hold(*this, R);
      if (Hold.Record->GetStatus() == RecordFree) continue;
      GetKeyValues(Hold.Record->Data(), Key.data());
    }
    IncTotalRecordCount();
    AddIndexKey(Key.data(), R);
  }
  SelectIndex(*this, PhysicalIndexPos);
}

void TDataCursor::RebuildMissingIndex() {
  WriteLockTable();
  std::exception_ptr Failure;
  try {
    AddAutoPrimaryIndex();
    // Written with the headers, whatever the recreated file holds.
    FDataTable->UpdateIndexDefinition(0, TIndexDefinition(FDataTable->GetIndexDefinition(0)));
    FDataTable->ClearMissingIndex();
  } catch (...) {
    Failure = std::current_exception();
  }
  try {
    FlushBuffers(true, false, true, true, false);
  } catch (...) {
    if (!Failure) Failure = std::current_exception();
  }
  WriteUnlockTable();
  if (Failure) std::rethrow_exception(Failure);
}

// -- Removing --------------------------------------------------------------------------------------

void TDataCursor::DeleteIndex(const std::string& DeleteIndexName) {
  CheckExclusive();
  CheckNotReadOnly();
  const std::string Wanted = TrimBlanks(DeleteIndexName);
  int Found = -1;
  for (int P = 0; P <= GetIndexCount(); ++P) {
    const std::string Name = TrimBlanks(GetIndexDefinition(uint8_t(P)).IndexName.Str());
    if (OSCompareStrings(0, Name.c_str(), Wanted.c_str(), 0, true) == 0) {
      Found = P;
      break;
    }
  }
  if (Found < 0) RaiseCursorError(QORVEL_INVALIDINDEXNAME, DeleteIndexName);
  if (GetIsRemote()) {
    RemoteDeleteIndex(*this, uint8_t(Found), DeleteIndexName);
    return;
  }
  CancelRange();
  DeleteIndexByPos(uint8_t(Found), true, true);
  SelectIndex(*this, 0);
  RefreshRangeAndFilters();
  SetToBegin();
}

void TDataCursor::DeleteIndexByPos(uint8_t CurIndexPos, bool AddPrimaryIfNeeded, bool AdjustIndexDefinitions) {
  if (CurIndexPos > GetIndexCount() && CurIndexPos != TextIndexSlot)
    RaiseCursorError(QORVEL_INVALIDINDEXNAME, std::to_string(CurIndexPos));
  const bool Local = !GetIsRemote();
  const bool UserPrimary = CurIndexPos == 0 && !GetAutoPrimaryIndex();
  const uint8_t Previous = FIndexPos;
  if (Local && ((CurIndexPos >= 1 && CurIndexPos <= GetIndexCount()) || UserPrimary)) {
    TIndexPosHold Restore(*this, Previous);
    SelectIndex(*this, CurIndexPos);
    if (GetRootPageNumber() > 0) {
      DeleteNextIndexPage(GetRootPageNumber());
      SetRootPageNumber(0);
    }
  }
  FDataTable->DeleteIndex(CurIndexPos, AdjustIndexDefinitions);
  // The position the cursor stood on may be gone or hold another index now.
  const bool Valid = Previous == PhysicalIndexPos ||
                     (Previous != CurIndexPos && Previous <= GetIndexCount() && Previous < CurIndexPos);
  if (Local && UserPrimary && AddPrimaryIfNeeded) AddAutoPrimaryIndex();
  SelectIndex(*this, Valid ? Previous : 0);
}

void TDataCursor::DeleteAllIndexes() {
  CheckExclusive();
  CheckNotReadOnly();
  if (GetIsRemote()) {
    RemoteDeleteAllIndexes(*this);
    return;
  }
  CancelRange();
  for (int P = GetIndexCount(); P >= 0; --P) DeleteIndexByPos(uint8_t(P), true, true);
  SelectIndex(*this, 0);
  RefreshRangeAndFilters();
  SetToBegin();
}

void TDataCursor::DeleteNextIndexPage(int32_t PageNumber) {
  // Collected first, freed after: a damaged tree that reaches a page twice
  // is refused before the free chain is touched.
  std::vector<int32_t> Pages;
  std::unordered_set<int32_t> Seen;
  std::vector<std::pair<int32_t, int>> Stack{{PageNumber, 1}};
  while (!Stack.empty()) {
    const auto [Number, Level] = Stack.back();
    Stack.pop_back();
    if (!Seen.insert(Number).second || Level > MaxIndexLevels) RaiseCursorError(QORVEL_INDEXCORRUPT);
    Pages.push_back(Number);
    TPageHold Hold(*this);
    Hold.Page = GetMaintenancePage(Number);
    if (!IsInterior(Hold.Page->GetPageType())) continue;
    for (int32_t K = Hold.Page->GetNumberOfKeys(); K >= 1; --K)
      Stack.emplace_back(Hold.Page->GetRecordNumber(K), Level + 1);
  }
  // Children before their parent, in entry order.
  for (auto It = Pages.rbegin(); It != Pages.rend(); ++It) {
    TPageHold Hold(*this);
    Hold.Page = GetMaintenancePage(*It);
    SetNextFreePage(Hold.Page);
    Hold.Page->SetDirty(true);
  }
}

// -- Dump and space figures ------------------------------------------------------------------------

std::string TDataCursor::DumpIndex(uint8_t IndexPosToDump) {
  if (GetIsRemote()) RemoteNotAvailable("Dumping an index");
  std::string Text;
  if (IndexPosToDump > GetIndexCount() && IndexPosToDump != TextIndexSlot) return Text;
  TReadLockHold Lock(*this);
  TIndexPosHold Restore(*this, FIndexPos);
  try {
    SelectIndex(*this, IndexPosToDump);
    const int32_t Root = GetRootPageNumber();
    if (Root <= 0) return Text;
    const std::string Line = "\r\n";
    const std::string Rule(30, '=');
    WalkIndexPages(*this, Root, [&](TPage* Page, int) {
      static const char* const Titles[] = {"Root Page # ", "Internal Page # ", "External Page # ",
                                           "Root/External Page # "};
      Text += Line + Line + Titles[Page->GetPageType()] + std::to_string(Page->Number());
      Text += Line + Rule;
      Text += Line + "Key Count: " + std::to_string(Page->GetNumberOfKeys());
      Text += Line + "Total Page Size: " + std::to_string(Page->GetCompressedSize());
      Text += Line + Rule + Line;
      for (int32_t K = 1; K <= Page->GetNumberOfKeys(); ++K) {
        const uint8_t* Key = Page->GetKey(K);
        const size_t Length = std::find(Key, Key + FKeySize, uint8_t(0)) - Key;
        Text.append(reinterpret_cast<const char*>(Key), Length);
        Text += Line + Line + "Row/Page Pointer: " + std::to_string(Page->GetRecordNumber(K)) + Line + Line;
      }
    });
  } catch (...) {
    // The dump is a diagnostic: a damaged page ends it with what it has.
  }
  return Text;
}

void TDataCursor::GetIndexSpaceStats(uint8_t IndexPosToCheck, int32_t& InternalCount, int64_t& InternalSpace,
                                     int32_t& ExternalCount, int64_t& ExternalSpace, int64_t& KeyCount) {
  InternalCount = ExternalCount = 0;
  InternalSpace = ExternalSpace = KeyCount = 0;
  if (GetIsRemote()) RemoteNotAvailable("Index space statistics");
  if (IndexPosToCheck > GetIndexCount() && IndexPosToCheck != TextIndexSlot)
    RaiseCursorError(QORVEL_INVALIDINDEXNAME, std::to_string(IndexPosToCheck));
  TReadLockHold Lock(*this);
  TIndexPosHold Restore(*this, FIndexPos);
  SelectIndex(*this, IndexPosToCheck);
  const int32_t Root = GetRootPageNumber();
  if (Root <= 0) return;
  WalkIndexPages(*this, Root, [&](TPage* Page, int) {
    const int64_t Keys = Page->GetNumberOfKeys();
    if (IsInterior(Page->GetPageType())) {
      ++InternalCount;
      InternalSpace += (int64_t(FKeySize) + 8) * Keys;
    } else {
      ++ExternalCount;
      ExternalSpace += FKeyCompressionType != KeyCompressionNone ? int64_t(Page->GetCompressedSize())
                                                                 : (int64_t(FKeySize) + 4) * Keys;
      KeyCount += Keys;
    }
  });
}

void TDataCursor::GetIndexFreeSpaceStats(uint8_t IndexPosToCheck, int32_t& InternalCount, int64_t& InternalSpace,
                                         int32_t& ExternalCount, int64_t& ExternalSpace) {
  InternalCount = ExternalCount = 0;
  InternalSpace = ExternalSpace = 0;
  if (GetIsRemote()) RemoteNotAvailable("Index space statistics");
  if (IndexPosToCheck > GetIndexCount() && IndexPosToCheck != TextIndexSlot)
    RaiseCursorError(QORVEL_INVALIDINDEXNAME, std::to_string(IndexPosToCheck));
  TReadLockHold Lock(*this);
  TIndexPosHold Restore(*this, FIndexPos);
  SelectIndex(*this, IndexPosToCheck);
  const int32_t Root = GetRootPageNumber();
  if (Root <= 0) return;
  const int64_t Body = GetIndexPageBufferSize();
  WalkIndexPages(*this, Root, [&](TPage* Page, int) {
    const int64_t Keys = Page->GetNumberOfKeys();
    if (IsInterior(Page->GetPageType())) {
      ++InternalCount;
      InternalSpace += Body - (int64_t(FKeySize) + 8) * Keys;
    } else {
      ++ExternalCount;
      if (FKeyCompressionType != KeyCompressionNone && Keys > Page->GetMaximumKeys())
        ExternalSpace += Body - Page->GetCompressedSize();
      else
        ExternalSpace += Body - (int64_t(FKeySize) + 4) * Keys;
    }
  });
}

}  // namespace qorvel
