// Tests of the cloud client: headers, errors, challenges, token state, time limits.
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "cloud_fixture.hpp"
#include "kit/env.hpp"
#include "quorrel/config.hpp"
#include "support/time.hpp"

namespace cloud_test {
namespace {

using quorrel::services::api::AuthEvent;
using quorrel::services::api::AuthCommit;

// A challenge names an origin and the commits asked about. This one is read as origin team/app
// with two commits: Prefix "abc123" and Legacy "main" with number 7.
constexpr const char* kChallengeLink =
    R"(<team/app>; rel="origin", <abc123  main 7>; rel="authCommits")";

// Nothing signs in here, so each kind of call must fail on its own check before the network is
// reached; the empty request list at the end proves it.
TEST_F(CloudTest, SignedOutCallsFailWithoutSending) {
  EXPECT_EQ(api->make_authenticated_request("GET", "/intents?origin=a").error().message(), "Not authenticated");
  EXPECT_EQ(api->make_authenticated_text_request("GET", "/files/x").error().message(), "Not authenticated");
  EXPECT_EQ(api->send_graph_delta({{"origin", "a"}}).error().message(), "Not authenticated");
  EXPECT_FALSE(api->ensure_fresh_token().has_value());
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudTest, EveryRequestCarriesTheClientHeadersAndTheBearerToken) {
  sign_in();
  // Routes on the test server include the /v2 prefix, while callers of the client leave it out
  // because it belongs to the base address.
  cloud.on("POST", "/v2/intents", kit::Reply::json(200, {{"ok", true}}));
  cloud.on("GET", "/v2/files/a", kit::Reply{200, "plain text"});

  auto json_reply = api->make_authenticated_request("POST", "/intents", nlohmann::json{{"title", "x"}});
  ASSERT_TRUE(json_reply.ok()) << json_reply.error().message();
  EXPECT_EQ(*json_reply, (nlohmann::json{{"ok", true}}));
  auto text_reply = api->make_authenticated_text_request("GET", "/files/a");
  ASSERT_TRUE(text_reply.ok());
  EXPECT_EQ(*text_reply, "plain text");

  auto requests = cloud.requests();
  // Fatal, since requests[0] is read below and the loop would pass without checking anything if
  // the list were empty.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.header("X-Velk-OS"), "linux");
    EXPECT_EQ(r.header("X-Velk-Version"), "5.5.0");  // the version the product ships
    EXPECT_EQ(r.header("Authorization"), "Bearer access-1");
  }
  EXPECT_EQ(requests[0].json(), (nlohmann::json{{"title", "x"}}));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(CloudTest, ReplyStatusesAndBodiesBecomeValuesOrErrors) {
  sign_in();
  struct Case {
    kit::Reply reply;
    std::string json_result;  // error text, or the dumped value
    std::string text_result;
  };
  // The two calls differ only on success: the JSON call needs a body that parses, so an empty 204
  // is an error for it, while the text call returns the empty string. On a failing status both
  // give the same text, with the body kept as it came, line break included.
  const std::vector<Case> cases = {
      {kit::Reply{200, R"({"a":1})"}, R"({"a":1})", R"({"a":1})"},
      {kit::Reply{204, ""}, "error decoding response body", ""},
      {kit::Reply{200, "not json"}, "error decoding response body", "not json"},
      {kit::Reply{404, ""}, "API request failed (404): ", "API request failed (404): "},
      {kit::Reply{500, "boom\nline 2"}, "API request failed (500): boom\nline 2",
       "API request failed (500): boom\nline 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_result);
    // Registering the route again replaces the reply of the case before, and the same reply then
    // serves both calls.
    cloud.on("GET", "/v2/thing", c.reply);
    auto j = api->make_authenticated_request("GET", "/thing");
    EXPECT_EQ(j.ok() ? j->dump() : j.error().message(), c.json_result);
    auto t = api->make_authenticated_text_request("GET", "/thing");
    EXPECT_EQ(t.ok() ? *t : t.error().message(), c.text_result);
  }
  // Neither the failing statuses in the table nor the undecodable bodies may cause a token
  // refresh.
  EXPECT_EQ(refresh_count(), 0u);
}

TEST_F(CloudTest, PathIsAppendedUnchangedAndBadMethodsSendNothing) {
  sign_in();
  cloud.set_default(kit::Reply::json(200, {{"hit", true}}));
  // The path is joined to the base address by plain concatenation, so "intents" without its slash
  // becomes "/v2intents". Callers must bring the leading slash themselves.
  ASSERT_TRUE(api->make_authenticated_request("GET", "intents").ok());
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].target, "/v2intents");

