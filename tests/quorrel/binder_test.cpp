// Tests of the binder: the engine's domains and actions, how an action answers data that does
// not read as its record, its after steps, and the shape each action gives its failures.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/router.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/message.hpp"
#include "quorrel/state.hpp"
#include "support/error.hpp"
#include "support/record.hpp"

namespace {

using nlohmann::json;
using quorrel::handlers::IpcMessage;
using quorrel::state::QuorrelState;

}  // namespace

namespace {

using quorrel::state::Binder;
using quorrel::state::OnDecodeError;
using quorrel::state::Outcome;

using Actions = std::vector<std::string>;

// "" is a domain-wide answer for actions the domain does not bind.
const std::map<std::string, Actions>& expected_bindings() {
  // Built on the first call and shared after that, so the returned reference stays valid for the
  // whole run. Domain order is irrelevant because the map sorts its keys, but each action list is
  // compared as a vector. A new action must therefore go in at its sorted place, with "" first.
  static const std::map<std::string, Actions> bindings = {
      {"arbiter", {"apply", "resolve"}},
      {"ast", {"get-enclosing-symbol"}},
      {"auth", {"info", "login", "logout"}},
      {"branch", {"select"}},
      {"capture-thoughts", {"capture"}},
      {"claude-code",
       {"answer-question", "get-session", "project-context", "send-message", "start-session", "stop-session"}},
      {"code",
       {"", "active-path", "add", "branch:select", "diff-peer", "file-saved", "get-tmp-dir", "graph",
        "open-peer-file", "peer:select", "read-file"}},
      {"context", {"apply", "open-rel", "select-lines"}},
      {"decision",
       {"by-file", "constraints", "detail", "detect-conflicts", "edit", "list", "project-list", "record"}},
      {"evolutionTrack", {"count", "extend", "get", "list", "rebuild"}},
      {"extractor", {"trigger"}},
      {"feature",
       {"count", "create", "delete", "extend", "get", "list", "merge", "mutations", "patch", "rebuild", "split",
        "update"}},
      {"inference", {"estimate", "evolve", "run", "test-persist"}},
      {"intent",
       {"claimed-by-commit", "clear-active", "commit", "complete", "create", "delete", "dismiss-decision-conflict",
        "get", "get-active", "get-active-multi", "get-auto-commit", "get-blocks", "get-diff-display",
        "get-llm-provider", "list", "list-decision-conflicts", "list-paginated", "list-parked-decisions", "refresh",
        "resolve-parked-decision", "set-active", "set-auto-commit", "set-llm-provider", "suggest", "takeover",
        "update"}},
      {"intent-block", {"", "get-diff-display", "get-for-file", "get-for-lines"}},
      {"pinboard",
       {"gen-subject", "list", "list-stopped-answers", "pin", "rename", "set-dim", "set-done", "unpin"}},
      {"pre-edit-check", {"evaluate", "resolution-context"}},
      {"project-group", {"assign", "create", "delete", "list", "rename", "set-current"}},
      {"recent", {"list", "remove", "select"}},
      {"repo", {"", "activate-by-origin", "get-origin", "list-files", "list-locks", "list-locks-multi", "read-file"}},
      {"search", {"context", "workspace"}},
      {"session", {"list-referenced", "referenced-entities", "remove-referenced"}},
      {"settings-hook", {"install", "status"}},
      {"stop-collision", {"check", "get-mode", "set-mode"}},
      {"sync", {""}},
      {"telemetry", {"acted_on", "record", "turn_end"}},
      {"usage", {"get"}},
      {"user",
       {"get-ai-config", "get-feature-extend-mode", "get-language", "get-orchestration-scope", "info",
        "set-ai-override", "set-ai-provider", "set-api-key", "set-feature-extend-mode", "set-language",
        "set-orchestration-scope", "test-api-key"}},
  };
  return bindings;
}

// Map equality works in both directions: a binding missing from the engine fails the test, and so
// does one the engine has but the table lacks. Adding, renaming or removing an action means
// editing the table in the same change.
TEST(EngineBindings, ListEveryDomainAndAction) {
  std::map<std::string, Actions> bound;
  // Going through a map drops the order in which the engine reports its domains. The order of
  // actions inside a domain is kept and does count in the comparison below.
  for (auto& [domain, actions] : quorrel::state::engine_domains().bindings()) bound[domain] = actions;
  EXPECT_EQ(bound, expected_bindings());
}

// The bridge sends a request to the engine exactly when the engine binds its domain, and the
// engine then answers it, never "Unknown domain".
TEST(EngineBindings, EveryEngineDomainGoesToTheEngine) {
  // Declared before the state, so it is destroyed after it: the temporary home outlasts the engine
  // that runs in it.
  kit::TempHome home;
  auto created = QuorrelState::create();
  ASSERT_TRUE(created.ok()) << created.error().chain();
  // Moves the owning pointer out of the result; from here on only `state` is used, not `created`.
  std::unique_ptr<QuorrelState> state = std::move(created).value();

  // Walks the expected table rather than the engine's own list, so a domain the engine lost shows
  // up here too, as an "Unknown domain" reply.
  for (const auto& [domain, actions] : expected_bindings()) {
    SCOPED_TRACE(domain);
    EXPECT_TRUE(bridge::router::is_engine_domain(domain));
    // No domain in the table binds this action name. A domain with a "" entry, such as sync, gives
    // its domain-wide answer, and the others refuse the action; both prove that the domain itself
    // was found.
    auto reply = state->handle_message(json{{"domain", domain}, {"action", "no-such-action"}}.dump());
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    // A reply without `err` yields "" here, so a successful answer passes as well as an "Unknown
    // ... action" refusal. Only the one text for an unrouted domain fails.
    EXPECT_NE(json::parse(reply.value()).value("err", ""), "Unknown domain: " + domain) << reply.value();
  }
  // Near misses show that the match is exact: "Sync" differs from sync only in case, "intent "
  // from intent only by a trailing space, and the empty string matches nothing.
  for (const char* other : {"my-extension", "Sync", "intent ", "", "dispatch"}) {
    EXPECT_FALSE(bridge::router::is_engine_domain(other)) << other;
  }
}

// The smallest record that can fail to read: one string field. The data {"name": "a"} reads as a
// record, while {"name": 5} does not, because a number is not accepted for a string.
struct Named {
  std::string name;
  static const support::record::Spec& record_spec() {
    // The member pointer ties the JSON key to the field. The spec is a function-local static, so
    // it is built once and each caller gets the same object.
    static const support::record::Spec spec{"Named", {support::record::field<&Named::name>("name")}};
    return spec;
  }
};

// A binder of its own: each answer to unreadable data, and the domain's prelude.
TEST(Binder, ActionsAnswerUnreadableDataAsBound) {
  // Tells a handler that never ran (empty list) from one that ran on a default record (a list
  // holding one empty name). It is declared before the binder, so the reference captured by the
  // handler outlives the bindings.
  std::vector<std::string> ran;  // the names the handlers saw
  int preludes = 0;
  Binder binder;
  auto handler = [&ran](QuorrelState&, const IpcMessage&, const Named& r) -> Outcome {
    ran.push_back(r.name);
    return json{{"name", r.name}};
  };
  binder.prelude("t", [&preludes](QuorrelState&, const IpcMessage&) { ++preludes; });
  // The same handler is bound four times, so a difference between the answers can come only from
  // the decode policy. This first binding names no policy and shows the default: the read error
  // becomes the failure.
  binder.bind<Named>("t", "fail", handler);
  binder.bind<Named>("t", "default", handler, OnDecodeError::default_record());
  binder.bind<Named>("t", "answer", handler, OnDecodeError::reply("unreadable"));
  binder.bind<Named>("t", "as-data", handler, OnDecodeError::as_data());

  const json bad = {{"name", 5}};
  // The expected text is taken from the record reader itself, so the test checks that the binder
  // passes the message on unchanged and does not depend on its wording.
  const std::string read_error = support::record::read<Named>(bad).error().message();
  struct Case {
    std::string domain, action;
    json data;
    std::optional<json> reply;  // none: a failure with `err`
    std::string err;
    // Names the handler must have seen in this one case; empty when it must not run at all.
    std::vector<std::string> ran;
  };
  // With {"name": 5}, "fail" returns the read error, "default" runs the handler on a record whose
  // name is "" and gets {"name": ""}, "answer" succeeds with the fixed string, and "as-data"
  // succeeds with {"error": <read error>}. The last three count as success for the caller. The
  // unbound action "nope" is refused by name, and its data plays no part.
  const Case cases[] = {
      {"t", "fail", {{"name", "a"}}, json{{"name", "a"}}, "", {"a"}},
      {"t", "fail", bad, std::nullopt, read_error, {}},
      {"t", "default", bad, json{{"name", ""}}, "", {""}},
      {"t", "answer", bad, json("unreadable"), "", {}},
      {"t", "nope", bad, std::nullopt, "Unknown t action: nope", {}},
      {"t", "as-data", bad, json{{"error", read_error}}, "", {}},
      {"t", "as-data", {{"name", "b"}}, json{{"name", "b"}}, "", {"b"}},
  };
  kit::TempHome home;
  auto created = QuorrelState::create();
  ASSERT_TRUE(created.ok()) << created.error().chain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain + ":" + c.action + " " + c.data.dump());
    ran.clear();
    // The prelude counter runs on across all cases, so each case is judged by the difference from
    // this snapshot; `ran` is emptied instead.
    const int before = preludes;
    // The last two fields are the client name, with "0" as the value used when a request gives
    // none, and the agent id, left empty here.
    Outcome outcome = binder.dispatch(*created.value(), IpcMessage{c.domain, c.action, c.data, "0", std::nullopt});
    if (c.reply) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      EXPECT_EQ(outcome.value(), *c.reply);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message(), c.err);
      // The failure that leaves the binder has its own message only; no chain of causes travels
      // with it.
      EXPECT_EQ(outcome.error().cause(), nullptr);
    }
    EXPECT_EQ(ran, c.ran);
    // The prelude runs exactly once per dispatch to its domain, even when the data cannot be read
    // or the action is not bound. It must therefore not rely on either.
    EXPECT_EQ(preludes - before, 1);
  }
  // "fail" is bound, but under "t". The domain is looked up first, so the refusal names the domain
  // and not the action.
  Outcome unbound = binder.dispatch(*created.value(), IpcMessage{"other", "fail", bad, "0", std::nullopt});
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().message(), "Unknown domain: other");
}

