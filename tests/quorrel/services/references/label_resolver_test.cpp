// Intent and decision labels: one fetch per hour and key, misses never cached.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/references/label_resolver.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace quorrel::services::references::label_resolver;

// Drives a LabelResolver against a fake cloud and a hand-set clock, so that cache age, request
// counts and changes of user can be checked exactly. A test queues replies on the cloud, asks the
// resolver, then compares both the label and the number of requests that arrived. resolve_intent
// and decision may go to the cloud, peek_intent looks only at what is cached, and the remember
// calls fill the cache directly. The chain test at the end needs none of this and runs
// assemble_chain on plain maps.
class Labels : public cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    // The lambda reads now on each call, so a test ages the cache by adding to now instead of
    // sleeping.
    resolver = std::make_shared<LabelResolver>(api, [this] { return now; });
  }
  std::size_t fetches(const std::string& path) const { return cloud.requests_for("GET", path).size(); }

  LabelResolver::Clock::time_point now{std::chrono::hours(100)};
  std::shared_ptr<LabelResolver> resolver;
};

TEST_F(Labels, IntentLabelsAreCachedForAnHour) {
  // The first reply uses the short keys t and st, the second the long title and no status: both
  // forms are read, and a missing status becomes an empty string.
  cloud.on("GET", "/v2/intents/i1",
           std::vector<kit::Reply>{kit::Reply::json(200, {{"intent", {{"t", "Short"}, {"st", "done"}}}}),
                                   kit::Reply::json(200, {{"intent", {{"title", "New"}}}})});
  EXPECT_EQ(resolver->resolve_intent("o", "i1"), (IntentLabel{"i1", "Short", "done"}));
  now += 3599s;
  EXPECT_EQ(resolver->resolve_intent("o", "i1")->title, "Short");
  EXPECT_EQ(fetches("/v2/intents/i1"), 1u);
  // Now exactly 3600 s after the store: the entry is stale at the full hour, while at 3599 s it
  // was still a hit.
  now += 1s;
  EXPECT_EQ(resolver->resolve_intent("o", "i1"), (IntentLabel{"i1", "New", ""}));
  EXPECT_EQ(fetches("/v2/intents/i1"), 2u);
  // The origin is part of the key as given.
  EXPECT_EQ(resolver->peek_intent("other", "i1"), std::nullopt);
  EXPECT_EQ(resolver->resolve_intent("o", "i1")->to_json(),
            (json{{"id", "i1"}, {"status", ""}, {"title", "New"}}));

  // No title: nothing is cached, so the next call asks again.
  cloud.on("GET", "/v2/intents/i2", kit::Reply::json(200, {{"intent", {{"status", "active"}}}}));
  EXPECT_EQ(resolver->resolve_intent("o", "i2"), std::nullopt);
  EXPECT_EQ(resolver->resolve_intent("o", "i2"), std::nullopt);
  EXPECT_EQ(fetches("/v2/intents/i2"), 2u);
  // An id that would name another path is never sent.
  EXPECT_EQ(resolver->resolve_intent("o", ".."), std::nullopt);
  // Two requests for i1 and two for i2; the peek, the cached read of i1 and the ".." id added
  // none.
  EXPECT_EQ(cloud.requests().size(), 4u);
}

// Labels are the signed-in user's: a label fetched or remembered for one user is not served
// to the next, also when his sign-in ended while the lookup was on its way.
TEST_F(Labels, OneUsersLabelsAreNotServedToTheNext) {
  const auto next_user = [this](const std::string& id) {
    json reply = cloud_test::auth_reply("access-" + id, "refresh-" + id);
    reply["user"]["_id"] = id;
    api->set_auth(*quorrel::services::api::AuthResponse::from_json(reply));
  };
  resolver->remember_intent("o", "i1", "Ana's plan", "active");
  resolver->remember_decision("o", "d1", "Ana's choice", "fork", {});
  next_user("bo");
  EXPECT_EQ(resolver->peek_intent("o", "i1"), std::nullopt);

  cloud.on("GET", "/v2/decisions/d1", kit::Reply::json(404, {{"message", "not found"}}));
  EXPECT_EQ(resolver->decision("o", "d1"), std::nullopt);
  EXPECT_EQ(fetches("/v2/decisions/d1"), 1u) << "Bo's lookup goes to the cloud";

  // The answer to Ana's lookup arrives after Bo signed in.
  next_user("ana");
  // The handler runs while resolve_intent waits for its reply, so the user changes between request
  // and answer. The caller still gets the label, but it is not kept, as the peek shows.
  cloud.on("GET", "/v2/intents/i2", kit::Handler([&](const kit::Request&) {
             next_user("bo");
             return kit::Reply::json(200, {{"intent", {{"title", "Ana's other plan"}}}});
           }));
  EXPECT_EQ(resolver->resolve_intent("o", "i2")->title, "Ana's other plan");
  EXPECT_EQ(resolver->peek_intent("o", "i2"), std::nullopt);
}

