// The front end's message command: engine domains answered, others fanned out.
#include "bridge/send_message.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/broadcast.hpp"
#include "bridge/delivery.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/router.hpp"
#include "bridge/stream_buffer.hpp"
#include "extension/router.hpp"
#include "quorrel/message.hpp"
#include "quorrel/state.hpp"
#include "support/json.hpp"
#include "tovik/ipc_server.hpp"

namespace bridge {

using nlohmann::json;
using process_manager::ProcessManager;
using support::Error;
using support::make_error;
using support::Result;
using support::Status;

namespace {

using support::json::member;

using support::json::text_member_or;

// The next record the front end left in its outgoing stream, if any.
Result<std::optional<json>> pick_up_stream_data() {
  auto& registry = stream_buffer::STREAM_BUFFERS;
  std::lock_guard lock(registry.mutex);
  auto it = registry.buffers.find("0");
  if (it == registry.buffers.end()) return Error("Stream buffers not initialized for Ostrel UI");
  return it->second.from_ostrel.read();
}

// How many editors the message names: its `targets`, else its `quv` ("*" all, "0" none).
std::size_t editors_named(const json& message, ProcessManager& pm) {
  auto server = pm.ipc_server.lock();
  if (!*server) return 0;
  std::size_t targets = 0;
  if (const json* t = member(message, "targets"); t != nullptr && t->is_array()) {
    for (const auto& e : *t) targets += e.is_string() ? 1 : 0;
  }
  if (targets > 0) return targets;
  const std::string quv = text_member_or(message, "quv", "");
  if (quv == "*") return (*server)->get_all_client_ids().size();
  return quv.empty() || quv == "0" ? 0 : 1;
}

bool any_extension_serves(const std::string& domain, ProcessManager& pm) {
  {
    auto server = pm.ipc_server.lock();
    if (*server && !(*server)->get_extension_ids_for_domain(domain).empty()) return true;
  }
  auto router = pm.router.lock();
  if (!router->has_value()) return false;
  const auto listed = (*router)->get_extensions_for_domain(domain);
  return listed && !listed->empty();
}

// One engine request in its turn: the reply text, or the engine's error text. Reading the
// request and writing the reply stay off the turn; only routing holds it. `data` receives the
// engine's data when the engine did not fail. A request whose sign-in ended while it ran fails
// with quorrel::state::ENDED_SESSION_ANSWER: it has no reply.
Result<std::string> call_engine(json message, std::string_view text, ProcessManager& pm, json& data) {
  Result<quorrel::handlers::Envelope> read = Error("");
  if (Status depth = quorrel::handlers::check_request_depth(message); !depth) {
    read = depth.error();
  } else {
    read = quorrel::handlers::read_envelope(std::move(message));
    if (read.ok()) quorrel::handlers::keep_msg_id_text(read.value(), text);
  }
  Result<json> outcome = Error("");
  const Status ran = router::run_in_turn(pm, [&](quorrel::state::QuorrelState& engine) {
    if (read.ok()) outcome = engine.route(read.value().message);
  });
  if (!ran) return ran.error();
  if (!read.ok()) return read.error();
  // The answer of a sign-in that has ended is not passed on, not even as a failed reply.
  if (!outcome.ok() && outcome.error().message() == quorrel::state::ENDED_SESSION_ANSWER) return outcome.error();
  auto reply = quorrel::handlers::reply_text(read.value(), outcome);
  if (reply.ok() && outcome.ok()) data = std::move(outcome).value();
  return reply;
}

// The message is passed on as read; the text only gives the reply its exact `_msgId`.
Result<std::string> engine_message(json message, const std::string& text, ProcessManager& pm,
                                   const AppHandle& app) {
  const std::string domain = text_member_or(message, "domain", "code");
  const std::string action = text_member_or(message, "action", "unknown");
  Result<std::string> reply = Error("");
  json data;
  try {
    reply = call_engine(std::move(message), text, pm, data);
  } catch (const std::exception& e) {
    return make_error("Quorrel task panicked: {}", e.what());
  }
  if (!reply) return reply;

  const json* flag = member(data, "_broadcast_to_tovik");
  if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) {
    (void)broadcast::broadcast_to_tovik(pm, domain, action, data);
  }
  app.emit_quietly("x-output", "OSTREL START:0 " + *reply);
  router::keep_current_project(app, domain, action, data);
  return reply;
}

Result<std::string> other_message(json& message, const std::string& text, ProcessManager& pm) {
  VELK_TRY(delivery::route_to_tovik_clients(message, pm));

  // Nothing is lost when the editors took it and no extension serves the domain; a message
  // that reaches nobody at all fails in the fan-out.
  const std::string domain = text_member_or(message, "domain", "*");
  if (editors_named(message, pm) > 0 && !any_extension_serves(domain, pm)) return std::string();

  Status fanned = Error("");
  try {
    fanned = delivery::send_message_to_extensions_only(message, text, pm);
  } catch (const std::exception& e) {
    return make_error("Extension fan-out task panicked: {}", e.what());
  }
  if (!fanned) return fanned.error();
  return std::string();
}

}  // namespace

Result<std::string> send_message(std::string_view message_text, ProcessManager& pm,
                                 const AppHandle& app) {
  auto parsed = support::json::parse(message_text);
  if (!parsed.ok()) return make_error("Failed to parse message: {}", parsed.error().message());
  json& message = parsed.value();
  const std::string domain = text_member_or(message, "domain", "");
  const std::string quv = text_member_or(message, "quv", "");

  std::string text(message_text);
  const json* data = member(message, "data");
  if (quv == "0" && (data == nullptr || data->is_null())) {
    auto record = pick_up_stream_data();
    if (!record) return record.error();
    if (record->has_value() && message.is_object()) message["data"] = std::move(**record);
    try {
      text = message.dump();
    } catch (const json::exception& e) {
      return make_error("Failed to serialize message with stream data: {}", e.what());
    }
  }

  if (router::is_engine_domain(domain)) return engine_message(std::move(message), text, pm, app);
  return other_message(message, text, pm);
}

}  // namespace bridge
