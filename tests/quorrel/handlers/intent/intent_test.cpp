// The "intent" and "intent-block" domains as editors reach them: over the socket, through
// the router callback, against a fake cloud and a real git repository.

#include <chrono>
#include <cstdint>
#include <limits>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "quorrel/state.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::state::QuorrelState;

constexpr const char* kOrigin = "github.com:team/app";

class IntentsOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    repo.write("src/app.rs", "fn a() {}\nfn login() {\n  check();\n}\nfn z() {}\n");
    repo.commit("first");
    repo.add_remote("origin", "git@github.com:team/app.git");
    state = start_engine();
    bridge.disconnect_cleanup = true;
    bridge.start(state);
  }
  void TearDown() override { bridge.stop(); }

  std::shared_ptr<QuorrelState> start_engine() {
    auto created = QuorrelState::create();
    EXPECT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<QuorrelState> s = std::move(created).value();
    s->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    s->repo->add_project_sync(quorrel::services::repo::Project("p1", "App", repo.path(), kOrigin));
    return s;
  }

  json intent(const std::string& action, const json& data) {
    return bridge.request("intent", action, data);
  }
  json ok_data(const std::string& action, const json& data) {
    json reply = intent(action, data);
    EXPECT_FALSE(reply.contains("err")) << action << ": " << reply.dump();
    return reply["data"];
  }
  void script_activation() {
    cloud.on_prefix("PATCH", "/v2/intents/", kit::Reply::json(200, json::object()));
    cloud.on("POST", "/v2/decisions/revive", kit::Reply::json(200, {{"revived", 2}}));
    cloud.on("GET", "/v2/intents/i1",
             kit::Reply::json(200, {{"intent", {{"title", "Login form"}, {"status", "active"}}}}));
    cloud.on("GET", "/v2/intents/i2",
             kit::Reply::json(200, {{"intent", {{"title", "Logout"}, {"status", "active"}, {"workspaceId", "w"}}}}));
    cloud.on("GET", "/v2/intents",
             kit::Reply::json(200, {{"intents", {{{"id", "i1"}, {"status", "active"}},
                                                 {{"id", "i9"}, {"status", "done"}},
                                                 {{"id", "i8"}}}}}));
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  kit::GitRepo repo;
  std::shared_ptr<QuorrelState> state;
  engine_socket::Bridge bridge;
};

