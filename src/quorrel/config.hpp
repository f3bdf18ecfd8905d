// Engine settings: cloud base addresses, their overrides and the call time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorrel::config {

// The cloud service's production REST base address; the only place it is written down.
inline constexpr std::string_view PRODUCTION_API_URL = "https://api.velkcode.dev/v2";
// The base address used while LOCAL_API is on.
inline constexpr std::string_view LOCAL_API_URL = "http://localhost:3008/v2";
// When set and not empty, replaces the base address (fake clouds in tests, staging).
inline constexpr const char* API_URL_ENV = "VELK_API_URL";
// Whole-call limit of a cloud call in milliseconds (the event stream and uploads keep their own
// rules): under the page's 45 s wait for a request, so that the page hears why a call failed
// rather than giving up first.
inline constexpr const char* API_TIMEOUT_ENV = "VELK_API_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds DEFAULT_API_TIMEOUT{40'000};

// VELK_API_TIMEOUT_MS when it holds a positive whole number, else the default.
std::chrono::milliseconds api_call_timeout();

// The engine's fixed settings. There is no configuration file: every copy built by
// make_default() in the same environment is equal.
struct Config {
  std::string api_url;
  std::string peer_extract_dir;
  std::uint64_t sync_interval_ms = 0;
  std::uint64_t diff_throttle_ms = 0;
  std::uint64_t git_cache_ms = 0;

  // Reads VELK_API_URL and LOCAL_API once; cannot fail.
  static Config make_default();

  bool operator==(const Config&) const = default;
};

}  // namespace quorrel::config
