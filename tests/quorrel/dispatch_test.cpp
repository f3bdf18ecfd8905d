// Tests of engine request dispatch: reply envelopes, unroutable and deeply nested requests, and
// the dispatcher's view of a request.
#include <map>
#include <memory>
#include <mutex>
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
#include "support/http_client.hpp"
#include "support/record.hpp"

namespace {

using nlohmann::json;
using quorrel::handlers::IpcMessage;
using quorrel::state::QuorrelState;
using support::Error;
using support::Result;

// A real engine state in a temporary home, with a few domains of its own registered the way
// the engine's subsystems register theirs.
class DispatchTest : public ::testing::Test {
 protected:
  // Runs before each test, so each one gets its own engine and home. A failed assertion here also
  // skips the test body, which would otherwise use a null state.
  void SetUp() override {
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    state = std::move(created).value();
    auto& domains = state->domains();
    // Hands the request's data straight back and keeps a copy of the whole message in `seen`, so a
    // test can check either the reply or what the dispatcher passed on. Capturing `this` is fine
    // because the fixture owns the state that holds the handler.
    domains.add("echo", [this](QuorrelState&, const IpcMessage& msg) -> Result<json> {
      seen = msg;
      return msg.data;
    });
    domains.add("fail", [](QuorrelState&, const IpcMessage&) -> Result<json> {
      // Two levels, so that a reply containing "inner cause" would show that causes leak to the
      // client.
      return Error("outer text", Error("inner cause"));
    });
    domains.add("throw", [](QuorrelState&, const IpcMessage&) -> Result<json> {
      throw std::runtime_error("boom");
    });
    // An int is not a std::exception and has no what(), so the reply can only say "Internal
    // error", whereas the domain above adds ": boom".
    domains.add("throw-other", [](QuorrelState&, const IpcMessage&) -> Result<json> { throw 42; });
    // The prefix in this error text gets special treatment: the whole request fails with it, and
    // no reply envelope is written. The cause is dropped there as well.
    domains.add("sandbox", [](QuorrelState&, const IpcMessage&) -> Result<json> {
      return Error("SANDBOX_ACCESS_DENIED: /work/project", Error("cause"));
    });
    domains.add("picky", [](QuorrelState&, const IpcMessage& msg) -> Result<json> {
      if (msg.action == "known") return json{{"ok", true}};
      // A domain added by hand has to refuse unknown actions itself; the dispatcher knows only the
      // domain's name.
      return support::make_error("Unknown picky action: {}", msg.action);
    });
    // Failures as the cloud client reports them: what happened is the error's kind and status,
    // whatever its words say.
    domains.add("cloud", [](QuorrelState&, const IpcMessage& msg) -> Result<json> {
      // The action name selects the failure, so each case can ask for one without sending data.
      const std::string& a = msg.action;
      if (a == "hung") return Error(support::ErrorKind::timeout, "error sending request for url (u): timed out");
      if (a == "down") return Error(support::ErrorKind::unavailable, "error sending request for url (u): Failed to connect");
      // Text and kind disagree on purpose: the words speak of a timeout, but the cause says
      // unavailable. The expected errKind is "unreachable", so the words are not what decides.
      if (a == "wrapped") return Error("Failed to list: it timed out", Error(support::ErrorKind::unavailable, "refused"));
      // The same words as the timeout above but with no kind, so the reply must not carry an
      // errKind.
      if (a == "words") return Error("error sending request for url (u): timed out");
      // Any other action has to be a number, since std::stol throws on text that is not one. "403"
      // becomes status 403 and also appears in the message.
      return support::http::refusal_error(std::stol(a), "API request failed (" + a + "): error sending request");
    });
    domains.add("bad-utf8", [](QuorrelState&, const IpcMessage& msg) -> Result<json> {
      // The byte C3 opens a two-byte UTF-8 character whose second byte never comes. Writing it
      // strictly would throw, so the reply is expected to hold the replacement character EF BF BD
      // in its place.
      if (msg.action == "data") return json("caf\xC3");
      return Error("no such file: caf\xC3");
    });
  }

  // Requests run one at a time under the engine mutex, as the bridge runs them.
  Result<std::string> ask(const std::string& text) {
    // Held until the call returns, so a handler runs with the mutex locked, as it would under the
    // bridge.
    std::lock_guard lock(engine_mutex);
    return state->handle_message(text);
  }

