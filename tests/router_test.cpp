// Tests of the router over the real socket: replies, refusals, extensions, broadcasts, bad lines.
#include "router.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extension/stream_manager.hpp"
#include "kit/temp_home.hpp"
#include "paths.hpp"
#include "process_manager.hpp"
#include "quorrel/message.hpp"
#include "quorrel/state.hpp"
#include "stream_buffer.hpp"
#include "tovik/socket_peer.hpp"

namespace {

using namespace std::chrono_literals;
using commands::extensions::AppHandle;
using nlohmann::json;
using process_manager::ProcessManager;
using quorrel::handlers::IpcMessage;
using quorrel::state::QuorrelState;
using socket_test::eventually;
using socket_test::Peer;
using support::Result;
using tovik::ipc_server::TovikIPCServer;

// Front-end events and folder-picker calls, shared with the server's threads.
struct Shell {
  // Guards all fields below, the picker's answer included: tests change them while server threads
  // may be using them.
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::string> picker_calls;
  // What the picker answers: a folder, nothing (cancelled) or an error text (prefix "!").
  std::optional<std::string> picker_answer;

  std::vector<std::pair<std::string, json>> emitted() {
    // Returns a copy made under the lock, so the caller can walk through it while server threads
    // go on adding events.
    std::lock_guard lock(mu);
    return events;
  }
  std::optional<json> event(const std::string& name) {
    // Finds the first event of that name; a later one with the same name is not seen.
    for (const auto& [n, p] : emitted())
      if (n == name) return p;
    return std::nullopt;
  }
};

// Test domains of the engine: each action shows one thing the bridge must do with a reply.
void add_test_domains(QuorrelState& state, const std::shared_ptr<std::atomic<int>>& refusals) {
  // The counter is captured as a shared pointer, so the handler and the test change the same
  // number and the handler keeps it alive.
  state.domains().add("code", [refusals](QuorrelState&, const IpcMessage& m) -> Result<json> {
    // Sends back the data as the handler got it, which lets a test see what enrichment added on
    // the way.
    if (m.action == "echo") return json{{"echo", m.data}};
    if (m.action == "flag-editors") return json{{"_broadcast_to_tovik", true}, {"x", 1}};
    // Carries only the flag; the sign-in data that is broadcast comes from the source given to
    // broadcast::set_auth_source.
    if (m.action == "login") return json{{"_broadcast_auth_change", true}};
    if (m.action == "active-path") return json{{"project", "p"}};
    if (m.action == "sandbox") {
      // fetch_sub returns the value before the subtraction: with 1 the first call is refused and
      // the retry granted, with 2 both are refused. Granted calls push the counter below zero,
      // which does no harm because each case sets it anew.
      if (refusals->fetch_sub(1) > 0) return support::Error("SANDBOX_ACCESS_DENIED:\"/tmp/proj\"");
      return json{{"granted", true}};
    }
    return support::make_error("Unknown code action: {}", m.action);
  });
  state.domains().add("user", [](QuorrelState& s, const IpcMessage& m) -> Result<json> {
    const std::string lang = m.data.value("language", "en");
    // Stored under the sender's quv before the reply is made, so later requests with that quv are
    // enriched with the new language.
    s.set_user_language(m.quv, lang);
    return json{{"_broadcast_language_change", true}, {"language", lang}};
  });
  state.domains().add("context", [](QuorrelState&, const IpcMessage& m) -> Result<json> {
    return json{{"line", m.data.value("line", 0)}};
  });
}

class SocketBridge : public kit::HomeTest {
 protected:
  std::shared_ptr<ProcessManager> pm = std::make_shared<ProcessManager>();
  std::shared_ptr<Shell> shell = std::make_shared<Shell>();
  // Starts at zero, so the sandbox action grants at once unless a test sets a number of refusals.
  std::shared_ptr<std::atomic<int>> refusals = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<TovikIPCServer> server;

  // Puts the state, the router, the callback and the server in place before run_server, so that
  // the first connection already finds all of them.
  void SetUp() override {
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<QuorrelState> state = std::move(created).value();
    add_test_domains(*state, refusals);
    *pm->quorrel_state.lock() = state;
    // The router sits in an optional; tests empty it again to get the "Router not initialized"
    // answers.
    pm->router.lock()->emplace();

    auto made = TovikIPCServer::create(paths::ostrel_socket_path());
    ASSERT_TRUE(made.ok()) << made.error().message();
    server = *made;
    AppHandle app;
    // Called from the server's threads. It holds its own share of the shell, so a late event
    // cannot reach a destroyed one.
    app.emit = [s = shell](const std::string& name, const json& payload) {
      std::lock_guard lock(s->mu);
      s->events.emplace_back(name, payload);
    };
    app.pick_folder = [s = shell](const std::string& title, const std::string& start)
        -> Result<std::optional<std::string>> {
      std::lock_guard lock(s->mu);
      // Recorded before the answer is chosen, so cancelled and failing dialogs count as calls too.
      s->picker_calls.push_back(title + "|" + start);
      // rfind with position 0 is a prefix test: "!dialog unavailable" becomes the error "dialog
      // unavailable". An empty optional skips this and is returned as a cancelled dialog.
      if (s->picker_answer && s->picker_answer->rfind("!", 0) == 0)
        return support::Error(s->picker_answer->substr(1));
      return s->picker_answer;
    };
    server->router_callback = commands::extensions::create_router_callback(app, pm);
    *pm->ipc_server.lock() = server;
    socket_test::run_server(server);
  }

