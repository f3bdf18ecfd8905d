// Local socket server: the socket, admission of connections and their handshakes.
#include "tovik/ipc_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/console.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/memory.hpp"
#include "support/unix_socket.hpp"
#include "support/workers.hpp"
#include "tovik/ipc_lines.hpp"

namespace tovik::ipc_server {

using nlohmann::json;
using support::make_error;
using support::Result;
using support::Status;

using support::console::err_line;
using support::json::member;
using support::json::text_member_or;
using lines::parse_failure;
using lines::invalid_json_text;
using lines::refusal_text;
using lines::handshake_refusal;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Cuts whitespace at both ends and returns an empty string when there is nothing else. For " {}
// \r" b is 1 and e is 2, so two characters are copied from index 1.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// True when a server accepts connections on the socket.
bool server_answers(const std::filesystem::path& path) {
  // Non-blocking, so that a server with a full backlog cannot hold up our start.
  const int fd = support::unix_socket::connect(path, SOCK_NONBLOCK);
  // EAGAIN means the listener's backlog is full and EINPROGRESS that the connect is under way:
  // someone is there in both cases. Other errors, such as ECONNREFUSED from a socket file left
  // behind, count as no answer.
  if (fd < 0) return errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return true;
}

// Asks the kernel who is at the other end, so nothing the peer sends can change the answer. The
// uid and pid are filled in before the comparison, which lets the caller name a refused uid; they
// stay untouched when the query fails.
bool peer_is_same_user(int fd, uid_t& peer_uid, pid_t& peer_pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  peer_uid = cred.uid;
  peer_pid = cred.pid;
  return cred.uid == ::geteuid();
}

// Undoes one successful admit_connection and must run exactly once for it, or the counts drift.
// Erasing the number does nothing when the handshake already took it out.
void leave_registry(ConnectionRegistry& registry, std::uint64_t seq, pid_t pid) {
  std::lock_guard lock(registry.mutex);
  registry.awaiting_handshake.erase(seq);
  --registry.open;
  // A process that reaches zero loses its entry, so the map holds only processes with open
  // connections.
  if (auto it = registry.per_process.find(pid); it != registry.per_process.end() && --it->second == 0)
    registry.per_process.erase(it);
}

// Closes conn, so the caller must not touch it again. admit_connection calls this while holding
// the registry lock, which is why the send must not wait; MSG_NOSIGNAL keeps a peer that has
// already gone from raising SIGPIPE. The reply is a best effort and its result is dropped.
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
  // Held from the checks to the counting, because connection threads leave the registry at the
  // same time. It also keeps the descriptors in awaiting_handshake open: a thread takes its entry
  // out under this lock before it closes the descriptor.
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
    // The map is sorted by the rising sequence number, so its first entry is the oldest arrival.
    const auto oldest = registry.awaiting_handshake.begin();
    err_line("Too many connections (the limit is {}): closed the oldest one still waiting for "
             "its handshake",
             ctx.limits.max_connections);
    // Its own thread sees the end of the stream, closes it and leaves the registry.
    ::shutdown(oldest->second, SHUT_RDWR);
    // Erased at once so that the next admission picks another victim. The closed connection still
    // counts in open until its thread leaves: with a limit of 512, open goes to 513 for that
    // moment.
    registry.awaiting_handshake.erase(oldest);
  }
  ++registry.open;
  ++registry.per_process[pid];
  // Numbers start at 1, which leaves 0 free to mean "refused" here and "not registered" in
  // handle_connection.
  const std::uint64_t seq = registry.next_seq++;
  registry.awaiting_handshake[seq] = conn;
  return seq;
}

// The connection sent its first line (or gave up): it is no longer a candidate for closing.
void handshake_over(const ConnectionContext& ctx, std::uint64_t seq) {
  // Does nothing for a connection run without a registry or with number 0. It runs twice for a
  // registered one, after the first line and again from the guard in handle_connection; the second
  // erase finds nothing.
  if (!ctx.connections || seq == 0) return;
  std::lock_guard lock(ctx.connections->mutex);
  ctx.connections->awaiting_handshake.erase(seq);
}

}  // namespace

