// Finding the intents that cover a file or some of its lines.
#include "quorrel/handlers/intent_block/intent_block.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "quorrel/handlers/intent_block/diff.hpp"
#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/intents/intent_block_query.hpp"
#include "quorrel/services/intents/origin.hpp"
#include "quorrel/services/repo/repo_service.hpp"
#include "quorrel/binder.hpp"
#include "quorrel/state.hpp"
#include "support/json.hpp"

namespace quorrel::handlers::intent_block {

using nlohmann::json;
using support::Result;
namespace query = services::intents::intent_block_query;

namespace {

using support::json::text_member_or;

// A non-negative integer, at most the last 32-bit line: a larger one lies past any file's end
// and must not wrap to a line near its start. Anything else is 0.
std::uint32_t line_of(const json& data, const char* key) {
  if (!data.is_object()) return 0;
  auto it = data.find(key);
  if (it == data.end()) return 0;
  std::uint64_t line = 0;
  // The JSON library stores a parsed 12 as unsigned, but a number set from a signed int in code as
  // signed, so both kinds are tried. A value of -3, 2.5 or "12" matches neither branch and leaves
  // 0.
  if (it->is_number_unsigned()) {
    line = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    line = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(line, std::numeric_limits<std::uint32_t>::max()));
}

// Builds the success reply of both lookups. The list is taken by value so that it can be moved
// into the reply, and its size is read before that move.
json answer(const std::string& file_path, json intents) {
  const std::size_t count = intents.size();
  return json{{"count", count}, {"filePath", file_path}, {"intents", std::move(intents)}, {"success", true}};
}

}  // namespace

// Each lookup returns either a full answer or an Error. For an Error, `fails_as` supplies the
// fixed part of the reply, and `file_path_of` adds the path at the time of failure, reading it
// from the message again because the handler's locals are gone by then.
void bind_actions(state::Binder& binder) {
  using S = state::QuorrelState;
  using M = IpcMessage;
  // A failed cloud query is said so; the empty list stays for callers that go on without it.
  const json no_intents = {{"count", 0}, {"intents", json::array()}};
  auto file_path_of = [](json& data, const M& msg, const support::Error&) {
    data["filePath"] = text_member_or(msg.data, "filePath");
  };
  // Needs no local clone: the cloud query alone decides which intents are listed, and each is then
  // shaped for this one file.
  binder.bind("intent-block", "get-for-file", [](S& s, const M& msg) -> Result<json> {
    const std::string origin = text_member_or(msg.data, "repoOrigin");
    const std::string file_path = text_member_or(msg.data, "filePath");
    auto intents = query::fetch_intents_for_file(*s.api, origin, file_path);
    if (!intents.ok()) return intents.error();
    json out = json::array();
    for (const auto& intent : *intents) out.push_back(query::ipc_intents_for_file(intent, file_path));
    return answer(file_path, std::move(out));
  }).fails_as(state::Failure::Unsuccessful, no_intents).with_failure_keys("filePath", file_path_of);
  // Runs the same cloud query as "get-for-file", then narrows the result to the line range against
  // the local clone. The project is therefore looked up first, since its root is needed for the
  // matching.
  binder.bind("intent-block", "get-for-lines", [](S& s, const M& msg) -> Result<json> {
    const std::string origin = text_member_or(msg.data, "repoOrigin");
    const std::string file_path = text_member_or(msg.data, "filePath");
    const std::uint32_t start = line_of(msg.data, "startLine");
    const std::uint32_t end = line_of(msg.data, "endLine");
    auto project = s.repo->get_project_by_origin_sync(origin);
    if (!project) {
      spdlog::warn("intent-block:get-for-lines: no local project for {}; returning empty",
                   services::intents::intent_types::strip_url_credentials(origin));
      // A missing clone is a success with count 0 and not an Error, and the cloud is not asked at
      // all. Callers thus cannot tell this case from a range that no intent covers; only the
      // warning in the log does.
      return answer(file_path, json::array());
    }
    auto intents = query::fetch_intents_for_file(*s.api, origin, file_path);
    if (!intents.ok()) return intents.error();
    json out = json::array();
    // A line number that is missing or not valid arrives here as 0, as `line_of` gave it.
    for (const auto& matched :
         query::match_intents_for_lines(*intents, project->root, file_path, start, end, false)) {
      out.push_back(query::ipc_intent_for_lines(matched));
    }
    return answer(file_path, std::move(out));
  }).fails_as(state::Failure::Unsuccessful, no_intents).with_failure_keys("filePath", file_path_of);
  // Shares its handler with the "intent" domain, so a change to `get_diff_display` shows in both.
  binder.bind<GetDiffDisplayRequest>("intent-block", "get-diff-display", get_diff_display)
      .fails_as(state::Failure::Unsuccessful, {{"files", json::array()}});
  // Every other action was served here once; its callers are told where it went.
  binder.otherwise("intent-block", [](S&, const M& msg) -> Result<json> {
    // Returned as an ordinary value and not as an Error, so the reply has to carry `success` false
    // itself. An action named "create" reads "intent-block:create removed." and so on.
    return json{{"error", fmt::format("intent-block:{} removed. Block data is now served from the API "
                "via intent endpoints.",
                msg.action)},
{"success", false}};
  });
}

}  // namespace quorrel::handlers::intent_block
