// The index file of a table: its 512-byte header, the 32 index definition
// slots after it and the B-tree pages of every index after those.
//
// Layout: header at 0 and the 24576 bytes of slots at 512 (one cipher unit
// each); page n at 25088 + (n - 1) x IndexPageSize (one cipher unit each).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "engine/wire/wiremessage.h"
#include "engine/files/bufferedfile.h"
#include "foundation/records.h"

namespace qorvel {

class TTableFileOwner;
class TDataFile;
class TPage;

inline constexpr int IndexSlotCount = 32;
inline constexpr int MaxSecondaryIndexes = 30;
inline constexpr int TextIndexSlot = 31;
inline constexpr int32_t IndexHeaderSize = 512;
inline constexpr int32_t IndexDefinitionsSize = IndexSlotCount * 768;
inline constexpr int32_t IndexFileHeaderSize = IndexHeaderSize + IndexDefinitionsSize;  // 25088
inline constexpr int32_t PageHeaderSize = 13;
inline constexpr int32_t MinIndexPageSize = 1024;
inline constexpr int32_t MaxIndexPageSize = 16384;

class TIndexFile final : public TBufferedFile {
public:
  // The data file is opened first: its Encrypted flag, page size and fields
  // serve this file.
  TIndexFile(TTableFileOwner& Owner, TDataFile& DataFile);
  ~TIndexFile() override;

  std::string GetProperFileName() override;
  void CreateFile() override;
  // Raises 12035, 12036, or 8961 for more than 30 secondary indexes.
  void OpenFile() override;
  void CloseFile() override;
  void ClearHeader() override;

  void ReadHeader() override;
  bool WriteHeader(bool ForceHeader) override;
  void UpdateHeaderStamp() override;
  bool CheckForChanges() override;
  // The consistency check of the header and the index slots at open (raises
  // 8961), and their repair: one log line per finding through DataCursor,
  // fixes only when VerifyOnly is false, true when nothing was found; what
  // the repair leaves to the index rebuild is reported (headercheck.cpp).
  void CheckHeader() override;
  bool RepairHeader(TCacheClient* DataCursor, bool VerifyOnly) override;
  void GetHeader(TIndexHeader& Header) const { Header = FHeader; }
  int32_t GetLastUpdateStamp() override { return static_cast<int32_t>(FHeader.UpdateStamp.Get()); }
  // Remote tables: the header, slots 0 to IndexCount and slot 31 from a
  // reply (after the data file's part).
  void UnpackStaticTableInfo(TWireMessage& Reply);
  void ReadIndexes();
  bool WriteIndexes(bool Force);
  void FreeIndexDefinitions();

  uint8_t GetIndexCount() const { return FHeader.IndexCount; }
  void SetIndexCount(uint8_t Value);
  // Inline: every key insertion asks for its index's root.
  int32_t GetRootPageNumber(int Pos) const {
    return Pos >= 0 && Pos < IndexSlotCount ? static_cast<int32_t>(FHeader.RootPages[Pos]) : 0;
  }
  void SetRootPageNumber(int Pos, int32_t Value);
  int32_t GetDataRootPageNumber(int Pos) const;
  void SetDataRootPageNumber(int Pos, int32_t Value);
  int32_t GetNextFreePageNumber() const;
  void SetNextFreePageNumber(int32_t Value);
  int32_t GetNextEndingPage() const { return FHeader.NextEndingPage; }

  // Inline: every write asks whether the table has a word index.
  TIndexDefinition& GetIndexDefinition(int Pos) {
    if (Pos < 0 || Pos >= IndexSlotCount) CorruptError();
    return FIndexDefinitions[Pos];
  }
  bool GetAutoPrimaryIndex() const;
  void SetIndexDefinition(int Pos, const TIndexDefinition& Definition);
  void UpdateIndexDefinition(int Pos, const TIndexDefinition& Definition);
  void AddPrimaryIndex(const TIndexDefinition& Definition);
  void AddSecondaryIndex(const TIndexDefinition& Definition);
  void DeleteIndex(int Pos, bool AdjustIndexDefinitions);
  bool IndexExists(const std::string& Name) const;
  bool CheckPageNumber(int32_t PageNumber) const;
  bool IndexesAreDirty() const { return FIndexesAreDirty; }

  // The automatic primary index: RecordID alone, unique, uncompressed.
  static TIndexDefinition AutoPrimaryIndex();

  int64_t GetPagePosition(int32_t PageNumber) const;

  // -- Cache geometry -----------------------------------------------------------------

  std::unique_ptr<TBuffer> CreateBuffer() override;
  [[noreturn]] void CorruptError() override;
  void CheckMaxBuffers() override;
  void IncNextBuffer() override;
  int32_t CalculateCapacity() override;
  int32_t CalculateReadAhead() override { return 1; }
  int32_t GetIOBlockSize() override;
  int32_t GetBufferSize() override { return std::max(GetIOBlockSize() - PageHeaderSize, 0); }
  int32_t GetHeaderSize() override { return IndexFileHeaderSize; }
  int32_t GetIOBlocksUsed() override { return FHeader.NextEndingPage - 1; }
  int32_t GetMRUBuffers() override { return 2; }
  int32_t GetBufferExpand() override { return 4; }

  // The index page size of the table (from the data header).
  int32_t GetIndexPageSize() const;
  bool GetEncrypted() const;
  TTableFileOwner& Owner() { return FOwner; }
  [[noreturn]] void RaiseTableError(uint16_t Code, const std::string& IndexName = "",
                                    const std::string& FieldName = "");

  TIndexHeader FHeader;
  bool FIndexesAreDirty = false;
  std::array<TIndexDefinition, IndexSlotCount> FIndexDefinitions{};

private:
  void SetDirty() { FHeader.IsDirty = 1; }
  void CheckKeyFields(const TIndexDefinition& Definition, const std::string& IndexName);

  TTableFileOwner& FOwner;
  TDataFile& FDataFile;
};

}  // namespace qorvel
