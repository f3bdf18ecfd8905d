// The "inference" domain's actions; the pipelines they start live in
// services::inference::pipeline.
#pragma once

namespace quorrel::state {
class Binder;
}

namespace quorrel::handlers::inference {

// "run", "evolve", "estimate" and "test-persist".
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::inference
