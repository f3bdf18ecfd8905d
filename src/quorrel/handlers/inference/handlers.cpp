// The "inference" actions: each reads its request and starts the matching pipeline.
#include "quorrel/handlers/inference/inference.hpp"

#include <string>
#include <utility>

#include "quorrel/binder.hpp"
#include "quorrel/runtime.hpp"
#include "quorrel/services/inference/pipeline.hpp"
#include "quorrel/services/inference/types.hpp"
#include "quorrel/state.hpp"

namespace quorrel::handlers::inference {

using nlohmann::json;
using support::Result;
namespace pipeline = services::inference::pipeline;

namespace {

using S = state::QuorrelState;
using M = IpcMessage;
using RunRecord = std::pair<std::string, services::inference::types::InferenceConfig>;

// Shares its parser with read_estimate. Only the request name handed along differs, so a change to
// what the parser accepts reaches both actions.
Result<RunRecord> read_run(const json& data) {
  return services::inference::types::read_run_request(data, "RunInferenceRequest");
}

Result<RunRecord> read_estimate(const json& data) {
  return services::inference::types::read_run_request(data, "EstimateRequest");
}

}  // namespace

void bind_actions(state::Binder& binder) {
  // The pair from read_run is unpacked here into a RunRequest. This is the one action that hands
  // feature_build on to its pipeline.
  binder.bind_read("inference", "run", read_run, [](S& s, const M&, const RunRecord& r) {
    return pipeline::start_run(pipeline::RunRequest{r.first, r.second}, s.api, s.decisions, s.inference_progress_tx,
                               *s.runtime, s.feature_build);
  });
  // The request record goes to the pipeline whole, with the same services as "run" except
  // feature_build.
  binder.bind<pipeline::EvolveRequest>("inference", "evolve",
                                       [](S& s, const M&, const pipeline::EvolveRequest& r) -> Result<json> {
                                         return pipeline::start_evolve(r, s.api, s.decisions, s.inference_progress_tx,
                                                                       *s.runtime);
                                       });
  // Works from the same pair as "run" but gets neither the decisions nor the runtime, just the api
  // and the progress channel.
  binder.bind_read("inference", "estimate", read_estimate, [](S& s, const M&, const RunRecord& r) {
    return pipeline::estimate_run(r.first, r.second, s.api, s.inference_progress_tx);
  });
  // Takes only the repository path from its record and is given no progress channel. The fails_as
  // at the end of the chain applies to this binding alone, so a failure here takes a different
  // form from the other three.
  binder.bind<pipeline::TestPersistRequest>("inference", "test-persist",
                                  [](S& s, const M&, const pipeline::TestPersistRequest& r) -> Result<json> {
                                    return pipeline::test_persist(r.repo_path, s.api, s.decisions);
                                  })
      .fails_as(state::Failure::Unsuccessful);
}

}  // namespace quorrel::handlers::inference
