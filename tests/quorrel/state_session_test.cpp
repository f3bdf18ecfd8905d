// Tests that everything held for the signed-in user is listed once and emptied by every road
// out of a session: sign-outs of each kind and another user signing in.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/app_handle.hpp"
#include "bridge/forwarders.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/stream_buffer.hpp"
#include "commands/github.hpp"
#include "commands/streams.hpp"
#include "commands/table.hpp"
#include "kit/command_table.hpp"
#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fake_http.hpp"
#include "kit/gate.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/agents/orchestration_broadcast.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/api/loopback_browser.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/capture_thoughts.hpp"
#include "quorrel/services/claude_code/service.hpp"
#include "quorrel/services/context/context_service.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/decisions/service.hpp"
#include "quorrel/services/extractor.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "quorrel/services/references/label_resolver.hpp"
#include "quorrel/services/references/referenced_entities.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/telemetry.hpp"
#include "quorrel/services/usage.hpp"
#include "quorrel/state.hpp"
#include "support/paths.hpp"
#include "kit/git_repo.hpp"
#include "quorrel/config.hpp"
#include "quorrel/handlers/repo/repo.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/repo/graph.hpp"
#include "quorrel/sync_timer.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::state::QuorrelState;
namespace svc = quorrel::services;

constexpr const char* kHeldOrigin = "github.com:team/app";

// Everything the engine and the bridge hold for the user. A holder added later must be named
// here, and filled below, or this test fails.
const std::vector<std::string> kPerUserHolders = {
    "captured decisions",     "intent and decision labels", "referenced entities",   "current-intent pointers",
    "decision journals",      "pending cloud writes",       "context labels",        "telemetry queue",
    "orchestration events",   "extractor checkpoints",      "model token usage",     "project upload memory",
    "agent session",          "git command cache",          "diff upload times",     "front-end stream buffers",
    "front end's current project"};
// Holders that cannot tell how much they hold; the test sees them emptied another way.
const std::vector<std::string> kUncounted = {"diff upload times", "front end's current project"};

// The answer the fake cloud gives to a sign-in of `id`.
json sign_in_reply(const std::string& id, const std::string& access) {
  json reply = cloud_test::auth_reply(access, "refresh-" + id, std::chrono::hours(1), id + "@example.com");
  reply["user"]["_id"] = id;
  return reply;
}

class PerUserHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    agent.add("claude", "cat >/dev/null\n");
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    *pm->quorrel_state.lock() = state;
    ctx.state = pm;
    app.emit = [this](const std::string& name, const json& payload) {
      std::lock_guard lock(events_mu);
      events.emplace_back(name, payload);
    };
    ASSERT_TRUE(bridge::forwarders::start_auth_event_listener(app, pm).ok());

    cloud.on("POST", "/v2/auth/logout", kit::Reply::json(200, json::object()));
    // Telemetry waits at the cloud, so that later records stay queued.
    cloud.on("POST", "/v2/telemetry/context-injected", [this](const kit::Request&) {
      telemetry_gate.wait();
      return kit::Reply::json(200, json::object());
    });
  }
  void TearDown() override {
    telemetry_gate.open();
    pm->quorrel_state.lock()->reset();
  }

  void sign_in_directly(const std::string& id) {
    auto reply = svc::api::AuthResponse::from_json(sign_in_reply(id, "access-" + id));
    ASSERT_TRUE(reply.ok());
    state->api->set_auth(*reply);
    ASSERT_TRUE(state->api->save_auth().ok());
  }

  // Puts something of the signed-in user into every holder.
  void fill() {
    using svc::decisions::ephemeral_store::EphemeralDecision;
    state->ephemeral->append_for_intent(
        "i1", kHeldOrigin,
        {EphemeralDecision::make("s1", svc::decisions::DecisionType::Tradeoff, "keep a cache", "offline")});
    state->labels->remember_intent(kHeldOrigin, "i1", "Secret plan", "active");
    state->referenced_entities->record(kHeldOrigin, "s1", std::nullopt, std::nullopt, "",
                                       {{"d1", svc::references::referenced_entities::RefKind::decision, "x"}});
    ASSERT_TRUE(state->intents->set_active(svc::intents::intent_types::SlotKey::canonical(kHeldOrigin, "w1"), "i1", "s1").ok());
    svc::decisions::DecisionPoint decision;
    decision.summary = "use a queue";
    decision.rationale = "bursts";
    state->decisions->record_decision("i1", kHeldOrigin, std::nullopt, std::nullopt, decision);
    ASSERT_TRUE(state->pending_sync->enqueue({svc::api::PendingKind::IntentPatch, "i1", {{"status", "active"}}}).ok());
    svc::context::ContextRequest labels;
    labels.fpath = (home.path() / "a.txt").string();
    labels.selections.push_back({});
    labels.context = std::vector<std::string>{"mine"};
    (void)state->context->apply_context(labels);
    for (int i = 0; i < 3; ++i) state->telemetry->forward("/telemetry/context-injected", json{{"n", i}});
    ASSERT_TRUE(kit::eventually([&] { return state->telemetry->size() > 0 && telemetry_gate_reached(); }));
    state->orchestration->send_debounced("bucket-stale:i1", json{{"type", "orchestration:bucket-stale"}});
    state->extractor->table()->bump_generation({"i1", "s1"});
    svc::usage::record("claude-sonnet-4", 10, 5);
    state->repo->add_project_sync(svc::repo::Project("p1", "App", home.path(), kHeldOrigin));
    ASSERT_TRUE(state->repo->update_project("p1", [](svc::repo::Project& p) {
                  p.last_diff_hash = "h";
                  p.csha = "0123456789abcdef0123456789abcdef01234567";
                  p.initial_sync_at = std::chrono::steady_clock::now();
                }).ok());
    ASSERT_TRUE(state->claude_code->start_session(home.path().string(), std::nullopt).ok());
    // A failed upload's archive, kept in the working folder.
    std::filesystem::create_directories(support::paths::work_dir());
    std::ofstream(support::paths::work_dir() / "failed-0a1b.zip") << "PK";
    ASSERT_TRUE(state->git->command(home.path().string(), {"--version"}).ok());
    bridge::stream_buffer::reset_quv_zero_buffers();  // made afresh in this test's home
    {
      std::lock_guard lock(bridge::stream_buffer::STREAM_BUFFERS.mutex);
      auto written = bridge::stream_buffer::STREAM_BUFFERS.buffers.at("0").to_ostrel.write(json{{"secret", 1}});
      ASSERT_TRUE(written.ok()) << written.error().message();
    }
    app.emit("quorrel:project:changed", json{{"users", json::array({"teammate@example.com"})}});
  }

  bool telemetry_gate_reached() { return telemetry_gate.await_reached(0ms); }

  std::size_t count_events(const std::string& wanted) {
    std::lock_guard lock(events_mu);
    std::size_t n = 0;
    for (const auto& [name, payload] : events) n += name == wanted;
    return n;
  }

  std::size_t project_resets() {
    std::lock_guard lock(events_mu);
    std::size_t n = 0;
    for (const auto& [name, payload] : events) n += name == "quorrel:project:changed" && payload.is_null();
    return n;
  }

  // A front-end command through the command table; its answer or rejection text.
  json command(const std::string& name, const json& args = json::object()) {
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    shell::Responder responder = kit::responder_of([promise](const json& v) { promise->set_value(v); },
                                         [promise](const std::string& e) { promise->set_value(json(e)); });
    EXPECT_TRUE(kit::call_command(name, args, ctx, responder)) << name;
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << name;
    return future.get();
  }

  json engine_request(const std::string& domain, const std::string& action, const json& data) {
    auto reply = state->handle_message(
        json{{"domain", domain}, {"action", action}, {"_msgId", 1}, {"data", data}}.dump());
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? json::parse(*reply) : json();
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  // An agent that reads its input until it is closed.
  kit::FakeBin agent;
  kit::Gate telemetry_gate;
  std::shared_ptr<bridge::process_manager::ProcessManager> pm =
      std::make_shared<bridge::process_manager::ProcessManager>();
  std::shared_ptr<QuorrelState> state;
  commands::table::CommandContext ctx{nullptr, {}, {}};
  bridge::AppHandle app;
  std::mutex events_mu;
  std::vector<std::pair<std::string, json>> events;
};

