// Normalised content hashes of code and the three tiers of re-anchoring a block.
#include "quorrel/services/intents/code_blocks.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <openssl/evp.h>

#include "quorrel/services/ast/ast_service.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::intents::code_blocks {

namespace {

using support::text::split_lines;

// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

Digest finish(EVP_MD_CTX* ctx) {
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return out;
}

// Hashes every window of the wanted heights over a file's trimmed lines as a block's hash is
// made: one running hash per start line, each wanted height a copy of it, so a window's text
// is never built and shorter windows share the work of taller ones. Heights of 0 or above the
// file's length give nothing.
class WindowHasher {
 public:
  // Calls `each(start, height, digest)` for each window (start counted from 0) and
  // `go_on(lines_hashed)` after each start line; stops when it says false. The lines hashed.
  template <typename Each, typename GoOn>
  std::uint64_t run(const std::vector<std::string_view>& lines, const std::set<std::uint32_t>& widths, Each&& each,
                    GoOn&& go_on) {
    const std::size_t n = lines.size();
    std::vector<bool> wanted(n + 1, false);
    for (std::uint32_t w : widths) {
      if (w != 0 && w <= n) wanted[w] = true;
    }
    // The tallest wanted height of at most k lines: a start line is hashed only as far as the
    // tallest window that fits below it, not on to the file's end for nothing.
    std::vector<std::size_t> fits(n + 1, 0);
    for (std::size_t k = 1; k <= n; ++k) fits[k] = wanted[k] ? k : fits[k - 1];
    std::uint64_t hashed = 0;
    for (std::size_t s = 0; s < n; ++s) {
      const std::size_t reach = fits[n - s];
      if (reach == 0) break;  // no window starts here or further on
      EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
      for (std::size_t h = 1; h <= reach; ++h) {
        if (h > 1) EVP_DigestUpdate(ctx_.get(), "\n", 1);
        const std::string_view line = lines[s + h - 1];
        EVP_DigestUpdate(ctx_.get(), line.data(), line.size());
        if (!wanted[h]) continue;
        EVP_MD_CTX_copy_ex(window_.get(), ctx_.get());
        each(s, h, finish(window_.get()));
      }
      hashed += reach;
      if (!go_on(hashed)) break;
    }
    return hashed;
  }

 private:
  MdCtx ctx_ = new_ctx();
  MdCtx window_ = new_ctx();
};

}  // namespace

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  auto lines = split_lines(text);
  for (auto& line : lines) line = support::text::trim(line);
  return lines;
}

Digest sha256_normalized_bytes(std::string_view text) {
  auto ctx = new_ctx();
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  bool first = true;
  for (std::string_view line : trimmed_lines(text)) {
    if (!first) EVP_DigestUpdate(ctx.get(), "\n", 1);
    first = false;
    EVP_DigestUpdate(ctx.get(), line.data(), line.size());
  }
  return finish(ctx.get());
}

std::optional<std::string> read_source(const std::filesystem::path& root, std::string_view rel) {
  if (!support::fs::confine(root, rel).ok()) return std::nullopt;
  // Read through links only while they stay in the repository: a versioned link to a folder
  // elsewhere must not put that folder's files into a block.
  auto text = support::fs::read_within(root, std::filesystem::path(rel));
  if (!text.ok() || !support::utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

const std::vector<std::string_view>& SourceFile::lines() {
  if (!lines_) lines_ = split_lines(*text_);
  return *lines_;
}

const std::vector<ast::ParsedSymbol>* SourceFile::symbols(ast::SourceLanguage language) {
  auto [at, fresh] = symbols_.try_emplace(language);
  if (fresh) {
    auto parsed = ast::AstService::extract_symbols(*text_, language);
    if (parsed.ok()) at->second = std::move(*parsed);
  }
  return at->second ? &*at->second : nullptr;
}

Extracted extract_content_and_hash(std::string_view text, std::uint32_t start_line,
                                   std::uint32_t end_line) {
  return extract_content_and_hash(split_lines(text), start_line, end_line);
}

Extracted extract_content_and_hash(const std::vector<std::string_view>& lines, std::uint32_t start_line,
                                   std::uint32_t end_line) {
  if (start_line == 0 || start_line > lines.size() || end_line < start_line) return {};
  const std::size_t last = std::min<std::size_t>(end_line, lines.size());
  std::string content;
  for (std::size_t i = start_line; i <= last; ++i) {
    if (i > start_line) content += '\n';
    content += lines[i - 1];
  }
  Extracted out;
  out.hash = support::text::content_hash(content);
  out.snippet = first_chars(content, 150);
  out.content = std::move(content);
  return out;
}

std::optional<ast::LineRange> local_range(const intents::intent_types::ApiBlock& block, SourceFile& file) {
  const Extracted own = extract_content_and_hash(file.lines(), block.start_line, block.end_line);
  if (!own.hash.empty() && own.hash == block.content_hash) return ast::LineRange{block.start_line, block.end_line};
  if (!block.semantic_anchor) return std::nullopt;
  const auto* symbols = file.symbols(block.semantic_anchor->language);
  if (symbols == nullptr) return std::nullopt;
  return ast::AstService::resolve_semantic_anchor_in(*symbols, *block.semantic_anchor);
}

std::optional<Placement> try_reanchor_block_local(const intents::intent_types::ApiBlock& block,
                                                  const std::filesystem::path& root) {
  auto text = read_source(root, block.file_path);
  if (!text) return std::nullopt;
  SourceFile file(std::make_shared<const std::string>(std::move(*text)));
  const auto range = local_range(block, file);
  if (!range) return std::nullopt;
  return Placement{block.file_path, range->start_line, range->end_line, *file.text()};
}

std::size_t DigestHash::operator()(const Digest& d) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);  // the digest is already uniform
  return h;
}

