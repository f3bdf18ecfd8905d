// Content hashes of code and the re-anchoring of an intent's stored blocks.
#pragma once

// Content hashes of code and the re-anchoring of an intent's stored blocks: the same range
// when its content still hashes the same, else the block's enclosing symbol, else the one
// place among recently changed files whose lines hash the same.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorrel/services/ast/ast_service.hpp"
#include "quorrel/services/intents/intent_types.hpp"

namespace quorrel::services::intents::code_blocks {

using Digest = std::array<unsigned char, 32>;

// The text's lines (split at "\n", one "\r" before it dropped, no empty line after a final
// "\n"), each without leading and trailing white space; views into the text.
std::vector<std::string_view> trimmed_lines(std::string_view text);

// SHA-256 over the text's trimmed lines joined by single "\n".
Digest sha256_normalized_bytes(std::string_view text);

struct Extracted {
  std::string content;  // the range's lines as they stand, joined by "\n"
  std::string hash;     // lower-case hex of the content's normalised hash; "" with no range
  std::string snippet;  // the first 150 characters of the content
};

// The range cut out of the text. Start 0, start past the last line, or an end before the
// start give three empty texts; the end is clamped to the last line.
Extracted extract_content_and_hash(std::string_view text, std::uint32_t start_line,
                                   std::uint32_t end_line);
// The same from the text's lines as split_lines gives them.
Extracted extract_content_and_hash(const std::vector<std::string_view>& lines, std::uint32_t start_line,
                                   std::uint32_t end_line);

// A repository file as UTF-8 text; none when it leaves the root or cannot be read as text.
// Links are followed only while they stay in the repository.
std::optional<std::string> read_source(const std::filesystem::path& root, std::string_view rel);

// One file's text with what its blocks ask of it worked out once, on first use: its lines and
// its symbols in a language. A file with many blocks is split and parsed once, not once per
// block.
class SourceFile {
 public:
  explicit SourceFile(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  const std::shared_ptr<const std::string>& text() const { return text_; }
  // As split_lines gives them; views into the text.
  const std::vector<std::string_view>& lines();
  // None when the text cannot be parsed in the language.
  const std::vector<ast::ParsedSymbol>* symbols(ast::SourceLanguage language);

 private:
  std::shared_ptr<const std::string> text_;
  std::optional<std::vector<std::string_view>> lines_;
  std::map<ast::SourceLanguage, std::optional<std::vector<ast::ParsedSymbol>>> symbols_;
};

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
std::optional<Placement> try_reanchor_block_local(const intents::intent_types::ApiBlock& block,
                                                  const std::filesystem::path& root);
// Tiers 1 and 2 in the block's file as read.
std::optional<ast::LineRange> local_range(const intents::intent_types::ApiBlock& block, SourceFile& file);

// A window of lines in a file.
struct Place {
  std::string file_path;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  bool operator==(const Place&) const = default;
};

struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept;
};

// Every window of the wanted heights, keyed by the normalised hash of its lines.
using HashIndex = std::unordered_map<Digest, std::vector<Place>, DigestHash>;

// Hashes every window of each height in `widths` over each readable text file of `files`
// (repository-relative; paths leaving the root are skipped). Heights of 0 or above a file's
// line count add nothing from it.
HashIndex build_content_hash_index(const std::filesystem::path& root, const std::set<std::string>& files,
                                   const std::set<std::uint32_t>& widths);

// Tier 3: the block's content found in exactly one place of the index. A hash that is not
// 64 hex digits, code found in several places, or a file no longer readable give none.
std::optional<Placement> try_reanchor_block_via_scan(const intents::intent_types::ApiBlock& block,
                                                     const std::filesystem::path& root, const HashIndex& index);

// The block's content hash as a digest; none when it is not 64 hex digits.
std::optional<Digest> digest_of(std::string_view content_hash);

// What tier 3 looks for: a stored block's content hash, and its code when that came back with
// it and hashes as stored. Code is found by comparing lines, in time linear in the files;
// without it every window of every wanted height has to be hashed, which grows with the
// file's length times the heights.
struct Sought {
  Digest digest{};
  std::optional<std::string> normalized;  // the code's trimmed lines joined by "\n"
  // The height of the block's stored range: its code has no more lines than that (the end is
  // clamped to the file's last line). 0 when not known.
  std::uint32_t height = 0;
};

// The code's trimmed lines joined by "\n", when they hash to `digest`.
std::optional<std::string> normalized_if_hashes_to(std::string_view code, const Digest& digest);

// Whether the work should be given up (its requester left).
using Stop = std::function<bool()>;

struct ScanResult {
  // Per sought block, in order: the one place whose lines hash to its digest among the windows
  // of the wanted heights, as try_reanchor_block_via_scan finds it in build_content_hash_index
  // of the same files and heights; none when it stands nowhere or in several places. A block
  // without its code is looked for only at heights whose windows a file can hash in time
  // linear in its length: in a long file, short blocks and blocks nearly as long as the file.
  std::vector<std::optional<Place>> places;
  bool stopped = false;     // `stop` said so: nothing was placed
  std::uint64_t lines = 0;  // lines hashed or compared, for the record
};

ScanResult find_unique_places(const std::filesystem::path& root, const std::set<std::string>& files,
                              const std::set<std::uint32_t>& widths, const std::vector<Sought>& sought,
                              const Stop& stop = {});

// The place with the whole text of its file; none when the file can no longer be read.
std::optional<Placement> placement_at(const std::filesystem::path& root, const Place& place);

}  // namespace quorrel::services::intents::code_blocks
