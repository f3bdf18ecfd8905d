// Test repositories built with real git: fixed authors and dates, branches, worktrees.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kit {

class TempDir;

// A git repository built with the real `git` command. Every run is reproducible: fixed
// author and committer, dates that start at a fixed instant and advance one minute per
// commit, branch `main`, no system or global configuration read. Two repositories built
// with the same steps have the same commit ids.
//
// A failing git command fails the current test with git's standard error.
class GitRepo {
 public:
  // A new repository in .../repo inside its own temporary folder, removed with the object.
  GitRepo();
  // A new repository in `dir` (created when missing); the folder is left in place.
  static GitRepo init(const std::filesystem::path& dir);

  GitRepo(GitRepo&&) noexcept;
  GitRepo& operator=(GitRepo&&) noexcept;
  ~GitRepo();

  const std::filesystem::path& path() const { return path_; }

  // Writes a file of the working tree (parent folders created).
  void write(std::string_view rel_path, std::string_view content) const;
  // Deletes a file or folder of the working tree.
  void remove(std::string_view rel_path) const;
  // Stages everything (deletions too) and commits, also when nothing changed; returns the
  // new HEAD commit id.
  std::string commit(std::string_view message);

  void branch(const std::string& name) const;
  void checkout(const std::string& name) const;
  void add_remote(const std::string& name, const std::string& url) const;
  std::string head() const;

  // Runs git in the repository with this argument vector; returns standard output without
  // its trailing newlines.
  std::string git(const std::vector<std::string>& args) const;
  template <typename... A>
    requires(sizeof...(A) > 0 && (std::is_convertible_v<const A&, std::string_view> && ...))
  std::string git(const A&... args) const {
    return git(std::vector<std::string>{std::string(std::string_view(args))...});
  }

  // A bare clone of this repository, in its own temporary folder or in `dest`.
  GitRepo clone_bare() const;
  GitRepo clone_bare(const std::filesystem::path& dest) const;

  // A linked worktree at `dir` on `branch` (created from HEAD when it does not exist yet).
  std::filesystem::path add_worktree(const std::filesystem::path& dir,
                                     const std::string& branch) const;

 private:
  GitRepo(std::unique_ptr<TempDir> owned, std::filesystem::path path);
  std::string run(const std::vector<std::string>& args, const std::filesystem::path& cwd) const;
  void configure_identity() const;

  std::unique_ptr<TempDir> owned_;
  std::filesystem::path path_;
  int commits_ = 0;
};

}  // namespace kit
