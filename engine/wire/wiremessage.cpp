/*
 * Turns typed items into wire messages and back for both ends of a connection. Going out,
 * BeginPack opens the send buffer, the pack methods append length-prefixed items, EndPack
 * deflates, pads, writes the header and enciphers, and Send transmits the result. Coming in,
 * Receive or LoadMessage fills the receive buffer, BeginUnpack deciphers and inflates it in place,
 * and the unpack methods walk the items in the order they were packed. Transport trouble comes
 * back as an outcome with a stored failure, while malformed contents and misuse raise engine
 * errors.
 */
#include "engine/wire/wiremessage.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "engine/dataengine.h"
#include "engine/engineerror.h"

namespace qorvel {

namespace {

// Builds the value by shifts, so the result does not depend on the host's byte order: 10 27 00 00
// (hex) gives 10000. A set top bit comes out negative, which is why callers test sizes for being
// below zero.
int32_t GetLE32(const uint8_t* P) {
  // Each byte is widened to unsigned first; shifting a promoted int by 24 could run into its sign
  // bit.
  uint32_t V = static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) |
               (static_cast<uint32_t>(P[2]) << 16) | (static_cast<uint32_t>(P[3]) << 24);
  return static_cast<int32_t>(V);
}

void PutLE32(uint8_t* P, int32_t Value) {
  uint32_t V = static_cast<uint32_t>(Value);
  for (int I = 0; I < 4; ++I) P[I] = static_cast<uint8_t>(V >> (8 * I));
}

uint16_t GetLE16(const uint8_t* P) {
  return static_cast<uint16_t>(P[0] | (P[1] << 8));
}

void PutLE16(uint8_t* P, uint16_t Value) {
  P[0] = static_cast<uint8_t>(Value);
  P[1] = static_cast<uint8_t>(Value >> 8);
}

// Rounds a non-negative size up to a multiple of 8: 41 gives 48, and 48 stays 48.
int64_t RoundUp8(int64_t Value) { return (Value + 7) / 8 * 8; }

TWireFailure FailureOf(TSocketResult R) {
  switch (R) {
    case TSocketResult::srOK: return TWireFailure::wfNone;
    case TSocketResult::srTimeout: return TWireFailure::wfTimeout;
    case TSocketResult::srClosed: return TWireFailure::wfClosed;
    case TSocketResult::srStopped: return TWireFailure::wfStopped;
    // An error, like a value outside the enumeration, ends up as wfSocket below.
    case TSocketResult::srError: break;
  }
  return TWireFailure::wfSocket;
}

}  // namespace

// The checks in this file rely on the raise not returning: the code after them uses the checked
// values without testing again.
void RaiseWireError(uint16_t Code) { DataEngine()->RaiseError(Code); }

void ReadWireHeader(const uint8_t* Bytes, TWireHeader& Header) {
  std::memcpy(Header.Signature, Bytes + WireSignatureOffset, 16);
  Header.TotalSize = GetLE32(Bytes + WireTotalSizeOffset);
  Header.Compression = Bytes[WireCompressionOffset];
  Header.Code = GetLE16(Bytes + WireCodeOffset);
  Header.PayloadSize = GetLE32(Bytes + WirePayloadSizeOffset);
}

void WriteWireHeader(uint8_t* Bytes, const TWireHeader& Header) {
  std::memcpy(Bytes + WireSignatureOffset, Header.Signature, 16);
  PutLE32(Bytes + WireTotalSizeOffset, Header.TotalSize);
  Bytes[WireCompressionOffset] = Header.Compression;
  PutLE16(Bytes + WireCodeOffset, Header.Code);
  PutLE32(Bytes + WirePayloadSizeOffset, Header.PayloadSize);
}

// ---------------------------------------------------------------- cipher

// The traffic cipher and compression go through the engine's hooks, like
// every other enciphering and compression, so that a host that replaces
// them replaces them on the wire too.
struct TWireCipher::TState {
  TCipherState State;
};

