// Rebuilding a teammate's version of a file, and a file's version on another branch.

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include <git2.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/config.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/diff/diff_service.hpp"
#include "quorrel/services/diff/sections.hpp"
#include "quorrel/services/storage/encryption.hpp"
#include "quorrel/services/git/commit_fetch.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/git/git_handles.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/lines.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::diff {

namespace fs = std::filesystem;
using nlohmann::json;
using support::Error;
using git::git2_repository::Git2Repository;
namespace handles = git::git2_repository::handles;

void to_json(json& j, const PeerFile& p) {
  j = json{{"extract_dir", p.extract_dir},
           {"fpath", p.fpath},
           {"peer_file", p.peer_file},
           {"title", p.title},
           {"user_id", p.user_id}};
  if (p.warning) j["warning"] = *p.warning;
}

namespace {

constexpr std::string_view kDiffFileName = "_quv.active.diffs";
constexpr std::string_view kBranchFolder = "branch_diff";
constexpr std::string_view kArrow = "\xE2\x86\x94";  // U+2194
constexpr std::string_view kPatchWarning =
    "the teammate's change did not apply cleanly; the file may be incomplete";

std::string path_text(const fs::path& p) { return support::utf8::lossy(p.native()); }

std::string first_chars(std::string_view sha, std::size_t n) { return std::string(sha.substr(0, n)); }

// An outside name as one folder name: kept when it is a safe component, hashed otherwise.
std::string folder_name_for(std::string_view name) {
  if (support::fs::is_safe_name_component(name)) return std::string(name);
  return "h-" + support::crypto::sha256_hex(name);
}

// The repository-relative path, normalised; refused when it is empty, absolute or climbs out.
Result<std::string> normalised_relative(std::string_view relative) {
  auto confined = support::fs::confine(fs::path("/"), relative);
  if (!confined.ok()) {
    return support::make_error("Invalid file path {}: it must stay inside the repository",
                               support::text::debug_quote(relative));
  }
  std::string out = confined->lexically_relative("/").generic_string();
  if (out.empty() || out == "." || out.back() == '/') {
    return support::make_error("Invalid file path {}: it names no file",
                               support::text::debug_quote(relative));
  }
  return out;
}

std::string last_component(std::string_view relative) {
  const fs::path p(relative);
  return p.has_filename() ? support::utf8::lossy(p.filename().native()) : std::string();
}

// The file path relative to the repository root, as the peer's diff names it.
Result<std::string> peer_relative_path(std::string_view root, std::string_view file_path) {
  if (root.empty()) return Error("Invalid repository root: it is empty");
  if (file_path.substr(0, root.size()) == root) {
    const fs::path file(file_path);
    const fs::path r(root);
    const fs::path rest = file.lexically_relative(r);
    // A root /a/b is not a path prefix of /a/bc/x.
    bool whole = true;
    auto fit = file.begin();
    for (auto rit = r.begin(); rit != r.end(); ++rit) {
      if (rit->empty()) continue;  // a trailing separator of the root
      if (fit == file.end() || *fit != *rit) {
        whole = false;
        break;
      }
      ++fit;
    }
    if (!whole || rest.empty()) return Error("Failed to strip workspace prefix");
    std::string text = rest.generic_string();
    text.erase(0, text.find_first_not_of('/'));
    return normalised_relative(text);
  }
  const std::string text(file_path);
  if (!text.empty() && text.front() == '/') {
    return support::make_error("File {} is not inside the repository {}",
                               support::text::debug_quote(file_path), support::text::debug_quote(root));
  }
  return normalised_relative(text);
}

// True when the diff holds exactly one file section and it names the file (as sections list
// it: a name that reads as a quoted one is quoted once more).
bool diff_names_only(std::string_view diff, const std::string& relative) {
  std::size_t headers = 0;
  support::lines::Reader lines(diff);
  while (const auto line = lines.next()) {
    if (line->substr(0, 5) == "diff ") ++headers;
  }
  if (headers != 1) return false;
  const SectionMap split = DiffService::split_diff_by_file(diff);
  return split.size() == 1 && split.begin()->first == sections::file_path_name(relative);
}

// The section without git's file modes, for patch: it would refuse to change a symbolic link's
// target in a regular file, and the rebuilt file keeps its own private mode.
std::string without_modes(std::string_view section) {
  std::string out;
  out.reserve(section.size());
  std::size_t at = 0;
  while (at < section.size()) {
    const std::size_t nl = section.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? section.size() : nl + 1;
    const std::string_view line = section.substr(at, end - at);
    if (line.substr(0, 2) == "@@") break;
    at = end;
    const bool mode_line = line.substr(0, 14) == "new file mode " || line.substr(0, 18) == "deleted file mode " ||
                           line.substr(0, 9) == "old mode " || line.substr(0, 9) == "new mode ";
    if (mode_line) continue;
    if (line.substr(0, 6) == "index ") {
      // "index abc..def 100644": the hashes only.
      const std::size_t space = line.find(' ', 6);
      if (space != std::string_view::npos) {
        out.append(line.substr(0, space));
        out += '\n';
        continue;
      }
    }
    out.append(line);
  }
  out.append(section.substr(at));
  return out;
}

// Applies the diff to the one target file. A failure never fails the rebuild: the caller
// shows the file with a warning.
support::Status apply_patch(const std::string& diff_text, const fs::path& folder,
                            const std::string& relative) {
  if (!support::process::which("patch")) {
    return Error("patch command not found. Please install patch utility.");
  }
  // A file section of an uploaded diff has no line feed after its last line, and patch
  // refuses a diff that ends inside a line.
  std::string input = diff_text;
  if (input.empty() || input.back() != '\n') input += '\n';
  // The target is named, so the names inside the diff cannot point patch at another file;
  // no prompts, no backups, rejects discarded.
  auto out = support::process::run({.argv = {"patch", "--batch", "--forward", "--no-backup-if-mismatch",
                                             "--reject-file=-", "-p1", "--", relative},
                                    .cwd = folder,
                                    .stdin_data = std::move(input),
                                    .timeout = std::chrono::seconds(60)});
  if (!out.ok()) return out.error();
  if (!out->success()) {
    spdlog::warn("DIFFS: Patch command had non-zero exit: {}", support::utf8::lossy(out->stderr_text));
    return Error("Patch command had non-zero exit");
  }
  return support::ok_status();
}

// Whether the repository holds the commit; an id libgit2 cannot read counts as absent.
Result<bool> peer_base_commit_present(const std::string& root, const std::string& sha) {
  auto repo = Git2Repository::open(root);
  if (!repo.ok()) return repo.error();
  git_oid oid;
  if (sha.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&oid, sha.data(), sha.size()) != 0) {
    git_error_clear();
    return false;
  }
  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, repo->raw()) != 0) return git::git2_repository::last_git_error();
  handles::Handle<git_odb, git_odb_free> odb(odb_raw);
  return git_odb_exists(odb.get(), &oid) == 1;
}

