// Verification and repair of tables built here and then damaged in known
// ways: verify reports each damage with its exact lines and false, repair
// mends it, and a second verify then finds a sound table whose records all
// read as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cursor/btree/btreecheck.h"
#include "cursor/datacursor.h"
#include "cursor/tests/cursorfixture.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "foundation/datatypes.h"
#include "storage/blobfile.h"
#include "storage/datafile.h"

namespace qorvel {
namespace {

// Field 1 an integer (unique primary index), field 2 a string (index
// "ByName", not unique), field 3 a BLOB.
constexpr uint16_t IDOffset = 25;
constexpr uint16_t NameOffset = 30;
constexpr uint16_t NotesOffset = 42;
constexpr uint16_t NotesField = 3;
constexpr int RowCount = 5;

struct TLog {
  std::vector<std::string> Lines;
  std::vector<std::string> Steps;
};

void Collect(void* Data, const std::string& Line) { static_cast<TLog*>(Data)->Lines.push_back(Line); }
void CollectStep(void* Data, const std::string& Step, uint16_t Percent) {
  static_cast<TLog*>(Data)->Steps.push_back(Step + " " + std::to_string(Percent));
}

// The row each record holds: its ID field, name and BLOB text.
int32_t RowID(int I) { return 100 + I; }
std::string RowName(int I) { return "name" + std::to_string(I); }
std::string RowNotes(int I) { return std::string(size_t(700 + 150 * I), char('a' + I)); }

class RepairTest : public TCursorTest {
protected:
  void SetUp() override {
    TCursorTest::SetUp();
    CreateRepairTable();
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "r"));
    for (int I = 1; I <= RowCount; ++I) AppendRow(*C, I);
  }

  static TIndexDefinition Index(const char* Name, uint16_t Field, uint16_t ValueSize, bool Unique) {
    TIndexDefinition D;
    D.IndexName = Name;
    D.KeyUnique = Unique ? 1 : 0;
    D.KeyFieldCount = 1;
    D.KeyFields[0] = Field;
    D.KeySize = uint16_t(ValueSize + 1 + (Unique ? 0 : 4));
    return D;
  }

  void CreateRepairTable() {
    TFieldDefinition Fields[3] = {MakeTableField(1, "ID", QORVEL_INTEGER, 4, IDOffset),
                                  MakeTableField(2, "Name", QORVEL_STRING, 11, NameOffset),
                                  MakeTableField(3, "Notes", QORVEL_BLOB, 8, NotesOffset)};
    Fields[1].Length = 10;
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = Index("", 1, 4, true);
    Definitions[1] = Index("ByName", 2, 11, false);
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    Close(Db, Db->CreateDataTable("r", 0, 1, 0, false, "", "repair table", 1024, 512, 0, 3, Fields, 1, Definitions,
                                  false, false, false));
  }

  static void AppendRow(TDataCursor& C, int I) {
    std::vector<uint8_t> B(C.GetPhysicalRecordSize(), 0);
    const int32_t ID = RowID(I);
    B[IDOffset] = 1;
    std::memcpy(B.data() + IDOffset + 1, &ID, 4);
    B[NameOffset] = 1;
    const std::string Name = RowName(I);
    std::memcpy(B.data() + NameOffset + 1, Name.data(), Name.size());
    const std::string Notes = RowNotes(I);
    int32_t Size = 0;
    C.OpenBlob(NotesField, B.data(), 2, false, false, Size, false);
    C.PutBlob(NotesField, B.data(), 0, Notes.data(), int32_t(Notes.size()), false);
    C.AppendRecord(B.data(), false, true, false, false, false);
    C.FreeAllBlobs(true, false);
  }

  // Runs verify (or repair) on a closed cursor of its own; the log lines
  // land in Log.
  bool Run(bool VerifyOnly, TLog& Log, bool ForceRebuild = false, bool SuppressBackups = false) {
    TDataCursor C(Db, false);
    C.SetTableName("r");
    C.SetExclusive(true);
    C.SetLogCallback(&Log, Collect);
    C.SetSteppedProgressCallback(&Log, CollectStep);
    return C.RepairTable(VerifyOnly, false, false, false, ForceRebuild, false, SuppressBackups);
  }

  // The lines between the started and completed lines, which must be there.
  static std::vector<std::string> Findings(const TLog& Log, const char* Kind) {
    EXPECT_GE(Log.Lines.size(), 2u);
    if (Log.Lines.size() < 2) return {};
    EXPECT_EQ(Log.Lines.front().rfind(std::string(Kind) + " of table r started at ", 0), 0u) << Log.Lines.front();
    EXPECT_EQ(Log.Lines.back().rfind(std::string(Kind) + " of table r completed at ", 0), 0u) << Log.Lines.back();
    return {Log.Lines.begin() + 1, Log.Lines.end() - 1};
  }

