// The table component's whole-table operations, index maintenance and
// locks (the table lock and semaphores held across two processes).
#include <gtest/gtest.h>

#include <filesystem>

#include "components/library.h"
#include "components/tests/datasetfixture.h"
#include "engine/errors.h"
#include "host/formimage.h"
#include "storage/indexfile.h"
#include "storage/page.h"

namespace qorvel {
namespace {

// Fixture that gives each test its own "people" table of 30 records. The tests count on IDs
// running from 1 to 30 and on names that repeat by the last digit of the ID, so record 1 is "n1"
// and record 30 is "n0".
class TableMaintenance : public TDataSetTest {
protected:
  // Returns the text of whatever standard exception F throws, so a test can compare a message
  // without tying itself to the exception's class. An empty result means that F threw nothing.
  static std::string ErrorOf(const std::function<void()>& F) {
    try {
      F();
    } catch (const std::exception& E) {
      return E.what();
    }
    return "";
  }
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
  // Counted again after the optimize, so a rebuild that dropped records would show here and not in
  // a later step.
  EXPECT_EQ(StoredIds().size(), 30u);
  EXPECT_EQ(T.DBFlags(), 0);  // every operation let the database go

  T.CopyTable("", "copy", true);
  EXPECT_EQ(StoredIds("copy").size(), 30u);

