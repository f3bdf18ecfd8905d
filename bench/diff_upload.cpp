// A forced diff upload as the user waits for it: from the call until the archive arrives at a
// loopback cloud (the diff, its split, encryption and zip, the HTTP upload), timed against
// `git diff` with the same options writing to /dev/null, on generated repositories:
//   - 15,600 files with 5 of them edited a little;
//   - 10,000 files with 100 of them edited a little;
//   - 100 files rewritten whole (a diff of about 20 MB, one file's section 10 MB of it);
// and, for memory only, 30 files rewritten whole (a diff of about 300 MB). For the two large
// diffs, the anonymous memory of one upload in a process of its own: at the start, at the peak
// and kept after it. Prints times, ratios and memory; asserts nothing.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bench_cloud.hpp"
#include "bench_util.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/storage/storage.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorrel::services::diff::DiffService;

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

// The options the upload runs `git diff` with.
std::vector<std::string> diff_argv(const std::string& head) {
  return {"git", "diff", "-b", "-U0", "--no-color", "--diff-algorithm=patience", "--no-ext-diff",
          "--src-prefix=a/", "--dst-prefix=b/", "--end-of-options", head, "--"};
}

// A repository with `files` files written by `text(file, 0)` and committed, then the files
// `changed` lists rewritten by `text(file, 1)`. Returns the commit, empty on failure.
std::string make_repo(const fs::path& root, int files, const std::vector<int>& changed,
                      const std::function<std::string(int, int)>& text,
                      const std::function<fs::path(int)>& path) {
  fs::create_directories(root);
  for (int f = 0; f < files; ++f) {
    if (!support::fs::atomic_write(root / path(f), text(f, 0)).ok()) return {};
  }
  std::string head;
  if (!run_git(root, {"init", "-q", "-b", "main"}) || !run_git(root, {"add", "-A"}) ||
      !run_git(root, {"commit", "-q", "-m", "base"}) || !run_git(root, {"rev-parse", "HEAD"}, &head)) {
    return {};
  }
  while (!head.empty() && head.back() == '\n') head.pop_back();
  for (int f : changed) {
    if (!support::fs::atomic_write(root / path(f), text(f, 1)).ok()) return {};
  }
  return head;
}

// What one forced upload needs: a signed-in client of the loopback cloud and the service.
struct Uploader {
  bench::FakeCloud cloud;
  std::shared_ptr<quorrel::services::api::ApiService> api;
  std::shared_ptr<DiffService> diff;

  explicit Uploader(const fs::path& work) {
    quorrel::services::api::ApiServiceOptions options;
    options.base_url = cloud.url();
    api = quorrel::services::api::ApiService::create(
        quorrel::services::storage::StorageCache::in_memory(), options);
    api->set_auth(
        quorrel::services::api::AuthResponse::from_json(bench::FakeCloud::auth_reply()).value());
    diff = std::make_shared<DiffService>(std::make_shared<quorrel::services::git::GitService>(5000),
                                         api, work, 30s);
  }

  // Milliseconds from the call until the archive arrived; -1 on failure.
  double upload(const fs::path& root, const std::string& head) {
    cloud.reset();
    quorrel::services::diff::DiffUploadRequest request;
    request.root = root.string();
    request.origin = "bench:diff";
    request.csha = head;
    request.initial_commit = head;
    request.client_id = "bench";
    request.force = true;
    const auto start = bench::FakeCloud::Clock::now();
    auto outcome = diff->send_project_diffs(request);
    if (!outcome.ok() || !std::holds_alternative<quorrel::services::diff::DiffUploadUploaded>(*outcome)) {
      std::fprintf(stderr, "upload: %s\n", outcome.ok() ? "nothing uploaded" : outcome.error().message().c_str());
      return -1;
    }
    const auto arrived = cloud.wait_for("/repos/peers", 1s);
    if (!arrived) return -1;
    return std::chrono::duration<double, std::milli>(*arrived - start).count();
  }
};

// Child mode: one upload with the anonymous memory sampled every millisecond. Prints
// "<kB at start> <peak kB> <kB after>".
int measure_memory(const fs::path& root, const std::string& head, const fs::path& work) {
  spdlog::set_level(spdlog::level::err);
  Uploader uploader(work);
  const pid_t self = ::getpid();
  const long start = bench::rss_anon_kb(self);
  std::atomic<long> peak{start};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      peak.store(std::max(peak.load(), bench::rss_anon_kb(self)));
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool ok = uploader.upload(root, head) >= 0;
  done.store(true);
  sampler.join();
  const long after = bench::rss_anon_kb(self);
  std::printf("%ld %ld %ld\n", start, std::max(peak.load(), after), after);
  return ok ? 0 : 1;
}

struct Memory {
  double start = 0, peak = 0, after = 0;
};

std::optional<Memory> child_memory(const fs::path& root, const std::string& head, const fs::path& work) {
  support::process::Options o;
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--memory", root.string(), head, work.string()};
  auto r = support::process::run(o);
  long start = 0, peak = 0, after = 0;
  if (!r.ok() || !r->success() ||
      std::sscanf(r->stdout_text.c_str(), "%ld %ld %ld", &start, &peak, &after) != 3) {
    std::fprintf(stderr, "memory run failed: %s\n", r.ok() ? r->stderr_text.c_str() : "");
    return std::nullopt;
  }
  return Memory{start / 1024.0, peak / 1024.0, after / 1024.0};
}

