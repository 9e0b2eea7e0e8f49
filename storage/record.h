// One record of a data file as the cache holds it: the 25-byte record
// header and the stored fields, RecordLength bytes in all.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/md5.h"
#include "foundation/records.h"

namespace qorvel {

class TDataFile;

class TRecord {
public:
  explicit TRecord(TDataFile& Owner);
  virtual ~TRecord() = default;
  TRecord(const TRecord&) = delete;
  TRecord& operator=(const TRecord&) = delete;

  // Zeroes the record and its flags (DefinitionPos is not used by records).
  virtual void Initialize(uint8_t DefinitionPos = 0);
  // Takes the other record's dirty mark, number and bytes.
  virtual void Copy(const TRecord& ToCopy);
  // RecordLength bytes of the file, deciphered in place when the table is
  // encrypted, unless the record is in use, dirty or marked to skip a read.
  virtual void Read(uint8_t* ReadBuffer);
  // The record into RecordLength bytes, enciphered in place when encrypted.
  virtual void Write(uint8_t* WriteBuffer);

  uint8_t GetStatus() const;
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
  int32_t GetOriginalNumber() const;
  void SetOriginalNumber(int32_t Value);

  uint8_t* Data() { return FBuffer.data(); }
  const uint8_t* Data() const { return FBuffer.data(); }
  int32_t Size() const { return static_cast<int32_t>(FBuffer.size()); }

  bool IsDirty() const { return FIsDirty; }
  void SetDirty(bool Value) { FIsDirty = Value; }
  int32_t Number() const { return FNumber; }
  void SetNumber(int32_t Value) { FNumber = Value; }

  bool FIsDirty = false;
  bool FWriteFlag = false;
  bool FReadFlag = false;
  int32_t FUseCount = 0;
  int32_t FNumber = 0;

private:
  TRecordHeader LoadHeader() const;
  void StoreHeader(const TRecordHeader& Header);

  TDataFile& FOwner;
  std::vector<uint8_t> FBuffer;
};

}  // namespace qorvel
