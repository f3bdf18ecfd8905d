// Decisions and per-intent journals read from and written as JSON, with RFC 3339 times.
#include "quorrel/services/decisions/types.hpp"

#include <nlohmann/json.hpp>

#include "quorrel/services/intents/origin.hpp"
#include "support/lowercase.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quorrel::services::decisions {

using nlohmann::json;
using nlohmann::ordered_json;
using support::Error;
using support::Result;
using support::Status;

namespace {

// Decisions and journals are converted to and from JSON here, one key at a time. Reading walks the
// keys present, stops at the first value that fails, and only then checks that the required keys
// were seen; writing emits keys in a fixed order and leaves out unset optionals. Enum names come
// from the record_variants tables for both writing and parse_decision_type, and times pass through
// one formatter and one parser. The key spellings mix snake case and camel case, so a reader and
// its writer must be changed together.
template <typename E>
std::string_view name_of(E value) {
  for (const auto& v : record_variants(value)) {
    if (v.value == value) return v.name;
  }
  return {};
}

// Reads one field with the record reader's rules and texts.
template <typename T>
Status read_field(const json& value, T& out) {
  return support::record::read_value(value, out);
}

// The target is assigned only after a successful parse, so on an error it keeps its former value.
Status read_time_field(const json& value, TimePoint& out) {
  auto t = parse_time(value);
  if (!t.ok()) return t.error();
  out = *t;
  return support::ok_status();
}

// Omits empty lists. Reading such a record back leaves the member at its empty default, so nothing
// is lost.
void write_list(ordered_json& out, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) out[key] = list;
}

}  // namespace

// The enum type picks the variant table, and a value that is not in the table gives an empty view.
std::string_view to_text(DecisionType type) { return name_of(type); }
std::string_view to_text(DecisionSource source) { return name_of(source); }
std::string_view to_text(Confidence confidence) { return name_of(confidence); }

// Lenient lookup that ignores case and cannot fail: text that matches no variant name becomes
// Fork. DecisionPoint::from_json does not use it but reads the type with the record reader.
DecisionType parse_decision_type(std::string_view text) {
  const std::string lower = support::text::to_lower_unicode(text);
  for (const auto& v : record_variants(DecisionType{})) {
    // Fork is skipped because the fallback returns it anyway.
    if (v.value != DecisionType::Fork && lower == v.name) return v.value;
  }
  return DecisionType::Fork;
}

const support::record::Spec& ConstraintViolation::record_spec() {
  using R = ConstraintViolation;
  // Built once on the first call and kept for the life of the process, so the returned reference
  // stays valid. Each entry ties a JSON key to the member it fills.
  static const support::record::Spec spec{"ConstraintViolation",
                                          {
                                              support::record::field<&R::alternative>("alternative"),
                                              support::record::field<&R::constraint>("constraint"),
                                              support::record::field<&R::reason>("reason"),
                                          }};
  return spec;
}

std::string format_utc(TimePoint t, bool zulu) {
  using support::time::Zone;
  return support::time::rfc3339(t, support::time::Fraction::shortest, zulu ? Zone::z : Zone::offset);
}

// Accepts only RFC 3339 strings and reports anything else as an error.
Result<TimePoint> parse_time(const json& value) {
  if (!value.is_string()) {
    std::string ignored;
    // The string reader is called only for its error, so a wrong type here is worded as it is for
    // other string fields. It must fail for this to hold, which the is_string test above ensures.
    return support::record::detail::read_string(value, ignored).error();
  }
  auto parsed = support::time::parse_rfc3339(value.get_ref<const std::string&>());
  if (!parsed.ok()) return parsed.error();
  // Digits finer than the clock type of TimePoint can hold are cut off, not rounded.
  return std::chrono::time_point_cast<TimePoint::duration>(*parsed);
}

