// Growing the feature catalog from intents block by block, with a retry and a fallback.
#include "quorrel/services/features/accretion.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/clustering/llm_json.hpp"
#include "quorrel/services/inference/analyzer.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorrel::services::features::accretion {

using nlohmann::json;
using types::catalog_key;

namespace {

// The first pass and the retry fetch this same system prompt; only the user prompt and the token
// argument differ between the two calls.
constexpr const char* kPrompt = "feature-accretion";
constexpr std::uint32_t kBlockTokens = 8192;
constexpr std::uint32_t kRetryTokens = 2048;

// Invalid UTF-8 in a title or path is written as the replacement character; with the default
// handler, dump would throw on it.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Keeps the member present as null when there is no value, so entries in a prompt have the same
// shape with or without a domain.
json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// An entry's key comes from its position in the vector, the same rule key_map_of uses to resolve
// keys in the reply. The block prompt asks for the original title and summary as well; the retry
// prompt leaves them out.
json catalog_json(const std::vector<CatalogFeature>& catalog, bool with_originals) {
  json out = json::array();
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const auto& f = catalog[i];
    json entry = {{"domain", nullable(f.domain)},
                  {"key", catalog_key(i)},
                  {"locked", f.locked},
                  {"summary", f.description},
                  {"title", f.title}};
    if (with_originals) {
      entry["originalSummary"] = f.original_description;
      entry["originalTitle"] = f.original_title;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> non_empty_text(const json& obj, const char* key) {
  auto text = support::json::text_member(obj, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> trimmed_text(const json& obj, const char* key) {
  auto text = support::json::trimmed_text_member(obj, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

using support::json::text_member_or;

// A missing member and one that is not an array both give nullptr, so a malformed section of a
// reply is skipped like an absent one. The pointer refers into obj and is valid only while obj
// lives.
const json* array_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

using KeyMap = std::unordered_map<std::string, std::size_t>;

// Holds indexes, not pointers, because the catalog grows while the map is in use. Entries may be
// appended but must not be removed or reordered, or the indexes would name other features.
KeyMap key_map_of(const std::vector<CatalogFeature>& catalog) {
  KeyMap map;
  for (std::size_t i = 0; i < catalog.size(); ++i) map[catalog_key(i)] = i;
  return map;
}

// Makes the keys the model chose for its new features resolvable next to the positional ones, so
// assignments in the same reply can use them. With a catalog of 3, the first added feature is
// mapped to index 3. If a key repeats, the later feature takes over the mapping and both stay in
// the catalog. Titles, descriptions and domains are moved out of added.
void append_new_features(std::vector<CatalogFeature>& catalog, KeyMap& keys, std::vector<NewFeature>& added) {
  for (auto& nf : added) {
    catalog.push_back(CatalogFeature::new_auto(std::move(nf.title), std::move(nf.description), std::move(nf.domain)));
    keys[nf.key] = catalog.size() - 1;
  }
}

std::vector<const SourceIntent*> unassigned_of(const std::vector<const SourceIntent*>& block,
                                               const std::unordered_set<std::string>& assigned) {
  std::vector<const SourceIntent*> out;
  for (const auto* i : block) {
    if (!assigned.contains(i->id)) out.push_back(i);
  }
  return out;
}

// The second chance of a block: only its unassigned intents, only keys that exist now.
void retry_unassigned(StoryAnalyzer& analyzer, std::vector<CatalogFeature>& catalog, std::size_t block_no,
                      const std::vector<const SourceIntent*>& unassigned, std::unordered_set<std::string>& assigned,
                      std::uint64_t& rejected) {
  spdlog::warn("FEATURES/accretion: block {} left {} intent(s) unassigned — retrying", block_no, unassigned.size());
  // Rebuilt from the grown catalog, because the retry prompt lists features by position; keys the
  // model made up in the first reply do not resolve here.
  KeyMap keys = key_map_of(catalog);
  auto system = analyzer.get_prompt(kPrompt);
  if (!system.ok()) {
    // Failures here return without an error: the intents stay out of assigned, and accrete then
    // puts them under the fallback feature.
    spdlog::warn("FEATURES/accretion: retry prompt unavailable: {} — falling back", system.error().message());
    return;
  }
  auto reply = analyzer.call_llm_public(*system, build_retry_prompt(catalog, unassigned), kRetryTokens);
  if (!reply.ok()) {
    spdlog::warn("FEATURES/accretion: retry call failed: {} — falling back", reply.error().message());
    return;
  }
  BlockOutput out = parse_block_output(*reply);
  // New features must be in the map before the assignments below are read. Refinements in a retry
  // reply are not applied.
  append_new_features(catalog, keys, out.new_features);
  std::unordered_set<std::string> wanted;
  for (const auto* i : unassigned) wanted.insert(i->id);
  for (const auto& a : out.assignments) {
    // An intent placed in the first pass is not in the retry's list, so naming it again counts as
    // rejected and does not move it.
    if (!wanted.contains(a.intent_id)) {
      ++rejected;
      continue;
    }
    auto it = keys.find(a.feature_key);
    // An unknown key is not counted as rejected; the intent simply stays unassigned unless another
    // entry places it.
    if (it == keys.end()) continue;
    add_intent(catalog[it->second], a.intent_id);
    assigned.insert(a.intent_id);
  }
}

}  // namespace

json intent_json(const SourceIntent& intent) {
  return {{"description", intent.description},
          {"domain", nullable(intent.domain)},
          {"files", intent.paths},
          {"id", intent.id},
          {"title", intent.title}};
}

std::string build_block_prompt(const std::vector<CatalogFeature>& catalog,
                               const std::vector<const SourceIntent*>& intents) {
  json list = json::array();
  for (const auto* i : intents) list.push_back(intent_json(*i));
  // Member order is fixed (catalog first), so the object is written by hand.
  return "{\"catalog\":" + compact(catalog_json(catalog, true)) + ",\"intents\":" + compact(list) + "}";
}

std::string build_retry_prompt(const std::vector<CatalogFeature>& catalog,
                               const std::vector<const SourceIntent*>& unassigned) {
  json list = json::array();
  for (const auto* i : unassigned) list.push_back(intent_json(*i));
  return "{\"catalog\":" + compact(catalog_json(catalog, false)) + ",\"instruction\":" +
         compact(json("These intents were not assigned. Assign EVERY one to a featureKey from the catalog or a new "
                      "feature.")) +
         ",\"intents\":" + compact(list) + "}";
}

// Entries are checked one by one: an entry lacking a required text is dropped and the rest are
// kept. A reply without readable JSON gives an empty output, which leaves the whole block
// unassigned and so leads to the retry.
BlockOutput parse_block_output(std::string_view reply) {
  BlockOutput out;
  auto value = clustering::extract_json_object(reply);
  if (!value) {
    spdlog::warn("FEATURES/accretion: could not parse LLM response — treating block as empty");
    return out;
  }
  if (!value->is_object()) return out;
  if (const json* list = array_member(*value, "assignments")) {
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      auto intent = non_empty_text(e, "intentId");
      auto key = non_empty_text(e, "featureKey");
      if (intent && key) out.assignments.push_back({std::move(*intent), std::move(*key)});
    }
  }
  if (const json* list = array_member(*value, "newFeatures")) {
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      auto key = trimmed_text(e, "key");
      auto title = trimmed_text(e, "title");
      if (!key || !title) continue;
      NewFeature nf{std::move(*key), std::move(*title), text_member_or(e, "description", ""), std::nullopt};
      auto domain = text_member_or(e, "domain", "");
      // A model may write the word "null" as a string; that counts as no domain, like an empty or
      // missing one.
      if (!domain.empty() && domain != "null") nf.domain = std::move(domain);
      out.new_features.push_back(std::move(nf));
    }
  }
  if (const json* list = array_member(*value, "refinements")) {
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      auto key = non_empty_text(e, "featureKey");
      auto title = trimmed_text(e, "newTitle");
      if (!key || !title) continue;
      // Without a driftVerdict the entry counts as a refinement, so accrete updates the feature in
      // place and makes no spin-off.
      out.refinements.push_back(
          {std::move(*key), std::move(*title), text_member_or(e, "newDescription", ""), text_member_or(e, "driftVerdict", "refinement")});
    }
  }
  return out;
}

void add_intent(CatalogFeature& feature, const std::string& intent_id) {
  if (std::find(feature.intent_ids.begin(), feature.intent_ids.end(), intent_id) == feature.intent_ids.end()) {
    feature.intent_ids.push_back(intent_id);
  }
}

// Returns the index of the fallback feature and appends one only if no match is found, so later
// blocks can reuse it. An entry that already has an id is passed over even when its title matches.
std::size_t ensure_unsorted(std::vector<CatalogFeature>& catalog) {
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    if (catalog[i].title == UNSORTED_TITLE && !catalog[i].id) return i;
  }
  catalog.push_back(CatalogFeature::new_auto(UNSORTED_TITLE, UNSORTED_DESCRIPTION, std::nullopt));
  return catalog.size() - 1;
}

// Works on its own copy of the catalog, which each block extends and the next block's prompt then
// shows. Within a block the order matters: new features, then refinements, then assignments, then
// the retry, then the fallback. An intent may end up under several features if the reply assigns
// it more than once.
Result<AccretionResult> accrete(StoryAnalyzer& analyzer, std::vector<CatalogFeature> catalog,
                                const std::vector<SourceIntent>& intents, std::size_t block_size,
                                Progress progress) {
  // A size of 0 becomes 1, which keeps the division below valid. The count rounds up: 5 intents
  // with size 2 give (5 + 1) / 2 = 3 blocks, of 2, 2 and 1. No intents give 0 blocks, and the
  // catalog comes back unchanged.
  const std::size_t b = block_size < 2 ? 1 : block_size;
  const std::size_t blocks = (intents.size() + b - 1) / b;
  auto system = analyzer.get_prompt(kPrompt);
  if (!system.ok()) return system.error();

  AccretionResult result;
  for (std::size_t k = 1; k <= blocks; ++k) {
    std::vector<const SourceIntent*> block;
    for (std::size_t i = (k - 1) * b; i < std::min(k * b, intents.size()); ++i) block.push_back(&intents[i]);
    // Reported before the model call, so the last report, such as 3 of 3, comes while that block
    // is still to be done.
    if (progress) progress(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(blocks));
    spdlog::info("FEATURES/accretion: block {}/{} ({} intents, catalog={})", k, blocks, block.size(), catalog.size());

    auto reply = analyzer.call_llm_public(*system, build_block_prompt(catalog, block), kBlockTokens);
    // A failed first call ends the whole run, and the results of earlier blocks are dropped with
    // the local catalog. A failed retry, by contrast, only leads to the fallback.
    if (!reply.ok()) return reply.error();
    BlockOutput out = parse_block_output(*reply);

    KeyMap keys = key_map_of(catalog);
    append_new_features(catalog, keys, out.new_features);

    std::unordered_map<std::string, std::size_t> spinoffs;
    for (auto& r : out.refinements) {
      auto it = keys.find(r.feature_key);
      // Locked features keep their title and description and get no spin-off, though intents can
      // still be assigned to them.
      if (it == keys.end() || catalog[it->second].locked) continue;
      // Kept as an index because push_back may move the catalog's elements; the spin-off also
      // reads the source's domain before it is appended.
      const std::size_t target = it->second;
      if (r.drift_verdict == "different-concept") {
        auto spin = CatalogFeature::new_auto(std::move(r.new_title), std::move(r.new_description), catalog[target].domain);
        spin.drift_verdict = "different-concept";
        catalog.push_back(std::move(spin));
        // The source feature stays as it was; this entry sends the block's assignments for its key
        // to the spin-off.
        spinoffs[r.feature_key] = catalog.size() - 1;
        ++result.drift_spinoffs;
      } else {
        auto& f = catalog[target];
        f.title = std::move(r.new_title);
        f.description = std::move(r.new_description);
        f.drift_verdict = "refinement";
      }
    }

    // An assignment may only place an intent that this block carries: anything else is a
    // model slip that would file unrelated or unknown ids under a feature.
    std::unordered_set<std::string> in_block;
    for (const auto* i : block) in_block.insert(i->id);
    std::unordered_set<std::string> assigned;
    std::uint64_t rejected = 0;
    for (const auto& a : out.assignments) {
      if (!in_block.contains(a.intent_id)) {
        ++rejected;
        continue;
      }
      std::optional<std::size_t> target;
      // Spin-offs are looked up first, since the same key is still in keys and would lead to the
      // source feature.
      if (auto s = spinoffs.find(a.feature_key); s != spinoffs.end()) {
        target = s->second;
      } else if (auto it = keys.find(a.feature_key); it != keys.end()) {
        target = it->second;
      }
      if (!target) continue;
      add_intent(catalog[*target], a.intent_id);
      assigned.insert(a.intent_id);
    }

    auto unassigned = unassigned_of(block, assigned);
    if (!unassigned.empty()) {
      // Shares assigned and rejected with the first pass, so the second unassigned_of sees what
      // the retry placed and the warning below covers both replies.
      retry_unassigned(analyzer, catalog, k, unassigned, assigned, rejected);
      unassigned = unassigned_of(block, assigned);
      if (!unassigned.empty()) {
        spdlog::warn("FEATURES/accretion: block {} forcing {} intent(s) into 'Unsorted'", k, unassigned.size());
        const std::size_t fallback = ensure_unsorted(catalog);
        // After this, each intent of the block is under at least one feature.
        for (const auto* i : unassigned) add_intent(catalog[fallback], i->id);
        result.forced_fallback += unassigned.size();
      }
    }
    if (rejected > 0) {
      spdlog::warn("FEATURES/accretion: block {} rejected {} assignment(s) to intents outside the block", k, rejected);
      result.rejected_assignments += rejected;
    }
  }
  spdlog::info("FEATURES/accretion: done — {} features, {} drift spin-offs, {} forced-fallback", catalog.size(),
               result.drift_spinoffs, result.forced_fallback);
  result.catalog = std::move(catalog);
  return result;
}

}  // namespace quorrel::services::features::accretion
