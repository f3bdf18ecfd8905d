// New catalog features, the upload form of a feature, and catalog keys.
#include "quorrel/services/features/types.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorrel::services::features::types {

// Starts, names and serialises the records of a catalog build. A feature made during the build
// begins with no id, no intents and unlocked, its original texts equal to its current ones;
// catalog_key names a feature by its position, and to_json writes the upload form.
CatalogFeature CatalogFeature::new_auto(std::string title, std::string description,
                                        std::optional<std::string> domain) {
  CatalogFeature f;
  // Copied before the moves below empty the parameters.
  f.original_title = title;
  f.original_description = description;
  f.title = std::move(title);
  f.description = std::move(description);
  f.domain = std::move(domain);
  return f;
}

nlohmann::json FeatureUpsert::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["clientKey"] = client_key;
  // An unset optional leaves its key out instead of writing null.
  if (id) out["id"] = *id;
  out["title"] = title;
  out["description"] = description;
  if (original_title) out["originalTitle"] = *original_title;
  if (original_description) out["originalDescription"] = *original_description;
  if (drift_verdict) out["driftVerdict"] = *drift_verdict;
  out["level"] = level;
  if (parent_key) out["parentKey"] = *parent_key;
  if (parent_id) out["parentId"] = *parent_id;
  out["intentIds"] = intent_ids;
  if (domain) out["domain"] = *domain;
  if (category) out["category"] = *category;
  return out;
}

std::string catalog_key(std::size_t position) { return fmt::format("f{}", position); }

}  // namespace quorrel::services::features::types