  // Members are destroyed in reverse order, so the state goes before the mutex and the home. Keep
  // it declared after both.
  kit::TempHome home;
  std::mutex engine_mutex;
  std::unique_ptr<QuorrelState> state;
  IpcMessage seen;
};

TEST_F(DispatchTest, RepliesAreExactEnvelopes) {
  // The name is only for the failure trace; the request goes in as text and the reply is compared
  // as text.
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  // Keys are sorted by byte at every level, so "_broadcast_auth_change" precedes "_msgId" and an
  // object _msgId {"z":1,"a":2} returns as {"a":2,"z":1}. A reply has either `data` or `err`. A
  // number _msgId is copied as written: 1.50 would come back as 1.5 after parsing, and the
  // thirty-digit one would lose digits as a double. Of the control characters, only 7f is written
  // raw, since JSON does not require escaping it. Statuses 403, 429 and 502 give refused, busy and
  // broken, while 404 gives no kind.
  const Case cases[] = {
      {"unknown domain, no quv, no _msgId",
       R"({"domain":"nope","action":"list"})",
       R"({"_msgId":null,"action":"list","domain":"nope","err":"Unknown domain: nope","quv":"0"})"},
      {"domain differing only in case is unknown",
       R"({"domain":"Sync","action":"x","quv":"vscode-1"})",
       R"({"_msgId":null,"action":"x","domain":"Sync","err":"Unknown domain: Sync","quv":"vscode-1"})"},
      {"sync answers any action as not implemented",
       R"({"domain":"sync","action":"push","quv":"vscode-1","_msgId":"m1"})",
       R"({"_msgId":"m1","action":"push","data":{"action":"push","status":"not_implemented"},"domain":"sync","quv":"vscode-1"})"},
      {"numeric _msgId echoed, numeric quv becomes 0",
       R"({"domain":"echo","action":"a","quv":7,"_msgId":12,"data":null})",
       R"({"_msgId":12,"action":"a","data":null,"domain":"echo","quv":"0"})"},
      {"object _msgId echoed, missing data is null, other keys ignored",
       R"({"flow":"req","domain":"echo","action":"a","_msgId":{"z":1,"a":2}})",
       R"({"_msgId":{"a":2,"z":1},"action":"a","data":null,"domain":"echo","quv":"0"})"},
      {"nested data written with sorted keys, no whitespace",
       R"({"domain":"echo","action":"a","quv":"q","data":{"zeta":[{"b":1,"a":2}],"alpha":"x y"}})",
       R"({"_msgId":null,"action":"a","data":{"alpha":"x y","zeta":[{"a":2,"b":1}]},"domain":"echo","quv":"q"})"},
      {"boolean broadcast flags copied to the top level and kept in data",
       R"({"domain":"echo","action":"a","data":{"_broadcast_auth_change":true,"_broadcast_language_change":true}})",
       R"({"_broadcast_auth_change":true,"_broadcast_language_change":true,"_msgId":null,"action":"a","data":{"_broadcast_auth_change":true,"_broadcast_language_change":true},"domain":"echo","quv":"0"})"},
      {"flags that are not the boolean true stay inside data only",
       R"({"domain":"echo","action":"a","data":{"_broadcast_auth_change":"true","_broadcast_language_change":false,"_broadcast_to_tovik":true}})",
       R"({"_msgId":null,"action":"a","data":{"_broadcast_auth_change":"true","_broadcast_language_change":false,"_broadcast_to_tovik":true},"domain":"echo","quv":"0"})"},
      {"handler error is its own message, without causes",
       R"({"domain":"fail","action":"a","quv":"c","_msgId":3})",
       R"({"_msgId":3,"action":"a","domain":"fail","err":"outer text","quv":"c"})"},
      {"unknown action of a domain comes back as err",
       R"({"domain":"picky","action":"nope"})",
       R"({"_msgId":null,"action":"nope","domain":"picky","err":"Unknown picky action: nope","quv":"0"})"},
      {"exception in a handler becomes an error reply",
       R"({"domain":"throw","action":"a","_msgId":5})",
       R"({"_msgId":5,"action":"a","domain":"throw","err":"Internal error: boom","quv":"0"})"},
      {"non-standard exception too",
       R"({"domain":"throw-other","action":"a"})",
       R"({"_msgId":null,"action":"a","domain":"throw-other","err":"Internal error","quv":"0"})"},
      {"a call that got no whole answer in time says so beside its text",
       R"({"domain":"cloud","action":"hung"})",
       R"({"_msgId":null,"action":"hung","domain":"cloud","err":"error sending request for url (u): timed out","errKind":"timeout","quv":"0"})"},
      {"a peer that cannot be reached, also under an outer text",
       R"({"domain":"cloud","action":"wrapped"})",
       R"({"_msgId":null,"action":"wrapped","domain":"cloud","err":"Failed to list: it timed out","errKind":"unreachable","quv":"0"})"},
      {"words alone name no kind",
       R"({"domain":"cloud","action":"words"})",
       R"({"_msgId":null,"action":"words","domain":"cloud","err":"error sending request for url (u): timed out","quv":"0"})"},
      {"refusals by status",
       R"({"domain":"cloud","action":"403"})",
       R"({"_msgId":null,"action":"403","domain":"cloud","err":"API request failed (403): error sending request","errKind":"refused","quv":"0"})"},
      {"a busy service",
       R"({"domain":"cloud","action":"429"})",
       R"({"_msgId":null,"action":"429","domain":"cloud","err":"API request failed (429): error sending request","errKind":"busy","quv":"0"})"},
      {"a service that failed in itself",
       R"({"domain":"cloud","action":"502"})",
       R"({"_msgId":null,"action":"502","domain":"cloud","err":"API request failed (502): error sending request","errKind":"broken","quv":"0"})"},
      {"a refusal of another status has no kind",
       R"({"domain":"cloud","action":"404"})",
       R"({"_msgId":null,"action":"404","domain":"cloud","err":"API request failed (404): error sending request","quv":"0"})"},
      {"invalid UTF-8 in data is replaced, not a failure",
       R"({"domain":"bad-utf8","action":"data"})",
       "{\"_msgId\":null,\"action\":\"data\",\"data\":\"caf\xEF\xBF\xBD\",\"domain\":\"bad-utf8\",\"quv\":\"0\"}"},
      {"invalid UTF-8 in an error text is replaced",
       R"({"domain":"bad-utf8","action":"err"})",
       "{\"_msgId\":null,\"action\":\"err\",\"domain\":\"bad-utf8\",\"err\":\"no such file: caf\xEF\xBF\xBD\",\"quv\":\"0\"}"},
      {"names with quotes, escapes, control and non-ASCII characters are written escaped",
       R"({"domain":"echo","action":"a\"b\\c\u0001\t\u007f","quv":"q\u00e9\"","_msgId":"i\"d"})",
       "{\"_msgId\":\"i\\\"d\",\"action\":\"a\\\"b\\\\c\\u0001\\t\x7f\",\"data\":null,\"domain\":\"echo\",\"quv\":\"q\xC3\xA9\\\"\"}"},
      {"an unknown domain with a quote, in the reply and in its error",
       R"({"domain":"x\"y","action":"a"})",
       R"({"_msgId":null,"action":"a","domain":"x\"y","err":"Unknown domain: x\"y","quv":"0"})"},
      {"a _msgId that reads as a float comes back as the request wrote it",
       R"({"domain":"echo","action":"a","_msgId":123456789012345678901234567890,"data":{"_broadcast_auth_change":true}})",
       R"({"_broadcast_auth_change":true,"_msgId":123456789012345678901234567890,"action":"a","data":{"_broadcast_auth_change":true},"domain":"echo","quv":"0"})"},
      {"the same in an error reply",
       R"({"domain":"fail","action":"a","_msgId":1.50})",
       R"({"_msgId":1.50,"action":"a","domain":"fail","err":"outer text","quv":"0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = ask(c.request);
    // Failures of handlers, exceptions and unknown domains are all delivered as replies, so the
    // result is ok in each case.
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply.value(), c.reply);
  }
}

