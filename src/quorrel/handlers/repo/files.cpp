// "code"/"get-tmp-dir", "code"/"read-file", "repo"/"read-file" and "repo"/"list-files":
// files on disk, confined to registered projects and the engine's working folder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "quorrel/handlers/repo/common.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/fs.hpp"
#include "support/turn.hpp"
#include "support/utf8.hpp"

namespace quorrel::handlers::repo {

namespace fs = std::filesystem;
namespace rec = support::record;
using nlohmann::json;
using support::Result;
using services::repo::path_starts_with;
using services::repo::path_text;

const rec::Spec& GetTmpDirRequest::record_spec() {
  using R = GetTmpDirRequest;
  static const rec::Spec spec{"GetTmpDirRequest", {rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& ReadFileRequest::record_spec() {
  using R = ReadFileRequest;
  static const rec::Spec spec{"ReadFileRequest",
                              {rec::field<&R::fpath>("fpath"), rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& ReadProjectFileRequest::record_spec() {
  using R = ReadProjectFileRequest;
  static const rec::Spec spec{"ReadProjectFileRequest",
                              {rec::field<&R::origin>("origin", rec::defaulted),
                               rec::field<&R::file_path>("filePath"),
                               rec::field<&R::project_root>("projectRoot"),
                               rec::field<&R::quv>("quv")}};
  return spec;
}

const rec::Spec& ListFilesRequest::record_spec() {
  using R = ListFilesRequest;
  static const rec::Spec spec{"ListFilesRequest",
                              {rec::field<&R::origin>("origin", rec::defaulted),
                               rec::field<&R::project_root>("projectRoot"),
                               rec::field<&R::include>("include"),
                               rec::field<&R::exclude>("exclude"), rec::field<&R::quv>("quv")}};
  return spec;
}

// ---- wildcard patterns ---------------------------------------------------------------------

namespace {

enum class Tok { Char, One, Any, Dirs, Class };

struct Token {
  Tok kind;
  char32_t ch = 0;
  std::vector<std::pair<char32_t, char32_t>> ranges{};
  bool negated = false;
};

// Characters of the text; each ill-formed sequence is one U+FFFD.
std::u32string decode(std::string_view text) {
  std::u32string out;
  const std::string valid = support::utf8::lossy(text);
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t len = support::utf8::sequence_length(valid, i);
    out.push_back(support::utf8::decode_at(valid, i, len));
    i += len;
  }
  return out;
}

std::optional<std::vector<Token>> tokenize(const std::u32string& p) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < p.size();) {
    const char32_t c = p[i];
    if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        const bool starts = i == 0 || p[i - 1] == '/';
        const std::size_t after = i + 2;
        if (!starts || (after < p.size() && p[after] != '/')) return std::nullopt;
        if (after < p.size()) {
          tokens.push_back({Tok::Dirs});  // "**/": any number of whole folders
          i = after + 1;
        } else {
          tokens.push_back({Tok::Any});
          i = after;
        }
        continue;
      }
      tokens.push_back({Tok::Any});
      ++i;
    } else if (c == '?') {
      tokens.push_back({Tok::One});
      ++i;
    } else if (c == '[') {
      Token t{Tok::Class};
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '!') {
        t.negated = true;
        ++j;
      }
      // A "]" right after the opening is a member, not the end.
      bool first = true;
      while (j < p.size() && (p[j] != ']' || first)) {
        first = false;
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
          t.ranges.emplace_back(p[j], p[j + 2]);
          j += 3;
        } else {
          t.ranges.emplace_back(p[j], p[j]);
          ++j;
        }
      }
      if (j >= p.size()) return std::nullopt;  // unclosed
      tokens.push_back(std::move(t));
      i = j + 1;
    } else {
      tokens.push_back({Tok::Char, c});
      ++i;
    }
  }
  return tokens;
}

bool class_has(const Token& t, char32_t c) {
  bool in = false;
  for (const auto& [lo, hi] : t.ranges) {
    if (lo <= c && c <= hi) in = true;
  }
  return in != t.negated;
}

// The characters of one path, with the ASCII ones it holds, for matching against patterns.
struct PathChars {
  std::u32string chars;
  std::uint64_t ascii[2] = {0, 0};

