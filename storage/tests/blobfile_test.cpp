#include <gtest/gtest.h>

#include <map>

#include "engine/errors.h"
#include "storage/blobbuffer.h"
#include "tablefixture.h"

namespace qorvel {
namespace {

class TBlobFileTest : public TTableFileTest {
protected:
  void SetUp() override {
    TTableFileTest::SetUp();
    CreateData();  // block size 512: 494 bytes of data per block
    Blob->CreateFile();
    Blob->WriteHeader(true);
    Blob->InitializeBuffers();
    Blocks = std::make_unique<TBlobBlocks>(*Blob, nullptr);
    Notes = Data->GetFieldDefinitionByPos(3);
  }
  std::vector<uint8_t> Value(int32_t Size) {
    std::vector<uint8_t> Bytes(static_cast<size_t>(Size));
    for (int32_t I = 0; I < Size; ++I) Bytes[static_cast<size_t>(I)] = static_cast<uint8_t>(I * 7 + I / 300);
    return Bytes;
  }
  // Writes a value uncompressed into a new chain; its first block.
  int32_t Store(const std::vector<uint8_t>& Bytes, int32_t Signature) {
    int32_t First = 0;
    WriteBlobChain(*Blocks, First, Signature, Bytes.data(), static_cast<int32_t>(Bytes.size()));
    return First;
  }
  void Edit(int32_t Number, const std::function<void(TBlock&)>& Change) {
    TBlock* Block = Blocks->GetBlock(Number, 0);
    Change(*Block);
    Block->SetDirty(true);
    Blocks->PutBlock(Block);
  }

  std::unique_ptr<TBlobBlocks> Blocks;
  TFieldDefinition* Notes = nullptr;
};

TEST_F(TBlobFileTest, NewFileBytes) {
  EXPECT_EQ(Blob->GetSize(), 512);
  std::vector<uint8_t> Bytes = FileBytes(*Blob);
  EXPECT_EQ(Bytes[8], 6);
  EXPECT_EQ(Bytes[29], 1);  // NextEndingBlock
  EXPECT_TRUE(Blob->CheckBlockNumber(0));
  EXPECT_FALSE(Blob->CheckBlockNumber(1));
  Blob->CloseFile();
  Blob->OpenFile();
  EXPECT_EQ(Blob->GetNextFreeBlockNumber(), 1);
}

TEST_F(TBlobFileTest, ChainsAcrossBlocks) {
  for (int32_t Size : {0, 494, 495, 1500}) {
    SCOPED_TRACE(Size);
    const int32_t Before = Blob->GetNextEndingBlock();
    const auto Bytes = Value(Size);
    const int32_t First = Store(Bytes, 40 + Size);
    const int32_t Count = Size == 0 ? 1 : (Size + 493) / 494;
    EXPECT_EQ(Blob->GetNextEndingBlock() - Before, Count);
    std::vector<uint8_t> Back;
    ASSERT_TRUE(ReadBlobChain(*Blocks, First, 40 + Size, Back));
    EXPECT_EQ(Back, Bytes);
    // Another signature means the record changed since it was read.
    EXPECT_FALSE(ReadBlobChain(*Blocks, First, 41 + Size, Back));
  }
  Blob->FlushBuffers();
  EXPECT_EQ(Blob->GetSize(), 512 + 512 * (1 + 1 + 2 + 4));
  // Block 3 (the 495-byte value's first) at 512 + 2 x 512: header, then data.
  std::vector<uint8_t> Bytes = FileBytes(*Blob);
  int32_t Next, Total;
  std::memcpy(&Next, &Bytes[512 + 2 * 512 + 4], 4);
  std::memcpy(&Total, &Bytes[512 + 2 * 512 + 14], 4);
  EXPECT_EQ(Next, 4);
  EXPECT_EQ(Total, 495);
}

TEST_F(TBlobFileTest, RewriteReusesAndCutsTheChain) {
  int32_t First = Store(Value(1500), 1);
  const int32_t Ending = Blob->GetNextEndingBlock();
  const auto Shorter = Value(600);
  int32_t Again = First;
  int32_t Rest = WriteBlobChain(*Blocks, Again, 2, Shorter.data(), 600);
  EXPECT_EQ(Again, First);
  EXPECT_EQ(Rest, First + 2);  // the third and fourth blocks are no longer used
  EXPECT_EQ(Blob->GetNextEndingBlock(), Ending);
  std::vector<uint8_t> Back;
  ASSERT_TRUE(ReadBlobChain(*Blocks, First, 2, Back));
  EXPECT_EQ(Back, Shorter);
  // Freed blocks are taken again from the free chain.
  Blob->SetNextFreeBlockNumber(Rest);
  int32_t New = Store(Value(100), 3);
  EXPECT_EQ(New, Rest);
  EXPECT_EQ(Blob->GetNextFreeBlockNumber(), Rest + 1);
}

TEST_F(TBlobFileTest, CompressedValues) {
  TBlobBuffer Buffer(nullptr);
  Buffer.FFieldDefinition = Notes;
  Buffer.FSignature = 9;
  const std::string Text(5000, 'x');
  Buffer.SetSize(5000);
  std::memcpy(Buffer.Data(), Text.data(), 5000);
  Buffer.WriteToBlocks(*Blocks);
  EXPECT_EQ(Buffer.Size(), 5000);  // the open value stays uncompressed
  EXPECT_EQ(Blob->GetNextEndingBlock(), 2);  // 5000 bytes compress into one block
  std::vector<uint8_t> Stored;
  ASSERT_TRUE(ReadBlobChain(*Blocks, Buffer.FBlockNumber, 9, Stored));
  EXPECT_LT(Stored.size(), 100u);

  TBlobBuffer Back(nullptr);
  Back.FFieldDefinition = Notes;
  Back.FSignature = 9;
  Back.FBlockNumber = Buffer.FBlockNumber;
  ASSERT_TRUE(Back.ReadFromBlocks(*Blocks));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Back.Data()), Back.Size()), Text);

  // Emptied: the first block stays, with total length 0.
  Back.SetSize(0);
  Back.WriteToBlocks(*Blocks);
  EXPECT_EQ(Back.FBlockNumber, Buffer.FBlockNumber);
  Back.SetSize(10);
  ASSERT_TRUE(Back.ReadFromBlocks(*Blocks));
  EXPECT_EQ(Back.Size(), 0);

  Buffer.SaveBuffer();
  Buffer.SetSize(3);
  Buffer.SaveBuffer();
  EXPECT_EQ(Buffer.FOldSize, 3);
  EXPECT_EQ(Buffer.FOldBuffer.size(), 3u);
}