namespace {

// A copy of a cipher state that the copy owns (a state owned by nobody is
// shared as it is).
TCipherState CopyCipherState(const TCipherState& From) {
  // An empty state has no bytes to copy, so the result keeps the source's data pointer with size
  // 0.
  if (From.Size() <= 0) return TCipherState(From.Data(), 0);
  // A state with a size gets its own memory, so two ciphers do not end up sharing or releasing the
  // same block.
  void* Data = EngineAllocMem(static_cast<size_t>(From.Size()));
  std::memcpy(Data, From.Data(), static_cast<size_t>(From.Size()));
  return TCipherState(Data, From.Size());
}

}  // namespace

// A new cipher is usable at once under the default password; a later Initialize replaces that key
// state.
TWireCipher::TWireCipher() : FState(new TState) { Initialize(WireDefaultEncryptPassword); }

TWireCipher::~TWireCipher() { delete FState; }

TWireCipher::TWireCipher(const TWireCipher& Other) : FState(new TState) {
  FState->State = CopyCipherState(Other.FState->State);
}

TWireCipher& TWireCipher::operator=(const TWireCipher& Other) {
  // The self-assignment test avoids a needless copy; otherwise the deep copy is complete before it
  // replaces the old state, so a failed allocation leaves the target as it was.
  if (this != &Other) FState->State = CopyCipherState(Other.FState->State);
  return *this;
}

// Derives the 16-byte key as the MD5 digest of the password, so both ends must initialize with the
// same password to read each other's messages.
void TWireCipher::Initialize(const std::string& Password) {
  uint8_t Key[16];
  MD5DigestBytes(MD5String(Password), Key);
  FState->State = DataEngine()->NewCipherState(Key, 16);
  // Wipes the key from the stack; a plain memset before the function returns could be optimized
  // away.
  explicit_bzero(Key, sizeof(Key));
}

void TWireCipher::Encrypt(void* Buffer, int32_t Size) { DataEngine()->Encrypt(FState->State.Data(), Buffer, Size); }

void TWireCipher::Decrypt(void* Buffer, int32_t Size) { DataEngine()->Decrypt(FState->State.Data(), Buffer, Size); }

// ----------------------------------------------------------- compression

void WireCompress(const uint8_t* In, int32_t InBytes, int Level, std::vector<uint8_t>& Out) {
  // The range is tested before the cast to uint8_t, which would otherwise turn a level of 256 into
  // 0.
  if (InBytes < 0 || Level < 0 || Level > 9) RaiseWireError(QORVEL_COMPRESS);
  Out = DataEngine()->CompressBuffer(In, InBytes, static_cast<uint8_t>(Level));
}

// Places the inflated bytes in Out from Offset on and hands MaxOutput down as the limit.
// BeginUnpack uses the offset to keep the header in front, and reads the inflated length from the
// size of Out afterwards.
void WireDecompress(const uint8_t* In, int32_t InBytes, int32_t MaxOutput, std::vector<uint8_t>& Out, size_t Offset) {
  if (InBytes < 0 || MaxOutput < 0) RaiseWireError(QORVEL_UNCOMPRESS);
  DataEngine()->DecompressInto(In, InBytes, Out, Offset, MaxOutput);
}

// ---------------------------------------------------------------- message

TWireMessage::TWireMessage(TWireSide Side) : FSide(Side) {
  SetSignatureDigests(DataEngine()->FSignatureDigest, MD5String(DefaultEngineSignature));
  SetMaxMessageSize(DataEngine()->FMaxMessageSize);
  FSendBuffer.assign(WireBufferStep, 0);
  FReceiveBuffer.assign(WireBufferStep, 0);
}

void TWireMessage::SetSignatureDigests(const TMD5Digest& Own, const TMD5Digest& Default) {
  MD5DigestBytes(Own, FOwnDigest);
  MD5DigestBytes(Default, FDefaultDigest);
}

void TWireMessage::SetCompression(uint8_t Level) { FCompression = std::min<uint8_t>(Level, 9); }

void TWireMessage::SetMaxMessageSize(int32_t Value) {
  // Rounds the limit down to a multiple of 8, so 1000003 becomes 1000000 if the minimum is not
  // larger. As EndPack pads totals up to multiples of 8, a message that fits such a limit before
  // padding still fits after it.
  FMaxMessageSize = std::max(WireMinMessageSize, Value / 8 * 8);
}

