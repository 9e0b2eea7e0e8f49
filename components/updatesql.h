// Update objects: write one changed record of a dataset back to its
// tables. The update SQL object holds one statement per kind of change and
// fills its parameters from the record's new and old field values
// (":OLD_name" asks for the value before the edit).
#pragma once

#include "host/export.h"
#include <array>
#include <memory>
#include <string>

#include "components/query.h"
#include "host/component.h"

namespace qorvel {


inline constexpr const char* SUpdateFailed = "Update failed";

class QORVEL_API TQORVELDataSetUpdateObject : public TComponent {
public:
  explicit TQORVELDataSetUpdateObject(TComponent* Owner = nullptr) : TComponent(Owner) {}
  virtual TQORVELDataSet* GetDataSet() const = 0;
  virtual void SetDataSet(TQORVELDataSet* Value) = 0;
  virtual void Apply(TUpdateKind UpdateKind) = 0;
};

class QORVEL_API TQORVELSQLUpdateObject : public TQORVELDataSetUpdateObject {
public:
  explicit TQORVELSQLUpdateObject(TComponent* Owner = nullptr) : TQORVELDataSetUpdateObject(Owner) {}
  virtual const std::string& GetSQL(TUpdateKind UpdateKind) const = 0;
};

class QORVEL_API TQORVELUpdateSQL : public TQORVELSQLUpdateObject {
public:
  explicit TQORVELUpdateSQL(TComponent* Owner = nullptr);
  ~TQORVELUpdateSQL() override;
  std::string ClassName() const override { return "TQORVELUpdateSQL"; }

  TQORVELDataSet* GetDataSet() const override { return FDataSet; }
  void SetDataSet(TQORVELDataSet* Value) override { FDataSet = Value; }
  const std::string& GetSQL(TUpdateKind UpdateKind) const override { return FSQLText[size_t(UpdateKind)]; }
  // A new text reaches an already made query at once (and unprepares it).
  void SetSQL(TUpdateKind UpdateKind, const std::string& Value);
  const std::string& ModifySQL() const { return GetSQL(TUpdateKind::ukModify); }
  void SetModifySQL(const std::string& Value) { SetSQL(TUpdateKind::ukModify, Value); }
  const std::string& InsertSQL() const { return GetSQL(TUpdateKind::ukInsert); }
  void SetInsertSQL(const std::string& Value) { SetSQL(TUpdateKind::ukInsert, Value); }
  const std::string& DeleteSQL() const { return GetSQL(TUpdateKind::ukDelete); }
  void SetDeleteSQL(const std::string& Value) { SetSQL(TUpdateKind::ukDelete, Value); }

  // The kind's query, made on first use with the dataset's database binding.
  TQORVELQuery& Query(TUpdateKind UpdateKind);
  void SetParams(TUpdateKind UpdateKind);
  // Runs the kind's statement inside a transaction of its database (unless
  // one is already active, which then decides) and raises "Update failed"
  // unless exactly one record changed; a failure rolls back what the
  // statement did, so a failed apply changes nothing.
  void ExecSQL(TUpdateKind UpdateKind);
  void Apply(TUpdateKind UpdateKind) override;

private:
  TQORVELDataSet* FDataSet = nullptr;
  std::array<std::unique_ptr<TQORVELQuery>, 3> FQueries;
  std::array<std::string, 3> FSQLText;
};

}  // namespace qorvel
