// Working-tree diff uploads: per-file sections, hunk parsing, the encrypted per-file archive.
#include "quorrel/services/diff/diff_service.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/repo/project.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/http_client.hpp"
#include "support/memory.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/lines.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "support/workers.hpp"

namespace quorrel::services::diff {

namespace fs = std::filesystem;
using nlohmann::json;
using support::Error;

namespace {

// ---- lines -------------------------------------------------------------------------------

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  support::lines::Reader lines(text);
  while (const auto line = lines.next()) f(*line);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// ---- paths as git prints them ------------------------------------------------------------

// Reads git's C-style quoted name starting at text[pos] == '"'. Returns the unquoted bytes and
// moves pos past the closing quote; none when the quoting is malformed.
std::optional<std::string> read_quoted(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::string out;
  std::size_t i = pos + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    switch (e) {
      case 'a': out += '\a'; i += 2; continue;
      case 'b': out += '\b'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'v': out += '\v'; i += 2; continue;
      case 'f': out += '\f'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case '"': out += '"'; i += 2; continue;
      case '\\': out += '\\'; i += 2; continue;
      default: break;
    }
    if (e >= '0' && e <= '3' && i + 3 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '7' &&
        text[i + 3] >= '0' && text[i + 3] <= '7') {
      out += static_cast<char>(((e - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
      i += 4;
      continue;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// A whole field that is either a quoted name or the raw rest of the line.
std::optional<std::string> unquote_field(std::string_view field) {
  if (field.empty() || field.front() != '"') return std::string(field);
  std::size_t pos = 0;
  auto name = read_quoted(field, pos);
  if (!name || pos != field.size()) return std::nullopt;
  return name;
}

struct HeaderPath {
  std::string path;
  // True when the header alone cannot say where the new name begins (a rename whose
  // names hold " b/"); the section's own lines then decide.
  bool ambiguous = false;
};

std::optional<std::string> strip_b(std::optional<std::string> name) {
  if (!name || !starts_with(*name, "b/") || name->size() <= 2) return std::nullopt;
  return name->substr(2);
}

// The new path named by a "diff --git" line, or none when the line is not a section header.
std::optional<HeaderPath> header_path(std::string_view line) {
  constexpr std::string_view kPrefix = "diff --git ";
  if (!starts_with(line, kPrefix)) return std::nullopt;
  const std::string_view rest = line.substr(kPrefix.size());

  if (starts_with(rest, "\"a/")) {
    std::size_t pos = 0;
    auto a = read_quoted(rest, pos);
    if (a && pos < rest.size() && rest[pos] == ' ') {
      if (auto b = strip_b(unquote_field(rest.substr(pos + 1)))) return HeaderPath{*b, false};
    }
  }
  if (starts_with(rest, "a/") && !rest.empty() && rest.back() == '"') {
    // Plain old name, quoted new name.
    for (std::size_t at = rest.rfind(" \"b/"); at != std::string_view::npos && at > 2;
         at = rest.rfind(" \"b/", at - 1)) {
      if (auto b = strip_b(unquote_field(rest.substr(at + 1)))) return HeaderPath{*b, false};
      if (at == 0) break;
    }
  }
  if (!starts_with(rest, "a/")) return std::nullopt;
  // Unchanged name: "a/P b/P".
  if (rest.size() % 2 == 1) {
    const std::size_t half = rest.size() / 2;
    const std::string_view a = rest.substr(0, half);
    const std::string_view b = rest.substr(half + 1);
    if (rest[half] == ' ' && starts_with(b, "b/") && a.substr(2) == b.substr(2) && a.size() > 2) {
      return HeaderPath{std::string(b.substr(2)), false};
    }
  }
  // Otherwise what follows the last " b/", with at least one character on either side.
  const std::size_t at = rest.rfind(" b/");
  if (at == std::string_view::npos || at < 3 || at + 3 >= rest.size()) return std::nullopt;
  return HeaderPath{std::string(rest.substr(at + 3)), true};
}

// For a header that could not tell: the name after "rename to"/"copy to", or on "+++ b/".
std::optional<std::string> path_from_section(const std::vector<std::string_view>& lines) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (starts_with(line, "@@")) break;
    for (std::string_view key : {"rename to ", "copy to "}) {
      if (starts_with(line, key)) {
        if (auto name = unquote_field(line.substr(key.size())); name && !name->empty()) return name;
      }
    }
    if (starts_with(line, "+++ ")) {
      std::string_view field = line.substr(4);
      if (!field.empty() && field.front() != '"' && field.back() == '\t') field.remove_suffix(1);
      if (auto name = strip_b(unquote_field(field))) return name;
    }
  }
  return std::nullopt;
}

// Walks the diff section by section: f(path, section text). The text is a view into the diff,
// byte for byte: a carriage return before a line feed is part of a CRLF file's line and must
// reach the teammate, so lines are cut without it only where headers are matched.
template <typename F>
void for_each_section(std::string_view diff, F&& f) {
  std::optional<HeaderPath> current;
  std::size_t begin = 0;  // the section's first byte
  std::size_t end = 0;    // just past its last line, without the line feed
  auto finish = [&] {
    if (!current) return;
    const std::string_view raw = diff.substr(begin, end - begin);
    std::string path = current->path;
    if (current->ambiguous) {
      std::vector<std::string_view> lines;
      for_each_line(raw, [&](std::string_view line) { lines.push_back(line); });
      if (auto better = path_from_section(lines)) path = std::move(*better);
    }
    f(std::move(path), raw);
  };
  for_each_line(diff, [&](std::string_view line) {
    const std::size_t at = static_cast<std::size_t>(line.data() - diff.data());
    if (auto header = header_path(line)) {
      finish();
      current = std::move(header);
      begin = at;
    }
    if (current) {
      end = at + line.size();
      if (end < diff.size() && diff[end] == '\r') ++end;
    }
  });
  finish();
}

// ---- numbers -----------------------------------------------------------------------------

std::optional<std::int32_t> read_i32(std::string_view digits) {
  std::int32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

struct HunkHeader {
  std::string_view old_start;
  std::string_view new_start;
};

// Leftmost match of "@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@" in the line.
std::optional<HunkHeader> find_hunk_header(std::string_view line) {
  auto digits = [&](std::size_t& i) {
    const std::size_t start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    return line.substr(start, i - start);
  };
  auto optional_count = [&](std::size_t& i) {
    if (i < line.size() && line[i] == ',') {
      std::size_t j = i + 1;
      if (!digits(j).empty()) i = j;
    }
  };
  for (std::size_t at = line.find("@@ -"); at != std::string_view::npos; at = line.find("@@ -", at + 1)) {
    std::size_t i = at + 4;
    const std::string_view old_start = digits(i);
    if (old_start.empty()) continue;
    optional_count(i);
    if (line.substr(i, 2) != " +") continue;
    i += 2;
    const std::string_view new_start = digits(i);
    if (new_start.empty()) continue;
    optional_count(i);
    if (line.substr(i, 3) != " @@") continue;
    return HunkHeader{old_start, new_start};
  }
  return std::nullopt;
}

// ---- archive -----------------------------------------------------------------------------

// Added lines with their numbers in the new file.
struct NewLineContent {
  std::string_view content;
  std::int32_t line = 0;
};

std::vector<NewLineContent> added_lines(std::string_view section) {
  std::vector<NewLineContent> out;
  std::int64_t counter = 0;
  bool hunk_seen = false;
  for_each_line(section, [&](std::string_view line) {
    if (starts_with(line, "diff --git") || starts_with(line, "index ")) return;
    if (!hunk_seen && (starts_with(line, "---") || starts_with(line, "+++"))) return;
    if (starts_with(line, "@@")) {
      hunk_seen = true;
      if (auto header = find_hunk_header(line)) counter = read_i32(header->new_start).value_or(1);
      return;
    }
    if (starts_with(line, "+")) {
      out.push_back({line.substr(1), saturate(counter)});
      ++counter;
      return;
    }
    if (starts_with(line, "-") || starts_with(line, "\\")) return;
    ++counter;
  });
  return out;
}

json intent_ranges(std::string_view section, const file_state::FileIntentHistory& history) {
  const auto lines = added_lines(section);
  json out = json::array();
  if (lines.empty()) return out;
  const auto index = history.get_intents_by_line_hash();
  if (index.empty()) return out;
  std::map<std::string, std::set<std::int32_t>> by_intent;
  for (const auto& l : lines) {
    const auto it = index.find(support::crypto::sha256_hex(support::text::trim(l.content)));
    if (it == index.end()) continue;
    for (const auto& intent : it->second) by_intent[intent].insert(l.line);
  }
  for (const auto& [intent, numbers] : by_intent) {
    out.push_back(json{{"intentId", intent}, {"lines", std::vector<std::int32_t>(numbers.begin(), numbers.end())}});
  }
  return out;
}

// libzip turns the entry time into DOS fields through the local time zone; shifting by the
// zone's offset makes the fields read as UTC.
std::time_t dos_time_as_utc(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  return now - local.tm_gmtoff;
}

struct ZipCloser {
  void operator()(zip_t* za) const {
    if (za != nullptr) zip_discard(za);
  }
};

Error zip_error_of(zip_t* za, std::string_view what) {
  return support::make_error("{}: {}", what, zip_strerror(za));
}

// ---- upload ------------------------------------------------------------------------------

std::string short_text(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, std::min(n, text.size())));
}

// "12.5s", "30s", "250ms".
std::string render_duration(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}


void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A file's bytes mapped read-only: the pages stay the file's, so a diff of hundreds of MB
// costs no heap and the kernel can drop them under pressure.
class MappedFile {
 public:
  static Result<MappedFile> open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return support::make_error("Failed to open {}: {}", support::text::debug_quote(path.native()), std::strerror(errno));
    struct stat st {};
    MappedFile file;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      // Every page is read: mapped in one go rather than a fault at a time.
      void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (at != MAP_FAILED) {
        file.data_ = static_cast<const char*>(at);
        file.size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    const int saved = errno;
    ::close(fd);
    if (st.st_size > 0 && file.data_ == nullptr) {
      return support::make_error("Failed to read {}: {}", support::text::debug_quote(path.native()), std::strerror(saved));
    }
    return file;
  }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }

 private:
  MappedFile() = default;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// ---- service ---------------------------------------------------------------------------------

bool is_valid_csha(std::string_view sha) {
  if (sha.size() != 40 && sha.size() != 64) return false;
  return std::all_of(sha.begin(), sha.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

DiffService::DiffService(std::shared_ptr<git::GitService> git, std::shared_ptr<api::ApiService> api,
                         fs::path working_folder, std::chrono::milliseconds upload_throttle,
                         DiffServiceOptions options)
    : git_(std::move(git)),
      api_(std::move(api)),
      working_folder_(std::move(working_folder)),
      upload_throttle_(upload_throttle),
      options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

void DiffService::clear_cache() const {
  std::lock_guard lock(upload_times_mutex_);
  upload_times_.clear();
}

// ---- splitting and hunks ---------------------------------------------------------------------

SectionMap DiffService::split_diff_by_file(std::string_view diff) {
  SectionMap sections;
  for_each_section(diff, [&](std::string path, std::string_view text) {
    sections.insert_or_assign(std::move(path), std::string(text));
  });
  return sections;
}

std::vector<BlockChange> DiffService::parse_diff_file(std::string_view section) {
  std::vector<BlockChange> blocks;
  std::int64_t c = 0;
  bool in_block = true;  // the first change line before any hunk starts no block
  bool hunk_seen = false;
  for_each_line(section, [&](std::string_view line) {
    const std::string_view p = line.substr(0, 3);
    if (p == "ind" || (!hunk_seen && (p == "---" || p == "+++"))) return;
    if (p == "@@ ") {
      if (auto header = find_hunk_header(line)) {
        c = read_i32(header->old_start).value_or(0);
        in_block = false;
        hunk_seen = true;
      }
      return;
    }
    if (!line.empty() && (line.front() == '-' || line.front() == '+')) {
      if (!in_block) {
        blocks.push_back(BlockChange{saturate(c), 0, 0});
        in_block = true;
      }
      if (!blocks.empty()) {
        BlockChange& last = blocks.back();
        if (line.front() == '-') {
          last.removed = saturate(static_cast<std::int64_t>(last.removed) - 1);
        } else {
          last.added = saturate(static_cast<std::int64_t>(last.added) + 1);
        }
      }
      ++c;
      return;
    }
    in_block = false;
    ++c;
  });
  return blocks;
}

SectionFacts DiffService::read_section_facts(std::string_view section) {
  SectionFacts facts;
  for_each_line(section, [&](std::string_view line) {
    if (facts.hunks) return;
    if (starts_with(line, "@@")) {
      facts.hunks = true;
    } else if (starts_with(line, "new file mode ")) {
      facts.created = true;
    } else if (starts_with(line, "deleted file mode ")) {
      facts.deleted = true;
    } else if (starts_with(line, "Binary files ") || line == "GIT binary patch") {
      facts.binary = true;
    } else {
      for (std::string_view key : {"rename from ", "copy from "}) {
        if (starts_with(line, key)) facts.source = unquote_field(line.substr(key.size()));
      }
    }
  });
  return facts;
}

BlockMap DiffService::extract_file_metadata(std::string_view diff) {
  BlockMap map;
  for_each_section(diff, [&](std::string path, std::string_view text) {
    auto blocks = parse_diff_file(text);
    if (blocks.empty()) {
      map.erase(path);
    } else {
      map.insert_or_assign(std::move(path), std::move(blocks));
    }
  });
  return map;
}

std::vector<LineRange> DiffService::block_changes_to_line_ranges(const std::vector<BlockChange>& blocks) {
  std::vector<LineRange> ranges;
  ranges.reserve(blocks.size());
  for (const auto& b : blocks) {
    const std::int32_t last =
        b.added >= 1 ? saturate(static_cast<std::int64_t>(b.line) + b.added - 1) : b.line;
    ranges.push_back({b.line, last});
  }
  return ranges;
}

std::string DiffService::compute_diff_hash(std::string_view text) {
  return support::crypto::sha256_hex(text);
}

// ---- archive -----------------------------------------------------------------------------------

namespace {

// Plain bytes encrypted per step of a sent entry; twice as many hex digits come out.
constexpr std::size_t kSealChunk = 32 * 1024;
constexpr std::size_t kNonceLen = 12;
// An entry longer than this is encrypted and deflated in pieces of this many bytes, side by
// side; each piece's block ends on a byte boundary, so the pieces join as they are.
constexpr std::size_t kPieceBytes = 1024 * 1024;
// Entries are packed in runs of at least this many plain bytes. The next run is packed while
// libzip copies the current one, so at most two runs' digits are held at a time.
constexpr std::size_t kRunBytes = 4 * 1024 * 1024;
// Below this much work a run is packed on the calling thread alone: starting threads costs
// more than it saves.
constexpr std::size_t kParallelFloor = 256 * 1024;
// Diffs from this size on give their free heap back when the upload ends.
constexpr std::size_t kReleaseFloor = 8 * 1024 * 1024;

unsigned packing_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// The hash of a long text taken on a kept thread, or on the caller's when asked for and no
// thread could start. The text must outlive this; it waits for its thread before it goes.
class HashAhead {
 public:
  explicit HashAhead(std::string_view text) : text_(text) {
    if (text.size() < kParallelFloor) return;
    auto task = std::make_shared<std::packaged_task<std::string()>>(
        [text] { return DiffService::compute_diff_hash(text); });
    std::future<std::string> result = task->get_future();
    try {
      support::workers::run([task] { (*task)(); });
      result_ = std::move(result);
    } catch (const std::system_error&) {
      // taken when asked for
    }
  }
  ~HashAhead() {
    if (result_.valid()) result_.wait();
  }
  HashAhead(const HashAhead&) = delete;
  HashAhead& operator=(const HashAhead&) = delete;

  std::string get() { return result_.valid() ? result_.get() : DiffService::compute_diff_hash(text_); }

 private:
  std::string_view text_;
  std::future<std::string> result_;
};

// Calls f(0) .. f(n - 1) on up to `threads` threads, the caller's among them; f must not throw.
// When no thread can be started, the caller does all of it.
template <class F>
void for_each_index(std::size_t n, unsigned threads, F&& f) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) f(i);
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min<std::size_t>(threads, n);
  for (std::size_t k = 1; k < wanted; ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& t : helpers) t.join();
}

struct DigitCode {
  std::uint16_t bits = 0;
  std::uint8_t length = 0;
};
// The codes of both digits of each byte, high digit first, bit-reversed as the stream
// takes them (it is filled from the least significant bit).
struct DigitPairCodes {
  DigitCode code[256];
  constexpr DigitPairCodes() {
    for (int b = 0; b < 256; ++b) {
      const DigitCode hi = digit(b >> 4);
      const DigitCode lo = digit(b & 0x0f);
      code[b] = DigitCode{static_cast<std::uint16_t>(hi.bits | (lo.bits << hi.length)),
                          static_cast<std::uint8_t>(hi.length + lo.length)};
    }
  }
  // "0".."9" and "a".."e" take the 4-bit codes 0..14 in order; "f" takes 11110.
  static constexpr DigitCode digit(int d) {
    const int code = d < 15 ? d : 30;
    const int length = d < 15 ? 4 : 5;
    int reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1) << (length - 1 - i);
    return DigitCode{static_cast<std::uint16_t>(reversed), static_cast<std::uint8_t>(length)};
  }
};
constexpr DigitPairCodes kDigitPairs{};

// Raw Deflate of the hex digits of ciphertext, written straight from the ciphertext bytes: one
// final block with a Huffman code of its own and literals only. Digits of ciphertext are evenly
// spread, so a search for repeats finds none and a code fitted to each block gains nothing;
// fifteen digits get 4 bits, "f" and the end of block 5, about what zlib's Huffman-only
// strategy gives, at a fraction of its time.
class HexDeflater {
 public:
  // At most this many bytes come out for `bytes` bytes of ciphertext (two digits each).
  static std::size_t bound(std::size_t bytes) { return bytes / 8 * 10 + 2 * (bytes % 8) + 64; }

  // A block that is not the last one ends with an empty stored block, which brings the stream
  // to a byte boundary: what follows can be written on its own.
  HexDeflater(char* out, bool last) : out_(out), last_(last) {
    put(last ? 1 : 0, 1);
    put(2, 2);   // dynamic Huffman codes
    put(0, 5);   // 257 literal/length codes
    put(1, 5);   // 2 distance codes (none used; two 1-bit codes, as zlib writes them)
    put(14, 4);  // 18 code length codes
    // Code length code: symbols 1, 4, 5 and 18, 2 bits each, in the format's own order.
    static constexpr std::uint8_t kOrder[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (const std::uint8_t sym : kOrder) put(sym == 1 || sym == 4 || sym == 5 || sym == 18 ? 2 : 0, 3);
    // Their codes, bit-reversed: 1 -> 00, 4 -> 01, 5 -> 10, 18 -> 11.
    const auto length = [&](int sym) { put(sym == 1 ? 0 : sym == 4 ? 2 : sym == 5 ? 1 : 3, 2); };
    const auto zeros = [&](int n) {  // 11 to 138
      length(18);
      put(static_cast<std::uint64_t>(n - 11), 7);
    };
    zeros('0');                                 // below "0"
    for (int i = 0; i < 10; ++i) length(4);     // "0" to "9"
    zeros('a' - '9' - 1);                       // between "9" and "a"
    for (int i = 0; i < 5; ++i) length(4);      // "a" to "e"
    length(5);                                  // "f"
    zeros(138);                                 // above "f" ...
    zeros(256 - 'f' - 1 - 138);                 // ... up to the end of block
    length(5);                                  // end of block
    length(1);                                  // the two distance codes
    length(1);
  }

  void put_digits_of(const std::uint8_t* bytes, std::size_t n) {
    // The stream's state in locals: stores through char pointers could touch the members.
    Bits bits{acc_, fill_, out_};
    std::size_t i = 0;
    // Four bytes at a time (at most 40 bits), their codes joined before they meet the stream.
    for (; i + 4 <= n; i += 4) {
      const DigitCode a = kDigitPairs.code[bytes[i]];
      const DigitCode b = kDigitPairs.code[bytes[i + 1]];
      const DigitCode c = kDigitPairs.code[bytes[i + 2]];
      const DigitCode d = kDigitPairs.code[bytes[i + 3]];
      const unsigned ab = a.length + b.length;
      const unsigned cd = c.length + d.length;
      const std::uint64_t low = a.bits | (std::uint64_t{b.bits} << a.length);
      const std::uint64_t high = c.bits | (std::uint64_t{d.bits} << c.length);
      bits.put(low | (high << ab), ab + cd);
    }
    for (; i < n; ++i) bits.put(kDigitPairs.code[bytes[i]].bits, kDigitPairs.code[bytes[i]].length);
    acc_ = bits.acc;
    fill_ = bits.fill;
    out_ = bits.out;
  }

  // Ends the block; the number of bytes written.
  std::size_t finish() {
    put(31, 5);    // end of block
    if (!last_) put(0, 3);  // an empty stored block: not the last, no compression
    if (fill_ > 0) *out_++ = static_cast<char>(acc_ & 0xff);  // padded with zeros
    if (!last_) {
      static constexpr char kEmptyStored[4] = {0, 0, static_cast<char>(0xff), static_cast<char>(0xff)};
      std::memcpy(out_, kEmptyStored, sizeof kEmptyStored);  // its length, and the length's complement
      out_ += sizeof kEmptyStored;
    }
    return static_cast<std::size_t>(out_ - start_);
  }

 private:
  // Up to 40 bits at a time; whole bytes go out at once, fewer than 8 bits stay behind. Eight
  // bytes are stored each time, so the buffer needs that much room past the end.
  struct Bits {
    std::uint64_t acc;
    unsigned fill;
    char* out;

    void put(std::uint64_t value, unsigned length) {
      acc |= value << fill;
      fill += length;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &acc, sizeof acc);
      } else {
        for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((acc >> (8 * i)) & 0xff);
      }
      out += fill / 8;
      acc >>= fill & ~7u;
      fill &= 7u;
    }
  };

  void put(std::uint64_t value, unsigned length) {
    Bits bits{acc_, fill_, out_};
    bits.put(value, length);
    acc_ = bits.acc;
    fill_ = bits.fill;
    out_ = bits.out;
  }

  char* out_;
  const char* start_ = out_;
  bool last_;
  std::uint64_t acc_ = 0;
  unsigned fill_ = 0;
};

// The deflated digits of a piece of an entry, and the CRC of those digits.
struct PackedPiece {
  std::unique_ptr<char[]> data;  // null when packing it failed
  std::optional<Error> failure;
  std::size_t size = 0;
  std::uint32_t crc = 0;
  std::uint64_t digits = 0;
};

// Deflates the hex digits of ciphertext handed to it in steps, and takes their CRC, which the
// archive wants of the digits and not of the ciphertext.
class DigitPacker {
 public:
  // `bytes`: how much ciphertext will come in all.
  DigitPacker(std::size_t bytes, bool last) : piece_(allocated(bytes)), out_(piece_.data.get(), last) {}

  void add(const std::uint8_t* bytes, std::size_t n) {
    char digits[2 * kSealChunk];
    for (std::size_t at = 0; at < n; at += kSealChunk) {
      const std::size_t m = std::min(kSealChunk, n - at);
      support::crypto::hex_encode_into(bytes + at, m, digits);
      piece_.crc = static_cast<std::uint32_t>(
          ::crc32(piece_.crc, reinterpret_cast<const Bytef*>(digits), static_cast<uInt>(2 * m)));
      out_.put_digits_of(bytes + at, m);
    }
    piece_.digits += 2 * static_cast<std::uint64_t>(n);
  }

  PackedPiece finish() && {
    piece_.size = out_.finish();
    return std::move(piece_);
  }

 private:
  static PackedPiece allocated(std::size_t bytes) {
    PackedPiece p;
    // Left unfilled: only the bytes written are ever touched.
    p.data.reset(new char[HexDeflater::bound(bytes)]);
    p.crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
    return p;
  }

  PackedPiece piece_;
  HexDeflater out_;
};

class EntryPacker;

// Runs `text` through a started cipher in steps of kSealChunk, handing each step's ciphertext
// to `out`; with no `out`, the ciphertext is made only for the cipher's tag.
support::Status encrypt_in_steps(support::crypto::Aes256GcmEncryptor& cipher, std::string_view text,
                                 DigitPacker* out) {
  std::uint8_t sealed[kSealChunk];
  for (std::size_t offset = 0; offset < text.size(); offset += kSealChunk) {
    const std::size_t n = std::min(kSealChunk, text.size() - offset);
    if (auto done = cipher.update(text.substr(offset, n), sealed); !done.ok()) return done;
    if (out != nullptr) out->add(sealed, n);
  }
  return support::ok_status();
}

// One sent file's zip entry. Its content, the hex digits of the encrypted section, is made
// and deflated from the section when libzip first asks for it (or ahead of that, see
// EntryPacker), and handed to libzip already compressed; each piece is dropped as soon as
// libzip has copied it. Making it again gives the same bytes, as the key, nonce and text stay
// fixed.
struct SealedEntry {
  std::string_view plain;
  support::crypto::Bytes key;
  support::crypto::Bytes nonce;
  std::time_t mtime = 0;
  EntryPacker* packer = nullptr;
  std::size_t index = 0;  // in the packer

  // The deflated digits while libzip copies them. An entry in pieces has one per kPieceBytes of
  // ciphertext and a last one for the tag's digits.
  std::vector<PackedPiece> pieces;
  support::crypto::Bytes tag;  // of an entry in pieces, between packing and completing it
  std::optional<Error> tag_error;
  bool ready = false;  // pieces hold the whole packed digits
  bool sized = false;  // crc, packed_size and tag_hex are set
  std::size_t piece_at = 0;  // libzip's read position
  std::size_t at = 0;
  std::uint32_t crc = 0;
  std::uint64_t packed_size = 0;
  std::string tag_hex;
  std::optional<Error> error;
  zip_error_t zerr;

  SealedEntry() { zip_error_init(&zerr); }
  ~SealedEntry() { zip_error_fini(&zerr); }
  SealedEntry(const SealedEntry&) = delete;
  SealedEntry& operator=(const SealedEntry&) = delete;

  std::uint64_t size() const { return 2 * (static_cast<std::uint64_t>(plain.size()) + 16); }
  bool in_pieces() const { return plain.size() > kPieceBytes && nonce.size() == kNonceLen; }
  std::size_t text_pieces() const { return (plain.size() + kPieceBytes - 1) / kPieceBytes; }

  void drop() {
    pieces.clear();
    pieces.shrink_to_fit();
    ready = false;
  }

  bool fail(Error e) {
    if (!error) error = std::move(e);
    zip_error_set(&zerr, ZIP_ER_INTERNAL, 0);
    drop();
    return false;
  }

  // Before packing, on the packing thread: the slots the parts of the work fill.
  void prepare() {
    drop();
    error.reset();
    tag_error.reset();
    tag.clear();
    if (in_pieces()) pieces.resize(text_pieces() + 1);
  }

  // An entry of one piece: encrypted and deflated at once.
  void seal_whole() noexcept {
    try {
      support::crypto::Aes256GcmEncryptor cipher;
      if (auto started = cipher.start(key, nonce); !started.ok()) {
        fail(started.error());
        return;
      }
      DigitPacker out(plain.size() + 16, true);
      if (auto done = encrypt_in_steps(cipher, plain, &out); !done.ok()) {
        fail(done.error());
        return;
      }
      auto t = cipher.finish();
      if (!t.ok()) {
        fail(t.error());
        return;
      }
      out.add(t->data(), t->size());
      tag_hex = support::crypto::hex_encode(*t);
      pieces.push_back(std::move(out).finish());
      add_up();
    } catch (const std::exception& e) {
      fail(support::make_error("Failed to encrypt content: {}", e.what()));
    }
  }

  // The parts of an entry in pieces, which may run at once: part 0 takes the tag from the
  // whole text, part k > 0 encrypts and deflates piece k - 1. Each writes only its own slot.
  std::size_t parts() const { return text_pieces() + 1; }
  void run_part(std::size_t part) noexcept {
    if (part == 0) {
      seal_tag();
    } else {
      deflate_piece(part - 1);
    }
  }

  // After every part, on one thread: the tag's digits and the whole entry's figures.
  void complete() {
    if (tag_error) {
      fail(*tag_error);
      return;
    }
    for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
      if (!pieces[k].data) {
        fail(pieces[k].failure.value_or(Error("Failed to encrypt content")));
        return;
      }
    }
    try {
      DigitPacker out(tag.size(), true);
      out.add(tag.data(), tag.size());
      pieces.back() = std::move(out).finish();
      tag_hex = support::crypto::hex_encode(tag);
    } catch (const std::exception& e) {
      fail(support::make_error("Failed to encrypt content: {}", e.what()));
      return;
    }
    add_up();
  }

 private:
  void seal_tag() noexcept {
    try {
      support::crypto::Aes256GcmEncryptor cipher;
      if (auto started = cipher.start(key, nonce); !started.ok()) {
        tag_error = started.error();
        return;
      }
      if (auto done = encrypt_in_steps(cipher, plain, nullptr); !done.ok()) {
        tag_error = done.error();
        return;
      }
      auto t = cipher.finish();
      if (!t.ok()) {
        tag_error = t.error();
        return;
      }
      tag = std::move(t).value();
    } catch (const std::exception& e) {
      tag_error = support::make_error("Failed to encrypt content: {}", e.what());
    }
  }

  void deflate_piece(std::size_t k) noexcept {
    PackedPiece& slot = pieces[k];
    try {
      const std::size_t from = k * kPieceBytes;
      const std::size_t n = std::min(kPieceBytes, plain.size() - from);
      support::crypto::Aes256GcmEncryptor cipher;
      if (auto started = cipher.start_at(key, nonce, from); !started.ok()) {
        slot.failure = started.error();
        return;
      }
      DigitPacker out(n, false);
      if (auto done = encrypt_in_steps(cipher, plain.substr(from, n), &out); !done.ok()) {
        slot.failure = done.error();
        return;
      }
      slot = std::move(out).finish();
    } catch (const std::exception& e) {
      slot = PackedPiece{};
      slot.failure = support::make_error("Failed to encrypt content: {}", e.what());
    }
  }

  // The figures of the whole entry, from its pieces.
  void add_up() {
    crc = pieces.front().crc;
    packed_size = pieces.front().size;
    for (std::size_t k = 1; k < pieces.size(); ++k) {
      crc = static_cast<std::uint32_t>(
          ::crc32_combine(crc, pieces[k].crc, static_cast<z_off_t>(pieces[k].digits)));
      packed_size += pieces[k].size;
    }
    tag.clear();
    ready = sized = true;
  }

 public:
  std::size_t read(char* out, std::size_t len) {
    std::size_t done = 0;
    while (done < len && piece_at < pieces.size()) {
      PackedPiece& p = pieces[piece_at];
      const std::size_t n = std::min(len - done, p.size - at);
      std::memcpy(out + done, p.data.get() + at, n);
      done += n;
      at += n;
      if (at == p.size) {  // copied: it goes, and the entry must be made again to be read again
        p.data.reset();
        ready = false;
        ++piece_at;
        at = 0;
      }
    }
    return done;
  }
};

// Packs the sent entries in runs of at least kRunBytes, in the order libzip reads them, the
// entries of a run (and the pieces of a long entry) side by side. Once libzip opens a run,
// the next one is packed on a thread of its own while libzip copies this one. Every entry of
// a run being packed ahead belongs to that thread until it is joined; libzip reaches entries
// only through ensure(), which joins first.
class EntryPacker {
 public:
  EntryPacker() = default;
  ~EntryPacker() { join_ahead(); }
  EntryPacker(const EntryPacker&) = delete;
  EntryPacker& operator=(const EntryPacker&) = delete;

