// One index page: the packed, optionally key-compressed page of the index
// file turned into an array of fixed-size entries and back, with the counts
// and sizes the B-tree code of the table cursor needs.
//
// Working entry, K + 10 bytes (K the index's key size): key (K), record or
// child page number (4), lower-key count (4), duplicate count (1), trailing
// count (1). Positions of entries count from 1.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/files/buffer.h"
#include "foundation/records.h"

namespace qorvel {

class TIndexFile;

// Page types.
inline constexpr uint8_t PageTypeRoot = 0;
inline constexpr uint8_t PageTypeInterior = 1;
inline constexpr uint8_t PageTypeLeaf = 2;
inline constexpr uint8_t PageTypeRootLeaf = 3;
inline constexpr uint8_t PageTypeData = 4;

// Key compression types of an index definition.
inline constexpr uint8_t KeyCompressionNone = 0;
inline constexpr uint8_t KeyCompressionDuplicate = 1;
inline constexpr uint8_t KeyCompressionTrailing = 2;
inline constexpr uint8_t KeyCompressionFull = 3;

// Definition positions that stand for no index.
inline constexpr uint8_t NoIndexDefinitionPos = 128;
inline constexpr uint8_t NullIndexDefinitionPos = 255;

class TPage : public TBuffer {
public:
  explicit TPage(TIndexFile& Owner);

  // -- Buffer life ----------------------------------------------------------

  // Zeroes the entries, the flags and the header; takes the key settings of
  // the index in slot DefinitionPos (zero for 128 and 255).
  void Initialize(uint8_t DefinitionPos) override;
  // Takes the other page's entries, header and key settings.
  void Copy(const TBuffer& BufferToCopy) override;
  // The same for a buffer known to be a page (as the cursor's copies of
  // cached pages are): no check of its type on every copy.
  void Copy(const TPage& PageToCopy);
  // Fills the page from IndexPageSize bytes of the file (deciphered in place
  // when the table is encrypted) unless it is in use, dirty or marked to skip
  // one read. Raises the index corruption error (8965) for a page whose
  // counts do not fit its key size or its data area.
  void Read(const uint8_t* ReadBuffer) override;
  // Packs the page into IndexPageSize bytes (enciphered in place when the
  // table is encrypted). Entries that do not fit the data area raise 8965.
  void Write(uint8_t* WriteBuffer) override;

  // -- Header values ------------------------------------------------------------

  uint8_t GetPageType() const { return FHeader.PageType; }
  // A leaf page: type 2, or 3 (the root when it is the only page).
  bool IsLeaf() const { return FHeader.PageType == PageTypeLeaf || FHeader.PageType == PageTypeRootLeaf; }
  void SetPageType(uint8_t Value);
  int32_t GetLeftNumber() const { return FHeader.LeftNumber; }
  void SetLeftNumber(int32_t Value);
  int32_t GetRightNumber() const { return FHeader.RightNumber; }
  void SetRightNumber(int32_t Value);
  uint16_t GetNumberOfKeys() const { return FHeader.NumberOfKeys; }
  // Resizes the working entries to Value entries.
  void SetNumberOfKeys(uint16_t Value);
  // The same for a count above the present one whose added entries the
  // caller fills whole before anything reads them: they are left unset.
  void GrowEntriesUnset(uint16_t Value);
  uint16_t GetCompressedSize() const { return FHeader.CompressedSize; }
  const TPageHeader& Header() const { return FHeader; }

  // -- Entries --------------------------------------------------------------------

