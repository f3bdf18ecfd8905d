#include "quorrel/config.hpp"

#include <cstdlib>

#include "paths.hpp"

namespace quorrel::config {

namespace {

std::string base_address() {
  if (const char* v = std::getenv(API_URL_ENV); v != nullptr && *v != '\0') {
    std::string url(v);
    // Callers append "/path"; a trailing slash would double it.
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url;
  }
  return std::string(paths::is_local_api() ? LOCAL_API_URL : PRODUCTION_API_URL);
}

}  // namespace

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
