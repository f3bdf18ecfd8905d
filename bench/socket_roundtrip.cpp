// Round trip of a small engine request over the real local socket, one client and then 32
// clients at once, against a bare line echo on a Unix socket with a thread per connection
// run in the same process. Prints the medians and 99th percentiles of both and the app's
// figures as ratios to the echo's; asserts nothing. Then counts the threads the process
// starts per request for a few editor requests (an active file in a real repository, the
// searches), after a warm-up round of each: a request should start none.
//
//   bench_socket_roundtrip [--rounds N]
//
// The echo and the app take turns N times (3 unless said); under a changing load more rounds
// steady the 99th percentiles, which a few stalls set.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "bench_util.hpp"
#include "bridge/process_manager.hpp"
#include "bridge/router.hpp"
#include "quorrel/state.hpp"
#include "support/memory.hpp"
#include "support/unix_socket.hpp"
#include "tovik/ipc_server.hpp"

// Every thread the process starts goes through here (std::thread included), counted, then on
// to the C library's own.
namespace {
std::atomic<std::size_t> threads_created{0};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  threads_created.fetch_add(1);
  return next(thread, attr, start, arg);
}

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

class Client : public bench::LineClient {
 public:
  explicit Client(const std::filesystem::path& path) : bench::LineClient(bench::connect_when_up(path)) {}

  std::string handshake() {
    send_line(R"({"action":"handshake","data":{"clientType":"bench"},"domain":"system"})");
    return json::parse(read_line())["data"]["quv"].get<std::string>();
  }
};

// The baseline: every line comes straight back, one thread per connection.
void serve_echo(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] {
      std::string pending;
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end = pending.rfind('\n');
        if (end == std::string::npos) continue;
        const std::string lines = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        std::size_t off = 0;
        while (off < lines.size()) {
          const ssize_t w = ::send(fd, lines.data() + off, lines.size() - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<std::size_t>(w);
        }
      }
      ::close(fd);
    }).detach();
  }
}

std::filesystem::path start_echo(const std::filesystem::path& path) {
  const auto addr = support::unix_socket::address(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!addr || fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::fprintf(stderr, "echo: cannot listen on %s\n", path.c_str());
    std::exit(1);
  }
  std::thread(serve_echo, fd).detach();
  return path;
}

// Round-trip times in microseconds of `count` lines on one connection to the echo.
std::vector<double> run_echo_client(const std::filesystem::path& socket, int count) {
  Client c(socket);
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string line = R"({"domain":"sync","action":"status","quv":"bench-1","_msgId":)" +
                             std::to_string(i) + "}";
    const auto start = Clock::now();
    c.send_line(line);
    (void)c.read_line();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return times;
}

// Round-trip times in microseconds of `count` requests on one connection.
std::vector<double> run_client(const std::filesystem::path& socket, int count) {
  Client c(socket);
  const std::string quv = c.handshake();
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string request = R"({"domain":"sync","action":"status","quv":")" + quv +
                                R"(","_msgId":)" + std::to_string(i) + "}";
    const auto start = Clock::now();
    c.send_line(request);
    (void)c.read_line();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return times;
}

struct Figures {
  std::size_t count = 0;
  double median = 0;
  double p99 = 0;
};

Figures figures(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(times.size() - 1));
    return times[i];
  };
  return {times.size(), at(0.5), at(0.99)};
}

// `clients` connections at once, each timing `count` round trips; all times pooled.
template <typename Run>
std::vector<double> concurrently(int clients, int count, Run run) {
  std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] { per_client[static_cast<std::size_t>(i)] = run(count); });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  return all;
}

void append(std::vector<double>& to, const std::vector<double>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Processor time of the whole process (clients and server alike), in microseconds.
double cpu_micros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Context switches of the whole process, those it asked for (a wait) and those it was made to.
struct Switches {
  double waits = 0;
  double preempted = 0;
};

Switches switches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return {double(u.ru_nvcsw), double(u.ru_nivcsw)};
}

