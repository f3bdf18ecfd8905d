// GitHub browser sign-in and account link: loopback callback listener and the flows.
#include "quorrel/services/api/github_link.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/number.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"
#include "support/workers.hpp"

namespace quorrel::services::api::github_link {

using support::Error;
using support::make_error;
using Clock = std::chrono::steady_clock;

namespace {

// Sends the user through a browser authorization and returns the code that comes back to a local
// HTTP server. run_browser_authorization binds the server, asks its start callback for the
// address, opens it, then sleeps in poll until an event descriptor is written. Server threads
// store the first usable callback or denial under the server's mutex before writing that
// descriptor, while a cancel writes a separate one. The expected state goes to the listener before
// the browser opens and is compared once more after the wait. Sign-in stops at the code; linking
// also posts it to the cloud.
constexpr std::string_view TIMED_OUT = "timed out waiting for the browser (5 minutes)";

Error system_error(int err) { return Error(std::strerror(err)); }

// Waits until `fd` is readable. False when the deadline passed first.
constexpr std::string_view CANCELLED = "the sign-in in the browser was cancelled";

// Event descriptors of the browser authorizations waiting now; a cancel signals each.
std::mutex cancel_mutex;
std::set<int> cancel_fds;

// One waiting authorization's cancel signal, registered for its lifetime.
class CancelSignal {
 public:
  // If eventfd fails, fd_ stays -1 and is not registered. wait_readable takes -1 as no cancel
  // descriptor, so the authorization still runs but ends only by callback, denial, deadline or a
  // poll error.
  CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) return;
    std::lock_guard lock(cancel_mutex);
    cancel_fds.insert(fd_);
  }
  ~CancelSignal() {
    if (fd_ < 0) return;
    {
      // Unregister before closing, under the lock that a cancel holds while writing. Otherwise a
      // cancel could write to a descriptor number the system had already given to something else.
      std::lock_guard lock(cancel_mutex);
      cancel_fds.erase(fd_);
    }
    ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class Wait { ready, timed_out, cancelled };

// Waits until `fd` is readable, the deadline passes or `cancel_fd` (when set) is signalled.
Result<Wait> wait_readable(int fd, Clock::time_point deadline, int cancel_fd = -1) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return Wait::timed_out;
    // Rounded up: with 0.4 ms left, truncation would give a timeout of 0 and the loop would spin
    // until the deadline, while 1 lets poll sleep.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    std::array<pollfd, 2> p{pollfd{fd, POLLIN, 0}, pollfd{cancel_fd, POLLIN, 0}};
    // The cap keeps the count within poll's int argument. A five-minute wait therefore takes
    // several rounds; a return of 0 just loops and checks the deadline again. Without a cancel
    // descriptor the count of 1 hides the second entry.
    const int rc = ::poll(p.data(), cancel_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
    // When both descriptors are readable, the cancel wins over the callback.
    if (rc > 0) return (cancel_fd >= 0 && (p[1].revents & POLLIN)) ? Wait::cancelled : Wait::ready;
    // An interrupting signal repeats the loop with the remaining time worked out afresh, so it
    // does not lengthen the wait.
    if (rc < 0 && errno != EINTR) return system_error(errno);
  }
}


std::string page(bool success) {
  const char* heading = success ? "GitHub account linked" : "Linking did not complete";
  const char* paragraph =
      success ? "You can close this tab and return to Velk Code." : "Return to Velk Code and try again.";
  // Doubled braces are fmt's escape for literal CSS braces; the two single pairs take the heading
  // and the paragraph. Both are fixed literals, so nothing from the request reaches the HTML.
  return fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velk Code</title>"
      "<style>html,body{{margin:0;height:100%;}}body{{background:#0c1116;color:#ecf0f1;"
      "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif;"
      "display:flex;align-items:center;justify-content:center;}}main{{text-align:center;}}"
      "h1{{font-weight:500;}}</style></head><body><main><h1>{}</h1><p>{}</p></main></body></html>",
      heading, paragraph);
}

}  // namespace

// ---- listener ------------------------------------------------------------------------------

