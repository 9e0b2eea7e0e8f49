// One record of a data file as the cache holds it: the 25-byte record
// header and the stored fields, RecordLength bytes in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/files/buffer.h"
#include "foundation/md5.h"
#include "foundation/records.h"

namespace qorvel {

class TDataFile;

class TRecord : public TBuffer {
public:
  explicit TRecord(TDataFile& Owner);
  // On Capacity bytes of memory at Memory that the caller keeps for the
  // record's life (a slot of the data file's cache). Only the data file
  // builds records so, once per record it takes in: defined beside that, in
  // datafile.cpp, to be built without a call.
  inline TRecord(TDataFile& Owner, uint8_t* Memory, int32_t Capacity);

  // Zeroes the record and its flags (DefinitionPos is not used by records).
  void Initialize(uint8_t DefinitionPos = 0) override;
  // RecordLength bytes of the file, deciphered as one unit when the table is
  // encrypted, unless the record is in use, dirty or marked to skip a read.
  void Read(const uint8_t* ReadBuffer) override;
  // The record into RecordLength bytes, enciphered in place when encrypted.
  void Write(uint8_t* WriteBuffer) override;

  uint8_t GetStatus() const {
    CheckHeader();
    return FBuffer[offsetof(TRecordHeader, StatusFlag)];
  }
  void SetStatus(uint8_t Value);
  int32_t GetID() const;
  void SetID(int32_t Value);
  TMD5Digest GetHash() const;
  void SetHash(const TMD5Digest& Value);
  // The next free record: only in a record marked free, else 0.
  int32_t GetNextFreeNumber() const;
  void SetNextFreeNumber(int32_t Value);
  // The same four bytes, kept by the table cursor in a live record, read and
  // written without marking the record dirty.
  int32_t GetOriginalNumber() const { return LoadInt32(offsetof(TRecordHeader, NextFreeNumber)); }
  // Unchanged on every read after the first: a scan then leaves the cached
  // record's memory clean.
  void SetOriginalNumber(int32_t Value) {
    constexpr size_t At = offsetof(TRecordHeader, NextFreeNumber);
    if (LoadInt32(At) != Value) StoreInt32(At, Value);
  }

private:
  // The header fields one at a time, at their fixed offsets: a scan reads
  // the status and the original number of every record it passes.
  void CheckHeader() const {
    if (FSize < static_cast<int32_t>(sizeof(TRecordHeader))) [[unlikely]]
      RaiseCorrupt();
  }
  [[noreturn]] void RaiseCorrupt() const;
  int32_t LoadInt32(size_t Offset) const {
    CheckHeader();
    LEInt32 Value;
    std::memcpy(&Value, FBuffer + Offset, sizeof(Value));
    return Value;
  }
  void StoreInt32(size_t Offset, int32_t Value) {
    CheckHeader();
    const LEInt32 Stored = Value;
    std::memcpy(FBuffer + Offset, &Stored, sizeof(Stored));
  }
  // The data file this record belongs to (the buffer's owner); used only in
  // record.cpp, which defines it.
  inline TDataFile& Owner() const;
};

}  // namespace qorvel
