// The records and enumerations that every layer of the engine exchanges:
// field and index definitions, the headers of the three table files and of
// their records, pages and blocks, the wire message headers, the trace and
// log records, the smaller working records, the sets, the enumerations of the
// expression language, the filter optimiser and the SQL planner, the size
// rules of the native types and the default full-text stop words.
//
// Stored and sent records are packed little-endian structs whose multi-byte
// fields are TLE values (foundation/storedvalue.h). They are moved to and
// from byte buffers with LoadRecord/StoreRecord (memcpy), never by casting a
// buffer. No stored or sent record holds a pointer: where the working form
// refers to an object in memory, the reference lives beside the stored bytes
// and the stored slot is always written as zero, so one layout serves 32-bit
// and 64-bit builds and peers alike.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/datatypes.h"
#include "foundation/md5.h"
#include "foundation/storedvalue.h"
#include "host/fmtbcd.h"
#include "host/shortstring.h"

namespace qorvel {

class TExpToken;
class TDataCursor;

// An MD5 digest as it stands inside a stored record: its 16 bytes in digest
// order with no alignment, converting to and from TMD5Digest.
struct TStoredMD5Digest {
  uint8_t Bytes[16] = {};

  TStoredMD5Digest() = default;
  TStoredMD5Digest(const TMD5Digest& Digest) { MD5DigestBytes(Digest, Bytes); }
  TStoredMD5Digest& operator=(const TMD5Digest& Digest) {
    MD5DigestBytes(Digest, Bytes);
    return *this;
  }
  TMD5Digest Digest() const {
    uint32_t W[4];
    for (int I = 0; I < 4; ++I)
      W[I] = uint32_t(Bytes[I * 4]) | uint32_t(Bytes[I * 4 + 1]) << 8 |
             uint32_t(Bytes[I * 4 + 2]) << 16 | uint32_t(Bytes[I * 4 + 3]) << 24;
    return TMD5Digest{W[0], W[1], W[2], W[3]};
  }
  operator TMD5Digest() const { return Digest(); }
};
static_assert(sizeof(TStoredMD5Digest) == 16 && alignof(TStoredMD5Digest) == 1);

// ---------------------------------------------------------------------------
// Sets

// A set of byte values as 32 bytes: member c is bit c mod 8 of byte c div 8.
// This is also the stored form of the text-index character sets.
struct TByteSet {
  uint8_t Bits[32] = {};

  constexpr TByteSet() = default;
  constexpr TByteSet(std::initializer_list<uint8_t> Members) {
    for (uint8_t M : Members) Include(M);
  }
  constexpr void Include(uint8_t C) { Bits[C >> 3] |= uint8_t(1u << (C & 7)); }
  constexpr void Exclude(uint8_t C) { Bits[C >> 3] &= uint8_t(~(1u << (C & 7))); }
  constexpr void IncludeRange(uint8_t First, uint8_t Last) {
    for (unsigned C = First; C <= Last; ++C) Include(uint8_t(C));
  }
  constexpr bool Contains(uint8_t C) const { return (Bits[C >> 3] >> (C & 7)) & 1u; }
  constexpr bool Empty() const {
    for (uint8_t B : Bits)
      if (B) return false;
    return true;
  }
  friend constexpr bool operator==(const TByteSet&, const TByteSet&) = default;
};
static_assert(sizeof(TByteSet) == 32);

using TCharSet = TByteSet;
using TDataTypeSet = TByteSet;
using TSubTypeSet = TByteSet;

// A set of a small enumeration (or of small integers) held in one word,
// member v being bit v. Values outside the word are never members.
template <typename E, typename Word>
struct TEnumSet {
  static_assert(std::is_unsigned_v<Word>);
  Word Bits = 0;

