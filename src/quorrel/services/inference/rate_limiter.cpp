// The rolling one-minute limiter of model requests and tokens.
#include "quorrel/services/inference/rate_limiter.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quorrel::services::inference::rate_limiter {

namespace {

// Saturates instead of wrapping, so a huge estimate cannot pass as a small one. The comparison
// uses max - b because a + b could itself overflow.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

Timing Timing::real() {
  return Timing{[] { return Clock::now(); },
                [](Seconds d) {
                  if (d.count() > 0) std::this_thread::sleep_for(d);
                }};
}

RateLimiter::RateLimiter()
    : RateLimiter(REQUEST_LIMIT, INPUT_TOKEN_LIMIT, OUTPUT_TOKEN_LIMIT, Timing::real()) {}

RateLimiter::RateLimiter(std::uint64_t request_limit, std::uint64_t input_token_limit,
                         std::uint64_t output_token_limit, Timing timing)
    : request_limit_(request_limit),
      input_token_limit_(input_token_limit),
      output_token_limit_(output_token_limit),
      timing_(std::move(timing)) {}

// Sums every record held, expired or not; wait_if_needed drops the old ones before calling it.
CurrentUsage RateLimiter::current_usage() const {
  CurrentUsage usage;
  usage.requests = records_.size();
  for (const auto& r : records_) {
    usage.input_tokens = add(usage.input_tokens, r.input_tokens);
    usage.output_tokens = add(usage.output_tokens, r.output_tokens);
  }
  return usage;
}

// Appending keeps the records in time order, which wait_if_needed relies on when it drops and
// walks them from the front. That method records nothing itself, so callers must report each call
// here.
void RateLimiter::record(std::uint64_t input_tokens, std::uint64_t output_tokens) {
  records_.push_back(UsageRecord{input_tokens, output_tokens, timing_.now()});
}

void RateLimiter::wait_if_needed(std::uint64_t estimated_input, std::uint64_t estimated_output) {
  const auto now = timing_.now();
  // A record exactly a window old still counts.
  while (!records_.empty() && now - records_.front().recorded_at > WINDOW) records_.pop_front();

  const CurrentUsage usage = current_usage();
  // The planned call is counted along with the recorded ones.
  const std::uint64_t requests = usage.requests + 1;
  const std::uint64_t input = add(usage.input_tokens, estimated_input);
  const std::uint64_t output = add(usage.output_tokens, estimated_output);
  const auto fits = [&](std::uint64_t removed_requests, std::uint64_t removed_input,
                        std::uint64_t removed_output) {
    return requests - removed_requests <= request_limit_ &&
           input - removed_input <= input_token_limit_ &&
           output - removed_output <= output_token_limit_;
  };
  if (fits(0, 0, 0)) return;

  // Wait until enough of the oldest records have left the window for the call to fit.
  double wait = 0;
  std::uint64_t removed = 0, removed_input = 0, removed_output = 0;
  for (const auto& r : records_) {
    const double age = Seconds(now - r.recorded_at).count();
    // With a 60-second window, a limit of 3 requests and records aged 50, 30 and 10 seconds, the
    // planned call makes 4. Removing the oldest is enough, so the wait is 60 - 50 + 0.1 = 10.1
    // seconds. The extra 0.1 carries the record past the window's edge, where it would still
    // count.
    wait = std::max(WINDOW.count() - age + 0.1, 0.1);
    ++removed;
    removed_input += r.input_tokens;
    removed_output += r.output_tokens;
    // If the call exceeds a limit on its own, the loop runs out and the wait is that of the newest
    // record. Without records it stays 0. The method then returns without testing again.
    if (fits(removed, removed_input, removed_output)) break;
  }

  std::vector<std::string> reasons;
  if (requests > request_limit_) reasons.push_back(fmt::format("RPM {}/{}", requests, request_limit_));
  if (input > input_token_limit_) {
    reasons.push_back(fmt::format("input {}K/{}K", input / 1000, input_token_limit_ / 1000));
  }
  if (output > output_token_limit_) {
    reasons.push_back(fmt::format("output {}K/{}K", output / 1000, output_token_limit_ / 1000));
  }
  spdlog::info("Rate limit: waiting {:.1f}s ({})", wait, fmt::join(reasons, ", "));
  timing_.sleep(Seconds(wait));
}

}  // namespace quorrel::services::inference::rate_limiter
