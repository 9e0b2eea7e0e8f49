// The shared table state: open and close, the recreated index file, change
// detection, record, table and semaphore locks, and the flush order.
#include <filesystem>
#include <fstream>

#include "databasefixture.h"
#include "foundation/faultinjection.h"
#include "storage/page.h"
#include "storage/tablelocks.h"

namespace qorvel {
namespace {

class DataTableTest : public TDatabaseTest {
protected:
  void SetUp() override {
    TDatabaseTest::SetUp();
    Db = OpenDatabase(Session);
    Close(Db, CreateTable(Db, "customer", true));
  }
  TDataDirectory* Db = nullptr;
};

TEST_F(DataTableTest, OpenRegistersSharedTableAndCloseFreesIt) {
  TDataTable* T = Open(Db, "customer");
  EXPECT_TRUE(T->IsOpen());
  EXPECT_EQ(T->UseCount(), 1);
  EXPECT_EQ(T->ClientUseCount(), 1);
  EXPECT_FALSE(T->MissingIndex());
  ASSERT_NE(T->DataTableLocks(), nullptr) << "a shared table has a lock-file entry";
  EXPECT_EQ(T->GetBlobFieldCount(), 1);
  EXPECT_EQ(T->GetDescription(), "test table");
  // A second open with the data extension shares the object.
  EXPECT_EQ(Open(Db, "CUSTOMER.dat"), T);
  EXPECT_EQ(T->UseCount(), 2);
  Close(Db, T);
  EXPECT_TRUE(Db->HasOpenTables());
  Close(Db, T);
  EXPECT_FALSE(Db->HasOpenTables());
}

TEST_F(DataTableTest, ExclusiveAndSharedOpensExcludeEachOther) {
  TDataTable* T = Open(Db, "customer", true);
  EXPECT_EQ(T->DataTableLocks(), nullptr) << "an exclusive table has no lock-file entry";
  EXPECT_EQ(ErrorOf([&] { Open(Db, "customer"); }), QORVEL_OSEACCES);
  Close(Db, T);
  T = Open(Db, "customer");
  EXPECT_EQ(ErrorOf([&] { Open(Db, "customer", true); }), QORVEL_OSEACCES);
  // Another database object of the process is kept out by the share modes.
  TDataDirectory* Other = OpenDatabase(NewSession(), "other");
  EXPECT_EQ(ErrorOf([&] { Open(Other, "customer", true); }), QORVEL_OSEACCES);
  EXPECT_FALSE(Other->HasOpenTables()) << "a failed open leaves the registry as it was";
  Close(Db, T);
}

TEST_F(DataTableTest, ExclusiveOpenRefusedWhileAnotherProcessHasTheTable) {
  auto Child = std::make_shared<std::unique_ptr<TChildDatabase>>();
  TChildScript Script({[&, Child] {
                         *Child = std::make_unique<TChildDatabase>(Dir);
                         (*Child)->Table = Open((*Child)->Db, "customer");
                         return 0;
                       },
                       [Child] {
                         Close((*Child)->Db, (*Child)->Table);
                         return 0;
                       }});
  ASSERT_EQ(Script.Next(), 0);
  EXPECT_EQ(ErrorOf([&] { Open(Db, "customer", true); }), QORVEL_OSEACCES);
  TDataTable* Shared = Open(Db, "customer");
  Close(Db, Shared);
  ASSERT_EQ(Script.Next(), 0);
  TDataTable* T = Open(Db, "customer", true);
  EXPECT_TRUE(T->Exclusive());
  Close(Db, T);
}

TEST_F(DataTableTest, MissingIndexFileIsRecreatedWithItsDefaults) {
  std::filesystem::remove(Dir + "customer.idx");
  TDataTable* T = Open(Db, "customer");
  EXPECT_TRUE(T->MissingIndex());
  EXPECT_TRUE(std::filesystem::exists(Dir + "customer.idx"));
  EXPECT_TRUE(T->GetAutoPrimaryIndex());
  EXPECT_EQ(T->GetIndexCount(), 0);
  const TIndexDefinition& Text = T->GetIndexDefinition(TextIndexSlot);
  EXPECT_EQ(Text.IndexName.Str(), "Sys Text");
  EXPECT_EQ(Text.KeySize, 68);
  EXPECT_EQ(Text.KeyCompressionType, 3);
  EXPECT_EQ(Text.KeyFieldCount, 0);
  Close(Db, T);
  T = Open(Db, "customer");
  EXPECT_FALSE(T->MissingIndex()) << "the recreated file opens normally";
  Close(Db, T);
}

TEST_F(DataTableTest, UnreadableIndexFileRaisesAndIsKept) {
  // A short index file is a read error, not a missing file: recreating it
  // would lose its index definitions.
  std::filesystem::resize_file(Dir + "customer.idx", 100);
  EXPECT_EQ(ErrorOf([&] { Open(Db, "customer"); }), QORVEL_READERR);
  EXPECT_EQ(std::filesystem::file_size(Dir + "customer.idx"), 100u);
  EXPECT_FALSE(Db->HasOpenTables());
}

// A damaged header that the files open with (a field name that starts with
// a digit) is refused by the header check of any open that asks for it,
// shared or exclusive; an open without the check (a repair) takes it.
TEST_F(DataTableTest, HeaderChecksRunForSharedAndExclusiveOpens) {
  {
    std::fstream File(Dir + "customer.dat", std::ios::in | std::ios::out | std::ios::binary);
    File.seekp(512 + 2);
    File.write("\x02" "1D", 3);
  }
  for (const bool Exclusive : {false, true}) {
    SCOPED_TRACE(Exclusive ? "exclusive" : "shared");
    EXPECT_EQ(ErrorOf([&] { Db->OpenDataTable("customer", "customer", Exclusive, false, false, false, false, true); }),
              QORVEL_HEADERCORRUPT);
    EXPECT_FALSE(Db->HasOpenTables());
    TDataTable* T = Open(Db, "customer", Exclusive);
    EXPECT_EQ(T->GetFieldDefinitionByPos(1)->FieldName.Str(), "1D");
    Close(Db, T);
  }
}

TEST_F(DataTableTest, ChangeDetectionSeesAnotherDatabaseObjectsWrites) {
  TDataTable* Mine = Open(Db, "customer");
  TDataDirectory* Other = OpenDatabase(NewSession(), "other");
  TDataTable* Theirs = Open(Other, "customer");
  ASSERT_NE(Mine, Theirs);

  EXPECT_FALSE(Mine->ReadLockTable()) << "nothing changed yet";
  Mine->ReadUnlockTable();
  Append(Theirs, 42);
  EXPECT_EQ(Mine->GetRecordCount(), 0) << "the cached header is not re-read without a check";
  EXPECT_TRUE(Mine->ReadLockTable());
  EXPECT_EQ(Mine->GetRecordCount(), 1);
  EXPECT_EQ(ValueOf(Mine, 1), 42);
  Mine->ReadUnlockTable();
  EXPECT_FALSE(Mine->ReadLockTable());
  Mine->ReadUnlockTable();

  // A flush that writes only an index page rewrites the data header too.
  TPage* Page = nullptr;
  ASSERT_TRUE(Theirs->GetPage(nullptr, 0, Theirs->GetPhysicalPagesUsed() + 1, Page));
  Page->SetDirty(true);
  Theirs->PutPage(Page);
  Theirs->FlushBuffers(false, false, false, false, false);
  EXPECT_TRUE(Mine->ReadLockTable());
  EXPECT_EQ(Mine->GetPhysicalPagesUsed(), 1);
  Mine->ReadUnlockTable();
  Close(Other, Theirs);
  Close(Db, Mine);
}

TEST_F(DataTableTest, RecordAndTableLocksBetweenDatabaseObjects) {
  TDataTable* Mine = Open(Db, "customer");
  TDataDirectory* Other = OpenDatabase(NewSession(), "other");
  TDataTable* Theirs = Open(Other, "customer");

  for (int32_t Record : {0, -1, static_cast<int32_t>(DataEngine()->FRecordLockRange + 1)})
    EXPECT_EQ(ErrorOf([&] { Mine->LockRecord(Record); }), QORVEL_RECLOCKFAILED) << Record;
  Mine->LockRecord(5);
  Mine->ReadUnlockTable();
  EXPECT_TRUE(Mine->RecordIsLocked(5));
  EXPECT_EQ(ErrorOf([&] { Mine->LockRecord(5); }), QORVEL_RECLOCKFAILED) << "twice through one object";
  EXPECT_EQ(ErrorOf([&] { Theirs->LockRecord(5); }), QORVEL_RECLOCKFAILED);
  EXPECT_FALSE(Theirs->RecordIsLocked(5));
  EXPECT_EQ(ErrorOf([&] { Theirs->LockTable(); }), QORVEL_LOCKED) << "a record of another object is locked";
  EXPECT_EQ(ErrorOf([&] { Mine->LockTable(); }), QORVEL_LOCKED) << "own record locks come first";
  Theirs->LockRecord(6);
  Theirs->ReadUnlockTable();

  Mine->UnlockRecord(5);
  EXPECT_EQ(ErrorOf([&] { Mine->UnlockRecord(5); }), QORVEL_UNLOCKFAILED);
  Theirs->UnlockRecord(6);
  Mine->LockTable();
  EXPECT_TRUE(Mine->TableIsLocked());
  EXPECT_EQ(ErrorOf([&] { Theirs->LockRecord(1); }), QORVEL_RECLOCKFAILED);
  EXPECT_FALSE(Mine->LockRecord(1)) << "the table lock covers every record";
  Mine->UnlockTable();
  EXPECT_EQ(ErrorOf([&] { Mine->UnlockTable(); }), QORVEL_UNLOCKFAILED);
  Theirs->LockRecord(1);
  Theirs->ReadUnlockTable();

  // Closing releases every lock of the object.
  Close(Other, Theirs);
  Mine->LockRecord(1);
  Mine->ReadUnlockTable();
  Close(Db, Mine);
}

// The commit releases a transaction's record locks run by run, including a
// run that ends with the lock set's last bit (record 8192 of the set's
// first size) and records held alone; records never locked stay free. (The
// table is empty: the first lock takes the bytes of the records after it
// for appends, until the commit.)
TEST_F(DataTableTest, CommitReleasesEveryRunOfTransactionRecordLocks) {
  TDataTable* Mine = Open(Db, "customer");
  TDataDirectory* Other = OpenDatabase(NewSession(), "other");
  TDataTable* Theirs = Open(Other, "customer");
  const int32_t Locked[] = {1, 2, 3, 100, 8190, 8191, 8192};
  const int32_t Free[] = {99, 101, 8189};
  const auto TheirsCanLock = [&](int32_t Record) {
    const bool Granted = ErrorOf([&] { Theirs->LockRecord(Record); }) == 0;
    if (Granted) {
      Theirs->ReadUnlockTable();
      Theirs->UnlockRecord(Record);
    }
    return Granted;
  };
  Db->StartTransaction(false, nullptr);
  for (int32_t Record : Locked) {
    Mine->LockRecord(Record);
    Mine->ReadUnlockTable();
    Mine->UnlockRecord(Record);  // kept until the transaction ends
  }
  for (int32_t Record : Locked) EXPECT_FALSE(TheirsCanLock(Record)) << Record;
  for (int32_t Record : Free) EXPECT_TRUE(TheirsCanLock(Record)) << Record;
  Db->CommitTransaction(false, true, false);
  for (int32_t Record : Locked) EXPECT_TRUE(TheirsCanLock(Record)) << Record;
  for (int32_t Record : {4, 16, 17}) EXPECT_TRUE(TheirsCanLock(Record)) << Record;
  for (int32_t Record : Locked) EXPECT_FALSE(Mine->CheckForTransactionRecordLock(Record)) << Record;
  Close(Other, Theirs);
  Close(Db, Mine);
}

TEST_F(DataTableTest, SemaphoresOutOfRangeAndHeld) {
  TDataTable* Mine = Open(Db, "customer");
  TDataTable* Theirs = Open(OpenDatabase(NewSession(), "other"), "customer");
  for (int32_t N : {0, -1, 1025}) EXPECT_FALSE(Mine->LockSemaphore(N)) << N;
  EXPECT_TRUE(Mine->LockSemaphore(1024));
  EXPECT_FALSE(Theirs->LockSemaphore(1024));
  EXPECT_TRUE(Mine->UnlockSemaphore(1024));
  EXPECT_FALSE(Mine->UnlockSemaphore(1024));
  EXPECT_TRUE(Theirs->LockSemaphore(1024));
  Theirs->UnlockAllSemaphores();
  EXPECT_FALSE(Theirs->SemaphoreIsLocked(1024));
  EXPECT_TRUE(Mine->LockSemaphore(1024));
  Close(Db, Mine);
}

TEST_F(DataTableTest, RecordLocksExcludeAnotherProcess) {
  auto Child = std::make_shared<std::unique_ptr<TChildDatabase>>();
  TChildScript Script({[&, Child] {
                         *Child = std::make_unique<TChildDatabase>(Dir);
                         (*Child)->Table = Open((*Child)->Db, "customer");
                         (*Child)->Table->LockRecord(3);
                         (*Child)->Table->ReadUnlockTable();
                         return 0;
                       },
                       [Child] {
                         (*Child)->Table->UnlockRecord(3);
                         (*Child)->Table->LockTable();
                         return 0;
                       },
                       [Child] {
                         Close((*Child)->Db, (*Child)->Table);
                         return 0;
                       }});
  TDataTable* T = Open(Db, "customer");
  ASSERT_EQ(Script.Next(), 0);
  EXPECT_EQ(ErrorOf([&] { T->LockRecord(3); }), QORVEL_RECLOCKFAILED);
  EXPECT_EQ(ErrorOf([&] { T->LockTable(); }), QORVEL_LOCKED);
  T->LockRecord(4);
  T->ReadUnlockTable();
  EXPECT_EQ(Script.Next(), -QORVEL_LOCKED) << "a record of ours keeps the child's table lock out";
  T->UnlockRecord(4);
  EXPECT_EQ(Script.Next(), 0) << "the child closes, taking its locks with it";
  T->LockTable();
  T->UnlockTable();
  Close(Db, T);
}

TEST_F(DataTableTest, FailedRecordWriteLeavesTheHeaderOnDiskUnchanged) {
  Session->FForceBufferFlush = true;
  TDataTable* T = Open(Db, "customer");
  Append(T, 1);
  const uint64_t Before = std::filesystem::file_size(Dir + "customer.dat");
  {
    TFaultInjector Faults;
    // The record is the first write of the flush; the header comes after the
    // records and is never written when they fail.
    Faults.FailNth(TSysCallKind::Write, 1, EIO);
    EXPECT_EQ(ErrorOf([&] { Append(T, 2); }), QORVEL_WRITEERR);
    T->WriteUnlockTable();
  }
  EXPECT_EQ(std::filesystem::file_size(Dir + "customer.dat"), Before);
  EXPECT_EQ(CountSeenByOther("customer"), 1);
  // The buffer stayed queued: the next flush writes record and header.
  T->WriteLockTable();
  T->FlushBuffers(false, false, false, false, false);
  T->WriteUnlockTable();
  EXPECT_EQ(CountSeenByOther("customer"), 2);
  EXPECT_EQ(ValueOf(T, 2), 2);
  Close(Db, T);
}

// A close the system refuses for one of the table's files (they close in
// the order index, BLOB, data) is reported, and the other files are closed
// all the same: a file left open kept its descriptor and share lock, and
// with them every exclusive opener out until the process ended.
TEST_F(DataTableTest, FailedCloseOfAnyFileStillClosesTheOthers) {
  for (const uint32_t FailedClose : {1u, 2u, 3u}) {
    SCOPED_TRACE(FailedClose);
    const std::string Name = "close" + std::to_string(FailedClose);
    Close(Db, CreateTable(Db, Name, true));
    TDataTable* T = Open(Db, Name);
    {
      TFaultInjector Faults;
      Faults.FailNth(TSysCallKind::Close, FailedClose, EIO);
      EXPECT_EQ(ErrorOf([&] { Close(Db, T); }), QORVEL_WRITEERR);
    }
    EXPECT_FALSE(Db->HasOpenTables());
    TChildScript Script({[&] {
      TChildDatabase Child(Dir);
      Close(Child.Db, Open(Child.Db, Name, true));
      return 0;
    }});
    EXPECT_EQ(Script.Next(), 0) << "another process opens the table exclusively";
    TDataDirectory* Other = OpenDatabase(NewSession(), "other");
    EXPECT_EQ(ErrorOf([&] { Close(Other, Open(Other, Name, true)); }), 0)
        << "another database object opens the table exclusively";
    EXPECT_EQ(ErrorOf([&] { Close(Db, Open(Db, Name, true)); }), 0);
  }
}

TEST_F(DataTableTest, CrashAfterAFailedSyncLeavesAConsistentTable) {
  // With forced flushing a flush goes through the table's journal: the
  // first sync makes the journal durable, the later ones the files. A
  // failed journal sync leaves the table as it was; a failed sync of the
  // files, once the journal is durable, puts back and syncs what the flush
  // wrote in place before the journal is cut (a crash before the cut
  // leaves a flush that the next open writes in place whole). Either way a
  // crash then finds a consistent table: here, as it was.
  struct TCase {
    uint32_t FailedSync;
    int32_t Records;
    int32_t Pages;
  };
  for (const TCase& Case : {TCase{1, 1, 0}, TCase{2, 1, 0}}) {
    SCOPED_TRACE(Case.FailedSync);
    const std::string Name = "crash" + std::to_string(Case.FailedSync);
    Close(Db, CreateTable(Db, Name, true));
    Session->FForceBufferFlush = true;
    TDataTable* T = Open(Db, Name);
    Append(T, 1);
    {
      TFaultInjector Faults;
      Faults.HoldUnsyncedWrites();
      Faults.FailNth(TSysCallKind::Sync, Case.FailedSync, EIO);
      T->WriteLockTable();
      TRecord* R = nullptr;
      ASSERT_TRUE(T->GetRecord(nullptr, 2, false, ReadAheadNone, R));
      R->SetDirty(true);
      T->IncRecordCount();
      T->PutRecord(R);
      TPage* Page = nullptr;
      ASSERT_TRUE(T->GetPage(nullptr, 0, 1, Page));
      Page->SetDirty(true);
      T->PutPage(Page);
      EXPECT_EQ(ErrorOf([&] { T->FlushBuffers(false, false, false, false, false); }), QORVEL_WRITEERR);
      T->WriteUnlockTable();
      Faults.DropUnsyncedWrites();
    }
    Close(Db, T);
    TDataTable* Again = Open(Db, Name);
    EXPECT_EQ(Again->GetRecordCount(), Case.Records);
    EXPECT_EQ(Again->GetPhysicalRecordsUsed(), Case.Records);
    EXPECT_EQ(Again->GetPhysicalPagesUsed(), Case.Pages);
    EXPECT_EQ(ValueOf(Again, 1), 1);
    Close(Db, Again);
  }
}

TEST_F(DataTableTest, RejectedIndexDefinitionsDeleteTheCreatedFiles) {
  TFieldDefinition Field = MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25);
  TIndexDefinition Indexes[IndexSlotCount] = {};
  Indexes[0].KeyFieldCount = 1;
  Indexes[0].KeyFields[0] = 9;  // no such field
  Indexes[0].KeySize = 5;
  EXPECT_NE(ErrorOf([&] {
              Db->CreateDataTable("broken", 0, 1, 0, false, "", "", 1024, 512, 0, 1, &Field, 0, Indexes, false, false,
                                  false);
            }),
            0);
  EXPECT_FALSE(std::filesystem::exists(Dir + "broken.dat"));
  EXPECT_FALSE(std::filesystem::exists(Dir + "broken.idx"));
  EXPECT_FALSE(Db->DataTableExists("broken", true, false));
}

// The index definitions are read only as far as they go: a primary and one
// secondary index make a table without a text index; definitions short of
// the count are refused before any file is made.
TEST_F(DataTableTest, IndexDefinitionsAreReadAsFarAsTheyGo) {
  TFieldDefinition Field = MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25);
  auto Indexes = std::make_unique<TIndexDefinition[]>(2);
  Indexes[0] = TIndexFile::AutoPrimaryIndex();
  Indexes[1].IndexName = "ByID";
  Indexes[1].KeyFieldCount = 1;
  Indexes[1].KeyFields[0] = 1;
  Indexes[1].KeySize = 9;
  TDataTable* T = Db->CreateDataTable("pair", 0, 1, 0, false, "", "", 1024, 512, 0, 1, &Field, 1,
                                      std::span(Indexes.get(), 2), false, false, false);
  EXPECT_EQ(T->GetIndexCount(), 1);
  EXPECT_EQ(T->GetIndexDefinition(1).IndexName.Str(), "ByID");
  EXPECT_EQ(T->GetIndexDefinition(TextIndexSlot).IndexName.Str(), "Sys Text");
  EXPECT_EQ(T->GetIndexDefinition(TextIndexSlot).KeyFieldCount, 0);
  Close(Db, T);
  EXPECT_EQ(ErrorOf([&] {
              Db->CreateDataTable("short", 0, 1, 0, false, "", "", 1024, 512, 0, 1, &Field, 2,
                                  std::span(Indexes.get(), 2), false, false, false);
            }),
            QORVEL_INDEXLIMIT);
  EXPECT_FALSE(std::filesystem::exists(Dir + "short.dat"));
  EXPECT_FALSE(Db->DataTableExists("short", true, false));
}

