// The checks every proposed table structure passes before a file is
// touched, the helpers that compare and renumber definitions or install a
// field list on a cursor without a table, the guards of maintenance
// operations, and creating, deleting and renaming tables.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "foundation/localecompare.h"
#include "foundation/numbers.h"
#include "storage/fieldhelpers.h"
#include "engine/locales.h"

namespace qorvel {

namespace {

// Upper limit for a key including the 4 bytes a non-unique key adds. The page bound in
// VerifyIndexInformation is usually tighter: it reaches 4106 only at an index page size of 12331,
// so for unique keys this limit decides only on pages at least that large.
constexpr int32_t MaxKeyBytes = 4106;

// Strips spaces only; tabs and other white space stay. A text made of nothing but spaces comes
// back empty, which the callers then refuse as a missing name or password.
std::string Trimmed(const std::string& S) {
  const size_t B = S.find_first_not_of(' ');
  if (B == std::string::npos) return {};
  const size_t E = S.find_last_not_of(' ');
  return S.substr(B, E - B + 1);
}

// Orders names with the same call and arguments as SameName, so two names that compare equal there
// also collide in the name sets below, even if their bytes differ.
struct TNameLess {
  bool operator()(const std::string& A, const std::string& B) const {
    return OSCompareStrings(0, A.c_str(), B.c_str(), 0, true) < 0;
  }
};

// The cursor's own records are made at the table's record size; computed
// fields of a mapping stand behind the stored ones, so the records grow to
// the mapped size before a record is read into them (they never shrink).
void FitRecordsToMapping(uint16_t RecordSize, const std::array<TRecord*, 4>& Records) {
  for (TRecord* Record : Records)
    if (Record != nullptr && Record->Size() < RecordSize) Record->SetSize(RecordSize);
}

bool SameName(const std::string& A, const char* B) { return OSCompareStrings(0, A.c_str(), B, 0, true) == 0; }

// Bytes one key column takes. Field may be null for the record ID and record hash numbers, which
// have fixed sizes and no definition, so both must be tested before Field is dereferenced. Any
// other column takes its indexed size plus one byte.
int32_t KeyFieldBytes(uint16_t KeyField, const TFieldDefinition* Field) {
  if (KeyField == RecordIDFieldNum) return 5;
  if (KeyField == RecordHashFieldNum) return 17;
  return GetIndexedSize(*Field) + 1;
}

// The secondary index count must be in range and the definitions must hold
// the primary and every secondary index.
void CheckIndexCount(const TDataCursor& Cursor, int32_t NumberOfIndexes, std::span<TIndexDefinition> Indexes) {
  // Slot 0 is the primary index, so the span must be longer than the count: 2 secondary indexes
  // need at least 3 definitions.
  if (NumberOfIndexes < 0 || NumberOfIndexes > MaxSecondaryIndexes || size_t(NumberOfIndexes) >= Indexes.size())
    Cursor.RaiseCursorError(QORVEL_INDEXLIMIT);
}

// Turns a definition without key columns into a primary key on the record ID alone. The key size
// of 5 must agree with what KeyFieldBytes returns for that column. The name and the unique flag
// are left to the callers, which set both beforehand.
void MakeAutoPrimary(TIndexDefinition& D) {
  D.KeyDescending = 0;
  D.KeyCaseInsensitive = 0;
  std::fill(std::begin(D.KeyFields), std::end(D.KeyFields), LEWord(0));
  std::fill(std::begin(D.KeyDescendingFields), std::end(D.KeyDescendingFields), uint8_t(0));
  D.KeyFields[0] = RecordIDFieldNum;
  D.KeyFieldCount = 1;
  D.KeySize = 5;
  D.KeyCompressionType = 0;
  D.NoKeyStatistics = 0;
}

}  // namespace

// -- Structure checks ------------------------------------------------------------------------------

void TDataCursor::VerifyStructureInformation(int32_t LocaleID, bool Encrypted, const std::string& Password,
                                             int32_t IndexPageSize, int32_t BlobBlockSize, int32_t LastAutoIncID,
                                             int32_t NumberOfFields, TFieldDefinition* FieldDefinitions,
                                             int32_t NumberOfIndexes, std::span<TIndexDefinition> IndexDefinitions,
                                             bool AllowExpressionFields) {
  (void)LastAutoIncID;
  // The trimmed copy serves the check only; the caller's password is not altered. A password of
  // spaces is refused as empty, and the 128 limit counts the bytes left after trimming.
  // CreateTable passes false for Encrypted when it has a key, which skips this block.
  if (Encrypted) {
    const std::string P = Trimmed(Password);
    if (P.empty() || P.size() > 128) RaiseCursorError(QORVEL_INVALIDPASSWORD);
  }
  // Locale 0 is accepted without a lookup; any other one must be known to the locale list.
  if (LocaleID != 0 && !TDataLocaleList::IsValidLocale(LocaleID)) RaiseCursorError(QORVEL_CANNOTLOADLDDRV);
  if (NumberOfFields < 1 || NumberOfFields > MaxCursorFields) RaiseCursorError(QORVEL_FLDLIMIT);
  // CreateTable rounds the size up to a multiple of 8 before it gets here, so a requested 1017
  // arrives as 1024 and passes, while 16385 arrives as 16392 and is refused.
  if (IndexPageSize < 1024 || IndexPageSize > 16384) RaiseCursorError(QORVEL_INDEXLIMIT);
  CheckIndexCount(*this, NumberOfIndexes, IndexDefinitions);
  if (BlobBlockSize < 64 || BlobBlockSize > 65536) RaiseCursorError(QORVEL_BLOBLIMIT);
  // Fields go first because this call also normalises the definitions in place, and the index
  // check then measures its keys from those same definitions.
  VerifyFieldInformation(true, NumberOfFields, FieldDefinitions, AllowExpressionFields);
  VerifyIndexInformation(LocaleID, IndexPageSize, NumberOfFields, FieldDefinitions, NumberOfIndexes,
                         IndexDefinitions);
}

// Checks and normalises in one pass: names, lengths, decimals and sizes are written back into the
// caller's array, and an error leaves the earlier fields already changed. With AssignOffsets false
// the given offsets are kept, but the total record size is still bounded. Zero fields pass here;
// VerifyStructureInformation is what demands at least one.
void TDataCursor::VerifyFieldInformation(bool AssignOffsets, int32_t NumberOfFields, TFieldDefinition* Fields,
                                         bool AllowExpressionFields) {
  auto Fail = [&](uint16_t Code, const std::string& Field) {
    DataEngine()->RaiseError(Code, {.DatabaseName = GetProperDataDirectoryName(),
                                    .TableName = GetProperTableName(), .FieldName = Field});
  };
  if (NumberOfFields < 0 || NumberOfFields > MaxCursorFields) RaiseCursorError(QORVEL_FLDLIMIT);
  std::set<std::string, TNameLess> Names;
  std::set<uint16_t> Numbers;
  // Stored fields follow the record header, each taking its data size plus one byte. With a header
  // of H bytes and fields of 4 and 8 bytes, the offsets are H and H + 5, and the record ends at H
  // + 14.
  int32_t Offset = int32_t(sizeof(TRecordHeader));
  for (int32_t I = 0; I < NumberOfFields; ++I) {
    TFieldDefinition& F = Fields[I];
    std::string Name = Trimmed(F.FieldName.Str());
    // The cut comes before the duplicate check, so two names that differ only after their 60th
    // byte collide and the second is refused.
    if (Name.size() > 60) Name.resize(60);
    F.FieldName = Name;
    // These two names belong to the built-in columns that keys address by RecordIDFieldNum and
    // RecordHashFieldNum, so no field may take them.
    if (Name.empty() || SameName(Name, "RecordID") || SameName(Name, "RecordHash")) Fail(QORVEL_INVALIDFIELDNAME, Name);
    if (!IsAlpha(static_cast<unsigned char>(Name[0]))) Fail(QORVEL_INVALIDFIELDNAME, Name);
    if (!Names.insert(Name).second) Fail(QORVEL_INVALIDFIELDNAME, Name);
    const uint16_t Number = F.FieldNum;
    // Ordinary field numbers must be unique because index keys refer to fields by number, and a
    // repeated number would make that reference ambiguous. The two built-in numbers are exempt
    // from this test.
    if (Number != RecordIDFieldNum && Number != RecordHashFieldNum && !Numbers.insert(Number).second)
      Fail(QORVEL_INVALIDFLDTYPE, Name);
    if (F.DataType == 0) Fail(QORVEL_INVALIDFLDTYPE, Name);
    if (F.DataType == QORVEL_STRING || F.DataType == QORVEL_BYTES || F.DataType == QORVEL_VARBYTES) {
      // Wide-character fields may have a length of at most 256, the other string and byte fields
      // 512. Types outside this group carry no length, so a leftover value is reset to 0 below.
      const int32_t Max = F.SubType == QORVEL_WIDECHAR ? 256 : 512;
      if (F.Length < 1 || F.Length > Max) Fail(QORVEL_INVALIDFLDTYPE, Name);
    } else {
      F.Length = 0;
    }
    // An empty text means that no default, minimum or maximum is set and passes unchecked. Any
    // other must verify as a basic expression for the field's own data type.
    for (const std::string& Text : {F.Default.Str(), F.Minimum.Str(), F.Maximum.Str()})
      if (!Text.empty() && !VerifyBasicExpression(Text, F.DataType)) Fail(QORVEL_INVALIDVCHKSTRUCT, Name);
    // Compression is for BLOB fields only, at levels 1 to 9; 0 means none and is valid for every
    // type.
    if (F.Compression != 0 && (F.DataType != QORVEL_BLOB || F.Compression > 9)) Fail(QORVEL_INVALIDFLDTYPE, Name);
    // Computed fields are allowed in a cursor's mapping, where SetFieldMapping passes true, but
    // not in a table's structure, where CreateTable passes false.
    if (F.ExpressionField != 0 && !AllowExpressionFields) Fail(QORVEL_INVALIDFLDTYPE, Name);
    if (F.DataType != QORVEL_BCD) F.Decimals = 0;
    // Length and Decimals have to be settled before these two calls, and the data size has to be
    // current before the offset below is advanced by it.
    UpdateFieldSize(F);
    UpdateFieldDecimals(F);
    // Computed fields are not stored, so they take no offset here and do not count towards the
    // record size. SetFieldMapping places them behind the stored ones.
    if (F.ExpressionField == 0) {
      // The cast cannot truncate: the check after the previous field has already refused any
      // running offset above 65535.
      if (AssignOffsets) F.Offset = uint16_t(Offset);
      Offset += int32_t(F.DataSize) + 1;
      // A record must stay addressable by 16-bit offsets.
      if (Offset > 65535) Fail(QORVEL_FLDLIMIT, Name);
    }
  }
}

void TDataCursor::VerifyIndexInformation(int32_t LocaleID, int32_t IndexPageSize, int32_t NumberOfFields,
                                         TFieldDefinition* Fields, int32_t NumberOfIndexes,
                                         std::span<TIndexDefinition> Indexes) {
  (void)LocaleID;
  std::unordered_map<uint16_t, const TFieldDefinition*> ByNumber;
  // The map points into the caller's array and lives only for this call. If a number occurs twice,
  // emplace keeps the first field.
  for (int32_t I = 0; I < NumberOfFields; ++I) ByNumber.emplace(uint16_t(Fields[I].FieldNum), &Fields[I]);
  auto Fail = [&](uint16_t Code, const std::string& Index, const std::string& Field = "") {
    DataEngine()->RaiseError(Code, {.DatabaseName = GetProperDataDirectoryName(),
                                    .TableName = GetProperTableName(), .FieldName = Field, .IndexName = Index});
  };
  CheckIndexCount(*this, NumberOfIndexes, Indexes);
  std::set<std::string, TNameLess> Names;
  // Caps the key columns at a third of the page less 13 bytes: 337 bytes on a 1024-byte page, 1361
  // on a 4096-byte one.
  const int32_t PageBound = (IndexPageSize - 13) / 3;
  // The bound is inclusive because slot 0 holds the primary index and the secondary ones fill
  // slots 1 to NumberOfIndexes.
  for (int32_t Slot = 0; Slot <= NumberOfIndexes; ++Slot) {
    TIndexDefinition& D = Indexes[Slot];
    std::string Name;
    // The primary index is made nameless and unique whatever the caller set, and one without key
    // columns becomes a key on the record ID. The name Primary serves error messages only.
    if (Slot == 0) {
      D.IndexName = "";
      D.KeyUnique = 1;
      if (D.KeyFields[0] == 0) MakeAutoPrimary(D);
      Name = "Primary";
    } else {
      Name = Trimmed(D.IndexName.Str());
      if (Name.size() > 60) Name.resize(60);
      D.IndexName = Name;
      if (Name.empty() || !IsAlpha(static_cast<unsigned char>(Name[0]))) Fail(QORVEL_INVALIDINDEXNAME, Name);
      if (!Names.insert(Name).second) Fail(QORVEL_INDEXEXISTS, Name);
    }
    int32_t Count = 0, Size = 0;
    bool Ended = false;
    for (int32_t K = 0; K < int32_t(MaxKeyFields); ++K) {
      const uint16_t Value = D.KeyFields[K];
      // The first zero ends the column list, and a column after it is an error rather than being
      // ignored: 3, 5, 0 gives two columns, while 3, 0, 5 fails and reports 5. The loop runs
      // through all slots to find such gaps.
      if (Value == 0) {
        Ended = true;
        continue;
      }
      if (Ended) Fail(QORVEL_INVALIDIDXDESC, Name, std::to_string(Value));
      const TFieldDefinition* Field = nullptr;
      if (Value != RecordIDFieldNum && Value != RecordHashFieldNum) {
        auto It = ByNumber.find(Value);
        // Fail must not return here, since the iterator is dereferenced on the next line.
        if (It == ByNumber.end()) Fail(QORVEL_INVALIDIDXDESC, Name, std::to_string(Value));
        Field = It->second;
        if (Field->DataType == QORVEL_BLOB) Fail(QORVEL_SEARCHCOLREQD, Name, Field->FieldName.Str());
      }
      ++Count;
      Size += KeyFieldBytes(Value, Field);
    }
    // The record ID of a non-unique key counts against the key buffers.
    const int32_t Final = Size + (D.KeyUnique != 0 ? 0 : 4);
    // Size is held against the page and Final against the key limit. Columns with indexed sizes of
    // 10 and 4 give 11 + 5 = 16, and a non-unique index then has a Final of 20. A size of 0 means
    // that a secondary index names no column at all.
    if (Size == 0 || Final > MaxKeyBytes || Size > PageBound) Fail(QORVEL_INVALIDKEY, Name);
    // The column count and key size are always derived here and replace whatever the caller
    // supplied. Final fits 16 bits because it was just checked against MaxKeyBytes.
    D.KeyFieldCount = uint8_t(Count);
    D.KeySize = uint16_t(Final);
  }
  // Without a text-index slot the table gets none: its default is checked
  // and completed like a given one.
  TIndexDefinition NoText{};
  TIndexDefinition& Text = Indexes.size() > size_t{TextIndexSlot} ? Indexes[TextIndexSlot] : NoText;
  // These settings are fixed for the text index and overwrite the caller's; only its column list
  // is taken from the given definition.
  Text.IndexName = "Sys Text";
  Text.KeySize = 68;
  Text.KeyCompressionType = 3;
  Text.NoKeyStatistics = 1;
  bool Ended = false;
  int32_t Count = 0;
  for (int32_t K = 0; K < int32_t(MaxKeyFields); ++K) {
    const uint16_t Value = Text.KeyFields[K];
    if (Value == 0) {
      Ended = true;
      continue;
    }
    // Same rule against gaps as for the other indexes. Unlike them, the text index may have no
    // columns: the loop then leaves a count of 0 and nothing is raised.
    if (Ended) Fail(QORVEL_INVALIDIDXDESC, "Sys Text", std::to_string(Value));
    auto It = ByNumber.find(Value);
    if (It == ByNumber.end()) Fail(QORVEL_INVALIDIDXDESC, "Sys Text", std::to_string(Value));
    const TFieldDefinition* F = It->second;
    // Only string fields and memo BLOBs can be text indexed; other BLOB subtypes are refused.
    if (F->DataType != QORVEL_STRING && !(F->DataType == QORVEL_BLOB && F->SubType == QORVEL_MEMO))
      Fail(QORVEL_SEARCHCOLREQD, "Sys Text", F->FieldName.Str());
    ++Count;
  }
  Text.KeyFieldCount = uint8_t(Count);
}

int32_t TDataCursor::GetMaxPageSize(int32_t NumberOfFields, TFieldDefinition* Fields, int32_t NumberOfIndexes,
                                    std::span<TIndexDefinition> Indexes) {
  CheckIndexCount(*this, NumberOfIndexes, Indexes);
  std::unordered_map<uint16_t, TFieldDefinition*> ByNumber;
  for (int32_t I = 0; I < NumberOfFields; ++I) {
    // The sizes are refreshed in the caller's array, because this method can be given definitions
    // that VerifyFieldInformation has not completed yet.
    UpdateFieldSize(Fields[I]);
    ByNumber.emplace(uint16_t(Fields[I].FieldNum), &Fields[I]);
  }
  Indexes[0].IndexName = "";
  Indexes[0].KeyUnique = 1;
  if (Indexes[0].KeyFields[0] == 0) MakeAutoPrimary(Indexes[0]);
  int32_t Largest = 0;
  for (int32_t Slot = 0; Slot <= NumberOfIndexes; ++Slot) {
    const TIndexDefinition& D = Indexes[Slot];
    int32_t Size = 0;
    for (int32_t K = 0; K < int32_t(MaxKeyFields) && D.KeyFields[K] != 0; ++K) {
      const uint16_t Value = D.KeyFields[K];
      const TFieldDefinition* F = nullptr;
      if (Value != RecordIDFieldNum && Value != RecordHashFieldNum) {
        auto It = ByNumber.find(Value);
        // An unknown field number adds nothing to the size here; it is VerifyIndexInformation that
        // raises an error for it.
        if (It == ByNumber.end()) continue;
        F = It->second;
      }
      Size += KeyFieldBytes(Value, F);
    }
    if (D.KeyUnique == 0) Size += 4;
    Largest = std::max(Largest, Size);
  }
  // The largest key picks the page size. A column with an indexed size of 252 makes a unique key
  // of 253 bytes and gives 4096, but a non-unique key of 257 bytes and gives 8192. Keys above 512
  // bytes get 16384.
  return Largest <= 256 ? 4096 : (Largest <= 512 ? 8192 : 16384);
}

// E is the existing definition and N the new one. The field name is not compared, so a rename
// alone is no change, and a subtype counts only when a field without one becomes
// auto-incrementing. The default, minimum and maximum texts are compared like names, not byte by
// byte.
bool TDataCursor::FieldDefinitionHasChanged(const TFieldDefinition& E, const TFieldDefinition& N) {
  auto Differ = [](const std::string& A, const std::string& B) {
    return OSCompareStrings(0, A.c_str(), B.c_str(), 0, true) != 0;
  };
  return E.FieldNum != N.FieldNum || E.DataType != N.DataType || E.DataSize != N.DataSize ||
         E.DataDecimals != N.DataDecimals || E.Required != N.Required || E.CharCase != N.CharCase ||
         E.Compression != N.Compression || (N.SubType == QORVEL_AUTOINC && E.SubType == 0) ||
         Differ(E.Default.Str(), N.Default.Str()) || Differ(E.Minimum.Str(), N.Minimum.Str()) ||
         Differ(E.Maximum.Str(), N.Maximum.Str());
}

bool TDataCursor::IndexDefinitionHasChanged(const TIndexDefinition& E, const TIndexDefinition& N,
                                            int32_t NumberOfFields, const TFieldDefinition* Fields) {
  // Compares the properties of the index as a whole first. Since the column counts are equal past
  // this point, the loop below can run on the new count for both definitions.
  if (E.KeySize != N.KeySize || E.KeyFieldCount != N.KeyFieldCount || E.KeyCaseInsensitive != N.KeyCaseInsensitive ||
      E.KeyUnique != N.KeyUnique || E.KeyCompressionType != N.KeyCompressionType ||
      E.NoKeyStatistics != N.NoKeyStatistics)
    return true;
  for (int32_t K = 0; K < int32_t(N.KeyFieldCount) && K < int32_t(MaxKeyFields); ++K) {
    const uint16_t NewValue = N.KeyFields[K], OldValue = E.KeyFields[K];
    if (NewValue != OldValue || N.KeyDescendingFields[K] != E.KeyDescendingFields[K]) return true;
    if (NewValue == RecordIDFieldNum || NewValue == RecordHashFieldNum) continue;
    const TFieldDefinition* NewField = nullptr;
    for (int32_t I = 0; I < NumberOfFields; ++I)
      if (Fields[I].FieldNum == NewValue) {
        NewField = &Fields[I];
        break;
      }
    // A column missing from the new field list is an error of the caller, not a change. The raise
    // must not return, as the pointer is dereferenced below.
    if (NewField == nullptr)
      DataEngine()->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = GetProperDataDirectoryName(),
                                                    .TableName = GetProperTableName(),
                                                    .FieldName = std::to_string(NewValue)});
    const TFieldDefinition* OldField = FDataTable->GetFieldDefinitionByNumber(OldValue);
    // Even with identical columns the index counts as changed when a field under it has: a new
    // CharCase alone, for example, alters no key size but is still reported.
    if (OldField == nullptr || FieldDefinitionHasChanged(*OldField, *NewField)) return true;
  }
  return false;
}

