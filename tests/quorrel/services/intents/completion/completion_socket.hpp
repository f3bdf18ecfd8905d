// Test fixture: closing intents over the socket, against a fake cloud, a fake model provider
// and a real git repository registered as the engine's one project.
#pragma once

#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/intents/completion/completion.hpp"
#include "quorrel/services/intents/completion/blocks.hpp"
#include "quorrel/services/intents/completion/gate.hpp"
#include "quorrel/services/ast/ast_service.hpp"
#include "quorrel/services/intents/code_blocks.hpp"
#include "support/process.hpp"
#include "support/record.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "quorrel/handlers/intent/plumbing.hpp"
#include "quorrel/services/git/workspace.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/api/pending_sync_queue.hpp"
#include "quorrel/services/decisions/conflict_store.hpp"
#include "quorrel/services/decisions/distiller.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"

namespace completion_socket {

using nlohmann::json;
using quorrel::state::QuorrelState;

inline constexpr const char* kCompletionOrigin = "github.com:team/app";

class CompletionOverSocket : public ::testing::Test {
 protected:
  // The order matters: both URLs are set and the repository has a commit before the engine exists,
  // and the bridge starts last because it needs a finished state. The cloud URL includes /v2, so
  // cloud routes are registered with that prefix, while provider routes begin at /v1.
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    env.set("VELK_ANTHROPIC_URL", provider.url());
    repo.write("src/a.rs", "fn a() {}\n");
    repo.write("src/b.rs", "fn b() {}\n");
    repo.write("src/c.rs", "fn c() {}\n");
    repo.commit("first");
    repo.add_remote("origin", "git@github.com:team/app.git");
    // By default the lock is granted. A test that needs it refused registers the same route again
    // with another reply.
    cloud.on("POST", "/v2/repos/lock", kit::Reply::json(200, {{"acquired", true}}));
    cloud.on_prefix("DELETE", "/v2/repos/lock", kit::Reply::json(200, json::object()));
    state = start_engine();
    bridge.start(state);
  }
  // GoogleTest runs this before it destroys the members, so the bridge stops while the state and
  // the fake servers still exist. A test may already have stopped it.
  void TearDown() override { bridge.stop(); }

  // Returns a signed-in engine with project p1 and a model key, but leaves the state member and
  // the bridge alone, so a test can call it again to imitate a restart. It uses EXPECT because
  // ASSERT works only in functions that return void.
  std::shared_ptr<QuorrelState> start_engine() {
    auto created = QuorrelState::create();
    EXPECT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<QuorrelState> s = std::move(created).value();
    s->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    s->repo->add_project_sync(quorrel::services::repo::Project("p1", "App", repo.path(), kCompletionOrigin));
    EXPECT_TRUE(s->storage->write([](json& root) { root["userSettings"]["anthropicApiKey"] = "sk-test"; }).ok());
    return s;
  }

  // Returns the whole reply, for tests that expect an "err" text when a request cannot be parsed.
  json intent(const std::string& action, const json& data) { return bridge.request("intent", action, data); }
  // Only an "err" reply fails here. A refusal such as {"success": false} arrives under "data" and
  // passes, so callers must check "success" themselves.
  json ok_data(const std::string& action, const json& data) {
    json reply = intent(action, data);
    EXPECT_FALSE(reply.contains("err")) << action << ": " << reply.dump();
    return reply["data"];
  }

  static quorrel::services::decisions::ephemeral_store::EphemeralDecision captured(const std::string& summary,
                                                                        std::vector<std::string> files) {
    auto d = quorrel::services::decisions::ephemeral_store::EphemeralDecision::make(
        "s1", quorrel::services::decisions::DecisionType::Tradeoff, summary, "because");
    // The files are set afterwards because make is not given them.
    d.related_files = std::move(files);
    return d;
  }
  // The decisions are serialized to a string inside the text block, as a model would write them,
  // so the reader has to parse twice: first the response body, then the text within it.
  static kit::Reply model_reply(const json& decisions) {
    return kit::Reply::json(200, {{"id", "msg_1"},
                                  {"content", json::array({{{"type", "text"}, {"text", json{{"decisions", decisions}}.dump()}}})},
                                  {"stop_reason", "end_turn"},
                                  {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
  }

  // The model distils two decisions, Cache and Retry, and the cloud finds Cache in conflict
  // with a teammate's decision; writes and the update of i1 land. Returns Cache's proposed id.
  std::string script_one_conflict() {
    const json proposed = {{{"type", "tradeoff"}, {"summary", "Cache"}, {"rationale", "fast"}},
                           {{"type", "tradeoff"}, {"summary", "Retry"}, {"rationale", "flaky"}}};
    provider.on("POST", "/v1/messages", model_reply(proposed));
    // The id is computed from type, summary and rationale, so these three strings must equal the
    // first entry of the proposed list. If one differs, the conflict below names a decision that
    // was never proposed.
    const std::string cache_id =
        quorrel::services::decisions::distiller::proposed_decision_id("tradeoff", "Cache", "fast");
    cloud.on("POST", "/v2/decisions/check-conflicts",
             kit::Reply::json(200, {{"conflicts", {{{"proposedDecisionId", cache_id},
                                                    {"proposedDecisionSummary", "Cache"},
                                                    {"proposedDecisionRationale", "fast"},
                                                    {"conflictsWith", {{"decisionId", "d9"}, {"summary", "No cache"}}},
                                                    {"sharedConcern", "memory"},
                                                    {"description", "opposite"}}}}}));
    cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, {{"success", true}}));
    cloud.on("PATCH", "/v2/intents/i1", kit::Reply::json(200, json::object()));
    return cache_id;
  }

  // Members are destroyed in reverse order: the bridge and this reference to the state go before
  // the repository, the environment, the fake servers and the home directory. Keep anything the
  // engine uses above state.
  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::FakeHttpServer provider;
  kit::ScopedEnv env;
  kit::GitRepo repo;
  std::shared_ptr<QuorrelState> state;
  engine_socket::Bridge bridge;
};

}  // namespace completion_socket
