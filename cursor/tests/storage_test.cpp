// Storage access of the cursor: free chains, record headers, the B-tree
// path, computed fields through the evaluation interface, and the data
// header of an open or closed table in the current and the old format.
#include <cstring>

#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/files/enginefile.h"
#include "expr/exptoken.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "foundation/md5.h"
#include "foundation/numbers.h"
#include "foundation/storedvalue.h"

namespace qorvel {
namespace {

class CursorStorageTest : public TCursorTest {};

// Each record obtained from the cursor is handed back with PutRecord, even before the same record
// is fetched again through the free chain.
TEST_F(CursorStorageTest, FreeingTheOnlyRecordMakesItTheChainHeadAndTakingItEmptiesTheChain) {
  CreateTable(Db, "t", {});
  Fill(Db, "t", Numbers(1));
  TDataCursor* C = NewCursor(Db, "t", true);
  TRecord* R = nullptr;
  ASSERT_TRUE(C->GetRecord(1, false, ReadAheadNone, R, true));
  EXPECT_EQ(TDataCursor::GetRecordNo(R->Data()), 1);
  // No record was free before, so record 1 gets 0 as its next free number, which ends the chain,
  // and the cursor's chain head becomes 1.
  C->SetNextFreeRecord(R);
  EXPECT_EQ(R->GetStatus(), 1);
  EXPECT_EQ(R->GetNextFreeNumber(), 0);
  EXPECT_EQ(C->GetNextFreeRecordNumber(), 1);
  C->PutRecord(R);
  TRecord* Again = nullptr;
  ASSERT_TRUE(C->GetNextFreeRecord(Again));
  EXPECT_EQ(Again->Number(), 1);
  EXPECT_EQ(C->GetNextFreeRecordNumber(), 2);  // empty chain: the next record at the end
  C->PutRecord(Again);
  delete C;
}

TEST_F(CursorStorageTest, CountersWrapAndTheIndexLevelStaysWithinItsBounds) {
  CreateTable(Db, "t", {});
  TDataCursor* C = NewCursor(Db, "t", true);
  // 2147483647 is the largest signed 32-bit value. The next ID starts again at 1 instead of
  // overflowing to a negative number, and 0 is not handed out. The BLOB signature below wraps the
  // same way.
  C->SetLastRecordID(2147483647);
  EXPECT_EQ(C->GetNextRecordID(), 1);
  C->SetLastBlobSignature(2147483647);
  EXPECT_EQ(C->GetNextBlobSignature(), 1);
  TDataCursorTestPeer::CurIndexLevel(*C) = 1;
  C->DecCurIndexLevel();
  EXPECT_EQ(TDataCursorTestPeer::CurIndexLevel(*C), 1);
  // Starting at level 1, the loop makes MaxIndexLevels - 1 steps and lands exactly on the limit,
  // so the one further step after it is the first that must raise the error.
  for (int I = 1; I < MaxIndexLevels; ++I) C->IncCurIndexLevel();
  EXPECT_EQ(TDataCursorTestPeer::CurIndexLevel(*C), MaxIndexLevels);
  EXPECT_EQ(ErrorOf([&] { C->IncCurIndexLevel(); }), QORVEL_INDEXCORRUPT);
  uint8_t Buffer[64] = {};
  // Both numbers go into the same buffer before either is read back, so the test would notice if
  // their places in the record header overlapped.
  TDataCursor::PutRecordID(1234, Buffer);
  TDataCursor::PutRecordNo(77, Buffer);
  EXPECT_EQ(TDataCursor::GetRecordID(Buffer), 1234);
  EXPECT_EQ(TDataCursor::GetRecordNo(Buffer), 77);
  delete C;
}

// Doubles field 1 into the computed field, reading it through the cursor's
// callback as the evaluator will.
class TDoubling : public TExpressionEvaluation {
public:
  // The local token carries only a field number and a type. The callback fills in its value and
  // null flag from RecordBuffer, and the doubled result goes into Tree, from which the cursor
  // fills the computed field.
  void EvaluateExpressionToken(TExpToken* Tree, uint8_t* RecordBuffer, void* ClientData,
                               pEvaluateFieldCallback FieldCallback, int32_t) override {
    TExpToken Field;
    Field.FFieldNumber = 1;
    Field.FDataType = QORVEL_INTEGER;
    FieldCallback(ClientData, RecordBuffer, &Field);
    int32_t V = 0;
    std::memcpy(&V, Field.Value(), 4);
    V *= 2;
    Tree->SetDataSize(4);
    std::memcpy(Tree->Value(), &V, 4);
    // The null flag is taken over from the source field, so a null ID gives a null result whatever
    // number was computed above.
    Tree->FIsNull = Field.FIsNull;
    ++Calls;
  }
  // Counts the evaluations, so that a test can tell a skipped calculation from one that gave the
  // same result.
  int Calls = 0;
};

TEST_F(CursorStorageTest, ComputedFieldsAreEvaluatedThroughTheInstalledEvaluation) {
  CreateTable(Db, "t", {});
  Fill(Db, "t", {{false, 21, "x"}, {true, 0, "y"}});
  TDataCursor* C = NewCursor(Db, "t");
  TDoubling Fake;
  // The call returns the evaluation it replaces. That one is put back at the end of the test,
  // because Fake lives only on this test's stack.
  TExpressionEvaluation* Previous = SetExpressionEvaluation(&Fake);
  TExpToken Tree;
  // The list counts from 0, so entry 1 is the text field with number 2. It becomes a computed
  // integer but keeps its place in the record, which is why the result is looked for at
  // TextOffset.
  TFieldDefinition& Computed = *TDataCursorTestPeer::FieldDefinitions(*C)[1];
  Computed.ExpressionField = 1;
  Computed.DataType = QORVEL_INTEGER;
  Computed.DataSize = 4;
  // The definition only borrows this token, which is a local of the test. The pointer is cleared
  // before the cursor is deleted, so that nothing in the cursor still refers to it.
  Computed.ExpressionTokens = &Tree;
  TDataCursorTestPeer::HasExpressionFields(*C) = true;
  uint8_t* Record = TDataCursorTestPeer::CurrentRecord(*C)->Data();
  WriteRow(Record, {false, 21, "x"});
  C->CalculateExpressionFields(Record);
  int32_t V = 0;
  // The byte at TextOffset is the null flag, 1 for a value and 0 for null, and the four value
  // bytes follow it. ID is 21 here, so the field must hold 42.
  std::memcpy(&V, Record + TextOffset + 1, 4);
  EXPECT_EQ(V, 42);
  EXPECT_EQ(Record[TextOffset], 1);
  WriteRow(Record, {true, 0, "y"});
  C->CalculateExpressionFields(Record);
  EXPECT_EQ(Record[TextOffset], 0);
  // A field read while already calculating keeps the token as it was.
  TDataCursorTestPeer::CalculatingFields(*C) = true;
  TExpToken Probe;
  Probe.FFieldNumber = 1;
  Probe.FDataType = QORVEL_INTEGER;
  Probe.FIsNull = true;
  EXPECT_TRUE(C->EvaluateCalculatedFieldData(Record, &Probe));
  EXPECT_TRUE(Probe.FIsNull);
  C->CalculateExpressionFields(Record);
  // The two rows above caused one evaluation each. The third CalculateExpressionFields ran while
  // CalculatingFields was set and added none, which is the guard against a calculation starting
  // itself again.
  EXPECT_EQ(Fake.Calls, 2);
  TDataCursorTestPeer::CalculatingFields(*C) = false;
  SetExpressionEvaluation(Previous);
  Computed.ExpressionTokens = nullptr;
  delete C;
}

// The same computation as in the test before, but with a real expression tree: the parser builds
// it, the verifier ties the name ID to a field, and the evaluation that is already installed works
// it out.
TEST_F(CursorStorageTest, ComputedFieldsAreEvaluatedByTheExpressionEvaluator) {
  CreateTable(Db, "t", {});
  TDataCursor* C = NewCursor(Db, "t");
  TExpressionParser Parser(nullptr);
  Parser.FErrorCode = 10051;
  Parser.FErrorContext = "computed field";
  Parser.SetExpression("ID * 2", 1, 1);
  Parser.NextToken();
  TExpToken* Tree = Parser.ParseExpression1(TParseOptions{});
  TExpressionVerifier Verifier(nullptr);
  Verifier.FErrorCode = 10051;
  Verifier.FErrorContext = "computed field";
  // The parsed tree knows the field only by name. The callback supplies the number, type and size
  // that reading the record needs, and returns false for a name it does not know.
  Verifier.SetFieldCallback(nullptr, [](void*, TExpToken* Field) {
    if (Field->FFieldName != "ID") return false;
    Field->FFieldNumber = 1;
    Field->FDataType = QORVEL_INTEGER;
    Field->SetDataSize(4);
    return true;
  });
  // Verification comes before the tree is attached to the field definition, since the evaluation
  // finds its field by the number that the callback sets here.
  Verifier.VerifyExpression(Tree, false, false);
  TFieldDefinition& Computed = *TDataCursorTestPeer::FieldDefinitions(*C)[1];
  Computed.ExpressionField = 1;
  Computed.DataType = QORVEL_INTEGER;
  Computed.DataSize = 4;
  Computed.ExpressionTokens = Tree;
  TDataCursorTestPeer::HasExpressionFields(*C) = true;
  uint8_t* Record = TDataCursorTestPeer::CurrentRecord(*C)->Data();
  WriteRow(Record, {false, 21, "x"});
  C->CalculateExpressionFields(Record);
  int32_t V = 0;
  std::memcpy(&V, Record + TextOffset + 1, 4);
  EXPECT_EQ(V, 42);
  EXPECT_EQ(Record[TextOffset], 1);
  // The pointer is cleared before the tree is freed, otherwise the cursor's definition would be
  // left pointing at released tokens.
  Computed.ExpressionTokens = nullptr;
  FreeExpressionTokens(Tree);
  delete C;
}

TEST_F(CursorStorageTest, AMemoTokenFromANullOrEmptyBlobHoldsAnEmptyText) {
  CreateTable(Db, "t", {});
  TDataCursor* C = NewCursor(Db, "t");
  uint8_t* Record = TDataCursorTestPeer::CurrentRecord(*C)->Data();
  // The row's fourth value decides the null flag. In both passes the token must hold one zero
  // byte, so its value can be read as an empty C string without looking at the flag first.
  for (bool Null : {true, false}) {
    WriteRow(Record, {false, 1, "", Null});
    TExpToken Memo;
    Memo.FFieldNumber = 2;
    Memo.FDataType = QORVEL_BLOB;
    Memo.FSubType = QORVEL_MEMO;
    EXPECT_TRUE(C->EvaluateCalculatedFieldData(Record, &Memo));
    EXPECT_EQ(Memo.FIsNull, Null);
    EXPECT_EQ(Memo.DataSize(), 1);
    EXPECT_EQ(Memo.Value()[0], 0);
  }
  delete C;
}

// A field token names its field by number: each table field is read from
// its own place, and a number no field has is refused.
TEST_F(CursorStorageTest, AFieldTokenReadsTheFieldOfItsNumber) {
  CreateTable(Db, "t", {});
  TDataCursor* C = NewCursor(Db, "t");
  uint8_t* Record = TDataCursorTestPeer::CurrentRecord(*C)->Data();
  WriteRow(Record, {false, 4711, "named"});
  TExpToken Text, Number, Missing;
  Text.FFieldNumber = 2;
  Text.FDataType = QORVEL_STRING;
  Number.FFieldNumber = 1;
  Number.FDataType = QORVEL_INTEGER;
  Missing.FFieldNumber = 3;
  Missing.FDataType = QORVEL_INTEGER;
  auto IntOf = [](TExpToken& T) {
    int32_t V = 0;
    std::memcpy(&V, T.Value(), 4);
    return V;
  };
  EXPECT_TRUE(C->EvaluateCalculatedFieldData(Record, &Text));
  EXPECT_STREQ(reinterpret_cast<const char*>(Text.Value()), "named");
  EXPECT_TRUE(C->EvaluateCalculatedFieldData(Record, &Number));
  EXPECT_EQ(IntOf(Number), 4711);
  EXPECT_EQ(TDataCursorTestPeer::DataTable(*C)->GetFieldDefinitionByNumber(2)->FieldPos, 2);
  // The table has only fields 1 and 2, so number 3 must raise an error and not read some other
  // place in the record.
  EXPECT_EQ(ErrorOf([&] { C->EvaluateCalculatedFieldData(Record, &Missing); }), QORVEL_INVALIDFIELDNAME);
  // The record ID stands in the header with no null flag before it.
  TExpToken ID;
  ID.FFieldNumber = RecordIDFieldNum;
  ID.FDataType = QORVEL_INTEGER;
  const int32_t Stored = 815;
  // The ID is written straight into the header at byte 5, so no record has to be stored. As no
  // flag byte belongs to it, the token must come back as not null.
  std::memcpy(Record + 5, &Stored, 4);
  EXPECT_TRUE(C->EvaluateCalculatedFieldData(Record, &ID));
  EXPECT_FALSE(ID.FIsNull);
  EXPECT_EQ(IntOf(ID), 815);
  delete C;
}

// The helpers work on the table's files directly, past any cursor, so a test can put a header on
// disk that the engine would not write itself.
class CursorHeaderTest : public TCursorTest {
protected:
  void WriteFile(const std::string& Name, const void* Bytes, size_t Size) {
    TEngineFile F;
    F.SetFileName(Dir + Name);
    F.CreateFile();
    F.WriteAt(0, Bytes, int32_t(Size));
    F.CloseFile();
  }
  // Overwrites Size bytes in place at Offset. The file must already exist, and the bytes around
  // the patch stay as they were.
  void Patch(const std::string& Name, int64_t Offset, const void* Bytes, int32_t Size) {
    TEngineFile F;
    F.SetFileName(Dir + Name);
    F.OpenFile();
    F.WriteAt(Offset, Bytes, Size);
    F.CloseFile();
  }
  // Every call makes a new cursor that is not opened, so the header has to come from disk each
  // time. The result is 0 when the header is accepted.
  uint16_t HeaderError(const std::string& Table) {
    TDataCursor C(Db, false);
    C.SetTableName(Table);
    TDataHeader H;
    std::string P;
    return ErrorOf([&] { C.GetDataHeader(H, P); });
  }
};

TEST_F(CursorHeaderTest, AClosedTableHeaderIsReadFromDiskAndItsSignatureChecked) {
  CreateTable(Db, "h", {});
  TDataCursor C(Db, false);
  C.SetTableName("h");
  TDataHeader H;
  // The variable starts with a leftover text, so finding it empty afterwards proves that
  // GetDataHeader clears it for a table without encryption.
  std::string Password = "stale";
  C.GetDataHeader(H, Password);
  EXPECT_EQ(H.VersionNum, 6);
  EXPECT_EQ(int(H.FieldCount), 2);
  EXPECT_TRUE(Password.empty());
  EXPECT_EQ(C.GetIndexPageSize(), 1024);
  EXPECT_EQ(C.GetBlobBlockSize(), 512);
  EXPECT_EQ(C.GetUserMajorVersion(), 1);
  // The stored format number and the version shown to users differ: 6 is shown as 4.00, and the
  // old format 4 in the next test as 2.00.
  EXPECT_EQ(C.GetVersionNum(), "4.00");

  const TMD5Digest Default = MD5String(DefaultEngineSignature);
  // The signature is a 16-byte MD5 digest starting at byte 9, right after the version number in
  // byte 8. The digest of DefaultEngineSignature is accepted.
  Patch("h.dat", 9, &Default, 16);
  EXPECT_EQ(HeaderError("h"), 0);
  const uint8_t Garbage[16] = {1, 2, 3};
  Patch("h.dat", 9, Garbage, 16);
  EXPECT_EQ(HeaderError("h"), QORVEL_BADSIGNATURE);
  const uint8_t Newer = 7;
  Patch("h.dat", 8, &Newer, 1);
  EXPECT_EQ(HeaderError("h"), QORVEL_BADSIGNATURE);
  // Three bytes cannot hold a version and a signature. Such a file is reported as having a bad
  // signature, not as a read failure.
  WriteFile("tiny.dat", "abc", 3);
  EXPECT_EQ(HeaderError("tiny"), QORVEL_BADSIGNATURE);
}

TEST_F(CursorHeaderTest, AnOldHeaderComesBackInTheCurrentForm) {
  for (bool Encrypted : {false, true}) {
    TV123DataHeader Old;
    Old.VersionNum = 4;
    Old.LastRecordID = 17;
    Old.FieldCount = 3;
    Old.BlobBlockSize = 300;
    Old.LanguageID = 0x0409;
    Old.SortID = 0;
    Old.Description = "Old table";
    Old.Encrypted = Encrypted ? 1 : 0;
    Old.Password = "pw";
    uint8_t Bytes[sizeof(TV123DataHeader)];
    StoreRecord(Old, Bytes);
    if (Encrypted) {
      // Only the bytes after the first byte of each text field are encrypted. Each call starts
      // again from the same two seeds, so either field can be decrypted without the other.
      V123EncryptBuffer(Bytes + offsetof(TV123DataHeader, Description) + 1, 50, V123HeaderFirstSeed,
                        V123HeaderSecondSeed);
      V123EncryptBuffer(Bytes + offsetof(TV123DataHeader, Password) + 1, 15, V123HeaderFirstSeed,
                        V123HeaderSecondSeed);
    }
    WriteFile("old.dat", Bytes, sizeof(Bytes));
    TDataCursor C(Db, false);
    C.SetTableName("old");
    TDataHeader H;
    std::string Password;
    if (Encrypted) {
      // The first read fails because the session does not know the password yet. Once it is added,
      // the same cursor reads the header.
      EXPECT_EQ(ErrorOf([&] { C.GetDataHeader(H, Password); }), QORVEL_NOTSUFFTABLERIGHTS);
      Session->AddPassword("pw");
    }
    C.GetDataHeader(H, Password);
    EXPECT_EQ(H.VersionNum, 4);
    // The test sets no page size in the old header, so 4096 comes from the conversion. The last
    // record ID 17 becomes the last autoinc ID, while VersionNum stays 4, so a caller can still
    // tell which format is on disk.
    EXPECT_EQ(int32_t(H.IndexPageSize), 4096);
    EXPECT_EQ(int32_t(H.LastAutoIncID), 17);
    EXPECT_EQ(int32_t(H.BlobBlockSize), 300);
    EXPECT_EQ(int32_t(H.LocaleID), 0x0409);
    EXPECT_EQ(H.Description.Str(), "Old table");
    EXPECT_TRUE(MD5DigestCompare(H.FileSignature, DataEngine()->FSignatureDigest));
    EXPECT_EQ(Password, Encrypted ? "pw" : "");
    EXPECT_EQ(C.GetVersionNum(), "2.00");
  }
}

TEST_F(CursorHeaderTest, AnEncryptedTableNeedsAKnownPassword) {
  TFieldDefinition Field = IntField();
  Close(Db, Db->CreateDataTable("vault", 0, 1, 0, true, "secret", "", 1024, 512, 0, 1, &Field, 0, {}, false,
                                false, false));
  // Clears whatever the session already knows, so the first read is refused. The second read
  // differs only in the password list, as HeaderError starts with a new cursor both times.
  Session->DeleteAllPasswords();
  EXPECT_EQ(HeaderError("vault"), QORVEL_NOTSUFFTABLERIGHTS);
  Session->AddPassword("secret");
  EXPECT_EQ(HeaderError("vault"), 0);
}

TEST_F(CursorHeaderTest, AnOpenCursorReadsTheSharedTablesHeaderWithoutTheFile) {
  CreateTable(Db, "h", {});
  TDataCursor* C = NewCursor(Db, "h");
  const uint8_t Garbage[16] = {9};
  // The file is damaged while the cursor has the table open. A read from disk would end in
  // QORVEL_BADSIGNATURE, so a matching signature shows that the header came from the open table.
  Patch("h.dat", 9, Garbage, 16);
  TDataHeader H;
  std::string P;
  C->GetDataHeader(H, P);
  EXPECT_TRUE(MD5DigestCompare(H.FileSignature, DataEngine()->FSignatureDigest));
  delete C;
}

}  // namespace
}  // namespace qorvel
