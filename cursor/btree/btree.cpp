/*
 * Searches and audits one index's B-tree over pages taken from the table. Find goes down a single
 * path from the root to a leaf, keeps the page and entry of each level for later path queries, and
 * raises the corruption error when a page number, type or depth cannot be right. Check goes level
 * by level instead: each level yields the pages, separators and counts expected of the next, and
 * the first mismatch is reported as text. Pages sit in TTakenPage while in use, so an exception
 * gives them back too.
 */
#include "cursor/btree/btree.h"

#include <cstring>
#include <exception>
#include <string>
#include <unordered_set>

#include "engine/errors.h"
#include "storage/datatable.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

std::string PageText(int32_t Page) { return "page " + std::to_string(Page) + ": "; }

// A page taken from the table, given back in every case.
class TTakenPage {
public:
  TTakenPage(TDataTable& Table, TPage* Page) : FTable(Table), FPage(Page) {}
  ~TTakenPage() {
    if (FPage != nullptr) FTable.PutPage(FPage);
  }
  TTakenPage(const TTakenPage&) = delete;
  TTakenPage& operator=(const TTakenPage&) = delete;
  TPage* operator->() const { return FPage; }
  TPage& operator*() const { return *FPage; }
  // Gives this page back and holds Page instead.
  void Replace(TPage* Page) {
    // FPage is switched before the old page goes back, so an exception from PutPage cannot make
    // the destructor give the old page back again. The new page is taken by the caller beforehand,
    // so parent and child are briefly held together.
    TPage* Old = FPage;
    FPage = Page;
    if (Old != nullptr) FTable.PutPage(Old);
  }

private:
  TDataTable& FTable;
  TPage* FPage;
};

}  // namespace

void TBTree::RaiseCorrupt() const { FTable.IndexFile().RaiseTableError(QORVEL_INDEXCORRUPT); }

TPage* TBTree::TakePage(int32_t Number) const {
  // Numbers run from 1 to the pages in use, so a bad child number is stopped before it is fetched.
  if (Number < 1 || Number > FTable.GetPhysicalPagesUsed()) RaiseCorrupt();
  TPage* Page = nullptr;
  if (!FTable.GetPage(nullptr, FIndexPos, Number, Page) || Page == nullptr) RaiseCorrupt();
  return Page;
}

TEntrySearch TBTree::SearchPage(const TPage& Page, const uint8_t* Key, uint16_t Length) const {
  // A page without keys has no entry to search or follow, so it counts as damage even when it is
  // the root.
  const int32_t Count = Page.GetNumberOfKeys();
  if (Count == 0) RaiseCorrupt();
  // The last entry checked to lie within the page: the search reads the
  // ones before it unchecked.
  const_cast<TPage&>(Page).GetKey(Count);
  return SearchEntries(Page, FComparator, Key, Length, 1, Count);
}

bool TBTree::Find(const uint8_t* Key, uint16_t Length) {
  FPathLevels = 0;
  const int32_t Root = RootPageNumber();
  if (Root == 0) return false;
  TTakenPage Page(FTable, TakePage(Root));
  const uint8_t RootType = Page->GetPageType();
  if (RootType != PageTypeRoot && RootType != PageTypeRootLeaf) RaiseCorrupt();
  for (;;) {
    const TEntrySearch Found = SearchPage(*Page, Key, Length);
    // Entry 0 means the key is below every entry, and the way down is then the first child. With
    // separators 10, 20 and 30, key 25 takes entry 2 and key 5 takes entry 1.
    const int32_t Entry = Found.Entry == 0 ? 1 : Found.Entry;
    FPathPages[FPathLevels] = Page->Number();
    FPathEntries[FPathLevels] = Entry;
    ++FPathLevels;
    // Only the leaf's answer counts; an equal separator on an interior page merely shows the way
    // down.
    if (Page->IsLeaf()) return Found.Equal;
    // Levels below the deepest one an index can have: a damaged tree (a
    // cycle back down the tree shows as one).
    if (FPathLevels >= BTreeMaxLevels) RaiseCorrupt();
    Page.Replace(TakePage(Page->GetRecordNumber(Entry)));
    const uint8_t Type = Page->GetPageType();
    if (Type != PageTypeInterior && Type != PageTypeLeaf) RaiseCorrupt();
  }
}

TBTreeCheck TBTree::Check(std::vector<std::pair<std::vector<uint8_t>, int32_t>>* Entries) const {
  if (Entries == nullptr) return Check(TBTreeLeafVisitor());
  Entries->clear();
  const uint16_t K = FKeySize;
  // Key points into the page being walked, so its bytes are copied out. After a fault Entries
  // keeps what was collected up to it.
  return Check([&](const uint8_t* Key, int32_t Number) { Entries->emplace_back(std::vector<uint8_t>(Key, Key + K), Number); });
}

