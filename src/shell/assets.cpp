// Embedded front-end lookup, Brotli coding, MIME type guessing and serving rules.
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "support/lowercase.hpp"
#include "support/url.hpp"

namespace shell::assets {

namespace {

bool starts_with_bytes(std::string_view content, std::string_view magic) {
  return content.substr(0, magic.size()) == magic;
}

// The table keys that a request path may be answered by, in the order they are tried.
std::array<std::string, 4> lookup_keys(std::string_view request_path) {
  // Example: "/docs/?v=2" loses its query, then its closing slash, then the leading one, leaving
  // "docs"; the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
  std::string_view raw = request_path;
  // Cut before decoding, so that an escaped "%3F" or "%23" stays part of the file name instead of
  // starting a query or fragment.
  if (const auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  if (raw.ends_with('/')) raw.remove_suffix(1);
  // "%XX" escapes only: "+" stays a plus in a path, and malformed escapes are kept as written.
  std::string path = support::url::percent_decode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // The last key makes an unknown path answer with the start page, so callers report "not found"
  // only when "/index.html" is missing or does not decode either.
  return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")};
}

// Content sniffing looks at no more than this many leading bytes.
constexpr std::size_t SNIFF_BYTES = 64;

// Decodes a whole stream, handing each decoded piece to `sink`.
template <typename Sink>
support::Status decode_stream(std::string_view compressed, Sink&& sink) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return support::Error("cannot create a Brotli decoder");
  // Reused for each round, so a piece handed to `sink` is valid only during that call and must be
  // copied to be kept.
  std::vector<std::uint8_t> scratch(64 * 1024);
  std::size_t avail_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  // This start value only lets the loop begin. The whole input is offered at once, so a decoder
  // that asks for more input has met a truncated stream, and the loop ends.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = scratch.size();
    std::uint8_t* next_out = scratch.data();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    // Pieces are delivered before the stream is known to be good; a caller has to drop what it
    // collected when the returned status is an error.
    sink(std::string_view(reinterpret_cast<const char*>(scratch.data()), scratch.size() - avail_out));
  }
  // Taken while the state still exists, because the error code is read from it.
  const std::string reason = result == BROTLI_DECODER_RESULT_SUCCESS
                                 ? std::string()
                                 : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  BrotliDecoderDestroyInstance(state);
  if (result == BROTLI_DECODER_RESULT_SUCCESS) return support::ok_status();
  // A stream that ends early reports "needs more input" without an error code.
  return support::make_error("invalid Brotli stream: {}",
                             result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT ? "truncated" : reason);
}

// Decodes a whole stream without keeping it: its first bytes when it decodes, else nothing.
std::optional<std::string> decoded_head(std::string_view compressed) {
  // The stream is decoded to its end although at most 64 bytes are kept: damage near the end must
  // also give nothing, since answer() may send the stored bytes on undecoded.
  std::string head;
  const auto decoded = decode_stream(compressed, [&](std::string_view piece) {
    if (head.size() < SNIFF_BYTES) head.append(piece.substr(0, SNIFF_BYTES - head.size()));
  });
  if (!decoded.ok()) return std::nullopt;
  return head;
}

}  // namespace

// What one look at a stored stream found; `decoded` is filled the first time a client that
// takes no Brotli asks for the file, and kept.
struct AssetTable::Checked {
  // Stays false for a stream that does not decode; that result is cached too, so a broken entry is
  // decoded only once it is first met and skipped afterwards.
  bool ok = false;
  std::string mime;
  // Mutable because check() hands out const references. Read and written only under the cache's
  // mutex, and never replaced once set.
  mutable std::unique_ptr<const std::string> decoded;
};

// The keys are views, so the text they point to must outlive the cache. Entries are not removed or
// replaced, which keeps the references returned by check() usable after the lock is released.
struct AssetTable::Cache {
  std::mutex mutex;
  std::unordered_map<std::string_view, std::unique_ptr<Checked>> checked;
};

