// The replies the page reads, as the core gives them: every request the page sends is sent to a
// real engine, with a cloud that answers and with one that fails, and the keys of each reply's
// data are recorded. The page's unit tests check every reply their fake core gives against that
// record (frontend/tests/unit/core-replies.json), so none can fake a shape the core never sends;
// this test keeps the record true to the core. VELK_RECORD_REPLIES=1 writes it anew, and
// VELK_SHOW_REPLIES=1 prints every reply.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/signing_key.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/intents/cloud.hpp"
#include "quorrel/services/intents/intent.hpp"
#include "quorrel/state.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace page_replies {

using nlohmann::json;

constexpr const char* kOrigin = "github.com:team/app";
// A member only the cloud's answer holds: a reply that carries it passes that answer on.
constexpr const char* kPassedOn = "passedOnFromTheCloud";
// In the record: the action's reply is the cloud's answer, whatever members that holds.
constexpr const char* kAnyCloudMember = "*";
// In a request's data: the id of the group the page created before, of the board it pinned
// and of that board's first node.
constexpr const char* kCreated = "<created group>";
// Like kCreated, this text stands in for an id that exists only once an earlier reply has given
// it. record_all swaps it then; if no such reply came, the text itself is sent as the id and the
// reply is recorded all the same.
constexpr const char* kPinned = "<pinned board>";
constexpr const char* kFirstNode = "<first node>";

