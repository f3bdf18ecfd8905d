// Memory a started application keeps after large diff uploads, with an editor still connected,
// and the most each upload takes: a generated repository of 15,606 files, and forced uploads
// (the cloud's commit-ready event) of a burst of 10,001 new files, then of a branch switch that
// changes 4,204 files, then the same upload again and again, then of 70,000 new one-line files
// (an archive of many short entries and a long manifest, then the same again once the cloud
// accepted them all). Prints the anonymous memory (Pss_Anon
// from /proc/<pid>/smaps_rollup) idle after sign-in, once the repository is registered, and a
// few seconds after each upload, with each as a ratio to idle; and for each upload its diff's
// size and how far the anonymous memory with the output held in memory files (RssAnon and
// memfd blocks, sampled every millisecond) rose over what it
// was when the upload was asked for, as a ratio to the diff. Every archive that reaches the
// loopback cloud is read back whole by libzip and must list every changed file: one that does
// not is reported at once and fails the run (exit status 1) once its figures are printed.
//
//   bench_upload_memory [--repeat N] [path/to/velk-code ...]
//
// Each application given (a build before and after a change) runs the same steps in a home
// of its own, on the same repository.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "bench_cloud.hpp"
#include "bench_util.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kFiles = 15'606;
constexpr int kNewFiles = 10'001;
constexpr int kSwitched = 4'204;
constexpr int kWideFiles = 70'000;
// Long enough for the application to give back what an upload freed: it does so once work has
// been quiet for half a second, and once more five seconds later.
constexpr auto kSettle = 7s;

bool git(const fs::path& dir, std::vector<std::string> args, std::string* out = nullptr) {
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
  if (out != nullptr) {
    *out = std::move(r->stdout_text);
    while (!out->empty() && out->back() == '\n') out->pop_back();
  }
  return true;
}

std::string source(int file, int version) {
  std::string s;
  for (int line = 0; line < 40; ++line) {
    s += "    let value_" + std::to_string(line) + " = compute(" + std::to_string(file) + ", " +
         std::to_string(version * 1'000'003 + line) + ");\n";
  }
  return s;
}

fs::path file_path(int file) {
  return fs::path("module_" + std::to_string(file / 100)) / ("file_" + std::to_string(file) + ".rs");
}

// The repository: kFiles files committed on "main" (the commit the cloud knows), and a branch
// "switch" on which kSwitched of them are edited. Returns main's commit, empty on failure.
std::string make_repo(const fs::path& root) {
  fs::create_directories(root);
  for (int f = 0; f < kFiles; ++f) {
    if (!support::fs::atomic_write(root / file_path(f), source(f, 0)).ok()) return {};
  }
  if (!support::fs::atomic_write(root / "README.md", "# bench\n").ok()) return {};
  std::string head;
  if (!git(root, {"init", "-q", "-b", "main"}) || !git(root, {"config", "gc.auto", "0"}) ||
      !git(root, {"add", "-A"}) || !git(root, {"commit", "-q", "-m", "base"}) ||
      !git(root, {"rev-parse", "HEAD"}, &head) || !git(root, {"checkout", "-q", "-b", "switch"})) {
    return {};
  }
  for (int i = 0; i < kSwitched; ++i) {
    const int f = i * (kFiles / kSwitched);
    if (!support::fs::atomic_write(root / file_path(f), source(f, 1)).ok()) return {};
  }
  if (!git(root, {"commit", "-q", "-a", "-m", "switch"}) || !git(root, {"checkout", "-q", "main"}) ||
      !git(root, {"repack", "-adq"})) {
    return {};
  }
  return head;
}

// The kB figures of smaps_rollup by name.
long pss_anon_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    long kb = 0;
    if (fields >> name >> kb && name == "Pss_Anon:") return kb;
  }
  return -1;
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

// The most one upload took: the anonymous memory when it was asked for and at its highest until
// the archive arrived, and the size of the diff it sent, in MB.
struct UploadPeak {
  std::string what;
  double before = 0;
  double peak = 0;
  double diff = 0;
};

struct Figures {
  double idle = 0;
  double registered = 0;
  double burst = 0;
  double switched = 0;
  std::vector<double> again;
  double wide = 0;
  std::vector<UploadPeak> peaks;
  // What did not arrive, which fails the run once every application's figures are printed.
  std::string missing;
};

