// Cloud client core: authenticated calls, token refresh and retry, stored sign-in.
#include "quorrel/services/api/api_service.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "quorrel/config.hpp"
#include "quorrel/services/api/prompt_verify.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/turn.hpp"
#include "version.hpp"

namespace quorrel::services::api {

using support::make_error;

struct ApiService::Core {
  support::http::Client client;
  std::string base_url;
  std::shared_ptr<SharedAuthState> auth_state = std::make_shared<SharedAuthState>();
  std::mutex callback_mu;
  SwarmAuthCallback swarm_auth_callback;
  std::atomic<bool> tokens_changed{false};
  std::atomic<bool> refresh_in_progress{false};
  // Refreshed tokens that could not be saved yet; saved again before the next call.
  std::atomic<bool> tokens_unsaved{false};
  // A refresh gave a token that this machine's clock already counts as expired: the clock is
  // ahead, so expiry is left to the cloud's refusals instead of refreshing before every call.
  std::atomic<bool> clock_ahead{false};
  std::shared_ptr<StorageCache> storage;
  support::Broadcast<AuthEvent> auth_events{AUTH_EVENT_CAPACITY};
  SwarmAuthGates swarm_gates;

  std::string prompt_key_hex;
  std::chrono::milliseconds swarm_auth_timeout;
  std::function<void(std::function<void()>)> spawn_background;
  std::function<std::chrono::system_clock::time_point()> now;

  // One refresh at a time; callers arriving during one wait for it and share its outcome.
  std::mutex flight_mu;
  std::condition_variable flight_cv;
  bool flight_running = false;
  std::uint64_t flight_seq = 0;
  RefreshOutcome last_outcome;
  std::atomic<std::uint64_t> signed_out_flight{0};
  std::atomic<bool> forced_out_pending{false};

  // Who is signed in changed; see sign_in_generation() and session_generation().
  mutable std::mutex sign_in_mu;
  mutable std::condition_variable_any sign_in_cv;
  std::uint64_t sign_in_generation = 0;
  std::uint64_t session_generation = 0;

  // Changes who is signed in and counts it in one step, so that a reader of both (see
  // sign_in_state()) never pairs the new sign-in with the old count.
  template <typename F>
  void change_sign_in(F&& change) {
    {
      std::lock_guard lock(sign_in_mu);
      const auto user_id = [](const AuthState& s) { return s.user ? std::optional<std::string>(s.user->id) : std::nullopt; };
      const auto before = auth_state->with(user_id);
      auth_state->with(std::forward<F>(change));
      ++sign_in_generation;
      if (auth_state->with(user_id) != before) ++session_generation;
    }
    sign_in_cv.notify_all();
  }

  Core(support::http::ClientOptions client_options, std::string base)
      : client(std::move(client_options)), base_url(std::move(base)) {}
};

static Result<Tokens> tokens_for_call(ApiService::Core& core) {
  std::lock_guard lock(core.sign_in_mu);
  auto tokens = core.auth_state->with([](const AuthState& s) { return s.tokens; });
  if (!tokens) return support::Error(support::ErrorKind::unauthorized, "Not authenticated");
  if (auto bound = SignInBinding::bound(core.auth_state.get()); bound && *bound != core.session_generation) {
    return sign_in_changed_error();
  }
  return std::move(*tokens);
}

namespace {

support::http::ClientOptions client_options() {
  support::http::ClientOptions o;
  o.default_headers = {{"X-Velk-OS", "linux"}, {"X-Velk-Version", velk::kVersion}};
  o.keepalive = std::chrono::seconds(30);
  o.timeout = config::api_call_timeout();
  return o;
}

bool is_visible_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
}

// A refusal that a fresh access token may mend. Its kind cannot tell a 403 "Please
// authenticate" (sign in again) from a 403 refusing the request itself, so beside a 401 the
// cloud service's own words decide.
bool is_auth_refusal(const support::Error& error) {
  auto status = refusal_status(error);
  if (!status) return false;
  return *status == 401 || error.contains("Please authenticate");
}

std::optional<Tokens> copy_tokens(const SharedAuthState& state) {
  return state.with([](const AuthState& s) { return s.tokens; });
}

thread_local const SignInBinding* t_sign_in_binding = nullptr;

}  // namespace

