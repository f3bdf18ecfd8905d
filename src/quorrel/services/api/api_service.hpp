// The cloud API client: requests, sign-in state, refusals, model credentials, settings.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/services/api/auth_challenge.hpp"
#include "quorrel/services/api/records.hpp"
#include "quorrel/services/api/swarm_gates.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "support/broadcast.hpp"
#include "support/error.hpp"
#include "support/http_client.hpp"

namespace quorrel::services::api {

using support::Result;
using support::Status;
using storage::StorageCache;

// Sent when the user was signed out because the cloud service refused a token refresh.
struct AuthEvent {
  // Sent by the cloud client: the session is ended only while the forced sign-out is still
  // pending (ApiService::forced_sign_out_pending); a sign-in or sign-out handled first has
  // ended it already. False: end it whatever.
  bool pending_checked = false;
};

inline constexpr std::size_t AUTH_EVENT_CAPACITY = 4;

// The numeric status of a refusal "API request failed (NNN): ...", when the error is one.
std::optional<long> refusal_status(const support::Error& error);

// The error of a cloud reply outside 2xx: "API request failed ({}): {}" with the status and
// the body, carrying the status and its kind. A body that says "Please authenticate" is
// unauthorized whatever the status: the cloud service words sign-in refusals that way.
support::Error api_refusal(long status, std::string_view body);

// A request to the cloud API: `method` on the base address followed by `path`, with the
// bearer token when one is given. The client adds its default headers when it sends it.
support::http::Request api_request(std::string_view base_url, std::string_view method,
                                   std::string_view path,
                                   std::optional<std::string_view> bearer = std::nullopt);

// One attempt's reply: the JSON value and the challenge a 202 may carry.
struct AttemptReply {
  nlohmann::json value;
  std::optional<AuthChallenge> challenge;
};

// The language-model providers a task can be sent to.
enum class LlmProvider { Anthropic, OpenRouter };

// Which provider, key and model one language-model task uses. The key is never empty.
struct LlmCredentials {
  std::string api_key;
  LlmProvider provider = LlmProvider::Anthropic;
  std::string model;
};

// A GitHub sign-in whose account still needs an e-mail address: the ticket completes it.
struct GithubNeedsEmail {
  std::string ticket;
  nlohmann::json github;  // the reply's `github` member, null when absent
};
// The code exchange of a GitHub sign-in: signed in, or an e-mail address is needed first.
using GithubLoginOutcome = std::variant<AuthResponse, GithubNeedsEmail>;

struct ApiServiceOptions {
  // The cloud API base address ending in "/v2"; by default the engine configuration's.
  std::optional<std::string> base_url;
  // Public key of the prompt-signing key id 2, 64 hex digits; by default the configured one.
  std::optional<std::string> prompt_signing_key_hex;
  // How long an installed swarm authorization callback may take.
  std::chrono::milliseconds swarm_auth_timeout{std::chrono::seconds(60)};
  // Runs a background token refresh. The engine hands its long-lived run time in here; by
  // default the work runs on a detached thread of its own.
  std::function<void(std::function<void()>)> spawn_background;
  // The clock of the token-expiry rule.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The engine's one client of the cloud service: authenticated calls with token refresh and
// per-origin gates, the stored sign-in, the user's settings in the store and the signed
// prompt catalogue. Shared by reference count; every operation may run on any thread.
class ApiService {
 public:
  explicit ApiService(std::shared_ptr<StorageCache> storage, ApiServiceOptions options = {});
  ~ApiService();
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  static std::shared_ptr<ApiService> create(std::shared_ptr<StorageCache> storage,
                                            ApiServiceOptions options = {});

  const std::string& base_url() const;
  const support::http::Client& client() const;
  const std::shared_ptr<StorageCache>& storage() const;
  std::shared_ptr<SharedAuthState> auth_state() const;

  // ---- single attempts -------------------------------------------------------------------
  Result<AttemptReply> try_authenticated_request(std::string_view method, std::string_view path,
                                                 const std::optional<nlohmann::json>& body);
  Result<std::string> try_authenticated_text_request(std::string_view method,
                                                     std::string_view path);

  // ---- the road of every call ------------------------------------------------------------
  Result<nlohmann::json> make_authenticated_request(
      std::string_view method, std::string_view path,
      const std::optional<nlohmann::json>& body = std::nullopt);
  Result<std::string> make_authenticated_text_request(std::string_view method,
                                                      std::string_view path);

