// Ids that editors send and that become one segment of a cloud path: over the socket, against
// a fake cloud that records every request.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/state.hpp"

namespace {

using nlohmann::json;

constexpr const char* kOrigin = "github.com:team/app";

class CloudRoutesOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    repo.write("a.txt", "a\n");
    repo.commit("first");
    cloud.set_default(kit::Reply::json(200, json::object()));
    state = engine_socket::signed_in_engine(repo.path(), kOrigin);
    ASSERT_NE(state, nullptr);
    bridge.start(state);
  }
  void TearDown() override { bridge.stop(); }

  kit::TempHome home;
  kit::FakeHttpServer cloud;
  kit::ScopedEnv env;
  kit::GitRepo repo;
  std::shared_ptr<quorrel::state::QuorrelState> state;
  engine_socket::Bridge bridge;
};

// A "." or ".." segment resolved on the way would send the call to another resource
// ("/v2/features/.." is "/v2/"); an empty one names none.
TEST_F(CloudRoutesOverSocket, DotAndEmptyIdsNeverBecomeAPathSegment) {
  struct Route {
    const char* domain;
    const char* action;
    const char* id_key;
    json data;
  };
  const std::vector<Route> routes = {
      {"feature", "get", "id", {{"origin", kOrigin}}},
      {"feature", "delete", "id", {{"origin", kOrigin}}},
      {"feature", "mutations", "id", {{"origin", kOrigin}}},
      {"feature", "patch", "id", {{"origin", kOrigin}, {"title", "T"}}},
      {"feature", "merge", "id", {{"origin", kOrigin}, {"into", "f2"}}},
      {"feature", "split", "id", {{"origin", kOrigin}, {"parts", 2}}},
      {"evolutionTrack", "get", "id", {{"origin", kOrigin}}},
      {"decision", "detail", "decisionId", {{"repoOrigin", kOrigin}}},
      {"decision", "edit", "decisionId", {{"repoOrigin", kOrigin}, {"intentId", "i1"}, {"action", "delete"}}},
      {"decision", "list", "intentId", {{"repoOrigin", kOrigin}}},
      {"intent", "get", "id", {{"repoOrigin", kOrigin}}},
      {"intent", "update", "id", {{"repoOrigin", kOrigin}, {"updates", json::object()}}},
      {"intent", "delete", "id", {{"repoOrigin", kOrigin}}},
      {"intent", "takeover", "intentId", {{"repoOrigin", kOrigin}}},
      {"intent", "get-blocks", "intentId", {{"repoOrigin", kOrigin}}},
  };
  for (const auto& route : routes) {
    for (const std::string id : {"..", ".", ""}) {
      const std::size_t before = cloud.requests().size();
      json data = route.data;
      data[route.id_key] = id;
      const json reply = bridge.request(route.domain, route.action, data);
      const std::string where = std::string(route.domain) + "/" + route.action + " id \"" + id + "\": " + reply.dump();
      // An empty id may also mean "none" (a list without an intent); a dot never does.
      if (!id.empty()) {
        const json error = reply.contains("err") ? reply["err"] : reply["data"].value("error", json());
        ASSERT_TRUE(error.is_string()) << where;
        EXPECT_NE(error.get<std::string>().find("Invalid "), std::string::npos) << where;
        EXPECT_NE(error.get<std::string>().find(" id: \"" + id + "\""), std::string::npos) << where;
      }
      const auto requests = cloud.requests();
      for (std::size_t i = before; i < requests.size(); ++i) ADD_FAILURE() << where << " sent " << requests[i].target;
    }
  }
}

// Every call is refused before it is sent when its path holds a dot segment, whatever built it.
TEST_F(CloudRoutesOverSocket, TheClientRefusesAPathWithADotSegment) {
  for (const std::string path : {"/features/..?origin=x", "/features/./x", "/..", "/intents/a/../b"}) {
    auto sent = state->api->make_authenticated_request("GET", path);
    ASSERT_FALSE(sent.ok()) << path;
    EXPECT_EQ(sent.error().message(), "Refused cloud path \"" + path + "\": it holds a dot segment");
  }
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(state->api->make_authenticated_request("GET", "/features/a..b?origin=..").ok());
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].target, "/v2/features/a..b?origin=..");
}

}  // namespace