bool AddTablePassword(void* ClientData) {
  auto* S = static_cast<TDataSession*>(ClientData);
  if (S->CheckForPassword("secret")) return false;  // asked again: give up
  S->AddPassword("secret");
  return true;
}

TEST_F(DataTableTest, EncryptedTablesNeedTheirPassword) {
  TFieldDefinition Field = MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25);
  TDataTable* T = Db->CreateDataTable("vault", 0, 1, 0, true, "secret", "", 1024, 512, 0, 1, &Field, 0, {},
                                      false, false, false);
  EXPECT_TRUE(T->GetEncrypted());
  Close(Db, T);
  T = Open(Db, "vault");
  Append(T, 1234);
  Close(Db, T);

  TDataSession* Stranger = NewSession();
  TDataDirectory* Theirs = OpenDatabase(Stranger, "stranger");
  EXPECT_EQ(ErrorOf([&] { Open(Theirs, "vault"); }), QORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_FALSE(Theirs->HasOpenTables());
  Stranger->SetPasswordCallback(Stranger, AddTablePassword);
  TDataTable* Opened = Open(Theirs, "vault");
  EXPECT_EQ(ValueOf(Opened, 1), 1234);
  Close(Theirs, Opened);
  std::ifstream In(Dir + "vault.dat", std::ios::binary);
  const std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  const int32_t Value = 1234;
  EXPECT_EQ(Bytes.find(std::string(reinterpret_cast<const char*>(&Value), sizeof(Value))), std::string::npos)
      << "the record is stored enciphered";
}

