// Stop-time check of peers' live edits against this working tree's changes; collision mode.
#include "quorrel/services/stop_collision.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/pre_edit_check/collision_query.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/storage/storage.hpp"

namespace quorrel::services::stop_collision {

using nlohmann::json;
namespace rec = support::record;
using pre_edit_check::types::Collision;

// Compares what a working tree has changed since a baseline commit with peers' edits to the same
// files, and reports the overlaps grouped by peer. The check reads the mode from storage, takes
// the project and its baseline from the repository service, gets changed ranges from a fresh git
// diff, and sends one collision query per changed file. A step that fails is named in
// failed_sources instead of being returned as an error. The mode is kept per origin in storage and
// only carried along in the report; it does not alter the search.
const rec::Spec& StopCollisionRequest::record_spec() {
  using R = StopCollisionRequest;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const rec::Spec spec{"StopCollisionRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"),
                               rec::field<&R::repo_path>("repoPath", rec::defaulted),
                               rec::field<&R::agent_id>("_agentId")}};
  return spec;
}

json to_json(const StopCollisionResponse& response) {
  json list = json::array();
  for (const auto& c : response.collisions) {
    json files = json::array();
    for (const auto& f : c.files) files.push_back({{"fpath", f.fpath}, {"ranges", f.ranges}});
    list.push_back({{"uid", c.uid}, {"isAgent", c.is_agent}, {"label", c.label}, {"files", std::move(files)}});
  }
  // The degraded flag is derived from failed_sources, so the two cannot disagree. An empty
  // collision list with degraded set means the answer is incomplete, not that there is no overlap.
  return {{"collisions", std::move(list)},
          {"mode", response.mode},
          {"degraded", !response.failed_sources.empty()},
          {"failedSources", response.failed_sources}};
}

// Peers come out in the order they are first seen. If a.cpp has collisions from u1 and u2 and
// b.cpp has one from u1, the result is u1 with two files, then u2 with one.
std::vector<HaiCollision> group_collisions_by_uid(const FileCollisions& files) {
  std::vector<HaiCollision> out;
  std::map<std::string, std::size_t> index;
  for (const auto& [path, collisions] : files) {
    for (const auto& c : collisions) {
      // out.size() is the position the new element is about to take. Positions are stored rather
      // than pointers because push_back may move the elements.
      auto [it, inserted] = index.try_emplace(c.uid, out.size());
      // The label and agent flag come from the peer's first collision; later ones add only files.
      if (inserted) out.push_back(HaiCollision{c.uid, c.is_agent, c.label, {}});
      out[it->second].files.push_back(HaiCollisionFile{path, c.ranges});
    }
  }
  return out;
}

// With -U0 the hunks hold no context lines, so the ranges cover changed lines only, and -b
// disregards changes in the amount of white space. The closing "--" makes git read the commit as a
// revision and not as a path.
support::Result<std::map<std::string, std::vector<std::array<std::int32_t, 2>>>> working_tree_file_ranges(
    const git::GitService& git, const std::string& root, const std::string& commit) {
  // The report must reflect the tree as it is now, so the runner's short cache is bypassed.
  // The prefixes are fixed: the sections are named by them, whatever the user's config says.
  auto out = git.command_fresh(root, {"diff", "-b", "-U0", "--no-color", "--diff-algorithm=patience",
                                      "--src-prefix=a/", "--dst-prefix=b/", commit, "--"});
  if (!out.ok()) return support::Error("Stop collision: git diff vs cSHA failed", out.error());
  std::map<std::string, std::vector<std::array<std::int32_t, 2>>> ranges;
  // Blank output means nothing changed and gives an empty map, which keeps it distinct from a
  // failed git run.
  const auto trimmed = out->find_first_not_of(" \t\r\n");
  if (trimmed == std::string::npos) return ranges;
  for (const auto& [path, blocks] : diff::DiffService::extract_file_metadata(*out)) {
    auto file_ranges = diff::DiffService::block_changes_to_line_ranges(blocks);
    // Files without line ranges are left out, so check sends no query for them.
    if (!file_ranges.empty()) ranges.emplace(path, std::move(file_ranges));
  }
  return ranges;
}