TBTreeCheck TBTree::Check(const TBTreeLeafVisitor& Visit) const {
  // What a parent claims about a child that has not been read yet. The root has no parent, so its
  // empty FirstKey and Count of -1 switch those two comparisons off.
  struct TExpected {
    int32_t Page;
    std::vector<uint8_t> FirstKey;  // empty for the root
    int32_t Count;
  };
  TBTreeCheck Result;
  const uint16_t K = FKeySize;
  const int32_t Root = RootPageNumber();
  // An empty index is sound, with zero keys, levels and pages.
  if (Root == 0) return Result;
  const int32_t Used = FTable.GetPhysicalPagesUsed();
  // The root is in the set from the start, so a child number leading back to it is caught like any
  // other repeat.
  std::unordered_set<int32_t> Seen{Root};
  std::vector<TExpected> Level{{Root, {}, -1}};
  std::vector<uint8_t> Previous;
  try {
    for (int32_t Depth = 1;; ++Depth) {
      if (Depth > BTreeMaxLevels) {
        Result.Fault = "more than " + std::to_string(BTreeMaxLevels) + " levels";
        return Result;
      }
      Result.Levels = Depth;
      std::vector<TExpected> Next;
      bool LeafLevel = false;
      // Order is checked across page borders, but only within one level. The next level begins
      // again at the lowest key, which would look out of order against the last key of the level
      // above.
      Previous.clear();
      int32_t LeftOfThis = 0;
      for (size_t I = 0; I < Level.size(); ++I) {
        const TExpected& E = Level[I];
        if (E.Page < 1 || E.Page > Used) {
          Result.Fault = PageText(E.Page) + "outside the index file";
          return Result;
        }
        ++Result.PageCount;
        TPage* Taken = nullptr;
        if (!FTable.GetPage(nullptr, FIndexPos, E.Page, Taken) || Taken == nullptr) {
          Result.Fault = PageText(E.Page) + "could not be read";
          return Result;
        }
        const TTakenPage P(FTable, Taken);
        const uint8_t Type = P->GetPageType();
        const bool IsRoot = Depth == 1;
        const bool Leaf = P->IsLeaf();
        const bool TypeOk = IsRoot ? (Type == PageTypeRoot || Type == PageTypeRootLeaf)
                                   : (Type == PageTypeInterior || Type == PageTypeLeaf);
        if (!TypeOk) {
          Result.Fault = PageText(E.Page) + "type " + std::to_string(Type) + " at level " + std::to_string(Depth);
          return Result;
        }
        // The first page decides what the level is, and the others must agree, so that all leaves
        // lie at one depth.
        if (I == 0) LeafLevel = Leaf;
        if (Leaf != LeafLevel) {
          Result.Fault = PageText(E.Page) + "leaves and interior pages on one level";
          return Result;
        }
        const int32_t N = P->GetNumberOfKeys();
        if (N == 0) {
          Result.Fault = PageText(E.Page) + "no keys";
          return Result;
        }
        if (P->PageDataOverflowed()) {
          Result.Fault = PageText(E.Page) + "holds more than fits";
          return Result;
        }
        if (P->GetLeftNumber() != LeftOfThis) {
          Result.Fault = PageText(E.Page) + "left neighbour " + std::to_string(P->GetLeftNumber()) + ", expected " +
                         std::to_string(LeftOfThis);
          return Result;
        }
        // The neighbours follow from the order of the parents' entries. On a level of pages 4, 9
        // and 7, page 9 must name 4 and 7, and page 7 must name 0 on its right.
        const int32_t RightExpected = I + 1 < Level.size() ? Level[I + 1].Page : 0;
        if (P->GetRightNumber() != RightExpected) {
          Result.Fault = PageText(E.Page) + "right neighbour " + std::to_string(P->GetRightNumber()) +
                         ", expected " + std::to_string(RightExpected);
          return Result;
        }
        LeftOfThis = E.Page;
        if (!E.FirstKey.empty() && std::memcmp(E.FirstKey.data(), P->GetKey(1), K) != 0) {
          Result.Fault = PageText(E.Page) + "first key differs from its separator";
          return Result;
        }
        // Counts are compared only when the index keeps them: a parent entry that counts 120 keys
        // needs a child whose own total is 120.
        if (FStatistics && E.Count >= 0 && P->GetTotalLowerKeyCount() != E.Count) {
          Result.Fault = PageText(E.Page) + "holds " + std::to_string(P->GetTotalLowerKeyCount()) +
                         " keys below it, its parent counts " + std::to_string(E.Count);
          return Result;
        }
        for (int32_t J = 1; J <= N; ++J) {
          const uint8_t* Key = P->GetKey(J);
          // Equal keys are a fault as well, since whole keys of K bytes must strictly rise.
          if (!Previous.empty() && FComparator.Compare(Previous.data(), Key, K) >= 0) {
            Result.Fault = PageText(E.Page) + "entry " + std::to_string(J) + " out of order";
            return Result;
          }
          Previous.assign(Key, Key + K);
          if (Leaf) {
            ++Result.KeyCount;
            if (Visit) Visit(Key, P->GetRecordNumber(J));
          } else {
            const int32_t Child = P->GetRecordNumber(J);
            // Noted when the child is queued, before it is read, so a cycle or a shared child ends
            // the walk at once.
            if (!Seen.insert(Child).second) {
              Result.Fault = PageText(Child) + "reached more than once";
              return Result;
            }
            // Previous was just set to this entry's key, which is the separator the child's first
            // key must equal.
            Next.push_back({Child, Previous, P->GetLowerKeyCount(J)});
          }
        }
      }
      if (LeafLevel) return Result;
      Level = std::move(Next);
    }
  } catch (const std::exception& Error) {
    // Errors raised while pages are read become the fault, and so does a std::exception thrown by
    // Visit. The counts keep what was reached until then.
    Result.Fault = Error.what();
  }
  return Result;
}

}  // namespace qorvel
