// The "code", "repo" and "branch" domains as editors reach them: over the socket, against
// real git repositories and a fake cloud.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/paths.hpp"
#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_http.hpp"
#include "kit/gate.hpp"
#include "kit/git_repo.hpp"
#include "kit/log_capture.hpp"
#include "kit/piped_object.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "kit/zip_read.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/handlers/repo/repo.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "quorrel/state.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::handlers::repo::background_sync_running;
using quorrel::state::QuorrelState;

constexpr const char* kOrigin = "github.com:team/app";

std::string text(const fs::path& p) { return quorrel::services::repo::path_text(p); }

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class RepoOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    // The system's temporary folder of the engine: a folder of its own inside the home.
    fs::create_directories(home.path() / "tmp");
    env.set("TMPDIR", text(home.path() / "tmp"));
    repo.write("src/app.rs", "fn a() {}\n");
    repo.write("README.md", "# app\n");
    repo.commit("first");
    // No remote here: an initial sync would fetch from it. Tests that only register add one.
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    bridge.start(state);
  }
  void TearDown() override {
    // Background syncs talk to the fake cloud: let them end before it goes.
    for (const auto& p : state->repo->get_projects()) {
      EXPECT_TRUE(kit::eventually([&] { return !background_sync_running(p.id); }, 20s));
    }
    bridge.stop();
  }

  // Editor a asks for the listing of the repository; its walk waits at `walking`. False when
  // it never got there.
  bool list_held_at_walk(kit::LogCapture& logs, kit::Gate& walking) {
    logs.hold_at("Listing the files of", walking);
    bridge.a->send_json({{"domain", "repo"}, {"action", "list-files"}, {"quv", bridge.qa}, {"_msgId", "walk"},
                         {"data", {{"origin", kOrigin}, {"projectRoot", text(repo.path())}}}});
    return walking.await_reached();
  }
  json data(const std::string& domain, const std::string& action, const json& d) {
    json reply = bridge.request(domain, action, d);
    EXPECT_FALSE(reply.contains("err")) << domain << "/" << action << ": " << reply.dump();
    return reply["data"];
  }
  // A reply flagged for every editor reaches the requester a second time as a broadcast.
  json broadcast_data(const std::string& domain, const std::string& action, const json& d) {
    json reply = data(domain, action, d);
    const json again = bridge.a->read_json();
    EXPECT_EQ(again["data"], reply) << again.dump();
    return reply;
  }
  void register_app() {
    state->repo->add_project_sync(quorrel::services::repo::Project("p1", "app", repo.path(), kOrigin));
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  kit::GitRepo repo;
  std::shared_ptr<QuorrelState> state;
  engine_socket::Bridge bridge;
};

TEST_F(RepoOverSocket, RouteTablesAndFailureShapes) {
  // Unknown actions: "not_implemented" for code, repo and sync; an error for branch and ast.
  for (const char* domain : {"code", "repo", "sync"}) {
    const json reply = bridge.request(domain, "delete");
    EXPECT_EQ(reply["data"], (json{{"action", "delete"}, {"status", "not_implemented"}})) << domain;
    EXPECT_FALSE(reply.contains("err"));
  }
  EXPECT_EQ(bridge.request("branch", "merge")["err"], "Unknown branch action: merge");
  EXPECT_EQ(bridge.request("ast", "parse")["err"], "Unknown ast action: parse");

  // Unreadable data is the data `error` in code and repo, `err` in branch.
  EXPECT_EQ(data("code", "add", json::object()), (json{{"error", "missing field `folder`"}}));
  EXPECT_EQ(data("code", "read-file", nullptr),
            (json{{"error", "invalid type: null, expected struct ReadFileRequest"}}));
  EXPECT_EQ(data("code", "file-saved", {{"fpath", "x"}}), (json{{"error", "missing field `doc`"}}));
  EXPECT_EQ(data("code", "active-path", json::array({"/x"})),
            (json{{"error", "invalid length 1, expected struct RepoActivateRequest with 2 elements"}}));
  EXPECT_EQ(data("code", "branch:select", json::object()), (json{{"error", "missing field `branch`"}}));
  EXPECT_EQ(bridge.request("branch", "select", json::object())["err"], "missing field `branch`");
  EXPECT_EQ(data("repo", "list-locks", json::object()), (json{{"error", "missing field `origin`"}}));

  // peer:select echoes its data, flagging objects for every editor.
  // (The bridge adds the client's language to every data object.)
  EXPECT_EQ(broadcast_data("code", "peer:select", {{"peer", "u1"}}),
            (json{{"_broadcast_to_tovik", true}, {"lang", "en"}, {"peer", "u1"}}));
  EXPECT_EQ(data("code", "peer:select", json::array({1, 2})), json::array({1, 2}));

  EXPECT_EQ(bridge.request("code", "open-peer-file", {{"filePath", 42}})["err"],
            "Missing filePath in open-peer-file request");
  EXPECT_EQ(bridge.request("code", "open-peer-file", {{"filePath", "a"}})["err"], "No active project");

  // Without an active project, open-peer-file picks the project that has the file.
  kit::GitRepo other;
  state->repo->add_project_sync(quorrel::services::repo::Project("p0", "other", other.path(), "o"));
  state->repo->add_project_sync(quorrel::services::repo::Project("p1", "app", repo.path(), kOrigin));
  EXPECT_EQ(broadcast_data("code", "open-peer-file", {{"filePath", "src/app.rs"}, {"lang", "en"}}),
            (json{{"_broadcast_to_tovik", true}, {"exists", true}, {"filePath", text(repo.path() / "src/app.rs")}}));
  EXPECT_EQ(state->repo->get_active_project()->id, "p1");

  // get-tmp-dir ignores what it cannot read.
  EXPECT_EQ(data("code", "get-tmp-dir", 5), (json{{"tmpDir", text(support::paths::work_dir())}}));
}

TEST_F(RepoOverSocket, ActivationHighlightsCacheAndSkips) {
  cloud.on("GET", "/v2/repos/workstate",
           kit::Reply::json(200, {{"agg", {{"a", {5, 3}}, {"b", {3, 9}}}},
                                  {"users", {{{"_id", "u1"}, {"email", "u1@x"}}}},
                                  {"tree", {"src/app.rs"}}}));
  cloud.on("POST", "/v2/repos/graph", kit::Reply::json(200, json::object()));
  const std::string file = text(repo.path() / "src/app.rs");

  const json first = data("code", "active-path", {{"fpath", file}});
  ASSERT_FALSE(first.contains("error")) << first.dump();
  const std::string id = first["id"];
  EXPECT_EQ(id.rfind("0-", 0), 0u) << id;  // registered for client "0"
  EXPECT_EQ(first["activePath"], "src/app.rs");
  EXPECT_EQ(first["highlights"], json::array({3, 5, 9}));
  EXPECT_EQ(first["users"], (json::array({{{"_id", "u1"}, {"avatar", nullptr}, {"email", "u1@x"}, {"name", nullptr}}})));
  EXPECT_EQ(first["tree"], json::array({"src/app.rs"}));
  EXPECT_EQ(first["peers"], json::array());
  EXPECT_EQ(first["status"], "activated");
  EXPECT_EQ(first["origin"], "local");
  EXPECT_EQ(first["_needs_initial_sync"], true);
  const auto recent = state->api->get_recent_projects();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.front().root, text(repo.path() / ""));

  // Another file, then the first again: the cache answers and the active path follows.
  data("code", "active-path", {{"fpath", text(repo.path() / "README.md")}});
  const json again = data("code", "active-path", {{"fpath", file}});
  EXPECT_EQ(again["status"], "cached");
  EXPECT_EQ(again["highlights"], first["highlights"]);
  EXPECT_EQ(again["users"], first["users"]);
  EXPECT_EQ(cloud.requests_for("GET", "/v2/repos/workstate").size(), 2u);
  EXPECT_EQ(state->repo->get_project(id)->active_path, "src/app.rs");

  // Temporary and working folders are skipped by whole path components.
  const json skipped = {{"reason", "temp_directory_file"}, {"skipped", true}};
  EXPECT_EQ(data("code", "active-path", {{"fpath", text(home.path() / "tmp/x/a.rs")}}), skipped);
  EXPECT_EQ(data("code", "active-path", {{"fpath", text(support::paths::work_dir() / "branch_diff/main/a.rs")}}),
            skipped);
  kit::GitRepo sibling = kit::GitRepo::init(home.path() / "tmpl/lib");
  sibling.write("lib.rs", "x\n");
  sibling.commit("lib");
  const json lib = data("code", "active-path", {{"fpath", text(home.path() / "tmpl/lib/lib.rs")}, {"quv", "ed"}});
  EXPECT_EQ(lib["status"], "activated") << lib.dump();
  EXPECT_EQ(lib["id"].get<std::string>().rfind("ed-", 0), 0u);

  // A file in no repository.
  const json none = data("code", "active-path", {{"fpath", text(home.path() / "nowhere/a.rs")}});
  EXPECT_EQ(none["error"].get<std::string>().rfind("Failed to select project: ", 0), 0u) << none.dump();
}

