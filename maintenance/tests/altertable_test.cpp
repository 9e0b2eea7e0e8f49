// Alter table: a table of alterations over a small table, each read back
// record by record and checked by the B-tree checker, with the way it took
// seen in the backup files it left; losses with and without the data-lost
// callback, and answers to go on or to stop; a failure at each step of
// putting the new files in place.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "foundation/faultinjection.h"
#include "host/sysutils.h"
#include "maintenance/tests/maintenancefixture.h"

namespace qorvel {
namespace {

// What an alteration is given: the table's structure and settings as they
// stand, changed by a case.
struct TAlteration {
  std::vector<TFieldDefinition> Fields;
  // Slots are addressed by position: 0 is the primary index, 1 to IndexCount the secondary ones,
  // and TextIndexSlot the text index, which IndexCount does not include. A case that adds an index
  // has to fill its slot and raise IndexCount as well.
  std::vector<TIndexDefinition> Indexes = std::vector<TIndexDefinition>(IndexSlotCount);
  int32_t IndexCount = 0;
  int32_t LocaleID = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  // With LastAutoInc at -1 the table keeps the counter it has; a value such as 500 replaces it.
  int32_t PageSize = 0, BlockSize = 0, LastAutoInc = -1;
  // Owned here and lent to AlterTable as a raw pointer, so the alteration has to outlive the call.
  // Null asks for no new list.
  std::unique_ptr<TLocaleStringList> StopWords;
  bool SuppressBackups = false;
  bool AcceptDataLoss = false;
};

// Per record ID the cells of a record as text, in field order.
using TRows = std::map<int32_t, std::vector<std::string>>;

// One call of the data-lost callback: the reason and the name it was given, which is a field name
// or an index name depending on the cause.
struct TLoss {
  uint8_t Cause;
  std::string Context;
};

// Tests build the table with CreateAlterTable, take its present shape from Current, change that
// and hand it to Alter. Read, Verified and Backups then look at the result from three independent
// sides: the cells, the checker's verdict and the files left behind.
class AlterTableTest : public TMaintenanceTest {
protected:
  // With record 5 deleted 11 records remain, which is where the loss counts of 11 and 7 in the
  // tests come from.
  static constexpr int Rows = 12;

  // ID integer (unique index), Name string of 10 (non-unique index, names
  // repeat every 4 rows), Notes memo; record 5 is deleted.
  // With Text a text index over Notes (and record 5 stays), with a Password
  // an encrypted table.
  void CreateAlterTable(bool Text = false, const std::string& Password = "") {
    // A test that wants another database sets Where before calling this; otherwise the table goes
    // to Db.
    if (Where == nullptr) Where = Db;
    // RemoveBackups looks only under Dir, the directory of Db, so it is skipped for a table
    // elsewhere.
    if (Where == Db) RemoveBackups();
    for (const std::string& F : ScratchFiles()) std::filesystem::remove(Private + F);
    TDataCursor C(Where, false);
    C.SetTableName("t");
    TDataCursorTestPeer::Exclusive(C) = true;
    TFieldDefinition Fields[3] = {MakeTableField(1, "ID", QORVEL_INTEGER, 4, 0),
                                  MakeTableField(2, "Name", QORVEL_STRING, 11, 0),
                                  MakeTableField(3, "Notes", QORVEL_BLOB, 8, 0)};
    // The declared length is one less than the data size of 11 given above; Text keeps the same
    // relation.
    Fields[1].Length = 10;
    Fields[2].SubType = QORVEL_MEMO;
    std::vector<TIndexDefinition> Indexes(IndexSlotCount);
    Indexes[1] = MakeIndex("ByID", {{1}}, true);
    Indexes[2] = MakeIndex("ByName", {{2}}, false, true);
    // The text index is switched on by naming field 3 as its first key field; the index count
    // passed to CreateTable stays 2.
    if (Text) Indexes[TextIndexSlot].KeyFields[0] = 3;
    C.CreateTable(0, 1, 0, !Password.empty(), Password, "alter table", 1024, 512, 0, nullptr, {}, {}, true, 3, Fields, 2, Indexes,
                  true);
    std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(C));
    for (int32_t I = 1; I <= Rows; ++I) {
      C.InitRecord(Rec.data());
      C.PutField(1, Rec.data(), &I, false, false);
      const std::string Name = "n" + std::to_string(I % 4);
      C.PutField(2, Rec.data(), Name.c_str(), false, false);
      // The length grows with the ID: record 1 gives 12 characters and record 12 gives 46. So no
      // memo fits in 11 characters and all of them fit in 100, which the conversion cases depend
      // on.
      const std::string Memo = "memo of " + std::to_string(I) + std::string(size_t(I) * 3, '.');
      int32_t Size = 0;
      C.OpenBlob(3, Rec.data(), 2, false, false, Size, false);
      C.PutBlob(3, Rec.data(), 0, Memo.data(), int32_t(Memo.size()), false);
      C.AppendRecord(Rec.data(), false, true, false, false, false);
      // The blob opened for this record is released before the same buffer is initialised for the
      // next one.
      C.FreeAllBlobs(true, false);
    }
    // The physical order is walked to find record 5 by its record ID. With Text the condition
    // below is not met, so the loop runs to the end and deletes nothing.
    C.SetIndexPos(PhysicalIndexPos);
    C.SetToBegin();
    while (C.GetNextRecord(Rec.data()) == 0)
      if (TDataCursor::GetRecordID(Rec.data()) == 5 && !Text) {
        C.DeleteRecord(Rec.data(), false);
        break;
      }
    C.CloseCursor(false);
  }

