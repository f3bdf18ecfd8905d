// Tests of the front-end transport's gate and commands: token, host and origin, grants, statuses, refused bodies.
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/transport/fixture.hpp"

namespace {

using nlohmann::json;
using shell_test::RawConnection;
using shell_test::count_of;
using shell_test::dump_error;
using shell_test::LimitedShell;
using shell_test::ShellTransportTest;

// Sends real HTTP requests to the shell's transport and checks the status and JSON body that come
// back. The fixture holds the running app, its port, a client and the count of echo calls; `post`
// builds command requests and `auth` gives headers that pass the gate. The cases follow a request
// through the transport: token, host and origin first, then the grant for plugin commands, then
// the lookup, the arguments and the command itself. The last test needs its own body limit, so it
// starts a separate shell and writes raw bytes to see how the connection ends.
TEST_F(ShellTransportTest, CommandWithTokenAnswers) {
  auto res = post("echo", R"({"a":1,"b":"x"})", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Both sides are compared as parsed JSON, so key order and spacing in the answer don't matter.
  EXPECT_EQ(json::parse(res->body), (json{{"a", 1}, {"b", "x"}}));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  // An empty body means no arguments.
  res = client().Post("/ipc/echo", auth(), "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Echo gives back its arguments, so `{}` here shows that the empty text became an empty object
  // and was not refused with 400 as malformed JSON.
  EXPECT_EQ(json::parse(res->body), json::object());

  // The page's own origin is accepted.
  auto headers = auth();
  headers.emplace("Origin", app_->address());
  res = post("echo", "{}", headers);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Each 403 case carries the right token, so only its host or origin can be the reason for the
// refusal. Each 401 case keeps the client's usual host and sends no origin, which leaves the token
// as the reason.
TEST_F(ShellTransportTest, RefusesWithoutTokenOrFromElsewhere) {
  const std::string token = app_->token();
  std::string wrong = token;
  // Changes only the last character: a token ending in `0` now ends in `1`, and any other ending
  // becomes `0`. The length stays the same, so only a comparison that reaches the end can tell the
  // two apart. The token must not be empty, as `back()` needs a character.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::string port = std::to_string(port_);
  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string query;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", {}, "", 401},
      {"wrong token", {{"Authorization", "Bearer " + wrong}}, "", 401},
      {"token prefix", {{"Authorization", "Bearer " + token.substr(0, 10)}}, "", 401},
      {"token with more", {{"Authorization", "Bearer " + token + "0"}}, "", 401},
      {"wrong query token", {}, "?token=" + wrong, 401},
      // Addresses are kept in histories and logs, and sent on: a token there is not taken.
      {"right token in the address", {}, "?token=" + token, 401},
      {"other scheme", {{"Authorization", "Basic " + token}}, "", 401},
      {"host by name", {{"Authorization", "Bearer " + token}, {"Host", "localhost:" + port}}, "", 403},
      {"host other port", {{"Authorization", "Bearer " + token}, {"Host", "127.0.0.1:1"}}, "", 403},
      {"foreign host", {{"Authorization", "Bearer " + token}, {"Host", "evil.example"}}, "", 403},
      {"foreign origin",
       {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}}, "", 403},
      {"null origin", {{"Authorization", "Bearer " + token}, {"Origin", "null"}}, "", 403},
      {"origin other port",
       {{"Authorization", "Bearer " + token}, {"Origin", "http://127.0.0.1:1"}}, "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client().Post(("/ipc/echo" + c.query).c_str(), c.headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_TRUE(json::parse(res->body).contains("error"));
  }
  // One check after the loop covers all the cases, because the counter only has to move once for
  // it to fail.
  EXPECT_EQ(echo_calls_.load(), 0) << "a refused call must not reach the command";

  // The event stream is guarded the same way.
  for (const std::string& query : {std::string(), "?token=" + token}) {
    auto res = client().Get(("/ipc/events" + query).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << query;
  }
}

// These calls all pass the gate, so the status tells how far the command got: 404 when the exact
// name, case included, is unknown, 400 when the body is not a JSON object, and 422 when the
// command ran and failed or threw.
TEST_F(ShellTransportTest, ErrorsHaveClearStatuses) {
  struct Case {
    std::string command;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nope", "{}", 404, "Command nope not found"},
      {"Echo", "{}", 404, "Command Echo not found"},
      {"fail", "{}", 422, "boom: {\"status\":409}"},
      {"throws", "{}", 422, "it threw"},
      {"echo", "not json", 400, "The arguments of echo must be a JSON object"},
      {"echo", "[1,2]", 400, "The arguments of echo must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    auto res = post(c.command, c.body, auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A missing `error` key reads as an empty string here and shows up as a plain mismatch.
    EXPECT_EQ(json::parse(res->body).value("error", ""), c.error);
  }
}

// The grant is checked before the lookup. An ungranted plugin command therefore gets 403 whether
// or not anything answers it, and 404 is left for `plugin:window|title`, which is granted but has
// no handler. `plugin:echo|x` is refused although `echo` itself passes, so the prefix decides
// which rule applies.
TEST_F(ShellTransportTest, ShellCommandsPassOnlyWithAGrant) {
  struct Case {
    std::string command;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Granted and registered.
      {"plugin:updater|check", 200, ""},
      // Granted, but no area here answers it.
      {"plugin:window|title", 404, "Command plugin:window|title not found"},
      // Outside the default sets: refused before anything runs.
      {"plugin:window|set_title", 403, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:shell|execute", 403, "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:dialog|confirm", 403, "Command plugin:dialog|confirm not allowed by ACL"},
      {"plugin:echo|x", 403, "Command plugin:echo|x not allowed by ACL"},
      // The application's own commands need no grant.
      {"echo", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto res = post(c.command, "{}", auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(res->body).value("error", ""), c.error);
    }
  }
}

TEST(ShellTransportLimits, RefusedRequestsEndWithTheirBodyUnread) {
  shell::TransportLimits limits;
  // The limit is 1048576 bytes and the body below is 4194304, so the last case is refused for its
  // size alone, with a valid token.
  limits.max_body_bytes = 1024 * 1024;
  LimitedShell shell(limits);
  const std::string token = shell.app->token();
  // More than the socket buffers take, and no line break: a server that went on reading after
  // its answer would take it for a next request.
  const std::string body(4 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    // Holds the request line and the case's own headers. Each must end in a line break but not in
    // a blank line, since the shared headers are appended to it.
    std::string request;
    std::string status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no token", "POST /ipc/echo HTTP/1.1\r\n", "401", "Missing or wrong token"},
      {"foreign origin",
       "POST /ipc/echo HTTP/1.1\r\nAuthorization: Bearer " + token +
           "\r\nOrigin: http://evil.example\r\n",
       "403", "Forbidden origin"},
      {"not a command", "POST /index.html HTTP/1.1\r\n", "405",
       "Only commands carry a request body"},
      {"over the limit", "POST /ipc/echo HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n",
       "413", "The request body is larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(shell.port);
    ASSERT_TRUE(conn.send(c.request + shell.host() + "Content-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    // The body is sent from a second thread because the send can block once the socket buffers are
    // full, while this thread must be free to read the answer. Its result is ignored: the server
    // may close the connection before taking all of the body.
    std::thread sender([&] { conn.send(body); });
    const std::string answer = conn.read();
    // Joining comes after the read, so a blocked sender can't keep the answer from being read, and
    // before `conn` goes out of scope, which the thread uses by reference.
    sender.join();
    EXPECT_TRUE(conn.closed()) << "the connection ends after the answer";
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find(dump_error(c.error)), std::string::npos) << answer.substr(0, 400);
    // A second status line would mean that bytes of the body had been parsed as another request.
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << "the body was never taken for a request";
  }

  // The page's own calls go on as before.
  httplib::Client client("127.0.0.1", shell.port);
  // A new connection to the same server, with a body of 7 bytes, shows that the refusals did not
  // stop it from serving.
  auto res = client.Post("/ipc/echo", {{"Authorization", "Bearer " + token}}, R"({"a":1})",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"a":1})");
}

}  // namespace
