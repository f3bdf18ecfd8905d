// Tests of a repository's watch scope: git's ignore rules, tracked files, nested repositories.
#include "quorrel/services/repo/watch_scope.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kit/eventually.hpp"
#include "kit/git_repo.hpp"
#include "kit/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using quorrel::services::repo::FileWatcher;
using quorrel::services::repo::GitFolder;
using quorrel::services::repo::RepositoryScope;

// A working tree with every kind of folder a scope tells apart.
class WatchScopeTest : public kit::HomeTest {
 protected:
  void SetUp() override {
    repo.write(".gitignore", "node_modules/\nbuild/\n*.tmpdir/\n");
    repo.write("src/deep/a.rs", "fn a() {}\n");
    repo.write("sub/.gitignore", "gen/\n");
    repo.write("sub/gen/out.txt", "x\n");
    repo.write("node_modules/pkg/lib/index.js", "x\n");
    repo.write("cache.tmpdir/x", "x\n");
    repo.write("local-only/notes.txt", "x\n");
    repo.write(".git/info/exclude", "local-only/\n");
    // Tracked before the folder was ignored: its changes are in the diff.
    repo.write("build/keep.txt", "kept\n");
    repo.git("add", "-f", "build/keep.txt");
    repo.commit("first");
    // A repository of its own inside the tree.
    kit::GitRepo::init(repo.path() / "vendor" / "lib").write("x.c", "int x;\n");
  }

  kit::GitRepo repo;
};

