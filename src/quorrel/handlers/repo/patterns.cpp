// Compiling the wildcard patterns of list-files and matching paths against them.
#include "quorrel/handlers/repo/patterns.hpp"

#include <algorithm>
#include <utility>

#include "quorrel/handlers/repo/repo.hpp"
#include "support/utf8.hpp"

namespace quorrel::handlers::repo {

namespace patterns {

namespace {

std::optional<std::vector<Token>> tokenize(const std::u32string& p) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < p.size();) {
    const char32_t c = p[i];
    if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        const bool starts = i == 0 || p[i - 1] == '/';
        const std::size_t after = i + 2;
        if (!starts || (after < p.size() && p[after] != '/')) return std::nullopt;
        if (after < p.size()) {
          tokens.push_back({Tok::Dirs});  // "**/": any number of whole folders
          i = after + 1;
        } else {
          tokens.push_back({Tok::Any});
          i = after;
        }
        continue;
      }
      tokens.push_back({Tok::Any});
      ++i;
    } else if (c == '?') {
      tokens.push_back({Tok::One});
      ++i;
    } else if (c == '[') {
      Token t{Tok::Class};
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '!') {
        t.negated = true;
        ++j;
      }
      // A "]" right after the opening is a member, not the end.
      bool first = true;
      while (j < p.size() && (p[j] != ']' || first)) {
        first = false;
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
          t.ranges.emplace_back(p[j], p[j + 2]);
          j += 3;
        } else {
          t.ranges.emplace_back(p[j], p[j]);
          ++j;
        }
      }
      if (j >= p.size()) return std::nullopt;  // unclosed
      tokens.push_back(std::move(t));
      i = j + 1;
    } else {
      tokens.push_back({Tok::Char, c});
      ++i;
    }
  }
  return tokens;
}

bool class_has(const Token& t, char32_t c) {
  bool in = false;
  for (const auto& [lo, hi] : t.ranges) {
    if (lo <= c && c <= hi) in = true;
  }
  return in != t.negated;
}

}  // namespace

std::u32string decode(std::string_view text) {
  std::u32string out;
  const std::string valid = support::utf8::lossy(text);
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t len = support::utf8::sequence_length(valid, i);
    out.push_back(support::utf8::decode_at(valid, i, len));
    i += len;
  }
  return out;
}

