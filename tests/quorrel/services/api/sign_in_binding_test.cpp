// Tests that work bound to one sign-in sends nothing, and reads no model key, under another.
#include "cloud_fixture.hpp"

#include <optional>
#include <thread>

namespace cloud_test {
namespace {

using nlohmann::json;
using quorrel::services::api::SignInBinding;

class SignInBindingTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    cloud.on("GET", "/v2/ping", kit::Reply::json(200, {{"ok", true}}));
    ASSERT_TRUE(store->write([](json& root) { root["userSettings"] = {{"anthropicApiKey", "sk-test"}}; }).ok());
  }

  AuthResponse someone(const std::string& id) {
    json reply = auth_reply("access-" + id, "refresh-" + id);
    reply["user"]["_id"] = id;
    auto r = AuthResponse::from_json(reply);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
};

TEST_F(SignInBindingTest, CallsAndKeysAreRefusedOnceTheBoundSignInHasEnded) {
  struct Case {
    const char* label;
    std::function<void(ApiService&)> between;  // what happens after the work was bound
    std::string call_error;                    // empty: the call goes through
    bool key_read;
  };
  const std::vector<Case> cases = {
      {"nothing changes", [](ApiService&) {}, "", true},
      {"a token refresh", [&](ApiService& a) { a.auth_state()->with([](quorrel::services::api::AuthState& s) { s.tokens->access.token = "access-2"; }); }, "", true},
      {"another user signs in", [&](ApiService& a) { a.set_auth(someone("bo")); },
       "The signed-in user changed while this work was under way; it is not sent under the new sign-in", false},
      {"the same user signs in again", [&](ApiService& a) { a.set_auth(someone("u1")); }, "", true},
      {"a sign-out", [](ApiService& a) { a.clear_auth(); }, "Not authenticated", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sign_in();
    const std::size_t before = cloud.requests_for("GET", "/v2/ping").size();
    const SignInBinding bound(*api, api->session_generation());
    c.between(*api);
    auto reply = api->make_authenticated_request("GET", "/ping");
    if (c.call_error.empty()) {
      EXPECT_TRUE(reply.ok()) << reply.error().message();
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().message(), c.call_error);
      EXPECT_EQ(cloud.requests_for("GET", "/v2/ping").size(), before) << "sent anyway";
    }
    EXPECT_EQ(api->resolve_llm_credentials(false, "distiller").ok(), c.key_read);
    EXPECT_EQ(api->working_sign_in_current(), c.key_read);
  }
}

TEST_F(SignInBindingTest, OnlyTheCallingThreadAndItsOwnServiceAreBound) {
  sign_in();
  auto other = make_api();
  other->set_auth(someone("u1"));
  std::optional<SignInBinding> bound(std::in_place, *api, api->session_generation());
  api->set_auth(someone("bo"));

  // Another service, and another thread, are not bound by it.
  EXPECT_TRUE(other->make_authenticated_request("GET", "/ping").ok());
  std::thread([&] { EXPECT_TRUE(api->make_authenticated_request("GET", "/ping").ok()); }).join();
  EXPECT_FALSE(api->make_authenticated_request("GET", "/ping").ok());
  // An inner binding to the new sign-in wins while it lasts.
  {
    const SignInBinding inner(*api, api->session_generation());
    EXPECT_TRUE(api->make_authenticated_request("GET", "/ping").ok());
  }
  EXPECT_FALSE(api->make_authenticated_request("GET", "/ping").ok());
  bound.reset();
  EXPECT_TRUE(api->make_authenticated_request("GET", "/ping").ok());
}

}  // namespace
}  // namespace cloud_test
