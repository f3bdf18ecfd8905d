// The completion lock: a cloud lease on an intent that fails open.
#pragma once

// The completion lock: a lease on (origin, intent) held on the cloud service while an intent
// is completed or merges are applied. It fails open: when the lock service cannot be asked,
// the holder proceeds locally.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorrel::services::api {
class ApiService;
}

namespace quorrel::services::intents::completion_lock {

inline constexpr int kLockTtlSeconds = 300;

struct CompletionLockBusy {
  std::string held_by;
  std::vector<std::string> conflicting_files;
};

class CompletionLockGuard;
using AcquireOutcome = std::variant<CompletionLockGuard, CompletionLockBusy>;

// Released when dropped: a held guard sends the release and waits for it.
class CompletionLockGuard {
 public:
  static AcquireOutcome acquire_with(std::shared_ptr<api::ApiService> api, const std::string& origin,
                                     const std::string& intent_id, const std::vector<std::string>& file_paths,
                                     const std::optional<std::string>& snapshot_ref);

  CompletionLockGuard(const CompletionLockGuard&) = delete;
  CompletionLockGuard& operator=(const CompletionLockGuard&) = delete;
  CompletionLockGuard(CompletionLockGuard&& other) noexcept;
  CompletionLockGuard& operator=(CompletionLockGuard&& other) noexcept;
  ~CompletionLockGuard();

  bool held() const { return held_; }
  // Releases now (once); the destructor then does nothing.
  void release();

 private:
  CompletionLockGuard(std::string origin, std::string intent_id, std::shared_ptr<api::ApiService> api, bool held)
      : origin_(std::move(origin)), intent_id_(std::move(intent_id)), api_(std::move(api)), held_(held) {}

  std::string origin_;
  std::string intent_id_;
  std::shared_ptr<api::ApiService> api_;
  bool held_ = false;
};

// The lock request body.
nlohmann::json lock_body(const std::string& origin, const std::string& intent_id,
                         const std::vector<std::string>& file_paths, const std::optional<std::string>& snapshot_ref);
// Busy only when the reply's `acquired` is the boolean false.
std::optional<CompletionLockBusy> busy_from_reply(const nlohmann::json& reply);

}  // namespace quorrel::services::intents::completion_lock
