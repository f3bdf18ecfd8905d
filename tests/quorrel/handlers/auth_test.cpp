// Tests of the engine's sign-in domain: login, logout, info, and sign-in changes over the socket.
#include "quorrel/handlers/auth.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/router.hpp"
#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/state.hpp"
#include "tovik/socket_peer.hpp"

namespace {

using namespace std::chrono_literals;
using cloud_test::auth_reply;
using cloud_test::auth_response;
using nlohmann::json;
using quorrel::state::QuorrelState;

// The parent folders are made first because an ofstream creates no directories: without them the
// file would silently not exist, and a later check that a wipe removed it would pass for nothing.
// The stream is a temporary, closed at the end of its statement, so the text is written out when
// the function returns.
void place_file(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "left behind";
}

// The engine built the way the application builds it, its cloud service a loopback fake.
class EngineAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address is put in the environment before the engine is created. A test that wants
    // another address has to set the variable and then create a new engine, as the sign-out test
    // without a cloud does.
    env.set("VELK_API_URL", cloud.url() + "/v2");
    auto created = QuorrelState::create();
    // A fatal failure here makes gtest skip the test body, so no test goes on to use a null state.
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
  }

  // The whole reply envelope of one "auth" request.
  json request(const std::string& action, const json& data = nullptr) {
    json message = {{"domain", "auth"}, {"action", action}, {"_msgId", 1}};
    // With no data the member is left out altogether, so request("logout") sends an envelope
    // without "data" rather than one holding null.
    if (!data.is_null()) message["data"] = data;
    // The text goes straight into the engine's message entry point. No socket is involved, so what
    // comes back is the reply alone and broadcasts to editors cannot be seen here.
    auto reply = state->handle_message(message.dump());
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() ? json::parse(*reply) : json();
  }

  // The lambda returns the root by value, so the caller gets a copy it can inspect after the
  // storage's read has ended.
  json stored() const {
    return state->storage->read([](const json& root) { return root; });
  }

  // The path is given without its version prefix: sent("/auth/login") counts POSTs to
  // /v2/auth/login. The count runs over the whole life of the fake, so a loop has to compare it
  // with a count taken beforehand.
  std::size_t sent(const std::string& path) const {
    return cloud.requests_for("POST", "/v2" + path).size();
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  // Declared last and therefore destroyed first: the fixture lets go of the engine while the
  // environment, the fake cloud and the temporary home are still there.
  std::shared_ptr<QuorrelState> state;
};

TEST_F(EngineAuthTest, LoginRefusalsAreAnsweredAsText) {
  struct Case {
    json data;
    std::optional<kit::Reply> cloud_reply;  // none: nothing may be sent
    std::string answer;
  };
  // The first three cases have the wrong shape (no data, no password, a number as password) and
  // share one text. The next two are well formed but hold an empty value; the array form gives the
  // fields by position. In the last three the cloud is asked: the message of its 401 is passed on
  // word for word, while a 503 and an undecodable 200 get the "Login failed:" prefix.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, "Login request missing email/password fields"},
      {{{"email", "ana@example.com"}}, std::nullopt, "Login request missing email/password fields"},
      {{{"email", "ana@example.com"}, {"password", 7}}, std::nullopt,
       "Login request missing email/password fields"},
      {{{"email", ""}, {"password", "pw"}}, std::nullopt, "Email and password are required"},
      {json::array({"ana@example.com", "", nullptr}), std::nullopt, "Email and password are required"},
      {{{"email", "ana@example.com"}, {"password", "bad"}},
       kit::Reply::json(401, {{"message", "Incorrect email or password"}}), "Incorrect email or password"},
      {{{"email", "ana@example.com"}, {"password", "pw"}}, kit::Reply{503, "down"},
       "Login failed: the cloud service answered 503 (the service is unavailable or failing, try again later)"},
      {{{"email", "ana@example.com"}, {"password", "pw"}},
       kit::Reply::json(200, {{"user", cloud_test::user_json()}}),
       "Login failed: error decoding response body: missing field `tokens`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    // Earlier cases leave their requests in the fake, so the expected total is relative: the sixth
    // case goes from 0 to 1, the seventh from 1 to 2, the eighth from 2 to 3. The five refused
    // beforehand must leave it at 0.
    const auto before = sent("/auth/login");
    if (c.cloud_reply) cloud.on("POST", "/v2/auth/login", *c.cloud_reply);
    const json reply = request("login", c.data);
    EXPECT_EQ(reply["data"], c.answer);
    EXPECT_FALSE(reply.contains("_broadcast_auth_change"));
    EXPECT_EQ(sent("/auth/login"), before + (c.cloud_reply ? 1 : 0));
    // This matters most for the last case, where the cloud said 200 and named a user: without
    // tokens nothing of the sign-in may be kept.
    EXPECT_FALSE(state->api->is_authenticated());
  }
}

