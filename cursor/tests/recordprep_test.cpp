// New records from defaults, the validity checks, auto-increment values,
// record IDs, the record hash and the caller's copy of the current record.
#include <cmath>
#include <cstring>
#include <memory>

#include "cursor/tests/cursorpeer.h"
#include "cursor/tests/typedtable.h"
#include "foundation/textformats.h"
#include "host/datetime.h"

namespace qorvel {
namespace {

// Drives the steps a record passes through before it is stored: InitRecord fills defaults,
// CheckRecordValidity raises on the first field that breaks a rule, SetAutoIncFields and
// SetRecordID number the record, and CalcRecordHash gives the digest used to notice changes. The
// tests call these directly on plain byte buffers of the cursor's record size, so no record needs
// to be posted. The last test reads records of a filled table and shows the hash at work when a
// caller locks one.
class CursorRecordPrepTest : public TTypedTableTest {
protected:
  // The cursor goes first, so that it is closed before the base fixture takes down what it was
  // opened on.
  void TearDown() override {
    C.reset();
    TTypedTableTest::TearDown();
  }
  std::unique_ptr<TDataCursor> C;
};

TEST_F(CursorRecordPrepTest, DefaultsFillANewRecord) {
  TFieldDefinition Guid = Field("Guid", QORVEL_STRING, 39);
  Guid.Default = "current_guid";
  TFieldDefinition Stamp = Field("Stamp", QORVEL_TIMESTAMP, 8);
  Stamp.Default = "CURRENT_DATE";
  TFieldDefinition Count = Field("Count", QORVEL_INTEGER, 4);
  Count.Default = "42";
  TFieldDefinition Flag = Field("Flag", QORVEL_BOOLEAN, 2);
  Flag.Default = "true";
  TFieldDefinition Raw = Field("Raw", QORVEL_BYTES, 4);
  Raw.Default = "ab";
  CreateTyped("d", {Guid, Stamp, Count, Flag, Raw, Field("Plain", QORVEL_INTEGER, 4)});
  C.reset(NewCursor(Db, "d"));
  std::vector<uint8_t> A(TDataCursorTestPeer::RecordSize(*C)), B(TDataCursorTestPeer::RecordSize(*C));
  // Two records from the same definitions show that the GUID default is worked out anew for each
  // InitRecord call and not once for the table.
  C->InitRecord(A.data());
  C->InitRecord(B.data());
  char G1[39] = {}, G2[39] = {};
  bool Blank = true;
  C->GetField(1, A.data(), G1, Blank, 39);
  EXPECT_FALSE(Blank);
  C->GetField(1, B.data(), G2, Blank, 39);
  EXPECT_GE(std::strlen(G1), 32u);
  EXPECT_STRNE(G1, G2);
  double S = 0;
  C->GetField(2, A.data(), &S, Blank);
  // A day has 86400000 milliseconds, so a remainder of 0 means the stamp holds midnight:
  // CURRENT_DATE leaves no time of day even in a timestamp field.
  EXPECT_EQ(std::fmod(S, 86400000.0), 0.0);
  EXPECT_EQ(S, DateTimeToStoredTimeStamp(std::floor(Now())));
  int32_t V = 0;
  C->GetField(3, A.data(), &V, Blank);
  EXPECT_EQ(V, 42);
  uint16_t F = 0;
  C->GetField(4, A.data(), &F, Blank);
  EXPECT_EQ(F, 1);
  // Raw has the default "ab" and still reads as not set, just like Plain, which has no default at
  // all.
  EXPECT_FALSE(C->GetField(5, A.data(), &V, Blank));
  EXPECT_FALSE(C->GetField(6, A.data(), &V, Blank));
}

TEST_F(CursorRecordPrepTest, RequiredMinimumAndMaximumRaiseOnTheFirstOffendingField) {
  TFieldDefinition Name = Field("Name", QORVEL_STRING, 9);
  Name.Minimum = "B";
  TFieldDefinition Count = Field("Count", QORVEL_INTEGER, 4);
  Count.Minimum = "5";
  Count.Maximum = "10";
  TFieldDefinition Flag = Field("Flag", QORVEL_BOOLEAN, 2);
  Flag.Minimum = "false";
  TFieldDefinition Need = Field("Need", QORVEL_INTEGER, 4);
  Need.Required = 1;
  CreateTyped("v", {Name, Count, Flag, Need});
  C.reset(NewCursor(Db, "v"));
  std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(*C));
  auto Check = [&] { return ErrorOf([&] { C->CheckRecordValidity(R.data()); }); };
  // A never-set string sorts below "B".
  EXPECT_EQ(Check(), QORVEL_MINVALERR);
  C->PutField(1, R.data(), "Carl", false, false);
  // A null integer passes its bounds; the required field does not.
  EXPECT_EQ(Check(), QORVEL_REQDERR);
  const int32_t One = 1;
  C->PutField(4, R.data(), &One, false, false);
  EXPECT_EQ(Check(), 0);
  // Both bounds are inclusive: with 5 to 10 allowed, 5 and 10 pass, while 4 and 11 raise the
  // minimum and the maximum error.
  const struct {
    int32_t Count;
    uint16_t Code;
  } Cases[] = {{4, QORVEL_MINVALERR}, {5, 0}, {10, 0}, {11, QORVEL_MAXVALERR}};
  for (const auto& Case : Cases) {
    C->PutField(2, R.data(), &Case.Count, false, false);
    EXPECT_EQ(Check(), Case.Code) << Case.Count;
  }
  // The last case left 11 in Count. It has to go back inside its bounds, because Count is checked
  // before Flag and would raise its own error first.
  const int32_t Seven = 7;
  C->PutField(2, R.data(), &Seven, false, false);
  const uint16_t True = 1;
  C->PutField(3, R.data(), &True, false, false);
  EXPECT_EQ(Check(), QORVEL_MINVALERR);
}

TEST_F(CursorRecordPrepTest, AutoIncrementAndRecordIDsCountAndWrap) {
  CreateTyped("a", {Field("Auto", QORVEL_INTEGER, 4, QORVEL_AUTOINC)});
  C.reset(NewCursor(Db, "a", true));
  std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(*C));
  C->SetLastAutoIncID(6);
  C->SetAutoIncFields(R.data(), false);
  int32_t V = 0;
  bool Blank = true;
  C->GetField(1, R.data(), &V, Blank);
  EXPECT_EQ(V, 7);
  EXPECT_EQ(C->GetLastAutoIncID(), 6);
  // The flag decides whether the counter moves. The call with false put 7 in the record and left
  // the counter at 6; this one stores 7 in the cursor and in the session.
  C->SetAutoIncFields(R.data(), true);
  EXPECT_EQ(C->GetLastAutoIncID(), 7);
  EXPECT_EQ(C->GetDataSession()->FSessionLastAutoInc, 7u);
  // A value of the caller's stays.
  const int32_t Mine = 100;
  C->PutField(1, R.data(), &Mine, false, false);
  C->SetAutoIncFields(R.data(), false);
  C->GetField(1, R.data(), &V, Blank);
  EXPECT_EQ(V, 100);
  // The counter wraps from the largest value to 1.
  std::vector<uint8_t> N(TDataCursorTestPeer::RecordSize(*C));
  // N is a fresh buffer because R still holds 100, which would be kept. One past 2147483647 does
  // not fit a signed 32-bit integer, so counting restarts at 1.
  C->SetLastAutoIncID(2147483647);
  C->SetAutoIncFields(N.data(), false);
  C->GetField(1, N.data(), &V, Blank);
  EXPECT_EQ(V, 1);
  C->SetAutoIncFields(N.data(), true);
  EXPECT_EQ(C->GetLastAutoIncID(), 1);
  C->SetLastRecordID(2147483647);
  C->SetRecordID(N.data(), false);
  EXPECT_EQ(TDataCursor::GetRecordID(N.data()), 1);
  EXPECT_EQ(C->GetLastRecordID(), 2147483647);
  C->SetLastRecordID(3);
  // An ID already in the record is kept, and with true the counter follows it: it goes from 3
  // straight to 9, not to 4.
  TDataCursor::PutRecordID(9, N.data());
  C->SetRecordID(N.data(), true);
  EXPECT_EQ(C->GetLastRecordID(), 9);
}