  // The alteration that changes nothing.
  TAlteration Current() {
    TAlteration A;
    std::unique_ptr<TDataCursor> C(NewCursor(Where, "t", true));
    // Definitions are copied with their field numbers, and a number is what ties a new field to an
    // old one: the rename case changes only the name and still expects the old cells, while 40
    // stands for a field the table does not have.
    for (uint16_t P = 1; P <= C->GetPhysicalFieldCount(); ++P) A.Fields.push_back(*C->GetPhysicalFieldDefinitionByPos(P));
    A.IndexCount = C->GetIndexCount();
    // The bound is inclusive because slot 0, the primary index, comes on top of the IndexCount
    // secondary ones.
    for (int P = 0; P <= A.IndexCount; ++P) A.Indexes[size_t(P)] = C->GetIndexDefinition(uint8_t(P));
    A.Indexes[TextIndexSlot] = C->GetIndexDefinition(TextIndexSlot);
    A.LocaleID = C->GetLocaleID();
    A.Encrypted = C->GetEncrypted();
    A.Password = C->GetPassword();
    A.Description = C->GetDescription();
    A.PageSize = C->GetIndexPageSize();
    A.BlockSize = C->GetBlobBlockSize();
    C->CloseCursor(false);
    return A;
  }

  // Runs the alteration on a fresh cursor. Without Losses no data-lost callback is set, so a loss
  // is handled by the engine alone; with it each question is recorded and answered by StopAt and
  // StopAsking. An engine error passes through to the caller.
  void Alter(TAlteration& A, std::vector<TLoss>* Losses = nullptr, int StopAt = 0, bool StopAsking = false,
             std::vector<uint16_t>* Progress = nullptr) {
    auto C = ClosedCursor(Where, "t");
    if (Progress != nullptr)
      C->SetProgressCallback(Progress, [](void* Data, uint16_t Percent) {
        static_cast<std::vector<uint16_t>*>(Data)->push_back(Percent);
      });
    // The callback is a lambda without captures that gets its state through a void pointer, so the
    // answers are bundled in a local struct that lives until AlterTable has returned.
    struct TAsk {
      std::vector<TLoss>* Losses;
      int StopAt;
      bool StopAsking;
    } Ask{Losses, StopAt, StopAsking};
    if (Losses != nullptr)
      C->SetDataLostCallback(&Ask, [](void* Data, uint8_t Cause, const std::string& Context, bool& Continue,
                                      bool& StopAsking) {
        auto* Ask = static_cast<TAsk*>(Data);
        Ask->Losses->push_back({Cause, Context});
        StopAsking = Ask->StopAsking;
        // The loss is counted before the comparison, so StopAt 1 stops at the first question and 3
        // at the third. StopAt 0 matches no count, and Continue is then left as the engine set it.
        if (int(Ask->Losses->size()) == Ask->StopAt) Continue = false;
      });
    // The 2 and 3 are the new user version, where the table was created with 1 and 0; the first
    // test reads the major one back.
    C->AlterTable(A.LocaleID, 2, 3, A.Encrypted, A.Password, A.Description, A.PageSize, A.BlockSize, A.LastAutoInc,
                  A.StopWords.get(), {}, {}, A.SuppressBackups, false, false, int32_t(A.Fields.size()),
                  A.Fields.data(), A.IndexCount, A.Indexes, A.AcceptDataLoss);
    EXPECT_FALSE(TDataCursorTestPeer::IsOpen(*C));
  }

