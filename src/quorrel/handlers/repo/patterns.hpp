// The wildcard patterns of "repo"/"list-files", compiled once and matched against many paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorrel::handlers::repo::patterns {

enum class Tok { Char, One, Any, Dirs, Class };

struct Token {
  Tok kind;
  char32_t ch = 0;
  std::vector<std::pair<char32_t, char32_t>> ranges{};
  bool negated = false;
};

// Characters of the text; each ill-formed sequence is one U+FFFD.
std::u32string decode(std::string_view text);

// The characters of one path, with the ASCII ones it holds, for matching against patterns.
struct PathChars {
  std::u32string chars;
  std::uint64_t ascii[2] = {0, 0};

  explicit PathChars(std::u32string text);
};

// A pattern as a row of places, matched by following every place a path could have reached so
// far at once, one bit per place and 64 to a word: each character of the path is read once,
// whatever the stars, so a match costs the path's length times the pattern's words and never
// goes back over the path. "*" is a place that takes any character and may be passed without
// one. "**/" is two places: its entry, passed to what follows it at once (nothing taken) or to
// the second, which takes any character and moves on after a "/" only, so what follows starts
// where "**/" stands or right after a separator. A compiled pattern is used by one thread at
// a time: it keeps what it worked out about characters outside ASCII.
class CompiledPattern {
 public:
  // None when the pattern is not valid (an unclosed class, "**" inside a name).
  static std::optional<CompiledPattern> compile(std::string_view pattern);

  // Whether the whole path matches; `work` grows by what the match cost, in steps of a
  // character against 64 places, the places that take a character outside ASCII included.
  bool matches(const PathChars& path, std::uint64_t& work) const;

 private:
  bool matches_in_a_word(const std::u32string& text, std::uint64_t& work) const;
  bool matches_in_words(const std::u32string& text, std::uint64_t& work) const;
  void close(std::uint64_t* bits) const;
  const std::uint64_t* wide_mask(char32_t c, std::uint64_t& work) const;

  // Characters outside ASCII whose places are kept at once.
  static constexpr std::size_t kWideKept = 1024;

  std::size_t places_ = 0;
  std::size_t words_ = 1;
  std::size_t width_ = 0;                // characters a path needs at least
  std::vector<std::uint64_t> self_;      // stars: stay on any character
  std::vector<std::uint64_t> skip1_;     // passed on to the next place without a character
  std::vector<std::uint64_t> skip2_;     // the entry of "**/": passed on past "**/" at once
  std::vector<std::uint64_t> any_char_;  // "?"
  std::vector<std::uint64_t> by_ascii_;  // per ASCII character, the places that take it
  std::vector<std::pair<std::size_t, Token>> wide_;  // places to ask about other characters
  std::uint64_t wide_cost_ = 0;                      // steps of asking them all about one character
  // The places of the characters outside ASCII asked about so far, words_ each.
  mutable std::unordered_map<char32_t, std::size_t> wide_kept_;
  mutable std::vector<std::uint64_t> wide_masks_;
  std::uint64_t required_[2] = {0, 0};  // ASCII characters the pattern spells out
};

}  // namespace quorrel::handlers::repo::patterns
