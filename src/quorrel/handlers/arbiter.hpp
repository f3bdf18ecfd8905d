// The "arbiter" domain's actions.
#pragma once

namespace quorrel::state {
class Binder;
}

// The "arbiter" domain: judge overlaps ("resolve") or judge and apply them ("apply").
namespace quorrel::handlers::arbiter {

void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::arbiter
