// Data definition and maintenance statements: preparation turns the parsed
// column and index lists into the field and index definitions the cursor's
// maintenance operations take, and each executor sets up the statement's
// target cursor and calls exactly one of those operations.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/datasession.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "foundation/localestringlist.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"
#include "storage/datatable.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

// These two numbers stand in KeyFields for the RecordID and RecordHash pseudo columns, which have
// no field definition of their own. They sit at the top of the 16-bit range, away from the numbers
// counted up from 1 for real columns.
constexpr uint16_t RecordIDKey = 0xFFFF;
constexpr uint16_t RecordHashKey = 0xFFFE;
constexpr size_t MaxDefinitionFields = 1024;

// Closes a cursor that this code opened when the scope ends, however it ends.
struct TCursorCloser {
  TDataCursor* Cursor;
  ~TCursorCloser() {
    if (Cursor == nullptr) return;
    // A destructor is noexcept by default, so an exception leaving it would end the process, even
    // when no other error is under way.
    try {
      Cursor->CloseCursor(false);  // a closed cursor stays closed
    } catch (...) {
      // The error that ended the scope is the one the caller sees.
    }
  }
};

// The statement's callbacks, relayed from the target cursor.
void RelayProgress(void* Query, uint16_t PercentDone) { static_cast<TDataQuery*>(Query)->Progress(PercentDone); }
// The void pointer must be the TDataQuery passed when the callback was set, since the cast is not
// checked.
void RelaySteppedProgress(void* Query, const std::string& Step, uint16_t PercentDone) {
  static_cast<TDataQuery*>(Query)->SteppedProgress(Step, PercentDone);
}
void RelayLog(void* Query, const std::string& Message) { static_cast<TDataQuery*>(Query)->Log(Message); }
// Continue and StopAsking are passed on by reference, so the answer given by the query gets back
// to the cursor.
void RelayDataLost(void* Query, uint8_t Cause, const std::string& Context, bool& Continue, bool& StopAsking) {
  static_cast<TDataQuery*>(Query)->DataLost(Cause, Context, Continue, StopAsking);
}

// Builds a definition from a parsed column. Length is taken over for text and byte types and
// Decimals for BCD; with other types they keep their defaults, whatever the parsed column holds.
// The caller picks FieldNum: the position in CREATE TABLE, an unused number in ALTER TABLE.
TFieldDefinition ColumnDefinition(const TCreateField& C, uint16_t FieldNum) {
  TFieldDefinition D;
  D.FieldNum = FieldNum;
  D.DataType = C.FDataType;
  D.SubType = C.FSubType;
  if (C.FDataType == QORVEL_STRING || C.FDataType == QORVEL_BYTES || C.FDataType == QORVEL_VARBYTES)
    D.Length = C.FLength;
  if (C.FDataType == QORVEL_BCD) D.Decimals = C.FDecimals;
  D.FieldName = C.FFieldName;
  D.Description = C.FDescription;
  D.ExpressionField = 0;
  D.CharCase = C.FCharCase;
  D.Required = C.FRequired ? 1 : 0;
  D.Default = C.FDefaultValue;
  D.Minimum = C.FMinimumValue;
  D.Maximum = C.FMaximumValue;
  D.Compression = C.FCompression;
  return D;
}

// The primary index of a table without a PRIMARY KEY of its own: a unique key on RecordID.
TIndexDefinition AutoPrimaryDefinition() {
  TIndexDefinition D{};
  D.KeyUnique = 1;
  D.KeyCompressionType = 3;
  D.KeyFieldCount = 1;
  D.KeyFields[0] = RecordIDKey;
  return D;
}

}  // namespace

// ---- Definitions ---------------------------------------------------------------

void TDataQuery::ResetDefinitions() {
  FreeFieldDefinitions();
  FreeIndexDefinitions();
  // One slot more than the limit, because slot 0 is left empty and positions run from 1 to 1024.
  FFieldDefinitions.resize(MaxDefinitionFields + 1);
  FIndexDefinitions.resize(IndexSlotCount);
}

