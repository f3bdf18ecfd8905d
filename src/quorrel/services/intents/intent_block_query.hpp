// Finding intents by file and line range through their locally placed blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorrel/services/intents/intent_types.hpp"
#include "support/error.hpp"

namespace quorrel::services::api {
class ApiService;
}

namespace quorrel::services::intents::intent_block_query {

// One intent matched to a line range: the best-overlapping block as placed locally.
struct MatchedIntent {
  nlohmann::json intent;
  std::uint32_t block_start_line = 0;
  std::uint32_t block_end_line = 0;
  std::uint32_t overlap_start = 0;
  std::uint32_t overlap_end = 0;
};

// Where a block stands now in the local working copy.
struct LocalPlacement {
  std::string file_path;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
};

// The first of "_id", "intentId", "id" that is non-empty text; empty otherwise.
std::string intent_id_of(const nlohmann::json& intent);

// The intents with blocks in the file, as the cloud service lists them. A failed query is
// an error, so callers can tell "no intents" from "could not ask".
support::Result<std::vector<nlohmann::json>> fetch_intents_for_file(api::ApiService& api,
                                                                    std::string_view origin,
                                                                    std::string_view file_path);

// The socket view of an intent (intentId, title, author, status, description, branch,
// forkedFrom).
nlohmann::json ipc_intent_base(const nlohmann::json& intent);
// The view plus "blocks": the intent's blocks in exactly that file.
nlohmann::json ipc_intents_for_file(const nlohmann::json& intent, std::string_view file_path);
// The view plus "overlappingLines".
nlohmann::json ipc_intent_for_lines(const MatchedIntent& matched);

// Places a block in the local copy: its stored range while the content hash of those lines
// still matches, else where its semantic anchor leads. A file outside the root or an
// unreadable file gives none.
std::optional<LocalPlacement> try_reanchor_block_local(const intents::intent_types::ApiBlock& block,
                                                       const std::filesystem::path& root);

// The intents that have a block in the file overlapping [start, end] once placed locally;
// for each, its block with the largest overlap (the earlier one on a tie). Input order.
std::vector<MatchedIntent> match_intents_for_lines(const std::vector<nlohmann::json>& intents,
                                                   const std::filesystem::path& root,
                                                   std::string_view file_path,
                                                   std::uint32_t start_line,
                                                   std::uint32_t end_line, bool anchored_only);

}  // namespace quorrel::services::intents::intent_block_query
