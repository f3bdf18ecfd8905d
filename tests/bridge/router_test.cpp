// Tests of the router callback over the real socket: replies, refusals, extensions, bad lines.
#include "bridge/router.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/socket_bridge.hpp"
#include "tovik/socket_peer.hpp"

namespace {

using namespace std::chrono_literals;
using bridge_test::SocketBridge;
using nlohmann::json;
using socket_test::eventually;
using socket_test::Peer;
using quorrel::state::QuorrelState;

// ---- The router callback over the real socket -------------------------------------------

TEST_F(SocketBridge, EngineRequestIsAnsweredToItsSender) {
  // The handshake returns the id the server gave this connection; requests carry it as `quv` so
  // that the reply finds its way back.
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  editor.send_json({{"domain", "code"},
                    {"action", "echo"},
                    {"quv", quv},
                    {"_msgId", "m1"},
                    {"data", {{"k", 1}}}});
  const auto line = editor.read_line();
  ASSERT_TRUE(line);
  // Compares the raw line, which also pins the order of the keys: nlohmann's default object sorts
  // them by name. The `lang` inside the echo was not sent by the editor; enrichment added it
  // before the handler ran.
  EXPECT_EQ(*line, R"({"_msgId":"m1","action":"echo","data":{"echo":{"k":1,"lang":"en"}},"domain":"code","quv":")" +
                       quv + R"("})");

  // Handler failures come back as `err` replies, not as routing errors.
  editor.send_json({{"domain", "code"}, {"action", "nope"}, {"quv", quv}});
  EXPECT_EQ(editor.read_json()["err"], "Unknown code action: nope");

  // Without its own id the reply could reach no one: the connection answers with the field.
  editor.send_json({{"domain", "code"}, {"action", "echo"}, {"_msgId", "m2"}});
  // The reply carries the connection's own id although the request had none, and the error stands
  // under `data.error` without the `Routing failed: ` prefix.
  EXPECT_EQ(editor.read_json(), (json{{"_msgId", "m2"}, {"action", "echo"},
                                      {"data", {{"error", "Message missing 'quv' field"}}}, {"domain", "code"},
                                      {"quv", quv}}));
}

TEST_F(SocketBridge, RefusedRequestsAreAnsweredWithTheReason) {
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  struct Case {
    json request;
    std::string error;
  };
  // `Auth` with a capital is no engine domain, so it is looked up among the extensions and found
  // nowhere. A request without a domain is looked up as `*`, which is why the third error names
  // that.
  const std::vector<Case> cases = {
      {{{"domain", "Auth"}, {"action", "info"}, {"quv", quv}}, "No extensions subscribe to domain 'Auth'"},
      {{{"domain", "code"}, {"quv", quv}}, "Missing action"},
      {{{"action", "x"}, {"quv", quv}}, "No extensions subscribe to domain '*'"},
  };
  for (const auto& c : cases) {
    editor.send_json(c.request);
    const json reply = editor.read_json();
    EXPECT_EQ(reply["data"]["error"], "Routing failed: " + c.error) << c.request;
    EXPECT_EQ(reply["quv"], quv);
  }

  // An emptied router is a different failure from a domain without subscribers, and the reply has
  // to tell them apart.
  pm->router.lock()->reset();
  editor.send_json({{"domain", "notes"}, {"action", "x"}, {"quv", quv}});
  EXPECT_EQ(editor.read_json()["data"]["error"], "Routing failed: Router not initialized");

  // The router is still missing at this point, yet the reply names the shutdown, and it does so
  // for an engine domain that was served before.
  pm->shutting_down = true;
  editor.send_json({{"domain", "code"}, {"action", "echo"}, {"quv", quv}});
  EXPECT_EQ(editor.read_json()["data"]["error"], "Routing failed: Shutdown in progress");
}

