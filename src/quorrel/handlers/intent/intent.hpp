// The "intent" domain's actions and the steps it takes around a request.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/handlers/intent/handlers.hpp"
#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::services::intents::intent {
class IntentService;
}
namespace quorrel::services::decisions::ephemeral_store {
class EphemeralStore;
}
namespace quorrel::state {
class QuorrelState;
class Binder;
}

namespace quorrel::handlers::intent {

// Refreshes the activity of the captured-decision bucket of the repository's current intent
// for the requesting session (the data's non-empty "_agentId", else the client id), when
// the data names a "repoOrigin".
void touch_active_bucket(const services::intents::intent::IntentService& intents,
                         services::decisions::ephemeral_store::EphemeralStore& ephemeral,
                         const nlohmann::json& data, const std::string& client_id);

// After "complete": publishes the agent's diff on a thread of its own when the data names a
// non-empty "_agentId" and "repoPath".
void maybe_trigger_agent_publish(std::shared_ptr<services::repo::RepoService> repo, const std::string& client_id,
                                 const nlohmann::json& data);

// The domain "intent"; every request first touches the asking session's active bucket.
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::intent