  constexpr TEnumSet() = default;
  constexpr TEnumSet(std::initializer_list<E> Members) {
    for (E M : Members) Include(M);
  }
  static constexpr bool InRange(E V) {
    return static_cast<unsigned long long>(V) < sizeof(Word) * 8;
  }
  static constexpr Word Bit(E V) {
    return InRange(V) ? Word(Word(1) << static_cast<unsigned>(V)) : Word(0);
  }
  constexpr void Include(E V) { Bits = Word(Bits | Bit(V)); }
  constexpr void Exclude(E V) { Bits = Word(Bits & Word(~Bit(V))); }
  constexpr bool Contains(E V) const { return (Bits & Bit(V)) != 0; }
  constexpr bool Empty() const { return Bits == 0; }
  friend constexpr bool operator==(const TEnumSet&, const TEnumSet&) = default;
};

// ---------------------------------------------------------------------------
// Enumerations (value = position, from 0)

// The operator of an expression node; the values travel in the packed token
// form and must never change.
enum TExpOperator : uint8_t {
  eoNOTDEFINED, eoISBLANK, eoNOTBLANK, eoEQ, eoNE, eoGT, eoLT, eoGE, eoLE, eoNOT,
  eoAND, eoOR, eoTUPLE, eoFIELD, eoCONST, eoMINUS, eoPLUS, eoADD, eoSUB, eoMUL,
  eoDIV, eoSUM, eoRUNSUM, eoCOUNT, eoMIN, eoMAX, eoAVG, eoSTDDEV, eoLIKE, eoIN,
  eoSUBIN, eoUPPER, eoLOWER, eoBETWEEN, eoNOTBETWEEN, eoNOTLIKE, eoNOTIN,
  eoNOTSUBIN, eoSUBSTRING, eoREPLACE, eoPOS, eoOCCURS, eoTRIMLEADING,
  eoTRIMTRAILING, eoTRIMBOTH, eoLENGTH, eoLEFT, eoRIGHT, eoREPEAT, eoCONCAT,
  eoCAST, eoEXTRACTYEAR, eoEXTRACTMONTH, eoEXTRACTWEEK, eoEXTRACTDAY,
  eoEXTRACTDAYOFWEEK, eoEXTRACTDAYOFYEAR, eoEXTRACTHOUR, eoEXTRACTMINUTE,
  eoEXTRACTSECOND, eoEXTRACTMSECOND, eoMSECSYEARS, eoMSECSDAYS, eoMSECSHOURS,
  eoMSECSMINS, eoMSECSSECS, eoMSECSMSECS, eoIF, eoCOALESCE, eoIFNULL, eoABS,
  eoROUND, eoMOD, eoACOS, eoASIN, eoATAN, eoATAN2, eoCEILING, eoCOS, eoCOT,
  eoDEGREES, eoEXP, eoFLOOR, eoLOG, eoLOG10, eoPI, eoPOWER, eoRADIANS, eoRAND,
  eoSIGN, eoSIN, eoSQRT, eoTAN, eoTRUNCATE, eoTEXTSEARCH, eoTEXTOCCURS,
  eoLASTAUTOINC, eoIDENTCURRENT, eoCUSTOMFUNC, eoCURDATE, eoCURTIME,
  eoCURTIMESTAMP, eoCURGUID, eoSUBEXISTS, eoNOTSUBEXISTS, eoNULLIF, eoCASE,
  eoCASEOPTION, eoCASERESULT, eoLIST
};
constexpr int ExpOperatorCount = 110;
static_assert(eoLIST + 1 == ExpOperatorCount);

enum TExpTokenType : uint8_t {
  etNULL, etUNARY, etBINARY, etCOMPARE, etEXTBINARY, etFIELD, etCONST, etTUPLE, etFUNC
};
using TExpTokenTypeSet = TEnumSet<TExpTokenType, uint16_t>;

enum TParseModifiers : uint8_t {
  pmAllowAggregates, pmAllowAllFields, pmAllowExtPredicates, pmAllowParameters,
  pmAllowSubSelects, pmAllowTableQualifier
};
using TParseOptions = TEnumSet<TParseModifiers, uint8_t>;

// How far a filter or join condition can be optimised with indexes.
enum TOptimizeLevel : uint8_t { olNone, olPartial, olFull };

// Which constant text of a field definition is meant.
enum TFieldExpressionType : uint8_t { feDefault, feMinimum, feMaximum };

enum TResultCalculation : uint8_t {
  rcNone, rcSum, rcRunSum, rcMin, rcMax, rcAvg, rcStdDev, rcStdDevSum, rcCount, rcList
};

enum TJoinType : uint8_t { jtNone, jtInner, jtLeftOuter, jtRightOuter, jtFullOuter };

enum TMergeType : uint8_t {
  mtNone, mtUnion, mtUnionAll, mtIntersect, mtIntersectAll, mtExcept, mtExceptAll
};

enum TSubSelectType : uint8_t { stNone, stInsertSelect, stSubSelect };

enum TLockState : uint8_t { lsReadLocked, lsWriteLocked, lsTransLocked };
// One byte, bits 0 to 2.
using TLockStates = TEnumSet<TLockState, uint8_t>;
static_assert(sizeof(TLockStates) == 1);

// ---------------------------------------------------------------------------
// Field definitions

// Pseudo field numbers: the record header read as fields.
constexpr uint16_t RecordIDFieldNum = 65535;
constexpr uint16_t RecordHashFieldNum = 65534;

#pragma pack(push, 1)

// The stored form, 768 bytes: written after the data file header, sent in the
// static table information and read by the table upgrade.
struct TDiskFieldDefinition {
  LEWord FieldNum = 0;
  TShortString<60> FieldName;
  TShortString<100> Description;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  LEWord Length = 0;
  uint8_t Decimals = 0;
  LEWord DataSize = 0;
  uint8_t DataDecimals = 0;
  LEWord Offset = 0;  // the null-flag byte; the value follows at Offset + 1
  uint8_t Required = 0;
  uint8_t CharCase = 0;  // 0 no change, 1 lower case, 2 upper case
  TShortString<100> Minimum;
  TShortString<100> Maximum;
  TShortString<100> Default;
  uint8_t Compression = 0;  // BLOB fields: zlib level 1 to 9, 0 none
  uint8_t ExpressionField = 0;
  LEInt32 ExpressionTokens = 0;  // always 0 in stored and sent bytes
  uint8_t Hidden = 0;
  TShortString<100> FieldOrigin;
  LEWord OriginFieldNum = 0;
  LEWord FieldPos = 0;
  TShortString<100> FieldDatabaseOrigin;
  uint8_t EmptySpace[76] = {};
};

#pragma pack(pop)

static_assert(sizeof(TDiskFieldDefinition) == 768);
static_assert(std::is_standard_layout_v<TDiskFieldDefinition>);
static_assert(offsetof(TDiskFieldDefinition, FieldName) == 2);
static_assert(offsetof(TDiskFieldDefinition, Description) == 63);
static_assert(offsetof(TDiskFieldDefinition, DataType) == 164);
static_assert(offsetof(TDiskFieldDefinition, SubType) == 165);
static_assert(offsetof(TDiskFieldDefinition, Length) == 166);
static_assert(offsetof(TDiskFieldDefinition, Decimals) == 168);
static_assert(offsetof(TDiskFieldDefinition, DataSize) == 169);
static_assert(offsetof(TDiskFieldDefinition, DataDecimals) == 171);
static_assert(offsetof(TDiskFieldDefinition, Offset) == 172);
static_assert(offsetof(TDiskFieldDefinition, Required) == 174);
static_assert(offsetof(TDiskFieldDefinition, CharCase) == 175);
static_assert(offsetof(TDiskFieldDefinition, Minimum) == 176);
static_assert(offsetof(TDiskFieldDefinition, Maximum) == 277);
static_assert(offsetof(TDiskFieldDefinition, Default) == 378);
static_assert(offsetof(TDiskFieldDefinition, Compression) == 479);
static_assert(offsetof(TDiskFieldDefinition, ExpressionField) == 480);
static_assert(offsetof(TDiskFieldDefinition, ExpressionTokens) == 481);
static_assert(offsetof(TDiskFieldDefinition, Hidden) == 485);
static_assert(offsetof(TDiskFieldDefinition, FieldOrigin) == 486);
static_assert(offsetof(TDiskFieldDefinition, OriginFieldNum) == 587);
static_assert(offsetof(TDiskFieldDefinition, FieldPos) == 589);
static_assert(offsetof(TDiskFieldDefinition, FieldDatabaseOrigin) == 591);
static_assert(offsetof(TDiskFieldDefinition, EmptySpace) == 692);

// The working form every engine layer holds in memory. Its fields are those
// of the stored form, in the same bytes; the stored 4-byte slot is hidden and
// stays zero, and ExpressionTokens is the parsed expression tree of a computed
// field (null otherwise), held beside the stored bytes. The tree is not owned
// by the definition. Copies between the two forms go through ToDisk and the
// converting constructor (or Load/StoreFieldDefinition), which zero the slot
// and null the reference.
struct TFieldDefinition : private TDiskFieldDefinition {
  using TDiskFieldDefinition::FieldNum;
  using TDiskFieldDefinition::FieldName;
  using TDiskFieldDefinition::Description;
  using TDiskFieldDefinition::DataType;
  using TDiskFieldDefinition::SubType;
  using TDiskFieldDefinition::Length;
  using TDiskFieldDefinition::Decimals;
  using TDiskFieldDefinition::DataSize;
  using TDiskFieldDefinition::DataDecimals;
  using TDiskFieldDefinition::Offset;
  using TDiskFieldDefinition::Required;
  using TDiskFieldDefinition::CharCase;
  using TDiskFieldDefinition::Minimum;
  using TDiskFieldDefinition::Maximum;
  using TDiskFieldDefinition::Default;
  using TDiskFieldDefinition::Compression;
  using TDiskFieldDefinition::ExpressionField;
  using TDiskFieldDefinition::Hidden;
  using TDiskFieldDefinition::FieldOrigin;
  using TDiskFieldDefinition::OriginFieldNum;
  using TDiskFieldDefinition::FieldPos;
  using TDiskFieldDefinition::FieldDatabaseOrigin;
  using TDiskFieldDefinition::EmptySpace;

