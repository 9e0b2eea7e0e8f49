// One record of a data file as the cache holds it: the 25-byte record
// header and the stored fields, RecordLength bytes in all.
#pragma once

#include <cstdint>

#include "engine/buffer.h"
#include "foundation/md5.h"
#include "foundation/records.h"

namespace qorvel {

class TDataFile;

class TRecord : public TBuffer {
public:
  explicit TRecord(TDataFile& Owner);

  // Zeroes the record and its flags (DefinitionPos is not used by records).
  void Initialize(uint8_t DefinitionPos = 0) override;
  // RecordLength bytes of the file, deciphered as one unit when the table is
  // encrypted, unless the record is in use, dirty or marked to skip a read.
  void Read(const uint8_t* ReadBuffer) override;
  // The record into RecordLength bytes, enciphered in place when encrypted.
  void Write(uint8_t* WriteBuffer) override;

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

private:
  TRecordHeader LoadHeader() const;
  void StoreHeader(const TRecordHeader& Header);

  TDataFile& FOwner;
};

}  // namespace qorvel
