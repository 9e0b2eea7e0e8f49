// The three table files at their edges: enciphered pages and blocks on
// disk, foreign stamps when an index or BLOB file opens, clearing back to the
// header, and the table-full limit of each file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "storage/blobbuffer.h"
#include "storage/page.h"
#include "tablefixture.h"

namespace qorvel {
namespace {

// CreateData must run before these helpers, since the index and BLOB files are built on the data
// file.
class TTableFileEdgeTest : public TTableFileTest {
protected:
  // The primary index takes position 0, so ByName becomes index 1, the one AddPage fills. Its
  // single key field is field 2, the name.
  void CreateIndexFile() {
    Index->CreateFile();
    Index->SetIndexDefinition(0, TIndexFile::AutoPrimaryIndex());
    TIndexDefinition ByName;
    ByName.IndexName = "ByName";
    ByName.KeySize = 16;
    ByName.KeyFieldCount = 1;
    ByName.KeyFields[0] = 2;
    Index->AddSecondaryIndex(ByName);
    Index->WriteHeader(true);
    Index->WriteIndexes(true);
    Index->InitializeBuffers();
  }
  void CreateBlobFile() {
    Blob->CreateFile();
    Blob->WriteHeader(true);
    Blob->InitializeBuffers();
  }
  // A new root page of index 1 holding one key of sixteen 'k'.
  void AddPage() {
    // Asking for the next free page number gets a new page. InsertKey sets At to the key's
    // position, which SetRecordNumber then needs, and the root number is taken from the page
    // before Put gives it back.
    TPage* Page = Get<TPage>(*Index, Index->GetNextFreePageNumber(), 1);
    Page->SetPageType(PageTypeRootLeaf);
    std::vector<uint8_t> Key(16, 'k');
    int32_t At = 0;
    Page->InsertKey(Key.data(), At);
    Page->SetRecordNumber(At, 1);
    Index->SetRootPageNumber(1, Page->Number());
    Put(*Index, Page);
    Index->FlushBuffers();
    // The header is written as well because the root page number must be found again when the file
    // is reopened.
    Index->WriteHeader(false);
  }
  static bool Holds(const std::vector<uint8_t>& Bytes, const std::string& Text) {
    return std::search(Bytes.begin(), Bytes.end(), Text.begin(), Text.end()) != Bytes.end();
  }
  // The code a fresh block of the file raises (0 when it is granted).
  uint16_t NewBlockError(TBufferedFile& File, int32_t Number) {
    // A granted block goes straight back to the cache, so the check leaves none in use.
    return ErrorOf([&] {
      TBuffer* Buffer = nullptr;
      File.GetBuffer(nullptr, 0, Number, false, ReadAheadNone, Buffer);
      if (Buffer != nullptr) File.PutBuffer(Buffer);
    });
  }
};

TEST_F(TTableFileEdgeTest, EncryptedIndexPagesAndBlobBlocksAreEncipheredOnDisk) {
  // The plain run shows that the search does find the text on disk; without it, a miss in the
  // enciphered run would prove little. It also has to come first, as CreateData sets a password
  // but doesn't take one away.
  for (bool Encrypted : {false, true}) {
    SCOPED_TRACE(Encrypted);
    CreateData(1024, 512, Encrypted ? "secret" : "");
    CreateIndexFile();
    AddPage();
    CreateBlobFile();
    // At 512 bytes a block, 1500 bytes need at least three blocks, so the chain is followed across
    // blocks as well.
    std::vector<uint8_t> Value(1500);
    for (size_t I = 0; I < Value.size(); ++I) Value[I] = static_cast<uint8_t>("BLOBDATA"[I % 8]);
    TBlobBlocks Blocks(*Blob, nullptr);
    // Starts at 0 for a new chain; the number WriteBlobChain leaves here is where the read below
    // begins.
    int32_t First = 0;
    WriteBlobChain(Blocks, First, 5, Value.data(), static_cast<int32_t>(Value.size()));
    Blob->FlushBuffers();
    Blob->WriteHeader(false);

    EXPECT_EQ(Holds(FileBytes(*Index), std::string(16, 'k')), !Encrypted);
    EXPECT_EQ(Holds(FileBytes(*Blob), "BLOBDATABLOBDATA"), !Encrypted);

    // Read back through fresh caches: deciphered as they were written.
    Index->CloseFile();
    Index->OpenFile();
    TPage* Page = Get<TPage>(*Index, Index->GetRootPageNumber(1), 1);
    ASSERT_EQ(Page->GetNumberOfKeys(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Page->GetKey(1)), 16), std::string(16, 'k'));
    Put(*Index, Page);
    Blob->CloseFile();
    Blob->OpenFile();
    TBlobBlocks Again(*Blob, nullptr);
    std::vector<uint8_t> Back;
    ReadBlobChain(Again, First, 5, Back);
    EXPECT_EQ(Back, Value);
    // All three files are closed because the next round creates them again under the same names.
    Blob->CloseFile();
    Index->CloseFile();
    Data->CloseFile();
  }
}

TEST_F(TTableFileEdgeTest, IndexAndBlobFilesRefuseForeignStamps) {
  CreateData();
  CreateIndexFile();
  CreateBlobFile();
  Index->CloseFile();
  Blob->CloseFile();
  uint8_t Foreign[16];
  MD5DigestBytes(MD5String("another engine"), Foreign);
  // Both files keep their version at byte 8 and their signature in the 16 bytes from 9, so one
  // loop serves both.
  for (TBufferedFile* File : {static_cast<TBufferedFile*>(Index.get()), static_cast<TBufferedFile*>(Blob.get())}) {
    const std::string Name = File->FileName();
    SCOPED_TRACE(Name);
    // An older version, 5, and an unknown later one, 9, are refused with different codes.
    uint8_t Version = 5;
    Patch(Name, 8, &Version, 1);
    EXPECT_EQ(ErrorOf([&] { File->OpenFile(); }), QORVEL_OLDVERSION);
    // A refused open must leave the file closed, as the next Patch writes to it on disk.
    EXPECT_FALSE(File->IsOpen());
    Version = 9;
    Patch(Name, 8, &Version, 1);
    EXPECT_EQ(ErrorOf([&] { File->OpenFile(); }), QORVEL_BADSIGNATURE);
    // With the version put back to 6 the file opens again, which shows that the version byte alone
    // caused the refusals.
    Version = 6;
    Patch(Name, 8, &Version, 1);
    EXPECT_EQ(ErrorOf([&] { File->OpenFile(); }), 0);
    File->CloseFile();
    // The foreign signature comes last, since nothing restores the right one afterwards.
    Patch(Name, 9, Foreign, 16);
    EXPECT_EQ(ErrorOf([&] { File->OpenFile(); }), QORVEL_BADSIGNATURE);
    EXPECT_FALSE(File->IsOpen());
  }
}

TEST_F(TTableFileEdgeTest, ClearingCutsIndexAndBlobFilesBackToTheirHeaders) {
  CreateData();
  CreateIndexFile();
  AddPage();
  // One page of 1024 bytes behind the header.
  ASSERT_EQ(Index->GetSize(), IndexFileHeaderSize + 1024);
  Index->ClearHeader();
  EXPECT_EQ(Index->GetSize(), IndexFileHeaderSize);
  // Clearing drops the pages but keeps the definitions: numbering starts at 1 again, the root is 0
  // for no page, and ByName still exists.
  EXPECT_EQ(Index->GetNextFreePageNumber(), 1);
  EXPECT_EQ(Index->GetRootPageNumber(1), 0);
  EXPECT_TRUE(Index->IndexExists("ByName"));
  EXPECT_TRUE(Settings->FWrittenTo);

  CreateBlobFile();
  TBlobBlocks Blocks(*Blob, nullptr);
  int32_t First = 0;
  std::vector<uint8_t> Value(1500, 'v');
  WriteBlobChain(Blocks, First, 5, Value.data(), static_cast<int32_t>(Value.size()));
  Blob->FlushBuffers();
  ASSERT_GT(Blob->GetSize(), BlobHeaderSize);
  Blob->ClearHeader();
  EXPECT_EQ(Blob->GetSize(), BlobHeaderSize);
  EXPECT_EQ(Blob->GetNextFreeBlockNumber(), 1);
  EXPECT_EQ(Blob->GetIOBlocksUsed(), 0);
}

TEST_F(TTableFileEdgeTest, EachFileIsFullAtItsLimit) {
  CreateData();
  CreateIndexFile();
  CreateBlobFile();
  TDataEngine* E = DataEngine();

  // Records: the count limit, and the size limit.
  EXPECT_EQ(NewBlockError(*Data, 1), 0);
  // Record 1 reaches the limit of one record, so record 2 is refused. The count limit is then
  // raised again to leave the size limit as the cause of the next refusal.
  E->FMaximumNumRecords = 1;
  EXPECT_EQ(NewBlockError(*Data, 2), QORVEL_TABLEFULL);
  E->FMaximumNumRecords = 200000000;
  // One byte less than the header and one record, so record 2 would begin past the limit.
  E->FMaximumFileSize = Data->GetHeaderSize() + Data->GetRecordLength() - 1;
  EXPECT_EQ(NewBlockError(*Data, 2), QORVEL_TABLEFULL);

  // Pages and blocks: the size limit.
  E->FMaximumFileSize = IndexFileHeaderSize + 1024 - 1;
  EXPECT_EQ(NewBlockError(*Index, 1), 0);
  EXPECT_EQ(NewBlockError(*Index, 2), QORVEL_TABLEFULL);
  E->FMaximumFileSize = BlobHeaderSize + 512 - 1;
  EXPECT_EQ(NewBlockError(*Blob, 1), 0);
  EXPECT_EQ(NewBlockError(*Blob, 2), QORVEL_TABLEFULL);
  // The error names the table.
  try {
    // Called directly because ErrorOf hands back just the code, and the table name is wanted here.
    TBuffer* Buffer = nullptr;
    Blob->GetBuffer(nullptr, 0, 2, false, ReadAheadNone, Buffer);
    ADD_FAILURE() << "no error";
  } catch (const EQORVELEngineError& Error) {
    EXPECT_EQ(Error.ErrorTableName, "customer");
  }
  // Puts back the value from SetUp, so that nothing later runs under the tiny limit.
  E->FMaximumFileSize = 4000000000LL;
}

}  // namespace
}  // namespace qorvel
