// The month's language-model token counters as a reply.
#include "quorrel/handlers/usage.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "quorrel/services/usage.hpp"

namespace quorrel::handlers::usage {

support::Result<nlohmann::json> handle_usage(std::string_view action) {
  if (action != "get") return support::make_error("Unknown usage action: {}", action);
  try {
    return services::usage::snapshot().to_json();
  } catch (const std::exception& e) {
    return support::Error(e.what());
  }
}

}  // namespace quorrel::handlers::usage
