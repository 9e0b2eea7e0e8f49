// The cursor's copy of its current leaf, made from the cache on first read
// when a write (or a descent) took the position: it reads as the leaf stood
// when the position was taken, or, where the index changed in between, as
// the leaf stands now with the cursor still on its own record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/engineerror.h"

namespace qorvel {
namespace {

int32_t IdOf(const uint8_t* Record) {
  int32_t Id = 0;
  std::memcpy(&Id, Record + IntOffset + 1, 4);
  return Id;
}

// A leaf's entries: per entry its key and record number.
struct TLeaf {
  int32_t Number = 0;
  std::vector<std::vector<uint8_t>> Keys;
  std::vector<int32_t> Records;
  bool operator==(const TLeaf&) const = default;
};

TLeaf LeafOf(TPage& Page, uint16_t KeySize) {
  TLeaf L;
  L.Number = Page.Number();
  for (int32_t K = 1; K <= Page.GetNumberOfKeys(); ++K) {
    L.Keys.emplace_back(Page.GetKey(K), Page.GetKey(K) + KeySize);
    L.Records.push_back(Page.GetRecordNumber(K));
  }
  return L;
}

class CurrentPageTest : public TCursorTest {
protected:
  // Slot 1 a unique integer index; the IDs 4, 8, .. 1600 (several leaves of
  // 1 KiB pages).
  void SetUp() override {
    TCursorTest::SetUp();
    CreateTable(Db, "p", {MakeIndex("ByID", {{1}}, true)});
    C.reset(NewCursor(Db, "p"));
    Other.reset(NewCursor(Db, "p"));
    C->SetIndexPos(1);
    Other->SetIndexPos(1);
    Buffer.assign(TDataCursorTestPeer::RecordSize(*C), 0);
    for (int32_t Id = 4; Id <= 1600; Id += 4) Append(*Other, Id);
  }
  void TearDown() override {
    Other.reset();
    C.reset();
    TCursorTest::TearDown();
  }

  void Append(TDataCursor& Cursor, int32_t Id) {
    std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(Cursor), 0);
    WriteRow(B.data(), TRow{false, Id, "r" + std::to_string(Id)});
    Cursor.AppendRecord(B.data(), true, true, false, false, false);
  }

  void Delete(TDataCursor& Cursor, int32_t Id) {
    std::vector<uint8_t> Probe(TDataCursorTestPeer::RecordSize(Cursor), 0),
        B(TDataCursorTestPeer::RecordSize(Cursor), 0);
    WriteRow(Probe.data(), TRow{false, Id, ""});
    ASSERT_TRUE(Cursor.Find(false, Probe.data(), 1, false, 0, B.data())) << Id;
    Cursor.DeleteRecord(B.data(), true);
  }

  // The cache's leaf Number as it stands.
  TLeaf CachedLeaf(int32_t Number) {
    TPage* Page = nullptr;
    EXPECT_TRUE(C->GetPage(Number, Page));
    TLeaf L = LeafOf(*Page, TDataCursorTestPeer::KeySize(*C));
    C->PutPage(Page);
    return L;
  }

  int32_t IdAtBookmark() {
    std::vector<uint8_t> Bookmark(C->GetBookmarkSize(), 0);
    C->GetBookmark(Bookmark.data());
    std::unique_ptr<TDataCursor> Reader(NewCursor(Db, "p"));
    Reader->SetIndexPos(1);
    EXPECT_TRUE(Reader->SetToBookmark(Bookmark.data(), false, false));
    std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(*Reader), 0);
    EXPECT_EQ(Reader->GetCurrentRecord(R.data(), false), 0);
    return IdOf(R.data());
  }

  std::unique_ptr<TDataCursor> C, Other;
  std::vector<uint8_t> Buffer;
};

