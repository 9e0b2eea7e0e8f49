// Backup, backup information and restore of a database: the files and log
// lines of a round trip, names from a crafted backup that would leave the
// folder, a full disk on either side, and the remote requests.
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "databasefixture.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "engine/wire/wiresocket.h"
#include "foundation/faultinjection.h"
#include "storage/backupfile.h"

namespace qorvel {
namespace {

// Holds what the two callbacks below receive. Its address is handed over as ClientData, so it must
// outlive the database's use of it. Tests reset it by assignment, which keeps the address valid
// and makes Log.back() refer to the latest operation.
struct TRecorded {
  std::vector<std::string> Log;
  std::vector<std::string> Progress;
};
bool RecordLog(void* ClientData, const std::string& Line) {
  static_cast<TRecorded*>(ClientData)->Log.push_back(Line);
  return true;
}
// Joins step and percent into one string, so the start of the plain table's data file is recorded
// as "plain (data) 0" and can be compared as a whole.
bool RecordProgress(void* ClientData, const std::string& Step, uint16_t Percent) {
  static_cast<TRecorded*>(ClientData)->Progress.push_back(Step + " " + std::to_string(Percent));
  return true;
}

// Reads in binary mode so that bytes can be compared exactly. A file that cannot be opened gives
// an empty string, not an error, so tests that need a file to exist check that separately.
std::string FileText(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// ClientData is the session itself. The result is true only when the password has just been added;
// when the session already has it the callback returns false, so asking again with the same
// password does not repeat without end.
bool AddVaultPassword(void* ClientData) {
  auto* S = static_cast<TDataSession*>(ClientData);
  if (S->CheckForPassword("secret")) return false;
  S->AddPassword("secret");
  return true;
}

// Gives every test a database with three closed tables: plain with 300 records, vault with one
// record and a password, notes with one record and a BLOB file. Tests change these tables freely
// and measure against the state left by SetUp.
class BackupTest : public TDatabaseTest {
protected:
  void SetUp() override {
    TDatabaseTest::SetUp();
    // Each session needs this callback of its own: vault is opened by password below, and tests
    // that create a second session register it there again.
    Session->SetPasswordCallback(Session, AddVaultPassword);
    Db = OpenDatabase(Session);
    Db->SetLogCallback(&Recorded, RecordLog);
    Db->SetSteppedProgressCallback(&Recorded, RecordProgress);
    // A plain table, an encrypted one and one with a BLOB field.
    TDataTable* T = CreateTable(Db, "plain");
    // Values run from 1 to 300 in record order, so a test can tell the backed-up state (300
    // records) from a changed one (301) by the count alone.
    for (int32_t V = 1; V <= 300; ++V) Append(T, V);
    Close(Db, T);
    TFieldDefinition Field = MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25);
    T = Db->CreateDataTable("vault", 0, 1, 0, true, "secret", "", 1024, 512, 0, 1, &Field, 0, {}, false, false,
                            false);
    // Tables are closed after every use here, because a table left open would make a later restore
    // fail.
    Close(Db, T);
    T = Open(Db, "vault");
    Append(T, 4711);
    Close(Db, T);
    T = CreateTable(Db, "notes", true);
    Append(T, 42);
    Close(Db, T);
    // Only the name is set; no backup file exists until a test writes one.
    Backup = Dir + "db.bak";
  }
  // The values of a table's records.
  std::vector<int32_t> Values(const std::string& Name) {
    // Walks the physical records from 1 up to the number in use. The tests here delete no records,
    // so this equals the inserted values in order. The table is closed again before returning, so
    // that calling this does not block a following restore.
    TDataTable* T = Open(Db, Name);
    std::vector<int32_t> Result;
    for (int32_t R = 1; R <= T->GetPhysicalRecordsUsed(); ++R) Result.push_back(ValueOf(T, R));
    Close(Db, T);
    return Result;
  }
  // Lists everything in the folder but the lock file and backups. A temporary file left by a
  // restore therefore shows up as an extra name when the list is compared with an earlier one.
  std::vector<std::string> TableFiles() {
    std::vector<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Dir)) {
      const std::string Name = Entry.path().filename().string();
      if (Name != "qorvel.lck" && Name != "db.bak" && Name.find(".bak") == std::string::npos) Names.push_back(Name);
    }
    // The directory iterator promises no order. Sorting makes lists comparable and gives each file
    // a fixed position, which the full disk test relies on when it indexes the contents.
    std::sort(Names.begin(), Names.end());
    return Names;
  }
  std::vector<std::string> Contents(const std::vector<std::string>& Files) {
    std::vector<std::string> Result;
    for (const std::string& Name : Files) Result.push_back(FileText(Dir + Name));
    return Result;
  }
  // A backup file written piece by piece.
  void WriteCrafted(const std::string& Name, const std::function<void(TEngineFile&)>& Body) {
    // Goes around the normal backup code, so a test can store section names that a backup of real
    // tables would not contain. Body must write the header and sections in file order; the file is
    // closed before the restore reads it.
    TEngineFile File;
    File.SetFileName(Name);
    File.CreateFile();
    Body(File);
    File.CloseFile();
  }

  TDataDirectory* Db = nullptr;
  TRecorded Recorded;
  std::string Backup;
  // The order matters: backup and restore take the tables in this order, and the log positions and
  // the question of which tables were done before a failure depend on it.
  const std::vector<std::string> All = {"plain", "vault", "notes"};
};