// The file as it stood at the commit the teammate's change is based on. A clone that has not
// fetched that commit yet fetches it once; the teammate's file is never rebuilt on another base.
Result<std::string> read_peer_base(const std::string& root, const std::string& sha, const std::string& path) {
  if (!is_valid_csha(sha)) {
    return support::make_error("The teammate's change names no commit it is based on ({})",
                               support::text::debug_quote(sha));
  }
  auto present = peer_base_commit_present(root, sha);
  if (!present.ok()) return present.error();
  if (!*present) {
    spdlog::info("DIFFS: Commit {} of the teammate's change is not in this clone; fetching it", first_chars(sha, 8));
    const auto fetched = git::commit_fetch::fetch_commit_once(fs::path(root), sha);
    present = peer_base_commit_present(root, sha);
    if (!present.ok()) return present.error();
    if (!*present) {
      return support::make_error("The teammate's change is based on commit {}, which this clone does not have{}", sha,
                                 fetched.ok() ? std::string(" (the origin did not give it)")
                                              : ": fetching it failed: " + fetched.error().message());
    }
  }
  auto repo = Git2Repository::open(root);
  if (!repo.ok()) return repo.error();
  auto content = repo->get_blob_from_commit(sha, path);
  if (!content.ok()) {
    return support::make_error("{} is not a file in the teammate's base commit {}", path, first_chars(sha, 8));
  }
  return content;
}

}  // namespace

