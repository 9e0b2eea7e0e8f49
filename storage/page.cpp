#include "storage/page.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/errors.h"
#include "foundation/keys.h"
#include "storage/indexfile.h"
#include "storage/tablefileowner.h"

namespace qorvel {

namespace {

int32_t LoadInt32(const uint8_t* P) {
  int32_t V;
  std::memcpy(&V, P, 4);
  return V;
}

// Copies Count bytes between buffers that do not overlap, for the short
// runs of one entry that packing and unpacking a page move. A memcpy of a
// size known only at run time becomes a string move whose start-up costs
// more than a short entry: the 500 entries of a leaf of integer keys took
// 2-3 us a page, longer than the read of the page itself. Fixed-size words (the last one overlapping
// the one before it) move the same bytes; long runs still go to memcpy.
[[gnu::always_inline]] inline void CopyEntryBytes(uint8_t* To, const uint8_t* From, size_t Count) {
  if (Count > 64) {
    std::memcpy(To, From, Count);
  } else if (Count >= 8) {
    size_t At = 0;
    for (; At + 8 <= Count; At += 8) std::memcpy(To + At, From + At, 8);
    if (At < Count) std::memcpy(To + Count - 8, From + Count - 8, 8);
  } else if (Count >= 4) {
    std::memcpy(To, From, 4);
    std::memcpy(To + Count - 4, From + Count - 4, 4);
  } else {
    for (size_t At = 0; At < Count; ++At) To[At] = From[At];
  }
  assert(Count == 0 || std::memcmp(To, From, Count) == 0);
}

// The bytes of a word before its first non-zero byte in memory, 8 for zero;
// and the bytes after its last non-zero byte. The bit scans get a word that
// is never zero (a set bit where it cannot change the answer), so that the
// compiler needs no branch to guard the zero case.
[[gnu::always_inline]] inline size_t FirstSetByte(uint64_t X) {
  const unsigned Bits = std::endian::native == std::endian::little ? unsigned(__builtin_ctzll(X | (uint64_t(1) << 63)))
                                                                   : unsigned(__builtin_clzll(X | 1));
  return size_t(Bits / 8) + size_t(X == 0);
}
[[gnu::always_inline]] inline size_t LastZeroBytes(uint64_t X) {
  const unsigned Bits = std::endian::native == std::endian::little ? unsigned(__builtin_clzll(X | 1))
                                                                   : unsigned(__builtin_ctzll(X | (uint64_t(1) << 63)));
  return size_t(Bits / 8) + size_t(X == 0);
}
[[gnu::always_inline]] inline uint64_t LoadWord(const uint8_t* P) {
  uint64_t X;
  std::memcpy(&X, P, 8);
  return X;
}

// Keys of 8 to ShortKeyBytes bytes are counted over every word, without a
// branch on the bytes: where two keys first differ, and where the zeros of a
// key start, are as unpredictable as the keys, and a loop that leaves at the
// first difference costs a mispredicted branch on nearly every insert. A
// mask stays all ones until a word decides, and each word adds its count
// through it. Longer keys leave the loop early instead.
constexpr size_t ShortKeyBytes = 32;

// Drops the Bytes first bytes in memory of a word (they come in as zeros at
// the far end).
[[gnu::always_inline]] inline uint64_t DropLeading(uint64_t X, unsigned Bytes) {
  return std::endian::native == std::endian::little ? X >> (Bytes * 8) : X << (Bytes * 8);
}
// Drops the Bytes last bytes in memory of a word.
[[gnu::always_inline]] inline uint64_t DropTrailing(uint64_t X, unsigned Bytes) {
  return std::endian::native == std::endian::little ? X << (Bytes * 8) : X >> (Bytes * 8);
}
// All ones for zero, else zero.
[[gnu::always_inline]] inline uint64_t ZeroMask(uint64_t X) { return uint64_t(0) - uint64_t(X == 0); }

// The bytes the N bytes at A and at B share at their start, 8 <= N <=
// ShortKeyBytes. A part shorter than a word at the end is read as the word
// ending there, the bytes counted already dropped.
[[gnu::always_inline]] inline size_t WordSharedBytes(const uint8_t* A, const uint8_t* B, size_t N) {
  size_t Shared = 0;
  uint64_t Open = ~uint64_t(0);
  size_t I = 0;
  for (; I + 8 <= N; I += 8) {
    const uint64_t D = LoadWord(A + I) ^ LoadWord(B + I);
    Shared += FirstSetByte(D) & Open;
    Open &= ZeroMask(D);
  }
  if (I < N) {
    const uint64_t D = DropLeading(LoadWord(A + N - 8) ^ LoadWord(B + N - 8), static_cast<unsigned>(8 - (N - I)));
    Shared += FirstSetByte(D) & Open;
  }
  return std::min(Shared, N);
}

// The zero bytes at the end of the Length bytes at Key, 8 <= Length <=
// ShortKeyBytes; a part shorter than a word at the start is read as the
// first word, the bytes counted already dropped.
[[gnu::always_inline]] inline size_t WordTrailingZeros(const uint8_t* Key, size_t Length) {
  size_t Zeros = 0;
  uint64_t Open = ~uint64_t(0);
  size_t I = Length;
  for (; I >= 8; I -= 8) {
    const uint64_t X = LoadWord(Key + I - 8);
    Zeros += LastZeroBytes(X) & Open;
    Open &= ZeroMask(X);
  }
  if (I > 0) {
    const uint64_t X = DropTrailing(LoadWord(Key), static_cast<unsigned>(8 - I));
    Zeros += LastZeroBytes(X) & Open;
  }
  return std::min(Zeros, Length);
}

#if defined(__SSE2__)
// One bit per byte of the N bytes at A, 16 <= N <= 32: set where the byte
// equals that at B (or zero, for B null). Two loads of 16 bytes, the second
// ending at N; where they overlap, both give the same bits.
[[gnu::always_inline]] inline uint64_t ByteMatches(const uint8_t* A, const uint8_t* B, size_t N) {
  const __m128i A0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(A));
  const __m128i A1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(A + N - 16));
  const __m128i B0 = B != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(B)) : _mm_setzero_si128();
  const __m128i B1 = B != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(B + N - 16)) : _mm_setzero_si128();
  const uint64_t M0 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(A0, B0)));
  const uint64_t M1 = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(A1, B1)));
  return M0 | M1 << (N - 16);
}
#endif

