// The collision query: peers' live edits touching a line range of a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quorrel/services/pre_edit_check/types.hpp"

namespace quorrel::services::api {
class ApiService;
}

namespace quorrel::services::pre_edit_check::collision_query {

// "/repos/collisions?origin=..&fpath=..&startLine=..&endLine=..[&sha=..][&aid=..]".
std::string collisions_path(std::string_view origin, std::string_view file_path, std::uint32_t start_line,
                            std::uint32_t end_line, const std::optional<std::string>& sha,
                            const std::optional<std::string>& agent_id);

// The readable collisions of the reply's `collisions` array, in the reply's order.
std::vector<types::Collision> read_collisions(const nlohmann::json& reply);

// Peers' live edits touching the range. A failed query is an error so that callers can tell
// "no collisions" from "could not ask"; it is logged here.
support::Result<std::vector<types::Collision>> query_collisions(
    api::ApiService& api, std::string_view origin, std::string_view file_path, std::uint32_t start_line,
    std::uint32_t end_line, const std::optional<std::string>& sha, const std::optional<std::string>& agent_id);

}  // namespace quorrel::services::pre_edit_check::collision_query