  // Damage done through an exclusive cursor, written to the files before
  // the cursor closes.
  void Damage(const std::function<void(TDataCursor&)>& Change) {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "r", true));
    C->WriteLockTable();
    Change(*C);
    C->FlushBuffers(true, false, true, true, true);
    C->WriteUnlockTable();
  }

  // Every record in use through the primary index: its ID field, name and
  // BLOB text, as the reads of an application see them.
  std::vector<std::string> Rows() {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "r"));
    C->SetIndexPos(0);
    C->SetToBegin();
    std::vector<std::string> Out;
    std::vector<uint8_t> B(C->GetPhysicalRecordSize(), 0);
    while (C->GetNextRecord(B.data()) == 0) {
      int32_t ID = 0;
      std::memcpy(&ID, B.data() + IDOffset + 1, 4);
      std::string Name(reinterpret_cast<const char*>(B.data() + NameOffset + 1));
      std::string Notes;
      if (B[NotesOffset] != 0) {
        int32_t Size = 0;
        C->OpenBlob(NotesField, B.data(), 1, false, false, Size, false);
        Notes.resize(size_t(Size));
        int32_t Actual = 0;
        if (Size > 0) C->GetBlob(NotesField, B.data(), 0, Notes.data(), Size, Actual, false);
        C->FreeBlob(NotesField, B.data(), false, false);
      }
      Out.push_back(std::to_string(ID) + " " + Name + " " + std::to_string(Notes.size()));
    }
    return Out;
  }

  static std::string Row(int I, bool WithNotes = true) {
    return std::to_string(RowID(I)) + " " + RowName(I) + " " + std::to_string(WithNotes ? RowNotes(I).size() : 0);
  }
public:
  static std::vector<std::string> AllRows() {
    std::vector<std::string> Out;
    for (int I = 1; I <= RowCount; ++I) Out.push_back(Row(I));
    return Out;
  }

  std::string FileBytes(const std::string& Name) {
    std::ifstream In(Dir + Name, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  }
};

TEST_F(RepairTest, ASoundTableVerifiesWithOnlyItsStartAndEnd) {
  TLog Log;
  EXPECT_TRUE(Run(true, Log));
  EXPECT_EQ(Findings(Log, "Verification"), std::vector<std::string>{});
  // The header step at 0 and 100; the record step reaches 100.
  ASSERT_GE(Log.Steps.size(), 3u);
  EXPECT_EQ(Log.Steps[0], "Verifying headers 0");
  EXPECT_EQ(Log.Steps[1], "Verifying headers 100");
  EXPECT_NE(std::find(Log.Steps.begin(), Log.Steps.end(), "Verifying record, index, and BLOB data 100"),
            Log.Steps.end());
  EXPECT_EQ(Rows(), AllRows());
}

TEST_F(RepairTest, ForcedRebuildOfASoundTableIsNoFinding) {
  TLog Log;
  EXPECT_TRUE(Run(false, Log, true));
  EXPECT_EQ(Findings(Log, "Repair"), std::vector<std::string>{});
  EXPECT_NE(std::find(Log.Steps.begin(), Log.Steps.end(), "Rebuilding indexes 100"), Log.Steps.end());
  TLog Again;
  EXPECT_TRUE(Run(true, Again));
  EXPECT_EQ(Rows(), AllRows());
}

// -- Damage of known kinds ----------------------------------------------------------------------

void ChangeRecord(TDataCursor& C, int32_t N, const std::function<void(uint8_t*)>& Change) {
  TRecord* R = nullptr;
  ASSERT_TRUE(C.GetRecord(N, false, DirectionNone, R, false));
  Change(R->Data());
  R->SetDirty(true);
  C.PutRecord(R);
}

void SetInt(uint8_t* At, int32_t V) { std::memcpy(At, &V, 4); }
int32_t GetInt(const uint8_t* At) {
  int32_t V;
  std::memcpy(&V, At, 4);
  return V;
}

int32_t FirstBlock(TDataCursor& C, int32_t N) {
  int32_t B = 0;
  TRecord* R = nullptr;
  EXPECT_TRUE(C.GetRecord(N, false, DirectionNone, R, false));
  B = GetInt(R->Data() + NotesOffset + 1);
  C.PutRecord(R);
  return B;
}

void ChangeBlock(TDataCursor& C, int32_t B, const std::function<void(TBlock&)>& Change) {
  TBlock* Block = nullptr;
  ASSERT_TRUE(C.GetBlock(B, false, 1, Block));
  Change(*Block);
  Block->SetDirty(true);
  C.PutBlock(Block);
}

