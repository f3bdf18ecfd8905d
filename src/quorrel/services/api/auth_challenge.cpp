// Parsing of swarm authorization challenges from link headers, and a call's origin.
#include "quorrel/services/api/auth_challenge.hpp"

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <charconv>

#include <nlohmann/json.hpp>

namespace quorrel::services::api {

namespace {

// The result views the same characters as `s`, so it is valid only while they live; text that is
// all blank gives an empty view.
std::string_view trim_ws(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// A signed 64-bit decimal with an optional leading sign; nothing else, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  // std::from_chars reads a leading minus but not a plus, so the plus is dropped here. The second
  // sign check keeps "+-5" from reading as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse stops at the first character that is no digit, so the pointer check is what refuses
  // "12x"; `ec` covers overflow and text without digits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<AuthChallenge> parse_link_header(std::string_view value) {
  // The match is unanchored, so other text may surround the two links, but origin must come
  // directly before authCommits. The origin needs at least one character, while the hints may be
  // empty and are then refused below.
  static const RE2 pattern(R"re(<([^>]+)>;\s*rel="origin",\s*<([^>]*)>;\s*rel="authCommits")re");
  std::string origin;
  std::string hints;
  if (!RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), pattern, &origin, &hints)) {
    return std::nullopt;
  }
  spdlog::debug("SWARM_AUTH: Parsed origin: {}", origin);
  spdlog::debug("SWARM_AUTH: Parsed authCommits string: {}", hints);

  AuthChallenge challenge{origin, {}};
  std::string_view rest(hints);
  // "ab12  main 7" gives the prefix ab12, then the branch main at 7. Longer runs of blanks do no
  // harm: a leftover blank is trimmed and an empty piece skipped.
  while (true) {
    auto cut = rest.find("  ");
    std::string_view raw = cut == std::string_view::npos ? rest : rest.substr(0, cut);
    std::string_view piece = trim_ws(raw);
    if (!piece.empty()) {
      auto blank = piece.find(' ');
      if (blank == std::string_view::npos) {
        spdlog::debug("SWARM_AUTH: prefix hint - {}", piece);
        challenge.commits.push_back(AuthCommit{AuthCommit::Prefix{std::string(piece)}});
      } else {
        std::string_view branch = piece.substr(0, blank);
        // Everything after the first blank must be one integer. "main 7 x" is therefore dropped
        // with a warning, and the other hints still count.
        if (auto at = parse_i64(trim_ws(piece.substr(blank + 1)))) {
          spdlog::debug("SWARM_AUTH: legacy hint - branch {} at {}", branch, *at);
          challenge.commits.push_back(AuthCommit{AuthCommit::Legacy{std::string(branch), *at}});
        } else {
          spdlog::warn("SWARM_AUTH: unparseable auth commit entry: {}", piece);
        }
      }
    }
    // Tested after the piece is handled, so the last hint, which no separator follows, is kept
    // too.
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 2);
  }
  if (challenge.commits.empty()) {
    spdlog::warn("SWARM_AUTH: No auth commits parsed from: {}", hints);
    return std::nullopt;
  }
  return challenge;
}

std::optional<std::string> origin_of(std::string_view path, const nlohmann::json* body) {
  if (auto q = path.find('?'); q != std::string_view::npos) {
    std::string_view query = path.substr(q + 1);
    while (true) {
      auto amp = query.find('&');
      std::string_view piece = amp == std::string_view::npos ? query : query.substr(0, amp);
      // The size test passes over an empty value and the search goes on: "?origin=&origin=a" gives
      // "a".
      if (piece.size() > 7 && piece.substr(0, 7) == "origin=") return std::string(piece.substr(7));
      if (amp == std::string_view::npos) break;
      query = query.substr(amp + 1);
    }
  }
  if (body != nullptr && body->is_object()) {
    auto it = body->find("origin");
    // The type is tested first because get_ref throws when the value is not a string.
    if (it != body->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace quorrel::services::api