// An after step follows its action whatever the action answered, a refused request included,
// but not an exception, and no other action.
TEST(Binder, AfterStepFollowsItsActionWhateverItAnswered) {
  int steps = 0;
  Binder binder;
  // One handler gives two of the outcomes under test: it throws for the name "throw" and answers
  // for other names. The refused request never reaches it.
  binder.bind<Named>("t", "read", [](QuorrelState&, const IpcMessage&, const Named& r) -> Outcome {
    if (r.name == "throw") throw std::runtime_error("boom");
    return json{{"name", r.name}};
  });
  // A null answer is still a success, so this action shows that a plain success elsewhere in the
  // domain does not trigger the step of "read".
  binder.bind("t", "other", [](QuorrelState&, const IpcMessage&) -> Outcome { return json(nullptr); });
  // The step is tied to one domain and action pair, unlike a prelude, which covers the whole
  // domain.
  binder.after("t", "read", [&steps](QuorrelState&, const IpcMessage&) { ++steps; });

  kit::TempHome home;
  auto created = QuorrelState::create();
  ASSERT_TRUE(created.ok()) << created.error().chain();
  struct Case {
    std::string action;
    json data;
    bool ok;
    int steps;
  };
  // For "read", {"name": "a"} answers and counts one step. {"name": 5} is refused before the
  // handler runs and still counts one. {"name": "throw"} leaves the handler by exception, and the
  // step is skipped. "other" and the unbound "nope" count none.
  const Case cases[] = {
      {"read", {{"name", "a"}}, true, 1},
      {"read", {{"name", 5}}, false, 1},
      {"read", {{"name", "throw"}}, false, 0},
      {"other", nullptr, true, 0},
      {"nope", nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.data.dump());
    // Reset for each case, so the count compared below belongs to one dispatch alone.
    steps = 0;
    Outcome outcome = binder.dispatch(*created.value(), IpcMessage{"t", c.action, c.data, "0", std::nullopt});
    // The throwing case also reaches this line: dispatch turns the exception into a failed outcome
    // and does not let it escape to the caller.
    EXPECT_EQ(outcome.ok(), c.ok);
    EXPECT_EQ(steps, c.steps);
  }
}

