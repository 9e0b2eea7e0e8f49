// The table component's structure definitions: the field and index
// collections read from the table, and the table created or altered from
// them; the full-text index information; the design-time in-memory table;
// the link fields a provider asks of a detail table.
#include <algorithm>
#include <memory>

#include "components/table.h"
#include "foundation/localestringlist.h"
#include "host/dbconsts.h"
#include "host/sysutils.h"
#include "storage/datadirectory.h"
#include "storage/datafile.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

TFieldDescription DescriptionOf(const TFieldDef& D, int32_t FieldNo) {
  TFieldDescription F;
  F.FieldNo = FieldNo;
  F.Name = D.Name();
  F.DataType = D.DataType();
  F.Size = D.Size();
  F.Required = D.Required();
  F.DefaultValue = D.DefaultValue();
  F.MinValue = D.MinValue();
  F.MaxValue = D.MaxValue();
  F.Description = D.Description();
  F.CharCase = D.CharCase();
  F.Compression = D.Compression();
  return F;
}

// A definition item of the table's list from the engine's description.
void AddDescribed(TFieldDefs& Defs, const TFieldDescription& F) {
  TFieldDef* D = Defs.Add(F.Name, F.DataType, F.Size, F.Required);
  D->SetFieldNo(F.FieldNo);
  D->SetDefaultValue(F.DefaultValue);
  D->SetMinValue(F.MinValue);
  D->SetMaxValue(F.MaxValue);
  D->SetDescription(F.Description);
  D->SetCharCase(F.CharCase);
  // The engine holds a level of 0-9; anything else a damaged file shows
  // reads as uncompressed rather than failing the whole refresh.
  D->SetCompression(F.Compression <= 9 ? F.Compression : 0);
}

TIndexDescription DescriptionOf(const TIndexDef& D) {
  TIndexDescription I;
  I.Name = D.Name();
  I.Fields = D.Fields();
  I.Options = D.Options();
  I.DescFields = D.DescFields();
  I.Compression = D.Compression();
  I.NoKeyStatistics = D.NoKeyStatistics();
  return I;
}

TByteSet CharSetOf(const std::string& Chars) {
  TByteSet Set;
  for (char C : Chars) Set.Include(static_cast<uint8_t>(C));
  return Set;
}

std::string MembersOf(const TByteSet& Set) {
  std::string Members;
  for (unsigned C = 1; C <= 255; ++C)
    if (Set.Contains(uint8_t(C))) Members += char(C);
  return Members;
}

// Holds a database flag of the dataset for a scope, letting it go only
// when it was not held before.
class TFlagHold {
public:
  TFlagHold(TQORVELDBDataSet& DataSet, int Flag) : FDataSet(DataSet), FFlag(Flag) {
    FHeld = FDataSet.SetDBFlag(FFlag, true);
  }
  ~TFlagHold() {
    if (FHeld) return;
    try {
      FDataSet.SetDBFlag(FFlag, false);
    } catch (...) {
    }
  }
  TFlagHold(const TFlagHold&) = delete;
  TFlagHold& operator=(const TFlagHold&) = delete;

private:
  TQORVELDBDataSet& FDataSet;
  int FFlag;
  bool FHeld = false;
};

}  // namespace

// -- Reading the definitions ----------------------------------------------------------------

void TQORVELTable::AddFieldDefinition(const TFieldDefinition& Definition) {
  TQORVELDBDataSet::AddFieldDefinition(Definition);
  const TFieldDescription F = DecodeFieldDefinition(Definition);
  if (F.DataType == ftUnknown) return;
  FAddingTableDef = true;
  try {
    AddDescribed(FFieldDefs, F);
  } catch (...) {
    FAddingTableDef = false;
    throw;
  }
  FAddingTableDef = false;
  FFieldDefsUpdated = true;
}

void TQORVELTable::InternalClearFieldDefs() {
  TQORVELDBDataSet::InternalClearFieldDefs();
  FClearingTableDef = true;
  FFieldDefs.Clear();
  FClearingTableDef = false;
}

