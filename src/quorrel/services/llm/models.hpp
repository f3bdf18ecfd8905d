// The model ids sent to each provider, and the product and credits web addresses.
#pragma once

#include <string_view>

// The model ids sent to each provider: a standard model and a fast one.
namespace quorrel::services::llm {

inline constexpr std::string_view ANTHROPIC_STANDARD_MODEL = "claude-sonnet-4-6";
inline constexpr std::string_view ANTHROPIC_FAST_MODEL = "claude-haiku-4-5";
inline constexpr std::string_view OPEN_ROUTER_STANDARD_MODEL = "anthropic/claude-sonnet-4.6";
inline constexpr std::string_view OPEN_ROUTER_FAST_MODEL = "anthropic/claude-haiku-4.5";

}  // namespace quorrel::services::llm

namespace quorrel::services::llm {

// The product's web address, sent to OpenRouter as the referring site.
inline constexpr std::string_view PRODUCT_SITE_URL = "https://velkcode.dev";
// Where OpenRouter credits are topped up.
inline constexpr std::string_view OPEN_ROUTER_CREDITS_URL = "https://openrouter.ai/settings/credits";

}  // namespace quorrel::services::llm