  // The full path with its extension goes in, and the component is left with the bare name
  // "renamed". SetTableName treats a path differently, as the information test shows: there the
  // extension stays.
  T.RenameTable(Dir + "renamed.dat");
  EXPECT_EQ(T.TableName(), "renamed");
  T.Open();
  EXPECT_EQ(T.RecordCount(), 30);
  // Deleting is refused while this component has the table open, so the Close below has to come
  // before the DeleteTable that succeeds.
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
  // Emptying an open table leaves it open, and its view shows the loss of the records at once.
  EXPECT_TRUE(T.IsEmpty());
  T.Close();
  CreatePeople(Db, "other", 4);
  TQORVELTable& O = NewTable("other");
  // Called on a closed component, EmptyTable does its work and leaves the component closed. The
  // result is therefore read from the stored table and not from a view.
  O.EmptyTable();
  EXPECT_FALSE(O.Active());
  EXPECT_TRUE(StoredIds("other").empty());
}

TEST_F(TableMaintenance, InterchangeRoundTrips) {
  TQORVELTable& T = NewTable();
  const std::string File = Dir + "people.txt";
  T.ExportTable(File, ',', true, {"ID", "Name"}, "yyyy-mm-dd", "hh:mm:ss", '.');
  EXPECT_TRUE(std::filesystem::exists(File));
  // The bad field list names the same file as the good export. The import below still expects 30
  // records from that file, so the refusal has to leave its contents alone.
  EXPECT_NE(EngineCode([&] { T.ExportTable(File, ',', true, {"ID", "Nope"}, "", "", '.'); }), 0);

  TMemoryStream Saved;
  // Saved before anything is emptied. The stream is not repositioned between here and
  // LoadFromStream, so the two calls must see to it themselves that reading starts at the first
  // byte.
  T.SaveToStream(Saved);
  EXPECT_GT(Saved.GetSize(), 0);

  T.SetExclusive(true);
  T.Open();
  T.EmptyTable();
  // The separator and the formats must be those of the export, or the values would not be read
  // back as they were written.
  T.ImportTable(File, ',', true, {}, "yyyy-mm-dd", "hh:mm:ss", '.');
  EXPECT_EQ(T.RecordCount(), 30);
  EXPECT_EQ(WalkForward(T), Range(1, 30));
  // Emptied a second time so that the 30 records found next can come from the stream alone and not
  // from the import before it.
  T.EmptyTable();
  T.LoadFromStream(Saved);
  EXPECT_EQ(WalkForward(T), Range(1, 30));
  // The forward walk ends on the last record, ID 30, whose name is "n0".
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
  // Making the new index active proves that it is usable and not just listed: in descending order
  // the first record is the highest ID, 30.
  T.SetIndexName("ByIDDown");
  T.First();
  EXPECT_EQ(T.FieldByName("ID")->AsInteger(), 30);
  // The deleted index is the active one. The component has to fall back to no named index and
  // still reach all 30 records, since its old order is gone.
  T.DeleteIndex("ByIDDown");
  EXPECT_EQ(T.IndexName(), "");
  EXPECT_EQ(WalkForward(T).size(), 30u);
  // The description is used again with one change. Its name is free once more after the delete, so
  // the unknown field is the one reason left for a refusal.
  Desc.Fields = "Nope";
  EXPECT_EQ(DatabaseMessage([&] { T.AddIndex(Desc); }), FormatName(SFieldNotFound, "Nope"));
  T.DeleteAllIndexes();
  EXPECT_EQ(WalkForward(T).size(), 30u);
}

TEST_F(TableMaintenance, LocksAcrossTwoProcesses) {
  TQORVELTable& T = NewTable();
  EXPECT_EQ(DatabaseMessage([&] { T.LockTable(); }), SDataSetClosed);
  T.Open();
  // Numbers outside the accepted range give a false result, not an exception. Number 7, used
  // below, is one that can be locked.
  EXPECT_FALSE(T.LockSemaphore(0));
  EXPECT_FALSE(T.LockSemaphore(1025));

  std::unique_ptr<TChildDatabase> Child;
  std::unique_ptr<TQORVELTable> Other;
  // Each Script.Next() runs one step in the other process and returns that step's result. The
  // first step fills Child and Other, the second releases what the first locked, and the third
  // ends both, so the order of the steps matters. The lambdas hold references, which is why both
  // pointers are declared before the script.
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
                         // The table goes before the database it was opened through.
                         Other.reset();
                         Child.reset();
                         return 0;
                       }});
  // An assertion that stops the test, because the refusals below mean nothing unless the other
  // process really holds its locks; 1 says that it got semaphore 7.
  ASSERT_EQ(Script.Next(), 1);
  // A held semaphore is reported by a false result, while a held table lock is reported by an
  // engine error.
  EXPECT_FALSE(T.LockSemaphore(7));
  EXPECT_NE(EngineCode([&] { T.LockTable(); }), 0);
  // The other process's table lock keeps this one from locking a record.
  EXPECT_NE(EngineCode([&] { T.Edit(); }), 0);
  // The refused Edit must not leave the component half way into editing.
  EXPECT_EQ(T.State(), TDataSetState::dsBrowse);
  // From here on the other process has let both locks go, so the same calls that failed above must
  // now succeed.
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
  // The questions answered so far must not have opened the component as a side effect.
  EXPECT_FALSE(T.Active());
  EXPECT_EQ(DatabaseMessage([&] { T.PhysicalRecordCount(); }), SDataSetClosed);
  T.Open();
  EXPECT_EQ(T.IndexPageSize(), 1024);
  // The range separates the two counts: RecordCount sees the 5 records inside it, while
  // PhysicalRecordCount still reports all 30 in the table.
  T.SetRange({Variant::FromInteger(1)}, {Variant::FromInteger(5)});
  EXPECT_EQ(T.RecordCount(), 5);
  EXPECT_EQ(T.PhysicalRecordCount(), 30);
  EXPECT_GT(T.TableSize(), 0);
  EXPECT_EQ(T.FullTableName(), Dir + "people");
  // Compared with the whole mask and not just tested for one bit, so a flag left behind by the
  // closed-table questions would fail here.
  EXPECT_EQ(T.DBFlags(), 1 << dbfOpened);
  // The assigned text is not kept: the getter goes on reporting the engine's own version.
  T.SetEngineVersion("1.0");
  EXPECT_EQ(T.EngineVersion(), "4.43 Build 1");
  // The current name again is no change, even on an open table.
  T.SetTableName("people");
  EXPECT_EQ(DatabaseMessage([&] { T.SetTableName("other"); }), SDataSetOpen);
  T.Close();
  // A path given as the table name is split. The folder becomes the database name, with
  // backslashes and a trailing one, and the file name stays as the table name, extension included.
  T.SetTableName("C:/data/people.dat");
  EXPECT_EQ(T.DatabaseName(), "C:\\data\\");
  EXPECT_EQ(T.TableName(), "people.dat");
}

// -- Creating and altering from the definition collections --------------------------------

