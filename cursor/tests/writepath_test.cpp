// Appending, modifying and deleting records through the cursor over a table
// with a unique primary index, a non-unique and a unique descending
// secondary and a BLOB field: every index checked against the live records
// after each write, key violations, both lock protocols between cursors and
// processes, the error event's answers, the triggers' order and a write
// failing at every system call it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cursor/btree/btreecheck.h"
#include "cursor/datacursor.h"
#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/engineerror.h"
#include "foundation/datatypes.h"
#include "foundation/faultinjection.h"
#include "host/sysutils.h"

namespace qorvel {
namespace {

// Field 1 "ID" (unique primary), 2 "Grp" (non-unique "ByGrp"), 3 "Name"
// (unique descending "ByName"), 4 "Data" (BLOB).
constexpr uint16_t GrpOffset = 30;
constexpr uint16_t NameOffset = 35;
constexpr uint16_t DataOffset = 47;
constexpr uint16_t DataField = 4;

struct TModelRow {
  int32_t Grp = 0;
  std::string Name;
  std::string Data;  // empty: no BLOB value
  bool operator==(const TModelRow&) const = default;
};
using TModel = std::map<int32_t, TModelRow>;

std::string Describe(const TModel& Model) {
  std::string Text;
  for (const auto& [ID, Row] : Model)
    Text += std::to_string(ID) + ":" + std::to_string(Row.Grp) + "/" + Row.Name + "/" +
            std::to_string(Row.Data.size()) + " ";
  return Text;
}

uint16_t Code(const std::function<void()>& F) {
  try {
    F();
  } catch (const EQORVELEngineError& E) {
    return E.ErrorCode;
  }
  return 0;
}

struct TTriggerLog {
  std::vector<std::pair<int, int32_t>> Calls;  // kind, record number
  std::vector<int32_t> OldIDs;                 // the old buffer's ID field
  int ThrowOnKind = -1;
};

bool LogTrigger(void* Data, uint8_t Kind, TDataSession*, TDataDirectory*, TDataCursor*, int32_t RecordNumber,
                uint8_t*, uint8_t* OldRecordBuffer) {
  auto* Log = static_cast<TTriggerLog*>(Data);
  Log->Calls.emplace_back(Kind, RecordNumber);
  int32_t Old = 0;
  std::memcpy(&Old, OldRecordBuffer + 26, 4);
  Log->OldIDs.push_back(Old);
  if (Kind == Log->ThrowOnKind) throw Exception("trigger refused");
  return true;
}

struct TErrorPlan {
  explicit TErrorPlan(std::vector<uint8_t> Plan) : Answers(std::move(Plan)) {}
  std::vector<uint8_t> Answers;  // one per call, the last repeated
  int Calls = 0;
  std::vector<uint8_t> Types;
  std::vector<int32_t> Numbers;
  std::function<void(uint8_t*)> Mend;  // runs on the caller's buffer before a retry
};

bool PlanError(void* Data, uint8_t Type, TDataSession*, TDataDirectory*, TDataCursor*, int32_t RecordNumber,
               uint8_t* RecordBuffer, const std::exception&, uint8_t& Response) {
  auto* Plan = static_cast<TErrorPlan*>(Data);
  Plan->Types.push_back(Type);
  Plan->Numbers.push_back(RecordNumber);
  Response = Plan->Answers[std::min<size_t>(size_t(Plan->Calls), Plan->Answers.size() - 1)];
  ++Plan->Calls;
  if (Response == ErrorResponseRetry && Plan->Mend) Plan->Mend(RecordBuffer);
  return true;
}

class WritePathTest : public TCursorTest {
protected:
  void SetUp() override {
    TCursorTest::SetUp();
    CreateWriteTable(Db, "w");
    C.reset(NewCursor(Db, "w"));
  }
  void TearDown() override {
    DataEngine()->SetTriggerCallback(nullptr, nullptr);
    DataEngine()->SetErrorCallback(nullptr, nullptr);
    Other.reset();
    C.reset();
    TCursorTest::TearDown();
  }

  static TIndexDefinition Index(const char* Name, uint16_t Field, uint16_t ValueSize, bool Unique, bool Descending) {
    TIndexDefinition D;
    D.IndexName = Name;
    D.KeyUnique = Unique ? 1 : 0;
    D.KeyFieldCount = 1;
    D.KeyFields[0] = Field;
    D.KeyDescendingFields[0] = Descending ? 1 : 0;
    D.KeySize = uint16_t(ValueSize + 1 + (Unique ? 0 : 4));
    return D;
  }

  // HashKeyed adds an index on the name and the record hash.
  static void CreateWriteTable(TDataDirectory* Database, const std::string& Name, bool HashKeyed = false) {
    TFieldDefinition Fields[4] = {MakeTableField(1, "ID", QORVEL_INTEGER, 4, IntOffset),
                                  MakeTableField(2, "Grp", QORVEL_INTEGER, 4, GrpOffset),
                                  MakeTableField(3, "Name", QORVEL_STRING, 11, NameOffset),
                                  MakeTableField(4, "Data", QORVEL_BLOB, 8, DataOffset)};
    Fields[2].Length = 10;
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = Index("", 1, 4, true, false);
    Definitions[1] = Index("ByGrp", 2, 4, false, false);
    Definitions[2] = Index("ByName", 3, 11, true, true);
    if (HashKeyed) {
      Definitions[3] = Index("ByNameHash", 3, 11, false, false);
      Definitions[3].KeyFieldCount = 2;
      Definitions[3].KeyFields[1] = RecordHashFieldNum;
      Definitions[3].KeySize = uint16_t(Definitions[3].KeySize + 17);
    }
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    TDataTable* T = Database->CreateDataTable(Name, 0, 1, 0, false, "", "write table", 1024, 512, 0, 4, Fields, HashKeyed ? 3 : 2,
                                              Definitions, false, false, false);
    Close(Database, T);
  }

  // A record buffer of the row; its BLOB value is opened and written into
  // the cursor's BLOB buffer as a component would before posting.
  std::vector<uint8_t> Buffer(TDataCursor& Cur, int32_t ID, const TModelRow& Row,
                              const std::vector<uint8_t>* Base = nullptr) {
    std::vector<uint8_t> B = Base != nullptr ? *Base : std::vector<uint8_t>(TDataCursorTestPeer::RecordSize(Cur), 0);
    B[IntOffset] = 1;
    std::memcpy(B.data() + IntOffset + 1, &ID, 4);
    B[GrpOffset] = 1;
    std::memcpy(B.data() + GrpOffset + 1, &Row.Grp, 4);
    B[NameOffset] = 1;
    std::memset(B.data() + NameOffset + 1, 0, 11);
    std::memcpy(B.data() + NameOffset + 1, Row.Name.data(), std::min<size_t>(Row.Name.size(), 10));
    if (!Row.Data.empty() || (Base != nullptr && B[DataOffset] != 0)) {
      int32_t Size = 0;
      Cur.OpenBlob(DataField, B.data(), 2, false, false, Size, false);
      Cur.TruncateBlob(DataField, B.data(), 0, false);
      if (!Row.Data.empty())
        Cur.PutBlob(DataField, B.data(), 0, Row.Data.data(), int32_t(Row.Data.size()), false);
    }
    return B;
  }

  void Append(TDataCursor& Cur, int32_t ID, const TModelRow& Row) {
    std::vector<uint8_t> B = Buffer(Cur, ID, Row);
    Posted(Cur, [&] { Cur.AppendRecord(B.data(), true, true, false, false, false); });
  }

  // The caller's BLOB buffers go once the write is over, as a component
  // frees them after posting.
  static void Posted(TDataCursor& Cur, const std::function<void()>& Write) {
    try {
      Write();
    } catch (...) {
      Cur.FreeAllBlobs(true, false);
      throw;
    }
    Cur.FreeAllBlobs(true, false);
  }

  // The current record, read for an edit.
  static std::vector<uint8_t> ReadForEdit(TDataCursor& Cur) {
    std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(Cur), 0);
    EXPECT_EQ(Cur.GetCurrentRecord(B.data(), false), 0);
    EXPECT_EQ(Cur.GetCurrentRecord(B.data(), true), 0);
    return B;
  }

  // Finds the record by its primary key and reads it for an edit.
  std::vector<uint8_t> Edit(TDataCursor& Cur, int32_t ID, bool Lock = true) {
    Cur.SetIndexPos(0);
    std::vector<uint8_t> Probe(TDataCursorTestPeer::RecordSize(Cur), 0), B(TDataCursorTestPeer::RecordSize(Cur), 0);
    Probe[IntOffset] = 1;
    std::memcpy(Probe.data() + IntOffset + 1, &ID, 4);
    EXPECT_TRUE(Cur.Find(false, Probe.data(), 1, false, 0, B.data())) << "no record " << ID;
    EXPECT_EQ(Cur.GetCurrentRecord(B.data(), Lock), 0);
    return B;
  }

  void Modify(TDataCursor& Cur, int32_t ID, int32_t NewID, const TModelRow& Row) {
    std::vector<uint8_t> B = Edit(Cur, ID);
    std::vector<uint8_t> N = Buffer(Cur, NewID, Row, &B);
    Posted(Cur, [&] { Cur.ModifyRecord(N.data(), true, true, false); });
  }

  void Delete(TDataCursor& Cur, int32_t ID) {
    std::vector<uint8_t> B = Edit(Cur, ID, false);
    Posted(Cur, [&] { Cur.DeleteRecord(B.data(), true); });
  }

  std::string BlobOf(TDataCursor& Cur, std::vector<uint8_t> Rec) {
    if (Rec[DataOffset] == 0) return "";
    int32_t Size = 0;
    Cur.OpenBlob(DataField, Rec.data(), 1, false, false, Size, false);
    std::string Out(size_t(Size), '\0');
    int32_t Actual = 0;
    if (Size > 0) Cur.GetBlob(DataField, Rec.data(), 0, Out.data(), Size, Actual, false);
    Cur.FreeBlob(DataField, Rec.data(), false, false);
    Out.resize(size_t(Actual));
    return Out;
  }

