// Tests of front-end messages to the engine, editors and extensions, streams and deep nesting.
#include "bridge/send_message.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/router.hpp"
#include "bridge/stream_buffer.hpp"
#include "commands/extension_commands.hpp"
#include "commands/streams.hpp"
#include "commands/table.hpp"
#include "extension/stream_manager.hpp"
#include "kit/env.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/message.hpp"
#include "quorrel/state.hpp"
#include "shell/app.hpp"
#include "tovik/socket_peer.hpp"

namespace {

using namespace std::chrono_literals;
using bridge::AppHandle;
using bridge::send_message;
using nlohmann::json;
using bridge::process_manager::ProcessManager;
using quorrel::handlers::IpcMessage;
using quorrel::state::QuorrelState;
using socket_test::eventually;
using socket_test::Peer;
using support::Result;
using tovik::ipc_server::TovikIPCServer;

// Front-end events and the lines the server hands to the front end's output path.
struct FrontEnd {
  // Held by the emit and output callbacks while they append, and by payloads() and lines() while
  // they read. Both readers return copies, so assertions run without the lock and cannot hold up a
  // callback.
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::string> output_lines;

  // Gives the payloads in arrival order. An event that never fired yields an empty vector, which
  // is how the tests assert that nothing was emitted.
  std::vector<json> payloads(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return output_lines;
  }
};

// The id doubles as the name, and `domains` must be a JSON array. A braced argument such as
// {"notes"} at the call sites becomes the array ["notes"].
json manifest(const std::string& id, const json& domains) {
  return {{"id", id},
          {"name", id},
          {"version", "1"},
          {"description", "d"},
          {"binary", {{"path", "bin"}}},
          {"domains", {{"subscribe", domains}}}};
}

// Wires the pieces that send_message works through: an engine state with two small handlers, a
// router and a running socket server. FrontEnd records what would reach the page.
class FrontEndMessages : public kit::HomeTest {
 protected:
  std::shared_ptr<ProcessManager> pm = std::make_shared<ProcessManager>();
  // Shared because the emit and output lambdas hold their own copies of the pointer, so a callback
  // that runs late still has a live recorder to write to.
  std::shared_ptr<FrontEnd> front = std::make_shared<FrontEnd>();
  std::shared_ptr<TovikIPCServer> server;
  AppHandle app;

  // The order matters: handlers are added before the state is published in `pm`, and the server
  // gets all its callbacks before it runs, so no client can connect to a half-wired server. A
  // failed ASSERT here makes the framework skip the test body, while TearDown still runs.
  void SetUp() override {
    forget_pair();
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<QuorrelState> state = std::move(created).value();
    // "echo" wraps whatever data reached the engine, so a test can see exactly what was delivered,
    // including null when there was none. Any other action except "flag-editors" fails with a text
    // that the tests look for in the reply.
    state->domains().add("code", [](QuorrelState&, const IpcMessage& m) -> Result<json> {
      if (m.action == "echo") return json{{"echo", m.data}};
      if (m.action == "flag-editors") return json{{"_broadcast_to_tovik", true}, {"x", 1}};
      return support::make_error("Unknown code action: {}", m.action);
    });
    // Raises the language flag for any action. The data must be a JSON object, because value()
    // throws on other types; an object without "language" gives "en".
    state->domains().add("user", [](QuorrelState&, const IpcMessage& m) -> Result<json> {
      return json{{"_broadcast_language_change", true}, {"language", m.data.value("language", "en")}};
    });
    *pm->quorrel_state.lock() = state;
    pm->router.lock()->emplace();

    // The init-capture copies the member pointer into the lambda. Naming the member directly would
    // capture `this` and tie the callback to the fixture's lifetime.
    app.emit = [f = front](const std::string& name, const json& payload) {
      std::lock_guard lock(f->mu);
      f->events.emplace_back(name, payload);
    };
    auto made = TovikIPCServer::create(support::paths::ostrel_socket_path());
    ASSERT_TRUE(made.ok()) << made.error().message();
    server = *made;
    server->router_callback = bridge::router::create_router_callback(app, pm);
    server->registration_callback = commands::extensions::create_registration_callback(app, pm);
    server->unregistration_callback = commands::extensions::create_unregistration_callback(app, pm);
    server->output_callback = [f = front](const std::string& line) {
      std::lock_guard lock(f->mu);
      f->output_lines.push_back(line);
    };
    *pm->ipc_server.lock() = server;
    socket_test::run_server(server);
  }

