// The replaceable hooks of the engine object: enciphering and compression
// (Blowfish and zlib unless the application installs its own routines), the
// full-text filters and word splitting, custom functions, record and
// transaction triggers, the write-error hook and the SQL trigger.
//
// TEngineHooks is a part of TDataEngine and never stands alone; engine code
// calls these operations through DataEngine().
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "engine/enginememory.h"
#include "engine/textwords.h"
#include "foundation/records.h"

namespace qorvel {

class TDataEngine;
class TDataSession;
class TDataDirectory;
class TDataCursor;

// ---------------------------------------------------------------------------
// Callback types. The client data comes first; the answer is not looked at.
// Buffers a callback hands back (cipher states, compressed or decompressed
// data, custom function results) come from EngineGetMem/EngineAllocMem.

using pCryptoInitCallback = bool (*)(void* ClientData, const void* Key, int32_t KeyLen, void*& OutData,
                                     int32_t& OutDataBytes);
using pEncryptBlockCallback = bool (*)(void* ClientData, void* Data, void* BlockBuffer);
using pDecryptBlockCallback = bool (*)(void* ClientData, void* Data, void* BlockBuffer);
using pCryptoResetCallback = bool (*)(void* ClientData, void* Data);
using pCompressCallback = bool (*)(void* ClientData, const void* InBuffer, int32_t InBytes, uint8_t Level,
                                   void*& OutBuffer, int32_t& OutBytes);
using pDecompressCallback = bool (*)(void* ClientData, const void* InBuffer, int32_t InBytes, void*& OutBuffer,
                                     int32_t& OutBytes);

using pTextIndexFilterCallback = bool (*)(void* ClientData, const std::string& TableName,
                                          const std::string& FieldName, std::string& TextToIndex);
using pTextIndexTokenFilterCallback = bool (*)(void* ClientData, const std::string& TableName,
                                               const std::string& FieldName, const std::string& TextIndexToken,
                                               bool& Include);
using pFunctionCallback = bool (*)(void* ClientData, const std::string& FunctionName, uint16_t InParamCount,
                                   const TFieldDefinition* const* InParamDefinitions, const uint8_t* InRecordBuffer,
                                   uint8_t ResultDataType, uint8_t ResultSubType, int32_t& ResultSize,
                                   void*& ResultBuffer);

// The custom function definitions: position p (1-based) is slot p - 1.
inline constexpr int MaxFunctionDefinitions = 1024;
using TFunctionDefinitions = std::array<TFunctionDefinition*, MaxFunctionDefinitions>;
// Stores the count and fills slots 0 to count - 1 with definitions made by
// NewFunctionDefinition; they then belong to the engine.
using pGetFunctionsCallback = bool (*)(void* ClientData, uint16_t& FunctionCount,
                                       TFunctionDefinitions& FunctionDefinitions);

using pTriggerCallback = bool (*)(void* ClientData, uint8_t TriggerType, TDataSession* DataSession,
                                  TDataDirectory* DataDirectory, TDataCursor* DataCursor, int32_t RecordNumber,
                                  uint8_t* RecordBuffer, uint8_t* OldRecordBuffer);
using pErrorCallback = bool (*)(void* ClientData, uint8_t ErrorType, TDataSession* DataSession,
                                TDataDirectory* DataDirectory, TDataCursor* DataCursor, int32_t RecordNumber,
                                uint8_t* RecordBuffer, const std::exception& E, uint8_t& Response);
// Tables: the tables of a restricted transaction at its start, else nullptr.
using pTransactionTriggerCallback = bool (*)(void* ClientData, uint8_t TriggerType, TDataSession* DataSession,
                                             TDataDirectory* DataDirectory, const std::vector<std::string>* Tables);
using pSQLTriggerCallback = bool (*)(void* ClientData, TDataSession* DataSession, TDataDirectory* DataDirectory,
                                     uint8_t StatementType, const std::string& SQL, double ExecutionTime,
                                     int32_t RowsAffected);

// ---------------------------------------------------------------------------
// Codes passed to the callbacks.

// Record trigger types.
inline constexpr uint8_t TriggerBeforeInsert = 0;
inline constexpr uint8_t TriggerAfterInsert = 1;
inline constexpr uint8_t TriggerBeforeUpdate = 2;
inline constexpr uint8_t TriggerAfterUpdate = 3;
inline constexpr uint8_t TriggerBeforeDelete = 4;
inline constexpr uint8_t TriggerAfterDelete = 5;

// Write-error types (2 is not used) and the responses of the error hook.
inline constexpr uint8_t ErrorTypeInsert = 0;
inline constexpr uint8_t ErrorTypeUpdate = 1;
inline constexpr uint8_t ErrorTypeDelete = 3;
inline constexpr uint8_t ErrorResponseFail = 0;   // raise the error again
inline constexpr uint8_t ErrorResponseAbort = 1;  // abandon the write silently
inline constexpr uint8_t ErrorResponseRetry = 2;  // retry the write

// Transaction trigger types.
inline constexpr uint8_t TransactionTriggerStart = 0;
inline constexpr uint8_t TransactionTriggerCommit = 1;
inline constexpr uint8_t TransactionTriggerRollback = 2;

// SQL statement kinds: one byte shared by the statement, the query object,
// the wire and the SQL trigger.
inline constexpr uint8_t SQLStatementOther = 0;
inline constexpr uint8_t SQLStatementSelect = 1;
inline constexpr uint8_t SQLStatementInsert = 2;
inline constexpr uint8_t SQLStatementUpdate = 3;
inline constexpr uint8_t SQLStatementDelete = 4;
inline constexpr uint8_t SQLStatementCreateTable = 5;
inline constexpr uint8_t SQLStatementAlterTable = 6;
inline constexpr uint8_t SQLStatementEmptyTable = 7;
inline constexpr uint8_t SQLStatementOptimizeTable = 8;
inline constexpr uint8_t SQLStatementExportTable = 9;
inline constexpr uint8_t SQLStatementImportTable = 10;
inline constexpr uint8_t SQLStatementVerifyTable = 11;
inline constexpr uint8_t SQLStatementRepairTable = 12;
inline constexpr uint8_t SQLStatementUpgradeTable = 13;
inline constexpr uint8_t SQLStatementDropTable = 14;
inline constexpr uint8_t SQLStatementRenameTable = 15;
inline constexpr uint8_t SQLStatementCreateIndex = 16;
inline constexpr uint8_t SQLStatementDropIndex = 17;
inline constexpr uint8_t SQLStatementStartTransaction = 18;
inline constexpr uint8_t SQLStatementRollbackTransaction = 19;
inline constexpr uint8_t SQLStatementCommitTransaction = 20;
inline constexpr uint8_t SQLStatementBackup = 21;
inline constexpr uint8_t SQLStatementRestore = 22;

// The size of the default cipher state (a TBlowfishData).
inline constexpr int32_t DefaultCipherStateSize = 4184;

// ---------------------------------------------------------------------------

// A cipher state together with its size: released (wiped, then freed with
// the engine's memory release) on destruction when the size is above 0, that
// is when this holder owns it.
class TCipherState {
public:
  TCipherState() = default;
  TCipherState(void* Data, int32_t Size) : FData(Data), FSize(Size) {}
  ~TCipherState() { Release(); }
  TCipherState(TCipherState&& Other) noexcept : FData(Other.FData), FSize(Other.FSize) {
    Other.FData = nullptr;
    Other.FSize = 0;
  }
  TCipherState& operator=(TCipherState&& Other) noexcept;
  TCipherState(const TCipherState&) = delete;
  TCipherState& operator=(const TCipherState&) = delete;