  // The live records equal the model and every index holds exactly their
  // keys in a sound tree.
  void Verify(TDataCursor& Cur, const TModel& Model, const std::string& Step) {
    SCOPED_TRACE(Step);
    TDataTable* T = TDataCursorTestPeer::DataTable(Cur);
    T->WriteLockTable();
    const uint8_t Saved = TDataCursorTestPeer::IndexPos(Cur);
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> Live;
    TModel Seen;
    for (int32_t N = 1; N <= T->GetPhysicalRecordsUsed(); ++N) {
      TRecord* R = nullptr;
      ASSERT_TRUE(Cur.GetRecord(N, false, DirectionNone, R, false));
      std::vector<uint8_t> Rec(R->Data(), R->Data() + TDataCursorTestPeer::RecordSize(Cur));
      const uint8_t Status = R->GetStatus();
      Cur.PutRecord(R);
      if (Status == 1) continue;
      ASSERT_EQ(Status, 0) << "record " << N;
      int32_t ID = 0;
      TModelRow Row;
      std::memcpy(&ID, Rec.data() + IntOffset + 1, 4);
      std::memcpy(&Row.Grp, Rec.data() + GrpOffset + 1, 4);
      Row.Name = reinterpret_cast<const char*>(Rec.data() + NameOffset + 1);
      Row.Data = BlobOf(Cur, Rec);
      EXPECT_TRUE(Seen.emplace(ID, Row).second) << "ID " << ID << " twice";
      Live.emplace_back(N, Rec);
    }
    EXPECT_EQ(Describe(Seen), Describe(Model));
    EXPECT_EQ(T->GetRecordCount(), int32_t(Model.size()));
    for (uint8_t Pos = 0; Pos <= Cur.GetIndexCount(); ++Pos) {
      Cur.InternalSetIndexPos(Pos);
      std::vector<std::pair<std::vector<uint8_t>, int32_t>> Entries, Expected;
      const TBTreeCheck Check = CheckBTree(Cur, &Entries);
      EXPECT_TRUE(Check.Sound()) << "index " << int(Pos) << ": " << Check.Fault;
      for (auto& [N, Rec] : Live) {
        std::vector<uint8_t> Key(MaxKeySize);
        Cur.GetKeyValues(Rec.data(), Key.data());
        Key.resize(TDataCursorTestPeer::KeySize(Cur));
        Expected.emplace_back(Key, N);
      }
      std::sort(Expected.begin(), Expected.end(), [&](const auto& A, const auto& B) {
        return Cur.CompareKeys(A.first.data(), B.first.data(), TDataCursorTestPeer::KeySize(Cur)) < 0;
      });
      EXPECT_EQ(Entries.size(), Expected.size()) << "index " << int(Pos);
      for (size_t I = 0; I < std::min(Entries.size(), Expected.size()); ++I)
        if (Entries[I] != Expected[I]) {
          ADD_FAILURE() << "index " << int(Pos) << " differs at entry " << I << ": record " << Entries[I].second
                        << " where record " << Expected[I].second << " belongs";
          break;
        }
    }
    Cur.InternalSetIndexPos(Saved);
    T->WriteUnlockTable();
  }

  std::unique_ptr<TDataCursor> C;
  std::unique_ptr<TDataCursor> Other;
};

// -- The table of writes -------------------------------------------------------------------------

enum class TOp { Append, Modify, Delete };
struct TWriteStep {
  const char* Name;
  TOp Op;
  int32_t ID;
  int32_t NewID;
  TModelRow Row;
};

TEST_F(WritePathTest, EveryWriteKeepsEveryIndexAndTheRecords) {
  const std::string Long(1500, 'x');
  std::vector<TWriteStep> Steps = {
      {"append into an empty table", TOp::Append, 10, 0, {1, "ten", ""}},
      {"append with a BLOB", TOp::Append, 20, 0, {2, "twenty", "blob value"}},
      {"append a duplicate group", TOp::Append, 30, 0, {1, "thirty", Long}},
      {"modify without a key change", TOp::Modify, 20, 20, {2, "twenty", "changed blob"}},
      {"modify the primary key", TOp::Modify, 10, 15, {1, "ten", ""}},
      {"modify every key", TOp::Modify, 30, 5, {7, "aaa", Long + "y"}},
      {"delete with a BLOB", TOp::Delete, 20, 0, {}},
      {"append into the freed slot", TOp::Append, 40, 0, {2, "forty", "short"}},
      {"delete the first", TOp::Delete, 5, 0, {}},
      {"delete the rest", TOp::Delete, 15, 0, {}},
      {"delete the last", TOp::Delete, 40, 0, {}},
      {"append after emptying", TOp::Append, 50, 0, {3, "fifty", ""}},
  };
  // Enough records to grow every tree past one page.
  for (int32_t I = 0; I < 60; ++I)
    Steps.push_back({"bulk", TOp::Append, 100 + I * 7 % 60, 0, {I % 5, "n" + std::to_string(I * 13 % 60), ""}});
  for (int32_t I = 0; I < 60; I += 3)
    Steps.push_back({"bulk modify", TOp::Modify, 100 + I, 200 + I, {I % 4, "m" + std::to_string(I), ""}});
  for (int32_t I = 1; I < 60; I += 3) Steps.push_back({"bulk delete", TOp::Delete, 100 + I, 0, {}});
  TModel Model;
  int32_t Step = 0;
  for (const TWriteStep& S : Steps) {
    const std::string Label = std::string(S.Name) + " #" + std::to_string(Step++);
    switch (S.Op) {
      case TOp::Append:
        Append(*C, S.ID, S.Row);
        Model[S.ID] = S.Row;
        break;
      case TOp::Modify:
        Modify(*C, S.ID, S.NewID, S.Row);
        Model.erase(S.ID);
        Model[S.NewID] = S.Row;
        break;
      case TOp::Delete:
        Delete(*C, S.ID);
        Model.erase(S.ID);
        break;
    }
    ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, Label));
    if (HasFailure()) break;
  }
}

// After a delete the cursor stands on the record after the deleted one in
// its order, however it is used next: read, deleted or edited again, or
// moved on. An exclusive cursor and one inside a transaction read that
// record only when it is first used; a shared one outside a transaction
// reads it at once.
TEST_F(WritePathTest, AfterADeleteTheCursorStandsOnTheNextRecordWhateverUsesItFirst) {
  enum class TUse { Read, DeleteAgain, ModifyIt, Next, Prior };
  struct TCase {
    const char* Name;
    TUse Use;
    int32_t Expected;  // the ID the use finds
  };
  const TCase Cases[] = {{"read", TUse::Read, 4},          {"delete again", TUse::DeleteAgain, 4},
                         {"modify it", TUse::ModifyIt, 4}, {"next", TUse::Next, 5},
                         {"prior", TUse::Prior, 2}};
  C.reset();
  int Table = 0;
  for (const char* Mode : {"shared", "exclusive", "transaction"}) {
    for (const TCase& Case : Cases) {
      SCOPED_TRACE(std::string(Mode) + ", " + Case.Name);
      const std::string Name = "after" + std::to_string(Table++);
      CreateWriteTable(Db, Name);
      std::unique_ptr<TDataCursor> Cur(NewCursor(Db, Name, std::string(Mode) == "exclusive"));
      TModel Model;
      // Record numbers other than the IDs, whose order the cursor follows.
      for (const int32_t ID : {5, 2, 6, 1, 4, 3}) {
        Append(*Cur, ID, {ID * 10, "r" + std::to_string(ID), ""});
        Model[ID] = {ID * 10, "r" + std::to_string(ID), ""};
      }
      const bool Transaction = std::string(Mode) == "transaction";
      if (Transaction) Db->StartTransaction(false, nullptr);
      Delete(*Cur, 3);
      Model.erase(3);
      std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*Cur), 0);
      int32_t Found = 0;
      switch (Case.Use) {
        case TUse::Read:
          ASSERT_EQ(Cur->GetCurrentRecord(B.data(), false), 0);
          break;
        case TUse::DeleteAgain:
          ASSERT_EQ(Cur->GetCurrentRecord(B.data(), false), 0);
          Posted(*Cur, [&] { Cur->DeleteRecord(B.data(), true); });
          std::memcpy(&Found, B.data() + IntOffset + 1, 4);
          Model.erase(Found);
          break;
        case TUse::ModifyIt: {
          B = ReadForEdit(*Cur);
          std::memcpy(&Found, B.data() + IntOffset + 1, 4);
          Model[Found].Grp = 99;
          std::vector<uint8_t> N = Buffer(*Cur, Found, Model[Found], &B);
          Posted(*Cur, [&] { Cur->ModifyRecord(N.data(), true, true, false); });
          break;
        }
        case TUse::Next:
          ASSERT_EQ(Cur->GetNextRecord(B.data()), 0);
          break;
        case TUse::Prior:
          ASSERT_EQ(Cur->GetPriorRecord(B.data()), 0);
          break;
      }
      std::memcpy(&Found, B.data() + IntOffset + 1, 4);
      EXPECT_EQ(Found, Case.Expected);
      if (Case.Use == TUse::Read) {
        int32_t Grp = 0;
        std::memcpy(&Grp, B.data() + GrpOffset + 1, 4);
        EXPECT_EQ(Grp, 40) << "the record's own values";
      }
      if (Transaction) Db->CommitTransaction(false, true, false);
      ASSERT_NO_FATAL_FAILURE(Verify(*Cur, Model, "after the use"));
    }
  }
}

TEST_F(WritePathTest, ModifyWithoutAKeyChangeLeavesTheIndexFileAlone) {
  Append(*C, 1, {1, "one", ""});
  const int32_t Stamp = TDataCursorTestPeer::DataTable(*C)->GetLastIndexUpdateStamp();
  Modify(*C, 1, 1, {1, "one", "a BLOB now"});
  EXPECT_EQ(TDataCursorTestPeer::DataTable(*C)->GetLastIndexUpdateStamp(), Stamp);
  Modify(*C, 1, 1, {2, "one", "a BLOB now"});
  EXPECT_NE(TDataCursorTestPeer::DataTable(*C)->GetLastIndexUpdateStamp(), Stamp);
}

// A key that holds the record hash changes with every value a modify
// changes, its other fields kept or not.
TEST_F(WritePathTest, AKeyHoldingTheRecordHashFollowsEveryModify) {
  CreateWriteTable(Db, "h", true);
  std::unique_ptr<TDataCursor> H(NewCursor(Db, "h"));
  TModel Model;
  for (int32_t I = 0; I < 40; ++I) {
    Model[I] = {I % 3, "n" + std::to_string(I), ""};
    Append(*H, I, Model[I]);
  }
  ASSERT_NO_FATAL_FAILURE(Verify(*H, Model, "appends"));
  const std::vector<TWriteStep> Steps = {
      {"the group alone", TOp::Modify, 4, 4, {2, "n4", ""}},
      {"the name alone", TOp::Modify, 5, 5, {2, "renamed", ""}},
      {"the primary key and the name", TOp::Modify, 6, 60, {0, "n6b", ""}},
      {"a BLOB alone", TOp::Modify, 7, 7, {1, "n7", "a BLOB now"}},
  };
  for (const TWriteStep& S : Steps) {
    Modify(*H, S.ID, S.NewID, S.Row);
    Model.erase(S.ID);
    Model[S.NewID] = S.Row;
    ASSERT_NO_FATAL_FAILURE(Verify(*H, Model, S.Name));
  }
}

// A number key that changes in one byte of its value only (the lowest, a
// middle one, the highest) is moved in its index: the check for unchanged
// key fields must see every byte.
TEST_F(WritePathTest, AKeyChangedInOneByteIsMoved) {
  TModel Model;
  for (int32_t I = 1; I <= 6; ++I) {
    Model[I] = {5, "n" + std::to_string(I), ""};
    Append(*C, I, Model[I]);
  }
  const std::vector<TWriteStep> Steps = {
      {"the group's lowest byte", TOp::Modify, 1, 1, {4, "n1", ""}},
      {"the group's middle byte", TOp::Modify, 2, 2, {5 + (1 << 16), "n2", ""}},
      {"the group's highest byte", TOp::Modify, 3, 3, {5 + (1 << 24), "n3", ""}},
      {"the primary key's highest byte", TOp::Modify, 4, 4 + (1 << 24), {5, "n4", ""}},
      {"the primary key's second byte", TOp::Modify, 5, 5 + (1 << 8), {5, "n5", ""}},
  };
  for (const TWriteStep& S : Steps) {
    Modify(*C, S.ID, S.NewID, S.Row);
    Model.erase(S.ID);
    Model[S.NewID] = S.Row;
    ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, S.Name));
  }
}

