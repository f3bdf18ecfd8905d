// Tests of the transport's reading of requests: framing that does not say where a body ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/transport/fixture.hpp"

namespace {

using nlohmann::json;
using shell_test::RawConnection;
using shell_test::count_of;
using shell_test::LimitedShell;

// A request whose end is unclear is answered 400 and its connection closed: what follows it
// is never served as a further request.
TEST(ShellTransportLimits, UnclearRequestFramingIsRefusedAndTheConnectionClosed) {
  LimitedShell shell(shell::TransportLimits{});
  const std::string command = "POST /ipc/echo HTTP/1.1\r\n" + shell.host() +
                              "Authorization: Bearer " + shell.app->token() +
                              "\r\nContent-Type: application/json\r\n";
  const std::string smuggled = "GET / HTTP/1.1\r\n" + shell.host() + "\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"two lengths", command + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
      {"length and chunks",
       command + "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"signed length", command + "Content-Length: +2\r\n\r\n{}"},
      {"hexadecimal length", command + "Content-Length: 0x2\r\n\r\n{}"},
      {"no request line", "NONSENSE\r\n" + shell.host() + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(shell.port);
    ASSERT_TRUE(conn.send(c.request + smuggled));
    const std::string answer = conn.read();
    EXPECT_TRUE(conn.closed()) << answer;
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << answer;
  }
}

}  // namespace
