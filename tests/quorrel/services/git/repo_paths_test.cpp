// Tests of repository helpers: linked worktrees, repository root normalising, relative paths.
#include "quorrel/services/git/repo_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kit/git_repo.hpp"
#include "kit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorrel::services::git::repo_paths::is_linked_worktree;
using quorrel::services::git::repo_paths::normalize_repo_root;
using quorrel::services::git::repo_paths::to_relative_path_or_original;

// A repository with one commit in `dir`.
kit::GitRepo make_repo(const fs::path& dir) {
  kit::GitRepo repo = kit::GitRepo::init(dir);
  repo.write("README", "hello\n");
  // The commit gives HEAD something to check out, which both the linked worktree and the submodule
  // made from these repositories rely on.
  repo.commit("init");
  return repo;
}

void write_file(const fs::path& p, const std::string& content) {
  // An ofstream does not create missing folders, and its failure would go unnoticed here because
  // the stream is never checked.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

TEST(RepoUtil, IsLinkedWorktreeOnlyForLinkedWorktrees) {
  kit::TempDir tmp;
  const kit::GitRepo main_repo = make_repo(tmp.path() / "main");
  const fs::path main = main_repo.path();
  main_repo.add_worktree(tmp.path() / "wt", "agent");

  const kit::GitRepo lib = make_repo(tmp.path() / "lib");
  // Git's default protocol settings refuse to clone a submodule from a local path, so the
  // permission is given for this one command.
  main_repo.git("-c", "protocol.file.allow=always", "submodule", "add", "-q",
                lib.path().string(), "sub");
  // Without this the submodule case could pass for the wrong reason: it must have a .git file, as
  // a linked worktree does, and still be told apart.
  ASSERT_TRUE(fs::is_regular_file(main / "sub" / ".git"));

  fs::create_directories(tmp.path() / "plain");
  write_file(tmp.path() / "garbage" / ".git", "not a git file\n");
  // The text has the form of a worktree pointer but its target does not exist, so matching the
  // form alone is not enough for a true answer.
  write_file(tmp.path() / "nowhere" / ".git", "gitdir: /nonexistent/repo/.git/worktrees/x\n");

  struct Case {
    fs::path dir;
    bool expected;
  };
  const Case cases[] = {
      {tmp.path() / "wt", true},
      {main, false},               // ".git" is a folder
      {main / "sub", false},       // submodule: ".git" is a file, but not a worktree
      {tmp.path() / "plain", false},
      {tmp.path() / "garbage", false},
      {tmp.path() / "nowhere", false},
      {tmp.path() / "missing", false},
      {main / "README", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_linked_worktree(c.dir.string()), c.expected) << c.dir;
  }
}

TEST(RepoUtil, StaleWorktreeIsNotLinked) {
  kit::TempDir tmp;
  const fs::path main = tmp.path() / "main";
  const fs::path wt = tmp.path() / "wt";
  make_repo(main).add_worktree(wt, "agent");
  ASSERT_TRUE(is_linked_worktree(wt.string()));

  // This also deletes the administrative folder inside the main repository that the worktree's
  // .git file points to. The file itself survives, as the next check confirms, so the answer has
  // to depend on the target.
  fs::remove_all(main);
  ASSERT_TRUE(fs::is_regular_file(wt / ".git"));
  EXPECT_FALSE(is_linked_worktree(wt.string()));
}

TEST(RepoUtil, NormalizeRepoRootResolvesButKeepsCase) {
  kit::TempDir tmp;
  const fs::path repo = tmp.path() / "Users" / "Me" / "Repo";
  fs::create_directories(repo);
  fs::create_symlink(repo, tmp.path() / "link");
  // The path is expected exactly as built, mixed case included. That relies on the temporary
  // folder's own path holding no symlink, since normalising would resolve it.
  const std::string expected = repo.string();

  // The same folder spelled five ways: plain, with a trailing slash, through a symlink, with dot
  // components, and with repeated slashes. In the fourth, "Users/./Me/../Me/Repo" comes down to
  // "Users/Me/Repo".
  const std::string inputs[] = {
      repo.string(),
      repo.string() + "/",
      (tmp.path() / "link").string(),
      (tmp.path() / "Users" / "." / "Me" / ".." / "Me" / "Repo").string(),
      tmp.path().string() + "//Users///Me/Repo",
  };
  for (const auto& in : inputs) {
    const auto got = normalize_repo_root(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().chain();
    EXPECT_EQ(*got, expected) << in;
  }
}

TEST(RepoUtil, NormalizeRepoRootErrorsNameThePathAsGiven) {
  kit::TempDir tmp;
  const std::string inputs[] = {
      (tmp.path() / "missing" / ".." / "gone").string(),
      "",
  };
  for (const auto& in : inputs) {
    const auto got = normalize_repo_root(in);
    ASSERT_FALSE(got.ok()) << in;
    // The message carries the input untouched, so ".." is still in it for the first case, and the
    // empty input leaves "canonicalize " with its trailing space. The underlying reason is kept in
    // the cause.
    EXPECT_EQ(got.error().message(), "canonicalize " + in);
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_FALSE(got.error().cause()->message().empty());
  }
}

TEST(RepoUtil, NormalizeRepoRootReplacesInvalidUtf8) {
  kit::TempDir tmp;
  // The byte FF never occurs in valid UTF-8. It comes back as EF BF BD, the encoding of the
  // replacement character U+FFFD, so the normalised text no longer names the folder on disk.
  const fs::path dir = tmp.path() / "bad\xFFname";
  fs::create_directories(dir);
  const auto got = normalize_repo_root(dir.string());
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(*got, tmp.path().string() + "/bad\xEF\xBF\xBDname");
}

TEST(RepoUtil, ToRelativePathOrOriginal) {
  struct Case {
    std::string file;
    std::string root;
    std::string expected;
  };
  // The comparison goes by whole path components and never needs the paths to exist. Repeated
  // slashes and "." are ignored, so "/home//dev/app" matches, while "/home/dev/apple" is not under
  // "/home/dev/app" despite the shared prefix. A file equal to the root gives an empty string,
  // which therefore means a match and not a failure. Invalid bytes are replaced only in a relative
  // result: "/x/\xFF" is outside "/y" and keeps its raw byte.
  const Case cases[] = {
      {"/home/dev/app/src/notes.txt", "/home/dev/app", "src/notes.txt"},
      {"/home/dev/app/src/notes.txt", "/home/dev/app/", "src/notes.txt"},
      {"/home/dev/app/src/notes.txt", "/home//dev/app", "src/notes.txt"},
      {"/home/dev/app//src/notes.txt", "/home/dev/app", "src/notes.txt"},
      {"/home/dev/app/./src/notes.txt", "/home/dev/app", "src/notes.txt"},
      {"/home/dev/app/../x.txt", "/home/dev/app", "../x.txt"},  // nothing is resolved
      {"/home/dev/app", "/home/dev/app", ""},
      {"/home/dev/app/", "/home/dev/app", ""},
      {"/a/b", "/", "a/b"},
      {"a/b/c", "a/b", "c"},
      {"/r/\xFF.txt", "/r", "\xEF\xBF\xBD.txt"},
      // Not under the root: the file path comes back as given.
      {"/home/dev/apple/x.txt", "/home/dev/app", "/home/dev/apple/x.txt"},
      {"/Home/Dev/App/x.txt", "/home/dev/app", "/Home/Dev/App/x.txt"},
      {"src/x.txt", "/home/dev/app", "src/x.txt"},
      {"/home/dev", "/home/dev/app", "/home/dev"},
      {"/home/dev/app/x", "home/dev/app", "/home/dev/app/x"},
      {"/x/\xFF", "/y", "/x/\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_relative_path_or_original(c.file, c.root), c.expected)
        << c.file << " under " << c.root;
  }
}

}  // namespace
