// A forced diff upload as the user waits for it: from the call until the archive arrives at a
// loopback cloud (the diff, its split, encryption and zip, the HTTP upload), timed against
// `git diff` with the same options writing to /dev/null, on generated repositories:
//   - 15,600 files with 5 of them edited a little;
//   - 10,000 files with 100 of them edited a little;
//   - 100 files rewritten whole (a diff of about 20 MB, one file's section 10 MB of it);
//   - 400 files rewritten whole (a diff of about 21 MB in even sections);
//   - 10,000 files of a real-shaped tree between two releases far apart, the second committed
//     over the first (a diff of about 21 MB, nearly every file changed in part);
// and, for memory only, 30 files rewritten whole (a diff of about 300 MB). For the large
// diffs, the anonymous memory of one upload in a process of its own, with what it holds in
// memory files: at the start, at the peak and kept after it.
//
//   bench_diff_upload [--only TEXT] [path/to/velk-code ...]
//
// Each application given (a build before and after a change) is also timed as the user meets
// it: started in a home of its own and signed in, an editor opens an unchanged file of the
// repository; the initial sync uploads the graph, whose reply names the commit, and then the
// diffs, forced. Each is started twice in that home: the first start derives the repository's
// key, a later one finds it stored. Its figure is the time from the graph's reply to the diffs' arrival, with
// the whole request -> diffs beside it. Then, in the running application, the cloud's event
// that the commit is ready asks for a forced upload: the time from that event to the diffs'
// arrival is the upload as a running application makes it. The applications run in turn on
// every run, so they share the machine's load. --only keeps the cases whose label holds TEXT.
// The stages of each upload are read from the log lines both builds write: git (from its start
// to the end of its output), what is left of the split, encryption and zip once git has ended,
// and the POST; for the applications, those of the running application's upload.
// Prints times, ratios and memory. Every archive that reaches the loopback cloud is read back
// whole by libzip and must list every changed file: one that does not is reported at once and
// fails the run (exit status 1) once its figures are printed.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "support/paths.hpp"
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
using nlohmann::json;

constexpr int kRuns = 11;

// An upload's stages as its log lines mark them, in milliseconds; negative when a mark is
// missing.
struct Stages {
  double git = -1;    // git started -> its output ended
  double after = -1;  // -> the archive written
  double post = -1;   // -> the cloud's answer
};

// The lines that begin each stage, in order, and end the last one: both builds write them.
constexpr const char* kStageMarks[] = {"DIFFS: Running command:", "DIFFS: Generated diff (",
                                       "DIFFS: Created encrypted zip:", "Successfully uploaded diffs zip for"};

Stages stages_of(const std::array<std::optional<double>, 4>& at) {
  Stages s;
  const auto span = [&](int a, int b) { return at[a] && at[b] ? *at[b] - *at[a] : -1.0; };
  s.git = span(0, 1);
  s.after = span(1, 2);
  s.post = span(2, 3);
  return s;
}

// The in-process upload's marks, as its log lines pass; other lines are dropped, errors shown.
class StageSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  Stages take() {
    std::lock_guard lock(mutex_);
    return stages_of(std::exchange(at_, {}));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    for (int i = 0; i < 4; ++i) {
      if (text.starts_with(kStageMarks[i])) {
        at_[i] = std::chrono::duration<double, std::milli>(msg.time.time_since_epoch()).count();
      }
    }
  }
  void flush_() override {}

 private:
  std::array<std::optional<double>, 4> at_{};
};

// The last upload's marks in a started application's log files ("[2026-01-02 10:11:12.345] ...").
Stages stages_in_logs(const fs::path& logs) {
  std::array<std::optional<double>, 4> at{};
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(logs, ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() < 25 || line[0] != '[') continue;
      // "[time] [level] [logger] message"
      std::size_t message = 0;
      for (int k = 0; k < 3 && message != std::string::npos; ++k) {
        message = line.find("] ", message);
        if (message != std::string::npos) message += 2;
      }
      if (message == std::string::npos) continue;
      const std::string_view text = std::string_view(line).substr(message);
      for (int i = 0; i < 4; ++i) {
        if (!text.starts_with(kStageMarks[i])) continue;
        // Seconds of the day with milliseconds: a run never crosses midnight's stages.
        const double ms = (std::stoi(line.substr(12, 2)) * 3600 + std::stoi(line.substr(15, 2)) * 60 +
                           std::stoi(line.substr(18, 2))) * 1000.0 + std::stoi(line.substr(21, 3));
        at[i] = ms;
        if (i == 0) at[1] = at[2] = at[3] = std::nullopt;  // a new upload begins
      }
    }
  }
  return stages_of(at);
}