  // The accessors of one entry are inline: every descent and insertion
  // reads or sets a few of them on each level.
  uint8_t* GetKey(int32_t KeyCounter) { return Entry(KeyCounter); }
  // The key at a position from 1 to the key count, unchecked: for a search
  // that has had GetKey check the last entry (the entries lie in order, so
  // every one before it lies within the page too) and changes nothing.
  const uint8_t* CheckedKey(int32_t KeyCounter) const {
    return Bytes() + SlotOffset(static_cast<size_t>(KeyCounter - 1));
  }
  // The same for a search of many entries: the layout read once, so that
  // the search keeps it in registers across its comparisons' calls (the
  // page is not changed while it is used).
  struct TCheckedKeys {
    const uint8_t* Base;
    size_t Stride, GapAt, Gap;
    const uint8_t* Key(int32_t KeyCounter) const {
      const size_t Index = static_cast<size_t>(KeyCounter - 1);
      return Base + Index * Stride + (Index >= GapAt ? Gap : 0);
    }
  };
  TCheckedKeys CheckedKeys() const { return {Bytes(), static_cast<size_t>(EntrySize()), FGapAt, FGap}; }
  // Inserts after position KeyCounter (0 in front) and moves KeyCounter onto
  // the new entry; its counts are zero until the caller sets them, and so
  // is its number, unless given here (set where the entry is made, without
  // looking the entry up again).
  void InsertKey(const void* Key, int32_t& KeyCounter, int32_t RecordNumber = 0);
  // Removes the entry; KeyCounter falls to the new key count when beyond it.
  void DeleteKey(int32_t& KeyCounter);
  void UpdateKey(const void* Key, int32_t KeyCounter);
  // 0 and no change on an empty page.
  int32_t GetRecordNumber(int32_t KeyCounter) {
    if (FHeader.NumberOfKeys == 0) return 0;
    return LoadEntryInt(Entry(KeyCounter) + FKeySize);
  }
  void SetRecordNumber(int32_t KeyCounter, int32_t Value) {
    if (FHeader.NumberOfKeys == 0) return;
    StoreEntryInt(Entry(KeyCounter) + FKeySize, Value);
    FIsDirty = true;
  }
  int32_t GetLowerKeyCount(int32_t KeyCounter) {
    if (FHeader.NumberOfKeys == 0) return 0;
    if (IsLeaf()) return 1;
    return LoadEntryInt(Entry(KeyCounter) + FKeySize + 4);
  }
  void SetLowerKeyCount(int32_t KeyCounter, int32_t Value) {
    if (IsLeaf() || FHeader.NumberOfKeys == 0 || FNoKeyStatistics) return;
    StoreEntryInt(Entry(KeyCounter) + FKeySize + 4, Value);
    FIsDirty = true;
  }
  void IncLowerKeyCount(int32_t KeyCounter) { AddLowerKeyCount(KeyCounter, 1u); }
  void DecLowerKeyCount(int32_t KeyCounter) { AddLowerKeyCount(KeyCounter, ~0u); }
  int32_t GetTotalLowerKeyCount();
  int32_t GetPageKeyCount(int32_t KeyCounter);
  int32_t GetMaximumKeys() const;
  bool PageDataOverflowed() const;

  // -- Compression counts -----------------------------------------------------------

  // Pages without key compression (interior pages, and the leaves of most
  // integer keys) keep no counts: their size is zero, without a call.
  void CalculateCompressedSize(int32_t KeyCounter, bool Inserted, bool CountsOnly) {
    if (!IsCompressedLeaf() || FKeyCompressionType > KeyCompressionFull) {
      FHeader.CompressedSize = 0;
      return;
    }
    CountCompressedSize(KeyCounter, Inserted, CountsOnly);
  }
  void RecalculateTotalCompressedSize();
  uint8_t GetDuplicateByteCount(int32_t KeyCounter);
  void SetDuplicateByteCount(int32_t KeyCounter, uint8_t Value);
  uint8_t GetTrailingByteCount(int32_t KeyCounter);
  void SetTrailingByteCount(int32_t KeyCounter, uint8_t Value);
  uint8_t CalculateDuplicateByteCount(int32_t Previous, int32_t KeyCounter);
  uint8_t CalculateTrailingByteCount(int32_t KeyCounter, uint8_t DuplicateCount);

  // Sizes the working buffer to the whole data area (a text-index data page).
  void AllocateBuffer();
  // Closes the room that inserts may leave between the entries, so that
  // from GetKey(1) on they lie at one stride (EntrySize) until the next
  // insert. Key counts set by SetNumberOfKeys, deletes, reads and copies
  // leave them so too; GetKey of one entry needs none of it.
  void JoinEntries();
  // Bytes of the working buffer: the entries (from GetKey(1) on, once
  // joined), or the data area of a type 4 page (from Data() on).
  int32_t DataSize() const { return static_cast<int32_t>(ByteCount() - FGap); }

