// The host framework's collections: an owned, ordered list of items of one
// kind that a component publishes as one property (parameters, function
// declarations, field and index definitions). Items know their collection,
// their position and a stable ID; the collection makes its items through a
// factory so that Add always gives the collection's own item class.
#pragma once

#include "host/export.h"
#include <functional>
#include <string>
#include <vector>

#include "host/component.h"

namespace qorvel {

class TCollection;

class QORVEL_API TCollectionItem : public TPersistent {
public:
  // Joins Collection (at its end) when one is given.
  explicit TCollectionItem(TCollection* Collection = nullptr);
  ~TCollectionItem() override;
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;

  std::string ClassName() const override { return "TCollectionItem"; }

  TCollection* Collection() const { return FCollection; }
  // Moves the item to another collection (or out of any, with nullptr).
  void SetCollection(TCollection* Value);
  int Index() const;
  // Moves the item within its collection; an index out of range raises
  // EListError.
  void SetIndex(int Value);
  int ID() const { return FID; }
  // The text an editor lists the item by: the class name unless overridden.
  virtual std::string DisplayName() const { return ClassName(); }

protected:
  // The item's properties changed: tells the collection.
  void Changed(bool AllItems);

private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

class QORVEL_API TCollection : public TPersistent {
public:
  using TItemFactory = std::function<TCollectionItem*(TCollection*)>;

  // Factory makes one item that has joined the collection given to it.
  explicit TCollection(TItemFactory Factory);
  // Frees every item.
  ~TCollection() override;
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  std::string ClassName() const override { return "TCollection"; }

  int Count() const { return static_cast<int>(FItems.size()); }
  // EListError for an index out of range.
  TCollectionItem* Items(int Index) const;
  TCollectionItem* Add();
  TCollectionItem* Insert(int Index);
  void Delete(int Index);
  void Clear();
  TCollectionItem* FindItemID(int ID) const;

  // Update brackets: Update(nullptr) runs once when the outermost ends.
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  // From another collection: its items are copied one by one through the
  // items' own Assign, replacing the current ones.
  void Assign(const TPersistent& Source) override;

protected:
  // An item changed (nullptr: the whole list). Not called inside update
  // brackets.
  virtual void Update(TCollectionItem* /*Item*/) {}
  void Changed();

private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* Item);
  void RemoveItem(TCollectionItem* Item);

  TItemFactory FFactory;
  std::vector<TCollectionItem*> FItems;
  int FNextID = 0;
  int FUpdateCount = 0;
};

}  // namespace qorvel
