// Copy into another database, with or without indexes and records, over an
// existing table (replaced whole or not at all); empty and empty-index.
#include <cerrno>

#include <gtest/gtest.h>

#include "foundation/faultinjection.h"
#include "foundation/rights.h"
#include "maintenance/tests/maintenancefixture.h"

namespace qorvel {
namespace {

// Exercises CopyTable, EmptyTable and EmptyIndex against the worn tables that the shared fixture
// builds. The copy tests read the source through Contents, copy it through an open cursor, then
// read the target the same way and compare the two by record ID, with CheckTable as the structural
// check. Targets lie either in the source's own database or in a second folder whose files are
// listed, saved and restored directly. The emptying tests work on one exclusively opened cursor
// and look at its counts, its files and its B-tree roots.
class CopyTableTest : public TMaintenanceTest {
protected:
  void SetUp() override {
    TMaintenanceTest::SetUp();
    Other = Dir + "other/";
    std::filesystem::create_directories(Other);
    // Thirty rows lose every third one (3, 6, ... 30) and gain the row 1000, so 30 - 10 + 1 = 21
    // records are left, with free space between them for the copy to deal with.
    CreateWornTable("t", 30);
  }
  // Copies "t" and expects the source cursor to be still open afterwards. An engine error from
  // CopyTable passes through to the caller, which the fault test relies on to read its code.
  void Copy(const std::string& Database, const std::string& Name, bool Indexes, bool Data) {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", false));
    C->CopyTable(Database, Name, Indexes, false, Data);
    EXPECT_TRUE(TDataCursorTestPeer::IsOpen(*C));
    C->CloseCursor(false);
  }
  TDataDirectory* OtherDatabase() { return OpenDatabase(Session, "other", Other); }

  // Ends in a slash, since the tests append file names to it directly.
  std::string Other;
};

TEST_F(CopyTableTest, CopiesRecordsIdsHashesAndBlobsIntoAnotherDatabase) {
  const TContents Source = Contents(Db, "t");
  std::vector<uint16_t> Progress;
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", false));
    C->SetProgressCallback(&Progress, [](void* Data, uint16_t Percent) {
      static_cast<std::vector<uint16_t>*>(Data)->push_back(Percent);
    });
    C->SetIndexName("ByName");
    // Other already ends in a slash, so this path ends in two; the file list at the end shows that
    // the copy still lands in that folder.
    C->CopyTable(Other + "/", "c", true, false, true);
    C->CloseCursor(false);
  }
  ASSERT_FALSE(Progress.empty());
  EXPECT_EQ(Progress.back(), 100);
  TDataDirectory* Target = OtherDatabase();
  const TContents Copied = Contents(Target, "c");
  // ByID is keyed by record ID and holds value, text, BLOB and hash. Physical is not compared, so
  // the order in which the copy stores its records is left open.
  EXPECT_EQ(Copied.ByID, Source.ByID);
  EXPECT_EQ(Copied.LastRecordID, Source.LastRecordID);
  EXPECT_EQ(Copied.LastAutoInc, Source.LastAutoInc);
  std::unique_ptr<TDataCursor> C(NewCursor(Target, "c", true));
  EXPECT_EQ(C->GetIndexCount(), 2);
  C->SetIndexName("ByName");
  EXPECT_EQ(C->GetRecordCount(), int32_t(Source.ByID.size()));
  EXPECT_EQ(C->GetDescription(), "torture table");
  C->CloseCursor(false);
  EXPECT_EQ(CheckTable(Target, "c"), "");
  // The temporary name it was built under is gone.
  EXPECT_EQ(FilesIn(Other), (std::vector<std::string>{"c.blb", "c.dat", "c.idx", "qorvel.lck"}));
}

// The copy of an encrypted table takes the source's key: it needs no
// password text (the session's password may even be gone by then), opens
// with the password and not without it, reads back the same, verifies and
// holds no value in the clear.
TEST_F(CopyTableTest, AnEncryptedTableIsCopiedUnderItsOwnKey) {
  CreateSealedTable("s", 30);
  const TContents Source = Contents(Db, "s");
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "s", false));
    Session->DeleteAllPasswords();
    C->CopyTable(Other, "c", true, false, true);
    C->CloseCursor(false);
  }
  TDataDirectory* Target = OtherDatabase();
  // This has to come before AddPassword: the refusal shows something only while the session holds
  // no password.
  EXPECT_EQ(EngineErrorOf([&] { NewCursor(Target, "c", false); }), QORVEL_NOTSUFFTABLERIGHTS);
  Session->AddPassword("secret");
  EXPECT_EQ(Contents(Target, "c").ByID, Source.ByID);
  EXPECT_EQ(CheckTable(Target, "c"), "");
  EXPECT_TRUE(Verifies(Target, "c"));
  // One search covers both kinds of value, because the text ("Sealed7") and the BLOB
  // ("SealedBlob...") start with the same word.
  EXPECT_FALSE(FilesHoldText(Other, "c", "Sealed"));
}

