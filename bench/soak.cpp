// A long mixed workload against `velk-code --headless` (beside this program, or the path given
// as the first argument) in a home of its own, signed in at a loopback cloud: editors that
// connect, ask and leave, each file showing teammates' changed lines; an agent session (a fake
// `claude` first on PATH) started, talked to and stopped again; three repositories edited and
// committed to; events from the cloud; a sign-out and sign-in every four minutes; and faults
// (cloud outages that drop the event stream, bad lines, unknown requests). Every minute
// it prints the application's anonymous memory, threads, open descriptors and inotify watches;
// at the end, after the workload has stopped, it compares memory to idle (within 3 times) and
// says which figure still grew in the run's last quarter. Exits 1 when one did, memory ended
// over 3 times idle, or the application died.
//
//   bench_soak [app] [--minutes N]        (default 30)

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "bench_cloud.hpp"
#include "bench_util.hpp"
#include "support/unix_socket.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using SoakClock = std::chrono::steady_clock;

constexpr int kSoakRepos = 3;
constexpr int kSoakEditors = 4;

// What the application holds at one moment.
struct SoakSample {
  long pss_anon_kb = -1;
  long rss_anon_kb = -1;
  long threads = -1;
  long fds = -1;
  long watches = -1;
};

long soak_status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

SoakSample soak_sample(pid_t pid) {
  SoakSample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(proc + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Pss_Anon:", 0) == 0) s.pss_anon_kb = std::strtol(line.c_str() + 9, nullptr, 10);
    }
  }
  s.rss_anon_kb = soak_status_field(pid, "RssAnon");
  s.threads = soak_status_field(pid, "Threads");
  std::error_code ec;
  s.fds = 0;
  s.watches = 0;
  for (const auto& entry : fs::directory_iterator(proc + "/fd", ec)) {
    ++s.fds;
    std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("inotify wd:", 0) == 0) ++s.watches;
    }
  }
  return s;
}

// One socket client that gives up on a reply after a while instead of hanging the run.
class SoakClient {
 public:
  explicit SoakClient(const fs::path& socket) : fd_(support::unix_socket::connect(socket)) {
    if (fd_ < 0) return;
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~SoakClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SoakClient(const SoakClient&) = delete;
  SoakClient& operator=(const SoakClient&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool send_line(const std::string& line) {
    const std::string out = line + "\n";
    std::size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The reply carrying `msg_id` (or, for a handshake, which carries none, its action),
  // skipping broadcasts; nothing when none comes.
  std::optional<json> reply(const json& msg_id, const char* action = nullptr) {
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        json parsed = json::parse(line, nullptr, false);
        if (!parsed.is_object()) continue;
        if (action != nullptr ? parsed.value("action", "") == action : parsed.value("_msgId", json()) == msg_id) {
          return parsed;
        }
        continue;
      }
      char chunk[8192];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::optional<json> ask(const std::string& domain, const std::string& action, const json& data) {
    const int id = ++next_id_;
    if (!send_line(json{{"domain", domain}, {"action", action}, {"quv", quv_}, {"data", data}, {"_msgId", id}}.dump())) {
      return std::nullopt;
    }
    return reply(json(id));
  }

  // Reads and drops what comes (broadcasts) until `stop`, so nothing piles up unread.
  void drain(const std::atomic<bool>& stop) {
    while (!stop.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[8192];
      if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return;
    }
  }

  bool handshake(const std::string& type) {
    if (!send_line(json{{"domain", "system"}, {"action", "handshake"}, {"data", {{"clientType", type}}}}.dump())) {
      return false;
    }
    const auto answer = reply(json(), "handshake");
    if (!answer || !(*answer)["data"].contains("quv")) return false;
    quv_ = (*answer)["data"]["quv"].get<std::string>();
    return true;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
  std::string quv_ = "0";
  int next_id_ = 0;
};

// Counts of what the workload did, printed each minute.
struct SoakCounts {
  std::atomic<long> requests{0};
  std::atomic<long> failures{0};  // no reply, or a connection refused
  std::atomic<long> connections{0};
  std::atomic<long> commits{0};
  std::atomic<long> events{0};
  std::atomic<long> outages{0};
  std::atomic<long> agent_sessions{0};
  std::atomic<long> sign_outs{0};
};

bool soak_git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=Soak", "-c", "user.email=soak@example.com"});
  return bench::run_to_null(dir, args);
}

// The agent tool: answers each line it reads as a turn, until its input closes.
constexpr const char* kSoakAgent = R"(#!/bin/sh
echo '{"type":"system","subtype":"init","session_id":"soak-session"}'
while IFS= read -r line; do
  echo '{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Done."}]}}'
  echo '{"type":"result","subtype":"success","result":"Done.","usage":{"input_tokens":10,"output_tokens":2}}'
done
)";

std::string soak_mb(long kb) {
  char out[32];
  std::snprintf(out, sizeof out, "%7.1f", static_cast<double>(kb) / 1024.0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 30;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--minutes" && i + 1 < argc) {
      minutes = std::max(1, std::atoi(argv[++i]));
    } else {
      rest.push_back(argv[i]);
    }
  }
  const fs::path app = bench::application_path(static_cast<int>(rest.size()), rest.data());
  if (app.empty()) return 1;

  bench::KeptEnvironment kept;
  const std::string home = bench::isolated_home();
  if (home.empty()) return 1;
  bench::FakeCloud cloud;
  ::setenv("VELK_API_URL", cloud.url().c_str(), 1);
  // Teammates at work: each file shows their changed lines, who they are and the tree.
  {
    json agg = json::object();
    json users = json::array();
    for (int t = 0; t < 4; ++t) {
      const std::string id = "teammate-" + std::to_string(t);
      for (int line = 0; line < 60; ++line) agg[id].push_back(1 + t * 7 + line * 3);
      users.push_back({{"_id", id}, {"email", id + "@example.com"}, {"name", "Teammate " + std::to_string(t)}});
    }
    json tree = json::array({"README.md"});
    for (int f = 0; f < 40; ++f) tree.push_back("src/file" + std::to_string(f) + ".txt");
    cloud.set_get_reply("/repos/workstate", {{"agg", agg}, {"users", users}, {"tree", tree}});
  }
  const fs::path bin = fs::path(home) / "bin";
  fs::create_directories(bin);
  {
    std::ofstream(bin / "claude") << kSoakAgent;
    fs::permissions(bin / "claude", fs::perms::owner_all);
  }
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);

