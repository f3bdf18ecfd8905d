#pragma once

#include <string_view>

// The model ids sent to each provider: a standard model and a fast one.
namespace quorrel::services::llm {

inline constexpr std::string_view ANTHROPIC_STANDARD_MODEL = "claude-sonnet-4-6";
inline constexpr std::string_view ANTHROPIC_FAST_MODEL = "claude-haiku-4-5";
inline constexpr std::string_view OPEN_ROUTER_STANDARD_MODEL = "anthropic/claude-sonnet-4.6";
inline constexpr std::string_view OPEN_ROUTER_FAST_MODEL = "anthropic/claude-haiku-4.5";

}  // namespace quorrel::services::llm