HashIndex build_content_hash_index(const std::filesystem::path& root, const std::set<std::string>& files,
                                   const std::set<std::uint32_t>& widths) {
  HashIndex index;
  if (files.empty() || widths.empty() || *widths.rbegin() == 0) return index;
  WindowHasher hasher;
  for (const auto& path : files) {
    const auto text = read_source(root, path);
    if (!text) continue;
    hasher.run(
        trimmed_lines(*text), widths,
        [&](std::size_t s, std::size_t h, const Digest& digest) {
          index[digest].push_back({path, static_cast<std::uint32_t>(s + 1), static_cast<std::uint32_t>(s + h)});
        },
        [](std::uint64_t) { return true; });
  }
  return index;
}

std::optional<Digest> digest_of(std::string_view content_hash) {
  auto bytes = support::crypto::hex_decode(content_hash);
  if (!bytes.ok() || bytes->size() != Digest{}.size()) return std::nullopt;
  Digest digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

std::optional<Placement> placement_at(const std::filesystem::path& root, const Place& place) {
  auto text = read_source(root, place.file_path);
  if (!text) return std::nullopt;
  return Placement{place.file_path, place.start_line, place.end_line, std::move(*text)};
}

std::optional<Placement> try_reanchor_block_via_scan(const intents::intent_types::ApiBlock& block,
                                                     const std::filesystem::path& root, const HashIndex& index) {
  const auto key = digest_of(block.content_hash);
  if (!key) return std::nullopt;
  auto it = index.find(*key);
  // The same code in several places says nothing about which one the block became.
  if (it == index.end() || it->second.size() != 1) return std::nullopt;
  return placement_at(root, it->second.front());
}

std::optional<std::string> normalized_if_hashes_to(std::string_view code, const Digest& digest) {
  std::string joined;
  joined.reserve(code.size());
  bool first = true;
  for (std::string_view line : trimmed_lines(code)) {
    if (!first) joined += '\n';
    first = false;
    joined += line;
  }
  const auto hashed = support::crypto::sha256(joined);
  if (hashed.size() != digest.size() || !std::equal(hashed.begin(), hashed.end(), digest.begin())) return std::nullopt;
  return joined;
}

namespace {

std::size_t line_hash(std::string_view line) { return std::hash<std::string_view>{}(line); }

// A sought block's code as the lines a window must hold, with the table of how far a partial
// match falls back on a mismatch, so each line of a file is passed once (Knuth-Morris-Pratt).
struct LinePattern {
  std::size_t sought = 0;
  std::vector<std::string_view> lines;
  std::vector<std::size_t> hashes;
  std::vector<std::size_t> fallback;
};

// Every piece between line feeds, empty ones included: the inverse of joining lines with "\n".
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    const std::size_t nl = text.find('\n', from);
    out.push_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) return out;
    from = nl + 1;
  }
}

LinePattern line_pattern(std::size_t sought, std::string_view normalized) {
  LinePattern p{sought, pieces(normalized), {}, {}};
  for (auto line : p.lines) p.hashes.push_back(line_hash(line));
  p.fallback.assign(p.lines.size(), 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < p.lines.size(); ++i) {
    const auto same = [&] { return p.hashes[i] == p.hashes[k] && p.lines[i] == p.lines[k]; };
    while (k > 0 && !same()) k = p.fallback[k - 1];
    if (same()) ++k;
    p.fallback[i] = k;
  }
  return p;
}

// How often a sought block's code was found, and where first.
struct Tally {
  std::size_t count = 0;
  Place first;
  void add(const std::string& path, std::size_t start, std::size_t height) {
    if (count++ == 0) {
      first = {path, static_cast<std::uint32_t>(start + 1), static_cast<std::uint32_t>(start + height)};
    }
  }
};

// Asking whether the requester left is a system call: it is asked once per this many lines.
constexpr std::uint64_t kStopCheckLines = 1u << 16;

