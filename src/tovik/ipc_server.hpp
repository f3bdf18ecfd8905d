// Local socket server for editors and extensions: callbacks, connection maps and limits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "tovik/peer_stream.hpp"
#include "tovik/quv_manager.hpp"

// The local socket server that editors and extension processes connect to: one JSON
// message per line, the first line a handshake that tells editors from extensions.
namespace tovik::ipc_server {

// Gets the line as read and its parsed value, which it may take (a top-level array arrives
// only checked, as a discarded value).
using RouterCallback = std::function<support::Status(
    const std::string& domain, const std::string& line, nlohmann::json& message)>;
using RegistrationCallback = std::function<support::Status(const nlohmann::json& data)>;
using UnregistrationCallback = std::function<void(const std::string& extension_id)>;
using DisconnectCallback = std::function<void(const std::string& quv)>;
using ConnectCallback = std::function<void(const std::string& quv, const std::string& client_type)>;
using OutputCallback = std::function<void(const std::string& line)>;
// Addresses of the application's scheme that another start of the application hands over.
using OpenUrlsCallback = std::function<void(std::vector<std::string> urls)>;

// The first line of a connection that only hands over addresses to open, in place of a
// handshake: {"domain":"system","action":"open-urls","data":{"urls":[...]}}. Answered with one
// line, then the connection ends.
inline constexpr const char* OPEN_URLS_ACTION = "open-urls";

struct ClientMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PeerStream>> streams;
};

struct ExtensionConnection {
  std::string extension_id;
  std::shared_ptr<PeerStream> stream;
};

struct ExtensionStreamMap {
  std::mutex mutex;
  std::map<std::string, ExtensionConnection> connections;  // by connection id
};

struct ExtensionDomainMap {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> domains;  // domain -> extension ids
};

struct ServerLimits {
  // A longer line is refused with an error reply.
  std::size_t max_line_bytes = std::size_t{64} * 1024 * 1024;
  // What the unfinished lines of all connections may hold together; a line that would take
  // more is refused with an error reply.
  std::size_t max_held_line_bytes = std::size_t{128} * 1024 * 1024;
  // A peer that takes no byte for this long is dropped.
  std::chrono::milliseconds write_timeout{10000};
  // A peer whose unread lines would grow past this is dropped.
  std::size_t max_queued_bytes = PeerStream::DEFAULT_MAX_QUEUED;
  // What the unread lines of all peers may hold together; a peer whose queue would take them
  // past it is dropped.
  std::size_t max_queued_total_bytes = 4 * PeerStream::DEFAULT_MAX_QUEUED;
  // A connection without a complete handshake line after this long is closed.
  std::chrono::milliseconds handshake_timeout{10000};
  // Open connections; past it the oldest one still waiting for its handshake is closed, and
  // without such a one the new connection is refused.
  std::size_t max_connections = 512;
  // Open connections of one client process, so that one process's idle connections never
  // lock the others out; past it a new one of that process is refused.
  std::size_t max_connections_per_process = 256;
};

// The open connections, and those of them that have not sent their handshake yet.
struct ConnectionRegistry {
  std::mutex mutex;
  std::size_t open = 0;
  std::uint64_t next_seq = 1;
  std::map<std::uint64_t, int> awaiting_handshake;  // by order of arrival -> descriptor
  std::map<pid_t, std::size_t> per_process;        // open connections of each peer process
};

struct ConnectionContext {
  std::shared_ptr<quv_manager::QUVManager> quv_manager;
  std::shared_ptr<ClientMap> clients;
  std::shared_ptr<ExtensionStreamMap> extension_streams;
  std::shared_ptr<std::atomic<std::uint64_t>> extension_counter;
  std::shared_ptr<ExtensionDomainMap> extension_domains;
  RouterCallback router_callback;
  RegistrationCallback registration_callback;
  UnregistrationCallback unregistration_callback;
  DisconnectCallback disconnect_callback;
  ConnectCallback connect_callback;
  OutputCallback output_callback;
  OpenUrlsCallback open_urls_callback;
  ServerLimits limits;
  std::shared_ptr<LineBudget> line_budget;
  std::shared_ptr<LineBudget> queue_budget;
  std::shared_ptr<ConnectionRegistry> connections;
};

