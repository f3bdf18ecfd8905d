// Editors' requests while another editor's request waits on a cloud that does not answer,
// stops in the middle of its reply or trickles it: over the real socket and router, against a
// loopback cloud.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/handlers/engine_socket.hpp"
#include "quorrel/state.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kOrigin = "github.com:team/app";

// How the cloud answers the feature list; every other call gets a 404 at once.
enum class Way { silent, stops_mid_body, trickles };

// A cloud on a loopback port that keeps its slow answers going until release().
class SlowCloud {
 public:
  explicit SlowCloud(Way way) : way_(way) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SlowCloud() {
    release();
    stopping_ = true;
    acceptor_.join();
    for (auto& t : served_) t.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  bool wait_in_flight() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kit::kPatience, [&] { return in_flight_ > 0; });
  }
  int in_flight() {
    std::lock_guard lock(mu_);
    return in_flight_;
  }
  // Ends the slow answers by closing their connections.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) served_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // The caller gave up on the call and closed its connection.
  static bool caller_left(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  static void send_all(int fd, const std::string& text) {
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  // True once released; otherwise after `pause`.
  bool released_within(std::chrono::milliseconds pause) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, pause, [&] { return released_; });
  }

  void serve(int fd) {
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      head.append(chunk, static_cast<std::size_t>(n));
    }
    if (head.find(" /v2/features") == std::string::npos) {
      send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                   "Connection: close\r\n\r\n{}");
      ::close(fd);
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++in_flight_;
      cv_.notify_all();
    }
    if (way_ != Way::silent) {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
      send_all(fd, "{\"features\": [");
    }
    // Goes on until released or until the caller gives up.
    while (!released_within(way_ == Way::trickles ? 500ms : 20ms) && !caller_left(fd)) {
      if (way_ == Way::trickles) send_all(fd, "  ");
    }
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    ::close(fd);
  }

  Way way_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> served_;  // touched by the acceptor only, joined after it
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
  bool released_ = false;
};

class SlowCloudOverSocket : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    env.set("VELK_API_URL", cloud.url() + "/v2");
    repo.write("a.txt", "a\n");
    repo.commit("first");
    state = engine_socket::signed_in_engine(repo.path(), kOrigin);
    ASSERT_NE(state, nullptr);
    bridge.start(state);
  }
  void TearDown() override {
    cloud.release();
    bridge.stop();
  }

  kit::TempHome home;
  SlowCloud cloud{GetParam()};
  kit::ScopedEnv env;
  kit::GitRepo repo;
  std::shared_ptr<quorrel::state::QuorrelState> state;
  engine_socket::Bridge bridge;
};

// The second editor's request needs no network: it is answered while the first editor's
// cloud call is still waiting, and the first editor still gets its answer afterwards.
TEST_P(SlowCloudOverSocket, ALocalRequestIsAnsweredWhileAnotherWaitsOnTheCloud) {
  bridge.a->send_json({{"domain", "feature"}, {"action", "list"}, {"quv", bridge.qa}, {"_msgId", "slow"},
                       {"data", {{"origin", kOrigin}}}});
  ASSERT_TRUE(cloud.wait_in_flight());

  for (const char* id : {"local-1", "local-2"}) {
    bridge.b->send_json({{"domain", "user"}, {"action", "get-language"}, {"quv", bridge.qb}, {"_msgId", id}});
    const json local = bridge.b->read_json();
    EXPECT_EQ(local["_msgId"], id);
    EXPECT_EQ(local["data"], (json{{"language", "en"}}));
  }
  bridge.b->send_json({{"domain", "recent"}, {"action", "list"}, {"quv", bridge.qb}, {"_msgId", "recent"}});
  const json recent = bridge.b->read_json();
  EXPECT_EQ(recent["_msgId"], "recent");
  EXPECT_FALSE(recent.contains("err")) << recent.dump();

  // Those answers did not wait for the cloud call: it is still in flight, unanswered.
  EXPECT_EQ(cloud.in_flight(), 1);
  EXPECT_TRUE(bridge.a->silent_for(50ms));

  cloud.release();
  const json slow = bridge.a->read_json();
  EXPECT_EQ(slow["_msgId"], "slow");
  EXPECT_FALSE(slow.dump().find("success\":true") != std::string::npos) << slow.dump();
}

// The same editor asks whether the application lives, and who is signed in, while its own
// earlier request waits on the cloud: both are answered at once; its other requests keep their
// order behind the one that waits.
TEST_P(SlowCloudOverSocket, AnEditorsPingIsAnsweredWhileItsOwnEarlierRequestWaitsOnTheCloud) {
  const auto send = [&](const char* domain, const char* action, const char* id) {
    bridge.a->send_json({{"domain", domain}, {"action", action}, {"quv", bridge.qa}, {"_msgId", id},
                         {"data", {{"origin", kOrigin}}}});
  };
  send("feature", "list", "slow");
  ASSERT_TRUE(cloud.wait_in_flight());
  send("user", "get-language", "after-slow");
  send("system", "ping", "ping");
  send("auth", "info", "info");

  const json ping = bridge.a->read_json();
  EXPECT_EQ(ping["_msgId"], "ping") << ping.dump();
  EXPECT_EQ(ping["data"]["success"], true);
  const json info = bridge.a->read_json();
  EXPECT_EQ(info["_msgId"], "info") << info.dump();
  EXPECT_EQ(info["data"]["authenticated"], true);
  // Both came while the cloud call was still in flight.
  EXPECT_EQ(cloud.in_flight(), 1);
  EXPECT_TRUE(bridge.a->silent_for(50ms));

  cloud.release();
  EXPECT_EQ(bridge.a->read_json()["_msgId"], "slow");
  const json after = bridge.a->read_json();
  EXPECT_EQ(after["_msgId"], "after-slow");
  EXPECT_EQ(after["data"], (json{{"language", "en"}}));
}

INSTANTIATE_TEST_SUITE_P(Ways, SlowCloudOverSocket,
                         ::testing::Values(Way::silent, Way::stops_mid_body, Way::trickles),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           switch (info.param) {
                             case Way::silent: return "Silent";
                             case Way::stops_mid_body: return "StopsMidBody";
                             case Way::trickles: return "Trickles";
                           }
                           return "Unknown";
                         });

}  // namespace