// Deletes records 2 and 4 (the free chain then runs 4 -> 2) through the
// write path.
void DeleteTwo(TDataCursor& C) {
  C.WriteUnlockTable();
  for (int I : {2, 4}) {
    C.SetIndexPos(0);
    std::vector<uint8_t> Probe(C.GetPhysicalRecordSize(), 0), B(C.GetPhysicalRecordSize(), 0);
    Probe[IDOffset] = 1;
    SetInt(Probe.data() + IDOffset + 1, RowID(I));
    ASSERT_TRUE(C.Find(false, Probe.data(), 1, false, 0, B.data()));
    ASSERT_EQ(C.GetCurrentRecord(B.data(), false), 0);
    C.DeleteRecord(B.data(), false);
    C.FreeAllBlobs(true, false);
  }
  C.WriteLockTable();
}

struct TDamageCase {
  const char* Name;
  std::function<void(TDataCursor&)> Change;
  std::vector<std::string> VerifyLines;
  std::vector<std::string> RepairLines;
  // The rows that read after the repair; empty for the rows built.
  std::vector<std::string> RowsAfter;
};

std::string Of(int32_t N, int32_t ID) {
  return "physical record # " + std::to_string(N) + " (logical record ID of " + std::to_string(ID) + ")";
}

const std::string NoMatch = "Indexes do not match record data and are invalid";
const std::string Starting = NoMatch + ", starting to fix indexes";
const std::string FixedIndexes = "Invalid indexes fixed";