void TDataQuery::AppendFieldDefinition(const TFieldDefinition& Definition, size_t Position) {
  if (FFieldCount >= MaxDefinitionFields)
    Verifier().GeneralError(FCreateFields.empty() ? nullptr : FCreateFields.back()->FExpressionTokens,
                            "Too many columns");
  // Positions are 1-based: slot 0 stays empty.
  const size_t At = std::clamp<size_t>(Position, 1, size_t(FFieldCount) + 1);
  // Moves from the end downwards so that no slot is overwritten before it has been moved.
  // Inserting at 2 among 3 fields moves 3 to 4, then 2 to 3. At is at least 1, so the unsigned
  // counter cannot wrap below zero.
  for (size_t I = FFieldCount; I >= At; --I) FFieldDefinitions[I + 1] = std::move(FFieldDefinitions[I]);
  FFieldDefinitions[At] = std::make_unique<TFieldDefinition>(Definition);
  ++FFieldCount;
}

// Position must lie between 1 and FFieldCount. The later fields close the gap, and the last slot
// is cleared so that nothing stays behind beyond the count.
void TDataQuery::RemoveFieldDefinition(size_t Position) {
  for (size_t I = Position; I < FFieldCount; ++I) FFieldDefinitions[I] = std::move(FFieldDefinitions[I + 1]);
  FFieldDefinitions[FFieldCount].reset();
  --FFieldCount;
}

// Returns the 1-based position, or 0 when there is no such column. The position is not the field
// number: after columns have been dropped or moved the two can differ.
size_t TDataQuery::FindFieldDefinition(const std::string& Name) const {
  for (size_t I = 1; I <= FFieldCount; ++I)
    if (SameName(FFieldDefinitions[I]->FieldName.Str(), Name)) return I;
  return 0;
}

// The cursor operations take a plain array, so slot 1 becomes element 0. These are copies, and the
// prepared definitions stay as they are for another execution.
std::vector<TFieldDefinition> TDataQuery::FieldDefinitionArray() const {
  std::vector<TFieldDefinition> Fields;
  Fields.reserve(FFieldCount);
  for (size_t I = 1; I <= FFieldCount; ++I) Fields.push_back(*FFieldDefinitions[I]);
  return Fields;
}

// Unlike the fields, indexes keep their slot numbers: the array has all IndexSlotCount entries,
// with default ones in the empty slots.
std::vector<TIndexDefinition> TDataQuery::IndexDefinitionArray() const {
  std::vector<TIndexDefinition> Indexes(IndexSlotCount);
  for (size_t I = 0; I < IndexSlotCount; ++I)
    if (FIndexDefinitions[I]) Indexes[I] = *FIndexDefinitions[I];
  return Indexes;
}

uint16_t TDataQuery::ResolveIndexColumn(const TCreateIndexField& Column, TDataCursor* Table) {
  // With a table, names are looked up among the open cursor's visible fields; without one, among
  // the definitions prepared so far, so that a statement can index columns it has just added.
  if (Table != nullptr) {
    for (uint16_t Pos = 1; Pos <= Table->GetPhysicalFieldCount(); ++Pos) {
      TFieldDefinition* D = Table->GetPhysicalFieldDefinitionByPos(Pos);
      if (D->Hidden == 0 && SameName(D->FieldName.Str(), Column.FFieldName)) return D->FieldNum;
    }
  } else if (const size_t Pos = FindFieldDefinition(Column.FFieldName); Pos != 0) {
    return FFieldDefinitions[Pos]->FieldNum;
  }
  // Tried after the real columns, so a real column of the same name wins over the pseudo column.
  if (SameName(Column.FFieldName, "RecordID")) return RecordIDKey;
  if (SameName(Column.FFieldName, "RecordHash")) return RecordHashKey;
  // No value is returned after this call, so the function relies on it throwing.
  Verifier().ExpectedTokenTypesError(Column.FExpressionTokens, TExpTokenTypeSet{etFIELD});
}

TIndexDefinition TDataQuery::IndexDefinitionFromEntry(const TCreateIndex& Entry, TDataCursor* Table) {
  TIndexDefinition D{};
  D.IndexName = Entry.FIndexName;
  D.KeyUnique = Entry.FUnique ? 1 : 0;
  D.KeyCaseInsensitive = Entry.FCaseInsensitive ? 1 : 0;
  D.KeyCompressionType = Entry.FCompressionLevel;
  D.NoKeyStatistics = Entry.FNoKeyStats ? 1 : 0;
  // Checked before the loop because KeyFields has a fixed size and the loop writes to it without a
  // check.
  if (Entry.FFieldsList.size() > std::size(D.KeyFields))
    Verifier().GeneralError(Entry.FLine, Entry.FColumn, "Too many index columns");
  for (const auto& Column : Entry.FFieldsList) {
    const uint16_t Number = ResolveIndexColumn(*Column, Table);
    // The per-column flag uses the same position as the key field, so it must be set before
    // KeyFieldCount moves on. For (A, B DESC) KeyDescendingFields[1] is set, along with
    // KeyDescending for the index as a whole.
    if (Column->FDescending) {
      D.KeyDescending = 1;
      D.KeyDescendingFields[D.KeyFieldCount] = 1;
    }
    D.KeyFields[D.KeyFieldCount++] = Number;
  }
  return D;
}