TEST_F(BackupTest, RoundTripRawAndCompressed) {
  const std::vector<std::string> Files = TableFiles();
  // Only notes has a BLOB file, so the three tables make seven files.
  ASSERT_EQ(Files, (std::vector<std::string>{"notes.blb", "notes.dat", "notes.idx", "plain.dat", "plain.idx",
                                             "vault.dat", "vault.idx"}));
  const std::vector<std::string> Original = Contents(Files);
  for (const uint8_t Compression : {0, 1, 9}) {
    SCOPED_TRACE(static_cast<int>(Compression));
    Recorded = {};
    ASSERT_TRUE(Db->Backup(Backup, "nightly", Compression, All, true, true)) << Recorded.Log.back();
    const std::string Database = Db->GetProperDataDirectoryName();
    // One line for the start and one for the created file, then four for plain (start, data,
    // index, completed), four for vault and five for notes, whose BLOB file adds one, then the
    // closing line: 2 + 4 + 4 + 5 + 1 = 16. Notes thus fills positions 10 to 14, with its BLOB
    // line at 13.
    ASSERT_EQ(Recorded.Log.size(), 16u) << testing::PrintToString(Recorded.Log);
    EXPECT_EQ(Recorded.Log[0].rfind("Backup of database " + Database + " started at ", 0), 0u) << Recorded.Log[0];
    EXPECT_EQ(Recorded.Log[1], "Backup file " + Backup + " created");
    EXPECT_EQ(Recorded.Log[2], "Starting backup of table plain");
    EXPECT_EQ(Recorded.Log[3], "Backing up table plain (data) " +
                                   std::to_string(std::filesystem::file_size(Dir + "plain.dat")) + " bytes");
    EXPECT_EQ(Recorded.Log[4].rfind("Backing up table plain (index) ", 0), 0u);
    EXPECT_EQ(Recorded.Log[5], "Backup of table plain completed");
    EXPECT_EQ(Recorded.Log[13], "Backing up table notes (BLOBs) " +
                                    std::to_string(std::filesystem::file_size(Dir + "notes.blb")) + " bytes");
    EXPECT_EQ(Recorded.Log[15].rfind("Backup of database " + Database + " completed at ", 0), 0u);
    EXPECT_EQ(Recorded.Progress.front(), "plain (data) 0");
    // Searched for rather than indexed, since the number of progress steps in between is not fixed
    // by this test.
    EXPECT_NE(std::find(Recorded.Progress.begin(), Recorded.Progress.end(), "notes (BLOBs) 100"),
              Recorded.Progress.end());

    std::string Description;
    TDateTime When = 0;
    // The list starts with a wrong entry to show that BackupInfo replaces its content instead of
    // appending to it.
    std::vector<std::string> Tables = {"stale"};
    ASSERT_TRUE(Db->BackupInfo(Backup, Description, When, Tables));
    EXPECT_EQ(Description, "nightly");
    EXPECT_EQ(Tables, All);
    // With date-times counted in days, 1.0 / 24 allows one hour between the stored time and now.
    EXPECT_NEAR(When, Now(), 1.0 / 24);

    // The tables change after the backup; the restore brings them back
    // byte for byte, and a second table the backup does not hold is left
    // alone.
    TDataTable* T = Open(Db, "plain");
    Append(T, 999);
    Close(Db, T);
    // With vault gone, the restore has to create its files anew, while plain is replaced over
    // existing ones. The round covers both ways.
    Db->DeleteDataTable("vault");
    Close(Db, CreateTable(Db, "extra"));
    Recorded = {};
    // The name "missing" is not in the backup. Asking for it does not make the restore fail; the
    // tables that are there still come back.
    ASSERT_TRUE(Db->Restore(Backup, {"plain", "vault", "notes", "missing"}, true, true)) << Recorded.Log.back();
    EXPECT_EQ(Recorded.Log[1], "Backup file " + Backup + " read");
    EXPECT_EQ(Recorded.Log[2], "Starting restore of table plain");
    // The restore lines say "(indexes)" where the backup lines say "(index)"; the two texts are
    // checked separately and are not interchangeable.
    EXPECT_EQ(Recorded.Log[4].rfind("Restoring table plain (indexes) ", 0), 0u);
    EXPECT_EQ(Recorded.Log.back().rfind("Restore of database " + Database + " completed at ", 0), 0u);
    // The table extra must go before the file lists are compared, and also so that the next
    // compression level starts from the same seven files.
    Db->DeleteDataTable("extra");
    EXPECT_EQ(TableFiles(), Files) << "no temporary file is left";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print the binary content of all the
    // files on a failure.
    EXPECT_TRUE(Contents(Files) == Original);
    EXPECT_EQ(Values("plain").size(), 300u);
    EXPECT_EQ(Values("vault"), std::vector<int32_t>{4711});
    EXPECT_EQ(Values("notes"), std::vector<int32_t>{42});
  }

  // Only the tables asked for come back.
  Db->DeleteDataTable("vault");
  Db->DeleteDataTable("plain");
  // The requested name differs from the stored "vault" in case and carries an extension, yet must
  // select that table and no other.
  ASSERT_TRUE(Db->Restore(Backup, {"VAULT.dat"}, false, false));
  EXPECT_TRUE(Db->DataTableExists("vault", false, false));
  EXPECT_FALSE(Db->DataTableExists("plain", false, false));
}

