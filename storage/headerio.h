// Reading and writing the 512-byte header at the start of an index or BLOB
// file: one cipher unit when the table is encrypted, its update stamp raised
// on every write.
#pragma once

#include <cstdint>

#include "engine/dataengine.h"
#include "engine/files/enginefile.h"
#include "engine/wire/wiremessage.h"
#include "foundation/storedvalue.h"
#include "storage/tablefileowner.h"

namespace qorvel {

template <class THeader>
THeader ReadStoredHeader(TEngineFile& File, TTableFileOwner& Owner, bool Encrypted) {
  uint8_t Bytes[sizeof(THeader)];
  File.ReadAt(0, Bytes, sizeof(Bytes));
  if (Encrypted) Owner.Decrypt(Bytes, sizeof(Bytes));
  THeader Header;
  LoadRecord(Header, Bytes);
  Header.IsDirty = 0;
  return Header;
}

template <class THeader>
void WriteStoredHeader(TEngineFile& File, TTableFileOwner& Owner, bool Encrypted, THeader& Header) {
  Header.UpdateStamp = Header.UpdateStamp + 1u;
  uint8_t Bytes[sizeof(THeader)];
  StoreRecord(Header, Bytes);
  if (Encrypted) Owner.Encrypt(Bytes, sizeof(Bytes));
  File.WriteAt(0, Bytes, sizeof(Bytes));
  Owner.SetWrittenTo();
  Header.IsDirty = 0;
}

// One payload item of exactly Size bytes; anything else is a malformed reply
// (the overrun error, as for any other reply item that does not fit).
inline void UnpackExactly(TWireMessage& Reply, void* Buffer, int32_t Size) {
  if (Reply.Unpack(Buffer, Size) != Size) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
}

}  // namespace qorvel
