// The "decision" and "extractor" domains as editors reach them: over the socket, through the
// router callback, against a fake cloud, a fake model provider and a real git repository.

#include <chrono>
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
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/capture_thoughts.hpp"
#include "quorrel/services/decisions/pipeline_fixture.hpp"
#include "quorrel/services/decisions/ephemeral_store.hpp"
#include "quorrel/services/extractor.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/services/references/label_resolver.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "quorrel/services/decisions/sweeper.hpp"
#include "quorrel/state.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::state::QuorrelState;

// Sends requests through a real socket and judges them twice: by the reply the editor gets and by
// the requests the fake servers recorded. Decisions go to the cloud fake, while extraction and
// distilling talk to the provider fake. Malformed requests come back under "err", whereas many
// failures met while handling a well-formed one come back as ordinary data with an "error" field,
// so the tests tell the two apart. Canned replies and recorded requests last for a whole test,
// which makes the order of its steps matter.
constexpr const char* kDecisionOrigin = "github.com:team/app";

// Members are destroyed in reverse order, so the bridge and the engine state go before the
// environment, the servers and the home folder they were started with. Keep that order when adding
// a member.
class DecisionsOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both addresses are set before the engine is created, so whatever it reads on starting
    // already points to the fakes.
    env.set("VELK_API_URL", cloud.url() + "/v2");
    env.set("VELK_ANTHROPIC_URL", provider.url());
    repo.write("src/app.rs", "fn a() {}\n");
    repo.commit("first");
    // This is the SSH spelling of the repository that kDecisionOrigin names in its short form.
    repo.add_remote("origin", "git@github.com:team/app.git");
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    // Without this sign-in, recording is refused with "Not authenticated", as the end of the first
    // test shows.
    state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    ASSERT_TRUE(state->storage->write([](json& root) { root["userSettings"] = {{"anthropicApiKey", "sk-test"}}; }).ok());
    // Registering the project under the short origin is what the record test relies on when it
    // sends an https address and expects the short form in the cloud request.
    state->repo->add_project_sync(quorrel::services::repo::Project("p1", "App", repo.path(), kDecisionOrigin));
    bridge.start(state);
  }
  void TearDown() override { bridge.stop(); }

  json request(const std::string& action, const json& data, const std::string& domain = "decision") {
    return bridge.request(domain, action, data);
  }
  // The check does not stop the test: when "data" is missing, indexing the reply yields null, and
  // the caller's own comparison then fails as well.
  json ok_data(const std::string& action, const json& data, const std::string& domain = "decision") {
    json reply = request(action, data, domain);
    EXPECT_FALSE(reply.contains("err")) << action << ": " << reply.dump();
    return reply["data"];
  }
  // A reply without "err" fails the check and returns an empty string, so comparing with an
  // expected message fails too.
  std::string err(const std::string& action, const json& data, const std::string& domain = "decision") {
    json reply = request(action, data, domain);
    EXPECT_TRUE(reply.contains("err")) << action << ": " << reply.dump();
    return reply.value("err", "");
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::FakeHttpServer provider;
  kit::ScopedEnv env;
  kit::GitRepo repo;
  std::shared_ptr<QuorrelState> state;
  engine_socket::Bridge bridge;
};