  void TearDown() override {
    // The lookup and the auth source are set through free functions and not on pm, so one left in
    // place would carry over into the next test.
    routing::set_project_lookup(nullptr);
    broadcast::set_auth_source(nullptr);
    pm->quorrel_state.lock()->reset();
  }

  std::filesystem::path socket_path() const { return paths::ostrel_socket_path(); }
};

// ---- The router callback over the real socket -------------------------------------------

TEST_F(SocketBridge, EngineRequestIsAnsweredToItsSender) {
  Peer editor(socket_path());
  // The handshake returns the id the server gave this connection; a request that carries it as quv
  // gets its reply here.
  const std::string quv = editor.handshake("vscode");
  editor.send_json({{"domain", "code"},
                    {"action", "echo"},
                    {"quv", quv},
                    {"_msgId", "m1"},
                    {"data", {{"k", 1}}}});
  const auto line = editor.read_line();
  ASSERT_TRUE(line);
  // Compared as text, so the key order is checked too: nlohmann's default object sorts its keys.
  // The "lang" inside the echo was not sent; enrichment added it before the handler ran.
  EXPECT_EQ(*line, R"({"_msgId":"m1","action":"echo","data":{"echo":{"k":1,"lang":"en"}},"domain":"code","quv":")" +
                       quv + R"("})");

  // Handler failures come back as `err` replies, not as routing errors.
  editor.send_json({{"domain", "code"}, {"action", "nope"}, {"quv", quv}});
  // The text sits in a top-level `err`, whereas refusals by the router come as `data.error` with a
  // "Routing failed: " prefix.
  EXPECT_EQ(editor.read_json()["err"], "Unknown code action: nope");

  // Without its own id the reply goes to the front end, which is no socket client.
  editor.send_json({{"domain", "code"}, {"action", "echo"}});
  EXPECT_TRUE(editor.silent_for(300ms));
}

TEST_F(SocketBridge, RefusedRequestsAreAnsweredWithTheReason) {
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  struct Case {
    json request;
    std::string error;
  };
  // No extension is connected here, so a domain the engine does not hold has nobody to go to. A
  // request without a domain is reported as '*', and an engine domain without an action is refused
  // before any handler is asked.
  const std::vector<Case> cases = {
      {{{"domain", "Auth"}, {"action", "info"}}, "No extensions subscribe to domain 'Auth'"},
      {{{"domain", "code"}}, "Missing action"},
      {{{"action", "x"}}, "No extensions subscribe to domain '*'"},
  };
  for (const auto& c : cases) {
    editor.send_json(c.request);
    const json reply = editor.read_json();
    EXPECT_EQ(reply["data"]["error"], "Routing failed: " + c.error) << c.request;
    // These requests carry no quv, yet the refusal is addressed to the connection they came from.
    EXPECT_EQ(reply["quv"], quv);
  }

  // Uses a domain outside the engine, since the request must get as far as the router to find it
  // missing.
  pm->router.lock()->reset();
  editor.send_json({{"domain", "notes"}, {"action", "x"}});
  EXPECT_EQ(editor.read_json()["data"]["error"], "Routing failed: Router not initialized");

  // Comes last because the flag is not taken back in this test. From here on even an engine domain
  // that worked before is refused.
  pm->shutting_down = true;
  editor.send_json({{"domain", "code"}, {"action", "echo"}, {"quv", quv}});
  EXPECT_EQ(editor.read_json()["data"]["error"], "Routing failed: Shutdown in progress");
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
  const json forwarded = ext.read_json();
  EXPECT_EQ(forwarded["action"], "list");
  // The extension gets the data with the language added. No project lookup is set in this test, so
  // the path brings neither origin nor root.
  EXPECT_EQ(forwarded["data"], (json{{"filePath", "/somewhere/a.rs"}, {"lang", "en"}}));

  // The keys are deliberately not in sorted order: had the server parsed and rewritten the line,
  // they would come out sorted and the comparison below would fail.
  const std::string answer =
      R"({"flow":"res","domain":"notes","quv":")" + quv + R"(","_msgId":"n1","data":[1]})";
  ext.send_line(answer);
  // The quv inside the answer selects the editor that receives it.
  EXPECT_EQ(editor.read_line(), answer);
}