  void* Data() const { return FData; }
  int32_t Size() const { return FSize; }
  // Releases the state it owns and holds nothing.
  void Release();

private:
  void* FData = nullptr;
  int32_t FSize = 0;
};

// Wipes Size bytes of a cipher state and frees it; nothing when Size <= 0.
void ReleaseCipherState(void* Data, int32_t Size);

// A zeroed custom function definition from the engine's memory, as a
// get-functions callback hands them over.
TFunctionDefinition* NewFunctionDefinition();

class TEngineHooks {
public:
  TEngineHooks(const TEngineHooks&) = delete;
  TEngineHooks& operator=(const TEngineHooks&) = delete;

  // -- Enciphering and compression -------------------------------------------

  // Each stores its pair; a null callback restores the default.
  void SetCryptoInitCallback(void* ClientData, pCryptoInitCallback Callback);
  void SetEncryptBlockCallback(void* ClientData, pEncryptBlockCallback Callback);
  void SetDecryptBlockCallback(void* ClientData, pDecryptBlockCallback Callback);
  void SetCryptoResetCallback(void* ClientData, pCryptoResetCallback Callback);
  void SetCompressCallback(void* ClientData, pCompressCallback Callback);
  void SetDecompressCallback(void* ClientData, pDecompressCallback Callback);

