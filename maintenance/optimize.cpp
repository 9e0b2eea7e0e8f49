// Optimize rebuilds a closed table record by record in the order of one of
// its indexes into a fresh table of a scratch database and puts the fresh
// files in place of the old ones, so that the records lie in index order and
// the space of deleted records, pages and blocks is gone. Empty removes every
// record of an open table in place. The record walk and the creation of a
// table like this one serve the copy as well (copytable.cpp).
#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "maintenance/tablefiles.h"
#include "storage/blobfile.h"
#include "storage/datafile.h"

namespace qorvel {

namespace {

constexpr uint8_t BlobOpenRead = 1;
constexpr uint8_t BlobOpenWrite = 2;

int32_t Load32(const uint8_t* At) {
  int32_t V;
  std::memcpy(&V, At, 4);
  return V;
}

// The bytes of the BLOB value whose chain starts at block First, read past
// the cache. Only a chain as a sound table writes it comes this way: its
// blocks one after the other, every one of them Usable bytes full but the
// last, none cached, the first with the value's signature. For anything
// else it gives false, and the value is read through the cursor, which
// raises what a damaged chain deserves. Limit is the last block the file
// holds.
bool ReadUncachedValue(TUncachedBlocks& Blocks, int32_t First, int32_t Signature, int32_t Usable, int32_t Limit,
                       std::vector<uint8_t>& Value) {
  Value.clear();
  if (First < 1 || First > Limit || Usable <= 0) return false;
  int64_t Total = -1;
  int64_t Read = 0;
  for (int32_t Number = First;; ++Number) {
    const int64_t Left = Total < 0 ? 1 : (Total - Read + Usable - 1) / Usable;
    const uint8_t* Bytes = Number <= Limit ? Blocks.Block(Number, int32_t(std::min<int64_t>(Left, Limit))) : nullptr;
    if (Bytes == nullptr) return false;
    TBlockHeader Header;
    LoadRecord(Header, Bytes);
    if (Total < 0) {
      Total = int32_t(Header.TotalLength);
      if (int32_t(Header.Signature) != Signature || Total < 0 || Total > int64_t(Limit - First + 1) * Usable)
        return false;
      Value.reserve(size_t(Total));
      if (Total == 0) return true;
    }
    const int64_t Wanted = std::min<int64_t>(Usable, Total - Read);
    if (int64_t(uint16_t(Header.Length)) != Wanted) return false;
    Value.insert(Value.end(), Bytes + BlockHeaderSize, Bytes + BlockHeaderSize + Wanted);
    Read += Wanted;
    if (Read == Total) return true;
    if (int32_t(Header.NextNumber) != Number + 1) return false;
  }
}

}  // namespace

void TDataCursor::CreateTableLike(TDataCursor& Target, bool CopyIndexes, bool ForCopy, bool LeaveOpen,
                                  std::vector<TIndexDefinition>* Deferred) {
  std::vector<TFieldDefinition> Fields;
  Fields.reserve(FFieldCount);
  for (uint16_t I = 0; I < FFieldCount; ++I) {
    TFieldDefinition F = *FFieldDefinitions[I];
    F.ExpressionTokens = nullptr;
    if (ForCopy) {
      // Hidden fields exist only in result sets, after every visible one.
      if (F.Hidden != 0) break;
      // A computed column becomes a stored one holding the computed values.
      if (F.ExpressionField != 0) {
        F.ExpressionField = 0;
        F.Default = "";
      }
    }
    Fields.push_back(F);
  }
  const int32_t FieldCount = int32_t(Fields.size());
  std::vector<TIndexDefinition> Indexes(IndexSlotCount);
  int32_t Secondaries = 0;
  if (CopyIndexes) {
    // An index survives when every key field is a pseudo field or one of
    // the fields copied.
    auto Kept = [&](const TIndexDefinition& D) {
      for (const uint16_t Key : D.KeyFields) {
        const uint16_t K = Key;
        if (K != 0 && K != RecordIDFieldNum && K != RecordHashFieldNum && K > FieldCount) return false;
      }
      return true;
    };
    const TIndexDefinition& Primary = GetIndexDefinition(0);
    if (!ForCopy || Kept(Primary)) Indexes[0] = Primary;
    for (uint8_t Pos = 1; Pos <= GetIndexCount(); ++Pos) {
      const TIndexDefinition& D = GetIndexDefinition(Pos);
      if (ForCopy && !Kept(D)) continue;
      if (Deferred != nullptr)
        Deferred->push_back(D);
      else
        Indexes[size_t(++Secondaries)] = D;
    }
    Indexes[TextIndexSlot] = GetIndexDefinition(TextIndexSlot);
  }
  // The session keeps passwords as digests only: the new table takes this
  // open table's key itself, so that it is enciphered alike and opens with
  // the same password.
  const bool Encrypted = GetEncrypted();
  Target.CreateTable(GetLocaleID(), GetUserMajorVersion(), GetUserMinorVersion(), Encrypted, "",
                     GetDescription(), GetIndexPageSize(), GetBlobBlockSize(), GetLastAutoIncID(),
                     &GetTextStopWords(), GetTextSpaceChars(), GetTextIncludeChars(), true, FieldCount, Fields.data(),
                     Secondaries, Indexes, LeaveOpen, Encrypted ? &FDataTable->DataPassword() : nullptr);
}

void TDataCursor::AddDeferredIndexes(TDataCursor& Target, std::vector<TIndexDefinition>& Deferred) {
  for (TIndexDefinition& D : Deferred) Target.AddSecondaryIndex(D, false, false, false);
  Target.SetIndexPos(PhysicalIndexPos);
}

int32_t TDataCursor::FillTableLike(TDataCursor& Target, TDataDirectory& Database, bool ForCopy, bool EndProgress,
                                   std::vector<TIndexDefinition>& Deferred, bool& Reached100) {
  const std::string Name = Target.FTableName;
  try {
    Target.FSuppressRecordIDs = true;
    Target.FSuppressTriggers = true;
    Target.SetIndexPos(PhysicalIndexPos);
    const int32_t Copied = CopyRecordsInto(Target, ForCopy, Reached100);
    AddDeferredIndexes(Target, Deferred);
    if (EndProgress && !Reached100) DoProgress(100);
    Target.SetLastAutoIncID(GetLastAutoIncID());
    Target.SetLastRecordID(GetLastRecordID());
    Target.CloseCursor(false);
    return Copied;
  } catch (...) {
    // A half-built table is of no use to anyone: it goes again. Clean-up
    // failures here give way to the error that is on its way up.
    try {
      if (Target.FIsOpen) Target.CloseCursor(false);
    } catch (...) {
    }
    try {
      Database.DeleteDataTable(Name);
    } catch (...) {
    }
    throw;
  }
}

int32_t TDataCursor::CopyRecordsInto(TDataCursor& Target, bool ForCopy, bool& Reached100) {
  TWalkProgress Progress(GetRecordCount(), Target.GetProgressPercent(), [&](uint16_t Percent) {
    Reached100 = Percent == 100;
    DoProgress(Percent);
  });
  std::vector<uint8_t> Source(FRecordSize), Record(Target.FRecordSize);
  std::vector<uint8_t> Value;
  // A BLOB value through the cursor: the plain road, for every value the
  // uncached road below does not take.
  auto ReadThroughCursor = [&](uint16_t FieldNum, std::vector<uint8_t>& Into) {
    int32_t Size = 0, Actual = 0;
    OpenBlob(FieldNum, Source.data(), BlobOpenRead, false, false, Size, false);
    try {
      Into.resize(size_t(std::max(Size, 0)));
      if (Size > 0) GetBlob(FieldNum, Source.data(), 0, Into.data(), Size, Actual, false);
    } catch (...) {
      FreeBlob(FieldNum, Source.data(), false, false);
      throw;
    }
    FreeBlob(FieldNum, Source.data(), false, false);
    Into.resize(size_t(std::max(Actual, 0)));
  };
  // The walk goes in index order, so the source's BLOB blocks come in no
  // order the cache's read-ahead could use: they are read past the cache,
  // each value in one transfer of its blocks.
  std::unique_ptr<TUncachedBlocks> Blobs;
  const int32_t BlockSize = GetBlobFieldCount() > 0 ? FDataTable->GetBlobBlockSize() : 0;
  const int32_t BlockLimit = GetBlobFieldCount() > 0 ? RepairBlockLimit() : 0;
  if (BlockSize >= MinBlobBlockSize && BlockSize <= MaxBlobBlockSize && BlockLimit > 0) {
    Blobs = std::make_unique<TUncachedBlocks>(FDataTable->BlobFile(), *FDataTable, GetEncrypted(), BlockSize,
                                              BlockLimit);
  }
  int32_t Copied = 0;
  SetToBegin();
  while (GetNextRecord(Source.data()) == 0) {
    if (ForCopy) {
      if (GetRecordStatus(Source.data()) == RecordFree) continue;
      CalculateExpressionFields(Source.data());
    }
    try {
      Target.InitRecord(Record.data());
      for (uint16_t I = 0; I < Target.FFieldCount; ++I) {
        const TFieldDefinition& From = *FFieldDefinitions[I];
        const TFieldDefinition& To = *Target.FFieldDefinitions[I];
        uint8_t* Out = Record.data() + To.Offset;
        const uint8_t* In = Source.data() + From.Offset;
        if (To.DataType != QORVEL_BLOB) {
          // The same field: its null flag and value bytes as they are.
          std::memcpy(Out, In, size_t(std::min<uint16_t>(From.DataSize, To.DataSize)) + 1);
          continue;
        }
        std::memset(Out, 0, size_t(To.DataSize) + 1);
        if (In[0] == 0) continue;
        const uint16_t FieldNum = uint16_t(I + 1);
        // Stored bytes are the value only when the field is not compressed.
        if (Blobs != nullptr && From.Compression == 0 &&
            ReadUncachedValue(*Blobs, Load32(In + 1), Load32(In + 5), BlockSize - BlockHeaderSize, BlockLimit,
                              Value)) {
#ifndef NDEBUG
          std::vector<uint8_t> Plain;
          ReadThroughCursor(FieldNum, Plain);
          assert(Plain == Value);
#endif
        } else {
          ReadThroughCursor(FieldNum, Value);
        }
        const int32_t Actual = int32_t(Value.size());
        if (Actual <= 0) continue;
        int32_t NewSize = 0;
        Target.OpenBlob(FieldNum, Record.data(), BlobOpenWrite, false, false, NewSize, false);
        Target.PutBlob(FieldNum, Record.data(), 0, Value.data(), Actual, false);
      }
      PutRecordID(GetRecordID(Source.data()), Record.data());
      if (ForCopy) PutRecordHash(GetRecordHash(Source.data()), Record.data());
      Target.AppendRecord(Record.data(), false, !ForCopy, true, true, false);
    } catch (...) {
      FreeAllBlobs(true, false);
      Target.FreeAllBlobs(true, false);
      throw;
    }
    FreeAllBlobs(true, false);
    Target.FreeAllBlobs(true, false);
    Progress.Passed(++Copied);
  }
  return Copied;
}

int32_t TDataCursor::OptimizeTable(const std::string& IndexName, bool SuppressBackups, bool SendProgress) {
  CheckTransaction();
  CheckNotOpen();
  CheckExclusive();
  CheckNotReadOnly();
  if (GetIsRemote()) {
    RemoteOptimizeTable(IndexName, SuppressBackups, SendProgress);
    return 0;
  }
  OpenCursor(false, false);
  int32_t Copied = 0;
  bool Reached100 = false;
  try {
    SetIndexName(IndexName);
    TScratchDatabase Scratch(*FDataDirectory);
    TDataDirectory* ScratchDatabase = Scratch.Get();
    std::string NewName;
    {
      TDataCursor Target(ScratchDatabase, false);
      Target.SetTableName(ScratchDatabase->GetTempDataTableName());
      Target.SetErrorTableName(GetProperTableName());
      Target.FExclusive = true;
      NewName = Target.FTableName;
      std::vector<TIndexDefinition> Deferred;
      CreateTableLike(Target, true, false, true, &Deferred);
      Copied = FillTableLike(Target, *ScratchDatabase, false, false, Deferred, Reached100);
    }
    // The close forgets the callbacks the caller set on the closed cursor:
    // they stay, for the final progress and for the caller.
    const auto Steps = std::pair(FSteppedProgressCallback, FSteppedProgressClientData);
    const auto Log = std::pair(FLogCallback, FLogClientData);
    const auto Progress = std::pair(FProgressCallback, FProgressClientData);
    const auto DataLost = std::pair(FDataLostCallback, FDataLostClientData);
    CloseCursor(false);
    std::tie(FSteppedProgressCallback, FSteppedProgressClientData) = Steps;
    std::tie(FLogCallback, FLogClientData) = Log;
    std::tie(FProgressCallback, FProgressClientData) = Progress;
    std::tie(FDataLostCallback, FDataLostClientData) = DataLost;
    // The source's files keep their names until the new ones are complete
    // and synced beside them.
    const TTableFiles Old = ExistingTableFiles(*FDataDirectory, FTableName, false);
    TTableFiles Target = TableFilePaths(*FDataDirectory, FTableName, false);
    for (size_t I = 0; I < 3; ++I)
      if (!Old[I].empty()) Target[I] = Old[I];
    const TTableFiles Backups = TableFilePaths(*FDataDirectory, FTableName, true);
    const TTableFileMove Move{DataEngine(), FDataDirectory->GetInMemory(), FDataDirectory->GetDirectory(),
                              GetProperDataDirectoryName(), GetProperTableName()};
    ReplaceTableFiles(Move, ExistingTableFiles(*ScratchDatabase, NewName, false), Old, Target,
                      SuppressBackups ? nullptr : &Backups);
  } catch (...) {
    FreeAllBlobs(true, true);
    try {
      if (FIsOpen) CloseCursor(false);
    } catch (...) {
    }
    throw;
  }
  if (!Reached100) DoProgress(100);
  return Copied;
}

void TDataCursor::EmptyTable() {
  CheckTransaction();
  CheckExclusive();
  CheckNotReadOnly();
  if (!FIsOpen) RaiseCursorError(QORVEL_NOCURRREC);
  if (GetIsRemote()) {
    RemoteEmptyTable();
    return;
  }
  // The text-index parameters live in the index file: read now, they are
  // written back into the emptied one.
  GetTextIndexParams();
  FreeAllBlobs(true, true);
  FDataTable->EmptyTable();
  FTextParamsDirty = true;
  RefreshRangeAndFilters();
  SetToBegin();
}

void TDataCursor::EmptyIndex() {
  if (!FIsOpen) RaiseCursorError(QORVEL_NOCURRREC);
  // The text-index parameters share the index file; they survive its emptying.
  GetTextIndexParams();
  FDataTable->EmptyIndex();
  FTextParamsDirty = true;
}

}  // namespace qorvel