  explicit PathChars(std::u32string text) : chars(std::move(text)) {
    for (const char32_t c : chars) {
      if (c < 128) ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
  }
};

// A pattern as a row of places, matched by following every place a path could have reached so
// far at once, one bit per place and 64 to a word: each character of the path is read once,
// whatever the stars, so a match costs the path's length times the pattern's words and never
// goes back over the path. "*" is a place that takes any character and may be passed without
// one. "**/" is two places: its entry, passed to what follows it at once (nothing taken) or to
// the second, which takes any character and moves on after a "/" only, so what follows starts
// where "**/" stands or right after a separator.
class CompiledPattern {
 public:
  static std::optional<CompiledPattern> compile(std::string_view pattern) {
    auto tokens = tokenize(decode(pattern));
    if (!tokens) return std::nullopt;
    CompiledPattern c;
    // Stars next to each other are one: "**/" then "*", or the other way round, is any run.
    std::vector<Token> steps;
    for (auto& t : *tokens) {
      const bool star = t.kind == Tok::Any || t.kind == Tok::Dirs;
      if (star && !steps.empty() && (steps.back().kind == Tok::Any || steps.back().kind == Tok::Dirs)) {
        if (!(steps.back().kind == Tok::Dirs && t.kind == Tok::Dirs)) steps.back().kind = Tok::Any;
        continue;
      }
      steps.push_back(std::move(t));
    }
    std::size_t places = 0;
    for (const auto& t : steps) places += t.kind == Tok::Dirs ? 2 : 1;
    c.places_ = places;
    c.words_ = places / 64 + 1;  // the place after the last is the match
    c.self_.assign(c.words_, 0);
    c.skip1_.assign(c.words_, 0);
    c.skip2_.assign(c.words_, 0);
    c.any_char_.assign(c.words_, 0);
    c.by_ascii_.assign(128 * c.words_, 0);
    std::size_t at = 0;
    const auto set = [&](std::vector<std::uint64_t>& bits, std::size_t base, std::size_t place) {
      bits[base + place / 64] |= std::uint64_t{1} << (place % 64);
    };
    for (auto& t : steps) {
      switch (t.kind) {
        case Tok::Any:
          set(c.self_, 0, at);
          set(c.skip1_, 0, at);
          ++at;
          break;
        case Tok::Dirs:
          set(c.skip1_, 0, at);
          set(c.skip2_, 0, at);
          set(c.self_, 0, at + 1);
          set(c.by_ascii_, '/' * c.words_, at + 1);
          at += 2;
          break;
        case Tok::One:
          set(c.any_char_, 0, at);
          for (std::size_t ch = 0; ch < 128; ++ch) set(c.by_ascii_, ch * c.words_, at);
          ++c.width_;
          ++at;
          break;
        case Tok::Char:
          if (t.ch < 128) {
            set(c.by_ascii_, t.ch * c.words_, at);
            c.required_[t.ch >> 6] |= std::uint64_t{1} << (t.ch & 63);
          } else {
            c.wide_.emplace_back(at, t);
          }
          ++c.width_;
          ++at;
          break;
        case Tok::Class:
          for (char32_t ch = 0; ch < 128; ++ch) {
            if (class_has(t, ch)) set(c.by_ascii_, ch * c.words_, at);
          }
          c.wide_.emplace_back(at, t);
          ++c.width_;
          ++at;
          break;
      }
    }
    return c;
  }

  // Whether the whole path matches; `work` grows by what the match cost.
  bool matches(const PathChars& path, std::uint64_t& work) const {
    ++work;
    if (width_ > path.chars.size()) return false;
    if ((required_[0] & ~path.ascii[0]) != 0 || (required_[1] & ~path.ascii[1]) != 0) return false;
    work += path.chars.size() * words_;
    return words_ == 1 ? matches_in_a_word(path.chars) : matches_in_words(path.chars);
  }

 private:
  // Most patterns have fewer than 64 places.
  bool matches_in_a_word(const std::u32string& text) const {
    const auto close = [&](std::uint64_t bits) {
      return bits | ((bits & skip1_[0]) << 1) | ((bits & skip2_[0]) << 2);
    };
    std::uint64_t now = close(1);
    std::uint64_t wide = 0;
    for (const char32_t c : text) {
      const std::uint64_t takes = c < 128 ? by_ascii_[c] : *wide_mask(c, &wide);
      // Places that take the character move one on; stars stay where they are.
      now = close(((now & takes) << 1) | (now & self_[0]));
      if (now == 0) return false;
    }
    return (now >> places_) & 1;
  }

