// Tests of the shell application: run loop events, quitting, main-thread tasks, opener, headless.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_home.hpp"
#include "shell/app.hpp"
#include "shell/small_front_end.hpp"
#include "support/fs.hpp"

namespace {

using nlohmann::json;
using shell::RunEventKind;

// Turns a run event into one line of text, so that a whole run can be compared as a list of
// strings. The addresses of an OpenUrls event follow "open", each after a space. A request with
// code 7 reads "exit-requested 7", and one without a code "exit-requested none".
std::string describe(const shell::RunEvent& e) {
  switch (e.kind()) {
    case RunEventKind::Ready:
      return "ready";
    case RunEventKind::OpenUrls: {
      std::string s = "open";
      for (const auto& u : e.urls()) s += " " + u;
      return s;
    }
    case RunEventKind::ExitRequested:
      return "exit-requested " + (e.exit_code() ? std::to_string(*e.exit_code()) : "none");
    case RunEventKind::Exit:
      // An Exit event without a code reads "exit -1", so it fails a comparison instead of throwing
      // here.
      return "exit " + std::to_string(e.exit_code().value_or(-1));
  }
  return "?";
}

// Holds what the application tests share. A test takes a config(), builds an App from it, calls
// record() and then run(), and compares events_ once run() has returned.
class ShellAppTest : public kit::HomeTest {
 protected:
  shell::AppConfig config(std::vector<std::string> args = {}) {
    shell::AppConfig c;
    c.headless = true;
    // Off by default, so a test that sends signals to its own process has to turn this on for
    // itself.
    c.exit_on_signals = false;
    c.host_name = "127.0.0.1";  // what the test's client names
    // A pointer into the fixture. The table has to outlive the App, which it does because each App
    // is a local of a test body or of a lambda called there, and the fixture goes after them.
    c.assets = &front_end_.table();
    c.args = std::move(args);
    return c;
  }

  // Records every run event (main thread only) and runs `on_ready` once the loop is up.
  void record(shell::App& app, std::function<void(shell::App&)> on_ready = nullptr) {
    app.on_setup([this](shell::App& a) {
      events_.push_back(a.is_main_thread() ? "setup on main" : "setup elsewhere");
    });
    // The handler holds its own copy of on_ready, since it is called from run(), long after
    // record() has returned. Without an on_ready the events are just recorded, and the test itself
    // must bring the loop to an end.
    app.on_run_event([this, on_ready](shell::App& a, const shell::RunEvent& e) {
      events_.push_back(describe(e));
      if (e.kind() == RunEventKind::Ready && on_ready) on_ready(a);
    });
  }

