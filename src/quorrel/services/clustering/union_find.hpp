// Disjoint sets over item indexes, for clustering.
#pragma once

#include <cstddef>
#include <vector>

namespace quorrel::services::clustering::union_find {

// Disjoint sets over 0..n-1 with union by rank and path halving.
class UnionFind {
 public:
  explicit UnionFind(std::size_t n);
  std::size_t find(std::size_t x);
  void unite(std::size_t a, std::size_t b);
  // Every set, members ascending, sets ordered by their smallest member.
  std::vector<std::vector<std::size_t>> groups();

 private:
  std::vector<std::size_t> parent_;
  std::vector<std::size_t> rank_;
};

}  // namespace quorrel::services::clustering::union_find
