// Threads forwarding sync, progress, agent output and sign-in events to front end and extensions.
#include "bridge/forwarders.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bridge/broadcast.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/sse_route.hpp"
#include "bridge/stream_buffer.hpp"
#include "quorrel/state.hpp"
#include "support/console.hpp"
#include "support/workers.hpp"
#include "tovik/ipc_server.hpp"

namespace bridge::forwarders {

using nlohmann::json;
using support::RecvError;

namespace {

// Carries items from the engine's broadcast channels to the front end, through the application
// handle, and to extensions and socket clients, through the IPC server. Each starter subscribes
// under the engine mutex and hands its receiver to a job on a worker thread, where the matching
// loop blocks on the channel until it closes. A loop that fell behind logs the loss and carries
// on, and a failed delivery is logged or dropped without ending the loop. The sign-out loop also
// ends the user's session before it tells anyone, using hooks that sit in one shared slot guarded
// by this mutex.
std::mutex hooks_mutex;
// Hands out a reference to the one shared set, so the caller must hold hooks_mutex for as long as
// it uses it.
AuthHooks& hooks_slot() {
  static AuthHooks hooks;
  return hooks;
}

// Emits and returns the failure text, if any; the application handle reports a failed
// emit by throwing.
std::optional<std::string> try_emit(const AppHandle& app, const std::string& event,
                                    const json& payload) {
  // A handle without an emit function gives a failure text like a throwing one does, so callers
  // have a single kind of failure to log.
  if (!app.emit) return std::string("no application to emit to");
  try {
    app.emit(event, payload);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// The cast makes the count match %llu also where std::uint64_t is unsigned long.
void report_lag(const char* forwarder, std::uint64_t missed) {
  std::fprintf(stderr, "%s forwarder lagged, dropped %llu item(s)\n", forwarder,
               static_cast<unsigned long long>(missed));
}

// Hands each item to `handle` until the channel closes or `handle` answers false; a receiver
// that fell behind reports how many items it lost and goes on with the oldest one kept.
template <typename Item, typename Handle>
void each_item(typename support::Broadcast<Item>::Receiver& rx, const char* forwarder, Handle handle) {
  for (;;) {
    auto got = rx.recv();
    if (got.is(RecvError::closed)) return;
    if (got.is(RecvError::lagged)) {
      report_lag(forwarder, got.missed);
      // A lagged result carries a count and no item, so the loop goes back for the next one.
      continue;
    }
    // A result with neither an error nor a value is skipped; only a false from the handler ends
    // the loop here.
    if (got.value && !handle(*got.value)) return;
  }
}

// Shared body of the three progress loops, which differ in item type, log name and event name. The
// handler answers true even after a failed emit, so a failure costs that one item and the loop
// lives on.
template <typename Item>
void run_progress(typename support::Broadcast<Item>::Receiver rx, const AppHandle& app,
                  const char* forwarder, const char* event) {
  each_item<Item>(rx, forwarder, [&](const Item& item) {
    if (auto error = try_emit(app, event, json(item.json))) {
      support::console::err_line("Failed to emit {} event: {}", event, *error);
    }
    return true;
  });
}

// Subscribes under the engine mutex, then hands the receiver to a job on a kept thread, which
// it holds until the channel closes.
template <typename Subscribe, typename Run>
support::Status spawn(process_manager::ProcessManager& pm, Subscribe subscribe, Run run) {
  // The lock lives only inside this lambda, so the engine mutex is free again before the job is
  // handed over. The engine must already be in place, since the pointer is followed here.
  auto receiver = [&] {
    auto state = pm.quorrel_state.lock();
    return subscribe(**state);
  }();
  // A job is copyable; the receiver is not, so the job holds it through a pointer.
  auto rx = std::make_shared<decltype(receiver)>(std::move(receiver));
  // The receiver is moved out of the shared pointer, which is why the lambda is mutable and why
  // the job can run only once.
  support::workers::run([rx, run = std::move(run)]() mutable { run(std::move(*rx)); });
  return {};
}

}  // namespace

// Replaces the whole set, not single members: installing only `wipe` after an earlier `subscribe`
// puts `subscribe` back to the engine's own.
void set_auth_hooks(AuthHooks hooks) {
  std::lock_guard lock(hooks_mutex);
  hooks_slot() = std::move(hooks);
}

// Works on a copy, so the hooks are later called without hooks_mutex held, and each member is
// callable on return. The start-up takes `subscribe` once, while the sign-out loop asks for the
// hooks again at each event, so a `wipe` installed later counts from the next event on.
AuthHooks auth_hooks() {
  AuthHooks hooks;
  {
    std::lock_guard lock(hooks_mutex);
    hooks = hooks_slot();
  }
  // Whatever is not installed comes from the engine's own cloud client.
  if (!hooks.subscribe) {
    hooks.subscribe = [](quorrel::state::QuorrelState& s) {
      return s.api ? s.api->subscribe_auth_events() : support::Broadcast<AuthEvent>::Receiver{};
    };
  }
  if (!hooks.wipe) {
    hooks.wipe = [](quorrel::state::QuorrelState& s) {
      return s.api ? s.api->wipe_all_data() : quorrel::services::storage::WipeReport{};
    };
  }
  if (!hooks.take_broadcast_flag) {
    hooks.take_broadcast_flag = [](quorrel::state::QuorrelState& s) {
      // Without a cloud client no tokens can have changed, so there is nothing to tell.
      if (!s.api) return false;
      return s.api->take_tokens_changed();
    };
  }
  return hooks;
}

std::optional<std::string> sync_event_name(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  // get_ref throws on a type mismatch, so the string test above has to come first.
  const auto& text = type->get_ref<const std::string&>();
  static const std::pair<const char*, const char*> prefixes[] = {
      {"intent.", "quorrel:intent:changed"},
      {"decision.", "quorrel:decision:changed"},
      {"feature.", "quorrel:feature:changed"},
      {"lock.", "quorrel:lock:changed"},
      {"orchestration:", "quorrel:orchestration:event"}};
  for (const auto& [prefix, event] : prefixes) {
    // Searching backwards from position 0 can match only at the start of the text. The separator
    // is part of the prefix: "intent.created" gives quorrel:intent:changed, while
    // "intents.created" gives nothing.
    if (text.rfind(prefix, 0) == 0) return std::string(event);
  }
  return std::nullopt;
}

// Has its own loop instead of each_item because a lag must also send an event, not just be logged.
void run_sync_forwarder(support::Broadcast<json>::Receiver rx, AppHandle app) {
  for (;;) {
    auto got = rx.recv();
    if (got.is(RecvError::closed)) return;
    if (got.is(RecvError::lagged)) {
      std::fprintf(stderr, "SSE sync forwarder lagged, dropped %llu event(s) — forcing resync\n",
                   static_cast<unsigned long long>(got.missed));
      // One event stands for all the lost ones: a lag of 5 items emits a single intent.resync with
      // an empty origin, then the loop goes on with the items still kept.
      if (auto error = try_emit(app, "quorrel:intent:changed",
                                json{{"origin", ""}, {"type", "intent.resync"}})) {
        support::console::err_line("Failed to emit resync event: {}", *error);
      }
      continue;
    }
    if (!got.value) continue;
    auto event = sync_event_name(*got.value);
    // A value whose type has none of the known prefixes is dropped without a log line.
    if (!event) continue;
    if (auto error = try_emit(app, *event, *got.value)) {
      support::console::err_line("Failed to emit {} event: {}", *event, *error);
    }
  }
}

void run_extension_forwarder(support::Broadcast<json>::Receiver rx,
                             std::shared_ptr<process_manager::ProcessManager> pm) {
  spdlog::info("[SSE-FWD] Extension event forwarder started, waiting for events...");
  for (;;) {
    auto got = rx.recv();
    json event;
    if (got.is(RecvError::closed)) {
      std::fprintf(stderr, "[SSE-FWD] Extension event forwarder loop ended — channel closed\n");
      return;
    }
    if (got.is(RecvError::lagged)) {
      std::fprintf(stderr, "[SSE-FWD] Forwarder lagged, dropped %llu SSE event(s); sending resync\n",
                   static_cast<unsigned long long>(got.missed));
      // The resync takes the place of the lost events and goes through the same routing and
      // sending as a real one.
      event = json{{"type", "sse:resync"}};
    } else if (got.value) {
      event = std::move(*got.value);
    } else {
      continue;
    }
    // For a value that is not an object this is event.end(), so the test below fails before
    // anything is read and the kind is "unknown". The kind serves the log lines only; routing
    // looks at the event itself.
    const auto type_it = event.is_object() ? event.find("type") : event.end();
    const std::string kind = type_it != event.end() && type_it->is_string()
                                 ? type_it->get<std::string>()
                                 : std::string("unknown");
    std::vector<std::pair<std::string, json>> deliveries;
    {
      // The router is borrowed by pointer, so its lock is held until the deliveries are built, and
      // released before the server's lock is taken. Without a router the routing gets null.
      auto router = pm->router.lock();
      deliveries =
          sse_route::sse_deliveries(event, router->has_value() ? &**router : nullptr);
    }
    if (deliveries.empty()) continue;
    // Held while this event's deliveries go out and released at the end of the pass, so waiting
    // for the next event does not block others who need the server.
    auto server = pm->ipc_server.lock();
    // The event is dropped, not kept for a server that appears later.
    if (!*server) {
      support::console::err_line("[SSE-FWD] No IPC server available to forward {} event", kind);
      continue;
    }
    // Each delivery stands alone: a failed one is logged and the remaining extensions still get
    // theirs.
    for (const auto& [id, message] : deliveries) {
      auto sent = (*server)->route_to_extension(id, message.dump());
      if (sent.ok()) {
        support::console::out_line("[SSE-FWD] Forwarded {} event to {}", kind, id);
      } else {
        support::console::err_line("[SSE-FWD] Failed to forward {} event to {}: {}", kind, id,
                                   sent.error().display());
      }
    }
  }
}

void run_intent_progress_forwarder(support::Broadcast<quorrel::channels::StreamProgress>::Receiver rx,
                                   AppHandle app) {
  run_progress<quorrel::channels::StreamProgress>(std::move(rx), app, "Intent progress",
                                                  "intent:progress");
}

void run_claude_code_forwarder(support::Broadcast<quorrel::channels::ClaudeCodeChunk>::Receiver rx,
                               AppHandle app) {
  run_progress<quorrel::channels::ClaudeCodeChunk>(std::move(rx), app, "Agent output",
                                                   "claude-code:stream");
}

void run_inference_progress_forwarder(
    support::Broadcast<quorrel::channels::InferenceProgressUpdate>::Receiver rx, AppHandle app) {
  run_progress<quorrel::channels::InferenceProgressUpdate>(std::move(rx), app,
                                                           "Inference progress",
                                                           "inference:progress");
}

// Each event is handled in two steps: the session is ended under the engine mutex, then, with the
// mutex released, the front end and the IPC clients are told. Clients therefore hear of the
// sign-out only after the wipe was tried.
void run_auth_forwarder(support::Broadcast<AuthEvent>::Receiver rx, AppHandle app,
                        std::shared_ptr<process_manager::ProcessManager> pm) {
  // After a lag the newest sign-outs are still in the channel and are handled next.
  each_item<AuthEvent>(rx, "Auth event", [&](const AuthEvent& event) {
    spdlog::info("Auth event: force-logout detected, notifying frontend and IPC clients");
    quorrel::services::storage::WipeReport report;
    bool ended_already = false;
    {
      // The same end of a session as a sign-out's: data wiped, everything held for the user emptied.
      auto state = pm->quorrel_state.lock();
      // Takes hooks_mutex while the engine mutex is held. Code holding hooks_mutex must therefore
      // never wait for the engine mutex, or the two could deadlock.
      const auto hooks = auth_hooks();
      if (*state) {
        auto& engine = **state;
        // The wipe is skipped only for an event marked pending_checked whose forced sign-out is no
        // longer pending; an event without the mark always wipes. Test and wipe share one hold of
        // the mutex, so nobody who needs that mutex to sign in can slip between them.
        ended_already = event.pending_checked && engine.api && !engine.api->forced_sign_out_pending();
        if (!ended_already) report = engine.end_user_session(hooks.wipe);
      }
    }
    if (ended_already) {
      // A sign-in or sign-out came first and ended the session; a wipe now would take the
      // next user's store. The front end hears who is signed in now.
      spdlog::info("Force-logout: the session was already ended by a later sign-in or sign-out");
      app.emit_quietly("quorrel:auth:info", broadcast::auth_snapshot(*pm));
      return true;
    }
    // With no engine the report is still empty, so this logs 0 and 0, and the notices below go out
    // all the same.
    spdlog::info("Force-logout wipe: removed {} entries, failed {} entries", report.removed.size(),
                 report.failed.size());
    // `reason` tells the page that the cloud refused the sign-in, not that someone signed out.
    if (auto error = try_emit(app, "quorrel:auth:info",
                              json{{"authenticated", false}, {"reason", "expired"}, {"tokens", nullptr}, {"user", nullptr}})) {
      spdlog::error("Failed to emit quorrel:auth:info event: {}", *error);
    }
    // Sent even when the front-end emit failed; the two audiences do not depend on each other.
    if (auto sent = broadcast::broadcast_auth_info(*pm); !sent.ok()) {
      spdlog::error("Failed to broadcast auth info to IPC clients: {}", sent.error().display());
    }
    return true;
  });
}

void run_head_changed_forwarder(support::Broadcast<quorrel::channels::HeadChanged>::Receiver rx,
                                std::weak_ptr<process_manager::ProcessManager> pm) {
  using quorrel::channels::HeadChanged;
  each_item<HeadChanged>(rx, "Head change", [&](const HeadChanged& moved) {
    // The strong pointer lasts for one item only, so the loop does not keep the manager alive
    // while it waits. A manager that has gone is noticed at the next item, and the false then ends
    // the loop.
    auto owner = pm.lock();
    if (!owner) return false;
    (void)broadcast::broadcast_head_changed(*owner, moved.origin, moved.old_sha, moved.new_sha,
                                            moved.workspace_root, moved.reason);
    return true;
  });
}

// The manager is needed only for the subscription. The job captures just the application handle,
// so it does not extend the manager's life.
support::Status start_intent_progress_listener(AppHandle app,
                                               std::shared_ptr<process_manager::ProcessManager> pm) {
  return spawn(
      *pm, [](quorrel::state::QuorrelState& s) { return s.stream_progress_tx.subscribe(); },
      [app](auto rx) { run_intent_progress_forwarder(std::move(rx), app); });
}

support::Status start_inference_progress_listener(
    AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm) {
  return spawn(
      *pm, [](quorrel::state::QuorrelState& s) { return s.inference_progress_tx.subscribe(); },
      [app](auto rx) { run_inference_progress_forwarder(std::move(rx), app); });
}

support::Status start_claude_code_stream_listener(
    AppHandle app, std::shared_ptr<process_manager::ProcessManager> pm) {
  return spawn(
      *pm, [](quorrel::state::QuorrelState& s) { return s.claude_code_tx.subscribe(); },
      [app](auto rx) { run_claude_code_forwarder(std::move(rx), app); });
}

support::Status start_sse_extension_event_listener(
    std::shared_ptr<process_manager::ProcessManager> pm) {
  // Taken before pm is moved into the closure: arguments are evaluated in no fixed order, so `*pm`
  // in the call itself could follow an already emptied pointer. Unlike the progress jobs, this one
  // owns a share of the manager for as long as it runs.
  auto& manager = *pm;
  return spawn(
      manager, [](quorrel::state::QuorrelState& s) { return s.sse_extension_tx.subscribe(); },
      [pm = std::move(pm)](auto rx) { run_extension_forwarder(std::move(rx), pm); });
}

support::Status start_sse_sync_event_listener(AppHandle app,
                                              std::shared_ptr<process_manager::ProcessManager> pm) {
  return spawn(
      *pm, [](quorrel::state::QuorrelState& s) { return s.sse_sync_tx.subscribe(); },
      [app](auto rx) { run_sync_forwarder(std::move(rx), app); });
}

support::Status start_auth_event_listener(AppHandle app,
                                          std::shared_ptr<process_manager::ProcessManager> pm) {
  {
    // The front end's stream files and the project its transport replays to a page that
    // connects later (it carries the user's teammates) are the user's too. An empty
    // replacement of the project is ignored by the page.
    auto state = pm->quorrel_state.lock();
    // Registered before the subscription below, so the first sign-out the job handles finds both
    // holders in place.
    if (*state) {
      (*state)->user_holders().add("front-end stream buffers", [] { stream_buffer::reset_quv_zero_buffers(); },
                                   [] { return static_cast<std::size_t>(stream_buffer::front_end_bytes_written()); });
      (*state)->user_holders().add("front end's current project",
                                   [app] { app.emit_quietly("quorrel:project:changed", json(nullptr)); });
    }
  }
  // The block above has released the engine mutex by now; spawn locks it again, and std::mutex
  // cannot be locked twice by one thread.
  const auto hooks = auth_hooks();
  auto& manager = *pm;
  // Capturing the local hooks by reference works because spawn calls the subscriber before it
  // returns; the job itself keeps only the handle and the manager.
  return spawn(
      manager, [&hooks](quorrel::state::QuorrelState& s) { return hooks.subscribe(s); },
      [app, pm = std::move(pm)](auto rx) { run_auth_forwarder(std::move(rx), app, pm); });
}

support::Status start_head_changed_listener(std::shared_ptr<process_manager::ProcessManager> pm) {
  // Weak: the manager owns the engine state, whose sender keeps this job waiting.
  return spawn(
      *pm, [](quorrel::state::QuorrelState& s) { return s.head_changed_tx.subscribe(); },
      [weak = std::weak_ptr<process_manager::ProcessManager>(pm)](auto rx) {
        run_head_changed_forwarder(std::move(rx), weak);
      });
}

}  // namespace bridge::forwarders