// Any missing or unexpected value on the way falls back to "advisory", so callers get one of
// exactly two strings.
std::string StopCollisionService::read_mode(const std::string& origin) const {
  return storage_->read([&](const json& root) -> std::string {
    if (!root.is_object()) return "advisory";
    auto modes = root.find(kModeKey);
    if (modes == root.end() || !modes->is_object()) return "advisory";
    auto it = modes->find(origin);
    if (it != modes->end() && it->is_string()) {
      const auto& m = it->get_ref<const std::string&>();
      if (m == "advisory" || m == "block") return m;
    }
    return "advisory";
  });
}

support::Result<std::string> StopCollisionService::set_mode(const std::string& origin,
                                                            const std::string& requested) const {
  // Only the exact word "block" blocks: "Block" is stored as "advisory". The returned string tells
  // the caller which one was chosen.
  const std::string mode = requested == "block" ? "block" : "advisory";
  auto written = storage_->write([&](json& root) -> support::Result<std::string> {
    if (!root.is_object()) return support::Error("storage root is not a JSON object");
    // A missing key is inserted as null and becomes an object; a value of another type is refused
    // rather than overwritten.
    auto& modes = root[kModeKey];
    if (modes.is_null()) modes = json::object();
    if (!modes.is_object()) return support::Error(fmt::format("{} is not a JSON object", kModeKey));
    modes[origin] = mode;
    return mode;
  });
  return written;
}

StopCollisionResponse StopCollisionService::check(const StopCollisionRequest& request) const {
  StopCollisionResponse response;
  // Read first so that the early returns below carry the repository's mode too.
  response.mode = read_mode(request.repo_origin);
  auto project = repo_->get_project_by_origin_sync(request.repo_origin);
  if (!project) {
    spdlog::warn("stop-collision: no registered project for origin {} (repoPath {}) \u2014 degraded, empty report",
                 request.repo_origin, request.repo_path);
    response.failed_sources.push_back("project");
    return response;
  }
  if (!project->csha || project->csha->empty()) {
    spdlog::info("stop-collision: project for {} has no cSHA baseline yet \u2014 degraded, empty report",
                 request.repo_origin);
    response.failed_sources.push_back("baseline");
    return response;
  }
  const std::string csha = *project->csha;
  // The commit comes from the cloud service and goes onto a git command line.
  if (!diff::is_valid_csha(csha)) {
    spdlog::warn("stop-collision: project for {} has a malformed cSHA baseline \u2014 degraded, empty report",
                 request.repo_origin);
    response.failed_sources.push_back("baseline");
    return response;
  }
  auto changed = working_tree_file_ranges(*git_, project->root.string(), csha);
  if (!changed.ok()) {
    spdlog::warn("stop-collision: working-tree diff failed: {} \u2014 degraded, empty report",
                 changed.error().message());
    response.failed_sources.push_back("git");
    return response;
  }
  FileCollisions kept;
  bool cloud_failed = false;
  for (const auto& [path, ranges] : *changed) {
    // The query takes one first and one last line, so the file's ranges are folded into the span
    // that encloses them: [3,5] and [20,22] are asked about as 3 to 22, untouched lines included.
    std::int32_t first = 0;
    std::int32_t last = 0;
    bool any = false;
    for (const auto& r : ranges) {
      // Negative values are raised to 0 because the casts to unsigned below would turn -1 into
      // 4294967295.
      const std::int32_t a = std::max(r[0], 0);
      const std::int32_t b = std::max(r[1], 0);
      // Without the flag the initial 0 would win each min, and the span would start at 0 for every
      // file.
      first = any ? std::min(first, a) : a;
      last = any ? std::max(last, b) : b;
      any = true;
    }
    auto found = pre_edit_check::collision_query::query_collisions(
        *api_, request.repo_origin, path, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last), csha,
        request.agent_id);
    // One failed query does not end the check; the other files are still asked about, and "cloud"
    // is added once after the loop however many failed.
    if (!found.ok()) {
      cloud_failed = true;
      continue;
    }
    if (!found->empty()) kept.emplace_back(path, std::move(*found));
  }
  if (cloud_failed) response.failed_sources.push_back("cloud");
  response.collisions = group_collisions_by_uid(kept);
  return response;
}

}  // namespace quorrel::services::stop_collision