Result<PeerFile> DiffService::diff_with_peer(const std::string& root, const std::string& user_id,
                                             const std::string& file_path, const std::string& origin,
                                             const std::string& s3key, const std::string& sha,
                                             const std::string& initial_commit) const {
  spdlog::info("DIFFS: diff_with_peer - user_id: {}, file_path: {}", user_id, file_path);
  if (user_id.empty()) return Error("Invalid peer user id: it is empty");

  auto relative_result = peer_relative_path(root, file_path);
  if (!relative_result.ok()) return relative_result.error();
  const std::string relative = std::move(relative_result).value();
  spdlog::info("DIFFS: diff_with_peer - relative_path: {}", relative);

  const fs::path user_dir =
      working_folder_ / config::Config::make_default().peer_extract_dir / folder_name_for(user_id);
  const fs::path diff_file = user_dir / std::string(kDiffFileName);
  const fs::path peer_file = user_dir / relative;
  if (peer_file == diff_file) {
    return support::make_error("Invalid file path {}: it is reserved", support::text::debug_quote(relative));
  }
  spdlog::info("DIFFS: diff_with_peer - downloaded_file: {}, peer_file: {}",
               support::text::debug_quote(diff_file.native()), support::text::debug_quote(peer_file.native()));

  const std::string path = "/repos/diff-file?origin=" + support::text::percent_encode_query_value(origin) +
                           "&fpath=" + support::text::percent_encode_query_value(s3key);
  spdlog::info("DIFFS: Downloading diff file from: {}", path);
  auto body = api_->make_authenticated_text_request("GET", path);
  if (!body.ok()) {
    spdlog::warn("DIFFS: API request failed with error: {}", body.error().message());
    return Error("Failed to download diff file from API: " + body.error().message());
  }
  spdlog::info("DIFFS: API request successful, received {} bytes", body->size());

  std::string diff_text;
  const std::string_view b = *body;
  if (b.substr(0, 10) == "diff --git" || b.substr(0, 9) == "diff --cc") {
    spdlog::info("DIFFS: Content is already a plain diff (public repo), skipping decryption");
    diff_text = std::move(body).value();
  } else {
    spdlog::info("DIFFS: Decrypting peer diff");
    if (initial_commit.empty()) {
      return Error("Failed to derive encryption key", Error("the repository's initial commit is unknown"));
    }
    const auto key = storage::encryption::EncryptionService::derive_repository_key(initial_commit, origin);
    // A section is the teammate's bytes, whatever their encoding.
    auto plain = storage::encryption::EncryptionService::decrypt_content_bytes(b, key);
    if (!plain.ok()) return plain.error().context("Failed to decrypt peer diff");
    diff_text = std::move(plain).value();
  }
  // Whatever came down may only change the file that was asked for.
  if (!diff_names_only(diff_text, relative)) {
    spdlog::warn("DIFFS: Peer diff ({} bytes) does not hold exactly the file {}", diff_text.size(), relative);
    return support::make_error("Peer diff does not match the requested file {}", relative);
  }
  const SectionFacts facts = read_section_facts(diff_text);
  // git prints no content for a changed binary file: any file handed over would be wrong.
  if (facts.binary) {
    spdlog::warn("DIFFS: Peer diff of {} is binary and carries no content", relative);
    return support::make_error("The teammate's version of {} cannot be rebuilt: it is a binary file", relative);
  }
  // A renamed or copied file starts from its old path.
  std::string base_path = relative;
  if (facts.source) {
    auto source = normalised_relative(*facts.source);
    if (!source.ok()) return source.error();
    base_path = std::move(source).value();
  }

  // Every folder on the way is made private and no link in the working folder is followed.
  if (auto made = support::fs::create_private_dir(working_folder_); !made.ok()) {
    return Error("Failed to create user extract directory", made.error());
  }
  auto write_peer = [&](const fs::path& file, std::string_view content) {
    return support::fs::write_beneath(working_folder_, file.lexically_relative(working_folder_), content, 0600);
  };
  if (auto written = write_peer(diff_file, diff_text); !written.ok()) {
    return written.error().context("Failed to write decrypted diff file");
  }
  spdlog::info("DIFFS: Diff content ready ({} bytes)", diff_text.size());

  // The file as it stood at the peer's commit, byte for byte; a file the peer added has none.
  if (facts.deleted) {
    spdlog::info("DIFFS: Peer diff indicates deleted file, creating empty file");
    if (auto written = write_peer(peer_file, ""); !written.ok()) return written.error();
  } else if (facts.created) {
    if (auto written = write_peer(peer_file, ""); !written.ok()) {
      return written.error().context("Failed to create empty peer file");
    }
  } else {
    auto base = read_peer_base(root, sha, base_path);
    if (!base.ok()) {
      spdlog::warn("DIFFS: No base for the teammate's {}: {}", relative, base.error().message());
      return base.error();
    }
    spdlog::info("DIFFS: Successfully retrieved file content from commit {} ({} bytes)", first_chars(sha, 8),
                 base->size());
    if (auto written = write_peer(peer_file, *base); !written.ok()) {
      return written.error().context("Failed to write peer file");
    }
  }

  PeerFile out;
  // A rename or mode change without a hunk leaves the base as it is.
  if (!facts.deleted && facts.hunks) {
    spdlog::info("DIFFS: Applying peer diff patch");
    if (auto patched = apply_patch(without_modes(diff_text), user_dir, relative); !patched.ok()) {
      spdlog::warn("DIFFS: Failed to apply patch: {}. Peer file may be incomplete.", patched.error().message());
      out.warning = std::string(kPatchWarning);
    }
  }

  out.title = fmt::format("QUV#{} {} Peer changes", last_component(relative), kArrow);
  out.user_id = user_id;
  out.extract_dir = path_text(user_dir);
  out.peer_file = path_text(peer_file);
  out.fpath = file_path.substr(0, root.size()) == root ? file_path : path_text(fs::path(root) / relative);
  spdlog::info("DIFFS: diff_with_peer completed - peer_file: {}", support::text::debug_quote(peer_file.native()));
  return out;
}

