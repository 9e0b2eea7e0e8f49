/*
 * Runs TDataEngine's compression and enciphering entry points first with the zlib and Blowfish
 * defaults and then with callbacks installed by the tests. A callback gets a log struct through
 * its ClientData pointer, and the tests read that log's counters after a call to see how often the
 * engine came through. Setting a null callback puts the default back, so one engine can be
 * switched both ways within a test. Compression failures are checked as engine error codes, while
 * an exception from a block cipher callback is expected to reach the caller unchanged.
 */
#include "engine/hooks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "foundation/blowfish.h"

namespace qorvel {
namespace {

// The result depends on Size alone, so failures repeat exactly. Bytes 0-511 are text, 512-1023
// noise, and so on. The phrase is 13 characters long, so I % 13 never reaches its terminator.
std::vector<uint8_t> SampleData(size_t Size) {
  std::vector<uint8_t> Data(Size);
  uint32_t X = 12345;
  for (size_t I = 0; I < Size; ++I) {
    // Unsigned arithmetic wraps by definition. The noise takes the top byte because the low bits
    // of such a generator repeat after short periods.
    X = X * 1103515245u + 12345u;
    // Half repetitive text, half noise: every level has something to do.
    Data[I] = (I / 512) % 2 ? static_cast<uint8_t>(X >> 24) : static_cast<uint8_t>("qorvel words "[I % 13]);
  }
  return Data;
}

// Gives 0 when Action raises nothing. Any other exception type passes through and fails the test,
// so a callback's own exception leaking out is not mistaken for an engine error.
uint16_t ErrorCodeOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EQORVELEngineError& E) {
    return E.ErrorCode;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Compression

TEST(CompressionHooks, RoundTripEveryLevelInZlibFormat) {
  TDataEngine E;
  const std::vector<uint8_t> Data = SampleData(70000);
  for (uint8_t Level = 1; Level <= 9; ++Level) {
    const std::vector<uint8_t> Packed = E.CompressBuffer(Data.data(), int32_t(Data.size()), Level);
    ASSERT_FALSE(Packed.empty());
    // Half of the data is a repeated phrase, so even level 1 has to come out smaller than the
    // input.
    EXPECT_LT(Packed.size(), Data.size()) << int(Level);
    // The stored format is the zlib stream: zlib itself reads it back.
    std::vector<uint8_t> Plain(Data.size());
    // uncompress reads this as the room available and overwrites it with the number of bytes
    // written.
    uLongf PlainLength = Plain.size();
    ASSERT_EQ(uncompress(Plain.data(), &PlainLength, Packed.data(), Packed.size()), Z_OK) << int(Level);
    EXPECT_EQ(PlainLength, Data.size());
    EXPECT_EQ(E.DecompressBuffer(Packed.data(), int32_t(Packed.size())), Data) << int(Level);
    // An exact bound is enough.
    EXPECT_EQ(E.DecompressBuffer(Packed.data(), int32_t(Packed.size()), int32_t(Data.size())), Data);
  }
}

// The pointer form allocates its output and leaves it to the caller, who must release it with
// EngineFreeMem.
TEST(CompressionHooks, PointerFormOwnsEngineMemory) {
  TDataEngine E;
  const std::string Text(1000, 'a');
  void* Out = nullptr;
  int32_t OutBytes = 0;
  E.Compress(Text.data(), int32_t(Text.size()), 6, Out, OutBytes);
  ASSERT_NE(Out, nullptr);
  void* Back = nullptr;
  int32_t BackBytes = 0;
  E.Decompress(Out, OutBytes, Back, BackBytes);
  EXPECT_EQ(std::string(static_cast<char*>(Back), size_t(BackBytes)), Text);
  EngineFreeMem(Out);
  EngineFreeMem(Back);

  // Zero bytes make a valid stream of zero bytes.
  const std::vector<uint8_t> Empty = E.CompressBuffer(nullptr, 0, 9);
  EXPECT_TRUE(E.DecompressBuffer(Empty.data(), int32_t(Empty.size())).empty());
}

TEST(CompressionHooks, BadInputRaisesTheEngineErrors) {
  TDataEngine E;
  const std::vector<uint8_t> Data = SampleData(5000);
  const std::vector<uint8_t> Packed = E.CompressBuffer(Data.data(), int32_t(Data.size()), 6);
  std::vector<uint8_t> Flipped = Packed;
  // XOR with a nonzero value is sure to change the byte. The damage shows up either as a broken
  // deflate stream or as a check value that no longer fits the output.
  Flipped[Flipped.size() / 2] ^= 0x55;
  std::vector<uint8_t> BadCheck = Packed;
  BadCheck.back() ^= 1;  // the Adler-32 trailer
  const std::string NotZlib = "this is not a zlib stream at all";

  struct TCase {
    const char* Name;
    std::vector<uint8_t> Input;
    // Passed separately from Input, so a case can claim a length other than the vector's:
    // "truncated" hands over all of Packed but admits to half of it, and "negative size" claims
    // -1.
    int32_t Size;
    // INT32_MAX stands for no practical bound. The "longer than allowed" case permits 4999 bytes
    // for a stream that unpacks to 5000, one less than the exact bound that the round trip
    // accepts.
    int32_t MaxOut;
  };
  const std::vector<TCase> Cases = {
      {"not zlib", std::vector<uint8_t>(NotZlib.begin(), NotZlib.end()), int32_t(NotZlib.size()), INT32_MAX},
      {"truncated", Packed, int32_t(Packed.size() / 2), INT32_MAX},
      {"trailer cut", Packed, int32_t(Packed.size() - 2), INT32_MAX},
      {"byte flipped", Flipped, int32_t(Flipped.size()), INT32_MAX},
      {"check value wrong", BadCheck, int32_t(BadCheck.size()), INT32_MAX},
      {"empty", {}, 0, INT32_MAX},
      {"negative size", Packed, -1, INT32_MAX},
      {"longer than allowed", Packed, int32_t(Packed.size()), int32_t(Data.size() - 1)},
      {"negative bound", Packed, int32_t(Packed.size()), -1},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(ErrorCodeOf([&] { E.DecompressBuffer(C.Input.data(), C.Size, C.MaxOut); }), QORVEL_UNCOMPRESS)
        << C.Name;
    EXPECT_EQ(E.FLastErrorNumber, QORVEL_UNCOMPRESS);
  }
  EXPECT_EQ(DataEngine()->GetErrorString(QORVEL_UNCOMPRESS), "Error uncompressing data");

  // Level 10 is one past zlib's highest. A null buffer is refused only together with a nonzero
  // length, since null with length 0 compresses normally in the test above.
  EXPECT_EQ(ErrorCodeOf([&] { E.CompressBuffer(Data.data(), int32_t(Data.size()), 10); }), QORVEL_COMPRESS);
  EXPECT_EQ(ErrorCodeOf([&] { E.CompressBuffer(Data.data(), -5, 6); }), QORVEL_COMPRESS);
  EXPECT_EQ(ErrorCodeOf([&] { E.CompressBuffer(nullptr, 5, 6); }), QORVEL_COMPRESS);
}

TEST(CompressionHooks, ABombStopsAtTheBound) {
  TDataEngine E;
  // 8 MiB of zeros shrink to roughly 8 KB, as deflate reaches about 1000 to 1 at best. The 1 MiB
  // bound below is an eighth of the real output, so decompression has to give up part way.
  const std::vector<uint8_t> Zeros(8 << 20);
  const std::vector<uint8_t> Packed = E.CompressBuffer(Zeros.data(), int32_t(Zeros.size()), 9);
  ASSERT_LT(Packed.size(), 20000u);
  EXPECT_EQ(ErrorCodeOf([&] { E.DecompressBuffer(Packed.data(), int32_t(Packed.size()), 1 << 20); }),
            QORVEL_UNCOMPRESS);
}

struct TCallbackLog {
  int Calls = 0;
  bool Throw = false;
};

// Writes the level, then the input backwards: "abc" at level 7 becomes 7, 'c', 'b', 'a'. That
// shows the level and the bytes both reached the callback. The output comes from the engine's
// allocator because it is handed over through OutBuffer.
bool ReverseCompress(void* ClientData, const void* InBuffer, int32_t InBytes, uint8_t Level, void*& OutBuffer,
                     int32_t& OutBytes) {
  auto& Log = *static_cast<TCallbackLog*>(ClientData);
  // Counted before the throw, so failed calls are in the total as well.
  ++Log.Calls;
  if (Log.Throw) throw std::runtime_error("compressor failed");
  uint8_t* Out = static_cast<uint8_t*>(EngineGetMem(size_t(InBytes) + 1));
  Out[0] = Level;
  for (int32_t I = 0; I < InBytes; ++I) Out[1 + I] = static_cast<const uint8_t*>(InBuffer)[InBytes - 1 - I];
  OutBuffer = Out;
  OutBytes = InBytes + 1;
  return true;
}

// Throws an int, which a handler for std::exception would not catch. The engine still has to turn
// it into its own error.
bool ThrowingDecompress(void* ClientData, const void*, int32_t, void*&, int32_t&) {
  ++static_cast<TCallbackLog*>(ClientData)->Calls;
  throw 42;  // not even an exception object
}

TEST(CompressionHooks, CallbacksReplaceZlib) {
  TDataEngine E;
  TCallbackLog Log;
  E.SetCompressCallback(&Log, ReverseCompress);
  const std::string Text = "abc";
  const std::vector<uint8_t> Out = E.CompressBuffer(Text.data(), 3, 7);
  EXPECT_EQ(Out, (std::vector<uint8_t>{7, 'c', 'b', 'a'}));
  EXPECT_EQ(Log.Calls, 1);
  Log.Throw = true;
  EXPECT_EQ(ErrorCodeOf([&] { E.CompressBuffer(Text.data(), 3, 7); }), QORVEL_COMPRESS);

  E.SetDecompressCallback(&Log, ThrowingDecompress);
  EXPECT_EQ(ErrorCodeOf([&] { E.DecompressBuffer(Out.data(), 4); }), QORVEL_UNCOMPRESS);
  // One good compression, one failed compression and one failed decompression share this log.
  EXPECT_EQ(Log.Calls, 3);

  // A null callback brings the defaults back.
  E.SetCompressCallback(nullptr, nullptr);
  E.SetDecompressCallback(nullptr, nullptr);
  const std::vector<uint8_t> Packed = E.CompressBuffer(Text.data(), 3, 7);
  EXPECT_EQ(E.DecompressBuffer(Packed.data(), int32_t(Packed.size())), std::vector<uint8_t>(Text.begin(), Text.end()));
  EXPECT_EQ(Log.Calls, 3);
}

// ---------------------------------------------------------------------------
// Enciphering

const uint8_t TestKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(CipherHooks, DefaultStateIsBlowfishWithZeroChain) {
  TDataEngine E;
  TCipherState State = E.NewCipherState(TestKey, 16);
  ASSERT_NE(State.Data(), nullptr);
  EXPECT_EQ(State.Size(), DefaultCipherStateSize);

  TBlowfishData Reference{};
  BFInit(Reference, TestKey, 16, nullptr);
  // Fifteen characters and the terminator fill the two blocks exactly.
  uint8_t Expected[16] = "sixteen bytes!!";
  uint8_t Buffer[16];
  std::memcpy(Buffer, Expected, 16);
  // The expected bytes come straight from the Blowfish functions. The second block goes through
  // the same Reference state, so it continues the chain that the first one left.
  BFEncrypt(Reference, Expected, Expected);
  BFEncrypt(Reference, Expected + 8, Expected + 8);
  E.Encrypt(State.Data(), Buffer, 16);
  EXPECT_EQ(0, std::memcmp(Buffer, Expected, 16));
}

TEST(CipherHooks, WholeBlocksOnlyAndEveryBufferOnItsOwn) {
  TDataEngine E;
  TCipherState State = E.NewCipherState(TestKey, 16);
  uint8_t Plain[20];
  // The first two blocks hold the same 'x' bytes, so only chaining can make their enciphered forms
  // differ. The last four bytes are too few for a block.
  for (int I = 0; I < 20; ++I) Plain[I] = uint8_t(I < 16 ? 'x' : I);

  uint8_t First[20], Second[20];
  std::memcpy(First, Plain, 20);
  std::memcpy(Second, Plain, 20);
  E.Encrypt(State.Data(), First, 20);
  E.Encrypt(State.Data(), Second, 20);
  // Blocks 0 and 1 change (and differ from each other: chained), 16-19 stay.
  EXPECT_NE(0, std::memcmp(First, Plain, 8));
  EXPECT_NE(0, std::memcmp(First + 8, Plain + 8, 8));
  EXPECT_NE(0, std::memcmp(First, First + 8, 8));
  EXPECT_EQ(0, std::memcmp(First + 16, Plain + 16, 4));
  // The chain restarts at every call.
  EXPECT_EQ(0, std::memcmp(First, Second, 20));
  E.Decrypt(State.Data(), First, 20);
  EXPECT_EQ(0, std::memcmp(First, Plain, 20));

  // -8 is a multiple of the block size, so a check of the remainder alone would let it through as
  // a whole block.
  for (int32_t Size : {0, 1, 7, -8}) {
    uint8_t Short[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    E.Encrypt(State.Data(), Short, Size);
    EXPECT_EQ(0, std::memcmp(Short, "\x09\x09\x09\x09\x09\x09\x09\x09", 8)) << Size;
  }
}

struct TCipherLog {
  int Resets = 0;
  int Blocks = 0;
  // Block numbers start at 0, so -1 never matches and nothing throws.
  int ThrowAtBlock = -1;
};

bool CountingEncryptBlock(void* ClientData, void*, void* BlockBuffer) {
  auto& Log = *static_cast<TCipherLog*>(ClientData);
  // Compares the block's number before counting it; the block that throws is therefore counted
  // too.
  if (Log.Blocks++ == Log.ThrowAtBlock) throw std::runtime_error("block failed");
  // Inverting twice restores the byte, which lets the test tell one pass from two.
  for (int I = 0; I < 8; ++I) static_cast<uint8_t*>(BlockBuffer)[I] ^= 0xFF;
  return true;
}

bool CountingReset(void* ClientData, void*) {
  ++static_cast<TCipherLog*>(ClientData)->Resets;
  return true;
}

TEST(CipherHooks, ResetAlsoForShortBuffersAndAfterAFailingBlock) {
  TDataEngine E;
  TCipherLog Log;
  E.SetEncryptBlockCallback(&Log, CountingEncryptBlock);
  E.SetCryptoResetCallback(&Log, CountingReset);
  uint8_t State[8] = {};
  uint8_t Buffer[24] = {};

  E.Encrypt(State, Buffer, 5);
  EXPECT_EQ(Log.Blocks, 0);
  EXPECT_EQ(Log.Resets, 1);

  E.Encrypt(State, Buffer, 24);
  EXPECT_EQ(Log.Blocks, 3);
  EXPECT_EQ(Log.Resets, 2);
  EXPECT_EQ(Buffer[23], 0xFF);

  // The earlier calls used up numbers 0 to 2, so the next call starts at 3 and its second block is
  // 4.
  Log.ThrowAtBlock = 4;  // the second block of the next call
  EXPECT_THROW(E.Encrypt(State, Buffer, 24), std::runtime_error);
  // The reset runs although the block callback threw, so the next call does not start from a
  // half-advanced chain.
  EXPECT_EQ(Log.Resets, 3);
  EXPECT_EQ(Buffer[0], 0x00);  // block 0 done again
  EXPECT_EQ(Buffer[8], 0xFF);  // block 1 failed, block 2 never reached
}

bool TinyCryptoInit(void*, const void* Key, int32_t KeyLen, void*& OutData, int32_t& OutDataBytes) {
  OutData = EngineAllocMem(8);
  std::memcpy(OutData, Key, size_t(KeyLen < 8 ? KeyLen : 8));
  OutDataBytes = 8;
  return true;
}

TEST(CipherHooks, InitCallbackSuppliesTheState) {
  TDataEngine E;
  E.SetCryptoInitCallback(nullptr, TinyCryptoInit);
  TCipherState State = E.NewCipherState(TestKey, 16);
  EXPECT_EQ(State.Size(), 8);
  // The callback copies the first eight key bytes, and the key byte at index 7 has the value 8.
  EXPECT_EQ(static_cast<uint8_t*>(State.Data())[7], 8);
  E.SetCryptoInitCallback(nullptr, nullptr);
  EXPECT_EQ(E.NewCipherState(TestKey, 16).Size(), DefaultCipherStateSize);
}

}  // namespace
}  // namespace qorvel