// Starts from the default text index and replaces its column list; the other settings stay at
// their defaults. The columns are looked up in the prepared field list, so that list must be
// complete first.
TIndexDefinition TDataQuery::TextIndexDefinition(const TCreateIndex& Entry) {
  TIndexDefinition D = TDataTable::DefaultTextIndexDefinition();
  D.KeyFieldCount = 0;
  if (Entry.FFieldsList.size() > std::size(D.KeyFields))
    Verifier().GeneralError(Entry.FLine, Entry.FColumn, "Too many index columns");
  for (const auto& Column : Entry.FFieldsList) D.KeyFields[D.KeyFieldCount++] = ResolveIndexColumn(*Column, nullptr);
  return D;
}

bool TDataQuery::TextIndexSettingsGiven() const { return FStopWordsSet || FSpaceCharsSet || FIncludeCharsSet; }

// ---- Preparation -----------------------------------------------------------------

void TDataQuery::PrepareCreateTableQuery() {
  AssignResultTableParams();
  ResetDefinitions();
  // Number and position are the same in a new table: both are the count so far plus one.
  for (const auto& Column : FCreateFields) AppendFieldDefinition(ColumnDefinition(*Column, FFieldCount + 1), FFieldCount + 1);
  // FIndexCount leaves out the primary index in slot 0 and the text index in TextIndexSlot, so a
  // table with nothing but these two has a count of 0.
  FIndexCount = 0;
  if (FCreateIndexes.empty()) {
    FIndexDefinitions[0] = std::make_unique<TIndexDefinition>(AutoPrimaryDefinition());
  } else {
    // Only the PRIMARY KEY reaches this list; it takes slot 0.
    FIndexDefinitions[0] = std::make_unique<TIndexDefinition>(IndexDefinitionFromEntry(*FCreateIndexes.front(), nullptr));
  }
  FIndexDefinitions[TextIndexSlot] = std::make_unique<TIndexDefinition>(
      FCreateTextIndex ? TextIndexDefinition(*FCreateTextIndex) : TDataTable::DefaultTextIndexDefinition());
}

// Opens the table to learn its columns and how many indexes it has, and closes it again on return;
// execution opens it anew.
void TDataQuery::PrepareCreateIndexQuery() {
  AssignResultTableParams();
  ResetDefinitions();
  FResultTable->SetExclusive(true);
  FResultTable->SetResultSet(false);
  FResultTable->OpenCursor(false, false);
  TCursorCloser Closer{FResultTable};
  // The new index takes the slot after the last secondary one: with two in slots 1 and 2 it goes
  // to slot 3. Execution finds it again through FIndexCount.
  FIndexCount = FResultTable->GetIndexCount() + 1;
  if (!FCreateIndexes.empty())
    FIndexDefinitions[FIndexCount] =
        std::make_unique<TIndexDefinition>(IndexDefinitionFromEntry(*FCreateIndexes.front(), FResultTable));
}

