// The front-end server: httplib's parsing, routing and answers over connections of our own, headers read by one poller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "shell/config.hpp"
#include "shell/transport/connections.hpp"

namespace shell::transport {

// Request headers are read by one poller thread within a deadline, so a slow or silent peer
// holds no worker, and a refused request's body is never read.
class Front : public httplib::Server {
 public:
  explicit Front(const TransportLimits& limits) : limits_(limits) {}
  ~Front() override;

  // Binds 127.0.0.1 on `preferred` when it is free, else on a free port; returns the port, or 0.
  int bind_loopback(int preferred);
  // Serves on `fd`, a listening socket already bound to loopback; returns its port, or 0 (the
  // descriptor is then closed).
  int adopt_listener(int fd);
  // The listening socket; -1 before a bind.
  int listener() const { return listen_fd_; }

  // Runs the poller until stop(); then waits for the workers.
  void serve();

  void stop();

  // The answer being written refuses the request: the connection ends after it, and the
  // request's body is never read.
  static void close_after(httplib::Response& res);

  // The socket of the request this worker serves, or -1 off a worker.
  static int serving_fd();

 private:
  bool process_and_close_socket(socket_t sock) override;

  void wake();
  bool stopped();
  void forget(Connection& c);
  void poll_loop();
  void accept_all();
  bool make_room_for(const std::string& client);
  void read_ready(std::map<std::uint64_t, std::unique_ptr<Connection>>::iterator it);
  void expire(Clock::time_point now);
  void take_returned();
  void dispatch(std::unique_ptr<Connection> c);
  void serve_one(std::unique_ptr<Connection> c);

  const TransportLimits limits_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  PeerOwners owners_;  // poller only
  CapNotices cap_notices_;  // poller only
  std::unique_ptr<httplib::ThreadPool> pool_;
  // Poller only.
  std::map<std::uint64_t, std::unique_ptr<Connection>> waiting_;
  std::uint64_t next_seq_ = 1;
  // Shared with the workers.
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::unique_ptr<Connection>> returned_;
  std::map<std::string, std::size_t> per_client_;
};

}  // namespace shell::transport
