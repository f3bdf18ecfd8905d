// Asking the cloud for peers' live edits over a line range and reading the reply.
#include "quorrel/services/pre_edit_check/collision_query.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "support/text.hpp"

namespace quorrel::services::pre_edit_check::collision_query {

using nlohmann::json;
using support::text::percent_encode_query_value;

// Builds the query path. Text values are percent-encoded because a character such as & in a file
// path would otherwise start a new parameter; the line numbers are written as given, with no check
// of their order.
std::string collisions_path(std::string_view origin, std::string_view file_path, std::uint32_t start_line,
                            std::uint32_t end_line, const std::optional<std::string>& sha,
                            const std::optional<std::string>& agent_id) {
  std::string path = fmt::format("/repos/collisions?origin={}&fpath={}&startLine={}&endLine={}",
                                 percent_encode_query_value(origin), percent_encode_query_value(file_path),
                                 start_line, end_line);
  // An empty value is treated like an absent one, so the query never carries a bare "sha=" or
  // "aid=".
  if (sha && !sha->empty()) path += "&sha=" + percent_encode_query_value(*sha);
  if (agent_id && !agent_id->empty()) path += "&aid=" + percent_encode_query_value(*agent_id);
  return path;
}

// Elements are read one at a time and an unreadable one is dropped without a log entry. A reply
// that is not an object, or has no collisions array, gives an empty list.
std::vector<types::Collision> read_collisions(const json& reply) {
  std::vector<types::Collision> out;
  if (!reply.is_object()) return out;
  auto it = reply.find("collisions");
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    auto read = support::record::read<types::Collision>(element);
    if (read.ok()) out.push_back(std::move(read).value());
  }
  return out;
}

support::Result<std::vector<types::Collision>> query_collisions(
    api::ApiService& api, std::string_view origin, std::string_view file_path, std::uint32_t start_line,
    std::uint32_t end_line, const std::optional<std::string>& sha, const std::optional<std::string>& agent_id) {
  const std::string path = collisions_path(origin, file_path, start_line, end_line, sha, agent_id);
  auto reply = api.make_authenticated_request("GET", path);
  // Only a failed request becomes an error. Once a reply has arrived the result is ok, even if no
  // element in it could be read.
  if (!reply.ok()) {
    spdlog::warn("stop collision query failed: {}", reply.error().message());
    return reply.error();
  }
  return read_collisions(*reply);
}

}  // namespace quorrel::services::pre_edit_check::collision_query