std::vector<TDamageCase> DamageCases() {
  return {
      {"DuplicatedRecordID",
       [](TDataCursor& C) { ChangeRecord(C, 3, [](uint8_t* D) { SetInt(D + 5, 2); }); },
       {"Record ID 2 for physical record # 3 is invalid", NoMatch},
       {"Record ID 2 for physical record # 3 is invalid, error fixed", Starting, FixedIndexes}, {}},
      {"ZeroedRecordID",
       [](TDataCursor& C) { ChangeRecord(C, 2, [](uint8_t* D) { SetInt(D + 5, 0); }); },
       {"Record ID 0 for physical record # 2 is invalid", NoMatch},
       {"Record ID 0 for physical record # 2 is invalid, error fixed", Starting, FixedIndexes}, {}},
      {"ChangedRecordHash",
       [](TDataCursor& C) { ChangeRecord(C, 4, [](uint8_t* D) { D[9] ^= 0x5A; }); },
       {"Checksum for " + Of(4, 4) + " is invalid and the data is most likely corrupted"},
       {"Checksum for " + Of(4, 4) + " is invalid and the data is most likely corrupted, error fixed"}, {}},
      {"FreeChainLinkToARecordInUse",
       [](TDataCursor& C) {
         DeleteTwo(C);
         ChangeRecord(C, 4, [](uint8_t* D) { SetInt(D + 1, 3); });
       },
       {"Invalid free record chain link to physical record # 3 from physical record # 4",
        "Free physical record # 2 is not in the free record chain"},
       {"Invalid free record chain link to physical record # 3 from physical record # 4, error fixed"},
       {"101 name1 850", "103 name3 1150", "105 name5 1450"}},
      {"FreeChainInALoop",
       [](TDataCursor& C) {
         DeleteTwo(C);
         ChangeRecord(C, 2, [](uint8_t* D) { SetInt(D + 1, 4); });
       },
       {"Invalid free record chain link to physical record # 4 from physical record # 2"},
       {"Invalid free record chain link to physical record # 4 from physical record # 2, error fixed"},
       {"101 name1 850", "103 name3 1150", "105 name5 1450"}},
      {"BlobChainsCrossLinked",
       [](TDataCursor& C) {
         const int32_t Shared = FirstBlock(C, 2);
         ChangeRecord(C, 3, [&](uint8_t* D) { SetInt(D + NotesOffset + 1, Shared); });
       },
       {"Invalid BLOB offset in BLOB file for " + Of(3, 3)},
       {"Invalid BLOB offset in BLOB file for " + Of(3, 3) + ", error fixed"},
       {"101 name1 850", "102 name2 1000", "103 name3 0", "104 name4 1300", "105 name5 1450"}},
      {"BlobChainCut",
       [](TDataCursor& C) { ChangeBlock(C, FirstBlock(C, 2), [](TBlock& B) { B.SetNextNumber(0); }); },
       {"BLOB size mismatch in BLOB file for " + Of(2, 2)},
       {"BLOB size mismatch in BLOB file for " + Of(2, 2) + ", error fixed"},
       {"101 name1 850", "102 name2 494", "103 name3 1150", "104 name4 1300", "105 name5 1450"}},
      {"BlobChainLoopsBack",
       [](TDataCursor& C) {
         const int32_t First = FirstBlock(C, 2);
         int32_t Second = 0;
         ChangeBlock(C, First, [&](TBlock& B) { Second = B.GetNextNumber(); });
         ChangeBlock(C, Second, [&](TBlock& B) { B.SetNextNumber(First); });
       },
       {"Recursive intra-block pointer in BLOB file for " + Of(2, 2), "BLOB size mismatch in BLOB file for " + Of(2, 2)},
       {"Recursive intra-block pointer in BLOB file for " + Of(2, 2) + ", error fixed",
        "BLOB size mismatch in BLOB file for " + Of(2, 2) + ", error fixed"},
       {"101 name1 850", "102 name2 988", "103 name3 1150", "104 name4 1300", "105 name5 1450"}},
      {"BlobOffsetPastTheFile",
       [](TDataCursor& C) { ChangeRecord(C, 5, [](uint8_t* D) { SetInt(D + NotesOffset + 1, 1 << 30); }); },
       {"Invalid BLOB offset into BLOB file for " + Of(5, 5)},
       {"Invalid BLOB offset into BLOB file for physical record # 5(logical record ID of 5), error fixed"},
       {"101 name1 850", "102 name2 1000", "103 name3 1150", "104 name4 1300", "105 name5 0"}},
      {"IndexKeyRemoved",
       [](TDataCursor& C) {
         C.InternalSetIndexPos(1);
         TRecord* R = nullptr;
         ASSERT_TRUE(C.GetRecord(3, false, DirectionNone, R, false));
         std::vector<uint8_t> Key(MaxKeySize);
         C.GetKeyValues(R->Data(), Key.data());
         C.PutRecord(R);
         C.RemoveIndexKey(Key.data());
       },
       {NoMatch},
       {Starting, FixedIndexes}, {}},
      {"IndexPageGarbled",
       [](TDataCursor& C) {
         C.InternalSetIndexPos(1);
         TPage* P = nullptr;
         ASSERT_TRUE(C.GetPage(C.GetRootPageNumber(), P));
         for (int32_t K = 1; K <= P->GetNumberOfKeys(); ++K) std::memset(P->GetKey(K), 0xA5, 6);
         P->SetDirty(true);
         C.PutPage(P);
       },
       {NoMatch},
       {Starting, FixedIndexes}, {}},
      // As many entries as records, in order, but two name each other's
      // records: each key stands beside the wrong record.
      {"IndexEntriesSwapRecords",
       [](TDataCursor& C) {
         C.InternalSetIndexPos(1);
         TPage* P = nullptr;
         ASSERT_TRUE(C.GetPage(C.GetRootPageNumber(), P));
         const int32_t Second = P->GetRecordNumber(2);
         P->SetRecordNumber(2, P->GetRecordNumber(3));
         P->SetRecordNumber(3, Second);
         P->SetDirty(true);
         C.PutPage(P);
       },
       {NoMatch},
       {Starting, FixedIndexes}, {}},
      // A record's indexed value changed (its checksum with it) while its
      // index entry kept the old one.
      {"IndexedValueChangedUnderItsEntry",
       [](TDataCursor& C) {
         ChangeRecord(C, 3, [&](uint8_t* D) {
           D[NameOffset + 5] = '9';
           const TMD5Digest Hash = C.CalcRecordHash(D);
           std::memcpy(D + RecordHashOffset, &Hash, sizeof(Hash));
         });
       },
       {NoMatch},
       {Starting, FixedIndexes},
       {"101 name1 850", "102 name2 1000", "103 name9 1150", "104 name4 1300", "105 name5 1450"}},
      {"RecordCountWrong",
       [](TDataCursor& C) { C.SetTotalRecordCount(7); },
       {"Invalid total record count of 7"},
       {"Invalid total record count of 7, error fixed"}, {}},
      {"LastRecordIDAtTheTop",
       [](TDataCursor& C) { C.SetLastRecordID(2147483647); },
       {"Invalid next available record ID of 2147483647"},
       {"Invalid next available record ID of 2147483647, error fixed"}, {}},
  };
}

void PrintTo(const TDamageCase& Case, std::ostream* Out) { *Out << Case.Name; }

class RepairDamageTest : public RepairTest, public ::testing::WithParamInterface<TDamageCase> {};

