// Runs the built application in a temporary home and drives it from outside: the socket,
// the front-end transport and the exit signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/temp_home.hpp"
#include "running_app.hpp"
#include "tovik/socket_peer.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using app_test::read_all;
using app_test::RunningApp;

void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = text.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = found + line.size();
  }
}

TEST(Application, StartsServesAndExitsOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    kit::TempHome home;
    const fs::path logs = support::paths::logs_dir();
    fs::create_directories(logs);
    std::ofstream(logs / "old.log") << "x";
    fs::last_write_time(logs / "old.log", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    std::ofstream(logs / "keep.txt") << "x";
    fs::create_directories(support::paths::velk_base_dir() / "extensions" / "stale");

    RunningApp app(home.path());
    ASSERT_TRUE(kit::eventually([&] {
      return app.out().find("Broadcasting extension:ready to extensions after startup") !=
             std::string::npos;
    })) << app.out() << app.err();

    // The front-end transport: a command with the token, a refusal without it.
    std::smatch match;
    const std::string out = app.out();
    ASSERT_TRUE(std::regex_search(out, match, std::regex(R"(http://([a-z0-9-]+\.localhost):(\d+)/#token=([0-9a-f]+))")));
    const int port = std::stoi(match[2]);
    const std::string token = match[3];
    // The name resolves to the loopback address in browsers; the client names it in its Host.
    const std::string host = match[1].str() + ":" + match[2].str();
    httplib::Client http("127.0.0.1", port);
    const httplib::Headers auth{{"Host", host}, {"Authorization", "Bearer " + token}};
    auto ready = http.Post("/ipc/get_extensions_ready", auth, "{}", "application/json");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(json::parse(ready->body), json(true)) << ready->body;
    auto refused = http.Post("/ipc/get_extensions_ready", {{"Host", host}}, "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    // An editor on the socket shows up as an event on the front end's stream.
    std::atomic<bool> seen{false};
    std::string stream;
    std::mutex stream_mutex;
    std::thread events([&] {
      httplib::Client sse("127.0.0.1", port);
      sse.Get("/ipc/events", auth, [&](const char* data, std::size_t n) {
        std::lock_guard lock(stream_mutex);
        stream.append(data, n);
        if (stream.find("tovik:connected") != std::string::npos) seen = true;
        return !seen.load();
      });
    });
    std::vector<std::unique_ptr<socket_test::Peer>> editors;
    const bool connected = kit::eventually([&] {
      editors.push_back(std::make_unique<socket_test::Peer>(support::paths::ostrel_socket_path()));
      EXPECT_EQ(editors.back()->handshake("vscode").rfind("vscode-", 0), 0u);
      return kit::eventually([&] { return seen.load(); }, 300ms);
    });
    if (!connected) seen = true;  // lets the stream reader stop at its next chunk
    EXPECT_TRUE(connected);
    {
      std::lock_guard lock(stream_mutex);
      EXPECT_NE(stream.find(R"("clientType":"vscode")"), std::string::npos) << stream;
    }
    editors.clear();

    app.signal(sig);
    const auto status = app.wait_exit(15s);
    events.join();
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    EXPECT_EQ(*status, 0) << app.err();

    expect_in_order(app.out(), {"Cleaned up 1 old log file(s)",
                                "Quorrel is now in-process - sidecar startup skipped",
                                "Domain router initialized: 0 domains, 0 extensions",
                                "Stream manager initialized (threshold: 64KB)",
                                "Extension auto-discovery from disk is disabled. External "
                                "extensions must connect via socket and self-register.",
                                "Removed now-defunct extensions directory: \"" +
                                    (support::paths::velk_base_dir() / "extensions").string() + "\"",
                                "Request timeout cleanup thread started (30s timeout, 5s interval)",
                                "Velk Code app exiting...",
                                "Stopping sync timers...",
                                "Sync timers stopped.",
                                "Stopping security-scoped bookmarks...",
                                "Terminating extensions...",
                                "Shutdown complete."});
    EXPECT_FALSE(fs::exists(logs / "old.log"));
    EXPECT_TRUE(fs::exists(logs / "keep.txt"));
    EXPECT_FALSE(fs::exists(support::paths::velk_base_dir() / "extensions"));
    bool daily = false;
    for (const auto& entry : fs::directory_iterator(logs)) {
      if (entry.path().filename().string().rfind("ostrel.log.", 0) == 0) {
        daily = read_all(entry.path()).find("Ostrel logging initialized") != std::string::npos;
      }
    }
    EXPECT_TRUE(daily) << "no daily log file with the start-up line";
  }
}

// What a person reads: plain lines where the output is not a terminal, the level that
// SPDLOG_LEVEL names, a log file that names the version first and shows each clean stop as its
// last line, and a start after a clean stop that has nothing to warn about.
TEST(Application, OutputAPersonCanRead) {
  kit::TempHome home;
  kit::ScopedEnv env;
  env.set("SPDLOG_LEVEL", "debug");
  env.unset("NO_COLOR");
  env.set("TERM", "xterm-256color");  // colours would be on, were the output a terminal
  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(run);
    RunningApp app(home.path(), run);
    ASSERT_TRUE(app.wait_ready()) << app.out() << app.err();
    app.signal(SIGTERM);
    const auto status = app.wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << app.err();
    const std::string out = app.out();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "escape bytes in a file:\n" << out;
    EXPECT_NE(out.find("] [debug] [velk_code] "), std::string::npos) << "no debug line:\n" << out;
    if (std::string_view(run) == "second") {
      EXPECT_EQ(app.err(), "");
    }
  }

  std::string file;
  for (const auto& entry : fs::directory_iterator(support::paths::logs_dir())) {
    if (entry.path().filename().string().rfind("ostrel.log.", 0) == 0) file += read_all(entry.path());
  }
  std::vector<std::string> lines;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  const std::regex start(R"(\] \[info\] \[velk_code\] Velk Code \d+\.\d+\.\d+\S* starting \(process \d+\)$)");
  EXPECT_TRUE(std::regex_search(lines.front(), start)) << lines.front();
  // Each run: from its start line to "Shutdown complete.", and nothing after that.
  int starts = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!std::regex_search(lines[i], start)) continue;
    ++starts;
    if (i > 0) {
      EXPECT_TRUE(lines[i - 1].ends_with("] Shutdown complete.")) << lines[i - 1];
    }
  }
  EXPECT_EQ(starts, 2) << file;
  EXPECT_TRUE(lines.back().ends_with("] [info] [velk_code] Shutdown complete.")) << lines.back();
}