// What the server's threads hand to the waiting flow: the first usable callback or denial.
struct LoopbackListener::Server {
  httplib::Server http;
  support::workers::Started serving;
  std::mutex mutex;
  // Empty until settle fills it, then left unchanged. Guarded by `mutex`, as is expected_state,
  // because request handlers run on the server's threads.
  std::optional<Result<Callback>> outcome;
  std::string expected_state;
  int done_fd = -1;  // signalled once `outcome` is set
  std::atomic<bool> ended{false};  // the serving thread has returned

  ~Server() {
    // The order matters: stopping makes the listening call return, the wait lets the serving
    // thread finish, and the descriptor goes last because a handler may still write to it in
    // settle.
    http.stop();
    serving.wait();
    if (done_fd >= 0) ::close(done_fd);
  }

  void settle(Result<Callback> result) {
    std::lock_guard lock(mutex);
    // The first result stands: a usable callback that arrives after a denial changes nothing. The
    // outcome is stored before the write below, so a flow woken by the descriptor finds it filled.
    if (outcome) return;
    outcome = std::move(result);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(done_fd, &one, sizeof one);
  }

  // Every request gets a page: the success page only for a callback carrying this attempt's
  // state. The first callback or denial ends the wait; stray requests do not.
  void answer(const httplib::Request& req, httplib::Response& res) {
    const auto callback = parse_callback_request(req.method, req.target);
    bool success = false;
    if (callback) {
      std::lock_guard lock(mutex);
      // This comparison only picks the page. A callback with another state still settles the wait,
      // and run_browser_authorization then refuses it.
      success = callback->state == expected_state;
    }
    res.status = 200;
    res.set_header("Connection", "close");
    res.set_content(page(success), "text/html; charset=utf-8");
    if (callback) {
      settle(*callback);
    } else if (req.target.find("error=access_denied") != std::string::npos) {
      // Found as a substring of the raw target. A target such as /callback?error=access_denied
      // carries no code, so the parser returned nothing for it. Other error values get the failure
      // page and the wait goes on.
      settle(Error("authorization was denied in the browser"));
    }
  }
};

Result<LoopbackListener> LoopbackListener::bind() {
  const auto failed = [](int err) {
    return Error("could not bind a loopback listener", system_error(err));
  };
  auto server = std::make_unique<Server>();
  server->done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->done_fd < 0) return failed(errno);
  // One request per connection; a browser that connects and never speaks is let go soon.
  server->http.set_keep_alive_max_count(1);
  server->http.set_read_timeout(std::chrono::seconds(2));
  // The raw pointer stays valid when the listener is moved, since only the unique_ptr changes
  // hands and the Server keeps its heap address.
  const auto handler = [s = server.get()](const httplib::Request& req, httplib::Response& res) {
    s->answer(req, res);
  };
  // httplib keeps a handler table per method, so each is registered. parse_callback_request
  // accepts GET alone, which leaves the others with the failure page unless their target reports a
  // denial.
  server->http.Get(".*", handler);
  server->http.Post(".*", handler);
  server->http.Put(".*", handler);
  server->http.Delete(".*", handler);
  server->http.Options(".*", handler);
  server->http.Patch(".*", handler);
  // A request the server could not read at all still gets the failure page.
  server->http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Connection", "close");
    res.set_content(page(false), "text/html; charset=utf-8");
  });
  // Cleared so that a bind failure which sets no errno is reported as EADDRNOTAVAIL and not as
  // some earlier, unrelated error.
  errno = 0;
  const int port = server->http.bind_to_any_port("127.0.0.1");
  if (port <= 0) return failed(errno != 0 ? errno : EADDRNOTAVAIL);
  Server* s = server.get();
  s->serving = support::workers::start("login-callback", [s] {
    s->http.listen_after_bind();
    // Lets the start-up loop in bind end even when the server returns before is_running was seen
    // as true.
    s->ended = true;
  });
  // Only a running server closes its socket on stop: wait until it runs.
  while (!s->http.is_running() && !s->ended) std::this_thread::yield();
  return LoopbackListener(std::move(server), static_cast<std::uint16_t>(port));
}

void LoopbackListener::expect_state(std::string state) {
  // After close() this does nothing. On an open listener the lock is needed, as a handler may be
  // reading the state at the same moment.
  if (!server_) return;
  std::lock_guard lock(server_->mutex);
  server_->expected_state = std::move(state);
}