// The record, in the source tree: VELK_SOURCE_DIR, else the folder above the test program's
// build folder.
std::filesystem::path record_path() {
  std::filesystem::path root;
  // A variable that is set but empty counts as unset; otherwise the path would become relative to
  // the working folder.
  if (const char* dir = std::getenv("VELK_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    root = dir;
  } else {
    // /proc/self/exe is Linux's link to the running program: for /src/build/tests the first parent
    // is /src/build and the second /src. A program placed one folder deeper would need
    // VELK_SOURCE_DIR. read_symlink throws if the link can't be read.
    root = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  }
  return root / "frontend" / "tests" / "unit" / "core-replies.json";
}

// A cloud record of each kind the page's requests read, complete enough for the core's readers.
json intent_record(const std::string& id, const std::string& status) {
  // The id stands under two keys, and so does the origin, so a reader of either spelling finds it.
  // The values are fixed, times included, so each call with the same arguments builds an equal
  // record.
  return {{"id", id},
          {"_id", id},
          {"title", "Cache the parser"},
          {"description", "d"},
          {"status", status},
          {"templateType", "feature"},
          {"origin", kOrigin},
          {"repoOrigin", kOrigin},
          {"createdAt", "2026-12-01T10:00:00Z"},
          {"updatedAt", "2026-12-01T10:00:00Z"},
          {"workspaceId", "w1"},
          {"author", "ana"},
          {"createdBy", "ana"}};
}

json decision_record() {
  // A braced list with one string, such as {"i1"}, becomes the JSON array ["i1"]. The id "d1" is
  // the one that the decision requests in page_requests ask for, and "i1" is the id of the first
  // intent record.
  return {{"decisionId", "d1"},  {"id", "d1"},           {"_id", "d1"},       {"decisionType", "tradeoff"},
          {"type", "tradeoff"},  {"summary", "Use a map"}, {"rationale", "r"}, {"intentIds", {"i1"}},
          {"origin", kOrigin},   {"createdAt", "2026-12-01T10:00:00Z"}};
}

json feature_record() {
  // The id "f1" matches the one that the feature patch, merge, split, delete and mutations
  // requests name.
  return {{"id", "f1"},          {"_id", "f1"},      {"title", "Upload"},     {"description", "d"},
          {"level", "feature"},  {"status", "active"}, {"createdBy", "auto"}, {"intentIds", {"i1"}},
          {"origin", kOrigin},   {"createdAt", "2026-12-01T10:00:00Z"},        {"updatedAt", "2026-12-01T10:00:00Z"}};
}

json track_record() {
  // An empty list has to be spelled json::array(), since empty braces don't make an array in this
  // JSON library.
  return {{"id", "t1"}, {"_id", "t1"}, {"title", "Sync"}, {"summary", "s"}, {"status", "active"},
          {"steps", json::array()}, {"origin", kOrigin}, {"createdAt", "2026-12-01T10:00:00Z"},
          {"updatedAt", "2026-12-01T10:00:00Z"}};
}

// One answer for every call of a cloud that works: each list and record the page's requests
// lead the core to read.
json answering_body() {
  // These keys serve twice: as the cloud's answer, and in record_all as the list of members to
  // leave out of a reply that passes this answer on. A key added here is therefore no longer
  // recorded by name for such replies, even where the core sets it itself.
  return {{kPassedOn, true},
          {"success", true},
          {"intent", intent_record("i1", "active")},
          {"intents", {intent_record("i1", "active"), intent_record("i2", "done")}},
          {"totalCount", 2},
          {"total", 2},
          {"count", 2},
          {"hasMore", false},
          {"decision", decision_record()},
          {"decisions", {decision_record()}},
          {"feature", feature_record()},
          {"features", {feature_record()}},
          {"mutations", json::array()},
          {"track", track_record()},
          {"tracks", {track_record()}},
          {"blocks", json::array()},
          {"locks", json::array()},
          {"results", json::array()},
          {"projects", json::array()},
          {"activeIntents", {intent_record("i1", "active")}},
          {"provider", "cloud"},
          {"enabled", true},
          {"scope", "all"},
          {"mode", "manual"},
          {"language", "en"}};
}

// One message to the engine. Domain and action, joined as in "feature/list", also name the entry
// in the record, so two requests with the same pair add their keys to one entry.
struct PageRequest {
  std::string domain;
  std::string action;
  json data;
};

// Every request the page sends (frontend/src/bridge/catalogue.ts), with data as the page
// sends it.
std::vector<PageRequest> page_requests(const std::string& root) {
  const json group = {{"groupId", "default"}};
  // The order matters, because one engine gets the whole list in turn: "create" must come before
  // the rename and delete that use its id, and "pin" before the board requests, with "unpin" last
  // among them. A new request that uses a placeholder belongs after the one that yields the id.
  return {
      {"auth", "info", json::object()},
      {"user", "set-language", {{"language", "en"}}},
      {"user", "get-orchestration-scope", json::object()},
      {"user", "set-orchestration-scope", {{"scope", "all"}}},
      {"user", "get-ai-config", json::object()},
      {"user", "set-ai-provider", {{"provider", "anthropic"}}},
      {"user", "set-api-key", {{"provider", "anthropic"}, {"apiKey", "sk-other"}}},
      {"user", "get-feature-extend-mode", json::object()},
      {"user", "set-feature-extend-mode", {{"mode", "debounced"}, {"intervalDays", 7}}},
      {"usage", "get", json::object()},
      {"project-group", "list", json::object()},
      {"project-group", "create", {{"name", "Team"}}},
      {"project-group", "rename", {{"id", kCreated}, {"name", "Team"}}},
      {"project-group", "assign", {{"root", root}, {"groupId", "default"}}},
      {"project-group", "set-current", group},
      {"project-group", "delete", {{"id", kCreated}}},
      {"recent", "list", json::object()},
      {"recent", "select", {{"root", root}}},
      {"recent", "remove", {{"root", "/nowhere"}}},
      {"code", "add", {{"folder", root}}},
      {"code", "peer:select", {{"uid", "u1"}, {"name", "Bo"}, {"origin", kOrigin}}},
      {"code", "branch:select", {{"branch", "main"}, {"quv", "0"}, {"root", root}, {"origin", kOrigin}}},
      {"code", "open-peer-file", {{"filePath", root + "/src/app.rs"}}},
      {"repo", "list-locks", {{"origin", kOrigin}}},
      {"repo", "list-locks-multi", group},
      {"session", "list-referenced", {{"repoOrigin", kOrigin}}},
      {"session", "remove-referenced", {{"repoOrigin", kOrigin}, {"aid", "agent-1"}}},
      {"search", "workspace", {{"query", "parser"}, {"origin", kOrigin}}},
      {"settings-hook", "status", json::object()},
      {"settings-hook", "install", json::object()},
      {"stop-collision", "get-mode", {{"repoOrigin", kOrigin}}},
      {"stop-collision", "set-mode", {{"repoOrigin", kOrigin}, {"mode", "advisory"}}},
      {"decision", "list", {{"repoOrigin", kOrigin}, {"intentId", "i1"}}},
      {"decision", "detail", {{"repoOrigin", kOrigin}, {"decisionId", "d1"}}},
      {"intent", "list", {{"repoOrigin", kOrigin}}},
      {"intent", "refresh", {{"repoOrigin", kOrigin}, {"clearLocal", false}}},
      {"intent", "list-paginated", {{"repoOrigin", kOrigin}, {"status", "active"}, {"limit", 100}, {"offset", 0}}},
      {"intent", "get-active", {{"repoOrigin", kOrigin}}},
      {"intent", "get-active-multi", group},
      {"intent", "get", {{"id", "i1"}, {"repoOrigin", kOrigin}}},
      {"intent", "get-blocks", {{"intentId", "i1"}, {"repoOrigin", kOrigin}}},
      {"intent", "list-decision-conflicts", {{"repoOrigin", kOrigin}}},
      {"intent", "dismiss-decision-conflict", {{"repoOrigin", kOrigin}, {"intentId", "i1"}}},
      {"intent", "resolve-parked-decision",
       {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"proposedDecisionId", "p1"}, {"disposition", "reject"},
        {"existingDecisionId", "d1"}}},
      {"intent-block", "get-diff-display", {{"repoOrigin", kOrigin}, {"depth", 1}}},
      {"feature", "count", {{"origin", kOrigin}}},
      {"feature", "list", {{"origin", kOrigin}}},
      {"feature", "update", {{"origin", kOrigin}}},
      {"feature", "rebuild", {{"origin", kOrigin}}},
      {"feature", "create", {{"origin", kOrigin}, {"title", "Upload"}, {"description", "d"}}},
      {"feature", "patch", {{"origin", kOrigin}, {"id", "f1"}, {"title", "Upload"}}},
      {"feature", "merge", {{"origin", kOrigin}, {"id", "f1"}, {"sourceIds", {"f2"}}}},
      {"feature", "split",
       {{"origin", kOrigin}, {"id", "f1"},
        {"groups", {{{"title", "A"}, {"intentIds", {"i1"}}}, {{"title", "B"}, {"intentIds", json::array()}}}}}},
      {"feature", "delete", {{"origin", kOrigin}, {"id", "f1"}}},
      {"feature", "mutations", {{"origin", kOrigin}, {"id", "f1"}}},
      {"evolutionTrack", "count", {{"origin", kOrigin}}},
      {"evolutionTrack", "list", {{"origin", kOrigin}}},
      {"evolutionTrack", "get", {{"origin", kOrigin}, {"id", "t1"}, {"lang", "en"}}},
      {"evolutionTrack", "extend", {{"origin", kOrigin}}},
      {"evolutionTrack", "rebuild", {{"origin", kOrigin}}},
      {"pinboard", "list", json::object()},
      {"pinboard", "list-stopped-answers", json::object()},
      {"pinboard", "pin", {{"markdown", "# Plan\n- [ ] one\n"}, {"agent", {{"sessionId", "s1"}}}}},
      {"pinboard", "gen-subject", {{"boardId", kPinned}}},
      {"pinboard", "set-done", {{"boardId", kPinned}, {"nodeId", kFirstNode}, {"done", true}}},
      {"pinboard", "set-dim", {{"boardId", kPinned}, {"nodeId", kFirstNode}, {"dimmed", true}}},
      {"pinboard", "rename", {{"boardId", kPinned}, {"subject", "Plan"}}},
      {"pinboard", "unpin", {{"boardId", kPinned}}},
  };
}