// Each action answers a failure of its handler in its own shape, byte for byte as before the
// binder built it: `err`, data {error, success: false}, or data {error}. A request that does not
// read is refused as its action says, whatever the shape.
TEST(Binder, FailureRepliesKeepEachActionsShape) {
  // Requests and replies are kept as raw text, because the comparison is byte for byte. Parsing
  // them would hide a change in key order or spacing.
  struct Case {
    const char* request;
    const char* reply;
  };
  // Reply keys come out sorted by byte, which puts "_msgId" before "action" and "err" between
  // "domain" and "quv". One literal uses the delimiter R"x( because its text contains a closing
  // parenthesis followed by a quote, which would end a plain R"( literal early. The start-session
  // pair shows the split: a root that does not exist gives data with success false, while a
  // request without projectRoot gets `err`.
  const Case cases[] = {
      // {error}: the handler's failure, and the refusal its data gets
      {R"({"domain":"code","action":"graph","_msgId":1,"data":{}})",
       R"({"_msgId":1,"action":"graph","data":{"error":"No active project"},"domain":"code","quv":"0"})"},
      {R"({"domain":"code","action":"read-file","_msgId":2,"data":{"fpath":"/nowhere/at/all"}})",
       R"x({"_msgId":2,"action":"read-file","data":{"error":"No such file or directory (os error 2)"},"domain":"code","quv":"0"})x"},
      {R"({"domain":"repo","action":"list-locks","_msgId":2,"data":{}})",
       R"({"_msgId":2,"action":"list-locks","data":{"error":"missing field `origin`"},"domain":"repo","quv":"0"})"},
      // {error, success: false} for the session's failures; a request lacking a field is refused
      {R"({"domain":"claude-code","action":"send-message","_msgId":3,"data":{"message":"hi"}})",
       R"({"_msgId":3,"action":"send-message","data":{"error":"No active Claude Code session","success":false},"domain":"claude-code","quv":"0"})"},
      {R"({"domain":"claude-code","action":"answer-question","_msgId":3,"data":{"requestId":"r","answer":"a"}})",
       R"({"_msgId":3,"action":"answer-question","data":{"error":"No active Claude Code session","success":false},"domain":"claude-code","quv":"0"})"},
      {R"({"domain":"claude-code","action":"start-session","_msgId":5,"data":{"projectRoot":"/nowhere/at/all"}})",
       R"({"_msgId":5,"action":"start-session","data":{"error":"Project root does not exist: /nowhere/at/all","success":false},"domain":"claude-code","quv":"0"})"},
      {R"({"domain":"claude-code","action":"send-message","_msgId":4,"data":{}})",
       R"({"_msgId":4,"action":"send-message","domain":"claude-code","err":"Missing message content","quv":"0"})"},
      {R"({"domain":"claude-code","action":"start-session","_msgId":4})",
       R"({"_msgId":4,"action":"start-session","domain":"claude-code","err":"Missing projectRoot","quv":"0"})"},
      {R"({"domain":"claude-code","action":"answer-question","_msgId":4,"data":{"requestId":"r"}})",
       R"({"_msgId":4,"action":"answer-question","domain":"claude-code","err":"Missing answer","quv":"0"})"},
      // `err`
      {R"({"domain":"code","action":"open-peer-file","_msgId":6,"data":{}})",
       R"({"_msgId":6,"action":"open-peer-file","domain":"code","err":"Missing filePath in open-peer-file request","quv":"0"})"},
  };
  // The expected texts rely on a fresh home with no active project and no session. All cases share
  // one state, and none of them opens a project or starts a session, so these conditions hold to
  // the end of the loop.
  kit::TempHome home;
  auto created = QuorrelState::create();
  ASSERT_TRUE(created.ok()) << created.error().chain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Goes through the whole request path, not through a binder of the test's own, so it covers
    // the shapes the engine's real bindings declare as well as the envelope around them.
    auto reply = created.value()->handle_message(c.request);
    // A handler's failure still counts as a delivered reply: the error travels inside the
    // envelope, in `err` or in the data.
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply.value(), c.reply);
  }
}

