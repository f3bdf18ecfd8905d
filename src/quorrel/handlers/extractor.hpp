// The "extractor" domain's trigger request and actions.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class Binder;
}

namespace quorrel::handlers::extractor {

struct TriggerRequest {
  std::string session_id;  // "sessionId" or "session_id"
  std::string cwd;
  static const support::record::Spec& record_spec();
};

support::Result<TriggerRequest> read_trigger_request(const nlohmann::json& data);

// "trigger": starts extraction for the session.
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::extractor
