// The diff archive as the running application sends it: an editor opens a changed repository,
// the initial sync uploads the graph and then the diffs to the fake cloud, and the archive that
// arrives is read back whole, every entry decrypted and compared with git's own sections.
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/env.hpp"
#include "kit/eventually.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"
#include "kit/zip_read.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "running_app.hpp"
#include "tovik/socket_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorrel::services::diff::DiffService;
using quorrel::services::storage::encryption::EncryptionService;

std::string repeated_lines(int count, const std::function<std::string(int)>& line) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line(i) + "\n";
  return text;
}

struct UploadCase {
  const char* name;
  // The entry whose packed bytes, 0.5 to 1 MiB of them, follow shorter ones: its file path, or
  // the manifest's name.
  std::string large;
  // Writes the committed files, then (after the commit) the changes.
  std::function<void(kit::GitRepo&)> base;
  std::function<void(kit::GitRepo&)> change;
};

std::vector<UploadCase> upload_cases() {
  const auto lock_file = [](int version) {
    return repeated_lines(4200, [&](int i) {
      return "      \"resolved\": \"https://registry.npmjs.org/package-" + std::to_string(i) + "/-/package-" +
             std::to_string(i) + "-" + std::to_string(version) + ".0.tgz\",";
    });
  };
  const auto many = [](kit::GitRepo& repo, int version) {
    for (int i = 0; i < 8200; ++i) repo.write("src/f" + std::to_string(i) + ".txt", "line " + std::to_string(version) + "\n");
  };
  return {
      // A section of 0.5 to 1 MiB packed after a short one.
      {"a one-line change beside a regenerated lock file", "package-lock.json",
       [=](kit::GitRepo& repo) {
         repo.write("a.txt", "one\ntwo\n");
         repo.write("package-lock.json", lock_file(1));
       },
       [=](kit::GitRepo& repo) {
         repo.write("a.txt", "one\nthree\n");
         repo.write("package-lock.json", lock_file(2));
       }},
      // A manifest that packs to 0.5 to 1 MiB, after so many short entries that they fill
      // little of the writer's last 1 MiB.
      {"8,200 changed files", "manifest.json", [=](kit::GitRepo& repo) { many(repo, 1); }, [=](kit::GitRepo& repo) { many(repo, 2); }},
  };
}

// One case from the editor's request to the archive read back; a failure ends this case only.
// A home, a cloud answering every call with {}, and a repository for one started application.
struct AppWorld {
  kit::TempHome home;
  kit::ScopedEnv env;
  kit::FakeHttpServer cloud;
  kit::GitRepo repo;
  AppWorld() {
    cloud.set_default(200, "{}");
    env.set("VELK_API_URL", cloud.url() + "/v2");
    // The repository lies under the system's temporary folder, whose files are not taken for
    // projects: the application's temporary folder is one inside the home.
    fs::create_directories(home.path() / "tmp");
    env.set("TMPDIR", (home.path() / "tmp").string());
    repo.write("README.md", "# app\n");
  }
};

void upload_and_read_back(const UploadCase& c) {
  AppWorld world;
  auto& [home, env, cloud, repo] = world;
  c.base(repo);
  const std::string head = repo.commit("base");
  c.change(repo);
  cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, cloud_test::auth_reply("access-1", "refresh-1")));
  cloud.on("POST", "/v2/repos/graph", kit::Reply::json(200, {{"cSHA", {{"sha", head}}}}));

  app_test::RunningApp app(home.path());
  socket_test::Peer editor(support::paths::ostrel_socket_path());
  const std::string quv = editor.handshake("vscode");
  editor.send_json({{"domain", "auth"}, {"action", "login"}, {"quv", quv},
                    {"data", {{"email", "ana@example.com"}, {"password", "x"}}}});
  ASSERT_FALSE(editor.read_json().contains("err"));
  editor.send_json({{"domain", "code"}, {"action", "active-path"}, {"quv", quv},
                    {"data", {{"fpath", (repo.path() / "README.md").string()}, {"quv", quv}}}});
  ASSERT_TRUE(kit::eventually([&] { return !cloud.requests_for("POST", "/v2/repos/peers").empty(); }, 120s))
      << "no diff upload arrived: " << app.out() << app.err();
  const auto upload = cloud.requests_for("POST", "/v2/repos/peers").front();
  const kit::Part* zip = upload.part("zipFile");
  ASSERT_NE(zip, nullptr);

  const std::string diff = repo.git("diff", "-b", "-U0", "--no-color", "--diff-algorithm=patience", "--no-ext-diff",
                                    "--src-prefix=a/", "--dst-prefix=b/", "--end-of-options", head, "--");
  const auto sections = DiffService::split_diff_by_file(diff);
  const auto entries = kit::read_zip_whole(zip->content);
  ASSERT_EQ(entries.count("manifest.json"), 1u);
  const json manifest = json::parse(entries.at("manifest.json").content);
  ASSERT_EQ(manifest["files"].size(), sections.size());
  ASSERT_EQ(entries.size(), sections.size() + 1);
  const auto key = EncryptionService::derive_repository_key(head, "local");
  std::size_t same = 0;
  std::uint64_t large = c.large == "manifest.json" ? entries.at(c.large).packed : 0;
  for (const json& file : manifest["files"]) {
    const std::string path = file["filePath"];
    const auto entry = entries.find(file["encryptedFileName"].get<std::string>());
    ASSERT_NE(entry, entries.end()) << path;
    const json sealed{{"encryptedContent", entry->second.content}, {"iv", file["iv"]}, {"authTag", file["authTag"]}};
    if (path == c.large) large = entry->second.packed;
    auto plain = EncryptionService::decrypt_content_bytes(sealed.dump(), key);
    ASSERT_TRUE(plain.ok()) << path << ": " << plain.error().message();
    const auto section = sections.find(path);
    ASSERT_NE(section, sections.end()) << path;
    if (*plain == section->second) ++same;
  }
  EXPECT_EQ(same, sections.size());
  // What the case stands for still holds.
  EXPECT_GE(large, 512u * 1024) << c.large;
  EXPECT_LE(large, 1024u * 1024) << c.large;
}