  // One attempt; on an authentication refusal one refresh and one more attempt.
  Result<AttemptReply> request_with_token_retry(std::string_view method, std::string_view path,
                                                const std::optional<nlohmann::json>& body);

  // ---- sign-in state and tokens ----------------------------------------------------------
  // Expired when less than 300 s remain or when `expires` does not read.
  static bool is_token_expired(const TokenInfo& token);
  static bool is_token_expired(const TokenInfo& token, std::chrono::system_clock::time_point now);

  bool is_authenticated() const;
  std::optional<Tokens> get_tokens() const;
  std::optional<User> get_user() const;
  // Replaces the held tokens and user under the state's lock; persists nothing.
  void set_auth(AuthResponse response);

  // Trades the refresh token for new tokens (one refresh at a time; callers that arrive
  // while one runs share its outcome). New tokens are taken, and saved, only while the
  // refresh token they were asked for is still the held one: a refresh never lands on a
  // later sign-in. Errors begin "NETWORK_ERROR: " when the failure is transient and
  // "AUTH_REJECTED: " when the cloud service refused (400, 401, 403).
  Status refresh_token();
  // The tokens after refreshing an expired access token; never an error.
  std::optional<Tokens> ensure_fresh_token();
  // Starts a background refresh when the access token is about to expire and none runs.
  void maybe_refresh_token_in_background();
  bool refresh_in_progress() const;
  // Clears the sign-in and the store and announces the sign-out, whoever is signed in. Cannot
  // fail. A refused refresh signs out through a checked form of it, which ends nothing when
  // the refused refresh token is no longer the held one.
  void force_logout_on_auth_failure();
  // True from a forced sign-out until the engine has ended that session (take it then).
  bool forced_sign_out_pending() const;
  bool take_forced_sign_out();

  bool tokens_changed() const;
  void set_tokens_changed(bool value);
  // Reads and lowers the tokens-changed flag in one step, so a raise in between is not lost.
  bool take_tokens_changed();

  // Counts changes of who is signed in (sign-in, sign-out, forced sign-out, the start-up
  // restore); token refreshes do not count. Work tied to one sign-in compares it.
  std::uint64_t sign_in_generation() const;
  // The generation and whether anyone is signed in, read together: a sign-in cannot fall
  // between the two.
  struct SignInState {
    std::uint64_t generation = 0;
    bool signed_in = false;
  };
  SignInState sign_in_state() const;
  // Waits until the generation differs from `seen`, a stop is requested or the time is up.
  // True when it changed.
  bool wait_for_sign_in_change(std::uint64_t seen, const std::stop_token& stop,
                               std::chrono::steady_clock::duration timeout) const;
  // Forgets the held tokens and user (a new generation); persists nothing.
  void clear_auth();
  // Counts changes of whose session it is: another user signing in than the one held, a
  // sign-out, a forced sign-out, the start-up restore. A token refresh, or the same user
  // signing in again, keeps the session. What is kept or sent for one user is tied to it.
  std::uint64_t session_generation() const;
  // The session the calling thread works for: the one that a SignInBinding of this thread
  // holds for this service, else the current one.
  std::uint64_t working_generation() const;
  // False when the calling thread is bound to a session of this service that has ended.
  bool working_sign_in_current() const;
  // The session that the last sign-out forced by a refused refresh ended, while nobody has
  // signed in or out since (0 otherwise). A request whose session ended that way answers its
  // own requester, saying why; any other ended session's answer goes to no one.
  std::uint64_t signed_out_here() const;

  // ---- sign-in and sign-out --------------------------------------------------------------
  // POST /auth/login: the sign-in the cloud service granted. Nothing here changes: the engine
  // takes it over in one step of its turn (QuorrelState::apply_sign_in).
  Result<AuthResponse> login(const AuthCredentials& credentials);
  // Forgets the held sign-in at once (a new generation when someone was signed in) and hands
  // back the tokens it held, to tell the cloud service with. Persists nothing.
  std::optional<Tokens> end_sign_in();
  // POST /auth/logout for a sign-in already ended here, within SIGN_OUT_NOTICE_LIMIT. A
  // refusal is logged and counts as told; fails when no answer came.
  Status tell_cloud_signed_out(const Tokens& tokens);

