// Enciphering and compression hooks with their defaults (Blowfish, zlib).
#include "engine/hooks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/dataengine.h"
#include "engine/errors.h"
#include "foundation/blowfish.h"

namespace qorvel {

namespace {

// A failure inside the default compressor; it becomes the engine error.
struct EZlibFailure {};

// The cast holds only for a state laid out by the default CryptoInit. Callbacks for init, encrypt,
// decrypt and reset therefore have to agree on the layout: replacing init alone would hand a
// foreign block to the Blowfish routines.
TBlowfishData& BlowfishState(void* Data) { return *static_cast<TBlowfishData*>(Data); }

// Compresses into a block of the worst-case size and then shrinks it to the bytes really used. The
// caller owns the result and gives it back to the engine's allocator.
void* DefaultCompress(const void* InBuffer, int32_t InBytes, uint8_t Level, int32_t& OutBytes) {
  if (InBytes < 0 || (!InBuffer && InBytes > 0) || Level > Z_BEST_COMPRESSION) throw EZlibFailure();
  const uLong Bound = compressBound(static_cast<uLong>(InBytes));
  // The length is reported as an int32_t, so an input whose worst case would not fit is refused
  // before anything is allocated.
  if (Bound > static_cast<uLong>(std::numeric_limits<int32_t>::max())) throw EZlibFailure();
  TEngineMemPtr Out(static_cast<uint8_t*>(EngineGetMem(Bound)));
  uLongf Length = Bound;
  static const Bytef Empty = 0;
  // An empty input may come with a null pointer; zlib still gets a valid address to go with the
  // zero length.
  const Bytef* Source = InBytes > 0 ? static_cast<const Bytef*>(InBuffer) : &Empty;
  if (compress2(Out.get(), &Length, Source, static_cast<uLong>(InBytes), Level) != Z_OK) throw EZlibFailure();
  // Out keeps ownership until the resize has returned, so the old block is still freed if the
  // resize throws. Releasing first would leak it.
  void* Result = EngineReallocMem(Out.get(), Length);
  Out.release();
  OutBytes = static_cast<int32_t>(Length);
  return Result;
}

// Inflates one zlib stream into a buffer that grows with the output and
// never beyond MaxOutBytes + 1 bytes: the extra byte tells a stream that
// would be longer than allowed from one that is exactly that long.
void* DefaultDecompress(const void* InBuffer, int32_t InBytes, int32_t MaxOutBytes, int32_t& OutBytes) {
  if (InBytes <= 0 || !InBuffer || MaxOutBytes < 0) throw EZlibFailure();
  const size_t Limit = static_cast<size_t>(MaxOutBytes) + 1;
  // Starts at four times the input, at least 1024 bytes and at most Limit. The product is taken in
  // 64 bits because four times a large InBytes does not fit in 32.
  size_t Capacity = static_cast<size_t>(
      std::min<uint64_t>(Limit, std::max<uint64_t>(1024, static_cast<uint64_t>(InBytes) * 4)));

  z_stream Stream{};
  if (inflateInit(&Stream) != Z_OK) throw EZlibFailure();
  // Ends the inflate state on every way out, including the throws inside the loop.
  struct TEnd {
    z_stream& S;
    ~TEnd() { inflateEnd(&S); }
  } End{Stream};

  TEngineMemPtr Out(static_cast<uint8_t*>(EngineGetMem(Capacity)));
  Stream.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(InBuffer));
  Stream.avail_in = static_cast<uInt>(InBytes);
  size_t Produced = 0;
  for (;;) {
    // Set anew each round, since growing the block may have moved it.
    Stream.next_out = Out.get() + Produced;
    Stream.avail_out = static_cast<uInt>(Capacity - Produced);
    const int Result = inflate(&Stream, Z_NO_FLUSH);
    Produced = Capacity - Stream.avail_out;
    if (Result == Z_STREAM_END) break;
    // Z_BUF_ERROR only says that no progress was possible. The two checks below tell whether the
    // input or the room ran out.
    if (Result != Z_OK && Result != Z_BUF_ERROR) throw EZlibFailure();  // not a zlib stream
    if (Stream.avail_out != 0) throw EZlibFailure();  // the input ended inside the stream
    if (Capacity == Limit) throw EZlibFailure();      // longer than allowed
    // For 100 input bytes and MaxOutBytes 3000 the block grows from 1024 to 2048 and then to 3001,
    // the limit.
    const size_t NewCapacity = std::min(Limit, Capacity * 2);
    void* Grown = EngineReallocMem(Out.get(), NewCapacity);
    Out.release();
    Out.reset(static_cast<uint8_t*>(Grown));
    Capacity = NewCapacity;
  }
  // Catches the stream that ends exactly on the extra byte: it leaves the loop normally with
  // MaxOutBytes + 1 bytes.
  if (Produced > static_cast<size_t>(MaxOutBytes)) throw EZlibFailure();
  void* Result = EngineReallocMem(Out.get(), Produced);
  Out.release();
  OutBytes = static_cast<int32_t>(Produced);
  return Result;
}

// Inflates one zlib stream through a window of Size bytes at Window, handing
// each filled part to Sink(bytes, count); stops with a failure once the output
// passes MaxOutBytes. The output length.
template <class TSink>
size_t InflateThrough(const void* InBuffer, int32_t InBytes, int32_t MaxOutBytes, uint8_t* Window, size_t Size,
                      TSink&& Sink) {
  if (InBytes <= 0 || !InBuffer || MaxOutBytes < 0) throw EZlibFailure();
  z_stream Stream{};
  if (inflateInit(&Stream) != Z_OK) throw EZlibFailure();
  struct TEnd {
    z_stream& S;
    ~TEnd() { inflateEnd(&S); }
  } End{Stream};
  Stream.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(InBuffer));
  Stream.avail_in = static_cast<uInt>(InBytes);
  size_t Total = 0;
  for (;;) {
    // Each round overwrites the window, so Sink must be done with the bytes when it returns. An
    // output of 150000 bytes through a 65536-byte window arrives as 65536, 65536 and 18928.
    Stream.next_out = Window;
    Stream.avail_out = static_cast<uInt>(Size);
    const int Result = inflate(&Stream, Z_NO_FLUSH);
    const size_t Got = Size - Stream.avail_out;
    Total += Got;
    // Tested before Sink runs, so Sink is never handed a part that passes the bound.
    if (Total > static_cast<size_t>(MaxOutBytes)) throw EZlibFailure();  // longer than allowed
    Sink(Window, Got);
    if (Result == Z_STREAM_END) return Total;
    if (Result != Z_OK && Result != Z_BUF_ERROR) throw EZlibFailure();  // not a zlib stream
    if (Stream.avail_out != 0) throw EZlibFailure();  // the input ended inside the stream
  }
}

}  // namespace