void TQORVELTable::FillTableFieldDefs(TDataCursor& C) {
  FClearingTableDef = true;
  FFieldDefs.Clear();
  FClearingTableDef = false;
  FAddingTableDef = true;
  try {
    for (uint16_t Pos = 1; Pos <= C.FieldCount(); ++Pos) {
      TFieldDefinition* D = C.GetFieldDefinitionByPos(Pos);
      if (D == nullptr || D->Hidden) continue;
      const TFieldDescription F = DecodeFieldDefinition(*D);
      if (F.DataType == ftUnknown) continue;
      AddDescribed(FFieldDefs, F);
    }
  } catch (...) {
    FAddingTableDef = false;
    throw;
  }
  FAddingTableDef = false;
}

void TQORVELTable::UpdateFieldDefs() {
  if (FFieldDefsUpdated) return;
  TFlagHold Hold(*this, dbfFieldList);
  if (FTableName.empty()) throw EDatabaseError(SNoTableName);
  WithCursor(true, false, [&](TDataCursor& C) { FillTableFieldDefs(C); });
  FFieldDefsUpdated = true;
}

void TQORVELTable::FillIndexDefs(TDataCursor& C) {
  const std::vector<TIndexDescription> Indexes = DescribeIndexes(C);
  FClearingTableDef = true;
  FIndexDefs.Clear();
  FClearingTableDef = false;
  FAddingTableDef = true;
  try {
    for (const TIndexDescription& I : Indexes) {
      TIndexDef* D = FIndexDefs.AddIndexDef();
      D->SetName(I.Name);
      D->SetFields(I.Fields);
      D->SetOptions(I.Options);
      D->SetDescFields(I.DescFields);
      D->SetCompression(I.Compression);
      D->SetNoKeyStatistics(I.NoKeyStatistics);
    }
  } catch (...) {
    FAddingTableDef = false;
    throw;
  }
  FAddingTableDef = false;
}

void TQORVELTable::DefChanged() {
  if (!FAddingTableDef && !FClearingTableDef) FStoreDefs = true;
}

void TQORVELTable::UpdateIndexDefs() {
  if (FIndexDefsUpdated) return;
  TFlagHold Hold(*this, dbfIndexList);
  UpdateFieldDefs();
  WithCursor(true, false, [&](TDataCursor& C) { FillIndexDefs(C); });
  FIndexDefsUpdated = true;
}

void TQORVELTable::GetIndexNames(TStringList& List) {
  UpdateIndexDefs();
  List.Clear();
  for (int I = 0; I < FIndexDefs.Count(); ++I) List.Add(FIndexDefs.Items(I)->Name());
}

void TQORVELTable::DataEventHook(TDataEvent Event, intptr_t Info) {
  // Another table (or database) is named: what was read is of the old one.
  if (Event == TDataEvent::dePropertyChange) {
    FFieldDefsUpdated = false;
    FIndexDefsUpdated = false;
  }
  TQORVELDBDataSet::DataEventHook(Event, Info);
}

// -- Creating and altering ------------------------------------------------------------------

void TQORVELTable::CheckForEmptyFieldDefs() {
  if (FFieldDefs.Count() > 0) return;
  for (TField* F : Fields()) {
    if (F->FieldKind() != TFieldKind::fkData || F->Automatic()) continue;
    TFieldDef* D = FFieldDefs.Add(F->FieldName(), F->DataType(), F->Size(), F->Required());
    if (F->FieldNo() > 0) D->SetFieldNo(F->FieldNo());
  }
  if (FFieldDefs.Count() > 0) return;
  for (const TDataSetFieldDef& F : FieldDefs()) {
    TFieldDef* D = FFieldDefs.Add(F.Name, F.DataType, F.Size, F.Required);
    if (F.FieldNo > 0) D->SetFieldNo(F.FieldNo);
  }
}

