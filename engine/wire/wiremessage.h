// The message format that remote sessions and the database server speak, for
// both ends of one connection: the 27-byte header, length-prefixed payload
// items, the compression byte, the traffic cipher over bytes 20 onward, the
// framing on the socket, error replies and callback replies.
//
// One TWireMessage belongs to one connection and holds its send buffer and
// its receive buffer. A client builds requests and reads replies; a server
// connection reads requests and builds replies; the side decides only which
// header field the code means, where the configured compression level comes
// from and which level the payload is deflated at.
//
// Everything read from the peer is checked before use: the total size must
// be at least 32, a multiple of 8 and no more than MaxMessageSize; the
// payload must fit in the message; an inflated payload may not outgrow
// MaxMessageSize; an item whose length is negative or runs past the payload
// raises the overrun error and nothing is read or written past a buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiresocket.h"
#include "foundation/md5.h"

namespace qorvel {

// Header layout (little-endian). Bytes 0-19 always travel plain.
inline constexpr int32_t WireHeaderSize = 27;
inline constexpr int32_t WireSignatureOffset = 0;
inline constexpr int32_t WireTotalSizeOffset = 16;
inline constexpr int32_t WireCompressionOffset = 20;
inline constexpr int32_t WireCodeOffset = 21;
inline constexpr int32_t WirePayloadSizeOffset = 23;
inline constexpr int32_t WireMinMessageSize = 32;  // an empty payload, padded
inline constexpr int32_t WireCipherOffset = 20;    // first enciphered byte
inline constexpr int32_t WireBufferStep = 65536;

// Versions are fixed-point numbers with four decimals (4.43 is 44300).
inline constexpr int64_t WireEngineVersion = 44300;
inline constexpr int64_t WireVersionSmallPayloads = 41100;  // small payloads at level 0/1
inline constexpr int64_t WireVersionErrorPosition = 40900;  // line and column in errors

// Default of the traffic password settings of sessions and servers. The
// cipher keyed with it only obfuscates the traffic: a peer that knows the
// default reads everything. Confidentiality needs a tunnel.
inline constexpr char WireDefaultEncryptPassword[] = "quintbarrow";

// Raises the engine error Code (15001 compression, 15002 overrun or
// inflation) through the engine object.
[[noreturn]] void RaiseWireError(uint16_t Code);

// The header fields as values (the layout above binds on the wire).
struct TWireHeader {
  uint8_t Signature[16] = {};
  int32_t TotalSize = 0;
  uint8_t Compression = 0;
  uint16_t Code = 0;  // request code or result code
  int32_t PayloadSize = 0;
};
void ReadWireHeader(const uint8_t* Bytes, TWireHeader& Header);
void WriteWireHeader(uint8_t* Bytes, const TWireHeader& Header);
// The same 27 bytes as the shared header records (foundation/records.h;
// defined in wireheader.cpp).
struct TRequestHeader;
struct TReplyHeader;
TRequestHeader ToRequestHeader(const TWireHeader& Header);
TReplyHeader ToReplyHeader(const TWireHeader& Header);
TWireHeader FromHeaderRecord(const TRequestHeader& Header);
TWireHeader FromHeaderRecord(const TReplyHeader& Header);

// The context texts of an error reply, in wire order.
struct TWireErrorInfo {
  uint16_t Code = 0;
  std::string UserName, DatabaseName, TableName, FieldName, IndexName, Message, ProcedureName, EventName;
  int32_t Line = 0, Column = 0;
};

// A traffic cipher state keyed with the MD5 digest of a password.
class TWireCipher {
 public:
  TWireCipher();
  ~TWireCipher();
  TWireCipher(const TWireCipher&);
  TWireCipher& operator=(const TWireCipher&);
  void Initialize(const std::string& Password);
  // Enciphers/deciphers every whole 8-byte block of the range in turn, the
  // chain restarting for each call; the last Size mod 8 bytes stay.
  void Encrypt(void* Buffer, int32_t Size);
  void Decrypt(void* Buffer, int32_t Size);