TEST_F(CopyTableTest, WithoutIndexesOrRecords) {
  struct TCase {
    bool Indexes, Data;
  };
  // All three cases write to the same name in the source's database, so the second and third also
  // replace the table left by the one before.
  for (const TCase Case : {TCase{false, true}, TCase{true, false}, TCase{false, false}}) {
    SCOPED_TRACE(std::to_string(Case.Indexes) + std::to_string(Case.Data));
    Copy("", "c", Case.Indexes, Case.Data);
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "c", true));
    // Without indexes the only one is the automatic primary index on RecordID.
    EXPECT_EQ(C->GetIndexCount(), Case.Indexes ? 2 : 0);
    EXPECT_TRUE(C->GetAutoPrimaryIndex());
    EXPECT_EQ(C->GetTotalRecordCount(), Case.Data ? int32_t(Contents(Db, "t").ByID.size()) : 0);
    EXPECT_EQ(C->GetPhysicalFieldCount(), 3);
    C->CloseCursor(false);
    EXPECT_EQ(CheckTable(Db, "c"), "");
  }
}

TEST_F(CopyTableTest, AnExistingTargetIsReplacedWholeOrNotAtAll) {
  TDataDirectory* Target = OtherDatabase();
  // The old target: other records.
  CreateEmptyTortureTable(Target, "c");
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Target, "c", true));
    for (int32_t ID : {500, 501}) AppendRow(*C, ID, 2);
    C->CloseCursor(false);
  }
  // The old target is saved as raw bytes after its cursor is closed, so that each round below can
  // start from identical files.
  std::map<std::string, std::string> OldTarget;
  for (const std::string& F : FilesIn(Other)) OldTarget[F] = ReadWholeFile(Other + F);
  const TContents Old = Contents(Target, "c");
  const TContents Source = Contents(Db, "t");
  const std::pair<TSysCallKind, const char*> Kinds[] = {
      {TSysCallKind::Rename, "rename"}, {TSysCallKind::Unlink, "unlink"}, {TSysCallKind::Sync, "sync"}};
  for (const auto& [Kind, Name] : Kinds) {
    bool Completed = false;
    // Round N fails the Nth call of this kind. If a copy makes three renames, rounds 1 to 3 each
    // break one, and round 4 finds only three calls, succeeds and ends the loop. The bound of 300
    // keeps the loop finite; reaching it leaves Completed false and fails the test.
    for (uint32_t N = 1; N < 300 && !Completed; ++N) {
      SCOPED_TRACE(std::string(Name) + " " + std::to_string(N));
      // Everything is removed first, so that files left by a failed round cannot carry over into
      // the next.
      for (const std::string& F : FilesIn(Other)) std::filesystem::remove(Other + F);
      for (const auto& [F, Bytes] : OldTarget) WriteWholeFile(Other + F, Bytes);
      uint16_t Error = 0;
      {
        TFaultInjector Faults;
        Faults.FailNth(Kind, N, EIO);
        Error = EngineErrorOf([&] { Copy(Other, "c", true, true); });
        // Success alone does not end the loop: a copy may tolerate the injected failure and return
        // no error. Only a call count below N proves that no failure was left to inject.
        Completed = Error == 0 && Faults.Calls(Kind) < N;
      }
      const TContents Now = Contents(Target, "c");
      ASSERT_TRUE(Now.ByID == Source.ByID || Now.ByID == Old.ByID);
      // An error may leave either the old or the new table, as the failure can come after the
      // switch, but a copy without an error must have left the new one.
      ASSERT_TRUE(Error != 0 || Now.ByID == Source.ByID);
      ASSERT_EQ(CheckTable(Target, "c"), "");
    }
    EXPECT_TRUE(Completed) << Name;
  }
  EXPECT_EQ(Contents(Target, "c").ByID, Source.ByID);
}

TEST_F(CopyTableTest, CopyingOntoItselfIsRefusedAndChangesNothing) {
  const std::string Data = ReadWholeFile(Dir + "t.dat");
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", false));
  EXPECT_EQ(EngineErrorOf([&] { C->CopyTable("", "t", true, false, true); }), QORVEL_OSEACCES);
  C->CloseCursor(false);
  EXPECT_EQ(ReadWholeFile(Dir + "t.dat"), Data);
  // Only regular files are listed, so the private and other folders do not appear; a leftover
  // temporary file would.
  EXPECT_EQ(FilesIn(Dir), (std::vector<std::string>{"qorvel.lck", "t.blb", "t.dat", "t.idx"}));
  std::unique_ptr<TDataCursor> Closed(ClosedCursor(Db, "t"));
  EXPECT_EQ(EngineErrorOf([&] { Closed->CopyTable("", "c", true, false, true); }), QORVEL_NOCURRREC);
}

