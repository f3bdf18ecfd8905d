// Records of a feature catalog build: intents, features, super-features, upserts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The records of a feature catalog build: what is read from the cloud service, what the
// model sees and what is uploaded.
namespace quorrel::services::features::types {

// An intent as input of the catalog build.
struct SourceIntent {
  std::string id;
  std::string title;
  std::string description;
  std::vector<std::string> paths;
  std::string created_at;
  std::optional<std::string> domain;
};

// One feature of the catalog, stored (with `id`) or created during the build.
struct CatalogFeature {
  std::optional<std::string> id;
  std::string title;
  std::string description;
  std::string original_title;
  std::string original_description;
  std::vector<std::string> intent_ids;
  std::optional<std::string> domain;
  std::optional<std::string> drift_verdict;
  bool locked = false;

  static CatalogFeature new_auto(std::string title, std::string description,
                                 std::optional<std::string> domain);
};

// A feature holding intents, as the hierarchy and placement prompts see it.
struct LabeledFeature {
  std::string key;
  std::string title;
  std::string description;
  std::optional<std::string> domain;
};

// A super-feature as stored by the cloud service.
struct SuperFeatureSeed {
  std::string id;
  std::string title;
  std::string description;
  std::vector<std::string> feature_titles;
  std::optional<std::string> category;
};

// A super-feature proposed by the hierarchy reply during a rebuild.
struct SuperFeature {
  std::string key;
  std::string title;
  std::string description;
  std::vector<std::string> feature_keys;
  std::optional<std::string> category;
};

// One feature or super-feature as uploaded.
struct FeatureUpsert {
  std::string client_key;
  std::optional<std::string> id;
  std::string title;
  std::string description;
  std::optional<std::string> original_title;
  std::optional<std::string> original_description;
  std::optional<std::string> drift_verdict;
  std::string level;
  std::optional<std::string> parent_key;
  std::optional<std::string> parent_id;
  std::vector<std::string> intent_ids;
  std::optional<std::string> domain;
  std::optional<std::string> category;

  nlohmann::json to_json() const;
};

struct BuildOutcome {
  std::uint64_t count = 0;
  std::uint64_t categorized = 0;
  std::uint64_t drift_spinoffs = 0;
  std::uint64_t forced_fallback = 0;
};

// "f{position}", the name of a catalog feature towards the model and in the upload.
std::string catalog_key(std::size_t position);

}  // namespace quorrel::services::features::types