  bool matches_in_words(const std::u32string& text) const {
    std::vector<std::uint64_t> scratch(3 * words_, 0);
    std::uint64_t* now = scratch.data();
    std::uint64_t* next = now + words_;
    std::uint64_t* wide = next + words_;
    now[0] = 1;
    close(now);
    for (const char32_t c : text) {
      const std::uint64_t* takes = c < 128 ? &by_ascii_[c * words_] : wide_mask(c, wide);
      std::uint64_t carry = 0;
      std::uint64_t alive = 0;
      for (std::size_t w = 0; w < words_; ++w) {
        const std::uint64_t moved = now[w] & takes[w];
        next[w] = (moved << 1) | carry | (now[w] & self_[w]);
        carry = moved >> 63;
      }
      close(next);
      for (std::size_t w = 0; w < words_; ++w) alive |= next[w];
      if (alive == 0) return false;
      std::swap(now, next);
    }
    return (now[places_ / 64] >> (places_ % 64)) & 1;
  }

  // Adds the places reached without taking a character: from a star to the place after it,
  // from the entry of "**/" to its second place and past it. Merged stars never stand side by
  // side, so one pass reaches them all.
  void close(std::uint64_t* bits) const {
    std::uint64_t carry1 = 0;
    std::uint64_t carry2 = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      const std::uint64_t one = bits[w] & skip1_[w];
      const std::uint64_t two = bits[w] & skip2_[w];
      bits[w] |= (one << 1) | carry1 | (two << 2) | carry2;
      carry1 = one >> 63;
      carry2 = two >> 62;
    }
  }

  // The places that take a character outside ASCII, written to `out` (words_ long).
  const std::uint64_t* wide_mask(char32_t c, std::uint64_t* out) const {
    std::copy(any_char_.begin(), any_char_.end(), out);
    for (const auto& [place, t] : wide_) {
      const bool takes = t.kind == Tok::Char ? t.ch == c : class_has(t, c);
      if (takes) out[place / 64] |= std::uint64_t{1} << (place % 64);
    }
    return out;
  }

  std::size_t places_ = 0;
  std::size_t words_ = 1;
  std::size_t width_ = 0;  // characters a path needs at least
  std::vector<std::uint64_t> self_;      // stars: stay on any character
  std::vector<std::uint64_t> skip1_;     // passed on to the next place without a character
  std::vector<std::uint64_t> skip2_;     // the entry of "**/": passed on past "**/" at once
  std::vector<std::uint64_t> any_char_;  // "?"
  std::vector<std::uint64_t> by_ascii_;  // per ASCII character, the places that take it
  std::vector<std::pair<std::size_t, Token>> wide_;  // places to ask about other characters
  std::uint64_t required_[2] = {0, 0};  // ASCII characters the pattern spells out
};

}  // namespace

std::optional<bool> wildcard_match(std::string_view pattern, std::string_view path) {
  auto compiled = CompiledPattern::compile(pattern);
  if (!compiled) return std::nullopt;
  std::uint64_t work = 0;
  return compiled->matches(PathChars(decode(path)), work);
}

namespace {

// The whole file as UTF-8 text. `file` is resolved and lies under `root`; it is opened beneath
// `root` without following links, so a folder swapped for a link since it was resolved
// fails the read instead of leading outside.
support::Result<std::string> read_text(const fs::path& root, const fs::path& file) {
  auto bytes = support::fs::read_beneath(root, file.lexically_relative(root));
  if (!bytes.ok()) return bytes.error();
  if (!support::utf8::is_valid(*bytes)) return support::Error("stream did not contain valid UTF-8");
  return std::move(bytes).value();
}

// The extension after the last dot of the file name; none for a name whose only dot leads.
json extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return nullptr;
  const std::string ext = name.substr(dot + 1);
  if (!support::utf8::is_valid(ext)) return nullptr;
  return ext;
}

// `projectRoot` resolved on disk, when it is a registered project's root.
support::Result<fs::path> registered_root(const services::repo::RepoService& repo,
                                          const std::string& project_root) {
  auto canonical = canonical_path(fs::path(project_root));
  if (!canonical.ok()) {
    return support::make_error("Failed to canonicalize project root: {}",
                               canonical.error().message());
  }
  for (const auto& root : canonical_project_roots(repo)) {
    if (services::repo::path_equals(root, *canonical)) return canonical;
  }
  return support::make_error("Security error: '{}' is not a registered project root", project_root);
}

support::Result<json> read_project_file(const services::repo::RepoService& repo,
                                        const ReadProjectFileRequest& request) {
  if (!request.project_root || request.project_root->empty()) {
    return support::Error("projectRoot is required for reading files");
  }
  const fs::path joined = fs::path(*request.project_root) / fs::path(request.file_path);
  auto root = registered_root(repo, *request.project_root);
  if (!root.ok()) return root.error();
  auto file = canonical_path(joined);
  if (!file.ok()) {
    return support::make_error("Failed to canonicalize file path: {}", file.error().message());
  }
  if (!path_starts_with(*file, *root)) {
    return support::make_error("Security error: file path '{}' is outside project root",
                               request.file_path);
  }
  auto text = read_text(*root, *file);
  if (!text.ok()) {
    return support::make_error("Failed to read file '{}': {}", request.file_path,
                               text.error().message());
  }
  spdlog::info("Read file: {} ({} bytes)", request.file_path, text->size());
  return json{{"filePath", request.file_path},
              {"contents", std::move(text).value()},
              {"extension", extension_of(*file)},
              {"projectRoot", *request.project_root}};
}