  // A space is not allowed in an HTTP method, so this call fails before sending and the request
  // count stays at 1.
  auto bad = api->make_authenticated_request("GE T", "/intents");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(CloudTest, ChallengeReplyIsKeptWhenNoAuthorizerIsInstalled) {
  sign_in();
  // A challenge is a 202 reply with the Link header. With nobody to answer it, the body is
  // returned as an ordinary result and the call is not repeated.
  cloud.on("GET", "/v2/intents",
           kit::Reply{202, R"({"pending":true})", {{"Link", kChallengeLink}}});
  auto reply = api->make_authenticated_request("GET", "/intents?origin=team%2Fapp");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, (nlohmann::json{{"pending", true}}));
  EXPECT_EQ(cloud.requests().size(), 1u);

  // The single attempt hands the challenge back to its caller.
  auto attempt = api->try_authenticated_request("GET", "/intents", std::nullopt);
  ASSERT_TRUE(attempt.ok());
  // Fatal, because the lines below read through the optional.
  ASSERT_TRUE(attempt->challenge.has_value());
  EXPECT_EQ(attempt->challenge->origin, "team/app");
  EXPECT_EQ(attempt->challenge->commits,
            (std::vector<AuthCommit>{{AuthCommit::Prefix{"abc123"}}, {AuthCommit::Legacy{"main", 7}}}));
}

TEST_F(CloudTest, InstalledAuthorizerDecidesWhetherTheCallIsRepeated) {
  sign_in();
  for (bool authorized : {false, true}) {
    SCOPED_TRACE(authorized);
    // The replies are served in order: the challenge first, then the real answer. When
    // authorization is refused only the first is used, so the result is step 1; when it is granted
    // the repeated call gets step 2. Registering them on each pass starts the sequence again.
    cloud.on("POST", "/v2/intents",
             std::vector<kit::Reply>{kit::Reply{202, R"({"step":1})", {{"Link", kChallengeLink}}},
                                     kit::Reply::json(200, {{"step", 2}})});
    std::atomic<int> calls{0};
    // The callback captures `calls` and `authorized` by reference, so it is installed again on
    // each pass, when both are new.
    api->set_swarm_auth_callback([&](const std::string& origin, const std::vector<AuthCommit>& commits) {
      ++calls;
      EXPECT_EQ(origin, "team/app");
      EXPECT_EQ(commits.size(), 2u);
      std::promise<bool> p;
      // The value is set before the future is returned, so the client's wait ends at once. The
      // result outlives the local promise because the future shares its state.
      p.set_value(authorized);
      return p.get_future();
    });
    // The server keeps the requests of both passes, so only the difference belongs to this one.
    const auto before = cloud.requests_for("POST", "/v2/intents").size();
    auto reply = api->make_authenticated_request("POST", "/intents", nlohmann::json{{"origin", "team/app"}});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ((*reply)["step"], authorized ? 2 : 1);
    EXPECT_EQ(cloud.requests_for("POST", "/v2/intents").size() - before, authorized ? 2u : 1u);
  }
}

// These paths are part of answering a challenge, so a challenge in their own reply must not start
// another round. The callback would say yes, so zero calls and a single request show that the step
// was skipped and not merely refused.
TEST_F(CloudTest, SwarmAuthPathsSkipTheChallengeStep) {
  sign_in();
  std::atomic<int> calls{0};
  api->set_swarm_auth_callback([&](const std::string&, const std::vector<AuthCommit>&) {
    ++calls;
    std::promise<bool> p;
    p.set_value(true);
    return p.get_future();
  });
  cloud.on("POST", "/v2/repos/swarm-auth/answer",
           kit::Reply{202, R"({"step":1})", {{"Link", kChallengeLink}}});
  auto reply = api->make_authenticated_request("POST", "/repos/swarm-auth/answer", nlohmann::json::object());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(cloud.requests().size(), 1u);
}

// ---- errors and token state ---------------------------------------------------------------------

// A refused call keeps its text and carries its status and kind; the cloud service's
// "Please authenticate" is a sign-in refusal whatever status it comes with.
TEST_F(CloudTest, CloudFailuresCarryTheirStatusAndKind) {
  using support::ErrorKind;
  struct Case {
    kit::Reply refusal;
    ErrorKind kind;
  };
  // The last case shows that the body can outweigh the status: a 500 saying "Please authenticate"
  // gets the kind unauthorized, yet http_status() still reports 500.
  const std::vector<Case> cases = {
      {kit::Reply{404, "no such route"}, ErrorKind::not_found},
      {kit::Reply{409, R"({"code":"INTENT_CONFLICT"})"}, ErrorKind::conflict},
      {kit::Reply{503, "down"}, ErrorKind::unavailable},
      {kit::Reply{401, "still no"}, ErrorKind::unauthorized},
      {kit::Reply{500, R"({"message":"Please authenticate"})"}, ErrorKind::unauthorized},
  };
  // Refreshing is set up to succeed, so an error seen below comes from the data route and not from
  // a failed refresh.
  cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply::json(200, auth_reply("access-2", "refresh-2")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.body);
    // Signing in for each case restores the tokens, whatever the refusal before it did to them.
    sign_in();
    cloud.on("GET", "/v2/data", c.refusal);
    auto reply = api->make_authenticated_request("GET", "/data");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(),
              "API request failed (" + std::to_string(c.refusal.status) + "): " + c.refusal.body);
    EXPECT_EQ(reply.error().http_status(), c.refusal.status);
    EXPECT_EQ(reply.error().kind(), c.kind);
  }

  // Without tokens there is no reply to take a status from, so the kind is still unauthorized but
  // http_status() is empty.
  api->clear_auth();
  auto signed_out = api->make_authenticated_request("GET", "/data");
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().message(), "Not authenticated");
  EXPECT_EQ(signed_out.error().kind(), ErrorKind::unauthorized);
  EXPECT_EQ(signed_out.error().http_status(), std::nullopt);
}

