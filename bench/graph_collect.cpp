// Commit-graph collection timed against `git rev-list --parents --all` on the same
// repository, on two generated repositories: 100,000 commits on one branch, and about 19,500
// commits on 150 branches (half local, half remote-tracking) of which only the last 200 lie
// within the default age window. Prints both times and their ratio.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench_util.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/repo/graph.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kCommits = 100'000;
constexpr int kRuns = 5;

bool run_git(const fs::path& dir, std::vector<std::string> args, std::string* out = nullptr,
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
  if (out != nullptr) *out = std::move(r->stdout_text);
  return true;
}

// A main line of kCommits commits, one a minute up to now, with a side branch merged back
// every 500 commits and a few more branch heads along the way.
std::string fast_import_stream(std::int64_t now) {
  std::string s;
  s.reserve(static_cast<std::size_t>(kCommits) * 120);
  const std::int64_t start = now - static_cast<std::int64_t>(kCommits) * 60;
  int main_tip = 0;
  for (int i = 0, mark = 1; i < kCommits; ++i, ++mark) {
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

// A main line of 15,000 commits, 150 branches of 30 commits each forking off it, all older
// than 100 days but for the last 200 commits of the main line (one day old).
std::string many_branches_stream(std::int64_t now) {
  constexpr int kMain = 15'000;
  constexpr int kBranches = 150;
  constexpr int kBranchCommits = 30;
  constexpr int kRecent = 200;
  std::string s;
  const std::int64_t old_start = now - 100LL * 86400 - static_cast<std::int64_t>(kMain) * 300;
  auto commit = [&](const std::string& ref, int mark, std::int64_t t, int from) {
    s += "commit " + ref + "\nmark :" + std::to_string(mark) + "\ncommitter Bench <b@b> " +
         std::to_string(t) + " +0000\ndata 8\ncommit \n";
    if (from != 0) s += "from :" + std::to_string(from) + "\n";
    s += "\n";
  };
  auto main_time = [&](int i) {
    return i >= kMain - kRecent ? now - 86400 + static_cast<std::int64_t>(i - (kMain - kRecent)) * 60
                                : old_start + static_cast<std::int64_t>(i) * 300;
  };
  for (int i = 0; i < kMain; ++i) commit("refs/heads/main", i + 1, main_time(i), i);
  int mark = kMain;
  for (int b = 0; b < kBranches; ++b) {
    const int fork = 1 + b * ((kMain - kRecent - 100) / kBranches);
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

// Times collection on the repository in `dir` against rev-list, interleaved.
int compare(const fs::path& dir, const char* label, std::size_t all_limit, int runs) {
  std::string listing;
  if (!run_git(dir, {"rev-list", "--parents", "--all"}, &listing)) return 1;
  const auto total = std::count(listing.begin(), listing.end(), '\n');
  std::printf("%s: repository holds %lld commits\n", label, static_cast<long long>(total));

  auto repo = quorrel::services::git::git2_repository::Git2Repository::open(dir);
  if (!repo.ok()) {
    std::fprintf(stderr, "open: %s\n", repo.error().message().c_str());
    return 1;
  }
  std::size_t collected = 0;
  auto collect = [&](std::optional<std::size_t> limit, std::optional<std::uint32_t> days) {
    auto g = quorrel::services::repo::graph::collect_repo_graph(*repo, "bench:graph", "bench", limit,
                                                          days);
    if (!g.ok()) {
      std::fprintf(stderr, "collect: %s\n", g.error().message().c_str());
      return false;
    }
    collected = g->nodes.size();
    return true;
  };

  std::vector<double> git_ms, all_ms, default_ms;
  for (int run = 0; run <= runs; ++run) {
    const double g = bench::time_ms([&] { return run_git(dir, {"rev-list", "--parents", "--all"}, &listing); });
    const double a = bench::time_ms([&] { return collect(all_limit, 0); });
    const double d = bench::time_ms([&] { return collect(std::nullopt, std::nullopt); });
    if (run == 0) continue;  // warm-up
    git_ms.push_back(g);
    all_ms.push_back(a);
    default_ms.push_back(d);
  }
  collect(all_limit, 0);
  const std::size_t all_nodes = collected;
  collect(std::nullopt, std::nullopt);
  const std::size_t default_nodes = collected;

  const double git = bench::median_ms(git_ms);
  const double all = bench::median_ms(all_ms);
  const double dflt = bench::median_ms(default_ms);
  std::printf("%s: %-36s %9.1f ms\n", label, "git rev-list --parents --all", git);
  std::printf("%s: %-36s %9.1f ms  ratio %.2f (budget 1.00)\n", label,
              ("graph collection, all " + std::to_string(all_nodes) + " commits").c_str(), all,
              all / git);
  std::printf("%s: %-36s %9.1f ms  ratio %.2f (budget 1.00)\n", label,
              ("graph collection, default limits (" + std::to_string(default_nodes) + ")").c_str(),
              dflt, dflt / git);
  return 0;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  const bench::ScratchDir scratch("graph");
  const fs::path dir = scratch.path;

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::printf("generating %d commits with git fast-import in %s ...\n", kCommits, dir.c_str());
  if (!run_git(dir, {"init", "-q", "-b", "main"})) return 1;
  if (!run_git(dir, {"fast-import", "--quiet"}, nullptr, fast_import_stream(now))) return 1;

  if (int rc = compare(dir, "one branch", static_cast<std::size_t>(kCommits) * 2, kRuns); rc != 0) return rc;

  const fs::path many = dir / "many";
  fs::create_directories(many);
  std::printf("generating 150 branches with git fast-import in %s ...\n", many.c_str());
  if (!run_git(many, {"init", "-q", "-b", "main"})) return 1;
  if (!run_git(many, {"fast-import", "--quiet"}, nullptr, many_branches_stream(now))) return 1;
  return compare(many, "150 branches", 100'000, kRuns);
}
