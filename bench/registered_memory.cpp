// Memory a started application keeps for the repositories it has registered: ten repositories
// of a long history (15,000 commits over 10,000 files, as a mature project's), each with an
// origin of its own, opened by an editor one after another. Prints the anonymous memory
// (Pss_Anon from /proc/<pid>/smaps_rollup) idle after sign-in and a few seconds after each
// repository's registration and sync, each as a ratio to idle, and what each repository after
// the first added on average. Asserts nothing.
//
//   bench_registered_memory [--repositories N] [path/to/velk-code ...]
//
// Each application given (a build before and after a change) runs the same steps in a home of
// its own, on the same repositories.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kCommits = 15'000;
constexpr int kFiles = 10'000;
// Long enough for the application to give back what a registration freed: it does so once
// work has been quiet for half a second, and once more five seconds later.
constexpr auto kSettle = 7s;

bool git(const fs::path& dir, std::vector<std::string> args, std::string* out = nullptr,
         std::optional<std::string> input = std::nullopt) {
  support::process::Options o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  o.stdin_data = std::move(input);
  o.timeout = std::chrono::minutes(10);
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

// The history, as git fast-import reads it: a first commit of every file, then commits that
// each rewrite one to four of them. File sizes spread as a real tree's are.
std::string history() {
  std::mt19937 rng(7);
  const auto path = [](int f) {
    return "src/mod_" + std::to_string(f % 41) + "/sub_" + std::to_string(f / 41 % 13) + "/file_" +
           std::to_string(f) + ".c";
  };
  const auto text = [&](int f, int version) {
    const int lines = std::clamp(static_cast<int>(std::lognormal_distribution<double>(4.2, 1.0)(rng)), 5, 1500);
    std::string s;
    for (int i = 0; i < lines; ++i) {
      s += "int value_" + std::to_string(i) + " = compute(" + std::to_string(f) + ", " +
           std::to_string(i * 7 + version) + ");\n";
    }
    return s;
  };
  std::string out;
  const auto data = [&](const std::string& bytes) {
    out += "data " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
  };
  for (int c = 0; c < kCommits; ++c) {
    out += "commit refs/heads/main\ncommitter Dev <dev@example.com> " + std::to_string(1'500'000'000 + c * 3600) +
           " +0000\n";
    data("change " + std::to_string(c));
    if (c == 0) {
      for (int f = 0; f < kFiles; ++f) {
        out += "M 100644 inline " + path(f) + "\n";
        data(text(f, 0));
      }
      out += "M 100644 inline README.md\n";
      data("# bench\n");
      continue;
    }
    const int touched = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < touched; ++k) {
      const int f = static_cast<int>(rng() % kFiles);
      out += "M 100644 inline " + path(f) + "\n";
      data(text(f, c));
    }
  }
  return out;
}

// The first repository, made from the history; the others are clones of it with origins of
// their own. Returns the head commit, empty on failure.
std::string make_repos(const std::vector<fs::path>& roots) {
  const fs::path& first = roots.front();
  fs::create_directories(first);
  std::string head;
  if (!git(first, {"init", "-q", "-b", "main"}) || !git(first, {"config", "gc.auto", "0"}) ||
      !git(first, {"fast-import", "--quiet"}, nullptr, history()) || !git(first, {"checkout", "-q", "-f", "main"}) ||
      !git(first, {"repack", "-adq"}) || !git(first, {"rev-parse", "HEAD"}, &head)) {
    return {};
  }
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i > 0 && !git(roots[0].parent_path(), {"clone", "-q", "--no-hardlinks", first.string(), roots[i].string()})) {
      return {};
    }
    // An origin nobody answers at: its fetch fails at once, and each repository is a project of
    // its own.
    const fs::path& root = roots[i];
    (void)git(root, {"remote", "remove", "origin"});
    if (!git(root, {"remote", "add", "origin", "http://127.0.0.1:9/team/repo" + std::to_string(i) + ".git"})) return {};
  }
  return head;
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

struct Figures {
  double idle = 0;
  std::vector<double> registered;  // after each repository
};

std::optional<Figures> run_app(const fs::path& app, const std::vector<fs::path>& roots, const std::string& head) {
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
  f.idle = mb(bench::pss_anon_kb(pid));
  for (const fs::path& root : roots) {
    cloud.reset();
    editor.send_line(json{{"domain", "code"}, {"action", "active-path"}, {"quv", quv},
                          {"data", {{"fpath", (root / "README.md").string()}, {"quv", quv}}}}
                         .dump());
    (void)editor.read_reply("active-path");
    if (!cloud.wait_for("/repos/graph", 300s)) {
      std::fprintf(stderr, "%s: no graph upload arrived for %s\n", app.c_str(), root.c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(kSettle);
    f.registered.push_back(mb(bench::pss_anon_kb(pid)));
    std::printf("  %-48s Pss_Anon %6.1f MB  %5.2fx idle\n",
                ("registered " + std::to_string(f.registered.size()) + " repositories").c_str(), f.registered.back(),
                f.registered.back() / f.idle);
    std::fflush(stdout);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> apps;
  int count = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repositories" && i + 1 < argc) {
      count = std::max(1, std::atoi(argv[++i]));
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
  const bench::ScratchDir scratch("registered-memory");
  std::vector<fs::path> roots;
  for (int i = 0; i < count; ++i) roots.push_back(scratch.path / ("repo" + std::to_string(i)));
  std::printf("generating %d repositories of %d commits over %d files in %s ...\n", count, kCommits, kFiles,
              scratch.path.c_str());
  std::fflush(stdout);
  const std::string head = make_repos(roots);
  if (head.empty()) return 1;

  for (const fs::path& app : apps) {
    std::printf("\napplication %s\n", app.c_str());
    std::fflush(stdout);
    const auto f = run_app(app, roots, head);
    if (!f) return 1;
    std::printf("  %-48s Pss_Anon %6.1f MB\n", "idle, signed in, an editor connected", f->idle);
    if (f->registered.size() > 1) {
      std::printf("  %-48s %6.2f MB\n", "added by each repository after the first",
                  (f->registered.back() - f->registered.front()) / static_cast<double>(f->registered.size() - 1));
    }
    std::fflush(stdout);
  }
  return 0;
}
