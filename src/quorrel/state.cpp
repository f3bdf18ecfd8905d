// Engine state construction, request routing, background task start and session clearing.
#include "quorrel/state.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/config.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/workers.hpp"
#include "quorrel/message.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/sse_listener.hpp"
#include "quorrel/sync_timer.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/claude_code/service.hpp"
#include "quorrel/services/context/context_service.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/decisions/conflict_detector.hpp"
#include "quorrel/services/decisions/conflict_store.hpp"
#include "quorrel/services/decisions/service.hpp"
#include "quorrel/services/decisions/distiller.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/extractor.hpp"
#include "quorrel/services/decisions/sweeper.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/references/label_resolver.hpp"
#include "quorrel/services/ast/grammars.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/git/repo_mutex.hpp"
#include "quorrel/services/git/workspace.hpp"
#include "quorrel/services/git/worktree_binding.hpp"
#include "quorrel/handlers/feature/feature.hpp"
#include "quorrel/services/inference/pipeline.hpp"
#include "quorrel/services/repo/graph.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "quorrel/services/pinboard/pinboard.hpp"
#include "quorrel/services/references/reference_resolver.hpp"
#include "quorrel/services/references/referenced_entities.hpp"
#include "quorrel/services/arbiter/service.hpp"
#include "quorrel/services/pre_edit_check/orchestrator.hpp"
#include "quorrel/services/stop_collision.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/services/telemetry.hpp"
#include "quorrel/services/usage.hpp"

