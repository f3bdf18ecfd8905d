// A developer's recent changes as structured per-file diffs for display.

#include <map>
#include <string>
#include <vector>

#include <git2.h>
#include <nlohmann/json.hpp>

#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_handles.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::diff {

using nlohmann::json;
using git::git2_repository::Git2Repository;
using git::git2_repository::last_git_error;
namespace handles = git::git2_repository::handles;

namespace {

// An absent number becomes an explicit null, so the key is present in the JSON either way.
json optional_number(const std::optional<std::uint32_t>& n) { return n ? json(*n) : json(nullptr); }

using FileMap = std::map<std::string, DiffFileDisplay>;

// The delta's path (new side, else old side); none when missing or not UTF-8.
std::optional<std::string> delta_path(const git_diff_delta* delta) {
  const char* p = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
  if (p == nullptr) return std::nullopt;
  std::string path(p);
  if (!support::utf8::is_valid(path)) return std::nullopt;
  return path;
}

// Finds the record that on_file made for this delta. A delta without a usable path looks up the
// empty string; on_file adds nothing for such a delta, so the result is null and the hunk and line
// callbacks skip it.
DiffFileDisplay* record_of(FileMap& files, const git_diff_delta* delta) {
  auto path = delta_path(delta);
  auto it = files.find(path.value_or(std::string()));
  return it == files.end() ? nullptr : &it->second;
}

// Returns 0 even when the path is unusable, because a non-zero result would make git_diff_foreach
// stop and the whole diff fail.
int on_file(const git_diff_delta* delta, float, void* payload) {
  auto& files = *static_cast<FileMap*>(payload);
  if (auto path = delta_path(delta)) {
    // A record left by an earlier diff is kept, so a second pass over the same map adds to its
    // counts and hunks instead of resetting them.
    if (files.find(*path) == files.end()) files.emplace(*path, DiffFileDisplay{*path, 0, 0, {}});
  }
  return 0;
}

int on_hunk(const git_diff_delta* delta, const git_diff_hunk* hunk, void* payload) {
  auto& files = *static_cast<FileMap*>(payload);
  if (DiffFileDisplay* file = record_of(files, delta)) {
    DiffHunkDisplay h;
    h.old_start = static_cast<std::uint32_t>(hunk->old_start);
    h.old_lines = static_cast<std::uint32_t>(hunk->old_lines);
    h.new_start = static_cast<std::uint32_t>(hunk->new_start);
    h.new_lines = static_cast<std::uint32_t>(hunk->new_lines);
    // The header comes with a length and need not end in a null byte. It is the whole "@@ ... @@"
    // line, ranges included, with its line end trimmed off.
    h.context = support::text::trimmed(
        support::utf8::lossy(std::string_view(hunk->header, hunk->header_len)));
    file->hunks.push_back(std::move(h));
  }
  return 0;
}

int on_line(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& files = *static_cast<FileMap*>(payload);
  DiffFileDisplay* file = record_of(files, delta);
  // Lines attach to the newest hunk, so back() below needs on_hunk to have run first for this
  // file.
  if (file == nullptr || file->hunks.empty()) return 0;
  DiffLineDisplay l;
  if (line->origin == GIT_DIFF_LINE_ADDITION) {
    ++file->additions;
    l.type = "add";
  } else if (line->origin == GIT_DIFF_LINE_DELETION) {
    ++file->deletions;
    l.type = "del";
  } else {
    // Covers unchanged lines and also libgit2's markers for a missing newline at the end of the
    // file; neither count changes.
    l.type = "context";
  }
  std::string content = support::utf8::lossy(std::string_view(line->content, line->content_len));
  while (!content.empty() && content.back() == '\n') content.pop_back();
  l.content = std::move(content);
  // libgit2 gives -1 for the side a line does not exist on: an added line has old_lineno -1, so
  // its old number stays absent.
  if (line->old_lineno >= 0) l.old_line_no = static_cast<std::uint32_t>(line->old_lineno);
  if (line->new_lineno >= 0) l.new_line_no = static_cast<std::uint32_t>(line->new_lineno);
  file->hunks.back().lines.push_back(std::move(l));
  return 0;
}

}  // namespace

void to_json(json& j, const DiffLineDisplay& l) {
  j = json{{"type", l.type},
           {"content", l.content},
           {"oldLineNo", optional_number(l.old_line_no)},
           {"newLineNo", optional_number(l.new_line_no)}};
}

