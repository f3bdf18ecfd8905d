// Rebuilding a teammate's file from the diff the teammate's engine uploaded, and reading a
// file off another branch.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/log_capture.hpp"
#include "kit/zip_read.hpp"
#include "kit/temp_dir.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "support/fs.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorrel::services::diff::DiffService;
using quorrel::services::diff::DiffUploadRequest;
using quorrel::services::diff::PeerFile;
using quorrel::services::storage::encryption::EncryptionService;

const std::string kOrigin = "github.com:team/app";
const std::string kDiffFile = "/v2/repos/diff-file";
const std::string kBase = "fn a() {}\nfn b() {}\nfn c() {}\nfn d() {}\n";

std::string read(const fs::path& p) {
  auto r = support::fs::read_file(p);
  return r.ok() ? *r : std::string("<missing>");
}

// Every file below a folder with its bytes; "<none>" when the folder does not exist.
std::map<std::string, std::string> tree_of(const fs::path& dir, bool skip_git = false) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return {{"<none>", ""}};
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (skip_git && it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = read(it->path());
  }
  return out;
}

class PeerFileTest : public cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    // The same steps give the same commits: the teammate's clone and ours.
    for (kit::GitRepo* r : {&mine, &theirs}) {
      r->write("src/a.rs", kBase);
      r->write("src/gone.rs", "bye\n");
      r->write("README", "read me\n");
      sha = r->commit("base");
    }
    initial = mine.git("rev-list", "--max-parents=0", "HEAD");
    git = std::make_shared<quorrel::services::git::GitService>(5000);
    diff = std::make_shared<DiffService>(git, api, support::paths::work_dir(), std::chrono::seconds(30));
    cloud.on("POST", "/v2/repos/peers", kit::Reply::json(200, {{"ok", true}}));
  }

  // The teammate's engine uploads its working tree; returns what the cloud service would
  // hand out per file: the sealed content of each archive entry.
  std::map<std::string, std::string> teammate_upload() {
    DiffUploadRequest r;
    r.root = theirs.path().string();
    r.origin = kOrigin;
    r.csha = sha;
    r.initial_commit = initial;
    r.client_id = "teammate";
    r.force = true;
    auto sent = diff->send_project_diffs(r);
    EXPECT_TRUE(sent.ok()) << sent.error().message();
    auto uploads = cloud.requests_for("POST", "/v2/repos/peers");
    EXPECT_FALSE(uploads.empty());
    std::map<std::string, std::string> out;
    if (uploads.empty()) return out;
    auto entries = kit::read_zip_whole(uploads.back().part("zipFile")->content);
    const json manifest = json::parse(entries.at("manifest.json").content);
    for (const auto& f : manifest["files"]) {
      out[f["filePath"]] = json{{"encryptedContent", entries.at(f["encryptedFileName"]).content},
                                {"iv", f["iv"]},
                                {"authTag", f["authTag"]}}
                               .dump();
    }
    return out;
  }

  support::Result<PeerFile> rebuild(const std::string& file_path, const std::string& user = "peer1") {
    return diff->diff_with_peer(mine.path().string(), user, file_path, kOrigin, "diffs/u1/a.enc", sha, initial);
  }

  fs::path peers_dir() const { return support::paths::work_dir() / "e"; }

  kit::GitRepo mine;
  kit::GitRepo theirs;
  std::string sha, initial;
  std::shared_ptr<quorrel::services::git::GitService> git;
  std::shared_ptr<DiffService> diff;
};

