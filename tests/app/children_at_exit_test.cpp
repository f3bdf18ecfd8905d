// What an application leaves when it ends during a diff upload: no git child may run on after
// it, and a graceful stop leaves no plain diff in the working folder.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/paths.hpp"
#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "running_app.hpp"
#include "tovik/socket_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Gone, or a zombie that its new parent has not reaped yet.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::vector<std::string> plain_diffs_below(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".diff") out.push_back(it->path().string());
  }
  return out;
}

TEST(ChildrenAtExit, NoGitChildOutlivesTheApplicationAndAGracefulStopLeavesNoPlainDiff) {
  for (const int end_signal : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(end_signal));
    kit::TempHome home;
    kit::ScopedEnv env;
    kit::FakeHttpServer cloud;
    cloud.set_default(200, "{}");
    env.set("VELK_API_URL", cloud.url() + "/v2");
    kit::GitRepo repo;
    repo.write("a.txt", "one\n");
    const std::string head = repo.commit("base");
    repo.write("a.txt", "one\nsecret plan\n");
    // Files under the system's temporary folder are not taken for projects: the repository
    // lies there, the application's temporary folder is one inside the home.
    fs::create_directories(home.path() / "tmp");
    env.set("TMPDIR", (home.path() / "tmp").string());
    cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, cloud_test::auth_reply("access-1", "refresh-1")));
    cloud.on("POST", "/v2/repos/graph", kit::Reply::json(200, {{"cSHA", {{"sha", head}}}}));

    // git as it is, except that the upload's diff (its -U0) writes a section and then never
    // finishes.
    const fs::path pid_file = home.path() / "git-diff.pid";
    kit::FakeBin bin;
    bin.add("git", "for a in \"$@\"; do case \"$a\" in -U0) upload=1;; esac; done\n"
                   "if [ -n \"$upload\" ]; then\n"
                   "  printf 'diff --git a/a.txt b/a.txt\\n+secret plan\\n'\n"
                   "  echo $$ > '" + pid_file.string() + "'\n"
                   "  exec sleep 600\n"
                   "fi\n"
                   "exec /usr/bin/git \"$@\"\n");

    app_test::RunningApp app(home.path());
    socket_test::Peer editor(app::paths::ostrel_socket_path());
    const std::string quv = editor.handshake("vscode");
    editor.send_json({{"domain", "auth"}, {"action", "login"}, {"quv", quv},
                      {"data", {{"email", "ana@example.com"}, {"password", "x"}}}});
    ASSERT_FALSE(editor.read_json().contains("err"));
    editor.send_json({{"domain", "code"}, {"action", "active-path"}, {"quv", quv},
                      {"data", {{"fpath", (repo.path() / "a.txt").string()}, {"quv", quv}}}});
    ASSERT_TRUE(kit::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }))
        << "the upload's git diff never ran: " << app.out() << app.err();
    const pid_t git_child = std::stoi(app_test::read_all(pid_file));
    // The diff is packed as git writes it: no plain diff is ever on disk.
    EXPECT_EQ(plain_diffs_below(app::paths::work_dir()), std::vector<std::string>{});

    app.signal(end_signal);
    const auto status = app.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    EXPECT_TRUE(kit::eventually([&] { return process_gone(git_child); }, 30s))
        << "git child " << git_child << " outlived the application";
    if (end_signal != SIGKILL) {
      EXPECT_EQ(*status, 0) << app.err();
      EXPECT_EQ(plain_diffs_below(app::paths::work_dir()), std::vector<std::string>{});
    }
    if (!process_gone(git_child)) ::kill(git_child, SIGKILL);
  }
}

}  // namespace
