// Every engine binding against a cloud that fails: the reply's shape is the one the action
// declares, with the declared keys of its failure data and the failure's kind; actions that
// never ask the cloud answer as they always do.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/channels.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"
#include "support/broadcast.hpp"
#include "support/utf8.hpp"

namespace {

using nlohmann::json;
using quorrel::state::Failure;
using quorrel::state::FailureShape;
using quorrel::state::QuorrelState;

constexpr const char* kOrigin = "github.com:team/app";

class FailingCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    env.set("VELK_ANTHROPIC_URL", cloud.url() + "/anthropic");
    env.set("VELK_OPENROUTER_URL", cloud.url() + "/openrouter");
    cloud.set_default(500, R"({"error":"the cloud is down"})");
    repo.write("src/app.rs", "fn a() {}\n");
    repo.commit("first");
    repo.add_remote("origin", "git@github.com:team/app.git");
    state = engine_socket::signed_in_engine(repo.path(), kOrigin);
    ASSERT_NE(state, nullptr);
  }

  // What a request of most actions needs: records ignore the keys they do not read.
  json common_data() const {
    const std::string root = support::utf8::lossy(repo.path().native());
    return json{{"repoOrigin", kOrigin},
                {"origin", kOrigin},
                {"intentId", "i1"},
                {"id", "i1"},
                {"decisionId", "d1"},
                {"proposedDecisionId", "d2"},
                {"filePath", "src/app.rs"},
                {"fpath", root + "/src/app.rs"},
                {"folder", root},
                {"cwd", root},
                {"repoPath", root},
                {"projectRoot", root},
                {"root", root},
                {"branch", "main"},
                {"sha", "0123456789abcdef0123456789abcdef01234567"},
                {"sessionId", "s1"},
                {"aid", "agent-1"},
                {"peerUid", "u1"},
                {"query", "checkout"},
                {"title", "t"},
                {"name", "n"},
                {"summary", "s"},
                {"rationale", "r"},
                {"type", "fork"},
                {"action", "delete"},
                {"status", "completed"},
                {"message", "hi"},
                {"markdown", "m"},
                {"boardId", "b1"},
                {"groupId", "default"},
                {"requestId", "r1"},
                {"answer", "a"},
                {"startLine", 1},
                {"endLine", 1},
                {"overlaps", json::array()},
                {"stories", json::array()},
                {"transcriptPath", root + "/transcript.jsonl"},
                {"scope", {{"type", "file"}, {"paths", json::array()}}},
                {"updates", json::object()},
                {"provider", "anthropic"},
                {"quv", "vscode-1"}};
  }

  json request(const std::string& domain, const std::string& action, const json& data) {
    const json envelope = {{"domain", domain}, {"action", action}, {"_msgId", 1}, {"data", data}};
    auto reply = state->handle_message(envelope.dump());
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() ? json::parse(reply.value()) : json();
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  kit::GitRepo repo;
  std::shared_ptr<QuorrelState> state;
};

// How an action meets the failing cloud.
enum class Reach {
  Cloud,    // asks it and fails, in its declared shape with the kind "broken"
  Partial,  // still answers, saying what it could not get (or falling back on what it has)
  Local,    // never asks it
};

struct Expect {
  Reach reach;
  json answer = json::object();  // Partial, Local: members the reply data has (or its `err`)
  json data = json::object();    // request data beside the common keys
  // Local: the cloud path that a pipeline the answer starts asks on its own, once it runs.
  std::string started_asks;
};

Expect cloud(json data = json::object()) { return {Reach::Cloud, json::object(), std::move(data), {}}; }
Expect partial(json answer, json data = json::object()) {
  return {Reach::Partial, std::move(answer), std::move(data), {}};
}
Expect local(json answer, json data = json::object()) { return {Reach::Local, std::move(answer), std::move(data), {}}; }
Expect starts_pipeline(json answer, std::string asks) {
  return {Reach::Local, std::move(answer), json::object(), std::move(asks)};
}

