// A quick check that a stored model provider key works.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// A quick check that a stored provider key works: one minimal chat request, no retry.
namespace quorrel::services::llm {

inline constexpr std::chrono::milliseconds KEY_TEST_TIMEOUT{std::chrono::seconds(15)};

// Base addresses of the providers: VELK_ANTHROPIC_URL and VELK_OPENROUTER_URL when set,
// else the public services. No trailing slash.
std::string anthropic_base_url();
std::string open_router_base_url();

// Nothing when the key works, else one sentence saying why not. The time-out covers the
// whole exchange.
std::optional<std::string> test_anthropic_key(const std::string& key,
                                              std::chrono::milliseconds timeout = KEY_TEST_TIMEOUT);
std::optional<std::string> test_open_router_key(const std::string& key,
                                                std::chrono::milliseconds timeout = KEY_TEST_TIMEOUT);

}  // namespace quorrel::services::llm
