// Tests of diff uploads: archive contents, throttling, hostile values, failures, agent id.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fake_http.hpp"
#include "kit/git_repo.hpp"
#include "kit/log_capture.hpp"
#include "kit/zip_read.hpp"
#include "quorrel/services/api/cloud_fixture.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/file_state/file_state.hpp"
#include "quorrel/services/git/git_service.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorrel::services::diff::Clock;
using quorrel::services::diff::DiffService;
using quorrel::services::diff::DiffServiceOptions;
using quorrel::services::diff::DiffUploadOutcome;
using quorrel::services::diff::DiffUploadRequest;
using quorrel::services::diff::DiffUploadSkipped;
using quorrel::services::diff::DiffUploadUploaded;
using quorrel::services::diff::FileHashes;
using quorrel::services::diff::LastFingerprint;
using quorrel::services::storage::encryption::EncryptionService;
namespace file_state = quorrel::services::file_state;

const std::string kOrigin = "github.com:team/app";
const std::string kPeers = "/v2/repos/peers";

// What one upload request carried, opened with the repository key.
struct Received {
  std::map<std::string, std::string> form;  // text parts
  std::set<std::string> part_names;
  std::string zip_filename;
  std::string zip_type;
  // Stays null when the archive has no manifest.json.
  json manifest;
  std::map<std::string, std::string> plain;  // file path -> decrypted section
  // The archive's entries by name as they were packed, the sections still encrypted.
  std::map<std::string, kit::ZipEntry> entries;
};

// Sorts the request's parts, reads the manifest and decrypts the entries it lists into plain. It
// checks on the way that entry names fit their paths and that the key opens them, so tests that
// call it need not.
Received open_upload(const kit::Request& request, const quorrel::services::storage::encryption::Key& key) {
  Received r;
  for (const auto& part : request.parts) {
    r.part_names.insert(part.name);
    if (part.name == "zipFile") {
      r.zip_filename = part.filename;
      r.zip_type = part.content_type;
      r.entries = kit::read_zip_whole(part.content);
    } else {
      r.form[part.name] = part.content;
    }
  }
  // Recorded as a failure without an exception; the caller goes on with a null manifest and an
  // empty plain.
  if (r.entries.count("manifest.json") == 0) {
    ADD_FAILURE() << "no manifest";
    return r;
  }
  r.manifest = json::parse(r.entries.at("manifest.json").content);
  for (const auto& file : r.manifest["files"]) {
    // A file marked unchanged has no entry in the archive, and so no entry name, iv or tag to
    // read.
    if (file.contains("unchanged")) continue;
    const std::string name = file["encryptedFileName"];
    // The name is the SHA-256 of the path as the manifest spells it, so it is 64 hex digits and
    // ".enc" whatever characters the path holds.
    EXPECT_EQ(name, support::crypto::sha256_hex(file["filePath"].get<std::string>()) + ".enc");
    // Decryption takes one JSON text. The upload keeps its pieces apart, the ciphertext in the
    // entry and the iv and tag in the manifest, so they are joined here.
    const json sealed{{"encryptedContent", r.entries.at(name).content},
                      {"iv", file["iv"]},
                      {"authTag", file["authTag"]}};
    // The result is taken as bytes, since a section can hold text that is not UTF-8.
    auto plain = EncryptionService::decrypt_content_bytes(sealed.dump(), key);
    EXPECT_TRUE(plain.ok()) << plain.error().message();
    if (plain.ok()) r.plain[file["filePath"]] = *plain;
  }
  return r;
}

// Every file below the folder, as relative paths.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception, so tests can
  // call this whether or not the work folder was ever made.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  return out;
}

// A signed-in client, a repository with one commit and a fake cloud that accepts what it is sent.
// A test changes the tree, sends a request() and reads what arrived through uploads() and
// open_upload().
class DiffUploadTest : public cloud_test::CloudTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the cloud, the api and sign_in used below come from it.
    CloudTest::SetUp();
    sign_in();
    // Among the five names are one that is not ASCII and one holding " b/", the text that also
    // separates the two names in a diff header.
    repo.write("a.txt", "one\ntwo\nthree\n");
    repo.write("caf\xC3\xA9.txt", "alpha\n");
    repo.write("x b/y.txt", "first\n");
    repo.write("gone.txt", "bye\n");
    repo.write("same.txt", "unchanged\n");
    csha = repo.commit("base");
    // The root commit equals csha here. Tests that commit again move csha but not this, so the key
    // made from it keeps opening their uploads.
    initial = repo.git("rev-list", "--max-parents=0", "HEAD");
    key = EncryptionService::derive_repository_key(initial, kOrigin);
    // The fake cloud accepts every file the manifest lists.
    cloud.on("POST", kPeers, [](const kit::Request& req) {
      // The reply repeats the paths as the manifest spells them, files marked unchanged included.
      // A request without an archive gets an empty list.
      json accepted = json::array();
      if (const kit::Part* zip = req.part("zipFile")) {
        auto entries = kit::read_zip_whole(zip->content);
        if (entries.count("manifest.json")) {
          const json manifest = json::parse(entries["manifest.json"].content);
          for (const auto& f : manifest["files"]) accepted.push_back(f["filePath"]);
        }
      }
      return kit::Reply::json(200, {{"acceptedFiles", accepted}, {"ok", true}});
    });
    git = std::make_shared<quorrel::services::git::GitService>(5000);
    DiffServiceOptions options;
    // The service reads the fixture's clock, so tests get past the throttle by adding to now
    // instead of waiting.
    options.now = [this] { return now; };
    // The 30 seconds are the throttle between unforced uploads; tests step 31 seconds to pass it.
    diff = std::make_shared<DiffService>(git, api, support::paths::work_dir(), std::chrono::seconds(30), options);
  }

  // Changes four of the five files: a replaced and an appended line, an appended line, a replaced
  // line and a deletion. same.txt is left alone to show that it is not uploaded.
  void edit_tree() {
    repo.write("a.txt", "one\nTWO\nthree\nfour\n");
    repo.write("caf\xC3\xA9.txt", "alpha\nbeta\n");
    repo.write("x b/y.txt", "second\n");
    repo.remove("gone.txt");
  }

  // Copies csha and initial as they stand, so a test that commits again must set csha before it
  // calls this. No last upload time, hash or fingerprint is set, so a run cannot be skipped on
  // their account.
  DiffUploadRequest request(bool force = false) const {
    DiffUploadRequest r;
    r.root = repo.path().string();
    r.origin = kOrigin;
    r.csha = csha;
    r.initial_commit = initial;
    r.client_id = "0";
    r.force = force;
    return r;
  }

  // The section of one file as git prints it on its own.
  std::string git_section(const std::string& path) const {
    // The flags must give what the upload's own diff prints; with context lines, for instance, the
    // sections would never compare equal.
    return repo.git("diff", "-b", "-U0", "--no-color", "--diff-algorithm=patience", csha, "--", path);
  }

  // Tests take back() for the newest, and compare sizes where a loop uploads more than once.
  std::vector<kit::Request> uploads() const { return cloud.requests_for("POST", kPeers); }

  kit::GitRepo repo;
  // Diffs are made against csha; initial goes into the key.
  std::string csha, initial;
  quorrel::services::storage::encryption::Key key{};
  // Starts at the real time and then moves by what a test adds to it.
  Clock::time_point now = Clock::now();
  std::shared_ptr<quorrel::services::git::GitService> git;
  std::shared_ptr<DiffService> diff;
};

