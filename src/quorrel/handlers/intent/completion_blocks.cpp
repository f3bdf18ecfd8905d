/*
 * Builds the list of code blocks that goes out when an intent is completed. Ranges changed by the
 * commit are cut out as new blocks, while stored blocks are placed again in the working files or
 * carried over untouched. New and placed blocks are merged by content hash and file, then
 * encrypted with a key derived from the repository's initial commit and its origin. Trouble with
 * the project, commit or key is logged and costs blocks or their code, and is not returned as an
 * error.
 */
#include "quorrel/handlers/intent/completion_blocks.hpp"

#include <map>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorrel/services/code_blocks.hpp"
#include "quorrel/services/encryption.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/intent_types.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/record.hpp"

namespace quorrel::handlers::intent {

using nlohmann::json;
using services::encryption::EncryptionService;
using services::git2_repository::Git2Repository;

// Gives one output block per candidate, in the same order. Without a key the blocks still go out
// with path, lines and hash, but with neither text, and are counted in without_code.
EncryptedBlocks encrypt_raw_blocks_for_patch(const services::repo::RepoService& repo, const std::string& origin,
                                             const std::vector<BlockCandidate>& candidates, const std::string& branch) {
  EncryptedBlocks out;
  if (candidates.empty()) return out;
  // Stays empty if any of the three steps fails: finding the project, opening its repository or
  // reading the initial commit. The single test below covers them all.
  std::optional<services::encryption::Key> key;
  if (auto project = repo.get_project_by_origin_sync(origin)) {
    if (auto opened = Git2Repository::open(services::repo::path_text(project->root)); opened.ok()) {
      if (auto initial = opened->get_initial_commit(); initial.ok()) {
        key = EncryptionService::derive_repository_key(*initial, origin);
      }
    }
  }
  if (!key) {
    spdlog::warn("encrypt_raw_blocks_for_patch: encryption_key derivation failed for origin={} ({} blocks will ship "
                 "without their code)",
                 origin, candidates.size());
  }
  for (const auto& c : candidates) {
    // Starts as a block without code and with the flag off; the texts and the flag are added
    // together below, so plaintext never enters the block.
    json block = {{"filePath", c.file_path}, {"startLine", c.start_line}, {"endLine", c.end_line},
                  {"contentHash", c.content_hash}, {"encrypted", false}, {"headSha", c.head_sha},
                  {"branch", branch}};
    bool sealed = false;
    if (key) {
      auto snippet = EncryptionService::encrypt_content(c.content_snippet, *key);
      auto content = EncryptionService::encrypt_content(c.code_content, *key);
      // Both texts must be sealed before either is stored, so a block has both or none.
      if (snippet.ok() && content.ok()) {
        block["contentSnippet"] = *snippet;
        block["codeContent"] = *content;
        block["encrypted"] = true;
        sealed = true;
      }
    }
    if (!sealed) ++out.without_code;
    out.blocks.push_back(std::move(block));
  }
  return out;
}

// Capturing from the commit and handling the stored blocks are independent: when the capture is
// skipped, the stored blocks are still placed or carried over.
CollectedBlocks collect_completion_blocks(const services::repo::RepoService& repo, const std::string& intent_id,
                                          const std::string& origin, const std::optional<std::string>& commit_sha,
                                          const std::optional<json>& existing) {
  CollectedBlocks out;
  const std::string head = commit_sha.value_or("");
  auto project = repo.get_project_by_origin_sync(origin);
  std::string branch;
  std::vector<BlockCandidate> fresh;

  if (!commit_sha) {
    spdlog::warn("complete_intent: block-capture skipped — request had no commitSha intent={}", intent_id);
  } else if (!project) {
    spdlog::warn("complete_intent: block-capture skipped — no project loaded for origin intent={} origin={}", intent_id,
                 origin);
  } else if (auto opened = Git2Repository::open(services::repo::path_text(project->root)); !opened.ok()) {
    spdlog::warn("complete_intent: block-capture skipped — Git2Repository::open failed intent={} error={}", intent_id,
                 opened.error().message());
  } else {
    // A branch that cannot be read is no reason to stop; the blocks then carry an empty branch
    // name.
    if (auto b = opened->get_current_branch(); b.ok()) branch = *b;
    auto ranges = opened->get_commit_changed_ranges(*commit_sha);
    if (!ranges.ok()) {
      spdlog::warn("complete_intent: block-capture skipped — get_commit_changed_ranges failed intent={} sha={} error={}",
                   intent_id, *commit_sha, ranges.error().message());
    } else {
      for (const auto& [path, start, end] : *ranges) {
        // Reads the file as it is in the commit, because the ranges refer to that content and the
        // working copy may have moved on.
        auto text = opened->get_file_from_commit(*commit_sha, path);
        if (!text.ok()) {
          spdlog::warn("complete_intent: block-capture dropped file — get_file_from_commit failed intent={} sha={} "
                       "file={} error={}",
                       intent_id, *commit_sha, path, text.error().message());
          continue;
        }
        auto cut = services::code_blocks::extract_content_and_hash(*text, start, end);
        // An empty hash means there is no content to identify the block by, and the merge below
        // uses the hash as its key.
        if (cut.hash.empty()) continue;
        fresh.push_back({path, start, end, cut.hash, cut.snippet, cut.content, head});
      }
    }
  }

  // Stored blocks that cannot be read leave the update without blocks: never overwrite them.
  if (!existing) return out;

  std::vector<BlockCandidate> moved;
  json kept = json::array();  // stored blocks carried over as they are
  for (const auto& stored : *existing) {
    auto block = support::record::read<services::intent_types::ApiBlock>(stored);
    std::optional<services::code_blocks::Placement> place;
    if (block.ok() && project) place = services::code_blocks::try_reanchor_block_local(*block, project->root);
    // Lands here when the stored block does not read as an ApiBlock, when no project is loaded or
    // when no new place was found.
    if (!place) {
      kept.push_back(stored);
      continue;
    }
    // Hash and texts are cut afresh from the place that was found, so they match the new lines and
    // not the stored ones.
    auto cut = services::code_blocks::extract_content_and_hash(place->text, place->start_line, place->end_line);
    moved.push_back({place->file_path, place->start_line, place->end_line, cut.hash, cut.snippet, cut.content, head});
  }

  // A new block wins over a moved one with the same content in the same file.
  std::map<std::pair<std::string, std::string>, BlockCandidate> merged;
  for (auto& c : moved) merged[{c.content_hash, c.file_path}] = std::move(c);
  for (auto& c : fresh) merged[{c.content_hash, c.file_path}] = std::move(c);
  std::vector<BlockCandidate> list;
  for (auto& [k, c] : merged) list.push_back(std::move(c));
  auto sealed = encrypt_raw_blocks_for_patch(repo, origin, list, branch);
  // Added after the encryption so that stored blocks are not sealed a second time or counted in
  // without_code.
  for (auto& b : kept) sealed.blocks.push_back(std::move(b));
  // The list was passed by const reference and still has its size: 5 merged with 2 lacking code
  // logs encrypted=3.
  spdlog::info("complete_intent timing: phase=merge_and_encrypt merged={} encrypted={} carried={}", list.size(),
               list.size() - sealed.without_code, kept.size());
  out.blocks = std::move(sealed.blocks);
  out.without_code = sealed.without_code;
  return out;
}

}  // namespace quorrel::handlers::intent