Stages median_stages(const std::vector<Stages>& all) {
  std::vector<double> g, a, p;
  for (const auto& s : all) {
    g.push_back(s.git);
    a.push_back(s.after);
    p.push_back(s.post);
  }
  return all.empty() ? Stages{} : Stages{bench::median_ms(g), bench::median_ms(a), bench::median_ms(p)};
}

std::string stage_text(const Stages& s) {
  char out[96];
  std::snprintf(out, sizeof out, "%7.1f %7.1f %7.1f ms", s.git, s.after, s.post);
  return out;
}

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
  // What the editor opens: a file of its own, so that only the upload works on the changes.
  if (!support::fs::atomic_write(root / "README.md", "# bench\n").ok()) return {};
  std::string head;
  // Packed now, as a clone's objects are: otherwise the commit starts a background gc that
  // repacks thousands of loose objects while every figure below is taken.
  if (!run_git(root, {"init", "-q", "-b", "main"}) || !run_git(root, {"config", "gc.auto", "0"}) ||
      !run_git(root, {"add", "-A"}) || !run_git(root, {"commit", "-q", "-m", "base"}) ||
      !run_git(root, {"repack", "-adq"}) || !run_git(root, {"rev-parse", "HEAD"}, &head)) {
    return {};
  }
  while (!head.empty() && head.back() == '\n') head.pop_back();
  for (int f : changed) {
    if (!support::fs::atomic_write(root / path(f), text(f, 1)).ok()) return {};
  }
  return head;
}

