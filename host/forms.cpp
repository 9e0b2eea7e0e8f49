/*
 * Keeps the state of forms, controls and tree nodes and lets code act as the user, with no window
 * behind it. A control joins its form's list when constructed and leaves it through Notification.
 * ShowModal hands the form to the process-wide driver, whose clicks can set the modal result it
 * returns.
 */
#include "host/forms.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace qorvel {

namespace {

std::mutex& DriverMutex() {
  static std::mutex M;
  return M;
}
TModalDriver& Driver() {
  static TModalDriver D;
  return D;
}

}  // namespace

TControl::TControl(TForm* Owner) : TComponent(Owner), FForm(Owner) {
  if (FForm) FForm->FControls.push_back(this);
}

void TControl::SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight) {
  Left = ALeft;
  Top = ATop;
  Width = AWidth;
  Height = AHeight;
}

void TButton::Click() {
  if (!Enabled || !Visible) return;
  // The handler runs first, so the button's own modal result replaces one the handler set.
  if (OnClick) OnClick(this);
  if (ModalResult != TModalResult::mrNone && Form()) Form()->SetModalResult(ModalResult);
}

TTreeNode* TTreeView::AddChild(TTreeNode* Parent, const std::string& Text) {
  auto Node = std::make_unique<TTreeNode>();
  Node->Text = Text;
  Node->FParent = Parent;
  // Nodes are held by pointer, so this address stays valid while the lists grow.
  TTreeNode* Result = Node.get();
  (Parent ? Parent->FChildren : FRoots).push_back(std::move(Node));
  return Result;
}

void TTreeView::Clear() {
  // The selection points into the nodes about to be freed.
  FSelected = nullptr;
  FRoots.clear();
}

void TTreeView::ClickNode(TTreeNode* Node) {
  if (!Enabled || !Visible) return;
  if (Node) FSelected = Node;
  if (OnClick) OnClick(this);
}

void SetModalDriver(TModalDriver NewDriver) {
  std::lock_guard<std::mutex> Lock(DriverMutex());
  Driver() = std::move(NewDriver);
}

TControl* TForm::FindControl(const std::string& Name) const {
  for (TControl* C : FControls)
    if (C->Name() == Name) return C;
  return nullptr;
}

TModalResult TForm::ShowModal() {
  TModalDriver D;
  {
    std::lock_guard<std::mutex> Lock(DriverMutex());
    // Copied so that the driver runs without the lock, which it needs again if it shows another
    // form.
    D = Driver();
  }
  // Drops the result of an earlier showing.
  FModalResult = TModalResult::mrNone;
  FModal = true;
  try {
    if (D) D(*this);
  } catch (...) {
    FModal = false;
    throw;
  }
  FModal = false;
  if (FModalResult == TModalResult::mrNone) FModalResult = TModalResult::mrCancel;
  return FModalResult;
}

void TForm::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove)
    FControls.erase(std::remove(FControls.begin(), FControls.end(), AComponent), FControls.end());
}

}  // namespace qorvel