std::vector<std::string> IndexNames(TQORVELTable& T) {
  TStringList List;
  T.GetIndexNames(List);
  std::vector<std::string> Names;
  for (int32_t I = 0; I < List.Count(); ++I) Names.push_back(List.Strings(I));
  return Names;
}

TEST_F(TableMaintenance, CreatedFromDefinitionsAndReadBackThroughTheCursor) {
  TQORVELTable& T = NewTable("orders", "");
  // F and the index list below are references to the component's own collections, so after
  // CreateTable they show the new order and the field numbers it assigned.
  TFieldDefs& F = T.TableFieldDefs();
  F.Add("Code", ftString, 12, true);
  F.Add("Qty", ftInteger);
  F.Add("Note", ftMemo);
  TIndexDefs& I = T.IndexDefs();
  I.Add("ByQty", "Qty", 0);
  I.Add("ByQtyCode", "Qty;Code", ixUnique)->SetCompression(KeyCompressionFull);
  // Added last so that its move shows. The order ByQty, ByQtyCode, Key becomes Key, ByQty,
  // ByQtyCode, and position 2 must then carry the full compression set on ByQtyCode.
  I.Add("Key", "Code", ixPrimary | ixUnique);
  T.CreateTable();
  // The primary item went first, every item with its own settings.
  ASSERT_EQ(I.Count(), 3);
  EXPECT_EQ(I.Items(0)->Name(), "Key");
  EXPECT_EQ(I.Items(2)->Compression(), KeyCompressionFull);
  // Field numbers start at 1 and list positions at 0, so the third item is field 3.
  EXPECT_EQ(F.Items(2)->FieldNo(), 3);

  T.Open();
  // The values make every order different: entered as b, a, c, sorted by code a, b, c, and sorted
  // by quantity c, b, a. Only the ByQty index can give the last one.
  for (const auto& [Code, Qty] : std::vector<std::pair<std::string, int>>{{"b", 2}, {"a", 5}, {"c", 1}}) {
    T.Append();
    T.FieldByName("Code")->SetAsString(Code);
    T.FieldByName("Qty")->SetAsInteger(Qty);
    T.Post();
  }
  T.Close();
  const std::vector<std::string> Names = IndexNames(T);
  // The first name belongs to the primary index and is left out of the comparison; that index is
  // recognised by its option and its field instead.
  EXPECT_EQ(std::vector<std::string>(Names.begin() + 1, Names.end()), (std::vector<std::string>{"ByQty", "ByQtyCode"}));
  EXPECT_NE(T.IndexDefs().Items(0)->Options() & ixPrimary, 0);
  EXPECT_EQ(T.IndexDefs().Items(0)->Fields(), "Code");

  TDataCursor C(Db, false);
  C.SetTableName("orders");
  C.OpenCursor(false, false);
  C.SetIndexName("ByQty");
  std::vector<uint8_t> Rec(C.RecordSize());
  std::vector<std::string> Codes;
  // Puts the cursor before the first record, so the first GetNextRecord delivers that one. A
  // result other than 0 ends the loop.
  C.SetToBegin();
  while (C.GetNextRecord(Rec.data()) == 0) {
    // Field 1 is the 12-character Code, so 16 zeroed bytes leave room for a terminator.
    char Text[16] = {};
    bool Blank = true;
    C.GetField(1, Rec.data(), Text, Blank);
    Codes.push_back(Text);
  }
  C.CloseCursor(true);
  EXPECT_EQ(Codes, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(T.DBFlags(), 0);
}

// What the engine keeps per field beyond type and size, from the table
// created or altered to the list, through the engine's own records and back
// into a fresh component's list.
TEST_F(TableMaintenance, FieldSettingsCarriedByCreateAndAlter) {
  // One row per field, in field order. Limits and defaults are text even for the integer field, as
  // the definitions hold them.
  struct Settings {
    std::string Name, Default, Min, Max, Description;
    TFieldCharCase CharCase;
    uint8_t Compression;
  };
  const Settings Want[] = {
      {"Code", "AA", "A", "ZZ", "order code", TFieldCharCase::fcUpperCase, 0},
      {"Qty", "1", "0", "100", "", TFieldCharCase::fcNoChange, 0},
      {"Note", "", "", "", "free text", TFieldCharCase::fcLowerCase, 6},
  };
  TQORVELTable& T = NewTable("orders", "");
  T.TableFieldDefs().Add("Code", ftString, 12);
  T.TableFieldDefs().Add("Qty", ftInteger);
  T.TableFieldDefs().Add("Note", ftMemo);
  auto Apply = [](TFieldDef& D, const Settings& S) {
    D.SetDefaultValue(S.Default);
    D.SetMinValue(S.Min);
    D.SetMaxValue(S.Max);
    D.SetDescription(S.Description);
    D.SetCharCase(S.CharCase);
    D.SetCompression(S.Compression);
  };
  for (int I = 0; I < 3; ++I) Apply(*T.TableFieldDefs().Items(I), Want[I]);
  T.CreateTable();

  // Checks the stored settings twice, in the engine's definitions and in the list of a component
  // that has not seen the table before. A failed ASSERT leaves this lambda but not the test that
  // called it.
  auto ExpectStored = [&](const Settings* Expected) {
    TDataCursor C(Db, false);
    C.SetTableName("orders");
    C.OpenCursor(false, false);
    for (uint16_t Pos = 1; Pos <= 3; ++Pos) {
      // The cursor counts fields from 1 and the array from 0.
      const Settings& S = Expected[Pos - 1];
      SCOPED_TRACE(S.Name);
      const TFieldDefinition* D = C.GetFieldDefinitionByPos(Pos);
      ASSERT_NE(D, nullptr);
      EXPECT_EQ(D->FieldName.Str(), S.Name);
      EXPECT_EQ(D->Default.Str(), S.Default);
      EXPECT_EQ(D->Minimum.Str(), S.Min);
      EXPECT_EQ(D->Maximum.Str(), S.Max);
      EXPECT_EQ(D->Description.Str(), S.Description);
      EXPECT_EQ(D->CharCase, static_cast<uint8_t>(S.CharCase));
      EXPECT_EQ(D->Compression, S.Compression);
    }
    C.CloseCursor(true);
    TQORVELTable& Fresh = NewTable("orders", "");
    Fresh.UpdateFieldDefs();
    ASSERT_EQ(Fresh.TableFieldDefs().Count(), 3);
    for (int I = 0; I < 3; ++I) {
      const TFieldDef& D = *Fresh.TableFieldDefs().Items(I);
      SCOPED_TRACE(D.Name());
      EXPECT_EQ(D.DefaultValue(), Expected[I].Default);
      EXPECT_EQ(D.MinValue(), Expected[I].Min);
      EXPECT_EQ(D.MaxValue(), Expected[I].Max);
      EXPECT_EQ(D.Description(), Expected[I].Description);
      EXPECT_EQ(D.CharCase(), Expected[I].CharCase);
      EXPECT_EQ(D.Compression(), Expected[I].Compression);
    }
    // A refresh from the table is no change of the program's.
    EXPECT_FALSE(Fresh.StoreDefs());
  };
  ExpectStored(Want);

  // The engine applies them: the default fills a new record, the case is
  // converted on write, and a value past the maximum is refused.
  T.Open();
  T.Append();
  T.FieldByName("Code")->SetAsString("ab");
  T.Post();
  EXPECT_EQ(T.FieldByName("Code")->AsString(), "AB");
  EXPECT_EQ(T.FieldByName("Qty")->AsInteger(), 1);
  T.Append();
  T.FieldByName("Code")->SetAsString("cd");
  // One past the maximum of 100. The code "cd" lies within its own limits, so the quantity alone
  // can cause the refusal.
  T.FieldByName("Qty")->SetAsInteger(101);
  EXPECT_NE(EngineCode([&] { T.Post(); }), 0);
  T.Cancel();
  T.Close();

  // Altered: the settings of the list replace the table's.
  Settings Altered[] = {Want[0], Want[1], Want[2]};
  Altered[0].Description = "renamed code";
  Altered[0].CharCase = TFieldCharCase::fcNoChange;
  Altered[1].Max = "50";
  Altered[2].Compression = 9;
  T.UpdateFieldDefs();
  for (int I = 0; I < 3; ++I) Apply(*T.TableFieldDefs().Items(I), Altered[I]);
  T.AlterTable(0, 1, 0, false, "", "", 4096, 512, -1, "", nullptr, "", "", true);
  ExpectStored(Altered);
}

TEST(FieldDefSettings, RefusedOutOfRange) {
  TFieldDefs Defs;
  TFieldDef* D = Defs.Add("Blob", ftBlob);
  // Level 10 is one past the 9 accepted below. Both refused calls must leave the earlier values in
  // place.
  EXPECT_THROW(D->SetCompression(10), EDatabaseError);
  EXPECT_THROW(D->SetCharCase(static_cast<TFieldCharCase>(3)), EDatabaseError);
  EXPECT_EQ(D->Compression(), 0);
  EXPECT_EQ(D->CharCase(), TFieldCharCase::fcNoChange);
  // A copy carries every setting.
  D->SetCompression(9);
  D->SetDefaultValue("x");
  D->SetCharCase(TFieldCharCase::fcUpperCase);
  TFieldDefs Copy;
  Copy.Assign(Defs);
  EXPECT_EQ(Copy.Items(0)->Compression(), 9);
  EXPECT_EQ(Copy.Items(0)->DefaultValue(), "x");
  EXPECT_EQ(Copy.Items(0)->CharCase(), TFieldCharCase::fcUpperCase);
  // Images written before the attributes carried it say "Required".
  TFormProperties Old;
  Old.AddString("Name", "X");
  Old.AddInteger("DataType", ftInteger);
  Old.AddBoolean("Required", true);
  TFieldDefs Read;
  Read.ReadFrom({Old});
  EXPECT_TRUE(Read.Items(0)->Required());
}

TEST_F(TableMaintenance, CreateWithoutPrimaryAndItsRefusals) {
  TQORVELTable& T = NewTable("plain", "");
  T.TableFieldDefs().Add("Qty", ftInteger);
  T.IndexDefs().Add("ByQty", "Qty", 0);
  T.CreateTable();
  // The engine's own primary index shows first.
  const std::vector<std::string> Names = IndexNames(T);
  ASSERT_EQ(Names.size(), 2u);
  EXPECT_EQ(Names[1], "ByQty");
  EXPECT_NE(T.IndexDefs().Items(0)->Options() & ixPrimary, 0);

  struct Case {
    const char* What;
    std::function<void(TQORVELTable&)> Define;
    std::string Message;
  };
  const Case Cases[] = {
      {"two primaries",
       [](TQORVELTable& X) {
         X.IndexDefs().Add("A", "Qty", ixPrimary);
         X.IndexDefs().Add("B", "Qty", ixPrimary);
       },
       SOnePrimaryIndex},
      {"unknown key field", [](TQORVELTable& X) { X.IndexDefs().Add("A", "Nope", 0); },
       FormatName(SFieldNotFound, "Nope")},
  };
  // Each case uses the same table name, which works because a refused create leaves no table
  // behind and holds no database.
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    TQORVELTable& X = NewTable("refused", "");
    X.TableFieldDefs().Add("Qty", ftInteger);
    K.Define(X);
    EXPECT_EQ(DatabaseMessage([&] { X.CreateTable(); }), K.Message);
    EXPECT_FALSE(X.Exists());
    EXPECT_EQ(X.DBFlags(), 0);
  }
  // More secondary indexes than the table has slots for are the engine's
  // refusal too, with nothing written past the slots.
  TQORVELTable& Many = NewTable("many", "");
  Many.TableFieldDefs().Add("Qty", ftInteger);
  // The loop includes its upper bound, so it defines one index more than the limit.
  for (int K = 0; K <= MaxSecondaryIndexes; ++K) Many.IndexDefs().Add("I" + std::to_string(K), "Qty", 0);
  EXPECT_EQ(EngineCode([&] { Many.CreateTable(); }), QORVEL_INDEXLIMIT);
  // An existing table is the engine's refusal.
  EXPECT_NE(EngineCode([&] { T.CreateTable(); }), 0);
  T.Open();
  EXPECT_EQ(DatabaseMessage([&] { T.CreateTable(); }), SDataSetOpen);
}

