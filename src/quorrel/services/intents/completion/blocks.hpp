// The code blocks kept when an intent is completed.
#pragma once

// The code blocks of a completed intent: the commit's changed ranges plus the intent's stored
// blocks moved to where their code lives now, encrypted for the update.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/services/storage/encryption.hpp"
#include "support/error.hpp"

namespace quorrel::services::repo {
class RepoService;
}

namespace quorrel::services::intents::completion {

// A block kept for the update: its range, the hash and snippet of that range, and the whole
// text of the file it was read from (shared between the blocks of one file).
struct BlockCandidate {
  std::string file_path;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::string content_hash;
  std::string content_snippet;
  std::string head_sha;
  std::shared_ptr<const std::string> file_text;
};

// The block object of the intent update. With a key, snippet and code go out encrypted and
// `encrypted` is true; without one, or when either encryption fails, both are left out and
// `encrypted` is false. `semanticAnchor` is present when the range has an enclosing symbol.
nlohmann::json block_patch_entry(const BlockCandidate& block, const std::optional<services::storage::encryption::Key>& key,
                                 const std::string& branch);

struct EncryptedBlocks {
  nlohmann::json blocks = nlohmann::json::array();
  // Blocks that went out without their code because it could not be encrypted.
  std::size_t without_code = 0;
};

// One block per candidate, in order. Code only ever leaves encrypted: without a key, or when
// encryption fails, the block keeps its hash and lines and drops snippet and content.
EncryptedBlocks encrypt_raw_blocks_for_patch(const services::repo::RepoService& repo, const std::string& origin,
                                             const std::vector<BlockCandidate>& candidates, const std::string& branch);

struct CollectedBlocks {
  // None when the stored blocks could not be read: the update then leaves them untouched.
  std::optional<nlohmann::json> blocks;
  std::size_t without_code = 0;
  // The commit's new blocks, sealed, when the stored blocks could not be read: they wait to
  // be merged with them (none when the commit brought no block); `unread` says why.
  std::optional<nlohmann::json> unmerged;
  std::string unread;
};

// New blocks from the commit's changed ranges, plus the stored blocks (read through
// `fetch_existing`) re-anchored: own range, enclosing symbol, then a unique place among files
// changed in the last 7 days. A stored block that no tier places is carried over as it was.
// A superseded intent gets no blocks and fetches none. Runs without the engine's turn, and
// stops looking for moved blocks when the requester has gone.
CollectedBlocks collect_completion_blocks(const services::repo::RepoService& repo, const std::string& intent_id,
                                          const std::string& origin, const std::optional<std::string>& commit_sha,
                                          const std::string& effective_status,
                                          const std::function<support::Result<nlohmann::json>()>& fetch_existing);

}  // namespace quorrel::services::intents::completion