TEST_F(WritePathTest, WritesInsideATransactionRollBack) {
  Append(*C, 1, {1, "one", ""});
  Append(*C, 2, {2, "two", ""});
  const TModel Before = {{1, {1, "one", ""}}, {2, {2, "two", ""}}};
  Db->StartTransaction(false, nullptr);
  Append(*C, 3, {3, "three", ""});
  Modify(*C, 1, 10, {1, "ten", ""});
  Delete(*C, 2);
  Verify(*C, {{3, {3, "three", ""}}, {10, {1, "ten", ""}}}, "inside");
  Db->RollbackTransaction(false);
  C.reset(NewCursor(Db, "w"));
  Verify(*C, Before, "rolled back");
  Db->StartTransaction(false, nullptr);
  Delete(*C, 1);
  Db->CommitTransaction(false, true, false);
  Verify(*C, {{2, {2, "two", ""}}}, "committed");
}

// A transaction that appends more than the data cache holds spills appended
// records instead of growing the cache, and reads them back from the spill
// (the changes and deletes below reach spilled ones); the table's files are
// not written before the commit. A rollback leaves
// the table as it was and a commit as the transaction left it, each sound
// when the table is opened again.
TEST_F(WritePathTest, ALongTransactionSpillsItsAppendsAndCommitsOrRollsBackWhole) {
  TDataEngine* E = DataEngine();
  struct TCaches {
    TDataEngine* E;
    int32_t Data = E->FMaxDataBufferSize, Index = E->FMaxIndexBufferSize;
    ~TCaches() { E->FMaxDataBufferSize = Data, E->FMaxIndexBufferSize = Index; }
  } Keep{E};
  C.reset();
  E->FMaxDataBufferSize = 2048;
  E->FMaxIndexBufferSize = 8192;
  C.reset(NewCursor(Db, "w"));
  Append(*C, 1, {1, "one", ""});
  Append(*C, 2, {2, "two", ""});
  TModel Committed = {{1, {1, "one", ""}}, {2, {2, "two", ""}}};
  struct TEnd {
    const char* Name;
    bool Commit, Force;
    uint32_t FailingWrite;  // of the first commit, which is then tried again
  };
  const TEnd Ends[] = {{"rollback", false, false, 0},
                       {"commit", true, false, 0},
                       {"forced commit", true, true, 0},
                       {"commit failing on its first write", true, false, 1},
                       {"commit failing on its third write", true, false, 3},
                       {"forced commit failing on its second write", true, true, 2}};
  int32_t From = 0;
  for (const TEnd& End : Ends) {
    SCOPED_TRACE(End.Name);
    From += 1000;
    C.reset();
    C.reset(NewCursor(Db, "w", true));
    TDataTable* T = TDataCursorTestPeer::DataTable(*C);
    const int64_t DataSize = T->DataFile().GetSize(), IndexSize = T->IndexFile().GetSize();
    TModel Model = Committed;
    Db->StartTransaction(false, nullptr);
    for (int32_t I = From; I < From + 600; ++I) {
      Model[I] = {I % 7, "n" + std::to_string(I), ""};
      Append(*C, I, Model[I]);
    }
    EXPECT_GT(T->DataFile().SpilledBlocks(), 500);
    EXPECT_LT(T->DataFile().BufferCount(), 100);
    EXPECT_EQ(T->DataFile().GetSize(), DataSize);
    EXPECT_EQ(T->IndexFile().GetSize(), IndexSize);
    EXPECT_EQ(T->IndexFile().SpilledBlocks(), 0);
    Modify(*C, From + 5, From + 5, {50, "f" + std::to_string(From), ""});
    Model[From + 5] = {50, "f" + std::to_string(From), ""};
    Modify(*C, From + 7, From + 700, {7, "s" + std::to_string(From), ""});
    Model.erase(From + 7);
    Model[From + 700] = {7, "s" + std::to_string(From), ""};
    Delete(*C, From + 6);
    Model.erase(From + 6);
    Verify(*C, Model, "inside");
    if (End.Commit) {
      if (End.FailingWrite > 0) {
        TFaultInjector Faults;
        Faults.FailNth(TSysCallKind::Write, End.FailingWrite, EIO);
        EXPECT_THROW(Db->CommitTransaction(End.Force, true, false), EQORVELEngineError);
        EXPECT_GT(T->DataFile().SpilledBlocks(), 0);
      }
      Db->CommitTransaction(End.Force, true, false);
      Committed = Model;
    } else {
      Db->RollbackTransaction(false);
      EXPECT_EQ(T->DataFile().GetSize(), DataSize);
    }
    EXPECT_EQ(T->DataFile().SpilledBlocks(), 0);
    C.reset();
    C.reset(NewCursor(Db, "w"));
    Verify(*C, Committed, "after");
  }
}

TEST_F(WritePathTest, AppendIntoAReusedSlotKeepsItsBlobBlocks) {
  Append(*C, 1, {1, "one", "first value"});
  Append(*C, 2, {1, "two", ""});
  const int32_t Blocks = C->GetPhysicalBlocksUsed();
  Delete(*C, 1);
  Append(*C, 3, {1, "three", "next value"});
  // The slot's old chain is freed once the new value is in place, and taken
  // by the next value: the file does not grow with every reuse.
  EXPECT_LE(C->GetPhysicalBlocksUsed(), Blocks + 1);
  for (int32_t I = 4; I < 8; ++I) {
    Delete(*C, I - 1);
    Append(*C, I, {1, "v" + std::to_string(I), "value " + std::to_string(I)});
  }
  EXPECT_LE(C->GetPhysicalBlocksUsed(), Blocks + 1);
  Verify(*C, {{2, {1, "two", ""}}, {7, {1, "v7", "value 7"}}}, "reused");
}

// A value left open on one record buffer (read, or written and posted but
// not yet freed) belongs to that buffer alone: writes of other records
// neither take its chain nor write it, whichever handle is the lower, and
// it still reads its own record's value afterwards.
TEST_F(WritePathTest, AValueOpenOnAnotherRecordStaysOutOfAWrite) {
  TModel Model = {{1, {1, "one", "first value"}}, {2, {2, "two", "second value"}}, {3, {3, "three", ""}}};
  for (const auto& [ID, Row] : Model) Append(*C, ID, Row);
  // Record 1's value held open for reading, as a view of it would.
  std::vector<uint8_t> Shown = Edit(*C, 1, false);
  int32_t Size = 0;
  C->OpenBlob(DataField, Shown.data(), 1, false, false, Size, false);
  ASSERT_EQ(Size, int32_t(Model[1].Data.size()));
  auto Write = [&](const std::function<void()>& Step) {
    Step();
    C->FreeAllBlobs(false, false);
  };
  // A value emptied, one appended, a record without any value.
  Write([&] {
    std::vector<uint8_t> B = Edit(*C, 2);
    B = Buffer(*C, 2, {2, "zwei", ""}, &B);
    C->ModifyRecord(B.data(), true, true, false);
  });
  Model[2] = {2, "zwei", ""};
  ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, "modified without a value"));
  std::vector<uint8_t> Built = Buffer(*C, 4, {4, "four", "fourth value"});
  Write([&] { C->AppendRecord(Built.data(), true, true, false, false, false); });
  C->FreeBlob(DataField, Built.data(), false, false);
  Model[4] = {4, "four", "fourth value"};
  ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, "appended with a value"));
  Write([&] {
    std::vector<uint8_t> B = Edit(*C, 3);
    std::memcpy(B.data() + NameOffset + 1, "drei", 5);
    C->ModifyRecord(B.data(), true, true, false);
  });
  Model[3] = {3, "drei", ""};
  ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, "modified with no value at all"));
  // A value posted with its record and kept open (a lower handle than the
  // next record's) stays out of the next record's write.
  std::vector<uint8_t> Kept = Edit(*C, 4);
  Kept = Buffer(*C, 4, {4, "four", "kept open"}, &Kept);
  Write([&] { C->ModifyRecord(Kept.data(), true, true, false); });
  Model[4].Data = "kept open";
  Write([&] {
    std::vector<uint8_t> B = Edit(*C, 3);
    B = Buffer(*C, 3, {3, "drei", "third value"}, &B);
    C->ModifyRecord(B.data(), true, true, false);
    C->FreeBlob(DataField, B.data(), false, false);
  });
  Model[3].Data = "third value";
  ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, "modified beside a kept value"));
  std::string Read(size_t(Size), '\0');
  int32_t Actual = 0;
  C->GetBlob(DataField, Shown.data(), 0, Read.data(), Size, Actual, false);
  EXPECT_EQ(Read, Model[1].Data);
  C->FreeBlob(DataField, Shown.data(), false, false);
  C->FreeBlob(DataField, Kept.data(), false, false);
  ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, "all freed"));
}

// An append that fails after it took its slot gives the slot back as it
// was: a freed one to the head of the free chain, linked to the rest of it,
// and one new at the end as a free one, also after the cursor's earlier
// appends and failures; the next appends take those slots in chain order
// and overwrite no live record.
TEST_F(WritePathTest, AFailedAppendGivesBackTheSlotItTook) {
  Append(*C, 1, {1, "one", "first value"});
  Append(*C, 2, {2, "two", "second value"});
  Append(*C, 3, {3, "three", ""});
  Append(*C, 4, {4, "four", ""});
  // The free chain: slot 3, then slot 2, then the end of the file.
  Delete(*C, 2);
  Delete(*C, 3);
  TTriggerLog Log;
  Log.ThrowOnKind = TriggerAfterInsert;
  const auto Refused = [&](int32_t ID, const TModelRow& Row) {
    DataEngine()->SetTriggerCallback(&Log, LogTrigger);
    EXPECT_ANY_THROW(Append(*C, ID, Row));
    DataEngine()->SetTriggerCallback(nullptr, nullptr);
    C->FreeAllBlobs(true, false);
  };
  TModel Model{{1, {1, "one", "first value"}}, {4, {4, "four", ""}}};
  const auto Taken = [&](int32_t ID, const TModelRow& Row) {
    std::vector<uint8_t> B = Buffer(*C, ID, Row);
    Posted(*C, [&] { C->AppendRecord(B.data(), true, true, false, false, false); });
    Model[ID] = Row;
    return TDataCursor::GetRecordNo(B.data());
  };
  // Twice into the chain's head, the second after the first failure.
  Refused(10, {5, "ten", "a refused value"});
  Refused(11, {6, "eleven", ""});
  ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, "after failures in a freed slot"));
  EXPECT_EQ(Taken(12, {7, "twelve", ""}), 3);
  EXPECT_EQ(Taken(13, {8, "thirteen", "kept"}), 2);
  // Into a slot new at the end: it is left free, holding none of the
  // refused record's bytes.
  Refused(14, {9, "fourteen", "another refused value"});
  ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, "after a failure at the end"));
  {
    TRecord* R = nullptr;
    ASSERT_TRUE(C->GetRecord(5, false, DirectionNone, R, false));
    const uint8_t* Bytes = R->Data();
    const bool Zeros = std::all_of(Bytes + sizeof(TRecordHeader), Bytes + R->Size(), [](uint8_t B) { return B == 0; });
    const uint8_t Status = TDataCursor::GetRecordStatus(Bytes);
    C->PutRecord(R);
    EXPECT_EQ(Status, 1);
    EXPECT_TRUE(Zeros);
  }
  EXPECT_EQ(Taken(15, {1, "fifteen", ""}), 5) << "the slot at the end is free";
  EXPECT_EQ(Taken(16, {2, "sixteen", ""}), 6);
  Verify(*C, Model, "after the appends");
}