struct Case {
  std::string label;
  fs::path root;
  std::string head;
  double budget;
  bool memory;
};

double diff_mb(const Case& c) {
  std::string diff;
  const std::vector<std::string> argv = diff_argv(c.head);
  if (!run_git(c.root, std::vector<std::string>(argv.begin() + 1, argv.end()), &diff)) return -1;
  return static_cast<double>(diff.size()) / (1024.0 * 1024.0);
}

std::string code_line(int file, int line, int version) {
  return "    let value_" + std::to_string(line) + " = compute(" + std::to_string(file) + ", " +
         std::to_string(version * 1'000'003 + line) + ");\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--memory") return measure_memory(argv[2], argv[3], argv[4]);
  spdlog::set_level(spdlog::level::err);
  const bench::ScratchDir scratch("diff");
  const fs::path dir = scratch.path;

  // Small edits: a few lines of each changed file.
  const auto small_text = [](int file, int version) {
    std::string s;
    for (int line = 0; line < 60; ++line) s += code_line(file, line, version > 0 && line % 15 == 3 ? version : 0);
    return s;
  };
  const auto small_path = [](int file) {
    return fs::path("module_" + std::to_string(file / 100)) / ("file_" + std::to_string(file) + ".rs");
  };
  // Whole rewrites of `bytes(file)` each.
  const auto rewrite_text = [](std::function<std::size_t(int)> bytes) {
    return [bytes](int file, int version) {
      std::string s;
      s.reserve(bytes(file) + 100);
      for (int line = 0; s.size() < bytes(file); ++line) s += code_line(file, line, version);
      return s;
    };
  };
  const auto big_path = [](int file) {
    return fs::path("src_" + std::to_string(file % 10)) / ("big_" + std::to_string(file) + ".rs");
  };
  auto spread = [](int files, int changed) {
    std::vector<int> out;
    for (int i = 0; i < changed; ++i) out.push_back(i * (files / changed) + 7);
    return out;
  };
  std::vector<int> all100(100), all30(30);
  for (int i = 0; i < 100; ++i) all100[static_cast<std::size_t>(i)] = i;
  for (int i = 0; i < 30; ++i) all30[static_cast<std::size_t>(i)] = i;

  std::printf("generating repositories in %s ...\n", dir.c_str());
  std::fflush(stdout);
  std::vector<Case> cases;
  auto add = [&](std::string label, int files, std::vector<int> changed,
                 std::function<std::string(int, int)> text, std::function<fs::path(int)> path,
                 double budget, bool memory) {
    const fs::path root = dir / ("repo" + std::to_string(cases.size()));
    const std::string head = make_repo(root, files, changed, text, path);
    if (head.empty()) std::exit(1);
    cases.push_back(Case{std::move(label), root, head, budget, memory});
  };
  add("5 of 15,600 files edited", 15'600, spread(15'600, 5), small_text, small_path, 1.3, false);
  add("100 of 10,000 files edited", 10'000, spread(10'000, 100), small_text, small_path, 1.3, false);
  add("100 files rewritten (20 MB diff)", 100, all100,
      rewrite_text([](int f) { return f == 0 ? std::size_t{5'000'000} : std::size_t{50'000}; }),
      big_path, 1.5, true);

  Uploader uploader(dir / "work");
  std::printf("\n%-36s %9s %11s %21s\n", "forced upload", "diff", "git diff", "call -> upload");
  for (const Case& c : cases) {
    std::vector<double> git_ms, upload_ms;
    for (int run = 0; run <= kRuns; ++run) {
      const double g = bench::time_ms([&] { return bench::run_to_null(c.root, diff_argv(c.head)); });
      const double u = uploader.upload(c.root, c.head);
      if (u < 0) return 1;
      if (run == 0) continue;  // warm-up
      git_ms.push_back(g);
      upload_ms.push_back(u);
    }
    const double g = bench::median_ms(git_ms);
    const double u = bench::median_ms(upload_ms);
    std::printf("%-36s %6.1f MB %8.1f ms %8.1f ms %5.2fx (budget %.2fx)\n", c.label.c_str(), diff_mb(c), g,
                u, u / g, c.budget);
  }

  // The 300 MB diff only for its memory, then it goes.
  add("30 files rewritten (300 MB diff)", 30, all30,
      rewrite_text([](int) { return std::size_t{5'000'000}; }), big_path, 0, true);
  std::printf("\n%-36s %9s %10s %10s %10s %14s\n", "anonymous memory of one upload", "diff", "start",
              "peak", "after", "peak growth/MB");
  for (const Case& c : cases) {
    if (!c.memory) continue;
    const auto m = child_memory(c.root, c.head, dir / "work-memory");
    if (!m) return 1;
    const double mb = diff_mb(c);
    std::printf("%-36s %6.1f MB %7.1f MB %7.1f MB %7.1f MB %13.2f\n", c.label.c_str(), mb, m->start,
                m->peak, m->after, (m->peak - m->start) / mb);
  }
  return 0;
}
