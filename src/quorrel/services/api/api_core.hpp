// The state behind an ApiService, shared by the files that make its calls, refresh its
// tokens and keep its sign-in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quorrel/services/api/api_service.hpp"

namespace quorrel::services::api {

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
  std::atomic<bool> forced_out_pending{false};

  // One change of sign-in at a time, together with what it saves: a sign-in or sign-out, a
  // refresh applied, a refused one's forced sign-out. Each checks under it that the sign-in
  // it was begun for is still the held one. Taken after the engine's turn, never before it,
  // and never across a network wait.
  std::mutex step_mu;
  // The last refused refresh whose forced sign-out was decided (under step_mu), and whether
  // it signed anyone out: every caller sharing that refresh gets the same answer.
  std::uint64_t forced_flight = 0;
  bool forced_flight_ended = false;
  // The session its sign-out ended and the one it left (0: none yet).
  std::uint64_t forced_from_session = 0;
  std::uint64_t forced_flight_session = 0;

  // Who is signed in changed; see sign_in_generation() and session_generation().
  mutable std::mutex sign_in_mu;
  mutable std::condition_variable_any sign_in_cv;
  std::uint64_t sign_in_generation = 0;
  std::uint64_t session_generation = 0;

  // Changes who is signed in and counts it in one step, so that a reader of both (see
  // sign_in_state()) never pairs the new sign-in with the old count. The caller holds step_mu.
  template <typename F>
  void change_sign_in_held(F&& change) {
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

  template <typename F>
  void change_sign_in(F&& change) {
    std::lock_guard step(step_mu);
    change_sign_in_held(std::forward<F>(change));
  }

  // The held refresh token, if any.
  std::optional<std::string> held_refresh() const {
    return auth_state->with([](const AuthState& s) {
      return s.tokens ? std::optional<std::string>(s.tokens->refresh.token) : std::nullopt;
    });
  }

  Core(support::http::ClientOptions client_options, std::string base)
      : client(std::move(client_options)), base_url(std::move(base)) {}
};

namespace api_core {

// A refusal that a fresh access token may mend. Its kind cannot tell a 403 "Please
// authenticate" (sign in again) from a 403 refusing the request itself, so beside a 401 the
// cloud service's own words decide.
inline bool is_auth_refusal(const support::Error& error) {
  auto status = refusal_status(error);
  if (!status) return false;
  return *status == 401 || error.contains("Please authenticate");
}

inline std::optional<Tokens> copy_tokens(const SharedAuthState& state) {
  return state.with([](const AuthState& s) { return s.tokens; });
}

}  // namespace api_core

}  // namespace quorrel::services::api
