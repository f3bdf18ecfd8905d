// The "session" domain's request records and actions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::state {
class Binder;
}
namespace quorrel::services::references::referenced_entities {
class ReferencedEntities;
}
namespace quorrel::services::references::reference_resolver {
class ReferenceResolver;
}
namespace quorrel::services::intents::intent {
class IntentService;
}
namespace quorrel::services::references::label_resolver {
class LabelResolver;
}
namespace quorrel::services::agents::orchestration_broadcast {
class OrchestrationBroadcaster;
}

// The "session" domain: what each agent session referred to.
namespace quorrel::handlers::session {

// Events of one origin share a debounce key, so origins never suppress each other.
std::string debounce_key(const std::string& origin);

struct RecordRequest {
  std::string repo_origin;
  std::string session_id;
  std::vector<std::string> candidates;
  std::vector<std::string> known_full;
  std::optional<std::string> label;
  static const support::record::Spec& record_spec();
};
struct ListRequest {
  std::string repo_origin;
  static const support::record::Spec& record_spec();
};
struct RemoveRequest {
  std::string repo_origin;
  std::string aid;
  static const support::record::Spec& record_spec();
};

// "referenced-entities", "list-referenced" and "remove-referenced".
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::session