// Steps build on one another here: a later canned reply replaces an earlier one for the same
// route, and indexes such as at(1) count the sync requests since the test began. A record added in
// the middle shifts those after it.
TEST_F(DecisionsOverSocket, RecordListDetailEditAndDelete) {
  cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, {{"success", true}}));
  // The optional fields arrive as null, as empty text and as an empty list, to show which are
  // filled in and which are dropped. The violation is given by position, ["a", "c", "r"], and must
  // reach the cloud with named fields.
  const json recorded = ok_data("record", {{"repoOrigin", "https://github.com/team/app.git"},
                                           {"intentId", "i1"},
                                           {"type", "Tradeoff!"},
                                           {"summary", "Use sqlite"},
                                           {"rationale", "one file"},
                                           {"context", nullptr},
                                           {"source", ""},
                                           {"surface", json::array()},
                                           {"resolvedCollision", nullptr},
                                           {"constraintViolations", {{"a", "c", "r"}}},
                                           {"references", {1, "x"}},
                                           {"repoPath", "/ignored"}});
  EXPECT_EQ(recorded["recorded"], true);
  EXPECT_EQ(recorded["type"], "Tradeoff!");
  const json body = cloud.requests_for("POST", "/v2/decisions/sync").at(0).json();
  EXPECT_EQ(body["intentId"], "i1");
  // A single intent is sent in both forms, as a value and as a list of one.
  EXPECT_EQ(body["intentIds"], json::array({"i1"}));
  EXPECT_EQ(body["origin"], kDecisionOrigin);  // the registered project's origin
  const json d = body["decisions"][0];
  EXPECT_EQ(d["decisionId"], recorded["decisionId"]);
  EXPECT_EQ(d["decisionType"], "Tradeoff!");
  EXPECT_EQ(d["context"], "");
  EXPECT_EQ(d["constraintViolations"], json::array({{{"alternative", "a"}, {"constraint", "c"}, {"reason", "r"}}}));
  EXPECT_FALSE(d.contains("source"));
  EXPECT_FALSE(d.contains("surface"));
  EXPECT_FALSE(d.contains("resolvedCollision"));
  EXPECT_TRUE(d["timestamp"].get<std::string>().ends_with("+00:00"));
  // A second identical request is a second decision.
  EXPECT_NE(ok_data("record", json::array({kDecisionOrigin, nullptr, "", "fork", "s", "r"}))["decisionId"],
            recorded["decisionId"]);
  // That record named no intent, so the list is empty and does not hold an empty id.
  EXPECT_EQ(cloud.requests_for("POST", "/v2/decisions/sync").at(1).json()["intentIds"], json::array());

  EXPECT_EQ(err("record", {{"repoOrigin", kDecisionOrigin}, {"intentId", "i"}, {"type", "t"}, {"summary", "s"},
                           {"rationale", "r"}, {"constraintViolations", {{{"alternative", "a"}, {"constraint", "c"}}}}}),
            "missing field `reason`");
  // Six positional items were accepted above although the struct has 21, so the trailing ones may
  // be left off. Three end before the required fields do.
  EXPECT_EQ(err("record", json::array({kDecisionOrigin, nullptr, "i"})),
            "invalid length 3, expected struct RecordDecisionRequest with 21 elements");
  cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(500, {{"message", "down"}}));
  // The request itself was valid, so a cloud failure is told in the data with "recorded" false and
  // not as "err".
  const json failed = ok_data("record", {{"repoOrigin", kDecisionOrigin}, {"intentId", "i"}, {"type", "t"}, {"summary", "s"},
                                         {"rationale", "r"}});
  EXPECT_EQ(failed["recorded"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("API call failed: "));

  // Listing an intent's decisions; ids and origins are single encoded path segments.
  cloud.on_prefix("GET", "/v2/decisions/intent/", kit::Reply::json(200, {{"decisions", {{{"decisionId", "d1"}}}}}));
  // Unencoded, the slash in this id would start another path segment and the question mark would
  // start the query. The reply must still show the id as the editor sent it. Its intent is null
  // because no label is known for it yet.
  const json listed = ok_data("list", {{"repoOrigin", kDecisionOrigin}, {"intentId", "a/b?c"}});
  EXPECT_EQ(listed, (json{{"count", 1}, {"decisions", {{{"decisionId", "d1"}}}}, {"intent", nullptr}, {"intentId", "a/b?c"}}));
  EXPECT_EQ(cloud.requests_for("GET", "/v2/decisions/intent/a%2Fb%3Fc").at(0).target,
            "/v2/decisions/intent/a%2Fb%3Fc?origin=github.com%3Ateam%2Fapp");
  // The title and status in the next reply come from this remembered label; the detail check
  // further down uses it again.
  state->labels->remember_intent(kDecisionOrigin, "i1", "Storage", "active");
  EXPECT_EQ(ok_data("list", {{"repoOrigin", kDecisionOrigin}, {"intentId", "i1"}})["intent"],
            (json{{"id", "i1"}, {"status", "active"}, {"title", "Storage"}}));
  // The canned prefix route would have returned one decision, so a count of 0 shows that its
  // answer was not used. The "intent" key is absent here, not null.
  EXPECT_EQ(ok_data("list", {{"repoOrigin", kDecisionOrigin}, {"intentId", nullptr}}),
            (json{{"count", 0}, {"decisions", json::array()}, {"intentId", ""}}));

  // Project-wide and by file.
  const json decisions = json::array({{{"id", "a"}, {"related_files", {"src/a.rs"}}},
                                      {{"id", "b"}, {"related_files", {"./src/a.rs", "SRC/a.rs"}}},
                                      {{"id", "c"}, {"relatedFiles", {1, "src/a.rs"}}},
                                      {{"id", "d"}, {"related_files", "src/a.rs"}, {"relatedFiles", {"src/a.rs"}}}});
  cloud.on("GET", "/v2/decisions", kit::Reply::json(200, {{"decisions", decisions}}));
  EXPECT_EQ(ok_data("project-list", {{"repoOrigin", kDecisionOrigin}})["count"], 4);
  // Paths are compared exactly: "a" matches, while "b" does not, since neither "./" nor letter
  // case is evened out. In "c" the number is skipped and the camel-case key is read. In "d" the
  // snake-case key is present but is no list, and the good camel-case list beside it is not used
  // instead.
  const json by_file = ok_data("by-file", {{"repoOrigin", kDecisionOrigin}, {"filePath", "src/a.rs"}});
  EXPECT_EQ(by_file["count"], 2);
  EXPECT_EQ(by_file["decisions"][0]["id"], "a");
  EXPECT_EQ(by_file["decisions"][1]["id"], "c");
  cloud.on("GET", "/v2/decisions", kit::Reply::json(500, {{"message", "down"}}));
  const json failed_list = ok_data("project-list", {{"repoOrigin", kDecisionOrigin}});
  EXPECT_EQ(failed_list["count"], 0);
  EXPECT_TRUE(failed_list.contains("error"));

  // Detail: the decision, its intents and the chain of what it supersedes.
  cloud.on("GET", "/v2/decisions/d%2F1",
           kit::Reply::json(200, {{"decision", {{"summary", "top"}, {"supersedes", {"d2", 7}},
                                                {"intentIds", {"i1", "i1"}}}}}));
  cloud.on("GET", "/v2/decisions/d2", kit::Reply::json(200, {{"decision", {{"summary", "older"}, {"decisionType", "fork"},
                                                                           {"supersedes", {"d2", "d3"}}}}}));
  cloud.on("GET", "/v2/decisions/d3", kit::Reply::json(404, {{"message", "gone"}}));
  // The chain starts at d/1, whose list names d2 and the number 7, which is skipped. Next, d2
  // names itself and d3; the first is already visited and the second answers 404, so one
  // superseded decision remains. The intent listed twice is shown once.
  const json detail = ok_data("detail", {{"repoOrigin", kDecisionOrigin}, {"decisionId", "d/1"}});
  EXPECT_EQ(detail["decision"]["summary"], "top");
  EXPECT_EQ(detail["intents"], json::array({{{"id", "i1"}, {"status", "active"}, {"title", "Storage"}}}));
  ASSERT_EQ(detail["supersededDecisions"].size(), 1u);
  EXPECT_EQ(detail["supersededDecisions"][0]["summary"], "older");
  EXPECT_EQ(detail["supersededOlderCount"], 0);
  // One request each proves that the self-reference in d2 does not loop and that the failed d3 is
  // not tried again.
  EXPECT_EQ(cloud.requests_for("GET", "/v2/decisions/d2").size(), 1u);
  EXPECT_EQ(cloud.requests_for("GET", "/v2/decisions/d3").size(), 1u);
  cloud.on("GET", "/v2/decisions/nope", kit::Reply::json(404, {{"message", "no such decision"}}));
  // A missing decision is a normal answer with null in it, not an error reply.
  EXPECT_TRUE(ok_data("detail", {{"repoOrigin", kDecisionOrigin}, {"decisionId", "nope"}})["decision"].is_null());

  // Edit: a captured decision is updated in its bucket; a synced one only deleted.
  auto captured = quorrel::services::decisions::ephemeral_store::EphemeralDecision::make(
      "s1", quorrel::services::decisions::DecisionType::Fork, "old", "r");
  // The id is kept because the edit request must name the decision after it has gone into the
  // store.
  const std::string captured_id = captured.id;
  state->ephemeral->append_for_intent("i1", kDecisionOrigin, {captured});
  EXPECT_EQ(ok_data("edit", {{"repoOrigin", kDecisionOrigin}, {"intentId", "i1"}, {"decisionId", captured_id},
                             {"action", "update"}, {"updates", {{"summary", "new"}}}}),
            (json{{"scope", "ephemeral"}, {"success", true}}));
  // Reading the store directly proves that the new summary was saved and not merely acknowledged.
  EXPECT_EQ(state->ephemeral->drain_for_intent("i1")->decisions.at(0).summary, "new");
  // No captured decision has the id d1, so it is taken for a synced one, which cannot be updated.
  const json synced = ok_data("edit", {{"repoOrigin", kDecisionOrigin}, {"intentId", "i1"}, {"decisionId", "d1"}, {"action", "update"}});
  EXPECT_EQ(synced["success"], false);
  EXPECT_TRUE(synced["error"].get<std::string>().starts_with("Cannot update synced decisions"));
  // Action names are case-sensitive: "Delete" is unknown, "delete" works.
  EXPECT_EQ(ok_data("edit", {{"repoOrigin", kDecisionOrigin}, {"intentId", "i1"}, {"decisionId", "d1"}, {"action", "Delete"}}),
            (json{{"error", "Unknown edit action: Delete"}, {"success", false}}));
  cloud.on("DELETE", "/v2/decisions/d%2F1", kit::Reply::json(200, json::object()));
  EXPECT_EQ(ok_data("edit", {{"repoOrigin", kDecisionOrigin}, {"intentId", "x"}, {"decisionId", "d/1"}, {"action", "delete"}}),
            (json{{"success", true}}));
  EXPECT_EQ(cloud.requests_for("DELETE", "/v2/decisions/d%2F1").at(0).target,
            "/v2/decisions/d%2F1?origin=github.com%3Ateam%2Fapp");
  cloud.on("DELETE", "/v2/decisions/d9", kit::Reply::json(403, {{"message", "not yours"}}));
  EXPECT_TRUE(ok_data("edit", {{"repoOrigin", kDecisionOrigin}, {"intentId", "x"}, {"decisionId", "d9"}, {"action", "delete"}})["error"]
                  .get<std::string>()
                  .starts_with("API DELETE failed: "));
  EXPECT_EQ(err("edit", {{"repoOrigin", kDecisionOrigin}, {"decisionId", "d9"}, {"action", "delete"}}),
            "missing field `intentId`");

  EXPECT_EQ(err("rename", json::object()), "Unknown decision action: rename");

  // Signed out: the record is refused before anything is sent.
  state->api->clear_auth();
  // The count is taken before the refused request and compared afterwards, since earlier steps
  // have already sent syncs.
  const auto syncs = cloud.requests_for("POST", "/v2/decisions/sync").size();
  EXPECT_EQ(ok_data("record", {{"repoOrigin", kDecisionOrigin}, {"intentId", "i"}, {"type", "t"}, {"summary", "s"}, {"rationale", "r"}}),
            (json{{"error", "Not authenticated"}, {"recorded", false}}));
  EXPECT_EQ(cloud.requests_for("POST", "/v2/decisions/sync").size(), syncs);
}