// The two counts for keys of 8 to ShortKeyBytes bytes: from the byte masks
// where the processor has 16-byte compares and the key fills one, else a
// word at a time.
[[gnu::always_inline]] inline size_t ShortSharedBytes(const uint8_t* A, const uint8_t* B, size_t N) {
#if defined(__SSE2__)
  if (N >= 16) {
    // The first byte that differs; N when none does.
    const uint64_t Differ = ~ByteMatches(A, B, N) | uint64_t(1) << N;
    return static_cast<size_t>(__builtin_ctzll(Differ));
  }
#endif
  return WordSharedBytes(A, B, N);
}
[[gnu::always_inline]] inline size_t ShortTrailingZeros(const uint8_t* Key, size_t Length) {
#if defined(__SSE2__)
  if (Length >= 16) {
    // The bytes above the last non-zero one: with a bit shifted in below
    // the non-zero bytes, the highest set bit is one above that byte (or
    // bit 0 when every byte is zero).
    const uint64_t NonZero = ~ByteMatches(Key, nullptr, Length) & ((uint64_t(1) << Length) - 1);
    return Length - static_cast<size_t>(63 - __builtin_clzll(NonZero << 1 | 1));
  }
#endif
  return WordTrailingZeros(Key, Length);
}

// The bytes two keys share at their start, at most min(Length, 254), a word
// at a time (what GetDuplicateCount counts).
[[gnu::always_inline]] inline uint8_t SharedBytes(const uint8_t* A, const uint8_t* B, uint16_t Length) {
  const size_t N = Length < 254 ? Length : 254;
  if (N >= 8 && N <= ShortKeyBytes) return static_cast<uint8_t>(ShortSharedBytes(A, B, N));
  size_t I = 0;
  for (; I + 8 <= N; I += 8) {
    const uint64_t D = LoadWord(A + I) ^ LoadWord(B + I);
    if (D != 0) return static_cast<uint8_t>(I + FirstSetByte(D));
  }
  while (I < N && A[I] == B[I]) ++I;
  return static_cast<uint8_t>(I);
}

// The zero bytes ending at Last and going back, at most min(Length, 254), a
// word at a time (what GetTrailingCount counts). Floor is the first byte that
// may be read: when the last part is shorter than a word and a whole word
// ending there still lies above Floor, that word is read and its count
// capped, instead of a loop whose end the processor cannot foresee.
[[gnu::always_inline]] inline uint8_t TrailingZeros(const uint8_t* Last, uint16_t Length, const uint8_t* Floor) {
  const size_t N = Length < 254 ? Length : 254;
  size_t I = 0;
  for (; I + 8 <= N; I += 8) {
    const uint64_t X = LoadWord(Last - I - 7);
    if (X != 0) return static_cast<uint8_t>(I + LastZeroBytes(X));
  }
  if (I < N && static_cast<size_t>(Last - Floor) >= I + 7) {
    const uint64_t X = LoadWord(Last - I - 7);
    return static_cast<uint8_t>(I + std::min(X != 0 ? LastZeroBytes(X) : size_t(8), N - I));
  }
  while (I < N && *(Last - I) == 0) ++I;
  return static_cast<uint8_t>(I);
}

// The zeros that trailing compression drops from a key of K bytes whose
// first DuplicateCount bytes are shared with the key before it: never the
// four closing bytes of a key of a non-unique index. A short key's zeros are
// counted over all of it (the same whatever the shared start) and then
// capped at the bytes past the shared start.
[[gnu::always_inline]] inline uint8_t TrailingCount(const uint8_t* Key, int32_t K, bool Unique, uint8_t DuplicateCount) {
  const int32_t D = std::min<int32_t>(DuplicateCount, K);
  const int32_t Span = Unique ? K : K - 4;  // the bytes whose zeros may go
  const int32_t Free = Span - D;            // of them, those not shared
  if (Free <= 0) return 0;
  if (Span >= 8 && static_cast<size_t>(Span) <= ShortKeyBytes)
    return static_cast<uint8_t>(std::min(ShortTrailingZeros(Key, static_cast<size_t>(Span)), static_cast<size_t>(Free)));
  return TrailingZeros(Key + Span - 1, static_cast<uint16_t>(Free), Key);
}

// Bytes of a working entry on disk under a compression type.
[[gnu::always_inline]] inline int32_t PackedEntrySize(const uint8_t* E, int32_t K, uint8_t CompressionType) {
  switch (CompressionType) {
    case KeyCompressionDuplicate: return K - E[K + 8] + 5;
    case KeyCompressionTrailing: return K - E[K + 9] + 5;
    case KeyCompressionFull: return K - E[K + 8] - E[K + 9] + 6;
    default: return K + 4;
  }
}

// Moves Count bytes down to Dest, a few bytes before Source. One move of
// many kilobytes over so short a distance runs slowly in the library (its
// string instructions crawl when source and destination overlap that
// closely); moves of a few kilobytes each, from the low end up, take its
// vector loop, and none overwrites bytes a later one still reads.
void MoveDown(uint8_t* Dest, const uint8_t* Source, size_t Count) {
  constexpr size_t Chunk = 2048;
  for (size_t I = 0; I < Count; I += Chunk) std::memmove(Dest + I, Source + I, std::min(Chunk, Count - I));
}