// A peer's domain goes into the console lines of the bridge (stdout and stderr) with its
// control characters escaped: it can neither forge a line nor drive the terminal.
TEST_F(SocketBridge, ConsoleLinesEscapeWhatAPeerSent) {
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  const std::string hostile = "x\x1b]0;PWNED\x07\nDeep link: forged";
  // Capturing starts after the handshake, so the text holds what the request caused. Reading the
  // reply before taking the captured text gives the bridge time to have handled the request.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  editor.send_json({{"domain", hostile}, {"action", "x"}, {"quv", quv}});
  const json reply = editor.read_json();
  const std::string console = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  // The domain goes back to its sender unchanged, since JSON does its own escaping; the escaping
  // checked below concerns the console alone.
  EXPECT_EQ(reply["data"]["error"], "Routing failed: No extensions subscribe to domain '" + hostile + "'");
  // The escaped form must be present, as a backslash followed by letters and digits, and the raw
  // ESC and the raw line break must be absent. Checking for absence alone would also pass if
  // nothing had been printed.
  EXPECT_NE(console.find("x\\x1b]0;PWNED\\x07\\nDeep link: forged"), std::string::npos) << console;
  EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
  EXPECT_EQ(console.find("\nDeep link: forged"), std::string::npos) << console;
}

TEST_F(SocketBridge, ExtensionServesItsDomainAndAnswersTheEditor) {
  Peer ext(socket_path());
  ext.extension_handshake("notes", {"notes"});
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");

  editor.send_json({{"domain", "notes"},
                    {"action", "list"},
                    {"quv", quv},
                    {"_msgId", "n1"},
                    {"data", {{"filePath", "/somewhere/a.rs"}}}});
  // The extension sees the editor's data plus the language. No registered project holds
  // `/somewhere`, so neither `projectRoot` nor `origin` is added.
  const json forwarded = ext.read_json();
  EXPECT_EQ(forwarded["action"], "list");
  EXPECT_EQ(forwarded["data"], (json{{"filePath", "/somewhere/a.rs"}, {"lang", "en"}}));

  // The keys are deliberately not in alphabetical order. A bridge that parsed this answer and
  // wrote it out again would put `_msgId` first, so the comparison of raw lines below shows that
  // the text is passed on as it came.
  const std::string answer =
      R"({"flow":"res","domain":"notes","quv":")" + quv + R"(","_msgId":"n1","data":[1]})";
  ext.send_line(answer);
  EXPECT_EQ(editor.read_line(), answer);
}

TEST_F(SocketBridge, ExtensionThatCannotBeReachedFailsTheRequest) {
  // Listed by the router (it registered), but no connection takes the message.
  pm->router.lock()->value().register_extension({"ghost", {"ghost"}, nullptr});
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  // The sender gets the same error as for a domain with no subscriber at all: an extension counts
  // as serving a domain only if the message can be handed to a connection.
  editor.send_json({{"domain", "ghost"}, {"action", "x"}, {"quv", quv}});
  EXPECT_EQ(editor.read_json()["data"]["error"],
            "Routing failed: No extensions subscribe to domain 'ghost'");
}

TEST_F(SocketBridge, ReplyFlaggedForEditorsReachesEveryEditorAfterTheSender) {
  std::vector<std::unique_ptr<Peer>> editors;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    editors.push_back(std::make_unique<Peer>(socket_path()));
    ids.push_back(editors.back()->handshake("vscode"));
  }
  // The sender reads two lines, first its own reply with `_msgId` 5 and then the broadcast, which
  // reaches it like any other editor. That is why the loop below starts at index 0 again.
  editors[0]->send_json({{"domain", "code"}, {"action", "flag-editors"}, {"quv", ids[0]}, {"_msgId", 5}});
  const json reply = editors[0]->read_json();
  EXPECT_EQ(reply["_msgId"], 5);
  for (std::size_t i = 0; i < editors.size(); ++i) {
    const auto line = editors[i]->read_line();
    ASSERT_TRUE(line);
    // Each editor gets its own id in `quv`, while `_msgId` is null so that no client takes the
    // broadcast for an answer to a request of its own.
    EXPECT_EQ(*line, R"({"_msgId":null,"action":"flag-editors","data":{"_broadcast_to_tovik":true,"x":1},"domain":"code","quv":")" +
                         ids[i] + R"("})");
  }
}

