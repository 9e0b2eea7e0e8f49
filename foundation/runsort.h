// Sorting pairs by their number where the input mostly comes in runs: a
// cache's write queue gathered newest first holds the blocks of a run of
// appends in falling order, and a physical walk's changes in rising order.
// Such runs are found in one pass, the falling ones turned round, and the
// runs merged pairwise, which takes linear time per merge level; input of
// many short runs takes the ordinary sort.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qorvel {

// Sorts Items into ascending order of .first (the order among equal numbers
// is unspecified, as std::sort's). Scratch is working memory, left in any
// state.
template <class T>
void SortByNumberRuns(std::vector<std::pair<int32_t, T>>& Items, std::vector<std::pair<int32_t, T>>& Scratch) {
  const size_t N = Items.size();
  if (N < 2) return;
  const auto Less = [](const auto& A, const auto& B) { return A.first < B.first; };
  // Past this many runs merging no longer beats the sort.
  const size_t MostRuns = std::max<size_t>(4, N / 16);
  std::vector<size_t> Bounds{0};
  for (size_t I = 0; I < N;) {
    size_t J = I + 1;
    if (J < N && Items[J].first < Items[I].first) {
      while (J < N && Items[J].first < Items[J - 1].first) ++J;
      std::reverse(Items.begin() + std::ptrdiff_t(I), Items.begin() + std::ptrdiff_t(J));
    } else {
      while (J < N && Items[J].first >= Items[J - 1].first) ++J;
    }
    Bounds.push_back(J);
    if (Bounds.size() > MostRuns + 1) {
      std::sort(Items.begin(), Items.end(), Less);
      return;
    }
    I = J;
  }
  if (Bounds.size() == 2) return;
  Scratch.resize(N);
  std::vector<size_t> Next;
  while (Bounds.size() > 2) {
    Next.assign(1, 0);
    const auto At = [](auto& V, size_t K) { return V.begin() + std::ptrdiff_t(K); };
    size_t R = 0;
    for (; R + 2 < Bounds.size(); R += 2) {
      std::merge(At(Items, Bounds[R]), At(Items, Bounds[R + 1]), At(Items, Bounds[R + 1]), At(Items, Bounds[R + 2]),
                 At(Scratch, Bounds[R]), Less);
      Next.push_back(Bounds[R + 2]);
    }
    // An odd run at the end moves over unmerged.
    if (R + 1 < Bounds.size()) {
      std::copy(At(Items, Bounds[R]), At(Items, Bounds[R + 1]), At(Scratch, Bounds[R]));
      Next.push_back(Bounds[R + 1]);
    }
    Items.swap(Scratch);
    Bounds.swap(Next);
  }
}

}  // namespace qorvel