SignInBinding::SignInBinding(const ApiService& api, std::uint64_t generation)
    : core_(api.auth_state().get()), generation_(generation), previous_(t_sign_in_binding) {
  t_sign_in_binding = this;
}

SignInBinding::~SignInBinding() { t_sign_in_binding = previous_; }

std::optional<std::uint64_t> SignInBinding::bound(const void* core) {
  for (const SignInBinding* b = t_sign_in_binding; b != nullptr; b = b->previous_) {
    if (b->core_ == core) return b->generation_;
  }
  return std::nullopt;
}

support::Error sign_in_changed_error() {
  return support::Error(
      "The signed-in user changed while this work was under way; it is not sent under the new sign-in");
}


support::http::Request api_request(std::string_view base_url, std::string_view method,
                                   std::string_view path, std::optional<std::string_view> bearer) {
  support::http::Request req;
  req.method = std::string(method);
  req.url = std::string(base_url) + std::string(path);
  if (bearer) req.headers.emplace_back("Authorization", "Bearer " + std::string(*bearer));
  return req;
}

namespace {
// A "." or ".." segment in the path part: resolved by any client or proxy on the way, it would
// send the call to another resource than the route named. Routes check their ids; this is the
// last guard for every call.
std::optional<support::Error> dot_segment_refusal(std::string_view path) {
  std::string_view rest = path.substr(0, path.find_first_of("?#"));
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") {
      return support::make_error("Refused cloud path {}: it holds a dot segment", support::text::debug_quote(path));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::nullopt;
}
}  // namespace

std::optional<long> refusal_status(const support::Error& error) { return error.http_status(); }

support::Error api_refusal(long status, std::string_view body) {
  support::Error error = support::http::refusal_error(status, fmt::format("API request failed ({}): {}", status, body));
  if (body.find("Please authenticate") != std::string_view::npos) {
    error = std::move(error).with_kind(support::ErrorKind::unauthorized);
  }
  return error;
}

ApiService::ApiService(std::shared_ptr<StorageCache> storage, ApiServiceOptions options) {
  std::string base = options.base_url ? *options.base_url : config::Config::make_default().api_url;
  core_ = std::make_shared<Core>(client_options(), std::move(base));
  core_->storage = std::move(storage);
  core_->prompt_key_hex = options.prompt_signing_key_hex
                              ? *options.prompt_signing_key_hex
                              : prompt_verify::configured_public_key_hex();
  core_->swarm_auth_timeout = options.swarm_auth_timeout;
  core_->spawn_background = std::move(options.spawn_background);
  if (!core_->spawn_background) {
    core_->spawn_background = [](std::function<void()> work) {
      std::thread(std::move(work)).detach();
    };
  }
  core_->now = std::move(options.now);
  if (!core_->now) core_->now = [] { return std::chrono::system_clock::now(); };
}

ApiService::~ApiService() = default;

std::shared_ptr<ApiService> ApiService::create(std::shared_ptr<StorageCache> storage,
                                               ApiServiceOptions options) {
  return std::make_shared<ApiService>(std::move(storage), std::move(options));
}

const std::string& ApiService::base_url() const { return core_->base_url; }
const std::string& ApiService::prompt_signing_key_hex() const { return core_->prompt_key_hex; }
const support::http::Client& ApiService::client() const { return core_->client; }
const std::shared_ptr<StorageCache>& ApiService::storage() const { return core_->storage; }
std::shared_ptr<SharedAuthState> ApiService::auth_state() const { return core_->auth_state; }

// ---- single attempts ---------------------------------------------------------------------

