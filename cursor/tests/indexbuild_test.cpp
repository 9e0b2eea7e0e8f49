// Index creation and removal: builds of every key kind over a table with
// records, checked with the B-tree checker and against a sorted reference;
// duplicates in unique builds with every data-lost answer; builds that stop
// or fail leaving the table as it was; key sizes; removal of one and of all
// indexes with their pages reused; the rebuild of a missing index file; the
// dump and the space figures.
#include <fstream>
#include <functional>
#include <tuple>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "cursor/btree/btreecheck.h"
#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "foundation/faultinjection.h"

namespace qorvel {
namespace {

using TEntries = std::vector<std::pair<std::vector<uint8_t>, int32_t>>;

struct TAnswers {
  std::vector<bool> Continue;  // answer per call; the last one repeats
  bool StopAsking = false;
  int Calls = 0;
  std::vector<uint8_t> Causes;
  std::vector<std::string> Contexts;
};

void AnswerDataLost(void* ClientData, uint8_t Cause, const std::string& ContextInfo, bool& Continue,
                    bool& StopAsking) {
  auto* A = static_cast<TAnswers*>(ClientData);
  A->Causes.push_back(Cause);
  A->Contexts.push_back(ContextInfo);
  const size_t I = std::min<size_t>(size_t(A->Calls), A->Continue.size() - 1);
  Continue = A->Continue[I];
  StopAsking = A->StopAsking;
  ++A->Calls;
}

struct TProgress {
  std::vector<uint16_t> Reports;
  int ThrowAt = -1;  // throws at this report
};

void NoteProgress(void* ClientData, uint16_t PercentDone) {
  auto* P = static_cast<TProgress*>(ClientData);
  P->Reports.push_back(PercentDone);
  if (int(P->Reports.size()) == P->ThrowAt) throw std::runtime_error("aborted");
}

uint16_t ErrorOf(const std::function<void()>& Action, std::string* IndexName = nullptr) {
  try {
    Action();
  } catch (const EQORVELEngineError& E) {
    if (IndexName != nullptr) *IndexName = E.ErrorIndexName;
    return E.ErrorCode;
  }
  return 0;
}

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

class IndexBuildTest : public TCursorTest {
protected:
  // Values 1..Count in a scrambled order (one null), names with repeats,
  // letter-case variants and nulls.
  static std::vector<TRow> Rows(int Count) {
    static const char* const Names[] = {"Ann", "ann", "Bob", "BOB", "carl", "Dora", "dora", "Eve", "zed", "Zed", "mia"};
    std::vector<TRow> R;
    for (int I = 0; I < Count; ++I) {
      TRow Row{false, (I * 7) % Count + 1, std::string(Names[I % 11]) + std::to_string(I % 5)};
      if (I % 17 == 3) Row.TextNull = true;
      if (I == Count / 2) Row.IntNull = true;
      R.push_back(Row);
    }
    return R;
  }

  // Appends the rows and gives every index of the table their keys one by
  // one, as records written one after another would.
  void Populate(const std::vector<TRow>& Data) {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
    TDataTable* T = TDataCursorTestPeer::DataTable(*C);
    for (const TRow& Row : Data) {
      TRecord* R = nullptr;
      ASSERT_TRUE(T->GetRecord(nullptr, T->GetPhysicalRecordsUsed() + 1, false, ReadAheadNone, R));
      R->SetID(T->GetNextRecordID());
      WriteRow(R->Data(), Row);
      R->SetDirty(true);
      T->IncRecordCount();
      const int32_t Number = R->Number();
      std::vector<uint8_t> Key(MaxKeySize);
      for (uint8_t Pos = 0; Pos <= T->GetIndexCount(); ++Pos) {
        C->InternalSetIndexPos(Pos);
        C->GetKeyValues(R->Data(), Key.data());
        C->AddIndexKey(Key.data(), Number);
      }
      T->PutRecord(R);
    }
    C->FlushBuffers(true, false, true, true, false);
  }

  TDataCursor* Table(const std::vector<TRow>& Data, const std::vector<TIndexDefinition>& Indexes = {}) {
    CreateTable(Db, "t", Indexes);
    Populate(Data);
    Reopen();
    return Cursor.get();
  }

  // The keys of the live records for the index at Pos, sorted.
  TEntries Reference(uint8_t Pos) {
    TDataCursor& C = *Cursor;
    C.InternalSetIndexPos(Pos);
    TEntries Keys;
    TDataTable* T = TDataCursorTestPeer::DataTable(C);
    for (int32_t N = 1; N <= T->GetPhysicalRecordsUsed(); ++N) {
      TRecord* R = nullptr;
      EXPECT_TRUE(T->GetRecord(nullptr, N, false, ReadAheadNone, R));
      if (R->GetStatus() != 1) {
        std::vector<uint8_t> Key(MaxKeySize);
        C.GetKeyValues(R->Data(), Key.data());
        Key.resize(TDataCursorTestPeer::KeySize(C));
        Keys.emplace_back(Key, N);
      }
      T->PutRecord(R);
    }
    std::stable_sort(Keys.begin(), Keys.end(), [&](const auto& A, const auto& B) {
      return C.CompareKeys(A.first.data(), B.first.data(), TDataCursorTestPeer::KeySize(C)) < 0;
    });
    return Keys;
  }

  int32_t IntOf(int32_t RecordNumber) {
    TRecord* R = nullptr;
    EXPECT_TRUE(TDataCursorTestPeer::DataTable(*Cursor)->GetRecord(nullptr, RecordNumber, false, ReadAheadNone, R));
    int32_t V = 0;
    std::memcpy(&V, R->Data() + IntOffset + 1, 4);
    Cursor->PutRecord(R);
    return V;
  }

