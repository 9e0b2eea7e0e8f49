// The table component: one engine table opened by database and table
// name, its indexes by name or by field list, key searches, ranges and
// the master-detail link that keeps a detail table's range on its
// master's current record.
#pragma once

#include "host/export.h"
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/dataset.h"
#include "components/typemaps.h"
#include "host/datalink.h"
#include "host/datetime.h"
#include "host/definitions.h"
#include "host/stringlist.h"

namespace qorvel {

inline constexpr const char* SIncompatibleTables = "Source and destination tables are incompatible";
inline constexpr const char* SCircularTableLink = "Circular data links are not allowed";
inline constexpr const char* SNoTableName = "Missing table name";
inline constexpr const char* SOnePrimaryIndex = "Only one primary index allowed per table";
inline constexpr const char* SMemoryTableNoFields =
    "You must define at least one field before you can open an in-memory table at design-time";

class QORVEL_API TQORVELTable : public TQORVELDBDataSet, public IFormStreamable {
public:
  explicit TQORVELTable(TComponent* Owner = nullptr);
  ~TQORVELTable() override;
  std::string ClassName() const override { return "TQORVELTable"; }

  const std::string& TableName() const { return FTableName; }
  void SetTableName(const std::string& Value);
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);

  // Table information, from the open cursor or, for a closed table, from
  // the data file's header through a temporary cursor. The table password
  // has no getter: it is handed to the engine, never read back.
  int32_t IndexPageSize();
  int32_t BlobBlockSize();
  int32_t LastAutoIncValue();
  std::string VersionNum();
  uint16_t UserMajorVersion();
  uint16_t UserMinorVersion();
  int32_t LocaleID();
  std::string Description();
  TDateTime LastUpdated();
  bool Encrypted();
  int32_t PhysicalRecordCount();
  int64_t TableSize();
  std::string FullTableName();
  std::string EngineVersion() const { return "4.43 Build 1"; }
  void SetEngineVersion(const std::string&) {}

  // Index selection.
  std::string IndexName() const { return FFieldsIndex ? std::string() : FIndexName; }
  void SetIndexName(const std::string& Value) { SetIndex(Value, false); }
  std::string IndexFieldNames() const { return FFieldsIndex ? FIndexName : std::string(); }
  void SetIndexFieldNames(const std::string& Value) { SetIndex(Value, !Value.empty()); }
  std::vector<TIndexDescription> IndexDescriptions();
  using TQORVELDataSet::GetIndexField;
  using TQORVELDataSet::IndexFieldCount;
  int32_t KeyFieldCount() { return GetKeyFieldCount(); }
  void SetKeyFieldCountValue(int32_t Value) { SetKeyFieldCount(Value); }

  // Keys.
  void SetKey() { SetKeyBuffer(kiLookup, true); }
  void EditKey() { SetKeyBuffer(kiLookup, false); }
  bool GotoKey();
  void GotoNearest();
  bool FindKey(const std::vector<Variant>& KeyValues);
  void FindNearest(const std::vector<Variant>& KeyValues);

  // Ranges.
  void SetRangeStart() { SetKeyBuffer(kiRangeStart, true); }
  void SetRangeEnd() { SetKeyBuffer(kiRangeEnd, true); }
  void EditRangeStart() { SetKeyBuffer(kiRangeStart, false); }
  void EditRangeEnd() { SetKeyBuffer(kiRangeEnd, false); }
  void SetRange(const std::vector<Variant>& StartValues, const std::vector<Variant>& EndValues);
  void ApplyRange();
  void CancelRange();
  bool Ranged() const { return FHandle != nullptr && FHandle->RangeInEffect(); }

  // Puts this table on Table's current record; both must be the same
  // table of the same database.
  void GotoCurrent(TQORVELTable& Table);

  // Master-detail.
  TDataSource* MasterSource() const { return FMasterLink.DataSource(); }
  void SetMasterSource(TDataSource* Value);
  const std::string& MasterFields() const { return FMasterLink.FieldNames(); }
  void SetMasterFields(const std::string& Value) { FMasterLink.SetFieldNames(Value); }

