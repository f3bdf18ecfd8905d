// The cloud client's stored sign-in: the user and tokens kept in the encrypted store, saved,
// loaded at start and cleared.
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "quorrel/services/api/api_core.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace quorrel::services::api {

namespace {

// Both keys are present whatever is held; a missing half is written as null. load_auth takes the
// entry back only when user and tokens both parse.
nlohmann::json stored_auth_entry(const std::optional<User>& user, const std::optional<Tokens>& tokens) {
  return nlohmann::json{{"user", user ? user->to_json() : nlohmann::json(nullptr)},
                        {"tokens", tokens ? tokens->to_json() : nlohmann::json(nullptr)}};
}

// A root of another kind, such as null, is replaced whole, because setting or erasing a named
// member on a non-object can throw in nlohmann::json.
void ensure_stored_root(nlohmann::json& root) {
  if (!root.is_object()) root = nlohmann::json::object();
}

}  // namespace

// Copies user and tokens in one access to the state, so the two belong together. Half a sign-in
// counts as none.
std::optional<AuthResponse> ApiService::held_sign_in() const {
  return core_->auth_state->with([](const AuthState& s) -> std::optional<AuthResponse> {
    if (!s.user || !s.tokens) return std::nullopt;
    return AuthResponse{*s.user, *s.tokens};
  });
}

// Compare and set: held_refresh is the refresh token the caller saw earlier, or none for signed
// out. If the caller saw "r1" and a refresh has since put "r2" in place, the answer is false and
// nothing changes; the same holds while a forced sign-out is pending. step_mu covers both the
// comparison and the change, so apply_refresh cannot slip in between. Only memory changes here;
// saving is a separate call.
bool ApiService::set_auth_if_held(const std::optional<std::string>& held_refresh, const AuthResponse& response) {
  std::lock_guard step(core_->step_mu);
  const auto held = held_sign_in();
  const auto now = held ? std::optional<std::string>(held->tokens.refresh.token) : std::nullopt;
  if (now != held_refresh || core_->forced_out_pending.load()) return false;
  core_->change_sign_in_held([&](AuthState& s) { s.set_auth(response); });
  return true;
}

// Expects the new sign-in to be in memory already. The save and the return to `previous` share one
// hold of step_mu, so no other step under that lock sees a sign-in that is about to be taken back.
Status ApiService::save_sign_in_or_restore(std::optional<AuthResponse> previous) {
  std::lock_guard step(core_->step_mu);
  Status saved = save_auth_held();
  if (saved.ok()) return saved;
  spdlog::warn("The sign-in could not be saved, so it is not kept: {}", saved.error().chain());
  // Without a previous sign-in the state goes back to signed out. Only memory is put back; the
  // store is not written again.
  core_->change_sign_in_held([&](AuthState& s) {
    if (previous) {
      s.set_auth(std::move(*previous));
    } else {
      s.tokens.reset();
      s.user.reset();
    }
  });
  return support::Error("Signed in, but the sign-in could not be saved", saved.error());
}

// Takes step_mu itself; code that already holds it, like save_sign_in_or_restore, calls
// save_auth_held directly.
Status ApiService::save_auth() {
  std::lock_guard step(core_->step_mu);
  return save_auth_held();
}

// The caller holds step_mu, so the sign-in copied here is still the current one when it reaches
// the store.
Status ApiService::save_auth_held() {
  spdlog::debug("save_auth() called");
  auto [user, tokens] = core_->auth_state->with([](const AuthState& s) {
    return std::make_pair(s.user, s.tokens);
  });
  nlohmann::json keys = storage::encryption::KEY_CACHE.snapshot();
  const bool have_keys = keys.is_object() && !keys.empty();

  Status written = core_->storage->write([&](nlohmann::json& root) {
    ensure_stored_root(root);
    // One half is enough to keep the section; it is erased only when user and tokens are both
    // gone, which is how a sign-out is saved.
    if (user || tokens) {
      root["auth"] = stored_auth_entry(user, tokens);
    } else {
      root.erase("auth");
      spdlog::info("Auth section removed from storage (logout)");
    }
    // Replaces the stored keys as a whole, also on sign-out. An empty cache leaves the stored ones
    // as they are instead of overwriting them with nothing.
    if (have_keys) root["encryptionKeys"] = keys;
  });
  if (!written.ok()) return written;
  spdlog::info("Auth state saved (encrypted via StorageCache)");
  spdlog::debug("save_auth() completed successfully");
  return {};
}