bool is_safe_client_type(const std::string& client_type) {
  for (char c : client_type) {
    // Explicit ranges instead of isalnum keep the answer independent of the locale; spaces,
    // slashes and every byte of a non-ASCII character are refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::shared_ptr<TovikIPCServer>> TovikIPCServer::create(
    const std::filesystem::path& socket_path) {
  struct stat st{};
  // lstat looks at the path itself, so a symbolic link is judged and removed as a link and its
  // target stays.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    // Never pull the socket from under a running instance.
    if (S_ISSOCK(st.st_mode) && server_answers(socket_path))
      return make_error("Another instance is already listening on {}", socket_path.string());
    // bind fails on a path that exists, so whatever is left there has to go first, socket or not.
    // A directory cannot be unlinked and makes the creation fail.
    if (::unlink(socket_path.c_str()) != 0)
      return make_error("Failed to remove old socket: {}", errno_text(errno));
  }
  const auto parent = socket_path.parent_path();
  // A bare file name such as "a.sock" has no parent, and then there is no folder to prepare.
  if (!parent.empty()) {
    if (auto made = support::fs::create_private_dir(parent, 0700); !made)
      return make_error("Failed to create socket directory: {}", made.error().message());
  }
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<TovikIPCServer> server(new TovikIPCServer());
  server->socket_path_ = socket_path;
  server->quv_manager = std::make_shared<quv_manager::QUVManager>();
  server->clients = std::make_shared<ClientMap>();
  server->extension_streams = std::make_shared<ExtensionStreamMap>();
  server->extension_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  server->extension_domains = std::make_shared<ExtensionDomainMap>();
  return server;
}

// A snapshot: the maps, budgets and registry stay shared with the server, while callbacks and
// limits are copied as they are now. Changing those on the server later does not reach a context
// already made.
ConnectionContext TovikIPCServer::context() const {
  return ConnectionContext{quv_manager,           clients,
                           extension_streams,     extension_counter,
                           extension_domains,     router_callback,
                           registration_callback, unregistration_callback,
                           disconnect_callback,   connect_callback,
                           output_callback,       open_urls_callback,
                           limits,
                           line_budget_,          queue_budget_,
                           connections_};
}

std::size_t TovikIPCServer::open_connections() const {
  std::lock_guard lock(connections_->mutex);
  return connections_->open;
}

Status TovikIPCServer::listen() {
  // A second call succeeds without doing anything, so start can call this whether or not the
  // creator did.
  if (listen_fd_ >= 0) return {};
  const std::string p = socket_path_.string();
  const auto addr = support::unix_socket::address(socket_path_);
  if (!addr) return make_error("Failed to bind socket: path too long: {}", p);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error("Failed to bind socket: {}", errno_text(errno));
  // The order matters: bind creates the file with a mode that depends on the umask, and chmod
  // narrows it to the owner before listen. Until listen succeeds a connect is refused, so nobody
  // gets in under the wider mode.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(p.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // close may overwrite errno, so it is saved for the message first.
    const int err = errno;
    ::close(fd);
    return make_error("Failed to bind socket: {}", errno_text(err));
  }
  listen_fd_ = fd;
  spdlog::info("Tovik IPC server listening on: \"{}\"", p);
  return {};
}

