// The insertion's descent: keys of plain bytes compared inline, and the
// pages of the last path taken again without a lookup while the cache has
// kept them. Both must give exactly what the general comparison and the
// cache lookup give, also when another cursor changed the tree, or the cache
// dropped its pages, between two appends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cursor/btree/btreecheck.h"
#include "cursor/datacursor.h"
#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/engineerror.h"

namespace qorvel {
namespace {

int Sign(int V) { return (V > 0) - (V < 0); }

// Every length up to past the inline sizes, keys that differ first at each
// position (by bytes whose sign bit differs, or by one), and equal keys.
// Each key lies in memory of exactly its length, so that a read past it
// shows under the address checks.
TEST(ComparePlainKeysTest, OrdersAsUnsignedBytesAndReadsOnlyTheKey) {
  std::mt19937 Random(5);
  const uint8_t Edges[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
  for (size_t Length = 0; Length <= 24; ++Length) {
    for (int Round = 0; Round < 40; ++Round) {
      std::vector<uint8_t> A(Length), B(Length);
      for (size_t I = 0; I < Length; ++I) A[I] = Round % 2 == 0 ? uint8_t(Random()) : Edges[Random() % 6];
      B = A;
      EXPECT_EQ(TDataCursor::ComparePlainKeys(A.data(), B.data(), Length), 0) << Length;
      for (size_t At = 0; At < Length; ++At) {
        std::vector<uint8_t> C = A;
        C[At] = Round % 3 == 0 ? uint8_t(C[At] ^ 0x80) : uint8_t(C[At] + 1);
        // The bytes after the first difference go the other way.
        for (size_t I = At + 1; I < Length; ++I) C[I] = uint8_t(~A[I]);
        const int Expected = Sign(std::memcmp(A.data(), C.data(), Length));
        EXPECT_EQ(TDataCursor::ComparePlainKeys(A.data(), C.data(), Length), Expected)
            << "length " << Length << ", first difference at " << At;
        EXPECT_EQ(TDataCursor::ComparePlainKeys(C.data(), A.data(), Length), -Expected)
            << "length " << Length << ", first difference at " << At;
      }
    }
  }
}

class InsertPathTest : public TCursorTest {
protected:
  void SetUp() override {
    TCursorTest::SetUp();
    CreateTable(Db, "k", {MakeIndex("ByID", {{1}}, true)});
    A.reset(NewCursor(Db, "k"));
    B.reset(NewCursor(Db, "k"));
    Buffer.assign(TDataCursorTestPeer::RecordSize(*A), 0);
  }
  void TearDown() override {
    A.reset();
    B.reset();
    TCursorTest::TearDown();
  }

  void Append(TDataCursor& C, int32_t Id) {
    std::fill(Buffer.begin(), Buffer.end(), 0);
    WriteRow(Buffer.data(), TRow{false, Id, "r" + std::to_string(Id)});
    C.AppendRecord(Buffer.data(), true, true, false, false, false);
    Ids.insert(Id);
  }

  void Delete(TDataCursor& C, int32_t Id) {
    C.SetIndexPos(1);
    std::vector<uint8_t> Probe(TDataCursorTestPeer::RecordSize(C), 0);
    WriteRow(Probe.data(), TRow{false, Id, ""});
    ASSERT_TRUE(C.Find(false, Probe.data(), 1, false, 0, Buffer.data())) << Id;
    C.DeleteRecord(Buffer.data(), true);
    Ids.erase(Id);
  }

  void ExpectRefused(TDataCursor& C, int32_t Id) {
    std::fill(Buffer.begin(), Buffer.end(), 0);
    WriteRow(Buffer.data(), TRow{false, Id, "again"});
    try {
      C.AppendRecord(Buffer.data(), true, true, false, false, false);
      ADD_FAILURE() << "a second " << Id << " was taken";
    } catch (const EQORVELEngineError& E) {
      EXPECT_EQ(E.ErrorCode, QORVEL_KEYVIOL) << Id;
    }
  }

  // Both indexes sound and holding exactly the records written; the unique
  // index in the order of the IDs.
  void ExpectExactIndexes(const std::string& Step) {
    TDataCursorTestPeer::DataTable(*A)->WriteLockTable();
    for (uint8_t Pos = 0; Pos <= A->GetIndexCount(); ++Pos) {
      A->InternalSetIndexPos(Pos);
      const TBTreeCheck Check = CheckBTree(*A);
      EXPECT_TRUE(Check.Sound()) << Step << ", index " << int(Pos) << ": " << Check.Fault;
      EXPECT_EQ(Check.KeyCount, int64_t(Ids.size())) << Step << ", index " << int(Pos);
    }
    TDataCursorTestPeer::DataTable(*A)->WriteUnlockTable();
    A->SetIndexPos(1);
    const std::vector<int32_t> Walked = Walk(*A);
    EXPECT_EQ(Walked, std::vector<int32_t>(Ids.begin(), Ids.end())) << Step;
  }

  std::unique_ptr<TDataCursor> A, B;
  std::vector<uint8_t> Buffer;
  std::set<int32_t> Ids;
};

// The insertion's page search against the general one, on the root leaf of
// the unique integer index at every size from one entry until it splits
// (its entries laid out with room between them from 64 on): keys equal to
// each entry, between two, below and above all give the same entry and
// answer.
TEST_F(InsertPathTest, PageSearchChoosesWhatTheGeneralSearchChooses) {
  Db->StartTransaction(false, nullptr);
  std::vector<uint8_t> Record(TDataCursorTestPeer::RecordSize(*A), 0), Key(MaxKeySize, 0);
  int32_t N = 0;
  for (bool Split = false; !Split;) {
    Append(*A, ++N * 10);
    A->InternalSetIndexPos(1);
    TDataCursorTestPeer::DataTable(*A)->WriteLockTable();
    {
      TPageHold Leaf(*A);
      Leaf.Page = A->GetMaintenancePage(A->GetRootPageNumber());
      Split = Leaf.Page->GetPageType() != PageTypeRootLeaf;
      if (!Split) {
        ASSERT_EQ(Leaf.Page->GetNumberOfKeys(), N);
      }
      for (int32_t Value = 5; Value <= N * 10 + 5; Value += 5) {
        WriteRow(Record.data(), TRow{false, Value, ""});
        A->GetKeyValues(Record.data(), Key.data());
        int32_t Expected = 0, Got = 0;
        const bool Found = A->SearchScan(Leaf.Page, Key.data(), Expected, TDataCursorTestPeer::KeySize(*A));
        EXPECT_EQ(A->InsertPathScan(Leaf.Page, Key.data(), Got), Found) << N << " entries, key " << Value;
        EXPECT_EQ(Got, Expected) << N << " entries, key " << Value;
      }
    }
    TDataCursorTestPeer::DataTable(*A)->WriteUnlockTable();
  }
  EXPECT_GT(N, 64);
  Db->CommitTransaction(false, true, false);
}

// One cursor appends growing IDs, so that its next append's descent is
// offered the pages it just used. Between its appends another cursor of the
// same table empties the last leaves (their pages go to the free chain and
// come back for other keys), appends keys of its own below and above, or
// the cache lets every page go; each key still goes where a plain descent
// puts it.
TEST_F(InsertPathTest, KeptPagesServeOnlyWhileTheyAreTheCachedPages) {
  Db->StartTransaction(false, nullptr);
  int32_t Next = 1000;
  for (int Round = 0; Round < 6; ++Round) {
    const std::string Step = "round " + std::to_string(Round);
    for (int I = 0; I < 250; ++I) Append(*A, Next++);
    ExpectRefused(*A, Next - 1);
    switch (Round % 3) {
      case 0:
        // The last leaves emptied and freed under the appending cursor.
        for (int32_t Id = Next - 1; Id >= Next - 160; --Id) Delete(*B, Id);
        break;
      case 1:
        // The other cursor's own keys below and above, with splits.
        for (int I = 0; I < 120; ++I) {
          Append(*B, 1000 - Round * 200 - I);
          Append(*B, 1000000 + Round * 200 + I);
        }
        break;
      default:
        // Every page out of the cache (written first, outside the
        // transaction).
        Db->CommitTransaction(false, true, false);
        A->FreeBuffers(false, false, false);
        Db->StartTransaction(false, nullptr);
        break;
    }
    // The appending cursor's next keys, right after its last one (below the
    // other cursor's high keys once it has some).
    for (int I = 0; I < 40; ++I) Append(*A, Next++);
    ExpectRefused(*A, Next - 1);
    ExpectRefused(*A, *Ids.begin());
    ExpectExactIndexes(Step);
  }
  Db->CommitTransaction(false, true, false);
}

// Every page of the tree of C's index Pos from the root down, level by
// level: its number, type, links and each entry's key, number and count.
std::string DumpTree(TDataCursor& C, uint8_t Pos) {
  TDataCursorTestPeer::DataTable(C)->WriteLockTable();
  C.InternalSetIndexPos(Pos);
  std::string Out;
  std::vector<int32_t> Level;
  if (C.GetRootPageNumber() != 0) Level.push_back(C.GetRootPageNumber());
  while (!Level.empty()) {
    std::vector<int32_t> Below;
    for (const int32_t Number : Level) {
      TPageHold Hold(C);
      Hold.Page = C.GetMaintenancePage(Number);
      TPage& P = *Hold.Page;
      const bool Leaf = P.GetPageType() == PageTypeLeaf || P.GetPageType() == PageTypeRootLeaf;
      Out += "page " + std::to_string(Number) + " type " + std::to_string(P.GetPageType()) + " left " +
             std::to_string(P.GetLeftNumber()) + " right " + std::to_string(P.GetRightNumber()) + ":";
      for (int32_t E = 1; E <= P.GetNumberOfKeys(); ++E) {
        const uint8_t* Key = P.GetKey(E);
        Out += " [";
        for (size_t I = 0; I < TDataCursorTestPeer::KeySize(C); ++I) Out += std::to_string(Key[I]) + ".";
        Out += " " + std::to_string(P.GetRecordNumber(E)) + " " + std::to_string(P.GetLowerKeyCount(E)) + "]";
        if (!Leaf) Below.push_back(P.GetRecordNumber(E));
      }
      Out += "\n";
    }
    Level = Below;
  }
  TDataCursorTestPeer::DataTable(C)->WriteUnlockTable();
  return Out;
}

// Growing IDs appended by one cursor (whose next key then goes in at the
// end of the index, along the right edge it kept), mixed with another
// cursor's removals at the end and anywhere, and its keys below and above.
// The same steps on a second table, where every insertion descends from the
// root, must build both indexes page for page alike.
TEST_F(TCursorTest, KeysGoingInLastBuildTheTreeADescentBuilds) {
  const TIndexDefinition ByID = MakeIndex("ByID", {{1}}, true);
  CreateTable(Db, "edge", {ByID});
  CreateTable(Db, "plain", {ByID});
  std::vector<std::string> Dumps;
  for (const bool Edge : {true, false}) {
    std::unique_ptr<TDataCursor> A(NewCursor(Db, Edge ? "edge" : "plain"));
    std::unique_ptr<TDataCursor> B(NewCursor(Db, Edge ? "edge" : "plain"));
    std::vector<uint8_t> Buffer(TDataCursorTestPeer::RecordSize(*A), 0);
    std::set<int32_t> Ids;
    const auto Append = [&](TDataCursor& C, int32_t Id) {
      // The plain table's cursors forget the pages they kept.
      if (!Edge) TDataCursorTestPeer::ForgetKeptInsertPages(*A), TDataCursorTestPeer::ForgetKeptInsertPages(*B);
      std::fill(Buffer.begin(), Buffer.end(), 0);
      TCursorTest::WriteRow(Buffer.data(), TRow{false, Id, "r" + std::to_string(Id)});
      C.AppendRecord(Buffer.data(), true, true, false, false, false);
      Ids.insert(Id);
    };
    const auto Delete = [&](int32_t Id) {
      B->SetIndexPos(1);
      std::vector<uint8_t> Probe(TDataCursorTestPeer::RecordSize(*B), 0);
      TCursorTest::WriteRow(Probe.data(), TRow{false, Id, ""});
      ASSERT_TRUE(B->Find(false, Probe.data(), 1, false, 0, Buffer.data())) << Id;
      B->DeleteRecord(Buffer.data(), true);
      Ids.erase(Id);
    };
    Db->StartTransaction(false, nullptr);
    std::mt19937 Random(11);
    int32_t Next = 1000, Low = 999, High = 10000000;
    for (int Step = 0; Step < 6000; ++Step) {
      const uint32_t Pick = Random() % 100;
      if (Pick < 70 || Ids.size() < 10) {
        Append(*A, Next++);
      } else if (Pick < 78) {
        // The last keys of the growing run go, and with them whole leaves.
        for (int I = 0; I < 1 + int(Random() % 60) && Ids.count(Next - 1) != 0; ++I) Delete(--Next);
      } else if (Pick < 85) {
        auto It = Ids.begin();
        std::advance(It, Random() % Ids.size());
        Delete(*It);
      } else if (Pick < 93) {
        Append(*B, Low--);
      } else {
        Append(*B, High++);
      }
    }
    Db->CommitTransaction(false, true, false);
    for (uint8_t Pos = 0; Pos <= 1; ++Pos) {
      TDataCursorTestPeer::DataTable(*A)->WriteLockTable();
      A->InternalSetIndexPos(Pos);
      const TBTreeCheck Check = CheckBTree(*A);
      TDataCursorTestPeer::DataTable(*A)->WriteUnlockTable();
      EXPECT_TRUE(Check.Sound()) << "index " << int(Pos) << ": " << Check.Fault;
      EXPECT_EQ(Check.KeyCount, int64_t(Ids.size()));
      EXPECT_GE(Check.Levels, 2);
      Dumps.push_back(DumpTree(*A, Pos));
    }
    A->SetIndexPos(1);
    EXPECT_EQ(Walk(*A), std::vector<int32_t>(Ids.begin(), Ids.end()));
  }
  EXPECT_TRUE(Dumps[0] == Dumps[2]) << "record-ID index differs";
  EXPECT_TRUE(Dumps[1] == Dumps[3]) << "ID index differs";
}

}  // namespace
}  // namespace qorvel
