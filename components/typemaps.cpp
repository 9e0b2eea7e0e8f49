/*
 * Translates field and index descriptions into the engine's definition records and back. Field
 * types go through constant tables: encoding looks up a native type and sub-type by platform
 * ordinal, and decoding looks up a platform type by native code, then refines it by sub-type where
 * several types share one code. Index definitions hold field numbers instead of names, so encoding
 * asks the caller's lookup for each number and decoding takes the names from a list. The functions
 * keep no state between calls, and both encoders reset the record before they fill it.
 */
#include "components/typemaps.h"

#include <algorithm>
#include <cctype>

#include "foundation/datatypes.h"
#include "host/dbconsts.h"
#include "host/sysutils.h"

namespace qorvel {

// Indexed by platform ordinal, so the order of the entries must follow the enum. An entry of 0
// means no native form; such a field decodes as ftUnknown.
const uint8_t FldTypeMap[FieldTypeCount] = {
    0, 1, 5, 6, 12, 4, 7, 7, 8, 2, 10, 11, 9, 15, 6, 3, 3, 3, 3, 3,  // 0-19
    3, 3, 17, 1, 1, 18, 20, 21, 22, 23, 3, 3, 0, 0, 0, 1,             // 20-35
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};                  // 36-51

// Keeps apart types that share a native code: ftInteger and ftAutoInc both become native 6, and
// the sub-type alone tells the decoder which one it was.
const uint16_t FldSubTypeMap[FieldTypeCount] = {
    0, 0, 0, 0, 0, 0, 0, QORVEL_MONEY, 0, 0, 0, 0, 0, 0, QORVEL_AUTOINC, 0, QORVEL_MEMO,
    QORVEL_GRAPHIC, QORVEL_MEMO, 0, 0, 0, 0, QORVEL_FIXEDCHAR, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    QORVEL_GUID, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Not an exact inverse of FldTypeMap. Where types share a native code the entry is the plain one,
// and DecodeFieldDefinition picks the special one from the sub-type.
const uint8_t DataTypeMap[24] = {0, 1, 9, 15, 5, 2, 3, 6, 8, 12, 10, 11,
                                 4, 3, 0, 13, 0, 0, 25, 25, 26, 27, 28, 29};

const uint8_t BlobTypeMap[15] = {16, 15, 16, 15, 17, 15, 15, 15, 15, 15, 15, 16, 15, 15, 15};

// The list ends at ordinal 35; the language fills the remaining entries with 0.
const uint16_t DefaultFieldSizes[FieldTypeCount] = {
    0, 20, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 16, 16, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 20, 20, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 38};

namespace {

bool IsSizedType(TFieldType T) {
  return T == ftString || T == ftBytes || T == ftVarBytes || T == ftFixedChar || T == ftWideString ||
         T == ftGuid;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can be.
bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
         });
}

// Skips a number that has no name, 0 included, before the separator is added, so the list never
// gets an empty entry. With the names ID, Name and City, the numbers 3 and 2 give "City;Name".
std::string JoinKeyNames(const std::vector<uint16_t>& Numbers, const std::vector<std::string>& FieldNames) {
  std::string Out;
  for (uint16_t N : Numbers) {
    std::string Name;
    if (N == RecordIDFieldNo) Name = "RecordID";
    else if (N == RecordHashFieldNo) Name = "RecordHash";
    else if (N >= 1 && N <= FieldNames.size()) Name = FieldNames[N - 1];
    else continue;
    if (!Out.empty()) Out += ';';
    Out += Name;
  }
  return Out;
}

}  // namespace

void CheckFieldSize(TFieldType DataType, uint16_t Size) {
  bool Ok;
  if (IsSizedType(DataType)) Ok = Size >= 1 && Size <= 512;
  else if (DataType == ftBCD) Ok = Size <= 32;
  else Ok = Size == 0;
  if (!Ok) throw EDatabaseError(SInvalidFieldSize);
}

