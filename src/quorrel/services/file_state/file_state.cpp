// The per-project file state file, read and written, and the workspace fingerprint.
#include "quorrel/services/file_state/file_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_handles.hpp"
#include "quorrel/services/repo/project.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/record.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::file_state {

namespace fs = std::filesystem;
namespace rec = support::record;
using nlohmann::json;
using nlohmann::ordered_json;
using support::Error;

namespace {

// The stored forms of the records, with the key order they are written in.
struct StoredMeta {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::string hash;
  static const rec::Spec& record_spec() {
    using R = StoredMeta;
    static const rec::Spec spec{"FileMeta",
                                {rec::field<&R::size>("size"), rec::field<&R::mtime_ms>("mtime_ms"),
                                 rec::field<&R::hash>("hash")}};
    return spec;
  }
};

struct StoredRecord {
  std::string intent_id;
  std::vector<std::int32_t> lines;
  std::vector<std::string> line_content_hashes;
  std::uint64_t timestamp = 0;
  static const rec::Spec& record_spec() {
    using R = StoredRecord;
    static const rec::Spec spec{"IntentLineRecord",
                                {rec::field<&R::intent_id>("intent_id"), rec::field<&R::lines>("lines"),
                                 rec::field<&R::line_content_hashes>("line_content_hashes"),
                                 rec::field<&R::timestamp>("timestamp")}};
    return spec;
  }
};

// Used for reading only. to_json_text builds the same `records` object by hand, so a field added
// here must be added there too.
struct StoredHistory {
  std::vector<StoredRecord> records;
  static const rec::Spec& record_spec() {
    using R = StoredHistory;
    static const rec::Spec spec{"FileIntentHistory", {rec::field<&R::records>("records")}};
    return spec;
  }
};

// Reads every member of a JSON object with `read_one`; anything but an object is refused.
template <typename F>
support::Status read_map(const json& value, std::string_view what, F&& read_one) {
  if (!value.is_object()) {
    return support::make_error("invalid type: {}, expected a map for `{}`", value.type_name(), what);
  }
  for (const auto& [key, member] : value.items()) VELK_TRY(read_one(key, member));
  return support::ok_status();
}

// Takes the first of the two variables that is set, non-empty and valid UTF-8; a value failing one
// of these tests passes on to the next name, and no other source is asked. With HOME empty and
// USERPROFILE set to /u the result is /u.
Result<fs::path> home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0' && support::utf8::is_valid(value)) return fs::path(value);
  }
  return Error("Could not determine home directory");
}

}  // namespace

// Turns the records inside out, from intent with hashes to hash with intents. The sets drop
// repeats and sort the ids: intent B with hashes h1, h1 and intent A with h1, h2 give A, B for h1
// and A for h2. Line numbers play no part, so a line that moved still finds its intents.
LineHashIndex FileIntentHistory::get_intents_by_line_hash() const {
  std::map<std::string, std::set<std::string>> sets;
  for (const auto& record : records) {
    for (const auto& hash : record.line_content_hashes) sets[hash].insert(record.intent_id);
  }
  LineHashIndex index;
  for (auto& [hash, ids] : sets) index.emplace(hash, std::vector<std::string>(ids.begin(), ids.end()));
  return index;
}

void FileState::clear_all_intent_history() {
  for (auto& [path, history] : intent_history) history.records.clear();
}

std::string FileState::to_json_text() const {
  ordered_json out = ordered_json::object();
  // Each section is filled before the next key is added to `out`. ordered_json keeps its members
  // in a vector, so adding one may move the others and leave a reference such as files_out
  // dangling. An empty map still writes an empty object, which from_json_text needs for `files`.
  ordered_json& files_out = out["files"] = ordered_json::object();
  for (const auto& [path, meta] : files) {
    files_out[path] = rec::write(StoredMeta{meta.size, meta.mtime_ms, meta.hash});
  }
  ordered_json& mtimes_out = out["mtimes"] = ordered_json::object();
  for (const auto& [path, mtime] : mtimes) mtimes_out[path] = mtime;
  ordered_json& history_out = out["intent_history"] = ordered_json::object();
  for (const auto& [path, history] : intent_history) {
    ordered_json records = ordered_json::array();
    for (const auto& r : history.records) {
      records.push_back(rec::write(StoredRecord{r.intent_id, r.lines, r.line_content_hashes, r.timestamp}));
    }
    history_out[path] = ordered_json{{"records", std::move(records)}};
  }
  return support::json::dump_pretty(out);
}

