// The table component: one engine table opened by database and table
// name, its indexes by name or by field list, key searches, ranges and
// the master-detail link that keeps a detail table's range on its
// master's current record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "components/dataset.h"
#include "components/typemaps.h"
#include "host/datalink.h"

namespace qorvel {

inline constexpr const char* SIncompatibleTables = "Source and destination tables are incompatible";
inline constexpr const char* SCircularTableLink = "Circular data links are not allowed";
inline constexpr const char* SNoTableName = "Missing table name";

class TQORVELTable : public TQORVELDBDataSet {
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

  // Maintenance.
  void EmptyTable();
  void LockTable();
  void UnlockTable();
  bool Exists();

protected:
  TDataCursor* CreateHandle() override;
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

  std::string FTableName;
  std::string FIndexName;
  bool FFieldsIndex = false;
  bool FExclusive = false;
  bool FReadOnly = false;
  TMasterDataLink FMasterLink;
};

}  // namespace qorvel
