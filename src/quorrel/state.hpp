// The engine's one state: services, channels, background tasks and request handling.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/binder.hpp"
#include "quorrel/channels.hpp"
#include "quorrel/config.hpp"
#include "quorrel/state_holders.hpp"
#include "quorrel/services/agents/agent_sessions.hpp"
#include "quorrel/tasks.hpp"
#include "support/broadcast.hpp"
#include "support/error.hpp"

namespace quorrel::services::storage {
class StorageCache;
struct WipeReport;
}
namespace quorrel::runtime {
class Runtime;
}
namespace support::workers {
class Group;
}
namespace quorrel::services::git {
class GitService;
}
namespace quorrel::services::api {
class ApiService;
class PendingSyncQueue;
struct AuthResponse;
struct EndedSession;
}
namespace quorrel::services::intents::intent {
class IntentService;
}
namespace quorrel::services::decisions::ephemeral_store {
class EphemeralStore;
}
namespace quorrel::services::references::label_resolver {
class LabelResolver;
}
namespace quorrel::services::repo::graph {
class GraphService;
}
namespace quorrel::services::repo {
class RepoService;
}
namespace quorrel::services::diff {
class DiffService;
}
namespace quorrel::services::context {
class ContextService;
}
namespace quorrel::services::git::repo_mutex {
class RepoMutexRegistry;
}
namespace quorrel::services::git::worktree_binding {
class WorktreeBindingStore;
}
namespace quorrel::services::git::workspace {
class WorkspaceRegistry;
}
namespace quorrel::services::telemetry {
class TelemetryService;
}
namespace quorrel::services::agents::orchestration_broadcast {
class OrchestrationBroadcaster;
}
namespace quorrel::services::claude_code {
class ClaudeCodeService;
}
namespace quorrel::services::api {
class PendingSyncQueue;
}
namespace quorrel::sync_timer {
class FeatureExtender;
}
namespace quorrel::services::decisions {
class DecisionService;
}
namespace quorrel::services::decisions::distiller {
class DistillerService;
}
namespace quorrel::services::decisions::conflict_detector {
class ConflictDetector;
}
namespace quorrel::services::decisions::conflict_store {
class DecisionConflictStore;
}
namespace quorrel::services::extractor {
class ExtractorService;
}
namespace quorrel::services::decisions::sweeper {
class SweeperService;
}
namespace quorrel::services::pinboard {
class PinboardSubjectService;
}
namespace quorrel::services::references::referenced_entities {
class ReferencedEntities;
}
namespace quorrel::services::references::reference_resolver {
class ReferenceResolver;
}
namespace quorrel::services::pre_edit_check::orchestrator {
class PreEditCheckService;
}
namespace quorrel::services::stop_collision {
class StopCollisionService;
}
namespace quorrel::services::arbiter {
class ArbiterService;
}

namespace quorrel::state {

// The error of a request whose sign-in ended while it was under way: what it found for that
// sign-in is given to no one.
inline constexpr const char* ENDED_SESSION_ANSWER =
    "The signed-in user changed while this request was under way; its answer was dropped";

// The engine's one state. The process manager keeps it behind the engine mutex for the whole
// run; every request, task start and accessor call happens with that mutex held (the README's
// "The engine's turn" shows how a request holds it and gives it up while it waits). Services are
// shared, each guarding its own state, so handlers keep working on their copies of the
// pointers after the mutex is released.
class QuorrelState {
 public:
  // Builds the state from the configuration: settings store, run time, channels, services.
  // Fails with "Failed to load StorageCache from .storage.quv" when the store cannot be read,
  // or when the run time cannot be started; the process manager ends start-up on such an
  // error.
  static support::Result<std::unique_ptr<QuorrelState>> create(
      config::Config config = config::Config::make_default());

  // Stops the background tasks and the run time, waiting for the background jobs handed out
  // before; no engine thread outlives the state.
  ~QuorrelState();
  QuorrelState(const QuorrelState&) = delete;
  QuorrelState& operator=(const QuorrelState&) = delete;

