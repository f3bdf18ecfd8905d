// Decision kinds, sources, decision points and per-intent journals, with their JSON forms.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::decisions {

using TimePoint = std::chrono::system_clock::time_point;

// Kind of a decision, held and written as lower-case text.
enum class DecisionType { Fork, Abandoned, Discovery, Constraint, Tradeoff, Dependency };

constexpr std::array<support::record::Variant<DecisionType>, 6> record_variants(DecisionType) {
  return {{{DecisionType::Fork, "fork"},
           {DecisionType::Abandoned, "abandoned"},
           {DecisionType::Discovery, "discovery"},
           {DecisionType::Constraint, "constraint"},
           {DecisionType::Tradeoff, "tradeoff"},
           {DecisionType::Dependency, "dependency"}}};
}

// Where a decision came from.
enum class DecisionSource { User, Agent, Extractor, InferHistory };

constexpr std::array<support::record::Variant<DecisionSource>, 4> record_variants(DecisionSource) {
  return {{{DecisionSource::User, "user"},
           {DecisionSource::Agent, "agent"},
           {DecisionSource::Extractor, "extractor"},
           {DecisionSource::InferHistory, "infer_history"}}};
}

enum class Confidence { High, Medium, Low };

constexpr std::array<support::record::Variant<Confidence>, 3> record_variants(Confidence) {
  return {{{Confidence::High, "high"}, {Confidence::Medium, "medium"}, {Confidence::Low, "low"}}};
}

std::string_view to_text(DecisionType type);
std::string_view to_text(DecisionSource source);
std::string_view to_text(Confidence confidence);

// Lenient reading of a model's or an agent's type text: lower-cased, the five other kinds
// recognised exactly, anything else is a fork.
DecisionType parse_decision_type(std::string_view text);

// An alternative that was rejected because it would have broken a constraint.
struct ConstraintViolation {
  std::string alternative;
  std::string constraint;
  std::string reason;

  bool operator==(const ConstraintViolation&) const = default;
  static const support::record::Spec& record_spec();
};

// One decision as the per-intent journals keep it.
struct DecisionPoint {
  std::string id;
  TimePoint timestamp;
  DecisionType type = DecisionType::Fork;
  std::string summary;
  std::optional<std::string> context;
  std::vector<std::string> alternatives;
  std::string rationale;
  std::optional<std::string> consequences;
  std::optional<std::string> symptom;
  std::vector<std::string> related_files;
  std::vector<std::string> supersedes;
  std::vector<std::string> contradicts;
  std::vector<std::string> reinforces;
  std::vector<std::string> specializes;
  std::vector<std::string> constraints_checked;
  std::vector<ConstraintViolation> constraint_violations;
  std::optional<DecisionSource> source;
  std::optional<Confidence> confidence;
  std::vector<std::string> source_thought_ids;
  std::optional<std::string> applies_when;
  std::optional<std::vector<std::string>> surface;

  bool operator==(const DecisionPoint&) const = default;

  static support::Result<DecisionPoint> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
};

// The decisions recorded for one intent, as the settings store keeps them.
struct SessionJournal {
  std::vector<std::string> intent_ids;
  std::optional<std::string> intent_id;  // read from older records, never written
  std::string repo_origin;
  std::vector<DecisionPoint> decisions;
  TimePoint created_at;
  TimePoint updated_at;
  std::optional<TimePoint> last_synced_at;
  std::optional<std::string> repo_path;
  std::optional<std::string> initial_commit;

  static SessionJournal new_with_repo_info(const std::string& intent_id, std::string repo_origin,
                                           std::optional<std::string> repo_path,
                                           std::optional<std::string> initial_commit);

  static support::Result<SessionJournal> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
};

// UTC as RFC 3339: seconds always, a fraction of 3, 6 or 9 digits only when not zero, then
// "Z" or "+00:00".
std::string format_utc(TimePoint t, bool zulu = true);

// Reads RFC 3339 text with any offset.
support::Result<TimePoint> parse_time(const nlohmann::json& value);

}  // namespace quorrel::services::decisions