TEST_F(IntentsOverSocket, CreateUpdateReadTakeOverAndDelete) {
  cloud.on("POST", "/v2/intents/find-or-create", kit::Reply::json(200, {{"cloudId", "i1"}}));
  const json created = ok_data("create", {{"title", "Login form"},
                                          {"scope", {{"type", "files"}, {"paths", {"src/app.rs"}}}},
                                          {"templateType", "Refactor"},
                                          {"repoOrigin", "https://github.com/Team/App.git"},
                                          {"_agentId", "agent-1"}});
  EXPECT_EQ(created, (json{{"action", "created"}, {"intent", {{"id", "i1"}}}, {"success", true}}));
  const json body = cloud.requests_for("POST", "/v2/intents/find-or-create").at(0).json();
  EXPECT_EQ(body["origin"], kOrigin);
  EXPECT_EQ(body["branch"], "main");
  EXPECT_EQ(body["commitSha"], repo.head());
  EXPECT_EQ(body["templateType"], "feature");
  EXPECT_EQ(body["scope"], (json{{"paths", {"src/app.rs"}}, {"type", "files"}}));
  EXPECT_EQ(body["createdBy"], "agent-1");
  EXPECT_EQ(body["lang"], "en");
  EXPECT_TRUE(body["workspaceId"].is_string());
  EXPECT_TRUE(body["forkAuthor"].is_null());
  EXPECT_FALSE(body.contains("force"));

  cloud.on("POST", "/v2/intents/find-or-create",
           kit::Reply::json(409, {{"code", "INTENT_CONFLICT"}, {"conflicts", {{{"id", "t1"}}}}}));
  EXPECT_EQ(ok_data("create", {{"title", "x"}, {"scope", {{"type", "repo"}, {"paths", json::array()}}},
                               {"repoOrigin", kOrigin}, {"force", true}}),
            (json{{"conflict", true}, {"conflicts", {{{"id", "t1"}}}}, {"success", false}}));
  EXPECT_EQ(cloud.requests_for("POST", "/v2/intents/find-or-create").at(1).json()["force"], true);

  // Refusals before any cloud call.
  struct Refusal {
    const char* action;
    json data;
    json want;  // reply data, or the reply's err text
  };
  const Refusal refusals[] = {
      {"create", {{"title", "x"}, {"repoOrigin", kOrigin}}, "missing field `scope`"},
      {"create", {{"title", "x"}, {"scope", {{"type", "repo"}, {"paths", {1}}}}, {"repoOrigin", kOrigin}},
       "invalid type: integer `1`, expected a string"},
      {"create", {{"title", "x"}, {"scope", {{"type", "repo"}, {"paths", json::array()}}}, {"repoOrigin", "gitlab.com:x/y"}},
       {{"error", "No project open for this repo origin"}, {"success", false}}},
      {"update", {{"id", "i1"}, {"repoOrigin", kOrigin}, {"updates", {1, 2}}},
       {{"error", "updates must be a JSON object"}, {"success", false}}},
      {"get", {{"id", ""}, {"repoOrigin", kOrigin}},
       {{"error", "id and repoOrigin are required"}, {"intent", nullptr}, {"success", false}}},
      {"list", {{"repoOrigin", nullptr}}, {{"count", 0}, {"intents", json::array()}, {"success", true}}},
      {"suggest", "anything", {{"error", "Suggest not yet implemented in API-direct mode"}, {"success", false}}},
      {"Create", json::object(), "Unknown intent action: Create"},
      {"refresh", json::object(), {{"created", 0}, {"success", true}, {"unchanged", 0}, {"updated", 0}}},
  };
  const std::size_t sent = cloud.requests().size();
  for (const auto& r : refusals) {
    const json reply = intent(r.action, r.data);
    if (r.want.is_string()) {
      EXPECT_EQ(reply["err"], r.want) << r.action;
    } else {
      EXPECT_EQ(reply["data"], r.want) << r.action;
    }
  }
  EXPECT_EQ(cloud.requests().size(), sent);

  cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));
  EXPECT_EQ(ok_data("update", {{"id", "i1"}, {"repoOrigin", kOrigin},
                               {"updates", {{"title", "New"}, {"origin", "elsewhere"}}}}),
            (json{{"success", true}}));
  EXPECT_EQ(cloud.requests_for("PATCH", "/v2/intents/i1").at(0).json(),
            (json{{"origin", kOrigin}, {"title", "New"}}));

  cloud.on("GET", "/v2/intents/i1", kit::Reply::json(200, {{"intent", {{"title", "New"}}}}));
  EXPECT_EQ(ok_data("get", {{"id", "i1"}, {"repoOrigin", kOrigin}}),
            (json{{"intent", {{"title", "New"}}}, {"success", true}}));

  cloud.on("GET", "/v2/intents", kit::Reply::json(200, {{"intents", {{{"id", "i1"}}}}, {"totalCount", -1}}));
  EXPECT_EQ(ok_data("list", {{"repoOrigin", kOrigin}})["count"], 1);
  EXPECT_EQ(ok_data("list-paginated", {{"repoOrigin", kOrigin}, {"limit", 100}, {"offset", 100},
                                       {"status", ""}, {"author", "a b"}})["totalCount"], 0);
  const auto lists = cloud.requests_for("GET", "/v2/intents");
  EXPECT_EQ(lists.at(0).target, "/v2/intents?origin=github.com%3Ateam%2Fapp&lang=en&limit=50&offset=0");
  EXPECT_EQ(lists.at(1).target,
            "/v2/intents?origin=github.com%3Ateam%2Fapp&lang=en&limit=100&offset=100&author=a%20b");

  cloud.on("POST", "/v2/intents/i1/takeover",
           std::vector<kit::Reply>{kit::Reply::json(403, {{"message", "Intent is frozen"}}),
                                   kit::Reply{500, "boom"}, kit::Reply::json(200, json::object())});
  EXPECT_EQ(ok_data("takeover", {{"intentId", "i1"}, {"repoOrigin", kOrigin}}),
            (json{{"error", "Intent is frozen"}, {"errorKind", "refused"}, {"frozen", true}, {"success", false}}));
  EXPECT_EQ(ok_data("takeover", {{"intentId", "i1"}, {"repoOrigin", kOrigin}}),
            (json{{"error", "Takeover failed: API request failed (500): boom"}, {"errorKind", "broken"}, {"frozen", false},
                  {"success", false}}));
  EXPECT_EQ(ok_data("takeover", {{"intentId", "i1"}, {"repoOrigin", kOrigin}}),
            (json{{"intentId", "i1"}, {"success", true}}));

  cloud.on("DELETE", "/v2/intents/i1", kit::Reply::json(200, json::object()));
  EXPECT_EQ(ok_data("delete", {{"id", "i1"}, {"repoOrigin", kOrigin}}), (json{{"success", true}}));
  EXPECT_EQ(cloud.requests_for("DELETE", "/v2/intents/i1").at(0).target,
            "/v2/intents/i1?origin=github.com%3Ateam%2Fapp");
}