// An activation that could not learn the teammates' lines says so, with the failure's kind,
// and keeps nothing in the cache: the editor must not clear their highlights as if they had
// stopped, and the next activation asks again.
TEST_F(RepoOverSocket, AnActivationWithoutTheCloudsAnswerSaysSoAndIsNotCached) {
  // A port nobody listens on: the connection is refused at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v2";
  // A cloud that answers long after the client's limit.
  cloud.on("GET", "/v2/repos/workstate", kit::Reply(200, "{}", {}, 30s));

  struct Case {
    const char* label;
    std::string url;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"refused", refused_url, "unreachable"},
      {"silent", cloud.url() + "/v2", "timeout"},
  };
  const std::string file = text(repo.path() / "src/app.rs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env.set("VELK_API_URL", c.url);
    env.set("VELK_API_TIMEOUT_MS", "500");
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<QuorrelState> offline = std::move(created).value();
    offline->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    const auto activate = [&] {
      quorrel::handlers::IpcMessage msg{"code", "active-path", {{"fpath", file}}, "0", std::nullopt};
      auto out = offline->route(msg);
      EXPECT_TRUE(out.ok());
      return out.ok() ? *out : json();
    };
    for (int round = 0; round < 2; ++round) {
      const json reply = activate();
      EXPECT_EQ(reply["status"], "activated") << "round " << round << ": " << reply.dump();
      EXPECT_EQ(reply["highlights"], json::array());
      EXPECT_EQ(reply.value("errorKind", json()), json(c.kind)) << reply.dump();
      const json warning = reply.value("warning", json());
      EXPECT_TRUE(warning.is_string()) << reply.dump();
      if (warning.is_string()) {
        EXPECT_EQ(warning.get<std::string>().rfind("Teammates' changes to this file are unknown: ", 0), 0u)
            << reply.dump();
      }
    }
    for (const auto& p : offline->repo->get_projects()) {
      EXPECT_TRUE(kit::eventually([&] { return !background_sync_running(p.id); }, 60s));
      EXPECT_TRUE(p.activation_cache.empty()) << p.id;
    }
  }
}

TEST_F(RepoOverSocket, OneBackgroundSyncPerProject) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  cloud.on("GET", "/v2/repos/workstate", kit::Reply::json(200, json::object()));
  cloud.on("POST", "/v2/repos/graph", kit::Handler([released](const kit::Request&) {
             released.wait();
             return kit::Reply::json(200, json::object());
           }));
  const std::string file = text(repo.path() / "src/app.rs");
  const json first = data("code", "active-path", {{"fpath", file}});
  const std::string id = first["id"];
  ASSERT_TRUE(cloud.wait_for_requests("POST", "/v2/repos/graph", 1));

  // While the first initial sync waits on the cloud, activations start nothing more.
  kit::LogCapture logs;
  data("code", "active-path", {{"fpath", text(repo.path() / "README.md")}});
  EXPECT_EQ(logs.count("REPO: Background sync already running for project: " + id), 1u);
  EXPECT_TRUE(background_sync_running(id));
  release.set_value();
  ASSERT_TRUE(kit::eventually([&] { return !background_sync_running(id); }, 20s));
  EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/graph").size(), 1u);

  // The sync completed (no cSHA came back): later activations only check the diff.
  const json later = data("code", "active-path", {{"fpath", file}});
  EXPECT_EQ(later["_needs_initial_sync"], false);
}

// An editor activates files all day: once the project is warm, each activation (a fresh one,
// which asks the cloud, or one the cache answers) and the diff check it starts write a few info
// lines, not a description of every step and every field of the cloud's reply.
TEST_F(RepoOverSocket, AWarmActivationWritesAFewInfoLines) {
  cloud.on("GET", "/v2/repos/workstate",
           kit::Reply::json(200, {{"agg", {{"a", {5, 3}}}}, {"users", {{{"_id", "u1"}, {"email", "u1@x"}}}},
                                  {"tree", {"src/app.rs", "README.md"}}}));
  cloud.on("POST", "/v2/repos/graph", kit::Reply::json(200, json::object()));
  const auto joined = [](const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
  };
  const std::string file = text(repo.path() / "src/app.rs");
  const std::string id = data("code", "active-path", {{"fpath", file}})["id"];
  ASSERT_TRUE(kit::eventually([&] { return !background_sync_running(id); }, 20s));

  for (const char* step : {"README.md", "src/app.rs"}) {
    SCOPED_TRACE(step);
    kit::LogCapture logs;
    const json reply = data("code", "active-path", {{"fpath", text(repo.path() / step)}});
    ASSERT_EQ(reply["id"], id);
    ASSERT_TRUE(kit::eventually([&] { return !background_sync_running(id); }, 20s));
    const auto lines = logs.lines();
    EXPECT_LE(lines.size(), 3u) << joined(lines);
    EXPECT_EQ(logs.count("Handling code:active-path request"), 1u) << joined(lines);
  }

  // An edit since: the diff check's upload says so in a line per stage (git, packing, sending),
  // not with the cloud's list of the files it took. Forced: the edit itself counts as activity,
  // which holds an unforced check back for a while.
  cloud.on("POST", "/v2/repos/peers", kit::Reply::json(200, {{"ok", true}, {"acceptedFiles", {"src/app.rs"}}}));
  ASSERT_TRUE(state->repo->store_csha(id, repo.head()).ok());
  ASSERT_TRUE(state->repo->initial_commit(id).ok());
  repo.write("src/app.rs", "fn a() { b() }\n");
  kit::LogCapture logs;
  ASSERT_TRUE(state->repo->send_project_diffs(id, "editor-1", true).ok());
  ASSERT_EQ(cloud.requests_for("POST", "/v2/repos/peers").size(), 1u);
  const auto lines = logs.lines();
  EXPECT_LE(lines.size(), 4u) << joined(lines);
}

TEST_F(RepoOverSocket, AddAndFileSaved) {
  repo.add_remote("origin", "git@github.com:team/app.git");
  const json added = data("code", "add", {{"folder", text(repo.path() / "src")}});
  ASSERT_TRUE(added.contains("project")) << added.dump();
  EXPECT_EQ(added["project"]["root"], text(repo.path() / ""));
  EXPECT_EQ(added["project"]["branch"], "main");
  EXPECT_EQ(added["project"]["origin"], "github.com:team/app");
  EXPECT_EQ(data("code", "add", {{"folder", text(repo.path())}})["project"]["id"], added["project"]["id"]);

  // A repository inside the project's folder becomes a project of its own.
  kit::GitRepo inner = kit::GitRepo::init(repo.path() / "vendor/lib");
  inner.write("lib.rs", "x\n");
  inner.commit("lib");
  const json nested = data("code", "add", {{"folder", text(repo.path() / "vendor/lib")}});
  ASSERT_TRUE(nested.contains("project")) << nested.dump();
  EXPECT_NE(nested["project"]["id"], added["project"]["id"]);
  EXPECT_EQ(nested["project"]["name"], "lib");
  EXPECT_EQ(nested["project"]["origin"], "local");

  const std::string outside = text(home.path() / "plain");
  fs::create_directories(outside);
  EXPECT_EQ(data("code", "add", {{"folder", outside}}), (json{{"error", "Not a Git repository: " + outside}}));

  const json saved = data("code", "file-saved", {{"fpath", text(repo.path() / "src/app.rs")}, {"doc", ""}});
  EXPECT_EQ(saved["message"], "File saved and diffs updated");
  EXPECT_EQ(saved["project"]["active_path"], "src/app.rs");
  EXPECT_EQ(saved["project"]["id"], added["project"]["id"]);
  EXPECT_EQ(state->repo->get_active_project()->id, added["project"]["id"]);

  // A saved file of the nested repository belongs to it, not to the project around it.
  const json inner_saved = data("code", "file-saved", {{"fpath", text(repo.path() / "vendor/lib/lib.rs")}, {"doc", ""}});
  EXPECT_EQ(inner_saved["project"]["id"], nested["project"]["id"]) << inner_saved.dump();
  EXPECT_EQ(inner_saved["project"]["active_path"], "lib.rs");
}

