// The "usage" domain's actions.
#pragma once

namespace quorrel::state {
class Binder;
}

// The engine domain "usage": the month's language-model token counters.
namespace quorrel::handlers::usage {

void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::usage