  // The tree at Pos is sound, holds exactly the live records' keys in
  // order, and an index scan visits the records in that order.
  void ExpectIndexMatches(uint8_t Pos) {
    TDataCursor& C = *Cursor;
    const TEntries Expected = Reference(Pos);
    C.InternalSetIndexPos(Pos);
    TEntries Entries;
    const TBTreeCheck Check = CheckBTree(C, &Entries);
    ASSERT_TRUE(Check.Sound()) << Check.Fault;
    ASSERT_EQ(Entries.size(), Expected.size());
    for (size_t I = 0; I < Entries.size(); ++I) {
      ASSERT_EQ(Entries[I].first, Expected[I].first) << "key " << I;
      ASSERT_EQ(Entries[I].second, Expected[I].second) << "key " << I;
    }
    std::vector<int32_t> Order;
    for (const auto& E : Expected) Order.push_back(IntOf(E.second));
    C.SetIndexPos(Pos);
    EXPECT_EQ(Walk(C), Order);
  }

  void TearDown() override {
    Cursor.reset();
    TCursorTest::TearDown();
  }
  // Closes the cursor and opens a new one on the table.
  void Reopen(bool Exclusive = true) {
    Cursor.reset();
    Cursor.reset(NewCursor(Db, "t", Exclusive));
  }

  int32_t PagesUsed() const { return TDataCursorTestPeer::DataTable(*Cursor)->GetPhysicalPagesUsed(); }
  std::string BackupPath() const { return Dir + "t" + DataEngine()->FIndexBackupExtension; }
  std::string IndexPath() const { return Dir + "t" + DataEngine()->FIndexExtension; }

