// The "usage" domain's dispatcher.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

// The engine domain "usage": the month's language-model token counters.
namespace quorrel::handlers::usage {

support::Result<nlohmann::json> handle_usage(std::string_view action);

}  // namespace quorrel::handlers::usage