// Two releases of a project far apart, as committing or checking out the second leaves them:
// 10,000 files two to four folders deep, their sizes spread as a real tree's are (most of a
// few kB, a few of tens), the second release without 1 in 20 of them, with 1 in 20 new ones,
// and about a third of the lines of each other file rewritten. The second is committed over
// the first, and the upload diffs against the first: returns its commit, empty on failure;
// `changed` gets the number of files that differ.
std::string make_release_repo(const fs::path& root, std::size_t& changed) {
  constexpr int kReleaseFiles = 10'000;
  const auto path = [](int f) {
    static const char* const kExt[] = {".c", ".h", ".rs", ".py", ".md", ".json"};
    fs::path p = fs::path("src") / ("mod_" + std::to_string(f % 37));
    if (f % 3 >= 1) p /= "sub_" + std::to_string(f / 37 % 11);
    if (f % 3 == 2) p /= "leaf_" + std::to_string(f % 5);
    return p / ("file_" + std::to_string(f) + kExt[f % 6]);
  };
  const auto write_release = [&](int version) {
    for (int f = 0; f < kReleaseFiles; ++f) {
      const bool gone = version == 1 && f % 20 == 3;
      const bool added = f % 20 == 11;
      if (gone || (added && version == 0)) continue;
      std::mt19937 size_rng(static_cast<unsigned>(f));
      const auto bytes = static_cast<std::size_t>(
          std::clamp(std::lognormal_distribution<double>(7.3, 1.0)(size_rng), 200.0, 60'000.0));
      std::mt19937 line_rng(static_cast<unsigned>(f * 31 + 1));
      std::string text;
      for (int line = 0; text.size() < bytes; ++line) {
        const bool rewritten = version == 1 && line_rng() % 100 < 35;
        text += "    value_" + std::to_string(line) + " = compute(" + std::to_string(f) + ", " +
                std::to_string(line * 7 + (rewritten ? 1'000'003 : 0)) + "); /* " +
                std::string(static_cast<std::size_t>(line % 23), 'x') + " */\n";
      }
      if (!support::fs::atomic_write(root / path(f), text).ok()) return false;
    }
    return true;
  };
  fs::create_directories(root);
  if (!write_release(0) || !support::fs::atomic_write(root / "README.md", "# bench\n").ok()) return {};
  std::string first, names;
  if (!run_git(root, {"init", "-q", "-b", "main"}) || !run_git(root, {"config", "gc.auto", "0"}) ||
      !run_git(root, {"add", "-A"}) || !run_git(root, {"commit", "-q", "-m", "first release"}) ||
      !run_git(root, {"rev-parse", "HEAD"}, &first)) {
    return {};
  }
  while (!first.empty() && first.back() == '\n') first.pop_back();
  std::error_code ec;
  fs::remove_all(root / "src", ec);
  if (!write_release(1) || !run_git(root, {"add", "-A"}) || !run_git(root, {"commit", "-q", "-m", "second release"}) ||
      !run_git(root, {"repack", "-adq"}) || !run_git(root, {"diff", "--name-only", first, "HEAD"}, &names)) {
    return {};
  }
  changed = static_cast<std::size_t>(std::count(names.begin(), names.end(), '\n'));
  return first;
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

  // Milliseconds from the call until the archive arrived; -1 on failure. The archive is read
  // back, and must hold `files` files.
  double upload(const fs::path& root, const std::string& head, std::size_t files) {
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
    cloud.require_whole_upload(files, "the upload of " + root.string());
    return std::chrono::duration<double, std::milli>(*arrived - start).count();
  }
};

// Child mode: one upload with the anonymous memory, and what the upload holds in memory
// files, sampled every millisecond. Prints
// "<kB at start> <peak kB> <kB after>"; exits 2 when the archive was not whole.
int measure_memory(const fs::path& root, const std::string& head, const fs::path& work, std::size_t files) {
  spdlog::set_level(spdlog::level::err);
  Uploader uploader(work);
  const pid_t self = ::getpid();
  const long start = bench::upload_memory_kb(self);
  std::atomic<long> peak{start};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      peak.store(std::max(peak.load(), bench::upload_memory_kb(self)));
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool ok = uploader.upload(root, head, files) >= 0;
  done.store(true);
  sampler.join();
  const long after = bench::upload_memory_kb(self);
  std::printf("%ld %ld %ld\n", start, std::max(peak.load(), after), after);
  return !ok ? 1 : bench::archive_faults() != 0 ? 2 : 0;
}

struct Memory {
  double start = 0, peak = 0, after = 0;
};

std::optional<Memory> child_memory(const fs::path& root, const std::string& head, const fs::path& work,
                                   std::size_t files) {
  support::process::Options o;
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--memory", root.string(), head, work.string(),
            std::to_string(files)};
  auto r = support::process::run(o);
  long start = 0, peak = 0, after = 0;
  if (r.ok() && r->exit_code == 2) {
    std::fprintf(stderr, "%s", r->stderr_text.c_str());
    ++bench::archive_faults();
  }
  if (!r.ok() || (!r->success() && r->exit_code != 2) ||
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
  std::size_t files;  // changed
};

struct AppRun {
  double upload_ms = 0;   // graph reply -> diffs at the cloud
  double request_ms = 0;  // request sent -> diffs at the cloud
  double event_ms = 0;    // afterwards, in the running application: commit-ready event -> diffs
  Stages stages;          // of that last upload
};

// One application started twice in a home of its own and signed in; each time an editor opens
// the README of the case's repository. The first start derives the repository's key, the
// second finds it stored, as every later start of a user's does. nullopt on failure.
std::optional<std::array<AppRun, 2>> run_app_twice(const fs::path& app, bench::FakeCloud& cloud,
                                                   const Case& c) {
  const bench::KeptEnvironment kept;
  const std::string home = bench::isolated_home();
  if (home.empty()) return std::nullopt;
  ::setenv("VELK_API_URL", cloud.url().c_str(), 1);
  auto leave = [&] {
    std::error_code ec;
    fs::remove_all(home, ec);
  };
  std::array<AppRun, 2> runs{};
  for (AppRun& run : runs) {
    cloud.reset();
    cloud.set_reply("/repos/graph", json{{"cSHA", {{"sha", c.head}}}});
    const pid_t pid = bench::start_headless(app);
    if (pid < 0) {
      leave();
      return std::nullopt;
    }
    const int fd = bench::connect_when_up(support::paths::ostrel_socket_path());
    if (fd < 0) {
      std::fprintf(stderr, "the application did not open its socket\n");
      bench::stop_app(pid);
      leave();
      return std::nullopt;
    }
    bool arrived = false;
    {
      bench::LineClient editor(fd);
      const std::string quv = bench::FakeCloud::sign_in(editor);
      std::this_thread::sleep_for(500ms);  // start-up work settles first
      const auto sent = bench::FakeCloud::Clock::now();
      editor.send_line(json{{"domain", "code"}, {"action", "active-path"}, {"quv", quv},
                            {"data", {{"fpath", (c.root / "README.md").string()}, {"quv", quv}}}}
                           .dump());
      (void)editor.read_reply("active-path");
      const auto graph = cloud.wait_for("/repos/graph", 120s);
      const auto peers = graph ? cloud.wait_for("/repos/peers", 120s) : std::nullopt;
      if (peers) cloud.require_whole_upload(c.files, app.string() + ": the initial sync's upload of " + c.label);
      if (peers) {
        run = AppRun{std::chrono::duration<double, std::milli>(*peers - *graph).count(),
                     std::chrono::duration<double, std::milli>(*peers - sent).count()};
        // The forced upload of a running application: the cloud says the commit is ready.
        std::this_thread::sleep_for(500ms);  // the initial sync's tail settles
        cloud.reset();
        const json ready = {{"type", "csha:ready"}, {"origin", "local"}, {"cSHA", {{"sha", c.head}}}};
        const auto told = cloud.push_event(ready, 10s);
        const auto again = told ? cloud.wait_for("/repos/peers", 120s) : std::nullopt;
        if (again) {
          cloud.require_whole_upload(c.files, app.string() + ": the running application's upload of " + c.label);
          arrived = true;
          run.event_ms = std::chrono::duration<double, std::milli>(*again - *told).count();
        } else {
          std::fprintf(stderr, "%s: no diff upload followed the commit-ready event\n", app.c_str());
        }
      } else {
        std::fprintf(stderr, "%s: no %s upload arrived\n", app.c_str(), graph ? "diff" : "graph");
      }
    }
    bench::stop_app(pid);
    if (!arrived) {
      leave();
      return std::nullopt;
    }
    run.stages = stages_in_logs(support::paths::logs_dir());
  }
  leave();
  return runs;
}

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
  if (argc == 6 && std::string(argv[1]) == "--memory") {
    return measure_memory(argv[2], argv[3], argv[4], std::strtoul(argv[5], nullptr, 10));
  }
  // The in-process upload's lines mark its stages; of the rest only errors are shown.
  auto stage_sink = std::make_shared<StageSink>();
  auto errors = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  errors->set_level(spdlog::level::err);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", spdlog::sinks_init_list{stage_sink, errors}));
  spdlog::set_level(spdlog::level::info);
  std::vector<fs::path> apps;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (fs::exists(arg)) {
      apps.push_back(fs::absolute(arg));
    } else {
      std::fprintf(stderr, "no application at %s: left out\n", arg.c_str());
    }
  }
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
  auto first = [](int n) {
    std::vector<int> out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = i;
    return out;
  };

  std::printf("generating repositories in %s ...\n", dir.c_str());
  std::fflush(stdout);
  std::vector<Case> cases;
  auto add = [&](std::string label, int files, std::vector<int> changed,
                 std::function<std::string(int, int)> text, std::function<fs::path(int)> path,
                 double budget, bool memory) {
    if (!only.empty() && label.find(only) == std::string::npos) return;
    const fs::path root = dir / ("repo" + std::to_string(cases.size()));
    const std::string head = make_repo(root, files, changed, text, path);
    if (head.empty()) std::exit(1);
    cases.push_back(Case{std::move(label), root, head, budget, memory, changed.size()});
  };
  add("5 of 15,600 files edited", 15'600, spread(15'600, 5), small_text, small_path, 1.3, false);
  add("100 of 10,000 files edited", 10'000, spread(10'000, 100), small_text, small_path, 1.3, false);
  add("100 files rewritten (20 MB diff)", 100, first(100),
      rewrite_text([](int f) { return f == 0 ? std::size_t{5'000'000} : std::size_t{50'000}; }),
      big_path, 1.5, true);
  add("400 files rewritten (21 MB diff)", 400, first(400),
      rewrite_text([](int) { return std::size_t{26'000}; }), big_path, 1.5, true);
  if (const std::string label = "10,000 files between two releases"; only.empty() || label.find(only) != std::string::npos) {
    const fs::path root = dir / ("repo" + std::to_string(cases.size()));
    std::size_t changed = 0;
    const std::string head = make_release_repo(root, changed);
    if (head.empty()) return 1;
    cases.push_back(Case{label, root, head, 1.5, false, changed});
  }

  Uploader uploader(dir / "work");
  std::printf("\n%-36s %9s %11s %21s %9s %29s\n", "forced upload", "diff", "git diff", "call -> upload", "",
              "stages: git, after git, POST");
  std::fflush(stdout);  // or each started application would write what is still buffered
  std::vector<std::vector<std::array<AppRun, 2>>> app_medians(cases.size());
  std::vector<double> git_medians;
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    std::vector<double> git_ms, upload_ms;
    std::vector<Stages> call_stages;
    std::vector<std::vector<std::array<AppRun, 2>>> app_runs(apps.size());
    for (int run = 0; run <= kRuns; ++run) {
      // Each timing starts on a settled machine: a core that has just run one of them runs the
      // next slower (up to a third here), so without a pause the second of the two pays for the
      // first. They also take turns at going first after the applications' runs.
      const auto settled = [] { std::this_thread::sleep_for(400ms); };
      const auto baseline = [&] {
        settled();
        return bench::time_ms([&] { return bench::run_to_null(c.root, diff_argv(c.head)); });
      };
      Stages stages;
      const auto call = [&] {
        settled();
        (void)stage_sink->take();
        const double ms = uploader.upload(c.root, c.head, c.files);
        stages = stage_sink->take();
        return ms;
      };
      double g = 0;
      double u = 0;
      if (run % 2 == 0) {
        g = baseline();
        u = call();
      } else {
        u = call();
        g = baseline();
      }
      if (u < 0) return 1;
      std::vector<std::array<AppRun, 2>> r;
      for (const auto& app : apps) {
        auto two = run_app_twice(app, uploader.cloud, c);
        if (!two) return 1;
        r.push_back(*two);
      }
      if (run == 0) continue;  // warm-up
      git_ms.push_back(g);
      upload_ms.push_back(u);
      call_stages.push_back(stages);
      for (std::size_t a = 0; a < r.size(); ++a) app_runs[a].push_back(r[a]);
    }
    const double g = bench::median_ms(git_ms);
    const double u = bench::median_ms(upload_ms);
    git_medians.push_back(g);
    for (const auto& runs : app_runs) {
      std::array<AppRun, 2> m{};
      for (std::size_t k = 0; k < m.size(); ++k) {
        std::vector<double> up, req, event;
        std::vector<Stages> stages;
        for (const auto& r : runs) {
          up.push_back(r[k].upload_ms);
          req.push_back(r[k].request_ms);
          event.push_back(r[k].event_ms);
          stages.push_back(r[k].stages);
        }
        m[k] = AppRun{bench::median_ms(up), bench::median_ms(req), bench::median_ms(event), median_stages(stages)};
      }
      app_medians[ci].push_back(m);
    }
    std::printf("%-36s %6.1f MB %8.1f ms %8.1f ms %5.2fx (budget %.2fx) %s\n", c.label.c_str(), diff_mb(c), g,
                u, u / g, c.budget, stage_text(median_stages(call_stages)).c_str());
    std::fflush(stdout);
  }
  for (std::size_t a = 0; a < apps.size(); ++a) {
    std::printf("\napplication %s\n", apps[a].c_str());
    std::printf("%-36s %11s %21s %17s %21s %17s %21s %29s\n", "forced upload of the initial sync", "git diff",
                "first: reply -> diffs", "request -> diffs", "later: reply -> diffs", "request -> diffs",
                "running: event -> diffs", "its stages: git, after, POST");
    for (std::size_t ci = 0; ci < cases.size(); ++ci) {
      const auto& x = app_medians[ci][a];
      const double g = git_medians[ci];
      std::printf("%-36s %8.1f ms %8.1f ms %5.2fx %14.1f ms %8.1f ms %5.2fx %14.1f ms %8.1f ms %5.2fx %s\n",
                  cases[ci].label.c_str(), g, x[0].upload_ms, x[0].upload_ms / g, x[0].request_ms,
                  x[1].upload_ms, x[1].upload_ms / g, x[1].request_ms, x[1].event_ms, x[1].event_ms / g,
                  stage_text(x[1].stages).c_str());
    }
  }

  // The 300 MB diff only for its memory, then it goes.
  add("30 files rewritten (300 MB diff)", 30, first(30),
      rewrite_text([](int) { return std::size_t{5'000'000}; }), big_path, 0, true);
  std::printf("\n%-36s %9s %10s %10s %10s %14s\n", "anonymous memory of one upload", "diff", "start",
              "peak", "after", "peak growth/MB");
  for (const Case& c : cases) {
    if (!c.memory) continue;
    const auto m = child_memory(c.root, c.head, dir / "work-memory", c.files);
    if (!m) return 1;
    const double mb = diff_mb(c);
    std::printf("%-36s %6.1f MB %7.1f MB %7.1f MB %7.1f MB %13.2f\n", c.label.c_str(), mb, m->start,
                m->peak, m->after, (m->peak - m->start) / mb);
  }
  return bench::archives_status();
}