void TQORVELTable::PrimaryIndexFirst() {
  int Primary = -1;
  for (int I = 1; I < FIndexDefs.Count(); ++I) {
    if ((FIndexDefs.Items(I)->Options() & ixPrimary) == 0) continue;
    if (Primary >= 0 || (FIndexDefs.Items(0)->Options() & ixPrimary) != 0) throw EDatabaseError(SOnePrimaryIndex);
    Primary = I;
  }
  if (Primary < 0) return;
  // Rebuilt in the new order with every property of each item.
  TIndexDefs Ordered;
  Ordered.AddIndexDef()->Assign(*FIndexDefs.Items(Primary));
  for (int I = 0; I < FIndexDefs.Count(); ++I)
    if (I != Primary) Ordered.AddIndexDef()->Assign(*FIndexDefs.Items(I));
  FIndexDefs.Assign(Ordered);
}

std::vector<TFieldDefinition> TQORVELTable::EncodeFieldDefs() {
  std::vector<TFieldDefinition> Fields(size_t(FFieldDefs.Count()));
  for (int I = 0; I < FFieldDefs.Count(); ++I) {
    const TFieldDef& D = *FFieldDefs.Items(I);
    EncodeFieldDefinition(Fields[size_t(I)], DescriptionOf(D, D.FieldNo()));
  }
  return Fields;
}

int32_t TQORVELTable::EncodeIndexDefs(std::vector<TIndexDefinition>& Indexes, const std::string& TextIndexFields) {
  auto FieldNoOf = [&](const std::string& Name) -> uint16_t {
    const int I = FFieldDefs.IndexOf(Name);
    if (I < 0) throw EDatabaseError(FormatName(SFieldNotFound, Name));
    return uint16_t(FFieldDefs.Items(I)->FieldNo());
  };
  Indexes.assign(IndexSlotCount, TIndexDefinition{});
  const int Count = FIndexDefs.Count();
  const bool PrimaryGiven = Count > 0 && (FIndexDefs.Items(0)->Options() & ixPrimary) != 0;
  // Without a primary item slot 0 stays zero-filled: the engine gives the
  // table its own primary index on the record order.
  const int32_t Secondary = PrimaryGiven ? Count - 1 : Count;
  // More secondary indexes than slots are left for the engine to refuse.
  const int Encoded = std::min(Count, PrimaryGiven ? MaxSecondaryIndexes + 1 : MaxSecondaryIndexes);
  for (int I = 0; I < Encoded; ++I)
    EncodeIndexDefinition(Indexes[size_t(PrimaryGiven ? I : I + 1)], DescriptionOf(*FIndexDefs.Items(I)), FieldNoOf);
  if (!TextIndexFields.empty()) {
    TIndexDescription Text;
    Text.Name = "Sys Text";
    Text.Fields = TextIndexFields;
    Text.Compression = KeyCompressionFull;
    EncodeIndexDefinition(Indexes[TextIndexSlot], Text, FieldNoOf);
  }
  return Secondary;
}

void TQORVELTable::CreateTable(int32_t NewLocaleID, uint16_t NewUserMajorVersion, uint16_t NewUserMinorVersion,
                               bool NewEncrypted, const std::string& NewPassword, const std::string& NewDescription,
                               int32_t NewIndexPageSize, int32_t NewBlobBlockSize, int32_t NewLastAutoIncValue,
                               const std::string& NewTextIndexFields, const TStringList* NewTextIndexStopWords,
                               const std::string& NewTextIndexSpaceChars, const std::string& NewTextIndexIncludeChars) {
  // The designer's in-memory table is made while the component opens.
  if (!FCreatingMemoryTable) CheckInactive();
  CheckForEmptyFieldDefs();
  TFlagHold Hold(*this, dbfTable);
  if (FTableName.empty()) throw EDatabaseError(SNoTableName);
  // A new table numbers its fields in list order.
  for (int I = 0; I < FFieldDefs.Count(); ++I) FFieldDefs.Items(I)->SetFieldNo(I + 1);
  std::vector<TFieldDefinition> Fields = EncodeFieldDefs();
  PrimaryIndexFirst();
  std::vector<TIndexDefinition> Indexes;
  const int32_t Secondary = EncodeIndexDefs(Indexes, NewTextIndexFields);
  std::unique_ptr<TLocaleStringList> StopWords;
  if (NewTextIndexStopWords != nullptr) {
    StopWords = std::make_unique<TLocaleStringList>();
    for (int32_t I = 0; I < NewTextIndexStopWords->Count(); ++I) StopWords->Add(NewTextIndexStopWords->Strings(I));
  }
  TDataCursor C(DBHandle(), false);
  C.SetTableName(FTableName);
  C.SetExclusive(true);
  C.SetReadOnlyCursor(false);
  C.CreateTable(NewLocaleID, NewUserMajorVersion, NewUserMinorVersion, NewEncrypted, NewPassword, NewDescription,
                NewIndexPageSize, NewBlobBlockSize, NewLastAutoIncValue, StopWords.get(),
                CharSetOf(NewTextIndexSpaceChars), CharSetOf(NewTextIndexIncludeChars), false,
                int32_t(Fields.size()), Fields.data(), Secondary, Indexes, false);
  // Read back on the next question: the engine's own primary index shows.
  FIndexDefsUpdated = false;
}

