// Property editor bases of the design host: an editor works on the first
// selected component's property through the property's access functions,
// shows its value, offers a value list or a dialog, and writes back.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/designhost.h"

namespace qorvel {

enum TPropertyAttribute : uint32_t {
  paValueList = 1 << 0,
  paSortList = 1 << 1,
  paDialog = 1 << 2,
  paMultiSelect = 1 << 3,
  paRevertable = 1 << 4,
  paReadOnly = 1 << 5,
};

class QORVEL_API TPropertyEditor {
public:
  TPropertyEditor(TDesignHost& Host, TComponent& Component, TPropertyAccess Access);
  virtual ~TPropertyEditor() = default;
  TPropertyEditor(const TPropertyEditor&) = delete;
  TPropertyEditor& operator=(const TPropertyEditor&) = delete;

  virtual uint32_t GetAttributes() const { return paRevertable; }
  virtual std::string GetValue() const;
  virtual void SetValue(const std::string& Value);
  // The drop-down's entries (for an editor with paValueList).
  virtual void GetValues(std::vector<std::string>& Values);
  // The dialog behind the property's button (for an editor with paDialog).
  virtual void Edit() {}

  TComponent& GetComponent() const { return FComponent; }
  const std::string& PropertyName() const { return FAccess.Name; }
  TDesignHost& Designer() const { return FHost; }

private:
  TDesignHost& FHost;
  TComponent& FComponent;
  TPropertyAccess FAccess;
};

class QORVEL_API TStringProperty : public TPropertyEditor {
public:
  using TPropertyEditor::TPropertyEditor;
  uint32_t GetAttributes() const override { return paMultiSelect | paRevertable; }
};

// A string property that offers a sorted list of names from the database
// layer, which the descendant supplies.
class QORVEL_API TDBStringProperty : public TStringProperty {
public:
  using TStringProperty::TStringProperty;
  uint32_t GetAttributes() const override { return paValueList | paSortList | paMultiSelect; }
  void GetValues(std::vector<std::string>& Values) override;

protected:
  virtual void GetValueList(std::vector<std::string>& List) = 0;
};

// The host's collection editor for a collection-typed property; the
// options say which of its actions it offers.
struct QORVEL_API TCollectionEditorOptions {
  bool CanAdd = true;
  bool CanDelete = true;
  bool CanMove = true;
};
class QORVEL_API TCollectionProperty : public TPropertyEditor {
public:
  using TPropertyEditor::TPropertyEditor;
  uint32_t GetAttributes() const override { return paDialog | paReadOnly; }
  std::string GetValue() const override { return "(" + CollectionClassName() + ")"; }
  void Edit() override;
  virtual TCollectionEditorOptions GetEditorOptions() const { return {}; }
  virtual std::string CollectionClassName() const { return "TCollection"; }
  // What the last Edit showed; headless, the editor is recorded, not drawn.
  const TCollectionEditorOptions& ShownOptions() const { return FShown; }
  bool Shown() const { return FWasShown; }

private:
  TCollectionEditorOptions FShown;
  bool FWasShown = false;
};

// The link designer's own label for the primary index in its index list.
inline constexpr const char* SPrimaryIndexLabel = "<Primary>";

// The host's master-detail link designer over the property's index-based
// link; the descendant answers the designer's questions.
class QORVEL_API TFieldLinkProperty : public TStringProperty {
public:
  using TStringProperty::TStringProperty;
  uint32_t GetAttributes() const override { return paDialog | paRevertable; }
  // The designer: given this editor, returns whether the developer changed
  // the link. Headless hosts and tests set it; none means no change.
  static std::function<bool(TFieldLinkProperty& Editor)>& LinkDesigner();

  virtual bool GetIndexBased() const { return false; }
  virtual std::vector<std::string> GetIndexNames() = 0;
  virtual std::string GetIndexName() = 0;
  virtual void SetIndexName(const std::string& Value) = 0;
  virtual std::string GetIndexFieldNames() = 0;
  virtual void SetIndexFieldNames(const std::string& Value) = 0;
  virtual std::string GetMasterFields() = 0;
  virtual void SetMasterFields(const std::string& Value) = 0;
  virtual std::vector<std::string> GetIndexFieldList() = 0;
};

}  // namespace qorvel