  std::unique_ptr<TDataCursor> Cursor;
};

struct TBuildCase {
  const char* Name;
  std::vector<TKeyField> Fields;
  bool Unique;
  bool CaseInsensitive;
  uint16_t KeySize;
  uint8_t Compression = KeyCompressionNone;
};

void PrintTo(const TBuildCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Every build runs both ways: keys sorted and loaded bottom-up, and keys
// inserted one by one (a build over more keys than it may hold).
class TBuildWay {
public:
  explicit TBuildWay(bool Sorted) : FSaved(TDataCursor::IndexBuildMemoryLimit()) {
    if (!Sorted) TDataCursor::IndexBuildMemoryLimit() = 0;
  }
  ~TBuildWay() { TDataCursor::IndexBuildMemoryLimit() = FSaved; }
  TBuildWay(const TBuildWay&) = delete;
  TBuildWay& operator=(const TBuildWay&) = delete;

private:
  size_t FSaved;
};

std::string WayName(bool Sorted) { return Sorted ? "Sorted" : "KeyByKey"; }

class IndexBuildKinds : public IndexBuildTest, public testing::WithParamInterface<std::tuple<TBuildCase, bool>> {};

TEST_P(IndexBuildKinds, BuildsTheIndexOverEveryRecord) {
  const TBuildCase& Case = std::get<0>(GetParam());
  TBuildWay Way(std::get<1>(GetParam()));
  TDataCursor* C = Table(Rows(2000));
  TProgress Progress;
  C->SetProgressCallback(&Progress, NoteProgress);
  TIndexDefinition D = MakeIndex(Case.Name, Case.Fields, Case.Unique, Case.CaseInsensitive);
  D.KeyCompressionType = Case.Compression;
  D.KeySize = 0;
  D.KeyFieldCount = 0;
  C->AddSecondaryIndex(D, false, false, false);
  EXPECT_EQ(D.KeySize, Case.KeySize);
  EXPECT_EQ(D.KeyFieldCount, Case.Fields.size());
  ASSERT_EQ(C->GetIndexCount(), 1);
  EXPECT_EQ(C->GetTotalRecordCount(), 2000);
  // Whole percents in steps of the session's 5, ending at 100.
  ASSERT_FALSE(Progress.Reports.empty());
  EXPECT_EQ(Progress.Reports.front(), 5);
  EXPECT_EQ(Progress.Reports.back(), 100);
  EXPECT_TRUE(std::is_sorted(Progress.Reports.begin(), Progress.Reports.end()));
  // The cursor is back on its index at the beginning; the backup is gone.
  EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), 0);
  EXPECT_TRUE(TDataCursorTestPeer::BOF(*C));
  EXPECT_NE(access(BackupPath().c_str(), F_OK), 0);
  ExpectIndexMatches(1);
  ExpectIndexMatches(0);
  // The index survives closing and opening.
  Reopen();
  ExpectIndexMatches(1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IndexBuildKinds,
    testing::Combine(testing::Values(TBuildCase{"UniqueInt", {{1}}, true, false, 5},
                                     TBuildCase{"DescendingInt", {{1, true}}, true, false, 5},
                                     TBuildCase{"Text", {{2}}, false, false, 16},
                                     TBuildCase{"CaseInsensitiveText", {{2}}, false, true, 16},
                                     TBuildCase{"TextThenIntDown", {{2}, {1, true}}, false, false, 21},
                                     TBuildCase{"UniqueTextInt", {{2}, {1}}, true, false, 17},
                                     TBuildCase{"CompressedText", {{2}}, false, false, 16, KeyCompressionFull},
                                     TBuildCase{"DuplicateBytesText", {{2}}, false, false, 16,
                                                KeyCompressionDuplicate}),
                     testing::Bool()),
    [](const auto& Info) { return std::string(std::get<0>(Info.param).Name) + WayName(std::get<1>(Info.param)); });

class IndexBuildOnDisk : public IndexBuildTest, public testing::WithParamInterface<bool> {};

TEST_P(IndexBuildOnDisk, SkipsTheDeletedRecords) {
  // The records come from the file, several to a read, with deleted slots
  // among them; both ways of building see only the live ones.
  TBuildWay Way(GetParam());
  TDataCursor* C = Table(Rows(900));
  C->SetIndexPos(PhysicalIndexPos);
  C->SetToBegin();
  std::vector<uint8_t> Buffer(TDataCursorTestPeer::RecordSize(*C));
  int Seen = 0;
  while (C->GetNextRecord(Buffer.data()) == 0)
    if (++Seen % 3 != 1) {
      C->GetCurrentRecord(Buffer.data(), false);
      C->DeleteRecord(Buffer.data(), true);
    }
  const int32_t Live = C->GetTotalRecordCount();
  ASSERT_GT(Live, 0);
  ASSERT_LT(Live, 900);
  C->FlushBuffers(true, false, true, true, false);
  Reopen();
  TIndexDefinition D = MakeIndex("Names", {{2}, {1}}, false);
  Cursor->AddSecondaryIndex(D, false, false, false);
  EXPECT_EQ(Cursor->GetTotalRecordCount(), Live);
  ExpectIndexMatches(1);
}

INSTANTIATE_TEST_SUITE_P(Ways, IndexBuildOnDisk, testing::Bool(),
                         [](const auto& Info) { return WayName(Info.param); });

// A build takes the records the cache holds from there and the others
// from the file, a run of them at a time, deciphered when the table is
// encrypted: records renamed in the cache just before are built as renamed.
class IndexBuildReads : public IndexBuildTest, public testing::WithParamInterface<bool> {};

TEST_P(IndexBuildReads, CachedRecordsOverTheFileInRuns) {
  const bool Encrypted = GetParam();
  TFieldDefinition Fields[2] = {IntField(), TextField()};
  std::vector<TIndexDefinition> Definitions(32);
  Definitions[0] = TIndexFile::AutoPrimaryIndex();
  Definitions[TextIndexSlot].IndexName = "Sys Text";
  Definitions[TextIndexSlot].KeySize = 68;
  Definitions[TextIndexSlot].KeyCompressionType = 3;
  Definitions[TextIndexSlot].NoKeyStatistics = 1;
  Close(Db, Db->CreateDataTable("t", 0, 1, 0, Encrypted, Encrypted ? "secret" : "", "cursor table", 1024, 512, 0, 2,
                                Fields, 0, Definitions, false, false, false));
  // Several runs of records (each run 64 KB).
  constexpr int32_t Count = 5000;
  Populate(Rows(Count));
  Reopen();
  TDataTable* T = TDataCursorTestPeer::DataTable(*Cursor);
  ASSERT_EQ(T->DataFile().GetEncrypted(), Encrypted);
  ASSERT_GT(int64_t(Count) * T->DataFile().GetRecordLength(), int64_t(3) << 16);
  for (int32_t N = 3; N <= Count; N += 7) {
    TRecord* R = nullptr;
    ASSERT_TRUE(T->GetRecord(nullptr, N, false, ReadAheadNone, R));
    const std::string Name = "new" + std::to_string(N % 13);
    std::memset(R->Data() + TextOffset + 1, 0, 11);
    std::memcpy(R->Data() + TextOffset + 1, Name.data(), Name.size());
    R->Data()[TextOffset] = 1;
    R->SetDirty(true);
    T->PutRecord(R);
  }
  TIndexDefinition D = MakeIndex("Names", {{2}}, false);
  Cursor->AddSecondaryIndex(D, false, false, false);
  EXPECT_EQ(Cursor->GetTotalRecordCount(), Count);
  ExpectIndexMatches(1);
}

INSTANTIATE_TEST_SUITE_P(Tables, IndexBuildReads, testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Encrypted" : "Plain"; });

TEST_F(IndexBuildTest, BuiltTreeTakesFurtherChanges) {
  // Full pages from a sorted build split, merge and balance as any other.
  TDataCursor* C = Table(Rows(1500));
  for (uint8_t Compression : {KeyCompressionNone, KeyCompressionFull}) {
    TIndexDefinition D = MakeIndex(Compression == KeyCompressionNone ? "Plain" : "Packed", {{2}}, false);
    D.KeyCompressionType = Compression;
    C->AddSecondaryIndex(D, false, false, false);
    const uint8_t Pos = C->GetIndexCount();
    const TEntries Keys = Reference(Pos);
    C->InternalSetIndexPos(Pos);
    for (size_t I = 0; I < Keys.size(); I += 2) C->RemoveIndexKey(Keys[I].first.data());
    TBTreeCheck Check = CheckBTree(*C);
    ASSERT_TRUE(Check.Sound()) << Check.Fault;
    EXPECT_EQ(Check.KeyCount, int64_t(Keys.size() / 2));
    for (size_t I = 0; I < Keys.size(); I += 2) C->AddIndexKey(Keys[I].first.data(), Keys[I].second);
    ExpectIndexMatches(Pos);
  }
}

TEST_F(IndexBuildTest, UserPrimaryIndexReplacesTheAutomaticOne) {
  TDataCursor* C = Table(Rows(600), {MakeIndex("ByName", {{2}}, false)});
  const int32_t Before = PagesUsed();
  TIndexDefinition D = MakeIndex("", {{1}}, true);
  C->AddPrimaryIndex(D, false, false, false);
  EXPECT_FALSE(C->GetAutoPrimaryIndex());
  EXPECT_EQ(C->GetIndexDefinition(0).KeyUnique, 1);
  ExpectIndexMatches(0);
  ExpectIndexMatches(1);
  // The automatic index's pages went to the free chain and were reused.
  EXPECT_LE(PagesUsed(), Before + 1);
  // A second user primary index is refused before anything changes.
  TIndexDefinition Again = MakeIndex("", {{2}}, true);
  EXPECT_EQ(ErrorOf([&] { C->AddPrimaryIndex(Again, false, false, false); }), QORVEL_PRIMARYKEYREDEFINE);
  EXPECT_NE(access(BackupPath().c_str(), F_OK), 0);
  ExpectIndexMatches(0);
}

// Records 1..6 with the integer values 10, 20, 10, 30, 20, 10: a unique
// index on the integer meets duplicates at records 3, 5 and 6.
std::vector<TRow> DuplicateRows() {
  std::vector<TRow> R;
  for (int V : {10, 20, 10, 30, 20, 10}) R.push_back({false, V, "n" + std::to_string(V)});
  return R;
}

struct TDuplicateCase {
  const char* Name;
  bool Suppress;
  bool Callback;
  std::vector<bool> Answers;
  bool StopAsking;
  int Calls;             // callbacks made
  int Removed;           // records gone; -1 for a build that was stopped
};

void PrintTo(const TDuplicateCase& Case, std::ostream* Out) { *Out << Case.Name; }

class IndexBuildDuplicates : public IndexBuildTest,
                             public testing::WithParamInterface<std::tuple<TDuplicateCase, bool>> {};

TEST_P(IndexBuildDuplicates, DuplicatesAreRemovedOrTheBuildIsUndone) {
  const TDuplicateCase& Case = std::get<0>(GetParam());
  TBuildWay Way(std::get<1>(GetParam()));
  TDataCursor* C = Table(DuplicateRows(), {MakeIndex("ByName", {{2}}, false)});
  C->FlushBuffers(true, false, true, true, false);
  const std::string IndexBefore = ReadFile(IndexPath());
  TAnswers Answers;
  Answers.Continue = Case.Answers;
  Answers.StopAsking = Case.StopAsking;
  if (Case.Callback) C->SetDataLostCallback(&Answers, AnswerDataLost);
  TIndexDefinition D = MakeIndex("ByValue", {{1}}, true);
  C->AddSecondaryIndex(D, Case.Suppress, false, false);
  EXPECT_EQ(Answers.Calls, Case.Calls);
  for (size_t I = 0; I < Answers.Causes.size(); ++I) {
    EXPECT_EQ(Answers.Causes[I], 1);
    EXPECT_EQ(Answers.Contexts[I], "ByValue");
  }
  EXPECT_NE(access(BackupPath().c_str(), F_OK), 0);
  if (Case.Removed < 0) {
    // Stopped: no index, and the files hold what they held before.
    EXPECT_EQ(C->GetIndexCount(), 1);
    EXPECT_EQ(C->GetTotalRecordCount(), 6);
    // (Compared as a whole: a mismatch must not print the bytes.)
    EXPECT_TRUE(ReadFile(IndexPath()) == IndexBefore);
    // Every record is still live and in every index.
    EXPECT_EQ(Reference(0).size(), 6u);
    ExpectIndexMatches(0);
    ExpectIndexMatches(1);
    return;
  }
  ASSERT_EQ(C->GetIndexCount(), 2);
  EXPECT_EQ(C->GetTotalRecordCount(), 6 - Case.Removed);
  for (uint8_t P = 0; P <= 2; ++P) ExpectIndexMatches(P);
  // The first record of each value stays.
  C->SetIndexPos(2);
  EXPECT_EQ(Walk(*C), (std::vector<int32_t>{10, 20, 30}));
  // A later build passes over the freed slots.
  TIndexDefinition Later = MakeIndex("Later", {{2}, {1}}, false);
  C->AddSecondaryIndex(Later, false, false, false);
  ExpectIndexMatches(3);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, IndexBuildDuplicates,
    testing::Combine(testing::Values(TDuplicateCase{"Suppressed", true, true, {false}, false, 0, 3},
                                     TDuplicateCase{"NoCallback", false, false, {true}, false, 0, 3},
                                     TDuplicateCase{"Continue", false, true, {true}, false, 3, 3},
                                     TDuplicateCase{"StopAsking", false, true, {true}, true, 1, 3},
                                     TDuplicateCase{"Stop", false, true, {false}, false, 1, -1},
                                     // Removals already agreed to are undone with the build.
                                     TDuplicateCase{"ContinueThenStop", false, true, {true, false}, false, 2, -1}),
                     testing::Bool()),
    [](const auto& Info) { return std::string(std::get<0>(Info.param).Name) + WayName(std::get<1>(Info.param)); });

TEST_F(IndexBuildTest, RemovedDuplicateLeavesAUserPrimaryAndSecondaryIndexes) {
  // A primary build over duplicates: the dropped records leave the
  // secondary indexes too.
  TDataCursor* C = Table(DuplicateRows(), {MakeIndex("ByName", {{2}}, false)});
  TIndexDefinition D = MakeIndex("", {{1}}, true);
  C->AddPrimaryIndex(D, true, false, false);
  EXPECT_EQ(C->GetTotalRecordCount(), 3);
  ExpectIndexMatches(0);
  ExpectIndexMatches(1);
}

// A table of an integer and a BLOB, each record's value written as the
// write path writes it.
class IndexBuildBlobTest : public IndexBuildTest {
protected:
  static constexpr uint16_t BlobOffset = 30;
  void MakeTable(const std::vector<std::pair<int32_t, size_t>>& Rows) {
    TFieldDefinition Fields[2] = {MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25),
                                  MakeTableField(2, "Notes", QORVEL_BLOB, 8, BlobOffset)};
    Close(Db, Db->CreateDataTable("t", 0, 1, 0, false, "", "blobs", 1024, 512, 0, 2, Fields, 0, {}, false,
                                  false, false));
    Reopen();
    TDataTable* T = TDataCursorTestPeer::DataTable(*Cursor);
    std::vector<uint8_t> Key(MaxKeySize);
    for (const auto& [Value, BlobSize] : Rows) {
      TRecord* R = nullptr;
      ASSERT_TRUE(T->GetRecord(nullptr, T->GetPhysicalRecordsUsed() + 1, false, ReadAheadNone, R));
      R->SetID(T->GetNextRecordID());
      R->Data()[25] = 1;
      std::memcpy(R->Data() + 26, &Value, 4);
      R->SetDirty(true);
      T->IncRecordCount();
      const int32_t Number = R->Number();
      Cursor->InternalSetIndexPos(0);
      Cursor->GetKeyValues(R->Data(), Key.data());
      Cursor->AddIndexKey(Key.data(), Number);
      T->PutRecord(R);
      if (BlobSize > 0) WriteBlob(Number, std::vector<uint8_t>(BlobSize, uint8_t(Value)));
    }
    Cursor->FlushBuffers(true, false, true, true, true);
  }
  void WriteBlob(int32_t Number, const std::vector<uint8_t>& Value) {
    TRecord* R = nullptr;
    ASSERT_TRUE(Cursor->GetRecord(Number, false, DirectionNone, R, false));
    std::vector<uint8_t> Rec(R->Data(), R->Data() + TDataCursorTestPeer::RecordSize(*Cursor));
    Cursor->PutRecord(R);
    int32_t Size = 0;
    Cursor->OpenBlob(2, Rec.data(), 2, false, true, Size, false);
    Cursor->TruncateBlob(2, Rec.data(), 0, false);
    Cursor->PutBlob(2, Rec.data(), 0, Value.data(), int32_t(Value.size()), false);
    Cursor->UpdateBlobSignatures(Rec.data(), false);
    Cursor->FlushBlobBuffers();
    Cursor->UpdateBlobBlocks(Rec.data(), false, false);
    ASSERT_TRUE(Cursor->GetRecord(Number, false, DirectionNone, R, false));
    std::memcpy(R->Data() + 25, Rec.data() + 25, size_t(TDataCursorTestPeer::RecordSize(*Cursor) - 25));
    R->SetDirty(true);
    Cursor->PutRecord(R);
    Cursor->FreeAllBlobs(false, false);
  }
};

TEST_F(IndexBuildBlobTest, ARemovedDuplicateTakesItsBlobValueAlong) {
  MakeTable({{1, 100}, {1, 3000}, {2, 100}});
  TIndexDefinition D = MakeIndex("ByID", {{1}}, true);
  Cursor->AddSecondaryIndex(D, true, false, false);
  EXPECT_EQ(Cursor->GetTotalRecordCount(), 2);
  ExpectIndexMatches(0);
  ExpectIndexMatches(1);
  // The removed record is on the free chain with its value emptied.
  TRecord* R = nullptr;
  ASSERT_TRUE(Cursor->GetRecord(2, false, DirectionNone, R, false));
  EXPECT_EQ(R->GetStatus(), 1);
  EXPECT_EQ(R->Data()[BlobOffset], 0);
  Cursor->PutRecord(R);
  EXPECT_EQ(Cursor->GetNextFreeRecordNumber(), 2);
  // The other records' values are untouched and can be written again.
  WriteBlob(3, std::vector<uint8_t>(600, 9));
}

TEST_F(IndexBuildTest, AFailedBuildLeavesTheTableAsItWas) {
  TDataCursor* C = Table(Rows(1500), {MakeIndex("ByName", {{2}}, false)});
  C->FlushBuffers(true, false, true, true, false);
  const std::string IndexBefore = ReadFile(IndexPath());
  TProgress Progress;
  Progress.ThrowAt = 3;
  C->SetProgressCallback(&Progress, NoteProgress);
  TIndexDefinition D = MakeIndex("ByValue", {{1}}, false);
  EXPECT_THROW(C->AddSecondaryIndex(D, false, false, false), std::runtime_error);
  EXPECT_EQ(C->GetIndexCount(), 1);
  EXPECT_TRUE(ReadFile(IndexPath()) == IndexBefore);
  EXPECT_NE(access(BackupPath().c_str(), F_OK), 0);
  ExpectIndexMatches(0);
  ExpectIndexMatches(1);
  // The same build goes through afterwards.
  C->SetProgressCallback(nullptr, nullptr);
  C->AddSecondaryIndex(D, false, false, false);
  ExpectIndexMatches(2);
}

// A record that cannot be read is not a reason to give up the build: the
// data-lost callback is asked (unknown cause, no context) and, let go on,
// the build leaves that record without a key in the new index; told to
// stop, it leaves the table as it was, without an error.
struct TUnreadable {
  TFaultInjector* Injector = nullptr;
  TAnswers Answers;
  bool Armed = false;
};

// After the first progress report every read fails, until the data-lost
// callback is asked: exactly the next record's reads fail.
void FailReadsAfterFirstReport(void* ClientData, uint16_t) {
  auto* U = static_cast<TUnreadable*>(ClientData);
  if (U->Armed) return;
  U->Armed = true;
  U->Injector->FailNth(TSysCallKind::Read, 1, EIO, true);
}

void MendReadsAndAnswer(void* ClientData, uint8_t Cause, const std::string& ContextInfo, bool& Continue,
                        bool& StopAsking) {
  auto* U = static_cast<TUnreadable*>(ClientData);
  U->Injector->Clear();
  AnswerDataLost(&U->Answers, Cause, ContextInfo, Continue, StopAsking);
}

class IndexBuildRecordErrors : public IndexBuildTest, public testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(IndexBuildRecordErrors, AnUnreadableRecordIsAskedAboutAndLeftWithoutAKey) {
  const bool Continue = std::get<0>(GetParam());
  TBuildWay Way(std::get<1>(GetParam()));
  TDataCursor* C = Table(Rows(1500), {MakeIndex("ByName", {{2}}, false)});
  C->FlushBuffers(true, false, true, true, false);
  C->FreeBuffers(false, false, false);
  const std::string IndexBefore = ReadFile(IndexPath());
  TFaultInjector Injector;
  TUnreadable U;
  U.Injector = &Injector;
  U.Answers.Continue = {Continue};
  C->SetProgressCallback(&U, FailReadsAfterFirstReport);
  C->SetDataLostCallback(&U, MendReadsAndAnswer);
  TIndexDefinition D = MakeIndex("ByValue", {{1}}, false);
  EXPECT_EQ(ErrorOf([&] { C->AddSecondaryIndex(D, false, false, false); }), 0);
  Injector.Clear();
  C->SetProgressCallback(nullptr, nullptr);
  C->SetDataLostCallback(nullptr, nullptr);
  ASSERT_EQ(U.Answers.Calls, 1);
  EXPECT_EQ(U.Answers.Causes[0], 0);
  EXPECT_EQ(U.Answers.Contexts[0], "");
  EXPECT_NE(access(BackupPath().c_str(), F_OK), 0);
  EXPECT_EQ(C->GetTotalRecordCount(), 1500);
  ExpectIndexMatches(0);
  ExpectIndexMatches(1);
  if (!Continue) {
    EXPECT_EQ(C->GetIndexCount(), 1);
    EXPECT_TRUE(ReadFile(IndexPath()) == IndexBefore);
    return;
  }
  ASSERT_EQ(C->GetIndexCount(), 2);
  // Every record but the one that failed has its key, in a sound tree.
  const TEntries Expected = Reference(2);
  C->InternalSetIndexPos(2);
  TEntries Entries;
  const TBTreeCheck Check = CheckBTree(*C, &Entries);
  ASSERT_TRUE(Check.Sound()) << Check.Fault;
  ASSERT_EQ(Entries.size() + 1, Expected.size());
  size_t Missing = 0;
  while (Missing < Entries.size() && Entries[Missing] == Expected[Missing]) ++Missing;
  for (size_t I = Missing; I < Entries.size(); ++I) ASSERT_EQ(Entries[I], Expected[I + 1]) << "key " << I;
}

INSTANTIATE_TEST_SUITE_P(Answers, IndexBuildRecordErrors, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const auto& Info) {
                           return std::string(std::get<0>(Info.param) ? "Continue" : "Stop") +
                                  WayName(std::get<1>(Info.param));
                         });

TEST_F(IndexBuildTest, EmptyTableGetsAnEmptyIndexWithoutProgress) {
  TDataCursor* C = Table({});
  TProgress Progress;
  C->SetProgressCallback(&Progress, NoteProgress);
  TIndexDefinition D = MakeIndex("ByValue", {{1}}, true);
  C->AddSecondaryIndex(D, false, false, false);
  EXPECT_EQ(C->GetIndexCount(), 1);
  EXPECT_EQ(TDataCursorTestPeer::DataTable(*C)->GetRootPageNumber(1), 0);
  EXPECT_TRUE(Progress.Reports.empty());
  EXPECT_EQ(C->DumpIndex(1), "");
}

TEST_F(IndexBuildTest, RefusedDefinitionsChangeNothing) {
  TDataCursor* C = Table(Rows(20));
  TIndexDefinition NoFields;
  NoFields.IndexName = "Empty";
  TIndexDefinition NoPrimaryFields;
  TIndexDefinition BadField = MakeIndex("Bad", {{1}, {9}}, false);
  // Refused after the automatic index gave its pages back: they return.
  TIndexDefinition BadPrimary = MakeIndex("", {{1}, {9}}, true);
  struct TCase {
    const char* Name;
    TIndexDefinition* D;
    bool Primary;
    uint16_t Code;
    const char* IndexName;
  } Cases[] = {{"secondary without fields", &NoFields, false, QORVEL_INVALIDKEY, "Empty"},
               {"primary without fields", &NoPrimaryFields, true, QORVEL_INVALIDKEY, "Primary"},
               {"unknown field", &BadField, false, QORVEL_SEARCHCOLREQD, "Bad"},
               {"primary on an unknown field", &BadPrimary, true, QORVEL_SEARCHCOLREQD, "Primary"}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::string IndexName;
    EXPECT_EQ(ErrorOf(
                  [&] {
                    if (Case.Primary)
                      C->AddPrimaryIndex(*Case.D, false, false, false);
                    else
                      C->AddSecondaryIndex(*Case.D, false, false, false);
                  },
                  &IndexName),
              Case.Code);
    EXPECT_EQ(IndexName, Case.IndexName);
    EXPECT_EQ(C->GetIndexCount(), 0);
    EXPECT_TRUE(C->GetAutoPrimaryIndex());
    EXPECT_NE(access(BackupPath().c_str(), F_OK), 0);
  }
  ExpectIndexMatches(0);
  // A shared cursor may not build.
  Reopen(false);
  TIndexDefinition D = MakeIndex("ByValue", {{1}}, true);
  EXPECT_EQ(ErrorOf([&] { Cursor->AddSecondaryIndex(D, false, false, false); }), QORVEL_NEEDEXCLACCESS);
  EXPECT_EQ(ErrorOf([&] { Cursor->DeleteAllIndexes(); }), QORVEL_NEEDEXCLACCESS);
}

// Text fields whose key takes KeyBytes bytes (null flags included) on
// 16384-byte pages, so that only the 4106-byte key limit bounds the key:
// Name and seven fields of 512 characters after it (no stored field is
// longer), which stay null.
class IndexKeySizeTest : public IndexBuildTest {
protected:
  static constexpr int PadFields = 7;
  static constexpr int32_t PadKeyBytes = 513 + 1;
  void MakeWide(int32_t KeyBytes) {
    const uint16_t NameSize = uint16_t(KeyBytes - PadFields * PadKeyBytes - 1);
    std::vector<TFieldDefinition> Fields = {IntField(), MakeTableField(2, "Name", QORVEL_STRING, NameSize, TextOffset)};
    Fields[1].Length = uint16_t(NameSize - 1);
    uint16_t Offset = uint16_t(TextOffset + NameSize + 1);
    for (int I = 0; I < PadFields; ++I) {
      const std::string Name = "Pad" + std::to_string(I + 1);
      Fields.push_back(MakeTableField(uint16_t(3 + I), Name.c_str(), QORVEL_STRING, 513, Offset));
      Fields.back().Length = 512;
      Offset = uint16_t(Offset + PadKeyBytes);
    }
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    TDataTable* T = Db->CreateDataTable("t", 0, 1, 0, false, "", "wide", 16384, 512, 0, uint16_t(Fields.size()),
                                        Fields.data(), 0, Definitions, false, false, false);
    Close(Db, T);
    Populate({{false, 1, "a"}, {false, 2, "b"}});
    Reopen();
  }
  // Name and every field after it.
  static std::vector<TKeyField> WideKey() {
    std::vector<TKeyField> Key;
    for (uint16_t Field = 2; Field <= 2 + PadFields; ++Field) Key.push_back({Field});
    return Key;
  }
};

TEST_F(IndexKeySizeTest, TheRecordIDCountsAgainstTheKeyLimit) {
  // Fields that take 4105 key bytes: unique they fit, with the 4 bytes of
  // the record ID they would not.
  MakeWide(4105);
  TIndexDefinition NonUnique = MakeIndex("Wide", WideKey(), false);
  std::string Name;
  EXPECT_EQ(ErrorOf([&] { Cursor->AddSecondaryIndex(NonUnique, false, false, false); }, &Name), QORVEL_INVALIDKEY);
  EXPECT_EQ(Name, "Wide");
  EXPECT_EQ(Cursor->GetIndexCount(), 0);
  TIndexDefinition Unique = MakeIndex("Wide", WideKey(), true);
  Cursor->AddSecondaryIndex(Unique, false, false, false);
  EXPECT_EQ(Unique.KeySize, 4105);
  ExpectIndexMatches(1);
}

TEST_F(IndexKeySizeTest, ANonUniqueKeyOfExactlyTheLimitIsBuilt) {
  // 4102 bytes of fields (null flags included) and the 4 of the record ID.
  MakeWide(4102);
  TIndexDefinition D = MakeIndex("Fits", WideKey(), false);
  Cursor->AddSecondaryIndex(D, false, false, false);
  EXPECT_EQ(D.KeySize, 4106);
  ExpectIndexMatches(1);
}

TEST_F(IndexBuildTest, DeleteIndexFindsTheNameAndFreesThePages) {
  TDataCursor* C = Table(Rows(800), {MakeIndex("ByName", {{2}}, false), MakeIndex("ByValue", {{1}}, true),
                                     MakeIndex("Both", {{2}, {1}}, false)});
  const int32_t Pages = PagesUsed();
  C->DeleteIndex("  byvalue ");
  EXPECT_EQ(C->GetIndexCount(), 2);
  EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), 0);
  // The later index moved down into the freed slot, tree and all.
  EXPECT_EQ(C->GetIndexDefinition(2).IndexName.Str(), "Both");
  EXPECT_EQ(C->GetIndexDefinition(3).IndexName.Str(), "");
  EXPECT_EQ(TDataCursorTestPeer::DataTable(*C)->GetRootPageNumber(3), 0);
  ExpectIndexMatches(1);
  ExpectIndexMatches(2);
  // The freed pages carry the same index again: the file does not grow.
  TIndexDefinition D = MakeIndex("ByValue", {{1}}, true);
  C->AddSecondaryIndex(D, false, false, false);
  EXPECT_EQ(PagesUsed(), Pages);
  ExpectIndexMatches(3);
  std::string Name;
  EXPECT_EQ(ErrorOf([&] { C->DeleteIndex("Nothing"); }, &Name), QORVEL_INVALIDINDEXNAME);
  EXPECT_EQ(Name, "Nothing");
  // The header keeps it across closing and opening.
  Reopen();
  EXPECT_EQ(Cursor->GetIndexCount(), 3);
  EXPECT_EQ(Cursor->GetIndexDefinition(2).IndexName.Str(), "Both");
  for (uint8_t P = 0; P <= 3; ++P) ExpectIndexMatches(P);
}

