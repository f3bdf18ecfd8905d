// The started application's anonymous memory while an editor switches between projects: eight
// small repositories, each a few hundred commits, and an editor that asks for a file of each in
// turn, 400 times. Prints RssAnon idle after sign-in, after the first round (every project
// registered and synced once), after all switches, and after a few idle seconds with the editor
// still connected, with the last two as ratios to the first round. Asserts nothing.
//
//   bench_switch_memory [path/to/velk-code]

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "bench_cloud.hpp"
#include "bench_util.hpp"
#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/unix_socket.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kProjects = 8;
constexpr int kSwitches = 400;

bool make_repo(const fs::path& dir, int index) {
  std::string stream;
  for (int i = 1; i <= 300; ++i) {
    stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\ncommitter B <b@b> " +
              std::to_string(1'700'000'000 + i * 60) + " +0000\ndata 2\nc\n";
    if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
    stream += "M 644 inline file_" + std::to_string(i % 20) + ".rs\ndata " +
              std::to_string(std::to_string(index * 1000 + i).size() + 1) + "\n" +
              std::to_string(index * 1000 + i) + "\n\n";
  }
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"git", "init", "-q", "-b", "main"}, {"git", "fast-import", "--quiet"},
           {"git", "checkout", "-q", "-f", "main"}}) {
    support::process::Options o;
    o.argv = argv;
    o.cwd = dir;
    if (argv[1] == "fast-import") o.stdin_data = stream;
    auto r = support::process::run(o);
    if (!r.ok() || !r->success()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path app = bench::application_path(argc, argv);
  if (app.empty()) return 1;
  const bench::ScratchDir scratch("switch");
  std::vector<fs::path> repos;
  for (int i = 0; i < kProjects; ++i) {
    repos.push_back(scratch.path / ("project-" + std::to_string(i)));
    fs::create_directories(repos.back());
    if (!make_repo(repos.back(), i)) {
      std::fprintf(stderr, "could not make %s\n", repos.back().c_str());
      return 1;
    }
  }

  bench::FakeCloud cloud;
  const std::string home = bench::isolated_home();
  if (home.empty()) return 1;
  ::setenv("VELK_API_URL", cloud.url().c_str(), 1);
  const pid_t pid = bench::start_headless(app);
  if (pid < 0) return 1;
  const int fd = bench::connect_when_up(support::paths::ostrel_socket_path());
  double idle = 0, first_round = 0, switched = 0, settled = 0;
  {
    bench::LineClient editor(fd);
    const std::string quv = bench::FakeCloud::sign_in(editor);
    std::this_thread::sleep_for(2s);
    const auto anon_mb = [&] { return static_cast<double>(bench::rss_anon_kb(pid)) / 1024.0; };
    idle = anon_mb();
    for (int s = 0; s < kSwitches; ++s) {
      const fs::path file = repos[static_cast<std::size_t>(s % kProjects)] / ("file_" + std::to_string(s % 20) + ".rs");
      editor.send_line(json{{"domain", "code"}, {"action", "active-path"}, {"quv", quv},
                            {"data", {{"fpath", file.string()}, {"quv", quv}}}}.dump());
      (void)editor.read_reply("active-path");
      if (s == kProjects - 1) {
        std::this_thread::sleep_for(3s);  // the first round's initial syncs end
        first_round = anon_mb();
      }
    }
    switched = anon_mb();
    std::this_thread::sleep_for(5s);
    settled = anon_mb();
  }
  bench::stop_app(pid);
  std::error_code ec;
  fs::remove_all(home, ec);

  std::printf("RssAnon idle after sign-in        %7.1f MB\n", idle);
  std::printf("RssAnon after one round (%d)       %7.1f MB\n", kProjects, first_round);
  std::printf("RssAnon after %d switches        %7.1f MB  %.2fx the first round\n", kSwitches, switched,
              switched / first_round);
  std::printf("RssAnon 5 s later, editor still on %7.1f MB  %.2fx the first round, %.2fx idle\n", settled,
              settled / first_round, settled / idle);
  return 0;
}
