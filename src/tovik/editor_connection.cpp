// Editor connections: their message loop, and lines written to an editor by its `quv`.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/caller.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "tovik/ipc_lines.hpp"
#include "tovik/ipc_server.hpp"

namespace tovik::ipc_server {

using nlohmann::json;
using support::Error;
using support::make_error;
using support::Status;
using support::console::err_line;
using support::json::member;
using support::json::text_member_or;
using lines::value_or_null;
using lines::release_if_large;
using lines::strip_cr;
using lines::parse_failure;
using lines::invalid_json_text;
using lines::parse_line;
using lines::with_msg_id;
using lines::refusal_text;
using lines::is_refused;

namespace {

constexpr const char* kMissingQuv = "Message missing 'quv' field";

json editor_error_reply(const json& msg, const std::string& domain, const std::string& quv,
                        const std::string& error) {
  return json{{"_msgId", value_or_null(msg, "_msgId")},
              {"action", value_or_null(msg, "action")},
              {"data", {{"error", error}}},
              {"domain", domain},
              {"quv", quv}};
}

bool is_ping(const json& msg) {
  const json* d = member(msg, "domain");
  const json* a = member(msg, "action");
  return d != nullptr && a != nullptr && *d == "system" && *a == "ping";
}

std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

void TovikIPCServer::handle_tovik_messages(LineReader& reader, PeerStream& writer,
                                           const std::string& quv_id,
                                           const ConnectionContext& ctx) {
  std::string line;
  for (;;) {
    release_if_large(line);
    const auto outcome = reader.read_line(line);
    if (outcome == LineReader::Outcome::Error) {
      err_line("Read error: {}", reader.error_text());
      return;
    }
    if (outcome == LineReader::Outcome::EndOfStream) return;
    if (is_refused(outcome)) {
      const std::string why = refusal_text(outcome, ctx.limits);
      err_line("Refused message from {}: {}", quv_id, why);
      const json reply = editor_error_reply(json(nullptr), "*", quv_id, why);
      if (auto st = writer.write_line(reply.dump()); !st) {
        err_line("Write error: {}", st.error().message());
        return;
      }
      continue;
    }
    strip_cr(line);

    auto parsed = parse_line(line);
    if (!parsed.ok()) {
      // The client gets the parser's words rather than waiting for a reply that never comes.
      err_line("Failed to parse message: {}", parse_failure(parsed.error(), line.size()));
      const json reply =
          editor_error_reply(json(nullptr), "*", quv_id, invalid_json_text(parsed.error()));
      if (auto st = writer.write_line(support::json::dump(reply)); !st) {
        err_line("Write error: {}", st.error().message());
        return;
      }
      continue;
    }
    json msg = std::move(parsed).value();

    if (is_ping(msg)) {
      const json reply = {{"_msgId", value_or_null(msg, "_msgId")},
                          {"action", "ping"},
                          {"data", {{"success", true}, {"timestamp", now_millis()}}},
                          {"domain", "system"},
                          {"flow", "res"}};
      if (auto st = writer.write_line(with_msg_id(reply, msg, line)); !st) {
        err_line("Write error: {}", st.error().message());
        return;
      }
      continue;
    }

    const std::string routing_domain = text_member_or(msg, "domain", "*");
    // A reply finds its editor by the request's `quv`; without one it would go nowhere and
    // the editor would wait for ever, so the request is answered here instead.
    if (const json* quv = member(msg, "quv"); msg.is_object() && (quv == nullptr || !quv->is_string())) {
      err_line("Refused message from {}: {}", quv_id, kMissingQuv);
      const json reply = editor_error_reply(msg, routing_domain, quv_id, kMissingQuv);
      if (auto st = writer.write_line(with_msg_id(reply, msg, line)); !st) {
        err_line("Write error: {}", st.error().message());
        return;
      }
      continue;
    }
    if (!ctx.router_callback) continue;
    // The error reply needs only these; the router may take the message itself.
    json reply_id = value_or_null(msg, "_msgId");
    json reply_action = value_or_null(msg, "action");
    Status routed = [&]() -> Status {
      // An editor that closed its connection while its request waited is not served.
      support::caller::Watch watch([fd = writer.fd()] { return support::caller::socket_closed(fd); });
      try {
        return ctx.router_callback(routing_domain, line, msg);
      } catch (const std::exception& e) {
        return make_error("Internal error: {}", e.what());
      }
    }();
    if (!routed) {
      err_line("Failed to route message to extensions: {}", routed.error().message());
      const json request = {{"_msgId", std::move(reply_id)}, {"action", std::move(reply_action)}};
      const json reply = editor_error_reply(request, routing_domain, quv_id,
                                            "Routing failed: " + routed.error().message());
      if (auto st = writer.write_line(with_msg_id(reply, request, line)); !st) {
        err_line("Write error: {}", st.error().message());
        return;
      }
    }
  }
}

Status TovikIPCServer::route_to_tovik(const std::string& message) const {
  auto parsed = support::json::parse(message);
  if (!parsed.ok()) return make_error("Failed to parse message: {}", parsed.error().message());
  const json& msg = parsed.value();
  const json* quv_value = member(msg, "quv");
  if (quv_value == nullptr || !quv_value->is_string()) return Error(kMissingQuv);
  return route_to_tovik_quv(quv_value->get<std::string>(), message);
}

Status TovikIPCServer::route_to_tovik_quv(const std::string& quv, const std::string& message) const {
  // Only the size: replies carry tokens.
  spdlog::debug("Routing to Tovik {}: {} bytes", quv, message.size());

  std::shared_ptr<PeerStream> stream;
  {
    std::lock_guard lock(clients->mutex);
    auto it = clients->streams.find(quv);
    if (it != clients->streams.end()) stream = it->second;
  }
  if (!stream) {
    err_line(
        "⚠️  No Unix stream found for quv_id: {} - connection may have closed during request "
        "processing",
        quv);
    return {};
  }
  if (auto st = stream->write_line(message); !st) {
    err_line("❌ Failed to write to Unix stream for {}: {}", quv, st.error().message());
    return make_error("Failed to write to Tovik stream: {}", st.error().message());
  }
  return {};
}

std::vector<std::string> TovikIPCServer::get_all_client_ids() const {
  std::lock_guard lock(clients->mutex);
  std::vector<std::string> ids;
  ids.reserve(clients->streams.size());
  for (const auto& [id, stream] : clients->streams) ids.push_back(id);
  return ids;
}

}  // namespace tovik::ipc_server