TEST_F(RepoOverSocket, GraphUpload) {
  EXPECT_EQ(data("code", "graph", json::object()), (json{{"error", "No active project"}}));
  register_app();
  ASSERT_TRUE(state->repo->set_active_project("p1").ok());
  // Any 2xx answer is an accepted upload.
  cloud.on("POST", "/v2/repos/graph-delta", kit::Reply::json(201, {{"queued", true}}));
  const json sent = data("code", "graph", {{"force", nullptr}});
  EXPECT_EQ(sent, (json{{"message", "Repository graph sent successfully"},
                        {"response", {{"queued", true}}},
                        {"success", true}}));
  const json unchanged = data("code", "graph", json::object());
  EXPECT_EQ(unchanged["response"]["status"], "unchanged");
  EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/graph-delta").size(), 1u);

  cloud.on("POST", "/v2/repos/graph-delta", kit::Reply::json(500, {{"e", 1}}));
  EXPECT_EQ(data("code", "graph", {{"force", true}}),
            (json{{"error", R"(Failed to upload graph: status=500, response={"e":1})"}, {"errorKind", "broken"}}));
  EXPECT_EQ(data("code", "graph", {{"force", "yes"}})["error"],
            "invalid type: string \"yes\", expected a boolean");
}

TEST_F(RepoOverSocket, ActivateByOriginAndGetOrigin) {
  const std::string not_found =
      "Project not found. Please open a file from this repository in an editor with Velk Code "
      "extension first, or provide repoPath.";
  repo.add_remote("origin", "git@github.com:team/app.git");
  EXPECT_EQ(data("repo", "activate-by-origin", {{"repoOrigin", kOrigin}}),
            (json{{"error", not_found}, {"success", false}}));

  // A folder whose repository is another one is refused and registers nothing.
  kit::GitRepo other;
  other.write("x", "x\n");
  other.commit("x");
  other.add_remote("origin", "https://github.com/team/other.git");
  const json wrong = data("repo", "activate-by-origin", {{"repoOrigin", kOrigin}, {"repoPath", text(other.path())}});
  EXPECT_EQ(wrong["success"], false);
  EXPECT_NE(wrong["error"].get<std::string>().find("has origin"), std::string::npos) << wrong.dump();
  EXPECT_TRUE(state->repo->get_projects().empty());

  const json registered = data("repo", "activate-by-origin",
                               {{"repoOrigin", "https://github.com/Team/App"}, {"repoPath", text(repo.path())}});
  EXPECT_EQ(registered["status"], "registered") << registered.dump();
  EXPECT_EQ(registered["origin"], "github.com:team/app");
  EXPECT_EQ(registered["projectId"].get<std::string>().rfind("0-", 0), 0u);
  const json again = data("repo", "activate-by-origin", {{"repoOrigin", "git@github.com:team/app.git"}});
  EXPECT_EQ(again["status"], "already_registered");
  EXPECT_EQ(again["projectId"], registered["projectId"]);

  // get-origin: the registered project, a nested repository of its own, or nothing.
  EXPECT_EQ(data("repo", "get-origin", {{"fpath", text(repo.path() / "src/app.rs")}, {"origin", "x"}}),
            (json{{"origin", "github.com:team/app"}, {"projectRoot", text(repo.path() / "")}}));
  kit::GitRepo inner = kit::GitRepo::init(repo.path() / "vendor/lib");
  inner.write("lib.rs", "x\n");
  inner.commit("lib");
  const json nested = data("repo", "get-origin", {{"fpath", text(repo.path() / "vendor/lib/lib.rs")}, {"origin", "x"}});
  EXPECT_EQ(nested, (json{{"origin", "local"}, {"projectRoot", text(repo.path() / "vendor/lib/")}}));
  const std::string lost = text(home.path() / "nowhere/a.rs");
  const json none = data("repo", "get-origin", {{"fpath", lost}, {"origin", "x"}});
  EXPECT_EQ(none["error"].get<std::string>().rfind("No git repository found for path: " + lost + " (", 0), 0u)
      << none.dump();
}