// Pages of fewer entries are laid out without a gap between them.
constexpr size_t MinGapEntries = 64;

// Copies a key of N bytes; keys of 4 to 32 bytes in two overlapping moves
// of words read before either is written, without a call.
[[gnu::always_inline]] inline void CopyKey(uint8_t* To, const void* From, size_t N) {
  const uint8_t* F = static_cast<const uint8_t*>(From);
  if (N >= 16 && N <= 32) {
    uint8_t Head[16], Tail[16];
    std::memcpy(Head, F, 16);
    std::memcpy(Tail, F + N - 16, 16);
    std::memcpy(To, Head, 16);
    std::memcpy(To + N - 16, Tail, 16);
  } else if (N >= 8 && N < 16) {
    const uint64_t Head = LoadWord(F), Tail = LoadWord(F + N - 8);
    std::memcpy(To, &Head, 8);
    std::memcpy(To + N - 8, &Tail, 8);
  } else if (N >= 4 && N < 8) {
    uint32_t Head, Tail;
    std::memcpy(&Head, F, 4);
    std::memcpy(&Tail, F + N - 4, 4);
    std::memcpy(To, &Head, 4);
    std::memcpy(To + N - 4, &Tail, 4);
  } else {
    std::memmove(To, F, N);
  }
}

// The counts of Target, the entry after Previous (null for a page's first
// entry), under compression Type; its size on disk.
template <uint8_t Type, bool Unique>
[[gnu::always_inline]] inline int32_t Recount(const uint8_t* Previous, uint8_t* Target, uint16_t K) {
  constexpr bool Dup = Type != KeyCompressionTrailing;
  constexpr bool Trail = Type != KeyCompressionDuplicate;
  const uint8_t D = Dup && Previous != nullptr ? SharedBytes(Previous, Target, K) : 0;
  const uint8_t T = Trail ? TrailingCount(Target, K, Unique, D) : 0;
  Target[K + 8] = D;
  Target[K + 9] = T;
  return PackedEntrySize(Target, K, Type);
}

// The compressed size Size of a leaf after the entry At was inserted (or
// before it is deleted), the counts of At and of the entry after it (Next,
// null at the end) recomputed; Before is the entry before At or null.
template <uint8_t Type, bool Unique>
[[gnu::always_inline]] inline int64_t NeighbourCounts(bool Inserted, const uint8_t* Before, uint8_t* At, uint8_t* Next,
                                                      uint16_t K, int64_t Size) {
  constexpr bool Dup = Type != KeyCompressionTrailing;
  if (Inserted) Size += Recount<Type, Unique>(Before, At, K);
  else Size -= PackedEntrySize(At, K, Type);
  if (Dup && Next != nullptr) {
    // The entry after takes its counts against At, or against the one
    // before At once At is gone.
    Size -= PackedEntrySize(Next, K, Type);
    Size += Recount<Type, Unique>(Inserted ? At : Before, Next, K);
  }
  return Size;
}

}  // namespace

// The memory comes with the first entries (or the first read), sized for a
// full page of this index then: a page sized and zeroed here for the file's
// block would be given up unread.
TPage::TPage(TIndexFile& Owner) : TBuffer(&Owner, nullptr, 0, 0), FOwner(Owner) {}

void TPage::Corrupt() const { FOwner.RaiseTableError(QORVEL_INDEXCORRUPT); }

int32_t TPage::PageDataSize() const { return std::max(FOwner.GetIndexPageSize() - PageHeaderSize, 0); }

void TPage::Initialize(uint8_t DefinitionPos) {
  ResizeBytes(0, false);
  FIsDirty = false;
  FWriteFlag = false;
  FReadFlag = false;
  FHeader = TPageHeader{};
  if (DefinitionPos < IndexSlotCount) {
    const TIndexDefinition& Definition = FOwner.GetIndexDefinition(DefinitionPos);
    FKeySize = Definition.KeySize;
    FKeyUnique = Definition.KeyUnique != 0;
    FKeyCompressionType = Definition.KeyCompressionType;
    FNoKeyStatistics = Definition.NoKeyStatistics != 0;
  } else {
    FKeySize = 0;
    FKeyUnique = false;
    FKeyCompressionType = 0;
    FNoKeyStatistics = false;
  }
}

void TPage::Copy(const TBuffer& ToCopy) {
  const TPage* Other = dynamic_cast<const TPage*>(&ToCopy);
  if (Other == nullptr) {
    TBuffer::Copy(ToCopy);
    return;
  }
  Copy(*Other);
}

void TPage::Copy(const TPage& BufferToCopy) {
  if (&BufferToCopy == this) return;
  FIsDirty = BufferToCopy.FIsDirty;
  FNumber = BufferToCopy.FNumber;
  // Every byte is replaced: none is kept or cleared first. The entries
  // come over joined.
  FStart = 0;
  FGap = 0;
  FSpreadAt = BufferToCopy.FSpreadAt;
  FTaken = {};
  const size_t Low = BufferToCopy.FGap > 0 ? BufferToCopy.SlotOffset(BufferToCopy.FGapAt) - BufferToCopy.FGap
                                           : BufferToCopy.ByteCount();
  FHeader = BufferToCopy.FHeader;
  FKeySize = BufferToCopy.FKeySize;
  FKeyUnique = BufferToCopy.FKeyUnique;
  FKeyCompressionType = BufferToCopy.FKeyCompressionType;
  FNoKeyStatistics = BufferToCopy.FNoKeyStatistics;
  // Memory that has to grow is taken unset (for a full page of the index):
  // the copy writes every byte it sizes.
  const size_t Size = BufferToCopy.ByteCount() - BufferToCopy.FGap;
  if (Size > static_cast<size_t>(FBufferSize)) {
    ReserveEntries();
    if (Size > static_cast<size_t>(FBufferSize)) ReserveUnset(static_cast<int32_t>(Size));
  }
  SetSize(static_cast<int32_t>(Size));
  if (Low > 0) std::memcpy(Bytes(), BufferToCopy.Bytes(), Low);
  if (ByteCount() > Low) std::memcpy(Bytes() + Low, BufferToCopy.Bytes() + Low + BufferToCopy.FGap, ByteCount() - Low);
}

