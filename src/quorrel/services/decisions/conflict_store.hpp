// Proposed decisions parked with their conflicts, per origin and intent, in settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace quorrel::services::storage {
class StorageCache;
}

namespace quorrel::services::decisions::conflict_store {

// Most parked entries kept per origin; the oldest go first.
inline constexpr std::size_t MAX_ENTRIES_PER_ORIGIN = 20;

// Proposed decisions parked with the conflicts found for them, per origin and intent, under
// "decisionConflicts" in the settings store. Every operation works under the store's lock.
class DecisionConflictStore {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  explicit DecisionConflictStore(std::shared_ptr<storage::StorageCache> storage, Now now = {});

  // Replaces the intent's entry and keeps the newest 20 of the origin. A stored value that
  // cannot hold entries is moved aside to "decisionConflicts.unreadable-<UTC time>" first; a
  // failed write is returned (and logged), and then nothing is recorded.
  support::Status record(const std::string& origin, const std::string& intent_id, nlohmann::json conflicts,
                         nlohmann::json proposed_decisions);
  std::optional<nlohmann::json> get(const std::string& origin, const std::string& intent_id) const;
  // Newest first; every origin when none is given.
  std::vector<nlohmann::json> list(const std::optional<std::string>& origin) const;
  bool remove(const std::string& origin, const std::string& intent_id);
  // Drops one parked decision and its conflicts; returns how many parked decisions remain
  // stored (all of them when the write fails).
  std::size_t remove_proposed(const std::string& origin, const std::string& intent_id,
                              const std::string& proposed_decision_id);

 private:
  std::int64_t now_millis() const;

  std::shared_ptr<storage::StorageCache> storage_;
  Now now_;
};

}  // namespace quorrel::services::decisions::conflict_store