TEST_F(WritePathTest, AppendAnswersTheRecordNumberAndCursorStandsOnIt) {
  Append(*C, 7, {1, "seven", ""});
  std::vector<uint8_t> B = Buffer(*C, 8, {1, "eight", ""});
  C->AppendRecord(B.data(), true, true, false, false, false);
  EXPECT_EQ(TDataCursor::GetRecordNo(B.data()), 2);
  EXPECT_EQ(C->GetPhysicalRecordNumber(), 2);
  EXPECT_EQ(C->GetRecordCount(), 2);
  int32_t ID = 0;
  std::memcpy(&ID, TDataCursorTestPeer::CurrentRecord(*C)->Data() + IntOffset + 1, 4);
  EXPECT_EQ(ID, 8);
}

// A trigger that changes the record an insert has just stored (its group)
// and scribbles on the old record buffer, as a host's trigger may.
bool RewriteInsertedGroup(void* Data, uint8_t Kind, TDataSession*, TDataDirectory*, TDataCursor* Cursor,
                          int32_t RecordNumber, uint8_t*, uint8_t* OldRecordBuffer) {
  std::memset(OldRecordBuffer, 0x5A, 40);
  if (Kind != TriggerAfterInsert) return true;
  TRecord* R = nullptr;
  if (!Cursor->GetRecord(RecordNumber, false, DirectionNone, R, false)) return true;
  const int32_t Grp = *static_cast<int32_t*>(Data);
  std::memcpy(R->Data() + GrpOffset + 1, &Grp, 4);
  R->SetDirty(true);
  Cursor->PutRecord(R);
  return true;
}

TEST_F(WritePathTest, AfterAnAppendTheCursorHoldsTheStoredRecordAndNoOldOne) {
  struct TCase {
    const char* Name;
    bool Exclusive, InTransaction, Trigger;
  };
  const TCase Cases[] = {{"shared", false, false, false},
                         {"exclusive", true, false, false},
                         {"in a transaction", false, true, false},
                         {"a trigger rewrites it, shared", false, false, true},
                         {"a trigger rewrites it, exclusive", true, false, true}};
  int32_t ID = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    C.reset();
    C.reset(NewCursor(Db, "w", Case.Exclusive));
    int32_t Rewritten = 0;
    if (Case.Trigger) DataEngine()->SetTriggerCallback(&Rewritten, RewriteInsertedGroup);
    if (Case.InTransaction) Db->StartTransaction(false, nullptr);
    // Enough records for the leaves to split, where the cursor finds its
    // place anew.
    for (int I = 0; I < 60; ++I) {
      ++ID;
      Rewritten = 1000 + ID;
      Append(*C, ID, {ID, "r" + std::to_string(ID), ""});
      const int32_t Number = C->GetPhysicalRecordNumber();
      int32_t Grp = 0;
      std::memcpy(&Grp, TDataCursorTestPeer::CurrentRecord(*C)->Data() + GrpOffset + 1, 4);
      EXPECT_EQ(Grp, Case.Trigger ? Rewritten : ID);
      // The cursor's copy is the record as a read of it finds it.
      TRecord* R = nullptr;
      ASSERT_TRUE(C->GetRecord(Number, false, DirectionNone, R, true));
      const std::vector<uint8_t> Stored(R->Data(), R->Data() + TDataCursorTestPeer::RecordSize(*C));
      C->PutRecord(R);
      EXPECT_EQ(
          std::vector<uint8_t>(TDataCursorTestPeer::CurrentRecord(*C)->Data(),
                               TDataCursorTestPeer::CurrentRecord(*C)->Data() + TDataCursorTestPeer::RecordSize(*C)),
          Stored);
      EXPECT_EQ(TDataCursor::GetRecordNo(Stored.data()), Number);
      const uint8_t* Old = TDataCursorTestPeer::LastRecord(*C)->Data();
      EXPECT_TRUE(
          std::all_of(Old, Old + TDataCursorTestPeer::LastRecord(*C)->Size(), [](uint8_t B) { return B == 0; }));
    }
    if (Case.InTransaction) Db->CommitTransaction(false, true, false);
    DataEngine()->SetTriggerCallback(nullptr, nullptr);
  }
}

bool GroupOne(void*, TDataCursor*, uint16_t, const uint8_t* RecordBuffer, int32_t) {
  int32_t Grp = 0;
  std::memcpy(&Grp, RecordBuffer + GrpOffset + 1, 4);
  return Grp == 1;
}

TEST_F(WritePathTest, RangeAndFiltersFollowEveryWrite) {
  // Physical order: the bitmap of live records follows the writes.
  C->SetIndexPos(PhysicalIndexPos);
  Append(*C, 1, {1, "one", ""});
  Append(*C, 2, {2, "two", ""});
  Append(*C, 3, {1, "three", ""});
  EXPECT_EQ(C->GetRecordCount(), 3);
  Delete(*C, 2);
  EXPECT_EQ(C->GetRecordCount(), 2);
  C->SetIndexPos(PhysicalIndexPos);
  EXPECT_EQ(Walk(*C), (std::vector<int32_t>{1, 3}));
  // An active filter: the visible records are those of group 1.
  C->SetIndexPos(0);
  int32_t H = 0;
  C->AddFilter(nullptr, nullptr, nullptr, false, GroupOne, false, true, false, false, H);
  C->ActivateFilter(H);
  EXPECT_EQ(C->GetRecordCount(), 2);
  Append(*C, 4, {1, "four", ""});
  Append(*C, 5, {2, "five", ""});
  EXPECT_EQ(C->GetRecordCount(), 3);
  Modify(*C, 1, 1, {2, "one", ""});
  EXPECT_EQ(C->GetRecordCount(), 2);
  Delete(*C, 3);
  EXPECT_EQ(C->GetRecordCount(), 1);
  EXPECT_EQ(Walk(*C), (std::vector<int32_t>{4}));
  C->DeactivateFilter(H);
  EXPECT_EQ(Walk(*C), (std::vector<int32_t>{1, 4, 5}));
}

// A walk in physical order that modifies every record it meets visits each
// once, reads each as written and leaves the table as the model: shared,
// exclusive and inside a transaction, with a filter and without.
TEST_F(WritePathTest, APhysicalWalkModifiesEveryRecordOnce) {
  struct TCase {
    const char* Name;
    bool Exclusive, Transaction, Filtered;
  };
  for (const TCase& K : {TCase{"shared", false, false, false}, TCase{"exclusive", true, false, false},
                         TCase{"transaction", false, true, false}, TCase{"filtered", true, false, true}}) {
    SCOPED_TRACE(K.Name);
    C.reset();
    Db->DeleteDataTable("w");
    CreateWriteTable(Db, "w");
    C.reset(NewCursor(Db, "w", K.Exclusive));
    TModel Model;
    for (int32_t I = 1; I <= 30; ++I) {
      Model[I] = {I % 2, "r" + std::to_string(I), ""};
      Append(*C, I, Model[I]);
    }
    int32_t H = 0;
    if (K.Filtered) {
      C->AddFilter(nullptr, nullptr, nullptr, false, GroupOne, false, true, false, false, H);
      C->ActivateFilter(H);
    }
    if (K.Transaction) Db->StartTransaction(false, nullptr);
    C->SetIndexPos(PhysicalIndexPos);
    C->SetToBegin();
    std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
    std::vector<int32_t> Seen;
    while (C->GetNextRecord(B.data()) == 0) {
      ASSERT_EQ(C->GetCurrentRecord(B.data(), true), 0);
      int32_t ID = 0;
      std::memcpy(&ID, B.data() + IntOffset + 1, 4);
      Seen.push_back(ID);
      // The name changes (a key), the group stays (the filter's field).
      TModelRow& Row = Model[ID];
      Row.Name += "x";
      std::vector<uint8_t> N = Buffer(*C, ID, Row, &B);
      C->ModifyRecord(N.data(), true, true, false);
      // The record as written is the one the cursor then reads.
      ASSERT_EQ(C->GetCurrentRecord(B.data(), false), 0);
      EXPECT_STREQ(reinterpret_cast<const char*>(B.data() + NameOffset + 1), Row.Name.c_str()) << ID;
      if (Seen.size() > Model.size()) break;
    }
    if (K.Transaction) Db->CommitTransaction(false, true, false);
    std::vector<int32_t> Expected;
    for (const auto& [ID, Row] : Model)
      if (!K.Filtered || Row.Grp == 1) Expected.push_back(ID);
    std::sort(Seen.begin(), Seen.end());
    EXPECT_EQ(Seen, Expected);
    if (K.Filtered) C->DeactivateFilter(H);
    ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, K.Name));
  }
}

TEST_F(WritePathTest, WriteWithoutRefreshKeepsThePosition) {
  for (int32_t I = 1; I <= 3; ++I) Append(*C, I, {I, "r" + std::to_string(I), ""});
  std::vector<uint8_t> B = Edit(*C, 2);
  const int32_t Number = C->GetPhysicalRecordNumber();
  std::vector<uint8_t> N = Buffer(*C, 2, {9, "r2", ""}, &B);
  C->ModifyRecord(N.data(), true, false, false);
  EXPECT_EQ(C->GetPhysicalRecordNumber(), Number) << "the other indexes' upkeep kept the place";
  C->SkipIndexKeys(1);
  C->RefreshCurrentRecord(DirectionForward);
  int32_t ID = 0;
  std::memcpy(&ID, TDataCursorTestPeer::CurrentRecord(*C)->Data() + IntOffset + 1, 4);
  EXPECT_EQ(ID, 3);
}

// The IDs of the visible records, walked with the cursor's own steps from
// its first record on and from its last record back.
std::vector<int32_t> WalkIDs(TDataCursor& Cur, bool Forward) {
  std::vector<int32_t> IDs;
  std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(Cur), 0);
  if (Forward) {
    Cur.SetToBegin();
    while (Cur.GetNextRecord(B.data()) == 0 && IDs.size() < 100) {
      int32_t ID = 0;
      std::memcpy(&ID, B.data() + IntOffset + 1, 4);
      IDs.push_back(ID);
    }
  } else {
    Cur.SetToEnd();
    while (Cur.GetPriorRecord(B.data()) == 0 && IDs.size() < 100) {
      int32_t ID = 0;
      std::memcpy(&ID, B.data() + IntOffset + 1, 4);
      IDs.insert(IDs.begin(), ID);
    }
  }
  return IDs;
}

