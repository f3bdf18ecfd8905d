// The evolution track service: full or incremental builds and the batch upload.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/evolution/tracks/builder.hpp"
#include "quorrel/services/evolution/tracks/types.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}

// Building or extending the evolution tracks of one origin and uploading them.
namespace quorrel::services::evolution::tracks::service {

using support::Result;
using types::BuildOutcome;
using types::Track;

nlohmann::json track_json(const Track& track);
// The latest step date over all tracks, by instant; unreadable dates are passed over.
std::optional<std::string> latest_step_date(const std::vector<Track>& tracks);

// POST /evolution-tracks/batch-upsert.
Result<nlohmann::json> batch_upsert_evolution_tracks(api::ApiService& api, const std::string& origin,
                                                     const std::string& mode, const std::string& language,
                                                     const std::string& model_version,
                                                     const std::vector<nlohmann::json>& tracks);

class EvolutionTrackService {
 public:
  EvolutionTrackService(api::ApiService& api, inference::analyzer::StoryAnalyzer& analyzer)
      : api_(api), analyzer_(analyzer) {}

  Result<BuildOutcome> build(const std::string& origin, bool incremental, const std::string& language,
                             const std::string& model_version, const builder::Progress& progress);

 private:
  api::ApiService& api_;
  inference::analyzer::StoryAnalyzer& analyzer_;
};

}  // namespace quorrel::services::evolution::tracks::service