void TPage::Read(const uint8_t* ReadBuffer) {
  if (FUseCount > 0 || FIsDirty || FReadFlag) {
    FReadFlag = false;
    return;
  }
  int32_t PageSize = FOwner.GetIndexPageSize();
  if (PageSize < PageHeaderSize) Corrupt();
  // Deciphered in a scratch copy that each thread keeps, so that a miss of
  // a warm cache allocates nothing.
  thread_local std::vector<uint8_t> Plain;
  if (FOwner.GetEncrypted()) {
    Plain.assign(ReadBuffer, ReadBuffer + PageSize);
    FOwner.Owner().Decrypt(Plain.data(), PageSize);
    ReadBuffer = Plain.data();
  }
  TPageHeader Header;
  LoadRecord(Header, ReadBuffer);
  FHeader = Header;
  try {
    UnCompressPageData(ReadBuffer + PageHeaderSize, PageSize - PageHeaderSize);
  } catch (...) {
    // Never leave a header that claims entries the buffer does not hold.
    FHeader = TPageHeader{};
    ResizeBytes(0, false);
    throw;
  }
  FIsDirty = false;
}

void TPage::Write(uint8_t* WriteBuffer) {
  int32_t PageSize = FOwner.GetIndexPageSize();
  if (PageSize < PageHeaderSize) Corrupt();
  StoreRecord(FHeader, WriteBuffer);
  CompressPageData(WriteBuffer + PageHeaderSize, PageSize - PageHeaderSize);
  if (FOwner.GetEncrypted()) FOwner.Owner().Encrypt(WriteBuffer, PageSize);
  FWriteFlag = false;
  FIsDirty = false;
}

// Where the stored key bytes of an entry go, given its counts: the key
// positions from D up to the dropped zeros, and for a non-unique index the
// four closing bytes that trailing compression never drops.
void TPage::UnCompressPageData(const uint8_t* Area, int32_t AreaSize) {
  const int32_t N = FHeader.NumberOfKeys;
  if (FHeader.PageType == PageTypeData) {
    ResizeBytes(static_cast<size_t>(AreaSize), false);
    std::memcpy(Bytes(), Area, ByteCount());
    return;
  }
  ResizeBytes(0, false);
  if (N == 0) return;
  const int32_t K = FKeySize;
  if (K == 0 || K > MaxKeySize) Corrupt();
  const int32_t E = EntrySize();
  if (IsInterior() || (IsLeaf() && FKeyCompressionType == KeyCompressionNone)) {
    const int32_t Packed = K + (IsInterior() && !FNoKeyStatistics ? 8 : 4);
    if (static_cast<int64_t>(N) * Packed > AreaSize) Corrupt();
    ResizeBytes(static_cast<size_t>(N) * E, true);
    for (int32_t I = 0; I < N; ++I) CopyEntryBytes(Bytes() + static_cast<size_t>(I) * E, Area + I * Packed, size_t(Packed));
    FSpreadAt = static_cast<size_t>(N);
    return;
  }
  if (!IsLeaf() || FKeyCompressionType > KeyCompressionFull) Corrupt();
  // The smallest an entry can be: the counts are single bytes, so at most
  // 255 bytes of a key are shared and 255 dropped.
  const bool Dup = FKeyCompressionType != KeyCompressionTrailing;
  const bool Trail = FKeyCompressionType != KeyCompressionDuplicate;
  const int32_t CountBytes = (Dup ? 1 : 0) + (Trail ? 1 : 0);
  const int32_t MinPacked = std::max(K - (Dup ? 255 : 0) - (Trail ? 255 : 0), 0) + 4 + CountBytes;
  if (static_cast<int64_t>(N) * MinPacked > AreaSize) Corrupt();
  ResizeBytes(static_cast<size_t>(N) * E, true);
  int32_t Pos = 0;
  const uint8_t* Previous = nullptr;
  for (int32_t I = 0; I < N; ++I) {
    uint8_t* Entry = Bytes() + static_cast<size_t>(I) * E;
    if (Pos + CountBytes > AreaSize) Corrupt();
    int32_t D = Dup ? Area[Pos++] : 0;
    int32_t T = Trail ? Area[Pos++] : 0;
    if (I == 0) D = 0;
    if (D > K || T > K || D + T > K) Corrupt();
    if (!FKeyUnique && T > 0 && (K - D < 5 || T > K - D - 4)) Corrupt();
    const int32_t Stored = K - D - T;
    if (Pos + Stored + 4 > AreaSize) Corrupt();
    if (D > 0) CopyEntryBytes(Entry, Previous, size_t(D));
    if (FKeyUnique || K - D < 5) {
      CopyEntryBytes(Entry + D, Area + Pos, size_t(Stored));
    } else {
      // key[D .. K - T - 5], T zeros, key[K - 4 .. K - 1]
      CopyEntryBytes(Entry + D, Area + Pos, size_t(Stored - 4));
      std::memcpy(Entry + K - 4, Area + Pos + Stored - 4, 4);
    }
    Pos += Stored;
    std::memcpy(Entry + K, Area + Pos, 4);
    Pos += 4;
    Entry[K + 8] = static_cast<uint8_t>(D);
    Entry[K + 9] = static_cast<uint8_t>(T);
    Previous = Entry;
  }
  FSpreadAt = static_cast<size_t>(N);
}