  // One JSON request text in, one reply envelope text out. Fails only for a request that
  // cannot be routed ("Invalid JSON: {}", "Missing domain", "Missing action") and when the
  // reply cannot be written.
  // Handler failures, exceptions included, come back as `err`.
  support::Result<std::string> handle_message(std::string_view text);
  // The engine's own part of handle_message, for callers that parse the request and write the
  // reply off the engine mutex: the bound action's value, or its error text (Binder::dispatch).
  // What a request sends to the cloud or a model goes out for the sign-in it began under, and
  // a request whose sign-in ended while it ran answers ENDED_SESSION_ANSWER instead of its
  // value ("auth" requests, which change the sign-in, excepted).
  Outcome route(const handlers::IpcMessage& msg);

  // The "sync" domain: every action answers `action` and `status` "not_implemented".
  static nlohmann::json handle_sync(std::string_view action);

  // Starts the registered long-lived tasks on the engine run time ("global_sync",
  // "global_sweeper", "sse_listener"); each handle is recorded in `timers` by a short task.
  void start_periodic_sync();
  // Aborts every recorded task, including ones whose start is still on its way.
  void stop_all_timers();
  // Empties everything held for the signed-in user (user_holders) at a change of sign-in.
  void clear_all_session_state();
  // Ends, here, the session of whoever was signed in (a sign-out, a forced one, or another
  // user signing in): the held sign-in is forgotten, the data directory and the store are
  // wiped, by `wipe` when given (else the cloud client's wipe), then everything held for the
  // user is emptied. The caller holds the engine's turn (or its mutex).
  services::storage::WipeReport end_user_session(
      const std::function<services::storage::WipeReport(QuorrelState&)>& wipe = {});
  // A sign-in the cloud service granted, taken over in one step of the caller's turn. What it
  // replaces is read here, not when the sign-in was asked for: another user than the one held
  // now (or a forced sign-out still to be ended) is ended first as a sign-out would; anyone but
  // the same user starts with nothing held. Then it is held and saved; when the save fails,
  // the sign-in held before is held again if its session was kept, else nobody, and the error
  // says why.
  support::Status apply_sign_in(services::api::AuthResponse signed_in);
  // A sign-out in one step of the caller's turn: the session ends here at once, whoever is
  // signed in. Hands back the tokens it ended, to tell the cloud service with afterwards,
  // outside the turn (ApiService::tell_cloud_signed_out), and the wipe's report.
  services::api::EndedSession sign_out();

  // The sign-in as the bridge and the front end's commands read it.
  std::optional<nlohmann::json> get_tokens() const;
  std::optional<nlohmann::json> get_user() const;
  nlohmann::json get_auth_info() const;
  nlohmann::json get_user_info() const;

  std::string get_user_language(std::string_view client_id) const;
  void set_user_language(const std::string& client_id, const std::string& language);

  Binder& domains() { return domains_; }
  // Everything held in memory for the signed-in user; see clear_all_session_state().
  UserHolders& user_holders() { return user_holders_; }
  tasks::BackgroundTasks& background_tasks() { return background_tasks_; }