// Registering a repository from an editor's file or by origin answers from HEAD: the root
// commit (a walk of the whole history, seconds on a long one, with every other request
// waiting) is left to the initial sync. Each case's root commit object is a pipe nobody
// writes, so a reader of it would wait there.
TEST_F(RepoOverSocket, RegisteringAnUnknownRepositoryReadsNoOldHistory) {
  struct Case {
    const char* label;
    std::string origin;
    std::function<json(const kit::GitRepo&, const std::string&)> ask;
  };
  const std::vector<Case> cases = {
      {"get-origin", "github.com:team/one",
       [&](const kit::GitRepo& r, const std::string&) {
         return data("repo", "get-origin", {{"fpath", text(r.path() / "src/a.rs")}, {"origin", "x"}});
       }},
      {"activate-by-origin", "github.com:team/two",
       [&](const kit::GitRepo& r, const std::string& origin) {
         return data("repo", "activate-by-origin", {{"repoOrigin", origin}, {"repoPath", text(r.path())}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kit::GitRepo r;
    r.add_remote("origin", "https://" + c.origin.substr(0, c.origin.find(':')) + "/" +
                               c.origin.substr(c.origin.find(':') + 1) + ".git");
    r.write("README.md", c.origin);  // commits of their own: a root found once is remembered
    const std::string root = r.commit("first");
    for (int i = 0; i < 3; ++i) {
      r.write("src/a.rs", "fn main() { " + std::to_string(i) + " }\n");
      r.commit("more");
    }
    kit::PipedObject object(r, root);
    json answered;
    const bool read = object.read_by([&] { answered = c.ask(r, c.origin); });
    EXPECT_FALSE(read) << "the root commit's object was read before the reply";
    EXPECT_EQ(answered.value("origin", ""), c.origin) << answered.dump();

    object.restore();
    const auto project = state->repo->get_project_by_root_sync(fs::canonical(r.path()));
    ASSERT_TRUE(project);
    EXPECT_EQ(state->repo->initial_commit(project->id).value_or(""), root);
  }
}

// Another project's clone put in a registered folder is answered as itself on every road: the
// editor hears its origin, the graph goes out under it, and the sync sends nothing under the
// old origin (nor diffs it against the old cSHA, which the hint would blame on a missing one).
TEST_F(RepoOverSocket, AnotherRepositoryInARegisteredFolderIsAnsweredAsItself) {
  struct Case {
    const char* road;
    std::string remote;  // of the repository put in the folder; none when empty
    std::function<void(const std::string& id, const std::string& file, const std::string& origin)> check;
  };
  const std::vector<Case> cases = {
      {"repo/get-origin", "https://github.com/team/other.git",
       [&](const std::string&, const std::string& file, const std::string& origin) {
         EXPECT_EQ(data("repo", "get-origin", {{"fpath", file}, {"origin", "x"}})["origin"], origin);
       }},
      {"code/active-path", "",
       [&](const std::string&, const std::string& file, const std::string& origin) {
         const json reply = data("code", "active-path", {{"fpath", file}});
         EXPECT_EQ(reply["origin"], origin) << reply.dump();
         EXPECT_EQ(reply["_needs_initial_sync"], true);
         const auto asked = cloud.requests_for("GET", "/v2/repos/workstate");
         ASSERT_FALSE(asked.empty());
         EXPECT_NE(asked.back().target.find("origin=" + origin + "&"), std::string::npos) << asked.back().target;
       }},
      {"code/graph", "https://github.com/team/other.git",
       [&](const std::string& id, const std::string&, const std::string& origin) {
         ASSERT_TRUE(state->repo->set_active_project(id).ok());
         EXPECT_EQ(data("code", "graph", {{"force", true}})["success"], true);
         const auto sent = cloud.requests_for("POST", "/v2/repos/graph-delta");
         ASSERT_FALSE(sent.empty());
         EXPECT_EQ(sent.back().json()["origin"], origin);
       }},
      {"forced upload", "https://github.com/team/other.git",
       [&](const std::string& id, const std::string&, const std::string&) {
         kit::LogCapture log;
         EXPECT_TRUE(state->repo->send_project_diffs(id, "sse-listener", true).ok());
         EXPECT_TRUE(cloud.requests_for("POST", "/v2/repos/peers").empty());
         for (const auto& line : log.lines()) EXPECT_EQ(line.find("doesn't exist locally"), std::string::npos) << line;
       }},
  };
  cloud.on("GET", "/v2/repos/workstate", kit::Reply::json(200, json::object()));
  cloud.on("POST", "/v2/repos/graph-delta", kit::Reply::json(200, {{"queued", true}}));
  cloud.on("POST", "/v2/repos/peers", kit::Reply::json(200, {{"ok", true}}));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    // Not in the temporary folder, whose files never become active.
    kit::GitRepo r = kit::GitRepo::init(home.path() / ("project-" + std::to_string(++n)));
    r.write("src/app.rs", "fn a() {}\n");
    r.commit("first");
    r.add_remote("origin", "git@github.com:team/app.git");
    const std::string file = text(r.path() / "src/app.rs");
    ASSERT_EQ(data("repo", "get-origin", {{"fpath", file}, {"origin", "x"}})["origin"], kOrigin);
    const auto project = state->repo->get_project_by_root_sync(fs::canonical(r.path()));
    ASSERT_TRUE(project);
    // As after the first upload: the cloud's commit and the key's root commit are known.
    ASSERT_TRUE(state->repo->store_csha(project->id, r.head()).ok());
    ASSERT_TRUE(state->repo->initial_commit(project->id).ok());

    for (const auto& entry : fs::directory_iterator(r.path())) fs::remove_all(entry.path());
    kit::GitRepo other = kit::GitRepo::init(r.path());
    other.write("src/app.rs", "fn other() {}\n");
    other.write("b.txt", "b\n");
    other.commit("another project");
    if (!c.remote.empty()) other.add_remote("origin", c.remote);
    c.check(project->id, file, c.remote.empty() ? "local" : "github.com:team/other");
  }
}

TEST_F(RepoOverSocket, FileReadingIsConfined) {
  register_app();
  write_file(home.path() / ".ssh/id_rsa", "secret\n");
  fs::create_symlink(home.path() / ".ssh/id_rsa", repo.path() / "link");
  write_file(support::paths::work_dir() / "branch_diff/main/a.rs", "branch\n");
  write_file(repo.path() / "bin.dat", std::string("\xff\xfe", 2));

  // code/read-file: projects and the working folder only.
  EXPECT_EQ(data("code", "read-file", {{"fpath", text(repo.path() / "src/app.rs")}}),
            (json{{"contents", "fn a() {}\n"}}));
  EXPECT_EQ(data("code", "read-file", {{"fpath", text(support::paths::work_dir() / "branch_diff/main/a.rs")}}),
            (json{{"contents", "branch\n"}}));
  for (const fs::path& p : {home.path() / ".ssh/id_rsa", repo.path() / "link"}) {
    const json refused = data("code", "read-file", {{"fpath", text(p)}});
    EXPECT_EQ(refused["error"].get<std::string>().rfind("Security error: ", 0), 0u) << refused.dump();
  }
  EXPECT_EQ(data("code", "read-file", {{"fpath", text(repo.path() / "bin.dat")}}),
            (json{{"error", "stream did not contain valid UTF-8"}}));
  EXPECT_EQ(data("code", "read-file", {{"fpath", text(repo.path() / "gone.rs")}}),
            (json{{"error", "No such file or directory (os error 2)"}}));

  // repo/read-file: inside the given root, which must be a registered one.
  const std::string root = text(repo.path());
  auto read = [&](const std::string& file, const std::string& project_root) {
    return data("repo", "read-file", {{"origin", kOrigin}, {"filePath", file}, {"projectRoot", project_root}});
  };
  EXPECT_EQ(read("src/app.rs", root), (json{{"contents", "fn a() {}\n"}, {"extension", "rs"},
                                            {"filePath", "src/app.rs"}, {"projectRoot", root}}));
  const std::string climb = text(fs::relative(home.path() / ".ssh/id_rsa", repo.path()));
  ASSERT_EQ(climb.rfind("../", 0), 0u);
  EXPECT_EQ(read(climb, root)["error"], "Security error: file path '" + climb + "' is outside project root");
  EXPECT_EQ(read("link", root)["error"], "Security error: file path 'link' is outside project root");
  EXPECT_EQ(read(".ssh/id_rsa", text(home.path()))["error"],
            "Security error: '" + text(home.path()) + "' is not a registered project root");
  EXPECT_EQ(read("etc/passwd", "/")["error"], "Security error: '/' is not a registered project root");
  EXPECT_EQ(read("src/app.rs", "")["error"], "projectRoot is required for reading files");
  EXPECT_EQ(read("gone.rs", root)["error"].get<std::string>().rfind("Failed to canonicalize file path: ", 0), 0u);
  EXPECT_EQ(read("README.md", root)["extension"], "md");
}

TEST_F(RepoOverSocket, AFolderSwappedForALinkNeverLeadsReadsOrListingsOutside) {
  register_app();
  kit::TempDir outside;
  write_file(outside.path() / "f.txt", "OUTSIDE\n");
  write_file(outside.path() / "outside-only.txt", "x");
  const fs::path r = repo.path();
  write_file(r / "sub-real/f.txt", "inside\n");
  fs::create_symlink(outside.path(), r / "sub-link");

  // "sub" is the real folder, then nothing, then a link to the outside folder, over and over.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop) {
      fs::rename(r / "sub-real", r / "sub", ec);
      fs::rename(r / "sub", r / "sub-real", ec);
      fs::rename(r / "sub-link", r / "sub", ec);
      fs::rename(r / "sub", r / "sub-link", ec);
    }
  });
  const std::string fpath = text(r / "sub/f.txt");
  for (int i = 0; i < 1500; ++i) {
    const json by_path = data("code", "read-file", {{"fpath", fpath}});
    EXPECT_NE(by_path.value("contents", ""), "OUTSIDE\n") << "read " << i;
    const json by_root =
        data("repo", "read-file", {{"origin", kOrigin}, {"filePath", "sub/f.txt"}, {"projectRoot", text(r)}});
    EXPECT_NE(by_root.value("contents", ""), "OUTSIDE\n") << "read " << i;
    if (i % 10 == 0) {
      const json listed = data("repo", "list-files", {{"origin", kOrigin}, {"projectRoot", text(r)}});
      for (const auto& f : listed["files"]) EXPECT_NE(f["path"], "sub/outside-only.txt") << "listing " << i;
    }
    if (::testing::Test::HasFailure()) break;
  }
  stop = true;
  swapper.join();
}

TEST_F(RepoOverSocket, ListFiles) {
  register_app();
  const fs::path r = repo.path();
  for (const char* f : {"node_modules/x/i.js", "a/dist/o.js", "target/t", ".DS_Store", ".hidden/h.txt",
                        ".github/ci.yml", "docs/.gitignore", "docs/Z.md", "B.txt", "docs/guide/a.md"}) {
    write_file(r / f, "x");
  }
  auto list = [&](json extra) {
    extra["origin"] = kOrigin;
    extra["projectRoot"] = text(r);
    return data("repo", "list-files", extra);
  };
  auto paths_of = [](const json& reply) {
    std::vector<std::string> out;
    for (const auto& f : reply["files"]) out.push_back(f["path"]);
    return out;
  };

  const json all = list(json::object());
  EXPECT_EQ(paths_of(all), (std::vector<std::string>{".github/ci.yml", "B.txt", "README.md", "docs/.gitignore",
                                                     "docs/Z.md", "docs/guide/a.md", "src/app.rs"}));
  EXPECT_EQ(all["count"], 7);
  EXPECT_EQ(all["files"][0], (json{{"extension", "yml"}, {"name", "ci.yml"}, {"path", ".github/ci.yml"}}));
  EXPECT_EQ(all["files"][3]["extension"], nullptr);  // ".gitignore"

  EXPECT_EQ(paths_of(list({{"include", {"*.md"}}})),
            (std::vector<std::string>{"README.md", "docs/Z.md", "docs/guide/a.md"}));
  EXPECT_EQ(list({{"include", json::array()}})["count"], 0);
  const auto no_excludes = paths_of(list({{"exclude", {"[unclosed", "**/docs/**"}}}));
  EXPECT_NE(std::find(no_excludes.begin(), no_excludes.end(), "node_modules/x/i.js"), no_excludes.end());
  EXPECT_EQ(std::find(no_excludes.begin(), no_excludes.end(), "docs/Z.md"), no_excludes.end());
  EXPECT_EQ(std::find(no_excludes.begin(), no_excludes.end(), ".hidden/h.txt"), no_excludes.end());

  EXPECT_EQ(data("repo", "list-files", {{"origin", kOrigin}, {"projectRoot", "/"}})["error"],
            "Security error: '/' is not a registered project root");
  EXPECT_EQ(data("repo", "list-files", {{"projectRoot", "/no/such"}})["error"],
            "Project root does not exist: /no/such");
  EXPECT_EQ(data("repo", "list-files", json::object())["error"], "projectRoot is required for listing files");
}