  TExpToken* ExpressionTokens = nullptr;

  TFieldDefinition() = default;
  explicit TFieldDefinition(const TDiskFieldDefinition& Disk) : TDiskFieldDefinition(Disk) {
    TDiskFieldDefinition::ExpressionTokens = 0;
  }
  // The stored and sent form: every field, the slot zero.
  TDiskFieldDefinition ToDisk() const {
    TDiskFieldDefinition Disk = *this;
    Disk.ExpressionTokens = 0;
    return Disk;
  }
};
static_assert(std::is_trivially_copyable_v<TFieldDefinition>);

// The 768 stored bytes of a working definition (slot zero) and back (no tree).
inline void StoreFieldDefinition(const TFieldDefinition& Definition, void* Dest) {
  StoreRecord(Definition.ToDisk(), Dest);
}
inline TFieldDefinition LoadFieldDefinition(const void* Src) {
  TDiskFieldDefinition Disk;
  LoadRecord(Disk, Src);
  return TFieldDefinition(Disk);
}

// The four size rules of the native types.
// DataSize from DataType, SubType and Length. Callers check Length against
// the limits of the type first (512, wide strings 256); the result is the
// 16-bit DataSize field.
void UpdateFieldSize(TFieldDefinition& Definition);
// DataDecimals := Decimals.
void UpdateFieldDecimals(TFieldDefinition& Definition);
// Size of the value buffer of a value whose length is not declared; 0 for a
// code without a stored form.
int32_t GetDefaultDataSize(uint8_t DataType, uint8_t SubType);
// Bytes the field's value takes in an index key; 0 for types that are not
// indexable (BLOBs) or have no stored form.
int32_t GetIndexedSize(const TFieldDefinition& Definition);

// ---------------------------------------------------------------------------
// Index definitions

constexpr int MaxKeyFields = 128;
constexpr int MaxKeySize = 4106;

// Entry 0 belongs to the first key field.
using TDescendingKeyFields = uint8_t[MaxKeyFields];  // booleans: that key field descends
using TKeyFields = LEWord[MaxKeyFields];             // field numbers, 0 after the last

#pragma pack(push, 1)

struct TIndexDefinition {
  TShortString<60> IndexName;  // empty for the primary index
  LEWord KeySize = 0;
  uint8_t KeyForeign = 0;
  uint8_t KeyForeignRule = 0;
  TShortString<60> KeyForeignTable;
  uint8_t KeyDescending = 0;
  uint8_t KeyCaseInsensitive = 0;
  uint8_t KeyUnique = 0;
  uint8_t KeyCompressionType = 0;  // 0 none, 1 duplicate bytes, 2 trailing bytes, 3 both
  uint8_t KeyFieldCount = 0;
  TDescendingKeyFields KeyDescendingFields = {};
  TKeyFields KeyFields = {};
  uint8_t NoKeyStatistics = 0;
  uint8_t IndexChanged = 0;
  uint8_t RemoveIndex = 0;
  uint8_t EmptySpace[250] = {};
};

#pragma pack(pop)

static_assert(sizeof(TIndexDefinition) == 768);
static_assert(offsetof(TIndexDefinition, KeySize) == 61);
static_assert(offsetof(TIndexDefinition, KeyForeign) == 63);
static_assert(offsetof(TIndexDefinition, KeyForeignRule) == 64);
static_assert(offsetof(TIndexDefinition, KeyForeignTable) == 65);
static_assert(offsetof(TIndexDefinition, KeyDescending) == 126);
static_assert(offsetof(TIndexDefinition, KeyCaseInsensitive) == 127);
static_assert(offsetof(TIndexDefinition, KeyUnique) == 128);
static_assert(offsetof(TIndexDefinition, KeyCompressionType) == 129);
static_assert(offsetof(TIndexDefinition, KeyFieldCount) == 130);
static_assert(offsetof(TIndexDefinition, KeyDescendingFields) == 131);
static_assert(offsetof(TIndexDefinition, KeyFields) == 259);
static_assert(offsetof(TIndexDefinition, NoKeyStatistics) == 515);
static_assert(offsetof(TIndexDefinition, IndexChanged) == 516);
static_assert(offsetof(TIndexDefinition, RemoveIndex) == 517);
static_assert(offsetof(TIndexDefinition, EmptySpace) == 518);

// ---------------------------------------------------------------------------
// Table file headers, record, page and block headers

#pragma pack(push, 1)

// Data file header, 512 bytes, never enciphered.
struct TDataHeader {
  LEUInt32 UpdateStamp = 0;
  uint8_t EmptySpace1[4] = {};
  uint8_t VersionNum = 0;
  TStoredMD5Digest FileSignature;
  LEInt32 NextFreeRecord = 0;
  LEInt32 NextEndingRecord = 0;
  LEInt32 LastRecordID = 0;
  LEInt32 LastAutoIncID = 0;
  LEInt32 RecordCount = 0;
  LEWord RecordLength = 0;
  LEWord FieldCount = 0;
  LEWord BlobFieldCount = 0;
  LEInt32 BlobBlockSize = 0;
  LEInt32 LastBlobSignature = 0;
  LEInt32 IndexPageSize = 0;
  LEDouble LastUpdated = 0;  // local date-time minus 693594.0
  TShortString<100> Description;
  uint8_t Encrypted = 0;
  TStoredMD5Digest Digest;
  LEInt32 LocaleID = 0;
  LEWord UserMajorVersion = 0;
  LEWord UserMinorVersion = 0;
  uint8_t IsDirty = 0;
  uint8_t EmptySpace2[314] = {};
};

// Head of every stored record, 25 bytes.
struct TRecordHeader {
  uint8_t StatusFlag = 0;  // 0 live, 1 free, 3 written by a cursor caching updates
  LEInt32 NextFreeNumber = 0;
  LEInt32 ID = 0;
  TStoredMD5Digest Hash;
};

// Index file header, 512 bytes.
struct TIndexHeader {
  LEUInt32 UpdateStamp = 0;
  uint8_t EmptySpace1[4] = {};
  uint8_t VersionNum = 0;
  TStoredMD5Digest FileSignature;
  LEInt32 NextFreePage = 0;
  LEInt32 NextEndingPage = 0;
  uint8_t IndexCount = 0;
  LEInt32 RootPages[32] = {};
  LEInt32 DataRootPages[32] = {};
  uint8_t IsDirty = 0;
  uint8_t EmptySpace2[221] = {};
};

// Head of every index page, 13 bytes.
struct TPageHeader {
  uint8_t PageType = 0;  // 0 root, 1 interior, 2 leaf, 3 root leaf, 4 text-index data
  LEWord NumberOfKeys = 0;
  LEInt32 LeftNumber = 0;
  LEInt32 RightNumber = 0;
  LEWord CompressedSize = 0;
};

// BLOB file header, 512 bytes.
struct TBlobHeader {
  LEUInt32 UpdateStamp = 0;
  uint8_t EmptySpace1[4] = {};
  uint8_t VersionNum = 0;
  TStoredMD5Digest FileSignature;
  LEInt32 NextFreeBlock = 0;
  LEInt32 NextEndingBlock = 0;
  uint8_t IsDirty = 0;
  uint8_t EmptySpace[478] = {};
};

// Head of every BLOB block, 18 bytes.
struct TBlockHeader {
  LEInt32 PrevNumber = 0;
  LEInt32 NextNumber = 0;
  LEWord Length = 0;
  LEInt32 Signature = 0;
  LEInt32 TotalLength = 0;
};

#pragma pack(pop)

static_assert(sizeof(TDataHeader) == 512);
static_assert(offsetof(TDataHeader, EmptySpace1) == 4);
static_assert(offsetof(TDataHeader, VersionNum) == 8);
static_assert(offsetof(TDataHeader, FileSignature) == 9);
static_assert(offsetof(TDataHeader, NextFreeRecord) == 25);
static_assert(offsetof(TDataHeader, NextEndingRecord) == 29);
static_assert(offsetof(TDataHeader, LastRecordID) == 33);
static_assert(offsetof(TDataHeader, LastAutoIncID) == 37);
static_assert(offsetof(TDataHeader, RecordCount) == 41);
static_assert(offsetof(TDataHeader, RecordLength) == 45);
static_assert(offsetof(TDataHeader, FieldCount) == 47);
static_assert(offsetof(TDataHeader, BlobFieldCount) == 49);
static_assert(offsetof(TDataHeader, BlobBlockSize) == 51);
static_assert(offsetof(TDataHeader, LastBlobSignature) == 55);
static_assert(offsetof(TDataHeader, IndexPageSize) == 59);
static_assert(offsetof(TDataHeader, LastUpdated) == 63);
static_assert(offsetof(TDataHeader, Description) == 71);
static_assert(offsetof(TDataHeader, Encrypted) == 172);
static_assert(offsetof(TDataHeader, Digest) == 173);
static_assert(offsetof(TDataHeader, LocaleID) == 189);
static_assert(offsetof(TDataHeader, UserMajorVersion) == 193);
static_assert(offsetof(TDataHeader, UserMinorVersion) == 195);
static_assert(offsetof(TDataHeader, IsDirty) == 197);
static_assert(offsetof(TDataHeader, EmptySpace2) == 198);

static_assert(sizeof(TRecordHeader) == 25);
static_assert(offsetof(TRecordHeader, NextFreeNumber) == 1);
static_assert(offsetof(TRecordHeader, ID) == 5);
static_assert(offsetof(TRecordHeader, Hash) == 9);

// Where the record header's fields lie in a record's bytes, for code that
// reads them straight from a record buffer (in a live record the next-free
// slot holds the record's own number), and the widths of the two that are
// read as the pseudo fields.
constexpr int32_t RecordStatusOffset = offsetof(TRecordHeader, StatusFlag);
constexpr int32_t RecordNumberOffset = offsetof(TRecordHeader, NextFreeNumber);
constexpr int32_t RecordIDOffset = offsetof(TRecordHeader, ID);
constexpr int32_t RecordHashOffset = offsetof(TRecordHeader, Hash);
constexpr int32_t RecordIDSize = sizeof(TRecordHeader::ID);
constexpr int32_t RecordHashSize = sizeof(TRecordHeader::Hash);
static_assert(RecordIDSize == 4 && RecordHashSize == 16);

static_assert(sizeof(TIndexHeader) == 512);
static_assert(offsetof(TIndexHeader, VersionNum) == 8);
static_assert(offsetof(TIndexHeader, FileSignature) == 9);
static_assert(offsetof(TIndexHeader, NextFreePage) == 25);
static_assert(offsetof(TIndexHeader, NextEndingPage) == 29);
static_assert(offsetof(TIndexHeader, IndexCount) == 33);
static_assert(offsetof(TIndexHeader, RootPages) == 34);
static_assert(offsetof(TIndexHeader, DataRootPages) == 162);
static_assert(offsetof(TIndexHeader, IsDirty) == 290);
static_assert(offsetof(TIndexHeader, EmptySpace2) == 291);

static_assert(sizeof(TPageHeader) == 13);
static_assert(offsetof(TPageHeader, NumberOfKeys) == 1);
static_assert(offsetof(TPageHeader, LeftNumber) == 3);
static_assert(offsetof(TPageHeader, RightNumber) == 7);
static_assert(offsetof(TPageHeader, CompressedSize) == 11);

static_assert(sizeof(TBlobHeader) == 512);
static_assert(offsetof(TBlobHeader, VersionNum) == 8);
static_assert(offsetof(TBlobHeader, FileSignature) == 9);
static_assert(offsetof(TBlobHeader, NextFreeBlock) == 25);
static_assert(offsetof(TBlobHeader, NextEndingBlock) == 29);
static_assert(offsetof(TBlobHeader, IsDirty) == 33);
static_assert(offsetof(TBlobHeader, EmptySpace) == 34);

static_assert(sizeof(TBlockHeader) == 18);
static_assert(offsetof(TBlockHeader, NextNumber) == 4);
static_assert(offsetof(TBlockHeader, Length) == 8);
static_assert(offsetof(TBlockHeader, Signature) == 10);
static_assert(offsetof(TBlockHeader, TotalLength) == 14);

// ---------------------------------------------------------------------------
// Wire message headers, trace and log records

#pragma pack(push, 1)

struct TRequestHeader {
  TStoredMD5Digest RequestSignature;
  LEInt32 TotalRequestSize = 0;  // 27 + payload, rounded up to a multiple of 8
  uint8_t RequestCompression = 0;
  LEWord RequestCode = 0;
  LEInt32 RequestParamSize = 0;  // payload as sent
};

struct TReplyHeader {
  TStoredMD5Digest ReplySignature;
  LEInt32 TotalReplySize = 0;
  uint8_t ReplyCompression = 0;
  LEWord ResultCode = 0;  // 0 success, 11284 callback reply, else an error code
  LEInt32 ResultSize = 0;
};

// The client trace record handed to the host.
struct TDataTraceRecord {
  LEDouble DateTime = 0;
  uint8_t EventType = 0;  // 0 connect, 1 reconnect, 2 disconnect, 3 request, 4 reply
  LEUInt32 ElapsedTime = 0;
  uint8_t RemoteEncryption = 0;
  uint8_t RemoteCompression = 0;
  TShortString<255> RemoteHost;
  TShortString<255> RemoteAddress;
  LEInt32 RemotePort = 0;
  TShortString<255> RemoteService;
  TShortString<255> RemoteUser;
  LEWord RemoteRequestID = 0;
  TShortString<255> RemoteRequestName;
  LEInt32 RemoteRequestSize = 0;
  LEWord RemoteReplyResultID = 0;
  TShortString<255> RemoteReplyResultName;
  LEInt32 RemoteReplySize = 0;
};

// The server log record.
struct TDataLogRecord {
  LEDouble DateTime = 0;
  uint8_t Category = 0;  // 0 information, 1 warning, 2 error
  uint8_t EventType = 0;
  TShortString<255> Text;
  LEInt64 ServerVersion = 0;  // fixed point, four decimals
  LEInt64 ClientVersion = 0;
  TShortString<60> ClientAddress;
  uint8_t ClientEncrypted = 0;
  TShortString<30> ClientUser;
  LEWord ClientRequest = 0;
  TShortString<30> ClientRequestName;
  LEInt32 ClientThread = 0;
  LEInt32 ClientSession = 0;
};

#pragma pack(pop)

static_assert(sizeof(TRequestHeader) == 27 && sizeof(TReplyHeader) == 27);
static_assert(offsetof(TRequestHeader, TotalRequestSize) == 16);
static_assert(offsetof(TRequestHeader, RequestCompression) == 20);
static_assert(offsetof(TRequestHeader, RequestCode) == 21);
static_assert(offsetof(TRequestHeader, RequestParamSize) == 23);
static_assert(offsetof(TReplyHeader, TotalReplySize) == 16);
static_assert(offsetof(TReplyHeader, ReplyCompression) == 20);
static_assert(offsetof(TReplyHeader, ResultCode) == 21);
static_assert(offsetof(TReplyHeader, ResultSize) == 23);

static_assert(sizeof(TDataTraceRecord) == 1567);
static_assert(offsetof(TDataTraceRecord, EventType) == 8);
static_assert(offsetof(TDataTraceRecord, ElapsedTime) == 9);
static_assert(offsetof(TDataTraceRecord, RemoteEncryption) == 13);
static_assert(offsetof(TDataTraceRecord, RemoteCompression) == 14);
static_assert(offsetof(TDataTraceRecord, RemoteHost) == 15);
static_assert(offsetof(TDataTraceRecord, RemoteAddress) == 271);
static_assert(offsetof(TDataTraceRecord, RemotePort) == 527);
static_assert(offsetof(TDataTraceRecord, RemoteService) == 531);
static_assert(offsetof(TDataTraceRecord, RemoteUser) == 787);
static_assert(offsetof(TDataTraceRecord, RemoteRequestID) == 1043);
static_assert(offsetof(TDataTraceRecord, RemoteRequestName) == 1045);
static_assert(offsetof(TDataTraceRecord, RemoteRequestSize) == 1301);
static_assert(offsetof(TDataTraceRecord, RemoteReplyResultID) == 1305);
static_assert(offsetof(TDataTraceRecord, RemoteReplyResultName) == 1307);
static_assert(offsetof(TDataTraceRecord, RemoteReplySize) == 1563);

static_assert(sizeof(TDataLogRecord) == 416);
static_assert(offsetof(TDataLogRecord, Category) == 8);
static_assert(offsetof(TDataLogRecord, EventType) == 9);
static_assert(offsetof(TDataLogRecord, Text) == 10);
static_assert(offsetof(TDataLogRecord, ServerVersion) == 266);
static_assert(offsetof(TDataLogRecord, ClientVersion) == 274);
static_assert(offsetof(TDataLogRecord, ClientAddress) == 282);
static_assert(offsetof(TDataLogRecord, ClientEncrypted) == 343);
static_assert(offsetof(TDataLogRecord, ClientUser) == 344);
static_assert(offsetof(TDataLogRecord, ClientRequest) == 375);
static_assert(offsetof(TDataLogRecord, ClientRequestName) == 377);
static_assert(offsetof(TDataLogRecord, ClientThread) == 408);
static_assert(offsetof(TDataLogRecord, ClientSession) == 412);

// ---------------------------------------------------------------------------
// Smaller shared records

// One granted byte-range lock of an in-memory file.
struct TLockRecord {
  int64_t BeginOffset = 0;
  int64_t EndOffset = 0;
  int64_t ByteLength = 0;
};

// One logical handle of a shared file object and its position.
struct TFileHandleRecord {
  int32_t Handle = 0;
  int64_t FilePos = 0;
};

#pragma pack(push, 1)

struct TParamDefinition {
  uint8_t DataType = 0;
  uint8_t SubType = 0;
};

// One custom function as the engine sees it; parameters beyond ParamCount
// are zero.
struct TFunctionDefinition {
  TShortString<128> FunctionName;
  uint8_t ResultType = 0;
  uint8_t ResultSubType = 0;
  uint8_t ParamCount = 0;
  TParamDefinition ParamDefinitions[64] = {};
};

#pragma pack(pop)

static_assert(sizeof(TParamDefinition) == 2);
static_assert(sizeof(TFunctionDefinition) == 260);
static_assert(offsetof(TFunctionDefinition, ResultType) == 129);
static_assert(offsetof(TFunctionDefinition, ResultSubType) == 130);
static_assert(offsetof(TFunctionDefinition, ParamCount) == 131);
static_assert(offsetof(TFunctionDefinition, ParamDefinitions) == 132);

// One filtered record's key values for the cursor's active index (in memory
// only) and the owning cursor. An entry holds KeySize bytes, the size of
// that index's key, rather than room for the largest key an index can
// have: a cursor keeps one entry per record of its filtered set, and
// thousands of short keys must not cost kilobytes each. The bytes are left
// unwritten: only those a key is copied into are ever read.
struct TFilterKeyBuffer {
  explicit TFilterKeyBuffer(size_t Size)
      : Bytes(std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(Size, 1))), KeyBuffer(Bytes.get()),
        KeySize(Size) {}
  TFilterKeyBuffer(const TFilterKeyBuffer&) = delete;
  TFilterKeyBuffer& operator=(const TFilterKeyBuffer&) = delete;

