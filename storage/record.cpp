#include "storage/record.h"

#include <cstring>

#include "engine/errors.h"
#include "storage/datafile.h"
#include "storage/tablefileowner.h"

namespace qorvel {

TRecord::TRecord(TDataFile& Owner) : FOwner(Owner) { FBuffer.assign(Owner.GetBufferSize(), 0); }

void TRecord::Initialize(uint8_t) {
  FBuffer.assign(FOwner.GetBufferSize(), 0);
  FIsDirty = false;
  FWriteFlag = false;
  FReadFlag = false;
}

void TRecord::Copy(const TRecord& ToCopy) {
  FIsDirty = ToCopy.FIsDirty;
  FNumber = ToCopy.FNumber;
  std::memcpy(FBuffer.data(), ToCopy.FBuffer.data(), std::min(FBuffer.size(), ToCopy.FBuffer.size()));
}

void TRecord::Read(uint8_t* ReadBuffer) {
  if (FUseCount > 0 || FIsDirty || FReadFlag) {
    FReadFlag = false;
    return;
  }
  const int32_t Length = FOwner.GetRecordLength();
  if (FOwner.GetEncrypted()) FOwner.Owner().Decrypt(ReadBuffer, Length);
  FBuffer.assign(ReadBuffer, ReadBuffer + Length);
  FIsDirty = false;
}

void TRecord::Write(uint8_t* WriteBuffer) {
  const int32_t Length = FOwner.GetRecordLength();
  std::memset(WriteBuffer, 0, Length);
  std::memcpy(WriteBuffer, FBuffer.data(), std::min<size_t>(FBuffer.size(), static_cast<size_t>(Length)));
  if (FOwner.GetEncrypted()) FOwner.Owner().Encrypt(WriteBuffer, Length);
  FWriteFlag = false;
  FIsDirty = false;
}

TRecordHeader TRecord::LoadHeader() const {
  if (FBuffer.size() < sizeof(TRecordHeader)) FOwner.RaiseTableError(QORVEL_FILECORRUPT);
  TRecordHeader Header;
  LoadRecord(Header, FBuffer.data());
  return Header;
}

void TRecord::StoreHeader(const TRecordHeader& Header) {
  if (FBuffer.size() < sizeof(TRecordHeader)) FOwner.RaiseTableError(QORVEL_FILECORRUPT);
  StoreRecord(Header, FBuffer.data());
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
