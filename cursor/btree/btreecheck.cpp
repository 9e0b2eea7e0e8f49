#include "cursor/btree/btreecheck.h"

#include <cstring>
#include <exception>
#include <unordered_set>

#include "cursor/datacursor.h"

namespace qorvel {

namespace {

struct TExpected {
  int32_t Page;
  std::vector<uint8_t> FirstKey;  // empty for the root
  int32_t Count;
};

std::string PageText(int32_t Page) { return "page " + std::to_string(Page) + ": "; }

}  // namespace

TBTreeCheck CheckBTree(TDataCursor& Cursor, std::vector<std::pair<std::vector<uint8_t>, int32_t>>* Entries) {
  TBTreeCheck Result;
  if (Entries != nullptr) Entries->clear();
  const uint16_t K = Cursor.KeySize();
  const int32_t Root = Cursor.GetRootPageNumber();
  if (Root == 0) return Result;
  const int32_t Used = Cursor.DataTable()->GetPhysicalPagesUsed();
  const bool Statistics = !Cursor.NoKeyStatistics();
  std::unordered_set<int32_t> Seen{Root};
  std::vector<TExpected> Level{{Root, {}, -1}};
  std::vector<uint8_t> Previous;
  try {
    for (int32_t Depth = 1;; ++Depth) {
      if (Depth > MaxIndexLevels) {
        Result.Fault = "more than " + std::to_string(MaxIndexLevels) + " levels";
        return Result;
      }
      Result.Levels = Depth;
      std::vector<TExpected> Next;
      bool LeafLevel = false;
      Previous.clear();
      int32_t LeftOfThis = 0;
      for (size_t I = 0; I < Level.size(); ++I) {
        const TExpected& E = Level[I];
        if (E.Page < 1 || E.Page > Used) {
          Result.Fault = PageText(E.Page) + "outside the index file";
          return Result;
        }
        ++Result.PageCount;
        TPage* P = nullptr;
        if (!Cursor.DataTable()->GetPage(nullptr, Cursor.IndexPos(), E.Page, P) || P == nullptr) {
          Result.Fault = PageText(E.Page) + "could not be read";
          return Result;
        }
        TPageHold Hold(Cursor);
        Hold.Page = P;
        const uint8_t Type = P->GetPageType();
        const bool IsRoot = Depth == 1;
        const bool Leaf = P->IsLeaf();
        const bool TypeOk = IsRoot ? (Type == PageTypeRoot || Type == PageTypeRootLeaf)
                                   : (Type == PageTypeInterior || Type == PageTypeLeaf);
        if (!TypeOk) {
          Result.Fault = PageText(E.Page) + "type " + std::to_string(Type) + " at level " + std::to_string(Depth);
          return Result;
        }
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
        if (Statistics && E.Count >= 0 && P->GetTotalLowerKeyCount() != E.Count) {
          Result.Fault = PageText(E.Page) + "holds " + std::to_string(P->GetTotalLowerKeyCount()) +
                         " keys below it, its parent counts " + std::to_string(E.Count);
          return Result;
        }
        for (int32_t J = 1; J <= N; ++J) {
          const uint8_t* Key = P->GetKey(J);
          if (!Previous.empty() && Cursor.CompareKeys(Previous.data(), Key, K) >= 0) {
            Result.Fault = PageText(E.Page) + "entry " + std::to_string(J) + " out of order";
            return Result;
          }
          Previous.assign(Key, Key + K);
          if (Leaf) {
            ++Result.KeyCount;
            if (Entries != nullptr) Entries->emplace_back(Previous, P->GetRecordNumber(J));
          } else {
            const int32_t Child = P->GetRecordNumber(J);
            if (!Seen.insert(Child).second) {
              Result.Fault = PageText(Child) + "reached more than once";
              return Result;
            }
            Next.push_back({Child, Previous, P->GetLowerKeyCount(J)});
          }
        }
      }
      if (LeafLevel) return Result;
      Level = std::move(Next);
    }
  } catch (const std::exception& Error) {
    Result.Fault = Error.what();
  }
  return Result;
}

}  // namespace qorvel