TEST_F(SocketBridge, LanguageChangeIsBroadcastAndUsedForLaterRequests) {
  Peer ext(socket_path());
  ext.extension_handshake("lang-watch", {"user"});
  Peer a(socket_path());
  const std::string qa = a.handshake("vscode");
  Peer b(socket_path());
  const std::string qb = b.handshake("vscode");

  a.send_json({{"domain", "user"}, {"action", "set-language"}, {"quv", qa}, {"data", {{"language", "de"}}}});
  EXPECT_EQ(a.read_json()["action"], "set-language");  // the reply comes first
  // Both editors are told, the one that made the change included; `sourceQuv` lets a client
  // recognise its own change. Each copy is addressed to its receiver, whereas the extension,
  // subscribed to `user`, gets one with `*`.
  for (auto* peer : {&a, &b}) {
    const json got = peer->read_json();
    EXPECT_EQ(got["action"], "language-changed");
    EXPECT_EQ(got["flow"], "brdc");
    EXPECT_EQ(got["data"], (json{{"language", "de"}, {"sourceQuv", qa}}));
    EXPECT_EQ(got["quv"], peer == &a ? qa : qb);
  }
  EXPECT_EQ(ext.read_json()["quv"], "*");
  // The shell event is not tied to any line read above, so it is waited for. Its payload is just
  // the language, without `sourceQuv`.
  ASSERT_TRUE(eventually([&] { return shell->event("quorrel:user:language-changed").has_value(); }));
  EXPECT_EQ(*shell->event("quorrel:user:language-changed"), (json{{"language", "de"}}));

  // The change must also be stored for this editor: enrichment of its next request now adds `de`
  // where it would have added the default `en`.
  a.send_json({{"domain", "code"}, {"action", "echo"}, {"quv", qa}, {"data", json::object()}});
  EXPECT_EQ(a.read_json()["data"]["echo"]["lang"], "de");
}

// A bridge that reads a fixed sign-in instead of the engine's.
class SignedInBridge : public SocketBridge {
 protected:
  // Set in the constructor because GoogleTest runs that before SetUp, so the replacement is
  // already in place when the fixture sets itself up.
  SignedInBridge() {
    auth_source = [](QuorrelState&) {
      return json{{"authenticated", true}, {"user", {{"_id", "u1"}}}, {"tokens", {{"access", "t"}}}};
    };
  }
};

TEST_F(SignedInBridge, SignInChangeIsBroadcastAndShownToTheFrontEnd) {
  Peer ext(socket_path());
  ext.extension_handshake("auth-watch", {"auth"});
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");

  editor.send_json({{"domain", "code"}, {"action", "login"}, {"quv", quv}});
  // Here the flag sits at the top level of the reply, not inside `data` as with the broadcast to
  // editors. The reply itself still comes first.
  EXPECT_EQ(editor.read_json()["_broadcast_auth_change"], true);
  // The broadcast carries what `auth_source` returns at that moment, not something taken from the
  // login reply, and the front end is shown the same object.
  const json expected_data = {{"authenticated", true}, {"tokens", {{"access", "t"}}}, {"user", {{"_id", "u1"}}}};
  EXPECT_EQ(editor.read_json(), (json{{"action", "info"}, {"data", expected_data}, {"domain", "auth"},
                                      {"flow", "brdc"}, {"quv", quv}}));
  EXPECT_EQ(ext.read_json()["quv"], "*");
  ASSERT_TRUE(eventually([&] { return shell->event("quorrel:auth:info").has_value(); }));
  EXPECT_EQ(*shell->event("quorrel:auth:info"), expected_data);
}