TEST_F(PeerFileTest, TeammatesEncryptedDiffRebuildsTheirFileByteForByte) {
  const std::string edited = "fn a() {}\nfn b2() { call(); }\nfn c() {}\nfn d() {}\nfn e() {}\n";
  theirs.write("src/a.rs", edited);
  theirs.write("src/new.rs", "brand\nnew\n");
  theirs.git("add", "src/new.rs");
  theirs.remove("src/gone.rs");
  auto sealed = teammate_upload();
  ASSERT_EQ(sealed.size(), 3u);

  struct Case {
    std::string file;
    std::string want;
  };
  const Case cases[] = {{"src/a.rs", edited}, {"src/new.rs", "brand\nnew\n"}, {"src/gone.rs", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    cloud.on("GET", kDiffFile, kit::Reply(200, sealed.at(c.file)));
    kit::LogCapture logs;
    auto got = rebuild((mine.path() / c.file).string());
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(read(got->peer_file), c.want);
    EXPECT_EQ(got->peer_file, (peers_dir() / "peer1" / c.file).string());
    EXPECT_EQ(got->extract_dir, (peers_dir() / "peer1").string());
    EXPECT_EQ(got->fpath, (mine.path() / c.file).string());
    EXPECT_EQ(got->title, "QUV#" + fs::path(c.file).filename().string() + " \xE2\x86\x94 Peer changes");
    // Decrypted code stays out of the log.
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.find("b2()"), std::string::npos) << line;
      EXPECT_EQ(line.find("brand"), std::string::npos) << line;
    }
  }
  // The storage key travels encoded.
  const auto asked = cloud.requests_for("GET", kDiffFile).back();
  EXPECT_NE(asked.target.find("origin=github.com%3Ateam%2Fapp&fpath=diffs%2Fu1%2Fa.enc"), std::string::npos)
      << asked.target;
  // Our own clone is untouched.
  EXPECT_EQ(read(mine.path() / "src/a.rs"), kBase);
  // A backslash is a byte of the name: "src\\a.rs" is not src/a.rs, whose diff this is.
  cloud.on("GET", kDiffFile, kit::Reply(200, sealed.at("src/a.rs")));
  auto other = rebuild("src\\a.rs");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "Peer diff does not match the requested file src\\a.rs");
}

// The rebuilt file is the teammate's file byte for byte, whatever the kind of change: CRLF
// lines, a new CRLF file, a rename with or without an edit, a mode change, a symbolic link,
// lines in an encoding other than UTF-8.
TEST_F(PeerFileTest, EveryKindOfChangeRebuildsTheTeammatesBytes) {
  const std::string long_line(60, 'l');
  for (kit::GitRepo* r : {&mine, &theirs}) {
    r->write("a.bat", "one\r\ntwo\r\nthree\r\n");
    r->write("x.txt", "first " + long_line + "\nsecond " + long_line + "\nthird " + long_line + "\n");
    r->write("plain.txt", "kept as it is\n");
    r->write("run.sh", "echo hi\n");
    r->write("latin1.txt", "caf\xE9\nna\xEFve\nend\n");
    r->write("img.webp", std::string("RIFF\0\x01\x02\xff\xfeWEBP", 13));
    fs::create_symlink("target-one", r->path() / "link");
    sha = r->commit("more");
  }
  theirs.write("a.bat", "one\r\nTWO\r\nthree\r\n");
  theirs.write("b.bat", "x\r\ny\r\n");
  theirs.git("add", "b.bat");
  theirs.git("mv", "x.txt", "y.txt");
  theirs.write("y.txt", "first " + long_line + "\nSECOND " + long_line + "\nthird " + long_line + "\n");
  fs::create_directories(theirs.path() / "moved");
  theirs.git("mv", "plain.txt", "moved/plain.txt");
  fs::permissions(theirs.path() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::remove(theirs.path() / "link");
  fs::create_symlink("target-two", theirs.path() / "link");
  theirs.write("latin1.txt", "caf\xE9s\nna\xEFve\nend\n");
  auto sealed = teammate_upload();

  const char* files[] = {"a.bat", "b.bat", "y.txt", "moved/plain.txt", "run.sh", "link", "latin1.txt"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    ASSERT_EQ(sealed.count(file), 1u);
    const fs::path theirs_file = theirs.path() / file;
    const std::string want =
        fs::is_symlink(theirs_file) ? fs::read_symlink(theirs_file).string() : read(theirs_file);
    cloud.on("GET", kDiffFile, kit::Reply(200, sealed.at(file)));
    auto got = rebuild((mine.path() / file).string());
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(read(got->peer_file), want);
    EXPECT_FALSE(got->warning.has_value()) << *got->warning;
  }

  // git gives no content for a changed binary file: nothing is handed over as its version.
  theirs.write("img.webp", std::string("RIFF\0\x07\x08\xff\xfeWEBPxx", 15));
  sealed = teammate_upload();
  cloud.on("GET", kDiffFile, kit::Reply(200, sealed.at("img.webp")));
  auto binary = rebuild((mine.path() / "img.webp").string());
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().message(), "The teammate's version of img.webp cannot be rebuilt: it is a binary file");
  EXPECT_FALSE(fs::exists(peers_dir() / "peer1/img.webp"));
}