  bench::ScratchDir scratch("soak");
  std::vector<fs::path> repos;
  for (int r = 0; r < kSoakRepos; ++r) {
    const fs::path root = scratch.path / ("repo" + std::to_string(r));
    fs::create_directories(root / "src");
    for (int f = 0; f < 40; ++f) {
      std::ofstream(root / "src" / ("file" + std::to_string(f) + ".txt")) << "line " << f << "\n";
    }
    std::ofstream(root / "README.md") << "# repo " << r << "\n";
    if (!soak_git(root, {"init", "-q", "-b", "main"}) || !soak_git(root, {"add", "-A"}) ||
        !soak_git(root, {"commit", "-qm", "start"})) {
      std::fprintf(stderr, "could not make %s\n", root.c_str());
      return 1;
    }
    repos.push_back(root);
  }

  const pid_t pid = bench::start_headless(app);
  if (pid < 0) return 1;
  const fs::path socket = support::paths::ostrel_socket_path();
  const int probe = bench::connect_when_up(socket);
  if (probe < 0) {
    std::fprintf(stderr, "the application did not open %s\n", socket.c_str());
    bench::stop_app(pid);
    return 1;
  }
  ::close(probe);
  std::this_thread::sleep_for(3s);  // start-up work settles
  const SoakSample idle = soak_sample(pid);

  // One editor stays for the whole run and signs the application in.
  SoakClient keeper(socket);
  if (!keeper.ok() || !keeper.handshake("soak-editor") ||
      !keeper.ask("auth", "login", {{"email", "bench@example.com"}, {"password", "x"}})) {
    std::fprintf(stderr, "could not sign in\n");
    bench::stop_app(pid);
    return 1;
  }

  SoakCounts counts;
  std::atomic<bool> stopping{false};
  std::atomic<bool> keeper_gone{false};
  std::thread keeper_reader([&] { keeper.drain(keeper_gone); });
  const auto until = SoakClock::now() + std::chrono::minutes(minutes);
  const auto running = [&] { return !stopping.load() && SoakClock::now() < until; };
  const auto pause = [&](std::chrono::milliseconds total) {
    const auto end = SoakClock::now() + total;
    while (running() && SoakClock::now() < end) std::this_thread::sleep_for(50ms);
  };
  std::mutex repo_mu;  // git in one repository at a time
  std::vector<std::thread> workers;

