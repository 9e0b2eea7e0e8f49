// Structure-view nodes of the design host: a tree under one root, each node
// standing for a component (a component node) or for something no
// component declares (a transient node), looked up by unique name.
#pragma once

#include "host/export.h"
#include <memory>
#include <string>
#include <vector>

#include "host/component.h"

namespace qorvel {

// The host's caption composer: a name with the kind of thing it names.
QORVEL_API std::string ComposeCaption(const std::string& Name, const std::string& Kind);

class QORVEL_API TSprig {
public:
  explicit TSprig(TComponent* Item = nullptr) : FItem(Item) {}
  virtual ~TSprig() = default;
  TSprig(const TSprig&) = delete;
  TSprig& operator=(const TSprig&) = delete;

  TComponent* Item() const { return FItem; }
  TSprig* Parent() const { return FParent; }
  int Count() const { return static_cast<int>(FChildren.size()); }
  TSprig* Items(int Index) const { return FChildren.at(static_cast<size_t>(Index)).get(); }

  // The name lookups use: the component's name by default.
  virtual std::string UniqueName() const { return FItem ? FItem->Name() : std::string(); }
  virtual std::string Name() const { return UniqueName(); }
  virtual std::string Caption() const { return Name(); }
  virtual bool AnyProblems() const { return false; }
  virtual std::string ItemClass() const { return FItem ? FItem->ClassName() : std::string(); }
  // Whether the node may be dropped on Target, and the drop itself (true
  // when it changed anything).
  virtual bool DragOverTo(TSprig* /*Target*/) { return false; }
  virtual bool DragDropTo(TSprig* /*Target*/) { return false; }
  // Whether the palette may drop a new component of ClassName on this node.
  virtual bool PaletteOverTo(TSprig* /*Target*/, const std::string& /*ClassName*/) { return false; }
  // Puts the node where it belongs under the root (the root by default).
  virtual void FigureParent();
  // Called when the developer moved the node under another parent, so that
  // its item can follow the move.
  virtual void Reparent() {}

  // Adds a child and returns it.
  TSprig* Add(std::unique_ptr<TSprig> Child);
  // Moves this node under NewParent; refused (false) for a node below this
  // one. Only the tree changes: the item is not told.
  bool MoveTo(TSprig* NewParent);
  // A child by unique name (letter case ignored), searching the whole
  // subtree when Recurse is set.
  TSprig* Find(const std::string& UniqueName, bool Recurse = false) const;
  TSprig* Root();

private:
  TComponent* FItem;
  TSprig* FParent = nullptr;
  std::vector<std::unique_ptr<TSprig>> FChildren;
};

class QORVEL_API TRootSprig : public TSprig {
public:
  TRootSprig() = default;
  std::string UniqueName() const override { return "<Root>"; }
};

class QORVEL_API TComponentSprig : public TSprig {
public:
  using TSprig::TSprig;
};

// A node without a component; it names itself.
class QORVEL_API TTransientSprig : public TSprig {
public:
  TTransientSprig() : TSprig(nullptr) {}
};

// A dataset's node; the host's own dataset check is a hook that a host that
// knows datasets sets (none: no problem).
class QORVEL_API TDataSetSprig : public TComponentSprig {
public:
  using TComponentSprig::TComponentSprig;
  bool AnyProblems() const override;
  static bool (*&DataSetCheck())(const TComponent& DataSet);
};

}  // namespace qorvel
