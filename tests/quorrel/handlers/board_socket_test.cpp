// The knowledge board, search, recent-project, project-group, context and session domains as
// clients reach them: over the socket, against a fake cloud and a fake model provider.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/forwarders.hpp"
#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/message.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"

namespace {

using nlohmann::json;
using quorrel::state::QuorrelState;

// Lower case on purpose: its first eight digits, 0a1b2c3d, are the short form that the reference
// test reports and that the fake cloud is asked for.
constexpr const char* kUuid = "0a1b2c3d-0000-4000-8000-00000000000a";

// A test talks to the engine as an editor would: data() and err() send one request over the bridge
// and unpack the envelope, expecting success or refusal. State can also be prepared directly
// through the engine's services, and the two fakes record what the engine sent out.
class BoardOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both addresses must be in the environment before start_engine() runs. A second engine
    // created later in the same test finds them there too.
    env.set("VELK_API_URL", cloud.url() + "/v2");
    env.set("VELK_ANTHROPIC_URL", provider.url());
    state = start_engine();
    // Has to be set before start(). The reference test depends on it: closing an editor's
    // connection must turn the records reported over it inactive.
    bridge.disconnect_cleanup = true;
    bridge.start(state);
  }
  void TearDown() override { bridge.stop(); }

  std::shared_ptr<QuorrelState> start_engine() {
    auto created = QuorrelState::create();
    EXPECT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<QuorrelState> s = std::move(created).value();
    // The sign-in is set on the engine and not saved here, so an engine made after a restart gets
    // its own through this same function.
    s->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    return s;
  }

  // Success means that the envelope has no "err". Some actions report a refusal as an "error"
  // member within the data; those pass here and are compared by the test itself.
  json data(const std::string& domain, const std::string& action, const json& d = json::object()) {
    json reply = bridge.request(domain, action, d);
    EXPECT_FALSE(reply.contains("err")) << domain << ":" << action << " " << reply.dump();
    return reply["data"];
  }
  // The value() default keeps a reply without "err" from throwing: the expectation above it has
  // recorded the failure, and the caller goes on with an empty string.
  std::string err(const std::string& domain, const std::string& action, const json& d = json::object()) {
    json reply = bridge.request(domain, action, d);
    EXPECT_TRUE(reply.contains("err")) << domain << ":" << action << " " << reply.dump();
    return reply.value("err", "");
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::FakeHttpServer provider;
  kit::ScopedEnv env;
  std::shared_ptr<QuorrelState> state;
  engine_socket::Bridge bridge;
};

