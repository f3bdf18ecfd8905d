// The cost of choosing the commit a repository's key derives from, on a long history.
//
//   bench_repository_key [commits | repository]   (default 85000 commits)
//
// Builds a history of that many commits with a second root merged in half way (or takes the
// given repository, which is only read, apart from one empty commit at the end), then times
// the former choice (the first root an unsorted walk from HEAD meets) against the current one
// (the oldest root, from a raw walk of the whole history), the current one again (answered
// from memory), and after one more commit (a walk of the new commit only). Each figure is
// printed with its ratio to the former choice.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <git2.h>

#include "bench_util.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using quorrel::services::git::git2_repository::Git2Repository;

// A fast-import stream: `commits` commits on main, a 50-commit line with its own root merged
// in half way.
std::string history(long commits) {
  std::string s;
  long mark = 0;
  long time = 1'100'000'000;
  auto commit = [&](const char* branch, long from, long merge, const std::string& file) {
    ++mark;
    s += "commit refs/heads/";
    s += branch;
    s += "\nmark :" + std::to_string(mark) + "\ncommitter Bench <bench@example.invalid> " +
         std::to_string(time++) + " +0000\ndata 1\nc\n";
    if (from > 0) s += "from :" + std::to_string(from) + "\n";
    if (merge > 0) s += "merge :" + std::to_string(merge) + "\n";
    const std::string body = std::to_string(mark);
    s += "M 644 inline " + file + "\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
    return mark;
  };
  long head = 0;
  long lib = 0;
  for (long i = 0; i < commits; ++i) {
    if (i == commits / 2) {
      for (int j = 0; j < 50; ++j) lib = commit("lib", lib, 0, "lib.txt");
      head = commit("main", head, lib, "main.txt");
      continue;
    }
    head = commit("main", head, 0, "main.txt");
  }
  return s;
}

bool git(const fs::path& dir, std::vector<std::string> args, std::string input = {}) {
  args.insert(args.begin(), "git");
  auto r = support::process::run({.argv = std::move(args), .cwd = dir, .stdin_data = std::move(input),
                                  .timeout = std::chrono::minutes(30)});
  if (!r.ok() || !r->success()) {
    std::fprintf(stderr, "git failed: %s\n", r.ok() ? r->stderr_text.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// The former choice: the first parentless commit of an unsorted walk from HEAD.
std::string first_root_met(git_repository* repo) {
  git_revwalk* walk = nullptr;
  git_revwalk_new(&walk, repo);
  git_revwalk_push_head(walk);
  git_oid oid;
  std::string out;
  while (git_revwalk_next(&oid, walk) == 0) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo, &oid) != 0) break;
    const bool root = git_commit_parentcount(c) == 0;
    git_commit_free(c);
    if (root) {
      out = git_oid_tostr_s(&oid);
      break;
    }
  }
  git_revwalk_free(walk);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool given = argc > 1 && fs::is_directory(argv[1]);
  long commits = argc > 1 && !given ? std::atol(argv[1]) : 85000;
  const std::string home = bench::isolated_home();
  if (home.empty()) return 1;
  fs::path repo_dir = fs::path(home) / "history";
  if (given) {
    repo_dir = fs::absolute(argv[1]);
    commits = 0;
  } else {
    fs::create_directories(repo_dir);
    if (!git(repo_dir, {"init", "-q", "-b", "main"}) ||
        !git(repo_dir, {"fast-import", "--quiet"}, history(commits)) ||
        !git(repo_dir, {"checkout", "-q", "-f", "main"})) {
      return 1;
    }
  }

  // Each choice on a repository opened afresh, as a project is opened.
  std::string former, cold, warm, moved;
  const double t_former = bench::time_ms([&] {
    auto repo = Git2Repository::open(repo_dir);
    if (!repo.ok()) return false;
    former = first_root_met(repo->raw());
    return !former.empty();
  });
  auto choose = [&](std::string& out) {
    return bench::time_ms([&] {
      auto repo = Git2Repository::open(repo_dir);
      if (!repo.ok()) return false;
      auto root = repo->get_initial_commit();
      if (!root.ok()) return false;
      out = *root;
      return true;
    });
  };
  const double t_cold = choose(cold);
  const double t_warm = choose(warm);
  if (!git(repo_dir, {"-c", "user.name=b", "-c", "user.email=b@example.invalid", "commit", "-q",
                      "--allow-empty", "-m", "one more"})) {
    return 1;
  }
  const double t_moved = choose(moved);

  if (given) {
    std::printf("history of %s (former choice %.10s, current %.10s)\n", repo_dir.c_str(), former.c_str(), cold.c_str());
  } else {
    std::printf("history of %ld commits, two roots (former choice %.10s, current %.10s)\n", commits,
                former.c_str(), cold.c_str());
  }
  std::printf("%-44s %10.1f ms  1.00\n", "former: first root of an unsorted walk", t_former);
  std::printf("%-44s %10.1f ms  %.2f\n", "current, first call in the process", t_cold, t_cold / t_former);
  std::printf("%-44s %10.3f ms  %.4f\n", "current, same HEAD again", t_warm, t_warm / t_former);
  std::printf("%-44s %10.3f ms  %.4f\n", "current, after one more commit", t_moved, t_moved / t_former);
  return cold == warm && warm == moved ? 0 : 1;
}
