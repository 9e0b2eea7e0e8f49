// The table component's whole-table operations, index maintenance and
// locks (the table lock and semaphores held across two processes).
#include <gtest/gtest.h>

#include <filesystem>

#include "components/tests/datasetfixture.h"
#include "engine/errors.h"

namespace qorvel {
namespace {

class TableMaintenance : public TDataSetTest {
protected:
  void SetUp() override {
    TDataSetTest::SetUp();
    CreatePeople(Db, "people", 30);
  }
};

TEST_F(TableMaintenance, ClosedTableOperations) {
  TQORVELTable& T = NewTable("people", "");
  EXPECT_TRUE(T.Exists());
  EXPECT_TRUE(T.VerifyTable());
  EXPECT_TRUE(T.RepairTable(false));
  T.OptimizeTable("ByName", true);
  EXPECT_EQ(StoredIds().size(), 30u);
  EXPECT_EQ(T.DBFlags(), 0);  // every operation let the database go

  T.CopyTable("", "copy", true);
  EXPECT_EQ(StoredIds("copy").size(), 30u);

  T.RenameTable(Dir + "renamed.dat");
  EXPECT_EQ(T.TableName(), "renamed");
  T.Open();
  EXPECT_EQ(T.RecordCount(), 30);
  EXPECT_EQ(DatabaseMessage([&] { T.DeleteTable(); }), SDataSetOpen);
  T.Close();
  T.DeleteTable();
  EXPECT_FALSE(T.Exists());
  EXPECT_EQ(T.DBFlags(), 0);
}

TEST_F(TableMaintenance, EmptyOpenAndClosed) {
  TQORVELTable& T = NewTable();
  T.SetExclusive(true);
  T.Open();
  T.EmptyTable();
  EXPECT_TRUE(T.Active());
  EXPECT_TRUE(T.IsEmpty());
  T.Close();
  CreatePeople(Db, "other", 4);
  TQORVELTable& O = NewTable("other");
  O.EmptyTable();
  EXPECT_FALSE(O.Active());
  EXPECT_TRUE(StoredIds("other").empty());
}

TEST_F(TableMaintenance, InterchangeRoundTrips) {
  TQORVELTable& T = NewTable();
  const std::string File = Dir + "people.txt";
  T.ExportTable(File, ',', true, {"ID", "Name"}, "yyyy-mm-dd", "hh:mm:ss", '.');
  EXPECT_TRUE(std::filesystem::exists(File));
  EXPECT_NE(EngineCode([&] { T.ExportTable(File, ',', true, {"ID", "Nope"}, "", "", '.'); }), 0);

  TMemoryStream Saved;
  T.SaveToStream(Saved);
  EXPECT_GT(Saved.GetSize(), 0);

  T.SetExclusive(true);
  T.Open();
  T.EmptyTable();
  T.ImportTable(File, ',', true, {}, "yyyy-mm-dd", "hh:mm:ss", '.');
  EXPECT_EQ(T.RecordCount(), 30);
  EXPECT_EQ(WalkForward(T), Range(1, 30));
  T.EmptyTable();
  T.LoadFromStream(Saved);
  EXPECT_EQ(WalkForward(T), Range(1, 30));
  EXPECT_EQ(T.FieldByName("Name")->AsString(), "n0");
}

TEST_F(TableMaintenance, IndexesAddedAndDeleted) {
  TQORVELTable& T = NewTable("people", "ByName");
  T.SetExclusive(true);
  T.Open();
  std::vector<uint16_t> Progress;
  T.OnIndexProgress = [&](TObject&, uint16_t Percent) { Progress.push_back(Percent); };
  TIndexDescription Desc;
  Desc.Name = "ByIDDown";
  Desc.Fields = "ID";
  Desc.Options = ixDescending;
  T.AddIndex(Desc);
  EXPECT_FALSE(Progress.empty());
  T.SetIndexName("ByIDDown");
  T.First();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 30);
  T.DeleteIndex("ByIDDown");
  EXPECT_EQ(T.IndexName(), "");
  EXPECT_EQ(WalkForward(T).size(), 30u);
  Desc.Fields = "Nope";
  EXPECT_EQ(DatabaseMessage([&] { T.AddIndex(Desc); }), FormatName(SFieldNotFound, "Nope"));
  T.DeleteAllIndexes();
  EXPECT_EQ(WalkForward(T).size(), 30u);
}

TEST_F(TableMaintenance, LocksAcrossTwoProcesses) {
  TQORVELTable& T = NewTable();
  EXPECT_EQ(DatabaseMessage([&] { T.LockTable(); }), SDataSetClosed);
  T.Open();
  EXPECT_FALSE(T.LockSemaphore(0));
  EXPECT_FALSE(T.LockSemaphore(1025));

  std::unique_ptr<TChildDatabase> Child;
  std::unique_ptr<TQORVELTable> Other;
  TChildScript Script({[&] {
                         Child = std::make_unique<TChildDatabase>(Dir);
                         Other = std::make_unique<TQORVELTable>();
                         Other->SetDirectDatabase(Child->Db);
                         Other->SetTableName("people");
                         Other->Open();
                         Other->LockTable();
                         return Other->LockSemaphore(7) ? 1 : 0;
                       },
                       [&] {
                         Other->UnlockTable();
                         return Other->UnlockSemaphore(7) ? 1 : 0;
                       },
                       [&] {
                         Other.reset();
                         Child.reset();
                         return 0;
                       }});
  ASSERT_EQ(Script.Next(), 1);
  EXPECT_FALSE(T.LockSemaphore(7));
  EXPECT_NE(EngineCode([&] { T.LockTable(); }), 0);
  // The other process's table lock keeps this one from locking a record.
  EXPECT_NE(EngineCode([&] { T.Edit(); }), 0);
  EXPECT_EQ(T.State(), TDataSetState::dsBrowse);
  EXPECT_EQ(Script.Next(), 1);
  EXPECT_TRUE(T.LockSemaphore(7));
  T.LockTable();
  EXPECT_TRUE(T.TableIsLocked());
  T.UnlockTable();
  EXPECT_TRUE(T.UnlockSemaphore(7));
  EXPECT_EQ(Script.Next(), 0);
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

TEST_F(TableMaintenance, InformationOpenAndClosed) {
  TQORVELTable& T = NewTable();
  // Closed: answered from the data file's header.
  EXPECT_EQ(T.IndexPageSize(), 1024);
  EXPECT_EQ(T.BlobBlockSize(), 512);
  EXPECT_EQ(T.Description(), "people");
  EXPECT_EQ(T.UserMajorVersion(), 1);
  EXPECT_FALSE(T.Encrypted());
  EXPECT_FALSE(T.Active());
  EXPECT_EQ(DatabaseMessage([&] { T.PhysicalRecordCount(); }), SDataSetClosed);
  T.Open();
  EXPECT_EQ(T.IndexPageSize(), 1024);
  T.SetRange({Variant::FromInteger(1)}, {Variant::FromInteger(5)});
  EXPECT_EQ(T.RecordCount(), 5);
  EXPECT_EQ(T.PhysicalRecordCount(), 30);
  EXPECT_GT(T.TableSize(), 0);
  EXPECT_EQ(T.FullTableName(), Dir + "people");
  EXPECT_EQ(T.DBFlags(), 1 << dbfOpened);
  T.SetEngineVersion("1.0");
  EXPECT_EQ(T.EngineVersion(), "4.43 Build 1");
  // The current name again is no change, even on an open table.
  T.SetTableName("people");
  EXPECT_EQ(DatabaseMessage([&] { T.SetTableName("other"); }), SDataSetOpen);
  T.Close();
  T.SetTableName("C:/data/people.dat");
  EXPECT_EQ(T.DatabaseName(), "C:\\data\\");
  EXPECT_EQ(T.TableName(), "people.dat");
}

}  // namespace
}  // namespace qorvel
