// Collecting and moving a completed intent's code blocks and encrypting them for the update.
#include "quorrel/services/intents/completion/blocks.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorrel/services/ast/ast_service.hpp"
#include "quorrel/services/intents/code_blocks.hpp"
#include "quorrel/services/git/git2_repository.hpp"
#include "quorrel/services/intents/intent_types.hpp"
#include "quorrel/services/repo/project.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "support/caller.hpp"
#include "support/record.hpp"
#include "support/text.hpp"
#include "support/turn.hpp"

namespace quorrel::services::intents::completion {

using nlohmann::json;
using services::storage::encryption::EncryptionService;
using services::git::git2_repository::Git2Repository;
namespace cb = services::intents::code_blocks;

namespace {

// Only files changed this recently are scanned for a stored block that moved.
constexpr std::int64_t kRecentDays = 7;

// Milliseconds since the phase began; starts the next phase.
class PhaseClock {
 public:
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - start_).count();
    start_ = now;
    return ms;
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The block's lines as they stand in the file, or the snippet when the range holds none.
std::string code_of(const BlockCandidate& block, const std::vector<std::string_view>& lines) {
  const std::size_t first = std::max<std::uint32_t>(block.start_line, 1) - 1;
  const std::size_t last = std::min<std::size_t>(block.end_line, lines.size());
  if (first >= last) return block.content_snippet;
  std::string code;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) code += '\n';
    code += lines[i];
  }
  return code;
}

// A range becomes a block only when it still holds lines: an anchor whose symbol shrank can
// point past the end of the file. The block shares the file's text.
std::optional<BlockCandidate> candidate_at(const std::string& file_path, std::uint32_t start, std::uint32_t end,
                                           cb::SourceFile& file, const std::string& head) {
  auto cut = cb::extract_content_and_hash(file.lines(), start, end);
  if (cut.hash.empty()) return std::nullopt;
  return BlockCandidate{file_path, start, end, std::move(cut.hash), std::move(cut.snippet), head, file.text()};
}

// The block object; `file` is the block's file text with its lines and symbols, shared by the
// blocks of one file.
json patch_entry(const BlockCandidate& block, const std::optional<services::storage::encryption::Key>& key,
                 const std::string& branch, cb::SourceFile* file) {
  json entry = {{"filePath", block.file_path}, {"startLine", block.start_line}, {"endLine", block.end_line},
                {"contentHash", block.content_hash}, {"encrypted", false}, {"headSha", block.head_sha},
                {"branch", branch}};
  if (file != nullptr) {
    const auto language = services::ast::semantic_anchor::from_extension(
        services::ast::semantic_anchor::path_extension(block.file_path));
    const auto* symbols =
        language == services::ast::SourceLanguage::Unknown ? nullptr : file->symbols(language);
    if (symbols != nullptr) {
      if (auto anchor = services::ast::AstService::semantic_anchor_in(*symbols, language, block.start_line,
                                                                      block.end_line)) {
        entry["semanticAnchor"] = support::record::write<services::ast::SemanticAnchor, json>(*anchor);
      }
    }
  }
  if (!key) return entry;
  auto snippet = EncryptionService::encrypt_content(block.content_snippet, *key);
  if (!snippet.ok()) return entry;
  auto code = EncryptionService::encrypt_content(file != nullptr ? code_of(block, file->lines()) : block.content_snippet,
                                                 *key);
  if (!code.ok()) return entry;
  entry["contentSnippet"] = std::move(*snippet);
  entry["codeContent"] = std::move(*code);
  entry["encrypted"] = true;
  return entry;
}

using MergeKey = std::pair<std::string, std::string>;  // content hash, file path

// The texts blocks were cut from, each split and parsed at most once, found by the text a
// block shares.
class SourceFiles {
 public:
  cb::SourceFile& add(std::string text) { return of(std::make_shared<const std::string>(std::move(text))); }
  cb::SourceFile& of(const std::shared_ptr<const std::string>& text) {
    return by_text_.try_emplace(text.get(), text).first->second;
  }

 private:
  std::map<const std::string*, cb::SourceFile> by_text_;
};

}  // namespace

json block_patch_entry(const BlockCandidate& block, const std::optional<services::storage::encryption::Key>& key,
                       const std::string& branch) {
  std::optional<cb::SourceFile> file;
  if (block.file_text) file.emplace(block.file_text);
  return patch_entry(block, key, branch, file ? &*file : nullptr);
}