// The table holds on to its cipher state: neither deleting the session's
// password and freeing the deleted ones, nor freeing the session before its
// databases close, leaves the open table without it.
TEST_F(DataTableTest, OpenTableKeepsItsCipherState) {
  TFieldDefinition Field = MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25);
  Close(Db, Db->CreateDataTable("vault", 0, 1, 0, true, "secret", "", 1024, 512, 0, 1, &Field, 0, {}, false,
                                false, false));
  TDataTable* T = Open(Db, "vault");
  Session->DeletePassword("secret");
  Session->FreeAllPasswords();
  Append(T, 1234);
  EXPECT_EQ(ValueOf(T, 1), 1234);
  Close(Db, T);
  EXPECT_EQ(ErrorOf([&] { Open(Db, "vault"); }), QORVEL_NOTSUFFTABLERIGHTS) << "the password is gone";

  // An exclusive table writes its cached record when its database is freed,
  // which the session does after freeing its passwords.
  {
    TDataSession Owner(DataEngine());
    Owner.AddPassword("secret");
    auto* Mine = static_cast<TDataDirectory*>(Owner.OpenDataDirectory("mine", Dir, false, false, true));
    TDataTable* X = Open(Mine, "vault", true);
    TRecord* R = nullptr;
    ASSERT_TRUE(X->GetRecord(nullptr, X->GetPhysicalRecordsUsed() + 1, false, ReadAheadNone, R));
    R->SetID(X->GetNextRecordID());
    const int32_t Value = 5678;
    std::memcpy(R->Data() + ValueOffset, &Value, sizeof(Value));
    R->SetDirty(true);
    X->IncRecordCount();
    X->PutRecord(R);
  }
  Session->AddPassword("secret");
  T = Open(Db, "vault");
  ASSERT_EQ(T->GetRecordCount(), 2);
  EXPECT_EQ(ValueOf(T, 2), 5678) << "written with the table's own key";
  Close(Db, T);
}

}  // namespace
}  // namespace qorvel
