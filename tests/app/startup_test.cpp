// Tests of start-up steps: extension errors, the sign-in change flag and deep links.
#include "app/startup.hpp"

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "support/paths.hpp"
#include "app/run_events.hpp"
#include "bridge/forwarders.hpp"
#include "bridge/process_manager.hpp"
#include "kit/eventually.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/runtime.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace forwarders = bridge::forwarders;

// Runs the start-up steps in temporary homes and checks what they print, which events they emit
// and how they end. The fixture makes a process manager and an AppHandle whose emit function
// records events under a mutex. The failure test builds its own set for each case, and the
// deep-link tests need just a handle. The authentication hooks are set through a free function and
// outlast a test's local variables, so whoever sets them has to reset them.
class StartupTest : public kit::HomeTest {
 protected:
  // When the manager cannot be made, the ASSERT returns here and `pm` stays null.
  void SetUp() override {
    auto made = app::lifecycle::create_process_manager();
    ASSERT_TRUE(made.ok()) << made.error().display();
    pm = *made;
    app.emit = [this](const std::string& event, const json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(event, payload);
      // A promise accepts one value, so a second event starting with "extensions:" in the same
      // test would throw from here. Both "extensions:ready" and "extensions:error" count.
      if (event.rfind("extensions:", 0) == 0) outcome.set_value();
    };
  }
  // The hooks go first, since a test's hook may refer to local variables that no longer exist.
  // TearDown also runs after a failed SetUp, hence the null check.
  void TearDown() override {
    forwarders::set_auth_hooks({});
    if (pm) app::lifecycle::shutdown_with_timeout(*pm, 1s);
  }

  std::shared_ptr<bridge::process_manager::ProcessManager> pm;
  bridge::AppHandle app;
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  std::promise<void> outcome;
};

// A step that fails, or throws as a thread that cannot be made does, stops the application
// with the reason instead of leaving it running without its socket.
TEST(Startup, FailingStepReportsTheErrorAndEndsTheApplication) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string error_prefix;
    bool server_made;  // the failure came after the socket server was made
  };
  // The two cases fail on either side of the making of the server. In the first, a plain file
  // blocks the folder's name. In the second, the hook throws while the forwarders start; `what()`
  // of that exception begins with "thread: ", which gives the expected prefix. The system's own
  // wording after it is left out of the comparison.
  const std::vector<Case> cases = {
      {"the socket folder cannot be made",
       [] {
         // The parent folder has to exist first, because opening an output stream creates the file
         // but no directories.
         std::filesystem::create_directories(support::paths::velk_base_dir());
         std::ofstream(support::paths::velk_base_dir() / "sockets") << "a file where the folder goes";
       },
       "Failed to create ", false},
      {"a forwarder's thread cannot be made",
       [] {
         forwarders::set_auth_hooks({[](quorrel::state::QuorrelState&) -> support::Broadcast<forwarders::AuthEvent>::Receiver {
                                       throw std::system_error(EAGAIN, std::generic_category(), "thread");
                                     },
                                     nullptr, nullptr});
       },
       "start-up stopped: thread: ", true},
  };
  // The usage counters keep the first emitter they are given: it outlives every case.
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, json>> seen;
  bridge::AppHandle handle;
  handle.emit = [&](const std::string& event, const json& payload) {
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(event, payload);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new home, so the file that blocks the first case is not there for the
    // second.
    kit::TempHome home;
    auto made = app::lifecycle::create_process_manager();
    ASSERT_TRUE(made.ok()) << made.error().display();
    seen.clear();
    // Declared before the runtime, so it is still alive for any exit call made while the runtime
    // shuts down. A promise also takes just one value, so the exit function may be called once per
    // case.
    std::promise<int> exited;
    c.prepare();
    testing::internal::CaptureStderr();
    {
      // The runtime lives in an inner block and is destroyed before the captured text and `seen`
      // are examined.
      quorrel::runtime::Runtime runtime(1);
      app::startup::setup(handle, *made, runtime, [&](int code) { exited.set_value(code); });
      // Taking the future after setup loses nothing: an exit code set earlier is kept in the
      // promise's shared state.
      auto code = exited.get_future();
      ASSERT_EQ(code.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(code.get(), 1);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Cleared ahead of the ASSERT below, which could return and leave the throwing hook in place
    // for later tests.
    forwarders::set_auth_hooks({});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "extensions:error");
    const std::string error = seen[0].second["error"].get<std::string>();
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    // The front end's event and standard error have to carry the same reason, so the text taken
    // from the event is searched for here.
    EXPECT_NE(err.find("Start-up failed, editors cannot connect: " + error), std::string::npos) << err;
    EXPECT_FALSE((*made)->extensions_ready.load());
    // The dereference applies to what `lock()` returns, so the stored server pointer is compared,
    // with the lock held until the statement ends.
    EXPECT_EQ(*(*made)->ipc_server.lock() != nullptr, c.server_made);
    app::lifecycle::shutdown_with_timeout(**made, 1s);
  }
}

