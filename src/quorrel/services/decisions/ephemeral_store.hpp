// Decisions captured while an intent is open, held in memory per intent until distilled.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/decisions/types.hpp"

namespace quorrel::services::decisions::ephemeral_store {

using Clock = std::chrono::system_clock;

// One decision captured while an intent is open, not distilled yet.
struct EphemeralDecision {
  std::string id;  // UUID v4, lower-case hyphenated
  std::string session_id;
  decisions::DecisionType decision_type = decisions::DecisionType::Discovery;
  std::string summary;
  std::string rationale;
  std::vector<std::string> related_files;
  std::vector<std::string> source_thought_ids;
  std::optional<std::string> applies_when;
  std::optional<std::vector<std::string>> surface;

  // With a fresh UUID v4 as id.
  static EphemeralDecision make(std::string session_id, decisions::DecisionType type,
                                std::string summary, std::string rationale);
};

// The captured decisions of one intent.
struct Bucket {
  std::string intent_id;
  std::string origin;  // as given when the bucket was created
  std::vector<EphemeralDecision> decisions;
  Clock::time_point last_activity;
};

struct BucketSnapshot {
  std::string intent_id;
  std::string origin;
  std::size_t decision_count = 0;
  Clock::time_point last_activity;
};

// Captured decisions per intent, and decisions held aside per key, in memory only. Shared
// by reference count; every operation locks one map for its own duration.
class EphemeralStore {
 public:
  // Creates the bucket when absent (an empty list too), appends, refreshes its activity.
  // Returns the bucket's number of decisions.
  std::size_t append_for_intent(const std::string& intent_id, const std::string& origin,
                                std::vector<EphemeralDecision> decisions);
  // Refreshes an existing bucket's activity; creates nothing.
  void touch_activity(const std::string& intent_id);
  std::optional<Bucket> drain_for_intent(const std::string& intent_id);
  // Patches the decision whose id text equals `decision_id` byte for byte; true when found.
  bool update_in_bucket(const std::string& intent_id, const std::string& decision_id,
                        const nlohmann::json& patch);
  std::vector<BucketSnapshot> snapshot() const;
  // An empty list makes no entry.
  void hold_orphans(const std::string& key, std::vector<EphemeralDecision> decisions);
  std::vector<EphemeralDecision> take_orphans(const std::string& key);

 private:
  mutable std::mutex buckets_mu_;
  std::map<std::string, Bucket> buckets_;
  mutable std::mutex orphans_mu_;
  std::map<std::string, std::vector<EphemeralDecision>> orphans_;
};

// The text elements of a JSON array, in order; other elements are skipped.
std::vector<std::string> text_elements(const nlohmann::json& array);

// A path's components: trimmed, backslashes as slashes, empty pieces dropped.
std::vector<std::string> split_path(std::string_view path);

// Decisions that concern the changed files (or any, when there are none, or that name no
// file) first; the others second. Both keep the input order.
std::pair<std::vector<EphemeralDecision>, std::vector<EphemeralDecision>> partition_by_scope(
    std::vector<EphemeralDecision> decisions, const std::vector<std::string>& changed_files);

}  // namespace quorrel::services::decisions::ephemeral_store
