// The "capture-thoughts" domain's actions.
#pragma once

namespace quorrel::state {
class Binder;
}

// The "capture-thoughts" domain: "capture" copies an agent's transcript text into its capture log.
namespace quorrel::handlers::capture_thoughts {

void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::capture_thoughts