TEST_F(Labels, DecisionsAreReadFromEitherKeyFormAndEncoded) {
  // The number 1 in sp is no id and is dropped, which leaves only "d0".
  cloud.on_prefix("GET", "/v2/decisions/",
                  kit::Reply::json(200, {{"decision", {{"su", "Use X"}, {"dt", "tradeoff"}, {"sp", {"d0", 1}}}}}));
  auto got = resolver->decision("git@h:t/a.git", "a/b c?&");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (CachedDecision{"Use X", "tradeoff", {"d0"}}));
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].path, "/v2/decisions/a%2Fb%20c%3F%26");
  EXPECT_EQ(cloud.requests()[0].param("origin"), "git@h:t/a.git");
  EXPECT_NE(cloud.requests()[0].target.find("origin=git%40h%3At%2Fa.git"), std::string::npos);

  // This exact route has to win over the prefix route above, which would answer with "Use X". A
  // 200 without a decision object counts as not found.
  cloud.on("GET", "/v2/decisions/gone", kit::Reply::json(200, json::object()));
  EXPECT_EQ(resolver->decision("o", "gone"), std::nullopt);
}

// Only accepted stores count towards the sweep: "old", "young" and 252 numbered ones make 254, and
// the calls with an empty id or title add nothing. Store 255 leaves the stale "old" in place;
// store 256 adds one entry and sweeps one, so the size stays 255.
TEST_F(Labels, EveryTwoHundredFiftySixthStoreSweepsStaleEntries) {
  resolver->remember_intent("o", "old", "Old", "");
  resolver->remember_intent("o", "", "No id", "");
  resolver->remember_intent("o", "untitled", "", "");
  now += 3600s;
  resolver->remember_intent("o", "young", "Young", "");
  for (int i = 0; i < 252; ++i) resolver->remember_intent("o", "n" + std::to_string(i), "T", "");
  EXPECT_EQ(resolver->intents().entries.size(), 254u);
  resolver->remember_intent("o", "n-255", "T", "");
  EXPECT_EQ(resolver->intents().entries.size(), 255u);
  resolver->remember_intent("o", "n-256", "T", "");
  EXPECT_EQ(resolver->intents().entries.size(), 255u);  // "old" swept at 256
  EXPECT_TRUE(resolver->peek_intent("o", "young"));
}

TEST(SupersessionChain, StopsAtTwentyLinksAndVisitsEachIdOnce) {
  std::map<std::string, CachedDecision> fetched;
  for (int i = 0; i < 25; ++i) {
    fetched["d" + std::to_string(i)] = CachedDecision{"s", "t", {"d" + std::to_string(i + 1)}};
  }
  std::set<std::string> tried;
  for (const auto& [id, d] : fetched) tried.insert(id);
  auto chain = assemble_chain({"d0"}, fetched, tried);
  ASSERT_EQ(chain.links.size(), 20u);
  EXPECT_EQ(chain.links.back().depth, 20u);
  // The links are d0 to d19. Only d20, the next id in line, counts as older, not the whole rest up
  // to d25.
  EXPECT_EQ(chain.older_count, 1u);

  // The two decisions name each other; without the check for visited ids the walk would go round
  // until the link limit.
  std::map<std::string, CachedDecision> loop{{"a", {"A", "t", {"b"}}}, {"b", {"B", "t", {"a", "c"}}}};
  chain = assemble_chain({"a"}, loop, {"a", "b"});
  EXPECT_EQ(chain.links.size(), 2u);
  EXPECT_EQ(chain.older_count, 1u);  // "c" was never tried
}

}  // namespace