namespace {

using Key = services::storage::encryption::Key;

// The key of the repository's code; none when its first commit cannot be read.
std::optional<Key> repository_key(const services::repo::RepoService& repo, const std::string& origin) {
  if (auto project = repo.get_project_by_origin_sync(origin)) {
    if (auto initial = repo.initial_commit(project->id); initial.ok()) {
      return EncryptionService::derive_repository_key(*initial, origin);
    }
  }
  return std::nullopt;
}

EncryptedBlocks seal_blocks(const std::optional<Key>& key, const std::string& origin,
                            const std::vector<BlockCandidate>& candidates, const std::string& branch,
                            SourceFiles& files) {
  EncryptedBlocks out;
  if (candidates.empty()) return out;
  if (!key) {
    spdlog::warn("encrypt_raw_blocks_for_patch: encryption_key derivation failed for origin={} ({} blocks will ship "
                 "without their code)",
                 origin, candidates.size());
  }
  out.blocks.get_ref<json::array_t&>().reserve(candidates.size());
  // Blocks of one file share its lines and symbols: a file is split and parsed once.
  for (const auto& c : candidates) {
    json entry = patch_entry(c, key, branch, c.file_text ? &files.of(c.file_text) : nullptr);
    if (entry["encrypted"] != true) ++out.without_code;
    out.blocks.push_back(std::move(entry));
  }
  return out;
}

// The stored block's code as it came back, opened with the key when it is sealed.
std::optional<std::string> stored_code(const services::intents::intent_types::ApiBlock& block,
                                       const std::optional<Key>& key) {
  if (block.code_content.empty()) return std::nullopt;
  if (!block.encrypted) return block.code_content;
  if (!key) return std::nullopt;
  auto plain = EncryptionService::decrypt_content(block.code_content, *key);
  if (!plain.ok()) return std::nullopt;
  return std::move(*plain);
}

}  // namespace

EncryptedBlocks encrypt_raw_blocks_for_patch(const services::repo::RepoService& repo, const std::string& origin,
                                             const std::vector<BlockCandidate>& candidates, const std::string& branch) {
  if (candidates.empty()) return {};
  SourceFiles files;
  return seal_blocks(repository_key(repo, origin), origin, candidates, branch, files);
}