// Runs `fn` as a user that permission bits apply to: root reads every folder whatever its mode.
template <typename F>
void as_unprivileged(F&& fn) {
  if (::geteuid() != 0) return fn();
  ASSERT_EQ(::setegid(65534), 0);
  ASSERT_EQ(::seteuid(65534), 0);
  fn();
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_EQ(::setegid(0), 0);
}

// A folder that cannot be read is said to be, never listed as if it were empty.
TEST_F(RepoOverSocket, ListFilesSaysWhatCouldNotBeRead) {
  register_app();
  const fs::path r = repo.path();
  write_file(r / "open/a.txt", "x");
  write_file(r / "closed/secret.txt", "x");
  // The test's own folders above the root let the unprivileged user pass.
  const fs::path tmp = fs::temp_directory_path();
  for (fs::path p = r; p != tmp && p != p.root_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  }
  fs::permissions(r / "open", fs::perms::all);
  fs::permissions(r / "closed", fs::perms::owner_all | fs::perms::others_exec);
  json listed;
  as_unprivileged([&] { listed = data("repo", "list-files", {{"origin", kOrigin}, {"projectRoot", text(r)}}); });
  EXPECT_EQ(listed["unreadable"], (json{"closed"})) << listed.dump();
  EXPECT_EQ(listed["warning"], "1 folder(s) could not be read and are not listed");
  bool has_open = false;
  for (const auto& f : listed["files"]) has_open = has_open || f["path"] == "open/a.txt";
  EXPECT_TRUE(has_open) << listed.dump();

  fs::permissions(r, fs::perms::owner_all | fs::perms::others_exec);
  json root_closed;
  as_unprivileged([&] { root_closed = data("repo", "list-files", {{"origin", kOrigin}, {"projectRoot", text(r)}}); });
  EXPECT_EQ(root_closed["error"], "Cannot read the project root " + text(r) + ": Permission denied") << root_closed.dump();
  fs::permissions(r, fs::perms::owner_all);
  fs::permissions(r / "closed", fs::perms::owner_all);
}

TEST(WildcardMatch, Patterns) {
  using quorrel::handlers::repo::wildcard_match;
  struct Case {
    const char* pattern;
    const char* path;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"**/node_modules/**", "node_modules/a.js", true},
      {"**/node_modules/**", "x/node_modules/y/a.js", true},
      {"**/node_modules/**", "node_modules", false},
      {"**/.DS_Store", ".DS_Store", true},
      {"**/.DS_Store", "a/b/.DS_Store", true},
      {"*.md", "docs/deep/a.md", true},
      {"src/**/*.rs", "src/a.rs", true},
      {"src/**/*.rs", "src/x/y/a.rs", true},
      {"src/**/*.rs", "srcx/a.rs", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"[ab].c", "b.c", true},
      {"[!ab].c", "b.c", false},
      {"[a-c]x", "cx", true},
      {"Doc*", "doc.md", false},
      {"[unclosed", "[unclosed", std::nullopt},
      {"a**", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path;
  }
}

// Characters, not bytes: each ill-formed sequence counts as one U+FFFD, in the pattern and in
// the path alike. Expected values are those of the matcher's earlier UTF-8 decoder.
TEST(WildcardMatch, NonAsciiAndInvalidUtf8) {
  using quorrel::handlers::repo::wildcard_match;
  struct Case {
    std::string pattern;
    std::string path;
    std::optional<bool> want;
  };
  std::string long_path;
  for (int i = 0; i < 1000; ++i) long_path += "\xC3\xA9";
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"?", "\xC3\xA9", true},
      {"??", "\xC3\xA9", false},
      {"?", "\xF0\x9D\x84\x9E", true},
      {"*.md", "\xE6\x97\xA5\xE6\x9C\xAC/a.md", true},
      {"[\xC3\xA0-\xC3\xBC]", "\xC3\xB6", true},
      {"[!\xC3\xA9]", "e", true},
      {"?", "\xFF", true},
      {"\xFF", "\xFE", true},
      {"\xFF", "\xEF\xBF\xBD", true},
      {"?", "\xF0\x9F\x98", true},
      {"??", "\xF0\x9F\x98", false},
      {"a??b", "a\xC0\x80" "b", true},
      {"a?b", "a\xC0\x80" "b", false},
      {"???", "\xED\xA0\x80", true},
      {"?", "\xED\xA0\x80", false},
      {"[\xFF]", "\xC1", true},
      {"[\xFF", "x", std::nullopt},
      {"a\xE2\x82", "a\xE2\x82", true},
      {"*\xC3\xA9", long_path, true},
      {"\xC3\xA9*\xC3\xA9", long_path, true},
      {"*?\xC3", long_path + "\xC3", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.path), c.want) << c.pattern << " ~ " << c.path.substr(0, 20);
  }
}

// Cases where a matcher that commits to the first place a star could stop, or that lets
// "**/" start inside a folder name, gives the wrong answer.
TEST(WildcardMatch, TrickyPatterns) {
  using quorrel::handlers::repo::wildcard_match;
  struct Case {
    std::string pattern;
    std::string path;
    bool want;
  };
  const std::string many_stars = [] {
    std::string p;
    for (int i = 0; i < 2000; ++i) p += "*a";
    return p + "b";
  }();
  const Case cases[] = {
      {"a*b*c", "a/x/b/y/c", true},
      {"a*b*c", "acb", false},
      {"*ab", "aab", true},
      {"*a*ab", "aab", true},
      {"a*a", "a", false},
      {"*.md", "docs/a.md/b", false},
      {"a?b", "a/b", true},
      {"**/b", "ab", false},
      {"**/b", "x/y/b", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**/**/b", "a/b", true},
      {"a/**/", "a/x/", true},
      {"a/**/", "a/x", false},
      {"**/x/**", "x", false},
      {"**/*.rs", "main.rs", true},
      {"**", "a/b", true},
      {"[]a]x", "]x", true},
      {"[!]]x", "]x", false},
      {"[a-c][!a-c]", "bd", true},
      {"é?", "éa", true},
      {"?", "é", true},
      {"*", "", true},
      {many_stars, std::string(60, 'a'), false},
      {many_stars, std::string(4000, 'a') + "b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.path), c.want) << c.pattern.substr(0, 40) << " ~ " << c.path.substr(0, 40);
  }
}

// A plain reading of the patterns, trying every split: slow, but plainly what the patterns
// mean. ASCII only.
bool reference_match(std::string_view p, std::string_view t) {
  if (p.empty()) return t.empty();
  if (p.starts_with("**/")) {
    // Nothing, or any run that ends with a separator.
    if (reference_match(p.substr(3), t)) return true;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '/' && reference_match(p.substr(3), t.substr(i + 1))) return true;
    }
    return false;
  }
  if (p.front() == '*') {
    const std::string_view rest = p.substr(p.starts_with("**") ? 2 : 1);
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (reference_match(rest, t.substr(i))) return true;
    }
    return false;
  }
  if (t.empty()) return false;
  if (p.front() == '[') {
    std::size_t j = 1;
    const bool negated = j < p.size() && p[j] == '!';
    if (negated) ++j;
    bool in = false;
    for (bool first = true; j < p.size() && (p[j] != ']' || first); first = false) {
      if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
        in = in || (p[j] <= t.front() && t.front() <= p[j + 2]);
        j += 3;
      } else {
        in = in || p[j] == t.front();
        ++j;
      }
    }
    return in != negated && reference_match(p.substr(j + 1), t.substr(1));
  }
  if (p.front() != '?' && p.front() != t.front()) return false;
  return reference_match(p.substr(1), t.substr(1));
}

// The matcher follows every place a path could be at in the pattern at once; it must say what
// the plain reading says, for random patterns over the few characters that matter.
TEST(WildcardMatch, AgreesWithAPlainReadingOfThePatterns) {
  using quorrel::handlers::repo::wildcard_match;
  const std::vector<std::string> pieces = {"a", "b", "/", "*", "?", "**/", "[ab]", "[!a]", "[a-b]"};
  const std::vector<std::string> chars = {"a", "b", "c", "/"};
  std::mt19937 random(20240607);
  std::size_t compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    const int n = static_cast<int>(random() % 7);
    for (int i = 0; i < n; ++i) {
      const std::string& piece = pieces[random() % pieces.size()];
      // "**/" only where a folder starts, as the patterns allow it.
      if (piece == "**/" && !pattern.empty() && pattern.back() != '/') continue;
      pattern += piece;
    }
    std::string path;
    const int m = static_cast<int>(random() % 9);
    for (int i = 0; i < m; ++i) path += chars[random() % chars.size()];
    const auto got = wildcard_match(pattern, path);
    if (!got) continue;  // "**" inside a name, which the patterns refuse
    ++compared;
    ASSERT_EQ(*got, reference_match(pattern, path)) << "'" << pattern << "' ~ '" << path << "'";
  }
  EXPECT_GT(compared, 15000u);
}

