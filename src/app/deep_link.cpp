// Parsing of the application's own scheme addresses and percent decoding.
#include "app/deep_link.hpp"

#include <nlohmann/json.hpp>

#include "support/url.hpp"
#include "support/utf8.hpp"

namespace app::deep_link {

namespace {

constexpr std::string_view SCHEME = "velkcode://";
constexpr std::size_t MAX_ID_LEN = 64;

bool is_id_char(char c) { return support::url::hex_digit(c) >= 0 || c == '-'; }

// Gives the value of the first pair whose key is exactly "origin", still percent-encoded and as a
// view into the caller's text. From "a=1&origin=x%20y" it returns "x%20y". A pair without '=' is
// skipped, and a further '=' belongs to the value.
std::optional<std::string_view> origin_value(std::string_view query) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      if (pair.substr(0, eq) == "origin") return pair.substr(eq + 1);
    }
    // Tested after the pair has been examined, because the last pair has no '&' behind it.
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string_view kind_name(DeepLinkKind kind) {
  return kind == DeepLinkKind::Decision ? "decision" : "intent";
}

std::string_view kind_debug_name(DeepLinkKind kind) {
  return kind == DeepLinkKind::Decision ? "Decision" : "Intent";
}

void to_json(nlohmann::ordered_json& j, DeepLinkKind kind) { j = std::string(kind_name(kind)); }

void to_json(nlohmann::ordered_json& j, const DeepLink& link) {
  j = nlohmann::ordered_json::object();
  j["kind"] = link.kind;
  j["id"] = link.id;
  j["origin"] = link.origin;
}

std::optional<DeepLink> parse(std::string_view url) {
  if (!url.starts_with(SCHEME)) return std::nullopt;
  std::string_view rest = url.substr(SCHEME.size());

  std::string_view path = rest;
  std::optional<std::string_view> query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }

  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view kind_text = path.substr(0, slash);
  const std::string_view id = path.substr(slash + 1);
  // The path holds exactly one slash: "intent/ab/" is refused as well as "intent/ab/cd".
  if (id.find('/') != std::string_view::npos) return std::nullopt;

  DeepLink link;
  if (kind_text == "intent") {
    link.kind = DeepLinkKind::Intent;
  } else if (kind_text == "decision") {
    link.kind = DeepLinkKind::Decision;
  } else {
    return std::nullopt;
  }

  if (id.empty() || id.size() > MAX_ID_LEN) return std::nullopt;
  for (const char c : id) {
    if (!is_id_char(c)) return std::nullopt;
  }

  if (!query) return std::nullopt;
  const auto raw_origin = origin_value(*query);
  if (!raw_origin) return std::nullopt;
  // Decoded only once the pairs are split, so an escaped "%26" in the origin becomes '&' without
  // ending the value early.
  std::string origin = percent_decode(*raw_origin);
  if (origin.empty()) return std::nullopt;

  // Only A to F need folding, as the check above let through nothing but hex digits and '-'.
  // "AB-1" is stored as "ab-1", so links that differ only in the case of their id compare equal.
  link.id.reserve(id.size());
  for (const char c : id) {
    link.id.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  link.origin = std::move(origin);
  return link;
}

std::string percent_decode(std::string_view text) {
  const support::url::Decoding how{.plus_is_space = true, .signed_escapes = true};
  // UTF-8 is repaired after decoding, since one character may span several escapes: "%C3%A9" is
  // valid only once both bytes are there.
  return support::utf8::lossy(support::url::percent_decode(text, how));
}

}  // namespace app::deep_link