TEST_F(EngineAuthTest, LoginSignsInPersistsAndFlagsTheChange) {
  cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, auth_reply("access-1", "refresh-1")));
  // The same request by name and by position, the third place being the one "quv" has in the
  // object form. The second round signs in on top of the first, so a login must also work while
  // somebody is signed in.
  for (const json& data : {json{{"email", "ana@example.com"}, {"password", "pw"}, {"quv", "vscode-1"}},
                           json::array({"ana@example.com", "pw", nullptr})}) {
    SCOPED_TRACE(data.dump());
    const json reply = request("login", data);
    // The flag is expected twice, on the envelope and inside its data.
    EXPECT_EQ(reply["_broadcast_auth_change"], true);
    const json& d = reply["data"];
    EXPECT_EQ(d["success"], true);
    EXPECT_EQ(d["_broadcast_auth_change"], true);
    EXPECT_EQ(d["user"]["_id"], "u1");
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
    // the comma inside the initializer would otherwise split the macro's arguments.
    EXPECT_EQ(d["user"]["plan"], (json{{"tier", "team"}}));
    EXPECT_EQ(d["tokens"]["access"]["token"], "access-1");
    EXPECT_TRUE(state->api->is_authenticated());
    EXPECT_TRUE(stored().contains("auth"));
  }
  // The last request came from the array form, yet the cloud gets named fields, and exactly two of
  // them: the third place does not travel on.
  EXPECT_EQ(cloud.requests_for("POST", "/v2/auth/login").back().json(),
            (json{{"email", "ana@example.com"}, {"password", "pw"}}));
}

TEST_F(EngineAuthTest, LogoutEndsTheSignInAndWipesTheDataDirectory) {
  // The cloud's answer to the sign-out does not matter once it answered.
  for (int status : {200, 401, 500}) {
    SCOPED_TRACE(status);
    state->api->set_auth(auth_response("access-1", "refresh-1"));
    // Saving puts "auth" into the storage, so the check at the end of the round has something that
    // can disappear. Each round signs in anew because the one before wiped it.
    ASSERT_TRUE(state->api->save_auth().ok());
    cloud.on("POST", "/v2/auth/logout", kit::Reply{status, ""});
    const auto leftover = support::paths::velk_base_dir() / "graphs" / "state.json";
    place_file(leftover);

    const json reply = request("logout");
    EXPECT_EQ(reply["_broadcast_auth_change"], true);
    const json& d = reply["data"];
    EXPECT_EQ(d["message"], "Logout successful");
    EXPECT_EQ(d["success"], true);
    EXPECT_EQ(d["_broadcast_auth_change"], true);
    ASSERT_TRUE(d["warning"].is_object());
    EXPECT_EQ(d["warning"]["key"], "logout.dataResidualWarning");
    EXPECT_EQ(d["warning"]["velkCodeDir"], support::paths::velk_base_dir().string());
    // Only a lower bound, since the directory may hold more than the file placed above, such as
    // the engine's own stored state. The number of failures, in contrast, must be exactly 0.
    EXPECT_GE(d["warning"]["removed"].get<int>(), 1);
    EXPECT_EQ(d["warning"]["failed"], 0);
    // The four members are message, success, _broadcast_auth_change and warning. Even after a 401
    // or a 500 there is no cloudNotified or cloudError, which are for a cloud that gave no answer.
    EXPECT_EQ(d.size(), 4u);

    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_FALSE(state->api->is_authenticated());
    EXPECT_FALSE(stored().contains("auth"));
  }
}

