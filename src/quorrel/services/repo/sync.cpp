// Keeping registered projects in step with the cloud service: the initial sync (fetch, commit
// graph, first diff upload), the guarded diff upload of a project and its recorded HEAD.

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/work_session.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/repo/diff_upload.hpp"
#include "quorrel/services/repo/graph.hpp"
#include "quorrel/services/repo/repo_shared.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "support/git.hpp"
#include "support/memory.hpp"
#include "support/workers.hpp"

namespace quorrel::services::repo {

namespace fs = std::filesystem;
using git::git2_repository::Git2Repository;
using storage::encryption::EncryptionService;
using support::Error;

namespace {

using KnownRoots = std::vector<Git2Repository::KnownRoot>;

// The roots found by earlier walks, in the engine's store: the latest last, a few dozen.
constexpr const char* kKnownRootsKey = "knownRootCommits";
constexpr std::size_t kKeptRoots = 64;

KnownRoots roots_in(const nlohmann::json& root) {
  KnownRoots out;
  if (!root.is_object()) return out;
  const auto it = root.find(kKnownRootsKey);
  if (it == root.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_array() && e.size() == 3 && e[0].is_string() && e[1].is_string() && e[2].is_number_integer()) {
      out.push_back({e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::int64_t>()});
    }
  }
  return out;
}

// The kept roots with the found ones that are new added last, the oldest dropped beyond the
// limit; nothing when none is new.
std::optional<KnownRoots> with_found(KnownRoots kept, const KnownRoots& found) {
  const std::size_t before = kept.size();
  for (const auto& f : found) {
    if (std::find(kept.begin(), kept.end(), f) == kept.end()) kept.push_back(f);
  }
  if (kept.size() == before) return std::nullopt;
  if (kept.size() > kKeptRoots) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kKeptRoots));
  return kept;
}

// Adds the roots this process has found to those kept. Checked on a read first, so that a
// start that found nothing new writes nothing; merged again inside the write, so that a
// concurrent writer loses nothing.
void keep_found_roots(storage::StorageCache& store) {
  const KnownRoots found = Git2Repository::known_roots();
  if (!with_found(store.read(roots_in), found)) return;
  const auto saved = store.write([&](nlohmann::json& root) {
    const auto merged = with_found(roots_in(root), found);
    if (!merged) return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& k : *merged) list.push_back(nlohmann::json::array({k.commit, k.root, k.time}));
    if (!root.is_object()) root = nlohmann::json::object();
    root[kKnownRootsKey] = std::move(list);
  });
  if (!saved.ok()) spdlog::warn("REPO: Could not keep the root commits found: {}", saved.error().chain());
}

// Holds a project id in the upload set for as long as its upload runs.
class UploadGuard {
 public:
  UploadGuard(std::string project_id, std::shared_ptr<UploadSet> in_progress)
      : project_id_(std::move(project_id)), in_progress_(std::move(in_progress)) {}
  ~UploadGuard() {
    std::lock_guard lock(in_progress_->mutex);
    in_progress_->ids.erase(project_id_);
  }
  UploadGuard(const UploadGuard&) = delete;
  UploadGuard& operator=(const UploadGuard&) = delete;

 private:
  std::string project_id_;
  std::shared_ptr<UploadSet> in_progress_;
};

// Holds a project id in the set of running initial syncs.
class InitialSyncGuard {
 public:
  InitialSyncGuard(std::mutex& mutex, std::set<std::string>& ids, std::string id)
      : mutex_(mutex), ids_(ids), id_(std::move(id)) {}
  ~InitialSyncGuard() {
    std::lock_guard lock(mutex_);
    ids_.erase(id_);
  }
  InitialSyncGuard(const InitialSyncGuard&) = delete;
  InitialSyncGuard& operator=(const InitialSyncGuard&) = delete;

 private:
  std::mutex& mutex_;
  std::set<std::string>& ids_;
  std::string id_;
};

}  // namespace

