// Linked worktree test, repository root canonical form and lexical relative paths.
#include "quorrel/services/git/repo_paths.hpp"

#include <git2.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "quorrel/services/git/git2_repository.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::git::repo_paths {

namespace {

// One path component, as the lexical comparison sees it.
struct Component {
  enum class Kind { Root, Current, Parent, Normal } kind;
  std::string_view text;
};

// Splits a Unix path into components: repeated separators collapse, "." is dropped except
// as the first component of a relative path.
class Components {
 public:
  explicit Components(std::string_view path) : path_(path) {}

  std::optional<Component> next() {
    if (pos_ == 0 && !path_.empty() && path_[0] == '/') {
      pos_ = 1;
      first_ = false;
      return Component{Component::Kind::Root, path_.substr(0, 1)};
    }
    while (pos_ < path_.size()) {
      while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
      if (pos_ >= path_.size()) break;
      const std::size_t start = pos_;
      while (pos_ < path_.size() && path_[pos_] != '/') ++pos_;
      const std::string_view part = path_.substr(start, pos_ - start);
      const bool was_first = first_;
      first_ = false;
      if (part == ".") {
        if (was_first) return Component{Component::Kind::Current, part};
        continue;
      }
      if (part == "..") return Component{Component::Kind::Parent, part};
      return Component{Component::Kind::Normal, part};
    }
    return std::nullopt;
  }

  // What follows the components read so far, without separators or "." at either end.
  std::string_view rest() const {
    std::string_view r = path_.substr(pos_);
    for (;;) {
      if (!r.empty() && r.front() == '/') {
        r.remove_prefix(1);
      } else if (r == "." || r.starts_with("./")) {
        r.remove_prefix(1);
      } else {
        break;
      }
    }
    for (;;) {
      if (!r.empty() && r.back() == '/') {
        r.remove_suffix(1);
      } else if (r == "." || r.ends_with("/.")) {
        r.remove_suffix(1);
      } else {
        break;
      }
    }
    return r;
  }

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool first_ = true;
};

bool same(const Component& a, const Component& b) {
  return a.kind == b.kind && (a.kind != Component::Kind::Normal || a.text == b.text);
}

}  // namespace

bool is_linked_worktree(std::string_view folder) {
  const std::filesystem::path dir{std::string(folder)};
  std::error_code ec;
  // An ordinary repository has a ".git" folder; only a worktree or submodule has a file.
  if (!std::filesystem::is_regular_file(dir / ".git", ec)) return false;

  git2_repository::ensure_libgit2_initialized();
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, dir.c_str()) != 0) return false;
  const bool linked = git_repository_is_worktree(repo) == 1;
  git_repository_free(repo);
  return linked;
}

support::Result<std::string> normalize_repo_root(std::string_view folder) {
  std::error_code ec;
  const std::filesystem::path canonical =
      std::filesystem::canonical(std::filesystem::path{std::string(folder)}, ec);
  if (ec) {
    return support::Error(fmt::format("canonicalize {}", folder), support::Error(ec.message()));
  }
  return support::utf8::lossy(canonical.native());
}

std::string to_relative_path_or_original(std::string_view file, std::string_view root) {
  Components root_parts(root);
  Components file_parts(file);
  bool any = false;
  while (auto r = root_parts.next()) {
    any = true;
    const auto f = file_parts.next();
    if (!f || !same(*f, *r)) return std::string(file);
  }
  // An empty root names no folder.
  if (!any) return std::string(file);
  return support::utf8::lossy(file_parts.rest());
}

}  // namespace quorrel::services::git::repo_paths
