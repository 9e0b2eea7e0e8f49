/*
 * Walks a result cursor once from its first record and turns each field that is not hidden into a
 * typed value. One record buffer serves the whole walk: the cursor fills it, and the value reader
 * copies each field out of it before the next record overwrites it. Rows and column names take
 * their width from the same count, so they line up by position. Engine errors raised by the cursor
 * pass through to the caller, who can turn them into a line of text here.
 */
#include "sql/resultrows.h"

#include <algorithm>
#include <cstring>

#include "cursor/datacursor.h"
#include "engine/engineerror.h"
#include "foundation/datatypes.h"
#include "foundation/textformats.h"
#include "host/fmtbcd.h"

namespace qorvel {

namespace {

constexpr uint8_t BlobModeRead = 1;

template <class T>
T Load(const uint8_t* At) {
  // Copying the bytes avoids reading the buffer through a pointer of another type.
  T V{};
  std::memcpy(&V, At, sizeof(T));
  return V;
}

// Digits are packed two to a byte, high half first. Precision 5, fraction bytes 12 34 50 (hex) and
// a sign byte of 0x82 give 12345, divided twice by ten to 123.45, then negated to -123.45.
double BcdToDouble(const uint8_t* Bytes, size_t Size) {
  TBcd B;
  std::memcpy(&B, Bytes, std::min(Size, sizeof(B)));
  // The limit of 64 digits keeps the byte index I / 2 at 31 or below, whatever the precision byte
  // holds.
  const int Precision = std::min<int>(B.Precision, 64);
  const int Scale = B.SignSpecialPlaces & 0x3F;
  long double V = 0;
  for (int I = 0; I < Precision; ++I) {
    const uint8_t Byte = B.Fraction[I / 2];
    V = V * 10 + ((I % 2 == 0) ? Byte >> 4 : Byte & 0x0F);
  }
  for (int I = 0; I < Scale; ++I) V /= 10;
  return double((B.SignSpecialPlaces & 0x80) ? -V : V);
}

std::string HexText(const uint8_t* Bytes, size_t Size) {
  static const char Digits[] = "0123456789abcdef";
  std::string S;
  for (size_t I = 0; I < Size; ++I) {
    S += Digits[Bytes[I] >> 4];
    S += Digits[Bytes[I] & 0x0F];
  }
  return S;
}

TResultValue ReadValue(TDataCursor& C, uint16_t FieldNum, const TFieldDefinition& D, uint8_t* Record) {
  bool IsBlank = true;
  if (D.DataType == QORVEL_BLOB) {
    // A blob is asked for its blank state first; the probe bytes themselves are not used.
    uint8_t Probe[4] = {};
    C.GetField(FieldNum, Record, Probe, IsBlank, int32_t(sizeof(Probe)));
    if (IsBlank) return TResultValue::MakeNull();
    int32_t Size = 0;
    C.OpenBlob(FieldNum, Record, BlobModeRead, false, false, Size, false);
    std::string Bytes(size_t(std::max(Size, 0)), '\0');
    try {
      int32_t Actual = 0;
      if (Size > 0) C.GetBlob(FieldNum, Record, 0, Bytes.data(), Size, Actual, false);
      // Only what was actually read is kept: 7 bytes read out of a size of 10 leave a text of 7,
      // without trailing zeros.
      Bytes.resize(size_t(std::clamp(Actual, 0, Size)));
    } catch (...) {
      // The blob was opened above, so a failed read has to release it before the error goes on.
      C.FreeBlob(FieldNum, Record, false, false);
      throw;
    }
    C.FreeBlob(FieldNum, Record, false, false);
    if (D.SubType == QORVEL_MEMO) return TResultValue::MakeText(std::move(Bytes));
    return TResultValue::MakeText(HexText(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size()));
  }
  // The extra byte keeps the buffer non-empty even for a size of zero.
  std::vector<uint8_t> V(size_t(D.DataSize) + 1, 0);
  C.GetField(FieldNum, Record, V.data(), IsBlank, int32_t(V.size()));
  if (IsBlank) return TResultValue::MakeNull();
  const uint8_t* P = V.data();
  switch (D.DataType) {
    case QORVEL_STRING:
      // The length stops at the first zero byte or at DataSize, so a string that fills its field
      // needs no terminator.
      return TResultValue::MakeText(std::string(reinterpret_cast<const char*>(P), strnlen(reinterpret_cast<const char*>(P), D.DataSize)));
    case QORVEL_BOOLEAN: {
      // One nonzero byte anywhere in the field makes it true: the bytes 00 01 read as TRUE.
      const bool On = std::any_of(P, P + D.DataSize, [](uint8_t B) { return B != 0; });
      TResultValue B = TResultValue::MakeInt(On ? 1 : 0);
      B.Str = On ? "TRUE" : "FALSE";
      return B;
    }
    case QORVEL_SMALLINT:
      return TResultValue::MakeInt(Load<int16_t>(P));
    case QORVEL_WORD:
      return TResultValue::MakeInt(Load<uint16_t>(P));
    case QORVEL_INTEGER:
      return TResultValue::MakeInt(Load<int32_t>(P));
    case QORVEL_LARGEINT:
      return TResultValue::MakeInt(Load<int64_t>(P));
    case QORVEL_FLOAT:
      return TResultValue::MakeReal(Load<double>(P));
    case QORVEL_BCD:
      return TResultValue::MakeReal(BcdToDouble(P, D.DataSize));
    case QORVEL_DATE:
      return TResultValue::MakeText(AnsiDateToStr(StoredDateToDateTime(Load<int32_t>(P))));
    case QORVEL_TIME:
      return TResultValue::MakeText(AnsiTimeToStr(StoredTimeToDateTime(Load<int32_t>(P)), true));
    case QORVEL_TIMESTAMP:
      return TResultValue::MakeText(AnsiDateTimeToStr(StoredTimeStampToDateTime(Load<double>(P)), true));
    default:
      return TResultValue::MakeText(HexText(P, D.DataSize));
  }
}

}  // namespace

std::string ResultErrorText(const EQORVELEngineError& E) {
  if (!E.ErrorMessage.empty()) return std::to_string(E.ErrorCode) + " " + E.ErrorMessage;
  // Without a message of its own the error's text is that of its code.
  std::string Text = E.what();
  // A text of "QORVEL Engine Error # 1234 text" becomes "1234 text", the same shape as above; a
  // text without the prefix stays as it is.
  const std::string Prefix = "QORVEL Engine Error # ";
  if (Text.compare(0, Prefix.size(), Prefix) == 0) Text.erase(0, Prefix.size());
  return Text;
}

// A result's hidden columns (the running counts and sums of AVG and STDDEV,
// the marks of INTERSECT) come after its visible ones and are not shown.
static uint16_t VisibleFieldCount(TDataCursor& Cursor) {
  // Field numbers start at 1, hence Count + 1. Counting ends at the first hidden field.
  uint16_t Count = 0;
  while (Count < Cursor.FieldCount() && Cursor.GetFieldDefinition(uint16_t(Count + 1))->Hidden == 0) ++Count;
  return Count;
}

std::vector<TResultRow> ReadResultRows(TDataCursor& Cursor, int32_t& Columns) {
  // Set before any record is read, so an empty result still reports its columns.
  Columns = VisibleFieldCount(Cursor);
  std::vector<TResultRow> Rows;
  std::vector<uint8_t> Record(size_t(Cursor.RecordSize()) + 1, 0);
  Cursor.SetToBegin();
  while (Cursor.GetNextRecord(Record.data()) == 0) {
    TResultRow Row;
    Row.reserve(size_t(Columns));
    for (uint16_t F = 1; F <= uint16_t(Columns); ++F)
      Row.push_back(ReadValue(Cursor, F, *Cursor.GetFieldDefinition(F), Record.data()));
    Rows.push_back(std::move(Row));
  }
  return Rows;
}

std::vector<std::string> ResultColumnNames(TDataCursor& Cursor) {
  std::vector<std::string> Names;
  for (uint16_t F = 1; F <= VisibleFieldCount(Cursor); ++F) Names.push_back(Cursor.GetFieldDefinition(F)->FieldName.Str());
  return Names;
}

}  // namespace qorvel