TEST_F(IntentsOverSocket, HostileIdsStayInsideOnePathSegment) {
  cloud.set_default(kit::Reply::json(200, json::object()));
  struct Case {
    const char* action;
    const char* id_key;
    const char* id;
    const char* method;
    const char* path;  // as sent; empty when nothing may be sent
  };
  const Case cases[] = {
      {"update", "id", "../user/preferences", "PATCH", "/v2/intents/..%2Fuser%2Fpreferences"},
      {"update", "id", "a?origin=b", "PATCH", "/v2/intents/a%3Forigin%3Db"},
      {"delete", "id", "a/b#c", "DELETE", "/v2/intents/a%2Fb%23c"},
      {"get", "id", "a b", "GET", "/v2/intents/a%20b"},
      {"takeover", "intentId", "../x", "POST", "/v2/intents/..%2Fx/takeover"},
      {"get-blocks", "intentId", "x/..", "GET", "/v2/intents/x%2F../code-blocks"},
      {"set-active", "intentId", "i/../../user", "PATCH", "/v2/intents/i%2F..%2F..%2Fuser"},
      {"update", "id", "..", "", ""},
      {"delete", "id", ".", "", ""},
      {"set-active", "intentId", "..", "", ""},
      {"takeover", "intentId", "", "", ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = cloud.requests().size();
    json data = {{"repoOrigin", "a&b=c"}, {"updates", json::object()}};
    data[c.id_key] = c.id;
    // Activation needs an opened project.
    if (std::string(c.action) == "set-active") data["repoOrigin"] = kOrigin;
    const json reply = intent(c.action, data);
    const auto requests = cloud.requests();
    if (*c.method == '\0') {
      EXPECT_EQ(reply["data"]["success"], false) << c.id;
      EXPECT_NE(reply["data"]["error"].get<std::string>().find("Invalid intent id"), std::string::npos)
          << c.id << " " << reply.dump();
      EXPECT_EQ(requests.size(), before) << c.id;
      continue;
    }
    ASSERT_GT(requests.size(), before) << c.id;
    EXPECT_EQ(requests[before].method, c.method) << c.id;
    EXPECT_EQ(requests[before].path, c.path) << c.id;
    if (std::string(c.action) != "update" && std::string(c.action) != "set-active") {
      EXPECT_NE(requests[before].target.find("origin=a%26b%3Dc"), std::string::npos) << requests[before].target;
    }
  }
}

// With a cloud that does not answer, one request waits on it for one call's limit in all, not
// for each of its calls: the activation's second call, once the first has used the time up, is
// not even sent, and the request is answered with what it could do.
TEST_F(IntentsOverSocket, OneRequestsCloudCallsShareOneTimeLimit) {
  cloud.on_prefix("PATCH", "/v2/intents/", kit::Reply(200, "{}", {}, 60s));
  cloud.on("POST", "/v2/decisions/revive", kit::Reply(200, "{}", {}, 60s));
  env.set("VELK_API_TIMEOUT_MS", "300");
  auto slow = start_engine();
  quorrel::handlers::IpcMessage msg{"intent", "set-active", {{"repoOrigin", kOrigin}, {"intentId", "i1"}}, "0",
                                    std::nullopt};
  auto out = slow->route(msg);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ((*out)["synced"], false) << out->dump();
  EXPECT_FALSE(cloud.requests_for("PATCH", "/v2/intents/i1").empty());
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/decisions/revive").empty());

  // The next request has its own time.
  const std::size_t patches = cloud.requests_for("PATCH", "/v2/intents/i1").size();
  auto again = slow->route(msg);
  ASSERT_TRUE(again.ok());
  EXPECT_GT(cloud.requests_for("PATCH", "/v2/intents/i1").size(), patches);
}

TEST_F(IntentsOverSocket, TwoSessionsOfOneSlotKeepTheirOwnCurrentIntent) {
  script_activation();
  auto sync_rx = state->sse_sync_tx.subscribe();
  const json first = ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"_agentId", "agent-1"}});
  EXPECT_EQ(first, (json{{"activeIntent", {{"id", "i1"}, {"status", "active"}, {"title", "Login form"}}},
                         {"activeIntentId", "i1"},
                         {"previousActive", nullptr},
                         {"previousActiveId", nullptr},
                         {"success", true},
                         {"synced", true}}));
  const json patch = cloud.requests_for("PATCH", "/v2/intents/i1").at(0).json();
  EXPECT_EQ(patch["status"], "active");
  EXPECT_EQ(patch["origin"], kOrigin);
  EXPECT_TRUE(patch["workspaceId"].is_string());
  EXPECT_EQ(cloud.requests_for("POST", "/v2/decisions/revive").at(0).json(),
            (json{{"intentId", "i1"}, {"origin", kOrigin}}));

  ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i2"}, {"quv", "editor-2"}});
  const json again = ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"_agentId", "agent-1"}});
  EXPECT_EQ(again["previousActiveId"], "i1");
  EXPECT_EQ(again["previousActive"]["title"], "Login form");

  // The origin in another notation finds the same slot; each session sees its own intent.
  const json one = ok_data("get-active", {{"repoOrigin", "git@github.com:Team/App.git"}, {"_agentId", "agent-1"}});
  EXPECT_EQ(one["hasActiveIntent"], true);
  EXPECT_EQ(one["intentId"], "i1");
  EXPECT_EQ(one["intent"]["title"], "Login form");
  EXPECT_EQ(one["activeIntents"], (json{{{"id", "i1"}, {"status", "active"}}}));
  const json two = ok_data("get-active", {{"repoOrigin", kOrigin}, {"quv", "editor-2"}});
  EXPECT_EQ(two["intentId"], "i2");
  EXPECT_EQ(ok_data("get-active", {{"repoOrigin", kOrigin}}),
            (json{{"activeIntents", {{{"id", "i1"}, {"status", "active"}}}}, {"hasActiveIntent", false}}));
  // i1 has no workspace id in the cloud: it is written back; i2 has one.
  const auto backfills = cloud.requests_for("PATCH", "/v2/intents/i1");
  EXPECT_EQ(backfills.size(), 3u);
  EXPECT_FALSE(backfills.back().json().contains("status"));
  EXPECT_EQ(cloud.requests_for("PATCH", "/v2/intents/i2").size(), 1u);

  cloud.on("POST", "/v2/intents/active-multi",
           kit::Reply::json(200, {{"projects", {{{"origin", "git@github.com:TEAM/app.git"},
                                                 {"activeIntents", {{{"status", "active"}}, {{"status", "done"}}}}}}}}));
  EXPECT_EQ(ok_data("get-active-multi", nullptr),
            (json{{"projects", {{{"activeIntents", {{{"status", "active"}}}},
                                 {"origin", "git@github.com:TEAM/app.git"},
                                 {"projectName", "App"}}}},
                  {"success", true}}));
  EXPECT_EQ(cloud.requests_for("POST", "/v2/intents/active-multi").at(0).json(),
            (json{{"lang", "en"}, {"limit", 100}, {"origins", {kOrigin}}}));

  EXPECT_EQ(ok_data("clear-active", {{"repoOrigin", kOrigin}, {"quv", "editor-2"}}),
            (json{{"previousActiveId", "i2"}, {"success", true}}));
  EXPECT_EQ(ok_data("clear-active", {{"repoOrigin", "gitlab.com:other/repo"}}),
            (json{{"previousActiveId", nullptr}, {"success", true}}));
  // Every activation that was not refused was announced.
  int announced = 0;
  while (auto got = sync_rx.try_recv()) {
    if (got.value && (*got.value)["type"] == "intent.updated") ++announced;
  }
  EXPECT_EQ(announced, 3);

  // A restarted engine finds agent-1's pointer again.
  bridge.stop();
  state.reset();
  auto restarted = start_engine();
  auto reply = restarted->handle_message(
      json{{"domain", "intent"},
           {"action", "get-active"},
           {"_msgId", 1},
           {"data", {{"repoOrigin", kOrigin}, {"_agentId", "agent-1"}}}}
          .dump());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(json::parse(*reply)["data"]["intentId"], "i1");
  EXPECT_EQ(restarted->intents->get_all_active_for_quv("editor-2").size(), 0u);
}