  void add(SealedEntry& e) {
    if (runs_.empty() || run_bytes_ >= kRunBytes) {
      runs_.push_back(entries_.size());
      run_bytes_ = 0;
    }
    e.packer = this;
    e.index = entries_.size();
    entries_.push_back(&e);
    run_of_.push_back(runs_.size() - 1);
    run_bytes_ += e.plain.size();
  }

  // Every entry is added: runs may be packed ahead from now on.
  void all_added() { all_added_ = true; }

  // Entry i has its figures, and its digits too when `whole`; false when packing failed.
  // Called from libzip, so nothing may be thrown through it.
  bool ensure(std::size_t i, bool whole) noexcept {
    const std::size_t r = run_of_[i];
    if (ahead_.joinable() && ahead_run_ == r) join_ahead();
    SealedEntry& e = *entries_[i];
    try {
      if (r >= next_run_) {
        next_run_ = r + 1;
        pack(run(r));
      } else if (whole ? !e.ready : !e.sized) {
        pack({&e});
      }
      if (all_added_ && !ahead_.joinable() && next_run_ == r + 1 && r + 1 < runs_.size()) {
        start_ahead(r + 1);
      }
    } catch (const std::exception& ex) {
      return e.fail(support::make_error("Failed to pack content: {}", ex.what()));
    }
    return whole ? e.ready : e.sized;
  }