TEST_F(DiffUploadTest, ArchiveHoldsExactlyThePerFileDiffsOfTheWorkingTree) {
  edit_tree();
  auto outcome = diff->send_project_diffs(request());
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  // get_if gives null for a skipped run, so the next line fails the test where std::get would
  // throw.
  const auto* uploaded = std::get_if<DiffUploadUploaded>(&*outcome);
  ASSERT_NE(uploaded, nullptr);

  ASSERT_EQ(uploads().size(), 1u);
  const Received r = open_upload(uploads()[0], key);
  // There is no "aid" part, because this request names no agent.
  EXPECT_EQ(r.part_names, (std::set<std::string>{"origin", "sha", "zipFile"}));
  EXPECT_EQ(r.form.at("origin"), kOrigin);
  EXPECT_EQ(r.form.at("sha"), csha);
  EXPECT_EQ(r.zip_filename, "diffs.zip");
  EXPECT_EQ(r.zip_type, "application/zip");
  EXPECT_EQ(uploads()[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(r.manifest["version"], 2);

  // same.txt is left out on purpose.
  const std::vector<std::string> changed = {"a.txt", "caf\xC3\xA9.txt", "gone.txt", "x b/y.txt"};
  std::map<std::string, std::string> expected;
  for (const auto& path : changed) expected[path] = git_section(path);
  // Comparing whole maps shows both that no other file was sent and that decryption gives back
  // git's text byte for byte.
  EXPECT_EQ(r.plain, expected);
  // One more than the changed files, for manifest.json.
  EXPECT_EQ(r.entries.size(), changed.size() + 1);
  for (const auto& [name, entry] : r.entries) {
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << name;
    // The upper 16 bits of a zip entry's external attributes hold its Unix mode; 0100644 is a
    // regular file that its owner can write and others can read.
    EXPECT_EQ(entry.attributes >> 16, 0100644u) << name;
  }
  for (const auto& file : r.manifest["files"]) {
    if (file["filePath"] == "a.txt") {
      EXPECT_EQ(file["lineNumbers"], json::parse("[[2,2],[3,3]]"));
    }
    if (file["filePath"] == "gone.txt") {
      // The deletion, "@@ -1 +0,0 @@", adds no line and still gets a range of one line at its old
      // place.
      EXPECT_EQ(file["lineNumbers"], json::parse("[[1,1]]"));
    }
    EXPECT_FALSE(file.contains("intentRanges"));
  }

  FileHashes hashes;
  // These are hashes of the plain sections, which end without a line feed, not of the ciphertext.
  for (const auto& [path, section] : expected) hashes[path] = DiffService::compute_diff_hash(section);
  EXPECT_EQ(uploaded->accepted_hashes, hashes);
  // The whole diff, unlike a section, is hashed with its final line feed.
  EXPECT_EQ(uploaded->diff_hash,
            DiffService::compute_diff_hash(
                repo.git("diff", "-b", "-U0", "--no-color", "--diff-algorithm=patience", csha) + "\n"));
  EXPECT_EQ(uploaded->fingerprint, *file_state::compute_workspace_fingerprint(repo.path()));

  // Nothing of the upload stays behind, not even a folder of the client's (every editor
  // connection has a client id of its own); with no intent history to clear, no file state is
  // written.
  EXPECT_TRUE(files_below(support::paths::work_dir()).empty());
  EXPECT_TRUE(fs::is_empty(support::paths::work_dir()));
  EXPECT_FALSE(fs::exists(*file_state::file_state_path("0", repo.path())));
}

TEST_F(DiffUploadTest, UnchangedWorkspaceOrDiffIsNotUploadedAgain) {
  edit_tree();
  auto first = diff->send_project_diffs(request());
  ASSERT_TRUE(first.ok()) << first.error().message();
  const auto uploaded = std::get<DiffUploadUploaded>(*first);
  // One second past the throttle, so a skip below comes from the fingerprint or the hash and not
  // from the time.
  now += std::chrono::seconds(31);

  DiffUploadRequest again = request();
  // 31 seconds before the moved clock is the moment of the first upload.
  again.last_upload_time = now - std::chrono::seconds(31);
  again.last_diff_hash = uploaded.diff_hash;
  // A fingerprint is remembered together with the cSHA of its upload, and the third run below
  // shows that it does not count for another one.
  again.last_fingerprint = LastFingerprint{*uploaded.fingerprint, csha};
  {
    // Captured in a block of its own, so the counts cover this one run.
    kit::LogCapture log;
    auto second = diff->send_project_diffs(again);
    ASSERT_TRUE(second.ok());
    // A skip hands the fingerprint back, so the caller can go on remembering it.
    EXPECT_EQ(std::get<DiffUploadSkipped>(*second).fingerprint, uploaded.fingerprint);
    EXPECT_EQ(log.count("DIFFS: Workspace unchanged"), 1u);
    EXPECT_EQ(log.count("DIFFS: Running command"), 0u);
  }

  // Another cSHA: the fingerprint no longer answers, git runs.
  DiffUploadRequest moved = again;
  // Just the remembered cSHA changes. The request's own still names a real commit, so git can make
  // the diff, and its equal hash then ends the run.
  moved.last_fingerprint->csha = std::string(40, 'f');
  auto third = diff->send_project_diffs(moved);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(std::get<DiffUploadSkipped>(*third).fingerprint, uploaded.fingerprint);  // same diff

  // Within the throttle nothing runs at all, unless forced.
  DiffUploadRequest soon = request();
  soon.last_upload_time = now - std::chrono::seconds(10);
  {
    kit::LogCapture log;
    auto throttled = diff->send_project_diffs(soon);
    ASSERT_TRUE(throttled.ok());
    // A throttled run does not look at the tree, so it has no fingerprint to give.
    EXPECT_FALSE(std::get<DiffUploadSkipped>(*throttled).fingerprint.has_value());
    EXPECT_EQ(log.matching("DIFFS: sendProjectDiffs throttled"),
              std::vector<std::string>{"DIFFS: sendProjectDiffs throttled (elapsed: 10s, threshold: 30s)"});
  }
  EXPECT_EQ(uploads().size(), 1u);

  soon.force = true;
  // Even when given the hash of the very diff it is about to make, a forced run with changes
  // uploads.
  soon.last_diff_hash = uploaded.diff_hash;
  auto forced = diff->send_project_diffs(soon);
  ASSERT_TRUE(forced.ok());
  EXPECT_TRUE(std::holds_alternative<DiffUploadUploaded>(*forced));
  EXPECT_EQ(uploads().size(), 2u);
}

// A forced upload goes ahead whatever the tree's fingerprint says, so it does not walk the
// tree for one; the next unforced run takes it (running git once more) and the one after that
// skips git again.
TEST_F(DiffUploadTest, AForcedUploadLeavesTheFingerprintToTheNextRun) {
  edit_tree();
  auto forced = diff->send_project_diffs(request(true));
  ASSERT_TRUE(forced.ok()) << forced.error().message();
  const auto uploaded = std::get<DiffUploadUploaded>(*forced);
  EXPECT_FALSE(uploaded.fingerprint.has_value());

  now += std::chrono::seconds(31);
  DiffUploadRequest next = request();
  next.last_upload_time = now - std::chrono::seconds(31);
  // With a hash but no fingerprint yet, git has to run; the equal hash then turns the run into a
  // skip that carries the new fingerprint.
  next.last_diff_hash = uploaded.diff_hash;
  auto second = diff->send_project_diffs(next);
  ASSERT_TRUE(second.ok()) << second.error().message();
  const auto taken = std::get<DiffUploadSkipped>(*second).fingerprint;
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, *file_state::compute_workspace_fingerprint(repo.path()));

  next.last_fingerprint = LastFingerprint{*taken, csha};
  // Starts after the second run, whose git command must not be counted.
  kit::LogCapture log;
  auto third = diff->send_project_diffs(next);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(log.count("DIFFS: Workspace unchanged"), 1u);
  EXPECT_EQ(log.count("DIFFS: Running command"), 0u);
  EXPECT_EQ(uploads().size(), 1u);
}

// Bytes that are not UTF-8 (a Latin-1 file) reach the archive as git wrote them.
TEST_F(DiffUploadTest, BytesThatAreNotUtf8ReachTheArchiveAsTheyAre) {
  repo.write("latin.txt", "caf\xE9\n");
  // csha moves to the new commit while the root commit stays, so the fixture's key still fits.
  csha = repo.commit("latin");
  repo.write("latin.txt", "caf\xE9s\n");
  auto outcome = diff->send_project_diffs(request(true));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  ASSERT_EQ(uploads().size(), 1u);
  const Received r = open_upload(uploads()[0], key);
  ASSERT_EQ(r.plain.count("latin.txt"), 1u);
  EXPECT_EQ(r.plain.at("latin.txt"), git_section("latin.txt"));
  // Looks for the byte E9 itself, in case both sides of the comparison above had been altered in
  // the same way.
  EXPECT_NE(r.plain.at("latin.txt").find("+caf\xE9s"), std::string::npos);
}

// git prints one header line, "diff --git a/u b/u b/u b/u", for a change of "u b/u" and for a
// rename of "u" to "u b/u b/u": each file reaches the manifest under its own name with its own
// section.
TEST_F(DiffUploadTest, ARenameAndAChangeUnderOneHeaderLineKeepTheirNames) {
  // The text moves without a change, so git pairs the removal and the addition as one rename.
  const std::string moved = "one\ntwo\nthree\nfour\nfive\n";
  repo.write("u", moved);
  repo.write("u b/u", "first\n");
  csha = repo.commit("names");
  repo.remove("u");
  repo.write("u b/u b/u", moved);
  // The new name has to be in the index to show in a diff against a commit. The edit after it is
  // to a tracked file, which shows without being staged.
  repo.git("add", "-A");
  repo.write("u b/u", "first\nsecond\n");

  auto outcome = diff->send_project_diffs(request(true));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  ASSERT_EQ(uploads().size(), 1u);
  const Received r = open_upload(uploads()[0], key);
  std::set<std::string> listed;
  for (const auto& file : r.manifest["files"]) listed.insert(file["filePath"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{"u b/u", "u b/u b/u"}));
  ASSERT_EQ(r.plain.count("u b/u"), 1u);
  EXPECT_EQ(r.plain.at("u b/u"), git_section("u b/u"));
  ASSERT_EQ(r.plain.count("u b/u b/u"), 1u);
  // Limited to one path, git does not see the source of the rename and prints an addition, so this
  // section cannot be compared with git_section. Its rename lines are looked for instead.
  EXPECT_NE(r.plain.at("u b/u b/u").find("\nrename from u\nrename to u b/u b/u"), std::string::npos);
}

// Two names that are not UTF-8 and differ in one byte stay two files, under names that the
// cloud and a teammate can read (git's quoted form), whether or not git quotes them itself.
TEST_F(DiffUploadTest, NamesThatAreNotUtf8StayApart) {
  repo.write("latin\xE9.txt", "acute\n");
  repo.write("latin\xE8.txt", "grave\n");
  csha = repo.commit("latin names");
  repo.write("latin\xE9.txt", "acute\nmore\n");
  repo.write("latin\xE8.txt", "grave\nother\n");
  // From the listed name to the name on disk: octal 351 and 350 are the bytes E9 and E8.
  const std::map<std::string, std::string> names = {{"\"latin\\351.txt\"", "latin\xE9.txt"},
                                                    {"\"latin\\350.txt\"", "latin\xE8.txt"}};
  for (const char* quote : {"true", "false"}) {
    SCOPED_TRACE(std::string("core.quotePath ") + quote);
    repo.git("config", "core.quotePath", quote);
    // The cloud keeps the uploads of both passes, so the count is taken relative to this one.
    const std::size_t before = uploads().size();
    auto outcome = diff->send_project_diffs(request(true));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    ASSERT_EQ(uploads().size(), before + 1);
    const Received r = open_upload(uploads().back(), key);
    std::map<std::string, std::string> expected;
    // Made inside the loop, because git's own header lines change with core.quotePath.
    for (const auto& [listed, name] : names) expected[listed] = git_section(name);
    EXPECT_EQ(r.plain, expected);
    // What the cloud echoes as accepted is what the next upload compares with.
    std::set<std::string> accepted;
    for (const auto& entry : std::get<DiffUploadUploaded>(*outcome).accepted_hashes) accepted.insert(entry.first);
    EXPECT_EQ(accepted, (std::set<std::string>{"\"latin\\350.txt\"", "\"latin\\351.txt\""}));
  }
}

// A diff long enough to be hashed beside the archive carries the hash of git's bytes, whatever
// their encoding. An unforced run on the same diff skips.
TEST_F(DiffUploadTest, LongDiffsCarryTheHashOfWhatWasSent) {
  for (const std::string tail : {"plain\n", "caf\xE9\n"}) {
    SCOPED_TRACE(support::text::debug_quote(tail));
    std::string before, after;
    // The old text has at least 300 KiB and the new one adds a tail to each line. With every line
    // changed the diff holds both versions, well over the size asserted below.
    for (int i = 0; before.size() < 300 * 1024; ++i) {
      before += "line " + std::to_string(i) + "\n";
      after += "line " + std::to_string(i) + " " + tail;
    }
    repo.write("long.txt", before);
    csha = repo.commit("long");
    repo.write("long.txt", after);

    auto forced = diff->send_project_diffs(request(true));
    ASSERT_TRUE(forced.ok()) << forced.error().message();
    const auto uploaded = std::get<DiffUploadUploaded>(*forced);
    const std::string git_text =
        repo.git("diff", "-b", "-U0", "--no-color", "--diff-algorithm=patience", csha) + "\n";
    // Guards the test itself: with a shorter diff it would pass without reaching the case it is
    // about.
    ASSERT_GT(git_text.size(), 256u * 1024);
    EXPECT_EQ(uploaded.diff_hash, DiffService::compute_diff_hash(git_text));

    now += std::chrono::seconds(31);
    DiffUploadRequest again = request();
    again.last_upload_time = now - std::chrono::seconds(31);
    // No fingerprint is given, so git runs and the hash alone decides.
    again.last_diff_hash = uploaded.diff_hash;
    kit::LogCapture log;
    auto second = diff->send_project_diffs(again);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_TRUE(std::holds_alternative<DiffUploadSkipped>(*second));
    // Tells this skip from those of the throttle and the fingerprint, which return the same type.
    EXPECT_EQ(log.count("DIFFS: Diff unchanged since last upload"), 1u);
  }
}

TEST_F(DiffUploadTest, CleanTreeWithNoChangesSentBeforeIsNotUploadedEvenWhenForced) {
  // The request carries no hash of an earlier upload, so there are no sent changes for the cloud
  // to drop.
  auto outcome = diff->send_project_diffs(request(true));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  // Unlike a forced run that uploads, a forced run that is skipped does return a fingerprint.
  EXPECT_TRUE(std::get<DiffUploadSkipped>(*outcome).fingerprint.has_value());
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(files_below(support::paths::work_dir()).empty());
}

// After a stash or a discarded experiment teammates must stop seeing the changes: the clean
// tree goes out once, in the same form as any upload, as an archive that lists no file.
TEST_F(DiffUploadTest, TreeBackAtTheCshaIsUploadedOnceAsNoChanges) {
  edit_tree();
  auto first = diff->send_project_diffs(request());
  ASSERT_TRUE(first.ok()) << first.error().message();
  const auto changes = std::get<DiffUploadUploaded>(*first);
  // Brings gone.txt back as well. edit_tree creates no new file, which checkout would have left
  // behind, so the tree equals the commit again.
  repo.git("checkout", "--", ".");
  now += std::chrono::seconds(31);

  DiffUploadRequest back = request();
  back.last_upload_time = now - std::chrono::seconds(31);
  back.last_diff_hash = changes.diff_hash;
  ASSERT_TRUE(changes.fingerprint.has_value());
  // This fingerprint belongs to the edited tree, so it does not stop the run on the restored one.
  back.last_fingerprint = LastFingerprint{*changes.fingerprint, csha};
  // Hashes of files accepted earlier are passed along, and still the manifest must not list those
  // files as unchanged.
  back.accepted_hashes = std::make_shared<const FileHashes>(changes.accepted_hashes);
  auto cleared = diff->send_project_diffs(back);
  ASSERT_TRUE(cleared.ok()) << cleared.error().message();
  const auto* clean = std::get_if<DiffUploadUploaded>(&*cleared);
  ASSERT_NE(clean, nullptr);
  EXPECT_EQ(clean->diff_hash, DiffService::compute_diff_hash(""));
  EXPECT_TRUE(clean->accepted_hashes.empty());
  ASSERT_EQ(uploads().size(), 2u);
  const Received r = open_upload(uploads()[1], key);
  EXPECT_EQ(r.part_names, (std::set<std::string>{"origin", "sha", "zipFile"}));
  EXPECT_EQ(r.form.at("sha"), csha);
  EXPECT_EQ(r.manifest, json::parse(R"({"files": [], "version": 2})"));
  // The one entry is manifest.json.
  EXPECT_EQ(r.entries.size(), 1u);
  EXPECT_TRUE(files_below(support::paths::work_dir()).empty());

  // Once is enough, forced or not.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    now += std::chrono::seconds(31);
    DiffUploadRequest again = request(force);
    // Past the throttle, so the unforced pass is skipped for its hash and not for the time.
    again.last_upload_time = now - std::chrono::seconds(31);
    again.last_diff_hash = clean->diff_hash;
    auto skipped = diff->send_project_diffs(again);
    ASSERT_TRUE(skipped.ok());
    EXPECT_TRUE(std::holds_alternative<DiffUploadSkipped>(*skipped));
  }
  EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(DiffUploadTest, AcceptedFilesAreListedUnchangedAndIntentLinesAreAttributed) {
  edit_tree();
  auto first = diff->send_project_diffs(request());
  ASSERT_TRUE(first.ok());
  const auto accepted = std::get<DiffUploadUploaded>(*first).accepted_hashes;

  // An intent wrote "beta" into the café file; "a.txt" changes again at once, well within the
  // git runner's cache time.
  file_state::FileState state;
  state.intent_history["caf\xC3\xA9.txt"].records = {file_state::IntentLineRecord{
      "intent-7", {2}, {support::crypto::sha256_hex("beta")}, 1}};
  ASSERT_TRUE(file_state::save_file_state("0", repo.path(), state).ok());
  repo.write("a.txt", "one\nTWO\nthree\nfour\nfive\n");

  DiffUploadRequest next = request();
  // The edit above gives a.txt a new hash, while the sections of the other three files still match
  // theirs.
  next.accepted_hashes = std::make_shared<const FileHashes>(accepted);
  auto second = diff->send_project_diffs(next);
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_EQ(uploads().size(), 2u);
  const Received r = open_upload(uploads()[1], key);
  std::map<std::string, json> by_path;
  for (const auto& f : r.manifest["files"]) by_path[f["filePath"]] = f;
  EXPECT_EQ(by_path.size(), 4u);
  // A file accepted before with the same section is listed by its path and the mark alone.
  EXPECT_EQ(by_path["gone.txt"], json({{"filePath", "gone.txt"}, {"unchanged", true}}));
  EXPECT_EQ(by_path["x b/y.txt"], json({{"filePath", "x b/y.txt"}, {"unchanged", true}}));
  // This file's section equals the accepted one too, yet it is sent again, because it has an
  // intent record to carry.
  EXPECT_EQ(by_path["caf\xC3\xA9.txt"]["intentRanges"], json::parse(R"([{"intentId":"intent-7","lines":[2]}])"));
  EXPECT_FALSE(by_path["a.txt"].contains("unchanged"));
  EXPECT_EQ(r.plain.size(), 2u);
  // The two sections that were sent and the manifest; unchanged files have no entry.
  EXPECT_EQ(r.entries.size(), 3u);

  auto after = file_state::load_file_state("0", repo.path());
  ASSERT_TRUE(after.ok());
  // The upload empties the records but leaves the file's key in the history, or at() would throw.
  EXPECT_TRUE(after->intent_history.at("caf\xC3\xA9.txt").records.empty());
}

TEST_F(DiffUploadTest, HostileValuesAreRefusedBeforeAnythingIsWritten) {
  edit_tree();
  struct Case {
    std::string csha;
    std::string client_id;
    std::string error;
  };
  // Each row pairs one bad value with a well-formed one, so the message tells which check refused
  // it. git would take "--output=x" as an order to write a file x, and a client id with ".." would
  // lead out of the work folder.
  const Case cases[] = {
      {"--output=x", "0", "Invalid cSHA: "},
      {"HEAD", "0", "Invalid cSHA: "},
      {std::string(40, 'a'), "../x", "Invalid client id: "},
      {std::string(40, 'a'), "a/../../x", "Invalid client id: "},
      {std::string(40, 'a'), "", "Invalid client id: "},
  };
  for (const auto& c : cases) {
    DiffUploadRequest r = request(true);
    r.csha = c.csha;
    r.client_id = c.client_id;
    auto outcome = diff->send_project_diffs(r);
    ASSERT_FALSE(outcome.ok()) << c.csha << " " << c.client_id;
    // rfind with position 0 asks whether the message starts with the text.
    EXPECT_EQ(outcome.error().message().rfind(c.error, 0), 0u) << outcome.error().message();
  }
  // A file x would turn up here or in one of the next two places if git had followed "--output=x"
  // or a path had been joined with "../x".
  EXPECT_FALSE(fs::exists(repo.path() / "x"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  EXPECT_FALSE(fs::exists(support::paths::work_dir().parent_path() / "x"));
  EXPECT_FALSE(fs::exists(support::paths::work_dir()));
  EXPECT_TRUE(uploads().empty());
}

TEST_F(DiffUploadTest, FailuresBeforeTheUpload) {
  edit_tree();
  DiffUploadRequest no_commit = request(true);
  no_commit.initial_commit = "";
  auto outcome = diff->send_project_diffs(no_commit);
  ASSERT_FALSE(outcome.ok());
  // The key is derived from the initial commit, so a run without one cannot encrypt and ends
  // before the work folder is made.
  EXPECT_EQ(outcome.error().message(), "Initial commit required for zero-knowledge encryption");
  EXPECT_FALSE(fs::exists(support::paths::work_dir()));

  DiffUploadRequest unknown = request(true);
  // Well formed, so it passes the cSHA check, but it names no commit and git itself fails.
  unknown.csha = std::string(40, '0');
  outcome = diff->send_project_diffs(unknown);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message().rfind("git diff failed: ", 0), 0u) << outcome.error().message();
  EXPECT_TRUE(uploads().empty());
}

// The folder's remote changed while its diff was made: it holds another repository now, and
// the diff does not leave under the identity it no longer has, nor is it kept.
TEST_F(DiffUploadTest, OriginChangedWhileTheDiffWasMadeIsNotSent) {
  edit_tree();
  repo.git("remote", "add", "origin", "https://github.com/team/app.git");
  // Looked up before the fake git exists; afterwards the search could find the fake one, and the
  // script would call itself without end.
  const auto real_git = support::process::which("git");
  ASSERT_TRUE(real_git.has_value());
  // Put in single quotes for the shell, in case the path holds spaces.
  const std::string real = "'" + real_git->string() + "'";
  kit::FakeBin bin;
  // The upload's diff alone moves the remote, as a user running git meanwhile would.
  bin.add("git", "case \" $* \" in *\" -U0 \"*) " + real +
                     " remote set-url origin https://github.com/someone/else.git ;; esac\nexec " + real +
                     " \"$@\"\n");
  auto outcome = diff->send_project_diffs(request(true));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(),
            "The repository's origin changed while its diff was made (now github.com:someone/else, not "
            "github.com:team/app): not uploaded");
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(files_below(support::paths::work_dir()).empty());

  // Unchanged, the same upload goes out.
  ASSERT_TRUE(diff->send_project_diffs(request(true)).ok());
  // The remote still names the other repository, and the fake git sets the same URL again, so
  // nothing changes during this run. A change during the run is what stops an upload, not a remote
  // that differs from the request's origin.
  EXPECT_EQ(uploads().size(), 1u);
}

// A failed upload keeps its archive, not the plain diff, and leaves the file state alone. Every
// editor connection has a client id of its own: whichever made it, a project keeps one archive,
// the latest, and its next upload takes that away.
TEST_F(DiffUploadTest, FailedUploadKeepsOneArchivePerProjectUntilItsNextUpload) {
  edit_tree();
  // Takes the place of the accepting reply until another one is set below.
  cloud.on("POST", kPeers, kit::Reply(500, "boom"));
  std::vector<std::string> left;
  for (const std::string client : {"0", "vscode-7", "claude-code-5"}) {
    SCOPED_TRACE(client);
    DiffUploadRequest r = request();
    r.client_id = client;
    auto outcome = diff->send_project_diffs(r);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), "Failed to upload diffs zip: boom");
    left = files_below(support::paths::work_dir());
    // Still one file after the second and third client: the newer archive has taken the place of
    // the older.
    ASSERT_EQ(left.size(), 1u);
    // An empty parent path means that the file lies directly in the work folder, not in a folder
    // per client.
    EXPECT_EQ(fs::path(left[0]).parent_path(), fs::path());
    EXPECT_EQ(left[0].rfind("failed-", 0), 0u) << left[0];
    EXPECT_EQ(fs::path(left[0]).extension(), ".zip");
  }
  EXPECT_FALSE(fs::exists(*file_state::file_state_path("0", repo.path())));

  api->clear_auth();
  auto outcome = diff->send_project_diffs(request());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "Not authenticated");
  // A run that fails for want of a sign-in makes no archive of its own and leaves the kept one
  // alone.
  EXPECT_EQ(files_below(support::paths::work_dir()), left);

  // Another project's upload leaves it; this project's next one takes it away.
  kit::GitRepo other;
  other.write("b.txt", "1\n");
  // Origin and client id stay those of the first project, so these two alone cannot be what ties a
  // kept archive to its project.
  DiffUploadRequest theirs = request();
  theirs.root = other.path().string();
  theirs.csha = other.commit("b");
  // The other repository has a single commit, which is also its root.
  theirs.initial_commit = theirs.csha;
  other.write("b.txt", "2\n");
  // Needed again, because clear_auth above ended the session.
  sign_in();
  // The reply has no acceptedFiles, and the upload still counts as a success.
  cloud.on("POST", kPeers, kit::Reply::json(200, {{"ok", true}}));
  ASSERT_TRUE(diff->send_project_diffs(theirs).ok());
  EXPECT_EQ(files_below(support::paths::work_dir()), left);
  ASSERT_TRUE(diff->send_project_diffs(request()).ok());
  EXPECT_TRUE(files_below(support::paths::work_dir()).empty());
}