TEST_F(SocketBridge, ExtensionThatCannotBeReachedFailsTheRequest) {
  // Listed by the router (it registered), but no connection takes the message.
  pm->router.lock()->value().register_extension({"ghost", {"ghost"}, nullptr});
  Peer editor(socket_path());
  editor.handshake("vscode");
  editor.send_json({{"domain", "ghost"}, {"action", "x"}});
  // The same words as for a domain nobody registered: being listed in the router is not enough
  // when no connection takes the message.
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
  // A numeric id, which has to come back as a number.
  editors[0]->send_json({{"domain", "code"}, {"action", "flag-editors"}, {"quv", ids[0]}, {"_msgId", 5}});
  // The sender reads two lines, first its own reply with the id and then, in the loop, the copy
  // that every editor gets.
  const json reply = editors[0]->read_json();
  EXPECT_EQ(reply["_msgId"], 5);
  for (std::size_t i = 0; i < editors.size(); ++i) {
    const auto line = editors[i]->read_line();
    ASSERT_TRUE(line);
    // The copy has a null `_msgId`, so no editor can take it for an answer to its own request, and
    // its quv is rewritten to the receiver's id.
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
  // The sender gets the broadcast as well; `sourceQuv` tells each editor who made the change.
  for (auto* peer : {&a, &b}) {
    const json got = peer->read_json();
    EXPECT_EQ(got["action"], "language-changed");
    EXPECT_EQ(got["flow"], "brdc");
    EXPECT_EQ(got["data"], (json{{"language", "de"}, {"sourceQuv", qa}}));
    EXPECT_EQ(got["quv"], peer == &a ? qa : qb);
  }
  // Extensions get the broadcast with the quv "*" and not with the id of their connection.
  EXPECT_EQ(ext.read_json()["quv"], "*");
  // The event is recorded on a server thread and may come after the socket lines, so it is polled
  // for before it is read.
  ASSERT_TRUE(eventually([&] { return shell->event("quorrel:user:language-changed").has_value(); }));
  EXPECT_EQ(*shell->event("quorrel:user:language-changed"), (json{{"language", "de"}}));

  // The empty data object is needed: enrichment adds the language only to data that is an object,
  // so without it there would be nothing to echo.
  a.send_json({{"domain", "code"}, {"action", "echo"}, {"quv", qa}, {"data", json::object()}});
  EXPECT_EQ(a.read_json()["data"]["echo"]["lang"], "de");
}

TEST_F(SocketBridge, SignInChangeIsBroadcastAndShownToTheFrontEnd) {
  // Stands in for the engine's sign-in state until TearDown removes it; both the broadcast and the
  // front-end event take their data from it.
  broadcast::set_auth_source([](QuorrelState&) {
    return json{{"authenticated", true}, {"user", {{"_id", "u1"}}}, {"tokens", {{"access", "t"}}}};
  });
  Peer ext(socket_path());
  ext.extension_handshake("auth-watch", {"auth"});
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");

  editor.send_json({{"domain", "code"}, {"action", "login"}, {"quv", quv}});
  // Expected at the top level of this reply, unlike the editors' flag above, which is found inside
  // `data`.
  EXPECT_EQ(editor.read_json()["_broadcast_auth_change"], true);
  const json expected_data = {{"authenticated", true}, {"tokens", {{"access", "t"}}}, {"user", {{"_id", "u1"}}}};
  EXPECT_EQ(editor.read_json(), (json{{"action", "info"}, {"data", expected_data}, {"domain", "auth"},
                                      {"flow", "brdc"}, {"quv", quv}}));
  EXPECT_EQ(ext.read_json()["quv"], "*");
  ASSERT_TRUE(eventually([&] { return shell->event("quorrel:auth:info").has_value(); }));
  // The front end gets the bare data, without the envelope of domain, flow and quv that the socket
  // clients see.
  EXPECT_EQ(*shell->event("quorrel:auth:info"), expected_data);
}

TEST_F(SocketBridge, SelectedLinesAndActiveProjectAreShownToTheFrontEnd) {
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  editor.send_json({{"domain", "context"}, {"action", "select-lines"}, {"quv", quv}, {"data", {{"line", 4}}}});
  // The reply is read and dropped so that it is off the socket before the next request goes out.
  editor.read_json();
  editor.send_json({{"domain", "code"}, {"action", "active-path"}, {"quv", quv}});
  editor.read_json();
  // Waits only for the event of the second request and relies on that of the first having been
  // emitted by then.
  ASSERT_TRUE(eventually([&] { return shell->event("quorrel:project:changed").has_value(); }));
  EXPECT_EQ(*shell->event("context:current-line"), (json{{"line", 4}}));
  EXPECT_EQ(*shell->event("quorrel:project:changed"), (json{{"project", "p"}}));
}

TEST_F(SocketBridge, FolderRefusalAsksTheUserOnceAndRetriesOnce) {
  struct Case {
    int refusals;
    std::optional<std::string> answer;
    std::string outcome;  // the reply's data as text, or the routing error
  };
  // In order: the user cancels; the user picks a folder and the retry succeeds; the retry is
  // refused as well, and that second refusal goes to the sender without another dialog; the dialog
  // itself fails and its text becomes the routing error.
  const std::vector<Case> cases = {
      {1, std::nullopt, "Routing failed: Folder access not granted"},
      {1, "/tmp/proj", R"({"granted":true})"},
      {2, "/tmp/proj", "Routing failed: SANDBOX_ACCESS_DENIED:\"/tmp/proj\""},
      {1, "!dialog unavailable", "Routing failed: dialog unavailable"},
  };
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  for (const auto& c : cases) {
    *refusals = c.refusals;
    {
      // The block gives the lock back before the request is sent, because the picker takes the
      // same mutex on a server thread.
      std::lock_guard lock(shell->mu);
      shell->picker_answer = c.answer;
      shell->picker_calls.clear();
    }
    editor.send_json({{"domain", "code"}, {"action", "sandbox"}, {"quv", quv}});
    const json reply = editor.read_json();
    // Brings both kinds of reply down to one string, the routing error or the data as text, so a
    // single column of the table can hold either.
    const std::string got = reply.contains("quv") && reply["data"].contains("error")
                                ? reply["data"]["error"].get<std::string>()
                                : reply["data"].dump();
    EXPECT_EQ(got, c.outcome) << c.refusals;
    std::lock_guard lock(shell->mu);
    // Exactly one call in every case, even when the retry is refused. The start folder "/tmp/proj"
    // is the path between the quotes of the refusal.
    EXPECT_EQ(shell->picker_calls, std::vector<std::string>{"Select Project Root Folder|/tmp/proj"});
  }
}

TEST_F(SocketBridge, ReplyToAnExtensionRequestGoesToThatConnection) {
  Peer ext(socket_path());
  const std::string conn = ext.extension_handshake("tool", {"tool"});
  Peer editor(socket_path());
  editor.handshake("vscode");
  // `flow` is "req" because an extension also sends answers and broadcasts over this connection;
  // the quv is its own connection id, where the reply has to go.
  ext.send_json({{"flow", "req"}, {"domain", "code"}, {"action", "echo"}, {"quv", conn}, {"_msgId", "e1"}});
  const json reply = ext.read_json();
  EXPECT_EQ(reply["_msgId"], "e1");
  EXPECT_EQ(reply["quv"], conn);
  // The connected editor must see nothing of a reply meant for the extension.
  EXPECT_TRUE(editor.silent_for(200ms));
}

// ---- Hostile lines ------------------------------------------------------------------------

// A value nested `levels` deep: 100,000 levels make a line of about 200 KB, far past what a
// recursive copy or write survives.
std::string deep_array(std::size_t levels = 100000) {
  return std::string(levels, '[') + std::string(levels, ']');
}
std::string deep_object(std::size_t levels = 100000) {
  std::string out;
  // Each level takes five bytes to open and one to close, and the innermost value takes one more:
  // 600,001 bytes for the default depth.
  out.reserve(levels * 6 + 1);
  for (std::size_t i = 0; i < levels; ++i) out += R"({"a":)";
  out += "1";
  out += std::string(levels, '}');
  return out;
}

// Sends the same depth along each way a line can take through the server: answered by the socket,
// by the engine, forwarded to an extension, refused for want of a subscriber, or broadcast. All
// must end in the same refusal.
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
  // A fragment with a leading comma, spliced into the hand-written lines. The lines are put
  // together as text so that the test itself never has to build or write a json value this deep.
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
    // The sender is always answered, even for the extension's broadcast, so each case reads
    // exactly one line.
    const json reply = c.from->read_json();
    EXPECT_EQ(reply["data"]["error"], too_deep) << reply.dump();
    // The id is null also where the request had one, since there the id is itself the part that is
    // too deep.
    EXPECT_EQ(reply["_msgId"], nullptr);
  }

  // Both connections go on; the subscriber got none of the refused lines, and a nesting of
  // 128 levels still passes.
  editor.send_json({{"domain", "notes"}, {"action", "after"}, {"quv", quv}, {"data", json::object()}});
  // Two refused lines were meant for this extension's domain; had one been passed on, it would be
  // read here in place of "after".
  EXPECT_EQ(ext.read_json()["action"], "after");
  // The message object is one level and the array adds 127, which makes exactly 128. In the reply
  // the array sits one level deeper, inside `echo`, so the limit is one on incoming lines and not
  // on replies.
  editor.send_line(R"({"domain":"code","action":"echo")" + q + R"(,"_msgId":"m","data":)" +
                   deep_array(127) + "}");
  // Equal without an added language, because enrichment leaves data alone that is not an object.
  EXPECT_EQ(editor.read_json()["data"]["echo"], json::parse(deep_array(127)));
  ext.send_json({{"flow", "brdc"}, {"domain", "notes"}, {"action", "news"}, {"data", 1}});
  EXPECT_EQ(editor.read_json()["action"], "news");
}

