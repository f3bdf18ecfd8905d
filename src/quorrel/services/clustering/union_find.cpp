// Disjoint-set operations: find with path halving, union by rank, listing groups.
#include "quorrel/services/clustering/union_find.hpp"

#include <algorithm>
#include <map>

namespace quorrel::services::clustering::union_find {

UnionFind::UnionFind(std::size_t n) : parent_(n), rank_(n, 0) {
  for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
}

std::size_t UnionFind::find(std::size_t x) {
  while (parent_[x] != x) {
    // Points x at its grandparent, then steps there. On the chain 3-2-1-0, find(3) links 3 to 1
    // and ends at 0.
    parent_[x] = parent_[parent_[x]];
    x = parent_[x];
  }
  return x;
}

void UnionFind::unite(std::size_t a, std::size_t b) {
  std::size_t ra = find(a), rb = find(b);
  if (ra == rb) return;
  // The lower-ranked root goes under the other, which keeps trees shallow; only a tie raises a
  // rank.
  if (rank_[ra] < rank_[rb]) {
    parent_[ra] = rb;
  } else {
    parent_[rb] = ra;
    if (rank_[ra] == rank_[rb]) ++rank_[ra];
  }
}

std::vector<std::vector<std::size_t>> UnionFind::groups() {
  std::map<std::size_t, std::vector<std::size_t>> by_root;
  for (std::size_t i = 0; i < parent_.size(); ++i) by_root[find(i)].push_back(i);
  std::vector<std::vector<std::size_t>> out;
  for (auto& [root, members] : by_root) out.push_back(std::move(members));
  // The map is ordered by root, which need not be the smallest member: unite(2, 0) makes 2 the
  // root of {0, 2}, so {1} would come first.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  return out;
}

}  // namespace quorrel::services::clustering::union_find