  void join_ahead() {
    if (ahead_.joinable()) ahead_.join();
  }

 private:
  std::vector<SealedEntry*> run(std::size_t r) const {
    const std::size_t from = runs_[r];
    const std::size_t to = r + 1 < runs_.size() ? runs_[r + 1] : entries_.size();
    return {entries_.begin() + static_cast<std::ptrdiff_t>(from),
            entries_.begin() + static_cast<std::ptrdiff_t>(to)};
  }

  void start_ahead(std::size_t r) {
    try {
      ahead_ = std::thread([list = run(r)] {
        try {
          pack(list);
        } catch (const std::exception&) {
          // What was not packed is packed again when libzip gets there.
        }
      });
    } catch (const std::system_error&) {
      return;  // packed when libzip gets there
    }
    ahead_run_ = r;
    next_run_ = r + 1;
  }

  static void pack(const std::vector<SealedEntry*>& list) {
    std::size_t bytes = 0;
    std::vector<std::pair<SealedEntry*, std::size_t>> work;  // an entry, and its part or -1
    for (SealedEntry* e : list) {
      bytes += e->plain.size();
      e->prepare();
      if (!e->in_pieces()) {
        work.emplace_back(e, kWhole);
        continue;
      }
      for (std::size_t k = 0; k < e->parts(); ++k) work.emplace_back(e, k);
    }
    const unsigned threads = bytes >= kParallelFloor ? packing_threads() : 1;
    for_each_index(work.size(), threads, [&](std::size_t i) {
      auto [e, part] = work[i];
      if (part == kWhole) {
        e->seal_whole();
      } else {
        e->run_part(part);
      }
    });
    for (SealedEntry* e : list) {
      if (e->in_pieces()) e->complete();
    }
  }
  static constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