  std::unique_ptr<uint8_t[]> Bytes;
  uint8_t* const KeyBuffer;  // Bytes' KeySize bytes
  const size_t KeySize;
  TDataCursor* Cursor = nullptr;
};

// A BLOB value passed by reference (in memory only).
struct TBlobParam {
  int32_t BlobLength = 0;
  const uint8_t* BlobBuffer = nullptr;
};

// The format settings of one locale; every name without a type is 8-bit text.
struct TLocaleSettings {
  std::string CurrencyString;
  int32_t CurrencyFormat = 0;
  int32_t NegCurrFormat = 0;
  char ThousandSeparator = 0;
  char DecimalSeparator = 0;
  int32_t CurrencyDecimals = 0;
  char DateSeparator = 0;
  std::string ShortDateFormat;
  std::string LongDateFormat;
  char TimeSeparator = 0;
  std::string TimeAMString;
  std::string TimePMString;
  std::string ShortTimeFormat;
  std::string LongTimeFormat;
  std::array<std::string, 12> ShortMonthNames;
  std::array<std::string, 12> LongMonthNames;
  std::array<std::string, 7> ShortDayNames;
  std::array<std::string, 7> LongDayNames;
};

// The per-locale character map.
using TLocaleCharMap = std::array<char, 256>;

