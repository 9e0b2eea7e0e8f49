// Structure-view nodes for the components: datasets grouped under their
// database and session, with transient nodes for the default session and
// for sessions and databases that are named but that no component
// declares; and the drag-and-drop rules that rebind them.
#pragma once

#include <functional>
#include <string>

#include "host/sprigs.h"

namespace qorvel {

// How the nodes read and write a component's names. A class's
// registration fills the entries that apply to it; an empty one reads as
// an empty name and ignores writes.
struct TQORVELNodeAccess {
  std::function<std::string(const TComponent&)> SessionName;
  std::function<void(TComponent&, const std::string&)> SetSessionName;
  std::function<std::string(const TComponent&)> DatabaseName;
  std::function<void(TComponent&, const std::string&)> SetDatabaseName;
  std::function<std::string(const TComponent&)> TableName;
  // The class's own problems (an update SQL object without SQL texts, a
  // query without SQL lines).
  std::function<bool(const TComponent&)> Problems;
  // The default session's SessionName and its class.
  std::function<std::string()> DefaultSessionName = [] { return std::string("Default"); };
  std::string DefaultSessionClassName = "TQORVELSession";

  std::string Session(const TComponent& C) const { return SessionName ? SessionName(C) : std::string(); }
  std::string Database(const TComponent& C) const { return DatabaseName ? DatabaseName(C) : std::string(); }
  std::string Table(const TComponent& C) const { return TableName ? TableName(C) : std::string(); }
  std::string DefaultSession() const { return DefaultSessionName ? DefaultSessionName() : std::string(); }
};

// The session node under Root for SessionName: a session component's node,
// else the default session's (made when missing), else an implied one
// (found or made).
TSprig* FigureQORVELSessionNode(TSprig& Root, const std::string& SessionName, const TQORVELNodeAccess& Access);

class TQORVELSessionSprig : public TComponentSprig {
public:
  TQORVELSessionSprig(TComponent* Item, TQORVELNodeAccess Access) : TComponentSprig(Item), FAccess(std::move(Access)) {}
  bool AnyProblems() const override;
  std::string UniqueName() const override;
  std::string Caption() const override;
  // The session's name as nodes moved here take it.
  std::string TargetSessionName() const;

private:
  TQORVELNodeAccess FAccess;
};

class TDefaultQORVELSessionSprig : public TTransientSprig {
public:
  explicit TDefaultQORVELSessionSprig(TQORVELNodeAccess Access) : FAccess(std::move(Access)) {}
  std::string UniqueName() const override { return "<DefaultQORVELSession>"; }
  std::string ItemClass() const override { return FAccess.DefaultSessionClassName; }
  std::string Caption() const override;

private:
  TQORVELNodeAccess FAccess;
};

class TImpliedQORVELSessionSprig : public TTransientSprig {
public:
  explicit TImpliedQORVELSessionSprig(std::string SessionName) : FSessionName(std::move(SessionName)) {}
  std::string UniqueName() const override;
  std::string ItemClass() const override { return "TQORVELSession"; }
  std::string Caption() const override;
  std::string FSessionName;
};

// Shared by the database node and the implied database node: dropped on a
// session node, the database takes that session's name.
class TQORVELDatabaseSprig : public TComponentSprig {
public:
  TQORVELDatabaseSprig(TComponent* Item, TQORVELNodeAccess Access) : TComponentSprig(Item), FAccess(std::move(Access)) {}
  bool AnyProblems() const override;
  std::string UniqueName() const override;
  std::string Caption() const override;
  bool DragOverTo(TSprig* Target) override;
  bool DragDropTo(TSprig* Target) override;
  bool PaletteOverTo(TSprig* Target, const std::string& ClassName) override;
  void FigureParent() override;

  std::string SessionName() const { return FAccess.Session(*Item()); }

private:
  TQORVELNodeAccess FAccess;
};

class TImpliedQORVELDatabaseSprig : public TTransientSprig {
public:
  TImpliedQORVELDatabaseSprig(std::string SessionName, std::string Alias, TQORVELNodeAccess Access)
      : FSessionName(std::move(SessionName)), FAlias(std::move(Alias)), FAccess(std::move(Access)) {}
  std::string UniqueName() const override;
  bool AnyProblems() const override { return FAlias.empty(); }
  std::string ItemClass() const override { return "TQORVELDatabase"; }
  std::string Caption() const override;
  bool DragOverTo(TSprig* Target) override;
  bool DragDropTo(TSprig* Target) override;
  void FigureParent() override;

  std::string FSessionName;
  std::string FAlias;

private:
  TQORVELNodeAccess FAccess;
};

class TQORVELUpdateSQLSprig : public TComponentSprig {
public:
  TQORVELUpdateSQLSprig(TComponent* Item, TQORVELNodeAccess Access) : TComponentSprig(Item), FAccess(std::move(Access)) {}
  bool AnyProblems() const override { return FAccess.Problems && FAccess.Problems(*Item()); }

private:
  TQORVELNodeAccess FAccess;
};

class TQORVELDataSetSprig : public TDataSetSprig {
public:
  using TDataSetSprig::TDataSetSprig;
};

// A dataset bound by session and database name.
class TQORVELDBDataSetSprig : public TQORVELDataSetSprig {
public:
  TQORVELDBDataSetSprig(TComponent* Item, TQORVELNodeAccess Access)
      : TQORVELDataSetSprig(Item), FAccess(std::move(Access)) {}
  bool AnyProblems() const override;
  bool DragOverTo(TSprig* Target) override;
  bool DragDropTo(TSprig* Target) override;
  bool PaletteOverTo(TSprig* Target, const std::string& ClassName) override;
  void Reparent() override;
  void FigureParent() override;

protected:
  const TQORVELNodeAccess& Access() const { return FAccess; }

private:
  TQORVELNodeAccess FAccess;
};

class TQORVELTableSprig : public TQORVELDBDataSetSprig {
public:
  using TQORVELDBDataSetSprig::TQORVELDBDataSetSprig;
  bool AnyProblems() const override;
  std::string Caption() const override;
};

class TQORVELQuerySprig : public TQORVELDBDataSetSprig {
public:
  using TQORVELDBDataSetSprig::TQORVELDBDataSetSprig;
  bool AnyProblems() const override;
};

}  // namespace qorvel
