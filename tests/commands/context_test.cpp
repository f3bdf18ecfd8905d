// The front end's context and selection commands, through the command table, against an
// engine whose cloud service is a loopback fake.

#include "commands/context.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/process_manager.hpp"
#include "commands/table.hpp"
#include "kit/command_table.hpp"
#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::state::QuorrelState;

// How a command ended: value when it resolved, rejection when it was turned down. call() fills
// exactly one of the two.
struct Answer {
  std::optional<json> value;
  std::optional<std::string> rejection;
};

const json kSelection = {{"active", {{"line", 4}, {"character", 1}}},
                         {"anchor", {{"line", 2}, {"character", 0}}},
                         {"end", {{"line", 4}, {"character", 1}}},
                         {"start", {{"line", 2}, {"character", 0}}}};

// Runs the commands by name through the table, on an engine that is signed in to a fake cloud and
// knows one project backed by a real git repository.
class ContextCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the engine is created, so that its cloud calls go to the fake server.
    env.set("VELK_API_URL", cloud.url() + "/v2");
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    repo.write("src/a.rs", "fn a() {}\n");
    repo.commit("first");
    // Ties the repository's path to an origin. The apply requests name just a file, and the origin
    // they upload comes from this project.
    state->repo->add_project_sync(quorrel::services::repo::Project("p1", "App", repo.path(), "github.com:team/app"));
    *ctx.state->quorrel_state.lock() = state;
  }
  // Empties the slot so that the context's process manager no longer holds the engine; the
  // fixture's own pointer goes with the fixture.
  void TearDown() override { ctx.state->quorrel_state.lock()->reset(); }

  // Runs one command and waits for its answer, which may come from another thread. The promise is
  // shared because both callbacks need it and a std::promise cannot be copied. It can be set once,
  // so a command that answered twice would throw.
  Answer call(const std::string& name, const json& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Responder responder = kit::responder_of(
        [promise](const json& v) { promise->set_value({v, std::nullopt}); },
        [promise](const std::string& e) { promise->set_value({std::nullopt, e}); });
    // False would mean that the table has no such command.
    EXPECT_TRUE(kit::call_command(name, args, ctx, responder)) << name;
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready) << name;
    return future.get();
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  kit::GitRepo repo;
  std::shared_ptr<QuorrelState> state;
  // Holds a process manager of its own, whose engine slot SetUp fills; the other two members stay
  // empty.
  commands::table::CommandContext ctx{std::make_shared<bridge::process_manager::ProcessManager>(), {}, {}};
};

