// Embedded Brotli-compressed front-end files and the rules for serving them.
#pragma once

// The front end's files, embedded at build time: URL path -> Brotli-compressed content.

#include <cstddef>
#include <memory>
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

// What goes out for one request: the stored Brotli stream as it is, or the decoded file.
struct Reply {
  std::string key;  // the table key that answered
  std::string mime;
  std::string_view body;  // valid as long as the table is
  bool brotli = false;    // the body is the stored stream (Content-Encoding: br)
};

// An exact-match map over the entries; the entries' bytes must outlive the table.
class AssetTable {
 public:
  AssetTable();
  explicit AssetTable(std::span<const AssetEntry> entries);

  std::optional<std::string_view> find(std::string_view key) const;
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // Looks the request path up by the serving rules of `serve` below. A client that accepts
  // Brotli gets the stored stream untouched; any other gets the file decoded, once per file
  // and then kept. Each stream is checked once, so one that does not decode is still a miss.
  support::Result<Reply> answer(std::string_view request_path, bool accepts_brotli) const;

 private:
  struct Checked;
  struct Cache;
  const Checked& check(std::string_view key, std::string_view compressed) const;

  std::unordered_map<std::string_view, std::string_view> map_;
  std::shared_ptr<Cache> cache_;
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

// Whether an Accept-Encoding header value admits "br" (a zero quality refuses it).
bool accepts_brotli(std::string_view accept_encoding);

// Whether a table key names a built file whose name changes with its content ("-" and an
// eight-character tag before the extension, under "/assets/"): such a file may be cached for good.
bool is_hashed_asset(std::string_view key);
std::string brotli_compress(std::string_view data);

}  // namespace shell::assets
