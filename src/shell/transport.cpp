#include "shell/transport.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/commands.hpp"
#include "shell/events.hpp"
#include "shell/grants.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"

namespace shell {

namespace {

using nlohmann::json;

constexpr std::size_t MAX_BODY = 64u * 1024 * 1024;
constexpr auto STREAM_IDLE = std::chrono::seconds(15);
constexpr auto WAIT_SLICE = std::chrono::milliseconds(200);

// The front end's build marks its pages with this; each page served gets a fresh nonce in its
// place, which the policy below admits for the component kit's injected styles.
constexpr std::string_view NONCE_PLACEHOLDER = "__VELK_CSP_NONCE__";

// Extension bundles that the core hands out are evaluated from object addresses (blob:), which
// only the page's own script can make.
std::string page_policy(const std::string& nonce) {
  return "default-src 'self'; script-src 'self' blob:; style-src 'self' 'nonce-" + nonce +
         "'; img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_error(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(dump(json{{"error", text}}), "application/json");
}

bool is_ipc_path(const std::string& path) { return path == "/ipc" || path.starts_with("/ipc/"); }

std::string presented_token(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view bearer = "Bearer ";
  if (auth.size() > bearer.size() && auth.compare(0, bearer.size(), bearer) == 0) {
    return auth.substr(bearer.size());
  }
  return req.get_param_value("token");
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is no secret; the content is compared without an early exit.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct IpcServer::Impl {
  Impl(const CommandRegistry& c, EventHub& e, const assets::AssetTable& a,
       quorrel::runtime::Runtime& r, std::string t)
      : commands(c), events(e), table(a), runtime(r), token(std::move(t)) {}

  const CommandRegistry& commands;
  EventHub& events;
  const assets::AssetTable& table;
  quorrel::runtime::Runtime& runtime;
  const std::string token;
  httplib::Server http;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port.load()); }

  // The gate in front of every /ipc route. True when the request may go on.
  bool admit(const httplib::Request& req, httplib::Response& res) const {
    const std::string expected_host = "127.0.0.1:" + std::to_string(port.load());
    if (req.get_header_value("Host") != expected_host) {
      send_error(res, 403, "Forbidden host");
      return false;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) {
      send_error(res, 403, "Forbidden origin");
      return false;
    }
    if (!constant_time_equal(presented_token(req), token)) {
      send_error(res, 401, "Missing or wrong token");
      return false;
    }
    return true;
  }

  void handle_command(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    json args = json::object();
    if (!req.body.empty()) {
      auto parsed = support::json::parse(req.body);
      if (parsed.ok()) args = std::move(parsed).value();
      if (!parsed.ok() || !args.is_object()) {
        send_error(res, 400, fmt::format("The arguments of {} must be a JSON object", name));
        return;
      }
    }
    if (stopping.load()) {
      send_error(res, 503, "The application is shutting down");
      return;
    }
    // Every caller that got this far holds the launch token: it is the main window's own page.
    if (auto admitted = grants::GrantTable::built_in().admit(name, grants::Caller{});
        !admitted.ok()) {
      send_error(res, 403, admitted.error().message());
      return;
    }
    spdlog::debug("The page called {}", name);

    struct Waiter {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<CommandResult> result;
    };
    auto waiter = std::make_shared<Waiter>();
    Responder responder(name, [waiter](CommandResult result) {
      std::lock_guard lock(waiter->mutex);
      waiter->result.emplace(std::move(result));
      waiter->cv.notify_all();
    });
    if (!commands.invoke(name, std::move(args), std::move(responder), runtime)) {
      send_error(res, 404, fmt::format("Command {} not found", name));
      return;
    }
    std::unique_lock lock(waiter->mutex);
    while (!waiter->result && !stopping.load()) waiter->cv.wait_for(lock, WAIT_SLICE);
    if (!waiter->result) {
      send_error(res, 503, "The application is shutting down");
      return;
    }
    if (waiter->result->ok()) {
      res.status = 200;
      res.set_content(dump(waiter->result->value()), "application/json");
    } else {
      send_error(res, 422, waiter->result->error().message());
    }
  }