// On a server a client names the target database, and the copy needs the
// create right there (bit 4 of the rights), whatever else is granted.
TEST_F(CopyTableTest, OnAServerTheCreateRightOfTheTargetIsDemanded) {
  // Static because the callbacks are captureless lambdas and can reach no local variables of the
  // test.
  static std::string OtherPath;
  static int32_t Rights = 0;
  OtherPath = Other;
  Session->SetGetPathCallback(nullptr, [](void*, const std::string& Name, std::string& Path) {
    if (Name == "other") Path = OtherPath;
  });
  Session->SetGetRightsCallback(nullptr, [](void*, const std::string&, uint32_t& R) { R = uint32_t(Rights); });
  DataEngine()->FIsServer = true;
  struct TCase {
    uint8_t Withheld;
    uint16_t Code;
  } Cases[] = {{4, QORVEL_REMOTENOTAUTH}, {2, 0}};
  for (const TCase& T : Cases) {
    SCOPED_TRACE(int(T.Withheld));
    // -1 sets every bit and SetRight then clears one, so each case lacks exactly one right:
    // without 4 the copy is refused, without 2 it succeeds.
    Rights = -1;
    SetRight(Rights, T.Withheld, false);
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", false));
    EXPECT_EQ(EngineErrorOf([&] { C->CopyTable("other", "c", true, false, true); }), T.Code);
    C->CloseCursor(false);
  }
  // The server flag and both callbacks are reset before the check below opens the target by its
  // folder.
  DataEngine()->FIsServer = false;
  Session->SetGetRightsCallback(nullptr, nullptr);
  Session->SetGetPathCallback(nullptr, nullptr);
  EXPECT_EQ(CheckTable(OtherDatabase(), "c"), "");
}

class EmptyTableTest : public TMaintenanceTest {};

TEST_F(EmptyTableTest, EveryRecordGoesAndTheTableStaysUsable) {
  CreateWornTable("t", 20);
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
  TLocaleStringList Words;
  Words.Add("zebra");
  C->SetTextIndexParams(&Words, C->GetTextSpaceChars(), C->GetTextIncludeChars());
  // The stop words must be written before the table is emptied, as the reopened cursor at the end
  // reads them back from the file.
  C->WriteTextIndexParams();
  C->SetIndexName("ByName");
  C->EmptyTable();
  EXPECT_EQ(C->GetRecordCount(), 0);
  std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(*C));
  EXPECT_EQ(C->GetNextRecord(Rec.data()), QORVEL_EOF);
  AppendRow(*C, 7, 1);
  EXPECT_EQ(Walk(*C), std::vector<int32_t>{7});
  C->CloseCursor(false);
  EXPECT_EQ(CheckTable(Db, "t"), "");
  // The text-index parameters live in the emptied index file still.
  std::unique_ptr<TDataCursor> Again(NewCursor(Db, "t", true));
  ASSERT_EQ(Again->GetTextStopWords().Count(), 1);
  EXPECT_EQ(Again->GetTextStopWords().Strings(0), "zebra");
  Again->CloseCursor(false);
}

TEST_F(EmptyTableTest, GuardsAndEmptyIndex) {
  CreateWornTable("t", 10);
  std::unique_ptr<TDataCursor> Shared(NewCursor(Db, "t", false));
  EXPECT_EQ(EngineErrorOf([&] { Shared->EmptyTable(); }), QORVEL_NEEDEXCLACCESS);
  Shared->CloseCursor(false);
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
  // The cursor is already exclusive, so the refusal here comes from the read-only flag and not
  // from the guard tested above.
  TDataCursorTestPeer::ReadOnly(*C) = true;
  EXPECT_EQ(EngineErrorOf([&] { C->EmptyTable(); }), QORVEL_OSEACCES);
  TDataCursorTestPeer::ReadOnly(*C) = false;
  const int32_t Records = C->GetTotalRecordCount();
  // Empty-index leaves the records and empties every B-tree.
  C->EmptyIndex();
  EXPECT_EQ(C->GetTotalRecordCount(), Records);
  EXPECT_EQ(C->GetPhysicalPagesUsed(), 0);
  // The bound is inclusive because position 0 is the primary index, which the count leaves out:
  // two indexes give positions 0, 1 and 2.
  for (uint8_t Pos = 0; Pos <= C->GetIndexCount(); ++Pos) {
    C->InternalSetIndexPos(Pos);
    EXPECT_EQ(C->GetRootPageNumber(), 0) << int(Pos);
  }
  C->CloseCursor(false);
}

}  // namespace
}  // namespace qorvel