struct TLocaleChar {
  int32_t LocaleID = 0;
  char LocaleChar = 0;
};

struct TLocaleCharMapEntry {
  int32_t LocaleID = 0;
  TLocaleCharMap LocaleCharMap = {};
};

// Day and month masks of scheduled events: one boolean byte each, Sunday
// first and January first.
using TConfigDays = std::array<uint8_t, 7>;
using TConfigMonths = std::array<uint8_t, 12>;
static_assert(sizeof(TConfigDays) == 7 && sizeof(TConfigMonths) == 12);

// The word arrays behind a bitmap, declared for the largest bitmap (only
// ever used through a pointer or as a bound).
constexpr uint32_t MaxBitmapWords = 31'250'001;
constexpr uint32_t MaxBitmapBits = MaxBitmapWords * 32;  // 1,000,000,032
using TLongWordArray = uint32_t[MaxBitmapWords];
using TBitmapArray = TLongWordArray;
// A set of the bit numbers 0 to 31 of one word.
using TWordBitsSet = TEnumSet<uint8_t, uint32_t>;
static_assert(sizeof(TWordBitsSet) == 4);

// ---------------------------------------------------------------------------
// Default full-text stop words, in their fixed order.
inline constexpr std::array<std::string_view, 22> DefaultStopWords = {
    "A",  "AN", "AND", "BE",  "FOR",  "HOW", "IN",   "IS",    "IT",  "OF",  "ON",
    "OR", "THAT", "THE", "THIS", "TO", "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};

// ---------------------------------------------------------------------------
// Older file formats (format numbers below 6), read only by the table
// upgrade. Strings have the same form as above.

using TOldKeyFields = LEWord[16];
using TOldDescendingKeyFields = uint8_t[16];

#pragma pack(push, 1)

struct TV1FieldDefinition {
  LEWord FieldNum = 0;
  TShortString<30> FieldName;
  TShortString<50> Description;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint8_t Length = 0;
  uint8_t Decimals = 0;
  LEWord Offset = 0;
  uint8_t Required = 0;
  uint8_t Encrypted = 0;
  TShortString<50> Minimum;
  TShortString<50> Maximum;
  TShortString<50> Default;
  uint8_t EmptySpace[20] = {};
};

struct TV123FieldDefinition {
  LEWord FieldNum = 0;
  TShortString<30> FieldName;
  TShortString<50> Description;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint8_t Length = 0;
  uint8_t Decimals = 0;
  uint8_t DataSize = 0;
  uint8_t DataDecimals = 0;
  LEWord Offset = 0;
  uint8_t Required = 0;
  uint8_t CharCase = 0;
  TShortString<50> Minimum;
  TShortString<50> Maximum;
  TShortString<50> Default;
  uint8_t ExpressionField = 0;
  LEInt32 ExpressionTokens = 0;  // stored slot, never a pointer
  uint8_t Hidden = 0;
  uint8_t SortDescending = 0;
  TShortString<100> FieldOrigin;
  LEWord OriginFieldNum = 0;
  LEWord FieldPos = 0;
  TShortString<100> FieldDatabaseOrigin;
  uint8_t EmptySpace[308] = {};
};

struct TV123DataHeader {
  LEInt32 UpdateStamp = 0;
  LEInt32 BlobBlockSize = 0;
  uint8_t VersionNum = 0;
  LEInt32 NextFreeRecord = 0;
  LEInt32 NextEndingRecord = 0;
  LEInt32 LastRecordID = 0;
  LEWord RecordLength = 0;
  LEWord FieldCount = 0;
  LEWord BlobFieldCount = 0;
  LEDouble LastUpdated = 0;
  TShortString<50> Description;
  uint8_t Encrypted = 0;
  TShortString<15> Password;  // scrambled together with Description when Encrypted
  LEWord LanguageID = 0;
  LEWord SortID = 0;
  LEWord UserMajorVersion = 0;
  LEWord UserMinorVersion = 0;
  uint8_t IsDirty = 0;
  LEInt32 LastBlobSignature = 0;
  LEInt64 LastEngineVersion = 0;  // fixed point, four decimals
  uint8_t EmptySpace[3] = {};
};

struct TV123RecordHeader {
  uint8_t DeleteFlag = 0;
  LEInt32 NextFreeNumber = 0;
  LEInt32 ID = 0;
};

struct TV1IndexDefinition {
  TShortString<30> IndexName;
  uint8_t KeySize = 0;
  uint8_t KeyDescending = 0;
  uint8_t KeyCaseInsensitive = 0;
  uint8_t KeyUnique = 0;
  uint8_t KeyFieldCount = 0;
  TOldKeyFields KeyFields = {};
  LEInt32 RootPtr = 0;
  LEInt32 FreePagePtr = 0;
};

struct TV23IndexDefinition {
  TShortString<30> IndexName;
  LEWord KeySize = 0;
  uint8_t KeyDescending = 0;
  uint8_t KeyCaseInsensitive = 0;
  uint8_t KeyUnique = 0;
  uint8_t KeyCompressionType = 0;
  uint8_t KeyFieldCount = 0;
  TOldDescendingKeyFields KeyDescendingFields = {};
  TOldKeyFields KeyFields = {};
  LEInt32 RootPage = 0;
  LEInt32 NextFreePage = 0;
  uint8_t IndexChanged = 0;
  uint8_t RemoveIndex = 0;
  LEInt32 DataRootPage = 0;
  uint8_t NoKeyStatistics = 0;
  uint8_t KeyTemporary = 0;
  uint8_t EmptySpace[18] = {};
};

struct TV1IndexHeader {
  LEInt32 UpdateStamp = 0;
  uint8_t EmptySpace1[4] = {};
  uint8_t VersionNum = 0;
  LEInt32 FileSize = 0;
  uint8_t IndexCount = 0;
  TV1IndexDefinition IndexesList[33] = {};
  LEInt32 RecordCount = 0;
  uint8_t EmptySpace2[34] = {};
};

struct TV23IndexHeader {
  LEInt32 UpdateStamp = 0;
  uint8_t EmptySpace1[4] = {};
  uint8_t VersionNum = 0;
  LEInt32 NextEndingPage = 0;
  uint8_t IndexCount = 0;
  TV23IndexDefinition IndexesList[33] = {};
  LEInt32 RecordCount = 0;
  uint8_t NoPrimaryIndex = 0;
  uint8_t IsDirty = 0;
  uint8_t EmptySpace2[116] = {};
};

struct TV123BlobHeader {
  LEInt32 UpdateStamp = 0;
  uint8_t EmptySpace1[4] = {};
  uint8_t VersionNum = 0;
  LEInt32 NextFreeBlock = 0;
  LEInt32 NextEndingBlock = 0;
  uint8_t IsDirty = 0;
  uint8_t EmptySpace2[494] = {};
};

#pragma pack(pop)

static_assert(sizeof(TV1FieldDefinition) == 265);
static_assert(offsetof(TV1FieldDefinition, FieldName) == 2);
static_assert(offsetof(TV1FieldDefinition, Description) == 33);
static_assert(offsetof(TV1FieldDefinition, DataType) == 84);
static_assert(offsetof(TV1FieldDefinition, SubType) == 85);
static_assert(offsetof(TV1FieldDefinition, Length) == 86);
static_assert(offsetof(TV1FieldDefinition, Decimals) == 87);
static_assert(offsetof(TV1FieldDefinition, Offset) == 88);
static_assert(offsetof(TV1FieldDefinition, Required) == 90);
static_assert(offsetof(TV1FieldDefinition, Encrypted) == 91);
static_assert(offsetof(TV1FieldDefinition, Minimum) == 92);
static_assert(offsetof(TV1FieldDefinition, Maximum) == 143);
static_assert(offsetof(TV1FieldDefinition, Default) == 194);
static_assert(offsetof(TV1FieldDefinition, EmptySpace) == 245);

static_assert(sizeof(TV123FieldDefinition) == 768);
static_assert(offsetof(TV123FieldDefinition, FieldName) == 2);
static_assert(offsetof(TV123FieldDefinition, Description) == 33);
static_assert(offsetof(TV123FieldDefinition, DataType) == 84);
static_assert(offsetof(TV123FieldDefinition, SubType) == 85);
static_assert(offsetof(TV123FieldDefinition, Length) == 86);
static_assert(offsetof(TV123FieldDefinition, Decimals) == 87);
static_assert(offsetof(TV123FieldDefinition, DataSize) == 88);
static_assert(offsetof(TV123FieldDefinition, DataDecimals) == 89);
static_assert(offsetof(TV123FieldDefinition, Offset) == 90);
static_assert(offsetof(TV123FieldDefinition, Required) == 92);
static_assert(offsetof(TV123FieldDefinition, CharCase) == 93);
static_assert(offsetof(TV123FieldDefinition, Minimum) == 94);
static_assert(offsetof(TV123FieldDefinition, Maximum) == 145);
static_assert(offsetof(TV123FieldDefinition, Default) == 196);
static_assert(offsetof(TV123FieldDefinition, ExpressionField) == 247);
static_assert(offsetof(TV123FieldDefinition, ExpressionTokens) == 248);
static_assert(offsetof(TV123FieldDefinition, Hidden) == 252);
static_assert(offsetof(TV123FieldDefinition, SortDescending) == 253);
static_assert(offsetof(TV123FieldDefinition, FieldOrigin) == 254);
static_assert(offsetof(TV123FieldDefinition, OriginFieldNum) == 355);
static_assert(offsetof(TV123FieldDefinition, FieldPos) == 357);
static_assert(offsetof(TV123FieldDefinition, FieldDatabaseOrigin) == 359);
static_assert(offsetof(TV123FieldDefinition, EmptySpace) == 460);

static_assert(sizeof(TV123DataHeader) == 127);
static_assert(offsetof(TV123DataHeader, BlobBlockSize) == 4);
static_assert(offsetof(TV123DataHeader, VersionNum) == 8);
static_assert(offsetof(TV123DataHeader, NextFreeRecord) == 9);
static_assert(offsetof(TV123DataHeader, NextEndingRecord) == 13);
static_assert(offsetof(TV123DataHeader, LastRecordID) == 17);
static_assert(offsetof(TV123DataHeader, RecordLength) == 21);
static_assert(offsetof(TV123DataHeader, FieldCount) == 23);
static_assert(offsetof(TV123DataHeader, BlobFieldCount) == 25);
static_assert(offsetof(TV123DataHeader, LastUpdated) == 27);
static_assert(offsetof(TV123DataHeader, Description) == 35);
static_assert(offsetof(TV123DataHeader, Encrypted) == 86);
static_assert(offsetof(TV123DataHeader, Password) == 87);
static_assert(offsetof(TV123DataHeader, LanguageID) == 103);
static_assert(offsetof(TV123DataHeader, SortID) == 105);
static_assert(offsetof(TV123DataHeader, UserMajorVersion) == 107);
static_assert(offsetof(TV123DataHeader, UserMinorVersion) == 109);
static_assert(offsetof(TV123DataHeader, IsDirty) == 111);
static_assert(offsetof(TV123DataHeader, LastBlobSignature) == 112);
static_assert(offsetof(TV123DataHeader, LastEngineVersion) == 116);
static_assert(offsetof(TV123DataHeader, EmptySpace) == 124);

static_assert(sizeof(TV123RecordHeader) == 9);
static_assert(offsetof(TV123RecordHeader, NextFreeNumber) == 1);
static_assert(offsetof(TV123RecordHeader, ID) == 5);

static_assert(sizeof(TV1IndexDefinition) == 76);
static_assert(offsetof(TV1IndexDefinition, KeySize) == 31);
static_assert(offsetof(TV1IndexDefinition, KeyDescending) == 32);
static_assert(offsetof(TV1IndexDefinition, KeyCaseInsensitive) == 33);
static_assert(offsetof(TV1IndexDefinition, KeyUnique) == 34);
static_assert(offsetof(TV1IndexDefinition, KeyFieldCount) == 35);
static_assert(offsetof(TV1IndexDefinition, KeyFields) == 36);
static_assert(offsetof(TV1IndexDefinition, RootPtr) == 68);
static_assert(offsetof(TV1IndexDefinition, FreePagePtr) == 72);

static_assert(sizeof(TV23IndexDefinition) == 120);
static_assert(offsetof(TV23IndexDefinition, KeySize) == 31);
static_assert(offsetof(TV23IndexDefinition, KeyDescending) == 33);
static_assert(offsetof(TV23IndexDefinition, KeyCaseInsensitive) == 34);
static_assert(offsetof(TV23IndexDefinition, KeyUnique) == 35);
static_assert(offsetof(TV23IndexDefinition, KeyCompressionType) == 36);
static_assert(offsetof(TV23IndexDefinition, KeyFieldCount) == 37);
static_assert(offsetof(TV23IndexDefinition, KeyDescendingFields) == 38);
static_assert(offsetof(TV23IndexDefinition, KeyFields) == 54);
static_assert(offsetof(TV23IndexDefinition, RootPage) == 86);
static_assert(offsetof(TV23IndexDefinition, NextFreePage) == 90);
static_assert(offsetof(TV23IndexDefinition, IndexChanged) == 94);
static_assert(offsetof(TV23IndexDefinition, RemoveIndex) == 95);
static_assert(offsetof(TV23IndexDefinition, DataRootPage) == 96);
static_assert(offsetof(TV23IndexDefinition, NoKeyStatistics) == 100);
static_assert(offsetof(TV23IndexDefinition, KeyTemporary) == 101);
static_assert(offsetof(TV23IndexDefinition, EmptySpace) == 102);

static_assert(sizeof(TV1IndexHeader) == 2560);
static_assert(offsetof(TV1IndexHeader, EmptySpace1) == 4);
static_assert(offsetof(TV1IndexHeader, VersionNum) == 8);
static_assert(offsetof(TV1IndexHeader, FileSize) == 9);
static_assert(offsetof(TV1IndexHeader, IndexCount) == 13);
static_assert(offsetof(TV1IndexHeader, IndexesList) == 14);
static_assert(offsetof(TV1IndexHeader, RecordCount) == 2522);
static_assert(offsetof(TV1IndexHeader, EmptySpace2) == 2526);

static_assert(sizeof(TV23IndexHeader) == 4096);
static_assert(offsetof(TV23IndexHeader, VersionNum) == 8);
static_assert(offsetof(TV23IndexHeader, NextEndingPage) == 9);
static_assert(offsetof(TV23IndexHeader, IndexCount) == 13);
static_assert(offsetof(TV23IndexHeader, IndexesList) == 14);
static_assert(offsetof(TV23IndexHeader, RecordCount) == 3974);
static_assert(offsetof(TV23IndexHeader, NoPrimaryIndex) == 3978);
static_assert(offsetof(TV23IndexHeader, IsDirty) == 3979);
static_assert(offsetof(TV23IndexHeader, EmptySpace2) == 3980);

static_assert(sizeof(TV123BlobHeader) == 512);
static_assert(offsetof(TV123BlobHeader, VersionNum) == 8);
static_assert(offsetof(TV123BlobHeader, NextFreeBlock) == 9);
static_assert(offsetof(TV123BlobHeader, NextEndingBlock) == 13);
static_assert(offsetof(TV123BlobHeader, IsDirty) == 17);
static_assert(offsetof(TV123BlobHeader, EmptySpace2) == 18);

// Stored and sent records have no alignment: every field may sit at any
// byte offset, and so may the record inside a buffer.
static_assert(alignof(TDiskFieldDefinition) == 1 && std::is_trivially_copyable_v<TDiskFieldDefinition>);
static_assert(alignof(TIndexDefinition) == 1 && std::is_trivially_copyable_v<TIndexDefinition>);
static_assert(alignof(TDataHeader) == 1 && std::is_trivially_copyable_v<TDataHeader>);
static_assert(alignof(TRecordHeader) == 1 && std::is_trivially_copyable_v<TRecordHeader>);
static_assert(alignof(TIndexHeader) == 1 && std::is_trivially_copyable_v<TIndexHeader>);
static_assert(alignof(TPageHeader) == 1 && std::is_trivially_copyable_v<TPageHeader>);
static_assert(alignof(TBlobHeader) == 1 && std::is_trivially_copyable_v<TBlobHeader>);
static_assert(alignof(TBlockHeader) == 1 && std::is_trivially_copyable_v<TBlockHeader>);
static_assert(alignof(TRequestHeader) == 1 && std::is_trivially_copyable_v<TRequestHeader>);
static_assert(alignof(TReplyHeader) == 1 && std::is_trivially_copyable_v<TReplyHeader>);
static_assert(alignof(TDataTraceRecord) == 1 && std::is_trivially_copyable_v<TDataTraceRecord>);
static_assert(alignof(TDataLogRecord) == 1 && std::is_trivially_copyable_v<TDataLogRecord>);
static_assert(alignof(TFunctionDefinition) == 1 && std::is_trivially_copyable_v<TFunctionDefinition>);
static_assert(alignof(TV1FieldDefinition) == 1 && std::is_trivially_copyable_v<TV1FieldDefinition>);
static_assert(alignof(TV123FieldDefinition) == 1 && std::is_trivially_copyable_v<TV123FieldDefinition>);
static_assert(alignof(TV123DataHeader) == 1 && std::is_trivially_copyable_v<TV123DataHeader>);
static_assert(alignof(TV123RecordHeader) == 1 && std::is_trivially_copyable_v<TV123RecordHeader>);
static_assert(alignof(TV1IndexDefinition) == 1 && std::is_trivially_copyable_v<TV1IndexDefinition>);
static_assert(alignof(TV23IndexDefinition) == 1 && std::is_trivially_copyable_v<TV23IndexDefinition>);
static_assert(alignof(TV1IndexHeader) == 1 && std::is_trivially_copyable_v<TV1IndexHeader>);
static_assert(alignof(TV23IndexHeader) == 1 && std::is_trivially_copyable_v<TV23IndexHeader>);
static_assert(alignof(TV123BlobHeader) == 1 && std::is_trivially_copyable_v<TV123BlobHeader>);

}  // namespace qorvel
