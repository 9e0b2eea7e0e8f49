/*
 * Places dataset, database and session nodes in the structure tree by the names their components
 * hold, and rebinds those names when a node is dropped elsewhere. On placement a dataset reads its
 * session and database names, asks FigureQORVELSessionNode for the session node, finds or makes
 * the database node below it and moves there. On a drop the direction turns round: the target's
 * names are written through the access setters, the node moves, and a moved database has its
 * children copy the new session. Names are compared without regard to case throughout the lookups
 * and change checks.
 */
#include "design/structurenodes.h"

#include <memory>

#include "design/registration.h"
#include "foundation/ansicase.h"

namespace qorvel {

namespace {

// Compares byte by byte after upper-casing, so "sales" equals "SALES". The casts keep bytes above
// 127 from being passed as negative values where char is signed.
bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (AnsiUpperChar(static_cast<uint8_t>(A[I])) != AnsiUpperChar(static_cast<uint8_t>(B[I]))) return false;
  return true;
}

// A direct child of Parent of node class T with that unique name.
template <typename T>
T* FindChild(TSprig& Parent, const std::string& Name) {
  // Looks one level down only, and the first match in child order wins if two nodes share a name.
  for (int I = 0; I < Parent.Count(); ++I)
    if (auto* Node = dynamic_cast<T*>(Parent.Items(I)); Node && SameName(Node->UniqueName(), Name)) return Node;
  return nullptr;
}

// Whether Target is a session node of any kind, and the session name that
// a node dropped on it takes (empty for the default session).
bool SessionTarget(TSprig* Target, std::string& Name, bool& IsDefault) {
  // IsDefault is reset on every call, but Name is left as it was when Target is no session node,
  // so callers read it only after a true result.
  IsDefault = false;
  if (auto* S = dynamic_cast<TQORVELSessionSprig*>(Target)) {
    Name = S->TargetSessionName();
    return true;
  }
  if (auto* I = dynamic_cast<TImpliedQORVELSessionSprig*>(Target)) {
    Name = I->FSessionName;
    return true;
  }
  if (dynamic_cast<TDefaultQORVELSessionSprig*>(Target)) {
    Name.clear();
    IsDefault = true;
    return true;
  }
  return false;
}

// A session component without a name is refused: an empty session name means the default session,
// so writing it would bind the database there and not to the node it was dropped on.
bool AcceptsDatabase(TSprig* Target) {
  if (auto* S = dynamic_cast<TQORVELSessionSprig*>(Target)) return !S->TargetSessionName().empty();
  return dynamic_cast<TImpliedQORVELSessionSprig*>(Target) || dynamic_cast<TDefaultQORVELSessionSprig*>(Target);
}

// The new session name of a database (or implied database) dropped on a
// session node; true when the drop changes it.
bool DropSessionName(TSprig* Target, std::string& SessionName, const TQORVELNodeAccess& Access) {
  std::string Name;
  bool IsDefault = false;
  if (!SessionTarget(Target, Name, IsDefault)) return false;
  bool Changed;
  if (IsDefault)
    Changed = !SameName(SessionName, Access.DefaultSession()) || !SessionName.empty();
  else
    Changed = !SameName(SessionName, Name);
  // Assigned even when only the case differs and Changed is false, so the caller's string takes
  // the target's spelling. For an implied database that string is the node's own FSessionName.
  SessionName = Name;
  return Changed;
}

void ReparentChildren(TSprig& Node) {
  for (int I = 0; I < Node.Count(); ++I) Node.Items(I)->Reparent();
}

}  // namespace

// The order of the lookups decides which node wins. With "Remote" and no such component, the first
// two searches fail, the default marker does not match, and the node
// "<ImpliedQORVELSession>.Remote" is found or added. An empty name becomes
// "<DefaultQORVELSession>" and ends at the default node. The tree owns the result; callers get a
// plain pointer.
TSprig* FigureQORVELSessionNode(TSprig& Root, const std::string& SessionName, const TQORVELNodeAccess& Access) {
  const std::string Name = SprigQORVELSessionName(SessionName, Access.DefaultSession());
  TSprig* Node = FindChild<TQORVELSessionSprig>(Root, Name);
  if (!Node) Node = FindChild<TDefaultQORVELSessionSprig>(Root, Name);
  if (!Node && Name == "<DefaultQORVELSession>") Node = Root.Add(std::make_unique<TDefaultQORVELSessionSprig>(Access));
  if (!Node) Node = FindChild<TImpliedQORVELSessionSprig>(Root, SprigQORVELImpliedSessionName(SessionName));
  if (!Node) Node = Root.Add(std::make_unique<TImpliedQORVELSessionSprig>(SessionName));
  return Node;
}

