// Record blocks a server applies for a client: each record's outcome in its
// buffer's header (written, deleted, not found, failed with its code), the
// good records of a block written whatever the bad ones do, and BLOB values
// from the parameter record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cursor/tests/torturetable.h"
#include "engine/errors.h"

namespace qorvel {
namespace {

class RecordBlocksTest : public TTortureTest {
protected:
  void SetUp() override {
    TTortureTest::SetUp();
    CreateEmptyTortureTable(Db, "blocks");
    C.reset(NewCursor(Db, "blocks"));
    C->SetIndexName("ByID");
    Other.reset(NewCursor(Db, "blocks"));
  }
  void TearDown() override {
    Other.reset();
    C.reset();
    TTortureTest::TearDown();
  }

  // The parameter record of ID, Name and a BLOB value (its descriptor
  // points at Blob, which the caller keeps).
  std::vector<uint8_t> Params(int32_t ID, const std::string& Name, const std::string& Blob) {
    EXPECT_EQ(C->GetParamRecordSize(), 5 + 12 + TDataCursor::BlobParamDescriptorSize);
    std::vector<uint8_t> P(C->GetParamRecordSize(), 0);
    P[0] = 1;
    std::memcpy(&P[1], &ID, 4);
    P[5] = 1;
    std::memcpy(&P[6], Name.data(), std::min<size_t>(Name.size(), 10));
    uint8_t* D = &P[17];
    D[0] = 1;
    const int32_t Length = int32_t(Blob.size());
    std::memcpy(D + 1, &Length, 4);
    const char* Address = Blob.data();
    std::memcpy(D + 5, &Address, sizeof(Address));
    return P;
  }

  struct TResult {
    uint8_t Status;
    int32_t Slot;
    bool operator==(const TResult&) const = default;
  };
  static TResult ResultOf(const std::vector<uint8_t>& Rec) {
    return {TDataCursor::GetRecordStatus(Rec.data()), TDataCursor::GetRecordNo(Rec.data())};
  }

  // The record buffer and bookmark of ID, as a client read them.
  void Read(int32_t ID, std::vector<uint8_t>& Rec, std::vector<uint8_t>& Bookmark) {
    ASSERT_TRUE(FindRow(*C, ID, Rec));
    Bookmark.assign(C->GetBookmarkSize(), 0);
    C->GetBookmark(Bookmark.data());
  }
  void Add(int32_t ID, const std::string& Name, const std::string& Blob, int32_t Expected) {
    std::vector<uint8_t> P = Params(ID, Name, Blob), Rec(C->RecordSize()), Bookmark(MaxKeySize);
    C->InitRecord(Rec.data());
    int32_t Added = -1;
    C->AddRecordBlock(Added, P.data(), Rec.data(), Bookmark.data());
    EXPECT_EQ(Added, Expected);
  }
  std::string Names() {
    std::string Out;
    std::vector<uint8_t> Rec(C->RecordSize());
    C->SetIndexName("ByID");
    C->SetToBegin();
    while (C->GetNextRecord(Rec.data()) == 0) Out += std::to_string(IntOf(Rec.data())) + TextOf(Rec.data()) + " ";
    return Out;
  }

