// One normal form of an origin address, without credentials, and the slot key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorrel::services::intents::intent_types {

// One normal text for an origin address, whatever notation git reported it in:
// "git@host:team/app.git" and "https://host/team/app.git" both give "host:team/app".
// User names and passwords in web addresses are dropped so they never reach the cloud,
// the settings store or the logs. Never fails; letter case is kept.
std::string normalize_origin(std::string_view origin);

// Removes the user part of a "scheme://user[:password]@host/..." address. The user part is
// always removed from http(s) addresses (a token often sits there) and from any address
// whose user part carries a password; other addresses come back unchanged.
std::string strip_url_credentials(std::string_view address);

// One place where an intent can be current: a clone (workspace id) of a repository,
// for the repository itself or for a contributor's fork of it.
struct SlotKey {
  std::string origin;  // normal origin, lower-cased
  std::string workspace_id;
  std::optional<std::string> fork_author;

  static SlotKey canonical(std::string_view origin, std::string workspace_id);
  static SlotKey for_fork(std::string_view origin, std::string fork_author,
                          std::string workspace_id);

  // "origin|fork author|workspace id"; the fork author is empty when absent.
  std::string text() const;

  bool operator==(const SlotKey&) const = default;
};

}  // namespace quorrel::services::intents::intent_types