// Writes that leave the cursor where it stood still change what it shows:
// appended records are walked over and counted, on a table that was empty
// when the cursor opened as on one with records, in index and in physical
// order, shared and exclusive; a deleted one is gone from both.
TEST_F(WritePathTest, WritesWithoutRefreshAreSeenByTheCursorsOwnWalk) {
  struct TCase {
    const char* Name;
    int Before;
    bool Physical, Exclusive;
  };
  for (const TCase& K : {TCase{"empty", 0, false, false}, TCase{"empty, physical", 0, true, false},
                         TCase{"empty, exclusive", 0, false, true}, TCase{"with records", 2, false, false},
                         TCase{"with records, physical", 2, true, true}}) {
    SCOPED_TRACE(K.Name);
    C.reset();
    Db->DeleteDataTable("w");
    CreateWriteTable(Db, "w");
    {
      std::unique_ptr<TDataCursor> Filler(NewCursor(Db, "w"));
      for (int32_t I = 1; I <= K.Before; ++I) Append(*Filler, I, {I, "r" + std::to_string(I), ""});
    }
    C.reset(NewCursor(Db, "w", K.Exclusive));
    if (K.Physical) C->SetIndexPos(PhysicalIndexPos);
    std::vector<int32_t> Expected;
    for (int32_t I = 1; I <= K.Before; ++I) Expected.push_back(I);
    for (int32_t I = 11; I <= 13; ++I) {
      std::vector<uint8_t> B = Buffer(*C, I, {I, "n" + std::to_string(I), ""});
      Posted(*C, [&] { C->AppendRecord(B.data(), false, true, false, false, false); });
      Expected.push_back(I);
    }
    EXPECT_EQ(C->GetTotalRecordCount(), K.Before + 3);
    EXPECT_EQ(C->GetRecordCount(), K.Before + 3);
    EXPECT_EQ(WalkIDs(*C, true), Expected);
    EXPECT_EQ(WalkIDs(*C, false), Expected);
    // A delete without the refresh, from the cursor's own walk.
    std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
    C->SetToBegin();
    int32_t ID = 0;
    while (ID != 12 && C->GetNextRecord(B.data()) == 0) std::memcpy(&ID, B.data() + IntOffset + 1, 4);
    ASSERT_EQ(ID, 12);
    Posted(*C, [&] { C->DeleteRecord(B.data(), false); });
    Expected.erase(std::find(Expected.begin(), Expected.end(), 12));
    EXPECT_EQ(C->GetRecordCount(), K.Before + 2);
    EXPECT_EQ(WalkIDs(*C, true), Expected);
    EXPECT_EQ(WalkIDs(*C, false), Expected);
  }
}

// A rollback takes the transaction's records out of the count at once,
// before the cursor moves again.
TEST_F(WritePathTest, TheRecordCountFollowsARollback) {
  Append(*C, 1, {1, "one", ""});
  Append(*C, 2, {2, "two", ""});
  for (const uint8_t Pos : {uint8_t(0), PhysicalIndexPos}) {
    SCOPED_TRACE(int(Pos));
    C->SetIndexPos(Pos);
    Db->StartTransaction(false, nullptr);
    Append(*C, 3, {3, "three", ""});
    Append(*C, 4, {4, "four", ""});
    Delete(*C, 1);
    C->SetIndexPos(Pos);
    EXPECT_EQ(C->GetRecordCount(), 3);
    Db->RollbackTransaction(false);
    EXPECT_EQ(C->GetTotalRecordCount(), 2);
    EXPECT_EQ(C->GetRecordCount(), 2);
    EXPECT_EQ(WalkIDs(*C, true), (std::vector<int32_t>{1, 2}));
  }
}

// A modify needs a record the cursor stands on: on a cursor just opened, at
// the beginning and at the end it is refused as a delete is, and no record
// changes.
TEST_F(WritePathTest, ModifyWithoutACurrentRecordReportsNoCurrentRecord) {
  TModel Model;
  for (int32_t I = 1; I <= 3; ++I) {
    Model[I] = {I, "r" + std::to_string(I), ""};
    Append(*C, I, Model[I]);
  }
  const std::vector<std::pair<const char*, std::function<void(TDataCursor&)>>> Places = {
      {"just opened", [](TDataCursor&) {}},
      {"at the beginning", [](TDataCursor& Cur) { Cur.SetToBegin(); }},
      {"at the end", [](TDataCursor& Cur) { Cur.SetToEnd(); }},
      {"walked off the end",
       [](TDataCursor& Cur) {
         std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(Cur), 0);
         while (Cur.GetNextRecord(B.data()) == 0) {
         }
       }},
  };
  for (const auto& [Name, Place] : Places) {
    SCOPED_TRACE(Name);
    Other.reset(NewCursor(Db, "w"));
    Place(*Other);
    std::vector<uint8_t> N = Buffer(*Other, 9, {9, "nine", ""});
    EXPECT_EQ(Code([&] { Other->ModifyRecord(N.data(), true, true, false); }), QORVEL_NOCURRREC);
    Other->FreeAllBlobs(true, false);
    Other.reset();
    Verify(*C, Model, Name);
  }
}

// A clone of the current record carries private copies of its BLOB values:
// appended, the new record holds them, in block chains of its own that a
// later change of the source's value leaves alone.
TEST_F(WritePathTest, ACloneCarriesItsBlobValuesIntoTheAppend) {
  const std::string Long(3000, 'q');
  TModel Model = {{1, {1, "one", "first value"}}, {2, {2, "two", Long}}, {3, {3, "three", ""}}};
  for (const auto& [ID, Row] : Model) Append(*C, ID, Row);
  int32_t Next = 10;
  for (const int32_t ID : {1, 2, 3}) {
    SCOPED_TRACE(ID);
    Edit(*C, ID, false);
    std::vector<uint8_t> Clone(TDataCursorTestPeer::RecordSize(*C), 0x77);
    ASSERT_EQ(C->CloneCurrentRecord(Clone.data()), 0);
    const int32_t NewID = Next++;
    std::memcpy(Clone.data() + IntOffset + 1, &NewID, 4);
    const std::string Name = "c" + std::to_string(NewID);
    std::memset(Clone.data() + NameOffset + 1, 0, 11);
    std::memcpy(Clone.data() + NameOffset + 1, Name.data(), Name.size());
    Posted(*C, [&] { C->AppendRecord(Clone.data(), true, true, false, false, false); });
    Model[NewID] = {ID, Name, Model[ID].Data};
    ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, "after the clone's append"));
    Modify(*C, ID, ID, {ID, Model[ID].Name, "changed"});
    Model[ID].Data = "changed";
    ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, "after the source changed"));
  }
}

// -- Key violations ------------------------------------------------------------------------------

TEST_F(WritePathTest, KeyViolationsNameTheIndexAndChangeNothing) {
  Append(*C, 1, {1, "one", ""});
  Append(*C, 2, {1, "two", ""});
  const TModel Model = {{1, {1, "one", ""}}, {2, {1, "two", ""}}};
  struct TCase {
    const char* Name;
    std::function<void()> Write;
    const char* Index;
  } Cases[] = {
      {"append a primary duplicate", [&] { Append(*C, 1, {9, "nine", ""}); }, "Primary"},
      {"append a name duplicate", [&] { Append(*C, 3, {9, "two", ""}); }, "ByName"},
      // The cursor's own index is checked first; the error still names the
      // lowest index violated.
      {"append a duplicate of both keys, on the name's index",
       [&] {
         C->SetIndexPos(2);
         Append(*C, 1, {9, "two", ""});
       },
       "Primary"},
      {"append a name duplicate, on the name's index",
       [&] {
         C->SetIndexPos(2);
         Append(*C, 3, {9, "one", ""});
       },
       "ByName"},
      {"append a primary duplicate, on the group's index",
       [&] {
         C->SetIndexPos(1);
         Append(*C, 2, {9, "nine", ""});
       },
       "Primary"},
      {"modify onto a primary key", [&] { Modify(*C, 2, 1, {1, "two", ""}); }, "Primary"},
      {"modify onto a name", [&] { Modify(*C, 2, 2, {1, "one", ""}); }, "ByName"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    try {
      Case.Write();
      ADD_FAILURE() << "no key violation";
    } catch (const EQORVELEngineError& E) {
      EXPECT_EQ(E.ErrorCode, QORVEL_KEYVIOL);
      EXPECT_NE(std::string(E.what()).find(std::string("Duplicate key found in the index '") + Case.Index +
                                          "' of the table 'w'"),
                std::string::npos)
          << E.what();
    }
    C->CancelRecord();
    Verify(*C, Model, Case.Name);
  }
  // SkipKeyChecks leaves the check to the caller: a non-unique change is
  // still written.
  std::vector<uint8_t> B = Buffer(*C, 3, {1, "three", ""});
  C->AppendRecord(B.data(), true, true, true, false, false);
  Verify(*C, {{1, {1, "one", ""}}, {2, {1, "two", ""}}, {3, {1, "three", ""}}}, "skipped checks");
}

// A refusal repeated row by row: whatever a handler did to the error it
// caught, the next throw carries the error's own code and texts, and an
// error a handler kept stays as it was caught.
TEST_F(WritePathTest, RepeatedRefusalsCarryTheirOwnTextsWhateverHandlersDid) {
  Append(*C, 1, {1, "one", ""});
  Append(*C, 2, {1, "two", ""});
  const TModel Model = {{1, {1, "one", ""}}, {2, {1, "two", ""}}};
  struct TSeen {
    uint16_t Code = 0;
    std::string What, Database, Table, Index, Message;
    bool operator==(const TSeen&) const = default;
  };
  const auto See = [](const EQORVELEngineError& E) {
    return TSeen{E.ErrorCode, E.what(), E.ErrorDatabaseName, E.ErrorTableName, E.ErrorIndexName, E.ErrorMessage};
  };
  // Refuses a modify onto the primary key (or onto a name), hands the caught
  // error to Handle and answers what it carried when caught.
  const auto Refuse = [&](bool OntoName, const std::function<void(EQORVELEngineError&)>& Handle) {
    TSeen Seen;
    try {
      if (OntoName)
        Modify(*C, 2, 2, {1, "one", ""});
      else
        Modify(*C, 2, 1, {1, "two", ""});
      ADD_FAILURE() << "no key violation";
    } catch (EQORVELEngineError& E) {
      Seen = See(E);
      Handle(E);
    }
    C->CancelRecord();
    return Seen;
  };
  const auto Nothing = [](EQORVELEngineError&) {};
  const TSeen Primary = Refuse(false, Nothing);
  ASSERT_EQ(Primary.Code, QORVEL_KEYVIOL);
  ASSERT_NE(Primary.What.find("'Primary'"), std::string::npos) << Primary.What;
  std::exception_ptr Held;
  struct TCase {
    const char* Name;
    std::function<void(EQORVELEngineError&)> Handle;
  } Cases[] = {
      {"left alone", Nothing},
      {"left alone again", Nothing},
      {"a context text changed", [](EQORVELEngineError& E) { E.ErrorTableName = "elsewhere"; }},
      {"left alone after a change", Nothing},
      {"the message replaced", [](EQORVELEngineError& E) { E.SetMessage("something else"); }},
      {"the code changed", [](EQORVELEngineError& E) { E.ErrorCode = QORVEL_NOCURRREC; }},
      {"kept by the handler", [&](EQORVELEngineError&) { Held = std::current_exception(); }},
      {"left alone at the end", Nothing},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_TRUE(Refuse(false, Case.Handle) == Primary);
  }
  // Another index's refusal carries its own name, and the first one comes
  // back as it was.
  const TSeen ByName = Refuse(true, Nothing);
  EXPECT_EQ(ByName.Code, QORVEL_KEYVIOL);
  EXPECT_NE(ByName.What.find("'ByName'"), std::string::npos) << ByName.What;
  EXPECT_TRUE(Refuse(true, Nothing) == ByName);
  for (int I = 0; I < 3; ++I) EXPECT_TRUE(Refuse(false, Nothing) == Primary) << I;
  ASSERT_TRUE(Held);
  try {
    std::rethrow_exception(Held);
  } catch (const EQORVELEngineError& E) {
    EXPECT_TRUE(See(E) == Primary);
  }
  Verify(*C, Model, "after the refusals");
}

TEST_F(WritePathTest, DeleteWithoutACurrentRecordReportsNoCurrentRecord) {
  std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0x5A);
  C->SetToBegin();
  EXPECT_EQ(Code([&] { C->DeleteRecord(B.data(), true); }), QORVEL_NOCURRREC);
  EXPECT_TRUE(std::all_of(B.begin(), B.end(), [](uint8_t V) { return V == 0; })) << "the caller's buffer is cleared";
  // Nothing stays locked.
  Other.reset(NewCursor(Db, "w"));
  Append(*Other, 1, {1, "one", ""});
  Verify(*Other, {{1, {1, "one", ""}}}, "after");
}

