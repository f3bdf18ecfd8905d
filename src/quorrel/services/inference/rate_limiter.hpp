// A rolling one-minute limit on model requests and tokens, with an injectable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

// A rolling one-minute limit on model requests and their input and output tokens.
namespace quorrel::services::inference::rate_limiter {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The monotonic clock and the sleep every wait of a model client goes through; tests put
// their own in so that nothing really waits.
struct Timing {
  std::function<Clock::time_point()> now;
  std::function<void(Seconds)> sleep;

  static Timing real();
};

// One successful call.
struct UsageRecord {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  Clock::time_point recorded_at;
};

struct CurrentUsage {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  bool operator==(const CurrentUsage&) const = default;
};

inline constexpr std::uint64_t REQUEST_LIMIT = 849'999;
inline constexpr std::uint64_t INPUT_TOKEN_LIMIT = 849'999'999;
inline constexpr std::uint64_t OUTPUT_TOKEN_LIMIT = 849'999'999;
inline constexpr Seconds WINDOW{60.0};

class RateLimiter {
 public:
  // The limits every model client of the engine uses, on the real clock.
  RateLimiter();
  RateLimiter(std::uint64_t request_limit, std::uint64_t input_token_limit,
              std::uint64_t output_token_limit, Timing timing = Timing::real());

  // Waits, when needed, until one more call of this estimated size fits the window. The
  // limits are not tested again after the wait.
  void wait_if_needed(std::uint64_t estimated_input, std::uint64_t estimated_output);

  // Counts and token sums of the kept records; prunes nothing.
  CurrentUsage current_usage() const;

  // Notes one successful call at the current time.
  void record(std::uint64_t input_tokens, std::uint64_t output_tokens);

  // The clock and sleep this limiter waits with; its client's back-off sleeps use them too.
  const Timing& timing() const { return timing_; }
  const std::deque<UsageRecord>& records() const { return records_; }

 private:
  std::deque<UsageRecord> records_;
  std::uint64_t request_limit_;
  std::uint64_t input_token_limit_;
  std::uint64_t output_token_limit_;
  Timing timing_;
};

}  // namespace quorrel::services::inference::rate_limiter