 private:
  struct TState;
  TState* FState;
};

// Compression of a payload through the engine's compression hook (15001 on
// failure) and decompression through its hook with a bound on the output
// (15002 when the input is not a compressed stream or inflates to more than
// MaxOutput bytes): Out holds the output from Offset on and ends there.
void WireCompress(const uint8_t* In, int32_t InBytes, int Level, std::vector<uint8_t>& Out);
void WireDecompress(const uint8_t* In, int32_t InBytes, int32_t MaxOutput, std::vector<uint8_t>& Out,
                    size_t Offset = 0);

enum class TWireSide : uint8_t { wsClient, wsServer };

// Outcomes of Receive: 0 nothing began within the timeout, 1 a whole message
// is in the receive buffer, 2 failure (the connection must be dropped).
enum TWireOutcome : uint8_t { woNoData = 0, woReceived = 1, woFailed = 2 };

// Why the last Receive (or LoadMessage) did not give woReceived.
enum class TWireFailure : uint8_t {
  wfNone,
  wfTimeout,    // nothing arrived, or a begun message did not complete in time
  wfClosed,     // the peer closed the connection
  wfSocket,     // a socket error
  wfStopped,    // the owner's stop flag was raised
  wfSignature,  // the first 16 bytes are neither accepted digest
  wfBadSize,    // total size below 32, not a multiple of 8, or over the maximum
  wfShort,      // (LoadMessage) fewer bytes than the total size says
  wfMemory,     // the buffer could not be grown
};

class TWireMessage {
 public:
  explicit TWireMessage(TWireSide Side = TWireSide::wsClient);

  // Settings.
  TWireSide Side() const { return FSide; }
  // The digest this side signs with and the digest of the engine's default
  // signature text; received messages must carry one of the two. Both come
  // from the engine object when the message object is made.
  void SetSignatureDigests(const TMD5Digest& Own, const TMD5Digest& Default);
  // Client: the session's level; server: learned from every request.
  void SetCompression(uint8_t Level);
  uint8_t Compression() const { return FCompression; }
  // The peer's engine version (client: from the handshake reply; server:
  // from the handshake request). It gates the small-payload levels (4.11)
  // and the line and column of error replies (4.09). Default: 4.43.
  void SetPeerVersion(int64_t Version) { FPeerVersion = Version; }
  int64_t PeerVersion() const { return FPeerVersion; }
  // The cipher is not owned; null or Encrypted false sends plain.
  void SetCipher(TWireCipher* Cipher) { FCipher = Cipher; }
  void SetEncrypted(bool Value) { FEncrypted = Value; }
  bool Encrypted() const { return FEncrypted; }
  // While set (the first exchange of a connection) nothing is enciphered.
  void SetInitializingConnection(bool Value) { FInitializingConnection = Value; }
  bool InitializingConnection() const { return FInitializingConnection; }
  // Largest message (at least 32, rounded down to a multiple of 8), before
  // and after inflation. Starts as the engine object's setting.
  void SetMaxMessageSize(int32_t Value);
  int32_t MaxMessageSize() const { return FMaxMessageSize; }
  // How long Receive waits for a message to begin and, once begun, for the
  // rest of it; and how long a Send may take. Milliseconds.
  void SetTimeOut(int32_t Milliseconds) { FTimeOutMs = Milliseconds < 0 ? 0 : Milliseconds; }
  int32_t TimeOut() const { return FTimeOutMs; }
  // Looked at between socket waits (the server's terminated flag).
  void SetStopFlag(const std::atomic<bool>* Stop) { FStop = Stop; }
  void SetSendProgress(TSocketProgress Progress) { FSendProgress = std::move(Progress); }
  void SetReceiveProgress(TSocketProgress Progress) { FReceiveProgress = std::move(Progress); }