  // Every record's cells as a reader sees them.
  TRows Read() {
    TRows Out;
    std::unique_ptr<TDataCursor> C(NewCursor(Where, "t", true));
    std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(*C));
    // Going by physical order keeps the reading independent of the secondary indexes, which
    // several cases drop, add or rebuild.
    C->SetIndexPos(PhysicalIndexPos);
    C->SetToBegin();
    while (C->GetNextRecord(Rec.data()) == 0) {
      // Records of status 1 are passed over, in line with the expected rows, which have no entry
      // for the deleted record 5.
      if (TDataCursor::GetRecordStatus(Rec.data()) == 1) continue;
      std::vector<std::string>& Cells = Out[TDataCursor::GetRecordID(Rec.data())];
      for (uint16_t P = 1; P <= C->GetPhysicalFieldCount(); ++P) {
        const TFieldDefinition& F = *C->GetPhysicalFieldDefinitionByPos(P);
        // Cleared anew for each field, so no bytes of an earlier cell can show up in this one.
        uint8_t Value[600] = {};
        bool Blank = false;
        if (F.DataType == QORVEL_BLOB) {
          int32_t Size = 0, Actual = 0;
          C->OpenBlob(P, Rec.data(), 1, false, false, Size, false);
          // The clamp keeps a negative size from turning into a huge unsigned length.
          std::string Bytes(size_t(std::max(Size, 0)), '\0');
          if (Size > 0) C->GetBlob(P, Rec.data(), 0, Bytes.data(), Size, Actual, false);
          C->FreeBlob(P, Rec.data(), false, false);
          // An empty blob is reported as null, so a blank memo and one of size zero look alike
          // here.
          Cells.push_back(Size == 0 ? "null" : Bytes);
          continue;
        }
        C->GetField(P, Rec.data(), Value, Blank);
        if (Blank) {
          Cells.push_back("null");
        } else if (F.DataType == QORVEL_STRING) {
          Cells.push_back(reinterpret_cast<const char*>(Value));
        } else if (F.DataType == QORVEL_INTEGER) {
          int32_t V;
          // The bytes are copied out because Value is a plain byte array with no promise of
          // alignment for wider integers.
          std::memcpy(&V, Value, 4);
          Cells.push_back(std::to_string(V));
        } else if (F.DataType == QORVEL_SMALLINT) {
          int16_t V;
          std::memcpy(&V, Value, 2);
          Cells.push_back(std::to_string(V));
        } else if (F.DataType == QORVEL_LARGEINT) {
          int64_t V;
          std::memcpy(&V, Value, 8);
          Cells.push_back(std::to_string(V));
        } else {
          // Any other type is kept as its raw DataSize bytes, which is enough to compare for
          // equality.
          Cells.push_back(std::string(reinterpret_cast<const char*>(Value), F.DataSize));
        }
      }
    }
    C->CloseCursor(false);
    return Out;
  }

  // Reads the three files straight from Dir, so it serves only a table in the on-disk database.
  std::map<std::string, std::string> TableBytes() {
    std::map<std::string, std::string> Files;
    for (const char* E : {".dat", ".idx", ".blb"}) Files[E] = ReadWholeFile(Dir + "t" + E);
    return Files;
  }
  // Names the first differing byte and both sizes per file, and gives an empty string when all
  // match. With "abc" against "abd" under .dat the result is ".dat at 2 sizes 3/3; ". B must have
  // each extension found in A, since at throws on a missing key.
  static std::string Differ(const std::map<std::string, std::string>& A, const std::map<std::string, std::string>& B) {
    std::string Out;
    for (const auto& [E, Bytes] : A) {
      const std::string& O = B.at(E);
      if (Bytes == O) continue;
      size_t I = 0;
      while (I < Bytes.size() && I < O.size() && Bytes[I] == O[I]) ++I;
      Out += E + " at " + std::to_string(I) + " sizes " + std::to_string(Bytes.size()) + "/" + std::to_string(O.size()) + "; ";
    }
    return Out;
  }
  // What the engine's verifier finds wrong with the table ("" for nothing).
  std::string Verified() {
    auto C = ClosedCursor(Where, "t");
    std::vector<std::string> Lines;
    // Lines are collected on every run but handed back only if the check below returns false, so
    // remarks logged about a valid table do not fail a test.
    C->SetLogCallback(&Lines, [](void* Data, const std::string& Line) {
      static_cast<std::vector<std::string>*>(Data)->push_back(Line);
    });
    const bool Valid = C->RepairTable(true, false, false, true, false, false, true);
    std::string Out;
    for (const std::string& L : Lines) Out += L + "; ";
    return Valid ? "" : Out;
  }
  // The extensions are joined in a fixed order, so one literal such as ".dbk.ibk.bbk" tells which
  // files were backed up and thereby which way the alteration took.
  std::string Backups() {
    std::string Out;
    for (const char* E : {".dbk", ".ibk", ".bbk"})
      if (Exists(Dir + std::string("t") + E)) Out += E;
    return Out;
  }
  // Through the engine, which may still know a file it moved there.
  void RemoveBackups() {
    for (const char* E : {".dbk", ".ibk", ".bbk"})
      if (Exists(Dir + "t" + E)) DataEngine()->DeleteFile(Dir + "t" + E, false);
  }

  // The data size is one more than the length: a length of 20 gives 21, the number the swap test
  // looks for to tell the new table from the old.
  static TFieldDefinition Text(uint16_t Num, const char* Name, uint16_t Length) {
    TFieldDefinition F = MakeTableField(Num, Name, QORVEL_STRING, uint16_t(Length + 1), 0);
    F.Length = Length;
    return F;
  }
  TDataDirectory* Where = nullptr;
  // This and Memo repeat the formulas in CreateAlterTable; a change to one side has to be made on
  // the other.
  static std::string Name(int32_t ID) { return "n" + std::to_string(ID % 4); }
  static std::string Memo(int32_t ID) { return "memo of " + std::to_string(ID) + std::string(size_t(ID) * 3, '.'); }
  // The rows as created: ID, Name, Notes.
  static TRows Original() {
    TRows R;
    for (int32_t I = 1; I <= Rows; ++I)
      if (I != 5) R[I] = {std::to_string(I), Name(I), Memo(I)};
    return R;
  }
  // The original rows with each row's cells made by Cells.
  static TRows Expect(const std::function<std::vector<std::string>(int32_t)>& Cells) {
    // Only the IDs of the original rows are used, so record 5 stays out and Cells supplies the
    // whole content.
    TRows R;
    for (const auto& [ID, Row] : Original()) R[ID] = Cells(ID);
    return R;
  }
};