// The in-memory database restores into engine memory files and backs up
// into a disk file.
TEST_F(BackupTest, InMemoryDatabase) {
  ASSERT_TRUE(Db->Backup(Backup, "", 1, All, false, false));
  TDataSession* S = NewSession();
  S->SetPasswordCallback(S, AddVaultPassword);
  auto* Memory = static_cast<TDataDirectory*>(S->OpenDataDirectory("Memory", "", false, false, true));
  TRecorded Log;
  Memory->SetLogCallback(&Log, RecordLog);
  ASSERT_TRUE(Memory->Restore(Backup, All, false, false)) << Log.Log.back();
  TDataTable* T = Open(Memory, "plain");
  EXPECT_EQ(T->GetRecordCount(), 300);
  EXPECT_EQ(ValueOf(T, 300), 300);
  // The extra record makes the memory copy differ from the disk table. The 301 records found at
  // the end can therefore only have come through the backup made from memory, not from the disk
  // table's old 300.
  Append(T, 301);
  Close(Memory, T);
  T = Open(Memory, "vault");
  EXPECT_EQ(ValueOf(T, 1), 4711);
  Close(Memory, T);
  std::vector<std::string> Names;
  Memory->ListTableNames(Names, false);
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Names, (std::vector<std::string>{"notes", "plain", "vault"})) << "no temporary file is left";
  const std::string Again = Dir + "memory.bak";
  ASSERT_TRUE(Memory->Backup(Again, "", 0, {"plain"}, false, false)) << Log.Log.back();
  ASSERT_TRUE(Db->Restore(Again, {"plain"}, false, false));
  EXPECT_EQ(Values("plain").size(), 301u);
  S->CloseDataDirectory(Memory, false);
}

// Covers the two extremes of a backup file: one with no tables at all, and files cut off at
// different places, both inside the header and behind it.
TEST_F(BackupTest, ZeroTablesAndShortFiles) {
  ASSERT_TRUE(Db->Backup(Backup, "", 0, {}, false, false));
  TBackupHeader Header;
  ASSERT_TRUE(ReadBackupInfo(Backup, "db", Header));
  EXPECT_TRUE(Header.TableNames.empty());
  // With no description and no tables the file is 16 + 8 + 8 + 1 + 4 = 37 bytes. The date-time is
  // the second group of 8, at offset 24, which the overwrite test below cuts out.
  EXPECT_EQ(std::filesystem::file_size(Backup), 16u + 8 + 8 + 1 + 4);

  ASSERT_TRUE(Db->Backup(Backup, "full", 1, All, false, false));
  const std::string Bytes = FileText(Backup);
  std::string Description;
  TDateTime When = 0;
  std::vector<std::string> Tables;
  // A file cut inside its header is no backup; cut inside a table's
  // stream it still describes itself, but restores nothing of that table.
  const std::string Short = Dir + "short.bak";
  // 30 bytes is less than even the empty 37-byte header, so the cut is inside the header whatever
  // the tables are. The temporary stream closes the file at the end of the statement, before it is
  // read.
  std::ofstream(Short, std::ios::binary) << Bytes.substr(0, 30);
  EXPECT_FALSE(Db->BackupInfo(Short, Description, When, Tables));
  EXPECT_TRUE(Tables.empty());
  EXPECT_FALSE(Db->BackupInfo(Dir + "none.bak", Description, When, Tables));

  const std::vector<std::string> Files = TableFiles();
  const std::vector<std::string> Before = Contents(Files);
  // The cuts lose one byte, half the file, or nearly all of it. The smallest, 90 bytes, must still
  // contain the whole header because BackupInfo has to succeed; a longer description or more table
  // names could push the header past it.
  for (const size_t Cut : {Bytes.size() - 1, Bytes.size() / 2, size_t{90}}) {
    SCOPED_TRACE(Cut);
    std::ofstream(Short, std::ios::binary | std::ios::trunc) << Bytes.substr(0, Cut);
    EXPECT_TRUE(Db->BackupInfo(Short, Description, When, Tables));
    Recorded = {};
    EXPECT_FALSE(Db->Restore(Short, All, false, false));
    EXPECT_EQ(Recorded.Log.back().rfind("Error during restore of database " + Db->GetProperDataDirectoryName() +
                                            " - ",
                                        0),
              0u)
        << Recorded.Log.back();
    EXPECT_EQ(TableFiles(), Files);
    // Tables ahead of the cut may have been restored before the failure. They still match, because
    // nothing was changed since the backup and a restore gives back identical bytes.
    EXPECT_TRUE(Contents(Files) == Before) << "the table being restored keeps its old files";
  }
}

// A backup written over an existing file, longer or shorter than the new
// one, holds exactly the bytes of a fresh backup (the date-time aside). A
// backup that stops before its end is never a valid backup, also where its
// file stays (the delete refused): it is signed only once the rest is on the
// disk, and an old file loses its signature before any other byte changes.
TEST_F(BackupTest, OverwrittenAndUnfinishedBackups) {
  const std::string Fresh = Dir + "fresh.bak";
  // Removes bytes 24 to 31, the date-time, which differs between two backups made at different
  // moments. A file shorter than 32 bytes has no complete date-time and is returned as it is, so
  // it still shows up as a difference.
  auto WithoutTime = [](std::string Bytes) { return Bytes.size() < 32 ? Bytes : Bytes.erase(24, 8); };
  for (const uint8_t Compression : {0, 9}) {
    SCOPED_TRACE(static_cast<int>(Compression));
    // Removed in every round so that the file used for comparison is always newly created, not
    // itself an overwritten one.
    std::filesystem::remove(Fresh);
    ASSERT_TRUE(Db->Backup(Fresh, "again", Compression, All, false, false));
    // An old file of 3 bytes has to grow. One of 1 << 20 = 1048576 bytes has to be shortened, or a
    // tail of 'x' would stay behind the new backup and the comparison would fail.
    for (const size_t Old : {size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(Old);
      std::ofstream(Backup, std::ios::binary | std::ios::trunc) << std::string(Old, 'x');
      ASSERT_TRUE(Db->Backup(Backup, "again", Compression, All, false, false));
      EXPECT_EQ(WithoutTime(FileText(Backup)), WithoutTime(FileText(Fresh)));
    }
  }
  // The syncs of a backup over an old file: the unsigned old file, the
  // written backup, the signature; of a fresh one the last two.
  struct {
    bool Existing;
    // Counted from 1 within a single backup. For {true, 2} the old file has already lost its
    // signature and the new content fails to sync, so neither the old nor the new backup may be
    // accepted.
    uint32_t FailingSync;
  } Cases[] = {{false, 1}, {false, 2}, {true, 1}, {true, 2}, {true, 3}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Existing << " " << C.FailingSync);
    std::filesystem::remove(Backup);
    if (C.Existing) {
      ASSERT_TRUE(Db->Backup(Backup, "old", 0, All, false, false));
    }
    {
      // The injector lives only for this one backup; the checks after the block must run without
      // injected faults.
      TFaultInjector Faults;
      Faults.FailNth(TSysCallKind::Sync, C.FailingSync, EIO);
      // A failed backup normally deletes its file. Refusing the delete keeps it, so the checks
      // below can look at what an unfinished backup leaves on the disk.
      Faults.FailNth(TSysCallKind::Unlink, 1, EIO);
      EXPECT_FALSE(Db->Backup(Backup, "new", 0, All, false, false));
    }
    ASSERT_TRUE(std::filesystem::exists(Backup));
    // True when the failing sync is the one for the signature: {true, 3} gives 3 == 3 and {false,
    // 2} gives 2 == 2, while {true, 2} gives 2 == 3 and so is false.
    const bool SignedLast = C.FailingSync == (C.Existing ? 3u : 2u);
    std::string Description;
    TDateTime When = 0;
    std::vector<std::string> Tables;
    // A failed sync of the signature leaves it written, but the backup
    // still reported its failure.
    EXPECT_EQ(Db->BackupInfo(Backup, Description, When, Tables), SignedLast);
    if (!SignedLast) {
      Recorded = {};
      EXPECT_FALSE(Db->Restore(Backup, All, false, false));
      EXPECT_NE(Recorded.Log.back().find("is not valid"), std::string::npos) << Recorded.Log.back();
    }
  }
}