// The size of the diff an upload of the tree sends, as git writes it.
double diff_mb(const fs::path& root, const std::string& head) {
  std::string out;
  if (!git(root, {"diff", "-b", "-U0", "--no-color", "--diff-algorithm=patience", "--no-ext-diff", "--src-prefix=a/",
                  "--dst-prefix=b/", "--end-of-options", head, "--"},
           &out)) {
    return -1;
  }
  return static_cast<double>(out.size()) / (1024.0 * 1024.0);
}

// One forced upload as the cloud asks for it, with the application's anonymous memory sampled
// meanwhile; its archive read back whole with `files` files in it. False when none arrived.
bool forced_upload(bench::FakeCloud& cloud, pid_t pid, const fs::path& root, const std::string& head,
                   std::size_t files, const std::string& what, Figures& f) {
  UploadPeak peak{what, mb(bench::upload_memory_kb(pid)), 0, diff_mb(root, head)};
  std::atomic<long> highest{bench::upload_memory_kb(pid)};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      highest.store(std::max(highest.load(), bench::upload_memory_kb(pid)));
      std::this_thread::sleep_for(1ms);
    }
  });
  cloud.reset();
  const json ready = {{"type", "csha:ready"}, {"origin", "local"}, {"cSHA", {{"sha", head}}}};
  const auto told = cloud.push_event(ready, 10s);
  const bool arrived = told && cloud.wait_for("/repos/peers", 300s);
  done.store(true);
  sampler.join();
  if (!arrived) return false;
  peak.peak = mb(highest.load());
  f.peaks.push_back(peak);
  (void)cloud.require_whole_upload(files, what);
  return true;
}

// Writes `n` new files of one line each under `dir` of the repository, a thousand to a folder.
bool write_one_liners(const fs::path& root, const std::string& dir, int n) {
  for (int i = 0; i < n; ++i) {
    const fs::path folder = root / dir / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream out(folder / ("n" + std::to_string(i) + ".txt"));
    out << "line " << i << "\n";
    if (!out) return false;
  }
  return true;
}

