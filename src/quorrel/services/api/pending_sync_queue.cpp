// File-backed queue of failed cloud writes: loading, saving atomically, replay.
#include "quorrel/services/api/pending_sync_queue.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "quorrel/services/api/api_service.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/turn.hpp"

namespace quorrel::services::api {

namespace {

// Holds cloud writes that failed, mirrors them to a JSON file and replays them in order. A drain
// moves queue_ to in_flight_; each entry then leaves on success or permanent refusal, or goes to
// kept_, which returns to the front of queue_ at the end. mu_ guards the lists but is released
// during requests, while drain_mu_ admits one drain at a time. clear raises epoch_, which tells a
// running drain to put nothing back. Entries that cannot be parsed are held aside and written back
// with the rest.
std::optional<PendingKind> kind_from(std::string_view text) {
  if (text == "decisions-sync") return PendingKind::DecisionsSync;
  if (text == "intent-patch") return PendingKind::IntentPatch;
  if (text == "blocks-merge") return PendingKind::BlocksMerge;
  return std::nullopt;
}

// The members entry_from reads itself. Others land in `extra` and are written back by entry_json,
// so a newly handled member must be added here as well.
constexpr const char* kKnownMembers[] = {"kind", "intentId", "body", "enqueuedAt", "attempt", "owner"};

nlohmann::ordered_json entry_json(const QueueEntry& e) {
  nlohmann::ordered_json j;
  j["kind"] = std::string(to_string(e.item.kind));
  j["intentId"] = e.item.intent_id;
  j["body"] = e.item.body;
  j["enqueuedAt"] = e.enqueued_at;
  j["attempt"] = e.attempt;
  // Left out when empty, and read back as no owner; a drain sends such an entry under any sign-in.
  if (!e.owner.empty()) j["owner"] = e.owner;
  for (const auto& [key, value] : e.extra.items()) {
    // The entry's own fields win over an extra member of the same name.
    if (!j.contains(key)) j[key] = value;
  }
  return j;
}

std::optional<QueueEntry> entry_from(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto kind = j.find("kind");
  auto id = j.find("intentId");
  auto body = j.find("body");
  // `body` only has to be present; any JSON value is accepted, null included.
  if (kind == j.end() || !kind->is_string() || id == j.end() || !id->is_string() || body == j.end()) {
    return std::nullopt;
  }
  auto k = kind_from(kind->get_ref<const std::string&>());
  if (!k) return std::nullopt;
  QueueEntry e;
  e.item = PendingItem{*k, id->get<std::string>(), *body};
  if (auto at = j.find("enqueuedAt"); at != j.end() && at->is_string()) e.enqueued_at = at->get<std::string>();
  // Checked before the cast, which would otherwise wrap: 4294967296 would become 0. An unsuitable
  // value is ignored and the entry is still loaded.
  if (auto n = j.find("attempt"); n != j.end() && n->is_number_unsigned() && n->get<std::uint64_t>() <= UINT32_MAX) {
    e.attempt = static_cast<std::uint32_t>(n->get<std::uint64_t>());
  }
  if (auto o = j.find("owner"); o != j.end() && o->is_string()) e.owner = o->get<std::string>();
  for (const auto& [key, value] : j.items()) {
    if (std::find(std::begin(kKnownMembers), std::end(kKnownMembers), key) == std::end(kKnownMembers)) {
      e.extra[key] = value;
    }
  }
  return e;
}

// A refusal that no replay will change: the request itself is wrong for the cloud service.
bool is_permanent_refusal(const support::Error& error) {
  auto status = refusal_status(error);
  // 401, 408 and 429 can pass later, after a new sign-in or some time, so they are retried, as are
  // 5xx replies and errors without a status. A 404 drops the entry; a 503 keeps it.
  return status && *status >= 400 && *status <= 499 && *status != 401 && *status != 408 &&
         *status != 429;
}

// The waiting blocks, then each stored block that is not one of them again (same content in
// the same file), sent in one update of the blocks alone.
support::Result<nlohmann::json> replay_blocks_merge(ApiService& api, const std::string& segment,
                                                   const nlohmann::json& body) {
  const auto origin = support::json::text_member_or(body, "origin");
  auto got = api.make_authenticated_request(
      "GET", "/intents/" + segment + "/code-blocks?origin=" + support::text::percent_encode_query_value(origin));
  if (!got.ok()) return got.error();
  auto stored = stored_block_list(*got);
  // Stop here, because an update built without the stored list would carry the waiting blocks
  // alone. The failure has no refusal status of its own from the cloud, so the entry can be tried
  // again.
  if (!stored) return support::Error("the intent's stored code blocks could not be read");
  const auto key = [](const nlohmann::json& block) {
    return std::make_pair(support::json::text_member_or(block, "contentHash"),
                          support::json::text_member_or(block, "filePath"));
  };
  // Works on a copy, so a failed replay leaves the queued body as it was and the next attempt
  // merges with a newly fetched list.
  nlohmann::json update = body;
  nlohmann::json& blocks = update["blocks"];
  if (!blocks.is_array()) blocks = nlohmann::json::array();
  std::set<std::pair<std::string, std::string>> fresh;
  for (const auto& block : blocks) fresh.insert(key(block));
  for (auto& block : *stored) {
    // With h1 in a.cpp waiting and h1 stored for both a.cpp and b.cpp, the update holds the
    // waiting a.cpp block and the stored b.cpp block. The waiting version wins.
    if (!fresh.count(key(block))) blocks.push_back(std::move(block));
  }
  return api.make_authenticated_request("PATCH", "/intents/" + segment, update);
}

}  // namespace

// These texts are stored in the queue file, so they must match what kind_from accepts or saved
// entries would not be recognized.
std::string_view to_string(PendingKind kind) {
  switch (kind) {
    case PendingKind::DecisionsSync: return "decisions-sync";
    case PendingKind::BlocksMerge: return "blocks-merge";
    case PendingKind::IntentPatch: break;
  }
  return "intent-patch";
}

std::optional<nlohmann::json> stored_block_list(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("blocks");
  if (it == reply.end() || !it->is_array()) return std::nullopt;
  for (const auto& block : *it) {
    // One element that is no object refuses the whole list, so a caller never works from a partial
    // one. An empty array is a valid result, distinct from nullopt.
    if (!block.is_object()) return std::nullopt;
  }
  return *it;
}

std::filesystem::path PendingSyncQueue::default_path() {
  return support::paths::velk_base_dir() / "pending-sync-queue.json";
}

PendingSyncQueue::PendingSyncQueue(std::optional<std::filesystem::path> file, OwnerSource owner)
    : file_(std::move(file)), owner_(std::move(owner)) {
  if (!file_) return;
  std::error_code ec;
  if (!std::filesystem::exists(*file_, ec)) return;
  auto text = support::fs::read_file(*file_);
  auto parsed = text.ok() ? support::json::parse(*text) : support::Result<nlohmann::json>(text.error());
  if (!parsed.ok() || !parsed->is_array()) {
    // Moved aside so that the next save does not overwrite content that might still be recovered.
    auto aside = support::fs::move_aside(*file_, "unreadable");
    spdlog::warn("pending-sync-queue: could not read {}; {}", file_->string(),
                 aside.ok() ? "moved it to " + aside->string() : aside.error().message());
    return;
  }
  for (const auto& j : *parsed) {
    if (auto e = entry_from(j)) {
      queue_.push_back(std::move(*e));
    } else {
      spdlog::warn("pending-sync-queue: keeping a queued entry this version cannot read");
      // Kept as raw JSON: persist_locked writes it back, but it is neither replayed nor counted by
      // len().
      foreign_.push_back(j);
    }
  }
  if (!queue_.empty()) spdlog::info("pending-sync-queue: restored {} entries", queue_.size());
}

support::Status PendingSyncQueue::persist_locked() const {
  if (!file_) return {};
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  // Entries being sent are saved too, so a crash during a request does not lose them, though such
  // a write may then be sent again. Kept, in flight, queued is also the order in which a drain
  // would leave them. The caller must hold mu_.
  for (const auto& e : kept_) all.push_back(entry_json(e));
  for (const auto& e : in_flight_) all.push_back(entry_json(e));
  for (const auto& e : queue_) all.push_back(entry_json(e));
  for (const auto& j : foreign_) all.push_back(nlohmann::ordered_json(j));
  if (auto dir = file_->parent_path(); !dir.empty() && !std::filesystem::exists(dir)) {
    (void)support::fs::create_private_dir(dir);
  }
  auto s = support::fs::atomic_write(*file_, support::json::dump(all), 0600);
  if (!s.ok()) spdlog::warn("pending-sync-queue: could not save the queue: {}", s.error().message());
  return s;
}

support::Status PendingSyncQueue::enqueue(PendingItem item) {
  std::optional<std::string> owner = std::string();
  // Without an owner source the entry gets an empty owner. A source that returns nullopt means the
  // sign-in has ended, which is refused below. It is called before mu_ is taken.
  if (owner_) owner = owner_();
  // Queued now, it would go out under whoever is signed in next.
  if (!owner) {
    spdlog::warn("pending-sync-queue: {} for intent={} not queued: its sign-in has ended", to_string(item.kind),
                 item.intent_id);
    return sign_in_changed_error();
  }
  std::lock_guard lock(mu_);
  QueueEntry e{std::move(item), support::time::rfc3339(std::chrono::system_clock::now()), 0, std::move(*owner),
               nlohmann::json::object()};
  // Copied for the log line, since `e` is moved into the queue first.
  const std::string kind(to_string(e.item.kind));
  const std::string id = e.item.intent_id;
  queue_.push_back(std::move(e));
  auto saved = persist_locked();
  spdlog::info("pending-sync-queue: enqueued {} for intent={} (queue size now: {})", kind, id,
               queue_.size());
  // The entry stays queued in memory despite this error, so a later drain can still send it and a
  // later save can still store it.
  if (!saved.ok()) return support::Error("the queued change could not be saved", saved.error());
  return {};
}

void PendingSyncQueue::clear() {
  std::lock_guard lock(mu_);
  // A drain waiting for a reply compares this number when it takes the lock again, and drops its
  // result if it has changed.
  ++epoch_;
  queue_.clear();
  kept_.clear();
  in_flight_.clear();
  foreign_.clear();
  if (file_) {
    std::error_code ec;
    // A file that does not exist is no error here, so clearing an unsaved queue logs no warning.
    std::filesystem::remove(*file_, ec);
    if (ec) spdlog::warn("pending-sync-queue: could not delete {}: {}", file_->string(), ec.message());
  }
  spdlog::info("pending-sync-queue: cleared");
}

std::size_t PendingSyncQueue::len() const {
  std::lock_guard lock(mu_);
  return queue_.size() + kept_.size() + in_flight_.size();
}

bool PendingSyncQueue::is_empty() const { return len() == 0; }

std::vector<QueueEntry> PendingSyncQueue::entries() const {
  std::lock_guard lock(mu_);
  std::vector<QueueEntry> out(kept_.begin(), kept_.end());
  out.insert(out.end(), in_flight_.begin(), in_flight_.end());
  out.insert(out.end(), queue_.begin(), queue_.end());
  return out;
}

DrainOutcome PendingSyncQueue::drain_attempt(ApiService& api) {
  // Held for the whole drain, because in_flight_ and kept_ belong to the one that is running. It
  // is taken before mu_, an order other code must keep.
  const auto drain = support::turn::lock_away(drain_mu_);
  DrainOutcome outcome;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return outcome;
    epoch = epoch_;
    // Only what is queued now takes part; writes enqueued during the drain go to queue_ and wait
    // for the next one.
    in_flight_.assign(queue_.begin(), queue_.end());
    queue_.clear();
    spdlog::info("pending-sync-queue: attempting drain of {} entries", in_flight_.size());
  }
  const auto user = api.get_user();
  // Read once for the whole drain. With nobody signed in it is empty, so entries that have an
  // owner are all kept.
  const std::string signed_in = user ? user->id : std::string();