// Builds the decision from the keys found. Keys that match no branch are not read, and optional
// ones that are absent keep the member's default.
Result<DecisionPoint> DecisionPoint::from_json(const json& value) {
  if (!value.is_object()) return Error("invalid type: expected struct DecisionPoint");
  DecisionPoint d;
  // These flags record that a key was present, not what it held, so a summary of "" counts as
  // given while a missing one is an error.
  bool seen_id = false, seen_ts = false, seen_type = false, seen_summary = false, seen_rationale = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    Status s;
    if (k == "id") {
      s = read_field(v, d.id);
      seen_id = true;
    } else if (k == "timestamp") {
      s = read_time_field(v, d.timestamp);
      seen_ts = true;
    } else if (k == "type") {
      s = read_field(v, d.type);
      seen_type = true;
    } else if (k == "summary") {
      s = read_field(v, d.summary);
      seen_summary = true;
    } else if (k == "context") {
      s = read_field(v, d.context);
    } else if (k == "alternatives") {
      s = read_field(v, d.alternatives);
    } else if (k == "rationale") {
      s = read_field(v, d.rationale);
      seen_rationale = true;
    } else if (k == "consequences") {
      s = read_field(v, d.consequences);
    } else if (k == "symptom") {
      s = read_field(v, d.symptom);
    } else if (k == "related_files") {
      s = read_field(v, d.related_files);
    } else if (k == "supersedes") {
      s = read_field(v, d.supersedes);
    } else if (k == "contradicts") {
      s = read_field(v, d.contradicts);
    } else if (k == "reinforces") {
      s = read_field(v, d.reinforces);
    } else if (k == "specializes") {
      s = read_field(v, d.specializes);
    } else if (k == "constraints_checked") {
      s = read_field(v, d.constraints_checked);
    } else if (k == "constraint_violations") {
      s = read_field(v, d.constraint_violations);
    } else if (k == "source") {
      s = read_field(v, d.source);
    } else if (k == "confidence") {
      s = read_field(v, d.confidence);
    } else if (k == "sourceThoughtIds") {
      s = read_field(v, d.source_thought_ids);
    } else if (k == "appliesWhen") {
      s = read_field(v, d.applies_when);
    } else if (k == "surface") {
      s = read_field(v, d.surface);
    }
    // Checked after each key, so a value of the wrong type is reported before any missing field.
    // Plain json iterates in key order, which settles which of several bad values is named.
    if (!s.ok()) return s.error();
  }
  // The order of the checks fixes the message when several keys are missing: an empty object
  // reports `id`.
  if (!seen_id) return Error("missing field `id`");
  if (!seen_ts) return Error("missing field `timestamp`");
  if (!seen_type) return Error("missing field `type`");
  if (!seen_summary) return Error("missing field `summary`");
  if (!seen_rationale) return Error("missing field `rationale`");
  return d;
}

// Writes the keys that from_json reads, in insertion order. These are the journal's spellings and
// differ from the upload item's: "related_files" here is "relatedFiles" there.
ordered_json DecisionPoint::to_json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["timestamp"] = format_utc(timestamp);
  out["type"] = std::string(to_text(type));
  out["summary"] = summary;
  if (context) out["context"] = *context;
  write_list(out, "alternatives", alternatives);
  out["rationale"] = rationale;
  if (consequences) out["consequences"] = *consequences;
  if (symptom) out["symptom"] = *symptom;
  write_list(out, "related_files", related_files);
  write_list(out, "supersedes", supersedes);
  write_list(out, "contradicts", contradicts);
  write_list(out, "reinforces", reinforces);
  write_list(out, "specializes", specializes);
  write_list(out, "constraints_checked", constraints_checked);
  if (!constraint_violations.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& v : constraint_violations) list.push_back(support::record::write(v));
    out["constraint_violations"] = std::move(list);
  }
  if (source) out["source"] = std::string(to_text(*source));
  if (confidence) out["confidence"] = std::string(to_text(*confidence));
  write_list(out, "sourceThoughtIds", source_thought_ids);
  if (applies_when) out["appliesWhen"] = *applies_when;
  // Written whenever it is set, even if empty, so an empty surface stays distinct from an unset
  // one; write_list would merge the two.
  if (surface) out["surface"] = *surface;
  return out;
}

