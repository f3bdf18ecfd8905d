// Token refresh for the cloud client: one refresh at a time shared by its waiters, the
// refresh before a call or after a refusal, the one started in the background, and the road of
// requests built by their callers, bound to the session their work started in.
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "quorrel/services/api/api_core.hpp"
#include "quorrel/services/api/work_session.hpp"
#include "support/turn.hpp"

namespace quorrel::services::api {

using support::make_error;
using api_core::copy_tokens;
using api_core::is_auth_refusal;

namespace {

// The refresh request itself; it changes nothing. Only an explicit refusal (400, 401, 403)
// counts as rejected; anything else may pass and keeps the user signed in.
struct RefreshResult {
  enum class Kind { refreshed, no_tokens, transient, rejected } kind;
  std::string text;
  std::string body;
  std::string sent_refresh;
  std::optional<Tokens> tokens;  // when refreshed
};

RefreshResult do_refresh(support::http::Client& client, const std::string& base_url,
                         const SharedAuthState& auth_state) {
  using Kind = RefreshResult::Kind;
  auto held = copy_tokens(auth_state);
  if (!held) return {Kind::no_tokens, "No refresh token available", "", "", std::nullopt};
  std::string sent = held->refresh.token;

  spdlog::info("Refreshing access token");
  support::http::Request req = api_request(base_url, "POST", "/auth/refresh-tokens");
  support::http::set_json_body(req, nlohmann::json{{"refreshToken", sent}});
  auto res = client.send(req);
  if (!res.ok()) return {Kind::transient, res.error().message(), "", std::move(sent), std::nullopt};

  if (res->is_success()) {
    auto reply = AuthResponse::from_text(res->body);
    if (!reply.ok()) {
      return {Kind::transient, "error decoding response body: " + reply.error().message(), "", std::move(sent),
              std::nullopt};
    }
    return {Kind::refreshed, "", "", std::move(sent), std::move(reply->tokens)};
  }

  const long status = res->status;
  if (status == 400 || status == 401 || status == 403) {
    spdlog::error("Token refresh rejected by API ({}): {}", status, res->body);
    return {Kind::rejected, fmt::format("{} {}", status, res->body), res->body, std::move(sent), std::nullopt};
  }
  spdlog::warn("Token refresh not granted for now ({}): {}", status, res->body);
  return {Kind::transient, fmt::format("refresh answered ({}): {}", status, res->body), res->body, std::move(sent),
          std::nullopt};
}

}  // namespace

bool ApiService::apply_refresh(const std::shared_ptr<Core>& core, const std::string& sent_refresh, Tokens tokens) {
  std::lock_guard step(core->step_mu);
  const bool applied = core->auth_state->with([&](AuthState& s) {
    if (!s.tokens || s.tokens->refresh.token != sent_refresh) return false;
    s.tokens = std::move(tokens);
    return true;
  });
  if (!applied) {
    spdlog::info("A token refresh was granted for a sign-in that has ended since it was asked for; "
                 "nothing changed");
    return false;
  }
  core->tokens_changed.store(true);
  spdlog::info("Token refresh successful, marked for broadcast to extensions");
  save_refreshed_tokens_held(*core);
  return true;
}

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
    RefreshResult r = do_refresh(core->client, core->base_url, *core->auth_state);
    switch (r.kind) {
      case RefreshResult::Kind::refreshed: outcome.kind = RefreshKind::refreshed; break;
      case RefreshResult::Kind::no_tokens: outcome.kind = RefreshKind::no_tokens; break;
      case RefreshResult::Kind::transient: outcome.kind = RefreshKind::transient; break;
      case RefreshResult::Kind::rejected: outcome.kind = RefreshKind::rejected; break;
    }
    outcome.text = std::move(r.text);
    outcome.body = std::move(r.body);
    outcome.sent_refresh = std::move(r.sent_refresh);
    if (r.tokens && !apply_refresh(core, outcome.sent_refresh, std::move(*r.tokens))) {
      outcome.kind = RefreshKind::superseded;
    }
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
    case RefreshKind::superseded: return "The sign-in changed while its token was being refreshed";
    case RefreshKind::no_tokens:
    case RefreshKind::refreshed: break;
  }
  return outcome.text;
}

void ApiService::save_refreshed_tokens_held(Core& core) {
  Status s = save_auth_from_state(core.auth_state, core.storage);
  core.tokens_unsaved.store(!s.ok());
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
  // A transient failure, or a sign-in that changed meanwhile, leaves the sign-in standing;
  // any other says there is none.
  const bool standing = outcome.kind == RefreshKind::transient || outcome.kind == RefreshKind::superseded;
  const auto kind = standing ? support::ErrorKind::unavailable : support::ErrorKind::unauthorized;
  return support::Error(kind, refresh_error_text(outcome));
}

std::uint64_t ApiService::signed_out_here() const {
  std::lock_guard step(core_->step_mu);
  return core_->forced_flight_session != 0 && session_generation() == core_->forced_flight_session
             ? core_->forced_from_session
             : 0;
}