// The same plain reading over characters outside ASCII: "é", "ê" and "ë" are read as "x", "y"
// and "z", which keep their order, so classes and ranges mean the same.
TEST(WildcardMatch, AgreesWithAPlainReadingOutsideAscii) {
  using quorrel::handlers::repo::wildcard_match;
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"\xC3\xA9", "x"}, {"a", "a"}, {"/", "/"}, {"*", "*"}, {"?", "?"}, {"**/", "**/"},
      {"[\xC3\xA9\xC3\xAB]", "[xz]"}, {"[!\xC3\xAA]", "[!y]"}, {"[\xC3\xA9-\xC3\xAA]", "[x-y]"}, {"[a-\xC3\xA9]", "[a-x]"}};
  const std::vector<std::pair<std::string, std::string>> chars = {
      {"\xC3\xA9", "x"}, {"\xC3\xAA", "y"}, {"\xC3\xAB", "z"}, {"a", "a"}, {"/", "/"}};
  std::mt19937 random(20250311);
  std::size_t compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern, plain_pattern;
    const int n = static_cast<int>(random() % 7);
    for (int i = 0; i < n; ++i) {
      const auto& [piece, plain] = pieces[random() % pieces.size()];
      if (piece == "**/" && !pattern.empty() && pattern.back() != '/') continue;
      pattern += piece;
      plain_pattern += plain;
    }
    std::string path, plain_path;
    const int m = static_cast<int>(random() % 9);
    for (int i = 0; i < m; ++i) {
      const auto& [c, plain] = chars[random() % chars.size()];
      path += c;
      plain_path += plain;
    }
    const auto got = wildcard_match(pattern, path);
    if (!got) continue;
    ++compared;
    ASSERT_EQ(*got, reference_match(plain_pattern, plain_path)) << "'" << pattern << "' ~ '" << path << "'";
  }
  EXPECT_GT(compared, 15000u);
}

// Each character outside ASCII is asked of every such place of a pattern, each range of its
// classes included: that is work too, and a tree of many different such characters runs out
// of budget where the same tree in ASCII, or one letter repeated, does not.
TEST(ListFolder, CharactersOutsideAsciiCountTowardsItsWork) {
  using quorrel::handlers::repo::list_folder;
  using quorrel::handlers::repo::ListFilesRequest;
  // One class of 1,000 letters outside ASCII, between stars so that every character is read.
  std::string pattern = "*[";
  for (char32_t c = 0x100; c < 0x100 + 1000; ++c) support::utf8::append(pattern, c);
  pattern += "]q";
  const auto encode_all = [](char32_t first, int count, bool same) {
    std::string out;
    for (int i = 0; i < count; ++i) support::utf8::append(out, same ? first : first + i);
    return out;
  };
  struct Case {
    const char* why;
    std::function<std::string(int)> name;
    bool truncated;
  };
  const Case cases[] = {
      {"ASCII", [](int f) { return std::string(80, 'a') + std::to_string(f); }, false},
      {"one letter repeated", [&](int f) { return encode_all(0x4E00, 80, true) + std::to_string(f); }, false},
      {"many different letters", [&](int f) { return encode_all(0x4E00 + 80 * f, 80, false); }, true},
  };
  for (const auto& c : cases) {
    kit::TempDir dir;
    // The "q" the pattern spells out, so that no quick look at the path rules it out.
    for (int f = 0; f < 100; ++f) write_file(dir.path() / "wide" / ("q" + c.name(f)), "x");
    const support::fs::Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid());
    ListFilesRequest request;
    request.exclude = std::vector<std::string>{pattern};
    // Well above 100 entries and their paths' characters, well below 100 paths of 80
    // different letters each asked of 1,000 ranges.
    const json listed = list_folder(root.get(), request, 2'000'000);
    EXPECT_EQ(listed.contains("truncated"), c.truncated) << c.why << ": " << listed["count"];
    if (!c.truncated) {
      EXPECT_EQ(listed["count"], 100) << c.why;
    }
  }
}

// What a listing costs is bounded, left-out entries included: past its work budget the walk
// stops and says so, even when nothing it looked at was listed.
TEST(ListFolder, StopsWhenItsWorkIsSpent) {
  using quorrel::handlers::repo::kListEntryWork;
  using quorrel::handlers::repo::list_folder;
  using quorrel::handlers::repo::ListFilesRequest;
  kit::TempDir dir;
  for (int i = 0; i < 40; ++i) write_file(dir.path() / "skip" / ("s" + std::to_string(i)), "x");
  for (int i = 0; i < 10; ++i) write_file(dir.path() / "keep" / ("k" + std::to_string(i)), "x");
  const support::fs::Fd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  ListFilesRequest request;
  request.exclude = std::vector<std::string>{"skip/*"};

  const json all = list_folder(root.get(), request, 1'000'000'000);
  EXPECT_EQ(all["count"], 10);
  EXPECT_FALSE(all.contains("truncated"));

  // Room for fewer entries than either folder holds: whichever comes first, the walk stops in it.
  const json cut = list_folder(root.get(), request, 8 * kListEntryWork);
  EXPECT_EQ(cut["truncated"], true) << cut.dump();
  EXPECT_LT(cut["count"].get<int>(), 10);

  request.exclude = std::vector<std::string>{"*/*"};
  const json none = list_folder(root.get(), request, 20 * kListEntryWork);
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["truncated"], true) << "entries left out count as work";
}

// The walk of a listing runs without the engine's turn: while it runs, another editor's
// request is answered.
TEST_F(RepoOverSocket, AnotherEditorIsAnsweredWhileAListingWalks) {
  register_app();
  kit::Gate walking;
  kit::LogCapture logs;
  const kit::OpenAtEnd opens(walking);
  ASSERT_TRUE(list_held_at_walk(logs, walking));
  bridge.request_b("user", "get-language");
  walking.open();
  const json listed = bridge.a->read_json();
  EXPECT_EQ(listed["_msgId"], "walk");
  EXPECT_EQ(listed["data"]["count"], 2) << listed.dump();
}

// A walk whose editor closed its connection stops instead of listing on for nobody.
TEST_F(RepoOverSocket, AListingStopsWhenItsEditorLeaves) {
  register_app();
  for (int i = 0; i < 50; ++i) repo.write("many/f" + std::to_string(i) + ".txt", "x");
  kit::Gate walking;
  kit::LogCapture logs;
  const kit::OpenAtEnd opens(walking);
  ASSERT_TRUE(list_held_at_walk(logs, walking));
  bridge.a.reset();
  walking.open();
  const std::string root = text(repo.path());
  EXPECT_TRUE(kit::eventually([&] {
    return logs.count("Listing of " + root + " stopped: the editor that asked has gone") == 1 ||
           logs.count("Listed ") > 0;
  }));
  EXPECT_EQ(logs.count("Listing of " + root + " stopped: the editor that asked has gone"), 1u);
  EXPECT_EQ(logs.count("Listed "), 0u);
}

TEST_F(RepoOverSocket, ListFilesRefusesOverLongPatternsAndKeepsAnswering) {
  register_app();
  auto list = [&](json extra) {
    extra["origin"] = kOrigin;
    extra["projectRoot"] = text(repo.path());
    return data("repo", "list-files", extra);
  };
  const std::string longest(quorrel::handlers::repo::kMaxPatternChars, 'x');
  EXPECT_EQ(list({{"include", {"*.md", longest + "x"}}})["error"],
            "include pattern is too long: 4097 characters (at most 4096)");
  EXPECT_EQ(list({{"exclude", {std::string(20000, '*')}}})["error"],
            "exclude pattern is too long: 20000 characters (at most 4096)");
  // Characters, not bytes.
  std::string accents;
  for (int i = 0; i < 2048; ++i) accents += "é";
  EXPECT_EQ(list({{"include", {std::string(2048, 'x') + accents}}})["count"], 0);
  EXPECT_EQ(list({{"include", {longest}}})["count"], 0);
  EXPECT_EQ(list({{"include", {"*.md"}}})["count"], 1);

  // Counted and summed, not only measured one by one.
  EXPECT_EQ(list({{"include", std::vector<std::string>(100000, "*zz*")}})["error"],
            "include has too many patterns: 100000 (at most 256)");
  EXPECT_EQ(list({{"exclude", std::vector<std::string>(257, "*zz*")}})["error"],
            "exclude has too many patterns: 257 (at most 256)");
  EXPECT_EQ(list({{"include", std::vector<std::string>(5, longest)}})["error"],
            "include patterns are too long together: 20480 characters (at most 16384)");
  EXPECT_EQ(list({{"include", std::vector<std::string>(256, "*.md")}})["count"], 1);
}