TEST(UploadArchive, TheRunningApplicationSendsAnArchiveThatReadsBackWhole) {
  for (const UploadCase& c : upload_cases()) {
    SCOPED_TRACE(c.name);
    upload_and_read_back(c);
  }
}

// Under a file-size limit (ulimit -f) that the start fits in but an upload does not, the write
// that passes it fails with its error (git's diff, or the archive's own write): the upload is
// a failed one said with its cause, nothing of it reaches the cloud, and the application goes
// on and stops cleanly.
TEST(UploadArchive, AnUploadPastTheFileSizeLimitFailsWithItsCause) {
  struct Case {
    const char* name;
    std::function<void(kit::GitRepo&)> change;
    std::string cause;  // in the application's output
  };
  const std::vector<Case> cases = {
      // 6 MB of changed lines: git's diff passes the 2 MiB limit.
      {"git's diff",
       [](kit::GitRepo& repo) {
         std::mt19937_64 random(7);
         repo.write("data.txt", repeated_lines(100000, [&](int) {
                      return fmt::format("{:016x}{:016x}{:016x}", random(), random(), random());
                    }));
       },
       "File size limit exceeded"},
      // 8,200 one-line changes: a diff of about 1 MB, whose archive (an entry and a line of
      // the manifest for each) passes the limit.
      {"the archive",
       [](kit::GitRepo& repo) {
         for (int i = 0; i < 8200; ++i) repo.write("f" + std::to_string(i), "b\n");
       },
       "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppWorld world;
    auto& [home, env, cloud, repo] = world;
    repo.write("data.txt", "seed\n");
    for (int i = 0; i < 8200; ++i) repo.write("f" + std::to_string(i), "a\n");
    const std::string head = repo.commit("base");
    c.change(repo);
    cloud.on("POST", "/v2/auth/login", kit::Reply::json(200, cloud_test::auth_reply("access-1", "refresh-1")));
    cloud.on("POST", "/v2/repos/graph", kit::Reply::json(200, {{"cSHA", {{"sha", head}}}}));

    app_test::RunningApp app(home.path(), "app", 4096, {"--headless"}, "-f");  // 2 MiB
    ASSERT_TRUE(app.wait_ready()) << app.out() << app.err();
    socket_test::Peer editor(support::paths::ostrel_socket_path());
    const std::string quv = editor.handshake("vscode");
    editor.send_json({{"domain", "auth"}, {"action", "login"}, {"quv", quv},
                      {"data", {{"email", "ana@example.com"}, {"password", "x"}}}});
    ASSERT_FALSE(editor.read_json().contains("err"));
    editor.send_json({{"domain", "code"}, {"action", "active-path"}, {"quv", quv},
                      {"data", {{"fpath", (repo.path() / "README.md").string()}, {"quv", quv}}}});
    std::optional<int> ended;
    ASSERT_TRUE(kit::eventually(
        [&] {
          ended = app.wait_exit(0ms);
          return ended || app.out().find("Failed to send project diffs") != std::string::npos;
        },
        120s))
        << "no failed upload: " << app.out() << app.err();
    ASSERT_EQ(ended, std::nullopt) << "ended: " << app.err();
    const std::string out = app.out();
    const auto failed = out.find("Failed to send project diffs");
    ASSERT_NE(failed, std::string::npos) << out;
    const std::string line = out.substr(failed, out.find('\n', failed) - failed);
    EXPECT_NE(line.find(c.cause), std::string::npos) << line;
    EXPECT_TRUE(cloud.requests_for("POST", "/v2/repos/peers").empty());
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(60s), std::optional<int>(0)) << app.err();
    EXPECT_TRUE(cloud.requests_for("POST", "/v2/repos/peers").empty());
  }
}

}  // namespace