  void TearDown() override {
    pm->quorrel_state.lock()->reset();
    forget_pair();
  }

  // The stream buffers belong to the whole process, not to the fixture, so they are cleared before
  // and after a test. Otherwise a record left by one test would be picked up by the next message
  // without data, and the "not initialized" refusals could not be provoked.
  static void forget_pair() {
    std::lock_guard lock(bridge::stream_buffer::STREAM_BUFFERS.mutex);
    bridge::stream_buffer::STREAM_BUFFERS.buffers.clear();
  }

  // Serialises with dump(), which sorts keys and rewrites numbers. Tests that depend on the exact
  // bytes of a message call send_message themselves.
  Result<std::string> send(const json& message) { return send_message(message.dump(), *pm, app); }

  // Null has two meanings here: the engine received no data, or the send failed. The second case
  // also records a test failure. A reply without "echo" reads as null too, since operator[]
  // inserts missing keys.
  json echo_of(const json& message) {
    auto reply = send(message);
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    if (!reply.ok()) return json();
    return json::parse(*reply)["data"]["echo"];
  }

  // Reads the fill level of the stream the front end writes to, without consuming anything; zero
  // means that every record was taken.
  std::uint64_t unread_from_front_end() {
    return (*commands::streams::stream_get_stats())["fromOstrel"]["used"].get<std::uint64_t>();
  }