// Dispatches `data` to the action of domain "t"; with `reply`, the outcome must be that data,
// without, a failure.
Outcome dispatch_expecting(const Binder& binder, QuorrelState& state, const std::string& action, const json& data,
                           const std::optional<json>& reply) {
  Outcome outcome = binder.dispatch(state, IpcMessage{"t", action, data, "0", std::nullopt});
  if (reply) {
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void. The value therefore needs its own check below before it is read.
    EXPECT_TRUE(outcome.ok()) << outcome.error().message();
    if (outcome.ok()) {
      EXPECT_EQ(outcome.value(), *reply);
    }
  } else {
    // The streamed text is evaluated only when the expectation fails, which is exactly when the
    // outcome has a value to print.
    EXPECT_FALSE(outcome.ok()) << outcome.value().dump();
  }
  // Handed back so that a caller can check the text, status or cause of a failure, which the
  // helper does not look at.
  return outcome;
}

// The declared shape applies to the handler's failures only: unreadable data and exceptions
// are answered as for any action. A failure's kind goes beside its text in the data.
TEST(Binder, DeclaredShapeBuildsTheHandlersFailure) {
  using quorrel::state::Failure;
  using quorrel::state::Outcome;
  // Shared by the three record bindings. Unless it throws, it returns an outer error with no kind
  // of its own around a cause of kind timeout, so a kind found in a reply must have come from the
  // cause.
  auto handler = [](QuorrelState&, const IpcMessage&, const Named& r) -> Outcome {
    if (r.name == "throw") throw std::runtime_error("boom");
    return support::Error("it timed out", support::Error(support::ErrorKind::timeout, "cause"));
  };
  quorrel::state::Binder binder;
  // No shape is declared here, which shows the default: the failure stays a failure and is sent as
  // `err`.
  binder.bind<Named>("t", "err", handler);
  binder.bind<Named>("t", "unsuccessful", handler).fails_as(Failure::Unsuccessful);
  binder.bind<Named>("t", "data", handler).fails_as(Failure::ErrorData);
  // This form of bind takes no record, so nothing is decoded and null data is accepted. A declared
  // shape works on it in the same way.
  binder.bind("t", "plain", [](QuorrelState&, const IpcMessage&) -> Outcome {
    return support::Error("no");
  }).fails_as(Failure::Unsuccessful);

  struct Case {
    std::string action;
    json data;
    std::optional<json> reply;  // none: a failure with `err`
    std::string err;
  };
  const json bad = {{"name", 5}};
  const std::string read_error = support::record::read<Named>(bad).error().message();
  // For {"name": "a"}, "unsuccessful" turns the failure into successful data: the outer text,
  // errorKind "timeout" from the cause, and success false. "data" gives the same without the
  // success key. "plain" fails with an error of no kind, so errorKind is left out and not set to
  // null. Unreadable data and the exception stay failures even where a shape is declared.
  const Case cases[] = {
      {"err", {{"name", "a"}}, std::nullopt, "it timed out"},
      {"unsuccessful", {{"name", "a"}}, json{{"error", "it timed out"}, {"errorKind", "timeout"}, {"success", false}}, ""},
      {"data", {{"name", "a"}}, json{{"error", "it timed out"}, {"errorKind", "timeout"}}, ""},
      {"plain", nullptr, json{{"error", "no"}, {"success", false}}, ""},
      {"unsuccessful", bad, std::nullopt, read_error},
      {"data", bad, std::nullopt, read_error},
      {"unsuccessful", {{"name", "throw"}}, std::nullopt, "Internal error: boom"},
  };
  kit::TempHome home;
  auto created = QuorrelState::create();
  ASSERT_TRUE(created.ok()) << created.error().chain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.data.dump());
    const Outcome outcome = dispatch_expecting(binder, *created.value(), c.action, c.data, c.reply);
    // The helper has already reported an outcome that succeeded by mistake; the second condition
    // keeps this check from reading the error of a success.
    if (!c.reply && !outcome.ok()) {
      EXPECT_EQ(outcome.error().message(), c.err);
    }
  }
  // One line per action, sorted by name and not in the order of binding: "data" was bound third
  // and is printed first.
  EXPECT_EQ(binder.failure_list(),
            "t data error-data\nt err err\nt plain success-false\nt unsuccessful success-false\n");
}

