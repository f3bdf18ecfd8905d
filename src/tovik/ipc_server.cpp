// Local socket server: handshakes, line limits, routing of lines, replies and disconnects.
#include "tovik/ipc_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/fs.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "support/memory.hpp"
#include "support/unix_socket.hpp"
#include "support/caller.hpp"

namespace tovik::ipc_server {

using nlohmann::json;
using support::Error;
using support::make_error;
using support::Result;
using support::Status;

using support::console::out_line;
using support::console::err_line;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

using support::json::member;

using support::json::text_member_or;

json value_or_null(const json& j, const char* key) {
  const json* v = member(j, key);
  return v != nullptr ? *v : json(nullptr);
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A connection keeps its line buffer between lines; one huge line must not pin its memory.
void release_if_large(std::string& line) {
  constexpr std::size_t kKept = std::size_t{1} << 20;
  if (line.capacity() > kKept) std::string().swap(line);
}

void strip_cr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Where a line stopped being JSON, without quoting it: lines carry passwords and tokens.
std::string parse_failure(const Error& e, std::size_t line_bytes) {
  std::string_view text = e.message();
  if (const auto at = text.find("; last read"); at != std::string_view::npos) text = text.substr(0, at);
  return fmt::format("{} (a {}-byte line)", text, line_bytes);
}

// The reply text of a refused line: the parser's own words.
std::string invalid_json_text(const Error& e) { return "Invalid JSON: " + e.message(); }

// A line is read in full before anything is built from it; a top-level array is only checked,
// as it is passed on as it came.
Result<json> parse_line(std::string_view line) {
  support::json::ParseOptions options;
  options.skip_root_array = true;
  return support::json::parse(line, options);
}

// Replies carry `_msgId` as the request wrote it.
std::string with_msg_id(const json& reply, const json& msg, std::string_view line) {
  std::string text = support::json::dump(reply);
  const json* id = member(msg, "_msgId");
  if (id != nullptr && id->is_number_float()) {
    if (std::string raw = support::json::member_text(line, "_msgId"); !raw.empty())
      support::json::replace_member_text(text, "_msgId", raw);
  }
  return text;
}

std::string too_long_text(const ServerLimits& limits) {
  return fmt::format("Line too long: the limit is {} bytes", limits.max_line_bytes);
}

std::string busy_text(const ServerLimits& limits) {
  return fmt::format(
      "Line refused: the unfinished lines of all connections would hold more than {} bytes",
      limits.max_held_line_bytes);
}

// The error text of a line that was read to its end and dropped.
std::string refusal_text(LineReader::Outcome outcome, const ServerLimits& limits) {
  return outcome == LineReader::Outcome::Busy ? busy_text(limits) : too_long_text(limits);
}

bool is_refused(LineReader::Outcome outcome) {
  return outcome == LineReader::Outcome::TooLong || outcome == LineReader::Outcome::Busy;
}

// Refusal of a handshake whose names cannot be used (or whose line is too long).
json handshake_refusal(const std::string& error) {
  return json{{"action", "handshake"},
              {"data", {{"error", error}}},
              {"domain", "system"},
              {"flow", "err"}};
}

json editor_error_reply(const json& msg, const std::string& domain, const std::string& quv,
                        const std::string& error) {
  return json{{"_msgId", value_or_null(msg, "_msgId")},
              {"action", value_or_null(msg, "action")},
              {"data", {{"error", error}}},
              {"domain", domain},
              {"quv", quv}};
}

json extension_error_reply(const json& msg, const std::string& domain, const std::string& error) {
  return json{{"_msgId", value_or_null(msg, "_msgId")},
              {"action", value_or_null(msg, "action")},
              {"data", {{"error", error}}},
              {"domain", domain},
              {"flow", "err"}};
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

// True when a server accepts connections on the socket.
bool server_answers(const std::filesystem::path& path) {
  const int fd = support::unix_socket::connect(path, SOCK_NONBLOCK);
  if (fd < 0) return errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return true;
}

bool peer_is_same_user(int fd, uid_t& peer_uid, pid_t& peer_pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  peer_uid = cred.uid;
  peer_pid = cred.pid;
  return cred.uid == ::geteuid();
}

void leave_registry(ConnectionRegistry& registry, std::uint64_t seq, pid_t pid) {
  std::lock_guard lock(registry.mutex);
  registry.awaiting_handshake.erase(seq);
  --registry.open;
  if (auto it = registry.per_process.find(pid); it != registry.per_process.end() && --it->second == 0)
    registry.per_process.erase(it);
}

void refuse_connection(int conn, const std::string& why) {
  err_line("Refused a connection: {}", why);
  const std::string line = handshake_refusal(why).dump() + "\n";
  (void)!::send(conn, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(conn);
}

// Takes the connection in, counted and marked as waiting for its handshake; past the limit
// it makes room by closing the oldest connection that still sends no handshake, or refuses.
// Returns the connection's number in the registry, or 0 when it was refused.
std::uint64_t admit_connection(int conn, const ConnectionContext& ctx, pid_t pid) {
  auto& registry = *ctx.connections;
  std::lock_guard lock(registry.mutex);
  // One process, however many connections it keeps open and idle, leaves room for others.
  if (auto it = registry.per_process.find(pid);
      it != registry.per_process.end() && it->second >= ctx.limits.max_connections_per_process) {
    refuse_connection(conn, fmt::format("Too many connections from one process: the limit is {}",
                                        ctx.limits.max_connections_per_process));
    return 0;
  }
  if (registry.open >= ctx.limits.max_connections) {
    if (registry.awaiting_handshake.empty()) {
      refuse_connection(conn, fmt::format("Too many connections: the limit is {}",
                                          ctx.limits.max_connections));
      return 0;
    }
    const auto oldest = registry.awaiting_handshake.begin();
    err_line("Too many connections (the limit is {}): closed the oldest one still waiting for "
             "its handshake",
             ctx.limits.max_connections);
    // Its own thread sees the end of the stream, closes it and leaves the registry.
    ::shutdown(oldest->second, SHUT_RDWR);
    registry.awaiting_handshake.erase(oldest);
  }
  ++registry.open;
  ++registry.per_process[pid];
  const std::uint64_t seq = registry.next_seq++;
  registry.awaiting_handshake[seq] = conn;
  return seq;
}

// The connection sent its first line (or gave up): it is no longer a candidate for closing.
void handshake_over(const ConnectionContext& ctx, std::uint64_t seq) {
  if (!ctx.connections || seq == 0) return;
  std::lock_guard lock(ctx.connections->mutex);
  ctx.connections->awaiting_handshake.erase(seq);
}

}  // namespace

bool is_safe_client_type(const std::string& client_type) {
  for (char c : client_type) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::shared_ptr<TovikIPCServer>> TovikIPCServer::create(
    const std::filesystem::path& socket_path) {
  struct stat st{};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    // Never pull the socket from under a running instance.
    if (S_ISSOCK(st.st_mode) && server_answers(socket_path))
      return make_error("Another instance is already listening on {}", socket_path.string());
    if (::unlink(socket_path.c_str()) != 0)
      return make_error("Failed to remove old socket: {}", errno_text(errno));
  }
  const auto parent = socket_path.parent_path();
  if (!parent.empty()) {
    if (auto made = support::fs::create_private_dir(parent, 0700); !made)
      return make_error("Failed to create socket directory: {}", made.error().message());
  }
  std::shared_ptr<TovikIPCServer> server(new TovikIPCServer());
  server->socket_path_ = socket_path;
  server->quv_manager = std::make_shared<quv_manager::QUVManager>();
  server->clients = std::make_shared<ClientMap>();
  server->extension_streams = std::make_shared<ExtensionStreamMap>();
  server->extension_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  server->extension_domains = std::make_shared<ExtensionDomainMap>();
  return server;
}

ConnectionContext TovikIPCServer::context() const {
  return ConnectionContext{quv_manager,           clients,
                           extension_streams,     extension_counter,
                           extension_domains,     router_callback,
                           registration_callback, unregistration_callback,
                           disconnect_callback,   connect_callback,
                           output_callback,       limits,
                           line_budget_,          queue_budget_,
                           connections_};
}

std::size_t TovikIPCServer::open_connections() const {
  std::lock_guard lock(connections_->mutex);
  return connections_->open;
}

Status TovikIPCServer::start() {
  line_budget_->set_limit(limits.max_held_line_bytes);
  queue_budget_->set_limit(limits.max_queued_total_bytes);
  const std::string p = socket_path_.string();
  const auto addr = support::unix_socket::address(socket_path_);
  if (!addr) return make_error("Failed to bind socket: path too long: {}", p);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error("Failed to bind socket: {}", errno_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(p.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return make_error("Failed to bind socket: {}", errno_text(err));
  }
  out_line("Tovik IPC server listening on: \"{}\"", p);

  // The callbacks are set before start and not changed afterwards: one context serves every
  // connection.
  const auto shared = std::make_shared<const ConnectionContext>(context());

  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      err_line("Connection error: {}", errno_text(err));
      // Out of descriptors: give the running connections a moment to free some.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    uid_t peer_uid = 0;
    pid_t peer_pid = 0;
    if (!peer_is_same_user(conn, peer_uid, peer_pid)) {
      err_line("Refused connection from uid {}: not the user of this process", peer_uid);
      ::close(conn);
      continue;
    }
    const std::uint64_t seq = admit_connection(conn, *shared, peer_pid);
    if (seq == 0) continue;
    try {
      // Only the shared context travels with the thread: a copy of every callback per
      // connection would land in the accept thread's arena and stay there after a burst.
      std::thread([conn, shared, seq, peer_pid] {
        const support::memory::ConnectionScope counted;
        try {
          handle_connection(conn, *shared, seq);
        } catch (const std::exception& e) {
          err_line("Connection ended by an internal error: {}", e.what());
        }
        leave_registry(*shared->connections, seq, peer_pid);
      }).detach();
    } catch (const std::system_error& e) {
      // One connection that cannot get a thread is dropped; later ones are still served.
      err_line("Failed to start connection thread: {}", e.what());
      leave_registry(*shared->connections, seq, peer_pid);
      ::close(conn);
    }
  }
}

void TovikIPCServer::handle_connection(int fd, const ConnectionContext& ctx,
                                       std::uint64_t connection_seq) {
  auto writer =
      std::make_shared<PeerStream>(fd, ctx.limits.write_timeout, ctx.limits.max_queued_bytes,
                                   ctx.queue_budget);
  // Before the writer closes the descriptor, however this ends: nobody may shut down a
  // descriptor that was closed and reused.
  struct HandshakeOver {
    const ConnectionContext& ctx;
    std::uint64_t seq;
    ~HandshakeOver() { handshake_over(ctx, seq); }
  } handshake_guard{ctx, connection_seq};
  LineReader reader(fd, ctx.limits.max_line_bytes, ctx.line_budget);

  // What the handshake read and parsed is dropped before the message loop: a connection
  // keeps only what it serves with.
  std::string client_type;
  {
    std::string first;
    reader.set_deadline(std::chrono::steady_clock::now() + ctx.limits.handshake_timeout);
    const auto first_outcome = reader.read_line(first);
    reader.set_deadline(std::nullopt);
    handshake_over(ctx, connection_seq);
    switch (first_outcome) {
      case LineReader::Outcome::Error:
        err_line("Read error on first line: {}", reader.error_text());
        writer->shutdown();
        return;
      case LineReader::Outcome::EndOfStream:
        return;
      case LineReader::Outcome::TimedOut:
        err_line("Closed a connection that sent no handshake within {} ms",
                 ctx.limits.handshake_timeout.count());
        writer->shutdown();
        return;
      case LineReader::Outcome::TooLong:
      case LineReader::Outcome::Busy:
        err_line("Refused handshake: {}", refusal_text(first_outcome, ctx.limits));
        (void)writer->write_line(
            handshake_refusal(refusal_text(first_outcome, ctx.limits)).dump());
        writer->finish();
        return;
      case LineReader::Outcome::Line:
        break;
    }

    json handshake;
    {
      first = trim(first);
      auto parsed = support::json::parse(first);
      if (!parsed.ok()) {
        err_line("Failed to parse handshake: {}", parse_failure(parsed.error(), first.size()));
        (void)writer->write_line(
            support::json::dump(handshake_refusal(invalid_json_text(parsed.error()))));
        writer->shutdown();
        return;
      }
      handshake = std::move(parsed).value();
    }
    const json* domain = member(handshake, "domain");
    const json* action = member(handshake, "action");
    if (domain == nullptr || action == nullptr || *domain != "system" || *action != "handshake") {
      err_line("First message is not a handshake - ignoring connection");
      writer->shutdown();
      return;
    }

    const json* data = member(handshake, "data");
    client_type = data != nullptr ? text_member_or(*data, "clientType", "unknown") : "unknown";
    if (client_type == "extension") {
      handle_extension_connection(reader, writer, handshake, ctx);
      writer->finish();
      return;
    }
  }
  if (!is_safe_client_type(client_type)) {
    const std::string why = "Invalid client type: only letters, digits, '.', '_' and '-' are allowed";
    err_line("Refused handshake: {}", why);
    (void)writer->write_line(handshake_refusal(why).dump());
    writer->finish();
    return;
  }

  const std::string quv_id = ctx.quv_manager->assign_quv_id(client_type);
  {
    std::lock_guard lock(ctx.clients->mutex);
    auto& slot = ctx.clients->streams[quv_id];
    if (slot && slot != writer) slot->shutdown();
    slot = writer;
  }
  auto remove_entry = [&] {
    std::lock_guard lock(ctx.clients->mutex);
    auto it = ctx.clients->streams.find(quv_id);
    if (it != ctx.clients->streams.end() && it->second == writer) ctx.clients->streams.erase(it);
  };

  const Status replied = writer->write_line(
      json{{"action", "handshake"}, {"data", {{"quv", quv_id}}}, {"domain", "system"}}.dump());
  if (!replied) {
    err_line("Write error: {}", replied.error().message());
    ctx.quv_manager->release_quv_id(quv_id);
    remove_entry();
    writer->shutdown();
    return;
  }
  if (ctx.connect_callback) ctx.connect_callback(quv_id, client_type);

  handle_tovik_messages(reader, *writer, quv_id, ctx);

  if (ctx.disconnect_callback) ctx.disconnect_callback(quv_id);
  ctx.quv_manager->release_quv_id(quv_id);
  remove_entry();
  writer->finish();
}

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

void TovikIPCServer::handle_extension_connection(LineReader& reader,
                                                 const std::shared_ptr<PeerStream>& writer,
                                                 const json& handshake,
                                                 const ConnectionContext& ctx) {
  const json data = value_or_null(handshake, "data");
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

  const std::uint64_t n = ctx.extension_counter->fetch_add(1);
  const std::string connection_id = fmt::format("extension-{}-{}", extension_id, n);
  bool duplicate = false;
  {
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
      if (std::find(ids.begin(), ids.end(), extension_id) == ids.end()) ids.push_back(extension_id);
    }
  }
  if (ctx.registration_callback) {
    if (auto st = ctx.registration_callback(data); !st)
      err_line("Warning: Failed to register extension {}: {}", extension_id, st.error().message());
  }

  auto unregister = [&] {
    const bool last = unregister_extension(connection_id, extension_id, *ctx.extension_streams,
                                           *ctx.extension_domains);
    if (last && ctx.unregistration_callback) ctx.unregistration_callback(extension_id);
  };

  const json reply = {{"action", "handshake"},
                      {"data", {{"extensionId", extension_id}, {"quv", connection_id}}},
                      {"domain", "system"}};
  if (auto st = writer->write_line(reply.dump()); !st) {
    err_line("Failed to send handshake response to extension {}: {}", extension_id,
             st.error().message());
    unregister();
    return;
  }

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

    if (flow == "req" && ctx.router_callback) {
      json request = {{"_msgId", value_or_null(msg, "_msgId")}, {"action", value_or_null(msg, "action")}};
      Status routed = [&]() -> Status {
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

    const std::string quv = text_member_or(msg, "quv", "");
    if (quv.empty()) continue;
    if (quv == "0") {
      if (ctx.output_callback) ctx.output_callback(line);
      continue;
    }
    std::shared_ptr<PeerStream> target;
    {
      std::lock_guard lock(ctx.clients->mutex);
      auto it = ctx.clients->streams.find(quv);
      if (it != ctx.clients->streams.end()) target = it->second;
    }
    if (target) {
      if (auto st = target->write_line(line); !st)
        err_line("Failed to route extension response to {}: {}", quv, st.error().message());
    }
  }

  out_line("Extension disconnected: {} (quv={})", extension_id, connection_id);
  unregister();
}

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
    it = ids.empty() ? extension_domains.domains.erase(it) : std::next(it);
  }
  return true;
}

Status TovikIPCServer::route_to_tovik(const std::string& message) const {
  auto parsed = support::json::parse(message);
  if (!parsed.ok()) return make_error("Failed to parse message: {}", parsed.error().message());
  const json& msg = parsed.value();
  const json* quv_value = member(msg, "quv");
  if (quv_value == nullptr || !quv_value->is_string()) return Error("Message missing 'quv' field");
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

std::vector<std::string> TovikIPCServer::get_extension_ids_for_domain(
    const std::string& domain) const {
  std::lock_guard lock(extension_domains->mutex);
  auto it = extension_domains->domains.find(domain);
  if (it == extension_domains->domains.end()) return {};
  return it->second;
}

}  // namespace tovik::ipc_server
