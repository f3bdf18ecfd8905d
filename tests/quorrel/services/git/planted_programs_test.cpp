// A superproject and its populated submodule name a program in every config key and attribute
// that can name one; no road of the application (diff upload, stop report, history, fetch,
// unshallow, commit) starts any of them.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/inference/history.hpp"
#include "quorrel/services/intents/completion/completion.hpp"
#include "quorrel/services/stop_collision.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorrel::services::git::git2_repository::Git2Repository;

// Hooks git may run around the commands the application starts, or around a commit.
const char* const kHooks[] = {"reference-transaction", "post-checkout", "post-merge",   "pre-auto-gc",
                              "post-index-change",     "pre-commit",    "commit-msg",   "prepare-commit-msg",
                              "post-commit",           "post-rewrite",  "fsmonitor-watchman"};

class PlantedPrograms : public cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    cloud.on("POST", "/v2/repos/peers", kit::Reply::json(200, {{"acceptedFiles", json::array()}, {"ok", true}}));
    fs::create_directories(marks_.path());
    const fs::path script = tools_.path() / "planted.sh";
    std::ofstream(script) << "#!/bin/sh\ntouch '" << marks_.path().string() << "/'\"$1\"\n"
                          << "case \"$1\" in *-clean|*-smudge) cat ;; *-textconv) cat \"$2\" ;; esac\nexit 0\n";
    fs::permissions(script, fs::perms::owner_all);
    program_ = script.string();

    subproject_.write("f.txt", "one\n");
    subproject_.commit("sub one");
    superproject_.write(".gitattributes", "*.txt filter=planted diff=planted merge=planted\n");
    superproject_.write("a.txt", "one\n");
    superproject_.commit("one");
    superproject_.git("-c", "protocol.file.allow=always", "submodule", "add", "-q", subproject_.path().string(), "sm");
    superproject_.commit("add sm");
    subproject_.write("f.txt", "two\n");
    subproject_.commit("sub two");
    superproject_.git("-C", "sm", "fetch", "-q", "origin");
    superproject_.git("-C", "sm", "checkout", "-q", "origin/main");
    superproject_.write("a.txt", "two\n");
    csha_ = superproject_.commit("bump sm");

    // The user's shallow clone with its submodule populated.
    superproject_.git("clone", "-q", "--depth", "1", "file://" + superproject_.path().string(), root().string());
    work_ = std::make_unique<kit::GitRepo>(kit::GitRepo::init(root()));
    work_->git("-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init");
    // A commit of the submodule's own, and changes of the same size in both working trees,
    // dated long ago, so that comparing them reads the files through their filters.
    work_->git("-C", "sm", "commit", "-q", "--allow-empty", "-m", "sub three");
    work_->write("a.txt", "TWO\n");
    work_->write("sm/f.txt", "TWO\n");
    fs::last_write_time(root() / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
    fs::last_write_time(root() / "sm" / "f.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));

    plant_superproject();
    plant_submodule();
  }

  fs::path root() const { return dir_.path() / "work"; }
  std::string run_as(const std::string& role) const { return program_ + " " + role; }

  // Every key of `config` in the folder's repository: `prefix` tells whose program ran.
  void plant(const std::string& folder, const std::string& prefix,
             const std::vector<std::pair<std::string, std::string>>& config) const {
    for (const auto& [key, value] : config) work_->git("-C", folder, "config", key, value);
    const fs::path git_dir = work_->git("-C", folder, "rev-parse", "--absolute-git-dir");
    const fs::path hooks_path = tools_.path() / (prefix + "-hooks");
    for (const fs::path& hooks : {git_dir / "hooks", hooks_path}) {
      fs::create_directories(hooks);
      for (const char* name : kHooks) {
        const fs::path hook = hooks / name;
        std::ofstream(hook) << "#!/bin/sh\n" << run_as(prefix + "-hook-" + name) << "\n";
        fs::permissions(hook, fs::perms::owner_all);
      }
    }
    work_->git("-C", folder, "config", "core.hooksPath", hooks_path.string());
  }

  // The keys besides a filter's that name a program, and those that lead git on into a
  // submodule.
  std::vector<std::pair<std::string, std::string>> programs(const std::string& prefix, const std::string& driver) const {
    return {
        {"core.fsmonitor", run_as(prefix + "-fsmonitor")},
        {"diff." + driver + ".textconv", run_as(prefix + "-textconv")},
        {"diff." + driver + ".command", run_as(prefix + "-diff-command")},
        {"diff.external", run_as(prefix + "-external")},
        {"merge." + driver + ".driver", run_as(prefix + "-merge-driver")},
        {"remote.origin.uploadpack", run_as(prefix + "-uploadpack")},
        {"protocol.ext.allow", "always"},
        {"commit.gpgSign", "true"},
        {"log.showSignature", "true"},
        {"gpg.program", run_as(prefix + "-gpg")},
        {"gpg.ssh.program", run_as(prefix + "-gpg-ssh")},
        {"core.pager", run_as(prefix + "-pager")},
        {"core.editor", run_as(prefix + "-editor")},
        {"sequence.editor", run_as(prefix + "-sequence-editor")},
        // What leads git into the submodule: its diff shown as a diff, its summary in a
        // status, and fetches that go on into it.
        {"diff.submodule", "diff"},
        {"status.submoduleSummary", "true"},
        {"fetch.recurseSubmodules", "true"},
        {"submodule.recurse", "true"},
    };
  }

  // The superproject's filter is defined in a file its config includes. Its config names no
  // ssh, proxy, credential or remote-helper program: the unshallow would refuse to run.
  void plant_superproject() const {
    const fs::path included = tools_.path() / "included.gitconfig";
    std::ofstream(included) << "[filter \"planted\"]\n\tclean = " << run_as("super-clean")
                            << "\n\tsmudge = " << run_as("super-smudge") << "\n\tprocess = "
                            << run_as("super-process") << "\n\trequired = true\n";
    work_->git("config", "include.path", included.string());
    plant(".", "super", programs("super", "planted"));
  }

  // The submodule's own config and attributes, with the programs that reach its origin.
  void plant_submodule() const {
    auto config = programs("sub", "subf");
    config.insert(config.end(), {
                                    {"filter.subf.clean", run_as("sub-clean")},
                                    {"filter.subf.smudge", run_as("sub-smudge")},
                                    {"filter.subf.process", run_as("sub-process")},
                                    {"filter.subf.required", "true"},
                                    {"remote.origin.url", "ssh://git@127.0.0.1:1/sub.git"},
                                    {"core.sshCommand", run_as("sub-ssh")},
                                    {"core.gitProxy", run_as("sub-git-proxy")},
                                    {"credential.helper", run_as("sub-credential")},
                                    {"core.askPass", run_as("sub-askpass")},
                                    {"core.alternateRefsCommand", run_as("sub-alternate-refs")},
                                });
    plant("sm", "sub", config);
    const fs::path git_dir = work_->git("-C", "sm", "rev-parse", "--absolute-git-dir");
    fs::create_directories(git_dir / "info");
    std::ofstream(git_dir / "info" / "attributes") << "* filter=subf diff=subf merge=subf\n";
  }

  // The roles whose program ran since the last call.
  std::vector<std::string> ran() const {
    std::vector<std::string> roles;
    for (const auto& e : fs::directory_iterator(marks_.path())) roles.push_back(e.path().filename().string());
    for (const auto& role : roles) fs::remove(marks_.path() / role);
    std::sort(roles.begin(), roles.end());
    return roles;
  }

  kit::TempDir tools_;
  kit::TempDir marks_;
  kit::TempDir dir_;
  kit::GitRepo subproject_;
  kit::GitRepo superproject_;
  std::unique_ptr<kit::GitRepo> work_;
  std::string program_;
  std::string csha_;
};

