// What watching a large working tree costs now that git's ignore rules decide which folders
// take a watch: the walk of a generated tree (6,000 folders git looks into, each level with a
// .gitignore of its own, beside an ignored node_modules of 8,400 folders and a folder that is
// ignored but holds a tracked file) with the repository's scope, timed against git's own walk
// of the same rules over the same tree (`git ls-files --others --ignored --exclude-standard
// --directory` to /dev/null), and beside it the same folders watched without rules. Prints the
// medians, the ratios and the watches taken.
//
//   bench_watch_walk

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "quorrel/services/repo/file_watcher.hpp"
#include "quorrel/services/repo/watch_scope.hpp"

namespace {

namespace fs = std::filesystem;
using quorrel::services::repo::FileEvent;
using quorrel::services::repo::FileWatcher;
using quorrel::services::repo::RepositoryScope;

constexpr int kRuns = 5;

bool git_in(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.com"});
  return bench::run_to_null(dir, args);
}

}  // namespace

int main() {
  bench::ScratchDir scratch("watch-walk");
  const fs::path root = scratch.path / "repo";
  fs::create_directories(root);
  if (!git_in(root, {"init", "-q", "-b", "main"})) {
    std::fprintf(stderr, "git init failed\n");
    return 1;
  }
  std::ofstream(root / ".gitignore") << "node_modules/\nbuild/\n*.log\n";
  // 20 x 15 x 20 = 6,000 folders below `src`, a .gitignore on the first two levels.
  for (int a = 0; a < 20; ++a) {
    const fs::path level_a = root / "src" / ("a" + std::to_string(a));
    fs::create_directories(level_a);
    std::ofstream(level_a / ".gitignore") << "*.tmp\ngen/\n";
    for (int b = 0; b < 15; ++b) {
      const fs::path level_b = level_a / ("b" + std::to_string(b));
      fs::create_directories(level_b);
      std::ofstream(level_b / ".gitignore") << "out-*/\n";
      for (int c = 0; c < 19; ++c) {
        fs::create_directories(level_b / ("c" + std::to_string(c)));
        std::ofstream(level_b / ("c" + std::to_string(c)) / "f.txt") << "x\n";
      }
    }
  }
  for (int p = 0; p < 200; ++p) {
    for (int d = 0; d < 41; ++d) fs::create_directories(root / "node_modules" / ("p" + std::to_string(p)) / ("d" + std::to_string(d)));
  }
  fs::create_directories(root / "build");
  std::ofstream(root / "build" / "keep.txt") << "kept\n";
  if (!git_in(root, {"add", "-A"}) || !git_in(root, {"add", "-f", "build/keep.txt"}) ||
      !git_in(root, {"commit", "-qm", "tree"})) {
    std::fprintf(stderr, "git commit failed\n");
    return 1;
  }

  std::vector<double> git_ms;
  std::vector<double> scope_ms;
  std::vector<double> plain_ms;
  std::size_t watches = 0;
  for (int run = 0; run < kRuns; ++run) {
    git_ms.push_back(bench::time_ms([&] {
      return bench::run_to_null(root, {"git", "ls-files", "--others", "--ignored", "--exclude-standard", "--directory"});
    }));
    scope_ms.push_back(bench::time_ms([&] {
      auto scope = RepositoryScope::open(root);
      auto watcher = FileWatcher::create([](const FileEvent&) {});
      if (!scope.ok() || !watcher.ok() || !(*watcher)->watch_tree(root, *scope).ok()) return false;
      watches = (*watcher)->watch_count();
      return true;
    }));
    // The same folders without a scope: what the rules themselves cost.
    plain_ms.push_back(bench::time_ms([&] {
      auto watcher = FileWatcher::create([](const FileEvent&) {});
      return watcher.ok() && (*watcher)->watch(root / "src", true).ok();
    }));
  }
  const double g = bench::median_ms(git_ms);
  const double s = bench::median_ms(scope_ms);
  std::printf("git's walk of the ignore rules  %8.1f ms (median of %d)\n", g, kRuns);
  std::printf("watched with the scope          %8.1f ms (median of %d), %zu watches\n", s, kRuns, watches);
  std::printf("ratio                           %8.2fx git's walk\n", s / g);
  std::printf("the same folders, no rules      %8.1f ms (median of %d): the rules cost %.2fx\n",
              bench::median_ms(plain_ms), kRuns, s / bench::median_ms(plain_ms));
  return 0;
}
