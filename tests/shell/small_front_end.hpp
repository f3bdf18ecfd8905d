// Test helper: a small front-end asset table, compressed as the build compresses it.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace shell_test {

// A small asset table built in the test: files are compressed as the build compresses them.
class SmallFrontEnd {
 public:
  SmallFrontEnd& add(const std::string& key, const std::string& content) {
    originals[key] = content;
    return add_raw(key, shell::assets::brotli_compress(content));
  }
  // Stores the bytes as they are (for streams that must not decompress).
  SmallFrontEnd& add_raw(const std::string& key, const std::string& stored) {
    keys_.push_back(key);
    stored_.push_back(stored);
    entries_.push_back({keys_.back(), stored_.back()});
    table_ = shell::assets::AssetTable(entries_);
    return *this;
  }
  const shell::assets::AssetTable& table() const { return table_; }

  std::map<std::string, std::string> originals;

 private:
  std::deque<std::string> keys_;  // a deque keeps the viewed strings in place
  std::deque<std::string> stored_;
  std::vector<shell::assets::AssetEntry> entries_;
  shell::assets::AssetTable table_;
};

}  // namespace shell_test