TEST_F(RepoOverSocket, Locks) {
  cloud.on("GET", "/v2/repos/lock", kit::Handler([](const kit::Request& r) {
             if (r.param("origin") == "github.com:team/bad") return kit::Reply::json(500, {{"e", 1}});
             return kit::Reply::json(200, {{"locks", {{{"id", "l-" + r.param("origin")}, {"projectName", "old"}}, 7}}});
           }));
  const json one = data("repo", "list-locks", {{"origin", kOrigin}});
  EXPECT_EQ(one, (json{{"locks", {{{"id", "l-github.com:team/app"}, {"projectName", "old"}}, 7}}}));
  EXPECT_EQ(cloud.requests_for("GET", "/v2/repos/lock").back().target,
            "/v2/repos/lock?origin=github.com%3Ateam%2Fapp");

  // A failed query still answers a list and says what failed.
  const json failed = data("repo", "list-locks", {{"origin", "github.com:team/bad"}});
  EXPECT_EQ(failed["locks"], json::array());
  EXPECT_EQ(failed["error"].get<std::string>().rfind("Failed to list locks: ", 0), 0u) << failed.dump();

  register_app();
  state->repo->add_project_sync(quorrel::services::repo::Project("p2", "bad", repo.path() / "x", "github.com:team/bad"));
  const json multi = data("repo", "list-locks-multi", "not an object");
  EXPECT_EQ(multi["locks"], (json::array({{{"id", "l-github.com:team/app"}, {"projectName", "app"},
                                           {"projectOrigin", "github.com:team/app"}}, 7})));
  EXPECT_EQ(multi["error"], "Failed to list locks for: github.com:team/bad");

  state->api->clear_auth();
  const std::size_t calls = cloud.requests_for("GET", "/v2/repos/lock").size();
  EXPECT_EQ(data("repo", "list-locks-multi", json::object()), (json{{"locks", json::array()}}));
  EXPECT_EQ(cloud.requests_for("GET", "/v2/repos/lock").size(), calls);
}

// The projects of a group are asked side by side, so a few slow answers do not add up: each
// answer here waits until every query has arrived (at most ten seconds), which one query after
// another never reaches.
TEST_F(RepoOverSocket, LocksOfAGroupAreAskedSideBySide) {
  const std::vector<std::string> origins{"github.com:team/a", "github.com:team/b", "github.com:team/c",
                                         "github.com:team/d"};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;
  std::size_t waiting = 0;
  std::size_t most = 0;
  cloud.on("GET", "/v2/repos/lock", kit::Handler([&](const kit::Request& r) {
             std::unique_lock lock(mu);
             ++arrived;
             most = std::max(most, ++waiting);
             cv.notify_all();
             cv.wait_for(lock, 10s, [&] { return arrived >= origins.size(); });
             --waiting;
             if (r.param("origin") == "github.com:team/b") return kit::Reply::json(503, {{"message", "down"}});
             return kit::Reply::json(200, {{"locks", {{{"id", "l-" + r.param("origin")}}}}});
           }));
  for (std::size_t i = 0; i < origins.size(); ++i) {
    const std::string id = "p" + std::to_string(i);
    state->repo->add_project_sync(quorrel::services::repo::Project(id, id, repo.path() / id, origins[i]));
  }
  const json multi = data("repo", "list-locks-multi", json::object());
  EXPECT_EQ(most, origins.size());
  std::vector<std::string> ids;
  for (const auto& lock : multi["locks"]) ids.push_back(lock["id"].get<std::string>() + " " + lock["projectName"].get<std::string>());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"l-github.com:team/a p0", "l-github.com:team/c p2", "l-github.com:team/d p3"}));
  EXPECT_EQ(multi["error"], "Failed to list locks for: github.com:team/b");
  // The page reads what happened from the kind, not from the words.
  EXPECT_EQ(multi["errorKind"], "broken");
}

TEST_F(RepoOverSocket, BranchSelectionAndPeerDiff) {
  repo.branch("feature");
  repo.checkout("feature");
  repo.write("src/app.rs", "fn feature() {}\n");
  repo.commit("feature");
  repo.checkout("main");
  register_app();
  ASSERT_TRUE(state->repo->set_active_project("p1").ok());

  const json selected = broadcast_data("branch", "select", {{"branch", "feature"}, {"fpath", "src/app.rs"}});
  ASSERT_FALSE(selected.contains("error")) << selected.dump();
  EXPECT_EQ(selected["_broadcast_to_tovik"], true);
  EXPECT_EQ(selected["origin"], kOrigin);
  EXPECT_EQ(selected["userFile"], text(repo.path() / "src/app.rs"));
  std::ifstream peer(selected["peerFile"].get<std::string>());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(peer), {}), "fn feature() {}\n");
  EXPECT_EQ(repo.git("status", "--porcelain"), "");  // index and working tree untouched

  // Refused inputs come back with the branch asked for; nothing leaves the working folder.
  for (const json& bad : {json{{"branch", "../x"}, {"fpath", "src/app.rs"}},
                          json{{"branch", "feature"}, {"fpath", ""}},
                          json{{"branch", "feature"}, {"root", "/nowhere"}}}) {
    const json reply = data("code", "branch:select", bad);
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["selected_branch"], bad["branch"]);
    EXPECT_FALSE(reply.contains("_broadcast_to_tovik"));
  }
  EXPECT_FALSE(fs::exists(support::paths::work_dir() / "x"));
  EXPECT_EQ(repo.git("status", "--porcelain"), "");

  // diff-peer: the file becomes active before the peer is checked.
  const std::string file = text(repo.path() / "README.md");
  EXPECT_EQ(data("code", "diff-peer", {{"fpath", file}, {"peer", "u1"}, {"origin", kOrigin}}),
            (json{{"error", "Invalid peer data: missing _id"}, {"file_path", file}}));
  EXPECT_EQ(state->repo->get_project("p1")->active_path, "README.md");
  cloud.on("GET", "/v2/repos/workstate",
           kit::Reply::json(200, {{"file", {{"_id", "f"}, {"repo", "r"}, {"file", "README.md"}, {"changes", json::object()}}}}));
  EXPECT_EQ(data("code", "diff-peer", json::array({file, {{"_id", "u2"}}, kOrigin, nullptr})),
            (json{{"error", "No changes found for peer: u2"}, {"file_path", file}}));
}

