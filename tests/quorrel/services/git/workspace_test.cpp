// Tests of workspace ids: one per clone shared by its worktrees, concurrency, slot keys.
#include "quorrel/services/git/workspace.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/env.hpp"
#include "kit/git_repo.hpp"
#include "kit/sync_log.hpp"
#include "kit/temp_dir.hpp"
#include "kit/temp_home.hpp"
#include "support/fs.hpp"

namespace {

namespace fs = std::filesystem;
using quorrel::services::intents::intent_types::SlotKey;
using quorrel::services::repo::ForkAuthor;
using quorrel::services::repo::ForkInfo;
using quorrel::services::git::workspace::compose_slot_key;
using quorrel::services::git::workspace::WorkspaceRegistry;

// Accepts the 36-character lower-case form with dashes at exactly 8, 13, 18 and 23 and hex digits
// elsewhere. A stored token such as `abc-123` fails on its length, so the tests can tell a newly
// made id from one that was read and kept.
bool looks_like_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison covers both mistakes: a dash missing from its place, and a dash where a digit
    // belongs.
    if (dash != (s[i] == '-')) return false;
    // The cast matters because a plain char may be negative, and the character functions are
    // undefined for negative values other than EOF.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Binary mode keeps line ends such as "\r\n" byte for byte, and the stream closes on return, so
// the registry can read the whole content at once.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The result is dereferenced unchecked, so call this for a file that must exist by then.
std::string read(const fs::path& p) { return *support::fs::read_file(p); }

class WorkspaceTest : public kit::HomeTest {
 protected:
  WorkspaceTest() {
    // GIT_COMMON_DIR takes precedence over the repository's own `.git` (see
    // CommonDirFromEnvironment). A value inherited from the caller's shell would put the ids
    // somewhere other than id_file().
    env.unset("GIT_COMMON_DIR");
    // The file gives the tests a subfolder to resolve from, and the commit gives HEAD a target
    // from which `git worktree add` can start a branch.
    repo.write("src/a.txt", "a");
    repo.commit("first");
  }

  // Worktrees are expected to use this same file, because it lies in the directory that git shares
  // between them.
  fs::path id_file() const { return repo.path() / ".git" / "velk-workspace-id"; }

