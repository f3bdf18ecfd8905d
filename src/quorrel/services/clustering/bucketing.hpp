// Grouping of items by file path, with keyless items joined by shared keywords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Groups items that share a primary key (a file path), attaching keyless items to the keyed
// item whose keywords overlap theirs most.
namespace quorrel::services::clustering::bucketing {

struct BucketItem {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> keywords;
  std::size_t index = 0;
};

// Lower-cased words of three or more characters that are not stop words.
std::unordered_set<std::string> extract_keywords(std::string_view text);
std::vector<std::vector<std::size_t>> bucket(const std::vector<BucketItem>& items);

// A keyless item joins a keyed one only with at least this many shared keywords.
inline constexpr std::size_t kMinKeywordOverlap = 3;

}  // namespace quorrel::services::clustering::bucketing