TEST_F(DiffUploadTest, AgentIdIsSentWithTheArchive) {
  edit_tree();
  DiffUploadRequest r = request();
  r.agent_id = "agent-1";
  ASSERT_TRUE(diff->send_project_diffs(r).ok());
  const Received received = open_upload(uploads()[0], key);
  // The agent id adds one part to the usual three.
  EXPECT_EQ(received.part_names, (std::set<std::string>{"origin", "sha", "zipFile", "aid"}));
  EXPECT_EQ(received.form.at("aid"), "agent-1");
}

TEST_F(DiffUploadTest, UploadsOfOneClientRunningAtOnceKeepTheirOwnArchives) {
  edit_tree();
  kit::GitRepo other;
  other.write("b.txt", "1\n");
  const std::string other_csha = other.commit("b");
  other.write("b.txt", "2\n");
  const std::string other_origin = "github.com:team/other";
  // Root commit and origin both differ from the fixture's, so this repository has a key of its
  // own.
  const auto other_key = EncryptionService::derive_repository_key(
      other.git("rev-list", "--max-parents=0", "HEAD"), other_origin);

  DiffUploadRequest mine = request(true);
  // Both requests carry the client id "0", so files named after the client alone would collide
  // when the two runs overlap.
  DiffUploadRequest theirs = request(true);
  theirs.root = other.path().string();
  theirs.origin = other_origin;
  theirs.csha = other_csha;
  theirs.initial_commit = other.git("rev-list", "--max-parents=0", "HEAD");
  for (int round = 0; round < 3; ++round) {
    std::thread t([&] { EXPECT_TRUE(diff->send_project_diffs(theirs).ok()); });
    // EXPECT and not ASSERT: returning before join() would destroy a running thread, which ends
    // the process.
    EXPECT_TRUE(diff->send_project_diffs(mine).ok());
    t.join();
  }
  ASSERT_EQ(uploads().size(), 6u);
  for (const auto& req : uploads()) {
    // The two runs can arrive in either order, so the origin tells whose key opens a request. A
    // mixed-up archive would fail to decrypt.
    const bool is_other = req.part("origin")->content == other_origin;
    const Received r = open_upload(req, is_other ? other_key : key);
    EXPECT_EQ(r.plain.size(), is_other ? 1u : 4u);
    if (is_other) {
      EXPECT_EQ(r.plain.count("b.txt"), 1u);
    }
  }
}