TEST_F(WritePathTest, ReadOnlyCursorRefusesEveryWrite) {
  TDataCursorTestPeer::ReadOnly(*C) = true;
  std::vector<uint8_t> B = Buffer(*C, 1, {1, "one", ""});
  EXPECT_EQ(Code([&] { C->AppendRecord(B.data(), true, true, false, false, false); }), QORVEL_OSEACCES);
  EXPECT_EQ(Code([&] { C->ModifyRecord(B.data(), true, true, false); }), QORVEL_OSEACCES);
  EXPECT_EQ(Code([&] { C->DeleteRecord(B.data(), true); }), QORVEL_OSEACCES);
  TDataCursorTestPeer::ReadOnly(*C) = false;
  C->FreeAllBlobs(true, false);
}

TEST_F(WritePathTest, MissingBufferOrClosedCursorIsAnError) {
  EXPECT_EQ(Code([&] { C->AppendRecord(nullptr, true, true, false, false, false); }), QORVEL_NOCURRREC);
  EXPECT_EQ(Code([&] { C->ModifyRecord(nullptr, true, true, false); }), QORVEL_NOCURRREC);
  EXPECT_EQ(Code([&] { C->DeleteRecord(nullptr, true); }), QORVEL_NOCURRREC);
  std::vector<uint8_t> B = Buffer(*C, 1, {1, "one", ""});
  C->FreeAllBlobs(true, false);
  C->CloseCursor(false);
  EXPECT_EQ(Code([&] { C->AppendRecord(B.data(), true, true, false, false, false); }), QORVEL_NOCURRREC);
  C->CancelRecord();
}

TEST_F(WritePathTest, CachedUpdatesCopyMarksItsWritesAndKeepsTheHash) {
  TDataCursorTestPeer::CachedUpdates(*C) = true;
  Append(*C, 1, {1, "one", ""});
  std::vector<uint8_t> B = Edit(*C, 1);
  EXPECT_EQ(TDataCursor::GetRecordStatus(B.data()), 3);
  const TMD5Digest Hash = TDataCursor::GetRecordHash(B.data());
  std::vector<uint8_t> N = Buffer(*C, 1, {2, "uno", ""}, &B);
  C->ModifyRecord(N.data(), true, true, false);
  C->FreeAllBlobs(true, false);
  B = Edit(*C, 1, false);
  EXPECT_EQ(TDataCursor::GetRecordStatus(B.data()), 3);
  EXPECT_TRUE(MD5DigestCompare(TDataCursor::GetRecordHash(B.data()), Hash)) << "the source's hash stays";
  int32_t Grp = 0;
  std::memcpy(&Grp, B.data() + GrpOffset + 1, 4);
  EXPECT_EQ(Grp, 2);
  C->CancelRecord();
}

// -- Lock protocols ------------------------------------------------------------------------------

TEST_F(WritePathTest, PessimisticEditHoldsTheRecordUntilTheWrite) {
  Append(*C, 1, {1, "one", ""});
  // A second database object: its table locks apart from ours.
  Other.reset(NewCursor(OpenDatabase(NewSession(), "other"), "w"));
  std::vector<uint8_t> Mine = Edit(*C, 1);
  std::vector<uint8_t> Theirs = Edit(*Other, 1, false);
  EXPECT_EQ(Code([&] { Other->GetCurrentRecord(Theirs.data(), true); }), QORVEL_RECLOCKFAILED)
      << "the record is locked";
  std::vector<uint8_t> N = Buffer(*C, 1, {2, "uno", ""}, &Mine);
  C->ModifyRecord(N.data(), true, true, false);
  // The lock is gone, and the copy read before the write is refused as
  // stale; read anew, the edit begins on the record as it is now.
  EXPECT_EQ(Code([&] { Other->GetCurrentRecord(Theirs.data(), true); }), QORVEL_KEYORRECDELETED);
  ASSERT_EQ(Other->GetCurrentRecord(Theirs.data(), false), 0);
  ASSERT_EQ(Other->GetCurrentRecord(Theirs.data(), true), 0);
  int32_t Grp = 0;
  std::memcpy(&Grp, Theirs.data() + GrpOffset + 1, 4);
  EXPECT_EQ(Grp, 2);
  Other->CancelRecord();
  Verify(*C, {{1, {2, "uno", ""}}}, "after");
}

TEST_F(WritePathTest, OptimisticWritesCompareTheRecordHash) {
  Session->FLockProtocol = lpOptimistic;
  Append(*C, 1, {1, "one", ""});
  Append(*C, 2, {1, "two", ""});
  Other.reset(NewCursor(Db, "w"));
  std::vector<uint8_t> Mine = Edit(*C, 1);
  std::vector<uint8_t> Theirs = Edit(*Other, 1);
  std::vector<uint8_t> N = Buffer(*Other, 1, {5, "first", ""}, &Theirs);
  Other->ModifyRecord(N.data(), true, true, false);
  std::vector<uint8_t> M = Buffer(*C, 1, {6, "second", ""}, &Mine);
  EXPECT_EQ(Code([&] { C->ModifyRecord(M.data(), true, true, false); }), QORVEL_KEYORRECDELETED);
  // A delete with a stale copy is refused the same way.
  std::vector<uint8_t> Stale = Edit(*C, 2, false);
  std::vector<uint8_t> Fresh = Edit(*Other, 2);
  std::vector<uint8_t> F = Buffer(*Other, 2, {8, "two", ""}, &Fresh);
  Other->ModifyRecord(F.data(), true, true, false);
  EXPECT_EQ(Code([&] { C->DeleteRecord(Stale.data(), true); }), QORVEL_KEYORRECDELETED);
  Verify(*C, {{1, {5, "first", ""}}, {2, {8, "two", ""}}}, "after");
}

TEST_F(WritePathTest, PessimisticModifyWritesOnlyTheLockedRecord) {
  // The edit stands on record 1 in the group order; another cursor moves
  // that record's key away, so the change reaction on taking the write
  // lock puts this cursor onto record 2.
  Append(*C, 1, {1, "one", ""});
  Append(*C, 2, {2, "two", ""});
  C->SetIndexName("ByGrp");
  std::vector<uint8_t> Probe(TDataCursorTestPeer::RecordSize(*C), 0), Mine(TDataCursorTestPeer::RecordSize(*C), 0);
  const int32_t Grp = 1;
  Probe[GrpOffset] = 1;
  std::memcpy(Probe.data() + GrpOffset + 1, &Grp, 4);
  ASSERT_TRUE(C->Find(false, Probe.data(), 1, false, 0, Mine.data()));
  ASSERT_EQ(C->GetPhysicalRecordNumber(), 1);
  Mine = ReadForEdit(*C);
  Other.reset(NewCursor(Db, "w"));
  std::vector<uint8_t> Theirs = Edit(*Other, 1, false);
  std::vector<uint8_t> T = Buffer(*Other, 1, {9, "one", ""}, &Theirs);
  // A pessimistic write without an edit: nothing to unlock afterwards.
  Other->ModifyRecord(T.data(), true, true, false);
  std::vector<uint8_t> M = Buffer(*C, 1, {1, "mine", ""}, &Mine);
  EXPECT_EQ(Code([&] { C->ModifyRecord(M.data(), true, true, false); }), QORVEL_KEYORRECDELETED);
  C->CancelRecord();
  Verify(*C, {{1, {9, "one", ""}}, {2, {2, "two", ""}}}, "record 2 untouched");
}

TEST_F(WritePathTest, AnotherProcessesChangeIsSeenByTheHash) {
  Session->FLockProtocol = lpOptimistic;
  Append(*C, 1, {1, "one", ""});
  std::vector<uint8_t> Mine = Edit(*C, 1);
  const std::string Folder = Dir;
  auto Child = std::make_shared<std::unique_ptr<TChildDatabase>>();
  TChildScript Script({[this, Child, Folder] {
    *Child = std::make_unique<TChildDatabase>(Folder);
    (*Child)->Session->FLockProtocol = lpOptimistic;
    TDataCursor* Cur = NewCursor((*Child)->Db, "w");
    std::vector<uint8_t> B = Edit(*Cur, 1);
    std::vector<uint8_t> N = Buffer(*Cur, 1, {3, "child", ""}, &B);
    Cur->ModifyRecord(N.data(), true, true, false);
    delete Cur;
    return 0;
  }});
  ASSERT_EQ(Script.Next(), 0);
  std::vector<uint8_t> M = Buffer(*C, 1, {4, "parent", ""}, &Mine);
  EXPECT_EQ(Code([&] { C->ModifyRecord(M.data(), true, true, false); }), QORVEL_KEYORRECDELETED);
  Verify(*C, {{1, {3, "child", ""}}}, "the child's values");
}

TEST_F(WritePathTest, AnotherProcessWaitsForAPessimisticEdit) {
  Append(*C, 1, {1, "one", ""});
  std::vector<uint8_t> Mine = Edit(*C, 1);
  const std::string Folder = Dir;
  auto Child = std::make_shared<std::unique_ptr<TChildDatabase>>();
  auto Cur = std::make_shared<std::unique_ptr<TDataCursor>>();
  auto TryEdit = [this, Cur] {
    std::vector<uint8_t> B = Edit(**Cur, 1, false);
    uint16_t Result = Code([&] { (*Cur)->GetCurrentRecord(B.data(), true); });
    // A copy older than the record (the lock found it changed): read anew.
    if (Result == QORVEL_KEYORRECDELETED && (*Cur)->GetCurrentRecord(B.data(), false) == 0)
      Result = Code([&] { (*Cur)->GetCurrentRecord(B.data(), true); });
    if (Result != 0) return -int(Result);
    std::vector<uint8_t> N = Buffer(**Cur, 1, {7, "child", ""}, &B);
    (*Cur)->ModifyRecord(N.data(), true, true, false);
    return 0;
  };
  TChildScript Script({[this, Child, Cur, Folder] {
                         *Child = std::make_unique<TChildDatabase>(Folder);
                         Cur->reset(NewCursor((*Child)->Db, "w"));
                         return 0;
                       },
                       TryEdit, TryEdit});
  ASSERT_EQ(Script.Next(), 0);
  EXPECT_EQ(Script.Next(), -int(QORVEL_RECLOCKFAILED)) << "the edit holds the record";
  std::vector<uint8_t> N = Buffer(*C, 1, {2, "parent", ""}, &Mine);
  C->ModifyRecord(N.data(), true, true, false);
  C->FreeAllBlobs(true, false);
  EXPECT_EQ(Script.Next(), 0) << "the write released it";
  Verify(*C, {{1, {7, "child", ""}}}, "the child's values over the parent's");
}