TEST_F(SocketBridge, DeeplyNestedHandshakesAreRefused) {
  const std::string deep = deep_array();
  for (const std::string& data :
       {R"({"clientType":"vscode","extra":)" + deep + "}",
        R"({"clientType":"extension","extensionId":"x","domains":["x"],"manifest":)" + deep + "}"}) {
    // Shortened, since the whole value would put some 200 KB into each failure message.
    SCOPED_TRACE(data.substr(0, 60));
    Peer peer(socket_path());
    peer.send_line(R"({"domain":"system","action":"handshake","data":)" + data + "}");
    const json reply = peer.read_json();
    EXPECT_EQ(reply["flow"], "err");
    EXPECT_EQ(reply["data"]["error"], "Invalid JSON: nesting deeper than 128 levels");
    // A refused handshake also ends the connection, whereas clients that have already shaken hands
    // stay connected after a refused line.
    EXPECT_TRUE(peer.closed_without_reply());
  }
  // The server must still accept new clients after the two refusals.
  Peer later(socket_path());
  EXPECT_FALSE(later.handshake("vscode").empty());
}

// A line that is not JSON is answered with the parser's words, so the client never waits.
TEST_F(SocketBridge, LinesThatAreNotJsonAreAnswered) {
  Peer ext(socket_path());
  ext.extension_handshake("notes", {"notes"});
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  // Each line breaks a different rule of the parser: the byte 0xff never occurs in UTF-8, a
  // control character must be escaped inside a string, half a surrogate pair is no character, and
  // 1e400 is beyond a double's range of about 1.8e308. The NUL is appended as a char because a C
  // string would end at it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"invalid UTF-8", "{\"domain\":\"code\",\"action\":\"\xff\"}"},
      {"raw NUL", std::string(R"({"domain":"code","action":"a)") + '\0' + R"(b"})"},
      {"lone surrogate", R"({"domain":"code","action":"\ud800"})"},
      {"number too large", R"({"domain":"code","action":"echo","data":1e400})"},
      {"no JSON at all", "hello"},
  };
  // Editors and extensions are both tried, since either could be left waiting for an answer.
  for (Peer* peer : {&editor, &ext}) {
    for (const auto& [name, line] : cases) {
      SCOPED_TRACE(name);
      peer->send_line(line);
      const json reply = peer->read_json();
      const std::string error = reply["data"].value("error", "");
      // Only the prefix is checked; what follows is the parser's own wording and differs from case
      // to case.
      EXPECT_EQ(error.rfind("Invalid JSON: ", 0), 0u) << reply.dump();
      EXPECT_EQ(reply["_msgId"], nullptr);
    }
  }
  // The next line read is the answer to this ping, so the connection is still open and no second
  // reply to a bad line is left on it.
  editor.send_json({{"domain", "system"}, {"action", "ping"}, {"_msgId", "p"}});
  EXPECT_EQ(editor.read_json()["_msgId"], "p");
}