// Grows in whole steps and leaves a large enough buffer alone; one byte more than a step gives two
// steps. Growing may move the storage, so pointers into the buffer must be taken again afterwards.
void TWireMessage::GrowBuffer(std::vector<uint8_t>& Buffer, size_t Size) {
  if (Size <= Buffer.size()) return;
  size_t Rounded = (Size + WireBufferStep - 1) / WireBufferStep * WireBufferStep;
  Buffer.resize(Rounded, 0);
}

// Gives back the memory of large messages and forgets both the received and the finished outgoing
// message, since cutting the buffers may have truncated them. Send fails until another EndPack.
void TWireMessage::ShrinkBuffers() {
  for (auto* Buffer : {&FSendBuffer, &FReceiveBuffer}) {
    if (Buffer->size() > static_cast<size_t>(WireBufferStep)) {
      Buffer->resize(WireBufferStep);
      Buffer->shrink_to_fit();
    }
  }
  FReceivedSize = 0;
  FUnpacked = false;
  FUnpackPos = FUnpackBound = 0;
  FSendSize = 0;
}

// ---------------------------------------------------------------- packing

void TWireMessage::BeginPack() {
  // Items start behind the space kept for the header, which EndPack fills in once the sizes are
  // known.
  FPackPos = WireHeaderSize;
  GrowBuffer(FSendBuffer, WireHeaderSize);
  // Until EndPack sets a size again, Send refuses the buffer, so a half-packed message cannot go
  // out.
  FSendSize = 0;
}

// Reserves one item, a 4-byte little-endian length followed by Size bytes, and returns where the
// bytes go. The pointer holds until the send buffer grows again. An item of 5 bytes moves FPackPos
// on by 9.
uint8_t* TWireMessage::AppendItem(int32_t Size) {
  if (FPackPos < WireHeaderSize) RaiseWireError(QORVEL_UNCOMPRESS);  // no BeginPack
  // The sum is done in 64 bits, as a Size near the int32_t maximum would overflow. The limit
  // applies before compression, so a payload cannot exceed it on the strength of deflating well.
  if (Size < 0 || static_cast<int64_t>(FPackPos) + 4 + Size > FMaxMessageSize)
    RaiseWireError(QORVEL_UNCOMPRESS);
  GrowBuffer(FSendBuffer, static_cast<size_t>(FPackPos) + 4 + static_cast<size_t>(Size));
  PutLE32(FSendBuffer.data() + FPackPos, Size);
  uint8_t* Dest = FSendBuffer.data() + FPackPos + 4;
  FPackPos += 4 + Size;
  return Dest;
}

void TWireMessage::Pack(const void* Buffer, int32_t BufferSize) {
  if (BufferSize > 0 && Buffer == nullptr) RaiseWireError(QORVEL_UNCOMPRESS);
  uint8_t* Dest = AppendItem(BufferSize);
  if (BufferSize > 0) std::memcpy(Dest, Buffer, static_cast<size_t>(BufferSize));
}

