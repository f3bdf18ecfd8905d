// The inputs of a feature catalog build, read from the cloud service.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/features/types.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}

// Reading the catalog build's inputs from the cloud service. The readers skip what does not
// qualify; the fetches fail only when the cloud client does.
namespace quorrel::services::features::source {

using support::Result;
using types::CatalogFeature;
using types::SourceIntent;
using types::SuperFeatureSeed;

std::optional<SourceIntent> map_intent(const nlohmann::json& value);
std::optional<CatalogFeature> map_catalog_feature(const nlohmann::json& value);
std::vector<SuperFeatureSeed> map_super_catalog(const std::vector<nlohmann::json>& values);

// The origin's intents, oldest first.
Result<std::vector<SourceIntent>> fetch_intents(api::ApiService& api, std::string_view origin);
// The stored features (level "feature"), in the cloud service's order.
Result<std::vector<CatalogFeature>> fetch_catalog(api::ApiService& api, std::string_view origin,
                                                  bool locked_only);
Result<std::vector<SuperFeatureSeed>> fetch_super_catalog(api::ApiService& api,
                                                          std::string_view origin);

}  // namespace quorrel::services::features::source
