// The feature catalog build of an origin, its upload and the missing categories.
#include "quorrel/services/features/service.hpp"

#include <map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/features/source.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "support/json.hpp"

namespace quorrel::services::features::service {

using nlohmann::json;
using types::catalog_key;

namespace {

// Builds an origin's feature catalog: it fetches intents and stored features, lets accretion
// assign the intents, groups or places the resulting features, uploads everything in one batch and
// then fills in missing categories. Fetch, accretion and upload errors stop the build, while
// failed model calls for grouping or placement only leave features top-level. A feature's position
// in the grown catalog is its identity during a build: catalog_key(i) is computed here for the
// prompts and again in build_payload. The catalog must therefore not be reordered or shortened
// between these steps.
std::vector<LabeledFeature> labeled_where(const std::vector<CatalogFeature>& catalog, bool only_new) {
  std::vector<LabeledFeature> out;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const auto& f = catalog[i];
    // Features without intents are skipped, but the index still counts them: if entry 1 of three
    // is empty, the keys are those of positions 0 and 2. A feature that has a cloud id is already
    // stored and so is not new.
    if (f.intent_ids.empty() || (only_new && f.id)) continue;
    out.push_back({catalog_key(i), f.title, f.description, f.domain});
  }
  return out;
}

}  // namespace

std::string_view mode_name(Mode mode) { return mode == Mode::Rebuild ? "rebuild" : "extend"; }

std::vector<LabeledFeature> labeled_features(const std::vector<CatalogFeature>& catalog) {
  return labeled_where(catalog, false);
}

std::vector<LabeledFeature> new_labeled_features(const std::vector<CatalogFeature>& catalog) {
  return labeled_where(catalog, true);
}

// Links features to parents in two ways: parent_key names a super-feature record in this same
// payload, and parent_id names one already stored. build_catalog fills either `supers` or
// `placements`, depending on the mode, so a record gets at most one of them.
std::vector<FeatureUpsert> build_payload(const std::vector<CatalogFeature>& catalog,
                                         const std::vector<SuperFeature>& supers,
                                         const hierarchy::Placements& placements) {
  // Reverses the groups into a lookup from feature key to super-feature key. parse_hierarchy lets
  // each key into one group only, so no entry is overwritten.
  std::map<std::string, std::string> parent_of;
  for (const auto& sf : supers) {
    for (const auto& key : sf.feature_keys) parent_of[key] = sf.key;
  }
  std::vector<FeatureUpsert> out;
  for (const auto& sf : supers) {
    FeatureUpsert r;
    r.client_key = sf.key;
    r.title = sf.title;
    r.description = sf.description;
    r.level = "super-feature";
    r.category = sf.category;
    out.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const auto& f = catalog[i];
    // The same skip as in labeled_where, again without renumbering, so client_key matches the keys
    // used in groups and placements.
    if (f.intent_ids.empty()) continue;
    FeatureUpsert r;
    r.client_key = catalog_key(i);
    r.id = f.id;
    r.title = f.title;
    r.description = f.description;
    // The original title and description are set only for a feature that is new; a stored one is
    // sent with its id and without them.
    if (!f.id) {
      r.original_title = f.original_title;
      r.original_description = f.original_description;
    }
    r.drift_verdict = f.drift_verdict;
    r.level = "feature";
    if (auto p = parent_of.find(r.client_key); p != parent_of.end()) r.parent_key = p->second;
    // Placement is for new features only, so a stored feature gets no parent_id here.
    if (!f.id) {
      if (auto p = placements.find(r.client_key); p != placements.end()) r.parent_id = p->second;
    }
    r.intent_ids = f.intent_ids;
    r.domain = f.domain;
    out.push_back(std::move(r));
  }
  return out;
}

support::Status batch_upsert_features(api::ApiService& api, std::string_view origin, std::string_view mode,
                                      const std::vector<json>& records) {
  json body = {{"origin", std::string(origin)}, {"mode", std::string(mode)}, {"features", records}};
  auto reply = api.make_authenticated_request("POST", "/features/batch-upsert", body);
  if (!reply.ok()) return reply.error();
  // The counts in the reply serve the log only; success depends on the request alone.
  spdlog::info("Batch-upsert features (mode={}): {} inserted, {} updated, {} soft-deleted", mode,
               support::json::count_member(*reply, "inserted"), support::json::count_member(*reply, "updatedLocked"),
               support::json::count_member(*reply, "softDeleted"));
  return {};
}

