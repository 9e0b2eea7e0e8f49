/*
 * Moves a set of typed parameters between a record buffer and a wire message. Packing makes two
 * passes, definitions first and values second, so the reader knows all slot sizes before the first
 * value arrives. Unpacking uses them to lay out a fresh record buffer, reads the values into it
 * and points each BLOB slot at a newly allocated buffer. The caller must keep the record and BLOB
 * buffers together, because the one holds addresses into the other.
 */
#include "engine/wire/paramblock.h"

#include <cstring>

#include "engine/wire/wiremessage.h"
#include "foundation/datatypes.h"

namespace qorvel {

namespace {

constexpr int32_t DefinitionSize = static_cast<int32_t>(sizeof(TDiskFieldDefinition));
constexpr int32_t ItemLengthSize = 4;
// Flag byte, length, and an address of at most 8 bytes: the slot of a
// 64-bit sender, the largest a receiver takes.
constexpr int32_t BlobScratchSize = 13;
constexpr int32_t BlobLengthOffset = 1;
constexpr int32_t BlobAddressOffset = 5;

// Builds the value from the highest byte down, independent of host byte order and alignment: bytes
// 2C 01 00 00 give 0x12C = 300.
int32_t LoadLE32(const uint8_t* P) {
  uint32_t V = 0;
  for (int I = 3; I >= 0; --I) V = (V << 8) | P[I];
  return static_cast<int32_t>(V);
}

void StoreLE32(uint8_t* P, int32_t Value) {
  const auto V = static_cast<uint32_t>(Value);
  for (int I = 0; I < 4; ++I) P[I] = static_cast<uint8_t>(V >> (8 * I));
}

}  // namespace

void PackParameters(TWireMessage& Wire, uint16_t ParamCount, const TFieldDefinition* const* ParamDefinitions,
                    const uint8_t* RecordBuffer) {
  Wire.PackValue<uint16_t>(ParamCount);
  if (ParamCount > 0 && ParamDefinitions == nullptr) RaiseWireError(QORVEL_UNCOMPRESS);
  uint8_t Stored[DefinitionSize];
  for (uint16_t I = 0; I < ParamCount; ++I) {
    if (ParamDefinitions[I] == nullptr) RaiseWireError(QORVEL_UNCOMPRESS);
    StoreFieldDefinition(*ParamDefinitions[I], Stored);
    Wire.Pack(Stored, DefinitionSize);
  }
  for (uint16_t I = 0; I < ParamCount; ++I) {
    const TFieldDefinition& Definition = *ParamDefinitions[I];
    // One flag byte precedes the value: DataSize 20 makes a slot of 21 bytes.
    const int32_t SlotSize = static_cast<int32_t>(Definition.DataSize) + 1;
    if (RecordBuffer == nullptr) RaiseWireError(QORVEL_UNCOMPRESS);
    const uint8_t* Slot = RecordBuffer + static_cast<uint16_t>(Definition.Offset);
    if (Definition.DataType != QORVEL_BLOB) {
      Wire.Pack(Slot, SlotSize);
      continue;
    }
    // The length and, when the slot has room for one, the address of the
    // BLOB's bytes in this process; only the length crosses the wire.
    if (SlotSize < BlobAddressOffset) RaiseWireError(QORVEL_UNCOMPRESS);
    const int32_t Length = LoadLE32(Slot + BlobLengthOffset);
    // Stays null when the slot is too short for a pointer, and the check below then admits a
    // length of 0 alone. With 8-byte pointers a DataSize of 12 gives slot size 13 = 5 + 8, just
    // enough. memcpy is used because the address at offset 5 need not be aligned for a pointer.
    const uint8_t* Bytes = nullptr;
    if (SlotSize >= BlobAddressOffset + static_cast<int32_t>(sizeof(void*)))
      std::memcpy(&Bytes, Slot + BlobAddressOffset, sizeof(void*));
    if (Length < 0 || (Length > 0 && Bytes == nullptr)) RaiseWireError(QORVEL_UNCOMPRESS);
    Wire.PackWithZeroSlot(Slot, SlotSize, BlobAddressOffset, SlotSize - BlobAddressOffset);
    // Sent for an empty BLOB too, since the reader expects this item after every BLOB slot.
    Wire.Pack(Bytes, Length);
  }
}

void UnpackParameters(TWireMessage& Wire, uint16_t& OutParamCount, TParamDefinitionList& OutParamDefinitions,
                      std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                      TParamBlobList& OutBlobBuffers) {
  const uint16_t Count = Wire.UnpackValue<uint16_t>();
  // Every parameter needs at least its definition item and its slot item.
  if (static_cast<int64_t>(Count) * (ItemLengthSize + DefinitionSize + ItemLengthSize) > Wire.RemainingReplySize())
    RaiseWireError(QORVEL_UNCOMPRESS);

  TParamDefinitionList Definitions;
  Definitions.reserve(Count);
  // The sizes as sent, kept because a BLOB's DataSize is overwritten below with this process's own
  // slot size: a sender with 4-byte pointers sends 9 bytes, which become 13 here when pointers
  // take 8.
  std::vector<int32_t> SentSlotSizes;
  SentSlotSizes.reserve(Count);
  int64_t WireBytes = 0;  // what the slot items and BLOB items need at least
  int64_t Total = 0;
  uint8_t Stored[DefinitionSize];
  for (uint16_t I = 0; I < Count; ++I) {
    if (Wire.Unpack(Stored, DefinitionSize) != DefinitionSize) RaiseWireError(QORVEL_UNCOMPRESS);
    auto Definition = std::make_unique<TFieldDefinition>(LoadFieldDefinition(Stored));
    const int32_t SentSlotSize = static_cast<int32_t>(Definition->DataSize) + 1;
    WireBytes += ItemLengthSize + SentSlotSize;
    if (Definition->DataType == QORVEL_BLOB) {
      if (SentSlotSize < BlobAddressOffset || SentSlotSize > BlobScratchSize) RaiseWireError(QORVEL_UNCOMPRESS);
      Definition->DataSize = static_cast<uint16_t>(ParamBlobSlotSize);
      WireBytes += ItemLengthSize;
    }
    // Offsets are 16-bit.
    if (Total > 0xFFFF) RaiseWireError(QORVEL_UNCOMPRESS);
    // A 4-byte value followed by a BLOB gets offsets 0 and 5, and with 8-byte pointers Total ends
    // at 5 + 13 = 18.
    Definition->Offset = static_cast<uint16_t>(Total);
    Total += static_cast<int32_t>(Definition->DataSize) + 1;
    SentSlotSizes.push_back(SentSlotSize);
    Definitions.push_back(std::move(Definition));
  }
  // Tested before the record is allocated, so slot sizes the message cannot hold do not lead to an
  // allocation.
  if (WireBytes > Wire.RemainingReplySize()) RaiseWireError(QORVEL_UNCOMPRESS);

  std::unique_ptr<uint8_t[]> Record;
  if (Total > 0) Record = std::make_unique<uint8_t[]>(static_cast<size_t>(Total));  // zero-filled
  TParamBlobList Blobs;
  for (uint16_t I = 0; I < Count; ++I) {
    const TFieldDefinition& Definition = *Definitions[I];
    uint8_t* Slot = Record.get() + static_cast<uint16_t>(Definition.Offset);
    const int32_t SentSlotSize = SentSlotSizes[I];
    if (Definition.DataType != QORVEL_BLOB) {
      if (Wire.Unpack(Slot, SentSlotSize) != SentSlotSize) RaiseWireError(QORVEL_UNCOMPRESS);
      continue;
    }
    uint8_t Scratch[BlobScratchSize] = {};
    if (Wire.Unpack(Scratch, BlobScratchSize) != SentSlotSize) RaiseWireError(QORVEL_UNCOMPRESS);
    const int32_t Length = LoadLE32(Scratch + BlobLengthOffset);
    // The BLOB item's own 4-byte length is subtracted: with 104 bytes left, the largest accepted
    // BLOB is 100 bytes.
    if (Length < 0 || Length > Wire.RemainingReplySize() - ItemLengthSize) RaiseWireError(QORVEL_UNCOMPRESS);
    auto Bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(Length));
    if (Wire.Unpack(Bytes.get(), Length) != Length) RaiseWireError(QORVEL_UNCOMPRESS);
    Slot[0] = Scratch[0];
    StoreLE32(Slot + BlobLengthOffset, Length);
    // Moving the owner into Blobs leaves the heap block where it is, so the address stored in the
    // slot remains valid.
    const uint8_t* Address = Bytes.get();
    std::memcpy(Slot + BlobAddressOffset, &Address, sizeof(void*));
    Blobs.push_back(std::move(Bytes));
  }

  OutParamCount = Count;
  OutParamDefinitions = std::move(Definitions);
  OutRecordBuffer = std::move(Record);
  OutBlobCount = static_cast<int32_t>(Blobs.size());
  OutBlobBuffers = std::move(Blobs);
}

// The pointers are borrowed, in list order, and are valid only while List keeps its definitions.
std::vector<const TFieldDefinition*> ParamDefinitionPointers(const TParamDefinitionList& List) {
  std::vector<const TFieldDefinition*> Pointers;
  Pointers.reserve(List.size());
  for (const auto& Definition : List) Pointers.push_back(Definition.get());
  return Pointers;
}

}  // namespace qorvel
