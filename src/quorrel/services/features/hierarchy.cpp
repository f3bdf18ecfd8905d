// Super-feature grouping, placement and categories: prompts and lenient reply parsing.
#include "quorrel/services/features/hierarchy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/clustering/llm_json.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "support/json.hpp"
#include "support/lowercase.hpp"
#include "support/number.hpp"
#include "support/text.hpp"

namespace quorrel::services::features::hierarchy {

using nlohmann::json;

namespace {

// Runs three language-model tasks on the level above features: grouping features, placing new ones
// under stored super-features, and choosing categories. Each task builds a prompt, sends it
// through ask and parses the reply leniently; a failed call or an unusable reply ends as an empty
// result, not an error. Placement and categorising name super-features by position, "sf0", "sf1"
// and so on, and the parsers turn that number back into an index. Prompt builder and parser must
// therefore get the same seeds in the same order.
constexpr std::array<std::string_view, 12> kCategories = {
    "ai",       "ux",          "data",        "devex",        "other",         "security",
    "platform", "performance", "reliability", "integrations", "collaboration", "infrastructure"};

// The replace handler turns invalid UTF-8 in titles or descriptions into a replacement character;
// the default handler would throw and end the build over one bad byte.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The returned pointer leads into `value`, so callers keep the parsed reply in a local for as long
// as they walk the array. A reply without JSON, a missing key and a value that is not an array all
// give null.
const json* array_member(const std::optional<json>& value, const char* key) {
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it != value->end() && it->is_array() ? &*it : nullptr;
}

using support::json::text_member;

// "sf" and a decimal number (optional "+", leading zeros allowed) below `limit`.
std::optional<std::size_t> sf_index(std::string_view key, std::size_t limit) {
  // The prefix test also guarantees at least two characters, which the substr(2) below needs to
  // avoid throwing. With a limit of 3, "sf2" gives 2, while "sf3" and "SF2" give nothing.
  if (key.substr(0, 2) != "sf") return std::nullopt;
  const auto n = support::number::parse_unsigned<std::size_t>(key.substr(2));
  if (!n || *n >= limit) return std::nullopt;
  return n;
}

// The prompt name for get_prompt, and two warning formats with one {} each for the error message.
// They are passed as runtime formats, so the compiler does not check their placeholders.
struct Task {
  const char* prompt;
  const char* missing;
  const char* failed;
};

// Loads the system prompt first and calls the model only if that worked. Either failure is logged
// with the task's own text and becomes nullopt, which the callers turn into an empty result.
std::optional<std::string> ask(StoryAnalyzer& analyzer, const Task& task, const std::string& message,
                               std::uint32_t max_tokens) {
  auto system = analyzer.get_prompt(task.prompt);
  if (!system.ok()) {
    spdlog::warn(fmt::runtime(task.missing), system.error().message());
    return std::nullopt;
  }
  auto reply = analyzer.call_llm_public(*system, message, max_tokens);
  if (!reply.ok()) {
    spdlog::warn(fmt::runtime(task.failed), reply.error().message());
    return std::nullopt;
  }
  return std::move(reply).value();
}

}  // namespace

// Only a whole-word match counts: " Security " becomes "security", but "secure" gives an empty
// string. "other" is an ordinary entry here, not a substitute for unknown words.
std::string normalize_category(std::string_view category) {
  const std::string c = support::text::to_lower_ascii(support::text::trim(category));
  return std::find(kCategories.begin(), kCategories.end(), c) != kCategories.end() ? c : std::string();
}

std::string build_hierarchy_prompt(const std::vector<LabeledFeature>& labeled) {
  std::string out = "Group these features into super-features. Use the exact keys.\n\nFeatures:";
  for (const auto& f : labeled) out += fmt::format("\n- {} \u2014 {}: {}", f.key, f.title, f.description);
  return out;
}

// The model sees only "sf" positions for the super-features, not their cloud ids; parse_placements
// looks the ids up again in `seeds`.
std::string build_placement_prompt(const std::vector<LabeledFeature>& new_labeled,
                                   const std::vector<SuperFeatureSeed>& seeds) {
  json features = json::array();
  for (const auto& f : new_labeled) {
    features.push_back({{"description", f.description},
                        {"domain", f.domain ? json(*f.domain) : json(nullptr)},
                        {"key", f.key},
                        {"title", f.title}});
  }
  json supers = json::array();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    supers.push_back({{"description", seeds[i].description}, {"key", fmt::format("sf{}", i)}, {"title", seeds[i].title}});
  }
  return "{\"features\":" + compact(features) + ",\"superFeatures\":" + compact(supers) + "}";
}

std::string build_categorize_prompt(const std::vector<SuperFeatureSeed>& seeds) {
  json supers = json::array();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    supers.push_back({{"description", seeds[i].description},
                      {"features", seeds[i].feature_titles},
                      {"key", fmt::format("sf{}", i)},
                      {"title", seeds[i].title}});
  }
  return compact(json{{"superFeatures", supers}});
}

