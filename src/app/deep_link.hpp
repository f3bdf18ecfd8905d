// Addresses of the application's own scheme: intent and decision links with an origin.
#pragma once

// Addresses of the application's own scheme ("velkcode://intent/<id>?origin=<origin>"), which
// reach the process as a command-line argument.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace app::deep_link {

enum class DeepLinkKind { Decision, Intent };

// "decision" / "intent", as written in JSON.
std::string_view kind_name(DeepLinkKind kind);
// "Decision" / "Intent", as written in log lines.
std::string_view kind_debug_name(DeepLinkKind kind);

struct DeepLink {
  DeepLinkKind kind = DeepLinkKind::Intent;
  std::string id;      // 1 to 64 characters, lower case
  std::string origin;  // percent-decoded, never empty

  bool operator==(const DeepLink&) const = default;
};

// {"kind", "id", "origin"} in this order.
void to_json(nlohmann::ordered_json& j, const DeepLink& link);
void to_json(nlohmann::ordered_json& j, DeepLinkKind kind);

// The link named by `url`, or nothing when the address is not one of ours or is malformed.
std::optional<DeepLink> parse(std::string_view url);

// Decodes "%XX" escapes and "+" as a space; malformed escapes are copied as they stand.
// Bytes that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace app::deep_link