bool ApiService::force_logout_for(const RefreshOutcome& outcome) {
  {
    std::lock_guard step(core_->step_mu);
    if (outcome.flight <= core_->forced_flight) {
      return outcome.flight == core_->forced_flight && core_->forced_flight_ended;
    }
    core_->forced_flight = outcome.flight;
    const auto held = core_->held_refresh();
    core_->forced_flight_ended = held && *held == outcome.sent_refresh;
    if (!core_->forced_flight_ended) {
      spdlog::info("A token refresh was refused for a sign-in that has ended since it was asked for; "
                   "nothing changed");
      return false;
    }
    core_->forced_from_session = session_generation();
    force_logout_held();
    core_->forced_flight_session = session_generation();
  }
  core_->auth_events.send(AuthEvent{true});
  spdlog::info("Auth state and storage cleared due to authentication failure - user must re-login");
  return true;
}

void ApiService::force_logout_held() {
  spdlog::warn("Forcing logout due to authentication failure");
  // Raised before the sign-in goes: whoever signs in next finds the old session still to end.
  core_->forced_out_pending.store(true);
  core_->change_sign_in_held([](AuthState& s) {
    s.tokens.reset();
    s.user.reset();
  });
  if (Status s = clear_storage(); !s.ok()) {
    spdlog::warn("Failed to clear storage on force-logout: {}", s.error().message());
  }
}

void ApiService::force_logout_on_auth_failure() {
  {
    std::lock_guard step(core_->step_mu);
    force_logout_held();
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
    return std::nullopt;
  }
  const std::string text = refresh_error_text(outcome);
  spdlog::warn("Token refresh failed: {}", text);
  if (outcome.kind == RefreshKind::transient) {
    return make_error(support::ErrorKind::unavailable, "Token refresh failed (network): {}", text);
  }
  // The sign-in the refresh was for has gone: the attempt is repeated under the caller's
  // binding, which sends it only while the session is still the caller's.
  if (outcome.kind == RefreshKind::superseded) return std::nullopt;
  if (outcome.kind == RefreshKind::rejected && !force_logout_for(outcome)) return std::nullopt;
  return make_error(support::ErrorKind::unauthorized, "AUTH_EXPIRED: {}", text);
}

Result<AttemptReply> ApiService::request_with_token_retry(std::string_view method,
                                                          std::string_view path,
                                                          const std::optional<nlohmann::json>& body) {
  // The repeat after a refresh goes out for the session of the first attempt or not at all.
  const SignInBinding bound(*this, working_generation());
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
  if (outcome.kind != RefreshKind::refreshed) {
    spdlog::warn("ensure_fresh_token: refresh failed: {}", refresh_error_text(outcome));
    if (outcome.kind == RefreshKind::rejected) (void)force_logout_for(outcome);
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

// ---- work bound to its session ---------------------------------------------------------

WorkSession WorkSession::here(std::shared_ptr<const ApiService> api) {
  WorkSession session;
  if (!api) return session;
  session.generation_ = api->working_generation();
  session.api_ = std::move(api);
  return session;
}

bool WorkSession::current() const { return !api_ || api_->session_generation() == generation_; }

support::Status WorkSession::check() const {
  if (current()) return support::ok_status();
  return sign_in_changed_error();
}

WorkSession::Scope::Scope(const WorkSession& session) {
  if (session.api_) binding_.emplace(*session.api_, session.generation_);
}

namespace {

// A reply that a fresh access token may mend: a 401, or the cloud's words for a sign-in to
// make again whatever the status.
bool refuses_token(const support::http::Response& reply) {
  return reply.status == 401 || reply.body.find("Please authenticate") != std::string::npos;
}

}  // namespace

support::Result<support::http::Response> send_with_token(ApiService& api, support::http::Request request) {
  api.maybe_refresh_token_in_background();
  const SignInBinding bound(api, api.working_generation());
  // The request is sent as it is, twice at most: only its bearer changes.
  const std::size_t bearer = request.headers.size();
  request.headers.emplace_back("Authorization", "");
  std::string sent_refresh;
  const auto attempt = [&]() -> support::Result<support::http::Response> {
    // Read between two checks of the session: a change of user in between is seen.
    if (!api.working_sign_in_current()) return sign_in_changed_error();
    auto tokens = api.get_tokens();
    if (!api.working_sign_in_current()) return sign_in_changed_error();
    if (!tokens) return support::Error(support::ErrorKind::unauthorized, "Not authenticated");
    sent_refresh = tokens->refresh.token;
    request.headers[bearer].second = "Bearer " + tokens->access.token;
    return api.client().send(request);
  };

  auto first = attempt();
  if (!first.ok() || first->is_success() || !refuses_token(*first)) return first;
  spdlog::info("Got {} response, attempting token refresh", first->status);
  if (auto refreshed = api.refresh_token(); !refreshed.ok()) {
    const support::Error& failure = refreshed.error();
    const std::string text = failure.message();
    if (failure.is(support::ErrorKind::unavailable)) {
      if (text.starts_with("NETWORK_ERROR: ")) {
        return support::make_error(support::ErrorKind::unavailable, "Token refresh failed (network): {}", text);
      }
      // The sign-in changed while the refresh ran: sent again only for the same session.
      return attempt();
    }
    // Refused: the session ends as for any call, once, and only while the refused sign-in is
    // still the held one. Another user's sign-in since then is not ended.
    const auto held = api.get_tokens();
    if (held && held->refresh.token != sent_refresh) return attempt();
    if (held && api.working_sign_in_current()) api.force_logout_on_auth_failure();
    return support::make_error(support::ErrorKind::unauthorized, "AUTH_EXPIRED: {}", text);
  }
  spdlog::info("Token refreshed successfully, retrying request");
  return attempt();
}

}  // namespace quorrel::services::api