TEST_F(AlterTableTest, EachAlterationTakesItsWayAndKeepsTheRecords) {
  struct TCase {
    const char* Name;
    std::function<void(TAlteration&)> Change;
    const char* Backups;  // "" in place, ".ibk" index rebuild, else a copy
    std::function<TRows()> Rows;
  };
  const auto Same = [] { return Original(); };
  const TCase Cases[] = {
      {"rename field and describe table",
       [](TAlteration& A) {
         // The new names touch the field, the table and the index, yet no data: key fields are
         // given by number, so ByName goes on pointing at field 2.
         A.Fields[1].FieldName = "Label";
         A.Description = "renamed";
         A.Indexes[2].IndexName = "ByLabel";
       },
       "", Same},
      {"add a secondary index",
       [](TAlteration& A) {
         A.Indexes[3] = MakeIndex("ByIDDown", {{1, true}}, false);
         A.IndexCount = 3;
       },
       ".ibk", Same},
      {"drop an index", [](TAlteration& A) { A.IndexCount = 1; }, ".ibk", Same},
      {"make the primary index a user one",
       [](TAlteration& A) { A.Indexes[0] = MakeIndex("", {{1}}, true); },
       ".ibk", Same},
      {"change the stop words",
       [](TAlteration& A) {
         // The table has no text index in this case, and the new list still leads to an index
         // rebuild.
         A.StopWords = std::make_unique<TLocaleStringList>();
         A.StopWords->Add("memo");
       },
       ".ibk", Same},
      {"add a text index", [](TAlteration& A) { A.Indexes[TextIndexSlot].KeyFields[0] = 3; }, ".ibk", Same},
      {"add a field with a default",
       [](TAlteration& A) {
         // Number 40 belongs to no existing field, so the column is new and its cells come from
         // the default. It is inserted second, hence the 7 after the ID in the expected rows.
         TFieldDefinition F = MakeTableField(40, "Count", QORVEL_INTEGER, 4, 0);
         F.Default = "7";
         A.Fields.insert(A.Fields.begin() + 1, F);
       },
       ".dbk.ibk.bbk",
       [] { return Expect([](int32_t I) { return std::vector<std::string>{std::to_string(I), "7", Name(I), Memo(I)}; }); }},
      {"drop a field", [](TAlteration& A) { A.Fields.pop_back(); }, ".dbk.ibk.bbk",
       [] { return Expect([](int32_t I) { return std::vector<std::string>{std::to_string(I), Name(I)}; }); }},
      {"reorder fields", [](TAlteration& A) { std::swap(A.Fields[0], A.Fields[2]); }, ".dbk.ibk.bbk",
       [] { return Expect([](int32_t I) { return std::vector<std::string>{Memo(I), Name(I), std::to_string(I)}; }); }},
      {"widen a string", [](TAlteration& A) { A.Fields[1] = Text(2, "Name", 30); }, ".dbk.ibk.bbk", Same},
      {"retype an integer to a string and a large integer",
       [](TAlteration& A) {
         // Read turns integers of each width into decimal text, so the expected rows stay the same
         // although the stored type changes.
         A.Fields[0] = MakeTableField(1, "ID", QORVEL_LARGEINT, 8, 0);
         A.Fields[1] = Text(2, "Name", 20);
       },
       ".dbk.ibk.bbk", Same},
      {"memo to string",
       [](TAlteration& A) {
         A.Fields[2] = Text(3, "Notes", 100);
       },
       ".dbk.ibk.bbk", Same},
      {"string to memo",
       [](TAlteration& A) {
         A.Fields[1] = MakeTableField(2, "Name", QORVEL_BLOB, 8, 0);
         A.Fields[1].SubType = QORVEL_MEMO;
         // Lowering the count to 1 drops ByName, whose key is the field that becomes a memo.
         A.IndexCount = 1;
       },
       ".dbk.ibk.bbk", Same},
      {"change the locale", [](TAlteration& A) { A.LocaleID = 0x0409; }, ".dbk.ibk.bbk", Same},
      {"encrypt",
       [](TAlteration& A) {
         A.Encrypted = true;
         A.Password = "alter secret";
       },
       ".dbk.ibk.bbk", Same},
      {"page and block sizes",
       [](TAlteration& A) {
         A.PageSize = 2044;
         A.BlockSize = 1024;
       },
       ".dbk.ibk.bbk", Same},
  };
  // The encrypt case reads its table back through this session, which needs the password by then.
  Session->AddPassword("alter secret");
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    CreateAlterTable();
    TAlteration A = Current();
    Case.Change(A);
    EXPECT_NO_THROW(Alter(A));
    // The backups prove the way taken: none for a change in place, only the index file for a
    // rebuild, all three for a copy.
    EXPECT_EQ(Backups(), Case.Backups);
    EXPECT_EQ(Read(), Case.Rows());
    EXPECT_EQ(Verified(), "");
    EXPECT_TRUE(ScratchFiles().empty());
    const TAlteration After = Current();
    // Asserted rather than expected, because the loop below uses the same index on both lists.
    ASSERT_EQ(After.Fields.size(), A.Fields.size());
    for (size_t I = 0; I < A.Fields.size(); ++I) {
      EXPECT_EQ(After.Fields[I].FieldName.Str(), A.Fields[I].FieldName.Str());
      EXPECT_EQ(After.Fields[I].DataType, A.Fields[I].DataType);
      // Fields come back numbered by position whatever number they were given: the one added as 40
      // at the second place reads back as 2.
      EXPECT_EQ(After.Fields[I].FieldNum, I + 1);
    }
    EXPECT_EQ(After.IndexCount, A.IndexCount);
    for (int P = 1; P <= A.IndexCount; ++P)
      EXPECT_EQ(After.Indexes[size_t(P)].IndexName.Str(), A.Indexes[size_t(P)].IndexName.Str());
    EXPECT_EQ(After.Description, A.Description);
    EXPECT_EQ(After.LocaleID, A.LocaleID);
    EXPECT_EQ(After.Encrypted, A.Encrypted);
    EXPECT_EQ(After.BlockSize, A.BlockSize);
    if (A.StopWords) {
      std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
      EXPECT_EQ(C->GetTextStopWords().Count(), 1);
      C->CloseCursor(false);
    }
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
    EXPECT_EQ(C->GetUserMajorVersion(), 2);
    C->CloseCursor(false);
  }
}

