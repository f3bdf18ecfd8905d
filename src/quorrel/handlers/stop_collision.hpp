// The "stop-collision" domain's actions.
#pragma once

namespace quorrel::state {
class Binder;
}

// The "stop-collision" domain: the report when an agent stops ("check"), and the mode per
// origin ("get-mode", "set-mode").
namespace quorrel::handlers::stop_collision {

void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::stop_collision