TEST_F(BoardOverSocket, PinCheckRenameSubjectAndUnpin) {
  // The heading becomes one section, and the two tasks and the fenced block become its three
  // children, in the order of the text.
  const json board = data("pinboard", "pin",
                          {{"markdown", "# Plan\n\n- [ ] Add the form\n- [ ] Wire the API\n\n```\nmake test\n```\n"},
                           {"agent", {{"sessionId", "s1"}}},
                           {"intent", {{"id", "i1"}, {"title", "Login"}}}});
  const std::string id = board["id"];
  ASSERT_EQ(board["nodes"].size(), 1u);
  const json section = board["nodes"][0];
  EXPECT_EQ(section["kind"], "section");
  ASSERT_EQ(section["children"].size(), 3u);
  // The block keeps its lines in "content" and leaves "text" empty. Ids are not known in advance,
  // so this one is taken from the reply itself to allow comparing the whole node.
  EXPECT_EQ(section["children"][2], (json{{"content", {"make test"}}, {"dimmed", false}, {"done", false},
                                          {"id", section["children"][2]["id"]}, {"kind", "paragraph"}, {"text", ""}}));
  EXPECT_EQ(board["provenance"]["intent"], (json{{"id", "i1"}, {"title", "Login"}}));
  EXPECT_FALSE(board["provenance"].contains("subject"));

  const std::string first = section["children"][0]["id"];
  const std::string second = section["children"][1]["id"];
  const std::string code = section["children"][2]["id"];
  json after = data("pinboard", "set-done", {{"boardId", id}, {"nodeId", first}, {"done", true}});
  // A section's state follows from its children: with one of three done it stays open. It turns
  // done further down, when the code block, the last open child, is marked, although nobody marks
  // the section itself.
  EXPECT_FALSE(after["nodes"][0]["done"].get<bool>());
  data("pinboard", "set-done", {{"boardId", id}, {"nodeId", second}, {"done", true}});
  // The array form of the request, in the record's key order.
  after = data("pinboard", "set-done", json::array({id, code, true}));
  EXPECT_TRUE(after["nodes"][0]["done"].get<bool>());
  after = data("pinboard", "set-dim", {{"boardId", id}, {"nodeId", section["id"]}, {"dimmed", true}});
  // Dimming a section reaches its children, and it must leave their done marks alone.
  EXPECT_TRUE(after["nodes"][0]["children"][1]["dimmed"].get<bool>());
  EXPECT_TRUE(after["nodes"][0]["children"][1]["done"].get<bool>());

  EXPECT_EQ(err("pinboard", "set-done", {{"boardId", id}, {"nodeId", "nope"}, {"done", false}}),
            "pinboard node not found: nope");
  EXPECT_EQ(err("pinboard", "set-done", {{"boardId", "b?"}, {"nodeId", first}, {"done", false}}),
            "pinboard board not found: b?");
  // The string "true" is refused instead of being converted, so a client has to send a real
  // boolean.
  EXPECT_EQ(err("pinboard", "set-done", {{"boardId", id}, {"nodeId", first}, {"done", "true"}}),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(err("pinboard", "rename", {{"boardId", id}}), "missing field `subject`");
  // An empty subject is a valid value and is stored as such, unlike the missing field just above.
  EXPECT_EQ(data("pinboard", "rename", {{"boardId", id}, {"subject", ""}})["provenance"]["subject"], "");

  // Without a model key the subject fails and the board keeps its subject.
  EXPECT_NE(err("pinboard", "gen-subject", {{"boardId", id}}).find("task 'pinboard'"), std::string::npos);
  // The key is saved into the running engine, and the next request must pick it up without a
  // restart.
  ASSERT_TRUE(state->api->save_anthropic_api_key("sk-test").ok());
  // The two replies are used up in order: the first gen-subject gets the 400, the second the 200.
  provider.on("POST", "/v1/messages",
              std::vector<kit::Reply>{
                  kit::Reply(400, "{\"error\":{\"message\":\"bad\"}}"),
                  kit::Reply::json(200, {{"content", {{{"type", "text"}, {"text", "\"Login form plan\"\nIt covers..."}}}},
                                         {"stop_reason", "end_turn"},
                                         {"usage", {{"input_tokens", 5}, {"output_tokens", 4}}}})});
  EXPECT_EQ(err("pinboard", "gen-subject", {{"boardId", id}}), "pinboard: subject LLM call failed");
  // The failed call must not touch the stored subject, which is still the empty one from the
  // rename.
  EXPECT_EQ(data("pinboard", "list")["boards"][0]["provenance"]["subject"], "");
  const json subjected = data("pinboard", "gen-subject", {{"boardId", id}});
  // The model answered with a quoted first line and further text. Only the first line is kept,
  // with its quotes removed: "Login form plan".
  EXPECT_EQ(subjected["provenance"]["subject"], "Login form plan");
  const json sent = provider.requests_for("POST", "/v1/messages").at(1).json();
  EXPECT_EQ(sent["max_tokens"], 64);
  EXPECT_EQ(sent["model"], "claude-haiku-4-5");
  // Pins the length of the system prompt in bytes, so a change to its wording has to change this
  // number too.
  EXPECT_EQ(sent["system"].get<std::string>().size(), 295u);
  // The board is flattened to plain lines: the heading without its mark, the tasks without their
  // boxes, the code without its fence.
  EXPECT_EQ(sent["messages"][0]["content"],
            "Pinned answer:\n\nPlan\nAdd the form\nWire the API\nmake test\n\nSubject:");
  EXPECT_EQ(err("pinboard", "gen-subject", {{"boardId", "missing"}}), "pinboard board not found: missing");
  // Still two, the 400 and the 200. The unknown board was refused before the model was asked, and
  // the 400 was not retried.
  EXPECT_EQ(provider.requests_for("POST", "/v1/messages").size(), 2u);

  const json listed = data("pinboard", "list");
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["boards"][0], subjected);
  EXPECT_EQ(data("pinboard", "unpin", {{"boardId", id}}), (json{{"boardId", id}, {"removed", true}}));
  // Unpinning a board that is gone is no error; the answer just says that nothing was removed.
  EXPECT_EQ(data("pinboard", "unpin", {{"boardId", id}}), (json{{"boardId", id}, {"removed", false}}));
  EXPECT_EQ(data("pinboard", "list"), (json{{"boards", json::array()}, {"count", 0}}));
  EXPECT_EQ(err("pinboard", "delete"), "Unknown pinboard action: delete");
}