// The failure data a binding declares: its fixed keys, the keys it derives from the failure or
// the request, the failure's kind; the text alone; `err` with its kind but not its causes. A
// handler run on a default record answers in the same shape.
TEST(Binder, FailureDataCarriesTheDeclaredKeysAndTheKind) {
  using quorrel::state::Failure;
  // The status sits on the cause and the outer error has only text, so the cases below also prove
  // that status and kind are found through the chain. The handler captures this object by
  // reference, so it must outlive the dispatches.
  const support::Error refused =
      support::Error("Intent is frozen", support::Error("API request failed (403)").with_http_status(403));
  auto handler = [&refused](QuorrelState&, const IpcMessage&, const Named& r) -> Outcome {
    if (r.name == "refused") return refused;
    return support::Error("plain");
  };
  // Called with the failure data while it is being built, so it adds its keys beside the error
  // text. It sees both the request and the original error.
  auto derive = [](json& data, const IpcMessage& msg, const support::Error& error) {
    // Reads the status through the cause: true for the 403 refusal, false for the plain error,
    // which has no status. The key is present either way.
    data["frozen"] = error.http_status() == 403;
    // The type check is needed because value() throws when the JSON is not an object, and a
    // request may carry null or an array.
    data["asked"] = msg.data.is_object() ? msg.data.value("name", "") : "";
  };
  Binder binder;
  // Fixed keys are added to every failure of this action, whatever its cause, so a client that
  // reads `intents` and `total` finds an empty list and a zero.
  binder.bind<Named>("t", "keys", handler).fails_as(Failure::Unsuccessful, {{"intents", json::array()}, {"total", 0}});
  // The first argument is only a label for the printed list. The function also sets "asked", which
  // the list does not show, so the label has to be kept in step by hand.
  binder.bind<Named>("t", "derived", handler).fails_as(Failure::ErrorData).with_failure_keys("frozen", derive);
  // The data becomes the bare string, which leaves no place for a kind: the 403 refusal answers
  // with its text and nothing else.
  binder.bind<Named>("t", "text", handler).fails_as(Failure::Text);
  binder.bind<Named>("t", "err", handler);
  // Here {"name": 5} does not stop the handler. It runs with an empty name, returns the "plain"
  // error, and that failure takes the declared shape with its fixed key. With the default policy
  // the same data would be refused as `err`.
  binder.bind<Named>("t", "default", handler, OnDecodeError::default_record())
      .fails_as(Failure::Unsuccessful, {{"projects", json::array()}});

  struct Case {
    std::string action;
    json data;
    std::optional<json> reply;  // none: a failure with `err`
  };
  // For "keys" and the name "refused", the 403 on the cause gives errorKind "refused" beside the
  // fixed keys; for the name "x" the error has no status, and the key is absent. For "derived",
  // the same two names give frozen true and frozen false, with "asked" repeating the name from the
  // request.
  const Case cases[] = {
      {"keys", {{"name", "refused"}},
       json{{"error", "Intent is frozen"}, {"errorKind", "refused"}, {"intents", json::array()}, {"success", false},
            {"total", 0}}},
      {"keys", {{"name", "x"}}, json{{"error", "plain"}, {"intents", json::array()}, {"success", false}, {"total", 0}}},
      {"derived", {{"name", "refused"}},
       json{{"asked", "refused"}, {"error", "Intent is frozen"}, {"errorKind", "refused"}, {"frozen", true}}},
      {"derived", {{"name", "x"}}, json{{"asked", "x"}, {"error", "plain"}, {"frozen", false}}},
      {"text", {{"name", "refused"}}, json("Intent is frozen")},
      {"default", {{"name", 5}}, json{{"error", "plain"}, {"projects", json::array()}, {"success", false}}},
      {"err", {{"name", "refused"}}, std::nullopt},
  };
  kit::TempHome home;
  auto created = QuorrelState::create();
  ASSERT_TRUE(created.ok()) << created.error().chain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.data.dump());
    const Outcome outcome = dispatch_expecting(binder, *created.value(), c.action, c.data, c.reply);
    if (!c.reply && !outcome.ok()) {
      EXPECT_EQ(outcome.error().message(), "Intent is frozen");
      EXPECT_EQ(outcome.error().http_status(), 403) << "the kind reaches the reply's errKind";
      // The cause is dropped, yet the 403 it carried is still there: the binder copies the status
      // onto the error it returns. Losing it would leave the reply without a kind.
      EXPECT_EQ(outcome.error().cause(), nullptr);
    }
  }
  // Fixed keys are printed with their values, as in total=0, and derived ones as a label with a
  // plus sign, since their values depend on the failure.
  EXPECT_EQ(binder.failure_list(),
            "t default success-false projects=[]\nt derived error-data +frozen\nt err err\n"
            "t keys success-false intents=[] total=0\nt text text\n");
}