std::vector<std::string> SplitFieldNames(const std::string& Fields) {
  std::vector<std::string> Names;
  size_t Pos = 0;
  // The condition includes Pos equal to the length, where substr still gives an empty string.
  // Empty or blank entries are dropped, so "City; Name;" gives City and Name, and an empty list
  // gives no names. Only spaces are trimmed, not tabs.
  while (Pos <= Fields.size()) {
    size_t End = Fields.find(';', Pos);
    if (End == std::string::npos) End = Fields.size();
    std::string Name = Fields.substr(Pos, End - Pos);
    size_t B = Name.find_first_not_of(' ');
    size_t E = Name.find_last_not_of(' ');
    if (B != std::string::npos) Names.push_back(Name.substr(B, E - B + 1));
    Pos = End + 1;
  }
  return Names;
}

void EncodeFieldDefinition(TFieldDefinition& Definition, const TFieldDescription& Field) {
  Definition = TFieldDefinition();
  Definition.FieldName.Assign(Field.Name);
  Definition.FieldNum = static_cast<uint16_t>(Field.FieldNo);
  // An ordinal outside the tables is treated as ftUnknown, which keeps both lookups below in
  // bounds.
  const TFieldType T = Field.DataType < FieldTypeCount ? Field.DataType : ftUnknown;
  Definition.DataType = FldTypeMap[T];
  Definition.SubType = static_cast<uint8_t>(FldSubTypeMap[T] & 0xFF);
  // A GUID gets length 38 whatever Size says, and BCD keeps its size as decimals. For other types
  // Size is not stored and decodes as 0.
  if (T == ftString || T == ftBytes || T == ftVarBytes || T == ftFixedChar || T == ftWideString)
    Definition.Length = Field.Size;
  else if (T == ftGuid)
    Definition.Length = 38;
  else if (T == ftBCD)
    Definition.Decimals = static_cast<uint8_t>(Field.Size);
  Definition.Required = Field.Required ? 1 : 0;
  Definition.Default.Assign(Field.DefaultValue);
  Definition.Minimum.Assign(Field.MinValue);
  Definition.Maximum.Assign(Field.MaxValue);
  Definition.Description.Assign(Field.Description);
  Definition.CharCase = static_cast<uint8_t>(Field.CharCase);
  Definition.Compression = Field.Compression;
}

TFieldDescription DecodeFieldDefinition(const TFieldDefinition& Definition) {
  TFieldDescription F;
  F.Name = Definition.FieldName.Str();
  F.FieldNo = Definition.FieldNum;
  const uint8_t Native = Definition.DataType;
  const uint8_t Sub = Definition.SubType;
  // Codes from 24 up have no table entry.
  F.DataType = Native < 24 ? DataTypeMap[Native] : ftUnknown;
  F.Size = 0;
  if (Native == QORVEL_STRING || Native == QORVEL_BYTES || Native == QORVEL_VARBYTES) {
    F.Size = Definition.Length;
    // Any other string sub-type leaves the type at ftString, as the table gave it.
    if (Native == QORVEL_STRING && Sub == QORVEL_FIXEDCHAR) F.DataType = ftFixedChar;
    if (Native == QORVEL_STRING && Sub == QORVEL_GUID) F.DataType = ftGuid;
  } else if (Native == QORVEL_BLOB) {
    // The table starts at sub-type 22, so 26 reads entry 4. A sub-type outside 22 to 36, such as
    // the 0 of a plain BLOB, keeps ftBlob.
    if (Sub >= 22 && Sub <= 36) F.DataType = BlobTypeMap[Sub - 22];
  } else if (Native == QORVEL_INTEGER && Sub == QORVEL_AUTOINC) {
    F.DataType = ftAutoInc;
  } else if (Native == QORVEL_FLOAT && Sub == QORVEL_MONEY) {
    F.DataType = ftCurrency;
  } else if (Native == QORVEL_BCD) {
    F.Size = Definition.Decimals;
  }
  F.Required = Definition.Required != 0;
  F.DefaultValue = Definition.Default.Str();
  F.MinValue = Definition.Minimum.Str();
  F.MaxValue = Definition.Maximum.Str();
  F.Description = Definition.Description.Str();
  // The stored byte is checked before the cast, so a value above 2 becomes "no change" and not an
  // enum value without a name.
  F.CharCase = Definition.CharCase <= 2 ? static_cast<TFieldCharCase>(static_cast<uint8_t>(Definition.CharCase))
                                        : TFieldCharCase::fcNoChange;
  F.Compression = Definition.Compression;
  return F;
}

