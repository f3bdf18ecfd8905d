// Two accounts on one engine over the socket: decisions captured for one user are never
// distilled with the next user's model key nor sent under the next user's token.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/capture_thoughts.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/decisions/pipeline_fixture.hpp"
#include "quorrel/services/decisions/sweeper.hpp"
#include "quorrel/services/extractor.hpp"
#include "quorrel/state.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::state::QuorrelState;

// The remote added in SetUp without its "git@" and ".git". The project and the set-active request
// both use this constant, so they name the same repository.
constexpr const char* kTeamOrigin = "github.com:team/app";

// Builds a sign-in reply whose tokens carry the account's name: "ana" gets "access-ana" and
// "refresh-ana". The Authorization header of a logged request therefore tells whose session sent
// it. The user id is set as well, so that the two accounts differ in it.
json account_reply(const std::string& id) {
  json reply = cloud_test::auth_reply("access-" + id, "refresh-" + id, std::chrono::hours(1), id + "@example.com");
  reply["user"]["_id"] = id;
  return reply;
}

// Drives one engine through two sign-ins and keeps a handle on its state, so a test can run the
// sweeper itself and look at the captured buckets. The fakes log what was sent, which is what the
// test judges by.
class AccountSwitchOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    env.set("VELK_ANTHROPIC_URL", provider.url());
    // A value inherited from the outer environment must not change what the sweeper does. With
    // zero finalize hours a fresh bucket is due at the next tick, without waiting.
    env.unset("VELK_SWEEPER_STALE_HOURS");
    env.set("VELK_SWEEPER_FINALIZE_HOURS", "0");
    repo.write("a.txt", "a");
    repo.commit("first");
    repo.add_remote("origin", "git@github.com:team/app.git");

    cloud.on("POST", "/v2/auth/login", [](const kit::Request& r) {
      return kit::Reply::json(200, account_reply(r.json().value("email", "").rfind("bo", 0) == 0 ? "bo" : "ana"));
    });
    cloud.on("POST", "/v2/auth/logout", kit::Reply::json(200, json::object()));
    cloud.on_prefix("PATCH", "/v2/intents/", kit::Reply::json(200, json::object()));
    cloud.on("POST", "/v2/decisions/revive", kit::Reply::json(200, json::object()));
    cloud.on_prefix("GET", "/v2/intents/", kit::Reply::json(200, {{"intent", {{"title", "Work"}, {"status", "active"}}}}));
    cloud.on("POST", "/v2/decisions/check-conflicts", kit::Reply::json(200, {{"conflicts", json::array()}}));
    cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, {{"success", true}}));
    // The model answers with a decision named after whose transcript or bucket it was shown.
    provider.on("POST", "/v1/messages", [](const kit::Request& r) {
      // capture() writes "Ana decided" into her transcript. If her text were ever mixed into one
      // of Bo's prompts, the answer would be her summary, and the check on the synced decision
      // would catch it.
      const bool anas = r.body.find("Ana") != std::string::npos;
      return pipeline_test::model_reply(pipeline_test::decisions_reply(
          {{{"type", "tradeoff"}, {"summary", anas ? "Ana keeps a local cache" : "Bo uses a queue"},
            {"rationale", "because"}}}));
    });

    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    state->repo->add_project_sync(quorrel::services::repo::Project("p1", "App", repo.path(), kTeamOrigin));
    // With no debounce, a triggered extraction does not sit out a delay before it runs.
    state->extractor->set_debounce(0ms);
    bridge.start(state);
  }
  void TearDown() override { bridge.stop(); }

  // The reply's data; sign-in broadcasts that arrive before it are passed over.
  json ask(const std::string& domain, const std::string& action, const json& data) {
    // The counter keeps ids unique when an action is repeated: the first sign-in uses
    // "auth:login:1" and "user:set-api-key:2", the second login gets a higher number.
    const std::string id = domain + ":" + action + ":" + std::to_string(++asked);
    bridge.a->send_json({{"domain", domain}, {"action", action}, {"quv", bridge.qa}, {"_msgId", id}, {"data", data}});
    for (;;) {
      const json line = bridge.a->read_json(60s);
      // A null line means that nothing came within the 60 seconds. The caller then gets null, its
      // comparison with the expected value fails, and the loop cannot run forever.
      if (line.is_null()) return json();
      // A broadcast without a _msgId yields null here, which never equals the id, so it is
      // skipped.
      if (line.value("_msgId", json()) == id) {
        EXPECT_FALSE(line.contains("err")) << id << ": " << line.dump();
        return line.value("data", json());
      }
    }
  }

  // Login comes first so that the key is stored for the account just signed in. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void sign_in(const std::string& who) {
    ASSERT_EQ(ask("auth", "login", {{"email", who + "@example.com"}, {"password", "pw"}})["success"], true);
    ASSERT_EQ(ask("user", "set-api-key", {{"apiKey", "sk-" + who}})["success"], true);
  }

  // The user's agent session works on `intent`, and its transcript is captured and extracted.
  void capture(const std::string& who, const std::string& intent) {
    // The intent is made active before the extraction is triggered, because the wait below looks
    // for a bucket filed under that intent.
    ASSERT_EQ(ask("intent", "set-active", {{"repoOrigin", kTeamOrigin}, {"intentId", intent}})["success"], true);
    const std::string session = who + "-session";
    const auto dir = quorrel::services::capture_thoughts::capture_dir();
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the trigger asks for it to be read.
    std::ofstream(dir / ("session-" + session + ".jsonl"))
        << json{{"session_id", session}, {"turn", 1}, {"uuid", who + "-thought"},
                {"content", (who == "ana" ? "Ana decided" : "Bo decided") + std::string(300, '.')}}.dump()
        << "\n";
    ASSERT_EQ(ask("extractor", "trigger", {{"sessionId", session}, {"cwd", repo.path().string()}})["outcome"],
              "scheduled");
    // "scheduled" says only that the extraction will run. Waiting for the bucket makes sure the
    // decision is really held before the test signs the user out.
    ASSERT_TRUE(kit::eventually([&] {
      for (const auto& b : state->ephemeral->snapshot()) {
        if (b.intent_id == intent) return true;
      }
      return false;
    }));
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::FakeHttpServer provider;
  kit::ScopedEnv env;
  kit::GitRepo repo;
  // Shared with the bridge, so the test looks at the very state that the socket requests change.
  std::shared_ptr<QuorrelState> state;
  engine_socket::Bridge bridge;
  int asked = 0;
};

