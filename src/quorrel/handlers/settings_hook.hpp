// The "settings-hook" domain's actions.
#pragma once

namespace quorrel::state {
class Binder;
}

// The "settings-hook" domain: "install" puts the agent's Stop hook in place, "status" reports
// whether it is there.
namespace quorrel::handlers::settings_hook {

void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::settings_hook