TEST_F(BoardOverSocket, StoppedAnswersComeFromTheCaptureLogs) {
  // Before any log has been written the answer is an empty list, not an error.
  EXPECT_EQ(data("pinboard", "list-stopped-answers"), (json{{"answers", json::array()}, {"count", 0}}));
  const auto folder = home.path() / ".velk-code" / "thoughts" / "active";
  std::filesystem::create_directories(folder);
  // The session id comes from the file name: "session-abc.jsonl" gives "abc". The stream is a
  // temporary and is closed at the end of the statement, so both lines are on disk before the next
  // request.
  std::ofstream(folder / "session-abc.jsonl")
      << "{\"turn\":1,\"ts\":\"2026-01-01T00:00:01Z\",\"content\":\"first\"}\n"
      << "{\"turn\":2,\"ts\":\"2026-01-01T00:00:02Z\",\"cwd\":\"/w\",\"content\":\"final answer\"}\n";
  const json answers = data("pinboard", "list-stopped-answers");
  // One answer per log, taken from its last turn: turn 2 is offered with its folder, turn 1 is
  // not.
  EXPECT_EQ(answers, (json{{"answers",
                            {{{"content", "final answer"}, {"cwd", "/w"}, {"preview", "final answer"},
                              {"sessionId", "abc"}, {"ts", "2026-01-01T00:00:02Z"}, {"turn", 2}}}},
                           {"count", 1}}));
}

