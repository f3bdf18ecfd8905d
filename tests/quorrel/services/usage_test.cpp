// Tests of usage counters: model families, costs, months, the store and announcements.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/temp_home.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/services/usage.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace usage = quorrel::services::usage;
using nlohmann::json;
using quorrel::services::storage::StorageCache;
using usage::ModelFamily;
using usage::MonthUsage;
using usage::UsageSnapshot;

// A text that does not parse marks the test failed without stopping it, and the caller goes on
// with the clock's epoch, so look for this failure first when later month checks fail too.
std::chrono::system_clock::time_point at(const std::string& rfc3339) {
  auto t = support::time::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : std::chrono::system_clock::time_point{};
}

struct Event {
  std::string name;
  json payload;
};

// Collects the events that reach an application slot.
struct EventLog {
  // Guards the list on both sides: the emitter appends and take() empties it under this lock.
  std::mutex mu;
  std::vector<Event> events;
  // The returned function keeps a pointer to this log, so the log has to outlive whatever holds
  // the emitter.
  usage::AppEmitter emitter() {
    return [this](const std::string& name, const json& payload) {
      std::lock_guard lock(mu);
      events.push_back({name, payload});
    };
  }
  // Hands over what has gathered and leaves the list empty, so a second call returns just the
  // events that came after the first.
  std::vector<Event> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

// Counters of the test's own, on a clock the test sets.
class UsageTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    auto loaded = StorageCache::load(std::make_shared<std::mutex>());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null store.
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    store = *loaded;
  }

  void set_now(const std::string& rfc3339) { now = at(rfc3339); }

  // The application's events, its slot bound at the first call.
  EventLog& app_events() {
    // The flag keeps a repeated call from binding again. A test that never calls this runs its
    // counters with no application at all.
    if (!app_bound) counters.set_app(app_log.emitter());
    app_bound = true;
    return app_log;
  }
  EventLog& late_events() { return late_log; }

  // Returns a copy of the usage record, or null when the key is absent, so comparing it with an
  // expected object also catches a record that was never written.
  json stored() const {
    return store->read([](const json& root) { return root.value("llmUsage", json()); });
  }

  std::shared_ptr<StorageCache> store;
  // Stays at the epoch until set_now; a test that checks months has to set it before it uses the
  // counters.
  std::chrono::system_clock::time_point now{};
  EventLog app_log;
  EventLog late_log;
  bool app_bound = false;
  // Declared last on purpose: the clock function reads `now` through the fixture and the bound
  // emitter points into a log, and members are destroyed in reverse order, so the counters go
  // before both. The clock is read afresh at each call, which lets a test move time forward
  // midway.
  usage::Counters counters{[this] { return now; }};
};

// ---- pure parts ----

TEST(UsageRules, ModelFamilyByName) {
  // Matching ignores case and looks anywhere in the name, so a provider prefix does no harm. Names
  // with neither opus nor haiku, the empty one included, fall to sonnet, and opus wins when both
  // appear.
  const std::vector<std::pair<std::string, ModelFamily>> cases = {
      {"claude-opus-4-1", ModelFamily::opus},
      {"Claude-HAIKU-x", ModelFamily::haiku},
      {"anthropic/claude-haiku-4.5", ModelFamily::haiku},
      {"claude-sonnet-4-6", ModelFamily::sonnet},
      {"anthropic/claude-sonnet-4.6", ModelFamily::sonnet},
      {"gpt-4o", ModelFamily::sonnet},
      {"", ModelFamily::sonnet},
      {"haiku-opus-mix", ModelFamily::opus},
      {"OPUS", ModelFamily::opus},
  };
  for (const auto& [model, family] : cases) {
    EXPECT_EQ(usage::model_family(model), family) << model;
  }
}