TEST(TokenExpiry, LessThanFiveMinutesLeftOrUnreadableCountsAsExpired) {
  // Whole milliseconds, as precise as the written expiry times.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(Clock::now());
  struct Case {
    std::string expires;
    bool expired;
  };
  // The limit itself still counts as valid: 300 s left is not expired, 299.5 s is. An offset is
  // accepted, but a date without a time is unreadable and so counts as expired.
  const std::vector<Case> cases = {
      {support::time::rfc3339(now + std::chrono::seconds(301)), false},
      {support::time::rfc3339(now + std::chrono::seconds(300)), false},
      {support::time::rfc3339(now + std::chrono::milliseconds(299500)), true},
      {support::time::rfc3339(now - std::chrono::hours(1)), true},
      {"2030-01-01T00:00:00+02:00", false},
      {"", true},
      {"tomorrow", true},
      {"2030-01-01", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    TokenInfo info;
    info.token = "t";
    info.expires = c.expires;
    // The same `now` that built the table is passed in, so time spent running the test cannot move
    // a case over the limit.
    EXPECT_EQ(ApiService::is_token_expired(info, now), c.expired);
  }
}

TEST_F(CloudTest, SignedInNeedsBothTokensAndUser) {
  // Sets the tokens but no user: they can be read back, yet that alone does not count as signed
  // in.
  api->auth_state()->with([](quorrel::services::api::AuthState& s) {
    s.tokens = auth_response("a", "r").tokens;
  });
  EXPECT_FALSE(api->is_authenticated());
  EXPECT_TRUE(api->get_tokens().has_value());
}

// A reply too big to keep and one too slow to wait for both end in an error that says so,
// and the next call goes through.
TEST_F(CloudTest, HugeOrSlowRepliesFailClearlyAndLaterCallsStillWork) {
  kit::ScopedEnv env;
  env.set("VELK_HTTP_MAX_REPLY_BYTES", "4096");
  // Long enough for the quick calls on a slow machine (a sanitizer build under load).
  env.set("VELK_API_TIMEOUT_MS", "2000");
  // The client is made again after the variables are set, so limits read at construction are the
  // new ones, and the sign-in must follow because it applies to this new client.
  api = make_api();
  sign_in();
  // A valid JSON string of 5002 bytes with its quotes, so the only thing wrong with it is being
  // over the 4096 byte cap.
  cloud.on("GET", "/v2/huge", kit::Reply{200, "\"" + std::string(5000, 'x') + "\""});
  // Held back far past the limit; the server's stop at the end cuts the wait short.
  cloud.on("GET", "/v2/slow", kit::Reply{200, "{}", {}, std::chrono::minutes(5)});
  cloud.on("GET", "/v2/fine", kit::Reply::json(200, {{"ok", true}}));

  auto huge = api->make_authenticated_request("GET", "/huge");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "error reading reply from url (" + base() +
                                        "/huge): the reply is larger than the cap of 4096 bytes "
                                        "(VELK_HTTP_MAX_REPLY_BYTES)");
  // Shows that the abandoned reply leaves nothing behind that could spoil the next call.
  EXPECT_EQ(*api->make_authenticated_request("GET", "/fine"), (nlohmann::json{{"ok", true}}));

  auto slow = api->make_authenticated_text_request("GET", "/slow");
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().message().find("timed out: no whole reply within 2 s"), std::string::npos)
      << slow.error().message();
  EXPECT_EQ(*api->make_authenticated_request("GET", "/fine"), (nlohmann::json{{"ok", true}}));
  // Failures of size or time say nothing about the tokens, so they must not sign the user out.
  EXPECT_TRUE(api->is_authenticated());
}

