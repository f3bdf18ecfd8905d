// Swarm authorization challenges carried by 202 replies, and the origin a call concerns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorrel::services::api {

// One hint of a swarm authorization challenge: a bare commit prefix, or a branch with a
// position written as "<branch> <integer>".
struct AuthCommit {
  struct Prefix {
    std::string hint;
    bool operator==(const Prefix&) const = default;
  };
  struct Legacy {
    std::string branch;
    std::int64_t at = 0;
    bool operator==(const Legacy&) const = default;
  };
  std::variant<Prefix, Legacy> value;

  bool operator==(const AuthCommit&) const = default;
};

// The challenge a 202 reply may carry in its `link` header.
struct AuthChallenge {
  std::string origin;               // never empty
  std::vector<AuthCommit> commits;  // never empty, in header order

  bool operator==(const AuthChallenge&) const = default;
};

// Reads `<origin>; rel="origin", <hints>; rel="authCommits"`. Hints are separated by two
// blanks; none readable gives no challenge.
std::optional<AuthChallenge> parse_link_header(std::string_view value);

// The repository origin a call concerns: the first non-empty `origin=` query piece (left
// percent-encoded), else a non-empty text `origin` member of an object body.
std::optional<std::string> origin_of(std::string_view path, const nlohmann::json* body);

}  // namespace quorrel::services::api
