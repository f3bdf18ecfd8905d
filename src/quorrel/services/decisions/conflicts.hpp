// A teammate's decision as cached beside the journals.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/decisions/types.hpp"
#include "support/error.hpp"

namespace quorrel::services::decisions {

// A teammate's decision as cached beside the journals; read only.
struct TeamDecision {
  DecisionPoint decision;
  std::vector<std::string> intent_ids;
  std::string author_id;
  std::string author_name;

  static support::Result<TeamDecision> from_json(const nlohmann::json& value);
};

}  // namespace quorrel::services::decisions