// An edit begun on a copy that another writer made stale is refused, also
// when this cursor learns of the change only by taking the record lock (a
// second database object, another process): under neither protocol does the
// edit silently take the other writer's values and write over them.
TEST_F(WritePathTest, AnEditOnAStaleCopyIsRefusedUnderEitherProtocol) {
  struct TCase {
    const char* Name;
    TLockProtocol Protocol;
    bool InChild;
    bool Deletes;
  };
  const TCase Cases[] = {
      {"pessimistic, another database object changes it", lpPessimistic, false, false},
      {"pessimistic, another database object deletes it", lpPessimistic, false, true},
      {"pessimistic, another process changes it", lpPessimistic, true, false},
      {"pessimistic, another process deletes it", lpPessimistic, true, true},
      {"optimistic, another database object changes it", lpOptimistic, false, false},
      {"optimistic, another process changes it", lpOptimistic, true, false},
  };
  int Count = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Table = "stale" + std::to_string(++Count);
    Session->FLockProtocol = Case.Protocol;
    C.reset();
    CreateWriteTable(Db, Table);
    C.reset(NewCursor(Db, Table));
    Append(*C, 1, {1, "one", ""});
    Append(*C, 2, {1, "two", ""});
    std::vector<uint8_t> Stale = Edit(*C, 1, false);
    const TLockProtocol Protocol = Case.Protocol;
    const bool Deletes = Case.Deletes;
    auto Write = [this, Deletes](TDataCursor& Cur) {
      if (Deletes) {
        Delete(Cur, 1);
        return;
      }
      std::vector<uint8_t> B = Edit(Cur, 1);
      std::vector<uint8_t> N = Buffer(Cur, 1, {3, "theirs", ""}, &B);
      Posted(Cur, [&] { Cur.ModifyRecord(N.data(), true, true, false); });
    };
    if (Case.InChild) {
      const std::string Folder = Dir;
      TChildScript Script({[this, Folder, Table, Protocol, Write] {
        TChildDatabase Child(Folder);
        Child.Session->FLockProtocol = Protocol;
        std::unique_ptr<TDataCursor> Cur(NewCursor(Child.Db, Table));
        Write(*Cur);
        return 0;
      }});
      ASSERT_EQ(Script.Next(), 0);
    } else {
      TDataSession* S = NewSession();
      S->FLockProtocol = Protocol;
      Other.reset(NewCursor(OpenDatabase(S, "other" + std::to_string(Count)), Table));
      Write(*Other);
    }
    TModel Theirs = {{2, {1, "two", ""}}};
    if (!Deletes) Theirs[1] = {3, "theirs", ""};
    uint16_t Result = Code([&] { C->GetCurrentRecord(Stale.data(), true); });
    if (Case.Protocol == lpPessimistic) {
      EXPECT_EQ(Result, QORVEL_KEYORRECDELETED) << "the lock re-read the record";
      EXPECT_FALSE(TDataCursorTestPeer::DataTable(*C)->RecordIsLocked(1)) << "the refusal keeps no lock";
    } else if (Result == 0) {
      // Nothing is locked for an optimistic edit: the write finds the change.
      std::vector<uint8_t> M = Buffer(*C, 1, {4, "mine", ""}, &Stale);
      Result = Code([&] { Posted(*C, [&] { C->ModifyRecord(M.data(), true, true, false); }); });
      EXPECT_EQ(Result, QORVEL_KEYORRECDELETED);
    } else {
      EXPECT_EQ(Result, QORVEL_KEYORRECDELETED);
    }
    C->CancelRecord();
    Verify(*C, Theirs, "the other writer's values");
    Other.reset();
  }
}

// -- Triggers and the error event ---------------------------------------------------------------

TEST_F(WritePathTest, TriggersRunInOrderWithTheOldRecord) {
  TTriggerLog Log;
  DataEngine()->SetTriggerCallback(&Log, LogTrigger);
  Append(*C, 1, {1, "one", ""});
  Modify(*C, 1, 2, {1, "two", ""});
  Delete(*C, 2);
  const std::vector<std::pair<int, int32_t>> Expected = {{TriggerBeforeInsert, -1}, {TriggerAfterInsert, 1},
                                                         {TriggerBeforeUpdate, 1},  {TriggerAfterUpdate, 1},
                                                         {TriggerBeforeDelete, 1},  {TriggerAfterDelete, 1}};
  EXPECT_EQ(Log.Calls, Expected);
  // The old record: none for an insert, the values before the update and
  // before the delete.
  EXPECT_EQ(Log.OldIDs, (std::vector<int32_t>{0, 0, 1, 1, 2, 2}));
  // Suppressed triggers run nothing.
  Log.Calls.clear();
  TDataCursorTestPeer::SuppressTriggers(*C) = true;
  Append(*C, 3, {1, "three", ""});
  EXPECT_TRUE(Log.Calls.empty());
}

TEST_F(WritePathTest, BeforeTriggerFailureSkipsTheErrorEventAndLocksNothing) {
  TTriggerLog Log;
  Log.ThrowOnKind = TriggerBeforeInsert;
  TErrorPlan Plan{{ErrorResponseRetry}};
  DataEngine()->SetTriggerCallback(&Log, LogTrigger);
  DataEngine()->SetErrorCallback(&Plan, PlanError);
  EXPECT_THROW(Append(*C, 1, {1, "one", ""}), Exception);
  EXPECT_EQ(Plan.Calls, 0);
  C->FreeAllBlobs(true, false);
  DataEngine()->SetTriggerCallback(nullptr, nullptr);
  Other.reset(NewCursor(Db, "w"));
  Other->LockTable();
  Other->UnlockTable();
  Verify(*C, {}, "nothing written");
}

TEST_F(WritePathTest, ErrorEventAnswersFailAbortAndRetry) {
  Append(*C, 1, {1, "one", ""});
  TTriggerLog Log;
  DataEngine()->SetTriggerCallback(&Log, LogTrigger);
  {
    TErrorPlan Plan{{ErrorResponseFail}};
    DataEngine()->SetErrorCallback(&Plan, PlanError);
    EXPECT_EQ(Code([&] { Append(*C, 1, {2, "dup", ""}); }), QORVEL_KEYVIOL);
    EXPECT_EQ(Plan.Types, std::vector<uint8_t>{ErrorTypeInsert});
    EXPECT_EQ(Plan.Numbers, std::vector<int32_t>{-1});
  }
  {
    TErrorPlan Plan{{ErrorResponseAbort}};
    DataEngine()->SetErrorCallback(&Plan, PlanError);
    EXPECT_THROW(Append(*C, 1, {2, "dup", ""}), EAbort);
  }
  {
    // A retry repeats the whole write, the before-trigger included; the
    // event mends the buffer first.
    TErrorPlan Plan{{ErrorResponseRetry}};
    Plan.Mend = [](uint8_t* B) {
      const int32_t ID = 2;
      std::memcpy(B + IntOffset + 1, &ID, 4);
    };
    DataEngine()->SetErrorCallback(&Plan, PlanError);
    Log.Calls.clear();
    Append(*C, 1, {2, "two", ""});
    EXPECT_EQ(Plan.Calls, 1);
    const std::vector<std::pair<int, int32_t>> Expected = {
        {TriggerBeforeInsert, -1}, {TriggerBeforeInsert, -1}, {TriggerAfterInsert, 2}};
    EXPECT_EQ(Log.Calls, Expected);
  }
  {
    // An update and a delete name their record and kind.
    TErrorPlan Plan{{ErrorResponseFail}};
    DataEngine()->SetErrorCallback(&Plan, PlanError);
    EXPECT_EQ(Code([&] { Modify(*C, 2, 1, {2, "two", ""}); }), QORVEL_KEYVIOL);
    C->CancelRecord();
    std::vector<uint8_t> Stale = Edit(*C, 2, false);
    Stale[20] ^= 1;  // a hash that is not the record's
    EXPECT_EQ(Code([&] { C->DeleteRecord(Stale.data(), true); }), QORVEL_KEYORRECDELETED);
    EXPECT_EQ(Plan.Types, (std::vector<uint8_t>{ErrorTypeUpdate, ErrorTypeDelete}));
    EXPECT_EQ(Plan.Numbers, (std::vector<int32_t>{2, 2}));
  }
  {
    // With triggers suppressed the event is not asked.
    TErrorPlan Plan{{ErrorResponseRetry}};
    DataEngine()->SetErrorCallback(&Plan, PlanError);
    TDataCursorTestPeer::SuppressTriggers(*C) = true;
    EXPECT_EQ(Code([&] { Append(*C, 1, {3, "dup", ""}); }), QORVEL_KEYVIOL);
    EXPECT_EQ(Plan.Calls, 0);
    TDataCursorTestPeer::SuppressTriggers(*C) = false;
  }
  DataEngine()->SetTriggerCallback(nullptr, nullptr);
  Verify(*C, {{1, {1, "one", ""}}, {2, {2, "two", ""}}}, "after");
}

// A modify refused by its key check comes to the caller and the error event
// as any failed write does, and leaves the cursor where it was: each answer
// of the event, and an installed error routine, which raises instead.
TEST_F(WritePathTest, RefusedModifyTakesTheErrorRoadAndKeepsItsPlace) {
  TModel Model;
  for (int32_t I = 1; I <= 40; ++I) {
    Append(*C, I, {I % 4, "r" + std::to_string(I), ""});
    Model[I] = {I % 4, "r" + std::to_string(I), ""};
  }
  struct ERouted {};
  struct TCase {
    const char* Name;
    uint8_t Answer;  // of the error event
    bool Routine;    // an error routine installed
    const char* Outcome;
  } Cases[] = {{"fail", ErrorResponseFail, false, "key violation"},
               {"abort", ErrorResponseAbort, false, "abort"},
               {"retry", ErrorResponseRetry, false, "written"},
               {"error routine", ErrorResponseFail, true, "routed"}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TErrorPlan Plan{{Case.Answer, ErrorResponseFail}};
    Plan.Mend = [](uint8_t* B) {
      std::memset(B + NameOffset + 1, 0, 11);
      std::memcpy(B + NameOffset + 1, "new7", 4);
    };
    DataEngine()->SetErrorCallback(&Plan, PlanError);
    if (Case.Routine) SetQORVELErrorRoutine([](uint16_t) { throw ERouted{}; });
    std::vector<uint8_t> B = Edit(*C, 7);
    std::vector<uint8_t> N = Buffer(*C, 7, {7 % 4, "r8", ""}, &B);
    std::string Outcome = "written";
    try {
      C->ModifyRecord(N.data(), true, true, false);
    } catch (const EQORVELEngineError& E) {
      Outcome = E.ErrorCode == QORVEL_KEYVIOL ? "key violation" : std::to_string(E.ErrorCode);
      EXPECT_STREQ(E.what(),
                   "QORVEL Engine Error # 9729 Duplicate key found in the index 'ByName' of the table 'w'");
      EXPECT_EQ(E.ErrorIndexName, "ByName");
      EXPECT_EQ(E.ErrorTableName, "w");
    } catch (const EAbort&) {
      Outcome = "abort";
    } catch (const ERouted&) {
      Outcome = "routed";
    }
    SetQORVELErrorRoutine(nullptr);
    DataEngine()->SetErrorCallback(nullptr, nullptr);
    EXPECT_EQ(Outcome, Case.Outcome);
    EXPECT_EQ(Plan.Calls, Case.Routine ? 0 : 1);
    if (Outcome == "written") {
      Model[7].Name = "new7";
    } else {
      C->CancelRecord();
    }
    // Still on record 7 of the primary index: its neighbours come next.
    std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(*C), 0);
    int32_t ID = 0;
    ASSERT_EQ(C->GetNextRecord(R.data()), 0);
    std::memcpy(&ID, R.data() + IntOffset + 1, 4);
    EXPECT_EQ(ID, 8);
    ASSERT_EQ(C->GetPriorRecord(R.data()), 0);
    ASSERT_EQ(C->GetPriorRecord(R.data()), 0);
    std::memcpy(&ID, R.data() + IntOffset + 1, 4);
    EXPECT_EQ(ID, 6);
    Verify(*C, Model, Case.Name);
  }
}