Result<AttemptReply> ApiService::try_authenticated_request(std::string_view method,
                                                           std::string_view path,
                                                           const std::optional<nlohmann::json>& body) {
  if (auto refused = dot_segment_refusal(path)) return *refused;
  auto tokens = tokens_for_call(*core_);
  if (!tokens.ok()) return tokens.error();

  support::http::Request req = api_request(core_->base_url, method, path, tokens->access.token);
  if (body) support::http::set_json_body(req, *body);

  auto res = core_->client.send(req);
  if (!res.ok()) return res.error();

  spdlog::debug("API: Response status: {} for endpoint: {}", res->status_text(), path);
  if (auto ct = res->header("content-type")) spdlog::debug("API: Content-Type: \"{}\"", *ct);

  std::optional<AuthChallenge> challenge;
  if (res->status == 202) {
    spdlog::info("API: Received 202 Accepted - Swarm authorization challenge");
    if (auto link = res->header("link"); link && is_visible_header_text(*link)) {
      spdlog::info("API: Link header: {}", *link);
      challenge = parse_link_header(*link);
      if (!challenge) {
        spdlog::warn("API: Failed to parse Link header for swarm auth");
      } else {
        spdlog::info("API: Parsed auth challenge for origin: {}", challenge->origin);
        spdlog::info("API: Auth commits: {} challenges", challenge->commits.size());
      }
    }
  }

  if (!res->is_success()) return api_refusal(res->status, res->body);

  spdlog::info("API: Status is success");
  auto value = support::json::parse(res->body);
  if (!value.ok()) return support::Error("error decoding response body", value.error());
  return AttemptReply{std::move(value).value(), std::move(challenge)};
}

Result<std::string> ApiService::try_authenticated_text_request(std::string_view method,
                                                               std::string_view path) {
  if (auto refused = dot_segment_refusal(path)) return *refused;
  auto tokens = tokens_for_call(*core_);
  if (!tokens.ok()) return tokens.error();

  support::http::Request req = api_request(core_->base_url, method, path, tokens->access.token);

  auto res = core_->client.send(req);
  if (!res.ok()) return res.error();
  spdlog::debug("API: Response status: {} for endpoint: {}", res->status_text(), path);
  if (!res->is_success()) return api_refusal(res->status, res->body);
  return std::move(res->body);
}

// ---- token expiry and state --------------------------------------------------------------

bool ApiService::is_token_expired(const TokenInfo& token) {
  return is_token_expired(token, std::chrono::system_clock::now());
}

bool ApiService::is_token_expired(const TokenInfo& token, std::chrono::system_clock::time_point now) {
  auto expires = support::time::parse_rfc3339(token.expires);
  if (!expires.ok()) {
    spdlog::warn("Failed to parse token expiration: {}", token.expires);
    return true;
  }
  return *expires - now < std::chrono::seconds(300);
}

bool ApiService::is_authenticated() const {
  return core_->auth_state->with([](const AuthState& s) { return s.tokens && s.user; });
}

std::optional<Tokens> ApiService::get_tokens() const { return copy_tokens(*core_->auth_state); }

std::optional<User> ApiService::get_user() const {
  return core_->auth_state->with([](const AuthState& s) { return s.user; });
}

void ApiService::set_auth(AuthResponse response) {
  core_->change_sign_in([&](AuthState& s) { s.set_auth(std::move(response)); });
}

void ApiService::clear_auth() {
  core_->change_sign_in([](AuthState& s) {
    s.tokens.reset();
    s.user.reset();
  });
}

bool ApiService::tokens_changed() const { return core_->tokens_changed.load(); }
void ApiService::set_tokens_changed(bool value) { core_->tokens_changed.store(value); }
bool ApiService::take_tokens_changed() { return core_->tokens_changed.exchange(false); }

std::uint64_t ApiService::sign_in_generation() const {
  std::lock_guard lock(core_->sign_in_mu);
  return core_->sign_in_generation;
}

ApiService::SignInState ApiService::sign_in_state() const {
  std::lock_guard lock(core_->sign_in_mu);
  return SignInState{core_->sign_in_generation, is_authenticated()};
}

std::uint64_t ApiService::session_generation() const {
  std::lock_guard lock(core_->sign_in_mu);
  return core_->session_generation;
}

