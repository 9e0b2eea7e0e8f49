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

namespace qorvel {

inline constexpr const char* SIncompatibleTables = "Source and destination tables are incompatible";
inline constexpr const char* SCircularTableLink = "Circular data links are not allowed";
inline constexpr const char* SNoTableName = "Missing table name";

class QORVEL_API TQORVELTable : public TQORVELDBDataSet {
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

  std::string FTableName;
  std::string FIndexName;
  bool FFieldsIndex = false;
  bool FExclusive = false;
  bool FReadOnly = false;
  TMasterDataLink FMasterLink;
};

}  // namespace qorvel
