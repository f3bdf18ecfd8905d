// Tests of typed cloud calls: percent-encoding, fallbacks, intent paging, categorize, graph delta.
#include "cloud_fixture.hpp"

namespace cloud_test {
namespace {

using nlohmann::json;

// Drives the typed `api` calls against a scripted `cloud`: a test registers replies by method and
// path, makes the call, then compares both the typed result and the recorded requests. Registering
// the same method and path again replaces the earlier reply, while the request record keeps
// growing, so later checks look at `back()` or count from a saved size. Signing in during set-up
// gives the calls the token `access-1`, which the graph delta test expects in its header.
class TypedCallsTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
  }
};

// Serves `total` intents, honouring limit and offset.
kit::Handler paged_intents(int total) {
  // Ids equal positions, so a listing can be checked by its last id. With a total of 250 and
  // offset 200 the loop yields 200 to 249; an offset at or past the total yields an empty page.
  // `std::stoi` throws if a request lacks either parameter.
  return [total](const kit::Request& r) {
    const int limit = std::stoi(r.param("limit"));
    const int offset = std::stoi(r.param("offset"));
    json page = json::array();
    for (int i = offset; i < std::min(total, offset + limit); ++i) page.push_back({{"_id", i}});
    return kit::Reply::json(200, {{"intents", page}});
  };
}

TEST_F(TypedCallsTest, OriginsAndIdsArePercentEncoded) {
  // Matched by prefix because the rest of the path is what the test examines.
  cloud.on_prefix("GET", "/v2/intents/", kit::Reply::json(200, {{"intent", {{"title", "t"}}}}));
  auto intent = api->get_intent("id/../x", "git@host:team/my app.git");
  ASSERT_TRUE(intent.ok()) << intent.error().message();
  EXPECT_EQ(*intent, (json{{"title", "t"}}));
  ASSERT_EQ(cloud.requests().size(), 1u);
  // The slashes inside the id become `%2F`, so it stays a single path segment and its dots cannot
  // climb out of `/v2/intents/`. A space becomes `%20`, not `+`.
  EXPECT_EQ(cloud.requests()[0].target,
            "/v2/intents/id%2F..%2Fx?origin=git%40host%3Ateam%2Fmy%20app.git&lang=en");
}

TEST_F(TypedCallsTest, MissingReplyMembersFallBack) {
  cloud.on_prefix("GET", "/v2/intents/", kit::Reply::json(200, json::object()));
  cloud.on("GET", "/v2/features", kit::Reply::json(200, {{"features", "nope"}}));
  cloud.on("GET", "/v2/repos/lock", kit::Reply::json(200, {{"locks", nullptr}}));
  // A missing intent still counts as success and reads as JSON null; a string or null where a list
  // belongs reads as an empty list.
  EXPECT_TRUE(api->get_intent("i1", "o")->is_null());
  EXPECT_TRUE(api->list_features("o")->empty());
  EXPECT_TRUE(api->list_active_locks("o")->empty());

  cloud.on("GET", "/v2/repos/lock", kit::Reply::json(200, {{"locks", {{{"file", "a"}}, {{"file", "b"}}}}}));
  auto locks = api->list_active_locks("host:team/app");
  ASSERT_TRUE(locks.ok());
  EXPECT_EQ(locks->size(), 2u);
  // Unlike the intent calls, this one sends no `lang`.
  EXPECT_EQ(cloud.requests_for("GET", "/v2/repos/lock").back().target, "/v2/repos/lock?origin=host%3Ateam%2Fapp");
}

TEST_F(TypedCallsTest, IntentListingPagesByHundred) {
  struct Case {
    int total;
    // Offsets of the requests expected, in order. Only a page shorter than 100 ends the listing:
    // 99 intents take one request, while 200 fill two pages exactly and need a third, empty one to
    // show the end.
    std::vector<std::string> offsets;
  };
  const std::vector<Case> cases = {
      {0, {"0"}},
      {99, {"0"}},
      {200, {"0", "100", "200"}},
      {250, {"0", "100", "200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    cloud.on("GET", "/v2/intents", paged_intents(c.total));
    // Requests from earlier cases stay recorded, so this case's own start at index `before`.
    const auto before = cloud.requests_for("GET", "/v2/intents").size();
    auto all = api->list_intents("o");
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), static_cast<std::size_t>(c.total));
    // An empty listing has no last element to read.
    if (c.total > 0) {
      EXPECT_EQ(all->back(), (json{{"_id", c.total - 1}}));
    }
    auto sent = cloud.requests_for("GET", "/v2/intents");
    ASSERT_EQ(sent.size() - before, c.offsets.size());
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(sent[before + i].param("offset"), c.offsets[i]);
      EXPECT_EQ(sent[before + i].param("limit"), "100");
      EXPECT_EQ(sent[before + i].param("lang"), "en");
    }
  }
}