TEST_F(SocketBridge, SelectedLinesAndActiveProjectAreShownToTheFrontEnd) {
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  editor.send_json({{"domain", "context"}, {"action", "select-lines"}, {"quv", quv}, {"data", {{"line", 4}}}});
  editor.read_json();
  editor.send_json({{"domain", "code"}, {"action", "active-path"}, {"quv", quv}});
  editor.read_json();
  // Waiting for the second request's event covers the first as well, since one editor's requests
  // are carried in turn; the line event can then be read without a wait of its own.
  ASSERT_TRUE(eventually([&] { return shell->event("quorrel:project:changed").has_value(); }));
  EXPECT_EQ(*shell->event("context:current-line"), (json{{"line", 4}}));
  EXPECT_EQ(*shell->event("quorrel:project:changed"), (json{{"project", "p"}}));
}

// The page's list of recent projects follows an editor's choice, which changes its order; a
// choice that failed changes nothing.
TEST_F(SocketBridge, AnEditorsChoiceOfARecentProjectIsToldToTheFrontEnd) {
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  auto told = [&] {
    std::size_t n = 0;
    for (const auto& [name, payload] : shell->emitted()) n += name == "quorrel:recent:changed" ? 1 : 0;
    return n;
  };
  // Two choices are sent, first one that fails and then one that succeeds. With the plain `list`
  // after them, exactly one of the three requests may raise the event, hence the count of 1 below.
  for (const json& data : {json{{"gone", true}}, json{{"root", "/r"}}}) {
    editor.send_json({{"domain", "recent"}, {"action", "select"}, {"quv", quv}, {"data", data}});
    editor.read_json();
  }
  editor.send_json({{"domain", "recent"}, {"action", "list"}, {"quv", quv}});
  editor.read_json();
  // The requests of one editor are carried in turn: once the last one's event is there, so is
  // every event of the ones before.
  editor.send_json({{"domain", "context"}, {"action", "select-lines"}, {"quv", quv}, {"data", {{"line", 1}}}});
  editor.read_json();
  ASSERT_TRUE(eventually([&] { return shell->event("context:current-line").has_value(); }));
  EXPECT_EQ(told(), 1u);
  EXPECT_EQ(*shell->event("quorrel:recent:changed"), json::object());
}

TEST_F(SocketBridge, ReplyToAnExtensionRequestGoesToThatConnection) {
  Peer ext(socket_path());
  const std::string conn = ext.extension_handshake("tool", {"tool"});
  Peer editor(socket_path());
  editor.handshake("vscode");
  // An extension marks a request with flow `req` and gives the id from its own handshake as `quv`;
  // the reply is routed by that id.
  ext.send_json({{"flow", "req"}, {"domain", "code"}, {"action", "echo"}, {"quv", conn}, {"_msgId", "e1"}});
  const json reply = ext.read_json();
  EXPECT_EQ(reply["_msgId"], "e1");
  EXPECT_EQ(reply["quv"], conn);
  // Absence can be shown only by waiting: a copy sent to the editor by mistake would have to turn
  // up within these 200 ms.
  EXPECT_TRUE(editor.silent_for(200ms));
}

// ---- Hostile lines ------------------------------------------------------------------------

// A value nested `levels` deep: 100,000 levels make a line of about 200 KB, far past what a
// recursive copy or write survives.
std::string deep_array(std::size_t levels = 100000) {
  // The innermost array is empty and counts as a level: `deep_array(2)` is `[[]]`.
  return std::string(levels, '[') + std::string(levels, ']');
}
std::string deep_object(std::size_t levels = 100000) {
  std::string out;
  // Each level takes six characters, five for the opening with its key and one for the closing
  // brace, and the innermost 1 adds one more: 600,001 bytes for 100,000 levels, reserved in one
  // go.
  out.reserve(levels * 6 + 1);
  for (std::size_t i = 0; i < levels; ++i) out += R"({"a":)";
  out += "1";
  out += std::string(levels, '}');
  return out;
}