TEST_F(DispatchTest, UnroutableRequestsFailWithoutAnEnvelope) {
  struct Case {
    std::string request;
    std::string error;  // exact text, or prefix when it ends with "..."
  };
  // The text must be one complete JSON value, so trailing words are an error, while [1,2] parses
  // and then fails for want of a domain. Domain and action must both be strings and are checked
  // before routing: the unknown domain "nope" with an array as action reports "Missing action" and
  // not an unknown domain. The sandbox request is well formed and even has a _msgId, yet gets no
  // envelope.
  const Case cases[] = {
      {"not json", "Invalid JSON: ..."},
      {"", "Invalid JSON: ..."},
      {R"({"domain":"sync","action":"a"} trailing)", "Invalid JSON: ..."},
      {"[1,2]", "Missing domain"},
      {"null", "Missing domain"},
      {R"("sync")", "Missing domain"},
      {R"({"action":"a"})", "Missing domain"},
      {R"({"domain":5,"action":"a"})", "Missing domain"},
      {R"({"domain":"sync"})", "Missing action"},
      {R"({"domain":"sync","action":null})", "Missing action"},
      {R"({"domain":"nope","action":["a"]})", "Missing action"},
      {R"({"domain":"sandbox","action":"a","_msgId":1})", "SANDBOX_ACCESS_DENIED: /work/project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto reply = ask(c.request);
    ASSERT_FALSE(reply.ok()) << reply.value();
    const std::string& text = reply.error().message();
    if (c.error.ends_with("...")) {
      // Cuts off the three dots and compares the rest as a prefix, because the parser's own
      // description follows and its wording is not fixed here.
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
      // The JSON library starts its messages with a bracketed exception tag, which has to be
      // stripped before the text reaches the client.
      EXPECT_EQ(text.find("[json.exception"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
}

// A request line may be tens of megabytes; nesting that deep must not exhaust the stack.
TEST_F(DispatchTest, DeeplyNestedRequestIsRefusedNotFatal) {
  // About 400 KB of brackets. A parser or destructor that recurses would need one stack frame per
  // level, and running out of stack kills the process where no exception handler can help.
  const std::size_t levels = 200000;
  // The brackets are balanced and the document is valid JSON, so depth is the only reason to
  // refuse it.
  std::string deep = R"({"domain":"echo","action":"a","data":)" + std::string(levels, '[') +
                     std::string(levels, ']') + "}";
  auto reply = ask(deep);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().message().starts_with("Invalid JSON: ")) << reply.error().message();

  // Ordinary nesting still goes through unchanged.
  std::string nested = std::string(100, '[') + std::string(100, ']');
  auto ok = ask(R"({"domain":"echo","action":"a","data":)" + nested + "}");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // A hundred levels stay below the limit. An array of nothing but brackets is written without
  // spaces, so the output must equal the input exactly.
  EXPECT_EQ(json::parse(ok.value())["data"].dump(), nested);
}

TEST_F(DispatchTest, DispatcherSeesTheParsedRequest) {
  struct Case {
    std::string request;
    std::string quv;
    json data;
    // Set only when data is an object whose _agentId is a non-empty string.
    std::optional<std::string> agent_id;
  };
  // "agent-7" becomes the agent id and also stays in the data. An empty string, the number 5 and
  // an array that merely contains the word "_agentId" all give no agent id, and none of them makes
  // the request fail. Missing data arrives as null, and a missing quv as "0".
  const Case cases[] = {
      {R"({"domain":"echo","action":"run","quv":"cursor-2","data":{"_agentId":"agent-7","x":1}})",
       "cursor-2", json{{"_agentId", "agent-7"}, {"x", 1}}, "agent-7"},
      {R"({"domain":"echo","action":"run","data":{"_agentId":""}})", "0", json{{"_agentId", ""}},
       std::nullopt},
      {R"({"domain":"echo","action":"run","data":{"_agentId":5}})", "0", json{{"_agentId", 5}},
       std::nullopt},
      {R"({"domain":"echo","action":"run","data":["_agentId","a"]})", "0",
       json::array({"_agentId", "a"}), std::nullopt},
      {R"({"domain":"echo","action":"run"})", "0", json(nullptr), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Stops the test if the request failed, because `seen` would then still hold the message of
    // the previous case.
    ASSERT_TRUE(ask(c.request).ok());
    EXPECT_EQ(seen.domain, "echo");
    EXPECT_EQ(seen.action, "run");
    EXPECT_EQ(seen.quv, c.quv);
    EXPECT_EQ(seen.data, c.data);
    EXPECT_EQ(seen.agent_id, c.agent_id);
  }
}

TEST(ReplyData, KeepsDataOrTheOuterMessage) {
  using quorrel::handlers::QuorrelResponse;
  using quorrel::handlers::reply_data;
  // A response converts to a successful result, and only its data is kept; the domain, action and
  // client name are left behind.
  auto ok = reply_data(QuorrelResponse{"d", "a", json{{"k", 1}}, "q", std::nullopt});
  ASSERT_TRUE(ok.ok());
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro argument at the comma.
  EXPECT_EQ(ok.value(), (json{{"k", 1}}));

  auto failed = reply_data(Error("outer", Error("inner")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "outer");
  // Only the outer text survives, so a caller that puts this error into a reply cannot pass on
  // inner details.
  EXPECT_EQ(failed.error().cause(), nullptr);
}

}  // namespace
