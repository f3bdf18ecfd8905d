// Test fixture: a temporary home with the settings store, a fake cloud and a client aimed at it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "support/time.hpp"

namespace cloud_test {

using quorrel::services::api::ApiService;
using quorrel::services::api::ApiServiceOptions;
using quorrel::services::api::AuthResponse;
using quorrel::services::api::TokenInfo;
using quorrel::services::api::Tokens;
using quorrel::services::api::User;
using quorrel::services::storage::StorageCache;
using Clock = std::chrono::system_clock;

// A negative duration gives a time already past, for tokens that have expired.
inline std::string expires_in(std::chrono::seconds s) { return support::time::rfc3339(Clock::now() + s); }

inline nlohmann::json token_json(const std::string& token, const std::string& expires) {
  return {{"token", token}, {"expires", expires}};
}

inline nlohmann::json user_json(const std::string& email = "ana@example.com") {
  return {{"_id", "u1"}, {"email", email}, {"name", "Ana"}, {"plan", {{"tier", "team"}}}};
}

// What the cloud service answers to a sign-in or a refresh.
inline nlohmann::json auth_reply(const std::string& access, const std::string& refresh,
                                 std::chrono::seconds access_life = std::chrono::hours(1),
                                 const std::string& email = "ana@example.com") {
  // access_life moves the expiry of the access token alone. The refresh token keeps its 30 days,
  // so a test can let the first expire while the second is still good.
  return {{"user", user_json(email)},
          {"tokens",
           {{"access", token_json(access, expires_in(access_life))},
            {"refresh", token_json(refresh, expires_in(std::chrono::hours(24 * 30)))}}}};
}

inline AuthResponse auth_response(const std::string& access, const std::string& refresh,
                                  std::chrono::seconds access_life = std::chrono::hours(1)) {
  // Built through the same JSON decoding as a reply from the cloud. The check is an EXPECT because
  // ASSERT macros cannot be used in a function that returns a value.
  auto r = AuthResponse::from_json(auth_reply(access, refresh, access_life));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return std::move(r).value();
}

// A temporary home, the engine's settings store in it, a fake cloud and a client aimed at it.
// Background refreshes are collected instead of started, so each test decides when they run.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store has to come first, since make_api() passes it to the client.
    store = load_store();
    api = make_api();
  }

  std::shared_ptr<StorageCache> load_store() {
    auto s = StorageCache::load(std::make_shared<std::mutex>());
    EXPECT_TRUE(s.ok()) << s.error().message();
    // After a failed load the test is already marked as failed. The in-memory store keeps the
    // pointer usable, so the rest of the test does not crash.
    return s.ok() ? *s : StorageCache::in_memory();
  }

  std::string base() const { return cloud.url() + "/v2"; }

  ApiServiceOptions options() {
    ApiServiceOptions o;
    o.base_url = base();
    // The work may be handed over from another thread, hence the lock. The lambda holds a pointer
    // to the fixture, so it must not be called after the test has ended.
    o.spawn_background = [this](std::function<void()> work) {
      std::lock_guard lock(background_mu);
      background.push_back(std::move(work));
    };
    return o;
  }

  std::shared_ptr<ApiService> make_api() { return ApiService::create(store, options()); }

  void sign_in(std::chrono::seconds access_life = std::chrono::hours(1)) {
    api->set_auth(auth_response("access-1", "refresh-1", access_life));
  }

  std::size_t run_background() {
    std::vector<std::function<void()>> work;
    {
      // The list is swapped out under the lock and run without it. Work that asks for more
      // background work would otherwise lock the same mutex twice and hang. Such new work waits
      // for the next call and is not in the returned count.
      std::lock_guard lock(background_mu);
      work.swap(background);
    }
    for (auto& w : work) w();
    return work.size();
  }

  std::size_t refresh_count() const { return cloud.requests_for("POST", "/v2/auth/refresh-tokens").size(); }

  nlohmann::json stored() const {
    // Copies the whole root out, so a test can look at it after read() has returned.
    return store->read([](const nlohmann::json& root) { return root; });
  }

  // Members are destroyed in reverse order: the client and store go before the fake cloud, and the
  // temporary home goes last.
  kit::TempHome home;
  kit::FakeHttpServer cloud;
  std::shared_ptr<StorageCache> store;
  std::shared_ptr<ApiService> api;
  std::mutex background_mu;
  std::vector<std::function<void()>> background;
};

}  // namespace cloud_test
