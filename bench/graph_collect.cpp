// What a user waits for when a large repository is opened: from the editor's request over the
// socket to the commit graph arriving at the cloud, timed against `git rev-list --parents --all`
// writing to /dev/null on the same repository, without and then with a commit-graph file.
// Beside it the library call alone (the repository opened afresh each run), and the started
// application's anonymous memory: idle, at its peak and kept a few seconds after the upload
// while the editor stays connected. Three generated repositories: 100,000 commits on one
// branch; about 84,500 commits on 150 branches (half local, half remote-tracking) of which only
// the last 200 lie within the default age window; and the same shape with 19,500 commits.
//
//   bench_graph_collect [--repo path/to/clone ...] [--only-given] [path/to/velk-code ...]
//
// Each --repo is a normal clone measured the same way: without a commit-graph file, then with
// one written for the run (and removed again afterwards, so the clone is left as it was).
// --only-given leaves the generated repositories out.
//
// With several applications (a build before and after a change), each is timed in turn on
// every run, so they share the machine's load.
// Prints times, ratios and memory figures; asserts nothing.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/paths.hpp"
#include "bench_cloud.hpp"
#include "bench_util.hpp"
#include "quorrel/services/repo/graph.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/unix_socket.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kRuns = 3;

bool run_git(const fs::path& dir, std::vector<std::string> args,
             std::optional<std::string> input = std::nullopt) {
  support::process::Options o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  o.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  o.stdin_data = std::move(input);
  auto r = support::process::run(o);
  if (!r.ok() || !r->success()) {
    std::fprintf(stderr, "git %s failed: %s\n", args.empty() ? "" : args[0].c_str(),
                 r.ok() ? r->stderr_text.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// A main line of `commits` commits, one a minute up to now, with a side branch merged back
// every 500 commits and a few more branch heads along the way.
std::string one_branch_stream(std::int64_t now, int commits) {
  std::string s;
  s.reserve(static_cast<std::size_t>(commits) * 120);
  const std::int64_t start = now - static_cast<std::int64_t>(commits) * 60;
  int main_tip = 0;
  for (int i = 0, mark = 1; i < commits; ++i, ++mark) {
    const bool side = i % 500 == 250;
    const bool merge = i % 500 == 251;
    s += std::string("commit ") + (side ? "refs/heads/side" : "refs/heads/main") + "\n";
    s += "mark :" + std::to_string(mark) + "\n";
    s += "committer Bench <b@b> " + std::to_string(start + static_cast<std::int64_t>(i) * 60) +
         " +0000\ndata 8\ncommit \n";
    if (main_tip != 0) s += "from :" + std::to_string(main_tip) + "\n";
    if (merge) s += "merge :" + std::to_string(mark - 1) + "\n";
    s += "\n";
    if (side) continue;
    main_tip = mark;
    if (i % 20'000 == 0) {
      s += "reset refs/heads/release-" + std::to_string(i / 20'000) + "\nfrom :" +
           std::to_string(mark) + "\n\n";
    }
  }
  return s;
}

// A main line of `main_commits` commits, 150 branches of 30 commits each forking off it, all
// older than 100 days but for the last 200 commits of the main line (one day old).
std::string many_branches_stream(std::int64_t now, int main_commits) {
  constexpr int kBranches = 150;
  constexpr int kBranchCommits = 30;
  constexpr int kRecent = 200;
  const int k_main = main_commits;
  std::string s;
  const std::int64_t old_start = now - 100LL * 86400 - static_cast<std::int64_t>(k_main) * 300;
  auto commit = [&](const std::string& ref, int mark, std::int64_t t, int from) {
    s += "commit " + ref + "\nmark :" + std::to_string(mark) + "\ncommitter Bench <b@b> " +
         std::to_string(t) + " +0000\ndata 8\ncommit \n";
    if (from != 0) s += "from :" + std::to_string(from) + "\n";
    s += "\n";
  };
  auto main_time = [&](int i) {
    return i >= k_main - kRecent ? now - 86400 + static_cast<std::int64_t>(i - (k_main - kRecent)) * 60
                                 : old_start + static_cast<std::int64_t>(i) * 300;
  };
  for (int i = 0; i < k_main; ++i) commit("refs/heads/main", i + 1, main_time(i), i);
  int mark = k_main;
  for (int b = 0; b < kBranches; ++b) {
    const int fork = 1 + b * ((k_main - kRecent - 100) / kBranches);
    const std::string ref = b % 2 == 0 ? "refs/heads/feature-" + std::to_string(b)
                                       : "refs/remotes/origin/feature-" + std::to_string(b);
    int parent = fork;
    for (int j = 0; j < kBranchCommits; ++j) {
      ++mark;
      commit(ref, mark, main_time(fork - 1) + 10 + j * 5, parent);
      parent = mark;
    }
  }
  return s;
}

struct AppRun {
  double upload_ms = 0;  // request sent → graph upload at the cloud
  double reply_ms = 0;   // request sent → reply on the socket
  double idle_mb = 0, peak_mb = 0, kept_mb = 0;
};

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// One application started in a home of its own, signed in, and asked by an editor for a file
// of the repository; it registers the project and uploads its graph. nullopt on failure.
std::optional<AppRun> run_app_once(const fs::path& app, bench::FakeCloud& cloud, const fs::path& repo) {
  const bench::KeptEnvironment kept;
  const std::string home = bench::isolated_home();
  if (home.empty()) return std::nullopt;
  ::setenv("VELK_API_URL", cloud.url().c_str(), 1);
  cloud.reset();
  const fs::path socket = support::paths::ostrel_socket_path();
  const pid_t pid = bench::start_headless(app);
  if (pid < 0) return std::nullopt;
  auto stop = [&] {
    bench::stop_app(pid);
    std::error_code ec;
    fs::remove_all(home, ec);
  };
  const int fd = bench::connect_when_up(socket);
  if (fd < 0) {
    std::fprintf(stderr, "the application did not open %s\n", socket.c_str());
    stop();
    return std::nullopt;
  }
  std::optional<AppRun> result;
  {
    bench::LineClient editor(fd);
    const std::string quv = bench::FakeCloud::sign_in(editor);
    // Start-up work in the background settles first: idle means nothing asked of it.
    std::this_thread::sleep_for(2s);
    AppRun run;
    run.idle_mb = mb(bench::rss_anon_kb(pid));

    std::atomic<bool> sampling{true};
    std::atomic<long> peak_kb{0};
    std::thread sampler([&] {
      while (sampling.load()) {
        peak_kb.store(std::max(peak_kb.load(), bench::rss_anon_kb(pid)));
        std::this_thread::sleep_for(2ms);
      }
    });
    const auto sent = Clock::now();
    editor.send_line(json{{"domain", "code"}, {"action", "active-path"}, {"quv", quv},
                          {"data", {{"fpath", (repo / "README.md").string()}, {"quv", quv}}}}.dump());
    (void)editor.read_reply("active-path");
    run.reply_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    const auto uploaded = cloud.wait_for("/repos/graph", 300s);
    if (uploaded) {
      run.upload_ms = std::chrono::duration<double, std::milli>(*uploaded - sent).count();
      // Kept: what the process still holds a while after, the editor still connected.
      std::this_thread::sleep_for(3s);
      run.kept_mb = mb(bench::rss_anon_kb(pid));
      result = run;
    } else {
      std::fprintf(stderr, "no graph upload arrived\n");
    }
    sampling.store(false);
    sampler.join();
    if (result) result->peak_mb = mb(peak_kb.load());
  }
  stop();
  return result;
}

struct Row {
  std::string label;
  double git = 0, library = 0, library_all = 0;
  double fetch = 0;  // `git fetch origin` of an up-to-date clone; 0 without an origin
  std::size_t nodes = 0, all_nodes = 0;
  std::vector<std::optional<AppRun>> apps;  // medians, one per application
};

// Times rev-list, the library call and (with an application) the whole path, interleaved.
std::optional<Row> measure(const fs::path& dir, const std::string& label,
                           const std::vector<fs::path>& apps, bench::FakeCloud& cloud) {
  Row row;
  row.label = label;
  quorrel::services::repo::graph::GraphService service(dir / ".bench-work", nullptr, nullptr);
  auto collect = [&](std::optional<std::size_t> limit, std::optional<std::uint32_t> days,
                     std::size_t& nodes) {
    auto g = service.collect_repo_graph(dir.string(), "local", "bench", limit, days);
    if (!g.ok()) {
      std::fprintf(stderr, "collect: %s\n", g.error().message().c_str());
      return false;
    }
    nodes = g->nodes.size();
    return true;
  };
  const std::vector<std::string> rev_list = {"git", "rev-list", "--parents", "--all"};
  std::vector<double> git_ms, lib_ms, all_ms, fetch_ms;
  // The initial sync fetches from the origin before its graph: a clone's fetch, timed beside.
  const bool has_origin = bench::run_to_null(dir, {"git", "remote", "get-url", "origin"});
  std::vector<std::vector<AppRun>> app_runs(apps.size());
  for (int run = 0; run <= kRuns; ++run) {
    const double g = bench::time_ms([&] { return bench::run_to_null(dir, rev_list); });
    const double l = bench::time_ms([&] { return collect(std::nullopt, std::nullopt, row.nodes); });
    const double a = bench::time_ms([&] { return collect(1'000'000, 0, row.all_nodes); });
    const double f =
        has_origin ? bench::time_ms([&] { return bench::run_to_null(dir, {"git", "fetch", "-q", "origin"}); }) : 0;
    std::vector<AppRun> r;
    for (const auto& app : apps) {
      auto one = run_app_once(app, cloud, dir);
      if (!one) return std::nullopt;
      r.push_back(*one);
    }
    if (run == 0) continue;  // warm-up
    git_ms.push_back(g);
    fetch_ms.push_back(f);
    lib_ms.push_back(l);
    all_ms.push_back(a);
    for (std::size_t i = 0; i < r.size(); ++i) app_runs[i].push_back(r[i]);
  }
  row.git = bench::median_ms(git_ms);
  row.fetch = bench::median_ms(fetch_ms);
  row.library = bench::median_ms(lib_ms);
  row.library_all = bench::median_ms(all_ms);
  for (const auto& runs : app_runs) {
    const auto median = [&](double AppRun::*field) {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(r.*field);
      return bench::median_ms(v);
    };
    row.apps.push_back(AppRun{median(&AppRun::upload_ms), median(&AppRun::reply_ms), median(&AppRun::idle_mb),
                              median(&AppRun::peak_mb), median(&AppRun::kept_mb)});
  }
  std::error_code ec;
  fs::remove_all(dir / ".bench-work", ec);
  return row;
}

void print(const std::vector<Row>& rows, const std::vector<fs::path>& apps) {
  const auto cell = [](double ms, double base) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%8.0f ms %5.2fx", ms, ms / base);
    return std::string(buf);
  };
  std::printf("\n%-34s %9s %21s %21s   %s\n", "repository", "rev-list", "library (default)",
              "library (all)", "commits (default / all)");
  for (const auto& r : rows) {
    std::printf("%-34s %6.0f ms %21s %21s   %zu / %zu\n", r.label.c_str(), r.git,
                cell(r.library, r.git).c_str(), cell(r.library_all, r.git).c_str(), r.nodes, r.all_nodes);
  }
  for (std::size_t a = 0; a < apps.size(); ++a) {
    std::printf("\napplication %s\n", apps[a].c_str());
    std::printf("%-34s %9s %21s %11s %10s %10s %10s %8s %10s\n", "repository", "rev-list", "request->upload",
                "reply", "idle", "peak", "kept", "kept/idle", "git fetch");
    for (const auto& r : rows) {
      const AppRun& x = *r.apps[a];
      std::printf("%-34s %6.0f ms %21s %8.0f ms %7.1f MB %7.1f MB %7.1f MB %7.2fx %7.0f ms\n", r.label.c_str(),
                  r.git, cell(x.upload_ms, r.git).c_str(), x.reply_ms, x.idle_mb, x.peak_mb, x.kept_mb,
                  x.kept_mb / x.idle_mb, r.fetch);
    }
  }
  std::printf("(budgets: request->upload at most 1.00x rev-list; kept within 2x idle; memory is RssAnon;\n"
              " the path includes the initial sync's fetch from the origin: `git fetch` alone is in the last column)\n");
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  std::vector<fs::path> apps;
  std::vector<fs::path> given;
  bool only_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repo" && i + 1 < argc) {
      given.push_back(fs::absolute(argv[++i]));
    } else if (arg == "--only-given") {
      only_given = true;
    } else {
      apps.emplace_back(arg);
    }
  }
  if (apps.empty()) apps.push_back(fs::read_symlink("/proc/self/exe").parent_path() / "velk-code");
  std::erase_if(apps, [](const fs::path& app) {
    if (fs::exists(app)) return false;
    std::fprintf(stderr, "no application at %s: left out\n", app.c_str());
    return true;
  });
  const bench::ScratchDir scratch("graph");
  bench::FakeCloud cloud;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  struct Repo {
    std::string name;
    std::string stream;
  };
  std::vector<Row> rows;
  for (const fs::path& dir : given) {
    const fs::path graph_file = dir / ".git" / "objects" / "info" / "commit-graph";
    const fs::path graph_chain = dir / ".git" / "objects" / "info" / "commit-graphs";
    if (fs::exists(graph_file) || fs::exists(graph_chain)) {
      std::fprintf(stderr, "%s already has a commit-graph file: give a clone without one\n", dir.c_str());
      return 1;
    }
    if (!fs::exists(dir / "README.md")) {
      std::fprintf(stderr, "%s has no README.md for the editor to open\n", dir.c_str());
      return 1;
    }
    const std::string name = dir.filename().string();
    for (const bool with_graph : {false, true}) {
      if (with_graph && !run_git(dir, {"commit-graph", "write", "--reachable"})) return 1;
      auto row = measure(dir, name + (with_graph ? ", commit-graph" : ""), apps, cloud);
      if (with_graph) {
        std::error_code ec;
        fs::remove(graph_file, ec);
        fs::remove_all(graph_chain, ec);
      }
      if (!row) return 1;
      rows.push_back(std::move(*row));
    }
  }

  std::vector<Repo> repos;
  if (!only_given) {
    repos.push_back({"one branch", one_branch_stream(now, 100'000)});
    repos.push_back({"150 branches", many_branches_stream(now, 80'000)});
    repos.push_back({"150 branches, small", many_branches_stream(now, 15'000)});
  }
  for (auto& r : repos) {
    const fs::path dir = scratch.path / r.name;
    fs::create_directories(dir);
    std::printf("generating \"%s\" with git fast-import in %s ...\n", r.name.c_str(), dir.c_str());
    std::fflush(stdout);
    if (!run_git(dir, {"init", "-q", "-b", "main"})) return 1;
    if (!run_git(dir, {"fast-import", "--quiet"}, std::move(r.stream))) return 1;
    // The editor asks for a file of the working tree.
    if (!support::fs::atomic_write(dir / "README.md", "bench\n").ok()) return 1;
    for (const bool graph_file : {false, true}) {
      if (graph_file && !run_git(dir, {"commit-graph", "write", "--reachable"})) return 1;
      auto row = measure(dir, r.name + (graph_file ? ", commit-graph" : ""), apps, cloud);
      if (!row) return 1;
      rows.push_back(std::move(*row));
    }
  }
  print(rows, apps);
  return 0;
}