Result<PeerFile> DiffService::diff_with_branch(const std::string& root, const std::string& branch,
                                               const std::string& full_path) const {
  // The branch reaches a ref lookup and a folder name: no options, no climbing.
  if (branch.empty() || branch.front() == '-') {
    return support::make_error("Invalid branch name {}", support::text::debug_quote(branch));
  }
  for (const auto& part : fs::path(branch)) {
    if (part == "..") return support::make_error("Invalid branch name {}", support::text::debug_quote(branch));
  }

  auto repo = Git2Repository::open(root);
  if (!repo.ok()) return repo.error();

  // An existing ref only: its commit, then the file's blob in that commit's tree.
  git_reference* ref_raw = nullptr;
  if (git_reference_dwim(&ref_raw, repo->raw(), branch.c_str()) != 0) {
    return support::make_error("Branch not found: {}", support::text::debug_quote(branch));
  }
  handles::Reference ref(ref_raw);
  git_object* commit_raw = nullptr;
  if (git_reference_peel(&commit_raw, ref.get(), GIT_OBJECT_COMMIT) != 0) {
    return git::git2_repository::last_git_error("Branch does not point at a commit").context(
        fmt::format("Branch not found: {}", support::text::debug_quote(branch)));
  }
  handles::Object commit(commit_raw);

  const std::string workspace = path_text(repo->workspace_path());
  std::string_view rest = full_path;
  if (rest.substr(0, workspace.size()) == workspace) rest.remove_prefix(workspace.size());
  auto relative_result = normalised_relative(rest);
  if (!relative_result.ok()) return relative_result.error();
  const std::string relative = std::move(relative_result).value();

  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, reinterpret_cast<git_commit*>(commit.get())) != 0) {
    return git::git2_repository::last_git_error();
  }
  handles::Tree tree(tree_raw);
  git_tree_entry* entry_raw = nullptr;
  if (git_tree_entry_bypath(&entry_raw, tree.get(), relative.c_str()) != 0) {
    return support::make_error("File {} not found on branch {}", relative, branch);
  }
  handles::TreeEntry entry(entry_raw);
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) {
    return support::make_error("File {} on branch {} is not a file", relative, branch);
  }
  git_object* blob_raw = nullptr;
  if (git_tree_entry_to_object(&blob_raw, repo->raw(), entry.get()) != 0) {
    return git::git2_repository::last_git_error();
  }
  handles::Object blob(blob_raw);
  auto* b = reinterpret_cast<git_blob*>(blob.get());
  const std::string_view content(static_cast<const char*>(git_blob_rawcontent(b)),
                                 static_cast<std::size_t>(git_blob_rawsize(b)));

  // A branch name becomes nested folders when every part of it is a safe name.
  fs::path branch_dir = working_folder_ / std::string(kBranchFolder);
  bool safe = true;
  for (const auto& part : fs::path(branch)) {
    if (!support::fs::is_safe_name_component(part.native())) safe = false;
  }
  branch_dir /= safe ? fs::path(branch) : fs::path(folder_name_for(branch));
  const fs::path peer_file = branch_dir / relative;
  // Private like the rest of the working folder; written without following any link in it.
  if (auto made = support::fs::create_private_dir(working_folder_); !made.ok()) return made.error();
  if (auto written = support::fs::write_beneath(working_folder_, peer_file.lexically_relative(working_folder_),
                                                content, 0600);
      !written.ok()) {
    return written.error();
  }

  PeerFile out;
  out.title = fmt::format("{} {} Branch changes", last_component(relative), kArrow);
  out.user_id = branch;
  out.extract_dir = path_text(branch_dir);
  out.peer_file = path_text(peer_file);
  out.fpath = full_path;
  return out;
}

}  // namespace quorrel::services::diff