TEST_F(IndexBuildTest, DeleteAllIndexesLeavesTheAutomaticPrimaryIndex) {
  TIndexDefinition Primary = MakeIndex("", {{1}}, true);
  CreateTable(Db, "t", {MakeIndex("A", {{2}}, false), MakeIndex("B", {{1}, {2}}, true), MakeIndex("C", {{2}, {1}}, false)},
              &Primary);
  Populate(Rows(700));
  Reopen();
  const int32_t Pages = PagesUsed();
  Cursor->DeleteAllIndexes();
  EXPECT_EQ(Cursor->GetIndexCount(), 0);
  EXPECT_TRUE(Cursor->GetAutoPrimaryIndex());
  EXPECT_EQ(Cursor->GetTotalRecordCount(), 700);
  ExpectIndexMatches(0);
  EXPECT_LE(PagesUsed(), Pages);
  Reopen();
  EXPECT_EQ(Cursor->GetIndexCount(), 0);
  ExpectIndexMatches(0);
}

TEST_F(IndexBuildTest, MissingIndexFileIsRebuiltAtOpen) {
  CreateTable(Db, "t", {MakeIndex("ByName", {{2}}, false)});
  Populate(Rows(900));
  ASSERT_EQ(unlink(IndexPath().c_str()), 0);
  Reopen(false);
  EXPECT_EQ(Cursor->GetIndexCount(), 0);
  EXPECT_EQ(Cursor->GetTotalRecordCount(), 900);
  ExpectIndexMatches(0);
  // A second cursor on the same open table does not rebuild it again.
  std::unique_ptr<TDataCursor> Second(NewCursor(Db, "t", false));
  ExpectIndexMatches(0);
  Second.reset();
  Reopen();
  ExpectIndexMatches(0);
}

