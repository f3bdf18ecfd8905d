// Monthly language-model token counters per model family, their cost and their storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/error.hpp"

namespace quorrel::services::storage {
class StorageCache;
}

// Monthly (UTC) language-model token counters per model family, kept in the settings store
// under "llmUsage" and announced to the front end as "usage:update".
namespace quorrel::services::usage {

// The counters of one month, as stored.
struct MonthUsage {
  std::string month;  // "%Y-%m"
  std::uint64_t haiku_input = 0;
  std::uint64_t haiku_output = 0;
  std::uint64_t sonnet_input = 0;
  std::uint64_t sonnet_output = 0;
  std::uint64_t opus_input = 0;
  std::uint64_t opus_output = 0;

  bool operator==(const MonthUsage&) const = default;
};

// What readers see of a month.
struct UsageSnapshot {
  std::string month;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t haiku_tokens = 0;
  std::uint64_t sonnet_tokens = 0;
  std::uint64_t opus_tokens = 0;
  double cost_usd = 0;

  static UsageSnapshot of(const MonthUsage& usage);
  // Keys sorted, as every reply object.
  nlohmann::json to_json() const;
  // month, inputTokens, outputTokens, haikuTokens, sonnetTokens, opusTokens, costUSD.
  nlohmann::ordered_json to_ordered_json() const;
};

enum class ModelFamily { haiku, sonnet, opus };

// "opus" anywhere in the id (any letter case) wins, then "haiku"; everything else is sonnet.
ModelFamily model_family(std::string_view model);

// US dollars for the month at the per-million-token prices of each family.
double cost_usd(const MonthUsage& usage);

// "%Y-%m" of a UTC instant.
std::string month_of(std::chrono::system_clock::time_point t);
// The front end's event sender.
using AppEmitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;
// Where the counters read the time, which gives the month.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The counters of the current month, bound to a store, announcing every change.
class Counters {
 public:
  explicit Counters(Clock clock = std::chrono::system_clock::now);

  // The current UTC month, by the counters' clock.
  std::string current_month() const;

  // Set once by the application; the first one wins.
  void set_app(AppEmitter emit);

  // Binds the counters to the engine's store and loads the current month. A second call while
  // that store is alive changes nothing.
  void init(std::shared_ptr<storage::StorageCache> storage);

  // Adds one provider reply's tokens to the model's family, persists and announces the new
  // totals. Ignored when both counts are zero or before init.
  void record(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);

  // The counters as they stand (no month roll-over); zeros of the current month before init.
  UsageSnapshot snapshot() const;

  // Starts the month from zero in memory: the counts were the signed-out user's, whose store
  // went with the sign-out. Nothing is written.
  void forget();

 private:
  const Clock clock_;
  // The counters follow the engine's store for as long as it lives; the store is held weakly
  // so that the counters never keep an engine's files alive past it.
  mutable std::mutex mu_;
  bool set_ = false;
  MonthUsage usage_;
  std::weak_ptr<storage::StorageCache> storage_;
  mutable std::mutex app_mu_;
  AppEmitter emit_;
};

// The process's counters, on the system clock; the free functions below act on them.
Counters& counters();

std::string current_month();
void set_app(AppEmitter emit);
void init(std::shared_ptr<storage::StorageCache> storage);
void record(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
UsageSnapshot snapshot();
void forget();

// The store side. A stored month other than `month` reads as a fresh month; counters that
// are not non-negative integers read as 0.
MonthUsage load_month(const storage::StorageCache& storage, const std::string& month);
// Replaces "llmUsage" with the counters and rewrites the store file.
support::Status persist(storage::StorageCache& storage, const MonthUsage& usage);

}  // namespace quorrel::services::usage