TEST_F(TableMaintenance, AlterCarriesTheDataOfKeptFields) {
  TQORVELTable& T = NewTable("people", "");
  T.Open();
  T.Edit();
  T.FieldByName("Notes")->SetAsString("a memo that is no number");
  T.Post();
  T.Close();
  T.UpdateIndexDefs();
  ASSERT_EQ(T.TableFieldDefs().Count(), 3);
  EXPECT_EQ(T.TableFieldDefs().Items(1)->Name(), "Name");
  // Drop the memo, add a field, keep the indexes.
  T.TableFieldDefs().Delete(2);
  T.TableFieldDefs().Add("Score", ftInteger);
  std::vector<uint16_t> Progress;
  T.OnAlterProgress = [&](TObject&, uint16_t Percent) { Progress.push_back(Percent); };
  std::vector<TDataLossCause> Lost;
  T.OnDataLost = [&](TObject&, TDataLossCause Cause, const std::string&, bool&, bool&) { Lost.push_back(Cause); };
  T.AlterTable(0, 1, 0, false, "", "people", 1024, 512, -1, "", nullptr, "", "", true);
  // The new field is numbered past the dropped one, so nothing of the memo
  // is taken for it.
  EXPECT_EQ(T.TableFieldDefs().Items(2)->FieldNo(), 4);
  // Score is an integer and the memo holds text that is no number, so matching one to the other
  // would be reported as a conversion loss. The dropped memo itself is reported as a deletion.
  EXPECT_EQ(std::count(Lost.begin(), Lost.end(), dlFieldConversion), 0);
  EXPECT_GT(std::count(Lost.begin(), Lost.end(), dlFieldDeletion), 0);
  EXPECT_FALSE(Progress.empty());

  T.SetIndexName("ByID");
  T.Open();
  EXPECT_EQ(T.FindField("Notes"), nullptr);
  ASSERT_NE(T.FindField("Score"), nullptr);
  EXPECT_EQ(WalkForward(T), Range(1, 30));
  T.First();
  EXPECT_EQ(T.FieldByName("Name")->AsString(), "n1");
  EXPECT_TRUE(T.FieldByName("Score")->IsNull());
  EXPECT_EQ(T.TableFieldDefs().Count(), 3);
  EXPECT_EQ(T.Description(), "people");
}