// No tick runs between the two accounts, so Ana's bucket is still waiting when Bo signs in. That
// is the moment at which it could be sent under the wrong name.
TEST_F(AccountSwitchOverSocket, CapturedDecisionsNeverLeaveUnderTheNextAccount) {
  sign_in("ana");
  capture("ana", "i1");
  ASSERT_EQ(ask("auth", "logout", json::object())["success"], true);
  sign_in("bo");
  capture("bo", "i2");

  // The checks read the fakes' logs straight afterwards, so they count on tick() having finished
  // its sends when it returns.
  state->sweeper->tick();

  // Bo's own decision is distilled and sent for him; nothing of Ana's goes anywhere under him.
  const auto synced = cloud.requests_for("POST", "/v2/decisions/sync");
  // Two buckets were captured but only one sync is allowed; a second would be Ana's.
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].header("Authorization"), "Bearer access-bo");
  EXPECT_EQ(synced[0].json()["intentIds"], json::array({"i2"}));
  EXPECT_EQ(synced[0].json()["decisions"][0]["summary"], "Bo uses a queue");
  for (const auto& r : provider.requests_for("POST", "/v1/messages")) {
    // Ana's text may appear in calls made with her own key, so only calls carrying Bo's key are
    // searched.
    if (r.header("x-api-key") == "sk-bo") {
      EXPECT_EQ(r.body.find("Ana"), std::string::npos) << r.body;
    }
  }
  // Looks at every cloud request and not just the sync, since merely fetching or patching intent
  // i1 under Bo's token would also tie her work to his account.
  for (const auto& r : cloud.requests()) {
    if (r.header("Authorization") == "Bearer access-bo") {
      EXPECT_NE(r.path, "/v2/intents/i1") << r.target;
    }
  }
}

}  // namespace