void TQORVELTable::AlterTable(int32_t NewLocaleID, uint16_t NewUserMajorVersion, uint16_t NewUserMinorVersion,
                              bool NewEncrypted, const std::string& NewPassword, const std::string& NewDescription,
                              int32_t NewIndexPageSize, int32_t NewBlobBlockSize, int32_t NewLastAutoIncValue,
                              const std::string& NewTextIndexFields, const TStringList* NewTextIndexStopWords,
                              const std::string& NewTextIndexSpaceChars, const std::string& NewTextIndexIncludeChars,
                              bool SuppressBackups) {
  CheckInactive();
  CheckForEmptyFieldDefs();
  TFlagHold Hold(*this, dbfTable);
  if (FTableName.empty()) throw EDatabaseError(SNoTableName);
  // The engine follows each field across the change by its number: a kept
  // number keeps the data, a field added since the list was read gets a
  // number no field had and starts empty.
  // The highest number counts the table's own fields too: a field dropped
  // from the list keeps its number in the table, and a new field given that
  // number would be taken for it and fed its converted data.
  int32_t Highest = 0;
  for (int I = 0; I < FFieldDefs.Count(); ++I) Highest = std::max(Highest, FFieldDefs.Items(I)->StoredFieldNo());
  WithCursor(true, false, [&](TDataCursor& C) {
    for (uint16_t Pos = 1; Pos <= C.GetPhysicalFieldCount(); ++Pos)
      if (TFieldDefinition* D = C.GetPhysicalFieldDefinitionByPos(Pos)) Highest = std::max<int32_t>(Highest, D->FieldNum);
  });
  for (int I = 0; I < FFieldDefs.Count(); ++I)
    if (FFieldDefs.Items(I)->StoredFieldNo() <= 0) FFieldDefs.Items(I)->SetFieldNo(++Highest);
  std::vector<TFieldDefinition> Fields = EncodeFieldDefs();
  PrimaryIndexFirst();
  std::vector<TIndexDefinition> Indexes;
  const int32_t Secondary = EncodeIndexDefs(Indexes, NewTextIndexFields);
  std::unique_ptr<TLocaleStringList> StopWords;
  if (NewTextIndexStopWords != nullptr) {
    StopWords = std::make_unique<TLocaleStringList>();
    for (int32_t I = 0; I < NewTextIndexStopWords->Count(); ++I) StopWords->Add(NewTextIndexStopWords->Strings(I));
  }
  TDataCursor C(DBHandle(), false);
  C.SetTableName(FTableName);
  C.SetExclusive(true);
  InstallRelays(C, &OnAlterProgress, nullptr, nullptr, true);
  C.AlterTable(NewLocaleID, NewUserMajorVersion, NewUserMinorVersion, NewEncrypted, NewPassword, NewDescription,
               NewIndexPageSize, NewBlobBlockSize, NewLastAutoIncValue, StopWords.get(),
               CharSetOf(NewTextIndexSpaceChars), CharSetOf(NewTextIndexIncludeChars), SuppressBackups,
               static_cast<bool>(OnAlterProgress), static_cast<bool>(OnDataLost), int32_t(Fields.size()),
               Fields.data(), Secondary, Indexes);
  FFieldDefsUpdated = false;
  FIndexDefsUpdated = false;
}