// An empty table gets a cache as well, so the other methods can lock it without testing for null.
AssetTable::AssetTable() : cache_(std::make_shared<Cache>()) {}

AssetTable::AssetTable(std::span<const AssetEntry> entries) : cache_(std::make_shared<Cache>()) {
  map_.reserve(entries.size());
  // With duplicate keys the first entry stays, as emplace does not overwrite.
  for (const auto& e : entries) map_.emplace(e.key, e.compressed);
}

std::optional<std::string_view> AssetTable::find(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

const AssetTable::Checked& AssetTable::check(std::string_view key,
                                             std::string_view compressed) const {
  {
    std::lock_guard lock(cache_->mutex);
    if (auto it = cache_->checked.find(key); it != cache_->checked.end()) return *it->second;
  }
  // Decoded outside the lock: two first requests may both look, and the first to finish stays.
  auto found = std::make_unique<Checked>();
  if (auto head = decoded_head(compressed)) {
    found->ok = true;
    found->mime = mime_type(key, *head);
  }
  std::lock_guard lock(cache_->mutex);
  // When another thread stored its result first, try_emplace leaves that one in place and this one
  // is dropped; both callers get the same object.
  return *cache_->checked.try_emplace(key, std::move(found)).first->second;
}

support::Result<Reply> AssetTable::answer(std::string_view request_path,
                                          bool accepts_brotli) const {
  for (const auto& candidate : lookup_keys(request_path)) {
    const auto hit = map_.find(candidate);
    if (hit == map_.end()) continue;
    // Passes the map's own key, not `candidate`: the cache keeps a view of it, and `candidate` is
    // gone when this call returns.
    const Checked& checked = check(hit->first, hit->second);
    // A broken stream counts as a missing one, and the next candidate is tried.
    if (!checked.ok) continue;
    Reply reply;
    reply.key = candidate;
    reply.mime = checked.mime;
    if (accepts_brotli) {
      reply.body = hit->second;
      reply.brotli = true;
      return reply;
    }
    {
      // The lock covers just this look, so the decoding below does not hold up other requests.
      std::lock_guard lock(cache_->mutex);
      if (checked.decoded) {
        reply.body = *checked.decoded;
        return reply;
      }
    }
    auto body = brotli_decompress(hit->second);
    if (!body.ok()) continue;
    auto kept = std::make_unique<const std::string>(std::move(body).value());
    std::lock_guard lock(cache_->mutex);
    auto& slot = checked.decoded;
    // Two requests may both have decoded the file. The first copy stays, so a view of it taken
    // earlier remains valid.
    if (!slot) slot = std::move(kept);
    reply.body = *slot;
    return reply;
  }
  return support::make_error("Asset not found: {}", request_path);
}

// The first "br" item decides: "gzip, BR;q=0.5" gives true, "gzip, br;q=0" gives false. A "*" is
// not taken as Brotli.
bool accepts_brotli(std::string_view accept_encoding) {
  std::size_t at = 0;
  while (at <= accept_encoding.size()) {
    const auto comma = accept_encoding.find(',', at);
    std::string_view item = accept_encoding.substr(
        at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    // Without a further comma `at` moves past the size, which ends the loop; after a closing comma
    // it equals the size, and one empty item is looked at and skipped.
    at = comma == std::string_view::npos ? accept_encoding.size() + 1 : comma + 1;
    const auto semi = item.find(';');
    std::string_view name = item.substr(0, semi);
    const auto trim = [](std::string_view t) {
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      return t;
    };
    name = trim(name);
    if (support::text::to_lower_ascii(name) != "br") continue;
    if (semi == std::string_view::npos) return true;
    // "q=0", "q=0.0", "q=0.000" refuse; any other quality accepts.
    std::string params = support::text::to_lower_ascii(trim(item.substr(semi + 1)));
    params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
    if (!params.starts_with("q=")) return true;
    const std::string q = params.substr(2);
    // "0.000" holds nothing but zeros and dots and refuses; "0.5" has a 5 and accepts; "1" fails
    // the first test and accepts.
    return !(q.starts_with('0') && q.find_first_not_of("0.", 0) == std::string::npos);
  }
  return false;
}

// Tells whether the name ends in a hyphen, eight characters and an extension. In
// "index-BxY12_9a.js" the dot is at 14, the hyphen at 5 and the eight characters at 6 to 13.
// "index-BxY12_9a.js.map" does not match, because the last dot counts.
bool is_hashed_asset(std::string_view key) {
  if (!key.starts_with("/assets/")) return false;
  const std::string_view name = key.substr(key.rfind('/') + 1);
  const auto dot = name.rfind('.');
  // The check for 9 must come before `dot - 9`, which would wrap around on an unsigned value.
  if (dot == std::string_view::npos || dot < 9 || dot + 1 == name.size()) return false;
  if (name[dot - 9] != '-') return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) - 8,
                     name.begin() + static_cast<std::ptrdiff_t>(dot), [](char c) {
                       // The cast is needed because isalnum is undefined for negative char values.
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                     });
}