  std::unique_ptr<TDataCursor> C, Other;
};

TEST_F(RecordBlocksTest, AddReportsEachRecordAndAKeyViolation) {
  const std::string Blob = "a BLOB value", Empty;
  std::vector<TResult> Results;
  std::vector<std::vector<uint8_t>> Bookmarks;
  for (auto [ID, Name] : {std::pair(1, "one"), std::pair(2, "two"), std::pair(1, "again"), std::pair(3, "three")}) {
    std::vector<uint8_t> P = Params(ID, Name, ID == 2 ? Empty : Blob), Rec(C->RecordSize());
    std::vector<uint8_t> Bookmark(C->GetBookmarkSize(), 0);
    C->InitRecord(Rec.data());
    int32_t Added = -1;
    C->AddRecordBlock(Added, P.data(), Rec.data(), Bookmark.data());
    EXPECT_EQ(Added, ID == 1 && std::string(Name) == "again" ? 0 : 1);
    Results.push_back(ResultOf(Rec));
    Bookmarks.push_back(Bookmark);
  }
  EXPECT_EQ(Results, (std::vector<TResult>{{0, 1}, {0, 2}, {2, QORVEL_KEYVIOL}, {0, 3}}));
  EXPECT_EQ(Names(), "1one 2two 3three ");
  // The bookmark names the record written; the BLOB holds the value, an
  // empty one for a length of 0.
  std::vector<uint8_t> Rec(C->RecordSize());
  ASSERT_TRUE(C->SetToBookmark(Bookmarks[1].data(), false, false));
  ASSERT_EQ(C->GetCurrentRecord(Rec.data(), false), 0);
  EXPECT_EQ(IntOf(Rec.data()), 2);
  EXPECT_TRUE(ReadBlob(*C, Rec).empty());
  ASSERT_TRUE(FindRow(*C, 3, Rec));
  EXPECT_EQ(ReadBlob(*C, Rec), std::vector<uint8_t>(Blob.begin(), Blob.end()));
}

TEST_F(RecordBlocksTest, UpdateRefusesAChangedRecordAndAMissingOne) {
  const std::string Blob = "v";
  Add(1, "one", Blob, 1);
  Add(2, "two", Blob, 1);
  std::vector<uint8_t> Rec, Bookmark, Rec2, Bookmark2;
  Read(1, Rec, Bookmark);
  Read(2, Rec2, Bookmark2);
  // Another cursor changes record 1 after the client read it.
  ASSERT_TRUE(ModifyRow(*Other, 1, 7));
  std::vector<uint8_t> P = Params(1, "uno", Blob);
  int32_t Updated = -1;
  std::vector<uint8_t> Stale = Rec;
  C->UpdateRecordBlock(Updated, P.data(), Stale.data(), Bookmark.data());
  EXPECT_EQ(Updated, 0);
  EXPECT_EQ(ResultOf(Stale), (TResult{2, QORVEL_KEYORRECDELETED}));
  // The record stays as the other cursor left it, and unlocked.
  EXPECT_EQ(Names(), "1v7 2two ");
  ASSERT_TRUE(FindRow(*Other, 1, Rec));
  EXPECT_NO_THROW(Other->LockRecord(Other->GetPhysicalRecordNumber()));
  Other->UnlockRecord(Other->GetPhysicalRecordNumber(), false);

  // Read again, the update goes through and moves the bookmark with it.
  Read(1, Rec, Bookmark);
  C->UpdateRecordBlock(Updated, P.data(), Rec.data(), Bookmark.data());
  EXPECT_EQ(Updated, 1);
  EXPECT_EQ(ResultOf(Rec).Status, 0);
  EXPECT_EQ(Names(), "1uno 2two ");

  // A record deleted meanwhile: not found, the buffer cleared.
  ASSERT_TRUE(DeleteRow(*Other, 2));
  C->UpdateRecordBlock(Updated, P.data(), Rec2.data(), Bookmark2.data());
  EXPECT_EQ(Updated, 0);
  EXPECT_EQ(ResultOf(Rec2), (TResult{1, QORVEL_KEYORRECDELETED}));
  EXPECT_EQ(IntOf(Rec2.data()), 0);
  EXPECT_EQ(Rec2[IntOffset], 0);
}

TEST_F(RecordBlocksTest, DeleteGoesOnPastAFailedRecord) {
  for (int32_t ID = 1; ID <= 4; ++ID) Add(ID, "n" + std::to_string(ID), "", 1);
  const size_t RecSize = C->RecordSize();
  std::vector<uint8_t> Records, Bookmarks;
  for (int32_t ID = 1; ID <= 4; ++ID) {
    std::vector<uint8_t> Rec, Bookmark;
    Read(ID, Rec, Bookmark);
    Records.insert(Records.end(), Rec.begin(), Rec.end());
    Bookmarks.insert(Bookmarks.end(), Bookmark.begin(), Bookmark.end());
  }
  // Record 2 changed since the client read it, record 3 is gone.
  ASSERT_TRUE(ModifyRow(*Other, 2, 9));
  ASSERT_TRUE(DeleteRow(*Other, 3));
  int32_t Deleted = -1;
  C->DeleteRecordBlock(4, Deleted, Records.data(), Bookmarks.data());
  EXPECT_EQ(Deleted, 2);
  std::vector<TResult> Results;
  for (size_t I = 0; I < 4; ++I)
    Results.push_back(ResultOf(std::vector<uint8_t>(Records.begin() + std::ptrdiff_t(I * RecSize),
                                                    Records.begin() + std::ptrdiff_t((I + 1) * RecSize))));
  EXPECT_EQ(Results[0].Status, 1);
  EXPECT_EQ(Results[1], (TResult{2, QORVEL_KEYORRECDELETED}));
  EXPECT_EQ(Results[2], (TResult{1, QORVEL_KEYORRECDELETED}));
  EXPECT_EQ(Results[3].Status, 1);
  EXPECT_EQ(Names().substr(0, 1), "2");
  EXPECT_EQ(C->GetRecordCount(), 1);
}

}  // namespace
}  // namespace qorvel
