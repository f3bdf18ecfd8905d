// What an application leaves when it ends during a diff upload or with an agent running: no
// process it started may run on after it, and a graceful stop leaves no plain diff in the
// working folder.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/process_ended.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "running_app.hpp"
#include "tovik/socket_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;


std::vector<std::string> plain_diffs_below(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".diff") out.push_back(it->path().string());
  }
  return out;
}

// A home, a fake cloud that signs in and names the repository's commit, and a repository with
// a change to upload; an editor signs in and opens the changed file, which starts the upload.
struct UploadScene {
  kit::TempHome home;
  kit::ScopedEnv env;
  kit::FakeHttpServer cloud;
  kit::GitRepo repo;

  UploadScene() {
    cloud.set_default(200, "{}");
    env.set("VELK_API_URL", cloud.url() + "/v2");
    repo.write("a.txt", "one\n");
    const std::string head = repo.commit("base");
    repo.write("a.txt", "one\nsecret plan\n");
    // Files under the system's temporary folder are not taken for projects: the repository
    // lies there, the application's temporary folder is one inside the home.
    fs::create_directories(home.path() / "tmp");
    env.set("TMPDIR", (home.path() / "tmp").string());
    cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, cloud_test::auth_reply("access-1", "refresh-1")));
    cloud.on("POST", "/v2/repos/graph", kit::Reply::json(200, {{"cSHA", {{"sha", head}}}}));
  }

  // Signs the editor in; its client id.
  std::string sign_in(socket_test::Peer& editor) const {
    const std::string quv = editor.handshake("vscode");
    editor.send_json({{"domain", "auth"}, {"action", "login"}, {"quv", quv},
                      {"data", {{"email", "ana@example.com"}, {"password", "x"}}}});
    EXPECT_FALSE(editor.read_json().contains("err"));
    return quv;
  }

  void open_changed_file(socket_test::Peer& editor, const std::string& quv) const {
    editor.send_json({{"domain", "code"}, {"action", "active-path"}, {"quv", quv},
                      {"data", {{"fpath", (repo.path() / "a.txt").string()}, {"quv", quv}}}});
  }
};

TEST(ChildrenAtExit, NoGitChildOutlivesTheApplicationAndAGracefulStopLeavesNoPlainDiff) {
  for (const int end_signal : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(end_signal));
    UploadScene scene;
    const auto& home = scene.home;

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
    socket_test::Peer editor(support::paths::ostrel_socket_path());
    scene.open_changed_file(editor, scene.sign_in(editor));
    ASSERT_TRUE(kit::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }))
        << "the upload's git diff never ran: " << app.out() << app.err();
    const pid_t git_child = std::stoi(app_test::read_all(pid_file));
    // The diff is packed as git writes it: no plain diff is ever on disk.
    EXPECT_EQ(plain_diffs_below(support::paths::work_dir()), std::vector<std::string>{});

    app.signal(end_signal);
    const auto status = app.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    EXPECT_TRUE(kit::eventually([&] { return kit::process_ended(git_child); }, 30s))
        << "git child " << git_child << " outlived the application";
    if (end_signal != SIGKILL) {
      EXPECT_EQ(*status, 0) << app.err();
      EXPECT_EQ(plain_diffs_below(support::paths::work_dir()), std::vector<std::string>{});
    }
    if (!kit::process_ended(git_child)) ::kill(git_child, SIGKILL);
  }
}

// The parent of a process, from /proc; 0 when it has gone.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return 0;
  return static_cast<pid_t>(std::atol(line.c_str() + close + 4));
}

// A shell loop that notes its pid in `file` and ignores SIGTERM, started in the background.
std::string stubborn(const fs::path& file, bool own_session = false) {
  return std::string(own_session ? "setsid " : "") + "sh -c 'trap \"\" TERM; echo $$ > " + file.string() +
         "; while :; do sleep 0.05; done' &\n";
}

// Every process of the application ends with it. On a stop signal: what a git child that obeyed
// SIGTERM left in its group, and everything below the agent, in its group or not. On kill -9:
// a git child whatever it does with SIGTERM, and everything below the agent again.
TEST(ChildrenAtExit, EveryProcessTheApplicationStartedEndsWithIt) {
  for (const int end_signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGKILL}) {
    SCOPED_TRACE(strsignal(end_signal));
    UploadScene scene;
    const auto& home = scene.home;

    const fs::path pids = home.path() / "pids";
    fs::create_directories(pids);
    // The upload's diff leaves a child that ignores SIGTERM in its group; for kill -9 it ignores
    // SIGTERM itself as well.
    const bool git_ignores_term = end_signal == SIGKILL;
    kit::FakeBin bin;
    bin.add("git", "for a in \"$@\"; do case \"$a\" in -U0) upload=1;; esac; done\n"
                   "if [ -n \"$upload\" ]; then\n"
                   "  printf 'diff --git a/a.txt b/a.txt\\n+secret plan\\n'\n  " +
                       stubborn(pids / "git-left") +
                   "  echo $$ > '" + (pids / "git").string() + "'\n" +
                   (git_ignores_term ? "  trap '' TERM\n  while :; do sleep 0.05; done\n" : "  exec sleep 600\n") +
                   "fi\n"
                   "exec /usr/bin/git \"$@\"\n");
    bin.add("claude", stubborn(pids / "agent-in-group") + stubborn(pids / "agent-escaped", true) + "echo $$ > " +
                          (pids / "agent").string() + "\nexec sleep 600\n");

    app_test::RunningApp app(home.path());
    socket_test::Peer editor(support::paths::ostrel_socket_path());
    const std::string quv = scene.sign_in(editor);
    editor.send_json({{"domain", "claude-code"}, {"action", "start-session"}, {"quv", quv}, {"_msgId", 7},
                      {"data", {{"projectRoot", scene.repo.path().string()}}}});
    json started;
    do {
      started = editor.read_json();
    } while (!started.is_null() && started.value("_msgId", json()) != 7);
    ASSERT_EQ(started["data"]["success"], true) << started.dump();
    scene.open_changed_file(editor, quv);
    std::vector<pid_t> started_pids;
    for (const char* name : {"git", "git-left", "agent", "agent-in-group", "agent-escaped"}) {
      ASSERT_TRUE(kit::eventually([&] { return fs::exists(pids / name) && fs::file_size(pids / name) > 0; }))
          << name << " never ran: " << app.out() << app.err();
      started_pids.push_back(std::stoi(app_test::read_all(pids / name)));
    }
    // What started the agent: its keeper, or the application itself.
    const pid_t agent_parent = parent_of(started_pids[2]);
    if (agent_parent != app.pid()) started_pids.push_back(agent_parent);

    app.signal(end_signal);
    const auto status = app.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    if (end_signal != SIGKILL) {
      EXPECT_EQ(*status, 0) << app.err();
    }
    // What the git child started is its own business once the git child is killed: it is not
    // looked for after kill -9.
    if (end_signal == SIGKILL) started_pids.erase(started_pids.begin() + 1);
    for (const pid_t pid : started_pids) {
      EXPECT_TRUE(kit::eventually([&] { return kit::process_ended(pid); }, 30s)) << pid << " outlived the application";
    }
    for (const auto& entry : fs::directory_iterator(pids)) {
      const pid_t pid = std::stoi(app_test::read_all(entry.path()));
      if (!kit::process_ended(pid)) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
