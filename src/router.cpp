// Message enrichment, delivery to editors and extensions, broadcasts and the router callback.
#include "router.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "extension/request_tracker.hpp"
#include "extension/router.hpp"
#include "extension/stream_manager.hpp"
#include "process_manager.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/message.hpp"
#include "quorrel/state.hpp"
#include "support/caller.hpp"
#include "support/utf8.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "support/turn.hpp"

using nlohmann::json;
using process_manager::ProcessManager;
using support::Error;
using support::make_error;
using support::Result;
using support::Status;
using quorrel::state::QuorrelState;
using tovik::ipc_server::TovikIPCServer;

using support::console::err_line;

namespace {

using support::json::member;
using support::json::text_member;

bool is_true(const json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

// Each id once, in first-seen order: one delivery to an extension already reaches every
// connection of it.
std::vector<std::string> unique_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

// Writes text and a line feed to a child's standard input. A child that has gone must not
// take this process down with SIGPIPE.
Status write_line_to_pipe(int fd, const std::string& text) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const std::string line = text + "\n";
  std::size_t off = 0;
  int err = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (err == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&block, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return Error(std::strerror(err));
  return {};
}

std::mutex& seams_mutex() {
  static std::mutex m;
  return m;
}
routing::ProjectLookup& project_lookup_slot() {
  static routing::ProjectLookup lookup;
  return lookup;
}
broadcast::AuthSource& auth_source_slot() {
  static broadcast::AuthSource source;
  return source;
}

}  // namespace

namespace routing {

void set_project_lookup(ProjectLookup lookup) {
  std::lock_guard lock(seams_mutex());
  project_lookup_slot() = std::move(lookup);
}

namespace {

// What enrichment will add to a message; only `data` objects are touched.
struct EnrichPlan {
  json* data = nullptr;
  std::optional<std::string> quv;
  std::optional<std::string> path;  // set when origin and root are to be added
  bool add_lang = false;