// Another process changing the archive once it is written and checked, as its bytes are about
// to leave: the bytes are checked as they are sent, so a change anywhere in what is sent ends
// the upload unaccepted, and bytes past the written end are simply not sent.
TEST_F(DiffUploadTest, OnlyTheArchiveAsWrittenLeaves) {
  // The offset of a byte in the middle of the first entry's data.
  const auto first_entry_middle = [](std::fstream& file) -> std::uint64_t {
    // A zip entry starts with 30 fixed bytes, then come its name, its extra field and its data.
    // The two lengths are at 26 and 28 and the packed size at 18. A name of 68 bytes, no extra
    // field and 200 packed bytes give 30 + 68 + 0 + 100 = 198.
    std::string header(30, '\0');
    file.read(header.data(), 30);
    // Zip numbers are little-endian, so the loop starts at the highest byte: 2C 01 gives 1, then 1
    // * 256 + 44 = 300. The cast keeps bytes above 7F from turning negative.
    const auto field = [&](std::size_t at, int n) {
      std::uint64_t v = 0;
      for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(header[at + static_cast<std::size_t>(i)]);
      return v;
    };
    return 30 + field(26, 2) + field(28, 2) + field(18, 4) / 2;
  };
  // XOR with a value that is not zero is sure to change the byte. A stream needs a seek between
  // reading and writing, and the flush hands the byte to the file before the upload reads it.
  const auto flip = [](std::fstream& file, std::uint64_t at) {
    char byte = 0;
    file.seekg(static_cast<std::streamoff>(at));
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x5a);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(&byte, 1).flush();
  };
  // change gets the archive's path, and sent tells whether the upload must still succeed
  // afterwards.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"a byte inside an entry's data",
       [&](const fs::path& archive) {
         // Opening for both in and out keeps the file's content, where out alone would empty it.
         std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
         flip(file, first_entry_middle(file));
       },
       false},
      {"the archive's last byte",
       [&](const fs::path& archive) {
         std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
         // This byte belongs to the zip's end record, so a check of the entries' data alone would
         // miss it.
         flip(file, fs::file_size(archive) - 1);
       },
       false},
      {"the archive cut short",
       [](const fs::path& archive) { fs::resize_file(archive, fs::file_size(archive) - 1); }, false},
      {"bytes added past its end",
       [](const fs::path& archive) { std::ofstream(archive, std::ios::binary | std::ios::app) << "trailing"; }, true},
  };
  edit_tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = uploads().size();
    bool changed = false;
    DiffServiceOptions options;
    options.now = [this] { return now; };
    // The service calls this with the finished archive just before it sends it.
    options.before_send = [&](const fs::path& archive) {
      // An ASSERT inside a lambda leaves just the lambda. changed then stays false, and the check
      // after the run stops the test.
      ASSERT_GT(fs::file_size(archive), 30u);
      c.change(archive);
      changed = true;
    };
    DiffService tampered(git, api, support::paths::work_dir(), std::chrono::seconds(30), options);
    auto outcome = tampered.send_project_diffs(request(true));
    ASSERT_TRUE(changed);
    if (!c.sent) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message(), "The archive changed after it was written: not uploaded");
      // Not even a partial request is recorded by the cloud.
      EXPECT_EQ(uploads().size(), before);
      continue;
    }
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    ASSERT_EQ(uploads().size(), before + 1);
    // Four sections decrypt, so the archive arrived whole without the added bytes.
    EXPECT_EQ(open_upload(uploads().back(), key).plain.size(), 4u);
  }
}