std::uint64_t ApiService::working_generation() const {
  if (auto bound = SignInBinding::bound(core_->auth_state.get())) return *bound;
  return session_generation();
}

bool ApiService::working_sign_in_current() const {
  auto bound = SignInBinding::bound(core_->auth_state.get());
  return !bound || *bound == session_generation();
}

bool ApiService::wait_for_sign_in_change(std::uint64_t seen, const std::stop_token& stop,
                                         std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(core_->sign_in_mu);
  return core_->sign_in_cv.wait_for(lock, stop, timeout,
                                    [&] { return core_->sign_in_generation != seen; });
}
bool ApiService::refresh_in_progress() const { return core_->refresh_in_progress.load(); }

support::Broadcast<AuthEvent>::Receiver ApiService::subscribe_auth_events() {
  return core_->auth_events.subscribe();
}

void ApiService::set_swarm_auth_callback(SwarmAuthCallback callback) {
  std::lock_guard lock(core_->callback_mu);
  core_->swarm_auth_callback = std::move(callback);
}

SwarmAuthGates& ApiService::swarm_gates() { return core_->swarm_gates; }

// ---- refresh -----------------------------------------------------------------------------

namespace {

// The refresh request itself. Only an explicit refusal (400, 401, 403) counts as rejected;
// anything else may pass and keeps the user signed in.
struct RefreshResult {
  enum class Kind { refreshed, no_tokens, transient, rejected } kind;
  std::string text;
  std::string body;
};

RefreshResult do_refresh(support::http::Client& client, const std::string& base_url,
                         SharedAuthState& auth_state, std::atomic<bool>& tokens_changed) {
  using Kind = RefreshResult::Kind;
  auto tokens = copy_tokens(auth_state);
  if (!tokens) return {Kind::no_tokens, "No refresh token available", ""};

  spdlog::info("Refreshing access token");
  support::http::Request req = api_request(base_url, "POST", "/auth/refresh-tokens");
  support::http::set_json_body(req, nlohmann::json{{"refreshToken", tokens->refresh.token}});
  auto res = client.send(req);
  if (!res.ok()) return {Kind::transient, res.error().message(), ""};

  if (res->is_success()) {
    auto reply = AuthResponse::from_text(res->body);
    if (!reply.ok()) {
      return {Kind::transient, "error decoding response body: " + reply.error().message(), ""};
    }
    bool applied = auth_state.with([&](AuthState& s) {
      // A sign-out that happened meanwhile stays a sign-out.
      if (!s.tokens) return false;
      s.tokens = std::move(reply->tokens);
      return true;
    });
    if (!applied) return {Kind::no_tokens, "No refresh token available", ""};
    tokens_changed.store(true);
    spdlog::info("Token refresh successful, marked for broadcast to extensions");
    return {Kind::refreshed, "", ""};
  }

  const long status = res->status;
  if (status == 400 || status == 401 || status == 403) {
    spdlog::error("Token refresh rejected by API ({}): {}", status, res->body);
    return {Kind::rejected, fmt::format("{} {}", status, res->body), res->body};
  }
  spdlog::warn("Token refresh not granted for now ({}): {}", status, res->body);
  return {Kind::transient, fmt::format("refresh answered ({}): {}", status, res->body), res->body};
}

}  // namespace

