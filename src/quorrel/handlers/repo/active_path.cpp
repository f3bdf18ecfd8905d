// "code"/"active-path": the editor's active file, its teammates' highlights and the project's
// background sync.

#include <mutex>
#include <set>
#include <system_error>

#include <spdlog/spdlog.h>

#include "quorrel/binder.hpp"
#include "quorrel/handlers/repo/common.hpp"
#include "quorrel/message.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/work_session.hpp"
#include "quorrel/services/git/repo_paths.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers {

// Handles the editor's switch to a file. active_path turns away the engine's own files, then
// activation_body selects the project, records the active file and takes the highlights from the
// project's cache or fetches them. Afterwards start_background launches either the initial sync or
// a diff check, and the project is saved among the recent ones. Two things link these steps: the
// set of project ids with a running job, guarded by one mutex, and the WorkSession taken at the
// start, which tells later steps whether the request's session still holds.
const support::record::Spec& RepoActivateRequest::record_spec() {
  using R = RepoActivateRequest;
  namespace rec = support::record;
  static const rec::Spec spec{"RepoActivateRequest",
                              {rec::field<&R::fpath>("fpath"), rec::field<&R::quv>("quv")}};
  return spec;
}

}  // namespace quorrel::handlers

namespace quorrel::handlers::repo {

namespace fs = std::filesystem;
using nlohmann::json;
using support::Result;
using services::repo::Highlight;
using services::repo::Project;
using services::repo::RepoService;

namespace {

// Projects with a background initial sync or diff check running: one at a time per project.
struct BackgroundRuns {
  // Guards ids. It is held for one set operation at a time, not while a job runs.
  std::mutex mutex;
  std::set<std::string> ids;
};

BackgroundRuns& background_runs() {
  // Never deleted, so a claim released while statics are being torn down still finds a live mutex.
  static auto* runs = new BackgroundRuns();  // outlives background work at exit
  return *runs;
}

// A project's claim on its background run, given back when the run's job is gone: ended,
// dropped by an engine that stops, or never started.
class BackgroundClaim {
 public:
  // Gives null when the project already has a run. Of two quick activations of one project the
  // first gets the claim and the second gets null, until the last copy of the first claim is gone.
  static std::shared_ptr<BackgroundClaim> take(const std::string& id) {
    auto& runs = background_runs();
    std::lock_guard lock(runs.mutex);
    if (!runs.ids.insert(id).second) return nullptr;
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    return std::shared_ptr<BackgroundClaim>(new BackgroundClaim(id));
  }
  // Locks the same mutex as take, and std::mutex is not recursive, so a claim must not be dropped
  // by code that holds it.
  ~BackgroundClaim() {
    auto& runs = background_runs();
    std::lock_guard lock(runs.mutex);
    runs.ids.erase(id_);
  }
  // A copied object would erase the id in its own destructor while the run is still going; sharing
  // goes through the shared_ptr instead.
  BackgroundClaim(const BackgroundClaim&) = delete;
  BackgroundClaim& operator=(const BackgroundClaim&) = delete;