// Between an append and the first read of the cursor's copy of its leaf:
// nothing, the caches dropped (the page is read again from the file), or
// another cursor's write into the same leaf before the new key or after it.
// The copy then reads as the leaf stood after the append (as the cache has
// it) where nothing changed the index, and the cursor keeps standing on its
// record either way: its record number, its bookmark, its neighbours in
// both directions and its place in the order.
TEST_F(CurrentPageTest, AWritesPositionReadsRightWhateverComesBeforeTheCopy) {
  struct TCase {
    const char* Name;
    bool IndexUnchanged;
    std::function<void()> Between;
  };
  const TCase Cases[] = {
      {"nothing", true, [] {}},
      {"caches dropped", true, [this] { TDataCursorTestPeer::DataTable(*C)->FreeBuffers(false, true, true); }},
      {"key added before", false, [this] { Append(*Other, 801); }},
      {"key added after", false, [this] { Append(*Other, 803); }},
      {"key before removed", false, [this] { Delete(*Other, 800); }},
      {"key after removed", false, [this] { Delete(*Other, 804); }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TearDown();
    SetUp();
    Append(*C, 802);
    const int32_t Record = C->GetPhysicalRecordNumber();
    const int32_t Place = C->GetRecordNumber();
    ASSERT_EQ(IdOf(TDataCursorTestPeer::CurrentRecord(*C)->Data()), 802);
    const TLeaf After = CachedLeaf(TDataCursorTestPeer::CurrentPage(*C).Number());
    Case.Between();
    // The record number comes without the copy; the copy is made for the
    // bookmark.
    EXPECT_EQ(C->GetPhysicalRecordNumber(), Record);
    EXPECT_EQ(IdAtBookmark(), 802);
    if (Case.IndexUnchanged) {
      EXPECT_EQ(LeafOf(*TDataCursorTestPeer::CurrentPage(*C), TDataCursorTestPeer::KeySize(*C)), After);
    }
    EXPECT_EQ(C->GetPhysicalRecordNumber(), Record);
    std::vector<int32_t> Seen;
    ASSERT_EQ(C->GetNextRecord(Buffer.data()), 0);
    Seen.push_back(IdOf(Buffer.data()));
    ASSERT_EQ(C->GetPriorRecord(Buffer.data()), 0);
    Seen.push_back(IdOf(Buffer.data()));
    ASSERT_EQ(C->GetPriorRecord(Buffer.data()), 0);
    Seen.push_back(IdOf(Buffer.data()));
    const std::string Name = Case.Name;
    const int32_t Next = Name == "key added after" ? 803 : Name == "key after removed" ? 808 : 804;
    const int32_t Prior = Name == "key added before" ? 801 : Name == "key before removed" ? 796 : 800;
    EXPECT_EQ(Seen, (std::vector<int32_t>{Next, 802, Prior}));
    ASSERT_EQ(C->GetNextRecord(Buffer.data()), 0);
    EXPECT_EQ(IdOf(Buffer.data()), 802);
    EXPECT_EQ(C->GetRecordNumber(), Place + (Name == "key added before" ? 1 : Name == "key before removed" ? -1 : 0));
  }
}

// A modify refused by its key check sets the cursor's leaf aside with its
// copy still to be made and takes it back: the cursor stands where it
// stood, on a leaf that reads as the cache has it.
TEST_F(CurrentPageTest, ARefusedModifyLeavesTheLeafToBeCopiedAsBefore) {
  std::vector<uint8_t> Probe(TDataCursorTestPeer::RecordSize(*C), 0);
  WriteRow(Probe.data(), TRow{false, 1000, ""});
  ASSERT_TRUE(C->Find(false, Probe.data(), 1, false, 0, Buffer.data()));
  const int32_t Record = C->GetPhysicalRecordNumber();
  const int32_t Place = C->GetRecordNumber();
  ASSERT_EQ(C->GetCurrentRecord(Buffer.data(), true), 0);
  WriteRow(Buffer.data(), TRow{false, 1004, "taken"});
  EXPECT_THROW(C->ModifyRecord(Buffer.data(), true, true, false), EQORVELEngineError);
  C->CancelRecord();
  EXPECT_EQ(C->GetPhysicalRecordNumber(), Record);
  EXPECT_EQ(C->GetRecordNumber(), Place);
  EXPECT_EQ(IdAtBookmark(), 1000);
  EXPECT_EQ(LeafOf(*TDataCursorTestPeer::CurrentPage(*C), TDataCursorTestPeer::KeySize(*C)),
            CachedLeaf(TDataCursorTestPeer::CurrentPage(*C).Number()));
  ASSERT_EQ(C->GetNextRecord(Buffer.data()), 0);
  EXPECT_EQ(IdOf(Buffer.data()), 1004);
}

}  // namespace
}  // namespace qorvel