std::optional<Figures> run_app(const fs::path& app, const fs::path& root, const std::string& head, int repeat) {
  const bench::KeptEnvironment kept;
  bench::FakeCloud cloud;
  const std::string home = bench::isolated_home();
  if (home.empty()) return std::nullopt;
  ::setenv("VELK_API_URL", cloud.url().c_str(), 1);
  struct Leave {
    std::string home;
    ~Leave() {
      std::error_code ec;
      fs::remove_all(home, ec);
    }
  } leave{home};
  cloud.set_reply("/repos/graph", json{{"cSHA", {{"sha", head}}}});
  const pid_t pid = bench::start_headless(app);
  if (pid < 0) return std::nullopt;
  struct Stop {
    pid_t pid;
    ~Stop() { bench::stop_app(pid); }
  } stop{pid};
  const int fd = bench::connect_when_up(support::paths::ostrel_socket_path());
  if (fd < 0) {
    std::fprintf(stderr, "the application did not open its socket\n");
    return std::nullopt;
  }
  bench::LineClient editor(fd);
  const std::string quv = bench::FakeCloud::sign_in(editor);
  Figures f;
  std::this_thread::sleep_for(3s);
  f.idle = mb(pss_anon_kb(pid));

  editor.send_line(json{{"domain", "code"}, {"action", "active-path"}, {"quv", quv},
                        {"data", {{"fpath", (root / "README.md").string()}, {"quv", quv}}}}
                       .dump());
  (void)editor.read_reply("active-path");
  if (!cloud.wait_for("/repos/graph", 120s)) {
    std::fprintf(stderr, "%s: no graph upload arrived\n", app.c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);
  f.registered = mb(pss_anon_kb(pid));

  // A burst of new files.
  for (int n = 0; n < kNewFiles; ++n) {
    if (!support::fs::atomic_write(root / "generated" / ("new_" + std::to_string(n) + ".rs"), source(kFiles + n, 0)).ok()) {
      return std::nullopt;
    }
  }
  if (!git(root, {"add", "-A"})) return std::nullopt;
  if (!forced_upload(cloud, pid, root, head, kNewFiles, "10,001 new files", f)) {
    std::fprintf(stderr, "%s: the burst's upload did not arrive\n", app.c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);
  f.burst = mb(pss_anon_kb(pid));

  // The burst goes, and the branch changes.
  if (!git(root, {"reset", "-q", "--hard"}) || !git(root, {"clean", "-q", "-fd"}) ||
      !git(root, {"checkout", "-q", "switch"})) {
    return std::nullopt;
  }
  if (!forced_upload(cloud, pid, root, head, kSwitched, "a branch switch (4,204 files)", f)) {
    std::fprintf(stderr, "%s: the branch switch's upload did not arrive\n", app.c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);
  f.switched = mb(pss_anon_kb(pid));

  for (int i = 0; i < repeat; ++i) {
    if (!forced_upload(cloud, pid, root, head, kSwitched, "the same again", f)) return std::nullopt;
    std::this_thread::sleep_for(kSettle);
    f.again.push_back(mb(pss_anon_kb(pid)));
  }
  if (!git(root, {"checkout", "-q", "main"})) return std::nullopt;

  // Very many short sections, which the cloud accepts; then the same again, every file listed
  // as the cloud already holds it.
  if (!write_one_liners(root, "wide", kWideFiles) || !git(root, {"add", "-A"})) return std::nullopt;
  json accepted = json::array();
  for (int i = 0; i < kWideFiles; ++i) {
    accepted.push_back("wide/d" + std::to_string(i / 1000) + "/n" + std::to_string(i) + ".txt");
  }
  cloud.set_reply("/repos/peers", json{{"acceptedFiles", std::move(accepted)}});
  bool wide = forced_upload(cloud, pid, root, head, kWideFiles, "70,000 new one-line files", f);
  cloud.set_reply("/repos/peers", json::object());
  if (wide) {
    std::this_thread::sleep_for(kSettle);
    f.wide = mb(pss_anon_kb(pid));
    wide = forced_upload(cloud, pid, root, head, kWideFiles, "the same, every file accepted before", f);
  }
  if (!git(root, {"reset", "-q", "--hard"}) || !git(root, {"clean", "-q", "-fd"})) return std::nullopt;
  if (!wide) {
    f.missing = "an upload of 70,000 files did not arrive";
    std::fprintf(stderr, "%s: %s\n", app.c_str(), f.missing.c_str());
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> apps;
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else if (fs::exists(arg)) {
      apps.push_back(fs::absolute(arg));
    } else {
      std::fprintf(stderr, "no application at %s: left out\n", arg.c_str());
    }
  }
  if (apps.empty()) {
    const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "velk-code";
    if (!fs::exists(beside)) {
      std::fprintf(stderr, "no application given\n");
      return 1;
    }
    apps.push_back(beside);
  }
  const bench::ScratchDir scratch("upload-memory");
  const fs::path root = scratch.path / "repo";
  std::printf("generating a repository of %d files in %s ...\n", kFiles, root.c_str());
  std::fflush(stdout);
  const std::string head = make_repo(root);
  if (head.empty()) return 1;

  int incomplete = 0;
  for (const fs::path& app : apps) {
    std::printf("\napplication %s\n", app.c_str());
    std::fflush(stdout);
    const auto f = run_app(app, root, head, repeat);
    if (!f) return 1;
    if (!f->missing.empty()) ++incomplete;
    const auto row = [&](const char* what, double value) {
      std::printf("  %-48s Pss_Anon %6.1f MB  %5.2fx idle\n", what, value, value / f->idle);
    };
    row("idle, signed in, an editor connected", f->idle);
    row("the repository registered and synced", f->registered);
    row("after the upload of 10,001 new files", f->burst);
    row("after the upload of a branch switch (4,204 files)", f->switched);
    std::printf("  %-48s", "after the same upload again");
    for (double v : f->again) std::printf(" %.1f", v);
    std::printf(" MB\n");
    row("after the upload of 70,000 new one-line files", f->wide);
    std::printf("  %-48s %9s %10s %10s %10s %12s\n", "during each upload (RssAnon + memfd)", "diff", "before", "peak", "rise",
                "rise / diff");
    for (const auto& p : f->peaks) {
      std::printf("  %-48s %6.1f MB %7.1f MB %7.1f MB %7.1f MB %11.2fx\n", p.what.c_str(), p.diff, p.before, p.peak,
                  p.peak - p.before, (p.peak - p.before) / p.diff);
    }
    if (!f->missing.empty()) std::printf("  FAILED: %s\n", f->missing.c_str());
    std::fflush(stdout);
  }
  const int archives = bench::archives_status();
  return incomplete != 0 ? 1 : archives;
}