TEST_F(PlantedPrograms, NoRoadStartsAProgramTheRepositoryOrItsSubmoduleNames) {
  ASSERT_EQ(ran(), std::vector<std::string>{}) << "planting ran nothing itself";
  const std::string root_text = root().string();
  auto git = std::make_shared<quorrel::services::git::GitService>(0);

  // Focusing a file: the diff upload against the cloud's commit.
  quorrel::services::diff::DiffService diff(git, api, support::paths::work_dir(), std::chrono::seconds(30), {});
  quorrel::services::diff::DiffUploadRequest upload;
  upload.root = root_text;
  upload.origin = "github.com:team/app";
  upload.csha = csha_;
  upload.initial_commit = csha_;
  upload.client_id = "0";
  upload.force = true;
  auto sent = diff.send_project_diffs(upload);
  EXPECT_EQ(ran(), std::vector<std::string>{}) << "diff upload";
  ASSERT_TRUE(sent.ok()) << sent.error().chain();
  EXPECT_NE(std::get_if<quorrel::services::diff::DiffUploadUploaded>(&*sent), nullptr);
  EXPECT_EQ(cloud.requests_for("POST", "/v2/repos/peers").size(), 1u);

  // The stop report.
  auto ranges = quorrel::services::stop_collision::working_tree_file_ranges(*git, root_text, csha_);
  EXPECT_EQ(ran(), std::vector<std::string>{}) << "stop report";
  ASSERT_TRUE(ranges.ok()) << ranges.error().chain();
  EXPECT_EQ(ranges->count("a.txt"), 1u) << "the superproject's change is still seen";

  // The initial sync's fetch and unshallow.
  auto repo = Git2Repository::open(root());
  ASSERT_TRUE(repo.ok()) << repo.error().chain();
  ASSERT_TRUE(repo->is_shallow());
  auto fetched = repo->fetch_all();
  EXPECT_EQ(ran(), std::vector<std::string>{}) << "fetch";
  EXPECT_TRUE(fetched.ok()) << fetched.error().chain();
  auto unshallowed = repo->unshallow();
  EXPECT_EQ(ran(), std::vector<std::string>{}) << "unshallow";
  EXPECT_TRUE(unshallowed.ok()) << unshallowed.error().chain();
  ASSERT_FALSE(repo->is_shallow());

  // The history read for inference, over the commit that moved the submodule.
  quorrel::services::inference::history::CommitExtractor history(root(), false);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"log", "-p", "-3"},
        {"diff", csha_ + "^.." + csha_, "--stat=200", "-p"},
        {"show", csha_}}) {
    auto shown = history.run_git(args);
    EXPECT_EQ(ran(), std::vector<std::string>{}) << args.front();
    EXPECT_TRUE(shown.ok()) << shown.error().chain();
  }

  // The intent's commit.
  auto committed = quorrel::services::intents::completion::commit_listed_paths(root_text, {"a.txt"}, "m");
  EXPECT_EQ(ran(), std::vector<std::string>{}) << "commit";
  ASSERT_TRUE(committed.ok()) << committed.error().chain();
  EXPECT_EQ(work_->git("show", "--format=", "--name-only", "HEAD"), "a.txt");
}

}  // namespace