// A backup under the default signature restores in an engine with its own
// signature; one under a foreign signature is no valid backup.
TEST_F(BackupTest, Signatures) {
  TDataEngine* E = DataEngine();
  const TMD5Digest Saved = E->FSignatureDigest;
  // The digest belongs to the engine that other tests use too. Restoring it in a destructor also
  // covers an early return from a failed ASSERT.
  struct TRestoreSignature {
    TDataEngine* E;
    TMD5Digest Saved;
    ~TRestoreSignature() { E->FSignatureDigest = Saved; }
  } Restore{E, Saved};
  E->FSignatureDigest = MD5String(DefaultEngineSignature);
  ASSERT_TRUE(Db->Backup(Backup, "", 1, {"plain"}, false, false));
  E->FSignatureDigest = MD5String("our own signature");
  // The engine now has another signature than the one the backup was made with, but the default
  // signature must still be accepted.
  EXPECT_TRUE(Db->Restore(Backup, {"plain"}, false, false)) << Recorded.Log.back();
  const std::string Own = Dir + "own.bak";
  ASSERT_TRUE(Db->Backup(Own, "", 1, {"plain"}, false, false));
  // Own was signed with "our own signature", so a third signature makes it foreign without
  // touching the file.
  E->FSignatureDigest = MD5String("someone else's");
  Recorded = {};
  EXPECT_FALSE(Db->Restore(Own, {"plain"}, false, false));
  EXPECT_NE(Recorded.Log.back().find("# 12036 The table or backup file '" + Own + "' is not valid"),
            std::string::npos)
      << Recorded.Log.back();
  std::string Description;
  TDateTime When = 0;
  std::vector<std::string> Tables;
  EXPECT_FALSE(Db->BackupInfo(Own, Description, When, Tables));
  // The backup with the default signature stays readable under this third signature too, so the
  // refusal above comes from the file's signature and not from the engine's setting.
  EXPECT_TRUE(Db->BackupInfo(Backup, Description, When, Tables));
}

// Names inside a backup file come from outside: a section naming a file
// outside the folder, or index and BLOB files of another table, is
// reported and skipped; the header's own list is checked as a whole.
TEST_F(BackupTest, CraftedNamesNeverLeaveTheFolder) {
  // The database lies one level below Dir, so a name such as "../x.dat" would land in Dir, where
  // the test can look for it.
  std::filesystem::create_directory(Dir + "inner");
  TDataSession* S = NewSession();
  TDataDirectory* Inner = OpenDatabase(S, "inner", Dir + "inner/");
  TRecorded Log;
  Inner->SetLogCallback(&Log, RecordLog);
  const std::string Payload = "payload";
  // Header is the table name in the backup's list, Data and Index the file names stored in the two
  // sections. They are set separately so that a harmless header can go with bad section names.
  struct TCase {
    std::string Header, Data, Index;
  };
  // The third case has no path in it at all: x.dat is a proper name, but its index belongs to
  // table y. The others try a parent folder, a subfolder, a backslash as separator and a leading
  // dot.
  const TCase Cases[] = {
      {"x", "../x.dat", "x.idx"},  {"x", "x.dat", "../x.idx"}, {"x", "x.dat", "y.idx"},
      {"x", "sub/x.dat", "sub/x.idx"}, {"x", "..\\x.dat", "x.idx"}, {"x", ".x.dat", ".x.idx"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Data + " " + C.Index);
    WriteCrafted(Backup, [&](TEngineFile& F) {
      TBackupHeader Header;
      Header.TableNames = {C.Header};
      WriteBackupHeader(F, Header);
      // Each section announces 7 bytes, the length of "payload", and exactly 7 follow, so the next
      // section starts where the reader expects it even when this one is skipped.
      WriteBackupDataHead(F, C.Data, 0, static_cast<int64_t>(Payload.size()));
      F.Write(Payload.data(), static_cast<int32_t>(Payload.size()));
      WriteBackupFileHead(F, C.Index, static_cast<int64_t>(Payload.size()));
      F.Write(Payload.data(), static_cast<int32_t>(Payload.size()));
    });
    Log = {};
    // The request also lists the odd names, so a section cannot be passed over merely because
    // nobody asked for it. Skipping a bad section is reported in the log but does not make the
    // restore fail.
    EXPECT_TRUE(Inner->Restore(Backup, {"x", "../x", ".x", "sub/x"}, false, false)) << Log.Log.back();
    EXPECT_NE(std::find_if(Log.Log.begin(), Log.Log.end(),
                           [](const std::string& L) { return L.rfind("Table file ", 0) == 0; }),
              Log.Log.end());
    EXPECT_FALSE(std::filesystem::exists(Dir + "x.dat"));
    EXPECT_FALSE(std::filesystem::exists(Dir + "x.idx"));
    std::vector<std::string> Left;
    for (const auto& Entry : std::filesystem::directory_iterator(Dir + "inner"))
      Left.push_back(Entry.path().filename().string());
    // Only the lock file may remain. In the second and third cases the data name is fine and just
    // the index name is bad, and even then no x.dat may be left.
    EXPECT_EQ(Left, std::vector<std::string>{"qorvel.lck"});
  }
  // A header listing "../x" is no valid backup at all.
  WriteCrafted(Backup, [&](TEngineFile& F) {
    TBackupHeader Header;
    Header.TableNames = {"../x"};
    WriteBackupHeader(F, Header);
  });
  std::string Description;
  TDateTime When = 0;
  std::vector<std::string> Tables;
  EXPECT_FALSE(Inner->BackupInfo(Backup, Description, When, Tables));
  Log = {};
  EXPECT_FALSE(Inner->Restore(Backup, {"x"}, false, false));
  EXPECT_NE(Log.Log.back().find("is not valid"), std::string::npos) << Log.Log.back();
  S->CloseDataDirectory(Inner, false);
}