  shell_test::SmallFrontEnd front_end_;
  // Filled by the handlers during run() and read after it. A test that runs several applications
  // clears it before each one.
  std::vector<std::string> events_;
};

// Follows a run from setup to exit, with one exit request held back on the way. The arguments mix
// a flag, a file name and two addresses; the two addresses alone reach the OpenUrls event, in one
// event, in order and with their spelling kept, though the second has its scheme in mixed case.
TEST_F(ShellAppTest, RunEventsComeInOrder) {
  shell::App app(config({"--headless", "velkcode://intent/abc?origin=o", "notes.txt",
                         "VelkCode://decision/x?origin=o"}));
  record(app);
  int requests = 0;
  // This handler takes the place of the one record() installed, which is why each event is
  // expected once and not twice. From record() this test keeps the setup handler.
  app.on_run_event([&](shell::App& a, const shell::RunEvent& e) {
    events_.push_back(describe(e));
    if (e.kind() == RunEventKind::Ready) a.request_exit(7);
    // The counter moves on ExitRequested events alone, because && stops at the first false
    // operand. Request 7 makes it 1 and is prevented; request 9, made from inside the handler,
    // makes it 2 and falls through, so the run ends with 9.
    if (e.kind() == RunEventKind::ExitRequested && ++requests == 1) {
      // The first request is held back; a later one goes through.
      e.prevent_exit();
      a.request_exit(9);
    }
  });
  const int code = app.run();
  EXPECT_EQ(code, 9);
  const std::vector<std::string> expected = {
      "setup on main",
      "ready",
      "open velkcode://intent/abc?origin=o VelkCode://decision/x?origin=o",
      "exit-requested 7",
      "exit-requested 9",
      "exit 9",
  };
  EXPECT_EQ(events_, expected);
}

// Each case passes its way of ending the loop as on_ready, so it runs inside the Ready handler on
// the main thread.
TEST_F(ShellAppTest, QuitFromAnyThreadEndsTheLoop) {
  struct Case {
    std::string name;
    std::function<void(shell::App&)> end;
    int code;
  };
  // The thread cases join inside the Ready handler, so the main thread is held until quit() or
  // exit() returns. Those calls must therefore not wait for the loop to act on them, or the join
  // would hang.
  const std::vector<Case> cases = {
      {"quit from a thread", [](shell::App& a) { std::thread([&a] { a.quit(); }).join(); }, 0},
      {"exit code from a thread", [](shell::App& a) { std::thread([&a] { a.exit(3); }).join(); }, 3},
      {"opened addresses", [](shell::App& a) {
         a.open_urls({"velkcode://intent/1?origin=o"});
         a.exit(0);
       }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    shell::App app(config());
    record(app, c.end);
    EXPECT_EQ(app.run(), c.code);
    // Stops the case here when the list is short, before events_[1] and back() are read. What
    // comes between ready and exit is left open, so the case with opened addresses passes with or
    // without an "open" line.
    ASSERT_GE(events_.size(), 3u);
    EXPECT_EQ(events_[1], "ready");
    EXPECT_EQ(events_.back(), "exit " + std::to_string(c.code));
    // Nothing is queued for the main thread once the loop has ended.
    EXPECT_FALSE(app.run_on_main_thread([] {}).ok());
  }

  // An exit asked for before the loop runs ends it right after it is ready.
  events_.clear();
  shell::App early(config());
  record(early);
  // The code is remembered until run(). Setup and Ready still happen first, and no
  // "exit-requested" line appears: exit() ends the loop without the request that request_exit()
  // raises and a handler could hold back.
  early.exit(4);
  EXPECT_EQ(early.run(), 4);
  EXPECT_EQ(events_, (std::vector<std::string>{"setup on main", "ready", "exit 4"}));
}

// Every stop signal, a closed terminal's and a quit key's included, takes the application's own
// way out; one that comes while it is on that way does not end the process before it is through.
TEST_F(ShellAppTest, TerminationSignalEndsTheLoopCleanly) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    events_.clear();
    auto c = config();
    c.exit_on_signals = true;
    shell::App app(c);
    record(app);
    // Replaces the handler from record(), so that one handler both records the event and sends the
    // signals.
    app.on_run_event([this, sig](shell::App&, const shell::RunEvent& e) {
      events_.push_back(describe(e));
      // The first signal comes from another thread while the loop is running. The thread holds sig
      // by value and is detached, so it needs nothing from this handler once the handler has
      // returned.
      if (e.kind() == RunEventKind::Ready) std::thread([sig] { ::kill(::getpid(), sig); }).detach();
      // The rest runs during Exit alone: the same signal again, then SIGTERM, both while the
      // application is on its way out.
      if (e.kind() != RunEventKind::Exit) return;
      ::kill(::getpid(), sig);
      ::kill(::getpid(), SIGTERM);
      // Reached when neither signal ended the process. With a default action in force, the process
      // would die at the kill and this entry would be missing.
      events_.push_back("still here");
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(events_, (std::vector<std::string>{"setup on main", "ready", "exit 0", "still here"}));
  }
}

TEST_F(ShellAppTest, MainThreadTasksAndHeadlessDialogs) {
  shell::App app(config());
  std::promise<std::vector<std::string>> outcome;
  // A worker asks for the panels, the main thread shows them, and the worker hands the list of
  // what it saw to the test through `outcome`.
  record(app, [&](shell::App& a) {
    // From a worker, as a dialog command does: the panels run on the main thread.
    a.spawn_blocking("dialogs", [&a, &outcome] {
      std::vector<std::string> seen;
      std::promise<void> done;
      // The task uses `seen`, `done` and `a` by reference. That holds because the worker waits on
      // `done` before it goes on, which also keeps the two threads from touching `seen` at the
      // same time.
      auto status = a.run_on_main_thread([&] {
        seen.push_back(a.is_main_thread() ? "on main" : "elsewhere");
        auto folder = a.show_folder_picker({.title = "Pick", .start_folder = "/tmp"});
        // Without a window there is nobody to choose, so both panels come back without a value, as
        // if the user had cancelled.
        seen.push_back(folder ? *folder : "cancelled");
        auto file = a.show_save_panel(
            {.default_name = "x.md", .filter_name = "Markdown", .extensions = std::vector<std::string>{"md"}});
        seen.push_back(file ? *file : "cancelled");
        done.set_value();
      });
      // A refused task will not run and `done` would stay unset, so the worker waits just when the
      // task was accepted. A refusal leaves its message in the list, where the comparison shows
      // it.
      if (!status.ok()) seen.push_back(status.error().message());
      else done.get_future().wait();
      seen.push_back(a.is_main_thread() ? "worker is main" : "worker is not main");
      // Set before quit(), so the value is there when the test reads it after run().
      outcome.set_value(seen);
      a.quit();
    });
  });
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(outcome.get_future().get(),
            (std::vector<std::string>{"on main", "cancelled", "cancelled", "worker is not main"}));
}

TEST_F(ShellAppTest, ProcessExitCommandOverTheTransport) {
  shell::App app(config());
  std::promise<int> status;
  record(app, [&](shell::App& a) {
    // The client blocks until it is answered, so it gets a thread of its own and the Ready handler
    // can return to the loop.
    std::thread([&a, &status] {
      httplib::Client client("127.0.0.1",
                             std::stoi(a.address().substr(a.address().rfind(':') + 1)));
      // %7C is an encoded "|", so the command called is "plugin:process|exit". The launch token
      // goes along as a bearer token, and the code in the body becomes the result of run().
      auto res = client.Post("/ipc/plugin:process%7Cexit",
                             {{"Authorization", "Bearer " + a.token()}}, R"({"code":5})",
                             "application/json");
      // -1 marks a request that got no HTTP response at all.
      status.set_value(res ? res->status : -1);
    }).detach();
  });
  EXPECT_EQ(app.run(), 5);
  // The command is answered with 200 although it also ends the application that answers it.
  EXPECT_EQ(status.get_future().get(), 200);
  // The token travels in the fragment of the start address, a part that browsers do not send to
  // the server.
  EXPECT_TRUE(app.start_url().find("/#token=" + app.token()) != std::string::npos);
}

// Each run has a launch token, a port and a name of its own: a browser keeps what was served at
// an address (cache, service workers, storage), and while the application is down any local
// program can serve there.
TEST_F(ShellAppTest, EachRunHasItsOwnTokenPortAndName) {
  struct Run {
    int port;
    std::string token;
    std::string name;
    std::string address;
  };
  // Starts an application without running its loop, copies out what identifies it and destroys it
  // on return, so the three runs follow one another and do not overlap.
  auto run_once = [&]() -> Run {
    auto c = config();
    // With an empty host name the application makes one up; the fixed name from config() would
    // hide that.
    c.host_name.clear();
    shell::App app(std::move(c));
    EXPECT_TRUE(app.start().ok());
    return {std::stoi(app.address().substr(app.address().rfind(':') + 1)), app.token(), app.host_name(),
            app.address()};
  };
  std::vector<Run> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(run_once());
  // Sets drop duplicates, so their sizes tell how many different values the three runs had.
  std::set<int> ports;
  std::set<std::string> tokens, names;
  for (const auto& r : runs) {
    SCOPED_TRACE(r.address);
    EXPECT_TRUE(std::regex_match(r.name, std::regex("velk-[0-9a-f]{24}\\.localhost")));
    EXPECT_EQ(r.address, "http://" + r.name + ":" + std::to_string(r.port));
    ports.insert(r.port);
    tokens.insert(r.token);
    names.insert(r.name);
  }
  // A port may come up twice as long as the three are not all the same. Tokens and names have to
  // differ in every run.
  EXPECT_GT(ports.size(), 1u) << "every run took the same port";
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(ShellAppTest, ManagedStateKeepsTheFirstObjectPerType) {
  struct Counter {
    int n = 0;
  };
  shell::App app(config());
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(app.manage(first));
  // The second object of the same type is turned away. The comparison below is between pointers,
  // so it tells the first object from another one with equal content.
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(app.state<Counter>(), first);
  // A type that was not managed gives null, not an error.
  EXPECT_EQ(app.state<std::string>(), nullptr);
}

TEST_F(ShellAppTest, OpensOnlyWebAndMailAddresses) {
  kit::FakeBin bin;
  bin.add_fixed("xdg-open", "");
  shell::App app(config());
  struct Case {
    std::string url;
    bool opened;
  };
  // Accepted are http and https with a host, in any letter case, and mailto. Refused are other
  // schemes, words that a program would read as options ("-h"), addresses without "//" or without
  // a host, one with a line break, and the empty string.
  const std::vector<Case> cases = {
      {"https://example.com/path?q=1", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"velkcode://intent/abc?origin=o", false},
      {"ftp://example.com", false},
      {"-h", false},
      {"--help", false},
      {"http:example.com", false},
      {"https://", false},
      {"https://example.com/\nsecond", false},
      {"", false},
  };
  std::vector<std::vector<std::string>> expected_calls;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto status = app.open_url(c.url);
    EXPECT_EQ(status.ok(), c.opened);
    if (c.opened) {
      // One inner list per call, holding its arguments: a single one, the address exactly as
      // given.
      expected_calls.push_back({c.url});
    } else {
      EXPECT_NE(status.error().message().find("Refusing to open"), std::string::npos);
    }
  }
  // Comparing the whole list also shows that no refused address got as far as starting the
  // program.
  EXPECT_EQ(bin.calls("xdg-open"), expected_calls);
}

TEST_F(ShellAppTest, OpenerFailureIsReported) {
  kit::FakeBin bin;
  bin.add_fixed("xdg-open", "", 3, "no method available for opening\n");
  shell::App app(config());
  auto status = app.open_url("https://example.com");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "Could not open https://example.com: xdg-open exited with status 3: no method "
            "available for opening");
}

// With a display, the window comes from the module; when the module cannot be used the
// application carries on without a window instead of failing.
TEST_F(ShellAppTest, WithoutAUsableWindowModuleItRunsHeadless) {
  kit::ScopedEnv env;
  // No server answers on this display, so the real toolkit cannot start either.
  env.set("DISPLAY", ":7931");
  // Otherwise the toolkit could open a Wayland display instead of the X display named above.
  env.unset("WAYLAND_DISPLAY");
  const auto not_a_library = home.path() / "velk-window.so";
  std::ofstream(not_a_library) << "not a library";
  Dl_info library{};
  // Finds the path of a library this program has already loaded, by asking which one holds
  // uuid_generate. That gives a file that loads without trouble but is no window module, wherever
  // the system keeps it. dladdr returns 0 on failure.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&uuid_generate), &library), 0);

  struct Case {
    std::string module;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {(home.path() / "missing.so").string(), "Could not load the window module: "},
      {not_a_library.string(), "Could not load the window module: "},
      {library.dli_fname, std::string(library.dli_fname) + " is not a window module: "},
      {"velk-window.so", "The window module velk-window.so is not a path"},
      // The real one, found beside the test program.
      {"", "The display cannot be opened; running without a window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    // A fresh capture for each case, so the counts below speak of one run.
    kit::LogCapture log;
    auto cfg = config();
    cfg.headless = false;
    cfg.window_module = c.module;
    shell::App app(cfg);
    // The module is not tried before run(), so the application still counts as having a window
    // here. By Ready it has fallen back, and the handler sees headless() as true.
    EXPECT_FALSE(app.headless());
    std::vector<std::string> seen;
    record(app, [&](shell::App& a) {
      seen.push_back(a.headless() ? "headless" : "window");
      seen.push_back(a.show_folder_picker({.title = "Pick", .start_folder = std::nullopt}) ? "picked" : "cancelled");
      // Without a window the notification ends up as a log line, which is counted below.
      a.notify("Title", "Body");
      a.quit();
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"headless", "cancelled"}));
    const auto warned = log.matching(c.warning);
    // Exactly one line must match: none would mean a silent fallback, and two a repeated warning.
    // On failure the whole log is printed.
    ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(warned[0].ends_with("running without a window")) << warned[0];
    EXPECT_EQ(log.count("Front end served at "), 1u);
    EXPECT_EQ(log.count("Notification: Title: Body"), 1u);
  }
}

}  // namespace
