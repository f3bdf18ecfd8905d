// Browser round trip of GitHub sign-in and account link via a loopback listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}

// The browser round trip of a GitHub sign-in or account link: a one-shot listener on the
// loopback interface receives the browser's callback with the authorization code.
namespace quorrel::services::api::github_link {

using support::Result;

// How long a flow waits for the browser to come back.
inline constexpr std::chrono::milliseconds CALLBACK_WAIT = std::chrono::minutes(5);

// A usable callback: both values present and non-empty.
struct Callback {
  std::string code;
  std::string state;

  bool operator==(const Callback&) const = default;
};

// A failed cloud call taken apart for the front end.
struct ApiFailure {
  std::optional<std::uint16_t> status;
  std::string message;
  std::optional<std::string> reason;

  bool operator==(const ApiFailure&) const = default;
};

// What a finished browser authorization hands to the exchange.
struct AuthorizedCode {
  std::string code;
  std::string redirect_uri;
};

// A small HTTP server on 127.0.0.1 that receives the browser's callback; it stops when the
// object goes (or by close()).
class LoopbackListener {
 public:
  // Binds 127.0.0.1 on a port the system picks. Fails with "could not bind a loopback
  // listener" and the system's error as the cause.
  static Result<LoopbackListener> bind();

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  bool is_open() const { return server_ != nullptr; }
  void close();
  // The state whose callback gets the success page; set before the browser is sent off, since
  // it may come back before the wait begins.
  void expect_state(std::string state);

 private:
  struct Server;
  friend Result<Callback> run_loopback_authorize(LoopbackListener&, std::string_view,
                                                 std::chrono::milliseconds, int);
  LoopbackListener(std::unique_ptr<Server> server, std::uint16_t port);
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

// 24 bytes of the secure random source as 48 lower-case hexadecimal digits.
std::string random_state();

// The callback in a browser request's method and raw target as the HTTP server read them
// ("GET", "/callback?code=…&state=…"), or nothing when the request is no usable callback.
std::optional<Callback> parse_callback_request(std::string_view method, std::string_view target);

// Serves browser requests on the listener until one carries a usable callback (returned;
// the caller still compares its state), the browser reports a denial, or `wait` runs out
// ("timed out waiting for the browser (5 minutes)"). Every request is answered with a page
// (always status 200): the success page only for a callback carrying `expected_state`, the
// failure page for anything else.
// A signalled `cancel_fd` ends the wait with "the sign-in in the browser was cancelled".
Result<Callback> run_loopback_authorize(LoopbackListener& listener, std::string_view expected_state,
                                        std::chrono::milliseconds wait = CALLBACK_WAIT, int cancel_fd = -1);

// Ends every browser authorization that is waiting now (the user closed the browser tab and
// pressed Cancel); later ones are not affected.
void cancel_browser_authorizations();

// Reads an error of a cloud call: the status of "API request failed (NNN): body" and the
// `message` and `reason` of a JSON body. Never fails.
ApiFailure parse_api_failure(const support::Error& error);

// Asks the cloud for the authorization address that returns to (redirectUri, state).
using StartAuthorization =
    std::function<Result<std::string>(const std::string& redirect_uri, const std::string& state)>;
// Opens an address in the user's browser.
using Opener = std::function<support::Status(const std::string& url)>;

// The browser authorization shared by sign-in and account link: listener, state, start,
// browser, wait, state check. The listener is closed on every path before this returns.
Result<AuthorizedCode> run_browser_authorization(const StartAuthorization& start,
                                                 const Opener& open,
                                                 std::chrono::milliseconds wait = CALLBACK_WAIT);

// The sign-in's authorization: its start is the unauthenticated "/auth/github/start".
Result<AuthorizedCode> run_login_flow(api::ApiService& api, const Opener& open,
                                      std::chrono::milliseconds wait = CALLBACK_WAIT);

// Links a GitHub account to the signed-in user; the cloud's `github` member (any JSON value).
Result<nlohmann::json> run_link_flow(api::ApiService& api, const Opener& open,
                                     std::chrono::milliseconds wait = CALLBACK_WAIT);

}  // namespace quorrel::services::api::github_link