// Builds the complete new structure from the table's current one plus the statement's changes:
// settings first, then columns, then indexes. The indexes come last because their columns are
// looked up in the changed column list.
void TDataQuery::PrepareAlterTableQuery() {
  AssignResultTableParams();
  ResetDefinitions();
  // Execution returns at once while this is false, which also covers the early return below for a
  // missing table under IF EXISTS.
  FStructureAltered = false;
  FResultTable->SetExclusive(true);
  FResultTable->SetResultSet(false);
  if (FOnlyIfExists && !FResultDataDirectory->DataTableExists(FResultTable->TableName(), false, false)) return;
  FResultTable->OpenCursor(false, false);
  TCursorCloser Closer{FResultTable};
  TDataCursor& T = *FResultTable;

  // Table settings: what the statement sets alters, the rest is kept.
  auto Setting = [this](bool Set, auto& Value, auto Current) {
    if (Set)
      FStructureAltered = true;
    else
      Value = Current;
  };
  // Handled apart from the other settings because the flag and the password belong together:
  // either both come from the statement or both from the table.
  if (FEncryptedSet) {
    FStructureAltered = true;
  } else {
    FEncrypted = T.GetEncrypted();
    FEncryptionPassword = FEncrypted ? T.GetPassword() : std::string();
  }
  Setting(FLocaleIDSet, FLocaleID, T.GetLocaleID());
  Setting(FIndexPageSizeSet, FIndexPageSize, T.GetIndexPageSize());
  Setting(FBlobBlockSizeSet, FBlobBlockSize, T.GetBlobBlockSize());
  Setting(FDescriptionSet, FDescription, T.GetDescription());
  Setting(FUserMajorVersionSet, FUserMajorVersion, T.GetUserMajorVersion());
  Setting(FUserMinorVersionSet, FUserMinorVersion, T.GetUserMinorVersion());
  if (TextIndexSettingsGiven()) FStructureAltered = true;

  // The current fields, hidden ones (always last) left out.
  uint16_t Largest = 0;
  for (uint16_t Pos = 1; Pos <= T.GetPhysicalFieldCount(); ++Pos) {
    const TFieldDefinition* D = T.GetPhysicalFieldDefinitionByPos(Pos);
    if (D->Hidden != 0) break;
    TFieldDefinition Copy = *D;
    // The copy is kept after the cursor has been closed, so it must not hold on to the token
    // pointer of the cursor's own definition.
    Copy.ExpressionTokens = nullptr;
    AppendFieldDefinition(Copy, FFieldCount + 1);
    // Largest is the highest field number in use, not the number of fields. With fields numbered
    // 1, 2 and 5 the next column gets 6.
    Largest = std::max<uint16_t>(Largest, D->FieldNum);
  }

  for (const auto& Column : FCreateFields) {
    TCreateField& C = *Column;
    // Entries are applied in order, each to the list as the earlier ones left it. After a rename,
    // later entries must use the new name.
    const size_t Found = FindFieldDefinition(C.FFieldName);
    if (C.FAddField) {
      if (Found != 0) {
        if (C.FOnlyIfNotExists) continue;
        Verifier().GeneralError(C.FExpressionTokens, "Duplicate " + C.FFieldName + " column not allowed");
      }
      FStructureAltered = true;
      // Dropping a column does not lower Largest, so a column dropped and added again under the
      // same name gets a fresh number and does not take over the old column's data.
      ++Largest;
      const size_t NewCount = size_t(FFieldCount) + 1;
      // A position of 0 or one beyond the end puts the column last: among 4 fields, positions 1 to
      // 5 are taken as given and 9 becomes 5.
      const size_t Position = C.FAtPos >= 1 && C.FAtPos <= NewCount ? C.FAtPos : NewCount;
      AppendFieldDefinition(ColumnDefinition(C, Largest), Position);
      continue;
    }
    if (Found == 0) {
      if (C.FOnlyIfExists) continue;
      Verifier().ExpectedTokenTypesError(C.FExpressionTokens, TExpTokenTypeSet{etFIELD});
    }
    if (C.FDropField) {
      RemoveFieldDefinition(Found);
      FStructureAltered = true;
      continue;
    }
    if (!C.FRedefineField) continue;
    // The redefined field keeps its number, so that its data is carried over.
    C.FFieldNum = FFieldDefinitions[Found]->FieldNum;
    size_t Pos = Found;
    if (C.FAtPos >= 1) {
      // The target is the final position, since the field is taken out before it goes back in.
      // Moving B to 3 in A, B, C, D leaves A, C, D and then A, C, B, D. The copy is needed because
      // removal destroys the stored definition.
      const size_t Target = std::min<size_t>(C.FAtPos, FFieldCount);
      if (Target != Found) {
        const TFieldDefinition Moved = *FFieldDefinitions[Found];
        RemoveFieldDefinition(Found);
        AppendFieldDefinition(Moved, Target);
        Pos = Target;
      }
    }
    TFieldDefinition& D = *FFieldDefinitions[Pos];
    // A type of 0 means the statement named none. Otherwise type, subtype, length and decimals
    // change together, so a text column turned into an integer does not keep its old length.
    if (C.FDataType != 0) {
      const TFieldDefinition Typed = ColumnDefinition(C, D.FieldNum);
      D.DataType = Typed.DataType;
      D.SubType = Typed.SubType;
      D.Length = Typed.Length;
      D.Decimals = Typed.Decimals;
      FStructureAltered = true;
    }
    if (!C.FNewFieldName.empty()) {
      D.FieldName = C.FNewFieldName;
      FStructureAltered = true;
    }
    // Attributes the statement did not mention keep the table's values, which is why the Set flags
    // are tested and not the values.
    if (C.FDescriptionSet) D.Description = C.FDescription;
    if (C.FCharCaseSet) D.CharCase = C.FCharCase;
    if (C.FRequiredSet) D.Required = C.FRequired ? 1 : 0;
    if (C.FDefaultValueSet) D.Default = C.FDefaultValue;
    if (C.FMinimumValueSet) D.Minimum = C.FMinimumValue;
    if (C.FMaximumValueSet) D.Maximum = C.FMaximumValue;
    if (C.FCompressionSet) D.Compression = C.FCompression;
    if (C.FDescriptionSet || C.FCharCaseSet || C.FRequiredSet || C.FDefaultValueSet || C.FMinimumValueSet ||
        C.FMaximumValueSet || C.FCompressionSet)
      FStructureAltered = true;
    D.ExpressionField = 0;
  }

  FIndexCount = T.GetIndexCount();
  // The bound is inclusive: slot 0 is the primary index and slots 1 to FIndexCount are the
  // secondary ones.
  for (uint8_t I = 0; I <= FIndexCount; ++I)
    FIndexDefinitions[I] = std::make_unique<TIndexDefinition>(T.GetIndexDefinition(I));
  bool PrimaryDropped = false;
  for (const auto& Entry : FCreateIndexes) {
    FStructureAltered = true;
    // A dropped primary key is replaced by the automatic one, so slot 0 is never left empty.
    if (Entry->FDropIndex) {
      *FIndexDefinitions[0] = AutoPrimaryDefinition();
      PrimaryDropped = true;
      continue;
    }
    // ADD is accepted when the table has just the automatic primary index or when an earlier entry
    // dropped the old key. Dropping and then adding works in one statement; the other way round
    // the ADD is refused.
    if (Entry->FAddIndex && !T.GetAutoPrimaryIndex() && !PrimaryDropped)
      Verifier().GeneralError(Entry->FLine, Entry->FColumn,
                              "Cannot REDEFINE an existing primary index using the ADD keyword");
    *FIndexDefinitions[0] = IndexDefinitionFromEntry(*Entry, nullptr);
  }
  FIndexDefinitions[TextIndexSlot] = std::make_unique<TIndexDefinition>(T.GetIndexDefinition(TextIndexSlot));
  if (FCreateTextIndex) {
    *FIndexDefinitions[TextIndexSlot] = TextIndexDefinition(*FCreateTextIndex);
    FStructureAltered = true;
  }
}