void TPage::CompressPageData(uint8_t* Area, int32_t AreaSize) {
  // The area after the packed entries goes to the file as zeros; the
  // entries' own bytes are written once, not zeroed first. Entries that
  // turn out not to fit leave the whole area zeroed.
  size_t Written = 0;
  struct TZeroTail {
    uint8_t* Area;
    size_t Size;
    const size_t& Written;
    ~TZeroTail() {
      if (Size > Written) std::memset(Area + Written, 0, Size - Written);
    }
  } Tail{Area, static_cast<size_t>(std::max(AreaSize, 0)), Written};
  const int32_t N = FHeader.NumberOfKeys;
  if (FHeader.PageType == PageTypeData) {
    Written = std::min<size_t>(ByteCount(), Tail.Size);
    if (Written > 0) std::memcpy(Area, Bytes(), Written);
    return;
  }
  if (N == 0) return;
  const int32_t K = FKeySize;
  const int32_t E = EntrySize();
  if (K == 0 || static_cast<size_t>(N) * E + FGap > ByteCount()) Corrupt();
  if (IsInterior() || (IsLeaf() && FKeyCompressionType == KeyCompressionNone)) {
    const int32_t Packed = K + (IsInterior() && !FNoKeyStatistics ? 8 : 4);
    if (static_cast<int64_t>(N) * Packed > AreaSize) Corrupt();
    for (int32_t I = 0; I < N; ++I)
      CopyEntryBytes(Area + I * Packed, Bytes() + SlotOffset(static_cast<size_t>(I)), size_t(Packed));
    Written = static_cast<size_t>(N) * static_cast<size_t>(Packed);
    return;
  }
  if (!IsLeaf() || FKeyCompressionType > KeyCompressionFull) Corrupt();
  const bool Dup = FKeyCompressionType != KeyCompressionTrailing;
  const bool Trail = FKeyCompressionType != KeyCompressionDuplicate;
  int32_t Pos = 0;
  for (int32_t I = 0; I < N; ++I) {
    const uint8_t* Entry = Bytes() + SlotOffset(static_cast<size_t>(I));
    int32_t D = Dup && I > 0 ? Entry[K + 8] : 0;
    int32_t T = Trail ? Entry[K + 9] : 0;
    if (D + T > K || (!FKeyUnique && T > 0 && (K - D < 5 || T > K - D - 4))) Corrupt();
    const int32_t Stored = K - D - T;
    const int32_t CountBytes = (Dup ? 1 : 0) + (Trail ? 1 : 0);
    if (Pos + CountBytes + Stored + 4 > AreaSize) Corrupt();
    if (Dup) Area[Pos++] = static_cast<uint8_t>(D);
    if (Trail) Area[Pos++] = static_cast<uint8_t>(T);
    if (FKeyUnique || K - D < 5) {
      CopyEntryBytes(Area + Pos, Entry + D, size_t(Stored));
    } else {
      CopyEntryBytes(Area + Pos, Entry + D, size_t(Stored - 4));
      std::memcpy(Area + Pos + Stored - 4, Entry + K - 4, 4);
    }
    Pos += Stored;
    std::memcpy(Area + Pos, Entry + K, 4);
    Pos += 4;
  }
  Written = static_cast<size_t>(Pos);
}

void TPage::SetPageType(uint8_t Value) {
  if (FHeader.PageType != Value) {
    FHeader.PageType = Value;
    FIsDirty = true;
  }
}

void TPage::SetLeftNumber(int32_t Value) {
  if (FHeader.LeftNumber != Value) {
    FHeader.LeftNumber = Value;
    FIsDirty = true;
  }
}

void TPage::SetRightNumber(int32_t Value) {
  if (FHeader.RightNumber != Value) {
    FHeader.RightNumber = Value;
    FIsDirty = true;
  }
}

void TPage::SetNumberOfKeys(uint16_t Value) {
  if (FHeader.NumberOfKeys != Value) {
    FIsDirty = true;
    if (static_cast<size_t>(Value) * EntrySize() > static_cast<size_t>(FBufferSize)) ReserveEntries();
    ResizeBytes(static_cast<size_t>(Value) * EntrySize(), false);
    FHeader.NumberOfKeys = Value;
  }
}

void TPage::GrowEntriesUnset(uint16_t Value) {
  if (Value <= FHeader.NumberOfKeys) {
    SetNumberOfKeys(Value);
    return;
  }
  FIsDirty = true;
  if (static_cast<size_t>(Value) * EntrySize() > static_cast<size_t>(FBufferSize)) ReserveEntries();
  ResizeBytes(static_cast<size_t>(Value) * EntrySize(), false, false);
  FHeader.NumberOfKeys = Value;
}