// Replaces the field numbers in the key by the fields' current 1-based positions. With fields
// numbered 1, 4 and 7, a key on 7, 1 becomes 3, 1. The built-in numbers stay, and so does a number
// the table does not have.
void TDataCursor::ResetIndexFieldNumbers(TIndexDefinition& Definition) {
  std::unordered_map<uint16_t, uint16_t> Position;
  const uint16_t Count = FDataTable->GetFieldCount();
  for (uint16_t P = 1; P <= Count; ++P)
    if (const TFieldDefinition* F = FDataTable->GetFieldDefinitionByPos(P)) Position.emplace(F->FieldNum, P);
  for (int32_t K = 0; K < int32_t(MaxKeyFields) && Definition.KeyFields[K] != 0; ++K) {
    const uint16_t Value = Definition.KeyFields[K];
    if (Value == RecordIDFieldNum || Value == RecordHashFieldNum) continue;
    auto It = Position.find(Value);
    if (It != Position.end()) Definition.KeyFields[K] = It->second;
  }
}

void TDataCursor::ResetFieldNumbers() {
  // Indexes must be converted before the fields are renumbered, because the translation looks up
  // the old field numbers in the table. Were field 7 already renumbered to 3, a key column 7 would
  // no longer be found and would keep its old value. Position 0 is the primary index; the text
  // index has its own slot and follows separately.
  for (int Pos = 0; Pos <= GetIndexCount(); ++Pos) {
    TIndexDefinition D = FDataTable->GetIndexDefinition(Pos);
    ResetIndexFieldNumbers(D);
    FDataTable->UpdateIndexDefinition(Pos, D);
  }
  TIndexDefinition Text = FDataTable->GetIndexDefinition(TextIndexSlot);
  ResetIndexFieldNumbers(Text);
  FDataTable->UpdateIndexDefinition(TextIndexSlot, Text);
  const uint16_t Count = FDataTable->GetFieldCount();
  for (uint16_t P = 1; P <= Count; ++P) {
    TFieldDefinition F = *FDataTable->GetFieldDefinitionByPos(P);
    F.FieldNum = P;
    FDataTable->UpdateFieldDefinitionByPos(P, F);
  }
}