TEST_F(AlterTableTest, BackupsAreDroppedWhenSuppressed) {
  // The copying pass widens a string and the other drops an index; the cases above show that both
  // kinds leave backups when these are not suppressed.
  for (const bool Copy : {false, true}) {
    SCOPED_TRACE(Copy);
    CreateAlterTable();
    TAlteration A = Current();
    A.SuppressBackups = true;
    if (Copy)
      A.Fields[1] = Text(2, "Name", 20);
    else
      A.IndexCount = 1;
    Alter(A);
    EXPECT_EQ(Backups(), "");
    EXPECT_EQ(Read(), Original());
    EXPECT_TRUE(ScratchFiles().empty());
  }
}

// A unique index over repeated names: every repeat is a key violation.
TEST_F(AlterTableTest, AUniqueIndexOverDuplicatesAsksAndStopsWhole) {
  CreateAlterTable();
  const auto Pristine = TableBytes();
  auto UniqueNames = [&](TAlteration& A) {
    A.Indexes[2] = MakeIndex("ByName", {{2}}, true, true);
  };
  {
    SCOPED_TRACE("no callback");
    TAlteration A = Current();
    UniqueNames(A);
    // With nobody to ask, the first duplicate ends the alteration with the key violation itself,
    // not with an abort.
    EXPECT_EQ(EngineErrorOf([&] { Alter(A); }), QORVEL_KEYVIOL);
    EXPECT_EQ(Differ(TableBytes(), Pristine), "");
    EXPECT_EQ(Backups(), "");
  }
  // The table is not created anew between passes: each one must leave it byte for byte as it was,
  // which is also the starting point of the next.
  for (const int StopAt : {1, 3}) {
    SCOPED_TRACE(StopAt);
    TAlteration A = Current();
    UniqueNames(A);
    std::vector<TLoss> Losses;
    // A callback that answers stop ends in EAbort, unlike the engine error raised when there is no
    // callback.
    EXPECT_THROW(Alter(A, &Losses, StopAt), EAbort);
    EXPECT_EQ(int(Losses.size()), StopAt);
    EXPECT_EQ(Differ(TableBytes(), Pristine), "");
    EXPECT_EQ(Read(), Original());
    EXPECT_EQ(Verified(), "");
    RemoveBackups();
  }
  {
    SCOPED_TRACE("continue");
    TAlteration A = Current();
    UniqueNames(A);
    std::vector<TLoss> Losses;
    Alter(A, &Losses);
    // Names n1 n2 n3 n0 first appear in records 1-4; 7 of the 11 repeat.
    ASSERT_EQ(Losses.size(), 7u);
    for (const TLoss& L : Losses) {
      EXPECT_EQ(L.Cause, dlKeyViolation);
      EXPECT_EQ(L.Context, "ByName");
    }
    TRows Kept = Original();
    // Records 1 to 4 hold the first use of each name and stay. Counting starts at 6 because the
    // original rows already lack record 5.
    for (int32_t I = 6; I <= Rows; ++I) Kept.erase(I);
    EXPECT_EQ(Read(), Kept);
    EXPECT_EQ(Verified(), "");
    EXPECT_EQ(Backups(), ".ibk");
  }
}