CollectedBlocks collect_completion_blocks(const services::repo::RepoService& repo, const std::string& intent_id,
                                          const std::string& origin, const std::optional<std::string>& commit_sha,
                                          const std::string& effective_status,
                                          const std::function<support::Result<json>()>& fetch_existing) {
  // Reading, splitting, hashing and parsing the files grows with their length, and reading
  // the stored blocks waits on the cloud: none of it needs the engine's state.
  const support::turn::Away away;
  CollectedBlocks out;
  PhaseClock clock;
  SourceFiles files;
  const bool skipped = effective_status == "superseded";
  const std::string head = commit_sha.value_or("");
  auto project = repo.get_project_by_origin_sync(origin);
  std::string branch;
  std::vector<BlockCandidate> fresh;
  std::size_t dropped_files = 0;

  if (skipped) {
    // A superseded intent keeps no blocks of its own.
  } else if (!commit_sha) {
    spdlog::warn("complete_intent: block-capture skipped — request had no commitSha intent={}", intent_id);
  } else if (!project) {
    spdlog::warn("complete_intent: block-capture skipped — no project loaded for origin intent={} origin={}", intent_id,
                 origin);
  } else if (auto opened = Git2Repository::open(services::repo::path_text(project->root)); !opened.ok()) {
    spdlog::warn("complete_intent: block-capture skipped — Git2Repository::open failed intent={} root={} error={}",
                 intent_id, support::text::debug_quote(services::repo::path_text(project->root)),
                 opened.error().message());
  } else {
    if (auto b = opened->get_current_branch(); b.ok()) branch = *b;
    auto ranges = opened->get_commit_changed_ranges(*commit_sha);
    if (!ranges.ok()) {
      spdlog::warn("complete_intent: block-capture skipped — get_commit_changed_ranges failed intent={} sha={} error={}",
                   intent_id, *commit_sha, ranges.error().message());
    } else {
      // A file with several ranges is read and split once; its blocks share the text.
      std::map<std::string, cb::SourceFile*> committed;
      for (const auto& [path, start, end] : *ranges) {
        auto [at, first] = committed.try_emplace(path, nullptr);
        if (first) {
          auto read = opened->get_file_from_commit(*commit_sha, path);
          if (read.ok()) {
            at->second = &files.add(std::move(*read));
          } else {
            ++dropped_files;
            spdlog::warn("complete_intent: block-capture dropped file — get_file_from_commit failed intent={} sha={} "
                         "file={} error={}",
                         intent_id, *commit_sha, path, read.error().message());
          }
        }
        if (!at->second) continue;
        if (auto c = candidate_at(path, start, end, *at->second, head)) fresh.push_back(std::move(*c));
      }
    }
  }
  spdlog::info(
      "complete_intent timing: phase=new_block_capture elapsed={:.3f}ms new_blocks={} status={} skipped={} "
      "dropped_files={}",
      clock.lap(), fresh.size(), effective_status, skipped, dropped_files);

  support::Result<json> existing = skipped ? support::Result<json>(json::array()) : fetch_existing();
  spdlog::info("complete_intent timing: phase=existing_blocks_fetch elapsed={:.3f}ms count={} skipped={}", clock.lap(),
               existing.ok() ? existing->size() : 0, skipped);
  // Stored blocks that cannot be read leave the update without blocks: never overwrite them.
  // The commit's own blocks are kept, to be merged with them once they can be read.
  if (!existing.ok()) {
    out.unread = existing.error().message();
    if (!fresh.empty()) {
      auto sealed = seal_blocks(repository_key(repo, origin), origin, fresh, branch, files);
      out.unmerged = std::move(sealed.blocks);
      out.without_code = sealed.without_code;
    }
    return out;
  }

  std::vector<BlockCandidate> moved;
  std::vector<const json*> carried;  // stored blocks that go back as they were
  std::optional<Key> key;            // derived once, when first needed
  if (!existing->empty() && project) {
    // The stored blocks of one file read, split and parse it once.
    std::map<std::string, cb::SourceFile*> sources;
    const auto source = [&](const std::string& rel) -> cb::SourceFile* {
      auto [at, first] = sources.try_emplace(rel, nullptr);
      if (first) {
        if (auto text = cb::read_source(project->root, rel)) at->second = &files.add(std::move(*text));
      }
      return at->second;
    };
    std::vector<std::pair<const json*, services::intents::intent_types::ApiBlock>> needs_scan;
    for (const auto& stored : *existing) {
      auto block = support::record::read<services::intents::intent_types::ApiBlock>(stored);
      if (!block.ok()) {
        carried.push_back(&stored);
        continue;
      }
      cb::SourceFile* file = source(block->file_path);
      const auto range = file != nullptr ? cb::local_range(*block, *file) : std::nullopt;
      if (auto c = range ? candidate_at(block->file_path, range->start_line, range->end_line, *file, head)
                         : std::nullopt) {
        moved.push_back(std::move(*c));
      } else {
        needs_scan.emplace_back(&stored, std::move(*block));
      }
    }
    spdlog::info("complete_intent timing: phase=reanchor_tiers_1_2 elapsed={:.3f}ms anchored={} needs_scan={}",
                 clock.lap(), moved.size(), needs_scan.size());

    if (needs_scan.empty()) {
      spdlog::info("complete_intent timing: phase=content_scan skipped (all blocks anchored via tiers 1+2)");
    } else {
      // Tier 3 reads the recently changed files and compares or hashes their lines, work that
      // grows with a generated file's length: it stops when the requester has gone (the blocks
      // then stay as stored).
      const auto gone = support::caller::gone_check();
      spdlog::debug("complete_intent: looking for {} moved block(s) without the engine's turn", needs_scan.size());
      std::set<std::string> recent;
      if (auto opened = Git2Repository::open(services::repo::path_text(project->root)); opened.ok()) {
        if (auto files = opened->files_changed_in_last_days(kRecentDays); files.ok()) recent = std::move(*files);
      }
      spdlog::info("complete_intent timing: phase=recent_files_walk elapsed={:.3f}ms files={}", clock.lap(),
                   recent.size());

      std::set<std::uint32_t> widths;
      for (const auto& [stored, block] : needs_scan) {
        if (block.end_line >= block.start_line) widths.insert(block.end_line - block.start_line + 1);
      }
      const bool sealed_code = std::any_of(needs_scan.begin(), needs_scan.end(), [](const auto& entry) {
        return entry.second.encrypted && !entry.second.code_content.empty();
      });
      if (sealed_code) key = repository_key(repo, origin);
      std::vector<cb::Sought> sought;
      std::vector<std::optional<std::size_t>> sought_at;  // per block needing a scan
      std::size_t by_code = 0;
      for (const auto& [stored, block] : needs_scan) {
        const auto digest = cb::digest_of(block.content_hash);
        if (!digest) {
          sought_at.emplace_back();
          continue;
        }
        const std::uint32_t height = block.end_line >= block.start_line ? block.end_line - block.start_line + 1 : 0;
        cb::Sought one{*digest, std::nullopt, height};
        if (auto code = stored_code(block, key)) one.normalized = cb::normalized_if_hashes_to(*code, *digest);
        if (one.normalized) ++by_code;
        sought_at.emplace_back(sought.size());
        sought.push_back(std::move(one));
      }
      const auto scan = cb::find_unique_places(project->root, recent, widths, sought, [&gone] { return gone && gone(); });
      spdlog::info("complete_intent timing: phase=content_scan elapsed={:.3f}ms files={} widths={} by_code={} by_hash={} "
                   "lines={}{}",
                   clock.lap(), recent.size(), widths.size(), by_code, sought.size() - by_code, scan.lines,
                   scan.stopped ? " stopped: the requester has gone" : "");

      // A place is cut from the file as it is read now, not as tiers 1 and 2 read it: the file
      // may have changed since, and a place whose lines no longer hash as stored (changed
      // again after the scan) leaves the block as stored.
      std::map<std::string, cb::SourceFile*> rescanned;
      std::size_t anchored = 0;
      for (std::size_t i = 0; i < needs_scan.size(); ++i) {
        const auto& found = sought_at[i] ? scan.places[*sought_at[i]] : std::nullopt;
        cb::SourceFile* file = nullptr;
        if (found) {
          auto [at, first] = rescanned.try_emplace(found->file_path, nullptr);
          if (first) {
            if (auto text = cb::read_source(project->root, found->file_path)) {
              // Unchanged since tiers 1 and 2 read it: its lines and symbols are worked out once.
              const auto read = sources.find(found->file_path);
              const bool same = read != sources.end() && read->second != nullptr && *read->second->text() == *text;
              at->second = same ? read->second : &files.add(std::move(*text));
            }
          }
          file = at->second;
        }
        auto c = file != nullptr ? candidate_at(found->file_path, found->start_line, found->end_line, *file, head)
                                 : std::nullopt;
        if (c && cb::digest_of(c->content_hash) == sought[*sought_at[i]].digest) {
          moved.push_back(std::move(*c));
          ++anchored;
        } else {
          carried.push_back(needs_scan[i].first);
        }
      }
      spdlog::info("complete_intent timing: phase=reanchor_tier_3 elapsed={:.3f}ms scanned={} anchored={} dropped={}",
                   clock.lap(), needs_scan.size(), anchored, needs_scan.size() - anchored);
    }
  } else {
    for (const auto& stored : *existing) carried.push_back(&stored);
  }

  // A new block wins over a moved one with the same content in the same file.
  std::map<MergeKey, BlockCandidate> merged;
  for (auto& c : moved) merged.insert_or_assign(MergeKey{c.content_hash, c.file_path}, std::move(c));
  for (auto& c : fresh) merged.insert_or_assign(MergeKey{c.content_hash, c.file_path}, std::move(c));
  std::vector<BlockCandidate> list;
  list.reserve(merged.size());
  for (auto& [k, c] : merged) list.push_back(std::move(c));
  if (!key && !list.empty()) key = repository_key(repo, origin);
  auto sealed = seal_blocks(key, origin, list, branch, files);

  for (const json* stored : carried) sealed.blocks.push_back(*stored);
  spdlog::info("complete_intent timing: phase=merge_and_encrypt elapsed={:.3f}ms merged={} encrypted={} carried={}",
               clock.lap(), list.size(), list.size() - sealed.without_code, carried.size());
  out.blocks = std::move(sealed.blocks);
  out.without_code = sealed.without_code;
  return out;
}

}  // namespace quorrel::services::intents::completion