// The other kinds need only their target cursor.
void TDataQuery::PrepareEmptyTableQuery() { AssignResultTableParams(); }
void TDataQuery::PrepareOptimizeTableQuery() { AssignResultTableParams(); }
void TDataQuery::PrepareExportTableQuery() { AssignResultTableParams(); }
void TDataQuery::PrepareImportTableQuery() { AssignResultTableParams(); }
void TDataQuery::PrepareVerifyTableQuery() { AssignResultTableParams(); }
void TDataQuery::PrepareRepairTableQuery() { AssignResultTableParams(); }
void TDataQuery::PrepareUpgradeTableQuery() { AssignResultTableParams(); }
void TDataQuery::PrepareDropTableQuery() { AssignResultTableParams(); }
void TDataQuery::PrepareRenameTableQuery() { AssignResultTableParams(); }
void TDataQuery::PrepareDropIndexQuery() { AssignResultTableParams(); }

// ---- Execution -------------------------------------------------------------------

// Only an application that answers is asked about lost records: without
// one the cursor refuses the loss (a key violation, a value that does not
// fit) instead of dropping the records unseen.
void TDataQuery::InstallDataLostCallback() {
  if (FQueryStatement->HasDataLostCallback()) FResultTable->SetDataLostCallback(this, RelayDataLost);
}

// False means that IF EXISTS was given and the table is missing; the executors then finish without
// an error. Without IF EXISTS the result is true unchecked, and a missing table is left to the
// cursor operation.
bool TDataQuery::SetupMaintenanceTarget(bool Exclusive) {
  FResultTable->SetExclusive(Exclusive);
  FResultTable->SetResultSet(false);
  return !FOnlyIfExists || FResultDataDirectory->DataTableExists(FResultTable->TableName(), false, false);
}

