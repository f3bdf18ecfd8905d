// Tests of the cloud client's token refresh: after a refusal, shared by its waiters, before a
// call and in the background.
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "cloud_fixture.hpp"
#include "kit/gate.hpp"

namespace cloud_test {
namespace {

TEST_F(CloudTest, AuthenticationRefusalRefreshesOnceAndRepeatsOnce) {
  struct Case {
    kit::Reply refusal;
    bool refreshes;
  };
  const std::vector<Case> cases = {
      {kit::Reply{401, R"({"message":"expired"})"}, true},
      {kit::Reply{403, R"({"message":"Please authenticate"})"}, true},
      // A number that merely contains 401 is no authentication refusal.
      {kit::Reply{500, R"({"code":4015})"}, false},
      {kit::Reply{404, "no such route"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.body);
    sign_in();
    cloud.on("GET", "/v2/data", std::vector<kit::Reply>{c.refusal, kit::Reply::json(200, {{"ok", 1}})});
    cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply::json(200, auth_reply("access-2", "refresh-2")));
    const auto refreshes_before = refresh_count();

    auto reply = api->make_authenticated_request("GET", "/data");
    if (c.refreshes) {
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(refresh_count() - refreshes_before, 1u);
      auto sent = cloud.requests_for("GET", "/v2/data");
      EXPECT_EQ(sent.back().header("Authorization"), "Bearer access-2");
      // The refresh sends the refresh token, no bearer token, and its result is stored.
      auto refresh = cloud.requests_for("POST", "/v2/auth/refresh-tokens").back();
      EXPECT_EQ(refresh.json(), (nlohmann::json{{"refreshToken", "refresh-1"}}));
      EXPECT_FALSE(refresh.has_header("Authorization"));
      EXPECT_EQ(stored()["auth"]["tokens"]["access"]["token"], "access-2");
      EXPECT_TRUE(api->tokens_changed());
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().message(), "API request failed (" + std::to_string(c.refusal.status) +
                                             "): " + c.refusal.body);
      EXPECT_EQ(refresh_count(), refreshes_before);
    }
  }
}

TEST_F(CloudTest, SecondRefusalAfterRefreshIsReturnedWithoutSigningOut) {
  sign_in();
  cloud.on("GET", "/v2/data", kit::Reply{401, "still no"});
  cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply::json(200, auth_reply("access-2", "refresh-2")));
  auto reply = api->make_authenticated_request("GET", "/data");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "API request failed (401): still no");
  EXPECT_EQ(refresh_count(), 1u);
  EXPECT_EQ(cloud.requests_for("GET", "/v2/data").size(), 2u);
  EXPECT_TRUE(api->is_authenticated());
}

TEST_F(CloudTest, RefreshOutcomeDecidesOnTheStatusWhetherTheUserStaysSignedIn) {
  struct Case {
    kit::Reply refresh;
    bool signs_out;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kit::Reply{503, "maintenance"}, false,
       "Token refresh failed (network): NETWORK_ERROR: refresh answered (503): maintenance"},
      {kit::Reply{429, "slow down"}, false,
       "Token refresh failed (network): NETWORK_ERROR: refresh answered (429): slow down"},
      {kit::Reply{200, R"({"user":{"_id":"u1","email":"a@b"}})"}, false,
       "Token refresh failed (network): NETWORK_ERROR: error decoding response body: missing field `tokens`"},
      {kit::Reply{401, "revoked"}, true, "AUTH_EXPIRED: AUTH_REJECTED: 401 revoked"},
      {kit::Reply{403, "banned"}, true, "AUTH_EXPIRED: AUTH_REJECTED: 403 banned"},
      {kit::Reply{400, "bad token"}, true, "AUTH_EXPIRED: AUTH_REJECTED: 400 bad token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    sign_in();
    ASSERT_TRUE(api->save_auth().ok());
    auto events = api->subscribe_auth_events();
    cloud.on("GET", "/v2/data", kit::Reply{401, "expired"});
    cloud.on("POST", "/v2/auth/refresh-tokens", c.refresh);

    auto reply = api->make_authenticated_request("GET", "/data");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), c.error);
    EXPECT_EQ(api->is_authenticated(), !c.signs_out);
    auto event = events.try_recv();
    EXPECT_EQ(event.ok(), c.signs_out);
    if (c.signs_out) {
      EXPECT_FALSE(api->get_tokens().has_value());
      EXPECT_FALSE(stored().contains("auth"));
    } else {
      EXPECT_EQ(api->get_tokens()->access.token, "access-1");
      EXPECT_EQ(stored()["auth"]["tokens"]["access"]["token"], "access-1");
    }
  }
}