// The uploaded diff has no context lines and ignores changes of white space: a deletion's hunk
// is placed by the line before it, and a line added after a last line without a newline carries
// no sign of the newline that line needs. libgit2 1.5's apply refuses the first and runs the
// second into the line before it, which is why the rebuild keeps the patch program.
TEST_F(PeerFileTest, ZeroContextDeletionsAndLinesAfterAnUnendedLastLineRebuildExactly) {
  for (kit::GitRepo* r : {&mine, &theirs}) {
    r->write("lines.txt", "one\ntwo\nthree\nfour\nfive\n");
    r->write("tail.txt", "last");
    sha = r->commit("more");
  }
  theirs.write("lines.txt", "one\nthree\nfive\n");
  theirs.write("tail.txt", "last\nmore\n");
  auto sealed = teammate_upload();

  for (const char* file : {"lines.txt", "tail.txt"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(sealed.count(file), 1u);
    cloud.on("GET", kDiffFile, kit::Reply(200, sealed.at(file)));
    auto got = rebuild((mine.path() / file).string());
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(read(got->peer_file), read(theirs.path() / file));
    EXPECT_FALSE(got->warning.has_value()) << *got->warning;
  }
}

// A file whose own name reads as one of git's quoted names is listed in quotes once more, so
// that it never shares a listed name with a file whose name is not UTF-8; the editor still
// asks for it by its own name, and gets the teammates' changes of it and its rebuilt version.
TEST_F(PeerFileTest, ANameThatReadsAsAQuotedNameRebuilds) {
  const std::string name = "\"q r\"";
  const std::string listed = "\"\\\"q r\\\"\"";
  for (kit::GitRepo* r : {&mine, &theirs}) {
    r->write(name, "one\ntwo\n");
    sha = r->commit("a quoted name");
  }
  theirs.write(name, "one\nTWO\n");
  auto sealed = teammate_upload();
  ASSERT_EQ(sealed.count(listed), 1u);
  cloud.on("GET", "/v2/repos/workstate", kit::Reply::json(200, json::object()));
  ASSERT_TRUE(diff->download_workstate(kOrigin, name, "c-1").ok());
  EXPECT_EQ(cloud.requests_for("GET", "/v2/repos/workstate").back().param("fpath"), listed);
  cloud.on("GET", kDiffFile, kit::Reply(200, sealed.at(listed)));
  auto got = rebuild((mine.path() / name).string());
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(read(got->peer_file), "one\nTWO\n");
  EXPECT_EQ(got->peer_file, (peers_dir() / "peer1" / name).string());
}

TEST_F(PeerFileTest, PlainDiffIsPatchedWithoutAKeyAndPatchProblemsOnlyWarn) {
  const std::string plain = "diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n@@ -2 +2 @@\n-fn b() {}\n+fn B() {}\n";
  cloud.on("GET", kDiffFile, kit::Reply(200, plain, {{"Content-Type", "text/plain"}}));
  // No initial commit: a plain diff needs no key.
  auto got = diff->diff_with_peer(mine.path().string(), "peer1", "src/a.rs", kOrigin, "k", sha, "");
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(read(got->peer_file), "fn a() {}\nfn B() {}\nfn c() {}\nfn d() {}\n");
  EXPECT_FALSE(json(*got).contains("warning"));

  // A failing patch leaves the base version and the rebuild still answers.
  {
    kit::FakeBin bin;
    bin.add_fixed("patch", "", 1, "malformed patch");
    kit::LogCapture logs;
    auto partial = rebuild("src/a.rs");
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(read(peers_dir() / "peer1/src/a.rs"), kBase);
    EXPECT_EQ(json(*partial).value("warning", ""),
              "the teammate's change did not apply cleanly; the file may be incomplete");
    EXPECT_EQ(logs.count("DIFFS: Patch command had non-zero exit: malformed patch"), 1u);
    // The one target file is named; the diff's own names cannot redirect it.
    ASSERT_EQ(bin.calls("patch").size(), 1u);
    EXPECT_EQ(bin.calls("patch")[0].back(), "src/a.rs");
  }
  // No patch program at all.
  {
    kit::TempDir empty;
    kit::ScopedEnv env;
    env.set("PATH", empty.path().string());
    kit::LogCapture logs;
    auto unpatched = rebuild("src/a.rs");
    ASSERT_TRUE(unpatched.ok());
    EXPECT_EQ(read(peers_dir() / "peer1/src/a.rs"), kBase);
    EXPECT_TRUE(unpatched->warning.has_value());
    EXPECT_EQ(logs.count("DIFFS: Failed to apply patch: patch command not found. Please install patch utility."), 1u);
  }
}

// The application fetches only when a project is registered: a teammate's change is often
// based on a commit this clone has not fetched. That commit is fetched from the origin (by id,
// into no ref) and the file rebuilt on it; a commit the origin does not give is an error that
// names it, asked of the origin once, and never a file rebuilt on another base.
TEST_F(PeerFileTest, ABaseCommitThisCloneLacksIsFetchedOrNamedInAnError) {
  const std::string pushed_version = "fn a() {}\nfn pushed() {}\n";
  theirs.write("src/a.rs", pushed_version);
  sha = theirs.commit("pushed");
  kit::GitRepo origin = theirs.clone_bare();
  mine.add_remote("origin", origin.path().string());
  const std::string refs_before = mine.git("for-each-ref");
  // The teammate's live change on top of it: an added line, and a rename without an edit.
  theirs.write("src/a.rs", pushed_version + "fn live() {}\n");
  theirs.git("mv", "README", "READ.md");
  auto sealed = teammate_upload();

  for (const char* file : {"src/a.rs", "READ.md"}) {
    SCOPED_TRACE(file);
    cloud.on("GET", kDiffFile, kit::Reply(200, sealed.at(file)));
    auto got = rebuild((mine.path() / file).string());
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(read(got->peer_file), read(theirs.path() / file));
    EXPECT_FALSE(got->warning.has_value());
  }
  EXPECT_EQ(mine.git("cat-file", "-t", sha), "commit");
  EXPECT_EQ(mine.git("for-each-ref"), refs_before);
  EXPECT_FALSE(fs::exists(mine.path() / ".git/FETCH_HEAD"));

  // A commit the teammate never pushed.
  theirs.write("src/a.rs", "local only\n");
  sha = theirs.commit("not pushed");
  theirs.write("src/a.rs", "local only\nfn live() {}\n");
  sealed = teammate_upload();
  cloud.on("GET", kDiffFile, kit::Reply(200, sealed.at("src/a.rs")));
  const fs::path peer_file = peers_dir() / "peer1/src/a.rs";
  const std::string shown_before = read(peer_file);
  kit::LogCapture logs;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto got = rebuild((mine.path() / "src/a.rs").string());
    ASSERT_FALSE(got.ok()) << read(peer_file);
    const std::string want = "The teammate's change is based on commit " + sha +
                             ", which this clone does not have: fetching it failed: ";
    EXPECT_EQ(got.error().message().substr(0, want.size()), want) << got.error().message();
    EXPECT_EQ(read(peer_file), shown_before);
  }
  EXPECT_EQ(logs.count("DIFFS: Fetching commit " + sha + " from origin"), 1u);
}

