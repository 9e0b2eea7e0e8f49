// BLOB values through a cursor: opened by handle, read, written, truncated,
// compressed and written back the way the record write path does, with
// values of every size around a block and a signature changed by another
// process.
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
#include "foundation/datatypes.h"
#include "foundation/md5.h"
#include "storage/blobbuffer.h"
#include "storage/blobfile.h"

namespace qorvel {
namespace {

// Field 1 an integer, field 2 a raw BLOB, field 3 a compressed BLOB.
constexpr uint16_t RawField = 2;
constexpr uint16_t PackedField = 3;
constexpr uint16_t RawOffset = 30;
constexpr uint16_t PackedOffset = 39;
constexpr int32_t BlockSize = 512;
constexpr int32_t DataArea = BlockSize - 18;

uint16_t Code(const std::function<void()>& F) {
  try {
    F();
  } catch (const EQORVELEngineError& E) {
    return E.ErrorCode;
  }
  return 0;
}

std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> V(Size);
  uint32_t X = Seed * 2654435761u + 1;
  for (size_t I = 0; I < Size; ++I) {
    X = X * 1103515245u + 12345u;
    // Half the bytes repeat so that compression has something to do.
    V[I] = (I / 64) % 2 == 0 ? uint8_t(X >> 16) : uint8_t(I / 64);
  }
  return V;
}

int32_t Field32(const std::vector<uint8_t>& Rec, uint16_t Offset) {
  int32_t V;
  std::memcpy(&V, Rec.data() + Offset, 4);
  return V;
}

class TBlobTest : public TCursorTest {
protected:
  void SetUp() override {
    TCursorTest::SetUp();
    SavedMaximum = DataEngine()->FMaximumFileSize;
    CreateBlobTable(Db, "blobs");
    C.reset(NewCursor(Db, "blobs"));
  }
  void TearDown() override {
    C.reset();
    DataEngine()->FMaximumFileSize = SavedMaximum;
    TCursorTest::TearDown();
  }

  static void CreateBlobTable(TDataDirectory* Database, const std::string& Name) {
    TFieldDefinition Fields[3] = {MakeTableField(1, "ID", QORVEL_INTEGER, 4, 25),
                                  MakeTableField(2, "Raw", QORVEL_BLOB, 8, RawOffset),
                                  MakeTableField(3, "Packed", QORVEL_BLOB, 8, PackedOffset)};
    Fields[2].Compression = 6;
    Close(Database, Database->CreateDataTable(Name, 0, 1, 0, false, "", "blob table", 1024, BlockSize, 0, 3,
                                              Fields, 0, {}, false, false, false));
  }

  // A new record with empty BLOB fields; answers its number.
  static int32_t AppendRecord(TDataCursor& Cursor, int32_t Value) {
    TDataTable* T = TDataCursorTestPeer::DataTable(Cursor);
    T->WriteLockTable();
    TRecord* R = nullptr;
    EXPECT_TRUE(T->GetRecord(nullptr, T->GetPhysicalRecordsUsed() + 1, false, ReadAheadNone, R));
    R->SetID(T->GetNextRecordID());
    std::memcpy(R->Data() + 26, &Value, 4);
    R->Data()[25] = 1;
    R->SetDirty(true);
    const int32_t Number = R->Number();
    T->IncRecordCount();
    T->PutRecord(R);
    T->FlushBuffers(false, true, false, false, false);
    T->WriteUnlockTable();
    return Number;
  }

  static std::vector<uint8_t> Load(TDataCursor& Cursor, int32_t Number) {
    TRecord* R = nullptr;
    EXPECT_TRUE(Cursor.GetRecord(Number, false, DirectionNone, R, false));
    std::vector<uint8_t> Rec(R->Data(), R->Data() + TDataCursorTestPeer::RecordSize(Cursor));
    Cursor.PutRecord(R);
    TDataCursor::PutRecordNo(Number, Rec.data());
    return Rec;
  }