PathChars::PathChars(std::u32string text) : chars(std::move(text)) {
  for (const char32_t c : chars) {
    if (c < 128) ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
}

std::optional<CompiledPattern> CompiledPattern::compile(std::string_view pattern) {
  auto tokens = tokenize(decode(pattern));
  if (!tokens) return std::nullopt;
  CompiledPattern c;
  // Stars next to each other are one: "**/" then "*", or the other way round, is any run.
  std::vector<Token> steps;
  for (auto& t : *tokens) {
    const bool star = t.kind == Tok::Any || t.kind == Tok::Dirs;
    if (star && !steps.empty() && (steps.back().kind == Tok::Any || steps.back().kind == Tok::Dirs)) {
      if (!(steps.back().kind == Tok::Dirs && t.kind == Tok::Dirs)) steps.back().kind = Tok::Any;
      continue;
    }
    steps.push_back(std::move(t));
  }
  std::size_t places = 0;
  for (const auto& t : steps) places += t.kind == Tok::Dirs ? 2 : 1;
  c.places_ = places;
  c.words_ = places / 64 + 1;  // the place after the last is the match
  c.self_.assign(c.words_, 0);
  c.skip1_.assign(c.words_, 0);
  c.skip2_.assign(c.words_, 0);
  c.any_char_.assign(c.words_, 0);
  c.by_ascii_.assign(128 * c.words_, 0);
  std::size_t at = 0;
  const auto set = [&](std::vector<std::uint64_t>& bits, std::size_t base, std::size_t place) {
    bits[base + place / 64] |= std::uint64_t{1} << (place % 64);
  };
  for (auto& t : steps) {
    switch (t.kind) {
      case Tok::Any:
        set(c.self_, 0, at);
        set(c.skip1_, 0, at);
        ++at;
        break;
      case Tok::Dirs:
        set(c.skip1_, 0, at);
        set(c.skip2_, 0, at);
        set(c.self_, 0, at + 1);
        set(c.by_ascii_, '/' * c.words_, at + 1);
        at += 2;
        break;
      case Tok::One:
        set(c.any_char_, 0, at);
        for (std::size_t ch = 0; ch < 128; ++ch) set(c.by_ascii_, ch * c.words_, at);
        ++c.width_;
        ++at;
        break;
      case Tok::Char:
        if (t.ch < 128) {
          set(c.by_ascii_, t.ch * c.words_, at);
          c.required_[t.ch >> 6] |= std::uint64_t{1} << (t.ch & 63);
        } else {
          c.wide_cost_ += 1;
          c.wide_.emplace_back(at, t);
        }
        ++c.width_;
        ++at;
        break;
      case Tok::Class:
        for (char32_t ch = 0; ch < 128; ++ch) {
          if (class_has(t, ch)) set(c.by_ascii_, ch * c.words_, at);
        }
        c.wide_cost_ += t.ranges.size() + 1;
        c.wide_.emplace_back(at, t);
        ++c.width_;
        ++at;
        break;
    }
  }
  c.wide_cost_ += c.words_;
  return c;
}

bool CompiledPattern::matches(const PathChars& path, std::uint64_t& work) const {
  ++work;
  if (width_ > path.chars.size()) return false;
  if ((required_[0] & ~path.ascii[0]) != 0 || (required_[1] & ~path.ascii[1]) != 0) return false;
  work += path.chars.size() * words_;
  return words_ == 1 ? matches_in_a_word(path.chars, work) : matches_in_words(path.chars, work);
}

// Most patterns have fewer than 64 places.
bool CompiledPattern::matches_in_a_word(const std::u32string& text, std::uint64_t& work) const {
  const auto close = [&](std::uint64_t bits) {
    return bits | ((bits & skip1_[0]) << 1) | ((bits & skip2_[0]) << 2);
  };
  std::uint64_t now = close(1);
  for (const char32_t c : text) {
    const std::uint64_t takes = c < 128 ? by_ascii_[c] : *wide_mask(c, work);
    // Places that take the character move one on; stars stay where they are.
    now = close(((now & takes) << 1) | (now & self_[0]));
    if (now == 0) return false;
  }
  return (now >> places_) & 1;
}

bool CompiledPattern::matches_in_words(const std::u32string& text, std::uint64_t& work) const {
  std::vector<std::uint64_t> scratch(2 * words_, 0);
  std::uint64_t* now = scratch.data();
  std::uint64_t* next = now + words_;
  now[0] = 1;
  close(now);
  for (const char32_t c : text) {
    const std::uint64_t* takes = c < 128 ? &by_ascii_[c * words_] : wide_mask(c, work);
    std::uint64_t carry = 0;
    std::uint64_t alive = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      const std::uint64_t moved = now[w] & takes[w];
      next[w] = (moved << 1) | carry | (now[w] & self_[w]);
      carry = moved >> 63;
    }
    close(next);
    for (std::size_t w = 0; w < words_; ++w) alive |= next[w];
    if (alive == 0) return false;
    std::swap(now, next);
  }
  return (now[places_ / 64] >> (places_ % 64)) & 1;
}

// Adds the places reached without taking a character: from a star to the place after it,
// from the entry of "**/" to its second place and past it. Merged stars never stand side by
// side, so one pass reaches them all.
void CompiledPattern::close(std::uint64_t* bits) const {
  std::uint64_t carry1 = 0;
  std::uint64_t carry2 = 0;
  for (std::size_t w = 0; w < words_; ++w) {
    const std::uint64_t one = bits[w] & skip1_[w];
    const std::uint64_t two = bits[w] & skip2_[w];
    bits[w] |= (one << 1) | carry1 | (two << 2) | carry2;
    carry1 = one >> 63;
    carry2 = two >> 62;
  }
}

// The places that take a character outside ASCII (words_ long). Working them out asks every
// such place of the pattern, each range of a class included, so it is done once per
// character and kept; a path of one accented letter repeated asks once.
const std::uint64_t* CompiledPattern::wide_mask(char32_t c, std::uint64_t& work) const {
  if (wide_.empty()) return any_char_.data();
  if (const auto kept = wide_kept_.find(c); kept != wide_kept_.end()) return &wide_masks_[kept->second];
  // Kept masks are bounded: a tree of many different characters starts the set over.
  if (wide_kept_.size() >= kWideKept) {
    wide_kept_.clear();
    wide_masks_.clear();
  }
  work += wide_cost_;
  const std::size_t at = wide_masks_.size();
  wide_masks_.insert(wide_masks_.end(), any_char_.begin(), any_char_.end());
  for (const auto& [place, t] : wide_) {
    const bool takes = t.kind == Tok::Char ? t.ch == c : class_has(t, c);
    if (takes) wide_masks_[at + place / 64] |= std::uint64_t{1} << (place % 64);
  }
  wide_kept_.emplace(c, at);
  return &wide_masks_[at];
}

}  // namespace patterns

std::optional<bool> wildcard_match(std::string_view pattern, std::string_view path) {
  auto compiled = patterns::CompiledPattern::compile(pattern);
  if (!compiled) return std::nullopt;
  std::uint64_t work = 0;
  return compiled->matches(patterns::PathChars(patterns::decode(path)), work);
}

}  // namespace quorrel::handlers::repo
