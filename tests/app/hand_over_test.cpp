// Tests of handing links to the running copy over the socket, and of a second start doing so.
#include "app/hand_over.hpp"

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "kit/eventually.hpp"
#include "kit/temp_home.hpp"
#include "running_app.hpp"
#include "support/paths.hpp"
#include "tovik/socket_peer.hpp"
#include "tovik/socket_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using socket_test::Peer;
using socket_test::SocketServer;

TEST_F(SocketServer, LinksHandedOverReachTheCallbackWithoutAnEditorConnecting) {
  auto opened = std::make_shared<std::vector<std::vector<std::string>>>();
  start([opened](const std::shared_ptr<tovik::ipc_server::TovikIPCServer>& s) {
    s->open_urls_callback = [opened](std::vector<std::string> urls) { opened->push_back(std::move(urls)); };
  });
  const std::vector<std::string> links = {"velkcode://intent/ab?origin=o", "velkcode://not-a-link"};
  auto handed = app::hand_over::hand_over_links(socket_path(), links, 10s);
  ASSERT_TRUE(handed.ok()) << handed.error().chain();
  EXPECT_EQ(*handed, 2u);
  ASSERT_EQ(opened->size(), 1u);
  EXPECT_EQ(opened->front(), links);
  for (const auto& event : rec->snapshot()) EXPECT_EQ(event.rfind("connect ", 0), std::string::npos) << event;

  // A request the server cannot read is refused with the field it lacks.
  struct Case {
    json data;
    std::string error;
  };
  for (const Case& c : {Case{json::object(), "missing field `urls`"}, Case{{{"urls", "x"}}, "missing field `urls`"},
                        Case{{{"urls", {"a", 1}}}, "invalid type: `urls` holds a value that is not a string"}}) {
    Peer peer(socket_path());
    peer.send_json({{"domain", "system"}, {"action", "open-urls"}, {"data", c.data}});
    EXPECT_EQ(peer.read_json(), (json{{"action", "open-urls"}, {"data", {{"error", c.error}}}, {"domain", "system"},
                                      {"flow", "err"}}));
  }
  EXPECT_EQ(opened->size(), 1u);
}

TEST_F(SocketServer, HandingOverFailsWithTheReason) {
  // Nothing listens yet: tried until the patience runs out.
  auto unreachable = app::hand_over::hand_over_links(socket_path(), {"velkcode://intent/a?origin=o"}, 300ms);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message().rfind("cannot reach it at \"" + socket_path().string() + "\": ", 0), 0u)
      << unreachable.error().message();

  start();  // a server that opens no links
  auto refused = app::hand_over::hand_over_links(socket_path(), {"velkcode://intent/a?origin=o"}, 10s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "it refused them: links cannot be opened here");
}

// The page's event stream of a running application, read on a thread of its own until
// `until` appears in it.
class EventStream {
 public:
  // `host`: the run's own name and port, which the page's server answers only at.
  EventStream(int port, const std::string& host, const std::string& token, std::string until)
      : until_(std::move(until)) {
    reader_ = std::thread([this, port, host, token] {
      httplib::Client sse("127.0.0.1", port);
      sse.Get("/ipc/events", {{"Host", host}, {"Authorization", "Bearer " + token}}, [&](const char* data, std::size_t n) {
        std::lock_guard lock(mutex_);
        text_.append(data, n);
        if (text_.find(until_) != std::string::npos) seen_ = true;
        return !seen_.load() && !stop_.load();
      });
    });
  }
  ~EventStream() {
    stop_ = true;
    reader_.join();
  }
  bool seen() const { return seen_.load(); }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool connected() {
    std::lock_guard lock(mutex_);
    return !text_.empty();
  }

 private:
  std::string until_;
  std::mutex mutex_;
  std::string text_;
  std::atomic<bool> seen_{false};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A link opened while the application runs (a second start given it, as the desktop does for
// a clicked link) reaches the running copy's page as the deep-link event; the second start
// exits 0 without touching the data folder.
TEST(SecondStart, HandsItsLinksToTheRunningCopy) {
  kit::TempHome home;
  app_test::RunningApp first(home.path(), "first");
  ASSERT_TRUE(first.wait_ready()) << first.out() << first.err();
  std::smatch match;
  const std::string out = first.out();
  ASSERT_TRUE(std::regex_search(out, match, std::regex(R"(http://([a-z0-9-]+\.localhost):(\d+)/#token=([0-9a-f]+))")));
  EventStream page(std::stoi(match[2]), match[1].str() + ":" + match[2].str(), match[3], "0f3a-9c");
  // The stream's first bytes (its opening comment or the replayed state) say it is open.
  ASSERT_TRUE(kit::eventually([&] { return page.connected(); })) << "the page's stream did not open";

  const std::string link = "velkcode://intent/0F3A-9c?origin=host%3Aorg%2Frepo";
  app_test::RunningApp second(home.path(), "second", std::nullopt, {"--headless", link, "velkcode://bogus"});
  const auto status = second.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the second start is still running";
  EXPECT_EQ(*status, 0) << second.err();
  EXPECT_NE(second.out().find("Velk Code is already running for the data folder \"" +
                              support::paths::velk_base_dir().string() + "\" (process " +
                              std::to_string(first.pid()) + "); handed 2 link(s) to it."),
            std::string::npos)
      << second.out() << second.err();
  EXPECT_EQ(second.out().find("Quorrel is now in-process"), std::string::npos) << second.out();

  ASSERT_TRUE(kit::eventually([&] { return page.seen(); })) << page.text();
  EXPECT_NE(page.text().find("velkcode://deep-link"), std::string::npos) << page.text();
  for (const char* member : {R"("kind":"intent")", R"("id":"0f3a-9c")", R"("origin":"host:org/repo")"}) {
    EXPECT_NE(page.text().find(member), std::string::npos) << member << "\n" << page.text();
  }
  ASSERT_TRUE(kit::eventually([&] { return first.err().find("Ignoring unparseable deep link: velkcode://bogus") !=
                                            std::string::npos; }))
      << first.err();
  EXPECT_NE(first.out().find("Deep link: Intent 0f3a-9c in host:org/repo"), std::string::npos) << first.out();

  // Without a link a second start still refuses, saying who runs.
  app_test::RunningApp third(home.path(), "third");
  EXPECT_EQ(third.wait_exit(60s), std::optional<int>(1));
  EXPECT_NE(third.err().find("Velk Code is already running"), std::string::npos) << third.err();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(30s), std::optional<int>(0)) << first.err();
}

}  // namespace
