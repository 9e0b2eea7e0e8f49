// The binary table stream: a self-describing image of a table's records (a
// signed header, the field entries, then the records, little-endian and
// unaligned, ending where the buffer ends). The writer assembles it in a
// staging buffer and grows the destination only when that fills; the reader
// works in place on the caller's buffer. A stream may come from a client of
// the server, so the reader takes nothing it holds on trust: every count,
// length and offset is checked against the bytes that remain before it is
// used, and nothing is allocated by a size the stream gives.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/convert.h"
#include "foundation/datatypes.h"
#include "foundation/md5.h"
#include "foundation/platform.h"
#include "host/sysutils.h"
#include "maintenance/tablefiles.h"
#include "storage/datafile.h"

namespace qorvel {

namespace {

// The version a writer stores, and the versions that changed the layout:
// before 4.02 a field entry's data size is one byte, before 4.18 a record
// header carries no hash.
constexpr int64_t StreamVersion = 44300;
constexpr int64_t TwoByteSizesVersion = 40200;
constexpr int64_t RecordHashVersion = 41800;
constexpr uint32_t MaxStreamFields = 1024;
constexpr size_t StagingSize = 65536;
// The largest value of a non-BLOB field (a string of 512 characters with
// its terminator), and room beside it for the text a conversion writes.
constexpr uint16_t MaxValueSize = 513;
constexpr size_t ValueBufferSize = 1024;
constexpr uint8_t BlobOpenRead = 1;
constexpr uint8_t BlobOpenWrite = 2;
constexpr uint8_t OperationAppend = 0;
constexpr uint8_t OperationModify = 1;
constexpr uint8_t OperationDelete = 2;
constexpr uint8_t ResponseAbort = 1;
constexpr uint8_t ResponseRetry = 2;
// The record is left out and the load goes on.
constexpr uint8_t ResponseSkip = 3;

uint8_t NormalMode(uint8_t Mode) { return Mode == 1 || Mode == 2 ? Mode : 0; }

// The destination of a save: the caller's heap buffer, grown to exactly the
// bytes written at each flush of the staging buffer.
class TStreamWriter {
public:
  TStreamWriter(void*& Buffer, int32_t& Size) : FBuffer(Buffer), FSize(Size) {
    ResizeBuffer(0, FBuffer, FSize, true);
    FStage.resize(StagingSize);
  }
  // Count is at most StagingSize (a field entry or a non-BLOB value).
  void Put(const void* Bytes, size_t Count) {
    if (FStaged + Count > StagingSize) Flush();
    std::memcpy(FStage.data() + FStaged, Bytes, Count);
    FStaged += Count;
  }
  template <typename T>
  void PutValue(T Value) {
    Put(&Value, sizeof(T));
  }
  // Count bytes at the end of the destination, after what is staged, for
  // the caller to fill (a BLOB's value goes there directly).
  uint8_t* Grow(int32_t Count) {
    Flush();
    return Extend(Count);
  }
  // The last Count bytes of the destination go again (a BLOB that gave
  // fewer bytes than its size said).
  void Drop(int32_t Count) { ResizeBuffer(FSize - Count, FBuffer, FSize, true); }
  // The 4 bytes at Offset of the destination (already flushed).
  void Patch(int32_t Offset, int32_t Value) { std::memcpy(static_cast<uint8_t*>(FBuffer) + Offset, &Value, 4); }
  int32_t Flushed() const { return FSize; }
  void Flush() {
    if (FStaged == 0) return;
    std::memcpy(Extend(int32_t(FStaged)), FStage.data(), FStaged);
    FStaged = 0;
  }

private:
  uint8_t* Extend(int32_t Count) {
    // The buffer's size is a 32-bit count: a larger stream cannot be held.
    if (Count < 0 || int64_t(FSize) + Count > INT32_MAX) throw std::bad_alloc();
    const int32_t Old = FSize;
    if (Count > 0) ResizeBuffer(Old + Count, FBuffer, FSize, false);
    return static_cast<uint8_t*>(FBuffer) + Old;
  }
  void*& FBuffer;
  int32_t& FSize;
  std::vector<uint8_t> FStage;
  size_t FStaged = 0;
};

}  // namespace

// What a load works on: the stream with its read position, the field
// entries matched to the table's fields, the record header just read and
// the three record buffers.
struct TDataCursor::TStreamLoad {
  struct TEntry {
    uint8_t Type = 0;
    uint16_t Size = 0;
    uint8_t Decimals = 0;
    uint16_t FieldNum = 0;
    const TFieldDefinition* Field = nullptr;
  };
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  size_t Pos = 0;
  uint8_t Mode = 0;
  int64_t Version = 0;
  std::vector<TEntry> Entries;
  std::optional<TWalkProgress> Progress;
  int32_t Number = 0;
  int32_t ID = 0;
  TMD5Digest Hash{};
  uint8_t Status = 0;
  std::vector<uint8_t> Record, NewValues, OldRecord;
  std::array<uint8_t, ValueBufferSize> Value{};