void TDataCursor::SetFieldMapping(int32_t NumberOfFields, TFieldDefinition* FieldDefinitions) {
  // Runs before the present mapping is freed, so a refused field list leaves the cursor's old one
  // in place. The offsets are kept as given, and computed fields are allowed.
  VerifyFieldInformation(false, NumberOfFields, FieldDefinitions, true);
  // Taken before the fields change: a deferred read of the current record
  // is done under the mapping it was deferred in.
  const std::array<TRecord*, 4> Records{FCurrentRecord.get(), FLastRecord.get(), FScratchRecord.get(),
                                        FHashRecord.get()};
  FreeFieldDefinitions();
  FHasExpressionFields = false;
  for (int32_t I = 0; I < NumberOfFields; ++I) {
    auto Copy = std::make_unique<TFieldDefinition>(FieldDefinitions[I]);
    if (Copy->DataType == QORVEL_BLOB && Copy->ExpressionField == 0) FHasBlobFields = true;
    if (Copy->ExpressionField != 0) {
      FHasExpressionFields = true;
      // A computed field goes at the current end of the record, which then grows by its data size
      // plus one. With a record size of 100 and a 4-byte field, the offset is 100 and the new size
      // 105. The sum is checked in 32 bits first, because the 16-bit size would wrap.
      Copy->Offset = FRecordSize;
      if (int32_t(FRecordSize) + Copy->DataSize + 1 > 65535) RaiseCursorError(QORVEL_FLDLIMIT);
      FRecordSize = uint16_t(FRecordSize + Copy->DataSize + 1);
    }
    FFieldDefinitions[size_t(I)] = std::move(Copy);
  }
  FFieldCount = uint16_t(NumberOfFields);
  FitRecordsToMapping(FRecordSize, Records);
}