// A write that fails for want of space ends the backup or the restore in
// its failure line: no backup file is left, and the tables being restored
// keep their old files.
TEST_F(BackupTest, FullDiskIsAnError) {
  const std::vector<std::string> Files = TableFiles();
  // Backed holds the files as they are in the backup, with 300 records in plain. Before, taken
  // after the append, has 301. Comparing with both tells which version a table ended up with.
  const std::vector<std::string> Backed = Contents(Files);
  ASSERT_TRUE(Db->Backup(Backup, "", 0, All, false, false));
  TDataTable* T = Open(Db, "plain");
  Append(T, 999);
  Close(Db, T);
  const std::vector<std::string> Before = Contents(Files);
  const std::string Other = Dir + "other.bak";
  // The disk fills at the first, second, ... write: inside the first
  // table's files, or later when the tables before were restored.
  for (const uint32_t Nth : {1u, 2u, 3u, 5u, 7u}) {
    SCOPED_TRACE(Nth);
    {
      TFaultInjector Faults;
      // The backup further down runs under the same injector and must fail as well, although the
      // restore has already used up the Nth write. The writes have to keep failing from the Nth
      // on, as on a disk that stays full.
      Faults.FailNth(TSysCallKind::Write, Nth, ENOSPC, true);
      Recorded = {};
      EXPECT_FALSE(Db->Restore(Backup, All, false, false));
      EXPECT_EQ(Recorded.Log.back().rfind("Error during restore of database ", 0), 0u);
      Recorded = {};
      EXPECT_FALSE(Db->Backup(Other, "", 1, All, false, false));
      EXPECT_NE(Recorded.Log.back().find("Error writing to the table or backup file"), std::string::npos)
          << Recorded.Log.back();
    }
    EXPECT_FALSE(std::filesystem::exists(Other));
    EXPECT_EQ(TableFiles(), Files) << "no temporary file is left";
    // Each table has all its old files or all its restored ones.
    const std::vector<std::string> Now = Contents(Files);
    // In the sorted list positions 3 and 4 are plain.dat and plain.idx. Both must be of the same
    // version; a new data file beside an old index matches neither PlainOld nor PlainNew and fails
    // the test.
    const bool PlainOld = Now[3] == Before[3] && Now[4] == Before[4];
    const bool PlainNew = Now[3] == Backed[3] && Now[4] == Backed[4];
    EXPECT_TRUE(PlainOld || PlainNew);
    if (Nth <= 2) {
      EXPECT_TRUE(PlainOld) << "the disk filled inside the first table";
    }
    // These are the files of notes and vault. They did not change after the backup, so their bytes
    // are the same whether or not the restore reached them.
    for (const size_t I : {0, 1, 2, 5, 6}) EXPECT_TRUE(Now[I] == Before[I]);
    EXPECT_EQ(Values("plain").size(), PlainOld ? 301u : 300u);
    // If plain went back to 300 records, the extra one is added again so that the next value of
    // Nth starts with 301 and old and restored files can still be told apart.
    if (PlainNew) {
      T = Open(Db, "plain");
      Append(T, 999);
      Close(Db, T);
    }
  }
  // A failed sync of the finished backup is a failed backup too.
  {
    TFaultInjector Faults;
    // Other does not exist here, so there is no old signature to remove first, and sync number 1
    // is the one for the written backup.
    Faults.FailNth(TSysCallKind::Sync, 1, ENOSPC, true);
    EXPECT_FALSE(Db->Backup(Other, "", 0, All, false, false));
  }
  EXPECT_FALSE(std::filesystem::exists(Other));
}

