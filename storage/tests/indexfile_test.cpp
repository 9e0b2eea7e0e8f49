/*
 * Tests the index file through its raw bytes and its reopened state. The fixture builds a data
 * table and an index file with a primary slot, one secondary index and a text index. The tests
 * then check the plain on-disk layout, the encrypted form, the rules for accepting new indexes,
 * and how slots move on deletion. Expected offsets are written as literals, so a change of the
 * disk format shows up here.
 */
#include <gtest/gtest.h>

#include "engine/errors.h"
#include "storage/page.h"
#include "tablefixture.h"

namespace qorvel {
namespace {

// Builds a one-field, case-insensitive definition with a 16-byte key. Passing another Field lets a
// test aim at a column that cannot be indexed.
TIndexDefinition Secondary(const char* Name, uint16_t Field = 2) {
  TIndexDefinition D;
  D.IndexName = Name;
  D.KeySize = 12 + 4;
  D.KeyFieldCount = 1;
  D.KeyFields[0] = Field;
  D.KeyCaseInsensitive = 1;
  return D;
}

class TIndexFileTest : public TTableFileTest {
protected:
  void CreateIndex() {
    CreateData();
    Index->CreateFile();
    Index->SetIndexDefinition(0, TIndexFile::AutoPrimaryIndex());
    Index->AddSecondaryIndex(Secondary("ByName"));
    TIndexDefinition Text;
    Text.IndexName = "Sys Text";
    Text.KeySize = 68;
    Text.KeyCompressionType = 3;
    Text.NoKeyStatistics = 1;
    // The text index goes straight into its fixed slot, 31, instead of through AddSecondaryIndex,
    // so the index count stays 1.
    Index->SetIndexDefinition(TextIndexSlot, Text);
    Index->WriteHeader(true);
    Index->WriteIndexes(true);
    Index->InitializeBuffers();
  }
};

TEST_F(TIndexFileTest, NewFileBytesAndReopen) {
  CreateIndex();
  EXPECT_TRUE(Index->GetAutoPrimaryIndex());
  std::vector<uint8_t> Bytes = FileBytes(*Index);
  // 512 header bytes plus 32 slots of 768 bytes: 512 + 24576 = 25088. No page exists yet.
  ASSERT_EQ(Bytes.size(), 25088u);
  EXPECT_EQ(Bytes[8], 6);
  EXPECT_EQ(Bytes[29], 1);  // NextEndingPage
  EXPECT_EQ(Bytes[33], 1);  // IndexCount
  // Slot 0: empty name, key size 5, unique, RecordID.
  EXPECT_EQ(Bytes[512], 0);
  EXPECT_EQ(Bytes[512 + 61], 5);
  EXPECT_EQ(Bytes[512 + 128], 1);
  EXPECT_EQ(Bytes[512 + 259], 0xFF);
  EXPECT_EQ(Bytes[512 + 260], 0xFF);
  // Slot 1 at 512 + 768, slot 31 at 512 + 31 x 768.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&Bytes[512 + 768 + 1]), 6), "ByName");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&Bytes[512 + 31 * 768 + 1]), 8), "Sys Text");
  EXPECT_EQ(Bytes[512 + 31 * 768 + 129], 3);

  // A page appended after the definition area.
  TPage* Page = Get<TPage>(*Index, Index->GetNextFreePageNumber(), 1);
  Page->SetPageType(PageTypeRootLeaf);
  // Sixteen bytes, to match the KeySize that Secondary() sets for slot 1.
  std::vector<uint8_t> Key(16, 'k');
  int32_t At = 0;
  Page->InsertKey(Key.data(), At);
  Page->SetRecordNumber(At, 1);
  Index->SetRootPageNumber(1, Page->Number());
  Put(*Index, Page);
  Index->FlushBuffers();
  Index->WriteHeader(false);
  // One 1024-byte page now follows the definitions, which makes page 1 valid and page 2 out of
  // range in the checks after reopening.
  EXPECT_EQ(Index->GetSize(), 25088 + 1024);
  Index->CloseFile();

  Index->OpenFile();
  EXPECT_EQ(Index->GetIndexCount(), 1);
  EXPECT_TRUE(Index->IndexExists("BYNAME"));
  EXPECT_EQ(Index->GetIndexDefinition(31).KeySize, 68);
  EXPECT_EQ(Index->GetRootPageNumber(1), 1);
  TPage* Back = Get<TPage>(*Index, 1, 1);
  EXPECT_EQ(Back->GetNumberOfKeys(), 1);
  EXPECT_EQ(Back->GetRecordNumber(1), 1);
  Put(*Index, Back);
  EXPECT_TRUE(Index->CheckPageNumber(1));
  EXPECT_FALSE(Index->CheckPageNumber(2));
  Index->CloseFile();

  // Byte 33 holds the index count. 31 is one more than the 30 secondary slots, so opening must
  // fail.
  uint8_t Count = 31;
  Patch(Dir + "customer.idx", 33, &Count, 1);
  EXPECT_EQ(ErrorOf([&] { Index->OpenFile(); }), QORVEL_HEADERCORRUPT);
}

TEST_F(TIndexFileTest, EncryptedHeaderSlotsAndPages) {
  CreateData(1024, 512, "secret");
  Index->CreateFile();
  Index->AddSecondaryIndex(Secondary("ByName"));
  Index->WriteHeader(true);
  Index->WriteIndexes(true);
  const std::vector<uint8_t> Bytes = FileBytes(*Index);
  EXPECT_EQ(std::string(Bytes.begin(), Bytes.end()).find("ByName"), std::string::npos);
  // The same byte is 6 in the unencrypted file.
  EXPECT_NE(Bytes[8], 6);
  Index->CloseFile();
  Index->OpenFile();
  EXPECT_EQ(Index->GetIndexDefinition(1).IndexName.Str(), "ByName");
}

TEST_F(TIndexFileTest, AddingIndexes) {
  CreateIndex();
  struct TCase {
    TIndexDefinition Definition;
    // Expected error code; 0 means the index is accepted.
    uint16_t Code;
  } Cases[] = {
      {Secondary(""), QORVEL_INDEXNAMEREQUIRED},
      {Secondary("9Lives"), QORVEL_INVALIDINDEXNAME},
      {Secondary(" byname "), QORVEL_INVALIDINDEXNAME},  // a blank is no first character
      {Secondary("BYNAME "), QORVEL_INDEXEXISTS},
      {Secondary("ByNotes", 3), QORVEL_SEARCHCOLREQD},  // a BLOB field
      {Secondary("ByNothing", 44), QORVEL_SEARCHCOLREQD},
      {Secondary("_Hidden"), 0},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(ErrorOf([&] { Index->AddSecondaryIndex(C.Definition); }), C.Code) << C.Definition.IndexName.Str();
  // ByName and _Hidden: the refused definitions must leave the count alone.
  EXPECT_EQ(Index->GetIndexCount(), 2);

  // The name given here must be dropped and uniqueness forced on, since slot 0 holds an unnamed,
  // unique key. A second primary index is refused until the first is deleted, which brings the
  // automatic one back.
  TIndexDefinition Primary = Secondary("Ignored", 1);
  Primary.KeySize = 5;
  Index->AddPrimaryIndex(Primary);
  EXPECT_FALSE(Index->GetAutoPrimaryIndex());
  EXPECT_TRUE(Index->GetIndexDefinition(0).IndexName.Empty());
  EXPECT_EQ(Index->GetIndexDefinition(0).KeyUnique, 1);
  EXPECT_EQ(ErrorOf([&] { Index->AddPrimaryIndex(Primary); }), QORVEL_PRIMARYKEYREDEFINE);
  Index->DeleteIndex(0, false);
  EXPECT_TRUE(Index->GetAutoPrimaryIndex());
}

TEST_F(TIndexFileTest, DeletingShiftsSlotsWithTheirRoots) {
  CreateIndex();
  // Removing ByName frees slot 1, so that IxN lands in slot N with root 100 + N.
  Index->DeleteIndex(1, true);
  for (int I = 1; I <= MaxSecondaryIndexes; ++I) {
    Index->AddSecondaryIndex(Secondary(("Ix" + std::to_string(I)).c_str()));
    Index->SetRootPageNumber(I, 100 + I);
  }
  EXPECT_EQ(ErrorOf([&] { Index->AddSecondaryIndex(Secondary("OneTooMany")); }), QORVEL_INDEXLIMIT);
  Index->DeleteIndex(5, true);
  EXPECT_EQ(Index->GetIndexCount(), 29);
  // Slots above the deleted one move down by one, and their roots move with them: slot 5 now holds
  // Ix6 with root 106, slot 29 holds Ix30 with root 130, and slot 30 is cleared.
  for (int S = 5; S <= 29; ++S) {
    EXPECT_EQ(Index->GetIndexDefinition(S).IndexName.Str(), "Ix" + std::to_string(S + 1));
    EXPECT_EQ(Index->GetRootPageNumber(S), 100 + S + 1);
  }
  EXPECT_EQ(Index->GetRootPageNumber(30), 0);
  EXPECT_TRUE(Index->GetIndexDefinition(30).IndexName.Empty());
}

}  // namespace
}  // namespace qorvel