  kit::ScopedEnv env;
  kit::GitRepo repo;
  WorkspaceRegistry registry{std::chrono::milliseconds(0)};
};

TEST_F(WorkspaceTest, OneIdPerCloneSharedByItsWorktrees) {
  // Starting from a subfolder makes the registry climb to the repository before it can find
  // `.git`.
  auto id = registry.resolve_or_create(repo.path() / "src");
  ASSERT_TRUE(id.ok()) << id.error().chain();
  EXPECT_TRUE(looks_like_uuid(*id)) << *id;
  EXPECT_EQ(read(id_file()), *id);  // written without a line end

  kit::TempDir dir;
  const fs::path wt = repo.add_worktree(dir.path() / "wt", "agent");
  // Inside a linked worktree `.git` is a file that points into the main checkout's
  // `.git/worktrees`. An equal id therefore shows that the id is kept in the common directory, not
  // per worktree.
  EXPECT_EQ(*registry.resolve_or_create(wt), *id);
  EXPECT_EQ(*registry.resolve_or_create(repo.path()), *id);

  kit::GitRepo second;
  second.commit("first");
  auto other = registry.resolve_or_create(second.path());
  ASSERT_TRUE(other.ok());
  // A separate repository gets its own id, even though its commit message is the same.
  EXPECT_NE(*other, *id);
}

// Pointers kept by workspace id are synced to the disk; the id they are kept by must be there
// first, or after a power cut the clone gets a new id and its pointers are lost. The file is
// written and synced beside its name, linked, and the name synced before the id is used.
TEST_F(WorkspaceTest, ANewIdIsOnTheDiskBeforeItIsUsed) {
  // The log has to exist before the first resolve, since that call does the writing whose steps
  // are compared below.
  kit::SyncLog syncs;
  auto id = registry.resolve_or_create(repo.path());
  ASSERT_TRUE(id.ok()) << id.error().chain();
  EXPECT_EQ(syncs.steps(fs::canonical(repo.path() / ".git")),
            (std::vector<std::string>{"file velk-workspace-id", "link velk-workspace-id", "folder ."}));
  // Reading it again changes nothing on the disk.
  EXPECT_EQ(*registry.resolve_or_create(repo.path()), *id);
  // The log accumulates, so a count still at three means the second resolve added no step of its
  // own.
  EXPECT_EQ(syncs.steps(fs::canonical(repo.path() / ".git")).size(), 3u);
}

TEST_F(WorkspaceTest, PathsKeepTheirLetterCase) {
  kit::TempDir dir;
  kit::GitRepo mixed = kit::GitRepo::init(dir.path() / "MyClone");
  mixed.commit("first");
  auto id = registry.resolve_or_create(mixed.path());
  ASSERT_TRUE(id.ok()) << id.error().chain();
  // The id must be found under the mixed-case name; a path lowered on the way would point at
  // `myclone` instead, which the next check rules out.
  EXPECT_EQ(read(dir.path() / "MyClone" / ".git" / "velk-workspace-id"), *id);
  EXPECT_FALSE(fs::exists(dir.path() / "myclone"));
}

TEST_F(WorkspaceTest, StoredIdIsTrimmed) {
  // Spaces, tabs, carriage returns and line feeds are stripped at both ends. The stored token is
  // no UUID, so reading accepts other plain tokens than those the registry makes itself.
  for (const std::string stored : {"abc-123\n", "  abc-123 \t\r\n"}) {
    write_file(id_file(), stored);
    EXPECT_EQ(*registry.resolve_or_create(repo.path()), "abc-123");
    EXPECT_EQ(read(id_file()), stored);  // reading never rewrites the file
  }
}

// A blank file, or one that holds no plain token (a byte that is not UTF-8 would otherwise
// reach the settings store and every cloud request), gets a new id.
TEST_F(WorkspaceTest, BlankOrUnusableFileIsReplacedByANewId) {
  // Covers whitespace alone, a byte that is not UTF-8, an inner space, path characters, quotes,
  // and a token of 200 characters, which is too long although each character in it is acceptable.
  for (const std::string& stored : {std::string(" \n\t"), std::string("ab\xff"), std::string("a b"),
                                   std::string("../x"), std::string("id\"quoted\""), std::string(200, 'a')}) {
    SCOPED_TRACE(stored);
    write_file(id_file(), stored);
    auto id = registry.resolve_or_create(repo.path());
    ASSERT_TRUE(id.ok()) << id.error().chain();
    EXPECT_TRUE(looks_like_uuid(*id)) << *id;
    EXPECT_EQ(read(id_file()), *id);
    // The replacement must pass the reader's own check; otherwise each call would discard the id
    // and make another.
    EXPECT_EQ(*registry.resolve_or_create(repo.path()), *id);
  }
}

TEST_F(WorkspaceTest, ConcurrentCallersAgreeOnOneId) {
  WorkspaceRegistry patient;
  // Sized up front, so each thread assigns its own element and needs no lock, and the vector does
  // not reallocate while they run.
  std::vector<std::string> ids(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto id = patient.resolve_or_create(repo.path());
      // A failure is stored as text, so a single failing thread adds a second member to the set
      // below and its reason can be printed.
      ids[i] = id.ok() ? *id : "error: " + id.error().chain();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
  EXPECT_EQ(read(id_file()), ids[0]);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(repo.path() / ".git")) {
    // The id file itself matches this prefix, hence the expected count of one; a leftover file
    // named after it would make two.
    if (e.path().filename().string().starts_with("velk-workspace-id")) ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(WorkspaceTest, OutsideAnyRepository) {
  kit::TempDir dir;
  auto id = registry.resolve_or_create(dir.path());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "workspace: locate .git dir for " + dir.path().string());
  // A fatal check, because the next line dereferences the cause.
  ASSERT_NE(id.error().cause(), nullptr);
  EXPECT_EQ(id.error().cause()->message(), "not inside a git repository: " + dir.path().string());
}

TEST_F(WorkspaceTest, CorruptWorktreeMetadata) {
  kit::TempDir dir;
  const fs::path wt = repo.add_worktree(dir.path() / "wt", "agent");
  // Git names this metadata folder after the last part of the worktree's path, `wt`, not after its
  // branch `agent`. The `commondir` file in it leads from the worktree to the shared `.git`.
  const fs::path commondir = repo.path() / ".git" / "worktrees" / "wt" / "commondir";
  ASSERT_TRUE(fs::exists(commondir));
  const std::string locate = "workspace: locate .git dir for " + wt.string();

  // A folder that looks like repository data to the git library but has no HEAD.
  const fs::path hollow = dir.path() / "hollow";
  fs::create_directories(hollow / "objects");
  fs::create_directories(hollow / "refs");
  write_file(commondir, hollow.string() + "\n");
  auto orphaned = registry.resolve_or_create(wt);
  ASSERT_FALSE(orphaned.ok());
  EXPECT_EQ(orphaned.error().message(), locate);
  ASSERT_NE(orphaned.error().cause(), nullptr);
  EXPECT_EQ(orphaned.error().cause()->message(),
            "orphaned worktree: commondir at " + commondir.string() +
                " does not point to a valid repository (main checkout moved or deleted?) — run "
                "`git worktree repair`");

  // An empty commondir already makes the git library refuse the worktree.
  write_file(commondir, " \n");
  auto empty = registry.resolve_or_create(wt);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), locate);
  // Neither failure may leave an id in the worktree folder itself.
  EXPECT_FALSE(fs::exists(wt / "velk-workspace-id"));
}