// A table open anywhere cannot be replaced: the restore ends in its failure
// line, after the tables before it were restored, and that table keeps its
// old files. An exclusive open ends a backup the same way.
TEST_F(BackupTest, OpenTablesAreNotReplaced) {
  ASSERT_TRUE(Db->Backup(Backup, "", 0, All, false, false));
  TDataTable* Plain = Open(Db, "plain");
  Append(Plain, 999);
  Close(Db, Plain);
  // Notes is last in the restore order and stays open during the restore. Plain, which comes
  // first, is already replaced and drops from 301 to 300 records, while notes keeps the added 43.
  TDataTable* Notes = Open(Db, "notes");
  Append(Notes, 43);
  Recorded = {};
  EXPECT_FALSE(Db->Restore(Backup, All, false, false));
  EXPECT_NE(Recorded.Log.back().find("Access denied"), std::string::npos) << Recorded.Log.back();
  Close(Db, Notes);
  EXPECT_EQ(Values("plain").size(), 300u) << "restored before the open table";
  EXPECT_EQ(Values("notes"), (std::vector<int32_t>{42, 43}));

  TDataSession* S = NewSession();
  S->SetPasswordCallback(S, AddVaultPassword);
  TDataDirectory* Other = OpenDatabase(S, "other");
  // The exclusive open is made in a second session, so the backup through the first session meets
  // a table held by somebody else.
  TDataTable* Held = Open(Other, "vault", true);
  Recorded = {};
  EXPECT_FALSE(Db->Backup(Dir + "held.bak", "", 0, All, false, false));
  EXPECT_FALSE(std::filesystem::exists(Dir + "held.bak"));
  Close(Other, Held);
  S->CloseDataDirectory(Other, false);
}

// Another process that reads a table keeps a restore out; one that writes
// keeps a backup out. Both end in the failure line with the lock error.
TEST_F(BackupTest, OtherProcessesHoldTheDatabaseLocks) {
  ASSERT_TRUE(Db->Backup(Backup, "", 0, All, false, false));
  // The three steps are separate closures that work on the same database. Each holds a copy of the
  // shared pointer, and the first step fills in the object it points to.
  auto Child = std::make_shared<std::unique_ptr<TChildDatabase>>();
  // A local copy, so that the closure captures a plain string instead of the test object.
  const std::string Folder = Dir;
  // Each Script.Next() runs one step and returns its number. The checks between two calls
  // therefore run while the lock of the last step is held: first a read lock, then a write lock,
  // then none.
  TChildScript Script({[Child, Folder] {
                         *Child = std::make_unique<TChildDatabase>(Folder);
                         (*Child)->Table = Open((*Child)->Db, "plain");
                         (*Child)->Table->ReadLockTable();
                         return 1;
                       },
                       [Child] {
                         (*Child)->Table->ReadUnlockTable();
                         (*Child)->Table->WriteLockTable();
                         return 2;
                       },
                       [Child] {
                         (*Child)->Table->WriteUnlockTable();
                         // Unlocking alone is not enough: a table that is merely open also keeps a
                         // restore out, so it is closed before the last check expects success.
                         Close((*Child)->Db, (*Child)->Table);
                         return 3;
                       }});
  const std::vector<std::string> Files = TableFiles();
  const std::vector<std::string> Before = Contents(Files);
  const std::string Database = Db->GetProperDataDirectoryName();
  ASSERT_EQ(Script.Next(), 1);
  Recorded = {};
  EXPECT_FALSE(Db->Restore(Backup, All, false, false));
  EXPECT_EQ(Recorded.Log.back(), "Error during restore of database " + Database +
                                     " - QORVEL Engine Error # 10229 Transaction cannot lock the database '" +
                                     Database + "'");
  EXPECT_TRUE(Contents(Files) == Before);
  // The child still holds its read lock here. The same lock that stopped the restore does not stop
  // a backup.
  EXPECT_TRUE(Db->Backup(Dir + "read.bak", "", 0, All, false, false)) << "readers go on during a backup";
  ASSERT_EQ(Script.Next(), 2);
  Recorded = {};
  EXPECT_FALSE(Db->Backup(Dir + "write.bak", "", 0, All, false, false));
  EXPECT_NE(Recorded.Log.back().find("# 10229 "), std::string::npos) << Recorded.Log.back();
  EXPECT_FALSE(std::filesystem::exists(Dir + "write.bak"));
  ASSERT_EQ(Script.Next(), 3);
  EXPECT_TRUE(Db->Restore(Backup, All, false, false));
}

// In a server's session the backup file must lie in a folder the server
// allows: by default the database's own.
TEST_F(BackupTest, ServerConfinesBackupFiles) {
  std::filesystem::create_directory(Dir + "sub");
  std::filesystem::create_directory(Dir + "elsewhere");
  // A link inside the folder to the folder above it.
  std::filesystem::create_directory_symlink(std::filesystem::path(Dir).parent_path().parent_path(), Dir + "sub/link");
  TDataEngine* E = DataEngine();
  E->FIsServer = true;
  // Resets the engine's server flag even when an assertion ends the test early, since the engine
  // is shared with other tests.
  struct TLocalAgain {
    ~TLocalAgain() { DataEngine()->FIsServer = false; }
  } LocalAgain;
  const std::string Database = Db->GetProperDataDirectoryName();
  struct TCase {
    std::string Name;
    bool Allowed;
  };
  // Comparing the start of the name with the folder would not be enough. "sub/../../escape.bak"
  // and "sub/link/escape.bak" both begin with Dir, but the first climbs out by its dots and the
  // second through the symbolic link.
  const TCase Cases[] = {{Dir + "ok.bak", true},
                         {Dir + "sub/ok.bak", true},
                         {Dir + "../escape.bak", false},
                         {Dir + "sub/../../escape.bak", false},
                         {Dir + "sub/link/escape.bak", false},
                         {"/tmp/escape.bak", false},
                         {"relative.bak", false}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Recorded = {};
    EXPECT_EQ(Db->Backup(C.Name, "", 0, {"plain"}, false, false), C.Allowed);
    if (!C.Allowed) {
      EXPECT_EQ(Recorded.Log.back(), "Error during backup of database " + Database +
                                         " - QORVEL Engine Error # 11013 Access denied to table or backup file '" +
                                         C.Name + "'");
      EXPECT_FALSE(std::filesystem::exists(C.Name));
    }
    std::string Description;
    TDateTime When = 0;
    std::vector<std::string> Tables;
    // BackupInfo and Restore are held to the same rule as Backup, so one flag gives the expected
    // result of all three.
    EXPECT_EQ(Db->BackupInfo(C.Name, Description, When, Tables), C.Allowed);
    EXPECT_EQ(Db->Restore(C.Name, {"plain"}, false, false), C.Allowed);
  }
  // Other folders when the server's setting names them.
  Db->SetBackupFolders({Dir + "elsewhere/"});
  EXPECT_TRUE(Db->Backup(Dir + "elsewhere/ok.bak", "", 0, {"plain"}, false, false));
  // The folders set replace the default instead of adding to it: the database's own folder,
  // allowed a moment ago, is now refused.
  EXPECT_FALSE(Db->Backup(Dir + "ok2.bak", "", 0, {"plain"}, false, false));
  E->FIsServer = false;
  EXPECT_TRUE(Db->Backup(Dir + "ok2.bak", "", 0, {"plain"}, false, false)) << "a local database names any file";
}

