// In-memory records of what each agent session referred to, their JSON form and eviction.
#include "quorrel/services/references/referenced_entities.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace quorrel::services::references::referenced_entities {

using nlohmann::json;

// Remembers which intents and decisions each agent session referred to, grouped by origin, and
// renders the records as JSON. Each recorded turn is merged into its session's record, and one
// counter shared by all sessions stamps markers, new entries and last activity, so these can be
// ordered without a clock. Records marked inactive stay listed until their origin holds too many
// of them, when the least recently active go first. Readers get copies made under the map lock.
std::string_view ref_kind_text(RefKind kind) {
  return kind == RefKind::intent ? "intent" : "decision";
}

json EntityRef::to_json() const {
  return json{{"count", count}, {"id", id}, {"kind", ref_kind_text(kind)}, {"label", label}, {"seq", seq}};
}

json IntentMarker::to_json() const {
  return json{{"intentId", intent_id}, {"seq", seq}, {"title", title}};
}

json SessionRecord::to_json() const {
  json out = json::object();
  out["active"] = active;
  out["aid"] = aid;
  json list = json::array();
  for (const auto& entry : entries) list.push_back(entry.to_json());
  out["entries"] = std::move(list);
  // The key is written even without an intent, as null, so readers find the same members in every
  // record.
  out["intentId"] = intent_id ? json(*intent_id) : json(nullptr);
  out["label"] = label;
  out["lastActivity"] = last_activity;
  json marks = json::array();
  for (const auto& marker : markers) marks.push_back(marker.to_json());
  out["markers"] = std::move(marks);
  return out;
}

json records_to_json(const std::vector<SessionRecord>& records) {
  json out = json::array();
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}

// Active records are never dropped and do not count towards the limit. With 27 inactive ones, the
// 2 with the lowest last_activity go.
void evict_inactive_overflow(SessionMap& sessions) {
  std::vector<std::pair<std::uint64_t, std::string>> inactive;
  for (const auto& [key, record] : sessions) {
    if (!record.active) inactive.emplace_back(record.last_activity, record.aid);
  }
  if (inactive.size() <= MAX_INACTIVE_PER_ORIGIN) return;
  std::sort(inactive.begin(), inactive.end());
  const std::size_t excess = inactive.size() - MAX_INACTIVE_PER_ORIGIN;
  // Erasing by aid works because record sets aid to the session key, which is also the map key.
  for (std::size_t i = 0; i < excess; ++i) sessions.erase(inactive[i].second);
}

void ReferencedEntities::record(const std::string& origin, const std::string& session_key,
                                const std::optional<std::string>& intent_id,
                                const std::optional<std::string>& intent_title,
                                const std::string& label, std::vector<ResolvedRef> entries) {
  // Both locks are held for the whole merge, so list never sees a half-updated record and stamps
  // are given out in the order the turns are merged.
  std::lock_guard seq_lock(seq_mu_);
  std::lock_guard map_lock(map_mu_);
  SessionMap& sessions = origins_[origin];
  auto [it, created] = sessions.try_emplace(session_key);
  SessionRecord& rec = it->second;
  // The caller's label is used only for a new record; afterwards only a non-empty intent title
  // changes it.
  if (created) {
    rec.aid = session_key;
    rec.label = label;
  }

  // A marker is added only when the intent changes, so turns on A, A, B, A leave three markers. A
  // turn without an intent keeps the previous one.
  if (intent_id && (!rec.intent_id || *rec.intent_id != *intent_id)) {
    ++seq_;
    const std::string title = intent_title.value_or("");
    rec.markers.push_back(IntentMarker{*intent_id, title, seq_});
    rec.intent_id = *intent_id;
    if (!title.empty()) rec.label = title;
  }

  for (auto& entry : entries) {
    // Entries are matched by id alone. A repeat raises the count and may refresh the label but
    // keeps the first seq, so seq tells when the id first appeared.
    auto found = std::find_if(rec.entries.begin(), rec.entries.end(),
                              [&](const EntityRef& e) { return e.id == entry.id; });
    if (found != rec.entries.end()) {
      ++found->count;
      if (!entry.label.empty()) found->label = std::move(entry.label);
    } else {
      ++seq_;
      rec.entries.push_back(EntityRef{std::move(entry.id), std::move(entry.label), 1, seq_, entry.kind});
    }
  }

  // Advances even when the turn brought nothing new, so no two turns share a last_activity. For a
  // first turn with an intent and two new references, starting from 0, the marker gets 1, the
  // entries 2 and 3, and last_activity 4.
  ++seq_;
  rec.last_activity = seq_;
  rec.active = true;
  evict_inactive_overflow(sessions);
}

std::vector<SessionRecord> ReferencedEntities::list(const std::string& origin) const {
  std::vector<SessionRecord> out;
  {
    std::lock_guard lock(map_mu_);
    auto it = origins_.find(origin);
    if (it == origins_.end()) return out;
    out.reserve(it->second.size());
    for (const auto& [key, rec] : it->second) out.push_back(rec);
  }
  // Sorting works on the copies, after the lock is released, so it does not hold up other threads.
  std::sort(out.begin(), out.end(),
            [](const SessionRecord& a, const SessionRecord& b) { return a.last_activity > b.last_activity; });
  return out;
}

bool ReferencedEntities::remove(const std::string& origin, const std::string& session_key) {
  std::lock_guard lock(map_mu_);
  auto it = origins_.find(origin);
  if (it == origins_.end()) return false;
  return it->second.erase(session_key) > 0;
}

std::size_t ReferencedEntities::mark_inactive(const std::string& session_key) {
  std::lock_guard lock(map_mu_);
  std::size_t count = 0;
  for (auto& [origin, sessions] : origins_) {
    auto it = sessions.find(session_key);
    if (it == sessions.end()) continue;
    it->second.active = false;
    // This may erase the very record just marked, if it is among the oldest, so the iterator must
    // not be used afterwards. The origin is counted either way.
    evict_inactive_overflow(sessions);
    ++count;
  }
  return count;
}

void ReferencedEntities::clear() {
  std::lock_guard lock(map_mu_);
  // The counter is not reset, so later stamps stay above those already handed out.
  origins_.clear();
}

std::size_t ReferencedEntities::size() const {
  std::lock_guard lock(map_mu_);
  std::size_t n = 0;
  for (const auto& [origin, sessions] : origins_) n += sessions.size();
  return n;
}

}  // namespace quorrel::services::references::referenced_entities