// Runs `phase`, adding its round trips to `times`, its processor time to `cpu` and its
// context switches to `sw`.
template <typename Phase>
void timed(std::vector<double>& times, double& cpu, Switches& sw, Phase phase) {
  const double before = cpu_micros();
  const Switches s0 = switches();
  append(times, phase());
  cpu += cpu_micros() - before;
  const Switches s1 = switches();
  sw.waits += s1.waits - s0.waits;
  sw.preempted += s1.preempted - s0.preempted;
}

// A repository with a few committed files, made with the real git.
bool make_repository(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "src");
  for (int i = 0; i < 5; ++i) {
    std::FILE* f = std::fopen((dir / "src" / ("f" + std::to_string(i) + ".rs")).c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "fn f%d() {}\n", i);
    std::fclose(f);
  }
  const std::vector<std::vector<std::string>> steps = {
      {"git", "init", "-q", "-b", "main"},
      {"git", "config", "user.email", "bench@example.invalid"},
      {"git", "config", "user.name", "bench"},
      {"git", "add", "."},
      {"git", "-c", "commit.gpgsign=false", "commit", "-q", "-m", "first"},
  };
  for (const auto& step : steps) {
    if (!bench::run_to_null(dir, step)) return false;
  }
  return true;
}

struct EditorRequest {
  const char* label;
  std::string domain;
  std::string action;
  json data;
};

// Threads started per request for each of `requests`, sent `count` times on one connection
// after one warm-up round. A request's background work is given a moment to end before the
// next one, so each finds the engine as idle as the first.
std::vector<std::string> count_threads(const std::filesystem::path& socket,
                                       const std::vector<EditorRequest>& requests, int count) {
  Client c(socket);
  const std::string quv = c.handshake();
  int msg = 0;
  const auto send = [&](const EditorRequest& r) {
    json line{{"domain", r.domain}, {"action", r.action}, {"quv", quv}, {"_msgId", ++msg}};
    json data = r.data;
    if (data.is_object()) data["quv"] = quv;
    line["data"] = std::move(data);
    c.send_line(line.dump());
    const std::string reply = c.read_reply(r.action);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return reply;
  };
  std::vector<std::string> first_replies;
  for (const auto& r : requests) first_replies.push_back(send(r));
  std::vector<std::size_t> started(requests.size(), 0);
  for (int round = 0; round < count; ++round) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const std::size_t before = threads_created.load();
      (void)send(requests[i]);
      started[i] += threads_created.load() - before;
    }
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    char line[160];
    std::snprintf(line, sizeof line, "threads started per request  %-22s %5.2f  (%zu in %d requests)",
                  requests[i].label, double(started[i]) / count, started[i], count);
    lines.emplace_back(line);
    // What the engine answered, to see that the request did its work.
    std::fprintf(stderr, "%s: %.240s\n", requests[i].label, first_replies[i].c_str());
  }
  return lines;
}