TEST_F(SocketBridge, DeeplyNestedLinesAreRefusedOnEveryRoad) {
  Peer ext(socket_path());
  const std::string conn = ext.extension_handshake("notes", {"notes"});
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  const std::string deep = deep_array();
  const std::string too_deep = "Invalid JSON: nesting deeper than 128 levels";

  struct Case {
    std::string road;
    Peer* from;
    std::string line;
  };
  // The lines are put together as text, because a json value this deep would itself have to be
  // built and written out by the test. This fragment adds the sender's id and begins with its own
  // comma.
  const std::string q = R"(,"quv":")" + quv + R"(")";
  const std::vector<Case> cases = {
      {"top-level array", &editor, deep},
      {"top-level object", &editor, deep_object()},
      {"ping with a deep _msgId", &editor, R"({"domain":"system","action":"ping","_msgId":)" + deep + "}"},
      {"engine request with a deep _msgId", &editor,
       R"({"domain":"code","action":"echo")" + q + R"(,"_msgId":)" + deep + "}"},
      {"engine request with deep data", &editor,
       R"({"domain":"code","action":"echo")" + q + R"(,"data":)" + deep + "}"},
      {"deep data to a served extension domain", &editor,
       R"({"domain":"notes","action":"x")" + q + R"(,"data":)" + deep + "}"},
      {"deep data to a domain nobody serves", &editor,
       R"({"domain":"nobody","action":"x")" + q + R"(,"data":)" + deep + "}"},
      {"extension request with a deep _msgId", &ext,
       R"({"flow":"req","domain":"code","action":"echo","quv":")" + conn + R"(","_msgId":)" + deep + "}"},
      {"extension broadcast with deep data", &ext,
       R"({"flow":"brdc","domain":"notes","action":"x","data":)" + deep + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    c.from->send_line(c.line);
    const json reply = c.from->read_json();
    EXPECT_EQ(reply["data"]["error"], too_deep) << reply.dump();
    // A refused line gets no id back. The key is present but null, also where the line had a
    // `_msgId`, so a client has to match the refusal by order and not by id.
    EXPECT_EQ(reply["_msgId"], nullptr);
  }

  // Both connections go on; the subscriber got none of the refused lines, and a nesting of
  // 128 levels still passes.
  editor.send_json({{"domain", "notes"}, {"action", "after"}, {"quv", quv}, {"data", json::object()}});
  // The extension has read its own two refusals already, so if the deep `notes` message from the
  // editor had slipped through, it would be read here in place of `after`.
  EXPECT_EQ(ext.read_json()["action"], "after");
  // The outer object is one level and the arrays are 127, which makes exactly the 128 allowed. The
  // reply nests to 129, since the payload moves down under `echo`: the limit applies to what comes
  // in. The echo has no `lang`, because there is no object to add it to.
  editor.send_line(R"({"domain":"code","action":"echo")" + q + R"(,"_msgId":"m","data":)" +
                   deep_array(127) + "}");
  EXPECT_EQ(editor.read_json()["data"]["echo"], json::parse(deep_array(127)));
  // A broadcast of ordinary depth from the extension reaches the editor, so the same road that
  // refused the deep one is still open.
  ext.send_json({{"flow", "brdc"}, {"domain", "notes"}, {"action", "news"}, {"data", 1}});
  EXPECT_EQ(editor.read_json()["action"], "news");
}

TEST_F(SocketBridge, DeeplyNestedHandshakesAreRefused) {
  const std::string deep = deep_array();
  for (const std::string& data :
       {R"({"clientType":"vscode","extra":)" + deep + "}",
        R"({"clientType":"extension","extensionId":"x","domains":["x"],"manifest":)" + deep + "}"}) {
    // The trace shows the first 60 characters, enough to tell the two handshakes apart; the whole
    // text would put some 200 KB into a failure message.
    SCOPED_TRACE(data.substr(0, 60));
    Peer peer(socket_path());
    peer.send_line(R"({"domain":"system","action":"handshake","data":)" + data + "}");
    const json reply = peer.read_json();
    EXPECT_EQ(reply["flow"], "err");
    EXPECT_EQ(reply["data"]["error"], "Invalid JSON: nesting deeper than 128 levels");
    // Unlike a bad line on an established connection, a refused handshake ends the connection
    // after the error. The server itself goes on, as the handshake of a new peer below shows.
    EXPECT_TRUE(peer.closed_without_reply());
  }
  Peer later(socket_path());
  EXPECT_FALSE(later.handshake("vscode").empty());
}

// A line that is not JSON is answered with the parser's words, so the client never waits.
TEST_F(SocketBridge, LinesThatAreNotJsonAreAnswered) {
  Peer ext(socket_path());
  ext.extension_handshake("notes", {"notes"});
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"invalid UTF-8", "{\"domain\":\"code\",\"action\":\"\xff\"}"},
      {"raw NUL", std::string(R"({"domain":"code","action":"a)") + '\0' + R"(b"})"},
      {"lone surrogate", R"({"domain":"code","action":"\ud800"})"},
      {"number too large", R"({"domain":"code","action":"echo","data":1e400})"},
      {"no JSON at all", "hello"},
  };
  // Editor and extension connections are both tried. Each peer sends all five lines over one
  // connection, so every answer after the first also shows that the one before did not close it.
  for (Peer* peer : {&editor, &ext}) {
    for (const auto& [name, line] : cases) {
      SCOPED_TRACE(name);
      peer->send_line(line);
      const json reply = peer->read_json();
      // A default of empty text turns a reply without an error into a failed check that prints the
      // reply, instead of an exception. The `rfind` from position 0 is a test for the prefix; the
      // parser's own words after it are left open.
      const std::string error = reply["data"].value("error", "");
      EXPECT_EQ(error.rfind("Invalid JSON: ", 0), 0u) << reply.dump();
      EXPECT_EQ(reply["_msgId"], nullptr);
    }
  }
  editor.send_json({{"domain", "system"}, {"action", "ping"}, {"_msgId", "p"}});
  EXPECT_EQ(editor.read_json()["_msgId"], "p");
}

