// Decisions captured while an intent is open, held in memory per intent until distilled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/decisions/types.hpp"

namespace quorrel::services::decisions::ephemeral_store {

// Quiet time is measured on the monotonic clock: a wall clock set ahead must not age a bucket.
using Clock = std::chrono::steady_clock;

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
  // The sign-in (its generation) the decisions were captured under; they are sent only for it.
  std::uint64_t owner = 0;
};

struct BucketSnapshot {
  std::string intent_id;
  std::string origin;
  std::size_t decision_count = 0;
  Clock::time_point last_activity;
  std::uint64_t owner = 0;
};

// Captured decisions per intent, and decisions held aside per key, in memory only. Shared
// by reference count; every operation locks one map for its own duration. Everything held
// belongs to one sign-in: what was captured under an earlier one is dropped, never mixed in.
class EphemeralStore {
 public:
  // The current sign-in's generation (ApiService::session_generation); always 0 when none is given.
  using Generation = std::function<std::uint64_t()>;
  explicit EphemeralStore(Generation generation = {});

  // Creates the bucket when absent (an empty list too), appends, refreshes its activity.
  // Returns the bucket's number of decisions. Captured for the current sign-in.
  std::size_t append_for_intent(const std::string& intent_id, const std::string& origin,
                                std::vector<EphemeralDecision> decisions);
  // The same for decisions captured under the sign-in `owner`: refused (none, nothing kept)
  // when that sign-in has ended. A bucket of an earlier sign-in is replaced, not added to.
  std::optional<std::size_t> append_for_owner(std::uint64_t owner, const std::string& intent_id, const std::string& origin,
                        std::vector<EphemeralDecision> decisions);
  // Refreshes an existing bucket's activity; creates nothing.
  void touch_activity(const std::string& intent_id);
  // A bucket of an earlier sign-in is dropped, not handed out.
  std::optional<Bucket> drain_for_intent(const std::string& intent_id);
  // Patches the decision whose id text equals `decision_id` byte for byte; true when found.
  bool update_in_bucket(const std::string& intent_id, const std::string& decision_id,
                        const nlohmann::json& patch);
  // The current sign-in's buckets.
  std::vector<BucketSnapshot> snapshot() const;
  // An empty list makes no entry.
  void hold_orphans(const std::string& key, std::vector<EphemeralDecision> decisions);
  // Held decisions of an earlier sign-in are not handed out.
  std::vector<EphemeralDecision> take_orphans(const std::string& key);

  // The sign-in that what is captured now belongs to.
  std::uint64_t generation() const { return current_generation(); }
  // Forgets every bucket and held decision (a sign-out or a change of user).
  void clear();
  // Buckets and lists of held decisions.
  std::size_t size() const;

 private:
  struct Orphans {
    std::uint64_t owner = 0;
    std::vector<EphemeralDecision> decisions;
  };
  std::uint64_t current_generation() const { return generation_ ? generation_() : 0; }
  std::size_t append_locked(std::uint64_t owner, const std::string& intent_id, const std::string& origin,
                            std::vector<EphemeralDecision> decisions);

  Generation generation_;
  mutable std::mutex buckets_mu_;
  std::map<std::string, Bucket> buckets_;
  mutable std::mutex orphans_mu_;
  std::map<std::string, Orphans> orphans_;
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