TEST_F(StartupTest, RaisedAuthFlagIsTakenOnceAndBroadcastAfterReadiness) {
  // The hook answers true on each call, so the count of 1 checked below shows that start-up asks
  // once and does not poll until the flag clears.
  int takes = 0;
  forwarders::set_auth_hooks({nullptr, nullptr, [&](quorrel::state::QuorrelState&) {
                         ++takes;
                         return true;
                       }});
  quorrel::runtime::Runtime runtime(1);
  testing::internal::CaptureStdout();
  auto result = app::startup::start_extensions_inner(app, pm, runtime);
  // The delayed broadcasts run on the run time's one worker, which takes timers in the order
  // they expire: a timer set now for as long runs after them, however late the machine is.
  auto broadcast = std::make_shared<std::promise<void>>();
  asio::steady_timer after(runtime.context(), app::startup::STARTUP_BROADCAST_DELAY);
  after.async_wait([broadcast](const std::error_code&) { broadcast->set_value(); });
  const bool came = broadcast->get_future().wait_for(kit::kPatience) == std::future_status::ready;
  // The capture ends before the first ASSERT, so a failure there does not leave standard output
  // redirected.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(came) << "the run time never came to the delayed broadcasts";
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(*result, "Extensions initialized successfully (0 loaded)");
  EXPECT_EQ(takes, 1);
  EXPECT_TRUE(pm->extensions_ready.load());
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    // Only the first event is fixed; others may follow it.
    EXPECT_EQ(events[0], (std::pair<std::string, json>{"extensions:ready", {{"count", 0}}}));
  }
  const auto ready = out.find("Broadcasting extension:ready to extensions after startup\n");
  const auto auth = out.find("Broadcasting auth:info to extensions after startup\n");
  ASSERT_NE(ready, std::string::npos) << out;
  // `npos` is the largest possible position, so without this check a missing auth line would still
  // pass the order comparison below.
  ASSERT_NE(auth, std::string::npos) << out;
  EXPECT_LT(ready, auth);
}

TEST(DeepLinks, EachAddressIsHandledOnItsOwn) {
  std::vector<std::pair<std::string, json>> events;
  bridge::AppHandle app;
  app.emit = [&](const std::string& event, const json& payload) { events.emplace_back(event, payload); };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The unusable address sits between two good ones to show that it stops neither. The first link
  // also shows the decoding: the id `0F3A-9c` becomes lower case, and `%3A` and `%2F` in the
  // origin turn into `:` and `/`.
  app::run_events::on_open_urls(app, {"velkcode://intent/0F3A-9c?origin=host%3Aorg%2Frepo",
                                      "https://example.com/x", "velkcode://decision/abc?origin=o"});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "Deep link: Intent 0f3a-9c in host:org/repo\n"
            "Deep link: Decision abc in o\n");
  EXPECT_EQ(err, "Ignoring unparseable deep link: https://example.com/x\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "velkcode://deep-link");
  EXPECT_EQ(events[0].second, (json{{"id", "0f3a-9c"}, {"kind", "intent"}, {"origin", "host:org/repo"}}));
  EXPECT_EQ(events[1].second["kind"], "decision");
}

// The origin is outside text, percent-decoded: on the console its control characters are
// escaped as in the log, so it can neither drive the terminal nor forge a line.
TEST(DeepLinks, TheConsoleLineEscapesWhatTheLinkCarries) {
  bridge::AppHandle app;
  app.emit = [](const std::string&, const json&) {};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Control characters arrive both ways: percent-encoded in a link that parses (`%1b`, `%07`,
  // `%0a`) and as raw bytes in one that does not.
  app::run_events::on_open_urls(app, {"velkcode://intent/abc-1?origin=%1b]0;PWNED%07%0aDeep link: forged",
                                      "velkcode://x\x1b[2J\nDeep link: forged"});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // The doubled backslashes stand for single ones in the output, so `%0a` appears as the two
  // characters `\n` and the forged text stays on the same line.
  EXPECT_EQ(out, "Deep link: Intent abc-1 in \\x1b]0;PWNED\\x07\\nDeep link: forged\n");
  EXPECT_EQ(err, "Ignoring unparseable deep link: velkcode://x\\x1b[2J\\nDeep link: forged\n");
}

}  // namespace