// An integer too large for 64 bits reads as a float; the reply carries it as it was sent.
TEST_F(SocketBridge, MessageIdsAreEchoedAsSent) {
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");
  const std::string q = R"(,"quv":")" + quv + R"(")";
  // The first id is 2 to the power of 64, one more than an unsigned 64-bit integer holds. Reading
  // and rewriting the numbers would turn 1.50 into 1.5 and 1E2 into 100.0, so the reply has to
  // carry the original text.
  for (const std::string id : {"18446744073709551616", "123456789012345678901234567890", "1.50",
                               "1E2", "-0.0"}) {
    SCOPED_TRACE(id);
    // Four requests because the reply is made in four different places, and each has to keep the
    // id's spelling.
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
      // The trailing comma makes the match end where the id ends. One follows because `_msgId`
      // sorts before the other keys of the reply.
      EXPECT_NE(line->find(R"("_msgId":)" + id + ","), std::string::npos) << *line;
    }
  }
}

// ---- Enrichment ---------------------------------------------------------------------------

TEST_F(SocketBridge, EnrichmentAddsProjectAndLanguage) {
  routing::set_project_lookup([](QuorrelState&, const std::string& path) -> std::optional<routing::ProjectRef> {
    // The prefix ends in a slash, so a sibling such as "/work/apple" would not count as part of
    // the project.
    if (path.rfind("/work/app/", 0) == 0) return routing::ProjectRef{"github.com:acme/app", "/work/app"};
    return std::nullopt;
  });
  // The language is kept by quv alone; no connection with this id has to exist.
  pm->quorrel_state.lock()->get()->set_user_language("vscode-9", "fr");
  struct Case {
    json message;
    json expected_data;  // discarded: the message must stay as it was
  };
  // A discarded value cannot come from an ordinary message, so it can mark the cases in which
  // nothing may change.
  const json unchanged = json::value_t::discarded;
  // Values the caller sent win. An own `projectRoot` is kept while the origin is still added, but
  // an own `origin` keeps both from being added. A `filePath` that is no string does not fall back
  // to `fpath`. A `lang` of null counts as present, an unknown quv gets "en", and messages without
  // an object as `data` stay as they are.
  const std::vector<Case> cases = {
      {{{"data", {{"filePath", "/work/app/src/a.rs"}}}},
       {{"filePath", "/work/app/src/a.rs"}, {"lang", "en"}, {"origin", "github.com:acme/app"}, {"projectRoot", "/work/app"}}},
      {{{"data", {{"fpath", "/work/app/b.rs"}}}},
       {{"fpath", "/work/app/b.rs"}, {"lang", "en"}, {"origin", "github.com:acme/app"}, {"projectRoot", "/work/app"}}},
      // A file in no project gets nothing but the language; a caller's own root is kept.
      {{{"data", {{"filePath", "/elsewhere/c.rs"}}}}, {{"filePath", "/elsewhere/c.rs"}, {"lang", "en"}}},
      {{{"data", {{"filePath", "/elsewhere/c.rs"}, {"projectRoot", "/elsewhere"}}}},
       {{"filePath", "/elsewhere/c.rs"}, {"lang", "en"}, {"projectRoot", "/elsewhere"}}},
      {{{"data", {{"filePath", "/work/app/f.rs"}, {"projectRoot", "/mine"}}}},
       {{"filePath", "/work/app/f.rs"}, {"lang", "en"}, {"origin", "github.com:acme/app"}, {"projectRoot", "/mine"}}},
      {{{"data", {{"filePath", "/work/app/d.rs"}, {"origin", "kept"}}}},
       {{"filePath", "/work/app/d.rs"}, {"lang", "en"}, {"origin", "kept"}}},
      {{{"data", {{"filePath", 5}, {"fpath", "/work/app/e.rs"}}}},
       {{"filePath", 5}, {"fpath", "/work/app/e.rs"}, {"lang", "en"}}},
      {{{"quv", "vscode-9"}, {"data", json::object()}}, {{"lang", "fr"}}},
      {{{"quv", "vscode-8"}, {"data", json::object()}}, {{"lang", "en"}}},
      {{{"quv", "vscode-9"}, {"data", {{"lang", nullptr}}}}, {{"lang", nullptr}}},
      {{{"domain", "code"}}, unchanged},
      {{{"data", {1, 2}}}, unchanged},
      {json::array({1}), unchanged},
  };
  for (const auto& c : cases) {
    // A copy, because enrichment changes the message in place and the original is still needed for
    // the comparison.
    json m = c.message;
    ASSERT_TRUE(routing::enrich_message_value(m, *pm).ok());
    if (c.expected_data.is_discarded()) {
      EXPECT_EQ(m, c.message);
    } else {
      EXPECT_EQ(m["data"], c.expected_data) << c.message;
    }
  }

  auto text = routing::enrich_message(R"({"data":{"fpath":"/work/app/x"}})", *pm);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"data":{"fpath":"/work/app/x","lang":"en","origin":"github.com:acme/app","projectRoot":"/work/app"}})");
  EXPECT_EQ(routing::enrich_message("{", *pm).error().message().rfind("Failed to parse message for enrichment: ", 0), 0u);

  // During shutdown enrichment succeeds but adds nothing, not even the language.
  pm->shutting_down = true;
  json m = {{"data", {{"filePath", "/work/app/a"}}}};
  ASSERT_TRUE(routing::enrich_message_value(m, *pm).ok());
  EXPECT_EQ(m, (json{{"data", {{"filePath", "/work/app/a"}}}}));
}