  std::vector<SealedEntry*> entries_;
  std::vector<std::size_t> run_of_;  // entry index -> run
  std::vector<std::size_t> runs_;    // run -> its first entry
  std::size_t run_bytes_ = 0;
  bool all_added_ = false;
  std::size_t next_run_ = 0;  // runs before it were packed (and may be dropped since)
  std::thread ahead_;
  std::size_t ahead_run_ = 0;
};

zip_int64_t stat_reply(zip_error_t* zerr, void* data, zip_uint64_t len, std::uint64_t size,
                       std::time_t mtime) {
  auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, zerr);
  if (st == nullptr) return -1;
  zip_stat_init(st);
  st->mtime = mtime;
  st->size = size;
  st->comp_size = size;
  st->comp_method = ZIP_CM_STORE;
  st->encryption_method = ZIP_EM_NONE;
  st->valid = ZIP_STAT_MTIME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
              ZIP_STAT_ENCRYPTION_METHOD;
  return sizeof(*st);
}

// The archive's own file, written through a large buffer: libzip's file target writes in
// steps of a few kilobytes, a system call each, which for a large diff cost more than the
// copying. Written in place; a failed write leaves no file behind.
class ArchiveTarget {
 public:
  explicit ArchiveTarget(fs::path path) : path_(std::move(path)) { zip_error_init(&zerr_); }
  ~ArchiveTarget() {
    discard();  // never committed
    zip_error_fini(&zerr_);
  }
  ArchiveTarget(const ArchiveTarget&) = delete;
  ArchiveTarget& operator=(const ArchiveTarget&) = delete;