  size_t Remaining() const { return Size - Pos; }
  // Count bytes from the read position, or null (nothing consumed) when
  // fewer remain.
  const uint8_t* Take(size_t Count) {
    if (Count > Remaining()) return nullptr;
    const uint8_t* At = Data + Pos;
    Pos += Count;
    return At;
  }
  template <typename T>
  bool Read(T& Value) {
    const uint8_t* At = Take(sizeof(T));
    if (At == nullptr) return false;
    std::memcpy(&Value, At, sizeof(T));
    return true;
  }
  void Report() {
    if (Progress) Progress->Passed(int32_t(Pos));
  }
};

// Back to the order and range a mode-2 save or load left for physical
// order, the filters evaluated anew and the cursor refreshed.
void TDataCursor::RestoreOrder(uint8_t IndexPos, bool RangeInEffect) {
  SetIndexPos(IndexPos);
  FRangeInEffect = RangeInEffect;
  CheckForActiveFilters();
  ForceRefresh();
}

// -- Writing ---------------------------------------------------------------------------------------

void TDataCursor::SaveToStream(void*& Buffer, int32_t& BufferSize, uint8_t Mode, bool SendProgress) {
  if (!FIsOpen) RaiseCursorError(QORVEL_NOCURRREC);
  if (GetIsRemote()) {
    RemoteSaveToStream(Buffer, BufferSize, Mode, SendProgress);
    return;
  }
  Mode = NormalMode(Mode);
  TStreamWriter Out(Buffer, BufferSize);
  const uint8_t SavedIndexPos = FIndexPos;
  const bool SavedRange = FRangeInEffect;
  auto Restore = [&] {
    if (Mode != 2) return;
    RestoreOrder(SavedIndexPos, SavedRange);
  };
  try {
    if (Mode == 2) SetIndexPos(PhysicalIndexPos);
    std::vector<uint8_t> Record(FRecordSize);
    std::vector<uint8_t> Value(MaxValueSize + 1);
    // The header.
    uint8_t Digest[16];
    MD5DigestBytes(DataEngine()->FSignatureDigest, Digest);
    Out.Put(Digest, sizeof(Digest));
    Out.PutValue<int64_t>(StreamVersion);
    Out.PutValue<uint16_t>(FFieldCount);
    // Looked up once: every record asks for every field.
    std::vector<const TFieldDefinition*> Definitions(FFieldCount);
    for (uint16_t I = 1; I <= FFieldCount; ++I) {
      const TFieldDefinition& F = *GetFieldDefinition(I);
      Definitions[I - 1] = &F;
      const std::string Name = F.FieldName.Str();
      const size_t NameLength = std::min<size_t>(Name.size(), 255);
      Out.PutValue<uint8_t>(F.DataType);
      Out.PutValue<uint16_t>(F.DataSize);
      Out.PutValue<uint8_t>(F.DataDecimals);
      Out.PutValue<uint8_t>(uint8_t(NameLength));
      Out.Put(Name.data(), NameLength);
      if (F.DataType != QORVEL_BLOB && F.DataSize > Value.size()) Value.resize(F.DataSize);
    }
    // The records.
    int32_t Total = 0;
    if (Mode == 2) {
      Total = GetPhysicalRecordsUsed();
    } else {
      Total = GetRecordCount();
      SetToBegin();
    }
    TWalkProgress Progress(Total, GetProgressPercent(), [this](uint16_t Percent) { DoProgress(Percent); });
    for (int32_t Visit = 1;; ++Visit) {
      if (Mode == 2) {
        if (Visit > Total) break;
        SetCurrentRecord(Visit);
        std::memcpy(Record.data(), FCurrentRecord->Data(), FRecordSize);
      } else {
        if (GetNextRecord(Record.data()) != 0) break;
        PutRecordNo(GetPhysicalRecordNumber(), Record.data());
      }
      const bool Written = Mode != 2 || GetRecordStatus(Record.data()) != 0;
      if (Written) {
        if (Mode != 0) {
          Out.PutValue<int32_t>(GetRecordNo(Record.data()));
          Out.PutValue<int32_t>(GetRecordID(Record.data()));
          const TMD5Digest Hash = GetRecordHash(Record.data());
          Out.Put(&Hash, sizeof(Hash));
          Out.PutValue<uint8_t>(GetRecordStatus(Record.data()));
        }
        for (uint16_t I = 1; I <= FFieldCount; ++I) {
          const TFieldDefinition& F = *Definitions[I - 1];
          bool IsBlank = false;
          InternalGetField(F, FRecordSize, Record.data(), Value.data(), IsBlank, int32_t(Value.size()));
          Out.PutValue<uint8_t>(IsBlank ? 0 : 1);
          if (IsBlank) continue;
          if (F.DataType != QORVEL_BLOB) {
            Out.Put(Value.data(), F.DataSize);
            continue;
          }
          int32_t Size = 0;
          OpenBlob(I, Record.data(), BlobOpenRead, false, false, Size, false);
          try {
            Size = std::max(Size, 0);
            Out.PutValue<int32_t>(Size);
            uint8_t* At = Out.Grow(Size);
            const int32_t LengthAt = Out.Flushed() - Size - 4;
            int32_t Actual = 0;
            if (Size > 0) GetBlob(I, Record.data(), 0, At, Size, Actual, false);
            Actual = std::clamp(Actual, 0, Size);
            if (Actual < Size) {
              Out.Drop(Size - Actual);
              Out.Patch(LengthAt, Actual);
            }
          } catch (...) {
            FreeBlob(I, Record.data(), false, false);
            throw;
          }
          FreeBlob(I, Record.data(), false, false);
        }
      }
      Progress.Passed(Visit);
    }
    Out.Flush();
    Progress.Finish();
  } catch (...) {
    // A stream cut short is of no use: the caller is left nothing to free.
    ResizeBuffer(0, Buffer, BufferSize, true);
    try {
      Restore();
    } catch (...) {
    }
    throw;
  }
  Restore();
}

// -- Reading ---------------------------------------------------------------------------------------

namespace {

[[noreturn]] void StreamError(const TDataCursor& C, const char* Message, const std::string& FieldName = "") {
  DataEngine()->RaiseError(QORVEL_LOADSTREAMERROR, {.DatabaseName = C.GetProperDataDirectoryName(),
                                                     .TableName = C.GetProperTableName(),
                                                     .FieldName = FieldName,
                                                     .Message = Message});
}

}  // namespace

void TDataCursor::LoadFromStream(const void* Buffer, int32_t BufferSize, uint8_t Mode, bool SendProgress,
                                 bool SendCacheErrors) {
  if (!FIsOpen) RaiseCursorError(QORVEL_NOCURRREC);
  if (BufferSize < 1) {
    DoProgress(100);
    return;
  }
  if (GetIsRemote()) {
    RemoteLoadFromStream(Buffer, BufferSize, Mode, SendProgress, SendCacheErrors);
    return;
  }
  TStreamLoad Load;
  Load.Data = static_cast<const uint8_t*>(Buffer);
  Load.Size = Buffer == nullptr ? 0 : size_t(BufferSize);
  Load.Mode = NormalMode(Mode);
  Load.Progress.emplace(BufferSize, GetProgressPercent(), [this](uint16_t Percent) { DoProgress(Percent); });

  // The header: the signature, the version, the field count.
  const uint8_t* Digest = Load.Take(16);
  if (Digest == nullptr) StreamError(*this, "Invalid signature in stream data");
  uint8_t Own[16], Default[16];
  MD5DigestBytes(DataEngine()->FSignatureDigest, Own);
  MD5DigestBytes(MD5String(DefaultEngineSignature), Default);
  if (std::memcmp(Digest, Own, 16) != 0 && std::memcmp(Digest, Default, 16) != 0)
    StreamError(*this, "Invalid signature in stream data");
  if (!Load.Read(Load.Version)) StreamError(*this, "Invalid engine version number in stream data");
  uint16_t Count = 0;
  if (!Load.Read(Count) || Count > MaxStreamFields) StreamError(*this, "Invalid field count in stream data");

  // The field entries, each matched to the table's field of its name.
  Load.Entries.reserve(Count);
  for (uint16_t I = 0; I < Count; ++I) {
    TStreamLoad::TEntry Entry;
    bool Whole = Load.Read(Entry.Type);
    if (Whole && Load.Version < TwoByteSizesVersion) {
      uint8_t Size = 0;
      Whole = Load.Read(Size);
      Entry.Size = Size;
    } else if (Whole) {
      Whole = Load.Read(Entry.Size);
    }
    uint8_t NameLength = 0;
    Whole = Whole && Load.Read(Entry.Decimals) && Load.Read(NameLength);
    const uint8_t* Name = Whole ? Load.Take(NameLength) : nullptr;
    // A value larger than any field's could not be held while it converts.
    if (Name == nullptr || (Entry.Type != QORVEL_BLOB && Entry.Size > MaxValueSize))
      StreamError(*this, "Invalid field definitions in stream data");
    Entry.Field = GetFieldDefinitionByName(std::string(reinterpret_cast<const char*>(Name), NameLength));
    for (uint16_t F = 1; F <= FFieldCount; ++F)
      if (GetFieldDefinition(F) == Entry.Field) Entry.FieldNum = F;
    if (Entry.FieldNum == 0) StreamError(*this, "Invalid field definitions in stream data");
    Load.Entries.push_back(Entry);
    Load.Report();
  }
  // A record of no bytes would never end the stream.
  if (Load.Remaining() > 0 && Load.Mode == 0 && Count == 0) StreamError(*this, "Invalid field count in stream data");

  if (Load.Remaining() > 0) {
    const uint8_t SavedIndexPos = FIndexPos;
    const bool SavedRange = FRangeInEffect;
    // The changes of a cache table go in together or not at all: in one
    // transaction of this database, unless the caller runs one already.
    const bool OwnTransaction = Load.Mode == 2 && !FDataDirectory->InTransaction();
    auto Restore = [&] {
      FSuppressRecordIDs = false;
      if (Load.Mode == 2)
        RestoreOrder(SavedIndexPos, SavedRange);
      else if (Load.Mode == 0)
        ForceRefresh();
    };
    try {
      if (Load.Mode == 2) SetIndexPos(PhysicalIndexPos);
      FSuppressRecordIDs = Load.Mode == 1;
      Load.Record.resize(FRecordSize);
      Load.NewValues.resize(FRecordSize);
      Load.OldRecord.resize(FRecordSize);
      if (OwnTransaction) {
        const std::vector<std::string> Tables{FTableName};
        FDataDirectory->StartTransaction(false, &Tables);
      }
      try {
        LoadStreamRecords(Load);
        if (OwnTransaction) FDataDirectory->CommitTransaction(false, true, false);
      } catch (...) {
        if (OwnTransaction && FDataDirectory->InTransaction()) {
          try {
            FDataDirectory->RollbackTransaction(false);
          } catch (...) {
          }
        }
        throw;
      }
    } catch (...) {
      FreeAllBlobs(true, false);
      try {
        Restore();
      } catch (...) {
      }
      throw;
    }
    Restore();
  }
  Load.Progress->Finish();
}

void TDataCursor::LoadStreamRecords(TStreamLoad& Load) {
  const bool HasHash = Load.Version >= RecordHashVersion;
  while (Load.Remaining() > 0) {
    Load.Number = Load.ID = 0;
    Load.Status = 0;
    if (Load.Mode != 0) {
      bool Whole = Load.Read(Load.Number) && Load.Read(Load.ID);
      if (Whole && HasHash) Whole = Load.Read(Load.Hash);
      if (!Whole || !Load.Read(Load.Status)) StreamError(*this, "Invalid record header in stream data");
    }
    uint8_t* Record = Load.Record.data();
    InitRecord(Record);
    // A record deleted in the cache only has its values passed over.
    const bool Store = Load.Status != RecordFree;
    try {
      for (const TStreamLoad::TEntry& Entry : Load.Entries) {
        const TFieldDefinition& Field = *Entry.Field;
        uint8_t Flag = 0;
        if (!Load.Read(Flag)) StreamError(*this, "Invalid NULL byte in stream data", Field.FieldName.Str());
        const bool TableBlob = Field.DataType == QORVEL_BLOB;
        // A BLOB's bytes are length-prefixed, any other value has its
        // entry's size: the two cannot stand for each other.
        if (Flag != 0 && TableBlob != (Entry.Type == QORVEL_BLOB))
          StreamError(*this, "Invalid data value in stream data", Field.FieldName.Str());
        if (Flag == 0) {
          if (Store) PutField(Entry.FieldNum, Record, nullptr, false, false);
          continue;
        }
        if (TableBlob) {
          uint32_t Length = 0;
          if (!Load.Read(Length)) StreamError(*this, "Invalid BLOB field size in stream data", Field.FieldName.Str());
          const uint8_t* Bytes = Length <= uint32_t(INT32_MAX) ? Load.Take(Length) : nullptr;
          if (Bytes == nullptr) StreamError(*this, "Invalid BLOB data value in stream data", Field.FieldName.Str());
          if (!Store) continue;
          int32_t NewSize = 0;
          OpenBlob(Entry.FieldNum, Record, BlobOpenWrite, false, false, NewSize, false);
          if (Length > 0) PutBlob(Entry.FieldNum, Record, 0, Bytes, int32_t(Length), false);
          continue;
        }
        const uint8_t* Bytes = Load.Take(Entry.Size);
        if (Bytes == nullptr) StreamError(*this, "Invalid data value in stream data", Field.FieldName.Str());
        if (!Store) continue;
        Load.Value.fill(0);
        std::memcpy(Load.Value.data(), Bytes, Entry.Size);
        if (Entry.Type != Field.DataType || Entry.Size != Field.DataSize) {
          bool Converted = false;
          try {
            Converted = ConvertExpression(Entry.Type, Entry.Size, Entry.Decimals, Field.DataType, Field.DataSize,
                                          Field.DataDecimals, Load.Value.data());
          } catch (const EConvertError&) {
          } catch (const EOverflow&) {
          } catch (const EInvalidOp&) {
          }
          if (!Converted) StreamError(*this, "Invalid data value in stream data", Field.FieldName.Str());
        }
        PutField(Entry.FieldNum, Record, Load.Value.data(), false, false, int32_t(Load.Value.size()));
      }
      ApplyStreamRecord(Load);
    } catch (...) {
      FreeAllBlobs(true, false);
      throw;
    }
    FreeAllBlobs(true, false);
    Load.Report();
  }
}

void TDataCursor::ApplyStreamRecord(TStreamLoad& Load) {
  uint8_t* Record = Load.Record.data();
  const bool HasHash = Load.Version >= RecordHashVersion;
  if (Load.Mode == 0) {
    AppendRecord(Record, false, true, false, false, false);
    return;
  }
  if (Load.Mode == 2 && Load.Number == 0 && Load.Status == RecordFree) return;
  PutRecordID(Load.ID, Record);
  PutRecordHash(HasHash ? Load.Hash : CalcRecordHash(Record), Record);
  if (Load.Mode == 1) {
    PutRecordNo(Load.Number, Record);
    AppendRecord(Record, false, false, false, true, true);
    return;
  }
  const uint8_t Operation =
      Load.Number == 0 ? OperationAppend : (Load.Status == RecordFree ? OperationDelete : OperationModify);
  uint8_t* Old = Load.OldRecord.data();
  if (Operation == OperationAppend) std::memcpy(Old, Record, FRecordSize);
  bool Retrying = false;
  for (;;) {
    try {
      switch (Operation) {
        case OperationAppend:
          AppendRecord(Record, false, true, false, false, false);
          break;
        case OperationDelete:
          SetCurrentRecord(Load.Number);
          std::memcpy(Old, FCurrentRecord->Data(), FRecordSize);
          DeleteRecord(Record, false);
          break;
        default:
          SetCurrentRecord(Load.Number);
          // The edit reads the record as it is now against the hash the
          // cache holds, so that a change made meanwhile fails here; a
          // retry writes over it as the callback decided.
          if (!Retrying) {
            std::memcpy(Old, FCurrentRecord->Data(), FRecordSize);
            std::memcpy(Load.NewValues.data(), Record, FRecordSize);
            const uint16_t Result = GetCurrentRecord(Load.NewValues.data(), true);
            if (Result != 0) RaiseCursorError(Result);
            std::memcpy(Old, FCurrentRecord->Data(), FRecordSize);
          }
          ModifyRecord(Record, true, false, false);
          break;
      }
      return;
    } catch (const EAbort&) {
      throw;
    } catch (const std::exception& E) {
      uint8_t Response = 0;
      CacheError(Load.Number, Record, Old, E, Operation, Retrying, Response);
      if (Response == ResponseAbort) Abort();
      if (Response == ResponseSkip) return;
      if (Response != ResponseRetry) throw;
      Retrying = true;
    }
  }
}

}  // namespace qorvel
