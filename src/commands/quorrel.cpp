// Front-end account commands: sign-in, sign-out, auth and user info, initial language.
#include "commands/quorrel.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bridge/broadcast.hpp"
#include "bridge/process_manager.hpp"
#include "quorrel/handlers/auth.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/state.hpp"

namespace commands::quorrel {

support::Result<std::shared_ptr<::quorrel::services::api::ApiService>> api_service(
    bridge::process_manager::ProcessManager& pm) {
  auto engine = pm.quorrel_state.lock();
  if (!*engine || !(*engine)->api) return support::Error("Quorrel state not initialized");
  return (*engine)->api;
}

namespace {

using nlohmann::json;

// The page's own four first, so that a language chosen in its menu survives a restart; the
// others are still taken from the system for the cloud's texts.
constexpr std::array<std::string_view, 9> kSupportedLanguages = {"en", "ja", "de", "he", "es",
                                                                  "zh", "ko", "ru", "ar"};

bool is_supported_language(std::string_view code) {
  for (auto lang : kSupportedLanguages) {
    if (lang == code) return true;
  }
  return false;
}

// The user's locale as a tag such as "ja-JP": the first of LC_ALL, LC_MESSAGES and LANG that
// names a language, without codeset or modifier. None for the C locale.
std::optional<std::string> os_locale_tag() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) continue;
    std::string tag = raw;
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }
  return std::nullopt;
}

support::Result<json> with_engine(bridge::process_manager::ProcessManager& pm,
                                  json (::quorrel::state::QuorrelState::*accessor)() const) {
  auto engine = pm.quorrel_state.lock();
  if (!*engine) return support::Error("Quorrel state not initialized");
  return ((**engine).*accessor)();
}

}  // namespace

support::Status apply_sign_in(bridge::process_manager::ProcessManager& pm,
                              ::quorrel::services::api::AuthResponse signed_in) {
  auto engine = pm.quorrel_state.lock();
  if (!*engine) return support::Error("Quorrel state not initialized");
  return (*engine)->apply_sign_in(std::move(signed_in));
}

support::Result<json> quorrel_login(const std::string& email, const std::string& password,
                                    bridge::process_manager::ProcessManager& pm) {
  spdlog::info("quorrel_login called for user: {}", email);
  auto service = api_service(pm);
  if (!service.ok()) return service.error();
  auto& api = *service;

  auto signed_in = api->login({email, password});
  if (!signed_in.ok()) {
    spdlog::warn("Login failed: {}", signed_in.error().message());
    return signed_in.error();
  }

  spdlog::info("Login successful, saving auth to disk");
  // A sign-in that a restart would lose is not reported as one.
  if (auto saved = apply_sign_in(pm, *signed_in); !saved.ok()) {
    spdlog::warn("Failed to save auth state: {}", saved.error().chain());
    return support::Error(saved.error().chain());
  }
  spdlog::info("Auth state successfully persisted to disk");

  spdlog::info("Broadcasting auth info to extensions after login");
  if (auto told = bridge::broadcast::broadcast_auth_info(pm); !told.ok()) {
    spdlog::warn("Failed to broadcast auth info after login: {}", told.error().message());
  }
  return ::quorrel::handlers::auth::signed_in_json(*signed_in);
}

support::Result<json> quorrel_logout(bridge::process_manager::ProcessManager& pm) {
  spdlog::info("quorrel_logout called");
  // The session ends at once, in one step under the engine mutex, whoever is signed in then.
  std::shared_ptr<::quorrel::services::api::ApiService> api;
  ::quorrel::services::api::EndedSession ended;
  {
    auto engine = pm.quorrel_state.lock();
    if (!*engine || !(*engine)->api) return support::Error("Quorrel state not initialized");
    api = (*engine)->api;
    ended = (*engine)->sign_out();
  }

  spdlog::info("Broadcasting auth info to extensions after logout");
  if (auto told = bridge::broadcast::broadcast_auth_info(pm); !told.ok()) {
    spdlog::warn("Failed to broadcast auth info after logout: {}", told.error().message());
  }
  // Then the cloud service is told, with no lock held.
  return ::quorrel::handlers::auth::logout_reply(*api, ended.tokens, ended.report);
}

support::Result<json> quorrel_get_auth_info(bridge::process_manager::ProcessManager& pm) {
  return with_engine(pm, &::quorrel::state::QuorrelState::get_auth_info);
}

support::Result<json> quorrel_get_user_info(bridge::process_manager::ProcessManager& pm) {
  return with_engine(pm, &::quorrel::state::QuorrelState::get_user_info);
}

std::string quorrel_get_initial_language(bridge::process_manager::ProcessManager& pm) {
  {
    auto engine = pm.quorrel_state.lock();
    if (*engine && (*engine)->api) {
      std::string stored = (*engine)->api->get_user_language("0");
      if (is_supported_language(stored)) {
        spdlog::info("Using stored language preference: {}", stored);
        return stored;
      }
    }
  }
  if (auto tag = os_locale_tag()) {
    const std::string primary = tag->substr(0, tag->find('-'));
    if (is_supported_language(primary)) {
      spdlog::info("Using OS locale language: {} (from {})", primary, *tag);
      return primary;
    }
  }
  spdlog::info("Using fallback language: en");
  return "en";
}

}  // namespace commands::quorrel