// ---- Deliveries of the front end's messages ------------------------------------------------

TEST_F(SocketBridge, EditorDeliveryFollowsTargetsOrQuv) {
  Peer a(socket_path());
  const std::string qa = a.handshake("vscode");
  Peer b(socket_path());
  const std::string qb = b.handshake("vscode");
  Peer c(socket_path());
  const std::string qc = c.handshake("zed");

  struct Case {
    json message;
    std::vector<Peer*> receivers;
  };
  // A quv of "0" or none at all reaches nobody, "*" reaches every editor, and an id reaches that
  // one. In the last case `targets` decides in spite of the quv "0"; the number 7 and the unknown
  // id are passed over without an error.
  const std::vector<Case> cases = {
      {{{"quv", "0"}, {"n", 1}}, {}},
      {{{"n", 2}}, {}},
      {{{"quv", "*"}, {"n", 3}}, {&a, &b, &c}},
      {{{"quv", qb}, {"n", 4}}, {&b}},
      {{{"quv", "0"}, {"targets", {qa, 7, qc, "gone-1"}}, {"n", 5}}, {&a, &c}},
  };
  const std::map<Peer*, std::string> id_of = {{&a, qa}, {&b, qb}, {&c, qc}};
  for (const auto& cs : cases) {
    // Succeeds also when nobody is to receive the message.
    ASSERT_TRUE(routing::route_to_tovik_clients(cs.message, *pm).ok()) << cs.message;
    for (Peer* p : {&a, &b, &c}) {
      const bool expected = std::find(cs.receivers.begin(), cs.receivers.end(), p) != cs.receivers.end();
      if (expected) {
        const json got = p->read_json();
        EXPECT_EQ(got["n"], cs.message["n"]);
        // Each copy carries its receiver's own id, whatever quv the message was sent with.
        EXPECT_EQ(got["quv"], id_of.at(p));
      } else {
        // Run for every editor left out of a case, so a wrong delivery shows up here and not as a
        // stray line in the next case.
        EXPECT_TRUE(p->silent_for(50ms)) << cs.message;
      }
    }
  }
}

