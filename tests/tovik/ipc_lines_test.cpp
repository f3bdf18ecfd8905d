// Tests of what socket connections share: message ids echoed as written, parse failures logged
// without the line's text.
#include "tovik/ipc_lines.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
namespace ipc_lines = tovik::ipc_server::lines;

// A number that reads as a float (a fraction, or an integer past 64 bits) comes back as the
// request wrote it, not as the parser would write it again.
TEST(IpcLines, RepliesCarryTheMessageIdAsTheRequestWroteIt) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"_msgId":1.50,"action":"a"})", R"({"_msgId":1.50,"action":"a"})"},
      {R"({"_msgId":18446744073709551616,"action":"a"})",
       R"({"_msgId":18446744073709551616,"action":"a"})"},
      {R"({"_msgId":1e2,"action":"a"})", R"({"_msgId":1e2,"action":"a"})"},
      {R"({"_msgId":7,"action":"a"})", R"({"_msgId":7,"action":"a"})"},
      {R"({"_msgId":"m-1","action":"a"})", R"({"_msgId":"m-1","action":"a"})"},
      {R"({"action":"a"})", R"({"_msgId":null,"action":"a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto parsed = ipc_lines::parse_line(c.request);
    ASSERT_TRUE(parsed.ok());
    const json& msg = parsed.value();
    const json reply = {{"_msgId", ipc_lines::value_or_null(msg, "_msgId")}, {"action", "a"}};
    EXPECT_EQ(ipc_lines::with_msg_id(reply, msg, c.request), c.reply);
  }
}

// Lines carry passwords and tokens: the log says where the line stopped being JSON and its
// size, never its text.
TEST(IpcLines, ParseFailuresAreLoggedWithoutTheLinesText) {
  for (const std::string line : {R"({"password":"hunter2secret")", R"({"token":"hunter2secret" x})",
                                 R"(hunter2secret)"}) {
    SCOPED_TRACE(line);
    auto parsed = ipc_lines::parse_line(line);
    ASSERT_FALSE(parsed.ok());
    const std::string logged = ipc_lines::parse_failure(parsed.error(), line.size());
    EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
    EXPECT_TRUE(logged.ends_with("(a " + std::to_string(line.size()) + "-byte line)")) << logged;
    EXPECT_EQ(ipc_lines::invalid_json_text(parsed.error()).rfind("Invalid JSON: ", 0), 0u);
  }
}

}  // namespace
