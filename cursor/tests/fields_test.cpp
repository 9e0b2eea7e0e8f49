// Field values in record buffers, definition lookups and bookmarks.
#include <cstring>
#include <memory>

#include "cursor/tests/cursorpeer.h"
#include "cursor/tests/typedtable.h"

namespace qorvel {
namespace {

// Checks how values pass between a caller's variables and a raw record buffer, and how bookmarks
// bring a cursor back to a record. The field tests store nothing in the table: SetUp opens a
// cursor on an empty table for its field definitions, and PutField and GetField then work on
// Buffer alone. The bookmark tests below use filled tables and read the cursor's inner state
// through the test peer.
class CursorFieldsTest : public TTypedTableTest {
protected:
  void SetUp() override {
    TTypedTableTest::SetUp();
    TFieldDefinition Upper = Field("Upper", QORVEL_STRING, 9);
    // Makes the field store upper case: "mixed" reads back as "MIXED".
    Upper.CharCase = 2;
    // The tests address fields by their place in this list, counted from 1: Name is 1, Flag 4, Big
    // 8, Stamp 10. Inserting a field shifts the numbers after it.
    CreateTyped("f", {Field("Name", QORVEL_STRING, 9), Field("Fixed", QORVEL_STRING, 9, QORVEL_FIXEDCHAR), Upper,
                      Field("Flag", QORVEL_BOOLEAN, 2), Field("Small", QORVEL_SMALLINT, 2),
                      Field("Count", QORVEL_INTEGER, 4), Field("Ratio", QORVEL_FLOAT, 8),
                      Field("Big", QORVEL_LARGEINT, 8), Field("Day", QORVEL_DATE, 4),
                      Field("Stamp", QORVEL_TIMESTAMP, 8)});
    C.reset(NewCursor(Db, "f"));
    // With all bytes zero, every null flag is 0, so each field starts out null.
    Buffer.assign(TDataCursorTestPeer::RecordSize(*C), 0);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the cursor has to go before the base class takes down what it was
    // opened on.
    C.reset();
    TTypedTableTest::TearDown();
  }
  // Works for the three string fields only: Out has exactly their DataSize of 9, eight characters
  // and the terminator.
  std::string Text(uint16_t Field) {
    char Out[9] = {};
    bool Blank = false;
    C->GetField(Field, Buffer.data(), Out, Blank, 9);
    return Blank ? "<null>" : std::string(Out);
  }
  std::unique_ptr<TDataCursor> C;
  std::vector<uint8_t> Buffer;
};

TEST_F(CursorFieldsTest, StringsLoseTrailingSpacesUnlessFixedAndEmptyIsNull) {
  C->PutField(1, Buffer.data(), "ab  ", false, false);
  C->PutField(2, Buffer.data(), "ab  ", false, false);
  C->PutField(3, Buffer.data(), "mixed", false, false);
  EXPECT_EQ(Text(1), "ab");
  EXPECT_EQ(Text(2), "ab  ");
  EXPECT_EQ(Text(3), "MIXED");
  // Longer than the field: cut to DataSize - 1 characters.
  C->PutField(1, Buffer.data(), "0123456789abc", false, false);
  // Nine bytes less the terminator leave eight characters, so "0123456789abc" ends after the 7.
  EXPECT_EQ(Text(1), "01234567");
  C->PutField(1, Buffer.data(), "", false, false);
  EXPECT_EQ(Text(1), "<null>");
  // Reading a null field still copies its (zeroed) bytes.
  char Out[9];
  // Filled with 'x' so that the zero found afterwards can only have come from GetField.
  std::memset(Out, 'x', sizeof(Out));
  bool Blank = false;
  C->GetField(1, Buffer.data(), Out, Blank, 9);
  EXPECT_TRUE(Blank);
  EXPECT_EQ(Out[0], 0);
}

TEST_F(CursorFieldsTest, EveryTypeRoundTripsWithItsNullFlag) {
  // Any nonzero boolean is stored as 1, so 255 does not come back as 255.
  const uint16_t Flag = 255;
  C->PutField(4, Buffer.data(), &Flag, false, false);
  uint16_t FlagOut = 0;
  bool Blank = true;
  C->GetField(4, Buffer.data(), &FlagOut, Blank);
  EXPECT_FALSE(Blank);
  EXPECT_EQ(FlagOut, 1);
  const int16_t Small = -7;
  const int32_t Count = 123456;
  const double Ratio = 2.5;
  // Needs more than 32 bits, so a copy cut to four bytes would show.
  const int64_t Big = -(int64_t(1) << 40);
  const int32_t Day = 738000;
  // Comes to 63763200001234, far below 2^53, so the double is exact and can be compared with
  // EXPECT_EQ.
  const double Stamp = 738000.0 * 86400000.0 + 1234;
  C->PutField(5, Buffer.data(), &Small, false, false);
  C->PutField(6, Buffer.data(), &Count, false, false);
  C->PutField(7, Buffer.data(), &Ratio, false, false);
  C->PutField(8, Buffer.data(), &Big, false, false);
  C->PutField(9, Buffer.data(), &Day, false, false);
  C->PutField(10, Buffer.data(), &Stamp, false, false);
  int16_t S2;
  int32_t C2, D2;
  double R2, T2;
  int64_t B2;
  // GetField returns true for a value and false for a null, the opposite of Blank.
  EXPECT_TRUE(C->GetField(5, Buffer.data(), &S2, Blank));
  EXPECT_TRUE(C->GetField(6, Buffer.data(), &C2, Blank));
  EXPECT_TRUE(C->GetField(7, Buffer.data(), &R2, Blank));
  EXPECT_TRUE(C->GetField(8, Buffer.data(), &B2, Blank));
  EXPECT_TRUE(C->GetField(9, Buffer.data(), &D2, Blank));
  EXPECT_TRUE(C->GetField(10, Buffer.data(), &T2, Blank));
  EXPECT_EQ(S2, Small);
  EXPECT_EQ(C2, Count);
  EXPECT_EQ(R2, Ratio);
  EXPECT_EQ(B2, Big);
  EXPECT_EQ(D2, Day);
  EXPECT_EQ(T2, Stamp);
  // A null source pointer makes the field null. C2 still holds 123456 here, so the 0 expected
  // below proves that the zeroed bytes were copied.
  C->PutField(6, Buffer.data(), nullptr, false, false);
  EXPECT_FALSE(C->GetField(6, Buffer.data(), &C2, Blank));
  EXPECT_TRUE(Blank);
  EXPECT_EQ(C2, 0);
}

TEST_F(CursorFieldsTest, PseudoFieldsReadFromTheHeaderAndAreNeverWritten) {
  TDataCursor::PutRecordID(77, Buffer.data());
  int32_t ID = 0;
  bool Blank = true;
  EXPECT_TRUE(C->GetPhysicalField(RecordIDFieldNum, Buffer.data(), &ID, Blank));
  EXPECT_FALSE(Blank);
  EXPECT_EQ(ID, 77);
  const int32_t Other = 5;
  // The write is ignored without an error: the ID stays 77 and does not become 5.
  C->PutPhysicalField(RecordIDFieldNum, Buffer.data(), &Other, false);
  EXPECT_EQ(TDataCursor::GetRecordID(Buffer.data()), 77);
  uint8_t Hash[16];
  EXPECT_TRUE(C->GetPhysicalField(RecordHashFieldNum, Buffer.data(), Hash, Blank));
  EXPECT_EQ(C->GetPhysicalFieldDefinitionByName("recordid")->FieldNum, RecordIDFieldNum);
}

TEST_F(CursorFieldsTest, OutOfRangeFieldsAndSmallBuffersAreRefused) {
  int32_t Value = 0;
  bool Blank = false;
  // Valid numbers are 1 to 10, so 0 and 11 are the nearest ones outside.
  EXPECT_EQ(ErrorOf([&] { C->GetField(0, Buffer.data(), &Value, Blank); }), QORVEL_OUTOFRANGE);
  EXPECT_EQ(ErrorOf([&] { C->GetField(11, Buffer.data(), &Value, Blank); }), QORVEL_OUTOFRANGE);
  EXPECT_EQ(ErrorOf([&] { C->PutField(11, Buffer.data(), &Value, false, false); }), QORVEL_OUTOFRANGE);
  EXPECT_EQ(ErrorOf([&] { C->GetFieldDefinitionByName("Nope"); }), QORVEL_OUTOFRANGE);
  // A caller's buffer smaller than the value: refused, nothing copied.
  int64_t Big = 1;
  C->PutField(8, Buffer.data(), &Big, false, false);
  int32_t Small = 0;
  // The last argument is the size of the caller's buffer: 4 bytes cannot take the 8 of a large
  // integer. PutField checks it too, as it would otherwise read past Small.
  EXPECT_EQ(ErrorOf([&] { C->GetField(8, Buffer.data(), &Small, Blank, 4); }), QORVEL_OUTOFRANGE);
  EXPECT_EQ(ErrorOf([&] { C->PutField(8, Buffer.data(), &Small, false, false, 4); }), QORVEL_OUTOFRANGE);
  // A definition that reaches past the record.
  TFieldDefinition Broken = *C->GetFieldDefinitionByPos(8);
  // Leaves 3 bytes for an 8-byte value: in a record of 100 bytes, offset 97 would reach to 105.
  Broken.Offset = uint16_t(TDataCursorTestPeer::RecordSize(*C) - 3);
  C->UpdateFieldDefinitionByPos(8, Broken);
  EXPECT_EQ(ErrorOf([&] { C->GetField(8, Buffer.data(), &Big, Blank); }), QORVEL_OUTOFRANGE);
  // Names match regardless of case, but only as a whole.
  EXPECT_TRUE(C->FieldExists("COUNT"));
  EXPECT_FALSE(C->FieldExists("Counts"));
}

class CursorBookmarkTest : public TCursorTest {};

TEST_F(CursorBookmarkTest, BookmarksSurviveIndexChangesAndRefuseForeignShapes) {
  CreateTable(Db, "b", {MakeIndex("ByName", {{2}}, false)});
  Fill(Db, "b", Numbers(40));
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "b"));
  C->SetIndexPos(1);
  ASSERT_TRUE(C->SetToRecordNumber(17));
  // The size is asked for after SetIndexPos, because a bookmark holds the key of the current
  // index.
  std::vector<uint8_t> Mark(C->GetBookmarkSize());
  C->GetBookmark(Mark.data());
  const int32_t ID = TDataCursor::GetRecordID(TDataCursorTestPeer::CurrentRecord(*C)->Data());
  // Moves away in another order first, so that returning to record 17 is the bookmark's doing.
  C->SetIndexPos(0);
  C->SetToBegin();
  C->SetIndexPos(1);
  EXPECT_TRUE(C->SetToBookmark(Mark.data(), false, false));
  EXPECT_EQ(TDataCursor::GetRecordID(TDataCursorTestPeer::CurrentRecord(*C)->Data()), ID);
  EXPECT_EQ(C->GetRecordNumber(), 17);
  // A key of a damaged shape (null flag 7) is not trusted.
  std::vector<uint8_t> Bad = Mark;
  Bad[0] = 7;
  EXPECT_FALSE(C->SetToBookmark(Bad.data(), true, false));
  // Physical order: the record number, compared as signed numbers.
  C->SetIndexPos(PhysicalIndexPos);
  // The table has 40 records, so 41 is the first number past the end. Compared as unsigned, -1
  // would be 4294967295 and sort above 3.
  int32_t A = -1, B = 3, Beyond = 41;
  EXPECT_EQ(C->CompareBookmarks(reinterpret_cast<uint8_t*>(&A), reinterpret_cast<uint8_t*>(&B)), -1);
  EXPECT_TRUE(C->SetToBookmark(reinterpret_cast<uint8_t*>(&B), false, false));
  EXPECT_EQ(TDataCursorTestPeer::CurRecordNumber(*C), 3);
  EXPECT_FALSE(C->SetToBookmark(reinterpret_cast<uint8_t*>(&Beyond), true, false));
  EXPECT_FALSE(C->SetToBookmark(reinterpret_cast<uint8_t*>(&A), true, false));
  // Both refused bookmarks left the cursor on record 3.
  EXPECT_EQ(TDataCursorTestPeer::CurRecordNumber(*C), 3);
}