  static zip_int64_t callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* t = static_cast<ArchiveTarget*>(userdata);
    switch (cmd) {
      case ZIP_SOURCE_STAT:  // nothing there yet: a new archive
        return t->fail(ZIP_ER_READ, ENOENT);
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_READ:
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_TELL:
        return t->fail(ZIP_ER_OPNOTSUPP, 0);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_BEGIN_WRITE:
        return t->begin();
      case ZIP_SOURCE_WRITE:
        return t->write(static_cast<const char*>(data), len);
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(t->at_ + t->buffer_.size());
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &t->zerr_);
        if (args == nullptr) return -1;
        return t->seek(*args);
      }
      case ZIP_SOURCE_COMMIT_WRITE:
        return t->commit();
      case ZIP_SOURCE_ROLLBACK_WRITE:
        t->discard();
        return 0;
      case ZIP_SOURCE_REMOVE:
        t->discard();
        ::unlink(t->path_.c_str());
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&t->zerr_, data, len);
      case ZIP_SOURCE_FREE:
        delete t;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      default:
        return t->fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

 private:
  static constexpr std::size_t kBufferBytes = 1024 * 1024;

  zip_int64_t fail(int code, int system) {
    zip_error_set(&zerr_, code, system);
    return -1;
  }

  zip_int64_t begin() {
    discard();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return fail(ZIP_ER_OPEN, errno);
    buffer_.reserve(kBufferBytes);
    return 0;
  }

  zip_int64_t write(const char* data, zip_uint64_t len) {
    if (fd_ < 0) return fail(ZIP_ER_WRITE, EBADF);
    if (buffer_.size() + len > kBufferBytes && !flush()) return -1;
    if (len >= kBufferBytes) {
      if (!write_at(data, len, at_)) return -1;
      at_ += len;
    } else {
      buffer_.append(data, len);
    }
    return static_cast<zip_int64_t>(len);
  }

  zip_int64_t seek(const zip_source_args_seek_t& args) {
    if (!flush()) return -1;
    zip_int64_t base = 0;
    if (args.whence == SEEK_CUR) base = static_cast<zip_int64_t>(at_);
    if (args.whence == SEEK_END) base = static_cast<zip_int64_t>(end_);
    if (args.whence != SEEK_SET && args.whence != SEEK_CUR && args.whence != SEEK_END) {
      return fail(ZIP_ER_INVAL, 0);
    }
    if (args.offset < -base) return fail(ZIP_ER_INVAL, 0);
    at_ = static_cast<std::uint64_t>(base + args.offset);
    return 0;
  }

  zip_int64_t commit() {
    if (!flush()) return -1;
    if (::close(std::exchange(fd_, -1)) != 0) {
      const int err = errno;
      ::unlink(path_.c_str());
      return fail(ZIP_ER_WRITE, err);
    }
    return 0;
  }

  void discard() {
    buffer_.clear();
    at_ = end_ = 0;
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
      ::unlink(path_.c_str());
    }
  }

  bool flush() {
    if (buffer_.empty()) return true;
    if (!write_at(buffer_.data(), buffer_.size(), at_)) return false;
    at_ += buffer_.size();
    buffer_.clear();
    return true;
  }

  bool write_at(const char* data, std::size_t len, std::uint64_t offset) {
    while (len > 0) {
      const ssize_t n = ::pwrite(fd_, data, len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(ZIP_ER_WRITE, n < 0 ? errno : ENOSPC);
        return false;
      }
      data += n;
      len -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
      end_ = std::max(end_, offset);
    }
    return true;
  }

  fs::path path_;
  int fd_ = -1;
  std::string buffer_;     // bytes that go at at_
  std::uint64_t at_ = 0;   // where the buffer starts in the file
  std::uint64_t end_ = 0;  // the file's length as written so far
  zip_error_t zerr_;
};

