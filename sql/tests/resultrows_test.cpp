// Result rows read from a cursor as typed values: every stored field type
// in its value kind and text, and NULL for every type.
#include <cstring>

#include "cursor/datacursor.h"
#include "foundation/datatypes.h"
#include "host/fmtbcd.h"
#include "sql/resultrows.h"
#include "sqltestpeer.h"

namespace qorvel {
namespace {

// Builds a one-table database with one column per case, writes a filled record and a blank one
// through a cursor, then reads both back through ReadResultRows. Show flattens each value into a
// short tagged string, so a single vector comparison checks kind and content together. The field
// definitions, the values put and the expected strings run in the same column order and must
// change together.
class ResultRowsTest : public SqlTest {};

// The prefix carries the kind, so the right text under the wrong kind still fails.
std::string Show(const TResultValue& V) {
  switch (V.Kind) {
    case TResultValue::Null:
      return "NULL";
    case TResultValue::Integer:
      // Text is appended only when the integer has some: a boolean gives I:1/TRUE, a plain integer
      // I:-7.
      return "I:" + std::to_string(V.Int) + (V.Str.empty() ? "" : "/" + V.Str);
    case TResultValue::Real: {
      char Buffer[32];
      std::snprintf(Buffer, sizeof(Buffer), "R:%g", V.Float);
      return Buffer;
    }
    default:
      return "T:" + V.Str;
  }
}

TEST_F(ResultRowsTest, EveryFieldTypeReadsAsItsKindAndNullAsNull) {
  // Each offset is the previous one plus its size plus one byte: 25 + 4 + 1 = 30, then 30 + 11 + 1
  // = 42.
  TFieldDefinition Fields[] = {
      MakeTableField(1, "i", QORVEL_INTEGER, 4, 25),     MakeTableField(2, "s", QORVEL_STRING, 11, 30),
      MakeTableField(3, "f", QORVEL_FLOAT, 8, 42),       MakeTableField(4, "d", QORVEL_DATE, 4, 51),
      MakeTableField(5, "b", QORVEL_BOOLEAN, 2, 56),     MakeTableField(6, "w", QORVEL_SMALLINT, 2, 59),
      MakeTableField(7, "l", QORVEL_LARGEINT, 8, 62),    MakeTableField(8, "m", QORVEL_BLOB, 8, 71),
      MakeTableField(9, "g", QORVEL_BLOB, 8, 80),        MakeTableField(10, "n", QORVEL_BCD, 34, 89),
      MakeTableField(11, "ts", QORVEL_TIMESTAMP, 8, 124), MakeTableField(12, "tm", QORVEL_TIME, 4, 133),
  };
  // One less than the 11 bytes stored, leaving room for the terminator.
  Fields[1].Length = 10;
  Fields[7].SubType = QORVEL_MEMO;
  Fields[8].SubType = QORVEL_GRAPHIC;
  Close(Db, Db->CreateDataTable("r", 0, 1, 0, false, "", "", 1024, 512, 0, 12, Fields, 0, {}, false, false, false));
  TDataCursor C(Db, false);
  C.SetTableName("r");
  C.OpenCursor(false, false);
  std::vector<uint8_t> Record(C.RecordSize());
  C.InitRecord(Record.data());
  const int32_t I = -7, Day = 739977, Time = 47130500;  // 2026-12-27, 13:05:30.500
  // Days become milliseconds before the time of day, itself in milliseconds, is added.
  const double F = 2.5, Stamp = double(Day) * 86400000.0 + Time;
  const uint16_t B = 1;
  const int16_t W = -3;
  const int64_t L = int64_t(1) << 40;
  TBcd N;
  N.Precision = 4;
  // The high bit is the sign and the low bits the decimal places, so digits 1234 read as -12.34.
  N.SignSpecialPlaces = 0x80 | 2;  // -12.34
  N.Fraction[0] = 0x12;
  N.Fraction[1] = 0x34;
  C.PutPhysicalField(1, Record.data(), &I, false);
  C.PutPhysicalField(2, Record.data(), "abc", false);
  C.PutPhysicalField(3, Record.data(), &F, false);
  C.PutPhysicalField(4, Record.data(), &Day, false);
  C.PutPhysicalField(5, Record.data(), &B, false);
  C.PutPhysicalField(6, Record.data(), &W, false);
  C.PutPhysicalField(7, Record.data(), &L, false);
  int32_t Size = 0;
  // Each BLOB is opened in the record buffer before its bytes are put, and both precede the
  // append.
  C.OpenBlob(8, Record.data(), 2, true, false, Size, false);
  C.PutBlob(8, Record.data(), 0, "memo text", 9, true);
  C.OpenBlob(9, Record.data(), 2, true, false, Size, false);
  C.PutBlob(9, Record.data(), 0, "hi", 2, true);
  C.PutPhysicalField(10, Record.data(), &N, false);
  C.PutPhysicalField(11, Record.data(), &Stamp, false);
  C.PutPhysicalField(12, Record.data(), &Time, false);
  C.AppendRecord(Record.data(), false, true, false, false, false);
  // Clearing the reused buffer and putting nothing leaves all twelve fields NULL.
  C.InitRecord(Record.data());
  C.AppendRecord(Record.data(), false, true, false, false, false);

  int32_t Columns = 0;
  const std::vector<TResultRow> Rows = ReadResultRows(C, Columns);
  EXPECT_EQ(Columns, 12);
  // Fatal on mismatch, because both rows are indexed below.
  ASSERT_EQ(Rows.size(), 2u);
  std::vector<std::string> First, Second;
  for (const TResultValue& V : Rows[0]) First.push_back(Show(V));
  for (const TResultValue& V : Rows[1]) Second.push_back(Show(V));
  // The two BLOB columns differ by subtype: the memo reads as text, the graphic as hex, "hi"
  // giving 6869.
  EXPECT_EQ(First, (std::vector<std::string>{"I:-7", "T:abc", "R:2.5", "T:2026-12-27", "I:1/TRUE", "I:-3",
                                             "I:1099511627776", "T:memo text", "T:6869", "R:-12.34",
                                             "T:2026-12-27 13:05:30.500", "T:13:05:30.500"}));
  EXPECT_EQ(Second, std::vector<std::string>(12, "NULL"));
  EXPECT_EQ(ResultColumnNames(C),
            (std::vector<std::string>{"i", "s", "f", "d", "b", "w", "l", "m", "g", "n", "ts", "tm"}));
  C.CloseCursor(false);
}

}  // namespace
}  // namespace qorvel