// Nobody signed in, yet the previous user's data may still be there (a forced sign-out at
// start wipes nothing): a sign-out wipes it all the same, and tells the cloud nothing.
TEST_F(EngineAuthTest, LogoutWhileSignedOutStillWipesTheDataDirectory) {
  // A stored value that needs no sign-in. Its absence at the end shows that the wipe reaches the
  // engine's storage and not just loose files.
  ASSERT_TRUE(state->api->save_user_language("0", "ja").ok());
  const auto leftover = support::paths::velk_base_dir() / "notes.txt";
  place_file(leftover);

  const json reply = request("logout", {{"quv", 5}});  // an unreadable record is no refusal
  const json& d = reply["data"];
  EXPECT_EQ(d["message"], "Logout successful");
  EXPECT_EQ(d["success"], true);
  EXPECT_EQ(d["warning"]["key"], "logout.dataResidualWarning");
  EXPECT_EQ(reply["_broadcast_auth_change"], true);
  // The whole request list is checked, not just the logout path, so no other call such as a token
  // refresh may go out either.
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_FALSE(stored().contains("userLanguages"));
}

TEST_F(EngineAuthTest, LogoutWithoutReplySignsOutWipesAndSaysTheCloudWasNotTold) {
  // Port 1 on the loopback address normally has no listener, so the connection is refused at once
  // instead of running into a timeout. The engine from SetUp already has the fake's address, hence
  // the second one, which works in the same temporary home.
  env.set("VELK_API_URL", "http://127.0.0.1:1/v2");
  auto offline = QuorrelState::create();
  ASSERT_TRUE(offline.ok());
  state = std::move(offline).value();
  state->api->set_auth(auth_response("access-1", "refresh-1"));
  ASSERT_TRUE(state->api->save_auth().ok());
  const auto leftover = support::paths::velk_base_dir() / "notes.txt";
  place_file(leftover);

  const json reply = request("logout");
  const json& d = reply["data"];
  // A refused request would carry a plain string here, and looking up a key in a JSON string
  // throws. Stopping first shows the actual answer instead.
  ASSERT_TRUE(d.is_object()) << d.dump();
  EXPECT_EQ(d["success"], true);
  EXPECT_EQ(d["cloudNotified"], false);
  EXPECT_FALSE(d["cloudError"].get<std::string>().empty());
  // Said apart from a silent or failing service.
  EXPECT_EQ(d["cloudErrorKind"], "unreachable");
  EXPECT_EQ(d["warning"]["failed"], 0);
  EXPECT_EQ(reply["_broadcast_auth_change"], true);
  EXPECT_FALSE(state->api->is_authenticated());
  EXPECT_FALSE(stored().contains("auth"));
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST_F(EngineAuthTest, InfoReportsTheSignInAfterItsRefresh) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> access_life;  // none: signed out
    std::optional<kit::Reply> refresh_reply;
    bool authenticated;
    const char* access_token;  // expected when authenticated
  };
  // A token with an hour left is used as it is, while one with 10 seconds left is renewed before
  // it has expired. If the renewal fails with 503 the old token stays in use, since it is still
  // valid; a 401 ends the sign-in.
  const std::vector<Case> cases = {
      {"signed out", std::nullopt, std::nullopt, false, ""},
      {"fresh token", 1h, std::nullopt, true, "access-1"},
      {"refreshed", 10s, kit::Reply::json(200, auth_reply("access-2", "refresh-2")), true, "access-2"},
      {"refresh not granted for now", 10s, kit::Reply{503, "busy"}, true, "access-1"},
      {"refresh refused", 10s, kit::Reply{401, "revoked"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one engine, so the sign-in of the case before, perhaps already renewed to
    // access-2, has to go first.
    state->api->clear_auth();
    if (c.access_life) state->api->set_auth(auth_response("access-1", "refresh-1", *c.access_life));
    if (c.refresh_reply) cloud.on("POST", "/v2/auth/refresh-tokens", *c.refresh_reply);

    const json reply = request("info", json::array({nullptr}));
    const json& d = reply["data"];
    if (!c.authenticated) {
      // Compared as a whole, so a signed-out answer may not carry leftover user or token members.
      EXPECT_EQ(d, (json{{"authenticated", false}, {"message", "Not authenticated"}}));
      continue;
    }
    EXPECT_EQ(d["authenticated"], true);
    EXPECT_EQ(d["tokens"]["access"]["token"], c.access_token);
    EXPECT_EQ(d["user"]["email"], "ana@example.com");
    // Holds for the renewed token too: a new access token for the same user is not a sign-in
    // change.
    EXPECT_FALSE(reply.contains("_broadcast_auth_change"));
  }
}

TEST_F(EngineAuthTest, UnknownActionIsAnError) {
  for (const char* action : {"Login", "sign-in", ""}) {
    // Names are matched with their case, so "Login" is as unknown as the empty string. The error
    // sits in the envelope's "err", whereas a refused login is text in "data".
    EXPECT_EQ(request(action)["err"], std::string("Unknown auth action: ") + action);
  }
}

TEST(UserInfoJson, CarriesOnlyTheListedMembers) {
  auto response = auth_response("access-1", "refresh-1");
  // A user without a name must still give a "name" member, set to null, rather than lose the key.
  response.user.name.reset();
  const json got = quorrel::handlers::auth::user_info_json(response.user, response.tokens);
  // The id is found under "id" here, while the login and info replies carry it as "_id".
  EXPECT_EQ(got["user"], (json{{"email", "ana@example.com"}, {"id", "u1"}, {"name", nullptr}}));
  EXPECT_EQ(got["tokens"]["access"],
            (json{{"expires", response.tokens.access.expires}, {"token", "access-1"}}));
  EXPECT_EQ(got["tokens"]["refresh"],
            (json{{"expires", response.tokens.refresh.expires}, {"token", "refresh-1"}}));
  EXPECT_EQ(quorrel::handlers::auth::user_info_json(std::nullopt, std::nullopt),
            (json{{"tokens", nullptr}, {"user", nullptr}}));
}

// ---- over the local socket --------------------------------------------------------------

class AuthOverSocket : public EngineAuthTest {
 protected:
  void SetUp() override {
    EngineAuthTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only. Without this check the
    // bridge would be started with a null engine.
    if (HasFatalFailure()) return;
    bridge.start(state);
  }

  // Stops the bridge while the engine and the fake cloud still exist. gtest also calls this when
  // SetUp returned early, in which case the bridge was never started.
  void TearDown() override { bridge.stop(); }

  json send(const std::string& action, const json& data = json::object()) {
    return bridge.request("auth", action, data);
  }

  // Both editors are told the new sign-in state, each under its own id.
  void expect_broadcast(bool authenticated) {
    for (auto [peer, quv] : {std::pair{a.get(), qa}, std::pair{b.get(), qb}}) {
      // Takes exactly one message from each editor. It has to be called once per sign-in change
      // and after the reply was read, or the next read would get the wrong message.
      const json got = peer->read_json();
      EXPECT_EQ(got["domain"], "auth");
      EXPECT_EQ(got["action"], "info");
      EXPECT_EQ(got["flow"], "brdc");
      EXPECT_EQ(got["quv"], quv);
      EXPECT_EQ(got["data"]["authenticated"], authenticated);
      if (authenticated) {
        EXPECT_EQ(got["data"]["user"]["email"], "ana@example.com");
        EXPECT_EQ(got["data"]["tokens"]["access"]["token"], "access-1");
      } else {
        EXPECT_EQ(got["data"]["user"], nullptr);
        EXPECT_EQ(got["data"]["tokens"], nullptr);
      }
    }
  }

  engine_socket::Bridge bridge;
  // References to the bridge's own pointers, bound before start() is called, so they show whatever
  // the bridge holds at the time of use. They must stay below the bridge, since members are
  // initialized in the order they are declared.
  std::unique_ptr<socket_test::Peer>& a = bridge.a;
  std::unique_ptr<socket_test::Peer>& b = bridge.b;
  std::string& qa = bridge.qa;
  std::string& qb = bridge.qb;
  std::shared_ptr<engine_socket::Bridge::Events>& events = bridge.events;
};

TEST_F(AuthOverSocket, SignInAndOutReachEveryEditor) {
  cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, auth_reply("access-1", "refresh-1")));
  cloud.on("POST", "/v2/auth/logout", kit::Reply{200, "{}"});

  const json login = send("login", {{"email", "ana@example.com"}, {"password", "pw"}});
  EXPECT_EQ(login["data"]["success"], true);
  expect_broadcast(true);

  const json info = send("info");
  EXPECT_EQ(info["data"]["authenticated"], true);
  EXPECT_EQ(info["data"]["user"]["_id"], "u1");
  // Asking for the state is not a change, so the other editor must hear nothing. A stray message
  // here would also be mistaken for the sign-out broadcast later.
  EXPECT_TRUE(b->silent_for(200ms));

  const auto leftover = support::paths::velk_base_dir() / "notes.txt";
  place_file(leftover);
  const json logout = send("logout");
  EXPECT_EQ(logout["data"]["success"], true);
  EXPECT_EQ(logout["data"]["warning"]["failed"], 0);
  expect_broadcast(false);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  // The wipe has to spare the socket's own path although it clears the data directory.
  EXPECT_TRUE(std::filesystem::exists(support::paths::ostrel_socket_path()));
  // The front end is told after the editors, so its event may still be on its way.
  std::vector<bool> shown;
  // The list is rebuilt on each attempt so that repeated polling does not count an event twice,
  // and it is read under the lock because events arrive from elsewhere. The result is not checked
  // here: after a timeout the comparison below fails and prints what did arrive.
  socket_test::eventually([&] {
    std::lock_guard lock(events->mu);
    shown.clear();
    for (const auto& [name, payload] : events->list)
      if (name == "quorrel:auth:info") shown.push_back(payload["authenticated"].get<bool>());
    return shown.size() >= 2;
  });
  EXPECT_EQ(shown, (std::vector<bool>{true, false}));

  // Signed out already: nothing is sent to the cloud, but what is left is wiped again.
  place_file(leftover);
  const json again = send("logout");
  EXPECT_EQ(again["data"]["success"], true);
  EXPECT_EQ(sent("/auth/logout"), 1u);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  // A repeated sign-out is broadcast again, even though the state did not change.
  expect_broadcast(false);
}

TEST_F(AuthOverSocket, InfoWhoseRefreshIsRefusedAnswersSignedOut) {
  state->api->set_auth(auth_response("access-1", "refresh-1", 10s));
  cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply{401, "revoked"});
  const json info = send("info");
  EXPECT_EQ(info["data"], (json{{"authenticated", false}, {"message", "Not authenticated"}}));
  // One request means that the refusal is final: the engine does not try the same refresh token
  // again before it answers.
  EXPECT_EQ(sent("/auth/refresh-tokens"), 1u);
  EXPECT_FALSE(state->api->is_authenticated());
}

}  // namespace
