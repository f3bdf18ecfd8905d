// The intents with blocks in a file or over a line range, and their socket views.
#include "quorrel/services/intents/intent_block_query.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "quorrel/services/api/api_service.hpp"
#include "quorrel/services/intents/code_blocks.hpp"
#include "support/json.hpp"
#include "support/record.hpp"
#include "support/text.hpp"

namespace quorrel::services::intents::intent_block_query {

using nlohmann::json;

namespace {

using support::json::text_member_or;

const json* member_of(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string intent_id_of(const json& intent) {
  if (!intent.is_object()) return {};
  for (const char* key : {"_id", "intentId", "id"}) {
    std::string id = text_member_or(intent, key);
    if (!id.empty()) return id;
  }
  return {};
}

support::Result<std::vector<json>> fetch_intents_for_file(api::ApiService& api,
                                                          std::string_view origin,
                                                          std::string_view file_path) {
  const std::string path =
      fmt::format("/intents/by-file?origin={}&filePath={}",
                  support::text::percent_encode_query_value(origin),
                  support::text::percent_encode_query_value(file_path));
  auto reply = api.make_authenticated_request("GET", path);
  if (!reply.ok()) {
    spdlog::warn("tier1a: by-file query failed for {}: {}", file_path, reply.error().message());
    return reply.error();
  }
  const json* intents = member_of(*reply, "intents");
  if (intents == nullptr || !intents->is_array()) return std::vector<json>{};
  return std::vector<json>(intents->begin(), intents->end());
}

json ipc_intent_base(const json& intent) {
  json out = json::object();
  if (!intent.is_object()) {
    out = {{"author", nullptr}, {"branch", ""}, {"description", ""}, {"forkedFrom", nullptr},
           {"intentId", ""}, {"status", "active"}, {"title", ""}};
    return out;
  }
  out["intentId"] = intent_id_of(intent);
  out["title"] = text_member_or(intent, "title");
  json author = nullptr;
  if (const json* info = member_of(intent, "authorInfo")) {
    if (info->is_object()) {
      std::string name = text_member_or(*info, "name");
      if (!name.empty()) author = name;
    }
  }
  if (author.is_null()) {
    if (const json* a = member_of(intent, "author")) author = *a;
  }
  out["author"] = std::move(author);
  std::string status = text_member_or(intent, "status");
  out["status"] = status.empty() ? "active" : status;
  out["description"] = text_member_or(intent, "description");
  out["branch"] = text_member_or(intent, "branch");
  if (const json* f = member_of(intent, "forkedFrom")) {
    out["forkedFrom"] = *f;
  } else if (const json* g = member_of(intent, "forked_from")) {
    out["forkedFrom"] = *g;
  } else {
    out["forkedFrom"] = nullptr;
  }
  return out;
}

json ipc_intents_for_file(const json& intent, std::string_view file_path) {
  json out = ipc_intent_base(intent);
  json blocks = json::array();
  if (const json* all = member_of(intent, "blocks"); all != nullptr && all->is_array()) {
    for (const auto& block : *all) {
      const json* path = member_of(block, "filePath");
      if (path != nullptr && path->is_string() && path->get<std::string>() == file_path) {
        blocks.push_back(block);
      }
    }
  }
  out["blocks"] = std::move(blocks);
  return out;
}

json ipc_intent_for_lines(const MatchedIntent& matched) {
  json out = ipc_intent_base(matched.intent);
  out["overlappingLines"] = {{"blockEndLine", matched.block_end_line},
                             {"blockStartLine", matched.block_start_line},
                             {"overlapEnd", matched.overlap_end},
                             {"overlapStart", matched.overlap_start}};
  return out;
}

std::optional<LocalPlacement> try_reanchor_block_local(const intents::intent_types::ApiBlock& block,
                                                       const std::filesystem::path& root) {
  auto placed = intents::code_blocks::try_reanchor_block_local(block, root);
  if (!placed) return std::nullopt;
  return LocalPlacement{placed->file_path, placed->start_line, placed->end_line};
}

std::vector<MatchedIntent> match_intents_for_lines(const std::vector<json>& intents,
                                                   const std::filesystem::path& root,
                                                   std::string_view file_path,
                                                   std::uint32_t start_line,
                                                   std::uint32_t end_line, bool anchored_only) {
  std::vector<MatchedIntent> out;
  for (const auto& intent : intents) {
    const json* blocks = member_of(intent, "blocks");
    if (blocks == nullptr || !blocks->is_array() || blocks->empty()) continue;
    std::optional<MatchedIntent> best;
    for (const auto& raw : *blocks) {
      const json* path = member_of(raw, "filePath");
      if (path == nullptr || !path->is_string() || path->get<std::string>() != file_path) continue;
      auto block = support::record::read<intents::intent_types::ApiBlock>(raw);
      if (!block.ok()) continue;
      if (anchored_only && !block->semantic_anchor) continue;
      auto placed = try_reanchor_block_local(*block, root);
      if (!placed) continue;
      const std::uint32_t lo = std::max(start_line, placed->start_line);
      const std::uint32_t hi = std::min(end_line, placed->end_line);
      if (hi < lo) continue;
      if (best && hi - lo <= best->overlap_end - best->overlap_start) continue;
      best = MatchedIntent{intent, placed->start_line, placed->end_line, lo, hi};
    }
    if (best) out.push_back(std::move(*best));
  }
  return out;
}

}  // namespace quorrel::services::intents::intent_block_query