// The keys a failure of the action carries, as its binding declares them.
void add_failure_keys(const quorrel::state::FailureShape& shape, std::set<std::string>& keys) {
  using quorrel::state::Failure;
  // These two kinds add no keys at all, and the return also skips any refusal nested in the shape.
  if (shape.failure == Failure::Err || shape.failure == Failure::Text) return;
  keys.insert({"error", "errorKind"});
  if (shape.failure == Failure::Unsuccessful) keys.insert("success");
  for (const auto& [key, value] : shape.keys.items()) keys.insert(key);
  std::string names = shape.derived;
  // Commas become blanks so that the stream below can split on white space. This runs before the
  // answers are appended, so those have to be separated by white space already.
  for (char& c : names) c = c == ',' ? ' ' : c;
  // The refusals answered as results list "name=value" and bare names alike.
  names += ' ' + shape.answers;
  std::istringstream words(names);
  // With derived "a,b" and answers "c=1 d", the words are a, b, c=1 and d, and the keys a, b, c
  // and d. For a bare name find gives npos, and substr then keeps the whole word.
  for (std::string word; words >> word;) keys.insert(word.substr(0, word.find('=')));
  // A refusal is a shape of its own. Its keys join the same set, so the entry is the union over
  // the chain, which ends at a shape without a refusal.
  if (shape.refusal) add_failure_keys(*shape.refusal, keys);
}

