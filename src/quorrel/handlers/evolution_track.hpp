// The "evolutionTrack" domain's actions and its build of the tracks.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/channels.hpp"
#include "quorrel/message.hpp"
#include "quorrel/services/evolution/tracks/types.hpp"
#include "support/broadcast.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::state {
class Binder;
}

// The "evolutionTrack" domain: the stored tracks read through the cloud service, and the
// track build ("extend", "rebuild").
namespace quorrel::handlers::evolution_track {

using ApiPtr = std::shared_ptr<services::api::ApiService>;
using ProgressTx = support::Broadcast<channels::InferenceProgressUpdate>;

// Model set-up, the build and its progress records; runs to its end.
support::Result<services::evolution::tracks::types::BuildOutcome> run_build(const ApiPtr& api, const ProgressTx& progress,
                                                                           const std::string& origin, bool incremental);

// "list", "count", "get", and "extend" or "rebuild" the tracks.
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::evolution_track
