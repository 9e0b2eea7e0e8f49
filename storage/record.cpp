#include "storage/record.h"

#include <cstring>

#include "engine/errors.h"
#include "storage/datafile.h"
#include "storage/tablefileowner.h"

namespace qorvel {

TRecord::TRecord(TDataFile& Owner) : TBuffer(&Owner), FOwner(Owner) {}

void TRecord::Initialize(uint8_t DefinitionPos) {
  // The record length is known once the header is: follow it.
  SetSize(FOwner.GetBufferSize());
  TBuffer::Initialize(DefinitionPos);
}

void TRecord::Read(const uint8_t* ReadBuffer) {
  const bool Keep = FUseCount > 0 || FIsDirty || FReadFlag;
  FReadFlag = false;
  if (Keep) return;
  const int32_t Length = FOwner.GetRecordLength();
  SetSize(Length);
  if (Length > 0) std::memcpy(FBuffer.get(), ReadBuffer, static_cast<size_t>(Length));
  if (FOwner.GetEncrypted()) FOwner.Owner().Decrypt(FBuffer.get(), Length);
  FIsDirty = false;
}

void TRecord::Write(uint8_t* WriteBuffer) {
  const int32_t Length = FOwner.GetRecordLength();
  std::memset(WriteBuffer, 0, static_cast<size_t>(Length));
  if (FSize > 0) std::memcpy(WriteBuffer, FBuffer.get(), static_cast<size_t>(std::min(FSize, Length)));
  if (FOwner.GetEncrypted()) FOwner.Owner().Encrypt(WriteBuffer, Length);
  FWriteFlag = false;
  FIsDirty = false;
}

TRecordHeader TRecord::LoadHeader() const {
  if (FSize < static_cast<int32_t>(sizeof(TRecordHeader))) FOwner.RaiseTableError(QORVEL_FILECORRUPT);
  TRecordHeader Header;
  LoadRecord(Header, FBuffer.get());
  return Header;
}

void TRecord::StoreHeader(const TRecordHeader& Header) {
  if (FSize < static_cast<int32_t>(sizeof(TRecordHeader))) FOwner.RaiseTableError(QORVEL_FILECORRUPT);
  StoreRecord(Header, FBuffer.get());
}

uint8_t TRecord::GetStatus() const { return LoadHeader().StatusFlag; }

void TRecord::SetStatus(uint8_t Value) {
  TRecordHeader Header = LoadHeader();
  Header.StatusFlag = Value;
  StoreHeader(Header);
  FIsDirty = true;
}

int32_t TRecord::GetID() const { return LoadHeader().ID; }

void TRecord::SetID(int32_t Value) {
  TRecordHeader Header = LoadHeader();
  Header.ID = Value;
  StoreHeader(Header);
  FIsDirty = true;
}

TMD5Digest TRecord::GetHash() const { return LoadHeader().Hash; }

void TRecord::SetHash(const TMD5Digest& Value) {
  TRecordHeader Header = LoadHeader();
  Header.Hash = Value;
  StoreHeader(Header);
  FIsDirty = true;
}

int32_t TRecord::GetNextFreeNumber() const {
  TRecordHeader Header = LoadHeader();
  return Header.StatusFlag == RecordFree ? static_cast<int32_t>(Header.NextFreeNumber) : 0;
}

void TRecord::SetNextFreeNumber(int32_t Value) {
  TRecordHeader Header = LoadHeader();
  Header.NextFreeNumber = Value;
  StoreHeader(Header);
  FIsDirty = true;
}

int32_t TRecord::GetOriginalNumber() const { return LoadHeader().NextFreeNumber; }

void TRecord::SetOriginalNumber(int32_t Value) {
  TRecordHeader Header = LoadHeader();
  Header.NextFreeNumber = Value;
  StoreHeader(Header);
}

}  // namespace qorvel
