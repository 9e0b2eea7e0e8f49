/*
 * Routes property reads and writes through the access functions, treating a missing getter as
 * empty text and a missing setter as nothing to do.
 */
#include "host/propeditors.h"

#include <algorithm>

namespace qorvel {

TPropertyEditor::TPropertyEditor(TDesignHost& Host, TComponent& Component, TPropertyAccess Access)
    : FHost(Host), FComponent(Component), FAccess(std::move(Access)) {}

std::string TPropertyEditor::GetValue() const { return FAccess.Get ? FAccess.Get(FComponent) : std::string(); }

void TPropertyEditor::SetValue(const std::string& Value) {
  if (FAccess.Set) FAccess.Set(FComponent, Value);
}

void TPropertyEditor::GetValues(std::vector<std::string>& Values) { Values.clear(); }

void TDBStringProperty::GetValues(std::vector<std::string>& Values) {
  Values.clear();
  GetValueList(Values);
  // GetAttributes is virtual, so a descendant that drops paSortList keeps the order GetValueList
  // produced.
  if (GetAttributes() & paSortList) std::stable_sort(Values.begin(), Values.end());
}

void TCollectionProperty::Edit() {
  FShown = GetEditorOptions();
  FWasShown = true;
}

// Returns a reference to one shared static, so callers install a designer by assigning to the
// result.
std::function<bool(TFieldLinkProperty& Editor)>& TFieldLinkProperty::LinkDesigner() {
  static std::function<bool(TFieldLinkProperty&)> Designer;
  return Designer;
}

}  // namespace qorvel
