// The month's language-model token counters as a reply.
#include "quorrel/handlers/usage.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "quorrel/binder.hpp"
#include "quorrel/services/usage.hpp"

namespace quorrel::handlers::usage {

// Answers the usage request with a snapshot of the token counters as JSON. A std::exception on the
// way becomes an error reply with its text instead of leaving the handler.
void bind_actions(state::Binder& binder) {
  binder.bind("usage", "get", [](state::QuorrelState&, const IpcMessage&) -> state::Outcome {
    try {
      return services::usage::snapshot().to_json();
    } catch (const std::exception& e) {
      return support::Error(e.what());
    }
  });
}

}  // namespace quorrel::handlers::usage
