// Test fixture: a signed-in engine behind the real socket, with a fake cloud and a fake model
// provider, for the board, search, recent-project, group, context and session domains.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/forwarders.hpp"
#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/message.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/state.hpp"

namespace board_socket {

using nlohmann::json;
using quorrel::state::QuorrelState;

// Inline, so that the sources including this header share one definition.
inline constexpr const char* kUuid = "0a1b2c3d-0000-4000-8000-00000000000a";

// Requests leave through the bridge's editor connection, pass the real socket into the engine and
// come back as an envelope, which data() and err() unpack. Cloud and model calls end at the two
// fakes.
class BoardOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    env.set("VELK_ANTHROPIC_URL", provider.url());
    state = start_engine();
    // Set before start(), so that the bridge comes up with the clean-up after closed connections
    // in place.
    bridge.disconnect_cleanup = true;
    bridge.start(state);
  }
  void TearDown() override { bridge.stop(); }

  std::shared_ptr<QuorrelState> start_engine() {
    auto created = QuorrelState::create();
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one.
    EXPECT_TRUE(created.ok()) << created.error().chain();
    std::shared_ptr<QuorrelState> s = std::move(created).value();
    s->api->set_auth(cloud_test::auth_response("access-1", "refresh-1"));
    return s;
  }

  // Expects success and hands back the payload alone. A refusal placed inside "data" still passes
  // and has to be checked by the caller.
  json data(const std::string& domain, const std::string& action, const json& d = json::object()) {
    json reply = bridge.request(domain, action, d);
    EXPECT_FALSE(reply.contains("err")) << domain << ":" << action << " " << reply.dump();
    return reply["data"];
  }
  std::string err(const std::string& domain, const std::string& action, const json& d = json::object()) {
    json reply = bridge.request(domain, action, d);
    EXPECT_TRUE(reply.contains("err")) << domain << ":" << action << " " << reply.dump();
    return reply.value("err", "");
  }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::FakeHttpServer provider;
  kit::ScopedEnv env;
  std::shared_ptr<QuorrelState> state;
  // Declared last, so it is destroyed before the engine and the fakes it works with.
  engine_socket::Bridge bridge;
};

}  // namespace board_socket