void TPage::InsertKey(const void* Key, int32_t& KeyCounter, int32_t RecordNumber) {
  const int32_t N = FHeader.NumberOfKeys;
  if (KeyCounter < 0 || KeyCounter > N || N >= 65535) Corrupt();
  FIsDirty = true;
  const size_t E = static_cast<size_t>(EntrySize());
  const size_t Used = static_cast<size_t>(N) * E;
  const size_t Need = Used + E;
  const size_t P = static_cast<size_t>(KeyCounter);  // entries before the new one
  // Sized on the first entry (or when the memory falls short).
  if (N == 0 || Need > static_cast<size_t>(FBufferSize)) ReserveEntries();
  uint8_t* New;
  if (Need > static_cast<size_t>(FBufferSize)) {
    // Nothing reserved (no key size): the memory grows.
    JoinEntries();
    ResizeBytes(Need, false);
    New = Bytes() + P * E;
    std::memmove(New + E, New, Used - P * E);
  } else {
    // Within the memory: of the run of entries the new one joins (all of
    // them, or those before or after the gap), the smaller part moves, the
    // entries before the new one down or those after it up, into the room
    // on that side. A page that has doubled since it was last laid out is
    // laid out again with a gap in the middle, and so is one whose run has
    // no room on either side.
    if (static_cast<size_t>(N) >= MinGapEntries && static_cast<size_t>(N) >= 2 * FSpreadAt) Spread(true);
    const size_t Tail = FStart + Used + FGap;  // where the entries end
    if (P == static_cast<size_t>(N) && static_cast<size_t>(FBufferSize) - Tail >= E) {
      // An append with room behind: nothing moves.
      ++FTaken[3];
      New = FBuffer + Tail;
      FSize = static_cast<int32_t>(Tail + E);
    } else for (int Attempt = 0;; ++Attempt) {
      // The layout in locals: the stores of the moves below could alias
      // every member.
      size_t Start = FStart, Gap = FGap, GapAt = FGapAt;
      uint8_t* const Memory = FBuffer;
      const size_t Back = static_cast<size_t>(FBufferSize) - (Start + Used + Gap);
      const bool InFirst = Gap == 0 || P <= GapAt;
      const size_t First = InFirst ? 0 : GapAt;                          // the run's first entry
      const size_t End = Gap == 0 || !InFirst ? static_cast<size_t>(N) : GapAt;  // past its last
      const size_t RoomBelow = InFirst ? Start : Gap;
      const size_t RoomAbove = Gap == 0 || !InFirst ? Back : Gap;
      bool Down = P - First < End - P;
      if ((Down ? RoomBelow : RoomAbove) < E) [[unlikely]] {
        // That side is full: the entries are laid out afresh, once, the
        // room shared out as the inserts since the last layout took it;
        // only a page that still has none there moves the other part.
        if (Attempt == 0) {
          Spread(Gap > 0 || static_cast<size_t>(N) >= MinGapEntries);
          continue;
        }
        Down = !Down;
        if ((Down ? RoomBelow : RoomAbove) < E) {
          // Neither side of this run has room (all of it went elsewhere):
          // one run, half the room in front, half behind.
          FTaken = {};
          Spread(false);
          continue;
        }
      }
      // Where the run starts: past the gap for the second one.
      uint8_t* const RunStart = Memory + Start + (InFirst ? 0 : GapAt * E + Gap);
      if (Down) {
        // The run's entries before the new one, a slot down.
        if (P > First) MoveDown(RunStart - E, RunStart, (P - First) * E);
        if (InFirst) Start -= E;
        else Gap -= E;
      } else {
        // Those after it, a slot up.
        uint8_t* const At = RunStart + (P - First) * E;
        if (End > P) std::memmove(At + E, At, (End - P) * E);
        if (Gap > 0 && InFirst) Gap -= E;
      }
      // Which quarter of the entries the insert went into.
      ++FTaken[size_t(4 * P >= size_t(N)) + size_t(4 * P >= 2 * size_t(N)) + size_t(4 * P >= 3 * size_t(N))];
      // The new entry belongs to the first run when it went there.
      if (Gap > 0 && InFirst) ++GapAt;
      FStart = Start;
      FGap = Gap;
      FGapAt = GapAt;
      FSize = static_cast<int32_t>(Start + Need + Gap);  // within the memory, as checked above
      New = Memory + Start + P * E + (P >= GapAt ? Gap : 0);
      break;
    }
  }
  // The key, then zeros for the number and the counts (E is the key size
  // plus those ten bytes).
  CopyKey(New, Key, FKeySize);
  StoreEntryInt(New + FKeySize, RecordNumber);
  std::memset(New + FKeySize + 4, 0, 6);
  FHeader.NumberOfKeys = static_cast<uint16_t>(N + 1);
  ++KeyCounter;
}

void TPage::JoinEntries() {
  if (FGap == 0) return;
  const size_t Low = FGapAt * static_cast<size_t>(EntrySize());
  const size_t High = ByteCount() - FGap - Low;
  // The smaller side closes the gap.
  if (Low < High) {
    std::memmove(Bytes() + FGap, Bytes(), Low);
    FStart += FGap;
  } else {
    uint8_t* const Gap = Bytes() + Low;
    MoveDown(Gap, Gap + FGap, High);
    FSize -= static_cast<int32_t>(FGap);
  }
  FGap = 0;
}

void TPage::Spread(bool WithGap) {
  JoinEntries();
  const size_t E = static_cast<size_t>(EntrySize());
  const size_t N = FHeader.NumberOfKeys;
  const size_t Used = N * E;
  const size_t Slots = (static_cast<size_t>(FBufferSize) - Used) / E;  // free, whole entries
  WithGap = WithGap && N >= 2;
  // The room in front, between and behind, shared as the inserts since
  // the last layout went into each quarter of the entries: those of the
  // first quarter take room in front, those of the middle ones from the gap
  // between the halves (or, without one, on the nearer end), those of the
  // last behind. Appends get it all behind, random inserts twice as much
  // between as on either end; each gets a little.
  const uint64_t Front = FTaken[0] + (WithGap ? 0 : FTaken[1]) + 1;
  const uint64_t Between = WithGap ? FTaken[1] + FTaken[2] + 1 : 0;
  const uint64_t Behind = FTaken[3] + (WithGap ? 0 : FTaken[2]) + 1;
  const uint64_t Total = Front + Between + Behind;
  const size_t FrontSlots = static_cast<size_t>(Slots * Front / Total);
  const size_t GapSlots = static_cast<size_t>(Slots * Between / Total);
  FTaken = {};
  std::memmove(FBuffer + FrontSlots * E, Bytes(), Used);
  FStart = FrontSlots * E;
  if (GapSlots > 0) {
    const size_t Half = N / 2;
    FGap = GapSlots * E;
    FGapAt = Half;
    std::memmove(Bytes() + Half * E + FGap, Bytes() + Half * E, (N - Half) * E);
  }
  FSize = static_cast<int32_t>(FStart + Used + FGap);
  if (WithGap) FSpreadAt = N;
}