TEST_F(SocketBridge, FanOutTracksRequestsAndReachesEverySubscriber) {
  Peer e1(socket_path());
  e1.extension_handshake("one", {"d"});
  Peer e2(socket_path());
  e2.extension_handshake("two", {"d"});
  {
    // The inner block releases the router before the send below, which looks into the router
    // itself.
    auto router = pm->router.lock();
    router->value().register_extension({"one", {"d"}, nullptr});
    router->value().register_extension({"two", {"d"}, nullptr});
  }
  ASSERT_TRUE(routing::send_message_to_extensions_only(R"({"domain":"d","flow":"req","_msgId":"r1","data":{}})", *pm).ok());
  for (Peer* p : {&e1, &e2}) EXPECT_EQ(p->read_json()["data"], (json{{"lang", "en"}}));
  {
    auto tracker = pm->request_tracker.lock();
    ASSERT_EQ(tracker->pending().size(), 1u);
    // One message id gives one entry although two extensions got the request; the entry names
    // "two", the one registered last.
    EXPECT_EQ(tracker->pending().at("r1").extension_id, "two");
  }
  // None of these may be tracked: the first is an answer and not a request, the second has no id,
  // and the third has an id that is not a string.
  for (const char* untracked : {R"({"domain":"d","flow":"res","_msgId":"r2"})", R"({"domain":"d","flow":"req"})",
                                R"({"domain":"d","flow":"req","_msgId":3})"}) {
    ASSERT_TRUE(routing::send_message_to_extensions_only(untracked, *pm).ok());
    // Both extensions still receive the untracked messages; reading them here also shows that
    // tracking does not decide delivery.
    e1.read_line();
    e2.read_line();
  }
  EXPECT_EQ(pm->request_tracker.lock()->pending().size(), 1u);

  auto none = routing::send_message_to_extensions_only(R"({"domain":"nobody","flow":"req","_msgId":"r9"})", *pm);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "No extensions subscribe to domain 'nobody'");
  // A request that nobody took must leave no entry behind, since no answer would ever clear it.
  EXPECT_EQ(pm->request_tracker.lock()->pending().count("r9"), 0u);
  EXPECT_EQ(routing::send_message_to_extensions_only("nope", *pm).error().message().rfind("Failed to parse message JSON: ", 0), 0u);
}

// A message whose enriched text is exactly n bytes (it already carries `lang`).
std::string message_of_size(std::size_t n, const std::string& domain) {
  // `lang` is already there so that enrichment adds nothing and the size stays as computed.
  json m = {{"domain", domain}, {"_msgId", "big"}, {"data", {{"lang", "en"}, {"pad", ""}}}};
  const std::size_t base = m.dump().size();
  // Each 'q' is one byte in the written text and needs no escape, so the padding fills the gap
  // exactly. n must not be smaller than base, or the unsigned subtraction wraps round to a huge
  // length.
  m["data"]["pad"] = std::string(n - base, 'q');
  return m.dump();
}

TEST_F(SocketBridge, LargeMessagesGoThroughTheRequestStream) {
  const auto streams = paths::velk_base_dir() / "streams";
  {
    auto made = extension::stream_manager::ExtensionStreamManager::create(streams, 1048576, 30000);
    ASSERT_TRUE(made.ok());
    *pm->stream_manager.lock() = *made;
  }
  // Registered with the router but not connected, so the socket never takes its messages and the
  // size alone decides between an error and the stream.
  pm->router.lock()->value().register_extension({"far", {"far"}, nullptr});

  // At the threshold the message is written directly; nobody takes it, and no stream is made.
  auto direct = routing::send_message_to_extensions_only(message_of_size(65535, "far"), *pm);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "No extensions subscribe to domain 'far'");
  EXPECT_FALSE(std::filesystem::exists(streams / "far"));

  // One byte more than the direct case above: at 65,536 bytes the message goes to the stream, and
  // the send succeeds although no extension is connected.
  const std::string big = message_of_size(65536, "far");
  ASSERT_TRUE(routing::send_message_to_extensions_only(big, *pm).ok());
  // Opens the file the send has written, with the same two numbers the stream manager was created
  // with.
  auto request = stream_buffer::CircularStreamBuffer::create(streams / "far" / "request.stream", 1048576, 30000);
  ASSERT_TRUE(request.ok());
  auto got = request->read();
  ASSERT_TRUE(got.ok());
  // Writing the parsed value again gives the same text because message_of_size also used dump(),
  // which sorts the keys.
  EXPECT_EQ((**got).dump(), big);

  // A socket extension that takes the message leaves the streams alone, whatever the size.
  Peer near(socket_path());
  near.extension_handshake("near", {"near"});
  ASSERT_TRUE(routing::send_message_to_extensions_only(message_of_size(70000, "near"), *pm).ok());
  // 70,000 bytes is above the size that went to a stream before, so the connection is tried first
  // and the stream is only for messages it does not take. The long limit leaves time for the big
  // line.
  EXPECT_EQ(near.read_line(30s)->size(), 70000u);
  EXPECT_FALSE(std::filesystem::exists(streams / "near"));
}