TEST_F(PerUserHolders, EveryRoadOutOfASessionEmptiesEveryHolder) {
  EXPECT_EQ(state->user_holders().names(), kPerUserHolders);

  struct Road {
    const char* name;
    std::function<void()> take;
  };
  const std::vector<Road> roads = {
      {"auth/logout request",
       [&] { EXPECT_EQ(engine_request("auth", "logout", json::object())["data"]["success"], true); }},
      {"front-end sign-out", [&] { EXPECT_EQ(command("quorrel_logout")["success"], true); }},
      {"forced sign-out after a refused refresh",
       [&] {
         cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply{401, "expired"});
         cloud.on("GET", "/v2/whoami", kit::Reply{401, "Please authenticate"});
         const std::size_t told = count_events("quorrel:auth:info");
         EXPECT_FALSE(state->api->make_authenticated_request("GET", "/whoami").ok());
         // The bridge's listener ends the session on its own thread, then tells the front end.
         ASSERT_TRUE(kit::eventually([&] { return count_events("quorrel:auth:info") > told; }));
       }},
      {"auth/login as another user",
       [&] {
         cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, sign_in_reply("bo", "access-bo")));
         EXPECT_EQ(engine_request("auth", "login", {{"email", "bo@example.com"}, {"password", "pw"}})["data"]["success"],
                   true);
       }},
      {"front-end sign-in as another user",
       [&] {
         cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, sign_in_reply("bo", "access-bo")));
         EXPECT_EQ(command("quorrel_login", {{"email", "bo@example.com"}, {"password", "pw"}})["success"], true);
       }},
      {"GitHub sign-in as another user",
       [&] {
         cloud.on("POST", "/v2/auth/github/start", [](const kit::Request& r) {
           const json body = r.json();
           return kit::Reply::json(200, {{"url", "https://github.example/authorize?redirect_uri=" +
                                                     body["redirectUri"].get<std::string>() +
                                                     "&state=" + body["state"].get<std::string>()}});
         });
         cloud.on("POST", "/v2/auth/github", kit::Reply::json(200, sign_in_reply("bo", "access-bo")));
         std::thread browser;
         auto opener = [&](const std::string& url) -> support::Status {
           const auto redirect = url.substr(url.find("redirect_uri=") + 13, url.find("&state=") - url.find("redirect_uri=") - 13);
           const auto code_state = url.substr(url.find("&state=") + 7);
           const int port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
           browser = std::thread([port, code_state] {
             (void)browser_test::exchange(port, browser_test::get("/callback?code=c&state=" + code_state));
           });
           return {};
         };
         auto signed_in = commands::quorrel::quorrel_github_login(*pm, opener, 30s);
         if (browser.joinable()) browser.join();
         ASSERT_TRUE(signed_in.ok()) << signed_in.error().message();
       }},
  };

  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    sign_in_directly("ana");
    fill();
    for (const auto& [name, size] : state->user_holders().sizes()) EXPECT_GT(size, 0u) << name << " was not filled";
    const std::size_t resets = project_resets();

    road.take();

    for (const auto& [name, size] : state->user_holders().sizes()) EXPECT_EQ(size, 0u) << name;
    // Nothing of the project goes out under the next user before that user's own graph exchange.
    EXPECT_FALSE(state->repo->get_project("p1")->csha.has_value());
    EXPECT_FALSE(state->repo->get_project("p1")->initial_sync_at.has_value());
    EXPECT_FALSE(std::filesystem::exists(support::paths::work_dir() / "failed-0a1b.zip"));
    EXPECT_EQ(project_resets(), resets + 1) << "the front end's project replay was not reset";
    EXPECT_FALSE(state->labels->peek_intent(kHeldOrigin, "i1").has_value());
    telemetry_gate.open();
    EXPECT_EQ(state->telemetry->size(), 0u);
    telemetry_gate.close();
  }
  // Every counted holder was seen both filled and emptied; the others are named on purpose.
  const auto sizes = state->user_holders().sizes();
  for (const auto& name : kPerUserHolders) {
    const bool uncounted = std::find(kUncounted.begin(), kUncounted.end(), name) != kUncounted.end();
    EXPECT_EQ(sizes.count(name), uncounted ? 0u : 1u) << name;
  }
}