TEST_F(TBlobFileTest, DamagedChainsRaise) {
  // Each case damages a fresh chain of four blocks, F to F + 3.
  struct TCase {
    const char* What;
    std::function<void(int32_t F)> Damage;
    uint16_t Code;
  } Cases[] = {
      {"a total length beyond the file", [&](int32_t F) { Edit(F, [](TBlock& B) { B.FHeader.TotalLength = 0x7FFFFFFF; }); },
       QORVEL_MEMOCORRUPT},
      {"a negative total length", [&](int32_t F) { Edit(F, [](TBlock& B) { B.FHeader.TotalLength = -1; }); },
       QORVEL_MEMOCORRUPT},
      {"a next block beyond the file", [&](int32_t F) { Edit(F + 1, [](TBlock& B) { B.FHeader.NextNumber = 999; }); },
       QORVEL_MEMOCORRUPT},
      {"a cycle of empty blocks",
       [&](int32_t F) {
         Edit(F + 1, [](TBlock& B) { B.FHeader.Length = 0; });
         Edit(F + 2, [F](TBlock& B) {
           B.FHeader.Length = 0;
           B.FHeader.NextNumber = F + 1;
         });
       },
       QORVEL_MEMOCORRUPT},
      {"a length past the data area", [&](int32_t F) { Edit(F + 1, [](TBlock& B) { B.FHeader.Length = 600; }); },
       QORVEL_MEMOCORRUPT},
      {"a chain that ends early", [&](int32_t F) { Edit(F + 2, [](TBlock& B) { B.FHeader.NextNumber = 0; }); },
       QORVEL_ENDOFBLOB},
  };
  for (const TCase& C : Cases) {
    const int32_t First = Store(Value(1500), 5);
    C.Damage(First);
    std::vector<uint8_t> Back;
    EXPECT_EQ(ErrorOf([&] { ReadBlobChain(*Blocks, First, 5, Back); }), C.Code) << C.What;
    EXPECT_TRUE(Back.empty());
  }
  // The same damage in a long chain that is read from the file past the
  // cache, in runs of blocks.
  for (const TCase& C : Cases) {
    const int32_t First = Store(Value(5000), 5);
    C.Damage(First);
    Blob->FlushBuffers();
    Blob->FreeBuffers();
    TBlobBytes Back;
    EXPECT_EQ(ErrorOf([&] { ReadBlobChain(*Blocks, First, 5, Back, Blob->GetSize()); }), C.Code) << C.What;
    EXPECT_TRUE(Back.empty());
  }
  EXPECT_EQ(ErrorOf([&] {
              std::vector<uint8_t> Back;
              ReadBlobChain(*Blocks, 1000, 5, Back);
            }),
            QORVEL_MEMOCORRUPT);
}

