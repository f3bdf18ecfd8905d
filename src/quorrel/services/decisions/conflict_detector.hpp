// Cloud check of which proposed decisions collide with teammates' decisions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/services/decisions/distiller.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}

namespace quorrel::services::decisions::conflict_detector {

using decisions::distiller::ProposedDecision;

// A teammate's recorded decision that a proposed one collides with.
struct ConflictTarget {
  std::string decision_id;
  std::string summary;
  std::string intent_title;
  std::string author;

  bool operator==(const ConflictTarget&) const = default;
  nlohmann::json to_json() const;
  static support::Result<ConflictTarget> from_json(const nlohmann::json& value);
};

struct ConflictMatch {
  std::string proposed_decision_id;
  std::string proposed_decision_summary;
  std::string proposed_decision_rationale;
  ConflictTarget conflicts_with;
  std::string shared_concern;
  std::string description;

  bool operator==(const ConflictMatch&) const = default;
  nlohmann::json to_json() const;
  static support::Result<ConflictMatch> from_json(const nlohmann::json& value);
};

nlohmann::json to_json(const std::vector<ConflictMatch>& matches);

// The four fields the cloud's check needs of each proposed decision.
nlohmann::json build_proposed_payload(const std::vector<ProposedDecision>& proposed);

// Asks the cloud service which proposed decisions collide with teammates' decisions.
class ConflictDetector {
 public:
  explicit ConflictDetector(std::shared_ptr<api::ApiService> api) : api_(std::move(api)) {}

  // Nothing proposed: empty without a request. A failed request is an error callers treat
  // as transient; unreadable matches are skipped with a warning.
  support::Result<std::vector<ConflictMatch>> detect(const std::string& origin,
                                                     const std::vector<ProposedDecision>& proposed,
                                                     const std::optional<std::string>& exclude_intent_id) const;

 private:
  std::shared_ptr<api::ApiService> api_;
};

}  // namespace quorrel::services::decisions::conflict_detector
