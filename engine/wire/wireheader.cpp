// Conversions between the wire header values and the shared header records.
// Kept apart from the engine object's header, whose forward declarations
// clash with the records header under some compilers' tag checks.
#include <cstddef>
#include <cstring>

#include "engine/wire/wiremessage.h"
#include "foundation/records.h"

namespace qorvel {

static_assert(sizeof(TRequestHeader) == WireHeaderSize && sizeof(TReplyHeader) == WireHeaderSize);
static_assert(offsetof(TRequestHeader, TotalRequestSize) == WireTotalSizeOffset);
static_assert(offsetof(TRequestHeader, RequestCompression) == WireCompressionOffset);
static_assert(offsetof(TRequestHeader, RequestCode) == WireCodeOffset);
static_assert(offsetof(TRequestHeader, RequestParamSize) == WirePayloadSizeOffset);
static_assert(offsetof(TReplyHeader, ResultCode) == WireCodeOffset);

namespace {
template <typename TRecord>
TRecord ToRecord(const TWireHeader& Header) {
  uint8_t Bytes[WireHeaderSize];
  WriteWireHeader(Bytes, Header);
  TRecord Record;
  std::memcpy(&Record, Bytes, WireHeaderSize);
  return Record;
}
template <typename TRecord>
TWireHeader FromRecord(const TRecord& Record) {
  uint8_t Bytes[WireHeaderSize];
  std::memcpy(Bytes, &Record, WireHeaderSize);
  TWireHeader Header;
  ReadWireHeader(Bytes, Header);
  return Header;
}
}  // namespace

TRequestHeader ToRequestHeader(const TWireHeader& Header) { return ToRecord<TRequestHeader>(Header); }
TReplyHeader ToReplyHeader(const TWireHeader& Header) { return ToRecord<TReplyHeader>(Header); }
TWireHeader FromHeaderRecord(const TRequestHeader& Header) { return FromRecord(Header); }
TWireHeader FromHeaderRecord(const TReplyHeader& Header) { return FromRecord(Header); }

}  // namespace qorvel
