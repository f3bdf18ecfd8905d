// Origin normalising, credentials stripped from addresses, and slot keys.
#include "quorrel/services/intents/origin.hpp"

#include <re2/re2.h>

#include "support/lowercase.hpp"

namespace quorrel::services::intents::intent_types {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

const RE2& web_pattern() {
  static const RE2 re(R"(https?://([^/]+)/(.+?)(\.git)?$)");
  return re;
}

// Host part of an authority without any "user[:password]@".
std::string_view host_of(std::string_view authority) {
  auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}


}  // namespace

std::string strip_url_credentials(std::string_view address) {
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  std::size_t auth_start = scheme_end + 3;
  std::size_t auth_end = address.find('/', auth_start);
  if (auth_end == std::string_view::npos) auth_end = address.size();
  std::string_view authority = address.substr(auth_start, auth_end - auth_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  std::string_view userinfo = authority.substr(0, at);
  bool web = starts_with(address, "http://") || starts_with(address, "https://");
  if (!web && userinfo.find(':') == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, auth_start));
  out += authority.substr(at + 1);
  out += address.substr(auth_end);
  return out;
}

std::string normalize_origin(std::string_view origin) {
  if (origin.empty()) return {};
  if (starts_with(origin, "git@")) {
    std::string_view rest = origin.substr(4);
    if (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".git") {
      rest.remove_suffix(4);
    }
    return std::string(rest);
  }
  if (starts_with(origin, "http://") || starts_with(origin, "https://")) {
    std::string host;
    std::string path;
    if (RE2::PartialMatch(origin, web_pattern(), &host, &path)) {
      std::string out(host_of(host));
      out += ':';
      out += path;
      return out;
    }
  }
  return strip_url_credentials(origin);
}

SlotKey SlotKey::canonical(std::string_view origin, std::string workspace_id) {
  return SlotKey{support::text::to_lower_unicode(normalize_origin(origin)), std::move(workspace_id), std::nullopt};
}

SlotKey SlotKey::for_fork(std::string_view origin, std::string fork_author,
                          std::string workspace_id) {
  return SlotKey{support::text::to_lower_unicode(normalize_origin(origin)), std::move(workspace_id),
                 std::move(fork_author)};
}

std::string SlotKey::text() const {
  std::string out = origin;
  out += '|';
  if (fork_author) out += *fork_author;
  out += '|';
  out += workspace_id;
  return out;
}

}  // namespace quorrel::services::intents::intent_types