TEST_F(BoardOverSocket, RecentProjectsAndGroupsSurviveARestart) {
  kit::GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.commit("first");
  // Added in ssh form on purpose. The selection below must report it as github.com:team/app,
  // without the user part and the ".git" ending.
  repo.add_remote("origin", "git@github.com:team/app.git");
  const std::string root = repo.path().string();

  // Registered projects with a remote are offered, stamped now; local ones are not.
  using quorrel::services::repo::Project;
  kit::GitRepo registered;
  kit::GitRepo local;
  state->repo->add_project_sync(Project("r1", "Reg", registered.path(), "github.com:team/reg"));
  state->repo->add_project_sync(Project("r2", "Loc", local.path(), "local"));
  const json offered = data("recent", "list");
  ASSERT_EQ(offered["projects"].size(), 1u);
  EXPECT_EQ(offered["projects"][0]["name"], "Reg");
  EXPECT_EQ(offered["projects"][0]["origin"], "github.com:team/reg");

  const auto plain = home.path() / "plain";
  std::filesystem::create_directories(plain);
  // rfind(prefix, 0) gives 0 exactly when the text starts with the prefix. The refusal is part of
  // the data, which is why data() is used and not err().
  EXPECT_EQ(data("recent", "select", {{"root", plain.string()}})["error"].get<std::string>().rfind("Not a git repository: ", 0),
            0u);

  const json selected = data("recent", "select", {{"root", root}, {"quv", "7"}});
  EXPECT_EQ(selected["root"], root);
  EXPECT_EQ(selected["origin"], "github.com:team/app");
  // The "quv" sent with the request becomes the front of the new project's id, so "7" must give
  // "7-" and a rest that is not fixed.
  EXPECT_EQ(selected["id"].get<std::string>().rfind("7-", 0), 0u);
  EXPECT_FALSE(selected["branches"].empty());
  // Selecting again registers nothing new and keeps the id.
  EXPECT_EQ(data("recent", "select", {{"root", root}})["id"], selected["id"]);
  std::size_t with_root = 0;
  // Counts the engine's projects with this root. Two selections must leave one entry, since the
  // second finds the first one's.
  for (const auto& p : state->repo->get_projects()) with_root += p.root == repo.path() ? 1 : 0;
  EXPECT_EQ(with_root, 1u);
  // The two are the registered "Reg" and the project selected above.
  EXPECT_EQ(data("recent", "list")["projects"].size(), 2u);
  // A folder that does not exist is told apart from one that is no repository: the answer also
  // says that the entry was removed.
  EXPECT_EQ(data("recent", "select", {{"root", root + "/gone"}}),
            (json{{"error", "Project no longer exists"}, {"removed", true}}));

  // The id is made from the name by trimming it, lowering its case, turning the space into a
  // hyphen and dropping the exclamation marks. The display name is only trimmed and stays "My
  // Team!!".
  const json created = data("project-group", "create", {{"name", "  My Team!! "}});
  EXPECT_EQ(created["createdId"], "my-team");
  // This name leads to the same "my-team" and so gets a number. "Default" clashes with the
  // built-in group in the same way and becomes "default-2".
  EXPECT_EQ(data("project-group", "create", {{"name", "My Team"}})["createdId"], "my-team-2");
  EXPECT_EQ(data("project-group", "create", {{"name", "Default"}})["createdId"], "default-2");
  EXPECT_EQ(err("project-group", "rename", {{"id", "default"}, {"name", "x"}}), "the Default workspace cannot be renamed");
  EXPECT_EQ(err("project-group", "assign", {{"root", root}}), "missing field `groupId`");
  data("project-group", "assign", {{"root", root}, {"groupId", "my-team"}});
  data("project-group", "delete", {{"id", "my-team-2"}});
  const json snap = data("project-group", "set-current", {{"groupId", "my-team"}});
  EXPECT_EQ(snap["currentGroupId"], "my-team");
  EXPECT_EQ(snap["membership"], (json{{root, "my-team"}}));
  // The built-in group comes first through its order of -1, ahead of the created ones.
  EXPECT_EQ(snap["groups"][0], (json{{"id", "default"}, {"isDefault", true}, {"name", "Default"}, {"order", -1}}));
  EXPECT_EQ(snap["groups"][1], (json{{"id", "my-team"}, {"isDefault", false}, {"name", "My Team!!"}, {"order", 1}}));
  // Default, my-team and default-2; my-team-2 was deleted before this snapshot.
  EXPECT_EQ(snap["groups"].size(), 3u);

  // A second engine on the same home reads what the first one stored.
  bridge.stop();
  // The bridge is stopped and the fixture's engine let go before the second one is created, so
  // that it starts from what was stored.
  state.reset();
  auto restarted = start_engine();
  // The second engine has no bridge, so messages are handed to its router directly. The envelope
  // is skipped: what comes back is the payload that data() would have returned.
  const auto route = [&](const std::string& domain, const std::string& action, const json& d) {
    quorrel::handlers::IpcMessage msg{domain, action, d, "0", std::nullopt};
    auto out = restarted->route(msg);
    EXPECT_TRUE(out.ok()) << domain << ":" << action;
    return out.ok() ? *out : json();
  };
  EXPECT_EQ(route("project-group", "list", nullptr), snap);
  const json recent = route("recent", "list", nullptr);
  // Only the selected project comes back. "Reg" was registered on the first engine and offered
  // there, but never selected.
  ASSERT_EQ(recent["projects"].size(), 1u);
  EXPECT_EQ(recent["projects"][0]["root"], root);
  EXPECT_EQ(route("recent", "remove", {{"root", root}}), (json{{"success", true}}));
  EXPECT_EQ(route("recent", "list", nullptr), (json{{"projects", json::array()}}));
}