// -- Remote forms -------------------------------------------------------------------------------------

constexpr int32_t PeerTimeOut = 10000;
// The peer hands this number out when the database is opened, and every later database request
// must begin with it.
constexpr int32_t DatabaseHandle = 21;

// Plays the server's side of the connection by hand: it receives requests one at a time, unpacks
// their items in order and sends fixed replies.
struct TPeer {
  explicit TPeer(std::unique_ptr<TDataSocket> S) : Socket(std::move(S)), Wire(TWireSide::wsServer) {
    Wire.SetTimeOut(PeerTimeOut);
    Wire.SetCipher(&Cipher);
    // The connection counts as initializing until the first reply has been sent; Reply then turns
    // this off, so that first reply still goes out in the initial state.
    Wire.SetInitializingConnection(true);
  }
  int Next() {
    // A time-out or a lost connection gives -1, which equals no expected request, so the
    // comparison in the caller fails. On success the message is opened for unpacking, and the
    // caller must take out the items in the order they were packed.
    if (Wire.Receive(*Socket) != woReceived) return -1;
    Wire.BeginUnpack();
    return Wire.GetReceivedCode();
  }
  // The result code is set before packing starts, and Items adds the values behind it. Without
  // Items the reply carries just the code.
  void Reply(uint16_t Result, const std::function<void(TWireMessage&)>& Items = {}) {
    Wire.SetResultCode(Result);
    Wire.BeginPack();
    if (Items) Items(Wire);
    Wire.EndPack();
    EXPECT_TRUE(Wire.Send(*Socket));
    Wire.SetInitializingConnection(false);
    Wire.ShrinkBuffers();
  }
  std::string String() {
    std::string S;
    Wire.UnpackString(S);
    return S;
  }
  // A list of names travels as a 32-bit count followed by that many strings; a count of 0 gives an
  // empty list.
  std::vector<std::string> Names() {
    std::vector<std::string> Result;
    const int32_t Count = Wire.UnpackValue<int32_t>();
    for (int32_t I = 0; I < Count; ++I) Result.push_back(String());
    return Result;
  }
  // Sends two messages ahead of the real reply to the same request. Kind 4 carries a step and a
  // percentage and has to reach the progress callback; kind 5 carries a line for the log callback.
  // The peer reads nothing in between, so the client must not expect to answer them.
  void Callbacks() {
    Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(4);
      M.PackString("plain (data)");
      M.PackValue<uint16_t>(100);
    });
    Reply(QORVEL_REMOTECALLBACK, [](TWireMessage& M) {
      M.PackValue<uint16_t>(5);
      M.PackString("Starting backup of table plain");
    });
  }

  std::unique_ptr<TDataSocket> Socket;
  // Declared before Wire, which keeps a pointer to it: members are destroyed in reverse order, so
  // the cipher outlives its user.
  TWireCipher Cipher;
  TWireMessage Wire;
};

