// Workspace ids in the clone's common git folder, created once, and slot keys.
#include "quorrel/services/git/workspace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <git2.h>
#include <spdlog/spdlog.h>

#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_handles.hpp"
#include "quorrel/services/git/repo_paths.hpp"
#include "support/fs.hpp"
#include "support/ids.hpp"
#include "support/text.hpp"

namespace quorrel::services::git::workspace {

namespace fs = std::filesystem;
using support::Error;

namespace {

// Readable by all, like the other files of a git folder.
constexpr mode_t kIdFileMode = 0644;

Error os_error(int err) { return Error(std::error_code(err, std::generic_category()).message()); }

Error with_cause(std::string message, const Error& cause) { return Error(std::move(message), cause); }

Result<fs::path> canonical_dir(const fs::path& p) {
  Result<std::string> n = repo_paths::normalize_repo_root(p.native());
  if (!n.ok()) return n.error();
  return fs::path(*n);
}

Result<fs::path> locate(const fs::path& folder) {
  git2_repository::ensure_libgit2_initialized();
  git2_repository::handles::Buf found;
  if (git_repository_discover(&found.buf, folder.c_str(), 1, nullptr) != 0) {
    git_error_clear();
    return support::make_error("not inside a git repository: {}", folder.string());
  }
  const fs::path git_dir(std::string(found.view()));

  if (const char* env = std::getenv("GIT_COMMON_DIR"); env != nullptr) {
    std::string value = support::text::trimmed(env);
    if (!value.empty()) return canonical_dir(value);
  }

  const fs::path commondir_file = git_dir / "commondir";
  std::error_code ec;
  if (!fs::exists(commondir_file, ec)) return canonical_dir(git_dir);

  Result<std::string> content = support::fs::read_file(commondir_file);
  if (!content.ok()) return with_cause(fmt::format("read {}", commondir_file.string()), content.error());
  std::string target = support::text::trimmed(*content);
  if (target.empty()) {
    return support::make_error("empty commondir file at {} — worktree metadata is corrupt",
                               commondir_file.string());
  }
  fs::path joined = git_dir / target;
  if (!fs::exists(joined / "HEAD", ec)) {
    return support::make_error(
        "orphaned worktree: commondir at {} does not point to a valid repository (main "
        "checkout moved or deleted?) — run `git worktree repair`",
        commondir_file.string());
  }
  return canonical_dir(joined);
}

// Reads the id file; an empty content is re-read for a while, since an older writer may
// have created the file and not yet written it. Returns the trimmed content ("" when it
// stayed empty) or the read error.
Result<std::string> read_id(const fs::path& id_path, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    Result<std::string> content = support::fs::read_file(id_path);
    if (!content.ok()) return content.error();
    std::string id = support::text::trimmed(*content);
    if (!id.empty() || std::chrono::steady_clock::now() >= deadline) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// An id goes into slot keys, the settings store and cloud requests: only a plain token is
// taken; anything else (a stray byte, text that is not UTF-8) is replaced like an empty file.
bool is_usable_id(const std::string& id) {
  return !id.empty() && id.size() <= 128 && support::fs::is_safe_name_component(id);
}

// Replaces an id file that stayed empty. Replacers lock the empty file, so exactly one of
// them renames its id over it; the others find the file replaced and read that id.
Result<std::string> replace_empty(const fs::path& id_path, std::chrono::milliseconds patience) {
  while (true) {
    int fd = ::open(id_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::string();  // gone: the caller creates it anew
      return with_cause(fmt::format("read winner UUID from {}", id_path.string()), os_error(errno));
    }
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat locked {};
    struct stat current {};
    bool same_file = ::fstat(fd, &locked) == 0 && ::stat(id_path.c_str(), &current) == 0 &&
                     locked.st_ino == current.st_ino && locked.st_dev == current.st_dev;
    if (!same_file) {
      ::close(fd);
      Result<std::string> winner = read_id(id_path, patience);
      if (!winner.ok()) {
        return with_cause(fmt::format("read winner UUID from {}", id_path.string()), winner.error());
      }
      if (is_usable_id(*winner)) return winner;
      continue;
    }
    Result<std::string> again = support::fs::read_file(id_path);
    if (again.ok() && is_usable_id(support::text::trimmed(*again))) {
      ::close(fd);
      return support::text::trimmed(*again);
    }
    std::string id = support::ids::uuid_v4();
    const support::Status replaced = support::fs::atomic_write(id_path, id, kIdFileMode);
    ::close(fd);
    if (!replaced.ok()) {
      return with_cause(fmt::format("create_new after empty-file removal {}", id_path.string()),
                        replaced.error());
    }
    spdlog::info("workspace: replaced empty id file with {} for {}", id, id_path.string());
    return id;
  }
}

// Publishes a new id without ever replacing an existing file: readers see either no file
// or the whole id.
Result<std::string> write_new_uuid(const fs::path& id_path, std::chrono::milliseconds patience) {
  std::string id = support::ids::uuid_v4();
  std::error_code ec;
  fs::create_directories(id_path.parent_path(), ec);
  if (ec) return with_cause(fmt::format("create parent for {}", id_path.string()), Error(ec.message()));

  // The store keeps pointers by this id and syncs them: the id file, and its name in the git
  // folder, are on the disk before the id is handed out.
  Result<fs::path> temp = support::fs::write_temp_beside(id_path, id, kIdFileMode);
  if (!temp.ok()) return with_cause(fmt::format("write {}", id_path.string()), temp.error());
  int err = support::fs::link_durably(*temp, id_path);
  if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK) {
    // No hard links on this file system: fall back to exclusive creation.
    int fd = ::open(id_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      const support::Status written = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size())
                                          ? support::fs::sync_file(fd, id_path)
                                          : support::Status(os_error(errno));
      ::close(fd);
      ::unlink(temp->c_str());
      if (!written.ok()) return with_cause(fmt::format("write {}", id_path.string()), written.error());
      (void)support::fs::sync_folder(id_path.parent_path());
      err = 0;
    } else {
      err = errno;
    }
  }
  ::unlink(temp->c_str());
  if (err == 0) {
    spdlog::info("workspace: assigned new id {} for {}", id, id_path.string());
    return id;
  }
  if (err != EEXIST) return with_cause(fmt::format("create_new {}", id_path.string()), os_error(err));