// Returns an empty outcome, and uploads nothing, when there are no intents, when an extend finds
// none unassigned, or when no feature ends up with intents.
Result<BuildOutcome> FeatureService::build_catalog(StoryAnalyzer& analyzer, const std::string& origin, Mode mode,
                                                   std::optional<std::size_t> block_size,
                                                   accretion::Progress progress) {
  auto intents = source::fetch_intents(*api_, origin);
  if (!intents.ok()) return intents.error();
  if (intents->empty()) {
    spdlog::info("FEATURES: no intents for {} — nothing to extract", origin);
    return BuildOutcome{};
  }
  // A rebuild starts from the locked features only, so the others are formed anew; an extend
  // starts from all stored features.
  auto catalog = source::fetch_catalog(*api_, origin, mode == Mode::Rebuild);
  if (!catalog.ok()) return catalog.error();

  std::vector<types::SourceIntent> to_assign;
  if (mode == Mode::Rebuild) {
    // A rebuild assigns every intent again, including those that locked features already list.
    to_assign = std::move(*intents);
  } else {
    // An extend leaves out intents that a stored feature already holds: with a, b and c fetched
    // and a held, only b and c go to the model.
    std::unordered_set<std::string> held;
    for (const auto& f : *catalog) held.insert(f.intent_ids.begin(), f.intent_ids.end());
    for (auto& i : *intents) {
      if (!held.contains(i.id)) to_assign.push_back(std::move(i));
    }
    if (to_assign.empty()) {
      spdlog::info("FEATURES: no unassigned intents for {} — extend is a no-op", origin);
      return BuildOutcome{};
    }
    spdlog::info("FEATURES: extending over {} unassigned intents for {}", to_assign.size(), origin);
  }

  // The seed catalog is moved into accretion, so from here on only grown->catalog may be used.
  // Without a given block size, blocks hold 80 intents.
  auto grown = accretion::accrete(analyzer, std::move(*catalog), to_assign, block_size.value_or(DEFAULT_BLOCK_SIZE),
                                  std::move(progress));
  if (!grown.ok()) return grown.error();

  std::vector<SuperFeature> supers;
  hierarchy::Placements placements;
  if (mode == Mode::Rebuild) {
    auto labeled = labeled_features(grown->catalog);
    if (labeled.size() >= 2) supers = hierarchy::build_hierarchy(analyzer, labeled);
  } else {
    // If accretion added no feature with intents, the super-features are not even fetched.
    auto fresh = new_labeled_features(grown->catalog);
    if (!fresh.empty()) {
      auto seeds = source::fetch_super_catalog(*api_, origin);
      // Failing to load the super-features stops the build, unlike a failed placement call.
      // Nothing has been uploaded yet at this point.
      if (!seeds.ok()) return seeds.error();
      placements = hierarchy::place_new_features(analyzer, fresh, *seeds);
    }
  }

  const auto payload = build_payload(grown->catalog, supers, placements);
  std::uint64_t count = 0;
  std::vector<json> records;
  for (const auto& r : payload) {
    // Super-feature records are sent but not counted: two of them with five features make seven
    // records and a count of 5.
    if (r.level == "feature") ++count;
    records.push_back(r.to_json());
  }
  if (count == 0) {
    spdlog::info("FEATURES: accretion produced no intent-backed features for {} — skipping upsert", origin);
    return BuildOutcome{};
  }
  if (auto sent = batch_upsert_features(*api_, origin, mode_name(mode), records); !sent.ok()) return sent.error();
  spdlog::info("FEATURES: {} mode={} \u2192 {} features under {} super-features ({} placed, {} drift spin-offs, {} "
               "forced-fallback)",
               origin, mode_name(mode), count, supers.size(), placements.size(), grown->drift_spinoffs,
               grown->forced_fallback);
  return BuildOutcome{count, 0, grown->drift_spinoffs, grown->forced_fallback};
}

Result<BuildOutcome> FeatureService::build(StoryAnalyzer& analyzer, const std::string& origin,
                                           accretion::Progress progress, bool extend) {
  auto outcome = build_catalog(analyzer, origin, extend ? Mode::Extend : Mode::Rebuild, std::nullopt,
                               std::move(progress));
  if (!outcome.ok()) return outcome.error();
  // Runs after the upload because it reads the super-features back from the API, where those just
  // created have the cloud ids that categorising needs. It also runs when the catalog build
  // stopped early without an error, so an extend with no new intents can still fill categories.
  outcome->categorized = fill_missing_categories(analyzer, origin);
  return outcome;
}

std::uint64_t FeatureService::fill_missing_categories(StoryAnalyzer& analyzer, const std::string& origin) {
  auto seeds = source::fetch_super_catalog(*api_, origin);
  if (!seeds.ok()) {
    spdlog::warn("FEATURES: could not load super-features to categorize: {}", seeds.error().message());
    return 0;
  }
  std::vector<types::SuperFeatureSeed> missing;
  for (auto& s : *seeds) {
    // Only super-features without a category go to the model, so existing categories are not
    // overwritten.
    if (!s.category) missing.push_back(std::move(s));
  }
  if (missing.empty()) return 0;
  auto pairs = hierarchy::categorize_supers(analyzer, missing);
  // An empty result covers a failed call as well as a reply with no valid category; neither causes
  // a write.
  if (pairs.empty()) return 0;
  auto updated = api_->categorize_features(origin, pairs);
  if (!updated.ok()) {
    spdlog::warn("FEATURES: categorize write failed for {}: {}", origin, updated.error().message());
    return 0;
  }
  spdlog::info("FEATURES: categorized {} of {} uncategorized super-features for {}", *updated, missing.size(), origin);
  // The count comes from the API's answer, not from the number of pairs sent.
  return *updated;
}

}  // namespace quorrel::services::features::service