// An outage is not a quiet team: the active sets the cloud could not give are failures.
TEST_F(IntentsOverSocket, ActiveSetsTheCloudCouldNotGiveAreFailuresNotEmptyLists) {
  script_activation();
  ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"_agentId", "a"}});
  cloud.on("GET", "/v2/intents", kit::Reply{503, "down"});
  cloud.on("POST", "/v2/intents/active-multi", kit::Reply{503, "down"});
  const std::string down = "API request failed (503): down";

  struct Case {
    const char* session;
    bool has_active;
  };
  for (const Case c : {Case{"a", true}, Case{"b", false}}) {
    const json got = ok_data("get-active", {{"repoOrigin", kOrigin}, {"_agentId", c.session}});
    EXPECT_EQ(got["hasActiveIntent"], c.has_active) << c.session;
    EXPECT_EQ(got["activeIntents"], json::array()) << c.session;
    EXPECT_EQ(got["activeIntentsError"], down) << c.session;
  }
  // The session's own intent still comes through.
  EXPECT_EQ(ok_data("get-active", {{"repoOrigin", kOrigin}, {"_agentId", "a"}})["intent"]["title"], "Login form");

  // The kind of failure is named beside its text: the page reads that, not the words.
  EXPECT_EQ(ok_data("get-active-multi", nullptr),
            (json{{"error", down}, {"errorKind", "broken"}, {"projects", json::array()}, {"success", false}}));

  // Back up: no failure left in the replies.
  script_activation();
  cloud.on("POST", "/v2/intents/active-multi", kit::Reply::json(200, {{"projects", json::array()}}));
  EXPECT_FALSE(ok_data("get-active", {{"repoOrigin", kOrigin}, {"_agentId", "a"}}).contains("activeIntentsError"));
  EXPECT_EQ(ok_data("get-active-multi", nullptr), (json{{"projects", json::array()}, {"success", true}}));
}

