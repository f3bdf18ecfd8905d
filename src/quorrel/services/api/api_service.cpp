// Cloud client core: authenticated calls and their retry after a refresh, and the sign-in state.
#include "quorrel/services/api/api_service.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "quorrel/config.hpp"
#include "quorrel/services/api/api_core.hpp"
#include "quorrel/services/api/prompt_verify.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/turn.hpp"
#include "support/workers.hpp"
#include "version.hpp"

namespace quorrel::services::api {

using support::make_error;
using api_core::copy_tokens;
using api_core::is_auth_refusal;

// Makes the authenticated cloud calls and keeps the sign-in state they run on. A JSON call saves
// tokens left unsaved, takes a ticket at its origin's gate and is sent with the tokens held at
// that moment; a 202 with a readable Link header then goes to the swarm authorization callback,
// whose yes leads to one repeat. Text calls skip the gates and repeat only after an authentication
// refusal. Threads working under a SignInBinding are refused once the session they were bound to
// has ended, so their work does not go out as another user.
static Result<Tokens> tokens_for_call(ApiService::Core& core) {
  // change_sign_in_held alters the tokens and the counts under this same mutex, so a new user's
  // tokens cannot be checked here against the old session count.
  std::lock_guard lock(core.sign_in_mu);
  auto tokens = core.auth_state->with([](const AuthState& s) { return s.tokens; });
  if (!tokens) return support::Error(support::ErrorKind::unauthorized, "Not authenticated");
  // A thread without a binding for this service passes with whatever tokens are held. One bound to
  // session 3 passes while the user stays the same, but is refused once a change of user has made
  // the count 4.
  if (auto bound = SignInBinding::bound(core.auth_state.get()); bound && *bound != core.session_generation) {
    return sign_in_changed_error();
  }
  return std::move(*tokens);
}

void ApiService::save_unsaved_tokens(Core& core) {
  // The flag is read before step_mu is taken, so a call with nothing to save does not wait behind
  // a sign-in change in progress.
  if (!core.tokens_unsaved.load()) return;
  std::lock_guard step(core.step_mu);
  save_refreshed_tokens_held(core);
}

namespace {

support::http::ClientOptions client_options() {
  support::http::ClientOptions o;
  o.default_headers = {{"X-Velk-OS", "linux"}, {"X-Velk-Version", velk::kVersion}};
  o.keepalive = std::chrono::seconds(30);
  o.timeout = config::api_call_timeout();
  o.within_request_budget = true;
  return o;
}

// One byte other than a tab or 32 to 126 rejects the whole value, so a Link header with control
// characters or non-ASCII text is neither logged nor parsed. Empty text passes.
bool is_visible_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
}


// Innermost live binding of this thread. Other threads do not see it, so work handed to one of
// them needs its own binding there.
thread_local const SignInBinding* t_sign_in_binding = nullptr;

}  // namespace

// Links this object into the thread's chain by address and remembers the one before it. Bindings
// must therefore end on the thread that made them, in reverse order of creation, or the chain
// would point at a dead object. The auth state's address serves only as the identity of the
// service.
SignInBinding::SignInBinding(const ApiService& api, std::uint64_t generation)
    : core_(api.auth_state().get()), generation_(generation), previous_(t_sign_in_binding) {
  t_sign_in_binding = this;
}

SignInBinding::~SignInBinding() { t_sign_in_binding = previous_; }

// Searches from the innermost binding outwards: a nested binding for the same service hides the
// outer one, and bindings for other services are skipped.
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


// Base and path are joined with nothing inserted or encoded, so the path must bring its leading
// slash and be encoded already. Without a bearer no Authorization header is added.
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
  // Dots in a query or fragment are plain data: "/a?x=/../b" passes, while "/a/../b" is refused.
  // Without "?" or "#" the search yields npos and substr keeps the whole path.
  std::string_view rest = path.substr(0, path.find_first_of("?#"));
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") {
      return support::make_error("Refused cloud path {}: it holds a dot segment", support::text::debug_quote(path));
    }
    // The last segment has no slash after it. Going on would compute npos + 1, which wraps to 0,
    // and the loop would look at the same segment for ever.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::nullopt;
}
}  // namespace

std::optional<long> refusal_status(const support::Error& error) { return error.http_status(); }