 private:
  explicit BackgroundClaim(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

std::string tree_description(const std::optional<std::vector<std::string>>& tree) {
  // An unknown tree reads "None", which differs from a known but empty one, "0 files".
  return tree ? fmt::format("{} files", tree->size()) : std::string("None");
}

json users_json(const std::vector<services::repo::WorkstateUser>& users) {
  json out = json::array();
  for (const auto& u : users) {
    out.push_back(json{{"_id", u.id},
                       {"email", u.email},
                       {"name", u.name ? json(*u.name) : json(nullptr)},
                       {"avatar", u.avatar ? json(*u.avatar) : json(nullptr)}});
  }
  return out;
}

// Builds the reply for both the cached and the fresh path, so the two carry the same keys.
// Highlights and peers arrive as finished JSON because the callers hold them in different forms.
// active_path later reads "_needs_initial_sync" back from the reply to choose the background job.
json activation_reply(const Project& project, const std::string& rel, json highlights, json peers,
                      const std::vector<services::repo::WorkstateUser>& users,
                      const std::optional<std::vector<std::string>>& tree, const char* status,
                      bool needs_initial_sync) {
  json reply = project_object(project);
  reply["activePath"] = rel;
  reply["highlights"] = std::move(highlights);
  reply["peers"] = std::move(peers);
  reply["users"] = users_json(users);
  reply["tree"] = tree ? json(*tree) : json(nullptr);
  reply["status"] = status;
  reply["_needs_initial_sync"] = needs_initial_sync;
  return reply;
}

// Under a folder by whole components, both sides resolved on disk as far as they exist.
bool lies_under(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path resolved_folder = fs::weakly_canonical(folder, ec);
  // A folder that cannot be resolved contains nothing, so the check answers no. The folder is
  // resolved here, while is_engine_or_temp_file resolves the path before calling.
  if (ec || resolved_folder.empty()) return false;
  return services::repo::path_starts_with(path, resolved_folder);
}

// Files the engine itself writes (temporary files, peer files, branch checkouts) are not the
// developer's: they never become active.
bool is_engine_or_temp_file(const std::string& requested) {
  // A relative path names no folder by itself.
  if (!fs::path(requested).is_absolute()) return false;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(requested), ec);
  // Without help from the disk the ".." parts are still removed by text, so "/tmp/x/../a.cpp" is
  // compared as "/tmp/a.cpp".
  if (ec) resolved = fs::path(requested).lexically_normal();
  const fs::path temp = fs::temp_directory_path(ec);
  // An unknown temporary folder skips just this test; the working folder is still checked below.
  if (!ec && lies_under(resolved, temp)) return true;
  return lies_under(resolved, working_folder());
}

support::Result<json> activation_body(const RepoService& repo, const std::string& fpath,
                                      const std::string& client_id,
                                      const services::api::WorkSession& work) {
  auto id = repo.select_project_for_file(fs::path(fpath), client_id);
  if (!id.ok()) return support::make_error("Failed to select project: {}", id.error().message());
  VELK_TRY(repo.set_active_project(*id));
  // Highlights and the reply follow the repository the folder holds now; one registered anew
  // also needs its initial sync again.
  std::optional<Project> c1;
  if (auto current = repo.confirm_identity(*id); current.ok()) {
    c1 = std::move(current).value();
  } else {
    // If the identity cannot be confirmed, the activation goes on with the project as registered;
    // it ends here just when that is missing too.
    c1 = repo.get_project(*id);
  }
  if (!c1) return support::Error("Project not found after selection");

  const std::string rel =
      services::git::repo_paths::to_relative_path_or_original(fpath, services::repo::path_text(c1->root));

  // A hit answers without any download. The key is the relative path, the same one the fresh path
  // stores under below.
  if (auto entry = c1->get_cached_activation(rel)) {
    spdlog::info(
        "ACTIVE-PATH: Using cached activation for {} (cache has {} highlights, {} peers, {} users, "
        "tree: {})",
        rel, entry->highlights.size(), entry->contributors.size(), entry->users.size(),
        tree_description(entry->tree));
    // The editor did switch to this file: it is the project's active path again.
    VELK_TRY(repo.update_project(*id, [&](Project& p) { p.active_path = rel; }));
    json lines = json::array();
    for (const Highlight& h : entry->highlights) lines.push_back(h.start_line);
    // Peers are plain user ids here, whereas the fresh reply holds the full peer file objects.
    return activation_reply(*c1, rel, std::move(lines), json(entry->contributors), entry->users,
                            entry->tree, "cached", !c1->initial_sync_at.has_value());
  }

  spdlog::debug("ACTIVE-PATH: No cache hit for {}, will fetch fresh data", rel);
  spdlog::debug("ACTIVE-PATH: Using relative path {} (from absolute: {})", rel, fpath);
  // The reply describes the project as it was before the download; c3, read afterwards, supplies
  // the sync state.
  Project c2 = *c1;
  c2.active_path = rel;
  // Stored before the download, so the active file is right even if fetching the highlights fails.
  VELK_TRY(repo.update_project(*id, [&](Project& p) { p.active_path = rel; }));

  spdlog::debug("ACTIVE-PATH: About to call download_and_compute_highlights for relative path {}",
                rel);
  services::repo::FileHighlights result;
  std::optional<support::Error> unknown;  // why the teammates' state could not be learnt
  if (auto got = repo.download_and_compute_highlights(*id, rel, client_id); got.ok()) {
    result = std::move(got).value();
  } else {
    spdlog::warn("ACTIVE-PATH: Failed to download/compute highlights: {}", got.error().message());
    // The failure does not end the activation. result stays empty, and the kept error later blocks
    // the cache write and adds the warning.
    unknown = got.error();
  }
  spdlog::info("ACTIVE-PATH: Got {} highlights, {} peers, {} contributors, tree: {}",
               result.highlights.size(), result.peer_files.size(), result.users.size(),
               tree_description(result.tree));

  // Read again because the project may have changed or been removed while the download ran.
  auto c3 = repo.get_project(*id);
  if (!c3) return support::Error("Project not found");
  std::vector<Highlight> highlights;
  for (std::int32_t line : result.highlights) {
    highlights.push_back(Highlight{"aggregate", "modified", line, line});
  }
  std::vector<std::string> peer_ids;
  for (const auto& p : result.peer_files) peer_ids.push_back(p.user_id);
  // What the cloud answered a session that ended meanwhile is no one's to keep.
  VELK_TRY(work.check());
  // Only the cache entry is written: a cSHA or sync time stored meanwhile stays. An answer
  // that knows nothing is not kept: the next activation asks again.
  if (!unknown) {
    VELK_TRY(repo.update_project(*id, [&](Project& p) {
      p.update_activation_cache(rel, highlights, peer_ids, result.users, result.tree);
    }));
  }
  // Taken from c3, so an initial sync that finished during the download is not asked for again.
  const bool needs_initial_sync = !c3->initial_sync_at.has_value();

  json peers = json::array();
  for (const auto& p : result.peer_files) peers.push_back(json(p));
  json reply = activation_reply(c2, rel, json(result.highlights), std::move(peers), result.users,
                                result.tree, "activated", needs_initial_sync);
  // Without the warning the client could not tell a file nobody else changed from one whose state
  // is unknown.
  if (unknown) {
    reply["warning"] = fmt::format("Teammates' changes to this file are unknown: {}", unknown->message());
    add_failure_kind(reply, *unknown);
  }
  return reply;
}

void initial_sync_job(const RepoService& repo, const std::string& id, const std::string& client_id) {
  spdlog::info("REPO: Starting background initial sync for project: {}", id);
  spdlog::info("REPO: Background job started, calling perform_initial_sync");
  // A failure may come back as a status or be thrown as an exception; both end in the log, as the
  // request has no more use for the outcome.
  try {
    if (auto st = repo.perform_initial_sync(id, client_id); st.ok()) {
      spdlog::info("REPO: Background initial sync completed successfully for project: {}", id);
    } else {
      spdlog::error("REPO: Background initial sync failed for project {}: {}", id,
                    st.error().message());
    }
  } catch (const std::exception& e) {
    spdlog::error("REPO: Background initial sync failed for project {}: {}", id, e.what());
  }
}

void diff_check_job(const RepoService& repo, const std::string& id, const std::string& client_id) {
  spdlog::debug("REPO: Checking for diff changes for project: {}", id);
  try {
    if (auto st = repo.send_project_diffs(id, client_id, false); st.ok()) {
      spdlog::debug("REPO: Diff check completed for project: {}", id);
    } else {
      // Logged as a warning, not an error, since a later activation can start another check.
      spdlog::warn("REPO: Diff check skipped for project {}: {}", id, st.error().message());
    }
  } catch (const std::exception& e) {
    spdlog::warn("REPO: Diff check skipped for project {}: {}", id, e.what());
  }
}

void start_background(const RepoService& repo, const std::string& id, const std::string& client_id,
                      bool initial_sync, const services::api::WorkSession& work) {
  // Claimed before the job is queued, so a second request cannot queue another one while the first
  // still waits to run.
  auto claim = BackgroundClaim::take(id);
  if (!claim) {
    spdlog::info("REPO: Background sync already running for project: {}", id);
    return;
  }
  // On the registry's background work, which the engine's end waits for; the claim goes with
  // the job.
  try {
    // The job can outlive the request, so it captures copies and no references. The claim moves
    // into the lambda and is released with it; being a shared_ptr, it also keeps the lambda
    // copyable.
    repo.run_in_background(initial_sync ? "initial_sync" : "diff_check",
                           [repo, id, client_id, initial_sync, work, claim = std::move(claim)] {
                             // The job works for the session of the request that started it.
                             if (!work.current()) return;
                             const services::api::WorkSession::Scope bound(work);
                             if (initial_sync) {
                               initial_sync_job(repo, id, client_id);
                             } else {
                               diff_check_job(repo, id, client_id);
                             }
                           });
  } catch (const std::system_error& e) {
    // The claim goes with the discarded lambda, so a later activation can try again. The reply to
    // this request is not affected.
    spdlog::error("REPO: Failed to start background work for project {}: {}", id, e.what());
    return;
  }
  if (initial_sync) {
    spdlog::info("REPO: Background job started for initial sync of project: {}", id);
  } else {
    spdlog::debug("REPO: Background job started for diff check of project: {}", id);
  }
}

}  // namespace

// Tells the state at the moment of the call; a run may start or end as soon as the lock is
// released.
bool background_sync_running(const std::string& project_id) {
  auto& runs = background_runs();
  std::lock_guard lock(runs.mutex);
  return runs.ids.count(project_id) != 0;
}

Result<json> active_path(state::QuorrelState& state, const IpcMessage&, const RepoActivateRequest& request) {
  spdlog::info("Handling code:active-path request");
  const std::string client_id = client_id_of(request.quv);

  // Checked before any project is selected, so such a file changes neither the active project nor
  // the recent list and starts no job.
  if (is_engine_or_temp_file(request.fpath)) {
    spdlog::info("ACTIVE-PATH: Skipping temp/cache directory file: {}", request.fpath);
    return json{{"reason", "temp_directory_file"}, {"skipped", true}};
  }

  const RepoService repo = *state.repo;
  const std::string fpath = request.fpath;
  // Taken once before the body, so the check after the download and the background job both refer
  // to the session this request began in.
  const auto work = services::api::WorkSession::here(state.api);
  // The lambda may capture by reference because block_on does not return before the body has
  // finished.
  auto body = runtime::block_on([&]() { return activation_body(repo, fpath, client_id, work); });
  if (!body.ok()) return body.error();
  json value = std::move(body).value();

  const json* id = value.contains("id") ? &value["id"] : nullptr;
  if (id != nullptr && id->is_string()) {
    // True leads to the full initial sync, false to the diff check. The type is tested first,
    // since get would throw on a value that is not a boolean.
    const bool needs = value.value("_needs_initial_sync", json(false)).is_boolean() &&
                       value["_needs_initial_sync"].get<bool>();
    start_background(repo, id->get<std::string>(), client_id, needs, work);
  } else {
    spdlog::warn("REPO: Not spawning background sync - could not extract project ID from response");
  }

  // Gives null for a missing key and for a value that is not a string, so a null branch leaves the
  // recent entry without one.
  auto text = [&](const char* key) -> const json* {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? &*it : nullptr;
  };
  // Cached and fresh answers both reach this point and refresh the recent entry. A failed save is
  // logged and the activation still succeeds.
  if (state.api && text("root") && text("name") && text("origin")) {
    std::optional<std::string> branch;
    if (const json* b = text("branch")) branch = b->get<std::string>();
    auto recent = services::api::RecentProject::make(
        value["root"].get<std::string>(), value["name"].get<std::string>(),
        value["origin"].get<std::string>(), std::move(branch));
    if (auto st = state.api->save_recent_project(recent); !st.ok()) {
      spdlog::warn("Failed to save recent project: {}", st.error().message());
    }
  }
  return value;
}

}  // namespace quorrel::handlers::repo
