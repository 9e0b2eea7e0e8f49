/*
 * Manages two kinds of links between components: ownership, where deleting the owner deletes the
 * owned, and free notification, where one is told of another's end. Both are recorded on both
 * sides, so whichever object goes first can remove itself from the other. The destructor settles
 * the notification links, then the owned components, then its own owner. Assignment between
 * persistent objects is handed to the source's AssignTo.
 */
#include "host/component.h"

#include <algorithm>
#include <cctype>

namespace qorvel {

namespace {

bool SameText(const std::string& A, const std::string& B) {
  // Sizes are compared first, because this form of std::equal would read past the end of a shorter
  // B.
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
         });
}

bool IsValidIdent(const std::string& S) {
  if (S.empty() || !(std::isalpha(static_cast<unsigned char>(S[0])) || S[0] == '_')) return false;
  return std::all_of(S.begin(), S.end(), [](char C) { return std::isalnum(static_cast<unsigned char>(C)) || C == '_'; });
}

void Erase(std::vector<TComponent*>& List, TComponent* C) {
  List.erase(std::remove(List.begin(), List.end(), C), List.end());
}

}  // namespace

// The source does the copying, so a class can support a new destination by overriding AssignTo
// alone.
void TPersistent::Assign(const TPersistent& Source) { Source.AssignTo(*this); }

void TPersistent::AssignTo(TPersistent& Dest) const {
  throw EConvertError("Cannot assign a " + ClassName() + " to a " + Dest.ClassName());
}

TComponent::TComponent(TComponent* Owner) {
  if (Owner) Owner->Insert(this);
}

TComponent::~TComponent() {
  FComponentState |= csDestroying;
  // Everyone who asked is told first, then the owned components go.
  while (!FFreeNotifies.empty()) {
    TComponent* C = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    // The back link goes before the call, so that C does not later notify an object already
    // destroyed.
    Erase(C->FFreeNotifies, this);
    C->Notification(this, TOperation::opRemove);
  }
  while (!FComponents.empty()) delete FComponents.back();
  // For an owned component this also ends the loop in its owner's destructor, as Remove takes it
  // off FComponents.
  if (FOwner) FOwner->Remove(this);
}

void TComponent::Insert(TComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  // Design mode is inherited on joining; SetDesigning passes it on to the components owned further
  // down.
  if (Designing()) AComponent->SetDesigning(true);
  Notification(AComponent, TOperation::opInsert);
}

void TComponent::Remove(TComponent* AComponent) {
  Notification(AComponent, TOperation::opRemove);
  Erase(FComponents, AComponent);
  AComponent->FOwner = nullptr;
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove) Erase(FFreeNotifies, AComponent);
}

TComponent* TComponent::FindComponent(const std::string& Name) const {
  if (Name.empty()) return nullptr;
  for (TComponent* C : FComponents)
    if (SameText(C->FName, Name)) return C;
  return nullptr;
}

void TComponent::SetName(const std::string& NewName) {
  if (NewName == FName) return;
  if (!NewName.empty() && !IsValidIdent(NewName))
    throw EComponentError("'" + NewName + "' is not a valid component name");
  if (FOwner) {
    // An empty name finds nothing, so many components may be unnamed. Finding this component
    // itself is allowed, which lets "Query1" become "QUERY1".
    TComponent* Other = FOwner->FindComponent(NewName);
    if (Other && Other != this) throw EComponentError("A component named " + NewName + " already exists");
  }
  FName = NewName;
}

void TComponent::SetDesigning(bool Value) {
  if (Value) FComponentState |= csDesigning;
  else FComponentState &= static_cast<uint8_t>(~csDesigning);
  for (TComponent* C : FComponents) C->SetDesigning(Value);
}

void TComponent::EndLoading() {
  // Cleared first, so that Loading() is already false inside Loaded.
  FComponentState &= static_cast<uint8_t>(~csLoading);
  Loaded();
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  // The link is made in both directions and each side is entered once, so a repeated request does
  // not cause a second notification. Either component is told when the other goes.
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
      AComponent->FFreeNotifies.end())
    AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  Erase(FFreeNotifies, AComponent);
  Erase(AComponent->FFreeNotifies, this);
}

}  // namespace qorvel
