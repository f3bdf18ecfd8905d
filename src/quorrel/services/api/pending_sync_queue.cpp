// File-backed queue of failed cloud writes: loading, saving atomically, replay.
#include "quorrel/services/api/pending_sync_queue.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <system_error>

#include "paths.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/turn.hpp"

namespace quorrel::services::api {

namespace {

std::optional<PendingKind> kind_from(std::string_view text) {
  if (text == "decisions-sync") return PendingKind::DecisionsSync;
  if (text == "intent-patch") return PendingKind::IntentPatch;
  return std::nullopt;
}

nlohmann::ordered_json entry_json(const QueueEntry& e) {
  nlohmann::ordered_json j;
  j["kind"] = std::string(to_string(e.item.kind));
  j["intentId"] = e.item.intent_id;
  j["body"] = e.item.body;
  j["enqueuedAt"] = e.enqueued_at;
  j["attempt"] = e.attempt;
  return j;
}

std::optional<QueueEntry> entry_from(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto kind = j.find("kind");
  auto id = j.find("intentId");
  auto body = j.find("body");
  if (kind == j.end() || !kind->is_string() || id == j.end() || !id->is_string() || body == j.end()) {
    return std::nullopt;
  }
  auto k = kind_from(kind->get_ref<const std::string&>());
  if (!k) return std::nullopt;
  QueueEntry e;
  e.item = PendingItem{*k, id->get<std::string>(), *body};
  if (auto at = j.find("enqueuedAt"); at != j.end() && at->is_string()) e.enqueued_at = at->get<std::string>();
  if (auto n = j.find("attempt"); n != j.end() && n->is_number_unsigned() && n->get<std::uint64_t>() <= UINT32_MAX) {
    e.attempt = static_cast<std::uint32_t>(n->get<std::uint64_t>());
  }
  return e;
}

// A refusal that no replay will change: the request itself is wrong for the cloud service.
bool is_permanent_refusal(const support::Error& error) {
  auto status = refusal_status(error);
  return status && *status >= 400 && *status <= 499 && *status != 401 && *status != 408 &&
         *status != 429;
}

}  // namespace

std::string_view to_string(PendingKind kind) {
  return kind == PendingKind::DecisionsSync ? "decisions-sync" : "intent-patch";
}

std::filesystem::path PendingSyncQueue::default_path() {
  return paths::velk_base_dir() / "pending-sync-queue.json";
}

PendingSyncQueue::PendingSyncQueue(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (!file_) return;
  std::error_code ec;
  if (!std::filesystem::exists(*file_, ec)) return;
  auto text = support::fs::read_file(*file_);
  auto parsed = text.ok() ? support::json::parse(*text) : support::Result<nlohmann::json>(text.error());
  if (!parsed.ok() || !parsed->is_array()) {
    auto aside = *file_;
    aside += ".unreadable-" + std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                                             std::chrono::seconds(1));
    std::filesystem::rename(*file_, aside, ec);
    spdlog::warn("pending-sync-queue: could not read {}; moved it to {}", file_->string(), aside.string());
    return;
  }
  for (const auto& j : *parsed) {
    if (auto e = entry_from(j)) {
      queue_.push_back(std::move(*e));
    } else {
      spdlog::warn("pending-sync-queue: skipping an unreadable queued entry");
    }
  }
  if (!queue_.empty()) spdlog::info("pending-sync-queue: restored {} entries", queue_.size());
}

void PendingSyncQueue::persist_locked() const {
  if (!file_) return;
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& e : kept_) all.push_back(entry_json(e));
  for (const auto& e : in_flight_) all.push_back(entry_json(e));
  for (const auto& e : queue_) all.push_back(entry_json(e));
  if (auto dir = file_->parent_path(); !dir.empty() && !std::filesystem::exists(dir)) {
    (void)support::fs::create_private_dir(dir);
  }
  if (auto s = support::fs::atomic_write(*file_, support::json::dump(all), 0600); !s.ok()) {
    spdlog::warn("pending-sync-queue: could not save the queue: {}", s.error().message());
  }
}

void PendingSyncQueue::enqueue(PendingItem item) {
  std::lock_guard lock(mu_);
  QueueEntry e{std::move(item), support::time::rfc3339(std::chrono::system_clock::now()), 0};
  const std::string kind(to_string(e.item.kind));
  const std::string id = e.item.intent_id;
  queue_.push_back(std::move(e));
  persist_locked();
  spdlog::info("pending-sync-queue: enqueued {} for intent={} (queue size now: {})", kind, id,
               queue_.size());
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
  const auto drain = support::turn::lock_away(drain_mu_);
  DrainOutcome outcome;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return outcome;
    in_flight_.assign(queue_.begin(), queue_.end());
    queue_.clear();
    spdlog::info("pending-sync-queue: attempting drain of {} entries", in_flight_.size());
  }

  while (true) {
    QueueEntry entry;
    {
      std::lock_guard lock(mu_);
      if (in_flight_.empty()) break;
      entry = in_flight_.front();
    }
    ++entry.attempt;
    const std::string kind(to_string(entry.item.kind));
    auto segment = support::text::path_segment(entry.item.intent_id, "intent");
    auto result = entry.item.kind != PendingKind::IntentPatch
                      ? api.make_authenticated_request("POST", "/decisions/sync", entry.item.body)
                  : segment.ok() ? api.make_authenticated_request("PATCH", "/intents/" + *segment, entry.item.body)
                                 : support::Result<nlohmann::json>(segment.error());

    std::lock_guard lock(mu_);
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
      kept_.push_back(std::move(entry));
      ++outcome.failed;
    }
    persist_locked();
  }

  std::lock_guard lock(mu_);
  queue_.insert(queue_.begin(), std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
  kept_.clear();
  persist_locked();
  return outcome;
}

}  // namespace quorrel::services::api