// A branch with a root of its own (an orphan branch): the key is the one of the history HEAD
// is on now, for the teammate who uploads and for the one who reads, whichever branch each
// was on when the folder was registered.
TEST_F(RepoOverSocket, TheKeyFollowsHeadToAnotherHistory) {
  cloud.on("POST", "/v2/repos/peers", kit::Reply::json(200, {{"ok", true}}));
  // Both teammates' clones: main, and "pages" with a root of its own.
  const auto build = [](kit::GitRepo& r) {
    r.write("src/app.rs", "fn a() {}\n");
    r.commit("first");
    r.git("checkout", "-q", "--orphan", "pages");
    r.git("rm", "-q", "-r", "-f", ".");
    r.write("site/index.html", "<p>one</p>\n");
    r.commit("pages");
    r.checkout("main");
  };
  struct Case {
    std::string from, to;
  };
  const Case cases[] = {{"main", "pages"}, {"pages", "main"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const std::string origin = "github.com:team/site-" + std::to_string(n);
    const std::string mine = "mine-" + std::to_string(n), theirs = "theirs-" + std::to_string(n);
    ++n;
    kit::GitRepo mine_repo, theirs_repo;
    build(mine_repo);
    build(theirs_repo);
    const std::string root_before = mine_repo.git("rev-list", "--max-parents=0", c.from);
    const std::string root_after = mine_repo.git("rev-list", "--max-parents=0", c.to);
    ASSERT_NE(root_before, root_after);
    const std::string file = c.to == "pages" ? "site/index.html" : "src/app.rs";

    // Both registered, their keys' roots found and an upload made on the first branch.
    for (auto [id, r] : {std::pair{mine, &mine_repo}, std::pair{theirs, &theirs_repo}}) {
      r->add_remote("origin", "git@" + origin + ".git");
      r->checkout(c.from);
      state->repo->add_project_sync(quorrel::services::repo::Project(id, id, r->path(), origin));
      ASSERT_EQ(*state->repo->initial_commit(id), root_before);
    }
    ASSERT_TRUE(state->repo->store_csha(mine, mine_repo.head()).ok());
    ASSERT_TRUE(state->repo->send_project_diffs(mine, "sync-timer", true).ok());
    const std::size_t uploads = cloud.requests_for("POST", "/v2/repos/peers").size();

    // Both switch; mine edits a file there.
    mine_repo.checkout(c.to);
    theirs_repo.checkout(c.to);
    const std::string edited = "edited on " + c.to + "\n";
    mine_repo.write(file, edited);
    ASSERT_TRUE(state->repo->send_project_diffs(mine, "sync-timer", true).ok());
    EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/peers").size(), uploads) << "sent under the old history";
    EXPECT_FALSE(state->repo->get_project(mine)->csha);

    // Once the cloud service knows the commit, the upload is sealed with the new root's key.
    ASSERT_TRUE(state->repo->store_csha(mine, mine_repo.head()).ok());
    ASSERT_TRUE(state->repo->send_project_diffs(mine, "sync-timer", true).ok());
    const auto sent = cloud.requests_for("POST", "/v2/repos/peers");
    ASSERT_GT(sent.size(), uploads);
    EXPECT_EQ(sent.size(), uploads + 1);
    const auto entries = kit::read_zip_whole(sent.back().part("zipFile")->content);
    const json manifest = json::parse(entries.at("manifest.json").content);
    ASSERT_EQ(manifest["files"].size(), 1u) << manifest.dump();
    const json& entry = manifest["files"][0];
    ASSERT_EQ(entry["filePath"], file);
    const std::string sealed = json{{"encryptedContent", entries.at(entry["encryptedFileName"]).content},
                                    {"iv", entry["iv"]},
                                    {"authTag", entry["authTag"]}}
                                   .dump();
    using quorrel::services::storage::encryption::EncryptionService;
    EXPECT_TRUE(EncryptionService::decrypt_content_bytes(
                    sealed, EncryptionService::derive_repository_key(root_after, origin))
                    .ok());

    // The teammate on the same branch reads a change sealed with that root's key (sealed here,
    // so that this side is checked whatever key the upload above took).
    auto change = EncryptionService::encrypt_content(mine_repo.git("diff", "--", file) + "\n",
                                                     EncryptionService::derive_repository_key(root_after, origin));
    ASSERT_TRUE(change.ok());
    cloud.on("GET", "/v2/repos/workstate",
             kit::Reply::json(200, {{"file", {{"_id", "f"}, {"repo", "r"}, {"file", file},
                                              {"changes", {{"u1", {{"s3key", "k1"}, {"sha", mine_repo.head()},
                                                                   {"lines", json::array()}}}}}}}}));
    cloud.on("GET", "/v2/repos/diff-file", kit::Reply(200, *change));
    const json read = data("code", "diff-peer",
                           {{"fpath", text(theirs_repo.path() / file)}, {"peer", {{"_id", "u1"}}}, {"origin", origin}});
    ASSERT_TRUE(read.contains("peerFile")) << read.dump();
    std::ifstream peer(read["peerFile"].get<std::string>());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(peer), {}), edited);
  }
}

// A backslash is a byte of a name here: the teammate's "x\y.txt" is asked for and rebuilt
// as itself, never as "x/y.txt" beside it.
TEST_F(RepoOverSocket, APeerFileWithABackslashInItsNameIsItself) {
  repo.write("x/y.txt", "slash\n");
  repo.write("x\\y.txt", "backslash\n");
  const std::string sha = repo.commit("both");
  // The teammate's change of x\y.txt, as their git prints it.
  repo.write("x\\y.txt", "backslash, theirs\n");
  const std::string theirs = repo.git("diff", "--", "x\\y.txt") + "\n";
  repo.git("checkout", "--", ".");
  quorrel::services::repo::Project app("p1", "app", repo.path(), kOrigin);
  app.initial_commit = sha;
  state->repo->add_project_sync(std::move(app));

  cloud.on("GET", "/v2/repos/workstate",
           kit::Reply::json(200, {{"file", {{"_id", "f"}, {"repo", "r"}, {"file", "x\\y.txt"},
                                            {"changes", {{"u3", {{"s3key", "k3"}, {"sha", sha}, {"lines", json::array()}}}}}}}}));
  cloud.on("GET", "/v2/repos/diff-file", kit::Reply(200, theirs, {{"Content-Type", "text/plain"}}));
  for (const std::string& fpath : {text(repo.path() / "x\\y.txt"), std::string("x\\y.txt")}) {
    SCOPED_TRACE(fpath);
    const json reply = data("code", "diff-peer", {{"fpath", fpath}, {"peer", {{"_id", "u3"}}}, {"origin", kOrigin}});
    EXPECT_EQ(cloud.requests_for("GET", "/v2/repos/workstate").back().param("fpath"), "x\\y.txt");
    EXPECT_TRUE(reply.contains("peerFile")) << reply.dump();
    if (!reply.contains("peerFile")) continue;
    EXPECT_EQ(reply["userFile"], text(repo.path() / "x\\y.txt"));
    std::ifstream peer(reply["peerFile"].get<std::string>());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(peer), {}), "backslash, theirs\n");
    EXPECT_FALSE(reply.contains("warning")) << reply.dump();
  }
}

TEST_F(RepoOverSocket, BranchCopiesArePrivateWhateverTheUmask) {
  repo.branch("feature");
  repo.checkout("feature");
  repo.write("src/app.rs", "fn feature() {}\n");
  repo.commit("feature");
  repo.checkout("main");
  register_app();
  ASSERT_TRUE(state->repo->set_active_project("p1").ok());
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const fs::path work = support::paths::work_dir();
  for (const mode_t mask : {022, 0}) {
    fs::remove_all(work);
    const mode_t old = ::umask(mask);
    const json selected = broadcast_data("branch", "select", {{"branch", "feature"}, {"fpath", "src/app.rs"}});
    ::umask(old);
    ASSERT_TRUE(selected.contains("peerFile")) << selected.dump();
    const fs::path peer = selected["peerFile"].get<std::string>();
    ASSERT_TRUE(quorrel::services::repo::path_starts_with(peer, work)) << peer;
    EXPECT_EQ(mode_of(peer), 0600u) << std::oct << mask;
    for (fs::path dir = peer.parent_path(); quorrel::services::repo::path_starts_with(dir, work); dir = dir.parent_path()) {
      EXPECT_EQ(mode_of(dir), 0700u) << dir << " umask " << std::oct << mask;
    }
  }
}

// A relative path is in no registered project by itself: enrichment must leave the caller's
// own root in place and add no null origin.
TEST_F(RepoOverSocket, ACallersOwnProjectRootSurvivesEnrichment) {
  register_app();
  const std::string root = text(repo.path());
  EXPECT_EQ(data("repo", "read-file", {{"filePath", "src/app.rs"}, {"projectRoot", root}}),
            (json{{"contents", "fn a() {}\n"}, {"extension", "rs"}, {"filePath", "src/app.rs"},
                  {"projectRoot", root}}));
}

// A teammate's change that does not apply still gives the file, but the reply says so.
TEST_F(RepoOverSocket, APeerFileThatDidNotPatchCleanlyCarriesAWarning) {
  const std::string sha = repo.git("rev-parse", "HEAD");
  quorrel::services::repo::Project app("p1", "app", repo.path(), kOrigin);
  app.initial_commit = sha;
  state->repo->add_project_sync(std::move(app));
  const std::string file = text(repo.path() / "src/app.rs");
  cloud.on("GET", "/v2/repos/workstate",
           kit::Reply::json(200, {{"file", {{"_id", "f"}, {"repo", "r"}, {"file", "src/app.rs"},
                                            {"changes", {{"u3", {{"s3key", "k3"}, {"sha", sha}, {"lines", json::array()}}}}}}}}));
  const std::string plain =
      "diff --git a/src/app.rs b/src/app.rs\n--- a/src/app.rs\n+++ b/src/app.rs\n@@ -1 +1 @@\n-fn zzz() {}\n+fn b() {}\n";
  cloud.on("GET", "/v2/repos/diff-file", kit::Reply(200, plain, {{"Content-Type", "text/plain"}}));
  const json reply = data("code", "diff-peer", {{"fpath", file}, {"peer", {{"_id", "u3"}}}, {"origin", kOrigin}});
  ASSERT_TRUE(reply.contains("peerFile")) << reply.dump();
  EXPECT_EQ(reply.value("warning", ""), "the teammate's change did not apply cleanly; the file may be incomplete");
}

}  // namespace