// Holds what outlasts a single engine: home, repository, fake server and signing key stay the same
// for the whole test, while each call of record_all makes its own engine and lets it go at the
// end.
class PageReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three services are led to one fake server and told apart by path prefix, which is why
    // record_all registers its routes under /v2 and /anthropic.
    env.set("VELK_API_URL", cloud.url() + "/v2");
    env.set("VELK_ANTHROPIC_URL", cloud.url() + "/anthropic");
    env.set("VELK_OPENROUTER_URL", cloud.url() + "/openrouter");
    // The public half of the key that prompts() signs with; the two must stay a pair for the
    // catalogue's signature to match.
    env.set("VELK_PROMPT_SIGNING_KEY", key.public_hex());
    repo.write("src/app.rs", "fn a() {}\n");
    repo.commit("first");
    repo.add_remote("origin", "git@github.com:team/app.git");
    // A path is raw bytes on Linux, but dump() throws on a string that isn't valid UTF-8, so the
    // root is converted before it goes into any request.
    root = support::utf8::lossy(repo.path().native());
  }

  // The signed prompt catalogue, with every prompt the builds look up.
  json prompts() const {
    json entries = json::object();
    for (const char* name : {"infer-pass1", "infer-pass2", "evolve-edges", "evolution-tracks", "feature-accretion",
                             "feature-categorize", "feature-hierarchy", "feature-placement"}) {
      entries[name] = {{"id", name}, {"version", 1}, {"system", name}};
    }
    // Dumped once, and the same string is both signed and sent. It travels as a string rather than
    // a nested object, so the receiver gets exactly the signed bytes and no second serialisation
    // can alter them.
    const std::string text = entries.dump();
    return {{"signed", text}, {"signature", support::crypto::base64_encode(key.sign(text))}, {"keyId", 2}};
  }

  // Sends every page request to a new engine and adds the keys of each reply's data. Signed
  // in, the page's session has a current intent.
  void record_all(std::map<std::string, std::set<std::string>>& keys, bool signed_in) {
    cloud.on("GET", "/v2/prompts", kit::Reply::json(200, prompts()));
    cloud.on("POST", "/anthropic/v1/messages",
             kit::Reply::json(200, {{"id", "msg_1"},
                                    {"content", json::array({{{"type", "text"}, {"text", "Plan"}}})},
                                    {"stop_reason", "end_turn"},
                                    {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}));
    // A new engine for each pass, always signed in at first. The signed-out pass takes the sign-in
    // away further down, after the model key has been saved, so both kinds of pass start from the
    // same set-up.
    auto state = engine_socket::signed_in_engine(repo.path(), kOrigin);
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(state->api->save_anthropic_api_key("sk-test").ok());
    if (signed_in) {
      auto slot = quorrel::services::intents::cloud::resolve_slot_key(*state->repo, *state->workspaces, kOrigin);
      ASSERT_TRUE(slot);
      // Makes "i1" the current intent, the same id that answering_body gives its active intent, so
      // requests about the current intent have one to work on.
      ASSERT_TRUE(state->intents->set_active(*slot, "i1", "").ok());
    } else {
      // Tokens and user are cleared together inside one call of with, so that no half signed-in
      // state is left between the two.
      state->api->auth_state()->with([](quorrel::services::api::AuthState& s) {
        s.tokens.reset();
        s.user.reset();
      });
    }
    // Consulted just for the failure shapes that the bindings declare; the messages themselves go
    // through state. Being static, it is built once and shared by all passes.
    static const quorrel::state::Binder engine = quorrel::state::engine_domains();
    // Local to the pass, since an id given by one engine means nothing to the next.
    std::map<std::string, std::string> ids;
    // Taken by value because the loop below writes the real ids into the request's data.
    for (auto r : page_requests(root)) {
      for (auto& [key, value] : r.data.items()) {
        // Looks at top-level strings only: {"id": "<created group>"} gets the real id, while a
        // placeholder nested in an array or object would be sent as it stands.
        if (value.is_string() && ids.count(value.get<std::string>())) value = ids[value.get<std::string>()];
      }
      const json envelope = {{"domain", r.domain}, {"action", r.action}, {"_msgId", 1}, {"quv", "0"}, {"data", r.data}};
      auto reply = state->handle_message(envelope.dump());
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      const json parsed = json::parse(*reply);
      if (std::getenv("VELK_SHOW_REPLIES")) std::cerr << r.domain << "/" << r.action << " " << parsed.dump() << "\n";
      // Creates the entry before the check on data, so an action whose replies hold no object
      // still appears in the record, at least as an empty list.
      auto& seen = keys[r.domain + "/" + r.action];
      // Declared failures are recorded even if no pass provokes them, so the record doesn't depend
      // on which errors happen to occur here.
      if (const auto* shape = engine.failure_shape(r.domain, r.action)) add_failure_keys(*shape, seen);
      const auto data = parsed.find("data");
      if (data == parsed.end() || !data->is_object()) continue;
      if (auto id = data->find("createdId"); id != data->end() && id->is_string()) ids[kCreated] = *id;
      if (r.action == "pin" && data->contains("id")) {
        ids[kPinned] = (*data)["id"];
        // A board without nodes leaves the node placeholder unreplaced.
        if (auto nodes = data->find("nodes"); nodes != data->end() && !nodes->empty()) {
          ids[kFirstNode] = (*nodes)[0].value("id", "");
        }
      }
      const bool passed_on = data->contains(kPassedOn);
      if (passed_on) seen.insert(kAnyCloudMember);
      for (const auto& [key, value] : data->items()) {
        // If a reply holds the marker, "total" and "extra", the record gets "*" and "extra":
        // "total" and the marker itself are in answering_body and drop out. Without the marker
        // every key is recorded, whatever its name.
        if (!passed_on || !answering_body().contains(key)) seen.insert(key);
      }
    }
  }

  // Members are built in this order and destroyed in reverse, so the temporary home is there
  // before the others and goes last.
  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  kit::GitRepo repo;
  kit::SigningKey key;
  std::string root;
};

