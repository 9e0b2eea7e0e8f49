#include <gtest/gtest.h>

#include <climits>

#include "engine/errors.h"
#include "storage/page.h"
#include "tablefixture.h"

namespace qorvel {
namespace {

class THeaderCheckTest : public TTableFileTest {
protected:
  void CreateAll() {
    CreateData();
    Index->CreateFile();
    Index->SetIndexDefinition(0, TIndexFile::AutoPrimaryIndex());
    Index->WriteHeader(true);
    Index->WriteIndexes(true);
    Index->InitializeBuffers();
    Blob->CreateFile();
    Blob->WriteHeader(true);
    Blob->InitializeBuffers();
  }
};

// The count of blocks in use comes from the header: a count below one is
// damage, never a negative number of blocks (nor an overflow below zero).
TEST_F(THeaderCheckTest, BlockCountsBelowOneAreRefused) {
  CreateAll();
  Data->CloseFile();
  Index->CloseFile();
  Blob->CloseFile();
  for (int32_t Bad : {0, -5, INT_MIN}) {
    SCOPED_TRACE(Bad);
    Patch(Dir + "customer.dat", 29, &Bad, 4);
    EXPECT_EQ(ErrorOf([&] { Data->OpenFile(); }), QORVEL_HEADERCORRUPT);
    EXPECT_FALSE(Data->IsOpen());
    Patch(Dir + "customer.idx", 29, &Bad, 4);
    Patch(Dir + "customer.blb", 29, &Bad, 4);
  }
  int32_t One = 1;
  Patch(Dir + "customer.dat", 29, &One, 4);
  Data->OpenFile();
  EXPECT_EQ(ErrorOf([&] { Index->OpenFile(); }), QORVEL_HEADERCORRUPT);
  EXPECT_EQ(ErrorOf([&] { Blob->OpenFile(); }), QORVEL_HEADERCORRUPT);

  // Another process that writes such a header is seen at the change check.
  Patch(Dir + "customer.idx", 29, &One, 4);
  Index->OpenFile();
  int32_t Bad = INT_MIN;
  Patch(Dir + "customer.idx", 29, &Bad, 4);
  EXPECT_EQ(ErrorOf([&] { Index->CheckForChanges(); }), QORVEL_HEADERCORRUPT);
  EXPECT_EQ(Index->GetIOBlocksUsed(), 0);
}

// A stored field must lie inside the record; its offset and size are
// trusted by every later read of the field.
TEST_F(THeaderCheckTest, FieldOutsideTheRecordIsRefused) {
  CreateAll();
  Data->CloseFile();
  const struct {
    int32_t Field;  // 0-based position of the definition
    uint16_t Offset;
  } Cases[] = {{0, 24}, {2, 48}, {1, 65535}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Offset);
    const int64_t At = 512 + int64_t{768} * C.Field + 172;
    uint16_t Saved = 0;
    {
      TEngineFile Raw;
      Raw.SetFileName(Dir + "customer.dat");
      Raw.OpenFile();
      Raw.ReadAt(At, &Saved, 2);
      Raw.CloseFile();
    }
    Patch(Dir + "customer.dat", At, &C.Offset, 2);
    EXPECT_EQ(ErrorOf([&] { Data->OpenFile(); }), QORVEL_HEADERCORRUPT);
    EXPECT_FALSE(Data->IsOpen());
    Patch(Dir + "customer.dat", At, &Saved, 2);
  }
  Data->OpenFile();
  EXPECT_EQ(Data->GetFieldDefinitionByPos(3)->Offset, 42);
}

// The page size of the index file comes from the data file's header; a size
// outside the limits would size every page buffer and read by it.
TEST_F(THeaderCheckTest, IndexPageSizeOutsideLimitsIsRefused) {
  CreateAll();
  Index->CloseFile();
  for (int32_t Size : {0, 512, 16385, 0x40000000}) {
    SCOPED_TRACE(Size);
    Data->FHeader.IndexPageSize = Size;
    EXPECT_EQ(ErrorOf([&] { Index->OpenFile(); }), QORVEL_HEADERCORRUPT);
    EXPECT_FALSE(Index->IsOpen());
  }
  Data->FHeader.IndexPageSize = 1024;
  Index->OpenFile();
}

// A page that fails its check must fail every time it is asked for, not be
// left in the cache as an empty page that a second request takes as good.
TEST_F(THeaderCheckTest, DamagedPageStaysAnError) {
  CreateAll();
  TPage* Page = Get<TPage>(*Index, 1, 0);
  Page->SetPageType(PageTypeRootLeaf);
  uint8_t Key[5] = {1, 0, 0, 0, 1};
  int32_t At = 0;
  Page->InsertKey(Key, At);
  Page->SetRecordNumber(At, 1);
  Put(*Index, Page);
  Index->FlushBuffers();
  Index->WriteHeader(false);
  Index->CloseFile();
  uint16_t Keys = 60000;
  Patch(Dir + "customer.idx", IndexFileHeaderSize + 1, &Keys, 2);
  Index->OpenFile();
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    SCOPED_TRACE(Attempt);
    TBuffer* Buffer = nullptr;
    EXPECT_EQ(ErrorOf([&] { Index->GetBuffer(nullptr, 0, 1, false, ReadAheadNone, Buffer); }), QORVEL_INDEXCORRUPT);
  }
  EXPECT_EQ(Index->BufferCount(), 0);
}

}  // namespace
}  // namespace qorvel