TEST_F(CloudTest, RefreshWithoutReplyKeepsTheUserSignedIn) {
  // Nothing listens on port 1: the refresh gets no reply at all.
  auto offline = ApiService::create(store, [&] {
    auto o = options();
    o.base_url = "http://127.0.0.1:1/v2";
    return o;
  }());
  offline->set_auth(auth_response("access-1", "refresh-1", std::chrono::seconds(10)));
  auto status = offline->refresh_token();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message().rfind("NETWORK_ERROR: ", 0), 0u) << status.error().message();

  auto tokens = offline->ensure_fresh_token();
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->access.token, "access-1");
  EXPECT_TRUE(offline->is_authenticated());
}

TEST_F(CloudTest, RefreshKeepsTheHeldUser) {
  sign_in();
  cloud.on("POST", "/v2/auth/refresh-tokens",
           kit::Reply::json(200, auth_reply("access-2", "refresh-2", std::chrono::hours(1), "other@example.com")));
  ASSERT_TRUE(api->refresh_token().ok());
  EXPECT_EQ(api->get_tokens()->access.token, "access-2");
  EXPECT_EQ(api->get_tokens()->refresh.token, "refresh-2");
  EXPECT_EQ(api->get_user()->email, "ana@example.com");
}

TEST_F(CloudTest, ConcurrentRefusalsShareOneRefresh) {
  constexpr int kCalls = 4;
  sign_in();
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Hold every first attempt until all have been sent with the old token.
  cloud.on("GET", "/v2/data", [&](const kit::Request& r) {
    if (r.header("Authorization") == "Bearer access-2") return kit::Reply::json(200, {{"ok", true}});
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= kCalls; });
    return kit::Reply{401, "expired"};
  });
  auto refreshed = auth_reply("access-2", "refresh-2");
  cloud.on("POST", "/v2/auth/refresh-tokens", [&](const kit::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return kit::Reply::json(200, refreshed);
  });

  std::vector<std::future<bool>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return api->make_authenticated_request("GET", "/data").ok(); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(refresh_count(), 1u);
}

TEST_F(CloudTest, RejectedRefreshSharedByManyCallersSignsOutOnce) {
  constexpr int kCalls = 3;
  sign_in();
  auto events = api->subscribe_auth_events();
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  cloud.on("GET", "/v2/data", [&](const kit::Request&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= kCalls; });
    return kit::Reply{401, "expired"};
  });
  cloud.on("POST", "/v2/auth/refresh-tokens", [&](const kit::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return kit::Reply{401, "revoked"};
  });
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto r = api->make_authenticated_request("GET", "/data");
      return r.ok() ? std::string("ok") : r.error().message();
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), "AUTH_EXPIRED: AUTH_REJECTED: 401 revoked");
  EXPECT_EQ(refresh_count(), 1u);
  EXPECT_TRUE(events.try_recv().ok());
  EXPECT_TRUE(events.try_recv().is(support::RecvError::empty));
}

TEST_F(CloudTest, ExpiringTokenStartsOneBackgroundRefreshAtATime) {
  sign_in(std::chrono::seconds(200));
  cloud.on("GET", "/v2/data", kit::Reply::json(200, {{"ok", true}}));
  cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply::json(200, auth_reply("access-2", "refresh-2")));

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(api->make_authenticated_request("GET", "/data").ok());
  // The calls went on with the current token and did not wait.
  for (const auto& r : cloud.requests_for("GET", "/v2/data")) EXPECT_EQ(r.header("Authorization"), "Bearer access-1");
  EXPECT_TRUE(api->refresh_in_progress());
  EXPECT_EQ(run_background(), 1u);
  EXPECT_FALSE(api->refresh_in_progress());
  EXPECT_EQ(refresh_count(), 1u);
  EXPECT_EQ(api->get_tokens()->access.token, "access-2");
  EXPECT_EQ(stored()["auth"]["tokens"]["access"]["token"], "access-2");

  // The fresh token lasts an hour: nothing more starts.
  ASSERT_TRUE(api->make_authenticated_request("GET", "/data").ok());
  EXPECT_EQ(run_background(), 0u);
}

TEST_F(CloudTest, FailedOrDroppedBackgroundRefreshNeverSignsOutAndFreesTheSlot) {
  sign_in(std::chrono::seconds(200));
  auto events = api->subscribe_auth_events();
  cloud.on("GET", "/v2/data", kit::Reply::json(200, {{"ok", true}}));
  cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply{401, "revoked"});

  ASSERT_TRUE(api->make_authenticated_request("GET", "/data").ok());
  EXPECT_EQ(run_background(), 1u);
  EXPECT_TRUE(api->is_authenticated());
  EXPECT_FALSE(api->refresh_in_progress());
  EXPECT_TRUE(events.try_recv().is(support::RecvError::empty));

  // A task dropped before it ran releases the slot as well.
  ASSERT_TRUE(api->make_authenticated_request("GET", "/data").ok());
  EXPECT_TRUE(api->refresh_in_progress());
  {
    std::lock_guard lock(background_mu);
    background.clear();
  }
  EXPECT_FALSE(api->refresh_in_progress());
}