TEST_F(TableMaintenance, DefinitionsAreStoredOnlyOnceTheProgramChangesThem) {
  TQORVELTable& T = NewTable();
  T.UpdateIndexDefs();
  T.Open();
  T.Close();
  ASSERT_EQ(T.IndexDefs().Count(), 3);
  EXPECT_FALSE(T.StoreDefs());
  EXPECT_FALSE(T.IndexDefsStored());
  // Changing one index item turns storing on for the field list too, as the checks below show,
  // whereas reading definitions from the table turned on neither.
  T.IndexDefs().Items(2)->SetName("Renamed");
  EXPECT_TRUE(T.StoreDefs());
  EXPECT_TRUE(T.IndexDefsStored());
  EXPECT_TRUE(T.FieldDefsStored());
  // Another table's name makes both read again.
  T.SetTableName("other");
  CreatePeople(Db, "other", 1);
  // The name was changed before this table existed, so the lists are read at this call and not at
  // the change of name. The edit "Renamed" gives way to the stored "ByName".
  T.UpdateIndexDefs();
  EXPECT_EQ(T.IndexDefs().Items(2)->Name(), "ByName");
}

TEST_F(TableMaintenance, StoredDefinitionsTravelWithTheFormImage) {
  // The loader creates components by class name, so the classes must be registered before the
  // image is read.
  RegisterComponentClasses();
  auto Bytes = [](const TComponent& Root) {
    TMemoryStream S;
    WriteComponentImage(S, Root);
    return S.Data();
  };
  TMemoryStream Image;
  std::vector<uint8_t> Written;
  {
    TComponent Form;
    Form.SetName("Form1");
    // The form owns the table and destroys it at the end of this block, so what is loaded later
    // comes from the image and not from live objects.
    auto* T = new TQORVELTable(&Form);
    T->SetName("Orders");
    T->SetDatabaseName("db");
    T->SetTableName("orders");
    T->SetIndexFieldNames("Qty");
    TFieldDef* Code = T->TableFieldDefs().Add("Code", ftString, 12, true);
    Code->SetDefaultValue("AA");
    Code->SetDescription("order code");
    Code->SetCharCase(TFieldCharCase::fcUpperCase);
    T->TableFieldDefs().Add("Qty", ftInteger)->SetMaxValue("100");
    T->TableFieldDefs().Add("Note", ftMemo)->SetCompression(6);
    T->IndexDefs().Add("Key", "Code", ixPrimary | ixUnique);
    TIndexDef* ByQty = T->IndexDefs().Add("ByQty", "Qty;Code", ixDescending);
    ByQty->SetDescFields("Qty");
    ByQty->SetCompression(KeyCompressionFull);
    ASSERT_TRUE(T->StoreDefs());
    WriteComponentImage(Image, Form);
    Written = Image.Data();
  }
  // Loaded through the registered class, the table writes the same image
  // again, so every setting of every item came back.
  TComponent Loaded;
  // The same root name as the written form, because the two images are compared byte for byte.
  Loaded.SetName("Form1");
  Image.SetPosition(0);
  ReadComponentImage(Image, Loaded);
  auto* R = dynamic_cast<TQORVELTable*>(Loaded.FindComponent("Orders"));
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(Bytes(Loaded), Written);
  ASSERT_EQ(R->TableFieldDefs().Count(), 3);
  EXPECT_EQ(R->TableFieldDefs().Items(0)->DefaultValue(), "AA");
  EXPECT_EQ(R->IndexDefs().Items(1)->DescFields(), "Qty");
  // What the form stored is what the table is created from.
  R->CreateTable();
  TQORVELTable& Fresh = NewTable("orders", "");
  // Reading the index definitions brings in the field definitions as well, which the checks below
  // use.
  Fresh.UpdateIndexDefs();
  ASSERT_EQ(Fresh.TableFieldDefs().Count(), 3);
  EXPECT_EQ(Fresh.TableFieldDefs().Items(0)->CharCase(), TFieldCharCase::fcUpperCase);
  EXPECT_EQ(Fresh.TableFieldDefs().Items(2)->Compression(), 6);
  EXPECT_EQ(Fresh.IndexDefs().Find("ByQty")->Fields(), "Qty;Code");

  // Without StoreDefs, or with nothing to store, no collection is written.
  TComponent Plain;
  auto* P = new TQORVELTable(&Plain);
  P->SetName("People");
  P->SetDatabaseName("db");
  P->SetTableName("people");
  P->UpdateIndexDefs();
  ASSERT_GT(P->TableFieldDefs().Count(), 0);
  ASSERT_FALSE(P->StoreDefs());
  // Builds the image anew at each call and returns a copy of the properties. What Find returns
  // points into that copy, so it is good just within the expression that calls it.
  auto Props = [&] { return ComponentImage(Plain).Children.at(0).Properties; };
  EXPECT_EQ(Props().Find("FieldDefs"), nullptr);
  EXPECT_EQ(Props().Find("IndexDefs"), nullptr);
  auto* Empty = new TQORVELTable(&Plain);
  Empty->SetName("Empty");
  // With storing on and both lists empty, the flag itself is written and the collections are left
  // out.
  Empty->SetStoreDefs(true);
  const TFormProperties EmptyProps = ComponentImage(Plain).Children.at(1).Properties;
  EXPECT_NE(EmptyProps.Find("StoreDefs"), nullptr);
  EXPECT_EQ(EmptyProps.Find("FieldDefs"), nullptr);
  EXPECT_EQ(EmptyProps.Find("IndexDefs"), nullptr);
}