TEST_F(IntentsOverSocket, ActivationTheCloudDoesNotTakeIsQueuedOrUndone) {
  script_activation();
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply{503, "down"});
  const json queued = ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"_agentId", "a"}});
  EXPECT_EQ(queued["success"], true);
  EXPECT_EQ(queued["synced"], false);
  EXPECT_NE(queued["warning"].get<std::string>().find("API request failed (503): down"), std::string::npos);
  ASSERT_EQ(state->pending_sync->len(), 1u);
  const auto entry = state->pending_sync->entries().at(0);
  EXPECT_EQ(entry.item.intent_id, "i1");
  EXPECT_EQ(entry.item.body["status"], "active");
  EXPECT_EQ(ok_data("get-active", {{"repoOrigin", kOrigin}, {"_agentId", "a"}})["intentId"], "i1");

  // Refused: back to the previous intent, or to none.
  cloud.on("PATCH", "/v2/intents/i2", kit::Reply::json(403, {{"message", "Intent is frozen"}}));
  for (const char* session : {"a", "b"}) {
    EXPECT_EQ(ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i2"}, {"_agentId", session}}),
              (json{{"error", "Intent is frozen"}, {"errorKind", "refused"}, {"frozen", true}, {"success", false}}));
  }
  EXPECT_EQ(ok_data("get-active", {{"repoOrigin", kOrigin}, {"_agentId", "a"}})["intentId"], "i1");
  EXPECT_EQ(ok_data("get-active", {{"repoOrigin", kOrigin}, {"_agentId", "b"}})["hasActiveIntent"], false);
  EXPECT_EQ(ok_data("set-active", {{"repoOrigin", "gitlab.com:x/y"}, {"intentId", "i2"}}),
            (json{{"error", "No project open for this repo origin"}, {"success", false}}));
  EXPECT_EQ(state->pending_sync->len(), 1u);
}

// When even the retry cannot be saved (the disk is full, a folder stands where the queue file
// goes), the reply must not promise a retry that a restart would lose.
TEST_F(IntentsOverSocket, ActivationWhoseRetryCannotBeSavedSaysSo) {
  script_activation();
  cloud.on("PATCH", "/v2/intents/i1", kit::Reply{503, "down"});
  std::filesystem::create_directories(quorrel::services::api::PendingSyncQueue::default_path() / "in-the-way");
  const json reply = ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"_agentId", "a"}});
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["synced"], false);
  const std::string warning = reply["warning"];
  EXPECT_NE(warning.find("the retry could not be saved"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("queued and will be sent again"), std::string::npos) << warning;
  EXPECT_NE(warning.find("API request failed (503): down"), std::string::npos) << warning;
}

// An empty active set that only means the cloud could not be asked says so.
TEST_F(IntentsOverSocket, ActiveSetThatCouldNotBeFetchedIsNotShownAsEmpty) {
  script_activation();
  cloud.on("GET", "/v2/intents", kit::Reply{503, "down"});
  const json none = ok_data("get-active", {{"repoOrigin", kOrigin}, {"_agentId", "a"}});
  EXPECT_EQ(none["activeIntents"], json::array());
  EXPECT_EQ(none["warning"], "Could not fetch the active intents: API request failed (503): down");
  ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"_agentId", "a"}});
  const json current = ok_data("get-active", {{"repoOrigin", kOrigin}, {"_agentId", "a"}});
  EXPECT_EQ(current["intentId"], "i1");
  EXPECT_EQ(current["warning"], "Could not fetch the active intents: API request failed (503): down");
}

// A current intent whose store write fails is answered as failed and stays where it was.
TEST_F(IntentsOverSocket, ActivationWhoseStoreWriteFailsMovesNothing) {
  script_activation();
  ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"_agentId", "a"}});
  const auto store = support::paths::velk_base_dir() / ".storage.quv";
  std::filesystem::rename(store, store.string() + ".saved");
  std::filesystem::create_directories(store / "in-the-way");
  const json refused = ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i2"}, {"_agentId", "a"}});
  EXPECT_EQ(refused["success"], false) << refused.dump();
  EXPECT_EQ(ok_data("get-active", {{"repoOrigin", kOrigin}, {"_agentId", "a"}})["intentId"], "i1");
  std::filesystem::remove_all(store);
  std::filesystem::rename(store.string() + ".saved", store);
  // The next good write does not carry the refused pointer along.
  ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"_agentId", "b"}});
  EXPECT_EQ(ok_data("get-active", {{"repoOrigin", kOrigin}, {"_agentId", "a"}})["intentId"], "i1");
}