  // A cipher state keyed with the key (the default: a zeroed 4184-byte
  // Blowfish state with a zero initialisation block). The holder frees a
  // state with a size above 0 (ReleaseCipherState or TCipherState).
  void CryptoInit(const void* Key, int32_t KeyLen, void*& OutData, int32_t& OutDataBytes);
  TCipherState NewCipherState(const void* Key, int32_t KeyLen);
  // One 8-byte block in place, chained through the state.
  void EncryptBlock(void* Data, void* BlockBuffer);
  void DecryptBlock(void* Data, void* BlockBuffer);
  // Restarts the chaining of the state.
  void CryptoReset(void* Data);
  // The whole 8-byte blocks of the buffer in place, in order; the last
  // BufferSize mod 8 bytes stay as they are. The state is reset afterwards,
  // also when a block operation raises, so every buffer is enciphered on its
  // own and the same plaintext always gives the same ciphertext.
  void Encrypt(void* Data, void* Buffer, int32_t BufferSize);
  void Decrypt(void* Data, void* Buffer, int32_t BufferSize);

  // Compresses InBytes bytes at Level (zlib stream format, levels 0-9 by
  // default) into a new buffer from the engine's memory that the caller
  // frees with EngineFreeMem. Any failure raises 15001 (QORVEL_COMPRESS).
  void Compress(const void* InBuffer, int32_t InBytes, uint8_t Level, void*& OutBuffer, int32_t& OutBytes);
  // Decompresses one zlib stream the same way. Input that is not a whole
  // zlib stream, or output longer than MaxOutBytes, raises 15002
  // (QORVEL_UNCOMPRESS); the default never allocates more than MaxOutBytes
  // (plus a little) whatever the input claims.
  void Decompress(const void* InBuffer, int32_t InBytes, void*& OutBuffer, int32_t& OutBytes,
                  int32_t MaxOutBytes = std::numeric_limits<int32_t>::max());
  // Decompresses the same way into Out from Offset on; Out ends exactly there.
  // The default inflates straight into Out, sized once to the output, so a
  // large result is held once; a callback's buffer is copied in. InBuffer
  // must not lie inside Out.
  void DecompressInto(const void* InBuffer, int32_t InBytes, std::vector<uint8_t>& Out, size_t Offset,
                      int32_t MaxOutBytes = std::numeric_limits<int32_t>::max());
  // The same for byte buffers.
  std::vector<uint8_t> CompressBuffer(const void* InBuffer, int32_t InBytes, uint8_t Level);
  std::vector<uint8_t> DecompressBuffer(const void* InBuffer, int32_t InBytes,
                                        int32_t MaxOutBytes = std::numeric_limits<int32_t>::max());

  // -- Full-text words ---------------------------------------------------------

  void SetTextIndexFilterCallback(void* ClientData, pTextIndexFilterCallback Callback);
  void SetTextIndexTokenFilterCallback(void* ClientData, pTextIndexTokenFilterCallback Callback);

  // Clears WordList and fills it with the words of the buffer, each passed
  // through TextIndexTokenFilter (textwords.h has the rules).
  template <TTextWordList L>
  void BuildWordList(const std::string& TableName, const std::string& FieldName, const void* WordBuffer,
                     int32_t WordBufferSize, L& WordList, const TCharSet& SpaceChars, const TCharSet& IncludeChars,
                     bool Occurrences, bool PartialWords) {
    SplitTextWords(static_cast<const uint8_t*>(WordBuffer), WordBufferSize, WordList, SpaceChars, IncludeChars,
                   Occurrences, PartialWords, [&](const std::string& Word) {
                     bool Include = true;
                     TextIndexTokenFilter(TableName, FieldName, Word, Include);
                     return Include;
                   });
  }
  // Reserves room for and appends the 22 default stop words; the default sets.
  static void GetDefaultTextIndexParams(std::vector<std::string>& StopWordsList, TCharSet& TextSpaceChars,
                                        TCharSet& TextIncludeChars);
  static TCharSet GetDefaultTextIndexSpaceChars();
  static TCharSet GetDefaultTextIndexIncludeChars();

  // Without a callback OutBuffer := InBuffer. With one, the text as the
  // callback left it, in a new engine-memory buffer that the caller frees
  // when it differs from InBuffer. A callback that raises leaves the input.
  void TextIndexFilter(const std::string& TableName, const std::string& FieldName, const void* InBuffer,
                       int32_t InBytes, void*& OutBuffer, int32_t& OutBytes);
  // Include := true without a callback or when the callback raises.
  void TextIndexTokenFilter(const std::string& TableName, const std::string& FieldName,
                            const std::string& TextIndexToken, bool& Include);

  // -- Custom functions --------------------------------------------------------

  void SetCustomFunctionCallback(void* ClientData, pFunctionCallback Callback);
  void SetGetCustomFunctionsCallback(void* ClientData, pGetFunctionsCallback Callback);