  bool needs_engine() const { return path.has_value() || (add_lang && quv.has_value()); }
};

// `quv` is the request's own text member, before any default is put in its place.
EnrichPlan plan_data_enrichment(std::optional<std::string> quv, json& data) {
  EnrichPlan plan;
  plan.quv = std::move(quv);
  if (!data.is_object()) return plan;
  plan.data = &data;
  std::optional<std::string> path;
  if (const json* fp = member(data, "filePath"); fp != nullptr) {
    if (fp->is_string()) path = fp->get<std::string>();
  } else {
    path = text_member(data, "fpath");
  }
  if (path && !data.contains("origin")) plan.path = std::move(path);
  plan.add_lang = !data.contains("lang");
  return plan;
}

EnrichPlan plan_enrichment(json& message) {
  if (!message.is_object()) return {};
  auto data_it = message.find("data");
  if (data_it != message.end()) return plan_data_enrichment(text_member(message, "quv"), *data_it);
  EnrichPlan plan;
  plan.quv = text_member(message, "quv");
  return plan;
}

// Runs with the engine mutex held by the caller (engine is null when there is no engine).
void apply_enrichment(const EnrichPlan& plan, QuorrelState* engine) {
  if (plan.data == nullptr) return;
  json& data = *plan.data;
  if (plan.path) {
    ProjectLookup lookup;
    {
      std::lock_guard lock(seams_mutex());
      lookup = project_lookup_slot();
    }
    std::optional<ProjectRef> project;
    if (engine != nullptr && lookup) project = lookup(*engine, *plan.path);
    // Only what was found is added, and a caller's own projectRoot is kept: a null would
    // replace the root the caller sent and fail records that default a missing origin.
    if (project) {
      data["origin"] = project->origin;
      if (!data.contains("projectRoot")) data["projectRoot"] = support::utf8::lossy(project->root);
    }
  }
  if (plan.add_lang) {
    data["lang"] = plan.quv && engine != nullptr ? engine->get_user_language(*plan.quv) : "en";
  }
}

}  // namespace

Status enrich_message_value(json& message, ProcessManager& pm) {
  if (pm.shutting_down.load()) return {};
  const EnrichPlan plan = plan_enrichment(message);
  if (!plan.needs_engine()) {
    apply_enrichment(plan, nullptr);
    return {};
  }
  auto engine = pm.quorrel_state.lock();
  apply_enrichment(plan, engine->get());
  return {};
}

namespace {

// Enrichment of an engine request, in its turn with the engine mutex held (engine is null when
// there is no engine). The request's own texts passed the parser; of what enrichment adds,
// only a project's origin can be text that cannot be written.
Status enrich_planned_locked(const EnrichPlan& plan, ProcessManager& pm, QuorrelState* engine) {
  if (pm.shutting_down.load()) return {};
  apply_enrichment(plan, engine);
  if (plan.data != nullptr && plan.path && plan.data->contains("origin")) {
    try {
      // Looked up, not indexed: indexing a missing key would add a null origin.
      (void)plan.data->at("origin").dump();
    } catch (const json::exception& e) {
      return make_error("Failed to serialize message after enrichment: {}", e.what());
    }
  }
  return {};
}

}  // namespace

Result<std::string> enrich_message(std::string_view text, ProcessManager& pm) {
  support::json::ParseOptions options;
  options.skip_root_array = true;
  auto parsed = support::json::parse(text, options);
  if (!parsed.ok())
    return make_error("Failed to parse message for enrichment: {}", parsed.error().message());
  json& message = parsed.value();
  // Only an object can be enriched; anything else goes on as it came.
  if (!message.is_object()) return std::string(text);
  VELK_TRY(enrich_message_value(message, pm));
  try {
    return message.dump();
  } catch (const json::exception& e) {
    return make_error("Failed to serialize enriched message: {}", e.what());
  }
}

Status route_to_tovik_clients(const json& message, ProcessManager& pm) {
  auto server = pm.ipc_server.lock();
  if (!*server) return {};

  std::vector<std::string> targets;
  if (const json* t = member(message, "targets"); t != nullptr && t->is_array()) {
    for (const auto& e : *t)
      if (e.is_string()) targets.push_back(e.get<std::string>());
  }
  if (targets.empty()) {
    const std::string quv = text_member(message, "quv").value_or("");
    if (quv == "*") {
      targets = (*server)->get_all_client_ids();
    } else if (!quv.empty() && quv != "0") {
      targets.push_back(quv);
    }
  }
  for (const auto& target : targets) {
    json copy = message;
    if (copy.is_object()) copy["quv"] = target;
    std::string text;
    try {
      text = copy.dump();
    } catch (const json::exception& e) {
      return make_error("Failed to serialize message for Tovik: {}", e.what());
    }
    if (auto st = (*server)->route_to_tovik(text); !st)
      return make_error("Failed to route to Tovik (quv={}): {}", target, st.error().message());
  }
  return {};
}

namespace {

Status write_to_request_stream(const std::string& extension_id, const json& message, ProcessManager& pm) {
  auto manager = pm.stream_manager.lock();
  if (!*manager) return Error("Stream manager not initialized");
  VELK_TRY((*manager)->allocate_streams(extension_id));
  auto pair = (*manager)->get_streams(extension_id);
  if (!pair) return Error("Failed to get streams after allocation");
  std::lock_guard lock(pair->request->mutex);
  if (auto id = pair->request->buffer.write(message); !id)
    return make_error("Failed to write to stream: {}", id.error().message());
  return {};
}

}  // namespace

Status route_via_stream(const std::string& extension_id, std::string_view text,
                        ProcessManager& pm) {
  auto parsed = support::json::parse(text);
  if (!parsed.ok()) return make_error("Failed to parse message as JSON: {}", parsed.error().message());
  return write_to_request_stream(extension_id, parsed.value(), pm);
}

Status send_message_to_extensions_only(std::string_view text, ProcessManager& pm) {
  auto parsed = support::json::parse(text);
  if (!parsed.ok()) return make_error("Failed to parse message JSON: {}", parsed.error().message());
  return send_message_to_extensions_only(parsed.value(), text, pm);
}

Status send_message_to_extensions_only(const json& message, std::string_view text, ProcessManager& pm) {
  const std::string domain = text_member(message, "domain").value_or("*");

  std::vector<std::string> extensions;
  {
    auto router = pm.router.lock();
    if (!router->has_value()) return Error("Router not initialized");
    extensions = (*router)->get_extensions_for_domain(domain).value_or(std::vector<std::string>{});
    const std::optional<std::string> msg_id = text_member(message, "_msgId");
    if (msg_id && text_member(message, "flow") == "req" && !extensions.empty()) {
      auto tracker = pm.request_tracker.lock();
      for (const auto& ext : extensions) tracker->register_request(*msg_id, ext);
    }
  }

  // Only an object can be enriched; anything else goes on as it came.
  std::optional<json> enriched_value;
  Result<std::string> enriched = std::string(text);
  if (message.is_object()) {
    enriched_value = message;
    VELK_TRY(enrich_message_value(*enriched_value, pm));
    try {
      enriched = enriched_value->dump();
    } catch (const json::exception& e) {
      return make_error("Failed to serialize enriched message: {}", e.what());
    }
  }

  bool delivered = false;
  std::optional<Error> last_failure;
  {
    auto server = pm.ipc_server.lock();
    if (*server) {
      const auto ids = unique_ids((*server)->get_extension_ids_for_domain(domain));
      bool all_ok = !ids.empty();
      for (const auto& id : ids) {
        if (auto st = (*server)->route_to_extension(id, *enriched); st) {
          delivered = true;
        } else {
          err_line("Failed to route to socket extension {}: {}", id, st.error().message());
          last_failure = st.error();
          all_ok = false;
        }
      }
      if (all_ok) return {};
    }
  }

  if (enriched->size() > STREAM_THRESHOLD) {
    for (const auto& ext : extensions) {
      VELK_TRY(write_to_request_stream(ext, enriched_value ? *enriched_value : message, pm));
      delivered = true;
    }
    const json msg_id = text_member(message, "_msgId") ? json(*text_member(message, "_msgId"))
                                                         : json(nullptr);
    nlohmann::ordered_json note;
    note["_msgId"] = msg_id;
    note["_streamNotification"] = true;
    note["domain"] = domain;
    std::string note_text;
    try {
      note_text = note.dump();
    } catch (const json::exception& e) {
      return make_error("Failed to serialize notification: {}", e.what());
    }
    auto processes = pm.processes.lock();
    std::set<std::string> served;
    for (const auto& p : *processes) {
      if (std::find(extensions.begin(), extensions.end(), p.id) == extensions.end()) continue;
      if (p.stdin_fd < 0 || !served.insert(p.id).second) continue;
      if (auto st = write_line_to_pipe(p.stdin_fd, note_text); !st)
        return make_error("Failed to write notification to {}: {}", p.id, st.error().message());
      delivered = true;
    }
  } else {
    auto processes = pm.processes.lock();
    std::set<std::string> served;
    for (const auto& p : *processes) {
      if (std::find(extensions.begin(), extensions.end(), p.id) == extensions.end()) continue;
      if (p.stdin_fd < 0 || !served.insert(p.id).second) continue;
      if (auto st = write_line_to_pipe(p.stdin_fd, *enriched); !st)
        return make_error("Failed to write to process {}: {}", p.id, st.error().message());
      delivered = true;
    }
  }

  // A message that reached nobody is a failure, not a success with nothing delivered.
  if (!delivered) {
    if (last_failure) return *last_failure;
    return make_error("No extensions subscribe to domain '{}'", domain);
  }
  return {};
}

namespace {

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

// Sign-in and sign-out read and write who is signed in around their cloud call: they keep the
// turn (and their calls a short limit) so that no other request sees the state in between.
bool keeps_turn(std::string_view domain) { return domain == "auth"; }

}  // namespace

Status run_in_turn(ProcessManager& pm, std::string_view domain,
                   const std::function<void(QuorrelState&)>& body) {
  // Asked on the caller's thread; the answer is needed where the turn comes, maybe another.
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
    std::optional<support::turn::Keep> keep;
    if (keeps_turn(domain)) keep.emplace();
    body(*engine);
  });
  return outcome;
}

