// Journal decisions in the cloud's upload shape, and the service that uploads them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/decisions/types.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}

namespace quorrel::services::decisions {

using ConstraintViolationUpload = ConstraintViolation;

// One journal decision in the shape the cloud's decision sync takes.
struct DecisionUploadItem {
  std::string decision_id;
  std::string timestamp;  // RFC 3339, "+00:00"
  std::string decision_type;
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
  std::vector<ConstraintViolationUpload> constraint_violations;
  std::optional<std::string> source;
  std::optional<std::string> confidence;
  std::vector<std::string> source_thought_ids;
  std::optional<std::string> applies_when;
  std::optional<std::vector<std::string>> surface;

  nlohmann::ordered_json to_json() const;
};

class DecisionSyncService {
 public:
  explicit DecisionSyncService(std::shared_ptr<api::ApiService> api) : api_(std::move(api)) {}

  static std::vector<DecisionUploadItem> prepare_decisions(const std::vector<DecisionPoint>& decisions);
  static nlohmann::json build_body(const std::string& origin, const std::string& intent_id,
                                   const std::vector<DecisionUploadItem>& items);

  // True when the service answered "success": true, false when it did not accept them.
  support::Result<bool> upload_decisions(const std::string& origin, const std::string& intent_id,
                                         const std::vector<DecisionUploadItem>& items);

 private:
  std::shared_ptr<api::ApiService> api_;
};

}  // namespace quorrel::services::decisions