ApiService::RefreshOutcome ApiService::refresh_shared(const std::shared_ptr<Core>& core) {
  std::unique_lock lock(core->flight_mu);
  if (core->flight_running) {
    // The refresh under way waits on the cloud: the turn is not needed meanwhile, and its
    // caller may need it back before it can finish.
    const std::uint64_t seq = core->flight_seq;
    lock.unlock();
    support::turn::Away away;
    lock.lock();
    core->flight_cv.wait(lock, [&] { return core->flight_seq != seq; });
    RefreshOutcome shared = core->last_outcome;
    lock.unlock();  // not held while the turn is taken back
    return shared;
  }
  core->flight_running = true;
  lock.unlock();

  RefreshOutcome outcome;
  try {
    RefreshResult r = do_refresh(core->client, core->base_url, *core->auth_state, core->tokens_changed);
    switch (r.kind) {
      case RefreshResult::Kind::refreshed: outcome.kind = RefreshKind::refreshed; break;
      case RefreshResult::Kind::no_tokens: outcome.kind = RefreshKind::no_tokens; break;
      case RefreshResult::Kind::transient: outcome.kind = RefreshKind::transient; break;
      case RefreshResult::Kind::rejected: outcome.kind = RefreshKind::rejected; break;
    }
    outcome.text = std::move(r.text);
    outcome.body = std::move(r.body);
    if (outcome.kind == RefreshKind::refreshed) note_refreshed_expiry(core);
  } catch (const std::exception& e) {
    outcome.kind = RefreshKind::transient;
    outcome.text = e.what();
  }

  lock.lock();
  outcome.flight = ++core->flight_seq;
  core->last_outcome = outcome;
  core->flight_running = false;
  core->flight_cv.notify_all();
  return outcome;
}

std::string ApiService::refresh_error_text(const RefreshOutcome& outcome) {
  switch (outcome.kind) {
    case RefreshKind::transient: return "NETWORK_ERROR: " + outcome.text;
    case RefreshKind::rejected: return "AUTH_REJECTED: " + outcome.text;
    case RefreshKind::no_tokens:
    case RefreshKind::refreshed: break;
  }
  return outcome.text;
}

void ApiService::save_refreshed_tokens(const std::shared_ptr<Core>& core) {
  Status s = save_auth_from_state(core->auth_state, core->storage);
  core->tokens_unsaved.store(!s.ok());
  if (!s.ok()) {
    // With a service that rotates refresh tokens the stored one no longer works: keep trying.
    spdlog::error("Refreshed tokens could not be saved; trying again before the next call: {}", s.error().chain());
  }
}

void ApiService::note_refreshed_expiry(const std::shared_ptr<Core>& core) {
  const bool ahead = core->auth_state->with([&](const AuthState& s) {
    return s.tokens && is_token_expired(s.tokens->access, core->now());
  });
  if (ahead && !core->clock_ahead.exchange(true)) {
    spdlog::warn("A freshly refreshed token already counts as expired: the clock is ahead; refreshing only when "
                 "the cloud refuses a token");
  } else if (!ahead) {
    core->clock_ahead.store(false);
  }
}

Status ApiService::refresh_token() {
  RefreshOutcome outcome = refresh_shared(core_);
  if (outcome.kind == RefreshKind::refreshed) return {};
  // A transient failure leaves the sign-in standing; any other says there is none.
  const auto kind = outcome.kind == RefreshKind::transient ? support::ErrorKind::unavailable
                                                           : support::ErrorKind::unauthorized;
  return support::Error(kind, refresh_error_text(outcome));
}

void ApiService::force_logout_for(const RefreshOutcome& outcome) {
  std::uint64_t done = core_->signed_out_flight.load();
  while (done < outcome.flight) {
    if (core_->signed_out_flight.compare_exchange_weak(done, outcome.flight)) {
      force_logout_on_auth_failure();
      return;
    }
  }
}

void ApiService::force_logout_on_auth_failure() {
  spdlog::warn("Forcing logout due to authentication failure");
  // Raised before the sign-in goes: whoever signs in next finds the old session still to end.
  core_->forced_out_pending.store(true);
  clear_auth();
  if (Status s = clear_storage(); !s.ok()) {
    spdlog::warn("Failed to clear storage on force-logout: {}", s.error().message());
  }
  core_->auth_events.send(AuthEvent{true});
  spdlog::info("Auth state and storage cleared due to authentication failure - user must re-login");
}

bool ApiService::forced_sign_out_pending() const { return core_->forced_out_pending.load(); }

bool ApiService::take_forced_sign_out() { return core_->forced_out_pending.exchange(false); }