// ---------------------------------------------------------------------------

TCipherState& TCipherState::operator=(TCipherState&& Other) noexcept {
  // Without this test a self-assignment would release the state and then keep nothing of it.
  if (this != &Other) {
    Release();
    FData = Other.FData;
    FSize = Other.FSize;
    // The source is emptied so that only one object releases the block.
    Other.FData = nullptr;
    Other.FSize = 0;
  }
  return *this;
}

// Clearing the fields makes a second call harmless, as a null block is skipped.
void TCipherState::Release() {
  ReleaseCipherState(FData, FSize);
  FData = nullptr;
  FSize = 0;
}

// The block goes back through EngineFreeMem, so a state that an init callback supplies for a
// TCipherState must come from the engine's allocator. Size must be its true length, because that
// many bytes are wiped.
void ReleaseCipherState(void* Data, int32_t Size) {
  if (!Data || Size <= 0) return;
  // The state is key material: wipe it before the memory goes back.
  explicit_bzero(Data, static_cast<size_t>(Size));
  EngineFreeMem(Data);
}

// ---------------------------------------------------------------------------

TEngineHooks::~TEngineHooks() { FreeFunctions(); }

// Valid only because this object is the base part of a TDataEngine. It must not be used from the
// destructor, when the derived part is already gone.
TDataEngine& TEngineHooks::Engine() { return static_cast<TDataEngine&>(*this); }

// As with the other setters, a null callback brings the default back. Change the cipher callbacks
// only while no state made under the former ones is in use.
void TEngineHooks::SetCryptoInitCallback(void* ClientData, pCryptoInitCallback Callback) {
  FCryptoInitClientData = ClientData;
  FCryptoInitCallback = Callback;
}

void TEngineHooks::SetEncryptBlockCallback(void* ClientData, pEncryptBlockCallback Callback) {
  FEncryptBlockClientData = ClientData;
  FEncryptBlockCallback = Callback;
}

void TEngineHooks::SetDecryptBlockCallback(void* ClientData, pDecryptBlockCallback Callback) {
  FDecryptBlockClientData = ClientData;
  FDecryptBlockCallback = Callback;
}

void TEngineHooks::SetCryptoResetCallback(void* ClientData, pCryptoResetCallback Callback) {
  FCryptoResetClientData = ClientData;
  FCryptoResetCallback = Callback;
}

void TEngineHooks::SetCompressCallback(void* ClientData, pCompressCallback Callback) {
  FCompressClientData = ClientData;
  FCompressCallback = Callback;
}

void TEngineHooks::SetDecompressCallback(void* ClientData, pDecompressCallback Callback) {
  FDecompressClientData = ClientData;
  FDecompressCallback = Callback;
}

