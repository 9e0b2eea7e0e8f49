// Blocks read past the cache: the bytes the cache reads of them, plain or
// deciphered, in runs of the length asked for or the whole file at once;
// never a block the cache holds (it may be newer than the file) nor one
// past the limit.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "maintenance/tablefiles.h"
#include "maintenance/tests/maintenancefixture.h"
#include "storage/blobfile.h"

namespace qorvel {
namespace {

class UncachedBlocksTest : public TMaintenanceTest {};

TEST_F(UncachedBlocksTest, GiveWhatTheCacheReads) {
  for (const bool Encrypted : {false, true}) {
    {
      SCOPED_TRACE(Encrypted ? "encrypted" : "plain");
      if (Encrypted)
        CreateSealedTable("t", 40);
      else
        CreateWornTable("t", 40);
      std::unique_ptr<TDataCursor> C(NewCursor(Db, "t", true));
      TDataTable* T = TDataCursorTestPeer::DataTable(*C);
      const int32_t Limit = T->BlobFile().GetIOBlocksUsed();
      ASSERT_GT(Limit, 8);
      TUncachedBlocks Blocks(T->BlobFile(), *T, Encrypted, BlockSize, Limit);
      // Out of order, as a rebuild meets the values, in short runs.
      std::vector<int32_t> Order;
      for (int32_t I = 0; I < Limit; ++I) Order.push_back((I * 7) % Limit + 1);
      std::vector<std::vector<uint8_t>> Read(size_t(Limit) + 1);
      for (const int32_t N : Order) {
        const uint8_t* Bytes = Blocks.Block(N, 3);
        ASSERT_NE(Bytes, nullptr) << N;
        Read[size_t(N)].assign(Bytes, Bytes + BlockSize);
      }
      EXPECT_EQ(Blocks.Block(Limit + 1), nullptr);
      EXPECT_EQ(Blocks.Block(0), nullptr);
      for (int32_t N = 1; N <= Limit; ++N) {
        TBlock* B = nullptr;
        ASSERT_TRUE(T->GetBlock(nullptr, N, false, ReadAheadNone, B));
        TBlockHeader Header;
        LoadRecord(Header, Read[size_t(N)].data());
        EXPECT_EQ(std::memcmp(&Header, &B->FHeader, sizeof(Header)), 0) << N;
        EXPECT_EQ(std::memcmp(Read[size_t(N)].data() + BlockHeaderSize, B->Data(), size_t(B->DataSize())), 0) << N;
        T->PutBlock(B);
        // Cached now: the cache's copy is the one to use.
        EXPECT_EQ(Blocks.Block(N), nullptr) << N;
      }
      C->CloseCursor(false);
      Db->DeleteDataTable("t");
    }
  }
}

}  // namespace
}  // namespace qorvel