  while (true) {
    QueueEntry entry;
    {
      std::lock_guard lock(mu_);
      if (epoch != epoch_ || in_flight_.empty()) break;
      // A copy: the original stays at the front of in_flight_ during the request, so saves and
      // len() still include it.
      entry = in_flight_.front();
      // Another user's write never goes out under this sign-in; it waits for its owner.
      if (!entry.owner.empty() && entry.owner != signed_in) {
        in_flight_.pop_front();
        kept_.push_back(std::move(entry));
        continue;
      }
    }
    ++entry.attempt;
    const std::string kind(to_string(entry.item.kind));
    auto segment = support::text::path_segment(entry.item.intent_id, "intent");
    // Runs without mu_, so enqueue and clear are not blocked by the network. A bad intent id
    // matters only to the two kinds that put it in the path.
    auto result = [&]() -> support::Result<nlohmann::json> {
      if (entry.item.kind == PendingKind::DecisionsSync) {
        return api.make_authenticated_request("POST", "/decisions/sync", entry.item.body);
      }
      if (!segment.ok()) return segment.error();
      if (entry.item.kind == PendingKind::BlocksMerge) return replay_blocks_merge(api, *segment, entry.item.body);
      return api.make_authenticated_request("PATCH", "/intents/" + *segment, entry.item.body);
    }();

    std::lock_guard lock(mu_);
    // Cleared meanwhile (a sign-out): nothing of this drain is put back.
    if (epoch != epoch_) break;
    // Still the entry just sent: no other drain can run, enqueue does not touch this list, and a
    // clear would have changed the epoch.
    in_flight_.pop_front();
    if (result.ok()) {
      spdlog::info("pending-sync-queue: drained {} for intent={} (attempt {})", kind, entry.item.intent_id,
                   entry.attempt);
      ++outcome.succeeded;
    } else if (is_permanent_refusal(result.error())) {
      spdlog::warn("pending-sync-queue: dropping {} for intent={} refused for good (attempt {}): {}", kind,
                   entry.item.intent_id, entry.attempt, result.error().message());
      ++outcome.dropped;
    } else {
      spdlog::warn("pending-sync-queue: drain failed for {} intent={} (attempt {}): {}", kind,
                   entry.item.intent_id, entry.attempt, result.error().message());
      // Carries the raised attempt count, which is saved with it.
      kept_.push_back(std::move(entry));
      ++outcome.failed;
    }
    (void)persist_locked();
  }

  // Leaving the loop released its own lock, so taking mu_ again cannot deadlock.
  std::lock_guard lock(mu_);
  if (epoch != epoch_) return outcome;
  // Older writes go first: with A and C kept and D enqueued meanwhile, the queue becomes A, C, D.
  queue_.insert(queue_.begin(), std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
  kept_.clear();
  (void)persist_locked();
  return outcome;
}

}  // namespace quorrel::services::api
