// Parked proposed decisions and their conflicts in the settings store, newest first.
#include "quorrel/services/decisions/conflict_store.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/storage/storage.hpp"
#include "support/fs.hpp"

namespace quorrel::services::decisions::conflict_store {

using nlohmann::json;
using support::Error;
using support::Status;

namespace {

// Keeps parked decisions under one key of the storage root, nested by origin and then by intent
// id. Changes are made by callbacks that edit the root inside a storage write, and lookups copy
// what they find out of a storage read. Recording replaces an intent's entry and trims the origin
// to its limit; the removals also drop an origin whose last entry goes. The recordedAt time in
// each entry drives both the trimming and the order of the list.
constexpr const char* kKey = "decisionConflicts";

// Anything without an integer time counts as 0, a fractional number included. Such an entry sorts
// as the oldest: early to be trimmed and late in the list.
std::int64_t recorded_at(const json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("recordedAt");
  if (it == entry.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// Gives null for a parent that is not an object, so lookups can be chained level by level. The
// pointer refers into parent and must not be used after parent changes or goes away; a key holding
// null still gives a non-null pointer.
const json* find_object(const json& parent, const std::string& key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it == parent.end() ? nullptr : &*it;
}

}  // namespace

DecisionConflictStore::DecisionConflictStore(std::shared_ptr<storage::StorageCache> storage, Now now)
    : storage_(std::move(storage)), now_(std::move(now)) {}

std::int64_t DecisionConflictStore::now_millis() const {
  // An empty now_ falls back to the system clock, so a caller can supply its own time source.
  const auto t = now_ ? now_() : std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A clock set before 1970 is recorded as 0, the same value recorded_at gives an entry without a
  // time.
  return ms < 0 ? 0 : ms;
}

namespace {

// Keeps a value that cannot hold entries beside the store's other keys, under a name of its
// own, so that the entry being recorded does not replace it.
void set_aside(json& root, json value) {
  const std::string base = fmt::format("{}.{}", kKey, support::fs::aside_suffix("unreadable"));
  std::string name = base;
  // Looks for a free name so that a value kept earlier is not overwritten. If the base name and
  // base-1 are taken, the loop ends at base-2.
  for (int n = 1; root.contains(name); ++n) name = fmt::format("{}-{}", base, n);
  spdlog::warn("DecisionConflictStore: {} could not hold parked decisions ({}); kept it as {}", kKey,
               value.type_name(), name);
  root[name] = std::move(value);
}

}  // namespace

Status DecisionConflictStore::record(const std::string& origin, const std::string& intent_id, json conflicts,
                                     json proposed_decisions) {
  // Read before the write, so the entry carries the time of the call and not the time the callback
  // gets to run.
  const std::int64_t at = now_millis();
  Status s = storage_->write([&](json& root) -> Status {
    if (!root.is_object()) return Error("storage root is not an object");
    // Objects are ordered maps: a key set aside beside them leaves these references valid.
    json& all = root[kKey];
    if (!all.is_object()) {
      // A missing key was just created as null by root[kKey] and needs no keeping. Any other
      // non-object value has to be moved aside before the next line overwrites it.
      if (!all.is_null()) set_aside(root, std::move(all));
      all = json::object();
    }
    json& entries = all[origin];
    if (!entries.is_object()) {
      // Wrapped as {origin: value} so the kept value still shows which origin it belonged to. The
      // other origins' entries are not touched.
      if (!entries.is_null()) set_aside(root, json{{origin, std::move(entries)}});
      entries = json::object();
    }
    // Recording an intent again replaces its whole entry, time included; nothing is merged. The
    // two arguments are moved out here, so the callback can deliver them only once.
    entries[intent_id] = json{{"intentId", intent_id},
                              {"repoOrigin", origin},
                              {"conflicts", std::move(conflicts)},
                              {"proposedDecisions", std::move(proposed_decisions)},
                              {"recordedAt", at}};
    // The limit holds per origin, and the new entry is ranked by time like the others. With times
    // a=5, b=0, c=5 and an excess of 2, b is erased first and then a.
    if (entries.size() > MAX_ENTRIES_PER_ORIGIN) {
      std::vector<std::pair<std::string, std::int64_t>> order;
      // Keys are copied out so that the erasing below does not disturb an iteration over entries.
      for (auto it = entries.begin(); it != entries.end(); ++it) order.emplace_back(it.key(), recorded_at(it.value()));
      // Keys come sorted; the stable sort keeps that order among equal times.
      std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      // Fixed before the loop, because the size shrinks with each erase.
      const std::size_t excess = entries.size() - MAX_ENTRIES_PER_ORIGIN;
      for (std::size_t i = 0; i < excess; ++i) entries.erase(order[i].first);
    }
    return support::ok_status();
  });
  if (!s.ok()) spdlog::warn("DecisionConflictStore.record failed: {}", s.error().message());
  return s;
}

// Returns a copy, so the result stays usable after the storage read has ended. None means that
// some level of the path is missing or is not an object.
std::optional<json> DecisionConflictStore::get(const std::string& origin, const std::string& intent_id) const {
  return storage_->read([&](const json& root) -> std::optional<json> {
    const json* all = find_object(root, kKey);
    if (!all) return std::nullopt;
    const json* entries = find_object(*all, origin);
    if (!entries) return std::nullopt;
    const json* entry = find_object(*entries, intent_id);
    if (!entry) return std::nullopt;
    return *entry;
  });
}

std::vector<json> DecisionConflictStore::list(const std::optional<std::string>& origin) const {
  std::vector<json> out = storage_->read([&](const json& root) {
    std::vector<json> found;
    const json* all = find_object(root, kKey);
    if (!all || !all->is_object()) return found;
    const auto collect = [&](const json& entries) {
      // An origin whose value is not an object is passed over without failing the listing.
      if (!entries.is_object()) return;
      for (const auto& entry : entries) found.push_back(entry);
    };
    if (origin) {
      if (const json* entries = find_object(*all, *origin)) collect(*entries);
    } else {
      for (const auto& entries : *all) collect(entries);
    }
    return found;
  });
  // Sorts the copies after the read is done. Equal times keep their key order, so times 10, 30, 30
  // come out as the two 30s in their former order, then 10.
  std::stable_sort(out.begin(), out.end(),
                   [](const json& a, const json& b) { return recorded_at(a) > recorded_at(b); });
  return out;
}

bool DecisionConflictStore::remove(const std::string& origin, const std::string& intent_id) {
  // Looks first, so that removing an absent entry returns false without starting a write.
  const bool exists = storage_->read([&](const json& root) {
    const json* all = find_object(root, kKey);
    const json* entries = all ? find_object(*all, origin) : nullptr;
    return entries != nullptr && find_object(*entries, intent_id) != nullptr;
  });
  if (!exists) return false;
  Status s = storage_->write([&](json& root) {
    // Each level is checked again because the store may have changed between the read above and
    // this write.
    if (!root.is_object()) return;
    auto all = root.find(kKey);
    if (all == root.end() || !all->is_object()) return;
    auto entries = all->find(origin);
    if (entries == all->end() || !entries->is_object()) return;
    entries->erase(intent_id);
    // Dropping an emptied origin keeps bare objects from piling up in the store.
    if (entries->empty()) all->erase(origin);
  });
  if (!s.ok()) {
    spdlog::warn("DecisionConflictStore.remove failed: {}", s.error().message());
    return false;
  }
  return true;
}

std::size_t DecisionConflictStore::remove_proposed(const std::string& origin, const std::string& intent_id,
                                                   const std::string& proposed_decision_id) {
  // Stays 0 when the entry cannot be found, so the caller sees that nothing is parked there.
  std::size_t left = 0;
  Status s = storage_->write([&](json& root) {
    if (!root.is_object()) return;
    auto all = root.find(kKey);
    if (all == root.end() || !all->is_object()) return;
    auto entries = all->find(origin);
    if (entries == all->end() || !entries->is_object()) return;
    auto entry = entries->find(intent_id);
    if (entry == entries->end() || !entry->is_object()) return;
    // Items that are not objects, or whose id is missing or not a text, never match and are
    // therefore kept.
    const auto names = [&](const json& item, const char* key) {
      if (!item.is_object()) return false;
      auto it = item.find(key);
      return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == proposed_decision_id;
    };
    if (auto parked = entry->find("proposedDecisions"); parked != entry->end() && parked->is_array()) {
      json kept = json::array();
      for (auto& item : *parked) {
        // Parked decisions carry their id under "decision_id", conflicts refer to it under
        // "proposedDecisionId". With d1 and d2 parked and one conflict for each, removing d1
        // leaves d2, its conflict and a result of 1.
        if (!names(item, "decision_id")) kept.push_back(std::move(item));
      }
      *parked = std::move(kept);
      left = parked->size();
    }
    if (auto conflicts = entry->find("conflicts"); conflicts != entry->end() && conflicts->is_array()) {
      json kept = json::array();
      for (auto& item : *conflicts) {
        if (!names(item, "proposedDecisionId")) kept.push_back(std::move(item));
      }
      *conflicts = std::move(kept);
    }
    // Remaining conflicts do not keep an entry alive: once no parked decision is left, or
    // "proposedDecisions" is not an array, the whole entry goes. The inner entry is erased first,
    // which leaves the entries iterator valid for the outer erase.
    if (left == 0) {
      entries->erase(entry);
      if (entries->empty()) all->erase(entries);
    }
  });
  if (!s.ok()) {
    spdlog::warn("DecisionConflictStore.remove_proposed failed: {}", s.error().message());
    // Nothing was removed: what is stored remains.
    const auto entry = get(origin, intent_id);
    // Points into the local copy held by entry, so it must not outlive it. If the entry or its
    // array cannot be found, the result is 0.
    const json* parked = entry ? find_object(*entry, "proposedDecisions") : nullptr;
    return parked != nullptr && parked->is_array() ? parked->size() : 0;
  }
  return left;
}

}  // namespace quorrel::services::decisions::conflict_store