// The primary option is not stored, as the decoder derives it from the slot. An unknown name makes
// FieldNoOf raise, and by then Definition has already been overwritten.
void EncodeIndexDefinition(TIndexDefinition& Definition, const TIndexDescription& Index,
                           const std::function<uint16_t(const std::string&)>& FieldNoOf) {
  Definition = TIndexDefinition();
  Definition.IndexName.Assign(Index.Name);
  Definition.KeyDescending = (Index.Options & ixDescending) ? 1 : 0;
  Definition.KeyCaseInsensitive = (Index.Options & ixCaseInsensitive) ? 1 : 0;
  Definition.KeyUnique = (Index.Options & ixUnique) ? 1 : 0;
  // The two reserved names come first, so a table field with the same name cannot be reached as a
  // key field.
  auto NumberOf = [&](const std::string& Name) -> uint16_t {
    if (SameText(Name, "RecordID")) return RecordIDFieldNo;
    if (SameText(Name, "RecordHash")) return RecordHashFieldNo;
    return FieldNoOf(Name);
  };
  int Count = 0;
  for (const std::string& Name : SplitFieldNames(Index.Fields)) {
    // Names past the limit are not even looked up, so an unknown one among them raises nothing.
    if (Count == MaxKeyFields) break;
    Definition.KeyFields[Count++] = NumberOf(Name);
  }
  Definition.KeyFieldCount = static_cast<uint8_t>(Count);
  // Descending flags are kept by key position, not field number. For keys "City;Name" and
  // descending "Name", position 1 is set; a name that is no key field sets nothing, but it must
  // still exist.
  for (const std::string& Name : SplitFieldNames(Index.DescFields)) {
    const uint16_t N = NumberOf(Name);
    for (int I = 0; I < Count; ++I)
      if (Definition.KeyFields[I] == N) Definition.KeyDescendingFields[I] = 1;
  }
  Definition.KeyCompressionType = Index.Compression;
  Definition.NoKeyStatistics = Index.NoKeyStatistics ? 1 : 0;
}

TIndexDescription DecodeIndexDefinition(const TIndexDefinition& Definition, uint8_t Slot,
                                        const std::vector<std::string>& FieldNames) {
  TIndexDescription I;
  I.Name = Definition.IndexName.Str();
  if (Slot == 0) I.Options |= ixPrimary;
  if (Definition.KeyDescending) I.Options |= ixDescending;
  if (Definition.KeyCaseInsensitive) I.Options |= ixCaseInsensitive;
  if (Definition.KeyUnique) I.Options |= ixUnique;
  // The count comes from a stored byte that can hold up to 255, so it is capped to stay inside the
  // key arrays.
  const int Count = std::min<int>(Definition.KeyFieldCount, MaxKeyFields);
  std::vector<uint16_t> Keys, Desc;
  for (int K = 0; K < Count; ++K) {
    Keys.push_back(Definition.KeyFields[K]);
    // Desc follows the key order, so DescFields may come back in another order than it was given.
    if (Definition.KeyDescendingFields[K]) Desc.push_back(Definition.KeyFields[K]);
  }
  I.Fields = JoinKeyNames(Keys, FieldNames);
  I.DescFields = JoinKeyNames(Desc, FieldNames);
  I.Compression = Definition.KeyCompressionType;
  I.NoKeyStatistics = Definition.NoKeyStatistics != 0;
  return I;
}

}  // namespace qorvel