// A thread acts as the server and follows a fixed script, while the main thread makes the matching
// calls. The calls must come in the order of the script, as each step of the peer waits for one
// particular request.
TEST(RemoteBackup, RequestsAndCallbacks) {
  TDataListener Listener;
  // Port 0 lets the system choose a free port; the session then takes the real number from
  // Listener.Port().
  ASSERT_TRUE(Listener.Open("127.0.0.1", 0)) << Listener.LastError();
  InstallDataDirectoryFactory();
  auto Session = std::make_unique<TDataSession>(DataEngine());
  Session->SetIsRemote(true);
  Session->FPort = Listener.Port();
  Session->SetTimeOut(1);
  Session->SetUserName("Admin");
  Session->SetPassword("pw");
  std::promise<std::vector<std::string>> Seen;
  // Keeps the peer and its socket alive after the last reply, so that the lost connection seen by
  // the client comes from the bad reply and not from the server closing first.
  std::promise<void> Release;
  std::thread Server([&] {
    std::unique_ptr<TDataSocket> S = Listener.Accept(PeerTimeOut);
    if (!S) {
      ADD_FAILURE() << "no connection";
      return;
    }
    TPeer P(std::move(S));
    std::vector<std::string> Items;
    ASSERT_EQ(P.Next(), REQUEST_CONNECTPARAMS);
    // The value is not used, but it must be unpacked to reach the boolean behind it, which says
    // whether the client wants encryption.
    P.Wire.UnpackValue<int64_t>();
    P.Wire.SetEncrypted(P.Wire.UnpackBoolean());
    P.Reply(0, [](TWireMessage& M) {
      M.PackValue<int32_t>(7);
      M.PackValue<int64_t>(WireEngineVersion);
      M.PackValue<int32_t>(1);
      M.PackString("QORVELEDITION");
      M.PackString("U-1");
    });
    ASSERT_EQ(P.Next(), REQUEST_LOGIN);
    P.Reply(0);
    ASSERT_EQ(P.Next(), REQUEST_OPENDATADIR);
    P.Reply(0, [](TWireMessage& M) {
      M.PackValue<int32_t>(DatabaseHandle);
      M.PackBoolean(false);
    });
    // Takes the handle off the front of the request, so the steps below start directly with the
    // request's own items.
    auto OnDatabase = [&] {
      const int Code = P.Next();
      EXPECT_EQ(P.Wire.UnpackValue<int32_t>(), DatabaseHandle);
      return Code;
    };
    ASSERT_EQ(OnDatabase(), REQUEST_BACKUP);
    Items.push_back(P.String());
    Items.push_back(P.String());
    Items.push_back(std::to_string(P.Wire.UnpackValue<uint8_t>()));
    for (const std::string& N : P.Names()) Items.push_back(N);
    Items.push_back(std::to_string(P.Wire.UnpackValue<uint8_t>()));
    Items.push_back(std::to_string(P.Wire.UnpackValue<uint8_t>()));
    P.Callbacks();
    P.Reply(0, [](TWireMessage& M) { M.PackBoolean(true); });

    ASSERT_EQ(OnDatabase(), REQUEST_BACKUPINFO);
    Items.push_back(P.String());
    P.Reply(0, [](TWireMessage& M) {
      M.PackBoolean(true);
      M.PackString("nightly");
      M.PackValue<double>(46000.5);
      M.PackValue<int32_t>(2);
      M.PackString("plain");
      M.PackString("notes");
    });
    ASSERT_EQ(OnDatabase(), REQUEST_BACKUPINFO);
    P.String();
    // A negative answer consists of the boolean alone; no description, time or list follows it.
    P.Reply(0, [](TWireMessage& M) { M.PackBoolean(false); });

    ASSERT_EQ(OnDatabase(), REQUEST_RESTORE);
    Items.push_back(P.String());
    for (const std::string& N : P.Names()) Items.push_back(N);
    Items.push_back(std::to_string(P.Wire.UnpackValue<uint8_t>()));
    Items.push_back(std::to_string(P.Wire.UnpackValue<uint8_t>()));
    P.Callbacks();
    P.Reply(0, [](TWireMessage& M) { M.PackBoolean(false); });

    // A reply whose count is more than it holds drops the connection.
    ASSERT_EQ(OnDatabase(), REQUEST_BACKUPINFO);
    P.String();
    P.Reply(0, [](TWireMessage& M) {
      M.PackBoolean(true);
      M.PackString("");
      M.PackValue<double>(0);
      // A million names are announced and none is packed. The client must notice this from the
      // length of the message instead of trusting the count.
      M.PackValue<int32_t>(1000000);
    });
    Seen.set_value(Items);
    Release.get_future().wait_for(std::chrono::seconds(30));
  });

  Session->Connect();
  Session->Login();
  auto* Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Sales", "", false, false, false));
  TRecorded Recorded;
  Db->SetLogCallback(&Recorded, RecordLog);
  Db->SetSteppedProgressCallback(&Recorded, RecordProgress);
  EXPECT_TRUE(Db->Backup("/srv/db.bak", "nightly", 1, {"plain", "notes"}, true, false));
  EXPECT_EQ(Recorded.Progress, std::vector<std::string>{"plain (data) 100"});
  EXPECT_EQ(Recorded.Log, std::vector<std::string>{"Starting backup of table plain"});

  std::string Description;
  TDateTime When = 0;
  std::vector<std::string> Tables = {"stale"};
  EXPECT_TRUE(Db->BackupInfo("/srv/db.bak", Description, When, Tables));
  EXPECT_EQ(Description, "nightly");
  EXPECT_EQ(When, 46000.5);
  EXPECT_EQ(Tables, (std::vector<std::string>{"plain", "notes"}));
  EXPECT_FALSE(Db->BackupInfo("/srv/db.bak", Description, When, Tables));
  // The list still held "plain" and "notes" from the previous call; a failed call has to empty it.
  EXPECT_TRUE(Tables.empty());

  Recorded = {};
  EXPECT_FALSE(Db->Restore("/srv/db.bak", {"notes"}, false, true));
  // Just the line sent by the peer is there. The client adds no failure line of its own when the
  // server reports false.
  EXPECT_EQ(Recorded.Log.size(), 1u);

  EXPECT_EQ(ErrorOf([&] { Db->BackupInfo("/srv/db.bak", Description, When, Tables); }), QORVEL_REMOTECOMMLOST);
  EXPECT_FALSE(Session->FConnected);
  // Seven items come from the backup (name, description, compression, two tables, two flags), one
  // from the first BackupInfo and four from the restore. The other two BackupInfo requests are
  // read but not recorded.
  EXPECT_EQ(Seen.get_future().get(),
            (std::vector<std::string>{"/srv/db.bak", "nightly", "1", "plain", "notes", "1", "0", "/srv/db.bak",
                                      "/srv/db.bak", "notes", "0", "1"}));
  // Released before the join; otherwise the join would wait for the server thread's 30 seconds to
  // run out.
  Release.set_value();
  Server.join();
  // The session is destroyed while the factory is still installed, and only then is the factory
  // removed for the tests that follow.
  Session.reset();
  SetDataDirectoryFactory(nullptr);
}

}  // namespace
}  // namespace qorvel