// Signing in again as the same user keeps what was captured for that user.
TEST_F(PerUserHolders, TheSameUserSigningInAgainKeepsWhatIsHeld) {
  sign_in_directly("ana");
  fill();
  cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, sign_in_reply("ana", "access-ana-2")));
  EXPECT_EQ(engine_request("auth", "login", {{"email", "ana@example.com"}, {"password", "pw"}})["data"]["success"], true);
  EXPECT_EQ(state->user_holders().sizes().at("captured decisions"), 1u);
  EXPECT_EQ(state->labels->peek_intent(kHeldOrigin, "i1")->title, "Secret plan");
  EXPECT_EQ(state->api->get_tokens()->access.token, "access-ana-2");
}

// A forced sign-out whose end the bridge has not reached yet when the next user signs in: the
// sign-in ends the old session itself, and the bridge's late turn leaves the new one alone.
TEST_F(PerUserHolders, ASignInBeforeTheForcedSignOutIsHandledEndsItAndIsKept) {
  sign_in_directly("ana");
  fill();
  const auto anas_log = svc::capture_thoughts::capture_dir() / "session-s1.jsonl";
  std::filesystem::create_directories(anas_log.parent_path());
  std::ofstream(anas_log) << "{}\n";
  cloud.on("POST", "/v2/auth/refresh-tokens", kit::Reply{401, "expired"});
  cloud.on("GET", "/v2/whoami", kit::Reply{401, "Please authenticate"});
  cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, sign_in_reply("bo", "access-bo")));
  const std::size_t told = count_events("quorrel:auth:info");
  {
    // The bridge's listener waits for the engine while Ana is forced out and Bo signs in.
    auto held = pm->quorrel_state.lock();
    EXPECT_FALSE(state->api->make_authenticated_request("GET", "/whoami").ok());
    EXPECT_EQ(engine_request("auth", "login", {{"email", "bo@example.com"}, {"password", "pw"}})["data"]["success"],
              true);
    for (const auto& [name, size] : state->user_holders().sizes()) EXPECT_EQ(size, 0u) << name;
    EXPECT_FALSE(std::filesystem::exists(anas_log)) << "Ana's capture log outlived her session";
  }
  ASSERT_TRUE(kit::eventually([&] { return count_events("quorrel:auth:info") > told; }));
  EXPECT_EQ(state->api->get_user()->id, "bo");
  const bool saved = state->storage->read([](const json& root) {
    return root.is_object() && root.contains("auth") && root["auth"]["user"].value("_id", "") == "bo";
  });
  EXPECT_TRUE(saved) << "Bo's saved sign-in was wiped";
  std::lock_guard lock(events_mu);
  EXPECT_EQ(events.back().first, "quorrel:auth:info");
  EXPECT_EQ(events.back().second["authenticated"], true);
}

}  // namespace

// ---- work that comes back after the session ended --------------------------------------
// Work that gave up the engine's turn to wait, and comes back after its user signed out and
// another signed in, stops there: nothing of it is sent under the next user's token, nothing of
// what it learnt is kept in the next user's session.
namespace ended_session {

namespace fs = std::filesystem;
using nlohmann::json;
using quorrel::services::repo::Project;
using quorrel::state::QuorrelState;

constexpr const char* kOrigin = "github.com:team/app";

quorrel::services::api::AuthResponse user(const std::string& id) {
  json reply = cloud_test::auth_reply("access-" + id, "refresh-" + id, std::chrono::hours(1), id + "@example.com");
  reply["user"]["_id"] = id;
  auto parsed = quorrel::services::api::AuthResponse::from_json(reply);
  EXPECT_TRUE(parsed.ok());
  return *parsed;
}

class EndedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    // The system's temporary folder of the engine is one of its own: files of the test's
    // repositories are not taken for temporary files, and an activation reaches the cloud.
    fs::create_directories(home.path() / "tmp");
    env.set("TMPDIR", (home.path() / "tmp").string());
    // git runs as it is, except that a diff waits until the test lets it go on.
    bin.add("git", "case \" $* \" in *\" diff \"*) : > \"" + (home.path() / "git-diff-started").string() +
                       "\"; while [ ! -e \"" + (home.path() / "git-diff-go").string() +
                       "\" ]; do sleep 0.02; done;; esac\nexec /usr/bin/git \"$@\"\n");
    std::ofstream(home.path() / "git-diff-go") << "";
    repo.write("src/app.rs", "fn a() {}\n");
    head = repo.commit("first");
    repo.add_remote("origin", "git@github.com:team/app.git");
    repo.write("src/app.rs", "fn a() { changed(); }\n");
    local.write("b.txt", "one\n");
    local_head = local.commit("first");
    local.write("b.txt", "two\n");

