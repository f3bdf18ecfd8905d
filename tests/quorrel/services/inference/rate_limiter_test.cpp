// Tests of the model rate limiter: sixty-second window, waits, the engine's limits.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/log_capture.hpp"
#include "quorrel/services/inference/rate_limiter.hpp"

namespace {

using namespace quorrel::services::inference::rate_limiter;

// A clock that only moves when something sleeps on it.
struct LimiterClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::vector<double> sleeps;

  // Both callbacks capture `this`, so the clock has to outlive the limiter and stay at its
  // address; each test declares it before the limiter for that reason.
  Timing timing() {
    return Timing{[this] { return now; },
                  [this](Seconds d) {
                    sleeps.push_back(d.count());
                    now += std::chrono::duration_cast<Clock::duration>(d);
                  }};
  }
  // Moves time without touching `sleeps`, which therefore holds just the waits the limiter asked
  // for.
  void advance(double seconds) { now += std::chrono::duration_cast<Clock::duration>(Seconds(seconds)); }
};

TEST(RateLimiter, CallsThatFitDoNotWait) {
  LimiterClock time;
  RateLimiter limiter(3, 1000, 1000, time.timing());
  // The third call meets two records and counts itself: 2 + 1 = 3 equals the limit, and equality
  // still fits.
  for (int i = 0; i < 3; ++i) {
    limiter.wait_if_needed(100, 100);
    limiter.record(100, 100);
  }
  EXPECT_TRUE(time.sleeps.empty());
  EXPECT_EQ(limiter.current_usage(), (CurrentUsage{3, 300, 300}));
}

// The wait ends 0.1 s after the last record that must go turns sixty seconds old. For the input
// case, 900 + 700 is over 1000, dropping 500 leaves 1100, and dropping 300 as well leaves 800, so
// the t=10 record decides: 10 + 60 - 30 + 0.1 = 40.1. With two limits exceeded, the longer wait
// wins.
TEST(RateLimiter, WaitsUntilEnoughOldRecordsLeaveTheWindow) {
  struct Case {
    const char* name;
    std::uint64_t requests, input, output;  // limits
    std::uint64_t next_in, next_out;        // the waiting call's estimate
    double expected_wait;
    // Usage in the log includes the waiting call, and thousands are cut, not rounded: 900 + 700 =
    // 1600 prints as 1K.
    const char* expected_log;
  };
  // Records at t=0 (500/100), t=10 (300/100), t=20 (100/100); the call comes at t=30.
  const std::vector<Case> cases = {
      {"request limit: the oldest must go", 3, 1'000'000, 1'000'000, 0, 0, 30.1,
       "Rate limit: waiting 30.1s (RPM 4/3)"},
      {"input limit: two must go", 100, 1000, 1'000'000, 700, 0, 40.1,
       "Rate limit: waiting 40.1s (input 1K/1K)"},
      {"output and requests at once", 3, 1'000'000, 250, 0, 100, 40.1,
       "Rate limit: waiting 40.1s (RPM 4/3, output 0K/0K)"},
      {"a call too big even alone: the last record's wait", 100, 100, 1'000'000, 5000, 0, 50.1,
       "Rate limit: waiting 50.1s (input 5K/0K)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimiterClock time;
    RateLimiter limiter(c.requests, c.input, c.output, time.timing());
    limiter.record(500, 100);
    time.advance(10);
    limiter.record(300, 100);
    time.advance(10);
    limiter.record(100, 100);
    time.advance(10);

    kit::LogCapture log;
    limiter.wait_if_needed(c.next_in, c.next_out);
    // A failed ASSERT leaves the whole test, which protects the index below but also skips the
    // remaining cases.
    ASSERT_EQ(time.sleeps.size(), 1u);
    EXPECT_NEAR(time.sleeps[0], c.expected_wait, 1e-6);
    EXPECT_EQ(log.matching("Rate limit:"), std::vector<std::string>{c.expected_log});
  }
}

TEST(RateLimiter, RecordsLeaveTheWindowAfterSixtySecondsNotAtSixty) {
  LimiterClock time;
  RateLimiter limiter(1, 1'000'000, 1'000'000, time.timing());
  limiter.record(1, 1);
  time.advance(60);
  limiter.wait_if_needed(0, 0);  // exactly 60 s old: still counts, so this call waits
  ASSERT_EQ(time.sleeps.size(), 1u);
  EXPECT_NEAR(time.sleeps[0], 0.1, 1e-6);
  // The record is 60.1 s old by now yet still counted: neither the sleep nor `current_usage` drops
  // it, only the next `wait_if_needed` does.
  EXPECT_EQ(limiter.current_usage().requests, 1u);

  limiter.wait_if_needed(0, 0);  // now older than 60 s: dropped, no wait
  EXPECT_EQ(time.sleeps.size(), 1u);
  EXPECT_EQ(limiter.current_usage().requests, 0u);
}

// With no record to wait for, the delay is zero, but the sleep callback and the log line still
// happen, and the call is let through.
TEST(RateLimiter, EmptyLimiterAndACallOverTheLimitWaitsZeroSeconds) {
  LimiterClock time;
  RateLimiter limiter(10, 10, 10, time.timing());
  kit::LogCapture log;
  limiter.wait_if_needed(50, 0);
  ASSERT_EQ(time.sleeps.size(), 1u);
  EXPECT_EQ(time.sleeps[0], 0.0);
  EXPECT_EQ(log.matching("Rate limit:"), std::vector<std::string>{"Rate limit: waiting 0.0s (input 0K/0K)"});
}

TEST(RateLimiter, EngineLimitsAreJustUnderTheProviderRoundNumbers) {
  EXPECT_EQ(REQUEST_LIMIT, 849'999u);
  EXPECT_EQ(INPUT_TOKEN_LIMIT, 849'999'999u);
  EXPECT_EQ(OUTPUT_TOKEN_LIMIT, 849'999'999u);
}

}  // namespace
