#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace shell::assets {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes only: "+" stays a plus in a path, and malformed escapes are kept as written.
std::string percent_decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool starts_with_bytes(std::string_view content, std::string_view magic) {
  return content.substr(0, magic.size()) == magic;
}

}  // namespace

AssetTable::AssetTable(std::span<const AssetEntry> entries) {
  map_.reserve(entries.size());
  for (const auto& e : entries) map_.emplace(e.key, e.compressed);
}

std::optional<std::string_view> AssetTable::find(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

support::Result<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return support::Error("cannot create a Brotli decoder");
  // First sized at the compressed length, then grown as the stream needs.
  std::string out(std::max<std::size_t>(compressed.size(), 64), '\0');
  std::size_t avail_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t written = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (written == out.size()) out.resize(out.size() * 2);
    std::size_t avail_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    written = out.size() - avail_out;
  }
  const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS;
  const std::string reason =
      ok ? std::string() : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  BrotliDecoderDestroyInstance(state);
  if (!ok) {
    // A stream that ends early reports "needs more input" without an error code.
    return support::make_error("invalid Brotli stream: {}",
                               result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT ? "truncated"
                                                                                : reason);
  }
  out.resize(written);
  return out;
}

std::string brotli_compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) out.resize(data.size() + 1024);
  std::size_t size = out.size();
  const bool ok = BrotliEncoderCompress(
      9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
      reinterpret_cast<const std::uint8_t*>(data.data()), &size,
      reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) return {};
  out.resize(size);
  return out;
}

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
    const std::string ext = lower(name.substr(dot + 1));
    for (const auto& [e, mime] : by_extension) {
      if (e == ext) return std::string(mime);
    }
  }
  if (starts_with_bytes(content, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(content, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with_bytes(content, "GIF8")) return "image/gif";
  if (starts_with_bytes(content, "wOF2")) return "font/woff2";
  if (starts_with_bytes(content, "wOFF")) return "font/woff";
  const std::string head = lower(content.substr(0, 64));
  const auto first = head.find_first_not_of(" \t\r\n");
  const std::string_view trimmed =
      first == std::string::npos ? std::string_view() : std::string_view(head).substr(first);
  if (trimmed.starts_with("<!doctype html") || trimmed.starts_with("<html")) return "text/html";
  if (trimmed.starts_with("<svg") || trimmed.starts_with("<?xml")) return "image/svg+xml";
  return "application/octet-stream";
}

support::Result<Served> serve(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  if (const auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode_path(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html",
                                              std::string("index.html")};
  for (const auto& candidate : candidates) {
    const std::string key = "/" + candidate;
    const auto compressed = table.find(key);
    if (!compressed) continue;
    auto body = brotli_decompress(*compressed);
    if (!body.ok()) continue;
    Served served;
    served.key = key;
    served.mime = mime_type(key, *body);
    served.body = std::move(body).value();
    return served;
  }
  return support::make_error("Asset not found: {}", request_path);
}

}  // namespace shell::assets
