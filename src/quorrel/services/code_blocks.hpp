#pragma once

// Content hashes of code and the local re-anchoring of an intent's stored blocks: the same
// range when its content still hashes the same, else the block's enclosing symbol.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "quorrel/services/intent_types.hpp"

namespace quorrel::services::code_blocks {

// SHA-256 over the text's lines, each trimmed, joined by single "\n".
std::array<unsigned char, 32> sha256_normalized_bytes(std::string_view text);

struct Extracted {
  std::string content;  // the range's lines as they stand, joined by "\n"
  std::string hash;     // lower-case hex of the content's normalised hash; "" with no range
  std::string snippet;  // the first 150 characters of the content
};

// The range cut out of the text. Start 0, start past the last line, or an end before the
// start give three empty texts; the end is clamped to the last line.
Extracted extract_content_and_hash(std::string_view text, std::uint32_t start_line,
                                   std::uint32_t end_line);

// Where a block stands now, with the whole text of its file as read.
struct Placement {
  std::string file_path;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::string text;
};

// Tier 1: the stored range whose content still hashes the same. Tier 2: the anchor's symbol,
// found by name with an unchanged signature, plus the stored offsets. Paths that would leave
// the root and unreadable files give none.
std::optional<Placement> try_reanchor_block_local(const intent_types::ApiBlock& block,
                                                  const std::filesystem::path& root);

}  // namespace quorrel::services::code_blocks