// Starts a journal with no decisions and no sync time.
SessionJournal SessionJournal::new_with_repo_info(const std::string& intent_id, std::string repo_origin,
                                                  std::optional<std::string> repo_path,
                                                  std::optional<std::string> initial_commit) {
  SessionJournal j;
  // An empty id is left out, so the list holds no blank entry.
  if (!intent_id.empty()) j.intent_ids.push_back(intent_id);
  j.repo_origin = std::move(repo_origin);
  j.repo_path = std::move(repo_path);
  j.initial_commit = std::move(initial_commit);
  j.created_at = std::chrono::system_clock::now();
  // Copied instead of reading the clock again, so a new journal has two equal times.
  j.updated_at = j.created_at;
  return j;
}

// Follows the same scheme as DecisionPoint::from_json: wrong types fail at once, and missing keys
// are reported after the walk.
Result<SessionJournal> SessionJournal::from_json(const json& value) {
  if (!value.is_object()) return Error("invalid type: expected struct SessionJournal");
  SessionJournal j;
  bool seen_origin = false, seen_created = false, seen_updated = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    Status s;
    if (k == "intent_ids") {
      s = read_field(v, j.intent_ids);
    } else if (k == "intent_id") {
      s = read_field(v, j.intent_id);
    } else if (k == "repo_origin") {
      s = read_field(v, j.repo_origin);
      seen_origin = true;
    } else if (k == "decisions") {
      if (!v.is_array()) return Error("invalid type: expected a sequence");
      for (const auto& item : v) {
        auto d = DecisionPoint::from_json(item);
        // One unreadable decision fails the whole journal, so a caller does not receive one with
        // entries silently missing.
        if (!d.ok()) return d.error();
        j.decisions.push_back(std::move(*d));
      }
    } else if (k == "created_at") {
      s = read_time_field(v, j.created_at);
      seen_created = true;
    } else if (k == "updated_at") {
      s = read_time_field(v, j.updated_at);
      seen_updated = true;
    } else if (k == "lastSyncedAt") {
      // Null means never synced. Without this test the time reader would refuse it, since it takes
      // only strings.
      if (!v.is_null()) {
        TimePoint t;
        s = read_time_field(v, t);
        // The time is parsed into a local first, so last_synced_at is set only from a valid value.
        if (s.ok()) j.last_synced_at = t;
      }
    } else if (k == "repoPath") {
      s = read_field(v, j.repo_path);
    } else if (k == "initialCommit") {
      s = read_field(v, j.initial_commit);
    }
    if (!s.ok()) return s.error();
  }
  // Only the origin and the two times are required. A record without "decisions" or "intent_ids"
  // loads with those lists empty.
  if (!seen_origin) return Error("missing field `repo_origin`");
  if (!seen_created) return Error("missing field `created_at`");
  if (!seen_updated) return Error("missing field `updated_at`");
  return j;
}

// Intent ids and decisions are written even when empty, unlike the lists inside a decision, while
// unset optionals are omitted.
ordered_json SessionJournal::to_json() const {
  ordered_json out = ordered_json::object();
  out["intent_ids"] = intent_ids;
  out["repo_origin"] = repo_origin;
  ordered_json list = ordered_json::array();
  for (const auto& d : decisions) list.push_back(d.to_json());
  out["decisions"] = std::move(list);
  out["created_at"] = format_utc(created_at);
  out["updated_at"] = format_utc(updated_at);
  if (last_synced_at) out["lastSyncedAt"] = format_utc(*last_synced_at);
  if (repo_path) out["repoPath"] = *repo_path;
  if (initial_commit) out["initialCommit"] = *initial_commit;
  return out;
}

}  // namespace quorrel::services::decisions
