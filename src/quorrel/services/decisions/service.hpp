// The decision journal service: per-intent journals in memory and in the settings store.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorrel/services/decisions/conflicts.hpp"
#include "quorrel/services/decisions/types.hpp"
#include "support/error.hpp"

namespace quorrel::services::storage {
class StorageCache;
}

namespace quorrel::services::decisions {

// Per-intent decision journals, kept in memory and under "decisions" in the settings store,
// plus the teammates' decisions loaded at start. Thread-safe; never holds its own locks
// while it writes the store.
class DecisionService {
 public:
  explicit DecisionService(std::shared_ptr<storage::StorageCache> storage);

  // Appends the decision to the intent's journal (created on first use) and persists it; a
  // failed write is logged only. Returns the decision's id.
  std::string record_decision(const std::string& intent_id, const std::string& repo_origin,
                              std::optional<std::string> repo_path,
                              std::optional<std::string> initial_commit, DecisionPoint decision);
  std::optional<SessionJournal> get_session(const std::string& intent_id) const;
  support::Status persist_session(const std::string& intent_id);
  support::Status mark_session_synced(const std::string& intent_id);
  void clear_all();
  // Journals and teammates' decision lists held in memory.
  std::size_t size() const;

  std::size_t team_decision_count() const;

  std::map<std::string, SessionJournal> load_from_storage() const;
  std::map<std::string, std::vector<TeamDecision>> load_team_from_storage() const;
  support::Status save_session_to_storage(const SessionJournal& journal);

 private:
  std::shared_ptr<storage::StorageCache> storage_;
  mutable std::mutex journals_mu_;
  std::map<std::string, SessionJournal> journals_;
  mutable std::mutex team_mu_;
  std::map<std::string, std::vector<TeamDecision>> team_;
};

}  // namespace quorrel::services::decisions
