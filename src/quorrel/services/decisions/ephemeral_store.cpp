// In-memory buckets of captured decisions per intent: append, drain, patch, held orphans.
#include "quorrel/services/decisions/ephemeral_store.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/ids.hpp"
#include "support/text.hpp"

namespace quorrel::services::decisions::ephemeral_store {

using nlohmann::json;

namespace {

// Applies a partial update in place: a key that is absent or has an unexpected type leaves its
// field as it was. Keys are independent, so one unusable value does not stop the others, and a
// patch that is no object changes nothing.
void apply_patch(EphemeralDecision& d, const json& patch) {
  if (!patch.is_object()) return;
  if (auto it = patch.find("summary"); it != patch.end() && it->is_string()) {
    d.summary = it->get<std::string>();
  }
  if (auto it = patch.find("rationale"); it != patch.end() && it->is_string()) {
    d.rationale = it->get<std::string>();
  }
  // An array replaces the whole list rather than adding to it. Elements that are not text are
  // skipped, so both [] and [1, 2] leave the decision naming no file, which partition_by_scope
  // then counts as in scope.
  if (auto it = patch.find("relatedFiles"); it != patch.end() && it->is_array()) {
    d.related_files = text_elements(*it);
  }
  // Null and the empty text both clear the condition, so a stored value is never an empty string
  // through this path. A number or an object is ignored.
  if (auto it = patch.find("appliesWhen"); it != patch.end()) {
    if (it->is_null()) {
      d.applies_when.reset();
    } else if (it->is_string()) {
      std::string text = it->get<std::string>();
      if (text.empty()) {
        d.applies_when.reset();
      } else {
        d.applies_when = std::move(text);
      }
    }
  }
  if (auto it = patch.find("surface"); it != patch.end()) {
    if (it->is_null() || (it->is_array() && it->empty())) {
      d.surface.reset();
    } else if (it->is_array()) {
      auto texts = text_elements(*it);
      // A non-empty array without any text, such as [1, 2], keeps the old surface; clearing takes
      // null or [].
      if (!texts.empty()) d.surface = std::move(texts);
    }
  }
}

// Compares whole components from the file name backwards, so a repository-relative path matches an
// absolute one: {src, a.cpp} matches {home, repo, src, a.cpp} but not {home, mysrc, a.cpp}. A bare
// {a.cpp} matches that name in any directory. Case matters, and a path without components matches
// nothing.
bool paths_match(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return false;
  const auto& shorter = a.size() <= b.size() ? a : b;
  const auto& longer = a.size() <= b.size() ? b : a;
  // This form of std::equal has no end for the second range, so the shorter list must come first
  // or the read would run past the end.
  return std::equal(shorter.rbegin(), shorter.rend(), longer.rbegin());
}

}  // namespace

EphemeralDecision EphemeralDecision::make(std::string session_id, decisions::DecisionType type,
                                          std::string summary, std::string rationale) {
  EphemeralDecision d;
  d.id = support::ids::uuid_v4();
  d.session_id = std::move(session_id);
  d.decision_type = type;
  d.summary = std::move(summary);
  d.rationale = std::move(rationale);
  return d;
}

EphemeralStore::EphemeralStore(Generation generation) : generation_(std::move(generation)) {}

// The caller must hold buckets_mu_ and have settled which sign-in `owner` is; nothing is checked
// here.
std::size_t EphemeralStore::append_locked(std::uint64_t owner, const std::string& intent_id,
                                          const std::string& origin, std::vector<EphemeralDecision> decisions) {
  auto [it, created] = buckets_.try_emplace(intent_id);
  Bucket& bucket = it->second;
  if (!created && bucket.owner != owner) {
    // Left by an earlier sign-in that nothing cleared yet: it is not this user's to add to.
    bucket = Bucket{};
    created = true;
  }
  // Origin and owner are set just for a new or reset bucket. A later append with another origin
  // keeps the first one.
  if (created) {
    bucket.intent_id = intent_id;
    bucket.origin = origin;
    bucket.owner = owner;
  }
  for (auto& d : decisions) bucket.decisions.push_back(std::move(d));
  bucket.last_activity = Clock::now();
  return bucket.decisions.size();
}

std::size_t EphemeralStore::append_for_intent(const std::string& intent_id,
                                              const std::string& origin,
                                              std::vector<EphemeralDecision> decisions) {
  // The generation callback runs while this mutex is held, and std::mutex is not recursive, so the
  // callback must not call back into a store operation that locks buckets.
  std::lock_guard lock(buckets_mu_);
  return append_locked(current_generation(), intent_id, origin, std::move(decisions));
}

std::optional<std::size_t> EphemeralStore::append_for_owner(std::uint64_t owner, const std::string& intent_id,
                                                            const std::string& origin,
                                                            std::vector<EphemeralDecision> decisions) {
  std::lock_guard lock(buckets_mu_);
  // Read under the lock that clear() takes too: a sign-out cannot pass between check and append.
  if (owner != current_generation()) return std::nullopt;
  return append_locked(owner, intent_id, origin, std::move(decisions));
}

void EphemeralStore::touch_activity(const std::string& intent_id) {
  std::lock_guard lock(buckets_mu_);
  if (auto it = buckets_.find(intent_id); it != buckets_.end()) it->second.last_activity = Clock::now();
}

std::optional<Bucket> EphemeralStore::drain_for_intent(const std::string& intent_id) {
  std::lock_guard lock(buckets_mu_);
  // Extracting before the owner check removes the bucket in either case: one from an earlier
  // sign-in dies with the node on return. An unknown intent gives an empty node and hence no
  // result.
  auto node = buckets_.extract(intent_id);
  if (node.empty() || node.mapped().owner != current_generation()) return std::nullopt;
  return std::move(node.mapped());
}

bool EphemeralStore::update_in_bucket(const std::string& intent_id, const std::string& decision_id,
                                      const json& patch) {
  std::lock_guard lock(buckets_mu_);
  auto it = buckets_.find(intent_id);
  if (it == buckets_.end() || it->second.owner != current_generation()) return false;
  for (auto& d : it->second.decisions) {
    if (d.id != decision_id) continue;
    // True reports that the id was found, not that a field changed: a patch with nothing usable
    // still refreshes the activity time.
    apply_patch(d, patch);
    it->second.last_activity = Clock::now();
    return true;
  }
  return false;
}

std::vector<BucketSnapshot> EphemeralStore::snapshot() const {
  std::lock_guard lock(buckets_mu_);
  std::vector<BucketSnapshot> out;
  out.reserve(buckets_.size());
  const std::uint64_t owner = current_generation();
  for (const auto& [id, b] : buckets_) {
    if (b.owner != owner) continue;  // an earlier sign-in's, on its way out
    out.push_back(BucketSnapshot{b.intent_id, b.origin, b.decisions.size(), b.last_activity, b.owner});
  }
  return out;
}

void EphemeralStore::hold_orphans(const std::string& key, std::vector<EphemeralDecision> decisions) {
  if (decisions.empty()) return;
  std::lock_guard lock(orphans_mu_);
  const std::uint64_t owner = current_generation();
  auto& held = orphans_[key];
  // A fresh entry starts with owner 0. Under generation 3 it is replaced by an empty list owned by
  // 3, the same step that discards decisions held under an earlier sign-in; under generation 0 it
  // is used as it is.
  if (held.owner != owner) held = Orphans{owner, {}};
  for (auto& d : decisions) held.decisions.push_back(std::move(d));
}

std::vector<EphemeralDecision> EphemeralStore::take_orphans(const std::string& key) {
  std::lock_guard lock(orphans_mu_);
  auto node = orphans_.extract(key);
  if (node.empty() || node.mapped().owner != current_generation()) return {};
  return std::move(node.mapped().decisions);
}

// The two maps are emptied one after the other and their mutexes are never held together, so no
// lock order between them has to be kept.
void EphemeralStore::clear() {
  {
    std::lock_guard lock(buckets_mu_);
    buckets_.clear();
  }
  std::lock_guard lock(orphans_mu_);
  orphans_.clear();
}

// Counts map entries, not decisions: two buckets and one held list give 3 however many decisions
// they contain. Unlike snapshot, it includes entries left by an earlier sign-in.
std::size_t EphemeralStore::size() const {
  std::size_t n = 0;
  {
    std::lock_guard lock(buckets_mu_);
    n += buckets_.size();
  }
  std::lock_guard lock(orphans_mu_);
  return n + orphans_.size();
}

std::vector<std::string> text_elements(const json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> split_path(std::string_view path) {
  std::string text(support::text::trim(path));
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound is inclusive so that start may equal the size after a trailing slash; that round
  // finds an empty piece and ends the loop. For "a//b", pieces end at 1, 2 and 4, and the middle
  // one is empty and skipped, giving {a, b}.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::pair<std::vector<EphemeralDecision>, std::vector<EphemeralDecision>> partition_by_scope(
    std::vector<EphemeralDecision> decisions, const std::vector<std::string>& changed_files) {
  std::vector<EphemeralDecision> in_scope;
  std::vector<EphemeralDecision> out_of_scope;
  if (changed_files.empty()) return {std::move(decisions), {}};
  std::vector<std::vector<std::string>> changed;
  changed.reserve(changed_files.size());
  // The changed paths are split once up front, as each may be compared with the files of many
  // decisions.
  for (const auto& f : changed_files) changed.push_back(split_path(f));
  for (auto& d : decisions) {
    // A decision that names no file starts in scope and skips the search. One whose listed paths
    // all split into nothing, such as "/", goes through the search, matches nothing and ends out
    // of scope.
    bool in = d.related_files.empty();
    for (std::size_t i = 0; !in && i < d.related_files.size(); ++i) {
      const auto related = split_path(d.related_files[i]);
      for (const auto& c : changed) {
        if (paths_match(related, c)) {
          in = true;
          break;
        }
      }
    }
    (in ? in_scope : out_of_scope).push_back(std::move(d));
  }
  return {std::move(in_scope), std::move(out_of_scope)};
}

}  // namespace quorrel::services::decisions::ephemeral_store