void TDataCursor::SetDefaultFieldMapping() {
  // A cursor without a session is treated as not running in the server. This decides below whether
  // the database origin is the directory object's name or its path.
  const bool InServer = GetDataSession() != nullptr && GetDataSession()->GetIsServer();
  // Taken before the fields change: a deferred read of the current record
  // is done under the mapping it was deferred in.
  const std::array<TRecord*, 4> Records{FCurrentRecord.get(), FLastRecord.get(), FScratchRecord.get(),
                                        FHashRecord.get()};
  // Works on the definitions the cursor already holds: computed ones are placed behind the stored
  // record as in SetFieldMapping, and each field is then marked as originating from this cursor's
  // own table. Origin texts are cut to 100 bytes.
  for (uint16_t I = 0; I < FFieldCount && I < MaxCursorFields; ++I) {
    TFieldDefinition* F = FFieldDefinitions[I].get();
    if (F == nullptr) continue;
    if (F->ExpressionField != 0) {
      FHasExpressionFields = true;
      F->Offset = FRecordSize;
      if (int32_t(FRecordSize) + F->DataSize + 1 > 65535) RaiseCursorError(QORVEL_FLDLIMIT);
      FRecordSize = uint16_t(FRecordSize + F->DataSize + 1);
    }
    std::string Origin = FTableName + "." + F->FieldName.Str();
    if (Origin.size() > 100) Origin.resize(100);
    F->FieldOrigin = Origin;
    F->OriginFieldNum = F->FieldNum;
    std::string Database = InServer ? FDataDirectory->FName : FDataDirectory->GetDirectory();
    if (Database.size() > 100) Database.resize(100);
    F->FieldDatabaseOrigin = Database;
  }
  FitRecordsToMapping(FRecordSize, Records);
}