Result<FileState> FileState::from_json_text(std::string_view text) {
  // Duplicate keys are refused at every level, map keys included: the engine never writes them.
  auto parsed = support::json::parse_strict(text);
  if (!parsed.ok()) return parsed.error();
  const json& root = *parsed;
  if (!root.is_object()) {
    return support::make_error("invalid type: {}, expected struct FileState", root.type_name());
  }
  FileState state;
  const json* files = support::json::member(root, "files");
  if (files == nullptr) return Error("missing field `files`");
  VELK_TRY(read_map(*files, "files", [&](const std::string& path, const json& v) -> support::Status {
    auto meta = rec::read<StoredMeta>(v);
    if (!meta.ok()) return meta.error();
    state.files[path] = FileMeta{meta->size, meta->mtime_ms, meta->hash};
    return support::ok_status();
  }));
  // Unlike `files`, this section and `intent_history` may be missing or null; their map then stays
  // empty.
  if (const json* mtimes = support::json::member(root, "mtimes"); mtimes && !mtimes->is_null()) {
    VELK_TRY(read_map(*mtimes, "mtimes", [&](const std::string& path, const json& v) -> support::Status {
      std::uint64_t value = 0;
      VELK_TRY(rec::read_value(v, value));
      state.mtimes[path] = value;
      return support::ok_status();
    }));
  }
  if (const json* history = support::json::member(root, "intent_history"); history && !history->is_null()) {
    VELK_TRY(read_map(*history, "intent_history", [&](const std::string& path, const json& v) -> support::Status {
      auto stored = rec::read<StoredHistory>(v);
      if (!stored.ok()) return stored.error();
      FileIntentHistory out;
      for (auto& r : stored->records) {
        out.records.push_back(IntentLineRecord{std::move(r.intent_id), std::move(r.lines),
                                               std::move(r.line_content_hashes), r.timestamp});
      }
      state.intent_history[path] = std::move(out);
      return support::ok_status();
    }));
  }
  return state;
}

Result<fs::path> file_state_path(std::string_view client_id, const fs::path& root) {
  // Checked before the path is built, since the id becomes a folder name of its own and a
  // separator or `..` in it would lead to another folder.
  if (!support::fs::is_safe_name_component(client_id)) {
    return support::make_error("Invalid client id: {}", support::text::debug_quote(client_id));
  }
  auto home = home_folder();
  if (!home.ok()) return home.error();
  return *home / ".velk-code" / std::string(client_id) / "s" /
         ("file-state-" + repo::hash_path(root) + ".json");
}

Result<FileState> load_file_state(std::string_view client_id, const fs::path& root) {
  auto path = file_state_path(client_id, root);
  if (!path.ok()) return path.error();
  // The link itself is examined, not its target, so a dangling link counts as present and goes on
  // to the read. An absent file, as on the first run for a project, gives an empty state here.
  std::error_code ec;
  (void)fs::symlink_status(*path, ec);
  if (ec) return FileState{};
  auto text = support::fs::read_file(*path);
  if (!text.ok()) return Error("Failed to read file state: " + text.error().message());
  auto state = FileState::from_json_text(*text);
  if (!state.ok()) return Error("Failed to parse file state: " + state.error().message());
  return state;
}

Status save_file_state(std::string_view client_id, const fs::path& root, const FileState& state) {
  auto path = file_state_path(client_id, root);
  if (!path.ok()) return path.error();
  if (auto made = support::fs::create_private_dir(path->parent_path()); !made.ok()) {
    return Error("Failed to create state directory: " + made.error().message());
  }
  // Written whole through a temporary file, so a failed write never leaves half a file.
  if (auto written = support::fs::atomic_write(*path, state.to_json_text()); !written.ok()) {
    return Error("Failed to write file state: " + written.error().message());
  }
  return support::ok_status();
}

