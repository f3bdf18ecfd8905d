// Loopback HTTP server between the page and the core: front end, commands and events.
#pragma once

// The loopback HTTP server between the page and the core: the embedded front end, commands
// (POST /ipc/<command>) and events (GET /ipc/events, server-sent events).
//
// Every /ipc request must carry "Authorization: Bearer <credential>": the per-launch token,
// or the key a page earned with its hello (shell/transport/trust.hpp), never in the address.
// Two requests go without: POST /ipc/session/hello, which answers the core's proof, and an
// event stream opened with a ticket from POST /ipc/session/stream. The Host must be
// <host name>:<port> for every request, pages and files too (a fresh name under .localhost
// for each run), and an Origin, when sent, must be http://<host name>:<port>.
//
// Command answers: 200 with the result as JSON; 400 for a body that is not a JSON object;
// 404 for an unknown command; 422 for a rejected call; 401 without the right token; 403 for a
// foreign Host or Origin and for a shell command outside the grant table; 413 for arguments
// over the size limit; 503 while stopping. A refused request's body is never read: the
// connection is closed after the answer. A request header that does not arrive in time is
// answered 408, one that is too large 431.
// A command sent with "X-Answer: later" is answered 202 {"ticket": t} (and "X-Ticket: t") at
// once and runs on;
// its end is announced as the event "ipc:answer" {"ticket": t}, and POST /ipc/answer/<t> then
// gives its answer as above, once (202 while it runs, 404 for a ticket not open). POST
// /ipc/cancel/<t> calls it off: it is dropped if it has not begun, and its answer is not kept.
// A page names itself with "X-Page: <name>" on such commands and "page=<name>" on its event
// stream; once that page's streams have been closed for a while, its answers are dropped.
// Answers waiting to be collected are bounded in bytes: the oldest give way to an error.
// Pages are served with a content security policy that admits only this origin and no worker;
// a request for a service worker's script gets one that removes itself. Every error body is
// {"error": text}.

#include <atomic>
#include <memory>
#include <string>

#include "shell/config.hpp"
#include "support/error.hpp"
#include "support/workers.hpp"

namespace httplib {
class Server;
}

namespace shell {

namespace assets {
class AssetTable;
}
class CommandRegistry;
class EventHub;

class IpcServer {
 public:
  // Answers only requests whose Host is `host_name` with this server's port.
  IpcServer(const CommandRegistry& commands, EventHub& events, const assets::AssetTable& assets,
            std::string token, std::string host_name, TransportLimits limits = {});
  ~IpcServer();
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Binds 127.0.0.1 on `preferred_port` when it is free, else on any free port, and starts
  // serving on a kept thread.
  support::Status start(int preferred_port = 0);
  // Serves on a listening loopback socket that is already bound (handed over by the run before
  // a restart); takes it over.
  support::Status start_on(int listening_fd);
  // A second descriptor of the listening socket, which stays bound after stop() while it is
  // open; -1 before start() or when none can be made.
  int duplicate_listener() const;
  // Ends the event streams, refuses waiting commands and waits for the server. Idempotent.
  void stop();

  int port() const { return port_; }
  // "http://<host name>:<port>"
  std::string origin() const;

 private:
  support::Status serve_from(int preferred_port, int listening_fd);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  support::workers::Started served_;
  std::atomic<bool> stopped_{false};
};

// True when a listener could be bound on 127.0.0.1:`port` now.
bool loopback_port_free(int port);

// True when both texts are equal, in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace shell