TEST_F(BoardOverSocket, SearchFansOutToTheGroupAndContextSearchPrimesLabels) {
  kit::GitRepo one;
  kit::GitRepo two;
  kit::GitRepo other;
  using quorrel::services::repo::Project;
  state->repo->add_project_sync(Project("p1", "One", one.path(), "github.com:team/one"));
  state->repo->add_project_sync(Project("p2", "Two", two.path(), "github.com:team/two"));
  state->repo->add_project_sync(Project("p3", "Other", other.path(), "github.com:team/other"));
  // Neither this project nor "Other" is assigned to the group, so a search of the group must leave
  // both out.
  state->repo->add_project_sync(Project("p4", "Local", other.path() / "x", "local"));
  data("project-group", "create", {{"name", "Team"}});
  data("project-group", "assign", {{"root", one.path().string()}, {"groupId", "team"}});
  data("project-group", "assign", {{"root", two.path().string()}, {"groupId", "team"}});

  // The fake decides by the origin in the body, so the test does not depend on the order in which
  // the projects are searched. One of the two fails, to show that its failure stays its own.
  cloud.on("POST", "/v2/search", [](const kit::Request& r) {
    const json body = r.json();
    if (body["origin"] == "github.com:team/two") return kit::Reply(500, "{\"error\":\"down\"}");
    return kit::Reply::json(200, {{"intents", {{{"id", "i"}, {"score", 0.8}}}}});
  });
  const json found = data("search", "workspace", {{"query", "  login  "}, {"groupId", "team"}, {"maxIntents", 3},
                                                  {"minScore", 0.5}, {"activeFiles", {"a"}}});
  ASSERT_EQ(found["groups"].size(), 2u);
  EXPECT_EQ(found["groups"][0]["origin"], "github.com:team/one");
  EXPECT_EQ(found["groups"][0]["projectName"], "One");
  EXPECT_EQ(found["groups"][0]["bestScore"], 0.8);
  EXPECT_EQ(found["groups"][1]["origin"], "github.com:team/two");
  // The failed project keeps its place in the result with an error, and the search as a whole
  // still counts as a success.
  EXPECT_TRUE(found["groups"][1].contains("error"));
  EXPECT_TRUE(found["success"].get<bool>());
  // A set, because the order in which the searches reach the cloud is not part of what is tested.
  std::set<std::string> origins;
  for (const auto& r : cloud.requests_for("POST", "/v2/search")) {
    const json body = r.json();
    origins.insert(body["origin"].get<std::string>());
    // The whole body is compared: the query is trimmed, the caller's minScore is not passed on,
    // and activeFiles goes out empty although the caller named one.
    EXPECT_EQ(body, (json{{"activeFiles", json::array()}, {"maxIntents", 3}, {"origin", body["origin"]}, {"query", "login"}}));
  }
  EXPECT_EQ(origins, (std::set<std::string>{"github.com:team/one", "github.com:team/two"}));
  // No project is registered under this origin. It still gets a group in the result, with an empty
  // name.
  EXPECT_EQ(data("search", "workspace", {{"query", "x"}, {"groupId", "team"}, {"origin", "github.com:team/solo"}})["groups"][0]["projectName"], "");
  EXPECT_EQ(err("search", "workspace", {{"query", "   "}}), "query is required");

  cloud.on("POST", "/v2/search",
           kit::Reply::json(200, {{"relevantDecisions", {{{"decisionId", kUuid}, {"summary", "Use tokens"}, {"type", "t"}}}},
                                  {"extra", 1}}));
  const json context = data("search", "context", {{"origin", "o"}, {"query", " q "}, {"minScore", 1}});
  // Members the engine has no use for are passed through to the client unchanged.
  EXPECT_EQ(context["extra"], 1);
  const json body = cloud.requests_for("POST", "/v2/search").back().json();
  // Compared as text because 1 and 1.0 are equal as JSON values: the score must go out as a
  // floating-point number. Unlike the workspace search, this one keeps the blanks around the
  // query.
  EXPECT_EQ(body.dump(), R"({"activeFiles":[],"minScore":1.0,"origin":"o","query":" q "})");

  // The primed label answers the session's reference without a cloud call.
  EXPECT_EQ(data("session", "referenced-entities", {{"repoOrigin", "o"}, {"sessionId", "s1"}, {"candidates", {kUuid}}}),
            (json{{"recorded", 1}, {"success", true}}));
  // npos means that the path does not start with /v2/decisions, so no label was looked up: the
  // summary from the context search was enough.
  for (const auto& r : cloud.requests()) EXPECT_EQ(r.path.rfind("/v2/decisions", 0), std::string::npos) << r.path;
}