void TPage::DeleteKey(int32_t& KeyCounter) {
  Entry(KeyCounter);
  JoinEntries();
  uint8_t* Gone = Entry(KeyCounter);
  FIsDirty = true;
  const size_t E = static_cast<size_t>(EntrySize());
  const size_t Before = static_cast<size_t>(Gone - Bytes());
  const size_t Tail = ByteCount() - Before - E;
  // The smaller part of the entries closes the gap.
  if (Before < Tail) {
    std::memmove(Bytes() + E, Bytes(), Before);
    FStart += E;  // the entries' end, FSize, stays where it was
  } else {
    MoveDown(Gone, Gone + E, Tail);
    ResizeBytes(ByteCount() - E, false);
  }
  FHeader.NumberOfKeys = static_cast<uint16_t>(FHeader.NumberOfKeys - 1);
  if (KeyCounter > FHeader.NumberOfKeys) KeyCounter = FHeader.NumberOfKeys;
}

void TPage::UpdateKey(const void* Key, int32_t KeyCounter) {
  uint8_t* Target = Entry(KeyCounter);
  FIsDirty = true;
  std::memcpy(Target, Key, FKeySize);
}

// The lower-key counts of the first Count entries of an interior page. The
// run is checked once, at its last entry, and then read at a plain stride
// (on each side of the gap): every descent that keeps a sequence number sums
// them on each level.
static uint32_t SumCounts(const uint8_t* FirstCount, size_t Count, size_t Stride) {
  uint32_t Sum = 0;
  for (size_t I = 0; I < Count; ++I) Sum += static_cast<uint32_t>(LoadInt32(FirstCount + I * Stride));
  return Sum;
}

uint32_t TPage::SumLowerKeyCounts(int32_t Count) const {
  const size_t E = static_cast<size_t>(EntrySize());
  const size_t Low = std::min(static_cast<size_t>(Count), FGap > 0 ? FGapAt : static_cast<size_t>(Count));
  const uint8_t* const First = Bytes() + FKeySize + 4;
  return SumCounts(First, Low, E) + SumCounts(First + SlotOffset(Low), static_cast<size_t>(Count) - Low, E);
}

int32_t TPage::GetTotalLowerKeyCount() {
  if (!IsInterior()) return FHeader.NumberOfKeys;
  const int32_t Count = FHeader.NumberOfKeys;
  if (Count < 1) return 0;
  Entry(Count);
  return static_cast<int32_t>(SumLowerKeyCounts(Count));
}

int32_t TPage::GetPageKeyCount(int32_t KeyCounter) {
  if (!IsInterior()) return KeyCounter - 1;
  const int32_t Last = std::min<int32_t>(KeyCounter - 1, FHeader.NumberOfKeys);
  if (Last < 1) return 0;
  Entry(Last);
  return static_cast<int32_t>(SumLowerKeyCounts(Last));
}

int32_t TPage::GetMaximumKeys() const {
  int32_t Per = FKeySize + (IsInterior() && !FNoKeyStatistics ? 8 : 4);
  return PageDataSize() / Per;
}

bool TPage::PageDataOverflowed() const {
  if (IsCompressedLeaf()) return FHeader.CompressedSize > PageDataSize();
  // N > floor(Size / Per) exactly when N * Per > Size: no division.
  const int64_t Per = FKeySize + (IsInterior() && !FNoKeyStatistics ? 8 : 4);
  return int64_t(FHeader.NumberOfKeys) * Per > PageDataSize();
}

int32_t TPage::PackedSize(int32_t KeyCounter) { return PackedEntrySize(Entry(KeyCounter), FKeySize, FKeyCompressionType); }

void TPage::SetCompressedSizeValue(int64_t Value) {
  FHeader.CompressedSize = static_cast<uint16_t>(std::clamp<int64_t>(Value, 0, 65535));
}

void TPage::CountCompressedSize(int32_t KeyCounter, bool Inserted, bool CountsOnly) {
  const int32_t K = FKeySize;
  const int32_t N = FHeader.NumberOfKeys;
  const bool Dup = FKeyCompressionType != KeyCompressionTrailing;
  const bool Trail = FKeyCompressionType != KeyCompressionDuplicate;
  int64_t Size = FHeader.CompressedSize;
  const size_t E = static_cast<size_t>(EntrySize());
  if (KeyCounter >= 1 && KeyCounter <= N && static_cast<size_t>(N) * E + FGap <= ByteCount()) {
    // Every entry this touches lies in the working bytes: the same counts
    // as below, from pointers worked out once, without a bounds check per
    // entry and per count (this runs on every insert into a leaf).
    const size_t I = static_cast<size_t>(KeyCounter - 1);
    uint8_t* const At = Bytes() + SlotOffset(I);
    uint8_t* const Next = KeyCounter < N ? Bytes() + SlotOffset(I + 1) : nullptr;
    const uint8_t* const Before = KeyCounter > 1 ? Bytes() + SlotOffset(I - 1) : nullptr;
    const uint16_t KeySize = FKeySize;
    // One copy of the code per compression and kind of index, so that each
    // runs without the tests the others need.
    switch (FKeyCompressionType * 2 + (FKeyUnique ? 1 : 0)) {
      case KeyCompressionDuplicate * 2: Size = NeighbourCounts<KeyCompressionDuplicate, false>(Inserted, Before, At, Next, KeySize, Size); break;
      case KeyCompressionDuplicate * 2 + 1: Size = NeighbourCounts<KeyCompressionDuplicate, true>(Inserted, Before, At, Next, KeySize, Size); break;
      case KeyCompressionTrailing * 2: Size = NeighbourCounts<KeyCompressionTrailing, false>(Inserted, Before, At, Next, KeySize, Size); break;
      case KeyCompressionTrailing * 2 + 1: Size = NeighbourCounts<KeyCompressionTrailing, true>(Inserted, Before, At, Next, KeySize, Size); break;
      case KeyCompressionFull * 2: Size = NeighbourCounts<KeyCompressionFull, false>(Inserted, Before, At, Next, KeySize, Size); break;
      default: Size = NeighbourCounts<KeyCompressionFull, true>(Inserted, Before, At, Next, KeySize, Size); break;
    }
    if (!CountsOnly) SetCompressedSizeValue(Size);
    return;
  }
  auto Recount = [&](int32_t Previous, int32_t Target) {
    uint8_t* E = Entry(Target);
    uint8_t D = Dup ? CalculateDuplicateByteCount(Previous, Target) : 0;
    E[K + 8] = D;
    E[K + 9] = Trail ? CalculateTrailingByteCount(Target, D) : 0;
  };
  if (Inserted) {
    Recount(KeyCounter - 1, KeyCounter);
    Size += PackedSize(KeyCounter);
    if (Dup && KeyCounter < N) {
      Size -= PackedSize(KeyCounter + 1);
      Recount(KeyCounter, KeyCounter + 1);
      Size += PackedSize(KeyCounter + 1);
    }
  } else {
    Size -= PackedSize(KeyCounter);
    if (Dup && KeyCounter < N) {
      Size -= PackedSize(KeyCounter + 1);
      Recount(KeyCounter - 1, KeyCounter + 1);
      Size += PackedSize(KeyCounter + 1);
    }
  }
  if (!CountsOnly) SetCompressedSizeValue(Size);
}

