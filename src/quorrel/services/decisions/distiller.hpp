// Decisions distilled from captured ones: stable ids, reply parsing, sync body, the service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/services/decisions/types.hpp"
#include "quorrel/services/decisions/distiller_prompt.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::decisions::ephemeral_store {
struct Bucket;
}

namespace quorrel::services::decisions::distiller {

using decisions::distiller_prompt::IntentSummary;

// One consolidated decision proposed from a bucket of captured ones.
struct ProposedDecision {
  std::string decision_id;  // name-based UUID of type, summary and rationale
  decisions::DecisionType decision_type = decisions::DecisionType::Fork;
  std::string summary;
  std::string rationale;
  std::vector<std::string> related_files;
  std::optional<std::string> confidence;
  std::vector<std::string> source_thought_ids;
  std::optional<std::string> applies_when;
  std::optional<std::vector<std::string>> surface;

  bool operator==(const ProposedDecision&) const = default;

  // All nine snake-case keys, absent optionals as null.
  nlohmann::json to_json() const;
  static support::Result<ProposedDecision> from_json(const nlohmann::json& value);
};

nlohmann::json to_json(const std::vector<ProposedDecision>& list);

// The stable id of a decision: UUID v5 (ISO OID namespace) of "type|summary|rationale".
std::string proposed_decision_id(std::string_view type, std::string_view summary, std::string_view rationale);

// The JSON document in a model reply: fences removed, else the outermost braces; null when
// nothing parses.
nlohmann::json read_reply_document(std::string_view reply);

// The elements of the reply's "decisions" list that are acceptable, or an error when the reply
// holds no readable "decisions" list at all: that is a failed call, not "nothing to keep".
support::Result<std::vector<ProposedDecision>> parse_distiller_reply(std::string_view reply);
// The same, with an unreadable reply as an empty list.
std::vector<ProposedDecision> parse_distiller_response(std::string_view reply);
std::optional<ProposedDecision> parse_one_proposed(const nlohmann::json& value);

// The body of POST /decisions/sync for distilled decisions of one intent, stamped `sent_at`
// (the wall clock now when not given).
nlohmann::json build_distilled_sync_payload(const std::string& origin, const std::string& intent_id,
                                            const std::vector<ProposedDecision>& decisions,
                                            std::optional<decisions::TimePoint> deleted_at = std::nullopt,
                                            std::optional<decisions::TimePoint> sent_at = std::nullopt);

// Consolidates a bucket of captured decisions with one model call. Stateless; shared.
class DistillerService {
 public:
  explicit DistillerService(std::shared_ptr<api::ApiService> api) : api_(std::move(api)) {}

  // Empty bucket: empty list without a model call. Failures (credentials, the call, a reply
  // without a decisions list) are errors the callers treat as transient.
  support::Result<std::vector<ProposedDecision>> distill(const decisions::ephemeral_store::Bucket& bucket,
                                                         const IntentSummary& intent,
                                                         const std::vector<std::string>& changed_files) const;

 private:
  std::shared_ptr<api::ApiService> api_;
};

}  // namespace quorrel::services::decisions::distiller