// Every binding, by "domain action" ("domain " for a domain-wide answer).
const std::map<std::string, Expect>& expected() {
  const json ok = {{"success", true}};
  const json none = json::object();
  static const std::map<std::string, Expect> table = {
      {"arbiter apply", local({{"outcomes", json::array()}, {"suggestOnly", true}})},
      {"arbiter resolve", local({{"verdicts", json::array()}, {"suggestOnly", true}})},
      {"ast get-enclosing-symbol", local({{"language", "Rust"}})},
      {"auth info", local({{"authenticated", true}})},
      {"auth login", cloud({{"email", "ana@example.com"}, {"password", "pw"}})},
      {"auth logout", partial({{"message", "Logout successful"}, {"success", true}})},
      {"branch select", local({{"origin", kOrigin}})},
      {"capture-thoughts capture", local({{"err", "read transcript " + std::string("<root>/transcript.jsonl")}})},
      {"claude-code answer-question", local({{"error", "No active Claude Code session"}, {"success", false}})},
      {"claude-code get-session", local({{"isActive", false}, {"success", true}})},
      {"claude-code project-context", local({{"hasActiveIntent", false}, {"success", true}})},
      {"claude-code send-message", local({{"error", "No active Claude Code session"}, {"success", false}})},
      {"claude-code start-session",
       local({{"error", "Failed to spawn claude CLI. Is it installed and in PATH?"}, {"success", false}})},
      {"claude-code stop-session", local(ok)},
      {"code ", local({{"status", "not_implemented"}})},
      {"code active-path", local({{"skipped", true}})},
      {"code add", local({{"project", {{"branch", nullptr}, {"branches", json::array()}, {"id", "p1"}, {"name", "App"},
                                       {"origin", kOrigin}, {"root", "<root>"}}}})},
      {"code branch:select", local({{"origin", kOrigin}})},
      {"code diff-peer", local({{"error", "missing field `peer`"}})},
      {"code file-saved", local({{"error", "missing field `doc`"}})},
      {"code get-tmp-dir", local(none)},
      {"code graph", cloud()},
      {"code open-peer-file", local({{"exists", true}})},
      {"code peer:select", local({{"_broadcast_to_tovik", true}})},
      {"code read-file", local({{"contents", "fn a() {}\n"}})},
      {"context apply", local({{"err", "missing field `selections`"}})},
      {"context open-rel", local({{"status", "ok"}})},
      {"context select-lines",
       local({{"assigned", false}, {"error", "Missing line number"}, {"filePath", "<root>/src/app.rs"},
              {"intentIds", json::array()}})},
      {"decision by-file", cloud()},
      {"decision constraints", local({{"usingDefaults", true}})},
      {"decision detail", cloud()},
      {"decision detect-conflicts", cloud()},
      {"decision edit", cloud()},
      {"decision list", cloud()},
      {"decision project-list", cloud()},
      {"decision record", cloud()},
      {"evolutionTrack count", cloud()},
      {"evolutionTrack extend", cloud()},
      {"evolutionTrack get", cloud()},
      {"evolutionTrack list", cloud()},
      {"evolutionTrack rebuild", cloud()},
      {"extractor trigger", local({{"outcome", "skipped_no_intent"}})},
      {"feature count", cloud()},
      {"feature create", cloud()},
      {"feature delete", cloud()},
      {"feature extend", cloud()},
      {"feature get", cloud()},
      {"feature list", cloud()},
      {"feature merge", cloud()},
      {"feature mutations", cloud()},
      {"feature patch", cloud()},
      {"feature rebuild", cloud()},
      {"feature split", cloud()},
      {"feature update", cloud()},
      {"inference estimate", cloud()},
      {"inference evolve", starts_pipeline({{"started", true}}, "/v2/prompts")},
      {"inference run", cloud()},
      {"inference test-persist", cloud()},
      {"intent claimed-by-commit", cloud()},
      {"intent clear-active", local({{"previousActiveId", nullptr}, {"success", true}})},
      {"intent commit", local({{"err", "missing field `files`"}})},
      {"intent complete", partial({{"queued", true}, {"success", true}}, {{"status", "done"}})},
      {"intent create", cloud()},
      {"intent delete", cloud()},
      {"intent dismiss-decision-conflict", local({{"removed", false}, {"success", true}})},
      {"intent get", cloud()},
      {"intent get-active", partial({{"activeIntents", json::array()}, {"activeIntentsErrorKind", "broken"}})},
      {"intent get-active-multi", cloud()},
      {"intent get-auto-commit", cloud()},
      {"intent get-blocks", cloud()},
      {"intent get-diff-display", local({{"count", 0}, {"success", true}})},
      {"intent get-llm-provider", cloud()},
      {"intent list", cloud()},
      {"intent list-decision-conflicts", local({{"conflicts", json::array()}, {"success", true}})},
      {"intent list-paginated", cloud()},
      {"intent list-parked-decisions", local({{"conflicts", json::array()}, {"success", true}})},
      {"intent refresh", local(ok)},
      {"intent resolve-parked-decision", local({{"err", "missing field `disposition`"}})},
      {"intent set-active", partial({{"success", true}, {"synced", false}})},
      {"intent set-auto-commit", cloud()},
      {"intent set-llm-provider", cloud()},
      {"intent suggest", local({{"error", "Suggest not yet implemented in API-direct mode"}, {"success", false}})},
      {"intent takeover", cloud()},
      {"intent update", cloud()},
      {"intent-block ",
       local({{"error", "intent-block:no-such-action removed. Block data is now served from the API via intent "
                        "endpoints."},
              {"success", false}})},
      {"intent-block get-diff-display", local({{"count", 0}, {"success", true}})},
      {"intent-block get-for-file", cloud()},
      {"intent-block get-for-lines", cloud()},
      {"pinboard gen-subject", local({{"err", "pinboard board not found: b1"}})},
      {"pinboard list", local({{"count", 0}})},
      {"pinboard list-stopped-answers", local({{"count", 0}})},
      {"pinboard pin", local({{"err", "missing field `agent`"}})},
      {"pinboard rename", local({{"err", "missing field `subject`"}})},
      {"pinboard set-dim", local({{"err", "missing field `nodeId`"}})},
      {"pinboard set-done", local({{"err", "missing field `nodeId`"}})},
      {"pinboard unpin", local({{"boardId", "b1"}, {"removed", false}})},
      {"pre-edit-check evaluate", partial({{"degraded", true}})},
      {"pre-edit-check resolution-context", partial({{"decisions", json::array()}})},
      {"project-group assign", local({{"currentGroupId", "default"}})},
      {"project-group create", local({{"createdId", "n"}})},
      {"project-group delete", local({{"currentGroupId", "default"}})},
      {"project-group list", local({{"currentGroupId", "default"}})},
      {"project-group rename", local({{"currentGroupId", "default"}})},
      {"project-group set-current", local({{"currentGroupId", "default"}})},
      {"recent list", local(none)},
      {"recent remove", local(ok)},
      {"recent select", local({{"id", "p1"}})},
      {"repo ", local({{"status", "not_implemented"}})},
      {"repo activate-by-origin", local({{"status", "already_registered"}, {"success", true}})},
      {"repo get-origin", local({{"origin", kOrigin}})},
      {"repo list-files", local({{"count", 1}})},
      {"repo list-locks", cloud()},
      {"repo list-locks-multi",
       partial({{"error", "Failed to list locks for: " + std::string(kOrigin)}, {"errorKind", "broken"},
                {"locks", json::array()}})},
      {"repo read-file", local({{"contents", "fn a() {}\n"}})},
      {"search context", cloud()},
      {"search workspace", partial({{"success", true}})},
      {"session list-referenced", local({{"count", 0}, {"success", true}})},
      {"session referenced-entities", local({{"recorded", 0}, {"success", true}})},
      {"session remove-referenced", local({{"removed", false}, {"success", true}})},
      {"settings-hook install", local({{"installed", true}})},
      {"settings-hook status", local({{"installed", true}})},
      {"stop-collision check", local({{"degraded", true}})},
      {"stop-collision get-mode", local({{"mode", "advisory"}})},
      {"stop-collision set-mode", local({{"mode", "advisory"}})},
      {"sync ", local({{"status", "not_implemented"}})},
      {"telemetry acted_on", local(ok)},
      {"telemetry record", local(ok)},
      {"telemetry turn_end", local(ok)},
      {"usage get", local({{"costUSD", 0.0}})},
      {"user get-ai-config", local({{"hasAnthropicKey", true}})},
      {"user get-feature-extend-mode", partial({{"mode", "manual"}})},
      {"user get-language", local({{"language", "en"}})},
      {"user get-orchestration-scope", partial({{"scope", "all"}})},
      {"user info", local({{"authenticated", true}})},
      {"user set-ai-override", local(ok, {{"task", "feature"}})},
      {"user set-ai-provider", local({{"provider", "anthropic"}, {"success", true}})},
      {"user set-api-key", local(ok, {{"apiKey", "sk-other"}})},
      {"user set-feature-extend-mode", local(ok, {{"mode", "manual"}})},
      {"user set-language", local(none, {{"language", "en"}})},
      {"user set-orchestration-scope", local(none, {{"scope", "all"}})},
      {"user test-api-key", partial({{"ok", false}})},
  };
  return table;
}