// A window's digest cannot be rolled on by a line: each window of a height costs that many
// lines. A height is hashed in a file only while its windows cost at most this many lines per
// line of the file, or kLeastWindowLines, so that the search stays linear in the file. What
// it leaves out are blocks both tall and far from the file's own length in a long file.
constexpr std::uint64_t kWindowLinesPerLine = 64;
constexpr std::uint64_t kLeastWindowLines = std::uint64_t{1} << 22;

bool worth_hashing(std::uint64_t height, std::uint64_t lines) {
  if (height == 0 || height > lines) return false;
  return (lines - height + 1) * height <= std::max(kWindowLinesPerLine * lines, kLeastWindowLines);
}

}  // namespace

ScanResult find_unique_places(const std::filesystem::path& root, const std::set<std::string>& files,
                              const std::set<std::uint32_t>& widths, const std::vector<Sought>& sought,
                              const Stop& stop) {
  ScanResult out;
  out.places.assign(sought.size(), std::nullopt);
  if (files.empty() || widths.empty() || *widths.rbegin() == 0 || sought.empty()) return out;

  // Code is looked for only at the heights the index would hash, so nothing is placed that
  // hashing the windows would not place.
  std::vector<LinePattern> patterns;
  std::unordered_map<Digest, std::vector<std::size_t>, DigestHash> by_digest;  // blocks without code
  for (std::size_t i = 0; i < sought.size(); ++i) {
    if (sought[i].normalized) {
      auto p = line_pattern(i, *sought[i].normalized);
      if (p.lines.size() <= UINT32_MAX && widths.contains(static_cast<std::uint32_t>(p.lines.size()))) {
        out.lines += p.lines.size();
        patterns.push_back(std::move(p));
      }
    } else {
      by_digest[sought[i].digest].push_back(i);
    }
  }
  // Windows are hashed only as tall as the tallest range among the blocks looked for by hash:
  // taller windows hold more lines than any of their codes.
  std::set<std::uint32_t> hashed_widths;
  std::uint32_t tallest = 0;
  for (const auto& [digest, at] : by_digest) {
    for (std::size_t i : at) tallest = sought[i].height == 0 ? UINT32_MAX : std::max(tallest, sought[i].height);
  }
  for (std::uint32_t w : widths) {
    if (w <= tallest) hashed_widths.insert(w);
  }

  std::vector<Tally> tallies(sought.size());
  WindowHasher hasher;
  std::uint64_t next_check = kStopCheckLines;
  const auto should_stop = [&] {
    if (out.lines < next_check) return false;
    next_check = out.lines + kStopCheckLines;
    return stop && stop();
  };
  for (const auto& path : files) {
    if (stop && stop()) {
      out.stopped = true;
      break;
    }
    const auto text = read_source(root, path);
    if (!text) continue;
    const auto lines = trimmed_lines(*text);
    const std::size_t n = lines.size();
    if (n == 0) continue;

    if (!patterns.empty()) {
      std::vector<std::size_t> hashes(n);
      for (std::size_t i = 0; i < n; ++i) hashes[i] = line_hash(lines[i]);
      out.lines += n;
      for (const auto& p : patterns) {
        const std::size_t m = p.lines.size();
        if (m > n) continue;
        std::size_t q = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const auto same = [&] {
            ++out.lines;
            return hashes[i] == p.hashes[q] && lines[i] == p.lines[q];
          };
          while (q > 0 && !same()) q = p.fallback[q - 1];
          if (same()) ++q;
          if (q == m) {
            tallies[p.sought].add(path, i + 1 - m, m);
            q = p.fallback[q - 1];
          }
        }
        // One pass per block over a long file: the requester is asked between passes too.
        if (should_stop()) {
          out.stopped = true;
          break;
        }
      }
      if (out.stopped) break;
    }

    std::set<std::uint32_t> heights;
    for (std::uint32_t w : hashed_widths) {
      if (worth_hashing(w, n)) heights.insert(w);
    }
    if (heights.empty()) continue;
    const std::uint64_t before = out.lines;
    const std::uint64_t hashed = hasher.run(
        lines, heights,
        [&](std::size_t s, std::size_t h, const Digest& digest) {
          const auto hit = by_digest.find(digest);
          if (hit == by_digest.end()) return;
          for (std::size_t i : hit->second) tallies[i].add(path, s, h);
        },
        [&](std::uint64_t so_far) {
          out.lines = before + so_far;
          out.stopped = should_stop();
          return !out.stopped;
        });
    out.lines = before + hashed;
    if (out.stopped) break;
  }
  if (out.stopped) return out;
  for (std::size_t i = 0; i < sought.size(); ++i) {
    // The same code in several places says nothing about which one the block became.
    if (tallies[i].count == 1) out.places[i] = std::move(tallies[i].first);
  }
  return out;
}

}  // namespace quorrel::services::intents::code_blocks