// A null result says that no text index setting was given, which differs from an empty list. If
// just one of the other two settings was given, a list is still built from FStopWords as it
// stands.
std::unique_ptr<TLocaleStringList> TDataQuery::StatementStopWords() const {
  if (!TextIndexSettingsGiven()) return nullptr;
  auto Words = std::make_unique<TLocaleStringList>();
  for (const std::string& Word : FStopWords) Words->Add(Word);
  return Words;
}

void TDataQuery::ExecuteCreateTableQuery() {
  FResultTable->SetExclusive(true);
  FResultTable->SetResultSet(false);
  // Tested at execution rather than in preparation, so a statement prepared before the table
  // appeared still takes it into account.
  if (FOnlyIfNotExists && FResultDataDirectory->DataTableExists(FResultTable->TableName(), false, false)) return;
  std::vector<TFieldDefinition> Fields = FieldDefinitionArray();
  std::vector<TIndexDefinition> Indexes = IndexDefinitionArray();
  const auto StopWords = StatementStopWords();
  FResultTable->CreateTable(FLocaleID, FUserMajorVersion, FUserMinorVersion, FEncrypted, FEncryptionPassword,
                            FDescription, FIndexPageSize, FBlobBlockSize, FLastAutoInc, StopWords.get(), FSpaceChars,
                            FIncludeChars, false, FFieldCount, Fields.data(), FIndexCount, Indexes, false);
}

void TDataQuery::ExecuteAlterTableQuery() {
  if (!FStructureAltered || !SetupMaintenanceTarget(true)) return;
  FResultTable->SetProgressCallback(this, RelayProgress);
  InstallDataLostCallback();
  std::vector<TFieldDefinition> Fields = FieldDefinitionArray();
  std::vector<TIndexDefinition> Indexes = IndexDefinitionArray();
  const auto StopWords = StatementStopWords();
  // The text settings go out together: unless one of them was given, the stop words are null and
  // both character sets are empty.
  const bool TextSettings = TextIndexSettingsGiven();
  FResultTable->AlterTable(FLocaleID, FUserMajorVersion, FUserMinorVersion, FEncrypted, FEncryptionPassword,
                           FDescription, FIndexPageSize, FBlobBlockSize, FLastAutoInc, StopWords.get(),
                           TextSettings ? FSpaceChars : TCharSet{}, TextSettings ? FIncludeChars : TCharSet{},
                           FNoBackups, false, false, FFieldCount, Fields.data(), FIndexCount, Indexes);
}

void TDataQuery::ExecuteEmptyTableQuery() {
  if (!SetupMaintenanceTarget(true)) return;
  FResultTable->OpenCursor(false, false);
  TCursorCloser Closer{FResultTable};
  // The count has to be read before the table is emptied.
  FRowsAffected = FResultTable->GetRecordCount();
  FResultTable->EmptyTable();
}

void TDataQuery::ExecuteOptimizeTableQuery() {
  if (!SetupMaintenanceTarget(true)) return;
  FResultTable->SetProgressCallback(this, RelayProgress);
  FRowsAffected = FResultTable->OptimizeTable(FResultIndexName, FNoBackups, false);
}