// `<root>` in an expected text stands for the repository's folder.
json with_root(const json& value, const std::string& root) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    if (auto at = text.find("<root>"); at != std::string::npos) text.replace(at, 6, root);
    return text;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  for (const auto& [key, member] : value.items()) out[key] = with_root(member, root);
  return out;
}

// The member, or null when it is absent.
json member(const json& object, const std::string& key) {
  return object.is_object() && object.contains(key) ? object.at(key) : json();
}

// The reply of a failure in its declared shape, with the kind "broken".
void expect_declared_failure(const FailureShape& shape, const json& reply) {
  if (shape.failure == Failure::Err) {
    ASSERT_TRUE(reply.contains("err")) << reply.dump();
    EXPECT_EQ(reply.value("errKind", ""), "broken") << reply.dump();
    return;
  }
  ASSERT_FALSE(reply.contains("err")) << reply.dump();
  const json data = member(reply, "data");
  if (shape.failure == Failure::Text) {
    EXPECT_TRUE(data.is_string()) << reply.dump();
    return;
  }
  ASSERT_TRUE(data.is_object()) << reply.dump();
  EXPECT_TRUE(member(data, "error").is_string()) << reply.dump();
  EXPECT_EQ(data.value("errorKind", ""), "broken") << reply.dump();
  for (const auto& [key, value] : shape.keys.items()) {
    EXPECT_EQ(member(data, key), value) << key << ": " << reply.dump();
  }
  if (!shape.derived.empty()) {
    EXPECT_TRUE(data.contains(shape.derived)) << shape.derived << ": " << reply.dump();
  }
  if (shape.failure == Failure::Unsuccessful) {
    EXPECT_EQ(member(data, "success"), false) << reply.dump();
  }
  std::size_t members = shape.keys.size() + 2 + (shape.derived.empty() ? 0 : 1);
  if (shape.failure == Failure::Unsuccessful) ++members;
  EXPECT_EQ(data.size(), members) << "no other members: " << reply.dump();
}