TEST_F(CursorBookmarkTest, VerifyBookmarkPositionAndSetToDataCursor) {
  CreateTable(Db, "v", {MakeIndex("ByName", {{2}}, false)});
  Fill(Db, "v", Numbers(20));
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "v")), D(NewCursor(Db, "v"));
  ASSERT_TRUE(C->SetToRecordNumber(5));
  std::vector<uint8_t> Mark(C->GetBookmarkSize());
  C->GetBookmark(Mark.data());
  // An unchanged bookmark only adopts the client's flags.
  TDataCursorTestPeer::ServerSynched(*C) = false;
  C->VerifyBookmarkPosition(Mark.data(), false, true);
  EXPECT_TRUE(TDataCursorTestPeer::EOF_(*C));
  EXPECT_TRUE(TDataCursorTestPeer::ServerSynched(*C));
  TDataCursorTestPeer::EOF_(*C) = false;
  ASSERT_TRUE(C->SetToRecordNumber(9));
  TDataCursorTestPeer::ServerSynched(*C) = false;
  // The cursor now stands on 9 while the bookmark says 5, so this time the call has to move it.
  C->VerifyBookmarkPosition(Mark.data(), false, false);
  EXPECT_EQ(C->GetRecordNumber(), 5);
  // D uses another index than C, so the two are compared by record ID, not by record number.
  D->SetIndexPos(1);
  D->SetToDataCursor(*C);
  EXPECT_EQ(TDataCursor::GetRecordID(TDataCursorTestPeer::CurrentRecord(*D)->Data()),
            TDataCursor::GetRecordID(TDataCursorTestPeer::CurrentRecord(*C)->Data()));
}

}  // namespace
}  // namespace qorvel