// A start that cannot serve editors ends with status 1 and says why on standard error, instead
// of running on without a socket or naming only the outer step.
TEST(Application, StartThatCannotServeEditorsExitsWithTheReason) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> prepare;
    std::vector<std::string> reason;  // in this order on standard error
    bool deep_home = false;           // a home whose socket path cannot be bound
  };
  const std::vector<Case> cases = {
      {"the socket's path is too long",
       [](const fs::path&) {},
       {"Start-up failed, editors cannot connect: ", "Failed to bind socket: path too long"},
       true},
      {"the data folder cannot be locked",
       [](const fs::path& data) { std::ofstream(data / "sockets") << "a file where the folder goes"; },
       {"Failed to start: Cannot lock the data folder", "sockets"}},
      {"the store cannot be read",
       [](const fs::path& data) { fs::create_directories(data / ".storage.quv"); },
       {"Failed to start the engine: Failed to load StorageCache from .storage.quv: ", "Is a directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kit::TempHome home;
    kit::ScopedEnv env;
    if (c.deep_home) {
      // A socket address holds 107 bytes of path; the lock file's path has no such limit.
      const fs::path deep = home.path() / std::string(110, 'h');
      fs::create_directories(deep);
      env.set("HOME", deep.string());
    }
    fs::create_directories(support::paths::velk_base_dir());
    c.prepare(support::paths::velk_base_dir());
    RunningApp app(home.path());
    const auto status = app.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "still running: " << app.out() << app.err();
    EXPECT_EQ(*status, 1);
    const std::string err = app.err();
    std::size_t at = 0;
    for (const auto& part : c.reason) {
      at = err.find(part, at);
      ASSERT_NE(at, std::string::npos) << "missing: " << part << "\n" << err;
    }
  }
}

// Under a file-size limit (ulimit -f) too small for the files a start makes (the page's stream
// files are 1 MiB each), the start ends with status 1 and the write's own error, not by the
// limit's signal.
TEST(Application, StartUnderAFileSizeLimitExitsWithTheReason) {
  kit::TempHome home;
  RunningApp app(home.path(), "app", 1953, {"--headless"}, "-f");  // 999,936 bytes
  const auto status = app.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "still running: " << app.out() << app.err();
  EXPECT_EQ(*status, 1) << app.err();
  EXPECT_NE(app.err().find("File too large"), std::string::npos) << app.err();
}

// Under an address-space limit (ulimit -v) the start either fits or ends at once with status 1
// and the reason, never by a signal from a library whose thread could not be made; one that
// fits starts, and stops cleanly. What a start needs grows with the machine's cores (a thread
// each): the figures are the ones the application gives.
TEST(Application, StartUnderAnAddressSpaceLimitFitsOrSaysWhy) {
  const std::regex said("needs about ([0-9]+) MiB of address space to start, and the limit \\(ulimit -v\\) is ([0-9]+) MiB");
  // The MiB the start says it needs under a limit it does not fit.
  const auto refused = [&](long limit_kib) -> long {
    SCOPED_TRACE(limit_kib);
    kit::TempHome home;
    RunningApp app(home.path(), "app", limit_kib);
    const auto status = app.wait_exit(60s);
    EXPECT_TRUE(status.has_value()) << "still running: " << app.out() << app.err();
    EXPECT_EQ(status, std::optional<int>(1)) << app.err();
    std::smatch figures;
    const std::string err = app.err();
    if (!std::regex_search(err, figures, said)) {
      ADD_FAILURE() << err;
      return 0;
    }
    EXPECT_EQ(std::stol(figures[2]), limit_kib / 1024);
    return std::stol(figures[1]);
  };
  const long need_mib = refused(300'000L);
  ASSERT_GT(need_mib, 300'000L / 1024);
  (void)refused(400'000L);
  // Just short of it, where the start used to die by a signal.
  EXPECT_EQ(refused((need_mib - 8) * 1024), need_mib);

  kit::TempHome home;
  RunningApp app(home.path(), "app", std::max(2'000'000L, (need_mib + 1024) * 1024));
  ASSERT_TRUE(app.wait_ready()) << app.out() << app.err();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0)) << app.err();
}

// The window toolkit's libraries cost about 10 MB of relocated data once mapped: a run
// without a window must not load them.
TEST(Application, HeadlessRunMapsNoWindowToolkit) {
  kit::TempHome home;
  RunningApp app(home.path());
  ASSERT_TRUE(kit::eventually([&] {
    return app.out().find("Broadcasting extension:ready to extensions after startup") !=
           std::string::npos;
  })) << app.out() << app.err();
  const std::string maps = read_all("/proc/" + std::to_string(app.pid()) + "/maps");
  ASSERT_NE(maps.find("/velk-code\n"), std::string::npos) << maps;
  for (const char* library :
       {"velk-window.so", "libgtk-3.so", "libwebkit2gtk-", "libjavascriptcoregtk-"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  }
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(15s), std::optional<int>(0)) << app.err();
}

}  // namespace

namespace {

struct Address {
  std::string name;
  int port = 0;
  std::string token;
  // A request's headers as the page at this address sends them.
  httplib::Headers page(const std::string& bearer) const {
    return {{"Host", name + ":" + std::to_string(port)}, {"Authorization", "Bearer " + bearer}};
  }
};

// The start addresses the application printed, in order.
std::vector<Address> printed_addresses(const std::string& out) {
  std::vector<Address> found;
  const std::regex address(R"(http://([a-z0-9-]+\.localhost):(\d+)/#token=([0-9a-f]+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), address); it != std::sregex_iterator(); ++it) {
    found.push_back({(*it)[1], std::stoi((*it)[2]), (*it)[3]});
  }
  return found;
}

// A listener on 127.0.0.1:`port`, as another local program would bind it; -1 when taken.
int try_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // As a determined program would: connections of the last run waiting out their close do not
  // keep it off the port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

// The page's own restart keeps the port bound from one run to the next: another program
// binding it in a loop never gets it, and the open page's address and token still serve.
// A stop followed by a new start is another run: it takes a token and a name of its own, and
// the last run's token is refused.
TEST(Application, ARestartLeavesNoGapOnItsPortAndANewRunRefusesTheLastToken) {
  kit::TempHome home;
  std::optional<Address> before;
  {
    RunningApp app(home.path());
    ASSERT_TRUE(app.wait_ready()) << app.out() << app.err();
    const auto printed = printed_addresses(app.out());
    ASSERT_EQ(printed.size(), 1u) << app.out();
    before = printed[0];
    const httplib::Headers auth = before->page(before->token);
    httplib::Client http("127.0.0.1", before->port);

    std::atomic<bool> done{false};
    std::atomic<int> won{-1};
    std::thread squatter([&] {
      while (!done.load() && won.load() < 0) {
        const int fd = try_bind(before->port);
        if (fd >= 0) won = fd;
      }
    });
    auto restarted = http.Post("/ipc/plugin:process%7Crestart", auth, "{}", "application/json");
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->status, 200);
    const bool again = kit::eventually([&] { return printed_addresses(app.out()).size() == 2; }, 60s);
    ASSERT_TRUE(kit::eventually([&] {
      auto ready = http.Post("/ipc/get_extensions_ready", auth, "{}", "application/json");
      return ready && ready->status == 200;
    }, 60s));
    done = true;
    squatter.join();
    if (won.load() >= 0) ::close(won.load());
    EXPECT_EQ(won.load(), -1) << "another program bound the port during the restart";
    ASSERT_TRUE(again) << app.out();
    const auto after = printed_addresses(app.out())[1];
    EXPECT_EQ(after.name, before->name);
    EXPECT_EQ(after.port, before->port);
    EXPECT_EQ(after.token, before->token);
    app.signal(SIGTERM);
    ASSERT_TRUE(app.wait_exit(15s).has_value());
  }

  RunningApp next(home.path(), "next");
  ASSERT_TRUE(next.wait_ready()) << next.out() << next.err();
  const auto printed = printed_addresses(next.out());
  ASSERT_EQ(printed.size(), 1u) << next.out();
  // A name of its own: nothing a browser kept for the last run's address applies here.
  EXPECT_NE(printed[0].name, before->name);
  EXPECT_NE(printed[0].token, before->token);
  httplib::Client http("127.0.0.1", printed[0].port);
  auto stale = http.Post("/ipc/quorrel_get_auth_info", printed[0].page(before->token), "{}", "application/json");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401);
  EXPECT_EQ(read_all(support::paths::velk_base_dir() / "front-end").find(before->token), std::string::npos);
}