TEST_F(IndexBuildTest, DumpShowsEveryPageAndEntry) {
  TDataCursor* C = Table({{false, 2, "bob"}, {false, 1, "ann"}});
  TIndexDefinition D = MakeIndex("ByName", {{2}}, true);
  C->AddSecondaryIndex(D, false, false, false);
  const int32_t Root = TDataCursorTestPeer::DataTable(*C)->GetRootPageNumber(1);
  const std::string Rule(30, '=');
  TPage* Page = nullptr;
  C->InternalSetIndexPos(1);
  ASSERT_TRUE(TDataCursorTestPeer::DataTable(*C)->GetPage(nullptr, 1, Root, Page));
  const std::string Size = std::to_string(Page->GetCompressedSize());
  C->PutPage(Page);
  C->InternalSetIndexPos(0);
  const std::string Expected = "\r\n\r\nRoot/External Page # " + std::to_string(Root) + "\r\n" + Rule +
                               "\r\nKey Count: 2\r\nTotal Page Size: " + Size + "\r\n" + Rule + "\r\n" +
                               "\x01" "ann\r\n\r\nRow/Page Pointer: 2\r\n\r\n" +
                               "\x01" "bob\r\n\r\nRow/Page Pointer: 1\r\n\r\n";
  EXPECT_EQ(C->DumpIndex(1), Expected);
  EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), 0);
}

