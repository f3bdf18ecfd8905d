// Engine settings from the environment: cloud base address and call time limit.
#include "quorrel/config.hpp"

#include <cstdlib>

#include "support/number.hpp"
#include "support/paths.hpp"

namespace quorrel::config {

namespace {

std::string base_address() {
  if (const char* v = std::getenv(API_URL_ENV); v != nullptr && *v != '\0') {
    std::string url(v);
    // Callers append "/path"; a trailing slash would double it.
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url;
  }
  return std::string(support::paths::is_local_api() ? LOCAL_API_URL : PRODUCTION_API_URL);
}

}  // namespace

std::chrono::milliseconds api_call_timeout() {
  const char* v = std::getenv(API_TIMEOUT_ENV);
  if (v == nullptr) return DEFAULT_API_TIMEOUT;
  const auto ms = support::number::parse_unsigned(v, support::number::Plus::refused);
  // Past any sane wait is a mistake, not a wish to wait for ever.
  if (!ms || *ms == 0 || *ms > 1'000'000'000'000) return DEFAULT_API_TIMEOUT;
  return std::chrono::milliseconds(*ms);
}

Config Config::make_default() {
  return Config{
      .api_url = base_address(),
      .peer_extract_dir = std::string("e"),
      .sync_interval_ms = 60'000,
      .diff_throttle_ms = 30'000,
      .git_cache_ms = 5'000,
  };
}

}  // namespace quorrel::config