class TovikIPCServer {
 public:
  // Removes a stale socket file and prepares the private socket folder. A socket on which a
  // running server still answers is left alone and the creation fails.
  static support::Result<std::shared_ptr<TovikIPCServer>> create(
      const std::filesystem::path& socket_path);

  // Binds the socket (mode 0600) and listens, so that a socket that cannot be made is known
  // before the accept loop gets a thread of its own.
  support::Status listen();
  // Listens when listen() was not called, then accepts on the calling thread; returns only
  // when the socket cannot be bound.
  support::Status start();

  // Runs one accepted connection to its end (takes ownership of fd). The number is the one
  // the registry of connections gave it (0: not registered there).
  static void handle_connection(int fd, const ConnectionContext& ctx,
                                std::uint64_t connection_seq = 0);
  // The message loop of an editor client, until its connection ends.
  static void handle_tovik_messages(LineReader& reader, PeerStream& writer,
                                    const std::string& quv_id, const ConnectionContext& ctx);
  // Registration, line loop and unregistration of a socket extension.
  static void handle_extension_connection(LineReader& reader,
                                          const std::shared_ptr<PeerStream>& writer,
                                          const nlohmann::json& handshake,
                                          const ConnectionContext& ctx);

  // Writes the text to the editor named by its `quv`; a client that has gone is no error.
  support::Status route_to_tovik(const std::string& message) const;
  // The same for a caller that already knows the `quv`: the text is not read again.
  support::Status route_to_tovik_quv(const std::string& quv, const std::string& message) const;
  std::vector<std::string> get_all_client_ids() const;

  // Writes the text to every connection of exactly this extension id.
  support::Status route_to_extension(const std::string& extension_id,
                                     const std::string& message) const;
  support::Status route_to_extension_quv(const std::string& connection_id,
                                         const std::string& message) const;
  std::vector<std::string> get_extension_ids_for_domain(const std::string& domain) const;
  // Returns whether no connection of the extension remains (its domains were then dropped).
  static bool unregister_extension(const std::string& connection_id,
                                   const std::string& extension_id,
                                   ExtensionStreamMap& extension_streams,
                                   ExtensionDomainMap& extension_domains);

  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Installed by the creator before start; not changed afterwards.
  RouterCallback router_callback;
  RegistrationCallback registration_callback;
  UnregistrationCallback unregistration_callback;
  DisconnectCallback disconnect_callback;
  ConnectCallback connect_callback;
  OutputCallback output_callback;
  OpenUrlsCallback open_urls_callback;
  ServerLimits limits;

  // Shared with every connection thread.
  std::shared_ptr<quv_manager::QUVManager> quv_manager;
  std::shared_ptr<ClientMap> clients;
  std::shared_ptr<ExtensionStreamMap> extension_streams;
  std::shared_ptr<std::atomic<std::uint64_t>> extension_counter;
  std::shared_ptr<ExtensionDomainMap> extension_domains;

  // Bytes held by unfinished lines of all connections (set up by start).
  std::size_t held_line_bytes() const { return line_budget_->held(); }
  // Bytes that peers have not read yet, all peers together.
  std::size_t queued_line_bytes() const { return queue_budget_->held(); }
  std::size_t open_connections() const;

 private:
  TovikIPCServer() = default;
  ConnectionContext context() const;

  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  std::shared_ptr<LineBudget> line_budget_ = std::make_shared<LineBudget>(0);
  std::shared_ptr<LineBudget> queue_budget_ = std::make_shared<LineBudget>(0);
  std::shared_ptr<ConnectionRegistry> connections_ = std::make_shared<ConnectionRegistry>();
};

// A client type or extension id ends up in file and folder names: only [A-Za-z0-9._-].
bool is_safe_client_type(const std::string& client_type);

}  // namespace tovik::ipc_server