support::Error api_refusal(long status, std::string_view body) {
  support::Error error = support::http::refusal_error(status, fmt::format("API request failed ({}): {}", status, body));
  // These words override the kind chosen from the status, so a caller that looks only at the kind
  // sees a 403 carrying them as a sign-in problem.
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
  // Tested on the stored function, because the one in the options has been moved from. Calling an
  // empty std::function would throw, hence the default here and for the clock below.
  if (!core_->spawn_background) {
    core_->spawn_background = [](std::function<void()> work) { support::workers::run(std::move(work)); };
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
  // Checked before the tokens are read, so a refused path causes no traffic.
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
  // A 202 is a success status too: its body is still parsed below and the challenge travels beside
  // the value. Without a usable Link header the reply counts as an ordinary answer.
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

  spdlog::debug("API: Status is success");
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
  // The body is handed on unparsed and no Link header is read, so a 202 is a plain success for
  // text calls.
  return std::move(res->body);
}

// ---- token expiry and state --------------------------------------------------------------

bool ApiService::is_token_expired(const TokenInfo& token) {
  return is_token_expired(token, std::chrono::system_clock::now());
}

// A token counts as expired once less than 300 seconds remain: one ending at 12:00:00 is still
// good at 11:55:00 and expired at 11:55:01. An unreadable date counts as expired as well.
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

// Takes step_mu, which is not recursive, so the caller must not hold it. Signing in again as the
// same user raises the sign-in count but not the session count, so bound work carries on.
void ApiService::set_auth(AuthResponse response) {
  core_->change_sign_in([&](AuthState& s) { s.set_auth(std::move(response)); });
}

// Dropping a held user raises the session count. Work bound to session 3 stays refused even if the
// same user returns, because sign-out makes it 4 and the new sign-in 5.
void ApiService::clear_auth() {
  core_->change_sign_in([](AuthState& s) {
    s.tokens.reset();
    s.user.reset();
  });
}

bool ApiService::tokens_changed() const { return core_->tokens_changed.load(); }
void ApiService::set_tokens_changed(bool value) { core_->tokens_changed.store(value); }
// Reads and lowers the flag in one atomic step, so a change flagged by another thread at that
// moment is not lost between a load and a store.
bool ApiService::take_tokens_changed() { return core_->tokens_changed.exchange(false); }

std::uint64_t ApiService::sign_in_generation() const {
  std::lock_guard lock(core_->sign_in_mu);
  return core_->sign_in_generation;
}

ApiService::SignInState ApiService::sign_in_state() const {
  std::lock_guard lock(core_->sign_in_mu);
  // is_authenticated does not take sign_in_mu itself, so it can be called with the mutex held.
  // Holding it keeps the count and the answer from the same sign-in.
  return SignInState{core_->sign_in_generation, is_authenticated()};
}

std::uint64_t ApiService::session_generation() const {
  std::lock_guard lock(core_->sign_in_mu);
  return core_->session_generation;
}

// A bound thread gets its bound session even after the held one has moved on, so a nested binding
// made from this value keeps the original session.
std::uint64_t ApiService::working_generation() const {
  if (auto bound = SignInBinding::bound(core_->auth_state.get())) return *bound;
  return session_generation();
}

bool ApiService::working_sign_in_current() const {
  auto bound = SignInBinding::bound(core_->auth_state.get());
  return !bound || *bound == session_generation();
}

// Returns at once with true if the count already differs from the seen one, so a change between
// reading the count and waiting is not missed. A timeout or stop request with the count unchanged
// gives false.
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

// ---- the road of every call --------------------------------------------------------------

bool ApiService::challenge_says_retry(
    const AuthChallenge& challenge,
    const std::optional<std::pair<std::string, std::uint64_t>>& entered) {
  auto gate = core_->swarm_gates.for_origin(challenge.origin);
  // The ticket taken before the request went out belongs to one origin's gate. A challenge naming
  // another origin needs a new ticket from that origin's gate.
  const std::uint64_t ticket =
      entered && entered->first == challenge.origin ? entered->second : gate->enter();

  SwarmAuthCallback callback;
  {
    // Copied so that callback_mu is free during the long wait below, and so that the callback can
    // itself install a new one without deadlock.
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
    // A future without shared state must not be waited on; it is taken as a no.
    if (!answer.valid()) return false;
    bool answered = false;
    {
      // The answer comes from an editor, which may need the engine to give it.
      support::turn::Away away;
      // Only "ready" counts as answered. A deferred future would report neither ready nor timeout
      // and end up as a no, so the callback must return one that completes by itself.
      answered = answer.wait_for(core_->swarm_auth_timeout) == std::future_status::ready;
    }
    if (!answered) {
      spdlog::warn("API: Swarm auth timed out for {} - continuing without it", challenge.origin);
      return false;
    }
    // get() does not block here, but it rethrows what the callback's side stored, including the
    // broken promise left when that side gives up without answering.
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
  save_unsaved_tokens(*core_);
  maybe_refresh_token_in_background();

  // The authorization call itself takes no ticket and has any challenge ignored; otherwise
  // answering one challenge could start another.
  if (path.find("/repos/swarm-auth") != std::string_view::npos) {
    auto reply = request_with_token_retry(method, path, body);
    if (!reply.ok()) return reply.error();
    return std::move(reply->value);
  }

  std::optional<std::pair<std::string, std::uint64_t>> entered;
  // A request without an origin leaves this empty, and a ticket is then taken only if a challenge
  // arrives.
  if (auto origin = origin_of(path, body ? &*body : nullptr)) {
    auto gate = core_->swarm_gates.for_origin(*origin);
    entered.emplace(*origin, gate->enter());
  }

  auto reply = request_with_token_retry(method, path, body);
  if (!reply.ok()) return reply.error();
  if (!reply->challenge) return std::move(reply->value);

  // The repeat happens at most once: a challenge in its reply is ignored and its value returned.
  // On a no, the first 202's own value is the result, so the call still succeeds.
  if (challenge_says_retry(*reply->challenge, entered)) {
    auto again = request_with_token_retry(method, path, body);
    if (!again.ok()) return again.error();
    return std::move(again->value);
  }
  return std::move(reply->value);
}

Result<std::string> ApiService::make_authenticated_text_request(std::string_view method,
                                                                std::string_view path) {
  save_unsaved_tokens(*core_);
  // Holds both attempts to one session. Without it, a user signing in during the refresh could
  // have the second attempt sent under the new sign-in.
  const SignInBinding bound(*this, working_generation());
  auto first = try_authenticated_text_request(method, path);
  if (first.ok() || !is_auth_refusal(first.error())) return first;
  if (auto failure = refresh_for_retry()) return *failure;
  // Reads the tokens afresh, so it carries the refreshed one. A second refusal goes to the caller
  // without another refresh.
  return try_authenticated_text_request(method, path);
}

}  // namespace quorrel::services::api
