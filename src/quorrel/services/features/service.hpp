// The feature catalog service: rebuild or extend, upload payload, categorisation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/features/accretion.hpp"
#include "quorrel/services/features/hierarchy.hpp"
#include "quorrel/services/features/types.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}

// The feature catalog build of one repository origin: sources, accretion, grouping or
// placement, one upload, then categories for the super-features that lack one.
namespace quorrel::services::features::service {

using support::Result;
using types::BuildOutcome;
using types::CatalogFeature;
using types::FeatureUpsert;
using types::LabeledFeature;
using types::SuperFeature;
using accretion::StoryAnalyzer;

enum class Mode { Rebuild, Extend };
std::string_view mode_name(Mode mode);

inline constexpr std::size_t DEFAULT_BLOCK_SIZE = 80;

std::vector<LabeledFeature> labeled_features(const std::vector<CatalogFeature>& catalog);
std::vector<LabeledFeature> new_labeled_features(const std::vector<CatalogFeature>& catalog);

std::vector<FeatureUpsert> build_payload(const std::vector<CatalogFeature>& catalog,
                                         const std::vector<SuperFeature>& supers,
                                         const hierarchy::Placements& placements);

// POST /features/batch-upsert with the origin, the mode name and the records.
support::Status batch_upsert_features(api::ApiService& api, std::string_view origin, std::string_view mode,
                                      const std::vector<nlohmann::json>& records);

class FeatureService {
 public:
  explicit FeatureService(std::shared_ptr<api::ApiService> api) : api_(std::move(api)) {}

  Result<BuildOutcome> build_catalog(StoryAnalyzer& analyzer, const std::string& origin, Mode mode,
                                     std::optional<std::size_t> block_size, accretion::Progress progress);
  // The catalog build followed by the categorisation.
  Result<BuildOutcome> build(StoryAnalyzer& analyzer, const std::string& origin, accretion::Progress progress,
                             bool extend);
  // Never fails: every problem counts as nothing categorised.
  std::uint64_t fill_missing_categories(StoryAnalyzer& analyzer, const std::string& origin);

 private:
  std::shared_ptr<api::ApiService> api_;
};

}  // namespace quorrel::services::features::service