TEST_F(AlterTableTest, CopiedRecordsThatLoseDataAreAskedAbout) {
  struct TCase {
    const char* Name;
    std::function<void(TAlteration&)> Change;
    uint8_t Cause;
    std::string Context;
    size_t Asked;  // with a callback that answers go on
    // An empty function means no record survives the alteration, as with the required field that
    // has no value to give.
    std::function<std::vector<std::string>(int32_t)> Continued;
    bool Refused;  // without a callback
    int32_t KeptUpTo = Rows;  // the records that stay once the answers go on
  };
  const TCase Cases[] = {
      {"text to integer",
       [](TAlteration& A) {
         // Names such as "n1" are not numbers, so each of the 11 conversions loses its cell and
         // leaves null. ByName is dropped along with the old type.
         A.Fields[1] = MakeTableField(2, "Name", QORVEL_INTEGER, 4, 0);
         A.IndexCount = 1;
       },
       dlFieldConversion, "Name", 11,
       [](int32_t I) { return std::vector<std::string>{std::to_string(I), "null", Memo(I)}; }, true},
      {"narrow text",
       [](TAlteration& A) { A.Fields[2] = Text(3, "Notes", 11); },
       dlFieldConversion, "Notes", 11,
       [](int32_t I) { return std::vector<std::string>{std::to_string(I), Name(I), Memo(I).substr(0, 11)}; }, true},
      {"shorter text",
       [](TAlteration& A) { A.Fields[1] = Text(2, "Name", 1); },
       dlFieldConversion, "Name", 11,
       [](int32_t I) { return std::vector<std::string>{std::to_string(I), Name(I).substr(0, 1), Memo(I)}; }, true},
      {"integer narrowed where it fits",
       [](TAlteration& A) { A.Fields[0] = MakeTableField(1, "ID", QORVEL_SMALLINT, 2, 0); }, 0, "", 0,
       [](int32_t I) { return std::vector<std::string>{std::to_string(I), Name(I), Memo(I)}; }, false},
      {"required field added",
       [](TAlteration& A) {
         // The new field is required but has no default, so every copied record fails the check
         // and none is kept.
         TFieldDefinition F = MakeTableField(9, "Must", QORVEL_INTEGER, 4, 0);
         F.Required = 1;
         A.Fields.push_back(F);
       },
       dlValidityCheckFail, "Must", 11, nullptr, true},
      {"unique index over the copy",
       [](TAlteration& A) {
         // Widening the field forces a copy, so the duplicates turn up while records are copied
         // and not in an index rebuild alone.
         A.Fields[1] = Text(2, "Name", 20);
         A.Indexes[2] = MakeIndex("ByName", {{2}}, true, true);
       },
       dlKeyViolation, "ByName", 7,
       [](int32_t I) { return std::vector<std::string>{std::to_string(I), Name(I), Memo(I)}; }, true, 4},
      {"drop a field",
       [](TAlteration& A) {
         // Dropping a field raises a question for each of the 11 records when there is a callback,
         // but goes through without one, so Refused is false here.
         A.Fields.erase(A.Fields.begin() + 1);
         A.IndexCount = 1;
       },
       dlFieldDeletion, "Name", 11,
       [](int32_t I) { return std::vector<std::string>{std::to_string(I), Memo(I)}; }, false},
  };
  Session->AddPassword("alter secret");
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    CreateAlterTable();
    // Not const, because the table is created again below and the bytes have to be taken afresh.
    auto Pristine = TableBytes();
    {
      TAlteration A = Current();
      Case.Change(A);
      const uint16_t Error = EngineErrorOf([&] { Alter(A); });
      EXPECT_EQ(Error != 0, Case.Refused) << Error;
      if (Case.Refused) {
        EXPECT_EQ(Differ(TableBytes(), Pristine), "");
        EXPECT_EQ(Backups(), "");
      }
      // An alteration that was not refused has changed the table, so the next steps start from a
      // new one.
      CreateAlterTable();
      Pristine = TableBytes();
    }
    // The second question is answered with stop. Cases that ask at all ask at least 7 times, so
    // the stop is reached.
    if (Case.Asked > 0) {
      TAlteration A = Current();
      Case.Change(A);
      std::vector<TLoss> Losses;
      EXPECT_THROW(Alter(A, &Losses, 2), EAbort);
      EXPECT_EQ(Losses.size(), 2u);
      EXPECT_EQ(Differ(TableBytes(), Pristine), "");
      EXPECT_EQ(Backups(), "");
      EXPECT_TRUE(ScratchFiles().empty());
    }
    {
      // Starts from the untouched table, either because the stop above left it so or because
      // nothing was asked and it was just created.
      TAlteration A = Current();
      Case.Change(A);
      std::vector<TLoss> Losses;
      Alter(A, &Losses);
      ASSERT_EQ(Losses.size(), Case.Asked);
      for (const TLoss& L : Losses) {
        EXPECT_EQ(L.Cause, Case.Cause);
        EXPECT_EQ(L.Context, Case.Context);
      }
      if (Case.Continued) {
        TRows Kept = Expect(Case.Continued);
        // Only the unique index case sets a limit, of 4; elsewhere it is 12 and nothing is
        // removed.
        std::erase_if(Kept, [&](const auto& Row) { return Row.first > Case.KeptUpTo; });
        EXPECT_EQ(Read(), Kept);
      } else {
        EXPECT_TRUE(Read().empty());
      }
      EXPECT_EQ(Verified(), "");
    }
    if (Case.Refused) {
      // Loss accepted beforehand needs no callback.
      CreateAlterTable();
      TAlteration A = Current();
      Case.Change(A);
      A.AcceptDataLoss = true;
      Alter(A);
      TRows Kept = Original();
      std::erase_if(Kept, [&](const auto& Row) { return Row.first > Case.KeptUpTo; });
      // Accepted loss must leave as many records as a callback that answers go on: 4 under the
      // unique index, none with the required field, 11 in the other refused cases.
      EXPECT_EQ(Read().size(), Case.Continued ? Kept.size() : 0u);
    }
  }
}

