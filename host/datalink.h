// Data sources and data links: a data source is the point where controls
// and detail datasets attach to a dataset; each attachment is a data link
// that hears the dataset's data events. The master link of a detail
// dataset keeps the master's link fields and calls back when they may have
// changed value.
#pragma once

#include "host/export.h"
#include <functional>
#include <string>
#include <vector>

#include "host/component.h"
#include "host/dataset.h"

namespace qorvel {

class TDataLink;

class QORVEL_API TDataSource : public TComponent {
public:
  explicit TDataSource(TComponent* Owner = nullptr);
  ~TDataSource() override;
  std::string ClassName() const override { return "TDataSource"; }

  TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(TDataSet* Value);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  TDataSetState State() const { return FDataSet != nullptr && FEnabled ? FDataSet->State() : TDataSetState::dsInactive; }

  // Called by the dataset.
  void NotifyDataEvent(TDataEvent Event, intptr_t Info);
  void AddLink(TDataLink* Link);
  void RemoveLink(TDataLink* Link);

private:
  TDataSet* FDataSet = nullptr;
  bool FEnabled = true;
  std::vector<TDataLink*> FLinks;
};

class QORVEL_API TDataLink {
public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return FDataSource; }
  void SetDataSource(TDataSource* Value);
  TDataSet* DataSet() const { return FDataSource != nullptr ? FDataSource->DataSet() : nullptr; }
  bool Active() const { return FActive; }

  // Called by the data source.
  void DataEvent(TDataEvent Event, intptr_t Info);
  void UpdateActive();

protected:
  virtual void ActiveChanged() {}
  virtual void RecordChanged(TField* /*Field*/) {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int32_t /*Distance*/) { DataSetChanged(); }
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void CheckBrowseMode() {}
  virtual void UpdateData() {}

private:
  TDataSource* FDataSource = nullptr;
  bool FActive = false;
};

// The link of a detail dataset to its master: the master's fields named
// in FieldNames (";"-separated), and OnMasterChange when the master moved
// or a link field changed, OnMasterDisable when the master closed.
class QORVEL_API TMasterDataLink : public TDataLink {
public:
  explicit TMasterDataLink(TDataSet* Detail) : FDetail(Detail) {}
  const std::string& FieldNames() const { return FFieldNames; }
  void SetFieldNames(const std::string& Value);
  const std::vector<TField*>& Fields() const { return FFields; }
  std::function<void()> OnMasterChange;
  std::function<void()> OnMasterDisable;

protected:
  void ActiveChanged() override;
  void RecordChanged(TField* Field) override;
  void CheckBrowseMode() override;

private:
  void ResolveFields();

  TDataSet* FDetail;
  std::string FFieldNames;
  std::vector<TField*> FFields;
};

}  // namespace qorvel
