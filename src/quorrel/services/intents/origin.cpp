// Origin normalising, credentials stripped from addresses, and slot keys.
#include "quorrel/services/intents/origin.hpp"

#include "support/lowercase.hpp"

namespace quorrel::services::intents::intent_types {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Host part of an authority without any "user[:password]@".
std::string_view host_of(std::string_view authority) {
  auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// One ".git" at the end removed.
std::string_view without_git_suffix(std::string_view path) {
  if (path.size() >= 4 && path.substr(path.size() - 4) == ".git") path.remove_suffix(4);
  return path;
}

// A host or user name as the short "user@host:path" form writes it: no separator, no blank.
bool plain_name(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || ch == '/' || ch == ':' || ch == '@') return false;
  }
  return true;
}

// "scheme://" at the start (RFC 3986 letters), or nothing.
std::string_view scheme_of(std::string_view s) {
  const auto end = s.find("://");
  if (end == std::string_view::npos || end == 0) return {};
  for (std::size_t i = 0; i < end; ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return {};
  }
  return s.substr(0, end + 3);
}

bool is_web(std::string_view scheme) { return scheme == "http://" || scheme == "https://"; }
bool is_git_transport(std::string_view scheme) {
  return scheme == "ssh://" || scheme == "git+ssh://" || scheme == "ssh+git://" || scheme == "git://";
}

// "scheme://[user[:password]@]host[:port]/path": the user part always goes. Web addresses give
// "host[:port]:path", git's own transports "host:[port/]path"; other schemes keep their form.
std::string normalize_url(std::string_view address, std::string_view scheme) {
  const std::size_t auth_start = scheme.size();
  std::size_t auth_end = address.find('/', auth_start);
  if (auth_end == std::string_view::npos) auth_end = address.size();
  const std::string_view host = host_of(address.substr(auth_start, auth_end - auth_start));
  const std::string_view raw_path = auth_end < address.size() ? address.substr(auth_end + 1) : std::string_view{};
  std::string_view path = without_git_suffix(raw_path);
  if (path.empty()) path = raw_path;
  if (!(is_web(scheme) || is_git_transport(scheme)) || host.empty() || path.empty()) {
    std::string out(scheme);
    out += host;
    out += address.substr(auth_end);
    return out;
  }
  std::string out;
  if (is_web(scheme)) {
    out = std::string(host) + ':';
  } else {
    const auto colon = host.find(':');
    out = std::string(host.substr(0, colon)) + ':';
    if (colon != std::string_view::npos && colon + 1 < host.size()) {
      out += host.substr(colon + 1);
      out += '/';
    }
  }
  out += path;
  return out;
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

// Every spelling of one remote meets: "alice@host:team/app.git", "ssh://alice@host/team/app.git",
// "https://user:token@host/team/app.git" and "host:team/app.git" all give "host:team/app". User
// names always go, so two clones of one repository are one project and no user name reaches the
// cloud. A port stays (web: "host:port:path", ssh: "host:port/path"); a text of no address form
// comes back as it is. The result normalises to itself.
std::string normalize_origin(std::string_view origin) {
  if (origin.empty()) return {};
  if (const auto scheme = scheme_of(origin); !scheme.empty()) return normalize_url(origin, scheme);
  // The short form "[user@]host:path", and "user@host[/path]" without the colon.
  std::string_view rest = origin;
  bool had_user = false;
  if (const auto at = rest.find('@'); at != std::string_view::npos && at < rest.find_first_of(":/")) {
    if (!plain_name(rest.substr(0, at))) return std::string(origin);
    rest.remove_prefix(at + 1);
    had_user = true;
  }
  const auto colon = rest.find(':');
  const auto slash = rest.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    const std::string_view host = rest.substr(0, colon);
    if (!plain_name(host)) return std::string(origin);
    return std::string(host) + ':' + std::string(without_git_suffix(rest.substr(colon + 1)));
  }
  if (!had_user) return std::string(origin);
  if (slash == std::string_view::npos) return std::string(without_git_suffix(rest));
  const std::string_view host = rest.substr(0, slash);
  if (!plain_name(host)) return std::string(origin);
  return std::string(host) + ':' + std::string(without_git_suffix(rest.substr(slash + 1)));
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