TEST_F(DecisionsOverSocket, ConstraintsAndConflictChecks) {
  // Without a repository path there is no file to read, so the built-in list is returned.
  const json defaults = ok_data("constraints", {{"repoOrigin", kDecisionOrigin}});
  EXPECT_EQ(defaults["count"], 6);
  EXPECT_EQ(defaults["usingDefaults"], true);
  EXPECT_EQ(defaults["constraints"][0]["id"], "zero-knowledge");

  // A second-level heading gives the category and a third-level one the id. The two text lines
  // below are joined with a space, and the "How to Use" section adds no constraint.
  repo.write("docs/CONSTRAINTS.md", "# Rules\n## Data\n### no-plaintext\nNever store\nplain text.\n## How to Use\nx\n");
  const json from_file = ok_data("constraints", {{"repoOrigin", kDecisionOrigin}, {"repoPath", repo.path().string()}});
  EXPECT_EQ(from_file, (json{{"constraints", {{{"category", "Data"}, {"description", "Never store plain text."},
                                               {"id", "no-plaintext"}}}},
                             {"count", 1},
                             {"usingDefaults", false}}));
  EXPECT_EQ(err("constraints", {{"repoPath", "/x"}}), "missing field `repoOrigin`");

  // An empty intent id is refused inside the data, while a missing repoOrigin, at the end of this
  // test, is an "err".
  EXPECT_EQ(ok_data("detect-conflicts", {{"repoOrigin", kDecisionOrigin}, {"intentId", ""}}),
            (json{{"conflicts", json::array()}, {"count", 0}, {"error", "Intent ID required"}, {"success", false}}));
  cloud.on("POST", "/v2/intents/conflicts", kit::Reply::json(200, json::array({1, 2})));
  // The cloud's body is handed on as it is, even when it is a bare list.
  EXPECT_EQ(ok_data("detect-conflicts", {{"repoOrigin", kDecisionOrigin}, {"intentId", "i1"}, {"minScore", 1}}), json::array({1, 2}));
  // The raw text is searched because parsed JSON numbers 1 and 1.0 compare equal, which would hide
  // whether the score was sent as a floating-point number.
  const std::string sent = cloud.requests_for("POST", "/v2/intents/conflicts").at(0).body;
  EXPECT_NE(sent.find("\"minScore\":1.0"), std::string::npos) << sent;
  // A null score is left out of the request, not sent as null.
  ok_data("detect-conflicts", {{"repoOrigin", kDecisionOrigin}, {"intentId", "i1"}, {"minScore", nullptr}});
  EXPECT_FALSE(cloud.requests_for("POST", "/v2/intents/conflicts").at(1).json().contains("minScore"));
  cloud.on("POST", "/v2/intents/conflicts", kit::Reply::json(500, {{"message", "down"}}));
  // Unlike a failed listing or record, a cloud failure here does come back as "err".
  EXPECT_TRUE(err("detect-conflicts", {{"repoOrigin", kDecisionOrigin}, {"intentId", "i1"}}).starts_with("API request failed"));
  EXPECT_EQ(err("detect-conflicts", {{"intentId", "i1"}}), "missing field `repoOrigin`");
}