    auto config = quorrel::config::Config::make_default();
    config.diff_throttle_ms = 0;
    config.git_cache_ms = 0;
    auto created = QuorrelState::create(config);
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    // A project with a remote, and one without (whose sync fetches nothing).
    state->repo->add_project_sync(Project("p1", "App", repo.path(), kOrigin));
    state->repo->add_project_sync(Project("p2", "Local", local.path(), "local"));

    cloud.on("POST", "/v2/auth/logout", kit::Reply::json(200, json::object()));
    routes = {
        {"POST /v2/repos/peers", kit::Reply::json(200, {{"acceptedFiles", {"src/app.rs", "b.txt"}}})},
        {"POST /v2/repos/graph", kit::Reply::json(200, {{"cSHA", {{"sha", local_head}}}})},
        {"POST /v2/repos/graph-delta", kit::Reply::json(200, {{"ok", true}})},
        {"GET /v2/repos/workstate",
         kit::Reply::json(200, {{"agg", {{"c", {1}}}}, {"users", {{{"_id", "t1"}, {"email", "mate@example.com"}}}}})},
    };
    for (const auto& [route, reply] : routes) restore(route);
    cloud.on("POST", "/v2/decisions/revive", kit::Reply::json(200, {{"revived", 0}}));
    cloud.on_prefix("PATCH", "/v2/intents/", kit::Reply::json(200, json::object()));
    cloud.on_prefix("GET", "/v2/intents/", kit::Reply::json(200, {{"intent", {{"title", "T"}, {"status", "active"}}}}));
  }

  // Puts back the fixture's answer of "METHOD /path".
  void restore(const std::string& route) {
    const auto space = route.find(' ');
    const auto it = routes.find(route);
    cloud.on(route.substr(0, space), route.substr(space + 1),
             it != routes.end() ? it->second : kit::Reply::json(200, json::object()));
  }

  // Ana signed in, her projects' exchanges with the cloud done.
  void as_ana() {
    ASSERT_TRUE(state->apply_sign_in(user("ana")).ok());
    for (const auto& [id, csha] : {std::pair<std::string, std::string>{"p1", head}, {"p2", local_head}}) {
      ASSERT_TRUE(state->repo->update_project(id, [&](Project& p) {
                    p.csha = csha;
                    p.initial_sync_at = std::chrono::steady_clock::now();
                  }).ok());
    }
  }

  json engine_request(const std::string& domain, const std::string& action, const json& data) {
    auto reply = state->handle_message(json{{"domain", domain}, {"action", action}, {"_msgId", 1}, {"data", data}}.dump());
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? json::parse(*reply) : json();
  }

  // Requests the cloud got with Bo's token to `path`.
  std::size_t sent_as_bo(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : cloud.requests()) n += r.path == path && r.header("Authorization") == "Bearer access-bo";
    return n;
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  kit::FakeBin bin;
  kit::GitRepo repo;
  kit::GitRepo local;
  std::string head, local_head;
  std::map<std::string, kit::Reply> routes;
  std::shared_ptr<QuorrelState> state;
};

