/*
 * Cuts line ranges out of source text, hashes them, and finds where a stored block stands now.
 * Re-anchoring reads the file below the root, cuts out the stored range and compares hashes; only
 * on a mismatch does it turn to the semantic anchor. Failures along the way give an empty result
 * instead of an error. No state is kept between calls.
 */
#include "quorrel/services/code_blocks.hpp"

#include <vector>


#include "quorrel/services/ast/ast_service.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quorrel::services::code_blocks {

namespace {

using support::text::split_lines;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length: 0xC3 shifted right by 5 is 6, so two
    // bytes. A stray continuation byte counts as one character, so the scan still advances.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  // A sequence cut off at the end of the text can carry i past the size, hence the clamp.
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

std::array<unsigned char, 32> sha256_normalized_bytes(std::string_view text) {
  std::string joined;
  // A flag rather than a test for an empty string, because a blank first line must still be
  // followed by its line feed.
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    if (!first) joined += '\n';
    first = false;
    joined += trim(line);
  }
  const auto digest = support::crypto::sha256(joined);
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < out.size() && i < digest.size(); ++i) out[i] = static_cast<unsigned char>(digest[i]);
  return out;
}

Extracted extract_content_and_hash(std::string_view text, std::uint32_t start_line,
                                   std::uint32_t end_line) {
  const auto lines = split_lines(text);
  if (start_line == 0 || start_line > lines.size() || end_line < start_line) return {};
  const std::size_t last = std::min<std::size_t>(end_line, lines.size());
  std::string content;
  for (std::size_t i = start_line; i <= last; ++i) {
    if (i > start_line) content += '\n';
    content += lines[i - 1];
  }
  Extracted out;
  out.hash = support::text::content_hash(content);
  out.snippet = first_chars(content, 150);
  out.content = std::move(content);
  return out;
}

std::optional<Placement> try_reanchor_block_local(const intent_types::ApiBlock& block,
                                                  const std::filesystem::path& root) {
  auto file = support::fs::confine(root, block.file_path);
  if (!file.ok()) return std::nullopt;
  auto text = support::fs::read_file(*file);
  if (!text.ok() || !support::utf8::is_valid(*text)) return std::nullopt;
  const Extracted own = extract_content_and_hash(*text, block.start_line, block.end_line);
  // A stored range that no longer fits the file has an empty hash, which must not match an empty
  // stored one. The extraction owns its strings, so the text can be moved out afterwards.
  if (!own.hash.empty() && own.hash == block.content_hash) {
    return Placement{block.file_path, block.start_line, block.end_line, std::move(*text)};
  }
  if (!block.semantic_anchor) return std::nullopt;
  auto range = ast::AstService::resolve_semantic_anchor(*text, *block.semantic_anchor);
  if (!range) return std::nullopt;
  return Placement{block.file_path, range->start_line, range->end_line, std::move(*text)};
}

}  // namespace quorrel::services::code_blocks