  // Whole-table operations, on the table's own cursor or, for a closed
  // table, a temporary one made for the call.
  void DeleteTable();
  void EmptyTable();
  void RenameTable(const std::string& NewTableName);
  void CopyTable(const std::string& NewDatabaseName, const std::string& NewTableName, bool CopyData);
  void OptimizeTable(const std::string& OptimizeIndexName, bool SuppressBackups);
  bool VerifyTable();
  bool RepairTable(bool ForceIndexRebuild);
  void UpgradeTable();
  void ImportTable(const std::string& FileToImport, char Delimiter, bool ReadHeaders,
                   const std::vector<std::string>& FieldsToImport, const std::string& DateFormat,
                   const std::string& TimeFormat, char DecSeparator);
  void ExportTable(const std::string& ExportToFile, char Delimiter, bool WriteHeaders,
                   const std::vector<std::string>& FieldsToExport, const std::string& DateFormat,
                   const std::string& TimeFormat, char DecSeparator);
  void LoadFromStream(TStream& SourceStream);
  void SaveToStream(TStream& DestStream);
  bool Exists();

  // The table's own structure: what CreateTable and AlterTable build the
  // table from, and what the table reports of itself. They are read from
  // the table on demand (UpdateFieldDefs, UpdateIndexDefs) and again after
  // the table's name or structure changed. TDataSet::FieldDefs is the
  // dataset's view of its open cursor; TableFieldDefs is this collection.
  TFieldDefs& TableFieldDefs() { return FFieldDefs; }
  void SetTableFieldDefs(const TFieldDefs& Value) { FFieldDefs.Assign(Value); }
  TIndexDefs& IndexDefs() { return FIndexDefs; }
  void SetIndexDefs(const TIndexDefs& Value) { FIndexDefs.Assign(Value); }
  void UpdateFieldDefs();
  void UpdateIndexDefs();
  void GetIndexNames(TStringList& List);
  // Whether a form stores the two collections with the component.
  bool StoreDefs() const { return FStoreDefs; }
  void SetStoreDefs(bool Value) { FStoreDefs = Value; }
  bool FieldDefsStored() const { return FStoreDefs && FFieldDefs.Count() > 0; }
  // A change of either collection by the program (not by a refresh from
  // the table) is worth storing.
  void DefChanged();
  bool IndexDefsStored() const { return FStoreDefs && FIndexDefs.Count() > 0; }

  // Form images: the table's settings and, with StoreDefs, its two
  // definition collections (read back as the table's current structure).
  void WriteProperties(TFormProperties& Properties) const override;
  void ReadProperty(const TFormProperty& Property) override;

  // Creates the table from TableFieldDefs and IndexDefs (the component
  // closed); AlterTable changes it to them, carrying the data of every
  // field whose number it keeps. A text-index field list names the fields
  // of the full-text index; a character string becomes a set of its
  // characters. An empty stop-word list, character set, or a last
  // auto-increment value of -1 keep the table's own when altering.
  void CreateTable(int32_t NewLocaleID = 0, uint16_t NewUserMajorVersion = 1, uint16_t NewUserMinorVersion = 0,
                   bool NewEncrypted = false, const std::string& NewPassword = "",
                   const std::string& NewDescription = "", int32_t NewIndexPageSize = 4096,
                   int32_t NewBlobBlockSize = 512, int32_t NewLastAutoIncValue = 0,
                   const std::string& NewTextIndexFields = "", const TStringList* NewTextIndexStopWords = nullptr,
                   const std::string& NewTextIndexSpaceChars = "", const std::string& NewTextIndexIncludeChars = "");
  void AlterTable(int32_t NewLocaleID, uint16_t NewUserMajorVersion, uint16_t NewUserMinorVersion, bool NewEncrypted,
                  const std::string& NewPassword, const std::string& NewDescription, int32_t NewIndexPageSize,
                  int32_t NewBlobBlockSize, int32_t NewLastAutoIncValue, const std::string& NewTextIndexFields = "",
                  const TStringList* NewTextIndexStopWords = nullptr, const std::string& NewTextIndexSpaceChars = "",
                  const std::string& NewTextIndexIncludeChars = "", bool SuppressBackups = false);

  // Full-text index information (the table opened for the question).
  std::string TextIndexFields();
  // The same list object on every call, its contents read again.
  const TStringList& TextIndexStopWords();
  std::string TextIndexSpaceChars();
  std::string TextIndexIncludeChars();