// Waits for a pipeline's last report: its failure or its end.
bool pipeline_ended(support::Broadcast<quorrel::channels::InferenceProgressUpdate>::Receiver& progress) {
  for (;;) {
    auto got = progress.recv_for(kit::kPatience);
    if (got.is(support::RecvError::lagged)) continue;
    if (!got) return false;
    const std::string phase = got.value->json.value("phase", "");
    if (phase == "error" || phase == "complete") return true;
  }
}

TEST_F(FailingCloud, EveryActionAnswersInItsDeclaredShape) {
  const std::string root = support::utf8::lossy(repo.path().native());
  const auto binder = quorrel::state::engine_domains();
  std::set<std::string> seen;
  for (const auto& [domain, actions] : binder.bindings()) {
    for (const auto& action : actions) {
      const std::string name = domain + " " + action;
      SCOPED_TRACE(name);
      seen.insert(name);
      auto found = expected().find(name);
      ASSERT_NE(found, expected().end()) << "a binding the table does not know";
      const Expect& expect = found->second;

      json data = common_data();
      for (const auto& [key, value] : expect.data.items()) data[key] = value;
      // A sign-out among the actions must not leave the rest signed out.
      state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
      ASSERT_TRUE(state->api->save_anthropic_api_key("sk-test").ok());
      auto progress = state->inference_progress_tx.subscribe();
      const std::size_t before = cloud.requests().size();
      const json reply = request(domain, action.empty() ? "no-such-action" : action, data);
      // A started pipeline may ask the cloud before the reply is even read: its end is waited
      // for, so that its call lands in this action's count, where it is not the answer's.
      if (!expect.started_asks.empty()) {
        EXPECT_TRUE(pipeline_ended(progress)) << reply.dump();
      }
      // Telemetry goes out on a sender of its own, whenever it gets to it: the forward of one
      // action may land while the next is answered, and no answer waits for it.
      const auto now = cloud.requests();
      const bool asked = std::any_of(now.begin() + static_cast<std::ptrdiff_t>(std::min(before, now.size())), now.end(),
                                     [&](const kit::Request& r) {
                                       return r.path.find("/telemetry/") == std::string::npos &&
                                              (expect.started_asks.empty() || r.path != expect.started_asks);
                                     });

      if (expect.reach != Reach::Partial) {
        EXPECT_EQ(asked, expect.reach == Reach::Cloud) << reply.dump();
      }
      if (expect.reach == Reach::Cloud) {
        const FailureShape* shape = binder.failure_shape(domain, action);
        ASSERT_NE(shape, nullptr);
        expect_declared_failure(*shape, reply);
        continue;
      }
      const json answer = with_root(expect.answer, root);
      if (answer.contains("err")) {
        EXPECT_EQ(reply.value("err", ""), answer["err"]) << reply.dump();
        continue;
      }
      ASSERT_FALSE(reply.contains("err")) << reply.dump();
      for (const auto& [key, value] : answer.items()) {
        EXPECT_EQ(member(member(reply, "data"), key), value) << key << ": " << reply.dump();
      }
    }
  }
  for (const auto& [name, expect] : expected()) EXPECT_TRUE(seen.count(name)) << name << " is no longer bound";
}