// The outputs are cleared first, so a callback that sets nothing leaves a null state of size 0.
void TEngineHooks::CryptoInit(const void* Key, int32_t KeyLen, void*& OutData, int32_t& OutDataBytes) {
  OutData = nullptr;
  OutDataBytes = 0;
  if (FCryptoInitCallback) {
    FCryptoInitCallback(FCryptoInitClientData, Key, KeyLen, OutData, OutDataBytes);
    return;
  }
  void* State = EngineAllocMem(DefaultCipherStateSize);
  BFInit(BlowfishState(State), Key, KeyLen, nullptr);
  OutData = State;
  OutDataBytes = DefaultCipherStateSize;
}

// Wraps the raw block at once so that its release no longer depends on the caller.
TCipherState TEngineHooks::NewCipherState(const void* Key, int32_t KeyLen) {
  void* Data = nullptr;
  int32_t Size = 0;
  CryptoInit(Key, KeyLen, Data, Size);
  return TCipherState(Data, Size);
}

// Works in place on one block of 8 bytes, the step that Encrypt uses.
void TEngineHooks::EncryptBlock(void* Data, void* BlockBuffer) {
  if (FEncryptBlockCallback)
    FEncryptBlockCallback(FEncryptBlockClientData, Data, BlockBuffer);
  else
    BFEncrypt(BlowfishState(Data), BlockBuffer, BlockBuffer);
}

void TEngineHooks::DecryptBlock(void* Data, void* BlockBuffer) {
  if (FDecryptBlockCallback)
    FDecryptBlockCallback(FDecryptBlockClientData, Data, BlockBuffer);
  else
    BFDecrypt(BlowfishState(Data), BlockBuffer, BlockBuffer);
}

void TEngineHooks::CryptoReset(void* Data) {
  if (FCryptoResetCallback)
    FCryptoResetCallback(FCryptoResetClientData, Data);
  else
    BFReset(BlowfishState(Data));
}

// Enciphers whole 8-byte blocks in place; a remainder is left as it is. With BufferSize 20 two
// blocks change and the last 4 bytes do not, so callers that need everything enciphered must pass
// a multiple of 8.
void TEngineHooks::Encrypt(void* Data, void* Buffer, int32_t BufferSize) {
  const int32_t Blocks = BufferSize > 0 ? BufferSize / 8 : 0;
  uint8_t* P = static_cast<uint8_t*>(Buffer);
  try {
    for (int32_t I = 0; I < Blocks; ++I) EncryptBlock(Data, P + 8 * static_cast<size_t>(I));
  } catch (...) {
    // The reset also happens when a block callback throws; otherwise the next buffer would start
    // from a state left in the middle of this one.
    CryptoReset(Data);
    throw;
  }
  CryptoReset(Data);
}

// Counts blocks exactly as Encrypt does, so the same BufferSize leaves the same trailing bytes
// alone in both directions.
void TEngineHooks::Decrypt(void* Data, void* Buffer, int32_t BufferSize) {
  const int32_t Blocks = BufferSize > 0 ? BufferSize / 8 : 0;
  uint8_t* P = static_cast<uint8_t*>(Buffer);
  try {
    for (int32_t I = 0; I < Blocks; ++I) DecryptBlock(Data, P + 8 * static_cast<size_t>(I));
  } catch (...) {
    CryptoReset(Data);
    throw;
  }
  CryptoReset(Data);
}

// Whatever goes wrong, in a callback or in the default, ends as the one engine error, with both
// outputs cleared. On success the caller owns OutBuffer and must free it with the engine's
// allocator.
void TEngineHooks::Compress(const void* InBuffer, int32_t InBytes, uint8_t Level, void*& OutBuffer,
                            int32_t& OutBytes) {
  OutBuffer = nullptr;
  OutBytes = 0;
  bool Failed = false;
  try {
    if (FCompressCallback) {
      FCompressCallback(FCompressClientData, InBuffer, InBytes, Level, OutBuffer, OutBytes);
      // Refuses a negative length, and a positive length without a block. A null block with 0
      // bytes passes as an empty result.
      if (OutBytes < 0 || (!OutBuffer && OutBytes > 0)) {
        EngineFreeMem(OutBuffer);
        Failed = true;
      }
    } else {
      OutBuffer = DefaultCompress(InBuffer, InBytes, Level, OutBytes);
    }
  } catch (...) {
    Failed = true;
  }
  if (Failed) {
    // What a callback left behind when it raised is not trusted as a block.
    OutBuffer = nullptr;
    OutBytes = 0;
    Engine().RaiseError(QORVEL_COMPRESS);
  }
}