// Each place that waits (on the cloud or on a child) and then sends or keeps something: the
// wait is held, Ana signs out and Bo signs in, the wait ends.
TEST_F(EndedSession, WorkThatComesBackAfterTheChangeStopsThere) {
  struct Place {
    const char* name;
    // The wait to hold: a cloud route (its answer after the change), or the git diff when empty.
    const char* method;
    const char* path;
    kit::Reply answer;
    std::function<void()> run;
    std::function<void()> check;
  };
  const std::string local_root = local.path().string();
  std::size_t peers_before = 0;
  const std::vector<Place> places = {
      {"diff upload while git runs", "", "", {},
       [&] { EXPECT_FALSE(state->repo->send_project_diffs("p1", "sync-timer", false).ok()); },
       [&] { EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/peers").size(), 0u); }},
      {"diff upload waiting for its answer", "POST", "/v2/repos/peers",
       kit::Reply::json(200, {{"acceptedFiles", {"src/app.rs"}}}),
       [&] { (void)state->repo->send_project_diffs("p1", "sync-timer", false); },
       [&] {
         const Project p = *state->repo->get_project("p1");
         EXPECT_FALSE(p.last_diff_hash.has_value());
         EXPECT_FALSE(p.accepted_files.has_value());
       }},
      {"diff upload refused after the change", "POST", "/v2/repos/peers", kit::Reply{500, "unavailable"},
       [&] { EXPECT_FALSE(state->repo->send_project_diffs("p1", "sync-timer", true).ok()); },
       [&] {
         // A failed upload's archive is kept for the user it was made for, not the next one.
         for (const auto& entry : fs::directory_iterator(state->diff->working_folder())) {
           EXPECT_FALSE(entry.path().filename().string().starts_with("failed-")) << entry.path();
         }
       }},
      {"initial sync waiting for the graph's answer", "POST", "/v2/repos/graph",
       kit::Reply::json(200, {{"cSHA", {{"sha", local_head}}}}),
       [&] {
         peers_before = cloud.requests_for("POST", "/v2/repos/peers").size();
         EXPECT_FALSE(state->repo->perform_initial_sync("p2", "0").ok());
       },
       [&] {
         const Project p = *state->repo->get_project("p2");
         EXPECT_FALSE(p.csha.has_value());
         EXPECT_FALSE(p.initial_sync_at.has_value());
         EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/peers").size(), peers_before);
       }},
      {"graph delta waiting for its answer", "POST", "/v2/repos/graph-delta", kit::Reply::json(200, {{"ok", true}}),
       [&] { EXPECT_FALSE(state->graph->send_repo_graph_delta(local_root, "local", "p2", false).ok()); },
       [&] {
         auto saved = state->graph->load_graph_state("local", fs::path(local_root));
         ASSERT_TRUE(saved.ok());
         EXPECT_FALSE(saved->has_value());
       }},
      {"set-active refused after the change", "PATCH", "/v2/intents/int-a", kit::Reply{403, "Forbidden"},
       [&] {
         // Ana's earlier intent is current when she asks for another.
         EXPECT_FALSE(engine_request("intent", "set-active", {{"repoOrigin", kOrigin}, {"intentId", "int-prev"}})
                          .contains("err"));
         EXPECT_TRUE(engine_request("intent", "set-active", {{"repoOrigin", kOrigin}, {"intentId", "int-a"}})
                         .contains("err"));
       },
       [&] {
         std::size_t pointers = 0;
         for (const auto& [slot, sessions] : state->intents->snapshot().current_per_session) pointers += sessions.size();
         EXPECT_EQ(pointers, 0u);
         EXPECT_EQ(state->storage->read([](const json& root) { return root.dump(); }).find("int-prev"),
                   std::string::npos);
         const json active = engine_request("intent", "get-active", {{"repoOrigin", kOrigin}});
         EXPECT_EQ(active["data"].value("intentId", json()), json()) << active.dump();
         EXPECT_EQ(active["data"].value("hasActiveIntent", true), false) << active.dump();
       }},
      // Last: Bo's own activation starts his project's background sync.
      {"activation waiting for the teammates", "GET", "/v2/repos/workstate",
       kit::Reply::json(200, {{"agg", {{"c", {1}}}}, {"users", {{{"_id", "t1"}, {"email", "mate@example.com"}}}}}),
       [&] { (void)engine_request("code", "active-path", {{"fpath", (local.path() / "b.txt").string()}}); },
       [&] {
         for (const Project& p : state->repo->get_projects()) EXPECT_TRUE(p.activation_cache.empty()) << p.id;
         // Bo's activation of the same file asks the cloud under Bo.
         const json again = engine_request("code", "active-path", {{"fpath", (local.path() / "b.txt").string()}});
         EXPECT_EQ(again["data"].value("status", ""), "activated") << again.dump();
         EXPECT_EQ(sent_as_bo("/v2/repos/workstate"), 1u);
         EXPECT_TRUE(kit::eventually([] { return !quorrel::handlers::repo::background_sync_running("p2"); }));
       }},
  };

  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    as_ana();
    const std::size_t before = cloud.requests().size();
    kit::Gate gate;
    kit::OpenAtEnd release(gate);
    const bool at_git = std::string(place.method).empty();
    if (at_git) {
      fs::remove(home.path() / "git-diff-go");
      fs::remove(home.path() / "git-diff-started");
    } else {
      cloud.on(place.method, place.path, [&gate, answer = place.answer](const kit::Request&) {
        gate.wait();
        return answer;
      });
    }
    std::thread work(place.run);
    const bool waiting = at_git ? kit::eventually([&] { return fs::exists(home.path() / "git-diff-started"); })
                                : gate.await_reached();
    EXPECT_TRUE(waiting);
    ASSERT_TRUE(state->apply_sign_in(user("bo")).ok());
    gate.open();
    std::ofstream(home.path() / "git-diff-go") << "";
    work.join();

    // Nothing Ana's work sent after the change went under Bo's token.
    const auto sent = cloud.requests();
    for (std::size_t i = before; i < sent.size(); ++i) {
      EXPECT_NE(sent[i].header("Authorization"), "Bearer access-bo") << sent[i].method << " " << sent[i].target;
    }
    // The route answers at once again: the gate is this row's.
    if (!at_git) restore(std::string(place.method) + " " + place.path);
    place.check();
  }
}

// A failed upload's archive of Ana's is not left in the working folder for the next user.
TEST_F(EndedSession, TheLastUsersFailedUploadIsNotKept) {
  as_ana();
  cloud.on("POST", "/v2/repos/peers", kit::Reply{500, "unavailable"});
  EXPECT_FALSE(state->repo->send_project_diffs("p1", "sync-timer", true).ok());
  const auto failed_archives = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(state->diff->working_folder())) {
      n += entry.path().filename().string().starts_with("failed-");
    }
    return n;
  };
  ASSERT_EQ(failed_archives(), 1u);
  ASSERT_TRUE(state->apply_sign_in(user("bo")).ok());
  EXPECT_EQ(failed_archives(), 0u);
}

