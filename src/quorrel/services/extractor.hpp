// Extracting decisions from an agent session's capture log into its intent's bucket.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"
#include "support/record.hpp"

namespace quorrel::services::api {
class ApiService;
}
namespace quorrel::services::intents::intent {
class IntentService;
}
namespace quorrel::services::decisions::ephemeral_store {
class EphemeralStore;
}
namespace quorrel::runtime {
class Runtime;
}
namespace quorrel::services::agents::orchestration_broadcast {
class OrchestrationBroadcaster;
}

namespace quorrel::services::extractor {

// One line of a capture log as the extractor reads it.
struct CaptureEntry {
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> turn;
  std::optional<std::string> ts;
  std::optional<std::string> cwd;
  std::optional<std::string> uuid;
  std::string content;
  static const support::record::Spec& record_spec();
};

// One decision read from the model's reply.
struct ParsedDecision {
  std::string type_name;
  std::string summary;
  std::string rationale;
  std::optional<std::string> confidence;
  std::optional<std::string> context;
  std::vector<std::string> alternatives;
  std::optional<std::string> consequences;
  std::vector<std::string> related_files;
  std::vector<std::string> source_thought_ids;
};

extern const char* const EXTRACTOR_SYSTEM_PROMPT;

std::string build_extraction_user_prompt(const std::string& intent_id, const std::vector<CaptureEntry>& entries);
// The acceptable decisions of the reply, or an error when the reply holds no "decisions"
// list at all (a failed call, not an empty answer).
support::Result<std::vector<ParsedDecision>> parse_extraction_reply(std::string_view reply);
std::vector<ParsedDecision> parse_extraction_response(std::string_view reply);
std::optional<ParsedDecision> parse_one_decision(const nlohmann::json& value);

// The session's capture log, or none when the id cannot be a file name.
std::optional<std::filesystem::path> capture_log_path(const std::string& session_id);

enum class TriggerKind { Scheduled, SkippedNoRepo, SkippedNoIntent };

struct TriggerOutcome {
  TriggerKind kind = TriggerKind::SkippedNoRepo;
  std::string intent_id;
  std::string origin;
  nlohmann::json to_json() const;
};

// Progress through one session's capture log for one intent.
struct ExtractorCheckpoint {
  std::uint64_t processed_lines = 0;
  std::uint64_t generation = 0;
  // Model replies in a row that could not be read, for the lines from processed_lines on.
  std::uint32_t unreadable_replies = 0;
  bool gave_up = false;  // lines were once left out for unreadable replies
};

// How many unreadable model replies the same lines get before they are left out: each retry
// sends them again, with whatever the log gained since.
inline constexpr std::uint32_t kMaxUnreadableReplies = 3;

// Checkpoints per (intent, session), so each capture log is read from its own start, and one
// run lock per intent, so runs of one intent never read the same lines twice.
class CheckpointTable {
 public:
  using Key = std::pair<std::string, std::string>;  // (intent id, session id)

  // Creates the entry when absent and bumps its generation (saturating); returns it.
  std::uint64_t bump_generation(const Key& key);
  std::uint64_t generation(const Key& key) const;
  std::uint64_t processed_lines(const Key& key) const;
  // Updates an existing entry only; the lines before `lines` are done with.
  void set_processed_lines(const Key& key, std::uint64_t lines);
  // Counts one more unreadable reply for the lines from the checkpoint on; returns how many
  // in a row (0 when the entry is gone).
  std::uint32_t count_unreadable_reply(const Key& key);
  // Leaves the lines before `lines` out after unreadable replies; true the first time the
  // entry does so.
  bool give_up_lines(const Key& key, std::uint64_t lines);
  std::shared_ptr<std::mutex> run_lock(const std::string& intent_id);
  // Forgets every checkpoint: the capture logs they counted lines of went with the sign-out.
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<Key, ExtractorCheckpoint> entries_;
  std::map<std::string, std::shared_ptr<std::mutex>> run_locks_;
};

// What a run needs; copied into each scheduled task.
struct ExtractionContext {
  std::shared_ptr<api::ApiService> api;
  std::shared_ptr<decisions::ephemeral_store::EphemeralStore> ephemeral;
  std::shared_ptr<CheckpointTable> table;
  // The sign-in the run works for (ApiService::session_generation when it was asked for);
  // none: whoever is signed in when it runs.
  std::optional<std::uint64_t> owner;
  // Where the user is told that lines were left out; none: the log only.
  std::shared_ptr<agents::orchestration_broadcast::OrchestrationBroadcaster> orchestration;
};

// Reads the new part of the session's capture log, asks the model for the decisions in it
// and appends them to the intent's bucket. Failures leave the checkpoint where it was, except
// that lines whose model replies could not be read kMaxUnreadableReplies times in a row are
// left out, and the user is told (once per intent and session). A run for a sign-in that has
// ended reads no key, asks no model and keeps nothing.
support::Status run_extraction(const std::string& intent_id, const std::string& origin,
                               const std::string& session_id, const ExtractionContext& context);

class ExtractorService {
 public:
  using Sleep = std::function<bool(const std::stop_token&, std::chrono::milliseconds)>;

  ExtractorService(std::shared_ptr<api::ApiService> api, std::shared_ptr<intents::intent::IntentService> intents,
                   std::shared_ptr<decisions::ephemeral_store::EphemeralStore> ephemeral,
                   std::shared_ptr<runtime::Runtime> runtime,
                   std::shared_ptr<agents::orchestration_broadcast::OrchestrationBroadcaster> orchestration = nullptr);

  // Finds the repository and its current intent from the working directory and schedules a
  // debounced run. `session_key` is the requester's pointer key (agent id, else client id).
  TriggerOutcome trigger(const std::string& session_id, const std::string& cwd,
                         const std::string& session_key = {});

  // The pause before a run and how it waits (tests shorten or hold it).
  void set_debounce(std::chrono::milliseconds debounce, Sleep sleep = {});

  const std::shared_ptr<CheckpointTable>& table() const { return table_; }

 private:
  std::optional<std::string> current_intent(const std::string& origin, const std::string& session_id,
                                            const std::string& session_key) const;

  std::shared_ptr<api::ApiService> api_;
  std::shared_ptr<intents::intent::IntentService> intents_;
  std::shared_ptr<decisions::ephemeral_store::EphemeralStore> ephemeral_;
  std::weak_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<agents::orchestration_broadcast::OrchestrationBroadcaster> orchestration_;
  std::shared_ptr<CheckpointTable> table_ = std::make_shared<CheckpointTable>();
  mutable std::mutex options_mu_;
  std::chrono::milliseconds debounce_{10'000};
  Sleep sleep_;
};

}  // namespace quorrel::services::extractor
