// Structure checks, and creating, deleting and renaming tables through the
// cursor.
#include <cerrno>
#include <memory>

#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/files/enginefile.h"
#include "foundation/faultinjection.h"

namespace qorvel {
namespace {

// Tests of the structure check start from Basic, change one thing and pass the result to Verify.
// The others call the cursor directly and then look at the files it left in the folder.
class CursorStructureTest : public TCursorTest {
protected:
  // The defaults are values that the check accepts, so a test case has to set only what it is
  // about. The 32 index slots hold the primary index in slot 0, up to 30 secondary ones from slot
  // 1, and the text index.
  struct TStructure {
    int32_t IndexPageSize = 1024;
    int32_t BlobBlockSize = 512;
    bool Encrypted = false;
    std::string Password;
    std::vector<TFieldDefinition> Fields;
    // Counts the secondary indexes only. The primary index and the text index are not included.
    int32_t Secondary = 0;
    std::vector<TIndexDefinition> Indexes = std::vector<TIndexDefinition>(32);
  };
  // Number and offset are left at 0. Verify fills in the number, and the structure check works out
  // the offset.
  static TFieldDefinition Str(const char* Name, uint16_t Length, uint8_t SubType = 0) {
    TFieldDefinition F = MakeTableField(0, Name, QORVEL_STRING, 0, 0);
    F.Length = Length;
    F.SubType = SubType;
    return F;
  }
  static TFieldDefinition Int(const char* Name) { return MakeTableField(0, Name, QORVEL_INTEGER, 0, 0); }
  static TStructure Basic() {
    TStructure S;
    S.Fields = {Int("ID"), Str("Name", 20)};
    return S;
  }
  // Fields without a number are numbered by position, and a number already set is kept, which lets
  // a case ask for a duplicate. S is passed by reference because the check writes its normalised
  // names, offsets and key sizes back into it. The result is 0 for an accepted structure.
  uint16_t Verify(TStructure& S) {
    for (size_t I = 0; I < S.Fields.size(); ++I)
      if (S.Fields[I].FieldNum == 0) S.Fields[I].FieldNum = uint16_t(I + 1);
    TDataCursor C(Db, false);
    C.SetTableName("s");
    return ErrorOf([&] {
      C.VerifyStructureInformation(0, S.Encrypted, S.Password, S.IndexPageSize, S.BlobBlockSize, 0,
                                   int32_t(S.Fields.size()), S.Fields.data(), S.Secondary, S.Indexes, false);
    });
  }
  // An index over seven text fields of 512 characters and one of
  // LastLength on 16384-byte pages.
  static void WideKey(TStructure& S, uint16_t LastLength, bool Unique) {
    static const char* const Names[] = {"W1", "W2", "W3", "W4", "W5", "W6", "W7"};
    S.IndexPageSize = 16384;
    std::vector<uint16_t> Keys;
    for (const char* Name : Names) {
      S.Fields.push_back(Str(Name, 512));
      // The field is added first, so the new size is its number counted from 1. After the two
      // fields of Basic, W1 gets number 3 and Last gets 10, the same numbers that Verify will
      // assign.
      Keys.push_back(uint16_t(S.Fields.size()));
    }
    S.Fields.push_back(Str("Last", LastLength));
    Keys.push_back(uint16_t(S.Fields.size()));
    // Each text field adds its length plus 2 to the key. Seven fields of 512 give 3598, and a last
    // one of 503 adds 505, which makes 4103. A non-unique index adds 4 bytes for the record ID:
    // 4107 is over the limit of 4106, while a last length of 502 gives exactly 4106.
    S.Secondary = 1;
    S.Indexes[1] = Index("Wide", Keys, Unique);
  }
  // Takes field numbers in key order and fills the key slots from 0 without a gap. The key size is
  // left for the structure check to work out.
  static TIndexDefinition Index(const char* Name, std::vector<uint16_t> Fields, bool Unique = true) {
    TIndexDefinition D;
    D.IndexName = Name;
    D.KeyUnique = Unique ? 1 : 0;
    for (size_t I = 0; I < Fields.size(); ++I) D.KeyFields[I] = Fields[I];
    return D;
  }
  bool FileExists(const std::string& Name) {
    TEngineFile F;
    F.SetFileName(Dir + Name);
    return F.Exists();
  }
};

TEST_F(CursorStructureTest, GoodAndRefusedStructuresWithTheirCodes) {
  // Change is a plain function pointer, so the lambdas in the table cannot capture anything and
  // must do their work through the structure they are given.
  struct TCase {
    const char* What;
    void (*Change)(TStructure&);
    uint16_t Code;
  };
  // Limits are tested from both sides where possible. On 1024-byte pages a text of 335 makes a key
  // of 335 + 1 + 1 = 337 bytes and passes, while 336 makes 338 and fails. The duplicate name case
  // shows that names are compared after trimming and without regard to case.
  const TCase Cases[] = {
      {"basic", [](TStructure&) {}, 0},
      {"blank password", [](TStructure& S) { S.Encrypted = true, S.Password = "   "; }, QORVEL_INVALIDPASSWORD},
      {"page 1023", [](TStructure& S) { S.IndexPageSize = 1016; }, QORVEL_INDEXLIMIT},
      {"blob block 60", [](TStructure& S) { S.BlobBlockSize = 60; }, QORVEL_BLOBLIMIT},
      {"no fields", [](TStructure& S) { S.Fields.clear(); }, QORVEL_FLDLIMIT},
      {"RecordID name", [](TStructure& S) { S.Fields[1].FieldName = "recORDid"; }, QORVEL_INVALIDFIELDNAME},
      {"digit first", [](TStructure& S) { S.Fields[1].FieldName = "1st"; }, QORVEL_INVALIDFIELDNAME},
      {"duplicate name", [](TStructure& S) { S.Fields[1].FieldName = " id "; }, QORVEL_INVALIDFIELDNAME},
      {"duplicate number", [](TStructure& S) { S.Fields[1].FieldNum = 1; }, QORVEL_INVALIDFLDTYPE},
      {"type 0", [](TStructure& S) { S.Fields[1].DataType = 0; }, QORVEL_INVALIDFLDTYPE},
      {"string 512", [](TStructure& S) { S.Fields[1].Length = 512; }, 0},
      {"string 513", [](TStructure& S) { S.Fields[1].Length = 513; }, QORVEL_INVALIDFLDTYPE},
      {"wide 257", [](TStructure& S) { S.Fields[1] = Str("W", 257, QORVEL_WIDECHAR); }, QORVEL_INVALIDFLDTYPE},
      {"bad default", [](TStructure& S) { S.Fields[0].Default = "abc"; }, QORVEL_INVALIDVCHKSTRUCT},
      {"compressed int", [](TStructure& S) { S.Fields[0].Compression = 1; }, QORVEL_INVALIDFLDTYPE},
      {"computed", [](TStructure& S) { S.Fields[0].ExpressionField = 1; }, QORVEL_INVALIDFLDTYPE},
      {"30 indexes",
       [](TStructure& S) {
         S.Secondary = 30;
         // All 30 indexes use the same key field. Only their names have to differ.
         for (int I = 1; I <= 30; ++I) S.Indexes[I] = Index(("I" + std::to_string(I)).c_str(), {1});
       },
       0},
      {"31 indexes", [](TStructure& S) { S.Secondary = 31; }, QORVEL_INDEXLIMIT},
      {"index name", [](TStructure& S) { S.Secondary = 1, S.Indexes[1] = Index(" ", {1}); }, QORVEL_INVALIDINDEXNAME},
      {"index twice",
       [](TStructure& S) { S.Secondary = 2, S.Indexes[1] = Index("A", {1}), S.Indexes[2] = Index("a", {2}); },
       QORVEL_INDEXEXISTS},
      {"unknown key field", [](TStructure& S) { S.Secondary = 1, S.Indexes[1] = Index("A", {9}); },
       QORVEL_INVALIDIDXDESC},
      {"key gap",
       [](TStructure& S) {
         S.Secondary = 1, S.Indexes[1] = Index("A", {1});
         // Slot 1 stays empty between two used slots. A key must fill its slots without a hole.
         S.Indexes[1].KeyFields[2] = 2;
       },
       QORVEL_INVALIDIDXDESC},
      {"blob key",
       [](TStructure& S) {
         // The BLOB field brings its own number 3, the next after the two basic fields, and the
         // index then names it as its key.
         S.Fields.push_back(MakeTableField(3, "Notes", QORVEL_BLOB, 0, 0));
         S.Secondary = 1, S.Indexes[1] = Index("A", {3});
       },
       QORVEL_SEARCHCOLREQD},
      // Page 1024: keys up to (1024 - 13) / 3 = 337 bytes.
      {"key 337", [](TStructure& S) { S.Fields[1].Length = 335, S.Secondary = 1, S.Indexes[1] = Index("A", {2}); },
       0},
      {"key 338", [](TStructure& S) { S.Fields[1].Length = 336, S.Secondary = 1, S.Indexes[1] = Index("A", {2}); },
       QORVEL_INVALIDKEY},
      {"text index on int", [](TStructure& S) { S.Indexes[TextIndexSlot].KeyFields[0] = 1; }, QORVEL_SEARCHCOLREQD},
      // Page 16384: the 4106-byte key limit holds for the key with its
      // record ID (seven 512-character fields and one of 503 take 4103).
      {"unique key 4103", [](TStructure& S) { WideKey(S, 503, true); }, 0},
      {"non-unique key 4103 + 4", [](TStructure& S) { WideKey(S, 503, false); }, QORVEL_INVALIDKEY},
      {"non-unique key 4102 + 4", [](TStructure& S) { WideKey(S, 502, false); }, 0},
  };
  for (const TCase& Case : Cases) {
    // Every case begins with a new basic structure, because both the change and the check modify
    // it.
    TStructure S = Basic();
    Case.Change(S);
    EXPECT_EQ(Verify(S), Case.Code) << Case.What;
  }
  // Normalised on the way: names trimmed and cut, offsets and key sizes.
  TStructure S = Basic();
  S.Fields[0].FieldName = "  Key  ";
  S.Fields[1].FieldName = std::string(61, 'N');
  S.Secondary = 1;
  S.Indexes[1] = Index("ByName", {2}, false);
  ASSERT_EQ(Verify(S), 0);
  EXPECT_EQ(S.Fields[0].FieldName.Str(), "Key");
  EXPECT_EQ(S.Fields[1].FieldName.Str(), std::string(60, 'N'));
  // The first field starts at byte 25 of the record. Its null flag and four value bytes take 25 to
  // 29, so the second field starts at 30.
  EXPECT_EQ(S.Fields[0].Offset, 25);
  EXPECT_EQ(S.Fields[1].Offset, 30);
  // The test left slot 0 blank. The check itself makes it the primary index over the record ID.
  EXPECT_EQ(S.Indexes[0].KeySize, 5);
  EXPECT_EQ(S.Indexes[0].KeyFields[0], RecordIDFieldNum);
  // A text of 20 characters takes 21 bytes, its null flag 1, and the record ID of a non-unique
  // index 4, which gives 26.
  EXPECT_EQ(S.Indexes[1].KeySize, 21 + 1 + 4);
  EXPECT_EQ(S.Indexes[TextIndexSlot].IndexName.Str(), "Sys Text");
}

TEST_F(CursorStructureTest, DefinitionComparisonsRenumberingAndFieldMapping) {
  TFieldDefinition A = Int("A"), B = Int("A");
  A.FieldNum = B.FieldNum = 1;
  EXPECT_FALSE(TDataCursor::FieldDefinitionHasChanged(A, B));
  // A new name alone does not count as a changed definition, whereas a different subtype below
  // does.
  B.FieldName = "Renamed";
  B.Default = "";
  A.Default = "";
  EXPECT_FALSE(TDataCursor::FieldDefinitionHasChanged(A, B));
  B.SubType = QORVEL_AUTOINC;
  EXPECT_TRUE(TDataCursor::FieldDefinitionHasChanged(A, B));
  // Copying A removes the differences made so far, so the next comparisons see only the minimum,
  // where case is ignored, and then the required flag.
  B = A;
  A.Minimum = "abc";
  B.Minimum = "ABC";
  EXPECT_FALSE(TDataCursor::FieldDefinitionHasChanged(A, B));
  B.Required = 1;
  EXPECT_TRUE(TDataCursor::FieldDefinitionHasChanged(A, B));

  // A table whose fields are numbered 5 and 9: renumbering gives 1 and 2,
  // and the index's key field follows.
  TFieldDefinition Fields[2] = {MakeTableField(5, "ID", QORVEL_INTEGER, 4, 25),
                                MakeTableField(9, "Code", QORVEL_INTEGER, 4, 30)};
  std::vector<TIndexDefinition> Definitions(32);
  Definitions[0] = TIndexFile::AutoPrimaryIndex();
  // Key fields are given by field number, not position, so the key says 9 although the field is
  // the second one. The key size of 5 is its null flag plus a four-byte integer.
  Definitions[1] = MakeIndex("ByCode", {{9}}, true);
  Definitions[1].KeySize = 5;
  Definitions[TextIndexSlot].IndexName = "Sys Text";
  Definitions[TextIndexSlot].KeySize = 68;
  Close(Db, Db->CreateDataTable("renum", 0, 1, 0, false, "", "", 1024, 512, 0, 2, Fields, 1, Definitions,
                                false, false, false));
  // Fields numbered out of their order fail the header check: the table is
  // opened as a structure change opens it, without the check.
  std::unique_ptr<TDataCursor> C(new TDataCursor(Db, false));
  C->SetTableName("renum");
  // Both flags are set before OpenCursor, so that the open already runs the way a structure change
  // needs it.
  TDataCursorTestPeer::Exclusive(*C) = true;
  TDataCursorTestPeer::AlteringStructure(*C) = true;
  C->OpenCursor(false, false);
  // Renumbering works on a copy here: field 9 stands at position 2, so its key entry becomes 2,
  // while the cursor's own definition still says 9.
  TIndexDefinition Copy = C->GetIndexDefinition(1);
  C->ResetIndexFieldNumbers(Copy);
  EXPECT_EQ(Copy.KeyFields[0], 2);
  // This has to come before ResetFieldNumbers. The field list passed in still carries the numbers
  // 5 and 9, and so does the index definition as long as the cursor has not been renumbered.
  EXPECT_FALSE(C->IndexDefinitionHasChanged(C->GetIndexDefinition(1), C->GetIndexDefinition(1), 2, Fields));
  C->ResetFieldNumbers();
  EXPECT_EQ(TDataCursorTestPeer::DataTable(*C)->GetFieldDefinitionByPos(2)->FieldNum, 2);
  EXPECT_EQ(C->GetIndexDefinition(1).KeyFields[0], 2);
  // The record ID has a reserved number and is not in the field list, so renumbering must leave it
  // alone.
  EXPECT_EQ(C->GetIndexDefinition(0).KeyFields[0], RecordIDFieldNum);

  // A field list installed on a cursor: computed fields go after the record.
  TFieldDefinition Mapped[2] = {MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25),
                                MakeTableField(2, "Twice", QORVEL_INTEGER, 4, 0)};
  Mapped[1].ExpressionField = 1;
  // The size is taken before the mapping, which enlarges the record. The computed field must start
  // exactly at the old end and add 5 bytes, a null flag and four value bytes.
  const uint16_t Size = TDataCursorTestPeer::RecordSize(*C);
  C->SetFieldMapping(2, Mapped);
  EXPECT_TRUE(TDataCursorTestPeer::HasExpressionFields(*C));
  EXPECT_EQ(TDataCursorTestPeer::FieldCount(*C), 2);
  EXPECT_EQ(C->GetFieldDefinitionByPos(2)->Offset, Size);
  EXPECT_EQ(TDataCursorTestPeer::RecordSize(*C), Size + 5);
  // Passes without an error because Exclusive was set before the open.
  C->CheckExclusive();
  TDataCursorTestPeer::ReadOnly(*C) = true;
  EXPECT_EQ(ErrorOf([&] { C->CheckNotReadOnly(); }), QORVEL_OSEACCES);
  TDataCursorTestPeer::ReadOnly(*C) = false;
  EXPECT_EQ(ErrorOf([&] { C->CheckNotOpen(); }), QORVEL_TABLEOPEN);
}

TEST_F(CursorStructureTest, MaxPageSizeFollowsTheLargestKey) {
  // The index is unique, so the key is the length plus 2. A length of 254 gives 256 bytes and
  // still fits 4096-byte pages, 255 gives 257 and needs 8192, 510 gives 512 and stays there, and
  // 511 gives 513 and needs 16384.
  const struct {
    uint16_t Length;
    int32_t Page;
  } Cases[] = {{254, 4096}, {255, 8192}, {510, 8192}, {511, 16384}};
  for (const auto& Case : Cases) {
    TStructure S = Basic();
    // The numbers are set by hand because this test does not go through Verify, and the index
    // refers to field 2 by its number.
    S.Fields[1].FieldNum = 2;
    S.Fields[0].FieldNum = 1;
    S.Fields[1].Length = Case.Length;
    S.Secondary = 1;
    S.Indexes[1] = Index("A", {2});
    TDataCursor C(Db, false);
    // Key: Length + 1 bytes of string, plus its null flag.
    EXPECT_EQ(C.GetMaxPageSize(2, S.Fields.data(), 1, S.Indexes), Case.Page) << Case.Length;
  }
}

TEST_F(CursorStructureTest, CreateDeleteAndRenameThroughTheCursor) {
  TStructure S = Basic();
  S.Fields[0].FieldNum = 1;
  S.Fields[1].FieldNum = 2;
  TDataCursor C(Db, false);
  C.SetTableName("made");
  EXPECT_EQ(ErrorOf([&] {
              C.CreateTable(0, 1, 0, false, "", "d", 4090, 100, 0, nullptr, {}, {}, false, 2, S.Fields.data(), 0,
                            S.Indexes, false);
            }),
            QORVEL_NEEDEXCLACCESS);
  TDataCursorTestPeer::Exclusive(C) = true;
  // The sizes are rounded up to a multiple of 8: 4090 becomes 4096 and 100 becomes 104. The last
  // argument, true here, leaves the cursor open on the new table.
  C.CreateTable(0, 1, 0, false, "", "d", 4090, 100, 0, nullptr, {}, {}, false, 2, S.Fields.data(), 0,
                S.Indexes, true);
  ASSERT_TRUE(TDataCursorTestPeer::IsOpen(C));
  EXPECT_EQ(C.GetIndexPageSize(), 4096);
  EXPECT_EQ(C.GetBlobBlockSize(), 104);
  EXPECT_EQ(TDataCursorTestPeer::FieldCount(C), 2);
  C.CloseCursor(true);
  EXPECT_EQ(ErrorOf([&] {
              C.CreateTable(0, 1, 0, false, "", "d", 1024, 512, 0, nullptr, {}, {}, false, 2, S.Fields.data(), 0,
                            S.Indexes, false);
            }),
            QORVEL_TABLEEXISTS);
  // The true before the field count allows an existing table to be replaced; with false the call
  // above was refused. The last argument is false, so the cursor ends up closed, and the new
  // description shows that the table really was replaced.
  C.CreateTable(0, 1, 0, false, "", "d2", 1024, 512, 0, nullptr, {}, {}, true, 2, S.Fields.data(), 0,
                S.Indexes, false);
  EXPECT_FALSE(TDataCursorTestPeer::IsOpen(C));
  EXPECT_EQ(C.GetDescription(), "d2");
  C.RenameTable("moved");
  EXPECT_FALSE(FileExists("made.dat"));
  EXPECT_TRUE(FileExists("moved.dat"));
  EXPECT_TRUE(FileExists("moved.idx"));
  // The cursor is pointed at the new name before the delete, so that it is the moved files that
  // go.
  C.SetTableName("moved");
  C.DeleteTable();
  EXPECT_FALSE(FileExists("moved.dat"));
  EXPECT_FALSE(FileExists("moved.idx"));
}

// Index definitions are checked and read only as far as they go: two of
// them make a primary and one secondary index and no text index; fewer than
// the count are refused before anything is made.
TEST_F(CursorStructureTest, CreateReadsTheIndexDefinitionsAsFarAsTheyGo) {
  TStructure S = Basic();
  S.Fields[0].FieldNum = 1;
  S.Fields[1].FieldNum = 2;
  // Slot 0 is a blank place for the primary index, and the one secondary index stands in slot 1.
  std::vector<TIndexDefinition> Two = {TIndexDefinition{}, Index("ByName", {2}, false)};
  TDataCursor C(Db, false);
  C.SetTableName("pair");
  TDataCursorTestPeer::Exclusive(C) = true;
  // Two secondary indexes need slots 0 to 2, but only two definitions are given. The missing data
  // file afterwards shows that the count is checked before any file is created.
  EXPECT_EQ(ErrorOf([&] {
              C.CreateTable(0, 1, 0, false, "", "d", 1024, 512, 0, nullptr, {}, {}, false, 2, S.Fields.data(), 2,
                            Two, false);
            }),
            QORVEL_INDEXLIMIT);
  EXPECT_FALSE(FileExists("pair.dat"));
  C.CreateTable(0, 1, 0, false, "", "d", 1024, 512, 0, nullptr, {}, {}, false, 2, S.Fields.data(), 1, Two, true);
  ASSERT_TRUE(TDataCursorTestPeer::IsOpen(C));
  EXPECT_EQ(Two[1].KeySize, 21 + 1 + 4) << "the caller's definitions are completed";
  EXPECT_EQ(TDataCursorTestPeer::DataTable(C)->GetIndexCount(), 1);
  EXPECT_EQ(TDataCursorTestPeer::DataTable(C)->GetIndexDefinition(1).IndexName.Str(), "ByName");
  EXPECT_EQ(TDataCursorTestPeer::DataTable(C)->GetIndexDefinition(TextIndexSlot).IndexName.Str(), "Sys Text");
  EXPECT_EQ(TDataCursorTestPeer::DataTable(C)->GetIndexDefinition(TextIndexSlot).KeyFieldCount, 0);
  C.CloseCursor(true);
  TDataCursor Check(Db, false);
  Check.SetTableName("s");
  // The key on the name takes 26 bytes, which fits the 4096-byte page. The cursor is not opened,
  // since the answer depends on the arguments alone.
  EXPECT_EQ(Check.GetMaxPageSize(2, S.Fields.data(), 1, Two), 4096);
  EXPECT_EQ(ErrorOf([&] { Check.GetMaxPageSize(2, S.Fields.data(), 2, Two); }), QORVEL_INDEXLIMIT);
}

TEST_F(CursorStructureTest, CreateCommitsAnOpenTransactionAndBackupMovesOnlyExistingFiles) {
  TStructure S = Basic();
  S.Fields[0].FieldNum = 1;
  S.Fields[1].FieldNum = 2;
  // The transaction is left open on purpose. Creating the table must end it, as the check after
  // the call shows.
  Db->StartTransaction(false, nullptr);
  ASSERT_TRUE(Db->InTransaction());
  TDataCursor C(Db, false);
  C.SetTableName("tx");
  TDataCursorTestPeer::Exclusive(C) = true;
  C.CreateTable(0, 1, 0, false, "", "d", 1024, 512, 0, nullptr, {}, {}, false, 2, S.Fields.data(), 0,
                S.Indexes, false);
  EXPECT_FALSE(Db->InTransaction());
  // No BLOB fields: no BLOB file, so a backup moves the data and index
  // files only.
  EXPECT_FALSE(FileExists("tx.blb"));
  // The create left the cursor closed, and the backup renames the files: .dat becomes .dbk and
  // .idx becomes .ibk. The data file is therefore gone from its old name.
  C.InternalBackupTable();
  EXPECT_TRUE(FileExists("tx.dbk"));
  EXPECT_TRUE(FileExists("tx.ibk"));
  EXPECT_FALSE(FileExists("tx.bbk"));
  EXPECT_FALSE(FileExists("tx.dat"));
}

TEST_F(CursorStructureTest, DeleteRefusesFilesOfAnotherEngine) {
  {
    TEngineFile F;
    F.SetFileName(Dir + "alien.dat");
    F.SetExclusive(true);
    F.CreateFile();
    // One repeated byte fills the file, so the place of the signature cannot hold the engine's
    // digest. DeleteTable must look at it before it removes anything.
    std::vector<uint8_t> Junk(4096, 0x5A);
    F.WriteAt(0, Junk.data(), int32_t(Junk.size()));
    F.CloseFile();
  }
  TDataCursor C(Db, false);
  C.SetTableName("alien");
  EXPECT_EQ(ErrorOf([&] { C.DeleteTable(); }), QORVEL_BADSIGNATURE);
  EXPECT_TRUE(FileExists("alien.dat"));
}

TEST_F(CursorStructureTest, FailedCreateOfTheSecondFileLeavesNothing) {
  TStructure S = Basic();
  S.Fields[0].FieldNum = 1;
  S.Fields[1].FieldNum = 2;
  TDataCursor C(Db, false);
  C.SetTableName("half");
  TDataCursorTestPeer::Exclusive(C) = true;
  uint16_t Code = 0;
  {
    // The injector lives in its own block, so the file checks and the second create after it run
    // with normal system calls.
    TFaultInjector Faults;
    // The data file opens first; its index file's open fails.
    Faults.FailNth(TSysCallKind::Open, 2, ENOSPC);
    Code = ErrorOf([&] {
      C.CreateTable(0, 1, 0, false, "", "d", 1024, 512, 0, nullptr, {}, {}, false, 2, S.Fields.data(), 0,
                    S.Indexes, false);
    });
  }
  EXPECT_NE(Code, 0);
  EXPECT_FALSE(TDataCursorTestPeer::IsOpen(C));
  EXPECT_FALSE(FileExists("half.dat"));
  EXPECT_FALSE(FileExists("half.idx"));
  // And the name is free for a create that works.
  C.CreateTable(0, 1, 0, false, "", "d", 1024, 512, 0, nullptr, {}, {}, false, 2, S.Fields.data(), 0,
                S.Indexes, false);
  EXPECT_TRUE(FileExists("half.dat"));
}

// A failure after the table's files exist (the text-index parameters or
// the close cannot be written) takes the new files away again.
TEST_F(CursorStructureTest, FailedCreateAfterTheFilesExistLeavesNothing) {
  TStructure S = Basic();
  S.Fields[0].FieldNum = 1;
  S.Fields[1].FieldNum = 2;
  TDataCursor C(Db, false);
  TDataCursorTestPeer::Exclusive(C) = true;
  C.SetTableName("probe");
  // The first create runs without a fault and only counts its write calls. The second has the same
  // structure under another name, so failing the write with that number hits the very last one,
  // when the files already exist.
  uint32_t Writes = 0;
  {
    TFaultInjector Faults;
    C.CreateTable(0, 1, 0, false, "", "d", 1024, 512, 0, nullptr, {}, {}, false, 2, S.Fields.data(), 0,
                  S.Indexes, false);
    // The count is read while the injector still exists. The create has closed the table by then,
    // so the writes of the close are included.
    Writes = Faults.Calls(TSysCallKind::Write);
  }
  ASSERT_GT(Writes, 0u);
  C.SetTableName("late");
  uint16_t Code = 0;
  {
    TFaultInjector Faults;
    Faults.FailNth(TSysCallKind::Write, Writes, ENOSPC);
    Code = ErrorOf([&] {
      C.CreateTable(0, 1, 0, false, "", "d", 1024, 512, 0, nullptr, {}, {}, false, 2, S.Fields.data(), 0,
                    S.Indexes, false);
    });
  }
  EXPECT_NE(Code, 0);
  EXPECT_FALSE(TDataCursorTestPeer::IsOpen(C));
  EXPECT_FALSE(FileExists("late.dat"));
  EXPECT_FALSE(FileExists("late.idx"));
  // The failed create must not leave the table listed as open in the database either, apart from
  // removing its files.
  EXPECT_FALSE(Db->HasOpenTables());
}

TEST_F(CursorStructureTest, RenameMovesAllFilesOrNone) {
  CreateTable(Db, "r", {});
  TDataCursor C(Db, false);
  C.SetTableName("r");
  {
    TFaultInjector Faults;
    // The data file moves, the index file's move fails: the data file
    // comes back.
    Faults.FailNth(TSysCallKind::Rename, 2, EIO);
    // Only a failure as such is required, whatever its code. What matters is that both files are
    // back under the old name and neither is left under the new one.
    EXPECT_NE(ErrorOf([&] { C.RenameTable("q"); }), 0);
  }
  EXPECT_TRUE(FileExists("r.dat"));
  EXPECT_TRUE(FileExists("r.idx"));
  EXPECT_FALSE(FileExists("q.dat"));
  EXPECT_FALSE(FileExists("q.idx"));
}

TEST_F(CursorStructureTest, DeleteAndRenameRefuseATableAnotherProcessHoldsOpen) {
  CreateTable(Db, "busy", {});
  const std::string Folder = Dir;
  // Both variables stand outside the steps because the first step opens the table and the second
  // closes it.
  std::unique_ptr<TChildDatabase> Other;
  TDataTable* Held = nullptr;
  TChildScript Child({[&] {
                        Other = std::make_unique<TChildDatabase>(Folder);
                        Held = Open(Other->Db, "busy");
                        return 0;
                      },
                      [&] {
                        // The table is closed before the database it was opened from is destroyed.
                        Close(Other->Db, Held);
                        Other.reset();
                        return 0;
                      }});
  // Runs the child's first step and waits for its result. The refusals below mean something only
  // if the table is really held open.
  ASSERT_EQ(Child.Next(), 0);
  TDataCursor C(Db, false);
  C.SetTableName("busy");
  EXPECT_EQ(ErrorOf([&] { C.DeleteTable(); }), QORVEL_TABLEOPEN);
  EXPECT_EQ(ErrorOf([&] { C.RenameTable("other"); }), QORVEL_TABLEOPEN);
  EXPECT_TRUE(FileExists("busy.dat"));
  EXPECT_TRUE(FileExists("busy.idx"));
  // The second step releases the table. The rename that was refused before now works with the same
  // cursor, so the refusals left nothing behind that blocks it.
  ASSERT_EQ(Child.Next(), 0);
  C.RenameTable("other");
  EXPECT_TRUE(FileExists("other.dat"));
}

}  // namespace
}  // namespace qorvel