namespace {

// Names are compared whole and with case: `build` matches, `builds` and `Build` do not. Keep the 8
// equal to the number of names: with fewer, the rest of the array would be empty strings, which
// match the empty last component of a path such as `a/` in is_ignored.
constexpr std::array<std::string_view, 8> kIgnored = {
    ".git", "target", ".cache", "vendor", "node_modules", "build", "dist", ".next"};

bool is_ignored_name(std::string_view name) {
  return std::find(kIgnored.begin(), kIgnored.end(), name) != kIgnored.end();
}

struct Walk {
  std::vector<std::string> lines;
  // Whether a folder or file other than ".git" was left out by name.
  bool skipped = false;
};

void add_line(const std::string& rel, const struct stat& st, Walk& walk) {
  // The cast below would turn negative seconds into a huge unsigned number, so such a file is left
  // out of the fingerprint altogether.
  if (st.st_mtim.tv_sec < 0) {
    spdlog::warn("DIFFS: Skipping {} in the workspace fingerprint: modification time before 1970",
                 support::text::debug_quote(rel));
    return;
  }
  // Whole milliseconds, the rest cut off: 1700000000 s and 123456789 ns give 1700000000123, and a
  // 42-byte src/a.cpp becomes `src/a.cpp:1700000000123:42`. A change is seen only through path,
  // time or size; the content is not read.
  const std::uint64_t mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  walk.lines.push_back(
      fmt::format("{}:{}:{}", support::utf8::lossy(rel), mtime_ms, static_cast<std::uint64_t>(st.st_size)));
}

// Walks one folder (already opened by path) below the root; `rel` is its relative path
// ("" for the root). Folders that cannot be read are skipped with a warning.
bool walk_folder(const std::string& abs, const std::string& rel, Walk& walk) {
  DIR* dir = ::opendir(abs.c_str());
  if (dir == nullptr) {
    // Only the root gives false, and compute_workspace_fingerprint turns that into an error from
    // the errno opendir set. Below the root the return value is ignored.
    if (rel.empty()) return false;
    spdlog::warn("DIFFS: Skipping unreadable folder {} in the workspace fingerprint: {}",
                 support::text::debug_quote(rel), std::strerror(errno));
    return true;
  }
  // The names are read out and the folder closed before going deeper, so the recursion holds no
  // more than one folder open at a time, however deep the tree.
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), entry->d_type);
  }
  ::closedir(dir);

  for (auto& [name, type] : entries) {
    if (is_ignored_name(name)) {
      // Git tracks nothing inside `.git`, so leaving it out alone is no reason to read the index
      // afterwards.
      walk.skipped |= name != ".git";
      continue;
    }
    const std::string child_abs = abs + "/" + name;
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    if (type == DT_DIR) {
      walk_folder(child_abs, child_rel, walk);
      continue;
    }
    // DT_UNKNOWN comes from file systems that do not report a type; lstat below then decides.
    // Links are not followed, so a link back to a parent folder cannot make the walk endless.
    if (type != DT_REG && type != DT_UNKNOWN) continue;  // links, sockets, devices
    struct stat st {};
    if (::lstat(child_abs.c_str(), &st) != 0) {
      spdlog::warn("DIFFS: Skipping unreadable entry {} in the workspace fingerprint: {}",
                   support::text::debug_quote(child_rel), std::strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walk_folder(child_abs, child_rel, walk);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    add_line(child_rel, st, walk);
  }
  return true;
}

// Files git tracks count wherever they lie: a project may commit its vendor/ or dist/ folder.
// The walk left out every path with an ignored name; here the index names the tracked ones.
void add_tracked_in_skipped(const std::string& abs, Walk& walk) {
  auto repo = git::git2_repository::Git2Repository::open(abs);
  if (!repo.ok()) return;
  // Index paths are relative to the working tree, which may lie above the root.
  std::string workdir = repo->workspace_path().native();
  while (workdir.size() > 1 && workdir.back() == '/') workdir.pop_back();
  std::string prefix;
  if (abs != workdir) {
    if (abs.size() <= workdir.size() || abs.compare(0, workdir.size(), workdir) != 0 ||
        abs[workdir.size()] != '/') {
      return;
    }
    prefix = abs.substr(workdir.size() + 1) + "/";
  }
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo->raw()) != 0) {
    spdlog::warn("DIFFS: Could not read the index for the workspace fingerprint: {}",
                 git::git2_repository::last_git_error().message());
    return;
  }
  git::git2_repository::handles::Index index(raw);
  const std::size_t count = git_index_entrycount(index.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (entry == nullptr || GIT_INDEX_ENTRY_STAGE(entry) != 0) continue;
    std::string_view path = entry->path;
    if (path.substr(0, prefix.size()) != prefix) continue;
    path.remove_prefix(prefix.size());
    bool skipped = false;
    // Tests component after component until one is ignored, the file name included, as the walk
    // does. For dist/x.js the first slash is at 4 and `dist` ends the loop; for a/b the last piece
    // ends at path.size(), and `at` then passes it.
    for (std::size_t at = 0; at <= path.size() && !skipped;) {
      const std::size_t slash = std::min(path.find('/', at), path.size());
      skipped = is_ignored_name(path.substr(at, slash - at));
      at = slash + 1;
    }
    // A path with no ignored component belongs to the walk; adding it here would put its line in
    // twice.
    if (!skipped) continue;
    const std::string rel(path);
    struct stat st {};
    // Tracked files deleted from the working tree are passed over; their missing line is what
    // changes the fingerprint.
    if (::lstat((abs + "/" + rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    add_line(rel, st, walk);
  }
}

}  // namespace

// Looks at the components above a project root too: /home/u/build/app is ignored because of
// `build`. Pass a path relative to the root when only the part below it should count.
bool is_ignored(const fs::path& path) {
  for (const auto& component : path) {
    const std::string& name = component.native();
    if (!support::utf8::is_valid(name)) continue;
    if (is_ignored_name(name)) return true;
  }
  return false;
}

Result<std::string> compute_workspace_fingerprint(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return support::make_error("Walk error: {}: {}", support::text::debug_quote(root.native()),
                               std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return support::make_error("Walk error: {} is not a folder", support::text::debug_quote(root.native()));
  }
  Walk walk;
  // Trailing slashes go, as add_tracked_in_skipped compares this text with the working tree's
  // path, from which they are removed too; a lone `/` stays.
  std::string abs = root.native();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  if (!walk_folder(abs, "", walk)) {
    return support::make_error("Walk error: {}: {}", support::text::debug_quote(root.native()),
                               std::strerror(errno));
  }
  if (walk.skipped) add_tracked_in_skipped(abs, walk);
  // readdir gives names in no fixed order and the tracked files come last, so without sorting an
  // unchanged workspace could hash differently.
  std::sort(walk.lines.begin(), walk.lines.end());
  std::string all;
  for (const auto& line : walk.lines) {
    all += line;
    all += '\n';
  }
  return support::crypto::sha256_hex(all);
}

}  // namespace quorrel::services::file_state