TEST_F(IndexBuildTest, DumpOfALargerTreeListsEveryPageOnce) {
  TDataCursor* C = Table(Rows(400));
  TIndexDefinition D = MakeIndex("ByValue", {{1}}, true);
  C->AddSecondaryIndex(D, false, false, false);
  const std::string Text = C->DumpIndex(1);
  C->InternalSetIndexPos(1);
  const TBTreeCheck Check = CheckBTree(*C);
  ASSERT_TRUE(Check.Sound()) << Check.Fault;
  ASSERT_GE(Check.Levels, 2);
  auto Count = [&](const std::string& What) {
    size_t N = 0;
    for (size_t P = Text.find(What); P != std::string::npos; P = Text.find(What, P + 1)) ++N;
    return int64_t(N);
  };
  EXPECT_EQ(Count("Root Page # "), 1);
  EXPECT_EQ(Count("Page # "), Check.PageCount);
  EXPECT_EQ(Text.find("\r\n\r\nRoot Page # "), 0u);
  int32_t IC = 0, EC = 0;
  int64_t IS = 0, ES = 0, Keys = 0;
  C->GetIndexSpaceStats(1, IC, IS, EC, ES, Keys);
  EXPECT_EQ(Count("External Page # "), EC);
  EXPECT_EQ(Count("Internal Page # "), IC - 1);
}