// ---- the registry's road -------------------------------------------------------------------

// Another process writing into the archive between its check and its upload: none of it
// reaches the cloud, and the project remembers nothing of that run, so the next one sends the
// archive whole rather than skipping it as unchanged.
TEST_F(DiffUploadTest, AnArchiveChangedAfterItsCheckIsNotSent) {
  using quorrel::services::repo::Project;
  using quorrel::services::repo::RepoService;
  edit_tree();
  // The hook holds this by reference, so one service can run first with the change and then
  // without it.
  bool tamper = true;
  DiffServiceOptions options;
  options.now = [this] { return now; };
  options.before_send = [&](const fs::path& archive) {
    if (!tamper) return;
    // Finds and changes the byte as in the test above: 30 plus name, extra field and half the
    // packed size.
    std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
    std::string header(30, '\0');
    ASSERT_TRUE(file.read(header.data(), 30));
    const auto field = [&](std::size_t at, int n) {
      std::uint64_t v = 0;
      for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(header[at + static_cast<std::size_t>(i)]);
      return v;
    };
    // A byte in the middle of the first entry's data.
    const std::uint64_t at = 30 + field(26, 2) + field(28, 2) + field(18, 4) / 2;
    char byte = 0;
    file.seekg(static_cast<std::streamoff>(at));
    ASSERT_TRUE(file.read(&byte, 1));
    byte = static_cast<char>(byte ^ 0x5a);
    file.seekp(static_cast<std::streamoff>(at));
    ASSERT_TRUE(file.write(&byte, 1).flush());
  };
  auto tampered = std::make_shared<DiffService>(git, api, support::paths::work_dir(), std::chrono::seconds(30), options);
  RepoService registry(git, tampered, nullptr, nullptr, api, std::chrono::seconds(60), std::chrono::seconds(30));
  Project project("p1", "app", repo.path(), kOrigin);
  registry.add_project_sync(project);
  // Has to come before the send, as a project without a cSHA uploads nothing.
  ASSERT_TRUE(registry.store_csha("p1", csha).ok());

  auto outcome = registry.send_project_diffs("p1", "sync-timer", false);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "The archive changed after it was written: not uploaded");
  EXPECT_TRUE(uploads().empty());
  // Had the hash been kept here, the next run could take the diff as already sent.
  EXPECT_FALSE(registry.get_project("p1")->last_diff_hash.has_value());

  tamper = false;
  // Neither the tree nor the fixture's clock has moved since the failed run.
  ASSERT_TRUE(registry.send_project_diffs("p1", "sync-timer", false).ok());
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(open_upload(uploads()[0], key).plain.size(), 4u);
}

