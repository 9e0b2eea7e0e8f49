/*
 * Keeps both sides of a membership in step: the list's pointer to the item and the item's pointer
 * back. Joining, leaving and changing collections go through SetCollection, which the item's
 * constructor and destructor also use, so deleting an item takes it off its list. Changes lead to
 * Update, held back while FUpdateCount is above zero.
 */
#include "host/collection.h"

#include <algorithm>

namespace qorvel {

namespace {

[[noreturn]] void IndexError(int Index) {
  throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

}  // namespace

// Outside update brackets, joining runs Update before a derived item's own constructor body, so an
// override must not rely on the derived part yet.
TCollectionItem::TCollectionItem(TCollection* Collection) { SetCollection(Collection); }

TCollectionItem::~TCollectionItem() { SetCollection(nullptr); }

void TCollectionItem::SetCollection(TCollection* Value) {
  if (Value == FCollection) return;
  if (FCollection) FCollection->RemoveItem(this);
  if (Value) Value->InsertItem(this);
}

int TCollectionItem::Index() const {
  if (!FCollection) return -1;
  const auto& Items = FCollection->FItems;
  return static_cast<int>(std::find(Items.begin(), Items.end(), this) - Items.begin());
}

void TCollectionItem::SetIndex(int Value) {
  const int Current = Index();
  if (Current < 0 || Current == Value) return;
  auto& Items = FCollection->FItems;
  if (Value < 0 || Value >= static_cast<int>(Items.size())) IndexError(Value);
  Items.erase(Items.begin() + Current);
  // Value is the final position, counted after the erase: in A B C D, moving A to 2 gives B C A D.
  Items.insert(Items.begin() + Value, this);
  Changed(true);
}

void TCollectionItem::Changed(bool AllItems) {
  if (FCollection && FCollection->FUpdateCount == 0) FCollection->Update(AllItems ? nullptr : this);
}

TCollection::TCollection(TItemFactory Factory) : FFactory(std::move(Factory)) {}

TCollection::~TCollection() {
  FUpdateCount = 1;  // no Update calls from a collection going away
  Clear();
}

TCollectionItem* TCollection::Items(int Index) const {
  if (Index < 0 || Index >= Count()) IndexError(Index);
  return FItems[static_cast<size_t>(Index)];
}

TCollectionItem* TCollection::Add() { return FFactory(this); }

TCollectionItem* TCollection::Insert(int Index) {
  if (Index < 0 || Index > Count()) IndexError(Index);
  TCollectionItem* Item = Add();
  Item->SetIndex(Index);
  return Item;
}

void TCollection::Delete(int Index) { delete Items(Index); }

void TCollection::Clear() {
  if (FItems.empty()) return;
  // Each delete shortens FItems through RemoveItem, which ends the loop; the bracket merges the
  // notifications into one.
  BeginUpdate();
  while (!FItems.empty()) delete FItems.back();
  EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int ID) const {
  for (TCollectionItem* Item : FItems)
    if (Item->FID == ID) return Item;
  return nullptr;
}

void TCollection::EndUpdate() {
  if (FUpdateCount > 0 && --FUpdateCount == 0) Changed();
}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

void TCollection::Assign(const TPersistent& Source) {
  const auto* From = dynamic_cast<const TCollection*>(&Source);
  if (!From) {
    TPersistent::Assign(Source);
    return;
  }
  // Clearing below would empty the source too.
  if (From == this) return;
  BeginUpdate();
  try {
    Clear();
    for (TCollectionItem* Item : From->FItems) Add()->Assign(*Item);
  } catch (...) {
    // Otherwise the count would stay raised and silence Update for good. Items already copied
    // remain.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::InsertItem(TCollectionItem* Item) {
  FItems.push_back(Item);
  Item->FCollection = this;
  // A number is not reused after a removal, and an item moving to another collection gets a new
  // one there.
  Item->FID = FNextID++;
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* Item) {
  FItems.erase(std::remove(FItems.begin(), FItems.end(), Item), FItems.end());
  Item->FCollection = nullptr;
  Changed();
}

}  // namespace qorvel
