// The router callback of the socket server, and engine requests in their turn.
#include "bridge/router.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "bridge/broadcast.hpp"
#include "bridge/delivery.hpp"
#include "bridge/enrich.hpp"
#include "bridge/process_manager.hpp"
#include "quorrel/message.hpp"
#include "quorrel/state.hpp"
#include "support/caller.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "support/turn.hpp"

namespace bridge::router {

using nlohmann::json;
using process_manager::ProcessManager;
using support::Error;
using support::make_error;
using support::Result;
using support::Status;
using quorrel::state::QuorrelState;
using tovik::ipc_server::TovikIPCServer;
using support::json::member;
using support::json::text_member;
using support::console::err_line;

namespace {

bool is_true(const json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

// One request's hold on the engine: its turn and the engine mutex. A wait on a peer inside the
// handler gives both up and takes them back, turn first, before the handler goes on.
class EngineTurn final : public support::turn::Holder {
 public:
  explicit EngineTurn(ProcessManager& pm) : pm_(pm), lock_(std::in_place, pm.quorrel_state.lock()) {}
  // Kept alive by the request, not by the lock, which it gives up while it waits.
  std::shared_ptr<QuorrelState> engine() const { return **lock_; }
  void release() override {
    lock_.reset();
    pm_.engine_requests.leave();
  }
  void retake() override {
    pm_.engine_requests.rejoin();
    lock_.emplace(pm_.quorrel_state.lock());
  }

 private:
  ProcessManager& pm_;
  std::optional<process_manager::Guarded<std::shared_ptr<QuorrelState>>::Lock> lock_;
};

}  // namespace

Status run_in_turn(ProcessManager& pm, const std::function<void(QuorrelState&)>& body) {
  // Checked once the turn comes: a request whose caller left while it waited is dropped.
  const std::function<bool()> gone = support::caller::gone_check();
  Status outcome;
  pm.engine_requests.run([&] {
    if (gone && gone()) {
      outcome = Error(CALLER_GONE);
      return;
    }
    EngineTurn turn(pm);
    const std::shared_ptr<QuorrelState> engine = turn.engine();
    if (!engine) {
      outcome = Error("Quorrel state not initialized");
      return;
    }
    support::turn::Held held(turn);
    body(*engine);
  });
  return outcome;
}

namespace {

Result<std::string> serialize_enriched(const json& message) {
  try {
    return message.dump();
  } catch (const json::exception& e) {
    return make_error("Failed to serialize message after enrichment: {}", e.what());
  }
}

// What the bridge does with an engine reply after sending it, taken from the request and the
// engine's outcome so that the reply text need not be read again.
struct EngineReply {
  std::string text;
  std::string quv;
  std::string domain;
  std::string action;
  json data;  // null for an error reply
  bool auth_change = false;
  bool language_change = false;
};

Result<EngineReply> make_engine_reply(quorrel::handlers::Envelope& request, Result<json>& outcome) {
  auto text = quorrel::handlers::reply_text(request, outcome);
  if (!text.ok()) return text.error();
  EngineReply reply;
  reply.text = std::move(text).value();
  reply.quv = request.message.quv;
  reply.domain = request.message.domain;
  reply.action = request.message.action;
  if (outcome.ok()) {
    reply.data = std::move(outcome).value();
    reply.auth_change = is_true(member(reply.data, "_broadcast_auth_change"));
    reply.language_change = is_true(member(reply.data, "_broadcast_language_change"));
  }
  return reply;
}

Result<EngineReply> engine_request(const std::string& domain, std::string_view line, json message,
                                   ProcessManager& pm, support::console::LineBlock& console) {
  using quorrel::handlers::Envelope;
  console.add("🔀 [router_callback] Routing to in-process Quorrel: domain={}", domain);

  // The request is read and its enrichment planned off the engine's turn; the turn holds the
  // enrichment itself, which reads engine state, and the request.
  std::optional<Envelope> request;
  Result<json> outcome = Error("");
  enrich::EnrichPlan plan;
  if (const Status depth = quorrel::handlers::check_request_depth(message); !depth) {
    outcome = depth.error();
  } else {
    std::optional<std::string> quv = message.is_object() ? text_member(message, "quv") : std::nullopt;
    auto read = quorrel::handlers::read_envelope(std::move(message));
    if (read.ok()) {
      request = std::move(read).value();
      quorrel::handlers::keep_msg_id_text(*request, line);
      plan = enrich::plan_data_enrichment(std::move(quv), request->message.data);
    } else {
      outcome = read.error();
    }
  }

  Status before;  // a failure before the engine was reached
  Status ran = run_in_turn(pm, [&](QuorrelState& engine) {
    if (!request) return;
    before = enrich::enrich_planned_locked(plan, pm, &engine);
    if (!before) return;
    outcome = engine.route(request->message);
  });
  if (!ran) return ran.error();
  if (!before) return before.error();
  Result<EngineReply> result =
      request ? make_engine_reply(*request, outcome) : Result<EngineReply>(outcome.error());
  console.add("🔀 [router_callback] Calling quorrel.handle_message");
  console.add("🔀 [router_callback] quorrel.handle_message returned: is_ok={}", result.ok());
  return result;
}

}  // namespace

void keep_current_project(const AppHandle& app, std::string_view domain, std::string_view action,
                          const json& data) {
  if (!app.keep_current_project || !data.is_object() || data.contains("error")) return;
  if (domain == "code" && action == "active-path") return app.keep_current_project(data);
  if (domain == "recent" && action == "select" && data.contains("root")) return app.keep_current_project(data);
  if (domain == "code" && action == "add") {
    if (const json* project = member(data, "project"); project != nullptr && project->is_object()) {
      app.keep_current_project(*project);
    }
  }
}

tovik::ipc_server::RouterCallback create_router_callback(AppHandle app,
                                                         std::shared_ptr<ProcessManager> pm) {
  // Weak, as in every callback the server holds: the process manager owns the server.
  return [app = std::move(app), weak = std::weak_ptr<ProcessManager>(pm)](
             const std::string& domain, const std::string& line, json& message) -> Status {
    const auto pm = weak.lock();
    if (!pm || pm->shutting_down.load()) return Error("Shutdown in progress");
    if (!is_engine_domain(domain)) {
      // Only an object can be enriched; anything else goes on as it came.
      if (!message.is_object()) return delivery::route_to_extensions(domain, line, *pm);
      VELK_TRY(enrich::enrich_message_value(message, *pm));
      auto text = serialize_enriched(message);
      if (!text) return text.error();
      return delivery::route_to_extensions(domain, *text, *pm);
    }

    support::console::LineBlock console;
    auto reply = engine_request(domain, line, std::move(message), *pm, console);
    if (!reply) return reply.error();
    const std::string& t = reply->text;
    console.add("🔀 [router_callback] Got response from Quorrel ({} bytes), checking for broadcast",
                t.size());
    console.flush();
    const std::string& quv = reply->quv;
    {
      // The slot lock only guards the pointer: each peer's stream serialises its own writes,
      // so replies to different clients need not wait for each other.
      std::shared_ptr<TovikIPCServer> server = *pm->ipc_server.lock();
      if (!server) return Error("Tovik IPC server not initialized");
      Status delivered = quv.size() > 9 && quv.rfind("extension-", 0) == 0
                             ? server->route_to_extension_quv(quv, t)
                             : server->route_to_tovik_quv(quv, t);
      if (!delivered) return delivered;
    }

    // The reply reaches its requester before anything it causes.
    const json* data = reply->data.is_null() ? nullptr : &reply->data;
    if (reply->auth_change) {
      if (auto st = broadcast::broadcast_auth_info(*pm); !st)
        err_line("Failed to broadcast auth info after login/logout: {}", st.error().message());
      app.emit_quietly("quorrel:auth:info", broadcast::auth_snapshot(*pm));
    }
    if (data != nullptr && is_true(member(*data, "_broadcast_to_tovik"))) {
      (void)broadcast::broadcast_to_tovik(*pm, reply->domain, reply->action, *data);
    }
    if (reply->language_change) {
      const std::string language =
          data != nullptr ? text_member(*data, "language").value_or("en") : "en";
      (void)broadcast::broadcast_language_change(*pm, language, quv);
      app.emit_quietly("quorrel:user:language-changed", {{"language", language}});
    }
    const char* event = nullptr;
    if (reply->domain == "context" && reply->action == "select-lines") event = "context:current-line";
    if (reply->domain == "code" && reply->action == "active-path") event = "quorrel:project:changed";
    if (event != nullptr) app.emit_quietly(event, data != nullptr ? *data : json(nullptr));
    // An editor's choice of a recent project changes the order of the page's list.
    if (reply->domain == "recent" && (reply->action == "select" || reply->action == "remove") &&
        data != nullptr && !data->contains("error")) {
      app.emit_quietly("quorrel:recent:changed", json::object());
    }
    return {};
  };
}


}  // namespace bridge::router