// Shared by import and export. The statement decides through FResultExclusive whether the table is
// opened exclusively, whereas most of the other maintenance statements insist on it.
void TDataQuery::ExecuteInterchangeQuery(bool Import) {
  if (!SetupMaintenanceTarget(FResultExclusive)) return;
  FResultTable->OpenCursor(false, false);
  TCursorCloser Closer{FResultTable};
  // Copies of the named columns in the statement's order, else of every
  // field; the copies go however the operation ends.
  std::vector<std::unique_ptr<TFieldDefinition>> Copies;
  if (FFields) {
    for (const std::string& Name : *FFields) {
      TFieldDefinition Copy = *FResultTable->GetFieldDefinitionByName(Name);
      Copy.ExpressionTokens = nullptr;
      Copies.push_back(std::make_unique<TFieldDefinition>(Copy));
    }
  } else {
    for (uint16_t Pos = 1; Pos <= FResultTable->GetPhysicalFieldCount(); ++Pos) {
      TFieldDefinition Copy = *FResultTable->GetPhysicalFieldDefinitionByPos(Pos);
      if (Copy.Hidden != 0) break;
      Copy.ExpressionTokens = nullptr;
      Copies.push_back(std::make_unique<TFieldDefinition>(Copy));
    }
  }
  std::vector<TFieldDefinition*> Pointers;
  // The pointers lead into Copies, which must therefore outlive the call below. Each definition is
  // allocated separately, so its address did not change while the vector grew.
  for (auto& Copy : Copies) Pointers.push_back(Copy.get());
  FResultTable->SetProgressCallback(this, RelayProgress);
  uint16_t Count = uint16_t(Pointers.size());
  // The file name goes to the cursor as written: on a server's engine
  // session the cursor's own interchange check keeps it inside the
  // database's folder.
  if (Import)
    FRowsAffected = FResultTable->ImportTable(FResultFile, FDelimiter, Count, Pointers.data(), FDateFormat,
                                              FTimeFormat, FDecSeparator, FHeaders, false);
  else
    FRowsAffected = FResultTable->ExportTable(FResultFile, FDelimiter, Count, Pointers.data(), FDateFormat,
                                              FTimeFormat, FDecSeparator, FHeaders, false);
}

// VERIFY and REPAIR run the same cursor operation with different flags, and UPGRADE has one of its
// own. None of them sets FRowsAffected, so it stays at the 0 set by ExecuteDefinitionQuery.
void TDataQuery::ExecuteRepairQuery(uint8_t Kind) {
  if (!SetupMaintenanceTarget(true)) return;
  FResultTable->SetSteppedProgressCallback(this, RelaySteppedProgress);
  FResultTable->SetLogCallback(this, RelayLog);
  if (Kind == qtVerifyTable)
    FResultTable->RepairTable(true, false, false, false, false, false);
  else if (Kind == qtRepairTable)
    FResultTable->RepairTable(false, false, false, false, FForceIndexRebuild, false);
  else
    FResultTable->UpgradeTable(false, false);
}

void TDataQuery::ExecuteDropTableQuery() {
  if (!SetupMaintenanceTarget(true)) return;
  FResultTable->DeleteTable();
}

void TDataQuery::ExecuteRenameTableQuery() {
  if (!SetupMaintenanceTarget(true)) return;
  FResultTable->RenameTable(FNewResultTableName);
}

void TDataQuery::ExecuteCreateIndexQuery() {
  if (!SetupMaintenanceTarget(false) || !FIndexDefinitions[FIndexCount]) return;
  // Declared ahead of the first open so that one closer covers both openings, including the moment
  // between them when the cursor is already closed.
  TCursorCloser Closer{FResultTable};
  FResultTable->OpenCursor(false, false);
  // The first opening is not exclusive, so IF NOT EXISTS can be answered without locking others
  // out. Exclusive use is asked for only when there is an index to build, and that takes a close
  // and a new open.
  if (FOnlyIfNotExists && FResultTable->IndexExists(FIndexDefinitions[FIndexCount]->IndexName.Str())) return;
  FResultTable->CloseCursor(false);
  FResultTable->SetExclusive(true);
  FResultTable->OpenCursor(false, false);
  FResultTable->SetProgressCallback(this, RelayProgress);
  TIndexDefinition Definition = *FIndexDefinitions[FIndexCount];
  if (FQueryStatement->HasDataLostCallback()) {
    InstallDataLostCallback();
    FResultTable->AddSecondaryIndex(Definition, false, false, false);
    return;
  }
  // Nobody to ask: the cursor would drop the duplicates of a unique key
  // unseen. The first one stops the build instead (which leaves the table
  // and its indexes as they were) and the statement fails with it.
  struct TRefusal {
    bool Duplicate = false;
    std::string IndexName;
  } Refusal;
  // A lambda without captures converts to the plain function pointer the cursor takes, so its
  // state travels through the void pointer. It runs inside AddSecondaryIndex, and what it recorded
  // is turned into the error after that call returns. Causes other than a key violation leave
  // Continue as the cursor set it.
  FResultTable->SetDataLostCallback(&Refusal, [](void* R, uint8_t Cause, const std::string& Context, bool& Continue,
                                                 bool&) {
    auto& Refused = *static_cast<TRefusal*>(R);
    if (Cause != dlKeyViolation) return;
    Refused.Duplicate = true;
    Refused.IndexName = Context;
    Continue = false;
  });
  FResultTable->AddSecondaryIndex(Definition, false, false, false);
  // Refusal is a local, so the cursor must not keep its address after this method returns.
  FResultTable->SetDataLostCallback(nullptr, nullptr);
  if (Refusal.Duplicate)
    DataEngine()->RaiseError(QORVEL_KEYVIOL, {.DatabaseName = FResultTable->GetProperDataDirectoryName(),
                                              .TableName = FResultTable->GetProperTableName(),
                                              .IndexName = Refusal.IndexName});
}