TEST_P(RepairDamageTest, VerifyReportsRepairMendsAndVerifyFindsItSound) {
  const TDamageCase& Case = GetParam();
  Damage(Case.Change);
  {
    TLog Log;
    EXPECT_FALSE(Run(true, Log));
    EXPECT_EQ(Findings(Log, "Verification"), Case.VerifyLines);
  }
  // Verify changed nothing: a second one says the same.
  {
    TLog Log;
    EXPECT_FALSE(Run(true, Log));
    EXPECT_EQ(Findings(Log, "Verification"), Case.VerifyLines);
  }
  {
    TLog Log;
    EXPECT_FALSE(Run(false, Log));
    EXPECT_EQ(Findings(Log, "Repair"), Case.RepairLines);
  }
  TLog Log;
  EXPECT_TRUE(Run(true, Log));
  EXPECT_EQ(Findings(Log, "Verification"), std::vector<std::string>{});
  EXPECT_EQ(Rows(), Case.RowsAfter.empty() ? RepairTest::AllRows() : Case.RowsAfter);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RepairDamageTest, ::testing::ValuesIn(DamageCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A value of the unique primary index met twice while the indexes are
// rebuilt: the record met later goes, with its BLOB, and the rest stays.
TEST_F(RepairTest, ADuplicateUniqueKeyDeletesTheLaterRecord) {
  Damage([](TDataCursor& C) {
    ChangeRecord(C, 4, [&](uint8_t* D) {
      SetInt(D + IDOffset + 1, RowID(2));
      D[9] = 0;
      const TMD5Digest Hash = C.CalcRecordHash(D);
      std::memcpy(D + RecordHashOffset, &Hash, sizeof(Hash));
    });
  });
  TLog Log;
  EXPECT_FALSE(Run(false, Log));
  EXPECT_EQ(Findings(Log, "Repair"),
            (std::vector<std::string>{Starting, "Error rebuilding index keys for " + Of(4, 4) +
                                                    ", error fixed but physical record deleted",
                                      FixedIndexes}));
  TLog Again;
  EXPECT_TRUE(Run(true, Again)) << Again.Lines[1];
  EXPECT_EQ(Rows(), (std::vector<std::string>{Row(1), Row(2), Row(3), Row(5)}));
}

// A repair keeps the table's files as they were, under the backup
// extensions, before it changes them; unless told not to.
TEST_F(RepairTest, RepairKeepsTheDamagedFilesAsBackups) {
  Damage([](TDataCursor& C) { C.SetTotalRecordCount(9); });
  const std::string Data = FileBytes("r.dat"), Index = FileBytes("r.idx"), Blob = FileBytes("r.blb");
  ASSERT_FALSE(Data.empty());
  {
    TLog Log;
    EXPECT_FALSE(Run(false, Log, false, true));
  }
  EXPECT_EQ(FileBytes("r.dbk"), "");
  EXPECT_NE(FileBytes("r.dat"), Data);
  Damage([](TDataCursor& C) { C.SetTotalRecordCount(9); });
  const std::string Damaged = FileBytes("r.dat");
  const std::string DamagedIndex = FileBytes("r.idx"), DamagedBlob = FileBytes("r.blb");
  TLog Log;
  EXPECT_FALSE(Run(false, Log));
  EXPECT_EQ(FileBytes("r.dbk"), Damaged);
  EXPECT_EQ(FileBytes("r.ibk"), DamagedIndex);
  EXPECT_EQ(FileBytes("r.bbk"), DamagedBlob);
  EXPECT_NE(FileBytes("r.dat"), Damaged);
  // Verify writes nothing, backups included.
  std::filesystem::remove(Dir + "r.dbk");
  TLog Verify;
  EXPECT_TRUE(Run(true, Verify));
  EXPECT_FALSE(std::filesystem::exists(Dir + "r.dbk"));
}

void PokeInt(const std::string& Path, int64_t At, int32_t Value) {
  std::fstream F(Path, std::ios::in | std::ios::out | std::ios::binary);
  F.seekp(At);
  F.write(reinterpret_cast<const char*>(&Value), 4);
}

// Counts in the headers and blocks far beyond what the files hold: the
// walk goes by the files and ends, and repair mends the headers.
TEST_F(RepairTest, CountsBeyondTheFilesAreBoundedByTheFiles) {
  constexpr int64_t NextEndingAt = 29;  // the same place in the data and BLOB headers
  constexpr int64_t TotalLengthAt = BlobHeaderSize + 14;
  PokeInt(Dir + "r.dat", NextEndingAt, 0x7FFFFFF0);
  PokeInt(Dir + "r.blb", NextEndingAt, 0x7FFFFFF0);
  PokeInt(Dir + "r.blb", TotalLengthAt, 0x7FFFFFFF);
  TLog Log;
  EXPECT_FALSE(Run(true, Log));
  const std::vector<std::string> Lines = Findings(Log, "Verification");
  for (const char* Expected : {"Physical record count not correct", "Physical BLOB block count not correct",
                               "BLOB size mismatch in BLOB file for physical record # 1 (logical record ID of 1)"})
    EXPECT_NE(std::find(Lines.begin(), Lines.end(), Expected), Lines.end()) << Expected;
  TLog Repair;
  EXPECT_FALSE(Run(false, Repair));
  TLog Again;
  EXPECT_TRUE(Run(true, Again));
  EXPECT_EQ(Rows()[1], Row(2));
  EXPECT_EQ(Rows().size(), size_t(RowCount));
}

// The BLOB file's space in use and free: each value's blocks, then each
// block of the free chain once, however its links run.
TEST_F(RepairTest, BlobSpaceCountsValuesAndFreeBlocksOnce) {
  int64_t Expected = 0;
  for (int I = 1; I <= RowCount; ++I) Expected += 512 * int64_t((RowNotes(I).size() + 493) / 494);
  const auto Space = [&] {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "r"));
    return C->GetBlobSpaceUsed();
  };
  EXPECT_EQ(Space(), Expected);
  // The free chain made of the three blocks of record 2's value, the last
  // one linked back to the first.
  Damage([](TDataCursor& C) {
    const int32_t First = FirstBlock(C, 2);
    int32_t Second = 0, Third = 0;
    ChangeBlock(C, First, [&](TBlock& B) { Second = B.GetNextNumber(); });
    ChangeBlock(C, Second, [&](TBlock& B) { Third = B.GetNextNumber(); });
    ChangeBlock(C, Third, [&](TBlock& B) { B.SetNextNumber(First); });
    C.SetNextFreeBlockNumber(First);
  });
  EXPECT_EQ(Space(), Expected + 3 * 512);
}

