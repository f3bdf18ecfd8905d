// Registered project record, cached workstate answers and path comparison helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorrel/services/git/fork_detection.hpp"

namespace quorrel::services::repo {

// One changed line range shown in the editor.
struct Highlight {
  std::string source;
  std::string change_type;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;

  bool operator==(const Highlight&) const = default;
};

// One user record of a workstate answer, kept as the answer gave it.
struct WorkstateUser {
  std::string id;  // "_id"
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> avatar;

  bool operator==(const WorkstateUser&) const = default;
};

// A cached workstate answer for one file.
struct ActivationCache {
  std::vector<Highlight> highlights;
  std::vector<std::string> contributors;
  std::vector<WorkstateUser> users;
  std::optional<std::vector<std::string>> tree;
  std::chrono::system_clock::time_point cached_at;
};

// How long a cached workstate answer stays fresh.
inline constexpr std::chrono::seconds kActivationCacheTtl{5};

// One registered repository. Instants of the run (activity, sync deadline) use the monotonic
// clock; the activation cache uses the wall clock.
struct Project {
  using Instant = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  std::string id;
  std::string name;
  std::filesystem::path root;
  std::string origin;
  std::optional<std::string> active_path;
  std::optional<std::string> branch;
  std::vector<std::string> branches;
  std::optional<Instant> initial_sync_at;
  std::optional<Instant> last_activity;
  std::optional<std::string> last_diff_hash;
  std::optional<std::string> workspace_fingerprint;
  std::optional<std::string> fingerprint_csha;
  // The files the cloud accepted at a cSHA; shared, never copied, by the uploads that read it.
  std::optional<std::pair<std::string, std::shared_ptr<const std::map<std::string, std::string>>>> accepted_files;
  std::optional<std::string> csha;
  // The cloud may have moved past `csha` unseen (its announcement was lost with the event
  // stream): it is asked again, by a graph upload, before the next diff upload.
  bool csha_in_doubt = false;
  std::optional<std::string> head;
  std::optional<std::string> initial_commit;
  std::map<std::string, ActivationCache> activation_cache;
  std::optional<Instant> sync_deadline;
  std::optional<ForkInfo> fork_info;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_client_id;
  // The origin the folder's repository showed when it was last read; a later read that finds
  // another one means the folder now holds another repository.
  std::optional<std::string> folder_origin;

  Project() = default;
  Project(std::string id, std::string name, std::filesystem::path root, std::string origin);

  // True while the cached entry for the path is younger than five seconds. A clock that
  // reads earlier than the entry's time makes it stale.
  bool should_throttle(std::string_view path, WallTime now = std::chrono::system_clock::now()) const;
  std::optional<ActivationCache> get_cached_activation(
      std::string_view path, WallTime now = std::chrono::system_clock::now()) const;
  void update_activation_cache(std::string_view path, std::vector<Highlight> highlights,
                               std::vector<std::string> contributors,
                               std::vector<WorkstateUser> users,
                               std::optional<std::vector<std::string>> tree,
                               WallTime now = std::chrono::system_clock::now());
};

// First 16 lower-case hex digits of the SHA-256 of the path's text (invalid UTF-8 replaced).
std::string hash_path(const std::filesystem::path& path);
std::string hash_path(std::string_view path_text);

// The path's text with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The last component of a path (a trailing separator does not count) when it is valid
// UTF-8, else "unknown".
std::string display_name(const std::filesystem::path& root);

// Component-wise prefix test: repeated and trailing separators and "." components do not
// matter; letters compare exactly, so /a/bc/f does not start with /a/b.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root);
// The two paths name the same components.
bool path_equals(const std::filesystem::path& a, const std::filesystem::path& b);
// The path with the root's components removed, joined with "/"; none when the path does not
// lie under the root. A path equal to the root gives "".
std::optional<std::string> relative_to(const std::filesystem::path& path,
                                       const std::filesystem::path& root);
// Number of components (the leading "/" counts as one).
std::size_t component_count(const std::filesystem::path& path);

}  // namespace quorrel::services::repo
