// The feature catalog build, the sync timer's extend step and the "feature" actions.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/channels.hpp"
#include "quorrel/message.hpp"
#include "quorrel/services/features/types.hpp"
#include "quorrel/sync_timer.hpp"
#include "support/broadcast.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::state {
class Binder;
}

// The feature catalog build as a request ("rebuild", "update", "extend"), as the sync
// timer's extend step and as the inference pipeline's follow-up; and the "feature" domain.
namespace quorrel::handlers::feature {

using ApiPtr = std::shared_ptr<services::api::ApiService>;
using ProgressTx = support::Broadcast<channels::InferenceProgressUpdate>;
using services::features::types::BuildOutcome;

// "origin" when it is a non-empty text, else the normalised remote "origin" of the
// repository holding "repoPath".
support::Result<std::string> resolve_origin(const nlohmann::json& data);

// Credentials, language, prompts and a model client, then the build; runs to its end.
support::Result<BuildOutcome> run_build(ApiPtr api, const std::string& origin, std::optional<ProgressTx> progress,
                                        bool extend);
support::Result<BuildOutcome> run_extend(ApiPtr api, const std::string& origin);

// The sync timer's feature-extend step.
class EngineFeatureExtender : public sync_timer::FeatureExtender {
 public:
  explicit EngineFeatureExtender(ApiPtr api) : api_(std::move(api)) {}
  support::Result<sync_timer::FeatureExtendOutcome> extend(const std::string& origin) override;

 private:
  ApiPtr api_;
};

// "rebuild", "update" and "extend" (the same as "update"), and the feature record routes.
void bind_actions(state::Binder& binder);

}  // namespace quorrel::handlers::feature