TEST_F(SocketBridge, DeliveriesBeforeStartUpReportWhatIsMissing) {
  EXPECT_EQ(routing::route_via_stream("x", "{}", *pm).error().message(), "Stream manager not initialized");
  // The text is parsed before the stream manager is looked up, so a broken message is reported as
  // such even though the manager is missing too.
  EXPECT_EQ(routing::route_via_stream("x", "{", *pm).error().message().rfind("Failed to parse message as JSON: ", 0), 0u);
  pm->router.lock()->reset();
  EXPECT_EQ(routing::send_message_to_extensions_only(R"({"domain":"d"})", *pm).error().message(), "Router not initialized");
  pm->ipc_server.lock()->reset();
  // Unlike the two calls above, a missing server is no error here: there are simply no editors to
  // reach.
  EXPECT_TRUE(routing::route_to_tovik_clients(json{{"quv", "*"}}, *pm).ok());
}

// ---- Broadcasts --------------------------------------------------------------------------

TEST_F(SocketBridge, BroadcastsReachTheSubscribersOfTheirDomain) {
  Peer auth_ext(socket_path());
  auth_ext.extension_handshake("auth-ext", {"auth"});
  Peer repo_ext(socket_path());
  repo_ext.extension_handshake("repo-ext", {"repo", "repo"});
  Peer ready_ext(socket_path());
  ready_ext.extension_handshake("ready-ext", {"extension"});
  Peer editor(socket_path());
  const std::string quv = editor.handshake("vscode");

  ASSERT_TRUE(broadcast::broadcast_auth_info(*pm).ok());
  // With no auth source set, the broadcast still goes out and names all three fields, with nulls
  // for user and tokens.
  const json signed_out = {{"authenticated", false}, {"tokens", nullptr}, {"user", nullptr}};
  EXPECT_EQ(editor.read_json(), (json{{"action", "info"}, {"data", signed_out}, {"domain", "auth"}, {"flow", "brdc"}, {"quv", quv}}));
  EXPECT_EQ(auth_ext.read_json()["quv"], "*");
  EXPECT_TRUE(repo_ext.silent_for(50ms));

  ASSERT_TRUE(broadcast::broadcast_head_changed(*pm, "github.com:a/b", "old", "new", "/w", "sync").ok());
  const json head = repo_ext.read_json();
  EXPECT_EQ(head["data"], (json{{"newSha", "new"}, {"oldSha", "old"}, {"origin", "github.com:a/b"}, {"reason", "sync"}, {"workspaceRoot", "/w"}}));
  EXPECT_TRUE(repo_ext.silent_for(50ms));  // subscribed twice, told once
  EXPECT_EQ(editor.read_json()["action"], "head-changed");
  EXPECT_TRUE(auth_ext.silent_for(50ms));

  ASSERT_TRUE(broadcast::broadcast_extension_ready(*pm).ok());
  const json ready = ready_ext.read_json();
  EXPECT_EQ(ready["action"], "ready");
  EXPECT_EQ(ready["data"], signed_out);
  // Readiness is meant for subscribers of "extension" alone, so the editor hears nothing, while
  // the two broadcasts before it reached editors as well.
  EXPECT_TRUE(editor.silent_for(100ms));

  ASSERT_TRUE(broadcast::broadcast_to_tovik(*pm, "code", "x", json{{"k", 1}}).ok());
  // This kind of message has no `flow` and a null `_msgId`, the same form as the copies made from
  // a flagged reply.
  EXPECT_EQ(*editor.read_line(), R"({"_msgId":null,"action":"x","data":{"k":1},"domain":"code","quv":")" + quv + R"("})");
}

TEST_F(SocketBridge, ShutdownSilencesSignInReadinessAndLanguageOnly) {
  Peer ext(socket_path());
  // Subscribed to all four domains, so the silence below can only come from the shutdown and not
  // from a missing subscription.
  ext.extension_handshake("all", {"auth", "extension", "user", "repo"});
  Peer editor(socket_path());
  editor.handshake("vscode");
  pm->shutting_down = true;

  // The three calls report success even though they send nothing, so callers need no special case
  // for a shutdown.
  ASSERT_TRUE(broadcast::broadcast_auth_info(*pm).ok());
  ASSERT_TRUE(broadcast::broadcast_extension_ready(*pm).ok());
  ASSERT_TRUE(broadcast::broadcast_language_change(*pm, "de", "*").ok());
  EXPECT_TRUE(ext.silent_for(100ms));
  EXPECT_TRUE(editor.silent_for(50ms));

  ASSERT_TRUE(broadcast::broadcast_head_changed(*pm, "o", "a", "b", "/w", "sync").ok());
  // As the first line read after the silenced calls, it also shows that none of them was merely
  // delayed.
  EXPECT_EQ(ext.read_json()["action"], "head-changed");
  EXPECT_EQ(editor.read_json()["action"], "head-changed");
  ASSERT_TRUE(broadcast::broadcast_to_tovik(*pm, "code", "y", nullptr).ok());
  EXPECT_EQ(editor.read_json()["action"], "y");
}

}  // namespace