  Result<std::string> winner = read_id(id_path, patience);
  if (!winner.ok()) {
    return with_cause(fmt::format("read winner UUID from {}", id_path.string()), winner.error());
  }
  if (is_usable_id(*winner)) {
    // Its writer may not have synced the name yet; this caller is about to use the id too.
    (void)support::fs::sync_folder(id_path.parent_path());
    return winner;
  }
  return replace_empty(id_path, patience);
}

}  // namespace

WorkspaceRegistry::WorkspaceRegistry(std::chrono::milliseconds empty_file_patience)
    : empty_file_patience_(empty_file_patience) {}

Result<fs::path> locate_common_git_dir(const fs::path& folder) {
  Result<fs::path> dir = locate(folder);
  if (!dir.ok()) return with_cause(fmt::format("workspace: locate .git dir for {}", folder.string()), dir.error());
  return dir;
}

Result<std::string> WorkspaceRegistry::resolve_or_create(const fs::path& folder) const {
  Result<fs::path> common = locate_common_git_dir(folder);
  if (!common.ok()) return common.error();
  const fs::path id_path = *common / kWorkspaceIdFile;

  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    if (::stat(id_path.c_str(), &st) == 0) {
      Result<std::string> id = read_id(id_path, empty_file_patience_);
      if (!id.ok()) return with_cause(fmt::format("read {}", id_path.string()), id.error());
      if (is_usable_id(*id)) return id;
      if (id->empty()) {
        spdlog::warn("workspace: {} exists but is empty; treating as missing", id_path.string());
      } else {
        spdlog::warn("workspace: {} holds no usable id; replacing it", id_path.string());
      }
      Result<std::string> replaced = replace_empty(id_path, empty_file_patience_);
      if (!replaced.ok() || !replaced->empty()) return replaced;
      continue;  // the empty file vanished meanwhile: create it
    }
    Result<std::string> created = write_new_uuid(id_path, empty_file_patience_);
    if (!created.ok() || !created->empty()) return created;
  }
  return support::make_error("create_new {}", id_path.string());
}

Result<SlotKey> compose_slot_key(const fs::path& root, const std::string& origin,
                                 const std::optional<repo::ForkInfo>& fork_info,
                                 const WorkspaceRegistry& registry) {
  Result<std::string> workspace_id = registry.resolve_or_create(root);
  if (!workspace_id.ok()) return workspace_id.error();
  if (fork_info && fork_info->is_fork) {
    const std::string& slot_origin = fork_info->upstream ? *fork_info->upstream : origin;
    std::string author = fork_info->fork_author ? fork_info->fork_author->user : std::string();
    return SlotKey::for_fork(slot_origin, std::move(author), std::move(*workspace_id));
  }
  return SlotKey::canonical(origin, std::move(*workspace_id));
}

}  // namespace quorrel::services::git::workspace