TEST_F(PeerFileTest, HostileInputsAreRefusedAndNothingIsWritten) {
  const std::string other = "diff --git a/README b/README\n--- a/README\n+++ b/README\n@@ -1 +1 @@\n-read me\n+owned\n";
  const std::string two = "diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n@@ -1 +1 @@\n-fn a() {}\n+x\n" + other;
  const auto key = EncryptionService::derive_repository_key(initial, kOrigin);
  auto sealed_other = EncryptionService::encrypt_content(other, key);
  ASSERT_TRUE(sealed_other.ok());

  struct Case {
    const char* name;
    std::string file_path;
    std::string body;  // served as the diff
    std::string user = "peer1";
    std::string error;
  };
  const std::string root = mine.path().string();
  const Case cases[] = {
      {"plain diff of another file", "src/a.rs", other, "peer1", "Peer diff does not match the requested file src/a.rs"},
      {"encrypted diff of another file", "src/a.rs", *sealed_other, "peer1",
       "Peer diff does not match the requested file src/a.rs"},
      {"two files", "src/a.rs", two, "peer1", "Peer diff does not match the requested file src/a.rs"},
      {"climbing path", "src/../../x.rs", other, "peer1", "Invalid file path \"src/../../x.rs\": it must stay inside the repository"},
      {"climbing inside root", root + "/../x.rs", other, "peer1",
       "Invalid file path \"../x.rs\": it must stay inside the repository"},
      {"absolute elsewhere", "/etc/passwd", other, "peer1",
       "File \"/etc/passwd\" is not inside the repository \"" + root + "\""},
      {"root not a whole prefix", root + "x/a.rs", other, "peer1", "Failed to strip workspace prefix"},
      {"not a diff", "src/a.rs", "garbage", "peer1", "Failed to decrypt peer diff"},
      {"empty user", "src/a.rs", other, "", "Invalid peer user id: it is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.on("GET", kDiffFile, kit::Reply(200, c.body, {{"Content-Type", "text/plain"}}));
    auto got = rebuild(c.file_path, c.user);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(tree_of(support::paths::work_dir() / "e"), (std::map<std::string, std::string>{{"<none>", ""}}));
  }
  EXPECT_EQ(read(mine.path() / "README"), "read me\n");

  // A user id that is no safe folder name is hashed into one.
  cloud.on("GET", kDiffFile, kit::Reply(200, std::string("diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n@@ -1 +1 @@\n-fn a() {}\n+x\n"),
                                        {{"Content-Type", "text/plain"}}));
  auto hashed = rebuild("src/a.rs", "../../escape");
  ASSERT_TRUE(hashed.ok()) << hashed.error().chain();
  EXPECT_EQ(fs::path(hashed->extract_dir).parent_path(), peers_dir());
  EXPECT_EQ(fs::path(hashed->extract_dir).filename().string().substr(0, 2), "h-");
  EXPECT_EQ(hashed->user_id, "../../escape");
}

TEST_F(PeerFileTest, BranchComparisonReadsTheBlobAndLeavesTheRepositoryAlone) {
  mine.git("checkout", "-q", "-b", "feature/x");
  mine.write("src/a.rs", "branch version\n");
  mine.commit("on branch");
  mine.git("checkout", "-q", "main");
  mine.write("README", "local edit\n");  // uncommitted work in the tree
  mine.git("add", "README");

  const fs::path git_dir = mine.path() / ".git";
  const auto index_before = read(git_dir / "index");
  const auto head_before = read(git_dir / "HEAD");
  const auto tree_before = tree_of(mine.path(), true);

  const std::string full = (mine.path() / "src/a.rs").string();
  auto got = diff->diff_with_branch(mine.path().string(), "feature/x", full);
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(got->peer_file, (support::paths::work_dir() / "branch_diff/feature/x/src/a.rs").string());
  EXPECT_EQ(got->extract_dir, (support::paths::work_dir() / "branch_diff/feature/x").string());
  EXPECT_EQ(read(got->peer_file), "branch version\n");
  EXPECT_EQ(got->title, "a.rs \xE2\x86\x94 Branch changes");
  EXPECT_EQ(got->user_id, "feature/x");
  EXPECT_EQ(got->fpath, full);

  EXPECT_EQ(read(git_dir / "index"), index_before);
  EXPECT_EQ(read(git_dir / "HEAD"), head_before);
  EXPECT_EQ(tree_of(mine.path(), true), tree_before);

  struct Case {
    std::string branch;
    std::string path;
    std::string error;
  };
  const Case refused[] = {
      {"-x", full, "Invalid branch name \"-x\""},
      {"--output=/tmp/x", full, "Invalid branch name \"--output=/tmp/x\""},
      {"../../x", full, "Invalid branch name \"../../x\""},
      {"nope", full, "Branch not found: \"nope\""},
      {"main", (mine.path() / "src/../../x").string(), "Invalid file path \"src/../../x\": it must stay inside the repository"},
      {"main", "/etc/passwd", "Invalid file path \"/etc/passwd\": it must stay inside the repository"},
      {"main", (mine.path() / "src/none.rs").string(), "File src/none.rs not found on branch main"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.branch + " " + c.path);
    auto r = diff->diff_with_branch(mine.path().string(), c.branch, c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(tree_of(support::paths::work_dir() / "branch_diff"),
            (std::map<std::string, std::string>{{"feature/x/src/a.rs", "branch version\n"}}));
  EXPECT_EQ(read(git_dir / "index"), index_before);
}

}  // namespace