// A header whose block count is far out of range (a foreign file's, before
// the stamp check refuses it) gives no block and no arithmetic overflow.
TEST_F(TBlobFileTest, OutOfRangeBlockCountsUseNoBlock) {
  for (int32_t Count : {INT32_MIN, -1, 0, INT32_MAX}) {
    SCOPED_TRACE(Count);
    Blob->FHeader.NextEndingBlock = Count;
    EXPECT_EQ(Blob->GetIOBlocksUsed(), Count > 0 ? Count - 1 : 0);
    EXPECT_EQ(ErrorOf([&] { Blocks->GetBlock(0, 0); }), QORVEL_MEMOCORRUPT);
    if (Count <= 0) {
      EXPECT_EQ(ErrorOf([&] { Blocks->GetBlock(2, 0); }), QORVEL_MEMOCORRUPT);
    }
  }
  Blob->FHeader.NextEndingBlock = 1;
}

TEST_F(TBlobFileTest, BlockTransfersStayInsideTheDataArea) {
  Store(Value(10), 1);
  TBlock* Block = Blocks->GetBlock(1, 0);
  uint8_t Out[600];
  EXPECT_EQ(ErrorOf([&] { Block->GetBlockData(0, 495, Out); }), QORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(Block->GetBlockData(0, 494, Out), 10);
  EXPECT_EQ(ErrorOf([&] { Block->GetBlockData(490, 10, Out); }), QORVEL_MEMOCORRUPT);
  EXPECT_EQ(ErrorOf([&] { Block->PutBlockData(400, 100, Out); }), QORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(ErrorOf([&] { Block->TruncateBlockData(494); }), QORVEL_INVALIDBLOBLEN);
  Block->TruncateBlockData(4);
  EXPECT_EQ(Block->GetLength(), 4);
  Blocks->PutBlock(Block);
}

// A chain read past the cache gives what the cache would: in runs where its
// blocks follow each other in the file, block by block where it jumps, and
// from the cache for every block the cache holds (a changed one holds bytes
// the file does not have yet).
TEST_F(TBlobFileTest, ChainsReadPastTheCacheAsThroughIt) {
  const std::vector<uint8_t> Long = Value(5000), Short = Value(20);
  const int32_t A = Store(Long, 1);
  const int32_t B = Store(Short, 2);
  // A chain that jumps: its blocks come from a free chain that runs through
  // the second half of twenty blocks, then the first.
  const int32_t X = Store(Value(20 * 494), 3);
  for (int32_t K = 0; K < 20; ++K)
    Edit(X + K, [&](TBlock& Block) {
      Block.FHeader.NextNumber = K == 19 ? X : K == 9 ? 0 : X + K + 1;
    });
  Blob->SetNextFreeBlockNumber(X + 10);
  std::vector<uint8_t> Jumping = Value(20 * 494);
  Jumping[0] = 77;
  const int32_t J = Store(Jumping, 4);
  ASSERT_EQ(J, X + 10);
  ASSERT_EQ(Blob->FHeader.NextFreeBlock, 0);
  auto ReadBack = [&](int32_t First, int32_t Signature) {
    TBlobBytes Back;
    EXPECT_TRUE(ReadBlobChain(*Blocks, First, Signature, Back, Blob->GetSize()));
    return std::vector<uint8_t>(Back.begin(), Back.end());
  };
  auto Uncached = [&] {
    Blob->FlushBuffers();
    Blob->FreeBuffers();
  };
  Uncached();
  EXPECT_EQ(ReadBack(A, 1), Long);
  // Only the first block came through the cache.
  EXPECT_EQ(Blob->BufferCount(), 1);
  EXPECT_EQ(ReadBack(B, 2), Short);
  EXPECT_EQ(ReadBack(J, 4), Jumping);
  // A cached block in the middle of a run, and a changed one not written.
  Uncached();
  TBlock* Held = Blocks->GetBlock(A + 5, 0);
  Blocks->PutBlock(Held);
  std::vector<uint8_t> Changed = Long;
  Changed[8 * 494 + 3] = 200;
  Edit(A + 8, [](TBlock& Block) { Block.Data()[3] = 200; });
  EXPECT_EQ(ReadBack(A, 1), Changed);
  EXPECT_EQ(ReadBack(J, 4), Jumping);
}

// The set a chain walk keeps of the blocks it met: every number once, also
// past the size it was made for, whatever the order they come in.
TEST(TBlockNumberSetTest, FindsEveryNumberMetTwice) {
  for (size_t Expected : {size_t(0), size_t(3), size_t(5000)}) {
    TBlockNumberSet Set(Expected);
    for (int32_t N = 1; N <= 3000; ++N) ASSERT_TRUE(Set.Insert(N * 7919 % 100003 + 1)) << N;
    for (int32_t N = 1; N <= 3000; ++N) EXPECT_FALSE(Set.Insert(N * 7919 % 100003 + 1)) << N;
    EXPECT_TRUE(Set.Contains(7919 % 100003 + 1));
    EXPECT_FALSE(Set.Contains(2));
    EXPECT_TRUE(Set.Insert(2));
  }
}

}  // namespace
}  // namespace qorvel