Result<std::string> call_engine(json message, std::string_view text, ProcessManager& pm, json* answer) {
  // Reading the request and writing the reply stay off the engine's turn; only routing holds
  // the mutex.
  Result<quorrel::handlers::Envelope> read = Error("");
  if (Status depth = quorrel::handlers::check_request_depth(message); !depth) {
    read = depth.error();
  } else {
    read = quorrel::handlers::read_envelope(std::move(message));
    if (read.ok()) quorrel::handlers::keep_msg_id_text(read.value(), text);
  }
  Result<json> outcome = Error("");
  const std::string domain = read.ok() ? read.value().message.domain : std::string();
  const Status ran = run_in_turn(pm, domain, [&](QuorrelState& engine) {
    if (read.ok()) outcome = engine.route(read.value().message);
  });
  if (!ran) return ran.error();
  if (!read.ok()) return read.error();
  auto reply = quorrel::handlers::reply_text(read.value(), outcome);
  if (reply.ok() && outcome.ok() && answer != nullptr) *answer = std::move(outcome).value();
  return reply;
}

}  // namespace routing

namespace broadcast {

void set_auth_source(AuthSource source) {
  std::lock_guard lock(seams_mutex());
  auth_source_slot() = std::move(source);
}

json auth_snapshot(ProcessManager& pm) {
  AuthSource source;
  {
    std::lock_guard lock(seams_mutex());
    source = auth_source_slot();
  }
  json snap = {{"authenticated", false}, {"tokens", nullptr}, {"user", nullptr}};
  auto engine = pm.quorrel_state.lock();
  if (*engine && source) {
    json got = source(**engine);
    if (got.is_object()) {
      snap["authenticated"] = is_true(member(got, "authenticated"));
      if (const json* u = member(got, "user")) snap["user"] = *u;
      if (const json* t = member(got, "tokens")) snap["tokens"] = *t;
    }
  } else if (*engine && (*engine)->api) {
    // The cloud client's own sign-in, unless another source was installed.
    snap["authenticated"] = (*engine)->api->is_authenticated();
    snap["user"] = (*engine)->get_user().value_or(json(nullptr));
    snap["tokens"] = (*engine)->get_tokens().value_or(json(nullptr));
  }
  return snap;
}

namespace {

// Socket extensions of the domain, then managed processes the router lists, then editors.
void deliver(ProcessManager& pm, const std::string& domain, const std::string& label,
             json envelope) {
  envelope["quv"] = "*";
  const std::string text = envelope.dump();
  {
    auto server = pm.ipc_server.lock();
    if (*server) {
      for (const auto& id : unique_ids((*server)->get_extension_ids_for_domain(domain))) {
        if (auto st = (*server)->route_to_extension(id, text); !st)
          err_line("Failed to broadcast {} to socket extension {}: {}", label, id,
                   st.error().message());
      }
    }
  }
  std::vector<std::string> listed;
  {
    auto router = pm.router.lock();
    if (router->has_value())
      listed = (*router)->get_extensions_for_domain(domain).value_or(std::vector<std::string>{});
  }
  if (!listed.empty()) {
    auto processes = pm.processes.lock();
    std::set<std::string> served;
    for (const auto& p : *processes) {
      if (std::find(listed.begin(), listed.end(), p.id) == listed.end()) continue;
      if (p.stdin_fd < 0 || !served.insert(p.id).second) continue;
      if (auto st = write_line_to_pipe(p.stdin_fd, text); !st)
        err_line("Failed to broadcast {} to extension {}: {}", label, p.id, st.error().message());
    }
  }
  auto server = pm.ipc_server.lock();
  if (*server) {
    for (const auto& id : (*server)->get_all_client_ids()) {
      envelope["quv"] = id;
      if (auto st = (*server)->route_to_tovik(envelope.dump()); !st)
        err_line("Failed to broadcast {} to Tovik client {}: {}", label, id, st.error().message());
    }
  }
}

}  // namespace

Status broadcast_auth_info(ProcessManager& pm) {
  if (pm.shutting_down.load()) return {};
  json data = auth_snapshot(pm);
  deliver(pm, "auth", "auth",
          {{"action", "info"}, {"data", std::move(data)}, {"domain", "auth"}, {"flow", "brdc"}});
  return {};
}

Status broadcast_to_tovik(ProcessManager& pm, const std::string& domain, const std::string& action,
                          const json& data) {
  auto server = pm.ipc_server.lock();
  if (!*server) return {};
  json envelope = {{"_msgId", nullptr}, {"action", action}, {"data", data}, {"domain", domain}};
  for (const auto& id : (*server)->get_all_client_ids()) {
    envelope["quv"] = id;
    if (auto st = (*server)->route_to_tovik(envelope.dump()); !st)
      err_line("Failed to broadcast {}:{} to {}: {}", domain, action, id, st.error().message());
  }
  return {};
}

Status broadcast_head_changed(ProcessManager& pm, const std::string& origin,
                              const std::string& old_sha, const std::string& new_sha,
                              const std::string& workspace_root, const std::string& reason) {
  deliver(pm, "repo", "head-changed",
          {{"action", "head-changed"},
           {"data",
            {{"newSha", new_sha},
             {"oldSha", old_sha},
             {"origin", origin},
             {"reason", reason},
             {"workspaceRoot", workspace_root}}},
           {"domain", "repo"},
           {"flow", "brdc"}});
  return {};
}

Status broadcast_extension_ready(ProcessManager& pm) {
  if (pm.shutting_down.load()) return {};
  const json envelope = {{"action", "ready"},
                         {"data", auth_snapshot(pm)},
                         {"domain", "extension"},
                         {"flow", "brdc"},
                         {"quv", "*"}};
  const std::string text = envelope.dump();
  {
    auto server = pm.ipc_server.lock();
    if (*server) {
      for (const auto& id : unique_ids((*server)->get_extension_ids_for_domain("extension")))
        (void)(*server)->route_to_extension(id, text);
    }
  }
  auto processes = pm.processes.lock();
  for (const auto& p : *processes) {
    if (p.stdin_fd < 0) continue;
    if (auto st = write_line_to_pipe(p.stdin_fd, text); !st)
      err_line("Failed to broadcast extension:ready to {}: {}", p.id, st.error().message());
  }
  return {};
}

Status broadcast_language_change(ProcessManager& pm, const std::string& language,
                                 const std::string& source_quv) {
  if (pm.shutting_down.load()) return {};
  deliver(pm, "user", "language-changed",
          {{"action", "language-changed"},
           {"data", {{"language", language}, {"sourceQuv", source_quv}}},
           {"domain", "user"},
           {"flow", "brdc"}});
  return {};
}

}  // namespace broadcast