namespace quorrel::state {

using nlohmann::json;
using support::Error;
using support::Result;

Result<std::unique_ptr<QuorrelState>> QuorrelState::create(config::Config config) {
  // A grammar the syntax-tree library cannot load stops start-up here, not at a request.
  if (auto grammars = services::ast::check_grammars(); !grammars.ok()) return grammars.error();

  std::unique_ptr<QuorrelState> state(new QuorrelState());
  state->config = std::move(config);

  // The store write lock serialises writes of the store file within the process.
  auto write_lock = std::make_shared<std::mutex>();
  auto storage = services::storage::StorageCache::load(write_lock);
  if (!storage.ok()) return Error("Failed to load StorageCache from .storage.quv", storage.error());
  state->storage = std::move(storage).value();
  services::usage::init(state->storage);

  try {
    state->runtime =
        std::make_shared<runtime::Runtime>(runtime::Runtime::default_worker_count());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to create the engine run time: %s\n", e.what());
    spdlog::error("Failed to create the engine run time: {}", e.what());
    return support::make_error("Failed to create the engine run time: {}", e.what());
  }

  // Services are built here in dependency order, each after the services it takes; a
  // subsystem with a long-lived task also adds it to background_tasks_ here.
  services::api::ApiServiceOptions api_options;
  api_options.base_url = state->config.api_url;
  // Background token refreshes run on the engine's run time, which outlives any request.
  api_options.spawn_background = [rt = std::weak_ptr<runtime::Runtime>(state->runtime)](
                                     std::function<void()> work) {
    if (auto owner = rt.lock()) owner->post(std::move(work));
  };
  state->api = services::api::ApiService::create(state->storage, std::move(api_options));
  if (auto loaded = state->api->load_auth(); loaded.ok()) {
    spdlog::info("Successfully loaded persisted auth state");
  } else {
    spdlog::info("No persisted auth found or failed to load: {}", loaded.error().message());
  }
  // Nothing is uploading yet: what an earlier run left mid-write goes now.
  services::storage::sweep_leftovers(support::paths::velk_base_dir(), support::paths::work_dir());
  state->git = std::make_shared<services::git::GitService>(state->config.git_cache_ms);
  state->graph = std::make_shared<services::repo::graph::GraphService>(support::paths::work_dir(), state->git,
                                                                 state->api);
  state->diff = std::make_shared<services::diff::DiffService>(
      state->git, state->api, support::paths::work_dir(),
      std::chrono::milliseconds(state->config.diff_throttle_ms));
  state->context = std::make_shared<services::context::ContextService>(state->api);
  services::repo::RepoServiceOptions repo_options;
  // The registry's background work runs in the state's group on the kept workers, so the
  // state's end waits for it instead of leaving it to use what is gone, and a request that
  // starts such work starts no thread once warm.
  state->jobs = std::make_shared<support::workers::Group>();
  repo_options.spawn = [jobs = state->jobs](const std::string& name, std::function<void()> work) {
    jobs->run(name, std::move(work));
  };
  state->repo = std::make_shared<services::repo::RepoService>(
      state->git, state->diff, state->graph, state->context, state->api,
      std::chrono::milliseconds(state->config.sync_interval_ms),
      std::chrono::milliseconds(state->config.diff_throttle_ms), std::move(repo_options));
  // Every registered project is watched from a thread of its own.
  state->repo->set_watch_starter([](const services::repo::RepoService& service,
                                    const std::string& id, const std::filesystem::path& root) {
    if (auto started = service.start_watching_project(id, root); !started.ok()) {
      spdlog::warn("Failed to start file watcher for project {}: {}", id,
                   started.error().message());
    }
  });
  // The registry holds the context service, so the way back is weak.
  state->context->set_origin_resolver(
      [repo = std::weak_ptr<services::repo::RepoService>(state->repo)](
          std::string_view file_path) -> std::optional<std::string> {
        auto registry = repo.lock();
        if (!registry) return std::nullopt;
        auto project = registry->get_project_from_path(std::filesystem::path(file_path));
        if (!project) return std::nullopt;
        return project->origin;
      });
  state->repo_mutex = std::make_shared<services::git::repo_mutex::RepoMutexRegistry>();
  state->worktree_bindings =
      std::make_shared<services::git::worktree_binding::WorktreeBindingStore>(state->storage);
  state->workspaces = std::make_shared<services::git::workspace::WorkspaceRegistry>();
  state->telemetry = std::make_shared<services::telemetry::TelemetryService>(state->api, *state->runtime);
  // A clone of the sync sender: what it sends reaches the front end's forwarder.
  state->orchestration =
      std::make_shared<services::agents::orchestration_broadcast::OrchestrationBroadcaster>(state->sse_sync_tx);
  // Deliveries at the end of a debounce window run on the engine's run time.
  state->orchestration->set_scheduler([rt = std::weak_ptr<runtime::Runtime>(state->runtime)](
                                          std::chrono::steady_clock::duration delay, std::function<void()> work) {
    auto owner = rt.lock();
    if (!owner || owner->is_stopped()) return;
    auto timer = std::make_shared<asio::steady_timer>(owner->context(), delay);
    timer->async_wait([timer, work = std::move(work)](const std::error_code& ec) {
      if (!ec) work();
    });
  });
  state->pending_sync = std::make_shared<services::api::PendingSyncQueue>(
      services::api::PendingSyncQueue::default_path(),
      [api = std::weak_ptr<services::api::ApiService>(state->api)]() -> std::optional<std::string> {
        auto held = api.lock();
        if (held && !held->working_sign_in_current()) return std::nullopt;
        auto user = held ? held->get_user() : std::nullopt;
        return user ? user->id : std::string();
      });
  state->feature_extender = std::make_shared<handlers::feature::EngineFeatureExtender>(state->api);
  // After an inference run the catalog is built from the new intents, extended when one exists.
  state->feature_build = [](const std::string& origin, const services::inference::pipeline::ApiPtr& api,
                           bool update) -> support::Result<std::size_t> {
    auto built = handlers::feature::run_build(api, origin, std::nullopt, update);
    if (!built.ok()) return built.error();
    return static_cast<std::size_t>(built->count);
  };

  state->agent_sessions = std::make_shared<services::agents::agent_sessions::AgentSessionRegistry>();
  state->claude_code = std::make_shared<services::claude_code::ClaudeCodeService>(state->claude_code_tx);
  state->intents = std::make_shared<services::intents::intent::IntentService>(state->storage);
  // Captured decisions belong to the sign-in they were captured under.
  state->ephemeral = std::make_shared<services::decisions::ephemeral_store::EphemeralStore>(
      [api = std::weak_ptr<services::api::ApiService>(state->api)]() -> std::uint64_t {
        auto held = api.lock();
        return held ? held->session_generation() : 0;
      });
  state->labels = std::make_shared<services::references::label_resolver::LabelResolver>(state->api);
  state->decisions = std::make_shared<services::decisions::DecisionService>(state->storage);
  state->distiller = std::make_shared<services::decisions::distiller::DistillerService>(state->api);
  state->conflict_detector = std::make_shared<services::decisions::conflict_detector::ConflictDetector>(state->api);
  state->conflict_store =
      std::make_shared<services::decisions::conflict_store::DecisionConflictStore>(state->storage);
  state->extractor = std::make_shared<services::extractor::ExtractorService>(
      state->api, state->intents, state->ephemeral, state->runtime, state->orchestration);
  {
    services::decisions::sweeper::SweeperDeps deps;
    deps.ephemeral = state->ephemeral;
    deps.distiller = state->distiller;
    deps.detector = state->conflict_detector;
    deps.repo_locks = state->repo_mutex;
    deps.api = state->api;
    deps.orchestration = state->orchestration;
    deps.repo = state->repo;
    deps.workspaces = state->workspaces;
    deps.channel = state->sse_sync_tx;
    state->sweeper = std::make_shared<services::decisions::sweeper::SweeperService>(std::move(deps));
  }
  state->pinboard_subjects = std::make_shared<services::pinboard::PinboardSubjectService>(state->api);
  state->referenced_entities = std::make_shared<services::references::referenced_entities::ReferencedEntities>();
  state->reference_resolver =
      std::make_shared<services::references::reference_resolver::ReferenceResolver>(state->labels, state->api);
  state->agent_links.mark_references_inactive = [refs = state->referenced_entities](const std::string& key) {
    return refs->mark_inactive(key);
  };
  state->pre_edit_check = std::make_shared<services::pre_edit_check::orchestrator::PreEditCheckService>(
      state->api, state->intents);
  state->stop_collision = std::make_shared<services::stop_collision::StopCollisionService>(
      state->api, state->repo, state->git, state->storage);
  state->arbiter = std::make_shared<services::arbiter::ArbiterService>(state->api, state->repo, state->diff,
                                                                       state->workspaces, state->sse_sync_tx);
  // Agent sessions reach the current-intent pointers through these links.
  state->agent_links.active_intent_for = [intents = state->intents](const std::string& origin,
                                                                    const std::string& key) {
    return intents->get_active_by_origin_and_quv(origin, key);
  };
  state->agent_links.active_pointers_of = [intents = state->intents](const std::string& key) {
    return intents->get_all_active_for_quv(key);
  };
  state->agent_links.clear_pointer = [intents = state->intents](const std::string& slot,
                                                                const std::string& key) {
    if (auto cleared = intents->clear_active_by_storage_key(slot, key); !cleared.ok()) {
      spdlog::warn("Failed to release the current intent of {}: {}", key,
                   cleared.error().message());
    }
  };

  state->timers = std::make_shared<tasks::TimerMap>();
  state->background_tasks_.add(
      "global_sync",
      [](QuorrelState& s) {
        sync_timer::SyncTimerInputs inputs;
        inputs.interval = std::chrono::milliseconds(s.config.sync_interval_ms);
        inputs.api = s.api;
        inputs.repo = s.repo;
        inputs.pending = s.pending_sync;
        inputs.orchestration = s.orchestration;
        inputs.feature_extender = s.feature_extender;
        inputs.broadcast_head_changed = sync_timer::head_broadcast_on(s.head_changed_tx);
        return tasks::Launch{[inputs](runtime::Runtime& rt) {
                               return rt.spawn("global_sync", [inputs](std::stop_token stop) {
                                 sync_timer::start_periodic_sync(inputs, stop);
                               });
                             },
                             ""};
      });
  state->background_tasks_.add(
      "global_sweeper",
      [](QuorrelState& s) {
        return tasks::Launch{[sweeper = s.sweeper](runtime::Runtime& rt) {
                               return services::decisions::sweeper::SweeperService::spawn(sweeper, rt);
                             },
                             ""};
      });
  state->background_tasks_.add(
      "sse_listener",
      [](QuorrelState& s) {
        sse_listener::ListenerOptions options;
        options.upload = [repo = s.repo](const std::string& project_id) -> support::Status {
          return repo->send_project_diffs(project_id, "sse-listener", true);
        };
        return tasks::Launch{
            [api = s.api, repo = s.repo, extension_tx = s.sse_extension_tx,
             sync_tx = s.sse_sync_tx, options](runtime::Runtime& rt) {
              return rt.spawn("sse_listener", [=](std::stop_token stop) {
                sse_listener::start_sse_listener(api, repo, extension_tx, sync_tx, options,
                                                 std::move(stop));
              });
            },
            "SSE listener started for real-time events"};
      });
  state->domains_ = engine_domains();
  state->add_user_holders();
  return state;
}

QuorrelState::~QuorrelState() {
  if (timers) timers->stop_all();
  // A background job handed over from now on is dropped. Those still running are waited for by
  // a task of the run time, which its shutdown joins as it does the long-lived tasks: they see
  // the engine stopping while its workers still run the handlers they may wait for.
  if (jobs) {
    jobs->close();
    if (runtime) {
      try {
        runtime->spawn("background_jobs", [jobs = jobs](std::stop_token) { jobs->wait(); });
      } catch (const std::exception& e) {
        spdlog::warn("No task to wait for the background jobs ({}); the end waits for them itself", e.what());
      }
    }
  }
  // Waits for the long-lived tasks before the services they use go.
  if (runtime) runtime->shutdown();
  // Returns at once when the task waited; the threads started for the jobs are gone after it.
  if (jobs) jobs->wait();
}

Outcome QuorrelState::route(const handlers::IpcMessage& msg) {
  // One request waits on the cloud for one call's limit at most, however many calls it makes.
  const support::http::RequestBudget cloud_time(config::api_call_timeout());
  // The "auth" domain changes the sign-in itself; every other request works for one session.
  if (!api || msg.domain == "auth") return domains_.dispatch(*this, msg);
  const std::uint64_t session = api->session_generation();
  Outcome outcome = [&] {
    const services::api::SignInBinding bound(*api, session);
    return domains_.dispatch(*this, msg);
  }();
  // A request that gave its turn up for a wait may come back to another user's session: what
  // it found for the one that ended goes to no one. A session the cloud ended by refusing its
  // refresh, with nobody signed in since, is the requester's own: its answer says why.
  if (api->session_generation() != session && api->signed_out_here() != session) {
    spdlog::info("{}/{}: the signed-in user changed while it was under way; its answer is dropped", msg.domain,
                 msg.action);
    return Error(ENDED_SESSION_ANSWER);
  }
  return outcome;
}

Result<std::string> QuorrelState::handle_message(std::string_view text) {
  auto parsed = handlers::parse_envelope(text);
  if (!parsed.ok()) return parsed.error();
  return handlers::reply_text(parsed.value(), route(parsed.value().message));
}

void QuorrelState::start_task(const std::string& name) {
  const tasks::Prepare* prepare = background_tasks_.find(name);
  if (prepare == nullptr) return;
  tasks::Launch launch;
  try {
    launch = (*prepare)(*this);
  } catch (const std::exception& e) {
    spdlog::error("Could not start background task {}: {}", name, e.what());
    return;
  }
  if (!launch.start) return;

  // A weak reference: a start still queued when the run time shuts down must not keep it alive.
  std::weak_ptr<runtime::Runtime> weak_runtime = runtime;
  runtime->post([weak_runtime, timers = timers, name, start = std::move(launch.start),
                 generation = timers->generation()] {
    auto rt = weak_runtime.lock();
    if (!rt) return;
    try {
      timers->record(name, start(*rt), generation);
    } catch (const std::exception& e) {
      spdlog::error("Could not start background task {}: {}", name, e.what());
    }
  });
  if (!launch.started_line.empty()) spdlog::info("{}", launch.started_line);
}

void QuorrelState::start_periodic_sync() {
  start_task("global_sync");
  start_task("global_sweeper");
  spdlog::info(
      "Swarm auth is disabled (SWARM_AUTH_ENABLED = false): no challenge answers, no head "
      "advertising");
  start_task("sse_listener");
}

void QuorrelState::stop_all_timers() { timers->stop_all(); }

void QuorrelState::clear_all_session_state() {
  user_holders_.clear_all();
  spdlog::info("All in-memory session state cleared on logout");
}

std::string QuorrelState::get_user_language(std::string_view client_id) const {
  auto it = client_languages.find(client_id);
  return it == client_languages.end() ? "en" : it->second;
}

void QuorrelState::set_user_language(const std::string& client_id, const std::string& language) {
  client_languages.insert_or_assign(client_id, language);
  spdlog::info("Set language '{}' for client '{}'", language, client_id);
}

}  // namespace quorrel::state
