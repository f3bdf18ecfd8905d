// Runs the built application with two accounts on one machine: what one user's session
// gathered is not shown to the next, whether the first signed out or not.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "running_app.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "tovik/socket_peer.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSwitchOrigin = "github.com:team/app";
constexpr const char* kAnasIntent = "65a1b2c3d4e5f60718293a4b";

// An editor on the application's socket. Sign-in changes are broadcast to it between replies.
class SwitchEditor {
 public:
  SwitchEditor() : peer_(support::paths::ostrel_socket_path()) { quv_ = peer_.handshake("vscode"); }

  // The reply's `data` to one request.
  json ask(const std::string& domain, const std::string& action, const json& data) {
    const std::string id = domain + ":" + action + ":" + std::to_string(++sent_);
    peer_.send_json({{"domain", domain}, {"action", action}, {"quv", quv_}, {"_msgId", id}, {"data", data}});
    for (;;) {
      const json line = peer_.read_json(60s);
      if (line.is_null()) return json();
      if (line.value("_msgId", json()) == id) {
        EXPECT_FALSE(line.contains("err")) << id << ": " << line.dump();
        return line.value("data", json::object());
      }
    }
  }

 private:
  socket_test::Peer peer_;
  std::string quv_;
  int sent_ = 0;
};

json account(const std::string& id, const std::string& access) {
  json reply = cloud_test::auth_reply(access, "refresh-" + id, std::chrono::hours(1), id + "@example.com");
  reply["user"]["_id"] = id;
  return reply;
}

TEST(AccountSwitch, OneUsersLabelsAndReferencesAreNotShownToTheNext) {
  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  env.set("VELK_API_URL", cloud.url() + "/v2");
  cloud.on("POST", "/v2/auth/login", [](const kit::Request& r) {
    const std::string who = r.json().value("email", "");
    return kit::Reply::json(200, who.rfind("bo", 0) == 0 ? account("bo", "access-bo") : account("ana", "access-ana"));
  });
  cloud.on("POST", "/v2/auth/logout", kit::Reply::json(200, json::object()));
  // Ana's search names her intent; the cloud knows it only for her.
  cloud.on("POST", "/v2/search", kit::Reply::json(200, {{"relevantIntents", json::array({{{"_id", kAnasIntent},
                                                                                              {"title", "Ana's secret plan"},
                                                                                              {"status", "active"}}})},
                                                        {"relevantDecisions", json::array()}}));
  cloud.on("GET", std::string("/v2/decisions/intent/") + kAnasIntent, kit::Reply::json(200, {{"decisions", json::array()}}));
  cloud.on_prefix("GET", "/v2/intents/", kit::Reply{404, R"({"message":"Not found"})"});

  app_test::RunningApp running(home.path());
  ASSERT_TRUE(kit::eventually(
      [&] { return running.out().find("Broadcasting extension:ready to extensions after startup") != std::string::npos; },
      60s))
      << running.out() << running.err();
  SwitchEditor editor;

  // Bo takes over by signing in after Ana signed out, and by signing in while she still is.
  for (const bool ana_signs_out : {true, false}) {
    SCOPED_TRACE(ana_signs_out ? "after a sign-out" : "over Ana's session");
    ASSERT_EQ(editor.ask("auth", "login", {{"email", "ana@example.com"}, {"password", "pw"}})["success"], true);
    const json found = editor.ask("search", "context", {{"origin", kSwitchOrigin}, {"query", "plan"}});
    ASSERT_EQ(found["relevantIntents"].size(), 1u) << found.dump();
    const json recorded = editor.ask("session", "referenced-entities", {{"repoOrigin", kSwitchOrigin},
                                                           {"sessionId", "ana-session"},
                                                           {"candidates", json::array({kAnasIntent})}});
    ASSERT_EQ(recorded["recorded"], 1) << recorded.dump();
    // What Ana sees: her intent's title from the label cache, her session's references.
    const json hers = editor.ask("decision", "list", {{"repoOrigin", kSwitchOrigin}, {"intentId", kAnasIntent}});
    ASSERT_EQ(hers["intent"]["title"], "Ana's secret plan") << hers.dump();
    ASSERT_EQ(editor.ask("session", "list-referenced", {{"repoOrigin", kSwitchOrigin}})["groups"].size(), 1u);

    if (ana_signs_out) {
      ASSERT_EQ(editor.ask("auth", "logout", json::object())["success"], true);
    }
    ASSERT_EQ(editor.ask("auth", "login", {{"email", "bo@example.com"}, {"password", "pw"}})["success"], true);

    const json his = editor.ask("decision", "list", {{"repoOrigin", kSwitchOrigin}, {"intentId", kAnasIntent}});
    EXPECT_TRUE(his.contains("intent")) << his.dump();
    EXPECT_EQ(his["intent"], nullptr) << "Bo is shown Ana's intent title";
    const json groups = editor.ask("session", "list-referenced", {{"repoOrigin", kSwitchOrigin}})["groups"];
    EXPECT_EQ(groups, json::array()) << "Bo is shown Ana's session references";
    // A lookup of his own does not find Ana's label either: the cloud does not know it for him.
    const json recorded_for_bo = editor.ask("session", "referenced-entities", {{"repoOrigin", kSwitchOrigin},
                                                                  {"sessionId", "bo-session"},
                                                                  {"candidates", json::array({kAnasIntent})}});
    EXPECT_EQ(recorded_for_bo["recorded"], 0) << recorded_for_bo.dump();
    ASSERT_EQ(editor.ask("auth", "logout", json::object())["success"], true);
  }
}

}  // namespace