std::optional<support::Error> ApiService::refresh_for_retry() {
  spdlog::info("Got 401 response, attempting token refresh");
  RefreshOutcome outcome = refresh_shared(core_);
  if (outcome.kind == RefreshKind::refreshed) {
    spdlog::info("Token refreshed successfully, retrying request");
    save_refreshed_tokens(core_);
    return std::nullopt;
  }
  const std::string text = refresh_error_text(outcome);
  spdlog::warn("Token refresh failed: {}", text);
  if (outcome.kind == RefreshKind::transient) {
    return make_error(support::ErrorKind::unavailable, "Token refresh failed (network): {}", text);
  }
  force_logout_for(outcome);
  return make_error(support::ErrorKind::unauthorized, "AUTH_EXPIRED: {}", text);
}

Result<AttemptReply> ApiService::request_with_token_retry(std::string_view method,
                                                          std::string_view path,
                                                          const std::optional<nlohmann::json>& body) {
  auto first = try_authenticated_request(method, path, body);
  if (first.ok() || !is_auth_refusal(first.error())) return first;
  if (auto failure = refresh_for_retry()) return *failure;
  return try_authenticated_request(method, path, body);
}

std::optional<Tokens> ApiService::ensure_fresh_token() {
  const bool expired = core_->auth_state->with([&](const AuthState& s) {
    return s.tokens && is_token_expired(s.tokens->access, core_->now());
  });
  if (!expired || core_->clock_ahead.load()) return get_tokens();

  RefreshOutcome outcome = refresh_shared(core_);
  if (outcome.kind == RefreshKind::refreshed) {
    save_refreshed_tokens(core_);
  } else {
    spdlog::warn("ensure_fresh_token: refresh failed: {}", refresh_error_text(outcome));
    if (outcome.kind != RefreshKind::transient) force_logout_for(outcome);
  }
  return get_tokens();
}

namespace {

// Lowers the in-progress flag once, when the task ends or when it is dropped unrun.
class FlagRelease {
 public:
  explicit FlagRelease(std::shared_ptr<ApiService::Core> core, std::atomic<bool>& flag)
      : core_(std::move(core)), flag_(flag) {}
  ~FlagRelease() { release(); }
  void release() {
    if (!released_.exchange(true)) flag_.store(false);
  }

 private:
  std::shared_ptr<ApiService::Core> core_;  // keeps the flag alive
  std::atomic<bool>& flag_;
  std::atomic<bool> released_{false};
};

}  // namespace

void ApiService::maybe_refresh_token_in_background() {
  const auto state = core_->auth_state->with([&](const AuthState& s) -> std::optional<bool> {
    if (!s.tokens) return std::nullopt;
    return is_token_expired(s.tokens->access, core_->now());
  });
  if (!state || !*state || core_->clock_ahead.load()) return;

  bool expected = false;
  if (!core_->refresh_in_progress.compare_exchange_strong(expected, true)) return;

  spdlog::info("Token expiring soon, starting background refresh");
  auto core = core_;
  auto release = std::make_shared<FlagRelease>(core, core->refresh_in_progress);
  auto task = [core, release] {
    RefreshOutcome outcome = refresh_shared(core);
    if (outcome.kind == RefreshKind::refreshed) {
      spdlog::info("Background token refresh successful");
      core->tokens_changed.store(true);
      save_refreshed_tokens(core);
    } else {
      const std::string text = outcome.kind == RefreshKind::rejected
                                   ? "Token refresh failed: " + outcome.body
                                   : outcome.text;
      spdlog::warn("Background token refresh failed: {} (will retry on 401)", text);
    }
    release->release();
  };
  try {
    core->spawn_background(std::move(task));
  } catch (const std::exception& e) {
    spdlog::warn("Background token refresh failed: {} (will retry on 401)", e.what());
  }
}

// ---- the road of every call --------------------------------------------------------------