TEST(CloudCallTimeout, ComesFromTheEnvironment) {
  using quorrel::config::api_call_timeout;
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds want;
  };
  // Under the page's 45 s wait for an answer.
  const std::chrono::milliseconds fallback(40'000);
  // Only a whole positive number of milliseconds is taken. Zero, an empty value, a negative
  // number, a unit suffix and a number too large for 64 bits all give the fallback instead of an
  // error.
  const Case cases[] = {
      {std::nullopt, fallback},   {"2500", std::chrono::milliseconds(2500)},
      {"0", fallback},            {"", fallback},
      {"-5", fallback},           {"5s", fallback},
      {"99999999999999999999", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    kit::ScopedEnv env;
    if (c.value) {
      env.set("VELK_API_TIMEOUT_MS", *c.value);
    } else {
      // Removes a value that may come from the environment the tests are run in, so the unset case
      // is really unset.
      env.unset("VELK_API_TIMEOUT_MS");
    }
    // The variable is read on every call, which is why each case sees its own value within one
    // process.
    EXPECT_EQ(api_call_timeout(), c.want);
  }
}

// A path holding a dot segment never leaves the engine: the client refuses it before sending,
// so no id can fold a call into its parent.
TEST_F(CloudTest, PathsHoldingDotSegmentsAreRefusedBeforeSending) {
  sign_in();
  // Every request would succeed, so a path that slipped through would make the call ok and fail
  // the check below.
  cloud.set_default(kit::Reply::json(200, {{"hit", true}}));
  // Covers a dot segment at the end, in the middle, and both kinds in one path.
  for (const std::string path : {"/features/..", "/features/.", "/features/../x", "/a/./b/../c"}) {
    auto sent = api->make_authenticated_request("DELETE", path);
    ASSERT_FALSE(sent.ok()) << path;
    EXPECT_NE(sent.error().message().find("it holds a dot segment"), std::string::npos) << sent.error().message();
  }
  EXPECT_TRUE(cloud.requests().empty());
  // Encoded dots are no dot segment: they go out as written.
  ASSERT_TRUE(api->make_authenticated_request("DELETE", "/features/%2E%2E").ok());
  ASSERT_EQ(cloud.requests().size(), 1u);
  // The target still holds %2E%2E, so the client neither decodes the path nor encodes it a second
  // time.
  EXPECT_EQ(cloud.requests()[0].target, "/v2/features/%2E%2E");
}

}  // namespace
}  // namespace cloud_test
