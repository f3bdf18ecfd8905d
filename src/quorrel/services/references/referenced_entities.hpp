// Intents and decisions each agent session referred to, per origin, kept in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorrel::services::references::referenced_entities {

enum class RefKind { decision, intent };

std::string_view ref_kind_text(RefKind kind);

struct EntityRef {
  std::string id;
  std::string label;
  std::uint64_t count = 0;
  std::uint64_t seq = 0;
  RefKind kind = RefKind::decision;

  nlohmann::json to_json() const;
};

struct IntentMarker {
  std::string intent_id;
  std::string title;
  std::uint64_t seq = 0;

  nlohmann::json to_json() const;
};

struct SessionRecord {
  std::string aid;
  std::string label;
  std::vector<EntityRef> entries;
  std::vector<IntentMarker> markers;
  std::optional<std::string> intent_id;
  std::uint64_t last_activity = 0;
  bool active = true;

  nlohmann::json to_json() const;
};

nlohmann::json records_to_json(const std::vector<SessionRecord>& records);

// One resolved reference of a turn: (id, kind, label).
struct ResolvedRef {
  std::string id;
  RefKind kind = RefKind::decision;
  std::string label;
};

// Inactive records kept per origin.
inline constexpr std::size_t MAX_INACTIVE_PER_ORIGIN = 25;

using SessionMap = std::unordered_map<std::string, SessionRecord>;

// Drops the least recently active inactive records of one origin beyond the limit.
void evict_inactive_overflow(SessionMap& sessions);

// What each agent session referred to, per origin and session, in memory only. Callable from
// any thread: the editor bridge marks records inactive from its connection threads.
class ReferencedEntities {
 public:
  void record(const std::string& origin, const std::string& session_key,
              const std::optional<std::string>& intent_id,
              const std::optional<std::string>& intent_title, const std::string& label,
              std::vector<ResolvedRef> entries);
  // The origin's records, most recently active first.
  std::vector<SessionRecord> list(const std::string& origin) const;
  bool remove(const std::string& origin, const std::string& session_key);
  // Marks the session's record inactive in every origin; the number of origins touched.
  std::size_t mark_inactive(const std::string& session_key);
  // Forgets every record (a sign-out or a change of user).
  void clear();
  // Records in all origins.
  std::size_t size() const;

 private:
  // Lock order: the counter first, then the map.
  std::mutex seq_mu_;
  std::uint64_t seq_ = 0;  // guarded by seq_mu_
  mutable std::mutex map_mu_;
  std::unordered_map<std::string, SessionMap> origins_;  // guarded by map_mu_
};

}  // namespace quorrel::services::references::referenced_entities