  // What the record write path does with the BLOBs of a modified record.
  static void Store(TDataCursor& Cursor, std::vector<uint8_t>& Rec) {
    TDataTable* T = TDataCursorTestPeer::DataTable(Cursor);
    T->WriteLockTable();
    try {
      Cursor.UpdateBlobSignatures(Rec.data(), false);
      const bool Written = Cursor.FlushBlobBuffers();
      Cursor.UpdateBlobBlocks(Rec.data(), false, false);
      TRecord* R = nullptr;
      EXPECT_TRUE(Cursor.GetRecord(TDataCursor::GetRecordNo(Rec.data()), false, DirectionNone, R, false));
      std::memcpy(R->Data() + 25, Rec.data() + 25, size_t(TDataCursorTestPeer::RecordSize(Cursor) - 25));
      R->SetDirty(true);
      Cursor.PutRecord(R);
      Cursor.FreeAllBlobs(false, false);
      T->FlushBuffers(false, true, true, Written, false);
    } catch (...) {
      Cursor.FreeAllBlobs(false, false);
      T->WriteUnlockTable();
      throw;
    }
    T->WriteUnlockTable();
  }

  static void WriteValue(TDataCursor& Cursor, int32_t Number, uint16_t FieldNum, const std::vector<uint8_t>& Value) {
    std::vector<uint8_t> Rec = Load(Cursor, Number);
    int32_t Size = 0;
    Cursor.OpenBlob(FieldNum, Rec.data(), 2, false, true, Size, false);
    Cursor.TruncateBlob(FieldNum, Rec.data(), 0, false);
    Cursor.PutBlob(FieldNum, Rec.data(), 0, Value.data(), int32_t(Value.size()), false);
    Store(Cursor, Rec);
  }

  static std::vector<uint8_t> ReadOpen(TDataCursor& Cursor, uint16_t FieldNum, std::vector<uint8_t>& Rec) {
    int32_t Size = 0;
    Cursor.GetBlobSize(FieldNum, Rec.data(), Size, false);
    std::vector<uint8_t> Out(size_t(Size) + 1);
    int32_t Actual = -1;
    Cursor.GetBlob(FieldNum, Rec.data(), 0, Out.data(), Size + 1, Actual, false);
    EXPECT_EQ(Actual, Size);
    Out.resize(size_t(Actual));
    return Out;
  }

  static std::vector<uint8_t> ReadValue(TDataCursor& Cursor, int32_t Number, uint16_t FieldNum) {
    std::vector<uint8_t> Rec = Load(Cursor, Number);
    int32_t Size = 0;
    Cursor.OpenBlob(FieldNum, Rec.data(), 1, false, false, Size, false);
    std::vector<uint8_t> Out = ReadOpen(Cursor, FieldNum, Rec);
    EXPECT_EQ(int32_t(Out.size()), Size);
    Cursor.FreeBlob(FieldNum, Rec.data(), false, false);
    return Out;
  }

  TBlobHeader Header() {
    TBlobHeader H;
    C->GetBlobHeader(H);
    return H;
  }