TEST_F(PageReplies, TheRecordOfTheCoresRepliesIsTrue) {
  std::map<std::string, std::set<std::string>> keys;
  cloud.set_default(kit::Reply::json(200, answering_body()));
  record_all(keys, true);
  // An answer without members carries no marker, so this pass records by name the keys that the
  // first pass left out as the cloud's but the core also sets itself.
  cloud.set_default(kit::Reply::json(200, json::object()));
  record_all(keys, true);
  cloud.set_default(503, R"({"error":"the cloud is down"})");
  record_all(keys, true);
  // The cloud still answers 503 here, so this pass covers a signed-out session with a failing
  // cloud. The passes only add to keys, and the record is their union.
  record_all(keys, false);

  json record = json::object();
  // Map and set are both sorted, so the text depends on which keys were seen and not on the order
  // of passes or replies. The comparison below, made on plain text, relies on that.
  for (const auto& [name, set] : keys) record[name] = json(set);
  const std::string text = record.dump(2) + "\n";
  const auto path = record_path();
  // Only the exact value "1" writes the file, unlike VELK_SHOW_REPLIES, which works with any
  // value.
  if (const char* write = std::getenv("VELK_RECORD_REPLIES"); write != nullptr && std::string(write) == "1") {
    ASSERT_TRUE(support::fs::atomic_write(path, text, 0644).ok()) << path;
  }
  // Read back from disk after a recording run too, so that run also checks what was really
  // written. A missing record fails here with its path.
  auto kept = support::fs::read_file(path);
  ASSERT_TRUE(kept.ok()) << path << ": " << kept.error().message();
  // Compared byte for byte, so the two-space indent and final newline count as well: a record
  // reformatted by hand fails even with the right keys.
  EXPECT_EQ(*kept, text) << "The core's replies differ from " << path
                         << "; check the page against them, then run this test with VELK_RECORD_REPLIES=1.";
}

}  // namespace page_replies