// Requests the engine refuses before asking anyone answer as they always did, now that the
// binder builds them: byte for byte the same data.
TEST_F(FailingCloud, LocalRefusalsKeepTheirReplies) {
  struct Case {
    std::string domain, action;
    json data;
    json reply;
  };
  const Case cases[] = {
      {"decision", "detect-conflicts", {{"repoOrigin", kOrigin}, {"intentId", ""}},
       {{"conflicts", json::array()}, {"count", 0}, {"error", "Intent ID required"}, {"success", false}}},
      {"session", "referenced-entities", {{"repoOrigin", kOrigin}, {"sessionId", ""}},
       {{"error", "sessionId is required"}, {"success", false}}},
      {"intent", "commit", {{"repoOrigin", kOrigin}, {"message", "m"}, {"files", {"../outside"}}},
       {{"error", "Commit failed: Path outside the repository: ../outside"}, {"success", false}}},
      {"intent", "commit", {{"repoOrigin", "github.com:team/other"}, {"message", "m"}, {"files", {"a"}}},
       {{"error", "Project not found"}, {"success", false}}},
      {"intent", "complete", {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"status", "finished"}},
       {{"error", "Unknown completion status: finished"}, {"success", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.action + " " + c.data.dump());
    const json reply = request(c.domain, c.action, c.data);
    ASSERT_FALSE(reply.contains("err")) << reply.dump();
    EXPECT_EQ(member(reply, "data").dump(), c.reply.dump());
  }
  // A request without an origin is the caller's fault, answered as `err` as before.
  const json reply = request("session", "referenced-entities", {{"repoOrigin", ""}, {"sessionId", "s1"}});
  EXPECT_EQ(reply.value("err", ""), "repoOrigin is required") << reply.dump();
}

}  // namespace
