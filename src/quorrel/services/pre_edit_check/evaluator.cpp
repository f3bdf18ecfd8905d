// Pre-edit check logic and record texts: decision records, supersession, filters, tiers.
#include "quorrel/services/pre_edit_check/evaluator.hpp"
#include "support/json.hpp"

#include <nlohmann/json.hpp>

namespace quorrel::services::pre_edit_check {

using nlohmann::json;
using types::DecisionRecord;
using types::DecisionType;

namespace types {

// These words are the ones normalize_decision compares against, so a renamed word has to change in
// both places.
const char* to_string(DecisionType type) {
  switch (type) {
    case DecisionType::fork: return "fork";
    case DecisionType::abandoned: return "abandoned";
    case DecisionType::discovery: return "discovery";
    case DecisionType::constraint: return "constraint";
    case DecisionType::tradeoff: return "tradeoff";
    case DecisionType::dependency: return "dependency";
  }
  // Reached only for a value outside the enum. The switch has no default, which lets a compiler
  // warn when a new enumerator is not handled.
  return "discovery";
}

const char* to_string(Recommendation r) {
  switch (r) {
    case Recommendation::Proceed: return "proceed";
    case Recommendation::Review: return "review";
    case Recommendation::InvestigateUpstream: return "investigate-upstream";
  }
  return "proceed";
}
// Gives the enumerator's own spelling, whereas to_string gives the form that write_into puts in
// the JSON, such as "investigate-upstream".
const char* variant_name(Recommendation r) {
  switch (r) {
    case Recommendation::Proceed: return "Proceed";
    case Recommendation::Review: return "Review";
    case Recommendation::InvestigateUpstream: return "InvestigateUpstream";
  }
  return "Proceed";
}
const char* to_string(Tier t) { return t == Tier::T1A ? "1a" : "1b"; }
const char* variant_name(Tier t) { return t == Tier::T1A ? "T1A" : "T1B"; }

json to_json(const DecisionRecord& d) {
  return {{"decisionId", d.decision_id}, {"intentId", d.intent_id}, {"summary", d.summary},
          {"rationale", d.rationale}, {"type", to_string(d.type)}};
}

json to_json(const OverlappingIntent& i) {
  return {{"intentId", i.intent_id},          {"title", i.title},
          {"blockStartLine", i.block_start_line}, {"blockEndLine", i.block_end_line},
          {"overlapStart", i.overlap_start},  {"overlapEnd", i.overlap_end}};
}

json to_json(const FilteredDiagnostic& f) {
  return {{"activeIntentSupersedes", f.active_intent_supersedes},
          {"repoScopedSupersedes", f.repo_scoped_supersedes},
          {"sessionForceOverrides", f.session_force_overrides},
          {"typeFiltered", f.type_filtered}};
}

// Adds the result to an object the caller owns and keeps its other keys. If the object is reused,
// an old intents or decisions key stays when the new output has none.
void write_into(const EvaluatorOutput& out, json& object) {
  object["triggered"] = out.triggered;
  // A missing tier is written as null, while missing intents and decisions are left out. A list
  // that is present but empty is written as [].
  object["tier"] = out.tier ? json(to_string(*out.tier)) : json(nullptr);
  if (out.intents) {
    json list = json::array();
    for (const auto& i : *out.intents) list.push_back(to_json(i));
    object["intents"] = std::move(list);
  }
  if (out.decisions) {
    json list = json::array();
    for (const auto& d : *out.decisions) list.push_back(to_json(d));
    object["decisions"] = std::move(list);
  }
  object["filtered"] = to_json(out.filtered);
  object["recommendation"] = to_string(out.recommendation);
}

const support::record::Spec& Collision::record_spec() {
  using R = Collision;
  // Only isAgent and label are marked as defaulted; uid, sha and ranges are not.
  static const support::record::Spec spec{
      "Collision",
      {support::record::field<&R::uid>("uid"), support::record::field<&R::sha>("sha"),
       support::record::field<&R::ranges>("ranges"),
       support::record::field<&R::is_agent>("isAgent", support::record::defaulted),
       support::record::field<&R::label>("label", support::record::defaulted)}};
  return spec;
}

}  // namespace types

namespace {

using support::json::text_member_or;

// Adds the non-empty strings of an array member. A missing member, one that is not an array, and
// elements of other types add nothing.
void append_texts(const json& object, const char* key, std::vector<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return;
  for (const auto& e : *it) {
    if (e.is_string() && !e.get<std::string>().empty()) out.push_back(e.get<std::string>());
  }
}

// The two types that matter to both evaluation paths: in evaluate_decisions they decide whether
// the check triggers at all, in evaluate they only raise the recommendation. Adding a type here
// changes both.
bool load_bearing(DecisionType t) { return t == DecisionType::abandoned || t == DecisionType::constraint; }

}  // namespace

namespace orchestrator {

// Collects owner ids under both key spellings, single ids before lists. The order matters because
// normalize_decision takes the first as the owner. An intentId of "b" with intent_ids ["a", "b"]
// gives b, a, b: duplicates are kept.
std::vector<std::string> decision_owners(const json& decision) {
  std::vector<std::string> owners;
  if (!decision.is_object()) return owners;
  for (const char* key : {"intent_id", "intentId"}) {
    std::string id = text_member_or(decision, key);
    if (!id.empty()) owners.push_back(std::move(id));
  }
  append_texts(decision, "intent_ids", owners);
  append_texts(decision, "intentIds", owners);
  return owners;
}

DecisionRecord normalize_decision(const json& decision) {
  DecisionRecord out;
  if (!decision.is_object()) return out;
  for (const char* key : {"decision_id", "decisionId", "_id", "id"}) {
    auto it = decision.find(key);
    if (it == decision.end()) continue;
    if (it->is_string()) out.decision_id = it->get<std::string>();
    // The first key that is present settles the matter, even if its value is not a string. With
    // "_id" as a number and "id" as text, the text is never looked at and the id keeps its
    // default.
    break;
  }
  auto owners = decision_owners(decision);
  if (!owners.empty()) out.intent_id = owners.front();
  out.summary = text_member_or(decision, "summary");
  out.rationale = text_member_or(decision, "rationale");
  for (const char* key : {"decision_type", "decisionType", "type"}) {
    auto it = decision.find(key);
    if (it == decision.end()) continue;
    if (it->is_string()) {
      const std::string t = it->get<std::string>();
      // Text that matches none of these names leaves the type at the record's default, so an
      // unknown type is not an error.
      if (t == "fork") out.type = DecisionType::fork;
      else if (t == "abandoned") out.type = DecisionType::abandoned;
      else if (t == "constraint") out.type = DecisionType::constraint;
      else if (t == "tradeoff") out.type = DecisionType::tradeoff;
      else if (t == "dependency") out.type = DecisionType::dependency;
    }
    break;
  }
  return out;
}

}  // namespace orchestrator

namespace supersedes {

const support::record::Spec& DecisionForSupersedes::record_spec() {
  using R = DecisionForSupersedes;
  namespace rec = support::record;
  // Each spelling has a field of its own, so a record that carries both loses neither and
  // compute_supersedes can choose between them.
  static const rec::Spec spec{"DecisionForSupersedes",
                              {rec::field<&R::intent_id_camel>("intentId", rec::defaulted),
                               rec::field<&R::intent_id_snake>("intent_id", rec::defaulted),
                               rec::field<&R::intent_ids_camel>("intentIds", rec::defaulted),
                               rec::field<&R::intent_ids_snake>("intent_ids", rec::defaulted),
                               rec::field<&R::supersedes>("supersedes", rec::defaulted)}};
  return spec;
}

DecisionForSupersedes read_for_supersedes(const json& decision) {
  if (!decision.is_object()) return {};
  auto read = support::record::read<DecisionForSupersedes>(decision);
  // A record that can't be read becomes an empty one. It has no supersedes list, so
  // compute_supersedes passes over it.
  return read.ok() ? *read : DecisionForSupersedes{};
}

// Returns the ids superseded by the active intent's records, then those superseded by any record.
// With active intent i1, where i1 supersedes d1 and i2 supersedes d2, the sets are {d1} and {d1,
// d2}.
std::pair<std::set<std::string>, std::set<std::string>> compute_supersedes(
    const std::vector<DecisionForSupersedes>& records, const std::string& active_intent_id) {
  std::set<std::string> active;
  std::set<std::string> repo;
  for (const auto& r : records) {
    if (r.supersedes.empty()) continue;
    // One owner is chosen: the first non-empty of the single ids, then the front of each list.
    // Later list entries are not considered, so a record that names the active intent only in
    // second place doesn't count as its own.
    std::string owner;
    if (!r.intent_id_camel.empty()) owner = r.intent_id_camel;
    else if (!r.intent_id_snake.empty()) owner = r.intent_id_snake;
    else if (!r.intent_ids_camel.empty() && !r.intent_ids_camel.front().empty()) owner = r.intent_ids_camel.front();
    else if (!r.intent_ids_snake.empty() && !r.intent_ids_snake.front().empty()) owner = r.intent_ids_snake.front();
    // This runs for records without an owner as well, and it makes the active set a subset of this
    // one.
    repo.insert(r.supersedes.begin(), r.supersedes.end());
    // Without the test for an empty id, records that have no owner would match when there is no
    // active intent.
    if (!active_intent_id.empty() && owner == active_intent_id) {
      active.insert(r.supersedes.begin(), r.supersedes.end());
    }
  }
  return {std::move(active), std::move(repo)};
}

}  // namespace supersedes

namespace evaluator {

PipelineResult apply_filter_pipeline(const std::vector<DecisionRecord>& decisions,
                                     const std::set<std::string>& active_superseded,
                                     const std::set<std::string>& repo_superseded,
                                     const std::set<std::string>& forced) {
  PipelineResult out;
  for (const auto& d : decisions) {
    // Each decision ends in exactly one place, under the first rule that matches. The active set
    // has to be tested before the repo set: it is contained in it, so in the other order its list
    // would stay empty.
    if (active_superseded.contains(d.decision_id)) {
      out.filtered.active_intent_supersedes.push_back(d.decision_id);
    } else if (repo_superseded.contains(d.decision_id)) {
      out.filtered.repo_scoped_supersedes.push_back(d.decision_id);
    } else if (forced.contains(d.decision_id)) {
      out.filtered.session_force_overrides.push_back(d.decision_id);
    } else {
      out.survivors.push_back(d);
    }
  }
  return out;
}

types::EvaluatorOutput evaluate_decisions(const types::EvaluatorInput& input) {
  auto piped = apply_filter_pipeline(input.file_decisions, input.active_superseded,
                                     input.repo_superseded, input.forced);
  std::vector<DecisionRecord> kept;
  for (auto& d : piped.survivors) {
    // The type test runs on survivors only, so a superseded decision is reported under that reason
    // and not as filtered by type. The id is read only in the branch where d was not moved from.
    if (load_bearing(d.type)) kept.push_back(std::move(d));
    else piped.filtered.type_filtered.push_back(d.decision_id);
  }
  types::EvaluatorOutput out;
  out.filtered = std::move(piped.filtered);
  // With nothing kept, the output holds just the filtered ids and otherwise its defaults. Intents
  // stay unset on this path in either case.
  if (!kept.empty()) {
    out.triggered = true;
    out.tier = types::Tier::T1B;
    out.decisions = std::move(kept);
    out.recommendation = types::Recommendation::Review;
  }
  return out;
}

types::EvaluatorOutput evaluate(const types::EvaluatorInput& input) {
  // An overlapping intent takes precedence: from here on only intent_decisions are used and
  // file_decisions are ignored.
  if (input.overlapping_intents.empty()) return evaluate_decisions(input);
  auto piped = apply_filter_pipeline(input.intent_decisions, input.active_superseded,
                                     input.repo_superseded, input.forced);
  bool upstream = false;
  // This has to be worked out before the survivors are moved into the output below.
  for (const auto& d : piped.survivors) upstream = upstream || load_bearing(d.type);
  types::EvaluatorOutput out;
  // The overlap alone triggers the check, even if every decision was filtered out.
  out.triggered = true;
  out.tier = types::Tier::T1A;
  out.intents = input.overlapping_intents;
  // All surviving types are passed on here, so type_filtered stays empty on this path.
  out.decisions = std::move(piped.survivors);
  out.filtered = std::move(piped.filtered);
  // If only a fork survives the answer is Review; one surviving constraint or abandoned decision
  // makes it InvestigateUpstream.
  out.recommendation = upstream ? types::Recommendation::InvestigateUpstream : types::Recommendation::Review;
  return out;
}

}  // namespace evaluator

}  // namespace quorrel::services::pre_edit_check