TEST_F(CursorRecordPrepTest, HashCoversStoredBytesButNotBlobsOrHiddenFields) {
  CreateTyped("plain", {Field("Count", QORVEL_INTEGER, 4), Field("Name", QORVEL_STRING, 9)});
  CreateTyped("blob", {Field("Count", QORVEL_INTEGER, 4), Field("Notes", QORVEL_BLOB, 8)});
  std::unique_ptr<TDataCursor> P(NewCursor(Db, "plain"));
  C.reset(NewCursor(Db, "blob"));
  std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(*P)), S(TDataCursorTestPeer::RecordSize(*C));
  const int32_t V = 5;
  P->PutField(1, R.data(), &V, false, false);
  const TMD5Digest Before = P->CalcRecordHash(R.data());
  // The header is not hashed.
  TDataCursor::PutRecordID(12, R.data());
  EXPECT_TRUE(MD5DigestCompare(Before, P->CalcRecordHash(R.data())));
  P->PutField(2, R.data(), "x", false, false);
  EXPECT_FALSE(MD5DigestCompare(Before, P->CalcRecordHash(R.data())));
  C->PutField(1, S.data(), &V, false, false);
  const TMD5Digest BlobBefore = C->CalcRecordHash(S.data());
  const int32_t Block = 17;
  C->PutField(2, S.data(), &Block, false, false);
  // Sets the field's flag byte by hand. Neither this byte nor the block number 17 may change the
  // hash, while the integer changed below must.
  S[C->GetFieldDefinitionByPos(2)->Offset] = 1;
  EXPECT_TRUE(MD5DigestCompare(BlobBefore, C->CalcRecordHash(S.data())));
  const int32_t W = 6;
  C->PutField(1, S.data(), &W, false, false);
  EXPECT_FALSE(MD5DigestCompare(BlobBefore, C->CalcRecordHash(S.data())));
  P.reset();
}