LoopbackListener::LoopbackListener(std::unique_ptr<Server> server, std::uint16_t port)
    : server_(std::move(server)), port_(port) {}

// The special members are defined here because destroying a unique_ptr<Server> needs the complete
// Server type, which the header only declares.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept = default;
LoopbackListener::~LoopbackListener() = default;

// Runs ~Server, so the call blocks until the serving thread has finished. Closing twice is
// harmless, and port() still returns the old number afterwards.
void LoopbackListener::close() { server_.reset(); }

// ---- state, request parsing and pages -----------------------------------------------------

std::string random_state() { return support::ids::random_hex(24); }

std::optional<Callback> parse_callback_request(std::string_view method, std::string_view target) {
  // Query values keep a "+" and keys are taken as written, unlike the server's own query
  // parsing; the target ends at its first blank, as a word of the request line does.
  target = target.substr(0, target.find_first_of(" \t\n\r\f\v"));
  if (method != "GET" || target.empty()) return std::nullopt;

  // In "/callback?code=a&state=b" the question mark is at index 9, so the path compared is exactly
  // "/callback". "/callback/?code=a" is refused.
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos || target.substr(0, question) != "/callback") {
    return std::nullopt;
  }

  std::optional<std::string> code;
  std::optional<std::string> state;
  std::string_view query = target.substr(question + 1);
  // Each round takes the text up to the next "&", or the whole rest for the last piece. A piece
  // without "=" is a key with an empty value. A repeated key overwrites the earlier one:
  // "code=a&state=x&code=b" yields code "b".
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string value =
        eq == std::string_view::npos ? std::string() : support::url::percent_decode(piece.substr(eq + 1));
    // A value that is not valid UTF-8 refuses the whole request, even under a key that is not used
    // here.
    if (!support::utf8::is_valid(value)) return std::nullopt;
    if (key == "code") code = value;
    if (key == "state") state = value;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }

  if (!code || code->empty() || !state || state->empty()) return std::nullopt;
  return Callback{std::move(*code), std::move(*state)};
}

void cancel_browser_authorizations() {
  std::lock_guard lock(cancel_mutex);
  // Holding the lock keeps each descriptor in the set open while it is written. The signal is not
  // read back, so a cancel that comes before the flow reaches its wait still ends it.
  for (const int fd : cancel_fds) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
  }
}

Result<Callback> run_loopback_authorize(LoopbackListener& listener, std::string_view expected_state,
                                        std::chrono::milliseconds wait, int cancel_fd) {
  LoopbackListener::Server* server = listener.server_.get();
  if (server == nullptr) return Error("the loopback listener is closed");
  const auto deadline = Clock::now() + wait;
  // run_browser_authorization has already set this state; setting it here serves callers that use
  // the listener directly.
  listener.expect_state(std::string(expected_state));
  auto ready = wait_readable(server->done_fd, deadline, cancel_fd);
  if (!ready.ok()) return ready.error();
  if (*ready == Wait::timed_out) return Error(std::string(TIMED_OUT));
  if (*ready == Wait::cancelled) return Error(std::string(CANCELLED));
  std::lock_guard lock(server->mutex);
  // settle fills the outcome before signalling, so a readable done_fd means it holds a value. It
  // is returned as a copy and done_fd is not drained, so another call on the same listener would
  // get the same result at once.
  return *server->outcome;
}

// ---- cloud failures ------------------------------------------------------------------------