namespace commands::extensions {

void AppHandle::emit_quietly(const std::string& event, const nlohmann::json& payload) const {
  if (!emit) return;
  try {
    emit(event, payload);
  } catch (const std::exception&) {
    // The request's outcome does not depend on the front end taking the event.
  }
}

namespace {

Status route_to_extensions(const std::string& domain, const std::string& text,
                           ProcessManager& pm) {
  std::optional<Error> last_failure;
  {
    auto server = pm.ipc_server.lock();
    if (*server) {
      bool any_ok = false;
      for (const auto& id : unique_ids((*server)->get_extension_ids_for_domain(domain))) {
        if (auto st = (*server)->route_to_extension(id, text); st) {
          any_ok = true;
        } else {
          err_line("Failed to route to socket extension {}: {}", id, st.error().message());
          last_failure = st.error();
        }
      }
      if (any_ok) return {};
    }
  }
  std::vector<std::string> listed;
  {
    auto router = pm.router.lock();
    if (!router->has_value()) return Error("Router not initialized");
    listed = (*router)->get_extensions_for_domain(domain).value_or(std::vector<std::string>{});
  }
  if (listed.empty()) return make_error("No extensions subscribe to domain '{}'", domain);
  auto again = routing::enrich_message(text, pm);
  if (!again) return again.error();

  bool delivered = false;
  {
    auto processes = pm.processes.lock();
    for (const auto& p : *processes) {
      if (std::find(listed.begin(), listed.end(), p.id) == listed.end() || p.stdin_fd < 0)
        continue;
      if (auto st = write_line_to_pipe(p.stdin_fd, *again); !st)
        return make_error("Failed to write to extension {}: {}", p.id, st.error().message());
      delivered = true;
    }
  }
  // Listed but reached by no connection: the requester would otherwise wait for nothing.
  if (!delivered) {
    if (last_failure) return *last_failure;
    return make_error("No extensions subscribe to domain '{}'", domain);
  }
  return {};
}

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
                                   const AppHandle& app, ProcessManager& pm,
                                   support::console::LineBlock& console) {
  using quorrel::handlers::Envelope;
  using support::console::out_line_buffered;
  console.add("🔀 [router_callback] Routing to in-process Quorrel: domain={}", domain);

  // The request is read and its enrichment planned off the engine's turn; the turn holds the
  // enrichment itself, which reads engine state, and the request. The request is kept for a
  // retry.
  std::optional<Envelope> request;
  Result<json> outcome = Error("");
  routing::EnrichPlan plan;
  if (const Status depth = quorrel::handlers::check_request_depth(message); !depth) {
    outcome = depth.error();
  } else {
    std::optional<std::string> quv = message.is_object() ? text_member(message, "quv") : std::nullopt;
    auto read = quorrel::handlers::read_envelope(std::move(message));
    if (read.ok()) {
      request = std::move(read).value();
      quorrel::handlers::keep_msg_id_text(*request, line);
      plan = routing::plan_data_enrichment(std::move(quv), request->message.data);
    } else {
      outcome = read.error();
    }
  }

  Status before;  // a failure before the engine was reached
  Status ran = routing::run_in_turn(pm, domain, [&](QuorrelState& engine) {
    if (!request) return;
    before = routing::enrich_planned_locked(plan, pm, &engine);
    if (!before) return;
    outcome = engine.route(request->message);
  });
  if (!ran) return ran.error();
  if (!before) return before.error();
  Result<EngineReply> result =
      request ? make_engine_reply(*request, outcome) : Result<EngineReply>(outcome.error());
  console.add("🔀 [router_callback] Calling quorrel.handle_message");
  console.add("🔀 [router_callback] quorrel.handle_message returned: is_ok={}", result.ok());
  if (result.ok() || !request) return result;

  const std::string& err = result.error().message();
  static constexpr std::string_view kMarker = "SANDBOX_ACCESS_DENIED:";
  const auto at = err.rfind(kMarker);
  if (at == std::string::npos) return result;

  // The folder dialogue may take long: what was said so far goes out first.
  console.flush();
  std::string path = err.substr(at + kMarker.size());
  const auto b = path.find_first_not_of('"');
  path = b == std::string::npos ? std::string() : path.substr(b, path.find_last_not_of('"') - b + 1);
  out_line_buffered("🔒 [sandbox] Access denied for: {}", path);

  if (!app.pick_folder) return Error("Folder picker not available");
  auto picked = app.pick_folder("Select Project Root Folder", path);
  if (!picked) return picked.error();
  if (!picked->has_value()) {
    out_line_buffered("🔒 [sandbox] User cancelled folder picker");
    return Error("Folder access not granted");
  }
  out_line_buffered("🔒 [sandbox] User selected: {}", **picked);
  ran = routing::run_in_turn(pm, domain,
                             [&](QuorrelState& engine) { outcome = engine.route(request->message); });
  if (!ran) return ran.error();
  out_line_buffered("🔀 [router_callback] Retrying quorrel.handle_message after bookmark");
  return make_engine_reply(*request, outcome);
}

}  // namespace

tovik::ipc_server::RouterCallback create_router_callback(AppHandle app,
                                                         std::shared_ptr<ProcessManager> pm) {
  // Weak, as in every callback the server holds: the process manager owns the server.
  return [app = std::move(app), weak = std::weak_ptr<ProcessManager>(pm)](
             const std::string& domain, const std::string& line, json& message) -> Status {
    const auto pm = weak.lock();
    if (!pm || pm->shutting_down.load()) return Error("Shutdown in progress");
    if (!is_engine_domain(domain)) {
      // Only an object can be enriched; anything else goes on as it came.
      if (!message.is_object()) return route_to_extensions(domain, line, *pm);
      VELK_TRY(routing::enrich_message_value(message, *pm));
      auto text = serialize_enriched(message);
      if (!text) return text.error();
      return route_to_extensions(domain, *text, *pm);
    }

    support::console::LineBlock console;
    auto reply = engine_request(domain, line, std::move(message), app, *pm, console);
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
    return {};
  };
}

}  // namespace commands::extensions
