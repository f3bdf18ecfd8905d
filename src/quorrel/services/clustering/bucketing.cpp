// Keyword extraction and grouping of items by shared file path or keywords.
#include "quorrel/services/clustering/bucketing.hpp"

#include <array>
#include <optional>
#include <unordered_map>

#include "quorrel/services/clustering/union_find.hpp"
#include "support/lowercase.hpp"

namespace quorrel::services::clustering::bucketing {

namespace {

// Entries must be in lower case, because a word is lowered before it is looked up. Entries shorter
// than three characters change nothing, since the length test drops such words first. The declared
// size has to grow with each added word.
constexpr std::array<std::string_view, 133> kStopWords = {
    "a", "an", "the", "and", "or", "but", "in", "on", "at", "to", "for", "of", "with", "by", "from", "is", "are",
    "was", "were", "be", "been", "being", "have", "has", "had", "do", "does", "did", "will", "would", "could",
    "should", "may", "might", "shall", "can", "need", "must", "it", "its", "this", "that", "these", "those", "not",
    "no", "nor", "so", "if", "then", "than", "too", "very", "just", "about", "above", "after", "again", "all",
    "also", "any", "as", "back", "because", "before", "between", "both", "each", "even", "first", "get", "got",
    "into", "like", "make", "many", "more", "most", "much", "new", "now", "old", "only", "other", "our", "out",
    "over", "own", "same", "some", "still", "such", "take", "through", "under", "up", "use", "used", "using",
    "when", "where", "which", "while", "who", "why", "how", "add", "added", "adding", "fix", "fixed", "fixing",
    "update", "updated", "remove", "removed", "change", "changed", "improve", "improved", "support", "handling",
    "based", "related", "various", "ensure", "implement", "implemented", "feature", "bug", "issue", "test",
    "tests"};

// Built once on first use. The set holds views, which stay valid because they point at string
// literals.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> set = [] {
    std::unordered_set<std::string_view> s(kStopWords.size());
    for (auto w : kStopWords) s.insert(w);
    return s;
  }();
  return set;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Walks the smaller set and probes the larger one, so the cost follows the smaller side.
std::size_t shared(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::size_t n = 0;
  for (const auto& w : small) n += large.count(w);
  return n;
}

}  // namespace

// The word pattern is [a-zA-Z][a-zA-Z0-9_]*, scanned by hand.
std::unordered_set<std::string> extract_keywords(std::string_view text) {
  std::unordered_set<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_letter(text[i])) {
      ++i;
      continue;
    }
    // A word starts at a letter, so leading digits are skipped: "2fast" gives "fast", and "Fix
    // HTTP2_retry" gives only "http2_retry", as "fix" is a stop word.
    std::size_t j = i + 1;
    while (j < text.size() && is_word(text[j])) ++j;
    std::string word = support::text::to_lower_ascii(text.substr(i, j - i));
    if (word.size() >= 3 && !stop_words().count(word)) out.insert(std::move(word));
    i = j;
  }
  return out;
}

std::vector<std::vector<std::size_t>> bucket(const std::vector<BucketItem>& items) {
  const std::size_t n = items.size();
  if (n == 0) return {};
  union_find::UnionFind uf(n);
  std::unordered_map<std::string, std::size_t> by_key;
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& key : items[i].files) {
      auto it = by_key.find(key);
      // Each key remembers the last item that had it, which is enough to chain them all: items 0,
      // 2 and 5 with one path are joined as 0-2 and 2-5. An item with several paths also links the
      // groups of those paths.
      if (it != by_key.end()) uf.unite(it->second, i);
      by_key[key] = i;
    }
  }
  std::vector<std::size_t> keyless, keyed;
  // These are positions in the input, as the union-find needs, not the items' own index values.
  for (std::size_t i = 0; i < n; ++i) (items[i].files.empty() ? keyless : keyed).push_back(i);
  for (auto a : keyless) {
    std::size_t best_count = 0;
    std::optional<std::size_t> best;
    for (auto b : keyed) {
      auto count = shared(items[a].keywords, items[b].keywords);
      // The strict comparison lets the earliest keyed item win a tie. With overlaps 3, 4 and 4 the
      // second is chosen; an overlap of 2 never counts.
      if (count >= kMinKeywordOverlap && count > best_count) {
        best_count = count;
        best = b;
      }
    }
    // A keyless item joins at most one keyed item, so it cannot merge two file groups. Without a
    // match it stays alone, as keyless items are not compared with each other.
    if (best) uf.unite(a, *best);
  }
  auto groups = uf.groups();
  // Positions become the callers' index values only now, so the groups stay ordered by input
  // position.
  for (auto& g : groups) {
    for (auto& p : g) p = items[p].index;
  }
  return groups;
}

}  // namespace quorrel::services::clustering::bucketing