TEST_F(ContextCommandsTest, ApplyContextAnswersTheRecordsAndTheUploadsOutcome) {
  cloud.on("POST", "/v2/context/apply", kit::Reply::json(200, {{"ok", true}}));
  const std::string file = (repo.path() / "src/a.rs").string();
  const json request = {{"fpath", file}, {"selections", {kSelection}}, {"context", {"auth"}},
                        {"op", "add"}, {"quv", "vscode-1"}};
  Answer ok = call("quorrel_apply_context", {{"request", request}});
  ASSERT_TRUE(ok.value) << ok.rejection.value_or("");
  EXPECT_EQ(*ok.value,
            (json{{"file_context",
                   {{"file", file},
                    {"lines", {{{"context", {"auth"}}, {"line", 2}}, {{"context", {"auth"}}, {"line", 3}},
                               {{"context", {"auth"}}, {"line", 4}}}},
                    {"repo", "default"},
                    {"user", "vscode-1"}}},
                  {"project_context",
                   {{"context", {"auth"}}, {"files", {{{"context", {"auth"}}, {"file", file}}}},
                    {"repo", "default"}, {"user", "vscode-1"}}},
                  {"success", true}}));
  const auto sent = cloud.requests_for("POST", "/v2/context/apply");
  ASSERT_EQ(sent.size(), 1u);
  // The request carried no origin, so this value shows that the file was matched to the project.
  EXPECT_EQ(sent[0].json()["origin"], "github.com:team/app");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-1");

  // The upload now fails, yet the command still resolves: success turns false and an error text is
  // added, while the three line records are returned as before.
  cloud.on("POST", "/v2/context/apply", kit::Reply::json(503, {{"message", "later"}}));
  Answer failed = call("quorrel_apply_context", {{"request", request}});
  ASSERT_TRUE(failed.value);
  EXPECT_EQ((*failed.value)["success"], false);
  EXPECT_TRUE((*failed.value)["error"].is_string());
  EXPECT_EQ((*failed.value)["file_context"]["lines"].size(), 3u);

  // Both selections and quv are missing; the message names selections, and the request is turned
  // down as a whole.
  Answer bad = call("quorrel_apply_context", {{"request", {{"fpath", file}, {"op", "add"}}}});
  ASSERT_TRUE(bad.rejection);
  EXPECT_EQ(*bad.rejection,
            "invalid args `request` for command `quorrel_apply_context`: missing field `selections`");
  Answer huge = call("quorrel_apply_context",
                     {{"request", {{"fpath", file},
                                   {"selections", {{{"active", {{"line", 0}, {"character", 0}}},
                                                    {"anchor", {{"line", 0}, {"character", 0}}},
                                                    {"end", {{"line", 2000000}, {"character", 0}}},
                                                    {"start", {{"line", 0}, {"character", 0}}}}}},
                                   {"op", "add"},
                                   {"quv", "vscode-1"}}}});
  ASSERT_TRUE(huge.rejection);
  EXPECT_NE(huge.rejection->find("at most 100000"), std::string::npos);
  // The two requests are the accepted upload and the one answered with 503. Neither rejected call
  // sent anything, and the 503 was not tried again.
  EXPECT_EQ(cloud.requests_for("POST", "/v2/context/apply").size(), 2u);
}

TEST_F(ContextCommandsTest, SendSelectionReportsAFailedUploadAsAFailure) {
  cloud.on("POST", "/v2/context/select-lines", kit::Reply::json(200, {{"ok", true}}));
  const json args = {{"origin", "github.com:team/app"}, {"activePath", "src/a.rs"}, {"selections", {kSelection}}};
  Answer ok = call("quorrel_send_selection", args);
  ASSERT_TRUE(ok.value) << ok.rejection.value_or("");
  EXPECT_EQ(*ok.value, (json{{"success", true}}));
  // The arguments are passed on unchanged, with no field added.
  EXPECT_EQ(cloud.requests_for("POST", "/v2/context/select-lines").at(0).json(),
            (json{{"activePath", "src/a.rs"}, {"origin", "github.com:team/app"}, {"selections", {kSelection}}}));

  // An empty selection is still uploaded, and as an empty array instead of a null or a missing
  // field.
  Answer empty = call("quorrel_send_selection", {{"origin", "o"}, {"activePath", "p"}, {"selections", json::array()}});
  ASSERT_TRUE(empty.value);
  EXPECT_EQ(cloud.requests_for("POST", "/v2/context/select-lines").at(1).json()["selections"], json::array());

  cloud.on("POST", "/v2/context/select-lines", kit::Reply::json(500, {{"message", "down"}}));
  // Unlike the apply command, this one has no local result to return, so a failed upload rejects,
  // with the status in the text.
  Answer failed = call("quorrel_send_selection", args);
  ASSERT_TRUE(failed.rejection);
  EXPECT_NE(failed.rejection->find("500"), std::string::npos) << *failed.rejection;

  // A line beyond 32 bits: refused before anything is sent.
  json wide = args;
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can hold.
  wide["selections"][0]["start"]["line"] = 4294967296LL;
  Answer refused = call("quorrel_send_selection", wide);
  ASSERT_TRUE(refused.rejection);
  EXPECT_EQ(refused.rejection->rfind("invalid args `selections` for command `quorrel_send_selection`", 0), 0u);
  // The three are the successful, the empty and the failed upload; the refused call added none.
  EXPECT_EQ(cloud.requests_for("POST", "/v2/context/select-lines").size(), 3u);
}

}  // namespace