  // ResultBuffer := nullptr, then the callback when there is one (ResultSize
  // is untouched without one). Exceptions of the callback propagate.
  void CustomFunction(const std::string& FunctionName, uint16_t InParamCount,
                      const TFieldDefinition* const* InParamDefinitions, const uint8_t* InRecordBuffer,
                      uint8_t ResultDataType, uint8_t ResultSubType, int32_t& ResultSize, void*& ResultBuffer);
  // Lets the get-functions callback fill the definitions; the count is then
  // capped at the 1024 slots. Without a callback nothing changes.
  void GetFunctions();
  // Frees every stored definition and empties the slots and the count.
  void FreeFunctions();
  // The definition at a 1-based position; nullptr for 0 or past the count.
  const TFunctionDefinition* GetFunctionDefinitionByPos(uint16_t FunctionIndex) const;
  // The first definition, in position order, whose name equals the name
  // without regard to case; nullptr when there is none.
  const TFunctionDefinition* GetFunctionDefinitionByName(const std::string& NameOfFunction) const;

  // -- Triggers, the error hook, transaction and SQL triggers -------------------

  void SetTriggerCallback(void* ClientData, pTriggerCallback Callback);
  void SetErrorCallback(void* ClientData, pErrorCallback Callback);
  void SetTransactionTriggerCallback(void* ClientData, pTransactionTriggerCallback Callback);
  void SetSQLTriggerCallback(void* ClientData, pSQLTriggerCallback Callback);

  // Each calls its callback, when set, with the session marked as inside the
  // engine (the mark is restored afterwards); without one nothing happens
  // (Error leaves Response as it is). Exceptions of the callback propagate.
  void Trigger(uint8_t TriggerType, TDataSession* DataSession, TDataDirectory* DataDirectory,
               TDataCursor* DataCursor, int32_t RecordNumber, uint8_t* RecordBuffer, uint8_t* OldRecordBuffer);
  void Error(uint8_t ErrorType, TDataSession* DataSession, TDataDirectory* DataDirectory, TDataCursor* DataCursor,
             int32_t RecordNumber, uint8_t* RecordBuffer, const std::exception& E, uint8_t& Response);
  void TransactionTrigger(uint8_t TriggerType, TDataSession* DataSession, TDataDirectory* DataDirectory,
                          const std::vector<std::string>* Tables);
  void SQLTrigger(TDataSession* DataSession, TDataDirectory* DataDirectory, uint8_t StatementType,
                  const std::string& SQL, double ExecutionTime, int32_t RowsAffected);

  // -- State ---------------------------------------------------------------------

  // Custom function definitions, from Initialize to Reset.
  uint16_t FFunctionCount = 0;
  TFunctionDefinitions FFunctionDefinitions{};

  void* FCryptoInitClientData = nullptr;
  pCryptoInitCallback FCryptoInitCallback = nullptr;
  void* FEncryptBlockClientData = nullptr;
  pEncryptBlockCallback FEncryptBlockCallback = nullptr;
  void* FDecryptBlockClientData = nullptr;
  pDecryptBlockCallback FDecryptBlockCallback = nullptr;
  void* FCryptoResetClientData = nullptr;
  pCryptoResetCallback FCryptoResetCallback = nullptr;
  void* FCompressClientData = nullptr;
  pCompressCallback FCompressCallback = nullptr;
  void* FDecompressClientData = nullptr;
  pDecompressCallback FDecompressCallback = nullptr;
  void* FTextIndexFilterClientData = nullptr;
  pTextIndexFilterCallback FTextIndexFilterCallback = nullptr;
  void* FTextIndexTokenFilterClientData = nullptr;
  pTextIndexTokenFilterCallback FTextIndexTokenFilterCallback = nullptr;
  void* FFunctionClientData = nullptr;
  pFunctionCallback FFunctionCallback = nullptr;
  void* FGetFunctionsClientData = nullptr;
  pGetFunctionsCallback FGetFunctionsCallback = nullptr;
  void* FTriggerClientData = nullptr;
  pTriggerCallback FTriggerCallback = nullptr;
  void* FErrorClientData = nullptr;
  pErrorCallback FErrorCallback = nullptr;
  void* FTransactionTriggerClientData = nullptr;
  pTransactionTriggerCallback FTransactionTriggerCallback = nullptr;
  void* FSQLTriggerClientData = nullptr;
  pSQLTriggerCallback FSQLTriggerCallback = nullptr;

protected:
  TEngineHooks() = default;
  ~TEngineHooks();

private:
  // The engine object this is a part of (for raising its errors).
  TDataEngine& Engine();
};

}  // namespace qorvel
