// A file's workstate from the cloud turned into line highlights, contributors and file tree.
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/repo/repo_shared.hpp"

namespace quorrel::services::repo {

namespace {

// Keeps an absent tree apart from an empty one in the log: no value reads "None", an empty list
// reads "0 files".
std::string tree_description(const std::optional<std::vector<std::string>>& tree) {
  return tree ? fmt::format("{} files", tree->size()) : std::string("None");
}

}  // namespace

// An unknown project and a failed download come back as errors, while a service built without a
// diff service gets a successful, empty answer. A caller can therefore not take empty highlights
// alone as proof that the cloud was asked.
Result<FileHighlights> RepoService::download_and_compute_highlights(
    const std::string& id, const std::string& relative_path, const std::string& client_id) const {
  spdlog::debug("Downloading workstate and computing highlights for: {}", relative_path);

  std::string origin;
  std::optional<std::string> csha;
  {
    // The lock covers only the copying of these two values and is released before the download, so
    // a slow network does not hold up the registry. The iterator points into the shared map and
    // must not be used past this block.
    std::lock_guard lock(shared_->state_mutex);
    const auto it = shared_->state.projects.find(id);
    if (it == shared_->state.projects.end()) return support::make_error("Project not found: {}", id);
    origin = it->second.origin;
    csha = it->second.csha;
  }
  spdlog::debug("WORKSTATE: Project {} - csha exists: {}, value: {}", id, csha.has_value(),
               csha.value_or("<none>"));

  FileHighlights out;
  if (!shared_->diff) {
    spdlog::warn("Failed to download workstate: {}, returning empty highlights",
                 "no diff service");
    return out;
  }
  auto downloaded = shared_->diff->download_workstate(origin, relative_path, client_id);
  // Not knowing the teammates' lines is no "nobody is editing here": the caller says so.
  if (!downloaded.ok()) {
    spdlog::warn("Failed to download workstate: {}", downloaded.error().message());
    return downloaded.error();
  }
  diff::Workstate ws = std::move(downloaded).value();

  spdlog::debug("WORKSTATE: Successfully downloaded workstate");
  spdlog::debug("WORKSTATE: agg is_some: {}, users is_some: {}, file is_some: {}",
               ws.agg.has_value(), ws.users.has_value(), ws.file.has_value());
  if (ws.agg) {
    spdlog::debug("WORKSTATE: agg has {} entries", ws.agg->size());
    if (!ws.agg->empty()) {
      // Dereferencing begin() is only valid because of the emptiness test above.
      const auto& [key, lines] = *ws.agg->begin();
      spdlog::debug("WORKSTATE: First agg entry: key={}, lines={}", key, lines.size());
    }
  } else {
    spdlog::debug("WORKSTATE: agg is None");
  }
  if (ws.users) {
    spdlog::debug("WORKSTATE: users has {} entries", ws.users->size());
    if (!ws.users->empty()) spdlog::debug("WORKSTATE: First user: {}", ws.users->front().id);
  } else {
    spdlog::debug("WORKSTATE: users is None");
  }

  // An absent aggregate and an empty one end the same way: the highlights stay empty and the call
  // still succeeds.
  if (ws.agg && !ws.agg->empty()) {
    out.highlights = diff::DiffService::get_highlighted_lines(*ws.agg);
    spdlog::debug("WORKSTATE: Computed {} highlights from {} agg entries", out.highlights.size(),
                 ws.agg->size());
  } else {
    spdlog::debug("WORKSTATE: No agg changes, returning empty highlights");
  }

  if (ws.users) {
    // The loop takes non-const references so the strings can be moved out of the workstate.
    // Afterwards those records are spent, which is why the log line that reads the first user's id
    // has to come before this.
    for (auto& u : *ws.users) {
      out.users.push_back(
          WorkstateUser{std::move(u.id), std::move(u.email), std::move(u.name), std::move(u.avatar)});
    }
  }
  spdlog::debug("WORKSTATE: Extracted {} contributors", out.users.size());
  // The optional is moved whole, so "no tree" and "a tree without files" stay distinct for the
  // caller, although the next log line shows 0 for both.
  out.tree = std::move(ws.tree);
  spdlog::debug("WORKSTATE: Extracted tree with {} files", out.tree ? out.tree->size() : 0);
  spdlog::debug("WORKSTATE: Final result - {} highlights, {} contributors, {} peer_files, tree: {}",
               out.highlights.size(), out.users.size(), out.peer_files.size(),
               tree_description(out.tree));
  return out;
}

}  // namespace quorrel::services::repo