// -- Guards ---------------------------------------------------------------------------------------

void TDataCursor::CheckExclusive() const {
  if (!FExclusive) RaiseCursorError(QORVEL_NEEDEXCLACCESS);
}
void TDataCursor::CheckNotReadOnly() const {
  if (FReadOnly) RaiseCursorError(QORVEL_OSEACCES);
}
void TDataCursor::CheckNotOpen() const {
  if (FIsOpen) RaiseCursorError(QORVEL_TABLEOPEN);
}
void TDataCursor::CheckTransaction() {
  // A result set that is not flagged as a source table is exempt from the transaction check; every
  // other cursor leaves the decision to its data directory.
  if (FResultSet && !FSourceTable) return;
  FDataDirectory->CheckTransaction();
}

// -- Create, delete and rename ---------------------------------------------------------------------

void TDataCursor::CreateTable(int32_t LocaleID, uint16_t UserMajorVersion, uint16_t UserMinorVersion,
                              bool Encrypted, const std::string& Password, const std::string& Description,
                              int32_t IndexPageSize, int32_t BlobBlockSize, int32_t LastAutoIncID,
                              const TLocaleStringList* TextStopWords, const TByteSet& TextSpaceChars,
                              const TByteSet& TextIncludeChars, bool OverwriteExisting, int32_t NumberOfFields,
                              TFieldDefinition* FieldDefinitions, int32_t NumberOfIndexes,
                              std::span<TIndexDefinition> IndexDefinitions, bool LeaveOpen,
                              const TDataPassword* Key) {
  CheckNotOpen();
  CheckTransaction();
  CheckExclusive();
  CheckNotReadOnly();
  // Rounds up to a multiple of 8: 4100 becomes 4104 and 4096 stays. Zero and negative values pass
  // through unchanged for the range checks to refuse, and so do values so close to INT32_MAX that
  // adding 7 would overflow.
  auto RoundUp8 = [](int32_t V) { return V <= 0 || V > INT32_MAX - 7 ? V : (V + 7) / 8 * 8; };
  IndexPageSize = RoundUp8(IndexPageSize);
  BlobBlockSize = RoundUp8(BlobBlockSize);
  // A table keyed like another one needs no password text.
  if (Key != nullptr && GetIsRemote()) RaiseCursorError(QORVEL_INVALIDPASSWORD);
  VerifyStructureInformation(LocaleID, Encrypted && Key == nullptr, Password, IndexPageSize, BlobBlockSize, LastAutoIncID,
                             NumberOfFields, FieldDefinitions, NumberOfIndexes, IndexDefinitions, false);
  if (!OverwriteExisting && FDataDirectory->DataTableExists(FTableName, false, false))
    RaiseCursorError(QORVEL_TABLEEXISTS);
  // Every slot the table and the server take: the verified definitions,
  // and the default text slot when the caller gave none.
  std::vector<TIndexDefinition> Slots(IndexSlotCount);
  // The index count excludes the primary, hence one more definition is copied. The verification
  // above has ensured that the span holds that many.
  std::copy_n(IndexDefinitions.begin(), NumberOfIndexes + 1, Slots.begin());
  Slots[TextIndexSlot] = IndexDefinitions.size() > size_t{TextIndexSlot} ? IndexDefinitions[TextIndexSlot]
                                                                        : TDataTable::DefaultTextIndexDefinition();
  FDataTable = FDataDirectory->CreateDataTable(FTableName, LocaleID, UserMajorVersion, UserMinorVersion, Encrypted,
                                               Password, Description, IndexPageSize, BlobBlockSize, LastAutoIncID,
                                               uint16_t(NumberOfFields), FieldDefinitions, uint8_t(NumberOfIndexes),
                                               Slots, FTemporary, FTemporary, FResultSet, Key);
  // Set only once the table object exists. An error raised before this point leaves the cursor
  // closed and does not reach the cleanup below.
  FIsOpen = true;
  try {
    if (GetIsRemote()) {
      RemoteCreateTable(LocaleID, UserMajorVersion, UserMinorVersion, Encrypted, Password, Description,
                        IndexPageSize, BlobBlockSize, LastAutoIncID, TextStopWords, TextSpaceChars, TextIncludeChars,
                        OverwriteExisting, NumberOfFields, FieldDefinitions, NumberOfIndexes, Slots.data());
    } else {
      // The engine's defaults, each replaced by what is given: any stop-word
      // list (an empty one too), a non-empty character set.
      std::vector<std::string> DefaultWords;
      TByteSet Space, Include;
      TDataEngine::GetDefaultTextIndexParams(DefaultWords, Space, Include);
      TLocaleStringList Defaults;
      if (TextStopWords == nullptr)
        for (const std::string& Word : DefaultWords) Defaults.Add(Word);
      if (!TextSpaceChars.Empty()) Space = TextSpaceChars;
      if (!TextIncludeChars.Empty()) Include = TextIncludeChars;
      // The list is sorted under the new table's locale.
      FLocaleID = LocaleID;
      SetTextIndexParams(TextStopWords != nullptr ? TextStopWords : &Defaults, Space, Include);
      WriteTextIndexParams();
    }
    if (LeaveOpen) {
      // The flag only covered the creation steps; it is lowered so that OpenCursor starts from a
      // cursor that counts as closed.
      FIsOpen = false;
      OpenCursor(false, true);
    } else {
      CloseCursor(true);
    }
  } catch (...) {
    // Errors during cleanup are swallowed so that the final throw passes on the one that made the
    // creation fail.
    try {
      CloseCursor(true);
    } catch (...) {
    }
    // A table that could not be made whole is not left behind half made
    // (a temporary one may use other extensions: its files go with it when
    // the temporary table is freed).
    if (!GetIsRemote() && !FTemporary) {
      try {
        FDataDirectory->DeleteDataTable(FTableName);
      } catch (...) {
      }
    }
    throw;
  }
}