// Patterns that do not compile (an unclosed bracket) are left out: the others still apply.
std::vector<CompiledPattern> compile(const std::vector<std::string>& patterns) {
  std::vector<CompiledPattern> out;
  for (const auto& p : patterns) {
    if (auto compiled = CompiledPattern::compile(p)) out.push_back(std::move(*compiled));
  }
  return out;
}

// A pattern longer than any path it could be meant for is refused outright.
support::Status check_lengths(const std::vector<std::string>& patterns, std::string_view list) {
  if (patterns.size() > kMaxPatterns) {
    return support::make_error("{} has too many patterns: {} (at most {})", list, patterns.size(),
                               kMaxPatterns);
  }
  std::size_t total = 0;
  for (const auto& p : patterns) {
    const std::size_t chars = support::utf8::char_count(p);
    if (chars > kMaxPatternChars) {
      return support::make_error("{} pattern is too long: {} characters (at most {})", list, chars,
                                 kMaxPatternChars);
    }
    total += chars;
  }
  if (total > kMaxPatternListChars) {
    return support::make_error("{} patterns are too long together: {} characters (at most {})",
                               list, total, kMaxPatternListChars);
  }
  return support::ok_status();
}

bool any_match(const std::vector<CompiledPattern>& patterns, const PathChars& rel, std::uint64_t& work) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const CompiledPattern& p) { return p.matches(rel, work); });
}

bool walked_dot_folder(const std::string& name) {
  return name == ".github" || name == ".vscode" || name == ".config";
}

const std::vector<std::string>& builtin_excludes() {
  static const std::vector<std::string> list{"**/node_modules/**", "**/dist/**",   "**/build/**",
                                             "**/.git/**",         "**/target/**", "**/__pycache__/**",
                                             "**/.DS_Store"};
  return list;
}

support::Result<json> list_files(const services::repo::RepoService& repo,
                                 const ListFilesRequest& request) {
  if (!request.project_root || request.project_root->empty()) {
    return support::Error("projectRoot is required for listing files");
  }
  const fs::path root(*request.project_root);
  std::error_code ec;
  (void)fs::status(root, ec);
  if (ec) return support::make_error("Project root does not exist: {}", *request.project_root);
  if (auto registered = registered_root(repo, *request.project_root); !registered.ok()) {
    return registered.error();
  }

  if (request.include) VELK_TRY(check_lengths(*request.include, "include"));
  if (request.exclude) VELK_TRY(check_lengths(*request.exclude, "exclude"));
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    return support::make_error("Cannot read the project root {}: {}", *request.project_root, std::strerror(errno));
  }
  const support::fs::Fd held(root_fd);
  // The walk needs nothing of the engine but the root it was given: other requests are
  // answered while it runs.
  const support::turn::Away away;
  spdlog::debug("Listing the files of {} ({} include and {} exclude patterns)", *request.project_root,
                request.include ? request.include->size() : 0, request.exclude ? request.exclude->size() : 0);
  json reply = list_folder(root_fd, request, kListWorkBudget);
  spdlog::info("Listed {} files in {}", reply["count"].get<std::size_t>(), *request.project_root);
  if (reply.contains("truncated")) {
    spdlog::warn("Listing of {} stopped early, at {} files", *request.project_root, reply["count"].get<std::size_t>());
  }
  if (reply.contains("unreadable")) {
    spdlog::warn("Listing of {} left out {} folder(s) that could not be read", *request.project_root,
                 reply["unreadable"].size());
  }
  reply["origin"] = request.origin;
  reply["projectRoot"] = *request.project_root;
  return reply;
}

}  // namespace