// An integer too large for 64 bits reads as a float; the reply carries it as it was sent.
TEST_F(SocketBridge, MessageIdsAreEchoedAsSent) {
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  const std::string q = R"(,"quv":")" + quv + R"(")";
  // The first id is 2 to the power of 64, one more than an unsigned 64-bit integer holds. Read as
  // a double and written again, `1.50` would become 1.5 and `1E2` would become 100.0, so the reply
  // has to reuse the text that was sent.
  for (const std::string id : {"18446744073709551616", "123456789012345678901234567890", "1.50",
                               "1E2", "-0.0"}) {
    SCOPED_TRACE(id);
    // Four places that write a reply are tried with each id, as the spelling could be lost in any
    // one of them.
    const std::vector<std::string> requests = {
        R"({"domain":"system","action":"ping","_msgId":)" + id + "}",  // answered by the socket
        R"({"domain":"code","action":"echo")" + q + R"(,"_msgId":)" + id + "}",  // by the engine
        R"({"domain":"code","action":"nope")" + q + R"(,"_msgId":)" + id + "}",  // engine error
        R"({"domain":"nobody","action":"x","_msgId":)" + id + "}",  // routing error
    };
    for (const auto& request : requests) {
      editor.send_line(request);
      const auto line = editor.read_line();
      ASSERT_TRUE(line);
      // Searches the raw line, since parsing it would lose the very spelling under test. The comma
      // after the id makes sure the number ends there: `1.500` would not pass for `1.50`.
      EXPECT_NE(line->find(R"("_msgId":)" + id + ","), std::string::npos) << *line;
    }
  }
}

}  // namespace
