/*
 * Builds and searches the node tree. Each parent owns its children through unique_ptr while a
 * child keeps a plain pointer back, so attaching goes through Add, which sets both sides together.
 * MoveTo detaches a node and hands it to Add, and FigureParent uses it to bring a node directly
 * under the root.
 */
#include "host/sprigs.h"

#include <algorithm>
#include <utility>

namespace qorvel {

namespace {

bool SameTextAscii(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    auto Up = [](unsigned char C) { return C >= 'a' && C <= 'z' ? C - 32 : C; };
    if (Up(static_cast<unsigned char>(A[I])) != Up(static_cast<unsigned char>(B[I]))) return false;
  }
  return true;
}

}  // namespace

std::string ComposeCaption(const std::string& Name, const std::string& Kind) {
  if (Kind.empty()) return Name;
  if (Name.empty()) return "<" + Kind + ">";
  return Name + " <" + Kind + ">";
}

void TSprig::FigureParent() {
  TSprig* R = Root();
  if (R != this && FParent != R) MoveTo(R);
}

TSprig* TSprig::Add(std::unique_ptr<TSprig> Child) {
  Child->FParent = this;
  FChildren.push_back(std::move(Child));
  return FChildren.back().get();
}

bool TSprig::MoveTo(TSprig* NewParent) {
  if (!FParent || !NewParent) return false;
  if (NewParent == FParent) return true;
  // Walking up from NewParent meets this node if the target is the node itself or lies below it;
  // such a move would cut the subtree off in a cycle.
  for (TSprig* P = NewParent; P; P = P->FParent)
    if (P == this) return false;  // never below itself
  auto& Siblings = FParent->FChildren;
  auto It = std::find_if(Siblings.begin(), Siblings.end(), [this](const auto& C) { return C.get() == this; });
  // Ownership is taken out before the erase, which would otherwise destroy this node and its
  // subtree.
  std::unique_ptr<TSprig> Self = std::move(*It);
  Siblings.erase(It);
  NewParent->Add(std::move(Self));
  return true;
}

TSprig* TSprig::Find(const std::string& Name, bool Recurse) const {
  for (const auto& C : FChildren) {
    if (SameTextAscii(C->UniqueName(), Name)) return C.get();
    // Depth first: a child's whole subtree is searched before its next sibling.
    if (Recurse)
      if (TSprig* Below = C->Find(Name, true)) return Below;
  }
  return nullptr;
}

TSprig* TSprig::Root() {
  TSprig* S = this;
  while (S->FParent) S = S->FParent;
  return S;
}

// Returns a reference to the static pointer, so the host installs its check by assigning to the
// call's result.
bool (*&TDataSetSprig::DataSetCheck())(const TComponent&) {
  static bool (*Check)(const TComponent&) = nullptr;
  return Check;
}

bool TDataSetSprig::AnyProblems() const {
  bool (*Check)(const TComponent&) = DataSetCheck();
  return Item() && Check && Check(*Item());
}

}  // namespace qorvel