  void handle_events(httplib::Response& res) {
    auto sub = events.subscribe();
    auto greeted = std::make_shared<bool>(false);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, greeted](std::size_t, httplib::DataSink& sink) {
          if (!*greeted) {
            // Sent at once, so a client knows that it is subscribed.
            *greeted = true;
            static constexpr std::string_view hello = "retry: 2000\n\n";
            return sink.write(hello.data(), hello.size());
          }
          bool open = true;
          const auto frames =
              sub->next(std::chrono::duration_cast<std::chrono::milliseconds>(STREAM_IDLE), open);
          for (const auto& f : frames) {
            if (!sink.write(f.data(), f.size())) return false;
          }
          if (!open) {
            sink.done();
            return true;
          }
          if (frames.empty()) {
            // A comment line: finds clients that went away without closing.
            static constexpr std::string_view ping = ": keep-alive\n\n";
            return sink.write(ping.data(), ping.size());
          }
          return true;
        },
        [this, sub](bool) { events.unsubscribe(sub); });
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) {
    auto served = assets::serve(table, req.target);
    if (!served.ok()) {
      res.status = 404;
      res.set_content("Not found", "text/plain");
      return;
    }
    res.status = 200;
    if (served->key.ends_with(".html")) {
      const auto bytes = support::crypto::random_bytes(18);
      const std::string nonce = support::crypto::base64_encode(std::string(bytes.begin(), bytes.end()));
      replace_all(served->body, NONCE_PLACEHOLDER, nonce);
      res.set_header("Content-Security-Policy", page_policy(nonce));
      res.set_header("Cache-Control", "no-store");
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::move(served->body), served->mime);
  }
};

IpcServer::IpcServer(const CommandRegistry& commands, EventHub& events,
                     const assets::AssetTable& table, quorrel::runtime::Runtime& runtime,
                     std::string token)
    : impl_(std::make_unique<Impl>(commands, events, table, runtime, std::move(token))) {}

IpcServer::~IpcServer() { stop(); }

std::string IpcServer::origin() const { return impl_->origin(); }

support::Status IpcServer::start() {
  if (port_ != 0) return support::ok_status();
  auto& http = impl_->http;
  Impl* impl = impl_.get();
  // Event streams and slow commands each hold a worker while they last.
  http.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Idle keep-alive connections hold a worker until this runs out, and stopping waits for them.
  http.set_keep_alive_timeout(1);
  http.set_payload_max_length(MAX_BODY);
  http.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (!is_ipc_path(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    return impl->admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                 : httplib::Server::HandlerResponse::Handled;
  });
  http.Post(R"(/ipc/(.+))", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle_command(req, res);
  });
  http.Get("/ipc/events",
           [impl](const httplib::Request&, httplib::Response& res) { impl->handle_events(res); });
  http.Get(R"(/ipc(/.*)?)", [](const httplib::Request&, httplib::Response& res) {
    send_error(res, 404, "Not found");
  });
  http.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle_asset(req, res);
  });

  const int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) return support::Error("Could not bind the front-end server to 127.0.0.1");
  impl_->port = port;
  port_ = port;
  thread_ = std::thread([impl] {
    if (!impl->http.listen_after_bind() && !impl->stopping.load()) {
      spdlog::error("The front-end server stopped unexpectedly");
    }
    impl->finished = true;
  });
  // stop() only takes effect on a running server: wait until the accept loop is up.
  while (!http.is_running() && !impl_->finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return support::ok_status();
}

void IpcServer::stop() {
  if (stopped_.exchange(true)) return;
  impl_->stopping = true;
  impl_->events.close();
  if (thread_.joinable()) {
    impl_->http.stop();
    thread_.join();
  }
}

}  // namespace shell