zip_int64_t sealed_entry_source(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* e = static_cast<SealedEntry*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (!e->packer->ensure(e->index, true)) return -1;
      e->piece_at = 0;
      e->at = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return static_cast<zip_int64_t>(e->read(static_cast<char*>(data), static_cast<std::size_t>(len)));
    case ZIP_SOURCE_CLOSE:
      // Copied into the archive: the digits go, the figures stay for libzip's last look.
      e->drop();
      return 0;
    case ZIP_SOURCE_STAT: {
      if (!e->packer->ensure(e->index, false)) return -1;
      const zip_int64_t n = stat_reply(&e->zerr, data, len, e->size(), e->mtime);
      if (n < 0) return n;
      auto* st = static_cast<zip_stat_t*>(data);
      st->comp_size = e->packed_size;
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = e->crc;
      st->valid |= ZIP_STAT_CRC;
      return n;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&e->zerr, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&e->zerr, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// "manifest.json", written last: its text needs every sent entry's tag, which is known only
// once libzip has read that entry.
struct ManifestEntry {
  std::time_t mtime = 0;
  std::function<Result<std::string>()> build;
  std::string text;
  bool built = false;
  std::size_t at = 0;
  std::optional<Error> error;
  zip_error_t zerr;

  ManifestEntry() { zip_error_init(&zerr); }
  ~ManifestEntry() { zip_error_fini(&zerr); }
  ManifestEntry(const ManifestEntry&) = delete;
  ManifestEntry& operator=(const ManifestEntry&) = delete;

  bool ensure_built() {
    if (built) return true;
    auto t = build();
    if (!t.ok()) {
      if (!error) error = t.error();
      zip_error_set(&zerr, ZIP_ER_INTERNAL, 0);
      return false;
    }
    text = std::move(t).value();
    built = true;
    return true;
  }
};

zip_int64_t manifest_source(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* m = static_cast<ManifestEntry*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (!m->ensure_built()) return -1;
      m->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::size_t n = std::min<zip_uint64_t>(len, m->text.size() - m->at);
      std::memcpy(data, m->text.data() + m->at, n);
      m->at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT:
      if (!m->ensure_built()) return -1;
      return stat_reply(&m->zerr, data, len, m->text.size(), m->mtime);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&m->zerr, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&m->zerr, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

Result<FileHashes> DiffService::create_per_file_encrypted_zip(
    std::string_view diff, const RepositoryKey& key, const fs::path& archive_path,
    const std::map<std::string, file_state::FileIntentHistory>* intent_history,
    const FileHashes* accepted_hashes) {
  // Sections by path, the later of two for one path winning; views into the diff.
  struct Section {
    std::string_view text;
  };
  std::map<std::string, Section> sections;
  for_each_section(diff, [&](std::string path, std::string_view text) {
    sections.insert_or_assign(std::move(path), Section{text});
  });
  // An empty diff is a clean tree: its archive is the manifest alone, listing no file.
  if (sections.empty() && !support::text::trim(diff).empty()) return Error("No file diffs to process");
  spdlog::info("Creating per-file encrypted zip with {} files", sections.size());

  // Each section's hash and changed lines, side by side for a long diff. The hash decides
  // whether a section is sent only when there are accepted hashes to compare it with;
  // otherwise both go only into the manifest, which libzip writes last, and for a long diff
  // they are read on a thread of their own while the entries are packed.
  struct Facts {
    std::string hash;
    std::vector<LineRange> ranges;
    std::optional<std::string> failure;
  };
  std::vector<const std::string_view*> texts;
  texts.reserve(sections.size());
  for (const auto& [path, section] : sections) texts.push_back(&section.text);
  std::vector<Facts> facts(texts.size());
  const auto read_facts = [&] {
    for_each_index(texts.size(), diff.size() >= kParallelFloor ? packing_threads() : 1, [&](std::size_t i) {
      try {
        facts[i].hash = compute_diff_hash(*texts[i]);
        facts[i].ranges = block_changes_to_line_ranges(parse_diff_file(*texts[i]));
      } catch (const std::exception& e) {
        facts[i].failure = e.what();
      }
    });
  };
  const auto facts_error = [&]() -> std::optional<Error> {
    for (const Facts& f : facts) {
      if (f.failure) return support::make_error("Failed to read the diff's sections: {}", *f.failure);
    }
    return std::nullopt;
  };
  const bool decided_by_hash = accepted_hashes != nullptr && !accepted_hashes->empty();
  struct Joined {
    std::thread thread;
    ~Joined() { wait(); }
    void wait() {
      if (thread.joinable()) thread.join();
    }
  } facts_ahead;
  if (!decided_by_hash && diff.size() >= kParallelFloor) {
    try {
      facts_ahead.thread = std::thread(read_facts);
    } catch (const std::system_error&) {
      // read here, before the entries
    }
  }
  if (!facts_ahead.thread.joinable()) {
    read_facts();
    if (auto failed = facts_error()) return *failed;
  }

  // What libzip reads while it closes the archive; declared first, so it outlives the writer
  // and the packer, which joins its thread first.
  std::deque<SealedEntry> sealed;
  EntryPacker packer;
  json files = json::array();
  // A sent file's manifest item, whose tag and changed lines are filled in when it is built.
  struct ToFill {
    std::size_t at;  // in files
    SealedEntry* entry;
    std::size_t section;  // in facts
  };
  std::vector<ToFill> to_fill;
  ManifestEntry manifest;

  std::unique_ptr<zip_t, ZipCloser> za;
  {
    zip_error_t err;
    zip_error_init(&err);
    auto* target = new ArchiveTarget(archive_path);
    zip_source_t* source = zip_source_function_create(&ArchiveTarget::callback, target, &err);
    if (source == nullptr) delete target;
    if (source != nullptr) {
      za.reset(zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &err));
      if (!za) zip_source_free(source);
    }
    if (!za) {
      Error e = support::make_error("Failed to create {}: {}",
                                    support::text::debug_quote(archive_path.native()),
                                    zip_error_strerror(&err));
      zip_error_fini(&err);
      return e;
    }
    zip_error_fini(&err);
  }
  const std::time_t entry_time = dos_time_as_utc(std::time(nullptr));
  auto add_entry = [&](const std::string& name, zip_source_callback callback,
                       void* userdata) -> support::Status {
    zip_source_t* source = zip_source_function(za.get(), callback, userdata);
    if (source == nullptr) return zip_error_of(za.get(), "Failed to start zip entry " + name);
    const zip_int64_t index =
        zip_file_add(za.get(), name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return zip_error_of(za.get(), "Failed to start zip entry " + name);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // Only the manifest is deflated here (the sealed entries come deflated): its fastest level
    // takes a third of the default's time, and a manifest is small either way.
    if (zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 1) != 0 ||
        zip_file_set_mtime(za.get(), i, entry_time, 0) != 0 ||
        zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
      return zip_error_of(za.get(), "Failed to write zip entry " + name);
    }
    return support::ok_status();
  };

  const support::crypto::Bytes key_bytes(key.begin(), key.end());
  std::size_t unchanged = 0;
  std::size_t at_section = 0;
  for (const auto& [path, section] : sections) {
    const std::string_view text = section.text;
    const std::size_t section_index = at_section++;

    const file_state::FileIntentHistory* history = nullptr;
    if (intent_history != nullptr) {
      if (auto it = intent_history->find(path); it != intent_history->end()) history = &it->second;
    }
    if (history == nullptr && decided_by_hash) {
      if (auto it = accepted_hashes->find(path); it != accepted_hashes->end() && it->second == facts[section_index].hash) {
        files.push_back(json{{"filePath", path}, {"unchanged", true}});
        ++unchanged;
        continue;
      }
    }

    SealedEntry& entry = sealed.emplace_back();
    entry.plain = text;
    entry.key = key_bytes;
    entry.nonce = support::crypto::random_bytes(kNonceLen);
    entry.mtime = entry_time;
    packer.add(entry);
    const std::string entry_name = support::crypto::sha256_hex(path) + ".enc";
    VELK_TRY(add_entry(entry_name, &sealed_entry_source, &entry));

    json item{{"authTag", ""},
              {"encryptedFileName", entry_name},
              {"filePath", path},
              {"iv", support::crypto::hex_encode(entry.nonce)},
              {"lineNumbers", json::array()}};
    if (history != nullptr) {
      json intents = intent_ranges(text, *history);
      if (!intents.empty()) item["intentRanges"] = std::move(intents);
    }
    to_fill.push_back(ToFill{files.size(), &entry, section_index});
    files.push_back(std::move(item));
  }

  const std::size_t total = files.size();
  manifest.mtime = entry_time;
  manifest.build = [&]() -> Result<std::string> {
    facts_ahead.wait();
    if (auto failed = facts_error()) return *failed;
    for (const ToFill& f : to_fill) {
      json& ranges = files[f.at]["lineNumbers"];
      for (const auto& r : facts[f.section].ranges) ranges.push_back({r[0], r[1]});
      if (!packer.ensure(f.entry->index, false)) return f.entry->error.value_or(Error("Failed to encrypt content"));
      files[f.at]["authTag"] = f.entry->tag_hex;
    }
    return support::json::dump_pretty(json{{"files", std::move(files)}, {"version", 2}});
  };
  VELK_TRY(add_entry("manifest.json", &manifest_source, &manifest));
  packer.all_added();
  zip_t* raw = za.release();
  if (zip_close(raw) != 0) {
    Error e = zip_error_of(raw, "Failed to finish zip archive");
    zip_discard(raw);
    packer.join_ahead();
    for (const auto& entry : sealed) {
      if (entry.error) return *entry.error;
    }
    if (manifest.error) return *manifest.error;
    return e;
  }
  spdlog::info("Created encrypted zip with {} files at {} ({} sent, {} unchanged)", total,
               support::text::debug_quote(archive_path.native()), total - unchanged, unchanged);
  facts_ahead.wait();
  if (auto failed = facts_error()) return *failed;
  FileHashes computed;
  at_section = 0;
  for (const auto& [path, section] : sections) computed.emplace(path, std::move(facts[at_section++].hash));
  return computed;
}

FileHashes DiffService::accepted_file_hashes(const json& reply, FileHashes computed) {
  const json* accepted = support::json::member(reply, "acceptedFiles");
  if (accepted == nullptr || !accepted->is_array()) {
    spdlog::warn(
        "DIFFS: Upload reply carried no acceptedFiles; nothing is cached and the next publish "
        "re-sends in full");
    return {};
  }
  std::set<std::string> listed;
  for (const auto& item : *accepted) {
    if (item.is_string()) listed.insert(item.get<std::string>());
  }
  FileHashes kept;
  for (auto& [path, hash] : computed) {
    if (listed.count(path) != 0) kept.emplace(path, std::move(hash));
  }
  return kept;
}

// ---- upload ------------------------------------------------------------------------------------

Result<json> upload_diffs_zip(api::ApiService& api, const fs::path& archive_path,
                              std::string_view origin, std::string_view csha,
                              const std::optional<std::string>& agent_id) {
  spdlog::info("Uploading encrypted diffs zip for origin: {}", origin);
  std::error_code ec;
  if (!fs::is_regular_file(archive_path, ec)) {
    return support::make_error("Failed to open {}: {}", support::text::debug_quote(archive_path.native()),
                               ec ? ec.message() : std::string("not a file"));
  }
  const auto tokens = api.get_tokens();
  if (!tokens) return Error("Not authenticated");

  support::http::Request req = api::api_request(api.base_url(), "POST", "/repos/peers", tokens->access.token);
  auto text_part = [](std::string name, std::string_view value) {
    support::http::MultipartPart p;
    p.name = std::move(name);
    p.data = std::string(value);
    return p;
  };
  req.multipart.push_back(text_part("origin", origin));
  req.multipart.push_back(text_part("sha", csha));
  support::http::MultipartPart zip_part;
  zip_part.name = "zipFile";
  zip_part.file_path = archive_path.native();
  zip_part.filename = "diffs.zip";
  zip_part.content_type = "application/zip";
  req.multipart.push_back(std::move(zip_part));
  if (agent_id) req.multipart.push_back(text_part("aid", *agent_id));

  auto res = api.client().send(req);
  if (!res.ok()) return res.error();
  if (!res->is_success()) return support::make_error("Failed to upload diffs zip: {}", res->body);
  auto value = support::json::parse(res->body);
  if (!value.ok()) return value.error();
  spdlog::info("Successfully uploaded diffs zip for {}", origin);
  return std::move(value).value();
}

Result<DiffUploadOutcome> DiffService::send_project_diffs(const DiffUploadRequest& request) const {
  // Both values reach the file system or a git command line.
  if (!support::fs::is_safe_name_component(request.client_id)) {
    return support::make_error("Invalid client id: {}", support::text::debug_quote(request.client_id));
  }
  if (!is_valid_csha(request.csha)) {
    return support::make_error("Invalid cSHA: {} (expected 40 or 64 hexadecimal digits)",
                               support::text::debug_quote(request.csha));
  }

  // 1. Throttle.
  if (request.last_upload_time && !request.force) {
    const auto now = options_.now();
    const auto elapsed = now > *request.last_upload_time ? now - *request.last_upload_time
                                                          : Clock::duration::zero();
    if (elapsed < upload_throttle_) {
      spdlog::info("DIFFS: sendProjectDiffs throttled (elapsed: {}, threshold: {})",
                   render_duration(elapsed), render_duration(upload_throttle_));
      return DiffUploadOutcome{DiffUploadSkipped{}};
    }
  }

  // 2. Fingerprint. A forced upload runs whatever it says, so it does not wait on a walk of
  // the whole tree: it records none, and the next unforced run takes one.
  std::optional<std::string> fingerprint;
  if (!request.force) {
    auto fingerprint_result = file_state::compute_workspace_fingerprint(request.root);
    if (!fingerprint_result.ok()) {
      return Error("Fingerprint error: " + fingerprint_result.error().message());
    }
    fingerprint = std::move(fingerprint_result).value();
  }

  // 3. Unchanged workspace.
  if (!request.force && request.last_fingerprint &&
      request.last_fingerprint->fingerprint == *fingerprint &&
      request.last_fingerprint->csha == request.csha) {
    spdlog::info("DIFFS: Workspace unchanged (fingerprint: {}), skipping git diff",
                 short_text(*fingerprint, 16));
    return DiffUploadOutcome{DiffUploadSkipped{fingerprint}};
  }

  spdlog::info("DIFFS: Sending project diffs for {} (cSHA: {})", request.origin,
               short_text(request.csha, 8));

  // 5. Initial commit: the key cannot be derived without it.
  if (request.initial_commit.empty()) {
    spdlog::warn("DIFFS: No initial commit provided - cannot encrypt diffs");
    return Error("Initial commit required for zero-knowledge encryption");
  }

  // 6. Upload folder.
  const fs::path upload_folder = working_folder_ / request.client_id;
  // The working folder and everything in it are the user's alone, whatever the umask.
  for (const fs::path& dir : {working_folder_, upload_folder}) {
    if (auto made = support::fs::create_private_dir(dir); !made.ok()) {
      return support::make_error("Failed to create {}: {}", support::text::debug_quote(dir.native()),
                                 made.error().message());
    }
  }

  // Every upload's files carry a name of their own, so two uploads of one client never touch
  // each other's files. Files, not a folder per upload: on a large ext4 disk a new folder
  // costs a search of the block groups, near a millisecond, where a file costs a few
  // microseconds.
  const std::string name = "upload-" + support::ids::random_hex(8);
  const fs::path diff_path = upload_folder / (name + ".diff");
  const fs::path archive_path = upload_folder / (name + ".zip");
  // The plain diff never outlives the upload; the archive goes too unless a failed one was
  // kept.
  struct Cleanup {
    fs::path diff_path, archive_path;
    ~Cleanup() {
      remove_quietly(diff_path);
      remove_quietly(archive_path);
    }
  } cleanup{diff_path, archive_path};

  // 7. Diff. An argument vector, options ended before the revision, the revision checked
  // above; prefixes and the internal diff fixed so that user settings cannot change the text.
  // git writes the diff straight into the upload's folder: into a pipe it takes about twice
  // as long for a large diff, and the file is read back as mapped pages, not heap.
  const std::vector<std::string> args = {
      "diff", "-b", "-U0", "--no-color", "--diff-algorithm=patience", "--no-ext-diff",
      "--src-prefix=a/", "--dst-prefix=b/", "--output=" + diff_path.native(), "--end-of-options",
      request.csha, "--"};
  std::string command_line = "git";
  for (const auto& a : args) command_line += " " + a;
  spdlog::info("DIFFS: Running command: {} in {}", command_line, request.root);
  // Never a stored output: the tree may have changed within the runner's cache time, and the
  // fingerprint recorded with this upload must describe the tree the diff was taken of.
  auto output = git_->command_fresh(request.root, args);
  if (!output.ok()) {
    const bool unknown_revision = output.error().contains("bad revision") || output.error().contains("unknown revision") ||
                                  output.error().contains("bad object");
    spdlog::warn("DIFFS: git diff command failed: {}{}", output.error().message(),
                 unknown_revision ? fmt::format(". This could indicate the cSHA {} doesn't exist locally.", request.csha)
                                  : std::string());
    return Error("git diff failed: " + output.error().message());
  }
  auto mapped = MappedFile::open(diff_path);
  if (!mapped.ok()) return Error("git diff failed: " + mapped.error().message());
  std::error_code perm_ec;
  fs::permissions(diff_path, fs::perms::owner_read | fs::perms::owner_write, perm_ec);
  // A large diff leaves free heap behind; it goes back once the upload is done.
  struct Release {
    bool large = false;
    ~Release() {
      if (large) support::memory::release_free_memory();
    }
  } release;
  std::string_view diff = mapped->view();
  // A long diff's hash is taken on a kept thread beside the check and the archive: only an
  // unforced upload's skip needs it before the upload is done.
  HashAhead ahead(diff);
  // Text that is not UTF-8 is read as git's output always was, lossily.
  std::string repaired;
  const bool valid = support::utf8::is_valid(diff);
  if (!valid) {
    repaired = support::utf8::lossy(diff);
    diff = repaired;
  }
  release.large = diff.size() >= kReleaseFloor;
  std::optional<std::string> hashed;
  const auto diff_hash = [&]() -> const std::string& {
    if (!hashed) hashed = valid ? ahead.get() : compute_diff_hash(diff);
    return *hashed;
  };

  // 8. Empty diff: uploaded once, as an archive listing no file, when the tree has come back
  // to the cSHA after changes went out; teammates would see those changes forever otherwise.
  if (support::text::trim(diff).empty()) {
    if (!request.last_diff_hash || *request.last_diff_hash == diff_hash()) {
      spdlog::info("DIFFS: No changes to upload for {} (working tree matches cSHA {})", request.origin,
                   short_text(request.csha, 8));
      if (!fingerprint) {
        if (auto taken = file_state::compute_workspace_fingerprint(request.root); taken.ok()) fingerprint = *taken;
      }
      return DiffUploadOutcome{DiffUploadSkipped{fingerprint}};
    }
    spdlog::info("DIFFS: Working tree of {} is back at cSHA {}; uploading that no changes remain",
                 request.origin, short_text(request.csha, 8));
  }

  // 9. Same diff as last time.
  if (!request.force && request.last_diff_hash && *request.last_diff_hash == diff_hash()) {
    spdlog::info("DIFFS: Diff unchanged since last upload (hash: {}), skipping upload",
                 short_text(diff_hash(), 16));
    return DiffUploadOutcome{DiffUploadSkipped{fingerprint}};
  }

  // 10.
  spdlog::info("DIFFS: Generated diff ({} bytes)", diff.size());

  // 11. Key.
  // The initial sync has derived it by now, or is still at it on its own thread: this waits
  // for that derivation rather than doing it again.
  const storage::encryption::Key key =
      storage::encryption::EncryptionService::derive_repository_key(request.initial_commit, request.origin);

  // 12. Intent history.
  std::optional<file_state::FileState> state;
  if (auto loaded = file_state::load_file_state(request.client_id, request.root); loaded.ok()) {
    state = std::move(loaded).value();
  } else {
    spdlog::warn("DIFFS: Could not load file state for intent history: {}", loaded.error().message());
  }

  // 13. Archive.
  auto computed = create_per_file_encrypted_zip(
      diff, key, archive_path, state ? &state->intent_history : nullptr,
      request.accepted_hashes ? &*request.accepted_hashes : nullptr);
  if (!computed.ok()) return computed.error();
  {
    std::error_code ec;
    const auto size = fs::file_size(archive_path, ec);
    spdlog::info("DIFFS: Created encrypted zip: {} bytes", ec ? 0 : size);
  }

  // 14.-15. Upload.
  auto reply = upload_diffs_zip(*api_, archive_path, request.origin, request.csha, request.agent_id);
  if (!reply.ok()) {
    spdlog::warn("DIFFS: Failed to upload diffs: {}", reply.error().message());
    // The encrypted archive of the latest failure of this project is kept for debugging;
    // one file per project, so failures cannot pile up.
    const fs::path kept = upload_folder / ("failed-" + repo::hash_path(std::string_view(request.root)) + ".zip");
    std::error_code ec;
    fs::rename(archive_path, kept, ec);
    if (!ec) {
      spdlog::info("DIFFS: Temporary files kept for debugging:");
      spdlog::info("  - Zip: {}", support::text::debug_quote(kept.native()));
    }
    return reply.error();
  }

  // 16.
  spdlog::info("DIFFS: Successfully uploaded diffs for {}: {}", request.origin,
               support::json::dump(*reply));
  FileHashes accepted = accepted_file_hashes(*reply, std::move(computed).value());

  // 17. The history went out with this upload. Without any, the file is left as it is: a
  // synced rewrite of it would hold every upload up for nothing.
  const auto has_history = [](const file_state::FileState& s) {
    return std::any_of(s.intent_history.begin(), s.intent_history.end(),
                       [](const auto& entry) { return !entry.second.records.empty(); });
  };
  if (state && has_history(*state)) {
    state->clear_all_intent_history();
    if (auto saved = file_state::save_file_state(request.client_id, request.root, *state); !saved.ok()) {
      spdlog::warn("DIFFS: Failed to clear intent history after upload: {}", saved.error().message());
    } else {
      spdlog::info("DIFFS: Cleared intent history after successful upload");
    }
  }
  {
    std::lock_guard lock(upload_times_mutex_);
    upload_times_[{request.client_id, request.root}] = options_.now();
  }

  // 18. Cleanup runs on return. 19.
  spdlog::info("DIFFS: Uploaded diff hash: {}", short_text(diff_hash(), 16));
  return DiffUploadOutcome{DiffUploadUploaded{diff_hash(), fingerprint, std::move(accepted)}};
}

}  // namespace quorrel::services::diff