TEST_F(DiffUploadTest, ProjectUploadRecordsTheOutcomeInTheProject) {
  using quorrel::services::repo::Project;
  using quorrel::services::repo::RepoService;
  edit_tree();
  RepoService registry(git, diff, nullptr, nullptr, api, std::chrono::seconds(60), std::chrono::seconds(30));
  Project project("p1", "app", repo.path(), kOrigin);
  registry.add_project_sync(project);

  // No cSHA yet: nothing to diff against.
  ASSERT_TRUE(registry.send_project_diffs("p1", "sse-listener", true).ok());
  EXPECT_TRUE(uploads().empty());

  auto refused = registry.store_csha("p1", "--output=x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("Invalid cSHA: ", 0), 0u);
  // The refused value is not stored, so the project still counts as having no cSHA.
  EXPECT_FALSE(registry.get_project("p1")->csha.has_value());

  ASSERT_TRUE(registry.store_csha("p1", csha).ok());
  ASSERT_TRUE(registry.send_project_diffs("p1", "sse-listener", true).ok());
  ASSERT_EQ(uploads().size(), 1u);
  const auto stored = *registry.get_project("p1");
  // The project was added without its initial commit; it is filled in by the time the upload is
  // done.
  EXPECT_EQ(stored.initial_commit, initial);
  ASSERT_TRUE(stored.last_diff_hash.has_value());
  EXPECT_EQ(stored.fingerprint_csha, csha);
  ASSERT_TRUE(stored.accepted_files.has_value());
  // The accepted hashes are stored with their cSHA, since they describe sections of a diff against
  // that commit.
  EXPECT_EQ(stored.accepted_files->first, csha);
  // The hashes sit behind a pointer, which is checked before the next line follows it.
  ASSERT_TRUE(stored.accepted_files->second);
  EXPECT_EQ(stored.accepted_files->second->size(), 4u);
  // Once the run has returned, no project is listed as uploading.
  EXPECT_TRUE(registry.uploads_in_progress()->ids.empty());

  // An unknown id is an error, unlike a known project without a cSHA, whose run succeeds and sends
  // nothing.
  auto missing = registry.send_project_diffs("nope", "sse-listener", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Project not found: nope");
}

}  // namespace
