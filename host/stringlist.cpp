/*
 * Keeps strings with their object pointers in one vector, in insertion order or, once sorted, in
 * the order of CompareStrings. Adding to a sorted list and looking a string up there both go
 * through the binary search in Find, which relies on the items already being in that order.
 * SetSorted establishes the order and Insert refuses to disturb it.
 */
#include "host/stringlist.h"

#include <algorithm>

namespace qorvel {

namespace {
void CheckIndex(int32_t Index, size_t Count) {
  if (Index < 0 || static_cast<size_t>(Index) >= Count)
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}
}  // namespace

const std::string& TStringList::Strings(int32_t Index) const {
  CheckIndex(Index, FItems.size());
  return FItems[static_cast<size_t>(Index)].S;
}

void* TStringList::Objects(int32_t Index) const {
  CheckIndex(Index, FItems.size());
  return FItems[static_cast<size_t>(Index)].Object;
}

void TStringList::SetObject(int32_t Index, void* Object) {
  CheckIndex(Index, FItems.size());
  FItems[static_cast<size_t>(Index)].Object = Object;
}

int32_t TStringList::AddObject(const std::string& S, void* Object) {
  int32_t Index = Count();
  // Index starts at the end for an unsorted list; in a sorted one Find overwrites it with the
  // match or the insertion point.
  if (FSorted && Find(S, Index)) {
    // The existing item keeps its own object; the one passed in is not stored.
    if (FDuplicates == TDuplicates::dupIgnore) return Index;
    if (FDuplicates == TDuplicates::dupError) throw EListError("String list does not allow duplicates");
  }
  InsertItem(Index, S, Object);
  return Index;
}

void TStringList::Insert(int32_t Index, const std::string& S, void* Object) {
  if (FSorted) throw EListError("Operation not allowed on sorted list");
  if (Index < 0 || Index > Count()) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  InsertItem(Index, S, Object);
}

void TStringList::InsertItem(int32_t Index, const std::string& S, void* Object) {
  FItems.insert(FItems.begin() + Index, TItem{S, Object});
}

void TStringList::Delete(int32_t Index) {
  CheckIndex(Index, FItems.size());
  FItems.erase(FItems.begin() + Index);
}

int32_t TStringList::IndexOf(const std::string& S) {
  int32_t Index;
  if (FSorted) return Find(S, Index) ? Index : -1;
  for (size_t I = 0; I < FItems.size(); ++I)
    if (CompareStrings(FItems[I].S, S) == 0) return static_cast<int32_t>(I);
  return -1;
}

void TStringList::SetSorted(bool Value) {
  // Sorts before the flag is set, since Find needs ordered items.
  if (Value && !FSorted) Sort();
  FSorted = Value;
}

bool TStringList::Find(const std::string& S, int32_t& Index) {
  bool Found = false;
  int32_t Lo = 0, Hi = Count() - 1;
  while (Lo <= Hi) {
    int32_t Mid = Lo + (Hi - Lo) / 2;
    int32_t C = CompareStrings(FItems[static_cast<size_t>(Mid)].S, S);
    if (C < 0) {
      Lo = Mid + 1;
    } else {
      Hi = Mid - 1;
      if (C == 0) {
        Found = true;
        // Without accepted duplicates any match will do, and Lo above Hi ends the loop. With
        // dupAccept the search goes on to the left and ends at the first equal item: for a, b, b,
        // b it yields 1.
        if (FDuplicates != TDuplicates::dupAccept) Lo = Mid;
      }
    }
  }
  Index = Lo;
  return Found;
}

void TStringList::Sort() {
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const TItem& A, const TItem& B) { return CompareStrings(A.S, B.S) < 0; });
}

// Folds to upper case, so '_' (95) sorts after every letter. When one string is a prefix of the
// other, the shorter comes first: "ab" precedes "ABC".
int32_t TStringList::CompareStrings(const std::string& A, const std::string& B) const {
  size_t N = std::min(A.size(), B.size());
  for (size_t I = 0; I < N; ++I) {
    unsigned char X = static_cast<unsigned char>(A[I]), Y = static_cast<unsigned char>(B[I]);
    if (X >= 'a' && X <= 'z') X = static_cast<unsigned char>(X - 32);
    if (Y >= 'a' && Y <= 'z') Y = static_cast<unsigned char>(Y - 32);
    if (X != Y) return X < Y ? -1 : 1;
  }
  return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}

}  // namespace qorvel
