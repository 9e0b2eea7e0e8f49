// A headless form model: forms and the few controls that our dialogs and
// progress windows use, with the positions, sizes, captions and states a
// real window would have, and no drawing. Tests (and a host that draws)
// read the layout and drive the controls; a modal form is "shown" by the
// modal driver installed for the process, which plays the user.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/component.h"

namespace qorvel {

class TForm;

enum class TModalResult : int32_t { mrNone = 0, mrOk = 1, mrCancel = 2 };
enum class TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog };
enum class TFormStyle { fsNormal, fsStayOnTop };
enum class TPosition { poDesigned, poScreenCenter };
enum class TAlignment { taLeftJustify, taRightJustify, taCenter };
enum class TBevelStyle { bsLowered, bsRaised };
enum class TColor : uint32_t { clBtnFace = 0xFF00000F, clWindow = 0xFF000005 };

using TNotifyEvent = std::function<void(TObject* Sender)>;

// A control: owned by its form (which frees it), placed in the form's
// client area.
class QORVEL_API TControl : public TComponent {
public:
  explicit TControl(TForm* Owner);
  std::string ClassName() const override { return "TControl"; }

  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  std::string Caption;
  bool Enabled = true;
  bool Visible = true;

  void SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight);
  TForm* Form() const { return FForm; }

private:
  TForm* FForm;
};

class QORVEL_API TLabel : public TControl {
public:
  using TControl::TControl;
  std::string ClassName() const override { return "TLabel"; }
  TAlignment Alignment = TAlignment::taLeftJustify;
  bool WordWrap = false;
  bool AutoSize = true;
};

class QORVEL_API TBevel : public TControl {
public:
  using TControl::TControl;
  std::string ClassName() const override { return "TBevel"; }
  TBevelStyle Style = TBevelStyle::bsLowered;
};

// An image shows one named picture (the application's icon, a resource).
class QORVEL_API TImage : public TControl {
public:
  using TControl::TControl;
  std::string ClassName() const override { return "TImage"; }
  std::string Picture;
  bool Center = false;
};

class QORVEL_API TButton : public TControl {
public:
  using TControl::TControl;
  std::string ClassName() const override { return "TButton"; }
  bool Default = false;
  bool Cancel = false;
  TModalResult ModalResult = TModalResult::mrNone;
  TNotifyEvent OnClick;
  // As a user's click: nothing when disabled; else the handler runs and a
  // button with a modal result closes its modal form with it.
  void Click();
};

// Pictures by index, for a tree view's nodes.
class QORVEL_API TImageList : public TComponent {
public:
  using TComponent::TComponent;
  std::string ClassName() const override { return "TImageList"; }
  std::vector<std::string> Pictures;
};

class QORVEL_API TTreeNode {
public:
  std::string Text;
  int32_t ImageIndex = -1;
  int32_t SelectedIndex = -1;
  TTreeNode* Parent() const { return FParent; }
  int32_t Count() const { return static_cast<int32_t>(FChildren.size()); }
  TTreeNode* Item(int32_t Index) const { return FChildren.at(static_cast<size_t>(Index)).get(); }

private:
  friend class TTreeView;
  TTreeNode* FParent = nullptr;
  std::vector<std::unique_ptr<TTreeNode>> FChildren;
};

class QORVEL_API TTreeView : public TControl {
public:
  using TControl::TControl;
  std::string ClassName() const override { return "TTreeView"; }

  TImageList* Images = nullptr;
  int32_t Indent = 19;
  TNotifyEvent OnClick;

  // A node at the top level (Parent nullptr) or below Parent, last.
  TTreeNode* AddChild(TTreeNode* Parent, const std::string& Text);
  int32_t TopCount() const { return static_cast<int32_t>(FRoots.size()); }
  TTreeNode* TopItem(int32_t Index) const { return FRoots.at(static_cast<size_t>(Index)).get(); }
  void Clear();

  TTreeNode* Selected() const { return FSelected; }
  void SetSelected(TTreeNode* Node) { FSelected = Node; }
  // As a user's click on Node (nullptr: on empty space): it becomes the
  // selection, then the click handler runs.
  void ClickNode(TTreeNode* Node);

private:
  std::vector<std::unique_ptr<TTreeNode>> FRoots;
  TTreeNode* FSelected = nullptr;
};

// Plays the user of a modal form: called by ShowModal, it looks at the form
// and clicks, and returns when the form has a modal result.
using TModalDriver = std::function<void(TForm& Form)>;
// Installs the process's modal driver (nullptr: none, so that every modal
// form closes at once with mrCancel, as when nobody is there to answer).
QORVEL_API void SetModalDriver(TModalDriver Driver);

class QORVEL_API TForm : public TComponent {
public:
  explicit TForm(TComponent* Owner = nullptr) : TComponent(Owner) {}
  std::string ClassName() const override { return "TForm"; }

  std::string Caption;
  int32_t ClientWidth = 0, ClientHeight = 0;
  TFormBorderStyle BorderStyle = TFormBorderStyle::bsSizeable;
  bool BorderIcons = true;
  TFormStyle FormStyle = TFormStyle::fsNormal;
  TPosition Position = TPosition::poDesigned;
  TColor Color = TColor::clBtnFace;
  std::string FontName = "MS Sans Serif";
  int32_t FontSize = 8;
  std::string Icon;

  // The controls in creation order.
  const std::vector<TControl*>& Controls() const { return FControls; }
  TControl* FindControl(const std::string& Name) const;

  TModalResult ModalResult() const { return FModalResult; }
  void SetModalResult(TModalResult Value) { FModalResult = Value; }
  // Shows the form modally through the modal driver; the result is the
  // modal result the form was closed with (mrCancel when nothing set one).
  TModalResult ShowModal();
  bool Modal() const { return FModal; }

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  friend class TControl;
  std::vector<TControl*> FControls;
  TModalResult FModalResult = TModalResult::mrNone;
  bool FModal = false;
};

// The application object of a small program: a title, an icon, a main form
// and the end of the run.
class QORVEL_API TApplication {
public:
  std::string Title;
  std::string Icon = "MAINICON";
  TForm* MainForm = nullptr;
  // Lets pending window messages run; headless, it only counts the calls.
  void ProcessMessages() { ++FProcessed; }
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated; }
  int32_t ProcessedMessages() const { return FProcessed; }

private:
  bool FTerminated = false;
  int32_t FProcessed = 0;
};

}  // namespace qorvel