bool ApiService::challenge_says_retry(
    const AuthChallenge& challenge,
    const std::optional<std::pair<std::string, std::uint64_t>>& entered) {
  auto gate = core_->swarm_gates.for_origin(challenge.origin);
  const std::uint64_t ticket =
      entered && entered->first == challenge.origin ? entered->second : gate->enter();

  SwarmAuthCallback callback;
  {
    std::lock_guard lock(core_->callback_mu);
    callback = core_->swarm_auth_callback;
  }
  if (!callback) {
    spdlog::warn("API: Swarm auth callback not configured - user will remain in silo");
    return false;
  }
  return gate->authorize_once(ticket, [&] {
    spdlog::info("API: Authorizing for origin: {}", challenge.origin);
    std::future<bool> answer;
    try {
      answer = callback(challenge.origin, challenge.commits);
    } catch (const std::exception& e) {
      spdlog::warn("API: Swarm auth failed for {}: {}", challenge.origin, e.what());
      return false;
    }
    if (!answer.valid()) return false;
    bool answered = false;
    {
      // The answer comes from an editor, which may need the engine to give it.
      support::turn::Away away;
      answered = answer.wait_for(core_->swarm_auth_timeout) == std::future_status::ready;
    }
    if (!answered) {
      spdlog::warn("API: Swarm auth timed out for {} - continuing without it", challenge.origin);
      return false;
    }
    try {
      return answer.get();
    } catch (const std::exception& e) {
      spdlog::warn("API: Swarm auth failed for {}: {}", challenge.origin, e.what());
      return false;
    }
  });
}

Result<nlohmann::json> ApiService::make_authenticated_request(std::string_view method,
                                                              std::string_view path,
                                                              const std::optional<nlohmann::json>& body) {
  if (core_->tokens_unsaved.load()) save_refreshed_tokens(core_);
  maybe_refresh_token_in_background();

  if (path.find("/repos/swarm-auth") != std::string_view::npos) {
    auto reply = request_with_token_retry(method, path, body);
    if (!reply.ok()) return reply.error();
    return std::move(reply->value);
  }

  std::optional<std::pair<std::string, std::uint64_t>> entered;
  if (auto origin = origin_of(path, body ? &*body : nullptr)) {
    auto gate = core_->swarm_gates.for_origin(*origin);
    entered.emplace(*origin, gate->enter());
  }

  auto reply = request_with_token_retry(method, path, body);
  if (!reply.ok()) return reply.error();
  if (!reply->challenge) return std::move(reply->value);

  if (challenge_says_retry(*reply->challenge, entered)) {
    auto again = request_with_token_retry(method, path, body);
    if (!again.ok()) return again.error();
    return std::move(again->value);
  }
  return std::move(reply->value);
}

Result<std::string> ApiService::make_authenticated_text_request(std::string_view method,
                                                                std::string_view path) {
  if (core_->tokens_unsaved.load()) save_refreshed_tokens(core_);
  auto first = try_authenticated_text_request(method, path);
  if (first.ok() || !is_auth_refusal(first.error())) return first;
  if (auto failure = refresh_for_retry()) return *failure;
  return try_authenticated_text_request(method, path);
}

// ---- stored sign-in ----------------------------------------------------------------------

namespace {

nlohmann::json auth_entry(const std::optional<User>& user, const std::optional<Tokens>& tokens) {
  return nlohmann::json{{"user", user ? user->to_json() : nlohmann::json(nullptr)},
                        {"tokens", tokens ? tokens->to_json() : nlohmann::json(nullptr)}};
}

void ensure_object(nlohmann::json& root) {
  if (!root.is_object()) root = nlohmann::json::object();
}

}  // namespace

std::optional<AuthResponse> ApiService::held_sign_in() const {
  return core_->auth_state->with([](const AuthState& s) -> std::optional<AuthResponse> {
    if (!s.user || !s.tokens) return std::nullopt;
    return AuthResponse{*s.user, *s.tokens};
  });
}

Status ApiService::save_sign_in_or_restore(std::optional<AuthResponse> previous) {
  Status saved = save_auth();
  if (saved.ok()) return saved;
  spdlog::warn("The sign-in could not be saved, so it is not kept: {}", saved.error().chain());
  if (previous) {
    set_auth(std::move(*previous));
  } else {
    clear_auth();
  }
  return support::Error("Signed in, but the sign-in could not be saved", saved.error());
}