// A bad request's refusal answers in the shape declared for it, every other failure in the
// action's own; facts a failure carries go beside its text without replacing it; the list
// prints both shapes and what the action answers as a result.
TEST(Binder, RefusalsAndCarriedFactsAnswerInTheirDeclaredShape) {
  using quorrel::state::Failure;
  auto handler = [](QuorrelState&, const IpcMessage&, const Named& r) -> Outcome {
    // An input error with no HTTP status is the action's own refusal of a bad request, and this is
    // the case refuses_as applies to.
    if (r.name == "bad") return support::Error(support::ErrorKind::invalid_input, "name is required");
    if (r.name == "422") {
      // The same kind as above, but the status marks it as an answer from a remote service. That
      // alone takes it out of the refusal shape.
      return support::Error(support::ErrorKind::invalid_input, "the cloud refused").with_http_status(422);
    }
    if (r.name == "facts") {
      // The details carry a key of their own and also an "error" key, which collides with the
      // failure's text. The expected reply keeps "stage failed", so merging must not overwrite a
      // key already set.
      return support::Error("stage failed")
          .with_details(std::make_shared<const json>(json{{"failedStage", "distill"}, {"error", "not mine"}}));
    }
    return support::Error("down").with_http_status(503);
  };
  Binder binder;
  // Only refusals get a shape here. Every other failure of "two" falls back to the default `err`,
  // because no fails_as is declared.
  binder.bind<Named>("t", "two", handler).refuses_as(Failure::Unsuccessful, {{"count", 0}});
  // The text given to answers() describes a result for the printed list; the replies expected
  // below show no trace of it.
  binder.bind<Named>("t", "facts", handler)
      .fails_as(Failure::Unsuccessful)
      .with_failure_keys("failedStage", quorrel::state::add_failure_details)
      .answers("verdict ok=false");

  struct Case {
    std::string action;
    std::string name;
    std::optional<json> reply;  // none: `err` with the handler's text
  };
  // For "two", the name "bad" gives data with count 0 and success false, while "422" and "x" stay
  // failures. For "facts", the name "facts" adds failedStage from the details. The name "x" brings
  // no details, so nothing is added by them, but its status 503 yields errorKind "broken".
  const Case cases[] = {
      {"two", "bad", json{{"count", 0}, {"error", "name is required"}, {"success", false}}},
      {"two", "422", std::nullopt},  // the cloud's refusal is a failure like any other
      {"two", "x", std::nullopt},
      {"facts", "facts", json{{"error", "stage failed"}, {"failedStage", "distill"}, {"success", false}}},
      {"facts", "x", json{{"error", "down"}, {"errorKind", "broken"}, {"success", false}}},
  };
  kit::TempHome home;
  auto created = QuorrelState::create();
  ASSERT_TRUE(created.ok()) << created.error().chain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.name);
    (void)dispatch_expecting(binder, *created.value(), c.action, json{{"name", c.name}}, c.reply);
  }
  // The refusal shape follows the action's own shape after a semicolon, and the described answer
  // comes last. An action that declares neither ends after its shape and keys.
  EXPECT_EQ(binder.failure_list(),
            "t facts success-false +failedStage; answers: verdict ok=false\n"
            "t two err; refused: success-false count=0\n");
}