TEST_F(AlterTableTest, AFailureAtAnyStepOfTheSwapLeavesOneWholeTable) {
  CreateAlterTable();
  const auto Pristine = TableBytes();
  const TRows Before = Original();
  const TRows Widened = Before;
  const std::pair<TSysCallKind, const char*> Kinds[] = {
      {TSysCallKind::Rename, "rename"}, {TSysCallKind::Sync, "sync"}, {TSysCallKind::Unlink, "unlink"}};
  for (const auto& [Kind, KindName] : Kinds) {
    bool Completed = false;
    // Each pass fails the Nth call of one kind, so raising N moves the failure through the swap
    // one step at a time. The bound of 200 only keeps a run that does not complete from going on
    // forever.
    for (uint32_t N = 1; N < 200 && !Completed; ++N) {
      SCOPED_TRACE(std::string(KindName) + " " + std::to_string(N));
      // The old files are written back first, since the previous pass may have ended with the
      // altered table in place.
      for (const auto& [E, Bytes] : Pristine) WriteWholeFile(Dir + "t" + E, Bytes);
      RemoveBackups();
      TAlteration A = Current();
      A.Fields[1] = Text(2, "Name", 20);
      uint16_t Error = 0;
      uint32_t Faults_Calls = 0;
      {
        // The injector lives only in this block, so reading, verifying and cleaning up afterwards
        // run without faults.
        TFaultInjector Faults;
        Faults.FailNth(Kind, N, EIO);
        Error = EngineErrorOf([&] { Alter(A); });
        // Fewer than N calls means the fault was not reached. If an alteration made 6 renames, N =
        // 7 would be the first pass to complete, and all six had failed once before it.
        Completed = Error == 0 && Faults.Calls(Kind) < N;
        Faults_Calls = Faults.Calls(Kind);
      }
      // Widening does not change how cells read, so the same rows are expected whether the old or
      // the new table is in place.
      ASSERT_EQ(Read(), Before);
      ASSERT_EQ(Verified(), "");
      // 21 is the new length of 20 plus one; the old field has 11. An altered table may still come
      // with an error, when the failure struck after the new files were in place.
      const bool Altered = Current().Fields[1].DataSize == 21;
      if (!Altered && Error == 0) ADD_FAILURE() << Current().Fields[1].DataSize << " " << Faults_Calls;
      // A table left as it was is a reported failure, byte for byte the old one.
      if (!Altered) {
        ASSERT_NE(Error, 0);
        ASSERT_EQ(Differ(TableBytes(), Pristine), "");
      }
      // Leftovers of a broken swap are cleared, so they cannot affect the next pass.
      for (const std::string& F : FilesIn(Dir))
        if (F.size() > 4 && F.compare(F.size() - 4, 4, ".tmv") == 0) std::filesystem::remove(Dir + F);
      for (const std::string& F : FilesIn(Private)) std::filesystem::remove(Private + F);
    }
    EXPECT_TRUE(Completed) << KindName;
  }
}

TEST_F(AlterTableTest, DuplicatesGoFromATextIndexKeptOrRebuilt) {
  // Without new words the text index has to lose the entries of the removed duplicates; with new
  // words it is also built anew from the changed list.
  for (const bool NewWords : {false, true}) {
    SCOPED_TRACE(NewWords);
    CreateAlterTable(true);
    ASSERT_EQ(Verified(), "");
    TAlteration A = Current();
    A.Indexes[2] = MakeIndex("ByName", {{2}}, true, true);
    if (NewWords) {
      A.StopWords = std::make_unique<TLocaleStringList>();
      A.StopWords->Add("memo");
    }
    std::vector<TLoss> Losses;
    Alter(A, &Losses);
    // Record 5 stays in a table with a text index, so there are 12 records over 4 names and 8 of
    // them repeat.
    EXPECT_EQ(Losses.size(), 8u);
    TRows Kept = Original();
    for (int32_t I = 5; I <= Rows; ++I) Kept.erase(I);
    EXPECT_EQ(Read(), Kept);
    EXPECT_EQ(Verified(), "");
    EXPECT_EQ(Backups(), ".ibk");
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
    EXPECT_EQ(C->GetTextStopWords().Count() == 1, NewWords);
    C->CloseCursor(false);
  }
}

TEST_F(AlterTableTest, AskingStopsWhenTheCallbackSaysSo) {
  CreateAlterTable();
  TAlteration A = Current();
  A.Fields.erase(A.Fields.begin() + 1);
  A.IndexCount = 1;
  std::vector<TLoss> Losses;
  // The first answer is to go on without asking again, so one loss is recorded although 11 records
  // lose the field.
  Alter(A, &Losses, 0, true);
  ASSERT_EQ(Losses.size(), 1u);
  EXPECT_EQ(Losses[0].Cause, dlFieldDeletion);
  EXPECT_EQ(Read().size(), Original().size());
}