// Keeps groups that have a title and at least one usable feature key. A feature belongs to one
// group at most, and the first group in the reply that names it wins.
std::vector<SuperFeature> parse_hierarchy(std::string_view reply, const std::vector<LabeledFeature>& labeled) {
  std::vector<SuperFeature> out;
  const auto value = clustering::extract_json_object(reply);
  const json* list = array_member(value, "superFeatures");
  if (!list) return out;
  std::set<std::string> known;
  for (const auto& f : labeled) known.insert(f.key);
  std::set<std::string> claimed;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& e = (*list)[i];
    auto title = text_member(e, "title");
    // Untitled entries are skipped before their keys are claimed, so a later group can still take
    // those features.
    if (!title) continue;
    std::string t = support::text::trimmed(*title);
    if (t.empty()) continue;
    SuperFeature sf;
    sf.title = std::move(t);
    sf.description = text_member(e, "description").value_or("");
    if (auto c = text_member(e, "category")) {
      // An unknown category is dropped, but the group itself stays.
      if (auto n = normalize_category(*c); !n.empty()) sf.category = std::move(n);
    }
    // The contains test must come first: operator[] on a const object has undefined behaviour for
    // a missing key.
    if (e.contains("featureKeys") && e["featureKeys"].is_array()) {
      for (const auto& k : e["featureKeys"]) {
        if (!k.is_string()) continue;
        const auto& key = k.get_ref<const std::string&>();
        // insert reports false for a key already claimed. If group 0 lists a and b and group 1
        // lists b and c, group 1 keeps only c.
        if (known.contains(key) && claimed.insert(key).second) sf.feature_keys.push_back(key);
      }
    }
    if (sf.feature_keys.empty()) continue;
    // The number is the position in the reply, so skipped entries leave gaps: with entry 1
    // dropped, the keys are sf0 and sf2. They stay unique within the build, which is what linking
    // features to parents needs.
    sf.key = fmt::format("sf{}", i);
    out.push_back(std::move(sf));
  }
  return out;
}

Placements parse_placements(std::string_view reply, const std::vector<LabeledFeature>& new_labeled,
                            const std::vector<SuperFeatureSeed>& seeds) {
  Placements out;
  const auto value = clustering::extract_json_object(reply);
  const json* list = array_member(value, "placements");
  if (!list) return out;
  std::set<std::string> known;
  for (const auto& f : new_labeled) known.insert(f.key);
  for (const auto& e : *list) {
    auto feature = text_member(e, "featureKey");
    auto super = text_member(e, "superKey");
    // Only features offered in the prompt may be placed, so a reply cannot move other catalog
    // entries.
    if (!feature || !super || !known.contains(*feature)) continue;
    auto index = sf_index(*super, seeds.size());
    if (!index) continue;
    // A feature named twice ends under the last valid super-feature, unlike in parse_categories,
    // where the first valid entry wins.
    out[*feature] = seeds[*index].id;
  }
  return out;
}

Categories parse_categories(std::string_view reply, const std::vector<SuperFeatureSeed>& seeds) {
  Categories out;
  const auto value = clustering::extract_json_object(reply);
  const json* list = array_member(value, "categories");
  if (!list) return out;
  // Holds indices and not key texts, because "sf1" and "sf01" mean the same seed.
  std::set<std::size_t> done;
  for (const auto& e : *list) {
    auto key = text_member(e, "key");
    auto category = text_member(e, "category");
    if (!key || !category) continue;
    auto index = sf_index(*key, seeds.size());
    if (!index) continue;
    std::string c = normalize_category(*category);
    // The empty test comes before the insert, so an unknown word does not use up the seed's turn:
    // "sf0" with a bad category followed by "sf0" with "ai" still yields "ai".
    if (c.empty() || !done.insert(*index).second) continue;
    out.emplace_back(seeds[*index].id, std::move(c));
  }
  return out;
}

std::vector<SuperFeature> build_hierarchy(StoryAnalyzer& analyzer, const std::vector<LabeledFeature>& labeled) {
  // A single feature has nothing to be grouped with, so no model call is spent on it.
  if (labeled.size() < 2) return {};
  static const Task task{"feature-hierarchy", "FEATURES: hierarchy prompt unavailable: {} — leaving all features top-level",
                         "FEATURES: hierarchy call failed: {} — leaving all features top-level"};
  auto reply = ask(analyzer, task, build_hierarchy_prompt(labeled), 2048);
  return reply ? parse_hierarchy(*reply, labeled) : std::vector<SuperFeature>{};
}

Placements place_new_features(StoryAnalyzer& analyzer, const std::vector<LabeledFeature>& new_labeled,
                              const std::vector<SuperFeatureSeed>& seeds) {
  // Without new features or without stored super-features there is nothing to match, and the call
  // is skipped.
  if (new_labeled.empty() || seeds.empty()) return {};
  static const Task task{"feature-placement", "FEATURES: placement prompt unavailable: {} — leaving new features top-level",
                         "FEATURES: placement call failed: {} — leaving new features top-level"};
  auto reply = ask(analyzer, task, build_placement_prompt(new_labeled, seeds), 1024);
  return reply ? parse_placements(*reply, new_labeled, seeds) : Placements{};
}

Categories categorize_supers(StoryAnalyzer& analyzer, const std::vector<SuperFeatureSeed>& uncategorized) {
  if (uncategorized.empty()) return {};
  static const Task task{"feature-categorize",
                         "FEATURES: categorize prompt unavailable: {} — leaving super-features uncategorized",
                         "FEATURES: categorize call failed: {} — leaving super-features uncategorized"};
  // The positions in prompt and reply refer to this filtered list, not to the full set of
  // super-features; the result carries cloud ids, so callers need not know the positions.
  auto reply = ask(analyzer, task, build_categorize_prompt(uncategorized), 1024);
  return reply ? parse_categories(*reply, uncategorized) : Categories{};
}

}  // namespace quorrel::services::features::hierarchy