support::Result<std::string> brotli_decompress(std::string_view compressed) {
  std::string out;
  out.reserve(compressed.size());
  const auto decoded = decode_stream(compressed, [&](std::string_view piece) { out.append(piece); });
  if (!decoded.ok()) return decoded.error();
  return out;
}

// Returns an empty string on failure; this cannot be confused with a result, as even empty input
// compresses to at least one byte.
std::string brotli_compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  // The library reports a bound of 0 when the size would overflow.
  if (out.empty()) out.resize(data.size() + 1024);
  // Goes in as the room available and comes back as the number of bytes written.
  std::size_t size = out.size();
  const bool ok = BrotliEncoderCompress(
      9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
      reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) return {};
  out.resize(size);
  return out;
}

// The extension wins; the content is looked at only when there is no extension or an unknown one.
// A bare closing dot counts as none.
std::string mime_type(std::string_view key, std::string_view content) {
  static const std::array<std::pair<std::string_view, std::string_view>, 24> by_extension{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
      {"webmanifest", "application/manifest+json"},
      {"pdf", "application/pdf"},
  }};
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    const std::string ext = support::text::to_lower_ascii(name.substr(dot + 1));
    for (const auto& [e, mime] : by_extension) {
      if (e == ext) return std::string(mime);
    }
  }
  if (starts_with_bytes(content, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(content, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with_bytes(content, "GIF8")) return "image/gif";
  if (starts_with_bytes(content, "wOF2")) return "font/woff2";
  if (starts_with_bytes(content, "wOFF")) return "font/woff";
  // Reads no further than SNIFF_BYTES, so the short head from check() and the full body from
  // serve() give the same type. The two limits must be changed together.
  const std::string head = support::text::to_lower_ascii(content.substr(0, 64));
  // Content of blanks alone yields npos, which substr would answer with an exception, hence the
  // empty view.
  const auto first = head.find_first_not_of(" \t\r\n");
  const std::string_view trimmed =
      first == std::string::npos ? std::string_view() : std::string_view(head).substr(first);
  if (trimmed.starts_with("<!doctype html") || trimmed.starts_with("<html")) return "text/html";
  if (trimmed.starts_with("<svg") || trimmed.starts_with("<?xml")) return "image/svg+xml";
  return "application/octet-stream";
}

// Tries the same keys in the same order as answer(), but without the cache: each call decodes the
// file again and returns it uncompressed.
support::Result<Served> serve(const AssetTable& table, std::string_view request_path) {
  for (const auto& key : lookup_keys(request_path)) {
    const auto compressed = table.find(key);
    if (!compressed) continue;
    auto body = brotli_decompress(*compressed);
    if (!body.ok()) continue;
    Served served;
    served.key = key;
    // Has to run before the body is moved out on the next line.
    served.mime = mime_type(key, *body);
    served.body = std::move(body).value();
    return served;
  }
  return support::make_error("Asset not found: {}", request_path);
}

}  // namespace shell::assets