  // The master's link fields and the detail index's leading fields they
  // fill, for a provider that resolves a master-detail pair.
  void GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields);

  // The provider interface (components/tableprovider.cpp).
  std::string PSGetTableName() override { return FTableName; }
  void PSSetCommandText(const std::string& CommandText) override;
  // The fields of the provider's key: the fields marked so, else those of
  // the first unique index whose fields the dataset has.
  std::string PSGetKeyFields() override;
  // With parameters the table opens on the range they give (a named one
  // sets its field, an unnamed one the index field of its position);
  // without any an open table drops its range.
  void PSSetParams(const TPSParams& Params) override;
  // The order to present: the index selected, else the primary one, else
  // the first unique one, each only when the dataset has all its fields.
  std::unique_ptr<TIndexDef> PSGetDefaultOrder();
  // Copies of the index definitions that have any of Options (all of them
  // for 0).
  std::vector<std::unique_ptr<TIndexDef>> PSGetIndexDefs(uint8_t Options);

  // Indexes.
  void AddIndex(const TIndexDescription& Index);
  void DeleteIndex(const std::string& Name);
  void DeleteAllIndexes();

  // Locks (the table must be open).
  void LockTable();
  void UnlockTable();
  bool RecordIsLocked();
  bool TableIsLocked();
  bool LockSemaphore(int32_t Value);
  bool UnlockSemaphore(int32_t Value);

protected:
  TDataCursor* CreateHandle() override;
  void DestroyHandle() override;
  void AddFieldDefinition(const TFieldDefinition& Definition) override;
  void InternalClearFieldDefs() override;
  void DataEventHook(TDataEvent Event, intptr_t Info) override;
  // While cached updates run the master link rests too: the cached copy
  // already holds only the master's detail records.
  void SaveRangeAndFilterData() override;
  void RestoreRangeAndFilterData() override;
  bool GetCanModify() override { return TQORVELDBDataSet::GetCanModify() && !FReadOnly; }
  void InternalOpen() override;
  void PrepareCursor() override;
  void DoOnNewRecord() override;

private:
  void SetIndex(const std::string& Value, bool FieldsIndex);
  // The index name a selection stands for (a field list resolved).
  static std::string GetIndexParamsFor(TDataCursor& C, const std::string& Value, bool FieldsIndex);
  static std::vector<TIndexDescription> DescribeIndexes(TDataCursor& C);
  void CheckMasterRange();
  void MasterChanged();
  void MasterDisabled();
  // The table's own cursor, or a temporary one for a closed table.
  std::unique_ptr<TDataCursor> TemporaryCursor(bool Exclusive);
  // Runs Work on the own cursor (open table, OpenIt) or on a temporary
  // cursor (opened when OpenIt), holding the table-operation flag and
  // freeing the temporary cursor in every case.
  void WithCursor(bool OpenIt, bool Exclusive, const std::function<void(TDataCursor&)>& Work);
  template <typename T>
  T AskHeader(T (TDataCursor::*Question)()) {
    T Result{};
    WithCursor(false, false, [&](TDataCursor& C) { Result = (C.*Question)(); });
    return Result;
  }

  // Structure definitions (components/tabledefs.cpp).
  // Items without a field, and fields in the dataset's own definitions:
  // what CreateTable and AlterTable fall back to.
  void CheckForEmptyFieldDefs();
  // Puts the primary item of IndexDefs first (a second one is refused).
  void PrimaryIndexFirst();
  // The engine's records of TableFieldDefs and IndexDefs; the number of
  // secondary indexes.
  std::vector<TFieldDefinition> EncodeFieldDefs();
  int32_t EncodeIndexDefs(std::vector<TIndexDefinition>& Indexes, const std::string& TextIndexFields);
  // In the designer, an in-memory table lives while the component is open.
  void CheckForMemoryTable(bool Opening);
  void FillTableFieldDefs(TDataCursor& C);
  void FillIndexDefs(TDataCursor& C);
  // A definition collection of a form image into TableFieldDefs or
  // IndexDefs; EReadError for what no table could hold.
  void ReadFieldDefs(const std::vector<TFormProperties>& Items);
  void ReadIndexDefs(const std::vector<TFormProperties>& Items);

  TDataSource* FSaveMasterSource = nullptr;
  std::string FSaveMasterFields;
  TFieldDefs FFieldDefs;
  TIndexDefs FIndexDefs;
  bool FStoreDefs = false;
  bool FAddingTableDef = false;
  bool FClearingTableDef = false;
  bool FFieldDefsUpdated = false;
  bool FIndexDefsUpdated = false;
  bool FCreatingMemoryTable = false;
  TStringList FTempStopWords;

  std::string FTableName;
  std::string FIndexName;
  bool FFieldsIndex = false;
  bool FExclusive = false;
  bool FReadOnly = false;
  TMasterDataLink FMasterLink;
};

}  // namespace qorvel