// --- Sessions ---

bool TQORVELSessionSprig::AnyProblems() const { return FAccess.Session(*Item()).empty(); }
std::string TQORVELSessionSprig::UniqueName() const { return FAccess.Session(*Item()); }
std::string TQORVELSessionSprig::Caption() const { return ComposeCaption(FAccess.Session(*Item()), Item()->Name()); }
std::string TQORVELSessionSprig::TargetSessionName() const { return FAccess.Session(*Item()); }

std::string TDefaultQORVELSessionSprig::Caption() const {
  const std::string& Class = FAccess.DefaultSessionClassName;
  // Drops the leading T, so "TQORVELSession" gives "Default <QORVELSession>". The empty check is
  // needed because substr(1) throws on an empty string.
  return ComposeCaption(FAccess.DefaultSession(), Class.empty() ? Class : Class.substr(1));
}

std::string TImpliedQORVELSessionSprig::UniqueName() const { return SprigQORVELImpliedSessionName(FSessionName); }
std::string TImpliedQORVELSessionSprig::Caption() const { return ComposeCaption(FSessionName, "Implied Session"); }

// --- Databases ---

bool TQORVELDatabaseSprig::AnyProblems() const { return FAccess.Database(*Item()).empty(); }
std::string TQORVELDatabaseSprig::UniqueName() const { return FAccess.Database(*Item()); }
std::string TQORVELDatabaseSprig::Caption() const {
  return ComposeCaption(FAccess.Database(*Item()), Item()->Name());
}

bool TQORVELDatabaseSprig::DragOverTo(TSprig* Target) { return AcceptsDatabase(Target); }

bool TQORVELDatabaseSprig::PaletteOverTo(TSprig* Target, const std::string&) { return AcceptsDatabase(Target); }

bool TQORVELDatabaseSprig::DragDropTo(TSprig* Target) {
  if (!AcceptsDatabase(Target)) return false;
  // Starts from the current session name, which DropSessionName compares with the target's before
  // replacing it.
  std::string Name = FAccess.Session(*Item());
  const bool Changed = DropSessionName(Target, Name, FAccess);
  // The component is written before the node moves. If the setter throws, the tree stays as it
  // was, and the children below read the session name only after it has changed.
  if (Changed && FAccess.SetSessionName) FAccess.SetSessionName(*Item(), Name);
  MoveTo(Target);
  ReparentChildren(*this);
  return Changed;
}

void TQORVELDatabaseSprig::FigureParent() {
  MoveTo(FigureQORVELSessionNode(*Root(), FAccess.Session(*Item()), FAccess));
}

std::string TImpliedQORVELDatabaseSprig::UniqueName() const { return SprigQORVELImpliedDatabaseName(FAlias); }
std::string TImpliedQORVELDatabaseSprig::Caption() const { return ComposeCaption(FAlias, "Alias"); }

bool TImpliedQORVELDatabaseSprig::DragOverTo(TSprig* Target) {
  std::string Name;
  bool IsDefault = false;
  return SessionTarget(Target, Name, IsDefault);
}

bool TImpliedQORVELDatabaseSprig::DragDropTo(TSprig* Target) {
  if (!DragOverTo(Target)) return false;
  // There is no component to write to: the new name is stored straight in FSessionName, from which
  // the datasets below take it in Reparent.
  const bool Changed = DropSessionName(Target, FSessionName, FAccess);
  MoveTo(Target);
  ReparentChildren(*this);
  return Changed;
}

void TImpliedQORVELDatabaseSprig::FigureParent() { MoveTo(FigureQORVELSessionNode(*Root(), FSessionName, FAccess)); }