TEST_F(IndexBuildTest, SpaceFiguresAddUpOverTheTree) {
  TDataCursor* C = Table(Rows(1200), {MakeIndex("ByName", {{2}}, false)});
  C->InternalSetIndexPos(1);
  const TBTreeCheck Check = CheckBTree(*C);
  ASSERT_TRUE(Check.Sound()) << Check.Fault;
  int32_t IC = 0, EC = 0, FIC = 0, FEC = 0;
  int64_t IS = 0, ES = 0, Keys = 0, FIS = 0, FES = 0;
  C->GetIndexSpaceStats(1, IC, IS, EC, ES, Keys);
  C->GetIndexFreeSpaceStats(1, FIC, FIS, FEC, FES);
  EXPECT_EQ(Keys, 1200);
  EXPECT_EQ(int64_t(IC) + EC, Check.PageCount);
  EXPECT_EQ(ES, (16 + 4) * Keys);
  EXPECT_EQ(FIC, IC);
  EXPECT_EQ(FEC, EC);
  const int64_t Body = C->GetIndexPageBufferSize();
  EXPECT_EQ(FES, Body * EC - ES);
  EXPECT_EQ(FIS, Body * IC - IS);
  EXPECT_EQ(IS % (16 + 8), 0);
  Reopen();
  Cursor->DeleteAllIndexes();
  Cursor->GetIndexSpaceStats(0, IC, IS, EC, ES, Keys);
  EXPECT_EQ(Keys, 1200);
  EXPECT_EQ(ErrorOf([&] { Cursor->GetIndexSpaceStats(5, IC, IS, EC, ES, Keys); }), QORVEL_INVALIDINDEXNAME);
}

}  // namespace
}  // namespace qorvel