  // Waits for both the handshake reply and the registration event, so the domain can be routed to
  // when this returns. The wait accepts any registration event, which suits tests that connect a
  // single extension. A failed ASSERT leaves only this helper, not the calling test.
  void connect_extension(Peer& ext, const std::string& id, const json& domains) {
    ext.send_json({{"action", "handshake"},
                   {"domain", "system"},
                   {"data",
                    {{"clientType", "extension"},
                     {"extensionId", id},
                     {"domains", domains},
                     {"manifest", manifest(id, domains)}}}});
    ASSERT_EQ(ext.read_json()["data"]["extensionId"], id);
    ASSERT_TRUE(eventually([&] { return !front->payloads("extension:registered").empty(); }));
  }
};

// ---- Engine domains --------------------------------------------------------------------

TEST_F(FrontEndMessages, EngineReplyIsTheResultAndTheOutputEvent) {
  auto reply = send({{"domain", "code"},
                     {"action", "echo"},
                     {"quv", "0"},
                     {"_msgId", "f1"},
                     {"data", {{"filePath", "/tmp/a.rs"}}}});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // The front end's engine requests are not enriched.
  EXPECT_EQ(*reply,
            R"({"_msgId":"f1","action":"echo","data":{"echo":{"filePath":"/tmp/a.rs"}},"domain":"code","quv":"0"})");
  // Comparing with a one-element vector checks the count as well as the text: one request, one
  // output event.
  EXPECT_EQ(front->payloads("x-output"), std::vector<json>{"OSTREL START:0 " + *reply});

  // A handler failure is an answer too, with `err`.
  auto failed = send({{"domain", "code"}, {"action", "nope"}, {"quv", "0"}, {"_msgId", "f2"}, {"data", json::object()}});
  ASSERT_TRUE(failed.ok()) << failed.error().message();
  EXPECT_EQ(json::parse(*failed)["err"], "Unknown code action: nope");
  // The failed request emitted its own output event, beside the one from the echo above.
  EXPECT_EQ(front->payloads("x-output").size(), 2u);
}

// The page's engine requests are read once and passed on; the reply still carries `_msgId` as
// the page wrote it, also when it was sent as a number no 64-bit integer holds.
TEST_F(FrontEndMessages, EngineRepliesEchoTheMessageIdAsWritten) {
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold; as a double
  // it would print in exponent form. Likewise 1.50 would come back as 1.5. The quoted id covers
  // the ordinary string case.
  for (const std::string id : {"18446744073709551616", "1.50", "-0.0", "\"f1\""}) {
    SCOPED_TRACE(id);
    // Runs the id through both a successful reply and an error reply.
    for (const std::string action : {"echo", "nope"}) {
      const std::string text =
          R"({"domain":"code","action":")" + action + R"(","quv":"0","data":{"k":1},"_msgId":)" + id + "}";
      auto reply = send_message(text, *pm, app);
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      // The trailing comma ends the match at the end of the id, so a longer number such as 1.500
      // would not pass for 1.50.
      EXPECT_NE(reply->find(R"("_msgId":)" + id + ","), std::string::npos) << *reply;
    }
  }
}

// Stream data joins the message a level down, so the joined message is checked again.
TEST_F(FrontEndMessages, StreamDataThatMakesTheMessageTooDeepIsRefused) {
  ASSERT_TRUE(bridge::stream_buffer::get_stream_buffers().ok());
  json record = 1;
  // Wraps the number in 128 arrays, exactly the limit, so the record on its own is acceptable. As
  // the value of "data" it sits inside the message object, which makes 129 levels.
  for (int i = 0; i < 128; ++i) record = json::array({std::move(record)});
  ASSERT_TRUE(commands::streams::stream_write_from_ostrel(record).ok());
  auto reply = send({{"domain", "code"}, {"action", "echo"}, {"quv", "0"}, {"_msgId", "deep"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "Invalid JSON: nesting deeper than 128 levels");

  // A message with its own data does not touch the stream, so this shows that the refusal left the
  // engine path working.
  EXPECT_EQ(echo_of({{"domain", "code"}, {"action", "echo"}, {"quv", "0"}, {"data", {{"k", 1}}}}),
            (json{{"k", 1}}));
}

TEST_F(FrontEndMessages, RefusedMessagesRejectTheCommand) {
  // Each pair holds a message and the start of its expected error. The stream cases rely on SetUp
  // having cleared the buffers, and show that "data":null counts as no data.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{not json", "Failed to parse message: "},
      {R"({"domain":"code","quv":"0","data":{}})", "Missing action"},
      {R"({"domain":"code","action":"echo","quv":"0"})", "Stream buffers not initialized for Ostrel UI"},
      {R"({"domain":"code","action":"echo","quv":"0","data":null})",
       "Stream buffers not initialized for Ostrel UI"},
      {R"({"domain":"notes","action":"list","quv":"0","data":{}})",
       "No extensions subscribe to domain 'notes'"},
  };
  for (const auto& [text, error] : cases) {
    auto reply = send_message(text, *pm, app);
    ASSERT_FALSE(reply.ok()) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
    // own detail may follow the fixed part.
    EXPECT_EQ(reply.error().message().rfind(error, 0), 0u) << reply.error().message();
  }
  // A refusal is returned to the caller only. Unlike a handler failure, it produces no output
  // event.
  EXPECT_TRUE(front->payloads("x-output").empty());

  // Comes after the loop because it drops the engine for the rest of the test. The message below
  // carries data, so the missing engine is what fails, not the stream.
  pm->quorrel_state.lock()->reset();
  auto no_engine = send({{"domain", "code"}, {"action", "echo"}, {"data", json::object()}});
  ASSERT_FALSE(no_engine.ok());
  EXPECT_EQ(no_engine.error().message(), "Quorrel state not initialized");
}

// Deep messages from the page, through the real transport and command table: a clear refusal,
// and the application goes on.
TEST_F(FrontEndMessages, DeeplyNestedMessagesFromThePageAreRefused) {
  shell::AppConfig config;
  config.headless = true;
  config.exit_on_signals = false;
  config.host_name = "127.0.0.1";  // what the test's client names
  shell::App shell(config);
  commands::table::install(shell.commands(), {pm, app, {}});
  ASSERT_TRUE(shell.start().ok());
  const std::string address = shell.address();
  httplib::Client client("127.0.0.1", std::stoi(address.substr(address.rfind(':') + 1)));
  client.set_read_timeout(std::chrono::seconds(30));
  const httplib::Headers auth = {{"Authorization", "Bearer " + shell.token()}};
  // If the server gives no response at all, for instance because it died, this records a failure
  // and returns status 0 with a null body.
  const auto call = [&](const std::string& body) {
    auto res = client.Post("/ipc/send_message", auth, body, "application/json");
    EXPECT_TRUE(res);
    return res ? std::make_pair(res->status, json::parse(res->body)) : std::make_pair(0, json());
  };

  // 100000 levels is far past the limit of 128, and deep enough to threaten the stack of a parser
  // that recurses once per level.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string road;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"top-level array", deep},
      {"engine request with a deep _msgId", R"({"domain":"code","action":"echo","quv":"0","_msgId":)" + deep + "}"},
      {"engine request with deep data", R"({"domain":"code","action":"echo","quv":"0","data":)" + deep + "}"},
      {"deep data to an extension domain", R"({"domain":"notes","action":"x","quv":"*","data":)" + deep + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    // The message travels as a JSON string, so the request body is only one level deep and the
    // nesting is first met when send_message parses the text.
    const auto [status, body] = call(json{{"message", c.message}}.dump());
    EXPECT_NE(status, 200);
    EXPECT_EQ(body.value("error", ""), "Failed to parse message: nesting deeper than 128 levels") << body;
  }
  // The body itself nested too deep.
  const auto [status, body] = call(R"({"message":)" + deep + "}");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "The arguments of send_message must be a JSON object");

  // An ordinary message over the same server and client shows that it still serves requests after
  // all the refusals.
  const auto [ok_status, ok_body] =
      call(json{{"message", json{{"domain", "code"}, {"action", "echo"}, {"quv", "0"}, {"data", {{"k", 1}}}}.dump()}}.dump());
  EXPECT_EQ(ok_status, 200) << ok_body;
}

TEST_F(FrontEndMessages, OnlyTheEditorBroadcastFlagReachesEditors) {
  Peer editor(support::paths::ostrel_socket_path());
  const std::string quv = editor.handshake("vscode");

  auto reply = send({{"domain", "code"}, {"action", "flag-editors"}, {"quv", "0"}, {"data", json::object()}});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(json::parse(*reply)["data"]["x"], 1);
  // The editor's copy carries the editor's own `quv` in place of the sender's "0", a null `_msgId`
  // because none was sent, and the flag still inside the data.
  EXPECT_EQ(editor.read_json(), (json{{"_msgId", nullptr},
                                      {"action", "flag-editors"},
                                      {"data", {{"_broadcast_to_tovik", true}, {"x", 1}}},
                                      {"domain", "code"},
                                      {"quv", quv}}));

  // Sign-in and language flags are acted on only for socket clients.
  ASSERT_TRUE(send({{"domain", "user"}, {"action", "set"}, {"quv", "0"}, {"data", {{"language", "de"}}}}).ok());
  // Absence can only be shown by waiting: the editor must receive nothing for the whole interval.
  EXPECT_TRUE(editor.silent_for(300ms));
  // One output event for each of the two sends, so the language request was answered even though
  // its flag had no further effect.
  EXPECT_EQ(front->payloads("x-output").size(), 2u);
  EXPECT_TRUE(front->payloads("quorrel:user:language-changed").empty());
}

// ---- Data left in the front end's stream ------------------------------------------------

TEST_F(FrontEndMessages, MessageWithoutDataTakesTheNextStreamRecord) {
  ASSERT_TRUE(bridge::stream_buffer::get_stream_buffers().ok());
  const json record = {{"body", "from the stream"}};
  ASSERT_TRUE(commands::streams::stream_write_from_ostrel(record).ok());

  // Own data, or another client's message: the stream is left alone.
  EXPECT_EQ(echo_of({{"domain", "code"}, {"action", "echo"}, {"quv", "0"}, {"data", {{"own", 1}}}}),
            (json{{"own", 1}}));
  // Null and not an error: a message whose `quv` is not "0" goes without data instead of drawing
  // on the front end's stream.
  EXPECT_EQ(echo_of({{"domain", "code"}, {"action", "echo"}, {"quv", "vscode-1"}}), nullptr);
  EXPECT_GT(unread_from_front_end(), 0u);

  // The record is taken exactly once.
  EXPECT_EQ(echo_of({{"domain", "code"}, {"action", "echo"}, {"quv", "0"}}), record);
  EXPECT_EQ(unread_from_front_end(), 0u);
  // With the stream drained but its buffers in place, null data reaches the engine as null. Only
  // missing buffers turn this into a refusal.
  EXPECT_EQ(echo_of({{"domain", "code"}, {"action", "echo"}, {"quv", "0"}, {"data", nullptr}}), nullptr);
}

TEST_F(FrontEndMessages, LargePayloadTravelsThroughTheStream) {
  // 400 KiB, so the record, the reply and the output event are all large. The checks below show
  // that the reply comes back whole and in a single event.
  const std::string big(400 * 1024, 'q');
  ASSERT_TRUE(commands::streams::stream_write_from_ostrel({{"blob", big}}).ok());
  auto reply = send({{"domain", "code"}, {"action", "echo"}, {"quv", "0"}, {"_msgId", "big"}});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(json::parse(*reply)["data"]["echo"]["blob"], big);
  ASSERT_EQ(front->payloads("x-output").size(), 1u);
  EXPECT_EQ(front->payloads("x-output")[0], "OSTREL START:0 " + *reply);
}

// ---- Other domains: editors and extensions ----------------------------------------------

TEST_F(FrontEndMessages, ExtensionServesItsDomainAndAnswersTheFrontEnd) {
  Peer ext(support::paths::ostrel_socket_path());
  connect_extension(ext, "notes", {"notes"});

  auto result = send({{"domain", "notes"},
                      {"action", "list"},
                      {"flow", "req"},
                      {"quv", "0"},
                      {"_msgId", "f9"},
                      {"data", {{"q", 1}}}});
  ASSERT_TRUE(result.ok()) << result.error().message();
  // Success with an empty result means the message was handed on. The extension's answer arrives
  // later through the output callback, not as this call's return value.
  EXPECT_EQ(*result, "");
  const json got = ext.read_json();
  EXPECT_EQ(got["action"], "list");
  EXPECT_EQ(got["_msgId"], "f9");
  EXPECT_EQ(got["data"]["q"], 1);
  const json pending = commands::streams::get_request_tracker_stats(*pm);
  // Checked before the extension answers, while the request "f9" is still open.
  EXPECT_EQ(pending["pending_ids"], json::array({"f9"}));

  // The keys are deliberately not in sorted order. Parsing and dumping the line would put `_msgId`
  // first, so the equality below proves that it is passed on unchanged.
  const std::string answer = R"({"flow":"res","domain":"notes","quv":"0","_msgId":"f9","data":[1,2]})";
  ext.send_line(answer);
  // The answer comes in over the socket independently of this thread, so it has to be polled for.
  ASSERT_TRUE(eventually([&] { return !front->lines().empty(); }));
  EXPECT_EQ(front->lines()[0], answer);
}

TEST_F(FrontEndMessages, LargeExtensionMessageComesFromTheStream) {
  Peer ext(support::paths::ostrel_socket_path());
  connect_extension(ext, "notes", {"notes"});
  const std::string big(200 * 1024, 'n');
  ASSERT_TRUE(commands::streams::stream_write_from_ostrel({{"text", big}}).ok());

  // Taking data from the stream is not limited to engine domains: this message has none, and the
  // extension receives the 200 KiB record as its data.
  auto result = send({{"domain", "notes"}, {"action", "save"}, {"quv", "0"}, {"_msgId", "s1"}});
  ASSERT_TRUE(result.ok()) << result.error().message();
  const json got = ext.read_json();
  EXPECT_EQ(got["action"], "save");
  EXPECT_EQ(got["data"]["text"], big);
}

TEST_F(FrontEndMessages, EditorsNamedByTheMessageReceiveIt) {
  Peer editor(support::paths::ostrel_socket_path());
  const std::string quv = editor.handshake("vscode");
  Peer other(support::paths::ostrel_socket_path());
  const std::string other_quv = other.handshake("vscode");

  // Editors took it; with no extension for the domain nothing was lost.
  auto result = send({{"domain", "review"}, {"action", "show"}, {"targets", {quv}}, {"data", {{"n", 1}}}});
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, "");
  const json got = editor.read_json();
  EXPECT_EQ(got["quv"], quv);
  EXPECT_EQ(got["data"], (json{{"n", 1}}));
  EXPECT_TRUE(other.silent_for(200ms));

  // "*" reaches both editors, and each copy is stamped with the `quv` of the editor that receives
  // it.
  auto all = send({{"domain", "review"}, {"action", "show"}, {"quv", "*"}, {"data", json::object()}});
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(editor.read_json()["quv"], quv);
  EXPECT_EQ(other.read_json()["quv"], other_quv);

  // With an extension for the domain, the editor named by `quv` and the extension both get it.
  Peer ext(support::paths::ostrel_socket_path());
  // Connected only now, because the sends above need the "review" domain to have no subscriber.
  connect_extension(ext, "review", {"review"});
  ASSERT_TRUE(send({{"domain", "review"}, {"action", "open"}, {"quv", quv}, {"data", json::object()}}).ok());
  EXPECT_EQ(editor.read_json()["action"], "open");
  EXPECT_EQ(ext.read_json()["action"], "open");
}

}  // namespace