TEST_F(BoardOverSocket, ReferencesAreRecordedResolvedAndReleasedWithTheirConnection) {
  // In front of "::" the compiler looks for namespaces and types only, so "bridge" means the
  // namespace here, although the fixture has a member of the same name.
  bridge::AppHandle app;
  // The lambda holds its own shared pointer to the events, so a late delivery still finds a live
  // list. Going into the bridge's own list, these events can be read like the others.
  app.emit = [events = bridge.events](const std::string& name, const json& payload) {
    std::lock_guard lock(events->mu);
    events->list.emplace_back(name, payload);
  };
  ASSERT_TRUE(bridge::forwarders::start_sse_sync_event_listener(app, bridge.pm).ok());

  cloud.on("GET", "/v2/decisions/by-prefix/0a1b2c3d",
           kit::Reply::json(200, {{"decision", {{"decisionId", kUuid}, {"summary", "Use tokens"}}}}));
  const json recorded = data("session", "referenced-entities",
                             {{"repoOrigin", "github.com:team/app"},
                              {"sessionId", "agent-1"},
                              {"_agentId", "agent-1"},
                              {"candidates", {"0A1B2C3D", "zzz", "0a1b2c3d"}},
                              {"label", "Claude"}});
  // Three candidates make one record: "0A1B2C3D" and "0a1b2c3d" are the same id once the case is
  // ignored, and "zzz" is not an id at all.
  EXPECT_EQ(recorded, (json{{"recorded", 1}, {"success", true}}));
  // A second origin within the same window still reaches the front end.
  data("session", "referenced-entities", {{"repoOrigin", "github.com:team/web"}, {"sessionId", "agent-2"}});
  // The same origin again within the window: its event waits for the window's end, which
  // this test does not reach; the engine goes away with the delivery still scheduled.
  data("session", "referenced-entities", {{"repoOrigin", "github.com:team/app"}, {"sessionId", "agent-1"}});
  // With both fields empty the session id is complained about first, and as a payload with success
  // false. The empty origin on the next line is an error of the envelope instead.
  EXPECT_EQ(data("session", "referenced-entities", {{"repoOrigin", ""}, {"sessionId", ""}}),
            (json{{"error", "sessionId is required"}, {"success", false}}));
  EXPECT_EQ(err("session", "referenced-entities", {{"repoOrigin", ""}, {"sessionId", "x"}}), "repoOrigin is required");
  EXPECT_EQ(err("session", "list"), "Unknown session action: list");

  const json listed = data("session", "list-referenced", {{"repoOrigin", "github.com:team/app"}});
  EXPECT_EQ(listed["count"], 1);
  const json group = listed["groups"][0];
  EXPECT_EQ(group["aid"], "agent-1");
  EXPECT_EQ(group["label"], "Claude");
  // The later report for this session named no candidates, so the count stays 1. The label was
  // fetched from the cloud by the id's first eight digits.
  EXPECT_EQ(group["entries"], (json{{{"count", 1}, {"id", "0a1b2c3d"}, {"kind", "decision"}, {"label", "Use tokens"}, {"seq", 1}}}));
  EXPECT_TRUE(group["active"].get<bool>());

  std::set<std::string> updated;
  // Collecting origins in a set makes repeated events harmless: the wait ends once both origins
  // have been seen, however often each was sent.
  ASSERT_TRUE(kit::eventually([&] {
    std::lock_guard lock(bridge.events->mu);
    updated.clear();
    for (const auto& [name, payload] : bridge.events->list) {
      if (name == "quorrel:orchestration:event" && payload["type"] == "orchestration:referenced-updated") {
        updated.insert(payload["repoOrigin"].get<std::string>());
      }
    }
    return updated.size() == 2;
  }));

  // The editor that reported the session goes away: its record turns inactive, seen from b.
  bridge.a->close();
  // The clean-up runs some time after the close, so each attempt asks again. It reads its own
  // reply before the next request is sent, which keeps requests and replies in step.
  ASSERT_TRUE(kit::eventually([&] {
    bridge.b->send_json({{"domain", "session"}, {"action", "list-referenced"}, {"quv", bridge.qb}, {"_msgId", "l"},
                         {"data", {{"repoOrigin", "github.com:team/app"}}}});
    const json reply = bridge.b->read_json();
    return reply["data"]["groups"][0]["active"] == false;
  }));
  // An inactive record stays listed until it is removed by its "aid", here by an editor that did
  // not report it.
  bridge.b->send_json({{"domain", "session"}, {"action", "remove-referenced"}, {"quv", bridge.qb}, {"_msgId", "r"},
                       {"data", {{"repoOrigin", "github.com:team/app"}, {"aid", "agent-1"}}}});
  EXPECT_EQ(bridge.b->read_json()["data"], (json{{"removed", true}, {"success", true}}));
}

