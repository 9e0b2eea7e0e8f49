/*
 * Pins down the sizes, byte offsets and bit positions that the record types must keep, so that a
 * change of layout fails here. Field tests fill a definition, let UpdateFieldSize or
 * UpdateFieldDecimals derive the data members, then check the result or the size it takes in an
 * index. Layout tests store a record into a byte buffer, look at single bytes, and load it back.
 * The rest cover number wrappers, sets, the stop word list and enumerator values.
 */
#include "foundation/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qorvel {
namespace {

// DataSize is not set here, so a test that needs it must call UpdateFieldSize on the result first.
TFieldDefinition MakeField(uint8_t DataType, uint8_t SubType, uint16_t Length) {
  TFieldDefinition F;
  F.DataType = DataType;
  F.SubType = SubType;
  F.Length = Length;
  return F;
}

TEST(RecordsTest, UpdateFieldSizeFollowsTheTypeTable) {
  struct Case {
    uint8_t DataType, SubType;
    uint16_t Length, DataSize;
  };
  // Strings take one byte more than their characters, and wide ones two bytes per character: 20
  // gives 21 plain and 2 * 20 + 1 = 41 wide. Byte types take Length as it is, and the fixed types
  // ignore it.
  const Case Cases[] = {
      {QORVEL_STRING, QORVEL_NOSUBTYPE, 20, 21},
      {QORVEL_STRING, QORVEL_FIXEDCHAR, 20, 21},
      {QORVEL_STRING, QORVEL_WIDECHAR, 20, 41},
      {QORVEL_STRING, QORVEL_WIDECHAR, 256, 513},
      {QORVEL_STRING, QORVEL_GUID, 38, 39},
      {QORVEL_STRING, QORVEL_NOSUBTYPE, 512, 513},
      {QORVEL_BYTES, QORVEL_NOSUBTYPE, 20, 20},
      {QORVEL_VARBYTES, QORVEL_NOSUBTYPE, 512, 512},
      {QORVEL_BCD, QORVEL_NOSUBTYPE, 0, 34},
      {QORVEL_DATE, QORVEL_NOSUBTYPE, 0, 4},
      {QORVEL_BLOB, QORVEL_MEMO, 0, 8},
      {QORVEL_BOOLEAN, QORVEL_NOSUBTYPE, 0, 2},
      {QORVEL_SMALLINT, QORVEL_NOSUBTYPE, 0, 2},
      {QORVEL_INTEGER, QORVEL_AUTOINC, 0, 4},
      {QORVEL_FLOAT, QORVEL_MONEY, 0, 8},
      {QORVEL_TIME, QORVEL_NOSUBTYPE, 0, 4},
      {QORVEL_TIMESTAMP, QORVEL_NOSUBTYPE, 0, 8},
      {QORVEL_WORD, QORVEL_NOSUBTYPE, 0, 2},
      {QORVEL_LARGEINT, QORVEL_NOSUBTYPE, 0, 8},
      {13, QORVEL_NOSUBTYPE, 7, 7},  // no entry: DataSize stays Length
      {QORVEL_INTEGER, QORVEL_NOSUBTYPE, 99, 4},  // a stray Length is ignored
  };
  for (const Case& C : Cases) {
    TFieldDefinition F = MakeField(C.DataType, C.SubType, C.Length);
    // A leftover size that no row expects, so a row passes only if UpdateFieldSize really writes
    // DataSize, even for a type without an entry.
    F.DataSize = 1234;
    UpdateFieldSize(F);
    EXPECT_EQ(F.DataSize, C.DataSize) << int(C.DataType) << "/" << int(C.SubType) << " length " << C.Length;
  }
}

TEST(RecordsTest, DefaultDataSizes) {
  struct Case {
    uint8_t DataType, SubType;
    int32_t Size;
  };
  // There is no Length to go by here, so a type without an entry, such as 13, gives 0, whereas
  // UpdateFieldSize falls back on Length.
  const Case Cases[] = {
      {QORVEL_STRING, QORVEL_NOSUBTYPE, 513}, {QORVEL_STRING, QORVEL_FIXEDCHAR, 513},
      {QORVEL_STRING, QORVEL_WIDECHAR, 256},  {QORVEL_STRING, QORVEL_GUID, 39},
      {QORVEL_DATE, 0, 4},                    {QORVEL_BLOB, 0, 513},
      {QORVEL_BLOB, QORVEL_GRAPHIC, 513},     {QORVEL_BOOLEAN, 0, 2},
      {QORVEL_SMALLINT, 0, 2},                {QORVEL_INTEGER, 0, 4},
      {QORVEL_FLOAT, 0, 8},                   {QORVEL_BCD, 0, 34},
      {QORVEL_BYTES, 0, 513},                 {QORVEL_TIME, 0, 4},
      {QORVEL_TIMESTAMP, 0, 8},               {QORVEL_WORD, 0, 2},
      {QORVEL_VARBYTES, 0, 513},              {QORVEL_LARGEINT, 0, 8},
      {0, 0, 0},                              {13, 0, 0},
      {14, 0, 0},                             {255, 0, 0},
  };
  for (const Case& C : Cases)
    EXPECT_EQ(GetDefaultDataSize(C.DataType, C.SubType), C.Size) << int(C.DataType) << "/" << int(C.SubType);
}

TEST(RecordsTest, IndexedSizes) {
  TFieldDefinition Bcd = MakeField(QORVEL_BCD, 0, 0);
  UpdateFieldSize(Bcd);
  EXPECT_EQ(Bcd.DataSize, 34);
  // An index entry can be narrower than the stored value: a BCD takes 34 bytes in the record but 8
  // in the index.
  EXPECT_EQ(GetIndexedSize(Bcd), 8);

  TFieldDefinition Wide = MakeField(QORVEL_STRING, QORVEL_WIDECHAR, 10);
  UpdateFieldSize(Wide);
  EXPECT_EQ(GetIndexedSize(Wide), 21);

  TFieldDefinition Hash = MakeField(QORVEL_BYTES, QORVEL_RECORDHASH, 16);
  UpdateFieldSize(Hash);
  EXPECT_EQ(GetIndexedSize(Hash), 16);

  struct Case {
    uint8_t DataType;
    int32_t Size;
  };
  // A blob has a data size of 8 yet adds nothing to an index. Type 13 gives 0 because its Length
  // is 0 here.
  const Case Fixed[] = {{QORVEL_DATE, 4},     {QORVEL_BLOB, 0},      {QORVEL_BOOLEAN, 2},
                        {QORVEL_SMALLINT, 2}, {QORVEL_INTEGER, 4},   {QORVEL_FLOAT, 8},
                        {QORVEL_TIME, 4},     {QORVEL_TIMESTAMP, 8}, {QORVEL_WORD, 2},
                        {QORVEL_LARGEINT, 8}, {13, 0}};
  for (const Case& C : Fixed) {
    TFieldDefinition F = MakeField(C.DataType, 0, 0);
    UpdateFieldSize(F);
    EXPECT_EQ(GetIndexedSize(F), C.Size) << int(C.DataType);
  }
}

TEST(RecordsTest, UpdateFieldDecimalsCopiesTheScale) {
  TFieldDefinition F = MakeField(QORVEL_BCD, 0, 0);
  F.Decimals = 4;
  UpdateFieldDecimals(F);
  EXPECT_EQ(F.DataDecimals, 4);
}

TEST(RecordsTest, StoredFieldDefinitionZeroesTheExpressionSlot) {
  TFieldDefinition F = MakeField(QORVEL_STRING, 0, 30);
  F.FieldNum = 3;
  F.FieldName = "Customer";
  F.ExpressionField = 1;
  // A made-up address that must not be followed. It only has to be non-null, so that a pointer
  // copied into the record would show up in the slot.
  F.ExpressionTokens = reinterpret_cast<TExpToken*>(uintptr_t(0xDEADBEEF));
  F.Hidden = 1;
  F.FieldPos = 0x0102;
  F.FieldDatabaseOrigin = "Sales";
  UpdateFieldSize(F);

  uint8_t Bytes[768];
  // With a non-zero fill, a zero found later proves that the store wrote it rather than skipped
  // it.
  std::memset(Bytes, 0xAA, sizeof(Bytes));
  StoreFieldDefinition(F, Bytes);
  for (int I = 481; I < 485; ++I) EXPECT_EQ(Bytes[I], 0) << I;
  EXPECT_EQ(Bytes[0], 3);
  EXPECT_EQ(ReadShortString(Bytes + 2, 60), "Customer");
  EXPECT_EQ(Bytes[164], QORVEL_STRING);
  EXPECT_EQ(Bytes[169], 31);  // DataSize, little-endian
  EXPECT_EQ(Bytes[480], 1);   // ExpressionField
  EXPECT_EQ(Bytes[485], 1);   // Hidden right after the 4-byte slot
  // The low byte comes first: 0x0102 is stored as 0x02, then 0x01.
  EXPECT_EQ(Bytes[589], 0x02);
  EXPECT_EQ(Bytes[590], 0x01);
  EXPECT_EQ(ReadShortString(Bytes + 591, 100), "Sales");
  // The tail of the 768-byte record must be cleared too, or whatever the buffer held before would
  // go out with it.
  for (int I = 692; I < 768; ++I) ASSERT_EQ(Bytes[I], 0) << I;
  EXPECT_EQ(F.ToDisk().ExpressionTokens, 0);

  // Bytes from a file or a peer with a non-zero slot give no tree.
  Bytes[481] = 0x78;
  // The first and last bytes of the slot are now set, so a load that took over either end would
  // give a non-null pointer.
  Bytes[484] = 0x12;
  TFieldDefinition Back = LoadFieldDefinition(Bytes);
  EXPECT_EQ(Back.ExpressionTokens, nullptr);
  EXPECT_EQ(Back.ToDisk().ExpressionTokens, 0);
  EXPECT_EQ(Back.FieldName.Str(), "Customer");
  EXPECT_EQ(Back.DataSize, 31);
  EXPECT_EQ(Back.Hidden, 1);
  EXPECT_EQ(Back.FieldPos, 0x0102);
  EXPECT_EQ(Back.FieldDatabaseOrigin.Str(), "Sales");

  // The same rule must hold on the longer way, through the disk form and its conversion.
  TDiskFieldDefinition Disk;
  LoadRecord(Disk, Bytes);
  EXPECT_EQ(TFieldDefinition(Disk).ExpressionTokens, nullptr);
  EXPECT_EQ(TFieldDefinition(Disk).ToDisk().ExpressionTokens, 0);
}

TEST(RecordsTest, HeadersRoundTripThroughBytesAtTheirOffsets) {
  const TMD5Digest Signature = MD5String("engine signature");
  uint8_t SigBytes[16];
  MD5DigestBytes(Signature, SigBytes);

  TDataHeader H;
  H.VersionNum = 6;
  H.FileSignature = Signature;
  H.RecordLength = 0x1234;
  H.FieldCount = 1024;
  H.LastUpdated = 1.5;
  H.LocaleID = 0x00010409;
  uint8_t Bytes[512];
  StoreRecord(H, Bytes);
  EXPECT_EQ(Bytes[8], 6);
  EXPECT_EQ(std::memcmp(Bytes + 9, SigBytes, 16), 0);
  // 0x1234 puts 0x34 at 45 and 0x12 at 46; the count 1024 is 0x0400, so 0x00 and 0x04 follow.
  EXPECT_EQ(Bytes[45], 0x34);
  EXPECT_EQ(Bytes[46], 0x12);
  EXPECT_EQ(Bytes[47], 0x00);
  EXPECT_EQ(Bytes[48], 0x04);
  EXPECT_EQ(Bytes[189], 0x09);
  EXPECT_EQ(Bytes[191], 0x01);

  TDataHeader Back;
  ASSERT_TRUE(LoadRecord(Back, Bytes, sizeof(Bytes), 0));
  EXPECT_TRUE(MD5DigestCompare(Back.FileSignature, Signature));
  EXPECT_EQ(Back.FieldCount, 1024);
  EXPECT_EQ(Back.LastUpdated, 1.5);

  // A record that does not lie wholly inside the buffer is refused.
  TRecordHeader R;
  R.ID = 77;
  // The record header takes 25 bytes: offset 488 leaves 24, one too few, while 487 leaves exactly
  // enough.
  EXPECT_FALSE(LoadRecord(R, Bytes, sizeof(Bytes), 512 - 24));
  // Adding 25 to this offset wraps round to 24, so a bounds check on the plain sum would let it
  // through.
  EXPECT_FALSE(LoadRecord(R, Bytes, sizeof(Bytes), SIZE_MAX));
  // A refused load leaves the target as it was.
  EXPECT_EQ(R.ID, 77);
  EXPECT_TRUE(LoadRecord(R, Bytes, sizeof(Bytes), 512 - 25));
  EXPECT_FALSE(StoreRecord(R, Bytes, 24, 0));

  TIndexDefinition I;
  I.KeyFieldCount = 2;
  I.KeyFields[0] = RecordIDFieldNum;
  I.KeyFields[1] = 0x0203;
  I.KeyDescendingFields[1] = 1;
  uint8_t IBytes[768];
  StoreRecord(I, IBytes);
  // Key field numbers take two bytes each from 259, so entry 1 starts at 261. The descending flags
  // take one byte each, which puts flag 1 at 132.
  EXPECT_EQ(IBytes[259], 0xFF);
  EXPECT_EQ(IBytes[260], 0xFF);
  EXPECT_EQ(IBytes[261], 0x03);
  EXPECT_EQ(IBytes[262], 0x02);
  EXPECT_EQ(IBytes[132], 1);
}

TEST(RecordsTest, StoredNumbersReadAndWriteLikeNumbers) {
  TDataHeader H;
  H.UpdateStamp = 0xFFFFFFFFu;
  H.UpdateStamp++;  // the counter wraps
  EXPECT_EQ(H.UpdateStamp, 0u);
  ++H.UpdateStamp;
  H.RecordCount = 10;
  H.RecordCount -= 3;
  H.RecordLength += 8;
  EXPECT_EQ(H.UpdateStamp, 1u);
  EXPECT_EQ(H.RecordCount, 7);
  // The explicit type makes both arguments convert; the wrapper and an int literal would not
  // deduce to one type. The 8 also shows that RecordLength started at zero.
  EXPECT_EQ(std::max<uint16_t>(H.RecordLength, 4), 8);
  const LEWord& Ref = H.FieldCount;  // a reference to a stored field is sound
  H.FieldCount = 0x0201;
  EXPECT_EQ(Ref, 0x0201);
  EXPECT_EQ(Ref.Bytes[0], 0x01);
  EXPECT_EQ(Ref.Bytes[1], 0x02);
  H.LastUpdated = -2.25;
  double D = H.LastUpdated;
  EXPECT_EQ(D, -2.25);
}

TEST(RecordsTest, SetsHoldTheirMembersAtFixedBits) {
  TCharSet S{'A', 0, 255};
  S.IncludeRange(1, 3);
  // Member N is bit N % 8 of byte N / 8: 'A' is 65, so byte 8, bit 1. Members 0 to 3 fill the low
  // half of byte 0, and 255 is the top bit of byte 31.
  EXPECT_EQ(S.Bits['A' / 8], 1u << ('A' % 8));
  EXPECT_EQ(S.Bits[0], 0x0F);
  EXPECT_EQ(S.Bits[31], 0x80);
  EXPECT_TRUE(S.Contains('A'));
  // Where char is signed this is -1, so it has to be taken as 255 before it picks a byte.
  EXPECT_TRUE(S.Contains(char(0xFF)));
  EXPECT_FALSE(S.Contains('B'));
  S.Exclude('A');
  EXPECT_FALSE(S.Contains('A'));

  TLockStates L{lsReadLocked, lsTransLocked};
  EXPECT_EQ(L.Bits, 0x05);
  EXPECT_FALSE(L.Contains(lsWriteLocked));
  L.Exclude(lsReadLocked);
  EXPECT_EQ(L.Bits, 0x04);

  TWordBitsSet W{0, 31};
  EXPECT_EQ(W.Bits, 0x80000001u);
  // Shifting a 32-bit word by 32 is undefined in C++, and where the count wraps it would hit bit
  // 0, which is already set here.
  W.Include(32);  // outside the word: never a member
  EXPECT_EQ(W.Bits, 0x80000001u);
  EXPECT_FALSE(W.Contains(32));
}

TEST(RecordsTest, StopWordsInTheirFixedOrder) {
  std::string Joined;
  // Joining the words checks spelling, count and order in one comparison; each brings a space, so
  // the expected text ends in one.
  for (std::string_view W : DefaultStopWords) Joined.append(W).append(" ");
  EXPECT_EQ(Joined,
            "A AN AND BE FOR HOW IN IS IT OF ON OR THAT THE THIS TO WAS WHAT WHEN WHICH WHY WILL ");
}

// An enumerator added in the middle without its own number shifts those after it, which these
// samples would reveal.
TEST(RecordsTest, OperatorCodesKeepTheirValues) {
  EXPECT_EQ(eoCONST, 14);
  EXPECT_EQ(eoCAST, 50);
  EXPECT_EQ(eoTRUNCATE, 93);
  EXPECT_EQ(eoCUSTOMFUNC, 98);
  EXPECT_EQ(eoLIST, 109);
  EXPECT_EQ(etFUNC, 8);
  EXPECT_EQ(pmAllowTableQualifier, 5);
  EXPECT_EQ(rcList, 9);
  EXPECT_EQ(mtExceptAll, 6);
}

}  // namespace
}  // namespace qorvel