// The BLOB file as it lies on disk, walked from the free-block head and
// from the first block of each record slot's value (in use or deleted):
// what is wrong with it, in words.
struct TBlobLayout {
  int32_t FreeHead = 0;
  std::vector<std::string> Faults;
};

TBlobLayout ReadBlobLayout(const std::string& Data, const std::string& Blob, size_t FieldCount, size_t RecordSize) {
  const auto At = [](const std::string& Bytes, size_t Offset) {
    return Offset + 4 <= Bytes.size() ? GetInt(reinterpret_cast<const uint8_t*>(Bytes.data()) + Offset) : 0;
  };
  TBlobLayout L;
  const int32_t Blocks = Blob.size() >= 512 ? int32_t((Blob.size() - 512) / 512) : 0;
  if (At(Blob, 29) - 1 != Blocks)
    L.Faults.push_back("header counts " + std::to_string(At(Blob, 29) - 1) + " blocks, the file holds " +
                       std::to_string(Blocks));
  std::vector<int> Uses(size_t(Blocks) + 1, 0);
  // Each walk ends at 0, at a link out of the file or at a block met before.
  const auto Walk = [&](int32_t B, const std::string& Chain) {
    while (B != 0) {
      if (B < 1 || B > Blocks) {
        L.Faults.push_back(Chain + " leaves the file at " + std::to_string(B));
        break;
      }
      if (Uses[size_t(B)]++ > 0) {
        L.Faults.push_back(Chain + " meets block " + std::to_string(B) + " again");
        break;
      }
      B = At(Blob, 512 + size_t(B - 1) * 512 + 4);
    }
  };
  L.FreeHead = At(Blob, 25);
  Walk(L.FreeHead, "free chain");
  const size_t First = 512 + 768 * FieldCount;
  for (size_t Slot = First; Slot + RecordSize <= Data.size(); Slot += RecordSize)
    Walk(At(Data, Slot + NotesOffset + 1), "chain of slot " + std::to_string((Slot - First) / RecordSize + 1));
  for (int32_t B = 1; B <= Blocks; ++B)
    if (Uses[size_t(B)] == 0) L.Faults.push_back("block " + std::to_string(B) + " on no chain");
  return L;
}

struct TDeleteCase {
  const char* Name;
  bool Exclusive;
  bool InTransaction;
};

void PrintTo(const TDeleteCase& Case, std::ostream* Out) { *Out << Case.Name; }

class RepairDeleteTest : public RepairTest, public ::testing::WithParamInterface<TDeleteCase> {};