// A refusal is told by its status, not by numbers that its body happens to hold.
TEST_F(IntentsOverSocket, RefusalsAreToldApartByTheirStatusNotByTheirBody) {
  script_activation();
  const std::string says_403 = R"j({"message":"upstream answered (403)"})j";
  cloud.on("POST", "/v2/intents/i1/takeover", kit::Reply{500, says_403});
  EXPECT_EQ(ok_data("takeover", {{"intentId", "i1"}, {"repoOrigin", kOrigin}}),
            (json{{"error", "Takeover failed: API request failed (500): " + says_403}, {"errorKind", "broken"},
                  {"frozen", false},
                  {"success", false}}));

  cloud.on("PATCH", "/v2/intents/i1", kit::Reply{502, says_403});
  const json activated = ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"_agentId", "a"}});
  EXPECT_EQ(activated["success"], true) << activated.dump();
  EXPECT_EQ(activated["synced"], false);
  EXPECT_EQ(ok_data("get-active", {{"repoOrigin", kOrigin}, {"_agentId", "a"}})["intentId"], "i1");

  const std::string conflict_words = R"({"code":"INTENT_CONFLICT","retryAfter":409})";
  cloud.on("POST", "/v2/intents/find-or-create", kit::Reply{500, conflict_words});
  const json created = ok_data("create", {{"title", "x"},
                                          {"scope", {{"type", "repo"}, {"paths", json::array()}}},
                                          {"repoOrigin", kOrigin}});
  EXPECT_FALSE(created.contains("conflict")) << created.dump();
  EXPECT_EQ(created["error"],
            "Couldn't reach the Velk Code API. Check your internet connection and try again. (details: "
            "API request failed (500): " + conflict_words + ")");
}

TEST_F(IntentsOverSocket, ADisconnectingEditorLeavesNoCurrentIntentBehind) {
  script_activation();
  bridge.b->send_json({{"domain", "intent"},
                       {"action", "set-active"},
                       {"quv", bridge.qb},
                       {"_msgId", "b1"},
                       {"data", {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"quv", bridge.qb}}}});
  EXPECT_EQ(bridge.b->read_json()["data"]["success"], true);
  ok_data("set-active", {{"repoOrigin", kOrigin}, {"intentId", "i2"}, {"quv", bridge.qa}});
  ASSERT_EQ(state->intents->get_all_active_for_quv(bridge.qb).size(), 1u);

  bridge.b->close();
  EXPECT_TRUE(kit::eventually([&] { return state->intents->get_all_active_for_quv(bridge.qb).empty(); }));
  EXPECT_EQ(state->intents->get_all_active_for_quv(bridge.qa).size(), 1u);
}

