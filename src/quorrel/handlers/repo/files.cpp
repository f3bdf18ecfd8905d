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
#include "quorrel/handlers/repo/patterns.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/caller.hpp"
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
using patterns::CompiledPattern;
using patterns::PathChars;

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
  bool left = false;
  json reply = list_folder(root_fd, request, kListWorkBudget, support::caller::gone_check(), &left);
  if (left) {
    spdlog::info("Listing of {} stopped: the editor that asked has gone", *request.project_root);
    return support::Error("The caller went away while its files were listed");
  }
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

json list_folder(int root_fd, const ListFilesRequest& request, std::uint64_t work_budget,
                 const std::function<bool()>& gone, bool* left) {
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
  // Asking whether the editor left is a system call: in each folder, and after so much work.
  std::uint64_t next_ask = 0;
  const auto editor_left = [&] {
    if (!gone || work < next_ask) return false;
    next_ask = work + kListGoneCheckWork;
    if (!gone()) return false;
    if (left != nullptr) *left = true;
    return true;
  };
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
    next_ask = 0;
    while (!truncated) {
      if (work > work_budget || editor_left()) {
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
      const PathChars rel_chars(patterns::decode(rel));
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

  auto file = canonical_path(fs::path(request.fpath));
  if (!file.ok()) return file.error();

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
    return support::make_error("Security error: file path '{}' is outside every project and the working folder",
                               request.fpath);
  }
  auto text = read_text(*allowed, *file);
  if (!text.ok()) return text.error();
  return json{{"contents", std::move(text).value()}};
}

Result<json> read_project_file_action(state::QuorrelState& state, const IpcMessage&, const ReadProjectFileRequest& request) {
  spdlog::info("Handling repo:read-file request");
  auto body = read_project_file(*state.repo, request);
  if (!body.ok()) return body.error();
  return std::move(body).value();
}

Result<json> list_files_action(state::QuorrelState& state, const IpcMessage&, const ListFilesRequest& request) {
  spdlog::info("Handling repo:list-files request");
  auto body = list_files(*state.repo, request);
  if (!body.ok()) return body.error();
  return std::move(body).value();
}


}  // namespace quorrel::handlers::repo