  // ---- GitHub sign-in (no bearer token, no retry) ----------------------------------------
  // POST /auth/github/start: the authorization address to open in the browser.
  Result<std::string> github_login_start(const std::string& redirect_uri, const std::string& state);
  // POST /auth/github: exchanges the code for a sign-in, which the engine then takes over as
  // it does a login's. Nothing here changes.
  Result<GithubLoginOutcome> github_login(const std::string& code, const std::string& redirect_uri);
  // POST /auth/github/register: the reply's JSON value, unchanged.
  Result<nlohmann::json> github_register(const std::string& ticket, const std::string& email,
                                         const std::optional<std::string>& lang);

  // ---- language models -------------------------------------------------------------------
  // The provider, key and model for one task, from the user's settings.
  Result<LlmCredentials> resolve_llm_credentials(bool fast, std::string_view task);

  // Forced sign-outs; events sent before a subscription are lost.
  support::Broadcast<AuthEvent>::Receiver subscribe_auth_events();

  // ---- swarm authorization ---------------------------------------------------------------
  void set_swarm_auth_callback(SwarmAuthCallback callback);
  SwarmAuthGates& swarm_gates();

  // ---- stored sign-in --------------------------------------------------------------------
  // The held user and tokens, read together; none unless both are held.
  std::optional<AuthResponse> held_sign_in() const;
  // Holds `response` in one step, only while the held sign-in's refresh token is `held_refresh`
  // (none: no sign-in held) and no forced sign-out is pending; false, changing nothing, else.
  bool set_auth_if_held(const std::optional<std::string>& held_refresh, const AuthResponse& response);
  // Saves the sign-in just made. When that fails, `previous` (or nobody) is held again, so no
  // sign-in is reported or kept that a restart would lose; the error says why.
  Status save_sign_in_or_restore(std::optional<AuthResponse> previous);
  // Saves the held sign-in (or its absence) as it is when the store is written.
  Status save_auth();
  static Status save_auth_from_state(const std::shared_ptr<SharedAuthState>& auth_state,
                                     const std::shared_ptr<StorageCache>& storage);
  Status clear_storage();
  storage::WipeReport wipe_all_data();
  // Restores the stored sign-in and encryption keys at engine start. Never stops the start: the
  // error says why no sign-in is in place after it.
  Status load_auth();

  // ---- typed calls -----------------------------------------------------------------------
  Result<nlohmann::json> get_intent(std::string_view intent_id, std::string_view origin);
  Result<std::vector<nlohmann::json>> list_intents(std::string_view origin);
  Result<std::vector<nlohmann::json>> list_features(std::string_view origin);
  Result<std::vector<nlohmann::json>> list_active_locks(std::string_view origin);
  Result<std::uint64_t> categorize_features(
      std::string_view origin, const std::vector<std::pair<std::string, std::string>>& categories);
  // Bypasses the gate and the refresh: the status comes back with the parsed body.
  Result<std::pair<long, nlohmann::json>> send_graph_delta(const nlohmann::json& payload);
  // DELETE /repos/peers?origin=..&aid=..: tears down an agent's published diff. One
  // attempt, no refresh.
  Status delete_agent_diff(std::string_view origin, std::string_view agent_id);

  // ---- signed prompt catalogue -----------------------------------------------------------
  Result<std::map<std::string, PromptEntry>> fetch_prompts(
      const std::optional<std::string>& lang = std::nullopt);

  // ---- user settings in the store --------------------------------------------------------
  Status save_ai_provider(const std::string& provider);
  std::string get_ai_provider() const;
  Status save_ai_provider_override(const std::string& task, const std::optional<std::string>& provider);
  std::map<std::string, std::string> get_ai_provider_overrides() const;
  Status save_anthropic_api_key(const std::string& key);
  std::optional<std::string> get_anthropic_api_key();
  Status save_open_router_api_key(const std::string& key);
  std::optional<std::string> get_open_router_api_key() const;
  Status migrate_legacy_claude_key_if_needed();
  Status save_feature_extend_mode(const std::string& mode, std::optional<std::uint32_t> interval_days);
  std::pair<std::string, std::uint32_t> get_feature_extend_mode() const;
  Status save_orchestration_scope(const std::string& scope);
  std::string get_orchestration_scope() const;
  Status save_user_language(const std::string& client_id, const std::string& language);
  std::string get_user_language(const std::string& client_id) const;
  Status save_project_group(const ProjectGroup& group);
  Status rename_project_group(const std::string& id, const std::string& name);
  Status delete_project_group(const std::string& id);
  std::vector<ProjectGroup> get_project_groups() const;
  Status assign_project_group(const std::string& root, const std::string& group_id);
  std::map<std::string, std::string> get_project_group_map() const;
  Status set_current_project_group(const std::string& id);
  std::string get_current_project_group() const;
  Status save_recent_project(const RecentProject& project);
  Status remove_recent_project(const std::string& root);
  std::vector<RecentProject> get_recent_projects() const;
  Status set_feature_extend_pending(const std::string& origin, std::int64_t seconds);
  Status clear_feature_extend_pending(const std::string& origin);
  std::optional<std::int64_t> get_feature_extend_pending(const std::string& origin) const;
  Status set_feature_extend_last_run(const std::string& origin, std::int64_t seconds);
  std::optional<std::int64_t> get_feature_extend_last_run(const std::string& origin) const;