TEST_F(IntentsOverSocket, BlocksByFileAndByLines) {
  const std::string hash = support::text::content_hash("fn login() {\n  check();\n}");
  const json block = {{"filePath", "src/app.rs"}, {"startLine", 2}, {"endLine", 4}, {"contentHash", hash}};
  const json moved = {{"filePath", "src/app.rs"}, {"startLine", 1}, {"endLine", 5}, {"contentHash", "stale"}};
  cloud.on("GET", "/v2/intents/by-file",
           kit::Reply::json(200, {{"intents", {{{"_id", "i1"}, {"title", "Login"}, {"blocks", {block, {{"filePath", "other.rs"}}}}},
                                               {{"id", "i2"}, {"authorInfo", {{"name", ""}}}, {"author", "bob"},
                                                {"status", "paused"}, {"blocks", {moved}}}}}}));
  auto blocks = [&](const std::string& action, const json& data) {
    return bridge.request("intent-block", action, data)["data"];
  };
  const json by_file = blocks("get-for-file", {{"repoOrigin", kOrigin}, {"filePath", "src/app.rs"}});
  EXPECT_EQ(by_file["count"], 2);
  EXPECT_EQ(by_file["intents"][0],
            (json{{"author", nullptr}, {"blocks", {block}}, {"branch", ""}, {"description", ""},
                  {"forkedFrom", nullptr}, {"intentId", "i1"}, {"status", "active"}, {"title", "Login"}}));
  EXPECT_EQ(by_file["intents"][1]["author"], "bob");
  EXPECT_EQ(cloud.requests().at(0).target, "/v2/intents/by-file?origin=github.com%3Ateam%2Fapp&filePath=src%2Fapp.rs");

  // Lines 4..9 share line 4 with the block still in place; the changed block is not matched.
  const json by_lines = blocks("get-for-lines", {{"repoOrigin", kOrigin}, {"filePath", "src/app.rs"},
                                                 {"startLine", 4}, {"endLine", 9}});
  ASSERT_EQ(by_lines["count"], 1);
  EXPECT_EQ(by_lines["intents"][0]["intentId"], "i1");
  EXPECT_EQ(by_lines["intents"][0]["overlappingLines"],
            (json{{"blockEndLine", 4}, {"blockStartLine", 2}, {"overlapEnd", 4}, {"overlapStart", 4}}));
  EXPECT_EQ(blocks("get-for-lines", {{"repoOrigin", "gitlab.com:x/y"}, {"filePath", "a"}, {"startLine", "3"}}),
            (json{{"count", 0}, {"filePath", "a"}, {"intents", json::array()}, {"success", true}}));

  // A failed query says so instead of answering "no intents".
  cloud.on("GET", "/v2/intents/by-file", kit::Reply{500, "boom"});
  const json failed = blocks("get-for-file", {{"repoOrigin", kOrigin}, {"filePath", "src/app.rs"}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["error"], "API request failed (500): boom");
  EXPECT_EQ(failed["intents"], json::array());
  EXPECT_EQ(blocks("get", json::object()),
            (json{{"error", "intent-block:get removed. Block data is now served from the API via intent endpoints."},
                  {"success", false}}));
}

// Line numbers past 32 bits stand for "beyond the file's end", never for their low 32 bits.
TEST_F(IntentsOverSocket, LineNumbersPast32BitsAreNotCutToTheirLowBits) {
  const std::string hash = support::text::content_hash("fn login() {\n  check();\n}");
  cloud.on("GET", "/v2/intents/by-file",
           kit::Reply::json(200, {{"intents", {{{"_id", "i1"}, {"title", "Login"},
                                                {"blocks", {{{"filePath", "src/app.rs"}, {"startLine", 2},
                                                             {"endLine", 4}, {"contentHash", hash}}}}}}}}));
  constexpr std::uint64_t k2to32 = 4294967296ull;
  const json none = json::array();
  const json whole_block = {{"blockEndLine", 4}, {"blockStartLine", 2}, {"overlapEnd", 4}, {"overlapStart", 2}};
  struct Case {
    json start;
    json end;
    json overlap;  // an empty array: no match
  };
  const Case cases[] = {
      {k2to32 + 3, k2to32 + 9, none},                        // read as lines 3..9 when cut
      {std::numeric_limits<std::uint64_t>::max(), k2to32 + 4, none},
      {1, k2to32 + 1, whole_block},                          // read as lines 1..1 when cut
      {4294967295u, 4294967295u, none},
      {-3, 3, {{"blockEndLine", 4}, {"blockStartLine", 2}, {"overlapEnd", 3}, {"overlapStart", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.dump() + ".." + c.end.dump());
    const json got = bridge.request("intent-block", "get-for-lines",
                                    {{"repoOrigin", kOrigin}, {"filePath", "src/app.rs"},
                                     {"startLine", c.start}, {"endLine", c.end}})["data"];
    ASSERT_EQ(got["success"], true) << got.dump();
    if (c.overlap.empty()) {
      EXPECT_EQ(got["intents"], json::array());
    } else {
      ASSERT_EQ(got["count"], 1);
      EXPECT_EQ(got["intents"][0]["overlappingLines"], c.overlap);
    }
  }
}

TEST_F(IntentsOverSocket, CodeBlocksOpenWithTheKeyOfAnotherOriginNotation) {
  namespace enc = quorrel::services::storage::encryption;
  const auto key = enc::EncryptionService::derive_repository_key(repo.git("rev-list", "--max-parents=0", "HEAD"),
                                                                 "https://github.com/team/app.git");
  auto sealed = [&](const std::string& text) { return *enc::EncryptionService::encrypt_content(text, key); };
  cloud.on("GET", "/v2/intents/i1/code-blocks",
           kit::Reply::json(200, {{"blocks", {{{"encrypted", false}, {"contentSnippet", "plain"}},
                                              {{"encrypted", true}, {"contentSnippet", sealed("snip")},
                                               {"codeContent", sealed("code")}, {"filePath", "a"}},
                                              {{"encrypted", true}, {"contentSnippet", sealed("s2")},
                                               {"codeContent", "not sealed"}}}}}));
  const json got = ok_data("get-blocks", {{"intentId", "i1"}, {"repoOrigin", kOrigin}});
  EXPECT_EQ(got["count"], 3);
  EXPECT_EQ(got["blocks"][0], (json{{"contentSnippet", "plain"}, {"encrypted", false}}));
  EXPECT_EQ(got["blocks"][1],
            (json{{"codeContent", "code"}, {"contentSnippet", "snip"}, {"encrypted", false}, {"filePath", "a"}}));
  EXPECT_EQ(got["blocks"][2]["contentSnippet"], "s2");
  EXPECT_EQ(got["blocks"][2]["encrypted"], true);

  cloud.on("GET", "/v2/intents/i1/code-blocks", kit::Reply{502, "bad gateway"});
  EXPECT_EQ(ok_data("get-blocks", {{"intentId", "i1"}, {"repoOrigin", kOrigin}}),
            (json{{"blocks", json::array()}, {"count", 0}, {"error", "API request failed (502): bad gateway"},
                  {"errorKind", "broken"}, {"success", false}}));
}

// The spellings tried to open the blocks leave nothing behind but the key of the one that
// opened them: a remote address with a user name and token never reaches the store.
TEST_F(IntentsOverSocket, OnlyTheSpellingThatOpensTheBlocksKeepsItsKey) {
  namespace enc = quorrel::services::storage::encryption;
  repo.git("remote", "set-url", "origin", "https://probeuser:tok-SECRET-42@github.com/team/app.git");
  const std::string initial = repo.git("rev-list", "--max-parents=0", "HEAD");
  const auto key = enc::EncryptionService::derive_repository_key(initial, "https://github.com/team/app");
  enc::KEY_CACHE.clear();
  ASSERT_TRUE(state->storage->write([](json& root) { root.erase("encryptionKeys"); }).ok());
  cloud.on("GET", "/v2/intents/i1/code-blocks",
           kit::Reply::json(200, {{"blocks", {{{"encrypted", true},
                                               {"contentSnippet", *enc::EncryptionService::encrypt_content("snip", key)}}}}}));
  kit::LogCapture logs;
  EXPECT_EQ(ok_data("get-blocks", {{"intentId", "i1"}, {"repoOrigin", kOrigin}})["blocks"][0]["contentSnippet"], "snip");
  const std::string proved = initial + ":https://github.com/team/app";
  EXPECT_EQ(state->storage->read([](const json& root) { return root.value("encryptionKeys", json()); }),
            (json{{proved, support::crypto::hex_encode(key.data(), key.size())}}));
  const auto plain = enc::EncryptionService::decrypt_storage(*support::fs::read_file(state->storage->path()));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->find("tok-SECRET-42"), std::string::npos);
  EXPECT_EQ(logs.count("tok-SECRET-42"), 0u);
  EXPECT_FALSE(enc::KEY_CACHE.get(initial + ":https://probeuser:tok-SECRET-42@github.com/team/app.git"));

  // The next request opens them with the kept key at once.
  const std::size_t derived = logs.count("ENCRYPTION: Deriving key");
  EXPECT_EQ(ok_data("get-blocks", {{"intentId", "i1"}, {"repoOrigin", kOrigin}})["blocks"][0]["contentSnippet"], "snip");
  EXPECT_EQ(logs.count("ENCRYPTION: Deriving key"), derived);
}

TEST_F(IntentsOverSocket, PreferencesLiveInTheCloud) {
  cloud.on("PUT", "/v2/user/preferences/llm-provider", kit::Reply::json(200, json::object()));
  cloud.on("PUT", "/v2/user/preferences/auto-commit", kit::Reply::json(200, json::object()));
  cloud.on("GET", "/v2/user/preferences/llm-provider",
           std::vector<kit::Reply>{kit::Reply::json(200, {{"provider", "local"}}),
                                   kit::Reply::json(200, {{"provider", 3}}), kit::Reply{500, "x"}});
  cloud.on("GET", "/v2/user/preferences/auto-commit", kit::Reply::json(200, {{"enabled", 1}}));

  EXPECT_EQ(ok_data("set-llm-provider", {{"provider", ""}}), (json{{"provider", ""}, {"success", true}}));
  EXPECT_EQ(cloud.requests().back().json(), (json{{"provider", ""}}));
  EXPECT_EQ(intent("set-llm-provider", json::object())["err"], "missing field `provider`");
  EXPECT_EQ(intent("get-llm-provider", nullptr)["err"], "invalid type: null, expected struct GetLLMProviderRequest");
  EXPECT_EQ(ok_data("get-llm-provider", json::object()), (json{{"provider", "local"}, {"success", true}}));
  EXPECT_EQ(ok_data("get-llm-provider", json::object()), (json{{"provider", "cloud"}, {"success", true}}));
  EXPECT_EQ(ok_data("get-llm-provider", json::object()),
            (json{{"error", "API request failed (500): x"}, {"errorKind", "broken"}, {"provider", "cloud"},
                  {"success", false}}));

  // Anything but a boolean is refused before the cloud hears of it; absent or null is false.
  const std::size_t sent_before = cloud.requests_for("PUT", "/v2/user/preferences/auto-commit").size();
  const std::pair<json, const char*> refused[] = {
      {"true", R"(invalid type: string "true", expected a boolean)"},
      {1, "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& [value, error] : refused) {
    EXPECT_EQ(ok_data("set-auto-commit", {{"enabled", value}}), (json{{"error", error}, {"success", false}}));
  }
  EXPECT_EQ(cloud.requests_for("PUT", "/v2/user/preferences/auto-commit").size(), sent_before);
  EXPECT_EQ(ok_data("set-auto-commit", {{"enabled", nullptr}}), (json{{"enabled", false}, {"success", true}}));
  EXPECT_EQ(cloud.requests().back().json(), (json{{"enabled", false}}));
  EXPECT_EQ(ok_data("set-auto-commit", {{"enabled", true}}), (json{{"enabled", true}, {"success", true}}));
  EXPECT_EQ(ok_data("get-auto-commit", nullptr), (json{{"enabled", false}, {"success", true}}));
}

}  // namespace
