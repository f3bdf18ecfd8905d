// Record readers and JSON writers of the arbiter's requests, verdicts and outcomes.
#include "quorrel/services/arbiter/types.hpp"

#include <nlohmann/json.hpp>

namespace quorrel::services::arbiter::types {

using nlohmann::json;
namespace rec = support::record;

// Maps the arbiter's records to and from JSON objects with camelCase keys. The two record_spec
// functions describe incoming records as pairs of key and member, while the to_json overloads
// build the outgoing objects by hand and call one another from response through outcome down to
// verdict. An optional value that is not set, or an empty list of merged regions, leaves its key
// out of the object instead of writing null or [].
const rec::Spec& OverlapInput::record_spec() {
  using R = OverlapInput;
  // Built on the first call and then shared, so the returned reference stays valid for later
  // callers.
  static const rec::Spec spec{"OverlapInput",
                              {rec::field<&R::peer_uid>("peerUid"), rec::field<&R::file_path>("filePath"),
                               rec::field<&R::ranges>("ranges", rec::defaulted)}};
  return spec;
}

const rec::Spec& ResolveRequest::record_spec() {
  using R = ResolveRequest;
  static const rec::Spec spec{"ResolveRequest",
                              {rec::field<&R::repo_origin>("repoOrigin"), rec::field<&R::repo_path>("repoPath"),
                               rec::field<&R::intent_id>("intentId"), rec::field<&R::overlaps>("overlaps")}};
  return spec;
}

const char* to_string(Classification c) {
  switch (c) {
    case Classification::compatible: return "compatible";
    case Classification::auto_resolvable: return "auto_resolvable";
    case Classification::conflict: return "conflict";
  }
  // Reached only for a value outside the enumerators, which then reads as a conflict.
  return "conflict";
}

const char* to_string(Confidence c) {
  switch (c) {
    case Confidence::high: return "high";
    case Confidence::medium: return "medium";
    case Confidence::low: return "low";
  }
  return "low";
}

json to_json(const OverlapVerdict& v) {
  json out = {{"peerUid", v.peer_uid},
              {"filePath", v.file_path},
              {"ranges", v.ranges},
              {"peerLabel", v.peer_label},
              {"classification", to_string(v.classification)},
              {"confidence", to_string(v.confidence)},
              {"risk", {{"perf", v.risk.perf}, {"security", v.risk.security}}},
              {"wouldAutoApply", v.would_auto_apply},
              {"peerDiffAvailable", v.peer_diff_available}};
  if (!v.merged_regions.empty()) {
    json regions = json::array();
    for (const auto& r : v.merged_regions) {
      regions.push_back({{"startLine", r.start_line}, {"endLine", r.end_line}, {"mergedCode", r.merged_code}});
    }
    out["mergedRegions"] = std::move(regions);
  }
  if (v.reason) out["reason"] = *v.reason;
  return out;
}

json to_json(const ResolveResponse& r) {
  // Starts as an explicit array so that a response without verdicts writes []; a default json
  // value would come out as null.
  json verdicts = json::array();
  for (const auto& v : r.verdicts) verdicts.push_back(to_json(v));
  return {{"verdicts", std::move(verdicts)}, {"suggestOnly", r.suggest_only}};
}

json to_json(const ApplyOutcome& o) {
  // tier is an 8-bit integer, which the library writes as a number and not as a character.
  json out = {{"verdict", to_json(o.verdict)}, {"applied", o.applied}, {"tier", o.tier}};
  if (o.announcement) out["announcement"] = *o.announcement;
  if (o.verify_issue) out["verifyIssue"] = *o.verify_issue;
  return out;
}

json to_json(const ApplyResponse& r) {
  json outcomes = json::array();
  for (const auto& o : r.outcomes) outcomes.push_back(to_json(o));
  json out = {{"outcomes", std::move(outcomes)}, {"suggestOnly", r.suggest_only}};
  if (r.lock_held_by) out["lockHeldBy"] = *r.lock_held_by;
  return out;
}

}  // namespace quorrel::services::arbiter::types