  int64_t SavedMaximum = 0;
  std::unique_ptr<TDataCursor> C;
};

TEST_F(TBlobTest, ValuesOfEverySizeAroundABlockRoundTrip) {
  const size_t Sizes[] = {0, 1, DataArea - 1, DataArea, DataArea + 1, 3 * DataArea + 7, 10u << 20};
  std::vector<int32_t> Numbers;
  for (size_t I = 0; I < std::size(Sizes); ++I) {
    const int32_t N = AppendRecord(*C, int32_t(I));
    Numbers.push_back(N);
    WriteValue(*C, N, RawField, Pattern(Sizes[I], uint32_t(I)));
    WriteValue(*C, N, PackedField, Pattern(Sizes[I], uint32_t(I + 100)));
  }
  // Another cursor reads them from the file.
  C.reset();
  C.reset(NewCursor(Db, "blobs"));
  for (size_t I = 0; I < std::size(Sizes); ++I) {
    SCOPED_TRACE(Sizes[I]);
    EXPECT_EQ(ReadValue(*C, Numbers[I], RawField), Pattern(Sizes[I], uint32_t(I)));
    EXPECT_EQ(ReadValue(*C, Numbers[I], PackedField), Pattern(Sizes[I], uint32_t(I + 100)));
    std::vector<uint8_t> Rec = Load(*C, Numbers[I]);
    const int32_t First = Field32(Rec, RawOffset + 1);
    // An empty value takes no block; a value of one data area exactly one.
    if (Sizes[I] == 0) {
      EXPECT_EQ(First, 0);
    }
    if (Sizes[I] == DataArea || Sizes[I] == DataArea - 1) {
      TBlock* B = nullptr;
      ASSERT_TRUE(C->GetBlock(First, false, 1, B));
      EXPECT_EQ(B->GetNextNumber(), 0);
      EXPECT_EQ(B->GetTotalLength(), int32_t(Sizes[I]));
      C->PutBlock(B);
    }
    if (Sizes[I] == (10u << 20)) {
      // The compressed field's chain holds the compressed length.
      TBlock* B = nullptr;
      ASSERT_TRUE(C->GetBlock(Field32(Rec, PackedOffset + 1), false, 1, B));
      EXPECT_LT(B->GetTotalLength(), int32_t(Sizes[I]) * 3 / 4);
      EXPECT_EQ(B->GetSignature(), Field32(Rec, PackedOffset + 5));
      C->PutBlock(B);
    }
  }
}

TEST_F(TBlobTest, TruncationGrowthAndPartialReads) {
  const int32_t N = AppendRecord(*C, 1);
  WriteValue(*C, N, RawField, Pattern(2000, 1));
  std::vector<uint8_t> Rec = Load(*C, N);
  int32_t Size = 0;
  C->OpenBlob(RawField, Rec.data(), 2, false, false, Size, false);
  EXPECT_EQ(Size, 2000);
  EXPECT_EQ(Rec[RawOffset], 1);
  C->TruncateBlob(RawField, Rec.data(), 10, false);
  // Reads past the end give what there is; from beyond the end nothing.
  uint8_t Out[64];
  int32_t Actual = -1;
  C->GetBlob(RawField, Rec.data(), 4, Out, 64, Actual, false);
  EXPECT_EQ(Actual, 6);
  C->GetBlob(RawField, Rec.data(), 11, Out, 64, Actual, false);
  EXPECT_EQ(Actual, 0);
  // Writing beyond the end grows the value; the gap reads as zeros.
  const uint8_t Tail[3] = {7, 8, 9};
  C->PutBlob(RawField, Rec.data(), 20, Tail, 3, false);
  C->GetBlobSize(RawField, Rec.data(), Size, false);
  EXPECT_EQ(Size, 23);
  Store(*C, Rec);
  C->FreeAllBlobs(true, false);
  std::vector<uint8_t> Expected = Pattern(10, 1);
  Expected.resize(20, 0);
  Expected.insert(Expected.end(), Tail, Tail + 3);
  EXPECT_EQ(ReadValue(*C, N, RawField), Expected);

  // Truncated to nothing: the chain stays with the record, marked empty.
  WriteValue(*C, N, RawField, {});
  Rec = Load(*C, N);
  EXPECT_NE(Field32(Rec, RawOffset + 1), 0);
  EXPECT_TRUE(ReadValue(*C, N, RawField).empty());

  // A value opened for reading takes no writes.
  Rec = Load(*C, N);
  C->OpenBlob(RawField, Rec.data(), 1, false, false, Size, false);
  C->PutBlob(RawField, Rec.data(), 0, Tail, 3, false);
  C->TruncateBlob(RawField, Rec.data(), 5, false);
  C->GetBlobSize(RawField, Rec.data(), Size, false);
  EXPECT_EQ(Size, 0);
  EXPECT_FALSE(C->FlushBlobBuffers());
  C->FreeBlob(RawField, Rec.data(), false, false);
}

TEST_F(TBlobTest, HandlesAcrossRecords) {
  const int32_t A = AppendRecord(*C, 1), B = AppendRecord(*C, 2);
  WriteValue(*C, A, RawField, Pattern(700, 1));
  WriteValue(*C, B, RawField, Pattern(900, 2));
  std::vector<uint8_t> RecA = Load(*C, A), RecB = Load(*C, B);
  const int32_t BlockA = Field32(RecA, RawOffset + 1);
  int32_t Size = 0;
  C->OpenBlob(RawField, RecA.data(), 2, false, false, Size, false);
  const int32_t HandleA = Field32(RecA, RawOffset + 1);
  EXPECT_LT(HandleA, 0);
  EXPECT_TRUE(C->ValidBlobHandle(RawField, RecA.data(), false));
  // Opened twice: the same handle, two frees.
  C->OpenBlob(RawField, RecA.data(), 2, false, false, Size, false);
  EXPECT_EQ(Field32(RecA, RawOffset + 1), HandleA);
  C->OpenBlob(RawField, RecB.data(), 2, false, false, Size, false);
  EXPECT_NE(Field32(RecB, RawOffset + 1), HandleA);
  EXPECT_EQ(ReadOpen(*C, RawField, RecA), Pattern(700, 1));
  EXPECT_EQ(ReadOpen(*C, RawField, RecB), Pattern(900, 2));

  // Changed values of two records never go into one flush.
  const uint8_t X = 1;
  C->PutBlob(RawField, RecA.data(), 0, &X, 1, false);
  C->PutBlob(RawField, RecB.data(), 0, &X, 1, false);
  TDataCursorTestPeer::DataTable(*C)->WriteLockTable();
  EXPECT_EQ(Code([&] { C->FlushBlobBuffers(); }), QORVEL_MEMOCORRUPT);
  TDataCursorTestPeer::DataTable(*C)->WriteUnlockTable();

  C->FreeBlob(RawField, RecA.data(), false, false);
  EXPECT_EQ(Field32(RecA, RawOffset + 1), HandleA);
  C->FreeBlob(RawField, RecA.data(), false, false);
  EXPECT_EQ(Field32(RecA, RawOffset + 1), BlockA);
  EXPECT_FALSE(C->ValidBlobHandle(RawField, RecA.data(), false));

  // A field that is no handle, and a stale handle.
  EXPECT_EQ(Code([&] { C->GetBlobSize(RawField, RecA.data(), Size, false); }), QORVEL_INVALIDBLOBHANDLE);
  EXPECT_EQ(Code([&] { C->FindBlobBuffer(200); }), QORVEL_INVALIDBLOBHANDLE);
  std::vector<uint8_t> Stale = RecA;
  const int32_t Gone = -77;
  std::memcpy(Stale.data() + RawOffset + 1, &Gone, 4);
  EXPECT_EQ(Code([&] { C->OpenBlob(RawField, Stale.data(), 1, false, false, Size, false); }),
            QORVEL_INVALIDBLOBOFFSET);
  EXPECT_EQ(Code([&] { C->OpenBlob(1, RecA.data(), 1, false, false, Size, false); }), QORVEL_NOTABLOB);

  // Copies for callbacks are read-only and never written.
  C->FreeAllBlobs(true, false);
  RecA = Load(*C, A);
  C->CreateBlobCopies(RecA.data(), false);
  EXPECT_TRUE(C->ValidBlobHandle(PackedField, RecA.data(), false));
  C->PutBlob(RawField, RecA.data(), 0, &X, 1, false);
  EXPECT_FALSE(C->FlushBlobBuffers());
  C->FreeBlobCopies(RecA.data(), false);
  EXPECT_EQ(Field32(RecA, RawOffset + 1), BlockA);
}

// Closing frees every open BLOB: the reopened cursor knows none of the old
// handles and reads the value anew.
TEST_F(TBlobTest, ClosingFreesTheOpenBlobs) {
  const int32_t A = AppendRecord(*C, 1);
  WriteValue(*C, A, RawField, Pattern(700, 1));
  std::vector<uint8_t> Rec = Load(*C, A);
  int32_t Size = 0;
  C->OpenBlob(RawField, Rec.data(), 1, false, false, Size, false);
  C->OpenBlob(PackedField, Rec.data(), 2, false, false, Size, false);
  const int32_t Handle = -Field32(Rec, RawOffset + 1);
  ASSERT_GT(Handle, 0);
  C->CloseCursor(true);
  int32_t Next = 0;
  THandleObject* Left = nullptr;
  EXPECT_FALSE(TDataCursorTestPeer::BlobBuffers(*C)->NextObject(Next, Left));
  C->OpenCursor(false, false);
  EXPECT_EQ(Code([&] { C->FindBlobBuffer(Handle); }), QORVEL_INVALIDBLOBHANDLE);
  EXPECT_EQ(ReadValue(*C, A, RawField), Pattern(700, 1));
}

TEST_F(TBlobTest, ComputedFieldsReadThroughTheCursor) {
  const int32_t N = AppendRecord(*C, 1);
  WriteValue(*C, N, PackedField, Pattern(1500, 9));
  std::vector<uint8_t> Rec = Load(*C, N);
  C->InstallCalculatedBlobReader();
  TCalculatedBlobReader* Reader = SetCalculatedBlobReader(nullptr);
  SetCalculatedBlobReader(Reader);
  ASSERT_NE(Reader, nullptr);
  EXPECT_EQ(Reader->ReadBlob(*C, PackedField, Rec.data()), Pattern(1500, 9));
  // The caller's record is left as it was, and nothing stays open.
  EXPECT_EQ(Rec, Load(*C, N));
  int32_t Handle = 0;
  THandleObject* Object = nullptr;
  EXPECT_FALSE(TDataCursorTestPeer::BlobBuffers(*C)->NextObject(Handle, Object));
}

// Mend: sizes from the client and the file are bounded before anything is
// allocated; a first block of another signature is never taken as the value.
TEST_F(TBlobTest, SizesAreBoundedBeforeAllocation) {
  const int32_t N = AppendRecord(*C, 1);
  WriteValue(*C, N, RawField, Pattern(1200, 3));
  std::vector<uint8_t> Rec = Load(*C, N);
  int32_t Size = 0;
  C->OpenBlob(RawField, Rec.data(), 2, false, false, Size, false);
  const uint8_t X = 1;
  EXPECT_EQ(Code([&] { C->PutBlob(RawField, Rec.data(), 0x7FFFFFFF, &X, 1, false); }), QORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(Code([&] { C->PutBlob(RawField, Rec.data(), -1, &X, 1, false); }), QORVEL_INVALIDBLOBOFFSET);
  EXPECT_EQ(Code([&] { C->PutBlob(RawField, Rec.data(), 0, &X, -1, false); }), QORVEL_INVALIDBLOBLEN);
  EXPECT_EQ(Code([&] { C->TruncateBlob(RawField, Rec.data(), -5, false); }), QORVEL_INVALIDBLOBLEN);
  // A raw value larger than the file may ever hold.
  DataEngine()->FMaximumFileSize = 1 << 20;
  EXPECT_EQ(Code([&] { C->TruncateBlob(RawField, Rec.data(), 2 << 20, false); }), QORVEL_INVALIDBLOBLEN);
  C->GetBlobSize(RawField, Rec.data(), Size, false);
  EXPECT_EQ(Size, 1200);
  DataEngine()->FMaximumFileSize = SavedMaximum;
  C->FreeAllBlobs(true, false);

  // A compressed value inflating past what a value may be.
  WriteValue(*C, N, PackedField, std::vector<uint8_t>(2 << 20, 0));
  DataEngine()->FMaximumFileSize = 1 << 20;
  EXPECT_EQ(Code([&] { ReadValue(*C, N, PackedField); }), QORVEL_UNCOMPRESS);
  DataEngine()->FMaximumFileSize = SavedMaximum;
  C->FreeAllBlobs(true, false);
  EXPECT_EQ(ReadValue(*C, N, PackedField).size(), size_t(2 << 20));

  // A first block claiming more bytes than the file holds.
  Rec = Load(*C, N);
  const int32_t First = Field32(Rec, RawOffset + 1);
  TBlock* B = nullptr;
  ASSERT_TRUE(C->GetBlock(First, false, 1, B));
  B->SetTotalLength(0x7FFFFFF0);
  C->PutBlock(B);
  EXPECT_EQ(Code([&] { C->OpenBlob(RawField, Rec.data(), 1, false, false, Size, false); }), QORVEL_MEMOCORRUPT);
  EXPECT_FALSE(C->ValidBlobHandle(RawField, Rec.data(), false));

  // A first block of another signature, and the stored record agrees with
  // the buffer: the value is never read from it.
  ASSERT_TRUE(C->GetBlock(First, false, 1, B));
  B->SetTotalLength(1200);
  B->SetSignature(B->GetSignature() + 1);
  C->PutBlock(B);
  EXPECT_EQ(Code([&] { C->OpenBlob(RawField, Rec.data(), 1, false, false, Size, false); }), QORVEL_MEMOCORRUPT);
  EXPECT_EQ(Field32(Rec, RawOffset + 1), First);
}

// Mend: a value is written into new blocks, and the chain the record points
// at is freed only afterwards, so a write that fails midway keeps the old
// value; the freed blocks are then reused.
TEST_F(TBlobTest, WriteBackKeepsTheOldChainUntilTheRecordMoves) {
  const int32_t N = AppendRecord(*C, 1);
  const std::vector<uint8_t> Old = Pattern(3 * DataArea, 4);
  WriteValue(*C, N, RawField, Old);
  ASSERT_EQ(Header().NextEndingBlock, 4);
  std::vector<uint8_t> Before = Load(*C, N);

  // Room for five blocks: the new value's five do not fit beside the old.
  DataEngine()->FMaximumFileSize = BlobHeaderSize + 5 * BlockSize;
  EXPECT_EQ(Code([&] { WriteValue(*C, N, RawField, Pattern(5 * DataArea, 5)); }), QORVEL_TABLEFULL);
  DataEngine()->FMaximumFileSize = SavedMaximum;
  C->FreeAllBlobs(true, false);
  EXPECT_EQ(Load(*C, N), Before);
  EXPECT_EQ(ReadValue(*C, N, RawField), Old);

  const std::vector<uint8_t> New = Pattern(2 * DataArea, 6);
  WriteValue(*C, N, RawField, New);
  EXPECT_NE(Field32(Load(*C, N), RawOffset + 1), Field32(Before, RawOffset + 1));
  EXPECT_EQ(ReadValue(*C, N, RawField), New);
  EXPECT_EQ(Header().NextFreeBlock, Field32(Before, RawOffset + 1));
  // A reader still holding the old record finds the old chain freed and
  // takes the value the record holds now.
  int32_t Size = 0;
  C->OpenBlob(RawField, Before.data(), 1, false, false, Size, false);
  EXPECT_EQ(ReadOpen(*C, RawField, Before), New);
  C->FreeAllBlobs(true, false);
  // The next value takes the freed blocks instead of growing the file.
  const int32_t Ending = Header().NextEndingBlock;
  WriteValue(*C, N, RawField, Pattern(3 * DataArea, 7));
  EXPECT_EQ(Header().NextEndingBlock, Ending);
  EXPECT_EQ(ReadValue(*C, N, RawField), Pattern(3 * DataArea, 7));
}

// A cursor whose open value went stale (another cursor replaced its chain,
// and the freed blocks now hold another record's value) never frees or
// marks the chain it opened: that one is another value's by now.
TEST_F(TBlobTest, AStaleWriterFreesOnlyTheChainTheRecordHolds) {
  const int32_t A = AppendRecord(*C, 1), B = AppendRecord(*C, 2);
  WriteValue(*C, A, RawField, Pattern(2 * DataArea, 1));
  std::vector<uint8_t> Stale = Load(*C, A);
  const int32_t X = Field32(Stale, RawOffset + 1);
  int32_t Size = 0;
  C->OpenBlob(RawField, Stale.data(), 2, false, false, Size, false);

  std::unique_ptr<TDataCursor> Other(NewCursor(Db, "blobs"));
  WriteValue(*Other, A, RawField, Pattern(2 * DataArea, 2));
  const int32_t Y = Field32(Load(*Other, A), RawOffset + 1);
  WriteValue(*Other, B, RawField, Pattern(2 * DataArea, 3));
  ASSERT_EQ(Field32(Load(*Other, B), RawOffset + 1), X);

  const uint8_t Mark[4] = {9, 9, 9, 9};
  C->PutBlob(RawField, Stale.data(), 0, Mark, 4, false);
  Store(*C, Stale);
  C->FreeAllBlobs(true, false);
  std::vector<uint8_t> Expected = Pattern(2 * DataArea, 1);
  std::memcpy(Expected.data(), Mark, 4);
  EXPECT_EQ(ReadValue(*C, A, RawField), Expected);
  EXPECT_EQ(ReadValue(*C, B, RawField), Pattern(2 * DataArea, 3));
  EXPECT_NE(Header().NextFreeBlock, X);
  (void)Y;

  // Emptied by a stale buffer: the other record's first block stays as it is.
  Stale = Load(*C, A);
  std::vector<uint8_t> Empty = Stale;
  C->OpenBlob(RawField, Empty.data(), 2, false, false, Size, false);
  WriteValue(*Other, A, RawField, Pattern(DataArea, 4));
  WriteValue(*Other, B, RawField, Pattern(DataArea, 5));
  C->TruncateBlob(RawField, Empty.data(), 0, false);
  Store(*C, Empty);
  C->FreeAllBlobs(true, false);
  EXPECT_TRUE(ReadValue(*C, A, RawField).empty());
  EXPECT_EQ(ReadValue(*C, B, RawField), Pattern(DataArea, 5));
}

// Another process rewrites the value, then deletes the record: the old
// record buffer is never read as the value.
TEST_F(TBlobTest, SignatureChangedByAnotherProcess) {
  const int32_t N = AppendRecord(*C, 1);
  WriteValue(*C, N, RawField, Pattern(1000, 1));
  WriteValue(*C, N, PackedField, Pattern(1000, 2));
  std::vector<uint8_t> Stale = Load(*C, N);
  TDataCursorTestPeer::DataTable(*C)->FlushBuffers(false, true, true, true, true);
  std::unique_ptr<TChildDatabase> Child;
  TDataCursor* ChildCursor = nullptr;
  TChildScript Script({[&] {
                         Child = std::make_unique<TChildDatabase>(Dir);
                         ChildCursor = NewCursor(Child->Db, "blobs");
                         WriteValue(*ChildCursor, N, RawField, Pattern(1500, 3));
                         WriteValue(*ChildCursor, N, PackedField, Pattern(1500, 4));
                         return 1;
                       },
                       [&] {
                         TDataTable* T = TDataCursorTestPeer::DataTable(*ChildCursor);
                         T->WriteLockTable();
                         TRecord* R = nullptr;
                         if (!T->GetRecord(nullptr, N, false, ReadAheadNone, R)) return 0;
                         R->SetStatus(1);
                         R->SetDirty(true);
                         T->PutRecord(R);
                         T->FlushBuffers(false, true, true, true, true);
                         T->WriteUnlockTable();
                         return 2;
                       }});
  ASSERT_EQ(Script.Next(), 1);
  // The reader looks for other processes' changes as it opens a value.
  Session->FStrictChangeDetection = true;
  int32_t Size = 0;
  std::vector<uint8_t> Rec = Stale;
  C->OpenBlob(RawField, Rec.data(), 1, false, false, Size, false);
  EXPECT_EQ(ReadOpen(*C, RawField, Rec), Pattern(1500, 3));
  C->OpenBlob(PackedField, Rec.data(), 1, false, false, Size, false);
  EXPECT_EQ(ReadOpen(*C, PackedField, Rec), Pattern(1500, 4));
  C->FreeAllBlobs(true, false);

  ASSERT_EQ(Script.Next(), 2);
  Rec = Stale;
  EXPECT_EQ(Code([&] { C->OpenBlob(RawField, Rec.data(), 1, false, false, Size, false); }),
            QORVEL_KEYORRECDELETED);
  EXPECT_EQ(Field32(Rec, RawOffset + 1), Field32(Stale, RawOffset + 1));
}

// Long values are read from the file in runs of blocks, past the cache,
// with the same change check as the cache's own reads: a value another
// process rewrote is read from its new chain, whether the change is found
// as the value is opened or only when its blocks are read, and the cache
// then holds none of the blocks read past it.
TEST_F(TBlobTest, LongValuesChangedByAnotherProcessAreReadFromTheFile) {
  const int32_t N = AppendRecord(*C, 1);
  WriteValue(*C, N, RawField, Pattern(40 * DataArea, 1));
  const std::vector<uint8_t> Stale = Load(*C, N);
  TDataCursorTestPeer::DataTable(*C)->FlushBuffers(false, true, true, true, true);
  std::unique_ptr<TChildDatabase> Child;
  TDataCursor* ChildCursor = nullptr;
  TChildScript Script({[&] {
                         Child = std::make_unique<TChildDatabase>(Dir);
                         ChildCursor = NewCursor(Child->Db, "blobs");
                         WriteValue(*ChildCursor, N, RawField, Pattern(30 * DataArea + 5, 2));
                         return 1;
                       },
                       [&] {
                         WriteValue(*ChildCursor, N, RawField, Pattern(35 * DataArea, 3));
                         return 2;
                       }});
  TBlobFile& File = TDataCursorTestPeer::DataTable(*C)->BlobFile();
  auto ReadStale = [&] {
    int32_t Size = 0;
    std::vector<uint8_t> Rec = Stale;
    C->OpenBlob(RawField, Rec.data(), 1, false, false, Size, false);
    std::vector<uint8_t> Value = ReadOpen(*C, RawField, Rec);
    C->FreeAllBlobs(true, false);
    return Value;
  };
  ASSERT_EQ(Script.Next(), 1);
  Session->FStrictChangeDetection = true;
  EXPECT_EQ(ReadStale(), Pattern(30 * DataArea + 5, 2));
  EXPECT_LE(File.BufferCount(), 2);

  // Only the stale chain's first block is cached: its signature still
  // matches, and the change is found before the run is read.
  Session->FStrictChangeDetection = false;
  const std::vector<uint8_t> Now = Load(*C, N);
  TDataCursorTestPeer::DataTable(*C)->FreeBuffers(false, false, false);
  TBlobBlocks Blocks(File, nullptr);
  Blocks.PutBlock(Blocks.GetBlock(Field32(Now, RawOffset + 1), 0));
  ASSERT_EQ(Script.Next(), 2);
  std::vector<uint8_t> Rec = Now;
  int32_t Size = 0;
  C->OpenBlob(RawField, Rec.data(), 1, false, false, Size, false);
  EXPECT_EQ(ReadOpen(*C, RawField, Rec), Pattern(35 * DataArea, 3));
  C->FreeAllBlobs(true, false);
}

// The BLOB file that a fixed run of writes leaves behind, byte for byte: the
// way values are cut into blocks, their headers, the zeroed tails, the reuse
// of freed chains and the header are part of the stored format.
TEST_F(TBlobTest, TheFileWrittenForFixedValuesStaysTheSame) {
  const int32_t A = AppendRecord(*C, 1);
  const int32_t B = AppendRecord(*C, 2);
  const size_t Sizes[] = {1, size_t(DataArea) - 1, size_t(DataArea), size_t(DataArea) + 1, 3 * size_t(DataArea) + 7,
                          5000, 0, 20000, 700};
  uint32_t Seed = 1;
  for (size_t Size : Sizes) {
    WriteValue(*C, A, RawField, Pattern(Size, Seed++));
    WriteValue(*C, B, PackedField, Pattern(Size, Seed++));
    WriteValue(*C, B, RawField, Pattern(Size / 3, Seed++));
  }
  // A value cut short and one grown from its old bytes.
  std::vector<uint8_t> Rec = Load(*C, A);
  int32_t Size = 0;
  C->OpenBlob(RawField, Rec.data(), 2, false, true, Size, false);
  C->TruncateBlob(RawField, Rec.data(), 300, false);
  const std::vector<uint8_t> Tail = Pattern(900, 99);
  C->PutBlob(RawField, Rec.data(), 600, Tail.data(), int32_t(Tail.size()), false);
  Store(*C, Rec);
  TDataCursorTestPeer::DataTable(*C)->FlushBuffers(false, true, true, true, true);
  TBlobFile& File = TDataCursorTestPeer::DataTable(*C)->BlobFile();
  std::vector<uint8_t> Bytes(size_t(File.GetSize()));
  File.ReadAt(0, Bytes.data(), int32_t(Bytes.size()));
  EXPECT_EQ(Bytes.size(), 512u + 81u * BlockSize);
  EXPECT_EQ(MD5DigestToString(MD5Buffer(Bytes.data(), int32_t(Bytes.size()))), "BD4252D625FEE361AB8F46A73871F202");
}

}  // namespace
}  // namespace qorvel
