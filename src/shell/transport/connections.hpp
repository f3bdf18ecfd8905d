// The front-end server's connections: the socket as httplib reads it, whose they are, and the log of those over a user's cap.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace shell::transport {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
constexpr std::size_t READ_CHUNK = 16 * 1024;
// Per wait for the next bytes of a body, or for room to write an answer.
constexpr int IO_TIMEOUT_MS = 5000;

// One accepted connection. Between requests it waits in the poller (no worker); a worker
// takes it once a whole request header is in `buffer`.
struct Connection {
  int fd = -1;
  std::string client;
  std::uint64_t seq = 0;
  std::string buffer;  // read, not yet served
  std::size_t served = 0;
  Clock::time_point deadline;
  bool idle = false;          // kept alive, nothing of the next request yet
  bool close_after = false;  // the answer refused the request: its body stays unread
};

bool header_complete(const std::string& buffer);

// True when `fd` is ready for `events` (or hung up) within `timeout_ms`.
bool wait_for(int fd, short events, int timeout_ms);

// A short answer written straight to a connection that no worker serves.
void send_raw_error(int fd, int status, std::string_view reason, const std::string& text);

// Who is at the other end of loopback connections: the owner of the peer's socket, asked of
// the kernel by its exact address pair (one hash lookup, whatever the number of sockets, where
// reading the whole socket table grew with every connection a flood left behind).
class PeerOwners {
 public:
  PeerOwners();
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // "uid <n>", else "address <ip>", else "unknown peer".
  std::string client_of(int fd);

 private:
  // The owner of the TCP socket bound to `local` and connected to `remote`.
  std::optional<std::uint32_t> owner(const sockaddr_in& local, const sockaddr_in& remote);

  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// httplib's view of a connection: first the bytes already read, then the socket.
class ConnectionStream : public httplib::Stream {
 public:
  explicit ConnectionStream(Connection& connection) : c_(connection) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return c_.fd; }

  // What was read beyond this request belongs to the next one.
  void keep_rest() { c_.buffer.erase(0, pos_); }

 private:
  Connection& c_;
  std::size_t pos_ = 0;
};

// The log's account of connections over a user's cap. Anyone on the machine may connect
// without a token, so a connect-and-close loop would otherwise write a line per connection:
// the first one of a burst is logged, the rest are counted and summed up once per window.
// Used by the poller only.
class CapNotices {
 public:
  static constexpr auto WINDOW = std::chrono::seconds(60);

  void displaced(const std::string& client, std::size_t cap, Clock::time_point now);
  void refused(const std::string& client, std::size_t cap, Clock::time_point now);

  // When the poller must wake for the summary, if one is due.
  std::optional<Clock::time_point> due() const { return burst_ ? std::optional(ends_) : std::nullopt; }

  // Sums up the window that ended; a quiet window ends the burst.
  void flush(std::size_t cap, Clock::time_point now);

 private:
  // True when this notice starts a burst and is logged itself.
  bool open_burst(Clock::time_point now);

  bool burst_ = false;
  Clock::time_point ends_{};
  std::size_t displaced_ = 0;
  std::size_t refused_ = 0;
  std::string last_;
};

}  // namespace shell::transport