// Records deleted through the cursor give no BLOB block to the free chain:
// each deleted slot keeps its chain, emptied, until a record that takes the
// slot has its value written into a new chain, and then the old one is
// freed. Before and after that reuse every block of the file is on exactly
// one chain, the free-block head lies in the file and verify finds the
// table sound.
TEST_P(RepairDeleteTest, DeletedRecordsKeepEveryBlobBlockAccountedFor) {
  const TDeleteCase& Case = GetParam();
  const auto Layout = [&] {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "r"));
    const size_t RecordSize = size_t(C->GetPhysicalRecordSize());
    C.reset();
    return ReadBlobLayout(FileBytes("r.dat"), FileBytes("r.blb"), 3, RecordSize);
  };
  const auto Sound = [&] {
    TLog Log;
    EXPECT_TRUE(Run(true, Log));
    EXPECT_EQ(Findings(Log, "Verification"), std::vector<std::string>{});
  };
  // Beside the values of two and three blocks, record 6 with one of a
  // single block.
  const std::string Short(100, 'z');
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "r"));
    std::vector<uint8_t> B(C->GetPhysicalRecordSize(), 0);
    B[IDOffset] = 1;
    SetInt(B.data() + IDOffset + 1, RowID(6));
    B[NameOffset] = 1;
    std::memcpy(B.data() + NameOffset + 1, "short", 5);
    int32_t Size = 0;
    C->OpenBlob(NotesField, B.data(), 2, false, false, Size, false);
    C->PutBlob(NotesField, B.data(), 0, Short.data(), int32_t(Short.size()), false);
    C->AppendRecord(B.data(), false, true, false, false, false);
    C->FreeAllBlobs(true, false);
  }
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "r", Case.Exclusive));
    if (Case.InTransaction) Db->StartTransaction(false, nullptr);
    for (int I : {2, 4, 6}) {
      C->SetIndexPos(0);
      std::vector<uint8_t> Probe(C->GetPhysicalRecordSize(), 0), B(C->GetPhysicalRecordSize(), 0);
      Probe[IDOffset] = 1;
      SetInt(Probe.data() + IDOffset + 1, RowID(I));
      ASSERT_TRUE(C->Find(false, Probe.data(), 1, false, 0, B.data()));
      ASSERT_EQ(C->GetCurrentRecord(B.data(), false), 0);
      C->DeleteRecord(B.data(), false);
      C->FreeAllBlobs(true, false);
    }
    if (Case.InTransaction) Db->CommitTransaction(false, true, false);
  }
  {
    SCOPED_TRACE("deleted");
    const TBlobLayout L = Layout();
    EXPECT_EQ(L.Faults, std::vector<std::string>{});
    EXPECT_EQ(L.FreeHead, 0);
    Sound();
    EXPECT_EQ(Rows(), (std::vector<std::string>{Row(1), Row(3), Row(5)}));
  }
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "r", Case.Exclusive));
    for (int I : {7, 8, 9}) AppendRow(*C, I);
  }
  SCOPED_TRACE("slots reused");
  const TBlobLayout L = Layout();
  EXPECT_EQ(L.Faults, std::vector<std::string>{});
  Sound();
  EXPECT_EQ(Rows(), (std::vector<std::string>{Row(1), Row(3), Row(5), Row(7), Row(8), Row(9)}));
}

