#pragma once

// The code blocks of a completed intent: the commit's changed ranges plus the intent's stored
// blocks moved to where their code lives now, encrypted for the update.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorrel::services::repo {
class RepoService;
}

namespace quorrel::handlers::intent {

struct BlockCandidate {
  std::string file_path;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::string content_hash;
  std::string content_snippet;
  std::string code_content;
  std::string head_sha;
};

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
};

CollectedBlocks collect_completion_blocks(const services::repo::RepoService& repo, const std::string& intent_id,
                                          const std::string& origin, const std::optional<std::string>& commit_sha,
                                          const std::optional<nlohmann::json>& existing);

}  // namespace quorrel::handlers::intent
