/*
 * Moves a record between its in-memory buffer and the block stored in the data file, and gives
 * typed access to the header fields. Read and Write take the length and the encryption setting
 * from the owning data file, so that file must be ready first. The field accessors check that the
 * buffer holds a whole header before touching it, and the setters mark the record dirty.
 */
#include "storage/record.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "engine/errors.h"
#include "storage/datafile.h"
#include "storage/tablefileowner.h"

namespace qorvel {

TRecord::TRecord(TDataFile& Owner) : TBuffer(&Owner) {}

inline TDataFile& TRecord::Owner() const { return *static_cast<TDataFile*>(FBufferedFile); }

void TRecord::Initialize(uint8_t /*DefinitionPos*/) {
  // The record length is known once the header is: follow it.
  SetSize(Owner().GetBufferSize());
  Clear();
}

void TRecord::Read(const uint8_t* ReadBuffer) {
  // Decided before the flag is cleared: FReadFlag skips just one read, and is used up even when
  // the record is kept for another reason.
  const bool Keep = FUseCount > 0 || FIsDirty || FReadFlag;
  FReadFlag = false;
  if (Keep) return;
  TDataFile& File = Owner();
  const int32_t Length = File.GetRecordLength();
  SetSize(Length);
  if (Length > 0) std::memcpy(FBuffer, ReadBuffer, static_cast<size_t>(Length));
  if (File.GetEncrypted()) File.Owner().Decrypt(FBuffer, Length);
  FIsDirty = false;
}

void TRecord::Write(uint8_t* WriteBuffer) {
  TDataFile& File = Owner();
  const int32_t Length = File.GetRecordLength();
  // The record's bytes, then zeros for the rest of the block: each byte is
  // written once.
  const int32_t Copied = std::max(0, std::min(FSize, Length));
  if (Copied > 0) std::memcpy(WriteBuffer, FBuffer, static_cast<size_t>(Copied));
  if (Length > Copied) std::memset(WriteBuffer + Copied, 0, static_cast<size_t>(Length - Copied));
  // Enciphers the output block only, so FBuffer stays readable in memory.
  if (File.GetEncrypted()) File.Owner().Encrypt(WriteBuffer, Length);
  FWriteFlag = false;
  FIsDirty = false;
}

void TRecord::RaiseCorrupt() const { Owner().RaiseTableError(QORVEL_FILECORRUPT); }

void TRecord::SetStatus(uint8_t Value) {
  CheckHeader();
  FBuffer[offsetof(TRecordHeader, StatusFlag)] = Value;
  FIsDirty = true;
}

int32_t TRecord::GetID() const { return LoadInt32(offsetof(TRecordHeader, ID)); }

void TRecord::SetID(int32_t Value) {
  StoreInt32(offsetof(TRecordHeader, ID), Value);
  FIsDirty = true;
}

TMD5Digest TRecord::GetHash() const {
  CheckHeader();
  TRecordHeader Header;
  LoadRecord(Header, FBuffer);
  return Header.Hash;
}

void TRecord::SetHash(const TMD5Digest& Value) {
  CheckHeader();
  TRecordHeader Header;
  // The whole header is loaded and stored back, so its other fields keep their values.
  LoadRecord(Header, FBuffer);
  Header.Hash = Value;
  StoreRecord(Header, FBuffer);
  FIsDirty = true;
}

int32_t TRecord::GetNextFreeNumber() const {
  // A live record keeps its original number in these bytes, which must not be taken for a
  // free-list link.
  return GetStatus() == RecordFree ? LoadInt32(offsetof(TRecordHeader, NextFreeNumber)) : 0;
}

void TRecord::SetNextFreeNumber(int32_t Value) {
  StoreInt32(offsetof(TRecordHeader, NextFreeNumber), Value);
  FIsDirty = true;
}

}  // namespace qorvel
