// Taking and releasing the cloud lease held while an intent is completed.
#include "quorrel/services/intents/completion_lock.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "support/text.hpp"

namespace quorrel::services::intents::completion_lock {

using nlohmann::json;

json lock_body(const std::string& origin, const std::string& intent_id, const std::vector<std::string>& file_paths,
               const std::optional<std::string>& snapshot_ref) {
  json body = {{"origin", origin}, {"intentId", intent_id}, {"ttlSeconds", kLockTtlSeconds}};
  if (!file_paths.empty()) body["filepaths"] = file_paths;
  if (snapshot_ref) body["snapshotRef"] = *snapshot_ref;
  return body;
}

std::optional<CompletionLockBusy> busy_from_reply(const json& reply) {
  // Only an explicit refusal is busy. A reply that says nothing of the lock (an older cloud, a
  // proxy) lets the work go on, as an unreachable lock service does.
  if (!reply.is_object()) return std::nullopt;
  const auto acquired = reply.find("acquired");
  if (acquired == reply.end() || !acquired->is_boolean() || acquired->get<bool>()) return std::nullopt;
  CompletionLockBusy busy;
  if (auto h = reply.find("heldBy"); h != reply.end() && h->is_string()) busy.held_by = h->get<std::string>();
  if (auto f = reply.find("conflictingFiles"); f != reply.end() && f->is_array()) {
    for (const auto& e : *f) {
      if (e.is_string()) busy.conflicting_files.push_back(e.get<std::string>());
    }
  }
  return busy;
}

AcquireOutcome CompletionLockGuard::acquire_with(std::shared_ptr<api::ApiService> api, const std::string& origin,
                                                 const std::string& intent_id,
                                                 const std::vector<std::string>& file_paths,
                                                 const std::optional<std::string>& snapshot_ref) {
  const json body = lock_body(origin, intent_id, file_paths, snapshot_ref);
  auto reply = api->make_authenticated_request("POST", "/repos/lock", body);
  if (!reply.ok()) {
    spdlog::warn("completion lock: acquire failed for intent={} ({}), proceeding local-only", intent_id,
                 reply.error().message());
    return CompletionLockGuard(origin, intent_id, std::move(api), false);
  }
  if (auto busy = busy_from_reply(*reply)) return std::move(*busy);
  return CompletionLockGuard(origin, intent_id, std::move(api), true);
}

CompletionLockGuard::CompletionLockGuard(CompletionLockGuard&& other) noexcept
    : origin_(std::move(other.origin_)),
      intent_id_(std::move(other.intent_id_)),
      api_(std::move(other.api_)),
      held_(other.held_) {
  other.held_ = false;
}

CompletionLockGuard& CompletionLockGuard::operator=(CompletionLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    origin_ = std::move(other.origin_);
    intent_id_ = std::move(other.intent_id_);
    api_ = std::move(other.api_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

CompletionLockGuard::~CompletionLockGuard() { release(); }

void CompletionLockGuard::release() {
  if (!held_ || !api_) return;
  held_ = false;
  const std::string path = "/repos/lock?origin=" + support::text::percent_encode_query_value(origin_) +
                           "&intentId=" + support::text::percent_encode_query_value(intent_id_);
  try {
    // Sent under the completion's own session; once that has ended (a sign-out while the
    // completion ran) no token of it is left here, and the lease runs out at the cloud.
    if (auto released = api_->make_authenticated_request("DELETE", path); !released.ok()) {
      spdlog::info("completion lock: intent={} left to its lease: {}", intent_id_, released.error().message());
    }
  } catch (...) {
    // A release that cannot be sent leaves the lease to expire on the server.
  }
}

}  // namespace quorrel::services::intents::completion_lock