TEST_F(WatchScopeTest, TakesTheFoldersGitLooksInto) {
  auto scope = RepositoryScope::open(repo.path());
  ASSERT_TRUE(scope.ok()) << scope.error().chain();
  const struct {
    const char* folder;
    bool wanted;
  } cases[] = {
      {"src", true},
      {"src/deep", true},
      {"sub", true},
      {"vendor", true},
      {"node_modules", false},          // .gitignore
      {"node_modules/pkg/lib", false},  // inside an ignored folder
      {"cache.tmpdir", false},          // a pattern
      {"sub/gen", false},               // a .gitignore below the root
      {"local-only", false},            // the repository's own exclude file
      {"build", true},                  // ignored, but git tracks a file inside
      {"vendor/lib", false},            // a nested repository
      {".git", false},
      {"sub/.git", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ((*scope)->wanted(repo.path() / c.folder), c.wanted);
  }
}

// The git folder: HEAD, the index and the refs; never the object store.
TEST_F(WatchScopeTest, GitFoldersAreTheRefsHeadAndIndexOfTheRightRepository) {
  auto scope = RepositoryScope::open(repo.path());
  ASSERT_TRUE(scope.ok());
  const fs::path git_dir = repo.path() / ".git";
  EXPECT_EQ((*scope)->git_folders(), (std::vector<GitFolder>{{git_dir, false},
                                                             {git_dir / "refs", true},
                                                             {git_dir / "info", false}}));

  // A linked worktree has HEAD and its index in a folder of its own, the refs in the common one.
  const fs::path linked = repo.add_worktree(repo.path().parent_path() / "linked", "side");
  auto theirs = RepositoryScope::open(linked);
  ASSERT_TRUE(theirs.ok()) << theirs.error().chain();
  EXPECT_EQ((*theirs)->git_folders(), (std::vector<GitFolder>{{git_dir / "worktrees" / "linked", false},
                                                              {git_dir, false},
                                                              {git_dir / "refs", true},
                                                              {git_dir / "info", false}}));
  // Its tree's own ignore rules hold there too.
  fs::create_directories(linked / "node_modules" / "x");
  EXPECT_FALSE((*theirs)->wanted(linked / "node_modules"));
  EXPECT_TRUE((*theirs)->wanted(linked / "src"));
}

TEST_F(WatchScopeTest, AFolderThatIsNoRepositoryHasNoScope) {
  kit::TempDir plain;
  EXPECT_FALSE(RepositoryScope::open(plain.path()).ok());
}

// A watcher over the scope follows the rules as they change: a folder ignored later is let go,
// one no longer ignored is taken, whichever file said so.
TEST_F(WatchScopeTest, AWatcherFollowsTheIgnoreRulesAsTheyChange) {
  auto scope = RepositoryScope::open(repo.path());
  ASSERT_TRUE(scope.ok());
  auto watcher = FileWatcher::create([](const quorrel::services::repo::FileEvent&) {});
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE((*watcher)->watch_tree(repo.path(), *scope).ok());
  for (const auto& folder : (*scope)->git_folders()) ASSERT_TRUE((*watcher)->watch(folder.path, folder.recursive).ok());
  // root, src, src/deep, sub, vendor, build; .git, .git/info and the folders of .git/refs.
  std::size_t refs = 1;
  for (const auto& entry : fs::recursive_directory_iterator(repo.path() / ".git" / "refs")) refs += entry.is_directory();
  const std::size_t base = 6 + 2 + refs;
  EXPECT_EQ((*watcher)->watch_count(), base);

  // New folders: an ignored one takes no watch, nor do folders made inside an ignored one.
  fs::create_directories(repo.path() / "more.tmpdir" / "x");
  fs::create_directories(repo.path() / "node_modules" / "later");
  fs::create_directories(repo.path() / "gen2" / "inner");
  ASSERT_TRUE(kit::eventually([&] { return (*watcher)->watch_count() >= base + 2; }));
  EXPECT_EQ((*watcher)->watch_count(), base + 2);

  const struct {
    const char* step;
    const char* file;
    const char* text;
    std::size_t watches;
  } steps[] = {
      {"ignored by the root's .gitignore", ".gitignore", "node_modules/\nbuild/\n*.tmpdir/\ngen2/\n", base},
      {"no longer ignored", ".gitignore", "node_modules/\nbuild/\n*.tmpdir/\n", base + 2},
      {"ignored by the exclude file", ".git/info/exclude", "local-only/\ngen2/\n", base},
      {"the exclude file no longer", ".git/info/exclude", "local-only/\n", base + 2},
      {"a folder's own .gitignore", "gen2/.gitignore", "inner/\n", base + 1},
      {"node_modules no longer ignored", ".gitignore", "build/\n*.tmpdir/\n", base + 1 + 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    repo.write(s.file, s.text);
    EXPECT_TRUE(kit::eventually([&] { return (*watcher)->watch_count() == s.watches; }))
        << (*watcher)->watch_count() << " watches, not " << s.watches;
  }
}

// A project's watch over the fixture's repository, which tells whether a change of a file
// reaches it.
class WatchedRepository {
 public:
  explicit WatchedRepository(const kit::GitRepo& repo) : repo_(repo) {
    auto scope = RepositoryScope::open(repo.path());
    EXPECT_TRUE(scope.ok());
    auto watcher = FileWatcher::create([this](const quorrel::services::repo::FileEvent& event) {
      std::lock_guard lock(mu_);
      changed_.insert(event.path);
    });
    EXPECT_TRUE(watcher.ok());
    watcher_ = std::move(watcher).value();
    EXPECT_TRUE(watcher_->watch_tree(repo.path(), *scope).ok());
    for (const auto& folder : (*scope)->git_folders()) EXPECT_TRUE(watcher_->watch(folder.path, folder.recursive).ok());
  }

  // Writes the file until its change is seen.
  bool seen(std::string_view file) {
    const fs::path path = repo_.path() / file;
    return kit::eventually([&] {
      repo_.write(file, "changed\n");
      std::lock_guard lock(mu_);
      return changed_.contains(path);
    });
  }

 private:
  const kit::GitRepo& repo_;
  std::mutex mu_;
  std::set<fs::path> changed_;
  std::unique_ptr<FileWatcher> watcher_;  // last: stopped before what its callback uses
};

// A change git would report is seen, whatever made its folder one git looks into again.
TEST_F(WatchScopeTest, AChangeInAFolderGitLooksIntoAgainIsSeen) {
  WatchedRepository watched(repo);
  const struct {
    const char* step;
    std::function<void()> make;
    const char* file;
  } steps[] = {
      {"its .gitignore deleted", [&] { repo.remove("sub/.gitignore"); }, "sub/gen/out.txt"},
      {"a negation", [&] { repo.write(".gitignore", "node_modules/*\n!node_modules/pkg/\nbuild/\n*.tmpdir/\n"); },
       "node_modules/pkg/lib/index.js"},
      {"a file added by force", [&] { repo.git("add", "-f", "cache.tmpdir/x"); }, "cache.tmpdir/x"},
      {"a file tracked deep inside an ignored folder",
       [&] {
         repo.write("local-only/a/b/c.txt", "x\n");
         repo.git("add", "-f", "local-only/a/b/c.txt");
       },
       "local-only/a/b/c.txt"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    s.make();
    EXPECT_TRUE(watched.seen(s.file));
  }
}

// The git folder is no working-tree folder, whatever file appears in it: the watches of HEAD,
// the index and the refs stay when the tree's rules are worked out again.
TEST_F(WatchScopeTest, AGitignoreInTheGitFolderLeavesItsWatchesAlone) {
  WatchedRepository watched(repo);
  repo.write(".git/.gitignore", "*\n");
  repo.write(".git/refs/.gitignore", "*\n");
  repo.write(".git/info/exclude", "local-only/\nsrc/deep/\n");
  // Events come in order: once this one is in, the rules above have been worked out.
  ASSERT_TRUE(watched.seen("marker.txt"));
  EXPECT_TRUE(watched.seen(".git/probe"));
  EXPECT_TRUE(watched.seen(".git/refs/heads/probe"));
}

}  // namespace