Status TovikIPCServer::start() {
  // Both budgets are built with a limit of 0 and get their real limits here, before the first
  // connection is accepted.
  line_budget_->set_limit(limits.max_held_line_bytes);
  queue_budget_->set_limit(limits.max_queued_total_bytes);
  VELK_TRY(listen());
  const int fd = listen_fd_;

  // The callbacks are set before start and not changed afterwards: one context serves every
  // connection.
  const auto shared = std::make_shared<const ConnectionContext>(context());

  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      // A signal interrupted the wait; that is no error and is not logged.
      if (err == EINTR) continue;
      err_line("Connection error: {}", errno_text(err));
      // Out of descriptors: give the running connections a moment to free some.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // No accept error ends the loop. Without the pause above, running out of descriptors would
      // make it spin, as the waiting connection stays in the queue and accept4 fails again at
      // once.
      continue;
    }
    uid_t peer_uid = 0;
    pid_t peer_pid = 0;
    // Checked before admission, so connections of other users never take up a place in the counts.
    if (!peer_is_same_user(conn, peer_uid, peer_pid)) {
      err_line("Refused connection from uid {}: not the user of this process", peer_uid);
      ::close(conn);
      continue;
    }
    const std::uint64_t seq = admit_connection(conn, *shared, peer_pid);
    // refuse_connection has already closed the descriptor; closing it here again could hit a
    // reused one.
    if (seq == 0) continue;
    // Covers only the start of the job. Once it runs, the job itself closes the connection and
    // leaves the registry; if it never starts, the handler below does both.
    try {
      // Only the shared context travels with the job: a copy of every callback per
      // connection would land in the accept thread's arena and stay there after a burst.
      support::workers::run([conn, shared, seq, peer_pid] {
        const support::memory::ConnectionScope counted;
        // An exception that left the job would skip leave_registry, and the place of this
        // connection would stay taken.
        try {
          handle_connection(conn, *shared, seq);
        } catch (const std::exception& e) {
          err_line("Connection ended by an internal error: {}", e.what());
        }
        leave_registry(*shared->connections, seq, peer_pid);
      });
    } catch (const std::system_error& e) {
      // One connection that cannot get a thread is dropped; later ones are still served.
      err_line("Failed to start connection thread: {}", e.what());
      // Leaves the registry before the close, so that no admission can shut down a descriptor
      // number that is closed and perhaps reused.
      leave_registry(*shared->connections, seq, peer_pid);
      ::close(conn);
    }
  }
}

