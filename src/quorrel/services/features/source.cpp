// Mapping and fetching a catalog build's intents, features and super-features.
#include "quorrel/services/features/source.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorrel::services::features::source {

using nlohmann::json;

namespace {

// Turns the API's JSON records into the typed intents, catalog features and super-feature seeds of
// a catalog build. Each fetch function lists the records, returns a listing error unchanged, and
// passes the rest to a mapper that drops those lacking an essential member. Features and
// super-features come from the same listing and are told apart by their "level" text. Lookups with
// this helper return pointers into the caller's JSON, which must outlive them, and give null for a
// missing key or a value that is not an object.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

using support::json::text_member;
using support::json::text_member_or;

// Present for a non-empty text other than the word "null".
std::optional<std::string> nullable_text(const json& v, const char* key) {
  auto t = text_member(v, key);
  if (!t || t->empty() || *t == "null") return std::nullopt;
  return t;
}

// A record without a level matches neither kind, so it becomes neither a catalog feature nor a
// seed.
bool level_is(const json& v, std::string_view level) {
  auto l = text_member(v, "level");
  return l && *l == level;
}

}  // namespace

std::optional<SourceIntent> map_intent(const json& value) {
  // Only a boolean false rules an intent out; a missing member, null or the text "false" keeps it.
  // The type test must precede get<bool>, which throws on other types.
  if (const json* worthy = member(value, "featureWorthy"); worthy && worthy->is_boolean() && !worthy->get<bool>()) {
    return std::nullopt;
  }
  auto id = text_member(value, "id");
  if (!id || id->empty()) return std::nullopt;
  auto title = text_member(value, "title");
  if (!title) return std::nullopt;
  // Trimming comes before the empty test, so a title of spaces alone is rejected, and the trimmed
  // form is what gets stored.
  std::string trimmed = support::text::trimmed(*title);
  if (trimmed.empty()) return std::nullopt;

  SourceIntent intent;
  intent.id = std::move(*id);
  intent.title = std::move(trimmed);
  intent.description = text_member_or(value, "description");
  // A scope or path list of the wrong shape just leaves the paths empty; it does not cost the
  // intent.
  if (const json* scope = member(value, "scope")) {
    if (const json* paths = member(*scope, "paths"); paths && paths->is_array()) {
      for (const auto& p : *paths) {
        if (p.is_string() && !p.get_ref<const std::string&>().empty()) intent.paths.push_back(p.get<std::string>());
      }
    }
  }
  intent.created_at = text_member_or(value, "createdAt");
  return intent;
}

// A mapped feature always carries an id, which is how the service tells stored features from those
// that accretion adds.
std::optional<CatalogFeature> map_catalog_feature(const json& value) {
  auto id = text_member(value, "id");
  if (!id) return std::nullopt;
  auto title = text_member(value, "title");
  if (!title || title->empty()) return std::nullopt;

  CatalogFeature f;
  f.id = std::move(*id);
  f.title = std::move(*title);
  f.description = text_member_or(value, "description");
  auto original_title = text_member(value, "originalTitle");
  // A missing or empty original falls back to the current text: a feature titled "Search" without
  // originalTitle gets "Search" as its original too. The description is handled the same way.
  f.original_title = original_title && !original_title->empty() ? *original_title : f.title;
  auto original_description = text_member(value, "originalDescription");
  f.original_description =
      original_description && !original_description->empty() ? *original_description : f.description;
  if (const json* ids = member(value, "intentIds"); ids && ids->is_array()) {
    for (const auto& i : *ids) {
      if (i.is_string()) f.intent_ids.push_back(i.get<std::string>());
    }
  }
  f.domain = nullable_text(value, "domain");
  f.drift_verdict = nullable_text(value, "driftVerdict");
  // A value that is not boolean leaves the field at its default, so the text "true" does not lock
  // a feature.
  if (const json* locked = member(value, "locked"); locked && locked->is_boolean()) f.locked = locked->get<bool>();
  return f;
}

std::vector<SuperFeatureSeed> map_super_catalog(const std::vector<json>& values) {
  std::vector<SuperFeatureSeed> seeds;
  for (const auto& v : values) {
    if (!level_is(v, "super-feature")) continue;
    auto id = text_member(v, "id");
    if (!id) continue;
    auto title = text_member(v, "title");
    if (!title || title->empty()) continue;
    SuperFeatureSeed seed;
    seed.id = std::move(*id);
    seed.title = std::move(*title);
    seed.description = text_member_or(v, "description");
    // Searches the whole list for children of each super-feature, so a child may stand before or
    // after its parent. The match is on parentId alone, and it compares with seed.id because `id`
    // has been moved from.
    for (const auto& other : values) {
      auto parent = text_member(other, "parentId");
      if (!parent || *parent != seed.id) continue;
      auto child_title = text_member(other, "title");
      if (child_title && !child_title->empty()) seed.feature_titles.push_back(std::move(*child_title));
    }
    // Stays unset when the record has none, which is what fill_missing_categories selects by.
    seed.category = text_member(v, "category");
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

Result<std::vector<SourceIntent>> fetch_intents(api::ApiService& api, std::string_view origin) {
  auto listed = api.list_intents(origin);
  if (!listed.ok()) return listed.error();
  std::vector<SourceIntent> intents;
  for (const auto& v : *listed) {
    if (auto i = map_intent(v)) intents.push_back(std::move(*i));
  }
  // Accretion takes the intents block by block, so this order decides which ones the model sees
  // first. The times are compared as text, which is time order only if they share one sortable
  // format; intents with equal times keep the order of the listing.
  std::stable_sort(intents.begin(), intents.end(),
                   [](const SourceIntent& a, const SourceIntent& b) { return a.created_at < b.created_at; });
  spdlog::info("FEATURES/source: assembled {} intents for {} (chronological)", intents.size(), origin);
  return intents;
}

Result<std::vector<CatalogFeature>> fetch_catalog(api::ApiService& api, std::string_view origin, bool locked_only) {
  auto listed = api.list_features(origin);
  if (!listed.ok()) return listed.error();
  std::vector<CatalogFeature> catalog;
  for (const auto& v : *listed) {
    if (!level_is(v, "feature")) continue;
    auto f = map_catalog_feature(v);
    if (!f) continue;
    // With locked_only the unlocked features are left out entirely, so their intents are not tied
    // to them in a rebuild.
    if (locked_only && !f->locked) continue;
    catalog.push_back(std::move(*f));
  }
  spdlog::info("FEATURES/source: seeded {} catalog features for {} (locked_only={})", catalog.size(), origin,
               locked_only ? "true" : "false");
  return catalog;
}

Result<std::vector<SuperFeatureSeed>> fetch_super_catalog(api::ApiService& api, std::string_view origin) {
  auto listed = api.list_features(origin);
  if (!listed.ok()) return listed.error();
  // The full listing is passed on, not just the super-features, because the child titles come from
  // the other records.
  return map_super_catalog(*listed);
}

}  // namespace quorrel::services::features::source