TEST(TableFormImage, BadDefinitionsAreAReadError) {
  auto Field = [](const std::string& Name) {
    TFormProperties Item;
    Item.AddString("Name", Name);
    Item.AddInteger("DataType", ftInteger);
    return Item;
  };
  struct Case {
    const char* What;
    std::function<void(TFormProperties&)> Build;
  };
  const Case Cases[] = {
      {"duplicate field names", [&](TFormProperties& P) {
         auto& Items = P.AddCollection("FieldDefs");
         Items.push_back(Field("A"));
         // Differs from the first name in case alone, which counts as a duplicate.
         Items.push_back(Field("a"));
       }},
      {"more fields than a table holds", [&](TFormProperties& P) {
         auto& Items = P.AddCollection("FieldDefs");
         // Runs from 0 to 1024, which makes 1025 fields.
         for (int I = 0; I <= 1024; ++I) Items.push_back(Field("F" + std::to_string(I)));
       }},
      {"more indexes than a table holds", [&](TFormProperties& P) {
         auto& Items = P.AddCollection("IndexDefs");
         for (int I = 0; I <= IndexSlotCount; ++I) Items.emplace_back().AddString("Name", "I" + std::to_string(I));
       }},
      {"character case out of range", [&](TFormProperties& P) {
         P.AddCollection("FieldDefs").push_back(Field("A"));
         // The last property is the collection just added and its last item is field "A", so the
         // bad value lands on an otherwise good definition.
         P.List.back().Items.back().AddInteger("CharCase", 3);
       }},
      {"compression level out of range", [&](TFormProperties& P) {
         P.AddCollection("FieldDefs").push_back(Field("A"));
         P.List.back().Items.back().AddInteger("Compression", 10);
       }},
      {"overlong text", [&](TFormProperties& P) {
         P.AddCollection("FieldDefs").push_back(Field("A"));
         P.List.back().Items.back().AddString("Description", std::string(20000, 'x'));
       }},
      {"not a collection", [&](TFormProperties& P) { P.AddString("IndexDefs", "Key"); }},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.What);
    // The image is put together from plain properties, because the component's own setters would
    // refuse such values before they could be written.
    TFormComponent Image;
    Image.ClassName = "TComponent";
    Image.Name = "Form1";
    TFormComponent& Child = Image.Children.emplace_back();
    Child.ClassName = "TQORVELTable";
    Child.Name = "T";
    Child.Properties.AddBoolean("StoreDefs", true);
    K.Build(Child.Properties);
    TMemoryStream S;
    WriteFormImage(S, Image);
    S.SetPosition(0);
    TComponent Form;
    Form.SetName("Form1");
    // Created before the read and under the name used in the image, so it can be inspected after
    // the exception. Both lists must be empty then, without items taken over before the bad one
    // was met.
    auto* T = new TQORVELTable(&Form);
    T->SetName("T");
    EXPECT_THROW(ReadComponentImage(S, Form), EReadError);
    EXPECT_EQ(T->TableFieldDefs().Count(), 0);
    EXPECT_EQ(T->IndexDefs().Count(), 0);
  }
}