void TWireMessage::PackString(const std::string& Value) {
  // Checked before the cast, which could turn an oversized length into a negative or small one.
  if (Value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    RaiseWireError(QORVEL_UNCOMPRESS);
  Pack(Value.data(), static_cast<int32_t>(Value.size()));
}

void TWireMessage::PackWithZeroSlot(const void* Buffer, int32_t BufferSize, int32_t SlotOffset,
                                    int32_t SlotSize) {
  // Comparing with BufferSize - SlotOffset avoids the overflow that SlotOffset + SlotSize could
  // cause. A negative BufferSize fails here too.
  if (SlotOffset < 0 || SlotSize < 0 || SlotOffset > BufferSize || SlotSize > BufferSize - SlotOffset)
    RaiseWireError(QORVEL_UNCOMPRESS);
  Pack(Buffer, BufferSize);
  // Clears the slot in the packed copy, so the caller's buffer stays unchanged and the slot's
  // contents stay off the wire. FPackPos already stands behind the item, hence the step back.
  uint8_t* Dest = FSendBuffer.data() + FPackPos - BufferSize;
  std::memset(Dest + SlotOffset, 0, static_cast<size_t>(SlotSize));
}

// Completes the message in a fixed order: deflate, pad, write the header, encipher. It works in
// place, so call it once for each BeginPack; a second call would process bytes that are already
// deflated or enciphered.
void TWireMessage::EndPack() {
  if (FPackPos < WireHeaderSize) RaiseWireError(QORVEL_COMPRESS);  // no BeginPack
  int32_t Payload = FPackPos - WireHeaderSize;
  const uint8_t C = FCompression;
  uint8_t L = C;
  // For peers that know the scheme, up to 16 bytes go out undeflated, up to 1024 use level 1, and
  // larger payloads use the configured level. A configured level of 0 leaves all payloads
  // undeflated.
  if (FPeerVersion >= WireVersionSmallPayloads && C != 0) L = Payload <= 16 ? 0 : Payload <= 1024 ? 1 : C;
  if (L != 0) {
    // The server deflates at the client's configured level; the header
    // records the level chosen above either way and receivers do not care.
    std::vector<uint8_t> Packed;
    WireCompress(FSendBuffer.data() + WireHeaderSize, Payload, FSide == TWireSide::wsServer ? C : L, Packed);
    // Data that does not compress can grow when deflated, so the size is tested again before it is
    // copied over the payload.
    if (static_cast<int64_t>(Packed.size()) > FMaxMessageSize - WireHeaderSize) RaiseWireError(QORVEL_COMPRESS);
    GrowBuffer(FSendBuffer, WireHeaderSize + Packed.size());
    std::memcpy(FSendBuffer.data() + WireHeaderSize, Packed.data(), Packed.size());
    Payload = static_cast<int32_t>(Packed.size());
    // The deflated copy is as readable as the request (logins, passwords):
    // it does not stay behind in freed memory.
    if (!Packed.empty()) explicit_bzero(Packed.data(), Packed.size());
  }
  const int64_t Total = RoundUp8(static_cast<int64_t>(WireHeaderSize) + Payload);
  if (Total > FMaxMessageSize) RaiseWireError(QORVEL_COMPRESS);
  GrowBuffer(FSendBuffer, static_cast<size_t>(Total));
  // Padding goes out as zeros, never as what a longer message left behind.
  std::memset(FSendBuffer.data() + WireHeaderSize + Payload, 0,
              static_cast<size_t>(Total - WireHeaderSize - Payload));
  TWireHeader Header;
  std::memcpy(Header.Signature, FOwnDigest, 16);
  Header.TotalSize = static_cast<int32_t>(Total);
  // Carries both levels in one byte when they differ: configured 6 and chosen 1 give 61,
  // configured 6 and chosen 0 give 60. BeginUnpack takes the last digit as the level used and the
  // first as the configured one. With levels capped at 9 the byte stays below 100.
  Header.Compression = L == C ? L : static_cast<uint8_t>(C * 10 + L);
  Header.Code = FCode;
  Header.PayloadSize = Payload;
  WriteWireHeader(FSendBuffer.data(), Header);
  // Keeps a readable copy of the header, as enciphering may cover part of the one in the buffer.
  FSentHeader = Header;
  FSendSize = Header.TotalSize;
  // Enciphering comes last, so it covers the padding and the final header fields. The bytes before
  // WireCipherOffset stay clear, which lets the receiver check signature and total size first.
  if (CipherOn()) FCipher->Encrypt(FSendBuffer.data() + WireCipherOffset, static_cast<int32_t>(Total) - WireCipherOffset);
}

bool TWireMessage::Send(TDataSocket& Socket) {
  if (FSendSize < WireMinMessageSize) {
    FLastSendResult = TSocketResult::srError;
    return false;
  }
  FLastSendResult = Socket.SendAll(FSendBuffer.data(), static_cast<size_t>(FSendSize),
                                   WireDeadlineAfter(FTimeOutMs), FStop, FSendProgress);
  return FLastSendResult == TSocketResult::srOK;
}

// ---------------------------------------------------------------- receiving

bool TWireMessage::AcceptSignature(const uint8_t* Bytes) const {
  // Either digest will do, so a peer still using the default engine signature is accepted
  // alongside one that has this engine's own.
  return std::memcmp(Bytes, FOwnDigest, 16) == 0 || std::memcmp(Bytes, FDefaultDigest, 16) == 0;
}

TWireFailure TWireMessage::CheckTotalSize(int32_t Total) const {
  if (Total < WireMinMessageSize || Total % 8 != 0 || Total > FMaxMessageSize) return TWireFailure::wfBadSize;
  return TWireFailure::wfNone;
}

// Records the failure and drops the received size, so a following BeginUnpack raises instead of
// reading a partial message.
TWireOutcome TWireMessage::Fail(TWireFailure Failure) {
  FLastFailure = Failure;
  FReceivedSize = 0;
  return Failure == TWireFailure::wfNone ? woReceived : woFailed;
}

// Reads in stages: one byte, the rest of the signature, the total size, then the body. Each stage
// is checked before more is read, so a wrong signature ends the call after 16 bytes. Exceptions,
// including those from progress callbacks, become failures.
TWireOutcome TWireMessage::Receive(TDataSocket& Socket) {
  FReceivedSize = 0;
  FUnpacked = false;
  FUnpackPos = FUnpackBound = 0;
  FReceivedHeader = TWireHeader{};
  FLastFailure = TWireFailure::wfNone;
  try {
    uint8_t Head[20];
    // Nothing at all within the timeout is the quiet outcome; from the first
    // byte on the whole message has one deadline.
    TSocketResult R = Socket.ReceiveAll(Head, 1, WireDeadlineAfter(FTimeOutMs), FStop);
    if (R == TSocketResult::srTimeout) {
      FLastFailure = TWireFailure::wfTimeout;
      return woNoData;
    }
    if (R != TSocketResult::srOK) return Fail(FailureOf(R));
    const TWireDeadline Deadline = WireDeadlineAfter(FTimeOutMs);
    if ((R = Socket.ReceiveAll(Head + 1, 15, Deadline, FStop)) != TSocketResult::srOK) return Fail(FailureOf(R));
    if (!AcceptSignature(Head)) return Fail(TWireFailure::wfSignature);
    if ((R = Socket.ReceiveAll(Head + 16, 4, Deadline, FStop)) != TSocketResult::srOK) return Fail(FailureOf(R));
    const int32_t Total = GetLE32(Head + 16);
    if (TWireFailure F = CheckTotalSize(Total); F != TWireFailure::wfNone) return Fail(F);
    // The buffer follows the bytes that actually arrived, so a peer that
    // announces a large message and stops costs no more than it sent.
    GrowBuffer(FReceiveBuffer, std::min<size_t>(static_cast<size_t>(Total), WireBufferStep));
    std::memcpy(FReceiveBuffer.data(), Head, sizeof(Head));
    size_t Have = sizeof(Head);
    if (FReceiveProgress) FReceiveProgress(0, Total);
    while (Have < static_cast<size_t>(Total)) {
      // Doubles the buffer as it fills, up to the announced total rounded to a whole step.
      if (FReceiveBuffer.size() <= Have)
        GrowBuffer(FReceiveBuffer, std::min<size_t>(static_cast<size_t>(Total), Have * 2));
      const size_t Piece = std::min<size_t>(static_cast<size_t>(Total), FReceiveBuffer.size()) - Have;
      // The socket reports progress within the current piece; adding Have turns that into progress
      // over the whole message.
      TSocketProgress Step;
      if (FReceiveProgress)
        Step = [this, Have, Total](int64_t Done, int64_t) { FReceiveProgress(static_cast<int64_t>(Have) + Done, Total); };
      if ((R = Socket.ReceiveAll(FReceiveBuffer.data() + Have, Piece, Deadline, FStop, Step)) != TSocketResult::srOK)
        return Fail(FailureOf(R));
      Have += Piece;
    }
    FReceivedSize = Total;
    return woReceived;
  } catch (const std::bad_alloc&) {
    return Fail(TWireFailure::wfMemory);
  } catch (...) {
    return Fail(TWireFailure::wfSocket);
  }
}

// Takes a complete message from memory under the same signature and size checks as Receive. Size
// must equal the announced total exactly; both missing and surplus bytes give wfShort.
TWireOutcome TWireMessage::LoadMessage(const void* Data, size_t Size) {
  FReceivedSize = 0;
  FUnpacked = false;
  FUnpackPos = FUnpackBound = 0;
  FReceivedHeader = TWireHeader{};
  FLastFailure = TWireFailure::wfNone;
  const auto* Bytes = static_cast<const uint8_t*>(Data);
  if (Size < 16) return Fail(TWireFailure::wfShort);
  if (!AcceptSignature(Bytes)) return Fail(TWireFailure::wfSignature);
  if (Size < 20) return Fail(TWireFailure::wfShort);
  const int32_t Total = GetLE32(Bytes + 16);
  if (TWireFailure F = CheckTotalSize(Total); F != TWireFailure::wfNone) return Fail(F);
  if (Size != static_cast<size_t>(Total)) return Fail(TWireFailure::wfShort);
  try {
    GrowBuffer(FReceiveBuffer, Size);
  } catch (const std::bad_alloc&) {
    return Fail(TWireFailure::wfMemory);
  }
  std::memcpy(FReceiveBuffer.data(), Bytes, Size);
  FReceivedSize = Total;
  return woReceived;
}

void TWireMessage::BeginUnpack() {
  // The buffer has already been deciphered and inflated in place, so a repeated call just rewinds
  // to the first item.
  if (FUnpacked) {
    FUnpackPos = WireHeaderSize;
    return;
  }
  FUnpackPos = 0;
  FUnpackBound = 0;
  const int32_t Total = FReceivedSize;
  if (Total < WireMinMessageSize) RaiseWireError(QORVEL_UNCOMPRESS);
  // From here on a failure leaves nothing to unpack: the message is spent.
  FReceivedSize = 0;
  uint8_t* Bytes = FReceiveBuffer.data();
  if (CipherOn()) FCipher->Decrypt(Bytes + WireCipherOffset, Total - WireCipherOffset);
  // The header can be read in full only now, since deciphering may cover its later fields.
  ReadWireHeader(Bytes, FReceivedHeader);
  int32_t Payload = FReceivedHeader.PayloadSize;
  // A payload size beyond the received bytes would expose what an earlier message left in the
  // buffer.
  if (Payload < 0 || Payload > Total - WireHeaderSize) RaiseWireError(QORVEL_UNCOMPRESS);
  const uint8_t C = FReceivedHeader.Compression;
  // The last digit says whether to inflate: 61 gives 1, 60 gives 0 and leaves the payload as it
  // is, and a plain 6 stays 6.
  const uint8_t Level = C > 9 ? C % 10 : C;
  if (Level != 0) {
    // The packed bytes move out of the way (they are at most the received
    // message) and the payload inflates straight into the receive buffer.
    std::vector<uint8_t> Packed(Bytes + WireHeaderSize, Bytes + WireHeaderSize + Payload);
    WireDecompress(Packed.data(), Payload, FMaxMessageSize - WireHeaderSize, FReceiveBuffer, WireHeaderSize);
    Payload = static_cast<int32_t>(FReceiveBuffer.size() - WireHeaderSize);
  }
  FUnpackBound = WireHeaderSize + Payload;
  // The kept header now describes the inflated payload without padding, no longer the sizes that
  // came over the wire.
  FReceivedHeader.PayloadSize = Payload;
  FReceivedHeader.TotalSize = FUnpackBound;
  // The server adopts the client's configured level for its replies: both 6 and 61 give 6.
  if (FSide == TWireSide::wsServer) FCompression = std::min<uint8_t>(C < 10 ? C : C / 10, 9);
  FUnpackPos = WireHeaderSize;
  FUnpacked = true;
}

// ---------------------------------------------------------------- unpacking

int32_t TWireMessage::NextItem() {
  if (!FUnpacked || FUnpackPos < WireHeaderSize || FUnpackBound - FUnpackPos < 4)
    RaiseWireError(QORVEL_UNCOMPRESS);
  const int32_t N = GetLE32(FReceiveBuffer.data() + FUnpackPos);
  if (N < 0 || N > FUnpackBound - FUnpackPos - 4) RaiseWireError(QORVEL_UNCOMPRESS);
  return N;
}

// Copies at most BufferSize bytes but returns the item's full length and skips all of it. A
// 10-byte item read into 4 bytes copies 4, returns 10 and moves on by 14. Bytes of Buffer beyond a
// shorter item stay unchanged, so callers compare the result with the size they expect.
int32_t TWireMessage::Unpack(void* Buffer, int32_t BufferSize) {
  const int32_t N = NextItem();
  const int32_t Copy = std::min(N, std::max<int32_t>(BufferSize, 0));
  if (Copy > 0) {
    if (Buffer == nullptr) RaiseWireError(QORVEL_UNCOMPRESS);
    std::memcpy(Buffer, FReceiveBuffer.data() + FUnpackPos + 4, static_cast<size_t>(Copy));
  }
  FUnpackPos += 4 + N;
  return N;
}

int32_t TWireMessage::UnpackString(std::string& Value) {
  const int32_t N = NextItem();
  Value.assign(reinterpret_cast<const char*>(FReceiveBuffer.data() + FUnpackPos + 4), static_cast<size_t>(N));
  FUnpackPos += 4 + N;
  return N;
}

int32_t TWireMessage::SkipUnpack() {
  const int32_t N = NextItem();
  FUnpackPos += 4 + N;
  return N;
}

int32_t TWireMessage::UnpackWithZeroSlot(void* Buffer, int32_t BufferSize, int32_t SlotOffset, int32_t SlotSize) {
  if (SlotOffset < 0 || SlotSize < 0 || SlotOffset > BufferSize || SlotSize > BufferSize - SlotOffset)
    RaiseWireError(QORVEL_UNCOMPRESS);
  const int32_t N = Unpack(Buffer, BufferSize);
  // The slot is cleared after the copy, so whatever the peer sent in that range does not reach the
  // caller.
  if (SlotSize > 0) std::memset(static_cast<uint8_t*>(Buffer) + SlotOffset, 0, static_cast<size_t>(SlotSize));
  return N;
}

// ---------------------------------------------------------------- errors, callbacks

void TWireMessage::PackErrorItems(const TWireErrorInfo& Info) {
  for (const std::string* Text : {&Info.UserName, &Info.DatabaseName, &Info.TableName, &Info.FieldName,
                                  &Info.IndexName, &Info.Message, &Info.ProcedureName, &Info.EventName})
    PackString(*Text);
  if (FPeerVersion >= WireVersionErrorPosition) {
    PackValue<int32_t>(Info.Line);
    PackValue<int32_t>(Info.Column);
  }
}

void TWireMessage::PackInvalidRequest() {
  SetResultCode(QORVEL_REMOTEINVREQUEST);
  BeginPack();
  PackErrorItems(TWireErrorInfo{});
  EndPack();
}

TWireErrorInfo TWireMessage::UnpackErrorItems() {
  TWireErrorInfo Info;
  Info.Code = GetResultCode();
  for (std::string* Text : {&Info.UserName, &Info.DatabaseName, &Info.TableName, &Info.FieldName,
                            &Info.IndexName, &Info.Message, &Info.ProcedureName, &Info.EventName})
    UnpackString(*Text);
  // Must follow the same version test as PackErrorItems; if the two ends disagreed, these reads
  // would run past the last item or leave two unread.
  if (FPeerVersion >= WireVersionErrorPosition) {
    Info.Line = UnpackValue<int32_t>();
    Info.Column = UnpackValue<int32_t>();
  }
  return Info;
}

uint16_t TWireMessage::ExceptionResultCode(const std::exception& E) {
  if (const auto* Engine = dynamic_cast<const EQORVELEngineError*>(&E)) return Engine->ErrorCode;
  return QORVEL_REMOTEUNKNOWN;
}

// Appends the error items only: the caller opens the message, sets the code from
// ExceptionResultCode and ends it, unlike PackInvalidRequest, which builds a whole message.
void TWireMessage::PackException(const std::exception& E) {
  TWireErrorInfo Info;
  if (const auto* Engine = dynamic_cast<const EQORVELEngineError*>(&E)) {
    Info.Code = Engine->ErrorCode;
    Info.UserName = Engine->ErrorUserName;
    Info.DatabaseName = Engine->ErrorDatabaseName;
    std::string Table = Engine->ErrorTableName;
    // Reduces the table name to its bare form, so the server's directories are not sent in this
    // field: with the extension .dat, /data/Orders.DAT becomes Orders.
    if (size_t Slash = Table.find_last_of('/'); Slash != std::string::npos) Table.erase(0, Slash + 1);
    const std::string& Ext = DataEngine()->FDataExtension;
    // Folds ASCII letters alone, so the match does not depend on the locale.
    auto Lower = [](unsigned char C) { return C >= 'A' && C <= 'Z' ? static_cast<unsigned char>(C + 32) : C; };
    if (!Ext.empty() && Table.size() >= Ext.size() &&
        std::equal(Ext.begin(), Ext.end(), Table.end() - static_cast<std::ptrdiff_t>(Ext.size()),
                   [&](char A, char B) { return Lower(static_cast<unsigned char>(A)) == Lower(static_cast<unsigned char>(B)); }))
      Table.erase(Table.size() - Ext.size());
    Info.TableName = Table;
    Info.FieldName = Engine->ErrorFieldName;
    Info.IndexName = Engine->ErrorIndexName;
    Info.Message = Engine->ErrorMessage;
    Info.ProcedureName = Engine->ErrorProcedureName;
    Info.EventName = Engine->ErrorEventName;
    Info.Line = Engine->ErrorLine;
    Info.Column = Engine->ErrorColumn;
  } else {
    Info.Code = QORVEL_REMOTEUNKNOWN;
    Info.Message = E.what();
  }
  PackErrorItems(Info);
}

// Raises the peer's error locally with its names, message and position, adding RemoteName to tell
// where it came from. The items must be next to unpack, so BeginUnpack comes first.
void TWireMessage::UnpackException(const std::string& RemoteName) {
  const TWireErrorInfo Info = UnpackErrorItems();
  DataEngine()->RaiseError(Info.Code, RemoteName, Info.UserName, Info.DatabaseName, Info.TableName,
                           Info.FieldName, Info.IndexName, Info.Message, Info.ProcedureName, Info.EventName,
                           Info.Line, Info.Column, 0);
}

void TWireMessage::CheckForException(const std::string& RemoteName) {
  if (GetResultCode() != QORVEL_NONE) UnpackException(RemoteName);
}

// Keeps a copy of the reply being packed, because a callback is packed into the same send buffer
// and would overwrite it. There is one save slot: a second call before RestoreReply replaces the
// first copy.
void TWireMessage::SaveReply() {
  FSaveSendBuffer = FSendBuffer;
  FSaveCode = FCode;
  FSavePackPos = FPackPos;
  FSaveSentHeader = FSentHeader;
  FSaveSendSize = FSendSize;
  FSaved = true;
}

void TWireMessage::RestoreReply() {
  if (!FSaved) return;
  // The swap brings the reply back without copying; the other message's buffer is then released.
  FSendBuffer.swap(FSaveSendBuffer);
  FSaveSendBuffer.clear();
  FSaveSendBuffer.shrink_to_fit();
  FCode = FSaveCode;
  FPackPos = FSavePackPos;
  FSentHeader = FSaveSentHeader;
  FSendSize = FSaveSendSize;
  FSaved = false;
}

// Opens a callback message with its type as the first item. The caller appends the arguments and
// calls EndPack.
void TWireMessage::BeginCallback(uint16_t CallbackType) {
  SetResultCode(QORVEL_REMOTECALLBACK);
  BeginPack();
  PackValue<uint16_t>(CallbackType);
}

}  // namespace qorvel
