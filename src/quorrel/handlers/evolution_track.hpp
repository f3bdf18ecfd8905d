// The "evolutionTrack" domain's handlers and dispatcher.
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
class QuorrelState;
}

// The "evolutionTrack" domain: the stored tracks read through the cloud service, and the
// track build ("extend", "rebuild").
namespace quorrel::handlers::evolution_track {

using ApiPtr = std::shared_ptr<services::api::ApiService>;
using ProgressTx = support::Broadcast<channels::InferenceProgressUpdate>;

class ListTracksHandler : public RouteHandler {
 public:
  explicit ListTracksHandler(ApiPtr api) : api_(std::move(api)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

class CountTracksHandler : public RouteHandler {
 public:
  explicit CountTracksHandler(ApiPtr api) : api_(std::move(api)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

class GetTrackHandler : public RouteHandler {
 public:
  explicit GetTrackHandler(ApiPtr api) : api_(std::move(api)) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
};

class BuildTracksHandler : public RouteHandler {
 public:
  BuildTracksHandler(ApiPtr api, ProgressTx progress, bool incremental)
      : api_(std::move(api)), progress_(std::move(progress)), incremental_(incremental) {}
  support::Result<QuorrelResponse> handle(const IpcMessage& msg) override;

 private:
  ApiPtr api_;
  ProgressTx progress_;
  bool incremental_;
};

// Model set-up, the build and its progress records; runs to its end.
support::Result<services::evolution::tracks::types::BuildOutcome> run_build(const ApiPtr& api, const ProgressTx& progress,
                                                                           const std::string& origin, bool incremental);

// The dispatcher of the domain "evolutionTrack".
support::Result<nlohmann::json> handle_evolution_track(state::QuorrelState& state, const IpcMessage& msg);

}  // namespace quorrel::handlers::evolution_track