// -- Form images ------------------------------------------------------------------------------

namespace {

// Generous for any name or text a definition holds (an index's field list
// of the most key fields included); a longer one is no image this writer made.
constexpr size_t MaxDefinitionText = 16384;

// Counts and lengths first, so that nothing quadratic or large runs on
// outside bytes: the collections check names against each other.
void CheckDefinitionItems(const std::vector<TFormProperties>& Items, size_t MaxCount, const char* What) {
  if (Items.size() > MaxCount)
    throw EReadError(std::string("too many ") + What + " definitions (" + std::to_string(Items.size()) + ")");
  for (const TFormProperties& Item : Items) {
    if (Item.List.size() > 32) throw EReadError(std::string("too many properties in a ") + What + " definition");
    for (const TFormProperty& P : Item.List)
      if (P.Text.size() > MaxDefinitionText)
        throw EReadError(std::string("a ") + What + " definition's " + P.Name + " is too long");
  }
}

// All or nothing: a fault leaves no half-read list behind, and the
// collections' own refusals (a duplicate name) are a fault of the image.
template <typename TDefs>
void ReadDefinitions(TDefs& Defs, const std::vector<TFormProperties>& Items) {
  try {
    Defs.ReadFrom(Items);
  } catch (const EDatabaseError& E) {
    Defs.Clear();
    throw EReadError(E.what());
  } catch (...) {
    Defs.Clear();
    throw;
  }
}

}  // namespace

void TQORVELTable::ReadFieldDefs(const std::vector<TFormProperties>& Items) {
  CheckDefinitionItems(Items, size_t(MaxFieldCount), "field");
  ReadDefinitions(FFieldDefs, Items);
  // What the form stored is the structure to create; no refresh from a
  // table replaces it until the table or its name changes.
  FFieldDefsUpdated = true;
}

void TQORVELTable::ReadIndexDefs(const std::vector<TFormProperties>& Items) {
  CheckDefinitionItems(Items, size_t(IndexSlotCount), "index");
  ReadDefinitions(FIndexDefs, Items);
  FIndexDefsUpdated = true;
}

void TQORVELTable::WriteProperties(TFormProperties& P) const {
  if (!DatabaseName().empty()) P.AddString("DatabaseName", DatabaseName());
  if (!SessionName().empty()) P.AddString("SessionName", SessionName());
  if (!FTableName.empty()) P.AddString("TableName", FTableName);
  if (!FIndexName.empty()) P.AddString(FFieldsIndex ? "IndexFieldNames" : "IndexName", FIndexName);
  if (!MasterFields().empty()) P.AddString("MasterFields", MasterFields());
  if (FExclusive) P.AddBoolean("Exclusive", true);
  if (FReadOnly) P.AddBoolean("ReadOnly", true);
  if (FStoreDefs) P.AddBoolean("StoreDefs", true);
  if (FieldDefsStored()) FFieldDefs.WriteTo(P.AddCollection("FieldDefs"));
  if (IndexDefsStored()) FIndexDefs.WriteTo(P.AddCollection("IndexDefs"));
}

void TQORVELTable::ReadProperty(const TFormProperty& P) {
  const std::string& N = P.Name;
  if (N == "DatabaseName") SetDatabaseName(P.AsString());
  else if (N == "SessionName") SetSessionName(P.AsString());
  else if (N == "TableName") SetTableName(P.AsString());
  else if (N == "IndexName") SetIndexName(P.AsString());
  else if (N == "IndexFieldNames") SetIndexFieldNames(P.AsString());
  else if (N == "MasterFields") SetMasterFields(P.AsString());
  else if (N == "Exclusive") SetExclusive(P.AsBoolean());
  else if (N == "ReadOnly") SetReadOnly(P.AsBoolean());
  else if (N == "StoreDefs") SetStoreDefs(P.AsBoolean());
  else if (N == "FieldDefs") ReadFieldDefs(P.AsCollection());
  else if (N == "IndexDefs") ReadIndexDefs(P.AsCollection());
}