// The default stops inflating once the output passes MaxOutBytes. A callback is not told the
// bound, so its result is measured only after it has returned.
void TEngineHooks::Decompress(const void* InBuffer, int32_t InBytes, void*& OutBuffer, int32_t& OutBytes,
                              int32_t MaxOutBytes) {
  OutBuffer = nullptr;
  OutBytes = 0;
  bool Failed = false;
  try {
    if (FDecompressCallback) {
      FDecompressCallback(FDecompressClientData, InBuffer, InBytes, OutBuffer, OutBytes);
      if (OutBytes < 0 || OutBytes > MaxOutBytes || (!OutBuffer && OutBytes > 0)) {
        EngineFreeMem(OutBuffer);
        Failed = true;
      }
    } else {
      OutBuffer = DefaultDecompress(InBuffer, InBytes, MaxOutBytes, OutBytes);
    }
  } catch (...) {
    Failed = true;
  }
  if (Failed) {
    // What a callback left behind when it raised is not trusted as a block.
    OutBuffer = nullptr;
    OutBytes = 0;
    Engine().RaiseError(QORVEL_UNCOMPRESS);
  }
}

// Puts the plain bytes at Offset in Out, keeps what stands before it and ends Out right after
// them. A callback's block has to be copied in; the default inflates straight into Out.
void TEngineHooks::DecompressInto(const void* InBuffer, int32_t InBytes, std::vector<uint8_t>& Out, size_t Offset,
                                  int32_t MaxOutBytes) {
  if (FDecompressCallback) {
    void* Plain = nullptr;
    int32_t PlainBytes = 0;
    Decompress(InBuffer, InBytes, Plain, PlainBytes, MaxOutBytes);
    // Frees the callback's block on every way out, also when the resize or the error below throws.
    TEngineMemPtr Holder(static_cast<uint8_t*>(Plain));
    try {
      Out.resize(Offset + static_cast<size_t>(PlainBytes));
    } catch (const std::bad_alloc&) {
      Engine().RaiseError(QORVEL_UNCOMPRESS);
    }
    if (PlainBytes > 0) std::memcpy(Out.data() + Offset, Holder.get(), static_cast<size_t>(PlainBytes));
    return;
  }
  // Two passes: the first only measures the output through a small window,
  // the second inflates into Out once it has exactly that size. A bound that
  // the output passes is found in the first pass, before anything is sized.
  bool Failed = false;
  try {
    std::vector<uint8_t> Window(65536);
    const size_t Length = InflateThrough(InBuffer, InBytes, MaxOutBytes, Window.data(), Window.size(),
                                         [](const uint8_t*, size_t) {});
    // The swap really gives the window's memory back before Out grows; clear() would keep the
    // capacity.
    std::vector<uint8_t>().swap(Window);
    Out.resize(Offset + Length);
    // An empty output was already checked in full by the first pass, so there is nothing left to
    // inflate.
    if (Length > 0) {
      z_stream Stream{};
      if (inflateInit(&Stream) != Z_OK) throw EZlibFailure();
      Stream.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(InBuffer));
      Stream.avail_in = static_cast<uInt>(InBytes);
      Stream.next_out = Out.data() + Offset;
      Stream.avail_out = static_cast<uInt>(Length);
      // One call is enough because the room is exactly the measured length. Anything but a
      // finished stream with no room left means the two passes disagree.
      const int Result = inflate(&Stream, Z_FINISH);
      const bool Whole = Result == Z_STREAM_END && Stream.avail_out == 0;
      inflateEnd(&Stream);
      if (!Whole) throw EZlibFailure();
    }
  } catch (...) {
    Failed = true;
  }
  if (Failed) {
    // Drops a partly written tail without ever growing Out. With 10 bytes, Offset 10 and a length
    // of 500, Out had become 510 bytes and goes back to 10.
    Out.resize(std::min(Out.size(), Offset));
    Engine().RaiseError(QORVEL_UNCOMPRESS);
  }
}

std::vector<uint8_t> TEngineHooks::CompressBuffer(const void* InBuffer, int32_t InBytes, uint8_t Level) {
  void* Out = nullptr;
  int32_t OutBytes = 0;
  Compress(InBuffer, InBytes, Level, Out, OutBytes);
  // Takes the raw block before the vector is built, so it is freed even if that allocation throws.
  TEngineMemPtr Holder(static_cast<uint8_t*>(Out));
  return std::vector<uint8_t>(Holder.get(), Holder.get() + OutBytes);
}

// Same ownership path as CompressBuffer: the result is a copy, and the engine's block is freed on
// return. Use DecompressInto where holding both at once costs too much.
std::vector<uint8_t> TEngineHooks::DecompressBuffer(const void* InBuffer, int32_t InBytes, int32_t MaxOutBytes) {
  void* Out = nullptr;
  int32_t OutBytes = 0;
  Decompress(InBuffer, InBytes, Out, OutBytes, MaxOutBytes);
  TEngineMemPtr Holder(static_cast<uint8_t*>(Out));
  return std::vector<uint8_t>(Holder.get(), Holder.get() + OutBytes);
}

}  // namespace qorvel
