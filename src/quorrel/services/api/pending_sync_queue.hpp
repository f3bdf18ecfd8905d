// Failed cloud writes kept in a private file and replayed until the cloud takes them.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace quorrel::services::api {

class ApiService;

// BlocksMerge: a completion's new code blocks that wait for the intent's stored blocks, which
// could not be read; its replay reads them and sends both, the new ones first.
enum class PendingKind { DecisionsSync, IntentPatch, BlocksMerge };

// "decisions-sync", "intent-patch" or "blocks-merge".
std::string_view to_string(PendingKind kind);

// The `blocks` list of a code-blocks reply; none unless it is a list of objects.
std::optional<nlohmann::json> stored_block_list(const nlohmann::json& reply);

// A cloud write that failed and waits for replay.
struct PendingItem {
  PendingKind kind = PendingKind::IntentPatch;
  std::string intent_id;
  nlohmann::json body;
};

struct QueueEntry {
  PendingItem item;
  std::string enqueued_at;  // RFC 3339, UTC
  std::uint32_t attempt = 0;
  // The id of the user signed in when it was queued; empty when not known.
  std::string owner;
  // Members this version does not know, written back as they came.
  nlohmann::json extra = nlohmann::json::object();
};

struct DrainOutcome {
  std::size_t succeeded = 0;
  std::size_t failed = 0;   // kept for the next drain
  std::size_t dropped = 0;  // refused for good by the cloud service
};

// Failed cloud writes, replayed by the sync timer until the cloud service takes them. The
// queue is kept in a file (0600, replaced atomically on every change) so that nothing queued
// is lost at exit or when a drain stops midway.
class PendingSyncQueue {
 public:
  // ~/.velk-code/pending-sync-queue.json
  static std::filesystem::path default_path();

  // The id of the user the calling work is for, empty when nobody is signed in; none when
  // that work's sign-in has ended (the user it was for signed out meanwhile).
  using OwnerSource = std::function<std::optional<std::string>()>;

  // Loads what the file holds; entries this version cannot read are kept in the file as they
  // are, and a file that does not read at all is moved aside. Without a file the queue lives
  // in memory only. Entries are tagged with the owner source's user when one is given.
  explicit PendingSyncQueue(std::optional<std::filesystem::path> file = std::nullopt, OwnerSource owner = {});

  // Queues the item in memory and saves the queue; an error says the entry could not be saved
  // and will be lost if the application stops before it is sent, or, when the owner source
  // says the work's sign-in has ended, that nothing was queued.
  support::Status enqueue(PendingItem item);
  // Forgets every entry and deletes the file (after a sign-out).
  void clear();
  std::size_t len() const;
  bool is_empty() const;
  std::vector<QueueEntry> entries() const;

  // Replays every queued entry once, oldest first, outside the queue's lock. Failures go
  // back to the front in their order, ahead of entries queued meanwhile; an entry refused
  // with a permanent 4xx status is dropped with a warning. An entry queued by another user
  // than the one signed in now is kept and never sent.
  DrainOutcome drain_attempt(ApiService& api);

 private:
  support::Status persist_locked() const;

  mutable std::mutex mu_;
  std::mutex drain_mu_;
  std::deque<QueueEntry> queue_;
  // While a drain runs: entries it kept, and entries it has not replayed yet.
  std::vector<QueueEntry> kept_;
  std::deque<QueueEntry> in_flight_;
  // Entries this version cannot read, kept for the version that wrote them.
  std::vector<nlohmann::json> foreign_;
  // Raised by clear(), so that a drain running meanwhile puts nothing back.
  std::uint64_t epoch_ = 0;
  std::optional<std::filesystem::path> file_;
  OwnerSource owner_;
};

}  // namespace quorrel::services::api