// Needs only the shared state and the store, so a refresh can save without an ApiService. Unlike
// save_auth_held it leaves the stored encryption keys alone and does not erase the sign-in.
Status ApiService::save_auth_from_state(const std::shared_ptr<SharedAuthState>& auth_state,
                                        const std::shared_ptr<StorageCache>& storage) {
  auto [user, tokens] = auth_state->with([](const AuthState& s) {
    return std::make_pair(s.user, s.tokens);
  });
  // Nobody to save: a store wiped by a sign-out is not written again.
  if (!user || !tokens) return {};
  Status written = storage->write([&](nlohmann::json& root) {
    ensure_stored_root(root);
    root["auth"] = stored_auth_entry(user, tokens);
  });
  if (!written.ok()) return written;
  spdlog::info("Background-refreshed tokens saved to disk");
  return {};
}

// The store goes first: if that fails, the key cache is kept and the error returned. The sign-in
// in memory is not touched; force_logout_held drops it before calling this.
Status ApiService::clear_storage() {
  if (Status s = core_->storage->clear(); !s.ok()) return s;
  storage::encryption::KEY_CACHE.clear();
  spdlog::info("Encryption key cache cleared");
  return {};
}

// The report covers the directory wipe alone; a failed clear shows up only in the log.
storage::WipeReport ApiService::wipe_all_data() {
  if (Status s = clear_storage(); !s.ok()) {
    spdlog::warn("wipe_all_data: clear_storage failed (continuing wipe anyway): {}", s.error().message());
  }
  return storage::wipe_data_directory();
}

// Restores the keys, then the sign-in, then refreshes an expired access token. An error means
// nothing usable was stored or the refresh did not leave a standing sign-in; a transient refresh
// failure still counts as loaded.
Status ApiService::load_auth() {
  std::vector<std::pair<std::string, storage::encryption::Key>> keys;
  std::vector<std::string> unstorable;
  std::optional<std::pair<User, Tokens>> stored;
  // The callback only collects; the store is written and the sign-in changed after the read has
  // ended.
  core_->storage->read([&](const nlohmann::json& root) {
    if (!root.is_object()) return;
    if (auto it = root.find("encryptionKeys"); it != root.end()) {
      keys = storage::encryption::KeyCache::entries_from_json(*it);
      if (it->is_object()) {
        for (const auto& [name, value] : it->items()) {
          if (!storage::encryption::storable_key_name(name)) unstorable.push_back(name);
        }
      }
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

  // Done before the check for a sign-in, so the keys are available even when nobody is signed in.
  storage::encryption::KEY_CACHE.load(keys);
  if (std::size_t n = storage::encryption::KEY_CACHE.size(); n > 0) {
    spdlog::info("Loaded {} encryption keys from storage cache", n);
  }
  // An earlier version stored the store's own key and keys named by addresses with credentials:
  // they leave the store (those keys stay usable in memory for this run), the rest stays.
  if (!unstorable.empty()) {
    Status dropped = core_->storage->write([&](nlohmann::json& root) {
      // Looked up afresh, since this write is a separate step from the read above. Erasing a name
      // that has gone meanwhile does nothing.
      auto it = root.is_object() ? root.find("encryptionKeys") : root.end();
      if (it == root.end() || !it->is_object()) return;
      for (const auto& name : unstorable) it->erase(name);
    });
    if (dropped.ok()) {
      spdlog::info("STORAGE: removed {} key name(s) the store must not hold", unstorable.size());
    } else {
      spdlog::warn("STORAGE: could not remove {} key name(s) the store must not hold: {}", unstorable.size(),
                   dropped.error().message());
    }
  }

  if (!stored) {
    spdlog::info("No stored auth found in .storage.quv");
    return support::Error("No stored auth found in .storage.quv");
  }
  // Worked out before the tokens are moved into the state below.
  const bool expired = is_token_expired(stored->second.access, core_->now());
  core_->change_sign_in([&](AuthState& s) {
    s.tokens = std::move(stored->second);
    s.user = std::move(stored->first);
  });

  if (expired) {
    spdlog::info("Access token expired or expiring soon, refreshing proactively");
    // The sign-in must be in the state by now, as the refresh takes its token from there. step_mu
    // must not be held here: apply_refresh locks it.
    RefreshOutcome outcome = refresh_shared(core_);
    if (outcome.kind == RefreshKind::refreshed) {
      spdlog::info("Token refreshed successfully on startup");
    } else if (outcome.kind == RefreshKind::transient) {
      spdlog::warn("Token refresh failed on startup (network): {} — keeping cached tokens",
                   refresh_error_text(outcome));
    } else {
      spdlog::warn("Token refresh rejected on startup: {} — forcing logout", refresh_error_text(outcome));
      (void)force_logout_for(outcome);
      return support::make_error("Token refresh rejected on startup: {}", refresh_error_text(outcome));
    }
  }
  // Reached with tokens that were still good, were just refreshed, or were kept after a transient
  // failure.
  core_->tokens_changed.store(true);
  spdlog::info("Auth state loaded from .storage.quv, marked for broadcast");
  return support::ok_status();
}

}  // namespace quorrel::services::api
