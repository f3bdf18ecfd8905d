// The "claude-code" domain's session handlers, project context and actions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::state {
class Binder;
}
namespace quorrel::services::claude_code {
class ClaudeCodeService;
}

// The "claude-code" domain: the agent session over the command-line tool, and the intent
// that is current for an agent in a repository.
namespace quorrel::handlers::claude_code {

using services::claude_code::ClaudeCodeService;

// (origin, session key) -> the intent current for that session in any slot of the origin.
using ActiveIntentLookup =
    std::function<std::optional<std::string>(const std::string& origin, const std::string& session_key)>;

// "start-session", "send-message", "answer-question", "stop-session", "get-session", and
// "project-context": which intent is current for the asking agent (its agent id, else its
// client id) in a repository; team intents and recent decisions are always empty lists.
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::claude_code