  // Shared with detached background work, which must not hold the service itself.
  struct Core;

 private:
  // superseded: granted, but for a sign-in that had ended or been replaced by the time the
  // answer came; nothing was taken.
  enum class RefreshKind { refreshed, no_tokens, transient, rejected, superseded };
  struct RefreshOutcome {
    RefreshKind kind = RefreshKind::transient;
    std::string text;  // what went wrong, without the "NETWORK_ERROR: " or "AUTH_REJECTED: " prefix
    std::string body;  // the refusal's reply body
    std::string sent_refresh;  // the refresh token the refresh was asked for
    std::uint64_t flight = 0;
  };
  static RefreshOutcome refresh_shared(const std::shared_ptr<Core>& core);
  // Takes granted tokens and saves them, in one step, when `sent_refresh` is still the held
  // refresh token. False (and nothing changed) otherwise.
  static bool apply_refresh(const std::shared_ptr<Core>& core, const std::string& sent_refresh, Tokens tokens);
  // Saves the held sign-in; the caller holds the step lock. A failure is remembered and the
  // save tried again before the next call.
  static void save_refreshed_tokens_held(Core& core);
  // Saves refreshed tokens whose save failed before, if any.
  static void save_unsaved_tokens(Core& core);
  // Notes whether a just-refreshed token already looks expired by this machine's clock.
  static void note_refreshed_expiry(const std::shared_ptr<Core>& core);
  // The forced sign-out after a refused refresh, decided once per refresh however many callers
  // shared it: it signs out only while the refused refresh token is still the held one. True
  // when it did, false when that sign-in had already ended (nothing changed).
  bool force_logout_for(const RefreshOutcome& outcome);
  // Ends whatever sign-in is held, clears the store, raises the pending forced sign-out; the
  // caller holds the step lock and announces it afterwards.
  void force_logout_held();
  static std::string refresh_error_text(const RefreshOutcome& outcome);
  // After an authentication refusal: refreshes once. No value means "repeat the attempt";
  // otherwise the error the call ends with.
  std::optional<support::Error> refresh_for_retry();
  bool challenge_says_retry(const AuthChallenge& challenge,
                            const std::optional<std::pair<std::string, std::uint64_t>>& entered);

  const std::string& prompt_signing_key_hex() const;
  Status save_auth_held();

  std::shared_ptr<Core> core_;
};

// A session a sign-out has ended here: the tokens it held, to tell the cloud service with
// (none when nobody was signed in), and what the wipe of the user's data did.
struct EndedSession {
  std::optional<Tokens> tokens;
  storage::WipeReport report;
};

// How long telling the cloud service of a sign-out may take. The sign-in has already ended
// here; only the requester waits for this.
inline constexpr std::chrono::milliseconds SIGN_OUT_NOTICE_LIMIT{5'000};

// While it lives, the calling thread's authenticated cloud calls and model-key reads through
// `api` refuse to run once `generation` is no longer the session (see session_generation()):
// what was begun for one user is never sent under the next one's token or key. Bindings nest;
// the innermost one for a service counts.
class SignInBinding {
 public:
  SignInBinding(const ApiService& api, std::uint64_t generation);
  ~SignInBinding();
  SignInBinding(const SignInBinding&) = delete;
  SignInBinding& operator=(const SignInBinding&) = delete;

  // The generation the calling thread is bound to for the service whose core is `core`.
  static std::optional<std::uint64_t> bound(const void* core);

 private:
  const void* core_;
  std::uint64_t generation_;
  const SignInBinding* previous_;
};

// The refusal of a call made for a sign-in that has ended while someone else is signed in.
support::Error sign_in_changed_error();

// True when prompts may be fetched from this base address: https, or plain http to this
// machine (host exactly localhost, 127.0.0.1 or ::1).
bool is_trusted_prompt_base(std::string_view base_url);

}  // namespace quorrel::services::api