TEST_F(TypedCallsTest, IntentListingStopsOnARepeatedPageAndFailsWhole) {
  // A service that ignores the offset answers the same full page forever.
  cloud.on("GET", "/v2/intents", [](const kit::Request&) {
    json page = json::array();
    for (int i = 0; i < 100; ++i) page.push_back({{"_id", i}});
    return kit::Reply::json(200, {{"intents", page}});
  });
  auto all = api->list_intents("o");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 100u);
  // The second request, at offset 100, brings the same page again; its intents are not added and
  // no third request follows.
  EXPECT_EQ(cloud.requests_for("GET", "/v2/intents").size(), 2u);

  // A failing page discards what was read before it.
  cloud.on("GET", "/v2/intents", [](const kit::Request& r) {
    // Offset 0 succeeds and offset 100 fails, so 100 intents were already read when the error
    // arrives. Its message carries both the status and the reply body.
    if (r.param("offset") == "100") return kit::Reply{500, "later"};
    json page = json::array();
    for (int i = 0; i < 100; ++i) page.push_back({{"_id", i}});
    return kit::Reply::json(200, {{"intents", page}});
  });
  auto failed = api->list_intents("o");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "API request failed (500): later");
}

TEST_F(TypedCallsTest, CategorizeSendsPairsInOrderAndReadsTheCount) {
  struct Case {
    json reply;
    std::uint64_t expected;
  };
  // Only a non-negative whole number counts. Text, a negative, a fraction or a missing member
  // gives 0, and the call still succeeds.
  const std::vector<Case> cases = {
      {{{"updated", 3}}, 3}, {{{"updated", "3"}}, 0}, {{{"updated", -1}}, 0},
      {{{"updated", 2.5}}, 0}, {json::object(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    cloud.on("POST", "/v2/features/categorize", kit::Reply::json(200, c.reply));
    auto n = api->categorize_features("host:team/app", {{"f2", "UI"}, {"f1", "Data"}});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.expected);
  }
  // The pairs go out as a JSON array, whose comparison is ordered: `f2` must stay ahead of `f1` as
  // passed in.
  auto sent = cloud.requests_for("POST", "/v2/features/categorize").back();
  EXPECT_EQ(sent.json(), (json{{"origin", "host:team/app"},
                               {"categories", {{{"id", "f2"}, {"category", "UI"}}, {{"id", "f1"}, {"category", "Data"}}}}}));
}

TEST_F(TypedCallsTest, GraphDeltaReturnsTheStatusRefreshingOnceOnARefusedToken) {
  const json payload = {{"origin", "o"}, {"commits", json::array()}};
  // A 409 is an answer the caller acts on, so it comes back as a status and body pair, not as an
  // error.
  cloud.on("POST", "/v2/repos/graph-delta", kit::Reply::json(409, {{"needFull", true}}));
  auto conflict = api->send_graph_delta(payload);
  ASSERT_TRUE(conflict.ok()) << conflict.error().message();
  EXPECT_EQ(conflict->first, 409);
  EXPECT_EQ(conflict->second, (json{{"needFull", true}}));
  auto sent = cloud.requests_for("POST", "/v2/repos/graph-delta").back();
  EXPECT_EQ(sent.json(), payload);
  EXPECT_EQ(sent.header("Authorization"), "Bearer access-1");

  // A token still refused after one refresh: the status comes back, no second refresh.
  cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply::json(200, auth_reply("access-2", "refresh-2")));
  // Each send is refused: the first with `access-1`, then the retry with `access-2` after the
  // refresh. The second 401 is handed back as a normal result.
  cloud.on("POST", "/v2/repos/graph-delta", kit::Reply{401, R"({"message":"expired"})"});
  auto refused = api->send_graph_delta(payload);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->first, 401);
  EXPECT_EQ(refresh_count(), 1u);
  EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/graph-delta").back().header("Authorization"), "Bearer access-2");

  // Here the call fails outright, whereas the 409 and 401 above, with JSON bodies, returned their
  // status.
  cloud.on("POST", "/v2/repos/graph-delta", kit::Reply{502, "<html>bad gateway</html>"});
  EXPECT_FALSE(api->send_graph_delta(payload).ok());
}

}  // namespace
}  // namespace cloud_test
