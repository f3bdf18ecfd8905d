// The working-tree diff of an upload on a generated repository of 10,000 files with 100 of
// them changed: `git diff` through the git runner, split per file, encrypted and zipped, timed
// against the same `git diff` run alone. Prints both times and their ratio.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bench_util.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/encryption.hpp"
#include "quorrel/services/file_state/file_state.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using quorrel::services::diff::DiffService;

constexpr int kFiles = 10'000;
constexpr int kChanged = 100;
constexpr int kLines = 60;
constexpr int kRuns = 7;

bool run_git(const fs::path& dir, std::vector<std::string> args, std::string* out = nullptr) {
  support::process::Options o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  o.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},
               {"GIT_AUTHOR_NAME", "Bench"}, {"GIT_AUTHOR_EMAIL", "b@b"},
               {"GIT_COMMITTER_NAME", "Bench"}, {"GIT_COMMITTER_EMAIL", "b@b"}};
  auto r = support::process::run(o);
  if (!r.ok() || !r->success()) {
    std::fprintf(stderr, "git %s failed: %s\n", args.empty() ? "" : args[0].c_str(),
                 r.ok() ? r->stderr_text.c_str() : r.error().message().c_str());
    return false;
  }
  if (out != nullptr) *out = std::move(r->stdout_text);
  return true;
}

std::string file_text(int file, int version) {
  std::string s;
  for (int line = 0; line < kLines; ++line) {
    const bool changed = version > 0 && line % 15 == 3;
    s += "    let value_" + std::to_string(line) + " = compute(" + std::to_string(file) + ", " +
         std::to_string(changed ? line * 7 + version : line) + ");\n";
  }
  return s;
}

fs::path file_path(const fs::path& root, int file) {
  return root / ("module_" + std::to_string(file / 100)) / ("file_" + std::to_string(file) + ".rs");
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  const bench::ScratchDir scratch("diff");
  const fs::path dir = scratch.path;
  const fs::path root = dir / "repo";
  fs::create_directories(root);

  std::printf("generating %d files in %s ...\n", kFiles, root.c_str());
  for (int f = 0; f < kFiles; ++f) {
    if (!support::fs::atomic_write(file_path(root, f), file_text(f, 0)).ok()) return 1;
  }
  std::string head;
  if (!run_git(root, {"init", "-q", "-b", "main"}) || !run_git(root, {"add", "-A"}) ||
      !run_git(root, {"commit", "-q", "-m", "base"}) || !run_git(root, {"rev-parse", "HEAD"}, &head)) {
    return 1;
  }
  while (!head.empty() && head.back() == '\n') head.pop_back();
  for (int i = 0; i < kChanged; ++i) {
    const int f = i * (kFiles / kChanged) + 7;
    if (!support::fs::atomic_write(file_path(root, f), file_text(f, 1)).ok()) return 1;
  }

  const std::vector<std::string> diff_args = {"diff", "-b", "-U0", "--no-color",
                                              "--diff-algorithm=patience", "--no-ext-diff",
                                              "--src-prefix=a/", "--dst-prefix=b/",
                                              "--end-of-options", head, "--"};
  std::string diff;
  if (!run_git(root, diff_args, &diff)) return 1;
  std::printf("diff of %zu bytes over %zu files\n", diff.size(), DiffService::split_diff_by_file(diff).size());

  const auto key = quorrel::services::encryption::EncryptionService::derive_repository_key(head, "bench:diff");
  quorrel::services::git::GitService git(5000);
  const fs::path archive = dir / "diffs.zip";
  auto pipeline = [&] {
    git.clear_cache();
    auto out = git.command(root.string(), diff_args);
    if (!out.ok()) {
      std::fprintf(stderr, "git diff: %s\n", out.error().message().c_str());
      return false;
    }
    const std::string hash = DiffService::compute_diff_hash(*out);
    auto zipped = DiffService::create_per_file_encrypted_zip(*out, key, archive, nullptr, nullptr);
    if (!zipped.ok()) {
      std::fprintf(stderr, "zip: %s\n", zipped.error().message().c_str());
      return false;
    }
    return !hash.empty();
  };
  auto fingerprint = [&] { return quorrel::services::file_state::compute_workspace_fingerprint(root).ok(); };

  std::vector<double> git_ms, pipeline_ms, fingerprint_ms;
  for (int run = 0; run <= kRuns; ++run) {
    const double g = bench::time_ms([&] { return run_git(root, diff_args, &diff); });
    const double p = bench::time_ms(pipeline);
    const double w = bench::time_ms(fingerprint);
    if (run == 0) continue;  // warm-up
    git_ms.push_back(g);
    pipeline_ms.push_back(p);
    fingerprint_ms.push_back(w);
  }
  const double g = bench::median_ms(git_ms);
  const double p = bench::median_ms(pipeline_ms);
  const double w = bench::median_ms(fingerprint_ms);
  std::printf("%-48s %9.1f ms\n", "git diff alone", g);
  std::printf("%-48s %9.1f ms  ratio %.2f (budget 2.00)\n", "diff + split + encrypt + zip", p, p / g);
  std::printf("%-48s %9.1f ms  ratio %.2f\n", "workspace fingerprint (runs before the diff)", w, w / g);
  return 0;
}
