// Hour-long label cache of intents and decisions per origin, and decision supersession chains.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorrel::services::api {
class ApiService;
}

namespace quorrel::services::references::label_resolver {

struct IntentLabel {
  std::string id;
  std::string title;
  std::string status;

  nlohmann::json to_json() const;
  static nlohmann::json serialize_list(const std::vector<IntentLabel>& labels);
  bool operator==(const IntentLabel&) const = default;
};

struct CachedDecision {
  std::string summary;
  std::string decision_type;  // as the cloud service sent it
  std::vector<std::string> supersedes;
  bool operator==(const CachedDecision&) const = default;
};

struct DecisionLabel {
  std::string id;
  std::string summary;
  std::string type;
  std::uint32_t depth = 0;

  nlohmann::json to_json() const;
  static nlohmann::json serialize_list(const std::vector<DecisionLabel>& labels);
  bool operator==(const DecisionLabel&) const = default;
};

struct SupersessionChain {
  std::vector<DecisionLabel> links;  // nearer decisions first
  std::size_t older_count = 0;       // links that exist but are not shown
};

// Most links a chain shows.
inline constexpr std::size_t kMaxChainLinks = 20;
// An entry serves lookups for this long.
inline constexpr std::chrono::seconds kLabelTtl{3600};

// Label of an intent record: title from "title" or "t", status from "status" or "st".
std::optional<IntentLabel> parse_intent(const std::string& id, const nlohmann::json& value);
// Decision from "summary"/"su", "decisionType"/"type"/"dt" and "supersedes"/"sp".
std::optional<CachedDecision> parse_decision(const nlohmann::json* value);

// Breadth-first chain of the decisions that the start ids supersede, each visited once.
SupersessionChain assemble_chain(const std::vector<std::string>& start_ids,
                                 const std::map<std::string, CachedDecision>& fetched,
                                 const std::set<std::string>& tried);

// Short labels of intents and decisions per (origin, id), cached for an hour and fetched
// from the cloud service when missing. Shared by reference count; thread-safe.
class LabelResolver {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<std::string, std::string>;  // (origin, id), compared exactly

  template <typename T>
  struct Entry {
    T value;
    Clock::time_point stored;
    // The sign-in it was fetched for (ApiService::session_generation): served to no other.
    std::uint64_t sign_in = 0;
  };
  template <typename T>
  struct Cache {
    std::mutex mu;
    std::map<Key, Entry<T>> entries;
  };

  explicit LabelResolver(std::shared_ptr<api::ApiService> api,
                         std::function<Clock::time_point()> now = nullptr);

  std::optional<IntentLabel> peek_intent(const std::string& origin, const std::string& id);
  // Stores the label unless the id or the title is empty.
  void remember_intent(const std::string& origin, const std::string& id, const std::string& title,
                       const std::string& status);
  // Stores the decision unless the id or the summary is empty.
  void remember_decision(const std::string& origin, const std::string& id,
                         const std::string& summary, const std::string& type,
                         std::vector<std::string> supersedes);

  // Cached, else fetched; a failure is logged and answered with none, never cached.
  std::optional<IntentLabel> resolve_intent(const std::string& origin, const std::string& id);
  std::optional<CachedDecision> decision(const std::string& origin, const std::string& id);

  // A fresh cached value of the caller's sign-in, or none.
  template <typename T>
  std::optional<T> peek(Cache<T>& cache, const Key& key) const;
  // Inserts or replaces, for the sign-in `sign_in` (the caller's when none is given); a value
  // of a sign-in that has ended is not kept. At every multiple of 256 entries the stale ones
  // are swept.
  template <typename T>
  void store(Cache<T>& cache, const Key& key, T value, std::optional<std::uint64_t> sign_in = std::nullopt) const;

  Cache<CachedDecision>& decisions() { return decisions_; }
  Cache<IntentLabel>& intents() { return intents_; }

  // Forgets every label (a sign-out or a change of user).
  void clear();
  // Entries of both caches.
  std::size_t size();

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  // The sign-in the calling thread works for; 0 without a cloud client.
  std::uint64_t sign_in_now() const;
  bool sign_in_ended(std::uint64_t sign_in) const;

  std::shared_ptr<api::ApiService> api_;
  std::function<Clock::time_point()> now_;
  Cache<CachedDecision> decisions_;
  Cache<IntentLabel> intents_;
};

template <typename T>
std::optional<T> LabelResolver::peek(Cache<T>& cache, const Key& key) const {
  const std::uint64_t sign_in = sign_in_now();
  std::lock_guard lock(cache.mu);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  if (it->second.sign_in != sign_in) return std::nullopt;
  if (now() - it->second.stored >= kLabelTtl) return std::nullopt;
  return it->second.value;
}

template <typename T>
void LabelResolver::store(Cache<T>& cache, const Key& key, T value, std::optional<std::uint64_t> sign_in) const {
  const std::uint64_t owner = sign_in ? *sign_in : sign_in_now();
  if (sign_in_ended(owner)) return;
  const auto at = now();
  std::lock_guard lock(cache.mu);
  cache.entries.insert_or_assign(key, Entry<T>{std::move(value), at, owner});
  const std::size_t n = cache.entries.size();
  if (n == 0 || n % 256 != 0) return;
  std::erase_if(cache.entries, [&](const auto& e) { return at - e.second.stored >= kLabelTtl; });
}

}  // namespace quorrel::services::references::label_resolver