  // Editors: connect, open a file of some repository, ask a few things, leave.
  for (int e = 0; e < kSoakEditors; ++e) {
    workers.emplace_back([&, e] {
      std::mt19937 rng(static_cast<unsigned>(e) + 1);
      while (running()) {
        SoakClient editor(socket);
        counts.connections++;
        if (!editor.ok() || !editor.handshake("soak-editor")) {
          counts.failures++;
          pause(1s);
          continue;
        }
        const int requests = 5 + static_cast<int>(rng() % 20);
        for (int i = 0; i < requests && running(); ++i) {
          const fs::path& repo = repos[rng() % repos.size()];
          std::optional<json> answer;
          switch (rng() % 5) {
            case 0:
              answer = editor.ask("code", "active-path", {{"fpath", (repo / "src" / ("file" + std::to_string(rng() % 40) + ".txt")).string()}});
              break;
            case 1:
              answer = editor.ask("sync", "status", json::object());
              break;
            case 2:
              answer = editor.ask("repo", "list-files", {{"projectRoot", repo.string()}});
              break;
            case 3:
              answer = editor.ask("no-such-domain", "anything", json::object());
              break;
            default:
              // A line that is not JSON gets an error reply with no _msgId to match: sent
              // before a request that does, so the connection keeps its order.
              editor.send_line("{not json");
              answer = editor.ask("sync", "status", json::object());
              break;
          }
          counts.requests++;
          if (!answer) {
            counts.failures++;
            break;
          }
          pause(std::chrono::milliseconds(20 + rng() % 200));
        }
      }
    });
  }

  // The agent: a session in one repository after another, a few turns each.
  workers.emplace_back([&] {
    SoakClient agent(socket);
    if (!agent.ok() || !agent.handshake("soak-agent")) {
      counts.failures++;
      return;
    }
    for (int round = 0; running(); ++round) {
      const fs::path& repo = repos[static_cast<std::size_t>(round) % repos.size()];
      const auto started = agent.ask("claude-code", "start-session", {{"projectRoot", repo.string()}});
      counts.requests++;
      if (!started) {
        counts.failures++;
        return;
      }
      counts.agent_sessions++;
      for (int turn = 0; turn < 3 && running(); ++turn) {
        counts.requests += 2;
        if (!agent.ask("claude-code", "send-message", {{"message", "Change file " + std::to_string(turn)}}) ||
            !agent.ask("claude-code", "get-session", json::object())) {
          counts.failures++;
        }
        pause(1s);
      }
      counts.requests++;
      if (!agent.ask("claude-code", "stop-session", json::object())) counts.failures++;
      pause(3s);
    }
  });

  // The repositories change: edits left in the tree, and every third one committed.
  workers.emplace_back([&] {
    std::mt19937 rng(99);
    for (long n = 0; running(); ++n) {
      const fs::path& repo = repos[rng() % repos.size()];
      {
        std::lock_guard lock(repo_mu);
        std::ofstream(repo / "src" / ("file" + std::to_string(rng() % 40) + ".txt"), std::ios::app)
            << "change " << n << "\n";
        if (n % 3 == 2 && soak_git(repo, {"commit", "-qam", "change " + std::to_string(n)})) counts.commits++;
      }
      pause(2s);
    }
  });

  // The user signs out now and then, and in again a few seconds later.
  workers.emplace_back([&] {
    while (running()) {
      pause(4min);
      if (!running()) break;
      SoakClient user(socket);
      counts.connections++;
      if (!user.ok() || !user.handshake("soak-editor") || !user.ask("auth", "logout", json::object())) {
        counts.failures++;
        continue;
      }
      counts.sign_outs++;
      pause(5s);
      counts.requests += 2;
      if (!user.ask("auth", "login", {{"email", "bench@example.com"}, {"password", "x"}})) counts.failures++;
    }
  });

  // Server events, and an outage now and then that drops the stream.
  workers.emplace_back([&] {
    for (long n = 0; running(); ++n) {
      if (n % 30 == 29) {
        counts.outages++;
        cloud.set_outage(true);
        pause(10s);
        cloud.set_outage(false);
        continue;
      }
      // A commit-ready event for some repository's head (an upload of its diffs), or one of
      // a type the application does not know.
      std::string head;
      {
        std::lock_guard lock(repo_mu);
        std::ifstream(repos[static_cast<std::size_t>(n / 2) % repos.size()] / ".git" / "refs" / "heads" / "main") >> head;
      }
      const json event = n % 2 == 0 ? json{{"type", "csha:ready"}, {"origin", "local"}, {"cSHA", {{"sha", head}}}}
                                    : json{{"type", "soak:unknown"}, {"n", n}};
      if (cloud.push_event(event, 1s)) counts.events++;
      pause(2s);
    }
  });