// Follows one decision from captured lines through the model into the bucket, then through the
// sweeper to the cloud. Each of the two stages first gets an unusable model reply and must lose
// nothing by it.
TEST_F(DecisionsOverSocket, TriggeredExtractionFillsTheBucketAndTheSweeperDistilsIt) {
  // The trigger names only a session and a folder; the intent "i1" in its reply comes from this
  // active slot.
  ASSERT_TRUE(state->intents
                  ->set_active(quorrel::services::intents::intent_types::SlotKey::canonical(kDecisionOrigin, "w1"), "i1", bridge.qa)
                  .ok());
  // With no debounce the scheduled run starts without a delay that the test would have to wait
  // out.
  state->extractor->set_debounce(0ms);
  const auto dir = quorrel::services::capture_thoughts::capture_dir();
  std::filesystem::create_directories(dir);
  // The file carries the session id in its name. The temporary stream closes at the end of this
  // statement, so both lines are on disk before the trigger.
  std::ofstream(dir / "session-s1.jsonl") << json{{"uuid", "u1"}, {"content", std::string(150, 'a')}}.dump() << "\n"
                                          << json{{"uuid", "u2"}, {"content", std::string(150, 'b')}}.dump() << "\n";
  const std::string valid = pipeline_test::decisions_reply(
      {{{"type", "dependency"}, {"summary", "Use sqlite"}, {"rationale", "one file, no server"}}});
  // The replies are used in order: the first two by the extraction runs, the last two by the
  // sweeper. An extra model call anywhere would shift the rest.
  provider.on("POST", "/v1/messages",
              std::vector<kit::Reply>{pipeline_test::model_reply("no idea"), pipeline_test::model_reply(valid),
                                      pipeline_test::model_reply("```\nstill thinking\n```"),
                                      pipeline_test::model_reply(valid)});

  // Both spellings stand for the same field, so sending the two together is a duplicate even when
  // the values agree.
  EXPECT_EQ(err("trigger", {{"sessionId", "s1"}, {"session_id", "s1"}, {"cwd", "/"}}, "extractor"),
            "duplicate field `session_id`");
  EXPECT_EQ(err("trigger", {{"sessionId", "s1"}}, "extractor"), "missing field `cwd`");
  EXPECT_EQ(err("run", json::object(), "extractor"), "Unknown extractor action: run");

  // The folder is a subfolder of the repository, yet the reply must still name the repository's
  // origin.
  const json trigger = {{"sessionId", "s1"}, {"cwd", (repo.path() / "src").string()}};
  EXPECT_EQ(ok_data("trigger", trigger, "extractor"),
            (json{{"intent_id", "i1"}, {"origin", kDecisionOrigin}, {"outcome", "scheduled"}}));
  // The garbage reply leaves the lines unread; the next trigger reads them again.
  ASSERT_TRUE(kit::eventually([&] { return provider.requests().size() == 1; }));
  // A request seen by the provider does not mean its reply has been handled, so the generation is
  // awaited too before the line count is read.
  ASSERT_TRUE(kit::eventually([&] { return state->extractor->table()->generation({"i1", "s1"}) == 1; }));
  EXPECT_EQ(state->extractor->table()->processed_lines({"i1", "s1"}), 0u);
  ok_data("trigger", trigger, "extractor");
  ASSERT_TRUE(kit::eventually([&] { return !state->ephemeral->snapshot().empty(); }));
  EXPECT_EQ(state->ephemeral->snapshot().at(0).decision_count, 1u);

  // The sweeper's finalisation distils the bucket: a garbage reply keeps it, a valid one syncs it.
  cloud.on("GET", "/v2/intents/i1", kit::Reply::json(200, {{"intent", {{"title", "Storage"}, {"status", "active"}}}}));
  cloud.on("POST", "/v2/decisions/check-conflicts", kit::Reply::json(200, {{"conflicts", json::array()}}));
  cloud.on("POST", "/v2/decisions/sync", kit::Reply::json(200, {{"success", true}}));
  // The checks follow without any waiting, so this call has to finish its work before it returns.
  // Its reply is a fenced block without decisions: the bucket stays and nothing is synced, which
  // lets the next call try again.
  state->sweeper->auto_finalize("i1", kDecisionOrigin);
  EXPECT_EQ(state->ephemeral->snapshot().size(), 1u);
  EXPECT_TRUE(cloud.requests_for("POST", "/v2/decisions/sync").empty());
  state->sweeper->auto_finalize("i1", kDecisionOrigin);
  EXPECT_TRUE(state->ephemeral->snapshot().empty());
  const json body = cloud.requests_for("POST", "/v2/decisions/sync").at(0).json();
  EXPECT_EQ(body["decisions"][0]["summary"], "Use sqlite");
  // The model named no source thoughts, and the field is still sent, as an empty list.
  EXPECT_EQ(body["decisions"][0]["sourceThoughtIds"], json::array());
  EXPECT_TRUE(body["workspaceId"].is_string());
}

}  // namespace