TEST_F(CloudTest, TextRoadStartsNoBackgroundRefresh) {
  sign_in(std::chrono::seconds(100));
  cloud.on("GET", "/v2/files/a", kit::Reply{200, "x"});
  ASSERT_TRUE(api->make_authenticated_text_request("GET", "/files/a").ok());
  EXPECT_FALSE(api->refresh_in_progress());
  EXPECT_EQ(run_background(), 0u);
}

TEST_F(CloudTest, EnsureFreshTokenRefreshesOnlyExpiringTokens) {
  sign_in();
  cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply::json(200, auth_reply("access-2", "refresh-2")));
  EXPECT_EQ(api->ensure_fresh_token()->access.token, "access-1");
  EXPECT_EQ(refresh_count(), 0u);

  sign_in(std::chrono::seconds(60));
  EXPECT_EQ(api->ensure_fresh_token()->access.token, "access-2");
  EXPECT_EQ(stored()["auth"]["tokens"]["access"]["token"], "access-2");

  sign_in(std::chrono::seconds(60));
  cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply{401, "revoked"});
  auto events = api->subscribe_auth_events();
  EXPECT_FALSE(api->ensure_fresh_token().has_value());
  EXPECT_FALSE(api->is_authenticated());
  EXPECT_TRUE(events.try_recv().ok());
}

// A refresh answered after the sign-in it was asked for has been replaced (by another user,
// or by the same user signing in anew) leaves the held sign-in and its saved form alone, on
// every road a refresh takes.
TEST_F(CloudTest, ARefreshAnsweredForAReplacedSignInChangesNothing) {
  struct Road {
    const char* name;
    std::chrono::seconds access_life;
    std::function<void()> run;
  };
  const std::vector<Road> roads = {
      {"after a refusal", std::chrono::hours(1), [&] { (void)api->make_authenticated_request("GET", "/data"); }},
      {"before a call", std::chrono::seconds(60), [&] { (void)api->ensure_fresh_token(); }},
      {"in the background", std::chrono::seconds(60), [&] { EXPECT_EQ(run_background(), 1u); }},
  };
  struct Next {
    const char* name;
    std::string id;
    std::string access;
  };
  const std::vector<Next> nexts = {{"another user signs in", "bo", "access-bo"},
                                   {"the same user signs in anew", "u1", "access-3"}};
  cloud.on("GET", "/v2/data", [](const kit::Request& r) {
    return r.header("Authorization") == "Bearer access-1" ? kit::Reply{401, "expired"} : kit::Reply::json(200, {{"ok", 1}});
  });
  cloud.on("GET", "/v2/ok", kit::Reply::json(200, {{"ok", 1}}));

  for (const auto& road : roads) {
    for (const bool granted : {true, false}) {
      for (const auto& next : nexts) {
        SCOPED_TRACE(std::string(road.name) + (granted ? ", granted, " : ", refused, ") + next.name);
        sign_in(road.access_life);
        ASSERT_TRUE(api->save_auth().ok());
        auto events = api->subscribe_auth_events();
        kit::Gate gate;
        const kit::Reply answer = granted ? kit::Reply::json(200, auth_reply("access-2", "refresh-2")) : kit::Reply{401, "revoked"};
        cloud.on("POST", "/v2/auth/refresh-tokens", [&gate, answer](const kit::Request&) {
          gate.wait();
          return answer;
        });
        // The background refresh starts with a call made while the token is about to expire.
        ASSERT_TRUE(api->make_authenticated_request("GET", "/ok").ok());
        if (std::string(road.name) != "in the background") {
          std::lock_guard lock(background_mu);
          background.clear();
        }

        auto running = std::async(std::launch::async, road.run);
        ASSERT_TRUE(gate.await_reached());
        nlohmann::json reply = auth_reply(next.access, next.access + "-refresh");
        reply["user"]["_id"] = next.id;
        api->set_auth(*AuthResponse::from_json(reply));
        ASSERT_TRUE(api->save_auth().ok());
        gate.open();
        running.get();

        EXPECT_EQ(api->get_user()->id, next.id);
        EXPECT_EQ(api->get_tokens().has_value() ? api->get_tokens()->access.token : "none", next.access);
        EXPECT_EQ(stored()["auth"]["tokens"]["access"]["token"], next.access);
        EXPECT_TRUE(events.try_recv().is(support::RecvError::empty)) << "a sign-out was announced";
        EXPECT_FALSE(api->forced_sign_out_pending());
      }
    }
  }
}

TEST_F(CloudTest, ForcedSignOutBeforeAnySubscriptionStillClearsEverything) {
  sign_in();
  ASSERT_TRUE(api->save_auth().ok());
  api->force_logout_on_auth_failure();
  EXPECT_FALSE(api->get_user().has_value());
  EXPECT_EQ(stored(), nlohmann::json::object());
  EXPECT_FALSE(std::filesystem::exists(store->path()));
  // A later subscriber does not see the earlier event.
  auto events = api->subscribe_auth_events();
  EXPECT_TRUE(events.try_recv().is(support::RecvError::empty));
}

}  // namespace
}  // namespace cloud_test