TEST_F(AlterTableTest, ProgressAndCountersFollowTheWay) {
  for (const bool Copy : {false, true}) {
    SCOPED_TRACE(Copy);
    CreateAlterTable();
    {
      std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
      C->SetLastAutoIncID(40);
      C->CloseCursor(false);
    }
    // Both rounds work on the same table, so the second must differ from the first to be a real
    // change: the string goes to 15 and then 20, or the index turns descending and then ascending
    // again.
    for (const int32_t Given : {-1, 500}) {
      TAlteration A = Current();
      if (Copy)
        A.Fields[1] = Text(2, "Name", 15 + (Given > 0 ? 5 : 0));
      else
        A.Indexes[2] = MakeIndex("ByName", {{2, Given < 0}}, false, true);
      A.LastAutoInc = Given;
      std::vector<uint16_t> Progress;
      Alter(A, nullptr, 0, false, &Progress);
      ASSERT_FALSE(Progress.empty());
      EXPECT_TRUE(std::is_sorted(Progress.begin(), Progress.end()));
      EXPECT_EQ(Progress.back(), 100);
      // 100 may be reported once only, so it can be taken as the end of the whole alteration and
      // not of one stage.
      EXPECT_EQ(std::count(Progress.begin(), Progress.end(), 100), 1);
      std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
      // With -1 the counter set to 40 above survives; the second round replaces it with 500.
      EXPECT_EQ(C->GetLastAutoIncID(), Given > 0 ? Given : 40);
      EXPECT_EQ(C->GetLastRecordID(), Rows);
      C->CloseCursor(false);
      EXPECT_EQ(Read(), Original());
    }
  }
}

TEST_F(AlterTableTest, AnInMemoryTableKeepsNoBackups) {
  // Set before the table is created, because CreateAlterTable falls back to Db when Where is null.
  Where = OpenDatabase(Session, "Memory", " ");
  CreateAlterTable();
  TAlteration A = Current();
  A.Fields[1] = Text(2, "Name", 30);
  Alter(A);
  EXPECT_EQ(Read(), Original());
  EXPECT_EQ(Current().Fields[1].DataSize, 31);
  // The engine is asked here, as Backups looks only at files under Dir.
  for (const char* E : {".dbk", ".ibk", ".bbk"})
    EXPECT_FALSE(DataEngine()->FileExists(Where->GetDirectory() + "t" + E, true, false)) << E;
  EXPECT_TRUE(ScratchFiles().empty());
}

TEST_F(AlterTableTest, ANewPasswordAloneCopiesTheTable) {
  Session->AddPassword("first");
  CreateAlterTable(false, "first");
  TAlteration A = Current();
  A.Password = "second";
  Alter(A);
  // No field or index differs, yet all three backups appear, so the password alone led to a full
  // copy.
  EXPECT_EQ(Backups(), ".dbk.ibk.bbk");
  // With the old password gone and the new one not yet added, the read must fail; this shows that
  // the files are really under the new one.
  Session->DeletePassword("first");
  EXPECT_NE(EngineErrorOf([&] { Read(); }), 0);
  Session->AddPassword("second");
  EXPECT_EQ(Read(), Original());
  EXPECT_EQ(Verified(), "");
}

TEST_F(AlterTableTest, AnEmptyTableTakesEveryWay) {
  for (const bool Copy : {false, true}) {
    SCOPED_TRACE(Copy);
    CreateAlterTable();
    {
      std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
      C->EmptyTable();
      C->CloseCursor(false);
    }
    TAlteration A = Current();
    if (Copy)
      A.Fields.pop_back();
    else
      A.Indexes[2] = MakeIndex("ByName", {{2}}, true, true);
    std::vector<uint16_t> Progress;
    Alter(A, nullptr, 0, false, &Progress);
    // With no records to count, progress consists of the single closing 100.
    EXPECT_EQ(Progress, std::vector<uint16_t>{100});
    EXPECT_TRUE(Read().empty());
    EXPECT_EQ(Verified(), "");
    EXPECT_EQ(Current().Fields.size(), Copy ? 2u : 3u);
  }
}

TEST_F(AlterTableTest, GuardsAndBadDefinitionsRefuseBeforeAnythingHappens) {
  CreateAlterTable();
  const auto Pristine = TableBytes();
  {
    TAlteration A = Current();
    // No field has number 77, so the definition is refused before any file is touched, as the byte
    // comparison at the end confirms.
    A.Indexes[3] = MakeIndex("ByGhost", {{77}}, false);
    A.IndexCount = 3;
    EXPECT_NE(EngineErrorOf([&] { Alter(A); }), 0);
  }
  {
    // The last argument leaves the cursor without exclusive access. AlterTable is called on it
    // directly, because Alter would make a cursor of its own.
    auto C = ClosedCursor(Db, "t", false);
    TAlteration A = Current();
    EXPECT_EQ(EngineErrorOf([&] {
                C->AlterTable(0, 1, 0, false, "", "", 1024, 512, -1, nullptr, {}, {}, false, false, false,
                              int32_t(A.Fields.size()), A.Fields.data(), A.IndexCount, A.Indexes);
              }),
              QORVEL_NEEDEXCLACCESS);
  }
  EXPECT_EQ(Differ(TableBytes(), Pristine), "");
  EXPECT_EQ(Backups(), "");
}

}  // namespace
}  // namespace qorvel