namespace {

// A file that another opener holds (its share byte) is a table in use.
template <typename TBody>
void RefuseTablesInUse(const TDataCursor& Cursor, TBody&& Body) {
  // Only an access error with EBUSY becomes the table-open error. Any other engine error is
  // rethrown unchanged, and other exception types are not caught at all.
  try {
    Body();
  } catch (const EQORVELEngineError& E) {
    if (E.ErrorCode == QORVEL_OSEACCES && E.OSErrno == EBUSY) Cursor.RaiseCursorError(QORVEL_TABLEOPEN);
    throw;
  }
}

}  // namespace

void TDataCursor::DeleteTable() {
  CheckTransaction();
  CheckNotOpen();
  TDataHeader Header;
  std::string Password;
  // The header and password read here are not used afterwards. The call comes first so that an
  // error it raises ends the deletion before a file is touched or the server is asked.
  GetDataHeader(Header, Password);
  // A remote database's table files are the server's.
  if (GetIsRemote()) {
    RemoteDeleteTable();
    return;
  }
  RefuseTablesInUse(*this, [&] { FDataDirectory->DeleteDataTable(FTableName); });
}

void TDataCursor::RenameTable(const std::string& NewTableName) {
  CheckTransaction();
  CheckNotOpen();
  TDataHeader Header;
  std::string Password;
  GetDataHeader(Header, Password);
  if (GetIsRemote()) {
    RemoteRenameTable(NewTableName);
    return;
  }
  // The cursor's own directory is both source and target, so the table changes its name but not
  // its place. FTableName is not updated here and still holds the old name.
  RefuseTablesInUse(*this, [&] { FDataDirectory->RenameDataTable(FTableName, FDataDirectory, NewTableName, false); });
}

void TDataCursor::InternalBackupTable() {
  // Directory and name are the same on both sides, so it is the last argument that sets this call
  // apart from a plain rename. Neither this method nor InternalRestoreTable runs the guards or
  // translates a busy file, so engine errors reach the caller as they are.
  FDataDirectory->RenameDataTable(FTableName, FDataDirectory, FTableName, true);
}

void TDataCursor::InternalRestoreTable(TDataDirectory* TargetDataDirectory, const std::string& TargetTableName) {
  FDataDirectory->RenameDataTable(FTableName, TargetDataDirectory, TargetTableName, false);
}

}  // namespace qorvel
