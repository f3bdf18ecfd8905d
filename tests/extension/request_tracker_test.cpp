// Tests of the extension request tracker: expiry and re-registration.
#include "extension/request_tracker.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using extension::request_tracker::RequestTracker;

// Passing the current time in explicitly tests the limit without sleeping. At an age of exactly 30
// s the request stays; one nanosecond more and its id is returned and the entry removed.
TEST(RequestTracker, RequestsExpireOnlyWhenStrictlyOlderThanTheLimit) {
  RequestTracker tracker;
  tracker.register_request("m1", "ext-a");
  // Copied out, because the entry is gone by the end of the test.
  const auto t0 = tracker.pending().at("m1").started_at;

  EXPECT_TRUE(tracker.cleanup_expired_at(t0 + 30s, 30s).empty());
  EXPECT_EQ(tracker.pending().size(), 1u);
  EXPECT_EQ(tracker.cleanup_expired_at(t0 + 30s + 1ns, 30s), std::vector<std::string>{"m1"});
  EXPECT_TRUE(tracker.pending().empty());
  EXPECT_TRUE(tracker.cleanup_expired(30s).empty());
}

TEST(RequestTracker, RegisteringAgainKeepsOneEntryNamingTheLastExtension) {
  RequestTracker tracker;
  tracker.register_request("m1", "a");
  // Kept as a copy, since registering the same id again overwrites the entry's start time.
  const auto first = tracker.pending().at("m1").started_at;
  tracker.register_request("m1", "b");
  tracker.register_request("m1", "c");
  ASSERT_EQ(tracker.pending().size(), 1u);
  const auto& entry = tracker.pending().at("m1");
  EXPECT_EQ(entry.extension_id, "c");
  EXPECT_EQ(entry.request_id, "m1");
  EXPECT_GE(entry.started_at, first);  // the age starts again
  // The limit counts from the latest registration, so at exactly 30 s after it the entry is still
  // kept.
  EXPECT_TRUE(tracker.cleanup_expired_at(entry.started_at + 30s, 30s).empty());
}

}  // namespace
