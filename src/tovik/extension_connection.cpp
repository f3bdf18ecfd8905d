// Extension connections: registration by id and domains, their line loop, and lines written to
// an extension by its id or connection.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/caller.hpp"
#include "support/console.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "tovik/ipc_lines.hpp"
#include "tovik/ipc_server.hpp"

namespace tovik::ipc_server {

using nlohmann::json;
using support::Error;
using support::make_error;
using support::Status;
using support::console::err_line;
using support::console::out_line;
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
using lines::handshake_refusal;

namespace {

// Callers with no parsed message pass json(nullptr), and the error text then travels without a
// request to match. Unlike the editors' error reply, it is marked by flow "err" and carries no
// `quv`.
json extension_error_reply(const json& msg, const std::string& domain, const std::string& error) {
  return json{{"_msgId", value_or_null(msg, "_msgId")},
              {"action", value_or_null(msg, "action")},
              {"data", {{"error", error}}},
              {"domain", domain},
              {"flow", "err"}};
}

}  // namespace

// Serves one extension for as long as it stays connected, on the calling thread. The order is:
// check the id, enter the stream, enter the domains, run the registration callback, answer the
// handshake, then read lines. Refusals return before anything is entered; a failed handshake reply
// and the end of the loop both go through unregister.
void TovikIPCServer::handle_extension_connection(LineReader& reader,
                                                 const std::shared_ptr<PeerStream>& writer,
                                                 const json& handshake,
                                                 const ConnectionContext& ctx) {
  const json data = value_or_null(handshake, "data");
  // Extensions that send no id share the name "unknown", so a second one is refused as a duplicate
  // while the first is live.
  const std::string extension_id = text_member_or(data, "extensionId", "unknown");
  std::vector<std::string> domains;
  if (const json* d = member(data, "domains"); d != nullptr && d->is_array()) {
    for (const auto& e : *d)
      if (e.is_string()) domains.push_back(e.get<std::string>());
  }
  // The id names the extension's stream folder.
  if (!support::fs::is_safe_name_component(extension_id)) {
    const std::string why =
        "Invalid extension id: only letters, digits, '.', '_' and '-' are allowed";
    err_line("Refused extension handshake: {}", why);
    (void)writer->write_line(handshake_refusal(why).dump());
    return;
  }

  // The counter keeps connection ids apart when the same extension reconnects: id "git" with the
  // counter at 7 gives "extension-git-7", and the next handshake gets 8. A handshake refused below
  // as a duplicate uses up a number too.
  const std::uint64_t n = ctx.extension_counter->fetch_add(1);
  const std::string connection_id = fmt::format("extension-{}-{}", extension_id, n);
  bool duplicate = false;
  {
    // The search and the insertion share one lock; otherwise two handshakes with the same id could
    // both find no live connection and both be entered.
    std::lock_guard lock(ctx.extension_streams->mutex);
    for (const auto& [id, conn] : ctx.extension_streams->connections) {
      // A connection its peer has closed is only waiting for its thread to unregister it: an
      // extension that reconnects at once is not refused for it. That late unregistration
      // leaves the new connection's entry and domains in place.
      if (conn.extension_id == extension_id && !conn.stream->is_shut_down() &&
          !support::caller::socket_closed(conn.stream->fd()))
        duplicate = true;
    }
    if (!duplicate) ctx.extension_streams->connections[connection_id] = {extension_id, writer};
  }
  if (duplicate) {
    // Its registration belongs to the live connection; a second one would be torn down
    // together with it.
    const std::string why = fmt::format("Extension '{}' is already connected", extension_id);
    err_line("Refused extension handshake: {}", why);
    (void)writer->write_line(handshake_refusal(why).dump());
    return;
  }
  out_line("Extension connected via socket: {} (quv={}, domains: {})", extension_id,
           connection_id, json(domains).dump());
  {
    std::lock_guard lock(ctx.extension_domains->mutex);
    for (const auto& d : domains) {
      auto& ids = ctx.extension_domains->domains[d];
      // An id is listed once per domain, even if the handshake names the domain twice or an
      // earlier connection of this extension has left its entry.
      if (std::find(ids.begin(), ids.end(), extension_id) == ids.end()) ids.push_back(extension_id);
    }
  }
  // A failed registration is only logged: the connection stays entered and is served as usual.
  if (ctx.registration_callback) {
    if (auto st = ctx.registration_callback(data); !st)
      err_line("Warning: Failed to register extension {}: {}", extension_id, st.error().message());
  }

  // The callback runs only when no other connection of this extension is left, and after both map
  // locks have been released.
  auto unregister = [&] {
    const bool last = unregister_extension(connection_id, extension_id, *ctx.extension_streams,
                                           *ctx.extension_domains);
    if (last && ctx.unregistration_callback) ctx.unregistration_callback(extension_id);
  };

  // The `quv` handed out here is the connection id, the key by which route_to_extension_quv finds
  // this connection.
  const json reply = {{"action", "handshake"},
                      {"data", {{"extensionId", extension_id}, {"quv", connection_id}}},
                      {"domain", "system"}};
  if (auto st = writer->write_line(reply.dump()); !st) {
    err_line("Failed to send handshake response to extension {}: {}", extension_id,
             st.error().message());
    unregister();
    return;
  }

  // Writes nothing once the connection's entry is gone. The lock covers only the lookup, so a slow
  // write does not hold up other users of the map. The reply also stands in for the request, since
  // it already carries the request's `_msgId`.
  auto reply_to_self = [&](const json& error_reply, std::string_view request_line = {}) {
    std::shared_ptr<PeerStream> own;
    {
      std::lock_guard lock(ctx.extension_streams->mutex);
      auto it = ctx.extension_streams->connections.find(connection_id);
      if (it != ctx.extension_streams->connections.end()) own = it->second.stream;
    }
    if (own) (void)own->write_line(with_msg_id(error_reply, error_reply, request_line));
  };

  std::string line;
  for (;;) {
    release_if_large(line);
    const auto outcome = reader.read_line(line);
    if (outcome == LineReader::Outcome::Error) {
      err_line("Read error from extension {}: {}", extension_id, reader.error_text());
      break;
    }
    if (outcome == LineReader::Outcome::EndOfStream) break;
    // A refused line costs only itself: the extension is told why, with no domain since none was
    // read, and the loop goes on.
    if (is_refused(outcome)) {
      const std::string why = refusal_text(outcome, ctx.limits);
      err_line("Refused message from extension {}: {}", extension_id, why);
      reply_to_self(extension_error_reply(json(nullptr), "", why));
      continue;
    }
    strip_cr(line);

    auto parsed = parse_line(line);
    if (!parsed.ok()) {
      err_line("Failed to parse message from extension {}: {}", extension_id,
               parse_failure(parsed.error(), line.size()));
      reply_to_self(extension_error_reply(json(nullptr), "", invalid_json_text(parsed.error())));
      continue;
    }
    json msg = std::move(parsed).value();
    const std::string flow = text_member_or(msg, "flow", "");
    const std::string domain = text_member_or(msg, "domain", "");

    // Sends the message to every connected editor, each copy with that editor's own `quv`: editors
    // "a" and "b" get "a" and "b". The streams are copied out first so that no write happens under
    // the lock, and a failed write does not stop the rest. The output callback gets the line as it
    // came.
    if (flow == "brdc") {
      std::vector<std::pair<std::string, std::shared_ptr<PeerStream>>> targets;
      {
        std::lock_guard lock(ctx.clients->mutex);
        targets.assign(ctx.clients->streams.begin(), ctx.clients->streams.end());
      }
      for (const auto& [quv, stream] : targets) {
        json copy = msg;
        if (copy.is_object()) copy["quv"] = quv;
        (void)stream->write_line(support::json::dump(copy));
      }
      if (ctx.output_callback) ctx.output_callback(line);
      continue;
    }

    // Runs on the reading thread, so the next line waits until the router returns. Without a
    // router callback a request falls through to the delivery by `quv` below.
    if (flow == "req" && ctx.router_callback) {
      // Kept aside before routing because the router gets `msg` by reference and may take its
      // contents, while an error reply still needs these two.
      json request = {{"_msgId", value_or_null(msg, "_msgId")}, {"action", value_or_null(msg, "action")}};
      Status routed = [&]() -> Status {
        // An exception becomes an error reply; let through, it would leave the loop and skip the
        // unregistration at the end.
        try {
          return ctx.router_callback(domain, line, msg);
        } catch (const std::exception& e) {
          return make_error("Internal error: {}", e.what());
        }
      }();
      if (!routed) {
        err_line("Failed to route request from extension {}: {}", extension_id,
                 routed.error().message());
        reply_to_self(
            extension_error_reply(request, domain, "Routing failed: " + routed.error().message()),
            line);
      }
      continue;
    }

    // Whatever is left is delivered by its `quv`; a line without one has no receiver and is
    // dropped.
    const std::string quv = text_member_or(msg, "quv", "");
    if (quv.empty()) continue;
    // "0" is not looked up among the editors: such a line goes to the output callback alone.
    if (quv == "0") {
      if (ctx.output_callback) ctx.output_callback(line);
      continue;
    }
    // The copied pointer keeps the stream alive for the write even if the editor is removed once
    // the lock is released.
    std::shared_ptr<PeerStream> target;
    {
      std::lock_guard lock(ctx.clients->mutex);
      auto it = ctx.clients->streams.find(quv);
      if (it != ctx.clients->streams.end()) target = it->second;
    }
    // An editor that has gone, or cannot be written to, does not end the extension's connection.
    if (target) {
      if (auto st = target->write_line(line); !st)
        err_line("Failed to route extension response to {}: {}", quv, st.error().message());
    }
  }

  out_line("Extension disconnected: {} (quv={})", extension_id, connection_id);
  unregister();
}

// Returns true when the extension's last connection went. With "extension-git-7" and
// "extension-git-8" entered, removing 7 returns false and leaves the domains alone; removing 8
// then clears them and returns true. The two locks are taken one after the other, never nested.
bool TovikIPCServer::unregister_extension(const std::string& connection_id,
                                          const std::string& extension_id,
                                          ExtensionStreamMap& extension_streams,
                                          ExtensionDomainMap& extension_domains) {
  {
    std::lock_guard lock(extension_streams.mutex);
    extension_streams.connections.erase(connection_id);
    for (const auto& [id, conn] : extension_streams.connections) {
      if (conn.extension_id == extension_id) return false;
    }
  }
  std::lock_guard lock(extension_domains.mutex);
  for (auto it = extension_domains.domains.begin(); it != extension_domains.domains.end();) {
    auto& ids = it->second;
    ids.erase(std::remove(ids.begin(), ids.end(), extension_id), ids.end());
    // A domain left without extensions is removed whole. Erasing yields the next iterator, so the
    // loop steps on by itself only when the entry stays.
    it = ids.empty() ? extension_domains.domains.erase(it) : std::next(it);
  }
  return true;
}

// Writes to each connection entered under the id, as an old one may still await its unregistration
// beside its successor. One successful write is enough: if 7 fails and 8 succeeds, the result is
// success and the failure of 7 is dropped. Otherwise the last failure is returned, or "not
// connected" when there was no connection.
Status TovikIPCServer::route_to_extension(const std::string& extension_id,
                                          const std::string& message) const {
  std::vector<std::pair<std::string, std::shared_ptr<PeerStream>>> targets;
  {
    std::lock_guard lock(extension_streams->mutex);
    for (const auto& [id, conn] : extension_streams->connections) {
      if (conn.extension_id == extension_id) targets.emplace_back(id, conn.stream);
    }
  }
  bool delivered = false;
  std::optional<Error> last_failure;
  for (const auto& [id, stream] : targets) {
    if (auto st = stream->write_line(message); st) {
      delivered = true;
    } else {
      last_failure = make_error("Failed to write to extension {}: {}", id, st.error().message());
    }
  }
  if (delivered) return {};
  if (last_failure) return *last_failure;
  return make_error("Extension '{}' not connected via socket", extension_id);
}

// Reaches exactly one connection and does not fall back to a newer one of the same extension. A
// missing connection is an error here, whereas route_to_tovik_quv logs a missing editor and
// reports success.
Status TovikIPCServer::route_to_extension_quv(const std::string& connection_id,
                                              const std::string& message) const {
  std::shared_ptr<PeerStream> stream;
  {
    std::lock_guard lock(extension_streams->mutex);
    auto it = extension_streams->connections.find(connection_id);
    if (it != extension_streams->connections.end()) stream = it->second.stream;
  }
  if (!stream) return make_error("Extension quv '{}' not connected via socket", connection_id);
  if (auto st = stream->write_line(message); !st)
    return make_error("Failed to write to extension quv {}: {}", connection_id,
                      st.error().message());
  return {};
}

// Returns a copy, in order of registration, that stays valid after the lock is released. These are
// extension ids, as route_to_extension takes them, not connection ids.
std::vector<std::string> TovikIPCServer::get_extension_ids_for_domain(
    const std::string& domain) const {
  std::lock_guard lock(extension_domains->mutex);
  // Uses find, since indexing would add an empty entry for each unknown domain asked about.
  auto it = extension_domains->domains.find(domain);
  if (it == extension_domains->domains.end()) return {};
  return it->second;
}

}  // namespace tovik::ipc_server