  std::printf("idle      Pss_Anon %s MB  RssAnon %s MB  threads %3ld  fds %3ld  watches %4ld\n",
              soak_mb(idle.pss_anon_kb).c_str(), soak_mb(idle.rss_anon_kb).c_str(), idle.threads, idle.fds,
              idle.watches);
  std::printf("%-6s %9s %9s %7s %5s %7s %9s %8s %7s %7s %6s %7s\n", "minute", "Pss_Anon", "RssAnon", "threads",
              "fds", "watches", "requests", "failures", "conns", "commits", "events", "outages");
  std::fflush(stdout);
  std::vector<SoakSample> minute_samples;
  bool died = false;
  for (int m = 1; m <= minutes; ++m) {
    const auto mark = SoakClock::now() + std::chrono::minutes(1);
    while (SoakClock::now() < mark && !died) {
      std::this_thread::sleep_for(200ms);
      died = ::waitpid(pid, nullptr, WNOHANG) == pid;
    }
    if (died) break;
    const SoakSample s = soak_sample(pid);
    minute_samples.push_back(s);
    std::printf("%6d %9s %9s %7ld %5ld %7ld %9ld %8ld %7ld %7ld %6ld %7ld\n", m, soak_mb(s.pss_anon_kb).c_str(),
                soak_mb(s.rss_anon_kb).c_str(), s.threads, s.fds, s.watches, counts.requests.load(),
                counts.failures.load(), counts.connections.load(), counts.commits.load(), counts.events.load(),
                counts.outages.load());
    std::fflush(stdout);
  }
  stopping = true;
  cloud.set_outage(false);
  for (auto& t : workers) t.join();

  if (died) {
    keeper_gone = true;
    keeper_reader.join();
    std::fprintf(stderr, "the application ended during the run\n");
    return 1;
  }
  // Settled: the workload has stopped and the agent and editors have gone; the keeper stays.
  std::this_thread::sleep_for(10s);
  const SoakSample after = soak_sample(pid);
  keeper_gone = true;
  keeper_reader.join();
  bench::stop_app(pid);
  std::error_code ec;
  fs::remove_all(home, ec);

  std::printf("settled   Pss_Anon %s MB  RssAnon %s MB  threads %3ld  fds %3ld  watches %4ld  (10 s after the workload)\n",
              soak_mb(after.pss_anon_kb).c_str(), soak_mb(after.rss_anon_kb).c_str(), after.threads, after.fds,
              after.watches);
  bool grew = false;
  const double peak_ratio =
      static_cast<double>(std::max_element(minute_samples.begin(), minute_samples.end(),
                                           [](const SoakSample& a, const SoakSample& b) { return a.pss_anon_kb < b.pss_anon_kb; })
                              ->pss_anon_kb) /
      static_cast<double>(idle.pss_anon_kb);
  const double after_ratio = static_cast<double>(after.pss_anon_kb) / static_cast<double>(idle.pss_anon_kb);
  std::printf("memory    peak %.2fx idle, settled %.2fx idle (limit 3x)\n", peak_ratio, after_ratio);
  if (after_ratio > 3.0) grew = true;
  // Growth without bound: a steady workload's figures level off, so each may still grow in the
  // last quarter of the run only by less than half what it grew in the second (or by a small
  // slack: a thread or descriptor that comes and goes, the allocator's keeping). A bound that is
  // reached late, such as watches on git's object folders, shows as growth that slows.
  if (minute_samples.size() >= 4) {
    const std::size_t q = minute_samples.size() / 4;
    const auto check = [&](const char* what, long SoakSample::*field, long slack) {
      const long second = minute_samples[2 * q - 1].*field - minute_samples[q - 1].*field;
      const long last = minute_samples.back().*field - minute_samples[minute_samples.size() - 1 - q].*field;
      const bool over = last > slack && last * 2 > second;
      std::printf("%-11s first minute %ld, settled %ld; grew %ld in the second quarter, %ld in the last%s\n", what,
                  minute_samples.front().*field, after.*field, second, last, over ? "  GREW" : "");
      grew = grew || over;
    };
    check("Pss_Anon kB", &SoakSample::pss_anon_kb, 512);
    check("threads", &SoakSample::threads, 2);
    check("fds", &SoakSample::fds, 2);
    check("watches", &SoakSample::watches, 2);
  } else {
    std::printf("growth    not judged: it needs a run of 4 minutes or more\n");
  }
  std::printf("requests %ld, failures %ld, sign-outs %ld\n", counts.requests.load(), counts.failures.load(),
              counts.sign_outs.load());
  std::printf("%s\n", grew ? "something kept growing" : "nothing kept growing");
  return grew ? 1 : 0;
}
