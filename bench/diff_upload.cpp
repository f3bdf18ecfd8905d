// The working-tree diff of an upload, `git diff` through the git runner, split per file,
// encrypted and zipped, timed against the same `git diff` run alone, on two generated
// repositories: 10,000 files with 100 of them changed a little (a diff of about 50 KB), and
// 100 files rewritten whole (a diff of about 20 MB, one file's section 10 MB of it). Prints
// both times and their ratio, and for the large diff the peak anonymous memory of one upload
// in a process of its own, per MB of diff.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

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
#include "quorrel/services/storage/encryption.hpp"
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

std::vector<std::string> diff_args(const std::string& head) {
  return {"diff", "-b", "-U0", "--no-color", "--diff-algorithm=patience", "--no-ext-diff",
          "--src-prefix=a/", "--dst-prefix=b/", "--end-of-options", head, "--"};
}

// The upload's own steps: the diff through the git runner, its hash, the archive. An upload
// writes its archive into a folder of its own and removes it when done, so no archive is there
// before: the runs remove theirs untimed, as overwriting one would cost what an upload never pays.
bool upload_pipeline(quorrel::services::git::GitService& git, const fs::path& root,
                     const std::string& head, const fs::path& archive) {
  const auto key = quorrel::services::storage::encryption::EncryptionService::derive_repository_key(head, "bench:diff");
  auto out = git.command_fresh(root.string(), diff_args(head));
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
}

long rss_anon_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// Child mode: one upload with the anonymous memory sampled every millisecond. Prints
// "<anon kB at start> <peak anon kB>".
int measure_peak(const fs::path& root, const std::string& head, const fs::path& archive) {
  spdlog::set_level(spdlog::level::warn);
  quorrel::services::git::GitService git(5000);
  const long start = rss_anon_kb();
  std::atomic<long> peak{start};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      const long now = rss_anon_kb();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool ok = upload_pipeline(git, root, head, archive);
  done.store(true);
  sampler.join();
  const long end = rss_anon_kb();
  if (end > peak.load()) peak.store(end);
  std::printf("%ld %ld\n", start, peak.load());
  return ok ? 0 : 1;
}

// Runs this program in child mode and reads its two figures.
bool child_peak(const fs::path& root, const std::string& head, const fs::path& archive,
                long& start_kb, long& peak_kb) {
  support::process::Options o;
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--peak", root.string(), head,
            archive.string()};
  auto r = support::process::run(o);
  if (!r.ok() || !r->success()) {
    std::fprintf(stderr, "peak run failed: %s\n", r.ok() ? r->stderr_text.c_str() : "");
    return false;
  }
  return std::sscanf(r->stdout_text.c_str(), "%ld %ld", &start_kb, &peak_kb) == 2;
}

// 100 files rewritten whole: file 0 has a section of about 10 MB, the other 99 about
// 100 KB each.
int large_case(const fs::path& dir) {
  constexpr int kLargeFiles = 100;
  constexpr int kLargeRuns = 15;  // git diff alone varies by half between runs on a shared machine
  const fs::path root = dir / "large";
  fs::create_directories(root);
  auto text = [](int file, int version) {
    const std::size_t bytes = file == 0 ? 5'000'000 : 50'000;
    std::string s;
    s.reserve(bytes + 100);
    for (int line = 0; s.size() < bytes; ++line) {
      s += "    let value_" + std::to_string(line) + " = compute(" + std::to_string(file) + ", " +
           std::to_string(version * 1'000'003 + line) + ");\n";
    }
    return s;
  };
  auto path = [&](int file) { return root / ("src_" + std::to_string(file % 10)) / ("big_" + std::to_string(file) + ".rs"); };
  for (int f = 0; f < kLargeFiles; ++f) {
    if (!support::fs::atomic_write(path(f), text(f, 0)).ok()) return 1;
  }
  std::string head;
  if (!run_git(root, {"init", "-q", "-b", "main"}) || !run_git(root, {"add", "-A"}) ||
      !run_git(root, {"commit", "-q", "-m", "base"}) || !run_git(root, {"rev-parse", "HEAD"}, &head)) {
    return 1;
  }
  while (!head.empty() && head.back() == '\n') head.pop_back();
  for (int f = 0; f < kLargeFiles; ++f) {
    if (!support::fs::atomic_write(path(f), text(f, 1)).ok()) return 1;
  }
  std::string diff;
  if (!run_git(root, diff_args(head), &diff)) return 1;
  const auto sections = DiffService::split_diff_by_file(diff);
  std::size_t largest = 0;
  for (const auto& [p, section] : sections) largest = std::max(largest, section.size());
  const double diff_mb = static_cast<double>(diff.size()) / (1024.0 * 1024.0);
  std::printf("large diff of %.1f MB over %zu files, the largest section %.1f MB\n", diff_mb,
              sections.size(), static_cast<double>(largest) / (1024.0 * 1024.0));
  diff.clear();
  diff.shrink_to_fit();

  quorrel::services::git::GitService git(5000);
  const fs::path archive = dir / "large.zip";
  std::vector<double> git_ms, pipeline_ms;
  for (int run = 0; run <= kLargeRuns; ++run) {
    const double g = bench::time_ms([&] { return run_git(root, diff_args(head), &diff); });
    diff.clear();
    diff.shrink_to_fit();
    fs::remove(archive);
    const double p = bench::time_ms([&] { return upload_pipeline(git, root, head, archive); });
    if (run == 0) continue;  // warm-up
    git_ms.push_back(g);
    pipeline_ms.push_back(p);
  }
  long start_kb = 0, peak_kb = 0;
  fs::remove(archive);
  if (!child_peak(root, head, archive, start_kb, peak_kb)) return 1;
  const double g = bench::median_ms(git_ms);
  const double p = bench::median_ms(pipeline_ms);
  const double grown_mb = static_cast<double>(peak_kb - start_kb) / 1024.0;
  std::printf("%-48s %9.1f ms\n", "large: git diff alone", g);
  std::printf("%-48s %9.1f ms  ratio %.2f (budget 1.50)\n", "large: diff + split + encrypt + zip", p, p / g);
  std::printf("%-48s %9.1f MB  %.2f per MB of diff (budget 3.00; %.1f MB at start, %.1f MB peak)\n",
              "large: peak anonymous memory, growth", grown_mb, grown_mb / diff_mb,
              static_cast<double>(start_kb) / 1024.0, static_cast<double>(peak_kb) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--peak") return measure_peak(argv[2], argv[3], argv[4]);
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

  std::string diff;
  if (!run_git(root, diff_args(head), &diff)) return 1;
  std::printf("diff of %zu bytes over %zu files\n", diff.size(), DiffService::split_diff_by_file(diff).size());

  quorrel::services::git::GitService git(5000);
  const fs::path archive = dir / "diffs.zip";
  auto pipeline = [&] { return upload_pipeline(git, root, head, archive); };
  auto fingerprint = [&] { return quorrel::services::file_state::compute_workspace_fingerprint(root).ok(); };

  std::vector<double> git_ms, pipeline_ms, fingerprint_ms;
  for (int run = 0; run <= kRuns; ++run) {
    const double g = bench::time_ms([&] { return run_git(root, diff_args(head), &diff); });
    fs::remove(archive);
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
  std::printf("%-48s %9.1f ms  ratio %.2f (budget 1.30)\n", "diff + split + encrypt + zip", p, p / g);
  std::printf("%-48s %9.1f ms  ratio %.2f\n", "workspace fingerprint (runs before the diff)", w, w / g);
  return large_case(dir);
}