Status RepoService::perform_initial_sync(const std::string& id,
                                         const std::string& client_id) const {
  {
    std::lock_guard lock(shared_->initial_sync_mutex);
    if (!shared_->initial_syncs.insert(id).second) {
      spdlog::info("REPO: Initial sync already running for project: {}", id);
      return support::ok_status();
    }
  }
  InitialSyncGuard guard(shared_->initial_sync_mutex, shared_->initial_syncs, id);
  const api::WorkSession session = api::WorkSession::here(shared_->api);
  const api::WorkSession::Scope bound(session);

  spdlog::info("REPO: Performing initial sync for project: {}", id);
  std::string root;
  std::string origin;
  {
    std::lock_guard lock(shared_->state_mutex);
    const auto it = shared_->state.projects.find(id);
    if (it == shared_->state.projects.end()) return support::make_error("Project not found: {}", id);
    root = path_text(it->second.root);
    origin = it->second.origin;
  }

  // The graph is walked beside the fetch. The upload still waits for the fetch and takes this
  // graph only if the fetch moved no branch; otherwise it walks again, so what it sends shows
  // the fetched refs either way. A shallow clone is deepened first, which changes its graph.
  std::future<Result<graph::CollectedGraph>> ahead;
  if (shared_->graph) {
    try {
      auto done = std::make_shared<std::promise<Result<graph::CollectedGraph>>>();
      ahead = done->get_future();
      // On a kept thread: opening a project starts none of its own.
      support::workers::run([done, graph = shared_->graph, root, origin, client_id] {
        try {
          auto collected = run_blocking([&]() -> Result<graph::CollectedGraph> {
            auto repo = Git2Repository::open(fs::path(root));
            if (repo.ok() && repo->is_shallow()) return Error("the clone is shallow");
            return graph->collect_ahead(root, origin, client_id);
          });
          if (collected.ok()) spdlog::info("REPO: Graph collected beside the fetch");
          done->set_value(std::move(collected));
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      });
    } catch (const std::system_error& e) {
      ahead = {};
      spdlog::warn("REPO: Graph left until after the fetch: {}", e.what());
    }
  }

  // The diff upload's git diff first asks git which filter drivers the config defines; asked
  // now, on a kept thread, the answer is ready (and checked still to hold) when the graph
  // reply names the commit, rather than a process start after it.
  try {
    support::workers::run([root] { support::git::learn_filter_drivers(fs::path(root)); });
  } catch (const std::system_error& e) {
    spdlog::warn("REPO: Filter drivers left to the diff upload: {}", e.what());
  }

  spdlog::info("REPO: Phase 1 - Git fetch");
  auto fetched = run_blocking([&]() -> Status {
    if (shared_->options.fetch) return shared_->options.fetch(fs::path(root));
    auto repo = Git2Repository::open(fs::path(root));
    if (!repo.ok()) return support::ok_status();  // nothing to fetch into; the graph step says more
    return repo->fetch_all();
  });
  if (!fetched.ok()) spdlog::warn("REPO: Git fetch failed: {}", fetched.error().chain());
  std::optional<graph::CollectedGraph> collected;
  if (ahead.valid()) {
    if (auto got = ahead.get(); got.ok()) collected = std::move(got).value();
  }

  // The root commit (a walk of the whole history) is found beside the graph; the diff upload
  // is the first to need it. It starts once the fetch is done, so that the two do not share
  // the cores while the graph upload waits for the fetch. The repository's key (a slow
  // derivation the first time) follows on the same thread; the diff upload takes the root as
  // soon as it is known and waits for the key only if the derivation is still running.
  std::future<Result<std::string>> initial;
  try {
    // On a kept thread, like the graph's collection above.
    auto root = std::make_shared<std::promise<Result<std::string>>>();
    auto found_root = root->get_future();
    support::workers::run([service = *this, id, root] {
      const auto find = [&]() -> Result<std::string> {
        auto found = service.initial_commit(id);
        if (!found.ok()) return found;
        std::string origin;
        {
          std::lock_guard lock(service.shared_->state_mutex);
          const auto it = service.shared_->state.projects.find(id);
          if (it != service.shared_->state.projects.end()) origin = it->second.origin;
        }
        if (!origin.empty()) (void)EncryptionService::derive_repository_key(*found, origin);
        // Kept once the key is there, which a store write would hold up on a first start.
        if (auto store = storage::engine_store()) keep_found_roots(*store);
        return found;
      };
      try {
        root->set_value(find());
      } catch (...) {
        root->set_exception(std::current_exception());
      }
    });
    initial = std::move(found_root);
  } catch (const std::system_error& e) {
    spdlog::warn("REPO: Root commit lookup left to the diff upload: {}", e.what());
  }
  // Every way out of the sync waits for the lookup, as it always has.
  struct WaitForRootLookup {
    std::future<Result<std::string>>& lookup;
    ~WaitForRootLookup() {
      if (lookup.valid()) lookup.wait();
    }
  } wait_for_root_lookup{initial};
  // Joined once the sync is done: by then the walk's thread has ended, and what it left free
  // in its arena goes back.
  const auto join_initial = [&] {
    if (!initial.valid()) return;
    if (auto found = initial.get(); !found.ok()) {
      spdlog::warn("REPO: No root commit for project {}: {}", id, found.error().chain());
    }
    support::memory::release_free_memory();
  };

  // The fetch waited on the network: the rest goes out only for the session it began in.
  if (auto ended = session.check(); !ended.ok()) {
    join_initial();
    return ended.error();
  }

  spdlog::info("REPO: Phase 2 - Sending repo graph");
  auto csha = build_and_send_graph(id, client_id, collected ? &*collected : nullptr);
  collected.reset();
  if (!csha.ok()) {
    spdlog::warn("REPO: Failed to send repo graph: {}", csha.error().chain());
    join_initial();
    return csha.error();
  }

  if (csha->has_value()) {
    spdlog::info("REPO: Phase 3 - Sending project diffs");
    if (auto sent = send_project_diffs(id, client_id, true); !sent.ok()) {
      spdlog::warn("REPO: Failed to send project diffs: {}", sent.error().chain());
      join_initial();
      return sent.error();
    }
  } else {
    spdlog::info("REPO: Phase 3 - Skipping diffs (cSHA pending via SSE)");
  }
  join_initial();

  {
    std::lock_guard lock(shared_->state_mutex);
    VELK_TRY(session.check());
    const auto it = shared_->state.projects.find(id);
    if (it != shared_->state.projects.end()) it->second.initial_sync_at = now();
  }
  spdlog::info("REPO: Initial sync completed for project: {}", id);
  return support::ok_status();
}

Result<std::optional<std::string>> RepoService::build_and_send_graph(
    const std::string& id, const std::string& client_id, graph::CollectedGraph* ahead) const {
  // The graph goes out under the origin of the repository the folder holds now.
  auto current = confirm_identity(id);
  if (!current.ok()) return current.error();
  const std::string root = path_text(current->root);
  const std::string origin = current->origin;
  if (ahead != nullptr && ahead->payload.origin != origin) ahead = nullptr;

  auto shallow = run_blocking([&]() -> Result<bool> {
    auto repo = Git2Repository::open(fs::path(root));
    return repo.ok() && repo->is_shallow();
  });
  if (shallow.ok() && *shallow) {
    spdlog::info("Repository is shallow, unshallowing...");
    auto unshallowed = run_blocking([&]() -> Status {
      auto repo = Git2Repository::open(fs::path(root));
      if (!repo.ok()) return repo.error();
      return repo->unshallow();
    });
    if (!unshallowed.ok()) return unshallowed.error();
    ahead = nullptr;
  }

  if (!shared_->graph) return Error("Graph service not available");
  const api::WorkSession session = api::WorkSession::here(shared_->api);
  const api::WorkSession::Scope bound(session);
  std::optional<graph::CollectedGraph> given;
  if (ahead != nullptr) given = std::move(*ahead);
  auto csha = shared_->graph->send_repo_graph(root, origin, client_id, std::move(given));
  if (!csha.ok()) return csha.error();

  if (!csha->has_value()) {
    spdlog::info("REPO: No cSHA from graph upload \u2014 waiting for SSE delivery");
    // The stream is up again: what the cloud holds now reaches us as an event.
    std::lock_guard lock(shared_->state_mutex);
    const auto it = shared_->state.projects.find(id);
    if (it != shared_->state.projects.end()) it->second.csha_in_doubt = false;
    return std::optional<std::string>();
  }
  {
    // The cloud's answer to a session that has ended is not the next user's cSHA.
    std::lock_guard lock(shared_->state_mutex);
    VELK_TRY(session.check());
    const auto it = shared_->state.projects.find(id);
    if (it != shared_->state.projects.end()) {
      it->second.csha = **csha;
      it->second.csha_in_doubt = false;
      spdlog::info("REPO: Stored cSHA for project {}: {}", id, **csha);
    }
  }
  return csha;
}

Status RepoService::send_project_diffs(const std::string& id, const std::string& client_id,
                                       bool force, bool* uploaded) const {
  if (uploaded != nullptr) *uploaded = false;
  const auto& in_progress = shared_->uploads_in_progress;
  {
    std::lock_guard lock(in_progress->mutex);
    if (!in_progress->ids.insert(id).second) {
      if (force) {
        spdlog::warn(
            "DIFFS: Initial sync upload skipped for project {} - another upload is in progress. "
            "Will retry on next sync.",
            id);
      } else {
        spdlog::debug("DIFFS: Upload skipped for project {} - another upload is in progress", id);
      }
      return support::ok_status();
    }
  }
  UploadGuard guard(id, in_progress);
  // The upload belongs to the session it starts in: its token comes through that binding and
  // what it learns is kept only while that session lasts.
  const api::WorkSession session = api::WorkSession::here(shared_->api);
  const api::WorkSession::Scope bound(session);

  bool in_doubt = false;
  {
    std::lock_guard lock(shared_->state_mutex);
    const auto it = shared_->state.projects.find(id);
    if (it == shared_->state.projects.end()) return support::make_error("Project not found: {}", id);
    in_doubt = it->second.csha_in_doubt && it->second.initial_sync_at.has_value();
  }
  // A diff against a commit the cloud has moved past would show committed lines as live edits.
  if (in_doubt) {
    spdlog::info("DIFFS: Asking the cloud for the cSHA of project {} again before the upload", id);
    if (auto asked = build_and_send_graph(id, client_id, nullptr); !asked.ok()) {
      return support::make_error("the cSHA could not be asked for again: {}", asked.error().message());
    }
  }

  {
    std::lock_guard lock(shared_->state_mutex);
    const auto it = shared_->state.projects.find(id);
    if (it == shared_->state.projects.end()) return support::make_error("Project not found: {}", id);
    if (!it->second.csha) {
      spdlog::info("DIFFS: No cSHA available for project {} - skipping diff upload", id);
      return support::ok_status();
    }
  }
  // The diff goes out under the origin and key of the repository the folder holds now: one
  // that changed since the last read is registered anew, without the old one's cSHA.
  auto current = confirm_identity(id);
  if (!current.ok()) return current.error();

  DiffUploadRequest request;
  {
    const Project& p = *current;
    if (!p.csha) {
      spdlog::info("DIFFS: No cSHA available for project {} - skipping diff upload", id);
      return support::ok_status();
    }
    request.project_id = id;
    request.last_activity = p.last_activity;
    request.root = path_text(p.root);
    request.origin = p.origin;
    request.csha = *p.csha;
    if (p.initial_commit) request.initial_commit = *p.initial_commit;
    request.active_path = p.active_path;
    request.last_diff_hash = p.last_diff_hash;
    if (p.workspace_fingerprint && p.fingerprint_csha) {
      request.fingerprint = std::make_pair(*p.workspace_fingerprint, *p.fingerprint_csha);
    }
    if (p.accepted_files && p.accepted_files->first == *p.csha) {
      request.accepted_files = p.accepted_files->second;
    }
  }

  if (request.initial_commit.empty()) {
    auto initial = initial_commit(id);
    if (!initial.ok()) return initial.error();
    request.initial_commit = std::move(initial).value();
  }

  request.user_id = "unknown";
  if (shared_->api) {
    if (auto user = shared_->api->get_user(); user && !user->id.empty()) request.user_id = user->id;
  }
  {
    std::lock_guard lock(shared_->state_mutex);
    const auto it = shared_->state.projects.find(id);
    if (it != shared_->state.projects.end()) request.agent_id = it->second.agent_id;
  }
  request.client_id = client_id;
  request.force = force;

  VELK_TRY(session.check());
  auto outcome = shared_->options.diff_upload ? shared_->options.diff_upload(request)
                                              : upload_project_diffs(shared_->diff, request);
  if (!outcome.ok()) return outcome.error();
  if (uploaded != nullptr) *uploaded = outcome->uploaded;

  std::lock_guard lock(shared_->state_mutex);
  VELK_TRY(session.check());
  const auto it = shared_->state.projects.find(id);
  if (it == shared_->state.projects.end()) return support::ok_status();
  Project& p = it->second;
  // Registered anew meanwhile (which drops the cSHA): what this upload learnt belongs to the
  // repository before.
  if (p.origin != request.origin || !p.csha) return support::ok_status();
  if (outcome->uploaded) {
    p.last_activity = now();
    p.last_diff_hash = outcome->diff_hash;
    p.workspace_fingerprint = outcome->fingerprint;
    p.accepted_files = std::make_pair(
        request.csha, std::make_shared<const std::map<std::string, std::string>>(std::move(outcome->accepted_files)));
    p.fingerprint_csha = request.csha;
  } else if (outcome->fingerprint) {
    p.workspace_fingerprint = outcome->fingerprint;
    p.fingerprint_csha = request.csha;
  }
  return support::ok_status();
}

Result<std::string> RepoService::walk_for_root(const fs::path& root) const {
  std::lock_guard walk(shared_->root_walk_mutex);
  if (const auto store = storage::engine_store()) Git2Repository::remember_roots(store->read(roots_in));
  auto initial = run_blocking([&]() -> Result<std::string> {
    auto repo = Git2Repository::open(root);
    if (!repo.ok()) return repo.error();
    return repo->get_initial_commit();
  });
  // A walk of a long history leaves tens of megabytes free behind it, and it may end after
  // the graph upload gave its memory back. On the releaser's thread: the key's derivation
  // follows on this one on a first start.
  support::memory::release_when_quiet();
  return initial;
}

Result<std::string> RepoService::initial_commit(const std::string& id) const {
  std::lock_guard walk(shared_->root_walk_mutex);
  std::string root;
  {
    std::lock_guard lock(shared_->state_mutex);
    const auto it = shared_->state.projects.find(id);
    if (it == shared_->state.projects.end()) return support::make_error("Project not found: {}", id);
    if (it->second.initial_commit) return *it->second.initial_commit;
    root = path_text(it->second.root);
  }
  auto initial = walk_for_root(fs::path(root));
  if (!initial.ok()) return initial.error();
  std::lock_guard lock(shared_->state_mutex);
  const auto it = shared_->state.projects.find(id);
  if (it != shared_->state.projects.end()) it->second.initial_commit = *initial;
  return initial;
}

Status RepoService::update_project_head(const std::string& id, const std::string& commit) const {
  std::lock_guard lock(shared_->state_mutex);
  const auto it = shared_->state.projects.find(id);
  if (it == shared_->state.projects.end()) return support::make_error("Project not found: {}", id);
  it->second.head = commit;
  return support::ok_status();
}

Result<std::string> RepoService::get_current_head(const std::string& id) const {
  fs::path root;
  {
    std::lock_guard lock(shared_->state_mutex);
    const auto it = shared_->state.projects.find(id);
    if (it == shared_->state.projects.end()) return support::make_error("Project not found: {}", id);
    root = it->second.root;
  }
  return run_blocking([&]() -> Result<std::string> {
    auto repo = Git2Repository::open(fs::path(path_text(root)));
    if (!repo.ok()) return repo.error();
    return repo->get_current_commit();
  });
}

}  // namespace quorrel::services::repo