Status ApiService::save_auth() {
  spdlog::debug("save_auth() called");
  auto [user, tokens] = core_->auth_state->with([](const AuthState& s) {
    return std::make_pair(s.user, s.tokens);
  });
  nlohmann::json keys = storage::encryption::KEY_CACHE.snapshot();
  const bool have_keys = keys.is_object() && !keys.empty();

  Status written = core_->storage->write([&](nlohmann::json& root) {
    ensure_object(root);
    if (user || tokens) {
      root["auth"] = auth_entry(user, tokens);
    } else {
      root.erase("auth");
      spdlog::info("Auth section removed from storage (logout)");
    }
    if (have_keys) root["encryptionKeys"] = keys;
  });
  if (!written.ok()) return written;
  spdlog::info("Auth state saved (encrypted via StorageCache)");
  spdlog::debug("save_auth() completed successfully");
  return {};
}

Status ApiService::save_auth_from_state(const std::shared_ptr<SharedAuthState>& auth_state,
                                        const std::shared_ptr<StorageCache>& storage) {
  auto [user, tokens] = auth_state->with([](const AuthState& s) {
    return std::make_pair(s.user, s.tokens);
  });
  Status written = storage->write([&](nlohmann::json& root) {
    ensure_object(root);
    if (user && tokens) root["auth"] = auth_entry(user, tokens);
  });
  if (!written.ok()) return written;
  spdlog::info("Background-refreshed tokens saved to disk");
  return {};
}

Status ApiService::clear_storage() {
  if (Status s = core_->storage->clear(); !s.ok()) return s;
  storage::encryption::KEY_CACHE.clear();
  spdlog::info("Encryption key cache cleared");
  return {};
}

storage::WipeReport ApiService::wipe_all_data() {
  if (Status s = clear_storage(); !s.ok()) {
    spdlog::warn("wipe_all_data: clear_storage failed (continuing wipe anyway): {}", s.error().message());
  }
  return storage::wipe_data_directory();
}

void ApiService::load_auth() {
  std::vector<std::pair<std::string, storage::encryption::Key>> keys;
  std::optional<std::pair<User, Tokens>> stored;
  core_->storage->read([&](const nlohmann::json& root) {
    if (!root.is_object()) return;
    if (auto it = root.find("encryptionKeys"); it != root.end()) {
      keys = storage::encryption::KeyCache::entries_from_json(*it);
    }
    auto auth = root.find("auth");
    if (auth == root.end() || !auth->is_object()) return;
    auto u = auth->find("user");
    auto t = auth->find("tokens");
    if (u == auth->end() || t == auth->end()) return;
    auto user = User::from_json(*u);
    auto tokens = Tokens::from_json(*t);
    if (user.ok() && tokens.ok()) stored.emplace(std::move(user).value(), std::move(tokens).value());
  });

  storage::encryption::KEY_CACHE.load(keys);
  if (std::size_t n = storage::encryption::KEY_CACHE.size(); n > 0) {
    spdlog::info("Loaded {} encryption keys from storage cache", n);
  }

  if (!stored) {
    spdlog::info("No stored auth found in .storage.quv");
    return;
  }
  const bool expired = is_token_expired(stored->second.access, core_->now());
  core_->change_sign_in([&](AuthState& s) {
    s.tokens = std::move(stored->second);
    s.user = std::move(stored->first);
  });

  if (expired) {
    spdlog::info("Access token expired or expiring soon, refreshing proactively");
    RefreshOutcome outcome = refresh_shared(core_);
    if (outcome.kind == RefreshKind::refreshed) {
      spdlog::info("Token refreshed successfully on startup");
      save_refreshed_tokens(core_);
    } else if (outcome.kind == RefreshKind::transient) {
      spdlog::warn("Token refresh failed on startup (network): {} — keeping cached tokens",
                   refresh_error_text(outcome));
    } else {
      spdlog::warn("Token refresh rejected on startup: {} — forcing logout", refresh_error_text(outcome));
      force_logout_for(outcome);
      return;
    }
  }
  core_->tokens_changed.store(true);
  spdlog::info("Auth state loaded from .storage.quv, marked for broadcast");
}

}  // namespace quorrel::services::api