TEST_F(WorkspaceTest, CommonDirFromEnvironment) {
  kit::TempDir shared;
  // The spaces around the path show that the value is trimmed before use.
  env.set("GIT_COMMON_DIR", "  " + shared.path().string() + " ");
  auto id = registry.resolve_or_create(repo.path());
  ASSERT_TRUE(id.ok()) << id.error().chain();
  EXPECT_EQ(read(fs::canonical(shared.path()) / "velk-workspace-id"), *id);
  // The variable replaces the repository's own directory altogether: nothing is written to `.git`.
  EXPECT_FALSE(fs::exists(id_file()));

  kit::GitRepo other;
  other.commit("first");
  // While the variable is set, even an unrelated clone gets the id of the shared folder.
  EXPECT_EQ(*registry.resolve_or_create(other.path()), *id);

  const fs::path missing = shared.path() / "missing";
  // A folder that does not exist is an error; the registry neither creates it nor falls back to
  // `.git`.
  env.set("GIT_COMMON_DIR", missing.string());
  auto failed = registry.resolve_or_create(repo.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "workspace: locate .git dir for " + repo.path().string());
  EXPECT_EQ(failed.error().cause()->message(), "canonicalize " + missing.string());

  // A blank value counts as unset, so the id file now appears in `.git`, where it was still absent
  // above.
  env.set("GIT_COMMON_DIR", "  \t");
  auto own = registry.resolve_or_create(repo.path());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(read(id_file()), *own);
}

TEST_F(WorkspaceTest, SlotKeysOfForksAndCanonicalCheckouts) {
  const std::string ws = *registry.resolve_or_create(repo.path());
  struct Case {
    const char* name;
    std::optional<ForkInfo> fork;
    SlotKey expected;
  };
  const Case cases[] = {
      {"no fork information", std::nullopt, SlotKey{"host:team/app", ws, std::nullopt}},
      {"not a fork", ForkInfo{"git@host:up/app.git", std::nullopt, std::nullopt, false},
       SlotKey{"host:team/app", ws, std::nullopt}},
      {"fork with upstream and author",
       ForkInfo{"https://Host/Up/App.git", "git@host:dev/app.git",
                ForkAuthor{"github", "Dev", "git@host:dev/app.git"}, true},
       SlotKey{"host:up/app", ws, std::string("Dev")}},
      {"fork without either", ForkInfo{std::nullopt, std::nullopt, std::nullopt, true},
       SlotKey{"host:team/app", ws, std::string("")}},
  };
  for (const auto& c : cases) {
    auto key = compose_slot_key(repo.path(), "git@Host:Team/App.git", c.fork, registry);
    ASSERT_TRUE(key.ok()) << c.name;
    EXPECT_EQ(*key, c.expected) << c.name;
  }

  // A local type like this can be passed only to a template, so the overload works with a record
  // that has these three members.
  struct Project {
    std::string root;
    std::string origin;
    std::optional<ForkInfo> fork_info;
  };
  kit::TempDir outside;
  // Without a repository there is no workspace id, and the call fails instead of composing a key
  // without one.
  EXPECT_FALSE(compose_slot_key(Project{outside.path().string(), "o", std::nullopt}, registry).ok());
  // The text puts `|` between its parts; with no author the two bars stand next to each other.
  EXPECT_EQ(compose_slot_key(Project{repo.path().string(), "host:team/app", std::nullopt}, registry)
                ->text(),
            "host:team/app||" + ws);
}

}  // namespace