TEST(UsageRules, CostPerFamilyAndTotals) {
  struct Case {
    MonthUsage usage;
    double cost;
  };
  // After the month come input and output for haiku, sonnet and opus in turn. A million of each
  // gives the prices per million directly: 0.8 + 4 = 4.8, 3 + 15 = 18 and 15 + 75 = 90.
  const std::vector<Case> cases = {
      {{"2026-01", 1'000'000, 1'000'000, 0, 0, 0, 0}, 4.8},
      {{"2026-01", 0, 0, 1'000'000, 1'000'000, 0, 0}, 18.0},
      {{"2026-01", 0, 0, 0, 0, 1'000'000, 1'000'000}, 90.0},
      {{"2026-01", 0, 0, 0, 0, 0, 0}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(usage::cost_usd(c.usage), c.cost);
  }

  // Units, tens and hundreds keep the families apart, so a wrong sum shows which field slipped in:
  // input is 1 + 30 + 500 = 531, output 2 + 40 + 600 = 642.
  const MonthUsage mixed{"2026-03", 1, 2, 30, 40, 500, 600};
  const UsageSnapshot s = UsageSnapshot::of(mixed);
  EXPECT_EQ(s.month, "2026-03");
  EXPECT_EQ(s.input_tokens, 531u);
  EXPECT_EQ(s.output_tokens, 642u);
  EXPECT_EQ(s.haiku_tokens, 3u);
  EXPECT_EQ(s.sonnet_tokens, 70u);
  EXPECT_EQ(s.opus_tokens, 1100u);
  const double sonnet = (30 * 3.0 + 40 * 15.0) / 1e6;
  const double haiku = (1 * 0.8 + 2 * 4.0) / 1e6;
  const double opus = (500 * 15.0 + 600 * 75.0) / 1e6;
  // This compares exactly, and floating-point addition depends on grouping, so the brackets
  // matter: adding the same three costs in another order may differ in the last bit.
  EXPECT_EQ(s.cost_usd, sonnet + (haiku + opus));

  // The reply is sorted; the event keeps the record's own order.
  const auto keys_of = [](const auto& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
  };
  EXPECT_EQ(keys_of(s.to_json()), (std::vector<std::string>{"costUSD", "haikuTokens", "inputTokens", "month",
                                                            "opusTokens", "outputTokens", "sonnetTokens"}));
  // Converting to plain json sorts the keys, so this compares the values alone; the key order is
  // checked separately on both sides.
  EXPECT_EQ(s.to_json(), json(s.to_ordered_json()));
  EXPECT_EQ(s.to_json()["costUSD"], s.cost_usd);
  EXPECT_EQ(keys_of(s.to_ordered_json()), (std::vector<std::string>{"month", "inputTokens", "outputTokens", "haikuTokens",
                                            "sonnetTokens", "opusTokens", "costUSD"}));
}

TEST(UsageRules, MonthIsTheUtcCalendarMonth) {
  // The last second of January and the first of February pin the boundary from both sides.
  EXPECT_EQ(usage::month_of(at("2026-01-31T23:59:59Z")), "2026-01");
  EXPECT_EQ(usage::month_of(at("2026-02-01T00:00:00Z")), "2026-02");
  // Still January in UTC although February in the offset's local time.
  EXPECT_EQ(usage::month_of(at("2026-02-01T01:00:00+02:00")), "2026-01");
}

// ---- store side ----

TEST_F(UsageTest, StoredCountersOfOtherMonthsOrTypesReadAsZero) {
  struct Case {
    std::string label;
    json root;
    MonthUsage expected;
  };
  // An expected value with just a month stands for six zero counters. Counters are judged one by
  // one: -1, 2.5, "3" and null read as zero while the 7 beside them is kept, and the missing
  // opusOutput is zero too. The largest 64-bit value must come back exact, which a detour through
  // double would spoil.
  const std::vector<Case> cases = {
      {"nothing stored", json::object(), {"2026-05"}},
      {"not an object", {{"llmUsage", "x"}}, {"2026-05"}},
      {"another month", {{"llmUsage", {{"month", "2026-04"}, {"haikuInput", 5}}}}, {"2026-05"}},
      {"month not text", {{"llmUsage", {{"month", 202605}, {"haikuInput", 5}}}}, {"2026-05"}},
      {"all counters",
       {{"llmUsage",
         {{"month", "2026-05"}, {"haikuInput", 1}, {"haikuOutput", 2}, {"sonnetInput", 3},
          {"sonnetOutput", 4}, {"opusInput", 5}, {"opusOutput", 18446744073709551615ull}}}},
       {"2026-05", 1, 2, 3, 4, 5, 18446744073709551615ull}},
      {"mistyped counters",
       {{"llmUsage",
         {{"month", "2026-05"}, {"haikuInput", -1}, {"haikuOutput", 2.5}, {"sonnetInput", "3"},
          {"sonnetOutput", nullptr}, {"opusInput", 7}}}},
       {"2026-05", 0, 0, 0, 0, 7, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Replaces the whole root, so nothing from the previous case remains.
    ASSERT_TRUE(store->write([&](json& root) { root = c.root; }).ok());
    EXPECT_EQ(usage::load_month(*store, "2026-05"), c.expected);
  }
}

TEST_F(UsageTest, PersistReplacesOnlyItsOwnKey) {
  // The old record has an extra "stale" key, which would survive if the new record were merged
  // into it instead of replacing it.
  ASSERT_TRUE(store->write([](json& root) {
    root = {{"userSettings", {{"aiProvider", "openrouter"}}},
            {"llmUsage", {{"month", "2026-01"}, {"stale", true}}}};
  }).ok());
  ASSERT_TRUE(usage::persist(*store, {"2026-02", 1, 2, 3, 4, 5, 6}).ok());

  const json root = store->read([](const json& r) { return r; });
  EXPECT_EQ(root["llmUsage"], (json{{"month", "2026-02"}, {"haikuInput", 1}, {"haikuOutput", 2},
                                    {"sonnetInput", 3}, {"sonnetOutput", 4}, {"opusInput", 5},
                                    {"opusOutput", 6}}));
  EXPECT_EQ(root["userSettings"]["aiProvider"], "openrouter");

  // And the file has it: a new load reads the same month back.
  auto again = StorageCache::load(std::make_shared<std::mutex>());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(usage::load_month(**again, "2026-02"), (MonthUsage{"2026-02", 1, 2, 3, 4, 5, 6}));
}

// ---- the counters ----

TEST_F(UsageTest, BeforeInitRecordingIsIgnoredAndTheSnapshotIsZero) {
  set_now("2026-07-15T12:00:00Z");
  EventLog& log = app_events();
  // Dropped for good: no count, and no event either, although an application is already bound. The
  // snapshot still takes its month from the clock.
  counters.record("claude-sonnet-4-6", 10, 20);
  const UsageSnapshot s = counters.snapshot();
  EXPECT_EQ(s.month, "2026-07");
  EXPECT_EQ(s.input_tokens + s.output_tokens, 0u);
  EXPECT_EQ(s.cost_usd, 0.0);
  EXPECT_TRUE(log.take().empty());
}

TEST_F(UsageTest, RecordingCountsPersistsAndAnnounces) {
  set_now("2026-03-10T08:00:00Z");
  EventLog& log = app_events();
  EventLog& late = late_events();
  counters.set_app(late.emitter());  // the first application stays
  counters.init(store);

  // One call per family, with totals that tell input from output: 1000 + 300 + 5 = 1305 in, 200 +
  // 40 + 6 = 246 out.
  counters.record("claude-haiku-4-5", 1000, 200);
  counters.record("anthropic/claude-sonnet-4.6", 300, 40);
  counters.record("claude-opus-4", 5, 6);
  // A recording of zero tokens announces nothing, hence three events from four calls.
  counters.record("claude-haiku-4-5", 0, 0);  // nothing at all

  const UsageSnapshot s = counters.snapshot();
  EXPECT_EQ(s.month, "2026-03");
  EXPECT_EQ(s.haiku_tokens, 1200u);
  EXPECT_EQ(s.sonnet_tokens, 340u);
  EXPECT_EQ(s.opus_tokens, 11u);
  EXPECT_EQ(s.input_tokens, 1305u);
  EXPECT_EQ(s.output_tokens, 246u);

  EXPECT_EQ(stored(), (json{{"month", "2026-03"}, {"haikuInput", 1000}, {"haikuOutput", 200},
                            {"sonnetInput", 300}, {"sonnetOutput", 40}, {"opusInput", 5},
                            {"opusOutput", 6}}));

  auto events = log.take();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.name, "usage:update");
  // An event carries the month's totals so far, not the single call: the first knows haiku alone
  // and costs (800 + 800) / 1e6 = 0.0016, while the last equals the final snapshot.
  EXPECT_EQ(events[0].payload, (json{{"month", "2026-03"}, {"inputTokens", 1000}, {"outputTokens", 200},
                                     {"haikuTokens", 1200}, {"sonnetTokens", 0}, {"opusTokens", 0},
                                     {"costUSD", (1000 * 0.8 + 200 * 4.0) / 1e6}}));
  EXPECT_EQ(events[2].payload, s.to_json());
  EXPECT_TRUE(late.take().empty());

  // A second init while the store lives changes nothing.
  auto other = StorageCache::in_memory();
  // The fixture still holds the first store. Had the empty one been taken over, the haiku total
  // would have dropped to zero.
  counters.init(other);
  EXPECT_EQ(counters.snapshot().haiku_tokens, 1200u);
}

TEST_F(UsageTest, MonthRollsOverAtTheFirstRecordingOfTheNewMonth) {
  ASSERT_TRUE(store->write([](json& root) {
    root["llmUsage"] = {{"month", "2026-01"}, {"sonnetInput", 100}, {"sonnetOutput", 10}};
  }).ok());

  // A store still holding last month starts the current month at zero.
  set_now("2026-02-03T00:00:00Z");
  counters.init(store);
  EXPECT_EQ(counters.snapshot().month, "2026-02");
  EXPECT_EQ(counters.snapshot().sonnet_tokens, 0u);
  EXPECT_EQ(stored()["month"], "2026-01") << "nothing is written before a recording";

  counters.record("claude-sonnet-4-6", 7, 3);
  // The new record replaces January's whole, so its 100 and 10 are gone from the store rather than
  // added to.
  EXPECT_EQ(stored(), (json{{"month", "2026-02"}, {"haikuInput", 0}, {"haikuOutput", 0},
                            {"sonnetInput", 7}, {"sonnetOutput", 3}, {"opusInput", 0},
                            {"opusOutput", 0}}));

  // Past midnight at the end of the month the old totals still show until the next recording.
  set_now("2026-03-01T00:00:05Z");
  EXPECT_EQ(counters.snapshot().month, "2026-02");
  EXPECT_EQ(counters.snapshot().sonnet_tokens, 10u);

  // The month is compared with the clock before the tokens are added, so these 4 + 1 land in a
  // fresh March record and sonnet is back at zero.
  counters.record("claude-haiku-4-5", 4, 1);
  const UsageSnapshot s = counters.snapshot();
  EXPECT_EQ(s.month, "2026-03");
  EXPECT_EQ(s.sonnet_tokens, 0u);
  EXPECT_EQ(s.haiku_tokens, 5u);
  EXPECT_EQ(stored()["month"], "2026-03");
  EXPECT_EQ(stored()["sonnetInput"], 0);
}

TEST_F(UsageTest, FailedStoreWriteKeepsCountingAndAnnouncing) {
  set_now("2026-04-01T10:00:00Z");
  EventLog& log = app_events();
  counters.init(store);

  // A non-empty folder where the store file goes makes every rewrite fail.
  fs::create_directories(store->path() / "blocker");
  // The recording reports no error to its caller: the count in memory reaches 2 + 3 = 5 and the
  // event still goes out, though the store file cannot be replaced.
  counters.record("claude-opus-4", 2, 3);

  EXPECT_EQ(counters.snapshot().opus_tokens, 5u);
  EXPECT_EQ(log.take().size(), 1u);
}

}  // namespace
