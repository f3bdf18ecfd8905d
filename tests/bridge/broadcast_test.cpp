// Tests of broadcasts: who receives each kind, and what shutting down silences.
#include "bridge/broadcast.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/forwarders.hpp"
#include "bridge/setup.hpp"
#include "bridge/socket_bridge.hpp"
#include "kit/git_repo.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/sync_timer.hpp"
#include "tovik/socket_peer.hpp"

namespace {

using namespace std::chrono_literals;
using bridge_test::SocketBridge;
using nlohmann::json;
using socket_test::Peer;

// Each broadcast is read by its receivers and then checked for silence at peers it must pass by. A
// read takes the line off the socket, so auth_ext has to read its sign-in copy at once, or its
// silence check after the head change would find it. ready_ext has no silence check: its first
// line has to be the ready message, so a stray earlier broadcast would show there.
TEST_F(SocketBridge, BroadcastsReachTheSubscribersOfTheirDomain) {
  Peer auth_ext(socket_path());
  auth_ext.extension_handshake("auth-ext", {"auth"});
  Peer repo_ext(socket_path());
  repo_ext.extension_handshake("repo-ext", {"repo", "repo"});
  Peer ready_ext(socket_path());
  ready_ext.extension_handshake("ready-ext", {"extension"});
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");

  ASSERT_TRUE(bridge::broadcast::broadcast_auth_info(*pm).ok());
  const json signed_out = {{"authenticated", false}, {"tokens", nullptr}, {"user", nullptr}};
  // The whole envelope is compared, so an added or lost field fails here. An editor's copy carries
  // that editor's own id in `quv`, while the extension's copy carries "*".
  EXPECT_EQ(editor.read_json(), (json{{"action", "info"}, {"data", signed_out}, {"domain", "auth"}, {"flow", "brdc"}, {"quv", quv}}));
  EXPECT_EQ(auth_ext.read_json()["quv"], "*");
  EXPECT_TRUE(repo_ext.silent_for(50ms));

  ASSERT_TRUE(bridge::broadcast::broadcast_head_changed(*pm, "github.com:a/b", "old", "new", "/w", "sync").ok());
  const json head = repo_ext.read_json();
  EXPECT_EQ(head["data"], (json{{"newSha", "new"}, {"oldSha", "old"}, {"origin", "github.com:a/b"}, {"reason", "sync"}, {"workspaceRoot", "/w"}}));
  EXPECT_TRUE(repo_ext.silent_for(50ms));  // subscribed twice, told once
  EXPECT_EQ(editor.read_json()["action"], "head-changed");
  EXPECT_TRUE(auth_ext.silent_for(50ms));

  ASSERT_TRUE(bridge::broadcast::broadcast_extension_ready(*pm).ok());
  const json ready = ready_ext.read_json();
  EXPECT_EQ(ready["action"], "ready");
  EXPECT_EQ(ready["data"], signed_out);
  EXPECT_TRUE(editor.silent_for(100ms));

  ASSERT_TRUE(bridge::broadcast::broadcast_to_tovik(*pm, "code", "x", json{{"k", 1}}).ok());
  // Compared as raw text, not as parsed JSON. This fixes the key order (sorted, with `_msgId`
  // first because an underscore sorts before lower-case letters) and shows that this call adds no
  // `flow` field.
  EXPECT_EQ(*editor.read_line(), R"({"_msgId":null,"action":"x","data":{"k":1},"domain":"code","quv":")" + quv + R"("})");
}

// The sync timer's HEAD moves leave the engine on its own channel; the bridge's forwarder tells
// the repository's subscribers and the editors, as its direct broadcast does.
TEST_F(SocketBridge, HeadMovesTheEngineAnnouncesReachExtensionsAndEditors) {
  const std::shared_ptr<quorrel::state::QuorrelState> state = *pm->quorrel_state.lock();
  const auto announce = quorrel::sync_timer::head_broadcast_on(state->head_changed_tx);
  // Nothing listens on the channel yet, so the announcement has to come back as an error instead
  // of vanishing. The same `announce` object succeeds below once the listener runs.
  const auto unheard = announce("o", "a", "b", "/w", "sync");
  ASSERT_FALSE(unheard.ok());
  EXPECT_EQ(unheard.error().message(), "The bridge is not running");

  Peer repo_ext(socket_path());
  repo_ext.extension_handshake("repo-ext", {"repo"});
  Peer editor(socket_path());
  editor.handshake("vscode");
  ASSERT_TRUE(bridge::forwarders::start_head_changed_listener(pm).ok());

  ASSERT_TRUE(announce("github.com:a/b", "old", "new", "/w", "sync").ok());
  const json head = repo_ext.read_json();
  EXPECT_EQ(head["action"], "head-changed");
  EXPECT_EQ(head["data"], (json{{"newSha", "new"}, {"oldSha", "old"}, {"origin", "github.com:a/b"}, {"reason", "sync"}, {"workspaceRoot", "/w"}}));
  EXPECT_EQ(editor.read_json()["data"], head["data"]);
}

// Each editor's copy goes to it by name. Before, the copy was written, read back and routed
// by its `quv`; that way stays the reference: same editors, same bytes, whatever the data holds.
TEST_F(SocketBridge, EditorBroadcastWritesWhatReadingTheTextBackWouldHaveRouted) {
  Peer a(socket_path());
  const std::string qa = a.handshake("vscode");
  Peer b(socket_path());
  const std::string qb = b.handshake("zed");
  // Drains both editors, each until 50 ms pass without a line. An editor that read nothing gets no
  // entry in the map, so the map's size tells how many editors were reached.
  auto read_all = [&] {
    std::map<std::string, std::vector<std::string>> got;
    for (auto [id, peer] : {std::pair{qa, &a}, std::pair{qb, &b}})
      while (auto line = peer->read_line(50ms)) got[id].push_back(*line);
    return got;
  };
  // Apart from null, these payloads hold a `quv` where it must not count: as a field of data,
  // deeper down, inside a quoted text and as an array element. In the dumped envelope `data` comes
  // before the top-level `quv`, so a plain text search would meet the wrong one first.
  const std::vector<json> data = {
      nullptr,
      json{{"quv", qa}},
      json{{"nested", {{"quv", qb}, {"list", {{{"quv", "*"}}}}}}},
      json{{"text", "\"quv\":\"" + qa + "\",\\\"\u00e9\n"}},
      json::array({"quv", qa}),
  };
  for (const json& d : data) {
    SCOPED_TRACE(d.dump());
    json envelope = {{"_msgId", nullptr}, {"action", "x"}, {"data", d}, {"domain", "code"}};
    for (const std::string& id : server->get_all_client_ids()) {
      envelope["quv"] = id;
      (void)server->route_to_tovik(envelope.dump());
    }
    const auto before = read_all();
    // Without this, two empty maps would compare equal and the case would pass with nothing
    // delivered.
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(bridge::broadcast::broadcast_to_tovik(*pm, "code", "x", d).ok());
    EXPECT_EQ(read_all(), before);
  }
}

TEST_F(SocketBridge, ShutdownSilencesSignInReadinessAndLanguageOnly) {
  Peer ext(socket_path());
  ext.extension_handshake("all", {"auth", "extension", "user", "repo"});
  Peer editor(socket_path());
  editor.handshake("vscode");
  // Set only after both handshakes, with the server left running, so the silence below comes from
  // the flag and not from a closed connection. The silenced broadcasts still return ok, so their
  // caller sees no error.
  pm->shutting_down = true;

  ASSERT_TRUE(bridge::broadcast::broadcast_auth_info(*pm).ok());
  ASSERT_TRUE(bridge::broadcast::broadcast_extension_ready(*pm).ok());
  ASSERT_TRUE(bridge::broadcast::broadcast_language_change(*pm, "de", "*").ok());
  EXPECT_TRUE(ext.silent_for(100ms));
  EXPECT_TRUE(editor.silent_for(50ms));

  // This is the first line either peer reads after the flag is set, so a silenced broadcast that
  // arrived late would be caught here as a wrong action.
  ASSERT_TRUE(bridge::broadcast::broadcast_head_changed(*pm, "o", "a", "b", "/w", "sync").ok());
  EXPECT_EQ(ext.read_json()["action"], "head-changed");
  EXPECT_EQ(editor.read_json()["action"], "head-changed");
  ASSERT_TRUE(bridge::broadcast::broadcast_to_tovik(*pm, "code", "y", nullptr).ok());
  EXPECT_EQ(editor.read_json()["action"], "y");
}

// The user's watch limit reached by a project's watcher reaches the user: the front end gets
// an event and every editor and subscribed extension a broadcast, each naming the setting.
TEST_F(SocketBridge, AWatcherAtTheWatchLimitTellsTheFrontEndAndTheEditors) {
  quorrel::services::repo::RepoServiceOptions options;
  // The checkout below has four folders to watch, its root and a, b and c, so a limit of two is
  // passed without touching the system's real setting.
  options.max_watches = 2;
  auto repo = std::make_shared<quorrel::services::repo::RepoService>(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                      60000ms, 30000ms, options);
  (*pm->quorrel_state.lock())->repo = repo;
  bridge::AppHandle app;
  app.emit = [s = shell](const std::string& name, const json& payload) {
    std::lock_guard lock(s->mu);
    s->events.emplace_back(name, payload);
  };
  bridge::setup::install_watch_limit_notice(app, pm);
  Peer ext(socket_path());
  ext.extension_handshake("repo-ext", {"repo"});
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");

  kit::GitRepo checkout;
  for (const char* file : {"a/x.txt", "b/x.txt", "c/x.txt"}) checkout.write(file, "x\n");
  checkout.commit("first");
  repo->add_project_sync(quorrel::services::repo::Project("p1", "app", checkout.path(), "github.com:team/app"));
  // The start still succeeds with the limit reached; the shortage is told through the notice. The
  // notice and both peers are in place by now because it comes once, and a peer connecting later
  // would have nothing to read.
  ASSERT_TRUE(repo->start_watching_project("p1", checkout.path()).ok());

  const json told = editor.read_json();
  EXPECT_EQ(told["domain"], "repo");
  EXPECT_EQ(told["action"], "watch-limit");
  EXPECT_EQ(told["flow"], "brdc");
  EXPECT_EQ(told["quv"], quv);
  EXPECT_EQ(told["data"]["setting"], "fs.inotify.max_user_watches");
  EXPECT_EQ(told["data"]["projectId"], "p1");
  EXPECT_EQ(told["data"]["root"], checkout.path().string());
  EXPECT_NE(told["data"]["message"].get<std::string>().find("fs.inotify.max_user_watches"), std::string::npos);
  EXPECT_EQ(ext.read_json()["data"], told["data"]);
  const auto event = shell->event("quorrel:watch:limit");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, told["data"]);
  // Once, not once per folder that found no room.
  EXPECT_TRUE(editor.silent_for(100ms));
}

}  // namespace
