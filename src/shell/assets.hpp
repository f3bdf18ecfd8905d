#pragma once

// The front end's files, embedded at build time: URL path -> Brotli-compressed content.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/error.hpp"

namespace shell::assets {

struct AssetEntry {
  std::string_view key;         // URL path, beginning with "/"
  std::string_view compressed;  // one Brotli stream
};

// An exact-match map over the entries; the entries' bytes must outlive the table.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const AssetEntry> entries);

  std::optional<std::string_view> find(std::string_view key) const;
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

 private:
  std::unordered_map<std::string_view, std::string_view> map_;
};

// The table generated from the built front end (empty when there was none to embed).
const AssetTable& embedded();

struct Served {
  std::string key;  // the table key that answered
  std::string body;
  std::string mime;
};

// Looks a request path up by the serving rules: a trailing "/" is dropped and the path
// percent-decoded; empty means "index.html"; then the path, the path + ".html", the path +
// "/index.html" and finally "index.html" are tried. A hit that does not decompress counts as
// a miss at that step. Fails with "Asset not found: {}" when nothing answers.
support::Result<Served> serve(const AssetTable& table, std::string_view request_path);

// MIME type of a served file: by the file's extension, else by its leading bytes.
std::string mime_type(std::string_view key, std::string_view content);

support::Result<std::string> brotli_decompress(std::string_view compressed);
std::string brotli_compress(std::string_view data);

}  // namespace shell::assets
