// Per-intent decision journals and teammates' decisions, kept in the settings store.
#include "quorrel/services/decisions/service.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/storage/storage.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

namespace quorrel::services::decisions {

using nlohmann::json;
using support::Error;
using support::Result;
using support::Status;

// Reads the object key by key and then checks that all four fields appeared. Unknown keys are
// passed over, while a known key with an unreadable value fails at once. An object with just
// decision and intent_ids fails with "missing field `author_id`", the first gap in the order of
// the checks.
Result<TeamDecision> TeamDecision::from_json(const json& value) {
  if (!value.is_object()) return Error("invalid type: expected struct TeamDecision");
  TeamDecision t;
  bool seen_decision = false, seen_ids = false, seen_author = false, seen_name = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& k = it.key();
    Status s;
    if (k == "decision") {
      auto d = DecisionPoint::from_json(it.value());
      if (!d.ok()) return d.error();
      t.decision = std::move(*d);
      seen_decision = true;
    } else if (k == "intent_ids") {
      s = support::record::read_value(it.value(), t.intent_ids);
      seen_ids = true;
    } else if (k == "author_id") {
      s = support::record::read_value(it.value(), t.author_id);
      seen_author = true;
    } else if (k == "author_name") {
      s = support::record::read_value(it.value(), t.author_name);
      seen_name = true;
    }
    // Stops at the first bad value, so the seen flags count only in a pass where each known field
    // was read successfully.
    if (!s.ok()) return s.error();
  }
  if (!seen_decision) return Error("missing field `decision`");
  if (!seen_ids) return Error("missing field `intent_ids`");
  if (!seen_author) return Error("missing field `author_id`");
  if (!seen_name) return Error("missing field `author_name`");
  return t;
}

// Fills both maps from storage without taking their mutexes, as no other thread can reach the
// object during construction. With no storage both loads return empty maps and the service starts
// blank.
DecisionService::DecisionService(std::shared_ptr<storage::StorageCache> storage)
    : storage_(std::move(storage)) {
  auto journals = load_from_storage();
  if (!journals.empty()) {
    spdlog::info("Loaded {} decision sessions from storage", journals.size());
    journals_ = std::move(journals);
  }
  auto team = load_team_from_storage();
  if (!team.empty()) {
    std::size_t total = 0;
    for (const auto& [origin, list] : team) total += list.size();
    spdlog::info("Loaded {} team decisions from storage ({} origins)", total, team.size());
    team_ = std::move(team);
  }
}

// Returns an empty map when storage is absent or the path decisions, journals is missing or not
// made of objects; none of these is an error.
std::map<std::string, SessionJournal> DecisionService::load_from_storage() const {
  std::map<std::string, SessionJournal> out;
  if (!storage_) return out;
  storage_->read([&](const json& root) {
    if (!root.is_object()) return;
    auto d = root.find("decisions");
    if (d == root.end() || !d->is_object()) return;
    auto j = d->find("journals");
    if (j == d->end() || !j->is_object()) return;
    for (auto it = j->begin(); it != j->end(); ++it) {
      auto journal = SessionJournal::from_json(it.value());
      // Each journal stands alone: one that cannot be read is left out and the rest still load.
      // The storage key, not the journal's own ids, becomes the key in memory.
      if (journal.ok()) out.insert_or_assign(it.key(), std::move(*journal));
    }
  });
  return out;
}

// Stricter than the journals, since an origin's list is taken whole or not at all: if the second
// of three items is malformed, that origin is left out while other origins still load. An empty
// array is kept as an origin with no decisions.
std::map<std::string, std::vector<TeamDecision>> DecisionService::load_team_from_storage() const {
  std::map<std::string, std::vector<TeamDecision>> out;
  if (!storage_) return out;
  storage_->read([&](const json& root) {
    if (!root.is_object()) return;
    auto d = root.find("decisions");
    if (d == root.end() || !d->is_object()) return;
    auto t = d->find("team");
    if (t == d->end() || !t->is_object()) return;
    for (auto it = t->begin(); it != t->end(); ++it) {
      if (!it.value().is_array()) continue;
      std::vector<TeamDecision> list;
      bool ok = true;
      for (const auto& item : it.value()) {
        auto read = TeamDecision::from_json(item);
        if (!read.ok()) {
          ok = false;
          break;
        }
        list.push_back(std::move(*read));
      }
      if (ok) out.insert_or_assign(it.key(), std::move(list));
    }
  });
  return out;
}

Status DecisionService::save_session_to_storage(const SessionJournal& journal) {
  if (!storage_) return Error("Storage is not an object");
  // The first intent id is the storage key and becomes the map key on the next load. Journals
  // sharing a first id would therefore overwrite each other.
  const std::string key = journal.intent_ids.empty() ? std::string() : journal.intent_ids.front();
  const json value = json(journal.to_json());
  return storage_->write([&](json& root) -> Status {
    if (!root.is_object()) return Error("Storage is not an object");
    // Only missing levels are created. An existing decisions object keeps its other members, such
    // as team, and a value of the wrong type is refused instead of being overwritten.
    if (!root.contains("decisions")) root["decisions"] = json{{"journals", json::object()}};
    json& decisions = root["decisions"];
    if (!decisions.is_object()) return Error("Could not get journals object");
    // A store that lost its journals object gets a new one rather than refusing every save.
    if (!decisions.contains("journals")) decisions["journals"] = json::object();
    json& journals = decisions["journals"];
    if (!journals.is_object()) return Error("Could not get journals object");
    // Replaces the stored journal completely, so the caller must pass the full journal and not
    // just what was added.
    journals[key] = value;
    return support::ok_status();
  });
}

