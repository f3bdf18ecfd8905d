// Tests of the front-end transport: token and origin checks, grants, assets, events, limits.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/logging.hpp"
#include "kit/eventually.hpp"
#include "kit/gate.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/runtime.hpp"
#include "shell/app.hpp"
#include "shell/small_front_end.hpp"
#include "support/caller.hpp"

namespace {

using nlohmann::json;

// A raw connection to the front-end server, for requests no well-behaved client would send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server no longer takes bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes (or the text holds `until`); a generous limit keeps a
  // server that never answers from hanging the test.
  std::string read(const std::string& until = {}) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (until.empty() || received_.find(until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        timed_out_ = true;
        break;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    return received_;
  }
  bool closed() const { return closed_; }
  bool timed_out() const { return timed_out_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
  bool timed_out_ = false;
};

// Runs `step` again and again on a thread of its own until destroyed.
class Repeat {
 public:
  explicit Repeat(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          while (!done_.load()) step();
        }) {}
  ~Repeat() {
    done_ = true;
    thread_.join();
  }
  Repeat(const Repeat&) = delete;
  Repeat& operator=(const Repeat&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string dump_error(const std::string& text) { return json{{"error", text}}.dump(); }

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A headless shell with the given transport limits.
struct LimitedShell {
  explicit LimitedShell(const shell::TransportLimits& limits) {
    front_end.add("/index.html", "<!DOCTYPE html><html></html>");
    shell::AppConfig config;
    config.headless = true;
    config.exit_on_signals = false;
    config.assets = &front_end.table();
    config.transport = limits;
    app = std::make_unique<shell::App>(config);
    app->commands().add("echo", shell::CommandKind::Immediate,
                        [](const json& args) { return shell::CommandResult(args); });
    EXPECT_TRUE(app->start().ok());
    port = std::stoi(app->address().substr(app->address().rfind(':') + 1));
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  shell_test::SmallFrontEnd front_end;
  std::unique_ptr<shell::App> app;
  int port = 0;
};

// A headless shell serving a small front end, with a few commands, and a client for it.
class ShellTransportTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    front_end_.add("/index.html", "<!DOCTYPE html><html></html>")
        .add("/assets/app.js", "console.log(1)");
    shell::AppConfig config;
    config.headless = true;
    config.exit_on_signals = false;
    config.assets = &front_end_.table();
    app_ = std::make_unique<shell::App>(config);
    app_->commands().add("echo", shell::CommandKind::Immediate, [this](const json& args) {
      ++echo_calls_;
      return shell::CommandResult(args);
    });
    app_->commands().add("fail", shell::CommandKind::Task, [](const json&) {
      return shell::CommandResult(support::Error("boom: {\"status\":409}"));
    });
    app_->commands().add("throws", shell::CommandKind::Task, [](const json&) -> shell::CommandResult {
      throw std::runtime_error("it threw");
    });
    ASSERT_TRUE(app_->start().ok());
    port_ = std::stoi(app_->address().substr(app_->address().rfind(':') + 1));
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(20));
    return c;
  }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + app_->token()}}; }

  httplib::Result post(const std::string& command, const std::string& body,
                       httplib::Headers headers) const {
    return client().Post(("/ipc/" + command).c_str(), headers, body, "application/json");
  }

  shell_test::SmallFrontEnd front_end_;
  std::unique_ptr<shell::App> app_;
  int port_ = 0;
  std::atomic<int> echo_calls_{0};
};