TEST_F(BoardOverSocket, EditorContextRequests) {
  struct Case {
    json data;
    json want;
  };
  const Case cases[] = {
      {{{"fpath", "/w/app/src/a.ts"}, {"projectRoot", "/w/app"}, {"origin", "o"}, {"lineNumber", 12}},
       {{"assigned", false}, {"filePath", "src/a.ts"}, {"intentIds", json::array()}, {"lineNumber", 12}}},
      {{{"fpath", "/w/app/src/a.ts"}, {"projectRoot", "/w/app/"}, {"origin", "o"}, {"lineNumber", 1}},
       {{"assigned", false}, {"filePath", "src/a.ts"}, {"intentIds", json::array()}, {"lineNumber", 1}}},
      {{{"fpath", "/w/app/src/a.ts"}, {"projectRoot", "/w/app"}, {"lineNumber", 1}},
       {{"assigned", false}, {"filePath", "/w/app/src/a.ts"}, {"intentIds", json::array()}, {"lineNumber", 1}}},
      // A sibling folder whose name begins with the root's is not inside it.
      {{{"fpath", "/w/app2/x.ts"}, {"projectRoot", "/w/app"}, {"origin", "o"}, {"lineNumber", 1}},
       {{"assigned", false}, {"filePath", "/w/app2/x.ts"}, {"intentIds", json::array()}, {"lineNumber", 1}}},
      {{{"fpath", "f"}, {"selections", {{{"active", {{"line", 9}, {"character", 0}}},
                                          {"anchor", {{"line", 9}, {"character", 0}}},
                                          {"end", {{"line", 9}, {"character", 0}}},
                                          {"start", {{"line", 9}, {"character", 0}}}}}}},
       {{"assigned", false}, {"filePath", "f"}, {"intentIds", json::array()}, {"lineNumber", 10}}},
      {{{"fpath", "f"}, {"selections", json::array()}},
       {{"assigned", false}, {"error", "Missing line number"}, {"filePath", "f"}, {"intentIds", json::array()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(data("context", "select-lines", c.data), c.want) << c.data.dump();
  // A negative line is refused while the request is being read, so it comes back as an envelope
  // error and not as the "Missing line number" payload.
  EXPECT_EQ(err("context", "select-lines", {{"fpath", "f"}, {"lineNumber", -1}}).rfind("invalid value", 0), 0u);
  EXPECT_EQ(data("context", "apply", {{"fpath", "f"}, {"selections", json::array()}, {"op", "del"}}),
            (json{{"status", "ok"}}));
  EXPECT_EQ(err("context", "apply", {{"fpath", "f"}, {"selections", json::array()}}), "missing field `op`");
  // "remove" is not an accepted operation, while "del" is. The wording of the refusal is left
  // open; it just may not be empty.
  EXPECT_NE(err("context", "apply", {{"fpath", "f"}, {"selections", json::array()}, {"op", "remove"}}), "");
  // The payload is a bare number, which shows that this action answers "ok" without requiring an
  // object.
  EXPECT_EQ(data("context", "open-rel", 42), (json{{"status", "ok"}}));
  EXPECT_EQ(err("context", "close"), "Unknown context action: close");
}

}  // namespace
