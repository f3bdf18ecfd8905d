// Tests of the file state store, line hash index, ignored folders and workspace fingerprint.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/git_repo.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "quorrel/services/file_state/file_state.hpp"
#include "support/fs.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorrel::services::file_state;

// Checks that saved file state comes back unchanged, that malformed files and client ids are
// refused, and that a workspace fingerprint changes only for entries that count. The store tests
// share a fixture with a temporary home, and call save_file_state and load_file_state with a
// client id and a root; file_state_path tells them where to look at or replace the text on disk.
// The line hash index and the ignore rule are checked on plain values. The fingerprint tests build
// real folders or git repositories and compare the hashes taken before and after a change.
class FileStateTest : public kit::HomeTest {
 protected:
  // The tests do not create this folder, so loading and saving have to work from its path alone.
  fs::path root = home.path() / "work" / "app";
};

TEST_F(FileStateTest, MissingFileReadsEmptyAndSavingWritesThePrettyForm) {
  // No file yet is a success with an empty state, not an error, so a first run needs no set-up.
  auto loaded = load_file_state("0", root);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, FileState{});

  ASSERT_TRUE(save_file_state("0", root, *loaded).ok());
  auto path = file_state_path("0", root);
  ASSERT_TRUE(path.ok());
  // The client id becomes a folder name of its own, so the root can show only in the file name.
  EXPECT_EQ(path->parent_path(), home.path() / ".velk-code" / "0" / "s");
  // Compares exact bytes: two-space indent, this key order and no newline at the end.
  EXPECT_EQ(*support::fs::read_file(*path),
            "{\n  \"files\": {},\n  \"mtimes\": {},\n  \"intent_history\": {}\n}");
}

TEST_F(FileStateTest, RoundTripAndClearingKeepsTheFileKeys) {
  FileState state;
  state.files["src/a.rs"] = FileMeta{12, 1700000000000, "h"};
  // One millisecond more than the time in FileMeta, so a mix-up of the two maps would fail the
  // comparison.
  state.mtimes["src/a.rs"] = 1700000000001;
  state.intent_history["src/a.rs"].records = {
      IntentLineRecord{"i1", {3, 4}, {"x", "y"}, 5}, IntentLineRecord{"i2", {9}, {"y"}, 6}};
  ASSERT_TRUE(save_file_state("sync-timer", root, state).ok());

  auto loaded = load_file_state("sync-timer", root);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, state);
  const auto text = *support::fs::read_file(*file_state_path("sync-timer", root));
  // Looks at the raw text because a parsed nlohmann object sorts its keys and would hide the order
  // they were written in.
  EXPECT_LT(text.find("\"intent_id\""), text.find("\"lines\""));
  EXPECT_LT(text.find("\"line_content_hashes\""), text.find("\"timestamp\""));

  // Clearing empties the record lists but leaves the paths as keys. The second save and load shows
  // that a key with an empty list survives on disk.
  loaded->clear_all_intent_history();
  ASSERT_TRUE(save_file_state("sync-timer", root, *loaded).ok());
  auto cleared = load_file_state("sync-timer", root);
  ASSERT_TRUE(cleared.ok());
  ASSERT_EQ(cleared->intent_history.count("src/a.rs"), 1u);
  EXPECT_TRUE(cleared->intent_history.at("src/a.rs").records.empty());
  EXPECT_EQ(cleared->files, state.files);
}

TEST_F(FileStateTest, UnreadableFilesFailWithTheParserReason) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Where the parser words the rest itself, the expected text is just a prefix. The -1 fails
  // because a time may not be negative, the x because text follows the object, and the last case
  // because intent_id appears twice, which a plain parse would silently reduce to one.
  const Case cases[] = {
      {R"({"mtimes": {}})", "Failed to parse file state: missing field `files`"},
      {R"({"files": {"a": {"size": 1, "mtime_ms": 2}}})", "Failed to parse file state: missing field `hash`"},
      {R"({"files": {}, "mtimes": {"a": -1}})", "Failed to parse file state: "},
      {R"({"files": {}} x)", "Failed to parse file state: "},
      {R"({"files": {}, "intent_history": {"a": {"records": [{"intent_id": "i", "intent_id": "j",
          "lines": [], "line_content_hashes": [], "timestamp": 1}]}}})",
       "Failed to parse file state: duplicate field `intent_id`"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(support::fs::atomic_write(*file_state_path("0", root), c.text).ok());
    auto loaded = load_file_state("0", root);
    ASSERT_FALSE(loaded.ok()) << c.text;
    // rfind from position 0 can match only at the start, so this is a starts-with check.
    EXPECT_EQ(loaded.error().message().rfind(c.error, 0), 0u) << loaded.error().message();
  }
  // Only files is required: mtimes and intent_history may be absent, and an unknown key is
  // ignored.
  ASSERT_TRUE(support::fs::atomic_write(*file_state_path("0", root), R"({"files": {}, "other": 1})").ok());
  EXPECT_TRUE(load_file_state("0", root).ok());
}

