// Loopback HTTP server for the page: the gate (token, host, origin, framing), the routes, commands answered at once.
#include "shell/transport.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "shell/assets.hpp"
#include "shell/commands.hpp"
#include "shell/events.hpp"
#include "shell/grants.hpp"
#include "shell/transport/event_stream.hpp"
#include "shell/transport/front.hpp"
#include "shell/transport/http.hpp"
#include "shell/transport/pages.hpp"
#include "shell/transport/tickets.hpp"
#include "shell/transport/trust.hpp"
#include "support/caller.hpp"
#include "support/failure_kind.hpp"
#include "support/json.hpp"

namespace shell {

namespace {

using nlohmann::json;

constexpr auto COMMAND_WAIT_SLICE = std::chrono::milliseconds(200);
// The hello is the one /ipc request anyone may send: its body stays small.
constexpr std::uint64_t HELLO_MAX_BYTES = 1024;
constexpr std::string_view HELLO_PATH = "/ipc/session/hello";
constexpr std::string_view EVENTS_PATH = "/ipc/events";

}  // namespace

bool loopback_port_free(int port) {
  const int fd = port > 0 && port <= 65535 ? transport::loopback_listener(port) : -1;
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is no secret; the content is compared without an early exit.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct IpcServer::Impl {
  Impl(const CommandRegistry& c, EventHub& e, const assets::AssetTable& a, std::string t, std::string h,
       const TransportLimits& l)
      : commands(c), events(e), table(a), trust(std::move(t)), host_name(std::move(h)), limits(l), http(l) {}

  const CommandRegistry& commands;
  EventHub& events;
  const assets::AssetTable& table;
  transport::Trust trust;
  const std::string host_name;
  const TransportLimits limits;
  transport::Front http;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  // Commands whose answer the page collects later (see handle_command).
  std::shared_ptr<transport::Tickets> tickets = std::make_shared<transport::Tickets>(limits);

  std::string host() const { return host_name + ":" + std::to_string(port.load()); }
  std::string origin() const { return "http://" + host(); }
  // A name under .localhost is this run's own (see AppConfig::host_name).
  bool own_address() const { return host_name.ends_with(".localhost"); }

  // Every request, a page's or a file's too, names this run's own address: a page of another
  // address (a name that resolves here by rebinding, or an earlier run's) gets nothing.
  bool own_host(const httplib::Request& req, httplib::Response& res) const {
    if (req.get_header_value("Host") == host()) return true;
    transport::send_error(res, 403, "Forbidden host");
    return false;
  }

  // The gate in front of every /ipc route. True when the request may go on.
  bool admit(const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) {
      transport::send_error(res, 403, "Forbidden origin");
      return false;
    }
    // The hello asks for nothing but the core's proof; an event stream opened by a browser
    // cannot send a header and comes with a ticket instead.
    if (req.path == HELLO_PATH) return true;
    if (req.path == EVENTS_PATH && req.has_param("ticket") &&
        trust.take_stream_ticket(req.get_param_value("ticket"))) {
      return true;
    }
    if (!trust.admits(host(), transport::presented_token(req))) {
      transport::send_error(res, 401, "Missing or wrong token");
      return false;
    }
    return true;
  }

  void handle_hello(const httplib::Request& req, httplib::Response& res) {
    auto parsed = support::json::parse(req.body);
    const json asked = parsed.ok() ? std::move(parsed).value() : json();
    const auto nonce = asked.is_object() ? asked.find("nonce") : asked.end();
    std::optional<transport::Trust::Hello> hello;
    if (nonce != asked.end() && nonce->is_string()) hello = trust.hello(host(), nonce->get<std::string>());
    if (!hello) {
      transport::send_error(res, 400, "A hello carries {\"nonce\": 32 to 128 lower-case hex digits}");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(transport::dump(json{{"nonce", hello->nonce}, {"proof", hello->proof}}), "application/json");
  }

  void handle_command(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    json args = json::object();
    if (!req.body.empty()) {
      auto parsed = support::json::parse(req.body);
      if (parsed.ok()) args = std::move(parsed).value();
      if (!parsed.ok() || !args.is_object()) {
        transport::send_error(res, 400, fmt::format("The arguments of {} must be a JSON object", name));
        return;
      }
    }
    if (stopping.load()) {
      transport::send_error(res, 503, "The application is shutting down");
      return;
    }
    // Every caller that got this far holds the launch token, or a key only it could derive: it
    // is the main window's own page.
    if (auto admitted = grants::GrantTable::built_in().admit(name, grants::Caller{});
        !admitted.ok()) {
      transport::send_error(res, 403, admitted.error().message());
      return;
    }
    spdlog::debug("The page called {}", name);
    auto command = commands.find(name);
    if (!command) {
      transport::send_error(res, 404, fmt::format("Command {} not found", name));
      return;
    }
    if (req.get_header_value("X-Answer") == "later") {
      transport::start_later(tickets, std::move(command), events, std::move(args),
                             transport::page_of(req.get_header_value("X-Page")), res);
      return;
    }

    struct Waiter {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<CommandResult> result;
    };
    auto waiter = std::make_shared<Waiter>();
    // A page that stopped waiting (aborted, timed out, closed) is not served.
    support::caller::Watch watch(
        [fd = transport::Front::serving_fd()] { return support::caller::socket_closed(fd, true); });
    Responder responder(name, [waiter](CommandResult result) {
      std::lock_guard lock(waiter->mutex);
      waiter->result.emplace(std::move(result));
      waiter->cv.notify_all();
    });
    commands.deliver(std::move(command), std::move(args), std::move(responder));
    std::unique_lock lock(waiter->mutex);
    while (!waiter->result && !stopping.load()) waiter->cv.wait_for(lock, COMMAND_WAIT_SLICE);
    if (!waiter->result) {
      transport::send_error(res, 503, "The application is shutting down");
      return;
    }
    write_result(*waiter->result, res);
  }

  static void write_result(const CommandResult& result, httplib::Response& res) {
    if (result.ok()) {
      res.status = 200;
      res.set_content(transport::dump(result.value()), "application/json");
    } else {
      // What kind of failure it was, when the page tells it apart.
      json body{{"error", result.error().message()}};
      if (const std::string_view kind = support::failure_kind(result.error()); !kind.empty()) body["errorKind"] = kind;
      res.status = 422;
      res.set_content(transport::dump(body), "application/json");
    }
  }
};

IpcServer::IpcServer(const CommandRegistry& commands, EventHub& events,
                     const assets::AssetTable& table, std::string token, std::string host_name,
                     TransportLimits limits)
    : impl_(std::make_unique<Impl>(commands, events, table, std::move(token), std::move(host_name), limits)) {}

IpcServer::~IpcServer() { stop(); }

std::string IpcServer::origin() const { return impl_->origin(); }

support::Status IpcServer::start(int preferred_port) { return serve_from(preferred_port, -1); }

support::Status IpcServer::start_on(int listening_fd) { return serve_from(0, listening_fd); }

int IpcServer::duplicate_listener() const {
  const int fd = port_ != 0 ? impl_->http.listener() : -1;
  return fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
}

support::Status IpcServer::serve_from(int preferred_port, int listening_fd) {
  if (port_ != 0) {
    if (listening_fd >= 0) ::close(listening_fd);
    return support::ok_status();
  }
  auto& http = impl_->http;
  Impl* impl = impl_.get();
  http.set_payload_max_length(impl->limits.max_body_bytes);
  // Runs on the header alone, before any byte of the body is read.
  const auto gate = [impl](const httplib::Request& req, httplib::Response& res) {
    if (auto unclear = transport::unclear_framing(req)) {
      transport::send_error(res, 400, *unclear);
      transport::Front::close_after(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!impl->own_host(req, res)) {
      transport::Front::close_after(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool has_body = req.has_header("Transfer-Encoding") ||
                          (req.has_header("Content-Length") &&
                           req.get_header_value("Content-Length") != "0");
    if (!transport::is_ipc_path(req.path)) {
      // A service worker that another program registered on this address while the core was
      // down is replaced, at its next update, by one that removes itself.
      if (req.get_header_value("Service-Worker") == "script") {
        transport::serve_worker_removal(res);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!has_body) return httplib::Server::HandlerResponse::Unhandled;
      // Only commands take a body, and only from the page.
      transport::send_error(res, 405, "Only commands carry a request body");
      transport::Front::close_after(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!impl->admit(req, res)) {
      transport::Front::close_after(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    std::uint64_t length = 0;
    const std::string declared = req.get_header_value("Content-Length");
    const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    (void)end;
    const std::uint64_t most = req.path == HELLO_PATH ? HELLO_MAX_BYTES : impl->limits.max_body_bytes;
    if ((ec == std::errc() && length > most) || (req.path == HELLO_PATH && req.has_header("Transfer-Encoding"))) {
      transport::send_error(res, 413, fmt::format("The request body is larger than the limit of {} bytes", most));
      transport::Front::close_after(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  };
  http.set_pre_routing_handler(gate);
  // A client that asks before sending its body gets the refusal instead of the go-ahead.
  http.set_expect_100_continue_handler([gate](const httplib::Request& req, httplib::Response& res) {
    return gate(req, res) == httplib::Server::HandlerResponse::Handled ? res.status : 100;
  });
  // Answers that the library makes itself (a body over the limit, a malformed request) get
  // the same error body as ours.
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    // After a request it could not read, the connection's bytes no longer say where the next
    // request begins.
    if (res.status == 400) transport::Front::close_after(res);
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    transport::send_error(res, res.status, transport::failure_text(res.status));
    return httplib::Server::HandlerResponse::Handled;
  }));
  // Before the commands' route: no command name holds a slash.
  http.Post(std::string(HELLO_PATH), [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle_hello(req, res);
  });
  http.Post("/ipc/session/stream", [impl](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(transport::dump(json{{"ticket", impl->trust.stream_ticket()}}), "application/json");
  });
  http.Post(R"(/ipc/answer/([0-9a-f]{1,64}))", [impl](const httplib::Request& req, httplib::Response& res) {
    transport::answer_ticket(*impl->tickets, req.matches[1], res);
  });
  http.Post(R"(/ipc/cancel/([0-9a-f]{1,64}))", [impl](const httplib::Request& req, httplib::Response& res) {
    transport::cancel_ticket(*impl->tickets, req.matches[1], res);
  });
  http.Post(R"(/ipc/(.+))", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle_command(req, res);
  });
  http.Get(std::string(EVENTS_PATH), [impl](const httplib::Request& req, httplib::Response& res) {
    transport::serve_events(impl->events, impl->tickets, impl->limits, req, res);
  });
  http.Get(R"(/ipc(/.*)?)", [](const httplib::Request&, httplib::Response& res) {
    transport::send_error(res, 404, "Not found");
  });
  http.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    transport::serve_asset(impl->table, req, res, impl->own_address());
  });

  const int port = listening_fd >= 0 ? http.adopt_listener(listening_fd) : http.bind_loopback(preferred_port);
  if (port <= 0) return support::Error("Could not bind the front-end server to 127.0.0.1");
  impl_->port = port;
  port_ = port;
  served_ = support::workers::start("front-end", [impl] {
    impl->http.serve();
    impl->finished = true;
  });
  return support::ok_status();
}

void IpcServer::stop() {
  if (stopped_.exchange(true)) return;
  impl_->stopping = true;
  impl_->events.close();
  if (served_) {
    impl_->http.stop();
    served_.wait();
  }
  impl_->tickets->close();
}

}  // namespace shell