// -- Full-text index information ------------------------------------------------------------

std::string TQORVELTable::TextIndexFields() {
  std::string Result;
  WithCursor(true, false, [&](TDataCursor& C) {
    std::vector<std::string> Names;
    for (uint16_t Pos = 1; Pos <= C.GetPhysicalFieldCount(); ++Pos) {
      TFieldDefinition* D = C.GetPhysicalFieldDefinitionByPos(Pos);
      Names.push_back(D != nullptr ? D->FieldName.Str() : std::string());
    }
    Result = DecodeIndexDefinition(C.GetIndexDefinition(TextIndexSlot), TextIndexSlot, Names).Fields;
  });
  return Result;
}

const TStringList& TQORVELTable::TextIndexStopWords() {
  WithCursor(true, false, [&](TDataCursor& C) {
    TLocaleStringList& Words = C.GetTextStopWords();
    FTempStopWords.Clear();
    for (int32_t I = 0; I < Words.Count(); ++I) FTempStopWords.Add(Words.Strings(I));
  });
  return FTempStopWords;
}

std::string TQORVELTable::TextIndexSpaceChars() {
  std::string Result;
  WithCursor(true, false, [&](TDataCursor& C) { Result = MembersOf(C.GetTextSpaceChars()); });
  return Result;
}

std::string TQORVELTable::TextIndexIncludeChars() {
  std::string Result;
  WithCursor(true, false, [&](TDataCursor& C) { Result = MembersOf(C.GetTextIncludeChars()); });
  return Result;
}

// -- Design-time in-memory tables -----------------------------------------------------------

void TQORVELTable::CheckForMemoryTable(bool Opening) {
  if (!Designing()) return;
  TDataDirectory* D = DBHandle();
  if (D == nullptr || !D->GetInMemory()) return;
  if (Opening) {
    if (FFieldDefs.Count() == 0) throw Exception(SMemoryTableNoFields);
    FCreatingMemoryTable = true;
    try {
      if (!D->DataTableExists(FTableName, false, false)) CreateTable(0, 1, 0, false, "", "", 4096, 512, -1);
    } catch (const std::exception&) {
      // The open that follows reports the missing table.
    }
    FCreatingMemoryTable = false;
  } else {
    try {
      if (D->DataTableExists(FTableName, false, false)) {
        TDataCursor C(D, false);
        C.SetTableName(FTableName);
        C.SetExclusive(true);
        C.DeleteTable();
      }
    } catch (const std::exception&) {
    }
  }
}

void TQORVELTable::DestroyHandle() {
  TQORVELDBDataSet::DestroyHandle();
  CheckForMemoryTable(false);
}

// -- Master-detail link fields --------------------------------------------------------------

void TQORVELTable::GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields) {
  MasterFields.clear();
  DetailFields.clear();
  TDataSource* Source = MasterSource();
  if (Source == nullptr || Source->DataSet() == nullptr || this->MasterFields().empty()) return;
  for (const std::string& Name : SplitFieldNames(this->MasterFields()))
    MasterFields.push_back(Source->DataSet()->FieldByName(Name));
  UpdateIndexDefs();
  const TIndexDef* Index = nullptr;
  if (!FFieldsIndex && !FIndexName.empty()) {
    Index = FIndexDefs.Find(FIndexName);
  } else if (FFieldsIndex) {
    Index = FIndexDefs.GetIndexForFields(FIndexName, false);
  }
  for (int I = 0; Index == nullptr && I < FIndexDefs.Count(); ++I)
    if ((FIndexDefs.Items(I)->Options() & ixPrimary) != 0) Index = FIndexDefs.Items(I);
  if (Index == nullptr) return;
  for (const std::string& Name : SplitFieldNames(Index->Fields())) DetailFields.push_back(FieldByName(Name));
}

}  // namespace qorvel