// The "lines" array is built through the DiffLineDisplay overload above, which nlohmann finds by
// argument type.
void to_json(json& j, const DiffHunkDisplay& h) {
  j = json{{"oldStart", h.old_start},
           {"oldLines", h.old_lines},
           {"newStart", h.new_start},
           {"newLines", h.new_lines},
           {"context", h.context ? json(*h.context) : json(nullptr)},
           {"lines", h.lines}};
}

void to_json(json& j, const DiffFileDisplay& f) {
  j = json{{"path", f.path}, {"additions", f.additions}, {"deletions", f.deletions}, {"hunks", f.hunks}};
}

support::Status DiffService::parse_git2_diff_to_display(git_diff* diff, FileMap& files) {
  // libgit2 calls back file first, then each hunk followed by its lines, which is the order the
  // callbacks rely on. No binary callback is given, so a binary file gets a record without hunks.
  if (git_diff_foreach(diff, on_file, nullptr, on_hunk, on_line, &files) != 0) return last_git_error();
  return support::ok_status();
}

Result<std::vector<DiffFileDisplay>> DiffService::get_diff_for_display(const std::filesystem::path& root,
                                                                       std::uint32_t depth) {
  const std::uint32_t n = depth == 0 ? 1 : depth;
  auto repo = Git2Repository::open(root);
  if (!repo.ok()) return repo.error();
  git_repository* raw = repo->raw();

  git_reference* head_raw = nullptr;
  // Fails in a repository without commits, where HEAD points at no commit yet; the caller then
  // gets an error, not an empty list.
  if (git_repository_head(&head_raw, raw) != 0) return last_git_error();
  handles::Reference head_ref(head_raw);
  git_object* head_obj = nullptr;
  if (git_reference_peel(&head_obj, head_ref.get(), GIT_OBJECT_COMMIT) != 0) return last_git_error();
  handles::Object head_commit(head_obj);
  const auto* head = reinterpret_cast<const git_commit*>(head_commit.get());

  // The commit n - 1 first-parent steps below HEAD, or the oldest one reached.
  handles::Commit base_owned;
  const git_commit* base = head;
  // With depth 3 and history A, B, C (HEAD), the loop steps to B, then A; comparing A with C
  // yields the changes of B and C. If history ends early, the oldest commit is the base and its
  // own changes are not shown.
  for (std::uint32_t i = 1; i < n; ++i) {
    git_commit* parent = nullptr;
    if (git_commit_parentcount(base) == 0 || git_commit_parent(&parent, base, 0) != 0) break;
    // The parent is fetched before this replaces the commit it was read from.
    base_owned.reset(parent);
    base = parent;
  }

  git_tree* head_tree_raw = nullptr;
  if (git_commit_tree(&head_tree_raw, head) != 0) return last_git_error();
  handles::Tree head_tree(head_tree_raw);
  git_tree* base_tree_raw = nullptr;
  if (git_commit_tree(&base_tree_raw, base) != 0) return last_git_error();
  handles::Tree base_tree(base_tree_raw);

  FileMap files;
  if (n >= 2) {
    git_diff* committed_raw = nullptr;
    if (git_diff_tree_to_tree(&committed_raw, raw, base_tree.get(), head_tree.get(), nullptr) != 0) {
      return last_git_error();
    }
    handles::Diff committed(committed_raw);
    // Committed changes go in before uncommitted ones, so a file's hunks keep that order. Counts
    // are summed, not netted: a line added in a commit and deleted in the working tree counts as
    // one addition and one deletion.
    VELK_TRY(parse_git2_diff_to_display(committed.get(), files));
  }

  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  // Without recursion a new directory would appear as one entry; with the content flag, untracked
  // files yield their text as added lines.
  options.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  git_diff* working_raw = nullptr;
  // Compares HEAD's tree with the working tree by way of the index, so staged and unstaged edits
  // arrive as one diff.
  if (git_diff_tree_to_workdir_with_index(&working_raw, raw, head_tree.get(), &options) != 0) {
    return last_git_error();
  }
  handles::Diff working(working_raw);
  VELK_TRY(parse_git2_diff_to_display(working.get(), files));

  std::vector<DiffFileDisplay> out;
  out.reserve(files.size());
  for (auto& [path, file] : files) out.push_back(std::move(file));
  return out;
}

}  // namespace quorrel::services::diff