void report(const char* label, const Figures& echo, const Figures& app, double median_budget) {
  std::printf("%-11s echo  median %8.1f us  p99 %8.1f us   (%zu round trips)\n", label,
              echo.median, echo.p99, echo.count);
  std::printf("%-11s app   median %8.1f us  p99 %8.1f us   (%zu round trips)\n", label,
              app.median, app.p99, app.count);
  std::printf("%-11s ratio median %6.2fx (budget %.0fx)  p99 %6.2fx\n", label,
              app.median / echo.median, median_budget, app.p99 / echo.p99);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
  }
  // The server runs with the allocator settings of the application.
  support::memory::limit_arenas();
  // A home of its own, so the bench never touches the user's data or a running instance, and
  // a cloud address nothing answers at.
  const std::string home = bench::isolated_home();
  if (home.empty()) return 1;
  const std::filesystem::path repository = std::filesystem::path(home) / "repo";
  if (!make_repository(repository)) {
    std::fprintf(stderr, "cannot make the repository\n");
    return 1;
  }

  // The bridge prints a few lines per request; keep them out of the results.
  std::fflush(stdout);
  const int results_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDOUT_FILENO);

  auto pm = std::make_shared<bridge::process_manager::ProcessManager>();
  auto state = quorrel::state::QuorrelState::create();
  if (!state.ok()) {
    std::fprintf(stderr, "engine: %s\n", state.error().chain().c_str());
    return 1;
  }
  *pm->quorrel_state.lock() = std::shared_ptr<quorrel::state::QuorrelState>(std::move(state).value());
  pm->router.lock()->emplace();
  auto server = tovik::ipc_server::TovikIPCServer::create(support::paths::ostrel_socket_path());
  if (!server.ok()) {
    std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->router_callback = bridge::router::create_router_callback({}, pm);
  *pm->ipc_server.lock() = *server;
  std::thread([s = *server] { (void)s->start(); }).detach();
  const auto socket = support::paths::ostrel_socket_path();

  const auto echo_socket = start_echo(std::filesystem::path(home) / "echo.sock");
  const std::string active_file = (repository / "src" / "f0.rs").string();
  const std::vector<EditorRequest> editor_requests = {
      {"sync/status", "sync", "status", nullptr},
      {"code/active-path", "code", "active-path", {{"fpath", active_file}}},
      {"code/file-saved", "code", "file-saved", {{"fpath", active_file}, {"doc", "fn f0() {}\n"}}},
      {"search/workspace", "search", "workspace",
       {{"query", "login"}, {"origin", "github.com:team/app"}, {"maxIntents", 5}, {"maxDecisions", 5}}},
      {"search/workspace group", "search", "workspace",
       {{"query", "login"}, {"maxIntents", 5}, {"maxDecisions", 5}}},
      {"search/context", "search", "context",
       {{"query", "login"}, {"origin", "github.com:team/app"}, {"maxIntents", 5}, {"maxDecisions", 5},
        {"minScore", 0.1}}},
  };

  // Warm-up, then the echo and the app in turns, so a change of machine load during the run
  // weighs on both alike.
  (void)run_echo_client(echo_socket, 200);
  (void)run_client(socket, 200);
  constexpr int kClients = 32;
  std::vector<double> echo_single, app_single, echo_many, app_many;
  double echo_many_cpu = 0, app_many_cpu = 0;
  Switches echo_many_sw, app_many_sw;
  for (int round = 0; round < rounds; ++round) {
    append(echo_single, run_echo_client(echo_socket, 2000));
    append(app_single, run_client(socket, 2000));
    timed(echo_many, echo_many_cpu, echo_many_sw, [&] {
      return concurrently(kClients, 200, [&](int n) { return run_echo_client(echo_socket, n); });
    });
    timed(app_many, app_many_cpu, app_many_sw, [&] {
      return concurrently(kClients, 200, [&](int n) { return run_client(socket, n); });
    });
  }
  const std::size_t echo_trips = echo_many.size();
  const std::size_t app_trips = app_many.size();
  const double echo_cpu_each = echo_many_cpu / double(echo_many.size());
  const double app_cpu_each = app_many_cpu / double(app_many.size());

  // Counted last: the timings above are not held up by the repository's background work.
  const std::vector<std::string> thread_lines = count_threads(socket, editor_requests, 20);

  std::fflush(stdout);
  ::dup2(results_fd, STDOUT_FILENO);
  const Figures single_app = figures(std::move(app_single));
  const Figures many_app = figures(std::move(app_many));
  report("1 client", figures(std::move(echo_single)), single_app, 3);
  report("32 clients", figures(std::move(echo_many)), many_app, 6);
  std::printf("32 clients  app p99 %.1f us (budget under 1000 us)\n", many_app.p99);
  std::printf("32 clients  processor time per round trip: echo %.1f us, app %.1f us (%.2fx)\n",
              echo_cpu_each, app_cpu_each, app_cpu_each / echo_cpu_each);
  const auto each = [](double n, std::size_t trips) { return n / double(trips); };
  std::printf("32 clients  context switches per round trip: echo %.2f waits %.2f preempted, "
              "app %.2f waits %.2f preempted\n",
              each(echo_many_sw.waits, echo_trips), each(echo_many_sw.preempted, echo_trips),
              each(app_many_sw.waits, app_trips), each(app_many_sw.preempted, app_trips));
  for (const auto& line : thread_lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::_Exit(0);  // the accept thread never returns
}
