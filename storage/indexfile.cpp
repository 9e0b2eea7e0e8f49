/*
 * Keeps the index header and the 32 definition slots in memory, moves them to and from disk, and
 * gives the page cache its geometry. Opening loads the header before the slots, because IndexCount
 * decides which slots are taken; page size, encryption flag and field definitions come from the
 * data file, which must be open by then. Changes are made in memory and tracked by two flags:
 * FHeader.IsDirty for counts, stamps and root pages, FIndexesAreDirty for the slots. WriteHeader
 * and WriteIndexes save these parts separately, so a change that touches both needs both calls.
 */
#include "storage/indexfile.h"
#include "storage/headerio.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/comparisons.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "foundation/numbers.h"
#include "storage/datafile.h"
#include "storage/page.h"
#include "storage/tablefileowner.h"

namespace qorvel {

TIndexFile::TIndexFile(TTableFileOwner& Owner, TDataFile& DataFile)
    : TBufferedFile(&Owner), FOwner(Owner), FDataFile(DataFile) {}

TIndexFile::~TIndexFile() {
  // An exception leaving a destructor would end the process, so a failed close is swallowed here;
  // call CloseFile directly where the error matters.
  if (IsOpen()) {
    try {
      TIndexFile::CloseFile();
    } catch (...) {
    }
  }
  FreeIndexDefinitions();
}

std::string TIndexFile::GetProperFileName() { return FOwner.GetTableName(); }

// Never returns, and the checks in this file rely on that: they have no return or else after a
// failed test.
void TIndexFile::RaiseTableError(uint16_t Code, const std::string& IndexName, const std::string& FieldName) {
  DataEngine()->RaiseError(Code, {.DatabaseName = FOwner.GetProperDataDirectoryName(),
                                  .TableName = FOwner.GetTableName(),
                                  .FieldName = FieldName,
                                  .IndexName = IndexName});
}

int32_t TIndexFile::GetIndexPageSize() const { return FDataFile.GetIndexPageSize(); }
bool TIndexFile::GetEncrypted() const { return FDataFile.GetEncrypted(); }

// -- Life of the file ------------------------------------------------------------

void TIndexFile::CreateFile() {
  TBufferedFile::CreateFile();
  FHeader = TIndexHeader{};
  FreeIndexDefinitions();
  FHeader.VersionNum = TableVersionNum;
  FHeader.FileSignature = DataEngine()->FSignatureDigest;
  // Pages count from 1 and this is the first number not yet used, so 1 means the file has no
  // pages.
  FHeader.NextEndingPage = 1;
  FHeader.IsDirty = 1;
}

void TIndexFile::OpenFile() {
  TBufferedFile::OpenFile();
  try {
    FHeader = TIndexHeader{};
    FreeIndexDefinitions();
    // Every page buffer and read is sized by the data file's page size.
    if (GetIndexPageSize() < MinIndexPageSize || GetIndexPageSize() > MaxIndexPageSize)
      RaiseTableError(QORVEL_HEADERCORRUPT);
    // The order matters: the stamp check needs the header, and ReadIndexes needs an IndexCount
    // already known to be at most 30.
    ReadHeader();
    if (uint16_t Code = CheckTableFileStamp(FHeader.VersionNum, FHeader.FileSignature)) RaiseTableError(Code);
    if (FHeader.IndexCount > MaxSecondaryIndexes) RaiseTableError(QORVEL_HEADERCORRUPT);
    ReadIndexes();
    InitializeBuffers();
  } catch (...) {
    // A failed open leaves no half-loaded slots and no open file behind; the caller still gets the
    // first error.
    FreeIndexDefinitions();
    TBufferedFile::CloseFile();
    throw;
  }
}

void TIndexFile::CloseFile() {
  FreeIndexDefinitions();
  TBufferedFile::CloseFile();
}

// Clears memory only: the slots on disk and FIndexesAreDirty stay as they are.
void TIndexFile::FreeIndexDefinitions() { FIndexDefinitions.fill(TIndexDefinition{}); }

// Forgets all pages and roots but does not touch IndexCount or the definition slots here, so the
// indexes remain defined with empty trees.
void TIndexFile::ClearHeader() {
  TBufferedFile::ClearHeader();
  FHeader.VersionNum = TableVersionNum;
  FHeader.UpdateStamp = 0;
  FHeader.NextEndingPage = 1;
  FHeader.NextFreePage = 0;
  for (int I = 0; I < IndexSlotCount; ++I) {
    FHeader.RootPages[I] = 0;
    FHeader.DataRootPages[I] = 0;
  }
  SetDirty();
}

// -- Header and slots ---------------------------------------------------------------------

void TIndexFile::ReadHeader() {
  // Read into a local first, so that a corrupt page count raises while FHeader still holds its
  // former values.
  const TIndexHeader Header = ReadStoredHeader<TIndexHeader>(*this, FOwner, GetEncrypted());
  // Pages count from 1: a count below that is damage (a foreign or old file
  // is left to the stamp check of the open).
  if (Header.NextEndingPage < 1 && CheckTableFileStamp(Header.VersionNum, Header.FileSignature) == QORVEL_NONE)
    RaiseTableError(QORVEL_HEADERCORRUPT);
  FHeader = Header;
}

// Returns whether anything was written. Writing raises the stamp and clears IsDirty, so an
// immediate second call without ForceHeader does nothing.
bool TIndexFile::WriteHeader(bool ForceHeader) {
  if (FHeader.IsDirty == 0 && !ForceHeader) return false;
  WriteStoredHeader(*this, FOwner, GetEncrypted(), FHeader);
  return true;
}

// Raises the stamp in memory and leaves the header dirty, so the later write raises it again: 7
// becomes 8 here and 9 on disk.
void TIndexFile::UpdateHeaderStamp() {
  FHeader.UpdateStamp = FHeader.UpdateStamp + 1u;
  SetDirty();
  FOwner.SetWrittenTo();
}

// Replaces the header in memory with the one on disk, so unsaved header changes are lost. Any
// difference of stamps counts, not just a higher one, which also covers a counter that has wrapped
// round.
bool TIndexFile::CheckForChanges() {
  uint32_t Stamp = FHeader.UpdateStamp;
  ReadHeader();
  return FHeader.UpdateStamp != Stamp;
}

// The reads must follow the order of the reply. With IndexCount 2 that is the header, slots 0, 1
// and 2, then slot 31. One buffer serves both record types, hence the size assertion.
void TIndexFile::UnpackStaticTableInfo(TWireMessage& Reply) {
  uint8_t Bytes[sizeof(TIndexDefinition)];
  static_assert(sizeof(TIndexHeader) <= sizeof(TIndexDefinition));
  UnpackExactly(Reply, Bytes, sizeof(TIndexHeader));
  TIndexHeader Header;
  LoadRecord(Header, Bytes);
  // Slots 0 to IndexCount follow, then the text index's slot 31.
  if (Header.IndexCount >= IndexSlotCount - 1 || Header.NextEndingPage < 1) RaiseTableError(QORVEL_HEADERCORRUPT);
  FHeader = Header;
  FHeader.IsDirty = 0;
  for (int32_t S = 0; S <= FHeader.IndexCount; ++S) {
    UnpackExactly(Reply, Bytes, sizeof(TIndexDefinition));
    LoadRecord(FIndexDefinitions[static_cast<size_t>(S)], Bytes);
  }
  UnpackExactly(Reply, Bytes, sizeof(TIndexDefinition));
  LoadRecord(FIndexDefinitions[IndexSlotCount - 1], Bytes);
}

// The block is one cipher unit, so all of it is read and decrypted even when few slots are in use.
// Slots above IndexCount stay cleared, except the text index's slot, which is loaded whatever the
// count.
void TIndexFile::ReadIndexes() {
  std::vector<uint8_t> Bytes(IndexDefinitionsSize);
  ReadAt(IndexHeaderSize, Bytes.data(), IndexDefinitionsSize);
  if (GetEncrypted()) FOwner.Decrypt(Bytes.data(), IndexDefinitionsSize);
  FreeIndexDefinitions();
  const int Last = std::min<int>(FHeader.IndexCount, MaxSecondaryIndexes);
  for (int S = 0; S <= Last; ++S) LoadRecord(FIndexDefinitions[S], Bytes.data() + S * sizeof(TIndexDefinition));
  LoadRecord(FIndexDefinitions[TextIndexSlot], Bytes.data() + TextIndexSlot * sizeof(TIndexDefinition));
  FIndexesAreDirty = false;
}

bool TIndexFile::WriteIndexes(bool Force) {
  if (!FIndexesAreDirty && !Force) return false;
  // Starting from zeros means that slots above IndexCount reach the disk empty, whatever they hold
  // in memory.
  std::vector<uint8_t> Bytes(IndexDefinitionsSize, 0);
  const int Last = std::min<int>(FHeader.IndexCount, MaxSecondaryIndexes);
  for (int S = 0; S <= Last; ++S) StoreRecord(FIndexDefinitions[S], Bytes.data() + S * sizeof(TIndexDefinition));
  StoreRecord(FIndexDefinitions[TextIndexSlot], Bytes.data() + TextIndexSlot * sizeof(TIndexDefinition));
  if (GetEncrypted()) FOwner.Encrypt(Bytes.data(), IndexDefinitionsSize);
  WriteAt(IndexHeaderSize, Bytes.data(), IndexDefinitionsSize);
  if (FOwner.GetForceBufferFlush()) Flush();
  // Cleared only after the write and any flush have succeeded; an exception before this leaves the
  // slots marked for another try.
  FIndexesAreDirty = false;
  return true;
}

void TIndexFile::SetIndexCount(uint8_t Value) {
  if (FHeader.IndexCount != Value) {
    FHeader.IndexCount = Value;
    SetDirty();
  }
}

// A position outside the slots is ignored without an error, unlike in GetIndexDefinition, and an
// unchanged value does not dirty the header.
void TIndexFile::SetRootPageNumber(int Pos, int32_t Value) {
  if (Pos >= 0 && Pos < IndexSlotCount && FHeader.RootPages[Pos] != Value) {
    FHeader.RootPages[Pos] = Value;
    SetDirty();
  }
}

int32_t TIndexFile::GetDataRootPageNumber(int Pos) const {
  return Pos >= 0 && Pos < IndexSlotCount ? static_cast<int32_t>(FHeader.DataRootPages[Pos]) : 0;
}

void TIndexFile::SetDataRootPageNumber(int Pos, int32_t Value) {
  if (Pos >= 0 && Pos < IndexSlotCount && FHeader.DataRootPages[Pos] != Value) {
    FHeader.DataRootPages[Pos] = Value;
    SetDirty();
  }
}

// Prefers a free page and otherwise names the one just past the end: with NextFreePage 0 and
// NextEndingPage 8 the answer is 8. Nothing is reserved by asking.
int32_t TIndexFile::GetNextFreePageNumber() const {
  return FHeader.NextFreePage != 0 ? FHeader.NextFreePage : FHeader.NextEndingPage;
}

void TIndexFile::SetNextFreePageNumber(int32_t Value) {
  if (FHeader.NextFreePage != Value) {
    FHeader.NextFreePage = Value;
    SetDirty();
  }
}

// Looks at the first key field of slot 0 alone; the number of key fields is not considered.
bool TIndexFile::GetAutoPrimaryIndex() const { return FIndexDefinitions[0].KeyFields[0] == RecordIDFieldNum; }

TIndexDefinition TIndexFile::AutoPrimaryIndex() {
  TIndexDefinition Definition;
  Definition.KeyUnique = 1;
  Definition.KeyFieldCount = 1;
  Definition.KeyFields[0] = RecordIDFieldNum;
  Definition.KeySize = 5;
  return Definition;
}

namespace {

// Leaves out the name, KeyUnique and the state flags, which each caller sets or keeps by its own
// rules.
void CopyKeyLayout(const TIndexDefinition& From, TIndexDefinition& To) {
  To.KeySize = From.KeySize;
  To.KeyDescending = From.KeyDescending;
  To.KeyCaseInsensitive = From.KeyCaseInsensitive;
  To.KeyCompressionType = From.KeyCompressionType;
  To.NoKeyStatistics = From.NoKeyStatistics;
  To.KeyFieldCount = From.KeyFieldCount;
  std::memcpy(To.KeyFields, From.KeyFields, sizeof(To.KeyFields));
  std::memcpy(To.KeyDescendingFields, From.KeyDescendingFields, sizeof(To.KeyDescendingFields));
}

}  // namespace

void TIndexFile::SetIndexDefinition(int Pos, const TIndexDefinition& Definition) {
  // Raises for a position outside the slots, so this must come before Pos is used on RootPages
  // below.
  TIndexDefinition& Slot = GetIndexDefinition(Pos);
  Slot.IndexName = Definition.IndexName;
  CopyKeyLayout(Definition, Slot);
  Slot.KeyUnique = Definition.KeyUnique;
  Slot.IndexChanged = 0;
  std::memset(Slot.EmptySpace, 0, sizeof(Slot.EmptySpace));
  // A tree built for the former layout does not fit the new one, so the slot starts again without
  // a root.
  FHeader.RootPages[Pos] = 0;
  SetDirty();
  FIndexesAreDirty = true;
}

// Keeps KeySize, KeyFieldCount and the root page, so the existing tree stays in use and the new
// field numbers must describe the keys already in it. The header does not change and is not marked
// dirty.
void TIndexFile::UpdateIndexDefinition(int Pos, const TIndexDefinition& Definition) {
  TIndexDefinition& Slot = GetIndexDefinition(Pos);
  Slot.IndexName = Definition.IndexName;
  std::memcpy(Slot.KeyFields, Definition.KeyFields, sizeof(Slot.KeyFields));
  std::memcpy(Slot.KeyDescendingFields, Definition.KeyDescendingFields, sizeof(Slot.KeyDescendingFields));
  FIndexesAreDirty = true;
}

// A key field must name a field of the table (or a pseudo field) that is
// not a BLOB field.
void TIndexFile::CheckKeyFields(const TIndexDefinition& Definition, const std::string& IndexName) {
  for (int I = 0; I < Definition.KeyFieldCount && I < MaxKeyFields; ++I) {
    uint16_t Number = Definition.KeyFields[I];
    TFieldDefinition* Field = FDataFile.GetFieldDefinitionByNumber(Number);
    // There is no field to take a name from, so the error carries the number as text.
    if (Field == nullptr) RaiseTableError(QORVEL_SEARCHCOLREQD, IndexName, std::to_string(Number));
    if (Field->DataType == QORVEL_BLOB) RaiseTableError(QORVEL_SEARCHCOLREQD, IndexName, Field->FieldName.Str());
  }
}

void TIndexFile::AddPrimaryIndex(const TIndexDefinition& Definition) {
  const std::string Name = "Primary";
  // A primary index may be added over an empty slot or the automatic index, but not over one that
  // was defined explicitly. As in AddSecondaryIndex, every check precedes the first change, so a
  // refusal leaves the definitions intact.
  if (FIndexDefinitions[0].KeySize != 0 && !GetAutoPrimaryIndex()) RaiseTableError(QORVEL_PRIMARYKEYREDEFINE, Name);
  if (Definition.KeyFieldCount > MaxKeyFields) RaiseTableError(QORVEL_INDEXLIMIT, Name);
  CheckKeyFields(Definition, Name);
  TIndexDefinition& Slot = FIndexDefinitions[0];
  CopyKeyLayout(Definition, Slot);
  Slot.IndexName = "";
  Slot.KeyUnique = 1;
  FHeader.RootPages[0] = 0;
  FHeader.DataRootPages[0] = 0;
  SetDirty();
  FIndexesAreDirty = true;
}

void TIndexFile::AddSecondaryIndex(const TIndexDefinition& Definition) {
  const std::string Name = Definition.IndexName.Str();
  if (FHeader.IndexCount >= MaxSecondaryIndexes) RaiseTableError(QORVEL_INDEXLIMIT, Name);
  if (Definition.KeyFieldCount > MaxKeyFields) RaiseTableError(QORVEL_INDEXLIMIT, Name);
  if (Name.empty()) RaiseTableError(QORVEL_INDEXNAMEREQUIRED);
  if (!IsAlpha(static_cast<unsigned char>(Name[0]))) RaiseTableError(QORVEL_INVALIDINDEXNAME, Name);
  const std::string Trimmed = TrimBlanks(Name);
  // Names are compared without surrounding blanks, so two that differ only in these count as
  // duplicates.
  for (int S = 1; S <= FHeader.IndexCount; ++S)
    if (SameName(TrimBlanks(FIndexDefinitions[S].IndexName.Str()), Trimmed)) RaiseTableError(QORVEL_INDEXEXISTS, Name);
  CheckKeyFields(Definition, Name);
  // Secondary indexes fill slots 1 to IndexCount without gaps: with a count of 2 the new one takes
  // slot 3. The limit check above keeps Pos at 30 or below, clear of the text index's slot 31.
  const int Pos = FHeader.IndexCount + 1;
  FHeader.IndexCount = static_cast<uint8_t>(Pos);
  TIndexDefinition& Slot = FIndexDefinitions[Pos];
  Slot.IndexName = Definition.IndexName;
  CopyKeyLayout(Definition, Slot);
  Slot.KeyUnique = Definition.KeyUnique;
  FHeader.RootPages[Pos] = 0;
  FHeader.DataRootPages[Pos] = 0;
  SetDirty();
  FIndexesAreDirty = true;
}

// Drops definitions and roots only; the pages of the tree are not freed here. Without
// AdjustIndexDefinitions a secondary index loses its root but keeps its slot and definition, so
// other positions do not move.
void TIndexFile::DeleteIndex(int Pos, bool AdjustIndexDefinitions) {
  if (Pos < 0 || Pos >= IndexSlotCount) return;
  if (Pos >= 1 && Pos <= MaxSecondaryIndexes && AdjustIndexDefinitions) {
    // Definitions and both kinds of root must move together, or an index would be read through
    // another's tree. Deleting 2 of 4 moves 3 to 2 and 4 to 3, leaving a count of 3; callers
    // holding higher positions must lower them by one.
    for (int S = Pos; S < MaxSecondaryIndexes; ++S) {
      FIndexDefinitions[S] = FIndexDefinitions[S + 1];
      FHeader.RootPages[S] = FHeader.RootPages[S + 1];
      FHeader.DataRootPages[S] = FHeader.DataRootPages[S + 1];
    }
    FIndexDefinitions[MaxSecondaryIndexes] = TIndexDefinition{};
    FHeader.RootPages[MaxSecondaryIndexes] = 0;
    FHeader.DataRootPages[MaxSecondaryIndexes] = 0;
    if (FHeader.IndexCount > 0) FHeader.IndexCount = static_cast<uint8_t>(FHeader.IndexCount - 1);
  } else if (Pos != 0 || !GetAutoPrimaryIndex()) {
    FHeader.RootPages[Pos] = 0;
    if (Pos == 0) {
      TIndexDefinition& Slot = FIndexDefinitions[0];
      uint8_t RemoveIndex = Slot.RemoveIndex;
      Slot = AutoPrimaryIndex();
      Slot.RemoveIndex = RemoveIndex;
    }
  }
  SetDirty();
  FIndexesAreDirty = true;
}

bool TIndexFile::IndexExists(const std::string& Name) const {
  // Slot 0 is searched as well, the text index's slot is not.
  const int Last = std::min<int>(FHeader.IndexCount, MaxSecondaryIndexes);
  for (int S = 0; S <= Last; ++S)
    if (SameName(FIndexDefinitions[S].IndexName.Str(), Name)) return true;
  return false;
}

// Accepts 0 as the mark for no page. With NextEndingPage 8, pages 1 to 7 pass; in a file without
// pages only 0 does.
bool TIndexFile::CheckPageNumber(int32_t PageNumber) const {
  if (PageNumber == 0) return true;
  return FHeader.NextEndingPage > 1 && PageNumber >= 1 && PageNumber <= FHeader.NextEndingPage - 1;
}

// -- Pages ----------------------------------------------------------------------------------

int64_t TIndexFile::GetPagePosition(int32_t PageNumber) const {
  // Page 3 of 4096 bytes starts at 25088 + 2 x 4096 = 33280. The cast comes before the
  // multiplication because the product can exceed 32 bits in a large file.
  return IndexFileHeaderSize + static_cast<int64_t>(PageNumber - 1) * GetIndexPageSize();
}

// -- Cache geometry --------------------------------------------------------------------------

std::unique_ptr<TBuffer> TIndexFile::CreateBuffer() { return std::make_unique<TPage>(*this); }

void TIndexFile::CorruptError() { RaiseTableError(QORVEL_INDEXCORRUPT); }

// Counts every page below NextEndingPage, free ones included. Ten pages of 4096 bytes make 25088 +
// 40960 = 66048; a size equal to the limit still passes.
void TIndexFile::CheckMaxBuffers() {
  int64_t Size = IndexFileHeaderSize + static_cast<int64_t>(GetIOBlocksUsed()) * GetIndexPageSize();
  if (Size > DataEngine()->FMaximumFileSize) RaiseTableError(QORVEL_TABLEFULL);
}

void TIndexFile::IncNextBuffer() {
  FHeader.NextEndingPage = FHeader.NextEndingPage + 1;
  SetDirty();
}

int32_t TIndexFile::GetIOBlockSize() { return GetIndexPageSize(); }

// Divides the memory budget by the cost of one cached page, its contents without the 13-byte
// header plus the TPage object, then applies the count limit. The result is at least 1, even when
// the budget is smaller than a page.
int32_t TIndexFile::CalculateCapacity() {
  TDataEngine* E = DataEngine();
  int64_t Buffer = std::max<int64_t>(GetIndexPageSize() - PageHeaderSize, 0);
  int64_t BySize = E->FMaxIndexBufferSize / (Buffer + static_cast<int64_t>(sizeof(TPage)));
  return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(E->FMaxIndexBufferCount, BySize)));
}

}  // namespace qorvel
