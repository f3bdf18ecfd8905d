// The "intent-block" domain's actions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "quorrel/message.hpp"
#include "support/error.hpp"

namespace quorrel::state {
class Binder;
}

namespace quorrel::handlers::intent_block {

// The domain "intent-block": which intents cover a file or lines of it, and what an intent
// changed ("get-diff-display").
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::intent_block
