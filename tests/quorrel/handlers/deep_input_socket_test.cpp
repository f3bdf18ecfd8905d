// Deeply nested input that reaches the engine from elsewhere than the request line: a cloud
// reply and a pinned board's Markdown. The engine answers and goes on.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/state.hpp"

namespace {

using nlohmann::json;
using quorrel::state::QuorrelState;

class DeepInputOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    auto created = QuorrelState::create();
    ASSERT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<QuorrelState> state = std::move(created).value();
    state->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    bridge.start(state);
  }
  void TearDown() override { bridge.stop(); }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  engine_socket::Bridge bridge;
};

TEST_F(DeepInputOverSocket, DeepCloudReplyIsAnErrorNotACrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  cloud.on_prefix("GET", "/v2/features", kit::Reply(200, deep, {{"Content-Type", "application/json"}}));
  json reply = bridge.request("feature", "list", {{"origin", "github.com:team/app"}});
  EXPECT_EQ(reply["data"], (json{{"error", "API GET failed: error decoding response body"}, {"success", false}}))
      << reply.dump().substr(0, 300);

  cloud.on_prefix("GET", "/v2/features", kit::Reply::json(200, json::array({1, 2})));
  reply = bridge.request("feature", "list", {{"origin", "github.com:team/app"}});
  EXPECT_EQ(reply["data"], json::array({1, 2})) << reply.dump();
}

// "- - - … x" on one line is a list nested in a list 5,000 times; the board keeps the first
// levels as a tree and the rest as one flat list, so copying and writing it stays shallow.
// How the cost grows with the depth is measured by bench/pin_deep_list.
TEST_F(DeepInputOverSocket, DeeplyNestedMarkdownListPinsAShallowBoard) {
  std::string markdown;
  for (int i = 0; i < 5000; ++i) markdown += "- ";
  markdown += "x";
  bridge.a->send_json({{"domain", "pinboard"},
                       {"action", "pin"},
                       {"quv", bridge.qa},
                       {"_msgId", "pin"},
                       {"data", {{"markdown", markdown}, {"agent", {{"sessionId", "s1"}}}}}});
  json reply = bridge.a->read_json();
  ASSERT_FALSE(reply.contains("err")) << reply.dump().substr(0, 300);

  int depth = 0;
  const json* level = &reply["data"]["nodes"];
  while (level->size() == 1 && !(*level)[0]["children"].empty()) {
    level = &(*level)[0]["children"];
    ++depth;
  }
  EXPECT_EQ(depth, 32);
  // The deepest kept item holds every deeper one, in order, the last one carrying the text.
  ASSERT_EQ(level->size(), 5000u - 32);
  EXPECT_EQ(level->back()["text"], "x");
  EXPECT_EQ(bridge.request("pinboard", "list", json::object()).contains("err"), false);
}

}  // namespace