  // Fields, in construction order of their dependencies. Services join here as their
  // subsystems land, each built in create() after the services it takes.
  std::shared_ptr<services::storage::StorageCache> storage;
  std::shared_ptr<tasks::TimerMap> timers;
  std::map<std::string, std::string, std::less<>> client_languages;
  config::Config config;
  std::shared_ptr<runtime::Runtime> runtime;
  // The services' blocking background work (a project's sync, a watcher's start), which the
  // state's end waits for.
  std::shared_ptr<support::workers::Group> jobs;
  std::shared_ptr<services::api::ApiService> api;
  std::shared_ptr<services::git::GitService> git;
  std::shared_ptr<services::repo::graph::GraphService> graph;
  std::shared_ptr<services::diff::DiffService> diff;
  // Editor context labels and selection reports; uses the engine's cloud client.
  std::shared_ptr<services::context::ContextService> context;
  std::shared_ptr<services::repo::RepoService> repo;
  std::shared_ptr<services::git::repo_mutex::RepoMutexRegistry> repo_mutex;
  std::shared_ptr<services::git::worktree_binding::WorktreeBindingStore> worktree_bindings;
  std::shared_ptr<services::git::workspace::WorkspaceRegistry> workspaces;
  std::shared_ptr<services::telemetry::TelemetryService> telemetry;
  std::shared_ptr<services::agents::orchestration_broadcast::OrchestrationBroadcaster> orchestration;
  // Agent session ids seen per client connection, released when the connection closes.
  std::shared_ptr<services::agents::agent_sessions::AgentSessionRegistry> agent_sessions;
  // What agent sessions reach of the current-intent pointers and referenced entities; the
  // services that keep those fill it in when they are built.
  services::agents::agent_sessions::SessionLinks agent_links;
  // Failed cloud writes waiting for the sync timer to replay them.
  std::shared_ptr<services::api::PendingSyncQueue> pending_sync;
  // Runs the sync timer's feature-catalog extends; none until the feature catalog lands.
  std::shared_ptr<sync_timer::FeatureExtender> feature_extender;
  // Builds the feature catalog after an inference run: the number of features, or an error;
  // `update` when a catalog exists. Handed to each run, since the catalog is built by the
  // feature domain above the services.
  std::function<support::Result<std::size_t>(const std::string& origin,
                                             const std::shared_ptr<services::api::ApiService>& api,
                                             bool update)>
      feature_build;
  std::shared_ptr<services::intents::intent::IntentService> intents;
  std::shared_ptr<services::decisions::ephemeral_store::EphemeralStore> ephemeral;
  std::shared_ptr<services::references::label_resolver::LabelResolver> labels;
  // Decisions: journals, the capture pipeline's model and cloud steps, parked conflicts.
  std::shared_ptr<services::decisions::DecisionService> decisions;
  std::shared_ptr<services::decisions::distiller::DistillerService> distiller;
  std::shared_ptr<services::decisions::conflict_detector::ConflictDetector> conflict_detector;
  std::shared_ptr<services::decisions::conflict_store::DecisionConflictStore> conflict_store;
  std::shared_ptr<services::extractor::ExtractorService> extractor;
  std::shared_ptr<services::decisions::sweeper::SweeperService> sweeper;
  // Edit guard: the pre-edit check, the stop-time collision report and the arbiter.
  std::shared_ptr<services::pre_edit_check::orchestrator::PreEditCheckService> pre_edit_check;
  std::shared_ptr<services::stop_collision::StopCollisionService> stop_collision;
  std::shared_ptr<services::arbiter::ArbiterService> arbiter;
  // Senders of the six channels; copies are clones of a sender. A value sent while nobody
  // subscribes is dropped.
  support::Broadcast<channels::StreamProgress> stream_progress_tx{channels::STREAM_PROGRESS_CAPACITY};
  support::Broadcast<channels::ClaudeCodeChunk> claude_code_tx{channels::CLAUDE_CODE_CAPACITY};
  support::Broadcast<channels::InferenceProgressUpdate> inference_progress_tx{
      channels::INFERENCE_PROGRESS_CAPACITY};
  support::Broadcast<nlohmann::json> sse_extension_tx{channels::SSE_EXTENSION_CAPACITY};
  support::Broadcast<nlohmann::json> sse_sync_tx{channels::SSE_SYNC_CAPACITY};
  // HEAD moves the sync timer sees, for the editors and extensions.
  support::Broadcast<channels::HeadChanged> head_changed_tx{channels::HEAD_CHANGED_CAPACITY};
  // The one agent session, sending on a clone of claude_code_tx.
  std::shared_ptr<services::claude_code::ClaudeCodeService> claude_code;
  // Model-written subjects of pinned boards.
  std::shared_ptr<services::pinboard::PinboardSubjectService> pinboard_subjects;
  // What agent sessions referred to, in memory; marked inactive when a connection closes.
  std::shared_ptr<services::references::referenced_entities::ReferencedEntities> referenced_entities;
  std::shared_ptr<services::references::reference_resolver::ReferenceResolver> reference_resolver;
  // Called inside a change of sign-in, between what it reads and what it writes (tests land
  // a refused refresh there); nothing when empty.
  std::function<void()> between_sign_in_steps;

 private:
  QuorrelState() = default;
  void start_task(const std::string& name);

  void add_user_holders();

  Binder domains_;
  tasks::BackgroundTasks background_tasks_;
  UserHolders user_holders_;
};

}  // namespace quorrel::state