TEST_F(ShellTransportTest, CommandWithTokenAnswers) {
  auto res = post("echo", R"({"a":1,"b":"x"})", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), (json{{"a", 1}, {"b", "x"}}));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  // The token may come as a query parameter too, and an empty body means no arguments.
  res = client().Post(("/ipc/echo?token=" + app_->token()).c_str(), "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json::object());

  // The page's own origin is accepted.
  auto headers = auth();
  headers.emplace("Origin", app_->address());
  res = post("echo", "{}", headers);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ShellTransportTest, RefusesWithoutTokenOrFromElsewhere) {
  const std::string token = app_->token();
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::string port = std::to_string(port_);
  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string query;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", {}, "", 401},
      {"wrong token", {{"Authorization", "Bearer " + wrong}}, "", 401},
      {"token prefix", {{"Authorization", "Bearer " + token.substr(0, 10)}}, "", 401},
      {"token with more", {{"Authorization", "Bearer " + token + "0"}}, "", 401},
      {"wrong query token", {}, "?token=" + wrong, 401},
      {"other scheme", {{"Authorization", "Basic " + token}}, "", 401},
      {"host by name", {{"Authorization", "Bearer " + token}, {"Host", "localhost:" + port}}, "", 403},
      {"host other port", {{"Authorization", "Bearer " + token}, {"Host", "127.0.0.1:1"}}, "", 403},
      {"foreign host", {{"Authorization", "Bearer " + token}, {"Host", "evil.example"}}, "", 403},
      {"foreign origin",
       {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}}, "", 403},
      {"null origin", {{"Authorization", "Bearer " + token}, {"Origin", "null"}}, "", 403},
      {"origin other port",
       {{"Authorization", "Bearer " + token}, {"Origin", "http://127.0.0.1:1"}}, "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client().Post(("/ipc/echo" + c.query).c_str(), c.headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_TRUE(json::parse(res->body).contains("error"));
  }
  EXPECT_EQ(echo_calls_.load(), 0) << "a refused call must not reach the command";

  // The event stream is guarded the same way.
  auto res = client().Get("/ipc/events");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST_F(ShellTransportTest, ErrorsHaveClearStatuses) {
  struct Case {
    std::string command;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nope", "{}", 404, "Command nope not found"},
      {"Echo", "{}", 404, "Command Echo not found"},
      {"fail", "{}", 422, "boom: {\"status\":409}"},
      {"throws", "{}", 422, "it threw"},
      {"echo", "not json", 400, "The arguments of echo must be a JSON object"},
      {"echo", "[1,2]", 400, "The arguments of echo must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    auto res = post(c.command, c.body, auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(json::parse(res->body).value("error", ""), c.error);
  }
}

TEST_F(ShellTransportTest, ServesTheFrontEndWithoutToken) {
  auto res = client().Get("/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<!DOCTYPE html><html></html>");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");

  res = client().Get("/assets/app.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "console.log(1)");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript");

  // Paths under /ipc are never the page.
  res = client().Get("/ipc/whatever", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(ShellTransportTest, ShellCommandsPassOnlyWithAGrant) {
  struct Case {
    std::string command;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Granted and registered.
      {"plugin:updater|check", 200, ""},
      // Granted, but no area here answers it.
      {"plugin:window|title", 404, "Command plugin:window|title not found"},
      // Outside the default sets: refused before anything runs.
      {"plugin:window|set_title", 403, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:shell|execute", 403, "Command plugin:shell|execute not allowed by ACL"},
      {"plugin:dialog|confirm", 403, "Command plugin:dialog|confirm not allowed by ACL"},
      {"plugin:echo|x", 403, "Command plugin:echo|x not allowed by ACL"},
      // The application's own commands need no grant.
      {"echo", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto res = post(c.command, "{}", auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(res->body).value("error", ""), c.error);
    }
  }
}

TEST_F(ShellTransportTest, PagesCarryAPolicyWithAFreshNonce) {
  shell_test::SmallFrontEnd pages;
  pages.add("/index.html", R"(<meta property="csp-nonce" nonce="__VELK_CSP_NONCE__"><script nonce="__VELK_CSP_NONCE__"></script>)")
      .add("/assets/app.js", "x");
  shell::AppConfig config;
  config.headless = true;
  config.exit_on_signals = false;
  config.assets = &pages.table();
  shell::App app(config);
  ASSERT_TRUE(app.start().ok());
  httplib::Client c("127.0.0.1", std::stoi(app.address().substr(app.address().rfind(':') + 1)));

  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto res = c.Get("/orchestration");
    ASSERT_TRUE(res);
    const std::string policy = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self' blob:;"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    // Teammates' pictures come from the web, over https only.
    EXPECT_NE(policy.find("img-src 'self' data: https:;"), std::string::npos) << policy;
    EXPECT_EQ(res->body.find("__VELK_CSP_NONCE__"), std::string::npos);
    const auto at = policy.find("'nonce-");
    ASSERT_NE(at, std::string::npos);
    const std::string nonce = policy.substr(at + 7, policy.find('\'', at + 7) - at - 7);
    EXPECT_GE(nonce.size(), 16u);
    // Both marks in the page carry the nonce of the policy.
    EXPECT_NE(res->body.find("nonce=\"" + nonce + "\"><script nonce=\"" + nonce + "\""),
              std::string::npos) << res->body;
    nonces.push_back(nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]);
  auto script = c.Get("/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Security-Policy"), "");
}

// Built files go out as they are stored when the client takes Brotli, decoded otherwise, never
// compressed a second time; names that change with the content may be cached for good.
TEST_F(ShellTransportTest, AssetsGoOutAsStoredAndHashedNamesAreCachedForGood) {
  shell_test::SmallFrontEnd fe;
  std::string script;
  for (int i = 0; i < 20000; ++i) {
    script += "export const v" + std::to_string(i) + " = " + std::to_string(i * 31) + ";\n";
  }
  const std::string hashed = "/assets/index-AbC_12-z.js";
  const std::string icon = "/icons/user-solid.svg";
  fe.add("/index.html", R"(<meta property="csp-nonce" nonce="__VELK_CSP_NONCE__">)")
      .add(hashed, script)
      .add(icon, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  shell::AppConfig config;
  config.headless = true;
  config.exit_on_signals = false;
  config.assets = &fe.table();
  shell::App app(config);
  ASSERT_TRUE(app.start().ok());
  httplib::Client c("127.0.0.1", std::stoi(app.address().substr(app.address().rfind(':') + 1)));
  c.set_decompress(false);

  const std::string forever = "public, max-age=31536000, immutable";
  struct Case {
    std::string path;
    std::string accept;
    bool brotli;
    std::string cache;
  };
  const std::vector<Case> cases = {
      {hashed, "gzip, deflate, br", true, forever},
      {hashed, "br;q=0.5", true, forever},
      {hashed, "gzip, br;q=0", false, forever},
      {hashed, "gzip, deflate", false, forever},
      {hashed, "identity", false, forever},
      // Asked twice: the decoded copy that is kept answers the same.
      {hashed, "identity", false, forever},
      {icon, "br", true, "no-cache"},
      {icon, "gzip", false, "no-cache"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " accepting " + k.accept);
    auto res = c.Get(k.path.c_str(), {{"Accept-Encoding", k.accept}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), k.brotli ? "br" : "");
    EXPECT_EQ(res->get_header_value("Cache-Control"), k.cache);
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
    if (k.brotli) {
      EXPECT_TRUE(res->body == *fe.table().find(k.path)) << "not the stored stream";
    } else {
      EXPECT_TRUE(res->body == fe.originals.at(k.path)) << "not the file";
    }
  }

  // Pages and names that fall back to the page are never cached.
  for (const std::string path : {"/", "/settings", "/assets/missing-XXXXXXXX.js"}) {
    SCOPED_TRACE(path);
    auto res = c.Get(path.c_str(), {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_NE(res->get_header_value("Content-Security-Policy"), "");
  }
  httplib::Client plain("127.0.0.1", std::stoi(app.address().substr(app.address().rfind(':') + 1)));
  auto page = plain.Get("/", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("__VELK_CSP_NONCE__"), std::string::npos);
  EXPECT_NE(page->body.find("<meta property=\"csp-nonce\" nonce=\""), std::string::npos) << page->body;
}

TEST_F(ShellTransportTest, EmittedEventReachesConnectedStream) {
  std::mutex mutex;
  std::condition_variable cv;
  std::string received;
  std::thread reader([&] {
    auto c = client();
    c.Get(("/ipc/events?token=" + app_->token()).c_str(), [&](const char* data, size_t n) {
      std::lock_guard lock(mutex);
      received.append(data, n);
      cv.notify_all();
      return true;
    });
  });
  const auto wait_for = [&](const std::string& needle) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60),
                       [&] { return received.find(needle) != std::string::npos; });
  };
  // The stream greets at once, so from here on the client is subscribed.
  ASSERT_TRUE(wait_for("retry:"));
  ASSERT_TRUE(app_->emit("tovik:connected", json{{"clientType", "vscode"}, {"quvId", "vscode-1"}}).ok());
  ASSERT_TRUE(app_->emit("x-output", "line one\nline two").ok());
  ASSERT_TRUE(wait_for("x-output"));
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(received.find(
                  R"(data: {"event":"tovik:connected","payload":{"clientType":"vscode","quvId":"vscode-1"}})"
                  "\n\n"),
              std::string::npos)
        << received;
    // A payload with line breaks still travels as one data line.
    EXPECT_NE(received.find(R"(data: {"event":"x-output","payload":"line one\nline two"})"
                            "\n\n"),
              std::string::npos)
        << received;
  }
  // Stopping the shell ends the stream, so the reader returns.
  app_.reset();
  reader.join();
}

// The event stream as a page reads it, on a thread of its own.
class EventReader {
 public:
  EventReader(int port, const std::string& token)
      : thread_([this, port, token] {
          httplib::Client c("127.0.0.1", port);
          c.set_read_timeout(std::chrono::seconds(60));
          c.Get(("/ipc/events?token=" + token).c_str(), [this](const char* data, size_t n) {
            std::lock_guard lock(mutex_);
            received_.append(data, n);
            cv_.notify_all();
            return !stop_.load();
          });
        }) {}
  // Ends with the shell, or at the stream's next keep-alive.
  ~EventReader() {
    stop_ = true;
    thread_.join();
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  bool wait_for(const std::string& needle) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return received_.find(needle) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens the gate when the test ends, however it ends, so that the shell can stop.
struct OpenAtEnd {
  kit::Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

// A command that waits is answered later: a ticket at once, the answer announced on the event
// stream and collected once. Many such waits hold no worker, so a command answered at once
// still answers while they wait.
TEST_F(ShellTransportTest, CommandsAnsweredLaterHoldNothingWhileTheyWait) {
  kit::Gate gate;
  OpenAtEnd opens{gate};
  app_->commands().add("slow", shell::CommandKind::Immediate, [&gate](const json& args) {
    gate.wait();
    return shell::CommandResult(args);
  });
  EventReader events(port_, app_->token());
  ASSERT_TRUE(events.wait_for("retry:"));
  auto later = auth();
  later.emplace("X-Answer", "later");
  auto collect = [&](const std::string& ticket) {
    return client().Post(("/ipc/answer/" + ticket).c_str(), auth(), "", "application/json");
  };

  std::vector<std::string> tickets;
  for (int i = 0; i < 24; ++i) {  // more than the transport has workers
    auto res = post("slow", json{{"n", i}}.dump(), later);
    ASSERT_TRUE(res) << i;
    ASSERT_EQ(res->status, 202) << res->body;
    tickets.push_back(json::parse(res->body).at("ticket").get<std::string>());
    EXPECT_EQ(res->get_header_value("X-Ticket"), tickets.back());
  }
  auto echo = post("echo", R"({"k":1})", auth());
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  auto early = collect(tickets[0]);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 202);

  gate.open();
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(events.wait_for(R"({"event":"ipc:answer","payload":{"ticket":")" + tickets[i]));
    auto answer = collect(tickets[i]);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(json::parse(answer->body), (json{{"n", i}}));
    auto again = collect(tickets[i]);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
  }
  app_.reset();
}

// Failures keep their statuses; a called-off command finds its caller gone, and its answer is
// not kept.
TEST_F(ShellTransportTest, CommandsAnsweredLaterFailAndAreCalledOff) {
  kit::Gate gate;
  OpenAtEnd opens{gate};
  std::atomic<int> saw_gone{-1};
  app_->commands().add("peek", shell::CommandKind::Immediate, [&](const json&) {
    const auto gone = support::caller::gone_check();
    gate.wait();
    saw_gone = gone && gone() ? 1 : 0;
    return shell::CommandResult(json(true));
  });
  auto later = auth();
  later.emplace("X-Answer", "later");
  auto collect = [&](const std::string& ticket) {
    return client().Post(("/ipc/answer/" + ticket).c_str(), auth(), "", "application/json");
  };

  auto res = post("nope", "{}", later);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  res = collect("0123abcd");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  res = post("fail", "{}", later);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202);
  const std::string failed = json::parse(res->body).at("ticket").get<std::string>();
  ASSERT_TRUE(kit::eventually([&] {
    auto answer = collect(failed);
    if (!answer || answer->status == 202) return false;
    EXPECT_EQ(answer->status, 422);
    EXPECT_EQ(answer->body, dump_error("boom: {\"status\":409}"));
    return true;
  }));

  res = post("peek", "{}", later);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202);
  const std::string peeked = json::parse(res->body).at("ticket").get<std::string>();
  ASSERT_TRUE(gate.await_reached());
  res = client().Post(("/ipc/cancel/" + peeked).c_str(), auth(), "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  gate.open();
  ASSERT_TRUE(kit::eventually([&] { return saw_gone.load() != -1; }));
  EXPECT_EQ(saw_gone.load(), 1);
  ASSERT_TRUE(kit::eventually([&] {
    auto answer = collect(peeked);
    return answer && answer->status == 404;
  }));
}

// A page reloaded while its commands ran never collects their answers. Once its event stream
// has closed, they are dropped: they no longer hold the room of new pages' commands.
TEST(ShellTransportLimits, AGonePagesUncollectedAnswersAreDropped) {
  shell::TransportLimits limits;
  limits.page_gone_after = std::chrono::milliseconds(0);
  LimitedShell shell(limits);
  const std::string token = shell.app->token();
  httplib::Client client("127.0.0.1", shell.port);
  client.set_read_timeout(std::chrono::seconds(20));
  const auto later = [&](const std::string& page) {
    httplib::Headers headers{{"Authorization", "Bearer " + token}, {"X-Answer", "later"}, {"X-Page", page}};
    return client.Post("/ipc/echo", headers, R"({"n":1})", "application/json");
  };

  auto stream = std::make_unique<RawConnection>(shell.port);
  ASSERT_TRUE(stream->send("GET /ipc/events?token=" + token + "&page=old-page HTTP/1.1\r\n" + shell.host() + "\r\n"));
  ASSERT_NE(stream->read("retry:").find("retry:"), std::string::npos);
  std::string first;
  for (int i = 0; i < 512; ++i) {
    auto res = later("old-page");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << i << " " << res->body;
    if (i == 0) first = json::parse(res->body).at("ticket").get<std::string>();
  }
  // Every answer is in (each is announced on the stream), and none collected: no room.
  ASSERT_NE(stream->read("\"" + first + "\"").find(first), std::string::npos);
  auto full = later("new-page");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);

  // The page reloads: its stream closes, which the server sees at its next event.
  stream.reset();
  ASSERT_TRUE(kit::eventually([&] {
    (void)shell.app->emit("nudge", json::object());
    auto res = later("new-page");
    return res && res->status == 202;
  }, std::chrono::seconds(30)));
  auto gone = client.Post(("/ipc/answer/" + first).c_str(), {{"Authorization", "Bearer " + token}}, "",
                          "application/json");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

// Answers that wait to be collected are bounded in bytes: the oldest gives way, and its
// collector learns why.
TEST(ShellTransportLimits, AnswersWaitingToBeCollectedAreBoundedInBytes) {
  shell::TransportLimits limits;
  limits.answers_held_bytes = 10000;
  LimitedShell shell(limits);
  shell.app->commands().add("big", shell::CommandKind::Immediate, [](const json& args) {
    return shell::CommandResult(json{{"n", args.at("n")}, {"text", std::string(6000, 'x')}});
  });
  const std::string token = shell.app->token();
  httplib::Client client("127.0.0.1", shell.port);
  const httplib::Headers auth{{"Authorization", "Bearer " + token}};
  auto collect = [&](const std::string& ticket) {
    return client.Post(("/ipc/answer/" + ticket).c_str(), auth, "", "application/json");
  };
  EventReader events(shell.port, token);
  ASSERT_TRUE(events.wait_for("retry:"));
  std::vector<std::string> tickets;
  for (int n = 0; n < 2; ++n) {
    auto headers = auth;
    headers.emplace("X-Answer", "later");
    auto res = client.Post("/ipc/big", headers, json{{"n", n}}.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202);
    tickets.push_back(json::parse(res->body).at("ticket").get<std::string>());
    // Each answer is in before the next command goes.
    ASSERT_TRUE(events.wait_for(R"({"event":"ipc:answer","payload":{"ticket":")" + tickets.back()));
  }
  auto second = collect(tickets[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(json::parse(second->body).at("n"), 1);
  auto first = collect(tickets[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 422);
  EXPECT_EQ(first->body, dump_error("The answer was not kept: answers waiting to be collected held more than "
                                    "10000 bytes"));
  shell.app.reset();  // ends the event stream
}

TEST(ShellTransportLimits, RefusedRequestsEndWithTheirBodyUnread) {
  shell::TransportLimits limits;
  limits.max_body_bytes = 1024 * 1024;
  LimitedShell shell(limits);
  const std::string token = shell.app->token();
  // More than the socket buffers take, and no line break: a server that went on reading after
  // its answer would take it for a next request.
  const std::string body(4 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no token", "POST /ipc/echo HTTP/1.1\r\n", "401", "Missing or wrong token"},
      {"foreign origin",
       "POST /ipc/echo HTTP/1.1\r\nAuthorization: Bearer " + token +
           "\r\nOrigin: http://evil.example\r\n",
       "403", "Forbidden origin"},
      {"not a command", "POST /index.html HTTP/1.1\r\n", "405",
       "Only commands carry a request body"},
      {"over the limit", "POST /ipc/echo HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n",
       "413", "The request body is larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(shell.port);
    ASSERT_TRUE(conn.send(c.request + shell.host() + "Content-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    std::thread sender([&] { conn.send(body); });
    const std::string answer = conn.read();
    sender.join();
    EXPECT_TRUE(conn.closed()) << "the connection ends after the answer";
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find(dump_error(c.error)), std::string::npos) << answer.substr(0, 400);
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << "the body was never taken for a request";
  }

  // The page's own calls go on as before.
  httplib::Client client("127.0.0.1", shell.port);
  auto res = client.Post("/ipc/echo", {{"Authorization", "Bearer " + token}}, R"({"a":1})",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"a":1})");
}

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

TEST(ShellTransportLimits, RequestHeaderMustArriveWithinTheDeadline) {
  shell::TransportLimits limits;
  limits.header_deadline = std::chrono::milliseconds(200);
  LimitedShell shell(limits);

  RawConnection silent(shell.port);
  RawConnection partial(shell.port);
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\n" + shell.host()));
  for (auto* conn : {&silent, &partial}) {
    const std::string answer = conn->read();
    EXPECT_TRUE(conn->closed());
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    EXPECT_NE(answer.find(dump_error("The request header did not arrive in time")),
              std::string::npos);
  }

  // A header that arrives in time is served.
  RawConnection prompt(shell.port);
  ASSERT_TRUE(prompt.send("GET / HTTP/1.1\r\n" + shell.host() + "Connection: close\r\n\r\n"));
  EXPECT_EQ(prompt.read().rfind("HTTP/1.1 200 ", 0), 0u);
}

TEST_F(ShellTransportTest, TricklingHeadersHoldNoWorker) {
  // More than there are workers, each adding a header line now and then without end.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 24; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\n"));
  }
  const Repeat trickle([&] {
    for (auto& conn : slow) conn->send("X-Slow: 1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });

  auto res = post("echo", R"({"n":1})", auth());
  ASSERT_TRUE(res) << "the signed-in page's call must not wait behind the slow peers";
  EXPECT_EQ(res->status, 200);
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST(ShellTransportLimits, OneClientsConnectionsAreCapped) {
  shell::TransportLimits limits;
  limits.connections_per_client = 3;
  {
    LimitedShell shell(limits);
    // Connections that never send a request give way, oldest first, to new ones.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawConnection>(shell.port));
    httplib::Client client("127.0.0.1", shell.port);
    auto res = client.Post("/ipc/echo", {{"Authorization", "Bearer " + shell.app->token()}},
                           "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(idle[0]->read(), "");
    EXPECT_TRUE(idle[0]->closed());
  }
  {
    // When every connection is busy, a new one is refused.
    LimitedShell shell(limits);
    const std::string events = "GET /ipc/events?token=" + shell.app->token() + " HTTP/1.1\r\n" +
                               shell.host() + "\r\n";
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 3; ++i) {
      streams.push_back(std::make_unique<RawConnection>(shell.port));
      ASSERT_TRUE(streams.back()->send(events));
      ASSERT_NE(streams.back()->read("retry:").find("retry:"), std::string::npos);
    }
    RawConnection extra(shell.port);
    const std::string answer = extra.read();
    EXPECT_TRUE(extra.closed());
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    EXPECT_NE(answer.find(dump_error("Too many connections")), std::string::npos);
  }
}

// Another local user looping connect/close at the port: every accepted connection's owner is
// looked up, and the signed-in page's calls must keep answering while the loop runs.
TEST(ShellTransportLimits, ConnectCloseLoopDoesNotStallSignedInCalls) {
  shell::TransportLimits limits;
  // Here the loop runs as the same user as the page; the per-user cap is tested elsewhere.
  limits.connections_per_client = std::size_t{1} << 20;
  LimitedShell shell(limits);

  std::atomic<long> made{0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(shell.port));
  const Repeat loop([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++made;
    ::close(fd);
  });

  // Let the loop fill the kernel's socket table first; each closed connection stays in it.
  const auto filled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (made.load() < 20000 && std::chrono::steady_clock::now() < filled)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    httplib::Client client("127.0.0.1", shell.port);
    client.set_connection_timeout(std::chrono::seconds(20));
    client.set_read_timeout(std::chrono::seconds(20));
    auto res = client.Post("/ipc/echo", {{"Authorization", "Bearer " + shell.app->token()}},
                           R"({"n":1})", "application/json");
    ASSERT_TRUE(res) << "the call got no answer while the loop ran (" << made.load()
                     << " connections made)";
    EXPECT_EQ(res->status, 200);
  }
}

// Another local user needs no token to connect. Three connect/close loops of theirs, each
// connection over their cap, leave the log a line and a summary, not a line per connection.
TEST(ShellTransportLimits, AnotherUsersConnectCloseLoopsDoNotFloodTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  kit::TempDir dir;
  const auto logs = dir.path() / "logs";
  testing::internal::CaptureStdout();
  auto logging = app::logging::init({logs, std::nullopt});
  ASSERT_TRUE(logging.file_logging);
  const auto log_size = [&] {
    std::uintmax_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) total += entry.file_size();
    return total;
  };
  LimitedShell shell{shell::TransportLimits{}};
  const std::uintmax_t before = log_size();

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(shell.port));
  std::vector<pid_t> loops;
  for (int i = 0; i < 3; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Nothing here allocates: another thread may have held malloc's lock at the fork.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      timespec end{};
      ::clock_gettime(CLOCK_MONOTONIC, &end);
      end.tv_sec += 5;
      for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) break;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::close(fd);
      }
      ::_exit(0);
    }
    loops.push_back(child);
  }
  for (const pid_t child : loops) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The page still gets its answers, and whatever the loops caused is in the file.
  httplib::Client client("127.0.0.1", shell.port);
  auto res = client.Post("/ipc/echo", {{"Authorization", "Bearer " + shell.app->token()}}, "{}",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  logging.guard.release();
  testing::internal::GetCapturedStdout();
  EXPECT_LT(log_size() - before, 100u * 1024);
}

// Event streams hold a worker each for their life: past their own limit the oldest ends, so
// commands and the page's files always find a worker.
TEST(ShellTransportLimits, EventStreamsLeaveWorkersForCommands) {
  shell::TransportLimits limits;
  limits.workers = 4;
  limits.event_streams = 2;
  LimitedShell shell(limits);
  const std::string events = "GET /ipc/events?token=" + shell.app->token() + " HTTP/1.1\r\n" +
                             shell.host() + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (std::size_t i = 0; i < limits.workers; ++i) {
    streams.push_back(std::make_unique<RawConnection>(shell.port));
    ASSERT_TRUE(streams.back()->send(events));
    ASSERT_NE(streams.back()->read("retry:").find("retry:"), std::string::npos) << i;
  }
  // The two oldest ended their answer; the two newest go on.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(streams[i]->read("\r\n0\r\n\r\n").find("\r\n0\r\n\r\n"), std::string::npos);
  }
  httplib::Client client("127.0.0.1", shell.port);
  client.set_read_timeout(std::chrono::seconds(20));
  auto res = client.Post("/ipc/echo", {{"Authorization", "Bearer " + shell.app->token()}},
                         R"({"n":1})", "application/json");
  ASSERT_TRUE(res) << "a command found no worker";
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(shell.app->emit("still-there", json::object()).ok());
  for (std::size_t i = 2; i < streams.size(); ++i)
    EXPECT_NE(streams[i]->read("still-there").find("still-there"), std::string::npos) << i;
}

TEST(ShellCommands, TaskRunsOnTheRunTimeAndImmediateOnTheCaller) {
  quorrel::runtime::Runtime runtime(2);
  shell::CommandRegistry registry;
  std::promise<void> release;
  auto released = release.get_future().share();
  registry.add("slow", shell::CommandKind::Task, [released](const json&) {
    released.wait();
    return shell::CommandResult(json(quorrel::runtime::is_driving_runtime()));
  });
  const auto caller = std::this_thread::get_id();
  registry.add("here", shell::CommandKind::Immediate, [caller](const json&) {
    return shell::CommandResult(json(std::this_thread::get_id() == caller));
  });

  std::promise<shell::CommandResult> slow_answer;
  ASSERT_TRUE(registry.invoke("slow", json::object(),
                              shell::Responder("slow", [&](shell::CommandResult r) {
                                slow_answer.set_value(std::move(r));
                              }),
                              runtime));
  // invoke returned while the task is still blocked: the caller was not held up.
  auto slow_future = slow_answer.get_future();
  EXPECT_EQ(slow_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  std::optional<shell::CommandResult> here;
  ASSERT_TRUE(registry.invoke("here", json::object(),
                              shell::Responder("here", [&](shell::CommandResult r) { here = r; }),
                              runtime));
  ASSERT_TRUE(here.has_value()) << "an immediate command answers before invoke returns";
  EXPECT_EQ(here->value(), json(true));

  release.set_value();
  auto slow = slow_future.get();
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow.value(), json(true)) << "a task runs on a worker of the run time";

  bool unknown_answered = false;
  EXPECT_FALSE(registry.invoke("SLOW", json::object(),
                               shell::Responder("SLOW", [&](shell::CommandResult) {
                                 unknown_answered = true;
                               }),
                               runtime));
  EXPECT_FALSE(registry.add("slow", shell::CommandKind::Immediate,
                            [](const json&) { return shell::CommandResult(json()); }))
      << "a taken name is not replaced";
}

TEST(ShellCommands, ResponderAnswersOnce) {
  quorrel::runtime::Runtime runtime(1);
  shell::CommandRegistry registry;
  registry.add_async("forgets", shell::CommandKind::Immediate, [](const json&, shell::Responder) {});
  registry.add_async("twice", shell::CommandKind::Immediate, [](const json&, shell::Responder r) {
    r.resolve(1);
    r.resolve(2);
  });
  std::vector<shell::CommandResult> answers;
  const auto sink = [&](shell::CommandResult r) { answers.push_back(std::move(r)); };

  registry.invoke("forgets", json::object(), shell::Responder("forgets", sink), runtime);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_FALSE(answers[0].ok());
  EXPECT_EQ(answers[0].error().message(), "Command forgets ended without an answer");

  answers.clear();
  registry.invoke("twice", json::object(), shell::Responder("twice", sink), runtime);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value(), json(1));

  // A task posted after the run time stopped is dropped, and so rejected.
  registry.add("task", shell::CommandKind::Task, [](const json&) { return shell::CommandResult(json(1)); });
  runtime.shutdown();
  answers.clear();
  registry.invoke("task", json::object(), shell::Responder("task", sink), runtime);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok());
}

}  // namespace

namespace {

// A page that connects after the editor chose a project (a reload) learns it first.
TEST(ShellEvents, AStreamThatConnectsLaterStartsWithTheCurrentProject) {
  shell::EventHub hub;
  bool open = false;
  EXPECT_TRUE(hub.subscribe()->next(std::chrono::milliseconds(0), open).empty());
  ASSERT_TRUE(hub.emit("quorrel:project:changed", {{"origin", "a"}}).ok());
  ASSERT_TRUE(hub.emit("quorrel:project:changed", {{"origin", "b"}}).ok());
  ASSERT_TRUE(hub.emit("tick", 1).ok());
  const auto frames = hub.subscribe()->next(std::chrono::milliseconds(0), open);
  EXPECT_EQ(frames, std::vector<std::string>{
                        "data: {\"event\":\"quorrel:project:current\",\"payload\":{\"origin\":\"b\"}}\n\n"});
}

TEST(ShellEvents, SlowStreamIsCutOffAndClosingEndsStreams) {
  shell::EventHub hub;
  auto slow = hub.subscribe();
  auto fresh = hub.subscribe();
  for (std::size_t i = 0; i < shell::EventHub::MAX_QUEUED; ++i) {
    ASSERT_TRUE(hub.emit("tick", static_cast<int>(i)).ok());
  }
  bool open = false;
  auto frames = fresh->next(std::chrono::milliseconds(0), open);
  EXPECT_TRUE(open);
  EXPECT_EQ(frames.size(), shell::EventHub::MAX_QUEUED);

  // One more than the slow stream can hold: it is ended instead of growing.
  ASSERT_TRUE(hub.emit("tick", -1).ok());
  frames = slow->next(std::chrono::milliseconds(0), open);
  EXPECT_FALSE(open);
  EXPECT_TRUE(frames.empty());
  frames = fresh->next(std::chrono::milliseconds(0), open);
  EXPECT_TRUE(open);
  EXPECT_EQ(frames, std::vector<std::string>{"data: {\"event\":\"tick\",\"payload\":-1}\n\n"});

  hub.close();
  frames = fresh->next(std::chrono::seconds(5), open);
  EXPECT_FALSE(open);
  EXPECT_FALSE(hub.emit("late", nullptr).ok());
  bool late_open = true;
  hub.subscribe()->next(std::chrono::milliseconds(0), late_open);
  EXPECT_FALSE(late_open);
}

}  // namespace