  // Building a message.
  void SetRequestCode(uint16_t Code) { FCode = Code; }
  uint16_t GetRequestCode() const { return FCode; }
  void SetResultCode(uint16_t Code) { FCode = Code; }
  uint16_t GetPackCode() const { return FCode; }
  void BeginPack();
  // One item of BufferSize bytes (15002 for a negative size or one that
  // would make the message larger than the maximum).
  void Pack(const void* Buffer, int32_t BufferSize);
  void PackString(const std::string& Value);
  // One item whose bytes [SlotOffset, SlotOffset + SlotSize) go out as
  // zeros: for records that hold a memory address in memory.
  void PackWithZeroSlot(const void* Buffer, int32_t BufferSize, int32_t SlotOffset, int32_t SlotSize);
  template <typename T>
  void PackValue(const T& Value) {
    static_assert(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>);
    Pack(&Value, static_cast<int32_t>(sizeof(T)));
  }
  void PackBoolean(bool Value) { PackValue<uint8_t>(Value ? 1 : 0); }
  int32_t PackPos() const { return FPackPos; }
  // Compresses, fills the header, zeroes the padding, enciphers.
  void EndPack();
  // The header of the message last completed by EndPack.
  const TWireHeader& SentHeader() const { return FSentHeader; }

  // Writes the finished message; false when not all of it went within the
  // timeout (the connection must be dropped).
  bool Send(TDataSocket& Socket);
  TSocketResult LastSendResult() const { return FLastSendResult; }

  // Reading a message.
  TWireOutcome Receive(TDataSocket& Socket);
  // The same checks on a message held in memory (Size must be exactly its
  // total size).
  TWireOutcome LoadMessage(const void* Data, size_t Size);
  TWireFailure LastFailure() const { return FLastFailure; }
  // Deciphers, checks the payload size, inflates; the unpack position
  // becomes 27. Raises 15002 when the payload does not fit the message or
  // does not inflate within the maximum: the connection must be dropped.
  void BeginUnpack();
  const TWireHeader& ReceivedHeader() const { return FReceivedHeader; }
  uint16_t GetResultCode() const { return FReceivedHeader.Code; }
  uint16_t GetReceivedCode() const { return FReceivedHeader.Code; }
  bool IsCallbackReply() const { return FSide == TWireSide::wsClient && FReceivedHeader.Code == QORVEL_REMOTECALLBACK; }
  // Copies the next item into Buffer (at most BufferSize bytes; the rest of
  // a longer item is passed over) and returns the item's length.
  int32_t Unpack(void* Buffer, int32_t BufferSize);
  int32_t UnpackString(std::string& Value);
  int32_t SkipUnpack();
  // Unpack, then zeroes [SlotOffset, SlotOffset + SlotSize) of Buffer.
  int32_t UnpackWithZeroSlot(void* Buffer, int32_t BufferSize, int32_t SlotOffset, int32_t SlotSize);
  // A fixed-width item: its length must be exactly sizeof(T), else 15002.
  template <typename T>
  T UnpackValue() {
    static_assert(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>);
    T Value{};
    if (Unpack(&Value, static_cast<int32_t>(sizeof(T))) != static_cast<int32_t>(sizeof(T)))
      RaiseWireError(QORVEL_UNCOMPRESS);
    return Value;
  }
  bool UnpackBoolean() { return UnpackValue<uint8_t>() != 0; }
  int32_t UnpackPos() const { return FUnpackPos; }
  int32_t UnpackBound() const { return FUnpackBound; }
  int32_t RemainingReplySize() const { return FUnpackBound - FUnpackPos; }