namespace {

// Another start of the application hands its links to this one; the run event that opens them
// runs on the shell's loop, not on this connection's thread.
void hand_over_urls(PeerStream& writer, const json& request, const ConnectionContext& ctx) {
  const json* data = member(request, "data");
  const json* urls = data != nullptr ? member(*data, "urls") : nullptr;
  std::vector<std::string> taken;
  std::string error;
  if (urls == nullptr || !urls->is_array()) {
    error = "missing field `urls`";
  } else {
    for (const json& url : *urls) {
      if (!url.is_string()) {
        // One bad entry refuses the whole list; the links collected before it are not opened. An
        // empty array is accepted and answered with a count of 0.
        error = "invalid type: `urls` holds a value that is not a string";
        break;
      }
      taken.push_back(url.get<std::string>());
    }
  }
  if (error.empty() && !ctx.open_urls_callback) error = "links cannot be opened here";
  json reply = {{"action", OPEN_URLS_ACTION}, {"domain", "system"}};
  if (error.empty()) {
    support::console::out_line("Opening {} link(s) handed over by another start", taken.size());
    reply["flow"] = "res";
    // The count is taken before the list is moved into the callback: two links give {"success":
    // true, "count": 2}.
    reply["data"] = {{"success", true}, {"count", taken.size()}};
    ctx.open_urls_callback(std::move(taken));
  } else {
    err_line("Refused links handed over: {}", error);
    reply["flow"] = "err";
    reply["data"] = {{"error", error}};
  }
  // By now the callback has the links, so a failed write is only logged and does not take them
  // back.
  if (auto st = writer.write_line(reply.dump()); !st) err_line("Write error: {}", st.error().message());
}

}  // namespace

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
    // Covers the ways out that skip the call after the first read, such as an exception thrown
    // while reading. It is declared after writer and so destroyed before it.
    ~HandshakeOver() { handshake_over(ctx, seq); }
  } handshake_guard{ctx, connection_seq};
  LineReader reader(fd, ctx.limits.max_line_bytes, ctx.line_budget);

  // What the handshake read and parsed is dropped before the message loop: a connection
  // keeps only what it serves with.
  std::string client_type;
  {
    std::string first;
    // One fixed point in time for the whole first line, not a wait that starts anew with each
    // byte.
    reader.set_deadline(std::chrono::steady_clock::now() + ctx.limits.handshake_timeout);
    const auto first_outcome = reader.read_line(first);
    // The same reader goes on to serve the message loop, where a client may be silent for as long
    // as it likes.
    reader.set_deadline(std::nullopt);
    // Done now and not left to the guard, which runs only when the connection ends: until then a
    // working client would still count as waiting and could be closed to make room.
    handshake_over(ctx, connection_seq);
    switch (first_outcome) {
      case LineReader::Outcome::Error:
        err_line("Read error on first line: {}", reader.error_text());
        writer->shutdown();
        return;
      case LineReader::Outcome::EndOfStream:
        // The peer left without sending a line, so there is nobody to answer and nothing to log.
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
      // The log gets the shortened text from parse_failure, with the length after trimming. The
      // peer gets the parser's full words, which may quote its own line back to it.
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
    // A json value that is not a string never equals these literals, so {"domain": 1} simply fails
    // the test. This branch comes before the handshake check because such a connection gets no quv
    // and no entry in the client map.
    if (domain != nullptr && action != nullptr && *domain == "system" && *action == OPEN_URLS_ACTION) {
      hand_over_urls(*writer, handshake, ctx);
      writer->finish();
      return;
    }
    // Closed without a reply, unlike a line that is not JSON.
    if (domain == nullptr || action == nullptr || *domain != "system" || *action != "handshake") {
      err_line("First message is not a handshake - ignoring connection");
      writer->shutdown();
      return;
    }

    const json* data = member(handshake, "data");
    // Without a data member the client is served as an editor of type "unknown", which passes the
    // check on names below.
    client_type = data != nullptr ? text_member_or(*data, "clientType", "unknown") : "unknown";
    // This type name is reserved: it leads to the extension path, so no editor can go by it. The
    // call stays inside the block because it needs the handshake, which therefore lives as long as
    // the extension's connection.
    if (client_type == "extension") {
      handle_extension_connection(reader, writer, handshake, ctx);
      writer->finish();
      return;
    }
  }
  // Checked before the type goes to the QUV manager and the callbacks.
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
    // Entered before the reply goes out, so that a message for this quv finds its stream as soon
    // as the client knows its name.
    auto& slot = ctx.clients->streams[quv_id];
    // An ending connection releases its quv before it removes its entry, so the id may be assigned
    // again while the old stream is still listed. The old stream is shut down and replaced.
    if (slot && slot != writer) slot->shutdown();
    slot = writer;
  }
  auto remove_entry = [&] {
    std::lock_guard lock(ctx.clients->mutex);
    auto it = ctx.clients->streams.find(quv_id);
    // Compares the stream as well as the id: a newer connection may have taken the slot, and its
    // entry must survive the end of this one.
    if (it != ctx.clients->streams.end() && it->second == writer) ctx.clients->streams.erase(it);
  };

  const Status replied = writer->write_line(
      json{{"action", "handshake"}, {"data", {{"quv", quv_id}}}, {"domain", "system"}}.dump());
  // The connect callback has not run yet, so this way out calls no disconnect callback either.
  if (!replied) {
    err_line("Write error: {}", replied.error().message());
    ctx.quv_manager->release_quv_id(quv_id);
    remove_entry();
    writer->shutdown();
    return;
  }
  if (ctx.connect_callback) ctx.connect_callback(quv_id, client_type);

  handle_tovik_messages(reader, *writer, quv_id, ctx);

  // Told while the quv still belongs to this connection; after the release it may go to another
  // client, and a late notice would hit that one.
  if (ctx.disconnect_callback) ctx.disconnect_callback(quv_id);
  ctx.quv_manager->release_quv_id(quv_id);
  remove_entry();
  writer->finish();
}

}  // namespace tovik::ipc_server