// The error event may itself run a write that is refused, on another index:
// the event and the caller still see the first refusal's error.
TEST_F(WritePathTest, ARefusalInsideTheErrorEventLeavesTheFirstErrorAlone) {
  Append(*C, 1, {1, "one", ""});
  Append(*C, 2, {1, "two", ""});
  Other.reset(NewCursor(Db, "w"));
  struct TNested {
    std::function<void()> Write;
    int Depth = 0;
    std::vector<std::string> Seen;  // each event's error, outermost first
  } Nested{[&] {
    // Record 1 onto record 2's primary key (record 2 is the outer edit's).
    std::vector<uint8_t> B = Edit(*Other, 1);
    std::vector<uint8_t> M = Buffer(*Other, 2, {1, "one", ""}, &B);
    try {
      Other->ModifyRecord(M.data(), true, true, false);
    } catch (const EQORVELEngineError&) {
      Other->CancelRecord();
    }
  }, 0, {}};
  DataEngine()->SetErrorCallback(&Nested, [](void* Data, uint8_t, TDataSession*, TDataDirectory*, TDataCursor*,
                                             int32_t, uint8_t*, const std::exception& E, uint8_t& Response) {
    auto* N = static_cast<TNested*>(Data);
    N->Seen.push_back(E.what());
    Response = ErrorResponseFail;
    if (N->Depth++ == 0) {
      N->Write();
      N->Seen.push_back(std::string("after: ") + E.what());
    }
    return true;
  });
  // Record 2 onto record 1's name.
  std::vector<uint8_t> B = Edit(*C, 2);
  std::vector<uint8_t> N = Buffer(*C, 2, {1, "one", ""}, &B);
  const std::string ByName = "QORVEL Engine Error # 9729 Duplicate key found in the index 'ByName' of the table 'w'";
  const std::string Primary = "QORVEL Engine Error # 9729 Duplicate key found in the index 'Primary' of the table 'w'";
  try {
    C->ModifyRecord(N.data(), true, true, false);
    ADD_FAILURE() << "no key violation";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.what(), ByName);
    EXPECT_EQ(E.ErrorIndexName, "ByName");
  }
  C->CancelRecord();
  EXPECT_EQ(Nested.Seen, (std::vector<std::string>{ByName, Primary, "after: " + ByName}));
  Verify(*C, {{1, {1, "one", ""}}, {2, {1, "two", ""}}}, "after");
}

// -- Failures at every step ----------------------------------------------------------------------

struct TFaultCase {
  const char* Name;
  TOp Op;
  TSysCallKind Kind;
  // The record written has a BLOB value, which a modify empties.
  bool WithBlob = false;
};

class WritePathFaultTest : public WritePathTest, public ::testing::WithParamInterface<TFaultCase> {};

TEST_P(WritePathFaultTest, AFailedWriteLeavesTheTableAsBefore) {
  const TFaultCase& Case = GetParam();
  // Trees of two levels in every index, so that a write crosses pages.
  TModel Model;
  for (int32_t I = 0; I < 90; ++I) {
    const TModelRow Row{I % 6, "r" + std::to_string(I * 37 % 90),
                        Case.WithBlob && I * 11 % 90 == 44 ? std::string(700, 'b') + " of 44" : ""};
    Append(*C, I * 11 % 90, Row);
    Model[I * 11 % 90] = Row;
  }
  C.reset();
  for (uint32_t N = 1;; ++N) {
    SCOPED_TRACE("failing call " + std::to_string(N));
    ASSERT_LT(N, 400u) << "the write never got through";
    C.reset(NewCursor(Db, "w"));
    std::vector<uint8_t> B;
    if (Case.Op != TOp::Append) B = Edit(*C, 44, Case.Op == TOp::Modify);
    if (Case.Op == TOp::Modify) B = Buffer(*C, 144, {5, "moved", ""}, &B);
    if (Case.Op == TOp::Append) B = Buffer(*C, 500, {2, "new", ""});
    uint16_t Error = 0;
    bool Hit = false;
    // Nothing cached: the write reads every page and record it needs.
    C->FreeBuffers(false, false, false);
    {
      TFaultInjector Faults;
      Faults.FailNth(Case.Kind, N, EIO);
      Error = Code([&] {
        if (Case.Op == TOp::Append) C->AppendRecord(B.data(), true, true, false, false, false);
        if (Case.Op == TOp::Modify) C->ModifyRecord(B.data(), true, true, false);
        if (Case.Op == TOp::Delete) C->DeleteRecord(B.data(), true);
      });
      Hit = Faults.Calls(Case.Kind) >= N;
    }
    if (Error == 0) {
      if (Case.Op == TOp::Append) Model[500] = {2, "new", ""};
      if (Case.Op == TOp::Modify) {
        Model.erase(44);
        Model[144] = {5, "moved", ""};
      }
      if (Case.Op == TOp::Delete) Model.erase(44);
    }
    C->CancelRecord();
    C->FreeAllBlobs(true, false);
    ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, "in the cache"));
    C.reset();
    C.reset(NewCursor(Db, "w"));
    ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, "on disk"));
    // A write that got through is done: every call before it failed once.
    if (HasFailure() || Error == 0) return;
    EXPECT_TRUE(Hit) << "a write failed without its fault";
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, WritePathFaultTest,
                         ::testing::Values(TFaultCase{"AppendRead", TOp::Append, TSysCallKind::Read},
                                           TFaultCase{"AppendWrite", TOp::Append, TSysCallKind::Write},
                                           TFaultCase{"ModifyRead", TOp::Modify, TSysCallKind::Read},
                                           TFaultCase{"ModifyWrite", TOp::Modify, TSysCallKind::Write},
                                           TFaultCase{"DeleteRead", TOp::Delete, TSysCallKind::Read},
                                           TFaultCase{"DeleteWrite", TOp::Delete, TSysCallKind::Write},
                                           TFaultCase{"ModifyEmptyingBlobRead", TOp::Modify, TSysCallKind::Read, true},
                                           TFaultCase{"ModifyEmptyingBlobWrite", TOp::Modify, TSysCallKind::Write, true},
                                           TFaultCase{"DeleteWithBlobRead", TOp::Delete, TSysCallKind::Read, true},
                                           TFaultCase{"DeleteWithBlobWrite", TOp::Delete, TSysCallKind::Write, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A lock that a write fails to give back once its changes are in the table
// does not make the write fail (a retry would write it twice): the write
// stands, and the database's next write reports the failure, once, before
// it does anything. The table's lock goes with the write after that one,
// and a writer of another database object gets through.
TEST_F(WritePathTest, AnUnlockFailingAfterTheWriteReachesTheNextWrite) {
  DataEngine()->FWriteLockRetries = 2;
  for (const TOp Op : {TOp::Append, TOp::Modify, TOp::Delete}) {
    uint32_t Kept = 0;
    for (uint32_t N = 1;; ++N) {
      const char* Name = Op == TOp::Append ? "append" : Op == TOp::Modify ? "modify" : "delete";
      SCOPED_TRACE(std::string(Name) + ", failing lock call " + std::to_string(N) + " and on");
      ASSERT_LT(N, 60u);
      C.reset(NewCursor(Db, "w"));
      TModel Model;
      for (int32_t ID : {1, 2}) {
        Append(*C, ID, {ID, "r" + std::to_string(ID), ""});
        Model[ID] = {ID, "r" + std::to_string(ID), ""};
      }
      std::vector<uint8_t> B;
      if (Op == TOp::Append) B = Buffer(*C, 3, {3, "three", ""});
      if (Op == TOp::Modify) {
        B = Edit(*C, 1, false);
        B = Buffer(*C, 1, {9, "nine", ""}, &B);
      }
      if (Op == TOp::Delete) B = Edit(*C, 2, false);
      uint16_t Error = 0;
      bool Hit = false;
      {
        TFaultInjector Faults;
        // Sticky: a release is tried twice before it fails.
        Faults.FailNth(TSysCallKind::Lock, N, EIO, true);
        Error = Code([&] {
          if (Op == TOp::Append) C->AppendRecord(B.data(), true, true, false, false, false);
          if (Op == TOp::Modify) C->ModifyRecord(B.data(), true, true, false);
          if (Op == TOp::Delete) C->DeleteRecord(B.data(), true);
        });
        Hit = Faults.Calls(TSysCallKind::Lock) >= N;
      }
      C->CancelRecord();
      C->FreeAllBlobs(true, false);
      if (Error == 0) {
        if (Op == TOp::Append) Model[3] = {3, "three", ""};
        if (Op == TOp::Modify) Model[1] = {9, "nine", ""};
        if (Op == TOp::Delete) Model.erase(2);
      }
      const auto AppendNext = [&] {
        std::vector<uint8_t> Next = Buffer(*C, 10, {10, "ten", ""});
        return Code([&] { Posted(*C, [&] { C->AppendRecord(Next.data(), true, true, false, false, false); }); });
      };
      const uint16_t Reported = AppendNext();
      if (Error == 0 && Hit) {
        ++Kept;
        EXPECT_TRUE(Reported == QORVEL_WRITEUNLOCK || Reported == QORVEL_UNLOCKFAILED) << Reported;
      } else {
        EXPECT_EQ(Reported, 0);
      }
      if (Reported == QORVEL_UNLOCKFAILED) {
        // As after a release refused to the cursor's own call: the record
        // stays locked by the cursor until it lets it go.
        const int32_t Written = Op == TOp::Append ? 3 : 2;
        EXPECT_TRUE(TDataCursorTestPeer::DataTable(*C)->RecordIsLocked(Written));
        EXPECT_EQ(Code([&] { C->UnlockRecord(Written, false); }), 0);
      }
      if (Reported != 0) {
        EXPECT_EQ(AppendNext(), 0);
      }
      Model[10] = {10, "ten", ""};
      // Another database object writes the table: nothing is left held.
      TDataSession* S = NewSession();
      TDataDirectory* Theirs = OpenDatabase(S, "other");
      Other.reset(NewCursor(Theirs, "w"));
      EXPECT_EQ(Code([&] { Append(*Other, 11, {11, "eleven", ""}); }), 0);
      Model[11] = {11, "eleven", ""};
      Other.reset();
      S->CloseDataDirectory(Theirs, false);
      ASSERT_NO_FATAL_FAILURE(Verify(*C, Model, "after the writes"));
      C.reset();
      // Each round on a new table.
      Db->DeleteDataTable("w");
      CreateWriteTable(Db, "w");
      if (HasFailure() || !Hit) break;
    }
    EXPECT_GT(Kept, 0u) << "no release after the write failed";
  }
}

}  // namespace
}  // namespace qorvel
