// The index file of a table: its 512-byte header, the 32 index definition
// slots after it and the B-tree pages of every index after those.
//
// Layout: header at 0 and the 24576 bytes of slots at 512 (one cipher unit
// each); page n at 25088 + (n - 1) x IndexPageSize (one cipher unit each).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/enginefile.h"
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

class TIndexFile : public TEngineFile {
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
  void ClearHeader();

  void ReadHeader();
  bool WriteHeader(bool ForceHeader);
  void UpdateHeaderStamp();
  bool CheckForChanges();
  void GetHeader(TIndexHeader& Header) const { Header = FHeader; }
  uint32_t GetLastUpdateStamp() const { return FHeader.UpdateStamp; }
  void ReadIndexes();
  bool WriteIndexes(bool Force);
  void FreeIndexDefinitions();

  uint8_t GetIndexCount() const { return FHeader.IndexCount; }
  void SetIndexCount(uint8_t Value);
  int32_t GetRootPageNumber(int Pos) const;
  void SetRootPageNumber(int Pos, int32_t Value);
  int32_t GetDataRootPageNumber(int Pos) const;
  void SetDataRootPageNumber(int Pos, int32_t Value);
  int32_t GetNextFreePageNumber() const;
  void SetNextFreePageNumber(int32_t Value);
  int32_t GetNextEndingPage() const { return FHeader.NextEndingPage; }

  TIndexDefinition& GetIndexDefinition(int Pos);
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

  // Pages straight from and to the file (the cache takes these over).
  int64_t GetPagePosition(int32_t PageNumber) const;
  void ReadPage(int32_t PageNumber, TPage& Page);
  void WritePage(TPage& Page);

  // -- Cache geometry -----------------------------------------------------------------

  virtual TPage* CreateBuffer();
  [[noreturn]] virtual void CorruptError();
  virtual void CheckMaxBuffers();
  virtual void IncNextBuffer();
  virtual int32_t CalculateCapacity();
  virtual int32_t CalculateReadAhead() { return 1; }
  virtual int32_t GetIOBlockSize();
  virtual int32_t GetBufferSize() { return GetIOBlockSize() - PageHeaderSize; }
  virtual int32_t GetHeaderSize() { return IndexFileHeaderSize; }
  virtual int32_t GetIOBlocksUsed() { return FHeader.NextEndingPage - 1; }
  virtual int32_t GetMRUBuffers() { return 2; }
  virtual int32_t GetBufferExpand() { return 4; }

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
