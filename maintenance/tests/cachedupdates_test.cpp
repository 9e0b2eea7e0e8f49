// Cached updates: edits, inserts and deletes in the private copy reach the
// source when applied; a record someone changed meanwhile reaches the
// cache-error callback, whose answer applies everything or nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/sysutils.h"
#include "maintenance/tests/maintenancefixture.h"
#include "storage/datafile.h"

namespace qorvel {
namespace {

class CachedUpdatesTest : public TMaintenanceTest {
protected:
  // The seen values of Contents by record value.
  static std::map<int32_t, TSeen> ByValue(const TContents& C) {
    std::map<int32_t, TSeen> Out;
    for (const auto& [ID, Seen] : C.ByID) Out[Seen.Value] = Seen;
    return Out;
  }
  static std::string Text(const TContents& C, int32_t Value) {
    const auto Seen = ByValue(C);
    const auto It = Seen.find(Value);
    return It == Seen.end() ? "(none)" : It->second.Text;
  }
};

TEST_F(CachedUpdatesTest, EditsInsertsAndDeletesInTheCopyReachTheSource) {
  CreateWornTable("t", 20);
  const TContents Before = Contents(Db, "t");
  std::unique_ptr<TDataCursor> Source(NewCursor(Db, "t", false));
  TDataCursor* Copy = Source->GetCachedUpdatesCursor();
  ASSERT_NE(Copy, nullptr);
  EXPECT_TRUE(Copy->CachedUpdates());
  EXPECT_TRUE(Copy->DataDirectory()->GetInMemory());
  EXPECT_EQ(Copy->GetIndexCount(), 2);
  EXPECT_EQ(Copy->GetRecordCount(), Source->GetRecordCount());
  ASSERT_TRUE(ModifyRow(*Copy, 5, 7));
  AppendRow(*Copy, 900, 2);
  ASSERT_TRUE(DeleteRow(*Copy, 8));

  // A second call gives the same copy, filled anew: the changes are gone.
  EXPECT_EQ(Source->GetCachedUpdatesCursor(), Copy);
  EXPECT_EQ(Copy->GetRecordCount(), Source->GetRecordCount());
  std::vector<uint8_t> B;
  ASSERT_TRUE(FindRow(*Copy, 8, B));
  ASSERT_TRUE(ModifyRow(*Copy, 5, 7));
  AppendRow(*Copy, 900, 2);
  ASSERT_TRUE(DeleteRow(*Copy, 8));

  // Only the copy applies; the source applies nothing of its own.
  Source->ApplyCachedUpdatesToCursor(*Copy, false);
  Copy->ApplyCachedUpdatesToCursor(*Source, false);
  // The copy keeps its changed records, marked as changed.
  ASSERT_TRUE(FindRow(*Copy, 5, B));
  EXPECT_EQ(TDataCursor::GetRecordStatus(B.data()), RecordCached);
  Source->CloseCursor(false);

  const TContents After = Contents(Db, "t");
  EXPECT_EQ(After.ByID.size(), Before.ByID.size());
  EXPECT_EQ(Text(After, 5), "v7");
  EXPECT_EQ(Text(After, 900), "v2");
  EXPECT_EQ(Text(After, 8), "(none)");
  EXPECT_EQ(ByValue(After)[900].Blob, BlobValue(BlobSeed(900, "v2")));
  // Every other record is as it was, hash included.
  for (const auto& [ID, Seen] : Before.ByID) {
    if (Seen.Value == 5 || Seen.Value == 8) continue;
    ASSERT_TRUE(After.ByID.count(ID)) << ID;
    EXPECT_EQ(After.ByID.at(ID), Seen) << ID;
  }
  EXPECT_EQ(CheckTable(Db, "t"), "");
}

// Another cursor changes a record the copy changed too: applying reaches
// the callback with the record as it is now, and its answer decides.
TEST_F(CachedUpdatesTest, AConflictReachesTheCallbackWhoseAnswerIsAllOrNothing) {
  struct TCase {
    uint8_t Response;
    bool Applied;
  };
  int Made = 0;
  for (const TCase Case : {TCase{0, false}, TCase{1, false}, TCase{2, true}}) {
    SCOPED_TRACE(int(Case.Response));
    const std::string Name = "t" + std::to_string(++Made);
    CreateWornTable(Name, 12);
    // The conflict lies on the last record physically: the others are
    // applied before it meets it.
    const int32_t Conflict = Contents(Db, Name).Physical.back();
    std::unique_ptr<TDataCursor> Source(NewCursor(Db, Name, false));
    struct TState {
      uint8_t Response = 0;
      int Calls = 0;
      uint8_t Operation = 9;
      bool Retrying = true;
      uint16_t Code = 0;
      std::string OldText;
    } State;
    State.Response = Case.Response;
    Source->SetCacheErrorCallback(&State, [](void* Data, int32_t, uint16_t, uint8_t*, uint8_t* Old,
                                             const std::exception& E, uint8_t Operation, bool Retrying,
                                             uint8_t& Response) {
      auto& S = *static_cast<TState*>(Data);
      ++S.Calls;
      S.Operation = Operation;
      S.Retrying = Retrying;
      if (const auto* Engine = dynamic_cast<const EQORVELEngineError*>(&E)) S.Code = Engine->ErrorCode;
      S.OldText = reinterpret_cast<const char*>(Old) + TextOffset + 1;
      Response = S.Response;
    });
    TDataCursor* Copy = Source->GetCachedUpdatesCursor();
    for (const int32_t Value : {2, 4, 7, Conflict}) ASSERT_TRUE(ModifyRow(*Copy, Value, 5));
    AppendRow(*Copy, 950, 5);
    {
      std::unique_ptr<TDataCursor> Other(NewCursor(Db, Name, false));
      ASSERT_TRUE(ModifyRow(*Other, Conflict, 9));
      Other->CloseCursor(false);
    }
    uint16_t Error = 0;
    bool Aborted = false;
    try {
      Copy->ApplyCachedUpdatesToCursor(*Source, false);
    } catch (const EQORVELEngineError& E) {
      Error = E.ErrorCode;
    } catch (const EAbort&) {
      Aborted = true;
    }
    EXPECT_EQ(Error, Case.Response == 0 ? QORVEL_KEYORRECDELETED : 0);
    EXPECT_EQ(Aborted, Case.Response == 1);
    EXPECT_EQ(State.Calls, 1);
    EXPECT_EQ(State.Operation, 1);
    EXPECT_FALSE(State.Retrying);
    EXPECT_EQ(State.Code, QORVEL_KEYORRECDELETED);
    EXPECT_EQ(State.OldText, "v9");
    EXPECT_FALSE(Source->GetInTransaction());
    Source->CloseCursor(false);

    const TContents After = Contents(Db, Name);
    for (const int32_t Value : {2, 4, 7}) EXPECT_EQ(Text(After, Value), Case.Applied ? "v5" : NameOf(Value)) << Value;
    EXPECT_EQ(Text(After, Conflict), Case.Applied ? "v5" : "v9");
    EXPECT_EQ(Text(After, 950), Case.Applied ? "v5" : "(none)");
    EXPECT_EQ(CheckTable(Db, Name), "");
  }
}

}  // namespace
}  // namespace qorvel