// Ana's coding agent, printing a line a second, ends with her session: once she has signed out
// and Bo signed in, no process of it is left, the page hears nothing more of it, and Bo's
// session neither shows it nor writes into it.
TEST_F(EndedSession, TheLastUsersAgentEndsWithHerSession) {
  const fs::path pid_file = home.path() / "agent-pid";
  bin.add("claude", "echo $$ > \"" + pid_file.string() +
                        "\"\nwhile :; do printf '%s\\n' "
                        "'{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":"
                        "[{\"type\":\"text\",\"text\":\"tick\"}]}}'; sleep 1; done\n");
  std::mutex mu;
  std::vector<json> stream;
  bridge::AppHandle app;
  app.emit = [&](const std::string& name, const json& payload) {
    std::lock_guard lock(mu);
    if (name == "claude-code:stream") stream.push_back(payload);
  };
  std::thread forwarder([rx = state->claude_code_tx.subscribe(), app]() mutable {
    bridge::forwarders::run_claude_code_forwarder(std::move(rx), app);
  });
  // The channel closes with the engine, which ends the forwarder.
  struct EndForwarder {
    std::shared_ptr<QuorrelState>& state;
    std::thread& forwarder;
    ~EndForwarder() {
      state.reset();
      forwarder.join();
    }
  } end_forwarder{state, forwarder};
  // Marks a point of the page's stream: the chunks before it were sent before it.
  const auto mark = [&](int n) {
    state->claude_code_tx.send({nlohmann::ordered_json{{"mark", n}}});
    EXPECT_TRUE(kit::eventually([&] {
      std::lock_guard lock(mu);
      return std::count(stream.begin(), stream.end(), json{{"mark", n}}) == 1;
    }));
  };

  as_ana();
  const json started = engine_request("claude-code", "start-session", {{"projectRoot", local.path().string()}});
  ASSERT_EQ(started["data"].value("success", false), true) << started.dump();
  ASSERT_TRUE(kit::eventually([&] {
    std::lock_guard lock(mu);
    return !stream.empty() && fs::exists(pid_file);
  }));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);

  EXPECT_EQ(engine_request("auth", "logout", json::object())["data"]["success"], true);
  mark(1);
  ASSERT_TRUE(state->apply_sign_in(user("bo")).ok());

  EXPECT_TRUE(kit::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "Ana's agent still runs";
  const json session = engine_request("claude-code", "get-session", json::object());
  EXPECT_EQ(session["data"]["session"], nullptr) << session.dump();
  EXPECT_EQ(session["data"]["isActive"], false) << session.dump();
  const json sent = engine_request("claude-code", "send-message", {{"message", "hello"}});
  EXPECT_EQ(sent["data"].value("success", true), false) << sent.dump();
  mark(2);
  std::lock_guard lock(mu);
  const auto first = std::find(stream.begin(), stream.end(), json{{"mark", 1}});
  const auto second = std::find(stream.begin(), stream.end(), json{{"mark", 2}});
  EXPECT_EQ(second - first, 1) << "the page heard Ana's agent after she signed out";
}