void TPage::RecalculateTotalCompressedSize() {
  if (!IsCompressedLeaf() || FKeyCompressionType > KeyCompressionFull) {
    FHeader.CompressedSize = 0;
    return;
  }
  int64_t Size = 0;
  for (int32_t I = 1; I <= FHeader.NumberOfKeys; ++I) Size += PackedSize(I);
  SetCompressedSizeValue(Size);
}

uint8_t TPage::GetDuplicateByteCount(int32_t KeyCounter) { return Entry(KeyCounter)[FKeySize + 8]; }
void TPage::SetDuplicateByteCount(int32_t KeyCounter, uint8_t Value) { Entry(KeyCounter)[FKeySize + 8] = Value; }
uint8_t TPage::GetTrailingByteCount(int32_t KeyCounter) { return Entry(KeyCounter)[FKeySize + 9]; }
void TPage::SetTrailingByteCount(int32_t KeyCounter, uint8_t Value) { Entry(KeyCounter)[FKeySize + 9] = Value; }

uint8_t TPage::CalculateDuplicateByteCount(int32_t Previous, int32_t KeyCounter) {
  if (Previous == 0) return 0;
  return SharedBytes(Entry(Previous), Entry(KeyCounter), FKeySize);
}

uint8_t TPage::CalculateTrailingByteCount(int32_t KeyCounter, uint8_t DuplicateCount) {
  return TrailingCount(Entry(KeyCounter), FKeySize, FKeyUnique, DuplicateCount);
}

void TPage::AllocateBuffer() { ResizeBytes(static_cast<size_t>(PageDataSize()), true); }

void TPage::ReserveEntries() {
  const int32_t K = FKeySize;
  if (K == 0) return;
  // The smallest an entry can be on disk: uncompressed (interior entries
  // are never smaller), or a compressed leaf entry whose counts drop the
  // most they can.
  int32_t MinPacked = K + 4;
  if (FKeyCompressionType >= KeyCompressionDuplicate && FKeyCompressionType <= KeyCompressionFull) {
    const bool Dup = FKeyCompressionType != KeyCompressionTrailing;
    const bool Trail = FKeyCompressionType != KeyCompressionDuplicate;
    MinPacked = std::max(K - (Dup ? 255 : 0) - (Trail ? 255 : 0), 0) + 4 + (Dup ? 1 : 0) + (Trail ? 1 : 0);
  }
  const int64_t Entries = PageDataSize() / MinPacked + 1;
  const int64_t Bytes = std::min<int64_t>(Entries, 65535) * EntrySize();
  // Every byte of the entries is written before it is read (a new entry's,
  // and what a resize adds, are zeroed there): the memory needs no zeroing.
  if (Bytes > FBufferSize && Bytes <= std::numeric_limits<int32_t>::max()) ReserveUnset(static_cast<int32_t>(Bytes));
}

void TPage::ResizeBytes(size_t Count, bool Zeroed, bool ZeroAdded) {
  if (Zeroed || Count == 0) {
    FGap = 0;
    FSpreadAt = 0;
    FTaken = {};
  } else {
    JoinEntries();
  }
  const size_t Old = Zeroed ? 0 : ByteCount();
  if (Old == 0) {
    FStart = 0;
  } else if (FStart + Count > static_cast<size_t>(FBufferSize)) {
    // No room after the entries: they move to the start of the memory.
    std::memmove(FBuffer, Bytes(), std::min(Old, Count));
    FStart = 0;
  }
  // Memory that has to grow is taken unset: what of it the entries use is
  // zeroed below (where the caller reads it), none of it twice.
  if (FStart + Count > static_cast<size_t>(FBufferSize)) {
    ReserveEntries();
    if (FStart + Count > static_cast<size_t>(FBufferSize) && FStart + Count <= size_t(std::numeric_limits<int32_t>::max()))
      ReserveUnset(static_cast<int32_t>(FStart + Count));
  }
  SetSize(static_cast<int32_t>(FStart + Count));
  if (Count > Old && ZeroAdded) std::memset(Bytes() + Old, 0, Count - Old);
}

}  // namespace qorvel