TEST_F(FileStateTest, ClientIdsThatAreNoSingleNameAreRefused) {
  for (const char* bad : {"../x", "", ".", "..", "a/b", "x y"}) {
    auto loaded = load_file_state(bad, root);
    ASSERT_FALSE(loaded.ok()) << bad;
    EXPECT_EQ(loaded.error().message().rfind("Invalid client id: ", 0), 0u);
    EXPECT_FALSE(save_file_state(bad, root, FileState{}).ok());
  }
  // Two places where "../x" could have landed: .velk-code/../x is x in the home folder, and
  // dropping the dots would give .velk-code/x.
  EXPECT_FALSE(fs::exists(home.path() / "x"));
  EXPECT_FALSE(fs::exists(home.path() / ".velk-code" / "x"));
}

TEST_F(FileStateTest, TrailingSlashMakesAnotherFile) {
  // The root is taken as spelled, so callers must spell it the same way to reach the same state.
  EXPECT_NE(*file_state_path("0", "/w/app"), *file_state_path("0", "/w/app/"));
}

TEST(LineHashIndexTest, DistinctIntentsPerHash) {
  FileIntentHistory history;
  // i1 holds h1 twice but must be listed once for it. The intents follow record order: h1 gives
  // i1, i2 and h2 gives i1.
  history.records = {IntentLineRecord{"i1", {}, {"h1", "h2", "h1"}, 0},
                     IntentLineRecord{"i2", {}, {"h1"}, 0}};
  const auto index = history.get_intents_by_line_hash();
  EXPECT_EQ(index.at("h1"), (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(index.at("h2"), (std::vector<std::string>{"i1"}));
}

TEST(IgnoredTest, AnyComponentNamedLikeAnIgnoredFolder) {
  // Whole components are compared, with case, and the last one counts too: x/target matches, while
  // Build and builder.rs do not.
  EXPECT_TRUE(is_ignored("a/node_modules/b.js"));
  EXPECT_TRUE(is_ignored(".git/config"));
  EXPECT_TRUE(is_ignored("x/target"));
  EXPECT_FALSE(is_ignored("src/Build/a"));
  EXPECT_FALSE(is_ignored("src/builder.rs"));
}

// ---- workspace fingerprint ---------------------------------------------------------------

std::string fingerprint(const fs::path& root) {
  auto f = compute_workspace_fingerprint(root);
  // EXPECT rather than ASSERT, since ASSERT can return only from a void function. A failure is
  // recorded and the caller gets an empty string.
  EXPECT_TRUE(f.ok()) << f.error().message();
  return f.ok() ? *f : std::string();
}

void set_mtime(const fs::path& p, std::int64_t seconds) {
  // The first entry is the access time, the second the modification time. Whole seconds let a test
  // restore exactly the same time later.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(FingerprintTest, ReactsToContentTimesAndSizesOnly) {
  kit::GitRepo repo;
  repo.write("src/a.txt", "one");
  repo.commit("c");
  const fs::path root = repo.path();
  const std::string first = fingerprint(root);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(fingerprint(root), first);

  // Ignored folders at any depth, empty folders and links do not count.
  repo.write("node_modules/x/y.js", "1");
  repo.write("src/deep/target/out.o", "1");
  fs::create_directories(root / "empty");
  fs::create_symlink("src/a.txt", root / "link");
  // An ordinary new file must change the hash. Once it is removed the ignored folders, the empty
  // folder and the link are still there, so getting the first hash back proves that they add
  // nothing.
  repo.write("z.txt", "late");
  const std::string with_z = fingerprint(root);
  EXPECT_NE(with_z, first);
  fs::remove(root / "z.txt");
  EXPECT_EQ(fingerprint(root), first);

  set_mtime(root / "src/a.txt", 1600000000);
  const std::string touched = fingerprint(root);
  EXPECT_NE(touched, first);
  repo.write("src/a.txt", "two");  // same size, new time
  set_mtime(root / "src/a.txt", 1600000000);
  // "one" and "two" are both 3 bytes and the time is put back, so the hash stays: it rests on size
  // and time, not on the text. "three" has 5 bytes and changes it.
  EXPECT_EQ(fingerprint(root), touched);
  repo.write("src/a.txt", "three");
  set_mtime(root / "src/a.txt", 1600000000);
  EXPECT_NE(fingerprint(root), touched);
}

TEST(FingerprintTest, EmptyTreeIsTheHashOfNothing) {
  kit::TempDir dir;
  // This is the SHA-256 of zero bytes, so neither the root path nor a header goes into the hash. A
  // missing root is an error, not an empty tree.
  EXPECT_EQ(fingerprint(dir.path()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(compute_workspace_fingerprint(dir.path() / "missing").ok());
}

TEST(FingerprintTest, RepositoryInsideAFolderNamedLikeAnIgnoredOneIsWalked) {
  kit::TempDir dir;
  // Ignored names apply below the root only. If the root's own parents counted, both hashes would
  // cover nothing and be equal.
  kit::GitRepo repo = kit::GitRepo::init(dir.path() / "build" / "node_modules" / "app");
  repo.write("a.txt", "x");
  const std::string before = fingerprint(repo.path());
  repo.write("b.txt", "y");
  EXPECT_NE(fingerprint(repo.path()), before);
}

// A project may commit its build output or vendored code: an edit to a file git tracks counts
// wherever it lies, while untracked files in those folders still do not.
TEST(FingerprintTest, TrackedFilesInFoldersNamedLikeIgnoredOnesCount) {
  struct Case {
    const char* path;
    bool tracked;
  };
  const Case cases[] = {
      {".github/dist/footer.html", true}, {"vendor/lib/x.go", true}, {"build", true},
      {"src/target/keep.txt", true},      {"dist/bundle.js", false}, {"node_modules/m/i.js", false},
  };
  kit::GitRepo repo;
  repo.write("src/a.txt", "one");
  repo.write(".gitignore", "dist/\nnode_modules/\n");
  for (const auto& c : cases) repo.write(c.path, "first");
  for (const auto& c : cases) {
    // The .gitignore above also matches .github/dist, and git refuses to add an ignored path
    // without -f.
    if (c.tracked) repo.git("add", "-f", c.path);
  }
  repo.commit("base");
  // A subfolder of the working tree as the root sees the tracked files below it.
  const fs::path sub = repo.path() / "src";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = fingerprint(repo.path());
    const std::string sub_before = fingerprint(sub);
    repo.write(c.path, "second edit");
    EXPECT_EQ(fingerprint(repo.path()) != before, c.tracked);
    // Only src/target/keep.txt lies below sub, where its path is target/keep.txt, so the tracked
    // paths must be matched relative to the folder being hashed.
    EXPECT_EQ(fingerprint(sub) != sub_before, c.tracked && std::string_view(c.path).substr(0, 4) == "src/");
  }
  // A tracked file removed from the tree changes it too.
  const std::string before = fingerprint(repo.path());
  fs::remove(repo.path() / "vendor/lib/x.go");
  EXPECT_NE(fingerprint(repo.path()), before);
}

// Builds a chain of folders whose full path is longer than the system allows, so that the
// entries at its end cannot be read through their path (root reads everything else).
class LongPath {
 public:
  explicit LongPath(const fs::path& base) : base_(base) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    // 25 names of 200 characters make over 5000, beyond Linux's limit of 4096 for a path. Each
    // level is made relative to its parent's descriptor, so no call here passes the long path.
    const std::string name(200, 'd');
    for (int i = 0; i < 25; ++i) {
      ::mkdirat(fd, name.c_str(), 0700);
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    const int file = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0600);
    ::close(file);
    ::close(fd);
  }
  ~LongPath() { remove_chain(::open(base_.c_str(), O_RDONLY | O_DIRECTORY), 0); }

 private:
  // Works from the deepest folder up, as a folder must be empty to be removed. It closes the
  // descriptor it is given. Depth 25 holds deep.txt, and depth 0 is the base, which stays.
  static void remove_chain(int fd, int depth) {
    const std::string name(200, 'd');
    if (depth == 25) {
      ::unlinkat(fd, "deep.txt", 0);
      ::close(fd);
      return;
    }
    remove_chain(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY), depth + 1);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    ::close(fd);
  }
  fs::path base_;
};

TEST(FingerprintTest, UnreadableEntriesAreSkippedWithAWarning) {
  kit::TempDir dir;
  ASSERT_TRUE(support::fs::atomic_write(dir.path() / "a.txt", "a").ok());
  const std::string plain = fingerprint(dir.path());
  // Starts after the first fingerprint, so the warning counted below comes from the walk over the
  // deep chain.
  kit::LogCapture log;
  {
    // The inner scope removes the chain before the temporary folder itself is cleaned up.
    LongPath deep(dir.path());
    EXPECT_EQ(fingerprint(dir.path()), plain);
    EXPECT_GE(log.count("DIFFS: Skipping unreadable"), 1u);
  }
}

}  // namespace