ApiFailure parse_api_failure(const Error& error) {
  const std::string& text = error.display();
  ApiFailure failure;

  // For `API request failed (409): {"message":"taken","reason":"in_use"}` the result is status
  // 409, message "taken" and reason "in_use".
  constexpr std::string_view prefix = "API request failed (";
  if (const auto start = text.find(prefix); start != std::string::npos) {
    const std::size_t from = start + prefix.size();
    if (const auto close = text.find(')', from); close != std::string::npos) {
      const std::string_view digits(text.data() + from, close - from);
      // Text that is no number, or one above 65535, leaves the status unset.
      if (auto status = support::number::parse_unsigned<std::uint16_t>(digits)) failure.status = *status;
    }
  }

  // Searched independently of the prefix. Without the separator the whole text is tried as JSON.
  const auto sep = text.find("): ");
  const std::string body = sep == std::string::npos ? text : text.substr(sep + 3);
  auto parsed = support::json::parse(body);
  if (parsed.ok()) {
    const nlohmann::json& value = *parsed;
    // The pointer refers into `parsed`, so it is valid only as long as that lives. A member that
    // is missing or not a string counts as absent.
    const auto text_member = [&](const char* name) -> const nlohmann::json* {
      if (!value.is_object()) return nullptr;
      auto it = value.find(name);
      return it != value.end() && it->is_string() ? &*it : nullptr;
    };
    const auto* message = text_member("message");
    // JSON without a string `message` shows the raw body; text that is not JSON shows the complete
    // error, prefix included.
    failure.message = message != nullptr ? message->get<std::string>() : body;
    if (const auto* reason = text_member("reason")) failure.reason = reason->get<std::string>();
  } else {
    failure.message = text;
  }
  return failure;
}

// ---- flows ---------------------------------------------------------------------------------

Result<AuthorizedCode> run_browser_authorization(const StartAuthorization& start, const Opener& open,
                                                 std::chrono::milliseconds wait) {
  // Registered before anything else, so a cancel at any later point ends the wait.
  const CancelSignal cancel;
  auto bound = LoopbackListener::bind();
  if (!bound.ok()) return bound.error();
  LoopbackListener listener = std::move(bound).value();

  // The same string goes to the start call and back in AuthorizedCode, because OAuth expects the
  // code exchange to repeat the redirect address used for the authorization.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener.port());
  const std::string state = random_state();
  listener.expect_state(state);

  auto url = start(redirect_uri, state);
  if (!url.ok()) return url.error();

  spdlog::info("[github-link] opening browser for authorization (listener on :{})", listener.port());
  if (!open) return Error("could not open the browser: no browser opener is available");
  if (auto opened = open(*url); !opened.ok()) {
    return make_error("could not open the browser: {}", opened.error().display());
  }

  auto callback = run_loopback_authorize(listener, state, wait, cancel.fd());
  // The callback is already a copy, so the server and its port can go before the result is judged.
  listener.close();
  if (!callback.ok()) return callback.error();
  // The listener hands over any usable callback, so this check is what ties the code to this
  // attempt.
  if (callback->state != state) {
    spdlog::warn("[github-link] state mismatch on the loopback callback — refusing");
    return Error("state mismatch: the callback did not come from this link attempt");
  }
  return AuthorizedCode{std::move(callback->code), redirect_uri};
}

Result<AuthorizedCode> run_login_flow(api::ApiService& api, const Opener& open,
                                      std::chrono::milliseconds wait) {
  // Ends with the code and redirect address; exchanging them is left to the caller. Capturing
  // `api` by reference works because the start callback runs before this call returns.
  return run_browser_authorization(
      [&api](const std::string& redirect_uri, const std::string& state) {
        return api.github_login_start(redirect_uri, state);
      },
      open, wait);
}

Result<nlohmann::json> run_link_flow(api::ApiService& api, const Opener& open,
                                     std::chrono::milliseconds wait) {
  auto authorized = run_browser_authorization(
      [&api](const std::string& redirect_uri, const std::string& state) -> Result<std::string> {
        auto reply = api.make_authenticated_request(
            "POST", "/github/link/start", nlohmann::json{{"redirectUri", redirect_uri}, {"state", state}});
        if (!reply.ok()) return reply.error();
        // The type is checked first, so a reply that is an array or plain value becomes an error
        // instead of an exception from the indexing.
        if (!reply->is_object() || !reply->contains("url") || !(*reply)["url"].is_string()) {
          return Error("link/start returned no url");
        }
        return (*reply)["url"].get<std::string>();
      },
      open, wait);
  if (!authorized.ok()) return authorized.error();

  auto reply = api.make_authenticated_request(
      "POST", "/github/link",
      nlohmann::json{{"code", authorized->code}, {"redirectUri", authorized->redirect_uri}});
  if (!reply.ok()) return reply.error();
  // Only the member's presence is checked, so a null `github` is returned as a success.
  if (!reply->is_object() || !reply->contains("github")) {
    return Error("link response carried no github object");
  }
  return (*reply)["github"];
}

}  // namespace quorrel::services::api::github_link
