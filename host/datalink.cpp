/*
 * Carries a dataset's data events through a data source to the links attached to it, and keeps
 * each link's active flag in step with the source. NotifyDataEvent refreshes the links' flags on a
 * state change, then hands the event to TDataLink::DataEvent, which maps it to a virtual handler.
 * The master link turns these handlers into OnMasterChange and OnMasterDisable calls for a detail
 * dataset. Source and link point at each other, so attaching and detaching must update both sides.
 */
#include "host/datalink.h"

#include <algorithm>


namespace qorvel {

TDataSource::TDataSource(TComponent* Owner) : TComponent(Owner) {}

TDataSource::~TDataSource() {
  // SetDataSource(nullptr) calls RemoveLink, which erases from FLinks, so the loop walks a copy.
  for (TDataLink* L : std::vector<TDataLink*>(FLinks)) L->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* Value) {
  if (Value == FDataSet) return;
  if (FDataSet != nullptr) FDataSet->RemoveDataSource(this);
  FDataSet = Value;
  if (FDataSet != nullptr) FDataSet->AddDataSource(this);
  for (TDataLink* L : std::vector<TDataLink*>(FLinks)) L->UpdateActive();
}

void TDataSource::SetEnabled(bool Value) {
  if (Value == FEnabled) return;
  FEnabled = Value;
  for (TDataLink* L : std::vector<TDataLink*>(FLinks)) L->UpdateActive();
}

void TDataSource::NotifyDataEvent(TDataEvent Event, intptr_t Info) {
  if (Event == TDataEvent::deUpdateState) {
    for (TDataLink* L : std::vector<TDataLink*>(FLinks)) L->UpdateActive();
  }
  // A disabled source reports dsInactive from State(), so its links go inactive and get no events.
  if (!FEnabled) return;
  for (TDataLink* L : std::vector<TDataLink*>(FLinks)) L->DataEvent(Event, Info);
}

void TDataSource::AddLink(TDataLink* Link) {
  if (std::find(FLinks.begin(), FLinks.end(), Link) == FLinks.end()) FLinks.push_back(Link);
}

void TDataSource::RemoveLink(TDataLink* Link) { std::erase(FLinks, Link); }

TDataLink::~TDataLink() {
  if (FDataSource != nullptr) FDataSource->RemoveLink(this);
}

void TDataLink::SetDataSource(TDataSource* Value) {
  if (Value == FDataSource) return;
  if (FDataSource != nullptr) FDataSource->RemoveLink(this);
  FDataSource = Value;
  if (FDataSource != nullptr) FDataSource->AddLink(this);
  UpdateActive();
}

void TDataLink::UpdateActive() {
  const bool Now = FDataSource != nullptr && FDataSource->State() != TDataSetState::dsInactive;
  if (Now == FActive) return;
  // The flag is stored before the callback because ActiveChanged overrides read Active(), as
  // ResolveFields does.
  FActive = Now;
  ActiveChanged();
}

void TDataLink::DataEvent(TDataEvent Event, intptr_t Info) {
  if (!FActive) return;
  switch (Event) {
    case TDataEvent::deFieldChange:
    // An Info of 0 arrives as a null field, which stands for the whole record rather than one
    // field.
    case TDataEvent::deRecordChange: RecordChanged(reinterpret_cast<TField*>(Info)); break;
    case TDataEvent::deDataSetChange: DataSetChanged(); break;
    case TDataEvent::deDataSetScroll: DataSetScrolled(int32_t(Info)); break;
    case TDataEvent::deLayoutChange: LayoutChanged(); break;
    case TDataEvent::deUpdateRecord: UpdateData(); break;
    case TDataEvent::deCheckBrowseMode: CheckBrowseMode(); break;
    default: break;
  }
}

void TMasterDataLink::SetFieldNames(const std::string& Value) {
  FFieldNames = Value;
  ResolveFields();
  if (Active() && OnMasterChange) OnMasterChange();
}

void TMasterDataLink::ResolveFields() {
  FFields.clear();
  TDataSet* Master = DataSet();
  // With an inactive master the list stays empty; ActiveChanged resolves the names once the link
  // becomes active.
  if (Master == nullptr || !Active()) return;
  for (const std::string& Name : SplitFieldList(FFieldNames)) FFields.push_back(Master->FieldByName(Name));
}

void TMasterDataLink::ActiveChanged() {
  if (DataSet() == FDetail && FDetail != nullptr) throw EDatabaseError(SCircularDataLink);
  FFields.clear();
  if (Active()) {
    ResolveFields();
    if (OnMasterChange) OnMasterChange();
  } else if (OnMasterDisable) {
    OnMasterDisable();
  }
}

void TMasterDataLink::RecordChanged(TField* Field) {
  if (!OnMasterChange || FFields.empty()) return;
  // A change of a field that is not a link field leaves the detail as it is.
  if (Field != nullptr && std::find(FFields.begin(), FFields.end(), Field) == FFields.end()) return;
  const TDataSetState S = DataSource()->State();
  if (S == TDataSetState::dsSetKey) return;
  OnMasterChange();
}

void TMasterDataLink::CheckBrowseMode() {
  // A master about to leave its record makes an open detail post or cancel its own edit first.
  if (FDetail != nullptr && FDetail->Active()) FDetail->CheckBrowseMode();
}

}  // namespace qorvel
