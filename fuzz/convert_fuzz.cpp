// Typed value conversion and the text parsers on arbitrary input: text to
// every type, and raw stored bytes of every type to every other.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/convert.h"
#include "foundation/datatypes.h"
#include "foundation/keys.h"
#include "foundation/numbers.h"
#include "foundation/textformats.h"

namespace {

// Feeds one input to several converters in turn, each with its own copy of the bytes or its own
// try block, so that a rejected value does not keep the later ones from running. The first three
// bytes select the source type, target type and decimals by index into this table, so reordering
// it changes what a saved input tests.
constexpr uint8_t Types[] = {qorvel::QORVEL_STRING, qorvel::QORVEL_DATE,     qorvel::QORVEL_BLOB,
                             qorvel::QORVEL_BOOLEAN, qorvel::QORVEL_SMALLINT, qorvel::QORVEL_INTEGER,
                             qorvel::QORVEL_FLOAT,  qorvel::QORVEL_BCD,      qorvel::QORVEL_BYTES,
                             qorvel::QORVEL_TIME,   qorvel::QORVEL_TIMESTAMP, qorvel::QORVEL_WORD,
                             qorvel::QORVEL_VARBYTES, qorvel::QORVEL_LARGEINT};

uint16_t Width(uint8_t T) {
  switch (T) {
    case qorvel::QORVEL_DATE: case qorvel::QORVEL_INTEGER: case qorvel::QORVEL_TIME: return 4;
    case qorvel::QORVEL_BOOLEAN: case qorvel::QORVEL_SMALLINT: case qorvel::QORVEL_WORD: return 2;
    case qorvel::QORVEL_FLOAT: case qorvel::QORVEL_TIMESTAMP: case qorvel::QORVEL_LARGEINT: return 8;
    case qorvel::QORVEL_BCD: return 34;
    // Strings, BLOBs and both byte types get a nominal 64 bytes.
    default: return 64;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const uint8_t From = Types[Data[0] % std::size(Types)], To = Types[Data[1] % std::size(Types)];
  const uint8_t Decimals = Data[2] % 40;
  Data += 3;
  Size -= 3;
  if (Size > 400) Size = 400;
  // Input is cut to 400 bytes, so at least 200 zero bytes follow it and text in the buffer is
  // terminated.
  alignas(8) uint8_t Buffer[600] = {};
  std::memcpy(Buffer, Data, Size);
  try {
    qorvel::ConvertExpression(From, Width(From), Decimals, To, Width(To), Decimals, Buffer);
  } catch (const qorvel::Exception&) {
  }
  std::string Text(reinterpret_cast<const char*>(Data), Size);
  try {
    qorvel::StrToAnsiDateTime(Text);
  } catch (const qorvel::Exception&) {
  }
  try {
    qorvel::FormatStrToDateTime(Text, "dd/mm/yy", "hh:mm:ss.zzz am/pm");
  } catch (const qorvel::Exception&) {
  }
  // Stored dates, times and numbers of a damaged table written out by the
  // export formats (the buffer holds any text they write).
  {
    // Reuses the decimals byte as a selector: 55 gives Decimals 15, and 15 % 14 picks entry 1,
    // QORVEL_DATE.
    const uint8_t ExportType = Types[Decimals % std::size(Types)];
    char Out[600] = {};
    std::memcpy(Out, Data, Size);
    // No try block surrounds the two export calls, so an exception from either ends the run as a
    // failure.
    qorvel::ConvertDateTimeToFormat(Out, ExportType, "dddd ddd d/mmmm/yyyy", "hh:nn:ss.zzz am/pm");
    // The date call may have written its text over Out, so the input bytes are put back.
    std::memcpy(Out, Data, Size);
    qorvel::ConvertNumberToFormat(Out, ExportType, ',');
  }
  try {
    uint8_t Key[8];
    qorvel::TBcd B;
    // Buffer has been through ConvertExpression, so these bytes may differ from the input.
    std::memcpy(&B, Buffer, sizeof B);
    qorvel::FlipBCDBits(B, Key);
  } catch (const qorvel::Exception&) {
  }
  return 0;
}