  // Error replies. PackErrorItems appends the eight texts and, for peers of
  // 4.09 and later, line and column. PackInvalidRequest builds the whole
  // 11308 reply. UnpackErrorItems reads what PackErrorItems wrote (the code
  // is the received result code).
  void PackErrorItems(const TWireErrorInfo& Info);
  void PackInvalidRequest();
  TWireErrorInfo UnpackErrorItems();
  // Server: the result code of a failed request (the engine error's code,
  // else 11279) and its error items (context texts of an engine error, the
  // table name without folder and data-file extension; for any other
  // exception only its message).
  static uint16_t ExceptionResultCode(const std::exception& E);
  void PackException(const std::exception& E);
  // Client: raises the server's error from an error reply, with RemoteName
  // (the server's host or address) as the error's remote name.
  // CheckForException does so when the result code is not 0.
  [[noreturn]] void UnpackException(const std::string& RemoteName);
  void CheckForException(const std::string& RemoteName);

  // Callback replies (server): SaveReply keeps the reply being built,
  // BeginCallback starts a callback reply of that type, RestoreReply puts
  // the saved reply back.
  void SaveReply();
  void RestoreReply();
  void BeginCallback(uint16_t CallbackType);

  // Raw buffers and their sizes (multiples of 65,536).
  uint8_t* GetSendBuffer() { return FSendBuffer.data(); }
  uint8_t* GetReceiveBuffer() { return FReceiveBuffer.data(); }
  int32_t SendBufferSize() const { return static_cast<int32_t>(FSendBuffer.size()); }
  int32_t ReceiveBufferSize() const { return static_cast<int32_t>(FReceiveBuffer.size()); }
  // The bytes of the finished message in the send buffer.
  int32_t SendSize() const { return FSendSize; }
  // Back to 65,536 bytes each, after every request.
  void ShrinkBuffers();

 private:
  // Grows to at least Size (rounded up to 65,536), keeping the bytes and
  // zero-filling the new ones.
  static void GrowBuffer(std::vector<uint8_t>& Buffer, size_t Size);
  bool CipherOn() const { return FEncrypted && !FInitializingConnection && FCipher != nullptr; }
  bool AcceptSignature(const uint8_t* Bytes) const;
  TWireFailure CheckTotalSize(int32_t Total) const;
  // Appends the 4-byte length and makes room for Size bytes; returns where
  // they go.
  uint8_t* AppendItem(int32_t Size);
  // Checks the next item and returns its length; the bytes start at
  // FUnpackPos + 4.
  int32_t NextItem();
  TWireOutcome Fail(TWireFailure Failure);

  TWireSide FSide;
  uint8_t FOwnDigest[16] = {};
  uint8_t FDefaultDigest[16] = {};
  uint8_t FCompression = 0;
  int64_t FPeerVersion = WireEngineVersion;
  TWireCipher* FCipher = nullptr;
  bool FEncrypted = false;
  bool FInitializingConnection = false;
  int32_t FMaxMessageSize = WireMinMessageSize;
  int32_t FTimeOutMs = 300000;
  const std::atomic<bool>* FStop = nullptr;
  TSocketProgress FSendProgress, FReceiveProgress;

  std::vector<uint8_t> FSendBuffer, FReceiveBuffer;
  uint16_t FCode = 0;
  int32_t FPackPos = 0;
  TWireHeader FSentHeader;
  int32_t FSendSize = 0;  // bytes of the finished message, 0 when none
  TSocketResult FLastSendResult = TSocketResult::srOK;

  TWireHeader FReceivedHeader;
  int32_t FReceivedSize = 0;  // bytes of the received message in the buffer
  int32_t FUnpackPos = 0;
  int32_t FUnpackBound = 0;
  bool FUnpacked = false;
  TWireFailure FLastFailure = TWireFailure::wfNone;

  std::vector<uint8_t> FSaveSendBuffer;
  uint16_t FSaveCode = 0;
  int32_t FSavePackPos = 0;
  TWireHeader FSaveSentHeader;
  int32_t FSaveSendSize = 0;
  bool FSaved = false;
};

}  // namespace qorvel