json list_folder(int root_fd, const ListFilesRequest& request, std::uint64_t work_budget) {
  const auto excludes = compile(request.exclude ? *request.exclude : builtin_excludes());
  const std::optional<std::vector<CompiledPattern>> includes =
      request.include ? std::optional(compile(*request.include)) : std::nullopt;

  std::vector<std::pair<std::string, json>> listed;
  bool truncated = false;
  // What the walk has cost: each entry looked at, and its patterns' matching. Entries left out
  // cost as much as listed ones, so it is this, not the file count, that bounds a walk.
  std::uint64_t work = 0;
  // Folders that exist but could not be read: the listing says so instead of passing over them.
  std::vector<std::string> unreadable;
  // Folders are opened one below the other through their descriptors, never by name: a
  // folder swapped for a link while the walk runs is not entered.
  std::function<void(int, const std::string&)> walk = [&](int dir_fd, const std::string& rel_dir) {
    const int listing_fd = ::dup(dir_fd);
    if (listing_fd < 0) return;
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
      ::close(listing_fd);
      return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    // The copy shares the descriptor's position, which an earlier listing may have moved.
    ::rewinddir(dir);
    while (!truncated) {
      if (work > work_budget) {
        truncated = true;
        break;
      }
      const dirent* d = ::readdir(dir);
      if (d == nullptr) break;
      const std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      work += kListEntryWork;
      struct stat own {};
      if (::fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool is_link = S_ISLNK(own.st_mode);
      const bool is_dir = S_ISDIR(own.st_mode);
      struct stat target {};
      const bool leads_to_dir =
          is_dir || (is_link && ::fstatat(dir_fd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode));
      if (is_dir && name.front() == '.' && !walked_dot_folder(name)) continue;
      const std::string raw_rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      const std::string rel = support::utf8::lossy(raw_rel);
      const PathChars rel_chars(decode(rel));
      if (any_match(excludes, rel_chars, work)) continue;
      if (is_dir) {
        const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          // Gone or no longer a folder is a change while listing; anything else is unreadable.
          if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) unreadable.push_back(rel);
          continue;
        }
        const support::fs::Fd held(sub);
        walk(sub, raw_rel);
        continue;
      }
      if (leads_to_dir) continue;  // links to folders are neither listed nor entered
      if (includes && !any_match(*includes, rel_chars, work)) continue;
      if (listed.size() >= kMaxListedFiles) {
        truncated = true;
        break;
      }
      const std::string file_name = support::utf8::is_valid(name) ? name : std::string();
      listed.emplace_back(rel, json{{"path", rel}, {"name", file_name}, {"extension", extension_of(fs::path(name))}});
    }
  };
  walk(root_fd, "");
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json files = json::array();
  for (auto& [rel, object] : listed) files.push_back(std::move(object));

  json reply{{"files", std::move(files)}};
  reply["count"] = reply["files"].size();
  if (truncated) reply["truncated"] = true;
  if (!unreadable.empty()) {
    std::sort(unreadable.begin(), unreadable.end());
    reply["warning"] = fmt::format("{} folder(s) could not be read and are not listed", unreadable.size());
    reply["unreadable"] = unreadable;
  }
  return reply;
}

Result<json> get_tmp_dir(state::QuorrelState&, const IpcMessage&, const GetTmpDirRequest&) {
  spdlog::info("Handling code:get-tmp-dir request");
  return json{{"tmpDir", path_text(working_folder())}};
}

Result<json> read_file(state::QuorrelState& state, const IpcMessage&, const ReadFileRequest& request) {
  spdlog::info("Handling code:read-file request");

  auto fail = [&](const support::Error& e) {
    return json{{"error", e.message()}};
  };
  auto file = canonical_path(fs::path(request.fpath));
  if (!file.ok()) return fail(file.error());

  // Editors read their own projects' files and the engine's peer and branch files; nothing
  // else on the machine.
  std::optional<fs::path> allowed;
  std::error_code ec;
  if (const fs::path work = fs::weakly_canonical(working_folder(), ec); !ec && path_starts_with(*file, work)) {
    allowed = work;
  }
  for (const auto& root : canonical_project_roots(*state.repo)) {
    if (allowed) break;
    if (path_starts_with(*file, root)) allowed = root;
  }
  if (!allowed) {
    return fail(support::make_error(
        "Security error: file path '{}' is outside every project and the working folder",
        request.fpath));
  }
  auto text = read_text(*allowed, *file);
  if (!text.ok()) return fail(text.error());
  return json{{"contents", std::move(text).value()}};
}

Result<json> read_project_file_action(state::QuorrelState& state, const IpcMessage&, const ReadProjectFileRequest& request) {
  spdlog::info("Handling repo:read-file request");
  auto body = read_project_file(*state.repo, request);
  if (!body.ok()) return json{{"error", body.error().message()}};
  return std::move(body).value();
}

Result<json> list_files_action(state::QuorrelState& state, const IpcMessage&, const ListFilesRequest& request) {
  spdlog::info("Handling repo:list-files request");
  auto body = list_files(*state.repo, request);
  if (!body.ok()) return json{{"error", body.error().message()}};
  return std::move(body).value();
}


}  // namespace quorrel::handlers::repo