// The printed list names every bound action of the engine once, with its shape.
TEST(EngineBindings, ActionListNamesEachActionWithItsFailureShape) {
  const std::string list = quorrel::state::engine_action_list();
  std::size_t lines = 0;
  for (const auto& [domain, actions] : expected_bindings()) {
    // A domain-wide "" entry is not an action and has no line in the list: repo has seven entries
    // and counts six, and sync counts none.
    for (const auto& action : actions) lines += action.empty() ? 0 : 1;
  }
  // Every entry ends with a newline, so counting newlines counts entries. The cast is there
  // because std::count returns a signed number.
  EXPECT_EQ(static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')), lines);
  // The newline at the end of each sample is part of the check: "auth login text" followed by
  // further keys would not match. The samples cover each shape, fixed and derived keys, refusals
  // and described answers.
  for (const char* line : {"code graph error-data\n", "repo list-locks error-data locks=[]\n",
                           "claude-code send-message success-false\n", "claude-code stop-session err\n",
                           "auth login text\n", "intent get success-false intent=null\n",
                           "intent takeover success-false +frozen\n", "intent commit success-false\n",
                           "decision detect-conflicts err; refused: success-false conflicts=[] count=0\n",
                           "session referenced-entities err; refused: success-false\n",
                           "user test-api-key err; answers: error ok=false\n",
                           "ast get-enclosing-symbol err; answers: symbol=null error language\n",
                           "intent create success-false; answers: conflict=true conflicts success=false\n"}) {
    EXPECT_NE(list.find(line), std::string::npos) << line;
  }
}

}  // namespace