INSTANTIATE_TEST_SUITE_P(Modes, RepairDeleteTest,
                         ::testing::Values(TDeleteCase{"Shared", false, false},
                                           TDeleteCase{"Exclusive", true, false},
                                           TDeleteCase{"SharedInTransaction", false, true},
                                           TDeleteCase{"ExclusiveInTransaction", true, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A memo under the word index: deleting its record takes the memo's words
// out of the index and leaves every other record's words in, so that
// verify finds the table sound and a text search finds only kept records.
TEST_P(RepairDeleteTest, DeletingAMemoKeepsTheWordIndexSound) {
  const TDeleteCase& Case = GetParam();
  constexpr uint16_t MemoField = 2;
  {
    TFieldDefinition Memo = MakeTableField(MemoField, "Memo", QORVEL_BLOB, 8, 0);
    Memo.SubType = QORVEL_MEMO;
    TFieldDefinition Fields[2] = {MakeTableField(1, "ID", QORVEL_INTEGER, 0, 0), Memo};
    std::vector<TIndexDefinition> Indexes(32);
    Indexes[0] = Index("", 1, 4, true);
    Indexes[TextIndexSlot].KeyFields[0] = MemoField;
    TDataCursor Maker(Db, false);
    Maker.SetTableName("m");
    Maker.SetExclusive(true);
    Maker.CreateTable(0, 1, 0, false, "", "memo table", 1024, 512, 0, nullptr, {}, {}, false, 2, Fields, 0,
                      Indexes, false);
  }
  const std::string Memos[] = {"apple banana shared", "cherry shared", "damson elderberry shared"};
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "m"));
    const TFieldDefinition& ID = *C->GetPhysicalFieldDefinition(1);
    for (int32_t I = 0; I < 3; ++I) {
      std::vector<uint8_t> B(C->GetPhysicalRecordSize(), 0);
      B[ID.Offset] = 1;
      SetInt(B.data() + ID.Offset + 1, I + 1);
      int32_t Size = 0;
      C->OpenBlob(MemoField, B.data(), 2, false, false, Size, false);
      C->PutBlob(MemoField, B.data(), 0, Memos[I].data(), int32_t(Memos[I].size()), false);
      C->AppendRecord(B.data(), false, true, false, false, false);
      C->FreeAllBlobs(true, false);
    }
  }
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "m", Case.Exclusive));
    if (Case.InTransaction) Db->StartTransaction(false, nullptr);
    const TFieldDefinition& ID = *C->GetPhysicalFieldDefinition(1);
    C->SetIndexPos(0);
    std::vector<uint8_t> Probe(C->GetPhysicalRecordSize(), 0), B(C->GetPhysicalRecordSize(), 0);
    Probe[ID.Offset] = 1;
    SetInt(Probe.data() + ID.Offset + 1, 2);
    ASSERT_TRUE(C->Find(false, Probe.data(), 1, false, 0, B.data()));
    ASSERT_EQ(C->GetCurrentRecord(B.data(), false), 0);
    C->DeleteRecord(B.data(), false);
    C->FreeAllBlobs(true, false);
    if (Case.InTransaction) Db->CommitTransaction(false, true, false);
  }
  // Verify finds the table sound, and so it is after a forced rebuild of
  // its indexes; each time the word index holds the kept records' words
  // only, pointing at their records, as a text search shows.
  const auto Check = [&](const char* Stage) {
    SCOPED_TRACE(Stage);
    TLog Log;
    {
      TDataCursor V(Db, false);
      V.SetTableName("m");
      V.SetExclusive(true);
      V.SetLogCallback(&Log, Collect);
      EXPECT_TRUE(V.RepairTable(true, false, false, false, false, false));
    }
    EXPECT_EQ(std::vector<std::string>(Log.Lines.begin() + std::min<size_t>(Log.Lines.size(), 1),
                                       Log.Lines.end() - std::min<size_t>(Log.Lines.size(), 1)),
              std::vector<std::string>{});
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "m"));
    C->InternalSetIndexPos(TextIndexSlot);
    const TBTreeCheck Tree = CheckBTree(*C);
    EXPECT_TRUE(Tree.Sound()) << Tree.Fault;
    EXPECT_EQ(Tree.KeyCount, 6);
    C->SetIndexPos(PhysicalIndexPos);
    const struct {
      const char* Word;
      std::vector<int32_t> IDs;
    } Searches[] = {{"cherry", {}}, {"apple", {1}}, {"elderberry", {3}}, {"shared", {1, 3}}};
    for (const auto& S : Searches) {
      SCOPED_TRACE(S.Word);
      const std::string Filter = std::string("TEXTSEARCH('") + S.Word + "' IN Memo)";
      int32_t H = 0;
      C->AddFilter(nullptr, &Filter, nullptr, true, nullptr, false, true, false, false, H);
      C->ActivateFilter(H);
      EXPECT_EQ(C->GetFilterOptimizeLevel(), olFull);
      std::vector<int32_t> IDs;
      std::vector<uint8_t> B(C->GetPhysicalRecordSize(), 0);
      C->SetToBegin();
      while (C->GetNextRecord(B.data()) == 0) {
        int32_t ID = 0;
        std::memcpy(&ID, B.data() + C->GetPhysicalFieldDefinition(1)->Offset + 1, 4);
        IDs.push_back(ID);
      }
      EXPECT_EQ(IDs, S.IDs);
      C->DropFilter(H);
    }
  };
  Check("deleted");
  TLog Log;
  {
    TDataCursor R(Db, false);
    R.SetTableName("m");
    R.SetExclusive(true);
    R.SetLogCallback(&Log, Collect);
    EXPECT_TRUE(R.RepairTable(false, false, false, false, true, false, true));
  }
  Check("rebuilt");
}

TEST_F(RepairTest, RepairWantsAClosedTableHeldAlone) {
  TLog Log;
  TDataCursor Shared(Db, false);
  Shared.SetTableName("r");
  EXPECT_EQ(ErrorOf([&] { Shared.RepairTable(true, false, false, false, false, false); }), QORVEL_NEEDEXCLACCESS);
  std::unique_ptr<TDataCursor> Open(NewCursor(Db, "r", true));
  EXPECT_EQ(ErrorOf([&] { Open->RepairTable(true, false, false, false, false, false); }), QORVEL_TABLEOPEN);
  EXPECT_TRUE(Log.Lines.empty());
}

}  // namespace
}  // namespace qorvel