TEST_F(TableMaintenance, TextIndexInformationFromTheCreatedTable) {
  TQORVELTable& T = NewTable("docs", "");
  T.TableFieldDefs().Add("Title", ftString, 30);
  T.TableFieldDefs().Add("Body", ftMemo);
  TStringList Stop;
  Stop.Add("the");
  Stop.Add("and");
  T.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "Title;Body", &Stop, " ,.", "_");
  EXPECT_EQ(T.TextIndexFields(), "Title;Body");
  const TStringList& Words = T.TextIndexStopWords();
  ASSERT_EQ(Words.Count(), 2);
  // A second call must return the same list object, so the reference taken above stays usable.
  EXPECT_EQ(&T.TextIndexStopWords(), &Words);
  EXPECT_EQ(T.TextIndexSpaceChars(), " ,.");
  EXPECT_EQ(T.TextIndexIncludeChars(), "_");
  EXPECT_EQ(T.DBFlags(), 0);
}

TEST_F(TableMaintenance, DesignTimeInMemoryTableLivesWhileOpen) {
  TQORVELTable& T = NewTable("scratch", "");
  T.SetDatabaseName("Memory");
  T.SetDesigning(true);
  // Without field definitions there is nothing to create the in-memory table from, so the open
  // fails with a message of its own.
  EXPECT_EQ(ErrorOf([&] { T.Open(); }), SMemoryTableNoFields);
  T.TableFieldDefs().Add("Qty", ftInteger);
  // Two rounds show that the definitions outlive the table. Each Open creates it again from them,
  // and the second must find it empty although the first round posted a record.
  for (int Round = 0; Round < 2; ++Round) {
    T.Open();
    EXPECT_TRUE(T.IsEmpty());
    T.Append();
    T.FieldByName("Qty")->SetAsInteger(Round);
    T.Post();
    T.Close();
    EXPECT_FALSE(T.Exists());
  }
}

}  // namespace
}  // namespace qorvel