TEST_F(CursorRecordPrepTest, CurrentRecordCopiesAndEditCheck) {
  CreateTable(Db, "c", {});
  Fill(Db, "c", Numbers(5));
  C.reset(NewCursor(Db, "c"));
  // The 0xEE filler makes the clearing visible: at the beginning of the table there is no current
  // record, and the buffer comes back zeroed.
  std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(*C), 0xEE);
  C->SetToBegin();
  EXPECT_EQ(C->GetCurrentRecord(R.data(), false), QORVEL_BOF);
  EXPECT_EQ(R[30], 0);
  ASSERT_TRUE(C->SetToRecordNumber(2));
  EXPECT_EQ(C->GetCurrentRecord(R.data(), false), 0);
  EXPECT_EQ(std::memcmp(R.data(), TDataCursorTestPeer::CurrentRecord(*C)->Data(), TDataCursorTestPeer::RecordSize(*C)),
            0);
  // Locking with the same hash keeps the lock; a changed hash raises 8708
  // and leaves no lock behind.
  EXPECT_EQ(C->GetCurrentRecord(R.data(), true), 0);
  EXPECT_TRUE(C->RecordIsLocked());
  C->UnlockRecord(C->GetPhysicalRecordNumber(), false);
  R[10] ^= 0xFF;
  EXPECT_EQ(ErrorOf([&] { C->GetCurrentRecord(R.data(), true); }), QORVEL_KEYORRECDELETED);
  EXPECT_FALSE(C->RecordIsLocked());
  std::vector<uint8_t> Clone(TDataCursorTestPeer::RecordSize(*C));
  EXPECT_EQ(C->CloneCurrentRecord(Clone.data()), 0);
  EXPECT_EQ(std::memcmp(Clone.data() + IntOffset, TDataCursorTestPeer::CurrentRecord(*C)->Data() + IntOffset, 5), 0);
  // A clone takes over the field values but not the identity of its source, so its record ID is 0.
  EXPECT_EQ(TDataCursor::GetRecordID(Clone.data()), 0);
}

}  // namespace
}  // namespace qorvel