void TDataQuery::ExecuteDropIndexQuery() {
  if (!SetupMaintenanceTarget(true)) return;
  FResultTable->OpenCursor(false, false);
  TCursorCloser Closer{FResultTable};
  // The name PRIMARY stands for the primary index, which DeleteIndex takes as an empty name. With
  // IF EXISTS, an automatic primary index counts as no primary key, and nothing is done.
  if (!SameName(FResultIndexName, "PRIMARY")) {
    if (!FOnlyIfExists || FResultTable->IndexExists(FResultIndexName)) FResultTable->DeleteIndex(FResultIndexName);
  } else if (!FOnlyIfExists || !FResultTable->GetAutoPrimaryIndex()) {
    FResultTable->DeleteIndex("");
  }
}

void TDataQuery::ExecuteExportTableQuery() { ExecuteInterchangeQuery(false); }
void TDataQuery::ExecuteImportTableQuery() { ExecuteInterchangeQuery(true); }
void TDataQuery::ExecuteVerifyTableQuery() { ExecuteRepairQuery(qtVerifyTable); }
void TDataQuery::ExecuteRepairTableQuery() { ExecuteRepairQuery(qtRepairTable); }
void TDataQuery::ExecuteUpgradeTableQuery() { ExecuteRepairQuery(qtUpgradeTable); }

// Must run before ExecuteDefinitionQuery, which relies on the target cursor and the definitions
// set up here. A statement type not listed is ignored by both.
void TDataQuery::PrepareDefinitionQuery() {
  switch (FQueryType) {
    case qtCreateTable: PrepareCreateTableQuery(); break;
    case qtAlterTable: PrepareAlterTableQuery(); break;
    case qtEmptyTable: PrepareEmptyTableQuery(); break;
    case qtOptimizeTable: PrepareOptimizeTableQuery(); break;
    case qtExportTable: PrepareExportTableQuery(); break;
    case qtImportTable: PrepareImportTableQuery(); break;
    case qtVerifyTable: PrepareVerifyTableQuery(); break;
    case qtRepairTable: PrepareRepairTableQuery(); break;
    case qtUpgradeTable: PrepareUpgradeTableQuery(); break;
    case qtDropTable: PrepareDropTableQuery(); break;
    case qtRenameTable: PrepareRenameTableQuery(); break;
    case qtCreateIndex: PrepareCreateIndexQuery(); break;
    case qtDropIndex: PrepareDropIndexQuery(); break;
    default: break;
  }
}

void TDataQuery::ExecuteDefinitionQuery() {
  // A statement that was only parsed has no prepared definitions to work from, so it is turned
  // away before any table is touched.
  if (FQueryStatement->ParseOnly()) ExecuteError("The statement has not been prepared");
  // Reset for each run, so that kinds which set no count report 0 and not the count of an earlier
  // execution.
  FRowsAffected = 0;
  switch (FQueryType) {
    case qtCreateTable: ExecuteCreateTableQuery(); break;
    case qtAlterTable: ExecuteAlterTableQuery(); break;
    case qtEmptyTable: ExecuteEmptyTableQuery(); break;
    case qtOptimizeTable: ExecuteOptimizeTableQuery(); break;
    case qtExportTable: ExecuteExportTableQuery(); break;
    case qtImportTable: ExecuteImportTableQuery(); break;
    case qtVerifyTable: ExecuteVerifyTableQuery(); break;
    case qtRepairTable: ExecuteRepairTableQuery(); break;
    case qtUpgradeTable: ExecuteUpgradeTableQuery(); break;
    case qtDropTable: ExecuteDropTableQuery(); break;
    case qtRenameTable: ExecuteRenameTableQuery(); break;
    case qtCreateIndex: ExecuteCreateIndexQuery(); break;
    case qtDropIndex: ExecuteDropIndexQuery(); break;
    default: break;
  }
}

}  // namespace qorvel
