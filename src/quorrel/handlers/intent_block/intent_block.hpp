// The "intent-block" domain's dispatcher.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::state {
class QuorrelState;
}

namespace quorrel::handlers::intent_block {

// The dispatcher of the domain "intent-block": which intents cover a file or lines of it.
support::Result<nlohmann::json> handle_intent_block(state::QuorrelState& state,
                                                    const IpcMessage& msg);

}  // namespace quorrel::handlers::intent_block