// Adds the decision to the intent's journal in memory, creating the journal on first use, and then
// saves at once. The id comes back whether or not the save worked.
std::string DecisionService::record_decision(const std::string& intent_id, const std::string& repo_origin,
                                             std::optional<std::string> repo_path,
                                             std::optional<std::string> initial_commit,
                                             DecisionPoint decision) {
  // Copied now because the decision is moved into the journal before the id is logged and
  // returned.
  const std::string id = decision.id;
  {
    std::lock_guard lock(journals_mu_);
    auto it = journals_.find(intent_id);
    if (it == journals_.end()) {
      // The path and commit are passed on without std::move because both are tested again below.
      it = journals_
               .emplace(intent_id, SessionJournal::new_with_repo_info(intent_id, repo_origin, repo_path,
                                                                      initial_commit))
               .first;
    }
    SessionJournal& j = it->second;
    // A given value replaces the stored one, while an absent one keeps what an earlier call
    // supplied.
    if (repo_path) j.repo_path = std::move(repo_path);
    if (initial_commit) j.initial_commit = std::move(initial_commit);
    j.decisions.push_back(std::move(decision));
    j.updated_at = std::chrono::system_clock::now();
    spdlog::debug("Recorded decision {} for intent {} (total: {}, repo_path: {})", id, intent_id,
                  j.decisions.size(),
                  j.repo_path ? "Some(" + support::text::debug_quote(*j.repo_path) + ")" : std::string("None"));
  }
  // Must stay outside the block above: persist_session locks journals_mu_ again through
  // get_session, and locking a std::mutex twice on one thread is undefined and typically hangs. A
  // failed save is just logged; the decision stays in memory and goes out with the next successful
  // save of this journal.
  if (Status s = persist_session(intent_id); !s.ok()) {
    spdlog::warn("Failed to persist decision immediately: {}", s.error().message());
  }
  return id;
}

// Hands out a copy made under the lock, so the caller can read or save it while other threads go
// on recording.
std::optional<SessionJournal> DecisionService::get_session(const std::string& intent_id) const {
  std::lock_guard lock(journals_mu_);
  auto it = journals_.find(intent_id);
  if (it == journals_.end()) return std::nullopt;
  return it->second;
}

// An unknown intent and a journal without decisions both count as success and write nothing.
Status DecisionService::persist_session(const std::string& intent_id) {
  auto copy = get_session(intent_id);
  if (!copy) return support::ok_status();
  if (copy->decisions.empty()) {
    spdlog::debug("No decisions to persist for intent {}", intent_id);
    return support::ok_status();
  }
  VELK_TRY(save_session_to_storage(*copy));
  spdlog::info("Persisted {} decisions for intent {}", copy->decisions.size(), intent_id);
  return support::ok_status();
}

Status DecisionService::mark_session_synced(const std::string& intent_id) {
  SessionJournal copy;
  {
    std::lock_guard lock(journals_mu_);
    auto it = journals_.find(intent_id);
    if (it == journals_.end()) return support::ok_status();
    // Set before the save, so the time stays in memory even if storage refuses the write and the
    // caller gets an error.
    it->second.last_synced_at = std::chrono::system_clock::now();
    spdlog::debug("Marked session {} as synced", intent_id);
    copy = it->second;
  }
  // Saves the copy after the lock is released, so storage work does not hold up other users of the
  // journals. Unlike persist_session, it also writes a journal that has no decisions.
  return save_session_to_storage(copy);
}

// Empties the two maps in memory and writes nothing to storage. The mutexes are taken in turn,
// never together.
void DecisionService::clear_all() {
  {
    std::lock_guard lock(journals_mu_);
    journals_.clear();
  }
  {
    std::lock_guard lock(team_mu_);
    team_.clear();
  }
  spdlog::info("Cleared all decision service state");
}

// Adds journals and team origins, not decisions: two journals and one origin with five decisions
// give 3, where team_decision_count gives 5. The two counts are taken under separate locks, so
// they need not reflect the same moment.
std::size_t DecisionService::size() const {
  std::size_t n = 0;
  {
    std::lock_guard lock(journals_mu_);
    n += journals_.size();
  }
  std::lock_guard lock(team_mu_);
  return n + team_.size();
}

std::size_t DecisionService::team_decision_count() const {
  std::lock_guard lock(team_mu_);
  std::size_t n = 0;
  for (const auto& [origin, list] : team_) n += list.size();
  return n;
}

}  // namespace quorrel::services::decisions