  // The page's settings, copied from its index definition.
  TPageHeader FHeader;
  uint16_t FKeySize = 0;
  bool FKeyUnique = false;
  uint8_t FKeyCompressionType = 0;
  bool FNoKeyStatistics = false;

private:
  bool IsInterior() const { return FHeader.PageType == PageTypeRoot || FHeader.PageType == PageTypeInterior; }
  bool IsCompressedLeaf() const { return IsLeaf() && FKeyCompressionType != KeyCompressionNone; }
  int32_t EntrySize() const { return FKeySize + 10; }
  // The working entry at a position from 1 to the key count; raises 8965 for
  // any other.
  uint8_t* Entry(int32_t KeyCounter) {
    if (KeyCounter < 1 || KeyCounter > FHeader.NumberOfKeys) [[unlikely]] Corrupt();
    const size_t Offset = SlotOffset(static_cast<size_t>(KeyCounter - 1));
    if (Offset + static_cast<size_t>(EntrySize()) > ByteCount()) [[unlikely]] Corrupt();
    return Bytes() + Offset;
  }
  static int32_t LoadEntryInt(const uint8_t* P) {
    int32_t V;
    std::memcpy(&V, P, 4);
    return V;
  }
  static void StoreEntryInt(uint8_t* P, int32_t V) { std::memcpy(P, &V, 4); }
  // Adds Delta (wrapping) to an interior entry's lower-key count.
  void AddLowerKeyCount(int32_t KeyCounter, uint32_t Delta) {
    if (IsLeaf() || FHeader.NumberOfKeys == 0 || FNoKeyStatistics) return;
    uint8_t* P = Entry(KeyCounter) + FKeySize + 4;
    StoreEntryInt(P, static_cast<int32_t>(static_cast<uint32_t>(LoadEntryInt(P)) + Delta));
    FIsDirty = true;
  }
  // Where the entry of 0-based index Index starts, from Bytes(): past the
  // room between the entries for those after it.
  size_t SlotOffset(size_t Index) const {
    return Index * static_cast<size_t>(EntrySize()) + (Index >= FGapAt ? FGap : 0);
  }
  // CalculateCompressedSize on a compressed leaf.
  void CountCompressedSize(int32_t KeyCounter, bool Inserted, bool CountsOnly);
  // The lower-key counts of the first Count entries (an interior page).
  uint32_t SumLowerKeyCounts(int32_t Count) const;
  // Lays the entries out afresh in the working memory with room in front
  // and behind, and with WithGap room between the two halves too.
  void Spread(bool WithGap);
  // Bytes of an entry on disk under the page's compression.
  int32_t PackedSize(int32_t KeyCounter);
  void SetCompressedSizeValue(int64_t Value);
  int32_t PageDataSize() const;
  [[noreturn]] void Corrupt() const;
  void UnCompressPageData(const uint8_t* Area, int32_t AreaSize);
  void CompressPageData(uint8_t* Area, int32_t AreaSize);
  // The working memory: its bytes, their number (the entries and the gap
  // between them), and a resize that joins the entries, keeps the first
  // bytes (none when Zeroed) and zero-fills the rest (unless not ZeroAdded). The entries start
  // FStart bytes into the buffer's memory: free room on both sides, and a
  // gap between the halves of a large page, lets an insert move only the
  // smaller part of the entries between it and the nearest room.
  uint8_t* Bytes() { return FBuffer + FStart; }
  const uint8_t* Bytes() const { return FBuffer + FStart; }
  size_t ByteCount() const { return static_cast<size_t>(FSize) - FStart; }
  void ResizeBytes(size_t Count, bool Zeroed, bool ZeroAdded = true);
  // Memory for the most entries a page of this index can hold, and the one
  // more that overflows it until it is split, so that filling the page never
  // reallocates.
  void ReserveEntries();

  TIndexFile& FOwner;
  // Where the entries start in the memory (a multiple of the entry size).
  size_t FStart = 0;
  // Room (a multiple of the entry size, 0 for none) after the first
  // FGapAt entries: an insert then moves only the entries between it and
  // the nearest room, in front, between or behind. The entries end at FSize.
  size_t FGap = 0;
  size_t FGapAt = 0;
  // The key count when the entries were last laid out with a gap (or read):
  // a page that has doubled since is laid out again.
  size_t FSpreadAt = 0;
  // The inserts since the last layout, by the quarter of the entries they
  // went into.
  std::array<uint32_t, 4> FTaken{};
};

}  // namespace qorvel