// A tick of the sync timer that waits on a long feature extend (its model calls) and comes
// back after Ana signed out and Bo signed in: what the extend sends next goes under no one's
// token, and the tick does nothing more for Bo's session.
TEST_F(EndedSession, ATickThatOutlivesItsSessionStopsThere) {
  // A stand-in for the catalog build: the model answers once the test lets it, then the
  // catalog goes to the cloud as the real build sends it.
  class SlowExtender : public quorrel::sync_timer::FeatureExtender {
   public:
    SlowExtender(kit::Gate& model, std::shared_ptr<quorrel::services::api::ApiService> api)
        : model_(model), api_(std::move(api)) {}
    support::Result<quorrel::sync_timer::FeatureExtendOutcome> extend(const std::string& origin) override {
      ++calls;
      model_.wait();
      auto sent = api_->make_authenticated_request("POST", "/features/batch-upsert",
                                                   json{{"origin", origin}, {"features", json::array()}});
      if (!sent.ok()) return sent.error();
      return quorrel::sync_timer::FeatureExtendOutcome{};
    }
    std::atomic<int> calls{0};

   private:
    kit::Gate& model_;
    std::shared_ptr<quorrel::services::api::ApiService> api_;
  };
  cloud.on("POST", "/v2/features/batch-upsert", kit::Reply::json(200, json::object()));
  // A second project with a remote: the tick would go on to it.
  kit::GitRepo other;
  other.write("c.txt", "c\n");
  other.commit("first");
  state->repo->add_project_sync(Project("p3", "Other", other.path(), "github.com:team/other"));
  as_ana();
  ASSERT_TRUE(state->api->save_feature_extend_mode("debounced", 1).ok());

  kit::Gate model;
  kit::OpenAtEnd release(model);
  auto extender = std::make_shared<SlowExtender>(model, state->api);
  quorrel::sync_timer::SyncTimerInputs inputs;
  inputs.api = state->api;
  inputs.repo = state->repo;
  inputs.cleanup_logs = [] {};
  inputs.feature_extender = extender;
  std::thread tick([&] { quorrel::sync_timer::run_tick(inputs); });
  EXPECT_TRUE(model.await_reached());
  ASSERT_TRUE(state->apply_sign_in(user("bo")).ok());
  model.open();
  tick.join();

  EXPECT_EQ(extender->calls.load(), 1);
  EXPECT_EQ(sent_as_bo("/v2/features/batch-upsert"), 0u);
  const bool stamped = state->storage->read([](const json& root) {
    return root.is_object() && root.contains("featureExtendLastRun");
  });
  EXPECT_FALSE(stamped) << "Ana's tick stamped a feature extend into Bo's store";
}

// Ana's registered projects, with nothing in flight: the timer's next tick under Bo sends none
// of them before Bo's own graph exchange has given them a cSHA.
TEST_F(EndedSession, TheNextTickUnderAnotherUserSendsNothingOfTheLastOne) {
  as_ana();
  ASSERT_TRUE(state->apply_sign_in(user("bo")).ok());
  quorrel::sync_timer::SyncTimerInputs inputs;
  inputs.api = state->api;
  inputs.repo = state->repo;
  inputs.cleanup_logs = [] {};
  quorrel::sync_timer::run_tick(inputs);
  EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/peers").size(), 0u);

  // Bo's own initial sync gives the project its cSHA again; then it goes out as his.
  ASSERT_TRUE(state->repo->perform_initial_sync("p2", "0").ok());
  ASSERT_EQ(cloud.requests_for("POST", "/v2/repos/peers").size(), 1u);
  EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/peers")[0].header("Authorization"), "Bearer access-bo");
}

}  // namespace ended_session