// --- Datasets ---

bool TQORVELDBDataSetSprig::AnyProblems() const {
  return TQORVELDataSetSprig::AnyProblems() || FAccess.Database(*Item()).empty();
}

bool TQORVELDBDataSetSprig::DragOverTo(TSprig* Target) {
  // For a database component the unique name is its database name, so one without a name offers
  // nothing to bind to and is refused.
  if (auto* D = dynamic_cast<TQORVELDatabaseSprig*>(Target)) return !D->UniqueName().empty();
  return dynamic_cast<TImpliedQORVELDatabaseSprig*>(Target) != nullptr;
}

bool TQORVELDBDataSetSprig::PaletteOverTo(TSprig* Target, const std::string&) { return DragOverTo(Target); }

bool TQORVELDBDataSetSprig::DragDropTo(TSprig* Target) {
  if (!DragOverTo(Target)) return false;
  std::string Database, Session;
  if (auto* D = dynamic_cast<TQORVELDatabaseSprig*>(Target)) {
    Database = D->UniqueName();
    Session = D->SessionName();
  } else {
    auto* I = static_cast<TImpliedQORVELDatabaseSprig*>(Target);
    // Takes the bare alias, since the unique name carries the "<ImpliedQORVELDatabase>." prefix
    // and would be no usable database name.
    Database = I->FAlias;
    Session = I->FSessionName;
  }
  bool Changed = false;
  if (!SameName(FAccess.Database(*Item()), Database)) {
    if (FAccess.SetDatabaseName) FAccess.SetDatabaseName(*Item(), Database);
    Changed = true;
  }
  if (!SameName(FAccess.Session(*Item()), Session)) {
    if (FAccess.SetSessionName) FAccess.SetSessionName(*Item(), Session);
    Changed = true;
  }
  MoveTo(Target);
  return Changed;
}

// Runs for each child after its database node was dropped on another session. Only the session
// name follows the parent; the database name stays. Under a parent of another kind nothing is
// written.
void TQORVELDBDataSetSprig::Reparent() {
  std::string Session;
  if (auto* D = dynamic_cast<TQORVELDatabaseSprig*>(Parent()))
    Session = D->SessionName();
  else if (auto* I = dynamic_cast<TImpliedQORVELDatabaseSprig*>(Parent()))
    Session = I->FSessionName;
  else
    return;
  if (!SameName(FAccess.Session(*Item()), Session) && FAccess.SetSessionName) FAccess.SetSessionName(*Item(), Session);
}

void TQORVELDBDataSetSprig::FigureParent() {
  const std::string Session = FAccess.Session(*Item()), Database = FAccess.Database(*Item());
  TSprig* SessionNode = FigureQORVELSessionNode(*Root(), Session, FAccess);
  // Searches under this dataset's session only, so a database of the same name in another session
  // is not taken. A database node must already sit under its session to be found; otherwise an
  // implied node is made in its place.
  TSprig* DatabaseNode = FindChild<TQORVELDatabaseSprig>(*SessionNode, Database);
  if (!DatabaseNode)
    DatabaseNode = FindChild<TImpliedQORVELDatabaseSprig>(*SessionNode, SprigQORVELImpliedDatabaseName(Database));
  // Datasets that name the same undeclared database share one implied node, because the search
  // above finds the one added for the first of them.
  if (!DatabaseNode)
    DatabaseNode = SessionNode->Add(std::make_unique<TImpliedQORVELDatabaseSprig>(Session, Database, FAccess));
  MoveTo(DatabaseNode);
}

bool TQORVELTableSprig::AnyProblems() const {
  return TQORVELDBDataSetSprig::AnyProblems() || Access().Table(*Item()).empty();
}

std::string TQORVELTableSprig::Caption() const { return ComposeCaption(Access().Table(*Item()), Item()->Name()); }

bool TQORVELQuerySprig::AnyProblems() const {
  // A registration that fills no Problems entry adds no problem of its own; the check guards
  // against calling an empty std::function, which throws.
  return TQORVELDBDataSetSprig::AnyProblems() || (Access().Problems && Access().Problems(*Item()));
}

}  // namespace qorvel
